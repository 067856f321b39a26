/*
 * Writes a node's address as text and reads it back: the hex id, then, if there are direct
 * addresses, an @ and a comma-separated list of ip:port entries. Parsing splits at these
 * separators, leaves the id to PublicKey::parse and each entry to parse_endpoint, and fails as a
 * whole on the first bad part.
 */
#include <qov/p2p/node_addr.hpp>

#include <charconv>

namespace qov::p2p {

namespace udp = boost::asio::ip;

std::string address_text(const boost::asio::ip::udp::endpoint& endpoint) {
    const auto ip = endpoint.address();
    std::string out = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    out += ":" + std::to_string(endpoint.port());
    return out;
}

std::string NodeAddr::to_string() const {
    std::string out = id.to_string();
    // Only the first address is preceded by @, and an id without addresses ends without one.
    char sep = '@';
    for (const auto& ep : direct_addresses) {
        out.push_back(sep);
        sep = ',';
        out += address_text(ep);
    }
    return out;
}

namespace {

Result<boost::asio::ip::udp::endpoint> parse_endpoint(std::string_view text) {
    auto bad = [&](const char* why) {
        return fail(errc::invalid_data, "invalid address \"" + std::string(text) + "\": " + why);
    };
    std::string_view host, port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return bad("expected [v6-address]:port");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits host from port, so an unbracketed "::1:80" yields host "::1" and
        // is refused by the bracket check below.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return bad("missing port");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so "80x" is caught by the end pointer; 70000 parses
    // but exceeds the port range.
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return bad("bad port");
    boost::system::error_code aec;
    auto addr = boost::asio::ip::make_address(std::string(host), aec);
    if (aec) return bad("bad IP address");
    if (text.starts_with('[') != addr.is_v6()) return bad("IPv6 addresses go in brackets");
    return boost::asio::ip::udp::endpoint(addr, static_cast<unsigned short>(value));
}

}  // namespace

Result<NodeAddr> NodeAddr::parse(std::string_view text) {
    auto at = text.find('@');
    auto id = PublicKey::parse(text.substr(0, at));
    if (!id) return std::unexpected(id.error());
    NodeAddr out{*id, {}};
    if (at == std::string_view::npos) return out;
    auto rest = text.substr(at + 1);
    // An empty entry is an error: after "id@" or a trailing comma, parse_endpoint gets empty text
    // and reports a missing port.
    while (true) {
        auto comma = rest.find(',');
        auto ep = parse_endpoint(rest.substr(0, comma));
        if (!ep) return std::unexpected(ep.error());
        out.direct_addresses.push_back(*ep);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return out;
}

}  // namespace qov::p2p
