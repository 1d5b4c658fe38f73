// Trun_base: the client's one settings and run-time state object. It owns the per-user
// "users/setting.ini" (skin, language and emoticon folder names), the signed-in user's folders and
// identity, the values that the sign-in reply and later server commands announce, the chat window
// sizes and two counters. Many client parts read and write its public fields directly.
//
// Paths are UTF-8 with '/' separators; the folder fields have a form without and a form with a
// trailing '/'. Texts shown to the user are UTF-16.
//
// Everything it writes lies under the per-user folder (never the program folder, which is
// read-only at run time): folders it makes are the user's alone (0700), among them the data
// folder's user folders, received files and the log folder ("logs" of the per-user folder).
//
// The main window's title sent by the server is kept in the per-user "users/setting.ini"
// (section "mainform", key "title4") without control characters; main_title holds it from the
// start on, and the main window shows it, when not empty, in place of the language table's
// "mainform_title4".
//
// Secrets: the password digest and the web password are held in memory only, never written.
//
// Ownership: one instance, created first after the program-path object by the main window and kept
// in g_run_base until the main window is destroyed. Threads: the user interface thread, except the
// sign-in reply handler, which writes its values before it notifies the main window. No lock.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kv {

class Tfun_config_file_sdk;

class Trun_base {
 public:
  // program_folder: the install tree; appdata_folder: the per-user folder (its "users/" holds
  // setting.ini and userlist.ini, copied once from the program folder's "users/").
  Trun_base(std::string program_folder, std::string appdata_folder);
  ~Trun_base();
  Trun_base(const Trun_base&) = delete;
  Trun_base& operator=(const Trun_base&) = delete;

  void reset();
  // Creates the signed-in user's folders under the data folder (g_optiondata's, else the
  // per-user "users/") and copies the default auto-reply and favourite files when missing.
  void make_user_folders(uint32_t uid);

  const std::string& get_user_dir(bool slash) const { return slash ? user_dir_s : user_dir; }
  const std::string& get_photo_dir(bool slash) const { return slash ? photo_dir_s : photo_dir; }
  const std::string& get_database_dir(bool slash) const { return slash ? database_dir_s : database_dir; }
  const std::string& get_object_dir(bool slash) const { return slash ? object_dir_s : object_dir; }
  const std::string& get_temp_dir(bool slash) const { return slash ? temp_dir_s : temp_dir; }
  const std::string& get_recvfiles_dir(bool slash) const { return slash ? recvfiles_dir_s : recvfiles_dir; }

  // The package path of a custom object: object folder + "/" + name + ".velz". The name must be a
  // plain file name (no separators, not "." or ".."), shorter than 260 bytes, and the whole path
  // must stay below 260 characters; otherwise out is the object folder alone (or untouched for a
  // name of 260 bytes or more) and the result is false.
  bool make_object_package_path(std::string_view utf8_name, std::string& out) const;
  std::string get_photo_path(uint32_t uid, bool second) const;
  bool get_photo_or_default(uint32_t uid, bool male, std::string& out, bool second) const;
  // Replaces a picture that cannot be read: deletes it, gives the fallback picture, true.
  bool get_valid_photo(const std::string& path, uint32_t uid, bool male, std::string& out) const;
  // The picture check behind get_valid_photo: true when the file is a readable picture. The
  // default knows the file signatures of PNG, JPEG, GIF, BMP and TIFF; the Qt layer may install a
  // full decoder.
  std::function<bool(const std::string&)> picture_readable;

  bool read_skin_name(std::u16string& out) const;
  bool read_language_name(std::u16string& out) const;
  bool read_emotions_name(std::u16string& out) const;
  const std::string& get_skin_dir() const { return skin_dir; }
  const std::string& get_language_dir() const { return lang_dir; }
  void set_skin(const char16_t* name);
  void set_language(const char16_t* name);
  void set_main_title(const char16_t* text);
  void update_main_title(const char* text);

