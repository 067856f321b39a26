#include <qov/client/key_file.hpp>

#include <qov/common/private_file.hpp>

namespace qov::client {

namespace {

// Secret files are a line of hex digits; anything far longer is not one.
constexpr std::size_t SECRET_FILE_LIMIT = 4096;

}  // namespace

// Through read_private_file: a link, a FIFO or another user's file in the key's place is refused, and a
// key others can read is used with a warning.
Result<std::string> read_secret_file(const std::filesystem::path& path) {
    auto text = read_private_file(path, SECRET_FILE_LIMIT);
    if (!text) return std::unexpected(text.error());
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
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
