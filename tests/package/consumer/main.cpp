// Uses the installed libraries as an application would: a spool in a temporary folder, and a host
// endpoint on loopback pinged by a LinkClient dialling the host's parsed address record. Prints OK.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <qov/client/link_client.hpp>
#include <qov/host/link.hpp>
#include <qov/stores/spool.hpp>

#if QOV_CONSUMER_OWN_HOST != 1
#error "the consumer's own target `host` is not the one linked"
#endif

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns 1 so that a caller can report and leave in one statement; main passes it on as the exit
// status.
int fail(const std::string& what) {
    std::cerr << "consumer: " << what << "\n";
    return 1;
}

// Appends one entry, drains it and commits the mark that the drain returned; the depth must then
// be 0. The first failing step ends the round, and main removes the folder either way.
int spool_round(const fs::path& root) {
    auto spool = qov::stores::SpoolStore::open(root);
    if (!spool) return fail("open spool: " + spool.error().message);
    const qov::proto::SpoolEntry entry{.msg_id = "m-1", .ts_ms = 1, .from = "consumer", .kind = "text", .body = "hi"};
    if (auto appended = (*spool)->append("phone", entry); !appended) return fail("append: " + appended.error().message);
    auto drained = (*spool)->drain("phone");
    if (!drained) return fail("drain: " + drained.error().message);
    if (drained->entries.size() != 1 || drained->entries[0] != entry) return fail("drain: not the entry appended");
    if (auto committed = (*spool)->commit("phone", drained->mark); !committed)
        return fail("commit: " + committed.error().message);
    auto depth = (*spool)->depth("phone");
    if (!depth || *depth != 0) return fail("the committed entry is still spooled");
    return 0;
}

// Sets `done` once the ping has been answered or has failed; failure stays empty when it was answered.
asio::awaitable<void> ping_round(asio::io_context& io, std::string& failure, bool& done) {
    const asio::ip::udp::endpoint loopback{asio::ip::make_address_v4("127.0.0.1"), 0};
    // (named: g++ 12, see "Coroutines and g++ 12" in README.md)
    const qov::host::LinkConfig config{
        .token = "t", .secret_key = qov::p2p::SecretKey::generate(), .bind_addr = loopback};
    auto host = co_await qov::host::bind(config);
    if (!host) {
        failure = host.error().message;
        done = true;
        io.stop();
        co_return;
    }
    qov::host::LinkState state;
    state.endpoint = "consumer";
    state.token = "t";
    // Serving runs as its own coroutine on the same io_context, so it can answer while this one
    // waits for the ping. *host is not moved from: node_addr() and close() are still called on it.
    asio::co_spawn(io, qov::host::serve(*host, state), asio::detached);

    auto addr = qov::p2p::NodeAddr::parse(host->node_addr().to_string());
    if (!addr) {
        failure = "parse address: " + addr.error().message;
    } else if (auto client = qov::client::LinkClient::create(io.get_executor(), *addr, "t", {.timeout = 20s}, loopback);
               !client) {
        failure = "create client: " + client.error().message;
    } else {
        if (auto pong = co_await client->ping(); !pong) failure = "ping: " + pong.error().message;
        auto phone = client->endpoint();
        phone.close();
    }
    // Reached after success and after a failure to parse, create the client or ping, so the host
    // is closed in each case.
    host->close();
    done = true;
    // Other work still pending could keep run_for in main going until its limit; stop() makes it
    // return now.
    io.stop();
}

}  // namespace

int main() {
    // The process id keeps runs at the same time apart.
    const fs::path root = fs::temp_directory_path() / ("qov-package-consumer-" + std::to_string(::getpid()));
    const int spooled = spool_round(root);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (spooled != 0) return spooled;

    asio::io_context io;
    std::string failure;
    bool done = false;
    asio::co_spawn(io, ping_round(io, failure, done), asio::detached);
    // This thread alone runs the coroutines, so failure and done need no lock. The 60 s exceed the
    // client's own 20 s timeout, which leaves room for a ping failure to be reported as such.
    io.run_for(60s);
    // Checked before failure, which can also be empty when time ran out.
    if (!done) return fail("no answer in time");
    if (!failure.empty()) return fail(failure);
    std::cout << "OK\n";
    return 0;
}
