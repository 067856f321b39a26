#pragma once
// GnuTLS pieces of the endpoint: Ed25519 keys, the self-signed certificate and the raw key (RFC 7250)
// offered beside it, and the reading of the key the peer presented.

#include <qov/common/error.hpp>
#include <qov/p2p/key.hpp>

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qov::p2p::detail {

Result<PublicKey> ed25519_public_key(const std::array<std::uint8_t, 32>& seed);

struct CredentialsDeleter {
    void operator()(gnutls_certificate_credentials_t c) const noexcept { gnutls_certificate_free_credentials(c); }
};
using CredentialsPtr = std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsDeleter>;

struct SessionDeleter {
    void operator()(gnutls_session_t s) const noexcept { gnutls_deinit(s); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;

// The gnutls_init flags of an endpoint's sessions. Never early data (0-RTT): a request sent in it could be
// replayed; a resumption still runs a fresh key exchange. A client offers a key share for X25519 only.
unsigned session_flags(bool server, bool tickets, bool raw_public_keys);
// The priorities of an endpoint's sessions: TLS 1.3, X25519 (P-256 for a server that insists, after a retry),
// Ed25519 signatures only; with `raw_public_keys`, raw keys (RFC 7250) taken and presented before
// certificates. Parsed once for the process; null if GnuTLS refused them.
gnutls_priority_t session_priority(bool raw_public_keys);

// The certificate credentials of one endpoint, shared by its sessions: the same fresh self-signed certificate
// for the key in both, and in `with_raw_key` (made only with `raw_public_key`) the bare key beside it. Sessions
// start with `with_raw_key` if there is one. GnuTLS (3.7) picks a client's certificate by itself only when its
// credentials hold just one (unless the server names the authorities it takes): a client whose server asks for
// a certificate but does not take raw keys switches to `certificate_only` (present_client_credentials).
struct Credentials {
    CredentialsPtr with_raw_key;
    CredentialsPtr certificate_only;
    gnutls_certificate_credentials_t initial() const {
        return with_raw_key ? with_raw_key.get() : certificate_only.get();
    }
};
Result<Credentials> make_credentials(const SecretKey& key, bool raw_public_key);

// For a client, when its server's CertificateRequest has arrived and before it is read: the credentials that
// hold what the negotiated type asks the client to present.
int present_client_credentials(gnutls_session_t session, const Credentials& credentials);

// The Ed25519 key the peer presented, as a raw key or in its certificate, or an error text saying why
// there is none.
Result<PublicKey> peer_key(gnutls_session_t session);

// The key of a DER SubjectPublicKeyInfo (a raw public key): exactly an Ed25519 one, nothing else.
std::optional<PublicKey> ed25519_key_in_spki(std::span<const std::uint8_t> der);

// The Ed25519 key of a DER certificate, found where X.509 puts the key; nothing else of it is checked.
std::optional<PublicKey> ed25519_key_in_certificate(std::span<const std::uint8_t> der);

}  // namespace qov::p2p::detail
