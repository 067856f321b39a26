#include <qov/stores/spool.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include <qov/proto/codec.hpp>
#include <qov/proto/frame.hpp>
#include <qov/stores/file_stem.hpp>

#include <qov/stores/store_files.hpp>

#include "group_commit.hpp"

namespace qov::stores {

namespace {

// A drain is answered with one frame holding {"result":"drained","entries":[e1,e2,...]}.
constexpr std::string_view drained_head = R"({"result":"drained","entries":[)";
constexpr std::string_view drained_tail = "]}";
constexpr std::size_t drained_overhead = drained_head.size() + drained_tail.size();

bool is_spool_record(std::string_view line) {
    return proto::decode<proto::SpoolEntry>(line).has_value();
}

// An unterminated last line that is not an entry is an append still going on or one cut short. No drain
// counts it and no commit ends it, so cutting it later (as the next append does) moves no counted line.
bool is_torn_tail(std::string_view text, const std::vector<std::string_view>& lines, std::size_t i) {
    return i + 1 == lines.size() && !text.ends_with('\n') && !is_spool_record(lines[i]);
}

// The folder's lock, which every writer of the spool holds (see spool.hpp).
Result<FileLock> lock_folder(const std::filesystem::path& directory) {
    return FileLock::take(directory / SpoolStore::lock_file_name);
}

std::string too_large_text(std::size_t answer_size) {
    return "its drain answer would take " + std::to_string(answer_size) + " bytes, more than the frame limit of " +
           std::to_string(proto::MAX_FRAME_LEN);
}

}  // namespace

Result<std::shared_ptr<SpoolStore>> SpoolStore::open(const std::filesystem::path& root) {
    auto directory = root / "spool";
    if (auto made = stores::create_directories(directory); !made) return std::unexpected(made.error());
    // Taking the lock makes the lock file, so writers find it there. Under it, a torn last line is one
    // whose writer died, not one still being written, and a temporary file is one a crashed commit left
    // (the device's file is intact), not that of another store's commit in flight.
    auto locked = lock_folder(directory);
    if (!locked) return std::unexpected(locked.error());
    tidy_store_folder(directory, is_spool_record);
    return std::make_shared<SpoolStore>(std::move(directory));
}

Result<void> SpoolStore::register_device(std::string_view device) {
    const std::string stem = file_stem_for(device);
    const auto file = directory_ / (stem + ".jsonl");
    std::lock_guard guard(lock_);
    auto locked = lock_folder(directory_);
    if (!locked) return std::unexpected(locked.error());
    const bool made = !stamp_of(file).exists;
    auto touched = touch_file(file);
    if (touched && made) know_depth(stem, file, 0);
    return touched;
}

struct SpoolStore::Appends {
    explicit Appends(GroupCommit::Write write) : commit(std::move(write)) {}
    GroupCommit commit;
    std::size_t callers = 0;  // under the store's appends_lock_
};

std::shared_ptr<SpoolStore::Appends> SpoolStore::take_appends(const std::string& stem) {
    std::lock_guard guard(appends_lock_);
    auto& appends = appends_[stem];
    if (!appends) {
        appends = std::make_shared<Appends>(
            [this, stem](const GroupCommit::Batch& batch) { return write_batch(stem, batch.text, batch.lines); });
    }
    ++appends->callers;
    return appends;
}

void SpoolStore::give_back(const std::string& stem, Appends& appends) {
    std::lock_guard guard(appends_lock_);
    if (--appends.callers == 0) appends_.erase(stem);
}

Result<void> SpoolStore::write_batch(const std::string& stem, std::string_view lines, std::size_t count) {
    const auto file = directory_ / (stem + ".jsonl");
    auto locked = lock_folder(directory_);
    if (!locked) return std::unexpected(locked.error());
    // Under the folder's lock nobody else writes: a count good before the lines is `count` more after
    // them. A torn last line the append cuts was never counted.
    const FileStamp stamp = stamp_of(file);
    const auto before = stamp.exists ? known_depth(stem, stamp) : std::optional<std::size_t>(0);
    auto appended = append_lines(file, lines, is_spool_record);
    if (appended && before) know_depth(stem, file, *before + count);
    return appended;
}

Result<void> SpoolStore::append(std::string_view device, const proto::SpoolEntry& entry) {
    std::string line;
    proto::encode_to(line, entry);
    if (drained_overhead + line.size() > proto::MAX_FRAME_LEN) {
        return fail(errc::invalid_data, "spool entry too large: " + too_large_text(drained_overhead + line.size()));
    }
    line += '\n';
    const std::string stem = file_stem_for(device);
    const auto appends = take_appends(stem);
    // Given back after the batch's lock is let go.
    struct Using {
        SpoolStore& store;
        const std::string& stem;
        Appends& appends;
        ~Using() { store.give_back(stem, appends); }
    } using_appends{*this, stem, *appends};

    auto held = appends->commit.lock();
    const auto batch = appends->commit.queue(line, std::nullopt);
    return appends->commit.finish(held, batch);
}

SpoolStore::FileStamp SpoolStore::stamp_of(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return {};
    const auto modified = std::filesystem::last_write_time(file, ec);
    if (ec) return {};
    // A commit renames a new file in, shorter than the old; another program's append makes it longer.
    // In nanoseconds whatever the library counts the file clock in (libc++'s is wider than 64 bits).
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch());
    return FileStamp{true, size, static_cast<std::int64_t>(since.count())};
}

