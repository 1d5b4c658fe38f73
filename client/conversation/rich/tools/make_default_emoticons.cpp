// Draws the client's shipped emoticons into the program folder's misc/ folder given on the
// command line (the output is committed under client/conversation/misc/):
//
//   emotions/default/emotions.ini and 0.gif .. 97.gif: still emoticons 0-90 (64 faces of eight
//     eyes and eight mouths, twelve faces with something more, twelve symbols, and the line
//     "/ln", the notice mark "/xx" and the failure mark "/cw"), animated emoticons 91-95, the
//     picture marker "/tt" (96) and the voice-clip marker "/au" (97)
//   emotions/moods/emotions.ini and 0.png .. 63.png: the second set, "Moods": eight expressions
//     in eight colours, 36 x 36, named but without codes (picked as pictures, never typed)
//   emotions/ios/<letter>/<letter><3 digits>.png: a few mobile emoticons
//   default/em_config.ini and em_icon.bmp: the favourites set's first file and its icon
//   default/record.gif: the recording mark of the voice page
//
// Every code is "/" and two letters, so no code is the start of another.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "client/conversation/rich/tools/gif_writer.h"

namespace {

// Side of an emoticon in pixels. The drawing functions use literal coordinates on this 24 x 24
// grid with (12, 12) as the centre, so changing the constant alone resizes the canvas but not the
// drawings.
constexpr int kSize = 24;

// The three enums are unscoped and share one namespace, so an enumerator name can occur only once
// among them. default_set also passes Eyes and Mouth values through an int and casts them back.
enum Eyes { Dot, Happy, Wink, Wide, Sad, Angry, Closed, Hearts, Cross, Shades, Sleepy, Stars };
enum Mouth { Smile, Grin, Frown, Gasp, Tongue, Flat, Teeth, Wavy, Small, Kiss };
enum Extra { None, Tear, Sweat, Blush, Zzz, Halo, Horns, Question, Exclaim, Steam };

// What face() needs to draw one head. It is filled by position, as in {Sad, Frown, Tear}, so the
// order of the fields matters; a short list leaves no extra and the yellow fill.
struct Face {
  Eyes eyes;
  Mouth mouth;
  Extra extra = None;
  QColor fill = QColor(255, 214, 64);
};

const QColor kInk(70, 45, 20);

QImage canvas(int w = kSize, int h = kSize) {
  QImage img(w, h, QImage::Format_ARGB32);
  // A new QImage has undefined pixels, so it must be cleared before anything is painted on it.
  img.fill(Qt::transparent);
  return img;
}

// Two mirrored curves run from the bottom tip to the notch and back. The tip lies r below the
// centre and the notch half of r above it: with c at (12, 12) and r = 8 they are at y = 20 and y =
// 8. The painter keeps the heart's brush and no pen, so later drawing must set its own.
void heart(QPainter& p, QPointF c, qreal r, const QColor& colour) {
  QPainterPath path;
  path.moveTo(c.x(), c.y() + r);
  path.cubicTo(c.x() - 2.2 * r, c.y() - 0.2 * r, c.x() - 0.9 * r, c.y() - 1.6 * r, c.x(), c.y() - 0.5 * r);
  path.cubicTo(c.x() + 0.9 * r, c.y() - 1.6 * r, c.x() + 2.2 * r, c.y() - 0.2 * r, c.x(), c.y() + r);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawPath(path);
}

void star(QPainter& p, QPointF c, qreal r, const QColor& colour, qreal turn = 0) {
  QPolygonF poly;
  // Ten corners 36 degrees apart alternate between the outer radius and 0.45 of it, starting at
  // the top. The sine is subtracted because y grows downwards, so a growing turn (in radians)
  // rotates the star counter-clockwise on screen.
  for (int i = 0; i < 10; ++i) {
    const qreal a = turn + M_PI / 2 + i * M_PI / 5;
    const qreal rr = i % 2 == 0 ? r : r * 0.45;
    poly << QPointF(c.x() + rr * std::cos(a), c.y() - rr * std::sin(a));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawPolygon(poly);
}

// Draws one eye centred on (x, y). left means the viewer's left and matters to the shapes that are
// not the same on both sides: the wink, the brows and the bridge of the shades. It starts without
// a pen and with an ink brush; a case that strokes lines sets the pen itself.
void draw_eye(QPainter& p, Eyes e, qreal x, qreal y, bool left) {
  QPen pen(kInk, 1.6, Qt::SolidLine, Qt::RoundCap);
  p.setPen(Qt::NoPen);
  p.setBrush(kInk);
  switch (e) {
    case Dot: p.drawEllipse(QPointF(x, y), 1.6, 2.0); break;
    case Happy:
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. From
      // 20 over 140 degrees is the top of the ellipse, an arched eye; Closed starts at 200 and
      // gets the bottom.
      p.drawArc(QRectF(x - 2.5, y - 1.5, 5, 5), 20 * 16, 140 * 16);
      break;
    case Wink:
      if (left) {
        p.drawEllipse(QPointF(x, y), 1.6, 2.0);
      } else {
        p.setPen(pen);
        p.drawLine(QPointF(x - 2.2, y + 0.5), QPointF(x + 2.2, y - 0.5));
      }
      break;
    case Wide:
      p.setPen(QPen(kInk, 0.8));
      p.setBrush(Qt::white);
      p.drawEllipse(QPointF(x, y), 2.8, 3.2);
      p.setPen(Qt::NoPen);
      p.setBrush(kInk);
      p.drawEllipse(QPointF(x, y + 0.6), 1.3, 1.5);
      break;
    case Sad:
      p.drawEllipse(QPointF(x, y + 0.5), 1.5, 1.8);
      p.setPen(pen);
      p.drawLine(QPointF(x - 2.5, y - 2.0 + (left ? 1.2 : -1.2) * 0), QPointF(x + 2.5, y - 2.0));
      // Swapping the signs for the right eye mirrors the brow: its outer end is at y - 1.6 and its
      // inner end at y - 3.2, so it rises towards the nose. Angry uses the same mirroring with the
      // inner end lower.
      p.drawLine(QPointF(left ? x - 2.5 : x + 2.5, y - 1.6), QPointF(left ? x + 2.2 : x - 2.2, y - 3.2));
      break;
    case Angry:
      p.drawEllipse(QPointF(x, y + 0.8), 1.5, 1.7);
      p.setPen(pen);
      p.drawLine(QPointF(left ? x - 2.6 : x + 2.6, y - 3.0), QPointF(left ? x + 2.4 : x - 2.4, y - 1.2));
      break;
    case Closed:
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawArc(QRectF(x - 2.5, y - 3, 5, 5), 200 * 16, 140 * 16);
      break;
    case Hearts: heart(p, QPointF(x, y), 2.4, QColor(230, 40, 60)); break;
    case Cross:
      p.setPen(pen);
      p.drawLine(QPointF(x - 2, y - 2), QPointF(x + 2, y + 2));
      p.drawLine(QPointF(x - 2, y + 2), QPointF(x + 2, y - 2));
      break;
    case Shades:
      p.setBrush(QColor(30, 30, 40));
      p.drawRoundedRect(QRectF(x - 3.6, y - 2.4, 7.2, 4.6), 1.5, 1.5);
      p.setPen(QPen(QColor(30, 30, 40), 1.2));
      // The left lens ends at 8.3 + 3.6 = 11.9 and the right one begins at 15.7 - 3.6 = 12.1. The
      // bridge runs on to 13.7, where the right lens, drawn afterwards, covers it.
      if (left) p.drawLine(QPointF(x + 3.6, y - 1), QPointF(x + 5.4, y - 1));
      break;
    case Sleepy:
      p.drawChord(QRectF(x - 2.5, y - 2, 5, 5), 180 * 16, 180 * 16);
      p.setPen(pen);
      p.drawLine(QPointF(x - 2.6, y + 0.4), QPointF(x + 2.6, y + 0.4));
      break;
    case Stars: star(p, QPointF(x, y), 3.2, QColor(250, 160, 0)); break;
  }
}

// Unlike the eyes, mouths have fixed places on the 24-pixel grid, so a moved or scaled face must
// come from the painter's transform, as face() does it. Pen and brush are set afresh because
// draw_eye leaves them in a state that depends on the eye.
void draw_mouth(QPainter& p, Mouth m) {
  QPen pen(kInk, 1.6, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (m) {
    case Smile: p.drawArc(QRectF(6.5, 9, 11, 8), 200 * 16, 140 * 16); break;
    case Grin: {
      QPainterPath path;
      path.moveTo(6.5, 13.5);
      // A quadratic curve goes half the way to its control point: from 13.5 towards 21.5 it
      // reaches y = 17.5. Closing the path then adds the straight upper lip.
      path.quadTo(12, 21.5, 17.5, 13.5);
      path.closeSubpath();
      p.setBrush(QColor(120, 30, 30));
      p.drawPath(path);
      break;
    }
    case Frown: p.drawArc(QRectF(7.5, 15, 9, 7), 20 * 16, 140 * 16); break;
    case Gasp:
      p.setBrush(QColor(120, 30, 30));
      p.drawEllipse(QPointF(12, 16.5), 2.4, 3.0);
      break;
    case Tongue:
      // The smile comes first so that the tongue lies over its line.
      p.drawArc(QRectF(6.5, 9, 11, 8), 200 * 16, 140 * 16);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(235, 90, 110));
      p.drawEllipse(QRectF(12, 15.2, 4.4, 4.6));
      break;
    case Flat: p.drawLine(QPointF(8, 16), QPointF(16, 16)); break;
    case Teeth:
      p.setBrush(Qt::white);
      p.drawRoundedRect(QRectF(7, 13.5, 10, 4.6), 1.5, 1.5);
      p.setPen(QPen(kInk, 0.8));
      p.drawLine(QPointF(7, 15.8), QPointF(17, 15.8));
      p.drawLine(QPointF(10.3, 13.5), QPointF(10.3, 18.1));
      p.drawLine(QPointF(13.7, 13.5), QPointF(13.7, 18.1));
      break;
    case Wavy: {
      QPainterPath path;
      path.moveTo(7, 16.5);
      path.cubicTo(9, 14.5, 10, 18.5, 12, 16.5);
      path.cubicTo(14, 14.5, 15, 18.5, 17, 16.5);
      p.drawPath(path);
      break;
    }
    case Small: p.drawArc(QRectF(9.5, 13, 5, 4), 200 * 16, 140 * 16); break;
    case Kiss: heart(p, QPointF(13, 16.5), 1.8, QColor(220, 40, 70)); break;
  }
}

// Draws the addition in fixed grid coordinates. face() decides whether this happens before or
// after the head, so a new extra that belongs behind the head has to be added to both of its
// tests.
void draw_extra(QPainter& p, Extra e) {
  p.setPen(Qt::NoPen);
  switch (e) {
    case None: break;
    case Tear: {
      QPainterPath drop;
      drop.moveTo(5.5, 11);
      drop.quadTo(3, 15.5, 5.5, 16.5);
      drop.quadTo(8, 15.5, 5.5, 11);
      p.setBrush(QColor(70, 160, 240));
      p.drawPath(drop);
      break;
    }
    case Sweat: {
      QPainterPath drop;
      drop.moveTo(19.5, 2.5);
      drop.quadTo(17, 7, 19.5, 8);
      drop.quadTo(22, 7, 19.5, 2.5);
      p.setBrush(QColor(90, 180, 250));
      p.drawPath(drop);
      break;
    }
    case Blush:
      p.setBrush(QColor(245, 120, 120, 170));
      p.drawEllipse(QPointF(5.2, 13.5), 2.4, 1.5);
      p.drawEllipse(QPointF(18.8, 13.5), 2.4, 1.5);
      break;
    case Zzz: {
      QFont f;
      // A pixel size keeps the letter the same height whatever the screen resolution. Text also
      // needs the application object, which main creates before it draws anything.
      f.setPixelSize(8);
      f.setBold(true);
      p.setFont(f);
      p.setPen(QColor(60, 90, 200));
      p.drawText(QRectF(15, -1, 9, 9), Qt::AlignCenter, QStringLiteral("z"));
      break;
    }
    case Halo:
      p.setPen(QPen(QColor(250, 200, 0), 1.5));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QRectF(6, 0.5, 12, 3.5));
      break;
    case Horns: {
      p.setBrush(QColor(150, 30, 40));
      QPolygonF left, right;
      left << QPointF(4, 6) << QPointF(3, 0.5) << QPointF(8.5, 3.5);
      right << QPointF(20, 6) << QPointF(21, 0.5) << QPointF(15.5, 3.5);
      p.drawPolygon(left);
      p.drawPolygon(right);
      break;
    }
    case Question:
    // The question and exclamation marks differ just in the character drawn. The box reaches past
    // the canvas at the top and right, and the centred glyph sits near the corner.
    case Exclaim: {
      QFont f;
      f.setPixelSize(11);
      f.setBold(true);
      p.setFont(f);
      p.setPen(QColor(40, 90, 210));
      p.drawText(QRectF(15, -2, 10, 12), Qt::AlignCenter, e == Question ? QStringLiteral("?") : QStringLiteral("!"));
      break;
    }
    case Steam:
      p.setPen(QPen(QColor(150, 150, 150), 1.3, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(2.5, 4), QPointF(4.5, 1));
      p.drawLine(QPointF(21.5, 4), QPointF(19.5, 1));
      break;
  }
}

// Paints one head from back to front: halo or horns, disc, eyes, mouth, then the other extras. dy
// moves the whole head, negative being up, and scale shrinks it around the canvas centre; the
// animations vary these.
QImage face(const Face& f, qreal dy = 0, qreal scale = 1.0) {
  QImage img = canvas();
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // The last call applies to a point first, so a point is centred, scaled, then moved back with dy
  // added. With scale 0.9 and dy -2 the disc's lower edge at y = 23 lands at 11 * 0.9 + 12 - 2 =
  // 19.9.
  p.translate(12, 12 + dy);
  p.scale(scale, scale);
  p.translate(-12, -12);
  // These two go under the head: the disc hides the foot of the horns and the front of the halo,
  // which makes them look attached to it.
  if (f.extra == Horns || f.extra == Halo) draw_extra(p, f.extra);
  // The gradient's centre lies up and left of the disc's, which gives a highlight there and makes
  // the head look round.
  QRadialGradient shade(QPointF(9, 8), 14);
  shade.setColorAt(0, f.fill.lighter(125));
  shade.setColorAt(1, f.fill);
  p.setPen(QPen(f.fill.darker(160), 1.0));
  p.setBrush(shade);
  p.drawEllipse(QRectF(1.5, 2.5, 21, 20.5));
  draw_eye(p, f.eyes, 8.3, 9.8, true);
  draw_eye(p, f.eyes, 15.7, 9.8, false);
  if (f.eyes == Shades) {
    p.setPen(QPen(QColor(30, 30, 40), 1.2));
    p.drawLine(QPointF(11.9, 8.8), QPointF(12.1, 8.8));
  }
  draw_mouth(p, f.mouth);
  if (f.extra != Horns && f.extra != Halo) draw_extra(p, f.extra);
  return img;
}

// ---- symbols -----------------------------------------------------------------------------------

QImage symbol(const std::function<void(QPainter&)>& draw, int w = kSize, int h = kSize) {
  QImage img = canvas(w, h);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p);
  return img;
}

QImage broken_heart() {
  return symbol([](QPainter& p) {
    heart(p, QPointF(12, 12), 8, QColor(200, 30, 50));
    p.setPen(QPen(Qt::white, 1.8));
    // The crack is opaque white paint, not a gap, so it stays white in the GIF instead of taking
    // the transparent entry.
    p.drawPolyline(QPolygonF() << QPointF(12, 6) << QPointF(10, 11) << QPointF(14, 14) << QPointF(12, 20));
  });
}

QImage sun() {
  return symbol([](QPainter& p) {
    p.setPen(QPen(QColor(250, 150, 0), 2, Qt::SolidLine, Qt::RoundCap));
    // Eight rays 45 degrees apart reach from radius 7.5 to 10.5. With the round cap's 1 pixel they
    // begin at 6.5, which leaves a gap around the disc of radius 5.8.
    for (int i = 0; i < 8; ++i) {
      const qreal a = i * M_PI / 4;
      p.drawLine(QPointF(12 + 7.5 * std::cos(a), 12 + 7.5 * std::sin(a)), QPointF(12 + 10.5 * std::cos(a), 12 + 10.5 * std::sin(a)));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 200, 30));
    p.drawEllipse(QPointF(12, 12), 5.8, 5.8);
  });
}

