/*
 * Forwards datagrams between two peers through one socket, with one background thread that polls,
 * picks the other side by source port and draws random numbers to decide a datagram's fate. The
 * constructor binds the socket before it starts the thread, so address() can be given to the
 * client at once. Tests can change the faults while traffic flows through set_faults(), which
 * shares a mutex with the thread; the counter and the stop flag are atomics. Destruction stops the
 * thread, then closes the socket.
 */
#pragma once
// A UDP relay on loopback that sits between a client and a server and damages the traffic:
// drops, duplicates, reorders and corrupts datagrams, or swallows everything.

#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qov::testing {

// Probabilities are compared with a draw from [0, 1), so 0 never triggers a fault and 1 does
// whenever its check is reached.
struct Faults {
    double drop = 0, duplicate = 0, reorder = 0, corrupt = 0;
    bool black_hole = false;
    bool mute_server = false;  // nothing from the server reaches the client
};

class Relay {
public:
    Relay(boost::asio::ip::udp::endpoint server, Faults faults, unsigned seed = 7)
        : server_(server), faults_(faults), rng_(seed) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("relay bind failed");
        // Port 0 in the bind let the kernel choose a free port, which is read back here for
        // address().
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Relay() {
        stop_ = true;
        // The thread polls for at most 20 ms at a time, so it soon sees the flag; joining first
        // keeps the descriptor open until its last use.
        thread_.join();
        ::close(fd_);
    }
    boost::asio::ip::udp::endpoint address() const { return {boost::asio::ip::address_v4::loopback(), port_}; }
    void set_faults(Faults f) {
        std::lock_guard lock(mu_);
        faults_ = f;
    }
    std::size_t forwarded() const { return forwarded_; }

private:
    struct Held {
        std::vector<char> data;
        sockaddr_in to;
    };

    void send(const std::vector<char>& d, const sockaddr_in& to) {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ++forwarded_;
    }

    void run() {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(server_.port());
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::optional<sockaddr_in> client;
        std::optional<Held> held;
        std::vector<char> buf(65536);
        std::uniform_real_distribution<double> p(0, 1);
        while (!stop_) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) {
                if (held) {  // nothing came to overtake it: let it go
                    send(held->data, held->to);
                    held.reset();
                }
                continue;
            }
            sockaddr_in from{};
            socklen_t len = sizeof from;
            auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            Faults f;
            {
                std::lock_guard lock(mu_);
                f = faults_;
            }
            bool from_server = from.sin_port == server.sin_port;
            // The latest sender whose port is not the server's counts as the client; server
            // datagrams that arrive before there is one are discarded.
            if (!from_server) client = from;
            if (!client) continue;
            sockaddr_in to = from_server ? *client : server;
            if (f.black_hole || (from_server && f.mute_server) || p(rng_) < f.drop) continue;
            std::vector<char> d(buf.begin(), buf.begin() + n);
            if (p(rng_) < f.corrupt) d[std::uniform_int_distribution<std::size_t>(0, d.size() - 1)(rng_)] ^= 0x5a;
            // With A held, B goes out first and A right after it, so the order becomes B, A. Only
            // one datagram is held at a time.
            if (!held && p(rng_) < f.reorder) {
                held = Held{std::move(d), to};
                continue;
            }
            send(d, to);
            if (p(rng_) < f.duplicate) send(d, to);
            if (held) {
                send(held->data, held->to);
                held.reset();
            }
        }
    }

    boost::asio::ip::udp::endpoint server_;
    Faults faults_;
    std::mt19937 rng_;
    std::mutex mu_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> forwarded_{0};
    std::thread thread_;
};

}  // namespace qov::testing
