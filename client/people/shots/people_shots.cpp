// Shots of the account dialogs in the default skin with the English texts: the sign-up dialog
// while it connects, with its form (the department tree dropped down, a department with an account
// prefix chosen), while it waits for the result and after it; the password change; the
// contact-group editor renaming a group.
#include <QCoreApplication>
#include <QEnterEvent>

#include <memory>

#include "client/people/changepassword_form.h"
#include "client/people/groupedit_form.h"
#include "client/people/registry_form.h"
#include "client/platform/shots.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/skin/dialog_skin.h"
#include "framework/account_packets.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/tcp_socket.h"

namespace kv {
namespace {

// Each render function drives a form to one stage by calling its handlers directly with locally
// encoded replies, so no server is needed. The sign-up shots build on each other's steps in a
// fixed order: quiet_signup, then fill_form with the department list, then the connected event,
// then the registration reply. Before the form is destroyed its texts, visibility and pixel
// positions are copied to ctx.facts, along with the texts expected from the language table. The
// check functions then judge only the picture and these facts.
QImage picture_of(QWidget* w) {
  w->show();
  QCoreApplication::processEvents();
  return w->grab().toImage();
}

std::vector<tag_signup_dept> sample_departments() {
  // Departments 2 to 4 name 1, Head office, as their parent. Sales comes first among them and
  // carries the prefix abc; fill_form and render_form rely on both when they take child(0) and
  // expect the account abc12.
  std::vector<tag_signup_dept> list(4);
  list[0] = {1, 0, 0, u"Head office", 1, 0, 0, u"", 0, 0};
  list[1] = {2, 1, 1, u"Sales", 1, 1, 1, u"abc", 0, 0};
  list[2] = {3, 1, 1, u"Support", 2, 1, 2, u"", 8000, 8999};
  list[3] = {4, 1, 1, u"Research", 3, 1, 0, u"", 0, 0};
  return list;
}

std::vector<uint8_t> list_reply() {
  std::vector<uint8_t> body = encode_signup_departments(sample_departments());
  tag_register_info_fields f;
  f.open = true;
  // The count is written by hand and has to match the number of rows in sample_departments; change
  // the two together.
  f.count = 4;
  return write_register_info(f, body.data(), body.size());
}

// A sign-up dialog that never connects anywhere.
std::unique_ptr<Tfrm_registryform> quiet_signup() {
  std::unique_ptr<Tfrm_registryform> f(create_form<Tfrm_registryform>(0));
  // The stub answers true, as if the request had been started, so the dialog stays on its
  // connecting page until a reply is handed to it.
  f->request_download = [](HWND) { return true; };
  return f;
}

// The sign-up form with the list loaded and the department with the prefix chosen.
void fill_form(Tfrm_registryform* f) {
  const std::vector<uint8_t> reply = list_reply();
  // The list has to arrive first, because the tree has no items before it. Head office is then
  // topLevelItem(0) and Sales its child(0); neither is tested for null.
  f->on_list_reply(reply.data(), reply.size());
  f->drop_tree();
  QTreeWidgetItem* sales = f->tvw_deptlist->topLevelItem(0)->child(0);
  f->tvw_deptlist->setCurrentItem(sales);
  // setCurrentItem only moves Qt's current row; choose is the form's own step that takes the
  // department over.
  f->choose(sales);
  // Only the part after the prefix is typed. With Sales chosen, account_to_send puts abc before 12
  // and gives abc12.
  f->edt_account->Text = QStringLiteral("12");
  f->edt_name->Text = QStringLiteral("Zoë Example");
  f->cbb_sex->ItemIndex = 0;
  // Both fields get the same password. It has eight letters, one of them outside ASCII, and
  // check_done looks for a run of eight stars.
  f->edt_pswd1->Text = QStringLiteral("pässwort");
  f->edt_pswd2->Text = QStringLiteral("pässwort");
}

void keep_state(shots::Context& ctx, Tfrm_registryform* f) {
  // The checks read page 0 as the message page, 1 as the form and 2 as the waiting page.
  ctx.facts["page"] = f->page();
  ctx.facts["line1"] = f->lbl_waitconnecting1->text();
  ctx.facts["line2"] = f->lbl_waitconnecting2->text();
  ctx.facts["next_visible"] = f->but_next->isVisibleTo(f);
  ctx.facts["next"] = f->but_next->text();
  // Each expected text is stored under its own key, where expect_line finds it. A key newly passed
  // to expect_line must be added to this list, or the line would be compared with a fact that was
  // never stored.
  for (const char* key : {"registryform_lbl_connecting1", "registryform_lbl_waitresult", "registryform_but_next2"})
    ctx.facts[QString::fromLatin1(key)] = dialog_text(key);
}

std::string expect_line(const shots::Context& ctx, const char* key) {
  return ctx.facts["line1"].toString() == ctx.facts[QString::fromLatin1(key)].toString()
             ? std::string()
             : std::string("the message is not ") + key + "\n";
}

QImage render_connecting(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    auto f = quiet_signup();
    // No list reply is handed over, so the picture shows the state before the list: page 0, with
    // Next still hidden.
    const QImage image = picture_of(f.get());
    keep_state(ctx, f.get());
    return image;
  });
}
std::string check_connecting(const QImage&, const shots::Context& ctx) {
  std::string wrong = expect_line(ctx, "registryform_lbl_connecting1");
  if (ctx.facts["page"].toInt() != 0) wrong += "not the message page\n";
  if (ctx.facts["next_visible"].toBool()) wrong += "Next shows before the list came\n";
  return wrong;
}
KV_SHOT("signup-connecting", "sign-up dialog asking for the department list", render_connecting, check_connecting);

