// Shots of the message view and the message editor over the shipped emoticon set: what a
// conversation shows (sender lines, a message in its own font, still and animated emoticons, a
// link, a fitted picture, a notice line) and what the input box holds. Each is checked at chosen
// pixels and by the items read off its document; the view's check also sees an animated emoticon
// advance.
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QThread>

#include <memory>
#include <string>

#include "client/conversation/rich/emotions.h"
#include "client/conversation/rich/rhv_edit.h"
#include "client/conversation/rich/rhv_view.h"
#include "client/platform/shots.h"

namespace kv {
namespace {

// Items are joined by one space and texts are not quoted, so a text that ends in a space shows up
// as two spaces: "and pasted " before picture 82 reads "T0: and pasted  P:82". A "|" marks an item
// that starts a line, and the number behind T is the item's style.
std::string describe(const std::vector<tag_rich_item>& items) {
  std::string out;
  for (const tag_rich_item& item : items) {
    if (!out.empty()) out += " ";
    if (item.starts_line) out += "|";
    if (item.kind == tag_rich_item::Text) out += "T" + std::to_string(item.style) + ":" + item.text.toStdString();
    else if (item.kind == tag_rich_item::Picture) out += "P:" + item.name.toStdString();
    else out += "C";
  }
  return out;
}

// A wide picture for the fitted-picture line: a blue band with a lighter bar chart.
std::string write_wide_picture(const QString& folder) {
  // At 900 pixels the picture is wider than the 600 pixel view, so it cannot be shown whole unless
  // fit_pictures shrinks it.
  QImage image(900, 180, QImage::Format_RGB32);
  image.fill(QColor(40, 80, 150));
  QPainter p(&image);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(250, 200, 60));
  // The bars stand on y = 150 and grow to the right: bar 0 is 30 high and starts at y 120, bar 7
  // is 135 high, starts at y 15 and covers x 775 to 835, still inside the image.
  for (int i = 0; i < 8; ++i) p.drawRect(40 + i * 105, 150 - 15 * (i + 2), 60, 15 * (i + 2));
  // Painting is finished before the image is saved, so no open painter still holds it.
  p.end();
  const QString path = folder + QStringLiteral("/chart.png");
  image.save(path, "PNG");
  return path.toStdString();
}

// Runs the event loop in short slices until done answers true or max_ms has passed. It does not
// tell which of the two happened, so the caller has to look at its own results. After done has
// come true the loop head asks it once more, so it must stand being called twice in a row.
void pump_until(const std::function<bool()>& done, int max_ms) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < max_ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    // The short sleep keeps the wait from spinning when no events are pending.
    if (!done()) QThread::msleep(5);
  }
}

// A point travels through the facts as a list of two numbers, and point_of turns it back.
QVariantList point_fact(QPoint p) { return {p.x(), p.y()}; }
QPoint point_of(const QVariant& v) {
  const QVariantList l = v.toList();
  // A fact that was not set becomes an empty list and gives (-1, -1), a point outside any picture.
  return l.size() == 2 ? QPoint(l[0].toInt(), l[1].toInt()) : QPoint(-1, -1);
}

std::string expect_near(const QImage& shot, QPoint at, QColor c, int tolerance, const char* what) {
  // expect_rgb answers with an empty text when the pixel matches, and that is passed on as it is;
  // only a real complaint gets the name of the checked thing in front.
  const std::string wrong = shots::expect_rgb(shot, at.x(), at.y(), c.red(), c.green(), c.blue(), tolerance);
  return wrong.empty() ? wrong : std::string(what) + ": " + wrong;
}

// True when some pixel of the box (in the shot) has the colour.
bool box_has(const QImage& shot, const QRect& box, QColor c, int tolerance) {
  // bottom() and right() of a QRect are the last row and column inside it, hence <=. A fact that
  // is missing reads as a null rectangle whose right and bottom are -1, so the loops do not run
  // and the answer is false.
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) {
      if (!shot.valid(x, y)) continue;
      const QColor p = shot.pixelColor(x, y);
      // The tolerance counts for each channel on its own: with 60, (60, 188, 60) still passes for
      // (0, 128, 0), while (61, 128, 0) does not. Smoothed glyph edges need this room.
      if (std::abs(p.red() - c.red()) <= tolerance && std::abs(p.green() - c.green()) <= tolerance &&
          std::abs(p.blue() - c.blue()) <= tolerance)
        return true;
    }
  return false;
}

