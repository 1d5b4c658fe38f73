// Shots of people's photos in the default skin with the English texts: the hover card of a user
// (with and without the network-details link), the large photo pop-up, and the own photo chooser
// with a gallery of three pictures.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPainterPath>

#include <memory>

#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/people/card_form.h"
#include "client/people/photo_form.h"
#include "client/people/selectphoto_form.h"
#include "client/platform/message_numbers.h"
#include "client/platform/shots.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/skin/photoview.h"

namespace kv {
namespace {

// A portrait: a head and shoulders on a coloured ground, with a light band at the top.
QImage portrait(int w, int h, QColor ground, QColor shirt) {
  // All shapes are fractions of w and h, so a 64 x 64 and a 400 x 300 portrait have the same
  // layout. The checks use this to find the shirt colour at a known place.
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(ground);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(QRectF(0, 0, w, h * 0.18), ground.lighter(125));
  p.setPen(Qt::NoPen);
  p.setBrush(shirt);
  // The shirt's ellipse starts at 0.62 of the height and runs past the lower edge, where the image
  // cuts it off. At 400 x 300 it spans x 48 to 352 from y = 186 down. Head and hair are drawn
  // later and lie on top.
  p.drawEllipse(QRectF(w * 0.12, h * 0.62, w * 0.76, h * 0.7));
  p.setBrush(QColor(241, 200, 160));
  p.drawEllipse(QRectF(w * 0.32, h * 0.2, w * 0.36, h * 0.44));
  p.setBrush(QColor(70, 48, 30));
  QPainterPath hair;
  hair.addEllipse(QRectF(w * 0.3, h * 0.15, w * 0.4, h * 0.22));
  p.drawPath(hair);
  return image;
}

// The client's tables for one drawing: a base with a photo folder, a directory with one user.
struct PhotoFixture {
  explicit PhotoFixture(const shots::Context& ctx) {
    const std::string root = ctx.fixture_dir.toStdString();
    // The folders come first, since QImage::save and QFile::copy do not create missing ones but
    // only return false.
    QDir().mkpath(QString::fromStdString(root + "/program/misc/default"));
    QDir().mkpath(QString::fromStdString(root + "/program/misc/photo"));
    QDir().mkpath(QString::fromStdString(root + "/appdata/photo"));
    base = std::make_unique<Trun_base>(root + "/program", root + "/appdata");
    // Both forms of the photo folder, without and with the closing slash, are set before
    // get_photo_path is asked for the files saved below. They have to name the same folder.
    base->photo_dir = root + "/appdata/photo";
    base->photo_dir_s = base->photo_dir + "/";
    base->my_uid = 7;
    g_run_base = base.get();
    // User 21 gets two files: true asks for the path of the small photo, which the card shows, and
    // false for the large one, which the pop-up loads.
    portrait(64, 64, QColor(176, 196, 222), QColor(60, 90, 140))
        .save(QString::fromStdString(base->get_photo_path(21, true)));
    portrait(400, 300, QColor(176, 196, 222), QColor(60, 90, 140))
        .save(QString::fromStdString(base->get_photo_path(21, false)));
    // Uid 7 is the client's own, set above, so this is the picture for the chooser's view of the
    // own photo.
    portrait(64, 64, QColor(200, 220, 190), QColor(150, 60, 60))
        .save(QString::fromStdString(base->get_photo_path(7, true)));
    portrait(64, 64, QColor(220, 220, 220), QColor(90, 90, 90))
        .save(QString::fromStdString(root + "/program/misc/default/male.png"));
    portrait(120, 120, QColor(250, 222, 180), QColor(40, 120, 90))
        .save(QString::fromStdString(root + "/program/misc/photo/autumn.png"));
    // The gallery is expected to list harbour second, between autumn and meadow, and check_select
    // looks for its shirt colour (120, 60, 140) in the preview. Another picture in this folder
    // would change the count of three and could shift the index.
    portrait(120, 120, QColor(190, 210, 240), QColor(120, 60, 140))
        .save(QString::fromStdString(root + "/program/misc/photo/harbour.png"));
    portrait(120, 120, QColor(210, 235, 200), QColor(200, 120, 40))
        .save(QString::fromStdString(root + "/program/misc/photo/meadow.png"));
    // The shipped selection frames of the program folder.
    for (const char* frame : {"64slt.png", "64sltrt.png", "128slt.png", "128sltrt.png"})
      QFile::copy(ctx.program_folder + QStringLiteral("/misc/default/") + QLatin1String(frame),
                  QString::fromStdString(root + "/program/misc/default/") + QLatin1String(frame));
    auto* dept = new tag_dept_data;
    dept->did = 10;
    dept->name = u"Customer support";
    directory.depts.update_dept(dept);
    auto* u = new tag_user_data;
    u->uid = 21;
    u->account = u"zoe";
    u->name = u"Zoë Example";
    u->tel = u"+1 555 0101";
    u->mobile = u"+1 555 0199";
    u->jobs = u"Support engineer";
    // Status 0 is what the card has to show as "Status: Online".
    u->status = 0;
    u->sex = 0;
    u->photo_checked = 1;
    // The code goes on with the record that add_or_update returns and no longer with u, so it does
    // not depend on which of the two the table keeps.
    tag_user_data* in = directory.users.add_or_update(u);
    // The membership joins two ids, so it is added after both the department and the user are in
    // the directory.
    directory.depts.add_membership(10, in->uid, 0);
    g_directory = &directory;
  }
  // The globals are cleared before the members go. A form has to be declared after the fixture, so
  // that it is destroyed while the tables are still set.
  ~PhotoFixture() {
    g_directory = nullptr;
    g_run_base = nullptr;
  }
  // The base is held by pointer because it can be built only after the constructor has made its
  // folders.
  std::unique_ptr<Trun_base> base;
  Tdirectory directory;
};

QImage picture_of(QWidget* w) {
  // Showing the form and running its events settles the layout, so the render functions measure
  // positions after this call. It may be called more than once for the same form, as the
  // green-skin shot does.
  w->show();
  QCoreApplication::processEvents();
  return w->grab().toImage();
}

QImage render_card(shots::Context& ctx, bool net) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    PhotoFixture fx(ctx);
    // net goes on to the form's constructor and decides between the plain card and the one with
    // the network link, whose height differs.
    std::unique_ptr<Tfrm_cardform> f(create_form<Tfrm_cardform>(0, net));
    f->show_user(21);
    const QImage image = picture_of(f.get());
    ctx.facts["name"] = f->lbl_name->text();
    // The department is read from the tool tip and not from the label's text, so the comparison
    // with the full line is not upset by a shortened label.
    ctx.facts["dept"] = f->lbl_dept->toolTip();
    ctx.facts["jobs"] = f->lbl_jobs->text();
    ctx.facts["state"] = f->lbl_state->text();
    ctx.facts["net"] = f->lbl_netaddr->isVisibleTo(f.get());
    // In a 64 x 64 photo the point (32, 50) lies in the shirt, which starts at 0.62 x 64, about
    // 40. It is 18 pixels from the centre and so well inside the round cut of radius 32.
    ctx.facts["photo_x"] = f->photo->x() + 32;
    ctx.facts["photo_y"] = f->photo->y() + 50;
    return image;
  });
}
std::string check_card(const QImage& shot, const shots::Context& ctx, bool net) {
  std::string wrong;
  if (shot.size() != QSize(Tfrm_cardform::kWidth, net ? Tfrm_cardform::kHeightNet : Tfrm_cardform::kHeight))
    wrong += "the card is not its size\n";
  if (ctx.facts["name"].toString() != QStringLiteral("Name: Zoë Example")) wrong += "the name line is wrong\n";
  if (ctx.facts["dept"].toString() != QStringLiteral("Department: Customer support")) wrong += "no department\n";
  if (ctx.facts["state"].toString() != QStringLiteral("Status: Online")) wrong += "not online\n";
  // Whether the job fits depends on the width of the font in use. Both the full line and one
  // ending in an ellipsis (U+2026) are accepted; a line cut off without the sign is an error.
  const QString jobs = ctx.facts["jobs"].toString();
  if (jobs != QStringLiteral("Position: Support engineer") && !jobs.endsWith(QChar(0x2026)))
    wrong += "a long line is cut without an ellipsis\n";
  // The comparison works both ways: the link has to show on the one card and be hidden on the
  // other.
  if (ctx.facts["net"].toBool() != net) wrong += "the network link shows wrongly\n";
  wrong += shots::expect_rgb(shot, 0, 0, 50, 90, 140);  // the frame
  // The photo's shirt colour inside the round photo.
  wrong += shots::expect_rgb(shot, ctx.facts["photo_x"].toInt(), ctx.facts["photo_y"].toInt(), 60, 90, 140, 30);
  return wrong;
}
// These four small functions fix the net flag, so that both cards share one render and one check
// function while KV_SHOT gets functions with the usual parameters.
QImage render_card_plain(shots::Context& ctx) { return render_card(ctx, false); }
QImage render_card_net(shots::Context& ctx) { return render_card(ctx, true); }
std::string check_card_plain(const QImage& s, const shots::Context& c) { return check_card(s, c, false); }
std::string check_card_net(const QImage& s, const shots::Context& c) { return check_card(s, c, true); }
KV_SHOT("hover-card", "hover card of an online user with photo, phones, job and department", render_card_plain,
        check_card_plain);
