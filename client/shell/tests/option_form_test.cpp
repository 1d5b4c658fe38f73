// The options dialog against a user's "uconfig.ini" and the per-user "korvu.ini" in a folder of
// the test's own: what OK writes and what it leaves, the enabling rules, the start-up entry that
// follows its box even when the dialog is cancelled, the sound files written at once, the data
// folder, the message to the main window, the language change, and the hot-key values.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "client/conversation/voice/audio_device.h"
#include "client/conversation/voice/wave_file.h"
#include "client/foundation/config_file.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/messages.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/shell/hotkey_edit.h"
#include "client/shell/option_form.h"
#include "client/shell/tests/source_look.h"
#include "client/skin/skinres.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "testkit/eventually.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Expected wording is looked up by key in the loaded language table, so a check against it
// survives a change of wording. It needs the load done in SetUp.
QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

// The main window's side: every KVM_OPTIONS_APPLIED it is sent.
class Notified : public TMsgWindow {
 public:
  // Holds the WParam of each message in order of arrival, so comparing with a one-element vector
  // checks both that a single message came and what it carried.
  std::vector<WPARAM> applied;

 protected:
  // Other messages are dropped here and not handed to the base class.
  void WndProc(TMessage& m) override {
    if (m.Msg == KVM_OPTIONS_APPLIED) applied.push_back(m.WParam);
  }
};

// A WAVE file of 16-bit mono PCM, 8000 samples per second.
std::string wave_bytes(size_t samples) {
  // Both helpers put the low byte first, as RIFF requires whatever the host's byte order: 8000 is
  // 0x1F40 and becomes 40 1F 00 00.
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // Two bytes a sample, each 0x10, so every sample is 0x1010 and the sound is a constant level,
  // not zeros.
  std::string data(samples * 2, '\x10');
  // The RIFF size counts what follows it: 4 bytes for "WAVE", 24 for the fmt chunk and 8 for the
  // data header make 36, plus the data. For 800 samples that is 36 + 1600 = 1636. The byte rate
  // 16000 is 8000 samples of 2 bytes.
  return "RIFF" + u32(static_cast<uint32_t>(36 + data.size())) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) +
         u32(8000) + u32(16000) + u16(2) + u16(16) + "data" + u32(static_cast<uint32_t>(data.size())) + data;
}

