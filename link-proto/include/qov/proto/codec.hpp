#pragma once
// Compact JSON form of the messages and records, and the strict typed reader.

#include <string>
#include <string_view>

#include <qov/common/error.hpp>
#include <qov/proto/errors.hpp>
#include <qov/proto/records.hpp>
#include <qov/proto/request.hpp>
#include <qov/proto/response.hpp>

namespace qov::proto {

// Appends the compact JSON text of the value to `out`.
void encode_to(std::string& out, const Request&);
void encode_to(std::string& out, const Response&);
void encode_to(std::string& out, const SpoolEntry&);
void encode_to(std::string& out, const HistoryEntry&);
void encode_to(std::string& out, const EndpointHistory&);

// Appends `text` as one JSON string, quoted and escaped the way messages are written.
void encode_json_string(std::string& out, std::string_view text);

template <class T>
std::string encode(const T& value) {
    std::string out;
    encode_to(out, value);
    return out;
}

// Reads exactly one JSON value of the named type (whitespace around it allowed). Errors have the
// code errc::bad_message and a text naming the problem and where reading stopped ("line L, column C").
template <class T>
Result<T> decode(std::string_view text);

template <>
Result<Request> decode<Request>(std::string_view);
template <>
Result<Response> decode<Response>(std::string_view);
template <>
Result<SpoolEntry> decode<SpoolEntry>(std::string_view);
template <>
Result<HistoryEntry> decode<HistoryEntry>(std::string_view);
template <>
Result<EndpointHistory> decode<EndpointHistory>(std::string_view);

}  // namespace qov::proto
