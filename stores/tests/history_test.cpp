#include <qov/stores/history.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <qov/common/clock.hpp>
#include <qov/proto/codec.hpp>
#include <qov/stores/file_stem.hpp>

#include <qov/testing/result_printer.hpp>
#include <qov/testing/temp_folder.hpp>
#include "kill_campaign.hpp"
#include "store_test.hpp"

namespace qov::stores {
namespace {

using proto::HistoryEntry;
using qov::testing::mode_of;
using qov::testing::read_file;
using qov::testing::ScopedUmask;
using qov::testing::TempFolder;
using qov::testing::write_file;

HistoryEntry entry(std::optional<std::string> id, std::uint64_t ts, std::string body) {
    return {std::move(id), ts, proto::Direction::Out, "agent-a", std::move(body), std::nullopt};
}

std::string line_of(const HistoryEntry& e) {
    return proto::encode(e) + "\n";
}

std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

using HistoryStoreTest = qov::testing::StoreTest<HistoryStore>;

bool is_kept(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The stem of a name the rule changes: the rule's stem, "--" and the first 16 hex digits of the name's
// SHA-256 (the digests below are from sha256sum).
std::string hashed(std::string_view rule_stem, std::string_view digest) {
    return std::string(rule_stem) + "--" + std::string(digest);
}

TEST(FileStem, NamesTheRuleKeepsAreTheirOwnStem) {
    const std::string longest(241, 'x');
    const std::string_view names[] = {"star-1",
                                      "1.1.0",
                                      "A-Z.z_9",
                                      "a_b",
                                      "_",
                                      "..",
                                      "-",
                                      "x--0123456789abcde",
                                      "x--0123456789ABCDEF",
                                      "x-0123456789abcdef",
                                      longest};
    for (const std::string_view name : names) {
        EXPECT_EQ(file_stem_for(name), name);
    }
}

TEST(FileStem, ChangedNamesGetTheRuleStemAndAHashOfTheirBytes) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"a b", hashed("a_b", "c8687a08aa5d6ed2")},
        {"a/b", hashed("a_b", "c14cddc033f64b9d")},
        {"", hashed("_", "e3b0c44298fc1c14")},
        {"\xD0\xA2\xD0\xB5\xD0\xBB\xD0\xB5\xD1\x84\xD0\xBE\xD0\xBD", hashed("_______", "822f9fd9ba2d117e")},  // Телефон
        {"\xD0\x9F\xD0\xBB\xD0\xB0\xD0\xBD\xD1\x88\xD0\xB5\xD1\x82", hashed("_______", "87ec3a36e9c9a4a5")},  // Планшет
        {"\xFF", hashed("_", "a8100ae6aa1940d0")},
        // A kept name that looks like a changed name's stem is hashed too, so it cannot take that file.
        {"a_b--c8687a08aa5d6ed2", hashed("a_b--c8687a08aa5d6ed2", "0a202a2036956475")},
    };
    for (const auto& [name, stem] : cases) {
        EXPECT_EQ(file_stem_for(name), stem) << "name " << ::testing::PrintToString(std::string(name));
    }

    // The rule's stem: one '_' per character, and per byte outside valid UTF-8.
    const std::pair<std::string_view, std::string_view> rule[] = {
        {"a:b", "a_b"},
        {"a\\b", "a_b"},
        {"../x", ".._x"},
        {"tab\there\n", "tab_here_"},
        {"\xC3\xA9", "_"},  // é, two bytes
        {"\xE2\x82\xAC"
         "5",
         "_5"},                       // €, three bytes
        {"\xF0\x9F\x98\x80x", "_x"},  // emoji, four bytes
        {"\xE2\x82"
         "a",
         "__a"},                              // cut-short sequence: one per byte
        {"\xC0\xAF", "__"},                   // overlong '/'
        {"\xED\xA0\x80", "___"},              // surrogate
        {"\x80x\xF4\x90\x80\x80", "_x____"},  // stray continuation, beyond U+10FFFF
    };
    for (const auto& [name, rule_stem] : rule) {
        const std::string stem = file_stem_for(name);
        EXPECT_TRUE(stem.starts_with(std::string(rule_stem) + "--")) << stem;
        EXPECT_EQ(stem.size(), rule_stem.size() + 18) << stem;
    }
}

