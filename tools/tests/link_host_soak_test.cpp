// link-host as a child process under rounds of hostile phones on loopback: streams abandoned mid-frame,
// large frames announced and left half-sent by phones that then vanish, and connections that come and go.
// The host's resident memory is read from /proc after each round; a host that keeps what a burst cost
// grows round after round, one that gives it back stays near its first round's figure.
//
// Measuring by hand: QOV_SOAK_SCALE multiplies the load of a round, QOV_SOAK_ROUNDS sets their number and
// QOV_SOAK_IDLE keeps watching the host for that many seconds after the last round, e.g.
//   QOV_SOAK_SCALE=4 QOV_SOAK_ROUNDS=3 QOV_SOAK_IDLE=30 build/tools/tests/link_host_soak_test
// The environment reaches the host too (GLIBC_TUNABLES, LD_PRELOAD), for trying allocator settings.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <qov/p2p/endpoint.hpp>
#include <qov/p2p/node_addr.hpp>
#include <qov/proto/codec.hpp>
#include <qov/proto/frame.hpp>

#include <qov/testing/child_process.hpp>
#include <qov/testing/harness.hpp>
#include <qov/testing/result_printer.hpp>
#include <qov/testing/scenario.hpp>
#include <qov/testing/temp_folder.hpp>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool UNDER_SANITIZER = true;
#else
constexpr bool UNDER_SANITIZER = false;
#endif

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rpc = qov::proto::rpc;
namespace result = qov::proto::result;
using namespace std::chrono_literals;
using namespace qov;
using namespace qov::testing;
using qov::proto::Request;
using qov::proto::Response;
using qov::testing::TempFolder;

std::size_t knob(const char* name, std::size_t otherwise) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return otherwise;
    return static_cast<std::size_t>(std::strtoul(text, nullptr, 10));
}

// The resident set of a process, in KiB, from /proc/<pid>/status; -1 when it cannot be read.
long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// The host's RSS once a round's aftermath is over: closed connections drain for a few probe timeouts
// and freed memory may go back on a timer, so it is sampled until it has not fallen for a while.
long settled_rss_kib(pid_t pid) {
    constexpr auto STEP = 250ms;
    constexpr int STEADY_STEPS = 12;
    constexpr int MOST_STEPS = 60;
    long lowest = rss_kib(pid);
    int steady = 0;
    for (int step = 0; step < MOST_STEPS && steady < STEADY_STEPS; ++step) {
        std::this_thread::sleep_for(STEP);
        const long now = rss_kib(pid);
        // Allocator noise of a few pages does not count as giving memory back.
        if (now + 256 < lowest) {
            steady = 0;
        } else {
            ++steady;
        }
        lowest = std::min(lowest, now);
    }
    return rss_kib(pid);
}

