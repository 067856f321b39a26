/*
 * Checks that keys, the certificates that carry them and node addresses come back unchanged from
 * their encoded forms, and that damaged or foreign input is refused. GnuTLS serves as the
 * reference: make_cert and spki_of have it write DER for a fresh key and export that key raw, and
 * the endpoint's own DER readers must agree with it byte for byte. TlsPair then runs a client and
 * a server handshake in one thread over two in-memory queues, to see which kind of credential each
 * end presents and whose key is read from it.
 */
#include <qov/p2p/key.hpp>
#include <qov/p2p/node_addr.hpp>

#include "tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

namespace qov::p2p {
namespace {

TEST(SecretKey, RoundTripsThroughBytesAndDerivesTheSamePublicKey) {
    auto a = SecretKey::generate();
    auto bytes = a.to_bytes();
    auto b = SecretKey::from_bytes(bytes);
    ASSERT_TRUE(b.has_value()) << b.error().message;
    EXPECT_EQ(a.public_key(), b->public_key());
    // A generator that returned one fixed key would pass the round trip above; a second, different
    // key rules that out.
    EXPECT_NE(a.public_key(), SecretKey::generate().public_key());
}

TEST(SecretKey, KnownVectorFromRfc8032) {
    // RFC 8032 section 7.1, test 1.
    const std::uint8_t seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                   0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                   0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    // The round trip test cannot notice a derivation that is wrong in the same way both times. A
    // published seed with its published public key can.
    auto key = SecretKey::from_bytes(seed);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->public_key().to_string(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(SecretKey, RejectsWrongLength) {
    // One byte short of the 32 needed; the array's length travels with it, which is how the
    // message can report 31.
    std::uint8_t short_key[31] = {};
    auto r = SecretKey::from_bytes(short_key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "invalid secret key: expected 32 bytes, got 31");
}

TEST(PublicKey, ParsesItsOwnTextAndRejectsBadInput) {
    auto k = SecretKey::generate().public_key();
    auto text = k.to_string();
    // Two hex digits for each of the key's 32 bytes, and on the next line lower case only.
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(PublicKey::parse(text), k);

    struct Case {
        std::string input, error;
    };
    // The first two inputs fail on length alone. The third has the full 64 characters (62 + 2), so
    // it gets past the length check and fails on the digits; the position counts from zero, so the
    // first z is at 62.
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

// Builds, signs and exports the certificate, then releases every GnuTLS object, so the caller
// holds plain copies. The checks are EXPECT_ because an ASSERT_ can only be used in a function
// returning void.
Cert make_cert(gnutls_pk_algorithm_t algo, unsigned bits) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
    EXPECT_EQ(gnutls_x509_privkey_generate(key, algo, bits, 0), 0);
    EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
    const std::uint8_t serial[] = {0x01, 0x02};
    // The name comes to 271 bytes (71 of text and 200 of x). DER writes a length up to 127 in a
    // single byte, but one above 255 as a marker followed by two bytes, so a reader that handles
    // only short lengths fails here.
    const std::string cn =
        "a rather long common name, so that a length takes two bytes somewhere: " + std::string(200, 'x');
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(crt, std::time(nullptr));
    gnutls_x509_crt_set_expiration_time(crt, std::time(nullptr) + 3600);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), static_cast<unsigned>(cn.size()));
    gnutls_x509_crt_set_key(crt, key);
    // Subject and issuer are the same certificate, which makes it self-signed. Signing follows all
    // the setters because the signature covers the fields they fill in.
    EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0), 0);
    gnutls_datum_t der{}, x{};
    EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), 0);
    gnutls_ecc_curve_t curve{};
    // The bytes are copied here because the buffer belongs to GnuTLS and is freed a few lines
    // below.
    Cert out{{der.data, der.data + der.size}, {}};
    // An Ed25519 key has just the one coordinate, so y is not asked for. If the export fails, the
    // key stays empty and the caller's size check catches it.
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
    // Each pass has a fresh key and signature, so the reader meets different bytes each time.
    for (int i = 0; i < 4; ++i) {
        auto cert = make_cert(GNUTLS_PK_EDDSA_ED25519, 256);
        ASSERT_EQ(cert.key.size(), 32u);
        auto key = detail::ed25519_key_in_certificate(cert.der);
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(std::memcmp(key->bytes().data(), cert.key.data(), 32), 0);
        // Tries every proper prefix, from 0 bytes up to one less than the whole. Even a cut in the
        // signature, well after the key, must give no key.
        for (std::size_t n = 0; n < cert.der.size(); ++n)
            EXPECT_FALSE(detail::ed25519_key_in_certificate(std::span(cert.der.data(), n)).has_value()) << n;
    }
    // For ECDSA the bits argument can carry a curve instead of a size; the macro packs it in.
    auto p256 = make_cert(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
    EXPECT_FALSE(detail::ed25519_key_in_certificate(p256.der).has_value());
    EXPECT_FALSE(detail::ed25519_key_in_certificate({}).has_value());
}

