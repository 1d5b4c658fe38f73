/*
 * Shows a user's picture in a small frameless pop-up next to an anchor window and lets it be
 * dragged, saved, opened in a viewer or closed. set_file only stores the user and path;
 * show_beside then loads the picture, asks photo_popup_layout for sizes and place, and shows the
 * form. It also remembers the anchor and side, so KVM_PHOTO_CHANGED can repeat the same call with
 * a fresh path. One repeating timer decides when the pop-up goes away: entering or moving over the
 * form stops it, leaving starts it, and a tick with the pointer outside posts a close.
 */
#include "client/people/photo_form.h"

#include <QCursor>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonObject>
#include <QMouseEvent>
#include <QPainter>

#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/ptl_protocol.h"

namespace kv {

// Cleared on close and again in the destructor, both times only if it still points to that form,
// so an older pop-up going away can't wipe the pointer to a newer one.
Tfrm_photoform* g_photoform = nullptr;

// Fits the picture to the screen height first, then to the wider side of the anchor, keeping its
// proportions. The form adds 10 pixels on each edge. Example: a 1000x2000 picture on a 1080 high
// screen becomes 520x1040, so the form is 540x1060; with the anchor's top at 100, 980 is less than
// 1050 and the form moves up to top 10.
tag_photo_layout photo_popup_layout(QSize picture, QRect anchor, QSize screen, bool place_right) {
  tag_photo_layout out;
  const int free_width = std::max(anchor.left(), screen.width() - (anchor.right() + 1));
  int w = std::max(1, picture.width());
  int h = std::max(1, picture.height());
  if (screen.height() < h + 40) {
    const int nh = std::max(1, screen.height() - 40);
    w = std::max(1, static_cast<int>(static_cast<double>(nh) * w / h));
    h = nh;
    out.stretched = true;
  }
  // Tests the width already reduced above. This step can only lower the height further, so the
  // height limit still holds afterwards.
  if (w + 40 > free_width) {
    const int nw = std::max(1, free_width - 40);
    h = std::max(1, static_cast<int>(static_cast<double>(nw) * h / w));
    w = nw;
    out.stretched = true;
  }
  out.picture = QSize(w, h);
  const int fw = w + 20;
  const int fh = h + 20;
  int top = anchor.top();
  if (screen.height() - anchor.top() < fh - 10) top = screen.height() - fh - 10;
  int left;
  if (place_right) {
    left = anchor.right() + 1;
  } else if (fw < anchor.left()) {
    // The form's right edge touches the anchor's left edge: an 820 wide form beside an anchor at
    // 1500 starts at 680.
    left = anchor.left() - fw;
  } else {
    left = anchor.right() + 1;
  }
  out.form = QRect(left, top, fw, fh);
  return out;
}

Tfrm_photoform::Tfrm_photoform() : TForm(nullptr) {
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_ShowWithoutActivating);
  resize(303, 404);
  if (g_langres != nullptr) {
    QFont f = font();
    f.setFamily(QString::fromStdU16String(g_langres->font_name));
    if (g_langres->font_size > 0) f.setPointSize(g_langres->font_size);
    setFont(f);
  }
  img_photo = make<QLabel>("img_photo");
  img_photo->move(10, 10);
  img_photo->setAttribute(Qt::WA_TransparentForMouseEvents);  // the whole pop-up drags
  tmr_closeself = new QTimer(this);
  tmr_closeself->setObjectName(QStringLiteral("tmr_closeself"));
  tmr_closeself->setInterval(kCloseMs);
  connect(tmr_closeself, &QTimer::timeout, this, [this] { tmr_closeselfTimer(); });
  ppm_savephoto = new TPopupMenu(this);
  ppm_savephoto->setObjectName(QStringLiteral("ppm_savephoto"));
  mmu_savephoto = ppm_savephoto->Add(QStringLiteral("mmu_savephoto"),
                                     QString::fromStdU16String(get_text_or_empty("common_Menu08")));
  mmu_close = ppm_savephoto->Add(QStringLiteral("mmu_close"),
                                 QString::fromStdU16String(get_text_or_empty("messageform_mmu_close")));
  mmu_savephoto->OnClick = [this](TObject*) { mmu_savephotoClick(); };
  mmu_close->OnClick = [this](TObject*) { Close(); };
  setMouseTracking(true);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, true);
}

