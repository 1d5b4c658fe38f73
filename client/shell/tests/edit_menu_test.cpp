// The rich-text edit menu: which items each kind of control gets, what the commands do with the
// clipboard, links, save-as targets and favourites, and the received-picture registry. Rich-text
// controls are small stand-ins of the interface.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/foundation/config_file.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/shell/recv_objects.h"
#include "client/skin/edit_menu.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// A rich-text control as the menu sees it; it records what the menu asked of it.
class StandIn : public IRichTextControl {
 public:
  // The kind is fixed for life, while the public fields below can be changed between clicks.
  explicit StandIn(Kind kind) : kind_(kind), widget_(std::make_unique<QWidget>()) {}
  Kind rich_kind() const override { return kind_; }
  QWidget* widget() override { return widget_.get(); }
  bool in_notice_popup() const override { return notice; }
  // Honours the caller's limit, so a menu that asks for a few characters gets no more than that.
  QString selected_text(int max_chars) override { return selection.left(max_chars); }
  bool picture_selected() override { return picture; }
  QString selected_picture_file() override { return picture_file; }
  void copy_with_picture(const QString& text) override { calls.push_back("copy_with_picture:" + text.toStdString()); }
  bool can_paste() override { return pastes; }
  // Logs the request before answering. When takes_paste is false the menu is expected to go on to
  // paste_other(), which gives the order "paste", "paste_other".
  bool paste() override {
    calls.push_back("paste");
    return takes_paste;
  }
  void paste_other() override { calls.push_back("paste_other"); }
  bool can_undo() override { return undoable; }
  void undo() override { calls.push_back("undo"); }
  void delete_selection() override { calls.push_back("delete"); }
  void select_all() override { calls.push_back("select_all"); }
  void clear_all() override { calls.push_back("clear_all"); }
  // Drops the widget but keeps this object alive, so calls can still be inspected after the
  // control is gone. From then on widget() returns null.
  void destroy_widget() { widget_.reset(); }

  // The defaults describe a control that can paste and undo, with no text or picture selected; a
  // test sets just what differs.
  bool notice = false;
  QString selection;
  bool picture = false;
  QString picture_file;
  bool pastes = true;
  bool takes_paste = true;
  bool undoable = true;
  // Holds actions in the order they were asked for. Questions such as can_paste() or
  // selected_text() leave no entry.
  std::vector<std::string> calls;

 private:
  Kind kind_;
  std::unique_ptr<QWidget> widget_;
};

std::string make_temp_dir() { return kvtest::make_temp_dir("editmenu"); }

