#include <qov/p2p/key.hpp>
#include <qov/p2p/node_addr.hpp>

#include <gtest/gtest.h>

namespace qov::p2p {
namespace {

TEST(SecretKey, RoundTripsThroughBytesAndDerivesTheSamePublicKey) {
    auto a = SecretKey::generate();
    auto bytes = a.to_bytes();
    auto b = SecretKey::from_bytes(bytes);
    ASSERT_TRUE(b.has_value()) << b.error().message;
    EXPECT_EQ(a.public_key(), b->public_key());
    EXPECT_NE(a.public_key(), SecretKey::generate().public_key());
}

TEST(SecretKey, KnownVectorFromRfc8032) {
    // RFC 8032 section 7.1, test 1.
    const std::uint8_t seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                   0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                   0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    auto key = SecretKey::from_bytes(seed);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->public_key().to_string(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(SecretKey, RejectsWrongLength) {
    std::uint8_t short_key[31] = {};
    auto r = SecretKey::from_bytes(short_key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid secret key: expected 32 bytes, got 31");
}

TEST(PublicKey, ParsesItsOwnTextAndRejectsBadInput) {
    auto k = SecretKey::generate().public_key();
    auto text = k.to_string();
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(PublicKey::parse(text), k);

    struct Case {
        std::string input, error;
    };
    for (const auto& c : std::vector<Case>{
             {"", "invalid endpoint id: expected 64 hex digits, got 0 characters"},
             {std::string(63, 'a'), "invalid endpoint id: expected 64 hex digits, got 63 characters"},
             {std::string(62, 'a') + "zz", "invalid endpoint id: not a hex digit at position 62"},
         }) {
        auto r = PublicKey::parse(c.input);
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_EQ(r.error().code, make_error_code(errc::invalid_data));
    }
}

TEST(NodeAddr, TextFormRoundTrips) {
    namespace ip = boost::asio::ip;
    NodeAddr a{SecretKey::generate().public_key(),
               {{ip::make_address("127.0.0.1"), 4433}, {ip::make_address("::1"), 5}}};
    auto text = a.to_string();
    EXPECT_EQ(text, a.id.to_string() + "@127.0.0.1:4433,[::1]:5");
    EXPECT_EQ(NodeAddr::parse(text), a);
    NodeAddr bare{a.id, {}};
    EXPECT_EQ(bare.to_string(), a.id.to_string());
    EXPECT_EQ(NodeAddr::parse(bare.to_string()), bare);
}

TEST(NodeAddr, RejectsMalformedAddresses) {
    auto id = SecretKey::generate().public_key().to_string();
    for (const std::string& bad : std::vector<std::string>{id + "@", id + "@127.0.0.1", id + "@127.0.0.1:70000", id + "@::1:5", id + "@[::1]5",
                            id + "@localhost:5", id + "@127.0.0.1:5,", "xyz@127.0.0.1:5"}) {
        auto r = NodeAddr::parse(bad);
        EXPECT_FALSE(r.has_value()) << bad;
    }
}

}  // namespace
}  // namespace qov::p2p
