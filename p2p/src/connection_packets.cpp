// A connection's packets: datagrams in, flushes out, and the timer that drives ngtcp2's clock.
#include "connection_impl.hpp"
#include "endpoint_impl.hpp"
#include "timestamp.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace qov::p2p::detail {

namespace {

constexpr std::size_t max_burst = 64;                               // packets per flush before yielding the strand
constexpr ngtcp2_duration timer_floor = 500 * NGTCP2_MICROSECONDS;  // see arm_timer
constexpr ngtcp2_duration near_horizon = NGTCP2_SECONDS;            // see arm_timer
// ngtcp2 drops a pacing deadline this close as soon as it is asked (NGTCP2_PKT_PACING_OVERHEAD).
constexpr ngtcp2_duration pacing_slack = NGTCP2_MILLISECONDS;

}  // namespace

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
    // A burst is acknowledged at once, which keeps a bulk sender's congestion window growing.
    if (count > 1) return schedule_flush(Flush::now);
    // A lone packet that asked for an acknowledgement (a request, an answer) is acknowledged by whatever the
    // application sends next, or by the delayed-ack wake-up. One that asked for none (the peer's own ACK,
    // which every delta of a follow draws) leaves ngtcp2 no acknowledgement to send and no timer near: what
    // it may have freed (a retransmission, stream credit) leaves now, and a flush with nothing to write
    // costs less than the wake-up it would otherwise take.
    if (state_ == State::established && conn_ && sendq_.empty() && !flush_scheduled_ &&
        ngtcp2_conn_get_expiry(conn_.get()) > now_ts() + max_ack_delay) {
        bool completing = false;
        {
            std::lock_guard lock(done_mu_);
            completing = done_posted_;
        }
        if (!completing) return flush();
    }
    schedule_flush(Flush::lazy);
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
    post_unordered(shared_from_this(), [](ConnectionImpl& c) { c.scheduled_flush(); });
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

