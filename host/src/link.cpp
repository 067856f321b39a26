#include <qov/host/link.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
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

#include <qov/host/errors.hpp>
#include <qov/host/follow.hpp>
#include <qov/host/history.hpp>
#include <qov/host/spool.hpp>
#include <qov/host/stats.hpp>
#include <qov/p2p/node_addr.hpp>
#include <qov/proto/errors.hpp>
#include <qov/proto/frame.hpp>

#include "log_text.hpp"

namespace qov::host {
namespace {

namespace rpc = proto::rpc;
namespace result = proto::result;

constexpr std::string_view HOST_VERSION = "1.1.0";

proto::Response error_answer(std::string message) {
    return result::Error{std::move(message)};
}

using detail::append_escaped;

void log(const LinkState& state, LogLevel level, std::string_view line) {
    detail::Logger::write(state.log, level, line);
}

// "<what><name>: <error text>", the name escaped: a store or back-end failed on the phone's behalf.
void log_failure(const LinkState& state, std::string_view what, std::string_view name, const Error& error) {
    std::string line(what);
    append_escaped(line, name);
    line += ": ";
    line += error.message;
    log(state, LogLevel::warning, line);
}

// What a phone is told of a store's failure. The host's paths stay on the host (its log line has them):
// a platform error becomes the failing operation and the platform's own text ("register device: Operation
// not permitted"); the store's own texts, which name their operation, lose the store's folder, so at most
// a file name remains.
std::string phone_text(std::string_view operation, const Error& error, const std::filesystem::path& folder) {
    const auto& category = error.code.category();
    if (category == std::generic_category() || category == std::system_category())
        return std::string(operation) + ": " + error.code.message();
    std::string prefix = folder.string();
    if (!prefix.ends_with('/')) prefix += '/';
    std::string text;
    std::string_view rest = error.message;
    for (std::size_t at; (at = rest.find(prefix)) != std::string_view::npos;) {
        text += rest.substr(0, at);
        rest.remove_prefix(at + prefix.size());
    }
    text += rest;
    return text;
}

// The token the phone must present: the token file's, once there is one, so that a rotation applies from
// the next call.
std::string current_token(const LinkState& state) {
    if (state.trust_store)
        if (auto token = state.trust_store->token()) return std::move(*token);
    return state.token;
}

// Why the call may not go ahead, or nothing when it may. Pair's own credential (the token or a pairing
// code) is checked by pair(), which needs it to bind the key.
std::optional<std::string> refusal(const LinkState& state, const proto::Request& request,
                                   const std::optional<p2p::PublicKey>& peer) {
    const std::string unauthorized(TrustStore::UNAUTHORIZED);
    if (state.trust == TrustMode::token) {
        if (!authorized(current_token(state), request.token())) return unauthorized;
        return std::nullopt;
    }
    if (!state.trust_store || !peer) return unauthorized;
    if (std::holds_alternative<rpc::Pair>(request)) return std::nullopt;
    // The token is not looked at here: a paired key is the phone's credential, and a rotated token must not
    // cut off the phones that paired before it.
    if (!state.trust_store->is_paired(*peer)) return unauthorized;
    if (auto* drain = std::get_if<rpc::SpoolDrain>(&request); drain && !state.trust_store->owns(drain->device, *peer))
        return unauthorized;
    state.trust_store->seen(*peer);
    return std::nullopt;
}

// The Pair answer, or the error whose text the phone is told: the trust store's refusal as it stands
// (host::errc::unauthorized or host::errc::device_taken), or what failed, without the host's paths.
Result<result::Paired> pair(const LinkState& state, const rpc::Pair& request,
                            const std::optional<p2p::PublicKey>& peer) {
    // Only a phone that paired with a single-use code is handed the lasting token: one that presented the
    // token has it already.
    std::optional<std::string> handed_token;
    if (state.trust == TrustMode::device_keys) {
        const std::string token = current_token(state);
        const bool by_token = !token.empty() && authorized(token, request.token);
        std::optional<std::string_view> code;
        if (!by_token) code = request.token;
        if (auto bound = state.trust_store->pair(request.device, *peer, code); !bound) {
            if (bound.error().code.category() == host::category()) return std::unexpected(std::move(bound.error()));
            log_failure(state, "pair device failed for ", request.device, bound.error());
            return fail(bound.error().code, phone_text("pair device", bound.error(), state.trust_store->folder()));
        }
        if (!by_token && !token.empty()) handed_token = token;
    }
    if (auto registered = state.spool->register_device(request.device); !registered) {
        log_failure(state, "register device failed for ", request.device, registered.error());
        return fail(registered.error().code,
                    phone_text("register device", registered.error(), state.spool->directory()));
    }
    std::string line = "paired device ";
    append_escaped(line, request.device);
    log(state, LogLevel::info, line);
    return result::Paired{state.endpoint, std::string(HOST_VERSION), std::move(handed_token)};
}

proto::Response send(const LinkState& state, const rpc::Send& request) {
    const SendOutcome outcome = (*state.send)(request.target, request.from, request.json_payload, request.body);
    const bool success = outcome.is_success();
    if (success) {
        proto::HistoryEntry entry{
            .msg_id = msg_id_of(request.json_payload),
            .ts_ms = now_ms(),
            .dir = proto::Direction::Out,
            .from = request.from,
            .body = request.body,
            .json = request.json_payload,
        };
        // The phone has been served by the back-end either way; a lost history line is only reported.
        if (auto inserted = state.history->insert(request.target, entry); !inserted)
            log_failure(state, "history append failed for ", request.target, inserted.error());
    }
    return result::SendResult{outcome.as_word(), success};
}

template <class T>
proto::Response forward_text(std::expected<std::string, std::string> text) {
    if (!text) return error_answer(std::move(text.error()));
    return T{std::move(*text)};
}

}  // namespace

bool authorized(std::string_view expected, std::string_view presented) noexcept {
    if (expected.size() != presented.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        difference |= static_cast<unsigned char>(expected[i] ^ presented[i]);
        // Hides the accumulator from the optimiser, so it cannot stop at the first difference it sees.
        asm volatile("" : "+r"(difference));
    }
    return difference == 0;
}

proto::Response handle(const LinkState& state, const proto::Request& request) {
    return handle(state, request, std::nullopt);
}

namespace {

// An answer, and whether the phone's credential let the call in (for Pair: whether it paired).
struct Checked {
    bool admitted = false;
    bool unauthorized = false;  // refused for its token, pairing code or key
    proto::Response response;
    std::optional<std::string> device;  // the name the phone's key is paired as, when it was asked for
};

proto::Response answer(const LinkState& state, const proto::Request& request,
                       const std::optional<p2p::PublicKey>& peer) {
    return std::visit(
        [&state, &peer](const auto& call) -> proto::Response {
            using Call = std::decay_t<decltype(call)>;
            if constexpr (std::is_same_v<Call, rpc::Pair>) {
                auto paired = pair(state, call, peer);
                if (!paired) return error_answer(std::move(paired.error().message));
                return std::move(*paired);
            } else if constexpr (std::is_same_v<Call, rpc::Ping>) {
                return result::Pong{};
            } else if constexpr (std::is_same_v<Call, rpc::ListEndpoints>) {
                return forward_text<result::Endpoints>((*state.list_endpoints)());
            } else if constexpr (std::is_same_v<Call, rpc::Send>) {
                return send(state, call);
            } else if constexpr (std::is_same_v<Call, rpc::DigestSnapshot>) {
                return forward_text<result::Digest>((*state.digest)(call.endpoint, call.after));
            } else if constexpr (std::is_same_v<Call, rpc::HistoryFetch>) {
                auto entries = state.history->fetch(call.endpoint, call.limit);
                if (!entries) {
                    log_failure(state, "history fetch failed for ", call.endpoint, entries.error());
                    return error_answer(phone_text("read history", entries.error(), state.history->directory()));
                }
                return result::History{std::move(*entries)};
            } else if constexpr (std::is_same_v<Call, rpc::HistoryFetchAll>) {
                auto endpoints = state.history->fetch_all(call.limit);
                if (!endpoints) {
                    log_failure(state, "history fetch failed for all endpoints", "", endpoints.error());
                    return error_answer(phone_text("read history", endpoints.error(), state.history->directory()));
                }
                return result::AllHistory{std::move(*endpoints)};
            } else {
                static_assert(std::is_same_v<Call, rpc::DigestFollow> || std::is_same_v<Call, rpc::SpoolDrain>);
                return error_answer("stream rpc: handled at transport layer");
            }
        },
        request);
}

Checked checked_answer(const LinkState& state, const proto::Request& request,
                       const std::optional<p2p::PublicKey>& peer) {
    if (auto refused = refusal(state, request, peer))
        return {false, true, error_answer(std::move(*refused)), std::nullopt};
    if (auto* call = std::get_if<rpc::Pair>(&request)) {
        auto paired = pair(state, *call, peer);
        if (paired) return {true, false, std::move(*paired), std::nullopt};
        // A used, expired or unknown pairing code is told UNAUTHORIZED and nothing else.
        const bool unauthorized = paired.error().code == host::errc::unauthorized;
        return {false, unauthorized, error_answer(std::move(paired.error().message)), std::nullopt};
    }
    return {true, false, answer(state, request, peer), std::nullopt};
}

}  // namespace

proto::Response handle(const LinkState& state, const proto::Request& request,
                       const std::optional<p2p::PublicKey>& peer) {
    return checked_answer(state, request, peer).response;
}

boost::asio::thread_pool& blocking_pool() {
    // Jobs block on back-ends and disk flushes rather than on the CPU, so allow more than one per core.
    static boost::asio::thread_pool pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
    return pool;
}

namespace {

namespace asio = boost::asio;

// What a job on the blocking pool gave back: its value, or the description of why it ended abnormally.
template <class T>
struct JobOutcome {
    std::optional<T> value;
    std::string failure;
};

template <class F>
asio::awaitable<JobOutcome<std::invoke_result_t<F&>>> run_job(F job) {
    JobOutcome<std::invoke_result_t<F&>> out;
    try {
        out.value.emplace(job());
    } catch (const std::exception& e) {
        out.failure = e.what();
    } catch (...) {
        out.failure = "unknown failure";
    }
    co_return out;
}

// Runs `job` on the blocking pool and waits for it without holding an I/O thread.
// (Callers pass named jobs: g++ 12 destroys a capturing lambda written inside a co_await expression at
// the wrong address.)
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(asio::any_io_executor pool, F job) {
    JobOutcome<std::invoke_result_t<F&>> outcome;
    try {
        auto on_pool = run_job(std::move(job));
        outcome = co_await asio::co_spawn(pool, std::move(on_pool), asio::use_awaitable);
    } catch (const std::exception& e) {
        outcome.failure = e.what();  // the job never ran to its end (its pool was stopped)
    }
    if (!outcome.value) co_return std::unexpected(std::move(outcome.failure));
    co_return std::move(*outcome.value);
}

// Writes one answer frame; true when it went out. An answer too large for a frame is refused by the codec
// before any byte is written, so the stream is still whole and the phone is told why instead of seeing
// the stream end without an answer.
// The frame's length prefix, which write_frame puts before the body.
constexpr std::uint64_t PREFIX_BYTES = 4;

void count_answer(LinkStats* stats, const proto::Response& answer, const std::string& body) {
    if (!stats) return;
    stats->count_answer(answer);
    stats->add_bytes_out(PREFIX_BYTES + body.size());
}

asio::awaitable<bool> write_answer(p2p::SendStream& send, const proto::Response& answer, LinkStats* stats) {
    std::string body;
    auto written = co_await proto::write_frame(send, answer, body);
    if (written) {
        count_answer(stats, answer, body);
        co_return true;
    }
    if (written.error().code == proto::errc::frame_too_large) {
        const proto::Response too_large = error_answer("frame too large");
        if (co_await proto::write_frame(send, too_large, body)) count_answer(stats, too_large, body);
    }
    co_return false;
}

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

// Reads and drops whatever the phone sends after its request; true when its half ended with its FIN.
asio::awaitable<bool> discard_until_end(p2p::RecvStream& recv) {
    std::array<char, 1024> sink;
    for (;;) {
        auto [ec, n] = co_await recv.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec == asio::error::eof;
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

// Waits for this drain's turn at the device's spool (see SpoolStore::hold).
asio::awaitable<SpoolStore::Hold> take_turn(SpoolStore& spool, std::string_view device) {
    auto initiate = [&spool, device](auto handler) {
        spool.hold(device, [handler = std::move(handler)](SpoolStore::Hold hold) mutable {
            // Granted on whichever thread gave the device up: resume on the drain's own executor.
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, asio::append(std::move(handler), std::move(hold)));
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(SpoolStore::Hold)>(std::move(initiate),
                                                                                                   asio::use_awaitable);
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
    const SpoolStore::Hold turn = co_await take_turn(*spool, device);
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
    const SpoolMark mark = (*drained)->mark;
    const proto::Response answer = result::Drained{std::move((*drained)->entries)};
    if (!co_await write_answer(send, answer, state.stats.get())) co_return;
    if (auto finished = co_await send.finish(); !finished) co_return;
    if (auto received = co_await send.acknowledged(); !received) co_return;

    if (auto committed = spool->commit(device, mark); !committed)
        log_failure(state, "spool commit failed for ", device, committed.error());
}

// How long the host keeps reading a stream it has answered, for the phone's end of the request.
constexpr std::chrono::seconds PHONE_END_WAIT{30};

// A phone may end its request some time after the request frame, even after the answer has arrived.
// Dropping the receive half at once would refuse that end (STOP_SENDING) and fail the phone's call, so
// the host reads on to it, discarding anything further, for a bounded time.
asio::awaitable<void> await_phone_end(p2p::RecvStream& recv) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(co_await asio::this_coro::executor, PHONE_END_WAIT);
    auto reading = discard_until_end(recv);
    auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)co_await (std::move(reading) || std::move(expiry));
}

// "10 s", or "300 ms" for a deadline that is not a whole number of seconds.
std::string describe_duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

struct ReadRequest {
    std::optional<Result<proto::Request>> request;  // nothing: the deadline passed first
    std::uint64_t bytes = 0;                        // the whole frame's, when it was read whole
};

// Reads the request frame, or gives up once the deadline passes.
asio::awaitable<ReadRequest> read_request(p2p::RecvStream& recv, std::chrono::milliseconds deadline) {
    using namespace asio::experimental::awaitable_operators;
    std::string body;
    asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
    auto reading = proto::read_frame<proto::Request>(recv, body);
    auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(reading) || std::move(expiry));
    if (first.index() != 0) co_return ReadRequest{};
    ReadRequest out{std::get<0>(std::move(first))};
    // A frame that was read whole but did not decode came in as much as one that did; a stream that ended
    // or broke inside a frame, or announced one over the limit, counts nothing.
    const auto& request = *out.request;
    if (request || request.error().code == proto::errc::bad_message) out.bytes = PREFIX_BYTES + body.size();
    co_return out;
}

// Tells a phone whose request did not arrive in time why its stream ends, and ends it. A peer that grants
// no flow-control credit cannot hold the stream this way: an answer that is not taken within the deadline
// is given up and the stream reset.
asio::awaitable<void> refuse_late_request(p2p::SendStream& send, std::chrono::milliseconds deadline, LinkStats* stats) {
    using namespace asio::experimental::awaitable_operators;
    const proto::Response late = error_answer("bad frame: request not complete within " + describe_duration(deadline));
    asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
    auto writing = write_answer(send, late, stats);
    auto expiry = limit.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(writing) || std::move(expiry));
    if (first.index() == 0 && std::get<0>(first)) {
        (void)co_await send.finish();
        co_return;
    }
    send.reset();
}

// The server's open connections by phone key, kept only with device keys on, so that the connections of a
// key that is no longer paired can be closed. Only connections that a paired key has used (a call let in,
// or a pairing) are closed: one whose calls were all refused holds nothing to take back, and may be a
// phone about to pair on it. Entries leave with their connection's task, so the book holds no more than
// the endpoint's connection caps let in.
class ConnectionBook {
public:
    explicit ConnectionBook(std::shared_ptr<const LogSink> log) : log_(std::move(log)) {}

