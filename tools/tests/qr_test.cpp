// The pairing QR code as a phone sees it: the terminal form is parsed back into modules, checked against the
// encoder's, and drawn as an image that a real scanner (zbarimg) must read back as the URI.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <qov/testing/child.hpp>
#include <qov/testing/result_printer.hpp>
#include <qov/testing/temp_folder.hpp>
#include "qr.hpp"
#include "qr_reader.hpp"

namespace qov::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_view_literals;
using qov::testing::find_in_path;
using qov::testing::parse_terminal;
using qov::testing::pgm;
using qov::testing::read_file;
using qov::testing::run_to_end;
using qov::testing::TempFolder;
using qov::testing::write_file;

// Must stay above URIS, whose initialiser reads it: globals of one source file are initialised
// from top to bottom.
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

// Compares the drawing with the encoder cell by cell and needs no scanner, so a drawing fault
// shows up here with its coordinates. parse_terminal has already checked the colours and the equal
// line widths by the time the grid is compared.
TEST(Qr, TerminalFormIsTheEncodedModulesDarkOnLightInsideTheQuietZone) {
    for (const auto& uri : URIS) {
        SCOPED_TRACE(uri);
        const auto modules = qr_encode(uri);
        ASSERT_TRUE(modules) << modules.error().message;
        ASSERT_EQ(modules->dark.size(), static_cast<std::size_t>(modules->size * modules->size));
        const auto drawn = qr_terminal(uri);
        ASSERT_TRUE(drawn) << drawn.error().message;
        // The overload that takes a URI must draw exactly what encoding first and drawing with the
        // default options gives.
        EXPECT_EQ(*drawn, qr_terminal(*modules));
        const auto grid = parse_terminal(*drawn);
        ASSERT_TRUE(grid) << grid.error();

        // An odd side leaves the last line's lower half as one more row of quiet zone.
        const int side = modules->size + 2 * QR_QUIET_ZONE;
        ASSERT_EQ(grid->width, side);
        // A symbol's side is odd (21, 25, up to 177) and the quiet zone adds an even number, so
        // the total is odd. Each text line carries two module rows, hence the extra one.
        ASSERT_EQ(grid->height, side + 1);
        for (int y = 0; y < grid->height; ++y) {
            for (int x = 0; x < grid->width; ++x) {
                const int mx = x - QR_QUIET_ZONE, my = y - QR_QUIET_ZONE;
                const bool inside = mx >= 0 && my >= 0 && mx < modules->size && my < modules->size;
                // The inside test comes first so that modules->at is never called with coordinates
                // outside the symbol; cells out there must be light.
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
        ASSERT_TRUE(drawn) << drawn.error().message;
        const auto grid = parse_terminal(*drawn);
        ASSERT_TRUE(grid) << grid.error();
        const TempFolder folder;
        const fs::path image = folder.path() / "code.pgm";
        // Six pixels a module turns each module into a solid square of 36 pixels for the scanner.
        write_file(image, pgm(*grid, 6));
        // With --raw the scanner prints the data without the name of the code type, and -q drops
        // its summary, so the output can be compared whole: the URI and one line feed.
        const auto ran = run_to_end({zbarimg->string(), "--raw", "-q", image.string()}, folder.path(),
                                    folder.path() / "child.out", folder.path() / "child.err");
        ASSERT_TRUE(ran) << "zbarimg did not finish";
        EXPECT_EQ(ran->status, 0) << ran->err;
        EXPECT_EQ(ran->out, uri + "\n");
    }
}

// The form for a file or a pipe: no escape byte at all, a smaller quiet zone, and still read back.
TEST(Qr, UnpaintedCompactFormHasNoColourCodesAndIsReadBack) {
    // A missing scanner does not skip this test: the checks on escapes and width still run for
    // each URI, and only the scan is left out.
    const auto zbarimg = find_in_path("zbarimg");
    for (const auto& uri : URIS) {
        SCOPED_TRACE(uri);
        // The low level spends less of the symbol on error correction, so the same text needs a
        // symbol no larger than at level M.
        const auto modules = qr_encode(uri, QrLevel::low);
        ASSERT_TRUE(modules) << modules.error().message;
        const std::string drawn = qr_terminal(*modules, {.quiet_zone = 2, .paint = false});
        EXPECT_EQ(drawn.find('\x1b'), std::string::npos);
        const auto grid = parse_terminal(drawn, false);
        ASSERT_TRUE(grid) << grid.error();
        // A quiet zone of 2 on both sides adds 4 columns.
        ASSERT_EQ(grid->width, modules->size + 4);
        if (!zbarimg) continue;
        const TempFolder folder;
        write_file(folder.path() / "code.pgm", pgm(*grid, 6));
        const auto ran = run_to_end({zbarimg->string(), "--raw", "-q", (folder.path() / "code.pgm").string()},
                                    folder.path(), folder.path() / "child.out", folder.path() / "child.err");
        ASSERT_TRUE(ran) << "zbarimg did not finish";
        EXPECT_EQ(ran->status, 0) << ran->err;
        EXPECT_EQ(ran->out, uri + "\n");
    }
}

// The PNG form: a well-formed image of the size asked for, which a scanner reads back.
TEST(Qr, PngIsReadBack) {
    const auto zbarimg = find_in_path("zbarimg");
    for (const auto& uri : URIS) {
        SCOPED_TRACE(uri);
        const auto modules = qr_encode(uri);
        ASSERT_TRUE(modules) << modules.error().message;
        const std::string png = qr_png(*modules, 4);
        // The sv suffix is needed because the literal contains zero bytes, where a plain C string
        // would end. After the 8-byte signature comes the length of the first chunk, 13, and its
        // type.
        ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"sv));
        const auto side = static_cast<unsigned>((modules->size + 2 * QR_QUIET_ZONE) * 4);
        // The cast to unsigned char keeps bytes from 0x80 up from turning negative where char is
        // signed.
        auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(png[i])); };
        // The width follows 8 bytes of signature, 4 of length and 4 of type, most significant byte
        // first: a side of 300 would be stored as 0, 0, 1, 44.
        EXPECT_EQ(at(16) << 24 | at(17) << 16 | at(18) << 8 | at(19), side);
        // The closing chunk has length zero, its type and its checksum; nothing may follow it.
        EXPECT_TRUE(png.ends_with("\0\0\0\0IEND\xae\x42\x60\x82"sv));
        if (!zbarimg) continue;
        const TempFolder folder;
        write_file(folder.path() / "code.png", png);
        const auto ran = run_to_end({zbarimg->string(), "--raw", "-q", (folder.path() / "code.png").string()},
                                    folder.path(), folder.path() / "child.out", folder.path() / "child.err");
        ASSERT_TRUE(ran) << "zbarimg did not finish";
        EXPECT_EQ(ran->status, 0) << ran->err;
        EXPECT_EQ(ran->out, uri + "\n");
    }
}