// The server-address link under the pointer: red and underlined; the title bar's close greyed
// from the start.
QImage render_link_hover(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    auto f = quiet_signup();
    f->show_page(0);
    (void)picture_of(f.get());
    // The real pointer is not moved. The enter event is made by hand and sendEvent delivers it at
    // once, so the hover style is already set when the second picture is taken. The form has been
    // shown once before, so the label exists on screen when the event reaches it.
    QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
    QCoreApplication::sendEvent(f->lbl_serveraddress, &enter);
    const QImage image = picture_of(f.get());
    ctx.facts["link_visible"] = f->lbl_serveraddress->isVisible();
    ctx.facts["underlined"] = f->lbl_serveraddress->font().underline();
    // The colour is read from the label's palette and not from the picture, where smoothed letter
    // edges would make an exact red hard to find.
    ctx.facts["red"] = f->lbl_serveraddress->palette().color(QPalette::WindowText) == QColor(255, 0, 0);
    ctx.facts["close_enabled"] = f->pbx_close->isEnabled();
    return image;
  });
}
std::string check_link_hover(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["link_visible"].toBool()) wrong += "the server-address link does not show\n";
  if (!ctx.facts["underlined"].toBool() || !ctx.facts["red"].toBool())
    wrong += "the hovered link is not red and underlined\n";
  if (ctx.facts["close_enabled"].toBool()) wrong += "the title bar's close is not greyed\n";
  return wrong;
}
KV_SHOT("signup-link-hover", "sign-up dialog: the server-address link under the pointer, the close greyed",
        render_link_hover, check_link_hover);

QImage render_form(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    auto f = quiet_signup();
    fill_form(f.get());
    // fill_form ends with the department chosen; the tree is dropped down again here so that the
    // picture has it open. Sales is looked up anew and made current, which highlights the row
    // tested below.
    f->drop_tree();
    QTreeWidgetItem* sales = f->tvw_deptlist->topLevelItem(0)->child(0);
    f->tvw_deptlist->setCurrentItem(sales);
    const QImage image = picture_of(f.get());
    keep_state(ctx, f.get());
    ctx.facts["path"] = f->edit_deptname->toPlainText();
    ctx.facts["prefix"] = f->lbl_prefix->text();
    ctx.facts["account"] = QString::fromStdU16String(f->account_to_send());
    const QRect row = f->tvw_deptlist->visualItemRect(sales);
    // visualItemRect is in viewport coordinates and has to be mapped to the form before it can
    // address a pixel of the picture.
    const QPoint at = f->tvw_deptlist->viewport()->mapTo(f.get(), row.topLeft());
    // The point lies near the row's right end, away from the text. A row at (10, 100) that is 200
    // wide and 24 high gives (206, 112).
    ctx.facts["row_x"] = at.x() + row.width() - 4;
    ctx.facts["row_y"] = at.y() + row.height() / 2;
    ctx.facts["row_h"] = row.height();
    return image;
  });
}
std::string check_form(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["page"].toInt() != 1) wrong += "not the form page\n";
  // The path runs from the top department down to the chosen one, so it proves that the child and
  // not its parent was taken.
  if (ctx.facts["path"].toString() != QStringLiteral("Head office > Sales"))
    wrong += "the path is not the department's\n";
  if (ctx.facts["prefix"].toString() != QStringLiteral("abc")) wrong += "the prefix is not shown\n";
  if (ctx.facts["account"].toString() != QStringLiteral("abc12")) wrong += "the account does not carry the prefix\n";
  if (ctx.facts["row_h"].toInt() != 24) wrong += "tree rows are not 24 high\n";
  wrong += shots::expect_rgb(shot, ctx.facts["row_x"].toInt(), ctx.facts["row_y"].toInt(), 185, 215, 235);
  return wrong;
}
KV_SHOT("signup-form", "sign-up form: the tree dropped down, a department with the prefix abc chosen", render_form,
        check_form);