KV_SHOT("hover-card-net", "hover card with the network-details link", render_card_net, check_card_net);

QImage render_popup(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    PhotoFixture fx(ctx);
    std::unique_ptr<Tfrm_photoform> f(create_form<Tfrm_photoform>());
    // The anchor and the screen size are given as fixed values. The window handle is ignored, so
    // the 1 passed to show_beside need not be a real window, and the result does not depend on the
    // monitor.
    f->anchor_rect = [](HWND) { return QRect(600, 100, 248, 158); };
    f->screen_size = [] { return QSize(1920, 1080); };
    // The file is set before the pop-up is shown, as its size follows from the photo.
    f->set_file(21, QString::fromStdString(fx.base->get_photo_path(21, false)));
    f->show_beside(1, false);
    const QImage image = picture_of(f.get());
    ctx.facts["w"] = f->layout().picture.width();
    ctx.facts["h"] = f->layout().picture.height();
    return image;
  });
}
std::string check_popup(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["w"].toInt() != 400 || ctx.facts["h"].toInt() != 300) wrong += "the photo is not at its own size\n";
  // The photo has a margin of 10 pixels on each side: 400 + 20 by 300 + 20.
  if (shot.size() != QSize(420, 320)) wrong += "the pop-up is not the photo + 20\n";
  wrong += shots::expect_rgb(shot, 0, 0, 50, 90, 140);
  // The point (5, 5) lies in the margin, between the frame at 0 and the photo that starts at 10.
  wrong += shots::expect_rgb(shot, 5, 5, 245, 245, 245);
  // The two tens are the margin. The point (200, 290) of the 400 x 300 photo is almost the centre
  // of the shirt's ellipse, (200, 291). The tolerance of 30 leaves room for the changes that
  // saving and drawing make to the colour.
  wrong += shots::expect_rgb(shot, 10 + 200, 10 + 290, 60, 90, 140, 30);
  return wrong;
}
KV_SHOT("photo-popup", "large photo pop-up of a 400 x 300 photo", render_popup, check_popup);

