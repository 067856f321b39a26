#include <qov/host/link.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <qov/common/clock.hpp>
#include <qov/host/follow.hpp>
#include <qov/proto/frame.hpp>
#include <qov/stores/file_stem.hpp>
#include <qov/stores/history.hpp>
#include <qov/stores/spool.hpp>

#include <qov/testing/fault_relay.hpp>
#include <qov/testing/temp_folder.hpp>
#include "fake_tool.hpp"

#ifndef QOV_FAKE_TOOL
#error "QOV_FAKE_TOOL must name the fake tool's path"
#endif

namespace qov::host {
namespace {

namespace fs = std::filesystem;
namespace rpc = proto::rpc;
namespace result = proto::result;
using proto::Request;
using proto::Response;
using namespace std::chrono_literals;

constexpr const char* TOKEN = "key-mirrored";
constexpr const char* ENDPOINTS_JSON = "{\"endpoints\":[\"x\"]}";

// Back-ends that remember every call, so a test can tell whether request handling reached them.
struct Backends {
    std::mutex mutex;
    int list_calls = 0;
    int digest_calls = 0;
    std::vector<std::array<std::string, 4>> sends;
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> digests;

    std::expected<std::string, std::string> list_answer = ENDPOINTS_JSON;
    SendOutcome send_answer = SendOutcome::queued();
    std::optional<std::string> digest_error;
    bool list_throws = false;

    int calls() {
        const std::lock_guard lock(mutex);
        return list_calls + digest_calls + static_cast<int>(sends.size());
    }
};

LinkState make_state(const std::shared_ptr<Backends>& backends, std::shared_ptr<stores::HistoryStore> history,
                     std::shared_ptr<stores::SpoolStore> spool, std::shared_ptr<FollowHub> follow = nullptr) {
    return LinkState{
        .endpoint = "mobile-gw",
        .token = TOKEN,
        .list_endpoints = std::make_shared<const ListEndpointsFn>([backends]() {
            const std::lock_guard lock(backends->mutex);
            ++backends->list_calls;
            if (backends->list_throws) throw std::runtime_error("back-end exploded");
            return backends->list_answer;
        }),
        .send = std::make_shared<const SendFn>([backends](std::string_view target, std::string_view from,
                                                          std::string_view payload, std::string_view body) {
            const std::lock_guard lock(backends->mutex);
            backends->sends.push_back(
                {std::string(target), std::string(from), std::string(payload), std::string(body)});
            return backends->send_answer;
        }),
        .digest = std::make_shared<const DigestFn>(
            [backends](std::string_view endpoint,
                       std::optional<std::uint64_t> after) -> std::expected<std::string, std::string> {
                const std::lock_guard lock(backends->mutex);
                ++backends->digest_calls;
                backends->digests.emplace_back(std::string(endpoint), after);
                if (backends->digest_error) return std::unexpected(*backends->digest_error);
                return "{\"endpoint\":\"" + std::string(endpoint) +
                       "\",\"after\":" + (after ? "Some(" + std::to_string(*after) + ")" : std::string("None")) + "}";
            }),
        .history = std::move(history),
        .spool = std::move(spool),
        .follow = std::move(follow),
    };
}

// The spool folder's lock file is there from the start and holds nothing.
std::size_t files_in(const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        n += it->path().filename() != stores::SpoolStore::lock_file_name;
    return n;
}

// Real stores in a fresh folder and recording back-ends.
class HandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        history = stores::HistoryStore::open(dir.path()).value();
        spool = stores::SpoolStore::open(dir.path()).value();
        state = make_state(backends, history, spool);
    }

    // True when no back-end was called and no store file was written.
    bool untouched() {
        return backends->calls() == 0 && files_in(dir.path() / "history") == 0 && files_in(dir.path() / "spool") == 0;
    }

    // Replaces a store file by a folder of the same name, so that reading or writing it fails.
    void break_file(const fs::path& file) {
        fs::remove(file);
        fs::create_directories(file / "blocker");
    }

    qov::testing::TempFolder dir{"qov-link-test"};
    std::shared_ptr<Backends> backends = std::make_shared<Backends>();
    std::shared_ptr<stores::HistoryStore> history;
    std::shared_ptr<stores::SpoolStore> spool;
    LinkState state;
};

Request with_token(Request request, const std::string& token) {
    std::visit([&token](auto& call) { call.token = token; }, request);
    return request;
}

