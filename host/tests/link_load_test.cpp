// One host under load: a thousand phones connected at once, each making calls, and 64 followers of one
// endpoint while its feed publishes ten thousand deltas. The figures (time, peak memory) are printed,
// not asserted; only the answers and a generous memory ceiling are checked.

#include <qov/testing/result_printer.hpp>
#include <qov/testing/scenario.hpp>
#include <qov/testing/temp_folder.hpp>
#include "link_host.hpp"
#include "process_memory.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

namespace qov::testing {

using namespace qov::host;
namespace {

namespace asio = boost::asio;
namespace rpc = proto::rpc;
namespace result = proto::result;
using namespace std::chrono_literals;
using proto::Request;
using proto::Response;

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer slows every packet many times over; fewer phones still load the same paths.
constexpr std::size_t CONNECTIONS = 250;
#else
constexpr std::size_t CONNECTIONS = 1000;
#endif
constexpr std::size_t FOLLOWERS = 64;
constexpr std::size_t DELTAS = 10'000;
// Far above what either load needs; a host that kept what it has sent would pass it.
constexpr long MEMORY_CEILING_KIB = 1536 * 1024;

// Starts the peak-RSS figure (VmHWM) afresh from the current RSS.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Failures collected from many coroutines; the first few are shown.
class Failures {
public:
    void add(std::string text) {
        const std::lock_guard lock(mutex_);
        if (texts_.size() < 10) texts_.push_back(std::move(text));
        ++count_;
    }
    std::size_t count() const {
        const std::lock_guard lock(mutex_);
        return count_;
    }
    std::string summary() const {
        const std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& t : texts_) out += t + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::size_t count_ = 0;
};

// Waits on the test's thread until `done` reaches `total`. The coroutines still running refer to the
// test's frame, so a load that never ends aborts the program rather than returning.
void wait_for(const std::atomic<std::size_t>& done, std::size_t total, std::chrono::seconds limit, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (done.load() < total) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "%s: %zu of %zu finished after %lld s\n", what, done.load(), total,
                         static_cast<long long>(limit.count()));
            std::abort();
        }
        std::this_thread::sleep_for(10ms);
    }
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// A host on a fresh runtime, the peak-RSS figure started afresh before either is made.
class LinkLoad : public ::testing::Test {
protected:
    long rss_start = (reset_peak_rss(), status_kib("VmRSS"));
    qov::testing::Runtime rt;
    TempFolder folder;
    LinkHost host{rt, folder.path()};

    // The peak RSS over the start, in KiB, after printing it.
    long report_peak() const {
        const long peak = status_kib("VmHWM");
        std::printf("peak RSS %ld KiB, %+ld KiB over the start (phones and host in one process)\n", peak,
                    peak - rss_start);
        return peak - rss_start;
    }
};

// ---- A thousand phones at once ----

struct Crowd {
    std::atomic<std::size_t> arrived{0};  // connected, or failed to
    std::atomic<std::size_t> finished{0};
    Failures failures;
};

// Connects, waits until every phone of the crowd has connected, then makes its calls on that one
// connection, so that all the connections are open at the same time.
asio::awaitable<void> crowd_member(p2p::Endpoint& phone, p2p::NodeAddr host, std::size_t i, Crowd& crowd) {
    const std::string& t = loopback::TOKEN;
    auto conn = co_await phone.connect(host, proto::ALPN);
    ++crowd.arrived;
    if (!conn) {
        crowd.failures.add("connect " + std::to_string(i) + ": " + conn.error().message);
        ++crowd.finished;
        co_return;
    }
    while (crowd.arrived.load() < CONNECTIONS) co_await pause(5ms);

    const std::string endpoint = "star-" + std::to_string(i % 16);
    const std::string payload = "{\"msg-id\":\"load-" + std::to_string(i) + "\"}";
    const std::vector<std::pair<Request, Response>> calls = {
        {rpc::Ping{t}, result::Pong{}},
        {rpc::Send{t, endpoint, "mobile-gw", payload, "body " + std::to_string(i)}, result::SendResult{"queued", true}},
        {rpc::DigestSnapshot{t, endpoint, i},
         result::Digest{"{\"endpoint\":\"" + endpoint + "\",\"after\":Some(" + std::to_string(i) + ")}"}},
    };
    for (const auto& [request, expected] : calls) {
        auto answer = co_await loopback::exchange_on(*conn, request);
        if (!answer) {
            crowd.failures.add("phone " + std::to_string(i) + ": " + answer.error());
        } else if (!(*answer == expected)) {
            crowd.failures.add("phone " + std::to_string(i) + " answered " + ::testing::PrintToString(*answer));
        }
    }
    ++crowd.finished;
}

