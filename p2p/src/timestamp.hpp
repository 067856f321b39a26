#pragma once
// ngtcp2's clock: nanoseconds of the steady clock, and durations in the same unit.

#include <ngtcp2/ngtcp2.h>

#include <chrono>

namespace qov::p2p::detail {

inline ngtcp2_tstamp now_ts() noexcept {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

inline ngtcp2_duration to_ns(std::chrono::milliseconds ms) {
    return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

}  // namespace qov::p2p::detail
