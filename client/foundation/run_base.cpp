/*
 * Keeps the client's run-time state and turns it into folder paths, files on disk and entries in
 * setting.ini. The constructor prepares the per-user folder, copies missing ini files, opens
 * setting_ini and then calls reset, which fills in defaults and derives the skin and language
 * folders from that ini, so setting_ini must exist first. After sign-in, set_my_account stores the
 * identity and calls make_user_folders, which sets the folder fields that the photo and object
 * path methods build on.
 */
#include "client/foundation/run_base.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "client/foundation/config_file.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/optiondata.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

Trun_base* g_run_base = nullptr;

namespace {

constexpr size_t kPathLimit = 260;

// The capacity counts a terminator, so 256 keeps at most 255 UTF-16 units. It must be at least 1,
// because capacity - 1 is unsigned and would wrap at 0.
std::u16string cut(std::u16string text, size_t capacity) {
  if (text.size() > capacity - 1) text.resize(capacity - 1);
  return text;
}

std::string cut_bytes(const char* text, size_t capacity) {
  std::string s(text ? text : "");
  if (s.size() > capacity - 1) s.resize(capacity - 1);
  return s;
}

// The protocol texts are UTF-8.
std::u16string protocol_to_wide(const char* text) { return utf8_to_utf16(text ? text : ""); }

// What the client writes is the user's alone: its folders are 0700. A folder of ours made
// earlier with a wider mode is narrowed.
bool make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) {
    log_syscall_error("mkdir", errno, path);
    return false;
  }
  struct stat st {};
  // Mode 0755 has group and other bits (0755 & 0077 = 0055), so such a folder is narrowed; one
  // that belongs to another user is left alone. A failed chmod is logged, but the result is still
  // true.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) != 0 &&
      ::chmod(path.c_str(), 0700) != 0) {
    log_syscall_error("chmod", errno, path);
  }
  return true;
}

// The folder and its missing parents, each made 0700; parents that exist are left as they are.
bool make_private_dirs(const std::string& path) {
  if (path.empty()) return false;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parent = dir_name(trimmed);
  // With only /a present, /a/b/c recurses for /a/b first and then makes c. The test parent !=
  // trimmed ends the recursion at a path that is its own parent.
  if (!parent.empty() && parent != trimmed && !dir_exists(parent) && !make_private_dirs(parent)) return false;
  return make_dir(trimmed);
}

// A title from the server, fit for a window caption and an ini value: control characters out.
std::u16string without_controls(std::u16string text) {
  std::erase_if(text, [](char16_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); });
  return text;
}

bool picture_signature_ok(const std::string& path) {
  std::string head;
  if (!read_file(path, head, 8) || head.size() < 2) return false;
  auto starts = [&](std::string_view sig) { return head.compare(0, sig.size(), sig) == 0; };
  // The TIFF signatures contain a zero byte, so their length is given; made from a plain literal,
  // the view would end at that byte and "MM" alone would match.
  return starts("\x89PNG") || starts("\xFF\xD8\xFF") || starts("GIF8") || starts("BM") ||
         starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4));
}

}  // namespace

bool client_copy_file(const std::string& from, const std::string& to, bool fail_if_exists) {
  std::string data;
  if (!file_exists(from) || !read_file(from, data)) return false;
  if (!fail_if_exists) return write_file_atomic(to, data);
  // O_EXCL makes the existence test and the creation one step, so a target that appears after the
  // caller's own file_exists check is kept.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST) log_syscall_error("open", errno, to);
    return false;
  }
  // A half-written target is removed, since a later file_exists check would take it for a finished
  // copy and not copy again.
  if (!write_fully(fd, data, to)) {
    ::close(fd);
    ::unlink(to.c_str());
    return false;
  }
  if (::close(fd) != 0) {
    log_syscall_error("close", errno, to);
    return false;
  }
  return true;
}

Trun_base::Trun_base(std::string program_folder, std::string appdata_folder)
    : picture_readable(picture_signature_ok),
      program_folder_(std::move(program_folder)),
      appdata_folder_(std::move(appdata_folder)) {
  default_photo_dir = join_path(program_folder_, "misc/photo/");
  std::string users = join_path(appdata_folder_, "users");
  make_private_dirs(users);
  // A file the user already has is kept. The users folder is made before this loop because
  // client_copy_file creates no folders here.
  for (const char* name : {"users/setting.ini", "users/userlist.ini"}) {
    std::string mine = join_path(appdata_folder_, name);
    std::string shipped = join_path(program_folder_, name);
    if (!file_exists(mine) && file_exists(shipped)) client_copy_file(shipped, mine, true);
  }
  setting_ini = std::make_unique<Tfun_config_file_sdk>(join_path(appdata_folder_, "users/setting.ini"));
  my_uid = 0;
  main_title.clear();
  // The server's title of the last sign-in, kept for this user (never in the program folder).
  setting_ini->read_string(u"mainform", u"title4", main_title, 256);
  reset();
}

