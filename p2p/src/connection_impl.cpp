// One QUIC connection: ngtcp2 state driven from a strand, its streams, its timer and its close.
#include "connection_impl.hpp"
#include "endpoint_impl.hpp"
#include "timestamp.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>

namespace qov::p2p::detail {

namespace {

constexpr std::uint64_t stream_window = 1 << 20;      // initial per-stream credit
constexpr std::uint64_t conn_window = 4 << 20;        // initial per-connection credit
constexpr std::uint64_t max_stream_window = 8 << 20;  // auto-tuning ceiling
constexpr std::uint64_t max_conn_window = 24 << 20;
constexpr std::uint64_t send_buffer_limit = 2 << 20;                // written but unacknowledged bytes per stream
constexpr std::size_t max_burst = 64;                               // packets per flush before yielding the strand
constexpr std::size_t stream_credit_batch = 32;                     // closed peer streams per MAX_STREAMS, at most
constexpr ngtcp2_duration timer_floor = 500 * NGTCP2_MICROSECONDS;  // see arm_timer
// A phone back within the hour resumes. GnuTLS also times the sealing keys by it: a new one every three
// lifetimes.
constexpr int ticket_lifetime_seconds = 3600;

constexpr const char* tls_priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1";

// Parsed once for the process; sessions only refer to it.
gnutls_priority_t shared_priority() {
    static const gnutls_priority_t cache = [] {
        gnutls_priority_t p = nullptr;
        if (gnutls_priority_init(&p, tls_priority, nullptr) < 0) return gnutls_priority_t{};
        return p;
    }();
    return cache;
}

Error cancelled_error() {
    return Error(std::make_error_code(std::errc::operation_canceled), "operation cancelled");
}

boost::system::error_code to_ec(const Error& e) {
    return boost::system::error_code(e.code);
}

std::string alert_text(int alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return "alert " + std::to_string(alert) + ": " + (name ? name : "unknown");
}

// The peer's reason phrase, fit for an error text: printable ASCII only, and short.
std::string reason_phrase(const ngtcp2_connection_close_error& cc) {
    std::string out;
    for (std::size_t i = 0; i < cc.reasonlen && out.size() < 200; ++i) {
        const char c = static_cast<char>(cc.reason[i]);
        out += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return out;
}

// A close that refuses the connection: past the peer's caps, before or after the handshake.
bool is_refusal(const ngtcp2_connection_close_error& cc) {
    return cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? cc.error_code == CLOSE_REFUSED
                                                                          : cc.error_code == NGTCP2_CONNECTION_REFUSED;
}

std::string describe_close(const ngtcp2_connection_close_error& cc) {
    const std::string reason = reason_phrase(cc);
    if (is_refusal(cc)) return "connection refused by peer" + (reason.empty() ? "" : ": " + reason);
    if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        if (cc.error_code == 0) return "connection closed by peer";
        return "connection closed by peer (application code " + std::to_string(cc.error_code) + ")";
    }
    if (cc.error_code == NGTCP2_NO_ERROR) return "connection closed by peer";
    if (cc.error_code >= NGTCP2_CRYPTO_ERROR && cc.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
        return "peer refused the TLS handshake (" + alert_text(static_cast<int>(cc.error_code - NGTCP2_CRYPTO_ERROR)) +
               ")";
    }
    return "connection closed by peer with transport error " + std::to_string(cc.error_code);
}

}  // namespace

CidKey cid_key(const std::uint8_t* data, std::size_t len) {
    CidKey k;
    k.len = static_cast<std::uint8_t>(std::min(len, k.data.size()));
    std::memcpy(k.data.data(), data, k.len);
    return k;
}
CidKey cid_key(const ngtcp2_cid& cid) {
    return cid_key(cid.data, cid.datalen);
}

// The C side of ngtcp2 and GnuTLS: each function only recovers the connection and forwards.
// No exception may cross back into C, so every forward is guarded.
struct Callbacks {
    static ConnectionImpl* self(void* ud) { return static_cast<ConnectionImpl*>(ud); }
    template <class F>
    static int guard(F&& f) noexcept {
        try {
            return f();
        } catch (...) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }

    static int recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                                const std::uint8_t* data, std::size_t len, void* ud) {
        // Once the TLS session is gone (handshake over), a post-handshake message can only be a
        // session ticket that came late (a lost packet): without the session it cannot be kept, and
        // the next dial makes a full handshake.
        if (!self(ud)->tls_) return 0;
        return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
    }
    static int handshake_confirmed(ngtcp2_conn*, void* ud) {
        return guard([&] { return self(ud)->on_handshake_confirmed(); });
    }
    static int handshake_completed(ngtcp2_conn*, void* ud) {
        return guard([&] { return self(ud)->on_handshake_completed(); });
    }
    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t len, void* ud, void*) {
        return guard([&] { return self(ud)->on_recv_stream_data(flags, id, data, len); });
    }
    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                        void* ud, void*) {
        return guard([&] { return self(ud)->on_acked(id, offset, len); });
    }
    static int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
        return guard([&] { return self(ud)->on_stream_open(id); });
    }
    static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
        return guard([&] { return self(ud)->on_stream_close(flags, id, code); });
    }
    static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
        return guard([&] { return self(ud)->on_stream_reset(id, code); });
    }
    static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
        return guard([&] { return self(ud)->on_extend_max_local_streams_bidi(); });
    }
    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
        return guard([&] { return self(ud)->on_extend_max_stream_data(id); });
    }
    static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    }
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
        return guard([&] { return self(ud)->on_new_cid(cid, token, len); });
    }
    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
        return guard([&] { return self(ud)->on_stateless_reset(); });
    }
    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
        return guard([&] { return self(ud)->on_remove_cid(cid); });
    }
    static int dcid_status(ngtcp2_conn*, int type, std::uint64_t, const ngtcp2_cid*, const std::uint8_t* token,
                           void* ud) {
        return guard([&] { return self(ud)->on_dcid_status(type, token); });
    }
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<ConnectionImpl*>(ref->user_data)->conn_.get();
    }
    static ConnectionImpl* from_session(gnutls_session_t s) {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
        return ref ? static_cast<ConnectionImpl*>(ref->user_data) : nullptr;
    }
    static int client_hello(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
        auto* c = from_session(s);
        if (!c) return GNUTLS_E_INTERNAL_ERROR;
        try {
            return c->on_client_hello();
        } catch (...) {
            return GNUTLS_E_INTERNAL_ERROR;
        }
    }

    static int session_ticket(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
        // A ticket not kept costs the next dial a full handshake, never this connection: no error.
        auto* c = from_session(s);
        try {
            if (c) c->on_session_ticket();
        } catch (...) {
        }
        return 0;
    }

    static ngtcp2_callbacks make(bool server) {
        ngtcp2_callbacks cb{};
        if (server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = recv_crypto_data;
        cb.handshake_confirmed = handshake_confirmed;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.handshake_completed = handshake_completed;
        cb.recv_stream_data = recv_stream_data;
        cb.acked_stream_data_offset = acked_stream_data_offset;
        cb.stream_open = stream_open;
        cb.stream_close = stream_close;
        cb.stream_reset = stream_reset;
        cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
        cb.extend_max_stream_data = extend_max_stream_data;
        cb.rand = rand;
        cb.get_new_connection_id = get_new_connection_id;
        cb.remove_connection_id = remove_connection_id;
        cb.recv_stateless_reset = recv_stateless_reset;
        cb.dcid_status = dcid_status;
        return cb;
    }
};

