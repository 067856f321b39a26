#pragma once
// Per-endpoint message history: one JSON-lines file per endpoint under <root>/history (named by the file
// stem rule), and the message id a recorded entry takes from its payload.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

    // How much of each endpoint's past the duplicate check remembers. It knows an endpoint's most recent
    // ids: the last IDS_PER_ENDPOINT of them, fewer when they hold more than ID_BYTES_PER_ENDPOINT bytes (the
    // newest is always known, whatever its size). It keeps these for the ENDPOINTS_KEPT endpoints inserted
    // into most recently; an endpoint that falls out has its window read back from the tail of its file on
    // its next insert, so the window is the same whichever endpoints came between. (An endpoint being
    // inserted into is never dropped, so more are kept while more files than that are written at once.)
    // Memory stays within about ENDPOINTS_KEPT * (ID_BYTES_PER_ENDPOINT + the largest id), however many
    // endpoints and messages the host sees. A retried send (the case the check is for) repeats an id that
    // is among the latest.
    static constexpr std::size_t IDS_PER_ENDPOINT = 1024;
    static constexpr std::size_t ID_BYTES_PER_ENDPOINT = 256 * 1024;
    static constexpr std::size_t ENDPOINTS_KEPT = 64;

    // Appends the entry to the endpoint's file and forces it to disk. Returns false, writing nothing,
    // when the entry's msg_id is among the endpoint's recent ids (the window above), or is being written
    // by another insert that succeeds (when that one fails, this one writes it).
    // Inserts into one file at once share its writes and syncs (group commit): each returns once its own
    // line is on disk, and a failed write or sync fails every insert whose line it carried. Inserts into
    // different files do not wait for each other.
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

    // What the duplicate check holds now, for tests and the status: endpoints kept and their ids.
    struct WindowSize {
        std::size_t endpoints = 0;
        std::size_t ids = 0;
        std::size_t id_bytes = 0;
    };
    WindowSize window_size() const;
    // Whether `msg_id` is in the kept window of `endpoint` (false when the endpoint's window is not kept).
    bool remembers(std::string_view endpoint, std::string_view msg_id) const;

    // An endpoint's recent ids, oldest first, within the limits above.
    class IdWindow {
    public:
        void add(std::string id);
        bool contains(std::string_view id) const { return ids_.contains(std::string(id)); }
        std::size_t size() const noexcept { return order_.size(); }
        std::size_t bytes() const noexcept { return bytes_; }

    private:
        std::deque<std::string> order_;
        std::unordered_set<std::string> ids_;
        std::size_t bytes_ = 0;
    };

private:
    // One endpoint's file while the store keeps it: its window and its appends under way (history.cpp).
    struct Target;
    // The stem's target, made when missing, counted as in use by one more insert until it is given back.
    std::shared_ptr<Target> take_target(const std::string& stem);
    void give_back(Target& target);

    std::filesystem::path directory_;
    // Over the map of targets and their use counts only: each target has a lock of its own for its window
    // and its appends, taken after this one when both are held.
    mutable std::mutex lock_;
    // Keyed by the file stem, which is short whatever the name's length, and one per file.
    std::map<std::string, std::shared_ptr<Target>, std::less<>> seen_;
    std::uint64_t uses_ = 0;
};

}  // namespace qov::stores
