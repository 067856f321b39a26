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

#include <qov/error.hpp>

namespace qov::tools {

// Options ("--name value", "--name=value" or a bare "--flag") and positional words, in any order; "--"
// ends the options.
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

// "ADDRESS:PORT", an IPv6 address in brackets.
Result<boost::asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

// A secret file's text without the line ending; errors name the file, never its content.
Result<std::string> read_secret_file(const std::filesystem::path& path);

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

}  // namespace qov::tools
