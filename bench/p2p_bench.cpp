// Figures for the peer-to-peer QUIC endpoints over loopback: call latency on fresh connections
// and on streams, concurrent call rate, bulk throughput, handshake rate and idle memory.
//
//   p2p_bench [--mode conn_per_call|stream_seq|stream_concurrent|bulk|handshakes|idle_memory]
//             [--threads N] [--count N] [--resume]
//
// conn_per_call, handshakes and idle_memory make full handshakes (the client keeps no session tickets); with
// --resume the client has dialled the host once before the run and resumes with the ticket it holds, as a
// phone does. idle_memory holds 200 connections by default: one peer may hold 256 (ConnectionLimits).
// Prints one JSON object per line per run. Server and client share one io_context with N threads.
#include <qov/p2p/endpoint.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace qov::p2p;
using Clock = std::chrono::steady_clock;

namespace {

const std::string alpn = "qov-bench/0";

// Echo buffers, handed from stream to stream and never zeroed: a call's stream would otherwise allocate
// and zero one of its own, which showed in every call's figure. They stay 64 KiB: a bulk echo in 16 KiB
// pieces costs 7% more instructions per MiB.
class BufferPool {
public:
    static constexpr std::size_t size = 64 * 1024;
    std::unique_ptr<char[]> take() {
        std::lock_guard lock(mu_);
        if (free_.empty()) return std::unique_ptr<char[]>(new char[size]);
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void give(std::unique_ptr<char[]> b) {
        std::lock_guard lock(mu_);
        free_.push_back(std::move(b));
    }

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<char[]>> free_;
};

BufferPool echo_buffers;

// Request/response, as the link server answers: the whole request up to the peer's FIN, then the
// answer and FIN. Large messages stream straight back so bulk runs need no buffer of a message.
awaitable<void> serve_stream(BiStream s) {
    auto buf = echo_buffers.take();
    std::size_t held = 0;
    constexpr std::size_t hold_limit = 4096;
    for (;;) {
        auto [ec, n] = co_await s.recv.async_read_some(asio::buffer(buf.get() + held, BufferPool::size - held),
                                                       asio::as_tuple(use_awaitable));
        held += n;
        if (held > hold_limit || (ec && held)) {
            auto [wec, wn] =
                co_await asio::async_write(s.send, asio::buffer(buf.get(), held), asio::as_tuple(use_awaitable));
            if (wec) break;
            held = 0;
        }
        if (ec) {
            co_await s.send.finish();
            break;
        }
    }
    echo_buffers.give(std::move(buf));
}

awaitable<void> serve_conn(Incoming in) {
    auto conn = co_await in.complete();
    if (!conn) co_return;
    auto ex = co_await asio::this_coro::executor;
    while (true) {
        auto s = co_await conn->accept_bi();
        if (!s) co_return;
        asio::co_spawn(ex, serve_stream(std::move(*s)), asio::detached);
    }
}

awaitable<void> echo_server(Endpoint ep) {
    auto ex = co_await asio::this_coro::executor;
    while (auto in = co_await ep.accept()) asio::co_spawn(ex, serve_conn(std::move(*in)), asio::detached);
}

// One request/response call on a new stream: 64 bytes out, echo back to EOF.
awaitable<bool> call(Connection& conn) {
    static const std::string request(64, 'r');
    auto s = co_await conn.open_bi();
    if (!s) co_return false;
    auto [ec, n] = co_await asio::async_write(s->send, asio::buffer(request), asio::as_tuple(use_awaitable));
    if (ec) co_return false;
    co_await s->send.finish();
    char buf[256];
    std::size_t got = 0;
    for (;;) {
        auto [rec, rn] = co_await s->recv.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
        got += rn;
        if (rec) break;
    }
    co_return got == request.size();
}

struct Stats {
    double median_us, p99_us;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double us_since(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

struct Bench {
    int hint;
    // One I/O thread tells Asio so: handlers posted from that thread then skip the shared queue.
    asio::io_context io{hint};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    Endpoint server, client;
    NodeAddr addr;

    explicit Bench(int n, bool resume = false) : hint(n) {
        // Loopback: a wildcard server would name, and the client dial, the machine's other interfaces.
        const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
        server = *Endpoint::builder().alpns({alpn}).bind_addr(loopback).bind(io.get_executor());
        client = *Endpoint::builder().bind_addr(loopback).resumption(resume).bind(io.get_executor());
        addr = server.node_addr();
        addr.direct_addresses.resize(1);
        asio::co_spawn(io, echo_server(server), asio::detached);
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
        if (resume) {
            // One call's round trip: the host's tickets, sent right after its handshake, are in by its end.
            bool ok = run([this]() -> awaitable<bool> {
                auto conn = co_await client.connect(addr, alpn);
                co_return conn&& co_await call(*conn);
            }());
            if (!ok) std::fprintf(stderr, "warm-up connection failed\n");
        }
    }
    ~Bench() {
        server.close();
        client.close();
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    template <class T>
    T run(awaitable<T> aw) {
        return asio::co_spawn(io, std::move(aw), asio::use_future).get();
    }
};

void print(const char* mode, int threads, const std::string& fields) {
    std::printf("{\"mode\":\"%s\",\"threads\":%d,%s}\n", mode, threads, fields.c_str());
    std::fflush(stdout);
}

std::string latency_fields(const std::vector<double>& v, double seconds) {
    if (v.empty()) return "\"error\":\"no call completed\"";
    auto s = stats(v);
    char buf[200];
    std::snprintf(buf, sizeof buf, "\"median_us\":%.1f,\"p99_us\":%.1f,\"calls_per_s\":%.0f", s.median_us, s.p99_us,
                  static_cast<double>(v.size()) / seconds);
    return buf;
}

// Fails a resumed run whose connections were not resumed: it would be measuring something else.
bool check_resumed(const Connection& conn, bool resume) {
    return !resume || conn.resumed();
}

void conn_per_call(int threads, int count, bool resume) {
    Bench b(threads, resume);
    auto v = b.run([&]() -> awaitable<std::vector<double>> {
        std::vector<double> lat;
        for (int i = 0; i < count; ++i) {
            auto t = Clock::now();
            auto conn = co_await b.client.connect(b.addr, alpn);
            if (!conn || !check_resumed(*conn, resume) || !co_await call(*conn)) break;
            lat.push_back(us_since(t));
        }
        co_return lat;
    }());
    double total = 0;
    for (auto x : v) total += x;
    print("conn_per_call", threads, latency_fields(v, total / 1e6) + (resume ? ",\"resumed\":true" : ""));
}

void stream_seq(int threads, int count) {
    Bench b(threads);
    auto v = b.run([&]() -> awaitable<std::vector<double>> {
        std::vector<double> lat;
        auto conn = co_await b.client.connect(b.addr, alpn);
        if (!conn) co_return lat;
        for (int i = 0; i < count; ++i) {
            auto t = Clock::now();
            if (!co_await call(*conn)) break;
            lat.push_back(us_since(t));
        }
        co_return lat;
    }());
    double total = 0;
    for (auto x : v) total += x;
    print("stream_seq", threads, latency_fields(v, total / 1e6));
}

void stream_concurrent(int threads, int count) {
    Bench b(threads);
    constexpr int in_flight = 64;
    auto [v, seconds] = b.run([&]() -> awaitable<std::pair<std::vector<double>, double>> {
        auto conn = co_await b.client.connect(b.addr, alpn);
        std::vector<double> lat;
        if (!conn) co_return std::pair{lat, 1.0};
        std::mutex mu;
        std::atomic<int> next{0}, done{0};
        auto ex = co_await asio::this_coro::executor;
        auto start = Clock::now();
        for (int w = 0; w < in_flight; ++w)
            asio::co_spawn(
                ex,
                [&]() -> awaitable<void> {
                    while (next++ < count) {
                        auto t = Clock::now();
                        bool ok = co_await call(*conn);
                        auto us = us_since(t);
                        std::lock_guard lock(mu);
                        if (ok) lat.push_back(us);
                    }
                    ++done;
                },
                asio::detached);
        asio::steady_timer timer(ex);
        while (done < in_flight) {
            timer.expires_after(std::chrono::milliseconds(2));
            co_await timer.async_wait(use_awaitable);
        }
        co_return std::pair{lat, us_since(start) / 1e6};
    }());
    print("stream_concurrent", threads, latency_fields(v, seconds) + ",\"in_flight\":64");
}

void bulk(int threads, int mib) {
    Bench b(threads);
    auto seconds = b.run([&]() -> awaitable<double> {
        auto conn = co_await b.client.connect(b.addr, alpn);
        if (!conn) co_return -1;
        auto s = co_await conn->open_bi();
        std::atomic<bool> written{false};
        auto start = Clock::now();
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> awaitable<void> {
                std::vector<char> message(1 << 20, 'b');
                for (int i = 0; i < mib; ++i) co_await asio::async_write(s->send, asio::buffer(message), use_awaitable);
                co_await s->send.finish();
                written = true;
            },
            asio::detached);
        std::vector<char> buf(256 * 1024);
        std::size_t got = 0;
        for (;;) {
            auto [ec, n] = co_await s->recv.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
            got += n;
            if (ec) break;
        }
        if (got != static_cast<std::size_t>(mib) << 20) co_return -1;
        co_return us_since(start) / 1e6;
    }());
    char buf[160];
    // Both directions counted: every byte sent is echoed back on the same connection.
    std::snprintf(buf, sizeof buf, "\"mib_each_way\":%d,\"seconds\":%.3f,\"mb_per_s\":%.1f", mib, seconds,
                  seconds > 0 ? 2 * mib * 1.048576 / seconds : 0.0);
    print("bulk", threads, buf);
}

void handshakes(int threads, int count, bool resume) {
    Bench b(threads, resume);
    constexpr int in_flight = 8;
    auto seconds = b.run([&]() -> awaitable<double> {
        std::atomic<int> next{0}, done{0}, failed{0};
        auto ex = co_await asio::this_coro::executor;
        auto start = Clock::now();
        for (int w = 0; w < in_flight; ++w)
            asio::co_spawn(
                ex,
                [&]() -> awaitable<void> {
                    while (next++ < count) {
                        auto conn = co_await b.client.connect(b.addr, alpn);
                        if (!conn || !check_resumed(*conn, resume)) ++failed;
                    }
                    ++done;
                },
                asio::detached);
        asio::steady_timer timer(ex);
        while (done < in_flight) {
            timer.expires_after(std::chrono::milliseconds(2));
            co_await timer.async_wait(use_awaitable);
        }
        co_return failed ? -1.0 : us_since(start) / 1e6;
    }());
    char buf[160];
    std::snprintf(buf, sizeof buf, "\"count\":%d,\"in_flight\":%d,\"handshakes_per_s\":%.0f%s", count, in_flight,
                  seconds > 0 ? count / seconds : 0.0, resume ? ",\"resumed\":true" : "");
    print("handshakes", threads, buf);
}

void idle_memory(int threads, int count, bool resume) {
    Bench b(threads, resume);
    auto before = rss_kib();
    auto heap_before = mallinfo2().uordblks;
    auto held = b.run([&]() -> awaitable<std::vector<Connection>> {
        std::vector<Connection> conns;
        for (int i = 0; i < count; ++i) {
            auto conn = co_await b.client.connect(b.addr, alpn);
            if (!conn || !check_resumed(*conn, resume)) break;
            conns.push_back(std::move(*conn));
        }
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
        co_await t.async_wait(use_awaitable);
        co_return conns;
    }());
    auto after = rss_kib();
    double heap = (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heap_before)) / 1024.0;
    char buf[300];
    // Both ends of every connection live in this process: per connection and end = half of it.
    // kib_per_conn counts heap bytes in use; rss_kib_per_conn what the process's RSS grew by.
    std::snprintf(buf, sizeof buf,
                  "\"connections\":%zu,\"kib_per_conn\":%.1f,\"kib_per_conn_both_ends\":%.1f,\"rss_kib_per_conn\":%.1f",
                  held.size(), heap / 2.0 / held.size(), heap / held.size(), (after - before) / 2.0 / held.size());
    print("idle_memory", threads, std::string(buf) + (resume ? ",\"resumed\":true" : ""));
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode;
    int threads = 1, count = 0;
    bool resume = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--mode" && i + 1 < argc)
            mode = argv[++i];
        else if (a == "--threads" && i + 1 < argc)
            threads = std::max(1, std::atoi(argv[++i]));
        else if (a == "--count" && i + 1 < argc)
            count = std::atoi(argv[++i]);
        else if (a == "--resume")
            resume = true;
        else {
            std::fprintf(stderr, "usage: p2p_bench [--mode M] [--threads N] [--count N] [--resume]\n");
            return 2;
        }
    }
    auto want = [&](const char* m) { return mode.empty() || mode == m; };
    if (want("conn_per_call")) conn_per_call(threads, count ? count : 300, resume);
    if (want("stream_seq")) stream_seq(threads, count ? count : 3000);
    if (want("stream_concurrent")) stream_concurrent(threads, count ? count : 50000);
    if (want("bulk")) bulk(threads, count ? count : 256);
    if (want("handshakes")) handshakes(threads, count ? count : 2000, resume);
    if (want("idle_memory")) idle_memory(threads, count ? count : 200, resume);
    return 0;
}
