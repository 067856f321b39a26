// link-host run as a service would run it, as a real child process on loopback: its metrics page scraped
// with curl while a phone calls, a taken metrics port, the notices it sends to a service manager's socket,
// the journal's form of its log, and the unit file checked by systemd-analyze against the built binary.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "exposition.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qov::tools::testing;
using qov::host::testing::read_file;
using qov::host::testing::TempFolder;
using qov::host::testing::write_file;

const std::string LINK_CALL = QOV_LINK_CALL;

std::optional<fs::path> on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

class LinkHostService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
    void TearDown() override {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("JOURNAL_STREAM");
    }

    Ran run(std::vector<std::string> args) {
        const fs::path out = scratch.path() / ("run-" + std::to_string(runs_) + ".out");
        const fs::path err = scratch.path() / ("run-" + std::to_string(runs_) + ".err");
        ++runs_;
        Child child(args, scratch.path(), out, err, false);
        auto status = child.wait(CALL_LIMIT);
        if (!status) ADD_FAILURE() << args[0] << " did not finish within the limit";
        return {status.value_or(-1), read_file(out), read_file(err)};
    }

    // The page with its status line and header fields in front, as `curl -D -` prints them.
    Ran curl(std::vector<std::string> args) {
        const auto program = on_path("curl");
        if (!program) {
            ADD_FAILURE() << "curl is not installed (scripts/deps installs it)";
            return {};
        }
        args.insert(args.begin(), {program->string(), "-sS", "--max-time", "10"});
        return run(std::move(args));
    }

    Ran ping(const HostProcess& host) {
        return run({LINK_CALL, "--addr", host.record(), "--token-file", (data / "token").string(), "ping"});
    }

    TempFolder scratch;
    fs::path data = scratch.path() / "data";

private:
    int runs_ = 0;
};

// The URL the host printed on the line after its address.
std::string printed_metrics_url(const fs::path& scratch) {
    const std::string out = read_file(scratch / "host.out");
    std::smatch found;
    static const std::regex line("\nmetrics (http://127\\.0\\.0\\.1:[0-9]+/metrics)\n");
    if (!std::regex_search(out, found, line)) return "";
    return found[1];
}

TEST_F(LinkHostService, the_metrics_page_counts_a_call_and_refuses_other_paths) {
    HostProcess host(scratch.path(), data, {"--trust", "token", "--metrics", "127.0.0.1:0"});
    const std::string url = printed_metrics_url(scratch.path());
    ASSERT_NE(url, "") << read_file(scratch.path() / "host.out");

    const auto scrape = [&] {
        const Ran page = curl({"-D", "-", url});
        EXPECT_EQ(page.status, 0) << page.err;
        const auto head_end = page.out.find("\r\n\r\n");
        EXPECT_NE(head_end, std::string::npos) << page.out;
        const std::string head = page.out.substr(0, head_end);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
        EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos) << head;
        auto read = read_exposition(head_end == std::string::npos ? "" : page.out.substr(head_end + 4));
        EXPECT_EQ(read.error, "");
        return read;
    };
    const auto before = scrape();
    EXPECT_EQ(before.value("qov_link_build_info{version=\"" QOV_VERSION "\"}"), std::optional<double>(1));
    EXPECT_EQ(before.value("qov_link_paired_devices"), std::optional<double>(0));

    const Ran pinged = ping(host);
    ASSERT_EQ(pinged.out, "{\"result\":\"pong\"}\n") << pinged.err;
    const auto after = scrape();
    for (const std::string series : {"qov_link_calls_total{kind=\"ping\"}", "qov_link_answers_total{kind=\"pong\"}",
                                     "qov_link_connections_accepted_total"}) {
        ASSERT_TRUE(before.value(series) && after.value(series)) << series;
        EXPECT_EQ(*after.value(series), *before.value(series) + 1) << series;
    }
    for (const std::string series : {"qov_link_bytes_received_total", "qov_link_bytes_sent_total"}) {
        ASSERT_TRUE(before.value(series) && after.value(series)) << series;
        EXPECT_GT(*after.value(series), *before.value(series)) << series;
    }

    const std::string other = url.substr(0, url.size() - std::string("metrics").size()) + "status";
    const Ran missing = curl({"-o", "/dev/null", "-w", "%{http_code}", other});
    EXPECT_EQ(missing.out, "404") << missing.err;
    const Ran posted = curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", url});
    EXPECT_EQ(posted.out, "405") << posted.err;
    EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
}

