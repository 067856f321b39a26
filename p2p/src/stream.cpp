// SendStream and RecvStream: reads, writes and stream calls run on the owning connection's state at once
// when it is free (others hop onto its strand), and complete on the caller's executor.
#include <qov/p2p/stream.hpp>

#include "api_support.hpp"
#include "connection_impl.hpp"
#include "handles.hpp"
#include "stream_state.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/system_executor.hpp>

namespace qov::p2p {

namespace asio = boost::asio;
using namespace detail;

namespace {

// Hands one read or write to the connection's strand, wiring the handler's cancellation slot to
// a cancel of exactly this operation.
template <class Buffer, class Op>
void start_io(const std::shared_ptr<StreamHalf>& half, std::span<const Buffer> buffers, IoHandler handler, bool direct,
              Op op) {
    // Without a half there is no connection to supply an executor, so the handler gets
    // errc::closed and zero bytes through the system executor.
    if (!half)
        return complete_later(std::move(handler), asio::system_executor(),
                              boost::system::error_code(make_error_code(errc::closed)), std::size_t{0});
    const auto& c = half->conn->conn;
    const auto& s = half->stream;
    // The number names this one operation: a cancellation that arrives late carries the old serial
    // and can be told apart from a newer read or write on the same stream.
    auto serial = c->next_serial++;
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The slot is taken from the handler and filled before the handler is moved into the waiter.
    // It holds the connection weakly, so an unfired cancellation does not keep it alive, and the
    // cancel itself hops to the strand because the signal may be emitted elsewhere.
    if (slot.is_connected())
        slot.assign([w = std::weak_ptr(c), s, serial](asio::cancellation_type) {
            if (auto c = w.lock())
                on_strand(std::move(c), [s, serial](ConnectionImpl& c) { c.stream_cancel(s, serial); });
        });
    // The half, held by the caller, outlives an operation that runs at once: only a queued one takes
    // references of its own.
    BufferList<Buffer> bufs(buffers.begin(), buffers.end());
    // Only the buffer descriptors were copied above, not the bytes they point to: the caller's
    // memory must stay valid until the operation completes.
    IoWaiter h{std::move(handler), direct};
    // Both callables move from bufs and h, so only one of them may be used. The first borrows this
    // frame and must finish before start_io returns; the second builds a job that owns everything
    // it needs.
    ConnectionImpl::run_or_queue(
        c, [&](ConnectionImpl& c) { (c.*op)(s, std::move(bufs), std::move(h), serial); },
        [&] {
            return [s, serial, op, bufs = std::move(bufs), h = std::move(h)](ConnectionImpl& c) mutable {
                (c.*op)(s, std::move(bufs), std::move(h), serial);
            };
        });
}

}  // namespace

SendStream::SendStream(std::shared_ptr<StreamHalf> half) : half_(std::move(half)) {}

SendStream::executor_type SendStream::get_executor() const {
    return half_ ? half_->conn->conn->executor() : executor_type(asio::system_executor());
}

// A detached stream reports -1, which is also the value a StreamState starts with.
std::int64_t SendStream::id() const {
    return half_ ? half_->stream->id : -1;
}

void SendStream::start_write(std::span<const asio::const_buffer> buffers, IoHandler handler, bool direct) {
    start_io(half_, buffers, std::move(handler), direct, &ConnectionImpl::stream_write);
}

// False covers a detached stream, a connection whose state is busy and a write the connection did
// not take. The callable borrows locals by reference, so it must run within this call or not at
// all.
bool SendStream::try_write(std::span<const asio::const_buffer> buffers) {
    if (!half_) return false;
    const auto& s = half_->stream;
    bool taken = false;
    auto now = [&](ConnectionImpl& c) { taken = c.stream_try_write(*s, buffers); };
    return half_->conn->conn->run_if_free(now) && taken;
}

asio::awaitable<Result<void>> SendStream::finish() {
    if (!half_) co_return detached("stream");
    const auto* own = &half_->conn->conn->executor();
    // Started while this stream is still held (before the coroutine first suspends): it borrows the half.
    auto start = [this](Waiter<Result<void>> w) {
        const auto& s = half_->stream;
        ConnectionImpl::run_or_queue(
            half_->conn->conn, [&](ConnectionImpl& c) { c.stream_finish(s, std::move(w)); },
            [&] { return [s, w = std::move(w)](ConnectionImpl& c) mutable { c.stream_finish(s, std::move(w)); }; });
    };
    // Does nothing: the finish request carries no serial by which the connection could find it
    // again.
    auto cancel = [] {};
    co_return co_await await_engine<Result<void>>(start, cancel, own);
}

// The body starts only when the awaitable is first resumed, so this object must still exist then.
// After that the copies of the connection and stream state serve the wait. They do not include the
// ConnectionHandle, so a pending wait does not stop the connection from being closed when its last
// handle goes.
asio::awaitable<Result<void>> SendStream::acknowledged() {
    if (!half_) co_return detached("stream");
    auto c = half_->conn->conn;
    auto s = half_->stream;
    auto start = [c, s](Waiter<Result<void>> w) {
        on_connection(c, [s, w = std::move(w)](ConnectionImpl& c) mutable { c.stream_acknowledged(s, std::move(w)); });
    };
    auto cancel = [] {};
    co_return co_await await_engine<Result<void>>(start, cancel);
}

asio::awaitable<Result<void>> SendStream::stopped() {
    if (!half_) co_return detached("stream");
    auto c = half_->conn->conn;
    auto s = half_->stream;
    // Unlike the waits in finish and acknowledged, this one can be withdrawn: the serial is stored
    // with the waiter, and cancel sends the same number to stream_cancel.
    auto serial = c->next_serial++;
    auto start = [c, s, serial](Waiter<Result<void>> w) {
        on_connection(
            c, [s, serial, w = std::move(w)](ConnectionImpl& c) mutable { c.stream_stopped(s, std::move(w), serial); });
    };
    auto cancel = [w = std::weak_ptr(c), s, serial] {
        if (auto c = w.lock()) on_strand(std::move(c), [s, serial](ConnectionImpl& c) { c.stream_cancel(s, serial); });
    };
    co_return co_await await_engine<Result<void>>(start, cancel);
}

KeepAlive SendStream::keep_alive() const {
    return half_ ? KeepAlive(std::make_shared<KeepAliveHold>(half_->conn->conn)) : KeepAlive();
}

void SendStream::reset(std::uint64_t code) {
    if (!half_) return;
    auto c = half_->conn->conn;
    // The job holds the stream state itself, so the reset still has its target if the half is
    // released before the strand gets to it.
    on_strand(std::move(c), [s = half_->stream, code](ConnectionImpl& c) { c.stream_reset(s, code); });
}

RecvStream::RecvStream(std::shared_ptr<StreamHalf> half) : half_(std::move(half)) {}

RecvStream::executor_type RecvStream::get_executor() const {
    return half_ ? half_->conn->conn->executor() : executor_type(asio::system_executor());
}

std::int64_t RecvStream::id() const {
    return half_ ? half_->stream->id : -1;
}

void RecvStream::start_read(std::span<const asio::mutable_buffer> buffers, IoHandler handler, bool direct) {
    start_io(half_, buffers, std::move(handler), direct, &ConnectionImpl::stream_read);
}

KeepAlive RecvStream::keep_alive() const {
    return half_ ? KeepAlive(std::make_shared<KeepAliveHold>(half_->conn->conn)) : KeepAlive();
}

// Gives up the receiving half without asking the peer to stop sending. The flag must be cleared
// before the reset, since dropping the last reference runs ~StreamHalf, which reads it. If the
// half is shared, its later destruction sees the cleared flag too.
void RecvStream::let_go() {
    if (!half_) return;
    half_->stop_on_release = false;
    half_.reset();
}

// Keeps the half, unlike let_go, so the stream is still released through ~StreamHalf afterwards.
void RecvStream::stop(std::uint64_t code) {
    if (!half_) return;
    auto c = half_->conn->conn;
    on_strand(std::move(c), [s = half_->stream, code](ConnectionImpl& c) { c.stream_stop(s, code); });
}

}  // namespace qov::p2p
