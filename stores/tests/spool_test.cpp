#include <qov/stores/spool.hpp>

#include <qov/stores/file_stem.hpp>
#include <qov/stores/history.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <qov/proto/codec.hpp>
#include <qov/proto/frame.hpp>

#include <qov/testing/result_printer.hpp>
#include <qov/testing/temp_folder.hpp>
#include "kill_campaign.hpp"
#include "store_test.hpp"

namespace qov::stores {
namespace {

using proto::SpoolEntry;
using qov::testing::mode_of;
using qov::testing::read_file;
using qov::testing::ScopedUmask;
using qov::testing::TempFolder;
using qov::testing::write_file;

SpoolEntry entry(int i, std::string body = {}) {
    if (body.empty()) body = "b" + std::to_string(i);
    return {"m-" + std::to_string(i), static_cast<std::uint64_t>(i), "agent-a", "msg", std::move(body), std::nullopt};
}

std::string line_of(const SpoolEntry& e) {
    return proto::encode(e) + "\n";
}

std::size_t drained_size(const std::vector<SpoolEntry>& entries) {
    return proto::encode(proto::Response{proto::result::Drained{entries}}).size();
}

using SpoolStoreTest = qov::testing::StoreTest<SpoolStore>;

TEST_F(SpoolStoreTest, RegisterCreatesAnEmptyFileOnce) {
    EXPECT_EQ(store->list_devices(), std::vector<std::string>{});
    ASSERT_TRUE(store->register_device("test-phone"));
    EXPECT_TRUE(std::filesystem::exists(file("test-phone")));
    EXPECT_EQ(read_file(file("test-phone")), "");
    EXPECT_EQ(store->list_devices(), std::vector<std::string>{"test-phone"});

    ASSERT_TRUE(store->append("test-phone", entry(0)));
    ASSERT_TRUE(store->register_device("test-phone"));
    EXPECT_EQ(read_file(file("test-phone")), line_of(entry(0)));
}

TEST_F(SpoolStoreTest, DeviceWithoutFileHasNothingWaiting) {
    auto drained = store->drain("ghost");
    ASSERT_TRUE(drained);
    EXPECT_TRUE(drained->entries.empty());
    EXPECT_EQ(drained->mark.lines, 0u);
    ASSERT_TRUE(store->commit("ghost", drained->mark));
    ASSERT_TRUE(store->commit("ghost", SpoolMark{0, 5}));
    EXPECT_FALSE(std::filesystem::exists(file("ghost")));
}

TEST_F(SpoolStoreTest, CommitRemovesOnlyTheDrainedLines) {
    ASSERT_TRUE(store->append("test-phone", entry(0)));
    ASSERT_TRUE(store->append("test-phone", entry(1)));
    const std::string before = read_file(file("test-phone"));
    EXPECT_EQ(before, line_of(entry(0)) + line_of(entry(1)));
    ::chmod(file("test-phone").c_str(), 0640);

    auto drained = store->drain("test-phone");
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->entries, (std::vector{entry(0), entry(1)}));
    EXPECT_EQ(drained->mark.lines, 2u);
    EXPECT_EQ(read_file(file("test-phone")), before);