// Streams that ran out of credit get another look: the peer may have stopped them meanwhile.
// Those given credit since, or closed, leave the list; those with nothing waiting stay blocked.
void ConnectionImpl::recheck_blocked() {
    if (blocked_.empty()) return;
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

// A stream ngtcp2 has closed since it was queued (the peer's STOP_SENDING drew our reset, whose
// acknowledgement came before this flush) is unknown to it now: writing to it would fail the whole
// connection. on_stream_close has already settled its halves.
void ConnectionImpl::drop_closed_from_sendq() {
    while (!sendq_.empty() && sendq_.front()->closed) {
        sendq_.front()->in_sendq = false;
        sendq_.pop_front();
    }
}

std::uint32_t ConnectionImpl::gather_unsent(StreamState& s, std::array<ngtcp2_vec, 16>& vec, std::size_t& vcnt) {
    std::uint64_t off = s.chunks_base;
    std::uint64_t left = s.written - s.sent;
    for (auto& ch : s.chunks) {
        if (vcnt == vec.size() || left == 0) break;
        std::uint64_t end = off + ch.size();
        if (end > s.sent) {
            std::size_t skip = s.sent > off ? static_cast<std::size_t>(s.sent - off) : 0;
            vec[vcnt].base = ch.data() + skip;
            vec[vcnt].len = ch.size() - skip;
            left -= vec[vcnt].len;
            ++vcnt;
        }
        off = end;
    }
    return s.fin_requested && left == 0 ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0u;
}

void ConnectionImpl::record_sent(StreamState* s, ngtcp2_ssize ndatalen, std::uint32_t flags) {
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
}

void ConnectionImpl::park_blocked(StreamState& s) {
    if (!s.in_blocked_list) blocked_.push_back(sendq_.front());
    s.blocked = s.in_blocked_list = true;
    s.in_sendq = false;
    sendq_.pop_front();
}

void ConnectionImpl::settle_shut_stream(StreamState& s) {
    s.in_sendq = false;
    auto keep = sendq_.front();
    sendq_.pop_front();
    if (s.send_done) return;
    if (delivered_before_stop(s)) return;
    s.send_done = true;
    s.send_error = asio_error(asio::error::broken_pipe, "peer stopped reading the stream");
    fail_stream(s, *s.send_error);
}

void ConnectionImpl::send_batch(const TxBatch& tx) {
    if (tx.pos > tx.buf) send_raw(tx.buf, static_cast<std::size_t>(tx.pos - tx.buf), tx.gso);
}

bool ConnectionImpl::add_packet(TxBatch& tx, std::size_t n) {
    if (tx.pkts == 0) {
        tx.gso = n;
    } else if (n > tx.gso || (tx.gso > tx.path_max && n != tx.gso)) {
        // Segments of one batch must be equal in size (the last may be shorter).
        send_batch(tx);
        std::memmove(tx.buf, tx.pos, n);
        tx.pos = tx.buf;
        tx.pkts = 0;
        tx.gso = n;
    }
    tx.pos += n;
    ++tx.pkts;
    if (n < tx.gso) {
        send_batch(tx);
        tx.pos = tx.buf;
        tx.pkts = 0;
    }
    if (tx.pkts == tx.max_pkts || static_cast<std::size_t>(tx.pos - tx.buf) + tx.max_payload > tx.room) {
        send_batch(tx);
        return true;
    }
    return false;
}

void ConnectionImpl::flush() {
    if (state_ == State::closed || !conn_) return;
    skipped_flush_deadline_ = UINT64_MAX;
    auto* conn = conn_.get();
    const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    path_max_.store(path_max, std::memory_order_relaxed);
    // The burst ngtcp2 allows is counted in packets of the size this path takes (a larger one is a probe).
    std::size_t max_pkts = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / path_max, 1, max_burst);
    // One scratch buffer per thread: flush never suspends, and idle connections then hold none. Room for the
    // burst, and for one packet of the largest size (a probe) beyond it.
    thread_local std::vector<std::uint8_t> txbuf;
    if (const std::size_t room = max_pkts * path_max + max_payload; txbuf.size() < room) txbuf.resize(room);

    recheck_blocked();

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    TxBatch tx{txbuf.data(), txbuf.data(), txbuf.size(), max_payload, path_max, max_pkts};
    auto ts = now_ts();
    bool more = false;

    for (;;) {
        drop_closed_from_sendq();
        StreamState* s = sendq_.empty() ? nullptr : sendq_.front().get();
        std::int64_t sid = -1;
        std::array<ngtcp2_vec, 16> vec;
        std::size_t vcnt = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s) {
            sid = s->id;
            flags |= gather_unsent(*s, vec, vcnt);
        }
        ngtcp2_ssize ndatalen = -1;
        auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, tx.pos, max_payload, &ndatalen, flags, sid,
                                                vcnt ? vec.data() : nullptr, vcnt, ts);
        if (nwrite < 0) {
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                park_blocked(*s);
                continue;
            }
            if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR) {
                settle_shut_stream(*s);
                continue;
            }
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                record_sent(s, ndatalen, flags);
                continue;
            }
            send_batch(tx);
            handle_liberr(static_cast<int>(nwrite));
            return;
        }
        record_sent(s, ndatalen, flags);
        if (nwrite == 0) {
            send_batch(tx);
            break;
        }
        if (add_packet(tx, static_cast<std::size_t>(nwrite))) {
            more = true;
            break;
        }
    }
    // Pacing starts once the handshake has produced real RTT samples: paced on the default
    // initial RTT (333 ms) a handshake flight would trickle out one packet every ~20 ms.
    if (state_ == State::established) {
        ngtcp2_conn_update_pkt_tx_time(conn, ts);
        // With nothing left to send, the pacer's next slot is no deadline: ngtcp2 drops one this close at the
        // next write or timer anyway, but meanwhile reports it as its expiry, which would cost every packet
        // sent a wake-up that finds nothing to do. Nothing else of ngtcp2's is due before the slot (this
        // flush wrote whatever was), so handling the expiry now only drops it.
        if (!more && sendq_.empty()) {
            const auto expiry = ngtcp2_conn_get_expiry(conn);
            if (expiry > ts && expiry <= ts + pacing_slack) {
                if (int rv = ngtcp2_conn_handle_expiry(conn, ts); rv != 0) return handle_liberr(rv);
            }
        }
    }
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
    // deadline costs the reactor a system call, on request/response traffic a large share of all
    // CPU time. Late by that much they stay well inside the ack delay promised to the peer and
    // the probe timeout. Only when data waits to leave is the deadline kept exact: it is the pacer.
    if (expiry != UINT64_MAX && sendq_.empty()) expiry = std::max(expiry, now + timer_floor);
    // A wake-up that early is already set.
    if (expiry == UINT64_MAX || expiry >= std::min(armed_, far_armed_)) return;
    // Near deadlines (loss and ack timers, the pacer) and far ones (keep-alive, idle) have a timer each. A
    // loss timer set for every packet sent and a keep-alive deadline that moves with every packet then
    // never cancel each other's wait: moving a pending wait earlier costs the cancelled one's completion.
    const bool near = expiry <= now + near_horizon;
    auto& timer = near ? timer_ : far_timer_;
    (near ? armed_ : far_armed_) = expiry;
    timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    timer.async_wait([w = weak_from_this(), near](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = w.lock()) {
            Hold hold(*self);
            self->on_timer(near);
        }
    });
}

void ConnectionImpl::on_timer(bool near) {
    (near ? armed_ : far_armed_) = UINT64_MAX;
    if (state_ == State::closed || !conn_) return;
    // A wake-up set for a deadline that has moved later since (the acknowledgement of what was in flight
    // stopped the loss timer) finds nothing due: it only sets the next one.
    const auto now = now_ts();
    if (ngtcp2_conn_get_expiry(conn_.get()) > now && skipped_flush_deadline_ > now &&
        (!released_ || release_deadline_ > now))
        return arm_timer();
    int rv = ngtcp2_conn_handle_expiry(conn_.get(), now);
    if (rv != 0) {
        handle_liberr(rv);
        return;
    }
    flush();
    maybe_close_released();
}

}  // namespace qov::p2p::detail