// A raw public key is read only if it is exactly an Ed25519 SubjectPublicKeyInfo: the one GnuTLS writes for
// the key, not one cut short or followed by anything, not another kind of key, not a certificate.
TEST(RawPublicKey, ReadsExactlyAnEd25519KeyInfo) {
    // Returns the key's SubjectPublicKeyInfo in DER first and the raw key second, both copied out
    // before GnuTLS's buffers are freed.
    auto spki_of = [](gnutls_pk_algorithm_t algo, unsigned bits) {
        gnutls_privkey_t priv = nullptr;
        gnutls_pubkey_t pub = nullptr;
        EXPECT_EQ(gnutls_privkey_init(&priv), 0);
        EXPECT_EQ(gnutls_privkey_generate(priv, algo, bits, 0), 0);
        EXPECT_EQ(gnutls_pubkey_init(&pub), 0);
        EXPECT_EQ(gnutls_pubkey_import_privkey(pub, priv, 0, 0), 0);
        gnutls_datum_t der{}, x{};
        EXPECT_EQ(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &der), 0);
        std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> out{{der.data, der.data + der.size}, {}};
        if (gnutls_pubkey_export_ecc_raw(pub, nullptr, &x, nullptr) == 0) out.second.assign(x.data, x.data + x.size);
        gnutls_free(der.data);
        gnutls_free(x.data);
        gnutls_pubkey_deinit(pub);
        gnutls_privkey_deinit(priv);
        return out;
    };
    auto [spki, key] = spki_of(GNUTLS_PK_EDDSA_ED25519, 256);
    ASSERT_EQ(key.size(), 32u);
    auto read = detail::ed25519_key_in_spki(spki);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::memcmp(read->bytes().data(), key.data(), 32), 0);
    for (std::size_t n = 0; n < spki.size(); ++n)
        EXPECT_FALSE(detail::ed25519_key_in_spki(std::span(spki.data(), n)).has_value()) << n;
    // A single zero byte after a complete structure is enough to be refused, so the reader has to
    // check that it used up all its input.
    auto longer = spki;
    longer.push_back(0);
    EXPECT_FALSE(detail::ed25519_key_in_spki(longer).has_value());
    EXPECT_FALSE(
        detail::ed25519_key_in_spki(spki_of(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1)).first)
            .has_value());
    // This certificate has an Ed25519 key info inside it, but the input as a whole is not one, so
    // the reader must not go searching for it.
    EXPECT_FALSE(detail::ed25519_key_in_spki(make_cert(GNUTLS_PK_EDDSA_ED25519, 256).der).has_value());
}

// Two TLS sessions set up as endpoints set theirs up (credentials, flags, priorities), talking over memory.
class TlsPair {
public:
    struct Side {
        // Evaluated anew for each Side that does not name a key, so two default sides have
        // different identities.
        SecretKey key = SecretKey::generate();
        bool raw_public_keys = true;
        const char* priority = nullptr;  // another peer's priority string instead of ours
    };

