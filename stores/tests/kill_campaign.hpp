#pragma once
// A store appended to by a child process that is killed with SIGKILL in the middle of its work: the
// crash the stores must survive without keeping a torn line and without losing an acknowledged append.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include <qov/testing/temp_folder.hpp>

namespace qov::testing {

// Appends record `index`, of a few hundred KiB, to the store's one file; false when the store refused it.
template <class Store>
using AppendRecord = std::function<bool(Store&, int index)>;
// The index of the record a line holds, or nothing when the line is not a whole record.
using RecordIndex = std::function<std::optional<int>(std::string_view line)>;

namespace detail {

// Watches a file for the moment it holds part of a record: it has grown and does not end in a line feed.
class MidRecordWatch {
public:
    explicit MidRecordWatch(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;
    }
    MidRecordWatch(const MidRecordWatch&) = delete;
    MidRecordWatch& operator=(const MidRecordWatch&) = delete;
    ~MidRecordWatch() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool caught() {
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size == size_) return false;
        size_ = st.st_size;
        char last = '\n';
        return ::pread(fd_, &last, 1, st.st_size - 1) == 1 && last != '\n';
    }

private:
    int fd_;
    off_t size_ = 0;
};

}  // namespace detail

// Runs `rounds` rounds. In each a child process opens the store on `root` and appends records to `file`,
// telling the parent through a pipe the index of every append that returned success; the parent kills
// it with SIGKILL, at a random moment in even rounds and as soon as it sees a record half written in odd
// ones. Then the store is opened again, and `file` must hold only whole records, ending in a line feed,
// in order, every acknowledged one among them.
template <class Store>
void append_kill_campaign(const std::filesystem::path& root, const std::filesystem::path& file, int rounds,
                          const AppendRecord<Store>& append, const RecordIndex& index_of) {
    constexpr int max_appends = 12;
    std::mt19937 random(20240611);
    int next = 0;
    int torn = 0;
    int acknowledged_total = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            auto store = Store::open(root);
            if (!store) ::_exit(2);
            // Enough appends for the parent to catch one half written; then wait to be killed.
            for (int index = next; index < next + max_appends; ++index) {
                if (!append(**store, index)) ::_exit(3);
                if (::write(pipe_fds[1], &index, sizeof index) != sizeof index) ::_exit(4);
            }
            for (;;) ::pause();
        }
        ::close(pipe_fds[1]);

        if (round % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 60'000));
        } else {
            // Until caught, or the child has made all its appends (each told through the pipe) unseen.
            detail::MidRecordWatch watch(file);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            int told = 0;
            while (!watch.caught() && told < max_appends * static_cast<int>(sizeof(int)) &&
                   std::chrono::steady_clock::now() < deadline) {
                ::ioctl(pipe_fds[0], FIONREAD, &told);
            }
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "child ended on its own with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

        std::set<int> acknowledged;
        for (int index; ::read(pipe_fds[0], &index, sizeof index) == sizeof index;) acknowledged.insert(index);
        ::close(pipe_fds[0]);
        acknowledged_total += static_cast<int>(acknowledged.size());

        std::string text = read_file(file);
        if (!text.empty() && text.back() != '\n') ++torn;
        auto reopened = Store::open(root);
        ASSERT_TRUE(reopened) << reopened.error().message;
        text = read_file(file);
        ASSERT_TRUE(text.empty() || text.back() == '\n') << "a torn last line is left";

        std::set<int> present;
        int last = -1;
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t end = text.find('\n', pos);
            const auto index = index_of(std::string_view(text).substr(pos, end - pos));
            ASSERT_TRUE(index.has_value()) << "line at byte " << pos << " is not a whole record";
            ASSERT_GT(*index, last) << "records out of order";
            last = *index;
            present.insert(*index);
            pos = end + 1;
        }
        for (const int index : acknowledged)
            ASSERT_TRUE(present.contains(index)) << "acknowledged record " << index << " lost";
        next = std::max({next, last + 1, acknowledged.empty() ? 0 : *acknowledged.rbegin() + 1});
        // Keep the file small; what matters is the tail each kill leaves.
        if (text.size() > 2 * 1024 * 1024) write_file(file, "");
    }
    std::cout << "kills that left a torn last line: " << torn << " of " << rounds << "; " << acknowledged_total
              << " acknowledged appends\n";
}

}  // namespace qov::testing
