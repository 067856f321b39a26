// The pairing URI's writer and reader.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qov/client/key_file.hpp>
#include <qov/client/pairing_uri.hpp>

namespace qov::client {
namespace {

// A valid id, being 64 hex digits; dropping one character makes it a wrong one of 63.
const std::string ID(64, 'a');

// One IPv4 and one IPv6 address, so that both a repeated addr and the escaping of brackets are
// exercised.
PairingUri example() {
    auto host = p2p::NodeAddr::parse(ID + "@127.0.0.1:4433,[::1]:4434");
    EXPECT_TRUE(host);
    return PairingUri{*host, "abcdefgh23456789"};
}

TEST(PairingUri, is_written_escaped_and_read_back) {
    const std::string uri = format_pairing_uri(example());
    // Fixes the exact output: upper-case hex digits, plain colons, addresses in the record's order
    // and the code last.
    EXPECT_EQ(uri, "qov-link:?id=" + ID + "&addr=127.0.0.1:4433&addr=%5B::1%5D:4434&code=abcdefgh23456789");
    auto back = parse_pairing_uri(uri);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->host, example().host);
    EXPECT_EQ(back->code, example().code);

    // What other writers may do: brackets as they are, escapes of any character, other order, other
    // names, a fragment, the scheme in capitals.
    const std::vector<std::string> alike{
        "qov-link:?id=" + ID + "&addr=127.0.0.1:4433&addr=[::1]:4434&code=abcdefgh23456789",
        "QOV-LINK:?code=%61bcdefgh23456789&addr=127.0.0.1%3A4433&future=1&&addr=%5b::1%5d:4434&id=" + ID + "#x",
    };
    // In the second text "%61" stands for "a", "&&" leaves an empty part, and "future" is a name
    // the reader skips. Both must give the same host and code as the writer's own form.
    for (const auto& text : alike) {
        auto read = parse_pairing_uri(text);
        ASSERT_TRUE(read) << text << ": " << read.error().message;
        EXPECT_EQ(read->host, example().host) << text;
        EXPECT_EQ(read->code, example().code) << text;
    }
}

// Each text must be refused with a message that contains the expected reason and never the pairing
// code, so a new error that quotes a raw part or the whole URI fails here.
TEST(PairingUri, refuses_what_is_not_one_and_says_why_without_the_code) {
    // Both pieces begin with "&" to be appended after the id; a case that puts one first drops
    // that character with substr(1).
    const std::string addr = "&addr=127.0.0.1:4433";
    const std::string code = "&code=secretcode";
    struct Case {
        std::string text;
        std::string why;
    };
    // The two escape cases fail differently: "%2" ends before its second digit, while "%G1" has
    // its length but "G" is no hex digit. The last case has no "=" at all, unlike "&code=", whose
    // value is there but empty.
    const std::vector<Case> cases{
        {"", "does not start with"},
        {"https://host/?id=" + ID + addr + code, "does not start with"},
        {"qov-link:id=" + ID + addr + code, "no \"?\""},
        {"qov-link:?" + addr.substr(1) + code, "no id"},
        {"qov-link:?id=" + ID + addr, "no code"},
        {"qov-link:?id=" + ID + code, "no addr"},
        {"qov-link:?id=" + ID.substr(1) + addr + code, "id is not 64 hex digits"},
        {"qov-link:?id=" + ID + "&id=" + ID + addr + code, "id given twice"},
        {"qov-link:?id=" + ID + addr + code + code, "code given twice"},
        {"qov-link:?id=" + ID + addr + "&code=", "the code is empty"},
        {"qov-link:?id=" + ID + "&addr=localhost:4433" + code, "is not ADDRESS:PORT"},
        {"qov-link:?id=" + ID + "&addr=127.0.0.1" + code, "is not ADDRESS:PORT"},
        {"qov-link:?id=" + ID + addr + "&code=secretcode%2", "bad %-escape in code"},
        {"qov-link:?id=" + ID + addr + "&code=secretcode%G1", "bad %-escape in code"},
        {"qov-link:?id=" + ID + addr + "&code", "has no value"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_pairing_uri(c.text);
        // Stops at a text that was wrongly accepted, because error() below may be read only from a
        // failed result.
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_NE(parsed.error().message.find(c.why), std::string::npos) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(parsed.error().message.find("secretcode"), std::string::npos) << parsed.error().message;
    }
}

}  // namespace
}  // namespace qov::client
