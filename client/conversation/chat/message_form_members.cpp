// The chat window's member tree: a club's owner and members under two roots, the multi-party
// window's departments, contact groups and users with tri-state check boxes, the sort order, the
// drawing of the rows, select-all and the member menu.
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/message_form.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/message_numbers.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/skin/check_states.h"

namespace kv {

using namespace chat_form;

namespace {

// Shared by paint, which moves the row's content right by this much, and by TMemberMouse, which
// tests clicks against it, so the drawn box and the clickable strip change together. The box
// itself takes pixels 3 to 16 of the strip.
constexpr int kCheckStrip = 22;  // the click strip of a check box, from the row's left edge
constexpr int kRowTextLeft = 24;

// A TColor holds red in its lowest byte, the reverse of the usual hex colour order: 0xFAD7B9
// becomes red 185, green 215, blue 250, a light blue.
QColor rgb_of(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// These three readers and add_node share one convention: kind, check state and id live in item
// data of column 0. The check state is 0 for unchecked, 1 for partly and 2 for checked.
int kind_of(const QTreeWidgetItem* n) { return n->data(0, Tfrm_messageform::kNodeKindRole).toInt(); }
int check_of(const QTreeWidgetItem* n) { return n->data(0, Tfrm_messageform::kCheckRole).toInt(); }
uint32_t id_of(const QTreeWidgetItem* n) { return n->data(0, Qt::UserRole).toUInt(); }

// Creates a row with its id, kind and an unchecked box. A null parent puts the row at the top
// level. The multi-party fills rely on finish_multi_fill to check the rows afterwards.
QTreeWidgetItem* add_node(TTreeView* tree, QTreeWidgetItem* parent, const QString& text, uint32_t id, int kind) {
  QTreeWidgetItem* n = tree->ItemsAdd(parent, text);
  n->setData(0, Qt::UserRole, id);
  n->setData(0, Tfrm_messageform::kNodeKindRole, kind);
  n->setData(0, Tfrm_messageform::kCheckRole, 0);
  return n;
}

// The row of a member: state dot, name and (club) department; roots, departments and groups with
// their counts; check boxes in the multi-party window.
class TMemberDelegate : public QStyledItemDelegate {
 public:
  TMemberDelegate(Tfrm_messageform* form) : QStyledItemDelegate(form), form_(form) {}

  // Names, states, colours and department counts are looked up in the directory at each paint, so
  // a change there shows after a plain viewport update without rebuilding the tree. The item's own
  // text serves when the lookup finds nothing.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QTreeWidgetItem* n = form_->tvw_msgformlist->itemFromIndex(index);
    if (n == nullptr) return;
    // Paired with restore at the end: the pen, brush and bold font set below must not reach the
    // next row, which is drawn with the same painter.
    p->save();
    const QRect row = option.rect;
    const bool selected = (option.state & QStyle::State_Selected) != 0 || (option.state & QStyle::State_HasFocus) != 0;
    const bool hot = (option.state & QStyle::State_MouseOver) != 0;
    if (selected || hot) {
      p->fillRect(row, rgb_of(0xFAD7B9));
      p->setPen(rgb_of(0xD7B996));
      p->drawRect(row.adjusted(0, 0, -1, -1));
    }
    const bool multi = form_->kind == Tfrm_messageform::kMulti;
    int left = row.left();
    if (multi) {
      draw_check(p, QRect(left + 3, row.top() + (row.height() - 14) / 2, 14, 14), check_of(n));
      // Dot and text are placed from this shifted edge, so rows outside the multi-party window
      // start 22 pixels further left.
      left += kCheckStrip;
    }
    QString text = n->text(0);
    QColor colour(Qt::black);
    const int kind = kind_of(n);
    int text_left = left + 4;
    if (kind == Tfrm_messageform::kNodeUser) {
      // State 4, the grey dot, stands until the directory supplies a status, so a user it does not
      // know is drawn as offline.
      int state = 4;
      QString name = text, dept;
      if (g_directory != nullptr) {
        Tread_guard g(g_directory->lock);
        if (const tag_user_data* u = g_directory->users.find_user(id_of(n))) {
          state = u->status;
          // Without permission 2, state 3 is drawn as 4, so the row turns grey instead of amber.
          if (state == 3 && !g_directory->permission.has(2)) state = 4;
          // The remark replaces the name only when the option is on and the user has one; an empty
          // remark falls back to the name.
          const bool remark = g_optiondata != nullptr && g_optiondata->read_bool("view", "display_remark", false);
          name = QString::fromStdU16String(remark && !u->remark.empty() ? u->remark : u->name);
          if (const tag_dept_data* d = g_directory->depts.find_dept(u->main_dept()))
            dept = QString::fromStdU16String(d->name);
          // A tcolor of 0 means no colour of its own and leaves the text black, so a user cannot
          // be given pure black as a distinct colour; the result is the same.
          if (u->tcolor != 0) colour = rgb_of(u->tcolor);
        }
      }
      draw_state(p, QRect(left + 4, row.top() + (row.height() - 12) / 2, 12, 12), state);
      // Outside the multi-party window the main department follows the name in full-width
      // brackets. In the multi-party window, or when no department is found, the name stands
      // alone.
      text = !multi && !dept.isEmpty() ? QStringLiteral("%1\uFF08%2\uFF09").arg(name, dept) : name;
      text_left = left + kRowTextLeft - 2;
    } else if (kind == Tfrm_messageform::kNodeDept) {
      // Both numbers are the directory's own, not a count of the rows below, so they can differ
      // from what the tree shows: the multi-party fills leave the sender out of the rows. With 3
      // of 12 online the text ends in (3/12).
      uint32_t online = 0, members = 0;
      if (g_directory != nullptr) {
        Tread_guard g(g_directory->lock);
        if (const tag_dept_data* d = g_directory->depts.find_dept(id_of(n))) {
          online = d->online_count;
          members = d->member_count;
          if (d->tcolor != 0) colour = rgb_of(d->tcolor);
        }
      }
      text = QStringLiteral("%1(%2/%3)").arg(text).arg(online).arg(members);
    } else if (kind == Tfrm_messageform::kNodeGroup) {
      text = QStringLiteral("%1 ( %2 )").arg(text).arg(n->childCount());
    } else {
      text = QStringLiteral("%1(%2)").arg(text).arg(n->childCount());
      QFont bold = option.font;
      // The bold font has to be set before the text is drawn below, because the eliding there
      // measures with the painter's current font.
      bold.setBold(true);
      p->setFont(bold);
    }
    p->setPen(colour);
    // The width left after the box and dot limits the text; a longer one is cut with an ellipsis
    // at the right.
    const QRect text_rect(text_left, row.top(), row.right() - text_left, row.height());
    p->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                p->fontMetrics().elidedText(text, Qt::ElideRight, text_rect.width()));
    p->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize s = QStyledItemDelegate::sizeHint(option, index);
    // A fixed height keeps rows even whatever the font: in 24 pixels the 14-pixel box gets 5 above
    // and below, the 12-pixel dot 6.
    s.setHeight(24);
    return s;
  }

