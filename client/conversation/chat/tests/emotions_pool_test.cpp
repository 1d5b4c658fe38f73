// The emoticon sets of the picker over small fixture folders: which sub-folders become sets and
// under which key, the default-only option, and the favourites' place.
#include <gtest/gtest.h>

#include <QImage>

#include <string>
#include <vector>

#include "client/conversation/chat/emotions_pool.h"
#include "client/platform/tests/test_app.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Returns the keys in the pool's own order, so comparing them checks positions as well as
// presence.
std::vector<std::u16string> keys(const Tgui_emotions_pool& pool) {
  std::vector<std::u16string> out;
  for (const auto& s : pool.sets()) out.push_back(s->key);
  return out;
}

class EmotionsPool : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    set("default", "Default", 98);
    set("Cats", "Cats", 3);
    set("WORK", "Work", 2);
    dir_.write("emotions/nofile/0.png", "");   // no emotions.ini: no set
    dir_.write("emotions/plain.txt", "x");     // a file, not a folder
    // The Cats set gets a real picture as its number 0, because the icon test needs a file that
    // can be decoded.
    QImage face(8, 8, QImage::Format_RGB32);
    face.fill(Qt::red);
    face.save(QString::fromStdString(dir_.file("emotions/Cats/0.png")));
    // QImage::save creates no folders, so the path is prepared by write_if_missing before the
    // picture is stored there.
    face.save(QString::fromStdString(dir_.write_if_missing("program/misc/default/em_icon.png")), "PNG");
  }
  void set(const std::string& folder, const std::string& caption, int count) {
    dir_.write("emotions/" + folder + "/emotions.ini",
               "[emotions]\ncount=" + std::to_string(count) + "\ncaption=" + caption + "\n");
  }
  void favourites(int count) { dir_.write("user/favorite/emotions.ini", "[emotions]\ncount=" + std::to_string(count) + "\n"); }
  kvtest::TempDir dir_;
};

TEST_F(EmotionsPool, SetsAndTheirKeys) {
  struct Row {
    const char* what;
    bool default_only;
    bool with_favourites;
    std::vector<std::u16string> expected;
  } rows[] = {
      {"every set, capitals lowered", false, false, {u"default", u"cats", u"work"}},
      {"favourites second", false, true, {u"default", u"favorite", u"cats", u"work"}},
      {"default only", true, false, {u"default"}},
      {"default only keeps the favourites", true, true, {u"default", u"favorite"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // An earlier row leaves its favourites file in `dir_`, so rows without favourites point at a
    // fresh folder where none can exist.
    kvtest::TempDir user;
    Tgui_emotions_pool pool(1);
    pool.load(dir_.file("emotions"), "emotions.ini", r.default_only);
    if (r.with_favourites) favourites(2);
    // Called in every row: without an emotions.ini in the folder it must add nothing.
    pool.add_favorites(r.with_favourites ? dir_.file("user/favorite") : user.file("favorite"), dir_.file("program"));
    EXPECT_EQ(keys(pool), r.expected);
  }
}

TEST_F(EmotionsPool, WhatEachSetHolds) {
  Tgui_emotions_pool pool(1);
  // This path ends in a slash while the other tests pass none; the set's folder must come out with
  // exactly one either way.
  pool.load(dir_.file("emotions") + "/", "emotions.ini", false);
  const tag_emotions_pack* def = pool.find_set(u"default");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->count, 98);
  // The addresses are compared, so a copy of the table with equal content would fail.
  EXPECT_EQ(def->table, g_emotions) << "the shared default table";
  const tag_emotions_pack* cats = pool.find_set(u"cats");
  ASSERT_NE(cats, nullptr);
  EXPECT_EQ(cats->caption, u"Cats");
  EXPECT_EQ(cats->folder, dir_.file("emotions/Cats") + "/") << "the folder keeps its own spelling";
  EXPECT_FALSE(cats->icon.picture.isNull()) << "emoticon 0 is the icon";
  EXPECT_EQ(pool.find_set(u"nofile"), nullptr);
  // Lookup is exact: keys are stored lowered, and a caller has to pass them that way.
  EXPECT_EQ(pool.find_set(u"Cats"), nullptr);
}

TEST_F(EmotionsPool, SecondDefaultFolderInAnotherCaseIsNoSecondSet) {
  set("DEFAULT", "Shadow", 1);  // exists beside "default" on a case-sensitive file system
  Tgui_emotions_pool pool(1);
  pool.load(dir_.file("emotions"), "emotions.ini", false);
  EXPECT_EQ(keys(pool), (std::vector<std::u16string>{u"default", u"cats", u"work"}));
  // Both folders lower to the same key, so only the caption tells which one was kept.
  EXPECT_EQ(pool.find_set(u"default")->caption, u"Default");
}

TEST_F(EmotionsPool, FavouritesTwiceStayOneAtPositionOne) {
  favourites(5);
  Tgui_emotions_pool pool(1);
  pool.load(dir_.file("emotions"), "emotions.ini", false);
  pool.add_favorites(dir_.file("user/favorite"), dir_.file("program"));
  // The count changes between the calls, so finding 6 afterwards proves that the second call read
  // the file again instead of keeping the first set.
  favourites(6);
  pool.add_favorites(dir_.file("user/favorite"), dir_.file("program"));
  EXPECT_EQ(keys(pool), (std::vector<std::u16string>{u"default", u"favorite", u"cats", u"work"}));
  EXPECT_EQ(pool.find_set(u"favorite")->count, 6);
  // The favourites folder holds no picture in this test, so the icon can only come from the
  // program folder.
  EXPECT_FALSE(pool.find_set(u"favorite")->icon.picture.isNull()) << "the program's em_icon";
}

TEST_F(EmotionsPool, MissingEmoticonFolderGivesNoSets) {
  Tgui_emotions_pool pool(1);
  pool.load(dir_.file("absent"), "emotions.ini", false);
  EXPECT_TRUE(pool.sets().empty());
  // The favourites folder is missing too, and adding it to an empty pool must leave the pool
  // empty.
  pool.add_favorites(dir_.file("absent/favorite"), dir_.file("program"));
  EXPECT_TRUE(pool.sets().empty());
}

}  // namespace
}  // namespace kv
