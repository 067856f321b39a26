// Request bodies as the host reads them from a phone.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (qov::fuzz::check_round_trip<qov::proto::Request>(text)) {
        // Authorisation reads the token before anything else; every accepted kind has one.
        auto request = qov::proto::decode<qov::proto::Request>(text);
        (void)request->token();
    }
    return 0;
}
