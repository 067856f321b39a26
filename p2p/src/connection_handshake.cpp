// A connection's handshake: the peer's identity, the admission caps it counts against, session tickets,
// and the TLS session dropped once the handshake is over.
#include "connection_impl.hpp"
#include "endpoint_impl.hpp"

#include <gnutls/gnutls.h>

namespace qov::p2p::detail {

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
    // A resumed handshake carries no key or certificate: the peer proved it holds the ticket's secret, and the
    // ticket holds the raw key or certificate the full handshake verified. The dialled id is checked against it as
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
// A client keeps its session until the handshake is confirmed and it has kept one of the host's tickets,
// which come right after the host's handshake. A ticket lost with its packet is sent again within a probe
// timeout; a host that sends none is waited for no longer than that.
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

}  // namespace qov::p2p::detail