TEST(Authorized, AcceptsOnlyTheSameBytes) {
    struct Case {
        std::string_view expected, presented;
        bool ok;
    };
    const Case cases[] = {
        {"key-mirrored", "key-mirrored", true},
        {"key-mirrored", "key-mirrore", false},    // proper prefix
        {"key-mirrored", "key-mirroredx", false},  // one character appended
        {"key-mirrored", "Key-mirrored", false},   // no case folding
        {"key-mirrored", "key-mirrorez", false},   // differs in the last byte only
        {"key-mirrored", " key-mirrored", false},  // no trimming
        {"", "", true},
        {"", "x", false},
        {"key", "", false},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
        {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(authorized(c.expected, c.presented), c.ok) << '"' << c.expected << "\" vs \"" << c.presented << '"';
}

// Every kind, with the configured token and with a wrong one; a wrong token reaches nothing.
TEST_F(HandleTest, AnswersEveryKindAndRefusesAWrongToken) {
    struct Case {
        Request request;
        Response answer;
    };
    const std::string stream_rpc = "stream rpc: handled at transport layer";
    const std::vector<Case> cases = {
        {rpc::Ping{TOKEN}, result::Pong{}},
        {rpc::ListEndpoints{TOKEN}, result::Endpoints{ENDPOINTS_JSON}},
        {rpc::DigestSnapshot{TOKEN, "star-1", std::nullopt},
         result::Digest{"{\"endpoint\":\"star-1\",\"after\":None}"}},
        {rpc::DigestSnapshot{TOKEN, "star-1", 7}, result::Digest{"{\"endpoint\":\"star-1\",\"after\":Some(7)}"}},
        {rpc::HistoryFetch{TOKEN, "nobody", 0}, result::History{}},
        {rpc::HistoryFetchAll{TOKEN, 0}, result::AllHistory{}},
        {rpc::DigestFollow{TOKEN, "star-1"}, result::Error{stream_rpc}},
        {rpc::SpoolDrain{TOKEN, "test-phone"}, result::Error{stream_rpc}},
        {rpc::Send{TOKEN, "star-1", "me", "{}", "hi"}, result::SendResult{"queued", true}},
        {rpc::Pair{TOKEN, "test-phone"}, result::Paired{"mobile-gw", "1.1.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.request);
        for (const std::string bad : {"nopes", "", "key-mirrore", "key-mirroredd"})
            EXPECT_EQ(handle(state, with_token(c.request, bad)), Response(result::Error{"unauthorized"}));
        EXPECT_TRUE(untouched());
    }
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.request);
        EXPECT_EQ(handle(state, c.request), c.answer);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "paired device test-phone\n");

    const std::lock_guard lock(backends->mutex);
    EXPECT_EQ(backends->list_calls, 1);
    using Digests = decltype(backends->digests);
    EXPECT_EQ(backends->digests, (Digests{{"star-1", std::nullopt}, {"star-1", 7}}));
    ASSERT_EQ(backends->sends.size(), 1u);
    EXPECT_EQ(backends->sends[0], (std::array<std::string, 4>{"star-1", "me", "{}", "hi"}));
    EXPECT_EQ(spool->list_devices(), std::vector<std::string>{"test-phone"});
    EXPECT_EQ(history->fetch("star-1", 0).value().size(), 1u);
}

TEST_F(HandleTest, RecordsOnlySuccessfulSends) {
    struct Case {
        SendOutcome outcome;
        std::string word;
        bool success;
    };
    const Case cases[] = {
        {SendOutcome::queued(), "queued", true},
        {SendOutcome::queued_idle_only(), "queued-idle-only", true},
        {SendOutcome::sent_wan(), "sent-wan", true},
        {SendOutcome::no_perch(), "no-perch", false},
        {SendOutcome::failed("relay down"), "error: relay down", false},
        {SendOutcome::failed(""), "error: ", false},
    };
    std::size_t recorded = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        backends->send_answer = c.outcome;
        const auto before = now_ms();
        EXPECT_EQ(handle(state, rpc::Send{TOKEN, "star-1", "voice",
                                          "{\"origin\":\"voice\",\"msg-id\":\"u-" + c.word + "\"}", "b"}),
                  Response(result::SendResult{c.word, c.success}));
        if (c.success) ++recorded;
        const auto entries = history->fetch("star-1", 0).value();
        ASSERT_EQ(entries.size(), recorded);
        if (!c.success) continue;
        const auto& entry = entries.back();
        EXPECT_EQ(entry.msg_id, "u-" + c.word);
        EXPECT_EQ(entry.dir, proto::Direction::Out);
        EXPECT_EQ(entry.from, "voice");
        EXPECT_EQ(entry.body, "b");
        EXPECT_EQ(entry.json, "{\"origin\":\"voice\",\"msg-id\":\"u-" + c.word + "\"}");
        EXPECT_GE(entry.ts_ms, before);
        EXPECT_LE(entry.ts_ms, now_ms());
    }
}

TEST_F(HandleTest, RecordsPayloadsWithoutAnIdEveryTime) {
    for (const std::string payload : {"not json", "[\"msg-id\"]", "{\"msg-id\":7}", "{}", "{}"})
        EXPECT_EQ(handle(state, rpc::Send{TOKEN, "star-1", "me", payload, "hi"}),
                  Response(result::SendResult{"queued", true}));
    const auto entries = history->fetch("star-1", 0).value();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].json, "not json");
    for (const auto& entry : entries) EXPECT_EQ(entry.msg_id, std::nullopt);
}

TEST_F(HandleTest, PassesBackEndAndStoreFailuresOn) {
    backends->list_answer = std::unexpected("gateway unreachable");
    backends->digest_error = "no such endpoint";
    EXPECT_EQ(handle(state, rpc::ListEndpoints{TOKEN}), Response(result::Error{"gateway unreachable"}));
    EXPECT_EQ(handle(state, rpc::DigestSnapshot{TOKEN, "star-9", 1}), Response(result::Error{"no such endpoint"}));

    // A store that fails tells the phone the failing operation and the platform's text, never a path of
    // the host; the host's log line has the whole text.
    const std::string folder = dir.path().string();
    struct Case {
        const char* name;
        fs::path broken;
        Request request;
        std::string answer;
        std::string log_head;
    };
    const std::vector<Case> cases = {
        {"history", dir.path() / "history" / "star-1.jsonl", rpc::HistoryFetch{TOKEN, "star-1", 0},
         "read history: Is a directory", "history fetch failed for star-1: read " + folder},
        {"all history", dir.path() / "history" / "star-1.jsonl", rpc::HistoryFetchAll{TOKEN, 3},
         "read history: Is a directory", "history fetch failed for all endpoints: read " + folder},
        {"pairing", dir.path() / "spool" / "test-phone.jsonl", rpc::Pair{TOKEN, "test-phone"},
         "register device: Is a directory", "register device failed for test-phone: open " + folder},
    };
    for (const auto& c : cases) {
        if (!fs::is_directory(c.broken)) break_file(c.broken);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(handle(state, c.request), Response(result::Error{c.answer})) << c.name;
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(logged.starts_with(c.log_head)) << c.name << ": " << logged;
        EXPECT_TRUE(logged.ends_with(": Is a directory\n")) << c.name << ": " << logged;
    }

    // The store's own texts keep the file's name but not its folder.
    fs::remove_all(dir.path() / "history" / "star-1.jsonl");
    std::ofstream(dir.path() / "history" / "star-1.jsonl") << "{\xff}\n";
    ::testing::internal::CaptureStderr();
    const auto answer = handle(state, rpc::HistoryFetch{TOKEN, "star-1", 0});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    const auto* error = std::get_if<result::Error>(&answer);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message.find(folder), std::string::npos) << error->message;
    EXPECT_NE(error->message.find("star-1.jsonl"), std::string::npos) << error->message;
    EXPECT_NE(logged.find(folder), std::string::npos) << logged;
}

