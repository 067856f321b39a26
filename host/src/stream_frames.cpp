#include "stream_frames.hpp"

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <qov/proto/errors.hpp>
#include <qov/proto/frame.hpp>

#include "answers.hpp"

namespace qov::host::detail {

namespace asio = boost::asio;

namespace {

// How long the host keeps reading a stream it has answered, for the phone's end of the request.
constexpr std::chrono::seconds PHONE_END_WAIT{30};

}  // namespace

void count_answer(LinkStats* stats, const proto::Response& answer, const std::string& body) {
    if (!stats) return;
    stats->count_answer(answer);
    stats->add_bytes_out(PREFIX_BYTES + body.size());
}

asio::awaitable<bool> write_answer(p2p::SendStream& send, const proto::Response& answer, LinkStats* stats,
                                   std::size_t* frame_bytes) {
    std::string body;
    auto written = co_await proto::write_frame(send, answer, body);
    if (written) {
        count_answer(stats, answer, body);
        if (frame_bytes) *frame_bytes = PREFIX_BYTES + body.size();
        co_return true;
    }
    if (written.error().code == proto::errc::frame_too_large) {
        const proto::Response too_large = error_answer("frame too large");
        if (co_await proto::write_frame(send, too_large, body)) count_answer(stats, too_large, body);
    }
    co_return false;
}

// Reads and drops whatever the phone sends after its request; true when its half ended with its FIN.
asio::awaitable<bool> discard_until_end(p2p::RecvStream& recv) {
    std::array<char, 1024> sink;
    for (;;) {
        auto [ec, n] = co_await recv.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec == asio::error::eof;
    }
}

// A phone may end its request some time after the request frame, even after the answer has arrived.
// Dropping the receive half at once would refuse that end (STOP_SENDING) and fail the phone's call, so
// the host reads on to it, discarding anything further, for a bounded time.
asio::awaitable<void> await_phone_end(p2p::RecvStream& recv) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, PHONE_END_WAIT);
    auto reading = discard_until_end(recv);
    auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await (std::move(reading) || std::move(expiry));
}

// "10 s", or "300 ms" for a deadline that is not a whole number of seconds.
std::string describe_duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

asio::awaitable<void> RequestGate::enter() {
    co_await slots_.async_send(boost::system::error_code{}, asio::use_awaitable);
}

void RequestGate::leave() {
    slots_.try_receive([](boost::system::error_code) {});
}

namespace {

asio::awaitable<Result<proto::Request>> read_through_gate(p2p::RecvStream& recv, std::string& body,
                                                          RequestReading how) {
    if (!how.gate) co_return co_await proto::read_frame<proto::Request>(recv, body, how.max_len);
    co_await how.gate->enter();
    // Left when the reading ends, however it ends (the deadline's cancellation included).
    struct Leave {
        RequestGate* gate;
        ~Leave() { gate->leave(); }
    } leave{how.gate};
    co_return co_await proto::read_frame<proto::Request>(recv, body, how.max_len);
}

}  // namespace

// Reads the request frame, or gives up once the deadline passes.
asio::awaitable<ReadRequest> read_request(p2p::RecvStream& recv, RequestReading how) {
    using namespace asio::experimental::awaitable_operators;
    std::string body;
    asio::steady_timer limit(co_await asio::this_coro::executor, how.deadline);
    auto reading = read_through_gate(recv, body, how);
    auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(reading) || std::move(expiry));
    if (first.index() != 0) co_return ReadRequest{};
    ReadRequest out{std::get<0>(std::move(first))};
    // A frame that was read whole but did not decode came in as much as one that did; a stream that ended
    // or broke inside a frame, or announced one over the limit, counts nothing.
    const auto& request = *out.request;
    if (request || request.error().code == proto::errc::bad_message) out.bytes = PREFIX_BYTES + body.size();
    co_return out;
}

// Tells a phone whose request did not arrive in time why its stream ends, and ends it. A peer that grants
// no flow-control credit cannot hold the stream this way: an answer that is not taken within the deadline
// is given up and the stream reset.
asio::awaitable<void> refuse_late_request(p2p::SendStream& send, std::chrono::milliseconds deadline, LinkStats* stats) {
    using namespace asio::experimental::awaitable_operators;
    const proto::Response late = error_answer("bad frame: request not complete within " + describe_duration(deadline));
    asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
    auto writing = write_answer(send, late, stats);
    auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(writing) || std::move(expiry));
    if (first.index() == 0 && std::get<0>(first)) {
        (void)co_await send.finish();
        co_return;
    }
    send.reset();
}

}  // namespace qov::host::detail