int verify_peer_certificate(gnutls_session_t s) {
    auto* c = Callbacks::from_session(s);
    if (!c) return GNUTLS_E_CERTIFICATE_ERROR;
    try {
        return c->on_verify_peer();
    } catch (...) {
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
}

// ---------------------------------------------------------------------------------------------
// Setup

ConnectionImpl::ConnectionImpl(std::shared_ptr<EndpointImpl> ep, bool server, udp::endpoint remote)
    : ep_(ep), ex_(ep->executor()), jobs_(ex_), timer_(jobs_.serial()), server_(server), remote_(remote) {
    std::memcpy(&remote_sa_, remote_.data(), remote_.size());
    std::memcpy(&local_sa_, ep->local_addr().addr, ep->local_addr().addrlen);
    path_.local.addr = &local_sa_.sa;
    path_.local.addrlen = ep->local_addr().addrlen;
    idle_timeout_ = ep->config().idle_timeout;
    handshake_timeout_ = ep->config().handshake_timeout;
    // A small stream limit gets its credit back sooner: a batch never holds back more than a quarter of it.
    stream_credit_batch_ = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(ep->config().limits.streams_per_connection / 4, 1, stream_credit_batch));
    path_.remote.addr = &remote_sa_.sa;
    path_.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
    conn_ref_.get_conn = Callbacks::get_conn;
    conn_ref_.user_data = this;
}

ConnectionImpl::~ConnectionImpl() {
    // ngtcp2 references the TLS session: delete the QUIC state first.
    conn_.reset();
    tls_.reset();
}

Result<void> ConnectionImpl::init_tls(EndpointImpl& ep) {
    gnutls_session_t raw = nullptr;
    // A client offers a key share for X25519 only (a server that insists on P-256 still gets it
    // after a retry): a second share would double the key-exchange work of every handshake.
    // Never early data (0-RTT): a request sent in it, a send for one, could be replayed. A resumption
    // still runs a fresh key exchange.
    const bool tickets = ep.config().resumption;
    // A host sends one ticket when its handshake completes, not TLS's usual two: a client keeps only the
    // latest, and each is a sealed copy of the session, the client's certificate included.
    unsigned flags = (server_ ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP) |
                     GNUTLS_NO_END_OF_EARLY_DATA | (tickets ? 0u : unsigned{GNUTLS_NO_TICKETS});
    if (int rv = gnutls_init(&raw, flags); rv < 0)
        return fail(errc::closed, std::string("TLS session: ") + gnutls_strerror(rv));
    tls_.reset(raw);
    auto* s = tls_.get();
    int rv = gnutls_priority_set(s, shared_priority());
    if (rv < 0) return fail(errc::closed, std::string("TLS priority: ") + gnutls_strerror(rv));
    if ((server_ ? ngtcp2_crypto_gnutls_configure_server_session(s)
                 : ngtcp2_crypto_gnutls_configure_client_session(s)) != 0)
        return fail(errc::closed, "TLS session: QUIC configuration failed");
    gnutls_session_set_ptr(s, &conn_ref_);
    if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, ep.credentials())) < 0)
        return fail(errc::closed, std::string("TLS credentials: ") + gnutls_strerror(rv));
    std::vector<gnutls_datum_t> protos;
    if (server_) {
        gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
        for (const auto& a : ep.config().alpns)
            protos.push_back(
                {reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
        gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, Callbacks::client_hello);
        if (tickets) {
            if ((rv = gnutls_session_ticket_enable_server(s, ep.ticket_key())) < 0)
                return fail(errc::closed, std::string("TLS session tickets: ") + gnutls_strerror(rv));
            gnutls_db_set_cache_expiration(s, ticket_lifetime_seconds);
        }
    } else {
        protos.push_back(
            {reinterpret_cast<unsigned char*>(client_alpn_.data()), static_cast<unsigned>(client_alpn_.size())});
        if (tickets) {
            // A ticket is looked up by the id being dialled: one from another host is never offered.
            if (auto ticket = ep.ticket_for(expected_); !ticket.empty()) {
                gnutls_session_set_data(s, ticket.data(), ticket.size());  // a stale one only costs a full handshake
                gnutls_memset(ticket.data(), 0, ticket.size());
            }
            gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                               Callbacks::session_ticket);
            awaits_ticket_ = true;
        }
    }
    if ((rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                        server_ ? GNUTLS_ALPN_MANDATORY : 0)) < 0)
        return fail(errc::closed, std::string("TLS ALPN: ") + gnutls_strerror(rv));
    ngtcp2_conn_set_tls_native_handle(conn_.get(), s);
    return {};
}

namespace {

void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const EndpointConfig& cfg) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.handshake_timeout = to_ns(cfg.handshake_timeout);
    settings.max_window = max_conn_window;
    settings.max_stream_window = max_stream_window;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = stream_window;
    params.initial_max_stream_data_bidi_remote = stream_window;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = conn_window;
    // Stream credit returns only when a stream is fully closed (its last ACK received), so the
    // limit caps calls per ACK delay: keep it high enough for many calls in flight.
    params.initial_max_streams_bidi = cfg.limits.streams_per_connection;
    // Request/response traffic is sparse: a long ACK delay would hold stream credit and
    // acknowledged() for that long. Bulk transfers still acknowledge every second packet.
    params.max_ack_delay = 2 * NGTCP2_MILLISECONDS;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = to_ns(cfg.idle_timeout);
    params.active_connection_id_limit = 2;
}

}  // namespace

ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = cid_len;
    gnutls_rnd(GNUTLS_RND_NONCE, cid.data, cid_len);
    return cid;
}

Result<void> ConnectionImpl::init_client(EndpointImpl& ep, const PublicKey& expected, std::string_view alpn) {
    expected_ = expected;
    client_alpn_ = std::string(alpn);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, ep.config());
    auto dcid = random_cid(), scid = random_cid();
    auto callbacks = Callbacks::make(false);
    ngtcp2_conn* raw = nullptr;
    if (int rv = ngtcp2_conn_client_new(&raw, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                        nullptr, this);
        rv != 0)
        return fail(errc::closed, std::string("QUIC connection: ") + ngtcp2_strerror(rv));
    conn_.reset(raw);
    if (auto r = init_tls(ep); !r) return r;
    cids_.push_back(cid_key(scid));
    return {};
}

Result<void> ConnectionImpl::init_server(EndpointImpl& ep, const ngtcp2_pkt_hd& hd, const ngtcp2_cid* retry_odcid) {
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, ep.config());
    settings.token = hd.token;
    if (retry_odcid) {
        // The client came back with our Retry token: it proved its address.
        params.original_dcid = *retry_odcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = hd.dcid;
    }
    auto scid = random_cid();
    params.stateless_reset_token_present = 1;
    ep.reset_token(scid, params.stateless_reset_token);
    auto callbacks = Callbacks::make(true);
    ngtcp2_conn* raw = nullptr;
    if (int rv = ngtcp2_conn_server_new(&raw, &hd.scid, &scid, &path_, hd.version, &callbacks, &settings, &params,
                                        nullptr, this);
        rv != 0)
        return fail(errc::closed, std::string("QUIC connection: ") + ngtcp2_strerror(rv));
    conn_.reset(raw);
    if (auto r = init_tls(ep); !r) return r;
    cids_.push_back(cid_key(scid));
    cids_.push_back(cid_key(hd.dcid));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Packets in, packets out, timer

void ConnectionImpl::send_raw(const std::uint8_t* data, std::size_t len, std::size_t gso) {
    if (auto ep = ep_.lock()) ep->send(remote_, data, len, gso, reply_from_);
}

void ConnectionImpl::start() {
    flush();
}

void ConnectionImpl::on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    if (state_ == State::closed) {
        if (!close_pkt_.empty() && !removed_) send_raw(close_pkt_.data(), close_pkt_.size());
        return;
    }
    ngtcp2_sockaddr_union sa{};
    std::memcpy(&sa, from.data(), from.size());
    ngtcp2_path path = path_;
    path.remote.addr = &sa.sa;
    path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, data, len, now_ts());
    if (rv != 0) return handle_liberr(rv);
    // The peer is still sending: a released connection waits until it has been quiet for a while.
    if (released_) release_deadline_ = std::max(release_deadline_, now_ts() + release_quiet());
}

