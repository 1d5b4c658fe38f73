// The UI text table, and the shipped language files against the keys the client uses.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "client/foundation/config_file.h"
#include "client/foundation/langres.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

TEST(LangRes, LoadAndLookUp) {
  const kvtest::TempDir scratch("langres");
  const std::string& dir = scratch.path();
  EXPECT_TRUE(write_file_atomic(join_path(dir, "base.ini"),
                    "\xEF\xBB\xBF[info]\r\nfontsize=12\r\nfontname=Sans\r\n"
                    "[message]\r\nsvraddrnull=No server\r\nempty=\r\ndup=first\r\n"
                    "[mainform]\r\nsvraddrnull=Other\r\n[message]\r\ndup=second\r\n"));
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
  EXPECT_TRUE(write_file_atomic(join_path(other, "base.ini"), "[message]\r\nsvraddrnull=Set the server\r\n"));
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

// The keys of keys.txt.
std::set<std::string> listed_keys() {
  std::set<std::string> keys;
  std::ifstream list(join_path(lang_root(), "keys.txt"));
  for (std::string line; std::getline(list, line);)
    if (!line.empty() && line[0] != '#') keys.insert(line);
  return keys;
}

// Every key the client's code reads by a literal name (through text_of, tx, get_text,
// get_text_or_empty or fmt) is one of keys.txt, which the test above holds every language to: a
// key the code reads and no language has shows as an empty text.
TEST(LangRes, EveryKeyTheCodeReadsIsListed) {
  const std::set<std::string> keys = listed_keys();
  ASSERT_GT(keys.size(), 500u);
  // lang_root() is ".../client/foundation/tests/../lang": the client folder two levels above.
  const std::filesystem::path client =
      std::filesystem::weakly_canonical(std::filesystem::path(lang_root())).parent_path().parent_path();
  const std::regex read(
      R"re(\b(?:text_of|tx|get_text|get_text_or_empty|fmt)\(\s*u?"([a-z0-9]+_[a-z0-9_]*[a-z0-9])")re");
  size_t seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(client)) {
    const std::string path = entry.path().string();
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    // Tests and shots read the fixture texts they make themselves.
    if (path.find("/tests/") != std::string::npos || path.find("/shots/") != std::string::npos) continue;
    std::ifstream in(path);
    const std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator m(code.begin(), code.end(), read), end; m != end; ++m) {
      ++seen;
      EXPECT_EQ(keys.count((*m)[1].str()), 1u) << (*m)[1].str() << " read in " << path;
    }
  }
  EXPECT_GT(seen, 200u) << "the scan found the code's reads";
}

// The conversions (%s, %d ...) of a text, in order.
std::string conversions_of(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != u'%') continue;
    if (text[i + 1] == u'%') {
      ++i;
      continue;
    }
    out += static_cast<char>(text[i + 1]);
  }
  return out;
}

// A key name with its section, its control prefix and its separators taken out ("cardform_lbl_
// netaddr" gives "netaddr"), lower case: what a placeholder text repeats.
std::string bare_key(const std::string& key) {
  std::string k = key.substr(key.find('_') + 1);
  for (const char* prefix : {"lbl_", "but_", "mmu_", "rbt_", "ckb_", "spb_", "lvw_", "edt_", "cbb_", "gbx_", "gpb_"}) {
    if (k.rfind(prefix, 0) == 0) k = k.substr(std::strlen(prefix));
  }
  std::string out;
  for (char c : k) {
    if (c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Every text the client shows is a real text in both languages: no key names, no bare "Title"
// placeholders, and the same conversions in the same order in both (a text used as a format
// takes its arguments whatever the language).
TEST(LangRes, EveryTextIsARealTextWithTheSameConversionsInBothLanguages) {
  Tres_langres chinese, english;
  chinese.set_lang_dir(join_path(lang_root(), "2052"));
  english.set_lang_dir(join_path(lang_root(), "1033"));
  ASSERT_TRUE(chinese.load_language_file());
  ASSERT_TRUE(english.load_language_file());
  // Section names of the client's settings that sit in the key list; never shown.
  const std::set<std::string> not_texts = {"messageform_pos0", "messageform_pos1", "messageform_pos2",
                                           "messageform_pos3", "messageform_pos4"};
  int checked = 0;
  for (const auto& e : chinese.entries) {
    const std::string key = utf16_to_utf8(e->name);
    if (key.rfind("info_", 0) == 0 || not_texts.count(key)) continue;
    SCOPED_TRACE(key);
    const char16_t* other = english.get_text(e->name);
    ASSERT_NE(other, nullptr);
    const std::u16string zh = e->text, en = other;
    // A Chinese text is never the key's Latin letters; neither language has a numbered
    // "title", "notice", "tip" or "item" in place of a text.
    std::string latin;
    for (char16_t c : zh) {
      if (c != u' ' && c < 0x80) latin += static_cast<char>(std::tolower(c));
    }
    EXPECT_NE(latin, bare_key(key)) << "the text repeats its key: " << utf16_to_utf8(zh);
    static const std::wregex placeholder(LR"(^(Title|Notice|Tip|Item|Menu|Label|Error|\x6807\x9898|\x63d0\x793a|\x9879\x76ee)\s*\d*$)");
    for (const std::u16string& text : {zh, en}) {
      const std::wstring wide(text.begin(), text.end());
      EXPECT_FALSE(std::regex_match(wide, placeholder)) << "placeholder: " << utf16_to_utf8(text);
    }
    EXPECT_EQ(conversions_of(zh), conversions_of(en)) << utf16_to_utf8(zh) << " / " << utf16_to_utf8(en);
    // English punctuation in English texts: no ideographic marks or full-width forms, the plain
    // quote the other texts use, and no space inside brackets.
    for (char16_t c : en) {
      const bool wide = (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF) || c == 0x201C || c == 0x201D;
      EXPECT_FALSE(wide) << "not English punctuation: " << utf16_to_utf8(en);
    }
    EXPECT_EQ(en.find(u"( "), std::u16string::npos) << utf16_to_utf8(en);
    EXPECT_EQ(en.find(u" )"), std::u16string::npos) << utf16_to_utf8(en);
    ++checked;
  }
  EXPECT_GT(checked, 800);
}

}  // namespace
}  // namespace kv
