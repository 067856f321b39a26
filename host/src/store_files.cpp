#include "store_files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gnutls/crypto.h>

namespace qov::host {

namespace detail {

namespace {

constexpr bool is_continuation(unsigned char c) noexcept {
    return (c & 0xC0) == 0x80;
}

// Closes a descriptor on every path out of a function.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Closes now so that a failing close can be reported.
    int close() noexcept {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

Result<void> write_all(int fd, iovec* iov, int count, const std::filesystem::path& path) {
    while (count > 0) {
        ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno, "write", path));
        }
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return {};
}

int sync_data(int fd) noexcept {
    int rc;
    do rc = ::fdatasync(fd);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// Reads exactly `size` bytes at `offset`; false with errno set when it cannot (0 at an early end).
bool read_at(int fd, char* out, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = 0;
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Ends the file's unterminated last line, if it has one, as end_torn_tail says; `size` is the file's size
// and `fd` is open for reading and appending. Returns the file's size afterwards.
Result<off_t> end_torn_tail_of(int fd, off_t size, const std::filesystem::path& path, RecordCheck is_record) {
    if (size == 0) return size;
    char last = '\n';
    if (!read_at(fd, &last, 1, size - 1)) return std::unexpected(io_error(errno, "read", path));
    if (last == '\n') return size;

    // Back to the last line feed, a block at a time: only the last line is ever read.
    constexpr off_t block = 64 * 1024;
    off_t start = 0;
    std::string buffer;
    for (off_t end = size; end > 0;) {
        const off_t from = end > block ? end - block : 0;
        buffer.resize(static_cast<std::size_t>(end - from));
        if (!read_at(fd, buffer.data(), buffer.size(), from)) return std::unexpected(io_error(errno, "read", path));
        if (const auto feed = buffer.rfind('\n'); feed != std::string::npos) {
            start = from + static_cast<off_t>(feed) + 1;
            break;
        }
        end = from;
    }
    std::string tail(static_cast<std::size_t>(size - start), '\0');
    if (!read_at(fd, tail.data(), tail.size(), start)) return std::unexpected(io_error(errno, "read", path));
    std::string_view line = tail;
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (utf8_valid_prefix(line) == line.size() && is_record(line)) {
        // A whole record that some writer left without its line feed.
        const char newline = '\n';
        ssize_t n;
        do n = ::write(fd, &newline, 1);  // the descriptor appends
        while (n < 0 && errno == EINTR);
        if (n != 1) return std::unexpected(io_error(n < 0 ? errno : EIO, "write", path));
        if (sync_data(fd) < 0) return std::unexpected(io_error(errno, "sync", path));
        return size + 1;
    }
    // The start of a record whose writer died part-way; it was never acknowledged.
    int rc;
    do rc = ::ftruncate(fd, start);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(io_error(errno, "truncate", path));
    if (sync_data(fd) < 0) return std::unexpected(io_error(errno, "sync", path));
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

Error io_error(int err, std::string_view what, const std::filesystem::path& path) {
    const std::error_code code(err, std::generic_category());
    std::string text(what);
    text += ' ';
    text += path.string();
    text += ": ";
    text += code.message();
    return Error(code, std::move(text));
}

Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(io_error(errno, "open", path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return std::unexpected(io_error(errno, "stat", path));
    std::string text;
    // The file may grow while it is read (an append in flight): read until the end, not to the size.
    std::size_t capacity = static_cast<std::size_t>(st.st_size) + 1;
    std::size_t used = 0;
    text.resize(capacity);
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno, "read", path));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    if (const std::size_t bad = utf8_valid_prefix(text); bad != text.size()) {
        return std::unexpected(
            Error(errc::invalid_data, "read " + path.string() + ": invalid UTF-8 at byte " + std::to_string(bad)));
    }
    return std::optional<std::string>(std::move(text));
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

Result<void> append_line(const std::filesystem::path& path, std::string_view record, RecordCheck is_record) {
    bool created = false;
    // Read access too: the last line tells whether the file ends in a torn line.
    int raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (raw < 0 && errno == ENOENT) {
        raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, private_file_mode);
        created = raw >= 0;
    }
    Fd fd(raw);
    if (fd.get() < 0) return std::unexpected(io_error(errno, "open", path));

    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return std::unexpected(io_error(errno, "stat", path));
    // One byte read on every append; the last line only when the file does not end in a line feed.
    auto size = end_torn_tail_of(fd.get(), st.st_size, path, is_record);
    if (!size) return std::unexpected(size.error());

    char newline = '\n';
    iovec iov[2] = {{const_cast<char*>(record.data()), record.size()}, {&newline, 1}};
    // A write cut short (a full disk fills the last block, then refuses the next) must not leave part of
    // the record behind, nor a record the caller is told was not stored: put the file back as it was.
    // Should that fail too, the next append or the next opening of the store cuts the torn tail.
    auto undo = [&](Error error) -> Result<void> {
        if (created) {
            ::unlink(path.c_str());
        } else {
            int rc;
            do rc = ::ftruncate(fd.get(), *size);
            while (rc < 0 && errno == EINTR);
        }
        return std::unexpected(std::move(error));
    };
    if (auto written = write_all(fd.get(), iov, 2, path); !written) return undo(written.error());
    if (sync_data(fd.get()) < 0) return undo(io_error(errno, "sync", path));
    if (fd.close() < 0) return std::unexpected(io_error(errno, "close", path));
    if (created) return sync_directory(path.parent_path());
    return {};
}

Result<void> end_torn_tail(const std::filesystem::path& path, RecordCheck is_record) {
    Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(io_error(errno, "open", path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return std::unexpected(io_error(errno, "stat", path));
    if (!S_ISREG(st.st_mode)) return {};
    auto size = end_torn_tail_of(fd.get(), st.st_size, path, is_record);
    if (!size) return std::unexpected(size.error());
    if (fd.close() < 0) return std::unexpected(io_error(errno, "close", path));
    return {};
}

void tidy_store_folder(const std::filesystem::path& directory, RecordCheck is_record) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (name.starts_with(replace_temp_prefix)) {
            ::unlink(it->path().c_str());
        } else if (name.ends_with(".jsonl")) {
            // A file that cannot be mended now is mended by its next append, which reports why not.
            (void)end_torn_tail(it->path(), is_record);
        }
    }
}

Result<void> touch_file(const std::filesystem::path& path) {
    int raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (raw >= 0) {
        ::close(raw);
        return {};
    }
    if (errno != ENOENT) return std::unexpected(io_error(errno, "open", path));
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, private_file_mode));
    if (fd.get() < 0) return std::unexpected(io_error(errno, "open", path));
    if (fd.close() < 0) return std::unexpected(io_error(errno, "close", path));
    return sync_directory(path.parent_path());
}

Result<std::filesystem::path> replace_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path target = path;
    struct stat entry {};
    if (::lstat(path.c_str(), &entry) < 0) return std::unexpected(io_error(errno, "stat", path));
    if (S_ISLNK(entry.st_mode)) {
        // Whoever linked the file elsewhere wants it kept there: a rename over the link would cut it.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) return std::unexpected(io_error(errno, "resolve", path));
        target = resolved;
        std::free(resolved);
    }
    const auto directory = target.parent_path();
    struct stat old {};
    if (::stat(target.c_str(), &old) < 0) return std::unexpected(io_error(errno, "stat", target));

