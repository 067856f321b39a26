// Other programs append to a device's spool file while the store drains and commits it, each following
// the spool folder's rules on its own: every entry must arrive once, in its writer's order.

#include <qov/stores/spool.hpp>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <qov/testing/result_printer.hpp>
#include <qov/testing/temp_folder.hpp>

extern char** environ;

namespace qov::stores {
namespace {

using qov::testing::read_file;
using qov::testing::TempFolder;

// One writer: a program, its arguments and how many entries it adds. Entry i of writer w has msg_id
// "w<w>-<i>", ts_ms i and from "writer-<w>".
struct Writer {
    std::vector<std::string> argv;
    long count = 0;
};

// A writer through open, flock and write only, as a C program following the rules would do it.
Writer raw_writer(const std::filesystem::path& spool, int id, long count) {
    return {{QOV_SPOOL_APPENDER, "raw", spool.string(), "phone", std::to_string(id), std::to_string(count)}, count};
}

// Another host process with a SpoolStore of its own on the same folder.
Writer store_writer(const std::filesystem::path& root, int id, long count) {
    return {{QOV_SPOOL_APPENDER, "store", root.string(), "phone", std::to_string(id), std::to_string(count)}, count};
}

// A shell script using flock(1) line by line, in the words the rules give for it.
Writer shell_writer(const std::filesystem::path& spool, int id, long count) {
    static const std::string script = R"(lock=$1/.lock; file=$1/$2.jsonl; i=0
while [ "$i" -lt "$4" ]; do
  line="{\"msg_id\":\"w$3-$i\",\"ts_ms\":$i,\"from\":\"writer-$3\",\"kind\":\"msg\",\"body\":\"from a shell\"}"
  flock "$lock" sh -c 'printf "%s\n" "$1" >> "$2"' sh "$line" "$file" || exit 1
  i=$((i + 1))
done)";
    return {{"/bin/sh", "-c", script, "sh", spool.string(), "phone", std::to_string(id), std::to_string(count)}, count};
}

// The writers' processes; those still running when a test ends, failed or not, are killed and reaped.
class Processes {
public:
    Processes() = default;
    Processes(const Processes&) = delete;
    Processes& operator=(const Processes&) = delete;
    ~Processes() {
        for (auto& [pid, status] : running_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    pid_t start(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        running_.emplace(pid, 0);
        return pid;
    }

    // Reaps those that have ended, without waiting; true when none is left running.
    bool all_ended() {
        for (auto it = running_.begin(); it != running_.end();) {
            int status = 0;
            if (::waitpid(it->first, &status, WNOHANG) == it->first) {
                ended_.push_back(status);
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        return running_.empty();
    }

    const std::vector<int>& statuses() const { return ended_; }

private:
    std::map<pid_t, int> running_;
    std::vector<int> ended_;
};

struct Case {
    const char* what;
    std::vector<Writer> (*writers)(const std::filesystem::path& root);
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

class SpoolWriters : public ::testing::TestWithParam<Case> {};

TEST_P(SpoolWriters, EveryEntryArrivesOnceAndInOrderWhileTheStoreDrains) {
    TempFolder folder;
    auto opened = SpoolStore::open(folder.path());
    ASSERT_TRUE(opened) << opened.error().message;
    SpoolStore& store = **opened;
    const std::vector<Writer> writers = GetParam().writers(folder.path());

    Processes processes;
    for (const auto& writer : writers) ASSERT_GT(processes.start(writer.argv), 0) << writer.argv[0];

    // Per writer: the ts_ms of the entry expected next, and what came otherwise.
    std::vector<long> next(writers.size(), 0);
    long lost = 0, repeated = 0, strangers = 0;
    long drains = 0, commits = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        // Asked before the drain: an empty drain after every writer has ended means nothing more comes.
        const bool ended = processes.all_ended();
        auto drained = store.drain("phone");
        ASSERT_TRUE(drained) << drained.error().message;
        ++drains;
        for (const auto& entry : drained->entries) {
            const std::size_t w = entry.from.starts_with("writer-") ? std::stoul(entry.from.substr(7)) : writers.size();
            if (w >= writers.size() || entry.msg_id != "w" + std::to_string(w) + "-" + std::to_string(entry.ts_ms)) {
                ++strangers;
                continue;
            }
            const auto ts = static_cast<long>(entry.ts_ms);
            if (ts < next[w]) {
                ++repeated;
            } else {
                lost += ts - next[w];
                next[w] = ts + 1;
            }
        }
        if (drained->mark.lines > 0) {
            auto committed = store.commit("phone", drained->mark);
            ASSERT_TRUE(committed) << committed.error().message;
            ++commits;
        }
        if (ended && drained->entries.empty()) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writers or the drains did not finish";
    }
    for (std::size_t w = 0; w < writers.size(); ++w) lost += writers[w].count - next[w];

    std::cout << GetParam().what << ": " << drains << " drains, " << commits << " commits; " << lost << " lost, "
              << repeated << " repeated, " << strangers << " not from a writer\n";
    for (const int status : processes.statuses()) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(strangers, 0);
    EXPECT_EQ(read_file(store.directory() / "phone.jsonl"), "");
    EXPECT_EQ(store.depth("phone"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, SpoolWriters,
    ::testing::Values(
        Case{"two C writers",
             [](const std::filesystem::path& root) {
                 return std::vector{raw_writer(root / "spool", 0, 6000), raw_writer(root / "spool", 1, 6000)};
             }},
        Case{"a shell writer, a C writer and another host's store",
             [](const std::filesystem::path& root) {
                 return std::vector{shell_writer(root / "spool", 0, 200), raw_writer(root / "spool", 1, 3000),
                                    store_writer(root, 2, 200)};
             }}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.index == 0 ? "CWriters" : "MixedWriters"; });

}  // namespace
}  // namespace qov::stores
