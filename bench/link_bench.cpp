// Round trips through the host's link server over real QUIC connections on loopback.
//
//   link_bench [calls] [client]
//
// Prints, for each pattern, the median and 90th percentile of the per-call time and the calls per
// second: Ping with a fresh connection per call, Ping with one stream per call on an open connection
// (one at a time, and 64 in flight), and a Send + HistoryFetch mix (Send writes and flushes a history
// line; HistoryFetch reads the endpoint's whole file back). Then Ping through LinkClient, one at a time
// and 64 in flight, on its kept connection and with a fresh client (so a fresh connection) per call.
// With `client`, only the LinkClient patterns run.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <qov/client/link_client.hpp>
#include <qov/host/follow.hpp>
#include <qov/host/link.hpp>
#include <qov/proto/frame.hpp>
#include <qov/stores/history.hpp>
#include <qov/stores/spool.hpp>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qov;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* TOKEN = "bench-token";
// Requests are named, never built inside a co_await expression (named: g++ 12, see "Coroutines and g++ 12" in
// README.md).
const proto::Request PING = proto::rpc::Ping{TOKEN};

struct Figures {
    std::vector<double> micros;  // per call
    double seconds = 0;          // wall time of the whole run
};

void print(const char* name, Figures f, const char* rate = "calls/s") {
    std::sort(f.micros.begin(), f.micros.end());
    const auto at = [&](double q) { return f.micros[static_cast<std::size_t>(q * (f.micros.size() - 1))]; };
    std::printf("%-40s n=%-6zu median %8.1f us  p90 %8.1f us  %9.0f %s\n", name, f.micros.size(), at(0.5), at(0.9),
                f.micros.size() / f.seconds, rate);
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    return asio::co_spawn(io, std::move(op), asio::use_future).get();
}

// One exchange on a new stream of `connection`.
asio::awaitable<proto::Response> exchange(p2p::Connection& connection, const proto::Request& request) {
    auto stream = co_await connection.open_bi();
    if (!stream) throw std::runtime_error("open_bi: " + stream.error().message);
    if (auto written = co_await proto::write_frame(stream->send, request); !written)
        throw std::runtime_error("write: " + written.error().message);
    (void)co_await stream->send.finish();
    auto answer = co_await proto::read_frame<proto::Response>(stream->recv);
    if (!answer) throw std::runtime_error("read: " + answer.error().message);
    co_return std::move(*answer);
}

asio::awaitable<p2p::Connection> connect(p2p::Endpoint& client, const p2p::NodeAddr& server) {
    auto connection = co_await client.connect(server, proto::ALPN);
    if (!connection) throw std::runtime_error("connect: " + connection.error().message);
    co_return std::move(*connection);
}

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

asio::awaitable<Figures> fresh_connections(p2p::Endpoint& client, p2p::NodeAddr server, int calls) {
    Figures f;
    const auto begin = Clock::now();
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        auto connection = co_await connect(client, server);
        co_await exchange(connection, PING);
        f.micros.push_back(micros_since(start));
    }
    f.seconds = micros_since(begin) / 1e6;
    co_return f;
}

asio::awaitable<Figures> sequential_streams(p2p::Endpoint& client, p2p::NodeAddr server, int calls) {
    auto connection = co_await connect(client, server);
    Figures f;
    const auto begin = Clock::now();
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        co_await exchange(connection, PING);
        f.micros.push_back(micros_since(start));
    }
    f.seconds = micros_since(begin) / 1e6;
    co_return f;
}

// `width` workers share `calls` calls, each making one at a time with `one()` (an awaitable); every call is
// timed.
template <class Call>
Figures shared_by_workers(asio::io_context& io, int calls, int width, Call one) {
    Figures f;
    f.micros.resize(calls);
    std::atomic<int> next{0};
    const auto begin = Clock::now();
    std::vector<std::future<void>> workers;
    for (int w = 0; w < width; ++w)
        workers.push_back(asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (int i; (i = next++) < calls;) {
                    const auto start = Clock::now();
                    co_await one();
                    f.micros[i] = micros_since(start);
                }
            },
            asio::use_future));
    for (auto& worker : workers) worker.get();
    f.seconds = micros_since(begin) / 1e6;
    return f;
}

// `width` workers share the calls on one connection; each runs one exchange at a time on its own streams.
Figures streams_in_flight(asio::io_context& io, p2p::Endpoint& client, const p2p::NodeAddr& server, int calls,
                          int width) {
    auto connection = run(io, connect(client, server));
    return shared_by_workers(io, calls, width, [&]() -> asio::awaitable<void> { co_await exchange(connection, PING); });
}

