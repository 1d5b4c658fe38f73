/*
 * Turns the items of a skin's ini file into two lists, bitmaps and number quadruples, and answers
 * lookups by name with a linear search. The folder has to be set before load_skin, which notes
 * what the live forms borrow, runs the inherited load and hands out canvases again by name. Items
 * arrive one at a time in on_ini_value. The table and TFormSkinParent share the raw canvas
 * handles, so clear must reach the forms before the bitmaps go.
 */
#include "client/skin/skinres.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include "client/platform/services.h"
#include "client/skin/skinparent.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

Tres_skinres* g_skinres = nullptr;

namespace {

bool starts_with(const std::u16string& text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && std::u16string_view(text).substr(0, prefix.size()) == prefix;
}

// Decimal with optional blanks and sign; the digits that follow; 0 without digits.
int32_t to_int(std::u16string_view piece) {
  // " -12px" gives -12, while "- 5" gives 0 because no digit follows the sign directly.
  size_t i = 0;
  while (i < piece.size() && (piece[i] == u' ' || piece[i] == u'\t')) ++i;
  bool neg = false;
  if (i < piece.size() && (piece[i] == u'-' || piece[i] == u'+')) neg = piece[i++] == u'-';
  int64_t v = 0;
  for (; i < piece.size() && piece[i] >= u'0' && piece[i] <= u'9'; ++i) {
    v = v * 10 + (piece[i] - u'0');
    // Clamping at every digit keeps v far from the 64-bit limit however long the number is. The
    // smallest result is therefore -2147483647.
    if (v > 0x7FFFFFFFLL) v = 0x7FFFFFFFLL;
  }
  return static_cast<int32_t>(neg ? -v : v);
}

}  // namespace

