/*
 * Converts keys between raw bytes, hex text and key objects. A public key's text is checked for
 * length and digits only, so parsing does not tell whether the bytes are a usable key. New secret
 * keys start as a random seed and pass through from_bytes, which derives the public half, so both
 * halves are set together. Local seed copies are wiped with gnutls_memset, because a compiler may
 * drop a plain memset on memory that is about to die.
 */
#include <qov/p2p/key.hpp>

#include "tls.hpp"

#include <gnutls/crypto.h>

#include <cstring>
#include <stdexcept>

namespace qov::p2p {

namespace {

// Returns -1 for a non-digit, outside the range 0 to 15, so callers need only test the sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<PublicKey> PublicKey::parse(std::string_view hex) {
    if (hex.size() != 64)
        return fail(errc::invalid_data,
                    "invalid endpoint id: expected 64 hex digits, got " + std::to_string(hex.size()) + " characters");
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return fail(errc::invalid_data, "invalid endpoint id: not a hex digit at position " +
                                                std::to_string(hi < 0 ? 2 * i : 2 * i + 1));
        // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
        bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return PublicKey(bytes);
}

std::string PublicKey::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (auto b : bytes_) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

SecretKey SecretKey::generate() {
    std::array<std::uint8_t, 32> seed{};
    if (gnutls_rnd(GNUTLS_RND_KEY, seed.data(), seed.size()) != 0)
        throw std::runtime_error("random number generator failed");
    auto key = from_bytes(seed);
    // Wiped before the result is checked, so the throw below leaves no seed behind either.
    gnutls_memset(seed.data(), 0, seed.size());
    if (!key) throw std::runtime_error(key.error().message);
    return std::move(*key);
}

Result<SecretKey> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 32)
        return fail(errc::invalid_data, "invalid secret key: expected 32 bytes, got " + std::to_string(bytes.size()));
    std::array<std::uint8_t, 32> seed{};
    std::memcpy(seed.data(), bytes.data(), 32);
    auto pub = detail::ed25519_public_key(seed);
    if (!pub) {
        gnutls_memset(seed.data(), 0, seed.size());
        return std::unexpected(pub.error());
    }
    SecretKey key(seed, *pub);
    gnutls_memset(seed.data(), 0, seed.size());
    return key;
}

SecretKey::~SecretKey() {
    gnutls_memset(seed_.data(), 0, seed_.size());
}

}  // namespace qov::p2p
