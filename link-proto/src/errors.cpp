/*
 * Turns the codec's failure codes into texts through one shared error category, since
 * std::error_code values compare equal only when their categories are the same object.
 */
#include <qov/proto/errors.hpp>

#include <string>

#include <qov/common/error.hpp>

namespace qov::proto {
namespace {

const char* describe(int code) noexcept {
    switch (static_cast<errc>(code)) {
        case errc::frame_too_large: return "frame too large";
        case errc::bad_message: return "bad message";
    }
    return "unknown codec error";
}

}  // namespace

const std::error_category& category() noexcept {
    static const NamedCategory category("qov.proto", describe);
    return category;
}

}  // namespace qov::proto