TEST_F(HandleTest, AFailedHistoryAppendIsLoggedAndTheSendStillAnswered) {
    break_file(dir.path() / "history" / "star-1.jsonl");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(handle(state, rpc::Send{TOKEN, "star-1", "me", "{}", "hi"}),
              Response(result::SendResult{"queued", true}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("history append failed for star-1: ")) << log;
    EXPECT_GT(log.size(), std::string_view("history append failed for star-1: \n").size());
    EXPECT_TRUE(log.ends_with("\n"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// Names come from the phone: a line break in one must not start a line of its own in the host's log.
TEST_F(HandleTest, WritesControlCharactersOfNamesEscaped) {
    ::testing::internal::CaptureStderr();
    handle(state, rpc::Pair{TOKEN, "evil\nhistory append failed for x: y"});
    handle(state, rpc::Pair{TOKEN, std::string("a\r\tb\x01\x7f"
                                               "c\\d \xc3\xa9",
                                               13)});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "paired device evil\\nhistory append failed for x: y\n"
              "paired device a\\r\\tb\\x01\\x7fc\\d \xc3\xa9\\x00\n");

    break_file(dir.path() / "history" / (stores::file_stem_for("a\nb") + ".jsonl"));
    ::testing::internal::CaptureStderr();
    handle(state, rpc::Send{TOKEN, "a\nb", "me", "{}", "hi"});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("history append failed for a\\nb: ")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// Lines written by concurrent requests stay whole.
TEST_F(HandleTest, ConcurrentLogLinesDoNotInterleave) {
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i)
                handle(state, rpc::Pair{TOKEN, "phone-" + std::to_string(t) + std::string(100, 'x')});
        });
    for (auto& thread : threads) thread.join();
    std::istringstream lines(::testing::internal::GetCapturedStderr());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_TRUE(line.starts_with("paired device phone-") && line.size() == 20 + 1 + 100) << line;
    EXPECT_EQ(count, 200);
}

namespace asio = boost::asio;

// A server on a real endpoint, a phone-side endpoint on loopback, and the runtime both run on.
class ServerTest : public HandleTest {
public:  // the phone-side coroutines of the tests reach the fixture through a reference
    void SetUp() override {
        HandleTest::SetUp();
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
        hub = FollowHub::create(io.get_executor(), "qov-not-invoked-in-tests");
        state.follow = hub;
        server = run(bind(LinkConfig{TOKEN,
                                     p2p::SecretKey::generate(),
                                     {},
                                     asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)}))
                     .value();
        address = server.node_addr();
        client = run(p2p::Endpoint::builder()
                         .secret_key(p2p::SecretKey::generate())
                         .bind_addr({asio::ip::make_address("127.0.0.1"), 0})
                         .bind())
                     .value();
    }

    void TearDown() override {
        client.close();
        server.close();
        if (served.valid()) {
            ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
            EXPECT_TRUE(served.get());
        }
        work.reset();
        state.follow.reset();
        hub.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
    }

    // Starts serving the fixture's state; `idle` is then the count of holders of the spool with no
    // connection open, so a test can wait for every task of a connection to have ended.
    void start() {
        served = asio::co_spawn(io, serve(server, state, pool.get_executor()), asio::use_future);
        idle = spool.use_count();
    }

    void wait_for_tasks_to_end() {
        EXPECT_TRUE(wait_until([&] { return spool.use_count() == idle; })) << spool.use_count() << " vs " << idle;
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        auto future = asio::co_spawn(io, std::move(op), asio::use_future);
        if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error("timed out");
        return future.get();
    }

    // Bounded only to turn a hang into a failure: under the thread sanitizer a drain that scans 2 MB
    // of empty lines alone takes 15 s.
    static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    asio::awaitable<p2p::Connection> connect() {
        auto connection = co_await client.connect(address, proto::ALPN);
        if (!connection) throw std::runtime_error("connect: " + connection.error().message);
        co_return std::move(*connection);
    }

    static asio::awaitable<p2p::BiStream> open(p2p::Connection& connection) {
        auto stream = co_await connection.open_bi();
        if (!stream) throw std::runtime_error("open_bi: " + stream.error().message);
        co_return std::move(*stream);
    }

    // Writes `bytes` as they are and finishes; returns every frame the host wrote until its end of stream,
    // followed by the error that ended the reading ("early eof" for a clean end).
    static asio::awaitable<std::pair<std::vector<Response>, std::string>> exchange(p2p::BiStream& stream,
                                                                                   std::string bytes) {
        auto [ec, n] =
            co_await asio::async_write(stream.send, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        if (ec) throw std::runtime_error("write: " + ec.message());
        (void)co_await stream.send.finish();
        std::vector<Response> frames;
        for (;;) {
            auto frame = co_await proto::read_frame<Response>(stream.recv);
            if (!frame) co_return std::pair{std::move(frames), frame.error().message};
            frames.push_back(std::move(*frame));
        }
    }

    static std::string framed(std::string_view body) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (24 - 8 * i)) & 0xff);
        return out.append(body);
    }

    // One request on a new connection, as a phone makes it: the frames answered and how the stream ended.
    std::pair<std::vector<Response>, std::string> call(const Request& request) {
        return run(
            [](ServerTest& self, std::string bytes) -> asio::awaitable<std::pair<std::vector<Response>, std::string>> {
                auto connection = co_await self.connect();
                auto stream = co_await open(connection);
                co_return co_await exchange(stream, std::move(bytes));
            }(*this, framed(proto::encode(request))));
    }

    // The one answer to a request; the stream must end right after it.
    Response answer(const Request& request) {
        auto [frames, end] = call(request);
        EXPECT_EQ(end, "early eof");
        if (frames.size() != 1) throw std::runtime_error("expected one answer, got " + std::to_string(frames.size()));
        return frames[0];
    }

    void spool_entries(const std::string& device, int count, std::size_t body_size) {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(
                spool->append(device, proto::SpoolEntry{.msg_id = "m" + std::to_string(i),
                                                        .ts_ms = 1,
                                                        .from = "a",
                                                        .kind = "text",
                                                        .body = "b" + std::to_string(i) + std::string(body_size, 'x'),
                                                        .json = std::nullopt}));
    }

    std::size_t spooled(const std::string& device) { return spool->drain(device).value().entries.size(); }

    // A follow tool: a script that prints `lines` JSON lines, each padded to about `pad` bytes, and exits.
    std::shared_ptr<FollowHub> hub_with_tool(int lines, std::size_t pad) {
        const auto tool = dir.path() / "follow-tool.sh";
        std::ofstream(tool) << "#!/bin/sh\npad=$(head -c " << pad << " /dev/zero | tr '\\0' x)\ni=0\n"
                            << "while [ $i -lt " << lines
                            << " ]; do echo \"{\\\"n\\\":$i,\\\"pad\\\":\\\"$pad\\\"}\"; i=$((i+1)); done\n";
        fs::permissions(tool, fs::perms::owner_all);
        return FollowHub::create(io.get_executor(), tool.string());
    }

    static int delta_number(const Response& frame) {
        const auto* delta = std::get_if<result::DigestDelta>(&frame);
        if (!delta) throw std::runtime_error("not a delta");
        return std::stoi(delta->delta.substr(delta->delta.find(':') + 1));
    }

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
    asio::thread_pool pool{2};
    std::shared_ptr<FollowHub> hub;
    p2p::Endpoint server;
    p2p::Endpoint client;
    p2p::NodeAddr address;
    std::future<Result<void>> served;
    long idle = 0;
};

