// Shots of the club dialogs in the default skin with the English texts, against a small company
// (Anna Berg signed in, owner of the approval club Chess): the search page, its results, the join
// request, the owner's verify dialog, the requester's answer, the club details and the member
// editor with one user added, before OK and after a change the kernel could not make.
#include <QCoreApplication>
#include <QPainter>

#include <algorithm>
#include <memory>

#include "client/foundation/run_base.h"
#include "client/people/club_search_form.h"
#include "client/people/club_wire.h"
#include "client/people/clubinfo_form.h"
#include "client/people/clubuser_form.h"
#include "client/platform/services.h"
#include "client/platform/shots.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/ptl_protocol.h"
#include "client/session/tests/packet_recorder.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/skin/contact_node.h"
#include "client/skin/dialog_skin.h"
#include "framework/club_packets.h"
#include "framework/commands.h"

namespace kv {
namespace {

// Shows the widget, then lets the queued layout and paint events run, so the grab gets the
// finished dialog. The widget stays shown afterwards. Checks that read pixels use positions in the
// form as image positions, which agree at a device pixel ratio of 1.
QImage picture_of(QWidget* w) {
  w->show();
  QCoreApplication::processEvents();
  return w->grab().toImage();
}

// The company and the club list of every club shot, set as the client's for one drawing.
class ClubWorld {
 public:
  // The directory is filled before the two globals point at it, so a form never meets it half
  // built. Both globals point into this object, so there can be one ClubWorld at a time, declared
  // before the forms that read it.
  explicit ClubWorld(shots::Context& ctx)
      : base_(ctx.fixture_dir.toStdString() + "/program", ctx.fixture_dir.toStdString() + "/appdata") {
    kv_test::fill_directory(dir_,
                            {{10, 0, 0, 1, u"Demo Company"}, {11, 10, 1, 1, u"Sales"}, {12, 10, 1, 2, u"Support"}},
                            {{1, u"Anna Berg", 0, 0, 0, {10}},
                             {2, u"Ben Carter", 0, 1, 0, {11}},
                             {3, u"Clara Diaz", 1, 0, 0, {11}},
                             {4, u"David Evans", 4, 1, 0, {11}},
                             {5, u"Eva Fischer", 4, 0, 0, {12}}});
    // User 1 is the signed-in user in two places, here and in my_uid below; both have to name the
    // same user.
    dir_.clubs.set_own_uid(1);
    // The last argument is the joining rule: 1 asks for approval, 0 (Choir below) lets people in
    // freely. Members 1, 2 and 3 are the base of the count in check_members, which expects 4 after
    // one is added.
    dir_.clubs.add_or_update_club(50, 1, "Chess", "Tuesdays at eight in the small room.", 0, 1);
    dir_.clubs.set_club_text(50, "Tuesdays at eight in the small room.");
    for (uint32_t uid : {1u, 2u, 3u}) dir_.clubs.add_member_id(50, uid);
    // User 1 is a member of Choir without being its creator, so a search that finds it has a row
    // for the member icon.
    dir_.clubs.add_or_update_club(51, 2, "Choir", "", 0, 0);
    for (uint32_t uid : {1u, 2u}) dir_.clubs.add_member_id(51, uid);
    base_.my_uid = 1;
    g_directory = &dir_;
    g_run_base = &base_;
  }
  // Runs events still queued while the directory and run base are in place, then clears the
  // globals before the members they point to are destroyed. The forms are declared after the world
  // in the render functions, so they are already gone here.
  ~ClubWorld() {
    QCoreApplication::processEvents();
    g_directory = nullptr;
    g_run_base = nullptr;
  }

