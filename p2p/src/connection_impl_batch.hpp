#pragma once

#include "udp_io.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qov::p2p::detail {

// Datagrams of one receive batch for one connection, back to back in `data`.
struct ConnectionImplBatch {
    std::vector<std::uint8_t> data;
    struct Packet {
        std::size_t len;
        boost::asio::ip::udp::endpoint from;
        std::optional<LocalAddr> to;  // on a wildcard socket
    };
    std::vector<Packet> packets;
};

}  // namespace qov::p2p::detail
