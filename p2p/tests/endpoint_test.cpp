#include <qov/p2p/endpoint.hpp>

#include <qov/testing/fault_relay.hpp>
#include <qov/testing/harness.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>

namespace qov::p2p {
namespace {

using namespace qov::testing;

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

// Echoes every stream of every connection back to the sender, then finishes it. `on_connection` sees each
// connection once its handshake is complete, before any of its streams is answered.
awaitable<void> echo_server(Endpoint ep, std::function<void(const Connection&)> on_connection = {}) {
    while (auto incoming = co_await ep.accept()) {
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](Incoming in, std::function<void(const Connection&)> on_connection) -> awaitable<void> {
                auto conn = co_await in.complete();
                if (!conn) co_return;
                if (on_connection) on_connection(*conn);
                while (true) {
                    auto s = co_await conn->accept_bi();
                    if (!s) co_return;
                    asio::co_spawn(
                        co_await asio::this_coro::executor,
                        [](BiStream s) -> awaitable<void> {
                            char buf[16384];
                            for (;;) {
                                auto [ec, n] =
                                    co_await s.recv.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
                                if (n) {
                                    auto [wec, wn] = co_await asio::async_write(s.send, asio::buffer(buf, n),
                                                                                asio::as_tuple(use_awaitable));
                                    if (wec) co_return;
                                }
                                if (ec) break;
                            }
                            co_await s.send.finish();
                        }(std::move(*s)),
                        asio::detached);
                }
            }(std::move(*incoming), on_connection),
            asio::detached);
    }
}

class EndpointTest : public ::testing::Test {
protected:
    Runtime rt;

    Endpoint bind_server(std::vector<std::string> alpns = {alpn}) {
        auto ep = Endpoint::builder().bind_addr(loopback_any).alpns(std::move(alpns)).bind(rt.executor());
        EXPECT_TRUE(ep.has_value()) << ep.error().message;
        return std::move(*ep);
    }
    Endpoint bind_client() {
        auto ep = Endpoint::builder().bind_addr(loopback_any).bind(rt.executor());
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

std::string pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Sends `data` on a fresh stream while reading the echo; returns the echo.
awaitable<std::string> exchange(Connection& conn, std::string data) {
    using namespace asio::experimental::awaitable_operators;
    auto s = co_await conn.open_bi();
    if (!s) co_return "open_bi: " + s.error().message;
    auto writer = [](SendStream& out, std::string data) -> awaitable<std::string> {
        auto [ec, n] = co_await asio::async_write(out, asio::buffer(data), asio::as_tuple(use_awaitable));
        if (ec) co_return "write: " + ec.message();
        auto f = co_await out.finish();
        if (!f) co_return "finish: " + f.error().message;
        co_return "";
    };
    auto [werr, got] = co_await (writer(s->send, std::move(data)) && read_all(s->recv));
    if (!werr.empty()) co_return werr;
    if (got.second != asio::error::eof) co_return "read: " + got.second.message();
    co_return got.first;
}

TEST_F(EndpointTest, DialWithWrongIdFailsWithClearError) {
    auto server = start_echo();
    auto client = bind_client();
    auto other = SecretKey::generate().public_key();
    // Named, not a braced temporary in the co_await (g++ 12: see "Coroutines and g++ 12" in README.md).
    NodeAddr wrong{other, server.node_addr().direct_addresses};
    auto r = rt.run([&]() -> awaitable<Result<Connection>> { co_return co_await client.connect(wrong, alpn); }());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, make_error_code(errc::refused));
    EXPECT_NE(r.error().message.find("server identity mismatch: expected " + other.to_string() + ", got " +
                                     server.id().to_string()),
              std::string::npos)
        << r.error().message;
}

TEST_F(EndpointTest, ClientOfferingOnlyAnotherProtocolIsRefused) {
    auto server = bind_server();
    auto client = bind_client();
    auto r = rt.run([&]() -> awaitable<std::pair<Result<Connection>, Result<Connection>>> {
        using namespace asio::experimental::awaitable_operators;
        auto serve = [](Endpoint server) -> awaitable<Result<Connection>> {
            auto in = co_await server.accept();
            if (!in) co_return fail(errc::closed, "no incoming connection");
            co_return co_await in->complete();
        };
        auto dial = [](Endpoint client, NodeAddr addr) -> awaitable<Result<Connection>> {
            co_return co_await client.connect(addr, "other/1");
        };
        auto [a, b] = co_await (serve(server) && dial(client, server.node_addr()));
        co_return std::pair{std::move(a), std::move(b)};
    }());
    ASSERT_FALSE(r.second.has_value());
    EXPECT_EQ(r.second.error().code, make_error_code(errc::refused)) << r.second.error().message;
    EXPECT_NE(r.second.error().message.find("alert 120"), std::string::npos) << r.second.error().message;
    EXPECT_FALSE(r.first.has_value()) << "the server completed a connection without a common protocol";
}

TEST_F(EndpointTest, BindReportsTheAddressAndTheSystemError) {
    auto first = Endpoint::builder().bind_addr(loopback_any).bind(rt.executor());
    ASSERT_TRUE(first.has_value());
    auto taken = first->local_endpoint();
    EXPECT_EQ(first->node_addr().direct_addresses, std::vector{taken});
    auto second = Endpoint::builder().bind_addr(taken).bind(rt.executor());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "bind 127.0.0.1:" + std::to_string(taken.port()) + ": Address already in use");
}

TEST_F(EndpointTest, ConnectTriesTheDirectAddressesInOrderAndNamesEachThatFailed) {
    auto server = start_echo();
    auto client = Endpoint::builder().bind_addr(loopback_any).handshake_timeout(500ms).bind(rt.executor());
    ASSERT_TRUE(client.has_value());
    // Loopback ports with nothing behind them.
    const auto dead_address = [&] {
        auto dead = Endpoint::builder().bind_addr(loopback_any).bind(rt.executor());
        EXPECT_TRUE(dead.has_value());
        const auto at = dead->local_endpoint();
        dead->close();
        return at;
    };
    const auto dead1 = dead_address(), dead2 = dead_address();
    const auto dial = [&](NodeAddr addr) {
        return rt.run([&]() -> awaitable<std::string> {
            auto conn = co_await client->connect(addr, alpn);
            if (!conn) co_return "connect: " + conn.error().message;
            co_return co_await exchange(*conn, "via a later address");
        }());
    };

    // A dead address, then the server's own.
    NodeAddr addr{server.id(), {dead1}};
    for (auto& a : server.node_addr().direct_addresses) addr.direct_addresses.push_back(a);
    EXPECT_EQ(dial(addr), "via a later address");

    // Only dead ones: the failure says what each gave.
    const auto named = [](const asio::ip::udp::endpoint& at) {
        return at.address().to_string() + ":" + std::to_string(at.port()) + ": handshake timed out after 500 ms";
    };
    EXPECT_EQ(dial(NodeAddr{server.id(), {dead1, dead2}}), "connect: connect " + named(dead1) + "; " + named(dead2));
}

TEST_F(EndpointTest, MebibyteBothWaysOnOneStreamAndManyConcurrentStreams) {
    auto server = start_echo();
    auto client = bind_client();
    auto big = pattern(1 << 20, 1);
    auto r = rt.run([&]() -> awaitable<std::string> {
        auto conn = co_await client.connect(server.node_addr(), alpn);
        if (!conn) co_return "connect: " + conn.error().message;
        if (co_await exchange(*conn, big) != big) co_return "1 MiB echo differs";
        std::atomic<int> done{0}, bad{0};
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 100; ++i)
            asio::co_spawn(
                ex,
                [](Connection c, std::string data, std::atomic<int>& done, std::atomic<int>& bad) -> awaitable<void> {
                    if (co_await exchange(c, data) != data) ++bad;
                    ++done;
                }(*conn, pattern(10000 + i, i + 2), done, bad),
                asio::detached);
        asio::steady_timer t(ex);
        while (done < 100) {
            t.expires_after(5ms);
            co_await t.async_wait(use_awaitable);
        }
        co_return bad == 0 ? "" : std::to_string(bad.load()) + " streams echoed wrong data";
    }());
    EXPECT_EQ(r, "");
}

