#include <qov/client/link_client.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <qov/proto/frame.hpp>

namespace qov::client {
namespace {

namespace asio = boost::asio;
namespace rpc = proto::rpc;
namespace result = proto::result;
using proto::Request;
using proto::Response;

// The endpoint library's own default.
constexpr std::chrono::milliseconds HANDSHAKE_LIMIT{10'000};

class AnswerCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "qov.answer"; }
    std::string message(int) const override { return "the host answered with an error"; }
};

Error error_answer(std::string message) {
    return Error(std::error_code(1, answer_category()), std::move(message));
}

// The wire words of the answer kinds, in the order of Response's alternatives.
constexpr std::array<std::string_view, 10> ANSWER_WORDS{
    "paired",  "pong",        "endpoints", "send-result",  "digest",
    "history", "all-history", "drained",   "digest-delta", "error",
};
static_assert(std::variant_size_v<Response::variant> == ANSWER_WORDS.size());

template <class Answer>
std::size_t answer_index() {
    const Response::variant probe{std::in_place_type<Answer>};
    return probe.index();
}

Error at_step(std::string_view step, const Error& error) {
    return Error(error.code, std::string(step) + ": " + error.message);
}

// The answer as the kind the call expects; an `error` answer becomes an error of the answer category.
template <class Answer>
Result<Answer> typed(Response answer) {
    if (auto* wanted = std::get_if<Answer>(&answer)) return std::move(*wanted);
    if (auto* refused = std::get_if<result::Error>(&answer))
        return std::unexpected(error_answer(std::move(refused->message)));
    return fail(errc::invalid_data, "read answer: expected \"" + std::string(ANSWER_WORDS[answer_index<Answer>()]) +
                                        "\", got \"" + std::string(ANSWER_WORDS[answer.index()]) + "\"");
}

// Writes the request's frame, `frame` (its length prefix included); `sent` tells how many of its bytes the
// stream took before a failure.
asio::awaitable<Result<void>> write_request(p2p::SendStream& send, const std::string& frame, std::size_t& sent) {
    auto [ec, n] = co_await asio::async_write(send, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    sent = n;
    if (ec) co_return std::unexpected(Error::from(ec));
    co_return Result<void>{};
}

// The request as one frame; the codec's own limit applies.
Result<std::string> frame_of(const Request& request) {
    std::string frame(4, '\0');
    proto::encode_to(frame, request);
    const std::size_t n = frame.size() - 4;
    if (n > proto::MAX_FRAME_LEN) return fail(errc::invalid_data, "frame too large");
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    return frame;
}

}  // namespace

// The kept connection and the dial under way, shared by the client's copies, its calls in flight and its
// dialling task. `mutex` guards everything below it; nothing is awaited and no handler runs while it is
// held.
struct detail::ClientLink {
    // A connection as a call holds it.
    struct Held {
        p2p::Connection connection;
        std::uint64_t generation = 0;
        bool reused = false;  // kept from an earlier dial, not dialled for the calls waiting now
    };
    using Waiter = asio::any_completion_handler<void(Result<Held>)>;

    ClientLink(p2p::Endpoint endpoint, p2p::NodeAddr host) : endpoint(std::move(endpoint)), host(std::move(host)) {}

    const p2p::Endpoint endpoint;
    const p2p::NodeAddr host;

    std::mutex mutex;
    std::optional<p2p::Connection> kept;
    std::uint64_t generation = 0;  // of `kept`: counts the connections dialled
    bool dialling = false;
    // The calls waiting for the dial under way, each with its number and the executor it resumes on. A list,
    // whose entries never move: Asio 1.81's type-erased handler recurses without end when move-assigned.
    struct Waiting {
        std::uint64_t number;
        Waiter waiter;
        asio::any_io_executor ex;
    };
    std::list<Waiting> waiting;
    std::uint64_t next_waiter = 0;

    // The kept connection while it is open (dropped once it has ended), else nothing.
    std::optional<Held> open_locked() {
        if (kept && kept->closed_reason()) return Held{*kept, generation, true};
        kept.reset();
        return std::nullopt;
    }

    // Whether `held` has ended; if so and it is still the kept one, the client lets go of it, so that the
    // next call dials afresh.
    bool ended(const Held& held) {
        if (held.connection.closed_reason()) return false;
        const std::lock_guard lock(mutex);
        if (generation == held.generation) kept.reset();
        return true;
    }