// Each test gets fresh folders, fake services and its own global objects. SetUp signs nobody in: a
// test that needs a user file calls sign_in before open, and calls settle after closing the dialog
// before it looks at what is left.
class OptionForm : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    root_ = dir_.path();
    // Moves the autostart folder under the test's root, so that clicking the start-up box cannot
    // touch the real desktop session of whoever runs the test.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(join_path(root_, "config")));
    set_services_for_test(SystemServices{&screen_, nullptr, nullptr, &dialogs_, &shell_});
    // A failure here ends SetUp and skips the test body, but TearDown still runs, so it has to
    // cope with globals that were not yet set.
    ASSERT_TRUE(look_.load(KV_SOURCE_SKIN_DIR, KV_SOURCE_LANG_DIR));
    program_ = join_path(root_, "program");
    appdata_ = join_path(root_, "appdata");
    make_dirs(program_);
    make_dirs(appdata_);
    run_base_ = std::make_unique<Trun_base>(program_, appdata_);
    // Must be the same number as the folder and the open_user_config argument in sign_in; several
    // tests also spell it out in paths.
    run_base_->my_uid = 7;
    g_run_base = run_base_.get();
    options_ = std::make_unique<Tfun_optiondata>(program_, appdata_);
    g_optiondata = options_.get();
    g_vclcommon = &vcl_;
    set_audio_devices_for_test(&audio_);
  }
  // The order matters: the form is closed and really deleted while the globals it was opened with
  // still stand, and sound is stopped before the fake audio devices are withdrawn. The objects
  // behind the pointers are members and outlive this call.
  void TearDown() override {
    // Several tests leave their dialog open on purpose; the others have already brought this
    // pointer back to null.
    if (g_optionform != nullptr) g_optionform->Close();
    settle();
    stop_wave_file();
    set_audio_devices_for_test(nullptr);
    g_vclcommon = nullptr;
    g_optiondata = nullptr;
    g_run_base = nullptr;
    look_.release();
    restore_real_services();
    qunsetenv("XDG_CONFIG_HOME");
  }
  // processEvents alone does not carry out deleteLater, so deferred deletions are sent by hand.
  // Without the second call a closed form could still exist when the test checks g_optionform or
  // opens the next one.
  static void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Signs user 7 in with this "uconfig.ini".
  void sign_in(const std::string& body = "[normal]\n") {
    // The uid is appended directly because data_dir() ends in a slash, as in "/users/" + "7".
    const std::string folder = options_->data_dir() + "7";
    make_dirs(folder);
    // The file is in place before it is opened, and it replaces an earlier one whole, so a
    // repeated sign-in starts without keys from the last round. A failed ASSERT leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(write_file_atomic(folder + "/uconfig.ini", body));
    options_->open_user_config(7);
  }
  std::string config() const { return options_->user_config_file(); }
  // A key that is present with an empty value counts as missing too.
  bool has_key(const char* section, const char* key) const {
    return !inifile_read_string(config(), section, key).empty();
  }
  // The default of -99 keeps a missing key apart from a stored 0, which many checks expect.
  int stored(const char* section, const char* key) const { return profile_get_int(config(), section, key, -99); }
  std::string stored_text(const char* section, const char* key) const {
    return QString::fromStdU16String(inifile_read_string(config(), section, key)).toStdString();
  }
  // The dialog reports to notified_. If one is already open, that one is returned and the page is
  // ignored.
  Tfrm_optionform* open(int page = -1) { return show_option_form(notified_.Handle(), page); }
  static void click(QAbstractButton* b) { b->click(); }
  std::string autostart_entry() const { return join_path(root_, "config/autostart/Korvu.desktop"); }

  // Declared first and so destroyed last, after the members that use paths inside it.
  kvtest::TempDir dir_;
  std::string root_, program_, appdata_;
  FakeScreen screen_;
  FakeDialogs dialogs_;
  FakeShell shell_;
  kv_test::SourceLook look_;
  Tfun_vclcommon vcl_;
  FakeAudioDevices audio_{FakeAudioConfig{}};
  std::unique_ptr<Trun_base> run_base_;
  std::unique_ptr<Tfun_optiondata> options_;
  Notified notified_;
};

// The stored keys differ from an empty page, so saving controls that were never filled would show
// up as lost values. The keys page is not yet loaded when OK is clicked.
TEST_F(OptionForm, OkUntouchedWritesOnlyTheKeysPageAndTheDataFolder) {
  sign_in("[hotkey]\nckb_hotkey=1\nctrlvalue=1073\nckb_hotkeycapture=0\n[normal]\nckb_autorun=1\n");
  Tfrm_optionform* f = open();
  EXPECT_FALSE(f->page_loaded(1));
  click(f->but_ok);
  settle();
  EXPECT_EQ(g_optionform, nullptr);
  // The keys page was read before it was saved: the stored key stays.
  EXPECT_EQ(stored("hotkey", "ckb_hotkey"), 1);
  // 1073 in the file is 0x431: 0x400 for Alt and 0x31 for the digit 1.
  EXPECT_EQ(stored("hotkey", "ctrlvalue"), 0x431) << "Alt+1 kept";
  // This key was not in the file, so reading 0 and not -99 proves that the page was written.
  EXPECT_EQ(stored("hotkey", "rbt_opentype"), 0);
  EXPECT_FALSE(has_key("hotkey", "ctrlvaluecapture"));
  for (const char* key : {"ckb_autopopup", "lbl_lastusercount", "ckb_autoemotion"})
    EXPECT_FALSE(has_key("normal", key)) << key;
  for (const char* section : {"state", "sound", "transfer", "capture"})
    EXPECT_TRUE(inifile_read_string(config(), section, "ckb_ifelse").empty());
  EXPECT_FALSE(has_key("state", "edt_timenum"));
  EXPECT_FALSE(has_key("capture", "ckb_photoshape"));
  // The default -1 would mean no entry; 0 shows that the data folder's type is written even when
  // its page was left alone.
  EXPECT_EQ(profile_get_int(join_path(appdata_, "korvu.ini"), "dir", "type", -1), 0);
  EXPECT_EQ(notified_.applied, std::vector<WPARAM>{0});
}

