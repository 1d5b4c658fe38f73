// Per-user registry stand-in: a small key/value store of named keys (sections) holding DWORD and
// string values, kept as a profile file.
//
// The store is the file named by the environment variable KORVU_REGISTRY_FILE when it is set
// (tests give their own), else "$XDG_CONFIG_HOME/korvu/registry.ini" (XDG_CONFIG_HOME defaults to
// "$HOME/.config"). Key paths may use "\\" or "/" as separators; they are compared without regard
// to case. Thread-safe (the profile layer replaces the file atomically under a lock).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

std::string registry_file();

bool registry_get_dword(std::string_view key, std::string_view name, uint32_t& value);
bool registry_set_dword(std::string_view key, std::string_view name, uint32_t value);
bool registry_get_string(std::string_view key, std::string_view name, std::string& value);
bool registry_set_string(std::string_view key, std::string_view name, std::string_view value);
bool registry_delete_value(std::string_view key, std::string_view name);
bool registry_key_exists(std::string_view key);

// The key that holds the user's proxy values: DWORD "ProxyEnable" and string "ProxyServer".
inline constexpr const char* kInternetSettingsKey = "Software\\Korvu\\Internet Settings";

// The user's HTTP proxy: the registry values above, overridden by the environment variable
// http_proxy (or HTTP_PROXY) when it is set ("http://host:port/" or "host:port"; an empty value
// switches the proxy off). `server` is the proxy server text as the registry keeps it.
struct ProxySetting {
  bool enabled = false;
  std::string server;
};
ProxySetting read_proxy_setting();

}  // namespace kv
