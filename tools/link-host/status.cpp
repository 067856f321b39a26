/*
 * Renders one HostStatus snapshot in three forms: compact JSON, indented text for a person, and a
 * Prometheus page. Each renderer walks the struct and appends to a string of its own; they share
 * no state, so they can be called in any order. Escaping depends on the output: JSON strings go
 * through proto::encode_json_string, names on the text page through shown_name, and metric labels
 * through label_value. The per-kind counters are arrays walked by index, with the name for index i
 * asked of the host library. Uptime is now_ms minus started_ms in all three, so the clock is not
 * read here.
 */
#include "status.hpp"

#include <ctime>

#include <qov/proto/codec.hpp>

namespace qov::tools {

namespace {

// Member names and values both come through here, so callers add no quotes or escapes of their
// own.
void add_string(std::string& out, std::string_view text) {
    proto::encode_json_string(out, text);
}

void add_member(std::string& out, std::string_view name, std::string_view text) {
    add_string(out, name);
    out += ':';
    add_string(out, text);
}

void add_number(std::string& out, std::string_view name, std::uint64_t n) {
    add_string(out, name);
    out += ':';
    out += std::to_string(n);
}

// Signed twin of add_number for times and differences of times. An uptime can be negative if the
// wall clock was set back, and add_number would print -1 as 18446744073709551615.
void add_signed(std::string& out, std::string_view name, std::int64_t n) {
    add_string(out, name);
    out += ':';
    out += std::to_string(n);
}

// Once a larger unit is printed, the smaller ones follow even at zero, because out is no longer
// empty: 86400000 ms gives "1d 0h 0m 0s", while 59999 ms gives "59s". A negative span fails each
// threshold and stays in seconds, so -90000 ms gives "-90s".
std::string duration(std::int64_t ms) {
    std::int64_t s = ms / 1000;
    std::string out;
    // The comma operator keeps the reduction of s under the same if as the append. For 90061 s
    // this prints "1d " and leaves 3661 for the hours.
    if (s >= 86400) out += std::to_string(s / 86400) + "d ", s %= 86400;
    if (!out.empty() || s >= 3600) out += std::to_string(s / 3600) + "h ", s %= 3600;
    if (!out.empty() || s >= 60) out += std::to_string(s / 60) + "m ", s %= 60;
    out += std::to_string(s) + "s";
    return out;
}

}  // namespace

std::string utc_text(std::int64_t ms) {
    if (ms <= 0) return "-";
    // The division drops the milliseconds, so 1 to 999 ms still show as 1970-01-01T00:00:00Z and
    // not as "-".
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    // Milliseconds in 64 bits reach years of at most nine digits, so the text needs 25 characters
    // and its terminator at the longest.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string shown_name(std::string_view name) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char c : name) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative: it would pass the <
        // 0x20 test and index outside HEX. As unsigned it is 195 and is copied as it is.
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, or a name holding the four characters \x0a would look the
        // same as one holding a line feed.
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// The punctuation is written by hand: separators stand between members, and each list puts a comma
// before every element but the first. A new member needs its own comma here and its place in the
// shape given in the header.
std::string status_json(const HostStatus& s) {
    std::string out = "{";
    add_member(out, "id", s.id);
    out += ",\"addresses\":[";
    for (std::size_t i = 0; i < s.addresses.size(); ++i) {
        if (i) out += ',';
        add_string(out, s.addresses[i]);
    }
    out += "],";
    add_member(out, "version", s.version);
    out += ',';
    add_signed(out, "started_ms", s.started_ms);
    out += ',';
    add_signed(out, "uptime_ms", s.now_ms - s.started_ms);
    out += ",\"devices\":[";
    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        const auto& d = s.devices[i];
        out += i ? ",{" : "{";
        add_member(out, "name", d.name);
        out += ',';
        add_member(out, "key", d.key);
        out += ',';
        add_signed(out, "paired_ms", d.paired_ms);
        out += ',';
        add_signed(out, "last_seen_ms", d.last_seen_ms);
        out += ",\"spool_depth\":";
        // null keeps an unreadable spool apart from an empty one, which is 0.
        out += d.spool_depth ? std::to_string(*d.spool_depth) : std::string("null");
        out += '}';
    }
    out += "],\"connections\":[";
    for (std::size_t i = 0; i < s.connections.size(); ++i) {
        const auto& c = s.connections[i];
        out += i ? ",{" : "{";
        add_member(out, "key", c.key.to_string());
        out += ',';
        add_member(out, "address", c.address);
        out += ",\"device\":";
        // An empty name means no device is known for the connection; it becomes null instead of
        // "".
        if (c.device.empty())
            out += "null";
        else
            add_string(out, c.device);
        out += ',';
        add_signed(out, "since_ms", c.since_ms);
        out += '}';
    }
    out += "],\"followed\":[";
    for (std::size_t i = 0; i < s.followed.size(); ++i) {
        const auto& f = s.followed[i];
        out += i ? ",{" : "{";
        add_member(out, "endpoint", f.endpoint);
        out += ',';
        add_number(out, "followers", f.followers);
        out += f.feed ? ",\"feed\":true" : ",\"feed\":false";
        out += ",\"tool_pid\":";
        out += f.tool_pid ? std::to_string(*f.tool_pid) : std::string("null");
        out += '}';
    }
    out += "],";
    add_number(out, "tool_processes", s.tool_processes);
    out += ',';
    add_number(out, "max_tool_processes", s.max_tool_processes);
    out += ",\"counters\":{\"calls\":{";
    // Each kind gets a member even while its count is 0, so readers find the same keys on a fresh
    // host.
    for (std::size_t i = 0; i < host::REQUEST_KINDS; ++i) {
        if (i) out += ',';
        add_number(out, host::request_kind_name(i), s.counters.calls[i]);
    }
    out += "},\"answers\":{";
    for (std::size_t i = 0; i < host::RESPONSE_KINDS; ++i) {
        if (i) out += ',';
        add_number(out, host::response_kind_name(i), s.counters.answers[i]);
    }
    out += "},";
    add_number(out, "unauthorized", s.counters.unauthorized);
    out += ',';
    add_number(out, "bad_frames", s.counters.bad_frames);
    out += ',';
    add_number(out, "bytes_in", s.counters.bytes_in);
    out += ',';
    add_number(out, "bytes_out", s.counters.bytes_out);
    out += ',';
    add_number(out, "connections", s.counters.connections);
    out += "}}";
    return out;
}

// Each list is preceded by a line with its size, so an empty one still shows as "devices 0".
// Device names and endpoints pass through shown_name, which keeps an entry on its own indented
// line.
std::string status_text(const HostStatus& s) {
    std::string out;
    out += "id " + s.id + "\n";
    out += "version " + s.version + "\n";
    out += "up " + duration(s.now_ms - s.started_ms) + " since " + utc_text(s.started_ms) + "\n";
    for (const auto& a : s.addresses) out += "address " + a + "\n";
    out += "devices " + std::to_string(s.devices.size()) + "\n";
    for (const auto& d : s.devices)
        out += "  " + shown_name(d.name) + " " + d.key + " last-seen " + utc_text(d.last_seen_ms) + " spool " +
               (d.spool_depth ? std::to_string(*d.spool_depth) : std::string("unreadable")) + "\n";
    out += "connections " + std::to_string(s.connections.size()) + "\n";
    for (const auto& c : s.connections)
        out += "  " + c.key.to_string() + " " + c.address + " " +
               (c.device.empty() ? std::string("-") : shown_name(c.device)) + " since " + utc_text(c.since_ms) + "\n";
    out += "followed " + std::to_string(s.followed.size()) + ", tool processes " + std::to_string(s.tool_processes) +
           " of " + std::to_string(s.max_tool_processes) + "\n";
    // The tail shows one source at most: feed wins over a tool pid, and with neither the line ends
    // after the follower count. The JSON gives both fields separately.
    for (const auto& f : s.followed)
        out += "  " + shown_name(f.endpoint) + " followers " + std::to_string(f.followers) +
               (f.feed       ? std::string(" feed")
                : f.tool_pid ? " tool pid " + std::to_string(*f.tool_pid)
                             : std::string()) +
               "\n";
    // All kinds share one line as name=count pairs; the line break that ends it is written with
    // the next heading.
    out += "calls";
    for (std::size_t i = 0; i < host::REQUEST_KINDS; ++i)
        out += " " + std::string(host::request_kind_name(i)) + "=" + std::to_string(s.counters.calls[i]);
    out += "\nanswers";
    for (std::size_t i = 0; i < host::RESPONSE_KINDS; ++i)
        out += " " + std::string(host::response_kind_name(i)) + "=" + std::to_string(s.counters.answers[i]);
    out += "\nunauthorized " + std::to_string(s.counters.unauthorized) + "\nbad-frames " +
           std::to_string(s.counters.bad_frames) + "\nbytes-in " + std::to_string(s.counters.bytes_in) +
           "\nbytes-out " + std::to_string(s.counters.bytes_out) + "\nconnections-accepted " +
           std::to_string(s.counters.connections) + "\n";
    return out;
}

namespace {

// A label value in the exposition format: backslash, double quote and line feed are the characters it escapes.
std::string label_value(std::string_view text) {
    // Unlike shown_name, this must be undone exactly by the scraper, so only those three
    // characters change: a"b becomes a\"b, and a tab stays a tab.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

// Milliseconds as decimal seconds: "12.345".
std::string seconds(std::int64_t ms) {
    const bool negative = ms < 0;
    // Negating in unsigned arithmetic is defined for the lowest int64 too, where -ms would
    // overflow.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(ms) : static_cast<std::uint64_t>(ms);
    std::string fraction = std::to_string(magnitude % 1000);
    // Pads the remainder to three digits, so 12005 ms gives "12.005" and not "12.5". The remainder
    // is at most 999, so the count of zeros cannot go below 0. The sign is added apart from the
    // digits, which keeps it for -5 ms: "-0.005".
    fraction.insert(0, 3 - fraction.size(), '0');
    return (negative ? "-" : "") + std::to_string(magnitude / 1000) + "." + fraction;
}

// Builds the page family by family. family() stores the full metric name and the sample() calls
// after it reuse that name, so family() comes first and all its samples must follow before the
// next one, as the format wants a metric's lines together.
class Exposition {
public:
    // The help text is appended unescaped, so it must hold no line break or backslash.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        name_ = "qov_link_";
        name_ += name;
        out_ += "# HELP " + name_ + " " + std::string(help) + "\n# TYPE " + name_ + " " + std::string(type) + "\n";
    }
    // Takes a value already formatted, such as the decimal text from seconds(); the integer
    // overload ends up here as well.
    void sample(std::string_view value) { out_ += name_ + " " + std::string(value) + "\n"; }
    void sample(std::uint64_t value) { sample(std::to_string(value)); }
    void sample(std::string_view label, std::string_view label_text, std::uint64_t value) {
        out_ +=
            name_ + "{" + std::string(label) + "=\"" + label_value(label_text) + "\"} " + std::to_string(value) + "\n";
    }
    // Moves the page out, so this is the last call on the object.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
    std::string name_;
};

}  // namespace

std::string prometheus_text(const HostStatus& s) {
    Exposition e;
    const auto& c = s.counters;
    e.family("calls_total", "counter", "Requests read, by kind.");
    for (std::size_t i = 0; i < host::REQUEST_KINDS; ++i) e.sample("kind", host::request_kind_name(i), c.calls[i]);
    e.family("answers_total", "counter", "Answer frames written, by kind; each delta of a follow counts.");
    for (std::size_t i = 0; i < host::RESPONSE_KINDS; ++i) e.sample("kind", host::response_kind_name(i), c.answers[i]);
    e.family("unauthorized_total", "counter", "Calls refused for their token, pairing code or key.");
    e.sample(c.unauthorized);
    e.family("bad_frames_total", "counter", "Streams whose request did not decode or did not come in time.");
    e.sample(c.bad_frames);
    e.family("bytes_received_total", "counter", "Request frame bytes read, length prefixes included.");
    e.sample(c.bytes_in);
    e.family("bytes_sent_total", "counter", "Answer frame bytes written, length prefixes included.");
    e.sample(c.bytes_out);
    e.family("connections_accepted_total", "counter", "Connections whose handshake completed.");
    e.sample(c.connections);

    e.family("open_connections", "gauge", "Connections open now.");
    e.sample(s.connections.size());
    e.family("paired_devices", "gauge", "Devices paired now.");
    e.sample(s.devices.size());
    e.family("spool_entries", "gauge",
             "Spool entries waiting for a device's drain; devices whose spool could not be read are left out.");
    // A device with an unreadable spool gets no sample, since a 0 would read as an empty spool.
    // The family's HELP and TYPE lines are written even if no device has one.
    for (const auto& d : s.devices)
        if (d.spool_depth) e.sample("device", d.name, *d.spool_depth);
    // Adds up streams, not endpoints: two endpoints with 2 and 3 followers give followers 5 and
    // followed_endpoints 2.
    std::uint64_t followers = 0;
    for (const auto& f : s.followed) followers += f.followers;
    e.family("followed_endpoints", "gauge", "Endpoints with a follow channel open.");
    e.sample(s.followed.size());
    e.family("followers", "gauge", "Follow streams open, over all endpoints.");
    e.sample(followers);
    e.family("tool_processes", "gauge", "Digest tool processes running.");
    e.sample(s.tool_processes);
    e.family("max_tool_processes", "gauge", "Digest tool processes allowed at once.");
    e.sample(s.max_tool_processes);
    e.family("start_time_seconds", "gauge", "When the host started, in seconds since the Unix epoch.");
    e.sample(seconds(s.started_ms));
    e.family("uptime_seconds", "gauge", "Seconds since the host started.");
    e.sample(seconds(s.now_ms - s.started_ms));
    e.family("build_info", "gauge", "The program's version, as a label; the value is always 1.");
    // The version is text, which a sample's value cannot hold, so it travels as a label on a
    // constant 1.
    e.sample("version", s.version, 1);
    return e.take();
}

}  // namespace qov::tools
