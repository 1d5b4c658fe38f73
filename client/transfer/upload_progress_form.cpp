/*
 * Runs a single upload from a small window. Showing the form arms a timer whose handler creates
 * the transfer on this window's handle; progress, rate, completion and failure then arrive as
 * messages in WndProc, which updates the bar and labels or ends the form. The can_close flag gates
 * both the close query and the system close command, and is opened by cancel, completion or a
 * connection error. The finished flag keeps late socket messages from changing the status after
 * completion.
 */
#include "client/transfer/upload_progress_form.h"

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/skin/skinres.h"
#include "client/transfer/core/transfer_records.h"
#include "client/transfer/server_upload.h"
#include "framework/tcp_socket.h"
#include "platform/log.h"

namespace kv {

Tfrm_upload_progress_form* g_upload_progress_form = nullptr;

namespace {

QString text_of(std::string_view key) { return QString::fromStdU16String(get_text_or_empty(key)); }

constexpr uint32_t kFurtherFailure = 7029;

}  // namespace

Tfrm_upload_progress_form::Tfrm_upload_progress_form(HWND caller, const std::string& target, const std::string& path)
    : TFormSkinParent(nullptr), local_path(path), target_name(target), caller_window(caller) {
  set_sizeable(false);
  pbx_mini->Hide();
  pbx_max->Hide();
  if (g_skinres) {
    frame_dc = g_skinres->get_image_dc(std::string_view("image_formbg"));
    button_dc = g_skinres->get_image_dc(std::string_view("image_formtitlebut"));
  }
  const int top = title_height;
  auto label = [&](const char* name) {
    TLabel* lbl = make<TLabel>(name);
    lbl->Transparent = true;
    return lbl;
  };
  lbl_remark = label("lbl_remark");
  lbl_remark->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  lbl_filesize = label("lbl_filesize");
  lbl_filesize->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  pgb_transfer = make<Tgui_progressbar>("pgb_transfer");
  pgb_transfer->set_position(0);
  but_cancel = make<TkvFlatButton>("but_cancel");
  if (g_skinres) {
    if (const TBitmap* b = g_skinres->get_image("image_butimage")) but_cancel->SetBKBmp(*b);
  }
  but_cancel->OnClick = method(this, &Tfrm_upload_progress_form::but_cancelClick);
  tmr_begin = make_component<TTimer>("tmr_begin");
  tmr_begin->Enabled = false;
  tmr_begin->Interval = 300;
  tmr_begin->OnTimer = method(this, &Tfrm_upload_progress_form::tmr_beginTimer);
  // Must come after the labels and the button are made, since load_texts and FormResize use them
  // without a null check.
  load_texts();
  resize(kClientWidth, top + kClientHeight);
  layout_caption();
  FormResize(this);
  if (g_vclcommon) g_vclcommon->register_form(kFormKindOther, this, true);
}

Tfrm_upload_progress_form::~Tfrm_upload_progress_form() {
  if (g_vclcommon) g_vclcommon->unregister_form(kFormKindOther, this);
  // Cleared only while it still points here, so destroying an older window cannot wipe the pointer
  // to a newer one.
  if (g_upload_progress_form == this) g_upload_progress_form = nullptr;
  transfer.reset();
}

void Tfrm_upload_progress_form::load_texts() {
  if (g_langres) {
    Font.Name = QString::fromStdU16String(g_langres->font_name);
    Font.Size = g_langres->font_size;
    Font.Height = 0;
  }
  setFont(Font.to_qfont());
  Caption = text_of("upload_progress_title");
  for (TLabel* l : {lbl_remark, lbl_filesize}) {
    l->Font = Font;
    l->FontChanged();
  }
  // Has to follow the loop above, which overwrites each label's whole font, colour and style
  // included.
  lbl_filesize->Font.Color = clGray;
  lbl_filesize->Font.Style = fsBold;
  lbl_filesize->FontChanged();
  lbl_remark->Caption = text_of("upload_progress_status_lbl6");
  but_cancel->setText(text_of("upload_progress_but_01"));
}

void Tfrm_upload_progress_form::FormShow(TObject*) {
  FormResize(this);
  tmr_begin->Enabled = true;
}

// Places everything below the title bar. At width 360 the bar spans 20 to 340, the size label
// starts at 230, the remark ends at 220 (a gap of 10) and the button starts at 142.
void Tfrm_upload_progress_form::FormResize(TObject*) {
  const int top = title_height;
  const int w = width();
  pgb_transfer->SetBounds(20, top + 36, w - 40, 16);
  const int size_width = 110;
  lbl_filesize->SetBounds(20 + (w - 40) - size_width, top + 12, size_width, 20);
  lbl_remark->SetBounds(20, top + 12, (w - 40) - size_width - 10, 20);
  but_cancel->SetBounds((w - 75) / 2, top + 62, 75, 26);
}

void Tfrm_upload_progress_form::tmr_beginTimer(TObject*) {
  // A timer keeps firing until disabled, so switching it off first makes this a one-shot start.
  tmr_begin->Enabled = false;
  start_upload();
}

void Tfrm_upload_progress_form::start_upload(const tag_upload_target* target) {
  const uint32_t uid = own_uid != 0 ? own_uid : (g_run_base ? g_run_base->my_uid : 0);
  if (!transfer) transfer = std::make_unique<Tfun_transferfile>(Handle(), kUploadKindValue, uid);
  // A repeated call leaves a running or completed transfer alone; after a failed start the same
  // object is prepared again.
  if (transfer->connected() || transfer->finished()) return;
  bool started = transfer->prepare_upload(local_path, target_name, kUploadPhoto, 0);
  if (started) {
    pgb_transfer->set_max(transfer->get_total_bytes());
    started = target ? transfer->connect_to(*target) : transfer->connect();
  }
  if (!started) {
    // The file or its name cannot go, or no connection could be opened: as a refused connection.
    TMessage m;
    // Handled by a direct call, so the error status is set and closing is allowed before
    // start_upload returns.
    m.Msg = kTcpError;
    WndProc(m);
  }
}

void Tfrm_upload_progress_form::but_cancelClick(TObject*) {
  // Cancelling before the first tick finds no transfer yet; without this the upload could still
  // start afterwards.
  tmr_begin->Enabled = false;
  if (transfer) transfer->stop();
  SendMessage(caller_window, KVM_UPLOAD_CANCELLED, 0, 0);
  // Must precede Close(), because FormCloseQuery refuses while it is false.
  can_close = true;
  Close();
}

void Tfrm_upload_progress_form::FormCloseQuery(TObject*, bool& CanClose) { CanClose = can_close; }

void Tfrm_upload_progress_form::FormClose(TObject*, TCloseAction& Action) {
  if (g_upload_progress_form == this) g_upload_progress_form = nullptr;
  // Closing ends the transfer: nothing goes on after the window.
  if (transfer) transfer->stop();
  Action = caFree;
}

void Tfrm_upload_progress_form::end_transfer() {
  finished = true;
  pgb_transfer->set_position(pgb_transfer->maximum());
  transfer.reset();
  can_close = true;
  // Both messages are posted, not sent, so the current WndProc call returns before the window
  // closes; can_close is already true when WM_CLOSE is handled.
  PostMessage(caller_window, KVM_PHOTO_UPLOADED, 0, 0);
  PostMessage(Handle(), WM_CLOSE, 0, 0);
}

void Tfrm_upload_progress_form::WndProc(TMessage& m) {
  switch (m.Msg) {
    case KVM_LANGUAGE_CHANGED:
    case KVM_SKIN_CHANGED:
      load_texts();
      break;
    case KVM_FILE_PROGRESS:
      // A progress message still queued when end_transfer releases the transfer finds a null
      // pointer here.
      if (transfer) {
        pgb_transfer->set_max(transfer->get_total_bytes());
        pgb_transfer->set_position(transfer->get_done_bytes());
      }
      return;
    case KVM_UPLOAD_RATE: {
      std::u16string text;
      Tfun_commoncc::format_size(static_cast<int64_t>(m.WParam), text);
      lbl_filesize->Caption = QString::fromStdU16String(text);
      return;
    }
    case KVM_UPLOAD_STORED:
      end_transfer();
      return;
    case KVM_POPUP_CLOSE:
      // Asked to close (another upload replaces this one, the client signs out): as the cancel
      // button.
      but_cancelClick(this);
      return;
    case kTcpError:
      if (!finished) {
        can_close = true;
        lbl_remark->Font.Color = clRed;
        lbl_remark->FontChanged();
        lbl_remark->Caption = text_of("upload_progress_status_lbl1");
      }
      return;
    case kTcpClosed:
    case kFurtherFailure:
      if (!finished) lbl_remark->Caption = text_of("upload_progress_status_closed");
      return;
    // Swallowed so that a double-click on the caption does not maximise this fixed-size window.
    case WM_NCLBUTTONDBLCLK:
      return;
    case WM_SYSCOMMAND: {
      // Windows uses the low four bits of this value internally, so they are masked off before
      // comparing: 0xF063 becomes 0xF060, SC_CLOSE.
      const uint32_t command = static_cast<uint32_t>(m.WParam) & 0xFFF0;
      if (command == SC_MINIMIZE || command == SC_MAXIMIZE) return;
      if (command == SC_CLOSE && !can_close) return;
      break;
    }
    default:
      break;
  }
  TFormSkinParent::WndProc(m);
}

}  // namespace kv