QImage render_waiting(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    auto f = quiet_signup();
    fill_form(f.get());
    // The connected event is handed in without a socket and with empty data. On the filled form it
    // leads to page 2, which check_waiting expects.
    f->on_socket_event(kTcpConnected, {});
    const QImage image = picture_of(f.get());
    keep_state(ctx, f.get());
    return image;
  });
}
std::string check_waiting(const QImage&, const shots::Context& ctx) {
  std::string wrong = expect_line(ctx, "registryform_lbl_waitresult");
  if (ctx.facts["page"].toInt() != 2) wrong += "not the waiting page\n";
  return wrong;
}
KV_SHOT("signup-waiting", "sign-up dialog waiting for the registration's result", render_waiting, check_waiting);

QImage render_done(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    auto f = quiet_signup();
    fill_form(f.get());
    // The dialog has to pass through the waiting stage first, as it would with a real connection,
    // before the result is handed over.
    f->on_socket_event(kTcpConnected, {});
    // The buffer is an array of the exact reply size, so sizeof below gives the full length; with
    // a pointer it would give the pointer's size.
    uint8_t reply[kSignupReplySize];
    // The reply names the same account the form would send, abc12, and check_done looks for it in
    // the second message line.
    write_register_reply(reply, {false, 0, 1042, "abc12"});
    f->on_register_reply(reply, sizeof reply);
    const QImage image = picture_of(f.get());
    keep_state(ctx, f.get());
    return image;
  });
}
std::string check_done(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["line2"].toString().contains(QStringLiteral("abc12"))) wrong += "the account is not shown\n";
  if (!ctx.facts["line2"].toString().contains(QStringLiteral("********"))) wrong += "the password is not starred\n";
  // Next stays the same button on the last page; only its text changes, so the text is compared
  // with the second caption from the language table.
  if (ctx.facts["next"].toString() != ctx.facts["registryform_but_next2"].toString()) wrong += "Next is not Finish\n";
  return wrong;
}
KV_SHOT("signup-done", "sign-up dialog after the account abc12 was registered", render_done, check_done);

QImage render_password(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_changepasswordform> f(create_form<Tfrm_changepasswordform>());
    // Only two of the fields are filled. edt_newpswd1 stays empty, so the pixel tested in it meets
    // plain white and no characters.
    f->edt_oldpswd->Text = QStringLiteral("old-secret");
    f->edt_newpswd->Text = QStringLiteral("nouveau");
    const QImage image = picture_of(f.get());
    // Two things are asked: the echo mode must not be the normal one, and the text as displayed
    // must not contain the start of what was typed.
    ctx.facts["masked"] = f->edt_oldpswd->echoMode() != QLineEdit::Normal &&
                          !f->edt_oldpswd->displayText().contains(QStringLiteral("old"));
    // The point lies 8 pixels inside the right edge at half height: a field at (100, 50) that is
    // 150 wide and 20 high gives (242, 60).
    ctx.facts["edit_x"] = f->edt_newpswd1->x() + f->edt_newpswd1->width() - 8;
    ctx.facts["edit_y"] = f->edt_newpswd1->y() + f->edt_newpswd1->height() / 2;
    return image;
  });
}
std::string check_password(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["masked"].toBool()) wrong += "the current password is not masked\n";
  wrong += shots::expect_rgb(shot, ctx.facts["edit_x"].toInt(), ctx.facts["edit_y"].toInt(), 255, 255, 255);
  return wrong;
}
KV_SHOT("password", "password change with the current and the new password typed", render_password, check_password);

QImage render_groupedit(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tform_groupedit> f(create_form<Tform_groupedit>());
    // The rename is begun before the form is shown, so the picture already has the rename title
    // and the old name.
    f->begin_rename(7, kGroupKindOwn, u"Friends at work");
    const QImage image = picture_of(f.get());
    // Caption is not a plain QString; the cast turns it into one that can be stored as a fact.
    ctx.facts["title"] = static_cast<QString>(f->Caption);
    ctx.facts["want_title"] = dialog_text("form_groupedit_title_edit");
    ctx.facts["name"] = f->edt_name->text();
    return image;
  });
}
std::string check_groupedit(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  // The empty test is needed because a missing title and a missing language text would be equal to
  // each other and pass.
  if (ctx.facts["title"].toString() != ctx.facts["want_title"].toString() || ctx.facts["title"].toString().isEmpty())
    wrong += "not the rename title\n";
  if (ctx.facts["name"].toString() != QStringLiteral("Friends at work")) wrong += "the current name is not filled in\n";
  return wrong;
}
KV_SHOT("group-edit", "contact-group editor renaming the group Friends at work", render_groupedit, check_groupedit);

}  // namespace
}  // namespace kv
