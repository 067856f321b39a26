/*
 * Keeps running totals of a link's traffic and a table of the connections open now. The totals are
 * independent relaxed atomics, bumped without a lock; the table and its id counter are guarded by
 * mutex_. connection_opened hands out the id that connection_identified and connection_closed
 * later need to find the entry. Readers get copies through counters and connections.
 */
#include <qov/host/stats.hpp>

#include <string>

namespace qov::host {

namespace {

// Position matters: count_call tallies by the variant's index, so each name must sit at its
// alternative's index. Index 3 is "send".
constexpr std::array<std::string_view, REQUEST_KINDS> REQUEST_NAMES{
    "pair",          "ping",          "list-endpoints",    "send",       "digest-snapshot",
    "digest-follow", "history-fetch", "history-fetch-all", "spool-drain"};
// Ordered separately from the requests: index 5 is "history" here but "digest-follow" there.
constexpr std::array<std::string_view, RESPONSE_KINDS> RESPONSE_NAMES{
    "paired",  "pong",        "endpoints", "send-result",  "digest",
    "history", "all-history", "drained",   "digest-delta", "error"};

std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// An index past the table gives an empty view rather than an out-of-range read.
std::string_view request_kind_name(std::size_t index) noexcept {
    return index < REQUEST_NAMES.size() ? REQUEST_NAMES[index] : std::string_view();
}

std::string_view response_kind_name(std::size_t index) noexcept {
    return index < RESPONSE_NAMES.size() ? RESPONSE_NAMES[index] : std::string_view();
}

LinkStats::LinkStats() : started_(std::chrono::system_clock::now()) {}

void LinkStats::count_call(const proto::Request& request) noexcept {
    // Relaxed order loses no increments; it only gives no ordering against other data, and none is
    // published through this counter.
    calls_[request.index()].fetch_add(1, std::memory_order_relaxed);
}

void LinkStats::count_answer(const proto::Response& response) noexcept {
    answers_[response.index()].fetch_add(1, std::memory_order_relaxed);
}

void LinkStats::count_unauthorized() noexcept {
    unauthorized_.fetch_add(1, std::memory_order_relaxed);
}
void LinkStats::count_bad_frame() noexcept {
    bad_frames_.fetch_add(1, std::memory_order_relaxed);
}
void LinkStats::add_bytes_in(std::uint64_t n) noexcept {
    bytes_in_.fetch_add(n, std::memory_order_relaxed);
}
void LinkStats::add_bytes_out(std::uint64_t n) noexcept {
    bytes_out_.fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t LinkStats::connection_opened(const p2p::PublicKey& key, std::string address) {
    connections_.fetch_add(1, std::memory_order_relaxed);
    ConnectionInfo info;
    info.key = key;
    info.address = std::move(address);
    info.since_ms = ms_since_epoch(std::chrono::system_clock::now());
    // The entry is filled in before locking, so the mutex covers only the id and the insertion.
    const std::lock_guard lock(mutex_);
    info.id = next_id_++;
    // Copied out first because info is moved from below, while the id is still needed as key and
    // return value.
    const std::uint64_t id = info.id;
    open_.emplace(id, std::move(info));
    return id;
}

void LinkStats::connection_identified(std::uint64_t id, std::string device) {
    const std::lock_guard lock(mutex_);
    // An id no longer in the table is ignored, so a name arriving after the close does not revive
    // the entry.
    if (auto found = open_.find(id); found != open_.end()) found->second.device = std::move(device);
}

void LinkStats::connection_closed(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    open_.erase(id);
}

// The loads are not one atomic snapshot: a call and its answer both counted between the two loops
// show up as an answer without its call.
LinkCounters LinkStats::counters() const noexcept {
    LinkCounters out;
    for (std::size_t i = 0; i < REQUEST_KINDS; ++i) out.calls[i] = calls_[i].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < RESPONSE_KINDS; ++i) out.answers[i] = answers_[i].load(std::memory_order_relaxed);
    out.unauthorized = unauthorized_.load(std::memory_order_relaxed);
    out.bad_frames = bad_frames_.load(std::memory_order_relaxed);
    out.bytes_in = bytes_in_.load(std::memory_order_relaxed);
    out.bytes_out = bytes_out_.load(std::memory_order_relaxed);
    out.connections = connections_.load(std::memory_order_relaxed);
    return out;
}

std::vector<ConnectionInfo> LinkStats::connections() const {
    // Held during the whole copy, so no entry changes or vanishes midway.
    const std::lock_guard lock(mutex_);
    std::vector<ConnectionInfo> out;
    out.reserve(open_.size());
    for (const auto& [id, info] : open_) out.push_back(info);
    return out;
}

}  // namespace qov::host
