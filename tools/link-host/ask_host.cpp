// link-host status, enqueue and publish: requests to the host running on the data folder, through its
// control socket.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <qov/proto/codec.hpp>

#include "control.hpp"
#include "link_host.hpp"

namespace fs = std::filesystem;

namespace qov::tools::link_host {

namespace {

// Sends one request on the connection and hands back the answer object when it says ok; otherwise the
// host's error (or why there was no answer).
Result<boost::json::object> ask(tools::ControlClient& client, std::string_view request) {
    // One request line out, one answer line back, so the same client can be passed in again for
    // the next request, as publish_command does.
    auto line = client.call(request);
    if (!line) return std::unexpected(line.error());
    boost::system::error_code ec;
    boost::json::value answer = boost::json::parse(*line, ec);
    if (ec || !answer.is_object()) return fail(errc::invalid_data, "the host's answer is not a JSON object");
    auto& object = answer.get_object();
    // Strict on purpose of the type: only a boolean true passes, so "ok":1 or "ok":"true" falls
    // through to the error cases.
    if (const auto* ok = object.if_contains("ok"); ok && ok->is_bool() && ok->get_bool()) return std::move(object);
    // The host's own words become the error message, and the callers put the name of their command
    // in front.
    if (const auto* error = string_member(object, "error")) return fail(errc::refused, std::string(*error));
    return fail(errc::invalid_data, "the host's answer says neither ok nor why not");
}

// Whether `device` is a name the host keeps: paired, or unpaired and not yet released.
Result<bool> device_known(const tools::Args& args, std::string_view device) {
    // Reads the trust data in the folder directly instead of asking over the socket, so it must
    // use the same --data default as reach_host, or the two would speak of different hosts.
    auto trust = open_trust(args.value("data").value_or("link-data"), std::nullopt);
    if (!trust) return std::unexpected(trust.error());
    auto devices = (*trust)->devices();
    if (!devices) return std::unexpected(devices.error());
    // Unpaired names count as known, so a message for one of them is queued without --force.
    auto unpaired = (*trust)->unpaired();
    if (!unpaired) return std::unexpected(unpaired.error());
    return std::ranges::any_of(*devices, [&](const host::PairedDevice& d) { return d.name == device; }) ||
           std::ranges::any_of(*unpaired, [&](const host::UnpairedDevice& d) { return d.name == device; });
}

Result<tools::ControlClient> reach_host(const tools::Args& args) {
    // Without --data this is "link-data" relative to the current directory.
    const fs::path data = args.value("data").value_or("link-data");
    return tools::ControlClient::connect(data);
}

// Everything standard input holds.
std::string read_standard_input() {
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // A signal that interrupts the read before any byte came is no end of input; the read is
        // simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// Builds the request by hand, with both strings escaped by encode_json_string, so quotes or line
// feeds in the text cannot break the single-line request. Endpoint a and text hi give
// {"command":"publish","endpoint":"a","deltas":["hi"]}.
std::string publish_request(std::string_view endpoint, std::string_view text) {
    std::string request = R"({"command":"publish","endpoint":)";
    proto::encode_json_string(request, endpoint);
    request += ",\"deltas\":[";
    proto::encode_json_string(request, text);
    return request + "]}";
}

}  // namespace

int status_command(const tools::Args& args) {
    if (!args.positionals.empty()) return usage_error("status takes no operands");
    auto client = reach_host(args);
    if (!client) return unreachable(client.error().message);
    const bool json = args.has("json");
    // --json asks for the structured status, otherwise "text":true asks the host to lay it out
    // itself; the branches below each expect the matching member.
    auto answer = ask(*client, json ? R"({"command":"status"})" : R"({"command":"status","text":true})");
    if (!answer) return failed("status: " + answer.error().message);
    if (json) {
        const auto* status = answer->if_contains("status");
        if (!status) return failed("status: the host's answer holds no status");
        std::cout << boost::json::serialize(*status) << '\n' << std::flush;
        return 0;
    }
    const auto* text = string_member(*answer, "text");
    if (!text) return failed("status: the host's answer holds no text");
    // Written exactly as the host laid it out, with no line feed added.
    std::cout << std::string_view(*text) << std::flush;
    return 0;
}

// Takes the entry either from options or from standard input, and checks it before connecting. The
// order after that is connect, look up the device, send, so a host that is not running is reported
// before an unknown name.
int enqueue_command(const tools::Args& args) {
    if (args.positionals.size() != 1) return usage_error("enqueue takes one device name");
    // True if either one is given, so that a forgotten --body is reported at once instead of the
    // command sitting there waiting for standard input.
    const bool by_options = args.has("from") || args.has("body");
    std::string entry;
    if (by_options) {
        if (!args.has("from") || !args.has("body"))
            return usage_error("enqueue needs both --from and --body (or one JSON entry on standard input)");
        proto::SpoolEntry made;
        made.from = *args.value("from");
        made.body = *args.value("body");
        made.kind = args.value("kind").value_or("message");
        // Stays empty without --msg-id; the id that counts is the one printed from the host's
        // answer.
        made.msg_id = args.value("msg-id");
        made.ts_ms = static_cast<std::uint64_t>(wall_ms(std::chrono::system_clock::now()));
        if (auto json = args.value("json")) made.json = *json;
        entry = proto::encode(made);
    } else {
        if (args.has("kind") || args.has("msg-id") || args.has("json"))
            return usage_error("--kind, --msg-id and --json go with --from and --body");
        // Checked by the host, which fills in what may be left out (msg_id, ts_ms); here it only becomes one line.
        boost::system::error_code ec;
        const auto given = boost::json::parse(read_standard_input(), ec);
        if (ec || !given.is_object()) return failed("standard input does not hold one JSON object, a spool entry");
        // Serialising anew gives compact JSON on one line, so an entry typed over several lines
        // still fits the line-based request.
        entry = boost::json::serialize(given);
    }
    auto client = reach_host(args);
    if (!client) return unreachable(client.error().message);
    // A message for a name no phone holds would wait, unseen, for whoever pairs as it next: most often a
    // misspelt name. --force is for a name that pairs later, or a host that trusts the token alone.
    if (!args.has("force")) {
        auto known = device_known(args, args.positionals[0]);
        if (!known) return failed("enqueue: " + known.error().message);
        if (!*known)
            return failed("enqueue: no device " + tools::shown_name(args.positionals[0]) +
                          " is paired (link-host devices lists them); --force queues for it all the same");
    }
    // The device name is escaped, while the entry is appended as it is: both branches above have
    // already made it JSON, and encoding it again would turn the object into a string.
    std::string request = R"({"command":"enqueue","device":)";
    proto::encode_json_string(request, args.positionals[0]);
    request += ",\"entry\":" + entry + "}";
    auto answer = ask(*client, request);
    if (!answer) return failed("enqueue: " + answer.error().message);
    const auto* id = string_member(*answer, "msg_id");
    if (!id) return failed("enqueue: the host's answer holds no msg_id");
    std::cout << std::string_view(*id) << '\n' << std::flush;
    return 0;
}

int publish_command(const tools::Args& args) {
    if (args.positionals.empty() || args.positionals.size() > 2)
        return usage_error("publish takes an endpoint and at most one text");
    const std::string& endpoint = args.positionals[0];
    auto client = reach_host(args);
    if (!client) return unreachable(client.error().message);
    // Sends one delta over the connection opened above and returns how many followers the host
    // says it reached. Zero is a valid result here; the two callers below judge it differently.
    const auto publish_one = [&](std::string_view text) -> Result<std::uint64_t> {
        auto answer = ask(*client, publish_request(endpoint, text));
        if (!answer) return std::unexpected(answer.error());
        const auto* followers = answer->if_contains("followers");
        boost::system::error_code ec;
        // A missing member gives 0 for the moment and is caught by the next line; a negative or
        // non-numeric one sets ec, so neither passes for "no followers".
        const auto count = followers ? followers->to_number<std::uint64_t>(ec) : 0;
        if (!followers || ec) return fail(errc::invalid_data, "the host's answer holds no follower count");
        return count;
    };
    if (args.positionals.size() == 2) {
        auto reached = publish_one(args.positionals[1]);
        if (!reached) return failed("publish: " + reached.error().message);
        // A single text that reached nobody is a failure, so a script can tell from the exit
        // status.
        if (*reached == 0) return failed("nobody follows " + tools::shown_name(endpoint) + "; nothing was published");
        std::cerr << "link-host: published to " << *reached << (*reached == 1 ? " follower\n" : " followers\n");
        return 0;
    }
    // One delta per line of standard input, each as it comes, so that a program can pipe a live feed.
    std::uint64_t lines = 0, unheard = 0;
    std::string line;
    // Strictly one after the other: the next line is read only after the host has answered for the
    // last. Empty lines are published too.
    while (std::getline(std::cin, line)) {
        // getline drops only the line feed, so "abc\r\n" would otherwise be published with a
        // trailing carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto reached = publish_one(line);
        if (!reached) return failed("publish, line " + std::to_string(lines + 1) + ": " + reached.error().message);
        ++lines;
        if (*reached == 0) ++unheard;
    }
    // A line nobody heard does not stop the feed, as followers may come and go; the count is
    // settled at the end, and a single such line makes the exit status a failure. Empty input
    // leaves both counters at 0 and succeeds.
    if (unheard != 0)
        return failed(std::to_string(unheard) + " of " + std::to_string(lines) +
                      " lines reached nobody: nobody followed " + tools::shown_name(endpoint) + " then");
    return 0;
}

}  // namespace qov::tools::link_host
