#pragma once
// Decoding outside text as a message or record: whatever the reader accepts must survive the writer.

#include <string>
#include <string_view>

#include <qov/proto/codec.hpp>

#include "check.hpp"

namespace qov::fuzz {

// Decodes `text` as T; an accepted value must re-encode to text that decodes to an equal value and
// encodes to the same bytes again. Returns whether `text` was accepted.
template <class T>
bool check_round_trip(std::string_view text) {
    auto value = proto::decode<T>(text);
    if (!value) {
        FUZZ_CHECK(value.error().code == proto::errc::bad_message);
        FUZZ_CHECK(!value.error().message.empty());
        return false;
    }
    const std::string encoded = proto::encode(*value);
    auto again = proto::decode<T>(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(proto::encode(*again) == encoded);
    return true;
}

}  // namespace qov::fuzz
