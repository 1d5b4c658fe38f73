/*
 * Hashes a typed password to MD5 hex and puts that digest, or one remembered earlier, into the
 * settings object. Without a settings object both setters do nothing.
 */
#include "client/session/login_password.h"

#include "client/foundation/fun_md5.h"
#include "client/foundation/run_base.h"
#include "platform/codepage.h"

namespace kv {

std::string digest_of_typed_password_utf8(std::string_view typed_utf8) {
  std::string out;
  Tfun_md5().get_md5_string(typed_utf8.data(), out, typed_utf8.size());
  return out;
}

std::string digest_of_typed_password(std::u16string_view typed) {
  std::string utf8 = utf16_to_utf8(typed);
  std::string out = digest_of_typed_password_utf8(utf8);
  // Only this UTF-8 copy is overwritten after hashing; the typed UTF-16 text belongs to the
  // caller.
  utf8.assign(utf8.size(), '\0');
  return out;
}

void set_login_password(Trun_base* base, std::u16string_view typed) {
  if (!base) return;
  std::string digest = digest_of_typed_password(typed);
  base->set_password_digest(digest.c_str());
}

void set_login_digest(Trun_base* base, std::string_view stored_digest) {
  if (!base) return;
  base->set_password_digest(std::string(stored_digest).c_str());
}

}  // namespace kv
