// A connection's making: its ngtcp2 state, its TLS session, and the C callbacks of both.
#include "connection_impl.hpp"
#include "endpoint_impl.hpp"
#include "timestamp.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace qov::p2p::detail {

namespace {

constexpr std::uint64_t stream_window = 1 << 20;      // initial per-stream credit
constexpr std::uint64_t conn_window = 4 << 20;        // initial per-connection credit
constexpr std::uint64_t max_stream_window = 8 << 20;  // auto-tuning ceiling
constexpr std::uint64_t max_conn_window = 24 << 20;
constexpr std::size_t stream_credit_batch = 32;  // closed peer streams per MAX_STREAMS, at most
// A phone back within the hour resumes. GnuTLS also times the sealing keys by it: a new one every three
// lifetimes.
constexpr int ticket_lifetime_seconds = 3600;

// Path MTU discovery: a connection starts at QUIC's 1200 bytes and probes, in this order, for Ethernet's
// 1500-byte MTU, then PPPoE, tunnels and IPv6's minimum if that fails; once the Ethernet size holds, for
// a 9000-byte jumbo frame. Each size is the MTU less 48 bytes of IPv6 and UDP headers. A probe that does
// not fit the path is lost (the socket never fragments, see udp_io.cpp) and costs nothing else.
constexpr std::uint16_t pmtud_probes[] = {1500 - 48, 1492 - 48, 1454 - 48, 1390 - 48, 1280 - 48, 9000 - 48};
constexpr std::size_t max_tx_payload = 9000 - 48;

}  // namespace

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

    static int recv_crypto_data(ngtcp2_conn* conn, ngtcp2_encryption_level level, std::uint64_t offset,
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
    static int dcid_status(ngtcp2_conn*, ngtcp2_connection_id_status_type type, std::uint64_t, const ngtcp2_cid*,
                           const std::uint8_t* token, void* ud) {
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

    // A client's one hook (GnuTLS keeps one a session): the server's request for a certificate, before it is
    // read, and its session tickets.
    static int client_message(gnutls_session_t s, unsigned type, unsigned when, unsigned incoming,
                              const gnutls_datum_t*) {
        auto* c = from_session(s);
        if (!c || !incoming) return 0;
        if (type == GNUTLS_HANDSHAKE_CERTIFICATE_REQUEST && when == GNUTLS_HOOK_PRE) {
            auto ep = c->ep_.lock();
            return ep ? present_client_credentials(s, ep->credentials()) : GNUTLS_E_INTERNAL_ERROR;
        }
        if (type == GNUTLS_HANDSHAKE_NEW_SESSION_TICKET && when == GNUTLS_HOOK_POST && c->keeps_tickets_) {
            // A ticket not kept costs the next dial a full handshake, never this connection: no error.
            try {
                c->on_session_ticket();
            } catch (...) {
            }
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

ConnectionImpl::ConnectionImpl(std::shared_ptr<EndpointImpl> ep, bool server, udp::endpoint remote)
    : ep_(ep),
      ex_(ep->executor()),
      jobs_(ex_),
      timer_(jobs_.serial()),
      far_timer_(jobs_.serial()),
      server_(server),
      remote_(remote) {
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
    const bool tickets = ep.config().resumption;
    const bool raw_keys = ep.config().raw_public_keys;
    const unsigned flags = session_flags(server_, tickets, raw_keys);
    if (int rv = gnutls_init(&raw, flags); rv < 0)
        return fail(errc::closed, std::string("TLS session: ") + gnutls_strerror(rv));
    tls_.reset(raw);
    auto* s = tls_.get();
    int rv = gnutls_priority_set(s, session_priority(raw_keys));
    if (rv < 0) return fail(errc::closed, std::string("TLS priority: ") + gnutls_strerror(rv));
    if ((server_ ? ngtcp2_crypto_gnutls_configure_server_session(s)
                 : ngtcp2_crypto_gnutls_configure_client_session(s)) != 0)
        return fail(errc::closed, "TLS session: QUIC configuration failed");
    gnutls_session_set_ptr(s, &conn_ref_);
    if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, ep.credentials().initial())) < 0)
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
            awaits_ticket_ = true;
            keeps_tickets_ = true;
        }
        gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_BOTH, Callbacks::client_message);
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
    settings.max_tx_udp_payload_size = max_tx_payload;
    settings.pmtud_probes = pmtud_probes;
    settings.pmtud_probeslen = std::size(pmtud_probes);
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
    params.max_ack_delay = max_ack_delay;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = to_ns(cfg.idle_timeout);
    params.active_connection_id_limit = 2;
    params.max_udp_payload_size = UdpIo::slot;
}

}  // namespace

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
    settings.tokenlen = hd.tokenlen;
    // The only tokens this host hands out are its Retry tokens.
    settings.token_type = retry_odcid ? NGTCP2_TOKEN_TYPE_RETRY : NGTCP2_TOKEN_TYPE_UNKNOWN;
    if (retry_odcid) {
        // The client came back with our Retry token: it proved its address.
        params.original_dcid = *retry_odcid;
        params.original_dcid_present = 1;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = hd.dcid;
        params.original_dcid_present = 1;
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

}  // namespace qov::p2p::detail
