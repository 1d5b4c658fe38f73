// Shots of the system-notice composer (a text notice to a partly checked company, a web notice
// for the whole screen, the preview pop-up), the auto-reply editor, the show-text editor and the
// about box, in the default skin with the English texts.
#include <QCoreApplication>
#include <QDir>

#include <fstream>
#include <memory>

#include "client/conversation/chat/skin_painter.h"
#include "client/conversation/chat/toolbars.h"
#include "client/foundation/autoreply.h"
#include "client/foundation/config_file.h"
#include "client/foundation/run_base.h"
#include "client/people/about_form.h"
#include "client/people/autore_form.h"
#include "client/people/notice_form.h"
#include "client/people/showedit_form.h"
#include "client/people/sysmsg_form.h"
#include "client/platform/shots.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/skin/contact_tree.h"
#include "client/skin/dialog_skin.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {
namespace {

// Each render function builds a form on fixture tables, brings it to a known state, grabs its
// picture and stores texts, flags and pixel positions in ctx.facts. The matching check function
// sees just that picture and those facts, because the form is gone when rendering returns, and it
// gives back an empty string when nothing is wrong. KV_SHOT ties a shot's name and description to
// the pair. The NoticeWorld has to be made before the form and outlive it, since it sets the
// global directory, base and painter and clears them again.
QImage picture_of(QWidget* w) {
  // The widget is shown and the pending events are run first, so that layout and painting are done
  // before the grab. grab() renders the widget itself rather than the screen, so other windows
  // over it do not matter.
  w->show();
  QCoreApplication::processEvents();
  return w->grab().toImage();
}

// The company of the notice shots, set as the client's for one drawing; right 4 as told.
class NoticeWorld {
 public:
  explicit NoticeWorld(shots::Context& ctx, bool right4 = true)
      : base_(ctx.program_folder.toStdString(), ctx.fixture_dir.toStdString() + "/appdata") {
    // Sales (11) and Support (12) hang below the company (10). Ben, Clara and David are in Sales,
    // Eva alone in Support and Anna directly in the company. Unchecking one person in Sales
    // therefore leaves checked people beside them, which is what a partly checked state needs.
    kv_test::fill_directory(dir_,
                            {{10, 0, 0, 1, u"Demo Company"}, {11, 10, 1, 1, u"Sales"}, {12, 10, 1, 2, u"Support"}},
                            {{1, u"Anna Berg", 0, 0, 0, {10}},
                             {2, u"Ben Carter", 0, 1, 0, {11}, u"", 2},
                             {3, u"Clara Diaz", 1, 0, 0, {11}},
                             {4, u"David Evans", 4, 1, 0, {11}, u"", 4},
                             {5, u"Eva Fischer", 4, 0, 0, {12}}});
    // The two strings differ in one character, the fifth, so right 4 is counted from zero. All the
    // other rights stay granted, and a shot made with false shows the effect of this one right
    // alone.
    dir_.permission.set_from_text(right4 ? "111111111111111111111111" : "111101111111111111111111");
    base_.my_uid = 1;
    // The globals point straight at members of this object. Only one NoticeWorld may live at a
    // time, because the destructor of a second one would clear the pointers the first still needs.
    g_directory = &dir_;
    g_run_base = &base_;
    // The painter gets its image only when a skin object exists; the test keeps a null g_skinres
    // from being dereferenced.
    if (g_skinres != nullptr) painter_.set_skin_dc(g_skinres->get_image_dc(std::string_view("image_messageform")));
    g_draw_messageform = &painter_;
    g_messagefrm_initres = &texts_;
  }
  // Events still queued by forms that have just gone are run while the tables are still set. Only
  // then are the globals cleared, before the members they point to are destroyed.
  ~NoticeWorld() {
    QCoreApplication::processEvents();
    g_draw_messageform = nullptr;
    g_messagefrm_initres = nullptr;
    g_directory = nullptr;
    g_run_base = nullptr;
  }
  Trun_base& base() { return base_; }

