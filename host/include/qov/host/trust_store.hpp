#pragma once
// Who may use the link: the phones paired with the host (each a device name bound to the phone's
// Ed25519 key), the single-use pairing codes still open, and the lasting token. All three live in small
// files of the host's data folder, so that a command run beside a running host (pairing, unpair, rotate)
// changes what that host allows from its next call: every check looks at the files' modification stamps
// (one stat each) and rereads a file only when it has changed.
//
// Files, each replaced whole (temporary file, fsync, rename) and owner-only:
//   devices.json        {"devices":[{"name":..,"key":"<64 hex>","paired_ms":..,"last_seen_ms":..}]}
//   pairing-codes.json  {"codes":[{"sha256":"<64 hex>","expires_ms":..}]}  (a hash only, never a code)
//   token               the lasting token, one line (read from TrustOptions::token_file)
// Writers, in this process or another, take an exclusive lock on trust.lock and reread before they change
// a file, so that a host writing a device's last-seen time never puts back a device another program has
// just unpaired.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include <qov/common/error.hpp>
#include <qov/host/log.hpp>
#include <qov/p2p/key.hpp>

namespace qov::host {

// What the host asks of a phone.
enum class TrustMode {
    // Every call carries the shared token; the phone's key is not looked at.
    token,
    // A phone pairs once with the token or a pairing code, which binds the device name to its key; from
    // then on its key is enough for every call but Pair (the token is checked only at Pair, so rotating it
    // does not cut off phones already paired). A drain of a device is served only to that device's key.
    device_keys,
};

struct PairedDevice {
    std::string name;
    p2p::PublicKey key;
    std::int64_t paired_ms = 0;     // wall clock, ms since the epoch
    std::int64_t last_seen_ms = 0;  // as last written; at most SEEN_WRITE_INTERVAL behind the calls
    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

struct TrustOptions {
    // Where the lasting token is kept; it is reread when the file changes (a rotation). None: no token
    // here (the LinkState's own token applies).
    std::optional<std::filesystem::path> token_file;
    // The wall clock in ms since the epoch, for code expiry and the devices' times; the system clock when
    // empty. Tests move it instead of sleeping.
    std::function<std::int64_t()> now_ms;
    // Where the store's log lines go (a devices file it cannot read, a last-seen time it cannot write);
    // standard error (log_to_stderr) when empty.
    std::shared_ptr<const LogSink> log{};
};

class TrustStore {
public:
    static constexpr std::chrono::minutes CODE_LIFETIME{10};
    // A device's last-seen time reaches its file at most this often; calls in between only move it in memory.
    static constexpr std::chrono::minutes SEEN_WRITE_INTERVAL{1};
    // What a phone is told when its token, code or key does not let it in. A used or expired pairing code
    // is told exactly this too, so a guesser learns nothing from the answer.
    static constexpr std::string_view UNAUTHORIZED = "unauthorized";

    // Opens the trust files of `folder` (which must exist); missing files mean nothing paired and no code.
    static Result<std::shared_ptr<TrustStore>> open(const std::filesystem::path& folder, TrustOptions options = {});

    // The lasting token as the token file holds it now; the last content read when the file has since
    // become unreadable or empty; nullopt without a token file or when it was never readable.
    std::optional<std::string> token();
    // A new random token: 128 bits from the system's random source as 32 hex digits.
    static Result<std::string> new_token();
    // Writes a new_token() to the token file, replacing it atomically.
    Result<void> rotate_token();

    // A new single-use pairing code (16 characters of base32, 80 bits from the system's random source),
    // valid for CODE_LIFETIME. Only its SHA-256 is stored; expired codes are dropped on the way.
    Result<std::string> new_pairing_code();

    // Binds `name` to `key`. With `code`, the code must be open (made, not used, not expired) and is used
    // up by this call; two phones racing with one code, in this process or not, see one of them win. A
    // refused code fails with host::errc::unauthorized and UNAUTHORIZED; a name bound to another key fails
    // with host::errc::device_taken and "device NAME is paired with another key" (the code then stays open);
    // both codes are in qov/host/errors.hpp. The same key pairing the same name again is fine and keeps its
    // first pairing time.
    Result<void> pair(std::string_view name, const p2p::PublicKey& key, std::optional<std::string_view> code);

    bool is_paired(const p2p::PublicKey& key);
    // The name `key` is paired as (the first in the devices file, should it hold several); none when unpaired.
    std::optional<std::string> device_of(const p2p::PublicKey& key);
    // Whether `name` is bound to `key`.
    bool owns(std::string_view name, const p2p::PublicKey& key);
    // Notes a call from a paired key; written to the file at most once per SEEN_WRITE_INTERVAL per device.
    // A failed write is only logged: it costs the time, never the call.
    void seen(const p2p::PublicKey& key);
    // Unbinds `name`; false when it was not paired.
    Result<bool> unpair(std::string_view name);
    // Every paired device, by name.
    Result<std::vector<PairedDevice>> devices();

    // Moves whenever the set of paired devices may have shrunk (a reread of the devices file, an unpair),
    // so that a server can close the connections of keys that are no longer paired.
    std::uint64_t generation();

    const std::filesystem::path& folder() const noexcept { return folder_; }

    TrustStore(std::filesystem::path folder, TrustOptions options);

private:
    // What identifies a file's content without reading it: a replaced file has a new inode, a written one
    // a new time or size.
    struct Stamp {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        std::int64_t mtime_ns = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    static Stamp stamp_of(const std::filesystem::path& path);

    std::int64_t now() const;
    // Each *_locked member runs with mutex_ held.
    void refresh_devices_locked();
    void refresh_token_locked();
    Result<void> write_devices_locked();

    std::filesystem::path folder_;
    TrustOptions options_;
    std::mutex mutex_;
    std::vector<PairedDevice> devices_;
    Stamp devices_stamp_;
    std::uint64_t generation_ = 0;
    std::optional<std::string> token_;
    Stamp token_stamp_;
    // Per key: when its last-seen time was last written, and the newest time not yet written.
    std::unordered_map<p2p::PublicKey, std::int64_t> seen_written_;
};

}  // namespace qov::host
