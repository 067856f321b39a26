// Endpoint and its Builder.
#include <qov/p2p/endpoint.hpp>

#include "api_support.hpp"
#include "connection_impl.hpp"
#include "endpoint_impl.hpp"
#include "handles.hpp"

#include <boost/asio/this_coro.hpp>

namespace qov::p2p {

namespace asio = boost::asio;
using namespace detail;

namespace {

std::string describe(const asio::ip::udp::endpoint& ep) {
    auto a = ep.address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace

// Like the other setters, this only stores its value and returns the builder for chaining; a bad
// protocol name or a zero stream limit is reported by bind, not here.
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

Endpoint::Builder& Endpoint::Builder::raw_public_keys(bool on) {
    raw_public_keys_ = on;
    return *this;
}

asio::awaitable<Result<Endpoint>> Endpoint::Builder::bind() {
    // The endpoint runs on the executor of the coroutine that awaits this call.
    co_return bind(co_await asio::this_coro::executor);
}

// The settings are copied out, not moved, so the builder keeps them afterwards. With no key set,
// each call generates a new one, and so a new identity.
Result<Endpoint> Endpoint::Builder::bind(asio::any_io_executor ex) {
    // TLS carries each ALPN name behind a one-byte length, hence 255. An empty list passes, as
    // only the names in it are checked.
    for (const auto& a : alpns_)
        if (a.empty() || a.size() > 255)
            return fail(errc::invalid_data, "application protocol names must be 1 to 255 bytes");
    if (limits_.streams_per_connection == 0)
        return fail(errc::invalid_data, "a connection must allow at least one stream at a time");
    // Values are matched by position, so their order must follow EndpointConfig.
    EndpointConfig cfg{key_ ? *key_ : SecretKey::generate(),
                       alpns_,
                       idle_timeout_,
                       handshake_timeout_,
                       limits_,
                       resumption_,
                       raw_public_keys_};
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
    // An endpoint without a handle answers with an empty value here and in the two getters below,
    // instead of failing.
    return handle_ ? handle_->ep->id() : PublicKey();
}

NodeAddr Endpoint::node_addr() const {
    return handle_ ? handle_->ep->node_addr() : NodeAddr{};
}

asio::ip::udp::endpoint Endpoint::local_endpoint() const {
    return handle_ ? handle_->ep->local_endpoint() : asio::ip::udp::endpoint{};
}

// Dials the direct addresses one after another, never in parallel, and returns the first
// connection whose handshake succeeds. The view in alpn is read again for each address, so its
// characters must outlive the whole operation.
asio::awaitable<Result<Connection>> Endpoint::connect(NodeAddr addr, std::string_view alpn) {
    if (!handle_) co_return detached("endpoint");
    // This copy keeps the implementation alive while the coroutine is suspended.
    auto ep = handle_->ep;
    if (ep->closed()) co_return fail(errc::closed, "endpoint is closed");
    if (alpn.empty() || alpn.size() > 255)
        co_return fail(errc::invalid_data, "application protocol names must be 1 to 255 bytes");
    // Past this check the loop runs at least once, and every pass either returns or records a
    // failure, so the final return always has a real error.
    if (addr.direct_addresses.empty())
        co_return fail(errc::invalid_data, "no direct address to dial " + addr.id.to_string());
    // A failure names every address tried and what each gave, in the order tried.
    Error last;
    std::string tried;
    // The text grows with each address, but the code is that of the latest failure. Two failures
    // read "connect A: x; B: y" with the code of B.
    const auto failed_at = [&](const asio::ip::udp::endpoint& a, std::error_code code, const std::string& why) {
        tried += (tried.empty() ? "" : "; ") + describe(a) + ": " + why;
        last = Error(code, "connect " + tried);
    };
    for (const auto& a : addr.direct_addresses) {
        // The connection uses the converted address, while error texts show the one the caller
        // gave.
        auto to = ep->sendable(a);
        if (!to) {
            failed_at(a, make_error_code(errc::invalid_data), "address family not usable from this socket");
            continue;
        }
        auto conn = std::make_shared<ConnectionImpl>(ep, false, *to);
        // A setup failure ends the whole call with its own error, before the connection is
        // registered with the endpoint.
        if (auto r = conn->init_client(*ep, addr.id, alpn); !r) co_return std::unexpected(r.error());
        ep->add_client(conn, conn->cids());
        auto handle = std::make_shared<ConnectionHandle>(conn);
        auto start = [conn](Waiter<Result<void>> w) {
            // The waiter is added before the start, in one strand handler, so a handshake that
            // fails at once still finds it.
            on_strand(conn, [w = std::move(w)](ConnectionImpl& c) mutable {
                c.wait_handshake(std::move(w));
                c.start();
            });
        };
        // The weak pointer keeps this hook from prolonging the connection's life. The error it
        // closes with is not timed_out, so a wait that ends with it also ends the loop instead of
        // dialling the next address.
        auto cancel = [w = std::weak_ptr(conn)] {
            if (auto c = w.lock())
                on_strand(std::move(c), [](ConnectionImpl& c) {
                    c.close(0, Error(std::make_error_code(std::errc::operation_canceled), "connect cancelled"));
                });
        };
        auto r = co_await await_engine<Result<void>>(start, cancel);
        if (r) co_return Connection(std::move(handle));
        failed_at(a, r.error().code, r.error().message);
        // A refusal (wrong identity, no common protocol) would repeat on every address.
        if (r.error().code != make_error_code(errc::timed_out)) break;
    }
    co_return std::unexpected(last);
}

// An empty result means there is no handle or the wait ended without a connection, so an accept
// loop can stop on it.
asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
    if (!handle_) co_return std::nullopt;
    auto ep = handle_->ep;
    auto start = [ep](Waiter<std::optional<std::shared_ptr<ConnectionImpl>>> w) { ep->accept(std::move(w)); };
    auto cancel = [w = std::weak_ptr(ep)] {
        if (auto ep = w.lock()) ep->cancel_accept();
    };
    auto r = co_await await_engine<std::optional<std::shared_ptr<ConnectionImpl>>>(start, cancel);
    if (!r) co_return std::nullopt;
    co_return Incoming(std::make_shared<ConnectionHandle>(std::move(*r)));
}

// The handle stays set, so a later connect gets past its handle check and is turned away by
// closed().
void Endpoint::close() {
    if (handle_) handle_->ep->close();
}

}  // namespace qov::p2p
