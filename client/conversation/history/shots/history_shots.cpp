// Shots of the history window in the English texts: its tool bar in the skin; a conversation page
// with sender lines, an emoticon, a received picture and a voice clip; and the received-files log.
#include <QCoreApplication>
#include <QDir>
#include <QEnterEvent>
#include <QPainter>
#include <QSplitterHandle>

#include <cstdlib>
#include <memory>

#include "client/conversation/history/shots/history_world.h"
#include "client/foundation/text_format.h"
#include "client/platform/services.h"
#include "client/platform/shots.h"
#include "client/shell/shots/skin_and_texts.h"
#include "platform/codepage.h"

namespace kv {
namespace {

// The measurements go into ctx.facts while the window is alive, and check_messages later reads
// them beside the picture. The four messages bring an emoticon, a picture placeholder 301, a clip
// placeholder 302 and a link.
QImage render_messages(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    HistoryWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    world.add_message(2, HistoryWorld::kMe, kMsgPersonal, "Morning! Did the print proofs arrive? /hm",
                      "2026-12-01 09:30:12");
    world.add_message(HistoryWorld::kMe, 2, kMsgPersonal, "Yes, here is the cover: /tt:301:", "2026-12-01 09:31:40");
    world.add_message(2, HistoryWorld::kMe, kMsgPersonal, "/au:302:", "2026-12-01 09:32:05");
    world.add_message(2, HistoryWorld::kMe, kMsgPersonal, "Looks great, see www.example.com/print",
                      "2026-12-01 09:33:51");
    // Declared after the world, so it is destroyed first; the window holds pointers to the world's
    // store and directory.
    std::unique_ptr<Tfrm_historymessageform> w(world.open_window());
    w->resize(780, 520);
    // Loads the conversation and so makes the placeholders for 301 and 302. It has to come before
    // place_object, which changes nothing for a number without a placeholder.
    w->select_user_node(2);
    // The cover picture and the clip are unpacked.
    QImage cover(180, 90, QImage::Format_RGB32);
    cover.fill(QColor(30, 110, 190));
    QPainter p(&cover);
    // The yellow block covers x 20 to 79 and y 20 to 69 of the 180 by 90 cover. The check probes
    // (40, 40) inside it and (150, 10) on the blue.
    p.fillRect(QRect(20, 20, 60, 50), QColor(250, 200, 40));
    p.end();
    const QString picture = ctx.fixture_dir + "/301.png";
    cover.save(picture);
    const QString clip = ctx.fixture_dir + "/302.snd";
    QFile f(clip);
    if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(5600, 'x'));
    // Closing writes out what QFile still buffers, so the clip is complete on disk before
    // place_object is given its path.
    f.close();
    w->place_object(picture.toStdU16String(), 301);
    w->place_object(clip.toStdU16String(), 302);
    w->show();
    // The positions below are read from the laid-out window, so the layout and the pending events
    // must be done first.
    w->layout_controls();
    QCoreApplication::processEvents();
    ctx.facts["pager"] = w->pager->caption();
    ctx.facts["status"] = w->stb_infobar->currentMessage();
    // The window's clip table holds the clips still waiting for their file, so 0 here means that
    // 302 was handed over.
    ctx.facts["clips_waiting"] = static_cast<int>(w->clips().size());
    int pictures = 0, controls = 0;
    // Expected are two pictures, the emoticon and the cover, and one control, the voice clip.
    for (const tag_rich_item& i : w->rhv_view->content.items()) {
      pictures += i.kind == tag_rich_item::Picture ? 1 : 0;
      controls += i.kind == tag_rich_item::Control ? 1 : 0;
    }
    ctx.facts["pictures"] = pictures;
    ctx.facts["controls"] = controls;
    const QPoint view = w->rhv_view->mapTo(w.get(), QPoint(0, 0));
    ctx.facts["view_x"] = view.x();
    ctx.facts["view_y"] = view.y();
    // A picture that has been placed carries a name beginning with "recv:", which tells the cover
    // from the emoticon.
    QRect cover_rect;
    for (const tag_rich_item& i : w->rhv_view->content.items())
      if (i.name.startsWith(QLatin1String("recv:"))) cover_rect = w->rhv_view->content.char_rect(i.position);
    // Three offsets add up to a point in the window's picture: the view in the window, the
    // viewport in the view, and the cover in the viewport.
    ctx.facts["cover_x"] = view.x() + w->rhv_view->viewport()->x() + cover_rect.x();
    ctx.facts["cover_y"] = view.y() + w->rhv_view->viewport()->y() + cover_rect.y();
    // The splitter's handle, the list's box and the information bar, in the window.
    if (QSplitterHandle* handle = w->spl_userlist->handle(1)) {
      const QPoint at = handle->mapTo(w.get(), QPoint(0, 0));
      ctx.facts["handle_x"] = at.x() + handle->width() / 2;
      ctx.facts["handle_y"] = at.y() + 2;
      // The grip is taken as 38 pixels high and centred. On a handle 438 high the scan would start
      // (438 - 38) / 2 = 200 below its top.
      ctx.facts["grip_y"] = at.y() + (handle->height() - 38) / 2;
    }
    const QPoint box = w->list_box->mapTo(w.get(), QPoint(0, 0));
    ctx.facts["box_x"] = box.x();
    ctx.facts["box_y"] = box.y() + w->list_box->height() / 2;
    const QPoint bar = w->stb_infobar->mapTo(w.get(), QPoint(0, 0));
    // Twenty pixels in from the right end of the bar, on its topmost row, where the line is
    // expected.
    ctx.facts["bar_x"] = bar.x() + w->stb_infobar->width() - 20;
    ctx.facts["bar_y"] = bar.y();
    return w->grab().toImage();
  });
}

