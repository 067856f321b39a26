/*
 * Drives a bounded broadcast channel through delivery, lag, closing, waiting and teardown. The
 * first tests work it directly with send and try_recv; the ones that expect a waiting task to
 * finish run it on an io_context through run_bounded. A receive gives a value, a count of lost
 * values or the closed state, and the tests compare these results whole. Ownership steers the
 * scenarios: senders and receivers are moved into coroutine frames or inner scopes, so the end of
 * a frame or scope closes the channel or ends a subscription. The last two tests share a threaded
 * run that balances values counted against values sent.
 */
#include "qov/host/broadcast.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qov::host::broadcast_channel;
using qov::host::BroadcastReceiver;
using qov::host::BroadcastSender;
using qov::host::BroadcastSink;
using qov::host::Closed;
using qov::host::Lagged;
using qov::host::RecvResult;

using Text = RecvResult<std::string>;

// Picks the value alternative by index, so that a received value can be compared with the whole
// result and a Lagged or Closed result counts as a mismatch.
Text value(std::string s) {
    return Text{std::in_place_index<0>, std::move(s)};
}

// Runs `task` on `ctx` with `threads` threads and fails instead of hanging if it does not finish in time.
template <class T>
T run_bounded(asio::io_context& ctx, asio::awaitable<T> task, int threads = 1) {
    // The future carries the task's result or its exception out of the context; get() at the end
    // rethrows the latter into the test.
    auto done = asio::co_spawn(ctx, std::move(task), asio::use_future);
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread runs the context too: threads = 1 adds no
    // thread, threads = 3 adds two.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run_for(20s); });
    // This returns as soon as the context runs out of work, so the 20 seconds are spent only when
    // something is still pending.
    ctx.run_for(20s);
    for (auto& t : pool) t.join();
    // After the run the future is merely polled. Calling get() on an unfinished task would block
    // forever, as nothing drives the context any more.
    if (done.wait_for(0s) != std::future_status::ready) {
        ADD_FAILURE() << "task did not finish in time";
        if constexpr (std::is_void_v<T>)
            return;
        else
            return T{};
    }
    return done.get();
}

// The timer lives in the coroutine frame, so when this sleep loses a race under the || operator
// its wait is cancelled and the timer goes with the frame.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// The count returned by send is the number of receivers subscribed at that moment: 1 for "a", then
// 2 once the second has joined. Each receiver keeps its own position, so draining the first takes
// nothing from the other.
TEST(Broadcast, ReceiversSeeInOrderOnlyWhatWasSentAfterThem) {
    auto [tx, first] = broadcast_channel<std::string>(256);
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_EQ(tx.send("a"), 1u);

    auto second = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_EQ(tx.send("b"), 2u);
    EXPECT_EQ(tx.send("c"), 2u);

    EXPECT_EQ(first.try_recv(), value("a"));
    EXPECT_EQ(first.try_recv(), value("b"));
    EXPECT_EQ(first.try_recv(), value("c"));
    EXPECT_EQ(first.try_recv(), std::nullopt);
    EXPECT_EQ(second.try_recv(), value("b"));
    EXPECT_EQ(second.try_recv(), value("c"));
    EXPECT_EQ(second.try_recv(), std::nullopt);
}

TEST(Broadcast, SendWithoutReceiverFailsAndHandsTheValueBack) {
    auto [tx, rx] = broadcast_channel<std::string>(4);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    // The error side of the result carries the string itself, so a caller gets back what it failed
    // to send.
    EXPECT_EQ(tx.send("lost"), std::unexpected(std::string("lost")));

    // A receiver made afterwards does not see the refused value.
    auto late = tx.subscribe();
    EXPECT_EQ(late.try_recv(), std::nullopt);
    EXPECT_EQ(tx.send("seen"), 1u);
    EXPECT_EQ(late.try_recv(), value("seen"));
}

