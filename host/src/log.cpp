/*
 * Names log levels and puts log lines on standard error: log_to_stderr builds the whole line, then
 * write_to_stderr pushes its bytes out under one process-wide lock.
 */
#include <qov/host/log.hpp>

#ifdef _WIN32
#include <qov/common/windows.hpp>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

namespace qov::host {

std::string_view level_name(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::info: return "info";
        case LogLevel::warning: return "warning";
        case LogLevel::error: return "error";
    }
    return "info";
}

void write_to_stderr(std::string_view bytes) {
    // Held until the last byte is out: a line may take several partial writes, and another
    // thread's bytes could land between them.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::string_view rest = bytes;
#ifdef _WIN32
    // Straight to the handle, past the C runtime's buffering and text-mode translation, as write(2) is.
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    while (!rest.empty()) {
        DWORD n = 0;
        // WriteFile takes a 32-bit count, so longer text goes out in pieces of at most 1 GiB.
        if (!::WriteFile(err, rest.data(), static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30)), &n,
                         nullptr) ||
            n == 0)
            return;
        rest.remove_prefix(n);
    }
#else
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        // Interrupted before any byte went out, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
#endif
}

void log_to_stderr(LogLevel, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    write_to_stderr(line);
}

}  // namespace qov::host
