// The endpoint: one UDP socket, the receive loop and connection-id routing.
#include "endpoint_impl.hpp"

#include "connection_impl.hpp"
#include "timestamp.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include <gnutls/crypto.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qov::p2p::detail {

namespace {

constexpr int socket_buffer = 8 << 20;
constexpr std::size_t max_pending_incoming = 1024;
// Handshakes in progress beyond which a client must first prove its address with a Retry round
// trip, and the hard limit. Each one holds a full connection until it completes or times out, and
// anyone can start one from a forged address with a single datagram.
constexpr std::size_t retry_above_handshakes = 64;
constexpr std::size_t max_handshakes = 1024;
constexpr ngtcp2_duration retry_token_lifetime = 10 * NGTCP2_SECONDS;

std::string describe(const udp::endpoint& ep) {
    auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

// Breaks the reference cycles between engine objects and the coroutines waiting on them when the
// runtime is destroyed with endpoints still open (their pending handlers own those coroutines).
class Registry : public asio::execution_context::service {
public:
    using key_type = Registry;
    static asio::execution_context::id id;
    explicit Registry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    void add(const std::shared_ptr<EndpointImpl>& ep) {
        std::lock_guard lock(mu_);
        std::erase_if(eps_, [](auto& w) { return w.expired(); });
        eps_.push_back(ep);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<EndpointImpl>> eps;
        {
            std::lock_guard lock(mu_);
            eps.swap(eps_);
        }
        for (auto& w : eps)
            if (auto ep = w.lock()) ep->shutdown();
    }
    std::mutex mu_;
    std::vector<std::weak_ptr<EndpointImpl>> eps_;
};

asio::execution_context::id Registry::id;

// Hosts a client keeps a ticket for. A phone dials one or two hosts; the bound only keeps a client that
// dials many from holding a ticket of each for good.
constexpr std::size_t max_tickets = 64;

void wipe(std::vector<std::uint8_t>& v) {
    if (!v.empty()) gnutls_memset(v.data(), 0, v.size());
    v.clear();
}

}  // namespace

std::string address_key(const udp::endpoint& from) {
    auto a = from.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

void EndpointImpl::shutdown() {
    std::optional<Waiter<std::optional<std::shared_ptr<ConnectionImpl>>>> w;
    std::deque<std::shared_ptr<ConnectionImpl>> incoming;
    std::unordered_map<CidKey, std::shared_ptr<ConnectionImpl>, CidKeyHash> conns;
    {
        std::lock_guard lock(mu_);
        w = std::move(accept_waiter_);
        accept_waiter_.reset();
        incoming.swap(incoming_);
        conns.swap(by_cid_);
        closed_ = true;
        receiving_stopped_ = true;
    }
    for (auto& [k, c] : conns) c->shutdown();
}

EndpointImpl::EndpointImpl(asio::any_io_executor ex, EndpointConfig cfg)
    : ex_(ex), jobs_(ex), socket_(ex), cfg_(std::move(cfg)) {}

EndpointImpl::~EndpointImpl() {
    if (ticket_key_.data) {
        gnutls_memset(ticket_key_.data, 0, ticket_key_.size);
        gnutls_free(ticket_key_.data);
    }
    for (auto& t : tickets_) wipe(t.data);
}

std::vector<std::uint8_t> EndpointImpl::ticket_for(const PublicKey& host) {
    std::lock_guard lock(tickets_mu_);
    auto it = std::ranges::find(tickets_, host, &Ticket::host);
    if (it == tickets_.end()) return {};
    tickets_.splice(tickets_.begin(), tickets_, it);
    return it->data;
}

void EndpointImpl::keep_ticket(const PublicKey& host, const std::uint8_t* data, std::size_t len) {
    std::lock_guard lock(tickets_mu_);
    auto it = std::ranges::find(tickets_, host, &Ticket::host);
    if (it == tickets_.end()) {
        if (tickets_.size() >= max_tickets) {
            wipe(tickets_.back().data);
            tickets_.pop_back();
        }
        it = tickets_.emplace(tickets_.begin(), Ticket{host, {}});
    } else {
        tickets_.splice(tickets_.begin(), tickets_, it);
    }
    wipe(it->data);
    it->data.assign(data, data + len);
}

Result<std::shared_ptr<EndpointImpl>> EndpointImpl::create(asio::any_io_executor ex, EndpointConfig cfg,
                                                           std::optional<udp::endpoint> bind_addr, std::uint16_t port) {
    auto creds = make_credentials(cfg.key, cfg.raw_public_keys);
    if (!creds) return std::unexpected(creds.error());
    std::shared_ptr<EndpointImpl> ep(new EndpointImpl(ex, std::move(cfg)));
    ep->creds_ = std::move(*creds);
    for (auto* cred : {ep->creds_.with_raw_key.get(), ep->creds_.certificate_only.get()})
        if (cred) gnutls_certificate_set_verify_function(cred, verify_peer_certificate);
    if (ep->cfg_.resumption) {
        if (int rv = gnutls_session_ticket_key_generate(&ep->ticket_key_); rv < 0)
            return fail(errc::closed, std::string("session ticket key: ") + gnutls_strerror(rv));
    }

    auto try_bind = [&](const udp::endpoint& addr, bool dual) -> boost::system::error_code {
        boost::system::error_code ec;
        ep->socket_.close(ec);
        ep->socket_.open(addr.protocol(), ec);
        if (ec) return ec;
        if (dual) ep->socket_.set_option(asio::ip::v6_only(false), ec);
        ep->socket_.set_option(asio::socket_base::receive_buffer_size(socket_buffer), ec);
        ep->socket_.set_option(asio::socket_base::send_buffer_size(socket_buffer), ec);
        ec = {};
        ep->socket_.bind(addr, ec);
        if (ec) return ec;
        // An [::] socket asked for by address is dual-stack or not as the system's default has it.
        if (addr.address().is_v6()) {
            asio::ip::v6_only only;
            boost::system::error_code get_ec;
            ep->socket_.get_option(only, get_ec);
            ep->dual_stack_ = !get_ec && !only.value();
        }
        return ec;
    };
    boost::system::error_code ec;
    udp::endpoint tried;
    if (bind_addr) {
        tried = *bind_addr;
        ec = try_bind(tried, false);
    } else {
        tried = udp::endpoint(asio::ip::address_v6::any(), port);
        ec = try_bind(tried, true);
        // Only a machine without IPv6 falls back: a port taken on [::] must not quietly become IPv4 only.
        if (ec && ec != asio::error::address_in_use) {
            tried = udp::endpoint(asio::ip::address_v4::any(), port);
            ec = try_bind(tried, false);
        }
    }
    if (ec) return std::unexpected(Error(std::error_code(ec), "bind " + describe(tried) + ": " + ec.message()));
    ep->socket_.non_blocking(true, ec);
    ep->local_ = ep->socket_.local_endpoint(ec);
    if (ec) return std::unexpected(Error(std::error_code(ec), "bind " + describe(tried) + ": " + ec.message()));
    // On a wildcard socket each datagram then says which of the machine's addresses it was sent to (an IPv4
    // one as v4-mapped on a dual-stack socket), and the replies go out from that one.
    ep->io_.attach(ep->socket_.native_handle(), ep->local_.address().is_v6(), ep->local_.address().is_unspecified());
    std::memcpy(&ep->local_sa_, ep->local_.data(), ep->local_.size());
    ep->local_addr_.addr = &ep->local_sa_.sa;
    ep->local_addr_.addrlen = static_cast<ngtcp2_socklen>(ep->local_.size());
    gnutls_rnd(GNUTLS_RND_KEY, ep->reset_secret_.data(), ep->reset_secret_.size());
    gnutls_rnd(GNUTLS_RND_KEY, ep->retry_secret_.data(), ep->retry_secret_.size());
    asio::use_service<Registry>(asio::query(ep->ex_, asio::execution::context)).add(ep);
    return ep;
}

namespace {

// Where an interface address goes in a record: addresses a peer elsewhere can dial first, IPv4 link-local
// (dialable without a scope, on the same link only) next, loopback last. Nothing is returned for IPv6
// link-local addresses: they need a scope id, and the host's own interface index means nothing on the
// dialling machine, so such an entry could not be dialled as written.
std::optional<int> address_rank(const asio::ip::address& a) {
    if (a.is_unspecified() || a.is_multicast()) return std::nullopt;
    if (a.is_loopback()) return 2;
    if (a.is_v4()) return (a.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u ? 1 : 0;  // 169.254/16
    const auto v6 = a.to_v6();
    if (v6.is_link_local() || v6.is_v4_mapped() || v6.is_site_local()) return std::nullopt;
    return 0;
}

// The addresses of the interfaces that are up and running, in the order of address_rank, IPv4 before
// IPv6 within a rank; nothing when the system cannot say.
std::optional<std::vector<asio::ip::address>> interface_addresses(bool v4, bool v6) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<std::pair<int, asio::ip::address>> found;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_RUNNING) == 0) continue;
        asio::ip::address a;
        if (i->ifa_addr->sa_family == AF_INET && v4) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        } else if (i->ifa_addr->sa_family == AF_INET6 && v6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
            a = asio::ip::address_v6(bytes);
        } else {
            continue;
        }
        auto rank = address_rank(a);
        if (!rank) continue;
        if (std::ranges::none_of(found, [&](const auto& f) { return f.second == a; })) found.emplace_back(*rank, a);
    }
    ::freeifaddrs(list);
    std::ranges::stable_sort(found, [](const auto& x, const auto& y) {
        return std::pair(x.first, x.second.is_v6()) < std::pair(y.first, y.second.is_v6());
    });
    std::vector<asio::ip::address> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

}  // namespace