    ASSERT_TRUE(store->append("test-phone", entry(2)));  // arrives between drain and commit
    ASSERT_TRUE(store->commit("test-phone", drained->mark));
    EXPECT_EQ(read_file(file("test-phone")), line_of(entry(2)));
    struct stat st {};
    ASSERT_EQ(::stat(file("test-phone").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    auto next = store->drain("test-phone");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->entries, std::vector{entry(2)});
    ASSERT_TRUE(store->commit("test-phone", next->mark));
    EXPECT_EQ(read_file(file("test-phone")), "");
    EXPECT_EQ(store->list_devices(), std::vector<std::string>{"test-phone"});

    auto empty = store->drain("test-phone");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
    EXPECT_EQ(empty->mark.lines, 0u);
}

// With no umask to narrow them, the folders and files the store makes are the owner's alone, whether
// a registration or an append makes them; folders and files that exist keep the modes they have.
TEST(SpoolFiles, WhatTheStoreMakesIsTheOwnersOnly) {
    const ScopedUmask no_mask(0);
    TempFolder folder;
    const auto root = folder.path() / "data" / "deeper";
    auto store = SpoolStore::open(root);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE((*store)->register_device("registered"));
    ASSERT_TRUE((*store)->append("appended", entry(0)));
    for (const auto& made : {folder.path() / "data", root, root / "spool"}) EXPECT_EQ(mode_of(made), 0700) << made;
    EXPECT_EQ(mode_of(root / "spool" / "registered.jsonl"), 0600);
    EXPECT_EQ(mode_of(root / "spool" / "appended.jsonl"), 0600);

    const auto shared = folder.path() / "shared";
    std::filesystem::create_directories(shared / "spool");
    write_file(shared / "spool" / "p.jsonl", "");
    ::chmod(shared.c_str(), 0755);
    ::chmod((shared / "spool").c_str(), 0750);
    ::chmod((shared / "spool" / "p.jsonl").c_str(), 0644);
    auto kept = SpoolStore::open(shared);
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_TRUE((*kept)->register_device("p"));
    ASSERT_TRUE((*kept)->append("p", entry(0)));
    ASSERT_TRUE((*kept)->append("p", entry(1)));
    auto drained = (*kept)->drain("p");
    ASSERT_TRUE(drained);
    ASSERT_TRUE((*kept)->commit("p", SpoolMark{drained->mark.first, 1}));
    EXPECT_EQ(read_file(shared / "spool" / "p.jsonl"), line_of(entry(1)));
    EXPECT_EQ(mode_of(shared), 0755);
    EXPECT_EQ(mode_of(shared / "spool"), 0750);
    EXPECT_EQ(mode_of(shared / "spool" / "p.jsonl"), 0644);
}

// A device's file that is a symbolic link stays one: a commit replaces the file it points to, in that
// file's folder, and leaves no temporary file in either folder.
TEST_F(SpoolStoreTest, CommitWritesThroughASymbolicLink) {
    const auto elsewhere = folder.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    const auto target = elsewhere / "phone.jsonl";
    write_file(target, line_of(entry(0)) + line_of(entry(1)));
    ::chmod(target.c_str(), 0640);
    std::filesystem::create_symlink("../elsewhere/phone.jsonl", file("p"));

    ASSERT_TRUE(store->append("p", entry(2)));
    auto drained = store->drain("p");
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->entries, (std::vector{entry(0), entry(1), entry(2)}));
    ASSERT_TRUE(store->commit("p", SpoolMark{drained->mark.first, 2}));

    ASSERT_TRUE(std::filesystem::is_symlink(file("p")));
    EXPECT_EQ(std::filesystem::read_symlink(file("p")), "../elsewhere/phone.jsonl");
    EXPECT_EQ(read_file(target), line_of(entry(2)));
    EXPECT_EQ(mode_of(target), 0640);
    for (const auto& dir : {store->directory(), elsewhere}) {
        for (const auto& item : std::filesystem::directory_iterator(dir)) {
            EXPECT_FALSE(item.path().filename().string().starts_with(".commit-")) << item.path();
        }
    }
    auto rest = store->drain("p");
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->entries, std::vector{entry(2)});
}

TEST_F(SpoolStoreTest, UndecodableLinesAreCountedAndRemoved) {
    ASSERT_TRUE(store->register_device("p"));
    write_file(file("p"), "garbage\n\n" + line_of(entry(0)) + "{\"ts_ms\":1}\n");
    auto drained = store->drain("p");
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->entries, std::vector{entry(0)});
    EXPECT_EQ(drained->mark.lines, 4u);
    ASSERT_TRUE(store->commit("p", drained->mark));
    EXPECT_EQ(read_file(file("p")), "");
}

TEST_F(SpoolStoreTest, MarkBeyondTheLinesEmptiesTheFile) {
    ASSERT_TRUE(store->append("p", entry(0)));
    ASSERT_TRUE(store->commit("p", SpoolMark{0, 10}));
    EXPECT_EQ(read_file(file("p")), "");
}

TEST_F(SpoolStoreTest, CrLfSpoolKeepsUndeliveredLinesWithBareLf) {
    ASSERT_TRUE(store->register_device("p"));
    write_file(file("p"),
               proto::encode(entry(0)) + "\r\n" + proto::encode(entry(1)) + "\r\n" + proto::encode(entry(2)));
    auto drained = store->drain("p");
    ASSERT_TRUE(drained);
    EXPECT_EQ(drained->entries, (std::vector{entry(0), entry(1), entry(2)}));
    EXPECT_EQ(drained->mark.lines, 3u);
    ASSERT_TRUE(store->commit("p", SpoolMark{drained->mark.first, 1}));
    EXPECT_EQ(read_file(file("p")), line_of(entry(1)) + line_of(entry(2)));
}

