// The emoticon picker over a program folder of its own (the shipped default set linked in, a set
// in capitals beside it) and a signed-in user's favourites: where pictures go in a cell, pages and
// the page bar, what a click answers, deleting and renumbering favourites, and the set and page
// remembered from one picker to the next.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/conversation/chat/emotions_form.h"
#include "client/conversation/chat/shots/emoticon_world.h"
#include "client/foundation/config_file.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/skin/gif_form.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

struct Received {
  UINT msg;
  WPARAM wparam;
  std::string path;  // the picture path of a KVM_EMOTICON_FILE, copied during the call
};

// Stands in for the window that opened the picker. Its handler keeps each message in order and
// passes none on, so a test can check both what arrived and that nothing did.
class Recorder : public TMsgWindow {
 public:
  std::vector<Received> got;

 protected:
  void WndProc(TMessage& m) override {
    Received r{m.Msg, m.WParam, {}};
    // For this message WParam is a pointer to the sender's string, so the text is taken now; the
    // stored number must not be followed later.
    if (m.Msg == KVM_EMOTICON_FILE && m.WParam != 0) r.path = *reinterpret_cast<const std::string*>(m.WParam);
    got.push_back(r);
  }
};

bool exists(const std::string& path) { return QFile::exists(QString::fromStdString(path)); }

// Gives each test its own program folder, user data and screen, so sets, favourites and the
// remembered page start afresh. Tests change files first and reload the pool afterwards, because
// the picker works from the pool in memory.
class EmoticonPicker : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    screen_.screen = RECT{0, 0, 1600, 1000};
    set_services_for_test(SystemServices{&screen_, nullptr, nullptr, nullptr, nullptr});
    // The program folder: the shipped default set and defaults linked in, and a set in capitals.
    const std::string build = build_program_folder();
    // QFile::link creates no missing folders, so the parent has to exist before the links are
    // made.
    QDir().mkpath(QString::fromStdString(dir_.file("program/misc/emotions")));
    QFile::link(QString::fromStdString(build + "/misc/emotions/default"),
                QString::fromStdString(dir_.file("program/misc/emotions/default")));
    QFile::link(QString::fromStdString(build + "/misc/default"), QString::fromStdString(dir_.file("program/misc/default")));
    // The folder is spelled with a capital while the tests look the set up as "cats", so the
    // lowered key is exercised along with the original path.
    dir_.write("program/misc/emotions/Cats/emotions.ini", "[emotions]\ncount=2\ncaption=Cats\n0=a\n1=b\n");
    QImage red(60, 30, QImage::Format_RGB32);
    red.fill(Qt::red);
    red.save(QString::fromStdString(dir_.file("program/misc/emotions/Cats/0.png")));
    red.save(QString::fromStdString(dir_.file("program/misc/emotions/Cats/1.png")));
    world_ = std::make_unique<EmoticonWorld>(dir_.file("program"), dir_.file("appdata"));
  }
  // The preview window goes first, then deferred deletions run while the world and the faked
  // services still exist; the real services come back last.
  void TearDown() override {
    if (g_gifform != nullptr) delete g_gifform;
    settle();
    world_.reset();
    restore_real_services();
  }
  // processEvents alone does not run deferred deletions here, so they are sent explicitly. The
  // rounds repeat because handling one event may post another or schedule a further deletion.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  // The favourites' "emotions.ini" announcing `count` entries; the pool read again.
  void favourites(int count) {
    Tfun_config_file ini(world_->favorites() + "emotions.ini", true);
    ini.write_int(u"emotions", u"count", count);
    world_->reload_pool(false);
  }
  // The form has no owner, so the caller must free it: through a unique_ptr where it stays open,
  // or through a QPointer where a click or close_menu may make it delete itself.
  Tfrm_emotionsform* open(bool compact = false) {
    return create_form<Tfrm_emotionsform>(nullptr, notify_.Handle(), compact, 200, 600, 24, 24);
  }
  // Chooses the set of a key in the picker's list.
  void show(Tfrm_emotionsform* f, std::u16string_view key) {
    // A fatal assertion in this helper leaves only the helper, not the calling test, which goes on
    // with whatever set was current.
    tag_emotions_pack* set = g_emotions_pool->find_set(key);
    ASSERT_NE(set, nullptr);
    for (TTreeNode* n = f->tvw_emotionlist->Items()->GetFirstNode(); n != nullptr; n = n->getNextSibling()) {
      // Each tree node carries the address of its set, so nodes are matched by identity and not by
      // caption.
      if (n->Data != set) continue;
      f->tvw_emotionlist->SetSelected(n);
      // The handler is called directly after the selection is set, so the test does not depend on
      // a selection made in code raising the event.
      f->select_set(n, f->tvw_emotionlist);
      return;
    }
    FAIL() << "the set is not listed";
  }

  kvtest::TempDir dir_;
  FakeScreen screen_;
  std::unique_ptr<EmoticonWorld> world_;
  Recorder notify_;
};

