// The history window's tree: the fixed nodes, the departments with their users, the clubs, and
// the finders the selections use.
#include <QPainter>
#include <QPixmap>
#include <QSignalBlocker>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <functional>

#include "client/conversation/history/history_form.h"
#include "client/foundation/langres.h"
#include "client/session/directory.h"

namespace kv {

namespace {
QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }
}  // namespace

// Gives back the record that add_tree_node hung on the item. The pointer is borrowed from
// records_, so it must not be kept beyond the next clear_tree.
const tag_history_node* Tfrm_historymessageform::node_record(QTreeWidgetItem* node) {
  return static_cast<const tag_history_node*>(TTreeView::NodeData(node));
}

// The item holds a bare pointer to the record while records_ owns it. When no item comes back, the
// local unique_ptr frees the record and nothing is left behind in records_.
QTreeWidgetItem* Tfrm_historymessageform::add_tree_node(const QString& text, uint32_t kind, QTreeWidgetItem* parent,
                                                        uint32_t id) {
  auto record = std::make_unique<tag_history_node>();
  record->kind = kind;
  record->id = id;
  QTreeWidgetItem* node = tvw_deptuserlist->ItemsAdd(parent, text, record.get());
  if (node == nullptr) return nullptr;
  // Moving the owner leaves the record at the same address, so the pointer the item already holds
  // stays good as records_ grows.
  records_.push_back(std::move(record));
  set_node_image(node, -1);
  return node;
}

// Takes null, so build_tree can pass on the result of add_tree_node without testing it. A number
// outside 0 to 8 is still stored on the item but takes the icon away.
void Tfrm_historymessageform::set_node_image(QTreeWidgetItem* node, int image) {
  if (node == nullptr) return;
  node->setData(0, Qt::UserRole + 1, image);
  // The images of the kinds: 0 department, 1 a man and 2 a woman (blue and rose, as the default
  // photos), 3 the files, 4 clubs, 5 notices, 6 received, 7 sent, 8 the roots; drawn as small marks
  // of their own colours.
  static const QColor kColours[] = {QColor(90, 130, 190), QColor(60, 120, 210),  QColor(210, 90, 140),
                                    QColor(200, 150, 40), QColor(70, 160, 90),   QColor(200, 80, 60),
                                    QColor(40, 150, 150), QColor(140, 100, 180), QColor(120, 120, 120)};
  if (image < 0 || image > 8) {
    node->setIcon(0, QIcon());
    return;
  }
  QPixmap mark(20, 20);
  // A new QPixmap has undefined contents, so without this fill the corners around the shape could
  // show rubbish.
  mark.fill(Qt::transparent);
  QPainter p(&mark);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setBrush(kColours[image]);
  p.setPen(Qt::NoPen);
  if (image == 1 || image == 2)
    p.drawEllipse(QRect(4, 3, 12, 14));
  else
    p.drawRoundedRect(QRect(3, 4, 14, 12), 3, 3);
  p.end();
  node->setIcon(0, QIcon(mark));
}

// The items go before the records they point to, and the department map and both roots are emptied
// because they would otherwise point at deleted items.
void Tfrm_historymessageform::clear_tree() {
  tvw_deptuserlist->ItemsClear();
  records_.clear();
  dept_nodes_.clear();
  dept_root_ = nullptr;
  club_root_ = nullptr;
}

// The order here is the order of the top rows: colleagues, clubs, files, notices. With clubs
// switched off club_root_ stays null, which add_club_nodes takes as a reason to do nothing.
void Tfrm_historymessageform::build_tree() {
  clear_tree();
  dept_root_ = add_tree_node(text_of("historymessageform_node_01"), kHistColleagues, nullptr);
  set_node_image(dept_root_, 8);
  if (!disable_club) {
    club_root_ = add_tree_node(text_of("historymessageform_node_02"), kHistClubs, nullptr);
    set_node_image(club_root_, 8);
  }
  QTreeWidgetItem* files = add_tree_node(text_of("historymessageform_node_03"), kHistFiles, nullptr);
  set_node_image(files, 3);
  set_node_image(add_tree_node(text_of("historymessageform_node_031"), kHistRecvFiles, files), 6);
  set_node_image(add_tree_node(text_of("historymessageform_node_032"), kHistSentFiles, files), 7);
  set_node_image(add_tree_node(text_of("historymessageform_node_05"), kHistNotices, nullptr), 5);
}

