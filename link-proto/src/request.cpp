/*
 * Gives the token of whichever request kind is held; it compiles only if every alternative has
 * one.
 */
#include <qov/proto/request.hpp>

#include <string>
#include <variant>

namespace qov::proto {

const std::string& Request::token() const noexcept {
    return std::visit([](const auto& kind) -> const std::string& { return kind.token; },
                      static_cast<const variant&>(*this));
}

}  // namespace qov::proto
