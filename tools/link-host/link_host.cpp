// link-host: runs the host side of the link on a data folder, with demonstration back-ends, so the link
// can be dialled by hand (link-call) or by another QUIC stack.

#include <csignal>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <string_view>

#include <qov/common/private_file.hpp>
#include "cli.hpp"

#include "link_host.hpp"

namespace qov::tools::link_host {

namespace {

// One subcommand's help. The fields are views onto string literals, which live as long as the
// program, so entries can be copied or pointed at freely.
struct CommandHelp {
    std::string_view name;
    std::string_view synopsis;  // its usage lines, without the leading "usage: "
    std::string_view text;
};

// The order here is the order in which the general help prints the commands. Each name must equal
// the one in main's `commands` table, because main looks the entry up by that name and
// dereferences the result. Synopses and texts end in a newline, so they can be printed one after
// another with no separator. Defaults and limits are written out as plain text, so a default
// changed in a subcommand has to be changed here by hand.
constexpr CommandHelp HELP[] = {
    {"serve",
     R"(link-host serve [--data DIR] [--bind ADDRESS:PORT] [--advertise ADDRESS:PORT]...
                [--name NAME] [--tool PATH]
                [--max-tools N] [--token-file FILE] [--endpoint NAME]...
                [--publish-endpoint NAME]... [--feed ENDPOINT]
                [--request-deadline SECONDS] [--max-connections N]
                [--max-connections-per-address N] [--max-connections-per-key N]
                [--max-streams N] [--max-follows-per-connection N]
                [--max-follows-per-key N] [--trust keys|token] [--token-pairing]
                [--metrics [ADDRESS:]PORT]
)",
     R"(serve    runs the host side of the link with the history and spool stores in DIR (default
         ./link-data) and prints one line, "address RECORD": the address record a phone dials.
         The host's identity is the secret key in DIR/secret.key and the pairing token is read
         from DIR/token (or --token-file); both are made on first run, readable by the owner only,
         and never printed by serve. Without --bind it listens on every interface, on the port
         stored in DIR/port: the first run picks a free one and stores it, later runs reuse it
         (and fail, naming it, when it is taken), so a record a phone saved stays good. The
         record then names the addresses of the interfaces that are up, loopback last. --bind
         listens on that address and port for this run only; DIR/port is left as it is.
         --advertise adds an address (an IP address and a port, e.g. a router's port forward)
         at the front of the record; it may be given more than once. --name is the endpoint name
         pairing reports (default link-host). --tool is the command that prints an endpoint's
         digest updates for following (default qov; see the README for how it is called); at
         most --max-tools of its processes run at once (default 64), a quarter of them for one
         phone key, and a follow that would start one more is refused. A tool that is not
         installed is named in a warning at start, and follows that need it are refused with
         an error naming it. --publish-endpoint NAME (repeatable) lists NAME and feeds it from
         the publish command alone: its follows never start the tool.
         A phone may hold --max-follows-per-connection follows at once on one connection
         (default 32) and --max-follows-per-key with one key (default 64); one more is refused
         with the reason. A follower whose stream takes no delta for 20 s, or leaves more than
         4 MiB of deltas untaken, is dropped (its stream reset).
         A stream whose request is not whole within --request-deadline (default 10) is
         answered with an error and closed. Connections past --max-connections in all
         (default 16384), --max-connections-per-address from one IP address (default 4096)
         or --max-connections-per-key from one phone key (default 256) are refused with the
         reason; a phone may have --max-streams calls open at once on one connection (default
         1024), and further ones wait their turn.
         --trust keys (the default): a phone pairs with a pairing code, which binds its
         device name to the phone's key and hands the phone a credential of its own; every
         later call needs that key and that credential, and a drain is served only to its
         device's key. --token-pairing lets phones pair with the token too (for phones that
         know no pairing codes); the token is then also a credential of every paired key.
         --trust token: every call carries the token and keys are not looked at. Devices,
         codes and the token are read from DIR as they change, so pairing, unpair, release
         and --rotate apply to a running host from its next call.
         SIGINT or SIGTERM stops it; SIGHUP rereads the token and the paired devices.
         --metrics serves the host's counters and gauges for Prometheus over HTTP at
         http://ADDRESS:PORT/metrics (a bare PORT: on 127.0.0.1 only) and prints
         "metrics URL" after the address line. The log goes to standard error, a line per
         event with its UTC time and level; under systemd's journal, with priority prefixes.
)"},
    {"pairing",
     R"(link-host pairing [--data DIR] [--token-file FILE] [--rotate] [--show-token] [--qr]
                  [--qr-png FILE]
)",
     R"(pairing  prints a pairing URI, qov-link:?id=ID&addr=ADDRESS:PORT...&code=CODE, with the
         addresses the last serve printed and a new single-use code, valid 10 minutes
         (link-call --uri URI pair NAME redeems it). --rotate first replaces the token (DIR/token
         or --token-file). --show-token prints "address RECORD" and "token TOKEN" instead; only
         this shows the token. --qr also draws the URI as a QR code above it, of one address (the
         first a phone elsewhere can dial) so that it fits an 80x24 terminal, in half blocks,
         painted black on white on a terminal and without colour codes into a file or pipe.
         --qr-png FILE writes the whole URI as a QR code in a PNG image (owner-only).
)"},
    {"devices",
     R"(link-host devices [--data DIR] [--json]
)",
     R"(devices  lists the paired devices: name, key, when paired and when last seen (UTC), then the
         unpaired names still kept; --json as one JSON object.
)"},
    {"unpair",
     R"(link-host unpair NAME [--data DIR]
)",
     R"(unpair   unpairs device NAME: its credential ends, a running host refuses its key from the
         next call and closes its connections. The name stays taken, and what its spool holds
         stays, until release: no other phone can pair as NAME and be handed its messages.
)"},
    {"release",
     R"(link-host release NAME [--data DIR] [--drop-spool]
)",
     R"(release  frees the name of unpaired device NAME for a new pairing. A spool that still holds
         entries is kept and the release refused, unless --drop-spool, which empties it.
)"},
    {"status",
     R"(link-host status [--data DIR] [--json]
)",
     R"(status   asks the host running on DIR for its state: id, addresses, version and uptime; the
         paired devices with when they were last seen and how many entries wait in their spool;
         the open connections (key, address, device, since when); the followed endpoints with
         their followers and tool processes; and the counters since it started (calls and
         answers by kind, unauthorized calls, bad frames, bytes). --json: as one JSON object.
)"},
    {"enqueue",
     R"(link-host enqueue DEVICE [--data DIR] --from NAME --body TEXT [--kind KIND] [--msg-id ID] [--json JSON]
                  [--force]
link-host enqueue DEVICE [--data DIR] [--force] < ENTRY
)",
     R"(enqueue  queues a message for DEVICE through the running host's own spool store (a write to the
         spool file beside the host races its drains unless it follows the lock protocol in the
         README); prints the entry's msg_id, made when --msg-id is not given (ts_ms: now). --kind defaults
         to "message"; --json is the entry's JSON document. Without --from and --body, the
         entry is one JSON spool entry on standard input.
         DEVICE must be paired, or an unpaired name the host still keeps; any other name is
         refused (exit 1), as a message for a name no phone holds would wait for whoever pairs
         as it next. --force queues it all the same (a host with --trust token, or a phone
         that pairs under DEVICE later).
)"},
    {"publish",
     R"(link-host publish ENDPOINT [TEXT] [--data DIR]
)",
     R"(publish  publishes TEXT, or each line of standard input as it comes, as a delta to whoever
         follows ENDPOINT on the running host now; fails when it reached nobody.
)"},
};

