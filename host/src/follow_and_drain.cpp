#include "follow_and_drain.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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
#include <boost/system/system_error.hpp>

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

// Deltas no longer than this are written in batches: escaped whole, their frames back to back in one buffer
// that leaves in one write. Escaped, one is at most six times as long, far within a frame.
constexpr std::size_t BATCHED_DELTA = 4 * 1024;
// A batch is written once it holds this much (or nothing more is waiting).
constexpr std::size_t BATCH_BYTES = 16 * 1024;

std::array<unsigned char, 4> length_prefix(std::size_t body) {
    const auto n = static_cast<std::uint32_t>(body);
    return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
            static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

// Appends the whole frame of a delta of at most BATCHED_DELTA bytes, its length prefix included.
void append_delta_frame(std::string& out, std::string_view text) {
    const DeltaFrame& frame = delta_frame();
    const std::size_t at = out.size();
    out.append(4, '\0');
    // The head ends and the tail starts with the quotes that the escaped string brings along.
    out.append(frame.head, 0, frame.head.size() - 1);
    proto::encode_json_string(out, text);
    out.append(frame.tail, 1);
    const auto prefix = length_prefix(out.size() - at - 4);
    std::copy(prefix.begin(), prefix.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// The frame of a small delta, made once per thread for each delta rather than by every follower: the
// followers of an endpoint take the same delta one after another. The delta is held with its frame, so
// that a later one at the same address is never taken for it.
const std::string& shared_frame(const std::shared_ptr<const std::string>& text) {
    struct Made {
        std::shared_ptr<const std::string> text;
        std::string frame;
    };
    thread_local Made made;
    if (made.text != text) {
        made.frame.clear();
        append_delta_frame(made.frame, *text);
        made.text = text;
    }
    return made.frame;
}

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
// follower holds no copy of a large delta, only a piece of its encoding. Nothing is written when the frame
// would exceed the frame limit (errc::frame_too_large); returns the frame's size with its prefix.
asio::awaitable<Result<std::size_t>> write_delta(p2p::SendStream& send, std::string_view text, std::string& scratch) {
    const DeltaFrame& frame = delta_frame();
    std::size_t body = frame.head.size() + frame.tail.size();
    for (std::string_view rest = text; !rest.empty();) body += escape_piece(rest, scratch).size();
    if (body > proto::MAX_FRAME_LEN) co_return fail(proto::errc::frame_too_large, "frame too large");
    const auto prefix = length_prefix(body);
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

void count_deltas(const LinkState& state, std::size_t deltas, std::size_t bytes) {
    if (!state.stats) return;
    static const proto::Response counted = result::DigestDelta{};
    for (std::size_t i = 0; i < deltas; ++i) state.stats->count_answer(counted);
    state.stats->add_bytes_out(bytes);
}

// Writes a follower's deltas on the senders' threads while its task waits for the next one (see
// BroadcastReceiver::set_sink): a delta its stream takes at once then costs no wake-up of the task and no
// hop between threads. What cannot be written at once (a large delta, a stream without room, a connection
// busy on another thread) is left to the task, which writes it the usual way, under its watchdog.
class InlineWriter final : public BroadcastSink<std::string> {
public:
    InlineWriter(const LinkState& state, p2p::SendStream& send) : state_(&state), send_(&send) {}

    bool take(const std::shared_ptr<const std::string>& text) override {
        if (text->size() > BATCHED_DELTA) return false;
        std::lock_guard lock(mutex_);
        if (!send_) return false;
        const std::string& frame = shared_frame(text);
        if (!send_->try_write(asio::buffer(frame))) return false;
        count_deltas(*state_, 1, frame.size());
        return true;
    }

    // The follow is over: nothing is written from here any more (the stream and the state go with its task).
    void stop() {
        std::lock_guard lock(mutex_);
        send_ = nullptr;
    }

private:
    std::mutex mutex_;
    const LinkState* state_;
    p2p::SendStream* send_;
};

// Why a follower was let go; empty while it keeps up.
struct Verdict {
    std::string why;
};

std::string backlog_verdict(const LinkLimits& limits) {
    return "the deltas it has not taken passed " + std::to_string(limits.follow_backlog_bytes) + " bytes";
}

// What a follower's watchdog sees of its writer. Written by the writer only; atomic because the channel's
// senders read `held` from their own threads.
struct Progress {
    static constexpr std::int64_t IDLE = INT64_MIN;
    std::atomic<std::int64_t> writing_since{IDLE};  // steady_clock ticks when the write under way started
    std::atomic<std::uint64_t> held{0};             // what the deltas being written weigh
};

std::int64_t now_ticks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Marks a write under way for as long as it lives.
class Writing {
public:
    Writing(Progress& progress, std::uint64_t held) : progress_(progress) {
        progress_.held.store(held, std::memory_order_relaxed);
        progress_.writing_since.store(now_ticks(), std::memory_order_relaxed);
    }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
    ~Writing() {
        progress_.writing_since.store(Progress::IDLE, std::memory_order_relaxed);
        progress_.held.store(0, std::memory_order_relaxed);
    }

private:
    Progress& progress_;
};

// Returns, with the verdict, once a write has been under way for the write timeout. One timer for the whole
// follow, which sleeps until the earliest moment the write under way (or the next one) could be late:
// nothing is armed or cancelled per delta.
asio::awaitable<void> write_stalled(const Progress& progress, const LinkLimits& limits, Verdict& verdict) {
    const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.follow_write_timeout);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const std::int64_t since = progress.writing_since.load(std::memory_order_relaxed);
        const auto now = std::chrono::steady_clock::now();
        auto due = now + timeout;
        if (since != Progress::IDLE) {
            due = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since)) + timeout;
            if (due <= now) {
                verdict.why =
                    "its stream took no delta within " + std::to_string(limits.follow_write_timeout.count()) + " ms";
                co_return;
            }
        }
        timer.expires_at(due);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) throw boost::system::system_error(ec);
    }
}