// Completions come back on each handler's own executor: a coroutine on a strand resumes on that strand (the
// library calls a handler in place only when its executor is the connection's own), and a thread outside the
// I/O threads can drive a stream with futures.
TEST_F(EndpointTest, CompletionsRunOnTheHandlersOwnExecutor) {
    auto server = start_echo();
    auto client = bind_client();
    auto conn = rt.run(
        [&]() -> awaitable<Result<Connection>> { co_return co_await client.connect(server.node_addr(), alpn); }());
    ASSERT_TRUE(conn.has_value()) << conn.error().message;

    auto strand = asio::make_strand(rt.io());
    std::atomic<int> off_strand{0};
    std::vector<std::future<std::string>> echoes;
    for (int i = 0; i < 8; ++i)
        echoes.push_back(asio::co_spawn(
            strand,
            [](Connection c, std::string data, decltype(strand) strand,
               std::atomic<int>& off) -> awaitable<std::string> {
                auto s = co_await c.open_bi();
                if (!strand.running_in_this_thread()) ++off;
                if (!s) co_return "open_bi: " + s.error().message;
                co_await asio::async_write(s->send, asio::buffer(data), use_awaitable);
                if (!strand.running_in_this_thread()) ++off;
                co_await s->send.finish();
                if (!strand.running_in_this_thread()) ++off;
                std::string got;
                char buf[4096];
                for (;;) {
                    auto [ec, n] = co_await s->recv.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
                    if (!strand.running_in_this_thread()) ++off;
                    got.append(buf, n);
                    if (ec) break;
                }
                co_return got == data ? "" : "echo differs";
            }(*conn, pattern(20000 + i, i), strand, off_strand),
            asio::use_future));
    for (auto& e : echoes) {
        ASSERT_EQ(e.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(e.get(), "");
    }
    EXPECT_EQ(off_strand.load(), 0);

    // This thread runs no I/O: its operations start here and complete through their futures.
    auto s = rt.run([&]() -> awaitable<Result<BiStream>> { co_return co_await conn->open_bi(); }());
    ASSERT_TRUE(s.has_value()) << s.error().message;
    const auto data = pattern(50000, 99);
    auto written = asio::async_write(s->send, asio::buffer(data), asio::use_future);
    ASSERT_EQ(written.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(written.get(), data.size());
    ASSERT_TRUE(rt.run(s->send.finish()).has_value());
    std::string got;
    std::vector<char> buf(8192);
    for (;;) {
        // A plain callback has no executor of its own: it runs on the stream's.
        std::promise<std::pair<boost::system::error_code, std::size_t>> done;
        auto part = done.get_future();
        s->recv.async_read_some(asio::buffer(buf), [&done](boost::system::error_code ec, std::size_t n) {
            done.set_value({ec, n});
        });
        ASSERT_EQ(part.wait_for(30s), std::future_status::ready);
        auto [ec, n] = part.get();
        got.append(buf.data(), n);
        if (ec) {
            EXPECT_EQ(ec, asio::error::eof);
            break;
        }
    }
    EXPECT_EQ(got, data);
}

// One side's halves: the server reads the client's data to EOF, answers, and finishes.
TEST_F(EndpointTest, FinReadsAsEofOnBothHalvesAndAcknowledgedCompletes) {
    auto server = bind_server();
    auto client = bind_client();
    auto r = rt.run([&]() -> awaitable<std::string> {
        using namespace asio::experimental::awaitable_operators;
        auto serve = [](Endpoint ep) -> awaitable<std::string> {
            auto in = co_await ep.accept();
            auto conn = co_await in->complete();
            if (!conn) co_return "complete: " + conn.error().message;
            auto s = co_await conn->accept_bi();
            if (!s) co_return "accept_bi: " + s.error().message;
            auto [got, ec] = co_await read_all(s->recv);
            if (got != "question" || ec != asio::error::eof) co_return "server read " + got + " / " + ec.message();
            // EOF stays EOF.
            char c;
            auto [ec2, n2] = co_await s->recv.async_read_some(asio::buffer(&c, 1), asio::as_tuple(use_awaitable));
            if (ec2 != asio::error::eof || n2 != 0) co_return "second read after EOF: " + ec2.message();
            // The half-closed stream still carries the answer.
            co_await asio::async_write(s->send, asio::buffer(std::string("answer")), use_awaitable);
            if (auto f = co_await s->send.finish(); !f) co_return "finish: " + f.error().message;
            if (auto a = co_await s->send.acknowledged(); !a) co_return "acknowledged: " + a.error().message;
            auto [wec, wn] =
                co_await asio::async_write(s->send, asio::buffer(std::string("late")), asio::as_tuple(use_awaitable));
            if (!wec) co_return "write after finish succeeded";
            co_await conn->accept_bi();  // until the client goes away
            co_return "";
        };
        auto ask = [](Endpoint ep, NodeAddr addr) -> awaitable<std::string> {
            auto conn = co_await ep.connect(addr, alpn);
            if (!conn) co_return "connect: " + conn.error().message;
            auto s = co_await conn->open_bi();
            co_await asio::async_write(s->send, asio::buffer(std::string("question")), use_awaitable);
            if (auto f = co_await s->send.finish(); !f) co_return "finish: " + f.error().message;
            auto [got, ec] = co_await read_all(s->recv);
            if (got != "answer" || ec != asio::error::eof) co_return "client read " + got + " / " + ec.message();
            co_return "";
        };
        auto [a, b] = co_await (serve(server) && ask(client, server.node_addr()));
        co_return a + b;
    }());
    EXPECT_EQ(r, "");
}

// try_write takes a whole buffer or nothing: never more than the send buffer holds, never after finish, and
// what it takes keeps its place among async writes.
TEST_F(EndpointTest, TryWriteTakesAllOrNothingInOrderWithAsyncWrites) {
    auto server = start_echo();
    auto client = bind_client();
    auto r = rt.run([&]() -> awaitable<std::string> {
        auto conn = co_await client.connect(server.node_addr(), alpn);
        if (!conn) co_return "connect: " + conn.error().message;
        auto s = co_await conn->open_bi();
        if (!s) co_return "open_bi: " + s.error().message;
        std::string sent;
        int taken = 0;
        for (unsigned i = 0; i < 200; ++i) {
            const std::string piece = pattern(100 + i, i);
            // Refused only while another thread holds the connection: the async write then waits its turn.
            if (s->send.try_write(asio::buffer(piece)))
                ++taken;
            else
                co_await asio::async_write(s->send, asio::buffer(piece), use_awaitable);
            sent += piece;
        }
        const std::string too_large(3 << 20, 'x');
        if (s->send.try_write(asio::buffer(too_large))) co_return "took more than the send buffer holds";
        if (taken == 0) co_return "never took a write at once";
        if (auto f = co_await s->send.finish(); !f) co_return "finish: " + f.error().message;
        if (s->send.try_write(asio::buffer(std::string("late")))) co_return "took a write after finish";
        auto [echoed, ec] = co_await read_all(s->recv);
        if (ec != asio::error::eof) co_return "read ended with " + ec.message();
        if (echoed != sent) co_return "echoed " + std::to_string(echoed.size()) + " bytes out of order or not all";
        co_return "";
    }());
    EXPECT_EQ(r, "");
}

// A reader whose peer goes away in any manner gets an end, never a hang.
TEST_F(EndpointTest, PeerReleasingStreamOrConnectionEndsTheReader) {
    auto server = bind_server();
    auto client = bind_client();
    struct Case {
        const char* name;
        int action;  // 0 drop send half unfinished, 1 reset, 2 close connection, 3 drop connection and streams
        // A released send half is finished, so data written before the release still arrives whole.
        bool eof;  // whether the reader sees a clean EOF rather than an error
    };
    for (auto c : {Case{"drop send half", 0, true}, Case{"reset", 1, false}, Case{"close connection", 2, false},
                   Case{"drop everything", 3, true}}) {
        auto r = rt.run([&]() -> awaitable<std::string> {
            using namespace asio::experimental::awaitable_operators;
            auto serve = [](Endpoint ep, int action) -> awaitable<void> {
                auto in = co_await ep.accept();
                auto conn = co_await in->complete();
                auto s = co_await conn->accept_bi();
                co_await asio::async_write(s->send, asio::buffer(std::string("partial")), use_awaitable);
                asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
                co_await t.async_wait(use_awaitable);
                if (action == 1) s->send.reset(7);
                if (action == 2) conn->close();
                // Leaving the scope releases the halves and the connection.
            };
            auto read = [](Endpoint ep, NodeAddr addr) -> awaitable<std::pair<std::string, boost::system::error_code>> {
                auto conn = co_await ep.connect(addr, alpn);
                auto s = co_await conn->open_bi();
                co_await asio::async_write(s->send, asio::buffer(std::string("go")), use_awaitable);
                co_return co_await read_all(s->recv);
            };
            auto got = co_await (serve(server, c.action) && read(client, server.node_addr()));
            if (got.first != "partial") co_return std::string(c.name) + ": read " + got.first;
            if (c.eof != (got.second == asio::error::eof))
                co_return std::string(c.name) + ": read ended with " + got.second.message();
            co_return "";
        }());
        EXPECT_EQ(r, "");
    }
}

TEST_F(EndpointTest, ReleasingAnUnreadRecvStreamStopsTheWriter) {
    auto server = bind_server();
    auto client = bind_client();
    auto r = rt.run([&]() -> awaitable<std::string> {
        using namespace asio::experimental::awaitable_operators;
        auto serve = [](Endpoint ep) -> awaitable<std::string> {
            auto in = co_await ep.accept();
            auto conn = co_await in->complete();
            auto s = co_await conn->accept_bi();
            auto chunk = pattern(64 * 1024, 3);
            // Keep writing: the peer's STOP_SENDING must turn into a failed write.
            for (int i = 0; i < 10000; ++i) {
                auto [ec, n] = co_await asio::async_write(s->send, asio::buffer(chunk), asio::as_tuple(use_awaitable));
                if (ec) co_return "";
            }
            co_return "writes kept succeeding";
        };
        auto drop = [](Endpoint ep, NodeAddr addr) -> awaitable<Connection> {
            auto conn = co_await ep.connect(addr, alpn);
            auto s = co_await conn->open_bi();
            co_await asio::async_write(s->send, asio::buffer(std::string("go")), use_awaitable);
            char buf[100];
            co_await s->recv.async_read_some(asio::buffer(buf), use_awaitable);
            co_return std::move(*conn);  // the stream halves are released here, the connection kept
        };
        auto [err, conn] = co_await (serve(server) && drop(client, server.node_addr()));
        co_return err;
    }());
    EXPECT_EQ(r, "");
}

// A reader that has what it wanted lets its half go before the writer's FIN: no STOP_SENDING reaches the
// writer (a released half sends one, failing the writer with "peer stopped reading"), whose half then ends
// acknowledged when it finishes.
TEST_F(EndpointTest, ALetGoRecvStreamLetsTheWriterEndAcknowledged) {
    auto server = bind_server();
    auto client = bind_client();
    auto r = rt.run([&]() -> awaitable<std::string> {
        using namespace asio::experimental::awaitable_operators;
        auto serve = [](Endpoint ep) -> awaitable<std::string> {
            auto in = co_await ep.accept();
            auto conn = co_await in->complete();
            if (!conn) co_return "complete: " + conn.error().message;
            auto s = co_await conn->accept_bi();
            if (!s) co_return "accept_bi: " + s.error().message;
            co_await asio::async_write(s->send, asio::buffer(std::string("answer")), use_awaitable);
            asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
            auto first = co_await (s->send.stopped() || t.async_wait(asio::as_tuple(use_awaitable)));
            if (first.index() == 0) {
                const auto& stopped = std::get<0>(first);
                co_return "the half ended before its FIN: " + (stopped ? "" : stopped.error().message);
            }
            if (auto f = co_await s->send.finish(); !f) co_return "finish: " + f.error().message;
            if (auto a = co_await s->send.acknowledged(); !a) co_return "acknowledged: " + a.error().message;
            co_return "";
        };
        auto take = [](Endpoint ep, NodeAddr addr) -> awaitable<std::pair<std::string, Connection>> {
            auto conn = co_await ep.connect(addr, alpn);
            auto s = co_await conn->open_bi();
            co_await asio::async_write(s->send, asio::buffer(std::string("go")), use_awaitable);
            std::string got(6, '\0');
            co_await asio::async_read(s->recv, asio::buffer(got), use_awaitable);
            s->recv.let_go();
            // Kept until the server is done with the stream.
            asio::steady_timer t(co_await asio::this_coro::executor, 600ms);
            co_await t.async_wait(use_awaitable);
            co_return std::pair{got, std::move(*conn)};
        };
        auto [err, taken] = co_await (serve(server) && take(client, server.node_addr()));
        co_return taken.first == "answer" ? err : "read " + taken.first;
    }());
    EXPECT_EQ(r, "");
}

// The peer answers, finishes and stops reading while this side lets its half go: however the peer's
// STOP_SENDING and the release's FIN fall, the stream ends alone and the connection carries on.
TEST_F(EndpointTest, AStreamStoppedWhileItsFinWaitsToLeaveEndsAloneNotItsConnection) {
    auto server = bind_server();
    auto client = bind_client();
    constexpr int rounds = 500;
    auto r = rt.run(
        [&]() -> awaitable<std::string> {
            using namespace asio::experimental::awaitable_operators;
            auto serve = [](Endpoint ep) -> awaitable<std::string> {
                auto in = co_await ep.accept();
                auto conn = co_await in->complete();
                if (!conn) co_return "complete: " + conn.error().message;
                for (int i = 0;; ++i) {
                    auto s = co_await conn->accept_bi();
                    if (!s)
                        co_return i == rounds + 1 ? "" : "accept_bi " + std::to_string(i) + ": " + s.error().message;
                    char c;
                    co_await s->recv.async_read_some(asio::buffer(&c, 1), asio::as_tuple(use_awaitable));
                    co_await asio::async_write(s->send, asio::buffer(std::string("answer")),
                                               asio::as_tuple(use_awaitable));
                    co_await s->send.finish();
                    s->recv.stop();
                }
            };
            auto ask = [](Endpoint ep, NodeAddr addr) -> awaitable<std::string> {
                auto conn = co_await ep.connect(addr, alpn);
                if (!conn) co_return "connect: " + conn.error().message;
                for (int i = 0; i <= rounds; ++i) {
                    auto s = co_await conn->open_bi();
                    if (!s) co_return "open_bi " + std::to_string(i) + ": " + s.error().message;
                    auto [wec, wn] = co_await asio::async_write(s->send, asio::buffer(std::string("ask")),
                                                                asio::as_tuple(use_awaitable));
                    if (wec && i == rounds) co_return "last write: " + wec.message();
                    auto [got, ec] = co_await read_all(s->recv);
                    if (got != "answer")
                        co_return "round " + std::to_string(i) + " read '" + got + "' / " + ec.message();
                    if (auto why = conn->closed_reason(); !why) co_return "connection ended: " + why.error().message;
                    // The halves are released here, the send half unfinished, at varying times around the
                    // round trip in which the peer acknowledges the reset its STOP_SENDING drew.
                    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(20 * (i % 16)));
                    co_await t.async_wait(use_awaitable);
                }
                conn->close();
                co_return "";
            };
            auto [a, b] = co_await (serve(server) && ask(client, server.node_addr()));
            co_return a + b;
        }(),
        60s);
    EXPECT_EQ(r, "");
}

TEST_F(EndpointTest, EndpointCloseEndsAcceptAndThePeersAcceptBi) {
    auto server = bind_server();
    auto client = bind_client();
    auto r = rt.run([&]() -> awaitable<std::string> {
        using namespace asio::experimental::awaitable_operators;
        auto conn = co_await client.connect(server.node_addr(), alpn);
        if (!conn) co_return "connect: " + conn.error().message;
        auto in = co_await server.accept();
        auto sconn = co_await in->complete();
        if (!sconn) co_return "complete: " + sconn.error().message;
        auto wait_accept = [](Endpoint ep) -> awaitable<bool> { co_return (co_await ep.accept()).has_value(); };
        auto wait_bi = [](Connection c) -> awaitable<Result<BiStream>> { co_return co_await c.accept_bi(); };
        auto closer = [](Endpoint ep) -> awaitable<int> {
            asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
            co_await t.async_wait(use_awaitable);
            ep.close();
            co_return 0;
        };
        auto [accepted, bi, unused] = co_await (wait_accept(server) && wait_bi(*conn) && closer(server));
        if (accepted) co_return "accept yielded a connection after close";
        if (bi) co_return "peer's accept_bi succeeded";
        if (bi.error().code != make_error_code(errc::closed)) co_return "peer saw " + bi.error().message;
        if ((co_await server.accept()).has_value()) co_return "accept after close";
        co_return "";
    }());
    EXPECT_EQ(r, "");
}

std::size_t open_fds() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

TEST_F(EndpointTest, ConnectionsOpenedAndDroppedDoNotAccumulate) {
    auto server = start_echo();
    auto client = bind_client();
    auto run_batch = [&](int count) {
        return rt.run([&, count]() -> awaitable<std::string> {
            for (int i = 0; i < count; ++i) {
                auto conn = co_await client.connect(server.node_addr(), alpn);
                if (!conn) co_return "connect: " + conn.error().message;
                if (co_await exchange(*conn, "ping") != "ping") co_return "echo failed";
            }
            // Let both sides finish closing.
            asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
            co_await t.async_wait(use_awaitable);
            co_return "";
        }());
    };
    ASSERT_EQ(run_batch(20), "");
    auto fds = open_fds();
    auto heap = mallinfo2().uordblks;
    ASSERT_EQ(run_batch(200), "");
    EXPECT_LE(open_fds(), fds);
    auto grown = static_cast<long long>(mallinfo2().uordblks) - static_cast<long long>(heap);
    // Each leaked connection would cost tens of KiB on both sides; allow allocator noise only.
    EXPECT_LT(grown, 512 * 1024) << "heap grew by " << grown << " bytes over 200 connections";
}

TEST_F(EndpointTest, TransfersSurviveLossDuplicationReorderingAndCorruption) {
    auto server = start_echo();
    auto client = bind_client();
    Relay relay(server.node_addr().direct_addresses.front(),
                Faults{.drop = 0.10, .duplicate = 0.05, .reorder = 0.10, .corrupt = 0.03});
    auto big = pattern(1 << 20, 9);
    // The coroutine lambda captures the address, not the relay (g++ 12: see "Coroutines and g++ 12" in README.md).
    auto via = NodeAddr{server.id(), {relay.address()}};
    auto r = rt.run(
        [&]() -> awaitable<std::string> {
            auto conn = co_await client.connect(via, alpn);
            if (!conn) co_return "connect: " + conn.error().message;
            if (co_await exchange(*conn, big) != big) co_return "1 MiB echo differs";
            for (int i = 0; i < 100; ++i) {
                auto msg = pattern(100 + i, 100 + i);
                if (co_await exchange(*conn, msg) != msg) co_return "small exchange " + std::to_string(i) + " differs";
            }
            co_return "";
        }(),
        120s);
    EXPECT_EQ(r, "");
    EXPECT_GT(relay.forwarded(), 0u);
}

// ---- Caps on what peers may hold ----

// A connection that is known to work: connected, and one stream echoed on it. `closed` then says why a
// connection that the server closed right after its handshake ended.
struct Dialled {
    std::optional<Connection> conn;
    std::string error;  // empty when the echo came back
};

awaitable<Dialled> dial(Endpoint& client, NodeAddr addr) {
    auto conn = co_await client.connect(addr, alpn);
    if (!conn) co_return Dialled{std::nullopt, conn.error().message};
    auto echoed = co_await exchange(*conn, "ping");
    if (echoed == "ping") co_return Dialled{std::move(*conn), ""};
    // A connection refused after its handshake fails its first exchange; the close says why.
    auto reason = conn->closed_reason();
    co_return Dialled{std::nullopt, reason ? echoed : reason.error().message};
}

// Dials until a connection works, a bounded number of times: the server learns of a close a moment later.
awaitable<Dialled> dial_until_accepted(Endpoint& client, NodeAddr addr) {
    Dialled last;
    for (int i = 0; i < 100; ++i) {
        last = co_await dial(client, addr);
        if (last.conn) co_return last;
        asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
        co_await pause.async_wait(use_awaitable);
    }
    co_return last;
}

Endpoint bind_on(Runtime& rt, const char* ip) {
    auto ep = Endpoint::builder().bind_addr({asio::ip::make_address(ip), 0}).bind(rt.executor());
    if (!ep) throw std::runtime_error(std::string("bind ") + ip + ": " + ep.error().message);
    return std::move(*ep);
}

// Each cap set to 3: a fourth connection is refused with the reason, by the peer's stack rather than a
// timeout; the connections held and a peer the cap does not concern still work; and once one of the
// three closes, a new one is accepted. Each kind of refusal is logged once however often it happens.
TEST_F(EndpointTest, ConnectionsPastACapAreRefusedWithTheReason) {
    enum class Other { address, key };  // what the peer that must still get in differs in
    struct Case {
        const char* name;
        ConnectionLimits limits;
        Other other;
        std::string refused;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"per address",
         {.per_address = 3},
         Other::address,
         "connection refused by peer: too many connections from this address",
         "p2p endpoint refused 1 connection (too many connections from this address, at most 3)"},
        {"per key",
         {.per_peer = 3},
         Other::key,
         "connection refused by peer: too many connections from this key",
         "p2p endpoint refused 1 connection (too many connections from this key, at most 3)"},
        {"in all",
         {.total = 3},
         Other::address,
         "connection refused by peer: too many connections",
         "p2p endpoint refused 1 connection (too many connections, at most 3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = Endpoint::builder().bind_addr(loopback_any).alpns({alpn}).limits(c.limits).bind(rt.executor());
        ASSERT_TRUE(server.has_value()) << server.error().message;
        asio::co_spawn(rt.io(), echo_server(*server), asio::detached);
        const NodeAddr addr = server->node_addr();
        auto phone = bind_on(rt, "127.0.0.2");
        auto other = bind_on(rt, c.other == Other::address ? "127.0.0.3" : "127.0.0.2");

        std::vector<Connection> held;
        for (int i = 0; i < 3; ++i) {
            auto d = rt.run(dial(phone, addr));
            ASSERT_TRUE(d.conn.has_value()) << d.error;
            held.push_back(std::move(*d.conn));
        }
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < 2; ++i) {
            auto extra = rt.run(dial(phone, addr));
            EXPECT_FALSE(extra.conn.has_value());
            EXPECT_TRUE(extra.error.ends_with(c.refused)) << extra.error;
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log.starts_with(c.log)) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

        for (auto& conn : held) EXPECT_EQ(rt.run(exchange(conn, "still")), "still");
        if (c.limits.total == 3) {
            EXPECT_FALSE(rt.run(dial(other, addr)).conn.has_value());
        } else {
            EXPECT_EQ(rt.run(dial(other, addr)).error, "");
        }

        held.front().close();
        held.erase(held.begin());
        auto again = rt.run(dial_until_accepted(phone, addr));
        EXPECT_TRUE(again.conn.has_value()) << again.error;
        server->close();
    }
}