// Written like a synopsis in HELP so that print_synopsis can print it. It stays outside the table
// because --version is handled in main before subcommands are looked up and has no help text of
// its own.
constexpr std::string_view VERSION_SYNOPSIS = "link-host --version\n";

// Where the requests to a running host go, told with the three subcommands that make them.
constexpr std::string_view CONTROL_NOTE =
    R"(status, enqueue and publish talk to the host through DIR/control.sock and fail (exit 69) when
no host runs on DIR.
)";

// Shown in the general help and in the help of serve, the command that runs these back-ends. The
// literal ends in an empty line, which adds to the newline the general help prints after it.
constexpr std::string_view BACKENDS_NOTE =
    R"(The back-ends of this program are demonstration back-ends, not a gateway: list answers the
endpoints that have history plus those given with --endpoint; send answers "queued" (and the
link records the message in the endpoint's history, as for any successful send); digest
answers {"endpoint":...,"entries":<history entries>,"after":<after or null>}.
--feed ENDPOINT publishes every line read on standard input as a delta to the followers of
ENDPOINT (each line waits until someone follows); when standard input ends, their streams end
and a later follow of ENDPOINT runs the --tool command as for any other endpoint.

)";

// Closes both forms of help. The numbers are literals here, so they must be kept in step with
// EXIT_FAILED, tools::EXIT_USAGE and tools::EXIT_UNREACHABLE, which the three failure functions
// below return.
constexpr std::string_view EXIT_NOTE =
    R"(Exit status: 0 done; 1 failed (the reason is printed); 64 a wrong command line (one line