 private:
  // A state dot: green online, amber away or busy, grey offline.
  static void draw_state(QPainter* p, const QRect& r, int state) {
    // Indexed by the state, with 1 and 3 sharing amber. The clamp below keeps odd values inside
    // the table: -1 is drawn as 0 and 9 as 4.
    static const QColor kColours[5] = {QColor(56, 168, 72), QColor(232, 160, 32), QColor(208, 72, 56),
                                       QColor(232, 160, 32), QColor(170, 170, 170)};
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setPen(Qt::NoPen);
    p->setBrush(kColours[std::clamp(state, 0, 4)]);
    p->drawEllipse(r);
    p->setRenderHint(QPainter::Antialiasing, false);
  }
  // A check box: empty, partly (a filled square) or checked (a tick).
  static void draw_check(QPainter* p, const QRect& r, int state) {
    p->setPen(QColor(112, 132, 160));
    p->setBrush(Qt::white);
    // An outline drawn with a one-pixel pen reaches one pixel beyond the rectangle's size, so the
    // rectangle is shrunk by one to cover exactly 14 by 14.
    p->drawRect(r.adjusted(0, 0, -1, -1));
    if (state == 1) {
      p->fillRect(r.adjusted(4, 4, -4, -4), QColor(52, 120, 196));
    } else if (state == 2) {
      QPen pen(QColor(52, 120, 196), 2);
      p->setPen(pen);
      // The two strokes share the point at left + 6, bottom - 3, which is the tick's lower corner.
      p->drawLine(r.left() + 3, r.center().y(), r.left() + 6, r.bottom() - 3);
      p->drawLine(r.left() + 6, r.bottom() - 3, r.right() - 3, r.top() + 3);
    }
  }

