// What the login request and the attach carry for the password: always the 32 lower-case hex
// digits of the MD5 of the password's UTF-8 bytes. A typed password is always hashed, whatever
// its length; a remembered digest (from the secret store) is marked as one by the caller and sent
// as it is. The digest lives only in the settings object's memory and is never logged or shown.
// Pure functions and setters of the settings object; the user interface thread calls them before
// it connects.
#pragma once
#include <string>
#include <string_view>

namespace kv {

class Trun_base;

// MD5 hex of the UTF-8 bytes of a typed password.
std::string digest_of_typed_password(std::u16string_view typed);
std::string digest_of_typed_password_utf8(std::string_view typed_utf8);

// The typed password's digest becomes the password the sign-in sends.
void set_login_password(Trun_base* base, std::u16string_view typed);
// A remembered digest becomes the password the sign-in sends, unchanged (cut to 63 bytes).
void set_login_digest(Trun_base* base, std::string_view stored_digest);

}  // namespace kv