Trun_base::~Trun_base() = default;

// Restores the session values to their defaults. It leaves my_uid, the user folder fields,
// main_title, main_phase and net_state as they are, so the title read by the constructor survives.
void Trun_base::reset() {
  password_digest.clear();
  skin_dir.clear();
  lang_dir.clear();
  // The program folder is read-only at run time: the log folder is the user's.
  make_private_dirs(join_path(appdata_folder_, "logs"));
  sequence = 0;
  kernelport = 6866;
  p2pport = 6800;
  webport = 6880;
  login_flag = false;
  set_skin(nullptr);
  set_language(nullptr);
  new_version = false;
  picture_counter = 200;
  no_emotion = false;
  remote_desktop_port = -1;
  my_status = 4;
  my_name.clear();
  my_remark.clear();
  my_male = true;
  web_password.clear();
  disablelwmsg = disableclub = disableemoji = false;
  maxsize = 1000;
  offlinemaxsize = 1000;
  groupmaxsize = 10;
  forcett = false;
  edisk_off = true;
  edisk_host.clear();
  edisk_port = 0;
  chat_ad_enabled = false;
  chat_ad_url.clear();
  chat_ad_width = 0;
  chat_ad_option = 0;
  chat_ad_refresh = 0;
  login_status = 0;
  const uint32_t widths[3] = {600, 700, 700};
  for (int i = 0; i < 3; ++i) {
    chat_width[i] = widths[i];
    chat_height[i] = 600;
    chat_splitvalue[i] = 260;
    chat_editheight[i] = 150;
  }
}

std::string Trun_base::data_folder() const {
  std::string dir;
  if (g_optiondata) g_optiondata->get_data_path(dir, "");
  // Without a resolved data folder the per-user default stands in, never the working directory.
  if (dir.empty()) dir = join_path(appdata_folder_, "users/");
  return dir;
}

// Sets the user folder fields and creates the folders, parents first. For uid 1234, user_dir ends
// in /1234 and user_dir_s in /1234/. A folder that cannot be made is logged and does not stop the
// rest, so the fields are filled even then.
void Trun_base::make_user_folders(uint32_t uid) {
  my_uid = uid;
  for (std::string* s : {&user_dir, &photo_dir, &database_dir, &object_dir, &temp_dir, &recvfiles_dir,
                         &user_dir_s, &photo_dir_s, &database_dir_s, &object_dir_s, &temp_dir_s,
                         &recvfiles_dir_s}) {
    s->clear();
  }
  uid_text = std::to_string(uid);
  uid_wtext = utf8_to_utf16(uid_text);

  std::string data = data_folder();
  make_private_dirs(data);
  user_dir = join_path(data, uid_text);
  make_dir(user_dir);
  user_dir_s = user_dir + "/";

  struct Sub {
    const char* name;
    std::string* plain;
    std::string* slash;
  };
  // database must come before database/object, because make_dir creates one level and fails when
  // the parent is missing.
  const Sub first[] = {{"photo", &photo_dir, &photo_dir_s},
                       {"database", &database_dir, &database_dir_s},
                       {"database/object", &object_dir, &object_dir_s}};
  for (const Sub& s : first) {
    *s.plain = join_path(user_dir, s.name);
    make_dir(*s.plain);
    *s.slash = *s.plain + "/";
  }
  std::string autoreply = join_path(user_dir, "autoreply");
  make_dir(autoreply);
  std::string defaults = join_path(program_folder_, "misc/default/autoreply");
  for (const char* f : {"reply_font.ini", "reply01.txt", "reply02.txt", "reply03.txt"}) {
    std::string target = join_path(autoreply, f);
    // An existing file is kept, so replies the user has edited survive the next sign-in.
    if (!file_exists(target)) client_copy_file(join_path(defaults, f), target, true);
  }
  make_dir(join_path(user_dir, "fastreply"));
  const Sub last[] = {{"temp", &temp_dir, &temp_dir_s}, {"recvfiles", &recvfiles_dir, &recvfiles_dir_s}};
  for (const Sub& s : last) {
    *s.plain = join_path(user_dir, s.name);
    make_dir(*s.plain);
    *s.slash = *s.plain + "/";
  }
  std::string favorite = user_dir_s + "favorite";
  make_dir(favorite);
  std::string misc = join_path(program_folder_, "misc/default");
  const std::pair<const char*, const char*> fav[] = {{"em_config.ini", "emotions.ini"}, {"em_icon.bmp", "icon.bmp"}};
  for (const auto& [from, to] : fav) {
    std::string target = join_path(favorite, to);
    if (!file_exists(target)) client_copy_file(join_path(misc, from), target, true);
  }
}

