// link-host run as a service would run it, as a real child process on loopback: what an operator's programs
// ask of it through its control socket (status, enqueue, publish) while phones call, its metrics page
// scraped with curl, the notices it sends to a service manager's socket, its data folder lock and SIGHUP, a
// taken metrics port, the journal's form of its log, and the unit file checked by systemd-analyze against
// the built binary.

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

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>

#include <qov/proto/codec.hpp>

#include <qov/testing/child_process.hpp>
#include <qov/testing/result_printer.hpp>
#include <qov/testing/temp_folder.hpp>
#include "control.hpp"
#include "exposition.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qov::testing;
using qov::testing::read_file;
using qov::testing::TempFolder;
using qov::testing::write_file;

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
        auto ran = run_to_end(args, scratch.path(), out, err);
        if (ran) return *ran;
        ADD_FAILURE() << args[0] << " did not finish within the limit";
        return Ran{-1, read_file(out), read_file(err)};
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

    Ran ping(const HostProcess& host) { return call(host, {"ping"}); }

    // link-call against the host with the data folder's token.
    Ran call(const HostProcess& host, std::vector<std::string> args) {
        args.insert(args.begin(), {LINK_CALL, "--addr", host.record(), "--token-file", (data / "token").string()});
        return run(std::move(args));
    }

    // A link-host subcommand on the test's data folder.
    Ran host_command(std::vector<std::string> args) {
        args.insert(args.begin(), LINK_HOST);
        args.insert(args.end(), {"--data", data.string()});
        return run(std::move(args));
    }

    boost::json::object status() {
        const Ran ran = host_command({"status", "--json"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        boost::system::error_code ec;
        auto value = boost::json::parse(ran.out, ec);
        if (ec || !value.is_object()) {
            ADD_FAILURE() << "status --json printed no JSON object: " << ran.out;
            return {};
        }
        return value.get_object();
    }

    // Asks until `ready` holds for the status (bounded); the last status either way.
    template <class Ready>
    boost::json::object status_when(Ready ready) {
        const auto deadline = std::chrono::steady_clock::now() + CALL_LIMIT;
        auto s = status();
        while (!ready(s) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            s = status();
        }
        return s;
    }

    // A digest tool that prints nothing and stays, so a follower's channel stays open for publish.
    fs::path quiet_tool() {
        const fs::path tool = scratch.path() / "quiet-tool";
        write_file(tool, "#!/bin/sh\nexec sleep 600\n");
        fs::permissions(tool, fs::perms::owner_all);
        return tool;
    }

    TempFolder scratch;
    fs::path data = scratch.path() / "data";

private:
    int runs_ = 0;
};

std::int64_t number_at(const boost::json::object& object, std::initializer_list<std::string_view> path) {
    const boost::json::value* at = nullptr;
    const boost::json::object* current = &object;
    for (const auto name : path) {
        if (!current || !(at = current->if_contains(name))) return -1;
        current = at->if_object();
    }
    return at && at->is_number() ? at->to_number<std::int64_t>() : -1;
}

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
    EXPECT_EQ(ran.err,
              "link-host: metrics: cannot listen at http://127.0.0.1:" + port + "/metrics: Address already in use\n");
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
        if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(START_LIMIT).count())) != 1)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
};

