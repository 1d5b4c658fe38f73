// Tfun_commoncc: code-page conversions, character patches, searches, splitting, identifiers.
#include <cstdio>
#include <cstring>

#include "client/foundation/fun_commoncc.h"
#include "platform/codepage.h"
#include "platform/guid.h"

namespace kv {

// The count returned here and by the three conversions below includes a terminator: three units
// give 4, and empty text gives 1, not 0.
int Tfun_commoncc::ansi_to_wide(std::string_view text, std::u16string& out) {
  out = codepage_to_utf16(text, kCodePageAnsi);
  return static_cast<int>(out.size()) + 1;
}

int Tfun_commoncc::wide_to_ansi(std::u16string_view text, std::string& out) {
  out = utf16_to_codepage(text, kCodePageAnsi);
  return static_cast<int>(out.size()) + 1;
}

int Tfun_commoncc::wide_to_utf8(std::u16string_view text, std::string& out) {
  out = utf16_to_utf8(text);
  return static_cast<int>(out.size()) + 1;
}

int Tfun_commoncc::utf8_to_wide(std::string_view text, std::u16string& out) {
  out = utf8_to_utf16(text);
  return static_cast<int>(out.size()) + 1;
}

// Overwrites just the first unit of each match with the first unit of repl, so the length never
// changes: "abab" with search "ab" and repl "x" becomes "xbxb".
void Tfun_commoncc::replace_char(std::u16string& text, std::u16string_view search, std::u16string_view repl) {
  if (text.empty() || search.empty() || repl.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(search, pos)) != std::u16string::npos) {
    text[pos] = repl[0];
    // Stepping past the patched unit ends the loop even when repl starts with the searched
    // character.
    ++pos;
  }
}

void Tfun_commoncc::replace_char_ansi(std::string& text, std::string_view search, std::string_view repl) {
  if (text.empty() || search.empty() || repl.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(search, pos)) != std::string::npos) {
    text[pos] = repl[0];
    ++pos;
  }
}

void Tfun_commoncc::replace_byte(std::string& text, char a, char b) {
  for (char& c : text) {
    if (c == a) c = b;
  }
}

// With flag set, quotes are hidden as the control codes 0x16 and 0x17; without it they are put
// back. The round trip is exact only for text that held neither code before.
void Tfun_commoncc::swap_quote_chars(std::string& text, bool flag) {
  for (char& c : text) {
    if (flag) {
      if (c == '\'') c = 0x16;
      else if (c == '"') c = 0x17;
    } else {
      if (c == 0x16) c = '\'';
      else if (c == 0x17) c = '"';
    }
  }
}

// Appends to out without clearing it. "a\nb" becomes "a\r\nb", while a line feed that already
// follows a carriage return is copied as it is.
void Tfun_commoncc::lf_to_crlf(std::u16string_view text, std::u16string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'\n') {
      if (i == 0) continue;  // a leading line feed is dropped
      if (text[i - 1] != u'\r') {
        out += u"\r\n";
        continue;
      }
    }
    out += c;
  }
}

std::u16string_view Tfun_commoncc::skip_font_prefix(std::u16string_view text) {
  size_t pos = text.find(u"^|");
  // The prefix needs four carets at every second place before "^|", so a hit below index 8 cannot
  // qualify and would make the subtractions below wrap. "^a^b^c^d^|hi" has its hit at 8 and yields
  // "hi".
  if (pos == std::u16string_view::npos || pos < 8) return text;
  if (text[pos - 2] == u'^' && text[pos - 4] == u'^' && text[pos - 6] == u'^' && text[pos - 8] == u'^') {
    return text.substr(pos + 2);
  }
  return text;
}

// Looks for the first unit of ch only. Empty input gives -1, the same as no match.
int Tfun_commoncc::find_last_char(std::u16string_view text, std::u16string_view ch) {
  if (text.empty() || ch.empty()) return -1;
  size_t pos = text.rfind(ch[0]);
  return pos == std::u16string_view::npos ? -1 : static_cast<int>(pos);
}

