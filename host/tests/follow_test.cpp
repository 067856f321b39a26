/*
 * These tests drive a FollowHub against a scriptable child process and check what its followers
 * receive, when tool processes start and stop, and what gets logged. The fixture gives each test
 * its own folder, where a started tool records its arguments and reads the commands the test
 * appends. A test body is a coroutine passed to run(), which executes it on two threads with a
 * time limit and passes its exceptions back to the test. Bodies subscribe first, then wait for the
 * start record, because only that record gives the pid that commands are addressed to. Receives go
 * through a bounded helper, so a missing line fails a comparison instead of blocking the run.
 */
#include "qov/host/follow.hpp"
#include "qov/proto/codec.hpp"
#include "qov/proto/frame.hpp"

#include <qov/testing/temp_folder.hpp>

#include "fake_tool.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef QOV_FAKE_TOOL
#error "QOV_FAKE_TOOL must name the fake tool's path"
#endif

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using qov::host::BroadcastReceiver;
using qov::host::Closed;
using qov::host::FollowHub;
using qov::host::Lagged;
using qov::host::RecvResult;
using qov::testing::FakeTools;
using qov::testing::process_exists;
using qov::testing::ToolRun;

using Text = RecvResult<std::string>;
// Builds the text alternative by index, so expected values compare directly with what a receiver
// returns, be it a text, Lagged or Closed.
Text value(std::string s) {
    return Text{std::in_place_index<0>, std::move(s)};
}

// Braced lists live outside the coroutines (named: g++ 12, see "Coroutines and g++ 12" in README.md).
const std::vector<std::string> ONLY_ALPHA{"alpha"};
const std::vector<std::string> ONLY_STAR{"star-1"};

// Suspends the coroutine instead of blocking its thread, so the hub's own work on the same context
// goes on meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// A receive that gives up after a while; the marker text tells the test that nothing came.
asio::awaitable<Text> recv_bounded(BroadcastReceiver<std::string>& rx, std::chrono::milliseconds limit = 5s) {
    // The operator waits for whichever side finishes first and cancels the other. The timer side
    // yields void, which appears as std::monostate in the resulting variant, and that is how the
    // visitor below recognises a timeout.
    auto got = co_await (rx.recv() || sleep_for(limit));
    co_return std::visit(
        []<class V>(V&& got) -> Text {
            if constexpr (std::is_same_v<std::decay_t<V>, std::monostate>)
                return value("<nothing received in time>");
            else
                return Text{std::forward<V>(got)};
        },
        std::move(got));
}

// A follower the hub must let in.
asio::awaitable<BroadcastReceiver<std::string>> joined(FollowHub& hub, std::string endpoint) {
    // A refusal becomes an exception here. It leaves the test body, is stored in the promise in
    // run() and is rethrown there, so the test fails with the hub's message.
    auto rx = co_await hub.subscribe(std::move(endpoint));
    if (!rx) throw std::runtime_error("subscribe: " + rx.error().message);
    co_return std::move(*rx);
}

