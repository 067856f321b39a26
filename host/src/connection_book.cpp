/*
 * Keeps handles to open connections grouped by phone key and closes those whose key has lost its
 * pairing. An entry is added untrusted, marked once its key is let in, and removed by id. A sweep
 * gathers marked keys under mutex_, asks the trust store without holding it, then retakes it to
 * pick the entries. Connections are closed and logged from copied handles after the lock is
 * released.
 */
#include "connection_book.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qov::host::detail {

std::uint64_t ConnectionBook::add(const p2p::PublicKey& key, p2p::Connection connection) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    open_[key].push_back({id, std::move(connection), false});
    return id;
}

void ConnectionBook::remove(const p2p::PublicKey& key, std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    auto found = open_.find(key);
    if (found == open_.end()) return;
    std::erase_if(found->second, [id](const Entry& entry) { return entry.id == id; });
    // A key with no connections left must not stay in the map, or it would grow with each phone
    // ever seen.
    if (found->second.empty()) open_.erase(found);
}

void ConnectionBook::trusted(const p2p::PublicKey& key, std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    if (auto found = open_.find(key); found != open_.end())
        for (auto& entry : found->second)
            if (entry.id == id) entry.trusted = true;
}

// The generation is read before any key is checked, so a change arriving midway differs from
// swept_ and the next call sweeps again. With swept_ at 4 and the store at 5, one caller sweeps
// and others seeing 5 return false at once, perhaps before the closing is done.
bool ConnectionBook::sweep(TrustStore& trust, std::uint64_t current) {
    const std::uint64_t generation = trust.generation();
    std::vector<p2p::PublicKey> keys;
    {
        const std::lock_guard lock(mutex_);
        if (swept_ == generation) return false;
        swept_ = generation;
        for (const auto& [key, entries] : open_)
            if (std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.trusted; }))
                keys.push_back(key);
    }
    bool current_revoked = false;
    std::vector<std::pair<p2p::PublicKey, p2p::Connection>> revoked;
    for (const auto& key : keys) {
        if (trust.is_paired(key)) continue;
        const std::lock_guard lock(mutex_);
        auto found = open_.find(key);
        // The lock was released since the keys were gathered, so the last connection of this key
        // may have left.
        if (found == open_.end()) continue;
        for (auto& entry : found->second) {
            if (!entry.trusted) continue;
            // Closed once: a later call on it, if any, is refused like any other.
            entry.trusted = false;
            // Its mark is already cleared, so no later sweep reports it: a caller given true has
            // to call close() itself.
            if (entry.id == current)
                current_revoked = true;
            else
                revoked.emplace_back(key, entry.connection);
        }
    }
    if (!revoked.empty()) {
        // The log names the device the key was paired as, which the operator knows it by.
        auto kept = trust.unpaired();
        for (auto& [key, connection] : revoked) {
            std::string name;
            // Without the list of unpaired devices the name stays empty and the log line shows
            // only the key.
            if (kept)
                for (const auto& device : *kept)
                    if (device.key == key) name = device.name;
            close_revoked(key, connection, name);
        }
    }
    return current_revoked;
}

void ConnectionBook::close(const p2p::PublicKey& key, std::uint64_t id) {
    std::optional<p2p::Connection> connection;
    {
        const std::lock_guard lock(mutex_);
        if (auto found = open_.find(key); found != open_.end())
            for (const auto& entry : found->second)
                if (entry.id == id) connection = entry.connection;
    }
    if (connection) close_revoked(key, *connection, {});
}

void ConnectionBook::close_revoked(const p2p::PublicKey& key, p2p::Connection& connection, std::string_view device) {
    connection.close(p2p::CLOSE_REFUSED);
    std::string line = "closed a connection of ";
    if (!device.empty()) {
        line += "device ";
        append_escaped(line, device);
        line += " (key " + key.to_string() + ")";
    } else {
        line += key.to_string();
    }
    log_(LogLevel::info, line + ": the key is no longer paired");
}

}  // namespace qov::host::detail
