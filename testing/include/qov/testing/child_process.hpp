#pragma once
// link-host as a real child process on loopback for the tools' tests: the host started on a data folder with
// the address record it printed.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <qov/testing/child.hpp>
#include <qov/testing/temp_folder.hpp>

namespace qov::testing {

inline const std::string LINK_HOST = QOV_LINK_HOST;

// The pairing token link-host keeps in its data folder, without the line feed.
inline std::string kept_token(const fs::path& data) {
    std::string text = read_file(data / "token");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The host as a child process with a data folder of the test's.
class HostProcess {
public:
    enum class Bind {
        loopback,  // --bind 127.0.0.1:0: the record names loopback only
        // No --bind: every interface, on the port kept in the data folder. The record then names the machine's
        // other addresses too; a test dials only 127.0.0.1 and the port.
        kept_port,
    };

    HostProcess(const fs::path& scratch, const fs::path& data, std::vector<std::string> extra,
                Bind bind = Bind::loopback)
        : out_(scratch / "host.out"), err_(scratch / "host.err") {
        std::vector<std::string> argv{LINK_HOST, "serve", "--data", data.string()};
        if (bind == Bind::loopback) argv.insert(argv.end(), {"--bind", "127.0.0.1:0"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        child_.emplace(argv, scratch, out_, err_, true);
        const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string out = read_file(out_);
            if (auto end = out.find('\n'); end != std::string::npos) {
                first_line_ = out.substr(0, end);
                break;
            }
            if (child_->wait(0s)) break;
            std::this_thread::sleep_for(10ms);
        }
        if (!first_line_.starts_with("address "))
            throw std::runtime_error("link-host printed no address: " + read_file(out_) + read_file(err_));
        record_ = first_line_.substr(8);
    }

    const std::string& record() const { return record_; }
    const std::string& first_line() const { return first_line_; }
    Child& child() { return *child_; }
    // Everything the host printed so far, both streams.
    std::string printed() const { return read_file(out_) + read_file(err_); }

    std::optional<int> stop() {
        child_->signal(SIGTERM);
        return child_->wait(STOP_LIMIT);
    }

private:
    fs::path out_, err_;
    std::optional<Child> child_;
    std::string first_line_;
    std::string record_;
};

}  // namespace qov::testing
