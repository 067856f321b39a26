#pragma once
// A program run as a real child process for the tools' tests, with its output in files.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qov/testing/temp_folder.hpp>

extern char** environ;

namespace qov::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qov::testing::read_file;

// Limits that only turn a hang into a failure; nothing here is timed.
inline constexpr auto CALL_LIMIT = 30s;
inline constexpr auto START_LIMIT = 30s;
inline constexpr auto STOP_LIMIT = 20s;

// A child process with its standard output and error in files and, if asked, a pipe to its standard input.
class Child {
public:
    // Runs in `folder`, so whatever a child makes in its working folder stays in the test's scratch.
    Child(const std::vector<std::string>& argv, const fs::path& folder, const fs::path& out, const fs::path& err,
          bool with_stdin) {
        int pipe_fds[2] = {-1, -1};
        if (with_stdin && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        if (with_stdin)
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (with_stdin) {
            ::close(pipe_fds[0]);
            stdin_ = pipe_fds[1];
        }
        if (spawned != 0) {
            close_stdin();
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        close_stdin();
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void write_stdin(std::string_view text) {
        ASSERT_GE(stdin_, 0);
        ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_stdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    // The exit status (128 + signal for a killed child), or nothing when it is still running at the limit.
    std::optional<int> wait(std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int raw = 0;
            const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::optional<int> status_;
};

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end in `folder`, its standard output and error in the two files; nothing when it was
// still running at CALL_LIMIT (it is killed then).
inline std::optional<Ran> run_to_end(const std::vector<std::string>& argv, const fs::path& folder, const fs::path& out,
                                     const fs::path& err) {
    Child child(argv, folder, out, err, false);
    const auto status = child.wait(CALL_LIMIT);
    if (!status) return std::nullopt;
    return Ran{*status, read_file(out), read_file(err)};
}

}  // namespace qov::testing
