#pragma once
// A fresh folder per test, removed afterwards, a store opened on it, and whole-file read/write for
// checking store files.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <qov/common/error.hpp>

namespace qov {

// Failure messages show a result's value or its error text instead of its bytes.
template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
    if (!result) {
        *os << "error: " << result.error().message;
    } else if constexpr (std::is_void_v<T>) {
        *os << "success";
    } else {
        *os << ::testing::PrintToString(*result);
    }
}

}  // namespace qov

namespace qov::host::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qov-store-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();  // a block at a time; store files in some tests are megabytes long
    return std::move(text).str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The permission bits of a file or folder (of a symbolic link's target), or -1 when it cannot be seen.
inline int mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Sets the process's umask for a scope, so that modes the code gives explicitly can be told from the umask's.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

// Opens a Store (HistoryStore or SpoolStore) on a fresh folder; `file` names a stem's file in its folder.
template <class Store>
class StoreTest : public ::testing::Test {
protected:
    std::shared_ptr<Store> open_store() {
        auto opened = Store::open(folder.path());
        if (!opened) throw std::runtime_error(opened.error().message);
        return *opened;
    }
    std::filesystem::path file(std::string_view stem) const {
        return store->directory() / (std::string(stem) + ".jsonl");
    }

    TempFolder folder;
    std::shared_ptr<Store> store = open_store();
};

}  // namespace qov::host::testing