// ---- the view ----------------------------------------------------------------------------------

QImage render_richview(shots::Context& ctx) {
  const std::string program = ctx.program_folder.toStdString();
  // The view gets only a plain pointer to the table. The table is declared first, so it is
  // destroyed after the view at the end of the function.
  auto table = std::make_shared<Tres_emotions>(program + "/misc/emotions/default/emotions.ini");
  // With too few entries the result is an empty image, which cannot pass the size comparison in
  // check_richview.
  if (table->count() < 98) return {};
  auto view = std::make_shared<Tgui_richview>(nullptr);
  view->content.emotion_set = table.get();
  view->content.program_folder_override = program;
  view->resize(600, 400);
  Trhv_view ops;

  // An own header becomes one item in style 0, "Me  10:21:05". An incoming one becomes two, the
  // name in style 2 and the time in style 1, as the expected items list them.
  ops.add_message_header(view.get(), u"10:21:05", u"Me", false, 0);
  std::u16string_view spec, content;
  // spec and content are views of this string, so it has to live until the message has been added.
  const std::u16string own = std::u16string(kDefaultFontSpec) + u"\u65E9\u4E0A\u597D! Coffee at ten? /kf /dm";
  tag_font_data font{};
  split_font_prefix(own, spec, content);
  parse_font_spec_wide(spec, font);
  // Red is the lowest byte: 0x00A05000 is red 0, green 0x50, blue 0xA0, the colour that
  // check_richview looks for.
  font.color = 0x00A05000;  // a blue spec colour, so its text is told from the styles' black
  font.bold = true;
  const int own_style = ops.add_font_style(view.get(), font);
  ops.add_message_text(view.get(), content, own_style, true, true);
  ops.add_message_header(view.get(), u"10:21:40", u"Ann", true, 7);
  // The address is cut out as an item of its own in style 5, with style 3 text on both sides. The
  // code /hb gives the animated picture, whose item is named "91".
  ops.add_message_text(view.get(), u"Yes /hg the plan is on www.example.com/plan /hb", 3, true, false);
  ops.add_message_header(view.get(), u"10:22:13", u"Ann", true, 7);
  const std::string chart = write_wide_picture(ctx.fixture_dir);
  // The marker /tt:10001: only hands the number 10001 to the callback. The callback puts the
  // picture file in, and the item is then called "view:10001".
  ops.add_message_text(view.get(), u"/tt:10001:", 3, true, true, [&](Tgui_richview* v, uint32_t n, const std::u16string&) {
    ops.add_view_picture(v, chart, n);
  });
  // The leading /xx does not stay in the text: the notice mark, listed as "view:89", stands in its
  // place and the sentence follows in style 4.
  ops.add_line_with_emoticons(view.get(), u"/xx The file plan.pdf (2.1 MB) was sent.", 4);
  view->show();
  // Fitting comes before scrolling, because it changes the size of the wide picture and with it
  // where the end of the content lies.
  view->fit_pictures(true);
  ops.scroll_to_end(view.get());
  // Pending events are handled first, so that the positions read below belong to the finished
  // layout.
  QApplication::processEvents();

  // Where things are, for the check: every item, found by what it is.
  const auto items = view->content.items();
  ctx.facts["items"] = QString::fromStdString(describe(items));
  for (const tag_rich_item& item : items) {
    // Character boxes are relative to the viewport, but the shot is a grab of the whole view, so
    // each box is mapped to the view before it is kept.
    if (item.kind == tag_rich_item::Text && item.text == QLatin1String("Me  10:21:05"))
      ctx.facts["own_name"] = QRect(view->viewport()->mapTo(view.get(), view->content.char_rect(item.position).topLeft()),
                                    view->content.char_rect(item.position).size());
    // The own style also covers the single space between /kf and /dm, so only the first item is
    // taken. Offset 7 is the first f of "Coffee": three Chinese characters, "!", a space, "C" and
    // "o" come before it.
    if (item.kind == tag_rich_item::Text && item.style == own_style && ctx.facts["own_text"].isNull())
      ctx.facts["own_text"] = QRect(view->viewport()->mapTo(view.get(), view->content.char_rect(item.position + 7).topLeft()),
                                    view->content.char_rect(item.position + 7).size());
    // Two headers name Ann; the null test keeps the first one.
    if (item.kind == tag_rich_item::Text && item.text == QLatin1String("Ann") && ctx.facts["peer_name"].isNull())
      ctx.facts["peer_name"] = QRect(view->viewport()->mapTo(view.get(), view->content.char_rect(item.position).topLeft()),
                                     view->content.char_rect(item.position).size());
    // Offset 2 is the third w of the address, a character well inside the link.
    if (item.kind == tag_rich_item::Text && item.style == 5)
      ctx.facts["link"] = QRect(view->viewport()->mapTo(view.get(), view->content.char_rect(item.position + 2).topLeft()),
                                view->content.char_rect(item.position + 2).size());
    if (item.kind != tag_rich_item::Picture) continue;
    const QRect cell = view->content.char_rect(item.position);
    // The picture stands on the line's baseline; its centre lies half its shown height above it.
    const QTextBlock block = view->document()->findBlock(item.position);
    // The layout counts from the start of its block while item positions count from the start of
    // the document, so the block's position is taken off.
    const QTextLine line = block.layout()->lineForTextPosition(item.position - block.position());
    // The cell's top plus the ascent is the baseline, and the picture's height above that is its
    // top. With a cell top of 40, an ascent of 30 and a height of 24 the picture starts at 46.
    const int top = cell.top() + qRound(line.ascent()) - item.shown.height();
    const QPoint centre = view->viewport()->mapTo(view.get(), QPoint(cell.left() + item.shown.width() / 2, top + item.shown.height() / 2));
    // The name tells which check a picture serves. Pictures without a check of their own, such as
    // /kf and /hg, get an empty key and are skipped below.
    const QString key = item.name == QLatin1String("/dm")         ? QStringLiteral("still")
                        : item.name == QLatin1String("91")        ? QStringLiteral("animated")
                        : item.name == QLatin1String("view:10001") ? QStringLiteral("fitted")
                        : item.name == QLatin1String("view:89")    ? QStringLiteral("notice")
                                                                   : QString();
    if (key.isEmpty()) continue;
    ctx.facts[key] = point_fact(centre);
    ctx.facts[key + "_box"] = QRect(view->viewport()->mapTo(view.get(), QPoint(cell.left(), top)), item.shown);
  }
  // When the picture is not among the items the width is 0, so the comparison with fit_limit
  // reports it instead of passing.
  ctx.facts["fitted_width"] = items.empty() ? 0 : [&] {
    for (const tag_rich_item& i : items)
      if (i.name == QLatin1String("view:10001")) return i.shown.width();
    return 0;
  }();
  // Taken from the viewport and not from the view, so the room used by the frame or a scroll bar
  // is already left out.
  ctx.facts["fit_limit"] = view->viewport()->width() - 43;

  // The animated emoticon advances: the frame number changes and its pixels with it.
  const std::string heartbeat = default_emoticon_file(program, 91);
  const QRect box = ctx.facts["animated_box"].toRect();
  const int first = view->content.animation_frame(heartbeat);
  // Only the emoticon's own box is grabbed, so a change elsewhere in the view cannot count as the
  // animation moving.
  const QImage before = view->grab(box).toImage();
  QImage after = before;
  // Some frames of the heartbeat look alike: wait for one that shows differently.
  pump_until([&] {
    // The frame number is asked first, so a picture is grabbed only once another frame is current.
    // When the animation comes round to its first frame again the wait simply goes on.
    if (view->content.animation_frame(heartbeat) == first) return false;
    after = view->grab(box).toImage();
    return after != before;
  }, 5000);
  // The number and the pixels are kept as separate facts, since a frame counter could advance
  // without the view being painted again. If the five seconds run out with no visible change,
  // after still equals before and the pixel fact is false.
  ctx.facts["gif_first"] = first;
  ctx.facts["gif_later"] = view->content.animation_frame(heartbeat);
  ctx.facts["gif_pixels_changed"] = before != after;
  QImage shot = view->grab().toImage();
  // The shot is taken before hiding. The count is taken after it, because the check demands that
  // no animation runs for a hidden view.
  view->hide();
  ctx.facts["animations_when_hidden"] = view->content.animation_count();
  return shot;
}