// A fresh fixture object is built for each test, so contexts, folders and start records are not
// shared between tests. Tests that need another cap, tool or sink create their own hub on ctx_ and
// leave hub_ idle.
class FollowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hub's children inherit the environment.
        ::setenv("QOV_FAKE_TOOL_DIR", dir_.c_str(), 1);
        hub_ = FollowHub::create(ctx_.get_executor(), QOV_FAKE_TOOL);
    }

    void TearDown() override {
        // Reaches each tool recorded in the folder, including those started by a test's own hub.
        // For a tool that has already gone this only adds a line to a file nobody reads.
        tools().stop_all();
        hub_.reset();
    }

    // Runs the test body on two threads, failing instead of hanging. Follower tasks still running when
    // the body ends stay suspended until the context goes.
    void run(std::function<asio::awaitable<void>()> body) {
        // A context that was stopped or ran out of work returns from run_for at once until it is
        // restarted. Tests that call run() more than once depend on this.
        ctx_.restart();
        std::promise<void> finished;
        auto done = finished.get_future();
        // The callable itself is handed over, not an awaitable already made from it, so the lambda
        // and its captures live as long as the coroutine does.
        asio::co_spawn(ctx_, std::move(body), [&](std::exception_ptr e) {
            if (e)
                finished.set_exception(e);
            else
                finished.set_value();
            // Makes run_for return on both threads as soon as the body is done, even if hub tasks
            // are still waiting on the context.
            ctx_.stop();
        });
        // With two threads serving the context, the body may resume on a different thread after
        // each co_await, and hub work can run at the same time as the body. Log sinks in these
        // tests therefore take a lock.
        std::thread helper([&] { ctx_.run_for(30s); });
        ctx_.run_for(30s);
        helper.join();
        // The zero wait only asks whether the result is there. On a timeout the assertion returns
        // from run() before done.get(), which would otherwise block for good. It leaves run()
        // only, so the calling test carries on after it.
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "test body did not finish in time";
        done.get();
    }

    // Cheap to build on each call, since the object holds nothing but the path. What is known
    // about the tools lives in the folder.
    FakeTools tools() const { return FakeTools(dir_); }
    std::vector<ToolRun> runs() const { return tools().runs(); }

    // Waits until exactly `count` tool processes have started, then returns them.
    asio::awaitable<std::vector<ToolRun>> wait_for_runs(std::size_t count) {
        // Gives up after 1000 pauses of 5 ms, so at least 5 seconds. Records stay after a tool
        // exits, so the count covers all starts of the test: after a restart of one endpoint the
        // caller passes 2, not 1. With 0 the loop is skipped and only the short pause below looks
        // for a start.
        for (int i = 0; i < 1000 && runs().size() < count; ++i) co_await sleep_for(5ms);
        co_await sleep_for(20ms);  // a surplus start would show up here
        auto found = runs();
        EXPECT_EQ(found.size(), count);
        co_return found;
    }

    // A child that has exited but has not been reaped still answers to its pid. A true result
    // therefore also shows that its parent collected it.
    asio::awaitable<bool> wait_for_exit(pid_t pid) {
        for (int i = 0; i < 1000 && process_exists(pid); ++i) co_await sleep_for(5ms);
        co_return !process_exists(pid);
    }

    void command(const ToolRun& run, const std::string& line) const { tools().command(run, line); }
    void print(const ToolRun& run, const std::string& bytes) const { tools().print(run, bytes); }

    // Declared before hub_, which holds its executor. Members are destroyed in reverse order, so
    // the fixture's reference to the hub goes before the context does.
    asio::io_context ctx_;
    qov::testing::TempFolder folder_{"qov-follow-test"};
    // Initialised from folder_, so it has to be declared after it.
    fs::path dir_ = folder_.path();
    std::shared_ptr<FollowHub> hub_;
};

// The tool records its arguments without the program name, so the endpoint is at index 2. Tests
// use args[2] to tell which endpoint a run belongs to.
std::vector<std::string> follow_args(const std::string& endpoint) {
    return {"endpoint", "digest", endpoint, "--follow", "--json"};
}

TEST_F(FollowTest, FollowersOfOneEndpointShareOneProcessAndEachGetEveryLine) {
    run([&]() -> asio::awaitable<void> {
        auto a = co_await joined(*hub_, "alpha");
        auto b = co_await joined(*hub_, "alpha");
        const auto started = co_await wait_for_runs(1);
        // The ASSERT macros use a plain return, which a coroutine does not allow. Bodies therefore
        // check with EXPECT, here inside wait_for_runs, and leave with co_return before indexing a
        // list that may be short.
        if (started.size() != 1) co_return;
        EXPECT_EQ(started[0].args, follow_args("alpha"));

        print(started[0], "{\"version\":1}\n{\"version\":2}\n");
        // All of a's lines are read before any of b's, so b's copies have to wait in its own
        // receiver and are not used up by a.
        for (auto* rx : {&a, &b}) {
            EXPECT_EQ(co_await recv_bounded(*rx), value("{\"version\":1}"));
            EXPECT_EQ(co_await recv_bounded(*rx), value("{\"version\":2}"));
        }
        // The tool's exit ends every follow of the endpoint and clears its entry.
        command(started[0], "exit");
        EXPECT_EQ(co_await recv_bounded(a), Text{Closed{}});
        EXPECT_EQ(co_await recv_bounded(b), Text{Closed{}});
        EXPECT_TRUE(co_await wait_for_exit(started[0].pid));
        // Asked once, without polling, so the entry must already be gone when the process is.
        EXPECT_EQ(co_await hub_->endpoints(), std::vector<std::string>{});
    });
}

