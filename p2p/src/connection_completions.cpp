// A connection's completions: queued by the engine, handed out in batches on their handlers' executors.
#include "connection_impl.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/dispatch.hpp>

#include <iterator>
#include <type_traits>
#include <variant>

namespace qov::p2p::detail {

void ConnectionImpl::queue_done(Done d) {
    {
        std::lock_guard lock(done_mu_);
        done_.push_back(std::move(d));
        if (std::exchange(done_posted_, true)) return;
    }
    jobs_.post([self = shared_from_this()] { self->run_done(); });
}

bool ConnectionImpl::claim_done() {
    std::lock_guard lock(done_mu_);
    return !std::exchange(done_posted_, true);
}

void ConnectionImpl::run_done() {
    // The handlers' operations mostly complete at once, queuing the next completions here: they run in this
    // job too, for a few rounds, before it gives the rest of the I/O executor its turn.
    constexpr int max_rounds = 8;
    for (int round = 0;; ++round) {
        bool finished = false, flush = false;
        {
            std::lock_guard lock(done_mu_);
            if (done_.empty()) {
                // From here on another job may be running the next batch: running_done_ is its own.
                done_posted_ = false;
                finished = true;
                flush = std::exchange(flush_after_done_, false);
            } else if (round == max_rounds) {
                jobs_.post([self = shared_from_this()] { self->run_done(); });
                return;
            } else {
                std::swap(done_, running_done_);
            }
        }
        if (finished) {
            // At once when nothing holds the state: the handlers' writes leave before this job ends.
            if (flush) run_here([](ConnectionImpl& c) { c.scheduled_flush(); });
            return;
        }
        std::size_t i = 0;
        try {
            for (; i < running_done_.size(); ++i) {
                // A handler of this executor is called in place: asking a type-erased handler for its executor
                // allocates a type-erased executor.
                auto call = [](auto& w, auto&&... args) {
                    if (w.direct)
                        std::move(w.h)(std::forward<decltype(args)>(args)...);
                    else
                        asio::dispatch(asio::append(std::move(w.h), std::forward<decltype(args)>(args)...));
                };
                std::visit(
                    [&](auto& d) {
                        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, IoDone>)
                            call(d.h, d.ec, d.n);
                        else
                            call(d.h, std::move(d.r));
                    },
                    running_done_[i]);
            }
        } catch (...) {
            // A handler threw (out of io_context::run, to its caller): the rest still run, in order, in a job
            // of their own.
            {
                std::lock_guard lock(done_mu_);
                done_.insert(done_.begin(),
                             std::make_move_iterator(running_done_.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                             std::make_move_iterator(running_done_.end()));
            }
            running_done_.clear();
            jobs_.post([self = shared_from_this()] { self->run_done(); });
            throw;
        }
        running_done_.clear();
    }
}

}  // namespace qov::p2p::detail
