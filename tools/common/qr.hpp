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

// `text`'s bytes as they are (byte mode), error correction level M, in the smallest version that holds
// them. Fails for empty text and for text past the largest version's 2331 bytes.
Result<QrModules> qr_encode(std::string_view text);

// The symbol with its quiet zone as UTF-8 half blocks, two module rows a line, each line ending in a line
// feed. Every line paints its own colours, dark modules on a light ground, so the code scans the same on
// a dark terminal theme as on a light one; see qr.cpp.
std::string qr_terminal(const QrModules& modules);
Result<std::string> qr_terminal(std::string_view text);

}  // namespace qov::tools
