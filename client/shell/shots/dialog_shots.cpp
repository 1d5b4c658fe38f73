// Shots of the shell's small dialogs in the default skin with the English texts: the rights tree,
// the account removal, the close question, the club creation, the network test after an answer,
// the colour picker and the picture preview.
#include <QCoreApplication>
#include <QPainter>

#include <memory>

#include "client/conversation/chat/select_color_form.h"
#include "client/platform/services.h"
#include "client/platform/shots.h"
#include "client/session/run_permission.h"
#include "client/shell/club_form.h"
#include "client/shell/delaccount_form.h"
#include "client/shell/purview_form.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/shell/testnet_form.h"
#include "client/skin/gif_form.h"
#include "client/skin/queryclose_form.h"
#include "framework/packet.h"
#include "framework/tcp_socket.h"
#include "platform/clock.h"

namespace kv {
namespace {

// A form's picture once its events have run.
QImage picture_of(QWidget* w) {
  // The form has to be shown and its queued events run before the grab, or work it posted to
  // itself while opening would be absent from the picture. The form stays shown afterwards, so
  // callers can still read its geometry.
  w->show();
  QCoreApplication::processEvents();
  return w->grab().toImage();
}

// The centre of a child widget in the form's coordinates.
void keep_centre(shots::Context& ctx, const char* name, const QWidget* form, const QWidget* child) {
  // mapTo needs the form to be an ancestor of the child. QRect's centre rounds down: a child 24
  // wide gives x 11. The two facts are stored under the name plus "_x" and "_y", the keys
  // expect_at reads back.
  const QPoint c = child->mapTo(form, child->rect().center());
  ctx.facts[QString::fromLatin1(name) + "_x"] = c.x();
  ctx.facts[QString::fromLatin1(name) + "_y"] = c.y();
}

// Probes the pixel noted by keep_centre, or by hand under the same two keys. A name that was never
// noted reads as 0, 0, so a misspelt one probes the picture's top left corner instead of failing
// by itself.
std::string expect_at(const QImage& shot, const shots::Context& ctx, const char* name, int r, int g, int b,
                      int tolerance = 0) {
  return shots::expect_rgb(shot, ctx.facts[QString::fromLatin1(name) + "_x"].toInt(),
                           ctx.facts[QString::fromLatin1(name) + "_y"].toInt(), r, g, b, tolerance);
}

// ---- rights ----

QImage render_rights(shots::Context& ctx) {
  // The form lives no longer than this lambda, and the check gets just the picture and the facts.
  // Whatever it is to verify about the widgets must be noted here.
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    Trun_permission rights;
    // 24 characters, one per right: eight ones, five zeros, then 11001001101 with six more ones,
    // which makes the 14 that check_rights expects. The object is declared before the form that
    // gets its address, so it is destroyed after it.
    rights.set_from_text("111111110000011001001101");
    std::unique_ptr<Tfrm_purviewform> f(create_form<Tfrm_purviewform>(&rights));
    int granted = 0;
    // Counts the marks the tree really carries, not the ones in the text: each child whose user
    // data equals the granted icon adds 1.
    for (int g = 0; g < f->tvw_purlist->topLevelItemCount(); ++g) {
      QTreeWidgetItem* group = f->tvw_purlist->topLevelItem(g);
      for (int i = 0; i < group->childCount(); ++i)
        granted += group->child(i)->data(0, Qt::UserRole).toInt() == Tfrm_purviewform::kIconGranted;
    }
    ctx.facts["groups"] = f->tvw_purlist->topLevelItemCount();
    ctx.facts["granted"] = granted;
    const QImage image = picture_of(f.get());
    // The first right's mark: the green tick in the icon of the tree's second row.
    QTreeWidgetItem* first = f->tvw_purlist->topLevelItem(0)->child(0);
    // Read after picture_of, when the tree has been shown and laid out. The rectangle is in
    // viewport coordinates, so the viewport does the mapping, not the tree. A row inside a
    // collapsed group would give an empty rectangle, which the height check reports.
    const QRect row = f->tvw_purlist->visualItemRect(first);
    const QPoint tick = f->tvw_purlist->viewport()->mapTo(f.get(), row.topLeft());
    ctx.facts["row_x"] = tick.x();
    ctx.facts["row_y"] = tick.y();
    ctx.facts["row_h"] = row.height();
    keep_centre(ctx, "legend_yes", f.get(), f->img_yes);
    return image;
  });
}

