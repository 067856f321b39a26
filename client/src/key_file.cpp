#include <qov/client/key_file.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qov::client {

namespace {

// Secret files are a line of hex digits; anything far longer is not one.
constexpr std::size_t SECRET_FILE_LIMIT = 4096;

Error os_error(int code, std::string what) {
    const std::error_code ec(code, std::system_category());
    return Error(ec, std::move(what) + ": " + ec.message());
}

}  // namespace

Result<std::string> read_secret_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno, "cannot read " + path.string()));
    std::string text;
    char chunk[512];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return std::unexpected(os_error(code, "cannot read " + path.string()));
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > SECRET_FILE_LIMIT) {
            ::close(fd);
            return fail(errc::invalid_data, path.string() + " is too long to be a token or key file");
        }
    }
    ::close(fd);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

Result<p2p::SecretKey> read_key_file(const std::filesystem::path& path) {
    auto text = read_secret_file(path);
    if (!text) return std::unexpected(text.error());
    // The same reader as for ids, so the key's digits get the same strict check; the parsed value is
    // the seed, never used as an id.
    auto seed = p2p::PublicKey::parse(*text);
    if (!seed) return fail(errc::invalid_data, path.string() + " does not hold a secret key (64 hex digits)");
    auto key = p2p::SecretKey::from_bytes(seed->bytes());
    if (!key) return fail(errc::invalid_data, path.string() + " does not hold a usable secret key");
    return key;
}

}  // namespace qov::client
