#pragma once
// The metrics page: a small HTTP/1.1 server that answers GET /metrics with prometheus_text of a status
// gathered at the moment it is asked. It serves on the host's executor and is bounded in what a client can
// hold: the size of a request's header, the time a request may take to arrive, and the connections open
// at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <qov/common/error.hpp>

#include "status.hpp"

namespace qov::tools {

struct MetricsLimits {
    std::size_t header_bytes = 8 * 1024;             // a request's line and header fields
    std::chrono::milliseconds read_timeout{10'000};  // for a whole request, and for writing its answer
    std::size_t connections = 32;                    // open at once; further ones are closed at once
};

using StatusFn = std::function<boost::asio::awaitable<HostStatus>()>;

// "[ADDRESS:]PORT": a bare port is on 127.0.0.1, so that the page is not offered to the network unless
// an address says so. An IPv6 address is in brackets.
Result<boost::asio::ip::tcp::endpoint> parse_metrics_address(std::string_view text);

// "http://127.0.0.1:9464/metrics", "http://[::1]:9464/metrics".
std::string metrics_url(const boost::asio::ip::tcp::endpoint& where);

class MetricsServer {
public:
    // Listens at `where` (port 0: one the system picks); fails when the address cannot be bound. Clients
    // wait in the backlog until start.
    static Result<std::shared_ptr<MetricsServer>> listen(boost::asio::any_io_executor ex,
                                                         const boost::asio::ip::tcp::endpoint& where,
                                                         MetricsLimits limits = {});

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Starts accepting, with `status` called for each page; the server keeps itself alive until stop.
    void start(StatusFn status);
    // Closes the listening socket and every open connection; safe from any thread, more than once.
    void stop();

    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    struct Impl;

private:
    explicit MetricsServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace qov::tools
