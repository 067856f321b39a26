#include "group_commit.hpp"

#include <system_error>
#include <utility>

namespace qov::stores {

std::shared_ptr<GroupCommit::Batch> GroupCommit::queue(std::string_view line, std::optional<std::string> key) {
    if (!gathering_) gathering_ = std::make_shared<Batch>();
    gathering_->text += line;
    ++gathering_->lines;
    if (key) gathering_->keys.push_back(std::move(*key));
    return gathering_;
}

Result<void> GroupCommit::finish(std::unique_lock<std::mutex>& held, const std::shared_ptr<Batch>& batch) {
    batch->finished.wait(held, [&] { return batch->done || !writing_; });
    if (batch->done) return batch->result;
    // Not done while nothing is being written: a batch leaves gathering only to be written, and is done
    // before the next write may start, so this one is still gathering. This caller leads it.
    writing_ = true;
    gathering_.reset();
    held.unlock();
    Result<void> result;
    try {
        result = write_(*batch);
    } catch (...) {
        // The callers waiting on the batch must not wait for ever, nor the file's later appends.
        held.lock();
        conclude(*batch, std::unexpected(Error(std::make_error_code(std::errc::io_error),
                                               "append abandoned: its writer met an exception")));
        throw;
    }
    held.lock();
    conclude(*batch, result);
    return result;
}

void GroupCommit::conclude(Batch& batch, Result<void> result) {
    batch.result = std::move(result);
    batch.done = true;
    writing_ = false;
    if (settle_) settle_(batch);
    batch.finished.notify_all();
    // The lines that came during the write go next, led by one of their callers: only one is woken, the
    // others wait on for their batch to be done.
    if (gathering_) gathering_->finished.notify_one();
}

}  // namespace qov::stores
