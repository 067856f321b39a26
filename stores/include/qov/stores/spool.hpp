#pragma once
// Per-device spool of messages waiting for a phone: one JSON-lines file per device under <root>/spool,
// delivered in two phases (drain, then commit once the answer has been written).
//
// Other programs may add messages too. The spool folder's rules for them, which the store keeps itself:
//
//   - A device's file is <root>/spool/<stem>.jsonl, the stem as file_stem_for gives it (a name of ASCII
//     letters, digits, '-', '.' and '_' is its own stem). Each line is one entry as the codec writes a
//     SpoolEntry: a compact JSON object on one line, ending in '\n', in UTF-8.
//   - <root>/spool/.lock is the folder's lock file. It is never replaced or removed (do not remove it
//     yourself); the store makes it, owner-only, when it opens, and a writer that finds it missing makes
//     it (open with O_CREAT, mode 0600).
//   - A writer adds a line only while it holds an exclusive flock(2) on .lock: take the lock, then open
//     the device's file with O_WRONLY | O_APPEND | O_CREAT (mode 0600), write the whole line with its
//     '\n', fsync if the line must survive a crash (and the folder, when the file is new), close the
//     file, then release the lock. Open the data file after taking the lock, never before: a commit
//     replaces the file with a new one (writes a temporary, renames it over), and a descriptor opened
//     before would write into the old one. A file whose last byte is not '\n' ends in a line whose
//     writer died part-way; write a '\n' before your line then, or the two run together into one bad
//     line (which a drain skips).
//     From a shell: flock <root>/spool/.lock sh -c 'printf "%s\n" "$1" >> <root>/spool/<stem>.jsonl' sh "$line"
//   - Writers only ever add at the end. Editing or removing lines is the store's business.
//
// Why a lock file of its own rather than a lock on the data file: a commit renames a new file over the
// data file, so a lock on it would end with the file it was taken on, and a writer waiting for it would
// then append to a file no longer in the folder.
//
// The store takes the same lock for a commit's read, compare and replace (an append in between would be
// lost with the old file), for its own appends and registrations, for a drain's read (so that it never
// meets a line still being written) and for mending torn lines when it opens. Its own appends to one
// device are written in batches (group commit): the caller that leads a batch takes the lock for the
// batch's write and sync, as one writer adding several lines, and no caller of the batch returns before
// the sync. Inside one process the store's mutex comes first, then the flock; a batch's leader holds no
// mutex while it waits for the flock or holds it. The store opens the lock file for each operation rather
// than keeping one descriptor: flock belongs to the open file description, so a shared descriptor would
// not exclude the process's own threads (or a second store on the same folder), and a lock file that
// someone removed is made again instead of leaving the store locking a file no writer can see. The cost,
// an open and a close, is small beside the reads and syncs of the operation.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <qov/common/error.hpp>
#include <qov/common/move_only_function.hpp>
#include <qov/proto/records.hpp>

namespace qov::stores {

// Which lines a drain covered. Positions count every line the device's file has held since this store
// was opened, so a commit removes only lines that its drain read and that no other commit has removed,
// whatever the order of overlapping drains and commits.
struct SpoolMark {
    std::uint64_t first = 0;  // position of the first line read
    std::uint64_t lines = 0;  // number of lines read, undecodable ones included
    friend bool operator==(const SpoolMark&, const SpoolMark&) = default;
};

struct Drain {
    std::vector<proto::SpoolEntry> entries;  // oldest first
    SpoolMark mark;
};

class SpoolStore {
public:
    // Creates <root>/spool and its lock file when missing, and, holding the lock, removes temporary files
    // left by an interrupted commit and mends torn last lines. Fails when the lock file can be neither
    // opened nor made: without it, other writers' lines could be lost.
    static Result<std::shared_ptr<SpoolStore>> open(const std::filesystem::path& root);

    // Makes sure the device's file exists; an existing file is left as it is.
    Result<void> register_device(std::string_view device);

    // Appends the entry as one line and forces it to disk. Refuses an entry too large to be delivered
    // in one drain answer. Appends to one device at once share the folder's lock, a write and a sync
    // (group commit): each returns once its own line is on disk, and a failed write or sync fails every
    // append whose line it carried.
    Result<void> append(std::string_view device, const proto::SpoolEntry& entry);

