#include "control.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <qov/testing/temp_folder.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qov::testing::TempFolder;

// A control socket served on a thread of its own, answering each request line with "echo <line>".
class ControlSocket : public ::testing::Test {
protected:
    void start(std::chrono::steady_clock::duration idle) {
        auto started = qov::tools::ControlServer::start(
            context.get_executor(), qov::tools::control_socket_path(folder.path()),
            [](std::string line) -> asio::awaitable<std::string> { co_return "echo " + line; }, idle);
        ASSERT_TRUE(started) << started.error().message;
        server = *started;
        runner = std::thread([this] { context.run(); });
    }

    void TearDown() override {
        for (int fd : fds) ::close(fd);
        if (server) server->close();
        work.reset();
        if (runner.joinable()) runner.join();
    }

    int connect() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = qov::tools::control_socket_path(folder.path()).string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        fds.push_back(fd);
        return fd;
    }

    // What the host sends until it closes the connection or a line is whole; nullopt when neither happens
    // within a generous limit.
    static std::optional<std::string> read_line_or_end(int fd) {
        std::string text;
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < limit) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            const ssize_t n = ::read(fd, &c, 1);
            if (n <= 0) return text;
            text += c;
            if (c == '\n') return text;
        }
        return std::nullopt;
    }

    TempFolder folder;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::shared_ptr<qov::tools::ControlServer> server;
    std::thread runner;
    std::vector<int> fds;
};

// A connection that never sends a whole request is closed, so idle clients cannot hold the operator's places;
// one that asks in time is answered.
TEST_F(ControlSocket, an_idle_connection_is_closed) {
    start(200ms);
    const int idle = connect();
    ASSERT_EQ(::write(idle, "{\"half", 6), 6);
    EXPECT_EQ(read_line_or_end(idle), std::optional<std::string>(""));

    const int asking = connect();
    ASSERT_EQ(::write(asking, "ping\n", 5), 5);
    EXPECT_EQ(read_line_or_end(asking), std::optional<std::string>("echo ping\n"));
    EXPECT_EQ(read_line_or_end(asking), std::optional<std::string>(""));  // then idle, then closed
}

// Past the limit a connection is told why it is closed instead of being left hanging.
TEST_F(ControlSocket, the_connection_past_the_limit_is_told_too_many_connections) {
    start(60s);
    for (std::size_t i = 0; i < qov::tools::MAX_CONTROL_CONNECTIONS; ++i) {
        const int fd = connect();
        // Answered, so the host has taken this one in before the next comes.
        ASSERT_EQ(::write(fd, "ping\n", 5), 5);
        ASSERT_EQ(read_line_or_end(fd), std::optional<std::string>("echo ping\n"));
    }
    const int extra = connect();
    const auto said = read_line_or_end(extra);
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("\"ok\":false"), std::string::npos) << *said;
    EXPECT_NE(said->find("too many connections"), std::string::npos) << *said;
    EXPECT_EQ(read_line_or_end(extra), std::optional<std::string>(""));
}

}  // namespace