// Each probe adds its complaint to one string, so a single run reports whatever is wrong together
// instead of stopping at the first fault.
std::string check_messages(const QImage& shot, const shots::Context& ctx) {
  std::string look;
  // The splitter's ground and a dot of its skin grip, the list box's border, the information
  // bar's top line from "image_pnlinfobg".
  look += shots::expect_rgb(shot, ctx.facts["handle_x"].toInt(), ctx.facts["handle_y"].toInt(), 235, 235, 215, 4);
  bool dot = false;
  // The grip is a pattern of dots, so one matching pixel in the 38 rows is enough. A channel may
  // be off by up to 7; red, for example, may run from 143 to 157.
  for (int dy = 0; dy < 38; ++dy) {
    const QColor c = shot.pixelColor(ctx.facts["handle_x"].toInt(), ctx.facts["grip_y"].toInt() + dy);
    dot = dot || (std::abs(c.red() - 150) < 8 && std::abs(c.green() - 165) < 8 && std::abs(c.blue() - 190) < 8);
  }
  if (!dot) look += "the splitter shows no grip\n";
  look += shots::expect_rgb(shot, ctx.facts["box_x"].toInt(), ctx.facts["box_y"].toInt(), 170, 185, 215, 4);
  look += shots::expect_rgb(shot, ctx.facts["bar_x"].toInt(), ctx.facts["bar_y"].toInt(), 170, 185, 215, 4);
  std::string wrong = look;
  if (ctx.facts["pager"].toString() != QStringLiteral("Page 1 of 1")) wrong += "the pager does not say page 1 of 1\n";
  // Compares just the beginning, so the status bar may carry more text after the count of the four
  // messages.
  if (!ctx.facts["status"].toString().startsWith(QStringLiteral("Entries: 4")))
    wrong += "the status bar does not count 4\n";
  if (ctx.facts["clips_waiting"].toInt() != 0) wrong += "the clip did not get its file\n";
  // The emoticon alone gives 1, so a cover that was not placed fails here.
  if (ctx.facts["pictures"].toInt() < 2) wrong += "the emoticon and the picture are not both there\n";
  if (ctx.facts["controls"].toInt() != 1) wrong += "there is no voice clip\n";
  // The cover's yellow block inside its blue ground.
  wrong +=
      shots::expect_rgb(shot, ctx.facts["cover_x"].toInt() + 40, ctx.facts["cover_y"].toInt() + 40, 250, 200, 40, 8);
  wrong +=
      shots::expect_rgb(shot, ctx.facts["cover_x"].toInt() + 150, ctx.facts["cover_y"].toInt() + 10, 30, 110, 190, 8);
  return wrong;
}

