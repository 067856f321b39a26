// Device keys, pairing codes, unpairing and token rotation: a link server on loopback with real trust
// files in a fresh folder, and phones that are LinkClients with keys of their own. A second TrustStore on
// the same folder stands for link-host run beside the server (pairing, unpair, rotate).

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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
        auto state = qov::testing::loopback::make_state(*history_store, spool, hub);
        state.token = "not-the-token-file's";
        state.trust = TrustMode::device_keys;
        state.trust_store = trust;

        auto builder = p2p::Endpoint::builder();
        builder.secret_key(p2p::SecretKey::generate())
            .alpns({std::string(proto::ALPN)})
            .bind_addr(qov::testing::loopback_any);
        auto bound = rt.run(builder.bind());
        if (!bound) throw std::runtime_error("bind: " + bound.error().message);
        endpoint = *bound;
        asio::co_spawn(rt.executor(), serve(endpoint, std::move(state)), asio::detached);
    }
    ~DeviceKeys() override { endpoint.close(); }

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
    qov::testing::Runtime rt;
    std::atomic<std::int64_t> now{START_MS};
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
    EXPECT_EQ(*paired, (result::Paired{"mobile-gw", "1.1.0"}));  // a phone with the token is not sent it
    ASSERT_TRUE(rt.run(b.pair("phone-b")));

    ASSERT_TRUE(spool->append("phone-a", proto::SpoolEntry{"m-1", 1, "agent", "msg", "for a", std::nullopt}));
    EXPECT_EQ(refusal_of(rt.run(b.drain("phone-a"))), "unauthorized");
    auto drained = rt.run(a.drain("phone-a"));
    ASSERT_TRUE(drained) << drained.error().message;
    ASSERT_EQ(drained->entries.size(), 1u);
    EXPECT_EQ(drained->entries[0].body, "for a");
    EXPECT_TRUE(rt.run(b.drain("phone-b")));

    // A name stays with the key it was paired with; that key may pair it again.
    EXPECT_EQ(refusal_of(rt.run(b.pair("phone-a"))), "device phone-a is paired with another key");
    EXPECT_EQ(refusal_of(rt.run(a.pair("phone-a"))), "");
    // Pair itself always needs the token (or a code), even from a paired key.
    auto a_without_token = phone(key_a, "wrong");
    EXPECT_EQ(refusal_of(rt.run(a_without_token.pair("phone-a2"))), "unauthorized");
    // Once paired, the key is the credential: the token of other calls is not looked at.
    EXPECT_EQ(refusal_of(rt.run(a_without_token.ping())), "");

    // A caller without a connection has no key to show.
    auto state = qov::testing::loopback::make_state(nullptr, spool, hub);
    state.trust = TrustMode::device_keys;
    state.trust_store = trust;
    EXPECT_EQ(handle(state, rpc::Ping{std::string(FIRST_TOKEN)}), proto::Response(result::Error{"unauthorized"}));
    EXPECT_EQ(handle(state, rpc::Ping{std::string(FIRST_TOKEN)}, key_a.public_key()), proto::Response(result::Pong{}));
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

    // A rotated token applies from the next Pair; paired phones go on by their key.
    ASSERT_TRUE(beside->rotate_token());
    const std::string rotated = *beside->token();
    EXPECT_NE(rotated, FIRST_TOKEN);
    EXPECT_EQ(refusal_of(rt.run(b.ping())), "");
    auto c_old = phone(p2p::SecretKey::generate(), std::string(FIRST_TOKEN));
    EXPECT_EQ(refusal_of(rt.run(c_old.pair("phone-c"))), "unauthorized");
    auto c_new = phone(key_a, rotated);
    EXPECT_EQ(refusal_of(rt.run(c_new.pair("phone-a"))), "");  // the unpaired name is free again
    EXPECT_EQ(refusal_of(rt.run(c_new.ping())), "");

    // With the token alone the rotation applies to every call.
    auto state = qov::testing::loopback::make_state(nullptr, spool, hub);
    state.trust_store = trust;
    EXPECT_EQ(handle(state, rpc::Ping{rotated}), proto::Response(result::Pong{}));
    EXPECT_EQ(handle(state, rpc::Ping{std::string(FIRST_TOKEN)}), proto::Response(result::Error{"unauthorized"}));
}

TEST_F(DeviceKeys, a_pairing_code_pairs_one_phone_once_within_its_life) {
    auto beside = open_trust();
    const auto code = beside->new_pairing_code();
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(code->size(), 16u);

    auto a = phone(key_a, *code);
    auto paired = rt.run(a.pair("phone-a"));
    ASSERT_TRUE(paired) << paired.error().message;
    EXPECT_EQ(paired->token, std::optional<std::string>(std::string(FIRST_TOKEN)));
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
    auto state = qov::testing::loopback::make_state(nullptr, spool, hub);
    state.trust_store = trust;
    EXPECT_EQ(handle(state, rpc::Pair{*unused, "phone-d"}, key_a.public_key()),
              proto::Response(result::Error{"unauthorized"}));

    // Only hashes of codes are kept.
    const std::string kept = qov::testing::read_file(folder.path() / "pairing-codes.json");
    for (const auto& given : {*code, *second, *late, *raced, *unused}) EXPECT_EQ(kept.find(given), std::string::npos);
}

TEST_F(DeviceKeys, the_devices_file_is_private_kept_and_seen_times_are_bounded) {
    ASSERT_TRUE(trust->pair("phone-a", key_a.public_key(), std::nullopt));
    const fs::path file = folder.path() / "devices.json";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Calls within the interval move nothing on disk; the first after it writes the time.
    const std::string written = qov::testing::read_file(file);
    now += 1000;
    trust->seen(key_a.public_key());
    EXPECT_EQ(qov::testing::read_file(file), written);
    now += std::chrono::milliseconds(TrustStore::SEEN_WRITE_INTERVAL).count();
    trust->seen(key_a.public_key());

    auto reopened = open_trust()->devices();
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->size(), 1u);
    EXPECT_EQ((*reopened)[0].name, "phone-a");
    EXPECT_EQ((*reopened)[0].key, key_a.public_key());
    EXPECT_EQ((*reopened)[0].paired_ms, START_MS);
    EXPECT_EQ((*reopened)[0].last_seen_ms, now.load());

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
