#pragma once
// A multi-receiver channel of bounded capacity: every receiver sees, in order, each value sent after it was
// created. Sending never waits; a receiver that falls more than `capacity` values behind loses the oldest
// and is told how many. Thread-safe: senders and receivers may live on any threads.
//
// Values are stored once, shared between receivers, and copied out on receipt, so fan-out to many
// receivers costs one copy per receiver and no per-receiver queue.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace qov::host {

// The receiver fell behind: `missed` values were overwritten before it could take them.
struct Lagged {
    std::uint64_t missed = 0;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};

// Every sender is gone and the receiver has taken all that was queued for it.
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

// What a receiver may lend its channel to take its values while it waits (BroadcastReceiver::set_sink).
class BroadcastSinkBase {
public:
    virtual ~BroadcastSinkBase() = default;
    // The value (a BroadcastSink<T>'s T); false: the receiver is woken to take it itself.
    virtual bool take_any(const std::shared_ptr<const void>& value) = 0;
};

template <class T>
class BroadcastSink : public BroadcastSinkBase {
public:
    // Called on a sender's thread, within its send, for one value of the receiver at a time and in order;
    // true when the value is taken, false to leave it (and those after it) to the receiver, which is woken.
    virtual bool take(const std::shared_ptr<const T>& value) = 0;

private:
    bool take_any(const std::shared_ptr<const void>& value) final {
        return take(std::static_pointer_cast<const T>(value));
    }
};

namespace detail {

// The wake-up signal of one receiver; defined in broadcast.cpp so Asio's channel machinery stays there.
struct BroadcastWaiter;

// The part of a channel that does not depend on the value type: counts, position, weights and sleeping
// receivers. Every member is guarded by `mutex`.
class BroadcastCore {
public:
    explicit BroadcastCore(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity), starts(this->capacity) {}
    virtual ~BroadcastCore() = default;
    BroadcastCore(const BroadcastCore&) = delete;
    BroadcastCore& operator=(const BroadcastCore&) = delete;

    std::mutex mutex;
    const std::size_t capacity;
    std::uint64_t tail = 0;             // sequence number the next value sent will get
    std::uint64_t bytes = 0;            // the weight (see broadcast_weight) of every value sent so far
    std::vector<std::uint64_t> starts;  // `bytes` before the value of the same ring slot was sent
    std::size_t senders = 1;
    std::size_t receivers = 1;
    std::vector<std::shared_ptr<BroadcastWaiter>> waiters;
    std::vector<std::shared_ptr<BroadcastWaiter>> unobserved_waiters;  // senders waiting for no receiver

    // A receiver's wait for its backlog to pass a limit, looked at by each send rather than woken by it.
    struct BacklogWatch {
        std::shared_ptr<BroadcastWaiter> waiter;
        const std::uint64_t* next;               // the receiver's position, changed only under the lock
        const std::atomic<std::uint64_t>* held;  // what its owner still holds of values taken; may be null
        std::uint64_t limit;
    };
    std::vector<BacklogWatch> watches;

    // What the values from sequence `next` on weigh (lock held); those already overwritten are not counted.
    std::uint64_t bytes_from_locked(std::uint64_t next) const noexcept {
        if (next >= tail) return 0;
        const std::uint64_t oldest = tail - std::min<std::uint64_t>(tail, capacity);
        return bytes - starts[std::max(next, oldest) % capacity];
    }
    // Whether a watch's backlog has passed its limit (lock held).
    bool over_locked(const BacklogWatch& watch) const noexcept;

    // Removes the sleeping receivers from the list (lock held), and the watches whose backlog has passed
    // their limit; wake them with `wake` after unlocking, so no completion ever runs under the lock.
    std::vector<std::shared_ptr<BroadcastWaiter>> take_waiters() noexcept;
    static void wake(const std::vector<std::shared_ptr<BroadcastWaiter>>& woken) noexcept;
    // As wake, after a send: a receiver that lent a sink has the values handed to it instead, for as long
    // as the sink takes them, and sleeps on; it is woken at the first the sink leaves.
    void hand_out(const std::vector<std::shared_ptr<BroadcastWaiter>>& woken) noexcept;
    // The value of sequence `seq`, held in the ring (lock held).
    virtual std::shared_ptr<const void> value_locked(std::uint64_t seq) const = 0;

