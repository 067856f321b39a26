#include "tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>

namespace qov::p2p::detail {

namespace {

struct X509KeyDeleter {
    void operator()(gnutls_x509_privkey_t k) const noexcept { gnutls_x509_privkey_deinit(k); }
};
using X509KeyPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, X509KeyDeleter>;

struct CrtDeleter {
    void operator()(gnutls_x509_crt_t c) const noexcept { gnutls_x509_crt_deinit(c); }
};
using CrtPtr = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

Error tls_error(const char* what, int rv) {
    return Error(errc::invalid_data, std::string(what) + ": " + gnutls_strerror(rv));
}

// SubjectPublicKeyInfo of an Ed25519 key (RFC 8410) after its outer SEQUENCE header: the algorithm
// 1.3.101.112 and the header of the BIT STRING holding the 32 key bytes.
constexpr std::uint8_t ed25519_spki_body[] = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::size_t ed25519_spki_size = 2 + sizeof ed25519_spki_body + 32;

// RFC 8410 PKCS#8 form of an Ed25519 key: a fixed prefix and the 32-byte seed. Importing it this way makes
// GnuTLS derive the public half, which its raw-import call would want to be given. The caller wipes it.
std::array<std::uint8_t, 48> pkcs8_of(const std::array<std::uint8_t, 32>& seed) {
    static constexpr std::uint8_t prefix[16] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    std::array<std::uint8_t, 48> der{};
    std::memcpy(der.data(), prefix, 16);
    std::memcpy(der.data() + 16, seed.data(), 32);
    return der;
}

Result<X509KeyPtr> import_seed(const std::array<std::uint8_t, 32>& seed) {
    auto der = pkcs8_of(seed);
    gnutls_x509_privkey_t raw = nullptr;
    if (int rv = gnutls_x509_privkey_init(&raw); rv < 0) {
        gnutls_memset(der.data(), 0, der.size());
        return std::unexpected(tls_error("key init", rv));
    }
    X509KeyPtr key(raw);
    gnutls_datum_t d{der.data(), static_cast<unsigned>(der.size())};
    int rv = gnutls_x509_privkey_import_pkcs8(key.get(), &d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    gnutls_memset(der.data(), 0, der.size());
    if (rv < 0) return std::unexpected(tls_error("invalid secret key", rv));
    return key;
}

// The raw public key beside the certificate: a peer that negotiates raw keys (RFC 7250) gets the 44-byte
// SubjectPublicKeyInfo instead of the certificate, which neither side then has to parse.
Result<void> add_raw_public_key(gnutls_certificate_credentials_t cred, const SecretKey& secret) {
    std::array<std::uint8_t, ed25519_spki_size> spki{0x30, static_cast<std::uint8_t>(ed25519_spki_size - 2)};
    std::memcpy(spki.data() + 2, ed25519_spki_body, sizeof ed25519_spki_body);
    std::memcpy(spki.data() + 2 + sizeof ed25519_spki_body, secret.public_key().bytes().data(), 32);
    auto der = pkcs8_of(secret.to_bytes());
    gnutls_datum_t spki_d{spki.data(), static_cast<unsigned>(spki.size())};
    gnutls_datum_t key_d{der.data(), static_cast<unsigned>(der.size())};
    int rv = gnutls_certificate_set_rawpk_key_mem(cred, &spki_d, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0,
                                                  GNUTLS_PKCS_PLAIN);
    gnutls_memset(der.data(), 0, der.size());
    if (rv < 0) return std::unexpected(tls_error("raw public key", rv));
    return {};
}

}  // namespace

unsigned session_flags(bool server, bool tickets, bool raw_public_keys) {
    // A second key share would double the key-exchange work of every handshake. A host sends one ticket when
    // its handshake completes, not TLS's usual two: a client keeps only the latest, and each is a sealed copy
    // of the session, the client's key or certificate included.
    unsigned flags = server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP;
    flags |= GNUTLS_NO_END_OF_EARLY_DATA;
    if (!tickets) flags |= GNUTLS_NO_TICKETS;
    if (raw_public_keys) flags |= GNUTLS_ENABLE_RAWPK;
    return flags;
}

gnutls_priority_t session_priority(bool raw_public_keys) {
    // Every key here is Ed25519, so no other signature scheme is offered.
    static constexpr const char* base =
        "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
        "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519";
    // Raw keys first, certificates for a peer that does not take them. A session without GNUTLS_ENABLE_RAWPK
    // never offers or accepts raw keys, whatever this says.
    static constexpr const char* raw_key_types =
        ":-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-CLI-X509:+CTYPE-SRV-RAWPK:+CTYPE-SRV-X509";
    static const auto parse = [](const std::string& text) {
        gnutls_priority_t p = nullptr;
        if (gnutls_priority_init(&p, text.c_str(), nullptr) < 0) return gnutls_priority_t{};
        return p;
    };
    static const gnutls_priority_t with_raw_keys = parse(std::string(base) + raw_key_types);
    static const gnutls_priority_t certificates_only = parse(base);
    return raw_public_keys ? with_raw_keys : certificates_only;
}

int present_client_credentials(gnutls_session_t session, const Credentials& credentials) {
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_OURS) == GNUTLS_CRT_RAWPK) return 0;
    return gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.certificate_only.get());
}