// Names that the rule alone maps to one stem, or that are long enough to need cutting, all get files of
// their own: safe and short enough to name a file in the store's folder.
TEST(FileStem, DifferentNamesNeverShareAStem) {
    const std::string long_a(300, 'a');
    const std::string names[] = {
        "\xD0\xA2\xD0\xB5\xD0\xBB\xD0\xB5\xD1\x84\xD0\xBE\xD0\xBD",  // Телефон
        "\xD0\x9F\xD0\xBB\xD0\xB0\xD0\xBD\xD1\x88\xD0\xB5\xD1\x82",  // Планшет
        "_______",
        "a b",
        "a/b",
        "a_b",
        "a\nb",
        "",
        "_",
        "\xFF",
        "\xFE",
        "\xC3\xA9",
        "a_b--c8687a08aa5d6ed2",
        "_--e3b0c44298fc1c14",
        long_a,
        long_a + "b",
        long_a + " ",
        std::string(241, 'a'),
        std::string(242, 'a'),
        std::string(1000, '/'),
        std::string(5000, '\xFF'),
    };
    std::map<std::string, std::string> owner;  // stem -> name
    for (const auto& name : names) {
        const std::string stem = file_stem_for(name);
        EXPECT_EQ(file_stem_for(name), stem) << "not stable";
        EXPECT_FALSE(stem.empty());
        EXPECT_LE(stem.size() + std::string_view(".jsonl").size() + std::string_view(".commit-").size(), 255u);
        EXPECT_TRUE(std::all_of(stem.begin(), stem.end(), is_kept)) << stem;
        const auto [it, fresh] = owner.emplace(stem, name);
        EXPECT_TRUE(fresh) << ::testing::PrintToString(name) << " and " << ::testing::PrintToString(it->second)
                           << " share " << stem;
    }
    // Too long to keep: the rule's stem is cut so that the whole stem takes 241 bytes.
    EXPECT_EQ(file_stem_for(std::string(242, 'a')), hashed(std::string(223, 'a'), "8fded59c427b2e68"));
}

TEST(Clock, MillisecondsSinceEpochTruncatedAndNeverNegative) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_ms(epoch), 0u);
    EXPECT_EQ(unix_ms(epoch + microseconds(1999)), 1u);
    EXPECT_EQ(unix_ms(epoch - milliseconds(5)), 0u);
    EXPECT_EQ(unix_ms(epoch - microseconds(1)), 0u);
    EXPECT_EQ(unix_ms(epoch + hours(24)), 86'400'000u);
    EXPECT_GT(now_ms(), 1'600'000'000'000u);  // after 2020
}

TEST(MsgIdOf, TopLevelStringMemberOnly) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {R"({"origin":"voice","msg-id":"u-1"})", "u-1"},
        {" \n{\"msg-id\":\"a\\\"b\\u00e9\"}\t", "a\"b\xC3\xA9"},
        {R"({"a":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]],"msg-id":"deep"})",
         "deep"},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {R"({"msg-id":"u-1"} x)", std::nullopt},
        {R"(["msg-id","u-1"])", std::nullopt},
        {R"({"msg_id":"u-1"})", std::nullopt},
        {R"({"msg-id":7})", std::nullopt},
        {R"({"msg-id":null})", std::nullopt},
        {R"({"msg-id":{"v":"u-1"}})", std::nullopt},
        {R"({"inner":{"msg-id":"u-1"}})", std::nullopt},
        {R"("msg-id")", std::nullopt},
    };
    for (const auto& [payload, id] : cases) EXPECT_EQ(msg_id_of(payload), id) << payload;
}

