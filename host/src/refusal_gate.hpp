#pragma once
// How many of the lines about phones' misuse reach the log.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qov::host::detail {

// Lines about refused calls and bad frames are the phones' doing, so a flood of such calls must not become
// a flood of the host's log. A bucket of BURST lines lets the first few of an incident through whole (a
// phone with a stale token retrying, a few phones after a rotation), then one line a second keeps the log
// to about half a megabyte an hour however fast the calls come; the calls are still counted in full.
class RefusalGate {
public:
    static constexpr double BURST = 20;
    static constexpr double PER_SECOND = 1;

    // Whether a line may be written now; when it may, how many lines were left out before it.
    std::optional<std::uint64_t> admit();

private:
    std::mutex mutex_;
    double tokens_ = BURST;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::uint64_t left_out_ = 0;
};

}  // namespace qov::host::detail
