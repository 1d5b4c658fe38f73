// Tfun_optiondata: the client's store of per-user preferences. It resolves the data folder of all
// accounts from the per-user "korvu.ini" (chosen once in the first-run dialog), keeps the
// installation's default chat font, and after sign-in opens the signed-in user's "uconfig.ini"
// (created from the installation's default file when missing). Every other client part reads and
// writes its preferences through the generic read/write operations.
//
// Paths are UTF-8 with '/' separators; data_dir always ends in "/users/" when set. The program
// folder is never written at run time: "dir"/"type" 0 (the program folder) and 1 (the personal
// folder) both put the data folder under the per-user folder; 2 puts it under the chosen folder.
//
// Ownership: one instance, created by the main window after Trun_base and the UI text table, kept
// in g_optiondata until the main window is destroyed. User interface thread only; no lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kv {

// The chat font record (144 bytes, as the chat windows copy it).
struct tag_font_info {
  char16_t name[64];
  int32_t size;
  uint32_t color;  // red + green * 256 + blue * 65536
  uint8_t charset;
  bool underline, italic, strikeout, bold;
};
static_assert(sizeof(tag_font_info) == 144, "font record layout");

// The photo-shape option's value while the user has not set it.
inline constexpr bool kPhotoShapeDefault = true;

class Tfun_optiondata {
 public:
  // program_folder: the install tree; appdata_folder: the per-user folder (holds korvu.ini).
  Tfun_optiondata(std::string program_folder, std::string appdata_folder);
  ~Tfun_optiondata();
  Tfun_optiondata(const Tfun_optiondata&) = delete;
  Tfun_optiondata& operator=(const Tfun_optiondata&) = delete;

  // Resolves data_dir from the per-user "korvu.ini" (again after the first-run dialog wrote it).
  void load_data_dir();
  // The per-user folder (holds "korvu.ini").
  const std::string& appdata_folder() const { return appdata_folder_; }
  // out = data_dir + sub (sub may be empty).
  void get_data_path(std::string& out, std::string_view sub) const;
  const std::string& data_dir() const { return data_dir_; }
  void load_default_font();
  const tag_font_info* get_default_font() const { return default_font_.get(); }
  void open_user_config(uint32_t uid);
  // The open "uconfig.ini", empty before open_user_config.
  const std::string& user_config_file() const { return user_ini_; }
  void load_view_flags();
  void set_contact_view(int view);
  void set_display_remark(bool value);
  void load_font(tag_font_info& font) const;
  void save_font(const tag_font_info& font);

  bool read_bool(const char* section, const char* key, bool def) const;
  void write_bool(const char* section, const char* key, bool value);
  // The chat windows' send key, "hotkey"/"rbt_opentype", as the options dialog and every chat
  // window read it: true when Enter sends, false when Ctrl+Enter sends (the default). Stored as
  // "1" or "0"; a "2", which chat windows once wrote for Ctrl+Enter, reads as Ctrl+Enter.
  bool enter_sends() const;
  void set_enter_sends(bool enter);
  int read_int(const char* section, const char* key, int def) const;
  void write_int(const char* section, const char* key, int value);
  // Copies the stored text (cut to size - 1) when not empty; otherwise a default whose length is
  // above 0 and below size; otherwise out stays untouched.
  void read_string(const char* section, const char* key, std::u16string& out, size_t size,
                   const char16_t* def) const;
  void write_string(const char* section, const char* key, const std::u16string& text);

  // The folder files are sent from ("transfer"/"initdir"), the home folder when none is stored.
  void get_send_dir(std::u16string& out) const;
  void set_send_dir(const std::u16string& dir);
  // The folder the Picture button's dialog starts in: the last one a picture came from, else the
  // installation's sample pictures, else the home folder.
  void get_photo_dir(std::u16string& out) const;
  // The user's home folder ("/" without one).
  static void get_home_dir(std::u16string& out);
  void set_photo_dir(const std::u16string& dir);
  // Sound of event n (0 message, 1 online, 2 file, 3 broadcast, 4 ring); empty for others.
  void get_sound_file(int n, std::u16string& out) const;
  int get_club_msg_mode(uint32_t club_id) const;
  void set_club_msg_mode(uint32_t club_id, int mode);
  void delete_club_msg_mode(uint32_t club_id);
  void save_sequence();

  // Cached view flags (see load_view_flags).
  bool photoshape = false;
  bool maintabstyle = true;
  bool commonlist = false;
  bool zoomphoto = false;
  bool mainlistbutstyle = true;
  bool display_remark = false;
  bool mainiconstyle = true;

 private:
  bool user_open() const { return !user_ini_.empty(); }

  std::string program_folder_;
  std::string appdata_folder_;
  std::string user_ini_;
  std::unique_ptr<tag_font_info> default_font_;
  std::string data_dir_;
};

// The one instance of the running client (set and cleared by the main window).
extern Tfun_optiondata* g_optiondata;

// The photo-shape view option ("capture"/"ckb_photoshape"): on unless the user set it off, also
// before any options are loaded. Every window that draws a photo frame reads it here, so one user's
// photo has one shape everywhere.
bool photo_shape_option();

}  // namespace kv
