// link-call: makes one call of the link to a host, each on a connection of its own, and prints the
// answer as one JSON line in its wire form.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <qov/client/link_client.hpp>
#include <qov/common/private_file.hpp>
#include <qov/proto/codec.hpp>

#include "cli.hpp"

namespace asio = boost::asio;
using namespace qov;

namespace {

// An `error` answer the host gave for a reason of its own (not a refusal).
constexpr int EXIT_ANSWERED_ERROR = 1;
// What went wrong here: the phone's key or hosts file, an answer that could not be read.
constexpr int EXIT_FAILED = 1;
// Applies when --timeout is left out. A value given there replaces it, anything from 0 to 86400.
constexpr std::uint64_t DEFAULT_TIMEOUT_SECONDS = 30;

constexpr std::string_view USAGE =
    R"(usage: link-call [--addr RECORD] [--token TOKEN | --token-file FILE] [--host ID] [--key FILE]
                 [--timeout SECONDS] CALL [ARGS]
       link-call --uri URI [--key FILE] [--timeout SECONDS] pair DEVICE
       link-call CALL --help
       link-call --version

Makes one call to a host of the link, on a connection of its own, and prints the answer as one
compact JSON line (its wire form). RECORD is the host's address record as link-host prints it
("<id>@<address>:<port>,..."). --token-file keeps the token out of the process list.

The phone's key is kept in FILE (default $XDG_CONFIG_HOME/qov-link/phone.key, else
$HOME/.config/qov-link/phone.key), made owner-only on first use, so the phone shows the host
the same key every run: a host with device keys knows a paired phone by it.
--uri redeems a pairing URI from link-host pairing: it pairs as DEVICE and keeps the host's
record and token in hosts.json beside the key file (owner-only). Later calls without --addr go
to the kept host (--host ID picks one when several are kept) with its kept token; with --addr
and no token, the token kept for that host is used. link-call hosts lists the kept hosts and
link-call hosts forget ID forgets one.

calls:
  pair DEVICE                              pair this phone under the name DEVICE
  ping
  list                                     the endpoints the host knows
  send TARGET FROM BODY [--payload JSON]   send BODY to TARGET (payload default {})
  digest ENDPOINT [--after N]              a digest snapshot
  history ENDPOINT [--limit N]             the endpoint's history, the last N entries (0: all)
  history-all [--limit N]                  every endpoint's history
  drain DEVICE                             the messages waiting for DEVICE, handed out once
  follow ENDPOINT                          one line per digest delta until the host ends the
                                           stream or SIGINT
  hosts [list]                             the kept hosts' records (no call is made)
  hosts forget ID                          forget a kept host (ID or the start of it)

--timeout limits each call (default 30 s, 0 for none; for follow only the opening).
Exit status: 0 answered; 1 the host answered with an error (printed on standard error), or
a failure here (the phone's files, an answer that could not be read); 64 a wrong command
line (one line naming the problem); 69 the host could not be reached (connect, handshake, or
no answer within --timeout); 77 the host refused the call (unauthorized, or a pairing it
would not make).
)";

// Each call's own help, for "link-call CALL --help".
struct CallHelp {
    // The key call_help looks up by exact match, so it has to be spelt like the name read_call or
    // call_main tests for.
    std::string_view name;
    std::string_view synopsis;
    // Ends in a line feed, which together with the one that opens CALL_OPTIONS leaves a blank line
    // between the two.
    std::string_view text;
};

