/*
 * Backs the qov.host error category with one shared static object, because error codes compare
 * categories by address; codes without a text get a fallback.
 */
#include <qov/host/errors.hpp>

#include <string>

#include <qov/common/error.hpp>

namespace qov::host {
namespace {

const char* describe(int code) noexcept {
    switch (static_cast<errc>(code)) {
        case errc::unauthorized: return "unauthorized";
        case errc::device_taken: return "device paired with another key";
    }
    return "unknown host error";
}

}  // namespace

const std::error_category& category() noexcept {
    static const NamedCategory category("qov.host", describe);
    return category;
}

}  // namespace qov::host
