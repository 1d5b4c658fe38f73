// Trun_charset: converts protocol texts between UTF-16 and their byte form on the wire, in mode
// 937 (UTF-8, what the client always uses) or 936 (the ANSI code page, GBK); another mode
// converts nothing. get_mac_address: the machine's Ethernet MAC addresses as text.
//
// Owner: the main window makes the one Trun_charset (g_charset) after the first sign-in and
// deletes it when it closes. Thread-safe: read-only after construction. get_mac_address keeps its
// state on the stack.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

class Trun_charset {
 public:
  Trun_charset() = default;
  virtual ~Trun_charset() = default;

  uint32_t mode = 937;

  // Each returns the units written, terminator included (an empty text gives 1); 0 when the mode
  // converts nothing.
  int to_multibyte(std::u16string_view text, std::string& output) const;
  int to_wide(std::string_view text, std::u16string& output) const;
  // The byte form of the longest start of text that fits in `limit` bytes, whole characters only
  // (a surrogate pair is one character): what goes into a fixed field with room for its terminator.
  std::string to_multibyte_cut(std::u16string_view text, size_t limit) const;
};

extern Trun_charset* g_charset;

// Appends the addresses not yet in output ("%02X" x 6 each, one blank between addresses) of every
// Ethernet interface with a non-empty address; always true. Interfaces come from
// /sys/class/net (or the folder given, for tests). An address that would make output longer
// than 191 characters is left out.
bool get_mac_address(std::string& output);
bool get_mac_address_from(const std::string& net_folder, std::string& output);

}  // namespace kv
