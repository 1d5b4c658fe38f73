/*
 * Reads and edits ini files by scanning their lines. The readers load the whole file and share
 * split, section_header and key_line, which return views into that text, so the text must outlive
 * them. profile_write_string takes the folder lock first, then reads, rebuilds the list of lines
 * and replaces the file; lines it does not target keep their text and order. Integers are stored
 * and read as strings.
 */
#include "platform/profile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/log.h"
#include "platform/paths.h"

namespace kv {
namespace {

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// The empty case is decided first because the data pointer of an empty view may be null.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

struct Line {
  std::string_view text;  // without the line end
};

// Splits text into lines (LF or CR LF ends); the BOM, when present, is not part of line 0.
std::vector<std::string_view> split(std::string_view text) {
  // A final line end adds no empty line: "a\n" gives one line, "a\n\nb" gives three.
  std::vector<std::string_view> lines;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string_view::npos) {
      lines.push_back(text.substr(p));
      break;
    }
    size_t end = e;
    // The test against p keeps an empty line from looking at the character before it.
    if (end > p && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(p, end - p));
    p = e + 1;
  }
  return lines;
}

bool section_header(std::string_view line, std::string_view& name) {
  std::string_view t = trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  // The name ends at the first ']' and whatever follows is ignored: " [ Net ] x" gives "Net".
  size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  name = trim(t.substr(1, close - 1));
  return true;
}

bool key_line(std::string_view line, std::string_view& key, std::string_view& value) {
  // Splits at the first '=', so "a=b=c" has the key "a" and the value "b=c".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = trim(line.substr(0, eq));
  value = trim(line.substr(eq + 1));
  return true;
}

// Callers pass trimmed values, so quotes are the way to keep outer blanks: "' a '" yields " a ".
// Unmatched quotes and a lone quote stay as they are.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view body_of(std::string_view text) {
  // With the mark left in place, a header on the first line would not begin with '[' and its
  // section would be missed.
  if (text.substr(0, 3) == kBom) text.remove_prefix(3);
  return text;
}

