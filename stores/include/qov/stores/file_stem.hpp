#pragma once
// The rule that names the stores' files after endpoint and device names.

#include <cstddef>
#include <string>
#include <string_view>

namespace qov::stores {

// The longest stem: its file name (stem and ".jsonl") stays within NAME_MAX (255 bytes) with room for
// a prefix such as ".commit-" in front of it.
inline constexpr std::size_t max_stem_size = 241;

// The file stem of an endpoint or device name; both stores name their files with it. The rule keeps ASCII
// letters, digits, '-', '.' and '_' and turns every other character (and every byte that is not part of
// valid UTF-8) into one '_'; "" becomes "_". A non-empty name made only of kept characters is its own
// stem. Every other name (one the rule changes, the empty name, a name longer than max_stem_size, and a
// kept name that ends like a hashed stem) gets the rule's stem, cut to leave room, then "--" and the
// first 16 hex digits (lower case) of the SHA-256 of the name's exact bytes: "a b" -> "a_b--c8687a08aa5d6ed2".
// So two different names never share a file, and a stem never names anything outside its folder.
std::string file_stem_for(std::string_view name);

}  // namespace qov::stores