QImage moon() {
  return symbol([](QPainter& p) {
    QPainterPath outer, inner;
    outer.addEllipse(QPointF(12, 12), 9, 9);
    inner.addEllipse(QPointF(16.5, 9), 8, 8);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(250, 210, 60));
    // The crescent is cut out as a shape, because painting a second circle over the first would
    // leave a coloured disc on the transparent background.
    p.drawPath(outer.subtracted(inner));
  });
}

QImage flower() {
  return symbol([](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(240, 110, 170));
    for (int i = 0; i < 5; ++i) {
      // Subtracting a quarter turn points the first petal upwards. The centre is drawn after the
      // petals to cover the place where they meet.
      const qreal a = i * 2 * M_PI / 5 - M_PI / 2;
      p.drawEllipse(QPointF(12 + 5.5 * std::cos(a), 11 + 5.5 * std::sin(a)), 4.2, 4.2);
    }
    p.setBrush(QColor(255, 210, 40));
    p.drawEllipse(QPointF(12, 11), 3.4, 3.4);
    p.setPen(QPen(QColor(60, 150, 60), 1.6));
    p.drawLine(QPointF(12, 17), QPointF(12, 23));
  });
}

QImage thumb(bool up) {
  return symbol([up](QPainter& p) {
    if (!up) {
      // The thumb pointing down is the same drawing mirrored: y becomes 24 - y, so the tip at y =
      // 3 moves to y = 21.
      p.translate(0, 24);
      p.scale(1, -1);
    }
    p.setPen(QPen(QColor(150, 90, 30), 1.0));
    p.setBrush(QColor(255, 200, 120));
    p.drawRoundedRect(QRectF(8, 10, 11, 11), 3, 3);
    // The path stays open at its foot. Qt closes it for the fill but strokes just the drawn
    // segments, so no outline separates the thumb from the hand.
    QPainterPath t;
    t.moveTo(8.5, 11);
    t.lineTo(11, 3);
    t.quadTo(14, 2.5, 13.5, 6);
    t.lineTo(13, 10.5);
    p.drawPath(t);
    p.setBrush(up ? QColor(60, 130, 220) : QColor(200, 60, 60));
    p.drawRect(QRectF(3, 11, 5, 10));
  });
}

