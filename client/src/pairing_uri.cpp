/*
 * Turns a host record and a pairing code into one line of text and reads such text back. Writing
 * percent-encodes the addresses and the code, so that no separator can come from inside a value.
 * Reading strips the scheme and fragment, splits at "&" and only then decodes each value, so an
 * escaped "&" stays part of its value. Addresses go both ways through the host record's own text
 * form, and the first fault found ends the reading with an error.
 */
#include <qov/client/pairing_uri.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace qov::client {

Result<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
    // The address record's reader already knows the forms; a placeholder id lends it one address.
    if (text.find(',') != std::string_view::npos || text.find('@') != std::string_view::npos)
        return fail(errc::invalid_data, "invalid address \"" + std::string(text) + "\": expected ADDRESS:PORT");
    auto record = p2p::NodeAddr::parse(std::string(64, '0') + "@" + std::string(text));
    if (!record) return std::unexpected(record.error());
    return record->direct_addresses.front();
}

namespace {

constexpr std::string_view URI_SCHEME = "qov-link:";

bool kept_as_is(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == ':';
}

// The escape sign itself is not in the kept set, so "%" becomes "%25" and decoding restores the
// text exactly. "[" is byte 0x5B and becomes "%5B".
void append_encoded(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const char c : text) {
        if (kept_as_is(c)) {
            out += c;
            continue;
        }
        // Where char is signed, a byte above 0x7F would otherwise give a negative index into HEX.
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += HEX[byte >> 4];
        out += HEX[byte & 0xf];
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: in "a%2", i is 1 and the size 3, so 3 >= 3 refuses
        // it.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace

std::string format_pairing_uri(const PairingUri& uri) {
    std::string out(URI_SCHEME);
    out += "?id=" + uri.host.id.to_string();
    for (const auto& addr : uri.host.direct_addresses) {
        out += "&addr=";
        // The record's own form of one address: "1.2.3.4:5" or "[::1]:5".
        const std::string record = p2p::NodeAddr{uri.host.id, {addr}}.to_string();
        append_encoded(out, std::string_view(record).substr(record.find('@') + 1));
    }
    out += "&code=";
    append_encoded(out, uri.code);
    return out;
}

Result<PairingUri> parse_pairing_uri(std::string_view text) {
    auto bad = [](std::string why) { return fail(errc::invalid_data, "invalid pairing URI: " + why); };
    // The length check has to come first, since std::equal reads as many characters of text as the
    // scheme has. Only the input is lowered, so the constant must stay in lower case.
    if (text.size() < URI_SCHEME.size() ||
        !std::equal(URI_SCHEME.begin(), URI_SCHEME.end(), text.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
        return bad("it does not start with \"qov-link:\"");
    text.remove_prefix(URI_SCHEME.size());
    if (text.empty() || text.front() != '?') return bad("no \"?\" after the scheme");
    text.remove_prefix(1);
    // A raw "#" ends the query even inside a value; the writer's "%23" is not affected.
    if (const auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);

    std::optional<p2p::PublicKey> id;
    std::optional<std::string> code;
    std::vector<boost::asio::ip::udp::endpoint> addrs;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        // Without the test for npos, amp + 1 would wrap to 0 and the last part would be read again
        // forever.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) return bad("a part has no value");
        const std::string_view name = pair.substr(0, eq);
        // Decoding precedes the look at the name, so a bad escape is refused even in a part whose
        // name is unknown and otherwise skipped. Names are compared undecoded.
        auto value = decoded(pair.substr(eq + 1));
        // Names the part but does not quote its value, which may be the code.
        if (!value) return bad("a bad %-escape in " + std::string(name));
        if (name == "id") {
            if (id) return bad("id given twice");
            auto parsed = p2p::PublicKey::parse(*value);
            if (!parsed) return bad("id is not 64 hex digits");
            id = *parsed;
        } else if (name == "addr") {
            auto parsed = parse_socket_address(*value);
            if (!parsed) return bad("addr \"" + *value + "\" is not ADDRESS:PORT");
            addrs.push_back(*parsed);
        } else if (name == "code") {
            if (code) return bad("code given twice");
            if (value->empty()) return bad("the code is empty");
            code = std::move(*value);
        }
    }
    // Parts may come in any order, so what is absent is known only after the loop.
    if (!id) return bad("no id");
    if (!code) return bad("no code");
    if (addrs.empty()) return bad("no addr");
    return PairingUri{p2p::NodeAddr{*id, std::move(addrs)}, std::move(*code)};
}

}  // namespace qov::client