TEST_F(FollowTest, EachEndpointGetsItsOwnProcessNamedInItsThirdArgument) {
    run([&]() -> asio::awaitable<void> {
        auto a = co_await joined(*hub_, "alpha");
        auto b = co_await joined(*hub_, "beta with spaces");
        const auto started = co_await wait_for_runs(2);
        if (started.size() != 2) co_return;
        // Directory iteration has no fixed order, so the runs are matched by endpoint and not by
        // position.
        const ToolRun& run_a = started[0].args[2] == "alpha" ? started[0] : started[1];
        const ToolRun& run_b = started[0].args[2] == "alpha" ? started[1] : started[0];
        EXPECT_EQ(run_a.args, follow_args("alpha"));
        EXPECT_EQ(run_b.args, follow_args("beta with spaces"));
        const std::vector<std::string> both{run_a.args[2], run_b.args[2]};
        EXPECT_EQ(co_await hub_->endpoints(), both);

        // Written in the opposite order to the subscriptions, so a mix-up between the two
        // processes would show.
        print(run_b, "from-b\n");
        print(run_a, "from-a\n");
        EXPECT_EQ(co_await recv_bounded(a), value("from-a"));
        EXPECT_EQ(co_await recv_bounded(b), value("from-b"));
        // Each follower has taken its one line. An empty queue now shows that the other endpoint's
        // line did not reach it.
        EXPECT_EQ(a.try_recv(), std::nullopt);
        EXPECT_EQ(b.try_recv(), std::nullopt);
    });
}

