// The standard-input feed of serve --feed: a thread that reads lines and publishes each one on the feed.

#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "link_host.hpp"

namespace asio = boost::asio;

namespace qov::tools::link_host {

namespace {

// How often a fed line looks again for a follower to take it.
constexpr auto FEED_POLL = std::chrono::milliseconds(5);

}  // namespace

StdinFeed::StdinFeed(std::shared_ptr<host::FollowHub> hub, std::string endpoint,
                     host::BroadcastSender<std::string> sender, asio::any_io_executor ex)
    : hub_(std::move(hub)), endpoint_(std::move(endpoint)), sender_(std::move(sender)), ex_(std::move(ex)) {}

void StdinFeed::start() {
    // Detached: the thread may sit in a read of standard input for as long as the process lives.
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void StdinFeed::stop() {
    host::BroadcastSender<std::string> sender;
    std::shared_ptr<host::FollowHub> hub;
    asio::any_io_executor ex;
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    sender = std::move(sender_);
    hub = std::move(hub_);
    ex = std::move(ex_);
}

void StdinFeed::run() {
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!publish(std::move(line))) return;
        }
    }
    if (!pending.empty() && !publish(std::move(pending))) return;
    finish();
}

bool StdinFeed::publish(std::string line) {
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stopped_) return false;
            if (sender_.receiver_count() > 0) {
                (void)sender_.send(std::move(line));
                return true;
            }
        }
        std::this_thread::sleep_for(FEED_POLL);
    }
}

void StdinFeed::finish() {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    sender_ = {};
    asio::co_spawn(ex_, hub_->withdraw(endpoint_), asio::detached);
}

}  // namespace qov::tools::link_host
