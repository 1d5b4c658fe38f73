/*
 * Test doubles and setup for running the main window inside a temporary folder. The window's
 * overrides either answer from maps and flags the test fills in or append a line of text to one
 * call log, which the test then reads back. The fixture's constructor prepares folders,
 * environment and fake services, and only after that can make() or create() build a window.
 * Teardown runs in reverse: the window goes first, then the fakes are unhooked.
 */
#include "client/shell/tests/main_window_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "client/platform/tests/test_app.h"
#include "client/store/db_message.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace kv_test {

bool RecorderWindow::has(kv::UINT msg) const { return first(msg) != nullptr; }

// Gives the earliest match, or null. The pointer aims into the got vector, so the next recorded
// message may invalidate it.
const RecorderWindow::Got* RecorderWindow::first(kv::UINT msg) const {
  for (const Got& g : got)
    if (g.msg == msg) return &g;
  return nullptr;
}

void RecorderWindow::WndProc(kv::TMessage& m) {
  got.push_back(Got{m.Msg, m.WParam, m.LParam});
  // The handler runs before free_payload, while a payload passed by number can still be read.
  if (on_message) on_message(m);
  if (free_payload) free_payload(got.back());
  m.Result = 0;
}

kv::HWND TestMainWindow::chat_window_of(uint32_t id, uint32_t kind) {
  // Uses find, not operator[], so asking for an unregistered chat gives 0 without adding an entry
  // to the map.
  auto it = chats.find({id, kind});
  return it == chats.end() ? 0 : it->second;
}

kv::HWND TestMainWindow::dialog_window(kv::MainDialog which) {
  auto it = dialogs.find(which);
  return it == dialogs.end() ? 0 : it->second;
}

// The club id is ignored: all clubs share the one window registered for that dialog.
kv::HWND TestMainWindow::club_dialog_for(kv::MainDialog which, uint32_t) { return dialog_window(which); }

void TestMainWindow::dispatch_message(kv::tag_db_message& record, bool, bool) { dispatched.push_back(record.id); }

bool TestMainWindow::open_pending_conversation(uint32_t sender, uint16_t kind, bool* one_to_one) {
  // The ask is logged even when pending_opened makes the answer false.
  pending_asks.emplace_back(sender, kind);
  if (one_to_one != nullptr) *one_to_one = false;
  return pending_opened;
}

void TestMainWindow::chat_send_path(kv::HWND, const std::u16string& path, DropSend how) {
  const char* what = how == DropSend::kRelayed  ? "chat_send_relayed "
                     : how == DropSend::kDirect ? "chat_send_direct "
                                                : "chat_send_folder ";
  note_pending(what + kv::utf16_to_utf8(path));
}

kv::HWND TestMainWindow::open_user_chat(uint32_t uid) {
  note_pending("open_user_chat " + std::to_string(uid));
  // The test must register the window under {uid, 0} to get a non-zero handle.
  return chat_window_of(uid, 0);
}

kv::HWND TestMainWindow::open_multiparty_chat(const MultipartyTarget& target, bool file_page) {
  // Indexed by target.kind, which must be 0 to 3. Kind 2 with id 51 and file_page set logs
  // "open_multiparty_chat club 51 files".
  static const char* const kinds[] = {"none", "dept", "club", "group"};
  note_pending(std::string("open_multiparty_chat ") + kinds[target.kind] + " " + std::to_string(target.id) +
               (file_page ? " files" : " messages"));
  // The same {0, 2} entry answers for every target, whatever its kind or id.
  return chat_window_of(0, 2);
}

void TestMainWindow::open_club_window(uint32_t cid) { note_pending("open_club_window " + std::to_string(cid)); }
void TestMainWindow::show_club_search_form() { note_pending("show_club_search_form"); }
void TestMainWindow::show_club_information_form(uint32_t cid) {
  note_pending("show_club_information_form " + std::to_string(cid));
}
void TestMainWindow::show_club_member_form(uint32_t cid) {
  note_pending("show_club_member_form " + std::to_string(cid));
}

int TestMainWindow::open_all_unread_chats() {
  note_pending("open_all_unread_chats");
  return 0;
}

bool TestMainWindow::pending(const std::string& operation) const {
  // Compares whole strings, arguments included: "open_user_chat 9" does not match a logged
  // "open_user_chat 91".
  for (const std::string& p : pending_calls())
    if (p == operation) return true;
  return false;
}

