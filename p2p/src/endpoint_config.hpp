#pragma once

#include <qov/p2p/endpoint.hpp>
#include <qov/p2p/key.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace qov::p2p::detail {

// What an Endpoint::Builder was told, as the engine keeps it.
struct EndpointConfig {
    SecretKey key;
    std::vector<std::string> alpns;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds handshake_timeout;
    ConnectionLimits limits;
    bool resumption = true;
    bool raw_public_keys = true;
};

}  // namespace qov::p2p::detail