void set_window_cursor(HWND window, bool hand) {
  MessageSink* sink = window_registry().sink_of(window);
  // A cast of a null pointer gives null, so the one check below covers a missing sink as well as
  // one that is no widget.
  auto* widget = dynamic_cast<QWidget*>(sink);
  if (widget == nullptr) return;
  widget->setCursor(hand ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

Tres_skinres::Tres_skinres() = default;

// Forms that outlive the table get their canvases set to null here, while the entries needed to
// recognise them still exist.
Tres_skinres::~Tres_skinres() { clear(); }

void Tres_skinres::set_folder(const std::string& folder) {
  folder_ = folder;
  // An empty folder stays empty, so file names are then taken relative to the current directory.
  if (!folder_.empty() && folder_.back() != '/') folder_.push_back('/');
}

void Tres_skinres::on_ini_value(const std::u16string& section, const std::u16string& key, const std::u16string& value) {
  // Only the beginning counts, so "image" and "image_main" both match. Items of other sections are
  // ignored.
  if (starts_with(section, u"image")) {
    load_image(section, key, value);
  } else if (starts_with(section, u"color")) {
    add_color(section, key, value);
  }
}

void Tres_skinres::load_image(const std::u16string& section, const std::u16string& key, const std::u16string& value) {
  // No entry is made, so a later lookup of this name returns null as for an unknown one.
  if (value == u"NULL") return;
  std::string path = folder_ + utf16_to_utf8(value);
  if (file_exists(path)) {
    add_image(section, key, path);
  } else {
    MessageBox(nullptr, QString::fromStdString(path), QStringLiteral("Load file error!"), MB_ICONEXCLAMATION);
  }
}

void Tres_skinres::add_image(const std::u16string& section, const std::u16string& key, const std::string& path) {
  std::u16string name = section + u"_" + key;
  // The name limit counts UTF-16 units, the path limit UTF-8 bytes. Section "image_main" with a
  // key of 89 characters makes 100 and is refused.
  if (name.size() > kMaxName || path.size() > kMaxPath) {
    debug_printf("skin entry %s refused: name or path too long", utf16_to_utf8(name).c_str());
    return;
  }
  auto entry = std::make_unique<tag_skin_image>();
  entry->bitmap = std::make_unique<TBitmap>();
  if (!entry->bitmap->LoadFromFile(QString::fromStdString(path))) return;  // dropped silently
  entry->name = std::move(name);
  entry->path = path;
  entry->width = entry->bitmap->Width();
  entry->height = entry->bitmap->Height();
  // The bitmap lives on the heap, so this handle stays good when the entry moves into the list and
  // when the list grows.
  entry->dc = entry->bitmap->dc();
  images_.push_back(std::move(entry));
}

void Tres_skinres::add_color(const std::u16string& section, const std::u16string& key, const std::u16string& value) {
  auto entry = std::make_unique<tag_skin_color>();
  entry->name = section + u"_" + key;
  if (entry->name.size() > kMaxName) return;
  // Up to four pieces separated by ","; a missing piece is 0.
  size_t start = 0;
  // "255,128" gives 255, 128, 0, 0 and "1,,3" gives 1, 0, 3, 0; a fifth piece is ignored. After a
  // trailing comma start equals the size, which substr accepts as an empty piece.
  for (int i = 0; i < 4 && start <= value.size(); ++i) {
    size_t comma = value.find(u',', start);
    size_t end = comma == std::u16string::npos ? value.size() : comma;
    entry->values[i] = to_int(std::u16string_view(value).substr(start, end - start));
    if (comma == std::u16string::npos) break;
    start = comma + 1;
  }
  colors_.push_back(std::move(entry));
}

bool Tres_skinres::load_skin() {
  struct Borrowed {
    // Becomes null by itself if the form is destroyed while load runs, so the loop afterwards can
    // skip it.
    QPointer<TFormSkinParent> form;
    std::u16string frame;
    std::u16string button;
  };
  std::vector<Borrowed> borrowed;
  for (TFormSkinParent* form : TFormSkinParent::live_forms()) {
    // The names are taken before load, because a handle cannot be traced back once its entry is
    // gone. A real name holds at least the underscore, so an empty one means that canvas was not
    // borrowed from this table.
    const tag_skin_image* frame = entry_of(form->frame_dc);
    const tag_skin_image* button = entry_of(form->button_dc);
    if (frame != nullptr || button != nullptr)
      borrowed.push_back({form, frame != nullptr ? frame->name : std::u16string(),
                          button != nullptr ? button->name : std::u16string()});
  }
  const bool loaded = load(folder_ + "skin.ini", false);
  for (const Borrowed& b : borrowed) {
    if (b.form.isNull()) continue;
    // Runs even when load failed. A name the new skin lacks gives null, and the form then leaves
    // that part unpainted.
    if (!b.frame.empty()) b.form->frame_dc = get_image_dc(std::u16string_view(b.frame));
    if (!b.button.empty()) b.form->button_dc = get_image_dc(std::u16string_view(b.button));
    b.form->update();
  }
  return loaded;
}

void Tres_skinres::clear() {
  // The skinned forms give back what they borrowed before it goes.
  for (TFormSkinParent* form : TFormSkinParent::live_forms()) {
    bool dropped = false;
    for (HDC* dc : {&form->frame_dc, &form->button_dc}) {
      // Canvases that come from elsewhere are left alone. The check needs the entries, so this
      // loop has to come before images_.clear().
      if (entry_of(*dc) == nullptr) continue;
      *dc = nullptr;
      dropped = true;
    }
    if (dropped) form->update();
  }
  images_.clear();  // each entry's canvas goes with its bitmap
  colors_.clear();
}

const tag_skin_image* Tres_skinres::entry_of(HDC dc) const {
  // A null handle is never matched against an entry, so a form without a canvas counts as
  // borrowing nothing.
  if (dc == nullptr) return nullptr;
  for (const auto& e : images_)
    if (e->dc == dc) return e.get();
  return nullptr;
}

const tag_skin_image* Tres_skinres::find_image(std::u16string_view name) const {
  for (const auto& e : images_)
    if (e->name == name) return e.get();
  return nullptr;
}

HDC Tres_skinres::get_image_dc(std::u16string_view name, int32_t* width, int32_t* height) const {
  const tag_skin_image* e = find_image(name);
  if (e == nullptr) return nullptr;
  if (width != nullptr) *width = e->width;
  if (height != nullptr) *height = e->height;
  return e->dc;
}

HDC Tres_skinres::get_image_dc(std::string_view name, int32_t* width, int32_t* height) const {
  // The converted text is a temporary that lives until the call returns, which is long enough
  // because the result keeps no view of it.
  return get_image_dc(std::u16string_view(utf8_to_utf16(name)), width, height);
}

const TBitmap* Tres_skinres::get_image(std::string_view name) const {
  std::u16string n = utf8_to_utf16(name);
  const tag_skin_image* e = find_image(n);
  // The pointer is still owned by the entry and ends with it at the next clear.
  return e != nullptr ? e->bitmap.get() : nullptr;
}

bool Tres_skinres::get_image_file(std::u16string_view name, std::string& path) const {
  const tag_skin_image* e = find_image(name);
  if (e == nullptr) return false;
  path = e->path;
  return true;
}

bool Tres_skinres::get_image_file(std::string_view name, std::string& path) const {
  return get_image_file(std::u16string_view(utf8_to_utf16(name)), path);
}

bool Tres_skinres::get_pos(std::u16string_view name, int32_t out[4]) const {
  for (const auto& c : colors_) {
    if (c->name == name) {
      for (int i = 0; i < 4; ++i) out[i] = c->values[i];
      return true;
    }
  }
  OutputDebugString(QStringLiteral("get_bitmap_pos is error!"));
  OutputDebugString(QString::fromStdU16String(std::u16string(name)));
  return false;
}

TColor Tres_skinres::get_color(std::u16string_view name) const {
  int32_t v[4] = {0, 0, 0, 0};
  if (!get_pos(name, v)) return 0;
  // Only the low byte of each number counts: 300 becomes 44 and -1 becomes 255. The fourth number
  // is not used, and a missing entry looks the same as a stored black.
  return RGB(v[0] & 0xFF, v[1] & 0xFF, v[2] & 0xFF);
}

TColor Tres_skinres::get_color(std::string_view name) const {
  return get_color(std::u16string_view(utf8_to_utf16(name)));
}

void Tres_skinres::set_hand_cursor(HWND window) { set_window_cursor(window, true); }
void Tres_skinres::set_arrow_cursor(HWND window) { set_window_cursor(window, false); }

}  // namespace kv
