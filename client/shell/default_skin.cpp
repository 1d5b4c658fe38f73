#include "client/shell/default_skin.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>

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

// Tool-bar picture of the tool-bar buttons: background column at x 0; face cells 35 wide at x 1
// (hover), 37 (pressed) and 73 (pressed arrow part), 20 rows from row 1, each with left edge,
// middle, right edge and a 13-pixel arrow part carrying the small arrow at (c + 26, 10); the
// separator at (109, 1); 16 x 16 icons on the key colour (200, 0, 200) from row 22 on.
const QColor kIconKey(200, 0, 200);

void tool_cell(QPainter& p, int c, const QColor& fill, const QColor& edge) {
  const int top = 1, bottom = 20;
  p.fillRect(c, top, 35, bottom - top + 1, fill);
  p.setPen(edge);
  p.drawLine(c + 1, top, c + 20, top);
  p.drawLine(c + 1, bottom, c + 20, bottom);
  p.drawLine(c, top + 1, c, bottom - 1);
  p.drawLine(c + 21, top + 1, c + 21, bottom - 1);
  // The arrow part: its own rounded box with the small arrow.
  p.drawLine(c + 23, top, c + 33, top);
  p.drawLine(c + 23, bottom, c + 33, bottom);
  p.drawLine(c + 22, top + 1, c + 22, bottom - 1);
  p.drawLine(c + 34, top + 1, c + 34, bottom - 1);
  p.setPen(QColor(40, 60, 90));
  p.drawLine(c + 26, 10, c + 30, 10);
  p.drawLine(c + 27, 11, c + 29, 11);
  p.drawPoint(c + 28, 12);
}

QImage tool_picture() {
  QImage img(112, 84, QImage::Format_RGB32);
  img.fill(kIconKey);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.fillRect(0, 0, 1, 22, kFill);
  p.fillRect(1, 0, 111, 1, kFill);
  tool_cell(p, 1, QColor(222, 236, 252), QColor(120, 170, 230));
  tool_cell(p, 37, QColor(188, 212, 242), QColor(60, 120, 190));
  tool_cell(p, 73, QColor(188, 212, 242), QColor(60, 120, 190));
  p.fillRect(109, 1, 2, 16, kFill);
  p.setPen(QColor(160, 180, 205));
  p.drawLine(109, 1, 109, 16);
  p.setPen(Qt::white);
  p.drawLine(110, 1, 110, 16);
  return img;
}

// A 16 x 16 icon cell of the tool-bar picture: a triangle pointing left or right, with a bar
// before it when asked (first and last page).
void paging_icon(QPainter& p, int x, int y, bool right, bool bar) {
  const QColor ink(28, 88, 160);
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  QPolygon tri;
  if (right) tri << QPoint(x + 5, y + 3) << QPoint(x + 11, y + 8) << QPoint(x + 5, y + 13);
  else tri << QPoint(x + 11, y + 3) << QPoint(x + 5, y + 8) << QPoint(x + 11, y + 13);
  p.drawPolygon(tri);
  if (bar) p.fillRect(right ? x + 12 : x + 3, y + 3, 2, 11, ink);
}

QImage paging_picture() {
  QImage img = tool_picture();
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  paging_icon(p, 1, 50, false, true);
  paging_icon(p, 18, 50, false, false);
  paging_icon(p, 35, 50, true, false);
  paging_icon(p, 52, 50, true, true);
  return img;
}