    // How many entries wait for the device: the lines of its file that are whole entries, whether or not
    // they fit in one drain answer. A device without a file has none. Takes no lock: a commit replaces
    // the file whole, and a line another program is still writing is no entry yet, so the count is
    // right for some moment during the call, and a status display never waits behind a drain.
    // The count is kept: the store's own appends, drains and commits update it, and it is good as long as
    // the file is as they left it (same file, size and modification time). The file is read only when
    // the count is not known yet or another program has written to it since.
    Result<std::size_t> depth(std::string_view device);

    // How many times depth has had to read a file (for tests and the curious).
    std::uint64_t depth_reads() const noexcept { return depth_reads_.load(); }

    // Reads the leading entries that fit in one drain answer, leaving the file unchanged.
    // A device without a file has nothing waiting.
    Result<Drain> drain(std::string_view device);

    // Removes the lines the mark covers (those still left of them). Missing file: nothing to do.
    // The file is replaced atomically, so a crash leaves either the old or the new content.
    Result<void> commit(std::string_view device, const SpoolMark& mark);

    // Stems of the ".jsonl" files in the spool folder, in byte order; empty when it cannot be listed.
    // The lock file is no device.
    std::vector<std::string> list_devices() const;

    // A drain's turn at one device's spool, from its read until its commit or until it gives up.
    // Destroying it hands the device to the next drain waiting for it. The store must outlive it.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

    private:
        friend class SpoolStore;
        Hold(SpoolStore* store, std::string stem) : store_(store), stem_(std::move(stem)) {}
        SpoolStore* store_ = nullptr;
        std::string stem_;
    };

    // Drains of one device take turns, so that a drain overlapping another sees only what the other
    // left instead of the same entries. `granted` is called once the device is free: at once, on the
    // calling thread, or later on the thread that gives up the previous hold. Turns go in the order
    // asked for; devices that share nothing do not wait for each other.
    void hold(std::string_view device, MoveOnlyFunction<void(Hold)> granted);

    const std::filesystem::path& directory() const noexcept { return directory_; }

    // The name of the spool folder's lock file, which every writer of the folder holds (see above).
    static constexpr std::string_view lock_file_name = ".lock";

    explicit SpoolStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

private:
    std::filesystem::path directory_;
    std::mutex lock_;  // serialises register, drain and commit across all devices

    // One device's appends under way, batched (spool.cpp); dropped when the last of them returns.
    struct Appends;
    std::shared_ptr<Appends> take_appends(const std::string& stem);
    void give_back(const std::string& stem, Appends& appends);
    // Writes one batch of a device's lines under the folder's lock.
    Result<void> write_batch(const std::string& stem, std::string_view lines, std::size_t count);
    std::mutex appends_lock_;
    std::map<std::string, std::shared_ptr<Appends>, std::less<>> appends_;
    // Per stem: lines removed since open. Only commits remove lines and other programs only add them at
    // the end, so a count kept here stays right while they write.
    std::map<std::string, std::uint64_t, std::less<>> committed_;

    // A device file as stat(2) last saw it.
    struct FileStamp {
        bool exists = false;
        std::uint64_t size = 0;
        std::int64_t modified = 0;  // in the file clock's ticks
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };
    static FileStamp stamp_of(const std::filesystem::path& file);
    // The entries in a file when it had `stamp`.
    struct KnownDepth {
        FileStamp stamp;
        std::size_t entries = 0;
    };
    // Records the depth of a file whose text (or its absence) the caller has just read or written, with
    // nobody else writing in between.
    void know_depth(const std::string& stem, const std::filesystem::path& file, std::size_t entries);
    // The kept depth when the file has not changed since; else nothing.
    std::optional<std::size_t> known_depth(const std::string& stem, const FileStamp& now);
    std::mutex depths_lock_;  // depth takes no store lock, so its counts have a lock of their own
    std::map<std::string, KnownDepth, std::less<>> depths_;
    std::atomic<std::uint64_t> depth_reads_{0};

    void release(const std::string& stem);
    std::mutex holds_lock_;
    // Per stem with a hold out: the drains waiting for their turn, first in line first.
    std::map<std::string, std::deque<MoveOnlyFunction<void(Hold)>>, std::less<>> holds_;
};

}  // namespace qov::stores
