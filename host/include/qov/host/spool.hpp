#pragma once
// Per-device spool of messages waiting for a phone: one JSON-lines file per device under <root>/spool,
// delivered in two phases (drain, then commit once the answer has been written).

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <qov/error.hpp>
#include <qov/proto/records.hpp>

namespace qov::host {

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
    // Creates <root>/spool when missing and removes temporary files left by an interrupted commit.
    static Result<std::shared_ptr<SpoolStore>> open(const std::filesystem::path& root);

    // Makes sure the device's file exists; an existing file is left as it is.
    Result<void> register_device(std::string_view device);

    // Appends the entry as one line and forces it to disk. Refuses an entry too large to be delivered
    // in one drain answer.
    Result<void> append(std::string_view device, const proto::SpoolEntry& entry);

    // Reads the leading entries that fit in one drain answer, leaving the file unchanged.
    // A device without a file has nothing waiting.
    Result<Drain> drain(std::string_view device);

    // Removes the lines the mark covers (those still left of them). Missing file: nothing to do.
    // The file is replaced atomically, so a crash leaves either the old or the new content.
    Result<void> commit(std::string_view device, const SpoolMark& mark);

    // Stems of the ".jsonl" files in the spool folder, in byte order; empty when it cannot be listed.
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
    void hold(std::string_view device, std::move_only_function<void(Hold)> granted);

    const std::filesystem::path& directory() const noexcept { return directory_; }

    explicit SpoolStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

private:
    std::filesystem::path directory_;
    std::mutex lock_;  // serialises register, append, drain and commit across all devices
    std::map<std::string, std::uint64_t, std::less<>> committed_;  // per stem: lines removed since open

    void release(const std::string& stem);
    std::mutex holds_lock_;
    // Per stem with a hold out: the drains waiting for their turn, first in line first.
    std::map<std::string, std::deque<std::move_only_function<void(Hold)>>, std::less<>> holds_;
};

}  // namespace qov::host