    // The open kept connection, or the one the dial under way (started here if there is none) makes.
    // Cancelling the wait (the call's time limit) leaves the dial running for the calls after it.
    static asio::awaitable<Result<Held>> acquire(std::shared_ptr<ClientLink> self) {
        std::optional<Held> open;
        {
            const std::lock_guard lock(self->mutex);
            open = self->open_locked();
        }
        if (open) co_return std::move(*open);  // without a trip through the scheduler
        const auto ex = co_await asio::this_coro::executor;
        auto initiate = [self, ex](auto handler) {
            Waiter waiter(std::move(handler));
            std::unique_lock lock(self->mutex);
            if (auto held = self->open_locked()) {
                lock.unlock();
                return complete(ex, std::move(waiter), Result<Held>(std::move(*held)));
            }
            const std::uint64_t number = self->next_waiter++;
            // The slot of the type-erased handler: one assigned before the handler is wrapped never fires.
            auto slot = asio::get_associated_cancellation_slot(waiter);
            if (slot.is_connected())
                slot.assign([weak = std::weak_ptr(self), number](asio::cancellation_type) {
                    if (auto link = weak.lock()) link->give_up(number);
                });
            self->waiting.push_back(Waiting{number, std::move(waiter), ex});
            const bool start = !std::exchange(self->dialling, true);
            lock.unlock();
            if (start) asio::co_spawn(ex, dial(self), asio::detached);
        };
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<Held>)>(std::move(initiate),
                                                                                                   asio::use_awaitable);
    }

    // One dial for every call waiting; a detached task, so no call's cancellation reaches it. The endpoint's
    // handshake limit bounds it, which create() makes no longer than the call limit: a dial that every call
    // has given up on does not outlast them by much.
    static asio::awaitable<void> dial(std::shared_ptr<ClientLink> self) {
        auto endpoint = self->endpoint;
        auto connection = co_await endpoint.connect(self->host, proto::ALPN);
        std::list<Waiting> waiting;
        Result<Held> outcome = std::unexpected(Error());
        {
            const std::lock_guard lock(self->mutex);
            self->dialling = false;
            waiting.swap(self->waiting);
            if (connection) {
                self->kept = *connection;
                outcome = Held{std::move(*connection), ++self->generation, false};
            } else {
                outcome = std::unexpected(std::move(connection.error()));
            }
        }
        for (auto& entry : waiting) complete(entry.ex, std::move(entry.waiter), outcome);
    }

    // A waiter whose call was cancelled: it is answered at once, and the dial goes on without it.
    void give_up(std::uint64_t number) {
        std::unique_lock lock(mutex);
        auto it =
            std::find_if(waiting.begin(), waiting.end(), [number](const Waiting& w) { return w.number == number; });
        if (it == waiting.end()) return;
        std::list<Waiting> gone;
        gone.splice(gone.end(), waiting, it);
        lock.unlock();
        Result<Held> cancelled =
            std::unexpected(Error(std::make_error_code(std::errc::operation_canceled), "cancelled"));
        complete(gone.front().ex, std::move(gone.front().waiter), std::move(cancelled));
    }

    // Resumes the waiting call on its own executor, never inline in the dial's or the canceller's context.
    static void complete(const asio::any_io_executor& ex, Waiter waiter, Result<Held> outcome) {
        asio::post(ex, asio::append(std::move(waiter), std::move(outcome)));
    }
};

