// Tfrm_upload_progress_form: sends one file to the login server (a picture of the drawing panel,
// a new photo: type 2) with Tfun_transferfile and shows how far it has got. 300 ms after it is
// shown the upload starts; the bar follows the transfer's progress reports, the speed label its
// rate reports. The end closes the window and tells the caller window KVM_PHOTO_UPLOADED; cancel
// stops the transfer, tells the caller KVM_UPLOAD_CANCELLED and closes. A refused connection (or a
// file that cannot be read) turns the status red and allows closing; a closed connection only
// changes the status. The title bar's close is refused until then.
//
// Ownership: the main window opens at most one (closing an older one first); it frees itself when
// it closes, and closing stops and deletes its transfer. User interface thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "client/skin/progress_bar.h"
#include "client/skin/skinparent.h"

namespace kv {

class Tfun_transferfile;
struct tag_upload_target;

class Tfrm_upload_progress_form : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 360;
  static constexpr int kClientHeight = 96;

  // target_name: the name the server stores the file under (for a photo the own user id).
  Tfrm_upload_progress_form(HWND caller, const std::string& target_name, const std::string& local_path);
  ~Tfrm_upload_progress_form() override;

  void FormShow(TObject* Sender) override;
  void FormCloseQuery(TObject* Sender, bool& CanClose) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void FormResize(TObject* Sender) override;
  void WndProc(TMessage& Message) override;

  void tmr_beginTimer(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  // Starts the upload now (the timer's work); target: where to (null: the running client's server).
  void start_upload(const tag_upload_target* target = nullptr);

  // ---- controls ----
  TLabel* lbl_remark = nullptr;
  TLabel* lbl_filesize = nullptr;
  Tgui_progressbar* pgb_transfer = nullptr;
  TkvFlatButton* but_cancel = nullptr;
  TTimer* tmr_begin = nullptr;

  // ---- fields ----
  std::unique_ptr<Tfun_transferfile> transfer;
  bool can_close = false;
  bool finished = false;
  std::string local_path;
  std::string target_name;
  HWND caller_window = 0;
  uint32_t own_uid = 0;  // the uploader (0: the running client's)

 private:
  void load_texts();
  void end_transfer();
};

// The open upload window (set by the main window, cleared by the window's close).
extern Tfrm_upload_progress_form* g_upload_progress_form;

}  // namespace kv
