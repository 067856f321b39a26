#include "follow_and_drain.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <qov/host/broadcast.hpp>
#include <qov/host/follow.hpp>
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

// Writes each delta as it comes until the channel closes or the stream breaks. A delta too large for a
// frame (a feed may publish one; the hub drops such tool lines itself) is skipped: the codec refuses it
// before writing a byte, so the stream is still whole for the next one.
asio::awaitable<void> forward_deltas(const LinkState& state, BroadcastReceiver<std::string>& deltas,
                                     p2p::SendStream& send, const std::string& endpoint) {
    std::string scratch;  // one frame's encoding, reused
    for (;;) {
        auto next = co_await deltas.recv();
        if (auto* delta = std::get_if<std::string>(&next)) {
            const proto::Response frame = result::DigestDelta{std::move(*delta)};
            auto written = co_await proto::write_frame(send, frame, scratch);
            if (written) {
                count_answer(state.stats.get(), frame, scratch);
                continue;
            }
            if (written.error().code != proto::errc::frame_too_large) co_return;
            std::string line = "digest delta skipped for ";
            append_escaped(line, endpoint);
            line += ": too large for one frame";
            log(state, LogLevel::warning, line);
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
asio::awaitable<void> follow_digest(const LinkState& state, p2p::SendStream& send, p2p::RecvStream& recv,
                                    std::string endpoint) {
    using namespace asio::experimental::awaitable_operators;
    auto subscribed = co_await state.follow->subscribe(endpoint);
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
