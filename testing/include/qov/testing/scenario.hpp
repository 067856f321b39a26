#pragma once
// The whole call set over a real link: a host link server and a phone-side client in one process,
// talking QUIC over loopback, every answer compared with the exact value the host must give. The phone
// dials the address a route gives for the host's own, so the same scenario runs direct or through a
// relay that damages the traffic.

#include <algorithm>
#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <qov/host/follow.hpp>
#include <qov/host/link.hpp>
#include <qov/host/send_outcome.hpp>
#include <qov/p2p/endpoint.hpp>
#include <qov/p2p/key.hpp>
#include <qov/proto/frame.hpp>
#include <qov/proto/request.hpp>
#include <qov/proto/response.hpp>
#include <qov/stores/history.hpp>
#include <qov/stores/spool.hpp>
#include <qov/testing/temp_folder.hpp>

namespace qov::testing::loopback {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rpc = proto::rpc;
namespace result = proto::result;
using namespace qov::host;
using proto::Request;
using proto::Response;

// The scenario sets no limit of its own on any step; this one only turns a hang into a clear failure.
inline constexpr auto SCENARIO_LIMIT = std::chrono::seconds(60);

inline const std::string TOKEN = "key-mirrored";
inline const std::string PAYLOAD = "{\"origin\":\"voice\",\"msg-id\":\"u-1\"}";
inline const std::string DELTA = "{\"version\":7,\"from\":2,\"turns\":[]}";

// Given the address the host's endpoint reports, the address the phone dials.
using Route = std::function<p2p::NodeAddr(const p2p::NodeAddr& host)>;

inline p2p::NodeAddr direct(const p2p::NodeAddr& host) {
    return host;
}

// Fails the case with the step's word and the error's own text.
inline void report(std::string_view word, std::string_view text) {
    ADD_FAILURE() << word << ": " << text;
}

inline LinkState make_state(std::shared_ptr<stores::HistoryStore> history, std::shared_ptr<stores::SpoolStore> spool,
                            std::shared_ptr<FollowHub> follow) {
    LinkState state;
    state.endpoint = "mobile-gw";
    state.token = TOKEN;
    state.list_endpoints = std::make_shared<const ListEndpointsFn>(
        []() -> std::expected<std::string, std::string> { return "{\"endpoints\":[\"x\"]}"; });
    state.send = std::make_shared<const SendFn>(
        [](std::string_view, std::string_view, std::string_view, std::string_view) { return SendOutcome::queued(); });
    // Echoes its arguments; the endpoint is copied as it is, unescaped, and `after` in its debug form.
    state.digest = std::make_shared<const DigestFn>(
        [](std::string_view endpoint, std::optional<std::uint64_t> after) -> std::expected<std::string, std::string> {
            std::string text = "{\"endpoint\":\"";
            text += endpoint;
            text += "\",\"after\":";
            text += after ? "Some(" + std::to_string(*after) + ")" : std::string("None");
            text += "}";
            return text;
        });
    state.history = std::move(history);
    state.spool = std::move(spool);
    state.follow = std::move(follow);
    return state;
}

// One exchange on an open connection: open a stream, write the request, finish, read the answer.
// A failure names its step, then the library's text ("read response: timed out").
inline asio::awaitable<std::expected<Response, std::string>> exchange_on(p2p::Connection& conn,
                                                                         const Request& request) {
    auto stream = co_await conn.open_bi();
    if (!stream) co_return std::unexpected("open_bi: " + stream.error().message);
    if (auto written = co_await proto::write_frame(stream->send, request); !written)
        co_return std::unexpected("write: " + written.error().message);
    if (auto finished = co_await stream->send.finish(); !finished)
        co_return std::unexpected("finish: " + finished.error().message);
    auto answer = co_await proto::read_frame<Response>(stream->recv);
    if (!answer) co_return std::unexpected("read response: " + answer.error().message);
    // On to the host's end of the stream, so that letting go of it refuses nothing the host still sends
    // (its end may leave after the answer); whatever ends the reading, the answer is in.
    for (std::array<char, 64> rest;;) {
        auto [ec, n] = co_await stream->recv.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    // Released in this order, nothing closed explicitly: receive half, then send half.
    { auto recv = std::move(stream->recv); }
    { auto send = std::move(stream->send); }
    co_return std::move(*answer);
}

// One exchange on a fresh connection, released once answered ("connect: handshake timed out after ...").
inline asio::awaitable<std::expected<Response, std::string>> exchange(p2p::Endpoint& client, p2p::NodeAddr server,
                                                                      const Request& request) {
    auto conn = co_await client.connect(std::move(server), proto::ALPN);
    if (!conn) co_return std::unexpected("connect: " + conn.error().message);
    co_return co_await exchange_on(*conn, request);
}

// `exchange`, failing the case when it fails.
inline asio::awaitable<std::optional<Response>> call(p2p::Endpoint& client, p2p::NodeAddr server,
                                                     const Request& request) {
    auto answer = co_await exchange(client, std::move(server), request);
    if (!answer) {
        ADD_FAILURE() << answer.error();
        co_return std::nullopt;
    }
    co_return std::move(*answer);
}

// Compares whole values; a mismatch shows both in their debug form and ends the scenario.
#define EXPECT_SAME_OR_END(expected, actual) \
    do {                                     \
        const auto& e_ = (expected);         \
        const auto& a_ = (actual);           \
        EXPECT_EQ(e_, a_);                   \
        if (!(e_ == a_)) co_return false;    \
    } while (0)

// Runs one call and ends the scenario when it failed. The request is a named value
// (named: g++ 12, see "Coroutines and g++ 12" in README.md).
#define CALL_OR_END(var, request)                                       \
    const Request var##_request = request;                              \
    auto var##_opt = co_await call(client, server_addr, var##_request); \
    if (!var##_opt) co_return false;                                    \
    Response var = std::move(*var##_opt)

// `lossy`: the route loses packets, so a drain may be delivered again (never anything else).
inline asio::awaitable<bool> scenario(asio::any_io_executor blocking, Route route, bool lossy) {
    using namespace proto;
    auto ex = co_await asio::this_coro::executor;

    // Setup.
    const TempFolder temp("qov-mobile-loopback");
    const fs::path& scratch = temp.path();

    // On loopback: bound to every interface, the host would name (and the phone dial) the machine's others.
    LinkConfig config{
        TOKEN, p2p::SecretKey::generate(), {}, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    auto history = stores::HistoryStore::open(scratch);
    if (!history) {
        ADD_FAILURE() << history.error().message;
        co_return false;
    }
    auto spool = stores::SpoolStore::open(scratch);
    if (!spool) {
        ADD_FAILURE() << spool.error().message;
        co_return false;
    }
    auto follow = FollowHub::create(ex, "qov-not-invoked-in-tests");
    std::shared_ptr<stores::SpoolStore> kept_spool = *spool;
    std::shared_ptr<FollowHub> kept_follow = follow;
    LinkState state = make_state(*history, *spool, follow);

    auto server = co_await bind(config);
    if (!server) {
        report("bind server", server.error().message);
        co_return false;
    }
    const p2p::NodeAddr server_addr = route(server->node_addr());
    asio::co_spawn(ex, serve(std::move(*server), std::move(state), blocking), asio::detached);

    auto client_builder = p2p::Endpoint::builder();
    auto bound_client = co_await client_builder.bind();
    if (!bound_client) {
        report("bind client", bound_client.error().message);
        co_return false;
    }
    p2p::Endpoint client = std::move(*bound_client);

    // 1. Pairing registers the device with the spool.
    {
        CALL_OR_END(paired, (Request{rpc::Pair{TOKEN, "test-phone"}}));
        EXPECT_SAME_OR_END(Response{(result::Paired{"mobile-gw", "1.1.0"})}, paired);
        EXPECT_SAME_OR_END(std::vector<std::string>{"test-phone"}, kept_spool->list_devices());
    }
    // 2, 3. The right token is answered, a wrong one refused, and the refusal closes nothing.
    {
        CALL_OR_END(pong, (Request{rpc::Ping{TOKEN}}));
        EXPECT_SAME_OR_END(Response{result::Pong{}}, pong);
        CALL_OR_END(refused, (Request{rpc::Ping{"nopes"}}));
        EXPECT_SAME_OR_END(Response{result::Error{"unauthorized"}}, refused);
    }
    // 4. Endpoint list from the back-end, byte for byte.
    {
        CALL_OR_END(endpoints, (Request{rpc::ListEndpoints{TOKEN}}));
        EXPECT_SAME_OR_END(Response{result::Endpoints{"{\"endpoints\":[\"x\"]}"}}, endpoints);
    }
    // 5, 6. A successful send is recorded in the endpoint's history under the payload's message id.
    {
        CALL_OR_END(sent, (Request{rpc::Send{TOKEN, "star-1", "mobile-gw", PAYLOAD, "transcript"}}));
        EXPECT_SAME_OR_END(Response{(result::SendResult{"queued", true})}, sent);
        CALL_OR_END(fetched, (Request{rpc::HistoryFetch{TOKEN, "star-1", 0}}));
        const auto* history_answer = std::get_if<result::History>(&fetched);
        if (history_answer == nullptr) {
            ADD_FAILURE() << "expected History, got " << fetched;
            co_return false;
        }
        EXPECT_SAME_OR_END(std::size_t{1}, history_answer->entries.size());
        EXPECT_SAME_OR_END(std::optional<std::string>("u-1"), history_answer->entries[0].msg_id);
        EXPECT_SAME_OR_END(std::string("transcript"), history_answer->entries[0].body);
    }
    // 7, 8. Digest snapshots pass `after` through unchanged, absent and present.
    {
        CALL_OR_END(plain, (Request{rpc::DigestSnapshot{TOKEN, "star-1", std::nullopt}}));
        EXPECT_SAME_OR_END(Response{result::Digest{"{\"endpoint\":\"star-1\",\"after\":None}"}}, plain);
        CALL_OR_END(after, (Request{rpc::DigestSnapshot{TOKEN, "star-1", 7}}));
        EXPECT_SAME_OR_END(Response{result::Digest{"{\"endpoint\":\"star-1\",\"after\":Some(7)}"}}, after);
    }
    // 9, 10. Spooled entries are handed out once, in order.
    {
        for (std::uint64_t i = 0; i < 2; ++i) {
            SpoolEntry entry{"m-" + std::to_string(i), i, "agent-a", "msg", "b" + std::to_string(i), std::nullopt};
            if (auto appended = kept_spool->append("test-phone", entry); !appended) {
                ADD_FAILURE() << appended.error().message;
                co_return false;
            }
        }
        CALL_OR_END(drained, (Request{rpc::SpoolDrain{TOKEN, "test-phone"}}));
        const auto* drained_answer = std::get_if<result::Drained>(&drained);
        if (drained_answer == nullptr) {
            ADD_FAILURE() << "expected Drained, got " << drained;
            co_return false;
        }
        std::vector<std::string> bodies;
        for (const auto& entry : drained_answer->entries) bodies.push_back(entry.body);
        EXPECT_SAME_OR_END((std::vector<std::string>{"b0", "b1"}), bodies);
        // Entries leave the spool once the phone's acknowledgement of the answer is in. On a path that
        // loses packets the last acknowledgement before the phone closes may be lost too: the host then
        // hands the same entries out again, and only those, until one delivery is acknowledged.
        for (int attempt = 1;; ++attempt) {
            CALL_OR_END(again, (Request{rpc::SpoolDrain{TOKEN, "test-phone"}}));
            if (!lossy || again == Response{result::Drained{}} || attempt == 5) {
                EXPECT_SAME_OR_END(Response{result::Drained{}}, again);
                break;
            }
            EXPECT_SAME_OR_END(drained, again);
        }
    }

    // Follow: a feed registered in advance, so the hub starts no tool; publish once the host listens.
    std::string followed = "star-1";
    auto feed = co_await kept_follow->register_feed(followed);
    auto follow_conn = co_await client.connect(server_addr, ALPN);
    if (!follow_conn) {
        report("connect follow", follow_conn.error().message);
        co_return false;
    }
    auto follow_stream = co_await follow_conn->open_bi();
    if (!follow_stream) {
        report("open_bi follow", follow_stream.error().message);
        co_return false;
    }
    const Request follow_request = rpc::DigestFollow{TOKEN, "star-1"};
    if (auto written = co_await write_frame(follow_stream->send, follow_request); !written) {
        report("write follow", written.error().message);
        co_return false;
    }
    asio::steady_timer pause(ex);
    while (feed.receiver_count() == 0) {
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
    }
    if (auto published = feed.send(DELTA); !published) {
        ADD_FAILURE() << "publish delta: no receiver";
        co_return false;
    }
    auto delta = co_await read_frame<Response>(follow_stream->recv);
    if (!delta) {
        report("read delta", delta.error().message);
        co_return false;
    }
    EXPECT_SAME_OR_END(Response{result::DigestDelta{DELTA}}, *delta);

    co_return true;
}

#undef CALL_OR_END
#undef EXPECT_SAME_OR_END

// Builds the runtime (a multi-threaded scheduler and a pool for blocking work), runs the scenario on it
// within SCENARIO_LIMIT, and shuts the runtime down, which ends the server task and its stream tasks.
inline void run_full_rpc_set(const Route& route, bool lossy = false) {
    std::optional<asio::io_context> runtime;
    std::optional<asio::thread_pool> blocking;
    std::vector<std::thread> workers;
    try {
        runtime.emplace();
        blocking.emplace();
    } catch (const std::exception& e) {
        FAIL() << "Failed building the Runtime: " << e.what();
    }
    auto work = asio::make_work_guard(*runtime);
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&] { runtime->run(); });

    auto done = asio::co_spawn(*runtime, scenario(blocking->get_executor(), route, lossy), asio::use_future);
    if (done.wait_for(SCENARIO_LIMIT) != std::future_status::ready) {
        ADD_FAILURE() << "the scenario did not finish within " << SCENARIO_LIMIT.count() << " s";
    } else {
        try {
            EXPECT_TRUE(done.get()) << "the scenario ended early";
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the scenario threw: " << e.what();
        }
    }

    work.reset();
    runtime->stop();
    for (auto& worker : workers) worker.join();
    blocking->join();
    runtime.reset();
}

}  // namespace qov::testing::loopback