void ConnectionImpl::on_batch(const Batch& batch) {
    std::size_t off = 0;
    for (auto& [len, from, to] : batch.packets) {
        if (to) reply_from_ = to;
        on_packet(batch.data.data() + off, len, from);
        off += len;
    }
    after_datagrams(batch.packets.size());
}

void ConnectionImpl::on_datagrams(std::span<const UdpIo::Datagram> all, std::span<ConnectionImpl* const> routed) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (routed[i] != this) continue;
        if (all[i].to) reply_from_ = all[i].to;
        on_packet(all[i].data, all[i].len, all[i].from);
        ++count;
    }
    after_datagrams(count);
}

void ConnectionImpl::after_datagrams(std::size_t count) {
    check_peer_stops();
    // A lone packet (a request, an answer, an acknowledgement) is acknowledged by whatever the
    // application sends next, or by the delayed-ack wake-up; a burst is acknowledged at once, which
    // keeps a bulk sender's congestion window growing.
    schedule_flush(count > 1 ? Flush::now : Flush::lazy);
}

void ConnectionImpl::schedule_flush(Flush kind) {
    if (state_ == State::closed) return;
    if (kind == Flush::now) flush_urgent_ = true;
    if (flush_scheduled_) return;
    flush_scheduled_ = true;
    {
        // Completions handed out just before (a write accepted, a request read) run first: then a write
        // followed by finish, or an answer to what was just read, leaves in the same packet as the data and
        // the acknowledgement instead of one packet each.
        std::lock_guard lock(done_mu_);
        if (done_posted_) {
            flush_after_done_ = true;
            return;
        }
    }
    post(shared_from_this(), [](ConnectionImpl& c) { c.scheduled_flush(); });
}

void ConnectionImpl::scheduled_flush() {
    bool urgent = flush_urgent_;
    flush_scheduled_ = false;
    flush_urgent_ = false;
    // Nothing of ours to send: what ngtcp2 would write now is an acknowledgement alone, or a control frame
    // such as new credit. Either can wait one wake-up, and whatever the application sends meanwhile
    // carries it.
    if (!urgent && state_ == State::established && sendq_.empty()) {
        skipped_flush_deadline_ = std::min(skipped_flush_deadline_, now_ts() + timer_floor);
        return arm_timer();
    }
    flush();
}

void ConnectionImpl::queue_done(Done d) {
    {
        std::lock_guard lock(done_mu_);
        done_.push_back(std::move(d));
        if (std::exchange(done_posted_, true)) return;
    }
    jobs_.post([self = shared_from_this()] { self->run_done(); });
}

bool ConnectionImpl::claim_done() {
    std::lock_guard lock(done_mu_);
    return !std::exchange(done_posted_, true);
}

void ConnectionImpl::run_done() {
    // The handlers' operations mostly complete at once, queuing the next completions here: they run in this
    // job too, for a few rounds, before it gives the rest of the I/O executor its turn.
    constexpr int max_rounds = 8;
    for (int round = 0;; ++round) {
        bool finished = false, flush = false;
        {
            std::lock_guard lock(done_mu_);
            if (done_.empty()) {
                // From here on another job may be running the next batch: running_done_ is its own.
                done_posted_ = false;
                finished = true;
                flush = std::exchange(flush_after_done_, false);
            } else if (round == max_rounds) {
                jobs_.post([self = shared_from_this()] { self->run_done(); });
                return;
            } else {
                std::swap(done_, running_done_);
            }
        }
        if (finished) {
            // At once when nothing holds the state: the handlers' writes leave before this job ends.
            if (flush) run_here([](ConnectionImpl& c) { c.scheduled_flush(); });
            return;
        }
        std::size_t i = 0;
        try {
            for (; i < running_done_.size(); ++i) {
                // A handler of this executor is called in place: asking a type-erased handler for its executor
                // allocates a type-erased executor.
                auto call = [](auto& w, auto&&... args) {
                    if (w.direct)
                        std::move(w.h)(std::forward<decltype(args)>(args)...);
                    else
                        asio::dispatch(asio::append(std::move(w.h), std::forward<decltype(args)>(args)...));
                };
                std::visit(
                    [&](auto& d) {
                        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, IoDone>)
                            call(d.h, d.ec, d.n);
                        else
                            call(d.h, std::move(d.r));
                    },
                    running_done_[i]);
            }
        } catch (...) {
            // A handler threw (out of io_context::run, to its caller): the rest still run, in order, in a job
            // of their own.
            {
                std::lock_guard lock(done_mu_);
                done_.insert(done_.begin(),
                             std::make_move_iterator(running_done_.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                             std::make_move_iterator(running_done_.end()));
            }
            running_done_.clear();
            jobs_.post([self = shared_from_this()] { self->run_done(); });
            throw;
        }
        running_done_.clear();
    }
}

void ConnectionImpl::flush() {
    if (state_ == State::closed || !conn_) return;
    skipped_flush_deadline_ = UINT64_MAX;
    auto* conn = conn_.get();
    const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    std::size_t max_pkts = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / max_payload, 1, max_burst);
    // One scratch buffer per thread: flush never suspends, and idle connections then hold none.
    thread_local std::vector<std::uint8_t> txbuf;
    if (txbuf.size() < max_payload * max_burst) txbuf.resize(max_payload * max_burst);

    // Streams that ran out of credit get another look: the peer may have stopped them meanwhile.
    // Those given credit since, or closed, leave the list; those with nothing waiting stay blocked.
    if (!blocked_.empty()) {
        std::erase_if(blocked_, [&](const std::shared_ptr<StreamState>& s) {
            if (s->blocked && !s->closed) {
                if (!s->pending_write || s->in_sendq) return false;
                s->blocked = false;
                enqueue_send(*s);
            }
            s->in_blocked_list = false;
            return true;
        });
    }

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t* const buf = txbuf.data();
    std::uint8_t* pos = buf;
    std::size_t pkts = 0, gso = 0;
    auto ts = now_ts();
    bool more = false;

    auto send_batch = [&](std::uint8_t* end) {
        if (end > buf) send_raw(buf, static_cast<std::size_t>(end - buf), gso);
    };

    for (;;) {
        // A stream ngtcp2 has closed since it was queued (the peer's STOP_SENDING drew our reset, whose
        // acknowledgement came before this flush) is unknown to it now: writing to it would fail the whole
        // connection. on_stream_close has already settled its halves.
        while (!sendq_.empty() && sendq_.front()->closed) {
            sendq_.front()->in_sendq = false;
            sendq_.pop_front();
        }
        StreamState* s = sendq_.empty() ? nullptr : sendq_.front().get();
        std::int64_t sid = -1;
        std::array<ngtcp2_vec, 16> vec;
        std::size_t vcnt = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s) {
            sid = s->id;
            // Gather unsent bytes from the chunk that holds offset `sent`.
            std::uint64_t off = s->chunks_base;
            std::uint64_t left = s->written - s->sent;
            for (auto& ch : s->chunks) {
                if (vcnt == vec.size() || left == 0) break;
                std::uint64_t end = off + ch.size();
                if (end > s->sent) {
                    std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
                    vec[vcnt].base = ch.data() + skip;
                    vec[vcnt].len = ch.size() - skip;
                    left -= vec[vcnt].len;
                    ++vcnt;
                }
                off = end;
            }
            if (s->fin_requested && left == 0) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, pos, max_payload, &ndatalen, flags, sid,
                                                vcnt ? vec.data() : nullptr, vcnt, ts);
        auto advance = [&] {
            if (!s || ndatalen < 0) return;
            s->sent += static_cast<std::uint64_t>(ndatalen);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) {
                s->fin_sent = true;
                s->fin_with_data = ndatalen > 0;
            }
            if (s->sent == s->written && (!s->fin_requested || s->fin_sent)) {
                s->in_sendq = false;
                sendq_.pop_front();
            }
            accept_write(*s);
        };
        if (nwrite < 0) {
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                if (!s->in_blocked_list) blocked_.push_back(sendq_.front());
                s->blocked = s->in_blocked_list = true;
                s->in_sendq = false;
                sendq_.pop_front();
                continue;
            }
            if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
                s->in_sendq = false;
                auto keep = sendq_.front();
                sendq_.pop_front();
                if (s->send_done) continue;
                if (s->fin_requested && s->acked >= s->written) {
                    // Our FIN did not leave with the data, and the peer, having read and acknowledged
                    // every byte, let the stream go before it came: what we sent was delivered.
                    s->fin_sent = s->fin_ack_seen = true;
                    s->send_done = true;
                    accept_write(*s);
                    check_acked(*s);
                    continue;
                }
                s->send_done = true;
                s->send_error = asio_error(asio::error::broken_pipe, "peer stopped reading the stream");
                fail_stream(*s, *s->send_error);
                continue;
            }
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                advance();
                continue;
            }
            send_batch(pos);
            handle_liberr(static_cast<int>(nwrite));
            return;
        }
        advance();
        if (nwrite == 0) {
            send_batch(pos);
            break;
        }
        auto n = static_cast<std::size_t>(nwrite);
        if (pkts == 0) {
            gso = n;
        } else if (n > gso || (gso > path_max && n != gso)) {
            // Segments of one batch must be equal in size (the last may be shorter).
            send_batch(pos);
            std::memmove(buf, pos, n);
            pos = buf;
            pkts = 0;
            gso = n;
        }
        pos += n;
        ++pkts;
        if (n < gso) {
            send_batch(pos);
            pos = buf;
            pkts = 0;
        }
        if (pkts == max_pkts || static_cast<std::size_t>(pos - buf) + max_payload > txbuf.size()) {
            send_batch(pos);
            more = true;
            break;
        }
    }
    // Pacing starts once the handshake has produced real RTT samples: paced on the default
    // initial RTT (333 ms) a handshake flight would trickle out one packet every ~20 ms.
    if (state_ == State::established) ngtcp2_conn_update_pkt_tx_time(conn, ts);
    if (more) schedule_flush();
    arm_timer();
}

