#pragma once
// The ngtcp2 names that differ between 0.12 and 1.x, in one place; the rest of the library is called by its
// own names. The installed ngtcp2 0.12.1's names are used here (each line says the 1.x one).

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace qov::p2p::detail::ngtcp2_compat {

// A CONNECTION_CLOSE's error (1.x: ngtcp2_ccerr, NGTCP2_CCERR_TYPE_APPLICATION and NGTCP2_CCERR_TYPE_TRANSPORT).
using CloseError = ngtcp2_connection_close_error;
inline constexpr auto close_type_application = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
inline constexpr auto close_type_transport = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT;

// 1.x: ngtcp2_ccerr_default.
inline void close_error_default(CloseError& cc) {
    ngtcp2_connection_close_error_default(&cc);
}
// 1.x: ngtcp2_ccerr_set_tls_alert.
inline void set_tls_alert(CloseError& cc, std::uint8_t alert, const std::uint8_t* reason, std::size_t len) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, reason, len);
}
// 1.x: ngtcp2_ccerr_set_liberr.
inline void set_liberr(CloseError& cc, int liberr, const std::uint8_t* reason, std::size_t len) {
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, reason, len);
}
// 1.x: ngtcp2_ccerr_set_application_error.
inline void set_application_error(CloseError& cc, std::uint64_t code, const std::uint8_t* reason, std::size_t len) {
    ngtcp2_connection_close_error_set_application_error(&cc, code, reason, len);
}
// The peer's CONNECTION_CLOSE error (1.x: ngtcp2_conn_get_ccerr, which returns a pointer).
inline CloseError peer_close_error(ngtcp2_conn* conn) {
    CloseError cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    return cc;
}

// The level of the recv_crypto_data callback (1.x: ngtcp2_encryption_level).
using EncryptionLevel = ngtcp2_crypto_level;
// The status type of the dcid_status callback (1.x: ngtcp2_connection_id_status_type).
using CidStatusType = int;

// The token of a client's Initial (1.x: ngtcp2_pkt_hd's token and tokenlen).
inline std::span<const std::uint8_t> token_of(const ngtcp2_pkt_hd& hd) {
    return {hd.token.base, hd.token.len};
}
// A server connection's settings take the token its client's Initial carried (1.x: token and tokenlen).
inline void take_token(ngtcp2_settings& settings, const ngtcp2_pkt_hd& hd) {
    settings.token = hd.token;
}
// The client's first destination id, as a server sends it back (1.x: original_dcid_present is set too).
inline void set_original_dcid(ngtcp2_transport_params& params, const ngtcp2_cid& dcid) {
    params.original_dcid = dcid;
}

}  // namespace qov::p2p::detail::ngtcp2_compat
