/*
 * Settles where the accounts' data lives, then serves preferences straight from ini files, keeping
 * only the view flags and the default font in memory. The constructor finds the data folder and
 * loads the default font; open_user_config needs that folder to build the path in user_ini_, and
 * an empty user_ini_ means that no user is open. The typed readers and writers test that state
 * first, and the font, folder, sound and club settings rest on them or on the ini calls beneath.
 * The view setters update the cached flags as well as the file.
 */
#include "client/foundation/optiondata.h"

#include <cstdlib>
#include <cstring>

#include "client/foundation/config_file.h"
#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {

Tfun_optiondata* g_optiondata = nullptr;

namespace {

// Clearing the whole array first and copying at most 63 of its 64 units keeps the name
// zero-terminated; a name of 70 units loses its last 7.
void set_name(tag_font_info& font, const std::u16string& name) {
  std::memset(font.name, 0, sizeof font.name);
  size_t n = name.size() < 63 ? name.size() : 63;
  std::memcpy(font.name, name.data(), n * sizeof(char16_t));
}

// "/data" and "/data/" both become "/data/", so "users/" can be appended directly. An empty text
// becomes "/".
std::string with_slash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

Tfun_optiondata::Tfun_optiondata(std::string program_folder, std::string appdata_folder)
    : program_folder_(std::move(program_folder)), appdata_folder_(std::move(appdata_folder)) {
  load_data_dir();
  load_default_font();
}

Tfun_optiondata::~Tfun_optiondata() = default;

// The old folder is dropped first, so an unknown type ends with an empty data_dir_, which
// open_user_config tests for. A user file that is already open keeps its path, since user_ini_ is
// not touched here.
void Tfun_optiondata::load_data_dir() {
  data_dir_.clear();
  std::string korvu_ini = join_path(appdata_folder_, "korvu.ini");
  int type = inifile_read_int(korvu_ini, "dir", "type", 0);
  switch (type) {
    case 0:  // "the program folder": the program folder is read-only, so the per-user folder
    case 1:
      data_dir_ = join_path(appdata_folder_, "users/");
      break;
    case 2: {
      std::string dir = utf16_to_utf8(inifile_read_string(korvu_ini, "dir", "dir"));
      // Only a whole path names a folder: a relative one would depend on the working folder.
      if (!dir.empty() && dir.front() == '/' && dir_exists(dir)) {
        data_dir_ = with_slash(dir) + "users/";
      } else {
        // The fallback is written to the file too, so the next load takes case 1 and does not go
        // back to the chosen folder, even if that exists again. The "dir" key itself is left as it
        // was.
        profile_write_int(korvu_ini, "dir", "type", 1);
        data_dir_ = join_path(appdata_folder_, "users/");
      }
      break;
    }
    default:
      break;
  }
}

void Tfun_optiondata::get_data_path(std::string& out, std::string_view sub) const {
  out = data_dir_;
  out += sub;
}

// A repeated call refills the same record, so pointers handed out by get_default_font stay valid.
// If the file is missing on the first call there is no record and get_default_font returns null.
void Tfun_optiondata::load_default_font() {
  std::string file = join_path(program_folder_, "misc/default/baseconfig.ini");
  if (!file_exists(file)) return;
  if (!default_font_) {
    default_font_ = std::make_unique<tag_font_info>();
    std::memset(default_font_.get(), 0, sizeof(tag_font_info));
  }
  tag_font_info& f = *default_font_;
  std::u16string name = inifile_read_string(file, "fontinfo", "name");
  if (!name.empty()) set_name(f, name);
  // Tests the record, not the text just read: on a repeated load a missing name keeps the earlier
  // one and the other fields are still refreshed. On a first load without a name the record stays
  // all zero.
  if (f.name[0] == 0) return;
  f.size = inifile_read_int(file, "fontinfo", "size", 0);
  int r = inifile_read_int(file, "fontinfo", "color_r", 0);
  int g = inifile_read_int(file, "fontinfo", "color_g", 0);
  int b = inifile_read_int(file, "fontinfo", "color_b", 0);
  // Red goes lowest: 255, 128, 0 gives 255 + 128 * 256 = 33023. The masks hold each part to one
  // byte, so a stored 256 becomes 0 and does not spill into the next colour.
  f.color = static_cast<uint32_t>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
  f.charset = static_cast<uint8_t>(inifile_read_int(file, "fontinfo", "charset", g_langres ? g_langres->charset : 134));
  f.underline = inifile_read_int(file, "fontinfo", "underline", 0) != 0;
  f.italic = inifile_read_int(file, "fontinfo", "italic", 0) != 0;
  f.strikeout = inifile_read_int(file, "fontinfo", "strikeout", 0) != 0;
  f.bold = inifile_read_int(file, "fontinfo", "bold", 0) != 0;
}

// The previous user's file is closed first, so the early return cannot leave another account's
// preferences open. user_ini_ must be set before load_view_flags runs, because the flags are read
// through it.
void Tfun_optiondata::open_user_config(uint32_t uid) {
  user_ini_.clear();
  // Without a data folder (an unknown "dir" type) there is no user file: the path would be
  // relative to the working folder. The preferences keep their defaults.
  if (data_dir_.empty()) {
    log_error("options: no data folder, the user's preferences are not kept");
    load_view_flags();
    return;
  }
  std::string path = data_dir_ + std::to_string(uid) + "/uconfig.ini";
  if (!file_exists(path)) {
    client_copy_file(join_path(program_folder_, "misc/default/baseconfig.ini"), path, false);
    user_ini_ = path;
    // The receive folder is filled in only when the user file is first made; an existing file
    // keeps its own value. Without g_run_base an empty path is stored.
    std::string recv = g_run_base ? g_run_base->get_recvfiles_dir(true) : std::string();
    profile_write_string(user_ini_, "transfer", "edt_recvfilepath", recv.c_str());
  } else {
    user_ini_ = path;
    // Hot keys once saved in the shortcut encoding (0xC058) become the hot-key control's 0x658.
    if (inifile_read_int(user_ini_, "hotkey", "ctrlvalue", 0x658) == 0xC058) {
      // A missing key reads as 0x658 in the test above, so it does not match and nothing is
      // written for it.
      profile_write_int(user_ini_, "hotkey", "ctrlvalue", 0x658);
    }
  }
  load_view_flags();
}

// The flags are a snapshot: a plain write_bool to one of these keys does not show in them until
// this runs again.
void Tfun_optiondata::load_view_flags() {
  photoshape = read_bool("capture", "ckb_photoshape", kPhotoShapeDefault);
  maintabstyle = read_bool("capture", "ckb_maintabstyle", false);
  commonlist = read_bool("capture", "ckb_commonlist", false);
  zoomphoto = read_bool("capture", "ckb_zoomphoto", true);
  mainlistbutstyle = read_bool("capture", "ckb_mainlistbutstyle", true);
  display_remark = read_bool("mainform_pos", "display_remark", false);
  mainiconstyle = read_bool("capture", "ckb_mainiconstyle", true);
}

// Two keys encode three views: 0 is shape on and icon style on, 1 is shape off and icon style on,
// 2 is icon style off with the shape kept. Another number writes nothing and only reloads the
// flags.
void Tfun_optiondata::set_contact_view(int view) {
  switch (view) {
    case 0:
      write_bool("capture", "ckb_photoshape", true);
      write_bool("capture", "ckb_mainiconstyle", true);
      break;
    case 1:
      write_bool("capture", "ckb_photoshape", false);
      write_bool("capture", "ckb_mainiconstyle", true);
      break;
    case 2:
      // Writes the cached shape back, so switching to view 2 keeps the shape last loaded from view
      // 0 or 1.
      write_bool("capture", "ckb_photoshape", photoshape);
      write_bool("capture", "ckb_mainiconstyle", false);
      break;
    default:
      break;
  }
  load_view_flags();
}

void Tfun_optiondata::set_display_remark(bool value) {
  // Set directly as well as written, so the choice holds until the next load_view_flags even when
  // no user file is open and write_bool does nothing.
  display_remark = value;
  write_bool("mainform_pos", "display_remark", value);
}

// The record is left untouched when no user file is open or the name comes out empty, so the
// caller's starting values then stand.
void Tfun_optiondata::load_font(tag_font_info& font) const {
  if (!user_open()) return;
  std::u16string def_name = g_langres ? g_langres->font_name : std::u16string(u"\u5B8B\u4F53");
  std::u16string name = inifile_read_string(user_ini_, "fontinfo", "name", def_name);
  if (name.size() > 63) name.resize(63);
  if (name.empty()) return;
  set_name(font, name);
  font.size = inifile_read_int(user_ini_, "fontinfo", "size", g_langres ? g_langres->font_size : 9);
  int r = inifile_read_int(user_ini_, "fontinfo", "color_r", 0);
  int g = inifile_read_int(user_ini_, "fontinfo", "color_g", 0);
  int b = inifile_read_int(user_ini_, "fontinfo", "color_b", 0);
  font.color = static_cast<uint32_t>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
  font.charset = static_cast<uint8_t>(
      inifile_read_int(user_ini_, "fontinfo", "charset", g_langres ? g_langres->charset : 134));
  font.underline = inifile_read_bool(user_ini_, "fontinfo", "underline", false);
  font.italic = inifile_read_bool(user_ini_, "fontinfo", "italic", false);
  font.strikeout = inifile_read_bool(user_ini_, "fontinfo", "strikeout", false);
  font.bold = inifile_read_bool(user_ini_, "fontinfo", "bold", false);
}

// Splits the colour the way load_font packs it: 33023 is stored as red 255, green 128 and blue 0.
void Tfun_optiondata::save_font(const tag_font_info& font) {
  if (!user_open()) return;
  std::u16string name(font.name, std::char_traits<char16_t>::length(font.name) < 64
                                      ? std::char_traits<char16_t>::length(font.name)
                                      : 63);
  write_string("fontinfo", "name", name);
  write_int("fontinfo", "size", font.size);
  write_int("fontinfo", "color_r", static_cast<int>(font.color & 0xFF));
  write_int("fontinfo", "color_g", static_cast<int>((font.color >> 8) & 0xFF));
  write_int("fontinfo", "color_b", static_cast<int>((font.color >> 16) & 0xFF));
  write_int("fontinfo", "charset", font.charset);
  write_bool("fontinfo", "underline", font.underline);
  write_bool("fontinfo", "italic", font.italic);
  write_bool("fontinfo", "strikeout", font.strikeout);
  write_bool("fontinfo", "bold", font.bold);
}

bool Tfun_optiondata::read_bool(const char* section, const char* key, bool def) const {
  if (!user_open() || !section || !key) return false;
  return inifile_read_bool(user_ini_, section, key, def);
}

void Tfun_optiondata::write_bool(const char* section, const char* key, bool value) {
  if (!user_open() || !section || !key) return;
  profile_write_string(user_ini_, section, key, value ? "1" : "0");
}

bool Tfun_optiondata::enter_sends() const { return read_int("hotkey", "rbt_opentype", 0) == 1; }

void Tfun_optiondata::set_enter_sends(bool enter) { write_bool("hotkey", "rbt_opentype", enter); }

int Tfun_optiondata::read_int(const char* section, const char* key, int def) const {
  if (!user_open() || !section || !key) return def;
  // -1 marks a missing key, so a stored -1 cannot be told from one and also comes back as def.
  int v = inifile_read_int(user_ini_, section, key, -1);
  return v == -1 ? def : v;
}

// Unlike the bool and text writers, this one also needs the file to exist on disk; otherwise the
// number is dropped.
void Tfun_optiondata::write_int(const char* section, const char* key, int value) {
  if (!user_open() || !section || !key || !file_exists(user_ini_)) return;
  profile_write_int(user_ini_, section, key, value);
}

// size counts room for a terminator, so 260 keeps at most 259 units. Because out may be left as it
// was, callers that must notice "nothing stored" clear it first, as get_send_dir does.
void Tfun_optiondata::read_string(const char* section, const char* key, std::u16string& out, size_t size,
                                  const char16_t* def) const {
  if (!user_open() || !section || !key || size == 0) return;
  std::u16string v = inifile_read_string(user_ini_, section, key);
  if (!v.empty()) {
    if (v.size() > size - 1) v.resize(size - 1);
    out = v;
    return;
  }
  if (def) {
    size_t n = std::char_traits<char16_t>::length(def);
    if (n > 0 && n < size) out = def;
  }
}

void Tfun_optiondata::write_string(const char* section, const char* key, const std::u16string& text) {
  if (!user_open() || !section || !key) return;
  std::string v = utf16_to_utf8(text);
  profile_write_string(user_ini_, section, key, v.c_str());
}

void Tfun_optiondata::get_send_dir(std::u16string& out) const {
  out.clear();
  read_string("transfer", "initdir", out, 260, nullptr);
  // The user's home folder until a file was sent from somewhere.
  if (out.empty()) get_home_dir(out);
}

void Tfun_optiondata::get_home_dir(std::u16string& out) {
  const char* home = std::getenv("HOME");
  out = utf8_to_utf16(home != nullptr && home[0] != '\0' ? std::string(home) : std::string("/"));
}

// Storing an empty text brings the home folder back, since read_string treats an empty value as
// none.
void Tfun_optiondata::set_send_dir(const std::u16string& dir) { write_string("transfer", "initdir", dir); }

// A stored folder is returned without checking that it still exists; only the sample folder is
// tested.
void Tfun_optiondata::get_photo_dir(std::u16string& out) const {
  out.clear();
  read_string("transfer", "initphotodir", out, 260, nullptr);
  if (!out.empty()) return;
  // The installation's sample pictures while it has them, else the user's home folder.
  const std::string samples = join_path(program_folder_, "misc/sample/");
  if (!program_folder_.empty() && dir_exists(samples)) {
    out = utf8_to_utf16(samples);
    return;
  }
  get_home_dir(out);
}

void Tfun_optiondata::set_photo_dir(const std::u16string& dir) { write_string("transfer", "initphotodir", dir); }

// The stored choice is looked up for any n, but the built-in names only for 0 to 4, which keeps
// the index in range. With nothing under "sound_wave2", event 2 gives "misc/sound/file.wav" in the
// program folder.
void Tfun_optiondata::get_sound_file(int n, std::u16string& out) const {
  static const char* const names[5] = {"msg.wav", "online.wav", "file.wav", "broadcast.wav", "ring.wav"};
  out.clear();
  std::string key = "sound_wave" + std::to_string(n);
  read_string("sound", key.c_str(), out, 260, nullptr);
  if (out.empty() && n >= 0 && n < 5) {
    out = utf8_to_utf16(join_path(program_folder_, std::string("misc/sound/") + names[n]));
  }
}

// The id is turned into a signed number for the key, so 3000000000 is kept under "-1294967296".
// The setter and the delete use the same cast; changing one alone would miss stored entries.
int Tfun_optiondata::get_club_msg_mode(uint32_t club_id) const {
  std::string key = std::to_string(static_cast<int>(club_id));
  return read_int("clubmsg", key.c_str(), 0);
}

void Tfun_optiondata::set_club_msg_mode(uint32_t club_id, int mode) {
  std::string key = std::to_string(static_cast<int>(club_id));
  write_int("clubmsg", key.c_str(), mode);
}

void Tfun_optiondata::delete_club_msg_mode(uint32_t club_id) {
  if (!user_open()) return;
  std::string key = std::to_string(static_cast<int>(club_id));
  // Goes to the ini call directly because write_string takes a text and could not pass the null.
  profile_write_string(user_ini_, "clubmsg", key.c_str(), nullptr);
}

void Tfun_optiondata::save_sequence() {
  if (!g_run_base) return;
  uint32_t value = g_run_base->next_sequence();
  // 65534 is stored as it is; 65535 and above start again at 1.
  write_int("normal", "swpnode", value >= 65535 ? 1 : static_cast<int>(value));
}

// Reads the stored key, not the photoshape flag, so a written change counts before the flags are
// reloaded.
bool photo_shape_option() {
  return g_optiondata == nullptr || g_optiondata->read_bool("capture", "ckb_photoshape", kPhotoShapeDefault);
}

}  // namespace kv