NodeAddr EndpointImpl::node_addr() const {
    NodeAddr out{id(), {}};
    const auto port = local_.port();
    const auto a = local_.address();
    if (!a.is_unspecified()) {
        out.direct_addresses.push_back(local_);
        return out;
    }
    // Read afresh on every call: interfaces come and go, and addresses change, while the socket stays.
    const bool v6 = a.is_v6();
    if (auto ips = interface_addresses(!v6 || dual_stack_, v6)) {
        for (const auto& ip : *ips) out.direct_addresses.emplace_back(ip, port);
    } else {
        // No interface list: a peer on this machine can still come in over loopback.
        if (!v6 || dual_stack_) out.direct_addresses.emplace_back(asio::ip::address_v4::loopback(), port);
        if (v6) out.direct_addresses.emplace_back(asio::ip::address_v6::loopback(), port);
    }
    return out;
}

std::optional<udp::endpoint> EndpointImpl::sendable(const udp::endpoint& to) const {
    bool sock_v6 = local_.address().is_v6();
    auto a = to.address();
    if (sock_v6) {
        if (a.is_v6()) return to;
        if (!dual_stack_) return std::nullopt;
        return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()), to.port());
    }
    if (a.is_v4()) return to;
    if (a.to_v6().is_v4_mapped())
        return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), to.port());
    return std::nullopt;
}

