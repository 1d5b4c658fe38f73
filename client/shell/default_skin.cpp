#include "client/shell/default_skin.h"

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "platform/paths.h"

namespace kv {

namespace {

const QColor kMagenta(255, 0, 255);
const QColor kTitleTop(52, 120, 196), kTitleBottom(28, 88, 160);
const QColor kBorder(22, 70, 130), kFill(236, 242, 250);

// Frame image of a skinned form (T = 29): caption band, edges, client fill, bottom edge and the
// two 11 x 11 size grips on magenta.
QImage frame_image() {
  const int t = 29;
  QImage img(50, t + 34, QImage::Format_RGB32);
  img.fill(kFill);
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, t);
  g.setColorAt(0, kTitleTop);
  g.setColorAt(1, kTitleBottom);
  p.fillRect(0, 0, 50, t, g);
  p.setPen(QColor(120, 170, 230));
  p.drawLine(1, 1, 48, 1);  // a light line under the top edge
  p.fillRect(0, t, 2, 31, kBorder);      // left edge
  p.fillRect(48, t, 2, 31, kBorder);     // right edge
  p.fillRect(0, t + 32, 50, 2, kBorder); // bottom edge and corners
  p.fillRect(4, t + 1, 42, 16, kFill);   // client fill
  for (int gx : {4, 35}) {
    p.fillRect(gx, t + 19, 11, 11, kMagenta);
    p.setPen(QColor(120, 140, 170));
    for (int i = 0; i < 3; ++i) {
      int d = 3 + i * 3;
      if (gx == 35) p.drawLine(gx + 10 - d, t + 29, gx + 10, t + 29 - d);
      else p.drawLine(gx, t + 29 - d, gx + d, t + 29);
    }
  }
  return img;
}

// Title buttons: columns minimise, maximise, restore, close on a 29-pixel pitch; rows normal,
// hover, pressed on a 19-pixel pitch; each cell starts one pixel in.
QImage title_buttons() {
  QImage img(3 * 29 + 1 + 39 + 1, 3 * 19, QImage::Format_RGB32);  // the close cell is 39 wide
  img.fill(kTitleTop);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 3; ++row) {
      const int x = col * 29 + 1, y = row * 19 + 1;
      const int w = col == 3 ? 39 : 28, h = 18;
      QColor face = row == 0 ? kTitleTop : row == 1 ? QColor(86, 152, 222) : QColor(20, 70, 130);
      if (col == 3 && row > 0) face = row == 1 ? QColor(220, 70, 60) : QColor(160, 40, 30);
      p.fillRect(x, y, std::min(w, img.width() - x), h, face);
      p.setPen(QPen(Qt::white, 2));
      const int cx = x + 14, cy = y + 9;
      switch (col) {
        case 0: p.drawLine(cx - 5, cy + 4, cx + 4, cy + 4); break;
        case 1: p.drawRect(cx - 5, cy - 5, 10, 9); break;
        case 2:
          p.drawRect(cx - 6, cy - 2, 8, 7);
          p.drawLine(cx - 3, cy - 5, cx + 5, cy - 5);
          p.drawLine(cx + 5, cy - 5, cx + 5, cy + 2);
          break;
        default:
          p.drawLine(cx - 4, cy - 4, cx + 4, cy + 4);
          p.drawLine(cx - 4, cy + 4, cx + 4, cy - 4);
          break;
      }
    }
  }
  return img;
}

