/*
 * Converts protocol texts between UTF-16 and bytes by mode, and collects MAC addresses from the
 * system's interface folder. to_multibyte_cut runs to_multibyte on one character at a time, so it
 * follows the mode too and gives an empty result when the mode converts nothing.
 */
#include "client/foundation/run_charset.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/text_cut.h"

namespace kv {

Trun_charset* g_charset = nullptr;

int Trun_charset::to_multibyte(std::u16string_view text, std::string& output) const {
  if (mode == 937) {
    output = utf16_to_utf8(text);
  } else if (mode == 936) {
    output = utf16_to_codepage(text, kCodePageAnsi);
  } else {
    // An unknown mode leaves output as it was.
    return 0;
  }
  return static_cast<int>(output.size()) + 1;
}

int Trun_charset::to_wide(std::string_view text, std::u16string& output) const {
  if (mode == 937) {
    output = utf8_to_utf16(text);
  } else if (mode == 936) {
    output = codepage_to_utf16(text, kCodePageAnsi);
  } else {
    return 0;
  }
  return static_cast<int>(output.size()) + 1;
}

std::string Trun_charset::to_multibyte_cut(std::u16string_view text, size_t limit) const {
  std::string bytes;
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = utf16_char_units(text, i);
    std::string one;
    to_multibyte(text.substr(i, n), one);
    // With a limit of 4, two characters of three bytes each give 3 bytes, since the second would
    // make 6.
    if (bytes.size() + one.size() > limit) break;
    bytes += one;
    i += n;
  }
  return bytes;
}

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

bool get_mac_address_from(const std::string& net_folder, std::string& output) {
  constexpr size_t kMaxText = 191;
  DIR* dir = ::opendir(net_folder.c_str());
  if (!dir) return true;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  // readdir promises no order; sorting gives the same text for the same interfaces at each call.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string type, address;
    read_file(net_folder + "/" + n + "/type", type, 64);
    read_file(net_folder + "/" + n + "/address", address, 256);
    if (trimmed(type) != "1") continue;  // 1: Ethernet
    unsigned b[6];
    if (std::sscanf(trimmed(address).c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
      continue;
    if ((b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) == 0) continue;  // no address
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    // Several interfaces can share one address, so repeats are left out.
    if (output.find(text) != std::string::npos) continue;
    // Twelve digits, plus a blank when output is not empty. Starting from empty, 14 addresses take
    // 14 * 12 + 13 = 181 characters, and a 15th would need 194.
    size_t add = (output.empty() ? 0 : 1) + 12;
    if (output.size() + add > kMaxText) continue;
    if (!output.empty()) output += ' ';
    output += text;
  }
  return true;
}

bool get_mac_address(std::string& output) { return get_mac_address_from("/sys/class/net", output); }

}  // namespace kv