// Builds a user's environment in a temporary folder and points the globals and the system services
// at objects the fixture owns. Those are raw pointers to members, so TearDown must take them back
// before the members are destroyed.
class EditMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    // Popups are switched off for the test run, yet popup_count() still goes up, which is how
    // ItemsFollowTheControl knows the menu was opened.
    TkvPopupMenu::set_show_popups(false);
    root_ = make_temp_dir();
    ASSERT_FALSE(root_.empty());
    program_ = join_path(root_, "prog");
    appdata_ = join_path(root_, "home/Korvu");
    make_dirs(program_);
    make_dirs(appdata_);
    run_base_ = std::make_unique<Trun_base>(program_, appdata_);
    // This one ends in a slash and user_dir does not; favorites() appends to it directly and
    // depends on that slash.
    run_base_->user_dir_s = join_path(root_, "users/42/");
    run_base_->user_dir = join_path(root_, "users/42");
    make_dirs(run_base_->user_dir);
    g_run_base = run_base_.get();
    options_ = std::make_unique<Tfun_optiondata>(program_, appdata_);
    options_->load_data_dir();
    // The user's data folder is made before the config of user 42 is opened.
    make_dirs(options_->data_dir() + "42");
    options_->open_user_config(42);
    g_optiondata = options_.get();
    langres_ = std::make_unique<Tres_langres>();
    // The texts the menu looks up by key. AFavouriteAddedAgainIsRefused compares the message box
    // with this one.
    langres_->entries.push_back(std::make_unique<tag_lang_fac>(tag_lang_fac{u"emotionsform_mmu_readd", u"Already a favourite"}));
    langres_->entries.push_back(std::make_unique<tag_lang_fac>(tag_lang_fac{u"common_Menu08", u"Save as..."}));
    g_langres = langres_.get();
    // Clipboard, dialogs and shell become fakes, so clicks neither touch the desktop's clipboard
    // nor start a program. The first two services stay null.
    set_services_for_test(SystemServices{nullptr, nullptr, &clipboard_, &dialogs_, &shell_});
    owner_ = std::make_unique<QWidget>();
    // Made last, once the globals and services are in place.
    menu_ = std::make_unique<Tgui_editmenu>(owner_.get());
  }
  // Goes in the reverse order of SetUp: the menu before the widget it was made with, then the
  // services and globals, while the objects they point to still exist.
  void TearDown() override {
    menu_.reset();
    owner_.reset();
    restore_real_services();
    g_langres = nullptr;
    g_optiondata = nullptr;
    g_run_base = nullptr;
    // With an error code remove_all does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A picture file of the user's (a received picture).
  std::string picture(const std::string& name, const std::string& bytes = "PNGDATA") {
    const std::string path = join_path(join_path(root_, "recv"), name);
    // The name may hold a folder of its own, as "dir.x/pic" does, so the parent of the full path
    // is made and not just "recv".
    make_dirs(dir_name(path));
    EXPECT_TRUE(write_file_atomic(path, bytes));
    return path;
  }
  // All commands share one handler, which tells them apart by the item's tag. Calling it directly
  // skips the Enabled state, so the handler's own checks are what get tested.
  void click(int32_t tag) { menu_->mmu_selectallClick(find_item_by_tag(menu_->ppm_editmenu, tag)); }
  std::string favorites() const { return run_base_->user_dir_s + "favorite/"; }

  std::string root_, program_, appdata_;
  std::unique_ptr<Trun_base> run_base_;
  std::unique_ptr<Tfun_optiondata> options_;
  std::unique_ptr<Tres_langres> langres_;
  FakeClipboard clipboard_;
  FakeDialogs dialogs_;
  FakeShell shell_;
  std::unique_ptr<QWidget> owner_;
  std::unique_ptr<Tgui_editmenu> menu_;
};

