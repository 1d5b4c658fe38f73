/*
 * Downloads the client's update program through a download queue and shows how it goes in a small
 * window that ends on a result text. start_download queues the task, and the queue's reports then
 * come back as window messages, which WndProc hands to on_progress and on_end. on_progress moves
 * the bar, whose position a one-second timer compares with the last one to work out speed and time
 * left. The bar is thus the shared record of progress, kept in KiB. on_end runs its work once,
 * swaps the progress controls for the result, tells the owner and gives the task back.
 */
#include "client/transfer/simpledownloadform.h"

#include <sys/stat.h>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/session/run_net.h"
#include "client/skin/skinres.h"
#include "client/transfer/core/file_stores.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/core/http_task.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {
namespace {

QString text_of(std::string_view key) { return QString::fromStdU16String(get_text_or_empty(key)); }
QString q(const std::u16string& s) { return QString::fromStdU16String(s); }
// The progress labels are the transfer texts the main window keeps for the running language.
QString transfer_text(Tres_transferfiles_class::Text which) {
  // Without the loaded transfer texts the same entry is looked up by its key, so kKeys must keep
  // the order of the Text values.
  if (g_transferfiles_res != nullptr) return QString::fromUtf16(g_transferfiles_res->text(which));
  return text_of(Tres_transferfiles_class::kKeys[which]);
}

}  // namespace