// Failures are gathered and not returned one at a time, so a single run names everything that is
// wrong. The result is empty when all checks pass.
std::string check_richview(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  // Double spaces are part of the expected text: "ten?  P:/kf" is the item's own trailing space
  // followed by the separator that describe adds.
  const std::string expected =
      "|T0:Me  10:21:05 |T8:\u65E9\u4E0A\u597D! Coffee at ten?  P:/kf T8:  P:/dm |T2:Ann T1:  10:21:40 "
      "|T3:Yes  P:/hg T3: the plan is on  T5:www.example.com/plan T3:  P:91 |T2:Ann T1:  10:22:13 "
      "|P:view:10001 |P:view:89 T4: The file plan.pdf (2.1 MB) was sent.";
  if (ctx.facts["items"].toString().toStdString() != expected)
    wrong += "items read off the view:\n  " + ctx.facts["items"].toString().toStdString() + "\nexpected:\n  " + expected + "\n";
  if (!box_has(shot, ctx.facts["own_name"].toRect(), QColor(0, 128, 0), 60)) wrong += "own sender line is not green\n";
  if (!box_has(shot, ctx.facts["peer_name"].toRect(), QColor(0, 0, 255), 60)) wrong += "incoming sender's name is not blue\n";
  if (!box_has(shot, ctx.facts["own_text"].toRect(), QColor(0, 0x50, 0xA0), 60)) wrong += "the spec's blue text is missing\n";
  if (!box_has(shot, ctx.facts["link"].toRect(), QColor(0, 0, 255), 60)) wrong += "the link is not blue\n";
  // The still emoticon (coffee) shows the picture's white cup; the animated heart is red.
  if (!box_has(shot, ctx.facts["still_box"].toRect(), QColor(255, 214, 64), 40)) wrong += "the still face emoticon is not drawn\n";
  if (!box_has(shot, ctx.facts["animated_box"].toRect(), QColor(225, 35, 60), 40)) wrong += "the animated heart is not drawn\n";
  // The fitted picture: as wide as the view allows, its blue band and yellow bars.
  if (ctx.facts["fitted_width"].toInt() != ctx.facts["fit_limit"].toInt())
    wrong += "fitted picture is " + std::to_string(ctx.facts["fitted_width"].toInt()) + " wide, not the view's " +
             std::to_string(ctx.facts["fit_limit"].toInt()) + "\n";
  // The band and the bars are large flat areas and PNG keeps colours exactly, so a tolerance of 10
  // is enough here where text needs 60. The two colours must stay the same as in
  // write_wide_picture.
  if (!box_has(shot, ctx.facts["fitted_box"].toRect(), QColor(40, 80, 150), 10)) wrong += "fitted picture's band is missing\n";
  if (!box_has(shot, ctx.facts["fitted_box"].toRect(), QColor(250, 200, 60), 10)) wrong += "fitted picture's bars are missing\n";
  // The point lies 6 pixels left of the mark's centre. Without a notice picture point_of gives
  // (-1, -1), and the point falls outside the shot.
  wrong += expect_near(shot, point_of(ctx.facts["notice"]) + QPoint(-6, 0), QColor(40, 120, 220), 30, "notice mark's circle");
  if (!box_has(shot, ctx.facts["notice_box"].toRect(), QColor(40, 120, 220), 30)) wrong += "notice mark is not blue\n";
  if (ctx.facts["gif_first"].toInt() == ctx.facts["gif_later"].toInt()) wrong += "the animated emoticon did not advance\n";
  if (!ctx.facts["gif_pixels_changed"].toBool()) wrong += "the animated emoticon's pixels did not change\n";
  if (ctx.facts["animations_when_hidden"].toInt() != 0) wrong += "animations run while the view is hidden\n";
  if (shot.width() != 600 || shot.height() != 400) wrong += "picture is not 600x400\n";
  return wrong;
}

