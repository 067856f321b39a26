/*
 * Decides which phone keys may connect, from a devices file, a pairing-codes file and an optional
 * token file. The lists are held in memory under mutex_, and a look at them first compares the
 * file's stamp and rereads on a difference, so edits by other programs are picked up. Changes to
 * the files take mutex_, then the file lock, reread, change the lists and replace the file whole.
 * While a folder watch runs, view() can answer from memory without a stat. Last-seen times gather
 * in a map under seen_mutex_ until flush_seen writes them; where both mutexes are held, mutex_
 * comes first.
 */
#include <qov/host/trust_store.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <qov/common/private_file.hpp>
#include <qov/proto/codec.hpp>

#include <qov/host/errors.hpp>
#include <qov/host/link.hpp>

#include <qov/stores/store_files.hpp>
#include "logger.hpp"

namespace qov::host {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::string_view DEVICES_FILE = "devices.json";
constexpr std::string_view CODES_FILE = "pairing-codes.json";
// A file of its own, because the data files are replaced by rename: a lock on a replaced file
// would not keep out a writer that opened the new one.
constexpr std::string_view LOCK_FILE = "trust.lock";
// A token is a line of hex digits; anything far longer is not one.
constexpr std::size_t TOKEN_FILE_LIMIT = 4096;

// A failure is handed up, so no token or code is ever built from a buffer that was not filled.
Result<void> random_bytes(unsigned char* out, std::size_t size) {
    if (gnutls_rnd(GNUTLS_RND_KEY, out, size) < 0)
        return fail(qov::errc::invalid_data, "no random bytes from the system");
    return {};
}

std::string json_text(std::string_view text) {
    std::string out;
    proto::encode_json_string(out, text);
    return out;
}

// The exclusive lock every writer of the trust files holds from its reread to its rename.
Result<stores::FileLock> lock_trust_files(const fs::path& folder) {
    // Callers keep the result in a local until they return, so that the lock spans both the reread
    // and the write.
    return stores::FileLock::take(folder / LOCK_FILE);
}

// Makes `content` the file's whole content, atomically and durably; a file this makes is owner-only.
Result<void> write_whole(const fs::path& path, std::string_view content) {
    std::error_code ec;
    if (!fs::exists(path, ec))
        if (auto touched = stores::touch_file(path); !touched) return touched;
    auto directory = stores::replace_file(path, content);
    if (!directory) return std::unexpected(directory.error());
    // The rename is an entry in the directory, so it is sure to outlast a power loss only once the
    // directory is synced too.
    return stores::sync_directory(*directory);
}

// An absent member and one of the wrong type both give nothing, so callers need one check for
// both. The parser may hold a whole number as signed or unsigned, hence two branches; a value
// above INT64_MAX or one with a fraction is refused.
std::optional<std::int64_t> integer(const json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->as_uint64());
    return std::nullopt;
}

// The pointer leads into `root` and is good only while `root` lives. Null covers a root that is no
// object, a missing member and a member that is no array alike.
const json::array* list_member(const json::value& root, std::string_view name) {
    if (!root.is_object()) return nullptr;
    const json::value* list = root.as_object().if_contains(name);
    return list && list->is_array() ? &list->as_array() : nullptr;
}

// The devices file's two lists.
struct DeviceLists {
    std::vector<PairedDevice> paired;
    // Names taken out of `paired` stay here as reserved: pair() refuses a newcomer under one of
    // them until release() drops it.
    std::vector<UnpairedDevice> unpaired;
};