TEST_F(LinkHostService, a_taken_metrics_port_fails_the_start) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::loopback(), 0});
    const std::string port = std::to_string(holder.local_endpoint().port());
    const Ran ran = run({LINK_HOST, "serve", "--data", data.string(), "--bind", "127.0.0.1:0", "--metrics", port});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "") << "nothing is announced by a host that does not start";
    EXPECT_EQ(ran.err, "link-host: metrics: cannot listen at http://127.0.0.1:" + port +
                           "/metrics: Address already in use\n");
}

// A service manager's notification socket: a Unix datagram socket in the test's folder.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string text = path.string();
        if (fd_ < 0 || text.size() >= sizeof addr.sun_path) throw std::runtime_error("no notify socket");
        text.copy(addr.sun_path, text.size());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot bind the notify socket");
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next notice, or nothing when none came within the limit.
    std::optional<std::string> next() {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(START_LIMIT).count())) != 1) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
};

TEST_F(LinkHostService, the_service_manager_hears_ready_reloading_and_stopping) {
    NotifySocket manager(scratch.path() / "notify");
    ::setenv("NOTIFY_SOCKET", (scratch.path() / "notify").c_str(), 1);
    HostProcess host(scratch.path(), data, {"--trust", "token", "--metrics", "127.0.0.1:0"});
    // Ready only once the address is out and the metrics page is up.
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=address " + host.record());
    const std::string url = printed_metrics_url(scratch.path());
    ASSERT_NE(url, "");
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url}).out, "200");

    host.child().signal(SIGHUP);
    const auto reloading = manager.next();
    ASSERT_TRUE(reloading);
    EXPECT_TRUE(std::regex_match(*reloading, std::regex("RELOADING=1\nMONOTONIC_USEC=[0-9]+"))) << *reloading;
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=address " + host.record());

    host.child().signal(SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(host.child().wait(STOP_LIMIT), std::optional<int>(0)) << host.printed();
}

TEST_F(LinkHostService, log_lines_are_stamped_alone_and_prefixed_for_the_journal) {
    // Standard error is the file host.err; made first, so that its device and inode are known beforehand.
    const fs::path err = scratch.path() / "host.err";
    write_file(err, "");
    struct stat st {};
    ASSERT_EQ(::stat(err.c_str(), &st), 0);
    const std::string reread = "SIGHUP: token and devices reread, 0 paired\n";
    struct Case {
        std::optional<std::string> journal_stream;
        std::string pattern;
    };
    const Case cases[] = {
        {std::nullopt, "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z info " + reread},
        // Inherited from a journal-connected parent, but standard error is elsewhere now.
        {"1:1", "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z info " + reread},
        {std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino), "<6>" + reread},
    };
    for (const auto& c : cases) {
        if (c.journal_stream)
            ::setenv("JOURNAL_STREAM", c.journal_stream->c_str(), 1);
        else
            ::unsetenv("JOURNAL_STREAM");
        HostProcess host(scratch.path(), data, {"--trust", "token"});
        host.child().signal(SIGHUP);
        const auto deadline = std::chrono::steady_clock::now() + STOP_LIMIT;
        while (read_file(err).find(reread) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(std::regex_search(read_file(err), std::regex("(^|\n)" + c.pattern))) << read_file(err);
        EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
    }
}

TEST_F(LinkHostService, the_unit_file_verifies_against_the_built_binary) {
    const auto analyze = on_path("systemd-analyze");
    if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
    // The unit names the installed path; the copy names the binary just built, so that verify checks
    // the command as well as every setting.
    std::string unit = read_file(QOV_UNIT_FILE);
    const std::string installed = "/usr/local/bin/link-host";
    const auto at = unit.find("ExecStart=" + installed);
    ASSERT_NE(at, std::string::npos);
    unit.replace(at + 10, installed.size(), LINK_HOST);
    const fs::path copy = scratch.path() / "link-host.service";
    write_file(copy, unit);
    const Ran verified = run({analyze->string(), "verify", copy.string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    // Unknown or misspelt settings are only warned about; none may concern this unit.
    EXPECT_EQ(verified.err.find("link-host.service"), std::string::npos) << verified.err;
}

}  // namespace
