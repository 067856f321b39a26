// Device keys, pairing codes, unpairing and token rotation: a link server on loopback with real trust
// files in a fresh folder, and phones that are LinkClients with keys of their own. A second TrustStore on
// the same folder stands for link-host run beside the server (pairing, unpair, rotate).

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <qov/client/link_client.hpp>
#include <qov/host/follow.hpp>
#include <qov/host/link.hpp>
#include <qov/host/trust_store.hpp>
#include <qov/stores/history.hpp>
#include <qov/stores/spool.hpp>

#include <qov/testing/harness.hpp>
#include <qov/testing/result_printer.hpp>
#include <qov/testing/scenario.hpp>
#include <qov/testing/temp_folder.hpp>

namespace qov::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rpc = proto::rpc;
namespace result = proto::result;
using namespace std::chrono_literals;
using client::is_error_answer;
using client::LinkClient;
using client::LinkClientOptions;
using qov::testing::TempFolder;

constexpr std::string_view FIRST_TOKEN = "first-token";
constexpr std::int64_t START_MS = 1'700'000'000'000;

// The host's error answer as its text; "" when the call succeeded.
template <class T>
std::string refusal_of(const Result<T>& answer) {
    if (answer) return "";
    EXPECT_TRUE(is_error_answer(answer.error())) << answer.error().message;
    return answer.error().message;
}

class DeviceKeys : public ::testing::Test {
protected:
    DeviceKeys() {
        std::ofstream(folder.path() / "token") << FIRST_TOKEN << "\n";
        trust = open_trust();
        auto spool_store = stores::SpoolStore::open(folder.path());
        auto history_store = stores::HistoryStore::open(folder.path());
        if (!spool_store || !history_store) throw std::runtime_error("stores");
        spool = *spool_store;
        hub = FollowHub::create(rt.executor(), "qov-not-invoked-in-tests");
        state = qov::testing::loopback::make_state(*history_store, spool, hub);
        state.token = "not-the-token-file's";
        state.trust = TrustMode::device_keys;
        // Phones that know only the token pair with it here, as an operator may allow.
        state.token_pairing = true;
        state.trust_store = trust;
        state.log = std::make_shared<const LogSink>([this](LogLevel, std::string_view line) {
            const std::lock_guard lock(log_mutex);
            log_lines.emplace_back(line);
        });

        auto builder = p2p::Endpoint::builder();
        builder.secret_key(p2p::SecretKey::generate())
            .alpns({std::string(proto::ALPN)})
            .bind_addr(qov::testing::loopback_any);
        auto bound = rt.run(builder.bind());
        if (!bound) throw std::runtime_error("bind: " + bound.error().message);
        endpoint = *bound;
    }
    // The server starts once the test has set its state up.
    void SetUp() override { asio::co_spawn(rt.executor(), serve(endpoint, state), asio::detached); }
    ~DeviceKeys() override { endpoint.close(); }

    // The host's log so far, one line after another.
    std::string logged() {
        const std::lock_guard lock(log_mutex);
        std::string all;
        for (const auto& line : log_lines) all += line + "\n";
        return all;
    }

    // Another program's view of the same folder, on the same clock.
    std::shared_ptr<TrustStore> open_trust() {
        TrustOptions options{folder.path() / "token", [this] { return now.load(); }};
        auto opened = TrustStore::open(folder.path(), options);
        if (!opened) throw std::runtime_error("open trust: " + opened.error().message);
        return *opened;
    }

    // A phone with a lasting key of its own.
    LinkClient phone(const p2p::SecretKey& key, std::string token) {
        LinkClientOptions options{10s, key};
        auto client = LinkClient::create(rt.executor(), endpoint.node_addr(), std::move(token), options,
                                         qov::testing::loopback_any);
        if (!client) throw std::runtime_error("phone: " + client.error().message);
        return std::move(*client);
    }

