#include <qov/proto/errors.hpp>

#include <string>

namespace qov::proto {
namespace {

class ProtoCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "qov.proto"; }
    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
            case errc::frame_too_large: return "frame too large";
            case errc::bad_message: return "bad message";
        }
        return "unknown codec error";
    }
};

}  // namespace

const std::error_category& category() noexcept {
    static const ProtoCategory category;
    return category;
}

}  // namespace qov::proto
