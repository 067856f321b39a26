// The metrics page: prometheus_text of a hand-made status, read back by a strict reader of the format, and
// the HTTP server on loopback with small limits: answers by path and method, idle and oversized clients
// closed, connections past the cap closed, and stop closing everything.

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "exposition.hpp"
#include "metrics.hpp"
#include "status.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace qov;
using qov::testing::read_exposition;
using qov::tools::HostStatus;

// Builds the status that both the text tests and the server's callback use. The counters all hold
// different values, from 5 to 11 with one of nine billion, so two series swapped by the formatter
// would show up as wrong numbers. A change here must be carried into the expected table and into
// the body check of the server test.
HostStatus sample_status() {
    HostStatus s;
    s.id = std::string(64, 'a');
    s.version = "1.2.3-\"dev\"";
    s.started_ms = 1'765'000'000'007;
    // The start ends in 7 ms and the clock stands 12'345 ms later, so the page must show a start
    // of 1765000000.007 and an uptime of 12.345 seconds; whole-second arithmetic would fail both.
    s.now_ms = s.started_ms + 12'345;
    // The second name holds a quote, a backslash and a line feed, the three characters a label
    // value must escape. Its spool count of 0 still needs a series, while the nullopt of the third
    // device means there is no count to report.
    s.devices = {
        {"plain", std::string(64, 'b'), 1, 0, 3},
        {"quote\" back\\slash\nnew line", std::string(64, 'c'), 1, 0, 0},
        {"unreadable", std::string(64, 'd'), 1, 0, std::nullopt},
    };
    s.connections.resize(2);
    // The follower gauge is a sum over these endpoints, 2 + 3 = 5, while the endpoint gauge counts
    // the entries, 2.
    s.followed = {{"star-1", 2, false, 41}, {"star-2", 3, true, std::nullopt}};
    s.tool_processes = 1;
    s.max_tool_processes = 64;
    s.counters.calls[0] = 5;
    s.counters.answers[1] = 6;
    s.counters.unauthorized = 7;
    s.counters.bad_frames = 8;
    // Nine billion does not fit in 32 bits, so a counter narrowed on its way to the page would
    // read back wrong.
    s.counters.bytes_in = 9'000'000'000;
    s.counters.bytes_out = 10;
    s.counters.connections = 11;
    return s;
}