// ---- Resumption ----

// What each end of a dialled connection saw of the other. The dial makes one call, so the tickets a host
// sends right after its handshake are in when it returns.
struct Seen {
    std::string error;
    bool client_resumed = false, server_resumed = false;
    PublicKey client_saw, server_saw;
};

class ResumptionTest : public EndpointTest {
protected:
    // A host whose every connection is reported to `last_`.
    Endpoint start_host(bool resumption = true, bool raw_public_keys = true) {
        auto ep = Endpoint::builder()
                      .bind_addr(loopback_any)
                      .alpns({alpn})
                      .resumption(resumption)
                      .raw_public_keys(raw_public_keys)
                      .bind(rt.executor());
        EXPECT_TRUE(ep.has_value()) << ep.error().message;
        asio::co_spawn(rt.io(),
                       echo_server(*ep,
                                   [this](const Connection& c) {
                                       std::lock_guard lock(mu_);
                                       last_ = {c.remote_id(), c.resumed()};
                                   }),
                       asio::detached);
        return std::move(*ep);
    }
    Seen dial(Endpoint& client, NodeAddr addr) {
        {
            std::lock_guard lock(mu_);
            last_.reset();
        }
        auto d = rt.run(p2p::dial(client, addr));
        Seen seen;
        if (!d.conn) {
            seen.error = d.error;
            return seen;
        }
        seen.client_resumed = d.conn->resumed();
        seen.client_saw = d.conn->remote_id();
        std::lock_guard lock(mu_);
        if (!last_) {
            seen.error = "the host reported no connection";
            return seen;
        }
        std::tie(seen.server_saw, seen.server_resumed) = *last_;
        return seen;
    }

private:
    std::mutex mu_;
    std::optional<std::pair<PublicKey, bool>> last_;
};