bool Trun_base::make_object_package_path(std::string_view utf8_name, std::string& out) const {
  if (utf8_name.size() >= kPathLimit) return false;
  out = object_dir_s;
  std::string name(utf8_name);
  // The name comes from a received message: it must stay inside the object folder.
  if (!is_plain_file_name(name)) return false;
  std::u16string wide = utf8_to_utf16(name);
  std::u16string folder = utf8_to_utf16(out);
  // The 5 is the length of ".velz". A folder of 40 units leaves 220, so a name may have 214 units:
  // 214 + 5 = 219 is below 220, and the whole path has 259.
  if (wide.size() + 5 < kPathLimit - folder.size()) {
    out += name + ".velz";
    return true;
  }
  return false;
}

// Builds on photo_dir, so make_user_folders must have run. For uid 1234 the file is 1234.png, or
// 1234s.png with second set; whether it exists is not checked.
std::string Trun_base::get_photo_path(uint32_t uid, bool second) const {
  return photo_dir + "/" + std::to_string(uid) + (second ? "s" : "") + ".png";
}

bool Trun_base::get_photo_or_default(uint32_t uid, bool male, std::string& out, bool second) const {
  out = get_photo_path(uid, second);
  if (!file_exists(out)) {
    out = join_path(program_folder_, male ? "misc/default/male.png" : "misc/default/female.png");
  }
  return true;
}

// True means that the file was rejected and out holds a substitute; false means out is path
// itself, which includes the case that no file is there.
bool Trun_base::get_valid_photo(const std::string& path, uint32_t uid, bool male, std::string& out) const {
  // picture_readable must stay set: with an empty function an existing file counts as unreadable
  // and is deleted.
  if (file_exists(path) && !(picture_readable && picture_readable(path))) {
    if (::unlink(path.c_str()) != 0) log_syscall_error("unlink", errno, path);
    get_photo_or_default(uid, male, out, true);
    return true;
  }
  out = path;
  return false;
}

// Gives at most 99 units of a "baseconfig" value. An empty value gives false and leaves out
// unchanged, so the caller can apply its own default.
bool Trun_base::read_baseconfig(const char16_t* key, const char16_t* def, std::u16string& out) const {
  std::u16string value = inifile_read_string(setting_ini->path(), "baseconfig", utf16_to_utf8(key), def);
  if (value.empty()) return false;
  out = cut(value, 100);
  return true;
}

bool Trun_base::read_skin_name(std::u16string& out) const { return read_baseconfig(u"skindir", u"", out); }
bool Trun_base::read_language_name(std::u16string& out) const {
  return read_baseconfig(u"languagedir", u"2052", out);
}
bool Trun_base::read_emotions_name(std::u16string& out) const {
  return read_baseconfig(u"emotionsdir", u"default", out);
}

// A name is saved and applied; null applies the saved one without writing. The name blue gives
// themes/blue/ under the program folder, and that folder is not checked for existence.
void Trun_base::set_skin(const char16_t* name) {
  std::u16string n;
  if (name) {
    n = name;
    setting_ini->write_string(u"baseconfig", u"skindir", name);
  } else {
    read_skin_name(n);
    if (n.empty()) n = u"default";
  }
  skin_dir = join_path(program_folder_, "themes/" + utf16_to_utf8(n) + "/");
}

void Trun_base::set_language(const char16_t* name) {
  std::u16string n;
  if (name) {
    n = name;
    setting_ini->write_string(u"baseconfig", u"languagedir", name);
  } else {
    read_language_name(n);
    // read_language_name already passes 2052 as its default, so chs is used when the value still
    // comes back empty.
    if (n.empty()) n = u"chs";
  }
  lang_dir = join_path(program_folder_, "i18n/" + utf16_to_utf8(n) + "/");
}

void Trun_base::set_main_title(const char16_t* text) {
  if (text) main_title = cut(text, 256);
}

void Trun_base::update_main_title(const char* text) {
  std::u16string title = cut(without_controls(protocol_to_wide(text)), 256);
  // The comparison uses the cleaned and cut title, the same form that was stored, so a server
  // repeating its title causes no further write to the ini.
  if (title == main_title) return;
  main_title = title;
  // Kept for this user, so the next start shows it; the shared language files stay untouched.
  setting_ini->write_string(u"mainform", u"title4", title.empty() ? nullptr : title.c_str());
}

