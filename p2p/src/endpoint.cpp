// Placeholder until the QUIC engine lands: every operation fails cleanly.
#include <qov/p2p/endpoint.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qov::p2p {

namespace asio = boost::asio;
namespace {
std::unexpected<Error> not_ready() { return fail(errc::closed, "p2p endpoint not implemented yet"); }
}  // namespace

SendStream::SendStream(std::shared_ptr<detail::StreamHalf> half) : half_(std::move(half)) {}
SendStream::executor_type SendStream::get_executor() const { return {}; }
std::int64_t SendStream::id() const { return -1; }
void SendStream::start_write(std::span<const asio::const_buffer>, IoHandler h) {
    std::move(h)(make_error_code(errc::closed), 0);
}
asio::awaitable<Result<void>> SendStream::finish() { co_return not_ready(); }
asio::awaitable<Result<void>> SendStream::acknowledged() { co_return not_ready(); }
void SendStream::reset(std::uint64_t) {}

RecvStream::RecvStream(std::shared_ptr<detail::StreamHalf> half) : half_(std::move(half)) {}
RecvStream::executor_type RecvStream::get_executor() const { return {}; }
std::int64_t RecvStream::id() const { return -1; }
void RecvStream::start_read(std::span<const asio::mutable_buffer>, IoHandler h) {
    std::move(h)(make_error_code(errc::closed), 0);
}
void RecvStream::stop(std::uint64_t) {}

Connection::Connection(std::shared_ptr<detail::ConnectionHandle> h) : handle_(std::move(h)) {}
asio::awaitable<Result<BiStream>> Connection::open_bi() { co_return not_ready(); }
asio::awaitable<Result<BiStream>> Connection::accept_bi() { co_return not_ready(); }
PublicKey Connection::remote_id() const { return {}; }
std::string Connection::alpn() const { return {}; }
void Connection::close(std::uint64_t) {}
Result<void> Connection::closed_reason() const { return not_ready(); }

Incoming::Incoming(std::shared_ptr<detail::ConnectionImpl> c) : conn_(std::move(c)) {}
asio::awaitable<Result<Connection>> Incoming::complete() { co_return not_ready(); }

Endpoint::Builder& Endpoint::Builder::secret_key(SecretKey k) { key_ = std::move(k); return *this; }
Endpoint::Builder& Endpoint::Builder::alpns(std::vector<std::string> a) { alpns_ = std::move(a); return *this; }
Endpoint::Builder& Endpoint::Builder::bind_addr(asio::ip::udp::endpoint a) { bind_addr_ = a; return *this; }
Endpoint::Builder& Endpoint::Builder::idle_timeout(std::chrono::milliseconds t) { idle_timeout_ = t; return *this; }
Endpoint::Builder& Endpoint::Builder::handshake_timeout(std::chrono::milliseconds t) { handshake_timeout_ = t; return *this; }
asio::awaitable<Result<Endpoint>> Endpoint::Builder::bind() {
    co_return bind(co_await asio::this_coro::executor);
}
Result<Endpoint> Endpoint::Builder::bind(asio::any_io_executor) { return not_ready(); }
Endpoint::Builder Endpoint::builder() { return {}; }
Endpoint::Endpoint(std::shared_ptr<detail::EndpointHandle> h) : handle_(std::move(h)) {}
PublicKey Endpoint::id() const { return {}; }
NodeAddr Endpoint::node_addr() const { return {}; }
asio::ip::udp::endpoint Endpoint::local_endpoint() const { return {}; }
asio::awaitable<Result<Connection>> Endpoint::connect(NodeAddr, std::string_view) { co_return not_ready(); }
asio::awaitable<std::optional<Incoming>> Endpoint::accept() { co_return std::nullopt; }
void Endpoint::close() {}

}  // namespace qov::p2p
