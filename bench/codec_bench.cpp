// Encoding and decoding speed of the link messages, and one 1 MiB frame through a socket pair.
// Run: build/bench/codec_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <qov/proto/codec.hpp>
#include <qov/proto/frame.hpp>

#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace asio = boost::asio;
using namespace qov::proto;

namespace {

Request ping_request() {
    return rpc::Ping{"key-mirrored"};
}

Request send_request() {
    return rpc::Send{"key-mirrored", "star-1", "mobile-gw", R"({"origin":"voice","msg-id":"u-1"})", "transcript"};
}

// About 190 bytes of compact text each.
HistoryEntry history_entry(std::size_t n) {
    const std::string id = "u-" + std::to_string(n);
    // With n = 12 the id is u-12, the timestamp ends in 012 and the text ends in 2. Taking n % 10
    // keeps the text at one length, so entries grow only with the digits of the id, which appears
    // twice: entry 10 is two bytes longer than entry 9.
    return HistoryEntry{id,
                        1700000000000 + n,
                        Direction::Out,
                        "mobile-gw",
                        "The quick brown fox jumps over the lazy dog, message number " + std::to_string(n % 10),
                        R"({"origin":"voice","msg-id":")" + id + R"("})"};
}

Response history(std::size_t count) {
    result::History h;
    for (std::size_t i = 0; i < count; ++i) h.entries.push_back(history_entry(i));
    return h;
}

// The largest History answer of these entries that still fits one frame.
Response history_near_frame_limit() {
    // Entry 0 has the shortest id, and the division ignores whatever encloses the list, so the
    // estimate leans high. The loop below only steps down, encoding the whole history again at
    // each try.
    const std::size_t per_entry = encode(history_entry(0)).size() + 1;
    std::size_t count = MAX_FRAME_LEN / per_entry;
    while (encode(history(count)).size() > MAX_FRAME_LEN) --count;
    return history(count);
}

template <class T>
void encode_case(benchmark::State& state, const T& value) {
    std::string out;
    for (auto _ : state) {
        // Clearing keeps the string's capacity, so later iterations time the encoding rather than
        // the growth of the buffer.
        out.clear();
        encode_to(out, value);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

template <class T>
void decode_case(benchmark::State& state, const T& value) {
    // Encoded once, outside the timed loop, so that only decoding is measured.
    const std::string text = encode(value);
    for (auto _ : state) {
        auto decoded = decode<T>(text);
        if (!decoded) state.SkipWithError(decoded.error().message.c_str());
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void register_case(const std::string& name, T value) {
    // Each lambda holds its own copy of the value, because the benchmarks run long after this
    // function has returned.
    benchmark::RegisterBenchmark(("encode/" + name).c_str(), [value](benchmark::State& s) { encode_case(s, value); });
    benchmark::RegisterBenchmark(("decode/" + name).c_str(), [value](benchmark::State& s) { decode_case(s, value); });
}

void frame_1mib_socketpair(benchmark::State& state) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    asio::local::stream_protocol::socket out(io), in(io);
    asio::local::connect_pair(out, in);
    const Response message = history_near_frame_limit();
    std::string write_buffer, read_buffer;
    for (auto _ : state) {
        bool ok = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // Both ends must run together: the socket buffers may not hold a frame of this
                // size, and a write awaited alone would then wait for a reader that never starts.
                auto [written, read] =
                    co_await (write_frame(out, message, write_buffer) && read_frame<Response>(in, read_buffer));
                ok = written && read;
            },
            asio::detached);
        io.run();
        // Running out of work leaves the context stopped. Without the restart, the next run()
        // would return at once with ok still false.
        io.restart();
        if (!ok) state.SkipWithError("frame exchange failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (write_buffer.size() + 4)));
}

// Initializing this constant registers the cases before main starts. The payloads are built then
// too, even for cases that a filter later leaves out.
const bool registered = [] {
    register_case("ping_request", ping_request());
    register_case("send_request", send_request());
    register_case("history_100", history(100));
    register_case("history_1mib", history_near_frame_limit());
    benchmark::RegisterBenchmark("frame/1mib_socketpair", frame_1mib_socketpair)->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace
