#pragma once
// The digest follow hub: one tool process per followed endpoint, its output lines fanned out to every
// follower of that endpoint through a broadcast channel.

#include "qov/host/broadcast.hpp"

#include <qov/common/error.hpp>
#include <qov/host/log.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qov::host {

// Texts a follow channel holds before a slow follower starts to lose the oldest.
inline constexpr std::size_t FOLLOW_CAPACITY = 256;

// Tool processes a hub runs at once unless told otherwise.
inline constexpr std::size_t DEFAULT_MAX_TOOL_PROCESSES = 64;

// The share of a hub's tool processes that one owner (a phone key) may hold unless told otherwise: a
// quarter, at least one.
std::size_t default_max_processes_per_owner(std::size_t max_processes) noexcept;

// The program `tool` names, resolved as the hub runs it: a name without a slash is looked up on PATH,
// a path is taken as it is and must be an executable file. Fails (std::errc::no_such_file_or_directory) with
// "digest tool \"NAME\" is not installed (not found on PATH)" or "digest tool \"PATH\" is missing or not
// executable".
Result<std::string> find_digest_tool(const std::string& tool);

// The one text followers receive when the tool cannot be started, `description` being the platform's
// reason: {"error":"spawn digest --follow: <description>"}, the description escaped as a JSON string.
std::string spawn_failure_text(std::string_view description);

// One endpoint the hub has a channel for, as status displays show it.
struct FollowedEndpoint {
    std::string endpoint;
    std::size_t followers = 0;             // receivers of its channel now
    bool feed = false;                     // fed by a program (register_feed), not by a tool process
    std::optional<std::int64_t> tool_pid;  // the tool process serving it, while one runs
};

class FollowHub : public std::enable_shared_from_this<FollowHub> {
public:
    // `ex` runs the follower tasks (normally the runtime's multi-threaded executor); `tool` is the path or
    // PATH name of the command-line tool that prints an endpoint's digest updates; at most
    // `max_processes` of its processes run at once, and at most `max_processes_per_owner` of them started
    // for one owner (0: default_max_processes_per_owner). The hub's log lines go to `log`, standard error
    // (log_to_stderr) when empty.
    static std::shared_ptr<FollowHub> create(boost::asio::any_io_executor ex, std::string tool,
                                             std::size_t max_processes = DEFAULT_MAX_TOOL_PROCESSES,
                                             std::shared_ptr<const LogSink> log = {},
                                             std::size_t max_processes_per_owner = 0);

    // A receiver of the endpoint's delta texts. The first follower of an endpoint starts its tool process;
    // later ones share it. The channel closes when the process's output ends (or it cannot start). When
    // the last receiver of a tool's channel goes, the process is stopped at once. A line of output too
    // large for one delta frame is dropped (and logged).
    // Fails (errc::refused, "follow refused: N digest tool processes already running") when the
    // follow would start a process while `max_processes` run already, and ("follow refused: this phone
    // holds N digest tool processes, its most") when `owner` (the follower's key, as text; empty: nobody
    // in particular, never refused for it) started `max_processes_per_owner` that still run; a process
    // counts against the owner whose follow started it for as long as it runs. Fails
    // (std::errc::no_such_file_or_directory, "follow refused: digest tool ... is not installed ...", see
    // find_digest_tool; logged) when the follow would start a process and the tool is not there. Feeds and endpoints
    // whose process runs are always followed.
    boost::asio::awaitable<Result<BroadcastReceiver<std::string>>> subscribe(std::string endpoint,
                                                                             std::string owner = {});

    // A sender whose texts reach every later follower of the endpoint; no process is started for it.
    // Replaces whatever channel the endpoint had.
    boost::asio::awaitable<BroadcastSender<std::string>> register_feed(std::string endpoint);

    // Drops the endpoint's channel, whatever it is: once its feed's own sender is gone too, its followers
    // see the end, and a later follower of the endpoint starts anew.
    boost::asio::awaitable<void> withdraw(std::string endpoint);

    // The endpoints that currently have a channel, in name order.
    boost::asio::awaitable<std::vector<std::string>> endpoints();

    // Hands the texts, in order, to whoever follows the endpoint now, whatever feeds its channel, and returns
    // how many followers that is (0: nobody follows and nothing was sent). Every text is checked first:
    // one that is not UTF-8, holds a line break or cannot fit a delta frame fails the call
    // (errc::invalid_data) and none is sent.
    boost::asio::awaitable<Result<std::size_t>> publish(std::string endpoint, std::vector<std::string> texts);

    // The endpoints that have a channel, in name order, with their followers and tool processes.
    boost::asio::awaitable<std::vector<FollowedEndpoint>> followed();
    // Tool processes running (or about to start) now.
    boost::asio::awaitable<std::size_t> tool_processes();

    const std::string& tool() const noexcept { return tool_; }
    std::size_t max_processes() const noexcept { return max_processes_; }
    std::size_t max_processes_per_owner() const noexcept { return max_per_owner_; }

    FollowHub(const FollowHub&) = delete;
    FollowHub& operator=(const FollowHub&) = delete;

private:
    FollowHub(boost::asio::any_io_executor ex, std::string tool, std::size_t max_processes,
              std::shared_ptr<const LogSink> log, std::size_t max_processes_per_owner);

    // An endpoint's channel, and what status displays are told of it.
    struct Channel {
        BroadcastSender<std::string> sender;
        bool feed = false;
        std::optional<std::int64_t> tool_pid;
    };

    boost::asio::awaitable<void> follow(std::string endpoint, BroadcastSender<std::string> sender, std::string owner);
    boost::asio::awaitable<void> until_unfollowed(const std::string& endpoint,
                                                  const BroadcastSender<std::string>& sender);
    boost::asio::awaitable<bool> retire_if_unfollowed(const std::string& endpoint,
                                                      const BroadcastSender<std::string>& sender);
    boost::asio::awaitable<void> forget(const std::string& endpoint);
    boost::asio::awaitable<void> finish(const std::string& endpoint, const BroadcastSender<std::string>& sender,
                                        bool ran_tool, const std::string& owner);
    boost::asio::awaitable<void> note_tool_pid(const std::string& endpoint, const BroadcastSender<std::string>& sender,
                                               std::optional<std::int64_t> pid);

    boost::asio::any_io_executor ex_;
    // The map's asynchronous lock: every map operation runs on this strand and nowhere else.
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const std::string tool_;
    const std::size_t max_processes_;
    const std::size_t max_per_owner_;
    const std::shared_ptr<const LogSink> log_;
    std::map<std::string, Channel> streams_;
    // Tool processes started and not yet reaped (or about to start); guarded by the strand like the map.
    std::size_t processes_ = 0;
    // Of those, the ones each owner's follows started (owners with none are not kept).
    std::map<std::string, std::size_t, std::less<>> owned_;
};

}  // namespace qov::host