// A phone that dialled a host before resumes, and each end still knows the other by its proven key: the
// host sees the phone that holds the ticket, never another phone's key, and the phone sees the host it dialled.
TEST_F(ResumptionTest, ResumedConnectionsKnowTheSamePeersAsFullOnes) {
    auto host = start_host();
    auto a = bind_client(), b = bind_client();
    struct Step {
        Endpoint* phone;
        bool resumed;
    };
    const std::vector<Step> steps = {{&a, false}, {&a, true}, {&b, false}, {&a, true}, {&b, true}, {&b, true}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("dial " + std::to_string(i));
        auto seen = dial(*steps[i].phone, host.node_addr());
        ASSERT_EQ(seen.error, "");
        EXPECT_EQ(seen.client_resumed, steps[i].resumed);
        EXPECT_EQ(seen.server_resumed, steps[i].resumed);
        EXPECT_EQ(seen.client_saw, host.id());
        EXPECT_EQ(seen.server_saw, steps[i].phone->id());
    }
}

// With resumption off at either end every handshake is a full one, and nothing else changes.
TEST_F(ResumptionTest, OffAtEitherEndMeansFullHandshakes) {
    for (auto [phone_on, host_on] : {std::pair{false, true}, std::pair{true, false}}) {
        SCOPED_TRACE(phone_on ? "host without resumption" : "phone without resumption");
        auto host = start_host(host_on);
        auto phone = Endpoint::builder().bind_addr(loopback_any).resumption(phone_on).bind(rt.executor());
        ASSERT_TRUE(phone.has_value());
        for (int i = 0; i < 2; ++i) {
            auto seen = dial(*phone, host.node_addr());
            ASSERT_EQ(seen.error, "");
            EXPECT_FALSE(seen.client_resumed);
            EXPECT_FALSE(seen.server_resumed);
            EXPECT_EQ(seen.server_saw, phone->id());
        }
    }
}