// A file's unterminated last line as a crash or another writer leaves it, and the file once the store
// is done with it: a line that is a whole entry gets its line feed, anything else (never acknowledged)
// is cut back to the last line feed.
struct TornTail {
    const char* what;
    std::string content;
    std::string mended;
};

std::vector<TornTail> torn_tails() {
    const std::string a = line_of(entry(0));
    const std::string b = proto::encode(entry(1));
    const std::string crlf_a = proto::encode(entry(0)) + "\r\n";
    const std::string torn = R"({"msg_id":"m-0","ts_ms":0,"fr)";
    return {
        {"a torn entry is cut", a + torn, a},
        {"a whole entry gets its line feed", a + b, a + b + "\n"},
        {"CRLF: a torn entry is cut", crlf_a + torn, crlf_a},
        {"CRLF: an entry cut before its line feed gets it", crlf_a + b + "\r", crlf_a + b + "\r\n"},
        {"a file of one torn line is emptied", torn, ""},
        {"an entry cut inside a character is cut", a + R"({"msg_id":"m-4","body":")" + "\xE2\x82", a},
        {"whole lines are left as they are, bad ones too", a + "garbage\n", a + "garbage\n"},
    };
}

TEST(SpoolFiles, OpeningMendsTornTails) {
    for (const auto& [what, content, mended] : torn_tails()) {
        SCOPED_TRACE(what);
        TempFolder folder;
        std::filesystem::create_directories(folder.path() / "spool");
        const auto file = folder.path() / "spool" / "p.jsonl";
        write_file(file, content);
        ASSERT_TRUE(SpoolStore::open(folder.path()));
        EXPECT_EQ(read_file(file), mended);
    }
}

TEST_F(SpoolStoreTest, AppendMendsATornTailFirst) {
    for (const auto& [what, content, mended] : torn_tails()) {
        SCOPED_TRACE(what);
        write_file(file("p"), content);
        ASSERT_TRUE(store->append("p", entry(9)));
        EXPECT_EQ(read_file(file("p")), mended + line_of(entry(9)));
    }
}

// A torn tail is no line of the spool's: a drain does not count it and a commit keeps it unterminated,
// so the append that cuts it later does not shift the lines a pending drain covers.
TEST_F(SpoolStoreTest, DrainsDoNotCountATornTail) {
    const std::string torn = R"({"msg_id":"m-0","ts_ms":0,"fr)";
    write_file(file("p"), line_of(entry(0)) + line_of(entry(1)) + torn);
    auto first = store->drain("p");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->entries, (std::vector{entry(0), entry(1)}));
    EXPECT_EQ(first->mark.lines, 2u);
    ASSERT_TRUE(store->commit("p", SpoolMark{first->mark.first, 1}));
    EXPECT_EQ(read_file(file("p")), line_of(entry(1)) + torn);

    auto second = store->drain("p");
    ASSERT_TRUE(second);
    ASSERT_TRUE(store->append("p", entry(2)));  // cuts the torn tail
    ASSERT_TRUE(store->commit("p", second->mark));
    EXPECT_EQ(read_file(file("p")), line_of(entry(2)));
}

// A host killed while appending large entries keeps only whole entries, every acknowledged one among them.
TEST_F(SpoolStoreTest, AppendsKilledAtRandomMomentsLeaveWholeEntries) {
    qov::testing::append_kill_campaign<SpoolStore>(
        folder.path(), file("p"), 20,
        [](SpoolStore& store, int index) {
            const std::string body((150 + index * 7919 % 300) * 1024, static_cast<char>('a' + index % 26));
            return store.append("p", entry(index, body)).has_value();
        },
        [](std::string_view line) -> std::optional<int> {
            auto decoded = proto::decode<SpoolEntry>(line);
            if (!decoded) return std::nullopt;
            return static_cast<int>(decoded->ts_ms);
        });
}

