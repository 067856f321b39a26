// The public handles: reads, writes and stream calls run on the owning connection's state at once when it
// is free (others hop onto its strand), and complete on the caller's executor.
#include <qov/p2p/connection.hpp>
#include <qov/p2p/endpoint.hpp>
#include <qov/p2p/stream.hpp>

#include "connection_impl.hpp"
#include "endpoint_impl.hpp"
#include "handles.hpp"
#include "stream_state.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qov::p2p {

namespace asio = boost::asio;
using namespace detail;

namespace {

// Awaits a value delivered once through a Waiter. `on_cancel` runs (on any thread) when the
// awaiting coroutine is cancelled; it must make the engine complete the waiter promptly.
// Not a coroutine, and taking its callables by reference: g++ 12 destroys by-value temporaries of
// a co_await expression twice, so callers name their lambdas and pass them in.
// `own`: the executor of the connection that completes it, when there is one (see IoWaiter's `direct`).
template <class T, class Start, class OnCancel>
asio::awaitable<T> await_engine(Start& start, OnCancel& on_cancel, const asio::any_io_executor* own = nullptr) {
    // The callables arrive by reference but are moved into the initiation lambda, so the caller's
    // named lambdas are spent after this call and can't be passed in a second time. T is the whole
    // result: a failure travels inside it, as in Result<void>, not as an exception.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [start = std::move(start), on_cancel = std::move(on_cancel), own](auto handler) mutable {
            // Without `own` this stays false, which is what connect, accept, complete,
            // acknowledged and stopped get. finish and stream_op pass their connection's executor,
            // so a coroutine running on that same executor takes the direct path.
            const bool direct = own && runs_on(handler, *own);
            // The slot of the type-erased handler: one assigned on `handler` itself before it is
            // wrapped never fires (cancellation of connect, accept and open_bi was lost that way).
            Waiter<T> waiter{asio::any_completion_handler<void(T)>(std::move(handler)), direct};
            // The slot has to be wired before start(), because start() moves the waiter away and
            // may complete it at once.
            auto slot = asio::get_associated_cancellation_slot(waiter.h);
            // on_cancel is copied into the slot, since the cancellation can come long after this
            // lambda has returned. A coroutine awaited without a connected slot skips this and
            // can't be cancelled.
            if (slot.is_connected()) slot.assign([on_cancel](asio::cancellation_type) mutable { on_cancel(); });
            start(std::move(waiter));
        },
        asio::use_awaitable);
}

// Queues `f(ConnectionImpl&)` on the connection's strand.
template <class F>
void on_strand(std::shared_ptr<ConnectionImpl> c, F&& f) {
    ConnectionImpl::post(std::move(c), std::forward<F>(f));
}

// Runs `f(ConnectionImpl&)` at once when the connection's state is free, else queues it (see ConnectionImpl::run).
template <class F>
void on_connection(const std::shared_ptr<ConnectionImpl>& c, F&& f) {
    ConnectionImpl::run(c, std::forward<F>(f));
}

// Returns a bare std::unexpected, so one helper serves every Result<T> in this file. For example,
// detached("stream") gives errc::closed with the message "stream is not open".
std::unexpected<Error> detached(const char* what) {
    return fail(errc::closed, std::string(what) + " is not open");
}

