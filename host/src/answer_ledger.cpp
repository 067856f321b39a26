/*
 * Keeps running totals of unacknowledged answer bytes per phone key and per connection, and limits
 * how many large calls a key runs at once. Entering an answer adds to both totals and may push out
 * older answers; the returned Entry takes its bytes off again when destroyed. Slots work the same
 * way for large calls, except that a full key makes the caller wait in a queue. One mutex guards
 * all the maps, and callbacks and wakeups run after it is released.
 */
#include "answer_ledger.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace qov::host::detail {

AnswerLedger::Entry::Entry(Entry&& other) noexcept
    : ledger_(std::move(other.ledger_)), key_(other.key_), id_(std::exchange(other.id_, 0)) {}

AnswerLedger::Entry& AnswerLedger::Entry::operator=(Entry&& other) noexcept {
    if (this != &other) {
        // The entry being overwritten leaves the ledger first, otherwise its bytes would stay
        // counted with no owner left to remove them.
        if (ledger_) ledger_->remove(key_, id_);
        ledger_ = std::move(other.ledger_);
        key_ = other.key_;
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

AnswerLedger::Entry::~Entry() {
    if (ledger_) ledger_->remove(key_, id_);
}

AnswerLedger::Entry AnswerLedger::enter(const p2p::PublicKey& key, std::uint64_t connection, std::size_t bytes,
                                        std::function<void()> give_up) {
    // Collected under the lock but called after it: a callback that destroys an Entry ends up in
    // remove(), which takes the same non-recursive mutex.
    std::vector<std::function<void()>> given_up;
    std::uint64_t id = 0;
    {
        const std::lock_guard lock(mutex_);
        id = next_id_++;
        OfKey& of_key = keys_[key];
        of_key.answers.emplace(id, Answer{connection, bytes, std::move(give_up)});
        of_key.bytes += bytes;
        // This pointer survives the loop because erasing other map nodes does not move this one,
        // and its own node is erased only afterwards.
        std::size_t* of_connection = &(connections_[connection] += bytes);
        // Oldest first: the answers that have waited longest for their acknowledgement go.
        for (auto it = of_key.answers.begin();
             it != of_key.answers.end() &&
             (of_key.bytes > budget_.per_key || *of_connection > budget_.per_connection);) {
            // With budgets of 100 per key and 60 per connection, let connection 1 hold 30, then
            // connection 2 hold 50 and add 20. The key's 100 fits, so the 30 is skipped and the 50
            // goes, leaving connection 2 at 20.
            if (of_key.bytes <= budget_.per_key && it->second.connection != connection) {
                ++it;  // only the connection is over: its own answers go
                continue;
            }
            of_key.bytes -= it->second.bytes;
            if (it->second.connection == connection) {
                *of_connection -= it->second.bytes;
            } else if (auto c = connections_.find(it->second.connection); c != connections_.end()) {
                if ((c->second -= it->second.bytes) == 0) connections_.erase(c);
            }
            // An answer too big for a budget by itself is dropped too; 0 marks that, since ids
            // start at 1.
            if (it->first == id) id = 0;
            given_up.push_back(std::move(it->second.give_up));
            it = of_key.answers.erase(it);
        }
        if (*of_connection == 0) connections_.erase(connection);
        if (of_key.answers.empty()) keys_.erase(key);
    }
    for (auto& give : given_up)
        if (give) give();
    if (id == 0) return Entry();
    return Entry(shared_from_this(), key, id);
}

AnswerLedger::Slot::~Slot() {
    if (ledger_) ledger_->give_slot_back(key_);
}

boost::asio::awaitable<AnswerLedger::Slot> AnswerLedger::take_slot(const p2p::PublicKey& key) {
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Wakeup> wakeup;
    {
        const std::lock_guard lock(mutex_);
        Slots& of_key = slots_[key];
        // At least one place, since with a limit of zero the first caller would wait with nobody
        // to wake it.
        if (of_key.taken < std::max<std::size_t>(1, budget_.large_calls_per_key)) {
            ++of_key.taken;
            co_return Slot(shared_from_this(), key);
        }
        // Room for one message keeps a wakeup sent before the receive below has started.
        wakeup = std::make_shared<Wakeup>(ex, 1);
        of_key.waiting.push_back(wakeup);
    }
    // The place is handed over by the one who gives it back: it stays taken meanwhile.
    co_await wakeup->async_receive(boost::asio::use_awaitable);
    co_return Slot(shared_from_this(), key);
}

void AnswerLedger::give_slot_back(const p2p::PublicKey& key) {
    std::shared_ptr<Wakeup> next;
    {
        const std::lock_guard lock(mutex_);
        auto it = slots_.find(key);
        if (it == slots_.end()) return;
        // With a waiter, taken stays unchanged, so a newcomer cannot grab the place before the
        // waiter resumes.
        if (!it->second.waiting.empty()) {
            next = std::move(it->second.waiting.front());
            it->second.waiting.pop_front();
        } else if (--it->second.taken == 0) {
            slots_.erase(it);
        }
    }
    if (next) next->try_send(boost::system::error_code{});
}

void AnswerLedger::remove(const p2p::PublicKey& key, std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    auto k = keys_.find(key);
    if (k == keys_.end()) return;
    auto it = k->second.answers.find(id);
    // Already gone when enter() gave the answer up, so its bytes are not subtracted twice.
    if (it == k->second.answers.end()) return;
    k->second.bytes -= it->second.bytes;
    if (auto c = connections_.find(it->second.connection); c != connections_.end()) {
        if ((c->second -= it->second.bytes) == 0) connections_.erase(c);
    }
    k->second.answers.erase(it);
    if (k->second.answers.empty()) keys_.erase(k);
}

std::size_t AnswerLedger::held_by_key(const p2p::PublicKey& key) const {
    const std::lock_guard lock(mutex_);
    auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second.bytes;
}

std::size_t AnswerLedger::held_by_connection(std::uint64_t connection) const {
    const std::lock_guard lock(mutex_);
    auto it = connections_.find(connection);
    return it == connections_.end() ? 0 : it->second;
}

}  // namespace qov::host::detail
