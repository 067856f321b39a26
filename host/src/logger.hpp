#pragma once
// Writing the host's log: names from the wire escaped, and each part's lines sent to its sink.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <qov/host/log.hpp>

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

// The sink a part of the host was given, or standard error when none. Cheap to copy.
class Logger {
public:
    Logger() = default;
    explicit Logger(std::shared_ptr<const LogSink> sink) : sink_(std::move(sink)) {}

    void operator()(LogLevel level, std::string_view line) const noexcept { write(sink_, level, line); }

    // A sink that throws loses its line; the work that logged goes on.
    static void write(const std::shared_ptr<const LogSink>& sink, LogLevel level, std::string_view line) noexcept {
        try {
            if (sink && *sink)
                (*sink)(level, line);
            else
                log_to_stderr(level, line);
        } catch (...) {
        }
    }

private:
    std::shared_ptr<const LogSink> sink_;
};

}  // namespace qov::host::detail
