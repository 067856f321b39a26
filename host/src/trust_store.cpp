#include <qov/host/trust_store.hpp>

#include <fcntl.h>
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
constexpr std::string_view LOCK_FILE = "trust.lock";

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
    return stores::FileLock::take(folder / LOCK_FILE);
}

// Makes `content` the file's whole content, atomically and durably; a file this makes is owner-only.
Result<void> write_whole(const fs::path& path, std::string_view content) {
    if (!fs::exists(path))
        if (auto touched = stores::touch_file(path); !touched) return touched;
    auto directory = stores::replace_file(path, content);
    if (!directory) return std::unexpected(directory.error());
    return stores::sync_directory(*directory);
}

std::optional<std::int64_t> integer(const json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->as_uint64());
    return std::nullopt;
}

const json::array* list_member(const json::value& root, std::string_view name) {
    if (!root.is_object()) return nullptr;
    const json::value* list = root.as_object().if_contains(name);
    return list && list->is_array() ? &list->as_array() : nullptr;
}

Result<std::vector<PairedDevice>> parse_devices(std::string_view text, const fs::path& path) {
    auto bad = [&path] { return fail(qov::errc::invalid_data, path.string() + " is not a devices file"); };
    json::error_code ec;
    const json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
    if (ec) return bad();
    const json::array* list = list_member(root, "devices");
    if (!list) return bad();
    std::vector<PairedDevice> devices;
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
        devices.push_back({std::string(name->as_string()), *parsed, *paired, *seen});
    }
    return devices;
}

std::string devices_text(const std::vector<PairedDevice>& devices) {
    std::string out = "{\"devices\":[";
    const char* separator = "\n";
    for (const auto& d : devices) {
        out += separator;
        out += "{\"name\":" + json_text(d.name) + ",\"key\":\"" + d.key.to_string() +
               "\",\"paired_ms\":" + std::to_string(d.paired_ms) +
               ",\"last_seen_ms\":" + std::to_string(d.last_seen_ms) + "}";
        separator = ",\n";
    }
    out += "\n]}\n";
    return out;
}

struct OpenCode {
    std::string sha256;
    std::int64_t expires_ms;
};

// The open codes of the codes file; a damaged file counts as none open (codes are cheap to make again).
std::vector<OpenCode> read_codes(const fs::path& path) {
    auto text = stores::read_text_file(path);
    if (!text || !*text) return {};
    json::error_code ec;
    const json::value root = json::parse(json::string_view((*text)->data(), (*text)->size()), ec);
    const json::array* list = ec ? nullptr : list_member(root, "codes");
    if (!list) return {};
    std::vector<OpenCode> codes;
    for (const auto& item : *list) {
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
        out += "{\"sha256\":" + json_text(c.sha256) + ",\"expires_ms\":" + std::to_string(c.expires_ms) + "}";
        separator = ",\n";
    }
    out += "\n]}\n";
    return out;
}

void drop_expired(std::vector<OpenCode>& codes, std::int64_t now) {
    std::erase_if(codes, [now](const OpenCode& c) { return c.expires_ms <= now; });
}

// Codes are typed by people as often as scanned: letters are taken in either case.
std::string code_hash(std::string_view code) {
    std::string lowered(code);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return stores::sha256_hex(lowered);
}

}  // namespace

TrustStore::TrustStore(fs::path folder, TrustOptions options)
    : folder_(std::move(folder)), options_(std::move(options)) {}

Result<std::shared_ptr<TrustStore>> TrustStore::open(const fs::path& folder, TrustOptions options) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return fail(qov::errc::invalid_data, folder.string() + " is not a folder");
    // A writer killed between its temporary file and the rename leaves the temporary behind. One older than a
    // minute is nobody's any more (a write takes milliseconds); a younger one may be another program's.
    const auto stale = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(stores::replace_temp_prefix)) continue;
        std::error_code ignored;
        if (it->is_regular_file(ignored) && it->last_write_time(ignored) < stale) fs::remove(it->path(), ignored);
    }
    auto store = std::make_shared<TrustStore>(folder, std::move(options));
    const std::lock_guard lock(store->mutex_);
    // A devices file that cannot be read at start is an error, not an empty list: starting with nothing
    // paired would be safe, but a host that silently forgot every phone is worse.
    const fs::path path = folder / DEVICES_FILE;
    auto text = stores::read_text_file(path);
    if (!text) return std::unexpected(text.error());
    if (*text) {
        auto devices = parse_devices(**text, path);
        if (!devices) return std::unexpected(devices.error());
        store->devices_ = std::move(*devices);
    }
    store->devices_stamp_ = stamp_of(path);
    store->refresh_token_locked();
    return store;
}

