// The language menu over a fixture i18n/ folder (a folder without the language file, a plain
// file, a hidden folder, a mixed-case folder for the current language, a file without a language
// name, an over-long name) and over the project's own language folders; a click sends the real
// folder name and moves the check.
#include <gtest/gtest.h>

#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "client/foundation/gui/language_menu.h"
#include "client/foundation/gui/skin_menu.h"
#include "client/foundation/tests/test_support.h"
#include "client/platform/tests/test_app.h"
#include "platform/paths.h"

namespace kv {
namespace {

using kvtest::TempDir;

// The main window's side: records each language choice while the entry is valid.
class Owner : public TMsgWindow {
 public:
  std::vector<std::u16string> chosen;
  std::vector<UINT> messages;

 protected:
  // The message carries a pointer to the folder name, so the text is copied into chosen during the
  // call. Messages other than the two choices go on to the base class.
  void WndProc(TMessage& m) override {
    if (m.Msg != KVM_LANGUAGE_CHANGED && m.Msg != KVM_SKIN_CHOSEN) return TMsgWindow::WndProc(m);
    messages.push_back(m.Msg);
    chosen.emplace_back(reinterpret_cast<const char16_t*>(m.WParam));
    m.Result = 1;
  }
};

struct Item {
  std::string caption;
  bool checked;
};

// A snapshot in menu order; take a new one after each click, as it does not follow later changes.
std::vector<Item> items_of(TMenuItem& parent) {
  std::vector<Item> out;
  for (QAction* a : parent.submenu()->actions()) out.push_back({a->text().toStdString(), a->isChecked()});
  return out;
}

// A failed assertion leaves this helper only, and the calling test carries on with the failure
// recorded.
void write_language(const std::string& root, const std::string& folder, const std::string& ini) {
  make_dirs(join_path(root, folder));
  ASSERT_TRUE(kvtest::write_bytes(join_path(root, folder + "/base.ini"), ini));
}

TEST(LanguageMenu, FixtureFoldersGiveTheirItems) {
  kv_test::core_app();
  TempDir dir;
  const std::string root = dir.sub("i18n");
  // The three leading bytes are the UTF-8 byte order mark, which must not hide the section header
  // right behind it.
  write_language(root, "2052", "\xEF\xBB\xBF[info]\nlanguagename=\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87\n");
  write_language(root, "1033", "[info]\nfontsize=9\nlanguagename=English\n");
  write_language(root, "Chs", "[info]\nlanguagename=Chinese (own folder)\n");
  // Has the language file but no name in it, so it still gets an item, with an empty caption.
  write_language(root, "noname", "[info]\nfontsize=9\n");
  write_language(root, ".hidden", "[info]\nlanguagename=Hidden\n");
  // One character over the limit: a folder name of 128 is left out, while the 127 of the next line
  // is kept.
  write_language(root, std::string(128, 'x'), "[info]\nlanguagename=Too long\n");
  write_language(root, std::string(127, 'y'), "[info]\nlanguagename=Just fits\n");
  make_dirs(join_path(root, "empty"));
  ASSERT_TRUE(kvtest::write_bytes(join_path(root, "plain"), "[info]\nlanguagename=A file\n"));
  ASSERT_TRUE(kvtest::write_bytes(join_path(root, "readme.ini"), "not a folder"));

  Owner owner;
  TMenuItem parent(nullptr, QStringLiteral("mmu_language"));
  {
    Tgui_language_pool_menu menu(&parent, owner.Handle());
    menu.load_languages(kvtest::u16(root), u"base.ini", u"chs");
    // Sorted by folder name, not by caption or by the order of writing: 1033, 2052, Chs, noname,
    // and then the row of y's. The search for "chs" checks the folder Chs.
    const std::vector<Item> expect = {{"English", false},
                                      {"\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87", false},
                                      {"Chinese (own folder)", true},
                                      {"", false},
                                      {"Just fits", false}};
    const std::vector<Item> got = items_of(parent);
    ASSERT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].caption, expect[i].caption) << i;
      EXPECT_EQ(got[i].checked, expect[i].checked) << i;
    }
    ASSERT_EQ(menu.entries().size(), expect.size());
    EXPECT_EQ(std::u16string(menu.entries()[2]->folder_name), u"Chs") << "the folder's own spelling";
    EXPECT_EQ(std::u16string(menu.entries()[4]->folder_name), std::u16string(127, u'y'));

    struct Click {
      size_t item;
      const char16_t* sent;
    } clicks[] = {{0, u"1033"}, {2, u"Chs"}, {1, u"2052"}};
    // Starts from Chs checked. The clicks go to the first item, back to Chs and on to the second,
    // so the check has to leave its place each time, and every item is looked at after each click.
    for (const Click& c : clicks) {
      parent.submenu()->actions()[static_cast<qsizetype>(c.item)]->trigger();
      ASSERT_FALSE(owner.chosen.empty());
      EXPECT_EQ(owner.chosen.back(), c.sent);
      const std::vector<Item> now = items_of(parent);
      for (size_t i = 0; i < now.size(); ++i) EXPECT_EQ(now[i].checked, i == c.item) << "after " << c.item;
    }
    // One message per click, and none from loading the menu or from the check moving.
    EXPECT_EQ(owner.chosen.size(), 3u);
  }
  EXPECT_TRUE(parent.submenu()->actions().isEmpty()) << "the menu object takes its items with it";
}