TEST_F(HistoryStoreTest, InsertSkipsDuplicateIdsPerEndpoint) {
    const auto first = entry("u-1", 1, "hello");

    ASSERT_EQ(store->insert("star-1", first), true);
    EXPECT_EQ(read_file(file("star-1")), line_of(first));

    ASSERT_EQ(store->insert("star-1", entry("u-1", 2, "again")), false);
    EXPECT_EQ(read_file(file("star-1")), line_of(first));

    ASSERT_EQ(store->insert("star-2", entry("u-1", 3, "other")), true);
    EXPECT_EQ(count_lines(read_file(file("star-2"))), 1u);

    const auto anonymous = entry(std::nullopt, 4, "same");
    ASSERT_EQ(store->insert("star-1", anonymous), true);
    ASSERT_EQ(store->insert("star-1", anonymous), true);
    EXPECT_EQ(read_file(file("star-1")), line_of(first) + line_of(anonymous) + line_of(anonymous));
}

TEST_F(HistoryStoreTest, DuplicatesAreFoundInTheFileAfterReopening) {
    // Written by an earlier run: CR LF line ends, a foreign line, a blank line.
    std::filesystem::create_directories(folder.path() / "history");
    write_file(file("star-1"), "garbage\r\n\r\n" + proto::encode(entry("u-1", 1, "x")) + "\r\n");
    EXPECT_EQ(store->insert("star-1", entry("u-1", 9, "y")), false);
    EXPECT_EQ(store->insert("star-1", entry("u-2", 9, "y")), true);

    auto reopened = open_store();
    EXPECT_EQ(reopened->insert("star-1", entry("u-2", 10, "z")), false);
}

// Callers inserting at once into one file, or spread over several: every insert is stored, and is in
// its file by the time it returns, once, whole, in its caller's order.
TEST_F(HistoryStoreTest, ConcurrentInsertsKeepEveryLineOnceInEachCallersOrder) {
    constexpr int callers = 16, calls = 25;
    for (const int files : {1, 4}) {
        SCOPED_TRACE(std::to_string(files) + " files");
        store = open_store();
        const auto stem = [&](int c, int i) {
            return "star-" + std::to_string(files) + "-" + std::to_string((c + i) % files);
        };
        const auto sent = [](int c, int i) { return entry("c" + std::to_string(c) + "-" + std::to_string(i), i, "b"); };
        const auto answers = qov::testing::append_together(
            callers, calls,
            [&](int c, int i) {
                return qov::testing::PlannedAppend{file(stem(c, i)), line_of(sent(c, i))};
            },
            [&](int c, int i) { return store->insert(stem(c, i), sent(c, i)); });
        for (const auto& mine : answers)
            for (const auto& answer : mine) EXPECT_EQ(answer, true);

        for (int f = 0; f < files; ++f) {
            const std::string name = "star-" + std::to_string(files) + "-" + std::to_string(f);
            std::map<std::string, int> expected;
            for (int c = 0; c < callers; ++c)
                for (int i = 0; i < calls; ++i)
                    if (stem(c, i) == name) ++expected[line_of(sent(c, i))];
            EXPECT_EQ(qov::testing::line_counts(read_file(file(name))), expected);
            // Each caller waited for its insert before making the next: its lines are in its order.
            const auto fetched = store->fetch(name, 0);
            ASSERT_TRUE(fetched);
            std::map<std::string, std::uint64_t> last;
            for (const auto& got : *fetched) {
                const std::string caller = got.msg_id->substr(0, got.msg_id->find('-'));
                if (const auto before = last.find(caller); before != last.end()) {
                    EXPECT_GT(got.ts_ms, before->second) << *got.msg_id;
                }
                last[caller] = got.ts_ms;
            }
        }
    }
}

