#pragma once
// The error value every fallible operation of the link returns: a kind and the text callers show.

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace qov {

// Kinds of failure that are the link's own rather than the platform's.
enum class errc {
    invalid_data = 1,  // bytes that do not form what was expected (a file, an argument, an answer)
    unexpected_eof,    // a stream ended in the middle of something
    closed,            // the endpoint, connection or channel is gone
    timed_out,         // a handshake or idle timeout expired
    refused,           // the peer refused (wrong identity, no common protocol)
};

}  // namespace qov

template <>
struct std::is_error_code_enum<qov::errc> : std::true_type {};

namespace qov {}  // namespace qov

namespace qov {

// An error category of the link's own: its name, and a function that describes each of its codes.
class NamedCategory final : public std::error_category {
public:
    using Describe = const char* (*)(int code) noexcept;
    NamedCategory(const char* name, Describe describe) noexcept : name_(name), describe_(describe) {}
    const char* name() const noexcept override { return name_; }
    std::string message(int code) const override { return describe_(code); }

private:
    const char* name_;
    Describe describe_;
};

const std::error_category& link_category() noexcept;

inline std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), link_category()};
}

// `code` tells failures apart; `message` is the text callers show, phones are told and logs keep.
struct Error {
    std::error_code code;
    std::string message;

    Error() = default;
    Error(std::error_code c, std::string text) : code(c), message(std::move(text)) {}
    Error(errc c, std::string text) : code(make_error_code(c)), message(std::move(text)) {}
    // An error carrying the platform's own description of the code.
    static Error from(std::error_code c) { return Error(c, c.message()); }

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(errc c, std::string text) {
    return std::unexpected(Error(c, std::move(text)));
}
inline std::unexpected<Error> fail(std::error_code c, std::string text) {
    return std::unexpected(Error(c, std::move(text)));
}
inline std::unexpected<Error> fail(std::error_code c) {
    return std::unexpected(Error::from(c));
}

}  // namespace qov
