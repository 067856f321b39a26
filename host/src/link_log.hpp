#pragma once
// The link's own log lines: each through the state's sink, and the line for a store or back-end that
// failed on a phone's behalf.

#include <string>
#include <string_view>

#include <qov/common/error.hpp>
#include <qov/host/link.hpp>
#include <qov/host/log.hpp>

#include "logger.hpp"

namespace qov::host::detail {

inline void log(const LinkState& state, LogLevel level, std::string_view line) {
    Logger::write(state.log, level, line);
}

// "<what><name>: <error text>", the name escaped: a store or back-end failed on the phone's behalf.
inline void log_failure(const LinkState& state, std::string_view what, std::string_view name, const Error& error) {
    std::string line(what);
    append_escaped(line, name);
    line += ": ";
    line += error.message;
    log(state, LogLevel::warning, line);
}

}  // namespace qov::host::detail