QImage gift() {
  return symbol([](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(70, 140, 230));
    p.drawRect(QRectF(4, 10, 16, 12));
    p.setBrush(QColor(90, 160, 250));
    p.drawRect(QRectF(3, 7, 18, 4));
    p.setBrush(QColor(230, 50, 60));
    // The ribbon is painted after the box and the lid so that it crosses both, from y = 7 down to
    // y = 22.
    p.drawRect(QRectF(10.5, 7, 3, 15));
    p.setPen(QPen(QColor(230, 50, 60), 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(6.5, 2.5, 5.5, 4.5));
    p.drawEllipse(QRectF(12, 2.5, 5.5, 4.5));
  });
}

QImage cake() {
  return symbol([](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(180, 110, 60));
    p.drawRoundedRect(QRectF(3, 12, 18, 10), 2, 2);
    p.setBrush(QColor(255, 240, 245));
    p.drawRoundedRect(QRectF(3, 11, 18, 4), 2, 2);
    p.setBrush(QColor(240, 90, 120));
    for (int i = 0; i < 3; ++i) p.drawRect(QRectF(6.5 + i * 5, 5, 1.8, 6));
    p.setBrush(QColor(255, 180, 0));
    // The flames use the candles' spacing of 5. Their first centre is 7.4 = 6.5 + 0.9, the middle
    // of a candle 1.8 wide, so both loops must change together.
    for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(7.4 + i * 5, 3.6), 1.2, 1.8);
  });
}

