// The debug forms of the messages and records ("Pair { token: "t", device: "d" }"), which test
// failure reports show.
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include <qov/proto/records.hpp>
#include <qov/proto/request.hpp>
#include <qov/proto/response.hpp>

#include "members.hpp"

namespace qov::proto {
namespace {

using detail::Desc;
using detail::field_count;
using detail::is_optional;

// Writes protocol values to a stream as text for people. Each stream operator makes a temporary
// Printer: message() finds the active alternative and passes it to record(), which walks the
// type's member list and sends each member to value(). For a list, value() calls record() on the
// elements, so nested records print the same way. The borrowed stream is the only state, and it
// must outlive the Printer.
class Printer {
public:
    explicit Printer(std::ostream& os) : os_(os) {}

    template <class S>
    void record(const S& s) {
        os_ << Desc<S>::name;
        // A type with no members prints as its bare name, without braces.
        if constexpr (field_count<S> > 0) {
            os_ << " { ";
            bool first = true;
            // The fold runs over the comma operator, so members print strictly in list order and
            // first is cleared before the next separator is chosen.
            std::apply(
                [&](const auto&... f) {
                    ((os_ << (first ? "" : ", ") << f.name << ": ", value(s.*(f.ptr)), first = false), ...);
                },
                Desc<S>::fields);
            os_ << " }";
        }
    }

    template <class V>
    void message(const V& v) {
        std::visit([&](const auto& s) { record(s); }, static_cast<const typename V::variant&>(v));
    }

    template <class T>
    void value(const T& v) {
        if constexpr (is_optional<T>::value) {
            if (!v) {
                os_ << "None";
            } else {
                os_ << "Some(";
                value(*v);
                os_ << ')';
            }
        } else if constexpr (std::is_same_v<T, std::string>) {
            os_ << '"';
            for (char c : v) {
                // Only quotes and backslashes are escaped, so a"b prints as "a\"b" while a newline
                // goes out raw; this is not JSON.
                if (c == '"' || c == '\\') os_ << '\\';
                os_ << c;
            }
            os_ << '"';
        } else if constexpr (std::is_same_v<T, bool>) {
            os_ << (v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Direction>) {
            os_ << (v == Direction::In ? "In" : "Out");
        } else if constexpr (std::is_integral_v<T>) {
            os_ << v;
        } else {
            // Whatever type is left is taken to be a list of records; an empty one prints as [].
            os_ << '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) os_ << ", ";
                first = false;
                record(e);
            }
            os_ << ']';
        }
    }

private:
    std::ostream& os_;
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const Request& v) {
    return Printer(os).message(v), os;
}
std::ostream& operator<<(std::ostream& os, const Response& v) {
    return Printer(os).message(v), os;
}
std::ostream& operator<<(std::ostream& os, Direction v) {
    return Printer(os).value(v), os;
}
std::ostream& operator<<(std::ostream& os, const SpoolEntry& v) {
    return Printer(os).record(v), os;
}
std::ostream& operator<<(std::ostream& os, const HistoryEntry& v) {
    return Printer(os).record(v), os;
}
std::ostream& operator<<(std::ostream& os, const EndpointHistory& v) {
    return Printer(os).record(v), os;
}

}  // namespace qov::proto
