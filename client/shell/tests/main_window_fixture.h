// A main window of its own for a test: a private program folder (bin/ with the build's HTTP
// library unless a test leaves it out, the build's themes/ and i18n/), per-user data and runtime
// folders, the desktop services as fakes, and a window that can be made before or after its
// creation step. A recorder window stands in for the chat windows and dialogs the rows forward to.
//
// Ownership: the test owns the fixture; the fixture owns the window and removes its folders.
// User interface thread only.
#pragma once
#include <QJsonObject>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/platform/services.h"
#include "client/session/tests/packet_recorder.h"
#include "client/shell/main_window.h"
#include "client/shell/system_ui.h"
#include "testkit/temp_dir.h"

namespace kv_test {

// A window that records what reaches it; a record a row handed over is freed by `free_payload`.
class RecorderWindow : public kv::TMsgWindow {
 public:
  struct Got {
    kv::UINT msg;
    kv::WPARAM wparam;
    kv::LPARAM lparam;
  };
  std::vector<Got> got;
  std::function<void(const Got&)> free_payload;
  // Sees each message while it is handled, so a test reads an owned payload through its number.
  std::function<void(kv::TMessage&)> on_message;
  bool has(kv::UINT msg) const;
  const Got* first(kv::UINT msg) const;

 protected:
  void WndProc(kv::TMessage& m) override;
};

// The main window with its seams answered by the test: the chat windows and dialogs it asks for
// are recorder windows the test names, and deliveries to the dispatcher are recorded.
class TestMainWindow : public kv::Tfrm_korvu_mainform {
 public:
  std::map<std::pair<uint32_t, uint32_t>, kv::HWND> chats;  // (id, kind) -> window
  std::map<kv::MainDialog, kv::HWND> dialogs;
  std::vector<uint32_t> dispatched;  // ids of the records handed to the dispatcher
  bool pending_opened = false;
  // The flashing conversations the window asked to open (sender, kind), in order; each ask
  // answers pending_opened.
  std::vector<std::pair<uint32_t, uint16_t>> pending_asks;
  QWidget* front = nullptr;  // the window in front of the desktop (foreground_window)

  kv::HWND chat_window_of(uint32_t id, uint32_t kind) override;
  // A path sent through a chat window notes how ("chat_send_direct /path").
  void chat_send_path(kv::HWND chat, const std::u16string& path, kv::Tfrm_korvu_mainform::DropSend how) override;
  kv::HWND dialog_window(kv::MainDialog which) override;
  kv::HWND club_dialog_for(kv::MainDialog which, uint32_t cid) override;
  void dispatch_message(kv::tag_db_message& record, bool from_offline_batch, bool suppress_auto_reply) override;
  bool open_pending_conversation(uint32_t sender, uint16_t kind, bool* one_to_one) override;
  // The chat openers note what they were asked ("open_user_chat 9") and give the recorder window.
  kv::HWND open_user_chat(uint32_t uid) override;
  kv::HWND open_multiparty_chat(const MultipartyTarget& target, bool file_page) override;
  void open_club_window(uint32_t cid) override;
  // The club dialogs note their call ("show_club_member_form 50") instead of opening.
  void show_club_search_form() override;
  void show_club_information_form(uint32_t cid) override;
  void show_club_member_form(uint32_t cid) override;
  int open_all_unread_chats() override;
  QWidget* foreground_window() override { return front; }
  // Every packet the client sent while this window lived, in order, through the one sender.
  kvtest::PacketRecorder recorder;
  std::vector<std::vector<uint8_t>> sent() const { return recorder.packets(); }
  bool pending(const std::string& operation) const;
  // The calls the fake openers above noted, newest last.
  const std::vector<std::string>& pending_calls() const { return pending_calls_; }
  void clear_pending_calls() { pending_calls_.clear(); }
  void note_pending(std::string operation) { pending_calls_.push_back(std::move(operation)); }
  // Downloads handed to the queue: (address, local file, kind, sub-kind, id).
  struct Download {
    std::u16string url, local_path;
    uint32_t kind, sub_kind, id;
  };
  std::vector<Download> downloads;
  bool queue_download(std::optional<kv::tag_download_job> job) override {
    if (!job) return false;
    downloads.push_back({job->url, job->local_path, job->task->kind, job->task->sub_kind, job->task->id});
    return true;
  }

 private:
  std::vector<std::string> pending_calls_;
};

class MainWindowFixture {
 public:
  struct Options {
    bool with_kvweb = true;    // bin/libkvweb.so in the program folder
    bool with_kvvoice = true;  // bin/libkvvoice.so in the program folder
    bool with_kvview = true;   // bin/libkvview.so in the program folder
    bool has_tray = true;      // the desktop has a notification area
    std::string setting_ini;   // users/setting.ini of the per-user folder (none when empty)
    bool first_start = false;  // no korvu.ini in the per-user folder yet (the data folder is unchosen)
  };
  MainWindowFixture() : MainWindowFixture(Options{}) {}
  explicit MainWindowFixture(const Options& options);
  ~MainWindowFixture();

  // Makes the window without its creation step (to change it first), then create() runs it.
  TestMainWindow* make();
  TestMainWindow* create();
  // Deletes the window (its destructor frees whatever its close left).
  void destroy();

  TestMainWindow* window() const { return window_; }
  const std::string& root() const { return root_; }
  std::string program() const { return root_ + "/program"; }
  std::string appdata() const { return root_ + "/data/Korvu"; }

  kv::FakeDialogs dialogs;
  kv::FakeTrayIcon tray;
  kv::FakeHotKeys hot_keys;
  kv::FakeIdleTime idle;
  kv::FakeScreen screen;
  kv::FakeShell shell;
  kv::FakeClipboard clipboard;

 private:
  kvtest::TempDir dir_{"kv_mainwindow"};
  std::string root_ = dir_.path();
  TestMainWindow* window_ = nullptr;
};

}  // namespace kv_test
