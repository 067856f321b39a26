/*
 * Reads a command line into options and words, and keeps small private files on disk: a key, and a
 * JSON list of hosts with their tokens. Writing goes through one path: write_private_temporary
 * makes and syncs a file beside the target, then create_secret_file links it in without replacing
 * anything, or replace_private_file renames it over the old content. The host functions work on
 * the whole list: keep_host and forget_host read it, change it in memory and write it back, so
 * nothing is cached between calls. Failures come back as a Result whose message names the file or
 * option concerned, and system calls save errno before any cleanup call can change it.
 */
#include "cli.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include <cstdlib>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <qov/p2p/node_addr.hpp>
#include <qov/proto/codec.hpp>

namespace qov::tools {
namespace {

// Takes the errno value as an argument because callers often close or unlink something first,
// which may overwrite errno.
Error os_error(int code, std::string what) {
    const std::error_code ec(code, std::system_category());
    return Error(ec, std::move(what) + ": " + ec.message());
}

// Writes all of `bytes`, retrying short writes and interruptions.
bool write_all(int fd, std::string_view bytes) {
    // A write may take only part of the data: if 4 of 10 bytes go out, the view shrinks to the
    // other 6 and the loop goes on. Empty content succeeds without a write.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> Args::value(std::string_view name) const {
    auto found = options.find(name);
    // A bare flag is stored with an empty list, so it gives nullopt here just as an absent option
    // does; has() tells the two apart. "--name=" is different: it stores one empty string, which
    // is returned.
    if (found == options.end() || found->second.empty()) return std::nullopt;
    return found->second.back();
}

std::vector<std::string> Args::values(std::string_view name) const {
    auto found = options.find(name);
    return found == options.end() ? std::vector<std::string>{} : found->second;
}

Result<Args> parse_args(int argc, char** argv, int first, const std::set<std::string, std::less<>>& valued,
                        const std::set<std::string, std::less<>>& flags) {
    Args args;
    bool options_ended = false;
    for (int i = first; i < argc; ++i) {
        const std::string_view word = argv[i];
        // Indexing the map is enough to record a flag: it creates the key with no values, and
        // repeating the flag changes nothing.
        if (!options_ended && word == "-h" && flags.contains("help")) {
            args.options["help"];
            continue;
        }
        // A word with a single dash, such as "-5", counts as positional. The first "--" passes
        // this test and is handled below; after it everything lands here, a second "--" included.
        if (options_ended || !word.starts_with("--") || word == "-") {
            args.positionals.emplace_back(word);
            continue;
        }
        if (word == "--") {
            options_ended = true;
            continue;
        }
        std::string name(word.substr(2));
        std::optional<std::string> inline_value;
        // Splits at the first equals sign only, so "--a=b=c" is the option "a" with the value
        // "b=c". The value is copied out before the name is cut short.
        if (auto eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (flags.contains(name)) {
            if (inline_value) return fail(errc::invalid_data, "--" + name + " takes no value");
            args.options[name];
        } else if (valued.contains(name)) {
            // The next word is taken as the value whatever it looks like, even if it starts with
            // dashes. Advancing i keeps the loop from reading it again as an option.
            if (!inline_value) {
                if (i + 1 >= argc) return fail(errc::invalid_data, "--" + name + " needs a value");
                inline_value = argv[++i];
            }
            args.options[name].push_back(std::move(*inline_value));
        } else {
            return fail(errc::invalid_data, "unknown option --" + name);
        }
    }
    return args;
}

// from_chars accepts no leading space or plus sign and stops at the first non-digit, so comparing
// `end` with the text's end is what rejects "12x". A number too big for 64 bits shows in `ec`, one
// merely above `max` in the last test.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

namespace {

// Writes `content` to a fresh owner-only file beside `path` ("<name>.new-<pid>-<serial>", the names
// remove_stale_secret_temporaries knows) and syncs it; the caller moves it into place.
Result<std::filesystem::path> write_private_temporary(const std::filesystem::path& path, std::string_view content) {
    // The pid separates processes and the serial separates calls within one, so names in use at
    // the same time differ. Atomic, so threads get different serials too.
    static std::atomic<unsigned> serial{0};
    std::filesystem::path temporary = path;
    temporary += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    // O_EXCL refuses a name that already exists, even a symbolic link, and the mode is set at
    // creation, so the content is never in a file that others may open.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error(errno, "cannot create " + temporary.string()));
    // Synced before the caller gives the file its final name; otherwise a crash could leave that
    // name on a file whose data never reached the disk.
    const bool written = write_all(fd, content) && ::fsync(fd) == 0;
    const int write_code = errno;
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        return std::unexpected(os_error(write_code, "cannot write " + temporary.string()));
    }
    return temporary;
}

// Makes a new name in the folder of `path` lasting.
void sync_folder_of(const std::filesystem::path& path) {
    // A bare file name has an empty parent path, which stands for the current folder. Syncing is
    // best effort: a failure here is not reported, and the caller still succeeds.
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

Result<bool> create_secret_file(const std::filesystem::path& path, std::string_view content) {
    auto temporary = write_private_temporary(path, content);
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    // link() never replaces a file, unlike rename(): whoever links first wins and the others read theirs.
    const int linked = ::link(temporary->c_str(), path.c_str());
    // Saved before the unlink below. The temporary name goes in both cases: after a successful
    // link the content lives on under `path`.
    const int link_code = errno;
    ::unlink(temporary->c_str());
    if (linked != 0) {
        if (link_code == EEXIST) return false;
        return std::unexpected(os_error(link_code, "cannot create " + path.string()));
    }
    sync_folder_of(path);
    return true;
}

void remove_stale_secret_temporaries(const std::filesystem::path& path) {
    const std::string prefix = path.filename().string() + ".new-";
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    // An error opening or advancing through the folder just ends the loop, since this cleanup
    // reports nothing.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        // "<pid>-<serial>", as create_secret_file names them.
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos) continue;
        // For "key.new-123-0" beside "key", the rest is "123-0", giving pid 123 and serial 0. The
        // limit keeps the cast to pid_t from overflowing, and 0 is left out because kill would
        // take it as the caller's own process group.
        const auto pid = parse_number(rest.substr(0, dash), std::numeric_limits<pid_t>::max());
        if (!pid || *pid == 0 || !parse_number(rest.substr(dash + 1), std::numeric_limits<std::uint64_t>::max()))
            continue;
        // Signal 0 only asks whether the process exists. Just ESRCH proves it gone; a failure such
        // as EPERM means it runs under another user, so its file stays.
        if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
        ::unlink(it->path().c_str());
    }
}

Result<void> create_private_folder(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    int code = errno;
    if (code == ENOENT) {
        const auto parent = path.parent_path();
        // Parents are made first, by recursion. An empty parent (a bare relative name) or one
        // equal to the path (the root) has nothing above it to make, which ends the recursion.
        if (!parent.empty() && parent != path) {
            if (auto made = create_private_folder(parent); !made) return made;
            if (::mkdir(path.c_str(), 0700) == 0) return {};
            code = errno;
        }
    }
    // Also reached when another program made the folder between the two mkdir calls. stat follows
    // links, so a link to a folder is accepted; anything else is reported as not a directory.
    if (code == EEXIST) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        code = ENOTDIR;
    }
    return std::unexpected(os_error(code, "cannot create " + path.string()));
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: 0xa5 becomes "a5". `size` bytes give twice as many lowercase digits.
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 0xf];
    }
    return out;
}

