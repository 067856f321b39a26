#pragma once
// The host's side of the link: the shared state, the token check, the answer to one request, and the
// server that reads requests from phone streams and writes the answers back.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <qov/common/error.hpp>
#include <qov/host/log.hpp>
#include <qov/host/send_outcome.hpp>
#include <qov/host/trust_store.hpp>
#include <qov/proto/request.hpp>
#include <qov/proto/response.hpp>

#include <qov/p2p/endpoint.hpp>
#include <qov/p2p/key.hpp>
#include <qov/p2p/stream.hpp>

namespace boost::asio {
class thread_pool;
}

namespace qov::stores {
class HistoryStore;
class SpoolStore;
}  // namespace qov::stores

namespace qov::host {

class FollowHub;
class LinkStats;

// Back-ends that reach the rest of the gateway. Shared by every copy of the state and called from
// several threads at once, so they must be safe for concurrent calls.
using ListEndpointsFn = std::function<std::expected<std::string, std::string>()>;
using SendFn = std::function<SendOutcome(std::string_view target, std::string_view from, std::string_view json_payload,
                                         std::string_view body)>;
using DigestFn = std::function<std::expected<std::string, std::string>(std::string_view endpoint,
                                                                       std::optional<std::uint64_t> after)>;

// Bounds on what one phone's stream may hold of the host.
struct LinkLimits {
    // How long a phone has, from opening a stream, to send its whole request frame. A stream still without
    // one is answered "bad frame: request not complete within ..." and let go: a peer that trickles or
    // withholds requests would otherwise hold a task and its buffers for as long as it keeps the connection.
    // Only the request is timed; a follow or a drain then lasts as long as it needs.
    std::chrono::milliseconds request_deadline{10'000};
    // Bytes of answers sent and not yet acknowledged that one connection, and one phone key over all its
    // connections, may leave in the host. Past either, the answers that have waited longest are given up
    // (their streams reset): a phone that makes calls and never reads the answers cannot pile them up.
    std::size_t unacknowledged_per_connection = 16u << 20;
    std::size_t unacknowledged_per_key = 32u << 20;
    // Calls whose answers may be large (history, digests) one phone key may have under way, from their
    // handler's start to their answer's acknowledgement: further ones wait their turn, so that answers are
    // not built faster than the phone lets them go.
    std::size_t large_calls_per_key = 16;
    // A connection not let in yet (no call of it admitted; with device keys, of a key not paired when it
    // connected) has its requests read this many at a time, the others left unread with their credit
    // withheld; with device keys its requests are also held to unlet_frame_bytes (a Pair is far smaller).
    std::size_t unlet_streams = 4;
    std::size_t unlet_frame_bytes = 8u << 10;
    // Follows open at once on one connection, and for one phone key over all its connections; one more is
    // answered with an error naming the cap.
    std::size_t max_follows_per_connection = 32;
    std::size_t max_follows_per_key = 64;
    // A follower whose stream has not taken a delta within this long is dropped (its stream reset with
    // FOLLOW_DROPPED): a phone that stops reading would otherwise hold its task and a delta for good.
    std::chrono::milliseconds follow_write_timeout{20'000};
    // A follower is dropped as well once the deltas sent to it and not yet taken by its stream weigh more
    // than this, the one being written included; at least a whole frame, so any one delta can go out.
    std::size_t follow_backlog_bytes = 4 * 1024 * 1024;
};

// The application error code of a follow's stream reset because its phone did not take the deltas.
inline constexpr std::uint64_t FOLLOW_DROPPED = 0x101;

// Everything the host needs to answer a phone. Never changed once built; a copy shares the back-ends,
// the stores, the hub and the trust store, which lock themselves.
struct LinkState {
    std::string endpoint;
    // The shared token; when trust_store has a token file, its current content is checked instead.
    std::string token;
    // Token only (every call carries the token), or device keys (see TrustMode): then Pair binds the device
    // name to the phone's key and hands it a credential of its own, every other call needs a paired key
    // and its credential, and a drain is served only to its device's key. device_keys needs trust_store,
    // and refuses every call that comes without the phone's key (handle and handle_stream called without
    // one).
    TrustMode trust = TrustMode::token;
    // With device keys: whether the lasting token pairs phones (and then serves as the credential of every
    // paired key), for phones that know nothing of pairing codes. Off, only pairing codes pair, and the
    // token serves only the devices paired before devices had credentials of their own.
    bool token_pairing = false;
    // The paired devices, the pairing codes and the token file. Optional with TrustMode::token, where it
    // only serves the token file (a rotated token applies from the next call).
    std::shared_ptr<TrustStore> trust_store{};
    std::shared_ptr<const ListEndpointsFn> list_endpoints;
    std::shared_ptr<const SendFn> send;
    std::shared_ptr<const DigestFn> digest;
    // Whether list_endpoints and digest answer at once from memory, never waiting for a disk, a process or
    // the network: the server then calls them on the thread that read the call instead of the blocking pool.
    bool quick_backends = false;
    std::shared_ptr<stores::HistoryStore> history;
    std::shared_ptr<stores::SpoolStore> spool;
    std::shared_ptr<FollowHub> follow;
    LinkLimits limits{};
    // Counted into when set: calls, answers, refusals, bad frames, bytes and the open connections.
    std::shared_ptr<LinkStats> stats{};
    // Where the link's log lines go; standard error (log_to_stderr) when empty. Lines about refused calls
    // and bad frames, which phones can cause at will, are rate-limited per server (20 at once, then one a
    // second, with a line counting those left out).
    std::shared_ptr<const LogSink> log{};
};

// True when both tokens are equal byte for byte. Tokens of equal length are compared in a time that does
// not depend on where they differ.
bool authorized(std::string_view expected, std::string_view presented) noexcept;

// Answers one request from the phone whose key is `peer` (none: a caller that has no connection, which
// TrustMode::device_keys refuses); blocks for as long as a back-end or a store takes. Every failure
// becomes an Error answer. The two streaming kinds are served by the server, not here.
proto::Response handle(const LinkState& state, const proto::Request& request,
                       const std::optional<p2p::PublicKey>& peer);
proto::Response handle(const LinkState& state, const proto::Request& request);

// The pool for the server's blocking work (handle, spool files), made on first use and kept for the
// life of the process. A runtime that owns a pool of its own passes its executor to `serve` instead.
boost::asio::thread_pool& blocking_pool();

struct LinkConfig {
    std::string token;  // not read by bind; LinkState carries the token the server checks
    p2p::SecretKey secret_key;
    // Connections per phone key, per source address and in all, and streams per connection.
    p2p::ConnectionLimits limits{};
    // Where to listen; by default every interface on any free port, and the endpoint's node_addr() then
    // names every interface's address (see p2p::Endpoint::node_addr).
    std::optional<boost::asio::ip::udp::endpoint> bind_addr{};
};

// The host's endpoint: the configured identity, offering the link's one application protocol.
// Errors read "bind endpoint: " and the endpoint library's text.
boost::asio::awaitable<Result<p2p::Endpoint>> bind(const LinkConfig& config);

// Accepts connections until the endpoint is closed, then returns success. Every connection and every
// stream gets a detached task of its own on the calling coroutine's executor; blocking work runs on
// `blocking`, or on blocking_pool() when none is given. Tasks already started outlive the return.
// With TrustMode::device_keys the server keeps its open connections by phone key; when a call finds the
// paired devices changed (an unpair here or in another program), the connections of keys no longer
// paired are closed, which ends their follows.
boost::asio::awaitable<Result<void>> serve(p2p::Endpoint endpoint, LinkState state,
                                           boost::asio::any_io_executor blocking);
boost::asio::awaitable<Result<void>> serve(p2p::Endpoint endpoint, LinkState state);

// Serves one stream: reads one request and writes its answer, or the deltas of a follow. Does not
// finish the send half, except for a drain, which finishes it to wait for the phone's acknowledgement of
// the answer before the entries leave the spool; finishing is otherwise the caller's step. A request not complete
// within state.limits.request_deadline is answered with an error and the send half finished (or reset, when even that
// answer is not taken within the deadline). `peer` is the key of the phone on the stream's connection
// (Connection::remote_id); the overloads without it serve a caller that has none, as `handle` does.
boost::asio::awaitable<void> handle_stream(const LinkState& state, const p2p::PublicKey& peer, p2p::SendStream& send,
                                           p2p::RecvStream& recv, boost::asio::any_io_executor blocking);
boost::asio::awaitable<void> handle_stream(const LinkState& state, p2p::SendStream& send, p2p::RecvStream& recv,
                                           boost::asio::any_io_executor blocking);
boost::asio::awaitable<void> handle_stream(const LinkState& state, p2p::SendStream& send, p2p::RecvStream& recv);

}  // namespace qov::host
