// The account password rule shared by the login server and the kernel: the stored password is
// the 32 lower-case hex digits of MD5 over the password text (the client's 32-digit MD5 hex of
// what the user typed) immediately followed by the account's stored salt.
//
// Free functions without state; thread-safe.
#pragma once
#include <string>
#include <string_view>

namespace kv {

// MD5 hex (lower case) of the text followed by the salt: the value stored for that text.
std::string salted_password(std::string_view text, std::string_view salt);

// True when the text matches the stored password: both the salt and the stored password are not
// empty, and the salted digest equals the first 32 characters of the stored password compared
// without regard to letter case.
bool password_matches(std::string_view text, std::string_view salt, std::string_view stored);

// True when the text is exactly 32 hex digits in lower case (the form a client sends for a
// password).
bool is_password_digest(std::string_view text);

}  // namespace kv