QImage coffee() {
  return symbol([](QPainter& p) {
    p.setPen(QPen(QColor(120, 120, 120), 1.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(4, 9, 13, 12), 2, 2);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(15, 11, 6, 6));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(110, 60, 30));
    p.drawRect(QRectF(5, 10, 11, 3));
    p.setPen(QPen(QColor(170, 170, 170), 1.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 7), QPointF(9, 3));
    p.drawLine(QPointF(12, 7), QPointF(13, 3));
  });
}

QImage music() {
  return symbol([](QPainter& p) {
    p.setPen(QPen(QColor(80, 60, 200), 2));
    p.drawLine(QPointF(9.5, 5), QPointF(9.5, 18));
    p.drawLine(QPointF(18.5, 3), QPointF(18.5, 16));
    p.drawLine(QPointF(9.5, 5), QPointF(18.5, 3));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(80, 60, 200));
    p.drawEllipse(QPointF(7, 18.5), 3, 2.4);
    p.drawEllipse(QPointF(16, 16.5), 3, 2.4);
  });
}

// The glyph starts with no pen and the disc's own colour as its brush, so it must set a
// contrasting one first or it will not be seen. Capturing by reference works because symbol draws
// at once.
QImage round_mark(const QColor& colour, const std::function<void(QPainter&)>& glyph) {
  return symbol([&](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(2, 2, 20, 20));
    glyph(p);
  });
}