    std::string temp = (directory / replace_temp_prefix).string() + "XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(io_error(errno, "create temporary file in", directory));
    const std::filesystem::path temp_path = temp;
    auto fail_removing_temp = [&](Error error) -> Result<std::filesystem::path> {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };

    // mkostemp makes the file private; other programs read the store as they did before.
    if (::fchmod(fd.get(), old.st_mode & 07777) < 0) return fail_removing_temp(io_error(errno, "chmod", temp_path));
    iovec iov{const_cast<char*>(content.data()), content.size()};
    if (auto written = write_all(fd.get(), &iov, content.empty() ? 0 : 1, temp_path); !written)
        return fail_removing_temp(written.error());
    if (sync_data(fd.get()) < 0) return fail_removing_temp(io_error(errno, "sync", temp_path));
    if (fd.close() < 0) return fail_removing_temp(io_error(errno, "close", temp_path));
    if (::rename(temp.c_str(), target.c_str()) < 0) return fail_removing_temp(io_error(errno, "rename over", target));
    return directory;
}

Result<FileLock> FileLock::take(const std::filesystem::path& path) {
    // Read access is all flock needs, and all flock(1) asks for when it makes the file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, private_file_mode);
    if (fd < 0) return std::unexpected(io_error(errno, "open", path));
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(io_error(err, "lock", path));
    }
    return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> sync_directory(const std::filesystem::path& directory) {
    Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(io_error(errno, "open", directory));
    int rc;
    do rc = ::fsync(fd.get());
    while (rc < 0 && errno == EINTR);
    // Some file systems cannot sync a directory; their renames are then as durable as they get.
    if (rc < 0 && errno != EINVAL) return std::unexpected(io_error(errno, "sync", directory));
    return {};
}

namespace {

// mkdir -p with owner-only folders; 0 or the errno of the step that failed.
int make_private_directories(const std::filesystem::path& directory) {
    if (::mkdir(directory.c_str(), private_directory_mode) == 0) return 0;
    int err = errno;
    if (err == ENOENT) {
        const auto parent = directory.parent_path();
        if (parent.empty() || parent == directory) return err;
        if (const int parent_err = make_private_directories(parent); parent_err != 0) return parent_err;
        if (::mkdir(directory.c_str(), private_directory_mode) == 0) return 0;
        err = errno;
    }
    if (err != EEXIST) return err;
    // There already, perhaps made by someone else meanwhile; it is left as it is, but must be a folder.
    struct stat st {};
    if (::stat(directory.c_str(), &st) < 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

Result<void> create_directories(const std::filesystem::path& directory) {
    if (const int err = make_private_directories(directory); err != 0)
        return std::unexpected(io_error(err, "create directory", directory));
    return {};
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

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[32];
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest) < 0) {
        std::fputs("qov: SHA-256 is not available from GnuTLS\n", stderr);
        std::abort();
    }
    return to_hex(digest, sizeof digest);
}

}  // namespace detail

}  // namespace qov::host