    // Suspends the calling coroutine until a value with sequence number >= `*next` exists or no sender is
    // left; may return early (callers re-check). `slot` is the receiver's reusable signal; `*next` its
    // position, read under the lock (a sender that hands values to `sink` meanwhile moves it on). Throws
    // boost::system::system_error when the wait is cancelled.
    boost::asio::awaitable<void> wait_beyond(std::shared_ptr<BroadcastWaiter>& slot, std::uint64_t* next,
                                             std::shared_ptr<BroadcastSinkBase> sink);
    // Takes a receiver's signal out of the sleeping list (lock held), when the receiver goes away.
    void forget_locked(const std::shared_ptr<BroadcastWaiter>& slot) noexcept;
    // As forget_locked, for good: a sender handing the receiver values stops, and touches it no more.
    void retire_locked(const std::shared_ptr<BroadcastWaiter>& slot) noexcept;
    // Suspends the calling coroutine until the backlog of the receiver at `*next`, with `*held`, weighs more
    // than `limit` (see BroadcastReceiver::backlog_over). Throws boost::system::system_error when the wait is
    // cancelled.
    static boost::asio::awaitable<void> wait_backlog(std::shared_ptr<BroadcastCore> core, const std::uint64_t* next,
                                                     const std::atomic<std::uint64_t>* held, std::uint64_t limit);
    // Suspends the calling coroutine until no receiver of `core` is left (at once when there is none, or no
    // channel). Throws boost::system::system_error when the wait is cancelled.
    static boost::asio::awaitable<void> wait_unobserved(std::shared_ptr<BroadcastCore> core);
    // Suspends the calling coroutine until the wait is cancelled, which throws boost::system::system_error.
    static boost::asio::awaitable<void> wait_forever();
};

template <class T>
class BroadcastState : public BroadcastCore {
public:
    explicit BroadcastState(std::size_t capacity) : BroadcastCore(capacity), ring(this->capacity) {}
    std::vector<std::shared_ptr<const T>> ring;  // value with sequence n sits at n % capacity

    std::shared_ptr<const void> value_locked(std::uint64_t seq) const override { return ring[seq % capacity]; }
};

}  // namespace detail

// How much a value counts towards a receiver's backlog (BroadcastReceiver::pending_bytes): the size of
// anything that has one (strings, containers), else nothing.
template <class T>
std::uint64_t broadcast_weight(const T& value) noexcept {
    if constexpr (requires { value.size(); })
        return static_cast<std::uint64_t>(value.size());
    else
        return 0;
}

namespace detail {}  // namespace detail

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity);

// The sending side. Copies share the channel; it closes when the last copy goes.
template <class T>
class BroadcastSender {
public:
    BroadcastSender() = default;  // sends nothing, has no receivers
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Stores the value for every current receiver and returns how many there are. With no receiver the
    // value is handed back and nothing is stored.
    std::expected<std::size_t, T> send(T value) const {
        if (!state_) return std::unexpected(std::move(value));
        const std::uint64_t weight = broadcast_weight(value);
        auto stored = std::make_shared<T>(std::move(value));
        std::shared_ptr<const T> overwritten;  // released after unlocking
        std::vector<std::shared_ptr<detail::BroadcastWaiter>> woken;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(state_->mutex);
            receivers = state_->receivers;
            if (receivers != 0) {
                const std::size_t at = state_->tail % state_->capacity;
                overwritten = std::exchange(state_->ring[at], std::move(stored));
                state_->starts[at] = state_->bytes;
                state_->bytes += weight;
                ++state_->tail;
                woken = state_->take_waiters();
            }
        }
        if (receivers == 0) return std::unexpected(std::move(*stored));
        state_->hand_out(woken);
        return receivers;
    }

    std::size_t receiver_count() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

    // A new receiver that sees what is sent from now on.
    BroadcastReceiver<T> subscribe() const;

    // Waits until the channel has no receiver left, at once when it has none now. Receivers may come
    // and go meanwhile; a caller that must know none is left after the wait checks receiver_count()
    // where no receiver can be added. Cancellation (per-operation) ends the wait with
    // boost::system::system_error. A default sender has no receivers.
    boost::asio::awaitable<void> unobserved() const { return detail::BroadcastCore::wait_unobserved(state_); }

    // True when both are senders of the same channel.
    bool same_channel(const BroadcastSender& other) const noexcept { return state_ == other.state_; }

    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_) return;
        std::vector<std::shared_ptr<detail::BroadcastWaiter>> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) woken = state_->take_waiters();
        }
        detail::BroadcastCore::wake(woken);
        state_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
};

