// The store file plumbing both stores share, over the system's half in file_handle.hpp: strict UTF-8,
// JSON-lines splitting, durable appends, torn tails and error texts that name the file.

#include <qov/stores/store_files.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "file_handle.hpp"

namespace qov::stores {

namespace {

constexpr bool is_continuation(unsigned char c) noexcept {
    return (c & 0xC0) == 0x80;
}

// Ends the file's unterminated last line, if it has one, as end_torn_tail says; `size` is the file's size
// and `fd` is open for reading and appending. Returns the file's size afterwards.
Result<std::int64_t> end_torn_tail_of(const Fd& fd, std::int64_t size, const std::filesystem::path& path,
                                      RecordCheck is_record) {
    if (size == 0) return size;
    char last = '\n';
    if (!read_at(fd, &last, 1, size - 1)) return std::unexpected(io_error(last_error(), "read", path));
    if (last == '\n') return size;

    // Back to the last line feed, a block at a time: only the last line is ever read.
    constexpr std::int64_t block = 64 * 1024;
    std::int64_t start = 0;
    std::string buffer;
    for (std::int64_t end = size; end > 0;) {
        const std::int64_t from = end > block ? end - block : 0;
        buffer.resize(static_cast<std::size_t>(end - from));
        if (!read_at(fd, buffer.data(), buffer.size(), from))
            return std::unexpected(io_error(last_error(), "read", path));
        if (const auto feed = buffer.rfind('\n'); feed != std::string::npos) {
            start = from + static_cast<std::int64_t>(feed) + 1;
            break;
        }
        end = from;
    }
    std::string tail(static_cast<std::size_t>(size - start), '\0');
    if (!read_at(fd, tail.data(), tail.size(), start)) return std::unexpected(io_error(last_error(), "read", path));
    std::string_view line = tail;
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (utf8_valid_prefix(line) == line.size() && is_record(line)) {
        // A whole record that some writer left without its line feed; the descriptor appends.
        if (auto written = write_all(fd, "\n", {}, path); !written) return std::unexpected(written.error());
        if (!sync_data(fd)) return std::unexpected(io_error(last_error(), "sync", path));
        return size + 1;
    }
    // The start of a record whose writer died part-way; it was never acknowledged.
    if (!truncate_to(fd, start)) return std::unexpected(io_error(last_error(), "truncate", path));
    if (!sync_data(fd)) return std::unexpected(io_error(last_error(), "sync", path));
    return start;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const std::size_t left = text.size() - i;
    const unsigned char c = at(i);
    if (c < 0x80) return 1;
    if (c < 0xC2) return 0;  // continuation byte or overlong two-byte form
    if (c < 0xE0) return left >= 2 && is_continuation(at(i + 1)) ? 2 : 0;
    if (c < 0xF0) {
        if (left < 3) return 0;
        const unsigned char c1 = at(i + 1);
        const bool second_ok = c == 0xE0   ? (c1 >= 0xA0 && c1 <= 0xBF)  // overlong
                               : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F)  // surrogates
                                           : is_continuation(c1);
        return second_ok && is_continuation(at(i + 2)) ? 3 : 0;
    }
    if (c < 0xF5) {
        if (left < 4) return 0;
        const unsigned char c1 = at(i + 1);
        const bool second_ok = c == 0xF0   ? (c1 >= 0x90 && c1 <= 0xBF)  // overlong
                               : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F)  // beyond U+10FFFF
                                           : is_continuation(c1);
        return second_ok && is_continuation(at(i + 2)) && is_continuation(at(i + 3)) ? 4 : 0;
    }
    return 0;
}

std::size_t utf8_valid_prefix(std::string_view text) noexcept {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Store files are mostly ASCII: skip it eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

Error io_error(std::error_code code, std::string_view what, const std::filesystem::path& path) {
    std::string text(what);
    text += ' ';
    text += path.string();
    text += ": ";
    text += code.message();
    return Error(code, std::move(text));
}

Error io_error(int err, std::string_view what, const std::filesystem::path& path) {
    return io_error(std::error_code(err, std::generic_category()), what, path);
}

Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path) {
    auto text = read_whole_file(path);
    if (!text || !*text) return text;
    if (const std::size_t bad = utf8_valid_prefix(**text); bad != (*text)->size()) {
        return std::unexpected(
            Error(errc::invalid_data, "read " + path.string() + ": invalid UTF-8 at byte " + std::to_string(bad)));
    }
    return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

Result<void> append_lines(const std::filesystem::path& path, std::string_view lines, RecordCheck is_record) {
    bool created = false;
    // Read access too: the last line tells whether the file ends in a torn line.
    Fd fd(open_for_append(path, true, false, &created));
    if (!fd.valid()) return std::unexpected(io_error(last_error(), "open", path));

    const auto info = info_of(fd);
    if (!info) return std::unexpected(io_error(last_error(), "stat", path));
    // One byte read on every append; the last line only when the file does not end in a line feed.
    auto size = end_torn_tail_of(fd, info->size, path, is_record);
    if (!size) return std::unexpected(size.error());

    // A write cut short (a full disk fills the last block, then refuses the next) must not leave part of
    // a record behind, nor records whose callers are told they were not stored: put the file back as it was.
    // Should that fail too, the next append or the next opening of the store cuts the torn tail.
    auto undo = [&](Error error) -> Result<void> {
        if (created) {
            remove_file(path);
        } else {
            truncate_to(fd, *size);
        }
        return std::unexpected(std::move(error));
    };
    if (auto written = write_all(fd, lines, {}, path); !written) return undo(written.error());
    if (!sync_data(fd)) return undo(io_error(last_error(), "sync", path));
    if (!fd.close()) return std::unexpected(io_error(last_error(), "close", path));
    if (created) return sync_directory(path.parent_path());
    return {};
}

Result<void> end_torn_tail(const std::filesystem::path& path, RecordCheck is_record) {
    Fd fd(open_for_append(path, false, true, nullptr));
    if (!fd.valid()) {
        const auto code = last_error();
        if (is_missing(code)) return {};
        return std::unexpected(io_error(code, "open", path));
    }
    const auto info = info_of(fd);
    if (!info) return std::unexpected(io_error(last_error(), "stat", path));
    if (!info->regular) return {};
    auto size = end_torn_tail_of(fd, info->size, path, is_record);
    if (!size) return std::unexpected(size.error());
    if (!fd.close()) return std::unexpected(io_error(last_error(), "close", path));
    return {};
}

void tidy_store_folder(const std::filesystem::path& directory, RecordCheck is_record) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = file_name_bytes(it->path());
        if (name.starts_with(replace_temp_prefix)) {
            remove_file(it->path());
        } else if (name.ends_with(".jsonl")) {
            // A file that cannot be mended now is mended by its next append, which reports why not.
            (void)end_torn_tail(it->path(), is_record);
        }
    }
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace qov::stores