void EndpointImpl::send(const udp::endpoint& to, const std::uint8_t* data, std::size_t len, std::size_t gso_size,
                        const std::optional<LocalAddr>& from) {
    io_.send(to, data, len, gso_size, from);
}

void EndpointImpl::start() {
    jobs_.post_serial([self = shared_from_this()] { self->receive_loop(); });
}

void EndpointImpl::receive_loop() {
    // The wait's handler runs on the strand, named by its concrete type where there is one: the socket's own
    // executor is the type-erased one, through which every completion costs erased queries and allocations.
    jobs_.on_serial(
        [self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;
            {
                std::lock_guard lock(self->mu_);
                if (self->receiving_stopped_) return;
            }
            auto& received = self->received_;
            try {
                for (int round = 0; round < 4; ++round) {
                    const std::size_t n = self->io_.receive(received);
                    self->routed_.clear();
                    for (auto& d : received) {
                        self->rx_local_ = d.to;
                        auto conn = self->route(d.data, d.len, d.from);
                        self->routed_.push_back(conn.get());
                        auto& rs = self->receivers_;
                        if (conn && std::find(rs.begin(), rs.end(), conn) == rs.end()) rs.push_back(std::move(conn));
                    }
                    self->hand_out_received();
                    if (n < UdpIo::batch) break;
                }
            } catch (...) {
                // A handler called in the pass threw: it leaves io_context::run to its caller, as Asio's own do, and
                // the endpoint receives again once run is called again. What this read still held for other
                // connections is lost, as datagrams may be.
                self->receivers_.clear();
                self->receive_loop();
                throw;
            }
            self->receive_loop();
        },
        [this](auto handler) { socket_.async_wait(udp::socket::wait_read, std::move(handler)); });
}

