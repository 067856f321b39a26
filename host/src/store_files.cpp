#include "store_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include "windows_api.hpp"
// After <windows.h>, whose types it uses.
#include <bcrypt.h>

#include <atomic>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#endif

namespace qov::host {

namespace detail {

namespace {

constexpr bool is_continuation(unsigned char c) noexcept {
    return (c & 0xC0) == 0x80;
}

// The system's half of the plumbing: an open file and the few things the stores do with one, as POSIX calls
// or their Windows equivalents. What the stores make of them (torn tails, appends) is written once, below.

struct FileInfo {
    std::int64_t size = 0;
    bool regular = false;
};

#ifdef _WIN32

std::error_code last_error() noexcept {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

bool is_missing(const std::error_code& code) noexcept {
    return code.category() == std::system_category() &&
           (code.value() == ERROR_FILE_NOT_FOUND || code.value() == ERROR_PATH_NOT_FOUND);
}

// Closes a handle on every path out of a function.
class Fd {
public:
    explicit Fd(HANDLE handle) noexcept : handle_(handle) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (valid()) ::CloseHandle(handle_);
    }
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const noexcept { return handle_; }
    HANDLE release() noexcept { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
    // Closes now so that a failing close can be reported.
    bool close() noexcept {
        const bool closed = ::CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE handle_;
};

// Others may read, write, rename and remove a file the stores hold open, as on POSIX: the folder's lock,
// not the sharing mode, is what orders writers, and a commit must be able to rename over an open file.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Fd open_file(const std::filesystem::path& path, DWORD access, DWORD disposition, bool* created = nullptr) {
    HANDLE handle =
        ::CreateFileW(path.c_str(), access, share_all, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created) *created = handle != INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_ALREADY_EXISTS;
    return Fd(handle);
}

// Open for reading and appending; created (when asked to create) says whether the file is new.
Fd open_for_append(const std::filesystem::path& path, bool create, bool /*nonblocking*/, bool* created) {
    return open_file(path, GENERIC_READ | GENERIC_WRITE, create ? OPEN_ALWAYS : OPEN_EXISTING,
                     create ? created : nullptr);
}

std::optional<FileInfo> info_of(const Fd& fd) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(fd.get(), &info)) return std::nullopt;
    FileInfo out;
    out.size = static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    out.regular = ::GetFileType(fd.get()) == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return out;
}

constexpr std::size_t max_io = 1u << 30;  // ReadFile and WriteFile count in DWORDs

// Reads exactly `size` bytes at `offset`; false, with the system's last error, when it cannot.
bool read_at(const Fd& fd, char* out, std::size_t size, std::int64_t offset) {
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        DWORD n = 0;
        if (!::ReadFile(fd.get(), out, static_cast<DWORD>(std::min(size, max_io)), &n, &at)) return false;
        if (n == 0) {
            ::SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        out += n;
        size -= n;
        offset += n;
    }
    return true;
}

// Appends the pieces with one write, as O_APPEND does on POSIX (offsets of all ones mean the file's end).
Result<void> write_all(const Fd& fd, std::string_view first, std::string_view second,
                       const std::filesystem::path& path) {
    std::string joined;
    std::string_view rest = first;
    if (!second.empty()) {
        joined.reserve(first.size() + second.size());
        joined.append(first).append(second);
        rest = joined;
    }
    while (!rest.empty()) {
        OVERLAPPED at{};
        at.Offset = 0xFFFFFFFFu;
        at.OffsetHigh = 0xFFFFFFFFu;
        DWORD n = 0;
        if (!::WriteFile(fd.get(), rest.data(), static_cast<DWORD>(std::min(rest.size(), max_io)), &n, &at))
            return std::unexpected(io_error(last_error(), "write", path));
        rest.remove_prefix(n);
    }
    return {};
}

bool sync_data(const Fd& fd) noexcept {
    return ::FlushFileBuffers(fd.get()) != 0;
}

bool truncate_to(const Fd& fd, std::int64_t size) noexcept {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    return ::SetFileInformationByHandle(fd.get(), FileEndOfFileInfo, &end, sizeof end) != 0;
}

void remove_file(const std::filesystem::path& path) noexcept {
    ::DeleteFileW(path.c_str());
}

// The whole file, read to its end; nullopt when it does not exist.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
    Fd fd(open_file(path, GENERIC_READ, OPEN_EXISTING));
    if (!fd.valid()) {
        const auto code = last_error();
        if (is_missing(code)) return std::optional<std::string>{};
        return std::unexpected(io_error(code, "open", path));
    }
    std::string text;
    std::size_t used = 0;
    text.resize(64 * 1024);
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        DWORD n = 0;
        if (!::ReadFile(fd.get(), text.data() + used, static_cast<DWORD>(std::min(text.size() - used, max_io)), &n,
                        nullptr))
            return std::unexpected(io_error(last_error(), "read", path));
        if (n == 0) break;
        used += n;
    }
    text.resize(used);
    return std::optional<std::string>(std::move(text));
}

