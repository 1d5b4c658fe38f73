/*
 * Keeps registry-style keys and values in a single ini file, with the key path as section and the
 * value name as ini key. Each call works out the file's path anew from the environment, checks the
 * name and passes the work to the profile functions, which do the locking and the atomic
 * replacement. Numbers travel as decimal text through the string functions. The proxy reader asks
 * the environment first and the stored settings second.
 */
#include "platform/registry.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {
namespace {

// Profile files cannot hold "[" or "]" in a section name; the key path keeps its other characters.
std::string section_of(std::string_view key) {
  // Reads and writes both pass through this mapping, so they agree on the section: "Soft/App[1]/"
  // becomes "Soft\App_1_".
  std::string s;
  s.reserve(key.size());
  for (char c : key) {
    if (c == '/') c = '\\';
    if (c == '[' || c == ']' || c == '\r' || c == '\n') c = '_';
    s += c;
  }
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

bool name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // An '=' would end the name early when read back, and a leading '[' could turn the line into a
    // section header.
    if (c == '=' || c == '\r' || c == '\n' || c == '[') return false;
  }
  return true;
}

}  // namespace

std::string registry_file() {
  const char* f = std::getenv("KORVU_REGISTRY_FILE");
  // A variable that is set but empty counts as unset, here and for the two below.
  if (f && *f) return f;
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = join_path(home && *home ? home : "/tmp", ".config");
  }
  return join_path(base, "korvu/registry.ini");
}

bool registry_get_string(std::string_view key, std::string_view name, std::string& value) {
  if (!name_ok(name)) return false;
  const std::string file = registry_file();
  std::string text;
  if (!read_file(file, text, 1u << 20)) return false;
  bool found = false;
  std::string v = profile_text_get(text, section_of(key), name, {}, &found);
  // value is left untouched on every failure, so a caller may preset a default.
  if (!found) return false;
  value = v;
  return true;
}

bool registry_get_dword(std::string_view key, std::string_view name, uint32_t& value) {
  std::string text;
  if (!registry_get_string(key, name, text)) return false;
  // Text that is not a number reads as 0 and still returns true.
  value = static_cast<uint32_t>(profile_parse_int(text, 0));
  return true;
}

bool registry_set_string(std::string_view key, std::string_view name, std::string_view value) {
  if (!name_ok(name)) return false;
  for (char c : value) {
    if (c == '\r' || c == '\n') return false;
  }
  const std::string file = registry_file();
  // The folder must exist first: the profile writer locks it and puts its temporary file there.
  if (!make_dirs(dir_name(file))) return false;
  std::string n(name), v(value);
  return profile_write_string(file, section_of(key).c_str(), n.c_str(), v.c_str());
}

bool registry_set_dword(std::string_view key, std::string_view name, uint32_t value) {
  return registry_set_string(key, name, std::to_string(value));
}

bool registry_delete_value(std::string_view key, std::string_view name) {
  if (!name_ok(name)) return false;
  const std::string file = registry_file();
  // Without a file there is nothing to delete, and the writer is not called.
  if (!file_exists(file)) return false;
  std::string n(name);
  return profile_write_string(file, section_of(key).c_str(), n.c_str(), nullptr);
}

bool registry_key_exists(std::string_view key) {
  const std::string file = registry_file();
  const std::string want = section_of(key);
  for (const std::string& s : profile_section_names(file)) {
    // Whole names are compared, so a stored "A\B\C" does not make "A\B" exist.
    if (s.size() == want.size()) {
      bool same = true;
      for (size_t i = 0; i < s.size() && same; ++i) {
        // tolower is undefined for negative values, which UTF-8 bytes can be as plain char.
        same = std::tolower(static_cast<unsigned char>(s[i])) == std::tolower(static_cast<unsigned char>(want[i]));
      }
      if (same) return true;
    }
  }
  return false;
}

ProxySetting read_proxy_setting() {
  ProxySetting p;
  const char* env = std::getenv("http_proxy");
  if (!env) env = std::getenv("HTTP_PROXY");
  if (env) {
    std::string s = env;
    if (s.rfind("http://", 0) == 0) s.erase(0, 7);
    while (!s.empty() && s.back() == '/') s.pop_back();
    p.enabled = !s.empty();
    p.server = s;
    return p;
  }
  uint32_t enable = 0;
  if (!registry_get_dword(kInternetSettingsKey, "ProxyEnable", enable) || enable == 0) return p;
  std::string server;
  registry_get_string(kInternetSettingsKey, "ProxyServer", server);
  if (server.size() > 260) server.resize(260);
  p.enabled = true;
  p.server = server;
  return p;
}

}  // namespace kv
