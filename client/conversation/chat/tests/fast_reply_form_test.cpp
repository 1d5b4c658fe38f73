// The quick-reply dialog over a signed-in user's "fastreply" folder: which files are phrases,
// how much of a long one is read, the font a phrase opens in, what adding and deleting write, and
// which way of closing tells the main window.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPointer>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/conversation/chat/fast_reply_form.h"
#include "client/conversation/chat/shots/emoticon_world.h"
#include "client/foundation/config_file.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Keeps only the message numbers, which is enough to tell whether the main window was told of a
// change.
class Recorder : public TMsgWindow {
 public:
  std::vector<UINT> got;

 protected:
  void WndProc(TMessage& m) override { got.push_back(m.Msg); }
};

std::u16string face_of(const tag_font_data& f) { return std::u16string(f.name); }

// Runs the dialog against a real folder on disk. Tests write phrases first and then call open(),
// which builds the dialog and fills it; a phrase written later would need a new dialog to be
// listed.
class QuickReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    set_services_for_test(SystemServices{&screen_, nullptr, nullptr, &dialogs_, nullptr});
    world_ = std::make_unique<EmoticonWorld>(build_program_folder(), dir_.file("appdata"));
    // The phrase folder belongs to the signed-in user, so it is asked for only after the world has
    // signed one in.
    folder_ = Tfrm_fastreform::folder();
    ini_ = folder_ + "fontfmt.ini";
  }
  void TearDown() override {
    // Dialogs waiting for deletion are freed while the world and the faked services they may use
    // still exist.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    world_.reset();
    restore_real_services();
  }
  void write(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(write_file_atomic(folder_ + name, bytes));
  }
  Tfrm_fastreform* open() {
    Tfrm_fastreform* f = create_form<Tfrm_fastreform>(notify_.Handle());
    // FormShow is called by hand, so the list is filled without putting the dialog on screen.
    f->FormShow(f);
    return f;
  }
  // The rows' texts.
  std::vector<std::string> rows(Tfrm_fastreform* f) {
    std::vector<std::string> out;
    for (int i = 0; i < f->lbx_replylist->count(); ++i) out.push_back(f->lbx_replylist->item(i)->text().toStdString());
    return out;
  }
  // Counts every plain file, fontfmt.ini included, so 0 means that neither a phrase nor a font was
  // written.
  size_t files() const { return QDir(QString::fromStdString(folder_)).entryList(QDir::Files).size(); }

  kvtest::TempDir dir_;
  FakeScreen screen_;
  FakeDialogs dialogs_;
  Recorder notify_;
  std::unique_ptr<EmoticonWorld> world_;
  std::string folder_, ini_;
  Trhv_edit ops_;
};

TEST_F(QuickReplies, WhichFilesArePhrases) {
  write("a.txt", "first");
  // One byte over the limit, so the row must come out one character shorter than the file.
  write("b.txt", std::string(4097, 'x'));
  write("c.txt", "");                      // nothing to show
  write("fontfmt.ini", "[a]\nfont=x\n");   // the fonts, in any case of the name
  write("FontFmt.INI", "[b]\nfont=y\n");
  write("d.note", "any other file is a phrase");
  // A folder with a phrase-like name must not be listed, as only plain files count.
  QDir().mkpath(QString::fromStdString(folder_ + "sub.txt"));
  std::unique_ptr<Tfrm_fastreform> f(open());
  const std::vector<std::string> got = rows(f.get());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], std::string(4096, 'x')) << "only the first 4096 bytes are read";
  EXPECT_EQ(got[2], "any other file is a phrase");
  EXPECT_EQ(f->lbx_replylist->currentRow(), 0) << "the first phrase chosen at opening";
}

TEST_F(QuickReplies, ALongPhraseIsNotCutInsideACharacter) {
  // 4095 bytes plus a two-byte character make 4097. The cut at 4096 falls between its two bytes,
  // and the half left over must be dropped, which leaves 4095 characters.
  write("a.txt", std::string(4095, 'x') + "\xC3\xA9");  // "é" across the 4096-byte cut
  std::unique_ptr<Tfrm_fastreform> f(open());
  ASSERT_EQ(f->lbx_replylist->count(), 1);
  EXPECT_EQ(f->lbx_replylist->item(0)->text(), QString(4095, QLatin1Char('x')));
}

TEST_F(QuickReplies, APhraseOpensInItsOwnFontOrTheDefault) {
  write("a.txt", "with font");
  write("b.txt", "without");
  // The section is the phrase's file name without its extension, so "a" gives a.txt its font while
  // b.txt stays without one.
  Tfun_config_file_sdk(ini_).write_string(u"a", u"font", u"Serif Face^-20^255^0^0^1^0^1^|");
  std::unique_ptr<Tfrm_fastreform> f(open());
  tag_font_data font{};
  ops_.get_font(f->rhv_edit, font);
  EXPECT_EQ(face_of(font), u"Serif Face");
  EXPECT_EQ(font.size, -20);
  EXPECT_TRUE(font.italic);
  f->lbx_replylist->setCurrentRow(1);
  tag_font_data def{};
  ops_.get_font(f->rhv_edit, def);
  // The configuration store's default font, or the client's default spec without one.
  tag_font_data expected{};
  // The expected font is worked out the way the dialog should choose it, so the test holds whether
  // or not the store has a default font.
  if (g_optiondata->get_default_font() != nullptr) {
    expected = *g_optiondata->get_default_font();
  } else {
    ASSERT_TRUE(parse_font_spec_wide(kDefaultFontSpec, expected));
  }
  EXPECT_EQ(face_of(def), face_of(expected));
  EXPECT_EQ(def.size, expected.size);
  // The first phrase was italic, so this also shows that its font does not carry over to the next
  // one.
  EXPECT_FALSE(def.italic);
}