QImage render_files(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    HistoryWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    // The first row has to show its size in MB: 1843200 bytes are 1800 KB, or about 1.76 MB. Work
    // type 0 marks a received file.
    world.add_file(2, 0, 4, "proofs.pdf", "", 1843200);
    world.add_file(3, 0, 2, "budget.xlsx", "", 52224);
    world.add_file(4, 0, 3, "photos.zip", "", 73400320);
    world.add_file(2, 0, 0, "notes.txt", "", 900);
    // The directory of the world has no user 99, so this fifth row must be neither listed nor
    // counted.
    world.add_file(99, 0, 4, "from-someone-gone.txt", "", 10);
    std::unique_ptr<Tfrm_historymessageform> w(world.open_window());
    w->resize(780, 520);
    w->select_node_03x(true);
    w->show();
    w->layout_controls();
    QCoreApplication::processEvents();
    ctx.facts["rows"] = w->lvw_messagelist->ItemsCount();
    // With an empty list the first row is null. The fact is then an empty text, and check_files
    // reports the fault instead of the shot crashing.
    ctx.facts["row0"] =
        w->lvw_messagelist->topLevelItem(0) != nullptr ? w->lvw_messagelist->topLevelItem(0)->text(2) : QString();
    ctx.facts["pager"] = w->pager->caption();
    ctx.facts["status"] = w->stb_infobar->currentMessage();
    ctx.facts["size_title"] = w->lvw_messagelist->headerItem()->text(1);
    ctx.facts["size0"] =
        w->lvw_messagelist->topLevelItem(0) != nullptr ? w->lvw_messagelist->topLevelItem(0)->text(1) : QString();
    ctx.facts["view_visible"] = w->rhv_view->isVisible();
    return w->grab().toImage();
  });
}

// The picture is not examined; the verdict rests on the facts that render_files noted.
std::string check_files(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["rows"].toInt() != 4) wrong += "the list does not hold the four rows of known users\n";
  if (ctx.facts["row0"].toString() != QStringLiteral("proofs.pdf")) wrong += "the first row is not proofs.pdf\n";
  if (ctx.facts["pager"].toString() != QStringLiteral("Page 1 of 1")) wrong += "the pager does not say page 1 of 1\n";
  // Here the whole text has to match. A count of 5 would mean that the row of user 99 was counted
  // without being shown.
  if (ctx.facts["status"].toString() != QStringLiteral("Entries: 4"))
    wrong += "the status bar does not count the 4 rows shown: " + ctx.facts["status"].toString().toStdString() + "\n";
  if (ctx.facts["size_title"].toString() != QStringLiteral("Size") ||
      !ctx.facts["size0"].toString().endsWith(QStringLiteral("MB")))
    wrong += "the size column is not under its title\n";
  if (ctx.facts["view_visible"].toBool()) wrong += "the message view shows over the file list\n";
  return wrong;
}

