#include <qov/p2p/endpoint.hpp>

#include "harness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <numeric>
#include <string>

namespace qov::p2p::test {
namespace {

using asio::awaitable;
using asio::use_awaitable;
const std::string alpn = "qov-test/0";

// Reads until the peer's FIN; returns what arrived and the error that ended it.
awaitable<std::pair<std::string, boost::system::error_code>> read_all(RecvStream& r) {
    std::string out;
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await r.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        out.append(buf, n);
        if (ec) co_return std::pair{out, ec};
    }
}

// Echoes every stream of every connection back to the sender, then finishes it.
awaitable<void> echo_server(Endpoint ep) {
    while (auto incoming = co_await ep.accept()) {
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](Incoming in) -> awaitable<void> {
                auto conn = co_await in.complete();
                if (!conn) co_return;
                while (true) {
                    auto s = co_await conn->accept_bi();
                    if (!s) co_return;
                    asio::co_spawn(
                        co_await asio::this_coro::executor,
                        [](BiStream s) -> awaitable<void> {
                            char buf[16384];
                            for (;;) {
                                auto [ec, n] = co_await s.recv.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
                                if (n) {
                                    auto [wec, wn] = co_await asio::async_write(s.send, asio::buffer(buf, n), asio::as_tuple(use_awaitable));
                                    if (wec) co_return;
                                }
                                if (ec) break;
                            }
                            co_await s.send.finish();
                        }(std::move(*s)),
                        asio::detached);
                }
            }(std::move(*incoming)),
            asio::detached);
    }
}

class EndpointTest : public ::testing::Test {
protected:
    Runtime rt;

    Endpoint bind_server(std::vector<std::string> alpns = {alpn}) {
        auto ep = Endpoint::builder().alpns(std::move(alpns)).bind(rt.executor());
        EXPECT_TRUE(ep.has_value()) << ep.error().message;
        return std::move(*ep);
    }
    Endpoint bind_client() {
        auto ep = Endpoint::builder().bind(rt.executor());
        EXPECT_TRUE(ep.has_value()) << ep.error().message;
        return std::move(*ep);
    }
    Endpoint start_echo() {
        auto server = bind_server();
        asio::co_spawn(rt.io(), echo_server(server), asio::detached);
        return server;
    }
};

TEST_F(EndpointTest, HandshakeAndEcho) {
    auto server = start_echo();
    auto client = bind_client();
    auto addr = server.node_addr();
    ASSERT_FALSE(addr.direct_addresses.empty());
    EXPECT_TRUE(addr.direct_addresses.front().address().is_loopback());
    EXPECT_EQ(addr.id, server.id());

    auto result = rt.run([&]() -> awaitable<std::string> {
        auto conn = co_await client.connect(addr, alpn);
        if (!conn) co_return "connect: " + conn.error().message;
        if (conn->remote_id() != server.id()) co_return "wrong remote id";
        if (conn->alpn() != alpn) co_return "wrong alpn " + conn->alpn();
        auto s = co_await conn->open_bi();
        if (!s) co_return "open_bi: " + s.error().message;
        co_await asio::async_write(s->send, asio::buffer(std::string("hello")), use_awaitable);
        co_await s->send.finish();
        auto [text, ec] = co_await read_all(s->recv);
        if (ec != asio::error::eof) co_return "read ended with " + ec.message();
        co_return text;
    }());
    EXPECT_EQ(result, "hello");
}

}  // namespace
}  // namespace qov::p2p::test
