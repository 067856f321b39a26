#pragma once
// A link-host child process for the benchmarks that drive a real host: `serve` on a data folder of its own,
// bound to loopback, its address record and token read once it is up; and what they read of it and say to it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_future.hpp>

#include <qov/p2p/endpoint.hpp>
#include <qov/p2p/node_addr.hpp>
#include <qov/proto/codec.hpp>
#include <qov/proto/frame.hpp>
#include <qov/proto/request.hpp>
#include <qov/proto/response.hpp>

extern char** environ;

namespace qov::bench {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A field of /proc/PID/status as a number (VmHWM and VmRSS in KiB, Threads); -1 once the process is gone.
inline long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The CPU time the process has used so far, user and system, in all its threads (utime + stime of
// /proc/PID/stat, in clock ticks); nothing once the process is gone.
inline std::optional<std::chrono::microseconds> cpu_time(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name, field 2, is in parentheses and may hold spaces: the fields are counted after it.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields 3 to 13 skipped, then utime (14) and stime (15).
    if (std::sscanf(stat.c_str() + name_end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return std::nullopt;
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    return std::chrono::microseconds((utime + stime) * 1'000'000 / ticks_per_second);
}

// `link_host serve --data DATA --bind BIND` (loopback, any port, unless given) and `serve_args`, its output
// beside DATA, stopped (SIGTERM, then waited for) when destroyed.
class ServedHost {
public:
    ServedHost(const std::string& link_host, const std::filesystem::path& data,
               const std::vector<std::string>& serve_args, const std::string& bind = "127.0.0.1:0") {
        const std::filesystem::path out = data.parent_path() / "host.out";
        const std::filesystem::path err = data.parent_path() / "host.err";
        std::vector<std::string> argv{link_host, "serve", "--data", data.string(), "--bind", bind};
        argv.insert(argv.end(), serve_args.begin(), serve_args.end());
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start " + link_host);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string printed = read_file(out);
            if (auto end = printed.find('\n'); end != std::string::npos && printed.starts_with("address ")) {
                record_ = printed.substr(8, end - 8);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (record_.empty()) {
            stop();
            throw std::runtime_error("link-host printed no address: " + read_file(err));
        }
        token_ = read_file(data / "token");
        while (!token_.empty() && (token_.back() == '\n' || token_.back() == '\r')) token_.pop_back();
    }
    ServedHost(const ServedHost&) = delete;
    ServedHost& operator=(const ServedHost&) = delete;
    ~ServedHost() { stop(); }

    void stop() {
        if (pid_ == 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }
    pid_t pid() const { return pid_; }
    // "<id>@127.0.0.1:PORT": one address, as the host was bound to one.
    const std::string& record() const { return record_; }
    std::string bound_address() const { return record_.substr(record_.find('@') + 1); }
    const std::string& token() const { return token_; }

private:
    pid_t pid_ = 0;
    std::string record_;
    std::string token_;
};

// One request and its answer on a stream of its own; throws when the exchange fails.
inline boost::asio::awaitable<proto::Response> call(p2p::Connection& connection, const proto::Request& request) {
    auto stream = co_await connection.open_bi();
    if (!stream) throw std::runtime_error("open_bi: " + stream.error().message);
    auto written = co_await proto::write_frame(stream->send, request);
    if (!written) throw std::runtime_error("write: " + written.error().message);
    auto answer = co_await proto::read_frame<proto::Response>(stream->recv);
    if (!answer) throw std::runtime_error("read: " + answer.error().message);
    co_return std::move(*answer);
}

// One phone key, an endpoint of its own on loopback, with `count` connections to the host at `addr`, paired
// as "bench-phone" with `token` on the first. Throws when a connection or the pairing fails.
struct PairedPhone {
    p2p::Endpoint endpoint;
    std::vector<p2p::Connection> connections;
};

inline PairedPhone pair_phone(boost::asio::io_context& io, const p2p::NodeAddr& addr, const std::string& token,
                              std::size_t count) {
    namespace asio = boost::asio;
    auto endpoint =
        asio::co_spawn(io, p2p::Endpoint::builder().bind_addr({asio::ip::make_address("127.0.0.1"), 0}).bind(),
                       asio::use_future)
            .get();
    if (!endpoint) throw std::runtime_error("phone endpoint: " + endpoint.error().message);
    PairedPhone phone{std::move(*endpoint), {}};
    for (std::size_t c = 0; c < count; ++c) {
        auto connection = asio::co_spawn(io, phone.endpoint.connect(addr, proto::ALPN), asio::use_future).get();
        if (!connection) throw std::runtime_error("connect: " + connection.error().message);
        phone.connections.push_back(std::move(*connection));
    }
    const proto::Request pair = proto::rpc::Pair{token, "bench-phone"};
    const auto paired = asio::co_spawn(io, call(phone.connections[0], pair), asio::use_future).get();
    if (!std::holds_alternative<proto::result::Paired>(paired))
        throw std::runtime_error("pair: " + proto::encode(paired));
    return phone;
}

// A program run to its end with its standard output read through a pipe (standard input and error on the
// null device): its exit status, what it printed, and how long after its start its first line came and it
// exited.
struct RanProgram {
    int status = -1;  // 128 + signal for a killed program
    std::string out;
    std::chrono::nanoseconds first_line{0};  // zero when it printed no whole line
    std::chrono::nanoseconds exited{0};
};

inline RanProgram run_program(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    RanProgram ran;
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ran.out.append(buffer, static_cast<std::size_t>(n));
        if (ran.first_line.count() == 0 && ran.out.find('\n') != std::string::npos)
            ran.first_line = std::chrono::steady_clock::now() - start;
    }
    ::close(pipe_fds[0]);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    ran.exited = std::chrono::steady_clock::now() - start;
    ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return ran;
}

}  // namespace qov::bench
