#pragma once
// The deltas of a followed digest, read from a stream of a LinkClient's connection.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <qov/common/error.hpp>

namespace qov::client {

class LinkClient;

// An open follow: its stream on the client's connection, the request already sent.
class FollowStream {
public:
    FollowStream();
    FollowStream(FollowStream&&) noexcept;
    FollowStream& operator=(FollowStream&&) noexcept;
    ~FollowStream();

    // The next delta text; std::nullopt once the host has ended the stream (the followed digest ended).
    // An `error` answer from the host (a refused token) fails with is_error_answer.
    boost::asio::awaitable<Result<std::optional<std::string>>> next();
    // Ends the follow: the stream is reset both ways, so the host stops following at once, while the
    // connection stays for the client's other calls. Not while a next() is waiting; cancel that first
    // (next() honours Asio's per-operation cancellation).
    void close();

private:
    friend class LinkClient;
    struct Open;
    explicit FollowStream(std::unique_ptr<Open> open);
    std::unique_ptr<Open> open_;
};

}  // namespace qov::client
