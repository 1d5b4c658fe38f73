/*
 * Passwords are checked by salting and hashing the given text again and comparing digests; nothing
 * is decoded.
 */
#include "framework/password.h"

#include <cctype>

#include "platform/md5.h"

namespace kv {

std::string salted_password(std::string_view text, std::string_view salt) {
  std::string input;
  input.reserve(text.size() + salt.size());
  input.append(text);
  input.append(salt);
  return md5_hex(input);
}

bool password_matches(std::string_view text, std::string_view salt, std::string_view stored) {
  if (salt.empty() || stored.empty()) return false;
  std::string digest = salted_password(text, salt);
  // substr stops at the end of a shorter value, so the size check below keeps digest[i] in range.
  std::string_view head = stored.substr(0, 32);
  if (head.size() != digest.size()) return false;
  for (size_t i = 0; i < head.size(); ++i) {
    // Only the stored side is folded, so md5_hex must return lower case; the cast keeps negative
    // chars out of tolower.
    if (std::tolower(static_cast<unsigned char>(head[i])) != digest[i]) return false;
  }
  return true;
}

bool is_password_digest(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    // Upper case fails because the digits are hashed as text: "AB" and "ab" salt to different
    // digests.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace kv