// Every expected rectangle is centred on (23, 23). For 60 x 30 the width shrinks to 40 and the
// height to 20, giving left 23 - 20 = 3 and top 23 - 10 = 13. For 32 x 50 nothing shrinks, so the
// top becomes 23 - 25 = -2 and the picture reaches outside the cell.
TEST(EmoticonCell, PictureFitsTheCell) {
  struct Row {
    int w, h;
    TRect expected;
  } rows[] = {
      {60, 30, TRect(3, 13, 43, 33)},   // wider than 40: 40 x 20
      {50, 100, TRect(13, 3, 33, 43)},  // taller: 20 x 40
      {32, 50, TRect(7, -2, 39, 48)},   // 40 wide or less: its own size, even when taller
      {80, 80, TRect(3, 3, 43, 43)},
      {24, 24, TRect(11, 11, 35, 35)},
  };
  for (const Row& r : rows) {
    const TRect got = emoticon_cell_rect(r.w, r.h);
    EXPECT_EQ(got.Left, r.expected.Left) << r.w << "x" << r.h;
    EXPECT_EQ(got.Top, r.expected.Top) << r.w << "x" << r.h;
    EXPECT_EQ(got.Right, r.expected.Right) << r.w << "x" << r.h;
    EXPECT_EQ(got.Bottom, r.expected.Bottom) << r.w << "x" << r.h;
  }
}

// A name counts when it is a number, a dot and 1 to 31 further characters. The extension starts at
// the first dot, so "3.tar.gz" gives ".tar.gz", and a number too large for an int is refused
// instead of wrapping round.
TEST(EmoticonCell, FavouriteNames) {
  struct Row {
    const char* name;
    bool ok;
    int number;
    const char* ext;
  } rows[] = {
      {"0.gif", true, 0, ".gif"},
      {"12.png", true, 12, ".png"},
      {"3.tar.gz", true, 3, ".tar.gz"},
      {"smile.gif", false, 0, ""},
      {".gif", false, 0, ""},
      {"4", false, 0, ""},
      {"4.", false, 0, ""},
      {"5.abcdefghijklmnopqrstuvwxyz012345", false, 0, ""},  // 32 characters after the dot
      {"5.abcdefghijklmnopqrstuvwxyz01234", true, 5, ".abcdefghijklmnopqrstuvwxyz01234"},
      {"99999999999.gif", false, 0, ""},
  };
  for (const Row& r : rows) {
    tag_em_node node;
    EXPECT_EQ(parse_favorite_name(r.name, node), r.ok) << r.name;
    // The node is compared only for accepted names; what a refused name leaves in it is not part
    // of the contract tested here.
    if (r.ok) {
      EXPECT_EQ(node.number, r.number) << r.name;
      EXPECT_EQ(node.ext, r.ext) << r.name;
    }
  }
}

// A page holds 60 entries, so the rows sit on both sides of the boundary: 60 fill one page and 61
// need a second. The bar and its buttons exist only from two pages on, and an empty set has no
// page at all.
TEST_F(EmoticonPicker, PagesAndTheirBar) {
  struct Row {
    int entries;
    int pages;
    bool bar;
  } rows[] = {{0, 0, false}, {60, 1, false}, {61, 2, true}, {121, 3, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.entries);
    favourites(r.entries);
    std::unique_ptr<Tfrm_emotionsform> f(open());
    show(f.get(), u"favorite");
    EXPECT_EQ(f->page_count, r.pages);
    // isVisibleTo asks whether the bar would show if the picker did, so the result does not depend
    // on the picker being on screen.
    EXPECT_EQ(f->pbx_pageturn->isVisibleTo(f.get()), r.bar);
    ASSERT_EQ(static_cast<int>(f->page_buttons.size()), r.bar ? r.pages : 0);
    // The fixed positions hold for two buttons only: they start 6 pixels into the bar and stand 28
    // apart, hence 6 and 34.
    if (r.entries == 61) {
      const int left = f->pbx_pageturn->x();
      EXPECT_EQ(f->pbx_pageturn->width(), 64);
      EXPECT_EQ(left + 64, Tfrm_emotionsform::kGridLeft + Tfrm_emotionsform::kGridWidth) << "right edge on the grid's";
      EXPECT_EQ(f->page_buttons[0]->x(), left + 6);
      EXPECT_EQ(f->page_buttons[1]->x(), left + 34);
    }
  }
}

