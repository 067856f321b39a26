// The pairing QR code as a phone sees it: the terminal form is parsed back into modules, checked against the
// encoder's, and drawn as an image that a real scanner (zbarimg) must read back as the URI.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qr.hpp"
#include "temp_folder.hpp"

extern char** environ;

namespace qov::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qov::host::testing::read_file;
using qov::host::testing::TempFolder;
using qov::host::testing::write_file;

const std::string ID = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A bare minimum, the usual record of one IPv4 and one IPv6 address, and a host with many addresses.
const std::vector<std::string> URIS = {
    "qov-link:?id=" + ID,
    "qov-link:?id=" + ID + "&addr=192.0.2.7:4433&addr=[2001:db8::7]:4433&code=ABCDEFGHJKMNPQRS",
    "qov-link:?id=" + ID +
        "&addr=192.0.2.7:4433&addr=198.51.100.23:50123&addr=203.0.113.254:65535"
        "&addr=[2001:db8:85a3:8d3:1319:8a2e:370:7348]:4433&addr=[2001:db8:ffff:ffff:ffff:ffff:ffff:fffe]:65535"
        "&addr=[fe80::1ff:fe23:4567:890a%25eth0]:4433&addr=[2001:db8::7]:4433&addr=10.200.30.40:61000"
        "&code=ABCDEFGHJKMNPQRS",
};

// What a terminal shows: one entry per cell, the half blocks split into module rows.
struct Grid {
    int width = 0;
    int height = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)]; }
};

// Reads the terminal form as a terminal would, minding the colours: every glyph must be drawn black on white
// (a theme's defaults never decide what is dark), and every line must give the theme its colours back.
std::expected<Grid, std::string> parse_terminal(std::string_view text) {
    constexpr std::string_view GLYPHS[] = {" ", "\u2580", "\u2584", "\u2588"};  // bit 0 top, bit 1 bottom
    Grid grid;
    std::vector<std::vector<bool>> rows;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::unexpected("the last line has no line feed");
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::vector<bool> top, bottom;
        int fg = 39, bg = 49;  // the theme's own
        while (!line.empty()) {
            if (line.starts_with("\x1b[")) {
                const auto m = line.find('m');
                if (m == std::string_view::npos) return std::unexpected("an escape sequence other than SGR");
                std::string_view params = line.substr(2, m - 2);
                line.remove_prefix(m + 1);
                while (true) {
                    const auto semi = params.find(';');
                    const std::string code(params.substr(0, semi));
                    const int n = code.empty() ? 0 : std::stoi(code);
                    if (n == 0) {
                        fg = 39;
                        bg = 49;
                    } else if ((n >= 30 && n <= 39) || (n >= 90 && n <= 97)) {
                        fg = n;
                    } else if ((n >= 40 && n <= 49) || (n >= 100 && n <= 107)) {
                        bg = n;
                    } else {
                        return std::unexpected("SGR " + code + " is neither a colour nor a reset");
                    }
                    if (semi == std::string_view::npos) break;
                    params.remove_prefix(semi + 1);
                }
                continue;
            }
            int glyph = 0;
            while (glyph < 4 && !line.starts_with(GLYPHS[glyph])) ++glyph;
            if (glyph == 4) return std::unexpected("a character other than a half block or space");
            if (fg != 30 || (bg != 47 && bg != 107))
                return std::unexpected("a cell not painted black on white (SGR " + std::to_string(fg) + ";" +
                                       std::to_string(bg) + ")");
            line.remove_prefix(GLYPHS[glyph].size());
            top.push_back((glyph & 1) != 0);
            bottom.push_back((glyph & 2) != 0);
        }
        if (fg != 39 || bg != 49) return std::unexpected("a line that keeps its colours past its end");
        if (!rows.empty() && top.size() != rows.front().size()) return std::unexpected("lines of different widths");
        rows.push_back(std::move(top));
        rows.push_back(std::move(bottom));
    }
    if (rows.empty()) return std::unexpected("nothing drawn");
    grid.width = static_cast<int>(rows.front().size());
    grid.height = static_cast<int>(rows.size());
    for (const auto& row : rows) grid.dark.insert(grid.dark.end(), row.begin(), row.end());
    return grid;
}

// A binary PGM, `scale` pixels a module.
std::string pgm(const Grid& grid, int scale) {
    const int w = grid.width * scale, h = grid.height * scale;
    std::string image = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image += grid.at(x / scale, y / scale) ? '\0' : '\xff';
    return image;
}