// An optional hash member: absent is empty, anything but a string of 64 hex digits is damage.
bool read_hash(const json::object& object, std::string_view member, std::string& out) {
    const json::value* v = object.if_contains(member);
    if (!v) return true;
    // A SHA-256 is 32 bytes, so 64 hex digits. An empty string counts as damage too, which is why
    // the writer leaves an empty hash out.
    if (!v->is_string() || v->as_string().size() != 64) return false;
    out = std::string(v->as_string());
    // `out` is already overwritten when this check fails; the callers then give up the whole file,
    // so the bad value goes nowhere.
    return std::all_of(out.begin(), out.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// One bad entry fails the whole file, unlike in read_codes: a device quietly skipped here would be
// lost for good at the next write. The caller gets both lists complete or an error.
Result<DeviceLists> parse_devices(std::string_view text, const fs::path& path) {
    auto bad = [&path] { return fail(qov::errc::invalid_data, path.string() + " is not a devices file"); };
    json::error_code ec;
    const json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
    if (ec) return bad();
    const json::array* list = list_member(root, "devices");
    if (!list) return bad();
    DeviceLists lists;
    for (const auto& item : *list) {
        if (!item.is_object()) return bad();
        const auto& object = item.as_object();
        const json::value* name = object.if_contains("name");
        const json::value* key = object.if_contains("key");
        if (!name || !name->is_string() || !key || !key->is_string()) return bad();
        auto parsed = p2p::PublicKey::parse(std::string_view(key->as_string()));
        const auto paired = integer(object.if_contains("paired_ms"));
        const auto seen = integer(object.if_contains("last_seen_ms"));
        if (!parsed || !paired || !seen) return bad();
        PairedDevice device{std::string(name->as_string()), *parsed, *paired, *seen};
        if (!read_hash(object, "credential", device.credential_sha256) ||
            !read_hash(object, "code", device.code_sha256))
            return bad();
        lists.paired.push_back(std::move(device));
    }
    // Older hosts write no "unpaired" list, and ignore it, so a host run back to an older version lets no
    // unpaired key in.
    if (root.as_object().contains("unpaired")) {
        // list_member gives null for an absent member as for a wrong type; `contains` has ruled
        // out the first, so null here means damage.
        const json::array* kept = list_member(root, "unpaired");
        if (!kept) return bad();
        for (const auto& item : *kept) {
            if (!item.is_object()) return bad();
            const auto& object = item.as_object();
            const json::value* name = object.if_contains("name");
            const json::value* key = object.if_contains("key");
            if (!name || !name->is_string() || !key || !key->is_string()) return bad();
            auto parsed = p2p::PublicKey::parse(std::string_view(key->as_string()));
            const auto paired = integer(object.if_contains("paired_ms"));
            const auto unpaired = integer(object.if_contains("unpaired_ms"));
            if (!parsed || !paired || !unpaired) return bad();
            UnpairedDevice device{std::string(name->as_string()), *parsed, *paired, *unpaired};
            if (!read_hash(object, "code", device.code_sha256)) return bad();
            lists.unpaired.push_back(std::move(device));
        }
    }
    return lists;
}

// Builds the text that parse_devices reads back, one device to a line. Only names pass through
// json_text, since they are free text; the hashes were checked or made as hex digits.
std::string devices_text(const std::vector<PairedDevice>& devices, const std::vector<UnpairedDevice>& unpaired) {
    std::string out = "{\"devices\":[";
    // The separator goes before an entry, a bare newline for the first and a comma with a newline
    // from then on, so no comma trails and an empty list is still valid JSON.
    const char* separator = "\n";
    for (const auto& d : devices) {
        out += separator;
        out += "{\"name\":" + json_text(d.name) + ",\"key\":\"" + d.key.to_string() +
               "\",\"paired_ms\":" + std::to_string(d.paired_ms) +
               ",\"last_seen_ms\":" + std::to_string(d.last_seen_ms);
        if (!d.credential_sha256.empty()) out += ",\"credential\":\"" + d.credential_sha256 + "\"";
        if (!d.code_sha256.empty()) out += ",\"code\":\"" + d.code_sha256 + "\"";
        out += "}";
        separator = ",\n";
    }
    out += "\n]";
    if (!unpaired.empty()) {
        out += ",\"unpaired\":[";
        separator = "\n";
        for (const auto& d : unpaired) {
            out += separator;
            out += "{\"name\":" + json_text(d.name) + ",\"key\":\"" + d.key.to_string() +
                   "\",\"paired_ms\":" + std::to_string(d.paired_ms) +
                   ",\"unpaired_ms\":" + std::to_string(d.unpaired_ms);
            if (!d.code_sha256.empty()) out += ",\"code\":\"" + d.code_sha256 + "\"";
            out += "}";
            separator = ",\n";
        }
        out += "\n]";
    }
    out += "}\n";
    return out;
}

// Holds the hash, not the code itself. An entry may be past its life, as drop_expired keeps it for
// a while, so whoever accepts a code must compare expires_ms with the time.
struct OpenCode {
    std::string sha256;
    std::int64_t expires_ms;
};

// The open codes of the codes file; a damaged file counts as none open (codes are cheap to make again).
std::vector<OpenCode> read_codes(const fs::path& path) {
    auto text = stores::read_text_file(path);
    // A read error and a missing file both count as no open codes.
    if (!text || !*text) return {};
    json::error_code ec;
    const json::value root = json::parse(json::string_view((*text)->data(), (*text)->size()), ec);
    const json::array* list = ec ? nullptr : list_member(root, "codes");
    if (!list) return {};
    std::vector<OpenCode> codes;
    for (const auto& item : *list) {
        // A bad entry is passed over and the rest are kept; the next write then leaves it out of
        // the file.
        if (!item.is_object()) continue;
        const json::value* hash = item.as_object().if_contains("sha256");
        const auto expires = integer(item.as_object().if_contains("expires_ms"));
        if (!hash || !hash->is_string() || !expires) continue;
        codes.push_back({std::string(hash->as_string()), *expires});
    }
    return codes;
}

std::string codes_text(const std::vector<OpenCode>& codes) {
    std::string out = "{\"codes\":[";
    const char* separator = "\n";
    for (const auto& c : codes) {
        out += separator;
        // The hash is escaped because read_codes takes any string there without checking that it
        // is hex.
        out += "{\"sha256\":" + json_text(c.sha256) + ",\"expires_ms\":" + std::to_string(c.expires_ms) + "}";
        separator = ",\n";
    }
    out += "\n]}\n";
    return out;
}

// Codes are kept for EXPIRED_CODE_MEMORY past their life, so that a late phone is logged as late.
void drop_expired(std::vector<OpenCode>& codes, std::int64_t now) {
    // As an example, with a memory of 4,000 ms and a time of 10,000, a code that expired at 6,000
    // is forgotten and one that expired at 6,001 stays.
    const std::int64_t forget_before = now - std::chrono::milliseconds(TrustStore::EXPIRED_CODE_MEMORY).count();
    std::erase_if(codes, [forget_before](const OpenCode& c) { return c.expires_ms <= forget_before; });
}

// Codes are typed by people as often as scanned: letters are taken in either case.
std::string code_hash(std::string_view code) {
    // Codes are made in lower case, so "AB2C" and "ab2c" hash alike; spaces and dashes are not
    // removed. The cast to unsigned char is needed because tolower is undefined for negative
    // values.
    std::string lowered(code);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return stores::sha256_hex(lowered);
}

// An empty kept hash means that none was recorded, and it must match nothing.
bool same_hash(std::string_view kept, std::string_view presented) {
    return !kept.empty() && authorized(kept, presented);
}

// Why a presented text that pairs nothing was refused, for the operator's log.
std::string refused_code(std::string_view presented, const std::vector<OpenCode>& codes,
                         const std::vector<PairedDevice>& devices, const std::vector<UnpairedDevice>& unpaired) {
    const std::string hash = code_hash(presented);
    // Both callers have already found that no open code matches, so a match here can only be an
    // expired one.
    for (const auto& code : codes)
        if (authorized(code.sha256, hash)) return "pairing code expired";
    for (const auto& d : devices)
        if (same_hash(d.code_sha256, hash)) return "pairing code already used (by device " + d.name + ")";
    for (const auto& d : unpaired)
        if (same_hash(d.code_sha256, hash)) return "pairing code already used (by device " + d.name + ", unpaired)";
    return "unknown pairing code or token";
}

}  // namespace

// Reads nothing yet; open() loads the files and is the way to get a store that is ready for use.
TrustStore::TrustStore(fs::path folder, TrustOptions options)
    : folder_(std::move(folder)), options_(std::move(options)) {}

Result<std::shared_ptr<TrustStore>> TrustStore::open(const fs::path& folder, TrustOptions options) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return fail(qov::errc::invalid_data, folder.string() + " is not a folder");
    // A writer killed between its temporary file and the rename leaves the temporary behind. One older than a
    // minute is nobody's any more (a write takes milliseconds); a younger one may be another program's.
    const auto stale = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    // The error-code forms keep a failing scan from throwing: the cleanup just ends early and the
    // store still opens.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(stores::replace_temp_prefix)) continue;
        std::error_code ignored;
        if (it->is_regular_file(ignored) && it->last_write_time(ignored) < stale) fs::remove(it->path(), ignored);
    }
    auto store = std::make_shared<TrustStore>(folder, std::move(options));
    // Nobody else has the store yet; the mutex is taken because refresh_token_locked expects its
    // caller to hold it.
    const std::lock_guard lock(store->mutex_);
    // A devices file that cannot be read at start is an error, not an empty list: starting with nothing
    // paired would be safe, but a host that silently forgot every phone is worse.
    const fs::path path = folder / DEVICES_FILE;
    auto text = stores::read_text_file(path);
    if (!text) return std::unexpected(text.error());
    if (*text) {
        auto lists = parse_devices(**text, path);
        if (!lists) return std::unexpected(lists.error());
        store->devices_ = std::move(lists->paired);
        store->unpaired_ = std::move(lists->unpaired);
    }
    store->devices_stamp_ = stamp_of(path);
    // A token file that cannot be read does not fail the opening, as a bad devices file does; it
    // is logged at most.
    store->refresh_token_locked();
    return store;
}