// A tool that is not there is found missing before anything starts: the follow itself is refused with
// the program's name, not handed a delta, the host logs it, and nothing is left behind.
TEST_F(FollowTest, AMissingToolRefusesTheFollowNamingTheProgramAndLogsIt) {
    struct Case {
        std::string tool;
        std::string refusal;
    };
    // A bare name is looked up on PATH, while a name with a slash is taken as a path. The two give
    // different refusal texts.
    const Case cases[] = {
        {"qov-no-such-tool-in-path",
         R"(follow refused: digest tool "qov-no-such-tool-in-path" is not installed (not found on PATH))"},
        {"/nonexistent-dir/qov", R"(follow refused: digest tool "/nonexistent-dir/qov" is missing or not executable)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        auto lines = std::make_shared<std::vector<std::string>>();
        auto lines_lock = std::make_shared<std::mutex>();
        // The sink shares ownership of the list and its lock, so both stay valid for as long as
        // the hub or one of its tasks holds the sink.
        auto sink =
            std::make_shared<const qov::host::LogSink>([lines, lines_lock](qov::host::LogLevel, std::string_view line) {
                std::lock_guard lock(*lines_lock);
                lines->emplace_back(line);
            });
        auto hub = FollowHub::create(ctx_.get_executor(), c.tool, qov::host::DEFAULT_MAX_TOOL_PROCESSES, sink);
        EXPECT_FALSE(qov::host::find_digest_tool(c.tool));
        run([&]() -> asio::awaitable<void> {
            const auto refused = co_await hub->subscribe("alpha");
            EXPECT_FALSE(refused);
            // The error is read only when there is no value. EXPECT_FALSE records the failure but
            // does not stop the body.
            if (!refused) {
                EXPECT_EQ(refused.error().message, c.refusal);
            }
            EXPECT_EQ(co_await hub->endpoints(), std::vector<std::string>{});
            EXPECT_EQ(co_await hub->tool_processes(), 0u);
        });
        std::lock_guard lock(*lines_lock);
        // The log line names the endpoint and reuses the reason without its prefix. "follow
        // refused: digest tool ..." becomes "follow of alpha refused: digest tool ...". Comparing
        // the whole list also shows that it was logged just once.
        EXPECT_EQ(*lines, std::vector<std::string>{"follow of alpha refused: " +
                                                   c.refusal.substr(std::string_view("follow refused: ").size())});
    }
}

// A tool that is there but cannot be run gives its followers one error text and the end, and is tried
// again by the next follower.
TEST_F(FollowTest, AToolThatCannotStartGivesOneErrorTextThenClosesAndIsTriedAgainNextTime) {
    const auto tool = fs::path(dir_) / "not-a-program";
    // The temporary stream closes at the end of this statement, so the text is on file and no
    // write handle is open when the hub tries to run it.
    std::ofstream(tool) << "neither a script nor a binary\n";
    fs::permissions(tool, fs::perms::owner_all);
    // Existence and the execute permission are enough for the lookup. The failure can therefore
    // only come from the start itself, which is the path under test.
    ASSERT_TRUE(qov::host::find_digest_tool(tool.string()));
    auto hub = FollowHub::create(ctx_.get_executor(), tool.string());
    run([&]() -> asio::awaitable<void> {
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto rx = co_await joined(*hub, "alpha");
            const auto text = co_await recv_bounded(rx);
            const auto* got = std::get_if<0>(&text);
            // Only the beginning is compared, since the rest is the system's description of the
            // error.
            EXPECT_TRUE(got && got->starts_with(R"({"error":"spawn digest --follow: )"))
                << ::testing::PrintToString(text);
            EXPECT_EQ(co_await recv_bounded(rx), Text{Closed{}});
            EXPECT_EQ(co_await hub->endpoints(), std::vector<std::string>{});
        }
    });
}

// One owner (a phone's key) starts at most its share of the processes; others still get theirs, joining a
// running tool is never refused, and the share comes back once its process is gone.
TEST_F(FollowTest, OneOwnerStartsAtMostItsShareOfTheToolProcesses) {
    auto hub = FollowHub::create(ctx_.get_executor(), QOV_FAKE_TOOL, 8);
    // The share checked here is a quarter of the cap: 8 gives 2, and the default of 64 gives 16.
    EXPECT_EQ(hub->max_processes_per_owner(), 2u);
    EXPECT_EQ(FollowHub::create(ctx_.get_executor(), QOV_FAKE_TOOL)->max_processes_per_owner(), 16u);
    run([&]() -> asio::awaitable<void> {
        auto a1 = co_await hub->subscribe("a1", "key-a");
        auto a2 = co_await hub->subscribe("a2", "key-a");
        EXPECT_TRUE(a1 && a2);
        // key-a holds a1 and a2, its full share of 2. Only 2 of the hub's 8 slots are in use, so
        // the refusal comes from the share and not from the cap.
        const auto refused = co_await hub->subscribe("a3", "key-a");
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().code, make_error_code(qov::errc::refused));
            EXPECT_EQ(refused.error().message, "follow refused: this phone holds 2 digest tool processes, its most");
        }
        auto b1 = co_await hub->subscribe("b1", "key-b");
        // key-a is still at its limit, but b1 already runs for key-b, so this follow starts
        // nothing and must be let in.
        auto b1_too = co_await hub->subscribe("b1", "key-a");
        auto c1 = co_await hub->subscribe("c1");
        EXPECT_TRUE(b1);
        EXPECT_TRUE(b1_too) << "joining a running tool";
        EXPECT_TRUE(c1) << "a follower of no one in particular";
        // The four are a1, a2, b1 and c1. The refused a3 and the second follow of b1 must not
        // appear.
        co_await wait_for_runs(4);
        { auto leaving = std::move(a1); }
        std::optional<BroadcastReceiver<std::string>> a3;
        // The share is freed only once a1's process has gone, some time after its follower left,
        // so the follow is retried for at least 10 seconds. A refused try starts nothing and can
        // be repeated.
        for (int i = 0; i < 2000 && !a3; ++i) {
            if (auto rx = co_await hub->subscribe("a3", "key-a"))
                a3 = std::move(*rx);
            else
                co_await sleep_for(5ms);
        }
        EXPECT_TRUE(a3) << "the owner's share never came back";
    });
}

TEST_F(FollowTest, TheProcessStopsAsSoonAsItsLastFollowerLeaves) {
    run([&]() -> asio::awaitable<void> {
        auto a = co_await joined(*hub_, "alpha");
        auto b = co_await joined(*hub_, "alpha");
        const auto started = co_await wait_for_runs(1);
        if (started.size() != 1) co_return;
        const pid_t pid = started[0].pid;
        print(started[0], "one\n");
        EXPECT_EQ(co_await recv_bounded(a), value("one"));

        { auto leaving = std::move(b); }
        // Moving b into a local that ends at its brace destroyed the receiver, which is how a
        // follower leaves. The pause gives a wrongly timed stop the chance to happen before the
        // check.
        co_await sleep_for(100ms);
        EXPECT_TRUE(process_exists(pid)) << "stopped while followed";
        EXPECT_EQ(co_await hub_->endpoints(), ONLY_ALPHA);

        // The tool prints nothing more: the last follower leaving is enough.
        { auto leaving = std::move(a); }
        EXPECT_TRUE(co_await wait_for_exit(pid));
        // The process can be gone shortly before the hub drops the endpoint's entry, so this polls
        // before the final check.
        for (int i = 0; i < 2000 && !(co_await hub_->endpoints()).empty(); ++i) co_await sleep_for(5ms);
        EXPECT_EQ(co_await hub_->endpoints(), std::vector<std::string>{});

        // The next follower starts a fresh process.
        auto rx = co_await joined(*hub_, "alpha");
        const auto again = co_await wait_for_runs(2);
        if (again.size() != 2) co_return;
        // The first process's record is still in the folder, so the new one is the run whose pid
        // differs.
        const ToolRun& fresh = again[0].pid == pid ? again[1] : again[0];
        print(fresh, "three\n");
        EXPECT_EQ(co_await recv_bounded(rx), value("three"));
    });
}