// A ticket is kept under the id that was dialled and only offered when that id is dialled again. Dialling
// another id at the host's address, or the host's id at another host's address, is refused as a wrong
// identity, exactly as without a ticket; the ticket still resumes with its own host afterwards.
TEST_F(ResumptionTest, ATicketIsOnlyGoodForTheIdThatWasDialled) {
    auto host = start_host();
    auto other_host = start_host();
    auto phone = bind_client();
    ASSERT_EQ(dial(phone, host.node_addr()).error, "");

    const auto stranger = SecretKey::generate().public_key();
    struct Case {
        const char* name;
        NodeAddr addr;
        PublicKey expected, got;
    };
    const std::vector<Case> cases = {
        {"another id at the host's address", {stranger, host.node_addr().direct_addresses}, stranger, host.id()},
        {"the host's id at another address",
         {host.id(), other_host.node_addr().direct_addresses},
         host.id(),
         other_host.id()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = dial(phone, c.addr);
        EXPECT_NE(seen.error.find("server identity mismatch: expected " + c.expected.to_string() + ", got " +
                                  c.got.to_string()),
                  std::string::npos)
            << seen.error;
    }
    auto seen = dial(phone, host.node_addr());
    ASSERT_EQ(seen.error, "");
    EXPECT_TRUE(seen.client_resumed);
    EXPECT_EQ(seen.server_saw, phone.id());
}

// Raw public keys on or off at either end: the phone still reaches the host and resumes with its ticket, each
// end knows the other by its key, and a host that is not the id dialled is refused, whichever kind of key it
// presented.
TEST_F(ResumptionTest, RawPublicKeysOnOrOffAtEitherEnd) {
    for (auto [phone_raw, host_raw] :
         {std::pair{true, true}, std::pair{false, true}, std::pair{true, false}, std::pair{false, false}}) {
        SCOPED_TRACE(std::string("phone raw keys ") + (phone_raw ? "on" : "off") + ", host raw keys " +
                     (host_raw ? "on" : "off"));
        auto host = start_host(true, host_raw);
        auto phone = Endpoint::builder().bind_addr(loopback_any).raw_public_keys(phone_raw).bind(rt.executor());
        ASSERT_TRUE(phone.has_value());
        for (bool resumed : {false, true}) {
            auto seen = dial(*phone, host.node_addr());
            ASSERT_EQ(seen.error, "");
            EXPECT_EQ(seen.client_resumed, resumed);
            EXPECT_EQ(seen.server_resumed, resumed);
            EXPECT_EQ(seen.client_saw, host.id());
            EXPECT_EQ(seen.server_saw, phone->id());
        }
        const auto stranger = SecretKey::generate().public_key();
        auto wrong = dial(*phone, {stranger, host.node_addr().direct_addresses});
        EXPECT_NE(wrong.error.find("server identity mismatch: expected " + stranger.to_string() + ", got " +
                                   host.id().to_string()),
                  std::string::npos)
            << wrong.error;
        host.close();
    }
}

// Streams past the connection's limit wait for the peer's credit instead of failing.
TEST_F(EndpointTest, StreamsPastTheLimitWaitForOneToEnd) {
    auto server = Endpoint::builder()
                      .bind_addr(loopback_any)
                      .alpns({alpn})
                      .limits({.streams_per_connection = 3})
                      .bind(rt.executor());
    ASSERT_TRUE(server.has_value()) << server.error().message;
    asio::co_spawn(rt.io(), echo_server(*server), asio::detached);
    auto client = bind_client();
    auto result = rt.run([&]() -> awaitable<std::string> {
        using namespace asio::experimental::awaitable_operators;
        auto conn = co_await client.connect(server->node_addr(), alpn);
        if (!conn) co_return "connect: " + conn.error().message;
        std::vector<BiStream> open;
        for (int i = 0; i < 3; ++i) {
            auto s = co_await conn->open_bi();
            if (!s) co_return "open_bi: " + s.error().message;
            co_await asio::async_write(s->send, asio::buffer(std::string("x")), use_awaitable);
            open.push_back(std::move(*s));
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        auto fourth = co_await (conn->open_bi() || timer.async_wait(use_awaitable));
        if (fourth.index() == 0) co_return "a fourth stream was opened";
        // One stream ends both ways; its credit comes back.
        co_await open.front().send.finish();
        auto [text, ec] = co_await read_all(open.front().recv);
        if (text != "x" || ec != asio::error::eof) co_return "echo: " + text + " / " + ec.message();
        timer.expires_after(10s);
        auto later = co_await (conn->open_bi() || timer.async_wait(use_awaitable));
        if (later.index() != 0) co_return "no stream credit came back";
        auto& s = std::get<0>(later);
        if (!s) co_return "open_bi after credit: " + s.error().message;
        co_return "";
    }());
    EXPECT_EQ(result, "");
}

TEST_F(EndpointTest, BlackHoleFailsConnectWithinTheHandshakeTimeout) {
    auto server = start_echo();
    auto client =
        Endpoint::builder().bind_addr(loopback_any).handshake_timeout(800ms).idle_timeout(600ms).bind(rt.executor());
    ASSERT_TRUE(client.has_value());
    Relay relay(server.node_addr().direct_addresses.front(), Faults{.black_hole = true});
    auto started = std::chrono::steady_clock::now();
    auto via = NodeAddr{server.id(), {relay.address()}};
    auto r = rt.run([&]() -> awaitable<Result<Connection>> { co_return co_await client->connect(via, alpn); }(), 20s);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, make_error_code(errc::timed_out)) << r.error().message;
    EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
    EXPECT_LT(took, 10s);
}

TEST_F(EndpointTest, SilencedPeerEndsTheConnectionAfterTheIdleTimeout) {
    auto server = start_echo();
    auto client =
        Endpoint::builder().bind_addr(loopback_any).handshake_timeout(2s).idle_timeout(700ms).bind(rt.executor());
    ASSERT_TRUE(client.has_value());
    Relay relay(server.node_addr().direct_addresses.front(), Faults{});
    auto via = NodeAddr{server.id(), {relay.address()}};
    Relay* silence = &relay;
    auto r = rt.run(
        [&]() -> awaitable<std::string> {
            auto conn = co_await client->connect(via, alpn);
            if (!conn) co_return "connect: " + conn.error().message;
            auto s = co_await conn->open_bi();
            co_await asio::async_write(s->send, asio::buffer(std::string("x")), use_awaitable);
            char c;
            co_await s->recv.async_read_some(asio::buffer(&c, 1), use_awaitable);
            silence->set_faults(Faults{.black_hole = true});
            auto [ec, n] = co_await s->recv.async_read_some(asio::buffer(&c, 1), asio::as_tuple(use_awaitable));
            if (ec != make_error_code(errc::timed_out)) co_return "read ended with " + ec.message();
            auto bi = co_await conn->accept_bi();
            if (bi || bi.error().code != make_error_code(errc::timed_out))
                co_return "accept_bi did not report the timeout";
            co_return "";
        }(),
        20s);
    EXPECT_EQ(r, "");
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_awaitable);
}

