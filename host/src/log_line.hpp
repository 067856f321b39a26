#pragma once
// The host's standard-error log: one line per event, names from the wire written escaped.

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

namespace qov::host::detail {

// Names reach this log from the wire; control characters are written escaped so that a name cannot end
// the line early and pass off text of its own as a further log line.
inline void append_escaped(std::string& out, std::string_view name) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\x";
                    out += HEX[byte >> 4];
                    out += HEX[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
}

// One write per line, under a lock, so that lines from concurrent tasks never mix within a line.
inline void log_line(std::string line) {
    line += '\n';
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace qov::host::detail
