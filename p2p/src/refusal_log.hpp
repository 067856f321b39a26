#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

namespace qov::p2p::detail {

// The kinds of connection an endpoint refuses (see ConnectionLimits).
enum class Refusal { per_address, total, per_peer };

// Refusals come in floods when they come at all: each kind gets a line on standard error at most once per
// interval, with the count since its last line.
class RefusalLog {
public:
    void note(Refusal kind, std::size_t limit);

private:
    struct Kind {
        std::optional<std::chrono::steady_clock::time_point> last_line;
        std::size_t unreported = 0;
    };
    std::mutex mu_;
    std::array<Kind, 3> kinds_{};
};

// The reason phrase of a refusal, as the refused peer reads it.
std::string_view refusal_reason(Refusal kind);

}  // namespace qov::p2p::detail
