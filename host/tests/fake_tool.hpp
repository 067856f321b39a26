#pragma once
// Driving the fake digest tool (fake_tool.cpp) from a test: the starts it recorded in its folder and the
// commands the test appends there for one of them.

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qov::testing {

inline bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// One start of the fake tool, as it recorded itself.
struct ToolRun {
    pid_t pid = 0;
    std::vector<std::string> args;
};

class FakeTools {
public:
    explicit FakeTools(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // Every start so far, running or not.
    std::vector<ToolRun> runs() const {
        std::vector<ToolRun> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            if (!entry.path().filename().string().starts_with("run-")) continue;
            std::ifstream in(entry.path());
            ToolRun run;
            std::string line;
            std::getline(in, line);
            run.pid = std::stoi(line);
            while (std::getline(in, line)) run.args.push_back(line);
            found.push_back(run);
        }
        return found;
    }

    void command(const ToolRun& run, const std::string& line) const {
        std::ofstream out(dir_ / ("cmd-" + std::to_string(run.pid)), std::ios::app | std::ios::binary);
        out << line << '\n';
    }

    void print(const ToolRun& run, const std::string& bytes) const { command(run, "hex " + hex(bytes)); }
    void print_repeated(const ToolRun& run, std::size_t count, const std::string& bytes) const {
        command(run, "repeat " + std::to_string(count) + " " + hex(bytes));
    }

    // Tells every tool started to exit, so a test leaves none behind.
    void stop_all() const {
        for (const auto& run : runs()) command(run, "exit");
    }

    const std::filesystem::path& dir() const noexcept { return dir_; }

private:
    static std::string hex(const std::string& bytes) {
        static constexpr char HEX[] = "0123456789abcdef";
        std::string out;
        for (const unsigned char c : bytes) {
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
        return out;
    }

    std::filesystem::path dir_;
};

}  // namespace qov::testing
