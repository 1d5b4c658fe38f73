/*
 * Shows a single preview window that leaves the focus where it is, and fits it around a still
 * picture or a playing GIF. gifform() hands out the instance; show_picture checks the file,
 * replaces the previous picture or movie, scales it, and sizes the window with its caption.
 * Closing clears g_gifform at once, so the next gifform() call makes a fresh window.
 */
#include "client/skin/gif_form.h"

#include <QFile>
#include <QPainter>
#include <QPixmap>

#include "client/foundation/langres.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/picture_read.h"
#include "client/platform/services.h"

namespace kv {

Tfrm_gifform* g_gifform = nullptr;

Tfrm_gifform* gifform() {
  if (g_gifform == nullptr) g_gifform = create_form<Tfrm_gifform>();
  return g_gifform;
}

Tfrm_gifform::Tfrm_gifform() : TForm(nullptr) {
  setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  // Showing the preview must not take the keyboard from the window the user is working in.
  setAttribute(Qt::WA_ShowWithoutActivating);
  img_photo = make<QLabel>("img_photo");
  img_photo->move(kMargin, kMargin);
  lbl_gif_caption = make<QLabel>("lbl_gif_caption");
  lbl_gif_caption->hide();
  apply_font();
  // In the form list (at the front): language changes reach it, and the main window's close of
  // every listed form closes it.
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, true);
}

// Repeats the clean-up of FormClose for a form destroyed without being closed. The comparison
// keeps a newer preview in g_gifform from being cleared by an older one.
Tfrm_gifform::~Tfrm_gifform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_gifform == this) g_gifform = nullptr;
}

void Tfrm_gifform::apply_font() {
  if (g_langres == nullptr) return;
  QFont f = font();
  f.setFamily(QString::fromStdU16String(g_langres->font_name));
  if (g_langres->font_size > 0) f.setPointSize(g_langres->font_size);
  setFont(f);
}

void Tfrm_gifform::WndProc(TMessage& m) {
  if (m.Msg == KVM_LANGUAGE_CHANGED) apply_font();
  TForm::WndProc(m);
}

void Tfrm_gifform::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::white);
  p.setPen(to_qcolor(kFrame));
  // drawRect paints its right and bottom lines one pixel beyond the given width and height, so on
  // a form 100 wide the reduced rectangle puts the right line on column 99.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void Tfrm_gifform::FormShortCut(TWMKey& Msg, bool& Handled) {
  if (Msg.CharCode != VK_ESCAPE) return;
  Handled = true;
  Close();
}

void Tfrm_gifform::FormClose(TObject*, TCloseAction& Action) {
  Hide();
  Action = caFree;
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_gifform == this) g_gifform = nullptr;
}

void Tfrm_gifform::show_picture(QWidget* anchor, const std::string& path, const QString& caption) {
  // Repeated calls for the same picture do not restart the animation; clear_file makes the next
  // call load again.
  if (path == picture_path_) return;
  lbl_gif_caption->setText(caption);
  picture_path_ = path;
  const QString file = QString::fromStdString(path);
  // Only a whole picture within the picture bound is shown, whether still or played.
  tag_picture_info info;
  // An empty format stands for a file that cannot be shown and leads to the close below.
  const QByteArray format = picture_file_fits(file, kMaxPicturePixels, &info) ? info.format : QByteArray();
  if (!QFile::exists(file) || format.isEmpty()) {
    Close();
    return;
  }
  if (movie_ != nullptr) {
    movie_->stop();
    // The label lets go of the old movie before it is deleted.
    img_photo->setMovie(nullptr);
    delete movie_;
    movie_ = nullptr;
  }
  QSize size;
  if (format == "gif") {
    movie_ = new QMovie(file, QByteArray(), this);
    movie_->setBackgroundColor(Qt::white);
    // Decoding the first frame gives currentImage a size to lay out with before the movie plays.
    movie_->jumpToFrame(0);
    size = movie_->currentImage().size();
    img_photo->setMovie(movie_);
    movie_->start();
  } else {
    const QImage image = read_picture_file(file);
    size = image.size();
    img_photo->setPixmap(QPixmap::fromImage(image));
  }
  // The anchor's top bounds the height: a picture taller than the room above it is scaled down.
  const int anchor_top = anchor != nullptr ? anchor->mapToGlobal(QPoint(0, 0)).y() : 0;
  const RECT screen = services().screen->screen_rect();
  const int screen_height = screen.bottom - screen.top;
  // The test adds the picture's height to the anchor's top. On a screen 1080 high with the anchor
  // at 700, a 600 x 500 picture would reach 1200, so h becomes 1080 - 700 - 30 = 350 and the width
  // 350 * 600 / 500 = 420. The lower limit of 1 covers an anchor near the bottom edge.
  if (size.height() > 0 && screen_height < size.height() + anchor_top) {
    const int h = std::max(1, screen_height - anchor_top - 30);
    size = QSize(h * size.width() / size.height(), h);
    img_photo->setScaledContents(true);
    if (movie_ != nullptr) movie_->setScaledSize(size);
  } else {
    img_photo->setScaledContents(false);
  }
  img_photo->setGeometry(kMargin, kMargin, size.width(), size.height());
  int w = size.width() + 2 * kMargin;
  int h = size.height() + 2 * kMargin;
  lbl_gif_caption->hide();
  if (!lbl_gif_caption->text().isEmpty()) {
    // The label must take its text's size before its height and width are used below.
    lbl_gif_caption->adjustSize();
    lbl_gif_caption->move(img_photo->x(), img_photo->y() + size.height() + 10);
    lbl_gif_caption->show();
    h += lbl_gif_caption->height() + 10;
    const int right = lbl_gif_caption->x() + lbl_gif_caption->width();
    // A picture 100 wide gives w = 130; a caption 140 wide ends at 15 + 140 = 155, so the form
    // widens to 170.
    if (right >= w) w = right + kMargin;
  }
  resize(w, h);
  update();
}

}  // namespace kv
