#pragma once
// One scratch folder per fuzz process for the store targets, removed at exit. A RAM-backed folder is
// preferred: the stores sync what they write, and every input writes a file.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include <qov/testing/temp_folder.hpp>

#include "check.hpp"

namespace qov::fuzz {

// In a RAM-backed folder where there is one.
class ScratchDir : public testing::TempFolder {
public:
    ScratchDir() : TempFolder("qov-fuzz", ram_folder()) {}

private:
    static std::filesystem::path ram_folder() {
        std::error_code ec;
        return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                             : std::filesystem::path();
    }
};

// Replaces `file` with exactly `content`.
inline void write_file(const std::filesystem::path& file, std::string_view content) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    FUZZ_CHECK(out != nullptr);
    if (!content.empty()) FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), out) == content.size());
    FUZZ_CHECK(std::fclose(out) == 0);
}

// The store's line rule, kept apart from its code: split at '\n', drop one '\r' before it, no line
// after a final '\n'.
inline std::size_t count_lines(std::string_view text) {
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < text.size(); ++lines) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) return lines + 1;
        pos = end + 1;
    }
    return lines;
}

}  // namespace qov::fuzz