TEST(Broadcast, ALaggingReceiverLearnsHowManyItLostAndResumesWithTheOldestHeld) {
    auto [tx, slow] = broadcast_channel<std::string>(256);
    auto fast = tx.subscribe();
    // With 256 places, 257 sends push out exactly one value, "0", for the receiver that has read
    // nothing. The fast one reads after every send and so never lags.
    for (int i = 0; i < 257; ++i) {
        ASSERT_TRUE(tx.send(std::to_string(i)));
        ASSERT_EQ(fast.try_recv(), value(std::to_string(i)));
    }
    EXPECT_EQ(slow.try_recv(), Text{Lagged{1}});
    for (int i = 1; i < 257; ++i) ASSERT_EQ(slow.try_recv(), value(std::to_string(i)));
    EXPECT_EQ(slow.try_recv(), std::nullopt);

    // Far behind: one report for the whole gap.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(std::to_string(i)));
    // The slow receiver was fully caught up before these 1000 sends, so it lost 1000 - 256 = 744
    // values, "0" to "743", and the oldest one held is "744".
    EXPECT_EQ(slow.try_recv(), Text{Lagged{1000 - 256}});
    EXPECT_EQ(slow.try_recv(), value("744"));
}

TEST(Broadcast, ClosesForEachReceiverOnceTheLastSenderIsGoneAndItsQueueIsTaken) {
    auto [tx, rx] = broadcast_channel<std::string>(8);
    auto copy = tx;
    ASSERT_TRUE(tx.send("x"));
    // Assigning an empty sender releases this one's hold on the channel; `copy` is now the only
    // sender left.
    tx = {};
    EXPECT_EQ(rx.try_recv(), value("x"));
    EXPECT_EQ(rx.try_recv(), std::nullopt);  // a copy still holds the channel open

    ASSERT_TRUE(copy.send("y"));
    { auto last = std::move(copy); }
    EXPECT_EQ(rx.try_recv(), value("y"));
    EXPECT_EQ(rx.try_recv(), Text{Closed{}});
    // Closed is a lasting state and is not consumed by being read, so a second call reports it
    // again.
    EXPECT_EQ(rx.try_recv(), Text{Closed{}});
}

TEST(Broadcast, AWaitingReceiverIsWokenBySendAndByTheLastSenderLeaving) {
    asio::io_context ctx;
    auto [tx, rx] = broadcast_channel<std::string>(8);
    auto other = tx.subscribe();
    // Sender and receivers are moved into the coroutine, and the sender onward into the inner
    // task. Were a sender kept out here, the channel would never close and the last two receives
    // would run into the time limit.
    auto results = run_bounded(ctx,
                               [](BroadcastSender<std::string> tx, BroadcastReceiver<std::string> a,
                                  BroadcastReceiver<std::string> b) -> asio::awaitable<std::vector<Text>> {
                                   auto ex = co_await asio::this_coro::executor;
                                   // The sender acts from another task after both receivers have gone to sleep.
                                   asio::co_spawn(
                                       ex,
                                       [](BroadcastSender<std::string> tx) -> asio::awaitable<void> {
                                           co_await sleep_for(20ms);
                                           tx.send("hello");
                                           // The second sleep keeps the sender alive past "hello".
                                           // When the coroutine ends, its parameter is destroyed
                                           // with the frame, and that closes the channel.
                                           co_await sleep_for(20ms);
                                       }(std::move(tx)),
                                       asio::detached);
                                   std::vector<Text> got;
                                   // The receives run one after another: a's wait is ended by the
                                   // send, and b starts its own only after a has returned.
                                   got.push_back(co_await a.recv());
                                   got.push_back(co_await b.recv());
                                   got.push_back(co_await a.recv());  // sleeps until the last sender goes
                                   got.push_back(co_await b.recv());
                                   co_return got;
                               }(std::move(tx), std::move(rx), std::move(other)));
    EXPECT_EQ(results, (std::vector<Text>{value("hello"), value("hello"), Text{Closed{}}, Text{Closed{}}}));
}

