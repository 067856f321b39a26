// Response bodies as the phone side reads them from a host.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qov::fuzz::check_round_trip<qov::proto::Response>(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