// Byte mode at level M holds 14 bytes in the smallest symbol (21 modules a side) and 2331 in the largest (177).
TEST(Qr, SmallestSymbolThatHoldsTheTextAtLevelM) {
    // The pair 14 and 15 straddles the first step, where one byte more needs the next symbol, four
    // modules wider.
    const struct {
        std::size_t bytes;
        int size;
    } cases[] = {{1, 21}, {14, 21}, {15, 25}, {2331, 177}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // A lower-case letter is outside the QR alphanumeric set, so the text has to be stored in
        // byte mode and the byte capacities apply.
        const auto modules = qr_encode(std::string(c.bytes, 'q'));
        ASSERT_TRUE(modules) << modules.error().message;
        EXPECT_EQ(modules->size, c.size);
    }
}

TEST(Qr, TextNoSymbolHoldsIsAnError) {
    // Covers both ends: no bytes at all, 2332 as the first length past the limit, and 1 << 20, a
    // megabyte that must fail in the same orderly way.
    const struct {
        std::size_t bytes;
        std::string_view says;
    } cases[] = {
        {0, "empty"}, {2332, "2332 bytes is too long for a QR code (at most 2331 bytes)"}, {1 << 20, "too long"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string text(c.bytes, 'q');
        const auto modules = qr_encode(text);
        ASSERT_FALSE(modules);
        EXPECT_EQ(modules.error().code, errc::invalid_data);
        EXPECT_NE(modules.error().message.find(c.says), std::string::npos) << modules.error().message;
        const auto drawn = qr_terminal(std::string_view(text));
        ASSERT_FALSE(drawn);
        // Drawing from text has to pass the encoder's error on unchanged, both code and message.
        EXPECT_EQ(drawn.error(), modules.error());
    }
}

}  // namespace
}  // namespace qov::tools