QImage notice_mark() {
  return round_mark(QColor(40, 120, 220), [](QPainter& p) {
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(12, 7.2), 1.7, 1.7);
    p.drawRoundedRect(QRectF(10.5, 10, 3, 8.5), 1, 1);
  });
}

QImage failure_mark() {
  return round_mark(QColor(215, 50, 45), [](QPainter& p) {
    p.setPen(QPen(Qt::white, 2.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 8), QPointF(16, 16));
    p.drawLine(QPointF(8, 16), QPointF(16, 8));
  });
}

// The separator line of recent history: a long thin picture.
QImage separator_line() {
  return symbol([](QPainter& p) {
    QLinearGradient g(0, 0, 360, 0);
    // The ends fade to nothing, but a GIF pixel is either transparent or opaque. write_gif drops
    // alpha below 128, half way up each fade, so about 0.075 * 360 = 27 pixels at each end vanish
    // and the rest of the fade is laid over white.
    g.setColorAt(0, QColor(200, 200, 200, 0));
    g.setColorAt(0.15, QColor(170, 170, 170));
    g.setColorAt(0.85, QColor(170, 170, 170));
    g.setColorAt(1, QColor(200, 200, 200, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRect(QRectF(0, 4, 360, 2));
  }, 360, 10);
}

QImage picture_marker() {
  return symbol([](QPainter& p) {
    p.setPen(QPen(QColor(120, 130, 150), 1.2));
    p.setBrush(QColor(235, 240, 248));
    p.drawRoundedRect(QRectF(2.5, 4.5, 19, 15), 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(90, 160, 90));
    p.drawPolygon(QPolygonF() << QPointF(4, 18) << QPointF(10, 10) << QPointF(15, 18));
    p.setBrush(QColor(70, 130, 70));
    // The nearer hill is drawn second so that it overlaps the first.
    p.drawPolygon(QPolygonF() << QPointF(11, 18) << QPointF(15.5, 12.5) << QPointF(20, 18));
    p.setBrush(QColor(250, 190, 40));
    p.drawEllipse(QPointF(16.5, 8.5), 2, 2);
  });
}

QImage voice_marker() {
  return symbol([](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 110, 200));
    p.drawPolygon(QPolygonF() << QPointF(3, 9) << QPointF(7, 9) << QPointF(12, 4.5) << QPointF(12, 19.5)
                              << QPointF(7, 15) << QPointF(3, 15));
    p.setPen(QPen(QColor(60, 110, 200), 1.6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Both arcs run from -60 to +60 degrees, which opens them to the right, away from the
    // loudspeaker. Their boxes differ in size but share the middle height y = 12.
    p.drawArc(QRectF(9, 7, 8, 10), -60 * 16, 120 * 16);
    p.drawArc(QRectF(8, 4, 13, 16), -60 * 16, 120 * 16);
  });
}

// ---- animations ----------------------------------------------------------------------------------

constexpr int kFrames = 8;

// Calls the drawing function once for each frame number from 0 and gives all the frames the same
// delay. Eight frames at 10 hundredths make a loop of 0.8 seconds.
std::vector<kv::gif_frame> frames_of(const std::function<QImage(int)>& frame, int delay_cs = 10) {
  std::vector<kv::gif_frame> out;
  for (int i = 0; i < kFrames; ++i) out.push_back({frame(i), delay_cs});
  return out;
}

// One full sine period over the loop, so the step from the last frame to the first is like any
// other. Frames 0, 2, 4 and 6 give about 0, 1, 0 and -1.
qreal wave(int i) { return std::sin(i * 2 * M_PI / kFrames); }

std::vector<kv::gif_frame> heartbeat() {
  return frames_of([](int i) {
    // The negative half of the wave is cut off, so the heart swells once and then rests: the
    // radius is 6.2, 7.3, 7.8, 7.3 in frames 0 to 3 and about 6.2 from frame 4 on.
    const qreal s = 6.2 + 1.6 * std::max(0.0, wave(i));
    return symbol([s](QPainter& p) { heart(p, QPointF(12, 12), s, QColor(225, 35, 60)); });
  });
}

std::vector<kv::gif_frame> bounce() {
  // The absolute value gives two hops in a loop, highest at frames 2 and 6. Scaling to 0.9 makes
  // room: the top of the disc rests at y = 3.45 and rises to 1.45, still inside the picture.
  return frames_of([](int i) { return face({Happy, Grin}, -2.0 * std::abs(wave(i)), 0.9); });
}

std::vector<kv::gif_frame> spin() {
  return frames_of([](int i) {
    // The star turns 9 degrees a frame and 72 in all, not a full circle. A five-pointed star looks
    // the same after 72 degrees, so the loop has no jump.
    return symbol([i](QPainter& p) { star(p, QPointF(12, 12), 10.5, QColor(250, 180, 0), i * 2 * M_PI / 5 / kFrames); });
  });
}

std::vector<kv::gif_frame> blink() {
  // The eyes are shut for two frames of 15 hundredths, 0.3 of the loop's 1.2 seconds.
  return frames_of([](int i) { return face({i == 5 || i == 6 ? Closed : Dot, Smile}); }, 15);
}

std::vector<kv::gif_frame> rolling_laugh() {
  return frames_of([](int i) {
    QImage img = canvas();
    QPainter p(&img);
    // The finished face is turned as a picture, up to 18 degrees either way about the centre, so
    // its pixels are resampled; without smoothing the edges would be jagged.
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.translate(12, 12);
    p.rotate(18 * wave(i));
    p.translate(-12, -12);
    p.drawImage(0, 0, face({Happy, Grin, Tear}, 0, 0.92));
    return img;
  });
}

std::vector<kv::gif_frame> recording() {
  return frames_of([](int i) {
    return symbol([i](QPainter& p) {
      // The wave is mapped from -1..1 to 0..1, so alpha runs from 110 to 255; frame 0 gives 110 +
      // 72 = 182. Where alpha is 128 or more, write_gif turns it into a paler red over white.
      const int alpha = 110 + static_cast<int>(145 * (0.5 + 0.5 * wave(i)));
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(220, 30, 40, alpha));
      p.drawEllipse(QPointF(10, 10), 5.5, 5.5);
      p.setPen(QPen(QColor(220, 30, 40, alpha / 2), 1.4));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QPointF(10, 10), 8, 8);
    }, 20, 20);
  });
}

