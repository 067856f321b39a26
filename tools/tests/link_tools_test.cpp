// link-host and link-call as real child processes on loopback: every call's printed answer and exit
// status, the kept identity and history across a restart, the secret files, pairing by URI and device
// keys, and bad command lines. The children's XDG_CONFIG_HOME and HOME are in the test's scratch folder,
// so the phone's key and kept hosts never touch the user's own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <qov/p2p/endpoint.hpp>
#include <qov/p2p/node_addr.hpp>
#include <qov/proto/codec.hpp>
#include <qov/proto/frame.hpp>
#include <qov/stores/spool.hpp>

#include <qov/testing/child_process.hpp>
#include <qov/testing/fault_relay.hpp>
#include <qov/testing/harness.hpp>
#include <qov/testing/result_printer.hpp>
#include <qov/testing/temp_folder.hpp>
#include "cli.hpp"
#include "qr_reader.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qov;
using qov::testing::read_file;
using qov::testing::TempFolder;
using qov::testing::write_file;

using namespace qov::testing;

const std::string LINK_CALL = QOV_LINK_CALL;

class LinkTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("HOME", (scratch.path() / "home").c_str(), 1);
    }

    Ran run(const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        const fs::path out = scratch.path() / ("run-" + std::to_string(runs_) + ".out");
        const fs::path err = scratch.path() / ("run-" + std::to_string(runs_) + ".err");
        ++runs_;
        auto ran = run_to_end(args, scratch.path(), out, err);
        if (ran) return *ran;
        ADD_FAILURE() << program << " did not finish within the limit";
        return Ran{-1, read_file(out), read_file(err)};
    }

    // link-call against the host with the data folder's token.
    Ran call(const HostProcess& host, std::vector<std::string> args) {
        args.insert(args.begin(), {"--addr", host.record(), "--token-file", (data / "token").string()});
        return run(LINK_CALL, std::move(args));
    }

    std::string token() const { return kept_token(data); }

    TempFolder scratch;
    fs::path data = scratch.path() / "data";
    fs::path config = scratch.path() / "config";
    fs::path phone_folder = config / "qov-link";

private:
    int runs_ = 0;
};

// The answer link-call printed, as the kind expected; fails the test and gives an empty one otherwise.
template <class Answer>
Answer printed_answer(const Ran& ran) {
    EXPECT_EQ(ran.status, 0) << ran.err;
    if (auto answer = proto::decode<proto::Response>(ran.out)) {
        if (auto* wanted = std::get_if<Answer>(&*answer)) return *wanted;
    }
    ADD_FAILURE() << "not the answer expected: " << ran.out;
    return {};
}

TEST_F(LinkTools, every_call_prints_its_answer_on_one_line) {
    HostProcess host(scratch.path(), data,
                     {"--name", "test-host", "--endpoint", "extra-1", "--feed", "star-1", "--tool", "/nonexistent/qov",
                      "--token-pairing"});

    // The host binds loopback only, so its record names nothing else.
    auto record = p2p::NodeAddr::parse(host.record());
    ASSERT_TRUE(record) << host.record();
    ASSERT_FALSE(record->direct_addresses.empty());
    for (const auto& address : record->direct_addresses) EXPECT_TRUE(address.address().is_loopback()) << host.record();

    struct Case {
        std::vector<std::string> args;
        std::string answer;
    };
    const std::vector<Case> cases{
        {{"pair", "test-phone"}, R"({"result":"paired","endpoint":"test-host","host_version":"1.1.0"})"},
        {{"ping"}, R"({"result":"pong"})"},
        {{"send", "star-1", "me", "transcript", "--payload", R"({"msg-id":"u-1"})"},
         R"({"result":"send-result","outcome":"queued","success":true})"},
        {{"list"}, R"({"result":"endpoints","json":"{\"endpoints\":[\"extra-1\",\"star-1\"]}"})"},
        {{"digest", "star-1"},
         R"({"result":"digest","json":"{\"endpoint\":\"star-1\",\"entries\":1,\"after\":null}"})"},
        {{"digest", "star-1", "--after", "7"},
         R"({"result":"digest","json":"{\"endpoint\":\"star-1\",\"entries\":1,\"after\":7}"})"},
        {{"drain", "test-phone"}, R"({"result":"drained","entries":[]})"},
        {{"history", "nobody"}, R"({"result":"history","entries":[]})"},
    };
    for (const auto& c : cases) {
        const Ran ran = call(host, c.args);
        EXPECT_EQ(ran.status, 0) << c.args[0] << ": " << ran.err;
        EXPECT_EQ(ran.out, c.answer + "\n") << c.args[0];
    }

    // History carries the send's time, so it is read back rather than compared as text.
    const auto history = printed_answer<proto::result::History>(call(host, {"history", "star-1"}));
    ASSERT_EQ(history.entries.size(), 1u);
    EXPECT_EQ(history.entries[0].msg_id, std::optional<std::string>("u-1"));
    EXPECT_EQ(history.entries[0].from, "me");
    EXPECT_EQ(history.entries[0].body, "transcript");
    EXPECT_EQ(history.entries[0].dir, proto::Direction::Out);

    const auto all = printed_answer<proto::result::AllHistory>(call(host, {"history-all", "--limit", "1"}));
    ASSERT_EQ(all.endpoints.size(), 1u);
    EXPECT_EQ(all.endpoints[0].endpoint, "star-1");
    EXPECT_EQ(all.endpoints[0].entries, history.entries);

    // A refusal: exit 77, the host's text on standard error, nothing on standard output; a follow is
    // refused on its stream like any other call. The key of another phone is not paired.
    for (const auto& refused_call : {std::vector<std::string>{"ping"}, {"follow", "star-1"}}) {
        std::vector<std::string> args{"--addr", host.record(), "--token",
                                      "nopes",  "--key",       (scratch.path() / "other.key").string()};
        args.insert(args.end(), refused_call.begin(), refused_call.end());
        const Ran refused = run(LINK_CALL, args);
        EXPECT_EQ(refused.status, 77) << refused_call[0];
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find("unauthorized"), std::string::npos) << refused.err;
    }

    // Follow the fed endpoint: each line of the host's standard input arrives as one delta, and the end of
    // that input ends the stream. Lines wait for a follower, so they may be written before it connects.
    const fs::path follow_out = scratch.path() / "follow.out";
    Child follower({LINK_CALL, "--addr", host.record(), "--token-file", (data / "token").string(), "follow", "star-1"},
                   scratch.path(), follow_out, scratch.path() / "follow.err", false);
    host.child().write_stdin("{\"version\":7}\nsecond \"line\"\r\n");
    host.child().close_stdin();
    EXPECT_EQ(follower.wait(CALL_LIMIT), std::optional<int>(0)) << read_file(scratch.path() / "follow.err");
    EXPECT_EQ(read_file(follow_out),
              "{\"result\":\"digest-delta\",\"delta\":\"{\\\"version\\\":7}\"}\n"
              "{\"result\":\"digest-delta\",\"delta\":\"second \\\"line\\\"\"}\n");

    // With the feed gone the endpoint is followed through the tool, which is not there: an error naming it.
    const Ran after_feed = call(host, {"follow", "star-1"});
    EXPECT_EQ(after_feed.status, 1) << after_feed.out;
    EXPECT_NE(after_feed.err.find(R"(digest tool "/nonexistent/qov" is missing or not executable)"), std::string::npos)
        << after_feed.err;

    EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
}

