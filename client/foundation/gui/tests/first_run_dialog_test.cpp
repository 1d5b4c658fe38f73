// The first-run dialog offscreen with the dialog fakes: what OK writes for each choice and where
// the stores then go, the third choice's refusals, a korvu.ini that cannot be written, the folder
// picker, Escape, and the dialog coming back until a choice is saved.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>

#include <memory>
#include <string>

#include "client/foundation/gui/first_run_dialog.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/tests/test_support.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/skin/skinres.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {
namespace {

using kvtest::TempDir;

// The client's globals the dialog reads, over a temporary program and per-user folder, with the
// English texts, the default skin and the dialog fakes.
class FirstRun : public ::testing::Test {
 protected:
  // The order matters: the folders exist before the options are built over them, and each global
  // is set once its object is ready. A failed assertion here skips the test body, but TearDown
  // still runs.
  void SetUp() override {
    kv_test::core_app();
    program = dir.sub("program");
    appdata = dir.sub("home/Korvu");
    make_dirs(program);
    make_dirs(appdata);
    options = std::make_unique<Tfun_optiondata>(program, appdata);
    g_optiondata = options.get();
    texts.set_lang_dir(std::string(KV_SOURCE_LANG_DIR) + "1033/");
    ASSERT_TRUE(texts.load_language_file());
    g_langres = &texts;
    skin.set_folder(KV_SOURCE_SKIN_DIR);
    ASSERT_TRUE(skin.load_skin());
    g_skinres = &skin;
    set_services_for_test(SystemServices{&screen, nullptr, nullptr, &dialogs, nullptr});
  }
  // A dialog that a test left open is deleted first, while the texts, skin, options and fakes it
  // may use are still in place.
  void TearDown() override {
    if (g_initform != nullptr) delete g_initform;
    restore_real_services();
    g_skinres = nullptr;
    g_langres = nullptr;
    g_optiondata = nullptr;
  }

  // The choice is stored in the per-user folder, not beside the program.
  std::string ini() const { return join_path(appdata, "korvu.ini"); }
  // Looks the expected wording up by key in the loaded texts, so the tests do not repeat it. A
  // missing key gives an empty string.
  static std::string text(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)).toStdString(); }
  // Closes by Escape or OK run their course (the dialog frees itself later).
  static bool closed(const QPointer<Tfrm_initform>& form) {
    // The dialog is freed by a deferred delete, which Qt can hold back while events are merely
    // pumped, so those are sent explicitly. The QPointer turns null once the form is really gone.
    return kv_test::pump_until([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return form.isNull();
    });
  }
  // Sent to a child on purpose where the test does so: a key press that a widget ignores passes on
  // to its parent.
  static void press_escape(QWidget* target) {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &key);
  }

  // Declared first, so it is destroyed last, after the members that work with paths inside it.
  TempDir dir;
  std::string program, appdata;
  std::unique_ptr<Tfun_optiondata> options;
  Tres_langres texts;
  Tres_skinres skin;
  FakeScreen screen;
  FakeDialogs dialogs;
};

