/*
 * Shows one cloud-disk transfer in a small window and turns its reports into label, bar and button
 * states. The constructor builds the controls; from then on WndProc drives the form with the
 * messages of a TCP task or of an HTTP download. Both routes meet in the finished and failed
 * flags: success sets finished and posts a WM_CLOSE, while a failure turns the label red and waits
 * for the user. A finished TCP upload is also copied into a record for the cloud-disk window.
 */
#include "client/transfer/edisk_progress_form.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QPainter>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/skin/skinres.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/edisk_transfer.h"
#include "framework/tcp_socket.h"
#include "platform/codepage.h"

namespace kv {

namespace {

// Tfun_edisk_transfer posts its failing socket event unchanged as the message number, so this
// value must stay equal to the 7029 case in its on_event.
constexpr uint32_t kFurtherFailure = 7029;

QString size_text(uint64_t bytes) {
  std::u16string out;
  Tfun_commoncc::format_size(static_cast<int64_t>(bytes), out);
  return QString::fromStdU16String(out);
}

// Cuts at the last slash of either kind, so it serves remote and local paths alike: "\docs\a.txt"
// and "/home/u/a.txt" both give "a.txt". A path without a slash comes back whole.
std::u16string after_backslash(const std::u16string& path) {
  const size_t cut = path.find_last_of(u"\\/");
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

}  // namespace

Tfrm_edisk_progress_form::Tfrm_edisk_progress_form(QWidget* owner, bool is_upload, HWND window)
    : TFormSkinParent(owner), owner_window(window), upload(is_upload) {
  set_sizeable(false);
  pbx_mini->Hide();
  pbx_max->Hide();
  if (g_skinres != nullptr) {
    frame_dc = g_skinres->get_image_dc(std::string_view("image_formbg"));
    button_dc = g_skinres->get_image_dc(std::string_view("image_formtitlebut"));
  }
  const int top = title_height;
  img_icon = make<TImage>("img_icon");
  img_icon->SetBounds(16, top + 16, 32, 32);
  lbl_filename = make<TLabel>("lbl_filename");
  lbl_filename->Transparent = true;
  lbl_filename->SetBounds(60, top + 16, kClientWidth - 76, 20);
  lbl_edisk_upload_progress = make<TLabel>("lbl_edisk_upload_progress");
  lbl_edisk_upload_progress->Transparent = true;
  lbl_edisk_upload_progress->SetBounds(16, top + 64, kClientWidth - 32, 20);
  progress = make<Tgui_progressbar>("progress");
  progress->SetBounds(16, top + 64 + 24, kClientWidth - 32, 18);
  progress->set_position(0);
  progress->Show();
  but_cancel = make<TkvFlatButton>("but_cancel");
  if (g_skinres != nullptr) {
    if (const TBitmap* b = g_skinres->get_image("image_butimage")) but_cancel->SetBKBmp(*b);
  }
  // Right-aligned with a 16-pixel margin: x is 426 - 16 - 80 = 330, and y is 183 - 26 - 16 = 141
  // below the title bar.
  but_cancel->SetBounds(kClientWidth - 16 - 80, top + kClientHeight - 26 - 16, 80, 26);
  but_cancel->OnClick = [this](TObject* s) { but_cancelClick(s); };
  // Has to follow the creation of the labels and the button, which load_texts uses without a null
  // check.
  load_texts();
  resize(kClientWidth, top + kClientHeight);
  layout_caption();
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindDiskProgress, this, true);
}

Tfrm_edisk_progress_form::~Tfrm_edisk_progress_form() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindDiskProgress, this);
}

QString Tfrm_edisk_progress_form::text_of(const char* key) const {
  return QString::fromStdU16String(get_text_or_empty(key));
}

void Tfrm_edisk_progress_form::load_texts() {
  if (g_langres != nullptr) {
    Font.Name = QString::fromStdU16String(g_langres->font_name);
    Font.Size = g_langres->font_size;
    Font.Height = 0;
  }
  setFont(Font.to_qfont());
  for (TLabel* l : {lbl_filename, lbl_edisk_upload_progress}) {
    l->Font = Font;
    l->FontChanged();
    l->Caption = QString();
  }
  // Comes after the loop, which overwrites the whole Font of both labels and would undo the bold
  // style.
  lbl_filename->Font.Style = fsBold;
  lbl_filename->FontChanged();
  but_cancel->setText(text_of("ediskform_but_cancel"));
  Caption = text_of(upload ? "ediskform_title1" : "ediskform_title2");
}