 private:
  Tdirectory dir_;
  Trun_base base_;
};

// The record sender accepts a message and drops it, answering true so that the form goes on as if
// it had been stored. The other senders keep their defaults.
Tclub_senders quiet() {
  Tclub_senders s;
  s.record = [](const tag_db_message&) { return true; };
  return s;
}

// OnSearch does nothing, so pressing Search sends no request and no answer arrives by itself. The
// render functions play the server: they fill results() and then send KVM_CLUB_SEARCH_DONE. The
// caller owns the form.
std::unique_ptr<Tfrm_findclubform> search_form() {
  std::unique_ptr<Tfrm_findclubform> f(create_form<Tfrm_findclubform>());
  f->senders = quiet();
  f->OnSearch = [](const std::string&, Trun_findclubs*) {};
  return f;
}

// The form and its world end with the lambda, so what the check needs beyond the picture is copied
// into ctx.facts first. The other render functions work the same way.
QImage render_search(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    ClubWorld world(ctx);
    auto f = search_form();
    f->edt_keyword->Text = QStringLiteral("ch");
    const QImage image = picture_of(f.get());
    ctx.facts["page"] = f->page();
    ctx.facts["keyword_enabled"] = f->edt_keyword->isEnabled();
    // isVisibleTo asks about the button's own state relative to the form, so the answer does not
    // depend on the form being on the screen.
    ctx.facts["prev_visible"] = f->but_prev->isVisibleTo(f.get());
    return image;
  });
}
// Gathers a line for each expectation that fails instead of stopping at the first; an empty string
// means that none failed. The other checks follow this form.
std::string check_search(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["page"].toInt() != 0) wrong += "not the search page\n";
  if (!ctx.facts["keyword_enabled"].toBool()) wrong += "the keyword box is disabled in keyword mode\n";
  if (ctx.facts["prev_visible"].toBool()) wrong += "Back shows on the first page\n";
  return wrong;
}
KV_SHOT("club-search", "club search, keyword page with the keyword ch typed", render_search, check_search);

QImage render_results(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    ClubWorld world(ctx);
    auto f = search_form();
    f->edt_keyword->Text = QStringLiteral("ch");
    // The keyword is set before the click, as the search takes its criteria from the page; the
    // results are added after it, as an answer would come in.
    f->but_findclubClick(nullptr);
    // Results are keyed by club number, so adding the same number twice would replace the first
    // entry.
    auto add = [&](uint32_t cid, uint32_t creator, uint32_t jointype, uint32_t members, const char16_t* name) {
      tag_find_club c{cid, creator, 0, jointype, members, name};
      f->results()->results[cid] = c;
    };
    add(51, 2, 0, 2, u"Choir");
    add(60, 3, 0, 12, u"Chemistry circle");
    add(61, 4, 1, 5, u"Chefs of the canteen");
    // The directory holds users 1 to 5, so creator 99 cannot be resolved. Four results go in and
    // three rows have to come out.
    add(62, 99, 0, 7, u"Chaos (creator unknown)");
    // Announces the four results put in, not the three rows expected. The rows are read straight
    // after, so the list must be filled by the time send returns.
    KVM_CLUB_SEARCH_DONE.send(f->Handle(), 4);
    // The third row is expected to be Chefs of the canteen. Column 1 is the creator's name, so
    // check_results finds David Evans (user 4) there if the right row was chosen.
    f->lvw_clublist->setCurrentItem(f->lvw_clublist->topLevelItem(2));
    const QImage image = picture_of(f.get());
    for (int c = 0; c < 4; ++c) ctx.facts[QStringLiteral("cell%1").arg(c)] = f->lvw_clublist->topLevelItem(2)->text(c);
    ctx.facts["rows"] = f->lvw_clublist->ItemsCount();
    ctx.facts["join"] = f->spb_findclub->text();
    // The wanted caption is looked up while the texts are loaded, so the check compares with the
    // text in use and not with a copy of its wording.
    ctx.facts["want_join"] = dialog_text("findclubform_spb_findclub2");
    ctx.facts["count"] = f->lbl_clubcount->text();
    return image;
  });
}
std::string check_results(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["rows"].toInt() != 3) wrong += "the club of the unknown creator is listed\n";
  if (ctx.facts["cell1"].toString() != QStringLiteral("David Evans")) wrong += "the chosen row lost its texts\n";
  if (ctx.facts["join"].toString() != ctx.facts["want_join"].toString())
    wrong += "the join button is not Ask to join\n";
  if (!ctx.facts["count"].toString().contains(QStringLiteral("3"))) wrong += "the count is not 3\n";
  return wrong;
}
KV_SHOT("club-results", "club search results, the approval club chosen, Choir with the member icon", render_results,
        check_results);