#else

std::error_code last_error() noexcept {
    return {errno, std::generic_category()};
}

bool is_missing(const std::error_code& code) noexcept {
    return code.value() == ENOENT;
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
    bool valid() const noexcept { return fd_ >= 0; }
    int get() const noexcept { return fd_; }
    // Closes now so that a failing close can be reported.
    bool close() noexcept {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_;
};

// Open for reading and appending; created (when asked to create) says whether the file is new.
Fd open_for_append(const std::filesystem::path& path, bool create, bool nonblocking, bool* created) {
    const int flags = O_RDWR | O_APPEND | O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0);
    int raw = ::open(path.c_str(), flags);
    if (raw < 0 && errno == ENOENT && create) {
        raw = ::open(path.c_str(), flags | O_CREAT, private_file_mode);
        if (created) *created = raw >= 0;
    }
    return Fd(raw);
}

std::optional<FileInfo> info_of(const Fd& fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return std::nullopt;
    return FileInfo{static_cast<std::int64_t>(st.st_size), S_ISREG(st.st_mode)};
}

// Writes the pieces with one writev where it can, so that an appending descriptor adds them in one go.
Result<void> write_all(const Fd& fd, std::string_view first, std::string_view second,
                       const std::filesystem::path& path) {
    iovec pieces[2];
    int count = 0;
    for (std::string_view piece : {first, second}) {
        if (!piece.empty()) pieces[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    iovec* iov = pieces;
    while (count > 0) {
        ssize_t n = ::writev(fd.get(), iov, count);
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

bool sync_data(const Fd& fd) noexcept {
    int rc;
    do rc = ::fdatasync(fd.get());
    while (rc < 0 && errno == EINTR);
    return rc == 0;
}

bool truncate_to(const Fd& fd, std::int64_t size) noexcept {
    int rc;
    do rc = ::ftruncate(fd.get(), static_cast<off_t>(size));
    while (rc < 0 && errno == EINTR);
    return rc == 0;
}

void remove_file(const std::filesystem::path& path) noexcept {
    ::unlink(path.c_str());
}

// Reads exactly `size` bytes at `offset`; false with errno set when it cannot (0 at an early end).
bool read_at(const Fd& fd, char* out, std::size_t size, std::int64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd.get(), out, size, static_cast<off_t>(offset));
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

// The whole file, read to its end; nullopt when it does not exist.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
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
    return std::optional<std::string>(std::move(text));
}

#endif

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

std::string file_name_bytes(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::u8string name = path.filename().u8string();
    return std::string(reinterpret_cast<const char*>(name.data()), name.size());
#else
    return path.filename().native();
#endif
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

Result<void> append_line(const std::filesystem::path& path, std::string_view record, RecordCheck is_record) {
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
    // the record behind, nor a record the caller is told was not stored: put the file back as it was.
    // Should that fail too, the next append or the next opening of the store cuts the torn tail.
    auto undo = [&](Error error) -> Result<void> {
        if (created) {
            remove_file(path);
        } else {
            truncate_to(fd, *size);
        }
        return std::unexpected(std::move(error));
    };
    if (auto written = write_all(fd, record, "\n", path); !written) return undo(written.error());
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

#ifdef _WIN32

Result<void> touch_file(const std::filesystem::path& path) {
    bool created = false;
    Fd fd(open_file(path, FILE_APPEND_DATA, OPEN_ALWAYS, &created));
    if (!fd.valid()) return std::unexpected(io_error(last_error(), "open", path));
    if (!fd.close()) return std::unexpected(io_error(last_error(), "close", path));
    if (created) return sync_directory(path.parent_path());
    return {};
}

Result<std::filesystem::path> replace_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path target = path;
    std::error_code ec;
    const auto entry = std::filesystem::symlink_status(path, ec);
    if (ec) return std::unexpected(io_error(ec, "stat", path));
    if (std::filesystem::is_symlink(entry)) {
        // Whoever linked the file elsewhere wants it kept there: a rename over the link would cut it.
        target = std::filesystem::canonical(path, ec);
        if (ec) return std::unexpected(io_error(ec, "resolve", path));
    }
    const auto directory = target.parent_path();
    if (::GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES)
        return std::unexpected(io_error(last_error(), "stat", target));

    // A name no other commit in flight uses: this process's id and a count, made anew while it exists.
    static std::atomic<unsigned> serial{0};
    std::filesystem::path temp_path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        temp_path = directory / (std::string(replace_temp_prefix) + std::to_string(::GetCurrentProcessId()) + "-" +
                                 std::to_string(serial.fetch_add(1)));
        handle = ::CreateFileW(temp_path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    Fd fd(handle);
    if (!fd.valid()) return std::unexpected(io_error(last_error(), "create temporary file in", directory));
    auto fail_removing_temp = [&](Error error) -> Result<std::filesystem::path> {
        remove_file(temp_path);
        return std::unexpected(std::move(error));
    };

    // The new file takes its folder's permissions, as the old one did when it was made there.
    if (auto written = write_all(fd, content, {}, temp_path); !written) return fail_removing_temp(written.error());
    if (!sync_data(fd)) return fail_removing_temp(io_error(last_error(), "sync", temp_path));
    if (!fd.close()) return fail_removing_temp(io_error(last_error(), "close", temp_path));
    // Write-through: the call returns once the rename is on disk, which POSIX gets from syncing the folder.
    if (!::MoveFileExW(temp_path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail_removing_temp(io_error(last_error(), "rename over", target));
    return directory;
}

Result<FileLock> FileLock::take(const std::filesystem::path& path) {
    Fd fd(open_file(path, GENERIC_READ, OPEN_ALWAYS));
    if (!fd.valid()) return std::unexpected(io_error(last_error(), "open", path));
    // The whole file's range, exclusively: a lock of the handle, so two takes exclude each other even
    // between threads of one process, as flock does between open file descriptions.
    OVERLAPPED whole{};
    if (!::LockFileEx(fd.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        return std::unexpected(io_error(last_error(), "lock", path));
    return FileLock(fd.release());
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, INVALID_HANDLE_VALUE)) {}

FileLock::~FileLock() {
    if (fd_ == INVALID_HANDLE_VALUE) return;
    OVERLAPPED whole{};
    ::UnlockFileEx(fd_, 0, MAXDWORD, MAXDWORD, &whole);
    ::CloseHandle(fd_);
}

// Windows cannot flush a folder; MoveFileExW's write-through stands in for it after a rename, and NTFS
// journals the entry of a new file.
Result<void> sync_directory(const std::filesystem::path&) {
    return {};
}

Result<void> create_directories(const std::filesystem::path& directory) {
    // New folders inherit their parent's permissions: Windows has no umask, and no mode to give.
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (!ec && !std::filesystem::is_directory(directory, ec) && !ec)
        ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return std::unexpected(io_error(ec, "create directory", directory));
    return {};
}

std::string sha256_hex(std::string_view bytes) {
    // Opened once: opening a provider costs far more than a hash of a name.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            opened = nullptr;
        return opened;
    }();
    unsigned char digest[32];
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool hashed = provider && BCRYPT_SUCCESS(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0));
    for (std::string_view rest = bytes; hashed && !rest.empty();) {
        const auto n = static_cast<ULONG>(std::min(rest.size(), max_io));
        hashed = BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), n, 0));
        rest.remove_prefix(n);
    }
    hashed = hashed && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash) ::BCryptDestroyHash(hash);
    if (!hashed) {
        std::fputs("qov: SHA-256 is not available from the system (CNG)\n", stderr);
        std::abort();
    }
    return to_hex(digest, sizeof digest);
}

#else

Result<void> touch_file(const std::filesystem::path& path) {
    int raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (raw >= 0) {
        ::close(raw);
        return {};
    }
    if (errno != ENOENT) return std::unexpected(io_error(errno, "open", path));
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, private_file_mode));
    if (!fd.valid()) return std::unexpected(io_error(errno, "open", path));
    if (!fd.close()) return std::unexpected(io_error(errno, "close", path));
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
    if (!fd.valid()) return std::unexpected(io_error(errno, "create temporary file in", directory));
    const std::filesystem::path temp_path = temp;
    auto fail_removing_temp = [&](Error error) -> Result<std::filesystem::path> {
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };

    // mkostemp makes the file private; other programs read the store as they did before.
    if (::fchmod(fd.get(), old.st_mode & 07777) < 0) return fail_removing_temp(io_error(errno, "chmod", temp_path));
    if (auto written = write_all(fd, content, {}, temp_path); !written) return fail_removing_temp(written.error());
    if (!sync_data(fd)) return fail_removing_temp(io_error(errno, "sync", temp_path));
    if (!fd.close()) return fail_removing_temp(io_error(errno, "close", temp_path));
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
    if (!fd.valid()) return std::unexpected(io_error(errno, "open", directory));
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

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[32];
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest) < 0) {
        std::fputs("qov: SHA-256 is not available from GnuTLS\n", stderr);
        std::abort();
    }
    return to_hex(digest, sizeof digest);
}

#endif

}  // namespace detail

}  // namespace qov::host
