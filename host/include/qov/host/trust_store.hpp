#pragma once
// Who may use the link: the phones paired with the host (each a device name bound to the phone's
// Ed25519 key), the single-use pairing codes still open, and the lasting token. All three live in small
// files of the host's data folder, so that a command run beside a running host (pairing, unpair, rotate)
// changes what that host allows from its next call: every check looks at the files' modification stamps
// (one stat each) and rereads a file only when it has changed. A server that watches the folder answers
// its phones' checks from memory instead (see view), until its watch sees a file change.
//
// Files, each replaced whole (temporary file, fsync, rename) and owner-only:
//   devices.json        {"devices":[{"name":..,"key":"<64 hex>","paired_ms":..,"last_seen_ms":..,
//                                    "credential":"<sha256>","code":"<sha256>"}],
//                        "unpaired":[{"name":..,"key":..,"paired_ms":..,"unpaired_ms":..}]}
//                       (hashes only, never a credential or a code; "credential" and "code" are missing for
//                       devices paired before phones had credentials of their own, and "code" for a
//                       device paired with the token; "unpaired" holds the names kept for the operator)
//   pairing-codes.json  {"codes":[{"sha256":"<64 hex>","expires_ms":..}]}  (a hash only, never a code)
//   token               the lasting token, one line (read from TrustOptions::token_file)
// Writers, in this process or another, take an exclusive lock on trust.lock and reread before they change
// a file, so that a host writing a device's last-seen time never puts back a device another program has
// just unpaired.

#include <atomic>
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
    // A phone pairs once with a single-use pairing code (or with the lasting token, where the operator
    // allows it), which binds the device name to its key and hands the phone a credential of its own; from
    // then on every call needs that key and that credential (or the lasting token, where it may pair).
    // Rotating the token does not touch the devices' credentials. A drain of a device is served only to
    // that device's key.
    device_keys,
};

struct PairedDevice {
    std::string name;
    p2p::PublicKey key;
    std::int64_t paired_ms = 0;  // wall clock, ms since the epoch
    // When it last made a call. The file's is at most SEEN_WRITE_INTERVAL and a flush behind the calls (see
    // flush_seen); devices() tells the store's own, which is current.
    std::int64_t last_seen_ms = 0;
    // SHA-256 (hex) of the device's own credential; empty for a device paired before devices had one,
    // which goes on with the lasting token.
    std::string credential_sha256{};
    // SHA-256 (hex) of the pairing code it paired with, so that a retried Pair with the same code is
    // answered again and a code used by it is told apart from an unknown one; empty when none.
    std::string code_sha256{};
    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// A device name that was unpaired: kept, with its spool, until the operator releases it, so that no other
// key takes over the name and what was queued for it.
struct UnpairedDevice {
    std::string name;
    p2p::PublicKey key;
    std::int64_t paired_ms = 0;
    std::int64_t unpaired_ms = 0;
    std::string code_sha256{};
    friend bool operator==(const UnpairedDevice&, const UnpairedDevice&) = default;
};

// What a Pair did: whether it bound a name (or gave a device a new credential), and the credential to
// hand to the phone when it made one.
struct Pairing {
    bool changed = false;
    std::optional<std::string> credential{};
};

// Whether a call from a key may go ahead, and if not why (for the operator's log: the phone is told only
// UNAUTHORIZED).
struct Admission {
    bool admitted = false;
    std::optional<std::string> device{};  // the name the key is paired as
    std::string reason{};                 // why it was refused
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
    // Calls move a device's last-seen time in memory only. A flush writes the times that moved this much
    // since they were last written; the host flushes every SEEN_FLUSH_PERIOD, and every time at its stop.
    static constexpr std::chrono::minutes SEEN_WRITE_INTERVAL{1};
    static constexpr std::chrono::seconds SEEN_FLUSH_PERIOD{5};
    // What a phone is told when its token, code or key does not let it in. A used or expired pairing code
    // is told exactly this too, so a guesser learns nothing from the answer; the operator's log says which.
    static constexpr std::string_view UNAUTHORIZED = "unauthorized";
    // Longest device name, in bytes, and most devices (paired and unpaired names together) a host keeps:
    // every Pair rewrites the devices file, and every status lists it.
    static constexpr std::size_t MAX_NAME_BYTES = 128;
    static constexpr std::size_t MAX_DEVICES = 1024;
    // How long an expired code is remembered, so that a phone late with it is logged as late, not unknown.
    static constexpr std::chrono::hours EXPIRED_CODE_MEMORY{24};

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

    // Binds `name` to `key` for a phone that presents `presented`: an open pairing code (made, not used, not
    // expired), which this call uses up; or `token`, the lasting token, when `token_pairs` (the operator lets
    // it pair phones). A new binding gets a credential of its own, handed back once; only its hash is kept.
    // Two phones racing with one code, in this process or not, see one of them win.
    //   - The key's own device pairing its name again: with its credential (or the lasting token where that
    //     is its credential, see admit) it is answered as paired and nothing changes; with the code it
    //     paired with (a retry after a lost answer) or a new code, it gets a new credential in place of the
    //     old one.
    //   - A second name for a paired key, a name paired with another key, and a name that was unpaired
    //     fail with host::errc::device_taken and a text saying so; only the operator can change those (the
    //     code then stays open).
    //   - Anything else fails with host::errc::unauthorized; the error's text says why (a used, expired or
    //     unknown code, a wrong credential) for the operator's log, while the phone is told UNAUTHORIZED.
    // Names longer than MAX_NAME_BYTES, and new names past MAX_DEVICES, fail with errc::invalid_data.
    Result<Pairing> pair(std::string_view name, const p2p::PublicKey& key, std::string_view presented,
                         std::optional<std::string_view> token, bool token_pairs);