// The sent-files log: five files sent to colleagues and one sent to several at once (a row of no
// one colleague, not shown): the count is the five rows shown.
QImage render_sent_files(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    HistoryWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    world.add_file(3, 1, 4, "bigreport.txt", "/home/me/bigreport.txt", 3596288);
    world.add_file(3, 1, 4, "photo.png", "/home/me/photo.png", 13137);
    world.add_file(3, 1, 4, "photo2.png", "/home/me/photo2.png", 13137);
    // User 0 stands for no single colleague, which makes this the sixth row written and the one
    // left out of the five.
    world.add_file(0, 1, 4, "to-the-team.pdf", "/home/me/to-the-team.pdf", 52224);
    world.add_file(3, 1, 2, "paste.png", "/home/me/paste.png", 208876);
    world.add_file(3, 1, 2, "photo3.png", "/home/me/photo3.png", 13137);
    std::unique_ptr<Tfrm_historymessageform> w(world.open_window());
    w->resize(780, 520);
    w->select_node_03x(false);
    w->show();
    w->layout_controls();
    QCoreApplication::processEvents();
    ctx.facts["rows"] = w->lvw_messagelist->ItemsCount();
    ctx.facts["status"] = w->stb_infobar->currentMessage();
    // The expected text is built from the same language entry that the window uses, so a change of
    // its wording does not break the check.
    ctx.facts["count"] =
        QString::fromStdU16String(format_text(get_text_or_empty("historymessageform_info_count"), {5LL}));
    ctx.facts["pager"] = w->pager->caption();
    return w->grab().toImage();
  });
}

std::string check_sent_files(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["rows"].toInt() != 5) wrong += "the list does not hold the five rows sent to colleagues\n";
  if (ctx.facts["status"].toString() != ctx.facts["count"].toString())
    wrong += "the count is not the rows shown: " + ctx.facts["status"].toString().toStdString() + "\n";
  if (ctx.facts["pager"].toString() != QStringLiteral("Page 1 of 1")) wrong += "the pager does not say page 1 of 1\n";
  return wrong;
}

// The tool bar alone, larger: the skin's ground, the export button under the pointer (its hover
// face), refresh idle.
QImage render_toolbar(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    HistoryWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    std::unique_ptr<Tfrm_historymessageform> w(world.open_window());
    w->resize(420, 300);
    w->show();
    w->layout_controls();
    QCoreApplication::processEvents();
    Tgui_pbx_button* exporter = w->buttons[0];
    const QPointF middle(exporter->width() / 2.0, exporter->height() / 2.0);
    // No real pointer moves here, so the button is sent the enter event itself, with its own
    // middle as the position.
    QEnterEvent enter(middle, middle, exporter->mapToGlobal(middle));
    QCoreApplication::sendEvent(exporter, &enter);
    QCoreApplication::processEvents();
    // The check uses these as x positions in the picture of the bar alone, which is why pnl_topbg
    // is grabbed and not the window.
    ctx.facts["export_x"] = exporter->x();
    ctx.facts["refresh_x"] = w->buttons[2]->x();
    ctx.facts["hovered"] = exporter->state() == Tgui_pbx_button::kHover;
    ctx.facts["skinned"] = w->skin != nullptr;
    return w->pnl_topbg->grab().toImage();
  });
}

std::string check_toolbar(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  // Reading pixels of a null image gives nothing to compare, so the check ends here.
  if (shot.isNull()) return "no picture\n";
  if (!ctx.facts["skinned"].toBool()) wrong += "the skin has no image_historyfrm\n";
  if (!ctx.facts["hovered"].toBool()) wrong += "the export button is not hovered\n";
  // The hover face's frame at the export button's top edge; the bar's ground at refresh's.
  const int top = 3;
  // Both probes sit 50 pixels into their button on the same row. With neither button hovered they
  // would show like ground, so a difference comes from the hover face.
  if (shot.pixel(ctx.facts["export_x"].toInt() + 50, top) == shot.pixel(ctx.facts["refresh_x"].toInt() + 50, top))
    wrong += "the hovered button shows no face of its own\n";
  return wrong;
}

KV_SHOT("history_toolbar", "history window: the tool bar in the skin, the export button under the pointer",
        render_toolbar, check_toolbar);
// The window as it first opens, at the size it makes for itself, nobody laying it out again:
// the message pane fills the panel and shows the page.
QImage render_first_size(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    HistoryWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    world.add_message(2, HistoryWorld::kMe, kMsgPersonal, "Morning! Did the print proofs arrive?",
                      "2026-12-01 09:30:12");
    world.add_message(HistoryWorld::kMe, 2, kMsgPersonal, "Yes, they came an hour ago.", "2026-12-01 09:31:40");
    // Neither resize nor layout_controls is called in this shot, since either would hide a window
    // that fails to lay itself out when first shown.
    std::unique_ptr<Tfrm_historymessageform> w(world.open_window());
    w->select_user_node(2);
    w->show();
    QCoreApplication::processEvents();
    ctx.facts["view_w"] = w->rhv_view->width();
    ctx.facts["view_h"] = w->rhv_view->height();
    ctx.facts["panel_w"] = w->pnl_main->width();
    ctx.facts["text"] = w->rhv_view->toPlainText();
    return w->grab().toImage();
  });
}