void ConnectionImpl::arm_timer() {
    if (state_ == State::closed || !conn_) return;
    auto expiry = ngtcp2_conn_get_expiry(conn_.get());
    if (released_ && release_deadline_ > now_ts()) expiry = std::min(expiry, release_deadline_);
    expiry = std::min(expiry, skipped_flush_deadline_);
    auto now = now_ts();
    // Delayed acknowledgements (due after an eighth of the RTT, tens of microseconds on a fast
    // path) and loss timers are batched into wake-ups at least timer_floor apart: every new
    // deadline costs the reactor a system call, and on request/response traffic that was a third
    // of all CPU. Late by that much they stay well inside the ack delay promised to the peer and
    // the probe timeout. Only when data waits to leave is the deadline kept exact: it is the pacer.
    if (expiry != UINT64_MAX && sendq_.empty()) expiry = std::max(expiry, now + timer_floor);
    if (expiry == UINT64_MAX || expiry >= armed_) return;  // a wake-up that early is already set
    armed_ = expiry;
    auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
    timer_.expires_after(delay);
    timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = w.lock()) {
            Hold hold(*self);
            self->on_timer();
        }
    });
}

void ConnectionImpl::on_timer() {
    armed_ = UINT64_MAX;
    if (state_ == State::closed || !conn_) return;
    int rv = ngtcp2_conn_handle_expiry(conn_.get(), now_ts());
    if (rv != 0) {
        handle_liberr(rv);
        return;
    }
    flush();
    maybe_close_released();
}

// ---------------------------------------------------------------------------------------------
// Errors and closing

void ConnectionImpl::handle_liberr(int rv) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            ngtcp2_connection_close_error peer;
            ngtcp2_conn_get_connection_close_error(conn_.get(), &peer);
            bool tls = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
                       peer.error_code >= NGTCP2_CRYPTO_ERROR && peer.error_code <= NGTCP2_CRYPTO_ERROR + 0xff;
            enter_closed(
                verify_error_ ? *verify_error_
                : got_stateless_reset_
                    ? Error(errc::closed, "connection reset by peer (it no longer knows this connection)")
                    : Error(tls || is_refusal(peer) || state_ == State::handshaking ? errc::refused : errc::closed,
                            describe_close(peer)),
                true);
            return;
        }
        case NGTCP2_ERR_DROP_CONN: enter_closed(Error(errc::closed, "connection dropped"), false); return;
        case NGTCP2_ERR_IDLE_CLOSE:
            enter_closed(Error(errc::timed_out,
                               "connection timed out: no traffic for " + std::to_string(idle_timeout_.count()) + " ms"),
                         false);
            return;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            enter_closed(Error(errc::timed_out,
                               "handshake timed out after " + std::to_string(handshake_timeout_.count()) + " ms"),
                         false);
            return;
        case NGTCP2_ERR_CRYPTO:
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_.get()),
                                                                        nullptr, 0);
            break;
        default: ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0); break;
    }
    Error why = verify_error_
                    ? *verify_error_
                    : Error(rv == NGTCP2_ERR_CRYPTO ? errc::refused : errc::closed,
                            rv == NGTCP2_ERR_CRYPTO
                                ? "TLS handshake failed (" + alert_text(ngtcp2_conn_get_tls_alert(conn_.get())) + ")"
                                : std::string("QUIC error: ") + ngtcp2_strerror(rv));
    // Tell the peer, then linger briefly so a lost close can be repeated.
    std::vector<std::uint8_t> pkt(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn_.get(), &ps.path, &pi, pkt.data(), pkt.size(), &cc, now_ts());
    if (n > 0) {
        pkt.resize(static_cast<std::size_t>(n));
        close_pkt_ = std::move(pkt);
        send_raw(close_pkt_.data(), close_pkt_.size());
    }
    enter_closed(std::move(why), true);
}

void ConnectionImpl::close(std::uint64_t app_code, Error why, std::string_view reason) {
    if (state_ == State::closed) return;
    if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_.get()) && !ngtcp2_conn_is_in_draining_period(conn_.get())) {
        ngtcp2_connection_close_error cc;
        ngtcp2_connection_close_error_set_application_error(
            &cc, app_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        std::vector<std::uint8_t> pkt(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n = ngtcp2_conn_write_connection_close(conn_.get(), &ps.path, &pi, pkt.data(), pkt.size(), &cc, now_ts());
        if (n > 0) {
            pkt.resize(static_cast<std::size_t>(n));
            close_pkt_ = std::move(pkt);
            send_raw(close_pkt_.data(), close_pkt_.size());
        }
    }
    enter_closed(std::move(why), !close_pkt_.empty());
}

void ConnectionImpl::enter_closed(Error why, bool linger) {
    if (state_ == State::closed) return;
    state_ = State::closed;
    // A closed connection only lingers to repeat its close: it no longer counts against the caps.
    release_admission();
    {
        std::lock_guard lock(info_mu_);
        closed_error_ = why;
    }
    for (auto& w : handshake_waiters_) complete(std::move(w), Result<void>(std::unexpected(why)));
    handshake_waiters_.clear();
    for (auto& w : accept_waiters_)
        complete(std::move(w.w), Result<std::shared_ptr<StreamState>>(std::unexpected(why)));
    accept_waiters_.clear();
    for (auto& w : open_waiters_) complete(std::move(w.w), Result<std::shared_ptr<StreamState>>(std::unexpected(why)));
    open_waiters_.clear();
    accept_queue_.clear();
    sendq_.clear();
    blocked_.clear();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) fail_stream(*s, why);
    stop_watched_.clear();
    timer_.cancel();
    armed_ = UINT64_MAX;
    if (linger && conn_) {
        // Stay routable for three PTOs: repeat our close to a peer that missed it, absorb
        // the peer's last packets after it closed.
        auto pto = ngtcp2_conn_get_pto(conn_.get());
        timer_.expires_after(std::chrono::nanoseconds(std::min<ngtcp2_duration>(3 * pto, 2 * NGTCP2_SECONDS)));
        timer_.async_wait([self = shared_from_this()](boost::system::error_code) {
            Hold hold(*self);
            self->finish_removal();
        });
    } else {
        finish_removal();
    }
}