namespace {

using detail::ClientLink;
using Held = ClientLink::Held;

// Opens the call's stream on the client's connection and writes the request; `step` names the step under
// way, so a time limit that runs out can say where. A kept connection found gone before any byte of the
// request left is replaced by a fresh one, once; past that point the request may have reached the host.
asio::awaitable<Result<p2p::BiStream>> open_and_send(std::shared_ptr<ClientLink> link, Request request, bool finish,
                                                     std::string& step) {
    auto frame = frame_of(request);
    if (!frame) co_return std::unexpected(at_step("write request", frame.error()));
    for (bool retried = false;; retried = true) {
        step = "connect";
        auto held = co_await ClientLink::acquire(link);
        if (!held) co_return std::unexpected(at_step(step, held.error()));
        const bool may_retry = held->reused && !retried;
        step = "open stream";
        auto stream = co_await held->connection.open_bi();
        if (!stream) {
            if (may_retry && link->ended(*held)) continue;
            co_return std::unexpected(at_step(step, stream.error()));
        }
        step = "write request";
        std::size_t sent = 0;
        if (auto written = co_await write_request(stream->send, *frame, sent); !written) {
            if (sent == 0 && may_retry && link->ended(*held)) continue;
            co_return std::unexpected(at_step(step, written.error()));
        }
        if (finish) {
            step = "finish request";
            if (auto finished = co_await stream->send.finish(); !finished)
                co_return std::unexpected(at_step(step, finished.error()));
        }
        co_return std::move(*stream);
    }
}

// Reads what the host sends after its answer, which it ends at once, up to that end.
asio::awaitable<void> read_to_end(p2p::RecvStream& recv) {
    std::array<char, 256> discarded;
    for (;;) {
        auto [ec, n] = co_await recv.async_read_some(asio::buffer(discarded), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

asio::awaitable<Result<Response>> exchange_once(std::shared_ptr<ClientLink> link, Request request, std::string& step) {
    // A drain's entries leave the host's spool once this side has acknowledged the answer and the stream's end,
    // which may come in a packet after the answer's: the call waits for it, so that a caller that closes the
    // connection at once (LinkClient::close) has acknowledged it.
    const bool to_end = std::holds_alternative<rpc::SpoolDrain>(request);
    auto stream = co_await open_and_send(std::move(link), std::move(request), true, step);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    step = "read answer";
    auto answer = co_await proto::read_frame<Response>(stream->recv);
    if (!answer) co_return std::unexpected(at_step(step, answer.error()));
    if (to_end) co_await read_to_end(stream->recv);
    // Released, not reset, the receive half first, so the host sees no reset of a stream it has finished;
    // and let go rather than stopped when the host's FIN has not come yet: a host that waits for its answer
    // to be acknowledged (a drain) must not take a STOP_SENDING for a lost answer.
    stream->recv.let_go();
    { auto send = std::move(stream->send); }
    co_return std::move(*answer);
}

template <class T>
asio::awaitable<Result<T>> race(std::chrono::milliseconds limit, asio::awaitable<Result<T>> op,
                                const std::string& step) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto race = std::move(op) || std::move(expiry);
    auto first = co_await std::move(race);
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return fail(errc::timed_out, step + ": no answer within " + std::to_string(limit.count()) + " ms");
}

// Runs `op` under the time limit (none when it is zero). When the limit runs out first, `op` is cancelled
// and waited for, so `step` (which it writes) outlives it. The race runs on a strand: Asio's parallel group
// does not survive its two sides completing at once on two threads of a multi-threaded runtime.
template <class T>
asio::awaitable<Result<T>> within(std::chrono::milliseconds limit, asio::awaitable<Result<T>> op,
                                  const std::string& step) {
    if (limit.count() <= 0) co_return co_await std::move(op);
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto raced = race(limit, std::move(op), step);
    co_return co_await asio::co_spawn(strand, std::move(raced), asio::use_awaitable);
}

}  // namespace

const std::error_category& answer_category() noexcept {
    static const AnswerCategory category;
    return category;
}

Result<LinkClient> LinkClient::create(asio::any_io_executor ex, p2p::NodeAddr host, std::string token,
                                      LinkClientOptions options, std::optional<asio::ip::udp::endpoint> bind_addr) {
    auto builder = p2p::Endpoint::builder();
    if (bind_addr) builder.bind_addr(*bind_addr);
    if (options.key) builder.secret_key(*options.key);
    // A connect that is cancelled still waits for the endpoint's handshake limit, so a shorter call limit
    // becomes that limit too.
    if (options.timeout.count() > 0 && options.timeout < HANDSHAKE_LIMIT) builder.handshake_timeout(options.timeout);
    auto endpoint = builder.bind(std::move(ex));
    if (!endpoint) return std::unexpected(Error(endpoint.error().code, "bind: " + endpoint.error().message));
    return LinkClient(std::move(*endpoint), std::move(host), std::move(token), options);
}

LinkClient::LinkClient(p2p::Endpoint endpoint, p2p::NodeAddr host, std::string token, LinkClientOptions options)
    : endpoint_(std::move(endpoint)),
      host_(std::move(host)),
      token_(std::move(token)),
      options_(options),
      link_(std::make_shared<detail::ClientLink>(endpoint_, host_)) {}

bool LinkClient::connected() const {
    if (!link_) return false;  // moved from
    const std::lock_guard lock(link_->mutex);
    return link_->open_locked().has_value();
}

asio::awaitable<void> LinkClient::close() {
    if (!link_) co_return;  // moved from
    std::optional<p2p::Connection> kept;
    {
        const std::lock_guard lock(link_->mutex);
        kept = std::exchange(link_->kept, std::nullopt);
    }
    if (kept) co_await kept->acknowledge_and_close();
}

asio::awaitable<Result<Response>> LinkClient::exchange(Request request) {
    std::string step;
    auto op = exchange_once(link_, std::move(request), step);
    co_return co_await within(options_.timeout, std::move(op), step);
}

template <class Answer>
asio::awaitable<Result<Answer>> LinkClient::call(Request request) {
    auto answer = co_await exchange(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return typed<Answer>(std::move(*answer));
}

// Each request is a named value (named: g++ 12, see "Coroutines and g++ 12" in README.md).

asio::awaitable<Result<result::Paired>> LinkClient::pair(std::string device) {
    Request request = rpc::Pair{token_, std::move(device)};
    auto paired = co_await call<result::Paired>(std::move(request));
    // The host handed the phone a credential of its own: it serves the calls from now on (the pairing code
    // just used is good for nothing else).
    if (paired && paired->token) token_ = *paired->token;
    co_return paired;
}

asio::awaitable<Result<result::Pong>> LinkClient::ping() {
    Request request = rpc::Ping{token_};
    co_return co_await call<result::Pong>(std::move(request));
}

asio::awaitable<Result<result::Endpoints>> LinkClient::list_endpoints() {
    Request request = rpc::ListEndpoints{token_};
    co_return co_await call<result::Endpoints>(std::move(request));
}

asio::awaitable<Result<result::SendResult>> LinkClient::send(std::string target, std::string from,
                                                             std::string json_payload, std::string body) {
    Request request = rpc::Send{token_, std::move(target), std::move(from), std::move(json_payload), std::move(body)};
    co_return co_await call<result::SendResult>(std::move(request));
}

asio::awaitable<Result<result::Digest>> LinkClient::digest(std::string endpoint, std::optional<std::uint64_t> after) {
    Request request = rpc::DigestSnapshot{token_, std::move(endpoint), after};
    co_return co_await call<result::Digest>(std::move(request));
}

asio::awaitable<Result<result::History>> LinkClient::history(std::string endpoint, std::uint32_t limit) {
    Request request = rpc::HistoryFetch{token_, std::move(endpoint), limit};
    co_return co_await call<result::History>(std::move(request));
}

asio::awaitable<Result<result::AllHistory>> LinkClient::history_all(std::uint32_t limit) {
    Request request = rpc::HistoryFetchAll{token_, limit};
    co_return co_await call<result::AllHistory>(std::move(request));
}

asio::awaitable<Result<result::Drained>> LinkClient::drain(std::string device) {
    Request request = rpc::SpoolDrain{token_, std::move(device)};
    co_return co_await call<result::Drained>(std::move(request));
}

struct FollowStream::Open {
    p2p::BiStream stream;
    std::string buffer;  // reused for every delta
};

asio::awaitable<Result<FollowStream>> LinkClient::follow(std::string endpoint) {
    // Not a coroutine of its own: the request goes straight into the other's frame.
    return follow(rpc::DigestFollow{token_, std::move(endpoint)});
}

asio::awaitable<Result<FollowStream>> LinkClient::follow(rpc::DigestFollow call) {
    Request request = std::move(call);
    std::string step;
    // The send half stays open: a follow needs nothing more from the phone, which ends it by resetting the
    // stream (the host notices at once).
    auto op = open_and_send(link_, std::move(request), false, step);
    auto opened = co_await within(options_.timeout, std::move(op), step);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto open = std::make_unique<FollowStream::Open>();
    open->stream = std::move(*opened);
    co_return FollowStream(std::move(open));
}

FollowStream::FollowStream() = default;
FollowStream::FollowStream(std::unique_ptr<Open> open) : open_(std::move(open)) {}
FollowStream::FollowStream(FollowStream&&) noexcept = default;
FollowStream& FollowStream::operator=(FollowStream&&) noexcept = default;
FollowStream::~FollowStream() = default;

asio::awaitable<Result<std::optional<std::string>>> FollowStream::next() {
    if (!open_) co_return std::optional<std::string>{};
    auto frame = co_await proto::read_frame<Response>(open_->stream.recv, open_->buffer);
    if (!frame) {
        // The host finishes the stream after a whole frame when the followed digest ends. The codec
        // reports an end inside a frame the same way, which only a host that breaks the framing causes.
        if (frame.error().code == make_error_code(errc::unexpected_eof)) {
            close();
            co_return std::optional<std::string>{};
        }
        co_return std::unexpected(at_step("read delta", frame.error()));
    }
    auto delta = typed<result::DigestDelta>(std::move(*frame));
    if (!delta) co_return std::unexpected(std::move(delta.error()));
    co_return std::optional<std::string>(std::move(delta->delta));
}

// Both halves, as the host watches either: its reading of the request half fails on the reset, and its
// writing of deltas on the STOP_SENDING.
void FollowStream::close() {
    if (!open_) return;
    open_->stream.send.reset();
    open_->stream.recv.stop();
    open_.reset();
}

}  // namespace qov::client