    TempFolder folder;
    // Before the runtime: the server's tasks may log until it stops.
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
    qov::testing::Runtime rt;
    std::atomic<std::int64_t> now{START_MS};
    LinkState state;
    std::shared_ptr<TrustStore> trust;
    std::shared_ptr<stores::SpoolStore> spool;
    std::shared_ptr<FollowHub> hub;
    p2p::Endpoint endpoint;
    const p2p::SecretKey key_a = p2p::SecretKey::generate();
    const p2p::SecretKey key_b = p2p::SecretKey::generate();
};

TEST_F(DeviceKeys, a_spool_is_drained_only_by_its_devices_key) {
    auto a = phone(key_a, std::string(FIRST_TOKEN));
    auto b = phone(key_b, std::string(FIRST_TOKEN));
    auto stranger = phone(p2p::SecretKey::generate(), std::string(FIRST_TOKEN));

    // The token alone lets a phone pair and nothing else.
    EXPECT_EQ(refusal_of(rt.run(stranger.ping())), "unauthorized");
    EXPECT_EQ(refusal_of(rt.run(stranger.drain("phone-a"))), "unauthorized");
    auto paired = rt.run(a.pair("phone-a"));
    ASSERT_TRUE(paired) << paired.error().message;
    EXPECT_EQ(paired->endpoint, "mobile-gw");
    EXPECT_EQ(paired->host_version, "1.1.0");
    // The phone gets a credential of its own, which its client presents from now on.
    ASSERT_TRUE(paired->token);
    EXPECT_NE(*paired->token, FIRST_TOKEN);
    ASSERT_TRUE(rt.run(b.pair("phone-b")));

    ASSERT_TRUE(spool->append("phone-a", proto::SpoolEntry{"m-1", 1, "agent", "msg", "for a", std::nullopt}));
    EXPECT_EQ(refusal_of(rt.run(b.drain("phone-a"))), "unauthorized");
    auto drained = rt.run(a.drain("phone-a"));
    ASSERT_TRUE(drained) << drained.error().message;
    ASSERT_EQ(drained->entries.size(), 1u);
    EXPECT_EQ(drained->entries[0].body, "for a");
    EXPECT_TRUE(rt.run(b.drain("phone-b")));

    // A name stays with the key it was paired with; that key may pair it again.
    EXPECT_EQ(refusal_of(rt.run(b.pair("phone-a"))),
              "this phone's key is paired as device phone-b; the host's operator unpairs it before it pairs another "
              "name");
    EXPECT_EQ(refusal_of(rt.run(a.pair("phone-a"))), "");
    // Pair itself always needs the token (or a code), even from a paired key.
    auto a_without_token = phone(key_a, "wrong");
    EXPECT_EQ(refusal_of(rt.run(a_without_token.pair("phone-a2"))), "unauthorized");
    // A paired key is not enough: every call needs its credential (or here the token).
    EXPECT_EQ(refusal_of(rt.run(a_without_token.ping())), "unauthorized");

    // A caller without a connection has no key to show.
    auto bare = qov::testing::loopback::make_state(nullptr, spool, hub);
    bare.trust = TrustMode::device_keys;
    bare.token_pairing = true;
    bare.trust_store = trust;
    EXPECT_EQ(handle(bare, rpc::Ping{std::string(FIRST_TOKEN)}), proto::Response(result::Error{"unauthorized"}));
    EXPECT_EQ(handle(bare, rpc::Ping{std::string(FIRST_TOKEN)}, key_a.public_key()), proto::Response(result::Pong{}));
}

TEST_F(DeviceKeys, calls_write_no_trust_file_and_the_stop_writes_their_last_seen_times) {
    // Paired by another program, as a restarted host finds its phones: this server never wrote its time.
    ASSERT_TRUE(open_trust()->pair("phone-b", key_b.public_key(), FIRST_TOKEN, FIRST_TOKEN, true));
    const fs::path file = folder.path() / "devices.json";
    const std::string before = qov::testing::read_file(file);
    struct stat first {};
    ASSERT_EQ(::stat(file.c_str(), &first), 0);

    auto b = phone(key_b, std::string(FIRST_TOKEN));
    now += 1000;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(refusal_of(rt.run(b.ping())), "");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, first.st_ino) << "a call rewrote the devices file";
    EXPECT_EQ(qov::testing::read_file(file), before);
    auto listed = trust->devices();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].last_seen_ms, now.load());

    // The server's stop writes the time.
    endpoint.close();
    std::int64_t on_disk = 0;
    for (int i = 0; i < 1000 && on_disk != now.load(); ++i) {
        std::this_thread::sleep_for(10ms);
        auto reopened = open_trust()->devices();
        if (reopened && reopened->size() == 1) on_disk = (*reopened)[0].last_seen_ms;
    }
    EXPECT_EQ(on_disk, now.load());
}