void ConnectionImpl::finish_removal() {
    if (removed_) return;
    removed_ = true;
    timer_.cancel();
    uncount_handshaking();
    release_admission();
    if (auto ep = ep_.lock()) ep->remove(this, cids_, reset_tokens_);
}

// How long a released connection waits for the peer to fall quiet before it closes. Our last
// acknowledgement may be lost; the peer then sends its data again within its probe timeout (doubling
// each time), and we acknowledge it again. Closing before that would leave the peer believing we never
// got what we did get (its acknowledged() fails, and a drained spool would be handed out twice). Eight
// probe timeouts cover the first retransmission and the two after it.
ngtcp2_duration ConnectionImpl::release_quiet() const {
    const ngtcp2_duration pto = conn_ ? ngtcp2_conn_get_pto(conn_.get()) : 0;
    return std::clamp<ngtcp2_duration>(8 * pto, 3 * NGTCP2_MILLISECONDS, 500 * NGTCP2_MILLISECONDS);
}

void ConnectionImpl::release_handle() {
    released_ = true;
    if (state_ == State::closed) return;
    // Close later than at once: what we received still gets its ACK out (the peer's acknowledged()
    // depends on it), and finished streams get their data acknowledged.
    release_deadline_ = now_ts() + release_quiet();
    maybe_close_released();
    arm_timer();
}

void ConnectionImpl::maybe_close_released() {
    if (!released_ || state_ == State::closed || now_ts() < release_deadline_) return;
    // Written data is still delivered: wait until every finished stream is acknowledged (the
    // idle timeout ends the wait if the peer has gone).
    for (auto& [id, s] : streams_)
        if (!s->send_done && s->fin_requested && !s->all_acked()) return;
    close(0, Error(errc::closed, "connection released"));
}

void ConnectionImpl::shutdown() {
    // Handlers may own the coroutine frames that hold our handles: destroy them outside our state.
    std::vector<Done> done;
    {
        std::lock_guard lock(done_mu_);
        done.swap(done_);
    }
    auto hs = std::move(handshake_waiters_);
    auto aw = std::move(accept_waiters_);
    auto ow = std::move(open_waiters_);
    auto streams = std::move(streams_);
    accept_queue_.clear();
    sendq_.clear();
    blocked_.clear();
    for (auto& [id, st] : streams) {
        st->pending_read.reset();
        st->pending_write.reset();
        st->ack_waiters.clear();
        st->stop_waiters.clear();
    }
    for (auto& st : stop_watched_) st->stop_waiters.clear();
    stop_watched_.clear();
}

PublicKey ConnectionImpl::remote_id() const {
    std::lock_guard lock(info_mu_);
    return remote_id_;
}

bool ConnectionImpl::resumed() const {
    std::lock_guard lock(info_mu_);
    return resumed_;
}

std::string ConnectionImpl::alpn() const {
    std::lock_guard lock(info_mu_);
    return alpn_;
}

