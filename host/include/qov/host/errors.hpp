#pragma once
// The host's own kinds of refusal, so that the link tells them apart by code. The texts that go with them
// are the ones phones are told.

#include <system_error>
#include <type_traits>

namespace qov::host {

enum class errc {
    unauthorized = 1,  // a token, pairing code or key that does not let the phone in (TrustStore::UNAUTHORIZED)
    device_taken,      // a device name already paired with another key
};

const std::error_category& category() noexcept;

inline std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), category()};
}

}  // namespace qov::host

template <>
struct std::is_error_code_enum<qov::host::errc> : std::true_type {};
