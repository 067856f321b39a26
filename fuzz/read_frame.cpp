// A stream half as a peer fills it: read_frame is run frame after frame until it fails, with the
// stream handing out the bytes in short pieces of varying size.
//
// Input: byte 0 picks the message type (bit 0: Response instead of Request), whether one buffer is
// reused across frames (bit 1) and the largest piece a read returns (bits 2-7, 1 to 64 bytes, so
// prefixes and bodies arrive split); the rest is the stream's content.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <qov/proto/frame.hpp>

#include "check.hpp"
#include "round_trip.hpp"

namespace {

namespace asio = boost::asio;

// An AsyncReadStream over bytes in memory; the end of the bytes is the end of the stream.
class MemoryStream {
public:
    using executor_type = asio::any_io_executor;

    MemoryStream(executor_type executor, const std::uint8_t* data, std::size_t size, std::size_t piece)
        : executor_(std::move(executor)), data_(data), size_(size), piece_(piece) {}

    executor_type get_executor() const { return executor_; }
    std::size_t consumed() const { return pos_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& target) {
                const std::size_t left = std::min(size_ - pos_, piece_);
                const std::size_t n = asio::buffer_copy(target, asio::buffer(data_ + pos_, left));
                pos_ += n;
                boost::system::error_code ec;
                if (n == 0 && asio::buffer_size(target) > 0) ec = asio::error::eof;
                auto executor = asio::get_associated_executor(handler, executor_);
                asio::post(executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            },
            token, buffers);
    }

private:
    executor_type executor_;
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

template <class Message>
asio::awaitable<void> read_all(MemoryStream& stream, bool reuse, bool& finished) {
    std::string shared;
    for (;;) {
        std::string fresh;
        std::string& buffer = reuse ? shared : fresh;
        const std::size_t before = stream.consumed();
        auto message = co_await qov::proto::read_frame<Message>(stream, buffer);
        // However the peer fills the stream, the reader holds no more than one frame's worth.
        FUZZ_CHECK(buffer.capacity() <= qov::proto::MAX_FRAME_LEN);
        if (!message) {
            const auto& error = message.error();
            FUZZ_CHECK(error.code == qov::proto::errc::bad_message || error.code == qov::proto::errc::frame_too_large ||
                       error.code == qov::errc::unexpected_eof);
            if (error.code == qov::proto::errc::frame_too_large) FUZZ_CHECK(stream.consumed() - before == 4);
            if (error.code == qov::errc::unexpected_eof) FUZZ_CHECK(error.message == "early eof");
            // A body that fails to decode has been consumed; the next frame can still be read.
            if (error.code != qov::proto::errc::bad_message) {
                finished = true;
                co_return;
            }
            FUZZ_CHECK(stream.consumed() - before == 4 + buffer.size());
            continue;
        }
        FUZZ_CHECK(stream.consumed() - before == 4 + buffer.size());
        qov::fuzz::check_round_trip<Message>(buffer);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const bool response = control & 1;
    const bool reuse = control & 2;
    const std::size_t piece = 1 + (control >> 2);
    asio::io_context context;
    MemoryStream stream(context.get_executor(), data + 1, size - 1, piece);
    bool finished = false;
    if (response) {
        asio::co_spawn(context, read_all<qov::proto::Response>(stream, reuse, finished), asio::detached);
    } else {
        asio::co_spawn(context, read_all<qov::proto::Request>(stream, reuse, finished), asio::detached);
    }
    context.run();
    FUZZ_CHECK(finished);
    return 0;
}