void SpoolStore::know_depth(const std::string& stem, const std::filesystem::path& file, std::size_t entries) {
    const FileStamp stamp = stamp_of(file);
    std::lock_guard guard(depths_lock_);
    depths_[stem] = KnownDepth{stamp, stamp.exists ? entries : 0};
}

std::optional<std::size_t> SpoolStore::known_depth(const std::string& stem, const FileStamp& now) {
    std::lock_guard guard(depths_lock_);
    const auto known = depths_.find(stem);
    if (known == depths_.end() || known->second.stamp != now) return std::nullopt;
    return known->second.entries;
}

Result<std::size_t> SpoolStore::depth(std::string_view device) {
    const std::string stem = file_stem_for(device);
    const auto file = directory_ / (stem + ".jsonl");
    const FileStamp before = stamp_of(file);
    if (!before.exists) return 0;
    if (auto known = known_depth(stem, before)) return *known;
    ++depth_reads_;
    auto text = read_text_file(file);
    if (!text) return std::unexpected(text.error());
    if (!*text) return 0;
    const auto lines = split_lines(**text);
    const auto entries = static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), is_spool_record));
    // Kept only when the file did not change during the read: the count then belongs to that stamp.
    if (stamp_of(file) == before) {
        std::lock_guard guard(depths_lock_);
        depths_[stem] = KnownDepth{before, entries};
    }
    return entries;
}

Result<Drain> SpoolStore::drain(std::string_view device) {
    const std::string stem = file_stem_for(device);
    const auto file = directory_ / (stem + ".jsonl");
    std::lock_guard guard(lock_);
    Drain drained;
    if (auto known = committed_.find(stem); known != committed_.end()) drained.mark.first = known->second;

    // Only the read needs the folder's lock; what was read is decoded after others may write again. The
    // stamp is taken under it too, so the count below belongs to the text read.
    FileStamp read_stamp;
    auto text = [&]() -> Result<std::optional<std::string>> {
        auto locked = lock_folder(directory_);
        if (!locked) return std::unexpected(locked.error());
        read_stamp = stamp_of(file);
        return read_text_file(file);
    }();
    if (!text) return std::unexpected(text.error());
    if (!*text) return drained;

    const auto lines = split_lines(**text);
    {
        const auto entries = static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), is_spool_record));
        std::lock_guard depths(depths_lock_);
        depths_[stem] = KnownDepth{read_stamp, entries};
    }
    std::size_t answer_size = drained_overhead;
    std::string encoded;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto entry = proto::decode<proto::SpoolEntry>(lines[i])) {
            // The answer carries the entry as the codec writes it, which need not be the line's bytes.
            encoded.clear();
            proto::encode_to(encoded, *entry);
            const std::size_t grown = answer_size + encoded.size() + (drained.entries.empty() ? 0 : 1);
            if (grown > proto::MAX_FRAME_LEN) {
                // The rest waits for the next drain. An entry that cannot fit even alone is kept, not
                // dropped: it blocks the spool with an error that says why.
                if (drained.entries.empty()) {
                    return fail(errc::invalid_data,
                                "spool entry on line " + std::to_string(i + 1) + " of " + file.string() +
                                    " cannot be delivered: " + too_large_text(answer_size + encoded.size()));
                }
                break;
            }
            answer_size = grown;
            drained.entries.push_back(std::move(*entry));
        } else if (is_torn_tail(**text, lines, i)) {
            break;
        }
        drained.mark.lines = i + 1;
    }
    return drained;
}

