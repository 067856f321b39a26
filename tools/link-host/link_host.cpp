// link-host: runs the host side of the link on a data folder, with demonstration back-ends, so the link
// can be dialled by hand (link-call) or by another QUIC stack.

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <qov/host/follow.hpp>
#include <qov/host/link.hpp>
#include <qov/host/stats.hpp>
#include <qov/host/trust_store.hpp>
#include <qov/p2p/endpoint.hpp>
#include <qov/p2p/key.hpp>
#include <qov/proto/codec.hpp>
#include <qov/proto/frame.hpp>
#include <qov/stores/history.hpp>
#include <qov/stores/spool.hpp>

#include "cli.hpp"
#include "control.hpp"
#include "log_format.hpp"
#include "metrics.hpp"
#include "qr.hpp"
#include "service_notify.hpp"
#include "status.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qov;

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// How long a stopping host waits for answers already being worked out.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(5);
// How often a fed line looks again for a follower to take it.
constexpr auto FEED_POLL = std::chrono::milliseconds(5);

constexpr std::string_view USAGE =
    R"(usage: link-host serve [--data DIR] [--bind ADDRESS:PORT] [--advertise ADDRESS:PORT]...
                       [--name NAME] [--tool PATH]
                       [--max-tools N] [--token-file FILE] [--endpoint NAME]... [--feed ENDPOINT]
                       [--request-deadline SECONDS] [--max-connections N]
                       [--max-connections-per-address N] [--max-connections-per-key N]
                       [--max-streams N] [--trust keys|token] [--metrics [ADDRESS:]PORT]
       link-host pairing [--data DIR] [--token-file FILE] [--rotate] [--show-token] [--qr]
       link-host devices [--data DIR] [--json]
       link-host unpair NAME [--data DIR]
       link-host status [--data DIR] [--json]
       link-host enqueue DEVICE [--data DIR] --from NAME --body TEXT [--kind KIND] [--msg-id ID] [--json JSON]
       link-host enqueue DEVICE [--data DIR] < ENTRY
       link-host publish ENDPOINT [TEXT] [--data DIR]
       link-host --version

serve    runs the host side of the link with the history and spool stores in DIR (default
         ./link-data) and prints one line, "address RECORD": the address record a phone dials.
         The host's identity is the secret key in DIR/secret.key and the pairing token is read
         from DIR/token (or --token-file); both are made on first run, readable by the owner only,
         and never printed by serve. Without --bind it listens on every interface, on the port
         stored in DIR/port: the first run picks a free one and stores it, later runs reuse it
         (and fail, naming it, when it is taken), so a record a phone saved stays good. The
         record then names the addresses of the interfaces that are up, loopback last. --bind
         listens on that address and port for this run only; DIR/port is left as it is.
         --advertise adds an address (an IP address and a port, e.g. a router's port forward)
         at the front of the record; it may be given more than once. --name is the endpoint name
         pairing reports (default link-host). --tool is the command that prints an endpoint's
         digest updates for following (default qov); at most --max-tools of its processes run
         at once (default 64), and a follow that would start one more is refused.
         A stream whose request is not whole within --request-deadline (default 10) is
         answered with an error and closed. Connections past --max-connections in all
         (default 16384), --max-connections-per-address from one IP address (default 4096)
         or --max-connections-per-key from one phone key (default 256) are refused with the
         reason; a phone may have --max-streams calls open at once on one connection (default
         1024), and further ones wait their turn.
         --trust keys (the default): a phone pairs with the token or a pairing code, which
         binds its device name to the phone's key; from then on its key is enough for every
         call but pair, and a drain is served only to its device's key. --trust token: every
         call carries the token and keys are not looked at. Devices, codes and the token are
         read from DIR as they change, so pairing, unpair and --rotate apply to a running host
         from its next call.
         SIGINT or SIGTERM stops it; SIGHUP rereads the token and the paired devices.
         --metrics serves the host's counters and gauges for Prometheus over HTTP at
         http://ADDRESS:PORT/metrics (a bare PORT: on 127.0.0.1 only) and prints
         "metrics URL" after the address line. The log goes to standard error, a line per
         event with its UTC time and level; under systemd's journal, with priority prefixes.
pairing  prints a pairing URI, qov-link:?id=ID&addr=ADDRESS:PORT...&code=CODE, with the
         addresses the last serve printed and a new single-use code, valid 10 minutes
         (link-call --uri URI pair NAME redeems it). --rotate first replaces the token (DIR/token
         or --token-file). --show-token prints "address RECORD" and "token TOKEN" instead; only
         this shows the token. --qr also draws the URI as a QR code.
devices  lists the paired devices: name, key, when paired and when last seen (UTC); --json
         as one JSON object.
unpair   unpairs device NAME: a running host refuses its key from the next call and closes
         its connections.
status   asks the host running on DIR for its state: id, addresses, version and uptime; the
         paired devices with when they were last seen and how many entries wait in their spool;
         the open connections (key, address, device, since when); the followed endpoints with
         their followers and tool processes; and the counters since it started (calls and
         answers by kind, unauthorized calls, bad frames, bytes). --json: as one JSON object.
enqueue  queues a message for DEVICE through the running host's own spool store (a write to the
         spool file beside the host races its drains unless it follows the lock protocol in the
         README); prints the entry's msg_id, made when --msg-id is not given (ts_ms: now). --kind defaults
         to "message"; --json is the entry's JSON document. Without --from and --body, the
         entry is one JSON spool entry on standard input.
publish  publishes TEXT, or each line of standard input as it comes, as a delta to whoever
         follows ENDPOINT on the running host now; fails when it reached nobody.
status, enqueue and publish talk to the host through DIR/control.sock and fail (exit 1) when
no host runs on DIR.

The back-ends of this program are demonstration back-ends, not a gateway: list answers the
endpoints that have history plus those given with --endpoint; send answers "queued" (and the
link records the message in the endpoint's history, as for any successful send); digest
answers {"endpoint":...,"entries":<history entries>,"after":<after or null>}.
--feed ENDPOINT publishes every line read on standard input as a delta to the followers of
ENDPOINT (each line waits until someone follows); when standard input ends, their streams end
and a later follow of ENDPOINT runs the --tool command as for any other endpoint.
)";