// Found again after the owner let the user into Chefs of the canteen: the login server's count
// had not heard of the join (1), and the row counts the club's members as the user's own member
// list does (2), with the member mark.
QImage render_results_after_join(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    ClubWorld world(ctx);
    g_directory->clubs.add_or_update_club(61, 4, "Chefs of the canteen", "", 0, 1);
    for (uint32_t uid : {4u, 1u}) g_directory->clubs.add_member_id(61, uid);
    auto f = search_form();
    f->edt_keyword->Text = QStringLiteral("chefs");
    f->but_findclubClick(nullptr);
    // The fifth field is the server's count, 1. The user's own list has members 4 and 1 for club
    // 61, so column 2 has to read 2.
    f->results()->results[61] = tag_find_club{61, 4, 0, 1, 1, u"Chefs of the canteen"};
    KVM_CLUB_SEARCH_DONE.send(f->Handle(), 1);
    f->lvw_clublist->setCurrentItem(f->lvw_clublist->topLevelItem(0));
    const QImage image = picture_of(f.get());
    ctx.facts["members"] = f->lvw_clublist->topLevelItem(0)->text(2);
    // The member mark is green (a colleague not in the club is grey-blue).
    const QColor body = f->lvw_clublist->topLevelItem(0)->icon(0).pixmap(24, 24).toImage().pixelColor(12, 7);
    // Green must lead both red and blue by more than 50 at one point inside the icon. A pixel of
    // (60, 170, 80) passes, since 170 is above 110 and 130; a grey-blue one of (110, 130, 160)
    // fails on both.
    ctx.facts["marked"] = body.green() > body.red() + 50 && body.green() > body.blue() + 50;
    return image;
  });
}
std::string check_results_after_join(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["members"].toString() != QStringLiteral("2"))
    wrong += "the row counts " + ctx.facts["members"].toString().toStdString() + " members, not 2\n";
  if (!ctx.facts["marked"].toBool()) wrong += "the row lacks the member mark\n";
  return wrong;
}
KV_SHOT("club-results-after-join", "club search after an approved join: Chefs of the canteen counts 2, marked",
        render_results_after_join, check_results_after_join);

// Club 61 is not in the user's club list here, so the dialog has to work from the search result
// alone. The creator comes as number 4 and gets his name from the directory.
QImage render_join(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    ClubWorld world(ctx);
    std::unique_ptr<Tfrm_joinclubform> f(create_form<Tfrm_joinclubform>());
    f->show_club(tag_find_club{61, 4, 0, 1, 5, u"Chefs of the canteen"});
    f->mem_verifymsg->setPlainText(QStringLiteral("Hello David, I cook on Fridays and would like to join."));
    const QImage image = picture_of(f.get());
    ctx.facts["tips1"] = f->lbl_tips1->text();
    ctx.facts["tips2"] = f->lbl_tips2->text();
    // Mapped to the form because the picture is of the whole form; the check can then use the
    // values as pixel positions.
    const QPoint icon = f->Image1->mapTo(f.get(), QPoint(0, 0));
    ctx.facts["icon_x"] = icon.x();
    ctx.facts["icon_y"] = icon.y();
    return image;
  });
}
std::string check_join(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  // The club icon's smoothed edges blend into the dialog: no pixel leans to magenta (red and blue
  // well above green), the colour a key would leave on them.
  const int x0 = ctx.facts["icon_x"].toInt(), y0 = ctx.facts["icon_y"].toInt();
  int magenta = 0;
  // Covers 32 by 32 pixels from the icon's corner and stops at the picture's edge, so a shifted
  // icon cannot lead to a read outside the image.
  for (int y = y0; y < y0 + 32 && y < shot.height(); ++y)
    for (int x = x0; x < x0 + 32 && x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      // Red and blue must both exceed green by more than 40. (200, 100, 190) counts, with 100 and
      // 90 above; (200, 100, 120) does not, as blue leads by 20. Greys have equal channels and
      // never count.
      if (c.red() - c.green() > 40 && c.blue() - c.green() > 40) ++magenta;
    }
  if (magenta > 0) wrong += "the club icon has " + std::to_string(magenta) + " magenta pixels at its edge\n";
  if (!ctx.facts["tips1"].toString().contains(QStringLiteral("Chefs of the canteen"))) wrong += "no club name\n";
  if (!ctx.facts["tips2"].toString().contains(QStringLiteral("David Evans"))) wrong += "no creator\n";
  return wrong;
}
KV_SHOT("club-join", "request to join the approval club Chefs of the canteen with a note", render_join, check_join);

