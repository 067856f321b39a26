/*
 * Parses and prints the address of the metrics page, and serves that page over HTTP. listen binds
 * the socket on the caller's thread; start then hands the status source and an accept loop to a
 * strand, and the loop spawns one coroutine per connection. The coroutines, the map of open
 * streams and the stop flag are touched on that strand alone, so they need no lock. The coroutines
 * share ownership of the state, so it can outlive the MetricsServer object. stop closes the
 * sockets, which wakes pending reads, writes and accepts with an error.
 */
#include "metrics.hpp"

#include <cstdint>
#include <exception>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <qov/p2p/node_addr.hpp>

#include "cli.hpp"

namespace qov::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so the loops below can end on it quietly.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
// After a failed accept (out of descriptors, say) the next try waits, rather than spinning on the error.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(100);

}  // namespace

Result<tcp::endpoint> parse_metrics_address(std::string_view text) {
    // Digits alone are taken as a port here, so "70000" fails as a port out of range and never
    // reaches the socket address parser. Empty text does go to that parser, which decides on it.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
        const auto port = parse_number(text, 65535);
        if (!port) return fail(errc::invalid_data, "\"" + std::string(text) + "\" is not a port from 0 to 65535");
        return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(*port));
    }
    auto addr = parse_socket_address(text);
    if (!addr) return std::unexpected(addr.error());
    return tcp::endpoint(addr->address(), addr->port());
}

std::string metrics_url(const tcp::endpoint& where) {
    return "http://" + p2p::address_text({where.address(), where.port()}) + "/metrics";
}

// Everything here is used on `strand` only: the acceptor, the open streams, and the flag that stop sets.
struct MetricsServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor ex, MetricsLimits limits_in)
        : strand(asio::make_strand(ex)), acceptor(strand), limits(limits_in) {}

    // Must stay declared before the acceptor: members are built in declaration order, and the
    // acceptor is built from the strand.
    asio::strand<asio::any_io_executor> strand;
    tcp::acceptor acceptor;
    StatusFn status;
    MetricsLimits limits;
    bool stopped = false;
    // Keys the map, so that a finished connection can erase its own entry and no other.
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<beast::tcp_stream>> open;

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        asio::steady_timer backoff(strand);
        while (!stopped) {
            auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
            // stop may have run while the accept was pending. A socket that still came through is
            // closed by its destructor here, not served.
            if (stopped) break;
            if (ec) {
                if (ec == asio::error::operation_aborted) break;
                backoff.expires_after(ACCEPT_BACKOFF);
                co_await backoff.async_wait(as_tuple_awaitable);
                continue;
            }
            // Past the cap the client is closed at once: a scraper retries, and a flood holds nothing.
            if (open.size() >= limits.connections) {
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
            const std::uint64_t id = next_id++;
            // The accepted socket inherits the acceptor's executor, so this stream's reads, writes
            // and timeouts also complete on the strand.
            auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
            // Entered before the coroutine starts, so that the cap counts the connection and stop
            // can close it from this moment.
            open.emplace(id, stream);
            // The handler's copy of self keeps the state alive until the coroutine has first run
            // and taken its own.
            asio::co_spawn(strand, serve(id, stream), [self](std::exception_ptr) {});
        }
    }

    asio::awaitable<void> serve(std::uint64_t id, std::shared_ptr<beast::tcp_stream> stream) {
        auto self = shared_from_this();
        // Lives across requests: bytes read past the end of one request are the start of the next
        // one on a kept connection.
        beast::flat_buffer buffer;
        for (;;) {
            // A parser takes one message only, so each request gets a new one. With empty_body a
            // request that carries a body is a read error, which closes the connection without an
            // answer.
            http::request_parser<http::empty_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
            // The timeout covers the whole request, so a client that trickles its header cannot keep the
            // connection past it.
            stream->expires_after(limits.read_timeout);
            auto [read_ec, read_n] = co_await http::async_read(*stream, buffer, parser, as_tuple_awaitable);
            if (read_ec || stopped) break;
            const auto& request = parser.get();
            http::response<http::string_body> response;
            response.version(request.version());
            response.keep_alive(request.keep_alive());
            response.set(http::field::server, "link-host");
            std::string_view target(request.target().data(), request.target().size());
            // The query is cut off before the comparison, so "/metrics?x=1" is answered like
            // "/metrics".
            if (const auto query = target.find('?'); query != std::string_view::npos) target = target.substr(0, query);
            if (target != "/metrics") {
                response.result(http::status::not_found);
                response.set(http::field::content_type, "text/plain; charset=utf-8");
                response.body() = "not found: the metrics are at /metrics\n";
            } else if (request.method() != http::verb::get) {
                response.result(http::status::method_not_allowed);
                response.set(http::field::allow, "GET");
                response.set(http::field::content_type, "text/plain; charset=utf-8");
                response.body() = "method not allowed: GET only\n";
            } else {
                try {
                    // Gathering may suspend for a while, and stop may run in the meantime; hence
                    // the second look at the flag before writing.
                    response.body() = prometheus_text(co_await status());
                    response.result(http::status::ok);
                    response.set(http::field::content_type, CONTENT_TYPE);
                } catch (const std::exception&) {
                    response.result(http::status::internal_server_error);
                    response.set(http::field::content_type, "text/plain; charset=utf-8");
                    response.body() = "the host's status could not be gathered\n";
                    response.keep_alive(false);
                }
            }
            if (stopped) break;
            // Sets the length field from the body, so it has to follow the last change to the
            // body. Without it a client on a kept connection could not tell where the answer ends.
            response.prepare_payload();
            stream->expires_after(limits.read_timeout);
            auto [write_ec, write_n] = co_await http::async_write(*stream, response, as_tuple_awaitable);
            if (write_ec || !response.keep_alive()) break;
        }
        boost::system::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream->close();
        // Frees the place under the connection cap. The error, stop and end of keep-alive exits
        // from the loop all lead here.
        open.erase(id);
    }

    void stop() {
        if (stopped) return;
        stopped = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        // Closing only queues the waiting coroutines' completions on the strand, so none of them
        // erases its entry while this loop walks the map.
        for (auto& [id, stream] : open) stream->close();
    }
};