// An empty user count falls back to 20, while an empty idle time is stored as 0. The count 120 is
// stored as typed.
TEST_F(OptionForm, NumbersSaved) {
  const struct Row {
    const char* timenum;
    const char* lastusercount;
    int want_timenum;
    int want_lastusercount;
  } rows[] = {
      {"0", "", 0, 20},
      {"25", "7", 25, 7},
      {"", "120", 0, 120},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.timenum) + "/" + r.lastusercount);
    sign_in();
    Tfrm_optionform* f = open(0);
    f->edt_lastusercount->setText(QString::fromLatin1(r.lastusercount));
    // Pages are not all loaded at opening, so page 2 is shown before its field is set; otherwise a
    // later load could replace the typed text.
    f->show_page(2);
    f->edt_timenum->setText(QString::fromLatin1(r.timenum));
    click(f->but_ok);
    // The old form must be gone before the next row, or open would hand it back with its former
    // contents.
    settle();
    EXPECT_EQ(stored("state", "edt_timenum"), r.want_timenum);
    EXPECT_EQ(stored("normal", "lbl_lastusercount"), r.want_lastusercount);
  }
}

// The rows are one continuous session on a single form: each action starts from the state the row
// before it left, so rows cannot be reordered or run alone.
TEST_F(OptionForm, EnablingRules) {
  sign_in("[state]\nckb_ifelse=1\ncbb_statelist=3\n");
  Tfrm_optionform* f = open();
  const struct Row {
    const char* what;
    std::function<void(Tfrm_optionform*)> act;
    std::function<bool(Tfrm_optionform*)> holds;
  } rows[] = {
      {"keys: message key edit off with its box", [](Tfrm_optionform* f) { f->show_page(1); },
       [](Tfrm_optionform* f) { return !f->hotkey1->isEnabled() && f->hotkey1->isVisible(); }},
      {"keys: checking the box enables it", [](Tfrm_optionform* f) { f->ckb_hotkey->click(); },
       [](Tfrm_optionform* f) { return f->hotkey1->isEnabled() && !f->hotkey2->isEnabled(); }},
      {"keys: the edits are hidden on another page", [](Tfrm_optionform* f) { f->show_page(0); },
       [](Tfrm_optionform* f) { return !f->hotkey1->isVisible() && !f->hotkey2->isVisible(); }},
      {"status: idle on, not away: no auto reply", [](Tfrm_optionform* f) { f->show_page(2); },
       [](Tfrm_optionform* f) {
         // isHidden reads the widget's own flag, whereas isVisible also needs every parent to be
         // shown. Index 3 from the file is a status without auto reply; index 1, chosen in the
         // next row, is the away one.
         return f->edt_timenum->isEnabled() && f->cbb_statelist->isEnabled() && f->ckb_autore->isHidden();
       }},
      {"status: away shows the auto-reply box", [](Tfrm_optionform* f) { f->cbb_statelist->setCurrentIndex(1); },
       [](Tfrm_optionform* f) { return !f->ckb_autore->isHidden() && f->cbb_autorelist->isHidden(); }},
      {"status: checking it shows the reply list", [](Tfrm_optionform* f) { f->ckb_autore->click(); },
       [](Tfrm_optionform* f) { return !f->cbb_autorelist->isHidden() && f->cbb_autorelist->isEnabled(); }},
      {"status: idle off hides both and disables", [](Tfrm_optionform* f) { f->ckb_ifelse->click(); },
       [](Tfrm_optionform* f) {
         // The status is still away and the reply box still checked from the rows before, so it is
         // the idle box alone that hides both.
         return !f->edt_timenum->isEnabled() && !f->cbb_statelist->isEnabled() && f->ckb_autore->isHidden() &&
                f->cbb_autorelist->isHidden();
       }},
      {"sounds: off disables all but No sound", [](Tfrm_optionform* f) { f->show_page(3); },
       [](Tfrm_optionform* f) {
         return !f->cbb_wavetype->isEnabled() && !f->but_playwave->isEnabled() && !f->but_browse->isEnabled() &&
                !f->ckb_playnoactivesnd->isEnabled() && f->but_setnullsnd->isEnabled();
       }},
      {"sounds: on enables them", [](Tfrm_optionform* f) { f->ckb_soundswitch->click(); },
       [](Tfrm_optionform* f) {
         return f->cbb_wavetype->isEnabled() && f->edt_wavefile->isEnabled() && f->but_browse->isEnabled() &&
                f->ckb_playleavewordsnd->isEnabled() && f->cbb_wavetype->currentIndex() == 0;
       }},
      {"files: checker off", [](Tfrm_optionform* f) { f->show_page(4); },
       [](Tfrm_optionform* f) { return !f->edt_killtool->isEnabled() && !f->but_browsekill->isEnabled(); }},
      {"files: checker on", [](Tfrm_optionform* f) { f->ckb_killtool->click(); },
       [](Tfrm_optionform* f) { return f->edt_killtool->isEnabled() && f->but_browsekill->isEnabled(); }},
  };
  // Without this the isVisible checks on the hot-key edits would fail, since a child of a hidden
  // window is never visible.
  f->show();
  for (const Row& r : rows) {
    r.act(f);
    EXPECT_TRUE(r.holds(f)) << r.what;
  }
}