// Matching a name here also sets current_call, so a call without an entry gets the general hint
// and the general help even if read_call knows it. hosts has an entry although read_call does not
// know it, because call_main handles it earlier.
constexpr CallHelp CALL_HELP[] = {
    {"pair", "pair DEVICE",
     "Pairs this phone under the name DEVICE. With --uri URI (from link-host pairing) the code in\n"
     "the URI pays for it and the host's record and lasting token are kept in hosts.json; the\n"
     "answer is printed without the token.\n"},
    {"ping", "ping", "Asks the host for a pong.\n"},
    {"list", "list", "The endpoints the host knows.\n"},
    {"send", "send TARGET FROM BODY [--payload JSON]",
     "Sends BODY to TARGET as FROM. --payload is the message's JSON payload (default {}); text\n"
     "that is not JSON is refused here, before anything is sent.\n"},
    {"digest", "digest ENDPOINT [--after N]", "A digest snapshot of ENDPOINT, of the entries after N when given.\n"},
    {"history", "history ENDPOINT [--limit N]", "The endpoint's history, the last N entries (0, the default: all).\n"},
    {"history-all", "history-all [--limit N]", "Every endpoint's history, the last N entries of each (0: all).\n"},
    {"drain", "drain DEVICE",
     "The messages waiting for DEVICE, handed out once: the host removes them once this phone\n"
     "has acknowledged the answer.\n"},
    {"follow", "follow ENDPOINT",
     "One line per digest delta of ENDPOINT until the host ends the stream, or SIGINT or SIGTERM.\n"
     "--timeout bounds the opening only.\n"},
    {"hosts", "hosts [list] | hosts forget ID",
     "The hosts this phone keeps (paired with --uri), in hosts.json beside the key file. list (the\n"
     "default) prints each one's address record, a line each, its id first; their credentials are\n"
     "never shown. forget ID removes the host whose id is ID, or starts with it, from the file.\n"
     "Nothing is asked of any host.\n"},
};

constexpr std::string_view CALL_OPTIONS =
    R"(
The host, its token, the phone's key and --timeout are given as for every call: see
link-call --help, which also lists the exit codes.
)";

// Hands back a pointer into the constant table, valid for the whole run, or null for a name that
// has no entry.
const CallHelp* call_help(std::string_view name) {
    for (const auto& help : CALL_HELP)
        if (help.name == name) return &help;
    return nullptr;
}

// The call named on the command line, for the hint of a usage error; empty when none is known.
std::string_view current_call;

// What the phone keeps of itself and its hosts.
struct PhoneFiles {
    // The file load_or_create_key_file reads, or makes when it is not there yet.
    std::filesystem::path key;
    // Where run_pair writes a paired host, where hosts_command lists and forgets them, and where
    // call_main looks for an address or token the command line left out.
    std::filesystem::path hosts;
};

// Settles where both files live. With --key the hosts file sits beside the named key and no folder
// is made; without it both are in phone_folder(), which is created owner-only if need be. "--key
// /a/b.key" gives /a/b.key and /a/hosts.json.
Result<PhoneFiles> phone_files(const tools::Args& args) {
    if (auto key = args.value("key")) {
        std::filesystem::path path(*key);
        // A bare file name has an empty parent path, so "--key my.key" falls back to "." and
        // yields ./hosts.json.
        const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
        return PhoneFiles{path, folder / "hosts.json"};
    }
    auto folder = tools::phone_folder();
    if (!folder) return std::unexpected(folder.error());
    // Has to come before either file is used, since both are created inside this folder.
    if (auto made = tools::create_private_folder(*folder); !made) return std::unexpected(made.error());
    return PhoneFiles{*folder / "phone.key", *folder / "hosts.json"};
}

// One line naming the problem and one pointing at the help.
int usage_error(std::string_view problem) {
    // Goes to standard error, so standard output carries nothing but answers for a program that
    // reads it.
    std::cerr << "link-call: " << problem << '\n';
    if (current_call.empty())
        std::cerr << "try 'link-call --help'\n";
    else
        std::cerr << "try 'link-call " << current_call << " --help'\n";
    return tools::EXIT_USAGE;
}

// For trouble that is not the command line's fault, hence no hint at the help and a different exit
// status from usage_error.
int failed(std::string_view problem) {
    std::cerr << "link-call: " << problem << '\n';
    return EXIT_FAILED;
}

// One call as the command line names it, ready to run on a client.
struct Call {
    std::string name;
    // Started later by run_call, after read_call has returned, so the lambdas stored here own
    // copies of their operands. The captures live in this object, which means the Call must
    // outlast the operation it started; call_main keeps it until the loop is done. Left empty for
    // follow.
    std::function<asio::awaitable<Result<proto::Response>>(client::LinkClient&)> run;
    // Set for the one call that gives a stream instead of a single answer; call_main must test it
    // before it would use run, which is empty then.
    bool follow = false;
};