Tfrm_photoform::~Tfrm_photoform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_photoform == this) g_photoform = nullptr;
}

// Nothing is redrawn until show_beside. With uid 0 the path is used as given, and neither a photo
// change nor saving looks up another one.
void Tfrm_photoform::set_file(uint32_t uid, const QString& path) {
  uid_ = uid;
  file_ = path;
}

// Can be called again on a visible pop-up: the old movie and picture are dropped before the new
// ones load. A missing file closes the form instead. The close timer is left stopped;
// start_close_check or the pointer leaving starts it.
void Tfrm_photoform::show_beside(HWND anchor, bool place_right) {
  anchor_ = anchor;
  place_right_ = place_right;
  if (file_.isEmpty() || !QFileInfo(file_).isFile()) {
    Close();
    return;
  }
  tmr_closeself->stop();
  QRect a;
  if (anchor_rect) {
    a = anchor_rect(anchor);
  } else if (auto* w = dynamic_cast<QWidget*>(window_registry().sink_of(anchor))) {
    // If no anchor is found the rectangle stays empty, which the layout turns into the top left
    // corner of the screen.
    a = w->frameGeometry();
  }
  QSize screen;
  if (screen_size) {
    screen = screen_size();
  } else {
    const RECT r = services().screen->screen_rect();
    screen = QSize(r.right - r.left, r.bottom - r.top);
  }
  if (movie_ != nullptr) {
    movie_->stop();
    // The label must let go of the movie before it is deleted.
    img_photo->setMovie(nullptr);
    delete movie_;
    movie_ = nullptr;
  }
  img_photo->clear();
  QImageReader probe(file_);
  const QByteArray format = probe.format();
  QSize own;
  if (format == "gif") {
    movie_ = new QMovie(file_, QByteArray(), this);
    movie_->setBackgroundColor(Qt::white);
    // Decodes the first frame now, because the layout needs the size before the movie starts. An
    // empty size means the file can't be played, and the still picture path below takes over.
    movie_->jumpToFrame(0);
    own = movie_->currentImage().size();
  }
  QImage picture;
  if (movie_ == nullptr || own.isEmpty()) {
    if (movie_ != nullptr) {
      delete movie_;
      movie_ = nullptr;
    }
    picture.load(file_);
    if (picture.isNull() && g_run_base != nullptr) {
      // A cut or corrupt picture shows the default picture.
      std::string fallback;
      g_run_base->get_photo_or_default(0, true, fallback, false);
      picture.load(QString::fromStdString(fallback));
    }
    // If even the default picture fails to load, a blank 64x64 area still gives the layout a valid
    // size.
    own = picture.isNull() ? QSize(64, 64) : picture.size();
  }
  layout_ = photo_popup_layout(own, a, screen, place_right);
  if (movie_ != nullptr) {
    movie_->setScaledSize(layout_.picture);
    img_photo->setMovie(movie_);
    movie_->start();
  } else if (!picture.isNull()) {
    // Scales to device pixels so the picture stays sharp on high density screens: a 520x1040
    // layout at ratio 1.5 gives 780x1560 pixels, shown as 520x1040 once the ratio is set.
    const qreal ratio = devicePixelRatioF();
    QImage scaled = layout_.stretched
                        ? picture.scaled(layout_.picture * ratio, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                        : picture;
    if (layout_.stretched) scaled.setDevicePixelRatio(ratio);
    img_photo->setPixmap(QPixmap::fromImage(scaled));
  }
  img_photo->setGeometry(10, 10, layout_.picture.width(), layout_.picture.height());
  img_photo->setScaledContents(true);
  setGeometry(layout_.form);
  show();
  raise();
  update();
}

// A form that isn't visible closes at once; otherwise the timer repeats until the pointer is found
// outside or something stops it.
void Tfrm_photoform::start_close_check() {
  if (!isVisible()) {
    Close();
    return;
  }
  tmr_closeself->start();
}

void Tfrm_photoform::tmr_closeselfTimer() {
  const QPoint at = cursor_pos ? cursor_pos() : QCursor::pos();
  // One pixel past the right and bottom edges still counts as inside. The close is posted, so it
  // runs after this timer handler has returned.
  const QRect area(pos(), QSize(width() + 1, height() + 1));
  if (!area.contains(at)) PostMessage(Handle(), WM_CLOSE, 0, 0);
}

void Tfrm_photoform::mmu_savephotoClick() {
  // Keeps the pop-up from closing under the open dialog; the timer starts again once the dialog is
  // done.
  tmr_closeself->stop();
  QString source = file_;
  if (uid_ != 0 && g_run_base != nullptr) {
    std::string path;
    g_run_base->get_photo_or_default(uid_, default_photo_male(uid_), path, false);
    source = QString::fromStdString(path);
  }
  QImageReader probe(source);
  QByteArray format = probe.format();
  if (format.isEmpty()) format = "png";
  if (format == "jpeg") format = "jpg";
  // The extension follows the detected format, not the file name: a JPEG stored as 12.big.png is
  // suggested as 12.big.jpg.
  const QString suggested = QFileInfo(source).completeBaseName() + QLatin1Char('.') + QString::fromLatin1(format);
  QString target;
  const QString filter = QStringLiteral("*.") + QString::fromLatin1(format);
  if (services().dialogs->save_file(this, QString(), filter, suggested, &target) && !target.isEmpty()) {
    QFile::remove(target);
    if (!QFile::copy(source, target)) OutputDebugString(QStringLiteral("photo pop-up: could not save ") + target);
  }
  tmr_closeself->start();
}

void Tfrm_photoform::open_in_viewer() {
  if (file_.isEmpty()) return;
  const QString inside = g_run_base != nullptr ? QString::fromStdString(g_run_base->get_photo_dir(false)) : QString();
  open_file_target(file_, inside, false);
}

void Tfrm_photoform::WndProc(TMessage& m) {
  if (m.Msg == KVM_PHOTO_CHANGED) {
    // The user's photo may now be in a different file, so the path is looked up again before
    // showing.
    if (uid_ != 0 && g_run_base != nullptr) {
      std::string path;
      g_run_base->get_photo_or_default(uid_, default_photo_male(uid_), path, false);
      file_ = QString::fromStdString(path);
    }
    show_beside(anchor_, place_right_);
    return;
  }
  TForm::WndProc(m);
}

void Tfrm_photoform::FormShortCut(TWMKey& Msg, bool& Handled) {
  if (Msg.CharCode != VK_ESCAPE) return;
  Handled = true;
  Close();
}

void Tfrm_photoform::FormClose(TObject*, TCloseAction& Action) {
  tmr_closeself->stop();
  Hide();
  Action = caFree;
  // Cleared here as well as in the destructor, so the pointer no longer leads to a form that is
  // closing.
  if (g_photoform == this) g_photoform = nullptr;
}

void Tfrm_photoform::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), to_qcolor(kBackground));
  p.setPen(to_qcolor(kBorder));
  // A one pixel pen draws the right and bottom lines at the rectangle's far edge, so it is shrunk
  // by one to stay within the form.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void Tfrm_photoform::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::RightButton) {
    const QPoint at = e->globalPosition().toPoint();
    activateWindow();
    ppm_savephoto->Popup(at.x(), at.y());
    return;
  }
  // Keeps the grab point relative to the form. Pressing at (700,150) on a form at (680,100) stores
  // (20,50), and moving the pointer to (710,160) puts the form at (690,110).
  drag_from_ = e->globalPosition().toPoint() - pos();
}

void Tfrm_photoform::mouseMoveEvent(QMouseEvent* e) {
  // Mouse tracking is on, so this also runs with no button held, and any movement over the form
  // cancels a pending close.
  tmr_closeself->stop();
  if (e->buttons() & Qt::LeftButton) move(e->globalPosition().toPoint() - drag_from_);
}

void Tfrm_photoform::mouseDoubleClickEvent(QMouseEvent*) { open_in_viewer(); }

void Tfrm_photoform::enterEvent(QEnterEvent*) { tmr_closeself->stop(); }

void Tfrm_photoform::leaveEvent(QEvent*) { tmr_closeself->start(); }

// Width and height are those of the laid out picture, without the frame.
QJsonObject Tfrm_photoform::test_facts() const {
  QJsonObject o;
  o["uid"] = static_cast<qint64>(uid_);
  o["file"] = file_;
  o["width"] = layout_.picture.width();
  o["height"] = layout_.picture.height();
  return o;
}

}  // namespace kv
