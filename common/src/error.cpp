#include <qov/common/error.hpp>

namespace qov {
namespace {

class LinkCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "qov.link"; }
    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
            case errc::invalid_data: return "invalid data";
            case errc::unexpected_eof: return "unexpected end of stream";
            case errc::closed: return "closed";
            case errc::timed_out: return "timed out";
            case errc::refused: return "refused";
        }
        return "unknown link error";
    }
};

}  // namespace

const std::error_category& link_category() noexcept {
    static const LinkCategory category;
    return category;
}

}  // namespace qov