Result<void> ConnectionImpl::closed_reason() const {
    std::lock_guard lock(info_mu_);
    if (closed_error_) return std::unexpected(*closed_error_);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Handshake

int ConnectionImpl::on_verify_peer() {
    if (!tls_) return GNUTLS_E_CERTIFICATE_ERROR;
    auto key = peer_key(tls_.get());
    if (!key) {
        verify_error_ = key.error();
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    if (!server_ && *key != expected_) {
        verify_error_ = Error(
            errc::refused, "server identity mismatch: expected " + expected_.to_string() + ", got " + key->to_string());
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    std::lock_guard lock(info_mu_);
    remote_id_ = *key;
    return 0;
}

int ConnectionImpl::on_client_hello() {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(tls_.get(), &proto) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    return 0;
}

void ConnectionImpl::count_as_handshaking() {
    handshake_counted_ = true;
}

void ConnectionImpl::release_admission() {
    if (!admitted_address_) return;
    auto address = std::move(*admitted_address_);
    admitted_address_.reset();
    auto peer = std::move(admitted_peer_);
    admitted_peer_.reset();
    if (auto ep = ep_.lock()) ep->release_admission(address, peer);
}

void ConnectionImpl::uncount_handshaking() {
    if (!handshake_counted_) return;
    handshake_counted_ = false;
    if (auto ep = ep_.lock()) ep->handshake_over();
}

int ConnectionImpl::on_handshake_completed() {
    uncount_handshaking();
    // A resumed handshake carries no certificate: the peer proved it holds the ticket's secret, and the
    // ticket holds the certificate the full handshake verified. The dialled id is checked against it as
    // it would be against a presented one.
    const bool resumed = tls_ && gnutls_session_is_resumed(tls_.get());
    if (resumed) {
        auto key = peer_key(tls_.get());
        if (!key) {
            verify_error_ = key.error();
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        if (!server_ && *key != expected_) {
            verify_error_ = Error(errc::refused, "server identity mismatch: expected " + expected_.to_string() +
                                                     ", got " + key->to_string());
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // Without a fresh key exchange the traffic keys would hang on the ticket alone.
        if (gnutls_group_get(tls_.get()) == GNUTLS_GROUP_INVALID) {
            verify_error_ = Error(errc::refused, "resumption without a key exchange");
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        std::lock_guard lock(info_mu_);
        remote_id_ = *key;
        resumed_ = true;
    }
    gnutls_datum_t proto{};
    std::string selected;
    if (tls_ && gnutls_alpn_get_selected_protocol(tls_.get(), &proto) == 0)
        selected.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    if (!server_ && selected != client_alpn_) {
        verify_error_ = Error(errc::refused, "server does not accept application protocol \"" + client_alpn_ + "\"");
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (server_ && selected.empty()) {
        verify_error_ = Error(errc::refused, "client offered no accepted application protocol");
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (server_ && admitted_address_) {
        // The peer's key is known only now. One past its cap is closed at once, before anyone accepts it: its
        // handshake waiters fail with the close.
        std::string peer;
        {
            std::lock_guard lock(info_mu_);
            peer = remote_id_.to_string();
        }
        auto ep = ep_.lock();
        if (!ep || !ep->admit_peer(peer)) {
            post(shared_from_this(), [](ConnectionImpl& self) {
                const auto reason = refusal_reason(Refusal::per_peer);
                self.close(CLOSE_REFUSED, Error(errc::refused, "connection refused: " + std::string(reason)), reason);
            });
            return 0;
        }
        admitted_peer_ = std::move(peer);
    }
    {
        std::lock_guard lock(info_mu_);
        alpn_ = selected;
        if (!server_) remote_id_ = expected_;
    }
    if (auto ep = ep_.lock(); server_ && tls_ && ep && ep->config().resumption) {
        // A ticket that could not be made costs the client's next dial a full handshake, never this connection.
        (void)gnutls_session_ticket_send(tls_.get(), 1, 0);
    }
    state_ = State::established;
    if (server_) drop_tls_later();
    for (auto& w : handshake_waiters_) complete(std::move(w), Result<void>());
    handshake_waiters_.clear();
    return 0;
}

void ConnectionImpl::on_session_ticket() {
    // Kept only once the handshake has checked the host's identity, under the id that was checked.
    if (server_ || state_ != State::established || !tls_) return;
    auto ep = ep_.lock();
    if (!ep) return;
    gnutls_datum_t data{};
    if (gnutls_session_get_data2(tls_.get(), &data) < 0) return;
    ep->keep_ticket(expected_, data.data, data.size);
    gnutls_memset(data.data, 0, data.size);
    gnutls_free(data.data);
    awaits_ticket_ = false;
    if (confirmed_) drop_tls_later();
}

// The keys live in ngtcp2 from here on (a key update derives the next ones from ngtcp2's own secrets), and
// what TLS had to send, the host's session tickets included, has been copied into ngtcp2's buffers: the
// session (7 KiB) is dropped once the packets being processed are done with it.
void ConnectionImpl::drop_tls_later() {
    post(shared_from_this(), [](ConnectionImpl& c) { c.drop_tls(); });
}

void ConnectionImpl::drop_tls() {
    if (!conn_ || !tls_) return;
    ngtcp2_conn_set_tls_native_handle(conn_.get(), nullptr);
    tls_.reset();
}

// A host is done with its session once its own handshake completes: it sent its tickets as part of it.
// A client keeps its session until the handshake is confirmed (ngtcp2 0.12 tells only clients of that) and
// it has kept one of the host's tickets, which come right after the host's handshake. A ticket lost with
// its packet is sent again within a probe timeout; a host that sends none is waited for no longer than that.
int ConnectionImpl::on_handshake_confirmed() {
    if (server_) return 0;
    confirmed_ = true;
    if (!awaits_ticket_) {
        drop_tls_later();
        return 0;
    }
    const auto wait = std::min<ngtcp2_duration>(3 * ngtcp2_conn_get_pto(conn_.get()), NGTCP2_SECONDS);
    auto timer = std::make_shared<asio::steady_timer>(jobs_.serial(), std::chrono::nanoseconds(wait));
    timer->async_wait([timer, w = weak_from_this()](boost::system::error_code) {
        if (auto self = w.lock()) {
            Hold hold(*self);
            self->drop_tls();
        }
    });
    return 0;
}

void ConnectionImpl::wait_handshake(Waiter<Result<void>> w) {
    if (state_ == State::established) return complete(std::move(w), Result<void>());
    if (state_ == State::closed) {
        std::lock_guard lock(info_mu_);
        return complete(std::move(w), Result<void>(std::unexpected(*closed_error_)));
    }
    handshake_waiters_.push_back(std::move(w));
}

int ConnectionImpl::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
    cid->datalen = len;
    gnutls_rnd(GNUTLS_RND_NONCE, cid->data, len);
    auto ep = ep_.lock();
    if (!ep) return NGTCP2_ERR_CALLBACK_FAILURE;
    ep->reset_token(*cid, token);
    cids_.push_back(cid_key(*cid));
    ep->associate(*cid, shared_from_this());
    return 0;
}

int ConnectionImpl::on_stateless_reset() {
    got_stateless_reset_ = true;
    return 0;
}

// A stateless reset carries no connection id of ours, only the token the peer gave with the id we
// send to: the endpoint finds the connection by that token.
int ConnectionImpl::on_dcid_status(int type, const std::uint8_t* token) {
    if (!token) return 0;
    std::string key(reinterpret_cast<const char*>(token), NGTCP2_STATELESS_RESET_TOKENLEN);
    auto ep = ep_.lock();
    if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
        if (std::find(reset_tokens_.begin(), reset_tokens_.end(), key) != reset_tokens_.end()) return 0;
        reset_tokens_.push_back(key);
        if (ep) ep->add_reset_token(key, shared_from_this());
    } else {
        std::erase(reset_tokens_, key);
        if (ep) ep->remove_reset_token(key, this);
    }
    return 0;
}

int ConnectionImpl::on_remove_cid(const ngtcp2_cid* cid) {
    auto key = cid_key(*cid);
    std::erase(cids_, key);
    if (auto ep = ep_.lock()) ep->dissociate(*cid);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Streams

std::shared_ptr<StreamState> ConnectionImpl::make_stream(std::int64_t id) {
    auto s = std::make_shared<StreamState>();
    s->id = id;
    streams_[id] = s;
    return s;
}

int ConnectionImpl::on_stream_open(std::int64_t id) {
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto s = make_stream(id);
    if (!accept_waiters_.empty()) {
        auto w = std::move(accept_waiters_.front());
        accept_waiters_.pop_front();
        complete(std::move(w.w), Result<std::shared_ptr<StreamState>>(s));
    } else {
        accept_queue_.push_back(s);
    }
    return 0;
}

void ConnectionImpl::accept_bi(Waiter<Result<std::shared_ptr<StreamState>>> w, std::uint64_t serial) {
    if (!accept_queue_.empty()) {
        auto s = accept_queue_.front();
        accept_queue_.pop_front();
        return complete(std::move(w), Result<std::shared_ptr<StreamState>>(s));
    }
    if (state_ == State::closed) {
        std::lock_guard lock(info_mu_);
        return complete(std::move(w), Result<std::shared_ptr<StreamState>>(std::unexpected(*closed_error_)));
    }
    accept_waiters_.push_back({std::move(w), serial});
}

void ConnectionImpl::open_bi(Waiter<Result<std::shared_ptr<StreamState>>> w, std::uint64_t serial) {
    if (state_ == State::closed) {
        std::lock_guard lock(info_mu_);
        return complete(std::move(w), Result<std::shared_ptr<StreamState>>(std::unexpected(*closed_error_)));
    }
    if (open_waiters_.empty()) {
        std::int64_t id = -1;
        int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr);
        if (rv == 0) return complete(std::move(w), Result<std::shared_ptr<StreamState>>(make_stream(id)));
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            return complete(std::move(w), Result<std::shared_ptr<StreamState>>(std::unexpected(Error(
                                              errc::closed, std::string("open stream: ") + ngtcp2_strerror(rv)))));
    }
    open_waiters_.push_back({std::move(w), serial});
}

int ConnectionImpl::on_extend_max_local_streams_bidi() {
    while (!open_waiters_.empty()) {
        std::int64_t id = -1;
        if (ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr) != 0) break;
        auto w = std::move(open_waiters_.front());
        open_waiters_.pop_front();
        complete(std::move(w.w), Result<std::shared_ptr<StreamState>>(make_stream(id)));
    }
    return 0;
}

void ConnectionImpl::cancel_stream_waiters(std::uint64_t serial) {
    for (auto* q : {&accept_waiters_, &open_waiters_}) {
        for (auto it = q->begin(); it != q->end(); ++it) {
            if (it->serial != serial) continue;
            auto w = std::move(it->w);
            q->erase(it);
            complete(std::move(w), Result<std::shared_ptr<StreamState>>(std::unexpected(cancelled_error())));
            return;
        }
    }
}

void ConnectionImpl::enqueue_send(StreamState& s) {
    if (s.in_sendq || s.blocked || s.send_done) return;
    if (s.sent == s.written && (!s.fin_requested || s.fin_sent)) return;
    auto it = streams_.find(s.id);
    if (it == streams_.end()) return;
    s.in_sendq = true;
    sendq_.push_back(it->second);
}

void ConnectionImpl::accept_write(StreamState& s) {
    if (!s.pending_write) return;
    auto& pw = *s.pending_write;
    if (s.send_done || state_ == State::closed) {
        Error e = s.send_error ? *s.send_error : Error(errc::closed, "stream closed");
        auto h = std::move(pw.handler);
        s.pending_write.reset();
        return complete(std::move(h), to_ec(e), std::size_t{0});
    }
    std::uint64_t buffered = s.written - s.acked;
    if (buffered >= send_buffer_limit) return;
    std::size_t room = static_cast<std::size_t>(send_buffer_limit - buffered);
    std::size_t total = 0;
    for (auto& b : pw.buffers) total += b.size();
    std::size_t n = std::min(room, total);
    std::vector<std::uint8_t> chunk;
    chunk.reserve(n);
    for (auto& b : pw.buffers) {
        if (chunk.size() == n) break;
        std::size_t take = std::min(b.size(), n - chunk.size());
        auto* p = static_cast<const std::uint8_t*>(b.data());
        chunk.insert(chunk.end(), p, p + take);
    }
    s.chunks.push_back(std::move(chunk));
    s.written += n;
    auto h = std::move(pw.handler);
    s.pending_write.reset();
    enqueue_send(s);
    complete(std::move(h), boost::system::error_code(), n);
    schedule_flush();
}

void ConnectionImpl::stream_write(const std::shared_ptr<StreamState>& s, BufferList<asio::const_buffer> bufs,
                                  IoWaiter h, std::uint64_t serial) {
    if (s->pending_write)
        return complete(std::move(h), boost::system::error_code(asio::error::in_progress), std::size_t{0});
    if (s->fin_requested && !s->send_done)
        return complete(std::move(h), boost::system::error_code(asio::error::shut_down), std::size_t{0});
    std::size_t total = 0;
    for (auto& b : bufs) total += b.size();
    if (total == 0 && !s->send_done && state_ != State::closed)
        return complete(std::move(h), boost::system::error_code(), std::size_t{0});
    s->pending_write = StreamState::PendingWrite{std::move(bufs), std::move(h), serial};
    accept_write(*s);
}

void ConnectionImpl::deliver_read(StreamState& s) {
    if (!s.pending_read) return;
    auto& pr = *s.pending_read;
    if (s.buffered > 0) {
        std::size_t n = 0;
        for (auto& b : pr.buffers) {
            std::size_t boff = 0;
            while (boff < b.size() && !s.rbuf.empty()) {
                auto& front = s.rbuf.front();
                std::size_t take = std::min(b.size() - boff, front.size() - s.rbuf_head);
                std::memcpy(static_cast<std::uint8_t*>(b.data()) + boff, front.data() + s.rbuf_head, take);
                boff += take;
                s.rbuf_head += take;
                n += take;
                if (s.rbuf_head == front.size()) {
                    s.rbuf.pop_front();
                    s.rbuf_head = 0;
                }
            }
            if (s.rbuf.empty()) break;
        }
        s.buffered -= n;
        return complete_read(s, n);
    }
    bool empty_request = true;
    for (auto& b : pr.buffers) empty_request = empty_request && b.size() == 0;
    if (empty_request || s.recv_error || s.fin_received) {
        auto h = std::move(pr.handler);
        s.pending_read.reset();
        boost::system::error_code ec;
        if (empty_request)
            ec = {};
        else if (s.recv_error)
            ec = to_ec(*s.recv_error);
        else
            ec = asio::error::eof;
        return complete(std::move(h), ec, std::size_t{0});
    }
}

void ConnectionImpl::complete_read(StreamState& s, std::size_t n) {
    bool credit = false;
    if (n > 0 && conn_ && state_ != State::closed) {
        // Credit goes back only once the application has taken the bytes.
        ngtcp2_conn_extend_max_stream_offset(conn_.get(), s.id, n);
        ngtcp2_conn_extend_max_offset(conn_.get(), n);
        // ngtcp2 announces credit only once half a window is used, far more than a wake-up's
        // worth of traffic: it need not leave in a packet of its own.
        credit = true;
    }
    auto h = std::move(s.pending_read->handler);
    s.pending_read.reset();
    complete(std::move(h), boost::system::error_code(), n);
    if (credit) schedule_flush(Flush::lazy);
}

void ConnectionImpl::stream_read(const std::shared_ptr<StreamState>& s, BufferList<asio::mutable_buffer> bufs,
                                 IoWaiter h, std::uint64_t serial) {
    if (s->pending_read)
        return complete(std::move(h), boost::system::error_code(asio::error::in_progress), std::size_t{0});
    s->pending_read = StreamState::PendingRead{std::move(bufs), std::move(h), serial};
    deliver_read(*s);
}

void ConnectionImpl::stream_cancel(const std::shared_ptr<StreamState>& s, std::uint64_t serial) {
    for (auto it = s->stop_waiters.begin(); it != s->stop_waiters.end(); ++it) {
        if (it->serial != serial) continue;
        auto w = std::move(it->w);
        s->stop_waiters.erase(it);
        complete(std::move(w), Result<void>(std::unexpected(cancelled_error())));
        break;
    }
    if (s->pending_read && s->pending_read->serial == serial) {
        auto h = std::move(s->pending_read->handler);
        s->pending_read.reset();
        complete(std::move(h), boost::system::error_code(asio::error::operation_aborted), std::size_t{0});
    }
    if (s->pending_write && s->pending_write->serial == serial) {
        auto h = std::move(s->pending_write->handler);
        s->pending_write.reset();
        complete(std::move(h), boost::system::error_code(asio::error::operation_aborted), std::size_t{0});
    }
}

int ConnectionImpl::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                        std::size_t len) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->recv_released || it->second->recv_done) {
        // Nobody will read these bytes: hand the credit straight back.
        ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, len);
        ngtcp2_conn_extend_max_offset(conn_.get(), len);
        return 0;
    }
    auto& s = *it->second;
    std::size_t taken = 0;
    if (len > 0 && s.pending_read && s.buffered == 0) {
        // A reader is waiting and nothing is queued before these bytes: they go straight into its buffers,
        // not through a buffer of their own (an allocation and a copy for every packet).
        for (auto& b : s.pending_read->buffers) {
            const std::size_t n = std::min(b.size(), len - taken);
            std::memcpy(b.data(), data + taken, n);
            taken += n;
            if (taken == len) break;
        }
        if (taken > 0) complete_read(s, taken);
    }
    if (taken < len) {
        // A message that came before its reader gets a buffer of its size; bytes that keep coming before
        // the reader is back (a burst) go into larger buffers, not one per packet.
        constexpr std::size_t burst_chunk = 16 * 1024;
        const std::size_t n = len - taken;
        if (s.rbuf.empty() || s.rbuf.back().capacity() - s.rbuf.back().size() < n) {
            const bool first = s.rbuf.empty();
            s.rbuf.emplace_back();
            s.rbuf.back().reserve(first ? n : std::max(n, burst_chunk));
        }
        s.rbuf.back().insert(s.rbuf.back().end(), data + taken, data + len);
        s.buffered += n;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
    deliver_read(s);
    return 0;
}

void ConnectionImpl::check_acked(StreamState& s) {
    if (s.ack_waiters.empty() && s.stop_waiters.empty()) return;
    Result<void> r;
    if (s.all_acked())
        r = {};
    else if (s.send_done || s.closed)
        r = std::unexpected(s.send_error ? *s.send_error : Error(errc::closed, "stream closed before acknowledgement"));
    else
        return;
    for (auto& w : s.ack_waiters) complete(std::move(w), r);
    s.ack_waiters.clear();
    for (auto& w : s.stop_waiters) complete(std::move(w.w), r);
    s.stop_waiters.clear();
}

void ConnectionImpl::stream_stopped(const std::shared_ptr<StreamState>& s, Waiter<Result<void>> w,
                                    std::uint64_t serial) {
    s->stop_waiters.push_back({std::move(w), serial});
    if (!s->send_done && !s->closed && state_ != State::closed && peer_stopped_reading(*s)) return;
    check_acked(*s);
    if (!s->stop_waiters.empty() && std::find(stop_watched_.begin(), stop_watched_.end(), s) == stop_watched_.end())
        stop_watched_.push_back(s);
}

// ngtcp2 (0.12) handles a peer's STOP_SENDING by resetting our sending half, and tells us only when the
// whole stream closes, which waits for our receiving half to end too; or when we next try to write.
// A writer with nothing to write would not learn that its reader has gone, so the halves someone waits
// on are looked at after every batch of packets.
void ConnectionImpl::check_peer_stops() {
    if (stop_watched_.empty()) return;
    // peer_stopped_reading completes waiters, which never changes this list while it is walked.
    std::erase_if(stop_watched_, [this](const std::shared_ptr<StreamState>& s) {
        if (s->stop_waiters.empty() || s->send_done || s->closed || state_ == State::closed) return true;
        return peer_stopped_reading(*s);
    });
}

// True (and the half failed, its waiters completed) when the peer has stopped the sending half.
//
// ngtcp2_conn_writev_stream refuses a stream whose sending half is shut before it looks at anything
// else, and data longer than a varint can count right after: with such data the call asks whether the
// half is shut and changes nothing. Shut without our FIN means reset, and a reset of ours marks
// send_done first: what is left is the peer's STOP_SENDING.
bool ConnectionImpl::peer_stopped_reading(StreamState& s) {
    static_assert(sizeof(std::size_t) >= 8, "the probe needs a length beyond the varint range");
    if (!conn_ || s.fin_sent || s.send_done || s.closed) return false;
    const ngtcp2_vec beyond_any_stream{nullptr, static_cast<std::size_t>(NGTCP2_MAX_VARINT) + 1};
    const auto rv = ngtcp2_conn_writev_stream(conn_.get(), nullptr, nullptr, nullptr, 0, nullptr,
                                              NGTCP2_WRITE_STREAM_FLAG_NONE, s.id, &beyond_any_stream, 1, now_ts());
    if (rv != NGTCP2_ERR_STREAM_SHUT_WR) return false;
    s.send_done = true;
    s.send_error = asio_error(asio::error::broken_pipe, "peer stopped reading the stream");
    s.chunks.clear();
    accept_write(s);
    check_acked(s);
    return true;
}

void ConnectionImpl::hold_keep_alive() {
    if (keep_alive_holds_++ == 0) apply_keep_alive();
}

void ConnectionImpl::release_keep_alive() {
    if (keep_alive_holds_ > 0 && --keep_alive_holds_ == 0) apply_keep_alive();
}

// PINGs a third of the idle timeout apart leave room for one to be lost and the next to arrive in time.
// The timeout that counts is the shorter of ours and the peer's, and the peer's is known only once the
// handshake is done, which every holder has waited for.
void ConnectionImpl::apply_keep_alive() {
    if (state_ == State::closed || !conn_) return;
    ngtcp2_duration interval = 0;
    if (keep_alive_holds_ > 0) {
        ngtcp2_duration idle = to_ns(idle_timeout_);
        if (const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_.get());
            remote && remote->max_idle_timeout != 0 && (idle == 0 || remote->max_idle_timeout < idle))
            idle = remote->max_idle_timeout;
        interval = std::max<ngtcp2_duration>(idle / 3, NGTCP2_MILLISECONDS);
        if (idle == 0) interval = 0;  // neither side times the connection out
    }
    ngtcp2_conn_set_keep_alive_timeout(conn_.get(), interval);
    // The PING is due earlier than any wake-up set so far.
    arm_timer();
}

int ConnectionImpl::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    auto& s = *it->second;
    if (len == 0) s.fin_ack_seen = true;
    s.acked = std::max(s.acked, offset + len);
    while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
        s.chunks_base += s.chunks.front().size();
        s.chunks.pop_front();
    }
    accept_write(s);
    check_acked(s);
    if (released_ && s.all_acked()) post(shared_from_this(), [](ConnectionImpl& c) { c.maybe_close_released(); });
    return 0;
}

