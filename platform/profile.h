// Profile (ini) files with the semantics of the system's private-profile functions:
// case-insensitive sections and keys, the first match wins, values trimmed and stripped of one
// pair of enclosing quotes, integers parsed like the system's integer reader, a missing key
// giving the default, a null value deleting a key and a null key deleting a section.
//
// Texts are UTF-8 (a UTF-8 byte-order mark is skipped and kept). Reads need no lock: writes
// replace the file atomically (temporary file + rename) while holding an exclusive flock on the
// folder, so that several processes can write keys of one file at once without losing any.
// Thread-safe.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

std::string profile_get_string(const std::string& file, std::string_view section, std::string_view key,
                               std::string_view def = {});
// The integer reader: leading blanks, an optional '-', decimal digits or "0x" and hex digits,
// stopping at the first other character ("12ab" -> 12, "abc" -> 0). A missing key or an empty
// value gives the default.
int profile_get_int(const std::string& file, std::string_view section, std::string_view key, int def);

// value == nullptr deletes the key; key == nullptr deletes the whole section. Creates the file
// when needed. false when the file could not be written (logged), and when the section, key or
// value holds CR, LF or another control character (nothing is written).
bool profile_write_string(const std::string& file, const char* section, const char* key, const char* value);
bool profile_write_int(const std::string& file, const char* section, const char* key, long long value);

std::vector<std::string> profile_section_names(const std::string& file);
// key=value pairs of a section, in file order (lines without '=' are left out).
std::vector<std::pair<std::string, std::string>> profile_section(const std::string& file,
                                                                 std::string_view section);

// The same rules over a text already in memory (for the client's files read through other means).
std::string profile_text_get(std::string_view text, std::string_view section, std::string_view key,
                             std::string_view def, bool* found = nullptr);
int profile_parse_int(std::string_view value, int def);

}  // namespace kv