TEST_F(LinkTools, identity_token_and_stores_survive_a_restart) {
    std::string first_record;
    {
        HostProcess host(scratch.path(), data, {"--token-pairing"});
        first_record = host.record();
        EXPECT_EQ(call(host, {"pair", "phone-1"}).status, 0);
        EXPECT_EQ(call(host, {"send", "star-1", "me", "kept"}).status, 0);
        EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();

        // The secrets and the stores are the owner's only, and the host shows neither secret.
        for (const char* name : {"secret.key", "token", "history/star-1.jsonl", "spool/phone-1.jsonl", "spool/.lock"}) {
            struct stat info {};
            ASSERT_EQ(::stat((data / name).c_str(), &info), 0) << name;
            EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        }
        for (const auto& folder : {data, data / "history", data / "spool"}) {
            struct stat info {};
            ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
            EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
        }
        const std::string key = read_file(data / "secret.key").substr(0, 64);
        ASSERT_EQ(key.size(), 64u);
        ASSERT_EQ(token().size(), 32u);
        EXPECT_EQ(host.printed().find(key), std::string::npos);
        EXPECT_EQ(host.printed().find(token()), std::string::npos);
    }
    const std::string token_before = token();

    // A gateway spools messages for the phone while the host is down.
    {
        auto spool = stores::SpoolStore::open(data);
        ASSERT_TRUE(spool);
        for (int i = 0; i < 2; ++i) {
            proto::SpoolEntry entry{"m-" + std::to_string(i), 1,           "agent-a", "msg",
                                    "b" + std::to_string(i),  std::nullopt};
            ASSERT_TRUE((*spool)->append("phone-1", entry));
        }
    }

    // What a host or a gateway killed in the middle of a write leaves behind: temporary secret files of a
    // process that is gone, the address's temporary file, commit temporaries and a torn spool entry.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::vector<fs::path> leftovers{data / ("secret.key.new-" + std::to_string(gone) + "-0"),
                                          data / ("token.new-" + std::to_string(gone) + "-3"),
                                          data / "address.new",
                                          data / "port.new",
                                          data / "history" / ".commit-Ab12Cd",
                                          data / "spool" / ".commit-Ef34Gh"};
    for (const auto& file : leftovers) std::ofstream(file) << "partial";
    // A program starting at the same time as this host keeps its temporary file.
    const fs::path running = data / ("token.new-" + std::to_string(::getpid()) + "-0");
    std::ofstream(running) << "in progress";
    const fs::path spool_file = data / "spool" / "phone-1.jsonl";
    const std::string spooled = read_file(spool_file);
    std::ofstream(spool_file, std::ios::app) << R"({"msg_id":"m-2","ts_ms":1,"fr)";

    HostProcess host(scratch.path(), data, {"--token-pairing"});
    for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(running));
    EXPECT_EQ(read_file(spool_file), spooled);
    const std::string id = first_record.substr(0, first_record.find('@'));
    EXPECT_EQ(host.record().substr(0, host.record().find('@')), id);
    EXPECT_EQ(token(), token_before);

    const auto history = printed_answer<proto::result::History>(call(host, {"history", "star-1"}));
    ASSERT_EQ(history.entries.size(), 1u);
    EXPECT_EQ(history.entries[0].body, "kept");

    // Spooled entries are handed out once, in order.
    const Ran drained = call(host, {"drain", "phone-1"});
    EXPECT_EQ(drained.status, 0) << drained.err;
    EXPECT_EQ(drained.out,
              R"({"result":"drained","entries":[{"msg_id":"m-0","ts_ms":1,"from":"agent-a","kind":"msg","body":"b0"},)"
              R"({"msg_id":"m-1","ts_ms":1,"from":"agent-a","kind":"msg","body":"b1"}]})"
              "\n");
    EXPECT_EQ(call(host, {"drain", "phone-1"}).out, "{\"result\":\"drained\",\"entries\":[]}\n");

    // pairing --show-token shows the record as serve printed it and the token.
    const Ran pairing = run(LINK_HOST, {"pairing", "--data", data.string(), "--show-token"});
    EXPECT_EQ(pairing.status, 0) << pairing.err;
    EXPECT_EQ(pairing.out, host.first_line() + "\ntoken " + token_before + "\n");

    EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
}

