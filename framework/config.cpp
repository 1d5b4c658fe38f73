/*
 * Fills the settings object from several ini and data files in one pass, then hands out copies of
 * the parts that can change later. Plain fields are written straight into the object without the
 * lock, so their readers must run before other threads start using them. The update address, file
 * settings, sign-up settings and company name are replaced and copied out under one lock. A
 * counter goes the other way: load() reads it from the main settings file and write_back() stores
 * it there again.
 */
#include "framework/config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/codepage.h"
#include "platform/crc32.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text_cut.h"

namespace kv {

Tsvr_config::Tsvr_config(const std::string& settings_path)
    : Tsvr_config(settings_path, program_folder_of(svr_module().path)) {}

Tsvr_config::Tsvr_config(const std::string& settings_path, const std::string& program_folder)
    : settings_path_(settings_path), program_folder_(program_folder) {
  // The lock has to be ready before load(), because several of the readers it runs take it.
  lock_.init();
  load();
}

Tsvr_config::~Tsvr_config() { lock_.destroy(); }

std::string Tsvr_config::path_of(const char* relative) const { return join_path(program_folder_, relative); }

int Tsvr_config::read_int(const std::string& file, const char* section, const char* key, int def) const {
  return profile_get_int(file, section, key, def);
}

bool Tsvr_config::read_flag(const std::string& file, const char* section, const char* key) const {
  // On only when the integer reader gives exactly 1 (2, 0, text and a missing key are off).
  return profile_get_int(file, section, key, 0) == 1;
}

void Tsvr_config::load() {
  reguser = read_int(settings_path_, "regdisplayindex", "reguser", 1000);
  read_base();
  read_update_url();
  read_channel_digest();
  read_filesetting();
  read_signup();
  read_focus();
  read_company();
  read_logo_checksum();
}

// These are plain fields that other threads read without a lock, so this belongs to the start and
// not to a reload.
void Tsvr_config::read_base() {
  const std::string& f = settings_path_;
  std::memset(ipaddr, 0, sizeof ipaddr);
  std::memset(db_host, 0, sizeof db_host);
  std::memset(db_user, 0, sizeof db_user);
  std::memset(db_pswd, 0, sizeof db_pswd);
  std::memset(db_name, 0, sizeof db_name);
  std::memset(db_prefix, 0, sizeof db_prefix);
  std::memset(db_charset, 0, sizeof db_charset);

  read_ini_ansi(f, "base", "ipaddr", ipaddr, sizeof ipaddr);
  port = read_int(f, "base", "port", 6800);
  kernelport = read_int(f, "base", "kernelport", 6866);
  threads = read_int(f, "base", "threads", 10);
  listsize = read_int(f, "base", "listsize", 1000000);
  p2pport = read_int(f, "base", "p2pport", 6800);
  kernelport_run = read_int(f, "base", "kernelport_run", 0);
  p2pport_run = read_int(f, "base", "p2pport_run", 0);
  // The lower bound matters to snapshot_limit(): a negative value would turn into a huge size_t
  // there. A setting of 0 becomes 1 (1048576 bytes), and 5000 becomes 2048.
  snapshotsize = std::clamp(read_int(f, "base", "snapshotsize", 64), 1, 2048);
  maxperaddress = std::clamp(read_int(f, "base", "maxperaddress", 4096), 1, 1048576);

  read_ini_ansi(f, "db", "host", db_host, sizeof db_host);
  db_port = read_int(f, "db", "port", 80);
  read_ini_ansi(f, "db", "user", db_user, sizeof db_user);
  read_ini_ansi(f, "db", "pswd", db_pswd, sizeof db_pswd);
  read_ini_ansi(f, "db", "db", db_name, sizeof db_name);
  read_ini_ansi(f, "db", "prefix", db_prefix, sizeof db_prefix);
  read_ini_ansi(f, "db", "charset", db_charset, sizeof db_charset);
  // The comparison is exact and case-sensitive: "GBK" or a missing key gives 937.
  charset_code = std::strcmp(db_charset, "gbk") == 0 ? kCodeGbk : kCodeOther;

  saveloginlog = read_flag(f, "config", "saveloginlog");
  read_config();
}

// Each flag is stored on its own, so a thread reading during a reload may see some new flags
// beside old ones.
void Tsvr_config::read_config() {
  const std::string& f = settings_path_;
  disablelwmsg = read_flag(f, "config", "disablelwmsg");
  disableclub = read_flag(f, "config", "disableclub");
  disableemoji = read_flag(f, "config", "disableemoji");
  disablepush = read_flag(f, "config", "disablepush");
}

void Tsvr_config::read_update_url() {
  std::string file = path_of("config/kvupdater.ini");
  tag_lock_guard g(lock_);
  // A missing file keeps the address already held, while a file without the key replaces it with
  // an empty one.
  if (!file_exists(file)) return;
  char url[sizeof verurl_] = {};
  read_ini_ansi(file, "update", "verurl", url, sizeof url);
  // The whole zero-filled buffer is copied, so no tail of a longer earlier address remains.
  std::memcpy(verurl_, url, sizeof verurl_);
}

std::string Tsvr_config::update_url() {
  tag_lock_guard g(lock_);
  return std::string(verurl_);
}

void Tsvr_config::read_channel_digest() {
  // Cleared first: a second read must not append a second digest to the first.
  std::memset(channel_digest, 0, sizeof channel_digest);
  std::string file = path_of("data/channel/channel.velz");
  if (!file_exists(file)) return;
  std::string digest;
  md5_hex_file(file, digest);
  // Only a full 32-digit result is taken; the 33rd byte stays zero from the clearing and ends the
  // text.
  if (digest.size() == 32) std::memcpy(channel_digest, digest.data(), 32);
}

// The settings a reload replaces are read from their file first and replaced whole under the lock.
void Tsvr_config::read_filesetting() {
  std::string f = path_of("config/filesetting.ini");
  tag_file_settings s;
  s.maxsize = read_int(f, "setting", "maxsize", 1000);
  s.offlinemaxsize = read_int(f, "setting", "offlinemaxsize", 1000);
  s.groupmaxsize = read_int(f, "setting", "groupmaxsize", 10);
  s.forcett = read_flag(f, "setting", "forcett");
  s.ipfilter = read_flag(f, "setting", "ipfilter");
  s.ipfiltermsg = read_flag(f, "setting", "ipfiltermsg");
  // Taken only after the file reads, so file_settings() waits for a struct copy and not for the
  // disk.
  tag_lock_guard g(lock_);
  files_ = s;
}

void Tsvr_config::read_signup() {
  tag_signup_settings s;
  s.regid_switch = read_flag(settings_path_, "regid", "switch");
  char newuser[64] = {};
  read_ini_ansi(settings_path_, "defaultpurview", "newuser", newuser, sizeof newuser);
  s.newuser = newuser;
  tag_lock_guard g(lock_);
  signup_ = std::move(s);
}

tag_file_settings Tsvr_config::file_settings() {
  tag_lock_guard g(lock_);
  return files_;
}

tag_signup_settings Tsvr_config::signup() {
  tag_lock_guard g(lock_);
  return signup_;
}

void Tsvr_config::read_focus() {
  focus_enabled = read_flag(settings_path_, "focus", "enabled");
  std::memset(focus_text, 0, sizeof focus_text);
  focus_length = 0;
  if (!focus_enabled) return;
  std::string data;
  if (!read_file(path_of("data/ad/focus.ini"), data, kFocusSize)) return;
  // Text of the full 8192 bytes leaves no room for a closing NUL, so readers must go by
  // focus_length.
  std::memcpy(focus_text, data.data(), data.size());
  focus_length = static_cast<uint32_t>(data.size());
}

void Tsvr_config::read_company() {
  // At most 255 characters, kept as UTF-8 in 511 bytes without cutting a character.
  std::u16string wide = utf8_to_utf16(profile_get_string(path_of("config/preconfig.ini"), "config", "companyname", ""));
  wide.resize(utf16_cut(wide, 255));
  std::string utf8 = wide_to_utf8(wide);
  // The second cut is needed because characters can take several bytes: 255 Chinese characters at
  // 3 bytes each make 765 bytes, of which 170 characters (510 bytes) are kept.
  utf8.resize(utf8_cut(utf8, kCompanyNameLimit));
  tag_lock_guard g(lock_);
  company_ = std::move(utf8);
}

std::string Tsvr_config::company_name() {
  tag_lock_guard g(lock_);
  return company_;
}

void Tsvr_config::read_logo_checksum() {
  std::memset(logo_checksum, 0, sizeof logo_checksum);
  std::string file = path_of("client/korvu/misc/default/logo.bmp");
  if (!file_exists(file)) return;
  uint32_t crc = file_crc32(file);
  // A checksum of 0 counts as none and leaves the text empty.
  if (crc == 0) return;
  std::snprintf(logo_checksum, sizeof logo_checksum, "%lu", static_cast<unsigned long>(crc));
}

// Saves the counter as it stands at this call; a later raise is not written unless this runs
// again. A failed write is logged and leaves the value in memory unchanged.
bool Tsvr_config::write_back() {
  bool ok = profile_write_int(settings_path_, "regdisplayindex", "reguser", reguser.load());
  if (!ok) log_error("settings: could not write [regdisplayindex] reguser to %s", settings_path_.c_str());
  return ok;
}

}  // namespace kv