// Only starts count against the cap: followers of a running tool, feeds and names the tool never sees
// get in whatever the count, and a slot comes free once its process is gone.
TEST_F(FollowTest, ToolProcessesAreCappedButARunningOneOrAFeedCanStillBeFollowed) {
    auto hub = FollowHub::create(ctx_.get_executor(), QOV_FAKE_TOOL, 2);
    EXPECT_EQ(hub->max_processes(), 2u);
    EXPECT_EQ(FollowHub::create(ctx_.get_executor(), QOV_FAKE_TOOL)->max_processes(), 64u);
    run([&]() -> asio::awaitable<void> {
        auto alpha = co_await joined(*hub, "alpha");
        auto beta = co_await joined(*hub, "beta");
        // alpha and beta fill both slots, so a third name is refused, unlike the joins below,
        // which need no new process.
        const auto refused = co_await hub->subscribe("gamma");
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().code, make_error_code(qov::errc::refused));
            EXPECT_EQ(refused.error().message, "follow refused: 2 digest tool processes already running");
        }
        auto alpha_again = co_await joined(*hub, "alpha");
        auto feed = co_await hub->register_feed("star-1");
        auto star = co_await joined(*hub, "star-1");
        // The return value is the number of followers the text went to.
        EXPECT_EQ(feed.send("fed"), 1u);
        EXPECT_EQ(co_await recv_bounded(star), value("fed"));
        auto bad_name = co_await joined(*hub, "-rf");
        EXPECT_EQ(co_await recv_bounded(bad_name), value(R"({"error":"invalid endpoint name"})"));
        // Still only alpha and beta: the second follower, the feed and the rejected name started
        // nothing.
        co_await wait_for_runs(2);

        {
            // Both followers of alpha have to go, since one left behind would keep the process and
            // its slot.
            auto leaving = std::move(alpha);
            auto leaving_too = std::move(alpha_again);
        }
        std::optional<BroadcastReceiver<std::string>> gamma;
        for (int i = 0; i < 2000 && !gamma; ++i) {
            if (auto rx = co_await hub->subscribe("gamma"))
                gamma = std::move(*rx);
            else
                co_await sleep_for(5ms);
        }
        EXPECT_TRUE(gamma) << "the slot of the stopped tool never came free";
        // The total of all starts so far: alpha, which has stopped, beta and gamma.
        const auto started = co_await wait_for_runs(3);
        if (started.size() != 3 || !gamma) co_return;
        for (const auto& r : started) {
            if (r.args[2] != "gamma") continue;
            print(r, "from gamma\n");
            EXPECT_EQ(co_await recv_bounded(*gamma), value("from gamma"));
        }
    });
}

