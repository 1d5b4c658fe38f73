/*
 * Reads and edits ini settings in three ways. Tfun_config_file loads the file once into a list of
 * lines; lookups scan that list, edits change it in place, and save() writes it all back in the
 * encoding chosen at load, so unrelated lines and comments survive. Since the list is not read
 * again, changes made to the file by others go unseen and are overwritten by the next save.
 * Tfun_config_file_sdk holds no lines and passes each call to the profile functions. The inifile_
 * functions do the same for callers that have just a file name.
 */
#include "client/foundation/config_file.h"

#include <climits>

#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {
namespace {

// These marks pick the encoding at load, and save() puts the matching one back in front.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16Bom = "\xFF\xFE";

// Splits text into lines at LF, dropping a CR before it. A final line end adds no empty line.
std::vector<std::u16string> split_lines(std::u16string_view text) {
  std::vector<std::u16string> lines;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find(u'\n', p);
    if (e == std::u16string_view::npos) e = text.size();
    size_t end = e;
    // The test against p keeps an empty first line from reading before the start of the text.
    if (end > p && text[end - 1] == u'\r') --end;
    lines.emplace_back(text.substr(p, end - p));
    p = e + 1;
  }
  return lines;
}

std::u16string decode_utf16le(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  // Takes the low byte first. The i + 1 bound drops an odd last byte instead of reading past the
  // end.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                        (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return out;
}

std::string encode_utf16le(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::u16string ascii16(std::string_view s) { return utf8_to_utf16(s); }

}  // namespace

// A missing or unreadable file leaves the list empty and is not an error; a later write can then
// create it. Without utf8 the leading mark decides the encoding, and text with no mark is read in
// the ANSI code page.
Tfun_config_file::Tfun_config_file(std::string path, bool utf8) : utf8_(utf8), path_(std::move(path)) {
  // Set before the early returns, so a file that does not exist yet is also saved with the mark.
  if (utf8_) encoding_ = Encoding::utf8_bom;
  if (path_.empty()) return;
  std::string bytes;
  if (!file_exists(path_) || !read_file(path_, bytes)) return;
  std::u16string text;
  if (utf8_) {
    std::string_view body(bytes);
    // The mark is optional on reading, but save() will add it.
    if (body.substr(0, 3) == kUtf8Bom) body.remove_prefix(3);
    text = utf8_to_utf16(body);
  } else if (bytes.compare(0, 3, kUtf8Bom) == 0) {
    encoding_ = Encoding::utf8_bom;
    text = utf8_to_utf16(std::string_view(bytes).substr(3));
  } else if (bytes.compare(0, 2, kUtf16Bom) == 0) {
    encoding_ = Encoding::utf16le_bom;
    text = decode_utf16le(std::string_view(bytes).substr(2));
  } else {
    text = codepage_to_utf16(bytes, kCodePageAnsi);
  }
  lines_ = split_lines(text);
}

// The bracket must be the first character, so an indented "[name]" is not a header. Text after the
// closing bracket is ignored.
bool Tfun_config_file::is_header(const std::u16string& line) const {
  return !line.empty() && line[0] == u'[' && line.find(u']') != std::u16string::npos;
}

// With keep_inner just the leading spaces go, and trailing ones stay part of a value. Without it
// every space goes, so a key written as "my key" is known as "mykey". Tabs are kept in both cases.
void Tfun_config_file::trim(std::u16string& text, bool keep_inner) {
  if (keep_inner) {
    size_t b = text.find_first_not_of(u' ');
    text.erase(0, b == std::u16string::npos ? text.size() : b);
    return;
  }
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c != u' ') out.push_back(c);
  }
  text.swap(out);
}

// Exact, case-sensitive match, and the first of several equal sections wins. An empty name is
// never found.
int Tfun_config_file::find_section(std::u16string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::u16string& line = lines_[i];
    if (!is_header(line)) continue;
    // For "[net]" the bracket is at 4, so three characters are taken from index 1.
    std::u16string_view name = std::u16string_view(line).substr(1, line.find(u']') - 1);
    if (name.empty()) continue;
    if (name == section) return static_cast<int>(i);
  }
  return -1;
}

