// The follow hub and its follower tasks: one tool process per followed endpoint, whose output lines become
// delta texts on the endpoint's broadcast channel.

// std::filesystem paths keep Boost.Filesystem out of the link. In this mode Boost.Process 1.81 uses
// boost::optional and Boost.TypeTraits without including them.
#define BOOST_PROCESS_USE_STD_FS 1
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>

#include "qov/host/follow.hpp"
#include "qov/proto/codec.hpp"
#include "qov/proto/frame.hpp"

#include "logger.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#ifdef _WIN32
#include <boost/process/v2/windows/creation_flags.hpp>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace qov::host {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

namespace {

constexpr std::size_t READ_BUFFER = 8192;

// The tool reads an argument that begins with '-' as one of its options, and a NUL cannot travel in an
// argument at all; such a name never reaches the command line.
bool acceptable_endpoint(std::string_view endpoint) {
    return !endpoint.starts_with('-') && endpoint.find('\0') == std::string_view::npos;
}

// Decodes one UTF-8 sequence at `pos` (advancing it); std::nullopt when the bytes are not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() - pos < len) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    pos += len;
    return cp;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

enum class LineKind { text, blank, invalid };

LineKind classify(std::string_view line) {
    bool blank = true;
    for (std::size_t pos = 0; pos < line.size();) {
        const auto cp = next_code_point(line, pos);
        if (!cp) return LineKind::invalid;
        blank = blank && is_white_space(*cp);
    }
    return blank ? LineKind::blank : LineKind::text;
}

// The frame body of a delta around its text: {"result":"digest-delta","delta":""}.
std::size_t delta_frame_overhead() {
    static const std::size_t overhead = proto::encode(proto::Response(proto::result::DigestDelta{})).size();
    return overhead;
}

// Whether the line, as the delta of one frame, stays within the frame limit. No byte becomes more than six
// in the frame's JSON string, so only long lines need the exact count.
bool fits_a_frame(std::string_view line) {
    const std::size_t overhead = delta_frame_overhead();
    if (overhead + 6 * line.size() <= proto::MAX_FRAME_LEN) return true;
    if (overhead + line.size() > proto::MAX_FRAME_LEN) return false;
    std::string quoted;
    proto::encode_json_string(quoted, line);
    return overhead - 2 + quoted.size() <= proto::MAX_FRAME_LEN;
}

void log_dropped_line(const detail::Logger& log, std::string_view endpoint) {
    std::string line = "digest line dropped for ";
    detail::append_escaped(line, endpoint);
    line += ": too large for one delta frame";
    log(LogLevel::warning, line);
}

// Passes one line on to whoever follows now (nobody, possibly); false when the pump must stop because the
// line is not UTF-8.
bool deliver(std::string& line, BroadcastSender<std::string>& sender) {
    switch (classify(line)) {
        case LineKind::invalid: return false;
        case LineKind::blank: return true;
        case LineKind::text: break;
    }
    (void)sender.send(std::move(line));
    line.clear();
    return true;
}

// Broadcasts the tool's output lines until the output ends, a read fails (or is cancelled) or a line is not
// UTF-8. The last line counts even without its line feed. A line that cannot fit a delta frame is dropped
// as soon as that is clear, without being held whole: a tool that never writes a line feed costs a frame's
// worth of memory, not all it writes.
asio::awaitable<void> pump_lines(asio::readable_pipe& out, BroadcastSender<std::string>& sender,
                                 std::string_view endpoint, detail::Logger log) {
    // The longest line worth holding: a frame's room for text, and the '\r' that a line may end with.
    const std::size_t limit = proto::MAX_FRAME_LEN - delta_frame_overhead() + 1;
    std::array<char, READ_BUFFER> buffer;
    std::string line;
    bool dropping = false;  // the rest of the current line goes unread
    const auto complete = [&]() {
        if (dropping) {
            dropping = false;
            return true;
        }
        if (line.ends_with('\r')) line.pop_back();
        if (!fits_a_frame(line)) {
            log_dropped_line(log, endpoint);
            line.clear();
            return true;
        }
        return deliver(line, sender);
    };
    for (;;) {
        auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        std::string_view chunk(buffer.data(), n);
        while (!chunk.empty()) {
            const auto lf = chunk.find('\n');
            const auto piece = chunk.substr(0, lf);
            if (!dropping && line.size() + piece.size() > limit) {
                log_dropped_line(log, endpoint);
                dropping = true;
                line.clear();
            }
            if (!dropping) line.append(piece);
            if (lf == std::string_view::npos) break;
            chunk.remove_prefix(lf + 1);
            if (!complete()) co_return;
            line.clear();
        }
        if (ec) {
            if (ec == asio::error::eof && (dropping || !line.empty())) complete();
            co_return;
        }
    }
}

struct Child {
    bp::process process;
    asio::readable_pipe output;
};

// Starts `tool endpoint digest <endpoint> --follow --json` without a shell, its output piped to us and
// its input and error on the null device.
std::expected<Child, std::string> start_tool(const asio::any_io_executor& ex, const std::string& tool,
                                             const std::string& endpoint) {
    bp::filesystem::path exe = tool;
    if (tool.find('/') == std::string::npos
#ifdef _WIN32
        && tool.find('\\') == std::string::npos
#endif
    ) {
        exe = bp::environment::find_executable(tool);
        if (exe.empty()) return std::unexpected(std::generic_category().message(ENOENT));
    }
    const std::vector<std::string> args{"endpoint", "digest", endpoint, "--follow", "--json"};
    asio::readable_pipe output(ex);
    bp::error_code ec;
#ifdef _WIN32
    constexpr unsigned long CREATE_NO_WINDOW_FLAG = 0x08000000;
    auto process = bp::default_process_launcher()(ex, ec, exe, args, bp::process_stdio{nullptr, output, nullptr},
                                                  bp::windows::process_creation_flags<CREATE_NO_WINDOW_FLAG>());
    if (ec) return std::unexpected(ec.message());
#else
    // Between fork and exec the launcher runs the fork hooks of the launching executor's context in the
    // child, and they take that context's locks. Another thread of the busy runtime may hold one at the
    // instant of the fork, and the child would hang before ever running the tool. So the launch goes
    // through a private context no other thread touches, and the runtime then watches the process by pid.
    bp::pid_type pid = 0;
    {
        asio::io_context launch_ctx(1);
        auto launched = bp::default_process_launcher()(launch_ctx.get_executor(), ec, exe, args,
                                                       bp::process_stdio{nullptr, output, nullptr});
        if (ec) return std::unexpected(ec.message());
        pid = launched.id();
        launched.detach();
    }
    bp::process process(ex, pid);
#endif
    return Child{std::move(process), std::move(output)};
}

}  // namespace