// Picks the icon by extension alone, through a made-up path, so the file need not exist yet.
// "a.tar.gz" asks for the icon of "x.gz"; a name without a dot asks for that of a file with no
// extension.
void Tfrm_edisk_progress_form::set_file_icon(const std::u16string& name) {
  static QFileIconProvider provider;
  const QString n = QString::fromStdU16String(name);
  const int dot = n.lastIndexOf(QLatin1Char('.'));
  const QIcon icon =
      provider.icon(QFileInfo(QStringLiteral("/nonexistent/x.") + (dot < 0 ? QString() : n.mid(dot + 1))));
  QImage image(32, 32, QImage::Format_ARGB32);
  // A new QImage holds undefined pixels, so it is filled before an icon with transparent parts is
  // drawn on it.
  image.fill(palette().color(QPalette::Window));
  {
    // The inner scope ends the painter before the image is handed to the picture.
    QPainter p(&image);
    if (icon.isNull() || icon.availableSizes().isEmpty()) {
      // Without an icon theme: a plain sheet with a folded corner.
      p.setPen(QColor(0x60, 0x70, 0x80));
      p.setBrush(Qt::white);
      p.drawPolygon(QPolygon({QPoint(6, 2), QPoint(20, 2), QPoint(26, 8), QPoint(26, 30), QPoint(6, 30)}));
      p.drawPolyline(QPolygon({QPoint(20, 2), QPoint(20, 8), QPoint(26, 8)}));
    } else {
      icon.paint(&p, QRect(0, 0, 32, 32));
    }
  }
  img_icon->Picture.Assign(image);
  img_icon->update();
}

void Tfrm_edisk_progress_form::set_file_name(const std::u16string& path) {
  const std::u16string name = after_backslash(path);
  lbl_filename->Caption = QString::fromStdU16String(name);
  Caption = QString::fromStdU16String(name);
  set_file_icon(name);
}

// Ends an HTTP download. Both the last progress report and the end report can lead here, so the
// callers test finished first; otherwise the close would be posted twice.
void Tfrm_edisk_progress_form::finish() {
  finished = true;
  but_cancel->setText(text_of("ediskform_but_cancel1"));
  lbl_edisk_upload_progress->Caption = text_of(upload ? "ediskform_lbl_progress1" : "ediskform_lbl_progress2");
  progress->set_complete();
  // Posted, not called: closing frees the form, and the message handler that got here is still
  // using it.
  PostMessage(Handle(), WM_CLOSE, 0, 0);
}

// Only the first failure counts, and none after success, so a socket that closes behind a
// completed transfer cannot turn the label red. finished stays false, which means the button still
// stops the task before it closes the form.
void Tfrm_edisk_progress_form::show_failure() {
  if (finished || failed) return;
  failed = true;
  lbl_edisk_upload_progress->Font.Color = clRed;
  lbl_edisk_upload_progress->FontChanged();
  lbl_edisk_upload_progress->Caption = text_of("upload_progress_status_lbl1");
  but_cancel->setText(text_of("ediskform_but_cancel1"));
}

// Serves as both cancel and close button. After success it only closes; before that, or after a
// failure, it first ends whichever transfer the form knows. A stopped TCP task is not freed here.
void Tfrm_edisk_progress_form::but_cancelClick(TObject*) {
  if (!finished) {
    if (task != nullptr) task->stop();
    // An HTTP download goes from the download queue (nothing more is reported for it).
    Thttp_download_queue* q = http_queue != nullptr ? http_queue : g_http_download_queue;
    if (http_download != nullptr && q != nullptr) q->remove(http_download);
    http_download = nullptr;
  }
  Close();
}

// caFree makes the form delete itself, so a pointer to it is dead once it has closed.
void Tfrm_edisk_progress_form::FormClose(TObject*, TCloseAction& Action) { Action = caFree; }