TEST_F(DeviceKeys, unpair_and_rotate_reach_the_running_host) {
    auto a = phone(key_a, std::string(FIRST_TOKEN));
    auto b = phone(key_b, std::string(FIRST_TOKEN));
    ASSERT_TRUE(rt.run(a.pair("phone-a")));
    ASSERT_TRUE(rt.run(b.pair("phone-b")));

    auto sender = rt.run(hub->register_feed("star-1"));
    auto follow = rt.run(a.follow("star-1"));
    ASSERT_TRUE(follow) << follow.error().message;
    for (int i = 0; i < 1000 && sender.receiver_count() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sender.receiver_count(), 1u);
    ASSERT_TRUE(sender.send("d-1"));
    auto first = rt.run(follow->next());
    ASSERT_TRUE(first && *first) << (first ? "ended" : first.error().message);
    EXPECT_EQ(**first, "d-1");

    // Another program unpairs phone-a: the host sees the devices file change, closes the connection of
    // its open follow without waiting for a call, and refuses its next call.
    auto beside = open_trust();
    EXPECT_EQ(beside->unpair("phone-a"), Result<bool>(true));
    EXPECT_EQ(beside->unpair("phone-a"), Result<bool>(false));
    auto after = rt.run(follow->next(), 20s);
    EXPECT_TRUE(!after || !*after) << "the follow of an unpaired key goes on";
    EXPECT_EQ(refusal_of(rt.run(a.ping())), "unauthorized");
    EXPECT_EQ(refusal_of(rt.run(b.ping())), "");

    // A rotated token applies from the next Pair; paired phones go on with their credentials.
    ASSERT_TRUE(beside->rotate_token());
    const std::string rotated = *beside->token();
    EXPECT_NE(rotated, FIRST_TOKEN);
    EXPECT_EQ(refusal_of(rt.run(b.ping())), "");
    auto c_old = phone(p2p::SecretKey::generate(), std::string(FIRST_TOKEN));
    EXPECT_EQ(refusal_of(rt.run(c_old.pair("phone-c"))), "unauthorized");
    // The unpaired name is kept, whoever asks, until the operator releases it.
    auto c_new = phone(key_a, rotated);
    EXPECT_EQ(refusal_of(rt.run(c_new.pair("phone-a"))),
              "device phone-a was unpaired; its name is kept until the host's operator releases it");
    EXPECT_EQ(beside->release("phone-a"), Result<bool>(true));
    EXPECT_EQ(refusal_of(rt.run(c_new.pair("phone-a"))), "");
    EXPECT_EQ(refusal_of(rt.run(c_new.ping())), "");

    // With the token alone the rotation applies to every call.
    auto bare = qov::testing::loopback::make_state(nullptr, spool, hub);
    bare.trust_store = trust;
    EXPECT_EQ(handle(bare, rpc::Ping{rotated}), proto::Response(result::Pong{}));
    EXPECT_EQ(handle(bare, rpc::Ping{std::string(FIRST_TOKEN)}), proto::Response(result::Error{"unauthorized"}));
}