TEST_F(SpoolStoreTest, InvalidUtf8FailsDrainAndCommitAndChangesNothing) {
    ASSERT_TRUE(store->register_device("p"));
    const std::string bytes = line_of(entry(0)) + "\xFF\n";
    write_file(file("p"), bytes);
    auto drained = store->drain("p");
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().code, errc::invalid_data);
    EXPECT_FALSE(store->commit("p", SpoolMark{0, 1}));
    EXPECT_EQ(read_file(file("p")), bytes);
}

TEST_F(SpoolStoreTest, ListDevicesGivesSortedStemsOfJsonlFilesOnly) {
    ASSERT_TRUE(store->register_device("a b"));
    ASSERT_TRUE(store->register_device("Zed"));
    ASSERT_TRUE(store->register_device("test-phone"));
    write_file(folder.path() / "spool" / "notes.txt", "x");
    write_file(folder.path() / "spool" / ".commit-abc123", "x");
    write_file(folder.path() / "spool" / "old.jsonl.bak", "x");
    write_file(folder.path() / "spool" / "bad\xFF.jsonl", "");
    EXPECT_EQ(store->list_devices(), (std::vector<std::string>{"Zed", file_stem_for("a b"), "test-phone"}));

    std::filesystem::remove_all(folder.path() / "spool");
    EXPECT_EQ(store->list_devices(), std::vector<std::string>{});
}

// Names the rule alone would put in one file: a drain of one device never hands out another's entries,
// and its commit leaves theirs alone.
TEST_F(SpoolStoreTest, NamesWithOneRuleStemHaveSpoolsOfTheirOwn) {
    const std::string names[] = {
        "\xD0\xA2\xD0\xB5\xD0\xBB\xD0\xB5\xD1\x84\xD0\xBE\xD0\xBD",  // Телефон
        "\xD0\x9F\xD0\xBB\xD0\xB0\xD0\xBD\xD1\x88\xD0\xB5\xD1\x82",  // Планшет
        "a b",
        "a/b",
        "a_b",
        "",
        "_",
        "\xFF",
        "\xFE",
        std::string(300, 'x') + "1",
        std::string(300, 'x') + "2",
    };
    for (std::size_t i = 0; i < std::size(names); ++i) {
        ASSERT_TRUE(store->register_device(names[i]));
        ASSERT_TRUE(store->append(names[i], entry(static_cast<int>(i))));
    }
    EXPECT_EQ(store->list_devices().size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(::testing::PrintToString(names[i]));
        auto drained = store->drain(names[i]);
        ASSERT_TRUE(drained);
        EXPECT_EQ(drained->entries, std::vector{entry(static_cast<int>(i))});
        ASSERT_TRUE(store->commit(names[i], drained->mark));
        auto again = store->drain(names[i]);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->entries.empty());
        if (i + 1 < std::size(names)) {
            auto next = store->drain(names[i + 1]);
            ASSERT_TRUE(next);
            EXPECT_EQ(next->entries, std::vector{entry(static_cast<int>(i + 1))});
        }
    }
}

// Two drains overlap, with appends before, between and after them; whichever commits first, each
// commit removes only lines that some drain delivered.
TEST_F(SpoolStoreTest, OverlappingDrainsLoseNothingInEitherCommitOrder) {
    for (const bool older_first : {true, false}) {
        SCOPED_TRACE(older_first ? "older drain commits first" : "newer drain commits first");
        auto store = open_store();  // fresh positions for each order
        ASSERT_TRUE(store->append("p", entry(0)));
        ASSERT_TRUE(store->append("p", entry(1)));
        auto older = store->drain("p");
        ASSERT_TRUE(store->append("p", entry(2)));
        auto newer = store->drain("p");
        ASSERT_TRUE(store->append("p", entry(3)));
        ASSERT_TRUE(older && newer);
        EXPECT_EQ(older->entries, (std::vector{entry(0), entry(1)}));
        EXPECT_EQ(newer->entries, (std::vector{entry(0), entry(1), entry(2)}));

        const auto& first = older_first ? older : newer;
        const auto& second = older_first ? newer : older;
        ASSERT_TRUE(store->commit("p", first->mark));
        ASSERT_TRUE(store->commit("p", second->mark));
        EXPECT_EQ(read_file(file("p")), line_of(entry(3)));

        // A later drain and commit still line up with what is left.
        ASSERT_TRUE(store->append("p", entry(4)));
        auto rest = store->drain("p");
        ASSERT_TRUE(rest);
        EXPECT_EQ(rest->entries, (std::vector{entry(3), entry(4)}));
        ASSERT_TRUE(store->commit("p", rest->mark));
        EXPECT_EQ(read_file(file("p")), "");
        std::filesystem::remove(file("p"));
    }
}

