// Shots of the network dialogs in the default skin with the English texts: the settings on a
// computer with one address (no address list) and with two (the list open on a chosen address),
// a colleague's network details, and the run information.
#include <QCoreApplication>

#include <memory>

#include "client/foundation/run_base.h"
#include "client/platform/shots.h"
#include "client/session/directory.h"
#include "client/session/tests/packet_recorder.h"
#include "client/shell/netinfo_form.h"
#include "client/shell/netsetting_form.h"
#include "client/shell/runinfo_form.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/shots/skin_and_texts.h"
#include "platform/paths.h"

namespace kv {
namespace {

// Builds the network dialogs from fixture data, grabs each one as a picture and judges the result.
// A KV_SHOT entry pairs a render function with a check function. The render function reads texts,
// states and pixel positions from the live form into ctx.facts, and the check function, for which
// that form is already gone, works from those facts and the picture. The two settings shots share
// render_settings and check_settings and differ in stored text and address source. The grab comes
// last in each render function, after the form is filled, and pending events are processed first
// so that layout is settled.
QImage picture_of(QWidget* w) {
  w->show();
  QCoreApplication::processEvents();
  return w->grab().toImage();
}

// An address source calls cb once per address, hands ctx back unchanged and returns the number of
// calls, here 1.
int one_address(Tfrm_netsettingform::address_callback cb, void* ctx) {
  cb("192.168.1.20", ctx);
  return 1;
}
// The second address is the one that the bind shot stores, so a list that merely stays on its
// first entry fails the check.
int two_addresses(Tfrm_netsettingform::address_callback cb, void* ctx) {
  cb("192.168.1.20", ctx);
  cb("10.8.0.3", ctx);
  return 2;
}

// Writes the settings file first, because the form gets its path on creation, then records what
// the form made of it. The stored text goes directly below the section header, so it must consist
// of complete key=value lines without a header of its own.
QImage render_settings(shots::Context& ctx, Tfrm_netsettingform::address_source addresses, const char* stored) {
  const std::string folder = ctx.fixture_dir.toStdString();
  make_dirs(join_path(folder, "users"));
  const std::string file = join_path(folder, "users/setting.ini");
  // A failed write gives a null picture and no form is built.
  if (!write_file_atomic(file, std::string("[server_addr_info]\n") + stored)) return {};
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_netsettingform> f(create_form<Tfrm_netsettingform>(file, addresses));
    ctx.facts["host"] = f->edt_server->Text.get();
    ctx.facts["port"] = f->edt_serverport->Text.get();
    // The form is not shown until picture_of runs, so isVisible() would be false here whatever the
    // list's state. isVisibleTo() tells whether the list would show once the form does.
    ctx.facts["list"] = f->cbb_iplist->isVisibleTo(f.get());
    ctx.facts["bind"] = f->cbb_iplist->currentText();
    const QPoint p = f->edt_server->mapTo(f.get(), QPoint(4, f->edt_server->height() / 2));
    ctx.facts["edit_x"] = p.x();
    ctx.facts["edit_y"] = p.y();
    // The sample point lies 6 pixels inside the panel's lower right corner, converted to form
    // coordinates because the picture covers the whole form. A panel 300 wide at x 10 gives 10 +
    // 294 = 304.
    const QPoint panel = f->pnl_about->mapTo(f.get(), QPoint(f->pnl_about->width() - 6, f->pnl_about->height() - 6));
    ctx.facts["panel_x"] = panel.x();
    ctx.facts["panel_y"] = panel.y();
    return picture_of(f.get());
  });
}

// Collects the failures instead of stopping at the first, one line each; an empty result means the
// shot passed. list and bind are the only expectations that differ between the two settings shots.
std::string check_settings(const QImage& shot, const shots::Context& ctx, bool list, const char* bind) {
  std::string wrong;
  if (ctx.facts["host"].toString() != QStringLiteral("im.example.com")) wrong += "the host is not loaded trimmed\n";
  if (ctx.facts["port"].toString() != QStringLiteral("6800")) wrong += "the port is not loaded\n";
  if (ctx.facts["list"].toBool() != list) wrong += list ? "the address list is hidden\n" : "the address list shows\n";
  if (ctx.facts["bind"].toString() != QString::fromLatin1(bind)) wrong += "the stored address is not selected\n";
  // expect_rgb adds its own message when the pixel differs from the panel colour, and nothing when
  // it matches.
  wrong += shots::expect_rgb(shot, ctx.facts["panel_x"].toInt(), ctx.facts["panel_y"].toInt(), 229, 238, 245, 8);
  return wrong;
}

// The blanks around the host are deliberate: the check compares with the bare im.example.com, so
// it passes only if loading trims both ends.
QImage render_netsetting(shots::Context& ctx) {
  return render_settings(ctx, one_address, "serveraddr=  im.example.com \nserverport=6800\n");
}
std::string check_netsetting(const QImage& shot, const shots::Context& ctx) {
  return check_settings(shot, ctx, false, "");
}
KV_SHOT("netsetting", "network settings on a computer with one address: host and port, no address list",
        render_netsetting, check_netsetting);

// bind_ip must equal one of the strings that two_addresses reports, since the check expects the
// list to stand on exactly that text.
QImage render_netsetting_bind(shots::Context& ctx) {
  return render_settings(ctx, two_addresses, "serveraddr=im.example.com\nserverport=6800\nbind_ip=10.8.0.3\n");
}
std::string check_netsetting_bind(const QImage& shot, const shots::Context& ctx) {
  return check_settings(shot, ctx, true, "10.8.0.3");
}
KV_SHOT("netsetting-bind", "network settings with two addresses: the list shown on the stored local address",
        render_netsetting_bind, check_netsetting_bind);

