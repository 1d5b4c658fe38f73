/*
 * Builds the client's network settings in info_ from an ini file, a secret store and the machine's
 * own IPv4 addresses. Construction first collects the local addresses through a callback and then
 * reads the file, because the bind address is accepted only when it counts as local. Text is
 * converted to the ANSI code page and cut into fixed fields. The proxy password moves out of the
 * file once the store accepts it.
 */
#include "client/foundation/netsetting.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "client/foundation/config_file.h"
#include "client/foundation/secret_store.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {

Tlgc_netsetting_client* g_netsetting = nullptr;

namespace {

constexpr const char* kSection = "server_addr_info";
constexpr const char* kProxySecret = "proxypswd";

// Copies text into a fixed field, cut to fit (field size - 1 bytes and a terminator).
template <size_t N>
void put_field(char (&field)[N], const std::string& text) {
  // Zeroing the whole field supplies the terminator and removes the tail of a longer earlier
  // value; a field of 16 keeps at most 15 bytes.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

std::string to_ansi(const std::u16string& text) { return utf16_to_codepage(text, kCodePageAnsi); }

}  // namespace

int list_local_ipv4_default(local_address_callback callback, void* context) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    log_syscall_error("getifaddrs", errno);
    return 0;
  }
  int count = 0;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface can be listed without an address, so the null test must come before the family
    // is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    if (callback) callback(text, context);
    ++count;
  }
  ::freeifaddrs(list);
  return count;
}

Tlgc_netsetting_client::Tlgc_netsetting_client(std::string appdata_folder, Tfun_secret_store* secrets,
                                               local_address_enumerator enumerator)
    : settings_file_(join_path(appdata_folder, "users/setting.ini")), secrets_(secrets) {
  (enumerator ? enumerator : list_local_ipv4_default)(&Tlgc_netsetting_client::on_address, this);
  load_settings();
}

Tlgc_netsetting_client::Tlgc_netsetting_client(std::string appdata_folder, std::unique_ptr<Tfun_secret_store> secrets)
    : Tlgc_netsetting_client(std::move(appdata_folder), secrets.get()) {
  // The delegated constructor has already read the settings through the raw pointer. Moving the
  // owner leaves the store object where it is, so secrets_ still points to it.
  own_secrets_ = std::move(secrets);
}

Tlgc_netsetting_client::~Tlgc_netsetting_client() { std::memset(info_.proxypswd, 0, sizeof info_.proxypswd); }

void Tlgc_netsetting_client::on_address(const char* address, void* context) {
  if (context) static_cast<Tlgc_netsetting_client*>(context)->add_local_address(address);
}

void Tlgc_netsetting_client::add_local_address(const char* text) {
  if (text == nullptr) return;
  local_addresses_.push_back(codepage_to_utf16(text, kCodePageAnsi));
}

bool Tlgc_netsetting_client::is_local_address(const char* text) const {
  if (text == nullptr) return false;
  // The loopback interface answers its whole network (127.0.0.0/8), though it lists one address:
  // any 127.x.y.z is local while the machine has a loopback address.
  in_addr wanted{};
  const bool loopback = ::inet_pton(AF_INET, text, &wanted) == 1 && (ntohl(wanted.s_addr) >> 24) == 127;
  for (const std::u16string& a : local_addresses_) {
    const std::string listed = to_ansi(a);
    if (listed == text) return true;
    if (loopback && listed.rfind("127.", 0) == 0) return true;
  }
  return false;
}

void Tlgc_netsetting_client::load_settings() {
  std::memset(&info_, 0, sizeof info_);
  const std::string& f = settings_file_;
  put_field(info_.serveraddr, to_ansi(inifile_read_string(f, kSection, "serveraddr")));
  info_.serverport = inifile_read_int(f, kSection, "serverport", 0);
  // A port past 65535 would reach another port once cut to 16 bits: it reads as the default too.
  if (info_.serverport <= 0 || info_.serverport > 65535) info_.serverport = 6800;
  info_.proxytype = inifile_read_int(f, kSection, "proxytype", 0);
  if (info_.proxytype < 0) info_.proxytype = 0;
  put_field(info_.proxyaddr, to_ansi(inifile_read_string(f, kSection, "proxyaddr")));
  info_.proxyport = inifile_read_int(f, kSection, "proxyport", 0);
  put_field(info_.proxyuser, to_ansi(inifile_read_string(f, kSection, "proxyuser")));

  // The proxy password: a clear-text value left in the file moves into the secret store.
  std::u16string in_file = inifile_read_string(f, kSection, kProxySecret);
  std::string secret;
  // A value in the file wins over the stored one. It is erased from the file only after the store
  // has taken it, so when storing fails the password is still used now and the move is tried again
  // at the next load.
  if (!in_file.empty()) {
    secret = to_ansi(in_file);
    if (secrets_ && secrets_->store(kProxySecret, secret)) {
      profile_write_string(f, kSection, kProxySecret, nullptr);
    }
  } else if (secrets_) {
    secrets_->lookup(kProxySecret, secret);
  }
  put_field(info_.proxypswd, secret);
  std::fill(secret.begin(), secret.end(), '\0');

  std::string bind = to_ansi(inifile_read_string(f, kSection, "bind_ip"));
  // An address that does not count as local is dropped, and bind_ip keeps the zeros set at the
  // start of this method.
  if (is_local_address(bind.c_str())) put_field(info_.bind_ip, bind);
}

bool Tlgc_netsetting_client::save_proxy_password(const std::u16string& password) {
  std::string secret = to_ansi(password);
  bool ok = secrets_ != nullptr && secrets_->store(kProxySecret, secret);
  // Without a store, or when storing fails, info_ and the file keep their former password and the
  // caller gets false.
  if (ok) {
    put_field(info_.proxypswd, secret);
    // A clear-text copy must not stay behind in the file.
    if (!inifile_read_string(settings_file_, kSection, kProxySecret).empty()) {
      profile_write_string(settings_file_, kSection, kProxySecret, nullptr);
    }
  }
  std::fill(secret.begin(), secret.end(), '\0');
  return ok;
}

void Tlgc_netsetting_client::clear_cached_address() {
  std::memset(info_.cached_addr, 0, sizeof info_.cached_addr);
}

void Tlgc_netsetting_client::set_cached_address(const char* text, int port) {
  clear_cached_address();
  if (text) put_field(info_.cached_addr, std::string(text));
  // Zero or a negative port keeps the present server port; a positive one replaces it in memory
  // only, not in the settings file.
  if (port > 0) info_.serverport = port;
}

}  // namespace kv
