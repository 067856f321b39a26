// A program that uses the stores alone, as a gateway-side tool on any system would: an entry queued,
// drained and committed, a history entry written and read back, and a hashed file name that must be the
// same on every system (phones and tools find the files by it). Prints OK, or what went wrong.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <qov/stores/file_stem.hpp>
#include <qov/stores/history.hpp>
#include <qov/stores/spool.hpp>

namespace fs = std::filesystem;

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "stores_round: %s\n", what.c_str());
    return 1;
}

int round(const fs::path& root) {
    // The stem of a name the rule changes carries the SHA-256 of its bytes (from sha256sum).
    if (const auto stem = qov::stores::file_stem_for("a b"); stem != "a_b--c8687a08aa5d6ed2")
        return fail("file stem of \"a b\" is " + stem);

    auto spool = qov::stores::SpoolStore::open(root);
    if (!spool) return fail("open spool: " + spool.error().message);
    const qov::proto::SpoolEntry entry{
        .msg_id = "m-1", .ts_ms = 1, .from = "gw", .kind = "message", .body = "hi", .json = {}};
    if (auto appended = (*spool)->append("a b", entry); !appended) return fail("append: " + appended.error().message);
    auto drained = (*spool)->drain("a b");
    if (!drained) return fail("drain: " + drained.error().message);
    if (drained->entries.size() != 1 || drained->entries[0] != entry) return fail("drain: not the entry appended");
    if (auto committed = (*spool)->commit("a b", drained->mark); !committed)
        return fail("commit: " + committed.error().message);
    if (auto depth = (*spool)->depth("a b"); !depth || *depth != 0) return fail("the committed entry is still spooled");
    if (!fs::exists(root / "spool" / "a_b--c8687a08aa5d6ed2.jsonl"))
        return fail("the spool file is not named by its hash");

    auto history = qov::stores::HistoryStore::open(root);
    if (!history) return fail("open history: " + history.error().message);
    const qov::proto::HistoryEntry sent{.msg_id = "h-1", .ts_ms = 2, .from = "phone", .body = "hello", .json = {}};
    if (auto inserted = (*history)->insert("gw", sent); !inserted || !*inserted) return fail("history insert failed");
    auto fetched = (*history)->fetch("gw", 0);
    if (!fetched || fetched->size() != 1 || (*fetched)[0] != sent) return fail("history fetch: not the entry inserted");
    return 0;
}

}  // namespace

int main() {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path root = fs::temp_directory_path() / ("qov-stores-round-" + std::to_string(stamp));
    const int result = round(root);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    if (result == 0) std::puts("OK");
    return result;
}