void EndpointImpl::hand_out_received() {
    // One hop onto each connection's strand per read, not per datagram. The last connection's datagrams are
    // handled here and now when its state is free, read in place, with the handlers waiting on them (two
    // hops and a copy less on every wake-up with one connection's traffic); the others are copied into a
    // batch for their strands, where other threads may take them meanwhile.
    for (std::size_t i = 0; i < receivers_.size(); ++i) {
        auto& conn = receivers_[i];
        if (i + 1 == receivers_.size() &&
            ConnectionImpl::try_pass(conn, [&](ConnectionImpl& c) { c.on_datagrams(received_, routed_); }))
            break;
        ConnectionImpl::Batch b;
        {
            std::lock_guard lock(spare_mu_);
            if (!spare_batches_.empty()) {
                b = std::move(spare_batches_.back());
                spare_batches_.pop_back();
            }
        }
        std::size_t bytes = 0, count = 0;
        for (std::size_t j = 0; j < received_.size(); ++j)
            if (routed_[j] == conn.get()) bytes += received_[j].len, ++count;
        b.data.reserve(bytes);
        b.packets.reserve(count);
        for (std::size_t j = 0; j < received_.size(); ++j) {
            if (routed_[j] != conn.get()) continue;
            auto& d = received_[j];
            b.data.insert(b.data.end(), d.data, d.data + d.len);
            b.packets.push_back({d.len, d.from, d.to});
        }
        ConnectionImpl::post(std::move(conn), [ep = shared_from_this(), b = std::move(b)](ConnectionImpl& c) mutable {
            c.on_batch(b);
            ep->recycle(std::move(b));
        });
    }
    receivers_.clear();
}

void EndpointImpl::recycle(ConnectionImplBatch&& b) {
    // A few are enough: one for each connection that had datagrams in one wake-up, and a burst's large
    // buffers are not kept.
    constexpr std::size_t max_spare = 8, max_kept_bytes = 64 * 1024;
    if (b.data.capacity() > max_kept_bytes) return;
    b.data.clear();
    b.packets.clear();
    std::lock_guard lock(spare_mu_);
    if (spare_batches_.size() < max_spare) spare_batches_.push_back(std::move(b));
}

std::shared_ptr<ConnectionImpl> EndpointImpl::route(std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    // ngtcp2 asserts on an empty packet; anyone can send an empty datagram.
    if (len == 0) return nullptr;
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, cid_len);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (cfg_.alpns.empty()) return nullptr;
        std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
        std::uint8_t unused = 0;
        gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
        std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                      vc.dcidlen, versions, 1);
        if (n > 0) send(from, buf.data(), static_cast<std::size_t>(n), 0, rx_local_);
        return nullptr;
    }
    if (rv != 0) return nullptr;
    auto key = cid_key(vc.dcid, vc.dcidlen);
    std::shared_ptr<ConnectionImpl> conn;
    {
        std::lock_guard lock(mu_);
        if (auto it = by_cid_.find(key); it != by_cid_.end()) conn = it->second;
    }
    if (!conn) {
        if (!(data[0] & 0x80)) {
            // Perhaps a peer's stateless reset for one of our connections: its last bytes are the
            // token. The connection checks it (and ignores a forgery) as QUIC prescribes.
            if (len >= 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN) {
                std::string token(reinterpret_cast<const char*>(data + len - NGTCP2_STATELESS_RESET_TOKENLEN),
                                  NGTCP2_STATELESS_RESET_TOKENLEN);
                std::lock_guard lock(mu_);
                if (auto it = by_reset_token_.find(token); it != by_reset_token_.end()) conn = it->second.conn.lock();
            }
            if (conn) return conn;
            send_stateless_reset(vc.dcid, vc.dcidlen, len, from);
            return nullptr;
        }
        // Only a client's first packet may open a connection; everything else is dropped.
        if (cfg_.alpns.empty()) return nullptr;
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
        std::optional<ngtcp2_cid> odcid;
        if (const auto token = std::span<const std::uint8_t>(hd.token, hd.tokenlen);
            !token.empty() && token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
            ngtcp2_cid original;
            if (ngtcp2_crypto_verify_retry_token(&original, token.data(), token.size(), retry_secret_.data(),
                                                 retry_secret_.size(), hd.version, from.data(),
                                                 static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                                                 retry_token_lifetime, now_ts()) != 0)
                return nullptr;  // forged, stale or from another address
            odcid = original;
        }
        bool retry = false;
        std::optional<Refusal> refusal;
        auto address = address_key(from);
        {
            std::lock_guard lock(mu_);
            if (closed_ || released_ || incoming_.size() >= max_pending_incoming || handshaking_ >= max_handshakes)
                return nullptr;
            if (admitted_ >= cfg_.limits.total) {
                refusal = Refusal::total;
            } else if (auto it = by_address_.find(address);
                       it != by_address_.end() && it->second >= cfg_.limits.per_address) {
                refusal = Refusal::per_address;
            }
            retry = !odcid && handshaking_ >= retry_above_handshakes;
        }
        // The caps are checked before a Retry: a refusal keeps no state either, and tells the peer why at once.
        if (refusal) {
            send_refusal(hd, from, *refusal);
            return nullptr;
        }
        if (retry) {
            send_retry(hd, from);
            return nullptr;
        }
        conn = std::make_shared<ConnectionImpl>(shared_from_this(), true, from);
        if (!conn->init_server(*this, hd, odcid ? &*odcid : nullptr)) return nullptr;
        std::lock_guard lock(mu_);
        if (closed_ || released_) return nullptr;
        ++handshaking_;
        conn->count_as_handshaking();
        // Only the receive loop admits connections, so the caps checked above still hold.
        ++admitted_;
        ++by_address_[address];
        conn->count_as_admitted(std::move(address));
        ++live_;
        for (auto& k : conn->cids()) by_cid_[k] = conn;
        if (accept_waiter_) {
            auto w = std::move(*accept_waiter_);
            accept_waiter_.reset();
            complete_later(std::move(w), ex_, std::optional<std::shared_ptr<ConnectionImpl>>(conn));
        } else {
            incoming_.push_back(conn);
        }
    }
    return conn;
}

