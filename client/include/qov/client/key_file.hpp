#pragma once
// The phone's key file and the token file: secrets read without ever showing their content.

#include <filesystem>
#include <string>

#include <qov/common/error.hpp>
#include <qov/p2p/key.hpp>

namespace qov::client {

// A secret file's text without the line ending; errors name the file, never its content.
Result<std::string> read_secret_file(const std::filesystem::path& path);

// A key file: 64 hex digits of an Ed25519 seed (a line ending allowed), the phone's lasting identity.
Result<p2p::SecretKey> read_key_file(const std::filesystem::path& path);

}  // namespace qov::client