Result<PublicKey> ed25519_public_key(const std::array<std::uint8_t, 32>& seed) {
    auto key = import_seed(seed);
    if (!key) return std::unexpected(key.error());
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, k{};
    int rv = gnutls_x509_privkey_export_ecc_raw(key->get(), &curve, &x, nullptr, &k);
    if (rv < 0) return std::unexpected(tls_error("invalid secret key", rv));
    std::array<std::uint8_t, 32> pub{};
    bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
    if (ok) std::memcpy(pub.data(), x.data, 32);
    gnutls_memset(k.data, 0, k.size);
    gnutls_free(k.data);
    gnutls_free(x.data);
    if (!ok) return fail(errc::invalid_data, "invalid secret key: not an Ed25519 key");
    return PublicKey(pub);
}

Result<Credentials> make_credentials(const SecretKey& secret, bool raw_public_key) {
    auto key = import_seed(secret.to_bytes());
    if (!key) return std::unexpected(key.error());

    gnutls_x509_crt_t raw_crt = nullptr;
    if (int rv = gnutls_x509_crt_init(&raw_crt); rv < 0) return std::unexpected(tls_error("certificate init", rv));
    CrtPtr crt(raw_crt);
    std::uint8_t serial[16];
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    serial[0] &= 0x7f;  // a positive INTEGER
    auto now = std::time(nullptr);
    std::string cn = secret.public_key().to_string();
    int rv = 0;
    if ((rv = gnutls_x509_crt_set_version(crt.get(), 3)) < 0 ||
        (rv = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial)) < 0 ||
        (rv = gnutls_x509_crt_set_activation_time(crt.get(), now - 3600)) < 0 ||
        (rv = gnutls_x509_crt_set_expiration_time(crt.get(), GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) < 0 ||
        (rv = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                            static_cast<unsigned>(cn.size()))) < 0 ||
        (rv = gnutls_x509_crt_set_key(crt.get(), key->get())) < 0 ||
        (rv = gnutls_x509_crt_sign2(crt.get(), crt.get(), key->get(), GNUTLS_DIG_SHA512, 0)) < 0)
        return std::unexpected(tls_error("self-signed certificate", rv));

    Credentials out;
    for (auto* cred : {&out.with_raw_key, &out.certificate_only}) {
        if (cred == &out.with_raw_key && !raw_public_key) continue;
        gnutls_certificate_credentials_t raw_cred = nullptr;
        if ((rv = gnutls_certificate_allocate_credentials(&raw_cred)) < 0)
            return std::unexpected(tls_error("credentials", rv));
        cred->reset(raw_cred);
        gnutls_x509_crt_t chain[1] = {crt.get()};
        if ((rv = gnutls_certificate_set_x509_key(raw_cred, chain, 1, key->get())) < 0)
            return std::unexpected(tls_error("credentials", rv));
    }
    if (raw_public_key)
        if (auto r = add_raw_public_key(out.with_raw_key.get(), secret); !r) return std::unexpected(r.error());
    return out;
}

