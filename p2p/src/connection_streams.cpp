// A connection's streams: opening and accepting them, their reads, writes, acknowledgements and ends.
#include "connection_impl.hpp"
#include "timestamp.hpp"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cstring>

namespace qov::p2p::detail {

namespace {

constexpr std::uint64_t send_buffer_limit = 2 << 20;  // written but unacknowledged bytes per stream

Error cancelled_error() {
    return Error(std::make_error_code(std::errc::operation_canceled), "operation cancelled");
}

boost::system::error_code to_ec(const Error& e) {
    return boost::system::error_code(e.code);
}

}  // namespace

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

bool ConnectionImpl::stream_try_write(StreamState& s, std::span<const asio::const_buffer> bufs) {
    if (s.pending_write || s.fin_requested || s.send_done || s.closed || state_ == State::closed) return false;
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    if (total == 0) return true;
    if (s.written - s.acked + total > send_buffer_limit) return false;
    std::vector<std::uint8_t> chunk;
    chunk.reserve(total);
    for (const auto& b : bufs) {
        const auto* p = static_cast<const std::uint8_t*>(b.data());
        chunk.insert(chunk.end(), p, p + b.size());
    }
    s.chunks.push_back(std::move(chunk));
    s.written += total;
    enqueue_send(s);
    schedule_flush();
    return true;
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

// ngtcp2 handles a peer's STOP_SENDING by resetting our sending half, and tells us only when the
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

// Our FIN did not leave with the data, and the peer, having acknowledged every byte, let the stream go
// before it came (a phone that has read its whole answer need not wait for the end): what we sent was
// delivered, and the half ends as if the FIN had been acknowledged. False when bytes are unacknowledged.
bool ConnectionImpl::delivered_before_stop(StreamState& s) {
    if (!s.fin_requested || s.acked < s.written) return false;
    s.fin_sent = s.fin_ack_seen = true;
    s.send_done = true;
    accept_write(s);
    check_acked(s);
    return true;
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
    if (delivered_before_stop(s)) return true;
    s.send_done = true;
    s.send_error = asio_error(asio::error::broken_pipe, "peer stopped reading the stream");
    s.chunks.clear();
    accept_write(s);
    check_acked(s);
    return true;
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
    if (!s->closed) ngtcp2_conn_shutdown_stream_write(conn_.get(), 0, s->id, code);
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
    if (!s->closed) ngtcp2_conn_shutdown_stream_read(conn_.get(), 0, s->id, code);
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

void ConnectionImpl::stream_release_recv(const std::shared_ptr<StreamState>& s, bool stop) {
    s->recv_released = true;
    if (state_ == State::closed) return;
    if (stop && !s->recv_done && !s->fin_received) {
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
