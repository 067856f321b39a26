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

// Certificate credentials shared by the client and server sessions of one endpoint: a fresh self-signed
// certificate for the key and, with `raw_public_key`, the bare key too, which a session that enables raw
// keys presents to a peer that accepts them.
Result<CredentialsPtr> make_credentials(const SecretKey& key, bool raw_public_key);

// The Ed25519 key the peer presented, as a raw key or in its certificate, or an error text saying why
// there is none.
Result<PublicKey> peer_key(gnutls_session_t session);

// The key of a DER SubjectPublicKeyInfo (a raw public key): exactly an Ed25519 one, nothing else.
std::optional<PublicKey> ed25519_key_in_spki(std::span<const std::uint8_t> der);

// The Ed25519 key of a DER certificate, found where X.509 puts the key; nothing else of it is checked.
std::optional<PublicKey> ed25519_key_in_certificate(std::span<const std::uint8_t> der);

}  // namespace qov::p2p::detail
