#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <utility>

namespace qov::p2p::detail {

namespace asio = boost::asio;

// Where a connection's or an endpoint's jobs go: onto its executor and its strand, through the concrete
// executor type when the endpoint runs on an io_context. Posted through the type-erased executor, every job
// costs an allocation or more: the properties a post asks for are looked up by erased queries, which build
// erased executors.
class Executors {
public:
    explicit Executors(const asio::any_io_executor& ex) : any_(ex) {
        if (const auto* io = ex.target<asio::io_context::executor_type>()) {
            io_ = *io;
            io_strand_.emplace(*io);
        } else {
            any_strand_.emplace(ex);
        }
    }
    template <class F>
    void post(F&& f) const {
        if (io_)
            asio::post(*io_, std::forward<F>(f));
        else
            asio::post(any_, std::forward<F>(f));
    }
    template <class F>
    void post_serial(F&& f) const {
        if (io_strand_)
            asio::post(*io_strand_, std::forward<F>(f));
        else
            asio::post(*any_strand_, std::forward<F>(f));
    }
    // `handler` bound to the strand.
    template <class Handler, class Starter>
    void on_serial(Handler&& handler, Starter&& start) const {
        if (io_strand_)
            start(asio::bind_executor(*io_strand_, std::forward<Handler>(handler)));
        else
            start(asio::bind_executor(*any_strand_, std::forward<Handler>(handler)));
    }
    // The strand, type-erased (for timers, whose handlers run on it).
    asio::any_io_executor serial() const {
        return io_strand_ ? asio::any_io_executor(*io_strand_) : asio::any_io_executor(*any_strand_);
    }

private:
    asio::any_io_executor any_;
    std::optional<asio::io_context::executor_type> io_;
    std::optional<asio::strand<asio::io_context::executor_type>> io_strand_;
    std::optional<asio::strand<asio::any_io_executor>> any_strand_;
};

}  // namespace qov::p2p::detail