  void set_my_account(uint32_t uid, const char* name, const char* remark, const char* sex);
  void set_my_name(const char16_t* name);
  void set_my_remark(const char16_t* remark);
  void set_my_name_ansi(const char* name);
  void set_my_remark_ansi(const char* remark);
  void set_password_digest(const char* digest);
  void set_web_password(const char* text);
  void get_web_password(std::string* ansi_out, std::u16string* wide_out) const;
  void set_my_status(uint32_t status) { my_status = status; }
  uint32_t get_my_status() const { return my_status; }
  bool check_new_version(const char* own_version, const char* offered_version);
  void set_file_server(bool clear, const char* host, uint32_t port);
  bool get_file_server(std::string& host_out, uint32_t& port_out) const;
  void set_chat_ad(const char* url, bool enabled, uint32_t width, uint8_t option, uint32_t refresh);
  bool get_chat_ad_url(std::string* out) const;
  bool is_chat_ad_enabled() const { return chat_ad_enabled; }
  uint8_t get_chat_ad_option() const { return chat_ad_option; }
  uint32_t get_chat_ad_width() const { return chat_ad_width; }
  uint32_t get_chat_ad_refresh() const { return chat_ad_refresh; }

  void set_sequence(uint32_t value) { sequence = value; }
  uint32_t next_sequence() { return ++sequence; }

  // Chat window kinds 0, 1, 2; the setters keep only values above 0; other kinds are ignored.
  void set_chat_width(int kind, int value);
  void set_chat_height(int kind, int value);
  void set_chat_splitvalue(int kind, int value);
  void set_chat_editheight(int kind, int value);
  uint32_t get_chat_width(int kind) const;
  uint32_t get_chat_height(int kind) const;
  uint32_t get_chat_splitvalue(int kind) const;
  uint32_t get_chat_editheight(int kind) const;

  const std::string& program_folder() const { return program_folder_; }
  const std::string& appdata_folder() const { return appdata_folder_; }
  // The folder that holds one folder per user id: the configuration store's data folder, else
  // the per-user "users/".
  std::string data_folder() const;

  // ---- fields (the contract the other client parts rely on) ----
  // The main window's phase: 1 sign-in form, 2 signing in, 3 failure message, 4 notice message,
  // 5 contact view. Written only by the main window's phase switch.
  uint32_t main_phase = 1;
  std::unique_ptr<Tfun_config_file_sdk> setting_ini;
  std::string skin_dir;
  std::string lang_dir;
  std::string user_dir, photo_dir, database_dir, object_dir, temp_dir, recvfiles_dir;
  std::string user_dir_s, photo_dir_s, database_dir_s, object_dir_s, temp_dir_s, recvfiles_dir_s;
  std::u16string main_title;
  bool new_version = false;
  std::string uid_text;
  std::u16string uid_wtext;
  std::string password_digest;
  uint32_t picture_counter = 200;
  std::string default_photo_dir;
  bool login_flag = false;
  bool no_emotion = false;
  int32_t remote_desktop_port = -1;
  int32_t net_state = 0;
  uint32_t my_status = 4;
  uint32_t my_uid = 0;
  std::u16string my_name;
  std::u16string my_remark;
  bool my_male = true;
  std::string web_password;
  uint32_t sequence = 0;
  uint32_t kernelport = 6866;
  uint32_t p2pport = 6800;
  uint32_t webport = 6880;
  bool disablelwmsg = false, disableclub = false, disableemoji = false;
  uint32_t maxsize = 1000;
  uint32_t offlinemaxsize = 1000;
  uint32_t groupmaxsize = 10;
  bool forcett = false;
  bool edisk_off = true;
  std::string edisk_host;
  uint32_t edisk_port = 0;
  bool chat_ad_enabled = false;
  std::string chat_ad_url;
  uint32_t chat_ad_width = 0;
  uint8_t chat_ad_option = 0;
  uint32_t chat_ad_refresh = 0;
  uint32_t login_status = 0;
  uint32_t chat_width[3] = {600, 700, 700};
  uint32_t chat_height[3] = {600, 600, 600};
  uint32_t chat_splitvalue[3] = {260, 260, 260};
  uint32_t chat_editheight[3] = {150, 150, 150};

 private:
  bool read_baseconfig(const char16_t* key, const char16_t* def, std::u16string& out) const;

  std::string program_folder_;
  std::string appdata_folder_;
};

// The one instance of the running client (set and cleared by the main window).
extern Trun_base* g_run_base;

}  // namespace kv

namespace kv {
// Copies a file like the system's copy call: with fail_if_exists an existing target is never
// touched (the target is created exclusively). false when nothing was copied (failures logged).
bool client_copy_file(const std::string& from, const std::string& to, bool fail_if_exists);
}  // namespace kv
