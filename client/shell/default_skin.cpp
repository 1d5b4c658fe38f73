#include "client/shell/default_skin.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>

#include <cmath>

#include "platform/paths.h"

namespace kv {

namespace {

const QColor kMagenta(255, 0, 255);
// The colours of the skin being written (write_skin sets them for the length of one call).
QColor kTitleTop(52, 120, 196), kTitleBottom(28, 88, 160);
QColor kBorder(22, 70, 130), kFill(236, 242, 250);
QColor kPanel(130, 190, 210);  // the contact panel's ground under the tab strip

// Frame image of a skinned form with a caption band of t pixels (29 for dialogs and the sign-in
// view, 136 for the contact view): caption band, edges, client fill, bottom edge and the two
// 11 x 11 size grips on magenta.
QImage frame_image(int t) {
  QImage img(50, t + 34, QImage::Format_RGB32);
  img.fill(kFill);
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, t);
  g.setColorAt(0, kTitleTop);
  g.setColorAt(1, kTitleBottom);
  if (t > 29) {  // a tall band: the caption colour fades into a light panel below the caption
    g.setColorAt(29.0 / t, kTitleBottom);
    g.setColorAt(1, QColor(200, 218, 240));
  }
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

// A flat button: four faces of h pixels (normal, hot, pressed, disabled), three columns of 8;
// the rounded corners are magenta. The dialogs' buttons are 26 high, the sign-in buttons 30.
QImage button_faces(const QColor& base, int h = 26) {
  const int t = 8;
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

// Presence icons, one square cell per status code 0-4, on magenta: a column, or a row (the status
// marks the lists draw at an avatar's corner, status n at x = cell * n).
QImage status_strip(int cell, bool row = false) {
  QImage img(row ? cell * 5 : cell, row ? cell : cell * 5, QImage::Format_RGB32);
  img.fill(kMagenta);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  for (int s = 0; s < 5; ++s) {
    p.setPen(kStatus[s].darker(150));
    p.setBrush(kStatus[s]);
    const int x = row ? s * cell : 0, y = row ? 0 : s * cell;
    p.drawEllipse(x + 1, y + 1, cell - 3, cell - 3);
  }
  return img;
}

// Tool-bar picture of the tool-bar buttons: background column at x 0; face cells 35 wide at x 1
// (hover), 37 (pressed) and 73 (pressed arrow part), 20 rows from row 1, each with left edge,
// middle, right edge and a 13-pixel arrow part carrying the small arrow at (c + 26, 10); the
// separator at (109, 1); 16 x 16 icons on the key colour (200, 0, 200) from row 22 on.
const QColor kIconKey(200, 0, 200);

void tool_cell(QPainter& p, int c, const QColor& fill, const QColor& edge, int bottom = 20) {
  const int top = 1;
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
  QImage img(120, 84, QImage::Format_RGB32);  // wide enough for the quick-reply icon at (103, 67)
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

// The emoticon picker's picture: the grid's line colours (a 1 x 4 vertical and a 4 x 1 horizontal
// strip), the caps and middle of its page bar (6 x 26 each, 0xFE00FE transparent around the
// rounded ends) and the page button in three states (24 x 18 at x = 26 + 25 s: normal, hot,
// pressed or current).
QImage emotion_border_picture() {
  const QColor key(254, 0, 254);
  QImage img(101, 32, QImage::Format_RGB32);
  img.fill(key);
  QPainter p(&img);
  const QColor line(210, 185, 130);
  p.fillRect(0, 0, 1, 4, line);
  p.fillRect(0, 4, 4, 1, line);
  const QColor bar_fill(232, 238, 248), bar_edge(130, 160, 200);
  // Caps (0, 6) and (14, 6): the body closed by a rounded end; then the middle (7, 6) between.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(bar_edge);
  p.setBrush(bar_fill);
  p.drawRoundedRect(QRect(0, 6, 11, 25), 4, 4);
  p.drawRoundedRect(QRect(8, 6, 11, 25), 4, 4);
  p.fillRect(6, 6, 8, 26, key);
  p.fillRect(7, 6, 6, 26, bar_fill);
  p.fillRect(7, 6, 6, 1, bar_edge);
  p.fillRect(7, 31, 6, 1, bar_edge);
  const QColor faces[3][2] = {{QColor(245, 248, 252), QColor(170, 190, 215)},
                              {QColor(255, 244, 220), QColor(230, 170, 80)},
                              {QColor(200, 220, 245), QColor(70, 120, 190)}};
  for (int s = 0; s < 3; ++s) {
    const QRect r(26 + 25 * s, 1, 24, 18);
    p.fillRect(r, faces[s][0]);
    p.setPen(faces[s][1]);
    p.setBrush(Qt::NoBrush);
    p.drawRect(r.adjusted(0, 0, -1, -1));
  }
  return img;
}

// The chat windows' picture: the talk frame (title strip, borders, bottom strip), the page
// sub-buttons in three states (plain and current page), the history frame and the splitter, in
// the cells the chat windows' painter takes them from.
QImage messageform_picture() {
  QImage img(180, 110, QImage::Format_RGB32);
  img.fill(kMagenta);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  const QColor line(120, 170, 230), band(214, 230, 248), light(232, 241, 252);
  // Talk frame: the inner title area, the title strip with its borders, the bottom strip.
  p.fillRect(1, 1, 30, 24, light);
  p.fillRect(67, 1, 20, 26, band);
  p.fillRect(67, 1, 20, 1, line);
  p.fillRect(67, 1, 2, 26, line);
  p.fillRect(85, 1, 2, 26, line);
  p.fillRect(88, 1, 20, 31, light);
  p.fillRect(88, 31, 20, 1, line);
  p.fillRect(88, 1, 2, 31, line);
  p.fillRect(106, 1, 2, 31, line);
  img.setPixel(88, 31, kIconKey.rgb());
  img.setPixel(107, 31, kIconKey.rgb());
  // Sub-buttons: plain at x 78, the current page at x 123; normal, hot, pressed downwards.
  const QColor faces[2][3] = {{QColor(236, 242, 250), QColor(222, 236, 252), QColor(188, 212, 242)},
                              {QColor(255, 255, 255), QColor(255, 255, 255), QColor(240, 246, 255)}};
  for (int page = 0; page < 2; ++page) {
    for (int s = 0; s < 3; ++s) {
      const QRect r(page == 0 ? 78 : 123, 32 + 24 * s, 45, 24);
      p.fillRect(r, faces[page][s]);
      p.setPen(line);
      p.drawRect(r.adjusted(0, 0, -1, page == 0 ? -1 : 0));
      img.setPixel(r.left(), r.top(), kMagenta.rgb());
      img.setPixel(r.right(), r.top(), kMagenta.rgb());
    }
  }
  // History frame: top strip with keyed corners, side borders, bottom corners and edge.
  p.fillRect(159, 1, 20, 25, band);
  p.fillRect(159, 1, 20, 1, line);
  p.fillRect(159, 1, 1, 25, line);
  p.fillRect(178, 1, 1, 25, line);
  img.setPixel(159, 1, kIconKey.rgb());
  img.setPixel(178, 1, kIconKey.rgb());
  p.fillRect(109, 20, 10, 4, light);
  p.fillRect(109, 20, 1, 4, line);
  p.fillRect(119, 20, 10, 4, light);
  p.fillRect(128, 20, 1, 4, line);
  p.fillRect(109, 27, 20, 4, light);
  p.fillRect(109, 30, 20, 1, line);
  p.fillRect(109, 27, 1, 4, line);
  p.fillRect(128, 27, 1, 4, line);
  // Splitter: ends and middle.
  p.fillRect(151, 1, 7, 31, band);
  p.fillRect(151, 1, 1, 31, line);
  p.fillRect(157, 1, 1, 31, line);
  return img;
}

// The chat window's record button pictures, 16 x 16 on magenta: a red dot (record) or a dark
// square (stop).
QImage audio_glyph(bool stop) {
  QImage img(16, 16, QImage::Format_RGB32);
  img.fill(kMagenta);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, !stop);
  p.setPen(Qt::NoPen);
  if (stop) {
    p.setBrush(QColor(60, 70, 90));
    p.drawRect(3, 3, 10, 10);
  } else {
    p.setBrush(QColor(210, 40, 45));
    p.drawEllipse(QRectF(2.5, 2.5, 11, 11));
  }
  return img;
}

// The history window's information bar ground: a light strip, white above and the skin's fill
// below, stretched over the bar.
QImage info_bar_ground() {
  QImage img(5, 24, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, 24);
  g.setColorAt(0, QColor(252, 253, 255));
  g.setColorAt(1, kFill.darker(104));
  p.fillRect(0, 0, 5, 24, g);
  p.fillRect(0, 0, 5, 1, QColor(170, 185, 215));
  return img;
}

// The history window's picture: the tool-bar ground (left edge 10 x 42 at x 61, the middle 20 x 42
// at x 71, the right edge 10 x 42 at x 91), the splitter grips (2 x 38 at x 19, 38 x 2 at x 22),
// the four 24 x 24 tool icons at y 67 (export, delete, refresh, search from x 1, 25, 49, 73, on
// the icon key colour) and the tool buttons' faces, 95 x 36 each, normal, hover and pressed
// stacked downwards from (0, 96). The normal face is the ground itself, so an idle button shows
// only its icon and caption.
QImage historyfrm_picture() {
  QImage img(120, 204, QImage::Format_RGB32);
  img.fill(kMagenta);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  QLinearGradient ground(0, 0, 0, 42);
  ground.setColorAt(0, QColor(252, 253, 255));
  ground.setColorAt(1, kFill.darker(106));
  p.fillRect(61, 0, 40, 42, ground);
  p.fillRect(61, 41, 40, 1, QColor(170, 185, 215));
  // Grips: a column and a row of dots.
  p.fillRect(19, 0, 2, 38, QColor(235, 235, 215));
  p.fillRect(22, 0, 38, 2, QColor(235, 235, 215));
  for (int i = 2; i < 36; i += 4) {
    p.fillRect(19, i, 2, 2, QColor(150, 165, 190));
    p.fillRect(22 + i, 0, 2, 2, QColor(150, 165, 190));
  }
  // Icons on the key colour.
  p.fillRect(0, 66, 100, 26, kIconKey);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QColor ink(40, 90, 160);
  // Export: a page with a folded corner and an arrow out of it.
  p.setPen(QPen(ink, 1.5));
  p.setBrush(Qt::white);
  p.drawPolygon(QPolygon({QPoint(4, 70), QPoint(15, 70), QPoint(19, 74), QPoint(19, 89), QPoint(4, 89)}));
  p.drawLine(15, 70, 15, 74);
  p.drawLine(15, 74, 19, 74);
  p.setPen(QPen(QColor(40, 150, 70), 2.5));
  p.drawLine(9, 82, 22, 82);
  p.drawLine(18, 78, 22, 82);
  p.drawLine(18, 86, 22, 82);
  // Delete: a red cross.
  p.setPen(QPen(QColor(200, 40, 40), 3.5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(30, 72, 44, 86);
  p.drawLine(44, 72, 30, 86);
  // Refresh: an open circle with an arrow head.
  p.setPen(QPen(QColor(40, 150, 70), 2.5));
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRect(53, 71, 16, 16), 60 * 16, 290 * 16);
  p.setBrush(QColor(40, 150, 70));
  p.setPen(Qt::NoPen);
  p.drawPolygon(QPolygon({QPoint(63, 68), QPoint(69, 72), QPoint(62, 75)}));
  // Search: a lens and its handle.
  p.setBrush(Qt::white);
  p.setPen(QPen(ink, 2));
  p.drawEllipse(QRect(75, 69, 12, 12));
  p.setPen(QPen(ink, 3.5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(86, 80, 93, 88);
  p.setRenderHint(QPainter::Antialiasing, false);
  // Faces: the ground as the button sees it (rows 3 to 38 of the bar), then hover and pressed.
  for (int state = 0; state < 3; ++state) {
    const int top = 96 + state * 36;
    QLinearGradient face(0, top - 3, 0, top - 3 + 42);
    face.setColorAt(0, QColor(252, 253, 255));
    face.setColorAt(1, kFill.darker(106));
    p.fillRect(0, top, 95, 36, face);
    if (state == 0) continue;
    const QColor fill = state == 1 ? QColor(226, 238, 252) : QColor(196, 218, 244);
    p.setPen(state == 1 ? QColor(120, 170, 230) : QColor(60, 120, 190));
    p.setBrush(fill);
    p.drawRect(0, top, 94, 35);
  }
  return img;
}

// The chat window's top buttons (club, multi-party, files): three 8-pixel slices, four faces of 32
// rows stacked downwards (normal, hover, pressed, disabled), each a light rounded box on the
// caption bar, so the black caption reads on the bar's blue.
QImage msgtoolbar_faces() {
  const int t = 8, h = 32;
  QImage img(3 * t, 4 * h, QImage::Format_RGB32);
  img.fill(kMagenta);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  const QColor fills[4] = {kFill, QColor(226, 238, 252), QColor(196, 218, 244), QColor(225, 225, 225)};
  const QColor edges[4] = {kFill.darker(125), QColor(120, 170, 230), QColor(60, 120, 190), QColor(170, 170, 170)};
  for (int face = 0; face < 4; ++face) {
    const int y = face * h;
    p.fillRect(1, y + 1, 3 * t - 2, h - 2, fills[face]);
    p.setPen(edges[face]);
    p.drawLine(1, y, 3 * t - 2, y);
    p.drawLine(1, y + h - 1, 3 * t - 2, y + h - 1);
    p.drawLine(0, y + 1, 0, y + h - 2);
    p.drawLine(3 * t - 1, y + 1, 3 * t - 1, y + h - 2);
  }
  return img;
}

// A picture drawn smooth on transparency, made keyed: a pixel less than half covered becomes the
// key (magenta), every other one its own colour, so no pink seam shows around a glyph.
QImage keyed(const QImage& drawn) {
  QImage out(drawn.size(), QImage::Format_RGB32);
  for (int y = 0; y < drawn.height(); ++y)
    for (int x = 0; x < drawn.width(); ++x) {
      QColor c = drawn.pixelColor(x, y);
      if (c.alpha() < 128) {
        out.setPixelColor(x, y, kMagenta);
      } else {
        c.setAlpha(255);
        out.setPixelColor(x, y, c);
      }
    }
  return out;
}

// A 20 x 20 glyph of the chat window's top buttons, keyed on magenta (its bottom-left pixel, the
// transparent colour): 0 the club (three heads), 1 the multi-party window (two heads and a
// speech bubble), 2 files (a page with a green arrow), 3 files with the menu's small arrow.
QImage top_button_glyph(int which) {
  QImage img(which == 3 ? 28 : 20, 20, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QColor ink(40, 90, 160);
  auto person = [&](qreal x, qreal y, qreal size, const QColor& fill) {
    p.setPen(QPen(ink, 1));
    p.setBrush(fill);
    p.drawEllipse(QRectF(x - size * 0.25, y, size * 0.5, size * 0.5));
    p.drawChord(QRectF(x - size * 0.45, y + size * 0.55, size * 0.9, size * 0.9), 0, 180 * 16);
  };
  switch (which) {
    case 0:
      person(5, 4, 9, QColor(250, 200, 120));
      person(15, 4, 9, QColor(150, 200, 240));
      person(10, 7, 11, QColor(120, 190, 120));
      break;
    case 1:
      person(6, 6, 10, QColor(150, 200, 240));
      person(12, 8, 10, QColor(250, 200, 120));
      p.setPen(QPen(ink, 1));
      p.setBrush(Qt::white);
      p.drawRoundedRect(QRectF(11, 1, 8, 6), 2, 2);
      break;
    default: {
      p.setPen(QPen(ink, 1.2));
      p.setBrush(Qt::white);
      p.drawPolygon(QPolygonF({QPointF(3, 2), QPointF(12, 2), QPointF(16, 6), QPointF(16, 18), QPointF(3, 18)}));
      p.drawLine(QPointF(12, 2), QPointF(12, 6));
      p.drawLine(QPointF(12, 6), QPointF(16, 6));
      p.setPen(QPen(QColor(40, 150, 70), 2.2));
      p.drawLine(QPointF(6, 12), QPointF(17, 12));
      p.drawLine(QPointF(14, 9), QPointF(17, 12));
      p.drawLine(QPointF(14, 15), QPointF(17, 12));
      if (which == 3) {
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 60, 90));
        p.drawPolygon(QPolygon({QPoint(21, 9), QPoint(27, 9), QPoint(24, 12)}));
      }
      break;
    }
  }
  p.end();
  return keyed(img);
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

// The capture window's tool-bar pictures: the faces of the tool-bar picture (20 pixels high for
// the main bar, 24 for the extended one) over the bars' light blue, and the icons in a row below
// them: at y 22 rectangle, ellipse, arrow, brush, text, undo, save, cancel, ok (x 1, 18, ... 137);
// at y 26 the line widths 2, 5 and 8 and bold (x 1, 18, 35, 52).
QImage capture_toolbar_picture(bool extended) {
  const int bottom = extended ? 24 : 20, y = extended ? 26 : 22;
  QImage img(160, y + 17, QImage::Format_RGB32);
  img.fill(kIconKey);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setRenderHint(QPainter::TextAntialiasing, false);
  const QColor bar(222, 238, 255);
  p.fillRect(0, 0, 1, bottom + 2, bar);
  p.fillRect(1, 0, 111, 1, bar);
  tool_cell(p, 1, QColor(200, 224, 252), QColor(120, 170, 230), bottom);
  tool_cell(p, 37, QColor(170, 204, 242), QColor(60, 120, 190), bottom);
  tool_cell(p, 73, QColor(170, 204, 242), QColor(60, 120, 190), bottom);
  p.fillRect(109, 1, 2, 16, bar);
  p.setPen(QColor(160, 180, 205));
  p.drawLine(109, 1, 109, 16);
  p.setPen(Qt::white);
  p.drawLine(110, 1, 110, 16);
  const QColor ink(28, 88, 160);
  p.setPen(QPen(ink, 1));
  p.setBrush(Qt::NoBrush);
  QFont f;
  f.setPixelSize(12);
  f.setBold(true);
  f.setStyleStrategy(QFont::NoAntialias);
  p.setFont(f);
  if (extended) {
    int x = 1;
    for (int width : {2, 5, 8}) {
      p.fillRect(x + 2, y + 8 - width / 2, 12, width, ink);
      x += 17;
    }
    p.drawText(QRect(53, y + 2, 14, 13), Qt::AlignCenter, QStringLiteral("B"));
    return img;
  }
  p.drawRect(QRect(3, y + 4, 11, 8));       // rectangle
  p.drawEllipse(QRect(20, y + 3, 12, 10));  // ellipse
  p.drawLine(38, y + 13, 47, y + 4);        // arrow
  p.drawLine(47, y + 4, 43, y + 4);
  p.drawLine(47, y + 4, 47, y + 8);
  p.drawLine(55, y + 13, 63, y + 5);                                           // brush
  p.drawText(QRect(70, y + 2, 14, 13), Qt::AlignCenter, QStringLiteral("T"));  // text
  p.drawArc(QRect(89, y + 4, 10, 9), 0, 180 * 16);                             // undo
  p.drawLine(89, y + 8, 89, y + 12);
  p.drawLine(89, y + 12, 93, y + 12);
  p.drawRect(QRect(105, y + 3, 11, 11));  // save
  p.fillRect(QRect(107, y + 3, 7, 4), ink);
  p.drawLine(123, y + 4, 131, y + 12);  // cancel
  p.drawLine(131, y + 4, 123, y + 12);
  p.drawLine(139, y + 8, 142, y + 12);  // ok
  p.drawLine(142, y + 12, 150, y + 3);
  return img;
}

// The capture window's colour swatches: pixel (k, 0) is swatch k's colour.
QImage capture_palette() {
  const QRgb colours[16] = {qRgb(255, 0, 0),   qRgb(255, 128, 0), qRgb(255, 220, 0),   qRgb(0, 170, 0),
                            qRgb(0, 190, 190), qRgb(0, 90, 255),  qRgb(130, 0, 200),   qRgb(255, 0, 160),
                            qRgb(0, 0, 0),     qRgb(80, 80, 80),  qRgb(160, 160, 160), qRgb(255, 255, 255),
                            qRgb(128, 0, 0),   qRgb(0, 90, 0),    qRgb(0, 0, 128),     qRgb(128, 80, 40)};
  QImage img(16, 1, QImage::Format_RGB32);
  for (int k = 0; k < 16; ++k) img.setPixel(k, 0, colours[k]);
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

// The glyph of the status button beside the sign-in button: a small white triangle pointing
// down on the button colour's bottom-left key (magenta, the glyph's transparent colour).
QImage login_state_glyph() {
  QImage img(9, 9, QImage::Format_RGB32);
  img.fill(kMagenta);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const QPoint tri[3] = {QPoint(1, 2), QPoint(7, 2), QPoint(4, 6)};
  p.drawPolygon(tri, 3);
  return img;
}

// The frames of the sign-in boxes, 28 high: the account frame's left part (42 wide at x 0, a
// person), the password frame's left part (42 wide at x 43, a lock), the middle (x 86, 3 wide) and
// the right part (x 90, 10 wide); white fields with the skin's edge, the corners in the skin's
// fill (the pieces are copied as they are).
QImage login_edit_frames() {
  QImage img(100, 28, QImage::Format_RGB32);
  img.fill(kFill);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  const QColor edge = kTitleBottom.lighter(150), glyph = kTitleBottom;
  // One whole frame, 60 wide, drawn into a piece's columns; `from` is the frame column the piece
  // starts at.
  const auto piece = [&](int x, int w, int from) {
    p.save();
    p.setClipRect(x, 0, w, 28);
    p.translate(x - from, 0);
    p.setPen(edge);
    p.setBrush(Qt::white);
    p.drawRoundedRect(0, 0, 59, 27, 4, 4);
    p.restore();
  };
  piece(0, 42, 0);
  piece(43, 42, 0);
  piece(86, 3, 45);
  piece(90, 10, 50);
  p.setPen(edge);
  for (int x : {0, 43}) p.drawLine(x + 39, 5, x + 39, 22);  // between the glyph and the text
  p.setPen(Qt::NoPen);
  p.setBrush(glyph);
  p.drawEllipse(15, 6, 8, 8);  // the person
  p.drawRoundedRect(11, 15, 16, 8, 3, 3);
  p.drawRect(53, 13, 14, 10);  // the lock
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(glyph, 2));
  p.drawArc(56, 6, 8, 12, 0, 180 * 16);
  return img;
}

// The main window's own strip: at x 52 the five frames (15 pixels high, from y 1) of the
// signing-in animation, each a 144-pixel bar with its lit block one step further on magenta.
QImage form_base() {
  QImage img(210, 210, QImage::Format_RGB32);
  img.fill(kMagenta);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  for (int f = 0; f < 5; ++f) {
    const int y = f * 15 + 1;
    for (int b = 0; b < 8; ++b) {
      const int x = 52 + 4 + b * 17;
      const bool lit = (b % 5) == (4 - f);
      p.fillRect(x, y + 3, 12, 9, lit ? kTitleTop : kTitleTop.lighter(185));
    }
  }
  // The search box's frame at row 126: left cap (52), middle (78) and right cap (171), 25 x 25
  // each, a white rounded field on magenta with a magnifier in the left cap.
  const QColor edge = kTitleBottom.lighter(140);
  p.setPen(edge);
  p.setBrush(Qt::white);
  p.drawRoundedRect(52, 126, 25 + 171 - 52 - 1, 24, 5, 5);
  p.fillRect(77, 126, 171 - 77, 25, kMagenta);  // between the pieces
  p.fillRect(78, 127, 25, 23, Qt::white);
  p.setPen(edge);
  p.drawLine(78, 126, 102, 126);
  p.drawLine(78, 150, 102, 150);
  p.setPen(QPen(edge.darker(130), 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(59, 132, 9, 9);
  p.drawLine(67, 141, 71, 145);
  // The tab strip at row 152, 29 high: left cap (1), middle (6, 195 wide), right cap (201).
  const QColor strip_top = kFill, strip_bottom = kPanel.lighter(125);
  for (int y = 0; y < 29; ++y) {
    const double t = y / 28.0;
    const QColor c = QColor::fromRgbF(strip_top.redF() * (1 - t) + strip_bottom.redF() * t,
                                      strip_top.greenF() * (1 - t) + strip_bottom.greenF() * t,
                                      strip_top.blueF() * (1 - t) + strip_bottom.blueF() * t);
    p.fillRect(1, 152 + y, 205, 1, c);
  }
  p.setPen(kPanel.darker(120));
  p.drawLine(1, 180, 205, 180);
  p.fillRect(1, 152, 2, 2, kMagenta);
  p.fillRect(204, 152, 2, 2, kMagenta);
  // The tab faces at row 182, 26 high: hover (x 0), pressed (61) and selected (122), each with
  // left cap (offset + 1), middle (offset + 6, 50 wide) and right cap (offset + 56).
  const QColor faces[3][2] = {{Qt::white, kFill},
                              {kTitleTop.lighter(150), kTitleTop.lighter(125)},
                              {Qt::white, Qt::white}};
  for (int f = 0; f < 3; ++f) {
    const int x = f * 61 + 1;
    QLinearGradient g(0, 182, 0, 208);
    g.setColorAt(0, faces[f][0]);
    g.setColorAt(1, faces[f][1]);
    p.setPen(f == 2 ? kTitleTop : kPanel.darker(115));
    p.setBrush(g);
    p.drawRoundedRect(x, 183, 59, 26, 4, 4);
    if (f == 2) p.fillRect(x + 2, 205, 56, 3, kTitleTop);  // the selected tab's underline
  }
  return img;
}

// Menu images of the status items, 16 x 16 each side by side (online, away, busy, hidden) on
// magenta, and their mask (black where the image shows, white elsewhere).
QImage menu_icons(bool mask) {
  QImage img(4 * 16, 16, QImage::Format_RGB32);
  img.fill(mask ? Qt::white : kMagenta);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  for (int s = 0; s < 4; ++s) {
    p.setPen(mask ? QColor(Qt::black) : kStatus[s].darker(150));
    p.setBrush(mask ? QColor(Qt::black) : kStatus[s]);
    p.drawEllipse(s * 16 + 2, 2, 11, 11);
  }
  return img;
}

// The frame over the own 64 x 64 photo: magenta inside a rounded square, the corners white.
QImage photo_mask() {
  QImage img(64, 64, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QColor(150, 175, 205));
  p.setBrush(kMagenta);
  p.drawRoundedRect(0, 0, 63, 63, 6, 6);
  return img;
}

// The corner pop-up: a 264 x 84 card (a light ground under a thin caption-coloured band, a grey
// edge) and below it, from y = 85, the close button's three 12 x 12 cells (normal, hovered,
// pressed) at x = 1 + 12 n on magenta.
QImage tooltip_picture() {
  QImage img(264, 97, QImage::Format_RGB32);
  img.fill(kMagenta);
  QPainter p(&img);
  QLinearGradient g(0, 0, 0, 84);
  g.setColorAt(0, QColor(250, 252, 255));
  g.setColorAt(1, kFill);
  p.fillRect(0, 0, 264, 84, g);
  p.fillRect(0, 0, 264, 3, kTitleTop);
  p.setPen(kBorder);
  p.drawRect(0, 0, 263, 83);
  const QColor cross[] = {QColor(110, 120, 140), QColor(200, 40, 40), QColor(140, 20, 20)};
  for (int n = 0; n < 3; ++n) {
    const int x = 1 + 12 * n;
    if (n > 0) p.fillRect(x, 85, 12, 12, n == 1 ? QColor(250, 226, 226) : QColor(236, 200, 200));
    p.setPen(QPen(cross[n], 2));
    p.drawLine(x + 3, 88, x + 8, 93);
    p.drawLine(x + 8, 88, x + 3, 93);
  }
  return img;
}

// The ring over the floating message picture (65 x 65): magenta inside and outside, a circle of
// the caption colour when `round`, else a rounded square.
QImage getmessage_border(bool round) {
  QImage img(65, 65, QImage::Format_RGB32);
  img.fill(kMagenta);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QPen(kTitleTop, 2));
  p.setBrush(Qt::NoBrush);
  if (round) {
    p.drawEllipse(1, 1, 62, 62);
  } else {
    p.drawRoundedRect(1, 1, 62, 62, 5, 5);
  }
  return img;
}

// The colour picker's palette: one row of 70 pixels, pixel n the colour of cell n. Cells 0-9 are
// text colours, 10-19 light grounds, 20-69 ten hues in five shades.
QImage select_color_palette() {
  QImage img(70, 1, QImage::Format_RGB32);
  const QColor text[10] = {QColor(0, 0, 0),       QColor(64, 64, 64), QColor(128, 128, 128), QColor(192, 192, 192),
                           QColor(255, 255, 255), QColor(128, 0, 0),  QColor(255, 0, 0),     QColor(255, 128, 0),
                           QColor(0, 128, 0),     QColor(0, 0, 255)};
  const QColor ground[10] = {QColor(255, 255, 255), QColor(255, 255, 204), QColor(255, 230, 204), QColor(255, 204, 204),
                             QColor(255, 204, 230), QColor(230, 204, 255), QColor(204, 230, 255), QColor(204, 255, 255),
                             QColor(204, 255, 204), QColor(240, 240, 240)};
  for (int i = 0; i < 10; ++i) {
    img.setPixelColor(i, 0, text[i]);
    img.setPixelColor(10 + i, 0, ground[i]);
  }
  const int shades[5][2] = {{96, 255}, {255, 255}, {255, 204}, {255, 153}, {255, 102}};
  for (int row = 0; row < 5; ++row) {
    for (int column = 0; column < 10; ++column)
      img.setPixelColor(20 + row * 10 + column, 0, QColor::fromHsv(column * 36, shades[row][0], shades[row][1]));
  }
  return img;
}

// The colour picker's ground: light grey in a thin grey frame.
QImage select_color_ground() {
  QImage img(176, 184, QImage::Format_RGB32);
  img.fill(QColor(248, 248, 248));
  QPainter p(&img);
  p.setPen(QColor(150, 150, 150));
  p.drawRect(0, 0, img.width() - 1, img.height() - 1);
  return img;
}

bool save(const QImage& img, const std::string& folder, const char* name) {
  return img.save(QString::fromStdString(join_path(folder, name)), "PNG");
}

const char kSkinIni[] =
    "; Korvu @NAME@ skin: bitmaps are PNG files of this folder; magenta (255,0,255) is transparent.\r\n"
    "[skininfo]\r\n"
    "name=@NAME@\r\n"
    "[image]\r\n"
    "formbg=formbg.png\r\n"
    "mainformbg=mainformbg.png\r\n"
    "msgformbg=formbg.png\r\n"
    "messageform=messageform.png\r\n"
    "historyfrm=historyfrm.png\r\n"
    "msgtoolbarbut=msgtoolbarbut.png\r\n"
    "tb_club=tbclub.png\r\n"
    "tb_group=tbgroup.png\r\n"
    "tb_sendfile=tbsendfile.png\r\n"
    "tb_sendfile_down=tbsendfiledown.png\r\n"
    "ediskformbg=formbg.png\r\n"
    "edisk=edisk.png\r\n"
    "sysmsgform=sysmsgform.png\r\n"
    "tooltipform=tooltipform.png\r\n"
    "getmsgphotobdr=getmsgphotobdr.png\r\n"
    "getmsgphotobdrrt=getmsgphotobdrrt.png\r\n"
    "cardformbg=formbg.png\r\n"
    "cardformbg2=formbg.png\r\n"
    "formbase=formbase.png\r\n"
    "formtitlebut=formtitlebut.png\r\n"
    "butimage=butimage.png\r\n"
    "butimagedo=butimagedo.png\r\n"
    "stateicon=stateicon.png\r\n"
    "userstate=userstate.png\r\n"
    "toolbarbut=toolbarbut.png\r\n"
    "pageturning=pageturning.png\r\n"
    "emotion_border=emotionborder.png\r\n"
    "scrollbar=scrollbar.png\r\n"
    "captoolbar=captoolbar.png\r\n"
    "captoolbarex=captoolbarex.png\r\n"
    "select_color_ex=selectcolorex.png\r\n"
    "listicon=NULL\r\n"
    "newbutl=newbutl.png\r\n"
    "newbut=newbut.png\r\n"
    "newbutr=newbutr.png\r\n"
    "loginstate_1=loginstate.png\r\n"
    "loginedit=loginedit.png\r\n"
    "mmu_icon=mmuicon.png\r\n"
    "mmu_icon_mask=mmuiconmask.png\r\n"
    "64_mask=photomask.png\r\n"
    "select_color=selectcolor.png\r\n"
    "select_color_bg=selectcolorbg.png\r\n"
    "audio_record=audiorecord.png\r\n"
    "audio_stop=audiostop.png\r\n"
    "pnlinfobg=pnlinfobg.png\r\n"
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

// ---- the program's icons ----------------------------------------------------------------------

// The client's mark: a rounded speech bubble in the skin's blue with a white initial bar.
void draw_bubble(QPainter& p, const QColor& fill, int dx, int dy, int size) {
  p.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath bubble;
  bubble.addRoundedRect(QRectF(dx + 1, dy + 2, size - 2, size * 0.72), size * 0.22, size * 0.22);
  QPolygonF tail;
  tail << QPointF(dx + size * 0.28, dy + size * 0.70) << QPointF(dx + size * 0.22, dy + size - 2)
       << QPointF(dx + size * 0.50, dy + size * 0.70);
  bubble.addPolygon(tail);
  p.setPen(QPen(fill.darker(150), 1));
  p.setBrush(fill);
  p.drawPath(bubble.simplified());
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(dx + size * 0.24, dy + size * 0.30, size * 0.52, size * 0.12), 2, 2);
  p.drawRoundedRect(QRectF(dx + size * 0.24, dy + size * 0.50, size * 0.34, size * 0.12), 2, 2);
}

// Tray icon n: 0-4 the own status (online, away, busy, hidden, offline), 10-14 the flashing and
// animation frames (10 a message from a colleague, 11 a multi-party message, 12 the empty frame,
// 13 a club message, 14 a club request). 32 x 32, transparent.
QImage tray_icon_image(int n) {
  QImage img(32, 32, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  if (n == 12) return img;
  QPainter p(&img);
  const QColor blue(52, 120, 196);
  if (n >= 0 && n <= 4) {
    draw_bubble(p, n == 4 ? QColor(150, 150, 150) : blue, 0, 0, 30);
    if (n != 4) {
      p.setPen(QPen(Qt::white, 2));
      p.setBrush(n == 3 ? QColor(Qt::white) : kStatus[n]);
      p.drawEllipse(QRectF(19, 19, 12, 12));
      if (n == 2) {
        p.setPen(QPen(Qt::white, 2));
        p.drawLine(QPointF(22, 25), QPointF(28, 25));
      }
    }
    return img;
  }
  switch (n) {
    case 10: draw_bubble(p, QColor(230, 120, 30), 0, 0, 30); break;
    case 11:
      draw_bubble(p, QColor(120, 170, 225), 8, 0, 24);
      draw_bubble(p, QColor(230, 120, 30), 0, 6, 24);
      break;
    case 13:
      draw_bubble(p, QColor(40, 160, 90), 0, 0, 30);
      p.setBrush(Qt::white);
      for (int i = 0; i < 3; ++i) p.drawEllipse(QRectF(7 + i * 7, 24, 5, 5));
      break;
    case 14:
      draw_bubble(p, QColor(40, 160, 90), 0, 0, 30);
      p.setPen(QPen(Qt::white, 3));
      p.drawLine(QPointF(25, 19), QPointF(25, 30));
      p.drawLine(QPointF(19.5, 24.5), QPointF(30.5, 24.5));
      break;
    default: draw_bubble(p, blue, 0, 0, 30); break;
  }
  return img;
}

}  // namespace

std::vector<QImage> tray_animation_frames() {
  std::vector<QImage> frames;
  for (int i = 0; i < 16; ++i) {
    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    draw_bubble(p, QColor(52, 120, 196).lighter(100 + (i % 8) * 6), 0, 0, 30);
    // A dot going round the bubble, one sixteenth of a turn a frame.
    const double a = i * 3.14159265358979 / 8;
    p.setPen(QPen(Qt::white, 1));
    p.setBrush(QColor(240, 170, 40));
    p.drawEllipse(QPointF(15 + 10 * std::cos(a), 12 + 8 * std::sin(a)), 3.5, 3.5);
    frames.push_back(img);
  }
  return frames;
}

bool write_program_icons(const std::string& folder) {
  if (!make_dirs(folder)) return false;
  bool ok = true;
  for (int n : {0, 1, 2, 3, 4, 10, 11, 12, 13, 14}) {
    const std::string name = "X_ICO_TRAY" + std::to_string(n) + ".png";
    ok = save(tray_icon_image(n), folder, name.c_str()) && ok;
  }
  return ok;
}

namespace {

// The skin.ini text with the skin's name and its colours put in.
std::string skin_ini_text(const SkinPalette& pal) {
  const auto rgb = [](const QColor& c) { return QStringLiteral("%1,%2,%3").arg(c.red()).arg(c.green()).arg(c.blue()); };
  QString text = QString::fromLatin1(kSkinIni);
  text.replace(QStringLiteral("@NAME@"), QString::fromStdString(pal.name));
  text.replace(QStringLiteral("236,242,250"), rgb(pal.fill));
  text.replace(QStringLiteral("28,88,160"), rgb(pal.title_bottom));
  return text.toStdString();
}

}  // namespace

SkinPalette default_skin_palette() { return SkinPalette{}; }

SkinPalette second_skin_palette() {
  SkinPalette pal;
  pal.name = "Green";
  pal.title_top = QColor(46, 150, 90);
  pal.title_bottom = QColor(24, 110, 60);
  pal.border = QColor(18, 90, 48);
  pal.fill = QColor(234, 246, 236);
  pal.panel = QColor(120, 196, 150);
  pal.button = QColor(60, 170, 100);
  pal.button_right = QColor(46, 150, 90);
  pal.dialog_button = QColor(70, 160, 110);
  return pal;
}

namespace {

// The cloud-disk window's glyphs, four of 16 x 16 on magenta: a folder that can open (a plus in
// a box), an open folder (a minus in a box), a folder without sub-folders (a short line leading to
// it) and the search box's magnifier, drawn in the skin's title colour.
QImage edisk_glyphs(const SkinPalette& pal) {
  QImage img(64, 16, QImage::Format_RGB32);
  img.fill(QColor(255, 0, 255));
  QPainter p(&img);
  const QColor ink = pal.title_bottom;
  for (int i = 0; i < 2; ++i) {
    const int x = 16 * i;
    p.fillRect(QRect(x + 3, 3, 9, 9), Qt::white);
    p.setPen(ink);
    p.drawRect(QRect(x + 3, 3, 8, 8));
    p.drawLine(x + 5, 7, x + 9, 7);
    if (i == 0) p.drawLine(x + 7, 5, x + 7, 9);
  }
  p.setPen(QPen(ink, 1, Qt::DotLine));
  p.drawLine(32 + 4, 7, 32 + 12, 7);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(QPen(ink, 2));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(48 + 2.5, 2.5, 7, 7));
  p.drawLine(QPointF(48 + 9, 9), QPointF(48 + 13, 13));
  return img;
}

}  // namespace

bool write_skin(const std::string& folder, const SkinPalette& pal) {
  if (!make_dirs(folder)) return false;
  kTitleTop = pal.title_top;
  kTitleBottom = pal.title_bottom;
  kBorder = pal.border;
  kFill = pal.fill;
  kPanel = pal.panel;
  bool ok = save(frame_image(29), folder, "formbg.png");
  ok = save(frame_image(136), folder, "mainformbg.png") && ok;
  ok = save(frame_image(86), folder, "sysmsgform.png") && ok;
  ok = save(tooltip_picture(), folder, "tooltipform.png") && ok;
  ok = save(getmessage_border(true), folder, "getmsgphotobdr.png") && ok;
  ok = save(getmessage_border(false), folder, "getmsgphotobdrrt.png") && ok;
  ok = save(button_faces(pal.button, 30), folder, "newbutl.png") && ok;
  ok = save(button_faces(pal.button, 30), folder, "newbut.png") && ok;
  ok = save(button_faces(pal.button_right, 30), folder, "newbutr.png") && ok;
  ok = save(login_state_glyph(), folder, "loginstate.png") && ok;
  ok = save(login_edit_frames(), folder, "loginedit.png") && ok;
  ok = save(form_base(), folder, "formbase.png") && ok;
  ok = save(menu_icons(false), folder, "mmuicon.png") && ok;
  ok = save(menu_icons(true), folder, "mmuiconmask.png") && ok;
  ok = save(photo_mask(), folder, "photomask.png") && ok;
  ok = save(title_buttons(), folder, "formtitlebut.png") && ok;
  ok = save(button_faces(pal.dialog_button), folder, "butimage.png") && ok;
  ok = save(button_faces(QColor(60, 160, 90)), folder, "butimagedo.png") && ok;
  ok = save(status_strip(11), folder, "stateicon.png") && ok;
  ok = save(status_strip(16, true), folder, "userstate.png") && ok;
  ok = save(toolbar_picture(), folder, "toolbarbut.png") && ok;
  ok = save(messageform_picture(), folder, "messageform.png") && ok;
  ok = save(historyfrm_picture(), folder, "historyfrm.png") && ok;
  ok = save(msgtoolbar_faces(), folder, "msgtoolbarbut.png") && ok;
  ok = save(top_button_glyph(0), folder, "tbclub.png") && ok;
  ok = save(top_button_glyph(1), folder, "tbgroup.png") && ok;
  ok = save(top_button_glyph(2), folder, "tbsendfile.png") && ok;
  ok = save(top_button_glyph(3), folder, "tbsendfiledown.png") && ok;
  ok = save(paging_picture(), folder, "pageturning.png") && ok;
  ok = save(emotion_border_picture(), folder, "emotionborder.png") && ok;
  ok = save(scrollbar_sprite(), folder, "scrollbar.png") && ok;
  ok = save(capture_toolbar_picture(false), folder, "captoolbar.png") && ok;
  ok = save(capture_toolbar_picture(true), folder, "captoolbarex.png") && ok;
  ok = save(capture_palette(), folder, "selectcolorex.png") && ok;
  ok = save(select_color_palette(), folder, "selectcolor.png") && ok;
  ok = save(select_color_ground(), folder, "selectcolorbg.png") && ok;
  ok = save(edisk_glyphs(pal), folder, "edisk.png") && ok;
  ok = save(audio_glyph(false), folder, "audiorecord.png") && ok;
  ok = save(audio_glyph(true), folder, "audiostop.png") && ok;
  ok = save(info_bar_ground(), folder, "pnlinfobg.png") && ok;
  ok = write_file_atomic(join_path(folder, "skin.ini"), skin_ini_text(pal)) && ok;
  const SkinPalette base;
  kTitleTop = base.title_top;
  kTitleBottom = base.title_bottom;
  kBorder = base.border;
  kFill = base.fill;
  kPanel = base.panel;
  return ok;
}

bool write_default_skin(const std::string& folder) { return write_skin(folder, default_skin_palette()); }

namespace {

// A person's head and shoulders on a soft background: blue for male, rose for female.
QImage default_person(bool male) {
  QImage img(64, 64, QImage::Format_RGB32);
  img.fill(male ? QColor(214, 228, 245) : QColor(245, 222, 230));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QColor body = male ? QColor(70, 120, 190) : QColor(200, 90, 130);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(250, 220, 190));
  p.drawEllipse(20, 10, 24, 26);
  p.setBrush(body);
  p.drawRoundedRect(8, 40, 48, 30, 14, 14);
  p.setBrush(male ? QColor(90, 60, 40) : QColor(120, 60, 30));
  if (male) p.drawChord(19, 7, 26, 16, 0, 180 * 16);
  else p.drawChord(16, 6, 32, 36, 0, 180 * 16);
  return img;
}

// A 32 x 32 overlay: transparent where the avatar shows, a frame around it (a rounded one for
// round photos, whose corners are painted white); a selected row's frame is blue.
QImage avatar_mask(bool round, bool selected) {
  QImage img(32, 32, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  if (round) {
    QPainterPath outside;
    outside.addRect(0, 0, 32, 32);
    QPainterPath inner;
    inner.addRoundedRect(QRectF(0.5, 0.5, 31, 31), 7, 7);
    p.fillPath(outside.subtracted(inner), Qt::white);
  }
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(selected ? QColor(60, 120, 210) : QColor(170, 185, 205), 1));
  if (round) p.drawRoundedRect(QRectF(0.5, 0.5, 31, 31), 7, 7);
  else p.drawRect(QRectF(0.5, 0.5, 31, 31));
  return img;
}

// The selection frames the photo chooser lays over its 64 x 64 own photo and its 128 x 128
// preview: a square border (two pixels of steel blue, a white line inside) or, for round photos, a
// ring of the same blue along the circle; transparent elsewhere.
QImage selection_frame(int size, bool round) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setBrush(Qt::NoBrush);
  const qreal blue = size >= 128 ? 3 : 2;
  const QColor steel(75, 120, 170);
  if (round) {
    p.setPen(QPen(QColor(255, 255, 255, 200), 1));
    p.drawEllipse(QRectF(blue + 0.5, blue + 0.5, size - 2 * blue - 1, size - 2 * blue - 1));
    p.setPen(QPen(steel, blue));
    p.drawEllipse(QRectF(blue / 2, blue / 2, size - blue, size - blue));
  } else {
    p.setPen(QPen(QColor(255, 255, 255, 200), 1));
    p.drawRect(QRectF(blue + 0.5, blue + 0.5, size - 2 * blue - 1, size - 2 * blue - 1));
    p.setPen(QPen(steel, blue));
    p.drawRect(QRectF(blue / 2, blue / 2, size - blue, size - blue));
  }
  return img;
}

}  // namespace

bool write_default_pictures(const std::string& folder) {
  bool ok = save(default_person(true), folder, "male.png");
  ok = save(default_person(false), folder, "female.png") && ok;
  ok = save(avatar_mask(false, false), folder, "mask.png") && ok;
  ok = save(avatar_mask(false, true), folder, "masks.png") && ok;
  ok = save(avatar_mask(true, false), folder, "maskrt.png") && ok;
  ok = save(avatar_mask(true, true), folder, "maskrts.png") && ok;
  ok = save(selection_frame(64, false), folder, "64slt.png") && ok;
  ok = save(selection_frame(64, true), folder, "64sltrt.png") && ok;
  ok = save(selection_frame(128, false), folder, "128slt.png") && ok;
  ok = save(selection_frame(128, true), folder, "128sltrt.png") && ok;
  return ok;
}

}  // namespace kv
