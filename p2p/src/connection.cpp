// Connection, the Incoming that completes into one, and KeepAlive.
#include <qov/p2p/connection.hpp>
#include <qov/p2p/endpoint.hpp>
#include <qov/p2p/keep_alive.hpp>
#include <qov/p2p/stream.hpp>

#include "api_support.hpp"
#include "connection_impl.hpp"
#include "handles.hpp"
#include "stream_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace qov::p2p {

namespace asio = boost::asio;
using namespace detail;

Connection::Connection(std::shared_ptr<ConnectionHandle> h) : handle_(std::move(h)) {}

namespace {

using StreamResult = Result<std::shared_ptr<StreamState>>;

// Shared body of open_bi and accept_bi, with op as the ConnectionImpl member that takes the
// waiter. handle is a reference, so the caller must keep what it names alive until this coroutine
// ends.
template <class Op>
asio::awaitable<Result<BiStream>> stream_op(const std::shared_ptr<ConnectionHandle>& handle, Op op) {
    const auto& c = handle->conn;
    const auto* own = &c->executor();
    // Marks this call's waiter, so that a cancel ends this one and not another call waiting on the
    // same connection.
    auto serial = c->next_serial++;
    auto start = [&c, serial, op](Waiter<StreamResult> w) {
        // The first callable uses w in place, by reference; the second builds a job that owns w,
        // since a queued job may outlive this call.
        ConnectionImpl::run_or_queue(
            c, [&](ConnectionImpl& c) { (c.*op)(std::move(w), serial); },
            [&] {
                return [serial, op, w = std::move(w)](ConnectionImpl& c) mutable { (c.*op)(std::move(w), serial); };
            });
    };
    // The weak pointer keeps a cancellation handler from prolonging the connection's life. The
    // cancel may come on any thread, so it goes through the strand.
    auto cancel = [w = std::weak_ptr(c), serial] {
        if (auto c = w.lock())
            on_strand(std::move(c), [serial](ConnectionImpl& c) { c.cancel_stream_waiters(serial); });
    };
    auto r = co_await await_engine<StreamResult>(start, cancel, own);
    if (!r) co_return std::unexpected(r.error());
    // Both halves share one StreamState. Braces evaluate left to right, so the copy of *r is made
    // before the move empties it.
    co_return BiStream{SendStream(std::make_shared<StreamHalf>(handle, *r, true)),
                       RecvStream(std::make_shared<StreamHalf>(handle, std::move(*r), false))};
}

}  // namespace

asio::awaitable<Result<BiStream>> Connection::open_bi() {
    if (!handle_) co_return detached("connection");
    // The copy lives in this frame and holds the connection open even if this Connection is moved
    // from or destroyed during the wait.
    auto handle = handle_;
    co_return co_await stream_op(handle, &ConnectionImpl::open_bi);
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
    if (!handle_) co_return detached("connection");
    auto handle = handle_;
    co_return co_await stream_op(handle, &ConnectionImpl::accept_bi);
}

// Without a handle, this and the getters below return an empty or zero value, not an error.
PublicKey Connection::remote_id() const {
    return handle_ ? handle_->conn->remote_id() : PublicKey();
}

asio::ip::udp::endpoint Connection::remote_address() const {
    return handle_ ? handle_->conn->remote_address() : asio::ip::udp::endpoint();
}

std::size_t Connection::max_datagram_size() const {
    return handle_ ? handle_->conn->max_datagram_size() : 0;
}

std::string Connection::alpn() const {
    return handle_ ? handle_->conn->alpn() : std::string();
}

bool Connection::resumed() const {
    return handle_ && handle_->conn->resumed();
}

// Only queues the close, so closed_reason() may still report success just after this returns.
void Connection::close(std::uint64_t code) {
    if (!handle_) return;
    auto c = handle_->conn;
    on_strand(std::move(c),
              [code](ConnectionImpl& c) { c.close(code, Error(errc::closed, "connection closed locally")); });
}

asio::awaitable<void> Connection::acknowledge_and_close(std::uint64_t code) {
    if (!handle_) co_return;
    auto c = handle_->conn;
    // What is due leaves now; after the longest ngtcp2 may still hold an acknowledgement back, the rest
    // leaves and the connection closes.
    auto wait = std::make_shared<std::chrono::nanoseconds>(0);
    // The job writes the delay through wait, which is read only after the waiter completes. An
    // ngtcp2 expiry 5 ms ahead, if within max_ack_delay, gives a 5 ms sleep; a later one, or a
    // closed connection, gives zero and no sleep.
    auto pending = [c, wait](Waiter<Result<void>> w) {
        on_connection(
            c, [wait, w = std::move(w)](ConnectionImpl& c) mutable { c.acknowledge_pending(std::move(w), *wait); });
    };
    auto no_cancel = [] {};
    (void)co_await await_engine<Result<void>>(pending, no_cancel);
    if (wait->count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, *wait);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Must follow the sleep: close_acknowledged handles the expiry that is due by then, which lets
    // the held acknowledgement out before the close packet.
    auto close = [c, code](Waiter<Result<void>> w) {
        on_connection(
            c, [code, w = std::move(w)](ConnectionImpl& c) mutable { c.close_acknowledged(code, std::move(w)); });
    };
    (void)co_await await_engine<Result<void>>(close, no_cancel);
}

// Success means the connection has not closed yet.
Result<void> Connection::closed_reason() const {
    if (!handle_) return detached("connection");
    return handle_->conn->closed_reason();
}

// The hold gets the connection and not the handle, so a KeepAlive does not stand in for an open
// Connection.
KeepAlive Connection::keep_alive() const {
    return handle_ ? KeepAlive(std::make_shared<KeepAliveHold>(handle_->conn)) : KeepAlive();
}

KeepAlive::KeepAlive(std::shared_ptr<KeepAliveHold> hold) : hold_(std::move(hold)) {}

Incoming::Incoming(std::shared_ptr<ConnectionHandle> c) : conn_(std::move(c)) {}

// Waits for the handshake, then hands out a Connection sharing this handle. conn_ is read again
// after the wait, so the Incoming must outlive the call.
asio::awaitable<Result<Connection>> Incoming::complete() {
    if (!conn_) co_return detached("incoming connection");
    auto c = conn_->conn;
    auto start = [c](Waiter<Result<void>> w) {
        on_strand(c, [w = std::move(w)](ConnectionImpl& c) mutable { c.wait_handshake(std::move(w)); });
    };
    auto cancel = [] {};
    auto r = co_await await_engine<Result<void>>(start, cancel);
    if (!r) co_return std::unexpected(r.error());
    co_return Connection(conn_);
}

}  // namespace qov::p2p
