// Tfun_autoreply: the store of the signed-in user's three prepared auto-reply texts and their
// fonts. Reply n (0, 1, 2) is the UTF-8 file "autoreply/reply0<n+1>.txt" of the user folder
// (no byte-order mark, at most 4096 bytes read); the fonts are keys "reply01".."reply03" of
// section "font" in "autoreply/reply_font.ini" (Tfun_config_file, UTF-8).
//
// Ownership: created by the main window after sign-in (g_autoreply), deleted with the other
// services. The text files are read and written at each call; the font file is loaded once.
// User interface thread, except read_reply and selected_reply, which the message dispatcher reads.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kv {

class Tfun_config_file;

class Tfun_autoreply {
 public:
  // user_dir: the signed-in user's folder (Trun_base::get_user_dir(false)).
  explicit Tfun_autoreply(std::string user_dir);
  ~Tfun_autoreply();

  // The text of reply n into out when its file exists and holds at least one byte; otherwise out
  // stays untouched.
  void read_reply(int n, std::u16string& out) const;
  // Rewrites the existing file of reply n with the text in UTF-8; nothing when the file is missing.
  // false when nothing was written.
  bool write_reply(int n, const std::u16string& text);
  bool get_reply_font(int n, std::u16string& out) const;
  bool get_reply_font_utf8(int n, std::string& out) const;
  bool set_reply_font(int n, const std::string& utf8_font);

  std::string reply_path(int n) const;

  // The reply the away status answers with: 0-2 a stored reply, 3 none (set by the status menus).
  std::atomic<uint32_t> selected_reply{3};

 private:
  std::string user_dir_;
  std::unique_ptr<Tfun_config_file> fonts_;
};

extern Tfun_autoreply* g_autoreply;

}  // namespace kv
