// Tlgc_netsetting_client: where the client connects to. Reads section "server_addr_info" of the
// per-user "users/setting.ini" into one fixed record, tag_server_addr_info, that every connection
// of the client reads, and keeps the address the server host last resolved to.
//
// The proxy password is a secret: it lives in the user's secret store (Tfun_secret_store), not in
// the settings file. A password found in the file (written by an older client or by hand) is
// moved into the store and its key removed from the file at the next load.
//
// Ownership: one instance, created and deleted by the main window (global g_netsetting).
// Threads: load_settings and clear_cached_address on the user interface thread; the session's
// socket thread calls set_cached_address. No lock: the fields are short texts written whole.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class Tfun_secret_store;

struct tag_server_addr_info {
  char serveraddr[512];   // login server host (name or dotted IPv4), ANSI
  char cached_addr[64];   // dotted address the host last resolved to; empty after every load
  int32_t serverport;     // login server port
  char bind_ip[64];       // local bind address, empty for any
  int32_t proxytype;      // 0 none, 1 the desktop's proxy settings, 2 a proxy of its own
  char proxyaddr[512];
  int32_t proxyport;
  char proxyuser[64];
  char proxypswd[64];     // filled from the secret store; never written to the settings file
};

// The address enumerator: calls back once per local IPv4 address (dotted text) and returns the
// count. The default enumerates the machine's interfaces.
using local_address_callback = void (*)(const char* address, void* context);
using local_address_enumerator = int (*)(local_address_callback callback, void* context);
int list_local_ipv4_default(local_address_callback callback, void* context);

class Tlgc_netsetting_client {
 public:
  // appdata_folder: the per-user folder (its "users/setting.ini" is read). secrets: where the proxy
  // password is kept (not owned; null keeps it only in memory). enumerator: null = the default.
  Tlgc_netsetting_client(std::string appdata_folder, Tfun_secret_store* secrets = nullptr,
                         local_address_enumerator enumerator = nullptr);
  // The same, keeping the password in a secret store of its own (the running client's).
  Tlgc_netsetting_client(std::string appdata_folder, std::unique_ptr<Tfun_secret_store> secrets);
  ~Tlgc_netsetting_client();

  void load_settings();
  bool is_local_address(const char* text) const;
  void add_local_address(const char* text);
  tag_server_addr_info* get_server_info() { return &info_; }
  void clear_cached_address();
  void set_cached_address(const char* text, int port);

  // Stores the proxy password in the secret store (the settings dialog calls this instead of
  // writing "proxypswd"); an empty text removes it. false when it could not be stored.
  bool save_proxy_password(const std::u16string& password);

  const std::string& settings_file() const { return settings_file_; }
  const std::vector<std::u16string>& local_addresses() const { return local_addresses_; }

 private:
  static void on_address(const char* address, void* context);

  tag_server_addr_info info_{};
  std::string settings_file_;
  std::vector<std::u16string> local_addresses_;
  std::unique_ptr<Tfun_secret_store> own_secrets_;
  Tfun_secret_store* secrets_;
};

// The one instance of the running client (set and cleared by the main window).
extern Tlgc_netsetting_client* g_netsetting;

}  // namespace kv
