// A history file as the host finds it on disk: written by this program, an older one, or by hand.
//
// Input: byte 0 is the fetch limit (0 to 255); the rest is the file's content.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <qov/proto/codec.hpp>
#include <qov/stores/file_stem.hpp>
#include <qov/stores/history.hpp>

#include "check.hpp"
#include "store_dir.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static qov::fuzz::ScratchDir scratch;
    static auto store = qov::stores::HistoryStore::open(scratch.path());
    FUZZ_CHECK(store.has_value());
    if (size == 0) return 0;
    const std::uint64_t limit = data[0];
    const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
    constexpr std::string_view endpoint = "fuzz endpoint";
    qov::fuzz::write_file((*store)->directory() / (qov::stores::file_stem_for(endpoint) + ".jsonl"), content);

    auto all = (*store)->fetch(endpoint, 0);
    auto last = (*store)->fetch(endpoint, limit);
    if (!all) {
        // Only a file that is not UTF-8 is refused as a whole; a bad line is skipped.
        FUZZ_CHECK(all.error().code == qov::errc::invalid_data);
        FUZZ_CHECK(!last.has_value());
        return 0;
    }
    FUZZ_CHECK(last.has_value());
    FUZZ_CHECK(all->size() <= qov::fuzz::count_lines(content));
    // The limited answer is the tail of the whole one, whichever way it was read.
    const std::size_t expected = limit == 0 ? all->size() : std::min<std::size_t>(limit, all->size());
    FUZZ_CHECK(last->size() == expected);
    FUZZ_CHECK(std::equal(last->begin(), last->end(), all->end() - static_cast<std::ptrdiff_t>(expected)));
    for (const auto& entry : *all) {
        auto again = qov::proto::decode<qov::proto::HistoryEntry>(qov::proto::encode(entry));
        FUZZ_CHECK(again.has_value() && *again == entry);
    }
    return 0;
}