  Tfrm_messageform* form_;
};

// Clicks on the tree: a check box toggles its node, elsewhere a node opens or closes.
class TMemberMouse : public QObject {
 public:
  explicit TMemberMouse(Tfrm_messageform* form) : QObject(form), form_(form) {}
  // Returning true swallows the press, so toggling a box does not also change the current row.
  // Other presses pass on to the tree, and windows other than the multi-party one are left
  // entirely to it.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonPress) return false;
    auto* e = static_cast<QMouseEvent*>(event);
    if (e->button() != Qt::LeftButton || form_->kind != Tfrm_messageform::kMulti) return false;
    QTreeWidgetItem* n = form_->tvw_msgformlist->itemAt(e->position().toPoint());
    if (n == nullptr) return false;
    // The item's rectangle begins after its indentation, as the rectangle given to paint does, so
    // the strip moves right with the depth of the node. For a row starting at x 28, presses at 28
    // to 49 toggle it.
    const QRect r = form_->tvw_msgformlist->visualItemRect(n);
    const int x = static_cast<int>(e->position().x());
    if (x >= r.left() && x < r.left() + kCheckStrip) {
      form_->toggle_member_check(n);
      return true;
    }
    return false;
  }

 private:
  Tfrm_messageform* form_;
};

// Whether user node a goes after user node b (see sort_member_tree).
bool goes_after(const tag_user_data& a, const tag_user_data& b, uint32_t online_limit) {
  // The order is compared as a signed number, so a stored 0xFFFFFFFF counts as -1 and sorts before
  // 0.
  const auto ia = static_cast<int32_t>(a.order), ib = static_cast<int32_t>(b.order);
  if (a.status == b.status) return ia > ib;
  // Status decides only when one side is offline (4) or stands at the limit; otherwise the order
  // decides. With a limit of 3, status 0 with order 5 goes after status 2 with order 1, but status
  // 4 goes after status 0 whatever their orders are.
  if (a.status == 4 || b.status == 4 || a.status == online_limit || b.status == online_limit)
    return a.status > b.status;
  return ia > ib;
}

}  // namespace