TEST(Broadcast, ACancelledReceiveLosesNothing) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    auto [tx, rx] = broadcast_channel<std::string>(8);
    auto got = run_bounded(
        ctx, [](BroadcastSender<std::string>& tx, BroadcastReceiver<std::string>& rx) -> asio::awaitable<Text> {
            // The operators flatten the result: index 3 is the timer's.
            auto first = co_await (rx.recv() || sleep_for(10ms));
            // The received result has three alternatives of its own, value, Lagged and Closed, at
            // 0 to 2, which puts the timer at 3. Nothing has been sent yet, so the timer must win
            // and the receive is cancelled.
            EXPECT_EQ(first.index(), 3u);
            // Sent after the cancellation, this value must go to the next recv and not to the
            // abandoned one.
            tx.send("after");
            co_return co_await rx.recv();
        }(tx, rx));
    EXPECT_EQ(got, value("after"));
}

// A follower's backlog watch: it ends once what its receiver has not taken, with what the follower still holds
// of values it took, weighs more than the limit, as a send finds it. The follower may wait in recv on the
// same receiver meanwhile, and what it takes lightens the backlog.
TEST(Broadcast, ABacklogWatchEndsOncePendingAndHeldBytesPassTheLimit) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    auto [tx, rx] = broadcast_channel<std::string>(8);
    std::atomic<std::uint64_t> held{0};
    auto outcome =
        run_bounded(ctx,
                    [](BroadcastSender<std::string>& tx, BroadcastReceiver<std::string>& rx,
                       std::atomic<std::uint64_t>& held) -> asio::awaitable<std::vector<std::string>> {
                        std::vector<std::string> seen;
                        // Returning void gives the races below two plain alternatives, 0 for the
                        // watch and 1 for the timer. The closure is a named local because the
                        // coroutine reaches `rx` and `held` through it, so it must outlive each
                        // wait.
                        auto watch = [&]() -> asio::awaitable<void> { co_await rx.backlog_over(10, &held); };
                        tx.send("aaaa");
                        held = 6;  // 4 + 6: not past 10
                        seen.push_back((co_await (watch() || sleep_for(20ms))).index() == 0 ? "over" : "under");
                        auto taken = rx.try_recv();  // leaves 0 + 6
                        held = 8;
                        tx.send("bb");  // 2 + 8
                        // Taking "aaaa" removed its 4 bytes, so the sum is 10 again and the limit
                        // is met but not passed. Had they still counted, 4 + 2 + 8 = 14 would have
                        // ended the watch.
                        seen.push_back((co_await (watch() || sleep_for(20ms))).index() == 0 ? "over" : "under");
                        // While the follower reads on: a send that takes the backlog past the limit ends the watch.
                        auto read_two = [&]() -> asio::awaitable<void> {
                            // The first recv finds "bb" queued; the second has to wait for the
                            // delayed send.
                            for (int i = 0; i < 2; ++i) {
                                auto got = co_await rx.recv();
                                seen.push_back(std::get<std::string>(got));
                            }
                        };
                        auto send_later = [&]() -> asio::awaitable<void> {
                            co_await sleep_for(10ms);
                            tx.send("ccc");  // 3 + 8
                        };
                        // The && operator waits for all three, so "over" is recorded only if the
                        // watch really ended; a watch that never ends shows up as the time limit
                        // in run_bounded. At the last send "bb" has been taken, which leaves 3 + 8
                        // = 11, past 10.
                        co_await (watch() && read_two() && send_later());
                        seen.push_back("over");
                        (void)taken;
                        co_return seen;
                    }(tx, rx, held));
    EXPECT_EQ(outcome, (std::vector<std::string>{"under", "under", "bb", "ccc", "over"}));
}