// Gives the directory a complete profile before the form opens, so that the form can answer from
// local data. The directory is declared before the form and therefore outlives it, which the
// form's raw directory pointer needs.
QImage render_netinfo(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    Tdirectory dir;
    auto* u = new tag_user_data();
    u->uid = 22;
    u->name = u"Bo Chen";
    u->account = u"bo";
    u->present = 1;
    // The record is handed over as a raw pointer and not deleted here; the steps after this one
    // refer to the user by uid 22.
    dir.users.add_or_update(u);
    // The first string holds two MAC addresses as bare hex digits with a blank between them. The
    // memo must split and dash them: 001122AABBCC becomes 00-11-22-AA-BB-CC.
    dir.users.set_profile(22, "001122AABBCC 0A0B0C0D0E0F", "10.0.0.22", 50123, "203.0.113.22", 40001);
    std::unique_ptr<Tfrm_netinfoform> f(create_form<Tfrm_netinfoform>());
    f->directory = &dir;
    // The recorder has to exist before show_user, or a request sent by that call would go
    // uncounted.
    kvtest::PacketRecorder asked;
    f->show_user(22);
    ctx.facts["asked"] = static_cast<int>(asked.count());
    ctx.facts["title"] = f->Caption.get();
    ctx.facts["memo"] = f->mem_netinfo->toPlainText();
    // Samples near the lower right corner, away from where the text begins, to meet the background
    // rather than a letter.
    const QPoint p = f->mem_netinfo->mapTo(f.get(), QPoint(f->mem_netinfo->width() - 30, f->mem_netinfo->height() - 8));
    ctx.facts["memo_x"] = p.x();
    ctx.facts["memo_y"] = p.y();
    return picture_of(f.get());
  });
}
std::string check_netinfo(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["asked"].toInt() != 0) wrong += "a known user's details were asked for\n";
  if (ctx.facts["title"].toString() != QStringLiteral("Network details of Bo Chen (bo)")) wrong += "the title\n";
  const QString memo = ctx.facts["memo"].toString();
  // The four leading blanks belong to the expected text, so the indentation of the MAC lines is
  // checked along with their digits.
  for (const char* part : {"10.0.0.22", "203.0.113.22", "    00-11-22-AA-BB-CC", "    0A-0B-0C-0D-0E-0F"})
    if (!memo.contains(QString::fromLatin1(part))) wrong += std::string("the memo lacks ") + part + "\n";
  wrong += shots::expect_rgb(shot, ctx.facts["memo_x"].toInt(), ctx.facts["memo_y"].toInt(), 255, 255, 225, 4);
  return wrong;
}
KV_SHOT("netinfo", "a colleague's network details: addresses and two MAC addresses on the info colour", render_netinfo,
        check_netinfo);

// Fills a directory with departments, colleagues and clubs and compares the form's captions with
// that directory's own counters.
QImage render_runinfo(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    Tdirectory dir;
    kv_test::fill_directory(dir, {{1, 0, 0, 0, u"Company"}, {2, 1, 1, 0, u"Sales"}, {3, 1, 1, 1, u"Support"}},
                            {{1, u"Ann Lee", 0, 2, 0, {2}},
                             {2, u"Bo Chen", 0, 1, 0, {2}},
                             {3, u"Cy Park", 4, 1, 0, {3}},
                             {4, u"Di Wu", 4, 2, 0, {3}}});
    kv_test::add_three_clubs(dir.clubs);
    std::unique_ptr<Tfrm_runinfoform> f(create_form<Tfrm_runinfoform>());
    f->directory = &dir;
    // Replaces the address lookup with a fixed value, so the last line is the same on every
    // computer.
    f->local_address = [] { return std::string("192.168.1.20"); };
    f->show_info();
    QStringList lines;
    for (TLabel* l : f->lbl_info) lines << l->Caption.get();
    ctx.facts["lines"] = lines;
    // The expected lines are computed from the counters, so a change to the fixture's departments
    // or clubs needs no new numbers here. The order must be that of lbl_info.
    ctx.facts["want"] =
        QStringList{QStringLiteral("Departments: %1").arg(dir.depts.count_visible()),
                    QStringLiteral("Colleagues: %1").arg(dir.users.count_visible_users()),
                    QStringLiteral("Online: %1").arg(dir.users.count_visible_online()),
                    QStringLiteral("Clubs: %1").arg(dir.clubs.count()), QStringLiteral("This computer: 192.168.1.20")};
    // Recorded separately as an anchor: if the counters returned 0, captions and expected lines
    // would still agree, but the check against 4 would fail.
    ctx.facts["users"] = dir.users.count_visible_users();
    return picture_of(f.get());
  });
}
std::string check_runinfo(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  const QStringList lines = ctx.facts["lines"].toStringList(), want = ctx.facts["want"].toStringList();
  // The list comparison covers number, order and text of the lines, so an extra or missing label
  // fails as well.
  if (lines != want) wrong += "the five lines are not " + want.join(", ").toStdString() + "\n";
  if (ctx.facts["users"].toInt() != 4) wrong += "the fixture's four colleagues are not counted\n";
  return wrong;
}
KV_SHOT("runinfo", "run information: the five lines with their values", render_runinfo, check_runinfo);

}  // namespace
}  // namespace kv
