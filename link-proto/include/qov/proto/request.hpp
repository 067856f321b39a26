/*
 * Defines the calls as plain structs and gathers them in Request, a variant whose current
 * alternative says which call it is. Each struct carries a token beside the call's own arguments,
 * so token() can return it without its caller knowing the kind. The JSON writer, reader and
 * printer work from member lists in lib.cpp that name these same members, so a member added here
 * travels only once it is listed there too. A default-made Request holds the first alternative,
 * Pair, with empty strings.
 */
#pragma once
// The nine calls a phone makes; JSON tag member "rpc".

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

namespace qov::proto {

namespace rpc {
struct Pair {
    std::string token;
    std::string device;
    friend bool operator==(const Pair&, const Pair&) = default;
};
struct Ping {
    std::string token;
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct ListEndpoints {
    std::string token;
    friend bool operator==(const ListEndpoints&, const ListEndpoints&) = default;
};
struct Send {
    std::string token;
    std::string target;
    std::string from;
    std::string json_payload;
    std::string body;
    friend bool operator==(const Send&, const Send&) = default;
};
struct DigestSnapshot {
    std::string token;
    std::string endpoint;
    std::optional<std::uint64_t> after;
    friend bool operator==(const DigestSnapshot&, const DigestSnapshot&) = default;
};
struct DigestFollow {
    std::string token;
    std::string endpoint;
    friend bool operator==(const DigestFollow&, const DigestFollow&) = default;
};
struct HistoryFetch {
    std::string token;
    std::string endpoint;
    // May be absent from the JSON, in which case it stays 0.
    std::uint32_t limit = 0;
    friend bool operator==(const HistoryFetch&, const HistoryFetch&) = default;
};
struct HistoryFetchAll {
    std::string token;
    std::uint32_t limit = 0;
    friend bool operator==(const HistoryFetchAll&, const HistoryFetchAll&) = default;
};
struct SpoolDrain {
    std::string token;
    std::string device;
    friend bool operator==(const SpoolDrain&, const SpoolDrain&) = default;
};
}  // namespace rpc

struct Request : std::variant<rpc::Pair, rpc::Ping, rpc::ListEndpoints, rpc::Send, rpc::DigestSnapshot,
                              rpc::DigestFollow, rpc::HistoryFetch, rpc::HistoryFetchAll, rpc::SpoolDrain> {
    using variant::variant;
    // The token of whichever kind this is.
    const std::string& token() const noexcept;
    friend bool operator==(const Request&, const Request&) = default;
};

std::ostream& operator<<(std::ostream&, const Request&);

}  // namespace qov::proto