// The entry and the stored setting part ways here: cancelling keeps the entry but not the setting.
// The reopened dialog therefore shows the box unchecked, and leaving page 0 in that state removes
// the entry again.
TEST_F(OptionForm, StartUpEntryFollowsTheBoxEvenWhenCancelled) {
  sign_in();
  Tfrm_optionform* f = open(0);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(autostart_entry())));
  f->ckb_autorun->click();
  f->show_page(3);
  click(f->but_cancel);
  settle();
  ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(autostart_entry())));
  std::string entry;
  ASSERT_TRUE(read_file(autostart_entry(), entry));
  EXPECT_NE(entry.find("Name=Korvu\n"), std::string::npos);
  EXPECT_FALSE(has_key("normal", "ckb_autorun")) << "the box itself is saved by OK only";

  f = open(0);
  EXPECT_FALSE(f->ckb_autorun->isChecked());
  f->show_page(2);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(autostart_entry())));
}

TEST_F(OptionForm, SoundFiles) {
  sign_in();
  Tfrm_optionform* f = open(3);
  f->ckb_soundswitch->click();
  // The list index picks the key: index 2 is stored as sound_wave2, and index 4 further down as
  // sound_wave4.
  f->cbb_wavetype->setCurrentIndex(2);
  // The capital extension is deliberate: it must be accepted and the path stored without a change
  // of case.
  const std::string ding = join_path(root_, "Sounds/Ding.WAV");
  make_dirs(dir_name(ding));
  ASSERT_TRUE(write_file_atomic(ding, wave_bytes(800)));

  // The fake dialog answers the next browse with this path, so it is set before the click. The
  // result is checked without OK, because a sound choice is stored at once.
  dialogs_.next_path = QString::fromStdString(ding);
  click(f->but_browse);
  EXPECT_EQ(stored_text("sound", "sound_wave2"), ding) << "kept as chosen";
  EXPECT_EQ(f->edt_wavefile->text().toStdString(), ding);
  EXPECT_EQ(dialogs_.last_filter, QStringLiteral("WAV Sound File (*.wav)"));
  EXPECT_EQ(dialogs_.last_folder, QDir::homePath()) << "the default sound's folder does not exist";

  dialogs_.next_path = QString::fromStdString(join_path(root_, "Sounds/ding.mp3"));
  click(f->but_browse);
  EXPECT_EQ(dialogs_.last_folder, QString::fromStdString(dir_name(ding))) << "from the shown file's folder";
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].text, text_of("message_savefileer"));
  EXPECT_EQ(stored_text("sound", "sound_wave2"), ding) << "nothing stored";
  EXPECT_EQ(f->edt_wavefile->text().toStdString(), ding);
  click(f->but_playwave);
  // 800 samples at 8000 per second last 100 ms, and five frames make that 20 ms or 160 samples
  // each. Playing does not finish within the click, hence the wait.
  EXPECT_TRUE(kvtest::eventually([&] { return audio_.outputs().size() == 1 && audio_.outputs()[0]->frames() == 5; }));

  f->cbb_wavetype->setCurrentIndex(4);
  click(f->but_setnullsnd);
  EXPECT_EQ(stored_text("sound", "sound_wave4"), "NULL");
  EXPECT_EQ(f->edt_wavefile->text(), QStringLiteral("NULL"));
  click(f->but_playwave);  // no such file: nothing plays
  stop_wave_file();
  // Still the single output opened for the first sound.
  EXPECT_EQ(audio_.outputs().size(), 1u);
}

