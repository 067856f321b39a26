#include <qov/stores/file_stem.hpp>

#include <algorithm>

#include <qov/stores/store_files.hpp>

namespace qov::stores {

namespace {

constexpr bool is_kept(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Between the rule's stem and the hash of a name the rule changed.
constexpr std::string_view hash_separator = "--";
constexpr std::size_t hash_digits = 16;
constexpr std::size_t hash_suffix_size = hash_separator.size() + hash_digits;

// Whether `name` ends the way the stem of a changed name does.
bool ends_like_hashed(std::string_view name) noexcept {
    if (name.size() < hash_suffix_size) return false;
    const std::string_view suffix = name.substr(name.size() - hash_suffix_size);
    if (!suffix.starts_with(hash_separator)) return false;
    return std::all_of(suffix.begin() + hash_separator.size(), suffix.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first hash_digits hex digits of the SHA-256 of the name's bytes.
std::string name_hash(std::string_view name) {
    return sha256_hex(name).substr(0, hash_digits);
}

}  // namespace

std::string file_stem_for(std::string_view name) {
    std::string stem;
    stem.reserve(name.size());
    bool changed = name.empty();
    for (std::size_t i = 0; i < name.size();) {
        const char c = name[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            const bool keep = is_kept(c);
            stem += keep ? c : '_';
            changed |= !keep;
            ++i;
            continue;
        }
        // One '_' per character whatever its length; a byte outside valid UTF-8 counts as one character.
        stem += '_';
        changed = true;
        const std::size_t len = utf8_sequence_length(name, i);
        i += len == 0 ? 1 : len;
    }
    // A kept name is its own stem, unless it could pass for the stem of a changed name or is too long.
    if (!changed && stem.size() <= max_stem_size && !ends_like_hashed(stem)) return stem;
    if (stem.empty()) stem.push_back('_');
    if (stem.size() > max_stem_size - hash_suffix_size) stem.resize(max_stem_size - hash_suffix_size);
    stem += hash_separator;
    stem += name_hash(name);
    return stem;
}

}  // namespace qov::stores