TEST_F(QuickReplies, AddingWritesThePhraseAndItsFont) {
  std::unique_ptr<Tfrm_fastreform> f(open());
  // The first click comes with an empty editor and must leave no file and no message box; the
  // single box counted further down therefore belongs to the second click.
  f->but_addClick(f->but_add);
  EXPECT_EQ(files(), 0u) << "an empty editor writes nothing";
  EXPECT_TRUE(dialogs_.boxes.empty());

  ops_.insert_text_with_emoticons(f->rhv_edit, u"see you /dm", true);
  f->but_addClick(f->but_add);
  ASSERT_EQ(f->lbx_replylist->count(), 1);
  EXPECT_EQ(f->lbx_replylist->item(0)->text(), QStringLiteral("see you /dm"));
  EXPECT_TRUE(ops_.is_empty(f->rhv_edit)) << "the editor is cleared";
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].caption, QStringLiteral("Korvu"));
  const QStringList txt = QDir(QString::fromStdString(folder_)).entryList({QStringLiteral("*.txt")}, QDir::Files);
  ASSERT_EQ(txt.size(), 1);
  std::string bytes;
  ASSERT_TRUE(read_file(folder_ + txt[0].toStdString(), bytes));
  EXPECT_EQ(bytes, "see you /dm");
  std::u16string spec;
  // The new phrase's file name is not known beforehand, so it is taken from the folder, and its
  // base name is the section that holds the font.
  Tfun_config_file_sdk(ini_).read_string(QFileInfo(txt[0]).completeBaseName().toStdU16String(), u"font", spec, 260);
  EXPECT_TRUE(spec.ends_with(u"^|")) << "the phrase's font spec";

  // The next opening lists it, and deleting takes file and font away.
  f.reset();
  // A new dialog is opened so that the row comes from the disk and not from what the first dialog
  // still held.
  std::unique_ptr<Tfrm_fastreform> g(open());
  ASSERT_EQ(g->lbx_replylist->count(), 1);
  g->but_delClick(g->but_del);
  EXPECT_EQ(g->lbx_replylist->count(), 0);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(folder_) + txt[0]));
  // Emptied first, so that the spec read before the deletion cannot be mistaken for one still in
  // the file.
  spec.clear();
  Tfun_config_file_sdk(ini_).read_string(QFileInfo(txt[0]).completeBaseName().toStdU16String(), u"font", spec, 260);
  EXPECT_TRUE(spec.empty());
}

TEST_F(QuickReplies, OnlyTheCancelButtonRebuildsTheMenu) {
  struct Row {
    const char* what;
    bool cancel_button;
    bool rebuilt;
  } rows[] = {{"the title bar's close", false, false}, {"the cancel button", true, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    notify_.got.clear();
    QPointer<Tfrm_fastreform> f(open());
    // open() does not set the global, so the test does; otherwise the later check that closing
    // clears it would pass for nothing.
    g_fastreform = f;
    if (r.cancel_button) {
      f->but_cancelClick(f->but_cancel);
    } else {
      f->Close();
    }
    // Deferred deletions are sent inside the wait, because processing events alone would not free
    // the dialog and the pointer would never turn null.
    kv_test::pump_until([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return f.isNull();
    });
    ASSERT_TRUE(f.isNull()) << "the dialog closed and freed itself";
    EXPECT_EQ(g_fastreform, nullptr);
    // One more round of events lets a message posted during the closing reach the recorder before
    // it is searched.
    QCoreApplication::processEvents();
    const bool told = std::find(notify_.got.begin(), notify_.got.end(), KVM_FAST_REPLIES_CHANGED) != notify_.got.end();
    EXPECT_EQ(told, r.rebuilt);
  }
}

TEST_F(QuickReplies, AChosenEmoticonGoesIntoTheEditor) {
  std::unique_ptr<Tfrm_fastreform> f(open());
  // Perform delivers the message straight to the dialog, as the picker would for emoticon 8, so no
  // event loop is needed before reading the text.
  f->Perform(KVM_EMOTICON_CHOSEN, 8, 0);
  std::u16string text;
  ops_.get_message_text(f->rhv_edit, text, 100);
  EXPECT_EQ(text, u"/hm") << "emoticon 8 written as its code";
}

TEST_F(QuickReplies, TheEditorKeepsAtMost512Characters) {
  std::unique_ptr<Tfrm_fastreform> f(open());
  ops_.insert_text_with_emoticons(f->rhv_edit, std::u16string(600, u'y'), true);
  std::u16string text;
  // The read allows 4096 characters, far above 512, so the limit found is the editor's own and not
  // that of the read.
  ops_.get_message_text(f->rhv_edit, text, 4096);
  EXPECT_EQ(text.size(), 512u);
}

}  // namespace
}  // namespace kv
