#include <qov/host/log.hpp>

#include <unistd.h>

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
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void log_to_stderr(LogLevel, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    write_to_stderr(line);
}

}  // namespace qov::host
