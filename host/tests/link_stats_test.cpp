// What the server tells an operator: its counters, its book of open connections and its log lines, over a
// real server on loopback with real stores in a fresh folder. The phone is a plain endpoint that writes
// frames as they are, so a test can send broken and late requests as well as good ones.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <qov/host/follow.hpp>
#include <qov/host/link.hpp>
#include <qov/host/log.hpp>
#include <qov/host/stats.hpp>
#include <qov/host/trust_store.hpp>
#include <qov/proto/frame.hpp>
#include <qov/stores/history.hpp>
#include <qov/stores/spool.hpp>

#include <qov/testing/harness.hpp>
#include <qov/testing/result_printer.hpp>
#include <qov/testing/scenario.hpp>
#include <qov/testing/temp_folder.hpp>

namespace qov::host {
namespace {

namespace asio = boost::asio;
namespace rpc = proto::rpc;
namespace result = proto::result;
using proto::Request;
using proto::Response;
using namespace std::chrono_literals;
using qov::testing::TempFolder;
using qov::testing::loopback::TOKEN;

// Every line a sink was given, with its level.
struct Captured {
    std::mutex mutex;
    std::vector<std::pair<LogLevel, std::string>> lines;

    std::vector<std::pair<LogLevel, std::string>> all() {
        const std::lock_guard lock(mutex);
        return lines;
    }
    std::vector<std::string> containing(std::string_view part) {
        std::vector<std::string> out;
        for (const auto& [level, line] : all())
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }
};

std::string framed(std::string_view body) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (24 - 8 * i)) & 0xff);
    return out.append(body);
}

std::string framed(const Request& request) {
    return framed(proto::encode(request));
}

std::size_t frame_size(const Response& response) {
    return 4 + proto::encode(response).size();
}

std::size_t index_of(std::string_view word, std::string_view (*name)(std::size_t)) {
    for (std::size_t i = 0; !name(i).empty(); ++i)
        if (name(i) == word) return i;
    throw std::runtime_error("no kind " + std::string(word));
}
std::size_t call_index(std::string_view word) {
    return index_of(word, request_kind_name);
}
std::size_t answer_index(std::string_view word) {
    return index_of(word, response_kind_name);
}

class LinkStatsTest : public ::testing::Test {
protected:
    LinkStatsTest() {
        history = stores::HistoryStore::open(folder.path()).value();
        spool = stores::SpoolStore::open(folder.path()).value();
        hub = FollowHub::create(rt.executor(), "qov-not-invoked-in-tests");
        state = qov::testing::loopback::make_state(history, spool, hub);
        state.stats = stats;
        state.log = std::make_shared<const LogSink>([captured = captured](LogLevel level, std::string_view line) {
            const std::lock_guard lock(captured->mutex);
            captured->lines.emplace_back(level, std::string(line));
        });
        phone_endpoint =
            rt.run(p2p::Endpoint::builder().secret_key(phone_key).bind_addr(qov::testing::loopback_any).bind()).value();
        phone_address = phone_endpoint.node_addr().direct_addresses.front();
    }
    ~LinkStatsTest() override {
        phone_endpoint.close();
        server.close();
    }

    void start() {
        auto builder = p2p::Endpoint::builder();
        builder.secret_key(p2p::SecretKey::generate())
            .alpns({std::string(proto::ALPN)})
            .bind_addr(qov::testing::loopback_any);
        server = rt.run(builder.bind()).value();
        asio::co_spawn(rt.executor(), serve(server, state), asio::detached);
    }

    p2p::Connection connect() {
        auto connection = rt.run(phone_endpoint.connect(server.node_addr(), proto::ALPN));
        if (!connection) throw std::runtime_error("connect: " + connection.error().message);
        return *connection;
    }

    // Writes `bytes` on a new stream (finished unless `hold`), and returns the frames the host wrote back
    // until its end of the stream.
    std::vector<Response> exchange(p2p::Connection& connection, std::string bytes, bool hold = false) {
        return rt.run(
            [](p2p::Connection& connection, std::string bytes, bool hold) -> asio::awaitable<std::vector<Response>> {
                auto stream = co_await connection.open_bi();
                if (!stream) throw std::runtime_error("open_bi: " + stream.error().message);
                co_await asio::async_write(stream->send, asio::buffer(bytes), asio::use_awaitable);
                if (!hold) (void)co_await stream->send.finish();
                std::vector<Response> frames;
                for (;;) {
                    auto frame = co_await proto::read_frame<Response>(stream->recv);
                    if (!frame) co_return frames;
                    frames.push_back(std::move(*frame));
                }
            }(connection, std::move(bytes), hold));
    }