// The sender's wait for its last receiver to go: at once with none, otherwise not before every one has
// gone; a cancelled wait leaves nothing behind.
TEST(Broadcast, UnobservedWaitsForTheLastReceiverToGo) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    auto [tx, first] = broadcast_channel<std::string>(8);
    // Held in an optional so that the coroutine can drop this receiver at a chosen moment with
    // reset().
    auto second = std::make_optional(tx.subscribe());
    auto winners = run_bounded(
        ctx,
        [](BroadcastSender<std::string>& tx, BroadcastReceiver<std::string> first,
           std::optional<BroadcastReceiver<std::string>>& second) -> asio::awaitable<std::vector<std::size_t>> {
            std::vector<std::size_t> winners;
            // Index 0 means the wait ended, 1 that the timer did. Two receivers exist here and one
            // after the reset, so both races must give 1, and each leaves a cancelled wait behind
            // it.
            winners.push_back((co_await (tx.unobserved() || sleep_for(20ms))).index());
            second.reset();
            winners.push_back((co_await (tx.unobserved() || sleep_for(20ms))).index());
            // The last receiver goes with this task, while the wait below sleeps.
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](BroadcastReceiver<std::string>) -> asio::awaitable<void> {
                    // The unnamed parameter still owns the receiver, which goes when this frame
                    // ends after 20 ms, well before the 10 s timer of the race.
                    co_await sleep_for(20ms);
                }(std::move(first)),
                asio::detached);
            winners.push_back((co_await (tx.unobserved() || sleep_for(10s))).index());
            // These last two waits have no timer beside them: one sender has no receivers left,
            // the other is default-made and has no channel, and both must return without anyone to
            // wake them.
            co_await tx.unobserved();
            const BroadcastSender<std::string> detached_sender;
            co_await detached_sender.unobserved();
            co_return winners;
        }(tx, std::move(first), second));
    EXPECT_EQ(winners, (std::vector<std::size_t>{1, 1, 0}));
    EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Broadcast, DestroyingTheContextWithAReceiveInFlightIsSafe) {
    auto [tx, rx] = broadcast_channel<std::string>(8);
    {
        asio::io_context ctx;
        asio::co_spawn(
            ctx,
            [](BroadcastReceiver<std::string> rx) -> asio::awaitable<void> { (void)co_await rx.recv(); }(std::move(rx)),
            asio::detached);
        // Long enough for the coroutine to start and go to sleep in recv. Its receiver still
        // counts, since the frame owns it.
        ctx.run_for(20ms);
        EXPECT_EQ(tx.receiver_count(), 1u);
    }
    // The coroutine and its receiver went with the context.
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_FALSE(tx.send("nobody"));
}

TEST(Broadcast, DestroyingTheContextWithAnUnobservedWaitInFlightIsSafe) {
    auto [tx, rx] = broadcast_channel<std::string>(8);
    {
        asio::io_context ctx;
        // The coroutine gets a copy of the sender, so `tx` outlives the context and can still be
        // asked for its receiver count.
        asio::co_spawn(
            ctx, [](BroadcastSender<std::string> tx) -> asio::awaitable<void> { co_await tx.unobserved(); }(tx),
            asio::detached);
        ctx.run_for(20ms);
    }
    // The last receiver going would wake the wait the context abandoned.
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
}