// ---- the set -------------------------------------------------------------------------------------

struct Entry {
  std::string code;  // the two letters behind "/"
  std::string name;
  std::function<std::vector<kv::gif_frame>()> frames;
};

// A single frame with no delay, for which write_gif leaves out the loop block.
std::vector<kv::gif_frame> still(const QImage& img) { return {{img, 0}}; }

// An entry's position is its number, used for both its file name and its ini key, so inserting or
// moving one renumbers all that follow. Codes must stay unique: the grid takes every pair of one
// of its eye letters and one of its mouth letters.
std::vector<Entry> default_set() {
  std::vector<Entry> set;
  // 0-63: eight eyes by eight mouths; the code is the eyes' letter and the mouth's letter.
  struct Part {
    char letter;
    const char* name;
    // Holds an Eyes or a Mouth value, so that one type serves both tables; the loop below casts it
    // back.
    int kind;
  };
  const Part eyes[] = {{'d', "plain", Dot},  {'h', "happy", Happy}, {'q', "wink", Wink},     {'w', "wide-eyed", Wide},
                       {'s', "sad", Sad},    {'r', "cross", Angry}, {'c', "calm", Closed},    {'v', "loving", Hearts}};
  const Part mouths[] = {{'m', "smile", Smile}, {'g', "grin", Grin},   {'f', "frown", Frown}, {'p', "gasp", Gasp},
                         {'t', "tongue", Tongue}, {'l', "flat", Flat}, {'z', "teeth", Teeth}, {'y', "uneasy", Wavy}};
  // The eyes are the outer loop, so the number is 8 * eyes + mouth: happy eyes (1) with a frown
  // (2) make number 10, code "hf", name "happy-frown".
  for (const Part& e : eyes)
    for (const Part& m : mouths) {
      const Face f{static_cast<Eyes>(e.kind), static_cast<Mouth>(m.kind), None,
                   e.kind == Angry ? QColor(250, 150, 70) : QColor(255, 214, 64)};
      // The braces build a string of the two letters; with parentheses the first would be taken as
      // a count. The face is captured by value because the function runs after these tables are
      // gone.
      set.push_back({std::string{e.letter, m.letter}, std::string(e.name) + "-" + m.name, [f] { return still(face(f)); }});
    }
  auto add_face = [&](const char* code, const char* name, Face f) {
    set.push_back({code, name, [f] { return still(face(f)); }});
  };
  // 64-75: faces with something more.
  add_face("ky", "crying", {Sad, Frown, Tear});
  add_face("sw", "sweating", {Happy, Smile, Sweat});
  add_face("bl", "blushing", {Happy, Small, Blush});
  add_face("zz", "asleep", {Closed, Small, Zzz});
  add_face("ng", "angel", {Happy, Smile, Halo});
  add_face("dv", "devil", {Angry, Grin, Horns, QColor(190, 110, 220)});
  add_face("qu", "puzzled", {Dot, Wavy, Question});
  add_face("ex", "startled", {Wide, Gasp, Exclaim});
  add_face("fu", "fuming", {Angry, Teeth, Steam, QColor(240, 90, 60)});
  add_face("ik", "ill", {Sleepy, Wavy, None, QColor(170, 215, 110)});
  add_face("xd", "dizzy", {Cross, Gasp});
  add_face("gs", "cool", {Shades, Smile});
  // 76-87: symbols.
  auto add = [&](const char* code, const char* name, std::function<QImage()> draw) {
    set.push_back({code, name, [draw] { return still(draw()); }});
  };
  add("hr", "heart", [] { return symbol([](QPainter& p) { heart(p, QPointF(12, 12), 8, QColor(225, 35, 60)); }); });
  add("bk", "broken-heart", broken_heart);
  add("sr", "star", [] { return symbol([](QPainter& p) { star(p, QPointF(12, 12.5), 10.5, QColor(250, 180, 0)); }); });
  add("su", "sun", sun);
  add("mo", "moon", moon);
  add("fl", "flower", flower);
  add("gd", "thumbs-up", [] { return thumb(true); });
  add("bd", "thumbs-down", [] { return thumb(false); });
  add("gf", "gift", gift);
  add("ck", "cake", cake);
  add("kf", "coffee", coffee);
  add("mu", "music", music);
  // 88-90: the history separator and the two notice marks.
  add("ln", "line", separator_line);
  add("xx", "notice", notice_mark);
  add("cw", "failed", failure_mark);
  // 91-95: animated.
  set.push_back({"hb", "heartbeat", heartbeat});
  set.push_back({"bn", "bouncing", bounce});
  set.push_back({"sn", "spinning-star", spin});
  set.push_back({"bi", "blinking", blink});
  set.push_back({"ll", "rolling-laugh", rolling_laugh});
  // 96, 97: the object markers.
  add("tt", "picture", picture_marker);
  add("au", "voice-clip", voice_marker);
  return set;
}