    static bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    std::string phone_text() const {
        return phone_key.public_key().to_string() + " at 127.0.0.1:" + std::to_string(phone_address.port());
    }

    TempFolder folder;
    qov::testing::Runtime rt;
    std::shared_ptr<stores::HistoryStore> history;
    std::shared_ptr<stores::SpoolStore> spool;
    std::shared_ptr<FollowHub> hub;
    std::shared_ptr<LinkStats> stats = std::make_shared<LinkStats>();
    std::shared_ptr<Captured> captured = std::make_shared<Captured>();
    LinkState state;
    const p2p::SecretKey phone_key = p2p::SecretKey::generate();
    p2p::Endpoint phone_endpoint;
    asio::ip::udp::endpoint phone_address;
    p2p::Endpoint server;
};

// Each request is counted by its kind, each answer frame by its kind, and the bytes of both exactly;
// refused, broken and late requests are counted as such and logged with who sent them.
TEST_F(LinkStatsTest, CountsCallsAnswersRefusalsAndBadFramesByKind) {
    state.limits.request_deadline = 300ms;
    ASSERT_TRUE(spool->append("phone-1", proto::SpoolEntry{"m-1", 1, "agent", "msg", "for the phone", std::nullopt}));
    ::testing::internal::CaptureStderr();
    start();
    auto connection = connect();

    const std::vector<std::string> requests{
        framed(Request(rpc::Ping{TOKEN})),
        framed(Request(rpc::Ping{TOKEN})),
        framed(Request(rpc::ListEndpoints{TOKEN})),
        framed(Request(rpc::Pair{TOKEN, "phone-1"})),
        framed(Request(rpc::SpoolDrain{TOKEN, "phone-1"})),
        framed(Request(rpc::Ping{"not-the-token"})),
        framed(Request(rpc::DigestFollow{"not-the-token", "star-1"})),
        framed("hello"),
    };
    std::uint64_t bytes_in = 0, bytes_out = 0;
    std::vector<Response> answers;
    for (const auto& request : requests) {
        bytes_in += request.size();
        for (auto& frame : exchange(connection, request)) {
            bytes_out += frame_size(frame);
            answers.push_back(std::move(frame));
        }
    }
    // Half a request, never finished: only its late answer is counted, not its bytes.
    for (auto& frame : exchange(connection, framed(Request(rpc::Ping{TOKEN})).substr(0, 9), true)) {
        bytes_out += frame_size(frame);
        answers.push_back(std::move(frame));
    }
    ASSERT_EQ(answers.size(), 9u) << ::testing::PrintToString(answers);
    EXPECT_EQ(answers.back(), Response(result::Error{"bad frame: request not complete within 300 ms"}));

    // The streams' tasks count before they finish their half, so the counts are in once every answer is.
    const LinkCounters counted = stats->counters();
    LinkCounters expected;
    expected.calls[call_index("ping")] = 3;
    expected.calls[call_index("list-endpoints")] = 1;
    expected.calls[call_index("pair")] = 1;
    expected.calls[call_index("spool-drain")] = 1;
    expected.calls[call_index("digest-follow")] = 1;
    expected.answers[answer_index("pong")] = 2;
    expected.answers[answer_index("endpoints")] = 1;
    expected.answers[answer_index("paired")] = 1;
    expected.answers[answer_index("drained")] = 1;
    expected.answers[answer_index("error")] = 4;
    EXPECT_EQ(counted.calls, expected.calls);
    EXPECT_EQ(counted.answers, expected.answers);
    EXPECT_EQ(counted.unauthorized, 2u);
    EXPECT_EQ(counted.bad_frames, 2u);
    EXPECT_EQ(counted.bytes_in, bytes_in);
    EXPECT_EQ(counted.bytes_out, bytes_out);
    EXPECT_EQ(counted.connections, 1u);

    // The pairing named the connection's device.
    const auto open = stats->connections();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].key, phone_key.public_key());
    EXPECT_EQ(open[0].address, "127.0.0.1:" + std::to_string(phone_address.port()));
    EXPECT_EQ(open[0].device, "phone-1");
    EXPECT_GT(open[0].since_ms, 0);

    connection.close();
    EXPECT_TRUE(wait_until([&] { return stats->connections().empty(); }));

    const std::vector<std::pair<LogLevel, std::string>> expected_lines{
        {LogLevel::info, "paired device phone-1"},
        {LogLevel::warning, "unauthorized ping from " + phone_text() + ": wrong token"},
        {LogLevel::warning, "unauthorized digest-follow from " + phone_text() + ": wrong token"},
        {LogLevel::warning, "bad frame from " + phone_text() + ": invalid JSON: syntax error at line 1, column 1"},
        {LogLevel::warning, "bad frame from " + phone_text() + ": request not complete within 300 ms"},
    };
    const auto lines = captured->all();
    EXPECT_EQ(lines, expected_lines);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// With device keys the book names a connection by the device its key is paired as, learnt at its first
