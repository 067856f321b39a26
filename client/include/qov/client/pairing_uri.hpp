#pragma once
// What a phone needs to reach its host before the first call: the pairing URI a host shows (as text or a QR
// code), and the host addresses in it. Kept with the client so that apps embedding it read them as link-call
// does.

#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include <qov/common/error.hpp>
#include <qov/p2p/node_addr.hpp>

namespace qov::client {

// "ADDRESS:PORT", an IPv6 address in brackets.
Result<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

//   qov-link:?id=<64 hex>&addr=<ADDRESS:PORT>&addr=...&code=<code>
//
// The scheme "qov-link:" and a query of NAME=VALUE pairs joined by "&", in any order: `id` once (the
// host's public key), `code` once (a single-use pairing code), `addr` any number of times (the host's
// addresses, tried in order; an IPv6 address in brackets). Values are percent-encoded: everything but
// letters, digits, "-", ".", "_", "~" and ":" is written as %XX (so "[::1]:4433" is "%5B::1%5D:4433");
// the reader decodes %XX anywhere and also takes brackets as they are. Pairs of other names are skipped,
// so later hosts may add some.
struct PairingUri {
    p2p::NodeAddr host;
    std::string code;
};
std::string format_pairing_uri(const PairingUri& uri);
// Errors say what is wrong and never repeat the code.
Result<PairingUri> parse_pairing_uri(std::string_view text);

}  // namespace qov::client