// Permission bits without the file type: a folder's 040700 becomes 0700. A path that cannot be
// read gives -1, which matches no mode.
int mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(FirstRun, OkWritesTheChoiceAndTheStoresGoWhereItSays) {
  struct Row {
    const char* what;
    int choice;      // 1, 2 or 3 (3 through the folder picker)
    // One less than the choice: 1, 2 and 3 are stored as 0, 1 and 2.
    int type;        // "dir"/"type" written
    bool dir_key;    // "dir"/"dir" written
  } rows[] = {
      {"the program folder means the per-user folder", 1, 0, false},
      {"the personal folder", 2, 1, false},
      {"a chosen folder, used as chosen", 3, 2, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ::unlink(ini().c_str());
    // The file of the previous row has just been removed; reloading makes the options forget that
    // choice too. Otherwise no dialog would be shown for this row.
    options->load_data_dir();
    const std::string chosen = dir.sub(std::string("chosen") + std::to_string(r.choice));
    make_dirs(chosen);
    QPointer<Tfrm_initform> form = show_first_run_dialog();
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->ckb_dir1->Checked) << "the first choice is checked at start";
    EXPECT_TRUE(form->ckb_dir1->isEnabled());
    EXPECT_EQ(form->lbl_dir1->Caption.get().toStdString(), join_path(appdata, "users/"));
    EXPECT_EQ(form->lbl_dir2->Caption.get().toStdString(), join_path(appdata, "users/"));
    if (r.choice == 2) form->ckb_dir2->Checked = true;
    if (r.choice == 3) {
      form->ckb_dir2->Checked = true;  // another choice before the picker
      dialogs.next_path = QString::fromStdString(chosen);
      form->but_browse->Click();
      // Cleared once the click has used it, as an empty path stands for a cancelled picker.
      dialogs.next_path.clear();
      EXPECT_TRUE(form->ckb_dir3->Checked) << "a picked folder checks the third choice";
      EXPECT_FALSE(form->ckb_dir2->Checked);
      EXPECT_EQ(form->edt_dir3->Text.get().toStdString(), chosen);
    }
    form->but_ok->Click();
    EXPECT_TRUE(closed(form));
    EXPECT_EQ(g_initform, nullptr);
    EXPECT_TRUE(dialogs.boxes.empty());

    // The default of -1 is none of the stored types, so a missing key cannot pass for a choice.
    EXPECT_EQ(profile_get_int(ini(), "dir", "type", -1), r.type);
    bool has_dir = false;
    // The section is searched for the key itself, which tells an absent "dir" from one stored with
    // an empty value.
    for (const auto& kv : profile_section(ini(), "dir")) has_dir |= kv.first == "dir";
    EXPECT_EQ(has_dir, r.dir_key);
    if (r.dir_key) {
      EXPECT_EQ(profile_get_string(ini(), "dir", "dir"), chosen);
    }

    // Choices 1 and 2 both end in the per-user folder's users/; choice 3 gets a users/ folder
    // inside the picked one.
    const std::string stores = r.choice == 3 ? chosen + "/users/" : join_path(appdata, "users/");
    EXPECT_EQ(options->data_dir(), stores);
    // Open to the owner alone.
    EXPECT_EQ(mode_of(stores), 0700);
    EXPECT_FALSE(dir_exists(join_path(program, "users"))) << "nothing in the program folder";
    // A fresh start reads the same choice and shows no dialog.
    EXPECT_EQ(Tfun_optiondata(program, appdata).data_dir(), stores);
    EXPECT_EQ(show_first_run_dialog(), nullptr);
  }
}

// The dialog stays open from row to row, and showing it again hands back the same form, so each
// round clears the recorded boxes and sets the choice and the folder anew.
TEST_F(FirstRun, AThirdChoiceThatCannotBeUsedKeepsTheDialog) {
  struct Row {
    const char* what;
    std::string folder;  // put into edt_dir3
    const char* message;
  } rows[] = {
      {"nothing chosen", "", "initform_msgbox1"},
      {"a folder that does not exist", dir.sub("gone/away"), "initform_msgbox2"},
      {"a name with a line break cannot be stored", dir.sub("two\nlines"), "initform_msgbox4"},
      {"a folder where the data folder cannot be made", dir.sub("blocked"), "initform_msgbox4"},
  };
  // A plain file named users stands where the data folder would have to be made, so creating it
  // fails although the chosen folder exists.
  make_dirs(dir.sub("blocked"));
  ASSERT_TRUE(kvtest::write_bytes(dir.sub("blocked/users"), "a file in the way"));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    dialogs.boxes.clear();
    // The folder with the line break really exists, so its refusal comes from the name and not
    // from the "does not exist" case, which has another message.
    if (r.folder.find('\n') != std::string::npos) make_dirs(r.folder);
    QPointer<Tfrm_initform> form = show_first_run_dialog();
    ASSERT_NE(form, nullptr);
    form->ckb_dir3->Checked = true;
    form->edt_dir3->Text = QString::fromStdString(r.folder);
    form->but_ok->Click();
    // Gives a close that was only queued the chance to happen before the form is expected to be
    // open.
    QCoreApplication::processEvents();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text.toStdString(), text(r.message));
    // Without this, a message key missing from the texts would compare empty with empty and pass.
    EXPECT_FALSE(dialogs.boxes[0].text.isEmpty());
    EXPECT_EQ(dialogs.boxes[0].caption, QStringLiteral("Korvu"));
    EXPECT_EQ(dialogs.boxes[0].flags, MB_OK | MB_ICONINFORMATION);
    EXPECT_FALSE(form.isNull());
    EXPECT_TRUE(form->isVisible());
    EXPECT_FALSE(file_exists(ini()));
  }
}

