// The server: it accepts phones' connections and serves each stream, a call at a time, answering on the
// blocking pool; with device keys it keeps its connections by key, so that an unpair closes them.
#include <qov/host/link.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <qov/host/stats.hpp>
#include <qov/p2p/node_addr.hpp>
#include <qov/proto/frame.hpp>

#include "answer_ledger.hpp"
#include "answers.hpp"
#include "blocking.hpp"
#include "connection_book.hpp"
#include "follow_and_drain.hpp"
#include "link_log.hpp"
#include "logger.hpp"
#include "refusal_gate.hpp"
#include "stream_frames.hpp"

namespace qov::host {

boost::asio::thread_pool& blocking_pool() {
    // Jobs block on back-ends and disk flushes rather than on the CPU, so allow more than one per core.
    static boost::asio::thread_pool pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
    return pool;
}

namespace {

namespace asio = boost::asio;
namespace rpc = proto::rpc;

using detail::AnswerLedger;
using detail::append_escaped;
using detail::await_phone_end;
using detail::BookEntry;
using detail::checked_answer;
using detail::ConnectionBook;
using detail::describe_duration;
using detail::drain_spool;
using detail::error_answer;
using detail::follow_digest;
using detail::FollowTally;
using detail::log;
using detail::read_request;
using detail::refusal;
using detail::RefusalGate;
using detail::refuse_late_request;
using detail::run_blocking;
using detail::write_answer;

// The gate of streams served without a server (handle_stream's own callers).
RefusalGate& lone_gate() {
    static RefusalGate gate;
    return gate;
}

// One open connection as its streams see it.
struct Caller {
    std::string address;         // the phone's "IP:PORT"
    std::uint64_t stats_id = 0;  // its entry in LinkStats' book (0: none)
    std::uint64_t id = 0;        // its own, in the answer ledger
    // Set once a device name has been booked, so that the calls after it take no lock for it.
    std::atomic<bool> identified{false};
    // Set once a call of the connection is admitted (or, with device keys, when its key was paired as it
    // connected): until then its requests go through `gate`, a few at a time and, with device keys, small.
    std::atomic<bool> let_in{false};
    std::unique_ptr<detail::RequestGate> gate;
};

// The code of a stream reset because its answer was given up.
constexpr std::uint64_t ANSWER_GIVEN_UP = 0x51;

// Answers smaller than this are not entered in the ledger: a connection's streams bound what they hold.
constexpr std::size_t LEDGER_THRESHOLD = 4096;

// Books a connection in LinkStats for as long as its task runs.
class StatsEntry {
public:
    StatsEntry(std::shared_ptr<LinkStats> stats, const p2p::PublicKey& key, const std::string& address)
        : stats_(std::move(stats)) {
        if (stats_) id_ = stats_->connection_opened(key, address);
    }
    std::uint64_t id() const noexcept { return id_; }
    StatsEntry(const StatsEntry&) = delete;
    StatsEntry& operator=(const StatsEntry&) = delete;
    ~StatsEntry() {
        if (stats_) stats_->connection_closed(id_);
    }

private:
    std::shared_ptr<LinkStats> stats_;
    std::uint64_t id_ = 0;
};

// The server's connection book and this stream's connection in it (none for handle_stream's callers).
struct BookPlace {
    ConnectionBook* book = nullptr;
    std::uint64_t id = 0;
    bool close_after_answer = false;  // its key is no longer paired: closed once the answer is delivered
    Caller* caller = nullptr;
    RefusalGate* gate = nullptr;
    FollowTally* follows = nullptr;  // the server's open follows (none for handle_stream's callers)
    std::size_t answer_bytes = 0;    // the size of the answer written whole (a handler's answer only)
    AnswerLedger* ledger = nullptr;
    // The key's place for a call whose answer may be large, held until the answer is acknowledged.
    std::optional<AnswerLedger::Slot> slot;
};

// How long a decoder's text may run in the log: it names a member or a position, never much more.
constexpr std::size_t MAX_REASON_BYTES = 200;

// The decoder's reason as the log shows it. The one piece of the phone's bytes it quotes, an unknown kind
// word, is left out (its length stays): a phone that put its token or a pairing code in that member must
// not find it in the host's log. The rest is capped and escaped.
std::string reason_for_log(std::string_view reason) {
    constexpr std::string_view WORD_OPEN = " word \"";
    constexpr std::string_view WORD_CLOSE = "\"; expected one of: ";
    std::string shown;
    if (const auto open = reason.find(WORD_OPEN), close = reason.rfind(WORD_CLOSE);
        reason.starts_with("unknown \"") && open != std::string_view::npos && close != std::string_view::npos &&
        close >= open + WORD_OPEN.size()) {
        const std::size_t word_bytes = close - open - WORD_OPEN.size();
        shown.append(reason.substr(0, open));
        shown += " word (" + std::to_string(word_bytes) + " bytes, not shown)";
        shown.append(reason.substr(close + 1));
    } else {
        shown = reason;
    }
    std::string out;
    append_escaped(out, std::string_view(shown).substr(0, MAX_REASON_BYTES));
    if (shown.size() > MAX_REASON_BYTES) out += "...";
    return out;
}

// Who made a call, for the log: the phone's key and address.
std::string caller_text(const std::optional<p2p::PublicKey>& peer, const BookPlace& place) {
    if (!peer) return "a caller without a connection";
    std::string text = peer->to_string();
    if (place.caller && !place.caller->address.empty()) text += " at " + place.caller->address;
    return text;
}

// A line about the phone's misuse, through the gate; the first line after some were left out is preceded
// by their number.
void log_misuse(const LinkState& state, BookPlace& place, std::string_view line) {
    RefusalGate& gate = place.gate ? *place.gate : lone_gate();
    const auto admitted = gate.admit();
    if (!admitted) return;
    if (*admitted > 0)
        log(state, LogLevel::warning,
            "left out " + std::to_string(*admitted) + " lines of refused calls and bad frames (more than " +
                std::to_string(static_cast<int>(RefusalGate::BURST)) + " at once, then " +
                std::to_string(static_cast<int>(RefusalGate::PER_SECOND)) + " a second)");
    log(state, LogLevel::warning, line);
}

// `kind`: the request's index in proto::Request.
void note_unauthorized(const LinkState& state, BookPlace& place, const std::optional<p2p::PublicKey>& peer,
                       std::size_t kind, std::string_view reason) {
    if (state.stats) state.stats->count_unauthorized();
    std::string line = "unauthorized ";
    line += request_kind_name(kind);
    line += " from " + caller_text(peer, place);
    if (!reason.empty()) {
        line += ": ";
        append_escaped(line, reason);
    }
    log_misuse(state, place, line);
}

void note_bad_frame(const LinkState& state, BookPlace& place, const std::optional<p2p::PublicKey>& peer,
                    std::string_view reason) {
    if (state.stats) state.stats->count_bad_frame();
    log_misuse(state, place, "bad frame from " + caller_text(peer, place) + ": " + reason_for_log(reason));
}

// Books the device a connection's phone turned out to be. Later calls book it again only when `again`
// (a Pair, which may name another device); the others cost an atomic load.
void identify(const LinkState& state, BookPlace& place, const std::string& device, bool again) {
    if (!state.stats || !place.caller || place.caller->stats_id == 0) return;
    if (!again && place.caller->identified.load(std::memory_order_relaxed)) return;
    place.caller->identified.store(true, std::memory_order_relaxed);
    state.stats->connection_identified(place.caller->stats_id, device);
}

// Whether the server should learn, on the blocking pool, the name the connection's key is paired as: with
// device keys, for a call that names no device of its own and only until the connection is booked as one.
bool wants_device_name(const LinkState& state, const BookPlace& place, const proto::Request& request) {
    return state.trust == TrustMode::device_keys && state.stats && place.caller && state.trust_store &&
           !place.caller->identified.load(std::memory_order_relaxed) && !std::holds_alternative<rpc::Pair>(request) &&
           !std::holds_alternative<rpc::SpoolDrain>(request);
}

// The device a call let in names, or the key's paired name when it was looked up.
void identify_after(const LinkState& state, BookPlace& place, const proto::Request& request,
                    const std::optional<std::string>& looked_up) {
    if (auto* pair = std::get_if<rpc::Pair>(&request)) {
        identify(state, place, pair->device, true);
    } else if (auto* drain = std::get_if<rpc::SpoolDrain>(&request)) {
        identify(state, place, drain->device, false);
    } else if (looked_up) {
        identify(state, place, *looked_up, false);
    }
}

// Whether the phone may make the call, and the name its key is paired as when `want_device`: from memory
// where the trust store can tell (see TrustStore::view), else on the blocking pool, which may read the files.
struct CallCheck {
    std::optional<detail::Refusal> refused;
    std::optional<std::string> device;
};

asio::awaitable<CallCheck> check_call(const LinkState& state, const proto::Request& request,
                                      const std::optional<p2p::PublicKey>& peer, asio::any_io_executor blocking,
                                      bool want_device) {
    if (auto quick = detail::quick_check(state, request, peer))
        co_return CallCheck{std::move(quick->refused), std::move(quick->device)};
    if (state.trust == TrustMode::token) co_return CallCheck{refusal(state, request, peer), std::nullopt};
    auto job = [&state, &request, &peer, want_device] {
        CallCheck out{refusal(state, request, peer), std::nullopt};
        if (!out.refused && want_device && peer) out.device = state.trust_store->device_of(*peer);
        return out;
    };
    auto checked = co_await run_blocking(std::move(blocking), std::move(job));
    if (!checked) {
        log(state, LogLevel::error, "call check failed: handler died: " + checked.error());
        co_return CallCheck{detail::Refusal{"handler died: " + checked.error(), "handler died"}, std::nullopt};
    }
    co_return std::move(*checked);
}

// The answer to a call quick_check let in, worked out on this thread (it needs no disk: answers_at_once), or
// why its back-end failed (it threw), as run_blocking tells a job's end.
std::expected<detail::Checked, std::string> answer_at_once(const LinkState& state, const proto::Request& request,
                                                           const std::optional<p2p::PublicKey>& peer,
                                                           std::optional<std::string> device) {
    try {
        return detail::Checked{true, false, detail::admitted_answer(state, request, peer), std::move(device), {}};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown failure"));
    }
}

// How a stream's service ended: with its request answered, or without a request in time.
enum class Served { answered, request_late };

asio::awaitable<Served> serve_stream(const LinkState& state, const std::optional<p2p::PublicKey>& peer,
                                     p2p::SendStream& send, p2p::RecvStream& recv, asio::any_io_executor blocking,
                                     BookPlace& place) {
    LinkStats* const stats = state.stats.get();
    const auto deadline = state.limits.request_deadline;
    detail::RequestReading how{deadline};
    if (place.caller && place.caller->gate && !place.caller->let_in.load(std::memory_order_relaxed)) {
        how.gate = place.caller->gate.get();
        if (state.trust == TrustMode::device_keys) how.max_len = state.limits.unlet_frame_bytes;
    }
    auto read = co_await read_request(recv, how);
    if (!read.request) {
        note_bad_frame(state, place, peer, "request not complete within " + describe_duration(deadline));
        co_await refuse_late_request(send, deadline, stats);
        co_return Served::request_late;
    }
    if (stats && read.bytes) stats->add_bytes_in(read.bytes);
    auto& request = *read.request;
    if (!request) {
        note_bad_frame(state, place, peer, request.error().message);
        const proto::Response bad = error_answer("bad frame: " + request.error().message);
        co_await write_answer(send, bad, stats);
        co_return Served::answered;
    }
    if (stats) stats->count_call(*request);
    // Without a watch of the trust files, any call is a moment to notice an unpair made since the last one,
    // whoever makes it (with one, the watch has closed the connections at once).
    if (place.book && state.trust_store && !place.book->watched())
        place.close_after_answer = place.book->sweep(*state.trust_store, place.id);
    const bool streaming =
        std::holds_alternative<rpc::DigestFollow>(*request) || std::holds_alternative<rpc::SpoolDrain>(*request);
    const bool want_device = wants_device_name(state, place, *request);
    if (streaming) {
        // The other kinds are checked by handle() on the blocking pool.
        auto checked = co_await check_call(state, *request, peer, blocking, want_device);
        if (checked.refused) {
            note_unauthorized(state, place, peer, request->index(), checked.refused->reason);
            const proto::Response refused = error_answer(std::move(checked.refused->phone));
            co_await write_answer(send, refused, stats);
            co_return Served::answered;
        }
        if (place.book && peer) place.book->trusted(*peer, place.id);
        if (place.caller) place.caller->let_in.store(true, std::memory_order_relaxed);
        identify_after(state, place, *request, checked.device);
    }
    if (auto* follow = std::get_if<rpc::DigestFollow>(&*request)) {
        if (place.follows && peer) {
            if (auto refused = place.follows->take(*peer, place.caller, state.limits)) {
                std::string line = "follow of ";
                append_escaped(line, follow->endpoint);
                line += " from " + caller_text(peer, place) + " refused: " + *refused;
                log_misuse(state, place, line);
                const proto::Response answer = error_answer(std::move(*refused));
                co_await write_answer(send, answer, stats);
                co_return Served::answered;
            }
        }
        // The place goes back however the follow ends.
        struct Held {
            FollowTally* tally;
            const std::optional<p2p::PublicKey>& peer;
            const void* connection;
            ~Held() {
                if (tally && peer) tally->give_back(*peer, connection);
            }
        } held{place.follows, peer, place.caller};
        // Named: g++ 12 has freed a temporary argument of a coroutine twice.
        std::string owner = peer ? peer->to_string() : std::string();
        co_await follow_digest(state, send, recv, std::move(follow->endpoint), std::move(owner));
        co_return Served::answered;
    }
    if (auto* drain = std::get_if<rpc::SpoolDrain>(&*request)) {
        co_await drain_spool(state, send, std::move(drain->device), std::move(blocking));
        co_return Served::answered;
    }
    const std::size_t kind = request->index();
    const bool pairing = std::holds_alternative<rpc::Pair>(*request);
    const bool large = std::holds_alternative<rpc::HistoryFetch>(*request) ||
                       std::holds_alternative<rpc::HistoryFetchAll>(*request) ||
                       std::holds_alternative<rpc::DigestSnapshot>(*request);
    if (large && place.ledger && peer) {
        auto slot = co_await place.ledger->take_slot(*peer);
        place.slot.emplace(std::move(slot));
    }
    // The check from memory where the trust store can tell: a refusal, and a call that needs no disk, are
    // answered here; the pool's job then only answers.
    auto quick = detail::quick_check(state, *request, peer);
    std::expected<detail::Checked, std::string> answer = std::unexpected(std::string());
    if (quick && quick->refused) {
        answer = detail::Checked{false, true, error_answer(std::move(quick->refused->phone)), std::nullopt,
                                 std::move(quick->refused->reason)};
    } else if (quick && detail::answers_at_once(state, *request)) {
        answer = answer_at_once(state, *request, peer, std::move(quick->device));
    } else if (quick) {
        auto job = [state, peer, device = std::move(quick->device), request = std::move(*request)]() mutable {
            return detail::Checked{true, false, detail::admitted_answer(state, request, peer), std::move(device), {}};
        };
        answer = co_await run_blocking(std::move(blocking), std::move(job));
    } else {
        auto job = [state, peer, want_device, request = std::move(*request)] {
            auto checked = checked_answer(state, request, peer);
            if (checked.admitted && want_device && peer) checked.device = state.trust_store->device_of(*peer);
            if (checked.admitted && std::holds_alternative<rpc::Pair>(request))
                checked.device = std::get<rpc::Pair>(request).device;
            return checked;
        };
        answer = co_await run_blocking(std::move(blocking), std::move(job));
    }
    if (answer && answer->admitted) {
        if (place.book && peer) place.book->trusted(*peer, place.id);
        if (place.caller) place.caller->let_in.store(true, std::memory_order_relaxed);
        if (answer->device) identify(state, place, *answer->device, pairing);
    }
    if (answer && answer->unauthorized) note_unauthorized(state, place, peer, kind, answer->reason);
    if (answer && !answer->admitted && !answer->unauthorized && !answer->reason.empty()) {
        std::string line = "refused Pair from " + caller_text(peer, place) + ": ";
        append_escaped(line, answer->reason);
        log_misuse(state, place, line);
    }
    if (!answer)
        log(state, LogLevel::error,
            std::string(request_kind_name(kind)) + " call failed: handler died: " + answer.error());
    const proto::Response response =
        answer ? std::move(answer->response) : error_answer("handler died: " + answer.error());
    co_await write_answer(send, response, stats, &place.answer_bytes);
    co_return Served::answered;
}

// How long an unpaired key's connection is kept for its phone to acknowledge its last answer.
constexpr std::chrono::seconds REVOKED_ANSWER_WAIT{5};

// Serves one stream of a server's connection. A stream whose request came too late is over at once: its
// receiving half is dropped with the task (STOP_SENDING), since a phone that could not send a request in time
// is not waited for any further.
// Waits for the answer's acknowledgement with the answer entered in the ledger, and for the phone's end
// of the stream. Should the ledger give the answer up, the stream is reset, which ends the wait.
asio::awaitable<void> await_acknowledged(p2p::BiStream& stream, AnswerLedger& ledger, const p2p::PublicKey& peer,
                                         const Caller& caller, std::size_t bytes) {
    using namespace asio::experimental::awaitable_operators;
    // The task's stream, for as long as the task holds it; the reset runs on the task's strand.
    auto held = std::make_shared<p2p::SendStream*>(&stream.send);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto give_up = [held = std::weak_ptr(held), ex] {
        asio::post(ex, [held] {
            if (auto send = held.lock()) (*send)->reset(ANSWER_GIVEN_UP);
        });
    };
    const auto entry = ledger.enter(peer, caller.id, bytes, std::move(give_up));
    auto acknowledged = [](p2p::SendStream& send) -> asio::awaitable<void> { (void)co_await send.acknowledged(); };
    co_await (acknowledged(stream.send) && await_phone_end(stream.recv));
}

asio::awaitable<void> stream_task(p2p::BiStream stream, LinkState state, p2p::PublicKey peer,
                                  asio::any_io_executor blocking, std::shared_ptr<ConnectionBook> book,
                                  std::uint64_t book_id, std::shared_ptr<Caller> caller,
                                  std::shared_ptr<RefusalGate> gate, std::shared_ptr<AnswerLedger> ledger,
                                  std::shared_ptr<FollowTally> follows) {
    using namespace asio::experimental::awaitable_operators;
    const std::optional<p2p::PublicKey> key = peer;
    BookPlace place{book.get(), book_id, false, caller.get(), gate.get(), follows.get(), 0, ledger.get(), {}};
    const Served served = co_await serve_stream(state, key, stream.send, stream.recv, std::move(blocking), place);
    if (served == Served::request_late) co_return;
    (void)co_await stream.send.finish();
    if (place.close_after_answer) {
        asio::steady_timer limit(co_await asio::this_coro::executor, REVOKED_ANSWER_WAIT);
        auto delivered = stream.send.acknowledged();
        auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await (std::move(delivered) || std::move(expiry));
        book->close(peer, book_id);
        co_return;
    }
    if (ledger && place.answer_bytes >= LEDGER_THRESHOLD) {
        co_await await_acknowledged(stream, *ledger, peer, *caller, place.answer_bytes);
        co_return;
    }
    co_await await_phone_end(stream.recv);
}

asio::awaitable<void> connection_task(p2p::Incoming incoming, LinkState state, asio::any_io_executor blocking,
                                      std::shared_ptr<ConnectionBook> book, std::shared_ptr<RefusalGate> gate,
                                      std::shared_ptr<AnswerLedger> ledger, std::shared_ptr<FollowTally> follows) {
    auto connection = co_await incoming.complete();
    if (!connection) co_return;
    const p2p::PublicKey peer = connection->remote_id();
    const BookEntry entry(book, peer, *connection);
    auto caller = std::make_shared<Caller>();
    caller->address = p2p::address_text(connection->remote_address());
    const StatsEntry booked(state.stats, peer, caller->address);
    caller->stats_id = booked.id();
    const auto ex = co_await asio::this_coro::executor;
    static std::atomic<std::uint64_t> callers{0};
    caller->id = callers.fetch_add(1, std::memory_order_relaxed) + 1;
    caller->gate = std::make_unique<detail::RequestGate>(ex, std::max<std::size_t>(1, state.limits.unlet_streams));
    if (state.trust == TrustMode::device_keys && state.trust_store) {
        // A paired key's calls are whole from the first: its first call may be a large send.
        if (auto view = state.trust_store->view()) {
            caller->let_in = view->is_paired(peer);
        } else {
            auto is_paired = [trust = state.trust_store, peer] { return trust->is_paired(peer); };
            auto paired = co_await run_blocking(blocking, std::move(is_paired));
            caller->let_in = paired && *paired;
        }
    }
    for (;;) {
        auto stream = co_await connection->accept_bi();
        if (!stream) co_return;
        // A strand per stream: the task races operations against each other (awaitable operators), and
        // Asio's parallel group does not survive its sides completing at once on two threads of a
        // multi-threaded runtime (a cancellation then reaches a side that is being torn down).
        asio::co_spawn(
            asio::make_strand(ex),
            stream_task(std::move(*stream), state, peer, blocking, book, entry.id(), caller, gate, ledger, follows),
            asio::detached);
    }
}

}  // namespace

asio::awaitable<Result<p2p::Endpoint>> bind(const LinkConfig& config) {
    auto builder = p2p::Endpoint::builder();
    builder.secret_key(config.secret_key).alpns({std::string(proto::ALPN)}).limits(config.limits);
    if (config.bind_addr) builder.bind_addr(*config.bind_addr);
    auto endpoint = co_await builder.bind();
    if (!endpoint)
        co_return std::unexpected(Error(endpoint.error().code, "bind endpoint: " + endpoint.error().message));
    co_return std::move(*endpoint);
}

namespace {

// No connection's call is being served: a sweep from the watch closes every revoked connection.
constexpr std::uint64_t NO_CURRENT_CALL = UINT64_MAX;

// Tells the trust store of every change to its files, so that its checks answer from memory in between,
// and sweeps the book (device keys) at each, so that an unpair made beside the running host closes its
// phone's connections (and ends their follows) at once rather than at the next call. Events for other files
// cost a stat at the next check: the sweep returns at once when the devices did not change. Ends when the
// descriptor is closed.
asio::awaitable<void> watch_trust_folder(std::shared_ptr<asio::posix::stream_descriptor> events,
                                         std::shared_ptr<TrustStore> trust, std::shared_ptr<ConnectionBook> book) {
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        auto [ec] =
            co_await events->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Told before the changes are taken off the descriptor: a check between the two sees one or the other.
        trust->files_changed();
        for (;;) {
            const ssize_t n = ::read(events->native_handle(), buffer.data(), buffer.size());
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                // A watch that can no longer be read tells nothing: back to a look at the files by every call.
                trust->watching(-1);
                if (book) book->watched(false);
                co_return;
            }
            break;
        }
        if (book) (void)book->sweep(*trust, NO_CURRENT_CALL);
    }
}