// A few mobile emoticons: "^" + letter + three digits.
struct Mobile {
  const char* name;  // letter and digits
  std::function<QImage()> draw;
};

std::vector<Mobile> mobile_set() {
  return {
      {"a001", [] { return face({Dot, Smile, None, QColor(240, 170, 90)}); }},
      {"a002", [] { return face({Happy, Tongue, None, QColor(200, 160, 120)}); }},
      {"a003", [] { return face({Wide, Gasp, None, QColor(120, 190, 240)}); }},
      {"c001", [] { return symbol([](QPainter& p) { star(p, QPointF(12, 12), 10, QColor(240, 80, 160)); }); }},
      {"f001", cake},
      {"n001", flower},
      {"o001", gift},
      {"p001", [] { return face({Closed, Smile, Blush}); }},
      {"t001", sun},
  };
}

// The second set: eight expressions, each in eight colours.
struct Mood {
  std::string name;
  Face face;
};

// Colours are the outer loop, so each colour fills eight numbers in a row: "rose-winking" is 2 * 8
// + 2 = 18. Reordering either table changes which picture a number stands for.
std::vector<Mood> moods_set() {
  struct Colour {
    const char* name;
    QColor fill;
  };
  const Colour colours[] = {{"lemon", QColor(250, 225, 70)},  {"orange", QColor(250, 160, 60)},
                            {"rose", QColor(245, 140, 170)},  {"violet", QColor(190, 150, 230)},
                            {"sky", QColor(130, 190, 245)},   {"mint", QColor(130, 220, 170)},
                            {"lime", QColor(190, 225, 90)},   {"stone", QColor(200, 200, 200)}};
  struct Expression {
    const char* name;
    Eyes eyes;
    Mouth mouth;
    Extra extra;
  };
  const Expression expressions[] = {{"glad", Happy, Smile, None},     {"laughing", Closed, Grin, None},
                                    {"winking", Wink, Tongue, None},  {"surprised", Wide, Gasp, None},
                                    {"sorry", Sad, Frown, Tear},      {"cross", Angry, Teeth, None},
                                    {"in-love", Hearts, Kiss, Blush}, {"starry", Stars, Grin, None}};
  std::vector<Mood> set;
  for (const Colour& c : colours)
    for (const Expression& e : expressions)
      set.push_back({std::string(c.name) + "-" + e.name, Face{e.eyes, e.mouth, e.extra, c.fill}});
  return set;
}

