#pragma once
// What the public types' implementations share: awaiting a value from the engine, reaching a connection's
// state, and the error of a handle that is not open.

#include <qov/common/error.hpp>

#include "connection_impl.hpp"
#include "waiters.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>
#include <utility>

namespace qov::p2p::detail {

namespace asio = boost::asio;

// Awaits a value delivered once through a Waiter. `on_cancel` runs (on any thread) when the
// awaiting coroutine is cancelled; it must make the engine complete the waiter promptly.
// Not a coroutine, and taking its callables by reference: callers name their lambdas and pass them in
// (g++ 12: see "Coroutines and g++ 12" in README.md).
// `own`: the executor of the connection that completes it, when there is one (see IoWaiter's `direct`).
template <class T, class Start, class OnCancel>
asio::awaitable<T> await_engine(Start& start, OnCancel& on_cancel, const asio::any_io_executor* own = nullptr) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [start = std::move(start), on_cancel = std::move(on_cancel), own](auto handler) mutable {
            const bool direct = own && runs_on(handler, *own);
            // The slot of the type-erased handler: one assigned on `handler` itself before it is
            // wrapped never fires, and connect, accept and open_bi would not be cancelled.
            Waiter<T> waiter{asio::any_completion_handler<void(T)>(std::move(handler)), direct};
            auto slot = asio::get_associated_cancellation_slot(waiter.h);
            if (slot.is_connected()) slot.assign([on_cancel](asio::cancellation_type) mutable { on_cancel(); });
            start(std::move(waiter));
        },
        asio::use_awaitable);
}

// Queues `f(ConnectionImpl&)` on the connection's strand.
template <class F>
void on_strand(std::shared_ptr<ConnectionImpl> c, F&& f) {
    ConnectionImpl::post(std::move(c), std::forward<F>(f));
}

// Runs `f(ConnectionImpl&)` at once when the connection's state is free, else queues it (see ConnectionImpl::run).
template <class F>
void on_connection(const std::shared_ptr<ConnectionImpl>& c, F&& f) {
    ConnectionImpl::run(c, std::forward<F>(f));
}

// The error of a call on a handle that is not open (moved from, or default-made).
inline std::unexpected<Error> detached(const char* what) {
    return fail(errc::closed, std::string(what) + " is not open");
}

}  // namespace qov::p2p::detail