void EndpointImpl::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
    auto scid = random_cid();
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    auto tokenlen = ngtcp2_crypto_generate_retry_token(token.data(), retry_secret_.data(), retry_secret_.size(),
                                                       hd.version, to.data(), static_cast<ngtcp2_socklen>(to.size()),
                                                       &scid, &hd.dcid, now_ts());
    if (tokenlen < 0) return;
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
    auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                       static_cast<std::size_t>(tokenlen));
    if (n > 0) send(to, buf.data(), static_cast<std::size_t>(n), 0, rx_local_);
}

// A CONNECTION_CLOSE in an Initial packet of its own, as a server may send without keeping any state: the
// peer's stack stops at once and reports the reason, instead of retrying until its handshake times out.
// It is smaller than the Initial it answers (which a client pads to 1200 bytes), so a forged source
// address gains nothing from it.
void EndpointImpl::send_refusal(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, Refusal kind) {
    const auto reason = refusal_reason(kind);
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
    auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid,
                                                  NGTCP2_CONNECTION_REFUSED,
                                                  reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    if (n > 0) send(to, buf.data(), static_cast<std::size_t>(n), 0, rx_local_);
    refusals_.note(kind, kind == Refusal::total ? cfg_.limits.total : cfg_.limits.per_address);
}

bool EndpointImpl::admit_peer(const std::string& peer) {
    {
        std::lock_guard lock(mu_);
        auto& count = by_peer_[peer];
        if (count < cfg_.limits.per_peer) {
            ++count;
            return true;
        }
        if (count == 0) by_peer_.erase(peer);
    }
    refusals_.note(Refusal::per_peer, cfg_.limits.per_peer);
    return false;
}

void EndpointImpl::release_admission(const std::string& address, const std::optional<std::string>& peer) {
    std::lock_guard lock(mu_);
    if (admitted_ > 0) --admitted_;
    auto drop = [](std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
        auto it = counts.find(key);
        if (it == counts.end()) return;
        if (--it->second == 0) counts.erase(it);
    };
    drop(by_address_, address);
    if (peer) drop(by_peer_, *peer);
}

void EndpointImpl::handshake_over() {
    std::lock_guard lock(mu_);
    if (handshaking_ > 0) --handshaking_;
}

void EndpointImpl::reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
    ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid);
}

void EndpointImpl::send_stateless_reset(const std::uint8_t* dcid, std::size_t dcidlen, std::size_t len,
                                        const udp::endpoint& to) {
    // Only for ids of our own length, smaller than what came in (two endpoints can never bounce
    // resets forever), and at a bounded rate.
    constexpr std::size_t min_len = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
    if (dcidlen != cid_len || len <= min_len + 1) return;
    auto now = std::chrono::steady_clock::now();
    if (now - reset_window_ > std::chrono::seconds(1)) {
        reset_window_ = now;
        resets_in_window_ = 0;
    }
    if (++resets_in_window_ > 100) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, dcid, dcidlen);
    std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
    reset_token(cid, token.data());
    std::size_t out_len = std::min<std::size_t>(len - 1, 43);
    std::array<std::uint8_t, 64> rand;
    std::size_t randlen = out_len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
    gnutls_rnd(GNUTLS_RND_NONCE, rand.data(), randlen);
    std::array<std::uint8_t, 64> buf;
    auto n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(), rand.data(), randlen);
    if (n > 0) send(to, buf.data(), static_cast<std::size_t>(n), 0, rx_local_);
}