naming the problem); 69 no host runs on DIR (status, enqueue, publish).
)";

// The subcommand being run, for the hint of a usage error; empty before one is known.
std::string_view current_command;

// Every line of the synopses, the first after "usage: " and the others under it.
void print_synopsis(std::ostream& out, std::string_view synopsis, bool& first) {
    // Each pass prints one line and cuts it off the front of the view, so the loop ends when
    // nothing is left; an empty synopsis prints nothing.
    while (!synopsis.empty()) {
        // For "a\nb\n" the first pass finds the newline at 1, prints "a" and drops 2 characters;
        // the second does the same with "b". A last line without a newline gives npos, which makes
        // substr take the whole rest.
        const auto end = synopsis.find('\n');
        // The blank alternative is seven characters wide, the same as "usage: ", so all lines of
        // the synopses start in one column.
        out << (first ? "usage: " : "       ") << synopsis.substr(0, end) << '\n';
        // `first` belongs to the caller and is cleared through the reference, so a caller that
        // prints several synopses in a row gets "usage: " on the very first line only.
        first = false;
        // With npos the whole view is removed; end + 1 would wrap round to 0 there, remove nothing
        // and loop for good.
        synopsis.remove_prefix(end == std::string_view::npos ? synopsis.size() : end + 1);
    }
}

// Linear search by exact name. The pointer goes into the static table, so it stays valid for the
// whole run; an unknown name gives null, which "help SUB" turns into a usage error.
const CommandHelp* help_of(std::string_view name) {
    for (const auto& help : HELP)
        if (help.name == name) return &help;
    // Reached only when no entry has the name.
    return nullptr;
}

// The general help runs over the table twice: first all synopses as one usage block, with a single
// `first` flag shared between the calls, then the descriptions in the same order, then the notes
// that concern more than one command.
void print_help(std::ostream& out) {
    bool first = true;
    for (const auto& help : HELP) print_synopsis(out, help.synopsis, first);
    // The flag is already false after the table, so this line is indented under the others.
    print_synopsis(out, VERSION_SYNOPSIS, first);
    out << '\n';
    for (const auto& help : HELP) out << help.text;
    out << CONTROL_NOTE << '\n' << BACKENDS_NOTE << '\n' << EXIT_NOTE;
}

// Help for one subcommand: the same pieces as the general help, but with only the notes that apply
// to it.
void print_command_help(std::ostream& out, const CommandHelp& help) {
    bool first = true;
    print_synopsis(out, help.synopsis, first);
    out << '\n' << help.text;
    // These three are the commands that talk to a running host. They are matched by name, so a new
    // command that uses the control socket, or a renamed one, has to be changed here as well.
    if (help.name == "status" || help.name == "enqueue" || help.name == "publish") out << CONTROL_NOTE;
    if (help.name == "serve") out << '\n' << BACKENDS_NOTE;
    out << '\n' << EXIT_NOTE;
}

}  // namespace

// The hint depends on current_command. Until main has matched a subcommand it is empty and the
// hint names the general help; afterwards a problem found by the parser or by the command itself
// points at that command's own help.
int usage_error(std::string_view problem) {
    std::cerr << "link-host: " << problem << '\n';
    if (current_command.empty())
        std::cerr << "try 'link-host --help'\n";
    else
        std::cerr << "try 'link-host " << current_command << " --help'\n";
    return tools::EXIT_USAGE;
}

// For a command line that was understood but whose work did not succeed; unlike usage_error it
// gives no hint at the help, since the wording of the command was not the problem.
int failed(std::string_view problem) {
    std::cerr << "link-host: " << problem << '\n';
    return EXIT_FAILED;
}

// Prints the same way as failed and differs in the exit code alone, which lets a script tell a
// host that is not running from a request that went wrong.
int unreachable(std::string_view problem) {
    std::cerr << "link-host: " << problem << '\n';
    return tools::EXIT_UNREACHABLE;
}

}  // namespace qov::tools::link_host

using namespace qov;
using namespace qov::tools::link_host;