QImage render_verify(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    ClubWorld world(ctx);
    tag_db_message rec;
    // User 4 asks owner 1 to be let into club 50. The time is fixed, so the record is the same on
    // each run.
    make_join_request_record(rec, 50, 4, 1, u"Hi Anna, I would like to play with you on Tuesdays.",
                             "2026-12-14 10:00:00");
    std::unique_ptr<Tfrm_joinclubverifyform> f(create_form<Tfrm_joinclubverifyform>());
    f->show_request(rec);
    const QImage image = picture_of(f.get());
    ctx.facts["tips1"] = f->lbl_tips1->text();
    // One fact for two conditions: Yes has to be chosen beforehand and also be on view.
    ctx.facts["yes"] = f->rbt_yes->isChecked() && f->rbt_yes->isVisibleTo(f.get());
    return image;
  });
}
std::string check_verify(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  const QString tips = ctx.facts["tips1"].toString();
  if (!tips.contains(QStringLiteral("David Evans")) || !tips.contains(QStringLiteral("Chess")))
    wrong += "the request line does not name requester and club\n";
  if (!ctx.facts["yes"].toBool()) wrong += "Yes is not shown checked\n";
  return wrong;
}
KV_SHOT("club-verify", "the owner's dialog for David Evans asking to join Chess", render_verify, check_verify);

QImage render_answer(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    ClubWorld world(ctx);
    tag_db_message rec;
    // The false makes the answer a refusal. Club 61 is not in the user's club list in this shot,
    // so its name has to come from the record.
    make_join_answer_record(rec, false, 61, 4, 1, u"Chefs of the canteen", "2026-12-14 10:05:00");
    std::unique_ptr<Tfrm_joinclubverifyform> f(create_form<Tfrm_joinclubverifyform>());
    f->show_request(rec);
    const QImage image = picture_of(f.get());
    ctx.facts["tips1"] = f->lbl_tips1->text();
    // True only when both OK and Yes are hidden. The same form serves requests and answers, and
    // the owner's choices belong to a request.
    ctx.facts["ok_hidden"] = !f->but_ok->isVisibleTo(f.get()) && !f->rbt_yes->isVisibleTo(f.get());
    return image;
  });
}
std::string check_answer(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["tips1"].toString().contains(QStringLiteral("Chefs of the canteen"))) wrong += "no club name\n";
  if (!ctx.facts["ok_hidden"].toBool()) wrong += "the owner's choices show on an answer\n";
  return wrong;
}
KV_SHOT("club-answer", "the requester reads the refusal of Chefs of the canteen", render_answer, check_answer);

