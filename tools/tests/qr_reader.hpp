#pragma once
// Reads a QR code drawn for a terminal back the way a phone's camera would: the half blocks parsed into
// modules (minding that every cell is painted black on white), drawn as an image, and read by a real
// scanner, zbarimg (Debian package zbar-tools).

#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qov::testing {

// What a terminal shows: one entry per cell, the half blocks split into module rows.
struct Grid {
    int width = 0;
    int height = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)]; }
};

// Reads the terminal form as a terminal would, minding the colours: every glyph must be drawn black on white
// (a theme's defaults never decide what is dark), and every line must give the theme its colours back.
// Unpainted (the form for a file or a pipe), there must be no colour code at all and the glyphs are the dark
// modules.
inline std::expected<Grid, std::string> parse_terminal(std::string_view text, bool painted = true) {
    if (!painted && text.find('\x1b') != std::string_view::npos)
        return std::unexpected("an escape in an unpainted code");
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
            if (painted && (fg != 30 || (bg != 47 && bg != 107)))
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
inline std::string pgm(const Grid& grid, int scale) {
    const int w = grid.width * scale, h = grid.height * scale;
    std::string image = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) image += grid.at(x / scale, y / scale) ? '\0' : '\xff';
    return image;
}

inline std::optional<std::filesystem::path> find_in_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace qov::testing
