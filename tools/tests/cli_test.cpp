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

const std::string ID(64, 'a');

TEST(KeptHosts, one_entry_per_host_in_an_owner_only_file) {
    qov::testing::TempFolder folder;
    const auto path = folder.path() / "hosts.json";
    auto none = read_kept_hosts(path);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto first = *p2p::NodeAddr::parse(ID + "@127.0.0.1:1");
    auto moved = *p2p::NodeAddr::parse(ID + "@127.0.0.1:2");
    auto other = *p2p::NodeAddr::parse(std::string(64, 'b') + "@[::1]:3");
    ASSERT_TRUE(keep_host(path, {first, "t1"}));
    ASSERT_TRUE(keep_host(path, {other, "t\"2\n"}));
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

}  // namespace
}  // namespace qov::tools