QImage render_select(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    PhotoFixture fx(ctx);
    std::unique_ptr<Tfrm_selectphotoform> f(create_form<Tfrm_selectphotoform>(0));
    // Indexes count from zero, so this is the second picture, and topLevelItem(1) below is its
    // row.
    f->select_item(1);
    const QImage image = picture_of(f.get());
    ctx.facts["count"] = static_cast<int>(f->pictures().size());
    ctx.facts["selected"] = f->selected_index();
    const QRect row = f->tvw_photolist->visualItemRect(f->tvw_photolist->topLevelItem(1));
    // The point is 20 pixels from the row's right end, away from what stands at its left, and is
    // mapped from the viewport to the form.
    const QPoint at = f->tvw_photolist->viewport()->mapTo(f.get(), QPoint(row.right() - 20, row.center().y()));
    ctx.facts["row_x"] = at.x();
    ctx.facts["row_y"] = at.y();
    ctx.facts["preview_x"] = f->preview->x() + 64;
    // In a preview 128 pixels wide and high, x = 64 is the middle and y = 110 is well below 0.62 x
    // 128, about 79, where the shirt begins.
    ctx.facts["preview_y"] = f->preview->y() + 110;
    ctx.facts["ring_x"] = f->preview->x() + 64;
    // One pixel below the top edge, at the middle, the round frame touches the preview's border.
    // For the own photo the lower edge is used instead, at 62 of 64.
    ctx.facts["ring_y"] = f->preview->y() + 1;
    ctx.facts["own_ring_x"] = f->own_view->x() + 32;
    ctx.facts["own_ring_y"] = f->own_view->y() + 62;
    ctx.facts["title"] = static_cast<QString>(f->Caption);
    return image;
  });
}
std::string check_select(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["count"].toInt() != 3) wrong += "the gallery does not list its three pictures\n";
  if (ctx.facts["selected"].toInt() != 1) wrong += "the second picture is not selected\n";
  if (ctx.facts["title"].toString() != QStringLiteral("Choose a photo")) wrong += "no title\n";
  wrong += shots::expect_rgb(shot, ctx.facts["row_x"].toInt(), ctx.facts["row_y"].toInt(), 75, 120, 170, 8);
  // The preview shows the selected picture's shirt.
  wrong += shots::expect_rgb(shot, ctx.facts["preview_x"].toInt(), ctx.facts["preview_y"].toInt(), 120, 60, 140, 30);
  // The round selection frames lie over the preview's and the own photo's edges.
  wrong += shots::expect_rgb(shot, ctx.facts["ring_x"].toInt(), ctx.facts["ring_y"].toInt(), 75, 120, 170, 30);
  wrong += shots::expect_rgb(shot, ctx.facts["own_ring_x"].toInt(), ctx.facts["own_ring_y"].toInt(), 75, 120, 170, 30);
  return wrong;
}
KV_SHOT("select-photo", "own photo chooser with three gallery pictures, the second chosen", render_select,
        check_select);

