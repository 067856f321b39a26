#pragma once
// The address record of an endpoint: its id plus the UDP addresses it can be reached on directly.

#include <qov/common/error.hpp>
#include <qov/p2p/key.hpp>

#include <boost/asio/ip/udp.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qov::p2p {

// "IP:PORT", an IPv6 address in brackets ("[::1]:4433"): how records, and whatever names a peer's address,
// write one.
std::string address_text(const boost::asio::ip::udp::endpoint& endpoint);

struct NodeAddr {
    PublicKey id;
    std::vector<boost::asio::ip::udp::endpoint> direct_addresses;  // tried in this order

    // "<64 hex digits>" alone, or followed by "@" and the addresses separated by ",",
    // e.g. "ab…12@127.0.0.1:4433,[::1]:4433".
    std::string to_string() const;
    static Result<NodeAddr> parse(std::string_view text);

    friend bool operator==(const NodeAddr&, const NodeAddr&) = default;
};

}  // namespace qov::p2p