std::size_t default_max_processes_per_owner(std::size_t max_processes) noexcept {
    return std::max<std::size_t>(1, max_processes / 4);
}

Result<std::string> find_digest_tool(const std::string& tool) {
    const bool bare = tool.find('/') == std::string::npos
#ifdef _WIN32
                      && tool.find('\\') == std::string::npos
#endif
        ;
    if (bare) {
        const auto found = tool.empty() ? bp::filesystem::path() : bp::environment::find_executable(tool);
        if (found.empty())
            return fail(std::make_error_code(std::errc::no_such_file_or_directory),
                        "digest tool \"" + tool + "\" is not installed (not found on PATH)");
        return found.string();
    }
#ifndef _WIN32
    std::error_code ec;
    if (!std::filesystem::is_regular_file(tool, ec) || ::access(tool.c_str(), X_OK) != 0)
#else
    std::error_code ec;
    if (!std::filesystem::is_regular_file(tool, ec))
#endif
        return fail(std::make_error_code(std::errc::no_such_file_or_directory),
                    "digest tool \"" + tool + "\" is missing or not executable");
    return tool;
}

// The phone parses this text, so whatever the platform says is escaped as a JSON string and cannot break
// out of it; an ordinary description comes out unchanged.
std::string spawn_failure_text(std::string_view description) {
    std::string text = "{\"error\":";
    proto::encode_json_string(text, "spawn digest --follow: " + std::string(description));
    text += '}';
    return text;
}

