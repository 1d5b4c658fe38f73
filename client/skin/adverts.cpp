/*
 * Reads adverts from a configuration file, one per section, into a list of image adverts and a
 * list of text adverts, and keeps the rotation index of each text slot. load empties the list,
 * then passes each named section to add_section of the concrete list, which walks the lines
 * through read_fields and copies the keys it knows, cut to their limits. The lists own their
 * items, so a load or clear ends the life of every item pointer handed out before. A picture that
 * cannot be used does not drop its advert.
 */
#include "client/skin/adverts.h"

#include <QImageReader>

#include "client/foundation/config_file.h"
#include "client/foundation/run_base.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

// The banners test these for null before use, so a client without loaded adverts shows none.
Tad_imgres* g_ad_imgres = nullptr;
Tad_txtres* g_ad_txtres = nullptr;
Tad_txt_showindex* g_ad_showindex = nullptr;

namespace {

// Counts UTF-16 units, not whole characters.
std::u16string cut(std::u16string text, size_t chars) {
  if (text.size() > chars) text.resize(chars);
  return text;
}

uint32_t number(const std::u16string& value) { return static_cast<uint32_t>(Tfun_config_file::read_int_text(value)); }

// Values outside 0 to 255 wrap instead of being limited: 300 gives 44.
uint32_t colour_part(std::u16string_view text) {
  return static_cast<uint32_t>(Tfun_config_file::read_int_text(std::u16string(text))) % 256;
}

// Changes only A to Z, which is enough to compare keys and file extensions.
std::u16string lower(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return text;
}

// The keys both kinds of advert have (id, pid, hint, showtime) into the item; false for another key.
template <class Item>
bool read_common_key(Item& item, const std::u16string& key, const std::u16string& value) {
  if (key == u"id") {
    item.id = number(value);
  } else if (key == u"pid") {
    item.pid = number(value);
  } else if (key == u"hint") {
    item.hint = cut(value, kAdHintChars);
  } else if (key == u"showtime") {
    item.showtime = number(value);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string advert_root() {
  if (g_run_base == nullptr) return {};
  return join_path(g_run_base->appdata_folder(), "misc");
}

TColor advert_colour(std::u16string_view value) {
  const size_t a = value.find(u',');
  if (a == std::u16string_view::npos) return 0;
  const size_t b = value.find(u',', a + 1);
  if (b == std::u16string_view::npos) return 0;
  const uint32_t r = colour_part(value.substr(0, a));
  const uint32_t g = colour_part(value.substr(a + 1, b - a - 1));
  const uint32_t bl = colour_part(value.substr(b + 1));
  // Red sits in the lowest byte: "255,128,0" gives 255 + 256 * 128 + 0 = 33023. A value with fewer
  // than two commas has already returned 0, which is black.
  return static_cast<TColor>(r + 256 * g + 65536 * bl);
}

// ---- the common reader ---------------------------------------------------------------------------

Tad_resparent::Tad_resparent() = default;
Tad_resparent::~Tad_resparent() = default;

void Tad_resparent::load(const std::string& path) {
  clear();
  // An empty path reads the file of the previous load again.
  if (!path.empty()) ini_path_ = path;
  ini_ = std::make_unique<Tfun_config_file>(ini_path_, false);
  std::vector<std::u16string> sections;
  ini_->get_section_names(sections);
  for (const std::u16string& name : sections) {
    if (name.empty()) continue;
    std::vector<std::u16string> lines;
    if (ini_->get_section_items(name, lines)) add_section(name, lines);
  }
}

// Splits at the first equals sign only, so "Hint=a=b" gives the key "hint" and the value "a=b".
// Spaces are not trimmed here; a key with a space before the sign would match no field.
bool Tad_resparent::split_line(const std::u16string& line, std::u16string& key, std::u16string& value) {
  const size_t eq = line.find(u'=');
  if (eq == std::u16string::npos) return false;
  key = lower(cut(line.substr(0, eq), kAdValueChars));
  value = cut(line.substr(eq + 1), kAdValueChars);
  return true;
}

bool Tad_resparent::read_fields(
    const std::vector<std::u16string>& lines,
    const std::function<void(const std::u16string& key, const std::u16string& value)>& field) {
  // Any line with an equals sign counts, even when its key is unknown. Both lists drop a section
  // only when it has no such line.
  bool any = false;
  std::u16string key, value;
  for (const std::u16string& line : lines) {
    if (!split_line(line, key, value)) continue;
    any = true;
    field(key, value);
  }
  return any;
}

// An empty result means that the name was refused, and callers then skip the picture. An empty
// name is refused without a log entry.
std::string Tad_resparent::file_in(const std::string& folder, const std::u16string& name) {
  const std::string plain = utf16_to_utf8(name);
  if (!is_plain_file_name(plain)) {
    if (!plain.empty()) log_error("adverts: the file name \"%s\" is refused", plain.c_str());
    return {};
  }
  return join_path(folder, plain);
}

// ---- image adverts -------------------------------------------------------------------------------

Tad_imgres::~Tad_imgres() { clear(); }

void Tad_imgres::clear() { items_.clear(); }

void Tad_imgres::add_section(const std::u16string& name, const std::vector<std::u16string>& lines) {
  auto item = std::make_unique<tag_img_ad_item>();
  item->section = cut(name, kAdSectionChars);
  const bool any = read_fields(lines, [&](const std::u16string& key, const std::u16string& value) {
    if (read_common_key(*item, key, value)) return;
    if (key == u"url") {
      item->url = cut(value, kAdImageUrlChars);
    } else if (key == u"img") {
      const std::string path = file_in(folder_, value);
      // Without a dot rfind returns npos, and the min turns that into the length, so the extension
      // is empty and no format matches. "a.b.GIF" gives ".gif".
      const std::u16string ext = lower(value.substr(std::min(value.size(), value.rfind(u'.'))));
      const char* format = ext == u".bmp" ? "BMP" : ext == u".gif" ? "GIF" : ext == u".png" ? "PNG" : nullptr;
      if (path.empty() || format == nullptr) return;
      auto picture = std::make_unique<QImage>();
      if (!picture->load(QString::fromStdString(path), format)) return;
      // The picture fields are set together and only after the load succeeded, so a failed img
      // line leaves them as they were.
      item->picture_kind = ext == u".bmp" ? kAdPictureBitmap : ext == u".gif" ? kAdPictureGif : kAdPicturePng;
      item->width = static_cast<uint32_t>(picture->width());
      item->height = static_cast<uint32_t>(picture->height());
      item->picture = std::move(picture);
      item->picture_path = path;
    }
  });
  if (any) items_.push_back(std::move(item));
}

// Wraps before the read, not after it, so the position left behind may equal the list size. The
// image banner takes position - 1 as the index of the advert shown; wrapping after the read would
// break that for the last advert.
tag_img_ad_item* Tad_imgres::next_for(uint32_t& position) {
  if (items_.empty()) return nullptr;
  if (position >= items_.size()) position = 0;
  return items_[position++].get();
}

void Tad_imgres::set_next_index(uint32_t value) { next_index_ = value < items_.size() ? value : 0; }

// ---- text adverts --------------------------------------------------------------------------------

Tad_txtres::~Tad_txtres() { clear(); }

void Tad_txtres::clear() { items_.clear(); }

void Tad_txtres::add_section(const std::u16string& name, const std::vector<std::u16string>& lines) {
  auto item = std::make_unique<tag_txt_ad_item>();
  item->section = cut(name, kAdSectionChars);
  const bool any = read_fields(lines, [&](const std::u16string& key, const std::u16string& value) {
    if (read_common_key(*item, key, value)) return;
    if (key == u"txt") {
      item->txt = cut(value, kAdTextChars);
    } else if (key == u"url") {
      // An empty url line leaves the address as it was.
      if (!value.empty()) item->url = cut(value, kAdTextUrlChars);
    } else if (key == u"iconinright") {
      item->iconinright = number(value) == 1;
    } else if (key == u"color") {
      item->color = advert_colour(value);
    } else if (key == u"htcolor") {
      item->htcolor = advert_colour(value);
    } else if (key == u"bmp") {
      const std::string path = file_in(folder_, value);
      if (path.empty() || !file_exists(path)) return;
      auto icon = std::make_unique<TBitmap>();
      if (!icon->LoadFromFile(QString::fromStdString(path))) return;
      item->icon_width = static_cast<uint32_t>(icon->Width());
      item->icon_height = static_cast<uint32_t>(icon->Height());
      item->icon = std::move(icon);
    }
  });
  if (!any) return;
  // Applied after all lines are read, so an explicit 0 is replaced as well. The banner picks
  // adverts by pid and multiplies showtime by 1000, so 8 becomes an interval of 8000 ms.
  if (item->pid == 0) item->pid = 1001;
  if (item->showtime == 0) item->showtime = 8;
  items_.push_back(std::move(item));
}

// ---- rotation per slot ---------------------------------------------------------------------------

uint32_t Tad_txt_showindex::get(uint32_t key) const {
  for (const auto& p : pairs_)
    if (p.first == key) return p.second;
  // The text banner reads this value as "no advert shown yet"; it also stores it itself when its
  // slot has no advert.
  return 0xFFFFFFFFu;
}

// Overwrites the pair of a known key, so each key has at most one pair and get may stop at the
// first match.
void Tad_txt_showindex::set(uint32_t key, uint32_t index) {
  for (auto& p : pairs_)
    if (p.first == key) {
      p.second = index;
      return;
    }
  pairs_.emplace_back(key, index);
}

}  // namespace kv
