#include "qr.hpp"

#include <qrencode.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

namespace qov::tools {
namespace {

// What version 40 holds in byte mode at level M.
constexpr std::size_t QR_MAX_BYTES = 2331;
// And at level L.
constexpr std::size_t QR_MAX_BYTES_LOW = 2953;

// Readers want dark modules on a light ground, and a terminal's default colours are light on dark as
// often as dark on light, so every line sets its own: black foreground, white background. The glyphs
// draw dark modules in the foreground colour and leave light ones as background. 47 is the white every
// terminal knows; a terminal that knows the bright colours too takes 107 after it, a purer white where
// 47 is a theme's light grey; one that does not ignores 107. The foreground stays plain black (30), not
// bright black, which many themes make mid-grey. Each line resets before its line feed, so the white
// does not bleed to the line's end when the terminal scrolls and the prompt after the code keeps the
// theme's colours.
constexpr std::string_view PAINT = "\x1b[30;47;107m";
constexpr std::string_view RESET = "\x1b[0m";

// A cell's glyph by its (top dark, bottom dark) pair.
constexpr std::string_view BOTH_LIGHT = " ";
constexpr std::string_view TOP_DARK = "\u2580";     // ▀
constexpr std::string_view BOTTOM_DARK = "\u2584";  // ▄
constexpr std::string_view BOTH_DARK = "\u2588";    // █

Error too_long(std::size_t size, std::size_t max) {
    return Error(errc::invalid_data, "text of " + std::to_string(size) + " bytes is too long for a QR code (at most " +
                                         std::to_string(max) + " bytes)");
}

struct QrcodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<QrModules> qr_encode(std::string_view text, QrLevel level) {
    if (text.empty()) return fail(errc::invalid_data, "nothing to draw as a QR code: the text is empty");
    const std::size_t max = level == QrLevel::low ? QR_MAX_BYTES_LOW : QR_MAX_BYTES;
    // Spares the library a length that does not fit its int.
    if (text.size() > max) return std::unexpected(too_long(text.size(), max));
    errno = 0;
    const std::unique_ptr<QRcode, QrcodeFree> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          level == QrLevel::low ? QR_ECLEVEL_L : QR_ECLEVEL_M));
    if (!code) {
        const int error = errno;
        if (error == ERANGE) return std::unexpected(too_long(text.size(), max));
        const std::error_code ec(error != 0 ? error : EINVAL, std::system_category());
        return std::unexpected(Error(ec, "cannot encode a QR code: " + ec.message()));
    }
    QrModules modules;
    modules.size = code->width;
    const std::size_t count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    modules.dark.resize(count);
    // Bit 0 of each byte is the module's colour; the other bits say what part of the symbol it belongs to.
    for (std::size_t i = 0; i < count; ++i) modules.dark[i] = (code->data[i] & 1) != 0;
    return modules;
}

std::string qr_terminal(const QrModules& modules, QrStyle style) {
    const int quiet = style.quiet_zone;
    const int side = modules.size + 2 * quiet;
    auto dark = [&](int x, int y) {
        x -= quiet;
        y -= quiet;
        return x >= 0 && y >= 0 && x < modules.size && y < modules.size && modules.at(x, y);
    };
    std::string out;
    // A symbol's side is odd, so the last line's lower half is one more light row of quiet zone.
    for (int y = 0; y < side; y += 2) {
        if (style.paint) out += PAINT;
        for (int x = 0; x < side; ++x) {
            const bool top = dark(x, y);
            const bool bottom = dark(x, y + 1);
            out += top ? (bottom ? BOTH_DARK : TOP_DARK) : (bottom ? BOTTOM_DARK : BOTH_LIGHT);
        }
        if (style.paint) out += RESET;
        out += '\n';
    }
    return out;
}

Result<std::string> qr_terminal(std::string_view text) {
    auto modules = qr_encode(text);
    if (!modules) return std::unexpected(std::move(modules.error()));
    return qr_terminal(*modules);
}

namespace {

// PNG's and zlib's checksums (ISO 3309 CRC-32; Adler-32).
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0) {
    static const auto TABLE = [] {
        std::array<std::uint32_t, 256> table{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        return table;
    }();
    crc = ~crc;
    for (const char byte : bytes) crc = TABLE[(crc ^ static_cast<unsigned char>(byte)) & 0xff] ^ (crc >> 8);
    return ~crc;
}

std::uint32_t adler32(std::string_view bytes) {
    std::uint32_t a = 1, b = 0;
    for (const char byte : bytes) {
        a = (a + static_cast<unsigned char>(byte)) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

void chunk(std::string& png, std::string_view type, std::string_view data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type) + std::string(data);
    png += typed;
    put32(png, crc32(typed));
}

// A zlib stream of stored (uncompressed) deflate blocks: a code of two colours is small enough as it is.
std::string zlib_stored(std::string_view data) {
    std::string out = "\x78\x01";
    const std::uint32_t check = adler32(data);
    do {
        const std::size_t n = std::min<std::size_t>(data.size(), 65535);
        const bool last = n == data.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(n & 0xff);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xff);
        out += static_cast<char>((~n >> 8) & 0xff);
        out.append(data.substr(0, n));
        data.remove_prefix(n);
    } while (!data.empty());
    put32(out, check);
    return out;
}

}  // namespace

std::string qr_png(const QrModules& modules, int scale) {
    const int side = (modules.size + 2 * QR_QUIET_ZONE) * scale;
    const std::size_t row_bytes = (static_cast<std::size_t>(side) + 7) / 8;
    // Each row: filter type 0 (none), then the pixels, a bit each, 1 for white.
    std::string pixels;
    pixels.reserve((row_bytes + 1) * static_cast<std::size_t>(side));
    for (int y = 0; y < side; ++y) {
        pixels += '\0';
        const std::size_t start = pixels.size();
        pixels.append(row_bytes, '\0');
        for (int x = 0; x < side; ++x) {
            const int mx = x / scale - QR_QUIET_ZONE, my = y / scale - QR_QUIET_ZONE;
            const bool dark = mx >= 0 && my >= 0 && mx < modules.size && my < modules.size && modules.at(mx, my);
            if (!dark) pixels[start + static_cast<std::size_t>(x) / 8] |= static_cast<char>(0x80 >> (x % 8));
        }
    }
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, static_cast<std::uint32_t>(side));
    put32(header, static_cast<std::uint32_t>(side));
    header +=
        std::string("\x01\x00\x00\x00\x00", 5);  // bit depth 1, greyscale, deflate, no filter choice, no interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", zlib_stored(pixels));
    chunk(png, "IEND", {});
    return png;
}

}  // namespace qov::tools