MainWindowFixture::MainWindowFixture(const Options& options) {
  core_app();
  const char* build = std::getenv("KORVU_BUILD_DIR");
  const std::string build_dir = build != nullptr ? build : "";
  // Must come before the links, which are placed in this folder and its parent.
  kv::make_dirs(program() + "/bin");
  for (const char* folder : {"themes", "i18n", "misc"})
    ::symlink(kv::join_path(build_dir, folder).c_str(), kv::join_path(program(), folder).c_str());
  if (options.with_kvweb)
    ::symlink(kv::join_path(build_dir, "bin/libkvweb.so").c_str(), (program() + "/bin/libkvweb.so").c_str());
  ::symlink(kv::join_path(build_dir, "bin/libkvlane.so").c_str(), (program() + "/bin/libkvlane.so").c_str());
  if (options.with_kvvoice)
    ::symlink(kv::join_path(build_dir, "bin/libkvvoice.so").c_str(), (program() + "/bin/libkvvoice.so").c_str());
  if (options.with_kvview)
    ::symlink(kv::join_path(build_dir, "bin/libkvview.so").c_str(), (program() + "/bin/libkvview.so").c_str());
  kv::make_dirs(appdata() + "/users");
  // An empty option leaves the file absent rather than writing an empty one.
  if (!options.setting_ini.empty()) {
    EXPECT_TRUE(kv::write_file_atomic(appdata() + "/users/setting.ini", options.setting_ini));
  }
  if (!options.first_start) {
    EXPECT_TRUE(kv::write_file_atomic(appdata() + "/korvu.ini", "[dir]\r\ntype=1\r\n"));
  }
  // The XDG convention wants the runtime folder open to its owner only, hence mode 0700.
  const std::string run = root_ + "/run";
  kv::make_dirs(run);
  ::chmod(run.c_str(), 0700);
  // appdata() is the Korvu folder below this path, so the ini files written above lie under the
  // data home set here.
  setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  tray.has_tray = options.has_tray;
  // The services receive pointers to this fixture's own members, so the destructor has to restore
  // the real ones before those members die.
  kv::set_services_for_test(kv::SystemServices{&screen, &idle, &clipboard, &dialogs, &shell});
  kv::set_shell_services_for_test(&tray, &hot_keys);
  kv::TkvPopupMenu::set_show_popups(false);
  kv::Tfrm_korvu_mainform::set_program_path_for_test(
      kv::utf8_to_utf16(program() + "/bin/korvu"));
}

MainWindowFixture::~MainWindowFixture() {
  // Comes first so that the window is torn down while the fakes are still installed.
  destroy();
  kv::Tfrm_korvu_mainform::set_program_path_for_test({});
  kv::TkvPopupMenu::set_show_popups(true);
  kv::restore_shell_services();
  kv::restore_real_services();
  kv::set_ui_quitting(false);
}

TestMainWindow* MainWindowFixture::make() {
  // One window at a time: a second make() deletes the first, and pointers to it become invalid.
  destroy();
  window_ = new TestMainWindow();
  // The history window lives above the shell: its opener notes what it was asked
  // ("show_history_form 7 view 2", "show_history_form_club 51").
  kv::Tfrm_korvu_mainform::history_opener() = [](QWidget* owner, uint32_t uid, uint32_t cid, int view) {
    // The opener captures nothing and finds its log through the owner; any other owner is ignored.
    // A non-zero cid takes precedence over uid.
    auto* w = dynamic_cast<TestMainWindow*>(owner);
    if (w == nullptr) return;
    if (cid != 0)
      w->note_pending("show_history_form_club " + std::to_string(cid));
    else
      w->note_pending("show_history_form " + std::to_string(uid) + " view " + std::to_string(view));
  };
  return window_;
}

TestMainWindow* MainWindowFixture::create() {
  // A window from an earlier make() is kept, along with whatever the test changed on it.
  if (window_ == nullptr) make();
  window_->run_create();
  // Lets events queued by the creation step run before the test looks at the window.
  QCoreApplication::processEvents();
  return window_;
}

void MainWindowFixture::destroy() {
  // Deleting null is harmless, so this may run with no window, as on the first make().
  delete window_;
  window_ = nullptr;
  kv::Tfrm_korvu_mainform::history_opener() = nullptr;
}

}  // namespace kv_test