// Without --bind the host listens on every interface, on a port it picks once and keeps in DIR/port, so a
// record a phone saved outlives a restart. The record then names this machine's other addresses as well:
// only 127.0.0.1 with that port is dialled here.
TEST_F(LinkTools, the_port_is_kept_across_restarts_and_a_taken_one_is_a_clear_error) {
    const boost::asio::ip::udp::endpoint advertised(boost::asio::ip::make_address("203.0.113.9"), 4433);
    // The record's own addresses (after any advertised ones) all carry the one port; link-call reaches the
    // host through loopback on it.
    auto kept_port = [&](const HostProcess& host, std::size_t advertised_count) -> std::optional<unsigned short> {
        auto record = p2p::NodeAddr::parse(host.record());
        if (!record || record->direct_addresses.size() <= advertised_count) {
            ADD_FAILURE() << "record: " << host.record();
            return std::nullopt;
        }
        const unsigned short port = record->direct_addresses[advertised_count].port();
        for (std::size_t i = advertised_count; i < record->direct_addresses.size(); ++i)
            EXPECT_EQ(record->direct_addresses[i].port(), port) << host.record();
        const std::string loopback = record->id.to_string() + "@127.0.0.1:" + std::to_string(port);
        const Ran ping = run(LINK_CALL, {"--addr", loopback, "--token-file", (data / "token").string(), "ping"});
        EXPECT_EQ(ping.out, "{\"result\":\"pong\"}\n") << ping.err;
        return port;
    };

    std::optional<unsigned short> port;
    {
        // Token trust: the phone here pings with the token alone, as it is the port that is under test.
        HostProcess host(scratch.path(), data, {"--advertise", "203.0.113.9:4433", "--trust", "token"},
                         HostProcess::Bind::kept_port);
        // The advertised address comes first and is only printed, never dialled.
        auto record = p2p::NodeAddr::parse(host.record());
        ASSERT_TRUE(record) << host.record();
        EXPECT_EQ(record->direct_addresses.front(), advertised);
        port = kept_port(host, 1);
        ASSERT_TRUE(port);
        EXPECT_EQ(read_file(data / "port"), std::to_string(*port) + "\n");
        EXPECT_EQ(read_file(data / "address"), host.record() + "\n");
        EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
    }

    HostProcess again(scratch.path(), data, {"--trust", "token"}, HostProcess::Bind::kept_port);
    EXPECT_EQ(kept_port(again, 0), port);

    // Another host whose stored port is that one cannot have it, and says which port and which file.
    const fs::path other = scratch.path() / "other";
    fs::create_directories(other);
    std::ofstream(other / "port") << *port << "\n";
    const Ran taken = run(LINK_HOST, {"serve", "--data", other.string()});
    EXPECT_EQ(taken.status, 1);
    EXPECT_EQ(taken.out, "");
    EXPECT_NE(
        taken.err.find("port " + std::to_string(*port) + " stored in " + (other / "port").string() + " is in use: "),
        std::string::npos)
        << taken.err;
    EXPECT_EQ(again.stop(), std::optional<int>(0)) << again.printed();

    // --bind is for its run only: the stored port stays for the next run without it.
    HostProcess bound(scratch.path(), data, {}, HostProcess::Bind::loopback);
    EXPECT_EQ(read_file(data / "port"), std::to_string(*port) + "\n");
    EXPECT_EQ(bound.stop(), std::optional<int>(0)) << bound.printed();
}