// The peer here has a short idle timeout and sends nothing of its own accord: only the holder's PINGs
// keep the connection, for as long as one of its holds lives, and from any handle it was taken.
TEST_F(EndpointTest, KeepAliveHoldsAQuietConnectionPastThePeersIdleTimeout) {
    constexpr auto idle = 500ms;
    auto server = bind_server();  // idle timeout of 30 s: the peer's shorter one is what counts
    auto client = Endpoint::builder().bind_addr(loopback_any).idle_timeout(idle).bind(rt.executor());
    ASSERT_TRUE(client.has_value());
    auto r = rt.run([&]() -> awaitable<std::string> {
        auto conn = co_await client->connect(server.node_addr(), alpn);
        if (!conn) co_return "connect: " + conn.error().message;
        auto incoming = co_await server.accept();
        auto held = co_await incoming->complete();
        if (!held) co_return "complete: " + held.error().message;
        auto s = co_await conn->open_bi();
        co_await asio::async_write(s->send, asio::buffer(std::string("x")), use_awaitable);
        auto accepted = co_await held->accept_bi();
        if (!accepted) co_return "accept_bi: " + accepted.error().message;

        auto from_connection = held->keep_alive();
        auto from_stream = std::make_optional(accepted->send.keep_alive());
        if (!from_connection || !*from_stream) co_return "a hold is empty";
        co_await sleep_for(3 * idle);
        // One hold left: still kept.
        from_stream.reset();
        co_await sleep_for(3 * idle);
        if (auto open = conn->closed_reason(); !open) co_return "ended while held: " + open.error().message;
        co_await asio::async_write(accepted->send, asio::buffer(std::string("y")), use_awaitable);
        char c = 0;
        co_await asio::async_read(s->recv, asio::buffer(&c, 1), use_awaitable);
        if (c != 'y') co_return "the stream lost its byte";

        // Nothing held: the connection ends at the idle timeout.
        { auto released = std::move(from_connection); }
        auto ended = co_await conn->accept_bi();
        if (ended) co_return "accept_bi succeeded";
        if (ended.error().code != make_error_code(errc::timed_out)) co_return "ended with " + ended.error().message;
        co_return "";
    }());
    EXPECT_EQ(r, "");
    EXPECT_FALSE(KeepAlive()) << "a default hold holds nothing";
    EXPECT_FALSE(SendStream().keep_alive());
}

// stopped() on a half with nothing to write: how each way of the peer leaving is reported, and that a
// cancelled wait leaves the half as it was.
TEST_F(EndpointTest, StoppedReportsEveryWayTheReaderLeaves) {
    auto server = bind_server();
    auto client = bind_client();
    enum class Leave { stop_reading, close_connection, reset_locally, finish_and_read, none };
    struct Case {
        const char* name;
        Leave leave;
        std::string expected;  // the reason's text; empty for success
    };
    const Case cases[] = {
        // The peer keeps its own sending half open: ngtcp2 tells nothing of the stop until the stream closes.
        {"peer stops reading", Leave::stop_reading, "peer stopped reading the stream"},
        {"peer closes the connection", Leave::close_connection, "connection closed by peer"},
        {"reset here", Leave::reset_locally, "stream reset locally"},
        {"finished and acknowledged", Leave::finish_and_read, ""},
        {"cancelled wait", Leave::none, "<cancelled>"},
    };
    for (const auto& c : cases) {
        auto r = rt.run([&]() -> awaitable<std::string> {
            using namespace asio::experimental::awaitable_operators;
            auto conn = co_await client.connect(server.node_addr(), alpn);
            if (!conn) co_return "connect: " + conn.error().message;
            auto incoming = co_await server.accept();
            auto sconn = co_await incoming->complete();
            if (!sconn) co_return "complete: " + sconn.error().message;
            auto s = co_await conn->open_bi();
            co_await asio::async_write(s->send, asio::buffer(std::string("go")), use_awaitable);
            auto served = co_await sconn->accept_bi();
            if (!served) co_return "accept_bi: " + served.error().message;
            char buf[2];
            co_await asio::async_read(served->recv, asio::buffer(buf), use_awaitable);

            auto leave = [](Leave how, BiStream& s, Connection& conn, SendStream& served) -> awaitable<void> {
                co_await sleep_for(50ms);  // mostly after the wait below has begun; either order must work
                switch (how) {
                    case Leave::stop_reading: s.recv.stop(5); break;
                    case Leave::close_connection: conn.close(); break;
                    case Leave::reset_locally: served.reset(3); break;
                    case Leave::finish_and_read: {
                        co_await served.finish();
                        char c;
                        co_await s.recv.async_read_some(asio::buffer(&c, 1), asio::as_tuple(use_awaitable));
                        break;
                    }
                    case Leave::none: break;
                }
            };
            auto waited = co_await ((served->send.stopped() || sleep_for(c.leave == Leave::none ? 300ms : 10s)) &&
                                    leave(c.leave, *s, *conn, served->send));
            std::string got;
            if (waited.index() == 1)
                got = "<cancelled>";
            else if (auto& stopped = std::get<0>(waited); stopped)
                got = "";
            else
                got = stopped.error().message;
            if (got != c.expected) co_return std::string(c.name) + ": got \"" + got + "\"";
            if (c.leave == Leave::none) {
                // Still a working half after the abandoned wait.
                co_await asio::async_write(served->send, asio::buffer(std::string("z")), use_awaitable);
                char z = 0;
                co_await asio::async_read(s->recv, asio::buffer(&z, 1), use_awaitable);
                if (z != 'z') co_return std::string(c.name) + ": the half no longer carries bytes";
            }
            co_return "";
        }());
        EXPECT_EQ(r, "");
    }
}