// A flat button: four faces of 26 pixels (normal, hot, pressed, disabled), three columns of 8;
// the rounded corners are magenta.
QImage button_faces(const QColor& base) {
  const int t = 8, h = 26;
  QImage img(3 * t, 4 * h, QImage::Format_RGB32);
  img.fill(kMagenta);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  for (int face = 0; face < 4; ++face) {
    QColor top = base.lighter(150), bottom = base;
    QColor edge = base.darker(160);
    if (face == 1) {
      top = base.lighter(175);
      bottom = base.lighter(115);
    } else if (face == 2) {
      top = base.darker(115);
      bottom = base.lighter(110);
    } else if (face == 3) {
      top = QColor(235, 235, 235);
      bottom = QColor(215, 215, 215);
      edge = QColor(170, 170, 170);
    }
    const int y = face * h;
    QLinearGradient g(0, y, 0, y + h);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(1, y + 1, 3 * t - 2, h - 2, g);
    p.fillRect(0, y + 2, 3 * t, h - 4, g);
    p.setPen(edge);
    p.drawLine(2, y, 3 * t - 3, y);
    p.drawLine(2, y + h - 1, 3 * t - 3, y + h - 1);
    p.drawLine(0, y + 2, 0, y + h - 3);
    p.drawLine(3 * t - 1, y + 2, 3 * t - 1, y + h - 3);
    p.drawPoint(1, y + 1);
    p.drawPoint(3 * t - 2, y + 1);
    p.drawPoint(1, y + h - 2);
    p.drawPoint(3 * t - 2, y + h - 2);
  }
  return img;
}

const QColor kStatus[5] = {QColor(40, 180, 60), QColor(240, 180, 30), QColor(220, 50, 40),
                           QColor(150, 150, 150), QColor(190, 190, 190)};

// A column of presence icons, one square cell per status code 0-4, on magenta.
QImage status_strip(int cell) {
  QImage img(cell, cell * 5, QImage::Format_RGB32);
  img.fill(kMagenta);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  for (int s = 0; s < 5; ++s) {
    p.setPen(kStatus[s].darker(150));
    p.setBrush(kStatus[s]);
    p.drawEllipse(1, s * cell + 1, cell - 3, cell - 3);
  }
  return img;
}

bool save(const QImage& img, const std::string& folder, const char* name) {
  return img.save(QString::fromStdString(join_path(folder, name)), "PNG");
}

const char kSkinIni[] =
    "; Korvu default skin: bitmaps are PNG files of this folder; magenta (255,0,255) is transparent.\r\n"
    "[image]\r\n"
    "formbg=formbg.png\r\n"
    "mainformbg=formbg.png\r\n"
    "msgformbg=formbg.png\r\n"
    "messageform=formbg.png\r\n"
    "ediskformbg=formbg.png\r\n"
    "sysmsgform=formbg.png\r\n"
    "tooltipform=formbg.png\r\n"
    "cardformbg=formbg.png\r\n"
    "cardformbg2=formbg.png\r\n"
    "formbase=formbg.png\r\n"
    "formtitlebut=formtitlebut.png\r\n"
    "butimage=butimage.png\r\n"
    "butimagedo=butimagedo.png\r\n"
    "stateicon=stateicon.png\r\n"
    "userstate=userstate.png\r\n"
    "listicon=NULL\r\n"
    "\r\n"
    "[color]\r\n"
    "background=236,242,250,0\r\n"
    "infoformbg=236,242,250,0\r\n"
    "infonamenclr=0,0,0,0\r\n"
    "infonameoclr=28,88,160,0\r\n"
    "infoshownclr=96,96,96,0\r\n"
    "infoshowoclr=28,88,160,0\r\n"
    "loginanibg=236,242,250,0\r\n"
    "mainchannelbg=224,234,246,0\r\n"
    "mainlistbgcolr=255,255,255,0\r\n"
    "messageformbg=236,242,250,0\r\n"
    "msgfrmshowclr=96,96,96,0\r\n"
    "selectphotoformbg=236,242,250,0\r\n"
    "textwindow=255,255,255,0\r\n";

}  // namespace

bool write_default_skin(const std::string& folder) {
  if (!make_dirs(folder)) return false;
  bool ok = save(frame_image(), folder, "formbg.png");
  ok = save(title_buttons(), folder, "formtitlebut.png") && ok;
  ok = save(button_faces(QColor(70, 130, 200)), folder, "butimage.png") && ok;
  ok = save(button_faces(QColor(60, 160, 90)), folder, "butimagedo.png") && ok;
  ok = save(status_strip(11), folder, "stateicon.png") && ok;
  ok = save(status_strip(16), folder, "userstate.png") && ok;
  ok = write_file_atomic(join_path(folder, "skin.ini"), std::string(kSkinIni)) && ok;
  return ok;
}

}  // namespace kv
