// The link under a damaged network: the whole call set through a relay that loses, reorders, duplicates
// or corrupts datagrams, a host that falls silent, and peers that hold streams open without a request.

#include <qov/testing/fault_relay.hpp>
#include <qov/testing/result_printer.hpp>
#include <qov/testing/scenario.hpp>
#include <qov/testing/temp_folder.hpp>
#include "link_host.hpp"
#include "process_memory.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <qov/proto/codec.hpp>

namespace qov::testing {

using namespace qov::host;
namespace {

namespace asio = boost::asio;
namespace rpc = proto::rpc;
namespace result = proto::result;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using proto::Request;
using proto::Response;
using qov::testing::Faults;
using qov::testing::Relay;

// ---- The scenario through a damaging relay ----

struct FaultCase {
    const char* name;
    Faults faults;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class RelayedScenario : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RelayedScenario, AnswersTheWholeCallSetExactly) {
    std::optional<Relay> relay;
    loopback::run_full_rpc_set(
        [&](const p2p::NodeAddr& host) {
            relay.emplace(host.direct_addresses.front(), GetParam().faults);
            return p2p::NodeAddr{host.id, {relay->address()}};
        },
        GetParam().faults.drop > 0 || GetParam().faults.corrupt > 0);
    ASSERT_TRUE(relay.has_value());
    EXPECT_GT(relay->forwarded(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RelayedScenario,
    ::testing::Values(FaultCase{"loss", Faults{.drop = 0.10}}, FaultCase{"reordering", Faults{.reorder = 0.30}},
                      FaultCase{"duplication", Faults{.duplicate = 0.30}},
                      FaultCase{"corruption", Faults{.corrupt = 0.10}},
                      FaultCase{"all_at_once",
                                Faults{.drop = 0.05, .duplicate = 0.05, .reorder = 0.10, .corrupt = 0.03}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A host that cannot be heard ----

// Every kind of call the phone can make.
std::vector<Request> call_set() {
    const std::string& t = loopback::TOKEN;
    return {
        rpc::Pair{t, "test-phone"},
        rpc::Ping{t},
        rpc::ListEndpoints{t},
        rpc::Send{t, "star-1", "mobile-gw", loopback::PAYLOAD, "transcript"},
        rpc::DigestSnapshot{t, "star-1", 7},
        rpc::HistoryFetch{t, "star-1", 0},
        rpc::HistoryFetchAll{t, 0},
        rpc::SpoolDrain{t, "test-phone"},
        rpc::DigestFollow{t, "star-1"},
    };
}

struct Outcome {
    std::expected<Response, std::string> answer;
    std::chrono::steady_clock::duration took;
};

template <class Connect>
asio::awaitable<Outcome> timed_call(Connect& connect, std::size_t i, const Request& request) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = co_await connect(i, request);
    co_return Outcome{std::move(answer), std::chrono::steady_clock::now() - started};
}

// Runs every call at once, the i-th as `connect(i, request)` gives it, and waits (bounded) for all.
template <class Connect>
std::vector<Outcome> run_all(qov::testing::Runtime& rt, const std::vector<Request>& calls, Connect connect) {
    std::vector<std::future<Outcome>> pending;
    for (std::size_t i = 0; i < calls.size(); ++i)
        pending.push_back(asio::co_spawn(rt.executor(), timed_call(connect, i, calls[i]), asio::use_future));
    std::vector<Outcome> outcomes;
    for (auto& p : pending) {
        if (p.wait_for(30s) != std::future_status::ready) {
            std::fprintf(stderr, "a call is still waiting after 30 s\n");
            std::abort();  // its coroutine refers to this frame
        }
        outcomes.push_back(p.get());
    }
    return outcomes;
}

class SilentHost : public ::testing::Test {
protected:
    static constexpr auto TIMEOUT = 1500ms;
    // Scheduling on a loaded machine can delay a timer's effect; a hang would take far longer.
    static constexpr auto SLACK = 5s;

    qov::testing::Runtime rt;
    TempFolder folder;
    LinkHost host{rt, folder.path()};
    p2p::Endpoint phone = [this] {
        auto bound = p2p::Endpoint::builder().handshake_timeout(TIMEOUT).idle_timeout(TIMEOUT).bind(rt.executor());
        if (!bound) throw std::runtime_error("bind phone: " + bound.error().message);
        return *bound;
    }();
    Relay relay{host.addr.direct_addresses.front(), Faults{}};
    p2p::NodeAddr via{host.addr.id, {relay.address()}};
};

TEST_F(SilentHost, EveryCallFailsAtTheHandshakeTimeoutWhenNothingGetsThrough) {
    relay.set_faults(Faults{.black_hole = true});
    const auto calls = call_set();
    auto outcomes = run_all(
        rt, calls, [this](std::size_t, const Request& request) { return loopback::exchange(phone, via, request); });
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(calls[i]));
        ASSERT_FALSE(outcomes[i].answer.has_value()) << ::testing::PrintToString(*outcomes[i].answer);
        EXPECT_EQ(outcomes[i].answer.error(), "connect: connect 127.0.0.1:" + std::to_string(relay.address().port()) +
                                                  ": handshake timed out after 1500 ms");
        EXPECT_LT(outcomes[i].took, TIMEOUT + SLACK);
    }
    EXPECT_EQ(host.spool->list_devices(), std::vector<std::string>{}) << "a pairing reached the host";
}

TEST_F(SilentHost, EveryCallFailsAtTheIdleTimeoutWhenTheHostFallsSilentAfterConnecting) {
    const auto calls = call_set();
    std::vector<p2p::Connection> connections;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto conn = rt.run(phone.connect(via, proto::ALPN), 10s);
        ASSERT_TRUE(conn.has_value()) << conn.error().message;
        connections.push_back(std::move(*conn));
    }
    relay.set_faults(Faults{.black_hole = true});
    auto outcomes = run_all(rt, calls, [&connections](std::size_t i, const Request& request) {
        return loopback::exchange_on(connections[i], request);
    });
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(::testing::PrintToString(calls[i]));
        ASSERT_FALSE(outcomes[i].answer.has_value()) << ::testing::PrintToString(*outcomes[i].answer);
        EXPECT_EQ(outcomes[i].answer.error(), "read response: timed out");
        EXPECT_LT(outcomes[i].took, TIMEOUT + SLACK);
        const auto reason = connections[i].closed_reason();
        ASSERT_FALSE(reason.has_value());
        EXPECT_EQ(reason.error().message, "connection timed out: no traffic for 1500 ms");
    }
}

// ---- Peers that hold streams open without finishing a request ----

// The bytes a staller writes first on each stream, and what it writes once it resumes.
struct Stall {
    const char* what;
    std::string head;
    std::string rest;  // written on resuming, before the stream is finished
    Response answer;   // what the host then answers
};

std::string length_prefix(std::size_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::vector<Stall> stalls() {
    const std::string ping = proto::encode(Request{rpc::Ping{loopback::TOKEN}});
    const std::string frame = length_prefix(ping.size()) + ping;
    const std::size_t half = frame.size() / 2;
    return {
        {"one byte of a length prefix", frame.substr(0, 1), "", result::Error{"bad frame: early eof"}},
        {"half a ping frame", frame.substr(0, half), frame.substr(half), result::Pong{}},
        {"a frame announced at the size limit, then a few bytes", length_prefix(proto::MAX_FRAME_LEN) + "{\"rpc\"", "",
         result::Error{"bad frame: early eof"}},
    };
}

// Opens `count` streams on one connection and writes `head` on each; the streams are kept, unfinished.
asio::awaitable<std::string> hold_streams(p2p::Connection& conn, std::size_t count, const std::string& head,
                                          std::vector<p2p::BiStream>& held) {
    for (std::size_t i = 0; i < count; ++i) {
        auto stream = co_await conn.open_bi();
        if (!stream) co_return "open_bi " + std::to_string(i) + ": " + stream.error().message;
        auto [ec, n] =
            co_await asio::async_write(stream->send, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return "write " + std::to_string(i) + ": " + ec.message();
        held.push_back(std::move(*stream));
    }
    co_return "";
}

// Writes `rest` on every held stream, finishes it and checks the host's one answer.
asio::awaitable<std::string> resume_streams(std::vector<p2p::BiStream>& held, const std::string& rest,
                                            const Response& expected) {
    for (auto& stream : held) {
        if (!rest.empty()) {
            auto [ec, n] =
                co_await asio::async_write(stream.send, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return "write rest: " + ec.message();
        }
        if (auto finished = co_await stream.send.finish(); !finished) co_return "finish: " + finished.error().message;
    }
    for (auto& stream : held) {
        auto answer = co_await proto::read_frame<Response>(stream.recv);
        if (!answer) co_return "read answer: " + answer.error().message;
        if (!(*answer == expected)) co_return "answered " + ::testing::PrintToString(*answer);
    }
    co_return "";
}

// Calls whose answers do not depend on time, each on its own connection, compared exactly.
asio::awaitable<std::string> served_calls(p2p::Endpoint& phone, p2p::NodeAddr host) {
    const std::string& t = loopback::TOKEN;
    const std::vector<std::pair<Request, Response>> calls = {
        {rpc::Ping{t}, result::Pong{}},
        {rpc::Pair{t, "test-phone"}, result::Paired{"mobile-gw", "1.1.0"}},
        {rpc::ListEndpoints{t}, result::Endpoints{"{\"endpoints\":[\"x\"]}"}},
        {rpc::Send{t, "star-1", "mobile-gw", loopback::PAYLOAD, "transcript"}, result::SendResult{"queued", true}},
        {rpc::DigestSnapshot{t, "star-1", 7}, result::Digest{"{\"endpoint\":\"star-1\",\"after\":Some(7)}"}},
        {rpc::SpoolDrain{t, "test-phone"}, result::Drained{}},
    };
    for (const auto& [request, expected] : calls) {
        auto answer = co_await loopback::exchange(phone, host, request);
        if (!answer) co_return answer.error();
        if (!(*answer == expected)) co_return "answered " + ::testing::PrintToString(*answer);
    }
    co_return "";
}

// Every connection and stream task holds a copy of the host's state, and with it a share of the stores.
long tasks_holding(const LinkHost& host) {
    return host.history.use_count();
}

// For the tests of streams held open on purpose: a request deadline they never reach.
constexpr LinkLimits PATIENT{.request_deadline = std::chrono::minutes(10)};

// Waits (bounded) until `done` holds; false on the deadline.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(Stallers, OtherPhonesAreServedWhileStreamsHang) {
    // Up to the host's limit of concurrent streams a phone may open on one connection.
    constexpr std::size_t STREAMS = 1000;
    qov::testing::Runtime rt;
    TempFolder folder;
    LinkHost host(rt, folder.path(), PATIENT);
    auto staller = p2p::Endpoint::builder().bind(rt.executor());
    ASSERT_TRUE(staller.has_value()) << staller.error().message;
    auto phone = p2p::Endpoint::builder().bind(rt.executor());
    ASSERT_TRUE(phone.has_value()) << phone.error().message;

    const auto kinds = stalls();
    const long idle_host = tasks_holding(host);
    const long rss_before = status_kib("VmRSS"), size_before = status_kib("VmSize");
    std::vector<p2p::Connection> connections;
    std::vector<std::vector<p2p::BiStream>> held(kinds.size());
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        auto conn = rt.run(staller->connect(host.addr, proto::ALPN), 10s);
        ASSERT_TRUE(conn.has_value()) << conn.error().message;
        connections.push_back(std::move(*conn));
        EXPECT_EQ(rt.run(hold_streams(connections.back(), STREAMS, kinds[k].head, held[k]), 60s), "") << kinds[k].what;
    }

    // Once the host holds a task for every stalled stream, the other phone's calls still come and go.
    const long stalled = static_cast<long>(kinds.size() * STREAMS);
    EXPECT_TRUE(eventually([&] { return tasks_holding(host) >= idle_host + stalled; }, 30s))
        << "the host holds " << tasks_holding(host) - idle_host << " tasks";
    EXPECT_EQ(rt.run(served_calls(*phone, host.addr), 60s), "");
    std::printf("%zu stalled streams: VmRSS %+ld KiB, VmSize %+ld KiB (phones and host in one process)\n",
                kinds.size() * STREAMS, status_kib("VmRSS") - rss_before, status_kib("VmSize") - size_before);

    // Every stalled stream was still being served: once it goes on, it gets its answer.
    for (std::size_t k = 0; k < kinds.size(); ++k)
        EXPECT_EQ(rt.run(resume_streams(held[k], kinds[k].rest, kinds[k].answer), 60s), "") << kinds[k].what;
}

TEST(Stallers, AStallerThatFallsSilentLosesItsStreamsAtTheIdleTimeout) {
    constexpr std::size_t STREAMS = 500;
    constexpr auto IDLE = 1500ms;
    qov::testing::Runtime rt;
    TempFolder folder;
    LinkHost host(rt, folder.path(), PATIENT);
    const long idle_host = tasks_holding(host);
    // The idle timeout in force is the shorter of the two the peers announce.
    auto staller = p2p::Endpoint::builder().idle_timeout(IDLE).bind(rt.executor());
    ASSERT_TRUE(staller.has_value()) << staller.error().message;
    Relay relay(host.addr.direct_addresses.front(), Faults{});
    auto conn = rt.run(staller->connect(p2p::NodeAddr{host.addr.id, {relay.address()}}, proto::ALPN), 10s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    std::vector<p2p::BiStream> held;
    ASSERT_EQ(rt.run(hold_streams(*conn, STREAMS, stalls()[1].head, held), 60s), "");
    ASSERT_TRUE(eventually([&] { return tasks_holding(host) >= idle_host + static_cast<long>(STREAMS); }, 30s))
        << "the host holds " << tasks_holding(host) - idle_host << " tasks";

    relay.set_faults(Faults{.black_hole = true});
    const auto silenced = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return tasks_holding(host) == idle_host; }, 30s))
        << "the host still holds " << tasks_holding(host) - idle_host << " tasks";
    std::printf("the host let go of %zu stalled streams %.2f s after the staller fell silent (idle timeout %lld ms)\n",
                STREAMS, std::chrono::duration<double>(std::chrono::steady_clock::now() - silenced).count(),
                static_cast<long long>(IDLE.count()));
}

// Reads the one answer on each stream and how the stream then ended, each read bounded.
asio::awaitable<std::string> expect_answers(std::vector<p2p::BiStream>& held, const Response& expected) {
    for (std::size_t i = 0; i < held.size(); ++i) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
        auto first = co_await (proto::read_frame<Response>(held[i].recv) || timer.async_wait(asio::use_awaitable));
        if (first.index() != 0) co_return "stream " + std::to_string(i) + ": no answer";
        auto& answer = std::get<0>(first);
        if (!answer) co_return "stream " + std::to_string(i) + ": " + answer.error().message;
        if (!(*answer == expected))
            co_return "stream " + std::to_string(i) + " answered " + ::testing::PrintToString(*answer);
        auto end = co_await proto::read_frame<Response>(held[i].recv);
        if (end || end.error().message != "early eof")
            co_return "stream " + std::to_string(i) + " did not end after its answer";
    }
    co_return "";
}

