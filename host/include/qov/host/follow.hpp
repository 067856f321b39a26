#pragma once
// The digest follow hub: one tool process per followed endpoint, its output lines fanned out to every
// follower of that endpoint through a broadcast channel.

#include "qov/host/broadcast.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qov::host {

// Texts a follow channel holds before a slow follower starts to lose the oldest.
inline constexpr std::size_t FOLLOW_CAPACITY = 256;

// The one text followers receive when the tool cannot be started, `description` being the platform's
// reason: {"error":"spawn digest --follow: <description>"}, the description escaped as a JSON string.
std::string spawn_failure_text(std::string_view description);

class FollowHub : public std::enable_shared_from_this<FollowHub> {
public:
    // `ex` runs the follower tasks (normally the runtime's multi-threaded executor); `tool` is the path or
    // PATH name of the command-line tool that prints an endpoint's digest updates.
    static std::shared_ptr<FollowHub> create(boost::asio::any_io_executor ex, std::string tool);

    // A receiver of the endpoint's delta texts. The first follower of an endpoint starts its tool process;
    // later ones share it. The channel closes when the process's output ends (or it cannot start).
    boost::asio::awaitable<BroadcastReceiver<std::string>> subscribe(std::string endpoint);

    // A sender whose texts reach every later follower of the endpoint; no process is started for it.
    // Replaces whatever channel the endpoint had.
    boost::asio::awaitable<BroadcastSender<std::string>> register_feed(std::string endpoint);

    // Drops the endpoint's channel, whatever it is: once its feed's own sender is gone too, its followers
    // see the end, and a later follower of the endpoint starts anew.
    boost::asio::awaitable<void> withdraw(std::string endpoint);

    // The endpoints that currently have a channel, in name order.
    boost::asio::awaitable<std::vector<std::string>> endpoints();

    const std::string& tool() const noexcept { return tool_; }

    FollowHub(const FollowHub&) = delete;
    FollowHub& operator=(const FollowHub&) = delete;

private:
    FollowHub(boost::asio::any_io_executor ex, std::string tool);

    boost::asio::awaitable<void> follow(std::string endpoint, BroadcastSender<std::string> sender);
    boost::asio::awaitable<void> forget(const std::string& endpoint);

    boost::asio::any_io_executor ex_;
    // The map's asynchronous lock: every map operation runs on this strand and nowhere else.
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const std::string tool_;
    std::map<std::string, BroadcastSender<std::string>> streams_;
};

}  // namespace qov::host