// Brings the differently typed answers of the client's methods to the one Response type, so that
// every call fits Call::run and is printed by the same print_answer. An error passes through
// unchanged, which report_failure relies on to choose the exit status.
template <class Answer>
asio::awaitable<Result<proto::Response>> as_response(asio::awaitable<Result<Answer>> op) {
    auto answer = co_await std::move(op);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return proto::Response{std::move(*answer)};
}

// Turns the words and options into a Call without touching the network or the phone's files, so
// each mistake found here ends as a usage error before anything is created or sent. Each branch
// first checks the operand count, and only then indexes into words.
Result<Call> read_call(const tools::Args& args) {
    const auto& words = args.positionals;
    if (words.empty()) return fail(errc::invalid_data, "no call given");
    const std::string& name = words[0];
    // Operands only, without the call's own name; the empty case has returned already, so this
    // cannot wrap below zero.
    const std::size_t given = words.size() - 1;
    // Demands an exact count: "send a b" gives 2 where 3 are wanted and ends in "send takes TARGET
    // FROM BODY".
    auto want = [&](std::size_t count, std::string_view operands) -> Result<void> {
        if (given == count) return {};
        return fail(errc::invalid_data, name + " takes " + std::string(operands));
    };
    // Refuses an option that belongs to another call instead of ignoring it: "digest e --limit 5"
    // fails because digest allows just "after". Options such as --addr or --timeout are not looked
    // at here. A new option tied to one call has to join this list, or every other call would
    // accept it silently.
    auto only = [&](std::initializer_list<std::string_view> allowed) -> Result<void> {
        for (std::string_view option : {"payload", "after", "limit"}) {
            if (!args.has(option)) continue;
            if (std::find(allowed.begin(), allowed.end(), option) == allowed.end())
                return fail(errc::invalid_data, "--" + std::string(option) + " does not go with " + name);
        }
        return {};
    };
    // Has three outcomes: an empty optional when the option is absent, the number when it parses
    // and is at most max, and an error otherwise. Callers must therefore check the Result first
    // and the optional inside it second.
    auto number = [&](std::string_view option, std::uint64_t max) -> Result<std::optional<std::uint64_t>> {
        auto text = args.value(option);
        if (!text) return std::optional<std::uint64_t>{};
        auto value = tools::parse_number(*text, max);
        if (!value)
            return fail(errc::invalid_data,
                        "--" + std::string(option) + " takes a number up to " + std::to_string(max));
        return value;
    };
    Call call{name, {}, false};
    if (name == "pair" || name == "drain") {
        if (auto ok = want(1, "DEVICE"); !ok) return std::unexpected(ok.error());
        if (auto ok = only({}); !ok) return std::unexpected(ok.error());
        // A copy, as the lambda below captures it and runs after this function's locals are gone.
        const std::string device = words[1];
        if (name == "pair")
            call.run = [device](client::LinkClient& c) { return as_response(c.pair(device)); };
        else
            call.run = [device](client::LinkClient& c) { return as_response(c.drain(device)); };
    } else if (name == "ping" || name == "list") {
        if (auto ok = want(0, "no operands"); !ok) return std::unexpected(ok.error());
        if (auto ok = only({}); !ok) return std::unexpected(ok.error());
        if (name == "ping")
            call.run = [](client::LinkClient& c) { return as_response(c.ping()); };
        else
            call.run = [](client::LinkClient& c) { return as_response(c.list_endpoints()); };
    } else if (name == "send") {
        if (auto ok = want(3, "TARGET FROM BODY"); !ok) return std::unexpected(ok.error());
        if (auto ok = only({"payload"}); !ok) return std::unexpected(ok.error());
        const std::string payload = args.value("payload").value_or("{}");
        // The host stores the payload as it stands: text that is not JSON would be kept and handed on.
        boost::json::error_code ec;
        // Only the error code matters; the parsed value is dropped and the text goes out as it was
        // typed, spacing included.
        boost::json::parse(payload, ec);
        if (ec) return fail(errc::invalid_data, "--payload is not JSON: " + ec.message());
        // words names a reference, but capturing it by value copies the whole vector. Mind the
        // order: the command line says TARGET FROM BODY, while send takes the payload before the
        // body, hence words[3] last.
        call.run = [words, payload](client::LinkClient& c) {
            return as_response(c.send(words[1], words[2], payload, words[3]));
        };
    } else if (name == "digest") {
        if (auto ok = want(1, "ENDPOINT"); !ok) return std::unexpected(ok.error());
        if (auto ok = only({"after"}); !ok) return std::unexpected(ok.error());
        // Absent and 0 stay distinct here: without --after the client is handed an empty optional,
        // with "--after 0" a zero.
        auto after = number("after", UINT64_MAX);
        if (!after) return std::unexpected(after.error());
        call.run = [endpoint = words[1], after = *after](client::LinkClient& c) {
            return as_response(c.digest(endpoint, after));
        };
    } else if (name == "history" || name == "history-all") {
        // The two calls share a branch because they differ only in the operand: history needs one
        // ENDPOINT, history-all takes none.
        const bool all = name == "history-all";
        if (auto ok = want(all ? 0 : 1, all ? "no operands" : "ENDPOINT"); !ok) return std::unexpected(ok.error());
        if (auto ok = only({"limit"}); !ok) return std::unexpected(ok.error());
        // The bound is what makes the narrowing to 32 bits below lossless: 4294967295 passes,
        // 4294967296 is refused as a usage error.
        auto limit = number("limit", UINT32_MAX);
        if (!limit) return std::unexpected(limit.error());
        // A missing --limit becomes 0, the value that asks for all entries.
        const auto n = static_cast<std::uint32_t>(limit->value_or(0));
        if (all)
            call.run = [n](client::LinkClient& c) { return as_response(c.history_all(n)); };
        else
            call.run = [endpoint = words[1], n](client::LinkClient& c) { return as_response(c.history(endpoint, n)); };
    } else if (name == "follow") {
        if (auto ok = want(1, "ENDPOINT"); !ok) return std::unexpected(ok.error());
        if (auto ok = only({}); !ok) return std::unexpected(ok.error());
        // No run is set: call_main sees the flag and goes to run_follow, taking the endpoint from
        // the positionals again.
        call.follow = true;
    } else {
        return fail(errc::invalid_data, "unknown call \"" + name + "\"");
    }
    return call;
}

