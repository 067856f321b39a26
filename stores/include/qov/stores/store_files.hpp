#pragma once
// File plumbing shared by the history and spool stores: strict UTF-8, JSON-lines splitting, durable
// appends and error texts that name the file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include <qov/common/error.hpp>

namespace qov::stores {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when the byte there does not start
// one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept;

// Offset of the first byte that is not part of well-formed UTF-8, or text.size() when it is all valid.
std::size_t utf8_valid_prefix(std::string_view text) noexcept;

// Each byte outside well-formed UTF-8 becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// "<what> <path>: <platform text>", carrying the system's error as the code.
Error io_error(std::error_code code, std::string_view what, const std::filesystem::path& path);
// The same for an errno value.
Error io_error(int err, std::string_view what, const std::filesystem::path& path);

// The bytes of a path's last part as the stores read file names: the system's own on POSIX, UTF-8 on
// Windows (whose names are UTF-16).
std::string file_name_bytes(const std::filesystem::path& path);

// The whole file as text; nullopt when it does not exist. Text that is not UTF-8 is an invalid_data
// error naming the file and the offset.
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// The file's lines: a line ends at '\n', a '\r' right before it is dropped, an unterminated last line
// still counts, an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

// Whether a line (without its line end) is a whole record of the store that owns the file.
using RecordCheck = bool (*)(std::string_view line);

// A file's unterminated last line is either a whole record that some writer left without its line feed,
// which gets one, or the start of a record whose writer died part-way (a host killed in the middle of
// a large append), which was never acknowledged and is cut back to the last line feed. Only the last
// line is read. A missing file, or one that is not a regular file, is left alone.
Result<void> end_torn_tail(const std::filesystem::path& path, RecordCheck is_record);

// What a store does to its folder on opening: removes the temporary files of interrupted commits and
// ends the torn tail of every ".jsonl" file (errors are left for the next append to meet and report).
void tidy_store_folder(const std::filesystem::path& directory, RecordCheck is_record);

// Appends `lines`, one or more records each ending in a line feed, with one write, then forces the data
// to disk with one sync; an unterminated last line is first dealt with as end_torn_tail says, so the
// records stay lines of their own (this costs one byte read per append, and the last line is read only
// when it is unterminated). A file that had to be created also has its directory entry forced to disk.
// When the write or the flush fails, the file is put back as it was, none of the lines kept (a file this
// call created is removed). A file it creates is owner-only.
Result<void> append_lines(const std::filesystem::path& path, std::string_view lines, RecordCheck is_record);

// Files and folders the stores make are the owner's only, whatever the umask; existing ones keep their modes.
inline constexpr mode_t private_file_mode = 0600;
inline constexpr mode_t private_directory_mode = 0700;

// Creates the file if missing (owner-only), leaving an existing one untouched.
Result<void> touch_file(const std::filesystem::path& path);

// Names of the temporary files that replace_file renames over its target. They never end in ".jsonl",
// so a listing of stores never shows them; opening a store removes those an interrupted commit left.
inline constexpr std::string_view replace_temp_prefix = ".commit-";

// Makes `content` the file's whole content: writes a temporary file in the same directory (with the
// old file's permissions), forces it to disk and renames it over the file. When `path` is a symbolic
// link the file it points to is replaced, in that file's directory, and the link stays. Returns the
// directory the rename changed, which the caller then forces with sync_directory. A crash at any point
// leaves the old content or the new in full. On failure the temporary is removed and the old file is
// untouched.
Result<std::filesystem::path> replace_file(const std::filesystem::path& path, std::string_view content);

// An exclusive flock(2) on a lock file (LockFileEx on Windows), held until it is destroyed. Each take
// opens the file anew (creating it owner-only when missing): flock belongs to the open file description,
// so two takes exclude each other even between threads of one process, and a lock file that was removed
// while no one held it is simply made again. Writers in other processes take the same lock with flock(1)
// or flock(2) on the same path.
class FileLock {
public:
    static Result<FileLock> take(const std::filesystem::path& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();  // closing the descriptor releases the lock

private:
#ifdef _WIN32
    using Native = void*;  // a HANDLE
#else
    using Native = int;
#endif
    explicit FileLock(Native fd) noexcept : fd_(fd) {}
    Native fd_;
};

// Forces a directory's entries (a rename or a new file) to disk. Windows has no such call: there it does
// nothing, and replace_file's rename is written through instead.
Result<void> sync_directory(const std::filesystem::path& directory);

// Creates the directory and its missing parents, owner-only; existing ones are left as they are.
Result<void> create_directories(const std::filesystem::path& directory);

// `size` bytes as lower-case hex digits, two a byte.
std::string to_hex(const unsigned char* bytes, std::size_t size);

// The SHA-256 of `bytes` as 64 lower-case hex digits, from GnuTLS (the system's CNG on Windows, which has no
// GnuTLS; the digest is the same). Aborts when it cannot hash: store file names and the pairing codes'
// records depend on it, and a guess would lose them.
std::string sha256_hex(std::string_view bytes);

}  // namespace qov::stores