// call let in, and a connection of an unpaired key stays unnamed.
TEST_F(LinkStatsTest, TheConnectionBookNamesPairedKeysAndForgetsClosedConnections) {
    std::ofstream(folder.path() / "token") << TOKEN << "\n";
    state.trust = TrustMode::device_keys;
    state.token_pairing = true;
    state.trust_store = TrustStore::open(folder.path(), TrustOptions{folder.path() / "token", {}, state.log}).value();
    start();

    auto pairing = connect();
    EXPECT_EQ(exchange(pairing, framed(Request(rpc::Pair{TOKEN, "phone-a"}))).size(), 1u);
    // A fresh connection of the paired key: its first call looks the name up.
    auto later = connect();
    EXPECT_EQ(exchange(later, framed(Request(rpc::Ping{TOKEN}))), std::vector<Response>{result::Pong{}});

    auto stranger_endpoint = rt.run(p2p::Endpoint::builder().bind_addr(qov::testing::loopback_any).bind()).value();
    auto stranger = rt.run(stranger_endpoint.connect(server.node_addr(), proto::ALPN)).value();
    EXPECT_EQ(exchange(stranger, framed(Request(rpc::Ping{TOKEN}))),
              std::vector<Response>{result::Error{"unauthorized"}});

    auto open = stats->connections();
    ASSERT_EQ(open.size(), 3u);
    const std::string address = "127.0.0.1:" + std::to_string(phone_address.port());
    EXPECT_EQ(open[0].key, phone_key.public_key());
    EXPECT_EQ(open[0].address, address);
    EXPECT_EQ(open[0].device, "phone-a");
    EXPECT_EQ(open[1].key, phone_key.public_key());
    EXPECT_EQ(open[1].device, "phone-a");
    EXPECT_LT(open[0].id, open[1].id);
    EXPECT_EQ(open[2].key, stranger_endpoint.node_addr().id);
    EXPECT_EQ(open[2].address,
              "127.0.0.1:" + std::to_string(stranger_endpoint.node_addr().direct_addresses.front().port()));
    EXPECT_EQ(open[2].device, "");
    EXPECT_EQ(stats->counters().connections, 3u);
    EXPECT_EQ(stats->counters().unauthorized, 1u);

    pairing.close();
    EXPECT_TRUE(wait_until([&] { return stats->connections().size() == 2; }));
    open = stats->connections();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].device, "phone-a");
    EXPECT_EQ(open[1].device, "");
    later.close();
    stranger.close();
    EXPECT_TRUE(wait_until([&] { return stats->connections().empty(); }));
    stranger_endpoint.close();
}

// With device keys, a key not paired when it connects may send only small requests (a Pair is far
// smaller): its large frames are refused unread. A paired key's first call on a fresh connection may be large.
TEST_F(LinkStatsTest, AnUnpairedKeysLargeRequestIsRefusedAPairedKeysIsServed) {
    std::ofstream(folder.path() / "token") << TOKEN << "\n";
    state.trust = TrustMode::device_keys;
    state.token_pairing = true;
    state.trust_store = TrustStore::open(folder.path(), TrustOptions{folder.path() / "token", {}, state.log}).value();
    start();
    const Request large{rpc::Send{TOKEN, "star-1", "me", "{}", std::string(64 << 10, 'x')}};

    auto unpaired = connect();
    EXPECT_EQ(exchange(unpaired, framed(large)), std::vector<Response>{result::Error{"bad frame: frame too large"}});
    EXPECT_EQ(exchange(unpaired, framed(Request(rpc::Pair{TOKEN, "phone-a"}))).size(), 1u);
    // Let in by its pairing, the same connection's large calls are whole.
    EXPECT_NE(exchange(unpaired, framed(large)), std::vector<Response>{result::Error{"bad frame: frame too large"}});
    auto paired = connect();
    EXPECT_NE(exchange(paired, framed(large)), std::vector<Response>{result::Error{"bad frame: frame too large"}});
}