MetricsServer::MetricsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does not wait: the posted stop holds the state itself and runs later on the strand.
MetricsServer::~MetricsServer() {
    stop();
}

Result<std::shared_ptr<MetricsServer>> MetricsServer::listen(asio::any_io_executor ex, const tcp::endpoint& where,
                                                             MetricsLimits limits) {
    auto impl = std::make_shared<Impl>(std::move(ex), limits);
    auto& acceptor = impl->acceptor;
    boost::system::error_code ec;
    // Captures ec by reference, so the message carries the error of the step that has just failed.
    const auto failed = [&](std::string_view step) {
        return fail(errc::invalid_data,
                    "metrics: cannot " + std::string(step) + " " + metrics_url(where) + ": " + ec.message());
    };
    if (acceptor.open(where.protocol(), ec); ec) return failed("open a socket for");
    // Lets a restarted host take its port back from connections still in TIME_WAIT; a live listener still
    // holds it.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return failed("set up");
    if (acceptor.bind(where, ec); ec) return failed("listen at");
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed("listen at");
    return std::shared_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

tcp::endpoint MetricsServer::local_endpoint() const {
    boost::system::error_code ec;
    // Gives the port the system picked when listen was asked for port 0. On an error, such as a
    // closed acceptor, the result is a default endpoint.
    return impl_->acceptor.local_endpoint(ec);
}

void MetricsServer::start(StatusFn status) {
    // The status source is stored in the same strand job that spawns the loop, so no request can
    // be served before it is set.
    asio::post(impl_->strand, [impl = impl_, status = std::move(status)]() mutable {
        impl->status = std::move(status);
        asio::co_spawn(impl->strand, impl->accept_loop(), [impl](std::exception_ptr) {});
    });
}

void MetricsServer::stop() {
    asio::post(impl_->strand, [impl = impl_] { impl->stop(); });
}

}  // namespace qov::tools
