#pragma once
// What the files of the link-host program share: its subcommands, its two ways of failing, the data
// folder's files, the demonstration back-ends, the standard-input feed, the memory returner and the
// running host's status and control requests. Each part is defined in the file its comment names.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <qov/common/error.hpp>
#include <qov/host/broadcast.hpp>
#include <qov/host/follow.hpp>
#include <qov/host/link.hpp>
#include <qov/host/stats.hpp>
#include <qov/host/trust_store.hpp>
#include <qov/p2p/key.hpp>
#include <qov/stores/history.hpp>
#include <qov/stores/spool.hpp>

#include "cli.hpp"
#include "status.hpp"

namespace qov::tools::link_host {

// The exit code of a command that was understood but could not be carried out.
inline constexpr int EXIT_FAILED = 1;

// ---- usage and failure (link_host.cpp) ----

// Prints the problem and a hint at the subcommand's help on standard error; returns tools::EXIT_USAGE.
int usage_error(std::string_view problem);
// Prints the problem on standard error; returns EXIT_FAILED.
int failed(std::string_view problem);
// The same for a host that does not run on the data folder; returns tools::EXIT_UNREACHABLE.
int unreachable(std::string_view problem);

// ---- the subcommands: each runs on its parsed command line and returns the exit code ----

int serve_command(const tools::Args& args);    // serve.cpp
int pairing_command(const tools::Args& args);  // pairing_commands.cpp
int devices_command(const tools::Args& args);  // pairing_commands.cpp
int unpair_command(const tools::Args& args);   // pairing_commands.cpp
int release_command(const tools::Args& args);  // pairing_commands.cpp
int status_command(const tools::Args& args);   // ask_host.cpp
int enqueue_command(const tools::Args& args);  // ask_host.cpp
int publish_command(const tools::Args& args);  // ask_host.cpp

// ---- the data folder's identity files (data_folder.cpp) ----

std::filesystem::path key_path(const std::filesystem::path& data);
std::filesystem::path token_path(const std::filesystem::path& data);
std::filesystem::path address_path(const std::filesystem::path& data);
std::filesystem::path port_path(const std::filesystem::path& data);

// A data folder of the user's own that neither the group nor others may write to; else why not.
Result<void> check_data_folder(const std::filesystem::path& data);
Result<int> lock_data_folder(const std::filesystem::path& data);
Result<p2p::SecretKey> read_key(const std::filesystem::path& path);
Result<p2p::SecretKey> load_or_create_key(const std::filesystem::path& path);
Result<std::string> read_token(const std::filesystem::path& path);
Result<std::string> load_or_create_token(const std::filesystem::path& path);
void remove_address_temporary(const std::filesystem::path& path);
void write_address_file(const std::filesystem::path& path, const std::string& record);
Result<std::optional<std::uint16_t>> read_port_file(const std::filesystem::path& path);
Result<void> write_port_file(const std::filesystem::path& path, std::uint16_t port);
std::optional<std::string> read_address_file(const std::filesystem::path& path);

std::filesystem::path token_file_of(const std::filesystem::path& data,
                                    const std::optional<std::filesystem::path>& token_file);
Result<std::shared_ptr<host::TrustStore>> open_trust(const std::filesystem::path& data,
                                                     const std::optional<std::filesystem::path>& token_file);

// ---- demonstration back-ends (demo_backends.cpp) ----

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);

host::LinkState demo_state(std::string name, std::string token, std::shared_ptr<stores::HistoryStore> history,
                           std::shared_ptr<stores::SpoolStore> spool, std::shared_ptr<host::FollowHub> follow,
                           std::vector<std::string> extra_endpoints);

// ---- the standard-input feed (stdin_feed.cpp) ----

// Lines from standard input, published on one endpoint's feed by a thread of their own (a blocking read
// of standard input works for pipes, terminals and plain files alike). Everything the thread shares with
// the runtime is behind `mutex`, and `stop` takes it all away before the runtime goes.
class StdinFeed : public std::enable_shared_from_this<StdinFeed> {
public:
    StdinFeed(std::shared_ptr<host::FollowHub> hub, std::string endpoint, host::BroadcastSender<std::string> sender,
              boost::asio::any_io_executor ex);

    void start();

    // Takes the hub, the executor and the sender away, so a thread still blocked in its read holds nothing
    // of the runtime's when that goes.
    void stop();

private:
    void run();

    // Waits for a follower, then hands the line to every follower there is; false once stopped.
    bool publish(std::string line);

    // The hub holds a copy of the feed's sender; with both gone the followers see their stream end.
    void finish();

    std::shared_ptr<host::FollowHub> hub_;
    std::string endpoint_;
    std::mutex mutex_;
    bool stopped_ = false;
    host::BroadcastSender<std::string> sender_;
    boost::asio::any_io_executor ex_;
};

// ---- giving memory back (memory_trim.cpp) ----

// glibc keeps what the threads of a burst freed in their own arenas, for those arenas' later use only: after
// thousands of streams or connections the host would hold hundreds of MiB it no longer uses, for good. A
// thread of its own looks once a second and, when the host is not using more than a second before and
// holds far more than it uses, hands the free pages back (malloc_trim). Under a steady load the heap in use
// keeps moving and little is freed for long, so this rarely runs then; it costs a walk of the arenas'
// free lists when it does.
class MemoryReturner {
public:
    MemoryReturner();
    ~MemoryReturner();
    MemoryReturner(const MemoryReturner&) = delete;
    MemoryReturner& operator=(const MemoryReturner&) = delete;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// ---- what the running host reports of itself (host_report.cpp) ----

// Milliseconds since the Unix epoch.
std::int64_t wall_ms(std::chrono::system_clock::time_point t);

// Where a status is gathered from; everything but the files is read in memory.
struct StatusSources {
    std::string id;
    std::vector<std::string> addresses;
    std::shared_ptr<host::TrustStore> trust;
    std::shared_ptr<stores::SpoolStore> spool;
    std::shared_ptr<host::FollowHub> hub;
    std::shared_ptr<host::LinkStats> stats;
    boost::asio::any_io_executor blocking;  // the device and spool files are read there
};

boost::asio::awaitable<tools::HostStatus> gather_status(const StatusSources& sources);

// ---- the control socket's requests (control_requests.cpp) ----

// The member `name` of a JSON object when it is a string; null otherwise.
const boost::json::string* string_member(const boost::json::object& request, std::string_view name);

// Answers one request line of the control socket with one answer line.
boost::asio::awaitable<std::string> control_request(std::string line, std::shared_ptr<const StatusSources> sources);

}  // namespace qov::tools::link_host