void print_answer(const proto::Response& answer) {
    // Flushed line by line, so that a program reading a follow through a pipe sees each delta when
    // it arrives and not when a buffer fills.
    std::cout << proto::encode(answer) << '\n' << std::flush;
}

// The `error` answers by which a host refuses a call: an unauthorized call, and a pairing it will not make
// because the name or the key is another's, or the name is kept for an unpaired device.
bool is_refusal(const Error& error) {
    // Recognises refusals by the wording of the message alone, so these strings must stay in step
    // with what the host sends. Should a text change there, the call would still be reported, but
    // with exit status 1 instead of EXIT_REFUSED.
    const std::string_view text = error.message;
    return text == "unauthorized" || text.starts_with("this phone's key is paired as device ") ||
           (text.starts_with("device ") &&
            (text.ends_with(" is paired with another key") ||
             text.ends_with(" was unpaired; its name is kept until the host's operator releases it")));
}

// A failure to reach the host at all: the dial (connect, the handshake that proves the host's key) or a
// call that ran out of time.
bool is_unreachable(const Error& error) {
    // Also leans on wording: apart from a timeout, an error counts as unreachable only if its
    // message begins with "connect".
    return error.code == make_error_code(errc::timed_out) || std::string_view(error.message).starts_with("connect");
}

// Maps an error to the exit status. Whether the host answered is asked first, so a host's own
// error text that happens to start with "connect" is never taken for a failed dial.
int report_failure(std::string_view call, const Error& error) {
    if (client::is_error_answer(error)) {
        std::cerr << "link-call: " << call << ": the host answered error: " << error.message << '\n';
        return is_refusal(error) ? tools::EXIT_REFUSED : EXIT_ANSWERED_ERROR;
    }
    std::cerr << "link-call: " << call << ": " << error.message << '\n';
    return is_unreachable(error) ? tools::EXIT_UNREACHABLE : EXIT_FAILED;
}

// Both parameters are references kept across the suspension; call_main's client and call outlive
// the loop that drives this coroutine.
asio::awaitable<int> run_call(client::LinkClient& client, const Call& call) {
    auto answer = co_await call.run(client);
    if (!answer) co_return report_failure(call.name, answer.error());
    print_answer(*answer);
    co_return 0;
}