// Callers inserting the same ids at once: each id is stored by exactly one of them, the others are told
// it is a duplicate.
TEST_F(HistoryStoreTest, ConcurrentInsertsOfOneIdWriteOneLine) {
    constexpr int callers = 16, ids = 40;
    const auto sent = [](int c, int i) { return entry("id-" + std::to_string(i), i, "from " + std::to_string(c)); };
    const auto answers = qov::testing::append_together(
        callers, ids,
        [&](int c, int i) {
            return qov::testing::PlannedAppend{file("star-1"), line_of(sent(c, i))};
        },
        [&](int c, int i) { return store->insert("star-1", sent(c, i)); });
    const auto counts = qov::testing::line_counts(read_file(file("star-1")));
    EXPECT_EQ(counts.size(), static_cast<std::size_t>(ids));
    for (int i = 0; i < ids; ++i) {
        SCOPED_TRACE("id-" + std::to_string(i));
        int stored = 0;
        for (int c = 0; c < callers; ++c) {
            const auto& answer = answers[c][i];
            ASSERT_TRUE(answer) << answer.error().message;
            if (!*answer) continue;
            ++stored;
            EXPECT_EQ(counts.count(line_of(sent(c, i))), 1u)
                << "the line kept is not that of the insert told it was stored";
        }
        EXPECT_EQ(stored, 1);
    }
}
// A file's unterminated last line as a crash or another writer leaves it, and the file once the store
// is done with it: a line that is a whole entry gets its line feed, anything else (never acknowledged)
// is cut back to the last line feed. Opening the store mends it, and so does an insert into a file that
// went torn later.
struct TornTail {
    const char* what;
    std::string content;
    std::string mended;
};

std::vector<TornTail> torn_tails() {
    const std::string a = line_of(entry("u-1", 1, "a"));
    const std::string b = proto::encode(entry("u-2", 2, "b"));
    const std::string crlf_a = proto::encode(entry("u-1", 1, "a")) + "\r\n";
    const std::string torn = R"({"msg_id":"u-0","ts_ms":1,"di)";
    const std::string big = proto::encode(entry("u-3", 3, std::string(150'000, 'x')));
    return {
        {"a torn entry is cut", a + torn, a},
        {"a whole entry gets its line feed", a + b, a + b + "\n"},
        {"CRLF: a torn entry is cut", crlf_a + torn, crlf_a},
        {"CRLF: an entry cut before its line feed gets it", crlf_a + b + "\r", crlf_a + b + "\r\n"},
        {"a file of one torn line is emptied", torn, ""},
        {"an entry cut inside a character is cut", a + R"({"msg_id":"u-4","body":")" + "\xC3", a},
        {"a torn entry longer than a block read back is cut", a + big.substr(0, big.size() - 2), a},
        {"a whole entry longer than a block read back gets its line feed", a + big, a + big + "\n"},
        {"whole lines are left as they are, bad ones too", a + "garbage\n\n", a + "garbage\n\n"},
        {"an empty file stays empty", "", ""},
    };
}

TEST(HistoryFiles, OpeningMendsTornTailsAndRemovesCommitLeftovers) {
    for (const auto& [what, content, mended] : torn_tails()) {
        SCOPED_TRACE(what);
        TempFolder folder;
        std::filesystem::create_directories(folder.path() / "history");
        const auto file = folder.path() / "history" / "star-1.jsonl";
        write_file(file, content);
        write_file(folder.path() / "history" / ".commit-Ab12Cd", "leftover");
        ASSERT_TRUE(HistoryStore::open(folder.path()));
        EXPECT_EQ(read_file(file), mended);
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "history" / ".commit-Ab12Cd"));
    }
}

TEST_F(HistoryStoreTest, InsertMendsATornTailFirst) {
    const auto added = entry("u-9", 9, "added");
    for (const auto& [what, content, mended] : torn_tails()) {
        SCOPED_TRACE(what);
        write_file(file("star-1"), content);
        ASSERT_EQ(store->insert("star-1", added), true);
        EXPECT_EQ(read_file(file("star-1")), mended + line_of(added));
        auto fetched = store->fetch("star-1", 1);
        ASSERT_TRUE(fetched);
        EXPECT_EQ(*fetched, std::vector{added});
        store = open_store();  // forgets the ids it has seen
    }
}

// A host killed while appending large entries keeps only whole entries, every acknowledged one among them.
TEST_F(HistoryStoreTest, InsertsKilledAtRandomMomentsLeaveWholeEntries) {
    qov::testing::append_kill_campaign<HistoryStore>(
        folder.path(), file("star-1"), 20,
        [](HistoryStore& store, int index) {
            const std::string body((150 + index * 7919 % 300) * 1024, static_cast<char>('a' + index % 26));
            auto inserted = store.insert("star-1", entry("u-" + std::to_string(index), index, body));
            return inserted && *inserted;
        },
        [](std::string_view line) -> std::optional<int> {
            auto decoded = proto::decode<HistoryEntry>(line);
            if (!decoded || !decoded->msg_id) return std::nullopt;
            return static_cast<int>(decoded->ts_ms);
        });
}

