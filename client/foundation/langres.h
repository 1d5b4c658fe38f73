// The UI text table. Every user-visible client text is looked up by key (section + "_" + key of
// the language file "base.ini", UTF-8) in Tres_langres; the file also carries the UI font.
// Tres_parent turns an ini file into (section, key, value) calls; the skin tables derive from it.
//
// Ownership: one Tres_langres, created by the main window's language loader and kept in
// g_langres. Filled and read on the user interface thread only; not thread-safe. A pointer
// returned by get_text stays valid until the next load or clear.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class Tfun_config_file;

class Tres_parent {
 public:
  Tres_parent();
  virtual ~Tres_parent();
  virtual void on_ini_value(const std::u16string& section, const std::u16string& key,
                            const std::u16string& value) = 0;
  virtual void clear() = 0;

  // Clears the table, reads the file and calls on_ini_value for every item of every section in
  // file order. false when the file does not exist (the table is then empty).
  bool load(const std::string& path, bool utf8);
  void parse_section(const std::u16string& section, const std::vector<std::u16string>& items);

 protected:
  std::unique_ptr<Tfun_config_file> config;
};

struct tag_lang_fac {
  std::u16string name;  // section + "_" + key
  std::u16string text;
};

class Tres_langres : public Tres_parent {
 public:
  Tres_langres();
  ~Tres_langres() override;

  void set_lang_dir(const std::string& folder) { lang_dir = folder; }
  void on_ini_value(const std::u16string& section, const std::u16string& key,
                    const std::u16string& value) override;
  void clear() override;
  // The text of the first entry whose name equals key exactly; null when there is none.
  const char16_t* get_text(std::u16string_view key) const;
  const char16_t* get_text(std::string_view key) const;
  void load_font_info();
  // Loads lang_dir + "base.ini" (UTF-8) and the font entries when the file exists; otherwise the
  // table keeps its texts. true when loaded.
  bool load_language_file();

  uint8_t charset = 134;
  int32_t font_size = 9;
  std::u16string font_name = u"\u5B8B\u4F53";
  std::u16string bold_font_name = u"\u9ED1\u4F53";
  std::vector<std::unique_ptr<tag_lang_fac>> entries;
  std::string lang_dir;
};

// The table of the running client (set and cleared by the main window).
extern Tres_langres* g_langres;

// The text of a key in g_langres; null when the key or the table is missing.
const char16_t* get_text(std::string_view key);
// The same as a string: empty when missing.
std::u16string get_text_or_empty(std::string_view key);

}  // namespace kv
