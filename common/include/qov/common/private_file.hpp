#pragma once
// Opening the files that hold a secret or a lock (a key, a token, a data folder's lock) so that another
// user cannot hand the program something else in their place: no symbolic link is followed, a FIFO or a
// device cannot block the open, and the file must be the user's own regular file. A file the user owns
// but left readable to others still opens, with a warning: refusing it would stop a host that ran
// yesterday, and the fix (chmod 600) is the operator's.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <qov/common/error.hpp>

namespace qov {

struct PrivateFile {
    int fd = -1;          // the caller's to close
    std::string warning;  // empty, or one line on the file's loose mode
};

// Opens `path` with `flags` (O_RDONLY, O_RDWR, with O_CREAT a missing file is made with mode 0600) and
// checks what it opened. Errors name the path and the reason.
Result<PrivateFile> open_private_file(const std::filesystem::path& path, int flags);

// The whole text of a private file of at most `limit` bytes, through open_private_file; its warning, if
// any, goes to private_file_warning.
Result<std::string> read_private_file(const std::filesystem::path& path, std::size_t limit);

// Where the warnings on loose modes go: standard error ("warning: ...") unless a program sets its own
// sink (its log, with its name).
void private_file_warning(std::string_view line);
void set_private_file_warning_sink(std::function<void(std::string_view)> sink);

// Whether a data folder may hold secrets: an existing folder of the user's own that neither the group
// nor others may write to (they could swap the files in it). Errors name the folder and the reason.
Result<void> check_private_folder(const std::filesystem::path& folder);

}  // namespace qov
