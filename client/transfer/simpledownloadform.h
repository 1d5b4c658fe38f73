// Tfrm_simpledownloadform: the small window that fetches the newer client's update program
// "files/korvu_update.exe" of the web service into a file of the user's own folder, showing the
// size, the speed and the time left. The download runs in the download queue in notify mode: the
// window handles the report numbers 0 to 3 before any other message.
//
// When the download has ended the window says how: on success where the file was saved (the
// program is never replaced and nothing is run), on failure that it failed; either way it tells
// its owner with KVM_UPDATE_DOWNLOADED (wParam kUpdateSaved or kUpdateFailed, lParam the start
// value), so that the main window, hidden while the update downloads, shows itself again, and it
// hands the download task back to the queue. The user closes the window.
//
// Ownership: the main window's update timer creates it (owner: the main window's handle); it frees
// itself when it closes. The queue, the network object (for the web service's address) and the
// texts are the running client's unless given. User interface thread only.
#pragma once
#include <cstdint>
#include <string>

#include "client/skin/progress_bar.h"
#include "client/skin/skinparent.h"

namespace kv {

// KVM_UPDATE_DOWNLOADED's wParam: how the update download ended.
inline constexpr WPARAM kUpdateSaved = 0;
inline constexpr WPARAM kUpdateFailed = 1;

class Thttp_download_queue;
class Trun_base;

class Tfrm_simpledownloadform : public TFormSkinParent {
 public:
  // The client area below the caption.
  static constexpr int kClientWidth = 444;
  static constexpr int kClientHeight = 78;
  static constexpr const char16_t* kUpdateProgram = u"korvu_update.exe";

  explicit Tfrm_simpledownloadform(HWND owner, Thttp_download_queue* queue = nullptr);
  ~Tfrm_simpledownloadform() override;

  // The file the update is saved to: "update/korvu_client_update.exe" of the per-user folder
  // (the folder is made, readable by the user alone). Empty without a settings object.
  static std::string default_target(const Trun_base* base);

  // Clears the three labels, keeps the value and queues the download of the update program into
  // the local path. web_base: the web service's base address ending in "/" (empty: g_net's).
  void start_download(const std::u16string& local_path, int32_t value, const std::u16string& web_base = {});

  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  void tmr_calcspeedTimer(TObject* Sender);
  void but_closeClick(TObject* Sender);

  // ---- controls ----
  TLabel* lbl_filesizes = nullptr;
  TLabel* lbl_realinfo = nullptr;
  Tgui_progressbar* pgb_bar = nullptr;  // counts KiB
  TLabel* lbl_times = nullptr;
  TLabel* lbl_result = nullptr;       // where the update was saved, or that it failed
  TkvFlatButton* but_close = nullptr;  // shown once the download has ended
  TTimer* tmr_calcspeed = nullptr;

  // ---- fields ----
  int64_t last_position = 0;
  HWND owner_window = 0;
  std::u16string total_text, done_text, speed_text, time_text;
  int32_t value = -1;
  std::u16string target_path;
  bool finished = false;

 private:
  void on_progress(uint32_t done, uint32_t total);
  void on_end(bool success, Thttp_download* task);
  void show_speed(int64_t speed, uint32_t seconds);
  void show_result(const QString& text, bool failed);

  Thttp_download_queue* queue_;
  bool have_total_ = false;
};

}  // namespace kv