TEST_F(HistoryStoreTest, FailedInsertReportsThePathAndForgetsTheId) {
    std::filesystem::create_directories(file("star-1"));  // a folder where the file should be
    auto failed = store->insert("star-1", entry("u-1", 1, "x"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, std::errc::is_a_directory);
    EXPECT_EQ(failed.error().message, "open " + file("star-1").string() + ": Is a directory");

    std::filesystem::remove(file("star-1"));
    EXPECT_EQ(store->insert("star-1", entry("u-1", 1, "x")), true);
}

// A write cut short by a full disk fails every insert whose line was in its batch, and none of the batch
// stays in the file; an insert of an id that one of them was writing waits for that outcome, and stores the
// id itself when it failed. Pairs of callers insert the same ids, each with a body of its own.
TEST_F(HistoryStoreTest, FailedBatchFailsEveryInsertInItAndKeepsNoneOfIt) {
    constexpr int callers = 16, calls = 25;
    const auto sent = [](int c, int i) {
        return entry("id-" + std::to_string(c / 2) + "-" + std::to_string(i), i, "from " + std::to_string(c));
    };
    qov::testing::Answers answers;
    {
        const qov::testing::FileSizeLimit full(8 * 1024);
        answers = qov::testing::append_together(
            callers, calls,
            [&](int c, int i) {
                return qov::testing::PlannedAppend{file("star-1"), line_of(sent(c, i))};
            },
            [&](int c, int i) { return store->insert("star-1", sent(c, i)); });
    }
    const std::string text = read_file(file("star-1"));
    ASSERT_TRUE(text.ends_with('\n'));
    const auto counts = qov::testing::line_counts(text);
    int stored = 0, failed = 0;
    for (int c = 0; c < callers; ++c) {
        for (int i = 0; i < calls; ++i) {
            const auto& answer = answers[c][i];
            const auto kept = counts.contains(line_of(sent(c, i)));
            if (!answer) {
                ++failed;
                EXPECT_EQ(answer.error().code, std::errc::file_too_large);
                EXPECT_EQ(answer.error().message, "write " + file("star-1").string() + ": File too large");
                EXPECT_FALSE(kept);
            } else if (*answer) {
                ++stored;
                EXPECT_TRUE(kept) << "caller " << c << ", insert " << i;
            } else {
                // Told it is a duplicate: the other caller of the pair stored the id.
                EXPECT_FALSE(kept);
                EXPECT_TRUE(counts.contains(line_of(sent(c ^ 1, i)))) << "caller " << c << ", insert " << i;
            }
        }
    }
    EXPECT_GT(stored, 0);
    EXPECT_GT(failed, 0);
    // Whole lines only, one per id.
    std::set<std::string> ids;
    for (const auto& [line, count] : counts) {
        EXPECT_EQ(count, 1);
        auto decoded = proto::decode<HistoryEntry>(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(decoded) << line;
        EXPECT_TRUE(ids.insert(*decoded->msg_id).second) << *decoded->msg_id;
    }
    // With room again: the ids no insert stored are free, the others are still caught.
    for (int pair = 0; pair < callers / 2; ++pair) {
        for (int i = 0; i < calls; ++i) {
            const auto retry = sent(2 * pair, i);
            EXPECT_EQ(store->insert("star-1", retry), !ids.contains(*retry.msg_id)) << *retry.msg_id;
        }
    }
}

// With no umask to narrow them, the folders and files the store makes are the owner's alone; folders and
// files that exist keep the modes they have.
TEST(HistoryFiles, WhatTheStoreMakesIsTheOwnersOnly) {
    const ScopedUmask no_mask(0);
    TempFolder folder;
    const auto root = folder.path() / "data" / "deeper";
    auto store = HistoryStore::open(root);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_EQ((*store)->insert("star-1", entry("u-1", 1, "x")), true);
    for (const auto& made : {folder.path() / "data", root, root / "history"}) EXPECT_EQ(mode_of(made), 0700) << made;
    EXPECT_EQ(mode_of(root / "history" / "star-1.jsonl"), 0600);

    const auto shared = folder.path() / "shared";
    std::filesystem::create_directories(shared / "history");
    write_file(shared / "history" / "star-1.jsonl", "");
    ::chmod(shared.c_str(), 0755);
    ::chmod((shared / "history").c_str(), 0750);
    ::chmod((shared / "history" / "star-1.jsonl").c_str(), 0644);
    auto kept = HistoryStore::open(shared);
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_EQ((*kept)->insert("star-1", entry("u-1", 1, "x")), true);
    EXPECT_EQ(mode_of(shared), 0755);
    EXPECT_EQ(mode_of(shared / "history"), 0750);
    EXPECT_EQ(mode_of(shared / "history" / "star-1.jsonl"), 0644);
}

TEST_F(HistoryStoreTest, FetchCountsOnlyDecodedEntries) {
    std::vector<HistoryEntry> entries;
    std::string text;
    for (int i = 0; i < 5; ++i) {
        entries.push_back(entry("u-" + std::to_string(i), i, "b" + std::to_string(i)));
        text += line_of(entries.back());
        text += i % 2 ? "\n" : "{\"ts_ms\":\n";  // blank and undecodable lines in between
    }
    write_file(file("star-1"), text + "not json at all");

    EXPECT_EQ(store->fetch("star-1", 0), entries);
    EXPECT_EQ(store->fetch("star-1", 2), (std::vector{entries[3], entries[4]}));
    EXPECT_EQ(store->fetch("star-1", 1), std::vector{entries[4]});
    EXPECT_EQ(store->fetch("star-1", 5), entries);
    EXPECT_EQ(store->fetch("star-1", 99), entries);
    EXPECT_EQ(store->fetch("nobody", 0), std::vector<HistoryEntry>{});
}

TEST_F(HistoryStoreTest, FetchReadsCrLfFiles) {
    const auto a = entry("u-1", 1, "a"), b = entry(std::nullopt, 2, "b");
    write_file(file("star-1"), proto::encode(a) + "\r\n" + proto::encode(b) + "\r\n");
    EXPECT_EQ(store->fetch("star-1", 0), (std::vector{a, b}));
}

TEST_F(HistoryStoreTest, InvalidUtf8FailsFetchAndFetchAll) {
    ASSERT_EQ(store->insert("good", entry("u-1", 1, "x")), true);
    write_file(file("bad"), line_of(entry("u-2", 2, "x")) + "\xC3(\n");
    auto one = store->fetch("bad", 0);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().code, errc::invalid_data);
    EXPECT_NE(one.error().message.find(file("bad").string()), std::string::npos) << one.error().message;
    EXPECT_FALSE(store->fetch_all(0));
    EXPECT_TRUE(store->fetch("good", 0));
}

TEST_F(HistoryStoreTest, FetchAllListsStemsInByteOrderWithLimitPerEndpoint) {
    EXPECT_EQ(store->fetch_all(0), std::vector<proto::EndpointHistory>{});

    const auto e = [](int i) { return entry("u-" + std::to_string(i), i, "b"); };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->insert("a b", e(i)));
    ASSERT_TRUE(store->insert("Zed", e(3)));
    ASSERT_TRUE(store->insert("\xC3\xA9t\xC3\xA9", e(4)));
    write_file(file("empty"), "\n{}\n");
    write_file(folder.path() / "history" / "notes.txt", line_of(e(5)));
    write_file(folder.path() / "history" / "x.jsonl.bak", line_of(e(6)));

    const std::string ete = file_stem_for("\xC3\xA9t\xC3\xA9"), a_b = file_stem_for("a b");
    ASSERT_TRUE(ete.starts_with("_t_--") && a_b.starts_with("a_b--"));
    EXPECT_EQ(store->endpoint_stems(), (std::vector<std::string>{"Zed", ete, a_b, "empty"}));
    const std::vector<proto::EndpointHistory> expected{{"Zed", {e(3)}}, {ete, {e(4)}}, {a_b, {e(1), e(2)}}};
    EXPECT_EQ(store->fetch_all(2), expected);

    std::filesystem::remove_all(folder.path() / "history");
    EXPECT_EQ(store->endpoint_stems(), std::vector<std::string>{});
    EXPECT_EQ(store->fetch_all(0), std::vector<proto::EndpointHistory>{});
}