TEST(PrometheusText, every_counter_and_gauge_reads_back_with_its_type) {
    const HostStatus s = sample_status();
    const auto page = read_exposition(tools::prometheus_text(s));
    ASSERT_EQ(page.error, "") << tools::prometheus_text(s);

    // The labels come from the host's own name functions, for the same indexes that sample_status
    // fills: calls[0] and answers[1].
    const std::string kind0(host::request_kind_name(0));
    const std::string answer1(host::response_kind_name(1));
    struct Expected {
        std::string series;
        double value;
        std::string type;
    };
    // Series are written as they stand on the page, with label values still escaped. The ping row
    // holds whichever kind has index 0: it expects 5 if that kind is ping, and otherwise 0, which
    // also proves that an unused kind is printed.
    const Expected cases[] = {
        {"qov_link_calls_total{kind=\"" + kind0 + "\"}", 5, "counter"},
        {"qov_link_calls_total{kind=\"ping\"}", kind0 == "ping" ? 5.0 : 0.0, "counter"},
        {"qov_link_answers_total{kind=\"" + answer1 + "\"}", 6, "counter"},
        {"qov_link_unauthorized_total", 7, "counter"},
        {"qov_link_bad_frames_total", 8, "counter"},
        {"qov_link_bytes_received_total", 9e9, "counter"},
        {"qov_link_bytes_sent_total", 10, "counter"},
        {"qov_link_connections_accepted_total", 11, "counter"},
        {"qov_link_open_connections", 2, "gauge"},
        {"qov_link_paired_devices", 3, "gauge"},
        {"qov_link_spool_entries{device=\"plain\"}", 3, "gauge"},
        {"qov_link_spool_entries{device=\"quote\\\" back\\\\slash\\nnew line\"}", 0, "gauge"},
        {"qov_link_followed_endpoints", 2, "gauge"},
        {"qov_link_followers", 5, "gauge"},
        {"qov_link_tool_processes", 1, "gauge"},
        {"qov_link_max_tool_processes", 64, "gauge"},
        {"qov_link_start_time_seconds", 1'765'000'000.007, "gauge"},
        {"qov_link_uptime_seconds", 12.345, "gauge"},
        {"qov_link_build_info{version=\"1.2.3-\\\"dev\\\"\"}", 1, "gauge"},
    };
    for (const auto& c : cases) {
        // The doubles are compared exactly, so the page must print enough digits for
        // 1765000000.007 to parse back to the same value.
        EXPECT_EQ(page.value(c.series), std::optional<double>(c.value)) << c.series;
        // Types are declared per family, so the labels are cut off. For a series without labels
        // find gives npos and substr keeps the whole name.
        const std::string family = c.series.substr(0, c.series.find('{'));
        EXPECT_EQ(page.types.contains(family) ? page.types.at(family) : "", c.type) << family;
    }
    // Every kind of the wire has its series, so that a rate over a kind never starts from a missing one.
    std::size_t calls = 0, answers = 0, spool = 0;
    for (const auto& [series, value] : page.samples) {
        // Each starts_with adds 0 or 1. The opening brace in the prefix keeps a longer family name
        // from being counted.
        calls += series.starts_with("qov_link_calls_total{");
        answers += series.starts_with("qov_link_answers_total{");
        spool += series.starts_with("qov_link_spool_entries{");
    }
    EXPECT_EQ(calls, host::REQUEST_KINDS);
    EXPECT_EQ(answers, host::RESPONSE_KINDS);
    EXPECT_EQ(spool, 2u) << "a spool that could not be read has no series";
}

TEST(PrometheusText, an_idle_host_is_still_well_formed) {
    HostStatus s;
    s.version = "0";
    const auto page = read_exposition(tools::prometheus_text(s));
    EXPECT_EQ(page.error, "");
    EXPECT_EQ(page.value("qov_link_paired_devices"), std::optional<double>(0));
    // No device means no spool sample, yet the family's type must still be declared, and only
    // once.
    EXPECT_EQ(page.types.count("qov_link_spool_entries"), 1u);
}

TEST(MetricsAddress, a_bare_port_is_loopback_and_an_address_is_taken_as_given) {
    struct Case {
        std::string text;
        std::optional<std::string> url;
    };
    // 65536 is one past the largest port, while 0 is valid and lets the system choose. A host name
    // is refused, as is an address without a port, and an IPv6 address keeps its brackets in the
    // URL.
    const Case cases[] = {
        {"9464", "http://127.0.0.1:9464/metrics"},
        {"0", "http://127.0.0.1:0/metrics"},
        {"0.0.0.0:9464", "http://0.0.0.0:9464/metrics"},
        {"[::1]:9464", "http://[::1]:9464/metrics"},
        {"65536", std::nullopt},
        {"", std::nullopt},
        {"localhost:9464", std::nullopt},
        {"127.0.0.1", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = tools::parse_metrics_address(c.text);
        if (c.url) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(tools::metrics_url(*parsed), *c.url);
        } else {
            EXPECT_FALSE(parsed) << c.text;
        }
    }
}

// A metrics server on loopback with a runtime of its own and small limits.
class MetricsServerTest : public ::testing::Test {
protected:
    static constexpr auto LIMIT = 20s;  // only turns a hang into a failure

    // The order matters: listening on port 0 lets the system pick a free port, so the endpoint can
    // be read only afterwards, and the thread that runs the handlers starts last, once server and
    // endpoint are set. A failed listen returns early, leaving the server null and no thread
    // running.
    void SetUp() override {
        tools::MetricsLimits limits;
        limits.header_bytes = 1024;
        limits.read_timeout = 300ms;
        limits.connections = 2;
        auto listening = tools::MetricsServer::listen(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, limits);
        ASSERT_TRUE(listening) << listening.error().message;
        server = *listening;
        server->start([]() -> asio::awaitable<HostStatus> { co_return sample_status(); });
        where = server->local_endpoint();
        thread = std::thread([this] { io.run(); });
    }
    // Stops the server first, then drops the work guard, without which io.run() would not return
    // and the join would hang. The join must happen before the members go, since destroying a
    // joinable std::thread ends the process. Both checks cover a SetUp that failed halfway.
    void TearDown() override {
        if (server) server->stop();
        work.reset();
        server.reset();
        if (thread.joinable()) thread.join();
    }

    // Connects synchronously and throws on failure. The kernel can complete the handshake before
    // the server accepts, so a returned socket does not prove that the server has counted the
    // connection.
    tcp::socket connect() {
        tcp::socket socket(client_io);
        socket.connect(where);
        return socket;
    }

    // Everything the server sends until it closes the connection, or nothing when it is still open at the limit.
    std::optional<std::string> read_to_close(tcp::socket& socket) {
        // The blocking read runs on another thread so that the wait can have a limit. It ends at
        // end of file or any error, and ec is dropped on purpose: a reset counts as closed too,
        // and the text received so far is kept.
        auto done = std::async(std::launch::async, [&socket] {
            std::string text;
            boost::system::error_code ec;
            asio::read(socket, asio::dynamic_buffer(text), ec);
            return text;
        });
        // Shutting the socket down wakes the blocked read. The wait that follows is needed because
        // the lambda uses the caller's socket by reference.
        if (done.wait_for(LIMIT) != std::future_status::ready) {
            socket.shutdown(tcp::socket::shutdown_both);
            done.wait();
            return std::nullopt;
        }
        return done.get();
    }

    // The request should make the server close, by asking for it or by breaking a limit; otherwise
    // the answer comes back only after the idle timeout closes the connection.
    std::optional<std::string> exchange(const std::string& request) {
        auto socket = connect();
        asio::write(socket, asio::buffer(request));
        return read_to_close(socket);
    }

    asio::io_context io;
    // Keeps io.run() from returning while no handler is pending; TearDown releases it.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    // Never run: the client sockets use only blocking calls, which need no event loop.
    asio::io_context client_io;
    std::shared_ptr<tools::MetricsServer> server;
    tcp::endpoint where;
    std::thread thread;
};

TEST_F(MetricsServerTest, answers_by_path_and_method) {
    struct Case {
        std::string request;
        std::string status_line;
        std::string content_type;
    };
    // The shared tail ends with the blank line that completes the header, so extra fields such as
    // Content-Length go in front of it.
    const std::string close = "Host: x\r\nConnection: close\r\n\r\n";
    // A query after the path is ignored, but a longer path is not taken as a match. A wrong method
    // on the right path gets 405 with an Allow field, not 404.
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\n" + close, "HTTP/1.1 200 OK",
         "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
        {"GET /metrics?x=1 HTTP/1.1\r\n" + close, "HTTP/1.1 200 OK", "version=0.0.4"},
        {"GET / HTTP/1.1\r\n" + close, "HTTP/1.1 404 Not Found", ""},
        {"GET /metrics/x HTTP/1.1\r\n" + close, "HTTP/1.1 404 Not Found", ""},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n" + close, "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
        {"DELETE /metrics HTTP/1.1\r\n" + close, "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
    };
    for (const auto& c : cases) {
        const auto answer = exchange(c.request);
        ASSERT_TRUE(answer) << "the server kept the connection open: " << c.request;
        EXPECT_TRUE(answer->starts_with(c.status_line + "\r\n")) << *answer;
        EXPECT_NE(answer->find(c.content_type), std::string::npos) << *answer;
        if (c.status_line.ends_with("200 OK")) {
            // The body starts four characters past the start of the blank line. It must parse as a
            // page and carry the 11 connections of sample_status, which shows that the callback's
            // status was served.
            const auto body = answer->substr(answer->find("\r\n\r\n") + 4);
            EXPECT_EQ(read_exposition(body).error, "");
            EXPECT_NE(body.find("qov_link_connections_accepted_total 11\n"), std::string::npos);
        }
    }
}

TEST_F(MetricsServerTest, a_kept_alive_connection_gets_a_page_per_request) {
    auto socket = connect();
    const std::string keep = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    // All three requests go out in one write, so the server must keep the bytes it has read beyond
    // the first header. Only the last asks to close, which ends the read.
    asio::write(socket, asio::buffer(keep + keep + "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const auto answers = read_to_close(socket);
    ASSERT_TRUE(answers);
    std::size_t pages = 0;
    for (auto at = answers->find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = answers->find("HTTP/1.1 200 OK", at + 1))
        ++pages;
    EXPECT_EQ(pages, 3u);
}

TEST_F(MetricsServerTest, idle_slow_and_oversized_clients_are_closed) {
    // Says nothing at all.
    auto idle = connect();
    // Sends a header that never ends.
    auto slow = connect();
    // The blank line that would end the header is missing, so the 300 ms read timeout has to end
    // this connection.
    asio::write(slow, asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: x\r\n")));
    for (auto* socket : {&idle, &slow}) {
        // An error answer before the close is allowed; only a served page fails. Both clients
        // together fill the cap of two, so the loop must see them closed before the next exchange
        // connects.
        const auto answer = read_to_close(*socket);
        ASSERT_TRUE(answer) << "an idle client held its connection";
        EXPECT_EQ(answer->find("200 OK"), std::string::npos);
    }
    // The filler alone is 4096 bytes against a header limit of 1024.
    const auto oversized =
        exchange("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(4096, 'f') + "\r\n\r\n");
    ASSERT_TRUE(oversized);
    EXPECT_EQ(oversized->find("200 OK"), std::string::npos);
    // The server is still there for a well-behaved client.
    const auto fine = exchange("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(fine);
    EXPECT_TRUE(fine->starts_with("HTTP/1.1 200 OK")) << *fine;
}

TEST_F(MetricsServerTest, connections_past_the_cap_are_closed_at_once) {
    // Two open connections that have each had an answer, so both are surely counted by the server.
    std::vector<tcp::socket> held;
    // Two is the cap set in SetUp; the loop and that limit must change together. Without a
    // Connection: close field both connections stay open after their answers.
    for (int i = 0; i < 2; ++i) {
        held.push_back(connect());
        asio::write(held.back(), asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")));
        std::string head;
        // Reading stops once the header is complete; part of the body may already be in head,
        // which does no harm as only its start is checked.
        asio::read_until(held.back(), asio::dynamic_buffer(head), "\r\n\r\n");
        ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
    }
    auto third = connect();
    asio::write(third, asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    const auto refused = read_to_close(third);
    ASSERT_TRUE(refused) << "a connection past the cap was served or held";
    EXPECT_EQ(*refused, "");
}

TEST_F(MetricsServerTest, stop_closes_open_connections_and_the_listener) {
    auto open = connect();
    // Called from the test thread while the io thread is running, and TearDown calls it again, so
    // stop has to bear both.
    server->stop();
    const auto answer = read_to_close(open);
    ASSERT_TRUE(answer) << "stop left a connection open";
    EXPECT_EQ(*answer, "");
    // The listener is closed: a new connection is refused, or closed unanswered should it race the close.
    tcp::socket late(client_io);
    boost::system::error_code ec;
    // The error_code overload reports a refused connection as a value, where the other overload
    // would throw and fail the test.
    late.connect(where, ec);
    if (!ec) {
        const auto late_answer = read_to_close(late);
        ASSERT_TRUE(late_answer);
        EXPECT_EQ(*late_answer, "");
    }
}

}  // namespace