int Tfun_commoncc::find_last_char_ansi(std::string_view text, std::string_view ch) {
  if (text.empty() || ch.empty()) return -1;
  size_t pos = text.rfind(ch[0]);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

int Tfun_commoncc::find_last_text(std::u16string_view text, std::u16string_view search) {
  if (text.empty() || search.empty()) return -1;
  size_t pos = text.rfind(search);
  return pos == std::u16string_view::npos ? -1 : static_cast<int>(pos);
}

namespace {

template <typename Ch>
Ch* new_piece(std::basic_string_view<Ch> piece) {
  // The trailing () zero-fills the array, and the extra element becomes the terminator. The caller
  // owns the piece and must release it with delete[], as the free_text_list methods do.
  Ch* p = new Ch[piece.size() + 1]();
  if (!piece.empty()) std::memcpy(p, piece.data(), piece.size() * sizeof(Ch));
  return p;
}

}  // namespace

// Appends owned pieces to list. Splitting "a,b,,c" at "," gives "a", "b" and ",c", because an
// empty piece stops the splitting; a separator at the very end adds nothing.
void Tfun_commoncc::split_text(std::u16string_view text, std::u16string_view sep, std::vector<char16_t*>& list) {
  if (text.empty()) return;
  if (sep.empty()) {
    list.push_back(new_piece(text));
    return;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t hit = text.find(sep, pos);
    if (hit == std::u16string_view::npos) {
      list.push_back(new_piece(text.substr(pos)));
      return;
    }
    if (hit == pos) {  // an empty piece: the rest, separator included, is the last piece
      list.push_back(new_piece(text.substr(pos)));
      return;
    }
    list.push_back(new_piece(text.substr(pos, hit - pos)));
    pos = hit + sep.size();
  }
}

// rest and keep decide what an empty piece does, and rest wins. For "a,,b", rest gives "a" and
// ",b"; keep alone gives "a", " " and "b"; neither gives "a" and "b".
void Tfun_commoncc::split_text_ansi(std::string_view text, std::string_view sep, std::vector<char*>& list,
                                    bool rest, bool keep) {
  if (sep.empty()) {
    if (!text.empty()) list.push_back(new_piece(text));
    else if (keep) list.push_back(new_piece(std::string_view(" ")));
    return;
  }
  size_t pos = 0;
  while (true) {
    if (pos >= text.size()) {  // empty text, or the end right after a separator
      // With keep, "a," ends in a " " piece, so the number of pieces still matches the number of
      // separators.
      if (keep) list.push_back(new_piece(std::string_view(" ")));
      return;
    }
    size_t hit = text.find(sep, pos);
    if (hit == std::string_view::npos) {
      list.push_back(new_piece(text.substr(pos)));
      return;
    }
    if (hit == pos) {
      if (rest) {
        list.push_back(new_piece(text.substr(pos)));
        return;
      }
      if (keep) list.push_back(new_piece(std::string_view(" ")));
      pos = hit + sep.size();
      continue;
    }
    list.push_back(new_piece(text.substr(pos, hit - pos)));
    pos = hit + sep.size();
  }
}

void Tfun_commoncc::split_text_by_char_ansi(std::string_view text, char sep, std::vector<char*>& list, bool rest) {
  // The view points at the parameter itself, which lives until the call returns; the pieces are
  // copies.
  split_text_ansi(text, std::string_view(&sep, 1), list, rest, false);
}

// The list keeps its size and holds null pointers afterwards, so a second call frees nothing
// twice. Clear the list before splitting into it again, as new pieces are appended after the
// nulls.
void Tfun_commoncc::free_text_list(std::vector<char16_t*>& list) {
  for (char16_t*& p : list) {
    delete[] p;
    p = nullptr;
  }
}

void Tfun_commoncc::free_text_list_ansi(std::vector<char*>& list) {
  for (char*& p : list) {
    delete[] p;
    p = nullptr;
  }
}

void Tfun_commoncc::new_guid_text(std::u16string& out, bool strip) {
  std::string utf8;
  new_guid_text_utf8(utf8, strip);
  // When no GUID could be made, out keeps its old content.
  if (!utf8.empty()) out = utf8_to_utf16(utf8);
}

void Tfun_commoncc::new_guid_text_utf8(std::string& out, bool strip) {
  std::string guid = make_guid_text();
  if (guid.empty()) return;
  out = strip ? guid : "{" + guid + "}";
}

// The name is the CRC-32 of the braced GUID text in hex without leading zeros, so one to eight
// characters long. With 32 bits a repeat is unlikely but possible. Returns the length, or 0 with
// out untouched.
int Tfun_commoncc::new_unique_name(std::u16string& out) {
  std::string guid;
  new_guid_text_utf8(guid, false);
  if (guid.empty()) return 0;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", buffer_crc32(guid.data(), guid.size()));
  out = utf8_to_utf16(buf);
  return static_cast<int>(out.size());
}

}  // namespace kv
