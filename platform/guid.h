// GUID text: 36 upper-case hex digits in groups 8-4-4-4-12 (a random version-4 GUID).
// Thread-safe.
#pragma once
#include <string>

namespace kv {
// Empty when no random bytes could be had.
std::string make_guid_text();
}