// Sets up process-wide behaviour first, then answers help and version requests, then matches the
// subcommand, parses its options and returns its exit code. With SIGPIPE ignored, a write to a
// closed pipe or socket fails with EPIPE and leaves the process running.
int main(int argc, char** argv) {
    // The log lines go to standard error; a reader that has gone away must not take the host with it.
    std::signal(SIGPIPE, SIG_IGN);
    // Must come before argv[1] is read below: with no arguments argv[1] is the terminating null
    // pointer, from which no string_view can be made.
    if (argc < 2) return usage_error("no command given");
    // Installed before any subcommand runs, so warnings raised while a command handles private
    // files carry the program's prefix. They go to standard error and leave standard output to the
    // command's result.
    set_private_file_warning_sink([](std::string_view line) {
        std::cerr << "link-host: warning: " << line << '\n' << std::flush;
    });
    // A view onto argv, which outlives every use of it in main.
    const std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        // "help SUB" is "SUB --help".
        if (argc > 2) {
            // All three spellings come here, so "--help serve" works like "help serve". Words
            // after the second are not looked at.
            const CommandHelp* help = help_of(argv[2]);
            // Here current_command is still empty, so the hint leads to the general help, where
            // the valid names are listed.
            if (!help) return usage_error("no command \"" + std::string(argv[2]) + "\"");
            print_command_help(std::cout, *help);
            return 0;
        }
        print_help(std::cout);
        return 0;
    }
    if (command == "--version") {
        // QOV_VERSION has to be a string literal: it is joined with its neighbours at compile
        // time.
        std::cout << "link-host " QOV_VERSION "\n";
        return 0;
    }
    // Options of serve that take a value, named without their dashes. Its one flag of its own,
    // token-pairing, stands in the table below, because the parser has to know which options
    // consume the next piece of the command line. The transparent std::less<> allows lookups by
    // string_view without building a string.
    const std::set<std::string, std::less<>> serve_options{"data",
                                                           "bind",
                                                           "advertise",
                                                           "name",
                                                           "tool",
                                                           "max-tools",
                                                           "token-file",
                                                           "endpoint",
                                                           "publish-endpoint",
                                                           "feed",
                                                           "request-deadline",
                                                           "max-connections",
                                                           "max-connections-per-address",
                                                           "max-connections-per-key",
                                                           "max-streams",
                                                           "max-follows-per-connection",
                                                           "max-follows-per-key",
                                                           "trust",
                                                           "metrics"};
    // What main needs to run a subcommand: its function, which returns the process's exit code,
    // the options that take a value, and the flags that take none.
    struct Command {
        std::string_view name;
        int (*run)(const tools::Args&);
        std::set<std::string, std::less<>> valued;
        std::set<std::string, std::less<>> flags;
    };
    // An option added to a command goes in the matching set here and in its synopsis and text in
    // HELP; nothing links the two tables except the command name. "help" is left out of the flags
    // because main adds it to every command.
    const Command commands[] = {
        {"serve", serve_command, serve_options, {"token-pairing"}},
        {"pairing", pairing_command, {"data", "token-file", "qr-png"}, {"rotate", "show-token", "qr"}},
        {"devices", devices_command, {"data"}, {"json"}},
        {"unpair", unpair_command, {"data"}, {}},
        {"release", release_command, {"data"}, {"drop-spool"}},
        {"status", status_command, {"data"}, {"json"}},
        {"enqueue", enqueue_command, {"data", "from", "body", "kind", "msg-id", "json"}, {"force"}},
        {"publish", publish_command, {"data"}, {}},
    };
    for (const auto& c : commands) {
        if (c.name != command) continue;
        // Set before parsing, so that a usage error from the parser or from within the command
        // names the right help. The name views a literal, so it does not depend on the lifetime of
        // the table.
        current_command = c.name;
        // A copy, since the table is const.
        auto flags = c.flags;
        flags.insert("help");
        // Parsing starts at index 2, behind the program name and the subcommand: in "link-host
        // status --json" that is "--json".
        auto args = tools::parse_args(argc, argv, 2, c.valued, flags);
        // Checked before --help is looked at, so a command line that does not parse ends as a
        // usage error even when --help is in it.
        if (!args) return usage_error(args.error().message);
        if (args->has("help")) {
            // The dereference relies on every name in `commands` also having an entry in HELP; a
            // command added to one table only would break that.
            print_command_help(std::cout, *help_of(c.name));
            return 0;
        }
        // Every failure the commands foresee comes back as a result; anything else still ends in one line.
        try {
            return c.run(*args);
        } catch (const std::exception& e) {
            // An exception would otherwise leave main and end the process through std::terminate;
            // this way it becomes one line on standard error and exit status 1.
            return failed(e.what());
        }
    }
    // Reached only when no table entry matched, as a match returns from inside the loop.
    return usage_error("unknown command \"" + std::string(command) + "\"");
}
