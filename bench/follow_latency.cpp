// Follow deliveries through a real link-host, timed from outside: one paired phone key follows one endpoint
// from many connections while the endpoint's digest tool writes timestamped deltas at a steady rate. Prints
// the host's CPU time per delivery (its user and system time over the measured deltas, divided by the
// deliveries), how often the host's threads went to sleep (voluntary context switches) per delivery, and the
// latency from the tool's write to each follower's read of the delta: median, 90th and 99th percentile and
// the worst (--per-second: also for each second of the run).
//
//   follow_latency [--link-host PATH] [--followers N] [--connections C] [--rate R] [--seconds S]
//                  [--warmup S] [--delta-bytes B] [--phone-threads T] [--per-second] [--publish]
//                  [--host-arg ARG]...
//
// Defaults: this build's link-host, 100 followers each on a connection of its own, 100 deltas a second of
// 200 bytes for 10 s after 2 s of warm-up, the phones' side on one thread. With C < N the followers share
// the connections (N / C each), so that deltas for one connection may leave together.
//
// The digest tool is `cat` of a FIFO this program writes, so a delta's timestamp (CLOCK_MONOTONIC, one clock
// for every process of the machine) is taken right before the write that hands it to the host. --publish
// hands the deltas to one `link-host publish` instead (a --publish-endpoint, no tool process: for a host
// run under a tool that cannot follow the host's child processes, such as valgrind).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

struct Options {
    std::string link_host = QOV_LINK_HOST;
    std::size_t followers = 100;
    std::size_t connections = 0;  // 0: one per follower
    double rate = 100;
    double seconds = 10;
    double warmup = 2;
    std::size_t delta_bytes = 200;
    int phone_threads = 1;
    bool per_second = false;
    bool publish = false;  // deltas through `link-host publish` rather than the digest tool
    std::vector<std::string> host_args;
};

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The process's user and system time in nanoseconds, from /proc/PID/stat.
std::int64_t process_cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Fields after the command: state is the 3rd, utime the 14th, stime the 15th.
    std::size_t at = close + 2;
    for (int field = 3; field < 14; ++field) at = stat.find(' ', at) + 1;
    const long long utime = std::strtoll(stat.c_str() + at, nullptr, 10);
    at = stat.find(' ', at) + 1;
    const long long stime = std::strtoll(stat.c_str() + at, nullptr, 10);
    return (utime + stime) * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

// Context switches of every thread of the process (voluntary: it slept, waiting to be woken), from
// /proc/PID/task/*/status.
std::int64_t context_switches(pid_t pid) {
    std::int64_t total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoll(line.substr(24));
    }
    return total;
}

// What one follower saw: the latency of each measured delta, in nanoseconds.
struct Seen {
    std::vector<std::int64_t> latencies;
    std::vector<std::uint64_t> seqs;  // of each latency, for --per-second
    std::size_t deltas = 0;
    std::string ended;  // why its stream ended, if it did
};

// Reads deltas "SEQ TIMESTAMP PADDING" until the stream ends; the first `skip` are warm-up.
asio::awaitable<void> follower(qov::p2p::BiStream stream, std::uint64_t skip, Seen& seen,
                               std::atomic<std::size_t>& reading) {
    ++reading;
    for (;;) {
        auto frame = co_await proto::read_frame<proto::Response>(stream.recv);
        const std::int64_t now = monotonic_ns();
        if (!frame) {
            seen.ended = frame.error().message;
            co_return;
        }
        const auto* delta = std::get_if<proto::result::DigestDelta>(&*frame);
        if (!delta) {
            seen.ended = "not a delta: " + proto::encode(*frame);
            co_return;
        }
        ++seen.deltas;
        char* end = nullptr;
        const auto seq = std::strtoull(delta->delta.c_str(), &end, 10);
        const auto sent = std::strtoll(end, nullptr, 10);
        if (seq >= skip) {
            seen.latencies.push_back(now - sent);
            seen.seqs.push_back(seq - skip);
        }
    }
}

