// Endpoint and device names come from phones and back-ends and become file names.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <qov/stores/file_stem.hpp>
#include <qov/stores/history.hpp>

#include "check.hpp"

namespace {

bool is_kept(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string stem = qov::stores::file_stem_for(name);
    FUZZ_CHECK(!stem.empty());
    FUZZ_CHECK(stem.size() <= qov::stores::max_stem_size);
    FUZZ_CHECK(std::all_of(stem.begin(), stem.end(), is_kept));  // in particular no '/', '\\', NUL or control byte
    FUZZ_CHECK(qov::stores::file_stem_for(name) == stem);
    if (stem == name) {
        // Only a kept name is its own stem; it is therefore also the stem of no other name.
        FUZZ_CHECK(qov::stores::file_stem_for(stem) == stem);
        return 0;
    }
    // Any other name: the rule's stem (maybe cut), "--" and 16 lower-case hex digits.
    constexpr std::size_t suffix = 2 + 16;
    FUZZ_CHECK(stem.size() > suffix);
    const std::string_view head = std::string_view(stem).substr(0, stem.size() - suffix);
    const std::string_view tail = std::string_view(stem).substr(stem.size() - suffix);
    FUZZ_CHECK(tail.starts_with("--"));
    FUZZ_CHECK(std::all_of(tail.begin() + 2, tail.end(), is_hex_digit));
    FUZZ_CHECK(head.size() <= name.size() || (name.empty() && head == "_"));
    // No other name lands on this file, in particular not the stem itself nor the rule's stem.
    for (const std::string_view other : {std::string_view(stem), head}) {
        if (other != name) FUZZ_CHECK(qov::stores::file_stem_for(other) != stem);
    }
    return 0;
}