// Returns, with the verdict, once the deltas not yet taken, with those being written, weigh more than the
// cap. The channel's senders look at the weight as they send, so this costs no wake-up per delta.
asio::awaitable<void> backlog_overflow(BroadcastReceiver<std::string>& deltas, const Progress& progress,
                                       const LinkLimits& limits, Verdict& verdict) {
    co_await deltas.backlog_over(limits.follow_backlog_bytes, &progress.held);
    verdict.why = backlog_verdict(limits);
}

// The follower's watchdog: the verdict once the writer is stuck on one write for the write timeout, or
// once its backlog passes the cap.
asio::awaitable<void> watch_follower(BroadcastReceiver<std::string>& deltas, const Progress& progress,
                                     const LinkLimits& limits, Verdict& verdict) {
    using namespace asio::experimental::awaitable_operators;
    auto stalled = write_stalled(progress, limits, verdict);
    auto overflow = backlog_overflow(deltas, progress, limits, verdict);
    auto either = std::move(stalled) || std::move(overflow);
    (void)co_await std::move(either);
}

// Writes the deltas as they come until the channel closes or the stream breaks; the verdict when the
// follower must be let go. Deltas that are waiting when the writer comes back for more leave together:
// small ones as one batch of frames in one write, so that what waits for a connection goes out in one
// flush. A delta too large for a frame (a feed may publish one; the hub drops such tool lines itself) is
// skipped: nothing of it is written, so the stream is still whole for the next one.
asio::awaitable<void> forward_deltas(const LinkState& state, BroadcastReceiver<std::string>& deltas,
                                     p2p::SendStream& send, const std::string& endpoint, Progress& progress,
                                     Verdict& verdict) {
    const LinkLimits& limits = state.limits;
    std::string batch;    // the frames of the small deltas written next
    std::string scratch;  // one piece's encoding of a large delta, reused
    for (;;) {
        auto next = co_await deltas.recv_shared();
        if (std::holds_alternative<Closed>(next)) co_return;
        // Lagged: the gap is not told; carry on with the oldest delta still held.
        std::size_t batched = 0;
        std::uint64_t held = 0;
        std::shared_ptr<const std::string> large;  // written alone, after the batch
        bool closed = false;
        batch.clear();
        auto take = [&](RecvResult<std::shared_ptr<const std::string>>& got) {
            if (std::holds_alternative<Closed>(got)) {
                closed = true;
                return;
            }
            auto* delta = std::get_if<0>(&got);
            if (!delta) return;
            held += (*delta)->size();
            if ((*delta)->size() > BATCHED_DELTA) {
                large = std::move(*delta);
                return;
            }
            batch += shared_frame(*delta);
            ++batched;
        };
        take(next);
        while (!closed && !large && batch.size() < BATCH_BYTES) {
            auto more = deltas.try_recv_shared();
            if (!more) break;
            take(*more);
        }
        if (held == 0) {
            if (closed) co_return;
            continue;
        }
        if (deltas.pending_bytes() + held > limits.follow_backlog_bytes) {
            verdict.why = backlog_verdict(limits);
            co_return;
        }
        // Most often the stream's buffer has room and the batch is taken at once, with no completion to wait
        // for; it leaves with the connection's next flush.
        if (!batch.empty() && send.try_write(asio::buffer(batch))) {
            count_deltas(state, batched, batch.size());
        } else if (!batch.empty()) {
            const Writing writing(progress, held);
            auto [ec, written] =
                co_await asio::async_write(send, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            count_deltas(state, batched, written);
        }
        // A burst of larger deltas left a buffer worth giving back.
        if (batch.capacity() > 2 * BATCH_BYTES) batch = std::string();
        if (large) {
            const Writing writing(progress, large->size());
            auto outcome = co_await write_delta(send, *large, scratch);
            if (outcome) {
                count_deltas(state, 1, *outcome);
            } else {
                if (outcome.error().code != proto::errc::frame_too_large) co_return;
                std::string line = "digest delta skipped for ";
                append_escaped(line, endpoint);
                line += ": too large for one frame";
                log(state, LogLevel::warning, line);
            }
        }
        if (closed) co_return;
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
    // Most deltas are written by the senders themselves (InlineWriter); the task writes what they leave.
    const auto writer = std::make_shared<InlineWriter>(state, send);
    subscribed->set_sink(writer);
    struct Stop {
        InlineWriter& writer;
        ~Stop() { writer.stop(); }
    } stop_writing{*writer};
    // One race for the whole follow: the writer, the phone leaving, and the watchdog that lets a follower
    // that does not read go. Nothing is raced per delta.
    Progress progress;
    Verdict verdict;
    auto forwarded = forward_deltas(state, *subscribed, send, endpoint, progress, verdict);
    auto departed = until_departed(send, recv);
    auto watched = watch_follower(*subscribed, progress, state.limits, verdict);
    auto raced = std::move(forwarded) || std::move(departed) || std::move(watched);
    (void)co_await std::move(raced);
    writer->stop();
    if (verdict.why.empty()) co_return;
    send.reset(FOLLOW_DROPPED);
    std::string line = "follower of ";
    append_escaped(line, endpoint);
    line += " dropped: " + verdict.why;
    log(state, LogLevel::warning, line);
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