// The owner let the requester into the approval club Chefs of the canteen: the kernel's word of
// the membership marks the club's row in the open search, and the owner's answer says it, once:
// no box beside it. The search (left) and the answer (right) side by side.
QImage render_joined_by_answer(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    ClubWorld world(ctx);
    FakeDialogs boxes;
    // Message boxes now go to the fake, which keeps them for counting instead of waiting for a
    // click. It is a local object, so the real services have to be restored before the lambda
    // ends.
    set_services_for_test(SystemServices{nullptr, nullptr, nullptr, &boxes, nullptr});
    auto f = search_form();
    // Searching for all clubs needs no keyword, so the box stays empty.
    f->rbt_findall->setChecked(true);
    f->but_findclubClick(nullptr);
    tag_find_club chefs{61, 4, 0, 1, 5, u"Chefs of the canteen"};
    tag_find_club choir{51, 2, 0, 0, 2, u"Choir"};
    f->results()->results[51] = choir;
    f->results()->results[61] = chefs;
    KVM_CLUB_SEARCH_DONE.send(f->Handle(), 2);
    // Row 1 is expected to be Chefs of the canteen, after Choir in row 0.
    f->lvw_clublist->setCurrentItem(f->lvw_clublist->topLevelItem(1));
    // The owner's 310 made the user a member (the club list has the club); her answer follows.
    g_directory->clubs.add_or_update_club(61, 4, "Chefs of the canteen", "", 0, 1);
    for (uint32_t uid : {4u, 1u}) g_directory->clubs.add_member_id(61, uid);
    // Sent after the club list has the club and its members, because the list has to know of the
    // membership when the form hears of it.
    KVM_CLUB_JOINED_NEW.send(f->Handle(), 61);
    tag_db_message rec;
    make_join_answer_record(rec, true, 61, 4, 1, u"Chefs of the canteen", "2026-12-14 10:05:00");
    std::unique_ptr<Tfrm_joinclubverifyform> answer(create_form<Tfrm_joinclubverifyform>());
    answer->show_request(rec);
    // Taken after the membership message and after the answer is filled, so the left picture shows
    // the search as it stands beside the answer.
    const QImage left = picture_of(f.get());
    const QImage right = picture_of(answer.get());
    // Counted after both forms have handled the join, so a box from either one would show up here.
    ctx.facts["boxes"] = static_cast<int>(boxes.boxes.size());
    ctx.facts["answer"] = answer->mem_verifymsg->toPlainText();
    restore_real_services();
    // Wide enough for both pictures and a gap of 16: widths of 500 and 300 give 816. The height is
    // the taller one's. A new QImage has undefined content, so the fill also covers the gap and
    // the space under the shorter picture.
    QImage both(left.width() + 16 + right.width(), std::max(left.height(), right.height()), QImage::Format_RGB32);
    both.fill(QColor(60, 60, 60));
    QPainter p(&both);
    p.drawImage(0, 0, left);
    p.drawImage(left.width() + 16, 0, right);
    // The painter has to let go of the image before it is returned.
    p.end();
    return both;
  });
}
std::string check_joined_by_answer(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["boxes"].toInt() != 0) wrong += "a box tells the join beside the owner's answer\n";
  if (!ctx.facts["answer"].toString().contains(QStringLiteral("Chefs of the canteen")))
    wrong += "the answer does not name the club\n";
  return wrong;
}
KV_SHOT("club-joined-by-answer", "the owner's answer tells the requester he joined, once; the search marks the row",
        render_joined_by_answer, check_joined_by_answer);

