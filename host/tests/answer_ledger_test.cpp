#include "answer_ledger.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <qov/testing/harness.hpp>

namespace {

using qov::host::detail::AnswerBudget;
using qov::host::detail::AnswerLedger;

// Which answers a ledger gives up, in order, as answers of two keys and three connections come in.
TEST(AnswerLedger, GivesUpTheOldestAnswersOfTheConnectionOrKeyOverItsBudget) {
    const auto a = qov::p2p::SecretKey::generate().public_key();
    const auto b = qov::p2p::SecretKey::generate().public_key();
    auto ledger = std::make_shared<AnswerLedger>(AnswerBudget{.per_connection = 100, .per_key = 140});
    std::vector<std::string> given_up;
    std::vector<AnswerLedger::Entry> held;
    auto enter = [&](const qov::p2p::PublicKey& key, std::uint64_t connection, std::size_t bytes, std::string name) {
        held.push_back(ledger->enter(key, connection, bytes, [&given_up, name] { given_up.push_back(name); }));
    };
    enter(a, 1, 60, "a1-first");
    enter(b, 9, 90, "b9");
    enter(a, 1, 30, "a1-second");
    EXPECT_EQ(given_up, std::vector<std::string>{});
    // Connection 1 over 100: its oldest answer goes, not the other key's.
    enter(a, 1, 20, "a1-third");
    EXPECT_EQ(given_up, std::vector<std::string>{"a1-first"});
    EXPECT_EQ(ledger->held_by_connection(1), 50u);
    // Key a over 140 through another connection: the oldest of the key goes, whichever its connection.
    enter(a, 2, 70, "a2");
    enter(a, 2, 30, "a2-small");
    EXPECT_EQ(given_up, (std::vector<std::string>{"a1-first", "a1-second"}));
    EXPECT_EQ(ledger->held_by_key(a), 120u);
    EXPECT_EQ(ledger->held_by_connection(1), 20u);
    EXPECT_EQ(ledger->held_by_key(b), 90u);
    // An answer larger than the budget alone is given up at once.
    enter(b, 9, 101, "b9-huge");
    EXPECT_EQ(given_up.back(), "b9-huge");
    EXPECT_EQ(ledger->held_by_key(b), 0u);  // b9 went first, being older
    // Acknowledged answers leave the ledger, their bytes with them.
    held.clear();
    EXPECT_EQ(ledger->held_by_key(a), 0u);
    EXPECT_EQ(ledger->held_by_connection(2), 0u);
}

// A key has at most its number of large calls under way; the next waits for one to end, and other keys
// are not held up meanwhile.
TEST(AnswerLedger, AKeyHasAtMostItsLargeCallsUnderWay) {
    using namespace std::chrono_literals;
    qov::testing::Runtime rt;
    const auto a = qov::p2p::SecretKey::generate().public_key();
    const auto b = qov::p2p::SecretKey::generate().public_key();
    auto ledger =
        std::make_shared<AnswerLedger>(AnswerBudget{.per_connection = 100, .per_key = 100, .large_calls_per_key = 2});
    std::vector<AnswerLedger::Slot> held;
    held.push_back(rt.run(ledger->take_slot(a)));
    held.push_back(rt.run(ledger->take_slot(a)));
    auto third = boost::asio::co_spawn(rt.executor(), ledger->take_slot(a), boost::asio::use_future);
    EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
    const AnswerLedger::Slot other = rt.run(ledger->take_slot(b));
    held.pop_back();
    ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
    held.push_back(third.get());
}

}  // namespace