int usage_error(std::string_view problem) {
    std::cerr << "link-host: " << problem << "\n\n" << USAGE;
    return EXIT_USAGE;
}

int failed(std::string_view problem) {
    std::cerr << "link-host: " << problem << '\n';
    return EXIT_FAILED;
}

// ---- the data folder's identity files ----

fs::path key_path(const fs::path& data) {
    return data / "secret.key";
}
fs::path token_path(const fs::path& data) {
    return data / "token";
}
fs::path address_path(const fs::path& data) {
    return data / "address";
}
fs::path port_path(const fs::path& data) {
    return data / "port";
}

fs::path lock_path(const fs::path& data) {
    return data / "serve.lock";
}

// Takes the data folder for this process, or says which host has it. Two hosts on one folder would each
// commit spool files over the other's and race for the stored port. The lock is an flock on DIR/serve.lock,
// which holds the owner's pid for the message; the kernel lets it go when the process ends, however it
// ends, so a killed host never leaves the folder locked. The descriptor is kept open, close-on-exec so the
// digest tools the host starts do not hold the lock after it.
Result<int> lock_data_folder(const fs::path& data) {
    const fs::path path = lock_path(data);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const std::error_code ec(errno, std::system_category());
        return std::unexpected(Error(ec, "cannot open " + path.string() + ": " + ec.message()));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        std::string holder;
        char buffer[32];
        if (const auto n = ::pread(fd, buffer, sizeof buffer - 1, 0); n > 0)
            holder.assign(buffer, static_cast<std::size_t>(n));
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
        ::close(fd);
        if (code == EWOULDBLOCK)
            return fail(errc::invalid_data, "another link-host" +
                                                (holder.empty() ? std::string() : " (pid " + holder + ")") +
                                                " is serving " + data.string());
        const std::error_code ec(code, std::system_category());
        return std::unexpected(Error(ec, "cannot lock " + path.string() + ": " + ec.message()));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Should this fail, the lock holds all the same; only a second host's message would lack the pid.
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    return fd;
}

Result<p2p::SecretKey> read_key(const fs::path& path) {
    return tools::read_key_file(path);
}

Result<p2p::SecretKey> load_or_create_key(const fs::path& path) {
    return tools::load_or_create_key_file(path);
}

Result<std::string> read_token(const fs::path& path) {
    auto token = tools::read_secret_file(path);
    if (!token) return std::unexpected(token.error());
    if (token->empty()) return fail(errc::invalid_data, path.string() + " holds no token");
    return token;
}

Result<std::string> load_or_create_token(const fs::path& path) {
    if (!fs::exists(path)) {
        auto token = host::TrustStore::new_token();
        if (!token) return std::unexpected(token.error());
        auto created = tools::create_secret_file(path, *token + "\n");
        if (!created) return std::unexpected(created.error());
    }
    return read_token(path);
}

fs::path address_temporary(const fs::path& path) {
    fs::path temporary = path;
    temporary += ".new";
    return temporary;
}

void remove_address_temporary(const fs::path& path) {
    std::error_code ignored;
    fs::remove(address_temporary(path), ignored);
}

// The address file is public; it is replaced whole so `pairing` never reads half of it.
void write_address_file(const fs::path& path, const std::string& record) {
    const fs::path temporary = address_temporary(path);
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << record << '\n';
        if (!out) return;
    }
    std::error_code ignored;
    fs::rename(temporary, path, ignored);
}

// The port a host on every interface keeps across restarts, so that a record a phone saved stays good.
// Nothing there yet is not an error: the first run picks a port and stores it.
Result<std::optional<std::uint16_t>> read_port_file(const fs::path& path) {
    std::ifstream in(path);
    if (!in) {
        if (!fs::exists(path)) return std::nullopt;
        const std::error_code ec(errno, std::system_category());
        return std::unexpected(Error(ec, "cannot read " + path.string() + ": " + ec.message()));
    }
    std::string line;
    std::getline(in, line);
    const auto port = tools::parse_number(line, 65535);
    if (!port || *port == 0)
        return fail(errc::invalid_data,
                    path.string() + " does not hold a port number from 1 to 65535; delete it to take a new port");
    return static_cast<std::uint16_t>(*port);
}

// Replaced whole, like the address file: a host killed mid-write must not leave a torn port for the next.
Result<void> write_port_file(const fs::path& path, std::uint16_t port) {
    const fs::path temporary = address_temporary(path);
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << '\n';
        out.close();
        if (!out) {
            const std::error_code ec(errno, std::system_category());
            return std::unexpected(Error(ec, "cannot write " + temporary.string() + ": " + ec.message()));
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) return std::unexpected(Error(ec, "cannot store the port in " + path.string() + ": " + ec.message()));
    return {};
}

std::optional<std::string> read_address_file(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line) || line.empty()) return std::nullopt;
    return line;
}

// ---- demonstration back-ends ----

std::string json_string(std::string_view text) {
    std::string out;
    proto::encode_json_string(out, text);
    return out;
}

