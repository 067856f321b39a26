#pragma once
// What the two link programs share: their argument reader, number and address parsing, and the
// secret files (token, key), which are created with owner-only access and never shown.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include <qov/client/key_file.hpp>
#include <qov/client/pairing_uri.hpp>
#include <qov/common/error.hpp>
#include <qov/p2p/key.hpp>
#include <qov/p2p/node_addr.hpp>

namespace qov::tools {

// Exit codes of both programs beside 0 (done) and 1 (failed), those of sysexits.h so that scripts can tell
// a wrong command line from a host that is down from a host that said no.
inline constexpr int EXIT_USAGE = 64;        // EX_USAGE: the command line is wrong
inline constexpr int EXIT_UNREACHABLE = 69;  // EX_UNAVAILABLE: the host could not be reached, or did not answer
inline constexpr int EXIT_REFUSED = 77;      // EX_NOPERM: the host refused the call (unauthorized)

// Options ("--name value", "--name=value" or a bare "--flag") and positional words, in any order; "--"
// ends the options. "-h" is "--help" where "help" is one of the flags.
struct Args {
    std::map<std::string, std::vector<std::string>, std::less<>> options;
    std::vector<std::string> positionals;

    bool has(std::string_view name) const { return options.contains(name); }
    // The option's last value.
    std::optional<std::string> value(std::string_view name) const;
    std::vector<std::string> values(std::string_view name) const;
};

// Errors name the offending word; `valued` lists the options that take a value, `flags` those that do not.
Result<Args> parse_args(int argc, char** argv, int first, const std::set<std::string, std::less<>>& valued,
                        const std::set<std::string, std::less<>>& flags);

// A decimal number with nothing around it, at most `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);

// Creates `path` holding `content` with owner-only access, or leaves an existing file alone (false). The
// content goes to a private temporary file first and is linked into place, so a reader never sees a
// partial file and two programs starting at once agree on one content.
Result<bool> create_secret_file(const std::filesystem::path& path, std::string_view content);

// Removes the temporary files that create_secret_file calls cut short by a crash left beside `path`
// ("<path>.new-<pid>-<n>"), those of processes no longer running; a program starting at the same time
// keeps its own.
void remove_stale_secret_temporaries(const std::filesystem::path& path);

// Creates the folder and its missing parents with owner-only access (0700, whatever the umask); an
// existing folder is left as it is.
Result<void> create_private_folder(const std::filesystem::path& path);

std::string to_hex(const std::uint8_t* bytes, std::size_t size);

// link-call's --token-file: the token the user names, read as it is given, so that a pipe such as
// <(command) keeps working; unlike the host's own secret files, which read_secret_file opens.
Result<std::string> read_token_file(const std::filesystem::path& path);

// Whether something (a symbolic link included) is at `path`; an error naming the path when that cannot be
// told, as when a folder on the way may not be searched.
Result<bool> path_exists(const std::filesystem::path& path);

// The phone's side keeps these in the client library; the programs use them from there.
using client::format_pairing_uri;
using client::PairingUri;
using client::parse_pairing_uri;
using client::parse_socket_address;
using client::read_key_file;
using client::read_secret_file;

// ---- key files: 64 hex digits of an Ed25519 seed, owner-only ----

// Reads the key, first making it (a fresh key, owner-only) when the file does not exist.
Result<p2p::SecretKey> load_or_create_key_file(const std::filesystem::path& path);

// ---- the phone's side: its folder, and the hosts it paired with ----

// $XDG_CONFIG_HOME/qov-link, else $HOME/.config/qov-link: where link-call keeps the phone's key and hosts.
Result<std::filesystem::path> phone_folder();

// A host the phone paired with through a pairing URI: what it needs to call it again.
struct KeptHost {
    p2p::NodeAddr addr;
    std::string token;  // the lasting token the host handed over at pairing
};

// The hosts kept in `path` (hosts.json); none when the file does not exist.
Result<std::vector<KeptHost>> read_kept_hosts(const std::filesystem::path& path);
// Adds the host, or replaces the one with its id; the file is replaced whole and owner-only.
Result<void> keep_host(const std::filesystem::path& path, const KeptHost& host);
// The kept hosts whose id is `id`, or starts with it: the one with the whole id alone, else every one
// whose id starts with the prefix.
std::vector<const KeptHost*> kept_hosts_matching(const std::vector<KeptHost>& hosts, std::string_view id);
// Removes the one kept host whose id is `id` or starts with it, and hands it back; fails naming the id when
// none or several match, leaving the file as it was.
Result<KeptHost> forget_host(const std::filesystem::path& path, std::string_view id);

// Makes `content` the file's whole content, owner-only (0600): a temporary file, forced to disk, renamed
// over it, and the folder forced too, so a reader sees the old content or the new in full.
Result<void> replace_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace qov::tools
