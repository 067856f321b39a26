#pragma once
// The phone's side of the link: one typed operation per call, as a phone app or a command-line tool uses
// it. A client keeps one connection to its host and makes each call on a stream of its own (one request,
// one answer), so only the first call pays for the handshake; calls may be in flight at once, from any
// number of coroutines and threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <qov/client/follow_stream.hpp>
#include <qov/common/error.hpp>
#include <qov/p2p/endpoint.hpp>
#include <qov/p2p/node_addr.hpp>
#include <qov/proto/request.hpp>
#include <qov/proto/response.hpp>

namespace qov::client {

namespace detail {
struct ClientLink;
}

// The kind of an Error that is the host's own `error` answer; its message is the host's text unchanged
// (e.g. "unauthorized"). Every other Error of the client is a failure to reach the host or to read its
// answer, and its message starts with the step that failed ("connect", "open stream", "write request",
// "finish request", "read answer") or says which answer kind came instead of the one expected.
const std::error_category& answer_category() noexcept;
inline bool is_error_answer(const Error& error) noexcept {
    return &error.code.category() == &answer_category();
}

struct LinkClientOptions {
    // Limit on one whole call (for a follow: on opening it), a connect or reconnect included; zero means
    // none. A call that runs out fails with errc::timed_out and the step it was at.
    std::chrono::milliseconds timeout{0};
    // The phone's lasting identity, for `create` to bind its endpoint with: a host that trusts device keys
    // knows a paired phone by it. None: a fresh key for this client.
    std::optional<p2p::SecretKey> key = std::nullopt;
};

// The connection is dialled by the first call and kept for the calls after it; calls made while it is
// being dialled wait for that one dial. A connection that has ended (closed by the host, idle timeout,
// failure) is dialled again by the next call. A call that finds its kept connection gone before any byte
// of its request left is made once more on a fresh connection; one whose request may have reached the
// host fails instead, so that a send or a drain is never repeated behind the caller's back. A host that
// goes without closing the connection (killed, or its network gone) is only noticed at the endpoint's
// idle timeout: calls made meanwhile fail (at their time limit, or at that timeout), and the first one
// after it dials again. Copies of a client share its connection, which closes once the last copy and the
// last FollowStream on it are gone.
class LinkClient {
public:
    // Binds the phone's own endpoint (options.key, else a fresh identity; port 0 on all interfaces unless
    // `bind_addr` is given) on `ex`. The token is sent with every call.
    static Result<LinkClient> create(boost::asio::any_io_executor ex, p2p::NodeAddr host, std::string token,
                                     LinkClientOptions options = {},
                                     std::optional<boost::asio::ip::udp::endpoint> bind_addr = std::nullopt);
    // Uses an endpoint the caller has bound already (several clients may share one).
    LinkClient(p2p::Endpoint endpoint, p2p::NodeAddr host, std::string token, LinkClientOptions options = {});

    // Pairs as `device`. When the host hands over a credential (the answer's token), the client presents it
    // instead of its token from then on.
    boost::asio::awaitable<Result<proto::result::Paired>> pair(std::string device);
    boost::asio::awaitable<Result<proto::result::Pong>> ping();
    boost::asio::awaitable<Result<proto::result::Endpoints>> list_endpoints();
    boost::asio::awaitable<Result<proto::result::SendResult>> send(std::string target, std::string from,
                                                                   std::string json_payload, std::string body);
    boost::asio::awaitable<Result<proto::result::Digest>> digest(std::string endpoint,
                                                                 std::optional<std::uint64_t> after);
    // limit 0: every entry.
    boost::asio::awaitable<Result<proto::result::History>> history(std::string endpoint, std::uint32_t limit);
    boost::asio::awaitable<Result<proto::result::AllHistory>> history_all(std::uint32_t limit);
    // The host removes the entries it handed out once this phone's QUIC stack has acknowledged the whole
    // answer; an answer that is lost brings them again with the next drain.
    boost::asio::awaitable<Result<proto::result::Drained>> drain(std::string device);
    // Opens the follow stream and sends the request; the deltas are read with FollowStream::next.
    boost::asio::awaitable<Result<FollowStream>> follow(std::string endpoint);
    // The same for a request as it stands (its own token included).
    boost::asio::awaitable<Result<FollowStream>> follow(proto::rpc::DigestFollow request);

    // Any request as it stands (its own token included) and whatever the host answers, `error` answers
    // included; fails only when the exchange itself fails.
    boost::asio::awaitable<Result<proto::Response>> exchange(proto::Request request);

    // Closes the kept connection at once (p2p::Connection::acknowledge_and_close): what the host sent is
    // acknowledged first, so that a drain's entries leave its spool, then the CONNECTION_CLOSE goes. For a
    // program that has its answers and is about to exit, which need not wait for the connection to linger
    // or for the host to fall quiet. Calls and follows still under way on it fail; a later call dials again.
    boost::asio::awaitable<void> close();

    const p2p::Endpoint& endpoint() const noexcept { return endpoint_; }
    const p2p::NodeAddr& host() const noexcept { return host_; }
    // Whether the client holds an open connection to the host, which the next call would use without
    // dialling. A connection whose end has not been noticed yet still counts as open.
    bool connected() const;

private:
    template <class Answer>
    boost::asio::awaitable<Result<Answer>> call(proto::Request request);

    p2p::Endpoint endpoint_;
    p2p::NodeAddr host_;
    std::string token_;
    LinkClientOptions options_;
    std::shared_ptr<detail::ClientLink> link_;  // the kept connection, shared with the calls in flight
};

}  // namespace qov::client