// The receiving side. Movable, not copyable; use it from one task at a time. A receiver that has waited
// in `recv` must be destroyed before the execution context it waited on.
template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver() = default;  // reports Closed at once
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)),
          next_(other.next_),
          waiter_(std::move(other.waiter_)),
          sink_(std::move(other.sink_)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            next_ = other.next_;
            waiter_ = std::move(other.waiter_);
            sink_ = std::move(other.sink_);
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // The next value, a lag report, or Closed; std::nullopt when nothing is there yet.
    std::optional<RecvResult<T>> try_recv() {
        auto got = try_recv_shared();
        if (!got) return std::nullopt;
        if (auto* value = std::get_if<0>(&*got)) return RecvResult<T>{std::in_place_index<0>, **value};
        if (auto* lagged = std::get_if<Lagged>(&*got)) return RecvResult<T>{*lagged};
        return RecvResult<T>{Closed{}};
    }

    // As try_recv, but the value is the channel's own, shared and not copied: a receiver that only reads
    // it holds no copy of its own however large it is.
    std::optional<RecvResult<std::shared_ptr<const T>>> try_recv_shared() {
        using Shared = RecvResult<std::shared_ptr<const T>>;
        if (!state_) return Shared{Closed{}};
        std::lock_guard lock(state_->mutex);
        const std::uint64_t tail = state_->tail;
        if (tail - next_ > state_->capacity) {
            const std::uint64_t oldest = tail - state_->capacity;
            const std::uint64_t missed = oldest - next_;
            next_ = oldest;
            return Shared{Lagged{missed}};
        }
        if (next_ == tail) {
            if (state_->senders == 0) return Shared{Closed{}};
            return std::nullopt;
        }
        auto value = state_->ring[next_ % state_->capacity];
        ++next_;
        return Shared{std::in_place_index<0>, std::move(value)};
    }

    // Waits for the next value, a lag report or Closed. Cancellation (per-operation, e.g. through
    // awaitable operators) ends the wait with boost::system::system_error and loses nothing.
    boost::asio::awaitable<RecvResult<T>> recv() {
        for (;;) {
            if (auto got = try_recv()) co_return std::move(*got);
            co_await state_->wait_beyond(waiter_, &next_, sink_);
        }
    }
    boost::asio::awaitable<RecvResult<std::shared_ptr<const T>>> recv_shared() {
        for (;;) {
            if (auto got = try_recv_shared()) co_return std::move(*got);
            co_await state_->wait_beyond(waiter_, &next_, sink_);
        }
    }

    // Lends the channel `sink` for the waits in recv from now on (none: wake this receiver for every value).
    // While the receiver waits there, each send hands the values it has not taken to the sink, on the
    // sender's thread and in order, instead of waking it: a fan-out to many receivers then costs no wake-up
    // and no hop between threads per value. The first value the sink leaves wakes the receiver, which then
    // takes it, and those after it, itself. A lag (values overwritten before they were handed over) and the
    // channel's close wake it too. The sink may be called from any thread until the receiver is gone; it
    // must not be moved meanwhile.
    void set_sink(std::shared_ptr<BroadcastSink<T>> sink) { sink_ = std::move(sink); }

    // What the values sent and not yet taken by this receiver weigh in all (broadcast_weight), those
    // already lost to lag left out.
    std::uint64_t pending_bytes() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->bytes_from_locked(next_);
    }

    // Returns once the values not yet taken, with `*held` when given (what the caller still holds of values
    // it took), weigh more than `limit`; never while the channel is closed and nothing more can come (the
    // caller races it against something else). The weight is looked at now and by each send, under the
    // channel's lock, so the wait costs a sender a comparison, not a wake-up, until it is over. Unlike recv it
    // may be awaited while another task of the receiver's owner waits in recv; the receiver must stay where
    // it is (not be moved) meanwhile. Cancellation as for recv.
    boost::asio::awaitable<void> backlog_over(std::uint64_t limit, const std::atomic<std::uint64_t>* held = nullptr) {
        if (!state_) return detail::BroadcastCore::wait_forever();
        return detail::BroadcastCore::wait_backlog(state_, &next_, held, limit);
    }

private:
    friend class BroadcastSender<T>;
    friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(std::size_t);
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : state_(std::move(state)), next_(next) {}

    void release() noexcept {
        if (!state_) return;
        std::vector<std::shared_ptr<detail::BroadcastWaiter>> woken;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->receivers == 0) woken = std::exchange(state_->unobserved_waiters, {});
            if (waiter_) state_->retire_locked(waiter_);
        }
        detail::BroadcastCore::wake(woken);
        // The signal may belong to an execution context; drop it before the state it points into.
        waiter_.reset();
        state_.reset();
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;  // changed under the channel's lock only
    std::shared_ptr<detail::BroadcastWaiter> waiter_;
    std::shared_ptr<BroadcastSinkBase> sink_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail);
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
    return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

}  // namespace qov::host