// The file is opened without Qt's text mode, so the "\r\n" in the ini texts is written unchanged
// on every platform. A short write counts as failure.
bool write_text(const QString& path, const std::string& text) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return f.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_default_emoticons <misc folder>\n");
    return 2;
  }
  // This must come before the application object, which picks its platform plugin when
  // constructed. The offscreen plugin lets the tool run without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QDir misc(QString::fromLocal8Bit(argv[1]));
  const QString set_dir = misc.filePath(QStringLiteral("emotions/default"));
  if (!QDir().mkpath(set_dir) || !QDir().mkpath(misc.filePath(QStringLiteral("default")))) {
    std::fprintf(stderr, "make_default_emoticons: cannot create folders under %s\n", argv[1]);
    return 1;
  }
  // Collects the results with &=, which, unlike &&, still evaluates its right side after a
  // failure. One file that cannot be written does not stop the others, and the exit code reports
  // it at the end.
  bool ok = true;
  const std::vector<Entry> set = default_set();
  // The text starts with the UTF-8 byte order mark. The count comes from the list itself, and the
  // lines that follow look like "0=plain-smile /dm".
  std::string ini = "\xEF\xBB\xBF[emotions]\r\ncount=" + std::to_string(set.size()) + "\r\ncaption=Default\r\n";
  for (size_t n = 0; n < set.size(); ++n) {
    ini += std::to_string(n) + "=" + set[n].name + " /" + set[n].code + "\r\n";
    ok &= kv::write_gif(QDir(set_dir).filePath(QString::number(n) + ".gif").toStdString(), set[n].frames());
  }
  ok &= write_text(QDir(set_dir).filePath(QStringLiteral("emotions.ini")), ini);
  const QString moods_dir = misc.filePath(QStringLiteral("emotions/moods"));
  ok &= QDir().mkpath(moods_dir);
  const std::vector<Mood> moods = moods_set();
  std::string moods_ini = "\xEF\xBB\xBF[emotions]\r\ncount=" + std::to_string(moods.size()) + "\r\ncaption=Moods\r\n";
  for (size_t n = 0; n < moods.size(); ++n) {
    moods_ini += std::to_string(n) + "=" + moods[n].name + "\r\n";
    // The face is drawn at 24 pixels and enlarged smoothly to 36. Both are square, so ignoring the
    // aspect ratio distorts nothing. PNG keeps the soft alpha edges.
    const QImage big = face(moods[n].face).scaled(36, 36, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    ok &= big.save(QDir(moods_dir).filePath(QString::number(n) + ".png"), "PNG");
  }
  ok &= write_text(QDir(moods_dir).filePath(QStringLiteral("emotions.ini")), moods_ini);
  for (const Mobile& m : mobile_set()) {
    const QString letter = QString::fromLatin1(m.name, 1);
    const QString folder = misc.filePath(QStringLiteral("emotions/ios/") + letter);
    // Here && is wanted: without the folder there is no point in drawing and saving. mkpath also
    // succeeds when an earlier emoticon has already made the folder, as with a001 and a002.
    ok &= QDir().mkpath(folder) && m.draw().save(QDir(folder).filePath(QString::fromLatin1(m.name) + ".png"), "PNG");
  }
  const QString defaults = misc.filePath(QStringLiteral("default"));
  ok &= write_text(QDir(defaults).filePath(QStringLiteral("em_config.ini")),
                   "\xEF\xBB\xBF[emotions]\r\ncount=0\r\ncaption=Favourites\r\n");
  // The icon has no alpha channel, so it begins as solid white and the star's edges blend into
  // that.
  QImage icon(kSize, kSize, QImage::Format_RGB32);
  icon.fill(Qt::white);
  {
    // The inner scope destroys the painter, which ends the painting before the image is saved.
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    star(p, QPointF(12, 12.5), 10.5, QColor(250, 180, 0));
  }
  ok &= icon.save(QDir(defaults).filePath(QStringLiteral("em_icon.bmp")), "BMP");
  ok &= kv::write_gif(QDir(defaults).filePath(QStringLiteral("record.gif")).toStdString(), recording());
  if (!ok) {
    std::fprintf(stderr, "make_default_emoticons: some files could not be written\n");
    return 1;
  }
  std::printf("make_default_emoticons: %zu emoticons in %s\n", set.size(), set_dir.toLocal8Bit().constData());
  return 0;
}
