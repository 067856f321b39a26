#include <qov/stores/history.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <qov/proto/codec.hpp>

#include <qov/stores/file_stem.hpp>
#include <qov/stores/store_files.hpp>

#include "group_commit.hpp"

namespace qov::stores {

std::optional<std::string> msg_id_of(std::string_view json_payload) {
    boost::json::parse_options options;
    // Payloads are documents from elsewhere; nesting deeper than the parser's default must not hide the id.
    options.max_depth = 1024;
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(json_payload, ec, {}, options);
    if (ec) return std::nullopt;
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    const auto* member = object->if_contains("msg-id");
    if (!member) return std::nullopt;
    const auto* text = member->if_string();
    if (!text) return std::nullopt;
    return std::string(text->data(), text->size());
}

namespace {

bool is_history_record(std::string_view line) {
    return proto::decode<proto::HistoryEntry>(line).has_value();
}

std::filesystem::path endpoint_file(const std::filesystem::path& directory, std::string_view endpoint) {
    return directory / (file_stem_for(endpoint) + ".jsonl");
}

// The window of an endpoint's file: the ids of its last entries, read from the end. An unreadable file gives
// none: duplicate detection then covers only what is inserted from now on, and the insert itself reports
// any real I/O fault.
HistoryStore::IdWindow window_of(const std::filesystem::path& file) {
    HistoryStore::IdWindow window;
    auto text = read_text_file(file);
    if (!text || !*text) return window;
    const auto lines = split_lines(**text);
    std::vector<std::string> latest;  // newest first
    std::size_t bytes = 0;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        auto entry = proto::decode<proto::HistoryEntry>(*line);
        if (!entry || !entry->msg_id) continue;
        if (!latest.empty() && (latest.size() == HistoryStore::IDS_PER_ENDPOINT ||
                                bytes + entry->msg_id->size() > HistoryStore::ID_BYTES_PER_ENDPOINT))
            break;
        bytes += entry->msg_id->size();
        latest.push_back(std::move(*entry->msg_id));
    }
    for (auto id = latest.rbegin(); id != latest.rend(); ++id) window.add(std::move(*id));
    return window;
}

// The file's entries in file order; with limit > 0 only the last `limit` of them.
Result<std::vector<proto::HistoryEntry>> fetch_file(const std::filesystem::path& file, std::uint64_t limit) {
    auto text = read_text_file(file);
    if (!text) return std::unexpected(text.error());
    std::vector<proto::HistoryEntry> entries;
    if (!*text) return entries;
    const auto lines = split_lines(**text);
    if (limit == 0 || limit >= lines.size()) {
        entries.reserve(lines.size());
        for (std::string_view line : lines) {
            if (auto entry = proto::decode<proto::HistoryEntry>(line)) entries.push_back(std::move(*entry));
        }
        if (limit != 0 && entries.size() > limit) entries.erase(entries.begin(), entries.end() - limit);
        return entries;
    }
    // The answer is the last `limit` decodable lines: decode from the end and stop once they are found.
    entries.reserve(limit);
    for (auto line = lines.rbegin(); line != lines.rend() && entries.size() < limit; ++line) {
        if (auto entry = proto::decode<proto::HistoryEntry>(*line)) entries.push_back(std::move(*entry));
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
}

struct StemFile {
    std::string stem;  // the file name without ".jsonl", bytes outside UTF-8 replaced
    std::filesystem::path path;
};

// The ".jsonl" files of the folder in stem order; none when the folder does not exist.
Result<std::vector<StemFile>> stem_files(const std::filesystem::path& directory) {
    std::vector<StemFile> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return files;
        return std::unexpected(io_error(ec, "list", directory));
    }
    constexpr std::string_view suffix = ".jsonl";
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = utf8_lossy(file_name_bytes(it->path()));
        if (name.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
            files.push_back({std::move(name), it->path()});
        }
    }
    if (ec) return std::unexpected(io_error(ec, "list", directory));
    std::sort(files.begin(), files.end(), [](const StemFile& a, const StemFile& b) { return a.stem < b.stem; });
    return files;
}

}  // namespace

Result<std::shared_ptr<HistoryStore>> HistoryStore::open(const std::filesystem::path& root) {
    auto directory = root / "history";
    if (auto made = stores::create_directories(directory); !made) return std::unexpected(made.error());
    tidy_store_folder(directory, is_history_record);
    return std::make_shared<HistoryStore>(std::move(directory));
}

void HistoryStore::IdWindow::add(std::string id) {
    if (ids_.contains(id)) return;
    bytes_ += id.size();
    ids_.insert(id);
    order_.push_back(std::move(id));
    // The newest stays even when it alone is over the byte limit.
    while (order_.size() > 1 && (order_.size() > IDS_PER_ENDPOINT || bytes_ > ID_BYTES_PER_ENDPOINT)) {
        bytes_ -= order_.front().size();
        ids_.erase(order_.front());
        order_.pop_front();
    }
}