FollowHub::FollowHub(asio::any_io_executor ex, std::string tool, std::size_t max_processes,
                     std::shared_ptr<const LogSink> log, std::size_t max_processes_per_owner)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      tool_(std::move(tool)),
      max_processes_(max_processes),
      max_per_owner_(max_processes_per_owner != 0 ? max_processes_per_owner
                                                  : default_max_processes_per_owner(max_processes)),
      log_(std::move(log)) {}

std::shared_ptr<FollowHub> FollowHub::create(asio::any_io_executor ex, std::string tool, std::size_t max_processes,
                                             std::shared_ptr<const LogSink> log, std::size_t max_processes_per_owner) {
    return std::shared_ptr<FollowHub>(
        new FollowHub(std::move(ex), std::move(tool), max_processes, std::move(log), max_processes_per_owner));
}

asio::awaitable<Result<BroadcastReceiver<std::string>>> FollowHub::subscribe(std::string endpoint, std::string owner) {
    auto self = shared_from_this();
    struct Joined {
        BroadcastReceiver<std::string> receiver;
        BroadcastSender<std::string> new_sender;  // set when this follower opened the channel
        std::optional<Error> refused;
    };
    // Look-up, count and insertion under one turn of the lock, so simultaneous first followers share a
    // channel and never start more processes than allowed between them.
    auto joined = co_await asio::co_spawn(
        strand_,
        [this, &endpoint, &owner]() -> asio::awaitable<Joined> {
            if (auto found = streams_.find(endpoint); found != streams_.end())
                co_return Joined{found->second.sender.subscribe(), {}, std::nullopt};
            // A name the tool never sees starts no process.
            if (acceptable_endpoint(endpoint)) {
                // Looked for at every start, so a tool installed while the host runs is found.
                if (auto found = find_digest_tool(tool_); !found)
                    co_return Joined{{}, {}, Error(found.error().code, "follow refused: " + found.error().message)};
                if (processes_ >= max_processes_)
                    co_return Joined{{},
                                     {},
                                     Error(errc::refused, "follow refused: " + std::to_string(max_processes_) +
                                                              " digest tool processes already running")};
                if (!owner.empty()) {
                    auto& held = owned_[owner];
                    if (held >= max_per_owner_) {
                        co_return Joined{
                            {},
                            {},
                            Error(errc::refused, "follow refused: this phone holds " + std::to_string(held) +
                                                     " digest tool processes, its most")};
                    }
                    ++held;
                }
                ++processes_;
            }
            auto [sender, receiver] = broadcast_channel<std::string>(FOLLOW_CAPACITY);
            streams_.emplace(endpoint, Channel{sender, false, std::nullopt});
            co_return Joined{std::move(receiver), std::move(sender), std::nullopt};
        },
        asio::use_awaitable);
    if (joined.refused) {
        if (joined.refused->code == std::errc::no_such_file_or_directory) {
            std::string line = "follow of ";
            detail::append_escaped(line, endpoint);
            line += " refused: " + joined.refused->message.substr(std::string_view("follow refused: ").size());
            const detail::Logger logger(log_);
            logger(LogLevel::warning, line);
        }
        co_return std::unexpected(std::move(*joined.refused));
    }
    if (auto new_sender = std::move(joined.new_sender)) {
        // On a strand of its own: the task races the tool's output against its followers leaving, and the
        // two sides of such a race must not complete at once on two threads.
        asio::co_spawn(
            asio::make_strand(ex_),
            [self, endpoint = std::move(endpoint), sender = std::move(new_sender), owner = std::move(owner)]() mutable {
                return self->follow(std::move(endpoint), std::move(sender), std::move(owner));
            },
            asio::detached);
    }
    co_return std::move(joined.receiver);
}

