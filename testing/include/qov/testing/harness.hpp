#pragma once
// Test harness: a multi-threaded io_context and a bounded wait for a coroutine's result.

#include <qov/p2p/endpoint.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qov::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Runtime {
public:
    explicit Runtime(int threads = 2) : guard_(io_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs the coroutine to its end; a fault that makes it hang fails the test program instead.
    template <class T>
    T run(asio::awaitable<T> aw, std::chrono::milliseconds limit = 30s) {
        auto fut = asio::co_spawn(io_, std::move(aw), asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready) {
            std::fprintf(stderr, "test coroutine still running after %lld ms\n", static_cast<long long>(limit.count()));
            std::abort();
        }
        return fut.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Tests bind here: a wildcard endpoint lists the interfaces' addresses, and a test dialling those would send
// beyond this machine.
inline const asio::ip::udp::endpoint loopback_any{asio::ip::make_address("127.0.0.1"), 0};

}  // namespace qov::testing