// Simple glyphs for the chat tool bars' icon places (font, emoticon, voice, capture, picture,
// history, flash, quick reply, and the drawing tools).
QImage toolbar_picture() {
  QImage img = tool_picture();
  QPainter p(&img);
  // No smoothing: every pixel is ink or exactly the key colour, which the buttons leave out.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setRenderHint(QPainter::TextAntialiasing, false);
  const QColor ink(28, 88, 160);
  p.setPen(QPen(ink, 1));
  p.setBrush(Qt::NoBrush);
  auto cell = [](int x, int y) { return QRect(x + 2, y + 2, 12, 12); };
  QFont f;
  f.setPixelSize(12);
  f.setBold(true);
  f.setStyleStrategy(QFont::NoAntialias);
  p.setFont(f);
  p.drawText(cell(1, 50), Qt::AlignCenter, QStringLiteral("A"));  // font
  p.drawEllipse(cell(18, 50));                                      // emoticon
  p.drawPoint(22, 56);
  p.drawPoint(27, 56);
  p.drawArc(QRect(22, 57, 6, 4), 200 * 16, 140 * 16);
  p.drawRoundedRect(QRect(6, 35, 5, 8), 2, 2);                      // voice clip
  p.drawLine(8, 44, 8, 47);
  p.drawRect(QRect(37, 53, 12, 9));                                 // screen capture
  p.drawLine(40, 53, 42, 51);
  p.drawRect(QRect(54, 53, 12, 10));                                // picture
  p.drawLine(55, 62, 59, 57);
  p.drawLine(59, 57, 65, 62);
  p.drawEllipse(QRect(71, 52, 12, 12));                             // history
  p.drawLine(77, 58, 77, 54);
  p.drawLine(77, 58, 80, 58);
  p.drawLine(93, 51, 89, 58);                                       // flash screen
  p.drawLine(89, 58, 96, 58);
  p.drawLine(96, 58, 92, 65);
  p.drawRoundedRect(QRect(104, 69, 12, 9), 2, 2);                  // quick reply
  p.drawLine(3, 80, 13, 70);                                        // pen
  p.drawRect(QRect(21, 72, 9, 8));                                  // fill
  p.drawRect(QRect(37, 73, 11, 6));                                 // eraser
  p.setBrush(QColor(220, 60, 50));
  p.drawEllipse(QRect(54, 69, 12, 12));                             // colour
  p.setBrush(ink);
  p.drawEllipse(QRect(75, 73, 4, 4));                               // pen size
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRect(88, 69, 8, 8));                               // shape
  p.drawRect(QRect(92, 74, 7, 7));
  return img;
}

// The scroll bar's sprite: thumb faces (1, 1, 17 x 22 each), up and down arrow faces (1, 24) and
// (1, 41), 17 x 16 each in the states normal, hover, pressed, disabled; the track rows at (1, 58):
// normal, then paged.
const QColor kTrack(240, 244, 250);

QImage scrollbar_sprite() {
  QImage img(70, 60, QImage::Format_RGB32);
  img.fill(kTrack);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  const QColor thumb[3] = {QColor(200, 215, 235), QColor(170, 198, 235), QColor(120, 162, 218)};
  for (int s = 0; s < 3; ++s) {
    const int x = 1 + 17 * s;
    p.fillRect(x + 2, 1, 13, 22, thumb[s]);
    p.setPen(QColor(110, 140, 180));
    p.drawLine(x + 2, 2, x + 2, 21);
    p.drawLine(x + 14, 2, x + 14, 21);
    p.drawLine(x + 3, 1, x + 13, 1);
    p.drawLine(x + 3, 22, x + 13, 22);
    for (int gy : {9, 11, 13}) p.drawLine(x + 5, gy, x + 11, gy);  // the grip
  }
  const QColor face[4] = {QColor(228, 236, 247), QColor(200, 220, 245), QColor(150, 185, 230), QColor(236, 236, 236)};
  for (int s = 0; s < 4; ++s) {
    for (int down = 0; down < 2; ++down) {
      const int x = 1 + 17 * s, y = down ? 41 : 24;
      p.fillRect(x, y, 17, 16, face[s]);
      p.setPen(Qt::NoPen);
      p.setBrush(s == 3 ? QColor(175, 175, 175) : QColor(40, 80, 140));
      QPolygon tri;
      if (down) tri << QPoint(x + 4, y + 6) << QPoint(x + 12, y + 6) << QPoint(x + 8, y + 10);
      else tri << QPoint(x + 4, y + 10) << QPoint(x + 12, y + 10) << QPoint(x + 8, y + 6);
      p.drawPolygon(tri);
    }
  }
  p.fillRect(1, 58, 17, 1, kTrack);
  p.fillRect(1, 59, 17, 1, QColor(205, 218, 236));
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
    "toolbarbut=toolbarbut.png\r\n"
    "pageturning=pageturning.png\r\n"
    "scrollbar=scrollbar.png\r\n"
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
  ok = save(toolbar_picture(), folder, "toolbarbut.png") && ok;
  ok = save(paging_picture(), folder, "pageturning.png") && ok;
  ok = save(scrollbar_sprite(), folder, "scrollbar.png") && ok;
  ok = write_file_atomic(join_path(folder, "skin.ini"), std::string(kSkinIni)) && ok;
  return ok;
}

}  // namespace kv
