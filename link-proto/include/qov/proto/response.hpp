#pragma once
// The ten answers a host gives; JSON tag member "result".

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <qov/proto/records.hpp>

namespace qov::proto {

namespace result {
struct Paired {
    std::string endpoint;
    std::string host_version;
    // The phone's own credential, sent by a host with device keys when the pairing bound the phone's key
    // (or gave it a new credential): what the phone presents on every call from then on, and when it pairs
    // again. Never the host's lasting token. Written only when set; phones that do not know the member
    // skip it.
    std::optional<std::string> token = std::nullopt;
    friend bool operator==(const Paired&, const Paired&) = default;
};
struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
};
struct Endpoints {
    std::string json;
    friend bool operator==(const Endpoints&, const Endpoints&) = default;
};
struct SendResult {
    std::string outcome;
    bool success = false;
    friend bool operator==(const SendResult&, const SendResult&) = default;
};
struct Digest {
    std::string json;
    friend bool operator==(const Digest&, const Digest&) = default;
};
struct History {
    std::vector<HistoryEntry> entries;
    friend bool operator==(const History&, const History&) = default;
};
struct AllHistory {
    std::vector<EndpointHistory> endpoints;
    friend bool operator==(const AllHistory&, const AllHistory&) = default;
};
struct Drained {
    std::vector<SpoolEntry> entries;
    friend bool operator==(const Drained&, const Drained&) = default;
};
struct DigestDelta {
    std::string delta;
    friend bool operator==(const DigestDelta&, const DigestDelta&) = default;
};
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace result

struct Response
    : std::variant<result::Paired, result::Pong, result::Endpoints, result::SendResult, result::Digest, result::History,
                   result::AllHistory, result::Drained, result::DigestDelta, result::Error> {
    using variant::variant;
    friend bool operator==(const Response&, const Response&) = default;
};

std::ostream& operator<<(std::ostream&, const Response&);

}  // namespace qov::proto