TEST_F(SpoolStoreTest, ConcurrentAppendersAndDrainersDeliverEveryEntry) {
    constexpr int per_appender = 40;
    std::atomic<int> appenders_done = 0;
    std::mutex delivered_lock;
    std::set<std::string> delivered;
    std::atomic<bool> failed = false;
    {
        std::vector<std::jthread> threads;
        for (int a = 0; a < 2; ++a) {
            threads.emplace_back([&, a] {
                for (int i = 0; i < per_appender; ++i) {
                    if (!store->append("p", entry(a * 1000 + i))) failed = true;
                }
                ++appenders_done;
            });
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int d = 0; d < 2; ++d) {
            threads.emplace_back([&] {
                bool last_round = false;
                while (std::chrono::steady_clock::now() < deadline) {
                    last_round = appenders_done == 2;
                    auto drained = store->drain("p");
                    if (!drained) {
                        failed = true;
                        return;
                    }
                    {
                        std::lock_guard guard(delivered_lock);
                        for (auto& e : drained->entries) delivered.insert(*e.msg_id);
                    }
                    if (!store->commit("p", drained->mark)) failed = true;
                    if (last_round && drained->entries.empty()) return;
                }
            });
        }
    }
    EXPECT_FALSE(failed);
    EXPECT_EQ(delivered.size(), 2u * per_appender);
    EXPECT_EQ(read_file(file("p")), "");
}

// Callers appending at once to one device, or spread over several: every append is stored, and is in
// its file by the time it returns, once, in its caller's order; the depths kept count them all.
TEST_F(SpoolStoreTest, ConcurrentAppendsKeepEveryLineOnceInEachCallersOrder) {
    constexpr int callers = 16, calls = 25;
    for (const int devices : {1, 4}) {
        SCOPED_TRACE(std::to_string(devices) + " devices");
        store = open_store();
        const auto device = [&](int c, int i) {
            return "p-" + std::to_string(devices) + "-" + std::to_string((c + i) % devices);
        };
        const auto sent = [](int c, int i) { return entry(c * 1000 + i); };
        const auto answers = qov::testing::append_together(
            callers, calls,
            [&](int c, int i) {
                return qov::testing::PlannedAppend{file(device(c, i)), line_of(sent(c, i))};
            },
            [&](int c, int i) -> Result<bool> {
                auto appended = store->append(device(c, i), sent(c, i));
                if (!appended) return std::unexpected(appended.error());
                return true;
            });
        for (const auto& mine : answers)
            for (const auto& answer : mine) EXPECT_EQ(answer, true);

        for (int d = 0; d < devices; ++d) {
            const std::string name = "p-" + std::to_string(devices) + "-" + std::to_string(d);
            std::map<std::string, int> expected;
            for (int c = 0; c < callers; ++c)
                for (int i = 0; i < calls; ++i)
                    if (device(c, i) == name) ++expected[line_of(sent(c, i))];
            EXPECT_EQ(qov::testing::line_counts(read_file(file(name))), expected);
            EXPECT_EQ(store->depth(name), expected.size());
            // Each caller waited for its append before making the next: its entries come in its order.
            auto drained = store->drain(name);
            ASSERT_TRUE(drained);
            EXPECT_EQ(drained->entries.size(), expected.size());
            std::map<std::uint64_t, std::uint64_t> last;
            for (const auto& got : drained->entries) {
                const std::uint64_t caller = got.ts_ms / 1000;
                if (const auto before = last.find(caller); before != last.end()) {
                    EXPECT_GT(got.ts_ms, before->second);
                }
                last[caller] = got.ts_ms;
            }
        }
        EXPECT_EQ(store->depth_reads(), 0u);
    }
}

