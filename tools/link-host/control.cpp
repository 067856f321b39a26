/*
 * Serves and calls a line protocol over a Unix stream socket. On the serving side, start() builds
 * a Server whose listen() binds the socket and spawns the accept loop, and that loop spawns a
 * serve() coroutine for each connection it admits, which reads a line, awaits the handler and
 * writes the answer before it reads again. These coroutines and close() share the closed flag and
 * the set of open sockets, and touch them only on one strand, so no mutex is needed. The client
 * side uses plain blocking calls: connect() yields the object whose call() sends a line and waits
 * for the answer.
 */
#include "control.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <qov/proto/codec.hpp>

namespace qov::tools {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

std::filesystem::path control_socket_path(const std::filesystem::path& data) {
    return data / "control.sock";
}

namespace {

std::string answer_error(std::string_view text) {
    std::string out = "{\"ok\":false,\"error\":";
    proto::encode_json_string(out, text);
    return out + "}";
}

// Must be owned by a shared_ptr before listen() runs, because shared_from_this() throws otherwise.
// The coroutines hold such pointers too, so dropping the one start() returned does not stop the
// server; close() does.
class Server final : public ControlServer, public std::enable_shared_from_this<Server> {
public:
    Server(asio::any_io_executor ex, std::filesystem::path path, ControlHandler handler,
           std::chrono::steady_clock::duration idle_timeout)
        : strand_(asio::make_strand(ex)),
          acceptor_(strand_),
          path_(std::move(path)),
          handler_(std::move(handler)),
          idle_timeout_(idle_timeout) {}

    Result<void> listen() {
        const std::string name = path_.string();
        // The name needs room for its terminating null, hence >= here and - 1 in the message: on
        // Linux, where sun_path has 108 bytes, a name of 107 bytes passes and one of 108 is
        // refused.
        if (name.size() >= sizeof(sockaddr_un{}.sun_path))
            return fail(errc::invalid_data, "control socket path " + name + " is too long (" +
                                                std::to_string(name.size()) + " bytes, at most " +
                                                std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) +
                                                "): use a shorter data folder path");
        ::unlink(name.c_str());
        boost::system::error_code ec;
        acceptor_.open(local(), ec);
        // bind() creates the socket file, so the chmod has to follow it; it comes before listen()
        // so that no client can connect while the file still has the mode the umask gave it.
        if (!ec) acceptor_.bind(local::endpoint(name), ec);
        // The folder is the owner's only already; the socket's own mode says so too.
        if (!ec && ::chmod(name.c_str(), 0600) != 0) ec.assign(errno, boost::system::system_category());
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            acceptor_.close();
            return std::unexpected(Error(std::error_code(ec.value(), std::system_category()),
                                         "cannot listen on " + name + ": " + ec.message()));
        }
        asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::detached);
        return {};
    }

    void close() override {
        // Posted to run on the strand, so close() may return before the sockets are shut. The
        // closed_ check makes a second call do nothing, which also keeps it from unlinking a
        // socket that a later server has bound at the same path.
        asio::post(strand_, [self = shared_from_this()] {
            if (self->closed_) return;
            self->closed_ = true;
            boost::system::error_code ignored;
            self->acceptor_.close(ignored);
            for (auto* socket : self->open_) socket->close(ignored);
            ::unlink(self->path_.c_str());
        });
    }