TEST(LanguageMenu, NoLanguageFoldersGiveNoItems) {
  kv_test::core_app();
  TempDir dir;
  Owner owner;
  // A folder that does not exist and one that exists but is empty must both end quietly, with no
  // entries and no items.
  for (const std::string& folder : {dir.sub("missing"), dir.path()}) {
    TMenuItem parent(nullptr);
    Tgui_language_pool_menu menu(&parent, owner.Handle());
    menu.load_languages(kvtest::u16(folder), u"base.ini", u"2052");
    EXPECT_TRUE(menu.entries().empty()) << folder;
    EXPECT_TRUE(parent.submenu()->actions().isEmpty());
  }
}

// Depends on the project's real language files: adding a language there changes the count and
// perhaps the positions expected here.
TEST(LanguageMenu, TheProjectsLanguagesGiveTwoItems) {
  kv_test::core_app();
  Owner owner;
  TMenuItem parent(nullptr);
  Tgui_language_pool_menu menu(&parent, owner.Handle());
  menu.load_languages(kvtest::u16(KV_SOURCE_LANG_DIR), u"base.ini", u"2052");
  const std::vector<Item> got = items_of(parent);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].caption, "English");
  EXPECT_FALSE(got[0].checked);
  EXPECT_EQ(got[1].caption, "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_TRUE(got[1].checked);
}

// The entries outlive the items they point to, because destroying the parent takes the items
// along.
TEST(LanguageMenu, AnItemDestroyedWithItsParentIsSkipped) {
  kv_test::core_app();
  TempDir dir;
  write_language(dir.path(), "1033", "[info]\nlanguagename=English\n");
  Owner owner;
  auto parent = std::make_unique<TMenuItem>(nullptr);
  auto menu = std::make_unique<Tgui_language_pool_menu>(parent.get(), owner.Handle());
  menu->load_languages(dir.wide(), u"base.ini", u"1033");
  ASSERT_EQ(menu->entries().size(), 1u);
  // The parent goes first, the reverse of the usual order; each entry must notice this and drop
  // its pointer, or the menu's destructor would work on a deleted item.
  parent.reset();
  EXPECT_EQ(menu->entries()[0]->item, nullptr);
  menu.reset();  // nothing is deleted twice
}

// The skin menu: skin.ini found in any case, folders without it skipped, the current skin ticked
// whatever its case, a missing themes folder giving no items, a choice sent as KVM_SKIN_CHOSEN.
TEST(SkinMenu, ScansTheThemesFolderIgnoringCase) {
  kv_test::core_app();
  TempDir dir;
  const std::string root = dir.sub("themes");
  // The file name is a parameter, so that one folder can hold SKIN.INI and another no skin file at
  // all.
  auto skin = [&](const std::string& folder, const std::string& file, const std::string& ini) {
    make_dirs(join_path(root, folder));
    ASSERT_TRUE(kvtest::write_bytes(join_path(root, folder + "/" + file), ini));
  };
  skin("default", "skin.ini", "[skininfo]\nname=Default\n");
  skin("Ocean", "SKIN.INI", "[skininfo]\nname=Ocean\n");
  // Without a skininfo section the folder still counts as a skin and gets an empty caption; the
  // folder after it has no skin.ini and gets no item.
  skin("bare", "skin.ini", "[image]\nformbg=formbg.png\n");
  skin("noini", "readme.txt", "not a skin\n");
  struct Row {
    const char* what;
    std::string folder;
    const char16_t* current;
    std::vector<Item> items;
  };
  // The items follow the folder names with case ignored: bare, default, Ocean. A plain byte order
  // would put Ocean first.
  const Row rows[] = {
      {"the current skin ticked whatever its case; no name gives an empty caption", root, u"OCEAN",
       {{"", false}, {"Default", false}, {"Ocean", true}}},
      {"an unknown current skin ticks nothing", root, u"gone", {{"", false}, {"Default", false}, {"Ocean", false}}},
      {"no themes folder gives an empty menu", join_path(dir.path(), "missing"), u"default", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new owner for each row, so the recorded messages belong to this row's click alone.
    Owner owner;
    TMenuItem parent(nullptr, QStringLiteral("mmu_skinmanager"));
    Tgui_skin_pool_menu menu(&parent, owner.Handle());
    menu.scan(kvtest::u16(row.folder), u"skin.ini", row.current);
    const std::vector<Item> got = items_of(parent);
    ASSERT_EQ(got.size(), row.items.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].caption, row.items[i].caption) << i;
      EXPECT_EQ(got[i].checked, row.items[i].checked) << i;
    }
    // The missing themes folder leaves nothing to click.
    if (got.empty()) continue;
    // Index 2 is Ocean in both filled menus. In the first row it is checked already and must still
    // send its choice; in the second nothing was checked before.
    parent.submenu()->actions()[2]->trigger();
    // Compares the whole list, so a second message fails as surely as a wrong one.
    ASSERT_EQ(owner.messages, std::vector<UINT>{KVM_SKIN_CHOSEN});
    EXPECT_EQ(owner.chosen.back(), u"Ocean") << "the folder's own spelling";
    EXPECT_TRUE(items_of(parent)[2].checked);
  }
}

}  // namespace
}  // namespace kv