// The watch's descriptor, on a strand of its own so that closing it never races its read; null when the
// system gives no watch (the trust files are then looked at by every check, and connections of unpaired
// keys are closed at their next call, which sweeps too).
std::shared_ptr<asio::posix::stream_descriptor> start_watch(const asio::any_io_executor& ex, const LinkState& state,
                                                            std::shared_ptr<TrustStore> trust,
                                                            std::shared_ptr<ConnectionBook> book) {
    auto no_watch = [&state] {
        log(state, LogLevel::warning,
            "no watch of the trust files (" + std::string(std::strerror(errno)) +
                "): every call looks at them, and an unpaired phone's connections close at its next call");
    };
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        no_watch();
        return nullptr;
    }
    for (const auto& folder : trust->watched_folders()) {
        if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
            no_watch();
            ::close(fd);
            return nullptr;
        }
    }
    auto strand = asio::make_strand(ex);
    auto events = std::make_shared<asio::posix::stream_descriptor>(strand, fd);
    trust->watching(fd);
    if (book) book->watched(true);
    asio::co_spawn(strand, watch_trust_folder(events, std::move(trust), std::move(book)), asio::detached);
    return events;
}

// The periodic write of the last-seen times the calls noted (every SEEN_FLUSH_PERIOD, on the blocking pool),
// until the server stops it.
struct SeenFlush {
    explicit SeenFlush(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::atomic<bool> stopped{false};
};

asio::awaitable<void> flush_seen_times(std::shared_ptr<TrustStore> trust, asio::any_io_executor blocking,
                                       std::shared_ptr<SeenFlush> flushes) {
    for (;;) {
        flushes->timer.expires_after(TrustStore::SEEN_FLUSH_PERIOD);
        (void)co_await flushes->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (flushes->stopped.load()) co_return;
        auto flush = [trust] {
            trust->flush_seen();
            return true;
        };
        (void)co_await run_blocking(blocking, std::move(flush));
    }
}

}  // namespace

