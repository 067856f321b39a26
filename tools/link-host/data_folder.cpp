// link-host's data folder: the files that name the host (its secret key, its token, the address record
// and port the last serve used) and the lock that keeps one host on one folder.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include <qov/common/private_file.hpp>

#include "link_host.hpp"

namespace fs = std::filesystem;

namespace qov::tools::link_host {

namespace {

fs::path lock_path(const fs::path& data) {
    return data / "serve.lock";
}

fs::path address_temporary(const fs::path& path) {
    fs::path temporary = path;
    temporary += ".new";
    return temporary;
}

}  // namespace

fs::path key_path(const fs::path& data) {
    return data / "secret.key";
}
fs::path token_path(const fs::path& data) {
    return data / "token";
}
fs::path address_path(const fs::path& data) {
    return data / "address";
}
fs::path port_path(const fs::path& data) {
    return data / "port";
}

// Takes the data folder for this process, or says which host has it. Two hosts on one folder would each
// commit spool files over the other's and race for the stored port. The lock is an flock on DIR/serve.lock,
// which holds the owner's pid for the message; the kernel lets it go when the process ends, however it
// ends, so a killed host never leaves the folder locked. The descriptor is kept open, close-on-exec so the
// digest tools the host starts do not hold the lock after it.
Result<int> lock_data_folder(const fs::path& data) {
    const fs::path path = lock_path(data);
    // Opened as the secrets are: a link there would have the pid written over whatever it names. The pid is
    // no secret, so a loose mode goes unremarked.
    auto opened = open_private_file(path, O_RDWR | O_CREAT);
    if (!opened) return std::unexpected(opened.error());
    const int fd = opened->fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        std::string holder;
        char buffer[32];
        if (const auto n = ::pread(fd, buffer, sizeof buffer - 1, 0); n > 0)
            holder.assign(buffer, static_cast<std::size_t>(n));
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
        ::close(fd);
        if (code == EWOULDBLOCK)
            return fail(errc::invalid_data, "another link-host" +
                                                (holder.empty() ? std::string() : " (pid " + holder + ")") +
                                                " is serving " + data.string());
        const std::error_code ec(code, std::system_category());
        return std::unexpected(Error(ec, "cannot lock " + path.string() + ": " + ec.message()));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Should this fail, the lock holds all the same; only a second host's message would lack the pid.
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    return fd;
}

Result<void> check_data_folder(const fs::path& data) {
    return check_private_folder(data);
}

Result<p2p::SecretKey> read_key(const fs::path& path) {
    return tools::read_key_file(path);
}

Result<p2p::SecretKey> load_or_create_key(const fs::path& path) {
    return tools::load_or_create_key_file(path);
}

Result<std::string> read_token(const fs::path& path) {
    auto token = tools::read_secret_file(path);
    if (!token) return std::unexpected(token.error());
    if (token->empty()) return fail(errc::invalid_data, path.string() + " holds no token");
    return token;
}

Result<std::string> load_or_create_token(const fs::path& path) {
    auto present = tools::path_exists(path);
    if (!present) return std::unexpected(present.error());
    if (!*present) {
        auto token = host::TrustStore::new_token();
        if (!token) return std::unexpected(token.error());
        auto created = tools::create_secret_file(path, *token + "\n");
        if (!created) return std::unexpected(created.error());
    }
    return read_token(path);
}

void remove_address_temporary(const fs::path& path) {
    std::error_code ignored;
    fs::remove(address_temporary(path), ignored);
}

// The address file is public; it is replaced whole so `pairing` never reads half of it.
void write_address_file(const fs::path& path, const std::string& record) {
    const fs::path temporary = address_temporary(path);
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << record << '\n';
        if (!out) return;
    }
    std::error_code ignored;
    fs::rename(temporary, path, ignored);
}

// The port a host on every interface keeps across restarts, so that a record a phone saved stays good.
// Nothing there yet is not an error: the first run picks a port and stores it.
Result<std::optional<std::uint16_t>> read_port_file(const fs::path& path) {
    std::ifstream in(path);
    if (!in) {
        auto present = tools::path_exists(path);
        if (!present) return std::unexpected(present.error());
        if (!*present) return std::nullopt;
        const std::error_code ec(errno, std::system_category());
        return std::unexpected(Error(ec, "cannot read " + path.string() + ": " + ec.message()));
    }
    std::string line;
    std::getline(in, line);
    const auto port = tools::parse_number(line, 65535);
    if (!port || *port == 0)
        return fail(errc::invalid_data,
                    path.string() + " does not hold a port number from 1 to 65535; delete it to take a new port");
    return static_cast<std::uint16_t>(*port);
}

// Replaced whole, like the address file: a host killed mid-write must not leave a torn port for the next.
Result<void> write_port_file(const fs::path& path, std::uint16_t port) {
    const fs::path temporary = address_temporary(path);
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << '\n';
        out.close();
        if (!out) {
            const std::error_code ec(errno, std::system_category());
            return std::unexpected(Error(ec, "cannot write " + temporary.string() + ": " + ec.message()));
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) return std::unexpected(Error(ec, "cannot store the port in " + path.string() + ": " + ec.message()));
    return {};
}

std::optional<std::string> read_address_file(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line) || line.empty()) return std::nullopt;
    return line;
}

// The token a running host checks, and the one pairing --rotate replaces.
fs::path token_file_of(const fs::path& data, const std::optional<fs::path>& token_file) {
    return token_file ? *token_file : token_path(data);
}

Result<std::shared_ptr<host::TrustStore>> open_trust(const fs::path& data, const std::optional<fs::path>& token_file) {
    return host::TrustStore::open(data, host::TrustOptions{token_file_of(data, token_file), {}});
}

}  // namespace qov::tools::link_host
