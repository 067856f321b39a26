#pragma once
// The bytes of answers a host has sent and a phone has not acknowledged yet, per connection and per phone
// key. A phone that opens calls and never reads their answers would otherwise pile them up in the host
// (every unacknowledged byte stays in its stream's send buffer); past a budget the answers that have waited
// longest are given up, their streams reset, and the memory comes back.

#include <qov/p2p/key.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace qov::host::detail {

struct AnswerBudget {
    std::size_t per_connection = 0;
    std::size_t per_key = 0;
    // Calls whose answers may be large (history, digests) one key may have between the start of their
    // handler and the end of their answer: the answers are built faster than a phone that reads nothing
    // lets them go, so they are not built ahead of it.
    std::size_t large_calls_per_key = 16;
};

class AnswerLedger : public std::enable_shared_from_this<AnswerLedger> {
public:
    explicit AnswerLedger(AnswerBudget budget) : budget_(budget) {}

    // An answer's place in the ledger, given back when the answer is acknowledged or its stream ends.
    class Entry {
    public:
        Entry() = default;
        Entry(Entry&& other) noexcept;
        Entry& operator=(Entry&& other) noexcept;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();

    private:
        friend class AnswerLedger;
        Entry(std::shared_ptr<AnswerLedger> ledger, const p2p::PublicKey& key, std::uint64_t id)
            : ledger_(std::move(ledger)), key_(key), id_(id) {}
        std::shared_ptr<AnswerLedger> ledger_;
        p2p::PublicKey key_;
        std::uint64_t id_ = 0;
    };

    // Enters `bytes` of an answer sent on `connection` of `key`. When the connection's or the key's total
    // is over its budget, the oldest entries (this one included, if it is the oldest) are dropped until both
    // fit, and the `give_up` of each is called, after the ledger's lock is released.
    Entry enter(const p2p::PublicKey& key, std::uint64_t connection, std::size_t bytes, std::function<void()> give_up);

    // A key's place for one large call, given back when it is destroyed.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept : ledger_(std::move(other.ledger_)), key_(other.key_) {}
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

    private:
        friend class AnswerLedger;
        Slot(std::shared_ptr<AnswerLedger> ledger, const p2p::PublicKey& key) : ledger_(std::move(ledger)), key_(key) {}
        std::shared_ptr<AnswerLedger> ledger_;
        p2p::PublicKey key_;
    };
    // Waits for one of the key's places for a large call.
    boost::asio::awaitable<Slot> take_slot(const p2p::PublicKey& key);

    // What the ledger holds now (for tests and the status page).
    std::size_t held_by_key(const p2p::PublicKey& key) const;
    std::size_t held_by_connection(std::uint64_t connection) const;

private:
    struct Answer {
        std::uint64_t connection;
        std::size_t bytes;
        std::function<void()> give_up;
    };
    // A key's answers, oldest first (ids only grow). A connection is of one key, so making room for either
    // looks at the key's answers only.
    struct OfKey {
        std::size_t bytes = 0;
        std::map<std::uint64_t, Answer> answers;
    };
    void remove(const p2p::PublicKey& key, std::uint64_t id);
    void give_slot_back(const p2p::PublicKey& key);

    using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Slots {
        std::size_t taken = 0;
        std::deque<std::shared_ptr<Wakeup>> waiting;  // each handed a place, in turn, as one is given back
    };
    std::map<p2p::PublicKey, Slots> slots_;

    const AnswerBudget budget_;
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::map<p2p::PublicKey, OfKey> keys_;
    std::map<std::uint64_t, std::size_t> connections_;
};

}  // namespace qov::host::detail