asio::awaitable<BroadcastSender<std::string>> FollowHub::register_feed(std::string endpoint) {
    auto self = shared_from_this();
    auto [sender, first_receiver] = broadcast_channel<std::string>(FOLLOW_CAPACITY);
    first_receiver = {};
    co_await asio::co_spawn(
        strand_,
        [this, &endpoint, &sender]() -> asio::awaitable<void> {
            streams_.insert_or_assign(std::move(endpoint), Channel{sender, true, std::nullopt});
            co_return;
        },
        asio::use_awaitable);
    co_return std::move(sender);
}

asio::awaitable<void> FollowHub::withdraw(std::string endpoint) {
    auto self = shared_from_this();
    co_await forget(endpoint);
}

asio::awaitable<std::vector<std::string>> FollowHub::endpoints() {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(
        strand_,
        [this]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> names;
            for (const auto& entry : streams_) names.push_back(entry.first);
            co_return names;
        },
        asio::use_awaitable);
}

asio::awaitable<Result<std::size_t>> FollowHub::publish(std::string endpoint, std::vector<std::string> texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& text = texts[i];
        const std::string which = texts.size() == 1 ? std::string("the delta") : "delta " + std::to_string(i + 1);
        if (classify(text) == LineKind::invalid) co_return fail(errc::invalid_data, which + " is not UTF-8");
        if (text.find_first_of("\r\n") != std::string::npos)
            co_return fail(errc::invalid_data, which + " holds a line break: a delta is one line");
        if (!fits_a_frame(text)) co_return fail(errc::invalid_data, which + " is too large for one delta frame");
    }
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(
        strand_,
        [this, &endpoint, &texts]() -> asio::awaitable<Result<std::size_t>> {
            const auto found = streams_.find(endpoint);
            if (found == streams_.end() || found->second.sender.receiver_count() == 0) co_return std::size_t{0};
            std::size_t reached = 0;
            for (auto& text : texts)
                if (auto sent = found->second.sender.send(std::move(text))) reached = std::max(reached, *sent);
            co_return reached;
        },
        asio::use_awaitable);
}

asio::awaitable<std::vector<FollowedEndpoint>> FollowHub::followed() {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(
        strand_,
        [this]() -> asio::awaitable<std::vector<FollowedEndpoint>> {
            std::vector<FollowedEndpoint> out;
            for (const auto& [name, channel] : streams_)
                out.push_back({name, channel.sender.receiver_count(), channel.feed, channel.tool_pid});
            co_return out;
        },
        asio::use_awaitable);
}

asio::awaitable<std::size_t> FollowHub::tool_processes() {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(
        strand_, [this]() -> asio::awaitable<std::size_t> { co_return processes_; }, asio::use_awaitable);
}

asio::awaitable<void> FollowHub::forget(const std::string& endpoint) {
    BroadcastSender<std::string> removed;  // released after leaving the strand
    co_await asio::co_spawn(
        strand_,
        [this, &endpoint, &removed]() -> asio::awaitable<void> {
            if (auto found = streams_.find(endpoint); found != streams_.end()) {
                removed = std::move(found->second.sender);
                streams_.erase(found);
            }
            co_return;
        },
        asio::use_awaitable);
}