TEST_F(DeviceKeys, a_pairing_code_pairs_one_phone_once_within_its_life) {
    auto beside = open_trust();
    const auto code = beside->new_pairing_code();
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(code->size(), 16u);

    auto a = phone(key_a, *code);
    auto paired = rt.run(a.pair("phone-a"));
    ASSERT_TRUE(paired) << paired.error().message;
    // The phone is handed a credential of its own, never the host's lasting token.
    ASSERT_TRUE(paired->token);
    EXPECT_NE(*paired->token, FIRST_TOKEN);
    EXPECT_EQ(paired->token->size(), 32u);
    EXPECT_EQ(refusal_of(rt.run(a.ping())), "");
    auto b = phone(key_b, *code);
    EXPECT_EQ(refusal_of(rt.run(b.pair("phone-b"))), "unauthorized");
    EXPECT_EQ(refusal_of(rt.run(b.ping())), "unauthorized");

    // A name already taken leaves the code open for the right name.
    const auto second = beside->new_pairing_code();
    ASSERT_TRUE(second);
    auto b_second = phone(key_b, *second);
    EXPECT_EQ(refusal_of(rt.run(b_second.pair("phone-a"))), "device phone-a is paired with another key");
    EXPECT_EQ(refusal_of(rt.run(b_second.pair("phone-b"))), "");

    // Past its life a code is refused like any wrong one.
    const auto late = beside->new_pairing_code();
    ASSERT_TRUE(late);
    now += std::chrono::milliseconds(TrustStore::CODE_LIFETIME).count();
    auto c = phone(p2p::SecretKey::generate(), *late);
    EXPECT_EQ(refusal_of(rt.run(c.pair("phone-c"))), "unauthorized");

    // Phones racing with one code: one of them pairs.
    const auto raced = beside->new_pairing_code();
    ASSERT_TRUE(raced);
    std::vector<LinkClient> racers;
    for (int i = 0; i < 4; ++i) racers.push_back(phone(p2p::SecretKey::generate(), *raced));
    std::vector<std::future<Result<result::Paired>>> answers;
    for (int i = 0; i < 4; ++i)
        answers.push_back(
            asio::co_spawn(rt.executor(), racers[i].pair("racer-" + std::to_string(i)), asio::use_future));
    int won = 0;
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        auto got = answer.get();
        if (got)
            ++won;
        else
            EXPECT_EQ(got.error().message, "unauthorized");
    }
    EXPECT_EQ(won, 1);

    // Codes are for device keys only.
    const auto unused = beside->new_pairing_code();
    ASSERT_TRUE(unused);
    auto bare = qov::testing::loopback::make_state(nullptr, spool, hub);
    bare.trust_store = trust;
    EXPECT_EQ(handle(bare, rpc::Pair{*unused, "phone-d"}, key_a.public_key()),
              proto::Response(result::Error{"unauthorized"}));

    // Only hashes of codes are kept.
    const std::string kept = qov::testing::read_file(folder.path() / "pairing-codes.json");
    for (const auto& given : {*code, *second, *late, *raced, *unused}) EXPECT_EQ(kept.find(given), std::string::npos);
}

// Where only pairing codes pair: each step is one call (or one act of the operator) and what the phone is told,
// in order, with the reason the host's log gives for refusals.
class CodesOnly : public DeviceKeys {
protected:
    void SetUp() override {
        state.token_pairing = false;
        DeviceKeys::SetUp();
    }
};