    // Index 0 is the client and 1 the server in all three member arrays. The sessions keep
    // pointers into those arrays, so a pair has to stay where it was built.
    TlsPair(const Side& client, const Side& server) {
        for (int i = 0; i < 2; ++i) {
            const bool is_server = i == 1;
            const Side& side = is_server ? server : client;
            auto cred = detail::make_credentials(side.key, side.raw_public_keys);
            EXPECT_TRUE(cred.has_value());
            if (!cred) return;
            // Moved into the member before anything points at it: the session stores only a
            // pointer to its credentials, and the hook below is given this address too.
            cred_[i] = std::move(*cred);
            gnutls_session_t s = nullptr;
            EXPECT_EQ(gnutls_init(&s, detail::session_flags(is_server, false, side.raw_public_keys)), 0);
            session_[i].reset(s);
            if (side.priority)
                EXPECT_EQ(gnutls_priority_set_direct(s, side.priority, nullptr), 0);
            else
                EXPECT_EQ(gnutls_priority_set(s, detail::session_priority(side.raw_public_keys)), 0);
            EXPECT_EQ(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_[i].initial()), 0);
            if (!is_server) {
                // As an endpoint's client does when its server asks for a certificate.
                gnutls_session_set_ptr(s, &cred_[i]);
                // The hook must be a plain C function, so the lambda captures nothing and finds
                // its credentials through the session pointer set above. PRE runs it before GnuTLS
                // processes the request, in time for the client's answer.
                gnutls_handshake_set_hook_function(
                    s, GNUTLS_HANDSHAKE_CERTIFICATE_REQUEST, GNUTLS_HOOK_PRE,
                    [](gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
                        return detail::present_client_credentials(
                            s, *static_cast<const detail::Credentials*>(gnutls_session_get_ptr(s)));
                    });
            }
            pipes_[i].self = s;
            gnutls_transport_set_ptr(s, &pipes_[i]);
            gnutls_transport_set_push_function(s, push);
            gnutls_transport_set_pull_function(s, pull);
        }
        // Without this the server would not ask for a certificate: the client's hook would not run
        // and the server would have no peer key to read. REQUIRE also makes the handshake fail if
        // the client sends none.
        gnutls_certificate_server_set_request(server_session(), GNUTLS_CERT_REQUIRE);
    }

    gnutls_session_t client_session() const { return session_[0].get(); }
    gnutls_session_t server_session() const { return session_[1].get(); }

    // Runs both handshakes to their end; the first error either side met, or 0.
    int handshake() {
        bool done[2] = {false, false};
        // Each side is stepped in turn and goes as far as its queued input allows; an empty queue
        // gives a non-fatal error and the other side gets its turn. The bound on rounds turns a
        // handshake that stalls into GNUTLS_E_TIMEDOUT instead of an endless loop.
        for (int round = 0; round < 100 && !(done[0] && done[1]); ++round)
            for (int i = 0; i < 2; ++i) {
                if (done[i]) continue;
                int rv = gnutls_handshake(session_[i].get());
                if (rv == 0)
                    done[i] = true;
                else if (gnutls_error_is_fatal(rv))
                    return rv;
            }
        return done[0] && done[1] ? 0 : GNUTLS_E_TIMEDOUT;
    }

private:
    // What one side has yet to read, and the other side's pipe, where it writes.
    struct Pipe {
        // Bytes the other side has pushed and this one has not yet pulled, oldest first.
        std::deque<std::uint8_t> in;
        Pipe* peer = nullptr;
        gnutls_session_t self = nullptr;
    };
    // Appends straight to the peer's queue and takes everything at once, so a write never blocks
    // or comes up short.
    static ssize_t push(gnutls_transport_ptr_t p, const void* data, std::size_t len) {
        auto* pipe = static_cast<Pipe*>(p);
        auto* bytes = static_cast<const std::uint8_t*>(data);
        pipe->peer->in.insert(pipe->peer->in.end(), bytes, bytes + len);
        return static_cast<ssize_t>(len);
    }
    static ssize_t pull(gnutls_transport_ptr_t p, void* data, std::size_t len) {
        auto* pipe = static_cast<Pipe*>(p);
        if (pipe->in.empty()) {
            // GnuTLS looks at this errno to tell "nothing yet" from a broken transport; EAGAIN
            // makes the handshake return a non-fatal error. Returning 0 here would mean the peer
            // had closed.
            gnutls_transport_set_errno(pipe->self, EAGAIN);
            return -1;
        }
        // A short read is allowed: with 5 bytes asked for and 3 queued, it hands over 3 and GnuTLS
        // calls again for the rest.
        len = std::min(len, pipe->in.size());
        std::copy_n(pipe->in.begin(), len, static_cast<std::uint8_t*>(data));
        pipe->in.erase(pipe->in.begin(), pipe->in.begin() + static_cast<std::ptrdiff_t>(len));
        return static_cast<ssize_t>(len);
    }

    // Declared before the sessions so that it is destroyed after them, since they point into it.
    detail::Credentials cred_[2];
    detail::SessionPtr session_[2];
    // Cross-linked: what side 0 pushes lands in the queue of side 1, and the other way round. The
    // session pointers are filled in by the constructor.
    Pipe pipes_[2] = {{{}, &pipes_[1], nullptr}, {{}, &pipes_[0], nullptr}};
};

