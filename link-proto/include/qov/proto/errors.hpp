#pragma once
// The codec's own kinds of failure, so that callers tell them apart by code. The texts that go with them
// are the ones the link sends to phones and writes to logs.

#include <system_error>
#include <type_traits>

namespace qov::proto {

enum class errc {
    frame_too_large = 1,  // a frame whose body is over MAX_FRAME_LEN, announced by a peer or about to be written
    bad_message,          // text that does not decode as the type asked for: not JSON, or not its members
};

const std::error_category& category() noexcept;

inline std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), category()};
}

}  // namespace qov::proto

template <>
struct std::is_error_code_enum<qov::proto::errc> : std::true_type {};
