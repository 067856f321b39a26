#pragma once
// Where the host library's log lines go: a sink the embedding program chooses, standard error by default.

#include <functional>
#include <string_view>

namespace qov::host {

enum class LogLevel { info, warning, error };

// "info", "warning", "error".
std::string_view level_name(LogLevel level) noexcept;

// Takes one line of the host's log, without its newline. Names that came from the wire are already escaped
// (no control characters), and no line holds a token or a message body. Called from any thread, at the
// same time from several: a sink must be safe for concurrent calls and should not block for long.
using LogSink = std::function<void(LogLevel level, std::string_view line)>;

// The default sink: the line and a newline on standard error in one write, nothing added, so that lines of
// concurrent tasks never mix within a line.
void log_to_stderr(LogLevel level, std::string_view line);

// Writes the bytes to standard error whole, under the lock log_to_stderr writes under, so that a sink of
// the program's own that writes there never cuts into one of its lines (nor they into the sink's).
void write_to_stderr(std::string_view bytes);

}  // namespace qov::host
