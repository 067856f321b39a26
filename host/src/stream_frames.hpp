#pragma once
// The frames of a phone's stream as the server reads and writes them: the request, read within its
// deadline, and the answers, counted into the stats as they go out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <qov/common/error.hpp>
#include <qov/host/stats.hpp>
#include <qov/p2p/stream.hpp>
#include <qov/proto/frame.hpp>
#include <qov/proto/request.hpp>
#include <qov/proto/response.hpp>

namespace qov::host::detail {

// The frame's length prefix, which write_frame puts before the body.
constexpr std::uint64_t PREFIX_BYTES = 4;

void count_answer(LinkStats* stats, const proto::Response& answer, const std::string& body);

// Writes one answer frame; true when it went out. An answer too large for a frame is refused by the codec
// before any byte is written, so the stream is still whole and the phone is told why instead of seeing
// the stream end without an answer.
// `written`, when given, receives the frame's size once it is written whole.
boost::asio::awaitable<bool> write_answer(p2p::SendStream& send, const proto::Response& answer, LinkStats* stats,
                                          std::size_t* written = nullptr);

// "10 s", or "300 ms" for a deadline that is not a whole number of seconds.
std::string describe_duration(std::chrono::milliseconds d);

struct ReadRequest {
    std::optional<Result<proto::Request>> request;  // nothing: the deadline passed first
    std::uint64_t bytes = 0;                        // the whole frame's, when it was read whole
};

// The requests of a connection not let in yet are read a few at a time: the others wait unread, so their
// bytes stay with the phone (its flow-control credit is not given back) rather than in the host's buffers.
class RequestGate {
public:
    RequestGate(const boost::asio::any_io_executor& ex, std::size_t at_once) : slots_(ex, at_once) {}
    // Completes once a slot is free; cancellable.
    boost::asio::awaitable<void> enter();
    void leave();

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

// How a request is read: through `gate` when there is one, and no longer than `max_len`.
struct RequestReading {
    std::chrono::milliseconds deadline;
    RequestGate* gate = nullptr;
    std::size_t max_len = proto::MAX_FRAME_LEN;
};

// Reads the request frame, or gives up once the deadline passes (the wait for the gate included).
boost::asio::awaitable<ReadRequest> read_request(p2p::RecvStream& recv, RequestReading how);

// Tells a phone whose request did not arrive in time why its stream ends, and ends it. A peer that grants
// no flow-control credit cannot hold the stream this way: an answer that is not taken within the deadline
// is given up and the stream reset.
boost::asio::awaitable<void> refuse_late_request(p2p::SendStream& send, std::chrono::milliseconds deadline,
                                                 LinkStats* stats);

// Reads and drops whatever the phone sends after its request; true when its half ended with its FIN.
boost::asio::awaitable<bool> discard_until_end(p2p::RecvStream& recv);

// A phone may end its request some time after the request frame, even after the answer has arrived.
// Dropping the receive half at once would refuse that end (STOP_SENDING) and fail the phone's call, so
// the host reads on to it, discarding anything further, for a bounded time.
boost::asio::awaitable<void> await_phone_end(p2p::RecvStream& recv);

}  // namespace qov::host::detail