TEST(Stallers, StreamsWithoutAWholeRequestAreAnsweredAndLetGoAtTheDeadline) {
    constexpr std::size_t STREAMS = 100;
    qov::testing::Runtime rt;
    TempFolder folder;
    LinkHost host(rt, folder.path(), LinkLimits{.request_deadline = 300ms});
    const long idle_host = tasks_holding(host);
    auto staller = p2p::Endpoint::builder().bind(rt.executor());
    ASSERT_TRUE(staller.has_value()) << staller.error().message;

    const auto kinds = stalls();
    std::vector<p2p::Connection> connections;
    std::vector<std::vector<p2p::BiStream>> held(kinds.size());
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        auto conn = rt.run(staller->connect(host.addr, proto::ALPN), 10s);
        ASSERT_TRUE(conn.has_value()) << conn.error().message;
        connections.push_back(std::move(*conn));
        EXPECT_EQ(rt.run(hold_streams(connections.back(), STREAMS, kinds[k].head, held[k]), 60s), "") << kinds[k].what;
    }
    const Response late = result::Error{"bad frame: request not complete within 300 ms"};
    for (std::size_t k = 0; k < kinds.size(); ++k)
        EXPECT_EQ(rt.run(expect_answers(held[k], late), 60s), "") << kinds[k].what;
    // Only the connections' own tasks are left, though the staller keeps every stream.
    const long connection_tasks = static_cast<long>(connections.size());
    EXPECT_TRUE(eventually([&] { return tasks_holding(host) == idle_host + connection_tasks; }, 30s))
        << "the host holds " << tasks_holding(host) - idle_host - connection_tasks << " stream tasks";
    // The connections still serve requests that come whole.
    for (auto& conn : connections) {
        auto answer = rt.run(loopback::exchange_on(conn, Request{rpc::Ping{loopback::TOKEN}}), 30s);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, Response(result::Pong{}));
    }
}

