#pragma once
// The endpoint: one UDP socket, its receive loop, connection-id routing and the accept queue.
//
// Ownership: the endpoint's routing table owns live connections; a connection owns its streams and holds
// its endpoint (weakly). User-facing objects hold handles (handles.hpp), never the engine objects' memory.

#include <qov/p2p/endpoint.hpp>

#include "cid_key.hpp"
#include "connection_impl_batch.hpp"
#include "endpoint_config.hpp"
#include "executors.hpp"
#include "refusal_log.hpp"
#include "tls.hpp"
#include "udp_io.hpp"
#include "waiters.hpp"

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qov::p2p::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

class ConnectionImpl;

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
public:
    static Result<std::shared_ptr<EndpointImpl>> create(asio::any_io_executor ex, EndpointConfig cfg,
                                                        std::optional<udp::endpoint> bind_addr, std::uint16_t port);
    ~EndpointImpl();
    EndpointImpl(const EndpointImpl&) = delete;
    EndpointImpl& operator=(const EndpointImpl&) = delete;

    const asio::any_io_executor& executor() const { return ex_; }
    const EndpointConfig& config() const { return cfg_; }
    const Credentials& credentials() const { return creds_; }
    PublicKey id() const { return cfg_.key.public_key(); }
    NodeAddr node_addr() const;
    udp::endpoint local_endpoint() const { return local_; }
    const ngtcp2_addr& local_addr() const { return local_addr_; }
    // The address as this socket sends to it (v4 on a dual-stack socket becomes v4-mapped), or
    // nothing when the socket cannot reach that family.
    std::optional<udp::endpoint> sendable(const udp::endpoint& to) const;

    void start();
    // A batch its connection has handled comes back here to be filled again.
    void recycle(ConnectionImplBatch&& b);
    // Stateless reset tokens derive from the connection id and a per-endpoint secret, so a packet
    // for a connection this endpoint no longer knows can still be answered with a reset.
    void reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const;
    // `from`: the local address to send from (on a wildcard socket), else routing picks one.
    void send(const udp::endpoint& to, const std::uint8_t* data, std::size_t len, std::size_t gso_size = 0,
              const std::optional<LocalAddr>& from = std::nullopt);

    // Routing table, called from connection strands.
    void associate(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionImpl>& conn);
    void dissociate(const ngtcp2_cid& cid);
    void remove(ConnectionImpl* conn, const std::vector<CidKey>& cids, const std::vector<std::string>& tokens);
    void add_reset_token(const std::string& token, const std::shared_ptr<ConnectionImpl>& conn);
    void handshake_over();  // a counted server connection finished its handshake or went away
    // Counts a connection against the per-peer cap; false (and the refusal logged) past it.
    bool admit_peer(const std::string& peer);
    // A server connection admitted here has closed: it no longer counts against the caps.
    void release_admission(const std::string& address, const std::optional<std::string>& peer);
    void remove_reset_token(const std::string& token, ConnectionImpl* conn);
    void add_client(const std::shared_ptr<ConnectionImpl>& conn, const std::vector<CidKey>& cids);

    void accept(Waiter<std::optional<std::shared_ptr<ConnectionImpl>>> w);
    void cancel_accept();
    void close();
    void release_handle();  // the last user handle is gone
    void shutdown();        // the runtime is being destroyed: drop every pending handler

    // Session tickets. A server seals them with keys GnuTLS derives from this one, a new one every three
    // ticket lifetimes (tickets sealed with the one before still open); nothing when resumption is off.
    const gnutls_datum_t* ticket_key() const { return ticket_key_.data ? &ticket_key_ : nullptr; }
    // A client keeps the latest ticket of each host it dialled, under the id it dialled, so a ticket is
    // only ever offered to the host that issued it. The data holds the session's resumption secret.
    std::vector<std::uint8_t> ticket_for(const PublicKey& host);
    void keep_ticket(const PublicKey& host, const std::uint8_t* data, std::size_t len);
    bool closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

private:
    EndpointImpl(asio::any_io_executor ex, EndpointConfig cfg);
    void receive_loop();
    // The connection the datagram is for, or nothing when it was answered or dropped here.
    std::shared_ptr<ConnectionImpl> route(std::uint8_t* data, std::size_t len, const udp::endpoint& from);
    void maybe_stop_locked();
    void send_stateless_reset(const std::uint8_t* dcid, std::size_t dcidlen, std::size_t len, const udp::endpoint& to);
    void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to);
    void send_refusal(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, Refusal kind);

    asio::any_io_executor ex_;
    Executors jobs_;  // its strand: socket operations of the receive loop
    udp::socket socket_;
    UdpIo io_;  // the socket's datagrams; the receive loop reads, any strand sends
    udp::endpoint local_;
    ngtcp2_sockaddr_union local_sa_{};
    ngtcp2_addr local_addr_{};
    bool dual_stack_ = false;            // an IPv6 socket that also sends and receives IPv4
    std::optional<LocalAddr> rx_local_;  // the receive loop's only: that of the datagram being routed
    EndpointConfig cfg_;
    Credentials creds_;
    // The receive loop's only, kept for their room: one read's datagrams, the connection each was routed to
    // (or none), and those connections in the order they first came up.
    std::vector<UdpIo::Datagram> received_;
    std::vector<ConnectionImpl*> routed_;
    std::vector<std::shared_ptr<ConnectionImpl>> receivers_;
    void hand_out_received();
    // Batches their connections have handled, given back for their room: their two vectors are not
    // allocated afresh for every read.
    std::mutex spare_mu_;
    std::vector<ConnectionImplBatch> spare_batches_;
    std::array<std::uint8_t, 32> reset_secret_{};
    std::array<std::uint8_t, 32> retry_secret_{};
    gnutls_datum_t ticket_key_{};
    struct Ticket {
        PublicKey host;
        std::vector<std::uint8_t> data;
    };
    std::mutex tickets_mu_;
    std::list<Ticket> tickets_;  // most recently used first
    std::chrono::steady_clock::time_point reset_window_{};
    unsigned resets_in_window_ = 0;  // touched by the receive loop only

    std::mutex mu_;
    std::unordered_map<CidKey, std::shared_ptr<ConnectionImpl>, CidKeyHash> by_cid_;
    // Stateless reset tokens of the ids our connections send to (weak: routing alone owns them).
    struct TokenOwner {
        std::weak_ptr<ConnectionImpl> conn;
        const ConnectionImpl* raw;  // compared only, never followed
    };
    std::unordered_map<std::string, TokenOwner> by_reset_token_;
    std::size_t live_ = 0;         // connections not yet removed
    std::size_t handshaking_ = 0;  // server connections still in their handshake
    // Server connections not yet closed, in all, by source address and by peer key (see ConnectionLimits).
    std::size_t admitted_ = 0;
    std::unordered_map<std::string, std::size_t> by_address_, by_peer_;
    RefusalLog refusals_;
    std::deque<std::shared_ptr<ConnectionImpl>> incoming_;
    std::optional<Waiter<std::optional<std::shared_ptr<ConnectionImpl>>>> accept_waiter_;
    bool closed_ = false;
    bool released_ = false;
    bool receiving_stopped_ = false;
};

// What the caps count a source address as: its IP, an IPv4 address the same whether it came as such or
// v4-mapped on a dual-stack socket.
std::string address_key(const udp::endpoint& from);

}  // namespace qov::p2p::detail