// Page indexes start at 0, so cell 30 of page 1 is number 60 + 30 = 90, the last one shown. Cell
// 31 would be number 91, which has no entry although the set counts 98.
TEST_F(EmoticonPicker, NoEntryFromNumber91) {
  std::unique_ptr<Tfrm_emotionsform> f(open());
  show(f.get(), u"default");
  ASSERT_EQ(f->page_count, 2) << "98 shipped emoticons";
  f->set_page(1);
  EXPECT_EQ(f->cell_number(30), 90);
  ASSERT_NE(f->cell_entry(30), nullptr);
  EXPECT_FALSE(f->cell_entry(30)->file.empty());
  EXPECT_EQ(f->cell_entry(31), nullptr) << "number 91 is never shown";
  // The cell without entry is entered first, while no preview has been filled; after cell 30 the
  // check for an empty preview would prove nothing.
  f->cell_mouse_enter(f->cells[31]);
  EXPECT_TRUE(g_gifform == nullptr || g_gifform->is_empty()) << "no preview for number 91";
  f->cell_mouse_enter(f->cells[30]);
  ASSERT_NE(g_gifform, nullptr);
  EXPECT_EQ(g_gifform->picture_path(), f->cell_entry(30)->file);
  EXPECT_TRUE(g_gifform->lbl_gif_caption->text().endsWith(QStringLiteral("  /cw"))) << "name and code";
}

