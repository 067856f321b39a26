// Sleeping and waking of broadcast receivers.
//
// Each receiver that has to wait owns a one-slot concurrent channel on its own executor. A sender that
// stores a value (or the last sender going away) takes the list of sleepers under the lock and, after
// unlocking, drops a signal into each one's channel. Asio then posts the receiver's completion to the
// receiver's executor, tracks it as outstanding work, supports per-operation cancellation and destroys the
// pending wait cleanly when the execution context shuts down.

#include "qov/host/broadcast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace qov::host::detail {

namespace asio = boost::asio;

struct BroadcastWaiter {
    explicit BroadcastWaiter(const asio::any_io_executor& ex) : signal(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    // Guarded by the core's mutex:
    bool listed = false;                      // in the core's sleeping list
    std::shared_ptr<BroadcastSinkBase> sink;  // lent for the wait under way (see BroadcastReceiver::set_sink)
    std::uint64_t* next = nullptr;            // the receiver's position, while it waits with a sink
    bool retired = false;                     // its receiver is gone (or waits elsewhere now)
};

bool BroadcastCore::over_locked(const BacklogWatch& watch) const noexcept {
    const std::uint64_t held = watch.held ? watch.held->load(std::memory_order_relaxed) : 0;
    return bytes_from_locked(*watch.next) + held > watch.limit;
}

std::vector<std::shared_ptr<BroadcastWaiter>> BroadcastCore::take_waiters() noexcept {
    for (const auto& w : waiters) w->listed = false;
    auto woken = std::exchange(waiters, {});
    std::erase_if(watches, [&](BacklogWatch& watch) {
        if (!over_locked(watch)) return false;
        woken.push_back(std::move(watch.waiter));
        return true;
    });
    return woken;
}

void BroadcastCore::wake(const std::vector<std::shared_ptr<BroadcastWaiter>>& woken) noexcept {
    // A full slot already holds a wake-up the receiver has not taken yet; one is enough.
    for (const auto& w : woken) w->signal.try_send(boost::system::error_code{});
}

void BroadcastCore::forget_locked(const std::shared_ptr<BroadcastWaiter>& slot) noexcept {
    if (!slot->listed) return;
    slot->listed = false;
    std::erase(waiters, slot);
}

void BroadcastCore::retire_locked(const std::shared_ptr<BroadcastWaiter>& slot) noexcept {
    forget_locked(slot);
    slot->retired = true;
    slot->sink.reset();
    slot->next = nullptr;
}

void BroadcastCore::hand_out(const std::vector<std::shared_ptr<BroadcastWaiter>>& woken) noexcept {
    for (const auto& w : woken) {
        // Taken off the sleeping list by this send: no other sender hands this receiver anything until it is
        // listed again, and the receiver does not run (but for a cancelled wait, which drops the sink).
        for (;;) {
            std::shared_ptr<BroadcastSinkBase> sink;
            std::shared_ptr<const void> value;
            std::uint64_t seq = 0;
            {
                std::lock_guard lock(mutex);
                if (w->retired) break;
                if (!w->sink) break;
                seq = *w->next;
                if (seq == tail && senders != 0) {
                    // Everything handed over: asleep again, for the next send to find.
                    if (!w->listed) {
                        w->listed = true;
                        waiters.push_back(w);
                    }
                    seq = UINT64_MAX;
                } else if (tail - seq > capacity || seq == tail) {
                    sink.reset();  // lagged, or closed meanwhile: the receiver learns it itself
                } else {
                    sink = w->sink;
                    value = value_locked(seq);
                }
            }
            if (seq == UINT64_MAX) break;
            bool taken = false;
            if (sink) {
                try {
                    taken = sink->take_any(value);
                } catch (...) {
                    taken = false;
                }
            }
            if (!taken) {
                w->signal.try_send(boost::system::error_code{});
                break;
            }
            std::lock_guard lock(mutex);
            if (w->retired) break;
            if (*w->next == seq) ++*w->next;
        }
        // A waiter without a sink (or one retired) is woken as wake() does; a retired one's wake is harmless.
        bool plain = false;
        {
            std::lock_guard lock(mutex);
            plain = !w->sink && !w->listed;
        }
        if (plain) w->signal.try_send(boost::system::error_code{});
    }
}

asio::awaitable<void> BroadcastCore::wait_beyond(std::shared_ptr<BroadcastWaiter>& slot, std::uint64_t* next,
                                                 std::shared_ptr<BroadcastSinkBase> sink) {
    auto ex = co_await asio::this_coro::executor;
    if (!slot || slot->signal.get_executor() != ex) {
        {
            std::lock_guard lock(mutex);
            if (slot) retire_locked(slot);
        }
        slot = std::make_shared<BroadcastWaiter>(ex);
    }
    // Keep the signal alive across the suspension even if the receiver drops its handle meanwhile.
    std::shared_ptr<BroadcastWaiter> waiter = slot;
    {
        std::lock_guard lock(mutex);
        if (tail > *next || senders == 0) co_return;
        waiter->sink = std::move(sink);
        waiter->next = waiter->sink ? next : nullptr;
        if (!waiter->listed) {
            waiter->listed = true;
            waiters.push_back(waiter);
        }
    }
    auto [ec] = co_await waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        {
            std::lock_guard lock(mutex);
            forget_locked(waiter);
            // A sender handing values over finishes the one under way and stops.
            waiter->sink.reset();
        }
        throw boost::system::system_error(ec);
    }
}

asio::awaitable<void> BroadcastCore::wait_backlog(std::shared_ptr<BroadcastCore> core, const std::uint64_t* next,
                                                  const std::atomic<std::uint64_t>* held, std::uint64_t limit) {
    // Rare (once per follower, for as long as it follows), so the signal is made afresh for each wait.
    const auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<BroadcastWaiter>(ex);
    {
        std::lock_guard lock(core->mutex);
        const BacklogWatch watch{waiter, next, held, limit};
        if (core->over_locked(watch)) co_return;
        core->watches.push_back(watch);
    }
    // Off the list however the wait ends (see wait_unobserved); a send that found it over took it off already.
    struct Listed {
        BroadcastCore& core;
        const std::shared_ptr<BroadcastWaiter>& waiter;
        ~Listed() {
            std::lock_guard lock(core.mutex);
            std::erase_if(core.watches, [this](const BacklogWatch& watch) { return watch.waiter == waiter; });
        }
    } listed{*core, waiter};
    auto [ec] = co_await waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<void> BroadcastCore::wait_unobserved(std::shared_ptr<BroadcastCore> core) {
    if (!core) co_return;
    // Rare (once per channel that stops being followed), so the signal is made afresh for each wait.
    const auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<BroadcastWaiter>(ex);
    {
        std::lock_guard lock(core->mutex);
        if (core->receivers == 0) co_return;
        core->unobserved_waiters.push_back(waiter);
    }
    // Off the list however the wait ends: cancelled, or abandoned with its execution context, whose
    // shutdown drops the pending receive but leaves the signal believing someone waits on it.
    struct Listed {
        BroadcastCore& core;
        const std::shared_ptr<BroadcastWaiter>& waiter;
        ~Listed() {
            std::lock_guard lock(core.mutex);
            std::erase(core.unobserved_waiters, waiter);
        }
    } listed{*core, waiter};
    auto [ec] = co_await waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<void> BroadcastCore::wait_forever() {
    const auto ex = co_await asio::this_coro::executor;
    BroadcastWaiter never(ex);
    auto [ec] = co_await never.signal.async_receive(asio::as_tuple(asio::use_awaitable));
    throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
}

}  // namespace qov::host::detail