// Names the rule alone would put in one file: each keeps a history of its own, duplicate ids are
// checked per name, and fetch_all finds every file by its stem.
TEST_F(HistoryStoreTest, NamesWithOneRuleStemKeepSeparateHistories) {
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
    std::vector<proto::EndpointHistory> expected;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const auto own = entry("u-1", i, "body " + std::to_string(i));
        ASSERT_EQ(store->insert(names[i], own), true) << ::testing::PrintToString(names[i]);
        expected.push_back({file_stem_for(names[i]), {own}});
    }
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(store->fetch(names[i], 0), expected[i].entries) << ::testing::PrintToString(names[i]);
    }
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.endpoint < b.endpoint; });
    EXPECT_EQ(store->fetch_all(0), expected);
}

// The duplicate check remembers a window of each endpoint's latest ids, for a bounded number of endpoints:
// an id older than the window is no longer caught, the newest always is, and an endpoint dropped from
// memory has its window read back from its file.
TEST_F(HistoryStoreTest, DuplicateCheckKeepsABoundedWindowOfIds) {
    constexpr std::size_t window = HistoryStore::IDS_PER_ENDPOINT;
    std::string lines;
    for (std::size_t i = 0; i < window + 10; ++i) lines += line_of(entry("id-" + std::to_string(i), i, "b"));
    write_file(file("busy"), lines);

    EXPECT_EQ(store->insert("busy", entry("id-" + std::to_string(window + 9), 1, "retry")), false);
    EXPECT_EQ(store->window_size().ids, window);
    EXPECT_TRUE(store->remembers("busy", "id-10"));
    EXPECT_FALSE(store->remembers("busy", "id-9"));
    // Outside the window: written again, and the window moves on by one.
    EXPECT_EQ(store->insert("busy", entry("id-0", 2, "late retry")), true);
    EXPECT_EQ(store->window_size().ids, window);
    EXPECT_FALSE(store->remembers("busy", "id-10"));
    EXPECT_TRUE(store->remembers("busy", "id-0"));

    // Long ids: the window holds at most ID_BYTES_PER_ENDPOINT of them, and always the newest.
    const std::string big(100 * 1024, 'x');
    for (int i = 0; i < 8; ++i) ASSERT_EQ(store->insert("long", entry(big + std::to_string(i), 1, "b")), true);
    EXPECT_FALSE(store->remembers("long", big + "0"));
    EXPECT_TRUE(store->remembers("long", big + "7"));
    const std::string huge(HistoryStore::ID_BYTES_PER_ENDPOINT + 1, 'y');
    ASSERT_EQ(store->insert("long", entry(huge, 1, "b")), true);
    EXPECT_EQ(store->insert("long", entry(huge, 2, "b")), false);
    EXPECT_FALSE(store->remembers("long", big + "7"));

    // Many endpoints: at most ENDPOINTS_KEPT windows in memory, the least recently used go.
    for (std::size_t i = 0; i < HistoryStore::ENDPOINTS_KEPT + 5; ++i)
        ASSERT_EQ(store->insert("ep-" + std::to_string(i), entry("only", 1, "b")), true);
    const auto kept = store->window_size();
    EXPECT_EQ(kept.endpoints, HistoryStore::ENDPOINTS_KEPT);
    EXPECT_LE(kept.id_bytes, HistoryStore::ENDPOINTS_KEPT * HistoryStore::ID_BYTES_PER_ENDPOINT);
    EXPECT_FALSE(store->remembers("busy", "id-0"));
    // Read back from its file: the retry is still caught.
    EXPECT_EQ(store->insert("busy", entry("id-0", 3, "retry")), false);
    EXPECT_EQ(store->insert("ep-0", entry("only", 2, "retry")), false);
}

}  // namespace
}  // namespace qov::stores