TEST_F(ServerTest, AnswersEachRequestOnItsOwnConnection) {
    start();
    EXPECT_EQ(answer(rpc::Ping{TOKEN}), Response(result::Pong{}));
    EXPECT_EQ(answer(rpc::Ping{"nopes"}), Response(result::Error{"unauthorized"}));
    EXPECT_EQ(answer(rpc::Pair{TOKEN, "test-phone"}), Response(result::Paired{"mobile-gw", "1.1.0"}));
    EXPECT_EQ(answer(rpc::Send{TOKEN, "star-1", "me", "{\"msg-id\":\"u-1\"}", "hi"}),
              Response(result::SendResult{"queued", true}));
    EXPECT_EQ(answer(rpc::HistoryFetch{TOKEN, "star-1", 0}),
              Response(result::History{history->fetch("star-1", 0).value()}));
    wait_for_tasks_to_end();
}

// A bad request frame is told on its own stream; the connection and its other streams carry on.
TEST_F(ServerTest, AnswersBadFramesAndFinishes) {
    start();
    struct Case {
        std::string name, bytes, message;
    };
    const std::string valid = proto::encode(Request(rpc::Ping{TOKEN}));
    const std::vector<Case> cases = {
        {"prefix over the limit", std::string("\x00\x10\x00\x01", 4) + "{}", "bad frame: frame too large"},
        {"cut in the prefix", std::string("\x00\x00", 2), "bad frame: early eof"},
        {"cut in the body", framed(valid).substr(0, 10), "bad frame: early eof"},
        {"nothing at all", "", "bad frame: early eof"},
        {"not JSON", framed("hello"), ""},
        {"unknown rpc", framed("{\"rpc\":\"reboot\",\"token\":\"key-mirrored\"}"), ""},
        {"an answer instead of a request", framed("{\"result\":\"pong\"}"), ""},
    };
    run([](ServerTest& self, const std::vector<Case>& cases) -> asio::awaitable<void> {
        auto connection = co_await self.connect();
        // (No SCOPED_TRACE here: this coroutine may resume on another thread than the one it started on.)
        for (const auto& c : cases) {
            auto stream = co_await open(connection);
            auto [frames, end] = co_await exchange(stream, c.bytes);
            EXPECT_EQ(end, "early eof") << c.name;
            const auto* error = frames.size() == 1 ? std::get_if<result::Error>(&frames[0]) : nullptr;
            if (!error) {
                ADD_FAILURE() << c.name << ": not one error answer but " << ::testing::PrintToString(frames);
                continue;
            }
            if (c.message.empty()) {
                EXPECT_TRUE(error->message.starts_with("bad frame: ")) << c.name << ": " << error->message;
                EXPECT_GT(error->message.size(), std::string_view("bad frame: ").size()) << c.name;
            } else {
                EXPECT_EQ(error->message, c.message) << c.name;
            }
        }
        auto stream = co_await open(connection);
        const std::string ping = framed(proto::encode(Request(rpc::Ping{TOKEN})));
        auto [frames, end] = co_await exchange(stream, ping);
        EXPECT_EQ(frames, std::vector<Response>{result::Pong{}});
    }(*this, cases));
    wait_for_tasks_to_end();
}

TEST_F(ServerTest, RefusesStreamingKindsWithAWrongTokenBeforeServingThem) {
    spool_entries("test-phone", 2, 0);
    start();
    EXPECT_EQ(answer(rpc::DigestFollow{"nopes", "star-1"}), Response(result::Error{"unauthorized"}));
    EXPECT_EQ(answer(rpc::SpoolDrain{"nopes", "test-phone"}), Response(result::Error{"unauthorized"}));
    wait_for_tasks_to_end();
    EXPECT_EQ(run(hub->endpoints()), std::vector<std::string>{});
    EXPECT_EQ(spooled("test-phone"), 2u);
}

