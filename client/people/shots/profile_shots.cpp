// Shots of the profile card in the default skin with the English texts: a colleague's card with a
// private remark and an extended profile, the own card in edit mode, and the own card waiting for
// the kernel after a save.
#include <QCoreApplication>
#include <QDir>
#include <QPainter>

#include <cstring>
#include <memory>

#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/information_form.h"
#include "client/platform/shots.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/session/tests/packet_recorder.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/store/imdb.h"
#include "client/store/sqlite_tables.h"

namespace kv {
namespace {

// Draws a 96 by 96 portrait from two ellipses. The shirt comes first so that the head lies over
// it. The shirt's ellipse runs from y 60 to 126, so the lower edge of the image cuts it at 96 and
// only the shoulders remain.
QImage face(QColor ground, QColor shirt) {
  QImage image(96, 96, QImage::Format_RGB32);
  image.fill(ground);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(shirt);
  p.drawEllipse(QRectF(12, 60, 72, 66));
  p.setBrush(QColor(241, 200, 160));
  p.drawEllipse(QRectF(30, 18, 36, 44));
  return image;
}

// Copies at most size - 1 units and always ends the field with a zero. The size counts char16_t
// units, not bytes, and must be at least 1, since size - 1 would wrap at 0. A field of 8 units
// given "Engineering" keeps "Enginee" and has its zero at index 7. Units after the zero are not
// touched, so the caller clears the record first.
void copy_text(char16_t* field, size_t size, const char16_t* text) {
  std::u16string t(text);
  t.resize(std::min(t.size(), size - 1));
  std::memcpy(field, t.data(), t.size() * sizeof(char16_t));
  field[t.size()] = 0;
}

// A base with photos, a directory of two users in one department, the rights, the local store
// with both users' extended profiles.
struct ProfileFixture {
  // Builds the whole world the card reads, in order: folders before the photos and the store that
  // are written into them, and each object filled before or just as its global pointer is set. The
  // globals point into this fixture, so it has to outlive every form made on it.
  explicit ProfileFixture(const shots::Context& ctx) {
    const std::string root = ctx.fixture_dir.toStdString();
    QDir().mkpath(QString::fromStdString(root + "/program/misc/default"));
    QDir().mkpath(QString::fromStdString(root + "/appdata/photo"));
    base = std::make_unique<Trun_base>(root + "/program", root + "/appdata");
    base->photo_dir = root + "/appdata/photo";
    base->photo_dir_s = base->photo_dir + "/";
    // Uid 7 is the signed-in user and 21 the colleague. render picks its card by the same two
    // numbers, so they must change together.
    base->my_uid = 7;
    g_run_base = base.get();
    face(QColor(200, 220, 190), QColor(150, 60, 60)).save(QString::fromStdString(base->get_photo_path(7, false)));
    face(QColor(176, 196, 222), QColor(60, 90, 140)).save(QString::fromStdString(base->get_photo_path(21, false)));
    auto* root_dept = new tag_dept_data;
    root_dept->did = 1;
    root_dept->name = u"Northwind";
    directory.depts.update_dept(root_dept);
    // The second department hangs under the first through pdid 1, and the parent is entered before
    // its child. Both users join department 10, whose name later appears in the colleague's title.
    auto* dept = new tag_dept_data;
    dept->did = 10;
    dept->pdid = 1;
    dept->name = u"Customer support";
    directory.depts.update_dept(dept);
    const struct {
      uint32_t uid;
      const char16_t *account, *name, *show, *tel, *jobs, *mobile, *remark;
      uint8_t sex;
    } people[] = {
        {7, u"ann", u"Ann Lee", u"Happy to help with any order.", u"+1 555 0100", u"Team lead", u"+1 555 0177", u"", 0},
        {21, u"zoe", u"Zoë Example", u"Back on Monday.", u"+1 555 0101", u"Support engineer", u"+1 555 0199",
         u"Knows the billing system", 0}};
    for (const auto& p : people) {
      auto* u = new tag_user_data;
      u->uid = p.uid;
      u->account = p.account;
      u->name = p.name;
      u->show = p.show;
      u->tel = p.tel;
      u->jobs = p.jobs;
      u->mobile = p.mobile;
      u->remark = p.remark;
      u->sex = p.sex;
      u->status = 0;
      // The membership uses the entry the directory hands back, not u, so nothing here depends on
      // what becomes of u after the call.
      tag_user_data* in = directory.users.add_or_update(u);
      directory.depts.add_membership(10, in->uid, 0);
    }
    directory.permission.set_from_text("111111110000011001001101");
    g_directory = &directory;
    g_vclcommon = &vcl;
    store.open_utf8(root + "/msg.db");
    g_dbx_imdb = &store;
    const struct {
      uint32_t uid;
      int32_t age;
      const char16_t *tel, *jobs, *fax, *mail, *mobile, *birthday, *province, *city, *site, *others;
    } profiles[] = {
        {7, 34, u"+1 555 0100", u"Team lead", u"+1 555 0150", u"ann@example.com", u"+1 555 0177", u"1990-04-12",
         u"Ontario", u"Toronto", u"www.example.com/ann", u"Speaks English and French."},
        {21, 29, u"+1 555 0101", u"Support engineer", u"+1 555 0151", u"zoe@example.com", u"+1 555 0199", u"1995-09-30",
         u"Ontario", u"Ottawa", u"www.example.com/zoe", u"On call every second weekend.\nPrefers e-mail."}};
    for (const auto& p : profiles) {
      tag_user_exte e;
      // Clears the whole record first: copy_text writes only up to its closing zero, and members
      // not set below must not carry stack garbage into the store.
      std::memset(&e, 0, sizeof e);
      e.uid = p.uid;
      e.age = p.age;
      copy_text(e.tel, std::size(e.tel), p.tel);
      copy_text(e.jobs, std::size(e.jobs), p.jobs);
      copy_text(e.fax, std::size(e.fax), p.fax);
      copy_text(e.email, std::size(e.email), p.mail);
      copy_text(e.mobile, std::size(e.mobile), p.mobile);
      copy_text(e.birthday, std::size(e.birthday), p.birthday);
      copy_text(e.province, std::size(e.province), p.province);
      copy_text(e.city, std::size(e.city), p.city);
      copy_text(e.website, std::size(e.website), p.site);
      copy_text(e.others, std::size(e.others), p.others);
      e.extver = 2;
      store.insert(&e, kPartExte);
    }
  }
  // Clears the globals while the objects they point to still exist, because members are destroyed
  // only after this body has run. They then go in reverse order of declaration: the store first
  // and base last.
  ~ProfileFixture() {
    g_dbx_imdb = nullptr;
    g_vclcommon = nullptr;
    g_directory = nullptr;
    g_run_base = nullptr;
  }
  std::unique_ptr<Trun_base> base;
  Tdirectory directory;
  Tfun_vclcommon vcl;
  Tdbx_imdb store;
};

// Chooses the user and the state of the card: kOther shows uid 21, the other two show uid 7, and
// kWaiting also edits a field and presses the save button.
enum class CardShot { kOther, kOwn, kWaiting };

// Makes the card inside the skin and text set-up, brings it into the wanted state and takes its
// picture. The form is gone when check runs, so whatever check needs besides the pixels is written
// to ctx.facts here.
QImage render(shots::Context& ctx, CardShot which) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    ProfileFixture fx(ctx);
    // Declared after the fixture, so the form is destroyed before it and can still reach the
    // globals while it goes.
    std::unique_ptr<Tfrm_informationform> f(create_form<Tfrm_informationform>(0));
    kvtest::PacketRecorder quiet;  // the card's requests go nowhere here
    f->show_user(which == CardShot::kOther ? 21 : 7);
    f->show();
    if (which == CardShot::kWaiting) {
      // The stored city is Toronto, so finding Hamilton later proves that the typed text survived
      // the save and was not replaced by the stored profile.
      f->edt_city->setText(QStringLiteral("Hamilton"));
      f->but_okClick(nullptr);
    }
    // Lets queued layout and paint events run before the picture is taken.
    QCoreApplication::processEvents();
    const QImage image = f->grab().toImage();
    ctx.facts["title"] = f->lbl_tooltips->text();
    // A hidden remark is recorded as an empty string, so the check of the own card passes whether
    // the edit is hidden or merely empty.
    ctx.facts["remark"] = f->edt_remark->isVisible() ? f->edt_remark->text() : QString();
    ctx.facts["sex_combo"] = f->cbb_sex->isVisible();
    ctx.facts["password"] = f->but_changepswd->isVisible();
    ctx.facts["ok"] = f->but_ok->text();
    ctx.facts["ok_enabled"] = f->but_ok->isEnabled();
    ctx.facts["waiting"] = f->waiting();
    ctx.facts["city"] = f->edt_city->text();
    // Two sample points taken from the real place of the fax edit, so they follow a changed
    // layout. For an edit at 100, 50 of 120 by 20, the frame point is 98, 55, just outside the
    // left edge, and the inner point is 217, 60, close to the right end.
    ctx.facts["fax_x"] = f->edt_fax->x() - 2;
    ctx.facts["fax_y"] = f->edt_fax->y() + 5;
    ctx.facts["fax_inner_x"] = f->edt_fax->x() + f->edt_fax->width() - 3;
    ctx.facts["fax_inner_y"] = f->edt_fax->y() + f->edt_fax->height() / 2;
    return image;
  });
}