TEST_F(LinkLoad, AThousandConnectionsAtOnceAreAllServed) {
    // A few phone endpoints share the crowd's connections, as many phones behind one address would.
    std::vector<p2p::Endpoint> phones;
    for (int i = 0; i < 4; ++i) {
        auto bound = p2p::Endpoint::builder().bind(rt.executor());
        ASSERT_TRUE(bound.has_value()) << bound.error().message;
        phones.push_back(std::move(*bound));
    }

    Crowd crowd;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < CONNECTIONS; ++i)
        asio::co_spawn(rt.executor(), crowd_member(phones[i % phones.size()], host.addr, i, crowd), asio::detached);
    wait_for(crowd.finished, CONNECTIONS, 300s, "connections");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(crowd.failures.count(), 0u) << crowd.failures.summary();
    auto all = host.history->fetch_all(0);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    std::size_t recorded = 0;
    for (const auto& endpoint : *all) recorded += endpoint.entries.size();
    EXPECT_EQ(recorded, CONNECTIONS);

    std::printf("%zu concurrent connections, 3 calls each: %.2f s\n", CONNECTIONS, took.count());
    EXPECT_LT(report_peak(), MEMORY_CEILING_KIB);
}

// ---- Many followers of one fast feed ----

struct Audience {
    std::atomic<std::size_t> finished{0};
    std::atomic<std::size_t> received{0};
    std::atomic<std::size_t> gaps{0};  // runs of deltas a follower lost by falling behind
    Failures failures;
};

std::string delta_text(std::size_t seq) {
    return "{\"seq\":" + std::to_string(seq) + ",\"version\":" + std::to_string(seq + 1) +
           ",\"turns\":[{\"from\":\"agent-a\",\"text\":\"a turn of ordinary length for a digest delta\"}]}";
}

// The sequence number a delta text begins with.
std::optional<std::size_t> seq_of(const std::string& text) {
    constexpr std::string_view head = "{\"seq\":";
    if (!text.starts_with(head)) return std::nullopt;
    std::size_t seq = 0, i = head.size();
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        seq = seq * 10 + static_cast<std::size_t>(text[i] - '0');
    if (text != delta_text(seq)) return std::nullopt;
    return seq;
}

// Follows the endpoint until the last delta arrives; checks that what arrives is exact and in order.
asio::awaitable<void> follower(p2p::Endpoint& phone, p2p::NodeAddr host, std::size_t i, Audience& audience) {
    auto fail = [&](std::string text) {
        audience.failures.add("follower " + std::to_string(i) + ": " + std::move(text));
        ++audience.finished;
    };
    auto conn = co_await phone.connect(host, proto::ALPN);
    if (!conn) co_return fail("connect: " + conn.error().message);
    auto stream = co_await conn->open_bi();
    if (!stream) co_return fail("open_bi: " + stream.error().message);
    const Request request = rpc::DigestFollow{loopback::TOKEN, "star-1"};
    if (auto written = co_await proto::write_frame(stream->send, request); !written)
        co_return fail("write: " + written.error().message);
    std::string buffer;
    std::optional<std::size_t> last;
    while (!last || *last + 1 < DELTAS) {
        auto frame = co_await proto::read_frame<Response>(stream->recv, buffer);
        if (!frame) co_return fail("read delta: " + frame.error().message);
        const auto* delta = std::get_if<result::DigestDelta>(&*frame);
        if (delta == nullptr) co_return fail("answered " + ::testing::PrintToString(*frame));
        const auto seq = seq_of(delta->delta);
        if (!seq) co_return fail("delta not as published: " + delta->delta);
        if (last && *seq <= *last) co_return fail("delta " + std::to_string(*seq) + " after " + std::to_string(*last));
        if (last ? *seq != *last + 1 : *seq != 0) ++audience.gaps;
        ++audience.received;
        last = seq;
    }
    ++audience.finished;
}

TEST_F(LinkLoad, SixtyFourFollowersOfOneFastFeedGetEveryDeltaInOrderOrSkipAGap) {
    auto feed = rt.run(host.follow->register_feed("star-1"));
    auto phone = p2p::Endpoint::builder().bind(rt.executor());
    ASSERT_TRUE(phone.has_value()) << phone.error().message;

    Audience audience;
    for (std::size_t i = 0; i < FOLLOWERS; ++i)
        asio::co_spawn(rt.executor(), follower(*phone, host.addr, i, audience), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (feed.receiver_count() < FOLLOWERS && audience.finished.load() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << feed.receiver_count() << " followers subscribed";
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(audience.failures.count(), 0u) << audience.failures.summary();

    // A tool prints its lines as they come; publishing in small bursts lets followers keep up mostly.
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t seq = 0; seq < DELTAS; ++seq) {
        ASSERT_TRUE(static_cast<bool>(feed.send(delta_text(seq)))) << "delta " << seq << " found no follower";
        if (seq % 8 == 7) std::this_thread::sleep_for(1ms);
    }
    wait_for(audience.finished, FOLLOWERS, 300s, "followers");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(audience.failures.count(), 0u) << audience.failures.summary();
    std::printf("%zu followers x %zu deltas in %.2f s: %zu delivered (%.1f%%), %zu gaps skipped\n", FOLLOWERS, DELTAS,
                took.count(), audience.received.load(),
                100.0 * static_cast<double>(audience.received.load()) / (FOLLOWERS * DELTAS), audience.gaps.load());
    EXPECT_LT(report_peak(), MEMORY_CEILING_KIB);
}

}  // namespace
}  // namespace qov::testing