// A phone that floods the host with refused calls gets a bounded number of log lines, then one line with
// the number left out; no line quotes a token, whether sent as the token or where a kind word goes.
TEST_F(LinkStatsTest, AFloodOfRefusedCallsIsLoggedBoundedAndWithoutTokens) {
    const std::string secret = "flood-secret-3f9a";
    ::testing::internal::CaptureStderr();
    start();
    auto connection = connect();
    const auto began = std::chrono::steady_clock::now();
    // The server's real token in the kind word, and a token of the wrong type: the decoder's reasons must
    // not quote either.
    EXPECT_EQ(exchange(connection, framed("{\"rpc\":\"" + TOKEN + "\",\"token\":\"" + TOKEN + "\"}")).size(), 1u);
    EXPECT_EQ(exchange(connection, framed("{\"rpc\":\"ping\",\"token\":[\"" + secret + "\"]}")).size(), 1u);
    constexpr int FLOOD = 300;
    rt.run(
        [](LinkStatsTest& self, p2p::Connection& connection, std::string request) -> asio::awaitable<void> {
            for (int i = 0; i < FLOOD; ++i) {
                auto stream = co_await connection.open_bi();
                if (!stream) throw std::runtime_error("open_bi: " + stream.error().message);
                co_await asio::async_write(stream->send, asio::buffer(request), asio::use_awaitable);
                (void)co_await stream->send.finish();
                auto answer = co_await proto::read_frame<Response>(stream->recv);
                EXPECT_TRUE(answer && *answer == Response(result::Error{"unauthorized"}));
            }
            (void)self;
        }(*this, connection, framed(Request(rpc::Ping{secret}))),
        120s);
    const auto flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(stats->counters().unauthorized, static_cast<std::uint64_t>(FLOOD));
    EXPECT_EQ(stats->counters().bad_frames, 2u);

    // Once the bucket has refilled, the next refused call is logged after the number left out.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(exchange(connection, framed(Request(rpc::Ping{secret}))),
              std::vector<Response>{result::Error{"unauthorized"}});
    ASSERT_TRUE(wait_until(
        [&] { return captured->containing("unauthorized").size() > 0 && !captured->containing("left out").empty(); }));

    const auto lines = captured->all();
    std::uint64_t logged = 0, left_out = 0;
    for (const auto& [level, line] : lines) {
        EXPECT_EQ(level, LogLevel::warning) << line;
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find(TOKEN), std::string::npos) << line;
        if (line.starts_with("left out ")) {
            left_out += std::stoull(line.substr(9));
            EXPECT_TRUE(
                line.ends_with(" lines of refused calls and bad frames (more than 20 at once, then 1 a second)"))
                << line;
        } else {
            ++logged;
            EXPECT_TRUE(line.starts_with("unauthorized ping from " + phone_text()) ||
                        line.starts_with("bad frame from " + phone_text()))
                << line;
        }
    }
    // Every refusal is either logged or left out and told; the log holds the burst and about one line for
    // each second the flood and the pause lasted.
    EXPECT_EQ(logged + left_out, static_cast<std::uint64_t>(FLOOD + 3));
    EXPECT_LE(logged, 20u + static_cast<std::uint64_t>(flood_seconds + 1.5) + 2u) << flood_seconds << " s";
    EXPECT_GE(left_out, 1u);
    const auto reasons = captured->containing("bad frame from ");
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons[0], "bad frame from " + phone_text() + ": unknown \"rpc\" word (" + std::to_string(TOKEN.size()) +
                              " bytes, not shown); expected one of: pair, ping, list-endpoints, send, digest-snapshot, "
                              "digest-follow, history-fetch, history-fetch-all, spool-drain at line 1, column 21");
    EXPECT_TRUE(reasons[1].starts_with("bad frame from " + phone_text() + ": member \"token\" must be a string"))
        << reasons[1];
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    connection.close();
}

}  // namespace
}  // namespace qov::host
