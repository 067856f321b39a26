#pragma once
// link-host's control socket: a Unix stream socket in the data folder through which the subcommands of a
// second link-host (status, enqueue, publish) ask the running host. One JSON request per line, one JSON
// answer per line, any number of them on one connection, in order. Only the folder's owner can reach it:
// the folder is 0700 and the socket 0600.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <qov/common/error.hpp>

namespace qov::tools {

std::filesystem::path control_socket_path(const std::filesystem::path& data);

// The longest request line a host reads; a longer one is answered with an error and its connection closed.
inline constexpr std::size_t MAX_CONTROL_LINE = 8u << 20;
// Connections a host serves at once; a further one is answered with a "too many connections" error line
// and closed at once.
inline constexpr std::size_t MAX_CONTROL_CONNECTIONS = 64;
// How long a connection may take to send a whole request line (the first, or the next after an answer)
// before the host closes it: idle connections must not hold the places of the operator's commands.
inline constexpr std::chrono::seconds CONTROL_IDLE_TIMEOUT{5};

// Answers one request line with one answer line (neither with its newline).
using ControlHandler = std::function<boost::asio::awaitable<std::string>(std::string request)>;

class ControlServer {
public:
    // Listens on `path`, replacing what is there (the caller holds the data folder's lock, so any socket
    // there is a dead host's). Errors name the path.
    static Result<std::shared_ptr<ControlServer>> start(
        boost::asio::any_io_executor ex, std::filesystem::path path, ControlHandler handler,
        std::chrono::steady_clock::duration idle_timeout = CONTROL_IDLE_TIMEOUT);
    // Stops accepting, ends the open connections and removes the socket file.
    virtual void close() = 0;
    virtual ~ControlServer() = default;
};

// A connection to a running host's control socket, for one program's requests.
class ControlClient {
public:
    // Fails with errc::closed and "no link-host is running on DIR (...)" when nothing listens there.
    static Result<ControlClient> connect(const std::filesystem::path& data,
                                         std::chrono::seconds timeout = std::chrono::seconds(60));
    // Sends the line and waits for the answer line.
    Result<std::string> call(std::string_view request);

    ControlClient(ControlClient&& other) noexcept;
    ControlClient& operator=(ControlClient&& other) noexcept;
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;
    ~ControlClient();

private:
    explicit ControlClient(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::string pending_;  // bytes read past the last answer
};

}  // namespace qov::tools
