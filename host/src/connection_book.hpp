#pragma once
// The server's open connections by phone key, so that an unpair closes the connections of its key.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <qov/host/log.hpp>
#include <qov/host/trust_store.hpp>
#include <qov/p2p/connection.hpp>
#include <qov/p2p/key.hpp>

#include "logger.hpp"

namespace qov::host::detail {

// The server's open connections by phone key, kept only with device keys on, so that the connections of a
// key that is no longer paired can be closed. Only connections that a paired key has used (a call let in,
// or a pairing) are closed: one whose calls were all refused holds nothing to take back, and may be a
// phone about to pair on it. Entries leave with their connection's task, so the book holds no more than
// the endpoint's connection caps let in.
class ConnectionBook {
public:
    explicit ConnectionBook(std::shared_ptr<const LogSink> log) : log_(std::move(log)) {}

    std::uint64_t add(const p2p::PublicKey& key, p2p::Connection connection);
    void remove(const p2p::PublicKey& key, std::uint64_t id);

    // The connection's key was let in: from now on it is closed when that key is unpaired.
    void trusted(const p2p::PublicKey& key, std::uint64_t id);

    // Closes the used connections of keys no longer paired, once for each change of the paired devices. The
    // connection `current` (whose call is being served) is left open and true returned when it is one of
    // them: closing it now would lose the answer its phone is about to be given.
    bool sweep(TrustStore& trust, std::uint64_t current);

    void close(const p2p::PublicKey& key, std::uint64_t id);

    // Whether a watch of the trust files sweeps the book at every change (then calls need not).
    void watched(bool on) noexcept { watched_.store(on, std::memory_order_relaxed); }
    bool watched() const noexcept { return watched_.load(std::memory_order_relaxed); }

private:
    struct Entry {
        std::uint64_t id;
        p2p::Connection connection;
        bool trusted;
    };

    void close_revoked(const p2p::PublicKey& key, p2p::Connection& connection, std::string_view device);

    const Logger log_;
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::optional<std::uint64_t> swept_;
    std::unordered_map<p2p::PublicKey, std::vector<Entry>> open_;
    std::atomic<bool> watched_{false};
};

// Removes a connection from the book however its task ends.
class BookEntry {
public:
    BookEntry(std::shared_ptr<ConnectionBook> book, const p2p::PublicKey& key, const p2p::Connection& connection)
        : book_(std::move(book)), key_(key) {
        if (book_) id_ = book_->add(key_, connection);
    }
    std::uint64_t id() const noexcept { return id_; }
    BookEntry(const BookEntry&) = delete;
    BookEntry& operator=(const BookEntry&) = delete;
    ~BookEntry() {
        if (book_) book_->remove(key_, id_);
    }

private:
    std::shared_ptr<ConnectionBook> book_;
    p2p::PublicKey key_;
    std::uint64_t id_ = 0;
};

}  // namespace qov::host::detail