 private:
  Tdirectory dir_;
  Trun_base base_;
  Tgui_draw_messageform painter_;
  Tfun_messagefrm_initres texts_;
};

std::unique_ptr<Tfrm_systemmsgform> composer() {
  std::unique_ptr<Tfrm_systemmsgform> f(create_form<Tfrm_systemmsgform>());
  // Both outlets of the composer are replaced: sending reports success without passing the payload
  // on, and the copy to be stored is dropped. A shot therefore needs no connection and leaves no
  // stored notice.
  f->send_payload = [](const std::vector<uint8_t>&, const std::vector<uint32_t>&) { return true; };
  f->store_copy = [](const tag_notice_choice&) {};
  return f;
}

// Where the centre of a node's check box and of a position box lie in the form.
void keep_points(shots::Context& ctx, Tfrm_systemmsgform* f, uint32_t did) {
  // The node is used without a null test, so did must be a department that the tree lists.
  TTreeNode* n = find_contact_node(f->tvw_userlist, kContactNodeDept, did);
  const TRect r = n->DisplayRect(true);
  // The rectangle starts at the node's text. The check box begins 19 pixels to the left of it and
  // its centre is 7 further in; vertically it begins 8 above the middle. For Left 60, Top 20 and
  // Bottom 40 this gives x = 48 and y = 29 in the tree's viewport, which mapTo turns into form
  // coordinates.
  const QPoint check = f->tvw_userlist->viewport()->mapTo(f, QPoint(r.Left - 19 + 7, (r.Top + r.Bottom) / 2 - 8 + 7));
  ctx.facts["check_x"] = check.x();
  ctx.facts["check_y"] = check.y();
  // The checks read 1 as partly checked and 2 as fully checked.
  ctx.facts["check_state"] = Tfrm_systemmsgform::check_of(n);
  // Positions count from 1 and the array from 0, so position 3 is pbx_pos[2]. A position of 0
  // would index before the array.
  TkvPaintBox* box = f->pbx_pos[f->position - 1];
  const QPoint at = box->mapTo(f, QPoint(box->width() / 2, box->height() / 2));
  ctx.facts["pos_x"] = at.x();
  ctx.facts["pos_y"] = at.y();
  ctx.facts["remarks"] = f->lbl_urlremarks->text();
}

QImage render_notice_text(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    NoticeWorld world(ctx);
    auto f = composer();
    // The whole company is checked first because toggle_node flips a state: without this step the
    // next call would check one user instead of unchecking one. Item(1) is simply the second child
    // of Sales, and the check does not depend on who that is.
    f->check_department(10, true);
    // Uncheck one user of Sales: Sales and the company become partly checked.
    TTreeNode* sales = find_contact_node(f->tvw_userlist, kContactNodeDept, 11);
    f->toggle_node(sales->Item(1));
    f->ledt_title->setText(QStringLiteral("Fire drill on Friday"));
    Trhv_edit().insert_text_with_emoticons(
        f->rhv_edit, u"Please leave the building by the nearest exit when the alarm sounds at 10:30.", false);
    f->rbt_time2->setChecked(true);
    // In Qt setChecked() emits no clicked signal, so the click handler is called by hand. Both
    // time buttons share it, and the sender tells it which one was meant.
    f->rbt_time1Click(f->rbt_time2);
    f->cbb_showtime->setCurrentText(QStringLiteral("600"));
    // The third box is position 3, the one check_notice_text expects the remark to call "top
    // right".
    f->pbx_pos1Click(f->pbx_pos[2]);
    // No row stays selected, so a selection highlight cannot change the colours tested in the
    // tree.
    f->tvw_userlist->SetSelected(nullptr);
    // The picture is taken before the positions are measured, because the node rectangles are
    // settled only once the form has been shown and laid out.
    const QImage image = picture_of(f.get());
    keep_points(ctx, f.get(), 10);
    // Ben Carter is on a phone (terminal kind 2): the blue mark over his status picture.
    for (int i = 0; i < sales->Count(); ++i) {
      // user_of may give null for a child, so the pointer is tested before its uid is read. The
      // user is found by uid 2 and not by index, which keeps the result free of the tree's sort
      // order.
      if (const tag_user_data* u = user_of(sales->Item(i)); u == nullptr || u->uid != 2) continue;
      const TRect r = sales->Item(i)->DisplayRect(true);
      // The status picture starts 2 pixels right of the text rectangle's left edge and 8 above the
      // middle; the mark lies 10 further in each way, and its centre another 4. For Left 60, Top
      // 20 and Bottom 40 that is x = 76 and y = 36.
      const QPoint mark =
          f->tvw_userlist->viewport()->mapTo(f.get(), QPoint(r.Left + 2 + 10 + 4, (r.Top + r.Bottom) / 2 - 8 + 10 + 4));
      ctx.facts["phone_x"] = mark.x();
      ctx.facts["phone_y"] = mark.y();
    }
    return image;
  });
}
std::string check_notice_text(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["check_state"].toInt() != 1) wrong += "the company is not partly checked\n";
  // The partly checked image: a filled blue square in the box.
  wrong += shots::expect_rgb(shot, ctx.facts["check_x"].toInt(), ctx.facts["check_y"].toInt(), 52, 120, 196, 8);
  // The chosen position box.
  wrong += shots::expect_rgb(shot, ctx.facts["pos_x"].toInt(), ctx.facts["pos_y"].toInt(), 185, 190, 195);
  if (!ctx.facts["remarks"].toString().endsWith(QStringLiteral("top right"))) wrong += "the position is not told\n";
  // The phone facts exist only if the loop found uid 2. Their absence is reported as its own
  // error, so no pixel is tested at a position that was never measured.
  if (!ctx.facts.contains("phone_x"))
    wrong += "Ben Carter is not listed\n";
  else
    wrong += shots::expect_rgb(shot, ctx.facts["phone_x"].toInt(), ctx.facts["phone_y"].toInt(), 60, 140, 220);
  return wrong;
}
KV_SHOT("notice-text", "notice composer: a text notice for 600 seconds at the top right, one user unchecked",
        render_notice_text, check_notice_text);

