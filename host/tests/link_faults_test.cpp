// The link under a damaged network: the whole call set through a relay that loses, reorders, duplicates
// or corrupts datagrams, a host that falls silent, and peers that hold streams open without a request.

#include "link_host.hpp"
#include "relay.hpp"
#include "scenario.hpp"
#include "temp_folder.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace qov::host::testing {
namespace {

namespace asio = boost::asio;
namespace rpc = proto::rpc;
namespace result = proto::result;
using namespace std::chrono_literals;
using p2p::test::Faults;
using p2p::test::Relay;
using proto::Request;
using proto::Response;

// ---- The scenario through a damaging relay ----

struct FaultCase {
    const char* name;
    Faults faults;
};

class RelayedScenario : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RelayedScenario, AnswersTheWholeCallSetExactly) {
    std::optional<Relay> relay;
    loopback::run_full_rpc_set([&](const p2p::NodeAddr& host) {
        relay.emplace(host.direct_addresses.front(), GetParam().faults);
        return p2p::NodeAddr{host.id, {relay->address()}};
    });
    ASSERT_TRUE(relay.has_value());
    EXPECT_GT(relay->forwarded(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Faults, RelayedScenario,
                         ::testing::Values(FaultCase{"loss", Faults{.drop = 0.10}},
                                           FaultCase{"reordering", Faults{.reorder = 0.30}},
                                           FaultCase{"duplication", Faults{.duplicate = 0.30}},
                                           FaultCase{"corruption", Faults{.corrupt = 0.10}},
                                           FaultCase{"all_at_once", Faults{.drop = 0.05, .duplicate = 0.05,
                                                                           .reorder = 0.10, .corrupt = 0.03}}),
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
std::vector<Outcome> run_all(p2p::test::Runtime& rt, const std::vector<Request>& calls, Connect connect) {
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

    p2p::test::Runtime rt;
    TempFolder folder;
    LinkHost host{rt, folder.path()};
    p2p::Endpoint phone = [this] {
        auto bound = p2p::Endpoint::builder().handshake_timeout(TIMEOUT).idle_timeout(TIMEOUT).bind(rt.executor());
        if (!bound) throw std::runtime_error("bind phone: " + bound.error().text());
        return *bound;
    }();
    Relay relay{host.addr.direct_addresses.front(), Faults{}};
    p2p::NodeAddr via{host.addr.id, {relay.address()}};
};

TEST_F(SilentHost, EveryCallFailsAtTheHandshakeTimeoutWhenNothingGetsThrough) {
    relay.set_faults(Faults{.black_hole = true});
    const auto calls = call_set();
    auto outcomes = run_all(rt, calls, [this](std::size_t, const Request& request) {
        return loopback::exchange(phone, via, request);
    });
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
        ASSERT_TRUE(conn.has_value()) << conn.error().text();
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
        EXPECT_EQ(reason.error().text(), "connection timed out: no traffic for 1500 ms");
    }
}

}  // namespace
}  // namespace qov::host::testing
