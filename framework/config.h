// Tsvr_config: the server settings. Reads config/svrconfig.ini and the other settings files of
// the program folder once at start; the only place the server code takes a setting from.
//
// Owner: the server main object (made in its start, deleted in its stop after write_back()).
// Threads: made and loaded on the start thread; the fields are then read by any thread without a
// lock. read_config() (the reload) may run on a worker thread while others read: the fields it
// writes are atomics. The update address, the file settings, the sign-up settings and the company
// name, which the login server's reload replaces while other threads read them, are read and
// replaced only under the object's lock (whole copies through update_url(), file_settings(),
// signup() and company_name()).
// reguser is an atomic counter that the registration handler raises.
//
// Text fields are fixed byte arrays in the ANSI code page (GBK), NUL-terminated and zero-padded;
// a missing key gives an empty text. A flag is on only when its value is exactly 1.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/utils.h"

namespace kv {

// config/filesetting.ini [setting]
struct tag_file_settings {
  int maxsize = 1000;
  int offlinemaxsize = 1000;
  int groupmaxsize = 10;
  bool forcett = false;
  bool ipfilter = false;
  bool ipfiltermsg = false;
};

// [regid] switch and [defaultpurview] newuser (ANSI code page, at most 63 bytes).
struct tag_signup_settings {
  bool regid_switch = false;
  std::string newuser;
};

class Tsvr_config {
 public:
  // Code pages reported for the database character set.
  static constexpr uint32_t kCodeGbk = 936;
  static constexpr uint32_t kCodeOther = 937;
  static constexpr size_t kFocusSize = 8192;

  // settings_path: the full path of config/svrconfig.ini. The other files are found under the
  // program folder of the module record, or under `program_folder` when given.
  explicit Tsvr_config(const std::string& settings_path);
  Tsvr_config(const std::string& settings_path, const std::string& program_folder);
  ~Tsvr_config();
  Tsvr_config(const Tsvr_config&) = delete;
  Tsvr_config& operator=(const Tsvr_config&) = delete;

  // Reads everything, in this order: [regdisplayindex] reguser, read_base, read_update_url,
  // read_channel_digest, read_filesetting, read_signup, read_focus, read_company, the logo
  // checksum.
  void load();
  // [base] and [db] (every field cleared first), the code page, [config] saveloginlog, then
  // read_config.
  void read_base();
  // [config] disablelwmsg, disableclub, disableemoji, disablepush (also run by the reload).
  void read_config();
  // [update] verurl of config/kvupdater.ini, under the lock and only when the file exists.
  void read_update_url();
  // MD5 of data/channel/channel.velz when it exists; empty otherwise.
  void read_channel_digest();
  // [setting] of config/filesetting.ini.
  void read_filesetting();
  // [regid] switch and [defaultpurview] newuser.
  void read_signup();
  // [focus] enabled; when on, data/ad/focus.ini read raw (at most 8192 bytes) with its length.
  void read_focus();
  // [config] companyname of config/preconfig.ini, stored as UTF-8 (at most 511 bytes).
  void read_company();
  // CRC-32 of client/korvu/misc/default/logo.bmp as unsigned decimal, when the file exists and
  // the checksum is not 0; empty otherwise.
  void read_logo_checksum();
  // Writes reguser as decimal text to [regdisplayindex] reguser; false when it could not be
  // written. Run by the stop before the object is deleted.
  bool write_back();

  // The update address (a copy taken under the lock).
  std::string update_url();
  // The file settings, the sign-up settings and the company name (copies taken under the lock).
  tag_file_settings file_settings();
  tag_signup_settings signup();
  std::string company_name();

  const std::string& settings_path() const { return settings_path_; }
  const std::string& program_folder() const { return program_folder_; }

  // config/svrconfig.ini [base]
  char ipaddr[256] = {};
  int port = 6800;
  int kernelport = 6866;
  int threads = 10;
  int listsize = 1000000;
  int p2pport = 6800;
  int kernelport_run = 0;
  int p2pport_run = 0;
  // The largest directory snapshot in MiB (raw and compressed): a list that would pass it is
  // refused with a log line. 64 unless set; values are held to 1 .. 2048.
  int snapshotsize = 64;
  size_t snapshot_limit() const { return static_cast<size_t>(snapshotsize) << 20; }
  // The open connections one address may hold on each server port (the kernel's, the login,
  // cloud-disk and SDK servers'); a connection past it is closed at accept and counted. 4096 unless
  // set, room for a large company behind one address translator; values are held to 1 .. 1048576.
  int maxperaddress = 4096;
  // [db]
  char db_host[256] = {};
  int db_port = 80;
  char db_user[64] = {};
  char db_pswd[64] = {};
  char db_name[64] = {};
  char db_prefix[64] = {};
  char db_charset[32] = {};
  uint32_t charset_code = kCodeOther;  // 936 when db_charset is exactly "gbk", else 937
  // [config]
  bool saveloginlog = false;
  std::atomic<bool> disablelwmsg{false};
  std::atomic<bool> disableclub{false};
  std::atomic<bool> disableemoji{false};
  std::atomic<bool> disablepush{false};
  // [regdisplayindex]
  std::atomic<int> reguser{1000};
  // [focus]
  bool focus_enabled = false;
  char focus_text[kFocusSize] = {};
  uint32_t focus_length = 0;

  // data/channel/channel.velz digest: 32 lower-case hex digits or empty
  char channel_digest[33] = {};
  // client/korvu/misc/default/logo.bmp checksum text ("%lu") or empty
  char logo_checksum[16] = {};

 private:
  std::string path_of(const char* relative) const;
  int read_int(const std::string& file, const char* section, const char* key, int def) const;
  bool read_flag(const std::string& file, const char* section, const char* key) const;

  tag_lock lock_;
  std::string settings_path_;
  std::string program_folder_;
  char verurl_[512] = {};
  tag_file_settings files_;
  tag_signup_settings signup_;
  static constexpr size_t kCompanyNameLimit = 511;
  std::string company_;  // [config] companyname of config/preconfig.ini, UTF-8
};

}  // namespace kv