// Whether the connection gives a new stream within `limit`.
asio::awaitable<bool> opens_within(p2p::Connection& conn, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (conn.open_bi() || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0 && std::get<0>(first).has_value();
}

TEST(Stallers, OneConnectionHoldsNoMoreStreamsThanTheEndpointGrants) {
    // What the endpoint library grants each connection at a time. Credit for ended streams goes back in
    // batches (of 32 at present), so a few dozen streams end before the staller may open another.
    constexpr std::size_t GRANTED = 1024;
    constexpr std::size_t ENDED = 64;
    qov::testing::Runtime rt;
    TempFolder folder;
    LinkHost host(rt, folder.path(), PATIENT);
    const long idle_host = tasks_holding(host);
    auto staller = p2p::Endpoint::builder().bind(rt.executor());
    ASSERT_TRUE(staller.has_value()) << staller.error().message;
    auto conn = rt.run(staller->connect(host.addr, proto::ALPN), 10s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    // A call let in first (the requests of a connection that is not are read only a few at a time); its
    // stream's credit is not back yet, so one stream fewer is left to hold.
    auto pong = rt.run(loopback::exchange_on(*conn, Request{rpc::Ping{loopback::TOKEN}}), 30s);
    ASSERT_TRUE(pong.has_value()) << pong.error();
    const Stall one_byte = stalls()[0];
    std::vector<p2p::BiStream> held;
    ASSERT_EQ(rt.run(hold_streams(*conn, GRANTED - 1, one_byte.head, held), 60s), "");
    ASSERT_TRUE(eventually([&] { return tasks_holding(host) >= idle_host + static_cast<long>(GRANTED - 1); }, 30s));

    EXPECT_FALSE(rt.run(opens_within(*conn, 500ms))) << "a stream beyond the grant was opened";
    std::vector<p2p::BiStream> resumed(std::make_move_iterator(held.end() - ENDED),
                                       std::make_move_iterator(held.end()));
    held.resize(held.size() - ENDED);
    EXPECT_EQ(rt.run(resume_streams(resumed, one_byte.rest, one_byte.answer), 30s), "");
    EXPECT_TRUE(rt.run(opens_within(*conn, 10s))) << "the ended streams' credit did not come back";
    EXPECT_LE(tasks_holding(host), idle_host + static_cast<long>(GRANTED) + 1);
}

// ---- Budgets of a phone that does not read, or is not let in ----

// Opens `count` streams on `conn`, each with the whole `request` and finished, and reads none of them.
asio::awaitable<std::string> ask_unread(p2p::Connection& conn, const Request& request, std::size_t count,
                                        std::vector<p2p::BiStream>& held) {
    const std::string body = proto::encode(request);
    const std::string frame = length_prefix(body.size()) + body;
    for (std::size_t i = 0; i < count; ++i) {
        auto stream = co_await conn.open_bi();
        if (!stream) co_return "open_bi " + std::to_string(i) + ": " + stream.error().message;
        auto [ec, n] =
            co_await asio::async_write(stream->send, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return "write " + std::to_string(i) + ": " + ec.message();
        if (auto finished = co_await stream->send.finish(); !finished) co_return "finish: " + finished.error().message;
        held.push_back(std::move(*stream));
    }
    co_return "";
}

// A phone that asks for large answers on many streams and reads none holds at most its budget of them in
// the host: the answers past it that have waited longest are given up, their streams reset, and what is
// read afterwards is either a whole answer or a reset, never a broken one. The connection goes on.
TEST(Budgets, AnswersAPhoneLeavesUnreadAreGivenUpPastItsBudget) {
    constexpr std::size_t CONNECTIONS = 4, STREAMS = 250;
    qov::testing::Runtime rt;
    TempFolder folder;
    LinkHost host(rt, folder.path(),
                  LinkLimits{.unacknowledged_per_connection = 1u << 20, .unacknowledged_per_key = 2u << 20});
    // Two entries of 100 KiB: each answer is some 200 KiB.
    for (int i = 0; i < 2; ++i) {
        proto::HistoryEntry entry{"m" + std::to_string(i),     1, proto::Direction::In, "x",
                                  std::string(100 << 10, 'b'), {}};
        ASSERT_TRUE(host.history->insert("star-1", entry).has_value());
    }
    auto phone = p2p::Endpoint::builder().bind(rt.executor());
    ASSERT_TRUE(phone.has_value()) << phone.error().message;
    const long idle_host = tasks_holding(host);
    const long rss_before = status_kib("VmRSS");
    std::vector<p2p::Connection> connections;
    std::vector<std::vector<p2p::BiStream>> held(CONNECTIONS);
    const Request fetch{rpc::HistoryFetch{loopback::TOKEN, "star-1", 0}};
    for (std::size_t c = 0; c < CONNECTIONS; ++c) {
        auto conn = rt.run(phone->connect(host.addr, proto::ALPN), 10s);
        ASSERT_TRUE(conn.has_value()) << conn.error().message;
        connections.push_back(std::move(*conn));
        ASSERT_EQ(rt.run(ask_unread(connections.back(), fetch, STREAMS, held[c]), 60s), "");
    }
    // Every request answered: only the answers the budget keeps still wait, each with its task.
    const long kept = static_cast<long>((2u << 20) / (200u << 10)) + 2;
    EXPECT_TRUE(eventually([&] { return tasks_holding(host) <= idle_host + long{CONNECTIONS} + kept; }, 60s))
        << "the host holds " << tasks_holding(host) - idle_host << " tasks";
    std::printf("%zu unread answers of 200 KiB: VmRSS %+ld KiB (phone and host in one process)\n",
                CONNECTIONS * STREAMS, status_kib("VmRSS") - rss_before);

    std::size_t whole = 0, reset = 0;
    std::string broken;
    for (auto& streams : held)
        for (auto& stream : streams) {
            auto answer = rt.run(proto::read_frame<Response>(stream.recv), 30s);
            if (answer && std::holds_alternative<result::History>(*answer))
                ++whole;
            else if (!answer && answer.error().message.find("reset") != std::string::npos)
                ++reset;
            else if (broken.empty())
                broken = answer ? ::testing::PrintToString(*answer) : answer.error().message;
        }
    EXPECT_EQ(broken, "");
    EXPECT_GT(reset, 0u) << "nothing was given up";
    EXPECT_GT(whole, 0u);
    // The phone is still served.
    auto answer = rt.run(loopback::exchange(*phone, host.addr, Request{rpc::Ping{loopback::TOKEN}}), 30s);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, Response(result::Pong{}));
}

// The requests of a connection not let in yet are read a few at a time: behind four streams that announce
// the largest frame and send all of it but its last byte, a whole ping waits unread, its bytes left with the
// peer, instead of the host buffering every stream's. Once one of the four ends, the ping is read.
TEST(Budgets, APeerNotLetInHasItsRequestsReadAFewAtATime) {
    qov::testing::Runtime rt;
    TempFolder folder;
    LinkHost host(rt, folder.path(), PATIENT);
    auto staller = p2p::Endpoint::builder().bind(rt.executor());
    ASSERT_TRUE(staller.has_value()) << staller.error().message;
    auto conn = rt.run(staller->connect(host.addr, proto::ALPN), 10s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    const std::string almost = length_prefix(proto::MAX_FRAME_LEN) + std::string(proto::MAX_FRAME_LEN - 1, 'x');
    std::vector<p2p::BiStream> stalled;
    ASSERT_EQ(rt.run(hold_streams(*conn, LinkLimits{}.unlet_streams, almost, stalled), 60s), "");

    const std::string ping = proto::encode(Request{rpc::Ping{loopback::TOKEN}});
    std::vector<p2p::BiStream> pinging;
    ASSERT_EQ(rt.run(hold_streams(*conn, 1, length_prefix(ping.size()) + ping, pinging), 10s), "");
    auto read_within = [](p2p::RecvStream& recv, std::chrono::milliseconds limit) -> asio::awaitable<std::string> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto first = co_await (proto::read_frame<Response>(recv) || timer.async_wait(asio::use_awaitable));
        if (first.index() != 0) co_return "nothing";
        auto& answer = std::get<0>(first);
        co_return answer ? ::testing::PrintToString(*answer) : answer.error().message;
    };
    EXPECT_EQ(rt.run(read_within(pinging[0].recv, 1s)), "nothing");
    // One of the four ends (its frame whole, and no request): the ping's turn comes.
    ASSERT_TRUE(rt.run(asio::async_write(stalled[0].send, asio::buffer("x", 1), asio::use_awaitable)) == 1u);
    EXPECT_EQ(rt.run(read_within(pinging[0].recv, 30s)), ::testing::PrintToString(Response(result::Pong{})));
}

// ---- Caps on connections ----

// What a phone past the host's cap is told, and that it gets in once a place is free.
TEST(Caps, APhonePastTheAddressCapIsToldWhyAndGetsInOnceAPlaceIsFree) {
    qov::testing::Runtime rt;
    TempFolder folder;
    LinkHost host(rt, folder.path(), {}, p2p::ConnectionLimits{.per_address = 3});
    auto phone = p2p::Endpoint::builder().bind_addr({asio::ip::make_address("127.0.0.2"), 0}).bind(rt.executor());
    ASSERT_TRUE(phone.has_value()) << phone.error().message;
    std::vector<p2p::Connection> held;
    for (int i = 0; i < 3; ++i) {
        auto conn = rt.run(phone->connect(host.addr, proto::ALPN), 10s);
        ASSERT_TRUE(conn.has_value()) << conn.error().message;
        held.push_back(std::move(*conn));
    }
    const Request ping = rpc::Ping{loopback::TOKEN};
    const auto& dialled = host.addr.direct_addresses.front();
    auto refused = rt.run(loopback::exchange(*phone, host.addr, ping), 30s);
    ASSERT_FALSE(refused.has_value()) << ::testing::PrintToString(*refused);
    EXPECT_EQ(refused.error(), "connect: connect " + dialled.address().to_string() + ":" +
                                   std::to_string(dialled.port()) +
                                   ": connection refused by peer: too many connections from this address");
    for (auto& conn : held) EXPECT_EQ(rt.run(loopback::exchange_on(conn, ping), 30s), Response(result::Pong{}));

    held.pop_back();  // released: the host learns of it a moment later
    EXPECT_TRUE(eventually([&] { return rt.run(loopback::exchange(*phone, host.addr, ping), 30s).has_value(); }, 10s));
}

// ---- Drains whose answer may not arrive ----

std::vector<proto::SpoolEntry> spool_for(LinkHost& host, const std::string& device, int count) {
    std::vector<proto::SpoolEntry> entries;
    for (int i = 0; i < count; ++i) {
        proto::SpoolEntry entry{"m-" + std::to_string(i),
                                static_cast<std::uint64_t>(i),
                                "agent-a",
                                "msg",
                                "b" + std::to_string(i),
                                std::nullopt};
        EXPECT_TRUE(host.spool->append(device, entry));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// One exchange that gives up after `limit`: the error "no answer" then.
asio::awaitable<std::expected<Response, std::string>> exchange_within(p2p::Connection& conn, const Request& request,
                                                                      std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (loopback::exchange_on(conn, request) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return std::unexpected("no answer");
}

TEST(Drains, EntriesWhoseAnswerNeverReachedThePhoneComeAgain) {
    qov::testing::Runtime rt;
    TempFolder folder;
    LinkHost host(rt, folder.path());
    const auto entries = spool_for(host, "test-phone", 3);
    auto phone = p2p::Endpoint::builder().bind(rt.executor());
    ASSERT_TRUE(phone.has_value()) << phone.error().message;
    Relay relay(host.addr.direct_addresses.front(), Faults{});
    auto conn = rt.run(phone->connect(p2p::NodeAddr{host.addr.id, {relay.address()}}, proto::ALPN), 10s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;

    // The request reaches the host; nothing of its answer comes back, however often it is sent.
    relay.set_faults(Faults{.mute_server = true});
    const Request drain = rpc::SpoolDrain{loopback::TOKEN, "test-phone"};
    auto lost = rt.run(exchange_within(*conn, drain, 1500ms));
    ASSERT_FALSE(lost.has_value()) << ::testing::PrintToString(*lost);
    conn->close();

    // Over a good path the same entries come, once.
    EXPECT_EQ(rt.run(loopback::exchange(*phone, host.addr, drain)), Response(result::Drained{entries}));
    EXPECT_EQ(rt.run(loopback::exchange(*phone, host.addr, drain)), Response(result::Drained{}));
}

TEST(Drains, OverlappingDrainsOfOneDeviceHandOutEachEntryOnce) {
    constexpr int PHONES = 8;
    qov::testing::Runtime rt;
    TempFolder folder;
    LinkHost host(rt, folder.path());
    const auto entries = spool_for(host, "test-phone", 5);
    auto phone = p2p::Endpoint::builder().bind(rt.executor());
    ASSERT_TRUE(phone.has_value()) << phone.error().message;

    std::vector<Request> drains(PHONES, rpc::SpoolDrain{loopback::TOKEN, "test-phone"});
    auto outcomes = run_all(rt, drains, [&](std::size_t, const Request& request) {
        return loopback::exchange(*phone, host.addr, request);
    });
    std::vector<proto::SpoolEntry> delivered;
    for (auto& outcome : outcomes) {
        ASSERT_TRUE(outcome.answer.has_value()) << outcome.answer.error();
        const auto* drained = std::get_if<result::Drained>(&*outcome.answer);
        ASSERT_NE(drained, nullptr) << ::testing::PrintToString(*outcome.answer);
        // One drain takes everything; those that waited for it find nothing left.
        if (!drained->entries.empty()) {
            EXPECT_EQ(drained->entries, entries);
        }
        delivered.insert(delivered.end(), drained->entries.begin(), drained->entries.end());
    }
    EXPECT_EQ(delivered, entries);
}

}  // namespace
}  // namespace qov::testing