// An early return leaves just the fixed nodes: no directory, a signed-in user who is not in it, or
// one whose first department is not in the list.
void Tfrm_historymessageform::add_dept_nodes() {
  Tdirectory* d = dir();
  if (d == nullptr || dept_root_ == nullptr) return;
  const uint32_t me = own_uid();
  // Held to the end of the walk, because the loops follow raw pointers to the directory's
  // departments, members and users.
  Tread_guard guard(d->lock);
  const tag_user_data* own = d->users.users.count(me) != 0 ? d->users.users.at(me) : nullptr;
  if (own == nullptr) return;
  const uint32_t own_dept = own->memberships.empty() || own->memberships[0] == nullptr ? 0 : own->memberships[0]->did;
  bool own_dept_found = false;
  for (const tag_dept_data* dept : d->depts.depts) own_dept_found |= dept != nullptr && dept->did == own_dept;
  if (!own_dept_found) return;
  for (const tag_dept_data* dept : d->depts.depts) {
    if (dept == nullptr || !d->depts.is_dept_visible(dept)) continue;
    QTreeWidgetItem* parent = nullptr;
    // The parent is looked up among the departments already added by this loop, so a child finds
    // it only if the parent came earlier in the list. A department that names itself as parent is
    // not hung there; with filter_flag set it goes under the root instead.
    if (dept->level == 0) {
      parent = dept_root_;
    } else if (QTreeWidgetItem* up = find_dept_node(dept->pdid); up != nullptr && dept->pdid != dept->did) {
      parent = up;
    } else if (dept->filter_flag != 0) {
      parent = dept_root_;
    }
    QTreeWidgetItem* node = add_tree_node(QString::fromStdU16String(dept->name), kHistDept, parent, dept->did);
    if (node == nullptr) continue;
    set_node_image(node, 0);
    dept_nodes_.emplace(dept->did, node);
    // Members in ascending member order; the signed-in user is not shown. The directory's own
    // lists are only read here.
    std::vector<const tag_deptuser_sub_node*> members(dept->members.begin(), dept->members.end());
    // Null entries sort as position 0 and are skipped below. Equal positions keep the directory's
    // order. Positions 3, 1, 2 for Cai, Ann, Bob give Ann, Bob, Cai.
    std::stable_sort(members.begin(), members.end(),
                     [](const tag_deptuser_sub_node* a, const tag_deptuser_sub_node* b) {
                       return (a != nullptr ? a->position : 0) < (b != nullptr ? b->position : 0);
                     });
    for (const tag_deptuser_sub_node* m : members) {
      if (m == nullptr || m->uid == me) continue;
      auto user = d->users.users.find(m->uid);
      if (user == d->users.users.end() || user->second == nullptr) continue;
      QTreeWidgetItem* u = add_tree_node(QString::fromStdU16String(user->second->name), kHistUser, node, m->uid);
      set_node_image(u, user->second->sex != 0 ? 1 : 2);
    }
  }
}

void Tfrm_historymessageform::add_club_nodes() {
  Tdirectory* d = dir();
  if (d == nullptr || club_root_ == nullptr) return;
  Tread_guard guard(d->lock);
  if (d->clubs.clubs.empty()) return;
  // Both groups appear as soon as there is one club entry, even if one group stays empty; with no
  // clubs neither is made.
  QTreeWidgetItem* own = add_tree_node(text_of("mainform_clubtype1"), kHistClubGroup, club_root_);
  QTreeWidgetItem* other = add_tree_node(text_of("mainform_clubtype2"), kHistClubGroup, club_root_);
  set_node_image(own, 4);
  set_node_image(other, 4);
  const uint32_t me = own_uid();
  for (const auto& [cid, club] : d->clubs.clubs) {
    if (club == nullptr) continue;
    QTreeWidgetItem* node =
        add_tree_node(QString::fromStdU16String(club->name), kHistClub, club->creator == me ? own : other, cid);
    set_node_image(node, 4);
  }
}

void Tfrm_historymessageform::rebuild_tree() {
  // Emptying and filling the tree would otherwise send selection signals while the nodes and
  // records are half built. The blocker lifts itself on return.
  const QSignalBlocker quiet(tvw_deptuserlist);
  build_tree();
  add_dept_nodes();
  if (!disable_club) add_club_nodes();
  // Opens the first two top rows, colleagues and clubs; with clubs switched off the second one is
  // the files node.
  for (int i = 0; i < 2 && i < tvw_deptuserlist->topLevelItemCount(); ++i)
    tvw_deptuserlist->topLevelItem(i)->setExpanded(true);
  tvw_deptuserlist->scrollToTop();
}

QTreeWidgetItem* Tfrm_historymessageform::find_dept_node(uint32_t did) const {
  auto it = dept_nodes_.find(did);
  return it == dept_nodes_.end() ? nullptr : it->second;
}

namespace {
// Walks from top to bottom, children after their parent, and stops at the first match. A user
// shown under two departments is therefore found under the upper one.
QTreeWidgetItem* find_first(QTreeWidget* tree, const std::function<bool(const tag_history_node&)>& match) {
  for (QTreeWidgetItemIterator it(tree); *it != nullptr; ++it) {
    const tag_history_node* r = Tfrm_historymessageform::node_record(*it);
    if (r != nullptr && match(*r)) return *it;
  }
  return nullptr;
}
}  // namespace

QTreeWidgetItem* Tfrm_historymessageform::find_node_by_kind(uint32_t kind) const {
  return find_first(tvw_deptuserlist, [kind](const tag_history_node& r) { return r.kind == kind; });
}

QTreeWidgetItem* Tfrm_historymessageform::find_club_node(uint32_t cid) const {
  // The kind is compared as well as the id, since a user and a club may carry the same number.
  return find_first(tvw_deptuserlist, [cid](const tag_history_node& r) { return r.kind == kHistClub && r.id == cid; });
}

QTreeWidgetItem* Tfrm_historymessageform::find_user_node(uint32_t uid) const {
  return find_first(tvw_deptuserlist, [uid](const tag_history_node& r) { return r.kind == kHistUser && r.id == uid; });
}

}  // namespace kv