// The owner is kept only as the target of the closing message; it is not a Qt parent and does not
// delete this window.
Tfrm_simpledownloadform::Tfrm_simpledownloadform(HWND owner, Thttp_download_queue* queue)
    : TFormSkinParent(nullptr), owner_window(owner), queue_(queue) {
  // A window of its own while the main window is hidden: no parent, on top, only a close button.
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  set_sizeable(false);
  pbx_mini->Hide();
  // Skin and language objects may be absent; the window is then built without their images and
  // font.
  if (g_skinres) {
    frame_dc = g_skinres->get_image_dc(std::string_view("image_formbg"));
    button_dc = g_skinres->get_image_dc(std::string_view("image_formtitlebut"));
  }
  if (g_langres) {
    Font.Name = QString::fromStdU16String(g_langres->font_name);
    Font.Size = g_langres->font_size;
    Font.Height = 0;
  }
  setFont(Font.to_qfont());
  Caption = text_of("simpledownloadform_title");

  // Control positions are counted from the lower edge of the caption, so they follow a skin with
  // another title height.
  const int top = title_height;
  auto label = [&](const char* name, int l, int t, int w, int h, bool right) {
    TLabel* lbl = make<TLabel>(name);
    lbl->SetBounds(l, top + t, w, h);
    lbl->Transparent = true;
    lbl->setAlignment((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    lbl->Font = Font;
    lbl->FontChanged();
    return lbl;
  };
  lbl_filesizes = label("lbl_filesizes", 16, 13, 134, 19, false);
  lbl_realinfo = label("lbl_realinfo", 156, 13, 273, 19, true);
  pgb_bar = make<Tgui_progressbar>("pgb_bar");
  pgb_bar->SetBounds(16, top + 32, 413, 16);
  pgb_bar->set_position(0);
  lbl_times = label("lbl_times", 156, 51, 273, 19, true);
  // This label covers the same area as the size and speed labels and part of the bar. The two
  // groups can't be visible together, so it starts hidden and show_result swaps them.
  lbl_result = label("lbl_result", 16, 6, 413, 40, false);
  lbl_result->setWordWrap(true);
  lbl_result->setTextInteractionFlags(Qt::TextSelectableByMouse);  // the path can be copied
  lbl_result->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lbl_result->Visible = false;
  but_close = make<TkvFlatButton>("but_close");
  but_close->setText(text_of("simpledownloadform_but_close"));
  if (g_skinres) {
    if (const TBitmap* b = g_skinres->get_image("image_butimage")) but_close->SetBKBmp(*b);
  }
  // The button ends 16 pixels from the right edge: 444 - 16 - 75 puts its left side at 353. It
  // overlaps lbl_times, which is hidden before the button appears.
  but_close->SetBounds(kClientWidth - 16 - 75, top + 48, 75, 26);
  but_close->OnClick = method(this, &Tfrm_simpledownloadform::but_closeClick);
  but_close->Visible = false;
  tmr_calcspeed = make_component<TTimer>("tmr_calcspeed");
  tmr_calcspeed->Enabled = false;
  // The interval has to stay one second, because the timer handler takes the progress between two
  // ticks as the speed per second.
  tmr_calcspeed->Interval = 1000;
  tmr_calcspeed->OnTimer = method(this, &Tfrm_simpledownloadform::tmr_calcspeedTimer);

  resize(kClientWidth, top + kClientHeight);
  layout_caption();
  if (g_vclcommon) g_vclcommon->register_form(kFormKindOther, this, false);
}

Tfrm_simpledownloadform::~Tfrm_simpledownloadform() {
  // Also covers a window that is destroyed without having been closed; after a normal close,
  // FormClose has already done this.
  if (g_vclcommon) g_vclcommon->unregister_form(kFormKindOther, this);
}

std::string Tfrm_simpledownloadform::default_target(const Trun_base* base) {
  // An empty result means there is no per-user folder to save to, so callers have to test for it.
  if (!base || base->appdata_folder().empty()) return std::string();
  std::string folder = join_path(base->appdata_folder(), "update");
  // The mode is set on an existing folder as well. A failure here does not change the path that is
  // returned.
  if (make_dirs(folder) && ::chmod(folder.c_str(), 0700) != 0) log_syscall_error("chmod", errno, folder);
  return folder + "/korvu_client_update.exe";
}

void Tfrm_simpledownloadform::start_download(const std::u16string& local_path, int32_t start_value,
                                             const std::u16string& web_base) {
  lbl_filesizes->Caption = QString();
  lbl_realinfo->Caption = QString();
  lbl_times->Caption = QString();
  // The value and the path are stored before the queue is looked up, because on_end needs both,
  // even when it is called right below. `finished` is not reset, so one window serves one
  // download.
  value = start_value;
  target_path = local_path;
  std::u16string base = web_base;
  if (base.empty() && g_net) base = g_net->make_web_url(u"");
  // The base must end in "/", since "files/korvu_update.exe" is appended directly.
  std::u16string url = base + u"files/" + kUpdateProgram;
  Thttp_download_queue* queue = queue_ ? queue_ : g_http_download_queue;
  if (!queue) {
    log_error("update: no download queue");
    // Ending through on_end makes a missing queue look like any failed download: the user sees the
    // text and the owner gets its message.
    on_end(false, nullptr);
    return;
  }
  queue->add(url, local_path, nullptr, Handle(), true);
}

void Tfrm_simpledownloadform::FormClose(TObject*, TCloseAction& Action) {
  if (g_vclcommon) g_vclcommon->unregister_form(kFormKindOther, this);
  // caFree makes the window delete itself, so nobody may use its pointer after a close.
  Action = caFree;
}

void Tfrm_simpledownloadform::WndProc(TMessage& m) {
  switch (m.Msg) {
    case kNotifyProgress:
      // Both counts are taken as 32-bit byte numbers, so they hold sizes below 4 GiB.
      on_progress(static_cast<uint32_t>(m.WParam), static_cast<uint32_t>(m.LParam));
      return;
    case kNotifyResume:
    case kNotifyAnswered:
      return;
    case kNotifyEnd:
      // Only 1 counts as success; the second value is the task that on_end gives back to the
      // queue.
      on_end(kNotifyEnd.wparam(m) == 1, kNotifyEnd.lparam(m));
      return;
    default:
      TFormSkinParent::WndProc(m);
  }
}

void Tfrm_simpledownloadform::on_progress(uint32_t done, uint32_t total) {
  // A report that arrives after the end must not start the timer again or bring progress text
  // back.
  if (finished) return;
  if (!tmr_calcspeed->Enabled) tmr_calcspeed->Enabled = true;
  // The first report fixes the bar's end; later totals do not move it.
  if (!have_total_) {
    have_total_ = true;
    // Whole KiB, rounded down, here and for the position below; the timer handler multiplies by
    // 1024 to get bytes again.
    pgb_bar->set_max(total / 1024);
    Tfun_commoncc::format_size(total, total_text);
    lbl_filesizes->Caption = q(total_text);
    lbl_realinfo->Font.Color = clBlack;
    lbl_realinfo->FontChanged();
    lbl_realinfo->Caption = transfer_text(Tres_transferfiles_class::lbl_calcst);
    lbl_realinfo->repaint();
  }
  pgb_bar->set_position(done / 1024);
}

void Tfrm_simpledownloadform::on_end(bool success, Thttp_download* task) {
  if (finished) return;
  // Set first, so that a second end report neither posts to the owner again nor removes the task
  // twice.
  finished = true;
  tmr_calcspeed->Enabled = false;
  if (success) pgb_bar->set_position(pgb_bar->maximum());
  lbl_filesizes->Caption = QString();
  lbl_realinfo->Caption = QString();
  lbl_times->Caption = QString();
  if (success) {
    show_result(text_of("simpledownloadform_done") + QStringLiteral("\n") + q(target_path), false);
  } else {
    show_result(text_of("simpledownloadform_failed"), true);
  }
  // Posted rather than sent, so the owner handles it later and not in the middle of this method.
  // lParam returns the start value unchanged.
  PostMessage(owner_window, KVM_UPDATE_DOWNLOADED, success ? kUpdateSaved : kUpdateFailed,
              static_cast<LPARAM>(value));
  Thttp_download_queue* queue = queue_ ? queue_ : g_http_download_queue;
  // The task is given back last and not touched afterwards. It is null when no queue was found.
  if (queue && task) queue->remove(task);
}

void Tfrm_simpledownloadform::show_result(const QString& text, bool failed) {
  lbl_filesizes->Visible = false;
  lbl_realinfo->Visible = false;
  lbl_times->Visible = false;
  pgb_bar->Visible = false;
  lbl_result->Font.Color = failed ? clRed : clBlack;
  lbl_result->FontChanged();
  lbl_result->Caption = text;
  lbl_result->Visible = true;
  but_close->Visible = true;
  // The window may be hidden or covered by now, and the user has to see how the download ended.
  Show();
  raise();
}

// Leads to FormClose, which frees the window.
void Tfrm_simpledownloadform::but_closeClick(TObject*) { Close(); }

void Tfrm_simpledownloadform::tmr_calcspeedTimer(TObject*) {
  const int64_t position = static_cast<int64_t>(pgb_bar->position());
  // With the bar's end at 10240, a move from 1024 to 2048 gives 1 MiB per second, and the
  // remaining 8192 KiB take 8 seconds. The 64-bit type keeps the multiplication from overflowing.
  const int64_t speed = (position - last_position) * 1024;
  const int64_t remaining = (static_cast<int64_t>(pgb_bar->maximum()) - position) * 1024;
  // A second without progress would divide by zero, so it keeps the old labels. last_position is
  // updated either way, so the next tick again measures one interval.
  if (remaining != 0 && speed > 0) show_speed(speed, static_cast<uint32_t>(remaining / speed));
  last_position = position;
}

void Tfrm_simpledownloadform::show_speed(int64_t speed, uint32_t seconds) {
  const int64_t position = static_cast<int64_t>(pgb_bar->position());
  if (position > 0) Tfun_commoncc::format_size(position * 1024, done_text);
  // The seconds were rounded down, so less than one second left arrives here as 0. The text is
  // preset to one second before format_duration is called.
  time_text = u"00:00:01";
  Tfun_commoncc::format_duration(seconds, time_text, nullptr, nullptr, nullptr);
  Tfun_commoncc::format_size(speed, speed_text);
  // total_text was filled by the first progress report, which is also what starts the timer, so it
  // is ready before any tick.
  lbl_filesizes->Caption = q(total_text) + QStringLiteral(" / ") + q(done_text);
  lbl_realinfo->Caption = q(speed_text) + QStringLiteral(" /") + transfer_text(Tres_transferfiles_class::lbl_second);
  lbl_times->Caption = transfer_text(Tres_transferfiles_class::lbl_lasttime) + QStringLiteral(" ") + q(time_text);
}

}  // namespace kv
