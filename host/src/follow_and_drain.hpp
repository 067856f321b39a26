#pragma once
// The two calls served on their streams rather than answered once: a digest follow, which writes deltas
// for as long as the phone stays, and a spool drain, whose entries leave the spool only once the phone
// has them.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <qov/host/link.hpp>
#include <qov/p2p/stream.hpp>

namespace qov::host::detail {

// The follows a server has open, by phone key and by connection, held to LinkLimits'
// max_follows_per_key and max_follows_per_connection.
class FollowTally {
public:
    // Takes a place for one more follow of `key` on `connection` (any address unique to the connection);
    // the refusal's text when either cap is reached, and then nothing is taken.
    std::optional<std::string> take(const p2p::PublicKey& key, const void* connection, const LinkLimits& limits);
    // Gives back a place taken.
    void give_back(const p2p::PublicKey& key, const void* connection);

private:
    std::mutex mutex_;
    std::unordered_map<p2p::PublicKey, std::size_t> keys_;
    std::unordered_map<const void*, std::size_t> connections_;
};

// The follow lasts until the channel closes or the phone leaves, whichever is first: a phone that left a
// quiet endpoint frees its task and its share of the tool at once, not at the endpoint's next delta. A
// quiet endpoint sends nothing for long stretches, so the connection sends keep-alive PINGs meanwhile:
// a phone whose own QUIC stack sends none would otherwise reach its idle timeout and lose the stream.
// A phone that does not read is let go: when its stream has not taken a delta within
// state.limits.follow_write_timeout, or the deltas it has not taken weigh more than
// state.limits.follow_backlog_bytes, its stream is reset (code FOLLOW_DROPPED) and the host logs why.
// `owner` is the phone's key as text (empty without one): the tool process a follow starts counts
// against it (FollowHub::subscribe).
boost::asio::awaitable<void> follow_digest(const LinkState& state, p2p::SendStream& send, p2p::RecvStream& recv,
                                           std::string endpoint, std::string owner = {});

// Entries leave the spool only once the phone's QUIC stack has acknowledged the whole answer and its
// end: a write that completed has only reached our send buffer, and a phone that vanished right after
// asking would otherwise lose them. If the stream or the connection fails first, nothing is committed and
// the next drain delivers the same entries again. A drain waits for an earlier drain of the same device
// that is still waiting for its acknowledgement, so that it sees only what the earlier one left. The
// drain reads the device's whole file, so it runs on the blocking pool like every other store call; the
// commit runs on this task the moment the acknowledgement is in, before the device is handed on.
boost::asio::awaitable<void> drain_spool(const LinkState& state, p2p::SendStream& send, std::string device,
                                         boost::asio::any_io_executor blocking);

}  // namespace qov::host::detail