TEST_F(LinkTools, both_programs_tell_their_version) {
    for (const auto& [program, name] : {std::pair{LINK_HOST, "link-host"}, {LINK_CALL, "link-call"}}) {
        const Ran ran = run(program, {"--version"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out, std::string(name) + " " QOV_VERSION "\n");
    }
}

// SIGHUP, which ends a program by default, makes the host reread its trust files and go on.
TEST_F(LinkTools, sighup_rereads_and_the_host_goes_on) {
    HostProcess host(scratch.path(), data, {"--trust", "token"});
    host.child().signal(SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + STOP_LIMIT;
    // The running host's lines carry their time and level in front: the message is what is matched.
    const std::string reread = " info SIGHUP: token and devices reread, 0 paired\n";
    while (host.printed().find(reread) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(host.printed().find(reread), std::string::npos) << host.printed();
    EXPECT_EQ(call(host, {"ping"}).out, "{\"result\":\"pong\"}\n");
    EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
}

// Two hosts on one data folder would commit the same spool files over each other: the second exits at once and
// names the first. The folder is free again as soon as the first is gone, even killed.
TEST_F(LinkTools, a_second_host_on_a_data_folder_exits_at_once_and_names_the_first) {
    std::optional<HostProcess> first;
    first.emplace(scratch.path(), data, std::vector<std::string>{"--trust", "token"});
    const Ran second = run(LINK_HOST, {"serve", "--data", data.string(), "--bind", "127.0.0.1:0"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "link-host: another link-host (pid " + std::to_string(first->child().pid()) +
                              ") is serving " + data.string() + "\n");
    first->child().signal(SIGKILL);
    EXPECT_TRUE(first->child().wait(STOP_LIMIT));
    first.reset();
    HostProcess again(scratch.path(), data, {"--trust", "token"});
    EXPECT_EQ(call(again, {"ping"}).out, "{\"result\":\"pong\"}\n");
    EXPECT_EQ(again.stop(), std::optional<int>(0)) << again.printed();
}

// The phone asked for its spool and the answer never reached it; the host is killed while it waits for
// the phone's acknowledgement. The restarted host still has every entry.
TEST_F(LinkTools, a_drain_killed_before_the_phone_acknowledged_loses_nothing) {
    {
        auto spool = stores::SpoolStore::open(data);
        ASSERT_TRUE(spool);
        for (int i = 0; i < 3; ++i) {
            proto::SpoolEntry entry{"m-" + std::to_string(i), 1,           "agent-a", "msg",
                                    "b" + std::to_string(i),  std::nullopt};
            ASSERT_TRUE((*spool)->append("phone-1", entry));
        }
    }
    // The phone below is a bare QUIC endpoint with a key of the moment: the token is its credential.
    std::optional<HostProcess> host;
    host.emplace(scratch.path(), data, std::vector<std::string>{"--trust", "token"});
    auto record = p2p::NodeAddr::parse(host->record());
    ASSERT_TRUE(record) << host->record();

    qov::testing::Runtime rt;
    qov::testing::Relay relay(record->direct_addresses.front(), qov::testing::Faults{});
    auto phone = p2p::Endpoint::builder().bind(rt.executor());
    ASSERT_TRUE(phone) << phone.error().message;
    auto conn = rt.run(phone->connect(p2p::NodeAddr{record->id, {relay.address()}}, proto::ALPN), 10s);
    ASSERT_TRUE(conn) << conn.error().message;
    relay.set_faults(qov::testing::Faults{.mute_server = true});
    auto asking = boost::asio::co_spawn(
        rt.executor(),
        [](p2p::Connection& conn, std::string token) -> boost::asio::awaitable<bool> {
            auto stream = co_await conn.open_bi();
            if (!stream) co_return false;
            const proto::Request drain = proto::rpc::SpoolDrain{std::move(token), "phone-1"};
            if (!co_await proto::write_frame(stream->send, drain)) co_return false;
            co_return (co_await stream->send.finish()).has_value();
        }(*conn, token()),
        boost::asio::use_future);
    ASSERT_EQ(asking.wait_for(CALL_LIMIT), std::future_status::ready);
    ASSERT_TRUE(asking.get()) << "the request was not sent";
    // On loopback the request is there at once and the host answers into the void. (Were the machine so
    // slow that it is not, the test would prove less, not fail.)
    std::this_thread::sleep_for(500ms);
    host->child().signal(SIGKILL);
    ASSERT_TRUE(host->child().wait(STOP_LIMIT));
    conn->close();

    host.emplace(scratch.path(), data, std::vector<std::string>{"--trust", "token"});
    const auto drained = printed_answer<proto::result::Drained>(call(*host, {"drain", "phone-1"}));
    ASSERT_EQ(drained.entries.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(drained.entries[i].body, "b" + std::to_string(i));
    EXPECT_EQ(call(*host, {"drain", "phone-1"}).out, "{\"result\":\"drained\",\"entries\":[]}\n");
    EXPECT_EQ(host->stop(), std::optional<int>(0)) << host->printed();
}

// The whole life of a phone under device keys: a pairing URI redeemed once, calls that need neither the
// address nor the token, the device listed, unpaired, and the list kept across a restart.
TEST_F(LinkTools, a_phone_pairs_by_uri_and_is_known_by_its_key_until_unpaired) {
    std::optional<HostProcess> host;
    host.emplace(scratch.path(), data, std::vector<std::string>{});
    const std::string id = host->record().substr(0, host->record().find('@'));

    // The phone takes the URI off the screen: the QR code drawn above it, read by a real scanner.
    const Ran pairing = run(LINK_HOST, {"pairing", "--data", data.string(), "--qr"});
    ASSERT_EQ(pairing.status, 0) << pairing.err;
    ASSERT_TRUE(pairing.out.ends_with("\n")) << pairing.out;
    const auto last_line = pairing.out.rfind('\n', pairing.out.size() - 2) + 1;
    const std::string printed_uri = pairing.out.substr(last_line, pairing.out.size() - 1 - last_line);
    // Into a pipe: the glyphs alone, no colour codes.
    const auto grid = qov::testing::parse_terminal(std::string_view(pairing.out).substr(0, last_line), false);
    ASSERT_TRUE(grid) << grid.error();
    std::string uri = printed_uri;
    if (const auto zbarimg = qov::testing::find_in_path("zbarimg")) {
        write_file(scratch.path() / "code.pgm", qov::testing::pgm(*grid, 6));
        const Ran scanned = run(zbarimg->string(), {"--raw", "-q", (scratch.path() / "code.pgm").string()});
        ASSERT_EQ(scanned.status, 0) << scanned.err;
        ASSERT_TRUE(scanned.out.ends_with("\n")) << scanned.out;
        uri = scanned.out.substr(0, scanned.out.size() - 1);
        EXPECT_EQ(uri, printed_uri);
    } else {
        std::printf("zbarimg is not installed (Debian package zbar-tools): the printed URI is used, unscanned\n");
    }
    auto parsed = tools::parse_pairing_uri(uri);
    ASSERT_TRUE(parsed) << uri << ": " << parsed.error().message;
    EXPECT_EQ(parsed->host.to_string(), host->record());
    EXPECT_EQ(pairing.out.find(token()), std::string::npos);

    const Ran paired = run(LINK_CALL, {"--uri", uri, "pair", "phone-1"});
    ASSERT_EQ(paired.status, 0) << paired.err;
    // The phone's own credential came with the answer and went to the kept file, not to the screen; the
    // host's lasting token never left it.
    EXPECT_EQ(paired.out, R"({"result":"paired","endpoint":"link-host","host_version":"1.1.0"})"
                          "\n");
    EXPECT_NE(read_file(phone_folder / "hosts.json").find("\"token\":\""), std::string::npos);
    EXPECT_EQ(read_file(phone_folder / "hosts.json").find(token()), std::string::npos);
    for (const auto& [path, mode] :
         {std::pair{phone_folder / "phone.key", 0600u}, {phone_folder / "hosts.json", 0600u}, {phone_folder, 0700u}}) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, mode) << path;
    }
    EXPECT_NE(host->printed().find("paired device phone-1"), std::string::npos) << host->printed();

    // The code is spent: a second phone with the same URI is refused.
    const fs::path second = scratch.path() / "phone-2";
    ASSERT_TRUE(tools::create_private_folder(second));
    const std::vector<std::string> as_second{"--key", (second / "phone.key").string()};
    auto with = [](std::vector<std::string> first, const std::vector<std::string>& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    const Ran reused = run(LINK_CALL, with(as_second, {"--uri", uri, "pair", "phone-2"}));
    EXPECT_EQ(reused.status, 77);
    EXPECT_NE(reused.err.find("unauthorized"), std::string::npos) << reused.err;

    // Later calls go to the kept host with the kept token.
    EXPECT_EQ(run(LINK_CALL, {"ping"}).out, "{\"result\":\"pong\"}\n");
    // A name another phone holds is a refusal too.
    const Ran other_code = run(LINK_HOST, {"pairing", "--data", data.string()});
    ASSERT_EQ(other_code.status, 0) << other_code.err;
    const Ran taken = run(
        LINK_CALL, with(as_second, {"--uri", other_code.out.substr(0, other_code.out.size() - 1), "pair", "phone-1"}));
    EXPECT_EQ(taken.status, 77);
    EXPECT_NE(taken.err.find("device phone-1 is paired with another key"), std::string::npos) << taken.err;
    const Ran fresh = run(LINK_HOST, {"pairing", "--data", data.string()});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    ASSERT_EQ(
        run(LINK_CALL, with(as_second, {"--uri", fresh.out.substr(0, fresh.out.size() - 1), "pair", "phone-2"})).status,
        0);
    const Ran foreign = run(LINK_CALL, with(as_second, {"drain", "phone-1"}));
    EXPECT_EQ(foreign.status, 77);
    EXPECT_NE(foreign.err.find("unauthorized"), std::string::npos) << foreign.err;
    EXPECT_EQ(run(LINK_CALL, {"drain", "phone-1"}).out, "{\"result\":\"drained\",\"entries\":[]}\n");

    const Ran listed = run(LINK_HOST, {"devices", "--data", data.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(listed.out.starts_with("phone-1 ")) << listed.out;
    EXPECT_NE(listed.out.find("\nphone-2 "), std::string::npos) << listed.out;
    const std::string phone_1_key = read_file(phone_folder / "phone.key").substr(0, 64);
    EXPECT_EQ(listed.out.find(phone_1_key), std::string::npos) << "a secret key is listed";

    // Unpaired while the host runs: its next call is refused, the other phone goes on.
    const Ran unpaired = run(LINK_HOST, {"unpair", "phone-1", "--data", data.string()});
    EXPECT_EQ(unpaired.status, 0) << unpaired.err;
    const Ran refused = run(LINK_CALL, {"ping"});
    EXPECT_EQ(refused.status, 77);
    EXPECT_NE(refused.err.find("unauthorized"), std::string::npos) << refused.err;
    EXPECT_EQ(run(LINK_CALL, with(as_second, {"ping"})).status, 0);
    EXPECT_EQ(run(LINK_HOST, {"unpair", "phone-1", "--data", data.string()}).status, 1);

    // A rotated token leaves paired phones be.
    const std::string old_token = token();
    const Ran rotated = run(LINK_HOST, {"pairing", "--data", data.string(), "--rotate"});
    EXPECT_EQ(rotated.status, 0) << rotated.err;
    EXPECT_NE(token(), old_token);
    EXPECT_EQ(run(LINK_CALL, with(as_second, {"ping"})).status, 0);

    // A restarted host keeps its devices; with --addr, the token kept for that host is used.
    EXPECT_EQ(host->stop(), std::optional<int>(0)) << host->printed();
    host.emplace(scratch.path(), data, std::vector<std::string>{});
    const Ran kept = run(LINK_HOST, {"devices", "--data", data.string(), "--json"});
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_TRUE(kept.out.starts_with(R"({"devices":[{"name":"phone-2","key":")")) << kept.out;
    // The unpaired name stays listed, kept from other phones until released.
    EXPECT_NE(kept.out.find(R"("unpaired":[{"name":"phone-1")"), std::string::npos) << kept.out;
    EXPECT_EQ(run(LINK_CALL, with(as_second, {"--addr", host->record(), "ping"})).status, 0);
    EXPECT_EQ(run(LINK_CALL, {"--addr", host->record(), "ping"}).status, 77);
    EXPECT_EQ(host->printed().find(token()), std::string::npos);
    EXPECT_EQ(host->stop(), std::optional<int>(0)) << host->printed();
}

TEST_F(LinkTools, a_token_file_replaces_the_kept_token) {
    const fs::path token_file = scratch.path() / "phone-token";
    std::ofstream(token_file) << "chosen-token\n";
    HostProcess host(scratch.path(), data, {"--token-file", token_file.string(), "--trust", "token"});
    EXPECT_FALSE(fs::exists(data / "token"));

    const Ran by_value = run(LINK_CALL, {"--addr", host.record(), "--token", "chosen-token", "ping"});
    EXPECT_EQ(by_value.status, 0) << by_value.err;
    const Ran by_file = run(LINK_CALL, {"--addr", host.record(), "--token-file", token_file.string(), "ping"});
    EXPECT_EQ(by_file.out, "{\"result\":\"pong\"}\n") << by_file.err;
    EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
}

TEST_F(LinkTools, a_host_that_cannot_be_reached_exits_69) {
    // A loopback port with nothing on it: a socket is bound to find a free port, then closed.
    boost::asio::io_context context;
    boost::asio::ip::udp::socket probe(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    const std::string nobody = std::string(64, '1') + "@127.0.0.1:" + std::to_string(port);

    HostProcess host(scratch.path(), data, {});
    // The host's address under another id: the host cannot prove the identity dialled.
    const std::string impostor = std::string(64, '1') + host.record().substr(host.record().find('@'));

    for (const std::string& record : {nobody, impostor}) {
        const Ran ran = run(LINK_CALL, {"--addr", record, "--token", "t", "--timeout", "2", "ping"});
        EXPECT_EQ(ran.status, 69) << record << "\n" << ran.err;
        EXPECT_EQ(ran.out, "");
        EXPECT_NE(ran.err.find("ping: connect"), std::string::npos) << ran.err;
    }
    EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
}

// A wrong command line: exit 64, one line naming the problem, one pointing at the help of what was being
// run, nothing more.
TEST_F(LinkTools, bad_command_lines_give_one_line_a_hint_and_exit_64) {
    const std::string record = std::string(64, 'a') + "@127.0.0.1:9";
    const std::string call_help = "try 'link-call --help'";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string problem;  // a part of the first line
        std::string hint;     // the second line
    };
    auto host_help = [](const std::string& sub) { return "try 'link-host " + sub + " --help'"; };
    const std::string uri_no_addr = "qov-link:?id=" + std::string(64, 'a') + "&code=c";
    const std::string uri = "qov-link:?id=" + std::string(64, 'a') + "&addr=127.0.0.1:9&code=c";
    const std::vector<Case> cases{
        {LINK_CALL, {}, "no call given", call_help},
        {LINK_CALL, {"--token", "t", "ping"}, "no host is kept", "try 'link-call ping --help'"},
        {LINK_CALL, {"--addr", "not-a-record", "--token", "t", "ping"}, "--addr", "try 'link-call ping --help'"},
        {LINK_CALL, {"--addr", record, "ping"}, "--token", "try 'link-call ping --help'"},
        {LINK_CALL,
         {"--addr", record, "--token", "t", "--token-file", "f", "ping"},
         "one of",
         "try 'link-call ping --help'"},
        {LINK_CALL,
         {"--addr", record, "--token-file", (scratch.path() / "missing").string(), "ping"},
         "missing",
         "try 'link-call ping --help'"},
        {LINK_CALL, {"--addr", record, "--token", "t", "pong"}, "unknown call \"pong\"", call_help},
        {LINK_CALL, {"--addr", record, "--token", "t", "pair"}, "pair takes DEVICE", "try 'link-call pair --help'"},
        {LINK_CALL, {"--addr", record, "--token", "t", "send", "a", "b"}, "send takes", "try 'link-call send --help'"},
        {LINK_CALL,
         {"--addr", record, "--token", "t", "send", "a", "b", "c", "--payload", "not json"},
         "--payload is not JSON",
         "try 'link-call send --help'"},
        {LINK_CALL,
         {"--addr", record, "--token", "t", "send", "a", "b", "c", "--payload", "{\"a\":1} x"},
         "--payload is not JSON",
         "try 'link-call send --help'"},
        {LINK_CALL,
         {"--addr", record, "--token", "t", "history", "a", "--limit", "ten"},
         "--limit",
         "try 'link-call history --help'"},
        {LINK_CALL,
         {"--addr", record, "--token", "t", "history-all", "--limit", "4294967296"},
         "--limit",
         "try 'link-call history-all --help'"},
        {LINK_CALL,
         {"--addr", record, "--token", "t", "ping", "--after", "1"},
         "--after does not go with ping",
         "try 'link-call ping --help'"},
        {LINK_CALL, {"--addr", record, "--token", "t", "--colour", "ping"}, "unknown option --colour", call_help},
        {LINK_CALL, {"--addr", record, "--token", "t", "--timeout"}, "--timeout needs a value", call_help},
        {LINK_CALL, {"ping"}, "no host is kept", "try 'link-call ping --help'"},
        {LINK_CALL, {"--uri", uri_no_addr, "pair", "p"}, "--uri", "try 'link-call pair --help'"},
        {LINK_CALL, {"--uri", uri, "ping"}, "--uri goes with pair", "try 'link-call ping --help'"},
        {LINK_CALL,
         {"--uri", uri, "--addr", record, "pair", "p"},
         "--uri does not go with --addr",
         "try 'link-call pair --help'"},
        {LINK_CALL, {"--host", "ab", "ping"}, "--host: no kept host ab", "try 'link-call ping --help'"},
        {LINK_HOST, {}, "no command given", "try 'link-host --help'"},
        {LINK_HOST, {"start"}, "unknown command \"start\"", "try 'link-host --help'"},
        {LINK_HOST, {"help", "start"}, "no command \"start\"", "try 'link-host --help'"},
        {LINK_HOST, {"serve", "now"}, "serve takes no operands", host_help("serve")},
        {LINK_HOST, {"serve", "--bind", "localhost"}, "--bind", host_help("serve")},
        {LINK_HOST, {"serve", "--advertise", "example.org:4433"}, "--advertise", host_help("serve")},
        {LINK_HOST, {"serve", "--advertise", "[::]:4433"}, "--advertise", host_help("serve")},
        {LINK_HOST, {"serve", "--advertise", "[fe80::1]:4433"}, "--advertise", host_help("serve")},
        {LINK_HOST, {"serve", "--advertise", "192.0.2.1:0"}, "--advertise", host_help("serve")},
        {LINK_HOST, {"serve", "--feed", "a", "--feed", "b"}, "--feed is given once", host_help("serve")},
        {LINK_HOST, {"serve", "--max-tools", "0"}, "--max-tools", host_help("serve")},
        {LINK_HOST, {"serve", "--max-tools", "many"}, "--max-tools", host_help("serve")},
        {LINK_HOST, {"pairing", "--bind", "127.0.0.1:0"}, "unknown option --bind", host_help("pairing")},
        {LINK_HOST, {"serve", "--trust", "none"}, "--trust", host_help("serve")},
        {LINK_HOST, {"serve", "--metrics", "65536"}, "--metrics", host_help("serve")},
        {LINK_HOST, {"serve", "--metrics", "localhost:9464"}, "--metrics", host_help("serve")},
        {LINK_HOST, {"serve", "--metrics"}, "--metrics needs a value", host_help("serve")},
        {LINK_HOST, {"unpair"}, "unpair takes one device name", host_help("unpair")},
        {LINK_HOST, {"unpair", "a", "b"}, "unpair takes one device name", host_help("unpair")},
        {LINK_HOST, {"devices", "extra"}, "devices takes no operands", host_help("devices")},
        {LINK_HOST, {"pairing", "--rotate=yes"}, "--rotate takes no value", host_help("pairing")},
        {LINK_HOST, {"enqueue", "phone", "--from", "a"}, "enqueue needs both --from and --body", host_help("enqueue")},
        {LINK_HOST, {"enqueue", "phone", "--force=1"}, "--force takes no value", host_help("enqueue")},
    };
    for (const auto& c : cases) {
        const Ran ran = run(c.program, c.args);
        const std::string name = fs::path(c.program).filename().string();
        std::string shown = name;
        for (const auto& arg : c.args) shown += " " + arg;
        EXPECT_EQ(ran.status, 64) << shown << "\n" << ran.err;
        EXPECT_EQ(ran.out, "") << shown;
        const auto first_end = ran.err.find('\n');
        ASSERT_NE(first_end, std::string::npos) << shown;
        const std::string first = ran.err.substr(0, first_end);
        EXPECT_TRUE(first.starts_with(name + ": ")) << shown << "\n" << ran.err;
        EXPECT_NE(first.find(c.problem), std::string::npos) << shown << "\n" << ran.err;
        EXPECT_EQ(ran.err.substr(first_end + 1), c.hint + "\n") << shown;
    }
    // Refused before anything was made: the children ran in the scratch folder.
    EXPECT_FALSE(fs::exists(scratch.path() / "link-data"));
}

// Each subcommand's --help (or -h, or "link-host help SUB") is that subcommand's help alone; the programs'
// own --help, and -h, are the whole of it, exit codes included.
TEST_F(LinkTools, each_subcommand_has_a_help_of_its_own) {
    const Ran whole = run(LINK_HOST, {"--help"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    for (const std::string sub : {"serve", "pairing", "devices", "unpair", "release", "status", "enqueue", "publish"}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{sub, "--help"}, {sub, "-h"}, {"help", sub}}) {
            const Ran ran = run(LINK_HOST, args);
            EXPECT_EQ(ran.status, 0) << sub << ": " << ran.err;
            EXPECT_TRUE(ran.out.starts_with("usage: link-host " + sub + " ")) << ran.out;
            EXPECT_NE(ran.out.find("\n" + sub + " "), std::string::npos) << ran.out;
            EXPECT_NE(ran.out.find("64"), std::string::npos) << ran.out;
            EXPECT_LT(ran.out.size(), whole.out.size()) << sub;
            for (const std::string other : {"serve", "pairing", "devices", "release", "publish"}) {
                if (other != sub) {
                    EXPECT_EQ(ran.out.find("link-host " + other), std::string::npos) << sub << "\n" << ran.out;
                }
            }
        }
    }
    for (const auto& [program, args] :
         {std::pair{LINK_HOST, std::vector<std::string>{"-h"}}, {LINK_CALL, {"-h"}}, {LINK_CALL, {"--help"}}}) {
        const Ran ran = run(program, args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_TRUE(ran.out.starts_with("usage: ")) << ran.out;
        for (const std::string code : {"64", "69", "77"}) {
            if (program == LINK_CALL || code != "77") {
                EXPECT_NE(ran.out.find(code), std::string::npos) << code;
            }
        }
    }
    for (const std::string call : {"pair", "send", "drain", "follow"}) {
        const Ran ran = run(LINK_CALL, {call, "-h"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_TRUE(ran.out.starts_with("usage: link-call [OPTIONS] " + call)) << ran.out;
        EXPECT_EQ(ran.out.find("calls:"), std::string::npos) << ran.out;
    }
}

// The terminal's code holds one address, the first a phone elsewhere can dial, so that it fits an 80x24
// terminal whatever the record holds; the PNG holds the whole URI. Both read back with a scanner.
TEST_F(LinkTools, pairing_codes_fit_a_terminal_and_a_png_holds_the_whole_uri) {
    HostProcess host(scratch.path(), data,
                     {"--advertise", "[2001:db8:85a3:8d3:1319:8a2e:370:7348]:4433", "--advertise",
                      "203.0.113.254:65535", "--advertise", "198.51.100.23:50123"});
    const fs::path png = scratch.path() / "pairing.png";
    const Ran pairing = run(LINK_HOST, {"pairing", "--data", data.string(), "--qr", "--qr-png", png.string()});
    ASSERT_EQ(pairing.status, 0) << pairing.err;
    EXPECT_EQ(pairing.out.find('\x1b'), std::string::npos);
    const auto last_line = pairing.out.rfind('\n', pairing.out.size() - 2) + 1;
    const std::string printed_uri = pairing.out.substr(last_line, pairing.out.size() - 1 - last_line);
    const std::string_view drawn = std::string_view(pairing.out).substr(0, last_line);
    EXPECT_LE(std::count(drawn.begin(), drawn.end(), '\n'), 23) << drawn;
    const auto grid = qov::testing::parse_terminal(drawn, false);
    ASSERT_TRUE(grid) << grid.error();
    EXPECT_LE(grid->width, 80);
    auto printed = tools::parse_pairing_uri(printed_uri);
    ASSERT_TRUE(printed) << printed_uri;
    EXPECT_EQ(printed->host.direct_addresses.size(), 4u) << printed_uri;
    struct stat info {};
    ASSERT_EQ(::stat(png.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto zbarimg = qov::testing::find_in_path("zbarimg");
    if (!zbarimg) GTEST_SKIP() << "zbarimg is not installed (Debian package zbar-tools)";
    write_file(scratch.path() / "code.pgm", qov::testing::pgm(*grid, 6));
    const Ran scanned = run(zbarimg->string(), {"--raw", "-q", (scratch.path() / "code.pgm").string()});
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    auto compact = tools::parse_pairing_uri(scanned.out.substr(0, scanned.out.size() - 1));
    ASSERT_TRUE(compact) << scanned.out;
    EXPECT_EQ(compact->code, printed->code);
    EXPECT_EQ(compact->host.id, printed->host.id);
    ASSERT_EQ(compact->host.direct_addresses.size(), 1u);
    EXPECT_EQ(compact->host.direct_addresses[0], printed->host.direct_addresses[1]) << scanned.out;

    const Ran from_png = run(zbarimg->string(), {"--raw", "-q", png.string()});
    ASSERT_EQ(from_png.status, 0) << from_png.err;
    EXPECT_EQ(from_png.out, printed_uri + "\n");
    EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
}

// The kept hosts are listed without their credentials and forgotten one at a time; a call that must pick
// one names them all.
TEST_F(LinkTools, kept_hosts_are_listed_named_and_forgotten) {
    ASSERT_TRUE(tools::create_private_folder(phone_folder));
    const auto hosts = phone_folder / "hosts.json";
    const auto first = *p2p::NodeAddr::parse(std::string(64, 'c') + "@127.0.0.1:9");
    const auto second = *p2p::NodeAddr::parse(std::string(64, 'd') + "@127.0.0.1:9,[::1]:9");
    ASSERT_TRUE(tools::keep_host(hosts, {first, "credential-c"}));
    ASSERT_TRUE(tools::keep_host(hosts, {second, "credential-d"}));

    const Ran which = run(LINK_CALL, {"ping"});
    EXPECT_EQ(which.status, 64);
    EXPECT_EQ(which.err, "link-call: 2 hosts are kept, pick one with --host ID: " + first.id.to_string() + ", " +
                             second.id.to_string() + "\ntry 'link-call ping --help'\n");

    for (const std::vector<std::string>& args : {std::vector<std::string>{"hosts"}, {"hosts", "list"}}) {
        const Ran listed = run(LINK_CALL, args);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, first.to_string() + "\n" + second.to_string() + "\n");
        EXPECT_EQ(listed.out.find("credential"), std::string::npos);
    }

    const Ran unknown = run(LINK_CALL, {"hosts", "forget", "e"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no kept host e"), std::string::npos) << unknown.err;
    const Ran forgot = run(LINK_CALL, {"hosts", "forget", "ccc"});
    EXPECT_EQ(forgot.status, 0) << forgot.err;
    EXPECT_EQ(forgot.err, "link-call: forgot host " + first.id.to_string() + "\n");
    EXPECT_EQ(run(LINK_CALL, {"hosts"}).out, second.to_string() + "\n");

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"hosts", "forget"}, {"hosts", "drop", "d"}, {"hosts", "--addr", "x"}}) {
        const Ran ran = run(LINK_CALL, args);
        EXPECT_EQ(ran.status, 64) << args[1];
        EXPECT_TRUE(ran.err.ends_with("try 'link-call hosts --help'\n")) << ran.err;
    }
}

TEST_F(LinkTools, pairing_needs_an_identity_first) {
    const Ran ran = run(LINK_HOST, {"pairing", "--data", data.string()});
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find("run link-host serve first"), std::string::npos) << ran.err;
    EXPECT_FALSE(fs::exists(data / "secret.key"));
}

// What another user could leave in a data folder or in place of a secret file. A folder others may write to
// is refused before anything is made in it; a link, a FIFO or an unreadable folder in a secret's place ends
// the program with exit 1 and one line naming the path and why (never a hang, never an abort); a key others
// can read still serves, with a warning. The cases a test cannot set up without root (a folder or a file
// owned by another user) are left to the owner check's plain code.
TEST_F(LinkTools, a_data_folder_or_secret_another_user_could_swap_is_refused_with_one_line) {
    const bool root = ::geteuid() == 0;
    const std::string key_hex(64, '1');
    const fs::path victim = scratch.path() / "victim";
    auto fresh = [](const fs::path& folder) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    };
    auto key_in = [&](const fs::path& folder) {
        write_file(folder / "secret.key", key_hex + "\n");
        fs::permissions(folder / "secret.key", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> prepare;
        std::vector<std::string> command;  // DIR stands for the case's folder
        std::string said;                  // in the one line on standard error
        bool needs_permissions = false;    // root searches every folder: skipped as root
    };
    const std::vector<Case> cases = {
        {"folder writable by others",
         [&](const fs::path& folder) {
             fresh(folder);
             fs::permissions(folder, fs::perms::all, fs::perm_options::replace);
         },
         {LINK_HOST, "serve", "--data", "DIR", "--bind", "127.0.0.1:0"},
         "is writable by group or others"},
        {"folder writable by the group",
         [&](const fs::path& folder) {
             fresh(folder);
             fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
         },
         {LINK_HOST, "pairing", "--data", "DIR"},
         "is writable by group or others"},
        {"serve.lock a link",
         [&](const fs::path& folder) {
             fresh(folder);
             fs::create_symlink(victim, folder / "serve.lock");
         },
         {LINK_HOST, "serve", "--data", "DIR", "--bind", "127.0.0.1:0"},
         "serve.lock is a symbolic link"},
        {"secret.key a link",
         [&](const fs::path& folder) {
             fresh(folder);
             fs::create_symlink(victim, folder / "secret.key");
         },
         {LINK_HOST, "serve", "--data", "DIR", "--bind", "127.0.0.1:0"},
         "secret.key is a symbolic link"},
        {"token a link",
         [&](const fs::path& folder) {
             fresh(folder);
             key_in(folder);
             fs::create_symlink(victim, folder / "token");
         },
         {LINK_HOST, "serve", "--data", "DIR", "--bind", "127.0.0.1:0"},
         "token is a symbolic link"},
        {"secret.key a FIFO",
         [&](const fs::path& folder) {
             fresh(folder);
             ASSERT_EQ(::mkfifo((folder / "secret.key").c_str(), 0600), 0);
         },
         {LINK_HOST, "serve", "--data", "DIR", "--bind", "127.0.0.1:0"},
         "secret.key is not a regular file"},
        {"secret.key a FIFO, for pairing",
         [&](const fs::path& folder) {
             fresh(folder);
             ASSERT_EQ(::mkfifo((folder / "secret.key").c_str(), 0600), 0);
         },
         {LINK_HOST, "pairing", "--data", "DIR", "--show-token"},
         "secret.key is not a regular file"},
        {"phone key a FIFO",
         [&](const fs::path& folder) {
             fresh(folder);
             ASSERT_EQ(::mkfifo((folder / "phone.key").c_str(), 0600), 0);
         },
         {LINK_CALL, "--key", "DIR/phone.key", "--addr", std::string(64, 'a') + "@127.0.0.1:9", "--token", "t", "ping"},
         "phone.key is not a regular file"},
        {"phone key a link",
         [&](const fs::path& folder) {
             fresh(folder);
             fs::create_symlink(victim, folder / "phone.key");
         },
         {LINK_CALL, "--key", "DIR/phone.key", "--addr", std::string(64, 'a') + "@127.0.0.1:9", "--token", "t", "ping"},
         "phone.key is a symbolic link"},
        // A folder on the way that cannot be looked into, as root meets it too: a loop of links.
        {"key folder a loop of links, pairing",
         [&](const fs::path& folder) {
             fresh(folder);
             fs::create_symlink("loop", folder / "loop");
         },
         {LINK_HOST, "pairing", "--data", "DIR/loop"},
         "Too many levels of symbolic links"},
        {"key folder a loop of links, link-call",
         [&](const fs::path& folder) {
             fresh(folder);
             fs::create_symlink("loop", folder / "loop");
         },
         {LINK_CALL, "--key", "DIR/loop/phone.key", "--addr", std::string(64, 'a') + "@127.0.0.1:9", "--token", "t",
          "ping"},
         "Too many levels of symbolic links"},
        {"key folder not searchable, pairing",
         [&](const fs::path& folder) {
             fresh(folder);
             key_in(folder);
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         },
         {LINK_HOST, "pairing", "--data", "DIR"},
         "Permission denied",
         true},
        {"key folder not searchable, link-call",
         [&](const fs::path& folder) {
             fresh(folder);
             key_in(folder);
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
         },
         {LINK_CALL, "--key", "DIR/secret.key", "--addr", std::string(64, 'a') + "@127.0.0.1:9", "--token", "t",
          "ping"},
         "Permission denied",
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_permissions && root) {
            std::cout << "case left out as root (a folder's mode does not hold root back): " << c.name << '\n';
            continue;
        }
        write_file(victim, "root-only content\n");
        const fs::path folder = scratch.path() / ("case-" + std::to_string(n++));
        c.prepare(folder);
        std::vector<std::string> command = c.command;
        for (auto& word : command)
            if (word.starts_with("DIR")) word = folder.string() + word.substr(3);
        const std::string program = command.front();
        command.erase(command.begin());
        const Ran ran = run(program, command);
        EXPECT_EQ(ran.status, 1) << ran.err;
        EXPECT_NE(ran.err.find(c.said), std::string::npos) << ran.err;
        EXPECT_NE(ran.err.find(folder.string()), std::string::npos) << ran.err;
        EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(read_file(victim), "root-only content\n");
        std::error_code ec;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
}

// A key others can read is the owner's to fix: the host serves with it and says so, once, in its log.
TEST_F(LinkTools, a_key_readable_by_others_serves_with_a_warning) {
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    write_file(data / "secret.key", std::string(64, '2') + "\n");
    fs::permissions(data / "secret.key",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    HostProcess host(scratch.path(), data, {"--trust", "token"});
    EXPECT_EQ(call(host, {"ping"}).out, "{\"result\":\"pong\"}\n");
    const std::string printed = host.printed();
    EXPECT_NE(printed.find((data / "secret.key").string() + " is open to group or others (mode 0644)"),
              std::string::npos)
        << printed;

    // The phone's side too: link-call uses a loose key and warns.
    const fs::path phone_key = scratch.path() / "loose-phone.key";
    write_file(phone_key, std::string(64, '3') + "\n");
    fs::permissions(phone_key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                    fs::perm_options::replace);
    const Ran ran = run(LINK_CALL, {"--key", phone_key.string(), "--addr", host.record(), "--token-file",
                                    (data / "token").string(), "ping"});
    EXPECT_EQ(ran.out, "{\"result\":\"pong\"}\n") << ran.err;
    EXPECT_NE(ran.err.find("link-call: warning: " + phone_key.string() + " is open to group or others"),
              std::string::npos)
        << ran.err;
    EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
}

}  // namespace
