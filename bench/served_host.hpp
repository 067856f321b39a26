#pragma once
// A link-host child process for the memory benchmarks: `serve` on a data folder of its own, bound to
// loopback, its address record and token read once it is up; and what they read of it and say to it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <qov/p2p/endpoint.hpp>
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

// A field of /proc/PID/status in KiB (VmHWM, VmRSS); -1 once the process is gone.
inline long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// `link_host serve --data DATA --bind 127.0.0.1:0` and `serve_args`, its output beside DATA, stopped
// (SIGTERM, then waited for) when destroyed.
class ServedHost {
public:
    ServedHost(const std::string& link_host, const std::filesystem::path& data,
               const std::vector<std::string>& serve_args) {
        const std::filesystem::path out = data.parent_path() / "host.out";
        const std::filesystem::path err = data.parent_path() / "host.err";
        std::vector<std::string> argv{link_host, "serve", "--data", data.string(), "--bind", "127.0.0.1:0"};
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
    const std::string& record() const { return record_; }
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

}  // namespace qov::bench