TEST_F(EmoticonPicker, WhatAClickAnswers) {
  // Three entries are announced but only number 0 gets a file, so entry 1 exists without a
  // picture, which is the case the last row needs.
  favourites(3);
  world_->add_favorite(8, "0.gif");
  // favourites() had already read the pool before 0.gif was added, so it must be read again for
  // the picture to be found.
  world_->reload_pool(false);
  struct Row {
    const char* what;
    std::u16string key;
    int cell;
    UINT expected;  // 0: nothing, the picker stays open
  } rows[] = {
      {"default set: 2035 with the number", u"default", 5, KVM_EMOTICON_CHOSEN},
      {"default set, on an empty page cell: 2035 all the same", u"default", 59, KVM_EMOTICON_CHOSEN},
      {"another set: the picture path", u"cats", 1, KVM_EMOTICON_FILE},
      {"another set, a cell without entry: nothing", u"cats", 2, 0},
      {"favourites, an entry without picture: nothing", u"favorite", 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    notify_.got.clear();
    // A click that is answered closes the picker, which then deletes itself; the QPointer turns
    // null at that moment, where a unique_ptr would delete it a second time.
    QPointer<Tfrm_emotionsform> f(open());
    show(f, r.key);
    f->cell_click(f->cells[r.cell]);
    // Nothing is judged until the events have run, since the picker's own deletion is deferred.
    settle();
    if (r.expected == 0) {
      EXPECT_TRUE(notify_.got.empty());
      ASSERT_FALSE(f.isNull()) << "the picker stays open";
      // A picker left open by its row is closed here, so that each row starts with a single new
      // one.
      f->close_menu();
      settle();
      continue;
    }
    EXPECT_TRUE(f.isNull()) << "the picker closed";
    ASSERT_EQ(notify_.got.size(), 1u);
    EXPECT_EQ(notify_.got[0].msg, r.expected);
    if (r.expected == KVM_EMOTICON_CHOSEN) {
      // The number sent equals the cell index only because these rows click on the first page,
      // where the page adds nothing.
      EXPECT_EQ(notify_.got[0].wparam, static_cast<WPARAM>(r.cell));
    }
    if (r.expected == KVM_EMOTICON_FILE) {
      EXPECT_EQ(notify_.got[0].path, dir_.file("program/misc/emotions/Cats/1.png"));
    }
  }
}

// The numbers 0, 2 and 5 leave gaps on purpose. Deleting 2 leaves two pictures, which close up to
// 0 and 1, and the count written to the file follows the pictures left, not the 6 announced
// before.
TEST_F(EmoticonPicker, DeletingAFavouriteRenumbersTheRest) {
  world_->add_favorite(1, "0.gif");
  world_->add_favorite(2, "2.png");  // a GIF under a PNG name: read by content
  world_->add_favorite(3, "5.gif");
  // Not favourites of ours: left where they are.
  const std::string fav = world_->favorites();
  world_->add_favorite(4, "smile.gif");
  world_->add_favorite(4, "9.abcdefghijklmnopqrstuvwxyz0123456789");
  // A count of 6 covers numbers 0 to 5, so the picture under number 5 belongs to an entry and the
  // gaps become entries without one.
  favourites(6);
  std::unique_ptr<Tfrm_emotionsform> f(open());
  show(f.get(), u"favorite");
  ASSERT_NE(f->cell_entry(2), nullptr);
  ASSERT_EQ(f->cell_entry(2)->file, fav + "2.png");

  f->cell_right_click(f->cells[3], 0, 0);  // no picture under number 3: no menu
  EXPECT_EQ(f->menu_cell, nullptr);
  f->cell_right_click(f->cells[2], 0, 0);
  ASSERT_EQ(f->menu_cell, f->cells[2]);
  // The menu is hidden before the command's handler is called by hand; the handler still needs
  // `menu_cell`, which the right click set.
  f->ppm_favorite->hide();
  f->mmu_deleteClick(f->mmu_delete);

  EXPECT_TRUE(exists(fav + "0.gif"));
  EXPECT_TRUE(exists(fav + "1.gif")) << "5.gif became 1.gif";
  EXPECT_FALSE(exists(fav + "2.png"));
  EXPECT_FALSE(exists(fav + "5.gif"));
  EXPECT_TRUE(exists(fav + "smile.gif"));
  EXPECT_TRUE(exists(fav + "9.abcdefghijklmnopqrstuvwxyz0123456789"));
  EXPECT_TRUE(exists(fav + "icon.bmp"));
  Tfun_config_file ini(fav + "emotions.ini", true);
  EXPECT_EQ(ini.read_int(u"emotions", u"count", -1), 2);
  // The set is looked up again by key, because the reload may have replaced the object behind an
  // earlier pointer.
  EXPECT_EQ(g_emotions_pool->find_set(u"favorite")->count, 2) << "the favourites read again";
  EXPECT_EQ(f->current_set->key, u"favorite");
}

// Two files share number 0, so simply giving each its rank must not rename one over the other. The
// files are taken in ascending number, and between equal numbers the .gif keeps its place.
TEST_F(EmoticonPicker, RenumberingNeverReplacesAFile) {
  const std::string fav = world_->favorites();
  world_->add_favorite(1, "3.gif");
  world_->add_favorite(2, "0.gif");
  world_->add_favorite(3, "0.png");  // two files under number 0
  // The result is the number of favourites, 3, and not the highest old number plus one, which
  // would be 4.
  EXPECT_EQ(renumber_favorites(fav), 3);
  // 0.gif stays, 0.png becomes 1.png, 3.gif becomes 2.gif: every picture still there.
  EXPECT_TRUE(exists(fav + "0.gif"));
  EXPECT_TRUE(exists(fav + "1.png"));
  EXPECT_TRUE(exists(fav + "2.gif"));
  EXPECT_FALSE(exists(fav + "3.gif"));
}

TEST_F(EmoticonPicker, TheNextPickerOpensOnTheLastSetAndPage) {
  // With 61 favourites the set has a second page, so page 1 can be remembered for it.
  favourites(61);
  struct Row {
    std::u16string key;
    int page;
  } rows[] = {{u"favorite", 1}, {u"cats", 0}, {u"default", 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(QString::fromStdU16String(r.key).toStdString());
    QPointer<Tfrm_emotionsform> f(open());
    show(f, r.key);
    f->set_page(r.page);
    f->close_menu();
    // The first picker must be gone before the next opens, so that the second can only know the
    // set and page from what was stored.
    settle();
    ASSERT_TRUE(f.isNull());
    std::unique_ptr<Tfrm_emotionsform> next(open());
    ASSERT_NE(next->current_set, nullptr);
    EXPECT_EQ(next->current_set->key, r.key);
    EXPECT_EQ(next->current_page, r.page);
    ASSERT_NE(next->tvw_emotionlist->Selected(), nullptr);
    // The list's selection is checked as well as the current set, since the two are separate state
    // and could disagree.
    EXPECT_EQ(next->tvw_emotionlist->Selected()->Data, next->current_set);
  }
  // A remembered page past the set's last falls back to the first.
  g_optiondata->write_string("emotions", "which", u"cats");
  // The "cats" set has two entries and therefore only page 0, so page 4 lies past its end.
  g_optiondata->write_int("emotions", "page", 4);
  std::unique_ptr<Tfrm_emotionsform> f(open());
  EXPECT_EQ(f->current_page, 0);
  // A remembered set that is gone falls back to the first set.
  g_optiondata->write_string("emotions", "which", u"gone");
  std::unique_ptr<Tfrm_emotionsform> g(open());
  EXPECT_EQ(g->current_set->key, u"default");
}

// In this layout the list is hidden and a single button flips between the default set and the
// favourites. Clicking twice must lead back to where it started.
TEST_F(EmoticonPicker, CompactLayoutSwitchesDefaultAndFavourites) {
  favourites(2);
  std::unique_ptr<Tfrm_emotionsform> f(open(true));
  EXPECT_EQ(f->width(), Tfrm_emotionsform::kCompactWidth);
  EXPECT_FALSE(f->tvw_emotionlist->isVisibleTo(f.get()));
  EXPECT_TRUE(f->pbx_favorite->isVisibleTo(f.get()));
  // The button starts one pixel above the grid's lower edge, so their borders overlap instead of
  // doubling.
  EXPECT_EQ(f->pbx_favorite->y(), Tfrm_emotionsform::kGridTop + Tfrm_emotionsform::kGridHeight - 1);
  EXPECT_EQ(f->current_set->key, u"default");
  f->pbx_favoriteClick(f->pbx_favorite);
  EXPECT_EQ(f->current_set->key, u"favorite");
  f->pbx_favoriteClick(f->pbx_favorite);
  EXPECT_EQ(f->current_set->key, u"default");
}

TEST_F(EmoticonPicker, WithoutAnySetTheGridIsEmpty) {
  // The global must be set to null along with the delete, because the picker reads it when it is
  // created.
  delete g_emotions_pool;
  g_emotions_pool = nullptr;
  QPointer<Tfrm_emotionsform> f(open());
  EXPECT_EQ(f->current_set, nullptr);
  EXPECT_EQ(f->page_count, 0);
  // Painting, clicking and turning the wheel all run with no current set; getting through them
  // without a crash is part of the test.
  f->cells[0]->paint_now();
  f->cell_click(f->cells[0]);
  f->mouse_wheel(-120);
  settle();
  EXPECT_TRUE(notify_.got.empty());
  ASSERT_FALSE(f.isNull());
  // The click did not close this picker, so it is freed by hand, and before a new pool takes the
  // old one's place.
  delete f.data();
  // A pool that holds no set at all (no default set file) is no different.
  g_emotions_pool = new Tgui_emotions_pool(0);
  g_emotions_pool->load(dir_.file("nowhere"), "emotions.ini", false);
  std::unique_ptr<Tfrm_emotionsform> g(open());
  EXPECT_EQ(g->current_set, nullptr);
}

// The default set has two pages. A positive wheel step goes back and a negative one forward, and
// at either end the page stays put instead of wrapping round.
TEST_F(EmoticonPicker, WheelTurnsPagesWithinTheSet) {
  std::unique_ptr<Tfrm_emotionsform> f(open());
  show(f.get(), u"default");
  f->mouse_wheel(120);
  EXPECT_EQ(f->current_page, 0) << "no page before the first";
  f->mouse_wheel(-120);
  EXPECT_EQ(f->current_page, 1);
  f->mouse_wheel(-120);
  EXPECT_EQ(f->current_page, 1) << "no page after the last";
}

TEST_F(EmoticonPicker, OpenFolderCommands) {
  std::unique_ptr<Tfrm_emotionsform> f(open());
  std::u16string opened;
  // The hook replaces the real file manager and keeps a copy of the path, as the view is only good
  // for the call.
  f->explore_folder = [&](std::u16string_view folder) {
    opened = folder;
    return true;
  };
  f->set_list_right_click(5, 300);  // below the rows: no set
  f->ppm_favorite->hide();
  EXPECT_FALSE(f->mmu_opendir->Enabled);
  EXPECT_TRUE(f->mmu_openrootdir->Enabled);
  // Both menu items share this handler, and the sender decides the folder: the root item opens the
  // folder of all sets, the other one the selected set's.
  f->mmu_opendirClick(f->mmu_openrootdir);
  EXPECT_EQ(opened, QString::fromStdString(dir_.file("program/misc/emotions/")).toStdU16String());
  f->show_set(g_emotions_pool->find_set(u"favorite"), f->tvw_emotionlist);
  // Item 1 is the favourites, which take the second place right after the default set.
  f->tvw_emotionlist->SetSelected(f->tvw_emotionlist->Items()->Item(1));
  f->mmu_opendirClick(f->mmu_opendir);
  EXPECT_EQ(opened, QString::fromStdString(world_->favorites()).toStdU16String());
}

}  // namespace
}  // namespace kv