std::string check_rights(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["groups"].toInt() != 7) wrong += "the tree has not seven groups\n";
  if (ctx.facts["granted"].toInt() != 14) wrong += "not the fourteen rights held are marked\n";
  if (ctx.facts["row_h"].toInt() != 24) wrong += "rows are not 24 high\n";
  // Somewhere in the first right's icon cell the tick is green.
  bool green = false;
  // Searches the 50 x 24 pixels from the row's top left corner and stops at the first clearly
  // green one, so the tick may move a little or have soft edges without failing the shot.
  for (int x = 0; x < 50 && !green; ++x) {
    for (int y = 0; y < 24 && !green; ++y) {
      const QColor c = shot.pixelColor(ctx.facts["row_x"].toInt() + x, ctx.facts["row_y"].toInt() + y);
      green = c.green() > 100 && c.red() < 80 && c.blue() < 80;
    }
  }
  if (!green) wrong += "the first right shows no green tick\n";
  // A single pixel three below the centre of the legend's picture, with no search around it:
  // moving the mark inside that picture can fail this check.
  const QColor legend = shot.pixelColor(ctx.facts["legend_yes_x"].toInt(), ctx.facts["legend_yes_y"].toInt() + 3);
  if (!(legend.green() > 100 && legend.red() < 80)) wrong += "the legend's granted mark is not green\n";
  return wrong;
}

KV_SHOT("rights", "rights dialog: seven groups, fourteen of the 24 rights held", render_rights, check_rights);

// ---- account removal ----

QImage render_delaccount(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_delaccountform> f(create_form<Tfrm_delaccountform>(0));
    // Must come before the title is read: the check wants the caption to end in " - alice".
    f->set_account("alice");
    ctx.facts["title"] = static_cast<QString>(f->Caption);
    ctx.facts["list_checked"] = static_cast<bool>(f->rbt_dellist->Checked);
    // Noted before the return, because the form is freed as soon as the lambda ends.
    keep_centre(ctx, "ok", f.get(), f->but_ok);
    return picture_of(f.get());
  });
}

std::string check_delaccount(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["title"].toString().endsWith(QStringLiteral(" - alice")))
    wrong += "the title does not name the account\n";
  if (!ctx.facts["list_checked"].toBool()) wrong += "remove from the list is not the default\n";
  // Eight pixels above the button's centre. Magenta is the colour the skin pictures use for
  // transparent parts, so finding it means a face was drawn without its mask. Any other colour
  // passes.
  const QColor ok = shot.pixelColor(ctx.facts["ok_x"].toInt(), ctx.facts["ok_y"].toInt() - 8);
  if (ok == QColor(255, 0, 255)) wrong += "the OK button shows the skin's transparent colour\n";
  return wrong;
}

KV_SHOT("delaccount", "account removal dialog for account alice", render_delaccount, check_delaccount);

// ---- close question ----

QImage render_queryclose(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_queryclosefrom> f(create_form<Tfrm_queryclosefrom>(nullptr));
    ctx.facts["query"] = f->lbl_query->text();
    ctx.facts["bold"] = f->lbl_query->font().bold();
    ctx.facts["ticked"] = static_cast<bool>(f->ckb_query->Checked);
    return picture_of(f.get());
  });
}

// The picture is not probed; the verdict rests on the three facts read from the widgets.
std::string check_queryclose(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["query"].toString().isEmpty()) wrong += "no question\n";
  if (!ctx.facts["bold"].toBool()) wrong += "the question is not bold\n";
  if (ctx.facts["ticked"].toBool()) wrong += "the box starts ticked\n";
  return wrong;
}