int ConnectionImpl::on_extend_max_stream_data(std::int64_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    it->second->blocked = false;
    enqueue_send(*it->second);
    return 0;
}

int ConnectionImpl::on_stream_reset(std::int64_t id, std::uint64_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    auto& s = *it->second;
    if (!s.fin_received && !s.recv_done) {
        s.recv_error =
            asio_error(asio::error::connection_reset, "stream reset by peer (code " + std::to_string(code) + ")");
        s.recv_done = true;
        if (s.buffered) ngtcp2_conn_extend_max_offset(conn_.get(), s.buffered);
        s.rbuf.clear();
        s.rbuf_head = 0;
        s.buffered = 0;
        deliver_read(s);
    }
    return 0;
}

int ConnectionImpl::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return 0;
    auto s = it->second;
    streams_.erase(it);
    s->closed = true;
    bool app_error = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
    if (!s->send_done) {
        // A peer that has acknowledged every byte and then stops reading (it read its one frame and let
        // the stream go before our FIN's acknowledgement came) has what we sent; only a reset that cuts
        // our data short fails it.
        if (s->fin_sent && (!app_error || s->acked >= s->written)) {
            s->acked = s->written;
            s->fin_ack_seen = true;
        } else {
            s->send_error =
                asio_error(asio::error::connection_reset, "stream reset (code " + std::to_string(code) + ")");
        }
        s->send_done = true;
    }
    if (!s->fin_received && !s->recv_error) {
        s->recv_error =
            asio_error(asio::error::connection_reset, "stream reset by peer (code " + std::to_string(code) + ")");
        s->recv_done = true;
    }
    s->chunks.clear();
    accept_write(*s);
    check_acked(*s);
    deliver_read(*s);
    if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn_.get(), id)) return 0;
    // Credit for new streams goes back in batches: returned one at a time, every call would cost
    // the peer a MAX_STREAMS packet of its own. The peer always keeps most of its limit.
    if (++unreturned_streams_ >= stream_credit_batch_) {
        ngtcp2_conn_extend_max_streams_bidi(conn_.get(), unreturned_streams_);
        unreturned_streams_ = 0;
    }
    return 0;
}