    std::uint64_t add(const p2p::PublicKey& key, p2p::Connection connection) {
        const std::lock_guard lock(mutex_);
        const std::uint64_t id = next_id_++;
        open_[key].push_back({id, std::move(connection), false});
        return id;
    }

    void remove(const p2p::PublicKey& key, std::uint64_t id) {
        const std::lock_guard lock(mutex_);
        auto found = open_.find(key);
        if (found == open_.end()) return;
        std::erase_if(found->second, [id](const Entry& entry) { return entry.id == id; });
        if (found->second.empty()) open_.erase(found);
    }

    // The connection's key was let in: from now on it is closed when that key is unpaired.
    void trusted(const p2p::PublicKey& key, std::uint64_t id) {
        const std::lock_guard lock(mutex_);
        if (auto found = open_.find(key); found != open_.end())
            for (auto& entry : found->second)
                if (entry.id == id) entry.trusted = true;
    }

    // Closes the used connections of keys no longer paired, once for each change of the paired devices. The
    // connection `current` (whose call is being served) is left open and true returned when it is one of
    // them: closing it now would lose the answer its phone is about to be given.
    bool sweep(TrustStore& trust, std::uint64_t current) {
        const std::uint64_t generation = trust.generation();
        std::vector<p2p::PublicKey> keys;
        {
            const std::lock_guard lock(mutex_);
            if (swept_ == generation) return false;
            swept_ = generation;
            for (const auto& [key, entries] : open_)
                if (std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.trusted; }))
                    keys.push_back(key);
        }
        bool current_revoked = false;
        std::vector<std::pair<p2p::PublicKey, p2p::Connection>> revoked;
        for (const auto& key : keys) {
            if (trust.is_paired(key)) continue;
            const std::lock_guard lock(mutex_);
            auto found = open_.find(key);
            if (found == open_.end()) continue;
            for (auto& entry : found->second) {
                if (!entry.trusted) continue;
                // Closed once: a later call on it, if any, is refused like any other.
                entry.trusted = false;
                if (entry.id == current)
                    current_revoked = true;
                else
                    revoked.emplace_back(key, entry.connection);
            }
        }
        for (auto& [key, connection] : revoked) close_revoked(key, connection);
        return current_revoked;
    }

