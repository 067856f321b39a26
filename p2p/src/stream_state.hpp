#pragma once

#include <qov/common/error.hpp>

#include "waiters.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/container/devector.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qov::p2p::detail {

namespace asio = boost::asio;

// Byte runs queued at one end and taken from the other. Not std::deque: libstdc++'s allocates its map and
// a first block when constructed, two allocations for each queue of every stream even if it stays empty.
using ChunkQueue = boost::container::devector<std::vector<std::uint8_t>>;

// Everything about one stream, owned by its connection and touched only with the connection's state held.
struct StreamState {
    std::int64_t id = -1;

    // Sending: bytes from acked_ up to written_ are kept (ngtcp2 may retransmit them).
    ChunkQueue chunks;
    std::uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
    std::uint64_t written = 0, sent = 0, acked = 0;
    bool fin_requested = false, fin_sent = false, fin_with_data = false, fin_ack_seen = false;
    bool send_done = false;  // reset, stopped by the peer, or closed
    std::optional<Error> send_error;
    bool in_sendq = false, blocked = false;
    bool in_blocked_list = false;  // on its connection's blocked_ (which may hold it a while after it was given credit)
    struct PendingWrite {
        BufferList<asio::const_buffer> buffers;
        IoWaiter handler;
        std::uint64_t serial;
    };
    std::optional<PendingWrite> pending_write;
    std::vector<Waiter<Result<void>>> ack_waiters;
    struct StopWaiter {
        Waiter<Result<void>> w;
        std::uint64_t serial;
    };
    std::vector<StopWaiter> stop_waiters;  // completed with the ack waiters' result, but before finish too

    // Receiving: in-order bytes not yet read by the application.
    ChunkQueue rbuf;
    std::size_t rbuf_head = 0, buffered = 0;
    bool fin_received = false, recv_done = false;
    std::optional<Error> recv_error;
    struct PendingRead {
        BufferList<asio::mutable_buffer> buffers;
        IoWaiter handler;
        std::uint64_t serial;
    };
    std::optional<PendingRead> pending_read;

    bool send_released = false, recv_released = false;
    bool closed = false;
    std::uint64_t op_serial = 0;

    bool all_acked() const { return fin_sent && acked == written && (fin_with_data || fin_ack_seen); }
};

}  // namespace qov::p2p::detail
