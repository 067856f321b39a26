// Anyone can send datagrams to a listening endpoint's port before any handshake. Each input is sent
// from a plain UDP socket to a listening endpoint; afterwards a genuine client must still connect, so
// whatever state the datagrams left behind neither broke nor blocked the endpoint. LeakSanitizer
// checks at exit that nothing they created outlives the endpoint.
//
// Input: datagrams, each a 2-byte big-endian length and then that many bytes; a short tail is sent as
// one last datagram.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <qov/p2p/endpoint.hpp>

#include "check.hpp"

namespace {

namespace asio = boost::asio;
using qov::p2p::Endpoint;

constexpr std::string_view alpn = "qov-fuzz/0";

asio::awaitable<void> drop_when_done(qov::p2p::Incoming incoming) {
    auto connection = co_await incoming.complete();
    (void)connection;
}

// Takes every connection so that none waits in the endpoint's queue of unaccepted ones.
asio::awaitable<void> accept_all(Endpoint endpoint) {
    while (auto incoming = co_await endpoint.accept()) {
        asio::co_spawn(co_await asio::this_coro::executor, drop_when_done(std::move(*incoming)), asio::detached);
    }
}

asio::awaitable<qov::Result<void>> dial(Endpoint client, qov::p2p::NodeAddr server) {
    auto connection = co_await client.connect(std::move(server), alpn);
    if (!connection) co_return std::unexpected(connection.error());
    co_return qov::Result<void>{};
}

class Rig {
public:
    Rig() : work_(io_.get_executor()), sender_(io_, asio::ip::udp::v4()) {
        const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
        auto server = Endpoint::builder().alpns({std::string(alpn)}).bind_addr(loopback).bind(io_.get_executor());
        FUZZ_CHECK(server.has_value());
        server_ = std::move(*server);
        auto client = Endpoint::builder().bind_addr(loopback).bind(io_.get_executor());
        FUZZ_CHECK(client.has_value());
        client_ = std::move(*client);
        asio::co_spawn(io_, accept_all(server_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Rig() {
        server_.close();
        client_.close();
        server_ = Endpoint();
        client_ = Endpoint();
        work_.reset();
        thread_.join();
    }

    void send(const std::uint8_t* data, std::size_t size) {
        boost::system::error_code ec;
        sender_.send_to(asio::buffer(data, size), server_.local_endpoint(), 0, ec);
    }

    bool genuine_client_connects() {
        auto done = asio::co_spawn(io_, dial(client_, server_.node_addr()), asio::use_future);
        if (done.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return false;
        return done.get().has_value();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::ip::udp::socket sender_;
    Endpoint server_;
    Endpoint client_;
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig rig;
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t len = size - pos;
        if (len >= 2) {
            len = std::min<std::size_t>((std::size_t{data[pos]} << 8) | data[pos + 1], size - pos - 2);
            pos += 2;
        }
        rig.send(data + pos, len);
        pos += len;
    }
    FUZZ_CHECK(rig.genuine_client_connects());
    return 0;
}