std::optional<fs::path> find_in_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end, its output in files in `folder`; a child still running after the limit is killed
// and the run fails.
std::expected<Ran, std::string> run(const std::vector<std::string>& argv, const fs::path& folder) {
    const fs::path out = folder / "child.out", err = folder / "child.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected("cannot start " + argv[0]);
    // Only turns a hang into a failure; nothing is timed.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int raw = 0;
    while (::waitpid(pid, &raw, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return std::unexpected(argv[0] + " did not finish");
        }
        std::this_thread::sleep_for(10ms);
    }
    return Ran{WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), read_file(out), read_file(err)};
}

TEST(Qr, TerminalFormIsTheEncodedModulesDarkOnLightInsideTheQuietZone) {
    for (const auto& uri : URIS) {
        SCOPED_TRACE(uri);
        const auto modules = qr_encode(uri);
        ASSERT_TRUE(modules) << modules.error().text();
        ASSERT_EQ(modules->dark.size(), static_cast<std::size_t>(modules->size * modules->size));
        const auto drawn = qr_terminal(uri);
        ASSERT_TRUE(drawn) << drawn.error().text();
        EXPECT_EQ(*drawn, qr_terminal(*modules));
        const auto grid = parse_terminal(*drawn);
        ASSERT_TRUE(grid) << grid.error();

        // An odd side leaves the last line's lower half as one more row of quiet zone.
        const int side = modules->size + 2 * QR_QUIET_ZONE;
        ASSERT_EQ(grid->width, side);
        ASSERT_EQ(grid->height, side + 1);
        for (int y = 0; y < grid->height; ++y) {
            for (int x = 0; x < grid->width; ++x) {
                const int mx = x - QR_QUIET_ZONE, my = y - QR_QUIET_ZONE;
                const bool inside = mx >= 0 && my >= 0 && mx < modules->size && my < modules->size;
                ASSERT_EQ(grid->at(x, y), inside && modules->at(mx, my)) << "cell " << x << "," << y;
            }
        }
    }
}

TEST(Qr, ScannerReadsTheTerminalFormBack) {
    const auto zbarimg = find_in_path("zbarimg");
    if (!zbarimg) GTEST_SKIP() << "zbarimg is not installed (Debian package zbar-tools)";
    for (const auto& uri : URIS) {
        SCOPED_TRACE(uri);
        const auto drawn = qr_terminal(uri);
        ASSERT_TRUE(drawn) << drawn.error().text();
        const auto grid = parse_terminal(*drawn);
        ASSERT_TRUE(grid) << grid.error();
        const TempFolder folder;
        const fs::path image = folder.path() / "code.pgm";
        write_file(image, pgm(*grid, 6));
        const auto ran = run({zbarimg->string(), "--raw", "-q", image.string()}, folder.path());
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->status, 0) << ran->err;
        EXPECT_EQ(ran->out, uri + "\n");
    }
}

// Byte mode at level M holds 14 bytes in the smallest symbol (21 modules a side) and 2331 in the largest (177).
TEST(Qr, SmallestSymbolThatHoldsTheTextAtLevelM) {
    const struct {
        std::size_t bytes;
        int size;
    } cases[] = {{1, 21}, {14, 21}, {15, 25}, {2331, 177}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto modules = qr_encode(std::string(c.bytes, 'q'));
        ASSERT_TRUE(modules) << modules.error().text();
        EXPECT_EQ(modules->size, c.size);
    }
}

TEST(Qr, TextNoSymbolHoldsIsAnError) {
    const struct {
        std::size_t bytes;
        std::string_view says;
    } cases[] = {{0, "empty"}, {2332, "2332 bytes is too long for a QR code (at most 2331 bytes)"}, {1 << 20, "too long"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string text(c.bytes, 'q');
        const auto modules = qr_encode(text);
        ASSERT_FALSE(modules);
        EXPECT_EQ(modules.error().code, errc::invalid_data);
        EXPECT_NE(modules.error().text().find(c.says), std::string::npos) << modules.error().text();
        const auto drawn = qr_terminal(std::string_view(text));
        ASSERT_FALSE(drawn);
        EXPECT_EQ(drawn.error(), modules.error());
    }
}

}  // namespace
}  // namespace qov::tools
