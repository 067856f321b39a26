/*
 * Turns connection ids into fixed-size routing keys and makes the random ids this endpoint issues.
 */
#include "cid_key.hpp"

#include <gnutls/crypto.h>

#include <algorithm>

namespace qov::p2p::detail {

CidKey cid_key(const std::uint8_t* data, std::size_t len) {
    CidKey k;
    // An id longer than the array is cut to NGTCP2_MAX_CIDLEN bytes.
    k.len = static_cast<std::uint8_t>(std::min(len, k.data.size()));
    std::memcpy(k.data.data(), data, k.len);
    return k;
}
CidKey cid_key(const ngtcp2_cid& cid) {
    return cid_key(cid.data, cid.datalen);
}

ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = cid_len;
    gnutls_rnd(GNUTLS_RND_NONCE, cid.data, cid_len);
    return cid;
}

}  // namespace qov::p2p::detail