// Stands in for the file's content when looking for changes. Device and inode are part of it
// because a replacement by rename brings in another inode, which shows even if size and time
// agree.
TrustStore::Stamp TrustStore::stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) < 0) return {};
    // The time is kept in nanoseconds: 2 s and 5 ns become 2,000,000,005, so two writes within one
    // second can still differ.
    return Stamp{true, st.st_dev, st.st_ino, st.st_size,
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Wall-clock time rather than a steady clock, because the values are saved to files and compared
// after a restart and by other programs.
std::int64_t TrustStore::now() const {
    if (options_.now_ms) return options_.now_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The caller holds mutex_. Costs one stat when nothing changed. It may replace both lists, so
// iterators and references into them must not be kept across a call.
void TrustStore::refresh_devices_locked() {
    // Cleared before the look: a change seen during it makes the next look again.
    devices_stale_.store(false);
    const fs::path path = folder_ / DEVICES_FILE;
    // Taken before the read: if the file is replaced between the two, the next stamp differs and
    // the file is read again.
    const Stamp stamp = stamp_of(path);
    if (stamp == devices_stamp_) return;
    // Remembered even if the reading below fails, so a damaged file is warned about once per
    // change and not at every look.
    devices_stamp_ = stamp;
    // Raised before the content is known, so a rise means that the devices may have changed, not
    // that they did.
    ++generation_;
    if (!stamp.exists) {
        // A missing file means that nothing is paired, while a damaged one leaves the lists alone.
        devices_.clear();
        unpaired_.clear();
        return;
    }
    auto text = stores::read_text_file(path);
    // Three cases: an unreadable file is an error, a text is parsed, and a file that vanished
    // since the stat gives empty lists.
    Result<DeviceLists> lists = !text   ? std::unexpected(text.error())
                                : *text ? parse_devices(**text, path)
                                        : DeviceLists{};
    if (!lists) {
        // Kept as they were: a file someone is editing by hand is no reason to let everyone in or no one.
        detail::Logger(options_.log)(
            LogLevel::warning, "devices file not reread, the devices stay as they were: " + lists.error().message);
        return;
    }
    devices_ = std::move(lists->paired);
    unpaired_ = std::move(lists->unpaired);
}

void TrustStore::refresh_token_locked() {
    // The caller holds mutex_. Without a token file there is nothing to reread.
    if (!options_.token_file) return;
    token_stale_.store(false);
    const Stamp stamp = stamp_of(*options_.token_file);
    if (stamp == token_stamp_) return;
    // Kept before the read and whatever its outcome, as for the devices file, so that one bad
    // state of the file gives one warning.
    token_stamp_ = stamp;
    // Read as every secret file is: a link, a FIFO or another user's file in its place is not a token.
    auto text = read_private_file(*options_.token_file, TOKEN_FILE_LIMIT);
    if (!text) {
        // A missing file is passed over in silence, and token_ keeps its value.
        if (stamp.exists)
            detail::Logger(options_.log)(LogLevel::warning,
                                         "token not reread, the token stays as it was: " + text.error().message);
        return;
    }
    // Line ends are cut so that the token compares equal to what a phone presents: "abc\r\n"
    // becomes "abc". A file with nothing else in it leaves the earlier token in force.
    std::string token = std::move(*text);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (!token.empty()) token_ = std::move(token);
}

// The caller holds mutex_ and the lock of the files, and has already changed the lists in memory.
Result<void> TrustStore::write_devices_locked() {
    const fs::path path = folder_ / DEVICES_FILE;
    // Taking the new file's stamp keeps the store from rereading its own write. It also means that
    // the write does not raise generation_, so a change that must be noticed raises it itself, as
    // unpair does.
    auto written = write_whole(path, devices_text(devices_, unpaired_));
    // After a failed write the file is as it was; a stamp no file has makes the next look reread it.
    devices_stamp_ = written ? stamp_of(path) : Stamp{true, 0, 0, -1, -1};
    // The flag makes view() decline as well, since memory may now hold a change that the file
    // lacks.
    if (!written) devices_stale_.store(true);
    return written;
}

std::optional<std::string> TrustStore::token() {
    const std::lock_guard lock(mutex_);
    refresh_token_locked();
    return token_;
}

// 16 random bytes become 32 hex digits. Serves for the host's token and for each device's
// credential.
Result<std::string> TrustStore::new_token() {
    std::array<unsigned char, 16> bytes{};
    if (auto drawn = random_bytes(bytes.data(), bytes.size()); !drawn) return std::unexpected(drawn.error());
    return stores::to_hex(bytes.data(), bytes.size());
}

Result<void> TrustStore::rotate_token() {
    if (!options_.token_file) return fail(qov::errc::invalid_data, "no token file to rotate");
    auto token = new_token();
    if (!token) return std::unexpected(token.error());
    const std::lock_guard lock(mutex_);
    auto held = lock_trust_files(folder_);
    if (!held) return std::unexpected(held.error());
    if (auto written = write_whole(*options_.token_file, *token + "\n"); !written) return written;
    // token_ is not set directly: the new stamp makes this call read the token back from the file,
    // without its newline.
    refresh_token_locked();
    return {};
}

Result<std::string> TrustStore::new_pairing_code() {
    // 80 bits in 16 base32 characters: letters and digits that survive being read aloud.
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::array<unsigned char, 10> bytes{};
    if (auto drawn = random_bytes(bytes.data(), bytes.size()); !drawn) return std::unexpected(drawn.error());
    std::string code;
    std::uint32_t buffer = 0;
    int bits = 0;
    // Bytes go in at the low end and five bits at a time come off the top. Bytes 0xFF and 0x00
    // give 11111 (31, '7'), then 11100 (28, '4'), then 00000 ('a'), with one bit left for the next
    // byte. Ten bytes are 80 bits, exactly 16 characters, so none are left at the end.
    for (const unsigned char byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            code += ALPHABET[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    const std::lock_guard lock(mutex_);
    auto held = lock_trust_files(folder_);
    if (!held) return std::unexpected(held.error());
    const fs::path path = folder_ / CODES_FILE;
    auto codes = read_codes(path);
    const std::int64_t at = now();
    drop_expired(codes, at);
    // The file gets the hash alone; the code itself exists only in the returned string, so a lost
    // code cannot be shown again.
    codes.push_back({code_hash(code), at + std::chrono::milliseconds(CODE_LIFETIME).count()});
    if (auto written = write_whole(path, codes_text(codes)); !written) return std::unexpected(written.error());
    return code;
}

// Pairs a new key, or gives a known one a new credential. All refusals come before the first
// write, so a refused call changes no file. The plain result means that the phone is paired
// already and keeps its credential; the other carries the new credential, which is not stored in
// the clear.
Result<Pairing> TrustStore::pair(std::string_view name, const p2p::PublicKey& key, std::string_view presented,
                                 std::optional<std::string_view> token, bool token_pairs) {
    if (name.size() > MAX_NAME_BYTES)
        return fail(qov::errc::invalid_data, "device name longer than " + std::to_string(MAX_NAME_BYTES) + " bytes");
    const std::lock_guard lock(mutex_);
    auto held = lock_trust_files(folder_);
    if (!held) return std::unexpected(held.error());
    refresh_devices_locked();
    const std::int64_t at = now();

    const fs::path codes_path = folder_ / CODES_FILE;
    std::vector<OpenCode> codes = read_codes(codes_path);
    const std::string hash = code_hash(presented);
    bool open_code = false;
    // A code whose expiry equals the present time is already closed.
    for (const auto& code : codes) open_code |= code.expires_ms > at && authorized(code.sha256, hash);
    const bool is_token = token && !token->empty() && authorized(*token, presented);

    // These iterators point into the lists just refreshed and hold only until the lists change;
    // by_key is last used before the new device is added.
    auto by_key =
        std::find_if(devices_.begin(), devices_.end(), [&key](const PairedDevice& d) { return d.key == key; });
    auto by_name =
        std::find_if(devices_.begin(), devices_.end(), [name](const PairedDevice& d) { return d.name == name; });
    auto kept =
        std::find_if(unpaired_.begin(), unpaired_.end(), [name](const UnpairedDevice& d) { return d.name == name; });

    auto unauthorized = [&](std::string why) -> Result<Pairing> {
        // Whoever presents the right token where it does not pair gets that reason, rather than
        // being told it is unknown.
        if (is_token && !token_pairs) why = "the token does not pair phones on this host";
        return fail(host::errc::unauthorized, std::move(why));
    };
    auto refused = [&]() -> Result<Pairing> {
        return unauthorized(refused_code(presented, codes, devices_, unpaired_));
    };

    bool retry = false;
    if (by_key != devices_.end()) {
        PairedDevice& device = *by_key;
        // The credential is hashed exactly as presented, whereas `hash` is of the lowered text;
        // the two must not be swapped.
        const bool own = same_hash(device.credential_sha256, stores::sha256_hex(presented));
        // A device paired before devices had credentials has the lasting token as its credential.
        const bool token_credential = is_token && (token_pairs || device.credential_sha256.empty());
        // Covers a phone that used its code but lost the answer. The code is gone from the codes
        // file, yet its hash is kept with this key, so the same phone may present it again and get
        // a fresh credential, while another key is refused.
        retry = same_hash(device.code_sha256, hash);
        if (!own && !token_credential && !retry && !open_code) {
            std::string why = refused_code(presented, codes, devices_, unpaired_);
            if (why.starts_with("unknown")) why = "wrong credential for device " + device.name;
            return unauthorized(std::move(why));
        }
        if (device.name != name)
            return fail(host::errc::device_taken, "this phone's key is paired as device " + device.name +
                                                      "; the host's operator unpairs it before it pairs another name");
        // Entered by credential or token alone: nothing is written and the present credential
        // stays good.
        if (!retry && !open_code) return Pairing{};
    } else {
        if (!open_code && !(is_token && token_pairs)) return refused();
        if (by_name != devices_.end())
            return fail(host::errc::device_taken, "device " + std::string(name) + " is paired with another key");
        // The match is by name, so a key that was unpaired can still pair under a different name.
        if (kept != unpaired_.end())
            return fail(host::errc::device_taken,
                        "device " + std::string(name) +
                            " was unpaired; its name is kept until the host's operator releases it");
        // Reserved names count towards the limit as well, so unpairing alone makes no room;
        // releasing does.
        if (devices_.size() + unpaired_.size() >= MAX_DEVICES)
            return fail(qov::errc::invalid_data, "the host keeps " + std::to_string(MAX_DEVICES) +
                                                     " devices already; the operator unpairs and releases some first");
    }

    // Drawn before either file is written, so a failure here leaves the code unspent.
    auto credential = new_token();
    if (!credential) return std::unexpected(credential.error());
    // The code goes first: a crash between the two writes leaves a phone to pair again with a new code,
    // never a code good for a second phone.
    if (open_code) {
        std::erase_if(codes, [&hash](const OpenCode& c) { return c.sha256 == hash; });
        drop_expired(codes, at);
        if (auto written = write_whole(codes_path, codes_text(codes)); !written)
            return std::unexpected(written.error());
    }
    const std::string code_used = open_code || retry ? hash : std::string();
    if (by_key != devices_.end()) {
        // Replaces the old hash, so the credential the phone held before stops working.
        by_key->credential_sha256 = stores::sha256_hex(*credential);
        by_key->code_sha256 = code_used;
    } else {
        devices_.push_back({std::string(name), key, at, at, stores::sha256_hex(*credential), code_used});
        std::sort(devices_.begin(), devices_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    if (auto written = write_devices_locked(); !written) {
        // The list in memory already has the change. The failed write left a stamp that matches no
        // file, so this call rereads and the lists return to what the file holds; unpair and
        // release undo theirs the same way.
        refresh_devices_locked();
        return std::unexpected(written.error());
    }
    return Pairing{true, std::move(*credential)};
}

Admission TrustStore::admit(const p2p::PublicKey& key, std::string_view presented,
                            std::optional<std::string_view> token, bool token_pairs) {
    const std::lock_guard lock(mutex_);
    refresh_devices_locked();
    return admit_locked(key, presented, token, token_pairs);
}

// The caller holds mutex_ and has seen to it that the lists are fresh. Pairing codes play no part
// here: a phone with a code must go through pair() first.
Admission TrustStore::admit_locked(const p2p::PublicKey& key, std::string_view presented,
                                   std::optional<std::string_view> token, bool token_pairs) const {
    for (const auto& d : devices_) {
        if (d.key != key) continue;
        if (same_hash(d.credential_sha256, stores::sha256_hex(presented))) return {true, d.name, {}};
        // The same rule as in pair(): the token stands in for a credential where it pairs phones,
        // or for a device that has no credential of its own.
        if ((token_pairs || d.credential_sha256.empty()) && token && !token->empty() && authorized(*token, presented))
            return {true, d.name, {}};
        return {false, d.name, "wrong credential for device " + d.name};
    }
    // Searched after the paired list, because a key unpaired under one name may since have been
    // paired under another.
    for (const auto& d : unpaired_)
        if (d.key == key) return {false, std::nullopt, "key of unpaired device " + d.name};
    return {false, std::nullopt, "key not paired"};
}

// Folders rather than files are named, because a replacement by rename puts a new file in place
// and a watch on the old one would miss it.
std::vector<fs::path> TrustStore::watched_folders() const {
    std::vector<fs::path> folders{folder_};
    if (options_.token_file) {
        fs::path parent = options_.token_file->parent_path();
        // A bare file name has no parent path; it lies in the working directory.
        if (parent.empty()) parent = ".";
        std::error_code ec;
        // A comparison that fails counts as different, so the token's folder is still listed.
        if (!fs::equivalent(parent, folder_, ec)) folders.push_back(std::move(parent));
    }
    return folders;
}

void TrustStore::watching(int descriptor) noexcept {
    // Either way the next look reads the stamps: changes made before the watch began were not seen.
    devices_stale_.store(true);
    token_stale_.store(true);
    // Stored after the flags, so a view() that sees the new descriptor also sees that the files
    // must be looked at first. A negative value means no watch, and view() then gives nothing.
    watch_descriptor_.store(descriptor);
}

// Takes no lock and reads no file, so the caller is not held up; the next look does the rereading.
void TrustStore::files_changed() noexcept {
    devices_stale_.store(true);
    token_stale_.store(true);
}

// The quick way to an answer: no wait and no file read. Nothing returned is not a refusal; it
// means that the caller has to ask through the methods that refresh, such as admit().
std::optional<TrustStore::View> TrustStore::view() {
    const int descriptor = watch_descriptor_.load();
    if (descriptor < 0) return std::nullopt;
    // A change waiting on the watch is one the files have already seen, whether or not the watch took it.
    pollfd waiting{descriptor, POLLIN, 0};
    // The zero timeout returns at once. Anything but 0, an error included, sends the caller the
    // slower way.
    if (::poll(&waiting, 1, 0) != 0) return std::nullopt;
    // Only tried, since a holder of the mutex may be in the middle of writing files.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (devices_stale_.load() || (options_.token_file && token_stale_.load())) return std::nullopt;
    // The lock goes with the View, whose methods read the lists without locking. While it is held,
    // calling a store method that takes mutex_ from the same thread would deadlock.
    return View(this, std::move(lock));
}

Admission TrustStore::View::admit(const p2p::PublicKey& key, std::string_view presented,
                                  std::optional<std::string_view> token, bool token_pairs) const {
    return store_->admit_locked(key, presented, token, token_pairs);
}

bool TrustStore::View::is_paired(const p2p::PublicKey& key) const {
    return std::any_of(store_->devices_.begin(), store_->devices_.end(),
                       [&key](const PairedDevice& d) { return d.key == key; });
}

// Words the refusal for a host that pairs by token. Expiry is not looked at, so a code that ran
// out but is still remembered is named as a code too.
std::string TrustStore::why_not_token(std::string_view presented) {
    const std::lock_guard lock(mutex_);
    const std::string hash = code_hash(presented);
    for (const auto& code : read_codes(folder_ / CODES_FILE))
        if (authorized(code.sha256, hash)) return "a pairing code, on a host that pairs by token only";
    return "wrong token";
}

bool TrustStore::is_paired(const p2p::PublicKey& key) {
    const std::lock_guard lock(mutex_);
    refresh_devices_locked();
    return std::any_of(devices_.begin(), devices_.end(), [&key](const PairedDevice& d) { return d.key == key; });
}

std::optional<std::string> TrustStore::device_of(const p2p::PublicKey& key) {
    const std::lock_guard lock(mutex_);
    refresh_devices_locked();
    for (const auto& d : devices_)
        if (d.key == key) return d.name;
    return std::nullopt;
}

// Both must match within one entry: a name paired to another key does not count.
bool TrustStore::owns(std::string_view name, const p2p::PublicKey& key) {
    const std::lock_guard lock(mutex_);
    refresh_devices_locked();
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](const PairedDevice& d) { return d.name == name && d.key == key; });
}

// Notes the time in memory alone. The separate mutex keeps this from waiting on file work done
// under mutex_.
void TrustStore::seen(const p2p::PublicKey& key) {
    const std::int64_t at = now();
    const std::lock_guard lock(seen_mutex_);
    auto& newest = seen_[key];
    // The larger time wins, so a clock set back or a slower thread cannot move it backwards. A key
    // not noted before starts from 0.
    newest = std::max(newest, at);
}

// Writes noted times to the devices file: with `every`, each one newer than the file's; otherwise
// those ahead by at least the interval, which spares a write per contact.
void TrustStore::flush_seen(bool every) {
    std::unordered_map<p2p::PublicKey, std::int64_t> noted;
    {
        const std::lock_guard lock(seen_mutex_);
        if (seen_.empty()) return;
        // Copied, not moved out, so that after a failed write the times are still there for the
        // next flush.
        noted = seen_;
    }
    const std::int64_t interval = std::chrono::milliseconds(SEEN_WRITE_INTERVAL).count();
    auto due = [&](const PairedDevice& d) {
        const auto found = noted.find(d.key);
        if (found == noted.end() || found->second <= d.last_seen_ms) return false;
        // With an interval of 60,000 ms, say, a saved time of 100,000 and a noted one of 130,000,
        // the device is not due unless `every` is set; from 160,000 on it is.
        return every || found->second - d.last_seen_ms >= interval;
    };
    const std::lock_guard lock(mutex_);
    refresh_devices_locked();
    // Checked before the file lock is taken, so a flush with nothing due does not hold up other
    // programs.
    if (std::none_of(devices_.begin(), devices_.end(), due)) return;
    auto held = lock_trust_files(folder_);
    if (!held) {
        detail::Logger(options_.log)(LogLevel::warning, "last-seen times not written: " + held.error().message);
        return;
    }
    // Reread under the lock of the files: another program may have just unpaired one of them.
    refresh_devices_locked();
    // `due` is asked again because the reread may have brought other devices or newer times. It is
    // true only for keys in `noted`, so at() finds them.
    for (auto& d : devices_)
        if (due(d)) d.last_seen_ms = noted.at(d.key);
    if (auto saved = write_devices_locked(); !saved) {
        detail::Logger(options_.log)(LogLevel::warning, "last-seen times not written: " + saved.error().message);
        return;
    }
    // What was written, and the keys paired no more, need no further flush.
    const std::lock_guard noted_lock(seen_mutex_);
    std::erase_if(seen_, [&](const auto& entry) {
        const auto device =
            std::find_if(devices_.begin(), devices_.end(), [&](const PairedDevice& d) { return d.key == entry.first; });
        // A time noted after the copy was made is larger than the one written and stays for a
        // later flush, as does one not yet due.
        return device == devices_.end() || device->last_seen_ms >= entry.second;
    });
}

// Moves the device to the unpaired list, which shuts out its key and reserves its name. False
// means that no paired device has the name, and nothing is written.
Result<bool> TrustStore::unpair(std::string_view name) {
    const std::lock_guard lock(mutex_);
    auto held = lock_trust_files(folder_);
    if (!held) return std::unexpected(held.error());
    refresh_devices_locked();
    auto found =
        std::find_if(devices_.begin(), devices_.end(), [name](const PairedDevice& d) { return d.name == name; });
    if (found == devices_.end()) return false;
    // Copied before the erase, which ends the life of what `found` points to. The code's hash goes
    // along so that a later use of that code is still reported as already used.
    unpaired_.push_back({found->name, found->key, found->paired_ms, now(), found->code_sha256});
    std::sort(unpaired_.begin(), unpaired_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    devices_.erase(found);
    // The store's own write is not seen as a change by the refresh, so the rise must be made here
    // for holders of an older number to notice.
    ++generation_;
    if (auto written = write_devices_locked(); !written) {
        refresh_devices_locked();
        return std::unexpected(written.error());
    }
    return true;
}

// Frees a reserved name. generation_ is left alone, because the key was refused before and, being
// in neither list now, still is.
Result<bool> TrustStore::release(std::string_view name) {
    const std::lock_guard lock(mutex_);
    auto held = lock_trust_files(folder_);
    if (!held) return std::unexpected(held.error());
    refresh_devices_locked();
    if (std::any_of(devices_.begin(), devices_.end(), [name](const PairedDevice& d) { return d.name == name; }))
        return fail(qov::errc::invalid_data, "device " + std::string(name) + " is paired; unpair it first");
    const auto before = unpaired_.size();
    std::erase_if(unpaired_, [name](const UnpairedDevice& d) { return d.name == name; });
    // No such name was kept, so the file is not rewritten.
    if (unpaired_.size() == before) return false;
    if (auto written = write_devices_locked(); !written) {
        refresh_devices_locked();
        return std::unexpected(written.error());
    }
    return true;
}

Result<std::vector<PairedDevice>> TrustStore::devices() {
    std::vector<PairedDevice> devices;
    {
        const std::lock_guard lock(mutex_);
        refresh_devices_locked();
        devices = devices_;
    }
    // Times not yet flushed are merged into the copy, so the caller sees the latest contact and
    // not the last one written. The first mutex is already released here.
    const std::lock_guard lock(seen_mutex_);
    for (auto& d : devices)
        if (const auto found = seen_.find(d.key); found != seen_.end())
            d.last_seen_ms = std::max(d.last_seen_ms, found->second);
    return devices;
}

Result<std::vector<UnpairedDevice>> TrustStore::unpaired() {
    const std::lock_guard lock(mutex_);
    refresh_devices_locked();
    return unpaired_;
}

// For comparing with a number taken earlier. The refresh comes first so that a change made by
// another program counts; a pairing written by this store does not by itself raise it.
std::uint64_t TrustStore::generation() {
    const std::lock_guard lock(mutex_);
    refresh_devices_locked();
    return generation_;
}

}  // namespace qov::host
