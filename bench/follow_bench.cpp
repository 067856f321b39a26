// Fan-out of one digest feed to many followers through the follow hub.
//
//   FanOut/<n>                 one feed, n followers each taking every 200-byte text
//   FanOutWithStalled/<n>      the same with one more follower that never reads
//
// Counters: texts_per_s_per_follower (texts each follower took per second), deliveries_per_s (all
// followers together) and heap_bytes_per_follower (live heap each follower adds, waiting, once it has
// taken a batch: receiver, wake-up signal, coroutine frame; counted by this program's operator new).
//
// Run: build-*/bench/follow_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include "qov/host/follow.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Live heap bytes of the whole program, to price what each follower holds.
namespace {
std::atomic<std::int64_t> live_heap{0};
}

void* operator new(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    live_heap.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    live_heap.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

namespace asio = boost::asio;
using qov::host::BroadcastReceiver;
using qov::host::Closed;
using qov::host::FollowHub;

constexpr std::size_t TEXT_SIZE = 200;
constexpr std::uint64_t BATCH = 128;  // below the channel's capacity, so active followers never lag

struct Counters {
    std::atomic<std::uint64_t> delivered{0};
    std::uint64_t per_batch = 0;  // deliveries that complete one batch
};

asio::awaitable<void> follower(BroadcastReceiver<std::string> rx, Counters& counters) {
    for (;;) {
        auto got = co_await rx.recv();
        if (std::holds_alternative<Closed>(got)) co_return;
        if (!std::holds_alternative<std::string>(got)) continue;
        const auto n = counters.delivered.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (n % counters.per_batch == 0) counters.delivered.notify_all();
    }
}

void fan_out(benchmark::State& state, bool with_stalled) {
    const auto followers = static_cast<std::uint64_t>(state.range(0));
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ctx.run(); });

    auto hub = FollowHub::create(ctx.get_executor(), "qov-not-invoked-in-bench");
    auto feed = asio::co_spawn(ctx, hub->register_feed("star-1"), asio::use_future).get();

    const std::string text(TEXT_SIZE, 'x');
    {
        // Fill the channel's ring first, so the heap figure below holds only what followers add.
        auto probe = asio::co_spawn(ctx, hub->subscribe("star-1"), asio::use_future).get().value();
        for (std::size_t i = 0; i < qov::host::FOLLOW_CAPACITY; ++i) (void)feed.send(text);
    }

    Counters counters;
    counters.per_batch = BATCH * followers;
    const std::int64_t heap_before = live_heap.load();
    for (std::uint64_t i = 0; i < followers; ++i) {
        auto rx = asio::co_spawn(ctx, hub->subscribe("star-1"), asio::use_future).get().value();
        asio::co_spawn(ctx, follower(std::move(rx), counters), asio::detached);
    }
    BroadcastReceiver<std::string> stalled;
    if (with_stalled) stalled = asio::co_spawn(ctx, hub->subscribe("star-1"), asio::use_future).get().value();

    std::uint64_t expected = 0;
    auto send_batch = [&] {
        for (std::uint64_t i = 0; i < BATCH; ++i) {
            if (!feed.send(text)) state.SkipWithError("no follower");
        }
        expected += BATCH * followers;
        for (auto seen = counters.delivered.load(); seen < expected; seen = counters.delivered.load())
            counters.delivered.wait(seen);
    };
    send_batch();  // every follower has waited once and holds its wake-up signal
    const double heap_per_follower =
        static_cast<double>(live_heap.load() - heap_before) / static_cast<double>(followers);

    for (auto _ : state) send_batch();

    const auto texts = static_cast<double>(state.iterations() * BATCH);
    state.counters["texts_per_s_per_follower"] = benchmark::Counter(texts, benchmark::Counter::kIsRate);
    state.counters["deliveries_per_s"] =
        benchmark::Counter(texts * static_cast<double>(followers), benchmark::Counter::kIsRate);
    state.counters["heap_bytes_per_follower"] = heap_per_follower;
    if (with_stalled) {
        auto first = stalled.try_recv();
        state.counters["stalled_lagged"] = first && std::holds_alternative<qov::host::Lagged>(*first) ? 1 : 0;
    }

    // With the feed and the hub's copy of it gone, every follower sees the channel closed and ends.
    feed = {};
    stalled = {};
    hub.reset();
    work.reset();
    for (auto& t : threads) t.join();
}

void BM_FanOut(benchmark::State& state) {
    fan_out(state, false);
}
void BM_FanOutWithStalled(benchmark::State& state) {
    fan_out(state, true);
}

BENCHMARK(BM_FanOut)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FanOutWithStalled)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
