// Shots of the contact view's owner-drawn trees from a fixture directory: the organisation tree
// with large avatars and with small icons, and the recent contacts. The rows are painted by the
// same painters the main window's draw handlers call, with the default pictures of misc/default/
// and the default skin's status marks.
#include <QCoreApplication>
#include <QMouseEvent>

#include <map>
#include <memory>
#include <vector>

#include "client/platform/controls.h"
#include "client/platform/shots.h"
#include "client/session/directory.h"
#include "client/shell/shots/contact_directory.h"
#include "client/skin/avatar_cache.h"
#include "client/skin/contact_tree.h"
#include "client/skin/treeview.h"

namespace kv {
namespace {

using kv_test::DeptRow;
using kv_test::UserRow;

// Users: 2 has three unread messages, 5 is hidden (the viewer lacks right 2), 6 is on a phone.
const std::vector<DeptRow> kDepts = {
    {10, 0, 0, 1, u"Demo Company"}, {11, 10, 1, 1, u"Sales"}, {12, 10, 1, 2, u"Support"}, {13, 10, 1, 3, u"Finance"}};
// Fields left out take the defaults of UserRow. User 6 needs the empty {} for its show text to
// reach the last field, terminal_kind 2.
const std::vector<UserRow> kUsers = {
    {1, u"Anna Berg", 0, 0, 0, {10}, u"Working from the office"},
    {2, u"Ben Carter", 0, 1, 3, {11}, u"Back at 3"},
    {3, u"Clara Diaz", 1, 0, 0, {11}},
    {4, u"David Evans", 2, 1, 0, {11}, u"In a meeting"},
    {5, u"Eva Fischer", 3, 0, 0, {11}},
    {6, u"Frank Green", 0, 1, 0, {12}, {}, 2},
    {7, u"Gina Hall", 4, 0, 0, {12}},
    {8, u"Hugo Ito", 4, 1, 0, {13}},
};

// Holds the fixture directory, the pictures and the tree for one shot. paint keeps plain pointers
// to the members beside it and the draw handler keeps this, so the object must stay where it was
// made. The tree is declared after what its handler reads and is therefore destroyed before it.
struct TreeShot {
  Tdirectory dir;
  std::unique_ptr<Tgui_avatarcache> avatars;
  TImageList state_icons{nullptr, 16, 16}, dept_icons{nullptr, 16, 16}, big_phone{nullptr, 16, 16},
      small_phone{nullptr, 10, 10};
  Tcontact_paint paint;
  TkvTreeView tree{nullptr};
  std::map<uint32_t, TTreeNode*> nodes;
  std::vector<TTreeNode*> tail;