std::string check_first_size(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  // The view may be up to 4 pixels narrower than its panel: for a panel of 500, a width of 496
  // passes and 495 fails.
  if (ctx.facts["view_w"].toInt() < ctx.facts["panel_w"].toInt() - 4 || ctx.facts["view_h"].toInt() < 200)
    wrong += "the message pane does not fill its panel (" + std::to_string(ctx.facts["view_w"].toInt()) + "x" +
             std::to_string(ctx.facts["view_h"].toInt()) + ")\n";
  if (!ctx.facts["text"].toString().contains(QStringLiteral("print proofs"))) wrong += "the page is not shown\n";
  return wrong;
}

// File -> Clear on a conversation of two lines, answered Yes: the list is empty and the status
// bar counts no entries.
QImage render_cleared(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    HistoryWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    world.add_message(2, HistoryWorld::kMe, kMsgPersonal, "Morning! Did the print proofs arrive?",
                      "2026-12-01 09:30:12");
    world.add_message(HistoryWorld::kMe, 2, kMsgPersonal, "Yes, they came an hour ago.", "2026-12-01 09:31:40");
    std::unique_ptr<Tfrm_historymessageform> w(world.open_window());
    w->resize(780, 520);
    w->select_user_node(2);
    w->show();
    QCoreApplication::processEvents();
    // Noted before the clear, so that the check can tell a count that followed the clear from one
    // that never moved.
    ctx.facts["before"] = w->stb_infobar->currentMessage();
    FakeDialogs dialogs;
    // The question is asked in the middle of the click below, so the answer has to be waiting
    // beforehand.
    dialogs.next_answer = IDYES;
    set_services_for_test(SystemServices{nullptr, nullptr, nullptr, &dialogs, nullptr});
    w->mmu_clear->Click();
    // The real services come back before the local FakeDialogs goes out of scope; otherwise they
    // would be left pointing at a dead object.
    restore_real_services();
    QCoreApplication::processEvents();
    ctx.facts["rows"] = static_cast<int>(w->row_count());
    ctx.facts["after"] = w->stb_infobar->currentMessage();
    ctx.facts["zero"] =
        QString::fromStdU16String(format_text(get_text_or_empty("historymessageform_info_count"), {0LL}));
    return w->grab().toImage();
  });
}

std::string check_cleared(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["rows"].toInt() != 0) wrong += "the list is not empty after the clear\n";
  if (ctx.facts["before"].toString() == ctx.facts["after"].toString())
    wrong += "the count did not change: " + ctx.facts["after"].toString().toStdString() + "\n";
  // The text for a count of 0 comes from the language entry, so an emptied status bar fails as
  // surely as a stale count.
  if (ctx.facts["after"].toString() != ctx.facts["zero"].toString())
    wrong += "the status bar does not count no entries: " + ctx.facts["after"].toString().toStdString() + "\n";
  return wrong;
}

KV_SHOT("history_messages", "history window: a conversation page with an emoticon, a picture and a voice clip",
        render_messages, check_messages);
KV_SHOT("history_cleared", "history window: a conversation cleared from the File menu, the count at none",
        render_cleared, check_cleared);
KV_SHOT("history_files", "history window: the received-files log", render_files, check_files);
KV_SHOT("history_sent_files", "history window: the sent-files log, its count the rows shown", render_sent_files,
        check_sent_files);
KV_SHOT("history_first_size", "history window as it first opens: a conversation page at its own size",
        render_first_size, check_first_size);

}  // namespace
}  // namespace kv