// A write cut short by a full disk fails every append whose line was in its batch, none of the batch
// stays in the file, and the depth counts only what is there.
TEST_F(SpoolStoreTest, FailedBatchFailsEveryAppendInItAndKeepsNoneOfIt) {
    constexpr int callers = 16, calls = 25;
    const auto sent = [](int c, int i) { return entry(c * 1000 + i); };
    qov::testing::Answers answers;
    {
        const qov::testing::FileSizeLimit full(8 * 1024);
        answers = qov::testing::append_together(
            callers, calls,
            [&](int c, int i) {
                return qov::testing::PlannedAppend{file("p"), line_of(sent(c, i))};
            },
            [&](int c, int i) -> Result<bool> {
                auto appended = store->append("p", sent(c, i));
                if (!appended) return std::unexpected(appended.error());
                return true;
            });
    }
    const std::string text = read_file(file("p"));
    ASSERT_TRUE(text.ends_with('\n'));
    const auto counts = qov::testing::line_counts(text);
    std::size_t stored = 0, failed = 0;
    for (int c = 0; c < callers; ++c) {
        for (int i = 0; i < calls; ++i) {
            const auto& answer = answers[c][i];
            const bool kept = counts.contains(line_of(sent(c, i)));
            if (answer) {
                ++stored;
                EXPECT_TRUE(kept) << "caller " << c << ", append " << i;
            } else {
                ++failed;
                EXPECT_EQ(answer.error().code, std::errc::file_too_large);
                EXPECT_EQ(answer.error().message, "write " + file("p").string() + ": File too large");
                EXPECT_FALSE(kept) << "caller " << c << ", append " << i;
            }
        }
    }
    EXPECT_GT(stored, 0u);
    EXPECT_GT(failed, 0u);
    EXPECT_EQ(counts.size(), stored);
    for (const auto& [line, count] : counts) EXPECT_EQ(count, 1) << line;
    EXPECT_EQ(store->depth("p"), stored);
}

// Entries waiting, counted as a drain would take them: bad lines and a torn tail are none, a whole
// entry without its line feed is one, and entries beyond one drain answer count too.
TEST_F(SpoolStoreTest, DepthCountsTheWholeEntriesWaiting) {
    EXPECT_EQ(store->depth("ghost"), 0u);
    ASSERT_TRUE(store->register_device("p"));
    EXPECT_EQ(store->depth("p"), 0u);

    const std::string torn = R"({"msg_id":"m-9","ts_ms":9,"fr)";
    write_file(file("p"), line_of(entry(0)) + "garbage\n\n" + proto::encode(entry(1)) + "\r\n" + torn);
    EXPECT_EQ(store->depth("p"), 2u);
    write_file(file("p"), line_of(entry(0)) + proto::encode(entry(1)));
    EXPECT_EQ(store->depth("p"), 2u);

    const std::string big(300'000, 'x');
    write_file(file("p"), "");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->append("p", entry(i, big)));
    EXPECT_EQ(store->depth("p"), 5u);
    auto drained = store->drain("p");
    ASSERT_TRUE(drained);
    ASSERT_LT(drained->entries.size(), 5u);
    ASSERT_TRUE(store->commit("p", drained->mark));
    EXPECT_EQ(store->depth("p"), 5u - drained->entries.size());

    write_file(file("p"), line_of(entry(0)) + "\xFF\n");
    auto bad = store->depth("p");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, errc::invalid_data);
}

// The folder's lock file: made owner-only when the store opens, never a device, kept by the tidy at
// the next opening.
TEST(SpoolFiles, OpeningMakesTheLockFileWhichIsNoDevice) {
    const ScopedUmask no_mask(0);
    TempFolder folder;
    auto store = SpoolStore::open(folder.path());
    ASSERT_TRUE(store) << store.error().message;
    const auto lock = folder.path() / "spool" / SpoolStore::lock_file_name;
    EXPECT_EQ(mode_of(lock), 0600);
    ASSERT_TRUE((*store)->register_device("p"));
    EXPECT_EQ((*store)->list_devices(), std::vector<std::string>{"p"});
    ASSERT_TRUE(SpoolStore::open(folder.path()));
    EXPECT_TRUE(std::filesystem::exists(lock));

    // Removed by mistake, it is made again by the next operation.
    std::filesystem::remove(lock);
    ASSERT_TRUE((*store)->append("p", entry(0)));
    EXPECT_TRUE(std::filesystem::exists(lock));
}