TEST_F(ServerTest, CommitsADrainOnceItsAnswerIsWritten) {
    spool_entries("test-phone", 2, 0);
    const auto waiting = spool->drain("test-phone").value().entries;
    start();
    EXPECT_EQ(answer(rpc::SpoolDrain{TOKEN, "test-phone"}), Response(result::Drained{waiting}));
    wait_for_tasks_to_end();
    EXPECT_EQ(spooled("test-phone"), 0u);
    EXPECT_EQ(answer(rpc::SpoolDrain{TOKEN, "test-phone"}), Response(result::Drained{}));
}

// The phone is gone while the host drains: the answer cannot be written, and nothing may leave the spool.
// A long run of lines that do not decode makes the drain slow, and the phone closes its connection once
// the host has acknowledged the request, so the host is still draining when the connection ends.
TEST_F(ServerTest, KeepsTheSpoolWhenTheDrainAnswerCannotBeWritten) {
    spool_entries("test-phone", 2, 0);
    const auto file = dir.path() / "spool" / "test-phone.jsonl";
    {
        std::ofstream out(file, std::ios::app);
        const std::string junk(2'000'000, '\n');
        out << junk;
    }
    const auto size = fs::file_size(file);
    start();
    run([](ServerTest& self) -> asio::awaitable<void> {
        auto connection = co_await self.connect();
        auto stream = co_await open(connection);
        auto request = framed(proto::encode(Request(rpc::SpoolDrain{TOKEN, "test-phone"})));
        co_await asio::async_write(stream.send, asio::buffer(request), asio::use_awaitable);
        (void)co_await stream.send.finish();
        auto received = co_await stream.send.acknowledged();
        EXPECT_TRUE(received) << received.error().message;
        connection.close();
    }(*this));
    wait_for_tasks_to_end();
    EXPECT_EQ(fs::file_size(file), size);
    EXPECT_EQ(spooled("test-phone"), 2u);
}

// A phone may end its request well after the request frame, even after the answer has arrived, and may
// send bytes after the frame: the host reads on to that end, discarding them, instead of refusing it.
TEST_F(ServerTest, AcceptsTheEndOfARequestThatComesAfterTheAnswer) {
    start();
    run([](ServerTest& self) -> asio::awaitable<void> {
        auto connection = co_await self.connect();
        auto stream = co_await open(connection);
        auto request = framed(proto::encode(Request(rpc::Ping{TOKEN})));
        co_await asio::async_write(stream.send, asio::buffer(request), asio::use_awaitable);
        auto answer = co_await proto::read_frame<Response>(stream.recv);
        EXPECT_EQ(answer, Result<Response>(result::Pong{}));
        asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
        co_await pause.async_wait(asio::use_awaitable);
        auto [ec, n] = co_await asio::async_write(stream.send, asio::buffer(std::string_view("trailing bytes")),
                                                  asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec) << ec.message();
        auto finished = co_await stream.send.finish();
        EXPECT_TRUE(finished) << finished.error().message;
        auto received = co_await stream.send.acknowledged();
        EXPECT_TRUE(received) << received.error().message;
    }(*this));
    wait_for_tasks_to_end();
}

TEST_F(ServerTest, FollowsADigestUntilTheHubsChannelCloses) {
    state.follow = hub_with_tool(3, 0);
    start();
    auto [frames, end] = call(rpc::DigestFollow{TOKEN, "star-1"});
    EXPECT_EQ(end, "early eof");
    EXPECT_EQ(frames, (std::vector<Response>{result::DigestDelta{"{\"n\":0,\"pad\":\"\"}"},
                                             result::DigestDelta{"{\"n\":1,\"pad\":\"\"}"},
                                             result::DigestDelta{"{\"n\":2,\"pad\":\"\"}"}}));
}

// A phone that does not read falls behind the tool: it misses a stretch of deltas, is told nothing of
// the gap, and still gets the newest ones and the end of the follow.
TEST_F(ServerTest, AFollowerThatFallsBehindSkipsTheGap) {
    constexpr int LINES = 600;
    state.follow = hub_with_tool(LINES, 32'000);
    // What it falls behind by stays within its backlog cap, which would drop it instead.
    state.limits.follow_backlog_bytes = 64 << 20;
    const auto follow = state.follow;
    start();
    run([](ServerTest& self, std::shared_ptr<FollowHub> follow) -> asio::awaitable<void> {
        auto connection = co_await self.connect();
        auto stream = co_await open(connection);
        auto request = framed(proto::encode(Request(rpc::DigestFollow{TOKEN, "star-1"})));
        co_await asio::async_write(stream.send, asio::buffer(request), asio::use_awaitable);
        auto first = co_await proto::read_frame<Response>(stream.recv);
        EXPECT_EQ(delta_number(first.value()), 0);
        // Read nothing more until the tool has finished and its channel is gone.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 2000 && !(co_await follow->endpoints()).empty(); ++i) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        std::vector<int> numbers{0};
        for (;;) {
            auto frame = co_await proto::read_frame<Response>(stream.recv);
            if (!frame) {
                EXPECT_EQ(frame.error().message, "early eof");
                break;
            }
            numbers.push_back(delta_number(*frame));
        }
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
                    std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end());
        EXPECT_LT(numbers.size(), static_cast<std::size_t>(LINES));
        EXPECT_EQ(numbers.back(), LINES - 1);
    }(*this, follow));
}

using qov::testing::FakeTools;
using qov::testing::process_exists;
using qov::testing::ToolRun;

// Follows through the link of endpoints whose tool is the fake one, which prints only what a test tells it.
class FollowLinkTest : public ServerTest {
public:
    void SetUp() override {
        fs::create_directories(tool_dir());
        // The hub's children inherit the environment; it is set before the runtime's threads start.
        ::setenv("QOV_FAKE_TOOL_DIR", tool_dir().c_str(), 1);
        ServerTest::SetUp();
        state.follow = FollowHub::create(io.get_executor(), QOV_FAKE_TOOL);
    }