KV_SHOT("queryclose", "close question of a chat window", render_queryclose, check_queryclose);

// ---- club creation ----

QImage render_clubform(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_clubform> f(create_form<Tfrm_clubform>());
    f->edt_clubname->setText(QStringLiteral("Friday football"));
    f->mem_public->setPlainText(QStringLiteral("Five-a-side at the sports hall, 18:00."));
    // Chosen before joining_rule is asked, which must then give 1.
    f->rbt_needpass->Checked = true;
    ctx.facts["rule"] = f->joining_rule();
    const QImage image = picture_of(f.get());
    // A point 8 pixels inside the field's right edge at half its height, beyond the end of the
    // short name, so the check can demand pure white with no tolerance. A much longer name would
    // run under it.
    ctx.facts["edit_x"] = f->edt_clubname->x() + f->edt_clubname->width() - 8;
    ctx.facts["edit_y"] = f->edt_clubname->y() + f->edt_clubname->height() / 2;
    return image;
  });
}

std::string check_clubform(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["rule"].toUInt() != 1) wrong += "the approval rule is not chosen\n";
  wrong += expect_at(shot, ctx, "edit", 255, 255, 255);
  return wrong;
}

KV_SHOT("clubform", "club creation dialog: a name, a notice and joining by approval", render_clubform, check_clubform);

// ---- network test ----

class FixedClock : public Clock {
 public:
  // Both times stand still, so what the form takes from this clock is the same on each run and a
  // measured duration comes out as 0.
  uint64_t tick_ms() override { return 1000; }
  int64_t unix_time() override { return 1797235200; }  // 2026-12-14 08:00:00 UTC
};

QImage render_testnet(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    FixedClock clock;
    // Installed before the form is created, so that its construction sees the fixed time too. The
    // clock is a local object, hence the reset to nullptr below before it goes out of scope.
    set_clock_for_test(&clock);
    std::unique_ptr<Tfrm_testnetform> f(create_form<Tfrm_testnetform>());
    // Stopped so that the timer cannot act on the form while picture_of runs the events.
    f->tmr_timer->Enabled = false;
    // A test as the connection's events tell it, without a network.
    f->add_report_line("testnetform_memo_tip01", true);
    std::snprintf(f->host, sizeof f->host, "%s", "im.example.com");
    // The events are fed in the order of a real connection: resolved, connected, then the answer.
    f->on_socket_event(kTcpResolved, std::string("192.0.2.10"));
    f->on_socket_event(kTcpConnected, std::string());
    uint8_t reply[kStatusReplySize];
    write_status_reply(reply, true, 0);
    // The length is passed because the reply is binary: built from the pointer alone, the string
    // would end at the first zero byte.
    f->on_socket_event(kTcpPacket, std::string(reinterpret_cast<const char*>(reply), sizeof reply));
    set_clock_for_test(nullptr);
    // Counts the report's paragraphs, not its wrapped lines, so the result does not depend on the
    // form's width. The check asks for at least 15.
    ctx.facts["lines"] = f->mem_edit->blockCount();
    keep_centre(ctx, "light", f.get(), f->pbx_viewstate);
    return picture_of(f.get());
  });
}

std::string check_testnet(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["lines"].toInt() < 15) wrong += "the report is short\n";
  wrong += expect_at(shot, ctx, "light", 0, 128, 0);
  return wrong;
}

KV_SHOT("testnet", "network test after an answer with the database: report and green light", render_testnet,
        check_testnet);

// ---- colour picker ----

