// The host's stores on a disk that fails: a folder that cannot be written and a disk that is full.
// Every write the stores attempt fails with the platform's text, the phone gets the answers the link
// gives for those failures, and nothing that was stored before changes by a single byte.
//
// Root ignores permissions, so the failing disk is a small tmpfs mounted in a mount namespace of this
// process's own (made while the process has one thread, so every later thread shares it); a plain folder
// with its write permissions taken away serves for a read-only folder when no namespace can be made.

#include <qov/testing/result_printer.hpp>
#include <qov/testing/scenario.hpp>
#include <qov/testing/temp_folder.hpp>
#include "link_host.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qov::testing {

using namespace qov::host;
namespace {

namespace fs = std::filesystem;
namespace rpc = proto::rpc;
namespace result = proto::result;
using namespace std::chrono_literals;
using proto::Request;
using proto::Response;

// Whether this process has a mount namespace of its own, and if not, why.
struct PrivateMounts {
    bool made = false;
    std::string why_not;
};
PrivateMounts private_mounts;

bool write_proc(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// Unshares the mount namespace before any test starts a thread. Without root, a user namespace that maps
// this user to its root comes with it, which is what lets an ordinary user mount a tmpfs.
class MountNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        const int flags = uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
        if (::unshare(flags) != 0) {
            private_mounts.why_not = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        if (uid != 0 && !(write_proc("/proc/self/setgroups", "deny") &&
                          write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                          write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
            private_mounts.why_not = "mapping the user into its namespace failed";
            return;
        }
        // Mounts made from here on stay in this process.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            private_mounts.why_not = std::string("making mounts private: ") + std::strerror(errno);
            return;
        }
        private_mounts.made = true;
    }
};
[[maybe_unused]] ::testing::Environment* const mount_namespace =
    ::testing::AddGlobalTestEnvironment(new MountNamespace);

// A small tmpfs on a fresh folder, seen only by this process.
class SmallDisk {
public:
    SmallDisk() {
        if (::mount("qov-test", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") != 0)
            why_not_ = std::string("mount tmpfs: ") + std::strerror(errno);
        mounted_ = why_not_.empty();
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::string& why_not() const { return why_not_; }
    const fs::path& path() const { return folder_.path(); }

    std::string make_read_only() {
        if (::mount(nullptr, path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
            return std::string("remount read-only: ") + std::strerror(errno);
        return "";
    }

    // Writes a filler file until the disk has no block left.
    std::string fill() {
        const int fd = ::open((path() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return std::string("open filler: ") + std::strerror(errno);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        const int err = errno;
        ::close(fd);
        return err == ENOSPC ? "" : std::string("fill: ") + std::strerror(err);
    }

private:
    TempFolder folder_;
    bool mounted_ = false;
    std::string why_not_;
};

// Every file of the stores and its bytes.
std::map<fs::path, std::string> store_files(const fs::path& root) {
    std::map<fs::path, std::string> files;
    for (const char* store : {"history", "spool"}) {
        std::error_code ec;
        for (fs::directory_iterator it(root / store, ec), end; !ec && it != end; it.increment(ec)) {
            // The spool folder's lock file holds nothing, whatever a test does to it.
            if (it->path().filename() != stores::SpoolStore::lock_file_name) files[it->path()] = read_file(it->path());
        }
    }
    return files;
}

std::string os_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

proto::SpoolEntry spool_entry(const std::string& body) {
    return {"m-" + body, 1, "agent-a", "msg", body, std::nullopt};
}

// A host whose data folder is on a disk the test breaks, seeded with one sent message and two spooled ones.
class DiskFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (!private_mounts.made) return;
        disk_ = std::make_unique<SmallDisk>();
        if (!disk_->why_not().empty()) return;
        start_host(disk_->path());
    }

    void start_host(const fs::path& root) {
        root_ = root;
        host_ = std::make_unique<LinkHost>(rt_, root);
        idle_ = host_->history.use_count();
        auto bound = p2p::Endpoint::builder().bind(rt_.executor());
        ASSERT_TRUE(bound.has_value()) << bound.error().message;
        phone_ = *bound;
        EXPECT_EQ(call(rpc::Pair{loopback::TOKEN, "test-phone"}), (Response{result::Paired{"mobile-gw", "1.1.0"}}));
        EXPECT_EQ(call(rpc::Send{loopback::TOKEN, "star-1", "mobile-gw", loopback::PAYLOAD, "transcript"}),
                  (Response{result::SendResult{"queued", true}}));
        for (const char* body : {"b0", "b1"}) ASSERT_TRUE(host_->spool->append("test-phone", spool_entry(body)));
    }

    void TearDown() override {
        // Give the folders their write permission back so that the folder can be removed.
        if (!plain_) return;
        std::error_code ignored;
        for (const char* store : {"history", "spool"})
            fs::permissions(root_ / store, fs::perms::owner_all, fs::perm_options::add, ignored);
    }

    // Why the test cannot run here, or "" once the host is up.
    std::string unavailable() const {
        if (!private_mounts.made) return "no mount namespace of our own (" + private_mounts.why_not + ")";
        if (disk_ && !disk_->why_not().empty()) return disk_->why_not();
        return "";
    }

    Response call(const Request& request) {
        auto answer = rt_.run(loopback::exchange(phone_, host_->addr, request), 30s);
        if (!answer) {
            ADD_FAILURE() << answer.error();
            return result::Error{"no answer: " + answer.error()};
        }
        return *answer;
    }

    // The answer to a call and the lines the host wrote to standard error until it was done with the call
    // (a drain commits once the phone has acknowledged its answer, after the phone has it).
    std::pair<Response, std::string> call_logged(const Request& request) {
        ::testing::internal::CaptureStderr();
        Response answer = call(request);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (host_->history.use_count() > idle_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(host_->history.use_count(), idle_) << "the host's tasks did not end";
        return {std::move(answer), ::testing::internal::GetCapturedStderr()};
    }

    // The stored message is still there for the phone, and the spool hands out both entries. Under a
    // write fault their commit fails, so a second drain hands them out again.
    void expect_stored_data_served(const std::string& commit_log) {
        const auto fetched = call(rpc::HistoryFetch{loopback::TOKEN, "star-1", 0});
        const auto* history = std::get_if<result::History>(&fetched);
        ASSERT_NE(history, nullptr) << fetched;
        ASSERT_EQ(history->entries.size(), 1u);
        EXPECT_EQ(history->entries[0].body, "transcript");
        const Response both{result::Drained{{spool_entry("b0"), spool_entry("b1")}}};
        for (int round = 0; round < 2; ++round) {
            const auto [drained, log] = call_logged(rpc::SpoolDrain{loopback::TOKEN, "test-phone"});
            EXPECT_EQ(drained, both);
            EXPECT_EQ(log, commit_log);
        }
    }

    fs::path history_file() const { return root_ / "history" / "star-1.jsonl"; }
    fs::path spool_dir() const { return root_ / "spool"; }
    fs::path spool_file() const { return spool_dir() / "test-phone.jsonl"; }

    qov::testing::Runtime rt_;
    std::unique_ptr<SmallDisk> disk_;
    std::unique_ptr<TempFolder> plain_;
    fs::path root_;
    std::unique_ptr<LinkHost> host_;
    long idle_ = 0;  // holders of the host's stores while no task of the host runs
    p2p::Endpoint phone_;
};

TEST_F(DiskFaults, AReadOnlyFolderFailsEveryWriteAndKeepsWhatIsStored) {
    int err = EROFS;
    if (!unavailable().empty()) {
        // Permissions stop only a user without root's override of them.
        if (::geteuid() == 0) GTEST_SKIP() << unavailable() << "; running as root, so permissions cannot stop writes";
        disk_.reset();
        plain_ = std::make_unique<TempFolder>();
        start_host(plain_->path());
        fs::permissions(history_file(), fs::perms::owner_write, fs::perm_options::remove);
        fs::permissions(spool_file(), fs::perms::owner_write, fs::perm_options::remove);
        fs::permissions(root_ / "history", fs::perms::owner_write, fs::perm_options::remove);
        fs::permissions(spool_dir(), fs::perms::owner_write, fs::perm_options::remove);
        err = EACCES;
    } else {
        ASSERT_EQ(disk_->make_read_only(), "");
    }
    const auto before = store_files(root_);
    ASSERT_EQ(before.size(), 2u);

    // The stores report the platform's failure, naming the file.
    auto drained = host_->spool->drain("test-phone");
    ASSERT_TRUE(drained.has_value()) << drained.error().message;
    const auto committed = host_->spool->commit("test-phone", drained->mark);
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().message, "create temporary file in " + spool_dir().string() + ": " + os_text(err));
    const auto appended = host_->spool->append("test-phone", spool_entry("b2"));
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().message, "open " + spool_file().string() + ": " + os_text(err));
    const auto inserted =
        host_->history->insert("star-1", proto::HistoryEntry{.msg_id = {}, .from = {}, .body = "lost", .json = "{}"});
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().message, "open " + history_file().string() + ": " + os_text(err));

    // The phone: pairing is refused with the platform's text, the host's log has the file; a send is
    // answered as the back-end saw it and its lost history line is reported; drains deliver without
    // committing.
    const auto [paired, pair_log] = call_logged(rpc::Pair{loopback::TOKEN, "test-phone"});
    EXPECT_EQ(paired, (Response{result::Error{"register device: " + os_text(err)}}));
    EXPECT_EQ(pair_log,
              "register device failed for test-phone: open " + spool_file().string() + ": " + os_text(err) + "\n");
    const auto [sent, send_log] =
        call_logged(rpc::Send{loopback::TOKEN, "star-1", "mobile-gw", "{\"msg-id\":\"u-2\"}", "second"});
    EXPECT_EQ(sent, (Response{result::SendResult{"queued", true}}));
    EXPECT_EQ(send_log,
              "history append failed for star-1: open " + history_file().string() + ": " + os_text(err) + "\n");
    expect_stored_data_served("spool commit failed for test-phone: create temporary file in " + spool_dir().string() +
                              ": " + os_text(err) + "\n");

    EXPECT_EQ(store_files(root_), before);
}

TEST_F(DiskFaults, AFullDiskFailsEveryWriteAndKeepsWhatIsStored) {
    if (!unavailable().empty()) GTEST_SKIP() << unavailable();
    // A commit that keeps a line must write it anew: drain two entries, then spool a third before the disk fills.
    auto drained = host_->spool->drain("test-phone");
    ASSERT_TRUE(drained.has_value()) << drained.error().message;
    ASSERT_TRUE(host_->spool->append("test-phone", spool_entry("b2")));
    ASSERT_EQ(disk_->fill(), "");
    const auto before = store_files(root_);
    const std::string no_space = os_text(ENOSPC);
    // Larger than what is left of any page a store file has started, so the write needs a new block.
    const std::string big(8192, 'x');

    const auto committed = host_->spool->commit("test-phone", drained->mark);
    ASSERT_FALSE(committed.has_value());
    EXPECT_TRUE(committed.error().message.starts_with("write " + (spool_dir() / ".commit-").string()))
        << committed.error().message;
    EXPECT_TRUE(committed.error().message.ends_with(": " + no_space)) << committed.error().message;
    const auto appended = host_->spool->append("test-phone", spool_entry(big));
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().message, "write " + spool_file().string() + ": " + no_space);
    const auto inserted =
        host_->history->insert("star-1", proto::HistoryEntry{.msg_id = {}, .from = {}, .body = big, .json = "{}"});
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().message, "write " + history_file().string() + ": " + no_space);
    // A file made for a write that then failed is not left behind either.
    const auto first =
        host_->history->insert("star-2", proto::HistoryEntry{.msg_id = {}, .from = {}, .body = big, .json = "{}"});
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, "write " + (root_ / "history" / "star-2.jsonl").string() + ": " + no_space);

    const auto [sent, send_log] =
        call_logged(rpc::Send{loopback::TOKEN, "star-1", "mobile-gw", "{\"msg-id\":\"u-2\"}", big});
    EXPECT_EQ(sent, (Response{result::SendResult{"queued", true}}));
    EXPECT_EQ(send_log, "history append failed for star-1: write " + history_file().string() + ": " + no_space + "\n");
    EXPECT_EQ(store_files(root_), before);

    // A drain that takes every line leaves nothing to write, so its commit succeeds even now.
    const auto [all, log] = call_logged(rpc::SpoolDrain{loopback::TOKEN, "test-phone"});
    EXPECT_EQ(all, (Response{result::Drained{{spool_entry("b0"), spool_entry("b1"), spool_entry("b2")}}}));
    EXPECT_EQ(log, "");
    EXPECT_EQ(read_file(spool_file()), "");
}

}  // namespace
}  // namespace qov::testing