// A line that cannot be one delta's frame is dropped, told once on standard error, and the next line comes
// through. The frame holds the line escaped as a JSON string, so a short line of control characters can be
// too large as well.
TEST_F(FollowTest, ALineTooLargeForAFrameIsDroppedAndTheFollowGoesOn) {
    namespace proto = qov::proto;
    const std::size_t room = proto::MAX_FRAME_LEN - proto::encode(proto::Response(proto::result::DigestDelta{})).size();
    struct Case {
        const char* name;
        std::size_t count;
        std::string unit;
        bool delivered;
    };
    const std::vector<Case> cases{
        {"2 MiB, written in pieces", 2 << 20, "x", false},
        {"one byte beyond the room", room + 1, "x", false},
        {"exactly the room", room, "x", true},
        {"exactly the room, before CR LF", room, "x", true},
        {"control characters, six times as long escaped", room / 6 + 1, "\x01", false},
        {"control characters that just fit", room / 6, "\x01", true},
    };
    const std::string dropped = "digest line dropped for alpha: too large for one delta frame\n";
    std::string expected_log;
    ::testing::internal::CaptureStderr();
    run([&]() -> asio::awaitable<void> {
        auto rx = co_await joined(*hub_, "alpha");
        const auto started = co_await wait_for_runs(1);
        if (started.size() != 1) co_return;
        for (const auto& c : cases) {
            tools().print_repeated(started[0], c.count, c.unit);
            // The repeated run carries no line ending, so this supplies it. The CR before the line
            // feed is not part of the line and must not push a line of exactly room bytes over the
            // limit.
            print(started[0], std::string(c.name).ends_with("CR LF") ? "\r\ngood\n" : "\ngood\n");
            if (c.delivered) {
                const auto got = co_await recv_bounded(rx);
                const auto* text = std::get_if<std::string>(&got);
                // Compares sizes only, so a failure does not print a huge line.
                EXPECT_TRUE(text && text->size() == c.count * c.unit.size()) << c.name;
            } else {
                expected_log += dropped;
            }
            // For a dropped line this is the first text to arrive, which shows that nothing of it
            // was delivered, not even a piece.
            EXPECT_EQ(co_await recv_bounded(rx), value("good")) << c.name;
        }
        // Dropped at the end of the output too.
        tools().print_repeated(started[0], room + 1, "y");
        // The run of y has no line feed, so the end of the output is what completes it. It has to
        // be measured and logged there before the follow closes.
        command(started[0], "exit");
        expected_log += dropped;
        EXPECT_EQ(co_await recv_bounded(rx), Text{Closed{}});
    });
    // Three of the cases and the last run are dropped, so four equal lines are expected. run() has
    // joined its helper by now, so expected_log is no longer being written.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected_log);
}