    void TearDown() override {
        tools.stop_all();
        ServerTest::TearDown();
    }

    fs::path tool_dir() const { return dir.path() / "tools"; }

    // The tool following `endpoint`, once it has started.
    ToolRun tool_for(const std::string& endpoint) {
        std::optional<ToolRun> found;
        wait_until(
            [&] {
                for (const auto& run : tools.runs())
                    if (run.args.size() > 2 && run.args[2] == endpoint) found = run;
                return found.has_value();
            },
            10s);
        if (!found) throw std::runtime_error("no tool started for " + endpoint);
        return *found;
    }

    struct Follow {
        p2p::Connection connection;
        p2p::BiStream stream;
    };

    // A follow opened as LinkClient opens one: the request written, the phone's sending half left open.
    Follow open_follow(const std::string& endpoint, std::optional<p2p::Endpoint> phone = std::nullopt) {
        return run([](ServerTest& self, p2p::Endpoint phone, std::string bytes) -> asio::awaitable<Follow> {
            auto connection = co_await phone.connect(self.address, proto::ALPN);
            if (!connection) throw std::runtime_error("connect: " + connection.error().message);
            auto stream = co_await open(*connection);
            co_await asio::async_write(stream.send, asio::buffer(bytes), asio::use_awaitable);
            co_return Follow{std::move(*connection), std::move(stream)};
        }(*this, phone.value_or(client), framed(proto::encode(Request(rpc::DigestFollow{TOKEN, endpoint})))));
    }

    // The next delta's text, or in angle brackets what came instead.
    std::string next_delta(p2p::BiStream& stream) {
        return run([](p2p::BiStream& stream) -> asio::awaitable<std::string> {
            auto frame = co_await proto::read_frame<Response>(stream.recv);
            if (!frame) co_return "<" + frame.error().message + ">";
            if (auto* delta = std::get_if<result::DigestDelta>(&*frame)) co_return delta->delta;
            co_return "<" + ::testing::PrintToString(*frame) + ">";
        }(stream));
    }

    static asio::awaitable<void> finish(p2p::SendStream& send) { (void)co_await send.finish(); }

    // A follow of `endpoint` on a connection of the test's own.
    static asio::awaitable<p2p::BiStream> follow_on(p2p::Connection& connection, std::string endpoint) {
        auto stream = co_await open(connection);
        const auto request = framed(proto::encode(Request(rpc::DigestFollow{TOKEN, std::move(endpoint)})));
        co_await asio::async_write(stream.send, asio::buffer(request), asio::use_awaitable);
        co_return stream;
    }

    // The host's log lines, kept.
    std::shared_ptr<const qov::host::LogSink> keep_log() {
        return std::make_shared<const qov::host::LogSink>([this](qov::host::LogLevel, std::string_view line) {
            std::lock_guard lock(log_mutex);
            log_lines.emplace_back(line);
        });
    }
    bool logged(const std::string& line) {
        std::lock_guard lock(log_mutex);
        return std::ranges::find(log_lines, line) != log_lines.end();
    }

