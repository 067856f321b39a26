#include "qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace qov::tools {
namespace {

// What version 40 holds in byte mode at level M.
constexpr std::size_t QR_MAX_BYTES = 2331;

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

Error too_long(std::size_t size) {
    return Error(errc::invalid_data, "text of " + std::to_string(size) + " bytes is too long for a QR code (at most " +
                                         std::to_string(QR_MAX_BYTES) + " bytes)");
}

struct QrcodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<QrModules> qr_encode(std::string_view text) {
    if (text.empty()) return fail(errc::invalid_data, "nothing to draw as a QR code: the text is empty");
    // Spares the library a length that does not fit its int.
    if (text.size() > QR_MAX_BYTES) return std::unexpected(too_long(text.size()));
    errno = 0;
    const std::unique_ptr<QRcode, QrcodeFree> code(QRcode_encodeData(
        static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
    if (!code) {
        const int error = errno;
        if (error == ERANGE) return std::unexpected(too_long(text.size()));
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

std::string qr_terminal(const QrModules& modules) {
    const int side = modules.size + 2 * QR_QUIET_ZONE;
    auto dark = [&](int x, int y) {
        x -= QR_QUIET_ZONE;
        y -= QR_QUIET_ZONE;
        return x >= 0 && y >= 0 && x < modules.size && y < modules.size && modules.at(x, y);
    };
    std::string out;
    // A symbol's side is odd, so the last line's lower half is one more light row of quiet zone.
    for (int y = 0; y < side; y += 2) {
        out += PAINT;
        for (int x = 0; x < side; ++x) {
            const bool top = dark(x, y);
            const bool bottom = dark(x, y + 1);
            out += top ? (bottom ? BOTH_DARK : TOP_DARK) : (bottom ? BOTTOM_DARK : BOTH_LIGHT);
        }
        out += RESET;
        out += '\n';
    }
    return out;
}

Result<std::string> qr_terminal(std::string_view text) {
    auto modules = qr_encode(text);
    if (!modules) return std::unexpected(std::move(modules.error()));
    return qr_terminal(*modules);
}

}  // namespace qov::tools
