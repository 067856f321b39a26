/*
 * Turns log messages into finished lines and writes them to standard error in one of two forms. At
 * start a caller picks the form with stderr_log_form, which compares JOURNAL_STREAM with the file
 * really open as standard error, and passes it to stderr_log_sink. The sink keeps that form for
 * its lifetime and formats each message with the time at which it arrives. No state is shared
 * between lines.
 */
#include "log_format.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace qov::tools {

namespace {

// sd-daemon(3)'s prefixes: the syslog priorities the journal files the line under.
std::string_view priority_prefix(host::LogLevel level) {
    switch (level) {
        case host::LogLevel::info: return "<6>";
        case host::LogLevel::warning: return "<4>";
        case host::LogLevel::error: return "<3>";
    }
    // Covers a value outside the enumerators, filed as info.
    return "<6>";
}

// RFC 3339 in UTC to the millisecond: "2026-12-15T16:08:23.123Z".
std::string utc_millis(std::chrono::system_clock::time_point when) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(when).time_since_epoch().count();
    // Integer division truncates towards zero, so times before 1970 are shifted to round down: -1
    // ms gives (-1 - 999) / 1000 = -1 s and a fraction of 999, never a negative one.
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const auto fraction = static_cast<int>(ms - static_cast<std::int64_t>(seconds) * 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // Continues at offset n, over strftime's terminating null.
    std::snprintf(text + n, sizeof text - n, ".%03dZ", fraction);
    return text;
}

}  // namespace

std::string format_log_line(LogForm form, host::LogLevel level, std::string_view message,
                            std::chrono::system_clock::time_point when) {
    std::string line;
    if (form == LogForm::journal) {
        line = priority_prefix(level);
    } else {
        line = utc_millis(when);
        line += ' ';
        line += host::level_name(level);
        line += ' ';
    }
    line += message;
    line += '\n';
    return line;
}

bool is_journal_stream(const char* journal_stream, int fd) {
    if (!journal_stream) return false;
    const std::string_view text = journal_stream;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long device = 0, inode = 0;
    const auto parse = [](std::string_view digits, unsigned long long& out) {
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // Requiring the parse to reach the end rejects trailing characters: "12x" fails although
        // 12 was read.
        return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
    };
    if (!parse(text.substr(0, colon), device) || !parse(text.substr(colon + 1), inode)) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    // Both must match, since inode numbers are unique only within one device.
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

LogForm stderr_log_form() {
    return is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO) ? LogForm::journal : LogForm::stamped;
}

std::shared_ptr<const host::LogSink> stderr_log_sink(LogForm form) {
    return std::make_shared<const host::LogSink>([form](host::LogLevel level, std::string_view message) {
        host::write_to_stderr(format_log_line(form, level, message, std::chrono::system_clock::now()));
    });
}

}  // namespace qov::tools