int Tfun_config_file::find_key(std::u16string_view key, int header_index) const {
  // Accepts the -1 of find_section, so the two calls can be nested without a check between them. A
  // header on the last line has no keys.
  if (header_index < 0 || static_cast<size_t>(header_index) + 1 >= lines_.size()) return -1;
  for (size_t i = static_cast<size_t>(header_index) + 1; i < lines_.size(); ++i) {
    const std::u16string& line = lines_[i];
    if (line.empty()) continue;
    // Any line that starts with a bracket ends the section, even one that is_header would not
    // accept.
    if (line[0] == u'[') return -1;
    size_t eq = line.find(u'=');
    if (eq == std::u16string::npos) continue;
    std::u16string name = line.substr(0, eq);
    trim(name, false);
    if (name == key) return static_cast<int>(i);
  }
  return -1;
}

// Three outcomes: found with the key's line; not found with the line after the header, so new keys
// go to the top of the section; or -1 when the section itself is missing.
int Tfun_config_file::find_key_or_insert_pos(std::u16string_view section, std::u16string_view key,
                                             bool& found) const {
  found = false;
  int header = find_section(section);
  if (header < 0) return -1;
  int k = find_key(key, header);
  if (k >= 0) {
    found = true;
    return k;
  }
  return header + 1;
}

// Returns true for a key that exists with an empty value but leaves out alone, which is why
// read_string and read_int test for both.
bool Tfun_config_file::read_value(std::u16string_view section, std::u16string_view key,
                                  std::u16string& out) const {
  int k = find_key(key, find_section(section));
  if (k < 0) return false;
  const std::u16string& line = lines_[static_cast<size_t>(k)];
  // Cuts at the first equals sign, so "a=b=c" has the value "b=c".
  std::u16string value = line.substr(line.find(u'=') + 1);
  trim(value, true);
  if (!value.empty()) out = value;
  return true;
}

std::u16string Tfun_config_file::read_string(std::u16string_view section, std::u16string_view key,
                                             std::u16string_view def) const {
  std::u16string value;
  if (!read_value(section, key, value) || value.empty()) return std::u16string(def);
  return value;
}

long Tfun_config_file::read_int(std::u16string_view section, std::u16string_view key, long def) const {
  std::u16string value;
  if (!read_value(section, key, value) || value.empty()) return def;
  // def covers only a missing or empty value; text without leading digits gives 0.
  return read_int_text(value);
}

// Skips white space, takes one sign and then digits up to the first other character: "12px" gives
// 12.
long Tfun_config_file::read_int_text(std::u16string_view value) {
  size_t i = 0;
  while (i < value.size() && (value[i] == u' ' || (value[i] >= u'\t' && value[i] <= u'\r'))) ++i;
  bool neg = false;
  if (i < value.size() && (value[i] == u'-' || value[i] == u'+')) neg = value[i++] == u'-';
  long long n = 0;
  for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) {
    // Tested before the multiplication, with room left for a digit of 9. Further digits keep the
    // value at LONG_MAX, and a negative number ends at -LONG_MAX.
    if (n > (LONG_MAX - 9) / 10) {
      n = LONG_MAX;  // saturate instead of overflowing
      continue;
    }
    n = n * 10 + (value[i] - u'0');
  }
  return static_cast<long>(neg ? -n : n);
}

// Only the exact text "1" is true; "true", "1 " with a trailing space and a missing key are all
// false.
bool Tfun_config_file::read_bool(std::u16string_view section, std::u16string_view key) const {
  std::u16string value;
  return read_value(section, key, value) && value == u"1";
}

