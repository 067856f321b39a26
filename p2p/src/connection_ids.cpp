// A connection's ids: those it issues, routed to it by the endpoint, and the peer's stateless reset tokens.
#include "connection_impl.hpp"
#include "endpoint_impl.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <string>

namespace qov::p2p::detail {

int ConnectionImpl::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
    cid->datalen = len;
    gnutls_rnd(GNUTLS_RND_NONCE, cid->data, len);
    auto ep = ep_.lock();
    if (!ep) return NGTCP2_ERR_CALLBACK_FAILURE;
    ep->reset_token(*cid, token);
    cids_.push_back(cid_key(*cid));
    ep->associate(*cid, shared_from_this());
    return 0;
}

int ConnectionImpl::on_stateless_reset() {
    got_stateless_reset_ = true;
    return 0;
}

// A stateless reset carries no connection id of ours, only the token the peer gave with the id we
// send to: the endpoint finds the connection by that token.
int ConnectionImpl::on_dcid_status(ngtcp2_connection_id_status_type type, const std::uint8_t* token) {
    if (!token) return 0;
    std::string key(reinterpret_cast<const char*>(token), NGTCP2_STATELESS_RESET_TOKENLEN);
    auto ep = ep_.lock();
    if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
        if (std::find(reset_tokens_.begin(), reset_tokens_.end(), key) != reset_tokens_.end()) return 0;
        reset_tokens_.push_back(key);
        if (ep) ep->add_reset_token(key, shared_from_this());
    } else {
        std::erase(reset_tokens_, key);
        if (ep) ep->remove_reset_token(key, this);
    }
    return 0;
}

int ConnectionImpl::on_remove_cid(const ngtcp2_cid* cid) {
    auto key = cid_key(*cid);
    std::erase(cids_, key);
    if (auto ep = ep_.lock()) ep->dissociate(*cid);
    return 0;
}

}  // namespace qov::p2p::detail