// Meant to run once per form: the connections made here add up, so a second call would run the
// menu and double-click handlers twice.
void Tfrm_messageform::install_member_tree() {
  tvw_msgformlist->setIndentation(14);
  // The indentation of a selected row takes the row's own fill.
  QPalette palette = tvw_msgformlist->palette();
  palette.setColor(QPalette::Highlight, rgb_of(0xFAD7B9));
  tvw_msgformlist->setPalette(palette);
  // The view does not take ownership of a delegate; the form, as its parent, deletes it. The mouse
  // filter below is owned the same way.
  tvw_msgformlist->setItemDelegate(new TMemberDelegate(this));
  // Mouse events of an item view arrive at its viewport, and itemAt expects viewport coordinates,
  // so the filter sits there and not on the tree.
  tvw_msgformlist->viewport()->installEventFilter(new TMemberMouse(this));
  tvw_msgformlist->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(tvw_msgformlist, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QTreeWidgetItem* n = tvw_msgformlist->itemAt(at);
    if (n == nullptr || kind_of(n) != kNodeUser || (kind != kClub && kind != kMulti)) return;
    // The menu's commands act on selected_member, which reads the current item, so the row under
    // the pointer must become current before the menu opens.
    tvw_msgformlist->setCurrentItem(n);
    const bool online = !offline;
    // Both sending commands need a connection; the information and history items are left as they
    // are while offline.
    mmu_sendmsgx->Enabled = online;
    mmu_sendfilesx->Enabled = online;
    // Hidden anew at each opening, so an earlier change to these items does not bring them into
    // this menu.
    for (TMenuItem* hidden : {mmu_adduser, mmu_deluser, mmu_disbandclub, mmu_exitclub}) hidden->Visible = false;
    const QPoint global = tvw_msgformlist->viewport()->mapToGlobal(at);
    ppm_clubuser->Popup(global.x(), global.y());
  });
  QObject::connect(tvw_msgformlist, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* n, int) {
    if (n != nullptr && kind_of(n) == kNodeUser) member_menu_click(1);
  });
  for (TMenuItem* item : {mmu_sendmsgx, mmu_sendfilesx, mmu_viewinfox, mmu_viewtalkhisx})
    item->OnClick = [this, item](TObject*) { member_menu_click(item->Tag); };
  lbl_selecttype->OnClick = [this](TObject*) {
    // The flag decides the new state, not the boxes as they stand: after single boxes were changed
    // by hand, a click still sets the whole tree to one value.
    select_all = !select_all;
    set_all_checks(select_all ? 2 : 0);
  };
  // A link's look: blue and underlined under the pointer, one pixel down and right while pressed.
  lbl_selecttype->setCursor(Qt::PointingHandCursor);
  // Copied into both hover handlers, since it must outlive this function. The normal colour is
  // read from the form's palette, because the label's own palette holds blue while hot.
  auto link_look = [this](bool hot) {
    QFont f = lbl_selecttype->font();
    f.setUnderline(hot);
    lbl_selecttype->setFont(f);
    QPalette p = lbl_selecttype->palette();
    p.setColor(QPalette::WindowText, hot ? QColor(0, 0, 255) : this->palette().color(QPalette::WindowText));
    lbl_selecttype->setPalette(p);
  };
  lbl_selecttype->OnMouseEnter = [link_look](TObject*) { link_look(true); };
  lbl_selecttype->OnMouseLeave = [link_look](TObject*) { link_look(false); };
  lbl_selecttype->OnMouseDown = [this](TObject*, TMouseButton b, TShiftState, int, int) {
    // The flag pairs each shift with one shift back. Without it a repeated press, or a release
    // that had no press, would make the label drift by a pixel.
    if (b != mbLeft || select_pressed_) return;
    select_pressed_ = true;
    lbl_selecttype->move(lbl_selecttype->x() + 1, lbl_selecttype->y() + 1);
  };
  lbl_selecttype->OnMouseUp = [this](TObject*, TMouseButton b, TShiftState, int, int) {
    if (b != mbLeft || !select_pressed_) return;
    select_pressed_ = false;
    lbl_selecttype->move(lbl_selecttype->x() - 1, lbl_selecttype->y() - 1);
  };
}

// Counts rows, not people: a user shown under two departments counts twice.
int Tfrm_messageform::member_count() const {
  int n = 0;
  for (QTreeWidgetItemIterator it(tvw_msgformlist); *it != nullptr; ++it)
    if (kind_of(*it) == kNodeUser) ++n;
  return n;
}

// Returns 0 when nothing is current or the current row is a root, department or group, which
// callers treat as no member.
uint32_t Tfrm_messageform::selected_member() const {
  QTreeWidgetItem* n = tvw_msgformlist->currentItem();
  return n != nullptr && kind_of(n) == kNodeUser ? id_of(n) : 0;
}

// Dispatches on the menu item's Tag; a double click comes here as tag 1. Tags without a case, such
// as 3, do nothing.
void Tfrm_messageform::member_menu_click(int tag) {
  const uint32_t uid = selected_member();
  if (uid == 0) return;
  switch (tag) {
    case 1:
    case 2: {
      // Both tags open the chat with the user first; tag 2 then goes on to that window's file
      // command. The result may be null, in which case tag 2 stops here too.
      Tfrm_messageform* f = g_message_dispatcher != nullptr ? g_message_dispatcher->open_user_unread(uid, 0) : nullptr;
      if (tag == 2 && f != nullptr) {
        f->send_file_command();
        f->raise();
        f->activateWindow();
      }
      break;
    }
    case 4:
      if (owner_window != 0) KVM_VIEW_INFORMATION.post(owner_window, uid);
      break;
    case 5:
      main_host().open_history(uid, 0);
      break;
    default:
      break;
  }
}

