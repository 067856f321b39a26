#pragma once
// One message per frame: a 4-byte big-endian body length, then the body's JSON text.
// write_frame / read_frame work on any Asio AsyncWriteStream / AsyncReadStream (socket, QUIC stream half).

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <qov/error.hpp>

namespace qov::proto {

inline constexpr std::size_t MAX_FRAME_LEN = 1'048'576;
inline constexpr std::string_view ALPN = "qov-mobile/link/0";

// Declared here, defined below (to be completed):
//   template <class AsyncWriteStream, class Message>
//   boost::asio::awaitable<Result<void>> write_frame(AsyncWriteStream& sink, const Message& message);
//   template <class Message, class AsyncReadStream>
//   boost::asio::awaitable<Result<Message>> read_frame(AsyncReadStream& source);

}  // namespace qov::proto