// Both ends present raw keys when both take them; with a peer that takes only certificates, as endpoints
// before raw keys did (their priorities verbatim) or one with raw keys off, the handshake still completes with
// certificates either way round. Whichever was presented, each end reads the other's own key from it.
TEST(RawPublicKey, TakenWhenBothEndsTakeThemCertificatesOtherwise) {
    static constexpr const char* before_raw_keys =
        "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
        "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1";
    using Side = TlsPair::Side;
    const auto ours = [] { return Side{}; };
    const auto certificates = [] { return Side{SecretKey::generate(), false}; };
    // Differs from the case above in its priority string: this peer negotiates with the older text
    // itself, not with ours minus raw keys.
    const auto older = [] { return Side{SecretKey::generate(), false, before_raw_keys}; };
    constexpr auto raw = GNUTLS_CRT_RAWPK, x509 = GNUTLS_CRT_X509;
    struct Case {
        const char* name;
        Side client, server;
        // The type of credential each end received from the other, not the one it presented.
        gnutls_certificate_type_t client_sees, server_sees;
    };
    const Case cases[] = {
        {"both ends ours", ours(), ours(), raw, raw},
        {"older client", older(), ours(), x509, x509},
        {"older host", ours(), older(), x509, x509},
        {"client with raw keys off", certificates(), ours(), x509, x509},
        {"host with raw keys off", ours(), certificates(), x509, x509},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsPair pair(c.client, c.server);
        const int rv = pair.handshake();
        ASSERT_EQ(rv, 0) << gnutls_strerror(rv);
        EXPECT_EQ(gnutls_certificate_type_get2(pair.client_session(), GNUTLS_CTYPE_PEERS), c.client_sees);
        EXPECT_EQ(gnutls_certificate_type_get2(pair.server_session(), GNUTLS_CTYPE_PEERS), c.server_sees);
        // Each session yields the key of the opposite end: the client's session gives the server's
        // key, and the server's session the client's.
        auto host = detail::peer_key(pair.client_session());
        auto phone = detail::peer_key(pair.server_session());
        ASSERT_TRUE(host.has_value()) << host.error().message;
        ASSERT_TRUE(phone.has_value()) << phone.error().message;
        EXPECT_EQ(*host, c.server.key.public_key());
        EXPECT_EQ(*phone, c.client.key.public_key());
    }
}

TEST(NodeAddr, TextFormRoundTrips) {
    namespace ip = boost::asio::ip;
    NodeAddr a{SecretKey::generate().public_key(),
               {{ip::make_address("127.0.0.1"), 4433}, {ip::make_address("::1"), 5}}};
    auto text = a.to_string();
    // The id, an @, then the addresses in their given order with commas between; an IPv6 address
    // is bracketed so that its colons stay apart from the port's.
    EXPECT_EQ(text, a.id.to_string() + "@127.0.0.1:4433,[::1]:5");
    EXPECT_EQ(NodeAddr::parse(text), a);
    // With no addresses the text is the id alone, without the @; an id followed by a bare @ is
    // refused in the next test.
    NodeAddr bare{a.id, {}};
    EXPECT_EQ(bare.to_string(), a.id.to_string());
    EXPECT_EQ(NodeAddr::parse(bare.to_string()), bare);
}

TEST(NodeAddr, RejectsMalformedAddresses) {
    auto id = SecretKey::generate().public_key().to_string();
    // One fault each: nothing after the @, no port, a port above 65535, IPv6 without brackets, no
    // colon after the bracket, a host name in place of an address, a trailing comma, and an id
    // that is not hex.
    for (const std::string& bad :
         std::vector<std::string>{id + "@", id + "@127.0.0.1", id + "@127.0.0.1:70000", id + "@::1:5", id + "@[::1]5",
                                  id + "@localhost:5", id + "@127.0.0.1:5,", "xyz@127.0.0.1:5"}) {
        auto r = NodeAddr::parse(bad);
        EXPECT_FALSE(r.has_value()) << bad;
    }
}

}  // namespace
}  // namespace qov::p2p