QImage render_notice_web(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    NoticeWorld world(ctx);
    auto f = composer();
    f->check_department(12, true);
    f->rbt_msgtype2->setChecked(true);
    // As with the time buttons, the shared handler has to be called by hand for the form to switch
    // to the web kind.
    f->rbt_msgtype1Click(f->rbt_msgtype2);
    f->rbt_fullscreen->setChecked(true);
    f->ledt_title->setText(QStringLiteral("New intranet"));
    Trhv_edit().insert_text_with_emoticons(f->rhv_edit, u"http://intranet.example/news", false);
    const QImage image = picture_of(f.get());
    // No position box is clicked in this shot, so keep_points measures the box of whatever
    // position the form holds by itself.
    keep_points(ctx, f.get(), 12);
    // isVisible() is true only when the parents are shown too. Read before picture_of it would be
    // false in any case, and the check for a hidden tool bar would prove nothing.
    ctx.facts["toolbar"] = f->toolbar->button(0)->isVisible();
    ctx.facts["caption"] = f->lbl_msgtxt->text();
    // The wanted text is looked up here, while the English texts are in use, so the check only has
    // to compare two stored facts.
    ctx.facts["want_caption"] = dialog_text("systemmsg_lbl_msgtxt2");
    return image;
  });
}
std::string check_notice_web(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["check_state"].toInt() != 2) wrong += "Support is not checked\n";
  if (ctx.facts["toolbar"].toBool()) wrong += "the tool bar shows for a web notice\n";
  if (ctx.facts["caption"] != ctx.facts["want_caption"]) wrong += "the caption does not ask for the address\n";
  wrong += shots::expect_rgb(shot, ctx.facts["pos_x"].toInt(), ctx.facts["pos_y"].toInt(), 185, 190, 195);
  return wrong;
}
KV_SHOT("notice-web", "notice composer: a web page notice over the whole screen to Support", render_notice_web,
        check_notice_web);

QImage render_notice_preview(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    NoticeWorld world(ctx);
    auto f = composer();
    f->ledt_title->setText(QStringLiteral("Fire drill on Friday"));
    Trhv_edit().insert_text_with_emoticons(
        f->rhv_edit, u"Please leave the building by the nearest exit when the alarm sounds at 10:30.", false);
    f->but_previewClick(nullptr);
    Tfrm_showsystemmsgform* p = f->last_preview();
    // Without a preview window a null image is returned and no facts are written, which is why
    // check_notice_preview tests for it first and stops there.
    if (p == nullptr) return QImage();
    const QImage image = picture_of(p);
    ctx.facts["title"] = p->lbl_title->text();
    ctx.facts["width"] = p->width();
    // The pop-up is closed only after its picture, title and width have been read, as p is not
    // used after this.
    p->Close();
    return image;
  });
}
std::string check_notice_preview(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (shot.isNull()) return "no preview window\n";
  if (!ctx.facts["title"].toString().contains(QStringLiteral("Fire drill"))) wrong += "the title is not shown\n";
  if (ctx.facts["width"].toInt() != 438) wrong += "the preview is not 438 wide\n";
  return wrong;
}
KV_SHOT("notice-preview", "the notice pop-up the composer's preview shows", render_notice_preview,
        check_notice_preview);

