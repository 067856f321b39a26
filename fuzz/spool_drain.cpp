// A spool file as the host finds it on disk, drained, committed and drained again.
//
// Input: the file's content.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <qov/proto/codec.hpp>
#include <qov/proto/frame.hpp>
#include <qov/proto/response.hpp>
#include <qov/stores/file_stem.hpp>
#include <qov/stores/history.hpp>
#include <qov/stores/spool.hpp>

#include "check.hpp"
#include "store_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qov::fuzz::ScratchDir scratch;
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    // A fresh store per input: its commit positions count lines since it was opened.
    auto store = qov::stores::SpoolStore::open(scratch.path());
    FUZZ_CHECK(store.has_value());
    constexpr std::string_view device = "fuzz device";
    qov::fuzz::write_file((*store)->directory() / (qov::stores::file_stem_for(device) + ".jsonl"), content);
    const std::size_t lines = qov::fuzz::count_lines(content);

    auto first = (*store)->drain(device);
    if (!first) {
        FUZZ_CHECK(first.error().code == qov::errc::invalid_data);
        return 0;
    }
    FUZZ_CHECK(first->mark.first == 0);
    FUZZ_CHECK(first->mark.lines <= lines);
    FUZZ_CHECK(first->entries.size() <= first->mark.lines);
    // What was drained must fit in the one frame that answers the drain.
    const qov::proto::Response answer{qov::proto::result::Drained{first->entries}};
    FUZZ_CHECK(qov::proto::encode(answer).size() <= qov::proto::MAX_FRAME_LEN);

    FUZZ_CHECK((*store)->commit(device, first->mark).has_value());
    auto second = (*store)->drain(device);
    auto third_commit = (*store)->commit(device, first->mark);
    FUZZ_CHECK(third_commit.has_value());
    auto third = (*store)->drain(device);
    // Committing the same mark again removes nothing more.
    FUZZ_CHECK(second.has_value() == third.has_value());
    if (!second) {
        // Only an entry too large for any answer stops a drain, and it stays in place.
        FUZZ_CHECK(second.error().code == qov::errc::invalid_data);
        FUZZ_CHECK(third.error() == second.error());
        return 0;
    }
    // Committing removed exactly the drained lines.
    FUZZ_CHECK(second->mark.lines <= lines - first->mark.lines);
    if (first->mark.lines > 0) FUZZ_CHECK(second->mark.first == first->mark.lines);
    FUZZ_CHECK(third->entries == second->entries);
    FUZZ_CHECK(third->mark == second->mark);
    return 0;
}
