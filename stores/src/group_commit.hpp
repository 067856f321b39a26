#pragma once
// Group commit for one store file: the appends of many callers share one write and one sync.
//
// A caller queues its line in the batch being gathered and waits. Whoever finds its batch gathered and no
// batch being written leads it: it takes the batch out (lines that come from then on gather in the next
// one), writes it at the file's end with one write and forces it to disk with one sync, then tells every
// caller in it the one outcome. A caller therefore returns only once its own line is on disk, or with the
// error that kept its batch from getting there (the store's write then leaves the file as it was), and a
// file gets one sync per batch instead of one per line: under load, a batch holds the lines that came
// while the one before it was being synced.
//
// One GroupCommit serves one file, so files do not wait for each other's syncs. Callers block (the stores
// run on the host's blocking threads); nothing spins.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qov/common/error.hpp>

namespace qov::stores {

class GroupCommit {
public:
    // The lines of the callers who queued while the batch was gathered, in the order they came.
    struct Batch {
        std::string text;  // every line with its '\n'
        std::size_t lines = 0;
        std::vector<std::string> keys;  // what the store noted of its lines (the history: their ids), in order
        bool done = false;
        Result<void> result;               // once done
        std::condition_variable finished;  // done, or its turn to be written has come
    };

    // Writes a whole batch at the file's end and forces it to disk; on failure leaves the file as it was.
    // Called by the batch's leader without the lock held.
    using Write = std::function<Result<void>(const Batch&)>;
    // Called with the lock held once a batch is done, before its callers learn the outcome.
    using Settle = std::function<void(const Batch&)>;

    explicit GroupCommit(Write write, Settle settle = {}) : write_(std::move(write)), settle_(std::move(settle)) {}
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // The lock over the batches. A store may keep under it what it checks before queueing a line (the
    // history's recent ids), so that the check and the queueing are one step.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

    // With the lock held: adds `line` (ending in '\n') to the batch being gathered, and returns that batch.
    std::shared_ptr<Batch> queue(std::string_view line, std::optional<std::string> key);

    // With the lock held: returns the outcome of `batch`, a batch `queue` returned, once it is done,
    // writing it when its turn comes with this caller the first to see it. The lock is let go meanwhile.
    Result<void> finish(std::unique_lock<std::mutex>& held, const std::shared_ptr<Batch>& batch);

    // With the lock held: waits until `batch` is done, without ever writing it (for a caller whose line is
    // not in it).
    static void await(std::unique_lock<std::mutex>& held, Batch& batch) {
        batch.finished.wait(held, [&batch] { return batch.done; });
    }

private:
    void conclude(Batch& batch, Result<void> result);

    Write write_;
    Settle settle_;
    std::mutex mutex_;
    std::shared_ptr<Batch> gathering_;  // the batch taking lines; none until a line comes
    bool writing_ = false;              // a leader is writing a batch
};

}  // namespace qov::stores
