// Tfun_commoncc: construction, the program and per-user folders, and the buffer CRC-32.
#include "client/foundation/fun_commoncc.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/codepage.h"
#include "platform/crc32.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

Tfun_commoncc* g_commoncc = nullptr;

uint32_t buffer_crc32(const void* bytes, size_t length) {
  // A null pointer drops the given length, so nothing is read through it even when the length is
  // above 0.
  if (!bytes) return crc32_of(nullptr, 0);
  return crc32_of(bytes, length);
}

std::string to_system_path(std::u16string_view path) {
  std::string out = utf16_to_utf8(path);
  for (char& c : out) {
    // Replacing single bytes after the conversion cannot split a character, because UTF-8 uses
    // bytes below 0x80 only for ASCII.
    if (c == '\\') c = '/';
  }
  return out;
}

Tfun_commoncc::Tfun_commoncc(std::u16string_view program_path) : program_path_(program_path) {
  // This system has no version table of its own; it counts as a current system, code 1.
  windows_version_ = 1;
}

// No separator is put between folder and sub path, so a sub path has to bring its own: a program
// folder "/opt/k" with "\\misc" and the flag set gives "/opt/k/misc/".
void Tfun_commoncc::get_app_path(std::u16string& out, const char16_t* sub_path, bool backslash) const {
  std::string folder;
  if (!program_path_.empty()) {
    folder = program_folder_of(to_system_path(program_path_));
  } else {
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) {
      folder = buf;
    } else {
      log_syscall_error("getcwd", errno);
    }
  }
  out = utf8_to_utf16(folder);
  if (sub_path) {
    std::u16string sub(sub_path);
    for (char16_t& c : sub) {
      if (c == u'\\') c = u'/';
    }
    out += sub;
  }
  if (backslash) out += u'/';
}

void Tfun_commoncc::get_appdata_path(std::u16string& out, std::u16string_view sub_path) const {
  std::string base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is passed over in favour of the home folder, which comes
  // from HOME or, when that is unset or empty, from the user database.
  if (data_home && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    std::string home_dir;
    if (home && home[0]) {
      home_dir = home;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
      home_dir = pw->pw_dir;
    }
    if (!home_dir.empty()) base = home_dir + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by now, so "/data//" gives "/data/Korvu"; a base of "/" alone is
  // kept.
  out = utf8_to_utf16(base);
  out += u"/Korvu";
  std::u16string sub(sub_path);
  for (char16_t& c : sub) {
    if (c == u'\\') c = u'/';
  }
  out += sub;
}

}  // namespace kv