// Holds an exclusive flock on the folder of a profile file while it is rewritten.
class FolderLock {
 public:
  explicit FolderLock(const std::string& file) {
    std::string dir = dir_name(file);
    if (dir.empty()) dir = ".";
    // The folder is locked and not the file, because each write renames a new file into place and
    // a lock on the old one would no longer hold back later writers. Every lock opens the folder
    // anew, so threads of one process exclude each other too.
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      log_syscall_error("open", errno, dir);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        log_syscall_error("flock", errno, dir);
        break;
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

int profile_parse_int(std::string_view value, int def) {
  std::string_view v = trim(value);
  // Only a blank value gives the default; text without leading digits falls through to 0.
  if (v.empty()) return def;
  size_t i = 0;
  bool neg = false;
  if (v[i] == '-') {
    neg = true;
    ++i;
  } else if (v[i] == '+') {
    ++i;
  }
  // Unsigned arithmetic makes overflow wrap instead of being undefined: "4294967295" becomes -1,
  // which registry_get_dword casts back to the full value.
  unsigned int n = 0;
  if (i + 1 < v.size() && v[i] == '0' && (v[i + 1] == 'x' || v[i + 1] == 'X')) {
    i += 2;
    for (; i < v.size(); ++i) {
      char c = v[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      n = n * 16 + static_cast<unsigned>(d);
    }
  } else {
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = n * 10 + static_cast<unsigned>(v[i] - '0');
  }
  // Negation wraps as well: 5 becomes 4294967291, which converts to -5. The sign also applies to
  // hex, so "-0x10" gives -16.
  if (neg) n = 0u - n;
  return static_cast<int>(n);
}

// Lines before the first header belong to no section. When a section name occurs twice, both parts
// are searched in file order. The default is returned as given, without unquoting.
std::string profile_text_get(std::string_view text, std::string_view section, std::string_view key,
                             std::string_view def, bool* found) {
  if (found) *found = false;
  bool in = false;
  for (std::string_view line : split(body_of(text))) {
    std::string_view name;
    if (section_header(line, name)) {
      in = iequal(name, trim(section));
      continue;
    }
    if (!in) continue;
    std::string_view k, v;
    if (key_line(line, k, v) && iequal(k, trim(key))) {
      if (found) *found = true;
      return unquote(v);
    }
  }
  return std::string(def);
}

std::string profile_get_string(const std::string& file, std::string_view section, std::string_view key,
                               std::string_view def) {
  std::string text;
  if (!read_file(file, text)) return std::string(def);
  return profile_text_get(text, section, key, def);
}

int profile_get_int(const std::string& file, std::string_view section, std::string_view key, int def) {
  std::string text;
  if (!read_file(file, text)) return def;
  bool found = false;
  std::string v = profile_text_get(text, section, key, "", &found);
  // found separates a missing key from one whose value is empty.
  if (!found) return def;
  return profile_parse_int(v, def);
}

bool profile_write_string(const std::string& file, const char* section, const char* key, const char* value) {
  if (!section) return false;
  // A line break or other control character would start a line of its own in the file (another
  // key, another section): such a write is refused.
  for (const char* text : {section, key, value}) {
    // A null key or value is a deletion request and passes this check.
    for (const char* c = text; c != nullptr && *c != 0; ++c) {
      if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) {
        log_error("ini value refused: it holds a control character (%s)", file.c_str());
        return false;
      }
    }
  }
  // Taken before the read and held until the rename is done; otherwise a key written by another
  // process in between would be lost.
  FolderLock lock(file);
  if (!lock.ok()) return false;
  std::string text;
  // A missing file leaves text empty, and the write below then creates it.
  read_file(file, text);
  bool bom = text.compare(0, 3, kBom) == 0;
  std::string_view body = body_of(text);
  // One CR LF anywhere makes the rewritten file use CR LF throughout.
  const char* eol = body.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<std::string_view> lines = split(body);

  std::vector<std::string> out;
  out.reserve(lines.size() + 3);
  bool in = false, seen_section = false, done = false;
  // With "[a]", "x=1", an empty line and "[b]", this is 2 when "[b]" is reached, so a new key
  // lands above the empty line.
  size_t insert_at = 0;  // after the last non-blank line of the target section
  for (std::string_view line : lines) {
    std::string_view name;
    if (section_header(line, name)) {
      // Has to run before in is recomputed for the new header, while it still describes the
      // section just ended. Only the first section of the name is edited.
      if (in && !done && key && value) {
        // End of the target section without the key: insert it after its last non-blank line.
        out.insert(out.begin() + static_cast<long>(insert_at), std::string(key) + "=" + value);
        done = true;
      }
      in = !seen_section && iequal(name, trim(section));
      if (in) {
        seen_section = true;
        if (!key) continue;  // deleting the section: drop the header
        out.emplace_back(line);
        insert_at = out.size();
        continue;
      }
      out.emplace_back(line);
      continue;
    }
    if (in) {
      if (!key) continue;  // deleting the section: drop its lines
      std::string_view k, v;
      // Only the first matching key is changed; later duplicates are copied. With a null value the
      // line is simply not copied.
      if (!done && key_line(line, k, v) && iequal(k, trim(key))) {
        done = true;
        if (value) out.push_back(std::string(k) + "=" + value);  // the key keeps its spelling
        if (!out.empty()) insert_at = out.size();
        continue;
      }
      out.emplace_back(line);
      if (!trim(line).empty()) insert_at = out.size();
      continue;
    }
    out.emplace_back(line);
  }
  // The target section was the last in the file, so no following header triggered the insertion.
  if (in && !done && key && value) {
    out.insert(out.begin() + static_cast<long>(insert_at), std::string(key) + "=" + value);
    done = true;
  }
  if (!seen_section) {
    if (!key || !value) return true;  // nothing to delete
    out.push_back(std::string("[") + section + "]");
    out.push_back(std::string(key) + "=" + value);
  }
  std::string result;
  if (bom) result += kBom;
  // Each line gets a line end, including a last line that had none.
  for (const std::string& l : out) {
    result += l;
    result += eol;
  }
  return write_file_atomic(file, result);
}

bool profile_write_int(const std::string& file, const char* section, const char* key, long long value) {
  std::string v = std::to_string(value);
  return profile_write_string(file, section, key, v.c_str());
}

std::vector<std::string> profile_section_names(const std::string& file) {
  std::vector<std::string> names;
  std::string text;
  if (!read_file(file, text)) return names;
  for (std::string_view line : split(body_of(text))) {
    std::string_view name;
    if (section_header(line, name)) names.emplace_back(name);
  }
  return names;
}

// Takes only the first section of that name, but returns a repeated key once for each of its
// lines.
std::vector<std::pair<std::string, std::string>> profile_section(const std::string& file,
                                                                 std::string_view section) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string text;
  if (!read_file(file, text)) return pairs;
  bool in = false, seen = false;
  for (std::string_view line : split(body_of(text))) {
    std::string_view name;
    if (section_header(line, name)) {
      in = !seen && iequal(name, trim(section));
      if (in) seen = true;
      continue;
    }
    std::string_view k, v;
    if (in && key_line(line, k, v)) pairs.emplace_back(std::string(k), unquote(v));
  }
  return pairs;
}

}  // namespace kv
