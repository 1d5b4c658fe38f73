/*
 * Loads an ini file into a flat list of named texts and answers lookups by scanning that list. The
 * base class walks the sections and hands each key and value to the virtual on_ini_value, where
 * the derived table builds its entry. The font settings are read back out of the same list, so
 * load_font_info has to run after a load.
 */
#include "client/foundation/langres.h"

#include "client/foundation/config_file.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace kv {

Tres_langres* g_langres = nullptr;

Tres_parent::Tres_parent() = default;
Tres_parent::~Tres_parent() = default;

bool Tres_parent::load(const std::string& path, bool utf8) {
  clear();
  config = std::make_unique<Tfun_config_file>(path, utf8);
  std::vector<std::u16string> sections;
  config->get_section_names(sections);
  std::vector<std::u16string> items;
  for (const std::u16string& section : sections) {
    if (section.empty()) continue;
    items.clear();
    if (config->get_section_items(section, items)) parse_section(section, items);
  }
  return file_exists(path);
}

void Tres_parent::parse_section(const std::u16string& section, const std::vector<std::u16string>& items) {
  for (const std::u16string& item : items) {
    // Only the first equals sign splits, so a=b=c gives key a and value b=c; an item without one
    // is skipped.
    size_t eq = item.find(u'=');
    if (eq == std::u16string::npos) continue;
    on_ini_value(section, item.substr(0, eq), item.substr(eq + 1));
  }
}

Tres_langres::Tres_langres() = default;
Tres_langres::~Tres_langres() { clear(); }

void Tres_langres::on_ini_value(const std::u16string& section, const std::u16string& key,
                                const std::u16string& value) {
  if (key.empty() || value.empty()) return;
  auto entry = std::make_unique<tag_lang_fac>();
  entry->name = section + u"_" + key;
  entry->text = value;
  // A repeated key is stored again, but get_text scans from the front, so the first one wins.
  entries.push_back(std::move(entry));
}

void Tres_langres::clear() { entries.clear(); }

const char16_t* Tres_langres::get_text(std::u16string_view key) const {
  for (const auto& e : entries) {
    if (e->name == key) return e->text.c_str();
  }
  return nullptr;
}

const char16_t* Tres_langres::get_text(std::string_view key) const { return get_text(utf8_to_utf16(key)); }

// An entry that is absent leaves its field at the present value.
void Tres_langres::load_font_info() {
  if (const char16_t* t = get_text(u"info_fontcharset")) {
    charset = static_cast<uint8_t>(Tfun_config_file::read_int_text(t));
  }
  if (const char16_t* t = get_text(u"info_fontname")) font_name = t;
  if (const char16_t* t = get_text(u"info_boldfontname")) bold_font_name = t;
  if (const char16_t* t = get_text(u"info_fontsize")) font_size = static_cast<int32_t>(Tfun_config_file::read_int_text(t));
}

bool Tres_langres::load_language_file() {
  std::string file = join_path(lang_dir, "base.ini");
  // Checked before load, because load clears the table even when the file is absent.
  if (!file_exists(file)) return false;
  load(file, true);
  load_font_info();
  return true;
}

const char16_t* get_text(std::string_view key) { return g_langres ? g_langres->get_text(key) : nullptr; }

std::u16string get_text_or_empty(std::string_view key) {
  const char16_t* t = get_text(key);
  return t ? std::u16string(t) : std::u16string();
}

}  // namespace kv