void Tfrm_edisk_progress_form::WndProc(TMessage& m) {
  switch (m.Msg) {
    case kNotifyProgress: {
      const uint64_t done = static_cast<uint32_t>(m.WParam), total = static_cast<uint32_t>(m.LParam);
      if (progress->maximum() == 0) lbl_edisk_upload_progress->Caption = size_text(total);
      progress->set_max(total);
      lbl_edisk_upload_progress->Caption = size_text(done) + QStringLiteral(" / ") + size_text(total);
      progress->set_position(done);
      // A report of 0 out of 0 bytes is not taken as completion; such a download finishes through
      // its end report.
      if (done == total && total > 0 && !finished) finish();
      update();
      return;
    }
    case kNotifyResume:
    case kNotifyAnswered:
      return;
    case kNotifyEnd: {
      // The end report names the download; the form hands it back to the queue.
      Thttp_download* download = kNotifyEnd.lparam(m);
      Thttp_download_queue* q = http_queue != nullptr ? http_queue : g_http_download_queue;
      if (download != nullptr && q != nullptr) q->remove(download);
      // Forgets the pointer once the queue has taken the download back, so that a later click on
      // the button does not remove it a second time.
      if (download == http_download) http_download = nullptr;
      if (kNotifyEnd.wparam(m) == 1) {
        if (!finished) finish();
      } else {
        show_failure();
      }
      return;
    }
    case KVM_EDISK_TASK_READY: {
      // Until this message arrives the form has no task pointer, and the button can only close the
      // window.
      task = KVM_EDISK_TASK_READY.wparam(m);
      if (task == nullptr) return;
      lbl_edisk_upload_progress->Caption = size_text(task->get_total_bytes());
      progress->set_max(task->get_total_bytes());
      std::u16string name = utf8_to_utf16(task->get_local_path());
      // A download lands in "<name>.tmp" until it is complete.
      if (!upload && name.size() >= 4 && name.compare(name.size() - 4, 4, u".tmp") == 0) name.resize(name.size() - 4);
      lbl_filename->Caption = QString::fromStdU16String(after_backslash(name));
      set_file_icon(after_backslash(name));
      Caption = lbl_edisk_upload_progress->Caption.get();
      update();
      return;
    }
    case KVM_EDISK_TASK_PROGRESS: {
      Tfun_edisk_transfer* t = KVM_EDISK_TASK_PROGRESS.wparam(m);
      if (t == nullptr) return;
      lbl_edisk_upload_progress->Caption =
          size_text(t->get_done_bytes()) + QStringLiteral(" / ") + size_text(t->get_total_bytes());
      progress->set_position(t->get_done_bytes());
      return;
    }
    case KVM_EDISK_TASK_DONE:
      // Keeps a repeated report from listing the same upload twice in the cloud-disk window.
      if (finished) return;
      finished = true;
      but_cancel->setText(text_of("ediskform_but_cancel1"));
      if (upload) {
        // The cloud-disk window lists the file from a copy: the task may be gone by then.
        if (Tfun_edisk_transfer* t = KVM_EDISK_TASK_DONE.wparam(m)) {
          auto stored = std::make_unique<tag_edisk_upload_stored>();
          // Everything the receiver needs is read now, while the task is alive; the record then
          // travels with the message, which takes over its ownership.
          stored->task = t;
          stored->remote_path = t->remote_path();
          stored->stored_name = t->get_result_text();
          stored->disk_type = t->disk_type();
          stored->total_bytes = t->get_total_bytes();
          KVM_EDISK_UPLOAD_STORED.post(owner_window, std::move(stored));
        }
        lbl_edisk_upload_progress->Caption = text_of("ediskform_lbl_progress1");
      } else {
        lbl_edisk_upload_progress->Caption = text_of("ediskform_lbl_progress2");
      }
      progress->set_complete();
      PostMessage(Handle(), WM_CLOSE, 0, 0);
      return;
    // The three endings look the same to the user. The form stays open with the red label until it
    // is closed by hand.
    case kTcpError:
    case kTcpClosed:
    case kFurtherFailure:
      show_failure();
      return;
    default:
      break;
  }
  TFormSkinParent::WndProc(m);
}

}  // namespace kv
