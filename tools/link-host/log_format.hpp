#pragma once
// link-host's log: the host library's lines and the running host's own, on standard error in one of two
// forms. Alone, each line carries its time and level; under a service manager whose journal reads standard
// error, each carries only a priority prefix, as the journal stamps lines itself.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <qov/host/log.hpp>

namespace qov::tools {

enum class LogForm {
    stamped,  // "2026-12-15T16:08:23.123Z info paired device phone"
    journal,  // "<6>paired device phone"
};

// One line in `form`, with its newline.
std::string format_log_line(LogForm form, host::LogLevel level, std::string_view message,
                            std::chrono::system_clock::time_point when);

// Whether `journal_stream` (the value of JOURNAL_STREAM, "DEVICE:INODE") names the file open as `fd`: the
// service manager sets it when it connects standard error to the journal, and a child whose standard error
// was redirected since inherits it all the same, so the variable alone says nothing.
bool is_journal_stream(const char* journal_stream, int fd);

// The form for this process's standard error.
LogForm stderr_log_form();

// A sink that writes each line in `form` on standard error, one write per line so that concurrent lines
// never mix.
std::shared_ptr<const host::LogSink> stderr_log_sink(LogForm form);

}  // namespace qov::tools