std::string length_prefix(std::size_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string frame_of(const Request& request) {
    const std::string body = proto::encode(request);
    return length_prefix(body.size()) + body;
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    return bytes;
}

// What an abandoning phone writes on a stream before dropping it: a piece of a frame, or a whole one
// the host must refuse.
std::string hostile_head(std::size_t i, std::mt19937& rng, const std::string& good_frame) {
    switch (i % 6) {
        case 0: return length_prefix(4096).substr(0, 1 + rng() % 3);
        case 1: return length_prefix(4096) + random_bytes(rng, 100);
        case 2: return "\xff\xff\xff\xff" + random_bytes(rng, 8);
        case 3: {
            const std::size_t n = 50 + rng() % 450;
            return length_prefix(n) + random_bytes(rng, n);
        }
        case 4: return frame_of(rpc::Ping{"not-the-token"});
        default: return good_frame.substr(0, good_frame.size() / 2);
    }
}

asio::awaitable<std::string> ping_on(p2p::Connection& conn, const std::string& token) {
    // (named: g++ 12, see "Coroutines and g++ 12" in README.md)
    const Request ping = rpc::Ping{token};
    auto answer = co_await qov::testing::loopback::exchange_on(conn, ping);
    if (!answer) co_return "ping: " + answer.error();
    if (!(*answer == Response{result::Pong{}})) co_return "ping answered " + ::testing::PrintToString(*answer);
    co_return "";
}

// Opens `streams` streams one after another, writes a hostile head on each and drops it, which ends it
// mid-frame (or after a frame the host refuses). The host closes some such connections with a protocol
// violation (a p2p matter, not this test's); the phone then dials again and goes on, and `lost` counts them.
asio::awaitable<std::string> abandon_streams(p2p::Endpoint& phone, p2p::NodeAddr host, std::string token,
                                             std::size_t streams, unsigned seed, std::atomic<std::size_t>& lost) {
    std::mt19937 rng(seed);
    const std::string good = frame_of(rpc::Ping{token});
    std::optional<p2p::Connection> conn;
    for (std::size_t i = 0; i < streams; ++i) {
        if (!conn) {
            auto dialled = co_await phone.connect(host, proto::ALPN);
            if (!dialled) co_return "connect: " + dialled.error().message;
            conn = std::move(*dialled);
        }
        const std::string head = hostile_head(i, rng, good);
        auto stream = co_await conn->open_bi();
        if (stream) {
            auto [ec, n] =
                co_await asio::async_write(stream->send, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
            if (!ec) continue;
        }
        ++lost;
        conn.reset();
    }
    if (conn) conn->close();
    co_return "";
}

// Announces frames of the size limit on `streams` streams and sends only part of each (up to a few
// hundred KiB), then vanishes: the connection closes with every frame unfinished.
asio::awaitable<std::string> stall_and_vanish(p2p::Endpoint& phone, p2p::NodeAddr host, std::string token,
                                              std::size_t streams, unsigned seed) {
    auto conn = co_await phone.connect(host, proto::ALPN);
    if (!conn) co_return "connect: " + conn.error().message;
    // Let in first: the host reads every stalled stream's bytes, as it does for a phone it serves (the
    // requests of a connection not let in are read only a few at a time).
    if (auto served = co_await ping_on(*conn, token); !served.empty()) co_return "first " + served;
    std::mt19937 rng(seed);
    constexpr std::size_t SENT[] = {4 * 1024, 48 * 1024, 200 * 1024};
    std::vector<p2p::BiStream> held;
    for (std::size_t i = 0; i < streams; ++i) {
        auto stream = co_await conn->open_bi();
        if (!stream) co_return "open_bi " + std::to_string(i) + ": " + stream.error().message;
        const std::string part = length_prefix(proto::MAX_FRAME_LEN) + random_bytes(rng, SENT[i % std::size(SENT)]);
        auto [ec, n] =
            co_await asio::async_write(stream->send, asio::buffer(part), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return "write " + std::to_string(i) + ": " + ec.message();
        held.push_back(std::move(*stream));
    }
    // Its answer comes after the host has taken most of what was sent on the other streams.
    auto served = co_await ping_on(*conn, token);
    conn->close();
    co_return served;
}

// Connects and closes `count` times: a good ping, a ping with a wrong token, or nothing at all.
asio::awaitable<std::string> churn(p2p::Endpoint& phone, p2p::NodeAddr host, std::string token, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        auto conn = co_await phone.connect(host, proto::ALPN);
        if (!conn) co_return "connect " + std::to_string(i) + ": " + conn.error().message;
        if (i % 3 == 0) {
            if (auto served = co_await ping_on(*conn, token); !served.empty()) co_return served;
        } else if (i % 3 == 1) {
            const Request stranger = rpc::Ping{"not-the-token"};
            auto answer = co_await qov::testing::loopback::exchange_on(*conn, stranger);
            if (!answer) co_return "wrong-token ping: " + answer.error();
        }
        conn->close();
    }
    co_return "";
}

class LinkHostSoak : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    std::string token() const { return kept_token(data); }

    TempFolder scratch;
    fs::path data = scratch.path() / "data";
};

TEST_F(LinkHostSoak, MemoryComesBackAfterEachRoundOfHostileLoad) {
    const std::size_t scale = std::max<std::size_t>(1, knob("QOV_SOAK_SCALE", 1));
    const std::size_t rounds = std::max<std::size_t>(2, knob("QOV_SOAK_ROUNDS", 4));
    const std::size_t idle_seconds = knob("QOV_SOAK_IDLE", 0);
    // Per round: 2,000 abandoned streams, 192 stalled frames (about 16 MiB sent and never finished) on
    // 12 connections that vanish, and 240 connections that come and go.
    constexpr std::size_t ABANDONERS = 4, ABANDONED = 500;
    constexpr std::size_t STALLERS = 12, STALLED = 16;
    constexpr std::size_t CHURNERS = 8, CHURNED = 30;
    // Only turns a hang into a failure.
    constexpr auto ROUND_LIMIT = 120s;

    // The phones are bare endpoints with keys of the moment: the token is their credential.
    HostProcess host(scratch.path(), data, {"--trust", "token"});
    const pid_t pid = host.child().pid();
    auto record = p2p::NodeAddr::parse(host.record());
    ASSERT_TRUE(record) << host.record();
    const std::string good_token = token();

    qov::testing::Runtime rt;
    std::vector<p2p::Endpoint> phones;
    for (int i = 0; i < 4; ++i) {
        auto bound = p2p::Endpoint::builder().bind(rt.executor());
        ASSERT_TRUE(bound) << bound.error().message;
        phones.push_back(std::move(*bound));
    }

    const long started = settled_rss_kib(pid);
    std::printf("link-host RSS at start: %ld KiB\n", started);
    std::vector<long> after;
    long last_peak = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
        std::vector<std::future<std::string>> load;
        std::atomic<std::size_t> lost{0};
        auto spawn = [&](asio::awaitable<std::string> task) {
            load.push_back(asio::co_spawn(rt.executor(), std::move(task), asio::use_future));
        };
        unsigned seed = static_cast<unsigned>(round * 1000);
        for (std::size_t i = 0; i < ABANDONERS * scale; ++i)
            spawn(abandon_streams(phones[i % phones.size()], *record, good_token, ABANDONED, ++seed, lost));
        for (std::size_t i = 0; i < STALLERS * scale; ++i)
            spawn(stall_and_vanish(phones[i % phones.size()], *record, good_token, STALLED, ++seed));
        for (std::size_t i = 0; i < CHURNERS * scale; ++i)
            spawn(churn(phones[i % phones.size()], *record, good_token, CHURNED));
        long peak = 0;
        const auto deadline = std::chrono::steady_clock::now() + ROUND_LIMIT;
        for (auto& task : load) {
            while (task.wait_for(100ms) != std::future_status::ready) {
                peak = std::max(peak, rss_kib(pid));
                if (std::chrono::steady_clock::now() > deadline) {
                    // The phones' coroutines refer to this frame.
                    std::fprintf(stderr, "round %zu still running after %lld s\n", round + 1,
                                 static_cast<long long>(ROUND_LIMIT.count()));
                    std::abort();
                }
            }
            EXPECT_EQ(task.get(), "") << "round " << round + 1;
        }
        peak = std::max(peak, rss_kib(pid));
        last_peak = peak;
        after.push_back(settled_rss_kib(pid));
        std::printf(
            "round %zu: link-host RSS peak %ld KiB, settled %ld KiB (%zu abandoning connections closed by the host)\n",
            round + 1, peak, after.back(), lost.load());
        std::fflush(stdout);
    }
    for (std::size_t s = 1; s <= idle_seconds; ++s) {
        std::this_thread::sleep_for(1s);
        if (s % 5 == 0 || s == idle_seconds) std::printf("idle %zu s: link-host RSS %ld KiB\n", s, rss_kib(pid));
    }

    // Two bounds, neither a time. The burst's memory goes back: once the last round has settled the host
    // holds at most half of what that round's peak added to its start (a host that keeps freed memory
    // stays within a few per cent of the peak). And rounds do not pile up: round one pays for what the host
    // keeps for good (pools and caches grown to the load's width), later rounds reuse it, so the last
    // round ends within twice round one's figure plus 8 MiB of allocator scatter.
    // Under a sanitizer the host's memory is the sanitizer's (a quarantine of freed blocks, shadow
    // memory): the figures are printed, the bounds do not apply.
    if (!UNDER_SANITIZER) {
        EXPECT_LE(after.back() - started, (last_peak - started) / 2)
            << "RSS after each round (KiB): " << ::testing::PrintToString(after);
        EXPECT_LE(after.back(), 2 * after.front() + 8 * 1024)
            << "RSS after each round (KiB): " << ::testing::PrintToString(after);
    }

    auto phone_ping = rt.run(qov::testing::loopback::exchange(phones.front(), *record, Request{rpc::Ping{good_token}}));
    ASSERT_TRUE(phone_ping) << phone_ping.error();
    EXPECT_EQ(*phone_ping, Response{result::Pong{}});
    EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
}

}  // namespace
