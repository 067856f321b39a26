#pragma once
// Per-endpoint message history: one JSON-lines file per endpoint under <root>/history, plus the
// file-name rule and the small helpers request handling uses to build a recorded entry.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <qov/common/error.hpp>
#include <qov/proto/records.hpp>

namespace qov::host {

// The longest stem: its file name (stem and ".jsonl") stays within NAME_MAX (255 bytes) with room for
// a prefix such as ".commit-" in front of it.
inline constexpr std::size_t max_stem_size = 241;

// The file stem of an endpoint or device name; both stores name their files with it. The rule keeps ASCII
// letters, digits, '-', '.' and '_' and turns every other character (and every byte that is not part of
// valid UTF-8) into one '_'; "" becomes "_". A non-empty name made only of kept characters is its own
// stem. Every other name (one the rule changes, the empty name, a name longer than max_stem_size, and a
// kept name that ends like a hashed stem) gets the rule's stem, cut to leave room, then "--" and the
// first 16 hex digits (lower case) of the SHA-256 of the name's exact bytes: "a b" -> "a_b--c8687a08aa5d6ed2".
// So two different names never share a file, and a stem never names anything outside its folder.
std::string file_stem_for(std::string_view name);

// Whole milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t) noexcept;
std::uint64_t now_ms() noexcept;

// The top-level string member "msg-id" of a JSON object text; absent for anything else.
std::optional<std::string> msg_id_of(std::string_view json_payload);

class HistoryStore {
public:
    // Creates <root>/history (and the root) when missing. Nothing is read.
    static Result<std::shared_ptr<HistoryStore>> open(const std::filesystem::path& root);

    // Appends the entry to the endpoint's file and forces it to disk. Returns false, writing nothing,
    // when the entry's msg_id is already in that file.
    Result<bool> insert(std::string_view endpoint, const proto::HistoryEntry& entry);

    // The endpoint's entries in file order; with limit > 0 only the last `limit` of them.
    // Lines that do not decode are skipped and not counted.
    Result<std::vector<proto::HistoryEntry>> fetch(std::string_view endpoint, std::uint64_t limit) const;

    // Stems of the ".jsonl" files in the history folder, in byte order.
    Result<std::vector<std::string>> endpoint_stems() const;

    // One EndpointHistory per stem that has entries, in stem order, each with at most `limit` entries.
    // The stem is reported as the endpoint: a hashed stem cannot be turned back into its name.
    Result<std::vector<proto::EndpointHistory>> fetch_all(std::uint64_t limit) const;

    const std::filesystem::path& directory() const noexcept { return directory_; }

    explicit HistoryStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

private:
    std::filesystem::path directory_;
    std::mutex lock_;  // held for the whole of insert: the duplicate check and the write are one step
    std::map<std::string, std::unordered_set<std::string>, std::less<>> seen_;  // keyed by name as given
};

}  // namespace qov::host
