#pragma once
// Per-endpoint message history: one JSON-lines file per endpoint under <root>/history (named by the file
// stem rule), and the message id a recorded entry takes from its payload.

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

namespace qov::stores {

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

}  // namespace qov::stores