TEST_F(OptionForm, ChosenDataFolder) {
  sign_in();
  const std::string chosen = join_path(root_, "Data");
  make_dirs(chosen);
  Tfrm_optionform* f = open(6);
  dialogs_.next_path = QString::fromStdString(chosen);
  // Picking a folder also checks the third choice, so the test does not click that box itself.
  click(f->but_browse_rootdir);
  EXPECT_TRUE(f->ckb_dir3->isChecked());
  click(f->but_ok);
  settle();
  const std::string ini = join_path(appdata_, "korvu.ini");
  EXPECT_EQ(profile_get_int(ini, "dir", "type", -1), 2);
  EXPECT_EQ(QString::fromStdU16String(inifile_read_string(ini, "dir", "dir")).toStdString(), chosen);
  // The new folder is in force as soon as OK is done, with "/users/" added to the chosen path.
  EXPECT_EQ(options_->data_dir(), chosen + "/users/");
  struct stat st {};
  // OK has also made the signed-in user's folder, open to its owner alone.
  ASSERT_EQ(::stat((chosen + "/users/7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The next sign-in keeps the user's settings there.
  options_->open_user_config(7);
  EXPECT_EQ(options_->user_config_file(), chosen + "/users/7/uconfig.ini");
  EXPECT_TRUE(dialogs_.boxes.empty());
}

TEST_F(OptionForm, EmptyChosenFolderIsSaidAndTheRestOfOkRuns) {
  sign_in();
  Tfrm_optionform* f = open(6);
  // The third choice is taken with no folder given, which OK must refuse without giving up the
  // other pages.
  f->ckb_dir3->click();
  f->show_page(5);
  f->rbt_photo_circle->click();
  click(f->but_ok);
  settle();
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].text, text_of("initform_msgbox1"));
  EXPECT_FALSE(file_exists(join_path(appdata_, "korvu.ini")));
  // The circle is stored as 0. The rectangle is the default, so this is a real change.
  EXPECT_EQ(stored("capture", "ckb_photoshape"), 0);
  EXPECT_FALSE(options_->photoshape) << "view flags reloaded";
  // One message with 1 here, against 0 when OK was clicked with nothing changed.
  EXPECT_EQ(notified_.applied, std::vector<WPARAM>{1});
}

TEST_F(OptionForm, LanguageChangeKeepsEachList) {
  sign_in();
  Tfrm_optionform* f = open(2);
  // Copies the texts out, so the lists taken before the message can be compared with the refilled
  // ones.
  auto items = [](TComboBox* c) {
    QStringList l;
    for (int i = 0; i < c->count(); ++i) l << c->itemText(i);
    return l;
  };
  const QStringList waves = items(f->cbb_wavetype), states = items(f->cbb_statelist),
                    replies = items(f->cbb_autorelist);
  // Checked first, because comparing empty lists afterwards would prove nothing.
  ASSERT_EQ(waves.size(), 5);
  ASSERT_EQ(states.size(), 5);
  ASSERT_EQ(replies.size(), 3);
  const int state = f->cbb_statelist->currentIndex();
  KVM_LANGUAGE_CHANGED.send(f->Handle(), nullptr);
  // Sent twice so that a refill which appended instead of replacing would show as longer lists.
  KVM_LANGUAGE_CHANGED.send(f->Handle(), nullptr);
  EXPECT_EQ(items(f->cbb_wavetype), waves);
  EXPECT_EQ(items(f->cbb_statelist), states);
  EXPECT_EQ(items(f->cbb_autorelist), replies);
  EXPECT_EQ(f->cbb_statelist->currentIndex(), state);
  EXPECT_EQ(f->tvw_funclist->topLevelItemCount(), 7);
  EXPECT_EQ(f->current_page(), 2);
  EXPECT_FALSE(f->page_changed(2)) << "refilling is no change of the user's";
}

// There is no sign_in here, so the user file's path stays empty. The circle is clicked to give OK
// a change it could save, and still no file may appear.
TEST_F(OptionForm, BeforeSignInDefaultsShownAndNothingWritten) {
  Tfrm_optionform* f = open(2);
  EXPECT_EQ(f->edt_timenum->text(), QStringLiteral("10"));
  EXPECT_EQ(f->cbb_statelist->currentIndex(), 3);
  f->show_page(5);
  EXPECT_TRUE(f->rbt_photo_rect->isChecked());
  EXPECT_TRUE(f->ckb_zoomphoto->isChecked());
  f->rbt_photo_circle->click();
  click(f->but_ok);
  settle();
  EXPECT_TRUE(options_->user_config_file().empty());
  EXPECT_FALSE(file_exists(options_->data_dir() + "7/uconfig.ini"));
}

TEST_F(OptionForm, OneDialogAtATime) {
  sign_in();
  Tfrm_optionform* f = open(3);
  EXPECT_EQ(open(5), f);
  EXPECT_EQ(f->current_page(), 3) << "an open dialog keeps its page";
  bool found = false;
  // The open dialog has to be in the shared form list under the "other" kind, and be gone from it
  // after closing.
  for (tag_form_entry* e : vcl_.get_form_list()) found = found || (e->kind == kFormKindOther && e->form == f);
  EXPECT_TRUE(found);
  TWMKey key{};
  // Escape goes straight to the shortcut handler. It closes the dialog as a cancel would: handled
  // is set and the main window hears nothing.
  key.CharCode = VK_ESCAPE;
  bool handled = false;
  f->FormShortCut(key, handled);
  settle();
  EXPECT_TRUE(handled);
  EXPECT_EQ(g_optionform, nullptr);
  EXPECT_TRUE(vcl_.get_form_list().empty());
  EXPECT_TRUE(notified_.applied.empty());
}

// The low byte is the key code and the bits above it the modifiers: 0x100 Shift, 0x200 Ctrl, 0x400
// Alt. Ctrl+Alt+X is 0x200 + 0x400 + 0x58 = 0x658.
TEST(HotKeyValue, BothWays) {
  kv_test::core_app();
  const struct Row {
    int key;
    Qt::KeyboardModifiers mods;
    uint32_t value;
    const char* text;
  } rows[] = {
      {Qt::Key_X, Qt::ControlModifier | Qt::AltModifier, 0x658, "Ctrl+Alt+X"},
      {Qt::Key_F1, Qt::ShiftModifier, 0x100 | VK_F1, "Shift+F1"},
      {Qt::Key_1, Qt::AltModifier, 0x431, "Alt+1"},
      {Qt::Key_Space, Qt::ControlModifier | Qt::ShiftModifier, 0x320, "Ctrl+Shift+Space"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(hot_key_value_of(r.key, r.mods), r.value);
    EXPECT_EQ(hot_key_text(r.value), QString::fromLatin1(r.text));
    // A new edit for each row, so a value cannot be left over from the row before. The event is
    // sent directly, which needs neither focus nor a shown window.
    TkvHotKeyEdit edit(nullptr);
    QKeyEvent press(QEvent::KeyPress, r.key, r.mods);
    QCoreApplication::sendEvent(&edit, &press);
    EXPECT_EQ(edit.hot_key(), r.value);
    EXPECT_EQ(edit.text(), QString::fromLatin1(r.text));
  }
  EXPECT_EQ(hot_key_value_of(Qt::Key_Control, Qt::ControlModifier), 0u) << "a modifier alone";
  TkvHotKeyEdit edit(nullptr);
  edit.set_hot_key(0x658);
  // Pressing a modifier by itself keeps the value already set, so starting a new combination does
  // not wipe the old one. Backspace without modifiers is what clears it to 0 and empties the text.
  QKeyEvent shift(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
  QCoreApplication::sendEvent(&edit, &shift);
  EXPECT_EQ(edit.hot_key(), 0x658u);
  QKeyEvent back(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
  QCoreApplication::sendEvent(&edit, &back);
  EXPECT_EQ(edit.hot_key(), 0u);
  EXPECT_TRUE(edit.text().isEmpty());
}

}  // namespace
}  // namespace kv