// Removes the channel from the map once nobody follows it, so that no one can join it any more; false
// when someone joined before it could be removed (no receiver can be added off the strand).
asio::awaitable<bool> FollowHub::retire_if_unfollowed(const std::string& endpoint,
                                                      const BroadcastSender<std::string>& sender) {
    BroadcastSender<std::string> removed;  // released after leaving the strand
    const bool retired = co_await asio::co_spawn(
        strand_,
        [this, &endpoint, &sender, &removed]() -> asio::awaitable<bool> {
            if (sender.receiver_count() != 0) co_return false;
            if (auto found = streams_.find(endpoint);
                found != streams_.end() && found->second.sender.same_channel(sender)) {
                removed = std::move(found->second.sender);
                streams_.erase(found);
            }
            co_return true;
        },
        // Not cancellable: this runs inside a race, and Asio 1.81 delivers a cancellation to a co_spawn
        // through a post that can arrive after the spawned coroutine has ended (a use after free). The
        // step is short; the race's cancellation takes effect at the next wait.
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return retired;
}

// Returns once the channel has been retired for want of followers.
asio::awaitable<void> FollowHub::until_unfollowed(const std::string& endpoint,
                                                  const BroadcastSender<std::string>& sender) {
    for (bool retired = false; !retired;) {
        co_await sender.unobserved();
        retired = co_await retire_if_unfollowed(endpoint, sender);
    }
}

// The channel's end: its entry goes unless the endpoint has another channel by now, and the process it
// counted is reaped.
asio::awaitable<void> FollowHub::finish(const std::string& endpoint, const BroadcastSender<std::string>& sender,
                                        bool ran_tool, const std::string& owner) {
    BroadcastSender<std::string> removed;  // released after leaving the strand
    co_await asio::co_spawn(
        strand_,
        [this, &endpoint, &sender, &removed, ran_tool, &owner]() -> asio::awaitable<void> {
            if (auto held = owned_.find(owner); ran_tool && held != owned_.end() && --held->second == 0)
                owned_.erase(held);
            if (auto found = streams_.find(endpoint);
                found != streams_.end() && found->second.sender.same_channel(sender)) {
                removed = std::move(found->second.sender);
                streams_.erase(found);
            }
            if (ran_tool) --processes_;
            co_return;
        },
        asio::use_awaitable);
}

// Shows the channel's tool process (or that it has none now) to status displays; nothing when the endpoint
// has another channel by now.
asio::awaitable<void> FollowHub::note_tool_pid(const std::string& endpoint, const BroadcastSender<std::string>& sender,
                                               std::optional<std::int64_t> pid) {
    co_await asio::co_spawn(
        strand_,
        [this, &endpoint, &sender, pid]() -> asio::awaitable<void> {
            if (auto found = streams_.find(endpoint);
                found != streams_.end() && found->second.sender.same_channel(sender))
                found->second.tool_pid = pid;
            co_return;
        },
        asio::use_awaitable);
}

asio::awaitable<void> FollowHub::follow(std::string endpoint, BroadcastSender<std::string> sender, std::string owner) {
    using namespace asio::experimental::awaitable_operators;
    const bool ran_tool = acceptable_endpoint(endpoint);
    if (!ran_tool) {
        (void)sender.send(R"({"error":"invalid endpoint name"})");
    } else if (auto child = start_tool(ex_, tool_, endpoint); !child) {
        (void)sender.send(spawn_failure_text(child.error()));
    } else {
        // The tool runs until its output ends or its last follower has gone, whichever comes first; a quiet
        // tool is not left running for nobody until it next prints a line.
        co_await note_tool_pid(endpoint, sender, static_cast<std::int64_t>(child->process.id()));
        auto pumped = pump_lines(child->output, sender, endpoint, detail::Logger(log_));
        auto unfollowed = until_unfollowed(endpoint, sender);
        auto either = std::move(pumped) || std::move(unfollowed);
        (void)co_await std::move(either);
        bp::error_code ec;
        child->process.terminate(ec);
        if (!ec) co_await child->process.async_wait(asio::as_tuple(asio::use_awaitable));
        // Reaped: drop the pid so the handle's destructor cannot signal a process that reused it.
        child->process.detach();
        co_await note_tool_pid(endpoint, sender, std::nullopt);
    }
    // With the entry and ours gone, every receiver left sees the close.
    co_await finish(endpoint, sender, ran_tool, owner);
}

}  // namespace qov::host
