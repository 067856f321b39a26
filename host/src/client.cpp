#include <qov/host/client.hpp>

#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <qov/proto/frame.hpp>

namespace qov::host {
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

Error error_answer(std::string message) { return Error(std::error_code(1, answer_category()), std::move(message)); }

// The wire words of the answer kinds, in the order of Response's alternatives.
constexpr std::array<std::string_view, 10> ANSWER_WORDS{
    "paired", "pong", "endpoints", "send-result", "digest", "history", "all-history", "drained", "digest-delta", "error",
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
    if (auto* refused = std::get_if<result::Error>(&answer)) return std::unexpected(error_answer(std::move(refused->message)));
    return fail(errc::invalid_data, "read answer: expected \"" + std::string(ANSWER_WORDS[answer_index<Answer>()]) +
                                        "\", got \"" + std::string(ANSWER_WORDS[answer.index()]) + "\"");
}

struct Opened {
    p2p::Connection connection;
    p2p::BiStream stream;
};

// Connects, opens the call's one stream and writes the request; `step` names the step under way, so a
// time limit that runs out can say where.
asio::awaitable<Result<Opened>> open_and_send(p2p::Endpoint endpoint, p2p::NodeAddr host, Request request,
                                              bool finish, std::string& step) {
    step = "connect";
    auto connection = co_await endpoint.connect(std::move(host), proto::ALPN);
    if (!connection) co_return std::unexpected(at_step(step, connection.error()));
    step = "open stream";
    auto stream = co_await connection->open_bi();
    if (!stream) co_return std::unexpected(at_step(step, stream.error()));
    step = "write request";
    if (auto written = co_await proto::write_frame(stream->send, request); !written)
        co_return std::unexpected(at_step(step, written.error()));
    if (finish) {
        step = "finish request";
        if (auto finished = co_await stream->send.finish(); !finished)
            co_return std::unexpected(at_step(step, finished.error()));
    }
    co_return Opened{std::move(*connection), std::move(*stream)};
}

asio::awaitable<Result<Response>> exchange_once(p2p::Endpoint endpoint, p2p::NodeAddr host, Request request,
                                                std::string& step) {
    auto opened = co_await open_and_send(std::move(endpoint), std::move(host), std::move(request), true, step);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    step = "read answer";
    auto answer = co_await proto::read_frame<Response>(opened->stream.recv);
    if (!answer) co_return std::unexpected(at_step(step, answer.error()));
    // Released, not closed: the receive half first, so the host sees no reset of a stream it has finished.
    { auto recv = std::move(opened->stream.recv); }
    { auto send = std::move(opened->stream.send); }
    { auto released = std::move(opened->connection); }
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
    : endpoint_(std::move(endpoint)), host_(std::move(host)), token_(std::move(token)), options_(options) {}

asio::awaitable<Result<Response>> LinkClient::exchange(Request request) {
    std::string step;
    auto op = exchange_once(endpoint_, host_, std::move(request), step);
    co_return co_await within(options_.timeout, std::move(op), step);
}

template <class Answer>
asio::awaitable<Result<Answer>> LinkClient::call(Request request) {
    auto answer = co_await exchange(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return typed<Answer>(std::move(*answer));
}

// Each request is a named value: g++ 12 destroys some temporaries of a co_await expression twice.

asio::awaitable<Result<result::Paired>> LinkClient::pair(std::string device) {
    Request request = rpc::Pair{token_, std::move(device)};
    co_return co_await call<result::Paired>(std::move(request));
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
    p2p::Connection connection;
    p2p::BiStream stream;
    std::string buffer;  // reused for every delta
};

asio::awaitable<Result<FollowStream>> LinkClient::follow(std::string endpoint) {
    Request request = rpc::DigestFollow{token_, std::move(endpoint)};
    std::string step;
    // The send half stays open: a follow needs nothing more from the phone, which ends it by closing the
    // connection (the host notices at once).
    auto op = open_and_send(endpoint_, host_, std::move(request), false, step);
    auto opened = co_await within(options_.timeout, std::move(op), step);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto open = std::make_unique<FollowStream::Open>();
    open->connection = std::move(opened->connection);
    open->stream = std::move(opened->stream);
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

void FollowStream::close() {
    if (!open_) return;
    open_->connection.close();
    open_.reset();
}

}  // namespace qov::host