// A host whose digest tool is not installed says so once at start. A follow that needs the tool is answered
// with an error naming the program (not a delta) and logged; an endpoint fed by publish alone needs no
// tool, is listed, and what is published reaches its follower.
TEST_F(LinkHostService, a_missing_tool_is_named_and_a_publish_fed_endpoint_works_without_it) {
    HostProcess host(scratch.path(), data,
                     {"--tool", "qov-not-installed-here", "--publish-endpoint", "news", "--token-pairing"});
    ASSERT_EQ(call(host, {"pair", "phone"}).status, 0);
    const std::string missing = R"(digest tool "qov-not-installed-here" is not installed (not found on PATH))";
    const auto times = [&](const std::string& text) {
        const std::string printed = host.printed();
        std::size_t n = 0;
        for (auto at = printed.find(text); at != std::string::npos; at = printed.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(times(missing + ": follows of endpoints it would serve are refused until it is"), 1u) << host.printed();

    const Ran refused = call(host, {"follow", "other"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("follow refused: " + missing), std::string::npos) << refused.err;
    const auto deadline = std::chrono::steady_clock::now() + CALL_LIMIT;
    while (times("follow of other refused: " + missing) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(times("follow of other refused: " + missing), 1u) << host.printed();

    const Ran listed = call(host, {"list"});
    EXPECT_NE(listed.out.find(R"(\"news\")"), std::string::npos) << listed.out;

    const fs::path follow_out = scratch.path() / "follow.out";
    Child follower({LINK_CALL, "--addr", host.record(), "--token-file", (data / "token").string(), "follow", "news"},
                   scratch.path(), follow_out, scratch.path() / "follow.err", false);
    // Nobody follows until the follower's request is in: publish until it reaches someone.
    Ran published = host_command({"publish", "news", "hello"});
    while (published.status != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        published = host_command({"publish", "news", "hello"});
    }
    EXPECT_EQ(published.status, 0) << published.err;
    const std::string delta = "{\"result\":\"digest-delta\",\"delta\":\"hello\"}\n";
    while (read_file(follow_out) != delta && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_file(follow_out), delta) << read_file(scratch.path() / "follow.err");
    follower.signal(SIGINT);
    EXPECT_TRUE(follower.wait(CALL_LIMIT));
    EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
}

// The whole service as an operator runs it: ready for the service manager; a gateway's messages queued
// through the control socket reach the phone's drain; published deltas reach a follower; status and the
// metrics page show the paired device, what waits for it, the open connection and the counters moving;
// the data folder is the running host's alone; SIGHUP rereads and goes on; SIGTERM stops.
TEST_F(LinkHostService, an_operator_drives_the_running_host) {
    NotifySocket manager(scratch.path() / "notify");
    ::setenv("NOTIFY_SOCKET", (scratch.path() / "notify").c_str(), 1);
    HostProcess host(scratch.path(), data,
                     {"--tool", quiet_tool().string(), "--metrics", "127.0.0.1:0", "--token-pairing"});
    // Ready only once the address is out and the metrics page is up.
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=address " + host.record());
    const std::string url = printed_metrics_url(scratch.path());
    ASSERT_NE(url, "") << read_file(scratch.path() / "host.out");
    ASSERT_EQ(call(host, {"pair", "phone"}).status, 0);

    // Two entries in, each way of giving one; the first's id is ours, the second's is made.
    const Ran first = host_command({"enqueue", "phone", "--from", "gateway", "--body", "first", "--msg-id", "m-1"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "m-1\n");
    const fs::path second_out = scratch.path() / "second.out";
    {
        Child second({LINK_HOST, "enqueue", "phone", "--data", data.string()}, scratch.path(), second_out,
                     scratch.path() / "second.err", true);
        second.write_stdin(R"({"from":"gateway","kind":"note","body":"second"})"
                           "\n");
        second.close_stdin();
        EXPECT_EQ(second.wait(CALL_LIMIT), std::optional<int>(0)) << read_file(scratch.path() / "second.err");
    }
    const std::string second_id = read_file(second_out).substr(0, 32);
    EXPECT_EQ(read_file(second_out), second_id + "\n");

    // A name no phone holds, most likely misspelt, is refused before anything is queued; --force queues for
    // a phone that pairs under it later.
    const Ran stray = host_command({"enqueue", "phnoe", "--from", "gateway", "--body", "lost"});
    EXPECT_EQ(stray.status, 1);
    EXPECT_EQ(stray.out, "");
    EXPECT_EQ(stray.err,
              "link-host: enqueue: no device phnoe is paired (link-host devices lists them); --force "
              "queues for it all the same\n");
    const Ran forced =
        host_command({"enqueue", "later", "--from", "gateway", "--body", "kept", "--msg-id", "m-9", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, "m-9\n");

    // A follower keeps a connection open; the status shows it, the device and what waits for it. (The
    // pairing's connection goes once its program has closed it, which the host may learn a moment later.)
    const fs::path follow_out = scratch.path() / "follow.out";
    Child follower({LINK_CALL, "--addr", host.record(), "--token-file", (data / "token").string(), "follow", "updates"},
                   scratch.path(), follow_out, scratch.path() / "follow.err", false);
    auto s = status_when([](const boost::json::object& s) {
        // The endpoint is followed a moment before its tool has started.
        const auto& followed = s.at("followed").as_array();
        return number_at(s, {"counters", "calls", "digest-follow"}) == 1 && !followed.empty() &&
               followed[0].as_object().at("tool_pid").is_number() && s.at("connections").as_array().size() == 1;
    });
    EXPECT_EQ(boost::json::value_to<std::string>(s.at("version")), QOV_VERSION);
    ASSERT_EQ(s.at("devices").as_array().size(), 1u) << boost::json::serialize(s);
    const auto& device = s.at("devices").as_array()[0].as_object();
    EXPECT_EQ(device.at("name"), "phone");
    EXPECT_EQ(device.at("spool_depth"), 2);
    ASSERT_EQ(s.at("connections").as_array().size(), 1u)
        << boost::json::serialize(s) << read_file(scratch.path() / "follow.err");
    const auto& connection = s.at("connections").as_array()[0].as_object();
    EXPECT_EQ(connection.at("device"), "phone");
    EXPECT_TRUE(connection.at("address").as_string().starts_with("127.0.0.1:")) << connection;
    EXPECT_EQ(number_at(s, {"counters", "calls", "pair"}), 1);
    EXPECT_EQ(number_at(s, {"counters", "answers", "paired"}), 1);
    ASSERT_EQ(s.at("followed").as_array().size(), 1u) << boost::json::serialize(s);
    const auto& followed = s.at("followed").as_array()[0].as_object();
    EXPECT_EQ(followed.at("endpoint"), "updates");
    EXPECT_EQ(followed.at("followers"), 1);
    EXPECT_TRUE(followed.at("tool_pid").is_number()) << followed;

    // The same seen by a scraper.
    const Ran page = curl({url});
    const auto metrics = read_exposition(page.out);
    EXPECT_EQ(metrics.error, "") << page.out;
    EXPECT_EQ(metrics.value("qov_link_spool_entries{device=\"phone\"}"), std::optional<double>(2)) << page.out;
    EXPECT_EQ(metrics.value("qov_link_open_connections"), std::optional<double>(1)) << page.out;
    EXPECT_EQ(metrics.value("qov_link_calls_total{kind=\"pair\"}"), std::optional<double>(1)) << page.out;

    // Publish reaches the follower: one text, then lines of standard input.
    const Ran published = host_command({"publish", "updates", "one"});
    EXPECT_EQ(published.status, 0) << published.err;
    {
        Child lines({LINK_HOST, "publish", "updates", "--data", data.string()}, scratch.path(),
                    scratch.path() / "lines.out", scratch.path() / "lines.err", true);
        lines.write_stdin("two\nthree\n");
        lines.close_stdin();
        EXPECT_EQ(lines.wait(CALL_LIMIT), std::optional<int>(0)) << read_file(scratch.path() / "lines.err");
    }
    const std::string deltas =
        "{\"result\":\"digest-delta\",\"delta\":\"one\"}\n"
        "{\"result\":\"digest-delta\",\"delta\":\"two\"}\n"
        "{\"result\":\"digest-delta\",\"delta\":\"three\"}\n";
    const auto deadline = std::chrono::steady_clock::now() + CALL_LIMIT;
    while (read_file(follow_out) != deltas && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_file(follow_out), deltas);
    follower.signal(SIGINT);
    EXPECT_TRUE(follower.wait(CALL_LIMIT));

    // Publishing to nobody is a failure, not a silent success.
    const Ran unheard = host_command({"publish", "nobody-follows", "x"});
    EXPECT_EQ(unheard.status, 1);
    EXPECT_EQ(unheard.err, "link-host: nobody follows nobody-follows; nothing was published\n");

    // The phone drains what was queued, in order; the spool is then empty and the counters moved.
    const Ran drained_run = call(host, {"drain", "phone"});
    ASSERT_EQ(drained_run.status, 0) << drained_run.err;
    auto answer = qov::proto::decode<qov::proto::Response>(drained_run.out);
    ASSERT_TRUE(answer && std::holds_alternative<qov::proto::result::Drained>(*answer)) << drained_run.out;
    const auto& entries = std::get<qov::proto::result::Drained>(*answer).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].msg_id, std::optional<std::string>("m-1"));
    EXPECT_EQ(entries[0].body, "first");
    EXPECT_EQ(entries[0].kind, "message");
    EXPECT_GT(entries[0].ts_ms, 0u);
    EXPECT_EQ(entries[1].msg_id, std::optional<std::string>(second_id));
    EXPECT_EQ(entries[1].kind, "note");
    s = status_when([](const boost::json::object& s) {
        return s.at("devices").as_array().size() == 1 &&
               s.at("devices").as_array()[0].as_object().at("spool_depth") == 0;
    });
    EXPECT_EQ(s.at("devices").as_array()[0].as_object().at("spool_depth"), 0) << boost::json::serialize(s);
    EXPECT_EQ(number_at(s, {"counters", "calls", "spool-drain"}), 1);
    EXPECT_EQ(number_at(s, {"counters", "answers", "drained"}), 1);
    EXPECT_GT(number_at(s, {"counters", "bytes_in"}), 0);
    EXPECT_GT(number_at(s, {"counters", "bytes_out"}), 0);
    const Ran text = host_command({"status"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\n  phone "), std::string::npos) << text.out;

    // The folder is this host's: a second one exits at once.
    const Ran second_host = host_command({"serve", "--bind", "127.0.0.1:0"});
    EXPECT_EQ(second_host.status, 1);
    EXPECT_EQ(second_host.err, "link-host: another link-host (pid " + std::to_string(host.child().pid()) +
                                   ") is serving " + data.string() + "\n");

    // SIGHUP: reloading, ready again, and the host goes on.
    host.child().signal(SIGHUP);
    const auto reloading = manager.next();
    ASSERT_TRUE(reloading);
    EXPECT_TRUE(std::regex_match(*reloading, std::regex("RELOADING=1\nMONOTONIC_USEC=[0-9]+"))) << *reloading;
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=address " + host.record());
    EXPECT_NE(host.printed().find(" info SIGHUP: token and devices reread, 1 paired\n"), std::string::npos)
        << host.printed();
    EXPECT_EQ(ping(host).out, "{\"result\":\"pong\"}\n");

    host.child().signal(SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(host.child().wait(STOP_LIMIT), std::optional<int>(0)) << host.printed();
    EXPECT_FALSE(fs::exists(data / "control.sock"));
    // With the host gone, each subcommand says so.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"status"}, {"enqueue", "phone", "--from", "a", "--body", "b"}, {"publish", "updates", "x"}}) {
        const Ran ran = host_command(args);
        EXPECT_EQ(ran.status, 69) << args[0];
        EXPECT_TRUE(ran.err.starts_with("link-host: no link-host is running on " + data.string() + " (")) << ran.err;
    }
}

// Requests a program may get wrong are answered with the reason, on a connection that goes on serving.
TEST_F(LinkHostService, bad_control_requests_are_answered_with_the_reason) {
    HostProcess host(scratch.path(), data, {"--trust", "token"});
    auto client = qov::tools::ControlClient::connect(data);
    ASSERT_TRUE(client) << client.error().message;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"not json", "a request is one JSON object on one line"},
        {"[1]", "a request is one JSON object on one line"},
        {"{}", "a request needs \"command\": status, enqueue or publish"},
        {R"({"command":"reboot"})", "unknown command \"reboot\": status, enqueue or publish"},
        {R"({"command":"enqueue","entry":{"from":"a","kind":"k","body":"b"}})",
         "enqueue needs \"device\", a non-empty string"},
        {R"({"command":"enqueue","device":"d","entry":{"from":"a","ts_ms":1}})",
         "entry: missing member \"kind\" at line 1, column 22"},
        {R"({"command":"publish","endpoint":"e","deltas":[1]})", "publish needs \"deltas\", an array of strings"},
        {R"({"command":"publish","endpoint":"e","deltas":["a\nb"]})",
         "the delta holds a line break: a delta is one line"},
    };
    for (const auto& [request, reason] : cases) {
        auto answer = client->call(request);
        ASSERT_TRUE(answer) << answer.error().message;
        std::string expected = "{\"ok\":false,\"error\":";
        qov::proto::encode_json_string(expected, reason);
        EXPECT_EQ(*answer, expected + "}") << request;
    }
    EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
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
