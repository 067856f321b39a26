#pragma once
// The time records carry: whole milliseconds since the Unix epoch.

#include <chrono>
#include <cstdint>

namespace qov {

// 0 for a time before the epoch.
inline std::uint64_t unix_ms(std::chrono::system_clock::time_point t) noexcept {
    const auto since = t.time_since_epoch();
    if (since <= decltype(since)::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

inline std::uint64_t now_ms() noexcept {
    return unix_ms(std::chrono::system_clock::now());
}

}  // namespace qov