void ConnectionImpl::fail_stream(StreamState& s, const Error& e) {
    if (!s.send_done) {
        s.send_done = true;
        if (!s.send_error) s.send_error = e;
    }
    // A stream that arrived whole stays readable to its EOF.
    if (!s.recv_error && !s.fin_received) {
        s.recv_error = e;
        s.recv_done = true;
    }
    accept_write(s);
    check_acked(s);
    deliver_read(s);
}

void ConnectionImpl::stream_finish(const std::shared_ptr<StreamState>& s, Waiter<Result<void>> w) {
    if (s->send_done || state_ == State::closed) {
        Error e = s->send_error ? *s->send_error : Error(errc::closed, "stream closed");
        if (s->fin_requested && s->all_acked()) return complete(std::move(w), Result<void>());
        return complete(std::move(w), Result<void>(std::unexpected(e)));
    }
    s->fin_requested = true;
    enqueue_send(*s);
    // The completion first: a flush scheduled while completions are on their way waits for them.
    complete(std::move(w), Result<void>());
    schedule_flush();
}

void ConnectionImpl::stream_acknowledged(const std::shared_ptr<StreamState>& s, Waiter<Result<void>> w) {
    s->ack_waiters.push_back(std::move(w));
    check_acked(*s);
}

void ConnectionImpl::stream_reset(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
    if (s->send_done || state_ == State::closed) return;
    if (!s->closed) ngtcp2_conn_shutdown_stream_write(conn_.get(), s->id, code);
    s->send_done = true;
    s->send_error = asio_error(asio::error::connection_reset, "stream reset locally");
    s->chunks.clear();
    accept_write(*s);
    check_acked(*s);
    schedule_flush();
}

void ConnectionImpl::stream_stop(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
    if (s->recv_done || s->fin_received || state_ == State::closed) {
        s->recv_done = true;
        return;
    }
    if (!s->closed) ngtcp2_conn_shutdown_stream_read(conn_.get(), s->id, code);
    s->recv_done = true;
    s->recv_error = asio_error(asio::error::operation_aborted, "stream reading stopped locally");
    if (s->buffered) ngtcp2_conn_extend_max_offset(conn_.get(), s->buffered);
    s->rbuf.clear();
    s->rbuf_head = 0;
    s->buffered = 0;
    deliver_read(*s);
    schedule_flush();
}

void ConnectionImpl::stream_release_send(const std::shared_ptr<StreamState>& s) {
    s->send_released = true;
    if (s->send_done || s->fin_requested || state_ == State::closed) return;
    s->fin_requested = true;
    enqueue_send(*s);
    schedule_flush();
}

void ConnectionImpl::stream_release_recv(const std::shared_ptr<StreamState>& s) {
    s->recv_released = true;
    if (state_ == State::closed) return;
    if (!s->recv_done && !s->fin_received) {
        stream_stop(s, 0);
    } else if (s->buffered) {
        ngtcp2_conn_extend_max_offset(conn_.get(), s->buffered);
        s->rbuf.clear();
        s->rbuf_head = 0;
        s->buffered = 0;
        schedule_flush();
    }
}

}  // namespace qov::p2p::detail