host::LinkState demo_state(std::string name, std::string token, std::shared_ptr<stores::HistoryStore> history,
                           std::shared_ptr<stores::SpoolStore> spool, std::shared_ptr<host::FollowHub> follow,
                           std::vector<std::string> extra_endpoints) {
    host::LinkState state;
    state.endpoint = std::move(name);
    state.token = std::move(token);
    state.list_endpoints = std::make_shared<const host::ListEndpointsFn>(
        [history, extra = std::move(extra_endpoints)]() -> std::expected<std::string, std::string> {
            auto stems = history->endpoint_stems();
            if (!stems) return std::unexpected(stems.error().message);
            std::set<std::string> names(stems->begin(), stems->end());
            names.insert(extra.begin(), extra.end());
            std::string json = "{\"endpoints\":[";
            const char* separator = "";
            for (const auto& name : names) {
                json += separator;
                json += json_string(name);
                separator = ",";
            }
            json += "]}";
            return json;
        });
    state.send = std::make_shared<const host::SendFn>([](std::string_view, std::string_view, std::string_view,
                                                         std::string_view) { return host::SendOutcome::queued(); });
    state.digest = std::make_shared<const host::DigestFn>(
        [history](std::string_view endpoint,
                  std::optional<std::uint64_t> after) -> std::expected<std::string, std::string> {
            auto entries = history->fetch(endpoint, 0);
            if (!entries) return std::unexpected(entries.error().message);
            return "{\"endpoint\":" + json_string(endpoint) + ",\"entries\":" + std::to_string(entries->size()) +
                   ",\"after\":" + (after ? std::to_string(*after) : std::string("null")) + "}";
        });
    state.history = std::move(history);
    state.spool = std::move(spool);
    state.follow = std::move(follow);
    return state;
}

// ---- the standard-input feed ----

// Lines from standard input, published on one endpoint's feed by a thread of their own (a blocking read
// of standard input works for pipes, terminals and plain files alike). Everything the thread shares with
// the runtime is behind `mutex`, and `stop` takes it all away before the runtime goes.
class StdinFeed : public std::enable_shared_from_this<StdinFeed> {
public:
    StdinFeed(std::shared_ptr<host::FollowHub> hub, std::string endpoint, host::BroadcastSender<std::string> sender,
              asio::any_io_executor ex)
        : hub_(std::move(hub)), endpoint_(std::move(endpoint)), sender_(std::move(sender)), ex_(std::move(ex)) {}

    void start() {
        // Detached: the thread may sit in a read of standard input for as long as the process lives.
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    }