// One byte each way on a fresh stream, so that the client's handshake is confirmed.
awaitable<Result<Connection>> accept_one_exchange(Endpoint ep) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return fail(errc::closed, "no incoming connection");
    auto conn = co_await incoming->complete();
    if (!conn) co_return conn;
    auto s = co_await conn->accept_bi();
    if (!s) co_return std::unexpected(s.error());
    char c;
    co_await asio::async_read(s->recv, asio::buffer(&c, 1), use_awaitable);
    co_await asio::async_write(s->send, asio::buffer(&c, 1), use_awaitable);
    co_return conn;
}

awaitable<Result<Connection>> connect_one_exchange(Endpoint ep, NodeAddr to) {
    auto conn = co_await ep.connect(std::move(to), alpn);
    if (!conn) co_return conn;
    auto s = co_await conn->open_bi();
    if (!s) co_return std::unexpected(s.error());
    char c = 'p';
    co_await asio::async_write(s->send, asio::buffer(&c, 1), use_awaitable);
    co_await asio::async_read(s->recv, asio::buffer(&c, 1), use_awaitable);
    co_return conn;
}

// A server that dropped a connection while the peer could not hear its close answers the peer's
// next packet with a stateless reset: the peer learns at once instead of after its idle timeout.
TEST_F(EndpointTest, ForgottenConnectionEndsAtOnceByStatelessReset) {
    using namespace asio::experimental::awaitable_operators;
    auto server = bind_server();
    auto client = bind_client();  // idle timeout of 30 s: the reset, not the timeout, must end it
    Relay relay(server.node_addr().direct_addresses.front(), Faults{});
    auto via = NodeAddr{server.id(), {relay.address()}};
    Relay* path = &relay;
    auto r = rt.run(
        [&]() -> awaitable<std::string> {
            auto [server_side, conn] = co_await (accept_one_exchange(server) && connect_one_exchange(client, via));
            if (!conn) co_return "client side: " + conn.error().message;
            if (!server_side) co_return "server side: " + server_side.error().message;

            // The close never reaches the client; once the server has forgotten the connection the
            // path works again.
            path->set_faults(Faults{.black_hole = true});
            server_side->close();
            { auto gone = std::move(*server_side); }
            // A closed connection stays known for three probe timeouts, two seconds at the most.
            asio::steady_timer wait(co_await asio::this_coro::executor, 2200ms);
            co_await wait.async_wait(use_awaitable);
            path->set_faults(Faults{});

            auto s = co_await conn->open_bi();
            if (!s) co_return "open_bi: " + s.error().message;
            auto [wec, wn] =
                co_await asio::async_write(s->send, asio::buffer(std::string(200, 'q')), asio::as_tuple(use_awaitable));
            (void)wn;
            char c;
            asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
            auto ended = co_await (s->recv.async_read_some(asio::buffer(&c, 1), asio::as_tuple(use_awaitable)) ||
                                   limit.async_wait(asio::as_tuple(use_awaitable)));
            if (ended.index() == 1) co_return "no reset within 5 s";
            auto [ec, n] = std::get<0>(ended);
            (void)n;
            if (!ec && !wec) co_return "the forgotten connection still answered";
            auto bi = co_await conn->accept_bi();
            if (bi) co_return "accept_bi succeeded on a reset connection";
            if (bi.error().message.find("no longer knows this connection") == std::string::npos)
                co_return "connection ended with: " + bi.error().message;
            co_return "";
        }(),
        20s);
    EXPECT_EQ(r, "");
}

// Handshakes from addresses that never answer (forged ones, as far as the server can tell) hold
// server state only up to a small bound; past it a client must prove its address with a Retry
// round trip, which a genuine one does without noticing.
TEST_F(EndpointTest, HandshakesFromForgedAddressesAreBoundedAndGenuineClientsStillConnect) {
    auto server = bind_server();
    auto accepted = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(
        rt.io(),
        [](Endpoint ep, std::shared_ptr<std::atomic<int>> n) -> awaitable<void> {
            while (auto incoming = co_await ep.accept()) {
                ++*n;
                asio::co_spawn(
                    co_await asio::this_coro::executor,
                    [](Incoming in) -> awaitable<void> { (void)co_await in.complete(); }(std::move(*incoming)),
                    asio::detached);
            }
        }(server, accepted),
        asio::detached);
    // The relay passes every client packet on and none of the server's back: the server's state
    // for these can only end at its handshake timeout.
    Relay relay(server.node_addr().direct_addresses.front(), Faults{.mute_server = true});
    auto via = NodeAddr{server.id(), {relay.address()}};
    constexpr int FORGED = 300;
    auto dialler = Endpoint::builder().bind_addr(loopback_any).handshake_timeout(3s).bind(rt.executor());
    ASSERT_TRUE(dialler.has_value());
    auto client = bind_client();
    auto r = rt.run(
        [](Endpoint forger, NodeAddr via, Endpoint genuine, NodeAddr direct,
           std::shared_ptr<std::atomic<int>> accepted) -> awaitable<std::string> {
            auto ex = co_await asio::this_coro::executor;
            auto failures = std::make_shared<std::atomic<int>>(0);
            for (int i = 0; i < FORGED; ++i)
                asio::co_spawn(
                    ex,
                    [](Endpoint ep, NodeAddr to, std::shared_ptr<std::atomic<int>> f) -> awaitable<void> {
                        if (!co_await ep.connect(std::move(to), alpn)) ++*f;
                    }(forger, via, failures),
                    asio::detached);
            asio::steady_timer t(ex);
            for (int i = 0; i < 100 && accepted->load() < 64; ++i) {
                t.expires_after(20ms);
                co_await t.async_wait(use_awaitable);
            }
            if (accepted->load() < 64)
                co_return "only " + std::to_string(accepted->load()) + " handshakes reached the server";
            // The server is at its bound now: a genuine client is asked for a Retry round trip.
            auto conn = co_await genuine.connect(std::move(direct), alpn);
            if (!conn) co_return "genuine client: " + conn.error().message;
            t.expires_after(4s);
            co_await t.async_wait(use_awaitable);
            if (failures->load() != FORGED) co_return std::to_string(failures->load()) + " forged handshakes failed";
            co_return "";
        }(*dialler, via, client, server.node_addr(), accepted),
        30s);
    EXPECT_EQ(r, "");
    EXPECT_LE(accepted->load(), 64 + 1) << "server state for unanswered handshakes is not bounded";
}

