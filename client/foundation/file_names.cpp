/*
 * Scans the name once for refused characters, noting the first dot and the first other character,
 * then compares the part before the first dot with the reserved device names.
 */
#include "client/foundation/file_names.h"

#include <string>

namespace kv {

int check_file_name(const char16_t* name) {
  if (!name || !name[0]) return -1;
  int first_dot = -1;
  int first_other = -1;
  int i = 0;
  for (; i < 256 && name[i]; ++i) {
    char16_t c = name[i];
    if (c == u'.') {
      if (first_dot < 0) first_dot = i;
      continue;
    }
    if (first_other < 0) first_other = i;
    if (c < 32) return c;
    if (c < 64) {
      if (c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' || c == u'?') return c;
    } else if (c == u'\\' || c == u'|') {
      return c;
    }
  }
  // Reached when 256 units held no terminator, so 255 units is the longest accepted name.
  if (i >= 256) return -1;
  if (first_other < 0) return 46;
  if (first_dot == 0) return 0;
  // An extension does not free a reserved name: con.txt gives CON and -4, com3.log gives -7 - 2 =
  // -9.
  std::u16string base(name, first_dot < 0 ? static_cast<size_t>(i) : static_cast<size_t>(first_dot));
  std::u16string upper;
  for (char16_t c : base) upper += (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  if (upper == u"CLOCK$") return -2;
  if (upper == u"AUX") return -3;
  if (upper == u"CON") return -4;
  if (upper == u"NUL") return -5;
  if (upper == u"PRN") return -6;
  if (upper.size() == 4 && upper[3] >= u'1' && upper[3] <= u'9') {
    if (upper.compare(0, 3, u"COM") == 0) return -7 - (upper[3] - u'1');
    if (upper.compare(0, 3, u"LPT") == 0) return -16 - (upper[3] - u'1');
  }
  return 0;
}

}  // namespace kv