asio::awaitable<std::pair<Figures, Figures>> send_and_fetch(p2p::Endpoint& client, p2p::NodeAddr server, int calls) {
    auto connection = co_await connect(client, server);
    std::pair<Figures, Figures> f;
    const proto::Request fetch = proto::rpc::HistoryFetch{TOKEN, "star-1", 20};
    const auto begin = Clock::now();
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        const std::string payload = "{\"msg-id\":\"m-" + std::to_string(i) + "\"}";
        const proto::Request send = proto::rpc::Send{TOKEN, "star-1", "bench", payload, "hello there"};
        co_await exchange(connection, send);
        f.first.micros.push_back(micros_since(start));
        start = Clock::now();
        co_await exchange(connection, fetch);
        f.second.micros.push_back(micros_since(start));
    }
    f.first.seconds = f.second.seconds = micros_since(begin) / 1e6;
    co_return f;
}

// Pings through LinkClient: `kept` one client for every call, else a fresh client, hence a fresh
// connection, per call (what every call cost before clients kept their connection). `width` workers share
// the calls, each making one at a time.
Figures client_pings(asio::io_context& io, p2p::Endpoint& endpoint, const p2p::NodeAddr& server, int calls, int width,
                     bool kept) {
    client::LinkClient shared(endpoint, server, TOKEN);
    return shared_by_workers(io, calls, width, [&]() -> asio::awaitable<void> {
        std::optional<client::LinkClient> fresh;
        if (!kept) fresh.emplace(endpoint, server, TOKEN);
        auto pong = co_await (kept ? shared : *fresh).ping();
        if (!pong) throw std::runtime_error("ping: " + pong.error().message);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
    const bool client_only = argc > 2 && std::string(argv[2]) == "client";
    std::random_device random;
    const fs::path root =
        fs::temp_directory_path() / ("qov-link-bench-" + std::to_string(::getpid()) + "-" + std::to_string(random()));

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    asio::thread_pool blocking(4);

    int status = 0;
    try {
        host::LinkState state{
            .endpoint = "bench-gw",
            .token = TOKEN,
            .list_endpoints = std::make_shared<const host::ListEndpointsFn>(
                []() -> std::expected<std::string, std::string> { return "{\"endpoints\":[]}"; }),
            .send = std::make_shared<const host::SendFn>([](std::string_view, std::string_view, std::string_view,
                                                            std::string_view) { return host::SendOutcome::queued(); }),
            .digest = std::make_shared<const host::DigestFn>(
                [](std::string_view, std::optional<std::uint64_t>) -> std::expected<std::string, std::string> {
                    return "{}";
                }),
            .history = stores::HistoryStore::open(root).value(),
            .spool = stores::SpoolStore::open(root).value(),
            .follow = host::FollowHub::create(io.get_executor(), "qov-not-invoked-in-benchmarks"),
        };
        auto server =
            run(io, host::bind(host::LinkConfig{TOKEN,
                                                p2p::SecretKey::generate(),
                                                {},
                                                asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)}))
                .value();
        const auto address = server.node_addr();
        asio::co_spawn(io, host::serve(server, state, blocking.get_executor()), asio::detached);
        auto client = run(io, p2p::Endpoint::builder()
                                  .secret_key(p2p::SecretKey::generate())
                                  .bind_addr({asio::ip::make_address("127.0.0.1"), 0})
                                  .bind())
                          .value();

        std::printf("link_bench %d  (2 I/O threads, 4 blocking threads, loopback)\n", calls);
        if (!client_only) {
            print("ping, fresh connection per call",
                  run(io, fresh_connections(client, address, std::max(10, calls / 10))));
            print("ping, stream per call, sequential", run(io, sequential_streams(client, address, calls)));
            print("ping, stream per call, 64 in flight", streams_in_flight(io, client, address, calls * 4, 64));
            auto [sends, fetches] = run(io, send_and_fetch(client, address, calls / 2));
            print("send (history append + fsync)", std::move(sends), "pairs/s");
            print("history fetch, limit 20", std::move(fetches), "pairs/s");
        }
        const int fresh_calls = std::max(10, calls / 10);
        print("LinkClient ping, kept, sequential", client_pings(io, client, address, calls, 1, true));
        print("LinkClient ping, fresh, sequential", client_pings(io, client, address, fresh_calls, 1, false));
        print("LinkClient ping, kept, 64 in flight", client_pings(io, client, address, calls * 4, 64, true));
        print("LinkClient ping, fresh, 64 in flight", client_pings(io, client, address, fresh_calls * 4, 64, false));
        client.close();
        server.close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "link_bench: %s\n", e.what());
        status = 1;
    }
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