// ---- fills ------------------------------------------------------------------------------------------

void Tfrm_messageform::fill_club_member_tree() {
  if (kind != kClub) return;
  // Cleared before the directory and club are looked up, so a failed lookup leaves an empty tree
  // instead of the previous members.
  clear_member_tree();
  if (g_directory == nullptr) return;
  {
    // The block ends this guard before sort_member_tree below takes the lock for itself.
    Tread_guard g(g_directory->lock);
    const tag_ui_clubdata* c = club();
    if (c == nullptr) return;
    QTreeWidgetItem* owner = add_node(tvw_msgformlist, nullptr, lang_text("messageform_tvw_node1"), 0, kNodeRoot);
    QTreeWidgetItem* others = add_node(tvw_msgformlist, nullptr, lang_text("messageform_tvw_node2"), 0, kNodeRoot);
    for (uint32_t uid : c->members) {
      const tag_user_data* u = g_directory->users.find_user(uid);
      // A member missing from the directory gets no row, so the roots' numbers, which count child
      // rows, leave him out as well.
      if (u == nullptr) continue;
      add_node(tvw_msgformlist, uid == c->creator ? owner : others, QString::fromStdU16String(u->name), uid, kNodeUser);
    }
  }
  tvw_msgformlist->expandAll();
  sort_member_tree();
  tvw_msgformlist->Perform(WM_HSCROLL, SB_LEFT, 0);
}

// The common end of the multi-party fills, run after their guard is released. It opens the top
// level, sorts, then checks everything, so each fill starts with all listed users selected.
// Checking must come after the rows exist, as add_node leaves them unchecked.
void Tfrm_messageform::finish_multi_fill() {
  tvw_msgformlist->expandToDepth(0);
  sort_member_tree();
  set_all_checks(2);
  tvw_msgformlist->Perform(WM_HSCROLL, SB_LEFT, 0);
}

// Lists the club's members flat, with no parent row. An unknown club still goes through
// finish_multi_fill and leaves an empty tree.
void Tfrm_messageform::show_club_members(uint32_t cid) {
  if (kind != kMulti) return;
  clear_member_tree();
  const uint32_t me = own_uid();  // the sender: never among his own recipients
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_ui_clubdata* c = g_directory->clubs.find_club(cid))
      for (uint32_t uid : c->members)
        if (const tag_user_data* u = g_directory->users.find_user(uid); u != nullptr && uid != me)
          add_node(tvw_msgformlist, nullptr, QString::fromStdU16String(u->name), uid, kNodeUser);
  }
  finish_multi_fill();
}

// Shows the department's direct members only; its sub-departments are not walked.
void Tfrm_messageform::show_dept_members(uint32_t did) {
  if (kind != kMulti) return;
  clear_member_tree();
  const uint32_t me = own_uid();  // the sender: never among his own recipients
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_dept_data* d = g_directory->depts.find_dept(did)) {
      QTreeWidgetItem* root = add_node(tvw_msgformlist, nullptr, QString::fromStdU16String(d->name), did, kNodeDept);
      for (const tag_deptuser_sub_node* m : d->members)
        if (const tag_user_data* u = g_directory->users.find_user(m->uid); u != nullptr && m->uid != me)
          add_node(tvw_msgformlist, root, QString::fromStdU16String(u->name), m->uid, kNodeUser);
    }
  }
  finish_multi_fill();
}

