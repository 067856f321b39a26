#pragma once
// Records carried inside answers and kept, one per line, by the host's stores.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace qov::proto {

enum class Direction { In, Out };

struct SpoolEntry {
    std::optional<std::string> msg_id;
    std::uint64_t ts_ms = 0;
    std::string from;
    std::string kind;
    std::string body;
    std::optional<std::string> json;
    friend bool operator==(const SpoolEntry&, const SpoolEntry&) = default;
};

struct HistoryEntry {
    std::optional<std::string> msg_id;
    std::uint64_t ts_ms = 0;
    Direction dir = Direction::In;
    std::string from;
    std::string body;
    std::optional<std::string> json;
    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

struct EndpointHistory {
    std::string endpoint;
    std::vector<HistoryEntry> entries;
    friend bool operator==(const EndpointHistory&, const EndpointHistory&) = default;
};

// Debug forms: the record name, then `name: value` pairs in declaration order.
std::ostream& operator<<(std::ostream&, Direction);
std::ostream& operator<<(std::ostream&, const SpoolEntry&);
std::ostream& operator<<(std::ostream&, const HistoryEntry&);
std::ostream& operator<<(std::ostream&, const EndpointHistory&);

}  // namespace qov::proto