// Every operation that reads or changes a device's file waits while another program holds the folder's
// lock, and goes on once it is released; a depth does not wait.
TEST_F(SpoolStoreTest, OperationsWaitForTheFolderLock) {
    ASSERT_TRUE(store->append("p", entry(0)));
    auto drained = store->drain("p");
    ASSERT_TRUE(drained);
    const std::string before = read_file(file("p"));
    struct Operation {
        const char* what;
        std::function<bool()> run;
    };
    const Operation operations[] = {
        {"open", [&] { return SpoolStore::open(folder.path()).has_value(); }},
        {"register", [&] { return store->register_device("q").has_value(); }},
        {"append", [&] { return store->append("p", entry(1)).has_value(); }},
        {"drain", [&] { return store->drain("p").has_value(); }},
        {"commit", [&] { return store->commit("p", drained->mark).has_value(); }},
    };
    for (const auto& [what, run] : operations) {
        SCOPED_TRACE(what);
        // A descriptor of its own, as another program's would be.
        const int held = ::open((folder.path() / "spool" / ".lock").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        auto done = std::async(std::launch::async, run);
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        EXPECT_EQ(read_file(file("p")), before);
        EXPECT_FALSE(std::filesystem::exists(file("q")));
        EXPECT_EQ(store->depth("p"), 1u);
        ::close(held);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(done.get());
        ASSERT_TRUE(store->commit("p", SpoolMark{0, 100}));
        std::filesystem::remove(file("q"));
        write_file(file("p"), before);
        store = open_store();  // fresh positions, so the drain's mark covers the one line again
    }
}

TEST_F(SpoolStoreTest, DrainTakesOnlyWhatFitsInOneFrame) {
    const std::string big(300'000, 'x');
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(store->append("p", entry(i, big)));
    write_file(file("p"),
               line_of(entry(0, big)) + "junk\n" + read_file(file("p")).substr(line_of(entry(0, big)).size()));

    auto first = store->drain("p");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->entries.size(), 3u);
    EXPECT_EQ(first->mark.lines, 4u);  // the junk line among them
    EXPECT_LE(drained_size(first->entries), proto::MAX_FRAME_LEN);
    auto with_next = first->entries;
    with_next.push_back(entry(3, big));
    EXPECT_GT(drained_size(with_next), proto::MAX_FRAME_LEN);

    ASSERT_TRUE(store->commit("p", first->mark));
    auto second = store->drain("p");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->entries, std::vector{entry(3, big)});
    ASSERT_TRUE(store->commit("p", second->mark));
    EXPECT_EQ(read_file(file("p")), "");
}