// Under the group commit's lock: the window (read from the file by the first insert), and the ids of
// the lines queued or being written with their batch, so that a second insert of an id waits for the
// first one's outcome instead of writing it again.
struct HistoryStore::Target {
    explicit Target(std::filesystem::path path)
        : file(std::move(path)),
          appends([this](const GroupCommit::Batch& batch) { return append_lines(file, batch.text, is_history_record); },
                  [this](const GroupCommit::Batch& batch) { settle(batch); }) {}
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // The batch's ids are no longer under way; written, they join the window in file order.
    void settle(const GroupCommit::Batch& batch) {
        for (const std::string& id : batch.keys) {
            pending.erase(id);
            if (batch.result) window->add(id);
        }
    }

    const std::filesystem::path file;
    GroupCommit appends;
    std::optional<IdWindow> window;
    std::unordered_map<std::string, std::shared_ptr<GroupCommit::Batch>> pending;
    // Under the store's lock_.
    std::uint64_t last_use = 0;
    std::size_t inserting = 0;  // inserts using it now; it is not dropped while there are any
};

std::shared_ptr<HistoryStore::Target> HistoryStore::take_target(const std::string& stem) {
    std::lock_guard guard(lock_);
    auto kept = seen_.find(stem);
    if (kept == seen_.end()) {
        // Room for one more: the least recently used windows go, but none whose file an insert is writing
        // (its lines under way are not in the file yet, so a window read back now would miss them).
        while (seen_.size() >= ENDPOINTS_KEPT) {
            auto oldest = seen_.end();
            for (auto it = seen_.begin(); it != seen_.end(); ++it) {
                if (it->second->inserting == 0 &&
                    (oldest == seen_.end() || it->second->last_use < oldest->second->last_use))
                    oldest = it;
            }
            if (oldest == seen_.end()) break;
            seen_.erase(oldest);
        }
        kept = seen_.emplace(stem, std::make_shared<Target>(directory_ / (stem + ".jsonl"))).first;
    }
    kept->second->last_use = ++uses_;
    ++kept->second->inserting;
    return kept->second;
}

void HistoryStore::give_back(Target& target) {
    std::lock_guard guard(lock_);
    --target.inserting;
}

Result<bool> HistoryStore::insert(std::string_view endpoint, const proto::HistoryEntry& entry) {
    std::string line;
    proto::encode_to(line, entry);
    line += '\n';
    const auto target = take_target(file_stem_for(endpoint));
    // Given back after the target's own lock is let go: the store's lock comes first.
    struct Using {
        HistoryStore& store;
        Target& target;
        ~Using() { store.give_back(target); }
    } using_target{*this, *target};

    auto held = target->appends.lock();
    if (!target->window) target->window = window_of(target->file);
    if (entry.msg_id) {
        for (;;) {
            if (target->window->contains(*entry.msg_id)) return false;
            const auto queued = target->pending.find(*entry.msg_id);
            if (queued == target->pending.end()) break;
            // Written, the id is in the window when this wakes; failed, it is free again.
            const auto batch = queued->second;
            GroupCommit::await(held, *batch);
        }
    }
    const auto batch = target->appends.queue(line, entry.msg_id);
    if (entry.msg_id) target->pending.emplace(*entry.msg_id, batch);
    if (auto written = target->appends.finish(held, batch); !written) return std::unexpected(written.error());
    return true;
}

HistoryStore::WindowSize HistoryStore::window_size() const {
    std::lock_guard guard(lock_);
    WindowSize size;
    size.endpoints = seen_.size();
    for (const auto& [stem, target] : seen_) {
        const auto held = target->appends.lock();
        if (!target->window) continue;
        size.ids += target->window->size();
        size.id_bytes += target->window->bytes();
    }
    return size;
}

bool HistoryStore::remembers(std::string_view endpoint, std::string_view msg_id) const {
    std::lock_guard guard(lock_);
    auto kept = seen_.find(file_stem_for(endpoint));
    if (kept == seen_.end()) return false;
    const auto held = kept->second->appends.lock();
    return kept->second->window && kept->second->window->contains(msg_id);
}

Result<std::vector<proto::HistoryEntry>> HistoryStore::fetch(std::string_view endpoint, std::uint64_t limit) const {
    return fetch_file(endpoint_file(directory_, endpoint), limit);
}

Result<std::vector<std::string>> HistoryStore::endpoint_stems() const {
    auto files = stem_files(directory_);
    if (!files) return std::unexpected(files.error());
    std::vector<std::string> stems;
    stems.reserve(files->size());
    for (auto& file : *files) stems.push_back(std::move(file.stem));
    return stems;
}

Result<std::vector<proto::EndpointHistory>> HistoryStore::fetch_all(std::uint64_t limit) const {
    auto files = stem_files(directory_);
    if (!files) return std::unexpected(files.error());
    std::vector<proto::EndpointHistory> all;
    for (auto& file : *files) {
        // By the listed file itself: fetch would take the stem for a name and hash it again.
        auto entries = fetch_file(file.path, limit);
        if (!entries) return std::unexpected(entries.error());
        if (!entries->empty()) all.push_back({std::move(file.stem), std::move(*entries)});
    }
    return all;
}

}  // namespace qov::stores