namespace {

// A strict DER reader for the few fields on the way to a certificate's key: definite lengths of at most
// three bytes, nothing read past the end of the enclosing value.
struct Der {
    const std::uint8_t* p;
    const std::uint8_t* end;

    // The contents of the next value, which must carry `tag`.
    std::optional<Der> next(std::uint8_t tag) {
        if (end - p < 2 || p[0] != tag) return std::nullopt;
        std::size_t len = p[1];
        const std::uint8_t* q = p + 2;
        if (len & 0x80) {
            const std::size_t n = len & 0x7f;
            if (n == 0 || n > 3 || static_cast<std::size_t>(end - q) < n) return std::nullopt;
            len = 0;
            for (std::size_t i = 0; i < n; ++i) len = (len << 8) | *q++;
        }
        if (static_cast<std::size_t>(end - q) < len) return std::nullopt;
        p = q + len;
        return Der{q, q + len};
    }
};

}  // namespace

namespace {

std::optional<PublicKey> ed25519_key_in_spki_body(Der spki) {
    if (spki.end - spki.p != sizeof ed25519_spki_body + 32 ||
        std::memcmp(spki.p, ed25519_spki_body, sizeof ed25519_spki_body) != 0)
        return std::nullopt;
    std::array<std::uint8_t, 32> pub{};
    std::memcpy(pub.data(), spki.p + sizeof ed25519_spki_body, 32);
    return PublicKey(pub);
}

}  // namespace

std::optional<PublicKey> ed25519_key_in_spki(std::span<const std::uint8_t> der) {
    Der top{der.data(), der.data() + der.size()};
    auto spki = top.next(0x30);
    if (!spki || top.p != top.end) return std::nullopt;
    return ed25519_key_in_spki_body(*spki);
}

std::optional<PublicKey> ed25519_key_in_certificate(std::span<const std::uint8_t> der) {
    Der top{der.data(), der.data() + der.size()};
    auto cert = top.next(0x30);
    if (!cert) return std::nullopt;
    auto tbs = cert->next(0x30);
    if (!tbs) return std::nullopt;
    if (tbs->p != tbs->end && *tbs->p == 0xa0 && !tbs->next(0xa0)) return std::nullopt;  // version
    // serial, signature algorithm, issuer, validity, subject, then the key.
    if (!tbs->next(0x02)) return std::nullopt;
    for (int i = 0; i < 4; ++i)
        if (!tbs->next(0x30)) return std::nullopt;
    auto spki = tbs->next(0x30);
    if (!spki) return std::nullopt;
    return ed25519_key_in_spki_body(*spki);
}

// GnuTLS has parsed what the peer presented and checked the handshake's signature with its key (or, on a
// resumed connection, restored what a full handshake checked, and the type it was negotiated as): the key is
// read straight from the DER rather than by parsing a certificate again.
Result<PublicKey> peer_key(gnutls_session_t session) {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count == 0) return fail(errc::refused, "peer presented no certificate");
    const std::span<const std::uint8_t> der{certs[0].data, certs[0].size};
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_RAWPK) {
        auto key = ed25519_key_in_spki(der);
        if (!key) return fail(errc::refused, "peer's raw public key is not an Ed25519 key");
        return *key;
    }
    auto key = ed25519_key_in_certificate(der);
    if (!key) return fail(errc::refused, "peer certificate holds no Ed25519 key");
    return *key;
}

}  // namespace qov::p2p::detail
