// LinkClient against a real host on loopback: one kept connection for many calls at once, a new one once
// the old has gone, follows that share it, and no second try of a request that may have reached the host.

#include <qov/client/link_client.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <qov/host/link.hpp>
#include <qov/proto/frame.hpp>

#include <qov/testing/harness.hpp>
#include <qov/testing/result_printer.hpp>
#include <qov/testing/scenario.hpp>
#include <qov/testing/temp_folder.hpp>

namespace qov::client {
namespace {

namespace asio = boost::asio;
using namespace qov::host;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qov::testing::Runtime;
using qov::testing::TempFolder;
using qov::testing::loopback::TOKEN;

const asio::ip::address LOOPBACK = asio::ip::make_address("127.0.0.1");

// Bounded only to turn a hang into a failure.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

template <class T>
T get(std::future<T>& future, std::chrono::seconds limit = 30s) {
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("call still running");
    return future.get();
}

// A link host on 127.0.0.1 with the loopback scenario's back-ends. Its key and port are given, so that a
// test can start another where a phone already dials; its stores are in `root`.
class Host {
public:
    Host(Runtime& rt, const fs::path& root, const p2p::SecretKey& key, std::uint16_t port = 0,
         p2p::ConnectionLimits caps = {}, std::shared_ptr<const SendFn> send = nullptr) {
        history = stores::HistoryStore::open(root).value();
        spool = stores::SpoolStore::open(root).value();
        follow = FollowHub::create(rt.executor(), "qov-not-invoked-in-tests");
        LinkState state = qov::testing::loopback::make_state(history, spool, follow);
        if (send) state.send = std::move(send);
        // The socket of a host closed just before may take a moment to let its port go.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            auto bound = p2p::Endpoint::builder()
                             .secret_key(key)
                             .alpns({std::string(proto::ALPN)})
                             .bind_addr({LOOPBACK, port})
                             .limits(caps)
                             .bind(rt.executor());
            if (bound) {
                endpoint = *bound;
                break;
            }
            if (port == 0 || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("bind host: " + bound.error().message);
            std::this_thread::sleep_for(10ms);
        }
        addr = endpoint.node_addr();
        // A pool of its own, rather than the library's process-wide one: its jobs are over when the host is,
        // so none of them resumes a call of this host after the test's io_context is gone.
        asio::co_spawn(rt.executor(), serve(endpoint, std::move(state), blocking.get_executor()), asio::detached);
        idle = spool.use_count();
    }
    ~Host() {
        endpoint.close();
        blocking.join();
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Tasks of the host's: one per connection and one per stream (each holds the state, so the spool).
    long tasks() const { return spool.use_count() - idle; }
    std::size_t history_size(const std::string& endpoint) const { return history->fetch(endpoint, 0).value().size(); }

    asio::thread_pool blocking{4};
    std::shared_ptr<stores::HistoryStore> history;
    std::shared_ptr<stores::SpoolStore> spool;
    std::shared_ptr<FollowHub> follow;
    p2p::Endpoint endpoint;
    p2p::NodeAddr addr;
    long idle = 0;
};

LinkClient client_of(Runtime& rt, const Host& host, LinkClientOptions options = {std::chrono::seconds(20)}) {
    return LinkClient::create(rt.executor(), host.addr, TOKEN, options, asio::ip::udp::endpoint{LOOPBACK, 0}).value();
}

asio::awaitable<Result<void>> ping(LinkClient& client) {
    auto pong = co_await client.ping();
    if (!pong) co_return std::unexpected(pong.error());
    co_return Result<void>{};
}

asio::awaitable<Result<proto::result::SendResult>> send(LinkClient& client, std::string msg_id) {
    co_return co_await client.send("star-1", "phone", "{\"msg-id\":\"" + msg_id + "\"}", "hello");
}

class LinkClientTest : public ::testing::Test {
protected:
    TempFolder folder;
    Runtime rt;
    p2p::SecretKey key = p2p::SecretKey::generate();
};

// The host lets this phone hold one connection at a time: a call that dialled a connection of its own, as
// concurrent first calls would, is refused.
TEST_F(LinkClientTest, ManyCallsInFlightShareOneConnection) {
    Host host(rt, folder.path(), key, 0, {.per_peer = 1});
    auto client = client_of(rt, host);
    EXPECT_FALSE(client.connected());

    constexpr int CALLS = 64;
    auto worker = [](LinkClient& client, int n) -> asio::awaitable<Result<void>> {
        if (auto pinged = co_await ping(client); !pinged) co_return pinged;
        auto sent = co_await send(client, "m-" + std::to_string(n));
        if (!sent) co_return std::unexpected(sent.error());
        auto listed = co_await client.list_endpoints();
        if (!listed) co_return std::unexpected(listed.error());
        co_return Result<void>{};
    };
    std::vector<std::future<Result<void>>> calls;
    for (int n = 0; n < CALLS; ++n) calls.push_back(asio::co_spawn(rt.io(), worker(client, n), asio::use_future));
    for (auto& call : calls) {
        auto done = get(call);
        EXPECT_TRUE(done) << done.error().message;
    }
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(host.history_size("star-1"), std::size_t{CALLS});
    // Every stream's task has ended; the connection's own goes on.
    EXPECT_TRUE(wait_until([&] { return host.tasks() == 1; })) << host.tasks() << " host tasks";
}

// The host closes every connection and a new one takes its port with the same key: the client notices the
// end and dials again for its next call.
TEST_F(LinkClientTest, DialsAgainOnceTheHostHasClosedTheConnection) {
    auto first = std::make_unique<Host>(rt, folder.path(), key);
    const auto port = first->endpoint.local_endpoint().port();
    auto client = client_of(rt, *first);
    ASSERT_TRUE(rt.run(ping(client)));
    ASSERT_TRUE(client.connected());

    first.reset();
    ASSERT_TRUE(wait_until([&] { return !client.connected(); }));
    Host second(rt, folder.path(), key, port, {.per_peer = 1});
    auto pinged = rt.run(ping(client));
    EXPECT_TRUE(pinged) << pinged.error().message;
    EXPECT_TRUE(client.connected());
    auto sent = rt.run(send(client, "after-restart"));
    EXPECT_TRUE(sent) << sent.error().message;
}

// A call waiting for stream credit on its kept connection (the host allows one stream at a time, which a
// follow holds) when the host closes that connection has sent nothing yet: it is made again on a fresh
// connection, to the host that has taken the old one's place.
TEST_F(LinkClientTest, ACallWhoseKeptConnectionEndsBeforeItsRequestLeftIsMadeAgain) {
    const p2p::ConnectionLimits one_stream{.streams_per_connection = 1};
    auto first = std::make_unique<Host>(rt, folder.path(), key, 0, one_stream);
    const auto port = first->endpoint.local_endpoint().port();
    auto feed = rt.run(first->follow->register_feed("star-1"));
    auto client = client_of(rt, *first);
    auto follow = rt.run(client.follow("star-1"));
    ASSERT_TRUE(follow) << follow.error().message;
    ASSERT_TRUE(wait_until([&] { return feed.receiver_count() == 1; }));

    auto pinging = asio::co_spawn(rt.io(), ping(client), asio::use_future);
    // Time for the ping to reach its wait for a stream; had it not, it would only dial afresh.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pinging.wait_for(0s), std::future_status::timeout) << "the ping got a stream";
    first.reset();
    Host second(rt, folder.path(), key, port, one_stream);
    auto pinged = get(pinging);
    EXPECT_TRUE(pinged) << pinged.error().message;
}

// A phone whose endpoint has a short idle timeout loses its quiet connection; the next call dials anew.
TEST_F(LinkClientTest, DialsAgainAfterAnIdleTimeout) {
    Host host(rt, folder.path(), key);
    auto phone = p2p::Endpoint::builder().bind_addr({LOOPBACK, 0}).idle_timeout(300ms).bind(rt.executor()).value();
    LinkClient client(phone, host.addr, TOKEN, {std::chrono::seconds(20)});
    ASSERT_TRUE(rt.run(ping(client)));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(wait_until([&] { return !client.connected(); }));
    for (int i = 0; i < 2; ++i) {
        auto pinged = rt.run(ping(client));
        EXPECT_TRUE(pinged) << pinged.error().message;
    }
    EXPECT_TRUE(client.connected());
    phone.close();
}

// A host that never answers: the calls' limit ends their wait for the dial, which the endpoint alone would
// let run for ten minutes, and each says it ran out while connecting.
TEST_F(LinkClientTest, TheCallLimitEndsTheWaitForADial) {
    asio::ip::udp::socket silent(rt.io(), {LOOPBACK, 0});  // takes the datagrams, never reads them
    const p2p::NodeAddr nowhere{key.public_key(), {silent.local_endpoint()}};
    auto phone = p2p::Endpoint::builder().bind_addr({LOOPBACK, 0}).handshake_timeout(600s).bind(rt.executor()).value();
    LinkClient client(phone, nowhere, TOKEN, {200ms});
    std::vector<std::future<Result<void>>> calls;
    for (int n = 0; n < 3; ++n) calls.push_back(asio::co_spawn(rt.io(), ping(client), asio::use_future));
    for (auto& call : calls) {
        auto done = get(call);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().code, make_error_code(errc::timed_out));
        EXPECT_EQ(done.error().message, "connect: no answer within 200 ms");
    }
    EXPECT_FALSE(client.connected());
    phone.close();
}

// The host goes while it is handling a send, and another takes its place at once: the send, which may have
// been delivered, fails rather than being made again on the new connection, and the next call gets through.
TEST_F(LinkClientTest, ASendThatMayHaveReachedTheHostIsNotMadeAgain) {
    // The first host's send back-end holds the send until the gate opens (at the latest when the test ends).
    struct Gate {
        std::promise<void> promise;
        std::shared_future<void> opened = promise.get_future().share();
        std::atomic<int> first_sends{0}, second_sends{0};
        std::once_flag once;
        void open() {
            std::call_once(once, [this] { promise.set_value(); });
        }
    };
    auto gate = std::make_shared<Gate>();
    struct OpenAtEnd {
        std::shared_ptr<Gate> gate;
        ~OpenAtEnd() { gate->open(); }
    } open_at_end{gate};
    auto stalling =
        std::make_shared<const SendFn>([gate](std::string_view, std::string_view, std::string_view, std::string_view) {
            ++gate->first_sends;
            gate->opened.wait_for(30s);
            return SendOutcome::queued();
        });
    auto counting =
        std::make_shared<const SendFn>([gate](std::string_view, std::string_view, std::string_view, std::string_view) {
            ++gate->second_sends;
            return SendOutcome::queued();
        });

    auto first = std::make_unique<Host>(rt, folder.path(), key, 0, p2p::ConnectionLimits{}, stalling);
    const auto port = first->endpoint.local_endpoint().port();
    auto client = client_of(rt, *first);
    // The send then goes on a kept connection, the kind a call is made again from when it turns out gone.
    ASSERT_TRUE(rt.run(ping(client)));

    auto sending = asio::co_spawn(rt.io(), send(client, "once"), asio::use_future);
    ASSERT_TRUE(wait_until([&] { return gate->first_sends == 1; }));
    auto history = first->history;
    auto spool = first->spool;  // held by each of the first host's tasks, so it tells when they have ended
    first.reset();
    Host second(rt, folder.path(), key, port, p2p::ConnectionLimits{}, counting);

    auto sent = get(sending);
    ASSERT_FALSE(sent) << "the send was answered";
    EXPECT_FALSE(is_error_answer(sent.error()));
    EXPECT_TRUE(sent.error().message.starts_with("read answer: ")) << sent.error().message;

    auto pinged = rt.run(ping(client));
    EXPECT_TRUE(pinged) << pinged.error().message;
    EXPECT_EQ(gate->second_sends, 0);
    EXPECT_EQ(gate->first_sends, 1);
    // The first host finishes the send it was handling and records it, once.
    gate->open();
    EXPECT_TRUE(wait_until([&] { return spool.use_count() == 1; })) << "the first host's tasks go on";
    EXPECT_EQ(history->fetch("star-1", 0).value().size(), 1u);
    EXPECT_EQ(second.history_size("star-1"), 1u);
}

// A follow rides on the kept connection. Closing it resets its stream: the host stops following at once,
// and the connection carries on with the client's other calls.
TEST_F(LinkClientTest, AFollowSharesTheConnectionAndItsCloseEndsOnlyTheFollow) {
    Host host(rt, folder.path(), key, 0, {.per_peer = 1});
    auto feed = rt.run(host.follow->register_feed("star-1"));
    auto client = client_of(rt, host);
    ASSERT_TRUE(rt.run(ping(client)));

    auto opened = rt.run(client.follow("star-1"));
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(wait_until([&] { return feed.receiver_count() == 1; }));
    ASSERT_TRUE(feed.send("{\"version\":1}"));
    auto delta = rt.run(opened->next());
    ASSERT_TRUE(delta) << delta.error().message;
    EXPECT_EQ(*delta, std::optional<std::string>("{\"version\":1}"));

    opened->close();
    EXPECT_TRUE(wait_until([&] { return feed.receiver_count() == 0; })) << "the host still follows";
    EXPECT_TRUE(wait_until([&] { return host.tasks() == 1; })) << host.tasks() << " host tasks";
    EXPECT_TRUE(client.connected());
    auto pinged = rt.run(ping(client));
    EXPECT_TRUE(pinged) << pinged.error().message;

    // The host ends a follow when its feed goes: next() then sees the end.
    auto again = rt.run(client.follow("star-1"));
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_TRUE(wait_until([&] { return feed.receiver_count() == 1; }));
    rt.run(host.follow->withdraw("star-1"));
    feed = {};
    auto end = rt.run(again->next());
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(*end, std::nullopt);
    EXPECT_TRUE(client.connected());
}

// A host that answers one drain and reports whether this phone acknowledged the answer and the stream's end,
// which it finishes `end_after` the answer (in a packet of its own, when not at once).
asio::awaitable<Result<void>> answer_one_drain(p2p::Endpoint host, std::chrono::milliseconds end_after) {
    auto incoming = co_await host.accept();
    if (!incoming) co_return fail(errc::closed, "no connection");
    auto connection = co_await incoming->complete();
    if (!connection) co_return std::unexpected(connection.error());
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return std::unexpected(stream.error());
    if (auto request = co_await proto::read_frame<proto::Request>(stream->recv); !request)
        co_return std::unexpected(request.error());
    const proto::Response answer =
        proto::result::Drained{{proto::SpoolEntry{"m-1", 1, "gw", "msg", "hi", std::nullopt}}};
    if (auto written = co_await proto::write_frame(stream->send, answer); !written) co_return written;
    if (end_after.count() > 0) {
        asio::steady_timer pause(co_await asio::this_coro::executor, end_after);
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (auto finished = co_await stream->send.finish(); !finished) co_return finished;
    co_return co_await stream->send.acknowledged();
}

// A phone that closes its connection at once after a drain (as link-call does before it exits) has
// acknowledged the answer and the end of its stream, on which the host commits the drain, also when the end
// came after the answer.
TEST_F(LinkClientTest, AConnectionClosedRightAfterADrainHasAcknowledgedItsAnswerAndEnd) {
    for (const auto end_after : {0ms, 100ms}) {
        SCOPED_TRACE("end after " + std::to_string(end_after.count()) + " ms");
        auto host = p2p::Endpoint::builder()
                        .secret_key(key)
                        .alpns({std::string(proto::ALPN)})
                        .bind_addr({LOOPBACK, 0})
                        .bind(rt.executor())
                        .value();
        auto acknowledged = asio::co_spawn(rt.io(), answer_one_drain(host, end_after), asio::use_future);
        auto client =
            LinkClient::create(rt.executor(), host.node_addr(), TOKEN, {20s}, asio::ip::udp::endpoint{LOOPBACK, 0})
                .value();
        auto drained = rt.run([](LinkClient& client) -> asio::awaitable<Result<proto::result::Drained>> {
            auto drained = co_await client.drain("phone");
            co_await client.close();
            co_return drained;
        }(client));
        ASSERT_TRUE(drained) << drained.error().message;
        EXPECT_EQ(drained->entries.size(), 1u);
        EXPECT_FALSE(client.connected());
        auto received = get(acknowledged);
        EXPECT_TRUE(received) << received.error().message;
        host.close();
    }
}

}  // namespace
}  // namespace qov::client
