#pragma once
// One message per frame: a 4-byte big-endian body length, then the body's JSON text.
// write_frame / read_frame work on any Asio AsyncWriteStream / AsyncReadStream (socket, QUIC stream half).
//
// Callers build the message in a named variable and pass it by name, never as a temporary written inside
// the co_await expression (named: g++ 12, see "Coroutines and g++ 12" in README.md).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <qov/common/error.hpp>
#include <qov/proto/codec.hpp>
#include <qov/proto/errors.hpp>

namespace qov::proto {

inline constexpr std::size_t MAX_FRAME_LEN = 1'048'576;
inline constexpr std::string_view ALPN = "qov-mobile/link/0";

namespace frame_detail {

// What a body's buffer first takes: a whole ordinary request, next to nothing against the largest frame.
// Past it the buffer at most doubles, so it never holds much more room than the bytes that arrived.
inline constexpr std::size_t first_piece = 4 * 1024;

inline Error read_error(const boost::system::error_code& ec) {
    // A stream that ends inside a frame, or before it, is reported the same way.
    if (ec == boost::asio::error::eof) return Error(qov::errc::unexpected_eof, "early eof");
    return Error::from(ec);
}

}  // namespace frame_detail

// Writes `message` as one frame, encoding it into `scratch` (cleared first), which callers may reuse
// between frames to keep its memory. Nothing is written when the body would exceed MAX_FRAME_LEN.
template <class AsyncWriteStream, class Message>
boost::asio::awaitable<Result<void>> write_frame(AsyncWriteStream& sink, const Message& message, std::string& scratch) {
    scratch.clear();
    encode_to(scratch, message);
    if (scratch.size() > MAX_FRAME_LEN) co_return fail(errc::frame_too_large, "frame too large");
    const auto n = static_cast<std::uint32_t>(scratch.size());
    const std::array<unsigned char, 4> prefix{static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                              static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(prefix), boost::asio::buffer(scratch)};
    auto [ec, written] =
        co_await boost::asio::async_write(sink, buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(Error::from(ec));
    co_return Result<void>{};
}

template <class AsyncWriteStream, class Message>
boost::asio::awaitable<Result<void>> write_frame(AsyncWriteStream& sink, const Message& message) {
    std::string body;
    co_return co_await write_frame(sink, message, body);
}

// Reads one frame and decodes it as a Message. The body goes into `buffer` (reused by callers that
// read many frames); it grows with the body as it arrives, up to the frame's size. A frame announced
// longer than `max_len` (at most MAX_FRAME_LEN) is refused as too large, unread.
template <class Message, class AsyncReadStream>
boost::asio::awaitable<Result<Message>> read_frame(AsyncReadStream& source, std::string& buffer,
                                                   std::size_t max_len = MAX_FRAME_LEN) {
    std::array<unsigned char, 4> prefix{};
    auto [ec, prefix_read] = co_await boost::asio::async_read(source, boost::asio::buffer(prefix),
                                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(frame_detail::read_error(ec));
    const std::size_t len = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                            (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
    if (len > std::min(max_len, MAX_FRAME_LEN)) co_return fail(errc::frame_too_large, "frame too large");
    // The buffer grows with the bytes that arrive, not with the length announced, so a peer that
    // announces a large frame and then stalls holds only what it has sent.
    std::size_t got = 0;
    buffer.clear();
    while (got < len) {
        const std::size_t room = std::min(len, std::max(frame_detail::first_piece, 2 * got));
        if (room > buffer.capacity()) {
            // A string growing in place would double its capacity, past the frame's size (and up to twice
            // the frame limit); a fresh one takes exactly the room asked for.
            std::string grown;
            grown.reserve(room);
            grown.assign(buffer, 0, got);
            buffer.swap(grown);
        }
        // The bytes beyond `got` are about to be overwritten by the read, so skip zero-filling.
        buffer.resize_and_overwrite(room, [room](char*, std::size_t) { return room; });
        auto [ec2, n] = co_await source.async_read_some(boost::asio::buffer(buffer.data() + got, room - got),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
        got += n;
        if (ec2 && got < len) co_return std::unexpected(frame_detail::read_error(ec2));
    }
    co_return decode<Message>(buffer);
}

template <class Message, class AsyncReadStream>
boost::asio::awaitable<Result<Message>> read_frame(AsyncReadStream& source) {
    std::string buffer;
    co_return co_await read_frame<Message>(source, buffer);
}

}  // namespace qov::proto