TrustStore::Stamp TrustStore::stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) < 0) return {};
    return Stamp{true, st.st_dev, st.st_ino, st.st_size,
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::int64_t TrustStore::now() const {
    if (options_.now_ms) return options_.now_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void TrustStore::refresh_devices_locked() {
    const fs::path path = folder_ / DEVICES_FILE;
    const Stamp stamp = stamp_of(path);
    if (stamp == devices_stamp_) return;
    devices_stamp_ = stamp;
    ++generation_;
    if (!stamp.exists) {
        devices_.clear();
        return;
    }
    auto text = stores::read_text_file(path);
    Result<std::vector<PairedDevice>> devices = !text   ? std::unexpected(text.error())
                                                : *text ? parse_devices(**text, path)
                                                        : std::vector<PairedDevice>{};
    if (!devices) {
        // Kept as they were: a file someone is editing by hand is no reason to let everyone in or no one.
        detail::Logger(options_.log)(
            LogLevel::warning, "devices file not reread, the devices stay as they were: " + devices.error().message);
        return;
    }
    devices_ = std::move(*devices);
}

void TrustStore::refresh_token_locked() {
    if (!options_.token_file) return;
    const Stamp stamp = stamp_of(*options_.token_file);
    if (stamp == token_stamp_) return;
    token_stamp_ = stamp;
    auto text = stores::read_text_file(*options_.token_file);
    if (!text || !*text) return;
    std::string token = std::move(**text);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    if (!token.empty()) token_ = std::move(token);
}

Result<void> TrustStore::write_devices_locked() {
    const fs::path path = folder_ / DEVICES_FILE;
    auto written = write_whole(path, devices_text(devices_));
    // After a failed write the file is as it was; a stamp no file has makes the next look reread it.
    devices_stamp_ = written ? stamp_of(path) : Stamp{true, 0, 0, -1, -1};
    return written;
}

std::optional<std::string> TrustStore::token() {
    const std::lock_guard lock(mutex_);
    refresh_token_locked();
    return token_;
}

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
    codes.push_back({code_hash(code), at + std::chrono::milliseconds(CODE_LIFETIME).count()});
    if (auto written = write_whole(path, codes_text(codes)); !written) return std::unexpected(written.error());
    return code;
}

Result<void> TrustStore::pair(std::string_view name, const p2p::PublicKey& key, std::optional<std::string_view> code) {
    const std::lock_guard lock(mutex_);
    auto held = lock_trust_files(folder_);
    if (!held) return std::unexpected(held.error());
    refresh_devices_locked();
    const std::int64_t at = now();

    const fs::path codes_path = folder_ / CODES_FILE;
    std::vector<OpenCode> codes;
    if (code) {
        codes = read_codes(codes_path);
        const std::string hash = code_hash(*code);
        bool found = false;
        for (const auto& open : codes) found |= open.expires_ms > at && authorized(open.sha256, hash);
        if (!found) return fail(host::errc::unauthorized, std::string(UNAUTHORIZED));
        std::erase_if(codes, [&hash](const OpenCode& c) { return c.sha256 == hash; });
        drop_expired(codes, at);
    }

    auto bound =
        std::find_if(devices_.begin(), devices_.end(), [name](const PairedDevice& d) { return d.name == name; });
    if (bound != devices_.end() && bound->key != key)
        return fail(host::errc::device_taken, "device " + std::string(name) + " is paired with another key");

    // The code goes first: a crash between the two writes leaves a phone to pair again with a new code,
    // never a code good for a second phone.
    if (code)
        if (auto written = write_whole(codes_path, codes_text(codes)); !written) return written;
    if (bound != devices_.end()) return {};
    devices_.push_back({std::string(name), key, at, at});
    std::sort(devices_.begin(), devices_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    if (auto written = write_devices_locked(); !written) {
        refresh_devices_locked();
        return written;
    }
    seen_written_[key] = at;
    return {};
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

bool TrustStore::owns(std::string_view name, const p2p::PublicKey& key) {
    const std::lock_guard lock(mutex_);
    refresh_devices_locked();
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](const PairedDevice& d) { return d.name == name && d.key == key; });
}

void TrustStore::seen(const p2p::PublicKey& key) {
    const std::lock_guard lock(mutex_);
    const std::int64_t at = now();
    auto& written = seen_written_[key];
    if (written != 0 && at - written < std::chrono::milliseconds(SEEN_WRITE_INTERVAL).count()) return;
    auto held = lock_trust_files(folder_);
    if (!held) {
        detail::Logger(options_.log)(LogLevel::warning, "last-seen time not written: " + held.error().message);
        return;
    }
    refresh_devices_locked();
    bool any = false;
    for (auto& d : devices_) {
        if (d.key != key) continue;
        d.last_seen_ms = at;
        any = true;
    }
    if (!any) {
        seen_written_.erase(key);
        return;
    }
    written = at;
    if (auto saved = write_devices_locked(); !saved)
        detail::Logger(options_.log)(LogLevel::warning, "last-seen time not written: " + saved.error().message);
}

Result<bool> TrustStore::unpair(std::string_view name) {
    const std::lock_guard lock(mutex_);
    auto held = lock_trust_files(folder_);
    if (!held) return std::unexpected(held.error());
    refresh_devices_locked();
    const auto before = devices_.size();
    std::erase_if(devices_, [name](const PairedDevice& d) { return d.name == name; });
    if (devices_.size() == before) return false;
    ++generation_;
    if (auto written = write_devices_locked(); !written) {
        refresh_devices_locked();
        return std::unexpected(written.error());
    }
    return true;
}

Result<std::vector<PairedDevice>> TrustStore::devices() {
    const std::lock_guard lock(mutex_);
    refresh_devices_locked();
    return devices_;
}

std::uint64_t TrustStore::generation() {
    const std::lock_guard lock(mutex_);
    refresh_devices_locked();
    return generation_;
}

}  // namespace qov::host
