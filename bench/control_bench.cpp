// Queuing messages for a phone through a running link-host's control socket, against the spool store's
// own append in the same run (both write a line and fsync it, so both are bound by the disk).
//
//   control_bench [entries] [rounds]
//
// Each round, interleaved: the store's append in this process (its own folder), link-host enqueue requests
// one after another on one control connection, and the same number spread over 4 connections at once.
// Prints each pattern's entries per second per round and the median over the rounds.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <qov/proto/records.hpp>
#include <qov/stores/spool.hpp>
#include <qov/testing/temp_folder.hpp>

#include "control.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the host
// inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// link-host serve on a data folder of its own, bound to loopback, until destroyed.
class Host {
public:
    // Returns only once the host has printed its address line, so a constructed Host is ready for
    // control connections. The child's output goes to a file beside the data folder, data.out for
    // data, and the constructor polls that file for up to 30 seconds.
    explicit Host(const fs::path& data) : data_(data) {
        const fs::path out = data.parent_path() / (data.filename().string() + ".out");
        std::vector<std::string> argv{QOV_LINK_HOST, "serve", "--data", data.string(), "--bind", "127.0.0.1:0"};
        std::vector<char*> args;
        // These pointers refer into the strings of argv, which must stay unchanged until the
        // spawn. The list has to end with a null pointer.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Truncating matters: an address line left by an earlier host would otherwise pass for
        // this one's.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("cannot start link-host");
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            // Opened afresh on each pass, so reading starts at the beginning and sees what the
            // host has written since.
            std::ifstream in(out);
            std::string line;
            if (std::getline(in, line) && line.starts_with("address ")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("link-host did not start");
    }
    // Waits for the process to exit after asking it to stop, so the host no longer uses its data
    // folder when the caller goes on to remove it.
    ~Host() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    const fs::path& data() const { return data_; }

private:
    fs::path data_;
    pid_t pid_ = -1;
};

// Carries the same id pattern, time, sender, kind and body as the entry in store_rate, so both
// sides queue like content. For i = 7 the id is m-7.
std::string entry_request(int i) {
    return R"({"command":"enqueue","device":"bench-phone","entry":{"msg_id":"m-)" + std::to_string(i) +
           R"(","ts_ms":1797000000000,"from":"gateway","kind":"message","body":"a message of some forty bytes, give or take"}})";
}

// Each call starts with an empty store in a new folder, and opening it is not timed. The host, in
// contrast, keeps one data folder through all rounds.
double store_rate(int entries) {
    const qov::testing::TempFolder scratch("control-bench-store");
    const fs::path& folder = scratch.path();
    auto store = qov::stores::SpoolStore::open(folder);
    if (!store) throw std::runtime_error(store.error().message);
    const auto start = Clock::now();
    for (int i = 0; i < entries; ++i) {
        qov::proto::SpoolEntry entry{"m-" + std::to_string(i),
                                     1797000000000,
                                     "gateway",
                                     "message",
                                     "a message of some forty bytes, give or take",
                                     std::nullopt};
        if (auto appended = (*store)->append("bench-phone", entry); !appended)
            throw std::runtime_error(appended.error().message);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return entries / seconds;
}

// Connections take the entries in strides: with 10 entries over 4 connections, the first sends 0,
// 4 and 8, the second 1, 5 and 9, the third 2 and 6, the fourth 3 and 7, so each entry is sent
// once. The time includes starting the threads and connecting.
double socket_rate(const Host& host, int entries, int connections) {
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int c = 0; c < connections; ++c) {
        // c is copied because the loop goes on changing it; the rest can be captured by reference
        // since the workers are joined before this function returns.
        workers.emplace_back([&, c] {
            auto client = qov::tools::ControlClient::connect(host.data());
            if (!client) throw std::runtime_error(client.error().message);
            for (int i = c; i < entries; i += connections) {
                // Waits for the answer before sending the next entry, so a connection has at most
                // one request under way and any gain from 4 connections comes from requests
                // overlapping in the host.
                auto answer = client->call(entry_request(i));
                if (!answer || !answer->starts_with("{\"ok\":true")) throw std::runtime_error("enqueue failed");
            }
        });
    }
    for (auto& w : workers) w.join();
    return entries / std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy so that sorting leaves the caller's round order alone. Needs at least one value;
// for an even count it gives the upper of the two middle ones, so 4 values yield the third
// smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const qov::testing::TempFolder temp("control-bench-host");
    const fs::path& scratch = temp.path();
    std::vector<double> store, one, four;
    {
        // This scope ends the host before the medians are printed and before temp, declared
        // outside it, removes the folder.
        Host host(scratch / "data");
        for (int r = 0; r < rounds; ++r) {
            // Running all three patterns in every round spreads a drift in disk speed over them,
            // instead of letting it fall on one.
            store.push_back(store_rate(entries));
            one.push_back(socket_rate(host, entries, 1));
            four.push_back(socket_rate(host, entries, 4));
            std::printf("round %d: store append %.0f/s, socket 1 connection %.0f/s, socket 4 connections %.0f/s\n",
                        r + 1, store.back(), one.back(), four.back());
        }
    }
    std::printf(
        "median of %d rounds, %d entries each: store append %.0f/s, socket 1 connection %.0f/s, "
        "socket 4 connections %.0f/s\n",
        rounds, entries, median(store), median(one), median(four));
}
