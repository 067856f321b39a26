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

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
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

    // An error answer: exit 1, the host's text on standard error, nothing on standard output; a follow is
    // refused on its stream like any other call. The key of another phone is not paired.
    for (const auto& refused_call : {std::vector<std::string>{"ping"}, {"follow", "star-1"}}) {
        std::vector<std::string> args{"--addr", host.record(), "--token",
                                      "nopes",  "--key",       (scratch.path() / "other.key").string()};
        args.insert(args.end(), refused_call.begin(), refused_call.end());
        const Ran refused = run(LINK_CALL, args);
        EXPECT_EQ(refused.status, 1) << refused_call[0];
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
    const auto grid = qov::testing::parse_terminal(std::string_view(pairing.out).substr(0, last_line));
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
    EXPECT_EQ(reused.status, 1);
    EXPECT_NE(reused.err.find("unauthorized"), std::string::npos) << reused.err;

    // Later calls go to the kept host with the kept token.
    EXPECT_EQ(run(LINK_CALL, {"ping"}).out, "{\"result\":\"pong\"}\n");
    const Ran fresh = run(LINK_HOST, {"pairing", "--data", data.string()});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    ASSERT_EQ(
        run(LINK_CALL, with(as_second, {"--uri", fresh.out.substr(0, fresh.out.size() - 1), "pair", "phone-2"})).status,
        0);
    const Ran foreign = run(LINK_CALL, with(as_second, {"drain", "phone-1"}));
    EXPECT_EQ(foreign.status, 1);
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
    EXPECT_EQ(refused.status, 1);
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
    EXPECT_EQ(run(LINK_CALL, {"--addr", host->record(), "ping"}).status, 1);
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

TEST_F(LinkTools, a_host_that_cannot_be_reached_is_a_transport_failure) {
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
        EXPECT_EQ(ran.status, 2) << record;
        EXPECT_EQ(ran.out, "");
        EXPECT_NE(ran.err.find("ping: connect"), std::string::npos) << ran.err;
    }
    EXPECT_EQ(host.stop(), std::optional<int>(0)) << host.printed();
}

TEST_F(LinkTools, bad_command_lines_give_the_usage_and_exit_2) {
    const std::string record = std::string(64, 'a') + "@127.0.0.1:9";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {LINK_CALL, {}},
        {LINK_CALL, {"--token", "t", "ping"}},
        {LINK_CALL, {"--addr", "not-a-record", "--token", "t", "ping"}},
        {LINK_CALL, {"--addr", record, "ping"}},
        {LINK_CALL, {"--addr", record, "--token", "t", "--token-file", "f", "ping"}},
        {LINK_CALL, {"--addr", record, "--token-file", (scratch.path() / "missing").string(), "ping"}},
        {LINK_CALL, {"--addr", record, "--token", "t", "pong"}},
        {LINK_CALL, {"--addr", record, "--token", "t", "pair"}},
        {LINK_CALL, {"--addr", record, "--token", "t", "send", "a", "b"}},
        {LINK_CALL, {"--addr", record, "--token", "t", "history", "a", "--limit", "ten"}},
        {LINK_CALL, {"--addr", record, "--token", "t", "history-all", "--limit", "4294967296"}},
        {LINK_CALL, {"--addr", record, "--token", "t", "ping", "--after", "1"}},
        {LINK_CALL, {"--addr", record, "--token", "t", "--colour", "ping"}},
        {LINK_CALL, {"--addr", record, "--token", "t", "--timeout"}},
        {LINK_CALL, {"ping"}},  // no --addr and no host kept
        {LINK_CALL, {"--uri", "qov-link:?id=" + std::string(64, 'a') + "&code=c", "pair", "p"}},
        {LINK_CALL, {"--uri", "qov-link:?id=" + std::string(64, 'a') + "&addr=127.0.0.1:9&code=c", "ping"}},
        {LINK_CALL,
         {"--uri", "qov-link:?id=" + std::string(64, 'a') + "&addr=127.0.0.1:9&code=c", "--addr", record, "pair", "p"}},
        {LINK_CALL, {"--host", "ab", "ping"}},
        {LINK_HOST, {}},
        {LINK_HOST, {"start"}},
        {LINK_HOST, {"serve", "now"}},
        {LINK_HOST, {"serve", "--bind", "localhost"}},
        {LINK_HOST, {"serve", "--advertise", "example.org:4433"}},
        {LINK_HOST, {"serve", "--advertise", "[::]:4433"}},
        {LINK_HOST, {"serve", "--advertise", "[fe80::1]:4433"}},
        {LINK_HOST, {"serve", "--advertise", "192.0.2.1:0"}},
        {LINK_HOST, {"serve", "--feed", "a", "--feed", "b"}},
        {LINK_HOST, {"serve", "--max-tools", "0"}},
        {LINK_HOST, {"serve", "--max-tools", "many"}},
        {LINK_HOST, {"pairing", "--bind", "127.0.0.1:0"}},
        {LINK_HOST, {"serve", "--trust", "none"}},
        {LINK_HOST, {"serve", "--metrics", "65536"}},
        {LINK_HOST, {"serve", "--metrics", "localhost:9464"}},
        {LINK_HOST, {"serve", "--metrics"}},
        {LINK_HOST, {"unpair"}},
        {LINK_HOST, {"unpair", "a", "b"}},
        {LINK_HOST, {"devices", "extra"}},
        {LINK_HOST, {"pairing", "--rotate=yes"}},
    };
    for (const auto& [program, args] : cases) {
        const Ran ran = run(program, args);
        std::string shown = fs::path(program).filename().string();
        for (const auto& arg : args) shown += " " + arg;
        EXPECT_EQ(ran.status, 2) << shown;
        EXPECT_NE(ran.err.find("usage:"), std::string::npos) << shown << "\n" << ran.err;
        EXPECT_EQ(ran.out, "") << shown;
    }
    // Refused before anything was made: the children ran in the scratch folder.
    EXPECT_FALSE(fs::exists(scratch.path() / "link-data"));
}

TEST_F(LinkTools, pairing_needs_an_identity_first) {
    const Ran ran = run(LINK_HOST, {"pairing", "--data", data.string()});
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find("run link-host serve first"), std::string::npos) << ran.err;
    EXPECT_FALSE(fs::exists(data / "secret.key"));
}

}  // namespace
