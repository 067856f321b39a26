#pragma once
// The two calls served on their streams rather than answered once: a digest follow, which writes deltas
// for as long as the phone stays, and a spool drain, whose entries leave the spool only once the phone
// has them.

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <qov/host/link.hpp>
#include <qov/p2p/stream.hpp>

namespace qov::host::detail {

// The follow lasts until the channel closes or the phone leaves, whichever is first: a phone that left a
// quiet endpoint frees its task and its share of the tool at once, not at the endpoint's next delta. A
// quiet endpoint sends nothing for long stretches, so the connection sends keep-alive PINGs meanwhile:
// a phone whose own QUIC stack sends none would otherwise reach its idle timeout and lose the stream.
boost::asio::awaitable<void> follow_digest(const LinkState& state, p2p::SendStream& send, p2p::RecvStream& recv,
                                           std::string endpoint);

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