// A hub given a sink of its own writes its lines there, at their level, and nothing on standard error.
TEST_F(FollowTest, AHubWithASinkLogsThereInstead) {
    auto lines = std::make_shared<std::vector<std::pair<qov::host::LogLevel, std::string>>>();
    auto mutex = std::make_shared<std::mutex>();
    auto hub = FollowHub::create(
        ctx_.get_executor(), QOV_FAKE_TOOL, 4,
        std::make_shared<const qov::host::LogSink>([lines, mutex](qov::host::LogLevel level, std::string_view line) {
            const std::lock_guard lock(*mutex);
            lines->emplace_back(level, std::string(line));
        }));
    ::testing::internal::CaptureStderr();
    run([&]() -> asio::awaitable<void> {
        auto rx = co_await joined(*hub, "alpha");
        const auto started = co_await wait_for_runs(1);
        if (started.size() != 1) co_return;
        // A line as long as a whole frame cannot fit, because the frame also holds the bytes
        // around it.
        tools().print_repeated(started[0], qov::proto::MAX_FRAME_LEN, "x");
        print(started[0], "\ngood\n");
        EXPECT_EQ(co_await recv_bounded(rx), value("good"));
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::lock_guard lock(*mutex);
    // The sink gets the text without a line feed, whereas the line on standard error ends with
    // one.
    EXPECT_EQ(*lines,
              (std::vector<std::pair<qov::host::LogLevel, std::string>>{
                  {qov::host::LogLevel::warning, "digest line dropped for alpha: too large for one delta frame"}}));
}

// Status displays see each channel's followers, whether a program feeds it, and its tool's pid while the
// tool runs.
TEST_F(FollowTest, FollowedShowsFeedsAndToolProcesses) {
    run([&]() -> asio::awaitable<void> {
        auto alpha = co_await joined(*hub_, "alpha");
        auto alpha_too = co_await joined(*hub_, "alpha");
        auto feed = co_await hub_->register_feed("star-1");
        auto star = co_await joined(*hub_, "star-1");
        const auto started = co_await wait_for_runs(1);
        if (started.size() != 1) co_return;
        std::vector<qov::host::FollowedEndpoint> shown;
        for (int i = 0; i < 1000; ++i) {
            shown = co_await hub_->followed();
            // The pid is optional and may not be filled in at first, so the loop waits for it as
            // well as for both entries. alpha is expected first.
            if (shown.size() == 2 && shown[0].tool_pid) break;
            co_await sleep_for(5ms);
        }
        EXPECT_EQ(shown.size(), 2u);
        if (shown.size() != 2) co_return;
        EXPECT_EQ(shown[0].endpoint, "alpha");
        EXPECT_EQ(shown[0].followers, 2u);
        EXPECT_FALSE(shown[0].feed);
        EXPECT_EQ(shown[0].tool_pid, std::optional<std::int64_t>(started[0].pid));
        EXPECT_EQ(shown[1].endpoint, "star-1");
        EXPECT_EQ(shown[1].followers, 1u);
        EXPECT_TRUE(shown[1].feed);
        EXPECT_EQ(shown[1].tool_pid, std::nullopt);
        EXPECT_EQ(co_await hub_->tool_processes(), 1u);

        // The tool's exit takes its channel away; the feed's stays.
        command(started[0], "exit");
        EXPECT_EQ(co_await recv_bounded(alpha), Text{Closed{}});
        EXPECT_TRUE(co_await wait_for_exit(started[0].pid));
        // The entry may outlast the process for a moment, so its removal is polled for.
        for (int i = 0; i < 1000; ++i) {
            shown = co_await hub_->followed();
            if (shown.size() == 1) break;
            co_await sleep_for(5ms);
        }
        EXPECT_EQ(shown.size(), 1u);
        if (shown.size() != 1) co_return;
        EXPECT_EQ(shown[0].endpoint, "star-1");
        EXPECT_EQ(co_await hub_->tool_processes(), 0u);
    });
}

TEST_F(FollowTest, ARegisteredFeedStartsNothingAndReachesOnlyLaterFollowers) {
    run([&]() -> asio::awaitable<void> {
        auto feed = co_await hub_->register_feed("star-1");
        EXPECT_EQ(feed.receiver_count(), 0u);
        // With no follower the text comes back to the sender as the error value. It is not kept:
        // the follower that joins next receives the later delta first.
        EXPECT_EQ(feed.send("early"), std::unexpected(std::string("early")));

        auto rx = co_await joined(*hub_, "star-1");
        EXPECT_EQ(feed.receiver_count(), 1u);
        const std::string delta = R"({"version":7,"from":2,"turns":[]})";
        EXPECT_EQ(feed.send(delta), 1u);
        EXPECT_EQ(co_await recv_bounded(rx), value(delta));
        // Allows a short time for a start to show and expects none. The endpoint is listed all the
        // same, because the feed holds it.
        co_await wait_for_runs(0);
        EXPECT_EQ(co_await hub_->endpoints(), ONLY_STAR);
    });
}

TEST_F(FollowTest, LinesAreCutAtLineFeedsAndBlankOnesSkipped) {
    const std::string long_line(20000, 'L');  // spans several reads
    // One CR before the line feed goes with the line ending, so "two\r\r\n" gives "two\r", and a
    // CR inside a line stays. Lines of nothing but white space are skipped, Unicode spaces
    // included, but padding around other text is kept. The last text has no line feed and is still
    // delivered when the tool exits.
    const std::vector<Text> expected{value("crlf"),
                                     value("  padded  "),
                                     value("in\rside"),
                                     value("two\r"),
                                     value("partial"),
                                     value(long_line),
                                     value("last without line feed"),
                                     Text{Closed{}}};
    run([&]() -> asio::awaitable<void> {
        auto rx = co_await joined(*hub_, "alpha");
        const auto started = co_await wait_for_runs(1);
        if (started.size() != 1) co_return;
        print(started[0],
              "crlf\r\n"
              "\n"
              "\r\n"
              " \t \n"
              "\xE3\x80\x80\xC2\xA0\xE2\x80\xA8\n"  // ideographic space, no-break space, line separator
              "  padded  \n"
              "in\rside\n"
              "two\r\r\n"
              "par");
        // Gives the hub time to read "par" on its own, so that "partial" has to be put together
        // from two reads.
        co_await sleep_for(50ms);
        print(started[0], "tial\n" + long_line + "\n" + "last without line feed");
        co_await sleep_for(50ms);
        command(started[0], "exit");

        for (const auto& text : expected) EXPECT_EQ(co_await recv_bounded(rx), text);
    });
}

TEST_F(FollowTest, OutputThatIsNotUtf8EndsTheFollow) {
    // In order: a byte that UTF-8 does not use, an overlong form of "/", an encoded surrogate, and
    // a three-byte character cut short by the line feed.
    const std::vector<std::string> invalid{"\xFF", "bad \xC0\xAF overlong", "\xED\xA0\x80 surrogate", "cut \xE2\x82"};
    run([&]() -> asio::awaitable<void> {
        for (std::size_t i = 0; i < invalid.size(); ++i) {
            auto rx = co_await joined(*hub_, "alpha");
            // Each case ends its process, so case i expects i + 1 records in total. Filtering out
            // the pids that have gone leaves the one now running.
            auto started = co_await wait_for_runs(i + 1);
            if (started.size() != i + 1) co_return;
            std::erase_if(started, [](const ToolRun& r) { return !process_exists(r.pid); });
            if (started.size() != 1) co_return;
            // The first line holds a valid three-byte character and must pass. "after" must not
            // arrive: Closed has to follow the first line directly.
            print(started[0], "ok \xE2\x82\xAC\n" + invalid[i] + "\nafter\n");
            EXPECT_EQ(co_await recv_bounded(rx), value("ok \xE2\x82\xAC")) << "case " << i;
            EXPECT_EQ(co_await recv_bounded(rx), Text{Closed{}}) << "case " << i;
            EXPECT_TRUE(co_await wait_for_exit(started[0].pid)) << "case " << i;
        }
    });
}

TEST_F(FollowTest, AFollowerThatFallsBehindIsToldHowManyLinesItLost) {
    run([&]() -> asio::awaitable<void> {
        auto slow = co_await joined(*hub_, "alpha");
        auto fast = co_await joined(*hub_, "alpha");
        const auto started = co_await wait_for_runs(1);
        if (started.size() != 1) co_return;
        // In two rounds the fast follower keeps up, while the slow one ends 257 texts behind.
        for (const auto& [from, to] : {std::pair{0, 200}, std::pair{200, 257}}) {
            std::string lines;
            for (int i = from; i < to; ++i) lines += std::to_string(i) + "\n";
            print(started[0], lines);
            for (int i = from; i < to; ++i) EXPECT_EQ(co_await recv_bounded(fast), value(std::to_string(i)));
        }

        // slow has read nothing of the 257 texts and 256 are kept for it, so it is told that 1 was
        // lost and goes on with "1", the oldest one left.
        EXPECT_EQ(co_await recv_bounded(slow), Text{Lagged{1}});
        for (int i = 1; i < 257; ++i) EXPECT_EQ(co_await recv_bounded(slow), value(std::to_string(i)));
    });
}

TEST_F(FollowTest, ANameThatCouldPassForAnOptionNeverStartsTheTool) {
    // The length is given for the last name because a plain literal would end at its NUL byte.
    // Program arguments end there too, so the tool would be asked for "a" instead.
    const std::vector<std::string> names{"-rf", "--follow", std::string("a\0b", 3)};
    run([&]() -> asio::awaitable<void> {
        for (const auto& name : names) {
            auto rx = co_await joined(*hub_, name);
            EXPECT_EQ(co_await recv_bounded(rx), value(R"({"error":"invalid endpoint name"})"));
            EXPECT_EQ(co_await recv_bounded(rx), Text{Closed{}});
        }
        EXPECT_EQ(co_await hub_->endpoints(), std::vector<std::string>{});
        // Checked once after all the names, so a start caused by any of them would be seen.
        co_await wait_for_runs(0);
    });
}

TEST(SpawnFailureText, IsJsonWhateverTheDescriptionHolds) {
    // The second description mixes quotes, a backslash, control characters and UTF-8 text, so
    // unescaped insertion would give invalid or altered JSON.
    for (const std::string& description :
         {std::string("No such file or directory"), std::string("say \"hi\" \\ back\nslash\t\x01 caf\xC3\xA9")}) {
        const auto text = qov::host::spawn_failure_text(description);
        boost::system::error_code ec;
        const auto parsed = boost::json::parse(text, ec);
        ASSERT_FALSE(ec) << text;
        // Parsing must give back the description byte for byte, so escaping may not drop or
        // replace anything.
        EXPECT_EQ(parsed.at("error").as_string(), "spawn digest --follow: " + description);
    }
    // Fixes the exact text as well, since a parse would also accept other spacing.
    EXPECT_EQ(qov::host::spawn_failure_text("Permission denied"),
              R"({"error":"spawn digest --follow: Permission denied"})");
}

}  // namespace