// Returns an empty string when all is well. Each failure adds its own line instead of returning,
// so one run reports everything that is wrong.
std::string check(const QImage& shot, const shots::Context& ctx, CardShot which) {
  std::string wrong;
  if (shot.size() != QSize(Tfrm_informationform::kClientWidth, Tfrm_informationform::kClientHeight))
    wrong += "the card is not its size\n";
  const QVariantMap& f = ctx.facts;
  if (which == CardShot::kOther) {
    // The title joins the user's name and the department's name from ProfileFixture, so a change
    // to either there must be repeated here.
    if (f["title"].toString() != QStringLiteral("Profile of Zoë Example (Customer support)")) wrong += "wrong title\n";
    if (f["remark"].toString() != QStringLiteral("Knows the billing system")) wrong += "no remark\n";
    if (f["sex_combo"].toBool()) wrong += "the sex is a drop-down on a colleague's card\n";
    if (f["password"].toBool()) wrong += "the password button shows on a colleague's card\n";
    if (f["ok"].toString() != QStringLiteral("OK")) wrong += "OK is not OK\n";
  } else {
    // Both shots of the own card come through here, so a waiting card must still read Save on its
    // button, although the button is disabled.
    if (!f["password"].toBool()) wrong += "no password button on the own card\n";
    if (f["ok"].toString() != QStringLiteral("Save")) wrong += "the own card has no Save\n";
    if (!f["remark"].toString().isEmpty()) wrong += "a remark on the own card\n";
  }
  // Kept apart from the waiting card, whose title is a status text instead of "My profile".
  if (which == CardShot::kOwn) {
    if (!f["sex_combo"].toBool()) wrong += "the own card shows no sex choice\n";
    if (f["title"].toString() != QStringLiteral("My profile")) wrong += "wrong title\n";
    // Editable fields are white.
    wrong += shots::expect_rgb(shot, f["fax_inner_x"].toInt(), f["fax_inner_y"].toInt(), 255, 255, 255, 8);
  }
  if (which == CardShot::kWaiting) {
    if (!f["waiting"].toBool() || f["ok_enabled"].toBool()) wrong += "the card does not wait\n";
    if (f["title"].toString() != QStringLiteral("Saving...")) wrong += "no saving status\n";
    if (f["city"].toString() != QStringLiteral("Hamilton")) wrong += "the typed city is gone\n";
  }
  // Every field has its light-blue frame.
  wrong += shots::expect_rgb(shot, f["fax_x"].toInt(), f["fax_y"].toInt(), 165, 190, 220, 12);
  return wrong;
}

// KV_SHOT takes functions without a CardShot argument, so these wrappers bind it. A render and its
// check must bind the same value, or the picture is judged by another card's rules.
QImage render_other(shots::Context& c) { return render(c, CardShot::kOther); }
QImage render_own(shots::Context& c) { return render(c, CardShot::kOwn); }
QImage render_waiting(shots::Context& c) { return render(c, CardShot::kWaiting); }
std::string check_other(const QImage& s, const shots::Context& c) { return check(s, c, CardShot::kOther); }
std::string check_own(const QImage& s, const shots::Context& c) { return check(s, c, CardShot::kOwn); }
std::string check_waiting(const QImage& s, const shots::Context& c) { return check(s, c, CardShot::kWaiting); }
KV_SHOT("card-other", "a colleague's profile card with a private remark and the extended profile", render_other,
        check_other);
KV_SHOT("card-own", "the own profile card in edit mode", render_own, check_own);
KV_SHOT("card-waiting", "the own profile card waiting for the kernel after a save", render_waiting, check_waiting);

}  // namespace
}  // namespace kv