  TreeShot(shots::Context& ctx, bool large) {
    kv_test::fill_directory(dir, kDepts, kUsers);
    const QImage marks(ctx.program_folder + QStringLiteral("/themes/default/userstate.png"));
    avatars = std::make_unique<Tgui_avatarcache>(ctx.program_folder.toStdString(), marks);
    avatars->reload(dir.users, ctx.fixture_dir.toStdString());  // no photos: the defaults by sex
    draw_contact_icons(&state_icons, &dept_icons, &big_phone, &small_phone);
    paint.large_avatars = large;
    paint.avatars = avatars.get();
    paint.state_icons = &state_icons;
    paint.dept_icons = &dept_icons;
    paint.big_phone = &big_phone;
    paint.small_phone = &small_phone;
    // The widget is really shown, so it gets its layout and events, but it does not appear on the
    // desktop. processEvents() below lets the pending show and resize events run before rows are
    // added or measured.
    tree.setAttribute(Qt::WA_DontShowOnScreen, true);
    tree.resize(240, 400);
    tree.show();
    QCoreApplication::processEvents();
    tree.ItemHeight = 26;
  }
  // Moves the pointer over a row, as the mouse would.
  void hover(TTreeNode* node) {
    // The whole row's rectangle is used, so the point lies 100 pixels in and at mid-height. Its
    // coordinates are those of the viewport, which is why the event goes there. sendEvent()
    // returns after delivery, so callers can read the hot row straight away.
    const TRect r = node->DisplayRect(false);
    const QPointF at(r.Left + 100, r.Top + r.Height() / 2);
    QMouseEvent move(QEvent::MouseMove, at, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(tree.viewport(), &move);
  }
  // Fills, sorts, sizes and expands the rows, then installs the painter. The order matters to
  // callers: the row positions they measure later depend on the heights and the expansion set
  // here.
  void contact_rows() {
    fill_contact_tree(&tree, dir, 1, 0, nodes, nullptr, &tail);
    {
      // The read lock is held for the sort alone; the draw handler below takes its own when a row
      // is painted.
      Tread_guard g(dir.lock);
      sort_contact_tree(&tree);
    }
    // With large avatars a user row is 38 high, room for a 32-pixel picture with 3 above and
    // below, and a department row is 26.
    for (TTreeNode* n = tree.Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
      n->SetHeight(paint.large_avatars ? (user_of(n) != nullptr ? 38 : 26) : 0);
    tree.FullExpand();
    tree.OnCustomDrawItem = [this](TkvTreeView* t, TTreeNode* n, TCustomDrawState s, bool& d) {
      // False tells the tree that the handler paints the row itself, so the default text is not
      // drawn over it.
      d = false;
      Tread_guard g(dir.lock);
      draw_contact_item(paint, t, n, row_mode(s));
    };
  }
  // Runs before the members are destroyed, so the nodes' data is released while the tree and the
  // directory still exist.
  ~TreeShot() { clear_contact_nodes(&tree); }
};

// Row facts for the checks: where the hot row, the count and two avatars are.
void note_row(shots::Context& ctx, const char* name, TTreeNode* node) {
  // The text rectangle, not the whole row, so the left edge moves with the indent and the checks
  // can add fixed offsets to it. The name "hot" gives hot_left, hot_top and hot_bottom.
  const TRect r = node->DisplayRect(true);
  ctx.facts[QString::fromUtf8(name) + QStringLiteral("_left")] = r.Left;
  ctx.facts[QString::fromUtf8(name) + QStringLiteral("_top")] = r.Top;
  ctx.facts[QString::fromUtf8(name) + QStringLiteral("_bottom")] = r.Bottom;
}

// The pointer is moved before the picture is taken, so the hot fill is in it. The facts are read
// from the live tree because the checks get just the picture and these numbers. copy() gives the
// picture its own pixels, which outlive the tree.
QImage render_contacts(shots::Context& ctx, bool large) {
  TreeShot s(ctx, large);
  s.contact_rows();
  TTreeNode* hot = find_contact_node(&s.tree, kContactNodeUser, 4);
  s.hover(hot);
  note_row(ctx, "hot", hot);
  note_row(ctx, "unread", find_contact_node(&s.tree, kContactNodeUser, 2));
  note_row(ctx, "hidden", find_contact_node(&s.tree, kContactNodeUser, 5));
  note_row(ctx, "online", find_contact_node(&s.tree, kContactNodeUser, 6));
  ctx.facts["hot_is_hot"] = s.tree.Hot() == hot;
  ctx.facts["width"] = s.tree.ClientWidth();
  return s.tree.paint_now().copy();
}

// A fact that was not recorded reads as 0.
int fact(const shots::Context& ctx, const char* k) { return ctx.facts.value(QString::fromUtf8(k)).toInt(); }

// A pixel of the box is the count's blue.
bool has_blue_text(const QImage& shot, int left, int top, int right, int bottom) {
  // The right and bottom edges are left out. One strongly blue pixel is enough; the hot row's fill
  // (185, 215, 250) does not count, since its red and green are far above 90.
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.blue() > 180 && c.red() < 90 && c.green() < 90) return true;
    }
  return false;
}

// The three channels must be exactly equal, so black and white pass as well.
bool grey(const QColor& c) { return c.red() == c.green() && c.green() == c.blue(); }

// Gathers the failures as lines of text instead of stopping at the first; an empty result means
// that the picture passed.
std::string check_contacts(const QImage& shot, const shots::Context& ctx, bool large) {
  std::string wrong;
  if (!ctx.facts.value("hot_is_hot").toBool()) wrong += "the pointer did not make the row hot\n";
  // The hot row's fill, right of its text.
  wrong += shots::expect_rgb(shot, fact(ctx, "width") - 8, fact(ctx, "hot_top") + 4, 185, 215, 250);
  // The unread count "(3)" in blue before the name.
  const int ul = fact(ctx, "unread_left"), ut = fact(ctx, "unread_top"), ub = fact(ctx, "unread_bottom");
  // With large avatars the count starts after 5 pixels of margin, the 32-pixel picture and 5 more:
  // 42. With small icons it starts at 23.
  const int cl = large ? ul + 42 : ul + 23;
  if (!has_blue_text(shot, cl, ut, cl + 24, ub)) wrong += "no blue unread count in the row of Ben Carter\n";
  // The sampled point is 16 pixels into the avatar and 9 below its top: 5 + 16 = 21 and 3 + 9 =
  // 12. The small layout is not sampled for this.
  if (large) {
    // Avatars at (left + 5, top + 3), 32 x 32: the hidden user grey, an online one in colour.
    const QColor hidden = shot.pixelColor(fact(ctx, "hidden_left") + 21, fact(ctx, "hidden_top") + 12);
    const QColor online = shot.pixelColor(fact(ctx, "online_left") + 21, fact(ctx, "online_top") + 12);
    if (!grey(hidden)) wrong += "the hidden user's avatar is not grey: " + shots::rgb_text(shot, fact(ctx, "hidden_left") + 21, fact(ctx, "hidden_top") + 12) + "\n";
    if (grey(online)) wrong += "the online user's avatar is grey\n";
  }
  if (shot.width() != 240 || shot.height() != 400) wrong += "picture is not 240x400\n";
  return wrong;
}

// These wrappers fix the size flag, because the shot entries take functions without that
// parameter.
QImage render_contacts_large(shots::Context& ctx) { return render_contacts(ctx, true); }
QImage render_contacts_small(shots::Context& ctx) { return render_contacts(ctx, false); }
std::string check_contacts_large(const QImage& shot, const shots::Context& ctx) { return check_contacts(shot, ctx, true); }
std::string check_contacts_small(const QImage& shot, const shots::Context& ctx) { return check_contacts(shot, ctx, false); }

KV_SHOT("contacts-large", "contact tree with large avatars: counts, unread, hidden, phone, hot row", render_contacts_large,
        check_contacts_large);
KV_SHOT("contacts-small", "contact tree with small status icons", render_contacts_small, check_contacts_small);

// Builds a flat list instead of the department tree: a row's Data is the user record itself, so
// contact_rows() is not called and the drawing handler is a different one.
QImage render_recent(shots::Context& ctx) {
  TreeShot s(ctx, true);
  s.tree.Indent = 27;
  s.tree.ItemHeight = 38;
  s.tree.Images = &s.state_icons;
  uint32_t stamp = 10;
  // The stamps fall in list order: user 2 gets 10, 6 gets 9, 5 gets 8, 3 gets 7 and 8 gets 6.
  for (uint32_t uid : {2u, 6u, 5u, 3u, 8u}) {
    tag_user_data* u = s.dir.users.find_user(uid);
    u->recent_stamp = stamp--;
    s.tree.Items()->AddObject(nullptr, QString::fromStdU16String(u->name) + QStringLiteral("           "), u);
  }
  sort_recent_tree(&s.tree);
  s.tree.OnCustomDrawItem = [&s](TkvTreeView* t, TTreeNode* n, TCustomDrawState st, bool& d) {
    d = false;
    const int mode = row_mode(st);
    // The painter is given the text colour: blue for a selected row, red for a hot one, black
    // otherwise.
    const TColor colour = mode == kRowSelected ? RGB(0, 0, 255) : (mode == kRowHot ? RGB(255, 0, 0) : RGB(0, 0, 0));
    Tread_guard g(s.dir.lock);
    draw_recent_item(s.paint, colour, t, n, mode);
  };
  TTreeNode* hot = find_recent_node(&s.tree, 3);
  s.hover(hot);
  const TRect r = hot->DisplayRect(false);
  ctx.facts["hot_top"] = r.Top;
  ctx.facts["first"] = static_cast<int>(static_cast<tag_user_data*>(s.tree.Items()->GetFirstNode()->Data)->uid);
  ctx.facts["width"] = s.tree.ClientWidth();
  const TRect hidden = find_recent_node(&s.tree, 5)->DisplayRect(false);
  ctx.facts["hidden_top"] = hidden.Top;
  // Taken before the rows are cleared. Clearing them here also means that the destructor's
  // clear_contact_nodes() finds no rows whose Data is a user record.
  const QImage shot = s.tree.paint_now().copy();
  s.tree.Items()->Clear();  // the recent rows carry the user records themselves
  return shot;
}

// Uses the facts of the live list for the order and the row tops. The grey sample at (23, top +
// 13) is 16 pixels into the avatar and 9 below its top, the same spot as in check_contacts().
std::string check_recent(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (fact(ctx, "first") != 2) wrong += "the user with unread messages is not first\n";
  wrong += shots::expect_rgb(shot, fact(ctx, "width") - 8, fact(ctx, "hot_top") + 4, 185, 215, 250);
  // The hidden user without unread messages: grey avatar at (7, top + 4).
  if (!grey(shot.pixelColor(23, fact(ctx, "hidden_top") + 13))) wrong += "the hidden recent contact is not grey\n";
  if (shot.width() != 240 || shot.height() != 400) wrong += "picture is not 240x400\n";
  return wrong;
}

KV_SHOT("recent", "recent contacts: unread first, then the most recent", render_recent, check_recent);

}  // namespace
}  // namespace kv
