#pragma once
// The pairing URI as a QR code a phone's camera reads off the host's terminal.

#include <string>
#include <string_view>
#include <vector>

#include <qov/common/error.hpp>

namespace qov::tools {

// A QR symbol without its quiet zone: `size` modules a side, dark ones true, row by row.
struct QrModules {
    int size = 0;
    std::vector<bool> dark;

    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) + x]; }
};

// The quiet zone a reader needs around the symbol, in modules.
inline constexpr int QR_QUIET_ZONE = 4;

// How much of the symbol may be lost and still read: M (15%) by default; L (7%) makes the smallest symbol,
// for a code on a screen, which is not scuffed or folded.
enum class QrLevel { low, medium };

// `text`'s bytes as they are (byte mode), at `level`, in the smallest version that holds them. Fails for
// empty text and for text past the largest version's 2331 bytes (at M; 2953 at L).
Result<QrModules> qr_encode(std::string_view text, QrLevel level = QrLevel::medium);

// How the terminal form looks: its quiet zone in modules, and whether every line paints its own colours.
struct QrStyle {
    int quiet_zone = QR_QUIET_ZONE;
    // Dark modules on a light ground whatever the terminal's theme, by ANSI colour codes; off, the glyphs
    // alone (the dark modules drawn, for a file or a pipe, which have no colours to keep).
    bool paint = true;
};

// The symbol with its quiet zone as UTF-8 half blocks, two module rows a line, each line ending in a line
// feed. Painted, every line sets its own colours, dark modules on a light ground, so the code scans the
// same on a dark terminal theme as on a light one; see qr.cpp.
std::string qr_terminal(const QrModules& modules, QrStyle style = {});
Result<std::string> qr_terminal(std::string_view text);

// The symbol with a quiet zone of QR_QUIET_ZONE modules as a PNG image (one bit a pixel, black on white),
// `scale` pixels a module.
std::string qr_png(const QrModules& modules, int scale = 8);

}  // namespace qov::tools