    // A phone follows a fed endpoint and reads nothing while large deltas are published: the host must let
    // it go, resetting its stream, and log `why`.
    void expect_dropped(std::size_t backlog, std::chrono::milliseconds timeout, const std::string& why) {
        state.limits.follow_backlog_bytes = backlog;
        state.limits.follow_write_timeout = timeout;
        state.log = keep_log();
        auto feed = run(state.follow->register_feed("fed"));
        start();
        auto follow = open_follow("fed");
        ASSERT_TRUE(wait_until([&] { return feed.receiver_count() == 1; }, 10s));
        // Far more than the phone's stream window and the host's send buffer hold together.
        const std::string delta(200 * 1024, 'x');
        const std::string line = "follower of fed dropped: " + why;
        for (int i = 0; i < 40 && !logged(line); ++i) {
            (void)feed.send(delta);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(wait_until([&] { return logged(line); }, 10s)) << "never dropped";
        EXPECT_TRUE(wait_until([&] { return feed.receiver_count() == 0; }, 10s)) << "still followed";
        const std::string end = run([](p2p::BiStream& stream) -> asio::awaitable<std::string> {
            for (;;) {
                auto frame = co_await proto::read_frame<Response>(stream.recv);
                if (!frame) co_return frame.error().message;
            }
        }(follow.stream));
        EXPECT_NE(end, "early eof") << "the stream ended cleanly rather than being reset";
    }

    std::mutex log_mutex;
    std::vector<std::string> log_lines;
    FakeTools tools{tool_dir()};
};

// A phone whose QUIC stack sends nothing of its own accord, with a short idle timeout: the host's PINGs keep
// its follow of a quiet endpoint, while the same phone's connection without a follow still times out.
TEST_F(FollowLinkTest, AFollowOfAQuietEndpointOutlivesThePhonesIdleTimeout) {
    constexpr auto idle = 1s;
    auto phone = p2p::Endpoint::builder()
                     .bind_addr({asio::ip::make_address("127.0.0.1"), 0})
                     .idle_timeout(idle)
                     .bind(io.get_executor())
                     .value();
    start();
    auto follow = open_follow("quiet", phone);
    const auto tool = tool_for("quiet");
    const auto other_end = run([](ServerTest& self, p2p::Endpoint phone) -> asio::awaitable<Result<void>> {
        auto connection = co_await phone.connect(self.address, proto::ALPN);
        if (!connection) co_return std::unexpected(connection.error());
        auto accepted = co_await connection->accept_bi();  // the host opens none: waits for the end
        if (accepted) co_return Result<void>{};
        co_return std::unexpected(accepted.error());
    }(*this, phone));
    ASSERT_FALSE(other_end) << "the host opened a stream";
    EXPECT_EQ(other_end.error().code, make_error_code(errc::timed_out)) << other_end.error().message;
    // The follow has now been quiet for three idle timeouts and more.
    std::this_thread::sleep_for(2 * idle);
    tools.print(tool, "{\"version\":1}\n");
    EXPECT_EQ(next_delta(follow.stream), "{\"version\":1}");
    follow = {};
    phone.close();
}

// However the phone leaves a follow of an endpoint that prints nothing, the host's task for the stream ends
// and the tool, which had no other follower, is stopped, without waiting for a line that may never come.
TEST_F(FollowLinkTest, AFollowerThatLeavesEndsItsTaskAndItsToolAtOnce) {
    enum class Leave { close_connection, reset_sending_half, stop_reading };
    struct Case {
        const char* name;
        Leave leave;
        bool finish_first;  // the phone's FIN alone must not end the follow
    };
    const Case cases[] = {
        {"closes its connection", Leave::close_connection, false},
        {"finishes its sending half, then closes its connection", Leave::close_connection, true},
        {"resets its sending half", Leave::reset_sending_half, false},
        // With its own sending half still open, of which the host's QUIC library tells nothing by itself.
        {"stops reading", Leave::stop_reading, false},
    };
    start();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string endpoint = "leaving-" + std::to_string(n++);
        auto follow = open_follow(endpoint);
        const auto tool = tool_for(endpoint);
        tools.print(tool, "one\n");
        ASSERT_EQ(next_delta(follow.stream), "one");
        if (c.finish_first) {
            run(finish(follow.stream.send));
            tools.print(tool, "two\n");
            EXPECT_EQ(next_delta(follow.stream), "two");
        }
        switch (c.leave) {
            case Leave::close_connection: follow.connection.close(); break;
            case Leave::reset_sending_half: follow.stream.send.reset(); break;
            case Leave::stop_reading: follow.stream.recv.stop(); break;
        }
        EXPECT_TRUE(wait_until([&] { return !process_exists(tool.pid); }, 10s)) << "the tool still runs";
        // A host that reads a stream on to the phone's FIN once it has answered gets it here.
        if (c.leave == Leave::stop_reading) run(finish(follow.stream.send));
        const long tasks = c.leave == Leave::close_connection ? 0 : 1;  // the connection's own task
        EXPECT_TRUE(wait_until([&] { return spool.use_count() == idle + tasks; }, 10s))
            << spool.use_count() - idle << " host tasks left";
        follow = {};
        wait_for_tasks_to_end();
    }
    EXPECT_EQ(run(state.follow->endpoints()), std::vector<std::string>{});
}

TEST_F(FollowLinkTest, ALineTooLargeForAFrameIsSkippedAndTheFollowGoesOn) {
    start();
    auto follow = open_follow("big");
    const auto tool = tool_for("big");
    ::testing::internal::CaptureStderr();
    tools.print_repeated(tool, 2 << 20, "x");  // 2 MiB without a line feed
    tools.print(tool, "\ngood\n");
    const auto delta = next_delta(follow.stream);
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(delta, "good");
    EXPECT_EQ(log, "digest line dropped for big: too large for one delta frame\n");
}

TEST_F(FollowLinkTest, AFollowPastTheToolCapIsRefusedWithTheReason) {
    // Both follows come from one phone key, whose share of two processes would be one.
    state.follow = FollowHub::create(io.get_executor(), QOV_FAKE_TOOL, 2, {}, 2);
    start();
    auto first = open_follow("first");
    auto second = open_follow("second");
    tool_for("first");
    tool_for("second");
    auto [frames, end] = call(rpc::DigestFollow{TOKEN, "third"});
    EXPECT_EQ(frames, std::vector<Response>{result::Error{"follow refused: 2 digest tool processes already running"}});
    EXPECT_EQ(end, "early eof");
}

TEST_F(FollowLinkTest, AFollowerThatLeavesDeltasUntakenPastTheByteCapIsDropped) {
    expect_dropped(1 << 20, 60s, "the deltas it has not taken passed 1048576 bytes");
}

TEST_F(FollowLinkTest, AFollowerWhoseStreamTakesNoDeltaWithinTheWriteTimeoutIsDropped) {
    expect_dropped(64 << 20, 300ms, "its stream took no delta within 300 ms");
}

// A phone holds at most max_follows_per_connection follows on one connection and max_follows_per_key over all
// its connections: one more is answered with an error naming the cap, and a follow that ends gives its place
// back.
TEST_F(FollowLinkTest, FollowsPastTheCapOfAConnectionOrOfAKeyAreRefused) {
    state.limits.max_follows_per_connection = 2;
    state.limits.max_follows_per_key = 3;
    auto feed = run(state.follow->register_feed("fed"));
    start();
    auto first = run(connect());
    auto second = run(connect());
    // Each follow that must be taken holds its place before the next one asks: the host serves a connection's
    // streams at once, and a later one taking the last place first would leave the earlier one refused.
    const auto taken = [&](std::size_t followers) {
        EXPECT_TRUE(wait_until([&] { return feed.receiver_count() == followers; }, 10s)) << feed.receiver_count();
    };
    auto a1 = run(follow_on(first, "fed"));
    taken(1);
    auto a2 = run(follow_on(first, "fed"));
    taken(2);
    auto a3 = run(follow_on(first, "fed"));
    EXPECT_EQ(run(proto::read_frame<Response>(a3.recv)).value(),
              Response(result::Error{"follow refused: 2 follows already open on this connection, its most"}));
    auto b1 = run(follow_on(second, "fed"));
    taken(3);
    auto b2 = run(follow_on(second, "fed"));
    EXPECT_EQ(run(proto::read_frame<Response>(b2.recv)).value(),
              Response(result::Error{"follow refused: 3 follows already open for this phone's key, its most"}));
    taken(3);

    a1.send.reset();
    EXPECT_TRUE(wait_until([&] { return feed.receiver_count() == 2; }, 10s)) << feed.receiver_count();
    auto b3 = run(follow_on(second, "fed"));
    EXPECT_TRUE(wait_until([&] { return feed.receiver_count() == 3; }, 10s)) << "the place never came back";
    (void)feed.send("after");
    EXPECT_EQ(next_delta(b3), "after");
}