// Senders on threads of their own and receivers on the runtime's: each receiver sees every value, in each
// sender's order, or learns how many it lost. With `sinks`, the senders hand each waiting receiver's values
// to its sink, which takes two of three and leaves the third (and those after it) to the receiver.
void account_for_every_value(bool sinks) {
    constexpr int SENDERS = 4;
    constexpr int PER_SENDER = 5000;
    constexpr int RECEIVERS = 6;
    asio::io_context ctx;
    auto [tx, first] = broadcast_channel<std::string>(64);
    std::vector<BroadcastReceiver<std::string>> receivers;
    receivers.push_back(std::move(first));
    for (int i = 1; i < RECEIVERS; ++i) receivers.push_back(tx.subscribe());

    struct Tally {
        std::mutex mutex;  // the sink and the receiver take turns, on different threads
        std::uint64_t values = 0, missed = 0, by_sink = 0;
        // Starting at -1 lets sequence number 0 pass the order check. The parentheses matter:
        // braces around the same two arguments would make a vector of two elements, 4 and -1.
        std::vector<int> last = std::vector<int>(SENDERS, -1);
        bool ordered = true;
        // Callers hold the mutex. The text is one digit for the sender, a colon and the sequence
        // number, so "3:4999" gives sender 3 and 4999; more than ten senders would break this
        // parsing.
        void count(const std::string& text) {
            const int sender = text[0] - '0';
            const int seq = std::stoi(text.substr(2));
            // Gaps are allowed, as a lagging receiver skips values; a repeat or a step backwards
            // is not.
            if (seq <= last[sender]) ordered = false;
            last[sender] = seq;
            ++values;
        }
    };
    struct Sink final : BroadcastSink<std::string> {
        explicit Sink(Tally& tally) : tally(tally) {}
        bool take(const std::shared_ptr<const std::string>& text) override {
            // Refuses 0, 3, 6 and so on before touching the tally, so that a refused value is
            // counted once, by the receiver that gets it later.
            if (std::stoi(text->substr(2)) % 3 == 0) return false;
            std::lock_guard lock(tally.mutex);
            tally.count(*text);
            ++tally.by_sink;
            return true;
        }
        Tally& tally;
    };
    // Sized once and never grown, because the sinks and coroutines keep references to the
    // elements.
    std::vector<Tally> tallies(RECEIVERS);
    std::atomic<int> finished{0};

    for (int r = 0; r < RECEIVERS; ++r) {
        // Set before the receiver is moved into its task and before any sender starts, so no value
        // is sent while sinks are being attached.
        if (sinks) receivers[r].set_sink(std::make_shared<Sink>(tallies[r]));
        // A strand for each receiver lets different receivers run on both worker threads at once
        // while each coroutine stays sequential.
        asio::co_spawn(
            asio::make_strand(ctx),
            [](BroadcastReceiver<std::string> rx, Tally& tally, std::atomic<int>& finished) -> asio::awaitable<void> {
                for (;;) {
                    auto got = co_await rx.recv();
                    if (std::holds_alternative<Closed>(got)) break;
                    // Locked after the receive and released at the end of each round, so the mutex
                    // is never held across a suspension, where the coroutine could resume on
                    // another thread.
                    std::lock_guard lock(tally.mutex);
                    if (auto* lag = std::get_if<Lagged>(&got))
                        tally.missed += lag->missed;
                    else
                        tally.count(std::get<std::string>(got));
                }
                ++finished;
            }(std::move(receivers[r]), tallies[r], finished),
            asio::detached);
    }

    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { ctx.run_for(30s); });
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s) {
        // Each thread owns a copy of the sender, which keeps the channel open until its loop is
        // done.
        senders.emplace_back([s, tx = tx] {
            for (int i = 0; i < PER_SENDER; ++i) {
                const auto sent = tx.send(std::to_string(s) + ":" + std::to_string(i));
                // All six receivers stay subscribed until they see Closed, which cannot come while
                // this sender lives, so any other count is an error.
                if (!sent || *sent != RECEIVERS) std::abort();
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& t : senders) t.join();
    // With the threads' copies gone this is the last sender. It must go before the workers are
    // joined, or the receivers would wait until the 30 seconds run out and `finished` would fall
    // short.
    tx = {};
    for (auto& t : workers) t.join();

    ASSERT_EQ(finished.load(), RECEIVERS);
    std::uint64_t by_sinks = 0;
    // Every thread has been joined, so the tallies are read without their mutexes.
    for (const auto& tally : tallies) {
        EXPECT_TRUE(tally.ordered);
        // Each receiver must account for 4 * 5000 = 20000 values. `values` already includes those
        // taken by the sink, so `by_sink` is not added.
        EXPECT_EQ(tally.values + tally.missed, std::uint64_t{SENDERS * PER_SENDER});
        by_sinks += tally.by_sink;
    }
    // A sink gets values only while its receiver waits, so without this check the run could pass
    // with no sink ever used.
    if (sinks) {
        EXPECT_GT(by_sinks, 0u) << "no value went through a sink";
    }
}

TEST(Broadcast, ConcurrentSendersAndReceiversAccountForEveryValue) {
    account_for_every_value(false);
}

TEST(Broadcast, ConcurrentSendersHandingValuesToSinksAccountForEveryValue) {
    account_for_every_value(true);
}

}  // namespace