// Shows the club to its owner: user 1 is signed in and created club 50. The facts are read from
// the controls, so they tell what the form made of the club and not what the directory holds.
QImage render_info(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    ClubWorld world(ctx);
    std::unique_ptr<Tfrm_clubinfoform> f(create_form<Tfrm_clubinfoform>());
    f->senders = quiet();
    f->show_club(50);
    const QImage image = picture_of(f.get());
    ctx.facts["name"] = f->edt_clubinfo_name->text();
    ctx.facts["notice"] = f->mem_clubinfo_readme->toPlainText();
    ctx.facts["needpass"] = f->rbt_needpass->isChecked();
    ctx.facts["recvtip"] = f->rbt_recvtip->isChecked();
    ctx.facts["id_bold"] = f->edt_clubinfo_id->font().bold();
    return image;
  });
}
// The name and joining rule come from ClubWorld's entry for club 50, and the start of the notice
// from its text; changing them there means changing them here.
std::string check_info(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["name"].toString() != QStringLiteral("Chess")) wrong += "not the club's name\n";
  if (!ctx.facts["notice"].toString().startsWith(QStringLiteral("Tuesdays"))) wrong += "no notice\n";
  if (!ctx.facts["needpass"].toBool()) wrong += "the joining rule is not approval\n";
  if (!ctx.facts["recvtip"].toBool()) wrong += "the message mode is not the first\n";
  if (!ctx.facts["id_bold"].toBool()) wrong += "the club number is not bold\n";
  return wrong;
}
KV_SHOT("club-info", "details of the club Chess (approval needed) with its notice", render_info, check_info);

QImage render_members(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    ClubWorld world(ctx);
    std::unique_ptr<Tfrm_clubuserform> f(create_form<Tfrm_clubuserform>());
    f->senders = quiet();
    f->set_club(50);
    // Expand(false) opens one level, so the loop goes from node to node to bring the users under
    // their departments into view.
    for (TTreeNode* n = f->tvw_deptuserlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) n->Expand(false);
    // Add works on the user selected in the directory tree, so the selection comes first.
    f->select_directory(kContactNodeUser, 4);
    f->but_addClick(nullptr);
    // Selects the creator among the members, the one who must not be removable; the check expects
    // Delete to be disabled for this selection.
    f->select_member(1);
    f->show();
    // The placeholder is read as the search box's text, so the focus is put in the tree, away from
    // that box. The form has to be shown first, as a hidden window cannot take the focus.
    f->tvw_deptuserlist->SetFocus();
    const QImage image = picture_of(f.get());
    ctx.facts["placeholder"] = f->edt_search->text();
    ctx.facts["want_placeholder"] = dialog_text("mainform_searchedit");
    ctx.facts["members"] = static_cast<int>(f->shown_members().size());
    ctx.facts["del_enabled"] = f->but_del->isEnabled();
    ctx.facts["rows"] = f->tvw_deptuserlist->Items()->Count();
    return image;
  });
}
// Four members are Chess's own 1, 2 and 3 plus the added 4. At least 8 directory rows are needed:
// the company, its two departments and five users.
std::string check_members(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["members"].toInt() != 4) wrong += "David Evans is not added\n";
  if (ctx.facts["del_enabled"].toBool()) wrong += "the creator can be removed\n";
  if (ctx.facts["rows"].toInt() < 8) wrong += "the directory is not filled\n";
  if (ctx.facts["placeholder"].toString() != ctx.facts["want_placeholder"].toString())
    wrong += "the search box shows no placeholder\n";
  return wrong;
}
KV_SHOT("club-members", "member editor of Chess, David Evans added, the creator chosen", render_members, check_members);

