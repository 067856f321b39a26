#pragma once
// One QUIC connection to a peer endpoint.

#include <qov/common/error.hpp>
#include <qov/p2p/keep_alive.hpp>
#include <qov/p2p/key.hpp>
#include <qov/p2p/stream.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace qov::p2p {

namespace detail {
class ConnectionHandle;
}

// The application error code of a connection an endpoint closes right after its handshake because the peer
// already holds as many connections as it may (ConnectionLimits::per_peer); the reason phrase says why. The
// dialling side's error then reads "connection refused by peer: <reason>".
inline constexpr std::uint64_t CLOSE_REFUSED = 0x100;

// A shared handle: copies refer to the same connection. The connection is closed (CONNECTION_CLOSE
// with application code 0) when close() is called, or once the last Connection, SendStream and
// RecvStream referring to it are released.
class Connection {
public:
    Connection() = default;  // detached: every operation fails with errc::closed
    explicit Connection(std::shared_ptr<detail::ConnectionHandle> handle);

    // Opens a bidirectional stream; waits while the peer's stream limit is reached.
    boost::asio::awaitable<Result<BiStream>> open_bi();
    // Waits for the next bidirectional stream the peer opens; fails once the connection is gone.
    boost::asio::awaitable<Result<BiStream>> accept_bi();

    PublicKey remote_id() const;
    // Where the peer's datagrams come from: the path the connection was set up on (an unspecified
    // endpoint when detached).
    boost::asio::ip::udp::endpoint remote_address() const;
    std::string alpn() const;  // the negotiated application protocol
    // The largest UDP payload this connection sends on its path: 1200 bytes until path MTU discovery has
    // proven a larger one (at most 8952, a jumbo frame's); 0 when detached.
    std::size_t max_datagram_size() const;
    // Whether the handshake resumed an earlier session between the same two endpoints (a ticket the
    // server gave the client) instead of a full one. Either way remote_id() is the peer's proven key.
    bool resumed() const;
    // Closes the connection now (application code 0); pending operations on it fail.
    void close(std::uint64_t code = 0);
    // Closes the connection as close() does, once everything received has been acknowledged: an
    // acknowledgement the QUIC stack holds back for its ack delay (an eighth of the RTT, 2 ms at most)
    // leaves first, in a packet of its own, right before the CONNECTION_CLOSE. A peer that waits for the
    // acknowledgement of what it sent (a drain's answer) gets it, unless that packet is lost. Completes once
    // the CONNECTION_CLOSE has been sent; for a program done with its peer that is about to exit, which need
    // not wait for the connection to linger.
    boost::asio::awaitable<void> acknowledge_and_close(std::uint64_t code = 0);
    // The reason the connection ended, once it has (errc::closed, errc::timed_out, ...).
    Result<void> closed_reason() const;
    // A hold on the connection's keep-alive (see KeepAlive); empty when detached.
    KeepAlive keep_alive() const;

private:
    std::shared_ptr<detail::ConnectionHandle> handle_;
};

}  // namespace qov::p2p