asio::awaitable<Result<void>> serve(p2p::Endpoint endpoint, LinkState state, asio::any_io_executor blocking) {
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<ConnectionBook> book;
    std::shared_ptr<asio::posix::stream_descriptor> watch;
    const auto gate = std::make_shared<RefusalGate>();
    const auto ledger = std::make_shared<AnswerLedger>(detail::AnswerBudget{state.limits.unacknowledged_per_connection,
                                                                            state.limits.unacknowledged_per_key,
                                                                            state.limits.large_calls_per_key});
    const auto follows = std::make_shared<FollowTally>();
    if (state.trust == TrustMode::device_keys) book = std::make_shared<ConnectionBook>(state.log);
    if (state.trust_store) watch = start_watch(ex, state, state.trust_store, book);
    std::shared_ptr<SeenFlush> seen_flush;
    if (state.trust == TrustMode::device_keys && state.trust_store) {
        // On a strand: the stop cancels the timer from another task.
        const asio::any_io_executor strand = asio::make_strand(ex);
        seen_flush = std::make_shared<SeenFlush>(strand);
        asio::co_spawn(strand, flush_seen_times(state.trust_store, blocking, seen_flush), asio::detached);
    }
    while (auto incoming = co_await endpoint.accept())
        asio::co_spawn(ex, connection_task(std::move(*incoming), state, blocking, book, gate, ledger, follows),
                       asio::detached);
    if (watch) {
        state.trust_store->watching(-1);
        if (book) book->watched(false);
        asio::post(watch->get_executor(), [watch] { watch->close(); });
    }
    if (seen_flush) {
        // The last flush writes every time noted; the host's stop waits for it.
        seen_flush->stopped.store(true);
        asio::post(seen_flush->timer.get_executor(), [seen_flush] { seen_flush->timer.cancel(); });
        auto flush = [trust = state.trust_store] {
            trust->flush_seen(true);
            return true;
        };
        (void)co_await run_blocking(blocking, std::move(flush));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> serve(p2p::Endpoint endpoint, LinkState state) {
    co_return co_await serve(std::move(endpoint), std::move(state), blocking_pool().get_executor());
}

asio::awaitable<void> handle_stream(const LinkState& state, const p2p::PublicKey& peer, p2p::SendStream& send,
                                    p2p::RecvStream& recv, asio::any_io_executor blocking) {
    const std::optional<p2p::PublicKey> key = peer;
    BookPlace none;
    (void)co_await serve_stream(state, key, send, recv, std::move(blocking), none);
}

asio::awaitable<void> handle_stream(const LinkState& state, p2p::SendStream& send, p2p::RecvStream& recv,
                                    asio::any_io_executor blocking) {
    const std::optional<p2p::PublicKey> no_key;
    BookPlace none;
    (void)co_await serve_stream(state, no_key, send, recv, std::move(blocking), none);
}

asio::awaitable<void> handle_stream(const LinkState& state, p2p::SendStream& send, p2p::RecvStream& recv) {
    co_await handle_stream(state, send, recv, blocking_pool().get_executor());
}

}  // namespace qov::host
