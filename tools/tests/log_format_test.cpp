// link-host's two log forms, and the test of whether standard error is the journal's stream.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qov/testing/result_printer.hpp>
#include <qov/testing/temp_folder.hpp>
#include "log_format.hpp"

namespace {

using namespace qov;
using tools::LogForm;
using Level = host::LogLevel;

// The argument counts milliseconds from the Unix epoch, so 0 yields the 1970 row below and the
// last three digits of the count become the fraction of the second.
std::chrono::system_clock::time_point at_ms(std::int64_t ms) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

TEST(LogFormat, each_form_and_level) {
    // 2026-12-15T16:08:23Z
    constexpr std::int64_t when = 1'797'350'903'000;
    struct Case {
        LogForm form;
        Level level;
        std::int64_t ms;
        std::string line;
    };
    // The offsets 7 and 999 pin the fraction: 7 must be padded to .007, and 999 must not round up
    // into second 24. Journal rows expect a syslog priority in angle brackets (6 info, 4 warning,
    // 3 error) and no time.
    const Case cases[] = {
        {LogForm::stamped, Level::info, when + 123, "2026-12-15T16:08:23.123Z info paired device phone\n"},
        {LogForm::stamped, Level::warning, when + 7, "2026-12-15T16:08:23.007Z warning paired device phone\n"},
        {LogForm::stamped, Level::error, when + 999, "2026-12-15T16:08:23.999Z error paired device phone\n"},
        {LogForm::stamped, Level::info, 0, "1970-01-01T00:00:00.000Z info paired device phone\n"},
        {LogForm::journal, Level::info, when, "<6>paired device phone\n"},
        {LogForm::journal, Level::warning, when, "<4>paired device phone\n"},
        {LogForm::journal, Level::error, when, "<3>paired device phone\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tools::format_log_line(c.form, c.level, "paired device phone", at_ms(c.ms)), c.line);
}

TEST(LogFormat, the_journal_is_recognised_by_the_device_and_inode_of_the_descriptor) {
    qov::testing::TempFolder folder;
    const int fd = ::open((folder.path() / "stream").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Both descriptors are open at once in one folder, so the files have different inodes and the
    // second can play a stream that is not the journal.
    const int other = ::open((folder.path() / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_GE(other, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    // Device and inode joined by a colon, in decimal, is the form systemd gives the JOURNAL_STREAM
    // variable.
    const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);

    EXPECT_TRUE(tools::is_journal_stream((dev + ":" + ino).c_str(), fd));
    // Standard error redirected elsewhere while the variable was inherited: not the journal.
    EXPECT_FALSE(tools::is_journal_stream((dev + ":" + ino).c_str(), other));
    // Most of these texts are malformed around the right numbers, which catches a parser that
    // stops early or ignores what follows. The last is well formed but names the next inode, so
    // only the comparison with fstat can reject it.
    for (const std::string& text :
         std::vector<std::string>{"", ":", dev + ":", ":" + ino, dev, dev + ":" + ino + ":1", dev + ":x" + ino,
                                  "-" + dev + ":" + ino, dev + ":" + std::to_string(st.st_ino + 1)})
        EXPECT_FALSE(tools::is_journal_stream(text.c_str(), fd)) << text;
    // A null pointer is what getenv returns for an unset variable, so it must be accepted as input
    // and answered with false.
    EXPECT_FALSE(tools::is_journal_stream(nullptr, fd));
    ::close(fd);
    ::close(other);
}

}  // namespace