// Pairs; a host that handed over its lasting token (a pairing with a code) is kept with it in `hosts`, and
// the answer is printed without the token, which stays in that owner-only file.
asio::awaitable<int> run_pair(client::LinkClient& client, std::string device, const std::filesystem::path& hosts) {
    auto answer = co_await client.pair(std::move(device));
    if (!answer) co_return report_failure("pair", answer.error());
    // An answer without a token is no failure: nothing is kept and the answer is just printed.
    if (answer->token) {
        // Stored before anything is printed. If storing fails, the pairing on the host already
        // stands, so the message says "paired" although the exit status is a failure, and the
        // answer is not printed.
        if (auto kept = tools::keep_host(hosts, {client.host(), *answer->token}); !kept) {
            std::cerr << "link-call: pair: paired, but the host could not be kept: " << kept.error().message << '\n';
            co_return EXIT_FAILED;
        }
        std::cerr << "link-call: kept host " << client.host().id.to_string() << " in " << hosts.string() << '\n';
        // Must come before print_answer, which encodes whatever the answer still holds.
        answer->token.reset();
    }
    print_answer(proto::Response{std::move(*answer)});
    co_return 0;
}

// Prints deltas until the host ends the stream; SIGINT (or SIGTERM) ends the follow quietly.
asio::awaitable<int> run_follow(client::LinkClient& client, std::string endpoint) {
    using namespace asio::experimental::awaitable_operators;
    // The client's time limit can only end this opening step as a failure to follow; after it the
    // loop waits for as long as the stream stays open.
    auto opened = co_await client.follow(std::move(endpoint));
    if (!opened) co_return report_failure("follow", opened.error());
    // Takes over both signals once the stream is open. The set lives across all rounds of the
    // loop, so a signal that lands between two waits is queued and ends the next round.
    asio::signal_set stop(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    for (;;) {
        auto next = opened->next();
        // as_tuple delivers the wait's error code as a value; without it a cancelled wait would
        // throw.
        auto interrupted = stop.async_wait(asio::as_tuple(asio::use_awaitable));
        // Waits for whichever finishes first and cancels the other, so both operations are made
        // afresh each round. Index 0 is the delta, index 1 the signal.
        auto first = co_await (std::move(next) || std::move(interrupted));
        if (first.index() == 1) {
            opened->close();
            co_return 0;
        }
        auto& delta = std::get<0>(first);
        // Two layers to unwrap: a failed Result is an error to report, while a good Result holding
        // an empty optional is the host ending the stream, which exits with 0.
        if (!delta) co_return report_failure("follow", delta.error());
        if (!*delta) co_return 0;
        const proto::Response line = proto::result::DigestDelta{std::move(**delta)};
        print_answer(line);
    }
}

// link-call hosts [list] | hosts forget ID: the kept hosts, without a call.
int hosts_command(const tools::Args& args) {
    // Only --key has a meaning here, as it decides which hosts.json is used. Something like --addr
    // is refused, so nobody takes the listing for a question put to that host.
    for (const auto& [option, values] : args.options)
        if (option != "key") return usage_error("--" + option + " does not go with hosts");
    const auto& words = args.positionals;
    // Accepts "hosts" (one word), "hosts list" (two) and "hosts forget ID" (three); the count in
    // forget also guarantees that words[2] exists below.
    const bool list = words.size() == 1 || (words.size() == 2 && words[1] == "list");
    const bool forget = words.size() == 3 && words[1] == "forget";
    if (!list && !forget) return usage_error("hosts takes list, or forget ID");
    // Comes after the checks on the words, because phone_files may create the folder and a
    // mistyped command should leave nothing behind.
    auto files = phone_files(args);
    if (!files) return failed(files.error().message);
    if (forget) {
        auto forgotten = tools::forget_host(files->hosts, words[2]);
        if (!forgotten) return failed("hosts forget: " + forgotten.error().message);
        // The notice goes to standard error; forget prints nothing on standard output.
        std::cerr << "link-call: forgot host " << forgotten->addr.id.to_string() << '\n';
        return 0;
    }
    auto kept = tools::read_kept_hosts(files->hosts);
    if (!kept) return failed(kept.error().message);
    // Only the address is written out, never the token kept next to it.
    for (const auto& host : *kept) std::cout << host.addr.to_string() << '\n';
    std::cout << std::flush;
    return 0;
}

// The ids of the kept hosts, for an error that asks which one.
std::string ids_of(const std::vector<const tools::KeptHost*>& hosts) {
    std::string out;
    // The separator goes before each id but the first, so two hosts give "id1, id2" and an empty
    // list gives an empty string.
    for (const auto* host : hosts) out += (out.empty() ? "" : ", ") + host->addr.id.to_string();
    return out;
}

}  // namespace