std::string describe(const asio::ip::udp::endpoint& ep) {
    auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handles

namespace detail {

// Runs on whichever thread drops the last reference, so the release is queued on the strand rather
// than touching the connection's state here. Every StreamHalf holds this handle too, which is why
// a connection stays open while one of its streams is still held.
ConnectionHandle::~ConnectionHandle() {
    if (conn) on_strand(conn, [](ConnectionImpl& c) { c.release_handle(); });
}

// Shared by all copies of an Endpoint, so release_handle() is called once, when the last copy
// goes.
EndpointHandle::~EndpointHandle() {
    if (ep) ep->release_handle();
}

// The constructor and destructor both queue their work on the same strand, so a hold is counted
// before its own release is, even when the KeepAlive is dropped immediately.
KeepAliveHold::KeepAliveHold(const std::shared_ptr<ConnectionImpl>& c) : conn(c) {
    on_strand(c, [](ConnectionImpl& c) { c.hold_keep_alive(); });
}

// `conn` is a weak reference, so a hold never extends the connection's life. If the connection is
// already gone, the lock fails and there is no count left to lower.
KeepAliveHold::~KeepAliveHold() {
    if (auto c = conn.lock()) on_strand(std::move(c), [](ConnectionImpl& c) { c.release_keep_alive(); });
}

// The stream state is moved into the job, so it survives this object if the job is queued. The
// reference to the ConnectionHandle is dropped only after this body, so the stream's release is
// issued before any release of the connection that follows from it.
StreamHalf::~StreamHalf() {
    if (!conn || !stream) return;
    // At once when the state is free: a call's stream ends with both halves released, on both ends.
    on_connection(conn->conn, [s = std::move(stream), send = is_send](ConnectionImpl& c) {
        send ? c.stream_release_send(s) : c.stream_release_recv(s);
    });
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Streams

namespace {

// Hands one read or write to the connection's strand, wiring the handler's cancellation slot to
// a cancel of exactly this operation.
template <class Buffer, class Op>
void start_io(const std::shared_ptr<StreamHalf>& half, std::span<const Buffer> buffers, IoHandler handler, bool direct,
              Op op) {
    // A detached stream has no connection and so no executor of its own. The system executor
    // stands in, and the handler gets errc::closed with 0 bytes.
    if (!half)
        return complete_later(std::move(handler), asio::system_executor(),
                              boost::system::error_code(make_error_code(errc::closed)), std::size_t{0});
    const auto& c = half->conn->conn;
    const auto& s = half->stream;
    // Names this one operation on the connection. With a read numbered 7 and a write numbered 8,
    // cancelling the read passes 7 to stream_cancel and the write is left alone.
    auto serial = c->next_serial++;
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The slot may hold this callback for as long as the operation is pending, so it refers to the
    // connection weakly and does nothing once the connection is gone. The cancel is queued on the
    // strand because cancellation can be signalled from another thread.
    if (slot.is_connected())
        slot.assign([w = std::weak_ptr(c), s, serial](asio::cancellation_type) {
            if (auto c = w.lock())
                on_strand(std::move(c), [s, serial](ConnectionImpl& c) { c.stream_cancel(s, serial); });
        });
    // The half, held by the caller, outlives an operation that runs at once: only a queued one takes
    // references of its own.
    BufferList<Buffer> bufs(buffers.begin(), buffers.end());
    IoWaiter h{std::move(handler), direct};
    // The first callable runs in place and may use locals by reference. The second builds a job
    // that owns the stream, buffers and handler, for when the state is busy. Both move from `bufs`
    // and `h`, so only one of them may ever run.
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

// The fallback lets Asio's composed operations ask a detached stream for an executor, after which
// the operation itself fails with errc::closed.
SendStream::executor_type SendStream::get_executor() const {
    return half_ ? half_->conn->conn->executor() : executor_type(asio::system_executor());
}

std::int64_t SendStream::id() const {
    return half_ ? half_->stream->id : -1;
}

// async_write_some passes at most 16 buffers per call. A sequence of 20 therefore has its last 4
// left out of this call, and asio::async_write picks them up in a later one, as it does after any
// partial write.
void SendStream::start_write(std::span<const asio::const_buffer> buffers, IoHandler handler, bool direct) {
    start_io(half_, buffers, std::move(handler), direct, &ConnectionImpl::stream_write);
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
    // Cancelling the awaiting coroutine has no effect here: the wait ends only when the connection
    // completes the waiter.
    auto cancel = [] {};
    co_return co_await await_engine<Result<void>>(start, cancel, own);
}

asio::awaitable<Result<void>> SendStream::acknowledged() {
    if (!half_) co_return detached("stream");
    // Copies, unlike the borrowed references in finish(), so the wait doesn't depend on this
    // SendStream staying where it is. No serial is taken, as this wait can't be cancelled singly.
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
    // Taken from the same counter as reads and writes, so cancelling this wait can't be mistaken
    // for cancelling a write pending on the same stream.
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

// Only queues the reset and returns, so there is no result to wait for; on a detached stream it
// does nothing.
void SendStream::reset(std::uint64_t code) {
    if (!half_) return;
    auto c = half_->conn->conn;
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

void RecvStream::stop(std::uint64_t code) {
    if (!half_) return;
    auto c = half_->conn->conn;
    on_strand(std::move(c), [s = half_->stream, code](ConnectionImpl& c) { c.stream_stop(s, code); });
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(std::shared_ptr<ConnectionHandle> h) : handle_(std::move(h)) {}

namespace {

using StreamResult = Result<std::shared_ptr<StreamState>>;

// Shared by open_bi and accept_bi, which differ only in the member function passed as `op`.
// `handle` is taken by reference and used after the suspension, so the caller must keep it alive
// until this coroutine ends.
template <class Op>
asio::awaitable<Result<BiStream>> stream_op(const std::shared_ptr<ConnectionHandle>& handle, Op op) {
    const auto& c = handle->conn;
    const auto* own = &c->executor();
    auto serial = c->next_serial++;
    auto start = [&c, serial, op](Waiter<StreamResult> w) {
        ConnectionImpl::run_or_queue(
            c, [&](ConnectionImpl& c) { (c.*op)(std::move(w), serial); },
            [&] {
                return [serial, op, w = std::move(w)](ConnectionImpl& c) mutable { (c.*op)(std::move(w), serial); };
            });
    };
    // The serial picks out this one caller among the coroutines that may be waiting for a stream
    // on the connection.
    auto cancel = [w = std::weak_ptr(c), serial] {
        if (auto c = w.lock())
            on_strand(std::move(c), [serial](ConnectionImpl& c) { c.cancel_stream_waiters(serial); });
    };
    auto r = co_await await_engine<StreamResult>(start, cancel, own);
    if (!r) co_return std::unexpected(r.error());
    // Both halves share one StreamState. Braced initialisers are evaluated left to right, so the
    // send half copies *r before the receive half moves from it; a call with parentheses would not
    // guarantee that order.
    co_return BiStream{SendStream(std::make_shared<StreamHalf>(handle, *r, true)),
                       RecvStream(std::make_shared<StreamHalf>(handle, std::move(*r), false))};
}

}  // namespace

asio::awaitable<Result<BiStream>> Connection::open_bi() {
    if (!handle_) co_return detached("connection");
    // The copy lives in this coroutine's frame, which keeps stream_op's reference valid even if
    // the Connection is released or reassigned meanwhile. It also counts as a handle, so the
    // connection isn't released while the call is pending.
    auto handle = handle_;
    co_return co_await stream_op(handle, &ConnectionImpl::open_bi);
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
    if (!handle_) co_return detached("connection");
    auto handle = handle_;
    co_return co_await stream_op(handle, &ConnectionImpl::accept_bi);
}

// Read directly, without the strand. A detached handle gives the all-zero placeholder key, which
// must not be taken for a peer's id.
PublicKey Connection::remote_id() const {
    return handle_ ? handle_->conn->remote_id() : PublicKey();
}

asio::ip::udp::endpoint Connection::remote_address() const {
    return handle_ ? handle_->conn->remote_address() : asio::ip::udp::endpoint();
}

std::string Connection::alpn() const {
    return handle_ ? handle_->conn->alpn() : std::string();
}

bool Connection::resumed() const {
    return handle_ && handle_->conn->resumed();
}

// Queues the close and returns, so closed_reason() read straight afterwards may not show it yet.
void Connection::close(std::uint64_t code) {
    if (!handle_) return;
    auto c = handle_->conn;
    on_strand(std::move(c),
              [code](ConnectionImpl& c) { c.close(code, Error(errc::closed, "connection closed locally")); });
}

Result<void> Connection::closed_reason() const {
    if (!handle_) return detached("connection");
    return handle_->conn->closed_reason();
}

KeepAlive Connection::keep_alive() const {
    return handle_ ? KeepAlive(std::make_shared<KeepAliveHold>(handle_->conn)) : KeepAlive();
}

KeepAlive::KeepAlive(std::shared_ptr<KeepAliveHold> hold) : hold_(std::move(hold)) {}

// ---------------------------------------------------------------------------------------------
// Endpoint

Incoming::Incoming(std::shared_ptr<ConnectionHandle> c) : conn_(std::move(c)) {}

// conn_ is read again after the wait, so the Incoming must outlive this call. On success the
// Connection shares its handle; on failure the handle stays with the Incoming and is released with
// it.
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

Endpoint::Builder& Endpoint::Builder::secret_key(SecretKey k) {
    key_ = std::move(k);
    return *this;
}
Endpoint::Builder& Endpoint::Builder::alpns(std::vector<std::string> a) {
    alpns_ = std::move(a);
    return *this;
}
Endpoint::Builder& Endpoint::Builder::bind_addr(asio::ip::udp::endpoint a) {
    bind_addr_ = a;
    return *this;
}
Endpoint::Builder& Endpoint::Builder::port(std::uint16_t p) {
    port_ = p;
    return *this;
}
Endpoint::Builder& Endpoint::Builder::idle_timeout(std::chrono::milliseconds t) {
    idle_timeout_ = t;
    return *this;
}
Endpoint::Builder& Endpoint::Builder::handshake_timeout(std::chrono::milliseconds t) {
    handshake_timeout_ = t;
    return *this;
}

Endpoint::Builder& Endpoint::Builder::limits(ConnectionLimits l) {
    limits_ = l;
    return *this;
}

Endpoint::Builder& Endpoint::Builder::resumption(bool on) {
    resumption_ = on;
    return *this;
}

// Takes the executor of the awaiting coroutine and hands over to the synchronous overload, which
// does all the work without suspending.
asio::awaitable<Result<Endpoint>> Endpoint::Builder::bind() {
    co_return bind(co_await asio::this_coro::executor);
}

Result<Endpoint> Endpoint::Builder::bind(asio::any_io_executor ex) {
    // ALPN sends each name behind a one-byte length, hence the limit of 255.
    for (const auto& a : alpns_)
        if (a.empty() || a.size() > 255)
            return fail(errc::invalid_data, "application protocol names must be 1 to 255 bytes");
    // With a limit of 0 a peer's open_bi() would wait for credit that never comes.
    if (limits_.streams_per_connection == 0)
        return fail(errc::invalid_data, "a connection must allow at least one stream at a time");
    // Without a secret key each bind generates a new one, so the endpoint's id differs from one
    // bind to the next. The key and protocol names are copied, which leaves the builder usable for
    // another bind.
    EndpointConfig cfg{
        key_ ? *key_ : SecretKey::generate(), alpns_, idle_timeout_, handshake_timeout_, limits_, resumption_};
    auto ep = EndpointImpl::create(std::move(ex), std::move(cfg), bind_addr_, port_);
    if (!ep) return std::unexpected(ep.error());
    (*ep)->start();
    return Endpoint(std::make_shared<EndpointHandle>(std::move(*ep)));
}

Endpoint::Builder Endpoint::builder() {
    return {};
}

Endpoint::Endpoint(std::shared_ptr<EndpointHandle> h) : handle_(std::move(h)) {}

PublicKey Endpoint::id() const {
    return handle_ ? handle_->ep->id() : PublicKey();
}

NodeAddr Endpoint::node_addr() const {
    return handle_ ? handle_->ep->node_addr() : NodeAddr{};
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const {
    return handle_ ? handle_->ep->local_endpoint() : asio::ip::udp::endpoint{};
}

asio::awaitable<Result<Connection>> Endpoint::connect(NodeAddr addr, std::string_view alpn) {
    if (!handle_) co_return detached("endpoint");
    // Keeps the EndpointImpl alive across the waits, but not the EndpointHandle: a pending connect
    // doesn't count as a copy of the Endpoint.
    auto ep = handle_->ep;
    if (ep->closed()) co_return fail(errc::closed, "endpoint is closed");
    // `alpn` is only a view and is read again for each address, after earlier waits, so the
    // caller's characters must stay valid until connect completes.
    if (alpn.empty() || alpn.size() > 255)
        co_return fail(errc::invalid_data, "application protocol names must be 1 to 255 bytes");
    // With an empty list the loop below would never run, and the caller would get an error that
    // says nothing.
    if (addr.direct_addresses.empty())
        co_return fail(errc::invalid_data, "no direct address to dial " + addr.id.to_string());
    Error last;
    // Given addresses A and B, B is dialled when A times out or is of a family this socket can't
    // send to. Any other handshake failure on A ends the dial.
    for (const auto& a : addr.direct_addresses) {
        auto to = ep->sendable(a);
        if (!to) {
            last = Error(errc::invalid_data, "connect " + describe(a) + ": address family not usable from this socket");
            continue;
        }
        auto conn = std::make_shared<ConnectionImpl>(ep, false, *to);
        // A failure to set up the client side is returned at once, without trying the remaining
        // addresses.
        if (auto r = conn->init_client(*ep, addr.id, alpn); !r) co_return std::unexpected(r.error());
        // The endpoint learns of the connection and its ids before start() is queued below.
        ep->add_client(conn, conn->cids());
        // Owns this attempt: when the handshake fails, the handle goes out of scope at the end of
        // the iteration and releases the connection before the next address is dialled.
        auto handle = std::make_shared<ConnectionHandle>(conn);
        // The waiter is registered before start() in the same strand job, so the handshake's
        // outcome can't arrive with nobody waiting for it.
        auto start = [conn](Waiter<Result<void>> w) {
            on_strand(conn, [w = std::move(w)](ConnectionImpl& c) mutable {
                c.wait_handshake(std::move(w));
                c.start();
            });
        };
        auto cancel = [w = std::weak_ptr(conn)] {
            if (auto c = w.lock())
                on_strand(std::move(c), [](ConnectionImpl& c) {
                    c.close(0, Error(std::make_error_code(std::errc::operation_canceled), "connect cancelled"));
                });
        };
        auto r = co_await await_engine<Result<void>>(start, cancel);
        if (r) co_return Connection(std::move(handle));
        last = Error(r.error().code, "connect " + describe(a) + ": " + r.error().message);
        // A refusal (wrong identity, no common protocol) would repeat on every address.
        if (r.error().code != make_error_code(errc::timed_out)) break;
    }
    co_return std::unexpected(last);
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
    if (!handle_) co_return std::nullopt;
    // Holds the implementation, not the handle, so a coroutine waiting in accept() doesn't stop
    // the endpoint from being released when the last Endpoint copy goes.
    auto ep = handle_->ep;
    auto start = [ep](Waiter<std::optional<std::shared_ptr<ConnectionImpl>>> w) { ep->accept(std::move(w)); };
    auto cancel = [w = std::weak_ptr(ep)] {
        if (auto ep = w.lock()) ep->cancel_accept();
    };
    auto r = co_await await_engine<std::optional<std::shared_ptr<ConnectionImpl>>>(start, cancel);
    if (!r) co_return std::nullopt;
    // The handle is created here, so an Incoming dropped without calling complete() still releases
    // its connection.
    co_return Incoming(std::make_shared<ConnectionHandle>(std::move(*r)));
}

// Acts on the state all copies share, so every copy of this Endpoint is closed with it, unlike
// dropping one copy.
void Endpoint::close() {
    if (handle_) handle_->ep->close();
}

}  // namespace qov::p2p
