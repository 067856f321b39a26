// The POSIX half of the store file plumbing (see file_handle.hpp): descriptors, fdatasync, rename and a
// folder sync, flock, and GnuTLS's SHA-256.

#include "file_handle.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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

#include <qov/stores/store_files.hpp>

#include <qov/common/private_file.hpp>

namespace qov::stores {

std::error_code last_error() noexcept {
    return {errno, std::generic_category()};
}

bool is_missing(const std::error_code& code) noexcept {
    return code.value() == ENOENT;
}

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
    // Read access is all flock needs, and all flock(1) asks for when it makes the file. Opened as secrets
    // are (no link followed, no FIFO waited on, the user's own regular file): the lock guards the trust files.
    auto opened = open_private_file(path, O_RDONLY | O_CREAT);
    if (!opened) return std::unexpected(opened.error());
    const int fd = opened->fd;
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

std::string file_name_bytes(const std::filesystem::path& path) {
    return path.filename().native();
}

}  // namespace qov::stores
