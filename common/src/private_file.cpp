/*
 * Opens and reads files that must be private, and vets the folder that holds them. Reading goes
 * through the checked open, then collects the text in chunks up to the caller's limit. A wrong
 * type or owner is an error, while a file's loose mode only yields a warning, which the reader
 * passes to a process-wide sink guarded by a mutex. The folder check is separate and stricter:
 * group or other write permission is refused.
 */
#include <qov/common/private_file.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace qov {
namespace {

Error os_error(int code, const std::filesystem::path& path, std::string_view doing) {
    const std::error_code ec(code, std::system_category());
    return Error(ec, "cannot " + std::string(doing) + " " + path.string() + ": " + ec.message());
}

// Keeps the permission and set-id bits and drops the file type: 0100644 becomes "0644".
std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::mutex sink_mutex;
// Hold sink_mutex for as long as the returned reference is used.
std::function<void(std::string_view)>& sink() {
    static std::function<void(std::string_view)> current;
    return current;
}

}  // namespace

Result<PrivateFile> open_private_file(const std::filesystem::path& path, int flags) {
    // O_NONBLOCK only for the open: a FIFO would otherwise block it until a writer came.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int code = errno;
        // With O_NOFOLLOW, a link as the path's last component fails with ELOOP.
        if (code == ELOOP)
            return fail(std::error_code(code, std::system_category()),
                        path.string() + " is a symbolic link; it must be the file itself");
        return std::unexpected(os_error(code, path, "open"));
    }
    struct stat st {};
    auto refuse = [fd](Error error) {
        ::close(fd);
        return std::unexpected(std::move(error));
    };
    // Examining the descriptor, not the path, ties the checks to the file actually opened, even if
    // the path is replaced meanwhile. The error is built before refuse closes the descriptor, so
    // errno is still fstat's.
    if (::fstat(fd, &st) != 0) return refuse(os_error(errno, path, "examine"));
    if (!S_ISREG(st.st_mode)) return refuse(Error(errc::invalid_data, path.string() + " is not a regular file"));
    if (st.st_uid != ::geteuid())
        return refuse(Error(errc::invalid_data, path.string() + " belongs to another user (uid " +
                                                    std::to_string(st.st_uid) + "), not to this one"));
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return refuse(os_error(errno, path, "open"));
    PrivateFile file{fd, {}};
    // Any group or other bit counts: 0640 & 077 is 040 and warns, 0600 gives 0.
    if ((st.st_mode & 077) != 0)
        file.warning = path.string() + " is open to group or others (mode " + octal_mode(st.st_mode) +
                       "): chmod 600 it to keep it secret";
    return file;
}

Result<std::string> read_private_file(const std::filesystem::path& path, std::size_t limit) {
    auto file = open_private_file(path, O_RDONLY);
    if (!file) return std::unexpected(file.error());
    std::string text;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(file->fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close may change errno.
            const int code = errno;
            ::close(file->fd);
            return std::unexpected(os_error(code, path, "read"));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        // Tested after each chunk, so a file of exactly `limit` bytes passes and text never
        // exceeds the limit by more than one chunk.
        if (text.size() > limit) {
            ::close(file->fd);
            return fail(errc::invalid_data, path.string() + " is too long to be a token or key file");
        }
    }
    ::close(file->fd);
    if (!file->warning.empty()) private_file_warning(file->warning);
    return text;
}

// The sink runs with the lock held, so it must not call this function or replace the sink.
void private_file_warning(std::string_view line) {
    const std::lock_guard lock(sink_mutex);
    if (sink()) {
        sink()(line);
        return;
    }
    // The precision bounds the output because a string_view need not end in NUL.
    std::fprintf(stderr, "warning: %.*s\n", static_cast<int>(line.size()), line.data());
}

void set_private_file_warning_sink(std::function<void(std::string_view)> given) {
    const std::lock_guard lock(sink_mutex);
    sink() = std::move(given);
}

Result<void> check_private_folder(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ENOENT)
            return fail(std::error_code(code, std::system_category()), "no data folder " + folder.string());
        return std::unexpected(os_error(code, folder, "examine"));
    }
    if (!S_ISDIR(st.st_mode)) return fail(errc::invalid_data, folder.string() + " is not a folder");
    if (st.st_uid != ::geteuid())
        return fail(errc::invalid_data, "the data folder " + folder.string() + " belongs to another user (uid " +
                                            std::to_string(st.st_uid) + "): use a folder of your own");
    // Only write bits matter here: 0755 & 022 is 0 and passes, 0775 gives 020 and is refused.
    if ((st.st_mode & 022) != 0)
        return fail(errc::invalid_data, "the data folder " + folder.string() +
                                            " is writable by group or others (mode " + octal_mode(st.st_mode) +
                                            "): chmod 700 it");
    return {};
}

}  // namespace qov