// The check reads what the render function left in ctx.facts, so a key renamed in one of the two
// must be renamed in the other.
KV_SHOT("richview",
        "message view: own and incoming sender lines, a message in its spec font, still and animated emoticons, a "
        "link, a fitted picture, a notice line",
        render_richview, check_richview);

// ---- the editor --------------------------------------------------------------------------------

QImage render_richedit(shots::Context& ctx) {
  const std::string program = ctx.program_folder.toStdString();
  auto table = std::make_shared<Tres_emotions>(program + "/misc/emotions/default/emotions.ini");
  if (table->count() < 98) return {};
  auto edit = std::make_shared<Tgui_richedit>(nullptr);
  edit->content.emotion_set = table.get();
  edit->content.program_folder_override = program;
  edit->resize(600, 120);
  Trhv_edit ops;
  tag_font_data font{};
  // The colour 32768 is 0x8000, which is green 128 with no red or blue, the colour that
  // check_richedit looks for in the typed text.
  parse_font_spec("DejaVu Sans^-16^32768^0^0^1^0^0", font);  // green italic 16 pixels
  ops.set_font(edit.get(), font);
  edit->show();
  edit->setFocus();
  // Typed: a code turns into its picture as its last character comes.
  for (QChar c : QStringLiteral("Typed /hm and pasted ")) {
    // The event carries no key code, only its text, and the editor takes the character from that.
    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(edit.get(), &key);
    // This has to follow every key, because a code is replaced only while it ends at the caret:
    // "/hm" turns into picture 8 right after the m.
    ops.replace_typed_emoticon(edit.get());
  }
  // The codes become pictures 82 and 93, and the line feed makes "second line " an item that
  // starts a line.
  ops.insert_text_with_emoticons(edit.get(), u"/gd /sn\nsecond line ", true);
  ops.insert_picture_named(edit.get(), program + "/misc/emotions/ios/a/a001.png", QStringLiteral("^a001"));
  // The number decides how the picture is written out, not the file. As 201 is above 96 it is an
  // object: it is written as entry 96's code with the number, "/tt:201:", and its number goes to
  // the callback.
  ops.insert_picture(edit.get(), default_emoticon_file(program, 96), 201);
  QApplication::processEvents();

  std::u16string message;
  std::vector<uint32_t> objects;
  ops.get_message_text(edit.get(), message, Trhv_edit::kMessageCapacity, [&](uint32_t n) { objects.push_back(n); });
  ctx.facts["message"] = QString::fromStdU16String(message);
  // Exactly one object is expected. None, or more than one, is stored as 0 and so fails the
  // comparison with 201.
  ctx.facts["objects"] = static_cast<int>(objects.size() == 1 ? objects[0] : 0);
  ctx.facts["items"] = QString::fromStdString(describe(edit->content.items()));
  for (const tag_rich_item& item : edit->content.items()) {
    // Offset 1 is the y of "Typed", inside the text typed key by key in the input font.
    if (item.kind == tag_rich_item::Text && item.text.startsWith(QLatin1String("Typed")))
      ctx.facts["typed"] = QRect(edit->viewport()->mapTo(edit.get(), edit->content.char_rect(item.position + 1).topLeft()),
                                 edit->content.char_rect(item.position + 1).size());
    if (item.kind == tag_rich_item::Picture && item.name == QLatin1String("82"))
      ctx.facts["thumb"] = QRect(edit->viewport()->mapTo(edit.get(), edit->content.char_rect(item.position).topLeft()),
                                 edit->content.char_rect(item.position).size());
  }
  QImage shot = edit->grab().toImage();
  edit->hide();
  return shot;
}