// ---- key files ----

namespace {

// The whole of a file as it reads (a pipe included); more than `limit` bytes is an error saying `too_long`.
Result<std::string> read_whole(const std::filesystem::path& path, std::size_t limit, std::string_view too_long) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno, "cannot read " + path.string()));
    std::string text;
    char chunk[4096];
    // Only a read of 0 bytes, the end of the input, leaves the loop; one read may return less than
    // a chunk, as pipes do.
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return std::unexpected(os_error(code, "cannot read " + path.string()));
        }
        text.append(chunk, static_cast<std::size_t>(n));
        // Checked after each chunk, so endless input stops soon after the limit. With a limit of
        // 4096, exactly 4096 bytes pass and 4097 fail.
        if (text.size() > limit) {
            ::close(fd);
            return fail(errc::invalid_data, path.string() + std::string(too_long));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

Result<std::string> read_token_file(const std::filesystem::path& path) {
    auto read = read_whole(path, 4096, " is too long to be a token file");
    if (!read) return std::unexpected(std::move(read.error()));
    // Every trailing line feed and carriage return is dropped, while other spaces stay. An empty
    // file gives an empty token, not an error.
    std::string text = std::move(*read);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

Result<bool> path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // The link itself counts: a link in a secret's place is refused when the file is opened.
    const auto status = std::filesystem::symlink_status(path, ec);
    // Tested before `ec`, which may also be set for a missing file; that case is an answer, not a
    // failure.
    if (status.type() == std::filesystem::file_type::not_found) return false;
    if (ec) return std::unexpected(os_error(ec.value(), "cannot examine " + path.string()));
    return std::filesystem::exists(status);
}

Result<p2p::SecretKey> load_or_create_key_file(const std::filesystem::path& path) {
    auto present = path_exists(path);
    if (!present) return std::unexpected(present.error());
    if (!*present) {
        const auto seed = p2p::SecretKey::generate().to_bytes();
        // Two programs making the key at once agree on one: create_secret_file never replaces a file.
        auto created = create_secret_file(path, to_hex(seed.data(), seed.size()) + "\n");
        if (!created) return std::unexpected(created.error());
    }
    // The key comes from the file even when one was just generated. If another program created the
    // file first, create_secret_file returned false and the seed made here is dropped in favour of
    // the stored one.
    return read_key_file(path);
}

// ---- the phone's folder and kept hosts ----

Result<std::filesystem::path> phone_folder() {
    // A relative or empty XDG_CONFIG_HOME is passed over and HOME is tried instead. The folder is
    // only named here, not created.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return std::filesystem::path(xdg) / "qov-link";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".config" / "qov-link";
    return fail(errc::invalid_data, "neither XDG_CONFIG_HOME nor HOME is set: give --key FILE");
}

Result<void> replace_private_file(const std::filesystem::path& path, std::string_view content) {
    auto temporary = write_private_temporary(path, content);
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    // rename swaps the name in one step and works because the temporary is in the same folder. The
    // result is a new file, so the old one's access mode is not carried over.
    if (::rename(temporary->c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary->c_str());
        return std::unexpected(os_error(code, "cannot replace " + path.string()));
    }
    sync_folder_of(path);
    return {};
}

Result<std::vector<KeptHost>> read_kept_hosts(const std::filesystem::path& path) {
    auto present = path_exists(path);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::vector<KeptHost>{};
    auto read = read_whole(path, std::numeric_limits<std::size_t>::max(), "");
    if (!read) return std::unexpected(std::move(read.error()));
    const std::string& text = *read;
    // The text holds tokens: errors name the file only.
    auto bad = [&path] { return fail(errc::invalid_data, path.string() + " is not a hosts file"); };
    boost::json::error_code ec;
    const auto root = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
    if (ec || !root.is_object()) return bad();
    const auto* list = root.as_object().if_contains("hosts");
    if (!list || !list->is_array()) return bad();
    std::vector<KeptHost> hosts;
    for (const auto& item : list->as_array()) {
        // One malformed entry fails the whole read. That also stops keep_host and forget_host
        // before they write, so they cannot drop entries they failed to understand.
        if (!item.is_object()) return bad();
        const auto* addr = item.as_object().if_contains("addr");
        const auto* token = item.as_object().if_contains("token");
        if (!addr || !addr->is_string() || !token || !token->is_string()) return bad();
        auto parsed = p2p::NodeAddr::parse(std::string_view(addr->as_string()));
        if (!parsed) return bad();
        hosts.push_back({std::move(*parsed), std::string(token->as_string())});
    }
    return hosts;
}

namespace {

Result<void> write_kept_hosts(const std::filesystem::path& path, const std::vector<KeptHost>& hosts) {
    std::string text = "{\"hosts\":[";
    const char* separator = "\n";
    for (const auto& kept : hosts) {
        text += separator;
        // read_kept_hosts takes only "addr" and "token", so the "id" written here has no effect on
        // what is read back.
        text += "{\"id\":\"" + kept.addr.id.to_string() + "\",\"addr\":";
        proto::encode_json_string(text, kept.addr.to_string());
        text += ",\"token\":";
        proto::encode_json_string(text, kept.token);
        text += "}";
        separator = ",\n";
    }
    text += "\n]}\n";
    return replace_private_file(path, text);
}

}  // namespace

Result<void> keep_host(const std::filesystem::path& path, const KeptHost& host) {
    auto hosts = read_kept_hosts(path);
    if (!hosts) return std::unexpected(hosts.error());
    // Hosts are matched by id alone, so a new address or token replaces the old entry, and the
    // host moves to the end of the list.
    std::erase_if(*hosts, [&host](const KeptHost& kept) { return kept.addr.id == host.addr.id; });
    hosts->push_back(host);
    return write_kept_hosts(path, *hosts);
}

// The pointers refer into `hosts` and hold only while that vector is alive and unchanged.
std::vector<const KeptHost*> kept_hosts_matching(const std::vector<KeptHost>& hosts, std::string_view id) {
    std::vector<const KeptHost*> found;
    for (const auto& host : hosts) {
        const std::string whole = host.addr.id.to_string();
        // A full match returns at once and discards prefix matches collected so far. With ids
        // "ab12" and "ab34", "ab" finds both and "ab12" one; an empty id finds none by prefix.
        if (whole == id) return {&host};
        if (!id.empty() && whole.starts_with(id)) found.push_back(&host);
    }
    return found;
}

Result<KeptHost> forget_host(const std::filesystem::path& path, std::string_view id) {
    auto hosts = read_kept_hosts(path);
    if (!hosts) return std::unexpected(hosts.error());
    const auto found = kept_hosts_matching(*hosts, id);
    if (found.empty()) return fail(errc::invalid_data, "no kept host " + std::string(id));
    if (found.size() > 1) return fail(errc::invalid_data, std::string(id) + " is the start of several kept hosts' ids");
    // Copied before erase_if, which shifts the elements that `found` points to.
    KeptHost forgotten = *found.front();
    std::erase_if(*hosts, [&](const KeptHost& kept) { return kept.addr.id == forgotten.addr.id; });
    if (auto written = write_kept_hosts(path, *hosts); !written) return std::unexpected(written.error());
    return forgotten;
}

}  // namespace qov::tools
