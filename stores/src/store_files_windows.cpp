// The Windows half of the store file plumbing (see file_handle.hpp): Win32 file handles, FlushFileBuffers,
// MoveFileExW written through, LockFileEx and the system's SHA-256 (CNG).

#include "file_handle.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <qov/common/windows.hpp>
// After <windows.h>, whose types it uses.
#include <bcrypt.h>

#include <qov/stores/store_files.hpp>

namespace qov::stores {

std::error_code last_error() noexcept {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}

bool is_missing(const std::error_code& code) noexcept {
    return code.category() == std::system_category() &&
           (code.value() == ERROR_FILE_NOT_FOUND || code.value() == ERROR_PATH_NOT_FOUND);
}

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

std::string file_name_bytes(const std::filesystem::path& path) {
    const std::u8string name = path.filename().u8string();
    return std::string(reinterpret_cast<const char*>(name.data()), name.size());
}

}  // namespace qov::stores
