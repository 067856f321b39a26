#pragma once
// Connection ids: the ones this endpoint issues, and any id as a key of the endpoint's routing table.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qov::p2p::detail {

inline constexpr std::size_t cid_len = 18;  // of every id this endpoint issues

// A connection id as a routing key: held inline, so routing a datagram allocates nothing (an id is longer
// than a string's inline storage). Ids longer than QUIC allows never get here: decoding refuses them.
struct CidKey {
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};
    std::uint8_t len = 0;
    friend bool operator==(const CidKey& a, const CidKey& b) noexcept {
        return a.len == b.len && std::memcmp(a.data.data(), b.data.data(), a.len) == 0;
    }
};
struct CidKeyHash {
    std::size_t operator()(const CidKey& k) const noexcept {
        std::uint64_t h = 0xcbf29ce484222325ull ^ k.len;
        for (std::size_t i = 0; i < k.len; ++i) h = (h ^ k.data[i]) * 0x100000001b3ull;
        return static_cast<std::size_t>(h);
    }
};

CidKey cid_key(const ngtcp2_cid& cid);
CidKey cid_key(const std::uint8_t* data, std::size_t len);
// A fresh id of cid_len random bytes.
ngtcp2_cid random_cid();

}  // namespace qov::p2p::detail