QImage render_autoreply(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    NoticeWorld world(ctx);
    const std::string user = ctx.fixture_dir.toStdString() + "/user/";
    // The folder is made first because std::ofstream does not create missing folders.
    QDir().mkpath(QString::fromStdString(user + "autoreply"));
    const char* texts[] = {"I am away from my desk and will answer soon.", "In a meeting until 3 pm.",
                           "Out of office until Monday."};
    // Index i goes to file i + 1, so texts[1] lands in reply02.txt. Each stream is a temporary
    // that is closed at the end of its statement, so the files are complete before the store is
    // made.
    for (int i = 0; i < 3; ++i) std::ofstream(user + "autoreply/reply0" + std::to_string(i + 1) + ".txt") << texts[i];
    Tfun_autoreply store(user);
    // Reply indexes count from zero: 1 is the second reply, the same one that setCurrentRow(1)
    // selects below.
    store.set_reply_font(1, "Verdana^-15^8388608^0^0^1^0^0^|");
    std::unique_ptr<Tfrm_autoreform> f(create_form<Tfrm_autoreform>(0));
    // The store is set before FormShow is called, and it is declared before the form so that it is
    // destroyed after it.
    f->store = &store;
    f->FormShow(nullptr);
    f->lbx_reply->setCurrentRow(1);
    const QImage image = picture_of(f.get());
    std::u16string text;
    // The text is read back out of the editor and not from the file, so the fact shows that
    // choosing the row really filled the editor.
    Trhv_edit().get_message_text(f->rhv_edit, text, 4096);
    ctx.facts["editor"] = QString::fromStdU16String(text);
    ctx.facts["rows"] = f->lbx_reply->count();
    return image;
  });
}
std::string check_autoreply(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["rows"].toInt() != 3) wrong += "not three replies\n";
  if (ctx.facts["editor"].toString() != QStringLiteral("In a meeting until 3 pm."))
    wrong += "the reply is not edited\n";
  return wrong;
}
KV_SHOT("autoreply", "auto-reply editor with the second reply in its stored font", render_autoreply, check_autoreply);

QImage render_showtext(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    // The world is made without right 4, which should leave the edit read-only and the hint
    // filled; both are stored as facts.
    NoticeWorld world(ctx, false);
    std::unique_ptr<Tfrm_showeditform> f(create_form<Tfrm_showeditform>(0));
    f->set_show_text(u"Working from the Berlin office this week");
    const QImage image = picture_of(f.get());
    ctx.facts["read_only"] = f->ret_show->isReadOnly();
    ctx.facts["hint"] = f->lbl_showerror->text();
    ctx.facts["want_hint"] = dialog_text("showeditform_error02");
    // The tested point lies 4 pixels left of the edit, at half its height: an edit at (20, 40)
    // that is 60 high gives (16, 70). x() and y() are relative to the parent and are not mapped,
    // so this holds only while the edit sits directly on the form.
    ctx.facts["frame_x"] = f->ret_show->x() - 4;
    ctx.facts["frame_y"] = f->ret_show->y() + f->ret_show->height() / 2;
    return image;
  });
}
std::string check_showtext(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["read_only"].toBool()) wrong += "editable without right 4\n";
  if (ctx.facts["hint"] != ctx.facts["want_hint"]) wrong += "the hint does not say why\n";
  wrong += shots::expect_rgb(shot, ctx.facts["frame_x"].toInt(), ctx.facts["frame_y"].toInt(), 100, 120, 150);
  return wrong;
}
KV_SHOT("showtext", "show-text editor without the right to change the text", render_showtext, check_showtext);

QImage render_about(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    NoticeWorld world(ctx);
    // The links are written to the fixture's own ini file before the form is made, so that they
    // are there when it looks for them.
    profile_write_string(join_path(world.base().appdata_folder(), "korvu.ini"), "links", "mainsite1",
                         "http://www.korvu.example/");
    profile_write_string(join_path(world.base().appdata_folder(), "korvu.ini"), "links", "othersite1",
                         "http://help.korvu.example/");
    std::unique_ptr<Tfrm_aboutform> f(create_form<Tfrm_aboutform>());
    const QImage image = picture_of(f.get());
    ctx.facts["version"] = f->lbl_versionnumber->text();
    // isVisibleTo() tells whether the label itself is hidden, whatever the state of the form's
    // window.
    ctx.facts["link"] = f->lbl_mainsitelink1->isVisibleTo(f.get());
    ctx.facts["panel_x"] = 5;
    // This is a point 5 pixels above the panel's lower edge: a panel at y = 0 that is 300 high
    // gives (5, 295).
    ctx.facts["panel_y"] = f->pnl_about->y() + f->pnl_about->height() - 5;
    return image;
  });
}
std::string check_about(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  // Only an empty version is an error, so the shot keeps passing when the number changes.
  if (ctx.facts["version"].toString().isEmpty()) wrong += "no version number\n";
  if (!ctx.facts["link"].toBool()) wrong += "the set link is hidden\n";
  wrong += shots::expect_rgb(shot, ctx.facts["panel_x"].toInt(), ctx.facts["panel_y"].toInt(), 245, 250, 250);
  return wrong;
}
KV_SHOT("about", "about box with one main site and one other site set", render_about, check_about);

}  // namespace
}  // namespace kv
