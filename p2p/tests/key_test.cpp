#include <qov/p2p/key.hpp>
#include <qov/p2p/node_addr.hpp>

#include "tls.hpp"

#include <gnutls/x509.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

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

// A self-signed certificate for a fresh key of `algo`, as DER, and the key GnuTLS reads from it.
struct Cert {
    std::vector<std::uint8_t> der;
    std::vector<std::uint8_t> key;  // the raw public key (x) as GnuTLS exports it
};

Cert make_cert(gnutls_pk_algorithm_t algo, unsigned bits) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
    EXPECT_EQ(gnutls_x509_privkey_generate(key, algo, bits, 0), 0);
    EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
    const std::uint8_t serial[] = {0x01, 0x02};
    const std::string cn =
        "a rather long common name, so that a length takes two bytes somewhere: " + std::string(200, 'x');
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(crt, std::time(nullptr));
    gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 3600);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), static_cast<unsigned>(cn.size()));
    gnutls_x509_crt_set_key(crt, key);
    EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0), 0);
    gnutls_datum_t der{}, x{};
    EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), 0);
    gnutls_ecc_curve_t curve{};
    Cert out{{der.data, der.data + der.size}, {}};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, nullptr) == 0) out.key.assign(x.data, x.data + x.size);
    gnutls_free(der.data);
    gnutls_free(x.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return out;
}

// The endpoint reads a peer's key straight from the certificate's DER: it must find the key GnuTLS finds,
// and find nothing in a certificate of another kind of key or one cut short anywhere.
TEST(CertificateKey, ReadsTheKeyGnuTlsReadsAndNothingElse) {
    for (int i = 0; i < 4; ++i) {
        auto cert = make_cert(GNUTLS_PK_EDDSA_ED25519, 256);
        ASSERT_EQ(cert.key.size(), 32u);
        auto key = detail::ed25519_key_in_certificate(cert.der);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(std::memcmp(key->bytes().data(), cert.key.data(), 32), 0);
        for (std::size_t n = 0; n < cert.der.size(); ++n)
            EXPECT_FALSE(detail::ed25519_key_in_certificate(std::span(cert.der.data(), n)).has_value()) << n;
    }
    auto p256 = make_cert(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
    EXPECT_FALSE(detail::ed25519_key_in_certificate(p256.der).has_value());
    EXPECT_FALSE(detail::ed25519_key_in_certificate({}).has_value());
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
    for (const std::string& bad :
         std::vector<std::string>{id + "@", id + "@127.0.0.1", id + "@127.0.0.1:70000", id + "@::1:5", id + "@[::1]5",
                                  id + "@localhost:5", id + "@127.0.0.1:5,", "xyz@127.0.0.1:5"}) {
        auto r = NodeAddr::parse(bad);
        EXPECT_FALSE(r.has_value()) << bad;
    }
}

}  // namespace
}  // namespace qov::p2p
