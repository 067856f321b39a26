#pragma once
// The two halves of a QUIC bidirectional stream, as Asio byte streams.
//
// SendStream models AsyncWriteStream and RecvStream models AsyncReadStream, so asio::async_write,
// asio::async_read and the frame functions work on them unchanged. The QUIC work happens in the
// library on the connection's strand; these templates only adapt Asio's calling conventions.
//
// Completion handlers run on their associated executor (for a coroutine: its own), never on the
// connection's strand. Pending operations honour per-operation cancellation (terminal, partial,
// total), so `op || timer` watchdogs work.
//
// Releasing a half never blocks:
//  - a SendStream released before finish() is finished (FIN after the bytes already written);
//    everything written is still delivered unless the peer stops reading or the connection ends.
//  - a RecvStream released before the peer's FIN asks the peer to stop sending (STOP_SENDING),
//    discards what was buffered and returns its flow-control credit to the connection (let_go()
//    does the same without STOP_SENDING).

#include <qov/common/error.hpp>
#include <qov/p2p/keep_alive.hpp>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

namespace qov::p2p {

namespace detail {
class StreamHalf;
}

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

namespace detail {
// Whether a handler's executor is the stream's own: the library may then call it from a job on that executor
// without asking the type-erased handler for its executor, which allocates one.
template <class Handler>
bool runs_on(const Handler& handler, const boost::asio::any_io_executor& own) {
    auto ex = boost::asio::get_associated_executor(handler, own);
    if constexpr (std::is_same_v<decltype(ex), boost::asio::any_io_executor>)
        return ex == own;
    else
        return false;
}
}  // namespace detail

class SendStream {
public:
    using executor_type = boost::asio::any_io_executor;

    SendStream() = default;  // detached: every operation fails with errc::closed
    explicit SendStream(std::shared_ptr<detail::StreamHalf> half);
    SendStream(SendStream&&) noexcept = default;
    SendStream& operator=(SendStream&&) noexcept = default;
    SendStream(const SendStream&) = delete;
    SendStream& operator=(const SendStream&) = delete;
    ~SendStream() = default;

    executor_type get_executor() const;
    std::int64_t id() const;  // the QUIC stream id, -1 when detached

    // Completes once at least one byte was taken into the stream's send buffer (which is bounded:
    // a writer waits while the peer grants no flow-control credit). Fails with the connection's or
    // the stream's error (peer stopped reading, reset, connection lost).
    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& bufs) {
                std::array<boost::asio::const_buffer, 16> list;
                std::size_t n = 0;
                for (auto it = boost::asio::buffer_sequence_begin(bufs);
                     it != boost::asio::buffer_sequence_end(bufs) && n < list.size(); ++it)
                    list[n++] = boost::asio::const_buffer(*it);
                const bool direct = half_ && detail::runs_on(handler, get_executor());
                start_write(std::span(list.data(), n), IoHandler(std::move(handler)), direct);
            },
            token, buffers);
    }

    // Takes all of `buffers` into the stream's send buffer now, without a completion, when that can be done at
    // once: no write is pending, the half is open, the buffer has room for every byte, and the connection's
    // state is free on this thread. Takes nothing and returns false otherwise; the caller then writes with
    // async_write, which waits for room and reports the stream's error. The bytes leave with the
    // connection's next flush, which writes made meanwhile on the same connection share.
    bool try_write(std::span<const boost::asio::const_buffer> buffers);
    bool try_write(boost::asio::const_buffer buffer) { return try_write(std::span(&buffer, 1)); }

    // Ends the sending half (FIN after everything written). Returns once the FIN is queued.
    boost::asio::awaitable<Result<void>> finish();
    // Completes once the peer acknowledged every byte written and the FIN (or acknowledged every byte
    // and then stopped reading before the FIN's acknowledgement came); fails when the stream is reset
    // or the connection is lost first. Call after finish().
    boost::asio::awaitable<Result<void>> acknowledged();
    // Completes once this half is over: with success when everything written and the FIN were
    // acknowledged, with the reason when the peer asked us to stop sending (STOP_SENDING), the stream
    // was reset or the connection ended. Unlike acknowledged() it may be awaited before finish() and
    // honours per-operation cancellation, so a writer with nothing to send can notice that its reader
    // has gone. May be awaited alongside a write.
    boost::asio::awaitable<Result<void>> stopped();
    // Abandons the sending half with an application error code (RESET_STREAM).
    void reset(std::uint64_t code = 0);
    // A hold on the connection's keep-alive (see KeepAlive); empty when detached.
    KeepAlive keep_alive() const;

private:
    void start_write(std::span<const boost::asio::const_buffer> buffers, IoHandler handler, bool direct);
    std::shared_ptr<detail::StreamHalf> half_;
};

class RecvStream {
public:
    using executor_type = boost::asio::any_io_executor;

    RecvStream() = default;  // detached: every operation fails with errc::closed
    explicit RecvStream(std::shared_ptr<detail::StreamHalf> half);
    RecvStream(RecvStream&&) noexcept = default;
    RecvStream& operator=(RecvStream&&) noexcept = default;
    RecvStream(const RecvStream&) = delete;
    RecvStream& operator=(const RecvStream&) = delete;
    ~RecvStream() = default;

    executor_type get_executor() const;
    std::int64_t id() const;

    // Completes with at least one byte, with boost::asio::error::eof after the peer's FIN, or with
    // an error when the peer reset the stream or the connection ended.
    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& bufs) {
                std::array<boost::asio::mutable_buffer, 16> list;
                std::size_t n = 0;
                for (auto it = boost::asio::buffer_sequence_begin(bufs);
                     it != boost::asio::buffer_sequence_end(bufs) && n < list.size(); ++it)
                    list[n++] = boost::asio::mutable_buffer(*it);
                const bool direct = half_ && detail::runs_on(handler, get_executor());
                start_read(std::span(list.data(), n), IoHandler(std::move(handler)), direct);
            },
            token, buffers);
    }

    // Tells the peer to stop sending (STOP_SENDING with the code); later reads fail.
    void stop(std::uint64_t code = 0);
    // Releases the half without STOP_SENDING: what the peer still sends (its FIN, usually) is dropped as
    // it comes, its credit handed back. For a reader that has all it wanted from a peer that ends the
    // stream by itself: the peer's sending half ends as it should, its bytes acknowledged, not stopped.
    // The half is detached afterwards.
    void let_go();
    // A hold on the connection's keep-alive (see KeepAlive); empty when detached.
    KeepAlive keep_alive() const;

private:
    void start_read(std::span<const boost::asio::mutable_buffer> buffers, IoHandler handler, bool direct);
    std::shared_ptr<detail::StreamHalf> half_;
};

struct BiStream {
    SendStream send;
    RecvStream recv;
};

}  // namespace qov::p2p
