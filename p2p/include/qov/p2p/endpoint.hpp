#pragma once
// A peer-to-peer QUIC endpoint: one UDP socket, identified by an Ed25519 key, dialled by its id.

#include <qov/common/error.hpp>
#include <qov/p2p/connection.hpp>
#include <qov/p2p/key.hpp>
#include <qov/p2p/node_addr.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qov::p2p {

namespace detail {
class EndpointImpl;
class EndpointHandle;
class ConnectionHandle;
}  // namespace detail

// How much of an endpoint one peer, one address or all peers together may hold. Past a connection cap a
// new connection is refused and its peer told why (see CLOSE_REFUSED): past the address or total cap its
// first packet is answered with a CONNECTION_CLOSE (CONNECTION_REFUSED and the reason) and nothing of it is
// kept; past the per-peer cap, which only the handshake can tell, the connection is closed as soon as its
// handshake completes. Each kind of refusal is logged on standard error at most once every 10 s, with the
// count since its last line. The defaults leave room for many phones behind one address.
struct ConnectionLimits {
    std::size_t per_peer = 256;      // incoming connections of one peer key
    std::size_t per_address = 4096;  // incoming connections from one IP address, whatever the port
    std::size_t total = 16384;       // incoming connections in all
    // Bidirectional streams the peer may have open at once on one connection (QUIC stream credit): a peer
    // that wants more waits for earlier ones to end.
    std::uint64_t streams_per_connection = 1024;
};

// An incoming connection whose handshake has not been waited for yet.
class Incoming {
public:
    explicit Incoming(std::shared_ptr<detail::ConnectionHandle> conn);
    // Waits for the handshake; its failure (ALPN, timeout, ...) surfaces here.
    boost::asio::awaitable<Result<Connection>> complete();

private:
    std::shared_ptr<detail::ConnectionHandle> conn_;
};

// A shared handle: copies refer to the same endpoint. When the last copy is released the endpoint
// stops accepting and closes its socket once its remaining connections have ended.
class Endpoint {
public:
    class Builder {
    public:
        Builder& secret_key(SecretKey key);
        Builder& alpns(std::vector<std::string> alpns);
        // Default: all interfaces ([::] dual-stack, or 0.0.0.0 on a machine without IPv6) on port(). An
        // [::] given here is dual-stack or IPv6-only as the system's default for sockets has it.
        Builder& bind_addr(boost::asio::ip::udp::endpoint addr);
        // The port of the default all-interfaces bind (ignored with bind_addr); 0, the default, takes any free
        // one. A port that is taken fails the bind rather than falling back to IPv4 only.
        Builder& port(std::uint16_t port);
        Builder& idle_timeout(std::chrono::milliseconds t);       // default 30 s
        Builder& handshake_timeout(std::chrono::milliseconds t);  // default 10 s
        Builder& limits(ConnectionLimits l);
        // Default on. As a server the endpoint gives each client session tickets, good for an hour and sealed
        // with keys of its own (a new one every three hours); as a client it keeps the latest ticket of each
        // host it dialled (up to 64 hosts) and resumes with it when it dials that id again: a shorter handshake
        // (a fresh key exchange, no certificates or signatures), never early data. Either end knows the other
        // by the same key as after a full handshake. Off: every handshake is a full one.
        Builder& resumption(bool on);
        // Default on. The endpoint offers to authenticate both ends by their bare Ed25519 keys (raw public keys,
        // RFC 7250) rather than self-signed X.509 certificates: smaller handshakes that neither end has to parse
        // a certificate for. A peer that does not take them, one built with this off included, still connects
        // with certificates; either way the peer is known by the same key. Off: certificates only.
        Builder& raw_public_keys(bool on);

        // Binds on the calling coroutine's executor.
        boost::asio::awaitable<Result<Endpoint>> bind();
        Result<Endpoint> bind(boost::asio::any_io_executor ex);

    private:
        std::optional<SecretKey> key_;
        std::vector<std::string> alpns_;
        std::optional<boost::asio::ip::udp::endpoint> bind_addr_;
        std::uint16_t port_ = 0;
        std::chrono::milliseconds idle_timeout_{30'000};
        std::chrono::milliseconds handshake_timeout_{10'000};
        ConnectionLimits limits_{};
        bool resumption_ = true;
        bool raw_public_keys_ = true;
    };

    static Builder builder();

    Endpoint() = default;  // detached: every operation fails with errc::closed
    explicit Endpoint(std::shared_ptr<detail::EndpointHandle> handle);

    PublicKey id() const;
    // The id and the addresses a peer can dial this endpoint on. Bound to one address, that address.
    // Bound to a wildcard, the addresses of the machine's interfaces that are up, with the bound port and
    // of the socket's families only (IPv4 for 0.0.0.0, IPv6 for an IPv6-only [::], both for a dual-stack
    // one): first those a peer on another machine can dial (global and private IPv4, global and
    // unique-local IPv6), then IPv4 link-local, loopback last; IPv4 before IPv6 within each. IPv6
    // link-local addresses are left out, as their scope id names an interface of this machine, which a
    // dialler elsewhere cannot use. The interfaces are read on every call, so a changed network shows in
    // the next record; a test that must not leave the machine binds loopback rather than a wildcard.
    // Whichever of them a peer dials, the endpoint answers from that address.
    NodeAddr node_addr() const;
    boost::asio::ip::udp::endpoint local_endpoint() const;

    // Dials the peer's direct addresses in order; succeeds once the handshake is complete and the
    // peer proved it holds the key addr.id. A failure names every address tried and what each gave
    // ("connect A: why; B: why").
    boost::asio::awaitable<Result<Connection>> connect(NodeAddr addr, std::string_view alpn);
    // Waits for the next incoming connection; std::nullopt once the endpoint is closed.
    boost::asio::awaitable<std::optional<Incoming>> accept();
    // Closes every connection and ends accept().
    void close();

private:
    std::shared_ptr<detail::EndpointHandle> handle_;
};

}  // namespace qov::p2p