std::string check_richedit(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  // Pictures are written back as the codes they came from, so the message equals what was typed
  // and inserted, with the object's marker at its end.
  const std::string message = "Typed /hm and pasted /gd /sn\nsecond line ^a001/tt:201:";
  if (ctx.facts["message"].toString().toStdString() != message)
    wrong += "message text: " + ctx.facts["message"].toString().toStdString() + "\nexpected: " + message + "\n";
  // The editor names an emoticon by its entry number, so /hm is listed as "P:8", while the mobile
  // picture keeps its code "^a001" as its name.
  const std::string items = "|T0:Typed  P:8 T0: and pasted  P:82 T0:  P:93 |T0:second line  P:^a001 P:201";
  if (ctx.facts["items"].toString().toStdString() != items)
    wrong += "items: " + ctx.facts["items"].toString().toStdString() + "\nexpected: " + items + "\n";
  if (ctx.facts["objects"].toInt() != 201) wrong += "the object picture was not handed out\n";
  if (!box_has(shot, ctx.facts["typed"].toRect(), QColor(0, 128, 0), 60)) wrong += "typed text is not in the green input font\n";
  if (!box_has(shot, ctx.facts["thumb"].toRect(), QColor(60, 130, 220), 40)) wrong += "the thumbs-up emoticon is not drawn\n";
  if (shot.width() != 600 || shot.height() != 120) wrong += "picture is not 600x120\n";
  return wrong;
}

KV_SHOT("richedit",
        "message editor: the input font, a typed code turned into its picture, inserted emoticons on two lines, a mobile "
        "emoticon and an object picture",
        render_richedit, check_richedit);

}  // namespace
}  // namespace kv