void Tfrm_messageform::show_group_members(uint32_t gid) {
  if (kind != kMulti) return;
  clear_member_tree();
  const uint32_t me = own_uid();  // the sender: never among his own recipients
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_group_data* grp = g_directory->groups.find_group(gid)) {
      // The group's number is drawn from its child rows, so the sender and users missing from the
      // directory are not counted in it.
      QTreeWidgetItem* root =
          add_node(tvw_msgformlist, nullptr, QString::fromStdU16String(grp->gname), gid, kNodeGroup);
      for (uint32_t uid : grp->uids)
        if (const tag_user_data* u = g_directory->users.find_user(uid); u != nullptr && uid != me)
          add_node(tvw_msgformlist, root, QString::fromStdU16String(u->name), uid, kNodeUser);
    }
  }
  finish_multi_fill();
}

void Tfrm_messageform::show_dept_tree() {
  if (kind != kMulti) return;
  clear_member_tree();
  const uint32_t me = own_uid();  // the sender: never among his own recipients
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    // Maps a department id to its row so that later departments can find their parent.
    std::map<uint32_t, QTreeWidgetItem*> nodes;
    // Parents come before their children in the directory's order; a department whose parent is
    // not (yet) there stands at the top.
    for (const tag_dept_data* d : g_directory->depts.depts) {
      // A skipped department is not entered in the map either, so a visible child of it goes to
      // the top level.
      if (d == nullptr || !g_directory->depts.is_dept_visible(d)) continue;
      const auto parent = nodes.find(d->pdid);
      // With departments 1 (parent 0), 2 (parent 1) and 3 (parent 9, not listed), 2 goes under 1
      // while 1 and 3 stand at the top.
      QTreeWidgetItem* n = add_node(tvw_msgformlist, parent != nodes.end() ? parent->second : nullptr,
                                    QString::fromStdU16String(d->name), d->did, kNodeDept);
      nodes[d->did] = n;
      for (const tag_deptuser_sub_node* m : d->members)
        if (const tag_user_data* u = g_directory->users.find_user(m->uid); u != nullptr && m->uid != me)
          add_node(tvw_msgformlist, n, QString::fromStdU16String(u->name), m->uid, kNodeUser);
    }
  }
  finish_multi_fill();
}

// Brings one user's rows under departments into line with his memberships without refilling the
// tree, which would lose the checks. Returns false, touching nothing, when the user is unknown or
// gone; true does not mean that a row changed.
bool Tfrm_messageform::sync_member_rows(uint32_t uid) {
  if (g_directory == nullptr) return false;
  Tread_guard g(g_directory->lock);
  const tag_user_data* u = g_directory->users.find_user(uid);
  if (u == nullptr || u->gone) return false;
  std::set<uint32_t> dids;
  for (const tag_deptuser_sub_node* m : u->memberships) dids.insert(m->did);
  // Rows are collected first and deleted after the walk, because deleting an item under the
  // running iterator would leave it on freed memory.
  std::vector<QTreeWidgetItem*> stale;
  std::set<uint32_t> shown;
  std::vector<QTreeWidgetItem*> dept_rows;
  for (QTreeWidgetItemIterator it(tvw_msgformlist); *it != nullptr; ++it) {
    QTreeWidgetItem* n = *it;
    if (kind_of(n) == kNodeDept) dept_rows.push_back(n);
    if (kind_of(n) != kNodeUser || id_of(n) != uid) continue;
    QTreeWidgetItem* parent = n->parent();
    if (parent == nullptr || kind_of(parent) != kNodeDept) continue;  // a club's or a group's row stays
    // A row is stale when the user has left its department, or when an earlier row already stands
    // there. For memberships 4 and 7 and rows under 4, 4 and 9, the second row under 4 and the one
    // under 9 go, and 7 gets a new row below.
    if (dids.count(id_of(parent)) == 0 || !shown.insert(id_of(parent)).second) stale.push_back(n);
  }
  // Deleting an item also takes it out of the tree. Only user rows are deleted, so the pointers in
  // dept_rows stay valid.
  for (QTreeWidgetItem* n : stale) delete n;
  int check = 0;
  for (QTreeWidgetItem* d : dept_rows) {
    if (uid == own_uid()) break;  // the sender is never among his own recipients
    if (dids.count(id_of(d)) == 0 || shown.count(id_of(d)) != 0) continue;
    QTreeWidgetItem* n = add_node(tvw_msgformlist, d, QString::fromStdU16String(u->name), uid, kNodeUser);
    check = d->data(0, kCheckRole).toInt();
    // A partly checked department gets an unchecked row. Adding a row this way keeps a 0, 1 or 2
    // above it true, so the parents need no new tally.
    n->setData(0, kCheckRole, check == 2 ? 2 : 0);  // a checked department checks its new member
    shown.insert(id_of(d));
  }
  // Repaints even when no row moved, since the delegate draws the user's name and state from the
  // directory.
  tvw_msgformlist->viewport()->update();
  return true;
}

