/*
 * A token bucket refilled by elapsed time at each call, which then spends one token or counts a
 * line left out.
 */
#include "refusal_gate.hpp"

#include <algorithm>
#include <utility>

namespace qov::host::detail {

std::optional<std::uint64_t> RefusalGate::admit() {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    const std::chrono::duration<double> elapsed = now - last_;
    last_ = now;
    // From 0.4 tokens, half a second gives 0.9: still refused, but the fraction is kept.
    tokens_ = std::min(BURST, tokens_ + elapsed.count() * PER_SECOND);
    if (tokens_ < 1) {
        ++left_out_;
        return std::nullopt;
    }
    tokens_ -= 1;
    return std::exchange(left_out_, 0);
}

}  // namespace qov::host::detail