    void close(const p2p::PublicKey& key, std::uint64_t id) {
        std::optional<p2p::Connection> connection;
        {
            const std::lock_guard lock(mutex_);
            if (auto found = open_.find(key); found != open_.end())
                for (const auto& entry : found->second)
                    if (entry.id == id) connection = entry.connection;
        }
        if (connection) close_revoked(key, *connection);
    }

private:
    struct Entry {
        std::uint64_t id;
        p2p::Connection connection;
        bool trusted;
    };

    void close_revoked(const p2p::PublicKey& key, p2p::Connection& connection) {
        connection.close(p2p::CLOSE_REFUSED);
        log_(LogLevel::info, "closed a connection of " + key.to_string() + ": the key is no longer paired");
    }

    const detail::Logger log_;
    std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::optional<std::uint64_t> swept_;
    std::unordered_map<p2p::PublicKey, std::vector<Entry>> open_;
};

// Removes a connection from the book however its task ends.
class BookEntry {
public:
    BookEntry(std::shared_ptr<ConnectionBook> book, const p2p::PublicKey& key, const p2p::Connection& connection)
        : book_(std::move(book)), key_(key) {
        if (book_) id_ = book_->add(key_, connection);
    }
    std::uint64_t id() const noexcept { return id_; }
    BookEntry(const BookEntry&) = delete;
    BookEntry& operator=(const BookEntry&) = delete;
    ~BookEntry() {
        if (book_) book_->remove(key_, id_);
    }

private:
    std::shared_ptr<ConnectionBook> book_;
    p2p::PublicKey key_;
    std::uint64_t id_ = 0;
};