Result<void> SpoolStore::commit(std::string_view device, const SpoolMark& mark) {
    const std::string stem = file_stem_for(device);
    const auto file = directory_ / (stem + ".jsonl");
    std::lock_guard guard(lock_);
    // From the read to the rename: a line appended in between would go with the old file.
    auto locked = lock_folder(directory_);
    if (!locked) return std::unexpected(locked.error());

    auto text = read_text_file(file);
    if (!text) return std::unexpected(text.error());
    if (!*text) return {};

    // Lines before `committed` were removed by earlier commits, possibly of a later, overlapping drain;
    // only what is left of this mark's lines goes. Other writers only add after the last line, so the
    // lines a mark covers are still the first ones left, however much was appended since its drain.
    const auto known = committed_.find(stem);
    const std::uint64_t committed = known == committed_.end() ? 0 : known->second;
    const std::uint64_t end = mark.first + mark.lines;
    const auto lines = split_lines(**text);
    const std::size_t drop =
        end > committed ? static_cast<std::size_t>(std::min<std::uint64_t>(end - committed, lines.size())) : 0;

    std::string rest;
    rest.reserve((*text)->size());
    for (std::size_t i = drop; i < lines.size(); ++i) {
        rest += lines[i];
        if (!is_torn_tail(**text, lines, i)) rest += '\n';
    }
    if (rest == **text) return {};
    auto replaced = replace_file(file, rest);
    if (!replaced) return std::unexpected(replaced.error());
    committed_[stem] = committed + drop;
    // Still under the folder's lock: the new file holds what is left, and nobody has added to it yet.
    const auto left = split_lines(rest);
    know_depth(stem, file, static_cast<std::size_t>(std::count_if(left.begin(), left.end(), is_spool_record)));
    return sync_directory(*replaced);
}

SpoolStore::Hold::Hold(Hold&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), stem_(std::move(other.stem_)) {}

SpoolStore::Hold& SpoolStore::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        Hold old(std::move(*this));
        store_ = std::exchange(other.store_, nullptr);
        stem_ = std::move(other.stem_);
    }
    return *this;
}

SpoolStore::Hold::~Hold() {
    if (store_) store_->release(stem_);
}

void SpoolStore::hold(std::string_view device, MoveOnlyFunction<void(Hold)> granted) {
    std::string stem = file_stem_for(device);
    {
        std::lock_guard guard(holds_lock_);
        auto [queue, free] = holds_.try_emplace(stem);
        if (!free) {
            queue->second.push_back(std::move(granted));
            return;
        }
    }
    granted(Hold(this, std::move(stem)));
}

void SpoolStore::release(const std::string& stem) {
    MoveOnlyFunction<void(Hold)> next;
    {
        std::lock_guard guard(holds_lock_);
        auto queue = holds_.find(stem);
        if (queue == holds_.end()) return;
        if (queue->second.empty()) {
            holds_.erase(queue);
            return;
        }
        next = std::move(queue->second.front());
        queue->second.pop_front();
    }
    // Outside the lock: the next drain may give its hold up again at once.
    next(Hold(this, stem));
}

std::vector<std::string> SpoolStore::list_devices() const {
    std::vector<std::string> stems;
    std::error_code ec;
    constexpr std::string_view suffix = ".jsonl";
    for (std::filesystem::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = file_name_bytes(it->path());
        if (utf8_valid_prefix(name) != name.size() || !name.ends_with(suffix)) continue;
        stems.emplace_back(name, 0, name.size() - suffix.size());
    }
    std::sort(stems.begin(), stems.end());
    return stems;
}

}  // namespace qov::stores