// The owner added David Evans and pressed OK; the kernel could not tell now whether he may change
// the club and refused the change as a whole. The box said so, and the editor is as he left it for
// another try: David Evans still among the members, OK enabled again (its face as Cancel's, unlike
// its greyed face while the change was in flight).
QImage render_members_not_now(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    ClubWorld world(ctx);
    FakeDialogs boxes;
    set_services_for_test(SystemServices{nullptr, nullptr, nullptr, &boxes, nullptr});
    // Set up before OK is pressed, so the packet of that press is caught and can be counted.
    kvtest::PacketRecorder sent;
    std::unique_ptr<Tfrm_clubuserform> f(create_form<Tfrm_clubuserform>());
    f->senders = quiet();
    f->set_club(50);
    for (TTreeNode* n = f->tvw_deptuserlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) n->Expand(false);
    f->select_directory(kContactNodeUser, 4);
    // Pressed through the buttons instead of by calling the handlers, so the link from button to
    // handler is part of what is shown.
    f->but_add->click();
    f->but_ok->click();
    // Read between the press and the refusal below, the one stretch in which the change is in
    // flight; later OK is enabled again.
    ctx.facts["waited"] = !f->but_ok->isEnabled();
    {
      // This picture is not the shot. It gives one pixel of OK's greyed face, at the same point of
      // the button as is read from the final picture.
      const QImage waiting = picture_of(f.get());
      const QPoint at = f->but_ok->mapTo(f.get(), QPoint(3, f->but_ok->height() / 2));
      // A QRgb has its alpha in the top byte, so an opaque colour is above the range of a signed
      // 32-bit number; the wider unsigned type carries it through the facts unchanged.
      ctx.facts["ok_waiting"] = static_cast<qulonglong>(waiting.pixel(at));
    }
    // Stands in for the kernel's reply: club 50, the member command, and user 4 refused with the
    // reason "not now".
    f->members_refused({.cid = 50, .command = kCmdClubMembers, .refused = {{4, kClubRefusedNotNow}}});
    f->select_member(4);
    const QImage image = picture_of(f.get());
    // Counted after the refusal, so a form that sent the change again by itself would give 2.
    ctx.facts["sent"] = static_cast<int>(sent.packets_of(kCmdClubMembers).size());
    ctx.facts["members"] = static_cast<int>(f->shown_members().size());
    ctx.facts["added"] = static_cast<int>(f->added().size());
    ctx.facts["ok_enabled"] = f->but_ok->isEnabled();
    ctx.facts["boxes"] = static_cast<int>(boxes.boxes.size());
    ctx.facts["box"] = boxes.boxes.empty() ? QString() : boxes.boxes.back().text;
    // A point of each button's face: three pixels in from its left edge, halfway down.
    for (const auto& [name, b] : {std::pair{"ok", f->but_ok}, std::pair{"cancel", f->but_cancel}}) {
      const QPoint at = b->mapTo(f.get(), QPoint(3, b->height() / 2));
      ctx.facts[QString::fromLatin1(name) + QStringLiteral("_x")] = at.x();
      ctx.facts[QString::fromLatin1(name) + QStringLiteral("_y")] = at.y();
    }
    // The services still point to the local boxes, so they are put back before it goes out of
    // scope; the facts about the boxes are taken above.
    restore_real_services();
    return image;
  });
}
std::string check_members_not_now(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["waited"].toBool()) wrong += "OK was not greyed while the change was in flight\n";
  if (ctx.facts["sent"].toInt() != 1) wrong += "the change was not sent once\n";
  // The refusal must undo nothing: 3 members plus David Evans make 4, and he still counts as the
  // one addition, so pressing OK again would have something to send.
  if (ctx.facts["members"].toInt() != 4 || ctx.facts["added"].toInt() != 1) wrong += "David Evans is not kept\n";
  if (!ctx.facts["ok_enabled"].toBool()) wrong += "OK stays greyed\n";
  if (ctx.facts["boxes"].toInt() != 1 || !ctx.facts["box"].toString().contains(QStringLiteral("David Evans")))
    wrong += "no box tells why David Evans is not in\n";
  const QRgb ok = shot.pixel(ctx.facts["ok_x"].toInt(), ctx.facts["ok_y"].toInt());
  // An exact comparison is enough, as the two pixels come from the same point of the same button
  // and differ only if the greyed face is drawn differently.
  if (static_cast<QRgb>(ctx.facts["ok_waiting"].toULongLong()) == ok) wrong += "OK looks the same greyed and enabled\n";
  // OK's own colour is the reference for Cancel's face, so no colour of the skin is written down
  // here.
  wrong += shots::expect_rgb(shot, ctx.facts["cancel_x"].toInt(), ctx.facts["cancel_y"].toInt(), qRed(ok), qGreen(ok),
                             qBlue(ok), 8);
  return wrong;
}
KV_SHOT("club-members-not-now", "member editor of Chess after a change the kernel could not make now: kept, OK back",
        render_members_not_now, check_members_not_now);

}  // namespace
}  // namespace kv
