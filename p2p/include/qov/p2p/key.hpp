#pragma once
// Endpoint identity: an Ed25519 key pair. The public key is the endpoint's id on the link.

#include <qov/common/error.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace qov::p2p {

// The endpoint id: an Ed25519 public key, written as 64 lower-case hex digits.
class PublicKey {
public:
    PublicKey() = default;  // all zero; only a placeholder, never a real peer's id
    explicit PublicKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}

    // Accepts exactly 64 hex digits (either case).
    static Result<PublicKey> parse(std::string_view hex);
    std::string to_string() const;
    const std::array<std::uint8_t, 32>& bytes() const noexcept { return bytes_; }

    friend bool operator==(const PublicKey&, const PublicKey&) = default;
    // Spelled out: a defaulted one needs std::array's <=>, which libc++ before 17 lacks.
    friend std::strong_ordering operator<=>(const PublicKey& a, const PublicKey& b) noexcept {
        return std::memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size()) <=> 0;
    }

private:
    std::array<std::uint8_t, 32> bytes_{};
};

// An Ed25519 secret key (the 32-byte seed). Copyable so configurations can hand out copies; the
// bytes are wiped on destruction. Deliberately has no text form and no stream operator: it must
// never end up in a log or an error message.
class SecretKey {
public:
    static SecretKey generate();
    static Result<SecretKey> from_bytes(std::span<const std::uint8_t> bytes);

    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey();

    std::array<std::uint8_t, 32> to_bytes() const { return seed_; }
    PublicKey public_key() const { return public_; }

private:
    SecretKey(const std::array<std::uint8_t, 32>& seed, const PublicKey& pub) : seed_(seed), public_(pub) {}
    std::array<std::uint8_t, 32> seed_{};
    PublicKey public_;
};

}  // namespace qov::p2p

template <>
struct std::hash<qov::p2p::PublicKey> {
    std::size_t operator()(const qov::p2p::PublicKey& k) const noexcept {
        std::size_t h = 0;
        for (int i = 0; i < 8; ++i) h = (h << 8) | k.bytes()[i];
        return h;
    }
};