namespace {

// Declared ahead so that main can stand before the long body; both unnamed namespaces in this file
// are the same one, so this is the function defined below.
int call_main(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
    // Installed before anything touches the key or hosts file, so that warnings about them carry
    // the program's name and stay off standard output.
    set_private_file_warning_sink([](std::string_view line) {
        std::cerr << "link-call: warning: " << line << '\n' << std::flush;
    });
    // Every failure foreseen comes back as a result; anything else still ends in one line, not an abort.
    try {
        // Exceptions thrown inside the coroutine arrive here too, as the completion handler in
        // call_main rethrows them out of the event loop.
        return call_main(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "link-call: " << e.what() << '\n';
        return EXIT_FAILED;
    }
}

namespace {

int call_main(int argc, char** argv) {
    // Starts at index 1 to skip the program's name. The first list holds the options that take a
    // value, the second the plain flags.
    auto parsed = tools::parse_args(
        argc, argv, 1, {"addr", "token", "token-file", "timeout", "payload", "after", "limit", "key", "uri", "host"},
        {"help", "version"});
    if (!parsed) return usage_error(parsed.error().message);
    const tools::Args& args = *parsed;
    // Null for no call or an unknown one. That is not an error yet: --help then prints the general
    // usage, and without it read_call names the problem.
    const CallHelp* named = args.positionals.empty() ? nullptr : call_help(args.positionals[0]);
    if (named) current_call = named->name;
    // Answered before any operand is checked, so "link-call send --help" works although send lacks
    // its three operands.
    if (args.has("help")) {
        if (named)
            std::cout << "usage: link-call [OPTIONS] " << named->synopsis << "\n\n" << named->text << CALL_OPTIONS;
        else
            std::cout << USAGE;
        return 0;
    }
    if (args.has("version")) {
        std::cout << "link-call " QOV_VERSION "\n";
        return 0;
    }
    // Has to precede read_call, which would reject hosts as an unknown call.
    if (!args.positionals.empty() && args.positionals[0] == "hosts") return hosts_command(args);
    auto call = read_call(args);
    if (!call) return usage_error(call.error().message);

    const bool by_uri = args.has("uri");
    // A pairing URI brings both the host and the credential, so any option that names either would
    // contradict it and is refused.
    if (by_uri) {
        if (call->name != "pair") return usage_error("--uri goes with pair DEVICE");
        for (std::string_view other : {"addr", "token", "token-file", "host"})
            if (args.has(other)) return usage_error("--uri does not go with --" + std::string(other));
    }
    if (args.has("token") && args.has("token-file")) return usage_error("give one of --token and --token-file");
    if (args.has("host") && args.has("addr")) return usage_error("--host does not go with --addr");

    std::uint64_t timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
    if (auto text = args.value("timeout")) {
        // 24 * 3600 is the 86400 the message below mentions; 0 is accepted as well.
        auto value = tools::parse_number(*text, 24 * 3600);
        if (!value) return usage_error("--timeout takes whole seconds up to 86400");
        timeout_seconds = *value;
    }

    // The host and the token: from the URI, from --addr and --token(-file), or as kept at pairing.
    std::optional<p2p::NodeAddr> addr;
    std::optional<std::string> token;
    std::optional<tools::PairingUri> uri;
    if (by_uri) {
        auto given = tools::parse_pairing_uri(*args.value("uri"));
        if (!given) return usage_error("--uri: " + given.error().message);
        uri = std::move(*given);
        addr = uri->host;
        // The one-time code stands in for the token on this connection; run_pair then keeps the
        // lasting token the host returns.
        token = uri->code;
    } else if (auto addr_text = args.value("addr")) {
        auto given = p2p::NodeAddr::parse(*addr_text);
        if (!given) return usage_error("--addr: " + given.error().message);
        addr = std::move(*given);
    }
    // Cannot overwrite the URI's code, because --uri together with either token option was refused
    // above.
    if (auto file = args.value("token-file")) {
        auto read = tools::read_token_file(*file);
        if (!read) return usage_error(read.error().message);
        token = std::move(*read);
    } else if (auto given = args.value("token")) {
        token = *given;
    }

    auto files = phone_files(args);
    if (!files) return failed(files.error().message);
    // Fills only what is missing. With both --addr and a token the hosts file is not even read;
    // --addr alone needs a token, a token alone needs an address, and with neither both come from
    // one kept host.
    if (!by_uri && (!addr || !token)) {
        auto kept = tools::read_kept_hosts(files->hosts);
        if (!kept) return failed(kept.error().message);
        const tools::KeptHost* chosen = nullptr;
        if (addr) {
            // Compares ids, not whole records: a host kept under an old address is still found,
            // and the address from --addr is the one dialled.
            for (const auto& host : *kept)
                if (host.addr.id == addr->id) chosen = &host;
            if (!chosen) return usage_error("give one of --token and --token-file");
        } else if (auto id = args.value("host")) {
            // The whole id or a prefix of it that only one kept host has.
            const auto matches = tools::kept_hosts_matching(*kept, *id);
            // No match and several matches are both refused; the call is never sent to a guessed
            // host.
            if (matches.empty()) return usage_error("--host: no kept host " + *id);
            if (matches.size() > 1)
                return usage_error("--host: " + *id + " is the start of several kept hosts' ids: " + ids_of(matches));
            chosen = matches.front();
        } else if (kept->size() == 1) {
            // With a single kept host there is nothing to choose, so neither --addr nor --host is
            // needed.
            chosen = &kept->front();
        } else if (kept->empty()) {
            return usage_error("--addr is required (no host is kept: pair with --uri first)");
        } else {
            std::vector<const tools::KeptHost*> all;
            for (const auto& host : *kept) all.push_back(&host);
            return usage_error(std::to_string(kept->size()) +
                               " hosts are kept, pick one with --host ID: " + ids_of(all));
        }
        // What the command line gave wins over the kept value. The copies are made here because
        // chosen points into kept, which ends with this block. Afterwards addr and token are both
        // set, as the dereferences below require.
        if (!addr) addr = chosen->addr;
        if (!token) token = chosen->token;
    }

    // Left until every usage error has been ruled out, so a wrong command line never creates a
    // key.
    auto key = tools::load_or_create_key_file(files->key);
    if (!key) return failed(key.error().message);

    asio::io_context context;
    client::LinkClientOptions options{std::chrono::seconds(timeout_seconds), std::move(*key)};
    auto client = client::LinkClient::create(context.get_executor(), *addr, std::move(*token), options);
    if (!client) {
        return failed(client.error().message);
    }

    // Stays empty until one of the run functions returns.
    std::optional<int> status;
    bool closed = false;
    // Captures by reference and is a coroutine, so the closure and everything it uses must outlive
    // the loop below; that is why it is a named local and not a temporary. The follow test comes
    // first since its Call has no run.
    auto job = [&]() -> asio::awaitable<void> {
        if (call->follow)
            status = co_await run_follow(*client, args.positionals[1]);
        else if (call->name == "pair")
            status = co_await run_pair(*client, args.positionals[1], files->hosts);
        else
            status = co_await run_call(*client, *call);
        // The answer is in: the host gets the acknowledgement of everything it sent (a drain commits on it)
        // and the close at once, and nothing here waits for the connection to linger or the host to fall quiet.
        co_await client->close();
        // Set only once the close has finished, as the loop below stops running handlers the
        // moment it sees this.
        closed = true;
    };
    // Without the rethrow a failure in the job would be lost; from here it leaves run_one and
    // reaches the catch in main.
    asio::co_spawn(context, job(), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
    // Steps handler by handler instead of calling run(), which would go on until no work is left.
    // run_one returns 0 when the context has nothing more to do, which ends the loop even if the
    // job never got to closed.
    while (!closed && context.run_one() != 0) {
    }
    // If the loop ended before a status was set, that counts as a failure.
    return status.value_or(EXIT_FAILED);
}

}  // namespace