private:
    static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
        for (;;) {
            local::socket socket(self->strand_);
            auto [ec] = co_await self->acceptor_.async_accept(socket, asio::as_tuple(asio::use_awaitable));
            // Looked at before ec, since close() may run after an accept has succeeded but before
            // this coroutine resumes; the new socket then closes with the frame.
            if (self->closed_) co_return;
            if (ec) {
                if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
                continue;  // a client that went away before its turn, or a passing shortage of descriptors
            }
            if (self->open_.size() >= MAX_CONTROL_CONNECTIONS) {
                refuse(socket);
                continue;  // closed as it leaves scope
            }
            asio::co_spawn(self->strand_, serve(self, std::move(socket)), asio::detached);
        }
    }

    // One line on a fresh socket fits its send buffer: written without waiting, so the accept loop never
    // waits on a client that does not read.
    static void refuse(local::socket& socket) {
        static const std::string refused =
            answer_error("too many connections: the host serves " + std::to_string(MAX_CONTROL_CONNECTIONS) +
                         " control connections at once; try again later") +
            "\n";
        boost::system::error_code ignored;
        socket.non_blocking(true, ignored);
        if (!ignored) (void)socket.write_some(asio::buffer(refused), ignored);
    }

    static asio::awaitable<void> serve(std::shared_ptr<Server> self, local::socket socket) {
        // close() reaches the socket through this address, which is valid only while the
        // coroutine's frame lives. The loop below ends with break so that the erase after it is
        // reached first.
        self->open_.insert(&socket);
        std::string buffer;
        // A request line must be whole within the idle timeout (the time an answer takes is not counted).
        asio::steady_timer idle(self->strand_);
        for (;;) {
            using namespace asio::experimental::awaitable_operators;
            idle.expires_after(self->idle_timeout_);
            // The + 1 leaves room for the newline: a line of exactly MAX_CONTROL_LINE bytes still
            // passes, and not_found comes back once the buffer is full with no newline in it.
            auto read = asio::async_read_until(socket, asio::dynamic_buffer(buffer, MAX_CONTROL_LINE + 1), '\n',
                                               asio::as_tuple(asio::use_awaitable));
            auto expired = idle.async_wait(asio::as_tuple(asio::use_awaitable));
            // Neither operation starts before this await, and the first to finish cancels the
            // other. as_tuple turns errors into values, so a failed read also counts as finished
            // and does not wait for the timer.
            auto first = co_await (std::move(read) || std::move(expired));
            if (first.index() == 1) break;  // idle for too long: closed as it leaves scope
            auto [ec, n] = std::get<0>(first);
            if (ec == asio::error::not_found) {
                const std::string refused =
                    answer_error("request longer than " + std::to_string(MAX_CONTROL_LINE) + " bytes") + "\n";
                (void)co_await asio::async_write(socket, asio::buffer(refused), asio::as_tuple(asio::use_awaitable));
                break;
            }
            if (ec) break;
            // n counts through the newline, and the buffer may already hold part of the next
            // request. For {"command":"status"} n is 21: 20 bytes become the line, 21 are erased,
            // and the rest stays for the next read.
            std::string line = buffer.substr(0, n - 1);
            buffer.erase(0, n);
            if (line.ends_with('\r')) line.pop_back();
            // Awaited on the strand that the other connections share, so a handler that blocks its
            // thread instead of suspending holds up all of them.
            std::string answer = co_await self->handler_(std::move(line));
            answer += '\n';
            auto [written, ignored] =
                co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
            if (written) break;
        }
        self->open_.erase(&socket);
    }

    // Has to stay declared above acceptor_, which is constructed from it.
    asio::strand<asio::any_io_executor> strand_;
    local::acceptor acceptor_;
    std::filesystem::path path_;
    ControlHandler handler_;
    std::chrono::steady_clock::duration idle_timeout_;
    bool closed_ = false;            // on the strand
    std::set<local::socket*> open_;  // on the strand
};

}  // namespace

Result<std::shared_ptr<ControlServer>> ControlServer::start(asio::any_io_executor ex, std::filesystem::path path,
                                                            ControlHandler handler,
                                                            std::chrono::steady_clock::duration idle_timeout) {
    auto server = std::make_shared<Server>(std::move(ex), std::move(path), std::move(handler), idle_timeout);
    if (auto listening = server->listen(); !listening) return std::unexpected(listening.error());
    return std::shared_ptr<ControlServer>(std::move(server));
}

Result<ControlClient> ControlClient::connect(const std::filesystem::path& data, std::chrono::seconds timeout) {
    const auto path = control_socket_path(data);
    const std::string name = path.string();
    const auto no_host = [&](int code) {
        return std::unexpected(Error(errc::closed, "no link-host is running on " + data.string() + " (" + name + ": " +
                                                       std::strerror(code) + ")"));
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path)
        return fail(errc::invalid_data, "control socket path " + name + " is too long: use a shorter data folder path");
    std::memcpy(address.sun_path, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(Error(std::error_code(errno, std::system_category()),
                                     std::string("cannot make a socket: ") + std::strerror(errno)));
    // Takes the descriptor over at once, so that the error returns below close it through the
    // destructor.
    ControlClient client(fd);
    // The limit holds for each blocking send or recv, not for a whole call(); zero means no limit.
    const timeval limit{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int code = errno;
        // No socket file, a socket file that nobody listens on, or a data path that runs through
        // something other than a directory: all three are reported as no host running.
        if (code == ENOENT || code == ECONNREFUSED || code == ENOTDIR) return no_host(code);
        return std::unexpected(
            Error(std::error_code(code, std::system_category()), "cannot reach " + name + ": " + std::strerror(code)));
    }
    return client;
}

// The request must hold no newline of its own: the host would take it as two requests, and the
// next call() would read the second answer as its own.
Result<std::string> ControlClient::call(std::string_view request) {
    std::string line(request);
    line += '\n';
    for (std::string_view rest = line; !rest.empty();) {
        // MSG_NOSIGNAL turns a write to a host that has gone away into an EPIPE error instead of a
        // SIGPIPE, which by default ends the program.
        const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return std::unexpected(Error(std::error_code(errno, std::system_category()),
                                         std::string("the host did not take the request: ") + std::strerror(errno)));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    for (;;) {
        // Searched before recv(), since an earlier chunk may have brought more than one line;
        // waiting for new bytes could then time out with the answer already here.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string answer = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return answer;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return fail(errc::timed_out, "the host did not answer in time");
        if (n < 0)
            return std::unexpected(Error(std::error_code(errno, std::system_category()),
                                         std::string("the host's answer was cut off: ") + std::strerror(errno)));
        if (n == 0) return fail(errc::unexpected_eof, "the host closed the control connection without an answer");
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

ControlClient::ControlClient(ControlClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

ControlClient& ControlClient::operator=(ControlClient&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its number. A
    // moved-from client holds -1, so its destructor closes nothing.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

ControlClient::~ControlClient() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace qov::tools
