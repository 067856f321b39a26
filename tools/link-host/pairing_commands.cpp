// link-host pairing, devices, unpair and release: the data folder's pairing token, codes and devices.

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <qov/stores/spool.hpp>

#include <qov/p2p/node_addr.hpp>

#include "link_host.hpp"
#include "qr.hpp"

namespace fs = std::filesystem;

namespace qov::tools::link_host {

namespace {

// The quiet zone of the terminal's code: half the standard four modules, which readers of a screen do not
// need, and which would cost the code two lines.
constexpr int COMPACT_QUIET_ZONE = 2;

// The address for a code that holds one: the first IPv4 address that is not loopback (the shortest
// text, and what a phone on the same network dials), else the first that is not loopback, else the first.
boost::asio::ip::udp::endpoint dialable_address(const p2p::NodeAddr& record) {
    // For a record that lists an IPv6 loopback address, a global IPv6 address and a private IPv4
    // address, in that order, this loop returns the third. Without the IPv4 one, the next loop
    // returns the second.
    for (const auto& address : record.direct_addresses)
        if (address.address().is_v4() && !address.address().is_loopback()) return address;
    for (const auto& address : record.direct_addresses)
        if (!address.address().is_loopback()) return address;
    // Needs a record with at least one address; pairing_command refuses an empty list before it
    // gets here.
    return record.direct_addresses.front();
}

}  // namespace

// Prints either the long-lived token (--show-token) or a URI with a fresh one-use code, optionally
// drawn as a QR code. Results go to standard output and remarks to standard error, so a script can
// read the first alone. Whatever can fail comes before the first line on standard output.
int pairing_command(const tools::Args& args) {
    if (!args.positionals.empty()) return usage_error("pairing takes no operands");
    const fs::path data = args.value("data").value_or("link-data");
    if (auto checked = check_data_folder(data); !checked) {
        // A missing folder means the same to the user as a missing key below: no host has run here
        // yet. Other faults of the folder keep their own message.
        if (checked.error().code == std::errc::no_such_file_or_directory)
            return failed("no host identity in " + data.string() + " yet: run link-host serve first");
        return failed(checked.error().message);
    }
    // Asked separately from reading the key, so that an absent key gives the hint to run serve and
    // not a bare read error.
    auto present = tools::path_exists(key_path(data));
    if (!present) return failed(present.error().message);
    if (!*present) return failed("no host identity in " + data.string() + " yet: run link-host serve first");
    auto key = read_key(key_path(data));
    if (!key) return failed(key.error().message);
    std::optional<fs::path> token_file;
    if (auto file = args.value("token-file")) token_file = *file;
    auto trust = open_trust(data, token_file);
    if (!trust) return failed(trust.error().message);
    // Comes before the token is read, so --rotate with --show-token prints the new token. The
    // rotation stands even if a later step of the command fails.
    if (args.has("rotate")) {
        tools::remove_stale_secret_temporaries(token_file_of(data, token_file));
        if (auto rotated = (*trust)->rotate_token(); !rotated) return failed(rotated.error().message);
        std::cerr << "link-host: a new token is in place; paired phones go on with their own credentials\n";
    }

    const std::string id = key->public_key().to_string();
    std::optional<p2p::NodeAddr> recorded;
    // The record counts only if it parses and names the present key. One written under another key
    // is treated as if there were none, since a phone would look for the wrong host.
    if (auto line = read_address_file(address_path(data)))
        if (auto parsed = p2p::NodeAddr::parse(*line); parsed && parsed->id == key->public_key()) recorded = *parsed;

    if (args.has("show-token")) {
        auto token = read_token(token_file_of(data, token_file));
        if (!token) return failed(token.error().message);
        if (!recorded)
            std::cerr << "link-host: the addresses are known once link-host serve has run; the record below is the id "
                         "alone\n";
        // Without a record the bare id stands in for it, so both lines are printed in either case.
        std::cout << "address " << (recorded ? recorded->to_string() : id) << '\n'
                  << "token " << *token << '\n'
                  << std::flush;
        return 0;
    }

    // Checked before a code is made, so that no code is issued that could not be put in a usable
    // URI.
    if (!recorded || recorded->direct_addresses.empty())
        return failed("the host's addresses are known once link-host serve has run in " + data.string());
    // The same code goes into the full URI and into the one drawn for the terminal. They are two
    // forms of one offer, and it pairs one phone whichever is scanned.
    auto code = (*trust)->new_pairing_code();
    if (!code) return failed(code.error().message);
    const std::string uri = tools::format_pairing_uri({*recorded, *code});
    // Drawn before anything is printed: a URI too long for a code fails the command instead of leaving a
    // code half made.
    std::string drawn;
    if (args.has("qr")) {
        // One address keeps the symbol small enough for an 80x24 terminal: the first a phone elsewhere
        // can dial. The printed URI below keeps them all.
        p2p::NodeAddr one{recorded->id, {dialable_address(*recorded)}};
        // The low level carries the least error correction, which keeps the symbol small for the
        // terminal.
        auto modules = tools::qr_encode(tools::format_pairing_uri({one, *code}), tools::QrLevel::low);
        if (!modules) return failed("cannot draw the pairing URI as a QR code: " + modules.error().message);
        // Colours only for a terminal: a file or a pipe gets the glyphs alone.
        drawn = tools::qr_terminal(*modules, {.quiet_zone = COMPACT_QUIET_ZONE, .paint = ::isatty(STDOUT_FILENO) == 1});
    }
    // Holds the full URI with all the addresses, unlike the terminal's drawing, as an image is not
    // bound by the size of a screen. It is written before the URI is printed, so a failed write
    // prints nothing.
    if (auto png = args.value("qr-png")) {
        auto modules = tools::qr_encode(uri);
        if (!modules) return failed("cannot draw the pairing URI as a QR code: " + modules.error().message);
        // The code in it pairs a phone: owner-only, as the other secrets.
        if (auto written = tools::replace_private_file(*png, tools::qr_png(*modules)); !written)
            return failed(written.error().message);
    }
    std::cout << drawn << uri << '\n' << std::flush;
    std::cerr << "link-host: the code in this URI pairs one phone, once, within "
              << host::TrustStore::CODE_LIFETIME.count() << " minutes (the host must run with device keys)\n";
    return 0;
}

// Lists the paired devices, then the names kept after unpairing. Both lists are read in full
// before any output, so a failed read never leaves half a listing or broken JSON.
int devices_command(const tools::Args& args) {
    if (!args.positionals.empty()) return usage_error("devices takes no operands");
    const fs::path data = args.value("data").value_or("link-data");
    if (auto checked = check_data_folder(data); !checked) return failed(checked.error().message);
    auto trust = open_trust(data, std::nullopt);
    if (!trust) return failed(trust.error().message);
    auto devices = (*trust)->devices();
    if (!devices) return failed(devices.error().message);
    auto unpaired = (*trust)->unpaired();
    if (!unpaired) return failed(unpaired.error().message);
    if (args.has("json")) {
        std::string out = "{\"devices\":[";
        // Empty before the first element and a comma from then on, so two devices give {...},{...}
        // and none gives []. It is set back to empty for the second array.
        const char* separator = "";
        for (const auto& d : *devices) {
            out += separator;
            // json_string brings its own quotes and the key does not, which is why only the key is
            // wrapped in them here.
            out += "{\"name\":" + json_string(d.name) + ",\"key\":\"" + d.key.to_string() +
                   "\",\"paired_ms\":" + std::to_string(d.paired_ms) +
                   ",\"last_seen_ms\":" + std::to_string(d.last_seen_ms) + "}";
            separator = ",";
        }
        out += "],\"unpaired\":[";
        separator = "";
        for (const auto& d : *unpaired) {
            out += separator;
            out += "{\"name\":" + json_string(d.name) + ",\"key\":\"" + d.key.to_string() +
                   "\",\"paired_ms\":" + std::to_string(d.paired_ms) +
                   ",\"unpaired_ms\":" + std::to_string(d.unpaired_ms) + "}";
            separator = ",";
        }
        std::cout << out << "]}\n" << std::flush;
        return 0;
    }
    for (const auto& d : *devices)
        std::cout << tools::shown_name(d.name) << ' ' << d.key.to_string() << " paired " << tools::utc_text(d.paired_ms)
                  << " last-seen " << tools::utc_text(d.last_seen_ms) << '\n';
    for (const auto& d : *unpaired)
        std::cout << tools::shown_name(d.name) << ' ' << d.key.to_string() << " paired " << tools::utc_text(d.paired_ms)
                  << " unpaired " << tools::utc_text(d.unpaired_ms) << " (kept until release)\n";
    std::cout << std::flush;
    return 0;
}

// Changes the trust store in the data folder and does not contact a running host. The name and its
// spool remain, and release_command is what gives them up.
int unpair_command(const tools::Args& args) {
    if (args.positionals.size() != 1) return usage_error("unpair takes one device name");
    const fs::path data = args.value("data").value_or("link-data");
    if (auto checked = check_data_folder(data); !checked) return failed(checked.error().message);
    auto trust = open_trust(data, std::nullopt);
    if (!trust) return failed(trust.error().message);
    auto removed = (*trust)->unpair(args.positionals[0]);
    if (!removed) return failed(removed.error().message);
    // The call itself worked but found no such device; a store that failed was reported the line
    // before.
    if (!*removed) return failed("no device " + tools::shown_name(args.positionals[0]) + " is paired");
    std::cerr << "link-host: unpaired " << tools::shown_name(args.positionals[0])
              << "; a running host refuses its key from the next call and closes its connections. The name and its "
                 "spool are kept until link-host release\n";
    return 0;
}

// Frees the name of an unpaired device in a fixed order: check that it is unpaired, empty its
// spool, then release it. A failure on the way leaves the name kept, and the command can be run
// again.
int release_command(const tools::Args& args) {
    if (args.positionals.size() != 1) return usage_error("release takes one device name");
    const std::string& name = args.positionals[0];
    const fs::path data = args.value("data").value_or("link-data");
    if (auto checked = check_data_folder(data); !checked) return failed(checked.error().message);
    auto trust = open_trust(data, std::nullopt);
    if (!trust) return failed(trust.error().message);
    auto unpaired = (*trust)->unpaired();
    if (!unpaired) return failed(unpaired.error().message);
    // Stands before any work on the spool, so --drop-spool cannot empty the queue of a device that
    // is still paired.
    if (std::none_of(unpaired->begin(), unpaired->end(), [&name](const auto& d) { return d.name == name; })) {
        auto devices = (*trust)->devices();
        // Serves only to choose the better message. If the devices cannot be read, the general one
        // below is given.
        if (devices && std::any_of(devices->begin(), devices->end(), [&name](const auto& d) { return d.name == name; }))
            return failed("device " + tools::shown_name(name) + " is paired; link-host unpair it first");
        return failed("no unpaired device " + tools::shown_name(name));
    }
    // What was queued for the name is not handed to whoever pairs it next: it goes first, or stays with the
    // name.
    auto spool = stores::SpoolStore::open(data);
    if (!spool) return failed(spool.error().message);
    auto waiting = (*spool)->depth(name);
    if (!waiting) return failed(waiting.error().message);
    // Nothing has been changed at this point, so a refusal leaves the queue whole. An empty spool
    // needs no option.
    if (*waiting > 0 && !args.has("drop-spool"))
        return failed("device " + tools::shown_name(name) + " has " + std::to_string(*waiting) +
                      " entries in its spool; give --drop-spool to drop them with the name");
    // Each round takes a batch, commits its mark and asks for the depth again, since one batch
    // need not cover the whole spool. With 250 entries and batches of 100, say, the depth would go
    // 250, 150, 50, 0.
    while (*waiting > 0) {
        auto drained = (*spool)->drain(name);
        if (!drained) return failed(drained.error().message);
        // Entries are counted but the batch covers no lines, so committing it would make no
        // progress and the loop would not end.
        if (drained->mark.lines == 0)
            return failed("the spool of " + tools::shown_name(name) + " cannot be emptied; the name stays kept");
        // Batches already committed stay dropped if a later one fails; the name is still kept
        // then.
        if (auto committed = (*spool)->commit(name, drained->mark); !committed)
            return failed(committed.error().message);
        waiting = (*spool)->depth(name);
        if (!waiting) return failed(waiting.error().message);
    }
    auto released = (*trust)->release(name);
    if (!released) return failed(released.error().message);
    // The name was in the list above, so this is reached when it has gone since, for instance
    // through another release run at the same time.
    if (!*released) return failed("no unpaired device " + tools::shown_name(name));
    std::cerr << "link-host: released " << tools::shown_name(name) << "; a pairing code can pair it again\n";
    return 0;
}

}  // namespace qov::tools::link_host
