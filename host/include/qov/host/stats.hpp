#pragma once
// What the host has done since it started, for an operator: calls and answers by kind, refused and broken
// requests, bytes, and the connections open now. Counted by the server, read by status displays and
// metrics; safe to use from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <qov/p2p/key.hpp>
#include <qov/proto/request.hpp>
#include <qov/proto/response.hpp>

namespace qov::host {

inline constexpr std::size_t REQUEST_KINDS = std::variant_size_v<proto::Request::variant>;
inline constexpr std::size_t RESPONSE_KINDS = std::variant_size_v<proto::Response::variant>;

// The wire's word for the kind at this index of proto::Request or proto::Response ("pair", "spool-drain",
// "digest-delta", ...); empty past the last.
std::string_view request_kind_name(std::size_t index) noexcept;
std::string_view response_kind_name(std::size_t index) noexcept;

// A copy of the counters at one moment.
struct LinkCounters {
    std::array<std::uint64_t, REQUEST_KINDS> calls{};     // requests read, by kind
    std::array<std::uint64_t, RESPONSE_KINDS> answers{};  // frames written, by kind (each delta counts)
    std::uint64_t unauthorized = 0;                       // calls refused for their credential (token, code or key)
    std::uint64_t bad_frames = 0;   // streams whose request did not decode or did not come in time
    std::uint64_t bytes_in = 0;     // request frame bytes read, length prefixes included
    std::uint64_t bytes_out = 0;    // answer frame bytes written, length prefixes included
    std::uint64_t connections = 0;  // connections accepted (handshake complete)
};

// One open connection of a phone.
struct ConnectionInfo {
    std::uint64_t id = 0;
    p2p::PublicKey key;
    std::string address;        // the phone's address as "IP:PORT" ("[IPv6]:PORT")
    std::string device;         // the device the key is paired as; empty when it is none
    std::int64_t since_ms = 0;  // when it opened, ms since the Unix epoch
};

class LinkStats {
public:
    LinkStats();

    void count_call(const proto::Request& request) noexcept;
    void count_answer(const proto::Response& response) noexcept;
    void count_unauthorized() noexcept;
    void count_bad_frame() noexcept;
    void add_bytes_in(std::uint64_t n) noexcept;
    void add_bytes_out(std::uint64_t n) noexcept;

    // Books an open connection; returns the id connection_closed takes.
    std::uint64_t connection_opened(const p2p::PublicKey& key, std::string address);
    // The connection's key turned out to be (or became) paired as `device`.
    void connection_identified(std::uint64_t id, std::string device);
    void connection_closed(std::uint64_t id);

    LinkCounters counters() const noexcept;
    // The open connections, oldest first.
    std::vector<ConnectionInfo> connections() const;
    std::chrono::system_clock::time_point started() const noexcept { return started_; }

    LinkStats(const LinkStats&) = delete;
    LinkStats& operator=(const LinkStats&) = delete;

private:
    using Counter = std::atomic<std::uint64_t>;
    const std::chrono::system_clock::time_point started_;
    std::array<Counter, REQUEST_KINDS> calls_{};
    std::array<Counter, RESPONSE_KINDS> answers_{};
    Counter unauthorized_{0}, bad_frames_{0}, bytes_in_{0}, bytes_out_{0}, connections_{0};

    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, ConnectionInfo> open_;  // by id, so oldest first
};

}  // namespace qov::host
