// Store records as read back from history and spool lines, which other programs may have written.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qov::proto;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qov::fuzz::check_round_trip<SpoolEntry>(text);
    qov::fuzz::check_round_trip<HistoryEntry>(text);
    qov::fuzz::check_round_trip<EndpointHistory>(text);
    return 0;
}
