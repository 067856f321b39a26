// Endpoint and device names come from phones and back-ends and become file names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <qov/host/history.hpp>

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string stem = qov::host::file_stem_for(name);
    FUZZ_CHECK(!stem.empty());
    FUZZ_CHECK(stem.size() <= name.size() || (name.empty() && stem == "_"));
    for (const char c : stem) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == '_';
        FUZZ_CHECK(allowed);  // in particular no '/', '\\', NUL or control byte
    }
    FUZZ_CHECK(qov::host::file_stem_for(stem) == stem);
    return 0;
}
