// The host's memory under follows that read nothing: one paired phone key opens many follows of one
// endpoint, spread over a few connections, and reads none of them, while the endpoint's digest tool writes
// large deltas. Prints how many follows the host took, how many it refused, and the peak resident size of
// the link-host process (VmHWM) over the run.
//
//   follow_memory [--link-host PATH] [--follows N] [--connections C] [--deltas D] [--delta-bytes B]
//                 [--seconds S] [--host-arg ARG]...
//
// Defaults: this build's link-host, 1000 follows over 4 connections, 40 deltas of 1 MiB less what the
// delta's frame needs around it, watched for 40 s after the tool starts writing (past the host's write
// timeout for followers).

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
using qov::bench::ServedHost;
using qov::bench::status_kib;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string link_host = QOV_LINK_HOST;
    std::size_t follows = 1000;
    std::size_t connections = 4;
    std::size_t deltas = 40;
    std::size_t delta_bytes = proto::MAX_FRAME_LEN - 64;
    int seconds = 40;
    std::vector<std::string> host_args;  // added to serve's arguments
};

// The followers of the one followed endpoint, as `link-host status --json` tells them.
std::size_t followers(const Options& options, const fs::path& data) {
    const std::string command = options.link_host + " status --json --data '" + data.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    const auto at = out.find("\"followers\":");
    if (at == std::string::npos) return 0;
    return std::stoul(out.substr(at + 12));
}

// Opens one follow and keeps its stream, unread, in `held`.
asio::awaitable<void> follow(qov::p2p::Connection& connection, const proto::Request& request,
                             std::atomic<std::size_t>& failed, std::vector<qov::p2p::BiStream>& held,
                             std::mutex& held_mutex) {
    auto stream = co_await connection.open_bi();
    if (!stream) {
        ++failed;
        co_return;
    }
    if (auto written = co_await proto::write_frame(stream->send, request); !written) {
        ++failed;
        co_return;
    }
    std::lock_guard lock(held_mutex);
    held.push_back(std::move(*stream));
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--link-host")
            options.link_host = value;
        else if (name == "--follows")
            options.follows = std::stoul(value);
        else if (name == "--connections")
            options.connections = std::max<std::size_t>(1, std::stoul(value));
        else if (name == "--deltas")
            options.deltas = std::stoul(value);
        else if (name == "--delta-bytes")
            options.delta_bytes = std::stoul(value);
        else if (name == "--seconds")
            options.seconds = std::stoi(value);
        else if (name == "--host-arg")
            options.host_args.push_back(value);
        else {
            std::fprintf(stderr, "follow_memory: unknown option %s\n", name.c_str());
            return 2;
        }
    }

    qov::testing::TempFolder scratch;
    const fs::path go = scratch.path() / "go";
    const fs::path tool = scratch.path() / "digest-tool";
    {
        // Waits for the word, writes the deltas, then stays so that the follows stay open.
        std::ofstream script(tool);
        script << "#!/bin/sh\nwhile [ ! -e '" << go.string() << "' ]; do sleep 0.1; done\n"
               << "i=0\nwhile [ $i -lt " << options.deltas << " ]; do head -c " << options.delta_bytes
               << " /dev/zero | tr '\\0' x; echo; i=$((i+1)); done\nexec sleep 600\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    std::vector<std::string> serve_args{"--tool", tool.string(), "--token-pairing"};
    serve_args.insert(serve_args.end(), options.host_args.begin(), options.host_args.end());
    ServedHost host(options.link_host, scratch.path() / "data", serve_args);
    const auto addr = qov::p2p::NodeAddr::parse(host.record());
    if (!addr) throw std::runtime_error("bad record " + host.record());

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    auto paired_phone = qov::bench::pair_phone(io, *addr, host.token(), options.connections);
    auto& phone = paired_phone.endpoint;
    auto& connections = paired_phone.connections;

    std::atomic<std::size_t> failed{0};
    std::vector<qov::p2p::BiStream> held;
    std::mutex held_mutex;
    const proto::Request request = proto::rpc::DigestFollow{host.token(), "star-1"};
    for (std::size_t i = 0; i < options.follows; ++i)
        asio::co_spawn(io, follow(connections[i % connections.size()], request, failed, held, held_mutex),
                       asio::use_future)
            .get();
    // A refused follow is answered at once; the host's status counts the ones it took.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::size_t taken = followers(options, scratch.path() / "data");
    const long before = status_kib(host.pid(), "VmRSS");
    std::ofstream(go) << "go\n";
    const auto start = Clock::now();
    long peak_rss = before;
    while (Clock::now() - start < std::chrono::seconds(options.seconds)) {
        peak_rss = std::max(peak_rss, status_kib(host.pid(), "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const long hwm = status_kib(host.pid(), "VmHWM");
    std::printf("link-host %s\n", options.link_host.c_str());
    std::printf(
        "follows asked %zu over %zu connections of one key: %zu taken by the host, %zu not (%zu streams "
        "not opened)\n",
        options.follows, options.connections, taken, options.follows - taken, failed.load());
    std::printf("deltas %zu x %zu bytes; watched %d s\n", options.deltas, options.delta_bytes, options.seconds);
    std::printf("RSS before the deltas %.1f MiB; peak RSS sampled %.1f MiB; VmHWM %.1f MiB\n", before / 1024.0,
                peak_rss / 1024.0, hwm / 1024.0);
    std::fflush(stdout);
    // The host goes first: the phone's connections then end by themselves.
    {
        std::lock_guard lock(held_mutex);
        held.clear();
    }
    connections.clear();
    phone.close();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return 0;
}
