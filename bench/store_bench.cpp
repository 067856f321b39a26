// Store costs against the disk's own: an insert or append is one line forced to disk, so the floor is
// write + sync of the same bytes on the same file system, measured here in the same run.
//
//   store_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The ...Threads cases have N callers appending at once (a host's phones sending together), to one file
// or spread over 8 (argument files:); items/s counts every caller's appends. Four callers is what a
// link-host's pool of four blocking threads lets at the stores at once. Their /iterations:500 twins
// run a fixed 500 appends per caller, for counting system calls per append:
//
//   strace -f -c -e trace=fdatasync store_bench
//   --benchmark_filter='HistoryInsertThreads/files:1/iterations.*threads:64'
//
// Files go to a fresh folder under $TMPDIR (or /tmp); point TMPDIR at the disk to be measured.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <qov/proto/codec.hpp>
#include <qov/stores/history.hpp>
#include <qov/stores/spool.hpp>
#include <qov/testing/temp_folder.hpp>

namespace {

using namespace qov;

const std::string body(120, 'm');

proto::HistoryEntry history_entry(std::int64_t i) {
    const std::string id = "u-" + std::to_string(i);
    return {id,   1'765'770'000'000u + static_cast<std::uint64_t>(i), proto::Direction::Out, "agent-a",
            body, R"({"origin":"voice","msg-id":")" + id + "\"}"};
}

proto::SpoolEntry spool_entry(std::int64_t i) {
    return {"m-" + std::to_string(i),
            1'765'770'000'000u + static_cast<std::uint64_t>(i),
            "agent-a",
            "msg",
            body,
            std::nullopt};
}

template <class T>
T must(Result<T> result) {
    if (!result) throw std::runtime_error(result.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The floor: the same line written to an already open file and forced to disk.
void raw_append(benchmark::State& state, int (*sync)(int)) {
    qov::testing::TempFolder folder{"qov-store-bench"};
    const std::string line = proto::encode(history_entry(123456)) + "\n";
    const auto path = folder.path() / "raw.jsonl";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open failed");
    for (auto _ : state) {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write");
        if (sync(fd) < 0) throw std::runtime_error("sync");
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
void BM_RawWriteFdatasync(benchmark::State& state) {
    raw_append(state, ::fdatasync);
}
void BM_RawWriteFsync(benchmark::State& state) {
    raw_append(state, ::fsync);
}
BENCHMARK(BM_RawWriteFdatasync)->UseRealTime();
BENCHMARK(BM_RawWriteFsync)->UseRealTime();

void BM_HistoryInsert(benchmark::State& state) {
    qov::testing::TempFolder folder{"qov-store-bench"};
    auto store = must(stores::HistoryStore::open(folder.path()));
    std::int64_t i = 0;
    for (auto _ : state) {
        if (!must(store->insert("star-1", history_entry(i++)))) throw std::runtime_error("skipped as duplicate");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistoryInsert)->UseRealTime();

void BM_SpoolAppend(benchmark::State& state) {
    qov::testing::TempFolder folder{"qov-store-bench"};
    auto store = must(stores::SpoolStore::open(folder.path()));
    std::int64_t i = 0;
    for (auto _ : state) must(store->append("test-phone", spool_entry(i++)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpoolAppend)->UseRealTime();

// Appends of state.threads() callers at once to `files` files: caller t's i-th append goes to file
// (t + i) % files, with an id no other caller uses. The store is made by the first caller before the
// callers start together, and dropped by it after they have all finished.
template <class Store>
void appends_in_threads(benchmark::State& state, void (*append)(Store&, const std::string& file, std::int64_t id)) {
    static std::unique_ptr<qov::testing::TempFolder> folder;
    static std::shared_ptr<Store> store;
    if (state.thread_index() == 0) {
        folder = std::make_unique<qov::testing::TempFolder>("qov-store-bench");
        store = must(Store::open(folder->path()));
    }
    const auto files = static_cast<std::int64_t>(state.range(0));
    const std::int64_t threads = state.threads();
    const std::int64_t thread = state.thread_index();
    std::int64_t i = 0;
    for (auto _ : state) {
        append(*store, "star-" + std::to_string((thread + i) % files), thread + threads * i);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        store.reset();
        folder.reset();
    }
}

void BM_HistoryInsertThreads(benchmark::State& state) {
    appends_in_threads<stores::HistoryStore>(state,
                                             [](stores::HistoryStore& store, const std::string& file, std::int64_t id) {
                                                 if (!must(store.insert(file, history_entry(id))))
                                                     throw std::runtime_error("skipped as duplicate");
                                             });
}
void BM_SpoolAppendThreads(benchmark::State& state) {
    appends_in_threads<stores::SpoolStore>(state, [](stores::SpoolStore& store, const std::string& file,
                                                     std::int64_t id) { must(store.append(file, spool_entry(id))); });
}
void thread_cases(benchmark::internal::Benchmark* bench) {
    bench->ArgName("files")->Arg(1)->Arg(8)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();
}
BENCHMARK(BM_HistoryInsertThreads)->Apply(thread_cases);
BENCHMARK(BM_SpoolAppendThreads)->Apply(thread_cases);
BENCHMARK(BM_HistoryInsertThreads)->Apply(thread_cases)->Iterations(500);
BENCHMARK(BM_SpoolAppendThreads)->Apply(thread_cases)->Iterations(500);

// Whole-file fetch of a 10,000-entry history; bytes processed are the file's bytes.
void BM_HistoryFetch10k(benchmark::State& state) {
    qov::testing::TempFolder folder{"qov-store-bench"};
    auto store = must(stores::HistoryStore::open(folder.path()));
    std::string text;
    for (int i = 0; i < 10'000; ++i) text += proto::encode(history_entry(i)) + "\n";
    std::ofstream(store->directory() / "star-1.jsonl", std::ios::binary) << text;
    const auto limit = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        auto entries = must(store->fetch("star-1", limit));
        benchmark::DoNotOptimize(entries.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_HistoryFetch10k)->Arg(0)->Arg(50);

// One delivery of 1,000 waiting entries: drain, then commit (an atomic rewrite of what is left, here
// the empty file). The spool is refilled outside the timing.
void BM_DrainCommit1000(benchmark::State& state) {
    qov::testing::TempFolder folder{"qov-store-bench"};
    auto store = must(stores::SpoolStore::open(folder.path()));
    std::string text;
    for (int i = 0; i < 1'000; ++i) text += proto::encode(spool_entry(i)) + "\n";
    const auto file = store->directory() / "test-phone.jsonl";
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        state.ResumeTiming();
        auto drained = must(store->drain("test-phone"));
        if (drained.entries.size() != 1'000) throw std::runtime_error("short drain");
        must(store->commit("test-phone", drained.mark));
    }
    state.SetItemsProcessed(state.iterations() * 1'000);
}
BENCHMARK(BM_DrainCommit1000)->UseRealTime();

}  // namespace