void Trun_base::set_my_account(uint32_t uid, const char* name, const char* remark, const char* sex) {
  my_uid = uid;
  my_name.clear();
  my_remark.clear();
  // A null sex, or one that does not start with '1', sets my_male to false.
  my_male = sex != nullptr && sex[0] == '1';
  if (name) my_name = cut(protocol_to_wide(name), 128);
  if (remark) my_remark = cut(protocol_to_wide(remark), 1024);
  make_user_folders(uid);
}

// An empty name is ignored here, while set_my_name_ansi accepts it and clears the name.
void Trun_base::set_my_name(const char16_t* name) {
  if (name && *name) my_name = cut(name, 128);
}

void Trun_base::set_my_remark(const char16_t* remark) {
  if (!remark) return;
  my_remark.clear();
  if (*remark) my_remark = cut(remark, 1024);
}

// Despite its name it decodes UTF-8, through protocol_to_wide.
void Trun_base::set_my_name_ansi(const char* name) {
  if (!name) return;
  my_name = cut(protocol_to_wide(name), 128);
}

void Trun_base::set_my_remark_ansi(const char* remark) {
  if (!remark) return;
  my_remark = cut(protocol_to_wide(remark), 1024);
}

void Trun_base::set_password_digest(const char* digest) { password_digest = cut_bytes(digest, 64); }

void Trun_base::set_web_password(const char* text) { web_password = cut_bytes(text, 64); }

void Trun_base::get_web_password(std::string* ansi_out, std::u16string* wide_out) const {
  if (ansi_out) *ansi_out = web_password;
  if (wide_out) *wide_out = codepage_to_utf16(web_password, kCodePageAnsi);
}

// The result is also kept in new_version. Each call starts from false, so a missing or empty offer
// withdraws an earlier one.
bool Trun_base::check_new_version(const char* own_version, const char* offered_version) {
  new_version = false;
  if (offered_version && *offered_version) new_version = Tfun_commoncc::is_newer_version(offered_version, own_version ? own_version : "");
  return new_version;
}

// The port is stored even when the host is cleared. get_file_server then returns false because of
// the empty host, but has already set port_out.
void Trun_base::set_file_server(bool clear, const char* host, uint32_t port) {
  edisk_host.clear();
  if (!clear && host) edisk_host = cut_bytes(host, 128);
  edisk_port = port;
}

bool Trun_base::get_file_server(std::string& host_out, uint32_t& port_out) const {
  port_out = edisk_port;
  if (edisk_host.empty()) return false;
  host_out = edisk_host;
  return true;
}

void Trun_base::set_chat_ad(const char* url, bool enabled, uint32_t width, uint8_t option, uint32_t refresh) {
  chat_ad_enabled = enabled;
  chat_ad_option = option;
  // Switching off keeps the old URL, width and refresh, so get_chat_ad_url may still succeed;
  // is_chat_ad_enabled tells whether to use it.
  if (!enabled) return;
  chat_ad_url.clear();
  if (url && *url) chat_ad_url = cut_bytes(url, 1024);
  chat_ad_width = width;
  chat_ad_refresh = refresh;
}

bool Trun_base::get_chat_ad_url(std::string* out) const {
  if (chat_ad_url.empty() || out == nullptr) return false;
  *out = chat_ad_url;
  return true;
}

namespace {
void set_kind(uint32_t (&values)[3], int kind, int value) {
  // The test value > 0 also guards the cast: -1 would become 4294967295. The array reference fixes
  // the size at 3, which the range test on kind matches.
  if (kind >= 0 && kind < 3 && value > 0) values[kind] = static_cast<uint32_t>(value);
}
uint32_t get_kind(const uint32_t (&values)[3], int kind) { return kind >= 0 && kind < 3 ? values[kind] : 0; }
}  // namespace

void Trun_base::set_chat_width(int kind, int value) { set_kind(chat_width, kind, value); }
void Trun_base::set_chat_height(int kind, int value) { set_kind(chat_height, kind, value); }
void Trun_base::set_chat_splitvalue(int kind, int value) { set_kind(chat_splitvalue, kind, value); }
void Trun_base::set_chat_editheight(int kind, int value) { set_kind(chat_editheight, kind, value); }
uint32_t Trun_base::get_chat_width(int kind) const { return get_kind(chat_width, kind); }
uint32_t Trun_base::get_chat_height(int kind) const { return get_kind(chat_height, kind); }
uint32_t Trun_base::get_chat_splitvalue(int kind) const { return get_kind(chat_splitvalue, kind); }
uint32_t Trun_base::get_chat_editheight(int kind) const { return get_kind(chat_editheight, kind); }

}  // namespace kv
