// The form registry, names, waiting, picture files, window shapes, file versions and the
// start-up entry of the common window services.
#include <gtest/gtest.h>

#include <QFile>
#include <QDir>
#include <QPointer>
#include <QRegion>

#include <cstdlib>
#include <memory>
#include <string>

#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/tests/test_app.h"
#include "korvu_version.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// A form that counts its closes and can refuse one. The class name is part of the tests:
// activate_form compares it with the text passed in, so a rename must be made in those strings
// too.
class Tfrm_messageform : public TForm {
 public:
  int close_count = 0;
  bool reshow_on_close = false;  // a close that keeps the window open
  // Refusing alone would not be enough here: close_forms_by_id has already hidden the window and
  // judges by visibility, so the form must show itself again to count as still open.
  void FormCloseQuery(TObject*, bool& CanClose) override {
    if (reshow_on_close) {
      Show();
      CanClose = false;
    }
  }
  void FormClose(TObject*, TCloseAction&) override { ++close_count; }
};

// A second class, so that a match by kind can be told from a match by class name.
class Tfrm_informationform : public TForm {};

class VclCommonTest : public ::testing::Test {
 protected:
  // Runs before the test body, because Qt widgets cannot be built without an application object.
  void SetUp() override {
    kv_test::core_app();
    set_ui_quitting(false);
  }
  // A new fixture is built for each test, so the registry starts empty. It outlives the forms
  // local to a test body; its destructor deletes the entries and does not touch the forms.
  Tfun_vclcommon vcl;
};

// The rows build on each other and must keep their order. The list goes [a], [a, a], [b, a, a],
// [b, a], stays the same for the wrong kind, and ends as [b].
TEST_F(VclCommonTest, RegisteringTwiceGivesTwoEntriesAndOneUnregisterRemovesOne) {
  Tfrm_messageform a, b;
  struct Row {
    const char* name;
    std::function<void()> act;
    size_t expect_size;
    TForm* expect_front;
  };
  const Row rows[] = {
      {"first registration", [&] { vcl.register_form(kFormKindChat, &a, false); }, 1, &a},
      {"same form again", [&] { vcl.register_form(kFormKindChat, &a, false); }, 2, &a},
      {"at the front", [&] { vcl.register_form(kFormKindHistory, &b, true); }, 3, &b},
      {"one unregister", [&] { vcl.unregister_form(kFormKindChat, &a); }, 2, &b},
      {"wrong kind removes nothing", [&] { vcl.unregister_form(kFormKindOther, &b); }, 2, &b},
      {"second unregister", [&] { vcl.unregister_form(kFormKindChat, &a); }, 1, &b},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.act();
    // ASSERT, not EXPECT: front() on the next line needs a list that is not empty.
    ASSERT_EQ(vcl.get_form_list().size(), row.expect_size);
    EXPECT_EQ(vcl.get_form_list().front()->form, row.expect_front);
  }
}

