#pragma once
// How the engine holds the handlers it completes, and the buffers of the operations behind them.

#include <qov/common/error.hpp>
#include <qov/p2p/stream.hpp>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>

#include <string>
#include <system_error>
#include <utility>

namespace qov::p2p::detail {

namespace asio = boost::asio;

// Runs a completion handler on its own executor (never inline on the strand that completes it).
template <class Handler, class Fallback, class... Args>
void complete_later(Handler&& h, const Fallback& fallback, Args&&... args) {
    asio::post(fallback, asio::append(std::move(h), std::forward<Args>(args)...));
}

// An Error from one of Asio's own error values (so Asio algorithms see the usual codes).
inline Error asio_error(boost::asio::error::basic_errors e, std::string text) {
    return Error(std::error_code(boost::system::error_code(e)), std::move(text));
}

// A handler waiting for one value from the engine. `direct`: as IoWaiter's.
template <class T>
struct Waiter {
    asio::any_completion_handler<void(T)> h;
    bool direct = false;
};

template <class T, class Fallback, class... Args>
void complete_later(Waiter<T>&& w, const Fallback& fallback, Args&&... args) {
    complete_later(std::move(w.h), fallback, std::forward<Args>(args)...);
}

// A read's or write's handler. `direct`: its executor is the connection's own, so the job running completions
// (a job on that executor) may call it there and then; others go through their executor.
struct IoWaiter {
    IoHandler h;
    bool direct = false;
};

// The buffers of one read or write. Nearly every operation passes one or two, and they are held inline:
// a vector would be a heap allocation per operation.
template <class Buffer>
using BufferList = boost::container::small_vector<Buffer, 2>;

}  // namespace qov::p2p::detail
