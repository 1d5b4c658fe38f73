/*
 * Loads an emoticon set into a numbered table and answers lookups on it. The constructor opens the
 * ini file and load fills entries_ in number order, taking name and code from the file and the
 * picture from the set's folder. The position in entries_ is the entry's number, so an index from
 * find_code can go straight to get_entry. A pointer from get_entry ends with the next load or
 * clear, so callers must not keep it.
 */
#include "client/conversation/rich/emotions.h"

#include <QImageReader>

#include "client/conversation/rich/message_scan.h"
#include "client/conversation/rich/picture_file.h"
#include "client/foundation/config_file.h"
#include "platform/paths.h"
#include "platform/text_cut.h"

namespace kv {

Tres_emotions* g_emotions = nullptr;

namespace {

constexpr size_t kMaxText = 63;

std::u16string cut(std::u16string_view s) { return std::u16string(s.substr(0, utf16_cut(s, kMaxText))); }

}  // namespace

Tres_emotions::Tres_emotions(std::string ini_path) : path_(std::move(ini_path)) {
  const size_t slash = path_.rfind('/');
  folder_ = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
  ini_ = std::make_unique<Tfun_config_file>(path_, true);
  load(false);
}

Tres_emotions::~Tres_emotions() = default;

void Tres_emotions::clear() { entries_.clear(); }

std::u16string Tres_emotions::caption() const { return ini_->read_string(u"emotions", u"caption", u""); }

int Tres_emotions::load(bool reopen) {
  if (reopen) ini_ = std::make_unique<Tfun_config_file>(path_, true);
  clear();
  long count = ini_->read_int(u"emotions", u"count", 0);
  if (count < 0) count = 0;
  // Bounds the count before the reserve and the loop, so a wrong number in the file cannot ask for
  // more than kMaxEntries entries.
  if (count > kMaxEntries) count = kMaxEntries;
  entries_.reserve(static_cast<size_t>(count));
  for (long n = 0; n < count; ++n) {
    auto entry = std::make_unique<tag_emotions_data>();
    std::u16string value;
    const std::string number = std::to_string(n);
    ini_->read_value(u"emotions", std::u16string(number.begin(), number.end()), value);
    const size_t space = value.find(u' ');
    if (!value.empty() && space != std::u16string::npos) {
      entry->name = cut(std::u16string_view(value).substr(0, space));
      entry->code = cut(std::u16string_view(value).substr(space + 1));
    }
    find_picture_file(*entry, folder_ + number);
    // Pushed even when the line had no code or no picture was found, because skipping one would
    // shift the numbers of the entries behind it.
    entries_.push_back(std::move(entry));
  }
  return count;
}

bool Tres_emotions::find_picture_file(tag_emotions_data& entry, const std::string& base_path) {
  for (const char* ext : {".gif", ".png", ".jpg", ".bmp"}) {
    const std::string path = base_path + ext;
    if (!file_exists(path)) continue;
    tag_picture_file picture;
    // The first file that exists decides: if 3.gif is there but does not load, 3.png is not tried.
    if (!load_picture_file(path, picture)) return false;
    entry.file = path;
    entry.type = picture.type;
    entry.picture = std::move(picture.first_frame);
    entry.animated = picture.animated;
    return true;
  }
  return false;
}

int Tres_emotions::find_code(std::u16string_view text) const {
  for (size_t n = 0; n < entries_.size(); ++n) {
    const std::u16string& code = entries_[n]->code;
    if (code.empty()) continue;  // covers no character: it would match everywhere and consume nothing
    if (text.size() < code.size()) continue;
    // The first character of the text is not compared, so the caller must pass a text that begins
    // at a "/". With the code "/sm" the text "/smile" matches on "sm".
    if (text.substr(1, code.size() - 1) == std::u16string_view(code).substr(1)) return static_cast<int>(n);
  }
  return -1;
}

const tag_emotions_data* Tres_emotions::get_entry(int number) const {
  if (number < 0 || number >= static_cast<int>(entries_.size())) return nullptr;
  return entries_[static_cast<size_t>(number)].get();
}

std::string default_emoticon_file(const std::string& program_folder, int number) {
  return join_path(program_folder, "misc/emotions/default/" + std::to_string(number) + ".gif");
}

std::string mobile_emoticon_file(const std::string& program_folder, std::u16string_view code) {
  if (!is_mobile_code(code)) return {};
  // The check above leaves only ASCII here, so the narrowing loses nothing; "^a012" gives
  // a/a012.png.
  const char letter = static_cast<char>(code[1]);
  std::string name(1, letter);
  for (size_t i = 2; i < 5; ++i) name += static_cast<char>(code[i]);
  return join_path(program_folder, std::string("misc/emotions/ios/") + letter + "/" + name + ".png");
}

}  // namespace kv
