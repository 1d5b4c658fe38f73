/*
 * Builds, orders, searches and paints the organisation tree and the flat tree of recent contacts,
 * and draws the icon strips both use. Rows of the organisation tree own a small tag_contact_node
 * that points at a directory record; rows of the recent tree point straight at the user record, so
 * user_of() and dept_of() do not suit them. fill_contact_tree() makes the rows without text and
 * notes each member's position, sort_contact_tree() orders siblings by it, and draw_contact_item()
 * reads the record afresh at each paint. Since records are borrowed, a row has to be deleted
 * before its record is freed.
 */
#include "client/skin/contact_tree.h"

#include <QPainter>

#include <algorithm>
#include <cstdlib>

#include "client/platform/controls.h"
#include "client/session/directory.h"
#include "client/skin/avatar_cache.h"

namespace kv {

// Null for a department row and for a row without data, so callers can test the result instead of
// the kind.
tag_user_data* user_of(const TTreeNode* node) {
  const tag_contact_node* c = contact_of(node);
  return c != nullptr && c->kind == kContactNodeUser ? static_cast<tag_user_data*>(c->record) : nullptr;
}

// The same kind value also marks contact groups, so the caller has to know which tree the node
// comes from before trusting the record's type.
tag_dept_data* dept_of(const TTreeNode* node) {
  const tag_contact_node* c = contact_of(node);
  return c != nullptr && c->kind == kContactNodeDept ? static_cast<tag_dept_data*>(c->record) : nullptr;
}

namespace {

// Frees the node data of a whole subtree but leaves the directory records alone. Data is set to
// null so that a later look at the node, before it is deleted, finds no dangling pointer.
void free_data(TTreeNode* node) {
  for (int i = 0; i < node->Count(); ++i) free_data(node->Item(i));
  delete contact_of(node);
  node->Data = nullptr;
}

}  // namespace

void clear_contact_nodes(TkvTreeView* tree) {
  TTreeNodes* nodes = tree->Items();
  // The data is reached through the nodes, so it has to be freed before Clear() drops them.
  for (const auto& root : nodes->roots()) free_data(root.get());
  nodes->Clear();
}

void delete_contact_node(TTreeNode* node) {
  if (node == nullptr) return;
  free_data(node);
  node->Delete();
}

// Walks the tree with an explicit stack and collects first, deleting afterwards, because a
// deletion during the walk could leave freed nodes on the stack. The result counts the topmost
// rows removed, not the rows that went with them.
size_t delete_gone_nodes(TkvTreeView* tree) {
  std::vector<TTreeNode*> rows;
  std::vector<TTreeNode*> open;
  for (const auto& root : tree->Items()->roots()) open.push_back(root.get());
  while (!open.empty()) {
    TTreeNode* n = open.back();
    open.pop_back();
    const tag_user_data* u = user_of(n);
    const tag_dept_data* d = dept_of(n);
    if ((u != nullptr && u->gone) || (d != nullptr && d->gone)) {
      // Not descending here also keeps a gone child of a gone department off the list; otherwise
      // it would be deleted twice.
      rows.push_back(n);  // its children go with it
      continue;
    }
    for (int i = 0; i < n->Count(); ++i) open.push_back(n->Item(i));
  }
  for (TTreeNode* n : rows) delete_contact_node(n);
  return rows.size();
}

// A user listed in several departments has several rows, and each of them is removed.
size_t delete_user_nodes(TkvTreeView* tree, uint32_t uid, const std::function<void(TTreeNode*)>& on_delete) {
  std::vector<TTreeNode*> rows;
  for (TTreeNode* n = tree->Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
    if (const tag_user_data* u = user_of(n); u != nullptr && u->uid == uid) rows.push_back(n);
  // User rows have no children, so deleting one never deletes another of the list.
  for (TTreeNode* n : rows) {
    // Called while the node and its data still exist, so the callback can read the row and drop
    // pointers it keeps to it.
    if (on_delete) on_delete(n);
    delete_contact_node(n);
  }
  return rows.size();
}

// Rebuilds the tree from the directory and returns the number of user rows; a user in two
// departments counts twice. With a non-zero filter only that department and the departments below
// it are shown. Sibling order is not final until sort_contact_tree() has run.
size_t fill_contact_tree(TkvTreeView* tree, Tdirectory& dir, uint32_t own_uid, uint32_t filter,
                         std::map<uint32_t, TTreeNode*>& dept_nodes, std::map<uint32_t, TTreeNode*>* main_dept_nodes,
                         std::vector<TTreeNode*>* tail_nodes) {
  if (tail_nodes != nullptr) tail_nodes->clear();
  TTreeNodes* nodes = tree->Items();
  nodes->BeginUpdate();
  // Deletes the nodes the department maps point at, which is why the maps are emptied right after.
  clear_contact_nodes(tree);
  dept_nodes.clear();
  if (main_dept_nodes != nullptr) main_dept_nodes->clear();
  size_t users = 0;
  {
    // The guard's block ends before EndUpdate() and Refresh(), so the directory is no longer
    // locked when the tree is told to repaint.
    Tread_guard g(dir.lock);
    const tag_user_data* own = dir.users.users.count(own_uid) ? dir.users.users.at(own_uid) : nullptr;
    const uint32_t first = own != nullptr ? own->main_dept() : 0;
    bool known = false;
    // No department is listed unless the own user's main department is in the directory. An
    // unknown own user gives id 0, which then has to match a department.
    for (const tag_dept_data* d : dir.depts.depts) known = known || d->did == first;
    if (known) {
      for (tag_dept_data* d : dir.depts.depts) {
        if (!dir.depts.is_dept_visible(d)) continue;
        TTreeNode* node = nullptr;
        auto parent = dept_nodes.find(d->pdid);
        auto* data = new tag_contact_node{kContactNodeDept, 0, d};
        // A parent is found only if it was listed earlier in the loop, so departments must come
        // after their parents to be nested. One whose parent has no node, or that names itself as
        // parent, is treated as a root. With filter 7, department 7 becomes a root, department 8
        // under 7 its child, and department 9 under an unlisted 1 is skipped.
        if (parent != dept_nodes.end() && d->pdid != d->did) {
          node = nodes->AddChildObject(parent->second, QString(), data);
        } else if (filter != 0 && filter != d->did) {
          // No node has taken the data yet, so it has to be freed here.
          delete data;
          continue;
        } else {
          node = nodes->AddObject(nullptr, QString(), data);
        }
        dept_nodes[d->did] = node;
        if (main_dept_nodes != nullptr) (*main_dept_nodes)[d->did] = node;
        uint32_t position = 0;
        for (const tag_deptuser_sub_node* m : d->members) {
          auto u = dir.users.users.find(m->uid);
          // The position advances for members missing from the user list too, so order keeps the
          // place in the department's list. If the second of three members is missing, the others
          // get 0 and 2.
          const uint32_t at = position++;
          if (u == dir.users.users.end()) continue;
          // The order is stored in the user record, not in the row, so for a user of several
          // departments the one filled last decides.
          u->second->order = at;
          // Each user goes in front of the earlier ones: members A, B, C stand as C, B, A until
          // the tree is sorted.
          nodes->AddChildObjectFirst(node, QString(), new tag_contact_node{kContactNodeUser, 0, u->second});
          ++users;
        }
      }
    }
  }
  // Two rows without data close a tree that has rows. They sort last, and draw_contact_item()
  // returns false for them. The caller gets them in tail_nodes, which was emptied at the start.
  if (tail_nodes != nullptr && !nodes->roots().empty()) {
    tail_nodes->push_back(nodes->AddObject(nullptr, QString(), nullptr));
    tail_nodes->push_back(nodes->AddObject(nullptr, QString(), nullptr));
  }
  nodes->EndUpdate();
  tree->Refresh();
  return users;
}

// More unread messages come first, then the lower status value, then the place in the department.
// A user with 2 unread and status 4 stands before one with none and status 0.
bool user_before(const tag_user_data& a, const tag_user_data& b) {
  if (a.unread != b.unread) return a.unread > b.unread;
  if (a.status != b.status) return a.status < b.status;
  return a.order < b.order;
}

namespace {

// Ranks rows so that sort_siblings() reads a user or department record only where one exists; rank
// 2 covers missing data and a null record.
int kind_rank(const TTreeNode* n) {
  const tag_contact_node* c = contact_of(n);
  if (c == nullptr || c->record == nullptr) return 2;
  return c->kind == kContactNodeUser ? 0 : 1;
}

void sort_siblings(std::vector<TTreeNode*>& list) {
  // Users first, then departments, then rows without data; each kind keeps its order on ties.
  std::stable_sort(list.begin(), list.end(), [](const TTreeNode* a, const TTreeNode* b) {
    const int ra = kind_rank(a), rb = kind_rank(b);
    if (ra != rb) return ra < rb;
    if (ra == 0) return user_before(*user_of(a), *user_of(b));
    return false;
  });
  // Departments of one level by display order, each level in the places it held.
  std::map<uint16_t, std::vector<size_t>> by_level;
  for (size_t i = 0; i < list.size(); ++i)
    if (kind_rank(list[i]) == 1) by_level[dept_of(list[i])->level].push_back(i);
  // Only the places held by departments of one level are refilled, so the pattern of levels stays.
  // Levels 1, 2, 1 with display orders 9, 4, 3 become 3, 4, 9: the two of level 1 swap and the one
  // of level 2 does not move.
  for (auto& [level, places] : by_level) {
    if (places.size() < 2) continue;
    std::vector<TTreeNode*> run;
    for (size_t p : places) run.push_back(list[p]);
    std::stable_sort(run.begin(), run.end(), [](const TTreeNode* a, const TTreeNode* b) {
      return dept_of(a)->displayorder < dept_of(b)->displayorder;
    });
    for (size_t i = 0; i < places.size(); ++i) list[places[i]] = run[i];
  }
}

}  // namespace

// Ranks are worked out for the whole tree before any row moves, because the place-by-place
// ordering of departments in sort_siblings() cannot be expressed as a comparison of two rows.
void sort_contact_tree(TkvTreeView* tree) {
  // The order of each sibling list is computed once and handed to the tree's stable sort as ranks.
  std::map<const TTreeNode*, size_t> rank;
  std::vector<TTreeNode*> level;
  auto rank_children = [&](const auto& children) {
    level.clear();
    for (const auto& c : children) level.push_back(c.get());
    sort_siblings(level);
    for (size_t i = 0; i < level.size(); ++i) rank[level[i]] = i;
  };
  std::vector<TTreeNode*> stack;
  rank_children(tree->Items()->roots());
  for (const auto& r : tree->Items()->roots()) stack.push_back(r.get());
  while (!stack.empty()) {
    TTreeNode* n = stack.back();
    stack.pop_back();
    // A lone child has no sibling to be compared with and needs no rank, but its own children
    // still have to be visited.
    if (n->Count() < 2) {
      for (int i = 0; i < n->Count(); ++i) stack.push_back(n->Item(i));
      continue;
    }
    std::vector<TTreeNode*> kids;
    for (int i = 0; i < n->Count(); ++i) kids.push_back(n->Item(i));
    sort_siblings(kids);
    for (size_t i = 0; i < kids.size(); ++i) {
      rank[kids[i]] = i;
      stack.push_back(kids[i]);
    }
  }
  tree->Items()->BeginUpdate();
  tree->CustomSort(
      [&rank](TTreeNode* a, TTreeNode* b, intptr_t) {
        const size_t ra = rank[a], rb = rank[b];
        return ra < rb ? -1 : (ra > rb ? 1 : 0);
      },
      0, true);
  tree->Items()->EndUpdate();
}

// Here Data is the user record itself, not a tag_contact_node. Rows with more unread messages come
// first, then those with the larger recent_stamp; equal rows report 0.
void sort_recent_tree(TkvTreeView* tree) {
  tree->CustomSort(
      [](TTreeNode* a, TTreeNode* b, intptr_t) {
        const auto* ua = static_cast<const tag_user_data*>(a->Data);
        const auto* ub = static_cast<const tag_user_data*>(b->Data);
        if (ua == nullptr || ub == nullptr) return 0;
        if (ua->unread != ub->unread) return ua->unread > ub->unread ? -1 : 1;
        if (ua->recent_stamp != ub->recent_stamp) return ua->recent_stamp > ub->recent_stamp ? -1 : 1;
        return 0;
      },
      0, true);
  tree->Invalidate();
}

// Returns the first match in tree order, so for a user in several departments it finds one row of
// several. The kind is checked before the cast because user and department ids may coincide.
TTreeNode* find_contact_node(TkvTreeView* tree, uint32_t kind, uint32_t id) {
  for (TTreeNode* n = tree->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) {
    const tag_contact_node* c = contact_of(n);
    if (c == nullptr || c->record == nullptr || c->kind != kind) continue;
    const uint32_t got = kind == kContactNodeUser ? static_cast<tag_user_data*>(c->record)->uid
                                                  : static_cast<tag_dept_data*>(c->record)->did;
    if (got == id) return n;
  }
  return nullptr;
}

// Looks at the top level only, as the recent tree is a flat list, and reads Data as the user
// record.
TTreeNode* find_recent_node(TkvTreeView* tree, uint32_t uid) {
  for (const auto& n : tree->Items()->roots()) {
    const auto* u = static_cast<const tag_user_data*>(n->Data);
    if (u != nullptr && u->uid == uid) return n.get();
  }
  return nullptr;
}

// Status 3 is hidden: a viewer who may not see it gets 4, which draw_large() paints with the grey
// avatar. Other values pass unchanged.
uint16_t shown_status(uint16_t status, bool see_hidden) { return status == 3 && !see_hidden ? 4 : status; }

namespace {

QString qtext(const std::u16string& s) { return QString::fromStdU16String(s); }

// Pen and brush share one colour, so the border does not stand out. The brush is left solid, and
// text_in() switches it off again.
void highlight(TCanvas* c, int left, int top, int right, int bottom, int pen_width) {
  c->Brush->Color = kHotRowColour;
  c->Brush->Style = bsSolid;
  c->Pen->Color = kHotRowColour;
  c->Pen->Width = pen_width;
  c->Pen->Style = psSolid;
  c->Rectangle(left, top, right, bottom);
}

void text_in(TCanvas* c, const QString& text, TRect box, TColor colour, uint32_t flags) {
  // With a solid brush the text would be drawn on a filled box and cover the row's highlight.
  c->Brush->Style = bsClear;
  c->Font->Color = colour;
  c->DrawText(text, box, flags);
}

int text_width(TCanvas* c, const QString& text, uint32_t flags) {
  // DT_CALCRECT measures without drawing. The box is far wider than a row so that an ellipsis flag
  // does not shorten the text being measured.
  TRect r(0, 0, 10000, 100);
  c->DrawText(text, r, flags | DT_CALCRECT);
  return r.Width();
}

void draw_badge(const Tcontact_paint& p, TCanvas* c, int x, int y, uint16_t s) {
  if (p.avatars == nullptr) return;
  // The marks lie side by side: status n at x = 16 n.
  TBitmap& marks = const_cast<TBitmap&>(p.avatars->state_marks);
  // Status 2 needs a strip at least 48 wide. A skin without that mark draws no badge instead of
  // reading past the strip.
  if (marks.Width() < 16 * (s + 1) || marks.Height() < 16) return;
  TransparentBlt(c, x, y, 16, 16, marks.Canvas(), 16 * s, 0, 16, 16, clFuchsia);
}

// The status icon of a user row, and its unread count "(n)" with the count's width.
struct Tuser_marks {
  int index;
  QString count;
  int width = 0;
  // Sex 0 uses the second set of five figures: status 2 gives icon 2, or 7 for sex 0. Unread
  // messages replace either with icon 10, the letter, and 12 of them give the count "(12)". These
  // numbers must match the strip made in draw_contact_icons().
  Tuser_marks(TCanvas* c, const tag_user_data& u, uint16_t shown) : index(shown + (u.sex == 0 ? 5 : 0)) {
    if (u.unread == 0) return;
    index = 10;
    count = QStringLiteral("(%1)").arg(u.unread);
    width = text_width(c, count, DT_SINGLELINE);
  }
};

// The avatar with its mask, badge and phone mark (large avatars).
void draw_large(const Tcontact_paint& p, TCanvas* c, const tag_user_data& u, uint16_t s, int mode, int ax, int ay,
                int bx, int by, int px, int py) {
  if (p.avatars != nullptr) {
    const TBitmap* bmp = p.avatars->get_avatar_bitmap(u.uid, s != 4);
    // The avatar is copied opaquely and covers what lies beneath, so the mask, then the badge and
    // the phone mark, have to follow in this order.
    BitBlt(c, ax, ay, 32, 32, const_cast<TBitmap*>(bmp)->Canvas(), 0, 0, SRCCOPY);
    const QImage& mask = p.round_photos ? (mode == kRowSelected ? p.avatars->maskrts : p.avatars->maskrt)
                                        : (mode == kRowSelected ? p.avatars->masks : p.avatars->mask);
    draw_picture(c, ax, ay, mask);
  }
  // The see_hidden test matters for recent rows: draw_recent_item() passes the real status when
  // there are unread messages, so a 3 can arrive here for a viewer who may not see it.
  if (s == 1 || s == 2 || (s == 3 && p.see_hidden)) draw_badge(p, c, bx, by, s);
  if (p.big_phone != nullptr && terminal_mark(u.terminal_kind) >= 0)
    p.big_phone->Draw(c, px, py, terminal_mark(u.terminal_kind));
}

void draw_small_phone(const Tcontact_paint& p, TCanvas* c, const tag_user_data& u, int x, int y) {
  if (p.small_phone != nullptr && terminal_mark(u.terminal_kind) >= 0)
    p.small_phone->Draw(c, x, y, terminal_mark(u.terminal_kind));
}

// Name (or remark) and signature in the box.
void draw_name(const Tcontact_paint& p, TCanvas* c, const tag_user_data& u, TRect box, TColor colour) {
  const uint32_t flags = DT_END_ELLIPSIS | DT_VCENTER | DT_SINGLELINE;
  const QString name = p.show_remark && !u.remark.empty() ? qtext(u.remark) : qtext(u.name);
  text_in(c, name, box, colour, flags);
  const QString show = qtext(u.show);
  if (p.show_signature && !show.trimmed().isEmpty()) {
    // The signature starts 9 pixels after the name. With the box at 44 and a name 40 wide it
    // starts at 93; if the name has used up the box, it is left out.
    box.Left += text_width(c, name, flags) + 9;
    if (box.Left < box.Right) text_in(c, show, box, RGB(128, 128, 128), flags);
  }
}

}  // namespace

bool draw_contact_item(const Tcontact_paint& p, TkvTreeView* tree, TTreeNode* node, int mode) {
  const tag_contact_node* cn = contact_of(node);
  // False tells the caller that nothing was drawn, as for the blank rows at the end of the tree.
  if (cn == nullptr || cn->record == nullptr) return false;
  TCanvas* c = tree->Canvas();
  const TRect R = node->DisplayRect(true);
  const int W = tree->ClientWidth();
  // The selection follows scrolling: the row at the edge the selected row left by takes it.
  if (TTreeNode* sel = tree->Selected(); sel != nullptr && sel != node) {
    const TRect sr = sel->DisplayRect(true);
    const int H = tree->ClientHeight();
    // Above: the selected row is partly past the top and this row starts exactly at 0. Below: the
    // selected row passes the bottom edge and this row straddles it. With a client height of 100,
    // a row from 80 to 120 qualifies, since 120 - 100 = 20 is less than its height of 40. A
    // selected row without a display height is ignored.
    const bool above = sr.Height() > 0 && sr.Top < 0 && R.Top == 0;
    const bool below = sr.Height() > 0 && sr.Bottom > H && R.Bottom > H && R.Bottom - H < R.Height();
    if (above || below) {
      tree->SetSelected(node);
      // Rows painted earlier in this pass may show the old selection, so the whole tree is painted
      // again.
      tree->Invalidate();
    }
  }
  if (cn->kind == kContactNodeUser) {
    const tag_user_data& u = *static_cast<const tag_user_data*>(cn->record);
    const uint16_t s = shown_status(u.status, p.see_hidden);
    const Tuser_marks k(c, u, s);
    const int index = k.index;
    const QString& count = k.count;
    const int w = k.width;
    // Filled before any text or icon, since it would cover them.
    if (mode == kRowHot || mode == kRowSelected) highlight(c, 1, R.Top + 1, W - 1, R.Bottom - 1, 0);
    if (!count.isEmpty()) {
      // Large rows allow 7 pixels per character, so "(12)" gets 28; small rows use the measured
      // width. The name below is shifted by the measured width in both cases.
      TRect box = p.large_avatars
                      ? TRect(R.Left + 42, R.Top, R.Left + 42 + 7 * static_cast<int>(count.size()), R.Bottom)
                      : TRect(R.Left + 23, R.Top, R.Left + w + 23, R.Bottom);
      text_in(c, count, box, kUnreadCountColour, DT_VCENTER | DT_SINGLELINE);
    }
    draw_name(p, c, u, TRect((p.large_avatars ? R.Left + 44 : R.Left + 24) + w, R.Top, W - 4, R.Bottom), u.tcolor);
    if (p.large_avatars) {
      // The avatar spans x 5 to 37 and y 3 to 35 within the row. The 16 x 16 badge at 24, 22
      // therefore sticks out 3 pixels at its lower right corner.
      draw_large(p, c, u, s, mode, R.Left + 5, R.Top + 3, R.Left + 24, R.Top + 22, R.Left + 28, R.Top + 18);
    } else {
      if (p.state_icons != nullptr) p.state_icons->Draw(c, R.Left, R.Top, index);
      draw_small_phone(p, c, u, R.Left + 10, R.Top + 10);
    }
    return true;
  }
  // Any kind other than user is read as a department here.
  const tag_dept_data& d = *static_cast<const tag_dept_data*>(cn->record);
  if (mode == kRowHot || mode == kRowSelected) highlight(c, 1, R.Top + 1, W - 1, R.Bottom - 1, 0);
  // 0 is collapsed, 1 expanded, 2 without children; without tree buttons the triangle set follows
  // 3 places on, so an expanded department gets 4. The strip in draw_contact_icons() uses the same
  // order.
  int index = !node->HasChildren() ? 2 : (node->Expanded() ? 1 : 0);
  if (!p.tree_buttons) index += 3;
  if (p.dept_icons != nullptr) p.dept_icons->Draw(c, R.Left + 1, R.Top + 1, index);
  const QString text = QStringLiteral("%1(%2/%3)").arg(qtext(d.name)).arg(d.online_count).arg(d.member_count);
  text_in(c, text, TRect(R.Left + 25, R.Top, W, R.Bottom), d.tcolor, DT_END_ELLIPSIS | DT_VCENTER | DT_SINGLELINE);
  return true;
}

// Paints a row whose Data is the user record itself. Icons and avatar sit at fixed x positions,
// while the count is placed from the row's own left edge.
void draw_recent_item(const Tcontact_paint& p, TColor name_colour, TkvTreeView* tree, TTreeNode* node, int mode) {
  const auto* up = static_cast<const tag_user_data*>(node->Data);
  if (up == nullptr) return;
  const tag_user_data& u = *up;
  TCanvas* c = tree->Canvas();
  const TRect R = node->DisplayRect(true);
  const int W = tree->ClientWidth();
  // With unread messages the real status is kept, so a hidden sender's large avatar stays in
  // colour, though the badge is still withheld unless see_hidden is set.
  const uint16_t s = u.unread == 0 ? shown_status(u.status, p.see_hidden) : u.status;
  const Tuser_marks k(c, u, s);
  const int index = k.index;
  const QString& count = k.count;
  const int w = k.width;
  if (mode == kRowHot || mode == kRowSelected) highlight(c, 2, R.Top + 1, W - 2, R.Bottom, 1);
  if (!count.isEmpty()) {
    TRect box = p.large_avatars ? TRect(R.Left + 16, R.Top, R.Left + 16 + 7 * static_cast<int>(count.size()), R.Bottom)
                                : TRect(R.Left - 2, R.Top, R.Left + w - 2, R.Bottom);
    text_in(c, count, box, RGB(255, 0, 0), DT_END_ELLIPSIS | DT_VCENTER | DT_SINGLELINE);
  }
  draw_name(p, c, u, TRect((p.large_avatars ? 46 : R.Left - 1) + w, R.Top + 1, W - 4, R.Bottom), name_colour);
  if (p.large_avatars) {
    draw_large(p, c, u, s, mode, 7, R.Top + 4, 26, R.Top + 23, 30, R.Top + 18);
  } else {
    if (p.state_icons != nullptr) p.state_icons->Draw(c, 2, R.Top + 1, index);
    draw_small_phone(p, c, u, 12, R.Top + 10);
  }
}

namespace {

// Indexed by status 0 to 4; both sets of figures share these colours.
const QColor kStatusColour[5] = {QColor(40, 180, 60), QColor(240, 180, 30), QColor(220, 50, 40), QColor(150, 150, 150),
                                 QColor(190, 190, 190)};

// A small person: head and shoulders in the status colour, a skirt line for the female form.
void draw_person(QPainter& p, int x, const QColor& colour, bool female) {
  p.setPen(colour.darker(160));
  p.setBrush(colour);
  p.drawEllipse(x + 5, 1, 6, 6);
  if (female) {
    QPolygon body;
    body << QPoint(x + 8, 7) << QPoint(x + 14, 14) << QPoint(x + 2, 14);
    p.drawPolygon(body);
  } else {
    p.drawRoundedRect(x + 3, 8, 10, 6, 2, 2);
  }
}

}  // namespace

void draw_contact_icons(TImageList* state_icons, TImageList* dept_icons, TImageList* big_phone,
                        TImageList* small_phone) {
  // Each strip is first filled with this same magenta, which AddMasked() is told to treat as
  // transparent. The shapes are drawn without antialiasing; smoothed edges would mix with the
  // magenta and leave a coloured rim.
  const TColor key = clFuchsia;
  if (state_icons != nullptr && state_icons->Count() == 0) {
    TBitmap strip(16 * 18, 16);
    strip.image().fill(QColor(255, 0, 255));
    QPainter p(&strip.image());
    // Figures 0 to 4 are the plain form and 5 to 9 the female one, matching the offset of 5 in
    // Tuser_marks.
    for (int i = 0; i < 10; ++i) draw_person(p, 16 * i, kStatusColour[i % 5], i >= 5);
    // Unread: a letter in blue.
    p.setPen(QColor(30, 70, 160));
    p.setBrush(QColor(250, 250, 210));
    p.drawRect(160 + 1, 3, 13, 10);
    p.drawLine(160 + 1, 3, 160 + 8, 9);
    p.drawLine(160 + 14, 3, 160 + 8, 9);
    // Clubs (11-13 unused): 14 a club root, 15 a club, 16 a club announced without flashing, 17 a
    // club whose messages are not received.
    auto club = [&p](int x, QColor colour) {
      p.setPen(colour.darker(140));
      p.setBrush(colour.lighter(130));
      p.drawEllipse(x + 1, 4, 7, 7);
      p.setBrush(colour);
      p.drawEllipse(x + 7, 2, 8, 8);
      p.drawRect(x + 5, 11, 10, 4);
    };
    club(16 * 14, QColor(230, 150, 40));
    club(16 * 15, QColor(40, 150, 200));
    club(16 * 16, QColor(150, 150, 150));
    club(16 * 17, QColor(40, 150, 200));
    p.setPen(QPen(QColor(220, 0, 0), 2));
    p.drawLine(16 * 17 + 1, 1, 16 * 17 + 15, 15);
    // Painting has to be finished before the strip is handed to the list.
    p.end();
    state_icons->AddMasked(strip, key);
  }
  if (dept_icons != nullptr && dept_icons->Count() == 0) {
    TBitmap strip(16 * 6, 16);
    strip.image().fill(QColor(255, 0, 255));
    QPainter p(&strip.image());
    // The first three pictures are button boxes and the last three triangles, each in the order of
    // kind.
    for (int i = 0; i < 6; ++i) {
      const int x = 16 * i;
      const int kind = i % 3;  // 0 collapsed, 1 expanded, 2 empty
      if (i < 3) {
        // A button box with plus or minus.
        p.setPen(QColor(110, 130, 160));
        p.setBrush(Qt::white);
        p.drawRect(x + 3, 3, 9, 9);
        if (kind != 2) p.drawLine(x + 5, 7, x + 10, 7);
        if (kind == 0) p.drawLine(x + 7, 5, x + 7, 10);
      } else {
        // A small triangle.
        p.setPen(Qt::NoPen);
        p.setBrush(kind == 2 ? QColor(170, 170, 170) : QColor(80, 100, 130));
        QPolygon t;
        if (kind == 1)
          t << QPoint(x + 3, 5) << QPoint(x + 12, 5) << QPoint(x + 7, 11);
        else
          t << QPoint(x + 5, 3) << QPoint(x + 11, 8) << QPoint(x + 5, 13);
        p.drawPolygon(t);
      }
    }
    p.end();
    dept_icons->AddMasked(strip, key);
  }
  auto phones = [&](TImageList* list) {
    if (list == nullptr || list->Count() != 0) return;
    // The strip follows the list's own picture size, so one routine serves both phone lists. At a
    // width of 16 the two phones start at x 4 and 20, each 8 wide. The height is one less because
    // the outline takes an extra pixel.
    const int w = list->Width, h = list->Height;
    TBitmap strip(2 * w, h);
    strip.image().fill(QColor(255, 0, 255));
    QPainter p(&strip.image());
    for (int i = 0; i < 2; ++i) {
      p.setPen(QColor(40, 40, 40));
      p.setBrush(i == 0 ? QColor(60, 140, 220) : QColor(60, 180, 90));
      p.drawRoundedRect(i * w + w / 4, 0, w / 2, h - 1, 2, 2);
    }
    p.end();
    list->AddMasked(strip, key);
  };
  phones(big_phone);
  phones(small_phone);
}

// Gives a row as plain text. A department reads as it is painted, but a user shows the real
// status, not the one from shown_status(): status 3 with 2 unread ends in "[3] (2)". A row without
// data gives an empty text.
QString describe_contact_row(const TTreeNode* node) {
  if (const tag_dept_data* d = dept_of(node))
    return QStringLiteral("%1(%2/%3)").arg(qtext(d->name)).arg(d->online_count).arg(d->member_count);
  if (const tag_user_data* u = user_of(node)) {
    const QString row = QStringLiteral("%1 [%2]").arg(qtext(u->name)).arg(u->status);
    return u->unread == 0 ? row : row + QStringLiteral(" (%1)").arg(u->unread);
  }
  return {};
}

// Reads lines of the form "stamp:uid". The line count includes blank lines and lines without a
// colon, which give no entry: "5:100", an empty line and "x" make 3 lines and 1 entry. A newline
// at the end of the text does not add a line.
std::vector<Trecent_entry> parse_recent_file(const std::string& text, uint32_t* line_count) {
  std::vector<Trecent_entry> out;
  uint32_t lines = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++lines;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    const std::string stamp = line.substr(0, std::min<size_t>(colon, 63));
    const std::string uid = line.substr(colon + 1, 1023);
    Trecent_entry e;
    // Text without leading digits reads as 0 and the entry is still kept, so ":7" gives stamp 0
    // and uid 7.
    e.stamp = static_cast<uint32_t>(std::strtoul(stamp.c_str(), nullptr, 10));
    e.uid = static_cast<uint32_t>(std::strtoul(uid.c_str(), nullptr, 10));
    out.push_back(e);
  }
  if (line_count != nullptr) *line_count = lines;
  return out;
}

// Stamps count down from the full number of ids, so the first id has the highest, and the limit
// shortens the output without renumbering it. Ids 7, 8, 9 with limit 2 give "3:7" and "2:8".
std::string format_recent_file(const std::vector<uint32_t>& uids, uint32_t limit) {
  std::string out;
  const size_t count = uids.size();
  for (size_t i = 0; i < count && i < limit; ++i)
    out += std::to_string(count - i) + ":" + std::to_string(uids[i]) + "\n";
  return out;
}

// Ten characters pass unchanged; eleven become the first ten plus three dots, which is longer than
// the text was. The length counts UTF-16 units.
QString reply_caption(const QString& text) {
  if (text.size() > 10) return text.left(10) + QStringLiteral("...");
  return text;
}

}  // namespace kv