// The chooser open while the skin changes to the green one: its ground takes the new skin's
// "color_selectphotoformbg".
QImage render_select_green(shots::Context& ctx) {
  // This shot needs the skin object by name, because it changes the skin while the form is open.
  return with_skin_and_texts(ctx, [&](Tres_skinres& skin) {
    PhotoFixture fx(ctx);
    std::unique_ptr<Tfrm_selectphotoform> f(create_form<Tfrm_selectphotoform>(0));
    f->select_item(1);
    (void)picture_of(f.get());
    // The order matters: the folder is set, the skin is loaded from it, and only then is the form
    // told, so that it finds the new colours when it handles the message.
    skin.set_folder((ctx.program_folder + "/themes/green/").toStdString());
    skin.load_skin();
    // SendMessage returns only after the form has handled the message, so the next picture already
    // shows the result.
    SendMessage(f->Handle(), KVM_SKIN_CHANGED, 0, 0);
    const QImage image = picture_of(f.get());
    const TColor ground = skin.get_color(std::string_view("color_selectphotoformbg"));
    // A TColor keeps red in the lowest byte, then green, then blue. The expected (234, 246, 236)
    // is 0xECF6EA, which gives back EA = 234, F6 = 246 and EC = 236.
    ctx.facts["r"] = static_cast<int>(ground & 0xFF);
    ctx.facts["g"] = static_cast<int>((ground >> 8) & 0xFF);
    ctx.facts["b"] = static_cast<int>((ground >> 16) & 0xFF);
    ctx.facts["x"] = 3;
    // The point is close to the lower left corner, 6 pixels above the bottom, where the form's
    // bare ground is expected.
    ctx.facts["y"] = f->height() - 6;
    return image;
  });
}
std::string check_select_green(const QImage& shot, const shots::Context& ctx) {
  const QColor ground(ctx.facts["r"].toInt(), ctx.facts["g"].toInt(), ctx.facts["b"].toInt());
  // The colour read is compared with the green skin's fixed value first. If the skin had not
  // changed, the old ground would match the old colour and the pixel test alone would pass.
  if (ground != QColor(234, 246, 236)) return "the green skin's colour is not the one read\n";
  return shots::expect_rgb(shot, ctx.facts["x"].toInt(), ctx.facts["y"].toInt(), ground.red(), ground.green(),
                           ground.blue(), 2);
}
KV_SHOT("select-photo-green", "own photo chooser after a change to the green skin, its ground in the skin's colour",
        render_select_green, check_select_green);

}  // namespace
}  // namespace kv
