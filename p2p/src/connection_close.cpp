// A connection's end: errors, the close and its lingering, the release of its last handle, the idle
// keep-alive, and the shutdown of the runtime.
#include "connection_impl.hpp"
#include "endpoint_impl.hpp"
#include "timestamp.hpp"

#include <gnutls/gnutls.h>

#include <algorithm>

namespace qov::p2p::detail {

namespace {

std::string alert_text(int alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return "alert " + std::to_string(alert) + ": " + (name ? name : "unknown");
}

// The peer's reason phrase, fit for an error text: printable ASCII only, and short.
std::string reason_phrase(const ngtcp2_ccerr& cc) {
    std::string out;
    for (std::size_t i = 0; i < cc.reasonlen && out.size() < 200; ++i) {
        const char c = static_cast<char>(cc.reason[i]);
        out += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return out;
}

// A close that refuses the connection: past the peer's caps, before or after the handshake.
bool is_refusal(const ngtcp2_ccerr& cc) {
    return cc.type == NGTCP2_CCERR_TYPE_APPLICATION ? cc.error_code == CLOSE_REFUSED
                                                    : cc.error_code == NGTCP2_CONNECTION_REFUSED;
}

std::string describe_close(const ngtcp2_ccerr& cc) {
    const std::string reason = reason_phrase(cc);
    if (is_refusal(cc)) return "connection refused by peer" + (reason.empty() ? "" : ": " + reason);
    if (cc.type == NGTCP2_CCERR_TYPE_APPLICATION) {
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

void ConnectionImpl::handle_liberr(int rv) {
    ngtcp2_ccerr cc;
    ngtcp2_ccerr_default(&cc);
    switch (rv) {
        case NGTCP2_ERR_DRAINING: {
            const auto& peer = *ngtcp2_conn_get_ccerr(conn_.get());
            bool tls = peer.type == NGTCP2_CCERR_TYPE_TRANSPORT && peer.error_code >= NGTCP2_CRYPTO_ERROR &&
                       peer.error_code <= NGTCP2_CRYPTO_ERROR + 0xff;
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
            ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
            break;
        default: ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0); break;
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
    if (conn_ && !ngtcp2_conn_in_closing_period(conn_.get()) && !ngtcp2_conn_in_draining_period(conn_.get())) {
        ngtcp2_ccerr cc;
        ngtcp2_ccerr_set_application_error(&cc, app_code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                           reason.size());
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

void ConnectionImpl::acknowledge_pending(Waiter<Result<void>> w, std::chrono::nanoseconds& wait) {
    wait = {};
    if (state_ != State::closed && conn_) flush();
    if (state_ != State::closed && conn_) {
        const auto now = now_ts();
        const auto expiry = ngtcp2_conn_get_expiry(conn_.get());
        // Anything ngtcp2 wants to do within the ack delay may be an acknowledgement it holds back.
        if (expiry > now && expiry <= now + max_ack_delay) wait = std::chrono::nanoseconds(expiry - now);
    }
    complete(std::move(w), Result<void>());
}

void ConnectionImpl::close_acknowledged(std::uint64_t app_code, Waiter<Result<void>> w) {
    if (state_ != State::closed && conn_) {
        if (int rv = ngtcp2_conn_handle_expiry(conn_.get(), now_ts()); rv != 0)
            handle_liberr(rv);
        else
            flush();
    }
    close(app_code, Error(errc::closed, "connection closed locally"));
    complete(std::move(w), Result<void>());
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
    far_timer_.cancel();
    armed_ = far_armed_ = UINT64_MAX;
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
    far_timer_.cancel();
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

Result<void> ConnectionImpl::closed_reason() const {
    std::lock_guard lock(info_mu_);
    if (closed_error_) return std::unexpected(*closed_error_);
    return {};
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

}  // namespace qov::p2p::detail
