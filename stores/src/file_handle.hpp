#pragma once
// The system's half of the store file plumbing: an open file and the few things the stores do with one, as
// POSIX calls (store_files_posix.cpp) or their Windows equivalents (store_files_windows.cpp). What the
// stores make of them (torn tails, appends) is written once, in store_files.cpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <qov/common/windows.hpp>
#else
#include <unistd.h>
#endif

#include <qov/common/error.hpp>

namespace qov::stores {

struct FileInfo {
    std::int64_t size = 0;
    bool regular = false;
};

#ifdef _WIN32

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

#else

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

#endif

std::error_code last_error() noexcept;
bool is_missing(const std::error_code& code) noexcept;
// Open for reading and appending; created (when asked to create) says whether the file is new.
Fd open_for_append(const std::filesystem::path& path, bool create, bool nonblocking, bool* created);
std::optional<FileInfo> info_of(const Fd& fd);
// Reads exactly `size` bytes at `offset`; false, with the system's last error, when it cannot.
bool read_at(const Fd& fd, char* out, std::size_t size, std::int64_t offset);
// Appends the pieces in one write where the system allows it.
Result<void> write_all(const Fd& fd, std::string_view first, std::string_view second,
                       const std::filesystem::path& path);
bool sync_data(const Fd& fd) noexcept;
bool truncate_to(const Fd& fd, std::int64_t size) noexcept;
void remove_file(const std::filesystem::path& path) noexcept;
// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

}  // namespace qov::stores
