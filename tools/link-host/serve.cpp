// link-host serve: the host side of the link on a data folder, until a stop signal.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <qov/p2p/endpoint.hpp>
#include <qov/proto/frame.hpp>

#include <qov/common/private_file.hpp>

#include "control.hpp"
#include "link_host.hpp"
#include "log_format.hpp"
#include "metrics.hpp"
#include "service_notify.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace qov::tools::link_host {

namespace {

// How long a stopping host waits for answers already being worked out.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(5);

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
    std::vector<std::string> published;  // fed by `link-host publish` alone: no tool runs for them
    std::optional<std::string> feed;
    host::LinkLimits link_limits;
    p2p::ConnectionLimits connection_limits;
    host::TrustMode trust = host::TrustMode::device_keys;
    bool token_pairing = false;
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

// Binds and serves until a stop signal closes the endpoint. `feed_out` receives the feed so that the
// caller can stop it before the runtime goes.
asio::awaitable<Result<void>> run_host(const ServeConfig& config, p2p::SecretKey key, std::string token,
                                       asio::any_io_executor blocking, asio::any_io_executor metrics_pool,
                                       std::shared_ptr<StdinFeed>& feed_out) {
    const auto ex = co_await asio::this_coro::executor;
    auto history = stores::HistoryStore::open(config.data);
    if (!history) co_return std::unexpected(history.error());
    auto spool = stores::SpoolStore::open(config.data);
    if (!spool) co_return std::unexpected(spool.error());
    auto hub = host::FollowHub::create(ex, config.tool, config.max_tools, config.log);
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

    // The hub keeps their channels for as long as it runs; only `publish` sends on them.
    for (const auto& name : config.published) (void)co_await hub->register_feed(name);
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
    if (metrics) {
        // Scrapes read the devices file (and a spool file whose depth is not known) on a thread of their own,
        // never on the pool the phones' calls run on: however many scrapers come, calls do not wait.
        auto metrics_sources = std::make_shared<StatusSources>(sources);
        metrics_sources->blocking = metrics_pool;
        metrics->start([metrics_sources = std::shared_ptr<const StatusSources>(std::move(metrics_sources))] {
            return gather_owned(metrics_sources);
        });
    }
    tools::notify_ready("address " + record);
    log_event(config, host::LogLevel::info,
              "serving " + addr.id.to_string() + " at " + record + " (trust " +
                  (config.trust == host::TrustMode::token ? std::string("token")
                   : config.token_pairing                 ? std::string("keys, token pairs")
                                                          : std::string("keys")) +
                  ")");

    // Told once the host serves, so a start that fails shows only its failure. Looked for again at each
    // follow that would start it: a tool installed later is found then.
    if (auto found = host::find_digest_tool(config.tool); !found)
        log_event(config, host::LogLevel::warning,
                  found.error().message + ": follows of endpoints it would serve are refused until it is");

    auto state = demo_state(config.name, std::move(token), *history, *spool, hub, config.extra_endpoints);
    state.limits = config.link_limits;
    state.trust = config.trust;
    state.token_pairing = config.token_pairing;
    state.trust_store = std::move(*trust);
    state.stats = stats;
    state.log = config.log;
    auto served = co_await host::serve(std::move(*endpoint), std::move(state), blocking);
    log_event(config, host::LogLevel::info, "stopping: the link is closed");
    if (metrics) metrics->stop();
    signals.cancel();
    reload.cancel();
    (*control)->close();
    co_return served;
}

}  // namespace

int serve_command(const tools::Args& args) {
    if (!args.positionals.empty()) return usage_error("serve takes no operands");
    ServeConfig config;
    config.data = args.value("data").value_or("link-data");
    config.name = args.value("name").value_or("link-host");
    config.tool = args.value("tool").value_or("qov");
    config.extra_endpoints = args.values("endpoint");
    config.published = args.values("publish-endpoint");
    for (const auto& name : config.published) {
        if (name.empty()) return usage_error("--publish-endpoint: an endpoint name, not an empty one");
        if (std::ranges::find(config.extra_endpoints, name) == config.extra_endpoints.end())
            config.extra_endpoints.push_back(name);
    }
    if (auto file = args.value("token-file")) config.token_file = *file;
    if (args.values("feed").size() > 1) return usage_error("--feed is given once: standard input feeds one endpoint");
    config.feed = args.value("feed");
    if (config.feed && std::ranges::find(config.published, *config.feed) != config.published.end())
        return usage_error("--feed " + *config.feed +
                           " is also a --publish-endpoint: standard input feeds one of its own");
    if (auto text = args.value("trust")) {
        if (*text == "keys")
            config.trust = host::TrustMode::device_keys;
        else if (*text == "token")
            config.trust = host::TrustMode::token;
        else
            return usage_error("--trust: keys or token, not \"" + *text + "\"");
    }
    config.token_pairing = args.has("token-pairing");
    if (config.token_pairing && config.trust == host::TrustMode::token)
        return usage_error("--token-pairing is for --trust keys: with --trust token the token is every call's");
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
        {"max-follows-per-connection", &config.link_limits.max_follows_per_connection},
        {"max-follows-per-key", &config.link_limits.max_follows_per_key},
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

    // The log is up first: a secret file's loose mode is a warning line in it.
    config.log = tools::stderr_log_sink(tools::stderr_log_form());
    set_private_file_warning_sink([log = config.log](std::string_view line) { (*log)(host::LogLevel::warning, line); });
    if (auto made = tools::create_private_folder(config.data); !made) return failed(made.error().message);
    // A folder made by someone else, or one others may write to, could have its token or key swapped.
    if (auto checked = check_data_folder(config.data); !checked) return failed(checked.error().message);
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

    MemoryReturner memory_returner;
    asio::io_context runtime;
    // The phones' calls that touch the disk. Most of a job's time is a wait for a sync, and appends to one
    // file that wait together share one (group commit): more threads than cores let a batch gather.
    asio::thread_pool blocking(16);
    asio::thread_pool metrics_pool(1);
    auto work = asio::make_work_guard(runtime);
    std::vector<std::thread> workers;
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });

    std::shared_ptr<StdinFeed> feed;
    auto finished = asio::co_spawn(runtime,
                                   run_host(config, std::move(*key), std::move(*token), blocking.get_executor(),
                                            metrics_pool.get_executor(), feed),
                                   asio::use_future);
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
    metrics_pool.stop();
    metrics_pool.join();
    work.reset();
    runtime.stop();
    for (auto& worker : workers) worker.join();
    if (!outcome) return failed(outcome.error().message);
    return 0;
}

}  // namespace qov::tools::link_host
