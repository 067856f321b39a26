/*
 * Supplies the one category object behind the link's error codes, with a fixed text for each;
 * codes compare equal only within the same category object, hence the single static.
 */
#include <qov/common/error.hpp>

namespace qov {
namespace {

const char* describe(int code) noexcept {
    switch (static_cast<errc>(code)) {
        case errc::invalid_data: return "invalid data";
        case errc::unexpected_eof: return "unexpected end of stream";
        case errc::closed: return "closed";
        case errc::timed_out: return "timed out";
        case errc::refused: return "refused";
    }
    return "unknown link error";
}

}  // namespace

const std::error_category& link_category() noexcept {
    static const NamedCategory category("qov.link", describe);
    return category;
}

}  // namespace qov