asio::awaitable<qov::p2p::BiStream> open_follow(qov::p2p::Connection& connection, const proto::Request& request) {
    auto stream = co_await connection.open_bi();
    if (!stream) throw std::runtime_error("open_bi: " + stream.error().message);
    if (auto written = co_await proto::write_frame(stream->send, request); !written)
        throw std::runtime_error("write: " + written.error().message);
    co_return std::move(*stream);
}

double percentile(const std::vector<std::int64_t>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return static_cast<double>(sorted[at]) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--per-second" || name == "--publish") {
            (name == "--publish" ? options.publish : options.per_second) = true;
            --i;
            continue;
        }
        if (i + 1 == argc) {
            std::fprintf(stderr, "follow_latency: %s needs a value\n", name.c_str());
            return 2;
        }
        const std::string value = argv[i + 1];
        if (name == "--link-host")
            options.link_host = value;
        else if (name == "--followers")
            options.followers = std::max<std::size_t>(1, std::stoul(value));
        else if (name == "--connections")
            options.connections = std::stoul(value);
        else if (name == "--rate")
            options.rate = std::stod(value);
        else if (name == "--seconds")
            options.seconds = std::stod(value);
        else if (name == "--warmup")
            options.warmup = std::stod(value);
        else if (name == "--delta-bytes")
            options.delta_bytes = std::stoul(value);
        else if (name == "--phone-threads")
            options.phone_threads = std::max(1, std::stoi(value));
        else if (name == "--host-arg")
            options.host_args.push_back(value);
        else {
            std::fprintf(stderr, "follow_latency: unknown option %s\n", name.c_str());
            return 2;
        }
    }
    if (options.connections == 0 || options.connections > options.followers) options.connections = options.followers;

    qov::testing::TempFolder scratch;
    const fs::path fifo = scratch.path() / "deltas";
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    const fs::path tool = scratch.path() / "digest-tool";
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\nexec cat '" << fifo.string() << "'\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    // Read and write: the open neither waits for the tool nor gives it an end of file while it has not started.
    const int fifo_fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fifo_fd < 0) throw std::runtime_error("open fifo failed");

    const std::string per_key = std::to_string(options.followers);
    const std::string per_connection =
        std::to_string((options.followers + options.connections - 1) / options.connections);
    std::vector<std::string> serve_args{"--token-pairing", "--max-follows-per-key", per_key,
                                        "--max-follows-per-connection", per_connection};
    if (options.publish) {
        serve_args.insert(serve_args.end(), {"--publish-endpoint", "timed"});
    } else {
        serve_args.insert(serve_args.end(), {"--tool", tool.string()});
    }
    serve_args.insert(serve_args.end(), options.host_args.begin(), options.host_args.end());
    ServedHost host(options.link_host, scratch.path() / "data", serve_args);
    const auto addr = qov::p2p::NodeAddr::parse(host.record());
    if (!addr) throw std::runtime_error("bad record " + host.record());

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < options.phone_threads; ++i) threads.emplace_back([&io] { io.run(); });

    auto paired_phone = qov::bench::pair_phone(io, *addr, host.token(), options.connections);
    auto& phone = paired_phone.endpoint;
    auto& connections = paired_phone.connections;

    const auto warmup = static_cast<std::uint64_t>(options.warmup * options.rate);
    const auto measured = static_cast<std::uint64_t>(options.seconds * options.rate);
    std::vector<Seen> seen(options.followers);
    for (auto& s : seen) {
        s.latencies.reserve(measured);
        s.seqs.reserve(measured);
    }
    std::atomic<std::size_t> reading{0};
    const proto::Request request = proto::rpc::DigestFollow{host.token(), "timed"};
    // One `link-host publish` for the whole run, fed a line per delta.
    FILE* publisher = nullptr;
    if (options.publish) {
        const std::string command =
            options.link_host + " publish timed --data '" + (scratch.path() / "data").string() + "' >/dev/null";
        publisher = ::popen(command.c_str(), "w");
        if (!publisher) throw std::runtime_error("cannot start link-host publish");
    }
    for (std::size_t i = 0; i < options.followers; ++i) {
        auto stream =
            asio::co_spawn(io, open_follow(connections[i % connections.size()], request), asio::use_future).get();
        asio::co_spawn(io, follower(std::move(stream), warmup, seen[i], reading), asio::detached);
    }
    while (reading.load() < options.followers) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The deltas, on a fixed schedule; the host's CPU time is read over the measured ones and the time it
    // takes to hand the last of them out.
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / options.rate));
    std::string line;
    auto next = std::chrono::steady_clock::now();
    std::int64_t cpu_start = 0;
    std::int64_t switches_start = 0;
    rusage phone_start{};
    const std::uint64_t total = warmup + measured;
    for (std::uint64_t seq = 0; seq < total; ++seq) {
        std::this_thread::sleep_until(next);
        next += period;
        if (seq == warmup) {
            cpu_start = process_cpu_ns(host.pid());
            switches_start = context_switches(host.pid());
            ::getrusage(RUSAGE_SELF, &phone_start);
        }
        line = std::to_string(seq) + ' ' + std::to_string(monotonic_ns()) + ' ';
        if (line.size() + 1 < options.delta_bytes) line.append(options.delta_bytes - 1 - line.size(), 'x');
        line += '\n';
        if (publisher) {
            std::fwrite(line.data(), 1, line.size(), publisher);
            std::fflush(publisher);
        } else if (::write(fifo_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("write to the tool failed");
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t cpu_ns = process_cpu_ns(host.pid()) - cpu_start;
    const std::int64_t switches = context_switches(host.pid()) - switches_start;
    rusage phone_end{};
    ::getrusage(RUSAGE_SELF, &phone_end);
    const auto tv_ns = [](const timeval& tv) {
        return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000'000 + tv.tv_usec * 1000;
    };
    const std::int64_t phone_ns = tv_ns(phone_end.ru_utime) + tv_ns(phone_end.ru_stime) - tv_ns(phone_start.ru_utime) -
                                  tv_ns(phone_start.ru_stime);

    // Closing the tool's input ends its output, and with it every follow.
    ::close(fifo_fd);
    if (publisher) ::pclose(publisher);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::size_t ended = 0;
        for (const auto& s : seen) ended += s.ended.empty() ? 0 : 1;
        if (ended == seen.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::vector<std::int64_t> all;
    std::size_t short_of = 0;
    for (const auto& s : seen) {
        all.insert(all.end(), s.latencies.begin(), s.latencies.end());
        if (s.latencies.size() < measured) ++short_of;
    }
    std::sort(all.begin(), all.end());
    const double deliveries = static_cast<double>(measured) * static_cast<double>(options.followers);
    std::printf("link-host %s\n", options.link_host.c_str());
    std::printf("followers %zu over %zu connections; %.0f deltas/s of %zu bytes for %.1f s (+%.1f s warm-up)\n",
                options.followers, options.connections, options.rate, options.delta_bytes, options.seconds,
                options.warmup);
    std::printf("deliveries %zu of %.0f (%zu followers short)\n", all.size(), deliveries, short_of);
    std::printf("host cpu %.2f us/delivery (%.3f s), %.2f sleeps/delivery; phone side %.2f us/delivery\n",
                cpu_ns / deliveries / 1e3, cpu_ns / 1e9, switches / deliveries, phone_ns / deliveries / 1e3);
    std::printf("latency us: p50 %.0f p90 %.0f p99 %.0f max %.0f\n", percentile(all, 0.5), percentile(all, 0.9),
                percentile(all, 0.99), all.empty() ? 0.0 : static_cast<double>(all.back()) / 1e3);
    if (options.per_second) {
        const auto per = static_cast<std::uint64_t>(options.rate);
        for (std::uint64_t second = 0; second * per < measured; ++second) {
            std::vector<std::int64_t> bucket;
            for (const auto& s : seen)
                for (std::size_t k = 0; k < s.seqs.size(); ++k)
                    if (s.seqs[k] / per == second) bucket.push_back(s.latencies[k]);
            std::sort(bucket.begin(), bucket.end());
            std::printf("  second %llu: p50 %.0f p99 %.0f max %.0f\n", static_cast<unsigned long long>(second),
                        percentile(bucket, 0.5), percentile(bucket, 0.99),
                        bucket.empty() ? 0.0 : static_cast<double>(bucket.back()) / 1e3);
        }
    }
    std::fflush(stdout);

    connections.clear();
    phone.close();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return 0;
}
