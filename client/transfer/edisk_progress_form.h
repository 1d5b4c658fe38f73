// Tfrm_edisk_progress_form: the small window of one cloud-disk upload or download: the file's
// icon and name, a progress label, a bar and a cancel button. It takes the reports of a TCP
// transfer task (2025 started, 2026 progress, 2028 finished, the socket's failure events) or of
// an HTTP download in notify mode (0 progress, 2 end), and forwards a finished upload's 2028 to
// the cloud-disk window exactly once. A transfer that fails shows it and leaves the form open for
// the user to close.
//
// Ownership: the cloud-disk window makes one per transfer; the form frees itself when it closes.
// Cancelling stops a TCP task (which stays in the transfer queue) or removes an HTTP download from
// the download queue. User interface thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "client/skin/progress_bar.h"
#include "client/skin/skinparent.h"

namespace kv {

class Tfun_edisk_transfer;
class Thttp_download;
class Thttp_download_queue;

class Tfrm_edisk_progress_form : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 426;
  static constexpr int kClientHeight = 183;

  // upload: an upload form; owner_window: the cloud-disk window.
  Tfrm_edisk_progress_form(QWidget* owner, bool upload, HWND owner_window);
  ~Tfrm_edisk_progress_form() override;

  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  void set_file_name(const std::u16string& path);
  void finish();
  void but_cancelClick(TObject* Sender);

  // ---- controls ----
  TLabel* lbl_edisk_upload_progress = nullptr;
  TLabel* lbl_filename = nullptr;
  TImage* img_icon = nullptr;
  TkvFlatButton* but_cancel = nullptr;
  Tgui_progressbar* progress = nullptr;

  // ---- fields ----
  HWND owner_window = 0;
  bool upload = false;
  bool finished = false;
  bool failed = false;
  Tfun_edisk_transfer* task = nullptr;         // from its 2025
  Thttp_download* http_download = nullptr;     // an HTTP download's task in the download queue
  Thttp_download_queue* http_queue = nullptr;  // null: g_http_download_queue

 private:
  void load_texts();
  void set_file_icon(const std::u16string& name);
  void show_failure();
  QString text_of(const char* key) const;
};

}  // namespace kv
