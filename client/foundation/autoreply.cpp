/*
 * Reads and rewrites three reply texts as separate files and keeps their fonts together in one ini
 * file, both addressed by an index from 0 to 2. An index outside that range reaches no file, so
 * the 3 that selected_reply uses for none reads nothing. Text is UTF-16 for most callers and UTF-8
 * on disk, converted at each call.
 */
#include "client/foundation/autoreply.h"

#include "client/foundation/config_file.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace kv {

Tfun_autoreply* g_autoreply = nullptr;

namespace {
constexpr size_t kReplyBytes = 4096;
std::u16string font_key(int n) { return u"reply0" + utf8_to_utf16(std::to_string(n + 1)); }
bool valid(int n) { return n >= 0 && n <= 2; }
}  // namespace

Tfun_autoreply::Tfun_autoreply(std::string user_dir)
    : user_dir_(std::move(user_dir)),
      fonts_(std::make_unique<Tfun_config_file>(join_path(user_dir_, "autoreply/reply_font.ini"), true)) {}

Tfun_autoreply::~Tfun_autoreply() = default;

std::string Tfun_autoreply::reply_path(int n) const {
  if (!valid(n)) return {};
  return join_path(user_dir_, "autoreply/reply0" + std::to_string(n + 1) + ".txt");
}

void Tfun_autoreply::read_reply(int n, std::u16string& out) const {
  if (!valid(n)) return;
  std::string path = reply_path(n), bytes;
  if (!file_exists(path) || !read_file(path, bytes, kReplyBytes) || bytes.empty()) return;
  out = utf8_to_utf16(bytes);
}

bool Tfun_autoreply::write_reply(int n, const std::u16string& text) {
  if (!valid(n)) return false;
  std::string path = reply_path(n);
  if (!file_exists(path)) return false;
  return write_file_atomic(path, utf16_to_utf8(text));
}

bool Tfun_autoreply::get_reply_font(int n, std::u16string& out) const {
  if (!valid(n)) return false;
  return fonts_->read_value(u"font", font_key(n), out);
}

bool Tfun_autoreply::get_reply_font_utf8(int n, std::string& out) const {
  std::u16string wide;
  bool found = get_reply_font(n, wide);
  // wide is still empty when n is invalid, so out is then cleared, whereas get_reply_font() leaves
  // its out as it was.
  out = utf16_to_utf8(wide);
  return found;
}

bool Tfun_autoreply::set_reply_font(int n, const std::string& utf8_font) {
  if (!valid(n)) return false;
  std::u16string wide = utf8_to_utf16(utf8_font);
  fonts_->write_value(u"font", font_key(n), wide.c_str(), true);
  // True says that n was valid, not that the font reached the disk.
  return true;
}

}  // namespace kv