// A dial abandoned by its caller (here: a time limit of the caller's own) ends at once, not at
// the handshake timeout; so does a wait for an incoming connection.
TEST_F(EndpointTest, CancelledConnectEndsAtOnce) {
    auto server = start_echo();
    auto client = bind_client();  // handshake timeout of 10 s
    Relay relay(server.node_addr().direct_addresses.front(), Faults{.black_hole = true});
    auto via = NodeAddr{server.id(), {relay.address()}};
    auto started = std::chrono::steady_clock::now();
    auto r = rt.run(
        [](Endpoint ep, NodeAddr to) -> awaitable<std::string> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer limit(co_await asio::this_coro::executor, 300ms);
            auto first = co_await (ep.connect(std::move(to), alpn) || limit.async_wait(asio::as_tuple(use_awaitable)));
            if (first.index() != 1) co_return "connect finished before the limit";
            // The same for a wait for the next incoming connection.
            limit.expires_after(300ms);
            auto next = co_await (ep.accept() || limit.async_wait(asio::as_tuple(use_awaitable)));
            co_return next.index() == 1 ? "" : "accept finished before the limit";
        }(client, via),
        20s);
    EXPECT_EQ(r, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A client speaking a QUIC version the endpoint does not know is told which one it does.
TEST_F(EndpointTest, UnknownVersionIsAnsweredWithVersionNegotiation) {
    auto server = bind_server();
    asio::ip::udp::socket sock(rt.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A long header with version 0x1a2a3a4a, 8-byte ids and a padded body of Initial size.
    std::vector<std::uint8_t> pkt(1200, 0);
    const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8,  1,  2,  3,  4,  5, 6,
                                 7,    8,    8,    9,    10,   11, 12, 13, 14, 15, 16};
    std::copy(std::begin(head), std::end(head), pkt.begin());
    sock.send_to(asio::buffer(pkt), server.node_addr().direct_addresses.front());
    std::array<std::uint8_t, 1500> in{};
    sock.non_blocking(true);
    std::size_t n = 0;
    for (int i = 0; i < 200 && n == 0; ++i) {
        boost::system::error_code ec;
        n = sock.receive(asio::buffer(in), 0, ec);
        if (ec) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(n, 7u + 16u + 4u) << "no version negotiation packet";
    EXPECT_EQ(in[0] & 0x80, 0x80);
    EXPECT_EQ((std::array<std::uint8_t, 4>{in[1], in[2], in[3], in[4]}), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    // Ids come back swapped: the packet's destination is our source id, and the other way round.
    EXPECT_EQ(in[5], 8);
    EXPECT_TRUE(std::equal(in.begin() + 6, in.begin() + 14, head + 15));
    EXPECT_EQ(in[14], 8);
    EXPECT_TRUE(std::equal(in.begin() + 15, in.begin() + 23, head + 6));
    bool offers_v1 = false;
    for (std::size_t off = 23; off + 4 <= n; off += 4)
        offers_v1 = offers_v1 || (in[off] == 0 && in[off + 1] == 0 && in[off + 2] == 0 && in[off + 3] == 1);
    EXPECT_TRUE(offers_v1);
}

// Datagrams in odd shapes, as the socket layer hands them over (in batches on Linux, one by one elsewhere):
// empty ones, a burst longer than one read, and one larger than a receive slot, which must be dropped whole.
// Read cut short, that one would still look like a packet of an unknown version and be answered.
TEST_F(EndpointTest, EmptyBurstAndOversizedDatagramsAreDroppedAndWhatFollowsIsAnswered) {
    auto server = bind_server();
    const auto to = server.node_addr().direct_addresses.front();
    asio::ip::udp::socket sock(rt.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A long header of version 0x1a2a3a4a whose destination id starts with `tag`, padded to `size`.
    const auto probe = [](std::uint8_t tag, std::size_t size) {
        std::vector<std::uint8_t> pkt(size, 0);
        const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8,  tag, 2,  3,  4,  5, 6,
                                     7,    8,    8,    9,    10,   11, 12,  13, 14, 15, 16};
        std::copy(std::begin(head), std::end(head), pkt.begin());
        return pkt;
    };
    const std::vector<std::uint8_t> empty;
    for (int i = 0; i < 100; ++i) sock.send_to(asio::buffer(empty), to);
    sock.send_to(asio::buffer(probe(0xaa, 9500)), to);  // beyond a jumbo frame, the largest datagram taken
    sock.send_to(asio::buffer(probe(0xbb, 1200)), to);

    // The answers echo the destination id as their source id, at byte 15; they come in the order sent.
    std::array<std::uint8_t, 1500> in{};
    sock.non_blocking(true);
    bool answered_oversized = false, answered_last = false;
    for (int i = 0; i < 500 && !answered_last; ++i) {
        boost::system::error_code ec;
        const std::size_t n = sock.receive(asio::buffer(in), 0, ec);
        if (ec) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (n < 16) continue;
        answered_oversized = answered_oversized || in[15] == 0xaa;
        answered_last = in[15] == 0xbb;
    }
    EXPECT_TRUE(answered_last) << "the datagram after the burst was not answered";
    EXPECT_FALSE(answered_oversized) << "a datagram larger than a receive slot was read cut short and answered";

    // And the endpoint still serves a real connection.
    asio::co_spawn(rt.io(), echo_server(server), asio::detached);
    auto client = bind_client();
    auto echoed = rt.run([&]() -> awaitable<std::string> {
        auto conn = co_await client.connect(server.node_addr(), alpn);
        if (!conn) co_return "connect: " + conn.error().message;
        auto s = co_await conn->open_bi();
        if (!s) co_return "open: " + s.error().message;
        co_await asio::async_write(s->send, asio::buffer(std::string("after the junk")), use_awaitable);
        co_await s->send.finish();
        co_return (co_await read_all(s->recv)).first;
    }());
    EXPECT_EQ(echoed, "after the junk");
}

// A handler that throws leaves io_context::run to the code that called it, as Asio's own handlers do. Here the
// handler is called by the wake-up that brought its bytes in; once run is called again the endpoint goes on
// receiving, and the same connection answers the next call.
TEST_F(EndpointTest, AHandlerThatThrowsLeavesRunAndTheEndpointGoesOn) {
    auto server = start_echo();
    asio::io_context io;  // driven here, so that what a handler throws comes out where the test sees it
    auto client = Endpoint::builder().bind_addr(loopback_any).bind(io.get_executor());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    std::optional<Connection> conn;
    std::optional<BiStream> first;
    std::array<char, 16> buf{};
    bool started = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            auto c = co_await client->connect(server.node_addr(), alpn);
            if (!c) co_return;
            conn = std::move(*c);
            auto s = co_await conn->open_bi();
            if (!s) co_return;
            first = std::move(*s);
            // Waiting before the answer can come: the wake-up that brings it calls the handler.
            first->recv.async_read_some(asio::buffer(buf), [](boost::system::error_code, std::size_t) {
                throw std::runtime_error("handler failed");
            });
            co_await asio::async_write(first->send, asio::buffer(std::string("first")), use_awaitable);
            co_await first->send.finish();
            started = true;
        },
        asio::detached);

    std::optional<std::string> second;
    int thrown = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!second && std::chrono::steady_clock::now() < deadline) {
        try {
            io.run_for(10ms);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "handler failed");
            if (++thrown == 1)
                asio::co_spawn(
                    io, [&]() -> awaitable<void> { second = co_await exchange(*conn, "second"); }, asio::detached);
        }
        io.restart();
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(thrown, 1);
    EXPECT_EQ(second.value_or("no answer: the endpoint stopped receiving"), "second");
    first.reset();
    conn.reset();
    client->close();
    io.run_for(100ms);
}

}  // namespace
}  // namespace qov::p2p
