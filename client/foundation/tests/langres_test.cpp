// The UI text table, and the shipped language files against the keys the client uses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "client/foundation/config_file.h"
#include "client/foundation/langres.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace kv {
namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/langres_XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? d : "";
}

TEST(LangRes, LoadAndLookUp) {
  std::string dir = temp_dir();
  write_file_atomic(join_path(dir, "base.ini"),
                    "\xEF\xBB\xBF[info]\r\nfontsize=12\r\nfontname=Sans\r\n"
                    "[message]\r\nsvraddrnull=No server\r\nempty=\r\ndup=first\r\n"
                    "[mainform]\r\nsvraddrnull=Other\r\n[message]\r\ndup=second\r\n");
  Tres_langres table;
  EXPECT_EQ(table.font_size, 9);
  EXPECT_EQ(table.charset, 134);
  table.set_lang_dir(dir);
  ASSERT_TRUE(table.load_language_file());
  struct Case {
    const char* key;
    const char16_t* text;  // nullptr: absent
  } cases[] = {
      {"message_svraddrnull", u"No server"},
      {"mainform_svraddrnull", u"Other"},  // the same key in two sections: two texts
      {"message_dup", u"first"},           // the same section twice: the first wins
      {"message_empty", nullptr},          // empty values are not stored
      {"MESSAGE_SVRADDRNULL", nullptr},    // case-sensitive
      {"message_none", nullptr},
  };
  for (const Case& c : cases) {
    const char16_t* t = table.get_text(c.key);
    if (c.text) {
      ASSERT_NE(t, nullptr) << c.key;
      EXPECT_EQ(std::u16string(t), c.text) << c.key;
    } else {
      EXPECT_EQ(t, nullptr) << c.key;
    }
  }
  EXPECT_EQ(table.font_size, 12);
  EXPECT_EQ(table.font_name, u"Sans");
  // A missing file keeps the texts; switching folders switches the texts.
  table.set_lang_dir(join_path(dir, "none"));
  EXPECT_FALSE(table.load_language_file());
  EXPECT_NE(table.get_text("message_svraddrnull"), nullptr);
  std::string other = join_path(dir, "en");
  make_dirs(other);
  write_file_atomic(join_path(other, "base.ini"), "[message]\r\nsvraddrnull=Set the server\r\n");
  table.set_lang_dir(other);
  ASSERT_TRUE(table.load_language_file());
  EXPECT_EQ(std::u16string(table.get_text("message_svraddrnull")), u"Set the server");
  EXPECT_EQ(table.font_size, 12) << "font values survive a reload without them";
  g_langres = &table;
  EXPECT_EQ(get_text_or_empty("message_svraddrnull"), u"Set the server");
  EXPECT_EQ(get_text("nothing"), nullptr);
  g_langres = nullptr;
  EXPECT_EQ(get_text("message_svraddrnull"), nullptr);
}

// The language folders of the source tree: lang/<folder>/base.ini.
std::string lang_root() { return KV_SOURCE_LANG_DIR; }

TEST(LangRes, EveryClientKeyHasATextInEveryLanguage) {
  std::set<std::string> keys;
  std::string list;
  ASSERT_TRUE(read_file(join_path(lang_root(), "keys.txt"), list));
  size_t p = 0;
  while (p < list.size()) {
    size_t e = list.find('\n', p);
    if (e == std::string::npos) e = list.size();
    std::string k = list.substr(p, e - p);
    if (!k.empty() && k[0] != '#') keys.insert(k);
    p = e + 1;
  }
  // The keys the foundation's own code looks up.
  for (const char* k : {"message_svraddrnull", "info_fontname", "info_fontsize", "info_fontcharset",
                        "info_boldfontname", "info_languagename"}) {
    keys.insert(k);
  }
  ASSERT_GT(keys.size(), 500u);
  for (const char* folder : {"1033", "2052"}) {
    SCOPED_TRACE(folder);
    Tres_langres table;
    table.set_lang_dir(join_path(lang_root(), folder));
    ASSERT_TRUE(table.load_language_file());
    std::set<std::u16string> names;
    for (const auto& e : table.entries) {
      EXPECT_TRUE(names.insert(e->name).second) << "duplicate key " << utf16_to_utf8(e->name);
    }
    for (const std::string& k : keys) EXPECT_NE(table.get_text(k), nullptr) << k;
    std::string bytes;
    ASSERT_TRUE(read_file(join_path(lang_root(), std::string(folder) + "/base.ini"), bytes));
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_TRUE(is_valid_utf8(bytes));
  }
}

}  // namespace
}  // namespace kv
