#pragma once
// The fixture of the stores' tests.

#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <qov/common/error.hpp>
#include <qov/testing/temp_folder.hpp>

namespace qov::testing {

// Opens a Store (stores::HistoryStore or stores::SpoolStore) on a fresh folder; `file` names a stem's file in its
// folder.
template <class Store>
class StoreTest : public ::testing::Test {
protected:
    std::shared_ptr<Store> open_store() {
        auto opened = Store::open(folder.path());
        if (!opened) throw std::runtime_error(opened.error().message);
        return *opened;
    }
    std::filesystem::path file(std::string_view stem) const {
        return store->directory() / (std::string(stem) + ".jsonl");
    }

    TempFolder folder;
    std::shared_ptr<Store> store = open_store();
};

// One append of a run of concurrent appends: the file it goes to and the line it must leave there, with
// its line feed.
struct PlannedAppend {
    std::filesystem::path file;
    std::string line;
};

// What the store answered each call of a concurrent run, by caller and call: true, stored; false, refused
// as a duplicate; an error.
using Answers = std::vector<std::vector<Result<bool>>>;

// `callers` threads, started together, each making `calls` appends one after the other: plan(c, i) says
// what caller c's i-th is, append(c, i) makes it. As each call returns, its file is read: a line the
// store said it stored must be in it already, and a line it failed must not be (its batch was taken
// back before the caller was told).
inline Answers append_together(int callers, int calls, const std::function<PlannedAppend(int, int)>& plan,
                               const std::function<Result<bool>(int, int)>& append) {
    Answers answers(static_cast<std::size_t>(callers));
    std::atomic<int> early = 0, kept = 0;
    {
        std::latch start(callers);
        std::vector<std::jthread> threads;
        for (int c = 0; c < callers; ++c) {
            threads.emplace_back([&, c] {
                auto& mine = answers[static_cast<std::size_t>(c)];
                start.arrive_and_wait();
                for (int i = 0; i < calls; ++i) {
                    const auto planned = plan(c, i);
                    mine.push_back(append(c, i));
                    const bool present = read_file(planned.file).find(planned.line) != std::string::npos;
                    if (mine.back() && *mine.back() && !present) ++early;
                    if (!mine.back() && present) ++kept;
                }
            });
        }
    }
    EXPECT_EQ(early, 0) << "calls that returned success before their line was in the file";
    EXPECT_EQ(kept, 0) << "calls that failed with their line left in the file";
    return answers;
}

// How many times each line (with its line feed) is in the text; a last line without one is counted
// under its bytes alone.
inline std::map<std::string, int> line_counts(std::string_view text) {
    std::map<std::string, int> counts;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = text.find('\n', pos);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        ++counts[std::string(text.substr(pos, next - pos))];
        pos = next;
    }
    return counts;
}

// Limits the size of every file this process writes (RLIMIT_FSIZE) for a scope: a write that would go past
// it is cut short, and the next one fails with EFBIG, as on a disk that fills up. SIGXFSZ, which the
// kernel sends then, is ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = old_;
        limited.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) throw std::runtime_error("setrlimit RLIMIT_FSIZE failed");
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace qov::testing
