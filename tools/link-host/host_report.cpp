// What the running host reports of itself: the status the control socket and the metrics page answer with.

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link_host.hpp"

namespace asio = boost::asio;

namespace qov::tools::link_host {

std::int64_t wall_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The coroutine keeps `sources` by reference across its suspensions, and the device lambda
// captures the same object, so the caller must keep it alive until the await completes.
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
    // Device and spool reads may block on files, so they run on the `blocking` executor while this
    // coroutine waits without holding its own thread.
    status.devices = co_await asio::co_spawn(
        sources.blocking,
        [&sources]() -> asio::awaitable<std::vector<tools::HostStatus::Device>> {
            std::vector<tools::HostStatus::Device> out;
            auto devices = sources.trust->devices();
            // A failed read of the trust store yields an empty device list; the rest of the status
            // is still answered.
            if (!devices) co_return out;
            for (const auto& d : *devices) {
                tools::HostStatus::Device device{d.name, d.key.to_string(), d.paired_ms, d.last_seen_ms, std::nullopt};
                // A failed depth read leaves spool_depth empty, which keeps an unknown depth apart
                // from a depth of 0.
                if (auto depth = sources.spool->depth(d.name)) device.spool_depth = *depth;
                out.push_back(std::move(device));
            }
            std::ranges::sort(out, {}, &tools::HostStatus::Device::name);
            co_return out;
        },
        asio::use_awaitable);
    // Taken after the awaits, so it is not older than the values gathered above.
    status.now_ms = wall_ms(std::chrono::system_clock::now());
    co_return status;
}

}  // namespace qov::tools::link_host