// False does not always mean that nothing changed: a write that had to create the section also
// returns false, and so does one whose save failed.
bool Tfun_config_file::write_value(std::u16string_view section, std::u16string_view key,
                                   const char16_t* value, bool save_now) {
  if (value == nullptr) return false;
  // A line break or other control character would start a line of its own in the file (another
  // key, another section): such a write is refused.
  auto has_control = [](std::u16string_view t) {
    for (char16_t c : t) {
      if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
  };
  // Has to follow the null test, because value is turned into a string_view here. A tab counts as
  // a control character too.
  if (has_control(section) || has_control(key) || has_control(value)) {
    log_error("ini value refused: it holds a control character (%s)", path_.c_str());
    return false;
  }
  // An empty value removes the key instead of storing "key=".
  if (*value == 0) return delete_key(section, key);
  std::u16string line(key);
  line += u'=';
  line += value;
  bool found = false;
  int pos = find_key_or_insert_pos(section, key, found);
  bool result = true;
  if (found) {
    // The whole line is replaced, so spaces around the equals sign are not kept.
    lines_[static_cast<size_t>(pos)] = line;
  } else if (pos >= 0) {
    // pos may equal the list's size when the header is the last line; inserting at the end is
    // valid.
    lines_.insert(lines_.begin() + pos, line);
  } else {
    std::u16string header(u"[");
    header += section;
    header += u']';
    lines_.push_back(header);
    lines_.push_back(line);
    result = false;
  }
  // A change that did not reach the file is not reported as made (it stays in memory).
  if (save_now && !save()) return false;
  return result;
}

bool Tfun_config_file::write_int(std::u16string_view section, std::u16string_view key, long value) {
  std::u16string text = ascii16(std::to_string(value));
  return write_value(section, key, text.c_str(), true);
}

bool Tfun_config_file::write_bool(std::u16string_view section, std::u16string_view key, bool value) {
  // Written in the form that read_bool expects.
  return write_value(section, key, value ? u"1" : u"0", true);
}

bool Tfun_config_file::delete_key(std::u16string_view section, std::u16string_view key) {
  // A missing section comes through find_key as -1. Only the first line with this key is removed.
  int k = find_key(key, find_section(section));
  if (k < 0) return false;
  lines_.erase(lines_.begin() + k);
  save();
  return true;
}

// Removes the header and every line up to the next bracket except blank ones: "[a]", "x=1", "",
// "[b]" leaves "" and "[b]". Comment lines inside the section go as well.
bool Tfun_config_file::delete_section(std::u16string_view section) {
  int header = find_section(section);
  if (header < 0) return false;
  std::vector<std::u16string> kept;
  kept.reserve(lines_.size());
  // The lines are moved out, so lines_ must not be read as a whole again until the swap below.
  for (size_t i = 0; i < static_cast<size_t>(header); ++i) kept.push_back(std::move(lines_[i]));
  size_t i = static_cast<size_t>(header) + 1;
  for (; i < lines_.size(); ++i) {
    if (!lines_[i].empty() && lines_[i][0] == u'[') break;
    if (lines_[i].empty()) kept.push_back(std::move(lines_[i]));  // blank lines stay
  }
  for (; i < lines_.size(); ++i) kept.push_back(std::move(lines_[i]));
  lines_.swap(kept);
  save();
  return true;
}

// Appends to out in file order, repeated sections included. True means that at least one name was
// added.
bool Tfun_config_file::get_section_names(std::vector<std::u16string>& out) const {
  bool any = false;
  for (const std::u16string& line : lines_) {
    if (!is_header(line)) continue;
    std::u16string name = line.substr(1, line.find(u']') - 1);
    if (name.empty()) continue;
    out.push_back(std::move(name));
    any = true;
  }
  return any;
}

// True says that the section exists, even if it has no items. Each item is rebuilt in trimmed
// form: " my key = a b" is returned as "mykey=a b".
bool Tfun_config_file::get_section_items(std::u16string_view section, std::vector<std::u16string>& out) const {
  int header = find_section(section);
  if (header < 0) return false;
  for (size_t i = static_cast<size_t>(header) + 1; i < lines_.size(); ++i) {
    const std::u16string& line = lines_[i];
    if (line.empty()) continue;
    if (line[0] == u'[') break;
    size_t eq = line.find(u'=');
    if (eq == std::u16string::npos) continue;
    std::u16string key = line.substr(0, eq);
    std::u16string value = line.substr(eq + 1);
    trim(key, false);
    trim(value, true);
    out.push_back(key + u"=" + value);
  }
  return true;
}

bool Tfun_config_file::save() {
  if (path_.empty()) return false;
  std::u16string text;
  for (const std::u16string& line : lines_) {
    text += line;
    // Every line gets CR LF, so a file that used bare line feeds is converted, and a last line
    // without an end gains one.
    text += u"\r\n";
  }
  std::string bytes;
  switch (encoding_) {
    case Encoding::utf8_bom:
      bytes = std::string(kUtf8Bom) + utf16_to_utf8(text);
      break;
    case Encoding::utf16le_bom:
      bytes = std::string(kUtf16Bom) + encode_utf16le(text);
      break;
    case Encoding::ansi:
      bytes = utf16_to_codepage(text, kCodePageAnsi);
      break;
  }
  if (!write_file_atomic(path_, bytes)) {
    log_error("ini file not saved: %s", path_.c_str());
    return false;
  }
  return true;
}

// ---- Tfun_config_file_sdk ----

bool Tfun_config_file_sdk::read_string(std::u16string_view section, std::u16string_view key,
                                       std::u16string& out, size_t size) const {
  out.clear();
  // size counts a terminator, so 5 allows four units. Zero must leave here, since size - 1 would
  // wrap below.
  if (size == 0) return false;
  std::u16string value =
      utf8_to_utf16(profile_get_string(path_, utf16_to_utf8(section), utf16_to_utf8(key), ""));
  if (value.size() > size - 1) value.resize(size - 1);
  out = value;
  // A missing key and an empty value look the same to the caller.
  return !out.empty();
}

bool Tfun_config_file_sdk::write_string(std::u16string_view section, std::u16string_view key,
                                        const char16_t* value) {
  std::string s = utf16_to_utf8(section), k = utf16_to_utf8(key);
  // Null is handed on as null, distinct from empty text; converting it like the others would build
  // a string_view from a null pointer.
  if (value == nullptr) return profile_write_string(path_, s.c_str(), k.c_str(), nullptr);
  std::string v = utf16_to_utf8(value);
  return profile_write_string(path_, s.c_str(), k.c_str(), v.c_str());
}

bool Tfun_config_file_sdk::write_int(std::u16string_view section, std::u16string_view key, long value) {
  std::string s = utf16_to_utf8(section), k = utf16_to_utf8(key);
  return profile_write_int(path_, s.c_str(), k.c_str(), value);
}

// ---- profile readers ----

bool inifile_parse_int(std::string_view text, int& value) {
  // The whole text has to be a number apart from blanks and tabs around it: "12px" is refused,
  // unlike in read_int_text. On failure value is untouched.
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  std::string_view t = text.substr(b, e - b);
  if (t.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '-' || t[0] == '+') {
    neg = t[0] == '-';
    ++i;
  }
  int base = 10;
  // Both "0x1F" and "$1F" are hexadecimal. A prefix with nothing after it fails at the length test
  // below.
  if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (i < t.size() && t[i] == '$') {
    base = 16;
    ++i;
  }
  if (i >= t.size()) return false;
  long long n = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    n = n * base + d;
    // Tested after each digit, so n never grows far enough to overflow, however long the text is.
    if (n > 0xFFFFFFFFLL) return false;
  }
  if (neg) n = -n;
  // Decimal numbers must fit an int, while hexadecimal ones may fill all 32 bits: "0xFFFFFFFF"
  // gives -1, but "4294967295" is refused. The sign is applied first so that INT_MIN passes.
  if (base == 10 && (n > INT_MAX || n < INT_MIN)) return false;
  value = static_cast<int>(static_cast<uint32_t>(n));
  if (base == 10) value = static_cast<int>(n);
  return true;
}

int inifile_read_int(const std::string& file, std::string_view section, std::string_view key, int def) {
  bool found = false;
  std::string text;
  if (!read_file(file, text)) return def;
  std::string v = profile_text_get(text, section, key, "", &found);
  int value = def;
  // An unreadable file, a missing key and text that is no number all end in def.
  if (!found || !inifile_parse_int(v, value)) return def;
  return value;
}

// Any number but zero is true, so "2" counts here though not in Tfun_config_file::read_bool. A
// word such as "true" gives def.
bool inifile_read_bool(const std::string& file, std::string_view section, std::string_view key, bool def) {
  return inifile_read_int(file, section, key, def ? 1 : 0) != 0;
}

std::u16string inifile_read_string(const std::string& file, std::string_view section, std::string_view key,
                                   std::u16string_view def) {
  // The default travels through the profile call as UTF-8 and is converted back with the result.
  std::string d = utf16_to_utf8(def);
  return utf8_to_utf16(profile_get_string(file, section, key, d));
}

}  // namespace kv
