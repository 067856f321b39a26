// Send payloads are documents from the phone; the host looks up their "msg-id" member.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <qov/stores/history.hpp>

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> id = qov::stores::msg_id_of(payload);
    if (id) {
        // The id found must be the one a writer put there: it reads back from a fresh object.
        boost::json::object object;
        object["msg-id"] = *id;
        FUZZ_CHECK(qov::stores::msg_id_of(boost::json::serialize(object)) == id);
    }
    return 0;
}