// Only the request is timed. Past the deadline, a stream still without its whole request is answered and let
// go, while a follow that has been quiet for longer goes on, and so does a drain whose answer has waited
// longer for the phone's acknowledgement (nothing of the host's reaches that phone for a while).
TEST_F(FollowLinkTest, TheRequestDeadlineTimesOnlyTheRequest) {
    constexpr auto deadline = 300ms;
    state.limits.request_deadline = deadline;
    spool_entries("test-phone", 2, 0);
    const auto waiting = spool->drain("test-phone").value().entries;
    start();
    auto follow = open_follow("quiet");
    const auto tool = tool_for("quiet");

    // Half a request on the follow's connection: its task is the one that must end.
    const long before = spool.use_count();
    auto [frames, end] =
        run([](Follow& follow, std::string half) -> asio::awaitable<std::pair<std::vector<Response>, std::string>> {
            using namespace asio::experimental::awaitable_operators;
            auto stream = co_await open(follow.connection);
            co_await asio::async_write(stream.send, asio::buffer(half), asio::use_awaitable);
            std::vector<Response> frames;
            for (;;) {
                asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
                auto first =
                    co_await (proto::read_frame<Response>(stream.recv) || timer.async_wait(asio::use_awaitable));
                if (first.index() != 0) co_return std::pair{std::move(frames), std::string("no end within 10 s")};
                auto& frame = std::get<0>(first);
                if (!frame) co_return std::pair{std::move(frames), frame.error().message};
                frames.push_back(std::move(*frame));
            }
        }(follow, framed(proto::encode(Request(rpc::Ping{TOKEN}))).substr(0, 9)));
    EXPECT_EQ(frames, std::vector<Response>{result::Error{"bad frame: request not complete within 300 ms"}});
    EXPECT_EQ(end, "early eof");
    EXPECT_TRUE(wait_until([&] { return spool.use_count() == before; }, 10s))
        << spool.use_count() - before << " more host tasks than before the stalled stream";

    qov::testing::Relay relay(address.direct_addresses.front(), qov::testing::Faults{});
    // (The relay's address goes in as a record: g++ 12 cannot copy an endpoint into a coroutine's frame.)
    const p2p::NodeAddr via{address.id, {relay.address()}};
    auto drain = run([](ServerTest& self, p2p::NodeAddr via, qov::testing::Relay& relay) -> asio::awaitable<Follow> {
        auto connection = co_await self.client.connect(via, proto::ALPN);
        if (!connection) throw std::runtime_error("connect: " + connection.error().message);
        auto stream = co_await open(*connection);
        relay.set_faults(qov::testing::Faults{.mute_server = true});
        auto request = framed(proto::encode(Request(rpc::SpoolDrain{TOKEN, "test-phone"})));
        co_await asio::async_write(stream.send, asio::buffer(request), asio::use_awaitable);
        (void)co_await stream.send.finish();
        co_return Follow{std::move(*connection), std::move(stream)};
    }(*this, via, relay));

    // Both have now waited for several deadlines.
    std::this_thread::sleep_for(3 * deadline);
    tools.print(tool, "{\"version\":1}\n");
    EXPECT_EQ(next_delta(follow.stream), "{\"version\":1}");
    relay.set_faults(qov::testing::Faults{});
    auto drained = run([](p2p::BiStream& stream) -> asio::awaitable<Result<Response>> {
        co_return co_await proto::read_frame<Response>(stream.recv);
    }(drain.stream));
    ASSERT_TRUE(drained.has_value()) << drained.error().message;
    EXPECT_EQ(*drained, Response(result::Drained{waiting}));
    // A drain waits for the one before it to be acknowledged and committed.
    EXPECT_EQ(answer(rpc::SpoolDrain{TOKEN, "test-phone"}), Response(result::Drained{}));
}

TEST_F(ServerTest, ReportsAHandlerThatDied) {
    backends->list_throws = true;
    start();
    EXPECT_EQ(answer(rpc::ListEndpoints{TOKEN}), Response(result::Error{"handler died: back-end exploded"}));
    EXPECT_EQ(answer(rpc::Ping{TOKEN}), Response(result::Pong{}));
}

TEST_F(ServerTest, TellsOfAnAnswerTooLargeForAFrame) {
    for (const char* id : {"u-1", "u-2"})
        ASSERT_TRUE(history->insert("star-1", proto::HistoryEntry{.msg_id = id,
                                                                  .ts_ms = 1,
                                                                  .dir = proto::Direction::In,
                                                                  .from = "a",
                                                                  .body = std::string(600'000, 'x'),
                                                                  .json = std::nullopt}));
    start();
    EXPECT_EQ(answer(rpc::HistoryFetch{TOKEN, "star-1", 0}), Response(result::Error{"frame too large"}));
    EXPECT_EQ(answer(rpc::HistoryFetch{TOKEN, "star-1", 1}),
              Response(result::History{history->fetch("star-1", 1).value()}));
}

TEST_F(ServerTest, ServeReturnsOnceTheEndpointIsClosed) {
    start();
    EXPECT_EQ(answer(rpc::Ping{TOKEN}), Response(result::Pong{}));
    server.close();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(served.get());
}

TEST_F(ServerTest, BindsWithTheConfiguredIdentity) {
    const auto key = p2p::SecretKey::generate();
    auto bound = run(bind(LinkConfig{TOKEN, key, {}, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)}));
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(bound->id(), key.public_key());
    bound->close();
}

}  // namespace
}  // namespace qov::host
