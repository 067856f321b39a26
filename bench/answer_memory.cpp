// The host's memory under answers that nobody reads: one phone key opens many streams over a few
// connections, each carrying a whole history-fetch of one endpoint (with its FIN), and reads none of the
// answers, each about 1 MB (the endpoint's history holds a few entries of large bodies, put there by sends
// before the attack). Prints how many streams were opened, the peak resident size of the link-host process
// (VmHWM) and its resident size at the end.
//
//   answer_memory [--link-host PATH] [--connections C] [--streams S] [--entries E] [--body-bytes B]
//                 [--seconds T] [--stop-at-mib M] [--host-arg ARG]...
//
// Defaults: this build's link-host, 4 connections of 1000 streams each, a history of 5 entries of 200 KiB,
// watched for 20 s after the first stream opens; the run ends early once VmHWM passes 6000 MiB.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <qov/p2p/endpoint.hpp>
#include <qov/p2p/node_addr.hpp>
#include <qov/proto/codec.hpp>
#include <qov/proto/frame.hpp>
#include <qov/proto/request.hpp>
#include <qov/proto/response.hpp>
#include <qov/testing/temp_folder.hpp>

#include "served_host.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = qov::proto;
using qov::bench::call;
using qov::bench::ServedHost;
using qov::bench::status_kib;
using Clock = std::chrono::steady_clock;

constexpr const char* ENDPOINT = "star-1";

struct Options {
    std::string link_host = QOV_LINK_HOST;
    std::size_t connections = 4;
    std::size_t streams = 1000;  // per connection
    std::size_t entries = 5;
    std::size_t body_bytes = 200 * 1024;
    int seconds = 20;
    long stop_at_mib = 6000;
    std::vector<std::string> host_args;  // added to serve's arguments
};

// Opens `count` streams on the connection, one after another, each with the whole request and its FIN,
// and keeps them, unread, in `held`.
asio::awaitable<void> flood(qov::p2p::Connection& connection, const proto::Request& request, std::size_t count,
                            std::atomic<std::size_t>& opened, std::atomic<std::size_t>& failed,
                            std::vector<qov::p2p::BiStream>& held, std::mutex& held_mutex) {
    for (std::size_t i = 0; i < count; ++i) {
        auto stream = co_await connection.open_bi();
        if (!stream) {
            ++failed;
            continue;
        }
        auto written = co_await proto::write_frame(stream->send, request);
        auto finished = written ? co_await stream->send.finish() : qov::Result<void>(std::unexpected(written.error()));
        if (!finished) {
            ++failed;
            continue;
        }
        ++opened;
        std::lock_guard lock(held_mutex);
        held.push_back(std::move(*stream));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--link-host")
            options.link_host = value;
        else if (name == "--connections")
            options.connections = std::max<std::size_t>(1, std::stoul(value));
        else if (name == "--streams")
            options.streams = std::stoul(value);
        else if (name == "--entries")
            options.entries = std::stoul(value);
        else if (name == "--body-bytes")
            options.body_bytes = std::stoul(value);
        else if (name == "--seconds")
            options.seconds = std::stoi(value);
        else if (name == "--stop-at-mib")
            options.stop_at_mib = std::stol(value);
        else if (name == "--host-arg")
            options.host_args.push_back(value);
        else {
            std::fprintf(stderr, "answer_memory: unknown option %s\n", name.c_str());
            return 2;
        }
    }

    qov::testing::TempFolder scratch;
    std::vector<std::string> serve_args{"--trust", "token"};
    serve_args.insert(serve_args.end(), options.host_args.begin(), options.host_args.end());
    ServedHost host(options.link_host, scratch.path() / "data", serve_args);
    const auto addr = qov::p2p::NodeAddr::parse(host.record());
    if (!addr) throw std::runtime_error("bad record " + host.record());

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    auto phone =
        asio::co_spawn(io, qov::p2p::Endpoint::builder().bind_addr({asio::ip::make_address("127.0.0.1"), 0}).bind(),
                       asio::use_future)
            .get()
            .value();
    std::vector<qov::p2p::Connection> connections;
    for (std::size_t c = 0; c < options.connections; ++c) {
        auto connection = asio::co_spawn(io, phone.connect(*addr, proto::ALPN), asio::use_future).get();
        if (!connection) throw std::runtime_error("connect: " + connection.error().message);
        connections.push_back(std::move(*connection));
    }

    // The endpoint's history: every successful send is recorded in it.
    const std::string body(options.body_bytes, 'x');
    for (std::size_t e = 0; e < options.entries; ++e) {
        const proto::Request send = proto::rpc::Send{host.token(), ENDPOINT, "bench-phone", "{}", body};
        const auto sent = asio::co_spawn(io, call(connections[0], send), asio::use_future).get();
        if (!std::holds_alternative<proto::result::SendResult>(sent))
            throw std::runtime_error("send: " + proto::encode(sent).substr(0, 200));
    }
    const proto::Request request = proto::rpc::HistoryFetch{host.token(), ENDPOINT, 0};
    const auto sample = asio::co_spawn(io, call(connections[0], request), asio::use_future).get();
    const auto* history = std::get_if<proto::result::History>(&sample);
    if (!history) throw std::runtime_error("history-fetch: " + proto::encode(sample).substr(0, 200));
    const std::size_t answer_bytes = proto::encode(sample).size();
    const std::size_t answer_entries = history->entries.size();

    std::atomic<std::size_t> opened{0};
    std::atomic<std::size_t> failed{0};
    std::vector<qov::p2p::BiStream> held;
    std::mutex held_mutex;
    const long before = status_kib(host.pid(), "VmRSS");
    for (auto& connection : connections)
        asio::co_spawn(io, flood(connection, request, options.streams, opened, failed, held, held_mutex),
                       asio::detached);
    const auto start = Clock::now();
    long hwm = before;
    bool stopped_early = false;
    while (Clock::now() - start < std::chrono::seconds(options.seconds)) {
        hwm = std::max(hwm, status_kib(host.pid(), "VmHWM"));
        if (hwm > options.stop_at_mib * 1024) {
            stopped_early = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double watched = std::chrono::duration<double>(Clock::now() - start).count();
    hwm = std::max(hwm, status_kib(host.pid(), "VmHWM"));
    const long final_rss = status_kib(host.pid(), "VmRSS");
    std::printf("link-host %s\n", options.link_host.c_str());
    std::printf("history of %s: %zu entries of %zu bytes; one history-fetch answer %zu bytes (%zu entries)\n", ENDPOINT,
                options.entries, options.body_bytes, answer_bytes, answer_entries);
    std::printf("streams asked %zu over %zu connections of one key: %zu opened with the request and FIN, %zu not\n",
                options.streams * options.connections, options.connections, opened.load(), failed.load());
    std::printf(
        "watched %.1f s%s\n", watched,
        stopped_early ? (" (stopped: VmHWM over " + std::to_string(options.stop_at_mib) + " MiB)").c_str() : "");
    std::printf("RSS before the streams %.1f MiB; VmHWM %.1f MiB%s; final VmRSS %.1f MiB\n", before / 1024.0,
                hwm / 1024.0, stopped_early ? " (over the stop)" : "", final_rss / 1024.0);
    std::fflush(stdout);
    // The host goes first; the phone's streams and connections then go with this process (the openings
    // still under way hold them, so they are not unwound one by one).
    host.stop();
    std::error_code ignored;
    fs::remove_all(scratch.path(), ignored);
    std::_Exit(0);
}
