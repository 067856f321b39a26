#include "refusal_log.hpp"

#include <cstdio>
#include <string>
#include <utility>

namespace qov::p2p::detail {

namespace {

constexpr auto refusal_log_interval = std::chrono::seconds(10);

}  // namespace

std::string_view refusal_reason(Refusal kind) {
    switch (kind) {
        case Refusal::per_address: return "too many connections from this address";
        case Refusal::total: return "too many connections";
        case Refusal::per_peer: return "too many connections from this key";
    }
    return "refused";
}

void RefusalLog::note(Refusal kind, std::size_t limit) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t count = 0;
    {
        std::lock_guard lock(mu_);
        auto& k = kinds_[static_cast<std::size_t>(kind)];
        ++k.unreported;
        if (k.last_line && now - *k.last_line < refusal_log_interval) return;
        k.last_line = now;
        count = std::exchange(k.unreported, 0);
    }
    // One write, so that lines of several threads do not interleave. Neither the peer's address nor its key
    // is named: a flood of forged addresses would make them noise.
    std::string line = "p2p endpoint refused " + std::to_string(count) + (count == 1 ? " connection" : " connections") +
                       " (" + std::string(refusal_reason(kind)) + ", at most " + std::to_string(limit) +
                       "); such refusals are reported at most once every " +
                       std::to_string(refusal_log_interval.count()) + " s\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qov::p2p::detail
