#include <qov/host/errors.hpp>

#include <string>

namespace qov::host {
namespace {

class HostCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "qov.host"; }
    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
            case errc::unauthorized: return "unauthorized";
            case errc::device_taken: return "device paired with another key";
        }
        return "unknown host error";
    }
};

}  // namespace

const std::error_category& category() noexcept {
    static const HostCategory category;
    return category;
}

}  // namespace qov::host