TEST_F(EditMenuTest, ItemsFollowTheControl) {
  enum Clip { kNone, kText, kImage, kFiles };
  // The first fields describe the control, the clipboard and the selection; the rest are the item
  // states expected once popup_for has run.
  struct Row {
    const char* name;
    IRichTextControl::Kind kind;
    bool notice, picture, can_paste, undoable;
    Clip clip;
    const char* selection;
    // expected
    bool undo, cut_delete, copy, paste, delete_all_visible, picture_items, open_url, noemotion_visible;
  } rows[] = {
      {"editor with text on the clipboard", IRichTextControl::Editor, false, false, true, true, kText, "abc", true,
       true, true, true, true, false, true, true},
      {"view never pastes, even with text", IRichTextControl::View, false, false, true, true, kText, "abc", false,
       false, true, false, true, false, true, false},
      {"notice view: no delete all", IRichTextControl::View, true, false, true, true, kText, "", false, false, false,
       false, false, false, false, false},
      {"view with one picture selected", IRichTextControl::View, false, true, true, true, kNone, "x", false, false,
       true, false, true, true, true, false},
      {"editor with a picture selected", IRichTextControl::Editor, false, true, true, true, kNone, "", true, true, true,
       false, true, true, false, true},
      {"editor, bitmap on the clipboard", IRichTextControl::Editor, false, false, true, true, kImage, "", true, false,
       false, true, true, false, false, true},
      {"editor, files on the clipboard", IRichTextControl::Editor, false, false, true, true, kFiles, "", true, false,
       false, true, true, false, false, true},
      {"editor that cannot paste", IRichTextControl::Editor, false, false, false, true, kText, "", true, false, false,
       false, true, false, false, true},
      {"other control: an editor without pictures", IRichTextControl::Other, false, true, true, true, kText, "a", true,
       true, true, true, true, false, true, false},
      {"empty editor: nothing to undo, cut, copy or delete", IRichTextControl::Editor, false, false, true, false, kText,
       "", false, false, false, true, true, false, false, true},
      {"editor with nothing to undo but a selection", IRichTextControl::Editor, false, false, true, false, kNone, "sel",
       false, true, true, false, true, false, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Assigning a fresh fake empties the clipboard while keeping the object at the address given
    // to the services.
    clipboard_ = FakeClipboard();
    if (r.clip == kText) clipboard_.text_value = QStringLiteral("pasted");
    if (r.clip == kImage) clipboard_.image = true;
    if (r.clip == kFiles) clipboard_.file_list = {QStringLiteral("/tmp/a.png")};
    StandIn c(r.kind);
    c.notice = r.notice;
    c.picture = r.picture;
    c.pastes = r.can_paste;
    c.undoable = r.undoable;
    c.selection = QString::fromUtf8(r.selection);
    // Hidden before each popup, so a visible item afterwards must come from popup_for and not from
    // the previous row.
    menu_->mmu_noemotion->Visible = false;
    menu_->popup_for(&c, 10, 20);
    EXPECT_EQ(menu_->ppm_editmenu->popup_count() > 0, true);
    EXPECT_EQ(menu_->mmu_undo->Enabled.get(), r.undo);
    // Cut and delete share one column. They need a selected text or picture in a control that is
    // not a view, so "abc" enables them in the editor and not in the view.
    EXPECT_EQ(menu_->mmu_cut->Enabled.get(), r.cut_delete);
    EXPECT_EQ(menu_->mmu_delete->Enabled.get(), r.cut_delete);
    // Copying works in views too. A selected picture is enough: the editor row with an empty
    // selection and a picture expects true.
    EXPECT_EQ(menu_->mmu_copy->Enabled.get(), r.copy);
    // Three things must hold together: not a view, can_paste() says yes, and the clipboard has
    // text, an image or files. The editor with a picture selected fails on the last one, its
    // clipboard being empty.
    EXPECT_EQ(menu_->mmu_pase->Enabled.get(), r.paste);
    // Hidden for the notice view; the ordinary views keep it.
    EXPECT_EQ(menu_->mmu_deleteall->Visible.get(), r.delete_all_visible);
    // Saving and adding to the favourites both need a selected picture, in a view or an editor.
    // The control of kind Other reports a picture and still expects false.
    EXPECT_EQ(menu_->mmu_saveas->Enabled.get(), r.picture_items);
    EXPECT_EQ(menu_->mmu_addfavorite->Enabled.get(), r.picture_items);
    // Follows the selected text alone: a picture without text leaves it disabled. Whether the text
    // is a proper link is decided at the click, not here.
    EXPECT_EQ(menu_->mmu_openasurl->Enabled.get(), r.open_url);
    // Shown for editors, hidden for views and for the kind Other.
    EXPECT_EQ(menu_->mmu_noemotion->Visible.get(), r.noemotion_visible);
  }
}

TEST_F(EditMenuTest, NoEmoticonTickFollowsTheSetting) {
  StandIn c(IRichTextControl::Editor);
  // The same menu is opened twice, so the tick has to be worked out again at each popup.
  for (bool no_emotion : {false, true}) {
    run_base_->no_emotion = no_emotion;
    menu_->popup_for(&c, 0, 0);
    // The tick is the opposite of the setting: no_emotion false gives a ticked item.
    EXPECT_EQ(menu_->mmu_noemotion->Checked.get(), !no_emotion);
  }
}

TEST_F(EditMenuTest, CopyCutPasteAndTheRest) {
  struct Row {
    const char* name;
    IRichTextControl::Kind kind;
    int32_t tag;
    const char* selection;
    bool picture, takes_paste;
    const char* clipboard;               // the clipboard text afterwards
    // Compared as a whole, so an empty list means that no action reached the control.
    std::vector<std::string> calls;      // what the control was asked
  } rows[] = {
      {"copy turns line feeds into CR LF", IRichTextControl::View, Tgui_editmenu::kCopy, "a\nb", false, true, "a\r\nb", {}},
      {"copy keeps CR LF whole", IRichTextControl::Editor, Tgui_editmenu::kCopy, "a\r\nb\nc", false, true, "a\r\nb\r\nc", {}},
      {"copy with a picture goes to the control", IRichTextControl::View, Tgui_editmenu::kCopy, "x\ny", true, true, "", {"copy_with_picture:x\r\ny"}},
      {"cut copies, then deletes", IRichTextControl::Editor, Tgui_editmenu::kCut, "cut me", false, true, "cut me", {"delete"}},
      {"cut with nothing selected deletes nothing", IRichTextControl::Editor, Tgui_editmenu::kCut, "", false, true, "", {}},
      {"a view never cuts away", IRichTextControl::View, Tgui_editmenu::kCut, "keep", false, true, "keep", {}},
      {"paste the editor takes", IRichTextControl::Editor, Tgui_editmenu::kPaste, "", false, true, "", {"paste"}},
      {"paste the editor leaves", IRichTextControl::Editor, Tgui_editmenu::kPaste, "", false, false, "", {"paste", "paste_other"}},
      {"a view ignores undo", IRichTextControl::View, Tgui_editmenu::kUndo, "", false, true, "", {}},
      {"undo", IRichTextControl::Editor, Tgui_editmenu::kUndo, "", false, true, "", {"undo"}},
      {"delete", IRichTextControl::Editor, Tgui_editmenu::kDelete, "", false, true, "", {"delete"}},
      {"select all", IRichTextControl::View, Tgui_editmenu::kSelectAll, "", false, true, "", {"select_all"}},
      {"delete all", IRichTextControl::View, Tgui_editmenu::kDeleteAll, "", false, true, "", {"clear_all"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    clipboard_ = FakeClipboard();
    StandIn c(r.kind);
    c.selection = QString::fromUtf8(r.selection);
    c.picture = r.picture;
    c.takes_paste = r.takes_paste;
    menu_->set_popup_component(&c);
    click(r.tag);
    // For the copy with a picture this stays empty: the text, with CR LF already in place, is
    // handed to the control instead. A cut in a view still copies "keep" but asks for no delete.
    EXPECT_EQ(clipboard_.text_value.toStdString(), r.clipboard);
    EXPECT_EQ(c.calls, r.calls);
  }
}

TEST_F(EditMenuTest, OpenAsUrlFollowsTheLinkRule) {
  struct Row {
    const char* selection;
    const char* opened;  // nullptr: nothing started
  } rows[] = {
      {"www.example.invalid", "http://www.example.invalid"},
      {"https://example.invalid/a", "https://example.invalid/a"},
      {"/usr/bin/xterm", nullptr},
      {"file:///home", nullptr},
      {"rm -rf ~", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.selection);
    // The fake shell is shared by all rows, so the previous start is dropped first.
    shell_.started.clear();
    StandIn c(IRichTextControl::View);
    c.selection = QString::fromUtf8(r.selection);
    menu_->set_popup_component(&c);
    click(Tgui_editmenu::kOpenAsUrl);
    if (r.opened == nullptr) {
      EXPECT_TRUE(shell_.started.empty());
      continue;
    }
    ASSERT_EQ(shell_.started.size(), 1u);
    EXPECT_EQ(shell_.started[0].first, QStringLiteral("xdg-open"));
    // The link travels as the single entry of the argument list, so it reaches the program whole
    // and is not joined into a command line.
    EXPECT_EQ(shell_.started[0].second, QStringList{QString::fromUtf8(r.opened)});
  }
}

// The control's widget can vanish while the menu still holds the control. The menu must then
// report no control, and a cut must neither read the selection into the clipboard nor ask for a
// delete.
TEST_F(EditMenuTest, AGoneControlIsNeverTouched) {
  // The object itself outlives the click, so its call list can still be read.
  auto c = std::make_unique<StandIn>(IRichTextControl::Editor);
  c->selection = QStringLiteral("text");
  menu_->set_popup_component(c.get());
  c->destroy_widget();
  EXPECT_EQ(menu_->popup_component(), nullptr);
  click(Tgui_editmenu::kCut);
  EXPECT_TRUE(c->calls.empty());
  EXPECT_TRUE(clipboard_.text_value.isEmpty());
}

TEST_F(EditMenuTest, SaveAsStartsAtHomeAndWritesOnlyPlainFiles) {
  const std::string pic = picture("photo.png", "picture bytes");
  StandIn c(IRichTextControl::View);
  c.picture = true;
  c.picture_file = QString::fromStdString(pic);
  menu_->set_popup_component(&c);

  // Nothing remembered ("C:\" is no folder here): the dialog starts in the home folder with the
  // picture's name, and a cancel writes nothing.
  click(Tgui_editmenu::kSaveAs);
  EXPECT_EQ(dialogs_.last_suggested, QDir::homePath() + QStringLiteral("/photo.png"));

  const std::string out = join_path(root_, "out");
  make_dirs(out);
  // Lies outside the chosen folder and is the target of link.png. A save that followed the link
  // would overwrite it.
  const std::string elsewhere = join_path(root_, "elsewhere.txt");
  ASSERT_TRUE(write_file_atomic(elsewhere, "not to be overwritten"));
  std::filesystem::create_symlink(elsewhere, join_path(out, "link.png"));
  // A folder with a picture's name: the name alone must not be enough to accept a target.
  make_dirs(join_path(out, "folder.png"));
  ASSERT_TRUE(write_file_atomic(join_path(out, "old.png"), "old"));

  struct Row {
    const char* name;
    std::string target;
    bool written;
  } rows[] = {
      {"a new file", join_path(out, "new.png"), true},
      {"an existing plain file is replaced", join_path(out, "old.png"), true},
      {"a link is refused", join_path(out, "link.png"), false},
      {"a folder is refused", join_path(out, "folder.png"), false},
      {"a missing folder is refused", join_path(out, "missing/x.png"), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    dialogs_.next_path = QString::fromStdString(r.target);
    click(Tgui_editmenu::kSaveAs);
    std::string data;
    const bool read = read_file(r.target, data);
    // Being readable is not enough: link.png can be read through the link and yields the other
    // file's text. A target counts as written when it holds the picture's bytes.
    EXPECT_EQ(read && data == "picture bytes", r.written);
  }
  std::string data;
  // Read by its own path, to show that the refused link left its target as it was.
  ASSERT_TRUE(read_file(elsewhere, data));
  EXPECT_EQ(data, "not to be overwritten");

  // The chosen folder is remembered and the next dialog starts there.
  std::u16string remembered;
  options_->get_send_dir(remembered);
  // Still the "out" folder, although the last row aimed at "out/missing": the refused save did not
  // replace the remembered folder. It is kept with a slash at the end.
  EXPECT_EQ(QString::fromStdU16String(remembered).toStdString(), out + "/");
  // An empty path is the fake's answer for a cancelled dialog; the suggestion is recorded all the
  // same.
  dialogs_.next_path.clear();
  click(Tgui_editmenu::kSaveAs);
  EXPECT_EQ(dialogs_.last_suggested.toStdString(), out + "/photo.png");

  // Without a selected picture nothing is asked.
  c.picture = false;
  // Emptied first, so that an empty value after the click means no dialog was opened.
  dialogs_.last_suggested.clear();
  click(Tgui_editmenu::kSaveAs);
  EXPECT_TRUE(dialogs_.last_suggested.isEmpty());
}

// The stored count is also the number of the next picture: with count 3, c.jpg becomes 3.jpg and
// the count goes to 4. A missing file or an empty count is taken as 0.
TEST_F(EditMenuTest, FavouritesAreNumberedFromZero) {
  struct Row {
    const char* name;
    const char* count_before;  // nullptr: no favourites file
    const char* source;
    // The extension comes from the file name alone. In "dir.x/pic" the dot belongs to the folder,
    // so the picture is stored as plain "5".
    const char* stored;        // the file made in the favourites folder
    long count_after;
  } rows[] = {
      {"no favourites file: picture 0", nullptr, "a.png", "0.png", 1},
      {"a file without a count: picture 0", "", "b.gif", "0.gif", 1},
      {"count 3: picture 3", "3", "c.jpg", "3.jpg", 4},
      {"a dotted folder is no extension", "5", "dir.x/pic", "5", 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    // Removes the previous row's pictures and count, which would otherwise shift the numbering.
    std::filesystem::remove_all(favorites(), ec);
    make_dirs(favorites());
    if (r.count_before != nullptr) {
      ASSERT_TRUE(write_file_atomic(favorites() + "emotions.ini",
                                    std::string("[emotions]\r\ncount=") + r.count_before + "\r\n"));
    }
    // The row's name serves as the file's bytes, so reading it back below proves that this source
    // was the one copied.
    const std::string src = picture(r.source, r.name);
    menu_->add_favorite_emoticon(QString::fromStdString(src).toStdU16String());
    std::string data;
    EXPECT_TRUE(read_file(favorites() + r.stored, data));
    EXPECT_EQ(data, r.name);
    // Opened after the picture was added, so it reads what the menu wrote to disk.
    Tfun_config_file ini(favorites() + "emotions.ini", true);
    // The default of -1 tells a count that was never written from a real 0.
    EXPECT_EQ(ini.read_int(u"emotions", u"count", -1), r.count_after);
  }
  // Checked after all rows: a successful add shows no message.
  EXPECT_TRUE(dialogs_.boxes.empty());
}

TEST_F(EditMenuTest, AFavouriteAddedAgainIsRefused) {
  make_dirs(favorites());
  // The selected picture already lies in the favourites folder, which is what makes this a
  // repeated add.
  const std::string inside = favorites() + "0.png";
  ASSERT_TRUE(write_file_atomic(inside, "fav"));
  StandIn c(IRichTextControl::View);
  c.picture = true;
  c.picture_file = QString::fromStdString(inside);
  menu_->set_popup_component(&c);
  click(Tgui_editmenu::kAddFavorite);
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].text, QStringLiteral("Already a favourite"));
  // Masked, so other flags such as the buttons may be set as well.
  EXPECT_EQ(dialogs_.boxes[0].flags & MB_ICONINFORMATION, MB_ICONINFORMATION);
  // The refusal leaves no trace: no count is written and no second copy is made.
  EXPECT_FALSE(file_exists(favorites() + "emotions.ini"));
  EXPECT_FALSE(file_exists(favorites() + "1.png"));

  // Through the menu, a picture from elsewhere becomes favourite 0.
  c.picture_file = QString::fromStdString(picture("new.png"));
  click(Tgui_editmenu::kAddFavorite);
  EXPECT_TRUE(file_exists(favorites() + "0.png"));
  Tfun_config_file ini(favorites() + "emotions.ini", true);
  // There was no ini file before, so numbering began at 0 and the count is now 1. As 0.png existed
  // from the start, the count is what shows that the add went through.
  EXPECT_EQ(ini.read_int(u"emotions", u"count", -1), 1);
}

TEST(RecvObjects, NumbersTagsAndSignOut) {
  Trecv_objects reg;
  // Builds a record the way the registry takes it, owned by a unique_ptr. Number and path are
  // chosen by the test, independent of next_recv_number().
  auto node = [](uint32_t n, const char16_t* path) {
    auto p = std::make_unique<tag_recv_object_node>();
    p->number = n;
    p->set_path(path);
    return p;
  };
  // Numbers start at 1 and go up with each call, whether or not a picture is stored under them.
  EXPECT_EQ(reg.next_recv_number(), 1u);
  EXPECT_EQ(reg.next_recv_number(), 2u);
  EXPECT_TRUE(reg.add_recv_object(node(1, u"/r/one.png")));
  EXPECT_TRUE(reg.add_recv_object(node(2, u"/r/two.png")));
  EXPECT_FALSE(reg.add_recv_object(node(1, u"/r/other.png")));  // the first entry stays
  // Lookups take a tag, which is the number plus kTagBase: 10001 stands for number 1.
  ASSERT_NE(reg.find_recv_object(10001), nullptr);
  EXPECT_EQ(std::u16string(reg.find_recv_object(10001)->path), u"/r/one.png");
  // Tag 10003 means number 3, which was not added.
  EXPECT_EQ(reg.find_recv_object(10003), nullptr);
  // Taking the base of 10000 from 1 in unsigned 32-bit arithmetic would give 4294957297, so a
  // small tag has to be turned away before the subtraction.
  EXPECT_EQ(reg.find_recv_object(1), nullptr);  // below the tag base: never a wrapped key

  // Clearing drops the records and also sets the counter back, so the next user's first number is
  // 1 again and tag 10001 finds nothing until a new picture is stored.
  reg.clear_recv_objects();  // sign-out
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_EQ(reg.find_recv_object(10001), nullptr);
  const uint32_t first = reg.next_recv_number();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(first + Trecv_objects::kTagBase, 10001u);

  // Numbers issued with no picture stored yet start again after sign-out too.
  reg.next_recv_number();
  // The registry is already empty here, so the counter must be reset even when there are no
  // records to remove.
  reg.clear_recv_objects();
  EXPECT_EQ(reg.next_recv_number(), 1u);

  // A path longer than the record's field is cut, terminated.
  auto long_node = node(9, std::u16string(400, u'x').c_str());
  // Of the 400 characters 259 remain before the terminating zero. The string passed in is gone by
  // now, so the record must hold its own copy.
  EXPECT_EQ(std::u16string(long_node->path).size(), 259u);
}

}  // namespace
}  // namespace kv