QImage render_colorpicker(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_selectcolorform> f(create_form<Tfrm_selectcolorform>(nullptr, 0, 0, 0, 0, 0));
    TColor c25 = 0;
    // The expected colour comes from the form itself, so check_colorpicker compares the painted
    // cell with the palette in use and not with a fixed value. The result tells whether there was
    // a palette to read.
    ctx.facts["palette"] = f->cell_color(25, c25);
    ctx.facts["c25"] = static_cast<uint>(c25);
    keep_centre(ctx, "cell25", f.get(), f->cells[25]);
    // The top left pixel of a cell, where its frame would be drawn; the centre, as for cell 25,
    // would show the fill.
    ctx.facts["cell0_x"] = f->cells[0]->x();
    ctx.facts["cell0_y"] = f->cells[0]->y();
    ctx.facts["cell20_x"] = f->cells[20]->x();
    ctx.facts["cell20_y"] = f->cells[20]->y();
    ctx.facts["cells"] = static_cast<int>(f->cells.size());
    return picture_of(f.get());
  });
}

std::string check_colorpicker(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["cells"].toInt() != 70) wrong += "not 70 cells\n";
  if (!ctx.facts["palette"].toBool()) wrong += "the default skin has no palette\n";
  const QColor c = to_qcolor(ctx.facts["c25"].toUInt());
  wrong += expect_at(shot, ctx, "cell25", c.red(), c.green(), c.blue());
  // Cell 0's idle frame is grey; cell 20 has none.
  wrong += shots::expect_rgb(shot, ctx.facts["cell0_x"].toInt(), ctx.facts["cell0_y"].toInt(), 180, 180, 180);
  if (shot.pixelColor(ctx.facts["cell20_x"].toInt(), ctx.facts["cell20_y"].toInt()) == QColor(180, 180, 180))
    wrong += "cell 20 has a grey frame\n";
  return wrong;
}

KV_SHOT("colorpicker", "colour picker: 70 cells of the default skin's palette, two titles and the link",
        render_colorpicker, check_colorpicker);

// ---- picture preview ----

QImage render_preview(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    QImage picture(48, 48, QImage::Format_RGB32);
    picture.fill(QColor(255, 220, 60));
    QPainter p(&picture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(60, 40, 20));
    p.drawEllipse(QPoint(16, 18), 4, 4);
    p.drawEllipse(QPoint(32, 18), 4, 4);
    p.setPen(QPen(QColor(60, 40, 20), 3));
    // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock: from 200
    // degrees over 140 to 340, through the bottom at 270. That makes a smile whose lowest point is
    // near y 36.
    p.drawArc(QRect(12, 20, 24, 16), 200 * 16, 140 * 16);
    // Drawing has to be finished before the picture is saved; the form is then given the file's
    // path, not the image.
    p.end();
    const QString path = ctx.fixture_dir + "/smile.png";
    picture.save(path);
    FakeScreen screen;
    // The fake screen is a local object, so the real services must be restored before the lambda
    // ends.
    set_services_for_test(SystemServices{&screen, nullptr, nullptr, nullptr, nullptr});
    Tfrm_gifform* f = gifform();
    f->show_picture(nullptr, path.toStdString(), QStringLiteral("Smile  /wx"));
    const QImage image = picture_of(f);
    // The point (24, 40) of the 48 x 48 picture lies below the smile, which ends near y 38 with
    // its pen of 3, so the plain yellow fill is expected there.
    ctx.facts["photo_x"] = f->img_photo->x() + 24;
    ctx.facts["photo_y"] = f->img_photo->y() + 40;
    // Deleted after its positions were read and before the real services return, so the form is
    // also taken down with the fake screen in place.
    delete f;
    restore_real_services();
    return image;
  });
}

std::string check_preview(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  // The corner pixel belongs to the window's blue border, (50, 90, 140); five pixels further in,
  // the white ground must have begun.
  wrong += shots::expect_rgb(shot, 0, 0, 0x32, 0x5A, 0x8C);
  wrong += shots::expect_rgb(shot, 5, 5, 255, 255, 255);
  wrong += shots::expect_rgb(shot, ctx.facts["photo_x"].toInt(), ctx.facts["photo_y"].toInt(), 255, 220, 60);
  return wrong;
}

KV_SHOT("preview", "picture preview of an emoticon with its caption", render_preview, check_preview);

}  // namespace
}  // namespace kv