void EndpointImpl::associate(const ngtcp2_cid& cid, const std::shared_ptr<ConnectionImpl>& conn) {
    std::lock_guard lock(mu_);
    by_cid_[cid_key(cid)] = conn;
}

void EndpointImpl::dissociate(const ngtcp2_cid& cid) {
    std::lock_guard lock(mu_);
    by_cid_.erase(cid_key(cid));
}

void EndpointImpl::add_client(const std::shared_ptr<ConnectionImpl>& conn, const std::vector<CidKey>& cids) {
    std::lock_guard lock(mu_);
    ++live_;
    for (auto& k : cids) by_cid_[k] = conn;
}

void EndpointImpl::add_reset_token(const std::string& token, const std::shared_ptr<ConnectionImpl>& conn) {
    std::lock_guard lock(mu_);
    by_reset_token_[token] = TokenOwner{conn, conn.get()};
}

void EndpointImpl::remove_reset_token(const std::string& token, ConnectionImpl* conn) {
    std::lock_guard lock(mu_);
    if (auto it = by_reset_token_.find(token); it != by_reset_token_.end() && it->second.raw == conn)
        by_reset_token_.erase(it);
}

void EndpointImpl::remove(ConnectionImpl* conn, const std::vector<CidKey>& cids,
                          const std::vector<std::string>& tokens) {
    std::lock_guard lock(mu_);
    for (auto& k : cids)
        if (auto it = by_cid_.find(k); it != by_cid_.end() && it->second.get() == conn) by_cid_.erase(it);
    for (auto& t : tokens)
        if (auto it = by_reset_token_.find(t); it != by_reset_token_.end() && it->second.raw == conn)
            by_reset_token_.erase(it);
    std::erase_if(incoming_, [&](auto& c) { return c.get() == conn; });
    if (live_ > 0) --live_;
    maybe_stop_locked();
}

void EndpointImpl::maybe_stop_locked() {
    if (!(closed_ || released_) || live_ > 0 || receiving_stopped_) return;
    receiving_stopped_ = true;
    jobs_.post_serial([self = shared_from_this()] {
        boost::system::error_code ec;
        self->socket_.cancel(ec);
    });
}

void EndpointImpl::accept(Waiter<std::optional<std::shared_ptr<ConnectionImpl>>> w) {
    std::unique_lock lock(mu_);
    if (!incoming_.empty()) {
        auto c = incoming_.front();
        incoming_.pop_front();
        lock.unlock();
        return complete_later(std::move(w), ex_, std::optional<std::shared_ptr<ConnectionImpl>>(c));
    }
    if (closed_ || released_ || accept_waiter_) {
        lock.unlock();
        return complete_later(std::move(w), ex_, std::optional<std::shared_ptr<ConnectionImpl>>());
    }
    accept_waiter_ = std::move(w);
}

void EndpointImpl::cancel_accept() {
    std::unique_lock lock(mu_);
    if (!accept_waiter_) return;
    auto w = std::move(*accept_waiter_);
    accept_waiter_.reset();
    lock.unlock();
    complete_later(std::move(w), ex_, std::optional<std::shared_ptr<ConnectionImpl>>());
}

void EndpointImpl::close() {
    std::vector<std::shared_ptr<ConnectionImpl>> conns;
    std::optional<Waiter<std::optional<std::shared_ptr<ConnectionImpl>>>> w;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        w = std::move(accept_waiter_);
        accept_waiter_.reset();
        for (auto& [k, c] : by_cid_)
            if (std::find(conns.begin(), conns.end(), c) == conns.end()) conns.push_back(c);
        incoming_.clear();
        maybe_stop_locked();
    }
    if (w) complete_later(std::move(*w), ex_, std::optional<std::shared_ptr<ConnectionImpl>>());
    for (auto& c : conns)
        ConnectionImpl::post(c, [](ConnectionImpl& c) { c.close(0, Error(errc::closed, "endpoint closed")); });
}

void EndpointImpl::release_handle() {
    std::vector<std::shared_ptr<ConnectionImpl>> pending;
    {
        std::lock_guard lock(mu_);
        released_ = true;
        pending.assign(incoming_.begin(), incoming_.end());
        incoming_.clear();
        maybe_stop_locked();
    }
    cancel_accept();
    for (auto& c : pending)
        ConnectionImpl::post(c, [](ConnectionImpl& c) { c.close(0, Error(errc::closed, "endpoint released")); });
}

}  // namespace qov::p2p::detail