TEST_F(CodesOnly, the_trust_rules_hold_call_by_call) {
    auto beside = open_trust();
    std::map<std::string, std::string> held;  // what a step presents, by its name in the table
    for (const char* code : {"code-1", "code-2", "code-3", "code-4"}) {
        auto made = beside->new_pairing_code();
        ASSERT_TRUE(made) << made.error().message;
        held[code] = *made;
    }
    held["token"] = std::string(FIRST_TOKEN);
    held["wrong"] = "nopes";
    held["empty"] = "";
    const p2p::SecretKey key_c = p2p::SecretKey::generate();
    std::map<char, LinkClient> phones;
    phones.emplace('a', phone(key_a, ""));
    phones.emplace('b', phone(key_b, ""));
    phones.emplace('c', phone(key_c, ""));

    enum class Act { pair, ping, drain, unpair, release, rotate, expire };
    struct Step {
        const char* what;
        Act act;
        char key;
        std::string name;     // the device paired, drained, unpaired or released
        std::string present;  // a name in `held`, or "cred-X" for the credential handed to phone X
        std::string told;     // "" for success, else the error text the phone gets
        std::string logged;   // a part of the log line of a refusal
    };
    const std::string taken_a = "device phone-a is paired with another key";
    const std::string second_name =
        "this phone's key is paired as device phone-a; the host's operator unpairs it before it pairs another name";
    const std::string kept_a = "device phone-a was unpaired; its name is kept until the host's operator releases it";
    const std::vector<Step> steps{
        {"pair with a code", Act::pair, 'a', "phone-a", "code-1", "", ""},
        {"call with the credential", Act::ping, 'a', "", "cred-a", "", ""},
        {"the used code is no credential", Act::ping, 'a', "", "code-1", "unauthorized", "wrong credential"},
        {"the token is no credential here", Act::ping, 'a', "", "token", "unauthorized", "wrong credential"},
        {"a wrong credential", Act::ping, 'a', "", "wrong", "unauthorized", "wrong credential for device phone-a"},
        {"an empty credential", Act::ping, 'a', "", "empty", "unauthorized", "wrong credential"},
        {"a stranger's call", Act::ping, 'c', "", "cred-a", "unauthorized", "key not paired"},
        {"retried pair, same code", Act::pair, 'a', "phone-a", "code-1", "", ""},
        {"the credential it replaced", Act::ping, 'a', "", "cred-a-first", "unauthorized", "wrong credential"},
        {"re-pair with the credential", Act::pair, 'a', "phone-a", "cred-a", "", ""},
        {"a second name for the key", Act::pair, 'a', "phone-a2", "code-2", second_name, "paired as device phone-a"},
        {"a name bound to another key", Act::pair, 'b', "phone-a", "code-2", taken_a, taken_a},
        {"a used code", Act::pair, 'b', "phone-b", "code-1", "unauthorized", "already used (by device phone-a)"},
        {"the token does not pair", Act::pair, 'b', "phone-b", "token", "unauthorized", "token does not pair"},
        {"an unknown code", Act::pair, 'b', "phone-b", "wrong", "unauthorized", "unknown pairing code"},
        {"the code left open pairs", Act::pair, 'b', "phone-b", "code-2", "", ""},
        {"a drain of another's spool", Act::drain, 'b', "phone-a", "cred-b", "unauthorized", "another device"},
        {"rotation", Act::rotate, ' ', "", "", "", ""},
        {"credentials outlive it", Act::ping, 'a', "", "cred-a", "", ""},
        {"unpair", Act::unpair, ' ', "phone-a", "", "", ""},
        {"an unpaired key", Act::ping, 'a', "", "cred-a", "unauthorized", "key of unpaired device phone-a"},
        {"its name is kept", Act::pair, 'c', "phone-a", "code-3", kept_a, ""},
        {"even for its own key", Act::pair, 'a', "phone-a", "code-3", kept_a, ""},
        {"the operator releases it", Act::release, ' ', "phone-a", "", "", ""},
        {"then a code pairs it", Act::pair, 'c', "phone-a", "code-3", "", ""},
        {"a name too long", Act::pair, 'b', std::string(129, 'n'), "code-4", "device name longer than 128 bytes", ""},
        {"code-4 runs out", Act::expire, ' ', "", "", "", ""},
        {"an expired code", Act::pair, 'a', "phone-x", "code-4", "unauthorized", "pairing code expired"},
    };
    std::map<std::string, std::string> credentials;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const std::size_t log_before = logged().size();
        std::string presented;
        if (step.present.starts_with("cred-"))
            presented = credentials[step.present.substr(5)];
        else if (!step.present.empty())
            presented = held.at(step.present);
        Result<proto::Response> answer = proto::Response(result::Pong{});
        switch (step.act) {
            case Act::pair: answer = rt.run(phones.at(step.key).exchange(rpc::Pair{presented, step.name})); break;
            case Act::ping: answer = rt.run(phones.at(step.key).exchange(rpc::Ping{presented})); break;
            case Act::drain:
                answer = rt.run(phones.at(step.key).exchange(rpc::SpoolDrain{presented, step.name}));
                break;
            case Act::unpair:
                ASSERT_EQ(beside->unpair(step.name), Result<bool>(true));
                // The host closes the unpaired key's connection (phone-a is key a's) as it notices: a call
                // must not race that.
                for (int i = 0; i < 200 && phones.at('a').connected(); ++i) std::this_thread::sleep_for(10ms);
                break;
            case Act::release: ASSERT_EQ(beside->release(step.name), Result<bool>(true)); break;
            case Act::rotate: ASSERT_TRUE(beside->rotate_token()); break;
            case Act::expire: now += std::chrono::milliseconds(TrustStore::CODE_LIFETIME).count(); break;
        }
        ASSERT_TRUE(answer) << answer.error().message;
        const auto* error = std::get_if<result::Error>(&*answer);
        EXPECT_EQ(error ? error->message : "", step.told);
        if (auto* paired = std::get_if<result::Paired>(&*answer); paired && paired->token) {
            const std::string who(1, step.key);
            if (credentials.contains(who)) credentials[who + "-first"] = credentials[who];
            credentials[who] = *paired->token;
        }
        if (!step.logged.empty()) {
            // Refusals are logged with their reason, which an "unauthorized" phone is not told.
            for (int i = 0; i < 200 && logged().size() == log_before; ++i) std::this_thread::sleep_for(5ms);
            EXPECT_NE(logged().find(step.logged, log_before), std::string::npos) << logged().substr(log_before);
        }
    }
    // The lasting token never left the host, and the trust files hold hashes, never a credential.
    const std::string devices = qov::testing::read_file(folder.path() / "devices.json");
    for (const auto& [who, credential] : credentials) EXPECT_EQ(devices.find(credential), std::string::npos) << who;
}