    // Whether a call from `key` presenting `presented` may go ahead: the key must be paired, and present its
    // device's credential, or `token` (the lasting token) when `token_pairs` or when the device was paired
    // before devices had credentials of their own.
    Admission admit(const p2p::PublicKey& key, std::string_view presented, std::optional<std::string_view> token,
                    bool token_pairs);

    // Why a presented token does not pair on a host that pairs by token only: names a pairing code (there
    // it is of no use) or says nothing. For the operator's log.
    std::string why_not_token(std::string_view presented);

    bool is_paired(const p2p::PublicKey& key);
    // The name `key` is paired as (the first in the devices file, should it hold several); none when unpaired.
    std::optional<std::string> device_of(const p2p::PublicKey& key);
    // Whether `name` is bound to `key`.
    bool owns(std::string_view name, const p2p::PublicKey& key);
    // Notes a call from a paired key, in memory only: it never waits for a file or for a writer.
    void seen(const p2p::PublicKey& key);
    // Writes the last-seen times noted since they were written: those that moved SEEN_WRITE_INTERVAL or more,
    // or, with `every`, every one that moved at all (at the host's stop). One write of the devices file for
    // all of them, none when nothing is due. A failed write is only logged: it costs the times, never a call.
    void flush_seen(bool every = false);
    // Unbinds `name`: its credential ends and its key is refused from the next call; the name stays
    // reserved (an UnpairedDevice) until release(). False when it was not paired.
    Result<bool> unpair(std::string_view name);
    // Frees an unpaired name for a new pairing. False when no unpaired device has that name; fails for a
    // name still paired.
    Result<bool> release(std::string_view name);
    // Every paired device, by name.
    Result<std::vector<PairedDevice>> devices();
    // The unpaired names kept for the operator, by name.
    Result<std::vector<UnpairedDevice>> unpaired();

    // Moves whenever the set of paired devices may have shrunk (a reread of the devices file, an unpair),
    // so that a server can close the connections of keys that are no longer paired.
    std::uint64_t generation();

    const std::filesystem::path& folder() const noexcept { return folder_; }

    // The folders a watch must look at to see every trust file change: the trust folder, and the token
    // file's own folder when it is elsewhere.
    std::vector<std::filesystem::path> watched_folders() const;
    // A server that watches those folders hands over its watch's descriptor (-1 when the watch ends), which
    // is readable while changes wait to be taken, and calls files_changed() when it takes them (before
    // reading them off the descriptor). A View then answers from memory while no change waits on the
    // descriptor and none was taken since the files were last looked at.
    void watching(int descriptor) noexcept;
    void files_changed() noexcept;

    // The token and the devices as last read, for checks on a thread that must not wait (a network
    // thread): it holds the store while it lives. See view().
    class View {
    public:
        // The lasting token, as token() would tell it.
        const std::optional<std::string>& token() const noexcept { return store_->token_; }
        // As TrustStore::admit.
        Admission admit(const p2p::PublicKey& key, std::string_view presented, std::optional<std::string_view> token,
                        bool token_pairs) const;
        bool is_paired(const p2p::PublicKey& key) const;

    private:
        friend class TrustStore;
        View(const TrustStore* store, std::unique_lock<std::mutex> lock) : store_(store), lock_(std::move(lock)) {}
        const TrustStore* store_;
        std::unique_lock<std::mutex> lock_;
    };
    // A View, or none when answering from memory could be wrong or would wait: no watch tells the store of
    // changes, a file changed since it was last looked at, or a writer holds the store. The caller then asks
    // the store's own members, where it may block. Costs one poll of the watch's descriptor.
    std::optional<View> view();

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
    Admission admit_locked(const p2p::PublicKey& key, std::string_view presented, std::optional<std::string_view> token,
                           bool token_pairs) const;
    void refresh_devices_locked();
    void refresh_token_locked();
    Result<void> write_devices_locked();

    std::filesystem::path folder_;
    TrustOptions options_;
    std::mutex mutex_;
    std::vector<PairedDevice> devices_;
    std::vector<UnpairedDevice> unpaired_;
    Stamp devices_stamp_;
    std::uint64_t generation_ = 0;
    std::optional<std::string> token_;
    Stamp token_stamp_;
    // Set by the server's watch (see watching): while it watches and no change was seen since the last
    // look, the files are as last read and a View needs no stat.
    std::atomic<int> watch_descriptor_{-1};
    std::atomic<bool> devices_stale_{true};
    std::atomic<bool> token_stale_{true};
    // Per key: the newest call time not yet written. A lock of its own, so that noting a call never waits
    // for a writer of the files.
    std::mutex seen_mutex_;
    std::unordered_map<p2p::PublicKey, std::int64_t> seen_;
};

}  // namespace qov::host
