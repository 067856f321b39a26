#include "follow_and_drain.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <qov/host/broadcast.hpp>
#include <qov/host/follow.hpp>
#include <qov/host/stats.hpp>
#include <qov/proto/codec.hpp>
#include <qov/proto/errors.hpp>
#include <qov/proto/frame.hpp>
#include <qov/stores/spool.hpp>

#include "answers.hpp"
#include "blocking.hpp"
#include "link_log.hpp"
#include "logger.hpp"
#include "stream_frames.hpp"

namespace qov::host::detail {

namespace asio = boost::asio;
namespace result = proto::result;

namespace {

// The frame of a delta as three pieces: what comes before the text, the text escaped as a JSON string's
// content, and what comes after it.
struct DeltaFrame {
    std::string head;  // {"result":"digest-delta","delta":"
    std::string tail;  // "}
};

const DeltaFrame& delta_frame() {
    static const DeltaFrame frame = [] {
        const std::string empty = proto::encode(proto::Response(result::DigestDelta{}));
        const auto quotes = empty.rfind("\"\"");
        return DeltaFrame{empty.substr(0, quotes + 1), empty.substr(quotes + 1)};
    }();
    return frame;
}

// How much of a text is escaped at once: the only buffer a delta needs of its own, however large.
constexpr std::size_t ESCAPE_PIECE = 16 * 1024;

// Escapes the next piece of `text` (cut between UTF-8 sequences) into `scratch`, takes it off `text` and
// returns its escaped content.
std::string_view escape_piece(std::string_view& text, std::string& scratch) {
    std::size_t n = std::min(ESCAPE_PIECE, text.size());
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    if (n == 0) n = std::min(ESCAPE_PIECE, text.size());
    scratch.clear();
    proto::encode_json_string(scratch, text.substr(0, n));
    text.remove_prefix(n);
    return std::string_view(scratch).substr(1, scratch.size() - 2);
}

// Writes one delta frame, escaping the text a piece at a time straight from the channel's own copy: a
// follower holds no copy of a delta, only a piece of its encoding. Nothing is written when the frame
// would exceed the frame limit (errc::frame_too_large); returns the frame's size with its prefix.
asio::awaitable<Result<std::size_t>> write_delta(p2p::SendStream& send, std::string_view text, std::string& scratch) {
    const DeltaFrame& frame = delta_frame();
    std::size_t body = frame.head.size() + frame.tail.size();
    for (std::string_view rest = text; !rest.empty();) body += escape_piece(rest, scratch).size();
    if (body > proto::MAX_FRAME_LEN) co_return fail(proto::errc::frame_too_large, "frame too large");
    const auto n = static_cast<std::uint32_t>(body);
    const std::array<unsigned char, 4> prefix{static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                              static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    const std::array<asio::const_buffer, 2> opening{asio::buffer(prefix), asio::buffer(frame.head)};
    auto [ec, written] = co_await asio::async_write(send, opening, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(Error::from(ec));
    for (std::string_view rest = text; !rest.empty();) {
        const std::string_view piece = escape_piece(rest, scratch);
        auto [piece_ec, piece_written] =
            co_await asio::async_write(send, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        if (piece_ec) co_return std::unexpected(Error::from(piece_ec));
    }
    auto [tail_ec, tail_written] =
        co_await asio::async_write(send, asio::buffer(frame.tail), asio::as_tuple(asio::use_awaitable));
    if (tail_ec) co_return std::unexpected(Error::from(tail_ec));
    co_return std::size_t{4} + body;
}

// Why a follower was let go; empty while it keeps up.
struct Verdict {
    std::string why;
};

// Waits out the write timeout; the verdict, once it has passed.
asio::awaitable<void> write_deadline(asio::steady_timer& timer, const LinkLimits& limits, Verdict& verdict) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    verdict.why = "its stream took no delta within " + std::to_string(limits.follow_write_timeout.count()) + " ms";
}

// Returns once the deltas not yet taken, with what is left of the one being written, weigh more than the
// cap; the verdict then says so.
asio::awaitable<void> backlog_overflow(BroadcastReceiver<std::string>& deltas, const LinkLimits& limits,
                                       std::uint64_t in_hand, Verdict& verdict) {
    const std::uint64_t cap = limits.follow_backlog_bytes;
    co_await deltas.backlog_over(cap > in_hand ? cap - in_hand : 0);
    verdict.why = "the deltas it has not taken passed " + std::to_string(cap) + " bytes";
}

// Writes each delta as it comes until the channel closes or the stream breaks. A delta too large for a
// frame (a feed may publish one; the hub drops such tool lines itself) is skipped: nothing of it is
// written, so the stream is still whole for the next one. A follower that does not take what is written
// is dropped (see follow_digest).
asio::awaitable<void> forward_deltas(const LinkState& state, BroadcastReceiver<std::string>& deltas,
                                     p2p::SendStream& send, const std::string& endpoint) {
    using namespace asio::experimental::awaitable_operators;
    std::string scratch;  // one piece's encoding, reused
    const LinkLimits& limits = state.limits;
    Verdict verdict;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto next = co_await deltas.recv_shared();
        if (auto* delta = std::get_if<0>(&next)) {
            const std::shared_ptr<const std::string> text = std::move(*delta);
            if (deltas.pending_bytes() + text->size() > limits.follow_backlog_bytes) {
                verdict.why =
                    "the deltas it has not taken passed " + std::to_string(limits.follow_backlog_bytes) + " bytes";
            } else {
                timer.expires_after(limits.follow_write_timeout);
                auto written = write_delta(send, *text, scratch);
                auto expired = write_deadline(timer, limits, verdict);
                auto overflow = backlog_overflow(deltas, limits, text->size(), verdict);
                // Named: g++ 12 has miscompiled temporaries in a co_await's operand.
                auto raced = std::move(written) || std::move(expired) || std::move(overflow);
                auto first = co_await std::move(raced);
                if (auto* outcome = std::get_if<0>(&first)) {
                    if (*outcome) {
                        if (state.stats) {
                            static const proto::Response counted = result::DigestDelta{};
                            state.stats->count_answer(counted);
                            state.stats->add_bytes_out(**outcome);
                        }
                        continue;
                    }
                    if (outcome->error().code != proto::errc::frame_too_large) co_return;
                    std::string line = "digest delta skipped for ";
                    append_escaped(line, endpoint);
                    line += ": too large for one frame";
                    log(state, LogLevel::warning, line);
                    continue;
                }
            }
            send.reset(FOLLOW_DROPPED);
            std::string line = "follower of ";
            append_escaped(line, endpoint);
            line += " dropped: " + verdict.why;
            log(state, LogLevel::warning, line);
            co_return;
        } else if (std::holds_alternative<Closed>(next)) {
            co_return;
        }
        // Lagged: the gap is not told; carry on with the oldest delta still held.
    }
}

// Returns once the phone has left the follow: its connection ended, it reset the stream's half it sends
// on, or it stopped reading ours (STOP_SENDING). A phone that has only finished its sending half is
// still following.
asio::awaitable<void> until_departed(p2p::SendStream& send, p2p::RecvStream& recv) {
    using namespace asio::experimental::awaitable_operators;
    auto read = discard_until_end(recv);
    auto stopped = send.stopped();
    auto either = std::move(read) || std::move(stopped);
    const auto first = co_await std::move(either);
    const bool finished = first.index() == 0 && std::get<0>(first);
    if (!finished) co_return;
    (void)co_await send.stopped();
}

// Waits for this drain's turn at the device's spool (see stores::SpoolStore::hold).
asio::awaitable<stores::SpoolStore::Hold> take_turn(stores::SpoolStore& spool, std::string_view device) {
    auto initiate = [&spool, device](auto handler) {
        spool.hold(device, [handler = std::move(handler)](stores::SpoolStore::Hold hold) mutable {
            // Granted on whichever thread gave the device up: resume on the drain's own executor.
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, asio::append(std::move(handler), std::move(hold)));
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(stores::SpoolStore::Hold)>(
        std::move(initiate), asio::use_awaitable);
}

}  // namespace

// The follow lasts until the channel closes or the phone leaves, whichever is first: a phone that left a
// quiet endpoint frees its task and its share of the tool at once, not at the endpoint's next delta. A
// quiet endpoint sends nothing for long stretches, so the connection sends keep-alive PINGs meanwhile:
// a phone whose own QUIC stack sends none would otherwise reach its idle timeout and lose the stream.
std::optional<std::string> FollowTally::take(const p2p::PublicKey& key, const void* connection,
                                             const LinkLimits& limits) {
    std::lock_guard lock(mutex_);
    auto& on_connection = connections_[connection];
    auto& of_key = keys_[key];
    std::optional<std::string> refused;
    if (on_connection >= limits.max_follows_per_connection)
        refused = "follow refused: " + std::to_string(limits.max_follows_per_connection) +
                  " follows already open on this connection, its most";
    else if (of_key >= limits.max_follows_per_key)
        refused = "follow refused: " + std::to_string(limits.max_follows_per_key) +
                  " follows already open for this phone's key, its most";
    if (!refused) {
        ++on_connection;
        ++of_key;
        return std::nullopt;
    }
    if (on_connection == 0) connections_.erase(connection);
    if (of_key == 0) keys_.erase(key);
    return refused;
}

void FollowTally::give_back(const p2p::PublicKey& key, const void* connection) {
    std::lock_guard lock(mutex_);
    if (auto found = connections_.find(connection); found != connections_.end() && --found->second == 0)
        connections_.erase(found);
    if (auto found = keys_.find(key); found != keys_.end() && --found->second == 0) keys_.erase(found);
}

asio::awaitable<void> follow_digest(const LinkState& state, p2p::SendStream& send, p2p::RecvStream& recv,
                                    std::string endpoint, std::string owner) {
    using namespace asio::experimental::awaitable_operators;
    auto subscribed = co_await state.follow->subscribe(endpoint, std::move(owner));
    if (!subscribed) {
        const proto::Response refusal = error_answer(std::move(subscribed.error().message));
        co_await write_answer(send, refusal, state.stats.get());
        co_return;
    }
    const p2p::KeepAlive keep_alive = send.keep_alive();
    auto forwarded = forward_deltas(state, *subscribed, send, endpoint);
    auto departed = until_departed(send, recv);
    auto either = std::move(forwarded) || std::move(departed);
    (void)co_await std::move(either);
}

// Entries leave the spool only once the phone's QUIC stack has acknowledged the whole answer and its
// end: a write that completed has only reached our send buffer, and a phone that vanished right after
// asking would otherwise lose them. If the stream or the connection fails first, nothing is committed and
// the next drain delivers the same entries again. A drain waits for an earlier drain of the same device
// that is still waiting for its acknowledgement, so that it sees only what the earlier one left. The
// drain reads the device's whole file, so it runs on the blocking pool like every other store call; the
// commit runs on this task the moment the acknowledgement is in, before the device is handed on.
asio::awaitable<void> drain_spool(const LinkState& state, p2p::SendStream& send, std::string device,
                                  asio::any_io_executor blocking) {
    auto spool = state.spool;
    const stores::SpoolStore::Hold turn = co_await take_turn(*spool, device);
    auto drain = [spool, &device] { return spool->drain(device); };
    auto drained = co_await run_blocking(blocking, std::move(drain));
    if (!drained) {
        log(state, LogLevel::error, "spool-drain call failed: handler died: " + drained.error());
        const proto::Response died = error_answer("handler died: " + drained.error());
        co_await write_answer(send, died, state.stats.get());
        co_return;
    }
    if (!*drained) {
        log_failure(state, "spool drain failed for ", device, drained->error());
        const proto::Response failed = error_answer(phone_text("drain spool", drained->error(), spool->directory()));
        co_await write_answer(send, failed, state.stats.get());
        co_return;
    }
    const stores::SpoolMark mark = (*drained)->mark;
    const proto::Response answer = result::Drained{std::move((*drained)->entries)};
    if (!co_await write_answer(send, answer, state.stats.get())) co_return;
    if (auto finished = co_await send.finish(); !finished) co_return;
    if (auto received = co_await send.acknowledged(); !received) co_return;

    if (auto committed = spool->commit(device, mark); !committed)
        log_failure(state, "spool commit failed for ", device, committed.error());
}

}  // namespace qov::host::detail