TEST_F(DeviceKeys, the_devices_file_is_private_kept_and_seen_times_are_bounded) {
    ASSERT_TRUE(trust->pair("phone-a", key_a.public_key(), FIRST_TOKEN, FIRST_TOKEN, true));
    const fs::path file = folder.path() / "devices.json";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Calls move the time in memory only; a flush writes the times that moved by the interval or more, and
    // the flush at the host's stop every time that moved.
    const std::string written = qov::testing::read_file(file);
    auto seen_on_disk = [this] {
        auto reopened = open_trust()->devices();
        return reopened && reopened->size() == 1 ? (*reopened)[0].last_seen_ms : -1;
    };
    now += 1000;
    trust->seen(key_a.public_key());
    trust->flush_seen();
    EXPECT_EQ(qov::testing::read_file(file), written);
    ASSERT_TRUE(trust->devices());
    EXPECT_EQ((*trust->devices())[0].last_seen_ms, now.load()) << "the host tells its own time";
    now += std::chrono::milliseconds(TrustStore::SEEN_WRITE_INTERVAL).count();
    trust->seen(key_a.public_key());
    EXPECT_EQ(qov::testing::read_file(file), written);
    trust->flush_seen();
    EXPECT_EQ(seen_on_disk(), now.load());
    now += 1000;
    trust->seen(key_a.public_key());
    trust->flush_seen(true);
    EXPECT_EQ(seen_on_disk(), now.load());

    auto reopened = open_trust()->devices();
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->size(), 1u);
    EXPECT_EQ((*reopened)[0].name, "phone-a");
    EXPECT_EQ((*reopened)[0].key, key_a.public_key());
    EXPECT_EQ((*reopened)[0].paired_ms, START_MS);

    // What a writer killed before its rename left: removed at the next start once it is old.
    const fs::path left = folder.path() / ".commit-Ab12Cd";
    std::ofstream(left) << "partial";
    fs::last_write_time(left, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const fs::path young = folder.path() / ".commit-Ef34Gh";
    std::ofstream(young) << "in progress";
    ASSERT_TRUE(open_trust());
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(young));

    // A damaged file at start is an error, not an empty list.
    std::ofstream(file) << "{\"devices\":[{\"name\":1}]}";
    EXPECT_FALSE(TrustStore::open(folder.path()));
}

}  // namespace
}  // namespace qov::host