TEST_F(VclCommonTest, ActivateFormMatchesKindAndClassName) {
  Tfrm_messageform chat1, chat2;
  Tfrm_informationform info;
  vcl.register_form(kFormKindChat, &chat1, false);
  vcl.register_form(kFormKindChat, &chat2, false);
  vcl.register_form(kFormKindInformation, &info, false);
  struct Row {
    const char* name;
    uint32_t kind;
    QString cls;
    bool expect;
    bool chats_shown;
  };
  // The matching row comes last, since nothing in the loop hides the chat windows again once they
  // are shown.
  const Row rows[] = {
      {"empty class name matches nothing", kFormKindChat, QString(), false, false},
      {"other class of the kind", kFormKindChat, QStringLiteral("Tfrm_informationform"), false, false},
      {"class under another kind", kFormKindInformation, QStringLiteral("Tfrm_messageform"), false, false},
      {"two chat windows both activated", kFormKindChat, QStringLiteral("Tfrm_messageform"), true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(vcl.activate_form(row.kind, row.cls), row.expect);
    EXPECT_EQ(chat1.isVisible(), row.chats_shown);
    EXPECT_EQ(chat2.isVisible(), row.chats_shown);
  }
  // Taken out while the forms still exist, so that the registry is not left with pointers to dead
  // forms.
  vcl.unregister_form(kFormKindChat, &chat1);
  vcl.unregister_form(kFormKindChat, &chat2);
  vcl.unregister_form(kFormKindInformation, &info);
}

// Only the first window goes through Close(), so only its FormClose runs; the others are merely
// hidden. With no window of the kind there is nothing to close, which counts as success.
TEST_F(VclCommonTest, CloseFormsByIdHidesAllAndClosesOnlyTheFirst) {
  struct Row {
    const char* name;
    int chats;
    bool first_keeps_open;
    bool expect;
  };
  const Row rows[] = {
      {"three chat windows", 3, false, true},
      {"no window of the kind", 0, false, true},
      {"first window stays open", 2, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<Tfrm_messageform>> chats;
    Tfrm_informationform info;
    info.Show();
    vcl.register_form(kFormKindInformation, &info, false);
    for (int i = 0; i < row.chats; ++i) {
      chats.push_back(std::make_unique<Tfrm_messageform>());
      chats.back()->Show();
      vcl.register_form(kFormKindChat, chats.back().get(), false);
    }
    // chats[0] was registered first among the chats, so it is the one that close_forms_by_id
    // closes.
    if (row.chats > 0) chats[0]->reshow_on_close = row.first_keeps_open;
    EXPECT_EQ(vcl.close_forms_by_id(kFormKindChat), row.expect);
    for (int i = 0; i < row.chats; ++i) {
      // Three chats give the counts 1, 0, 0. When the first refuses, FormCloseQuery stops the
      // close before FormClose, and both counts stay 0.
      EXPECT_EQ(chats[static_cast<size_t>(i)]->close_count, i == 0 && !row.first_keeps_open ? 1 : 0);
      // The first window is left out because in the refusing row it is visible again.
      if (i > 0) {
        EXPECT_FALSE(chats[static_cast<size_t>(i)]->isVisible());
      }
    }
    EXPECT_TRUE(info.isVisible());  // another kind is left alone
    // vcl lives on into the next row while chats is freed at the end of this one; an entry left
    // behind would make the next close call reach a deleted form.
    for (auto& c : chats) vcl.unregister_form(kFormKindChat, c.get());
    vcl.unregister_form(kFormKindInformation, &info);
  }
}

TEST_F(VclCommonTest, CloseAllFormsClosesEachEvenWhenOneFreesAnother) {
  // The first form's close frees the third: the registry must not touch it afterwards.
  class Tfrm_freeing : public Tfrm_messageform {
   public:
    Tfun_vclcommon* reg = nullptr;
    Tfrm_messageform* victim = nullptr;
    // Runs inside close_all_forms, which still holds lock_, so unregister_form must be able to
    // enter the lock again on the same thread. The entry is removed before the form is deleted,
    // and victim is cleared so that another close cannot delete it twice.
    void FormClose(TObject* s, TCloseAction& a) override {
      Tfrm_messageform::FormClose(s, a);
      if (victim != nullptr) {
        reg->unregister_form(kFormKindOther, victim);
        delete victim;
        victim = nullptr;
      }
    }
  };
  // On the heap, because the first form's handler deletes the third; a local could not be deleted
  // that way.
  auto* first = new Tfrm_freeing();
  auto* second = new Tfrm_messageform();
  auto* third = new Tfrm_messageform();
  // Turns null by itself when the form is destroyed, so the test can ask about the third form
  // without touching freed memory.
  QPointer<Tfrm_messageform> third_alive(third);
  first->reg = &vcl;
  first->victim = third;
  // The order of registration is the order of closing: the first form must close before the third
  // has its turn.
  for (TForm* f : {static_cast<TForm*>(first), static_cast<TForm*>(second), static_cast<TForm*>(third)}) {
    f->Show();
    vcl.register_form(kFormKindOther, f, false);
  }
  vcl.close_all_forms();
  EXPECT_EQ(first->close_count, 1);
  EXPECT_EQ(second->close_count, 1);
  EXPECT_TRUE(third_alive.isNull());
  EXPECT_FALSE(first->isVisible());
  EXPECT_FALSE(second->isVisible());
  // The third form is missing here because the handler has already unregistered and deleted it.
  vcl.unregister_form(kFormKindOther, first);
  vcl.unregister_form(kFormKindOther, second);
  delete first;
  delete second;
}

struct NameRow {
  const char* text;
  bool valid;
};

// An empty name passes because it holds no forbidden character, and text outside ASCII passes too.
// The other rows put one forbidden character between harmless ones.
TEST_F(VclCommonTest, ValidNamesHoldNoForbiddenCharacter) {
  const NameRow rows[] = {
      {"", true},          {"Sales team", true}, {"销售部", true}, {"a,b", false}, {"a*b", false},
      {"a~b", false},      {"a`b", false},       {"a|b", false},  {"a\"b", false}, {"it's", false},
  };
  for (const NameRow& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(vcl.is_valid_name(QString::fromUtf8(row.text)), row.valid);
  }
}

// 0 is raised to 1 ms by delay, hence the expected minimum of 1. There is no upper limit, since
// event handling and sleeping may take longer than asked.
TEST_F(VclCommonTest, DelayWaitsAtLeastTheGivenTime) {
  for (uint32_t ms : {0u, 100u}) {
    uint64_t start = get_tick_count64();
    vcl.delay(ms);
    EXPECT_GE(get_tick_count64() - start, ms == 0 ? 1u : ms);
  }
}

// The test program itself serves as the file with a version, so it has to be built with the
// numbers from korvu_version.h.
TEST_F(VclCommonTest, FileVersionInTwoOrFourParts) {
  std::string self = module_path();
  struct Row {
    const char* name;
    std::string path;
    bool four;
    bool ok;
    std::string expect;
  };
  // Built from the version macros, so that a new version number needs no change here.
  const std::string two = std::to_string(KORVU_VERSION_MAJOR) + "." + std::to_string(KORVU_VERSION_MINOR);
  const Row rows[] = {
      {"two parts", self, false, true, two},
      {"four parts", self, true, true, KORVU_VERSION_TEXT},
      {"file without a version", "/etc/hostname", false, false, ""},
      {"missing file", "/nonexistent/korvu", false, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string ansi;
    std::u16string wide;
    EXPECT_EQ(vcl.get_file_version(row.path, row.four, &ansi, &wide), row.ok);
    // On failure get_file_version leaves both texts untouched, so there is nothing to compare.
    if (row.ok) {
      EXPECT_EQ(ansi, row.expect);
      EXPECT_EQ(QString::fromStdU16String(wide).toStdString(), row.expect);
    }
  }
}

TEST_F(VclCommonTest, StartupEntryWrittenAndRemoved) {
  const kvtest::TempDir temp_folder_dir("kvautostart");
  const std::string& temp_folder = temp_folder_dir.path();
  ASSERT_FALSE(temp_folder.empty());
  const char* tmpl = temp_folder.c_str();
  // Must be set before the first call: startup_entry_path reads it each time, and without it the
  // entry would go to the user's own configuration folder.
  qputenv("XDG_CONFIG_HOME", tmpl);
  const QString path = QString::fromUtf8(tmpl) + QStringLiteral("/autostart/Korvu.desktop");
  EXPECT_EQ(Tfun_vclcommon::startup_entry_path(QStringLiteral("Korvu")), path);

  struct Row {
    const char* name;
    QString entry;
    bool on;
    QString args;
    bool ok;
    bool exists_after;
  };
  // The rows depend on their order: the second overwrites the first one's file, the third removes
  // it, and the fourth finds nothing to remove and still succeeds.
  const Row rows[] = {
      {"switched on", QStringLiteral("Korvu"), true, QString(), true, true},
      {"switched on again with an argument", QStringLiteral("Korvu"), true, QStringLiteral("-tray \"$x\""), true, true},
      {"switched off", QStringLiteral("Korvu"), false, QString(), true, false},
      {"switched off when already off", QStringLiteral("Korvu"), false, QString(), true, false},
      {"a name with a folder is refused", QStringLiteral("../Korvu"), true, QString(), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The description holds a line break. It must end up as the single line "Comment=Korvu
    // Hidden=true", not as a key of its own.
    EXPECT_EQ(vcl.set_startup_shortcut(row.entry, row.on, QStringLiteral("Korvu\nHidden=true"), row.args,
                                       QStringLiteral("/opt/korvu")),
              row.ok);
    EXPECT_EQ(QFile::exists(path), row.exists_after);
    if (row.exists_after) {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      QString text = QString::fromUtf8(f.readAll());
      EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
      EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"") + QString::fromStdString(module_path()) + "\""));
      EXPECT_TRUE(text.contains(QStringLiteral("Path=/opt/korvu\n")));
      EXPECT_FALSE(text.contains(QStringLiteral("\nHidden=true")));  // no key smuggled in
      // The whole argument text is one quoted argument. Quotes and $ get a backslash, and the
      // file's escaping doubles it, so "$x" with its quotes is stored as \\"\\$x\\".
      if (!row.args.isEmpty()) {
        EXPECT_TRUE(text.contains(QStringLiteral("\"-tray \\\\\"\\\\$x\\\\\"\"")));
      }
    }
  }
  // Where "../Korvu" would have landed: one level above the autostart folder.
  EXPECT_FALSE(QFile::exists(QString::fromUtf8(tmpl) + QStringLiteral("/Korvu.desktop")));
  QDir(QString::fromUtf8(tmpl)).removeRecursively();
}

TEST_F(VclCommonTest, RoundRegionAndPictureFiles) {
  Tfrm_messageform form;
  // The size is fixed first because the mask is computed from the form's size at the time of the
  // call.
  form.resize(100, 60);
  form.Show();
  struct Row {
    const char* name;
    int corner;
    bool corner_inside;
  };
  const Row rows[] = {{"rounded corners", 20, false}, {"plain rectangle", 0, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A corner of 20 means a radius of 10, which cuts off the point (0, 0); the centre (50, 30) is
    // inside either way.
    vcl.set_round_region(&form, row.corner);
    QRegion mask = form.mask();
    EXPECT_TRUE(mask.contains(QPoint(50, 30)));
    EXPECT_EQ(mask.contains(QPoint(0, 0)), row.corner_inside);
  }

  const kvtest::TempDir temp_folder_dir("kvpicture");
  const std::string& temp_folder = temp_folder_dir.path();
  ASSERT_FALSE(temp_folder.empty());
  const char* tmpl = temp_folder.c_str();
  TBitmap pic(8, 4);
  pic.Canvas()->SetPixel(3, 2, clRed);
  // The suffix selects the format. PNG is lossless, so the pixel must come back in exactly the
  // same colour.
  const QString png = QString::fromUtf8(tmpl) + QStringLiteral("/p.png");
  ASSERT_TRUE(vcl.save_object_to_file(&pic, png));
  TBitmap back;
  ASSERT_TRUE(vcl.load_object_from_file(&back, png));
  EXPECT_EQ(back.Width(), 8);
  EXPECT_EQ(back.Canvas()->Pixel(3, 2), clRed);
  EXPECT_FALSE(vcl.load_object_from_file(&back, QString::fromUtf8(tmpl) + QStringLiteral("/missing.png")));
  QDir(QString::fromUtf8(tmpl)).removeRecursively();

  // Left equals right, so the width is 0 and no bitmap is made.
  EXPECT_EQ(vcl.capture_screen_rect(RECT{10, 10, 10, 50}), nullptr);  // empty
  // The caller owns the returned bitmap. Left and top are raised from -5 to 0, which leaves 20 by
  // 10, provided the screen is at least that large.
  std::unique_ptr<TBitmap> shot(vcl.capture_screen_rect(RECT{-5, -5, 20, 10}));
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->Width(), 20);  // clipped at the screen's left and top edges
  EXPECT_EQ(shot->Height(), 10);
}

}  // namespace
}  // namespace kv