// ---- order and checks -------------------------------------------------------------------------------

void Tfrm_messageform::sort_member_tree() {
  if (g_directory == nullptr) return;
  // Held through the whole sort because each comparison looks up two users in the directory.
  Tread_guard g(g_directory->lock);
  const uint32_t limit = g_directory->permission.online_limit();
  std::function<void(QTreeWidgetItem*)> sort_children = [&](QTreeWidgetItem* parent) {
    QList<QTreeWidgetItem*> children = parent->takeChildren();
    std::vector<QTreeWidgetItem*> users, rest;
    for (QTreeWidgetItem* c : children) (kind_of(c) == kNodeUser ? users : rest).push_back(c);
    std::stable_sort(users.begin(), users.end(), [&](QTreeWidgetItem* a, QTreeWidgetItem* b) {
      const tag_user_data* ua = g_directory->users.find_user(id_of(a));
      const tag_user_data* ub = g_directory->users.find_user(id_of(b));
      if (ua == nullptr || ub == nullptr) return false;
      // The arguments are swapped on purpose: a comes first when b goes after a. Ties return false
      // both ways, and the stable sort then keeps the present order.
      return goes_after(*ub, *ua, limit);
    });
    // Users first, then the sub-departments in their own order.
    for (QTreeWidgetItem* c : users) parent->addChild(c);
    for (QTreeWidgetItem* c : rest) {
      // The department is put back before its own children are sorted, so the recursion works on a
      // node that is in the tree again.
      parent->addChild(c);
      sort_children(c);
    }
  };
  for (int i = 0; i < tvw_msgformlist->topLevelItemCount(); ++i) {
    QTreeWidgetItem* top = tvw_msgformlist->topLevelItem(i);
    // Read before the children are taken out and set again once they are back, so a sort after a
    // state change does not open or close the top rows.
    const bool open = top->isExpanded();
    sort_children(top);
    top->setExpanded(open);
  }
  if (kind == kClub) tvw_msgformlist->expandAll();
}

// Sets the node and everything below it. It neither updates the parents nor repaints; the callers
// do both where needed.
void Tfrm_messageform::set_member_check(QTreeWidgetItem* node, int state) {
  node->setData(0, kCheckRole, state);
  for (int i = 0; i < node->childCount(); ++i) set_member_check(node->child(i), state);
}

void Tfrm_messageform::toggle_member_check(QTreeWidgetItem* node) {
  if (node == nullptr) return;
  set_member_check(node, toggled_check_state(check_of(node)));
  // Goes from the nearest parent up to the root, because each parent's state is worked out from
  // children that must already be up to date.
  for (QTreeWidgetItem* p = node->parent(); p != nullptr; p = p->parent()) {
    int tally[3] = {0, 0, 0};
    for (int i = 0; i < p->childCount(); ++i)
      ++tally[check_of(p->child(i)) == 2 ? 2 : check_of(p->child(i)) == 0 ? 0 : 1];
    // The counts are passed as checked, partly, unchecked. Children with states 2, 2 and 0 give a
    // tally of {1, 0, 2} and a call with 2, 0, 1.
    p->setData(0, kCheckRole, check_state_from_children(tally[2], tally[1], tally[0]));
  }
  tvw_msgformlist->viewport()->update();
}

// Needs no tally of the parents, since each top row and its whole subtree receive the same state.
void Tfrm_messageform::set_all_checks(int state) {
  for (int i = 0; i < tvw_msgformlist->topLevelItemCount(); ++i)
    set_member_check(tvw_msgformlist->topLevelItem(i), state);
  tvw_msgformlist->viewport()->update();
}

}  // namespace kv
