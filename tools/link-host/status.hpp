#pragma once
// What a running link-host reports of itself: the control socket's status answer and the metrics page are
// both made from one HostStatus, gathered by the host at the moment it is asked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qov/host/follow.hpp>
#include <qov/host/stats.hpp>

namespace qov::tools {

struct HostStatus {
    std::string id;                      // the host's public key, 64 hex digits
    std::vector<std::string> addresses;  // the address record's addresses, as the record names them
    std::string version;                 // the program's version
    std::int64_t started_ms = 0;         // ms since the Unix epoch
    std::int64_t now_ms = 0;             // when this was gathered

    struct Device {
        std::string name;
        std::string key;  // 64 hex digits
        std::int64_t paired_ms = 0;
        std::int64_t last_seen_ms = 0;           // 0: never seen since pairing
        std::optional<std::size_t> spool_depth;  // entries waiting; none when the spool could not be read
    };
    std::vector<Device> devices;  // paired devices, in name order

    std::vector<host::ConnectionInfo> connections;  // open connections, oldest first
    std::vector<host::FollowedEndpoint> followed;   // endpoints with a follow channel, in name order
    std::size_t tool_processes = 0;
    std::size_t max_tool_processes = 0;
    host::LinkCounters counters;
};

// {"id":...,"addresses":[...],"version":...,"started_ms":...,"uptime_ms":...,"devices":[{"name","key",
// "paired_ms","last_seen_ms","spool_depth"}],"connections":[{"key","address","device","since_ms"}],
// "followed":[{"endpoint","followers","feed","tool_pid"}],"tool_processes":N,"max_tool_processes":N,
// "counters":{"calls":{"ping":N,...},"answers":{"pong":N,...},"unauthorized","bad_frames","bytes_in",
// "bytes_out","connections"}}
std::string status_json(const HostStatus& status);

// The same, for a person: one fact per line.
std::string status_text(const HostStatus& status);

// A wall-clock time in ms since the Unix epoch as UTC to the second, "2026-12-15T13:31:24Z"; "-" for none
// (0 or less).
std::string utc_text(std::int64_t ms);

// A name that came from a phone, for a person's screen: control characters and backslashes are shown as
// \xHH, so that a name cannot forge a line of its own.
std::string shown_name(std::string_view name);

// The counters and gauges in the Prometheus text exposition format (version 0.0.4).
std::string prometheus_text(const HostStatus& status);

}  // namespace qov::tools
