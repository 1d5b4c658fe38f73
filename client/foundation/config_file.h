// The client's two ini classes.
//
// Tfun_config_file: the client's own line-based ini file, read and rewritten whole. It holds the
// language texts, skin tables, auto-reply fonts and other files that carry non-ASCII text, in
// UTF-8 with a byte-order mark. Its rules differ on purpose from the profile functions: section
// names are compared exactly (case-sensitive, untrimmed), key names after every space is removed,
// a new key goes right under its section header, an empty value deletes the key, and a value
// keeps its trailing spaces.
//
// Tfun_config_file_sdk: a thin wrapper of the profile functions (platform/profile.h) for one file.
//
// Also here: the integer and boolean readers of the client's profile files (the settings, the
// configuration store and the server address), where a value that is not a whole number reads as
// the caller's default.
//
// Ownership: the creator owns each object. Not thread-safe: an object is used by one thread at a
// time (the user interface thread in the client).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class Tfun_config_file {
 public:
  // Loads the file when the path is not empty and the file exists; a missing file gives an empty
  // line list and a later save creates it. In UTF-8 mode a leading byte-order mark is skipped;
  // otherwise a UTF-8 or UTF-16LE byte-order mark decides the encoding, else the ANSI code page.
  Tfun_config_file(std::string path, bool utf8);
  virtual ~Tfun_config_file() = default;

  int find_section(std::u16string_view section) const;
  int find_key(std::u16string_view key, int header_index) const;
  int find_key_or_insert_pos(std::u16string_view section, std::u16string_view key, bool& found) const;

  // keep_inner false: removes every U+0020; true: removes only the leading ones.
  static void trim(std::u16string& text, bool keep_inner);

  // True when the section and the key line exist; the value (leading spaces removed) is copied to
  // out only when it is not empty, so an empty value leaves out untouched.
  bool read_value(std::u16string_view section, std::u16string_view key, std::u16string& out) const;
  std::u16string read_string(std::u16string_view section, std::u16string_view key,
                             std::u16string_view def) const;
  // Decimal with optional leading white space and sign; 0 when no digits; def when absent/empty.
  long read_int(std::u16string_view section, std::u16string_view key, long def) const;
  // True only when the value (leading spaces removed) is exactly "1".
  bool read_bool(std::u16string_view section, std::u16string_view key) const;
  // The integer rule of read_int over a text.
  static long read_int_text(std::u16string_view value);

  // value == nullptr: false; empty value: delete_key. Returns true when a key line was replaced or
  // inserted into an existing section, false when a new section was appended. With save set the
  // whole file is written; a failed save is logged and gives false (the change stays in memory). A section,
  // key or value holding CR, LF or another control character is refused (false, nothing changed).
  bool write_value(std::u16string_view section, std::u16string_view key, const char16_t* value, bool save);
  bool write_value(std::u16string_view section, std::u16string_view key, std::u16string_view value, bool save) {
    std::u16string v(value);
    return write_value(section, key, v.c_str(), save);
  }
  bool write_int(std::u16string_view section, std::u16string_view key, long value);
  bool write_bool(std::u16string_view section, std::u16string_view key, bool value);
  bool delete_key(std::u16string_view section, std::u16string_view key);
  bool delete_section(std::u16string_view section);

  bool get_section_names(std::vector<std::u16string>& out) const;
  bool get_section_items(std::u16string_view section, std::vector<std::u16string>& out) const;

  const std::string& get_file_name() const { return path_; }
  bool utf8() const { return utf8_; }
  // Writes the lines to the path; false when the file could not be written (logged).
  bool save();
  // The lines as held in memory (for tests and diagnostics).
  const std::vector<std::u16string>& lines() const { return lines_; }

 private:
  enum class Encoding { ansi, utf8_bom, utf16le_bom };
  bool is_header(const std::u16string& line) const;

  bool utf8_;
  Encoding encoding_ = Encoding::ansi;
  std::vector<std::u16string> lines_;
  std::string path_;
};

class Tfun_config_file_sdk {
 public:
  explicit Tfun_config_file_sdk(std::string path) : path_(std::move(path)) {}

  // The value (empty default) cut to size - 1 characters; true when at least one was read.
  bool read_string(std::u16string_view section, std::u16string_view key, std::u16string& out,
                   size_t size) const;
  // value == nullptr deletes the key.
  bool write_string(std::u16string_view section, std::u16string_view key, const char16_t* value);
  bool write_int(std::u16string_view section, std::u16string_view key, long value);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Profile-file readers with the client's rules: a missing or empty value, or one that is not a
// whole decimal (or 0x hexadecimal) number, gives def. A boolean is an integer, non-zero = true.
int inifile_read_int(const std::string& file, std::string_view section, std::string_view key, int def);
bool inifile_read_bool(const std::string& file, std::string_view section, std::string_view key, bool def);
std::u16string inifile_read_string(const std::string& file, std::string_view section, std::string_view key,
                                   std::u16string_view def = {});
// Parses a whole integer as the readers above do; false when the text is not one.
bool inifile_parse_int(std::string_view text, int& value);

}  // namespace kv