TEST_F(FirstRun, AKorvuIniThatCannotBeWrittenGetsAMessage) {
  struct Row {
    const char* what;
    // Run after the dialog is up and before OK, so it is the saving that meets the obstacle.
    std::function<void()> spoil;
  } rows[] = {
      {"korvu.ini is a folder", [&] { make_dirs(ini()); }},
      {"the per-user folder is a file", [&] {
         // The row before left a folder named korvu.ini in here, so the whole per-user folder goes
         // before a file takes its path.
         Tfun_commoncc::delete_directory(kvtest::u16(appdata), 0);
         ASSERT_TRUE(kvtest::write_bytes(appdata, "x"));
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    dialogs.boxes.clear();
    // Made directly and registered by hand, so that the form appears whatever state the stored
    // choice is in.
    auto* form = create_form<Tfrm_initform>();
    QPointer<Tfrm_initform> alive = form;
    g_initform = form;
    form->Show();
    r.spoil();
    form->ckb_dir2->Checked = true;
    form->but_ok->Click();
    QCoreApplication::processEvents();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text.toStdString(), text("initform_msgbox4"));
    EXPECT_FALSE(alive.isNull());
    EXPECT_TRUE(form->isVisible()) << "the dialog stays open";
    // Deleted at once, without the deferred route of a normal close; the form's destructor has to
    // clear g_initform itself.
    delete form;
    EXPECT_EQ(g_initform, nullptr);
  }
}

TEST_F(FirstRun, EscapeWritesNothingAndTheDialogComesBack) {
  QPointer<Tfrm_initform> form = show_first_run_dialog();
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(show_first_run_dialog(), form.data()) << "one dialog at a time";
  // Cancelling the picker changes nothing.
  form->but_browse->Click();
  EXPECT_TRUE(form->ckb_dir1->Checked);
  EXPECT_TRUE(form->edt_dir3->Text.get().isEmpty());
  press_escape(form->edt_dir3);
  EXPECT_TRUE(closed(form));
  EXPECT_EQ(g_initform, nullptr);
  EXPECT_FALSE(file_exists(ini()));
  // With no choice saved, the stores stay in the per-user folder.
  EXPECT_EQ(options->data_dir(), join_path(appdata, "users/"));

  QPointer<Tfrm_initform> again = show_first_run_dialog();
  ASSERT_NE(again, nullptr) << "the next start shows the dialog again";
  again->but_ok->Click();
  EXPECT_TRUE(closed(again));
  // OK on an untouched dialog stores the first choice, as type 0.
  EXPECT_EQ(profile_get_int(ini(), "dir", "type", -1), 0);
  EXPECT_EQ(show_first_run_dialog(), nullptr);
}

// The form is never shown here, so visibility is asked relative to the form: isVisible() would be
// false for every button.
TEST_F(FirstRun, FormLayout) {
  std::unique_ptr<Tfrm_initform> form(create_form<Tfrm_initform>());
  EXPECT_EQ(form->ClientWidth.get(), 538);
  EXPECT_EQ(form->ClientHeight.get(), 335);
  // The fake screen measures 1920x1080, which puts the form at 691 and, with the half pixel
  // dropped by integer division, 372.
  EXPECT_EQ(form->Left.get(), (1920 - 538) / 2) << "centred on the screen";
  EXPECT_EQ(form->Top.get(), (1080 - 335) / 2);
  EXPECT_EQ(form->Caption.get().toStdString(), text("initform_title"));
  EXPECT_FALSE(form->pbx_mini->isVisibleTo(form.get()));
  EXPECT_FALSE(form->pbx_max->isVisibleTo(form.get()));
  EXPECT_TRUE(form->pbx_close->isVisibleTo(form.get()));
  EXPECT_FALSE(form->sizeable);
  EXPECT_TRUE(form->edt_dir3->isReadOnly());
  EXPECT_TRUE(form->ckb_dir1->font().bold());
  EXPECT_FALSE(form->ckb_dir2->font().bold());
  EXPECT_EQ(form->but_ok->text().toStdString(), text("initform_but_ok"));
  EXPECT_EQ(form->but_ok->geometry(), QRect(401, 289, 115, 26));
  // Ends at 429 + 87 = 516, the same right edge as the OK button's 401 + 115.
  EXPECT_EQ(form->but_browse->geometry(), QRect(429, 218, 87, 26));
  EXPECT_EQ(form->edt_dir3->geometry(), QRect(43, 220, 377, 21));
  EXPECT_EQ(form->lbl_dir1->palette().color(QPalette::WindowText), QColor(0, 0, 255));
}

}  // namespace
}  // namespace kv
