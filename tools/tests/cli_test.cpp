// The phone's kept-hosts file.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qov/testing/result_printer.hpp>
#include <qov/testing/temp_folder.hpp>
#include "cli.hpp"

namespace qov::tools {
namespace {

// Shared by two addresses below that differ only in port, so they count as one host.
const std::string ID(64, 'a');

TEST(KeptHosts, one_entry_per_host_in_an_owner_only_file) {
    qov::testing::TempFolder folder;
    const auto path = folder.path() / "hosts.json";
    // A file that does not exist yet reads as an empty list, not as an error.
    auto none = read_kept_hosts(path);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto first = *p2p::NodeAddr::parse(ID + "@127.0.0.1:1");
    auto moved = *p2p::NodeAddr::parse(ID + "@127.0.0.1:2");
    auto other = *p2p::NodeAddr::parse(std::string(64, 'b') + "@[::1]:3");
    ASSERT_TRUE(keep_host(path, {first, "t1"}));
    // The quote and line feed in this token check that it survives being written and read back.
    ASSERT_TRUE(keep_host(path, {other, "t\"2\n"}));
    // Same id as the first entry, so this replaces it: two entries remain, and the replacement
    // stands after the other host with its new address and token.
    ASSERT_TRUE(keep_host(path, {moved, "t3"}));
    auto kept = read_kept_hosts(path);
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].addr, other);
    EXPECT_EQ((*kept)[0].token, "t\"2\n");
    EXPECT_EQ((*kept)[1].addr, moved);
    EXPECT_EQ((*kept)[1].token, "t3");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A host is forgotten by its id or a prefix only it has; a prefix of several, or of none, forgets nothing.
TEST(KeptHosts, forgotten_by_id_or_a_prefix_only_it_has) {
    qov::testing::TempFolder folder;
    const auto path = folder.path() / "hosts.json";
    // These two ids differ only in their last digit, so "aaa" fits both and nothing shorter than
    // the full id picks one.
    const auto a1 = *p2p::NodeAddr::parse(std::string(63, 'a') + "1@127.0.0.1:1");
    const auto a2 = *p2p::NodeAddr::parse(std::string(63, 'a') + "2@127.0.0.1:2");
    const auto b = *p2p::NodeAddr::parse(std::string(64, 'b') + "@127.0.0.1:3");
    for (const auto& addr : {a1, a2, b}) ASSERT_TRUE(keep_host(path, {addr, "t"}));

    // Several matches, no match, and the empty id, which is refused as well. The message must name
    // the id given, or say "no kept host" when there is none to name.
    for (const std::string id : {"aaa", "c", ""}) {
        auto refused = forget_host(path, id);
        ASSERT_FALSE(refused) << id;
        EXPECT_NE(refused.error().message.find(id.empty() ? "no kept host" : id), std::string::npos);
    }
    // The refusals must have left the file's three entries in place.
    ASSERT_EQ(read_kept_hosts(path)->size(), 3u);

    auto forgotten = forget_host(path, "bb");
    ASSERT_TRUE(forgotten) << forgotten.error().message;
    EXPECT_EQ(forgotten->addr, b);
    // The full id works where each shorter prefix would fit a1 too.
    forgotten = forget_host(path, a2.id.to_string());
    ASSERT_TRUE(forgotten) << forgotten.error().message;
    EXPECT_EQ(forgotten->addr, a2);
    auto kept = read_kept_hosts(path);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().addr, a1);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Forgetting changes the file, and it must still be readable and writable by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qov::tools