TEST_F(SpoolStoreTest, AppendRefusesAnEntryNoFrameCanCarry) {
    // The largest body whose drain answer exactly fills a frame.
    const std::size_t fixed = drained_size({entry(0, "-")}) - 1;
    const std::string fits(proto::MAX_FRAME_LEN - fixed, 'x');
    ASSERT_TRUE(store->append("p", entry(0, fits)));
    const std::string before = read_file(file("p"));

    auto refused = store->append("p", entry(1, fits + "x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, errc::invalid_data);
    EXPECT_NE(refused.error().message.find("too large"), std::string::npos) << refused.error().message;
    EXPECT_EQ(read_file(file("p")), before);

    auto drained = store->drain("p");
    ASSERT_TRUE(drained);
    ASSERT_EQ(drained->entries.size(), 1u);
    EXPECT_EQ(drained_size(drained->entries), proto::MAX_FRAME_LEN);

    // A line that another program wrote too large is kept and reported, not dropped.
    write_file(file("p"), line_of(entry(1, fits + "x")) + line_of(entry(2)));
    const std::string foreign = read_file(file("p"));
    auto blocked = store->drain("p");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, errc::invalid_data);
    EXPECT_NE(blocked.error().message.find("cannot be delivered"), std::string::npos) << blocked.error().message;
    EXPECT_EQ(read_file(file("p")), foreign);
}

// A child process drains one line, commits it and appends it again at the end, round and round, and is
// killed at random moments. After every kill the spool must hold whole lines forming the same ring, at
// most the one line the child held between its commit and its append missing.
TEST_F(SpoolStoreTest, CommitKilledAtRandomMomentsLeavesOldOrNewContent) {
    constexpr int ring = 48;
    constexpr int kills = 100;
    std::vector<std::string> lines;
    std::map<std::string, int> position;
    for (int i = 0; i < ring; ++i) {
        const auto e = entry(i, std::string(2000, static_cast<char>('a' + i % 26)));
        ASSERT_TRUE(store->append("p", e));
        lines.push_back(proto::encode(e));
        position[lines.back()] = i;
    }
    std::mt19937 random(12345);
    int mid_commit = 0;
    for (int round = 0; round < kills; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto store = SpoolStore::open(folder.path());
            if (!store) ::_exit(2);
            for (;;) {
                auto drained = (*store)->drain("p");
                if (!drained || drained->entries.empty()) ::_exit(3);
                if (!(*store)->commit("p", SpoolMark{drained->mark.first, 1})) ::_exit(4);
                if (!(*store)->append("p", drained->entries.front())) ::_exit(5);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 15'000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "child ended on its own with " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

        for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "spool")) {
            if (entry.path().filename().string().starts_with(".commit-")) ++mid_commit;
        }
        std::string text = read_file(file("p"));
        // An append cut short may leave a torn last line; that is the append's business, not the commit's.
        const std::string torn = text.substr(text.rfind('\n') + 1);
        text.resize(text.size() - torn.size());
        std::vector<int> seen;
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t end = text.find('\n', pos);
            const auto known = position.find(text.substr(pos, end - pos));
            ASSERT_NE(known, position.end()) << "round " << round << ": a line was cut";
            seen.push_back(known->second);
            pos = end + 1;
        }
        ASSERT_FALSE(seen.empty()) << "round " << round << ": the spool was emptied";
        if (!torn.empty()) {
            ASSERT_TRUE(lines[(seen.back() + 1) % ring].starts_with(torn)) << "round " << round;
        }
        ASSERT_GE(seen.size(), ring - 1u) << "round " << round << ": lines were lost";
        ASSERT_LE(seen.size(), static_cast<std::size_t>(ring)) << "round " << round;
        for (std::size_t k = 1; k < seen.size(); ++k) ASSERT_EQ(seen[k], (seen[k - 1] + 1) % ring) << "round " << round;

        // Put back the line the child held, if any, so every round starts from the whole ring.
        std::string whole;
        for (int k = 0; k < ring; ++k) whole += lines[(seen.front() + k) % ring] + "\n";
        if (text != whole) write_file(file("p"), whole);
    }
    std::cout << "kills that left a commit's temporary file: " << mid_commit << " of " << kills << "\n";

    // Opening the store clears what interrupted commits left behind, and keeps the lock file.
    open_store();
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "spool")) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{".lock", "p.jsonl"}));
}

// Status and metrics ask for every device's depth often; the store keeps the counts as its own appends,
// drains and commits change them and reads a file only when it does not know it or another program wrote
// to it.
TEST_F(SpoolStoreTest, DepthsAreKeptThroughAppendDrainAndCommitWithoutRereading) {
    ASSERT_TRUE(store->register_device("quiet"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->append("p", entry(i)));
    auto depth = [this](std::string_view device) {
        auto d = store->depth(device);
        EXPECT_TRUE(d) << d.error().message;
        return d.value_or(999);
    };
    EXPECT_EQ(depth("p"), 3u);
    EXPECT_EQ(depth("quiet"), 0u);
    EXPECT_EQ(depth("ghost"), 0u);

    auto drained = store->drain("p");
    ASSERT_TRUE(drained);
    EXPECT_EQ(depth("p"), 3u);
    ASSERT_TRUE(store->append("p", entry(3)));
    ASSERT_TRUE(store->append("p", entry(4)));
    EXPECT_EQ(depth("p"), 5u);
    ASSERT_TRUE(store->commit("p", drained->mark));
    EXPECT_EQ(depth("p"), 2u);
    EXPECT_EQ(store->depth_reads(), 0u);

    // Another program's line: read once, then kept again.
    {
        std::ofstream out(file("p"), std::ios::app);
        out << line_of(entry(5));
    }
    EXPECT_EQ(depth("p"), 3u);
    EXPECT_EQ(depth("p"), 3u);
    EXPECT_EQ(store->depth_reads(), 1u);
    ASSERT_TRUE(store->append("p", entry(6)));
    EXPECT_EQ(depth("p"), 4u);
    EXPECT_EQ(store->depth_reads(), 1u);

    // A store opened on the folder knows nothing yet: one read per file, then counts.
    store = open_store();
    EXPECT_EQ(depth("p"), 4u);
    EXPECT_EQ(depth("p"), 4u);
    EXPECT_EQ(store->depth_reads(), 1u);
}

}  // namespace
}  // namespace qov::stores