    // Takes the hub, the executor and the sender away, so a thread still blocked in its read holds nothing
    // of the runtime's when that goes.
    void stop() {
        host::BroadcastSender<std::string> sender;
        std::shared_ptr<host::FollowHub> hub;
        asio::any_io_executor ex;
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        sender = std::move(sender_);
        hub = std::move(hub_);
        ex = std::move(ex_);
    }

private:
    void run() {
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

    // Waits for a follower, then hands the line to every follower there is; false once stopped.
    bool publish(std::string line) {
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

    // The hub holds a copy of the feed's sender; with both gone the followers see their stream end.
    void finish() {
        const std::lock_guard lock(mutex_);
        if (stopped_) return;
        sender_ = {};
        asio::co_spawn(ex_, hub_->withdraw(endpoint_), asio::detached);
    }

    std::shared_ptr<host::FollowHub> hub_;
    std::string endpoint_;
    std::mutex mutex_;
    bool stopped_ = false;
    host::BroadcastSender<std::string> sender_;
    asio::any_io_executor ex_;
};

// ---- giving memory back ----

// glibc keeps what the threads of a burst freed in their own arenas, for those arenas' later use only: after
// thousands of streams or connections the host would hold hundreds of MiB it no longer uses, for good. A
// thread of its own looks once a second and, when the host is not using more than a second before and
// holds far more than it uses, hands the free pages back (malloc_trim). Under a steady load the heap in use
// keeps moving and little is freed for long, so this rarely runs then; it costs a walk of the arenas'
// free lists when it does.
class MemoryReturner {
public:
    MemoryReturner() : thread_([this] { run(); }) {}
    ~MemoryReturner() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    MemoryReturner(const MemoryReturner&) = delete;
    MemoryReturner& operator=(const MemoryReturner&) = delete;

private:
    static constexpr auto PERIOD = std::chrono::seconds(1);
    // What the host may hold beyond its heap in use without a trim: its code, libraries and thread stacks,
    // and a working margin of free heap.
    static constexpr std::size_t SLACK = 16u << 20;

    static std::size_t resident_bytes() {
        std::ifstream statm("/proc/self/statm");
        std::size_t size = 0, resident = 0;
        if (!(statm >> size >> resident)) return 0;
        return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    }

    void run() {
        std::size_t last_in_use = SIZE_MAX;
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, PERIOD, [this] { return stopping_; })) {
            const struct mallinfo2 info = ::mallinfo2();
            const std::size_t in_use = info.uordblks + info.hblkhd;
            if (in_use <= last_in_use && resident_bytes() > in_use + SLACK) ::malloc_trim(0);
            last_in_use = in_use;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// ---- what the running host reports of itself ----

std::int64_t wall_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Where a status is gathered from; everything but the files is read in memory.
struct StatusSources {
    std::string id;
    std::vector<std::string> addresses;
    std::shared_ptr<host::TrustStore> trust;
    std::shared_ptr<stores::SpoolStore> spool;
    std::shared_ptr<host::FollowHub> hub;
    std::shared_ptr<host::LinkStats> stats;
    asio::any_io_executor blocking;  // the device and spool files are read there
};

asio::awaitable<tools::HostStatus> gather_status(const StatusSources& sources) {
    tools::HostStatus status;
    status.id = sources.id;
    status.addresses = sources.addresses;
    status.version = QOV_VERSION;
    status.started_ms = wall_ms(sources.stats->started());
    status.counters = sources.stats->counters();
    status.connections = sources.stats->connections();
    status.followed = co_await sources.hub->followed();
    status.tool_processes = co_await sources.hub->tool_processes();
    status.max_tool_processes = sources.hub->max_processes();
    status.devices = co_await asio::co_spawn(
        sources.blocking,
        [&sources]() -> asio::awaitable<std::vector<tools::HostStatus::Device>> {
            std::vector<tools::HostStatus::Device> out;
            auto devices = sources.trust->devices();
            if (!devices) co_return out;
            for (const auto& d : *devices) {
                tools::HostStatus::Device device{d.name, d.key.to_string(), d.paired_ms, d.last_seen_ms, std::nullopt};
                if (auto depth = sources.spool->depth(d.name)) device.spool_depth = *depth;
                out.push_back(std::move(device));
            }
            std::ranges::sort(out, {}, &tools::HostStatus::Device::name);
            co_return out;
        },
        asio::use_awaitable);
    status.now_ms = wall_ms(std::chrono::system_clock::now());
    co_return status;
}

// ---- the control socket's requests ----

std::string control_error(std::string_view text) {
    std::string out = "{\"ok\":false,\"error\":";
    proto::encode_json_string(out, text);
    return out + "}";
}

// A message id for an entry queued without one: 128 random bits, so that ids from different runs and
// hosts never meet.
std::string new_msg_id() {
    static std::mutex mutex;
    static std::random_device device;
    static std::seed_seq seed{device(), device(), device(), device()};
    static std::mt19937_64 engine(seed);
    const std::lock_guard lock(mutex);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    for (int word = 0; word < 2; ++word) {
        auto bits = engine();
        for (int i = 0; i < 16; ++i, bits >>= 4) id += HEX[bits & 0xf];
    }
    return id;
}

const boost::json::string* string_member(const boost::json::object& request, std::string_view name) {
    const auto* value = request.if_contains(name);
    return value ? value->if_string() : nullptr;
}

// {"command":"enqueue","device":D,"entry":{SpoolEntry}}: the entry goes through the host's own store, so
// it can never race a drain's commit. A missing msg_id is made, a missing (zero) ts_ms is now.
asio::awaitable<std::string> control_enqueue(const boost::json::object& request, const StatusSources& sources) {
    const auto* device = string_member(request, "device");
    if (!device || device->empty()) co_return control_error("enqueue needs \"device\", a non-empty string");
    const auto* entry_value = request.if_contains("entry");
    if (!entry_value || !entry_value->is_object())
        co_return control_error("enqueue needs \"entry\", a spool entry object");
    boost::json::object given = entry_value->get_object();
    if (!given.contains("ts_ms")) given["ts_ms"] = wall_ms(std::chrono::system_clock::now());
    auto entry = proto::decode<proto::SpoolEntry>(boost::json::serialize(given));
    if (!entry) co_return control_error("entry: " + entry.error().message);
    if (!entry->msg_id) entry->msg_id = new_msg_id();
    auto appended = co_await asio::co_spawn(
        sources.blocking,
        [&]() -> asio::awaitable<Result<void>> { co_return sources.spool->append(std::string_view(*device), *entry); },
        asio::use_awaitable);
    if (!appended) co_return control_error("enqueue for " + std::string(*device) + ": " + appended.error().message);
    std::string out = "{\"ok\":true,\"msg_id\":";
    proto::encode_json_string(out, *entry->msg_id);
    co_return out + "}";
}

// {"command":"publish","endpoint":E,"deltas":[text,...]}: to whoever follows E now.
asio::awaitable<std::string> control_publish(const boost::json::object& request, const StatusSources& sources) {
    const auto* endpoint = string_member(request, "endpoint");
    if (!endpoint || endpoint->empty()) co_return control_error("publish needs \"endpoint\", a non-empty string");
    const auto* deltas = request.if_contains("deltas");
    if (!deltas || !deltas->is_array()) co_return control_error("publish needs \"deltas\", an array of strings");
    std::vector<std::string> texts;
    for (const auto& delta : deltas->get_array()) {
        if (!delta.is_string()) co_return control_error("publish needs \"deltas\", an array of strings");
        texts.emplace_back(delta.get_string());
    }
    auto reached = co_await sources.hub->publish(std::string(*endpoint), std::move(texts));
    if (!reached) co_return control_error(reached.error().message);
    co_return "{\"ok\":true,\"followers\":" + std::to_string(*reached) + "}";
}

asio::awaitable<std::string> control_request(std::string line, std::shared_ptr<const StatusSources> sources) {
    boost::system::error_code ec;
    const boost::json::value parsed = boost::json::parse(line, ec);
    if (ec || !parsed.is_object()) co_return control_error("a request is one JSON object on one line");
    const auto& request = parsed.get_object();
    const auto* command = string_member(request, "command");
    if (!command) co_return control_error("a request needs \"command\": status, enqueue or publish");
    if (*command == "status") {
        const auto status = co_await gather_status(*sources);
        std::string out = "{\"ok\":true,\"status\":" + tools::status_json(status);
        if (const auto* text = request.if_contains("text"); text && text->is_bool() && text->get_bool()) {
            out += ",\"text\":";
            proto::encode_json_string(out, tools::status_text(status));
        }
        co_return out + "}";
    }
    if (*command == "enqueue") co_return co_await control_enqueue(request, *sources);
    if (*command == "publish") co_return co_await control_publish(request, *sources);
    co_return control_error("unknown command \"" + std::string(*command) + "\": status, enqueue or publish");
}

// ---- serve ----

struct ServeConfig {
    fs::path data;
    std::optional<asio::ip::udp::endpoint> bind_addr;
    std::optional<std::uint16_t> stored_port;         // from DIR/port; only without --bind
    std::vector<asio::ip::udp::endpoint> advertised;  // named first in the record
    std::string name;
    std::string tool;
    std::size_t max_tools = host::DEFAULT_MAX_TOOL_PROCESSES;
    std::optional<fs::path> token_file;
    std::vector<std::string> extra_endpoints;
    std::optional<std::string> feed;
    host::LinkLimits link_limits;
    p2p::ConnectionLimits connection_limits;
    host::TrustMode trust = host::TrustMode::device_keys;
    std::optional<asio::ip::tcp::endpoint> metrics;
    std::shared_ptr<const host::LogSink> log;  // the library's lines and the running host's own
};

void log_event(const ServeConfig& config, host::LogLevel level, std::string_view message) {
    (*config.log)(level, message);
}

// The metrics server gathers on its own time, possibly after run_host's frame is gone: it owns its sources.
asio::awaitable<tools::HostStatus> gather_owned(std::shared_ptr<const StatusSources> sources) {
    co_return co_await gather_status(*sources);
}

// The token a running host checks, and the one pairing --rotate replaces.
fs::path token_file_of(const fs::path& data, const std::optional<fs::path>& token_file) {
    return token_file ? *token_file : token_path(data);
}

Result<std::shared_ptr<host::TrustStore>> open_trust(const fs::path& data, const std::optional<fs::path>& token_file) {
    return host::TrustStore::open(data, host::TrustOptions{token_file_of(data, token_file), {}});
}

// Binds and serves until a stop signal closes the endpoint. `feed_out` receives the feed so that the
// caller can stop it before the runtime goes.
asio::awaitable<Result<void>> run_host(const ServeConfig& config, p2p::SecretKey key, std::string token,
                                       asio::any_io_executor blocking, std::shared_ptr<StdinFeed>& feed_out) {
    const auto ex = co_await asio::this_coro::executor;
    auto history = stores::HistoryStore::open(config.data);
    if (!history) co_return std::unexpected(history.error());
    auto spool = stores::SpoolStore::open(config.data);
    if (!spool) co_return std::unexpected(spool.error());
    auto hub = host::FollowHub::create(ex, config.tool, config.max_tools);
    auto trust = open_trust(config.data, config.token_file);
    if (!trust) co_return std::unexpected(trust.error());

    // The host's own endpoint: `bind`'s settings plus the address to listen on.
    auto builder = p2p::Endpoint::builder();
    builder.secret_key(std::move(key)).alpns({std::string(proto::ALPN)}).limits(config.connection_limits);
    if (config.bind_addr) builder.bind_addr(*config.bind_addr);
    if (config.stored_port) builder.port(*config.stored_port);
    auto endpoint = co_await builder.bind();
    if (!endpoint && config.stored_port) {
        const bool taken = endpoint.error().code == std::errc::address_in_use;
        co_return std::unexpected(Error(
            endpoint.error().code, "port " + std::to_string(*config.stored_port) + " stored in " +
                                       port_path(config.data).string() +
                                       (taken ? " is in use: " : " cannot be bound: ") + endpoint.error().message +
                                       " (stop what holds it, give --bind, or delete the file to take a new port)"));
    }
    if (!endpoint)
        co_return std::unexpected(Error(endpoint.error().code, "bind endpoint: " + endpoint.error().message));
    if (!config.bind_addr && !config.stored_port) {
        if (auto stored = write_port_file(port_path(config.data), endpoint->local_endpoint().port()); !stored) {
            endpoint->close();
            co_return std::unexpected(stored.error());
        }
    }
    // Bound before the address goes out, so that a taken metrics port fails the start with nothing printed.
    std::shared_ptr<tools::MetricsServer> metrics;
    if (config.metrics) {
        auto listening = tools::MetricsServer::listen(ex, *config.metrics);
        if (!listening) {
            endpoint->close();
            co_return std::unexpected(listening.error());
        }
        metrics = std::move(*listening);
    }

    if (config.feed) {
        auto sender = co_await hub->register_feed(*config.feed);
        feed_out = std::make_shared<StdinFeed>(hub, *config.feed, std::move(sender), ex);
        feed_out->start();
    }

    // Watched before the address goes out: whoever read it may stop the host at once.
    asio::signal_set signals(ex, SIGINT, SIGTERM);
    signals.async_wait([closing = *endpoint](const boost::system::error_code& ec, int) mutable {
        if (ec) return;
        tools::notify_stopping();
        closing.close();
    });
    // SIGHUP, which would end the process, rereads what may change while the host runs (the token and the
    // paired devices) instead. The host rereads both by itself when their files change; this makes it happen
    // now, and keeps a host whose terminal went away running.
    asio::signal_set reload(ex, SIGHUP);
    std::function<void(const boost::system::error_code&, int)> on_reload;
    on_reload = [&reload, &on_reload, &config, store = *trust](const boost::system::error_code& ec, int) {
        if (ec) return;
        tools::notify_reloading();
        (void)store->token();
        if (auto devices = store->devices(); devices)
            log_event(config, host::LogLevel::info,
                      "SIGHUP: token and devices reread, " + std::to_string(devices->size()) + " paired");
        else
            log_event(config, host::LogLevel::warning, "SIGHUP: devices not reread: " + devices.error().message);
        tools::notify_reloaded();
        reload.async_wait(on_reload);
    };
    reload.async_wait(on_reload);
    // The operator's addresses first: they were named for phones that the listed ones do not reach.
    p2p::NodeAddr addr = endpoint->node_addr();
    std::vector<asio::ip::udp::endpoint> addresses = config.advertised;
    for (const auto& a : addr.direct_addresses)
        if (std::ranges::find(addresses, a) == addresses.end()) addresses.push_back(a);
    addr.direct_addresses = std::move(addresses);

    auto stats = std::make_shared<host::LinkStats>();
    StatusSources sources{addr.id.to_string(), {}, *trust, *spool, hub, stats, blocking};
    for (const auto& a : addr.direct_addresses) sources.addresses.push_back(p2p::address_text(a));
    const auto owned_sources = std::make_shared<const StatusSources>(sources);

    auto control = tools::ControlServer::start(
        ex, tools::control_socket_path(config.data),
        [owned_sources](std::string line) { return control_request(std::move(line), owned_sources); });
    if (!control) {
        endpoint->close();
        co_return std::unexpected(control.error());
    }

    // The address goes out last: whoever reads it may ask the control socket or the metrics page at once.
    const std::string record = addr.to_string();
    write_address_file(address_path(config.data), record);
    std::cout << "address " << record << '\n';
    if (metrics) std::cout << "metrics " << tools::metrics_url(metrics->local_endpoint()) << '\n';
    std::cout << std::flush;
    if (metrics) metrics->start([owned_sources] { return gather_owned(owned_sources); });
    tools::notify_ready("address " + record);

    auto state = demo_state(config.name, std::move(token), *history, *spool, hub, config.extra_endpoints);
    state.limits = config.link_limits;
    state.trust = config.trust;
    state.trust_store = std::move(*trust);
    state.stats = stats;
    state.log = config.log;
    auto served = co_await host::serve(std::move(*endpoint), std::move(state), blocking);
    if (metrics) metrics->stop();
    signals.cancel();
    reload.cancel();
    (*control)->close();
    co_return served;
}

int serve_command(const tools::Args& args) {
    if (!args.positionals.empty()) return usage_error("serve takes no operands");
    ServeConfig config;
    config.data = args.value("data").value_or("link-data");
    config.name = args.value("name").value_or("link-host");
    config.tool = args.value("tool").value_or("qov");
    config.extra_endpoints = args.values("endpoint");
    if (auto file = args.value("token-file")) config.token_file = *file;
    if (args.values("feed").size() > 1) return usage_error("--feed is given once: standard input feeds one endpoint");
    config.feed = args.value("feed");
    if (auto text = args.value("trust")) {
        if (*text == "keys")
            config.trust = host::TrustMode::device_keys;
        else if (*text == "token")
            config.trust = host::TrustMode::token;
        else
            return usage_error("--trust: keys or token, not \"" + *text + "\"");
    }
    if (auto text = args.value("max-tools")) {
        const auto max = tools::parse_number(*text, 1'000'000);
        if (!max || *max == 0) return usage_error("--max-tools: a number from 1 to 1000000, not \"" + *text + "\"");
        config.max_tools = static_cast<std::size_t>(*max);
    }
    if (auto text = args.value("request-deadline")) {
        const auto seconds = tools::parse_number(*text, 86'400);
        if (!seconds || *seconds == 0)
            return usage_error("--request-deadline: a number of seconds from 1 to 86400, not \"" + *text + "\"");
        config.link_limits.request_deadline = std::chrono::seconds(*seconds);
    }
    const std::pair<const char*, std::size_t*> caps[] = {
        {"max-connections", &config.connection_limits.total},
        {"max-connections-per-address", &config.connection_limits.per_address},
        {"max-connections-per-key", &config.connection_limits.per_peer},
    };
    for (const auto& [option, cap] : caps) {
        if (auto text = args.value(option)) {
            const auto n = tools::parse_number(*text, 1'000'000);
            if (!n || *n == 0)
                return usage_error("--" + std::string(option) + ": a number from 1 to 1000000, not \"" + *text + "\"");
            *cap = static_cast<std::size_t>(*n);
        }
    }
    if (auto text = args.value("max-streams")) {
        const auto n = tools::parse_number(*text, 1'000'000);
        if (!n || *n == 0) return usage_error("--max-streams: a number from 1 to 1000000, not \"" + *text + "\"");
        config.connection_limits.streams_per_connection = *n;
    }
    if (auto text = args.value("metrics")) {
        auto where = tools::parse_metrics_address(*text);
        if (!where) return usage_error("--metrics: " + where.error().message);
        config.metrics = *where;
    }
    if (auto text = args.value("bind")) {
        auto addr = tools::parse_socket_address(*text);
        if (!addr) return usage_error("--bind: " + addr.error().message);
        config.bind_addr = *addr;
    }
    for (const auto& text : args.values("advertise")) {
        auto addr = tools::parse_socket_address(text);
        if (!addr) return usage_error("--advertise: " + addr.error().message);
        const auto ip = addr->address();
        if (ip.is_unspecified() || ip.is_multicast() || (ip.is_v6() && ip.to_v6().is_link_local()) || addr->port() == 0)
            return usage_error("--advertise: \"" + text +
                               "\" is not an address a phone can dial: give a unicast address that is not link-local, "
                               "and a port from 1 to 65535");
        config.advertised.push_back(*addr);
    }

    if (auto made = tools::create_private_folder(config.data); !made) return failed(made.error().message);
    const auto folder_lock = lock_data_folder(config.data);
    if (!folder_lock) return failed(folder_lock.error().message);
    // A host killed while writing its secrets or its address leaves the temporary files behind.
    tools::remove_stale_secret_temporaries(key_path(config.data));
    tools::remove_stale_secret_temporaries(token_path(config.data));
    remove_address_temporary(address_path(config.data));
    remove_address_temporary(port_path(config.data));
    // --bind names the port for this run only; the stored one stays for the runs without it.
    if (!config.bind_addr) {
        auto port = read_port_file(port_path(config.data));
        if (!port) return failed(port.error().message);
        config.stored_port = *port;
    }
    auto key = load_or_create_key(key_path(config.data));
    if (!key) return failed(key.error().message);
    auto token = config.token_file ? read_token(*config.token_file) : load_or_create_token(token_path(config.data));
    if (!token) return failed(token.error().message);

    config.log = tools::stderr_log_sink(tools::stderr_log_form());
    MemoryReturner memory_returner;
    asio::io_context runtime;
    asio::thread_pool blocking(4);
    auto work = asio::make_work_guard(runtime);
    std::vector<std::thread> workers;
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });

    std::shared_ptr<StdinFeed> feed;
    auto finished = asio::co_spawn(
        runtime, run_host(config, std::move(*key), std::move(*token), blocking.get_executor(), feed), asio::use_future);
    Result<void> outcome;
    try {
        outcome = finished.get();
    } catch (const std::exception& e) {
        outcome = fail(errc::closed, std::string("host stopped: ") + e.what());
    }

    // The endpoint is closed; answers already being worked out on the pool may finish, for a while.
    auto drained = std::async(std::launch::async, [&blocking] { blocking.join(); });
    const bool settled = drained.wait_for(SHUTDOWN_GRACE) == std::future_status::ready;
    if (!settled) {
        log_event(config, host::LogLevel::error,
                  "stopped with requests still running after " + std::to_string(SHUTDOWN_GRACE.count()) + " s");
        std::_Exit(EXIT_FAILED);
    }
    if (feed) feed->stop();
    work.reset();
    runtime.stop();
    for (auto& worker : workers) worker.join();
    if (!outcome) return failed(outcome.error().message);
    return 0;
}

// ---- pairing, devices, unpair ----

int pairing_command(const tools::Args& args) {
    if (!args.positionals.empty()) return usage_error("pairing takes no operands");
    const fs::path data = args.value("data").value_or("link-data");
    if (!fs::exists(key_path(data)))
        return failed("no host identity in " + data.string() + " yet: run link-host serve first");
    auto key = read_key(key_path(data));
    if (!key) return failed(key.error().message);
    std::optional<fs::path> token_file;
    if (auto file = args.value("token-file")) token_file = *file;
    auto trust = open_trust(data, token_file);
    if (!trust) return failed(trust.error().message);
    if (args.has("rotate")) {
        tools::remove_stale_secret_temporaries(token_file_of(data, token_file));
        if (auto rotated = (*trust)->rotate_token(); !rotated) return failed(rotated.error().message);
        std::cerr << "link-host: a new token is in place; phones pair with it (or a pairing code) from now on, "
                     "paired phones go on by their keys\n";
    }

    const std::string id = key->public_key().to_string();
    std::optional<p2p::NodeAddr> recorded;
    if (auto line = read_address_file(address_path(data)))
        if (auto parsed = p2p::NodeAddr::parse(*line); parsed && parsed->id == key->public_key()) recorded = *parsed;

    if (args.has("show-token")) {
        auto token = read_token(token_file_of(data, token_file));
        if (!token) return failed(token.error().message);
        if (!recorded)
            std::cerr << "link-host: the addresses are known once link-host serve has run; the record below is the id "
                         "alone\n";
        std::cout << "address " << (recorded ? recorded->to_string() : id) << '\n'
                  << "token " << *token << '\n'
                  << std::flush;
        return 0;
    }

    if (!recorded || recorded->direct_addresses.empty())
        return failed("the host's addresses are known once link-host serve has run in " + data.string());
    auto code = (*trust)->new_pairing_code();
    if (!code) return failed(code.error().message);
    const std::string uri = tools::format_pairing_uri({*recorded, std::move(*code)});
    if (args.has("qr")) {
        // Drawn before anything is printed: a URI too long for a code fails the command instead of
        // leaving a code half made.
        auto drawn = tools::qr_terminal(uri);
        if (!drawn) return failed("cannot draw the pairing URI as a QR code: " + drawn.error().message);
        std::cout << *drawn;
    }
    std::cout << uri << '\n' << std::flush;
    std::cerr << "link-host: the code in this URI pairs one phone, once, within "
              << host::TrustStore::CODE_LIFETIME.count() << " minutes (the host must run with device keys)\n";
    return 0;
}

int devices_command(const tools::Args& args) {
    if (!args.positionals.empty()) return usage_error("devices takes no operands");
    const fs::path data = args.value("data").value_or("link-data");
    if (!fs::is_directory(data)) return failed("no data folder " + data.string());
    auto trust = open_trust(data, std::nullopt);
    if (!trust) return failed(trust.error().message);
    auto devices = (*trust)->devices();
    if (!devices) return failed(devices.error().message);
    if (args.has("json")) {
        std::string out = "{\"devices\":[";
        const char* separator = "";
        for (const auto& d : *devices) {
            out += separator;
            out += "{\"name\":" + json_string(d.name) + ",\"key\":\"" + d.key.to_string() +
                   "\",\"paired_ms\":" + std::to_string(d.paired_ms) +
                   ",\"last_seen_ms\":" + std::to_string(d.last_seen_ms) + "}";
            separator = ",";
        }
        std::cout << out << "]}\n" << std::flush;
        return 0;
    }
    for (const auto& d : *devices)
        std::cout << tools::shown_name(d.name) << ' ' << d.key.to_string() << " paired " << tools::utc_text(d.paired_ms)
                  << " last-seen " << tools::utc_text(d.last_seen_ms) << '\n';
    std::cout << std::flush;
    return 0;
}

int unpair_command(const tools::Args& args) {
    if (args.positionals.size() != 1) return usage_error("unpair takes one device name");
    const fs::path data = args.value("data").value_or("link-data");
    if (!fs::is_directory(data)) return failed("no data folder " + data.string());
    auto trust = open_trust(data, std::nullopt);
    if (!trust) return failed(trust.error().message);
    auto removed = (*trust)->unpair(args.positionals[0]);
    if (!removed) return failed(removed.error().message);
    if (!*removed) return failed("no device " + tools::shown_name(args.positionals[0]) + " is paired");
    std::cerr << "link-host: unpaired " << tools::shown_name(args.positionals[0])
              << "; a running host refuses its key from the next call and closes its connections\n";
    return 0;
}

// ---- asking the running host: status, enqueue, publish ----

// Sends one request on the connection and hands back the answer object when it says ok; otherwise the
// host's error (or why there was no answer).
Result<boost::json::object> ask(tools::ControlClient& client, std::string_view request) {
    auto line = client.call(request);
    if (!line) return std::unexpected(line.error());
    boost::system::error_code ec;
    boost::json::value answer = boost::json::parse(*line, ec);
    if (ec || !answer.is_object()) return fail(errc::invalid_data, "the host's answer is not a JSON object");
    auto& object = answer.get_object();
    if (const auto* ok = object.if_contains("ok"); ok && ok->is_bool() && ok->get_bool()) return std::move(object);
    if (const auto* error = string_member(object, "error")) return fail(errc::refused, std::string(*error));
    return fail(errc::invalid_data, "the host's answer says neither ok nor why not");
}

Result<tools::ControlClient> reach_host(const tools::Args& args) {
    const fs::path data = args.value("data").value_or("link-data");
    return tools::ControlClient::connect(data);
}

int status_command(const tools::Args& args) {
    if (!args.positionals.empty()) return usage_error("status takes no operands");
    auto client = reach_host(args);
    if (!client) return failed(client.error().message);
    const bool json = args.has("json");
    auto answer = ask(*client, json ? R"({"command":"status"})" : R"({"command":"status","text":true})");
    if (!answer) return failed("status: " + answer.error().message);
    if (json) {
        const auto* status = answer->if_contains("status");
        if (!status) return failed("status: the host's answer holds no status");
        std::cout << boost::json::serialize(*status) << '\n' << std::flush;
        return 0;
    }
    const auto* text = string_member(*answer, "text");
    if (!text) return failed("status: the host's answer holds no text");
    std::cout << std::string_view(*text) << std::flush;
    return 0;
}

// Everything standard input holds.
std::string read_standard_input() {
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

int enqueue_command(const tools::Args& args) {
    if (args.positionals.size() != 1) return usage_error("enqueue takes one device name");
    const bool by_options = args.has("from") || args.has("body");
    std::string entry;
    if (by_options) {
        if (!args.has("from") || !args.has("body"))
            return usage_error("enqueue needs both --from and --body (or one JSON entry on standard input)");
        proto::SpoolEntry made;
        made.from = *args.value("from");
        made.body = *args.value("body");
        made.kind = args.value("kind").value_or("message");
        made.msg_id = args.value("msg-id");
        made.ts_ms = static_cast<std::uint64_t>(wall_ms(std::chrono::system_clock::now()));
        if (auto json = args.value("json")) made.json = *json;
        entry = proto::encode(made);
    } else {
        if (args.has("kind") || args.has("msg-id") || args.has("json"))
            return usage_error("--kind, --msg-id and --json go with --from and --body");
        // Checked by the host, which fills in what may be left out (msg_id, ts_ms); here it only becomes one line.
        boost::system::error_code ec;
        const auto given = boost::json::parse(read_standard_input(), ec);
        if (ec || !given.is_object()) return failed("standard input does not hold one JSON object, a spool entry");
        entry = boost::json::serialize(given);
    }
    auto client = reach_host(args);
    if (!client) return failed(client.error().message);
    std::string request = R"({"command":"enqueue","device":)";
    proto::encode_json_string(request, args.positionals[0]);
    request += ",\"entry\":" + entry + "}";
    auto answer = ask(*client, request);
    if (!answer) return failed("enqueue: " + answer.error().message);
    const auto* id = string_member(*answer, "msg_id");
    if (!id) return failed("enqueue: the host's answer holds no msg_id");
    std::cout << std::string_view(*id) << '\n' << std::flush;
    return 0;
}

std::string publish_request(std::string_view endpoint, std::string_view text) {
    std::string request = R"({"command":"publish","endpoint":)";
    proto::encode_json_string(request, endpoint);
    request += ",\"deltas\":[";
    proto::encode_json_string(request, text);
    return request + "]}";
}

int publish_command(const tools::Args& args) {
    if (args.positionals.empty() || args.positionals.size() > 2)
        return usage_error("publish takes an endpoint and at most one text");
    const std::string& endpoint = args.positionals[0];
    auto client = reach_host(args);
    if (!client) return failed(client.error().message);
    const auto publish_one = [&](std::string_view text) -> Result<std::uint64_t> {
        auto answer = ask(*client, publish_request(endpoint, text));
        if (!answer) return std::unexpected(answer.error());
        const auto* followers = answer->if_contains("followers");
        boost::system::error_code ec;
        const auto count = followers ? followers->to_number<std::uint64_t>(ec) : 0;
        if (!followers || ec) return fail(errc::invalid_data, "the host's answer holds no follower count");
        return count;
    };
    if (args.positionals.size() == 2) {
        auto reached = publish_one(args.positionals[1]);
        if (!reached) return failed("publish: " + reached.error().message);
        if (*reached == 0) return failed("nobody follows " + tools::shown_name(endpoint) + "; nothing was published");
        std::cerr << "link-host: published to " << *reached << (*reached == 1 ? " follower\n" : " followers\n");
        return 0;
    }
    // One delta per line of standard input, each as it comes, so that a program can pipe a live feed.
    std::uint64_t lines = 0, unheard = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto reached = publish_one(line);
        if (!reached) return failed("publish, line " + std::to_string(lines + 1) + ": " + reached.error().message);
        ++lines;
        if (*reached == 0) ++unheard;
    }
    if (unheard != 0)
        return failed(std::to_string(unheard) + " of " + std::to_string(lines) +
                      " lines reached nobody: nobody followed " + tools::shown_name(endpoint) + " then");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The log lines go to standard error; a reader that has gone away must not take the host with it.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage_error("no command given");
    const std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << USAGE;
        return 0;
    }
    if (command == "--version") {
        std::cout << "link-host " QOV_VERSION "\n";
        return 0;
    }
    const std::set<std::string, std::less<>> serve_options{"data",
                                                           "bind",
                                                           "advertise",
                                                           "name",
                                                           "tool",
                                                           "max-tools",
                                                           "token-file",
                                                           "endpoint",
                                                           "feed",
                                                           "request-deadline",
                                                           "max-connections",
                                                           "max-connections-per-address",
                                                           "max-connections-per-key",
                                                           "max-streams",
                                                           "trust",
                                                           "metrics"};
    struct Command {
        std::string_view name;
        int (*run)(const tools::Args&);
        std::set<std::string, std::less<>> valued;
        std::set<std::string, std::less<>> flags;
    };
    const Command commands[] = {
        {"serve", serve_command, serve_options, {}},
        {"pairing", pairing_command, {"data", "token-file"}, {"rotate", "show-token", "qr"}},
        {"devices", devices_command, {"data"}, {"json"}},
        {"unpair", unpair_command, {"data"}, {}},
        {"status", status_command, {"data"}, {"json"}},
        {"enqueue", enqueue_command, {"data", "from", "body", "kind", "msg-id", "json"}, {}},
        {"publish", publish_command, {"data"}, {}},
    };
    for (const auto& c : commands) {
        if (c.name != command) continue;
        auto flags = c.flags;
        flags.insert("help");
        auto args = tools::parse_args(argc, argv, 2, c.valued, flags);
        if (!args) return usage_error(args.error().message);
        if (args->has("help")) {
            std::cout << USAGE;
            return 0;
        }
        return c.run(*args);
    }
    return usage_error("unknown command \"" + std::string(command) + "\"");
}
