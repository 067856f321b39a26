/*
 * Runs a table of send outcomes through one loop, checking the word and the success flag each
 * reports.
 */
#include <qov/host/send_outcome.hpp>

#include <gtest/gtest.h>

namespace qov::host {
namespace {

TEST(SendOutcome, WordsAndSuccess) {
    struct Case {
        SendOutcome outcome;
        // For a failure, "error: " and then its message unescaped: quotes, backslash and trailing
        // space stay, and an empty message leaves just the prefix.
        std::string word;
        bool success;
    };
    const Case cases[] = {
        {SendOutcome::sent(), "sent", true},
        {SendOutcome::sent_wan(), "sent-wan", true},
        {SendOutcome::queued(), "queued", true},
        {SendOutcome::queued_idle_only(), "queued-idle-only", true},
        {SendOutcome::deferred(), "deferred", true},
        {SendOutcome::accepted(), "accepted", true},
        {SendOutcome::no_perch(), "no-perch", false},
        {SendOutcome::failed("perch offline: \"x\"\\ "), "error: perch offline: \"x\"\\ ", false},
        {SendOutcome::failed(""), "error: ", false},
    };
    for (const auto& c : cases) {
        // A failed EXPECT lets the loop go on, so the trace tells which row it came from.
        SCOPED_TRACE(c.word);
        EXPECT_EQ(c.outcome.as_word(), c.word);
        EXPECT_EQ(c.outcome.is_success(), c.success);
    }
}

}  // namespace
}  // namespace qov::host