// Lines about refused calls and bad frames are the phones' doing, so a flood of such calls must not become
// a flood of the host's log. A bucket of BURST lines lets the first few of an incident through whole (a
// phone with a stale token retrying, a few phones after a rotation), then one line a second keeps the log
// to about half a megabyte an hour however fast the calls come; the calls are still counted in full.
class RefusalGate {
public:
    static constexpr double BURST = 20;
    static constexpr double PER_SECOND = 1;

    // Whether a line may be written now; when it may, how many lines were left out before it.
    std::optional<std::uint64_t> admit() {
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard lock(mutex_);
        const std::chrono::duration<double> elapsed = now - last_;
        last_ = now;
        tokens_ = std::min(BURST, tokens_ + elapsed.count() * PER_SECOND);
        if (tokens_ < 1) {
            ++left_out_;
            return std::nullopt;
        }
        tokens_ -= 1;
        return std::exchange(left_out_, 0);
    }

private:
    std::mutex mutex_;
    double tokens_ = BURST;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    std::uint64_t left_out_ = 0;
};

// The gate of streams served without a server (handle_stream's own callers).
RefusalGate& lone_gate() {
    static RefusalGate gate;
    return gate;
}

// One open connection as its streams see it.
struct Caller {
    std::string address;         // the phone's "IP:PORT"
    std::uint64_t stats_id = 0;  // its entry in LinkStats' book (0: none)
    // Set once a device name has been booked, so that the calls after it take no lock for it.
    std::atomic<bool> identified{false};
};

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
                       std::size_t kind) {
    if (state.stats) state.stats->count_unauthorized();
    std::string line = "unauthorized ";
    line += request_kind_name(kind);
    line += " from " + caller_text(peer, place);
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

// Whether the phone may make the call, and the name its key is paired as when `want_device`. With device
// keys the check reads the trust files and may write a last-seen time, so it runs on the blocking pool.
struct CallCheck {
    std::optional<std::string> refused;
    std::optional<std::string> device;
};

asio::awaitable<CallCheck> check_call(const LinkState& state, const proto::Request& request,
                                      const std::optional<p2p::PublicKey>& peer, asio::any_io_executor blocking,
                                      bool want_device) {
    if (state.trust == TrustMode::token) co_return CallCheck{refusal(state, request, peer), std::nullopt};
    auto job = [&state, &request, &peer, want_device] {
        CallCheck out{refusal(state, request, peer), std::nullopt};
        if (!out.refused && want_device && peer) out.device = state.trust_store->device_of(*peer);
        return out;
    };
    auto checked = co_await run_blocking(std::move(blocking), std::move(job));
    if (!checked) {
        log(state, LogLevel::error, "call check failed: handler died: " + checked.error());
        co_return CallCheck{"handler died: " + checked.error(), std::nullopt};
    }
    co_return std::move(*checked);
}

// How a stream's service ended: with its request answered, or without a request in time.
enum class Served { answered, request_late };

asio::awaitable<Served> serve_stream(const LinkState& state, const std::optional<p2p::PublicKey>& peer,
                                     p2p::SendStream& send, p2p::RecvStream& recv, asio::any_io_executor blocking,
                                     BookPlace& place) {
    LinkStats* const stats = state.stats.get();
    const auto deadline = state.limits.request_deadline;
    auto read = co_await read_request(recv, deadline);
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
    // Any call is a moment to notice an unpair made since the last one, whoever makes it.
    if (place.book && state.trust_store) place.close_after_answer = place.book->sweep(*state.trust_store, place.id);
    const bool streaming =
        std::holds_alternative<rpc::DigestFollow>(*request) || std::holds_alternative<rpc::SpoolDrain>(*request);
    const bool want_device = wants_device_name(state, place, *request);
    if (streaming) {
        // The other kinds are checked by handle() on the blocking pool.
        auto checked = co_await check_call(state, *request, peer, blocking, want_device);
        if (checked.refused) {
            note_unauthorized(state, place, peer, request->index());
            const proto::Response refused = error_answer(std::move(*checked.refused));
            co_await write_answer(send, refused, stats);
            co_return Served::answered;
        }
        if (place.book && peer) place.book->trusted(*peer, place.id);
        identify_after(state, place, *request, checked.device);
    }
    if (auto* follow = std::get_if<rpc::DigestFollow>(&*request)) {
        co_await follow_digest(state, send, recv, std::move(follow->endpoint));
        co_return Served::answered;
    }
    if (auto* drain = std::get_if<rpc::SpoolDrain>(&*request)) {
        co_await drain_spool(state, send, std::move(drain->device), std::move(blocking));
        co_return Served::answered;
    }
    const std::size_t kind = request->index();
    const bool pairing = std::holds_alternative<rpc::Pair>(*request);
    auto job = [state, peer, want_device, request = std::move(*request)] {
        auto checked = checked_answer(state, request, peer);
        if (checked.admitted && want_device && peer) checked.device = state.trust_store->device_of(*peer);
        if (checked.admitted && std::holds_alternative<rpc::Pair>(request))
            checked.device = std::get<rpc::Pair>(request).device;
        return checked;
    };
    auto answer = co_await run_blocking(std::move(blocking), std::move(job));
    if (answer && answer->admitted) {
        if (place.book && peer) place.book->trusted(*peer, place.id);
        if (answer->device) identify(state, place, *answer->device, pairing);
    }
    if (answer && answer->unauthorized) note_unauthorized(state, place, peer, kind);
    if (!answer)
        log(state, LogLevel::error,
            std::string(request_kind_name(kind)) + " call failed: handler died: " + answer.error());
    const proto::Response response =
        answer ? std::move(answer->response) : error_answer("handler died: " + answer.error());
    co_await write_answer(send, response, stats);
    co_return Served::answered;
}

// A stream whose request came too late is over at once: its receiving half is dropped with the task
// (STOP_SENDING), since a phone that could not send a request in time is not waited for any further.
// How long an unpaired key's connection is kept for its phone to acknowledge its last answer.
constexpr std::chrono::seconds REVOKED_ANSWER_WAIT{5};

asio::awaitable<void> stream_task(p2p::BiStream stream, LinkState state, p2p::PublicKey peer,
                                  asio::any_io_executor blocking, std::shared_ptr<ConnectionBook> book,
                                  std::uint64_t book_id, std::shared_ptr<Caller> caller,
                                  std::shared_ptr<RefusalGate> gate) {
    using namespace asio::experimental::awaitable_operators;
    const std::optional<p2p::PublicKey> key = peer;
    BookPlace place{book.get(), book_id, false, caller.get(), gate.get()};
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
    co_await await_phone_end(stream.recv);
}

asio::awaitable<void> connection_task(p2p::Incoming incoming, LinkState state, asio::any_io_executor blocking,
                                      std::shared_ptr<ConnectionBook> book, std::shared_ptr<RefusalGate> gate) {
    auto connection = co_await incoming.complete();
    if (!connection) co_return;
    const p2p::PublicKey peer = connection->remote_id();
    const BookEntry entry(book, peer, *connection);
    auto caller = std::make_shared<Caller>();
    caller->address = p2p::address_text(connection->remote_address());
    const StatsEntry booked(state.stats, peer, caller->address);
    caller->stats_id = booked.id();
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto stream = co_await connection->accept_bi();
        if (!stream) co_return;
        // A strand per stream: the task races operations against each other (awaitable operators), and
        // Asio's parallel group does not survive its sides completing at once on two threads of a
        // multi-threaded runtime (a cancellation then reaches a side that is being torn down).
        asio::co_spawn(asio::make_strand(ex),
                       stream_task(std::move(*stream), state, peer, blocking, book, entry.id(), caller, gate),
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

// Sweeps the book whenever a file of the trust folder is written or replaced, so that an unpair made
// beside the running host closes its phone's connections (and ends their follows) at once rather than at
// the next call. Events for other files cost a stat each: the sweep returns at once when the devices did
// not change. Ends when the descriptor is closed.
asio::awaitable<void> watch_trust_folder(std::shared_ptr<asio::posix::stream_descriptor> events,
                                         std::shared_ptr<TrustStore> trust, std::shared_ptr<ConnectionBook> book) {
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        auto [ec, n] = co_await events->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        (void)book->sweep(*trust, NO_CURRENT_CALL);
    }
}

// The watch's descriptor, on a strand of its own so that closing it never races its read; null when the
// system gives no watch (the connections are then closed at the next call, which sweeps too).
std::shared_ptr<asio::posix::stream_descriptor> start_watch(const asio::any_io_executor& ex, const LinkState& state,
                                                            std::shared_ptr<TrustStore> trust,
                                                            std::shared_ptr<ConnectionBook> book) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        log(state, LogLevel::warning,
            "no watch of the trust files (" + std::string(std::strerror(errno)) +
                "): an unpaired phone's connections close at the next call");
        return nullptr;
    }
    if (::inotify_add_watch(fd, trust->folder().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) < 0) {
        log(state, LogLevel::warning,
            "no watch of the trust files (" + std::string(std::strerror(errno)) +
                "): an unpaired phone's connections close at the next call");
        ::close(fd);
        return nullptr;
    }
    auto strand = asio::make_strand(ex);
    auto events = std::make_shared<asio::posix::stream_descriptor>(strand, fd);
    asio::co_spawn(strand, watch_trust_folder(events, std::move(trust), std::move(book)), asio::detached);
    return events;
}

}  // namespace

asio::awaitable<Result<void>> serve(p2p::Endpoint endpoint, LinkState state, asio::any_io_executor blocking) {
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<ConnectionBook> book;
    std::shared_ptr<asio::posix::stream_descriptor> watch;
    const auto gate = std::make_shared<RefusalGate>();
    if (state.trust == TrustMode::device_keys) {
        book = std::make_shared<ConnectionBook>(state.log);
        if (state.trust_store) watch = start_watch(ex, state, state.trust_store, book);
    }
    while (auto incoming = co_await endpoint.accept())
        asio::co_spawn(ex, connection_task(std::move(*incoming), state, blocking, book, gate), asio::detached);
    if (watch) asio::post(watch->get_executor(), [watch] { watch->close(); });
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
