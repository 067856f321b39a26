#pragma once
// Blocking work (the back-ends, the stores, the trust files) runs on a pool of its own, so that it never
// holds an I/O thread; a job that throws or never runs ends its call with a text instead of the process.

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qov::host::detail {

// What a job on the blocking pool gave back: its value, or the description of why it ended abnormally.
template <class T>
struct JobOutcome {
    std::optional<T> value;
    std::string failure;
};

template <class F>
boost::asio::awaitable<JobOutcome<std::invoke_result_t<F&>>> run_job(F job) {
    JobOutcome<std::invoke_result_t<F&>> out;
    try {
        out.value.emplace(job());
    } catch (const std::exception& e) {
        out.failure = e.what();
    } catch (...) {
        out.failure = "unknown failure";
    }
    co_return out;
}

// Runs `job` on the blocking pool and waits for it without holding an I/O thread. Callers pass a job built
// in a named variable (named: g++ 12, see "Coroutines and g++ 12" in README.md).
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(
    boost::asio::any_io_executor pool, F job) {
    JobOutcome<std::invoke_result_t<F&>> outcome;
    try {
        auto on_pool = run_job(std::move(job));
        outcome = co_await boost::asio::co_spawn(pool, std::move(on_pool), boost::asio::use_awaitable);
    } catch (const std::exception& e) {
        outcome.failure = e.what();  // the job never ran to its end (its pool was stopped)
    }
    if (!outcome.value) co_return std::unexpected(std::move(outcome.failure));
    co_return std::move(*outcome.value);
}

}  // namespace qov::host::detail
