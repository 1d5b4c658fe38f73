// The contact view of the main window: the organisation tree (fill, order, rows, mouse, lazy
// re-sorting of a department's users, photo checks), its live changes (users and departments
// added, moved and deleted in place), the recent contacts with their file lastuse.dat, and the
// small list operations the sign-in steps share (status line, signature, menu images, row
// heights, default channels, away-reply captions, photo refresh).
#include <QCursor>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/message_form.h"
#include "client/foundation/autoreply.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/clubuser_form.h"
#include "client/people/notice_form.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/packet_sender.h"
#include "client/session/photo_update.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/main_window_services.h"
#include "client/shell/netinfo_form.h"
#include "client/shell/personal_panel.h"
#include "client/shell/refresh_queue.h"
#include "client/skin/avatar_cache.h"
#include "client/skin/contact_tree.h"
#include "client/store/imdb.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

using hub::info_box;
using hub::text_of;

namespace {

// Keeps the contact trees in step with the shared directory. Rows point at the directory's user
// and department records instead of copying them, so rows are cleared, removed or pointed
// elsewhere when records change, and names and memberships are read under the directory's read
// lock. Changes arrive as messages that contact_rows assigns to the row_ handlers; presence
// changes are gathered and worked off in one posted pass. Sorting is put off where possible, by
// marking a department and by asking the refresh queue. The recent list is a tree of its own,
// written to its file when a contact is added or deleted by the user.
QString language_text(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

// The default does two jobs: it is handed to the reader for its own use and is the answer itself
// as long as no option store exists.
bool option(const char* key, bool def) {
  return g_optiondata != nullptr ? g_optiondata->read_bool("capture", key, def) : def;
}

// Without an option store large avatars are assumed, which gives user rows the height 38 in
// set_node_height.
bool large_avatars() { return g_optiondata != nullptr ? g_optiondata->mainiconstyle : true; }

// lastuse.dat is rewritten with every message, so it is overwritten where its bytes lie and then
// cut to the new length (created 0644 when missing): cutting it to zero first would make ext4
// write it out at every close and each message wait for the disk. A crash in between may leave
// old lines after the new ones; reading skips the users already listed.
bool write_recent_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_syscall_error("open", errno, path);
    return false;
  }
  bool ok = write_fully(fd, text, path);
  // The file is cut only after the whole text is written, because only then is the text's size the
  // right length. If the old file had 120 bytes and the new text has 90, this removes bytes 90 to
  // 119, which still hold old lines.
  if (ok && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    log_syscall_error("ftruncate", errno, path);
    ok = false;
  }
  // Runs after a failed write as well, so the descriptor is given back on each path. Its own
  // failure counts too, since the system may report a write error only at this point.
  if (::close(fd) != 0) {
    log_syscall_error("close", errno, path);
    ok = false;
  }
  return ok;
}

}  // namespace

// ---- fill, order and rows -----------------------------------------------------------------------

void Tfrm_korvu_mainform::fill_dept_tree(TkvTreeView* tree, uint32_t dept_filter) {
  if (tree == nullptr) return;
  // Only the main list has a hover row, a map of its own and blank tail rows. For another tree
  // null is passed for the last two, and only dept_node_map is filled.
  const bool main = tree == tvw_mainlist;
  // The rows are about to be replaced, so a remembered hover row would point at a deleted one.
  if (main) hovered_contact = nullptr;
  if (g_directory == nullptr) {
    if (main) clear_contact_tree();
    return;
  }
  const uint32_t own = g_run_base != nullptr ? g_run_base->my_uid : 0;
  // Takes the directory itself and not a lock, and no guard is held around the call. An own id of
  // 0 stands for nobody signed in.
  fill_contact_tree(tree, *g_directory, own, dept_filter, dept_node_map, main ? &main_dept_node_map : nullptr,
                    main ? &tail_nodes : nullptr);
  // Sorting the main list also brings the counts and the row heights up to date, so a fresh fill
  // needs no further step for them.
  if (main) sort_tree(tvw_mainlist);
}

// The hover row, the tail rows and both maps hold pointers to rows, so they are emptied before the
// rows go. The rows' data are tag_contact_node objects made with new, which is why the tree is
// emptied through clear_contact_nodes and not by a plain Clear.
void Tfrm_korvu_mainform::clear_contact_tree() {
  hovered_contact = nullptr;
  tail_nodes.clear();
  main_dept_node_map.clear();
  dept_node_map.clear();
  clear_contact_nodes(tvw_mainlist);
}

void Tfrm_korvu_mainform::sort_tree(TkvTreeView* tree) {
  if (tree == nullptr) return;
  if (g_directory != nullptr) {
    // The order depends on fields of the records, so they must hold still during the sort. The
    // guard ends with this block; update_counts below is called without it, as in the other places
    // of this code.
    Tread_guard g(g_directory->lock);
    sort_contact_tree(tree);
  } else {
    sort_contact_tree(tree);
  }
  if (tree == tvw_mainlist) {
    if (g_directory != nullptr) g_directory->depts.update_counts();
    set_tree_item_heights();
  }
  tree->Invalidate();
}

// Answers 1 if a belongs after b and 0 otherwise, never a negative number. Display orders 5 and 3
// give 1; 3 and 5, or 3 and 3, give 0. Rows that cannot be compared also give 0 and so keep their
// places: a missing record, different kinds, users under different departments, departments of
// different levels.
int Tfrm_korvu_mainform::compare_contact_nodes(TTreeNode* a, TTreeNode* b) {
  const tag_contact_node* ca = contact_of(a);
  const tag_contact_node* cb = contact_of(b);
  if (ca == nullptr || cb == nullptr || ca->record == nullptr || cb->record == nullptr || ca->kind != cb->kind) return 0;
  if (ca->kind == kContactNodeUser) {
    if (a->Parent() != b->Parent()) return 0;
    return compare_users(static_cast<const tag_user_data*>(ca->record), static_cast<const tag_user_data*>(cb->record));
  }
  const auto* da = static_cast<const tag_dept_data*>(ca->record);
  const auto* db = static_cast<const tag_dept_data*>(cb->record);
  if (da->level != db->level) return 0;
  return da->displayorder > db->displayorder ? 1 : 0;
}

int Tfrm_korvu_mainform::compare_users(const tag_user_data* a, const tag_user_data* b) {
  if (a == nullptr || b == nullptr) return 0;
  // The arguments are swapped on purpose: the question is whether b comes before a, which is when
  // a has to move behind it. Equal users give 0.
  return user_before(*b, *a) ? 1 : 0;
}

// With large avatars a user row gets 38 and any other row 26. With small ones each row is set to 0
// instead of a height of its own, and the tree's ItemHeight of 26 is set by set_tree_item_heights.
void Tfrm_korvu_mainform::set_node_height(TTreeNode* node) {
  if (node == nullptr) return;
  if (!large_avatars()) {
    node->SetHeight(0);
    return;
  }
  node->SetHeight(user_of(node) != nullptr ? 38 : 26);
}

// The main list mixes departments and users, so its common height is 26 in both cases and the
// taller user rows are set one by one. The recent list holds users only, so its common height
// alone changes, 38 or 26. The updates are bracketed so that the tree is not laid out anew for
// each row, and rows_changed then tells both trees that the positions have moved.
void Tfrm_korvu_mainform::set_tree_item_heights() {
  TTreeNodes* nodes = tvw_mainlist->Items();
  nodes->BeginUpdate();
  if (large_avatars()) {
    tvw_mainlist->ItemHeight = 26;
    tvw_lastuser->ItemHeight = 38;
  } else {
    tvw_mainlist->ItemHeight = 26;
    tvw_lastuser->ItemHeight = 26;
  }
  for (TTreeNode* n = nodes->GetFirstNode(); n != nullptr; n = n->GetNext()) set_node_height(n);
  nodes->EndUpdate();
  nodes->rows_changed();
  tvw_lastuser->Items()->rows_changed();
  tvw_mainlist->Refresh();
  tvw_lastuser->Refresh();
}

namespace {

// Collected anew for each row that is drawn, so a changed option, menu check or permission shows
// at the next repaint with no further notice. The pointers to the image lists and the avatar cache
// are borrowed. The two menu items are tested for null, and a missing one counts as unchecked.
Tcontact_paint paint_options(const Tfrm_korvu_mainform* f) {
  Tcontact_paint p;
  p.large_avatars = large_avatars();
  p.round_photos = photo_shape_option();
  p.tree_buttons = option("ckb_mainlistbutstyle", true);
  p.show_remark = f->mmu_showremark != nullptr && f->mmu_showremark->Checked;
  p.show_signature = f->mmu_display_showinfo != nullptr && f->mmu_display_showinfo->Checked;
  p.see_hidden = g_directory != nullptr && g_directory->permission.has(2);
  p.avatars = g_avatarcache;
  p.state_icons = f->igl_userstateicon;
  p.dept_icons = f->igl_depticon;
  p.big_phone = f->igl_big_phone;
  p.small_phone = f->igl_small_phone;
  return p;
}

}  // namespace

void Tfrm_korvu_mainform::tvw_mainlistCustomDrawItem(TkvTreeView* Sender, TTreeNode* Node, TCustomDrawState State,
                                                     bool& DefaultDraw) {
  // Set before the directory is tested, so that without a directory the row stays empty and the
  // tree does not draw its own version of it.
  DefaultDraw = false;
  Sender->Canvas()->Brush->Style = bsClear;
  const Tcontact_paint p = paint_options(this);
  if (g_directory == nullptr) return;
  // Held until the drawing is finished, because the painter reads the user or department record
  // behind the row.
  Tread_guard g(g_directory->lock);
  draw_contact_item(p, Sender, Node, row_mode(State));
}

void Tfrm_korvu_mainform::tvw_lastuserCustomDrawItem(TkvTreeView* Sender, TTreeNode* Node, TCustomDrawState State,
                                                     bool& DefaultDraw) {
  DefaultDraw = false;
  Sender->Canvas()->Brush->Style = bsClear;
  const int mode = row_mode(State);
  // Blue for the selected row, red for the one under the pointer, black for the others. As
  // row_mode yields a single mode, a row has one of the three and the selection is tested first.
  const TColor colour = mode == kRowSelected ? RGB(0, 0, 255) : (mode == kRowHot ? RGB(255, 0, 0) : RGB(0, 0, 0));
  const Tcontact_paint p = paint_options(this);
  if (g_directory == nullptr) return;
  Tread_guard g(g_directory->lock);
  draw_recent_item(p, colour, Sender, Node, mode);
}

// ---- mouse ----------------------------------------------------------------------------------------

void Tfrm_korvu_mainform::tvw_mainlistClick(TObject*) {
  // A department row has no user, so nothing is opened for it. For a user a single click opens the
  // conversation only when unread messages wait; otherwise it takes a double click.
  const tag_user_data* u = user_of(tvw_mainlist->Selected());
  if (u == nullptr || u->unread == 0) return;
  open_message_form(u->uid);
  leave_contact_hover();
}

void Tfrm_korvu_mainform::tvw_mainlistDblClick(TObject*) {
  TTreeNode* node = tvw_mainlist->Selected();
  const tag_user_data* u = user_of(node);
  if (u == nullptr) return;
  // The department the row stands under names the conversation (a colleague may be in several).
  const tag_dept_data* under = node->Parent() != nullptr ? dept_of(node->Parent()) : nullptr;
  // 0 stands for no department, and then the window keeps the title it chose itself. The message
  // goes out only if a window was really opened.
  const uint32_t did = under != nullptr ? under->did : 0;
  if (HWND chat = open_message_form(u->uid); chat != 0 && did != 0) KVM_CHAT_TITLE_DEPT.send(chat, did);
  leave_contact_hover();
}

void Tfrm_korvu_mainform::tvw_lastuserDblClick(TObject*) {
  TTreeNode* n = tvw_lastuser->Selected();
  // A row of the recent list points directly at the user record, not at a tag_contact_node as in
  // the main list. Using user_of or contact_of on these rows would read the record as the wrong
  // type.
  const auto* u = n != nullptr ? static_cast<const tag_user_data*>(n->Data) : nullptr;
  if (u != nullptr) open_message_form(u->uid);
}

void Tfrm_korvu_mainform::tvw_mainlistMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y) {
  TTreeNode* node = tvw_mainlist->GetNodeAt(X, Y);
  const tag_contact_node* c = contact_of(node);
  // A press beside the rows, or on a row without a record such as a blank one at the end, does
  // nothing.
  if (c == nullptr || c->record == nullptr) return;
  // Done for both buttons, so that a context menu opens with the row under the pointer selected.
  tvw_mainlist->SetSelected(node);
  if (Button == mbRight) {
    const QPoint at = QCursor::pos();
    if (c->kind == kContactNodeUser) {
      // The same menu also serves the recent list, and an item keeps the visibility it was last
      // given. Each of the two mouse handlers therefore sets the delete commands before the menu
      // opens: hidden here, shown there.
      mmu_dellastuser->Visible = false;
      mmu_delalllastuser->Visible = false;
      mmu_display_info2->Visible = true;
      ppm_listbox_user_caption->Popup(at.x(), at.y());
    } else {
      ppm_listbox_dept_caption->Popup(at.x(), at.y());
    }
    return;
  }
  if (c->kind != kContactNodeDept) return;
  // Any button but the right one opens or closes a department. The photo check and the new order
  // are worked out only on opening, so closed departments cost nothing.
  node->SetExpanded(!node->Expanded());
  if (node->Expanded()) {
    if (large_avatars()) check_dept_photos(static_cast<tag_dept_data*>(c->record));
    rebind_dept_members(node);
  }
}

void Tfrm_korvu_mainform::tvw_lastuserMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y) {
  TTreeNode* node = tvw_lastuser->GetNodeAt(X, Y);
  if (node == nullptr) return;
  if (Button == mbRight) {
    const QPoint at = QCursor::pos();
    tvw_lastuser->SetSelected(node);
    mmu_msgline1->Visible = true;
    mmu_display_info2->Visible = true;
    const bool shown = tvw_lastuser->isVisible();
    mmu_dellastuser->Visible = shown;
    mmu_delalllastuser->Visible = shown;
    ppm_listbox_user_caption->Popup(at.x(), at.y());
    return;
  }
  // Only the left button goes on from here. A row with unread messages is then opened at once, in
  // the way a double click opens it.
  if (Button != mbLeft) return;
  const auto* u = static_cast<const tag_user_data*>(node->Data);
  if (u != nullptr && u->unread > 0) tvw_lastuserDblClick(tvw_lastuser);
}

// ---- lazy re-sorting and photo checks -----------------------------------------------------------

void Tfrm_korvu_mainform::refresh_user_nodes(uint32_t uid) {
  refresh_users_nodes({uid});
  tvw_mainlist->Invalidate();
}

void Tfrm_korvu_mainform::refresh_users_nodes(const std::vector<uint32_t>& uids) {
  if (g_directory == nullptr) return;
  // Each department of the users is marked once and, when expanded, rebound once.
  std::vector<uint32_t> depts;
  {
    Tread_guard g(g_directory->lock);
    for (uint32_t uid : uids) {
      tag_user_data* u = g_directory->users.find_user(uid);
      if (u == nullptr) continue;
      for (const tag_deptuser_sub_node* m : u->memberships) {
        // The mark is all that a closed department gets; rebind_dept_members acts on it when the
        // department is opened. Without the mark that method returns before sorting.
        if (tag_dept_data* d = g_directory->depts.find_dept(m->did)) d->members_dirty = 1;
        depts.push_back(m->did);
      }
    }
  }
  std::sort(depts.begin(), depts.end());
  // Sorting first puts equal ids next to each other, which unique needs. Two users whose
  // departments give 7, 9, 7 lead to 7, 9, so department 7 is rebound once.
  depts.erase(std::unique(depts.begin(), depts.end()), depts.end());
  for (uint32_t did : depts) {
    auto it = main_dept_node_map.find(did);
    // Runs after the guard has ended, because rebind_dept_members takes the lock itself. An id
    // without a row in the main list is passed over.
    if (it != main_dept_node_map.end() && it->second->Expanded()) rebind_dept_members(it->second);
  }
}

void Tfrm_korvu_mainform::rebind_dept_members(TTreeNode* node) {
  tag_dept_data* d = dept_of(node);
  // With fewer than two rows there is no order to change.
  if (d == nullptr || node->Count() < 2 || g_directory == nullptr) return;
  // The rows keep their places and take the members in their new order; the selection stays with
  // the person, not with the row.
  TTreeNode* selected = tvw_mainlist->Selected();
  uint32_t selected_uid = 0;
  {
    // The first of two guarded blocks: it checks the mark and notes who is selected, by id, since
    // the row will soon show someone else. The lock is released before the sort and taken again
    // afterwards to hand out the members.
    Tread_guard g(g_directory->lock);
    if (!d->members_dirty || d->members.size() < 2) return;
    if (selected != nullptr && selected->Parent() == node)
      if (const tag_user_data* u = user_of(selected)) selected_uid = u->uid;
  }
  g_directory->depts.sort_dept_users(d);
  TTreeNode* follow = nullptr;
  {
    Tread_guard g(g_directory->lock);
    d->members_dirty = 0;
    // The list may have changed while the lock was free, so rows and members can differ in number;
    // only the common part is paired. Missing or surplus rows are the business of add_user_node
    // and the delete methods.
    const size_t n = std::min(d->members.size(), static_cast<size_t>(node->Count()));
    for (size_t i = 0; i < n; ++i) {
      TTreeNode* row = node->Item(static_cast<int>(i));
      auto* c = contact_of(row);
      // User rows stand before the sub-departments under a node, because add_user_node inserts
      // them as first children and add_dept_node appends. The first row that is no user therefore
      // ends the pairing.
      if (c == nullptr || c->kind != kContactNodeUser) break;
      if (tag_user_data* u = g_directory->users.find_user(d->members[i]->uid)) {
        // Only the pointer in the row changes. If members A, B, C become C, A, B and the row of A
        // was selected, the second row now shows A and becomes the one to select.
        c->record = u;
        if (selected_uid != 0 && u->uid == selected_uid) follow = row;
      }
    }
  }
  if (follow != nullptr) tvw_mainlist->SetSelected(follow);
  tvw_mainlist->Invalidate();
}

void Tfrm_korvu_mainform::check_dept_photos(tag_dept_data* dept) {
  if (dept == nullptr || phase() != kPhaseContacts || g_directory == nullptr || g_run_base == nullptr) return;
  std::vector<uint32_t> queue;
  {
    Tread_guard g(g_directory->lock);
    // Each department is examined once: the mark set at the end makes later openings return here.
    // It is set even when photos are still to be fetched.
    if (dept->photos_checked) return;
    for (const tag_deptuser_sub_node* m : dept->members) {
      if (m->uid == g_run_base->my_uid) continue;
      tag_user_data* u = g_directory->users.find_user(m->uid);
      if (u == nullptr || u->photo_checked) continue;
      char stored[64] = {0};
      // The buffer starts as zeros, so without a database the stored checksum is empty and is
      // treated like that of a user with no stored photo.
      if (g_dbx_imdb != nullptr) g_dbx_imdb->get_photo_crc(u->uid, stored, sizeof stored);
      const std::string local(stored);
      // Four cases. Both checksums empty: there is no photo, done. Different: ask for it. Equal
      // and the file is there: done. Equal but the file is missing: ask again. With "A1" on both
      // sides and no file on disk, the user is queued by the last branch.
      if (local.empty() && u->photo_crc.empty()) {
        u->photo_checked = 1;
      } else if (local != u->photo_crc) {
        queue.push_back(u->uid);
      } else if (QFile::exists(QString::fromStdString(g_run_base->get_photo_path(u->uid, true)))) {
        u->photo_checked = 1;
      } else if (!u->photo_crc.empty()) {
        queue.push_back(u->uid);
      }
    }
    dept->photos_checked = 1;
  }
  // The photo update worker asks the kernel which of them have a photo (36); its answer (37) starts
  // the downloads.
  if (queue.empty() || g_updatephotothread == nullptr) return;
  // The queue holds ids and not records, and it is handed over after the lock has been released.
  // The worker is started only once the whole list is in.
  for (uint32_t uid : queue) g_updatephotothread->add_user(uid);
  g_updatephotothread->start();
}

TTreeNode* Tfrm_korvu_mainform::find_user_node(uint32_t uid) {
  return find_contact_node(tvw_mainlist, kContactNodeUser, uid);
}

TTreeNode* Tfrm_korvu_mainform::find_dept_node(uint32_t did) {
  return find_contact_node(tvw_mainlist, kContactNodeDept, did);
}

// The namespace is spelled out because the method has the same name as the free function and would
// otherwise hide it.
TTreeNode* Tfrm_korvu_mainform::find_recent_node(uint32_t uid) { return kv::find_recent_node(tvw_lastuser, uid); }

// ---- live changes -------------------------------------------------------------------------------

void Tfrm_korvu_mainform::add_user_node(tag_user_data* user) {
  // The user's departments, the rows he has and the rows he should have are compared as sets. With
  // departments 3 and 5 and rows under 3, 3 and 8, the second row under 3 and the one under 8 are
  // deleted, and one is added under 5. Calling it again without a change alters no rows.
  if (user == nullptr || g_directory == nullptr) return;
  // The full fill puts a row under every department of the user: so does a live change. Rows
  // under departments he left go; one row is added under each department he has none under.
  std::set<uint32_t> dids;
  {
    Tread_guard g(g_directory->lock);
    for (const tag_deptuser_sub_node* m : user->memberships) dids.insert(m->did);
  }
  std::set<uint32_t> shown;
  // Rows to be removed are collected first and deleted after the walk, since deleting the current
  // row would take away the node that GetNext starts from.
  std::vector<TTreeNode*> stale;
  for (TTreeNode* n = tvw_mainlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) {
    if (user_of(n) != user) continue;
    const tag_dept_data* d = dept_of(n->Parent());
    const uint32_t did = d != nullptr ? d->did : 0;
    // insert reports false if the department has a row already, which marks a double row as stale.
    // A row with no department above it counts as department 0.
    if (dids.count(did) == 0 || !shown.insert(did).second) stale.push_back(n);
  }
  for (TTreeNode* n : stale) {
    if (n == hovered_contact) hovered_contact = nullptr;
    delete_contact_node(n);
  }
  for (uint32_t did : dids) {
    if (shown.count(did) != 0) continue;
    TTreeNode* dept = find_dept_node(did);
    if (dept == nullptr) continue;
    // Placed in front of the sub-departments, where rebind_dept_members expects users. This is not
    // yet the sorted place; the request to the refresh queue below sees to that.
    TTreeNode* node =
        tvw_mainlist->Items()->AddChildObjectFirst(dept, QString(), new tag_contact_node{kContactNodeUser, 0, user});
    set_node_height(node);
  }
  if (g_refreshqueue != nullptr) g_refreshqueue->request();
  tvw_mainlist->Invalidate();
}

void Tfrm_korvu_mainform::add_dept_node(tag_dept_data* dept) {
  if (dept == nullptr || g_directory == nullptr) return;
  uint32_t did = 0, pdid = 0;
  {
    // The two ids are copied under the lock, and the rest works on the copies while the tree is
    // changed without it.
    Tread_guard g(g_directory->lock);
    did = dept->did;
    pdid = dept->pdid;
  }
  if (find_dept_node(did) != nullptr) return;  // a change of a department already shown
  // A department that names itself as its parent counts as a top-level one. So does one whose
  // parent has no row: both end in the branches below that insert at the top level.
  TTreeNode* parent = pdid != did ? find_dept_node(pdid) : nullptr;
  auto* data = new tag_contact_node{kContactNodeDept, 0, dept};
  TTreeNodes* nodes = tvw_mainlist->Items();
  TTreeNode* node = nullptr;
  if (parent != nullptr) {
    node = nodes->AddChildObject(parent, QString(), data);
  } else if (!tail_nodes.empty() && tail_nodes.front() != nullptr) {
    node = nodes->InsertObject(tail_nodes.front(), QString(), data);  // the blank rows stay last
  } else {
    node = nodes->AddObject(nullptr, QString(), data);
  }
  set_node_height(node);
  // Both maps need the new row: refresh_users_nodes and reload_organisation look departments up in
  // the main list's own map, so a row missing there would not be rebound or opened again.
  dept_node_map[did] = node;
  main_dept_node_map[did] = node;
  if (g_refreshqueue != nullptr) g_refreshqueue->request();
  tvw_mainlist->Invalidate();
}

void Tfrm_korvu_mainform::on_user_added(tag_user_data* user) {
  if (user == nullptr) return;
  if (g_directory != nullptr) g_directory->depts.update_counts();
  add_user_node(user);
  const uint32_t uid = user->uid;
  // The windows that list the organisation hear of the new user (the history window with them
  // once it exists).
  // The multi-party window keeps his rows: they follow his departments.
  if (HWND h = chat_window_of(0, 2)) KVM_USER_JOINED.send(h, uid);
  if (HWND h = dialog_window(MainDialog::kClubMembers)) KVM_USER_JOINED.send(h, uid);
}

// Three outcomes: a user no longer listed loses his rows; one who entered a department is treated
// like a new user, and his open conversation is told; one who only left a department has his rows
// matched to the departments that remain.
void Tfrm_korvu_mainform::move_user_node(uint32_t uid, bool add_again) {
  tag_user_data* u = g_directory != nullptr ? g_directory->users.find_user(uid) : nullptr;
  if (u == nullptr) {
    // No longer listed: none of his rows stays.
    delete_user_nodes(tvw_mainlist, uid, [this](TTreeNode* n) {
      // The callback receives each row that is to be deleted, so the hover pointer is dropped if
      // it refers to one of them.
      if (n == hovered_contact) hovered_contact = nullptr;
    });
  } else if (add_again) {
    // His rows follow the departments he is in now (one under each).
    on_user_added(u);
    if (HWND h = chat_window_of(uid, 0)) KVM_USER_ENTERED_DEPT.send(h, uid, 0);
  } else {
    add_user_node(u);  // the row under the department he left goes
  }
  tvw_mainlist->Invalidate();
}

// Takes a user out from the outside in: rows and windows first, the record last, because the rows
// point at the record. The steps before remove_user can therefore still rely on it.
void Tfrm_korvu_mainform::on_user_deleted(uint32_t uid) {
  // The deletion of one's own account ends the session instead: sign-out comes first, then the
  // notice, and the remaining steps are skipped.
  if (g_run_base != nullptr && uid == g_run_base->my_uid) {
    mmu_logoutClick(this);
    MessageBox(this, language_text("mainform_accountdeled"), QStringLiteral("Korvu"), MB_ICONINFORMATION);
    return;
  }
  // The user has a row under every department he is in: all of them go.
  const auto unhover = [this](TTreeNode* n) {
    if (n == hovered_contact) hovered_contact = nullptr;
  };
  delete_user_nodes(tvw_mainlist, uid, unhover);
  if (TTreeNode* n = find_recent_node(uid)) n->Delete();
  if (HWND h = chat_window_of(uid, 0)) KVM_USER_REMOVED.send(h, uid);
  if (HWND h = find_information_card(uid)) KVM_USER_REMOVED.post(h, uid);
  if (g_directory != nullptr) {
    // The club ids are gathered under the read lock and worked off after it is released.
    // remove_member changes the very member lists that the loop above walks through, so it must
    // not be called from inside it.
    std::vector<uint32_t> clubs;
    {
      Tread_guard g(g_directory->lock);
      for (const auto& [cid, club] : g_directory->clubs.clubs)
        if (club->members.count(uid) != 0) clubs.push_back(cid);
    }
    for (uint32_t cid : clubs) {
      if (HWND h = chat_window_of(cid, 1)) KVM_USER_REMOVED.send(h, uid);
      g_directory->clubs.remove_member(cid, uid);
    }
  }
  // The other trees that list the organisation drop his rows too (the notice composer's recipients,
  // the club member editor's directory).
  const HWND composer = g_systemmsgform != nullptr ? g_systemmsgform->Handle() : 0;
  for (HWND h : {chat_window_of(0, 2), dialog_window(MainDialog::kClubMembers), composer})
    if (h != 0) KVM_USER_REMOVED.send(h, uid);
  // The contact groups' rows of the user and an open search go as well: the record leaves the list
  // below (kept, marked gone, until sign-out).
  delete_user_nodes(tvw_commonlist, uid, unhover);
  // Noted before the search rows are cleared, since an empty list would afterwards look like no
  // search. The search is run again only after the user has left the directory, or it would find
  // him once more.
  const bool searching = tvw_searchlist->Items()->Count() > 0;
  tvw_searchlist->Items()->Clear();
  if (g_directory != nullptr) {
    g_directory->users.remove_user(uid);
    g_directory->depts.update_counts();
  }
  if (searching) edt_searchChange(edt_search);  // the search again, over the records now listed
  tvw_mainlist->Invalidate();
  tvw_lastuser->Invalidate();
  tvw_commonlist->Invalidate();
}

// Replaces the whole list through apply while the view stays as it was. Before the call, what must
// survive is noted as ids and the rows pointing into the old list are cleared; the recent rows
// stay but are given new records. Afterwards the trees are filled again and the departments that
// were open are opened.
void Tfrm_korvu_mainform::reload_organisation(const std::function<void()>& apply) {
  // What the trees show, by id, while their records still stand.
  std::vector<uint32_t> recent;
  std::vector<uint32_t> expanded;
  const bool shown = tvw_mainlist->Items()->Count() > 0;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    // A row without a record is entered as 0 and not left out, so that position i in this list
    // remains row i of the tree.
    for (const auto& n : tvw_lastuser->Items()->roots())
      recent.push_back(n->Data != nullptr ? static_cast<const tag_user_data*>(n->Data)->uid : 0);
    for (TTreeNode* n = tvw_mainlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
      if (const tag_dept_data* d = dept_of(n); d != nullptr && n->Expanded()) expanded.push_back(d->did);
  }
  if (shown) clear_contact_tree();  // no row may reach a record the list frees
  // The group tree's member rows point at user records too: they are made again afterwards.
  const bool groups_shown = tvw_commonlist->Items()->Count() > 0;
  clear_group_tree();
  // So do the rows of an open search: it runs again over the new list.
  const bool searching = tvw_searchlist->Items()->Count() > 0;
  tvw_searchlist->Items()->Clear();
  apply();
  // The notice composer's and the club member editor's trees drop what the list retired (the
  // records stay, marked gone, until sign-out).
  if (g_systemmsgform != nullptr) g_systemmsgform->drop_gone_rows();
  if (g_clubuserform != nullptr) g_clubuserform->drop_gone_rows();
  if (groups_shown) fill_group_tree();
  if (searching) edt_searchChange(edt_search);
  // The recent rows, in their order, at the records now listed.
  TTreeNodes* nodes = tvw_lastuser->Items();
  nodes->BeginUpdate();
  // Runs from the end to the start, so a deletion does not shift the rows still to be handled.
  // With 11, 22, 33 and 22 gone, row 2 gets its new record, row 1 is deleted and row 0 is still
  // row 0. The smaller of the two lengths keeps the index inside both lists.
  for (size_t i = std::min(recent.size(), nodes->roots().size()); i-- > 0;) {
    TTreeNode* n = nodes->roots()[i].get();
    tag_user_data* u = g_directory != nullptr && recent[i] != 0 ? g_directory->users.find_user(recent[i]) : nullptr;
    if (u == nullptr) {
      n->Delete();
    } else {
      n->Data = u;
    }
  }
  nodes->EndUpdate();
  tvw_lastuser->Refresh();
  // A main list that was empty before the change stays empty; it is filled when the view itself is
  // built.
  if (!shown) return;
  fill_dept_tree(tvw_mainlist, 0);
  // The rows are new, so they are looked up by id in the map that the fill has just made.
  // Departments that no longer exist are passed over.
  for (uint32_t did : expanded) {
    auto it = main_dept_node_map.find(did);
    if (it != main_dept_node_map.end()) it->second->Expand(false);
  }
  tvw_mainlist->Invalidate();
}

// ---- recent contacts ------------------------------------------------------------------------------

int Tfrm_korvu_mainform::recent_limit() const {
  // 20 without an option store or as the reader's default. A value of 0 or less means no trimming
  // in add_recent_contact and is passed on as 0 when the file is written.
  return g_optiondata != nullptr ? g_optiondata->read_int("normal", "lbl_lastusercount", 20) : 20;
}

// An empty path means that there is no signed-in user's directory to use; the callers test for it
// and leave the disk alone.
std::string Tfrm_korvu_mainform::recent_file() const {
  return g_run_base != nullptr ? g_run_base->get_database_dir(true) + "lastuse.dat" : std::string();
}

// True means that the user already had a row; false means that one was added or that there was no
// user. The row stores the record pointer itself.
bool Tfrm_korvu_mainform::add_recent_node(tag_user_data* user) {
  if (user == nullptr) return false;
  if (find_recent_node(user->uid) != nullptr) return true;
  QString text;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    text = QString::fromStdU16String(user->name) + QStringLiteral("           ");
  }
  tvw_lastuser->Items()->AddObject(nullptr, text, user);
  return false;
}

void Tfrm_korvu_mainform::sort_recent_contacts() {
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    sort_recent_tree(tvw_lastuser);
  } else {
    sort_recent_tree(tvw_lastuser);
  }
  tvw_lastuser->Refresh();
}

void Tfrm_korvu_mainform::trim_recent_contacts(int n) {
  // A reference to the live list and not a copy, so each deletion of the last row shortens what
  // the loop measures. A negative n removes nothing, while 0 would empty the list.
  const auto& roots = tvw_lastuser->Items()->roots();
  while (n >= 0 && static_cast<int>(roots.size()) > n) roots.back()->Delete();
}

void Tfrm_korvu_mainform::add_recent_contact(uint32_t uid) {
  if (uid == 0 || g_directory == nullptr) return;
  tag_user_data* u = g_directory->users.find_user(uid);
  if (u == nullptr) return;
  // Counted up only for a known user. The counter goes on from the number of lines
  // load_recent_contacts read: after a file of five lines the next contact gets stamp 6. The stamp
  // is set before the sort that uses it.
  ++recent_counter;
  {
    Tread_guard g(g_directory->lock);
    u->recent_stamp = recent_counter;
  }
  add_recent_node(u);
  sort_recent_contacts();
  const int n = recent_limit();
  // The test for a positive limit is needed because trim_recent_contacts would take 0 as an order
  // to delete each row.
  if (n > 0 && n < tvw_lastuser->Items()->Count()) trim_recent_contacts(n);
  save_recent_contacts();
}

void Tfrm_korvu_mainform::save_recent_contacts() {
  const std::string path = recent_file();
  if (path.empty()) return;
  std::vector<uint32_t> uids;
  for (const auto& n : tvw_lastuser->Items()->roots())
    if (const auto* u = static_cast<const tag_user_data*>(n->Data)) uids.push_back(u->uid);
  const int limit = recent_limit();
  // The order of the rows is the order in the file. A negative limit is turned into 0 before the
  // cast; -1 would otherwise become 4294967295.
  const std::string text = format_recent_file(uids, limit > 0 ? static_cast<uint32_t>(limit) : 0);
  // An empty list is stored as no file at all. A file that was not there to begin with is no
  // error, so ENOENT is not logged.
  if (text.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, path);
    return;
  }
  if (!write_recent_file(path, text)) log_error("main window: could not write %s", path.c_str());
}

void Tfrm_korvu_mainform::load_recent_contacts() {
  // Cleared before anything is read, so a missing or unreadable file leaves an empty list and not
  // the rows of an earlier user.
  tvw_lastuser->Items()->Clear();
  const std::string path = recent_file();
  QFile f(QString::fromStdString(path));
  if (path.empty() || !f.exists()) return;
  if (!f.open(QIODevice::ReadOnly)) {
    log_error("main window: could not read %s: %s", path.c_str(), f.errorString().toStdString().c_str());
    return;
  }
  // A list file is small; a larger one is read up to 1 MiB.
  const QByteArray bytes = f.read(1 << 20);
  uint32_t lines = 0;
  const std::vector<Trecent_entry> entries = parse_recent_file(bytes.toStdString(), &lines);
  recent_counter = lines;
  if (g_directory == nullptr) return;
  for (const Trecent_entry& e : entries) {
    // Someone who has left the organisation is passed over but still counts in recent_counter,
    // which comes from the lines of the file. The rows are added in the file's order, without a
    // sort.
    tag_user_data* u = g_directory->users.find_user(e.uid);
    if (u == nullptr) continue;
    {
      Tread_guard g(g_directory->lock);
      u->recent_stamp = e.stamp;
    }
    add_recent_node(u);
  }
  tvw_lastuser->Refresh();
}

void Tfrm_korvu_mainform::mmu_dellastuserClick(TObject*) {
  TTreeNode* n = tvw_lastuser->Selected();
  if (n == nullptr) return;
  n->Delete();
  // Writes the shorter list at once, or the contact would be back at the next load. If it was the
  // last one, the file is removed.
  save_recent_contacts();
  tvw_lastuser->Refresh();
}

void Tfrm_korvu_mainform::mmu_delalllastuserClick(TObject*) {
  tvw_lastuser->Items()->Clear();
  const std::string path = recent_file();
  if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, path);
  tvw_lastuser->Refresh();
}

// ---- status line, menus, captions, channels, photos ---------------------------------------------

void Tfrm_korvu_mainform::show_status_line() {
  if (g_run_base == nullptr) return;
  const QString name = QString::fromStdU16String(g_run_base->my_name);
  lbl_nameinfo->Caption = name;
  lbl_nameinfo->Hint = name;
  // The status number completes the key: status 2 looks up common_state_text_2.
  const std::string key = "common_state_text_" + std::to_string(g_run_base->get_my_status());
  pbx_stateinfo->Hint = language_text(key.c_str());
  pbx_showinfo->Hint = QString::fromStdU16String(g_run_base->my_remark);
  if (personal_painter) personal_painter->set_show_text(g_run_base->my_remark);
  pbx_showinfo->Invalidate();
  // The label is fitted to the name only after the caption has been set, as the width follows from
  // it.
  lbl_nameinfo->adjustSize();
}

void Tfrm_korvu_mainform::show_own_signature(const std::u16string& text) {
  if (g_run_base == nullptr) return;
  const QString shown = QString::fromStdU16String(text);
  // The painter is given the text as read back from g_run_base, so it draws what was stored there,
  // while the hint takes the text passed in.
  g_run_base->set_my_remark(shown.toStdU16String().c_str());
  pbx_showinfo->Hint = shown;
  if (personal_painter) personal_painter->set_show_text(g_run_base->my_remark);
  pbx_showinfo->Invalidate();
}

void Tfrm_korvu_mainform::set_status_menu_images() {
  // The columns are in the order of the status Tags, online, away, busy, hide, so the column
  // number is also the index of the picture. A further menu needs a row in the same order.
  const TMenuItem* const rows[3][4] = {{mmu_online, mmu_away, mmu_busy, mmu_hide},
                                       {mmu_x2_online, mmu_x2_away, mmu_x2_busy, mmu_x2_hide},
                                       {mmu_x1_online, mmu_x1_away, mmu_x1_busy, mmu_x1_hide}};
  for (const auto& row : rows)
    for (int i = 0; i < 4; ++i) set_item_image(const_cast<TMenuItem*>(row[i]), igl_menuimage, i);
}

void Tfrm_korvu_mainform::set_auto_reply_caption(TMenuItem* item, int n) {
  if (item == nullptr || g_autoreply == nullptr) return;
  std::u16string text;
  g_autoreply->read_reply(n, text);
  // The text is limited to 8191 UTF-16 units before use. The caption then receives the form
  // reply_caption makes of it, the tooltip the whole.
  if (text.size() > 8191) text.resize(8191);
  const QString full = QString::fromStdU16String(text);
  item->Caption = reply_caption(full);
  item->setToolTip(full);
}

void Tfrm_korvu_mainform::load_auto_reply_captions() {
  TMenuItem* const main[3] = {mmu_x2_away1, mmu_x2_away2, mmu_x2_away3};
  TMenuItem* const x3[3] = {mmu_x3_away1, mmu_x3_away2, mmu_x3_away3};
  TMenuItem* const x1[3] = {mmu_x1_away1, mmu_x1_away2, mmu_x1_away3};
  for (int i = 0; i < 3; ++i) {
    // The replies are read for the tray menu only and copied from there, so the three menus show
    // the same text. The items for no reply and for a custom one are not touched.
    set_auto_reply_caption(main[i], i);
    for (TMenuItem* copy : {x3[i], x1[i]}) {
      copy->Caption = main[i]->Caption.get();
      copy->setToolTip(main[i]->toolTip());
    }
  }
}

// The common list's tab (Tag 1, tvw_commonlist) and its menu items follow "ckb_commonlist"; the
// contacts tab always shows, and the list on show stays the one its tab chose.
void Tfrm_korvu_mainform::show_common_list_parts() {
  const bool common = option("ckb_commonlist", false);
  pbx_base_2->Visible = common;
  // Hiding the tab alone would leave its list on show with no tab selected for it, so the view
  // goes back to the contacts first.
  if (!common && left_list == kPanelCommon) switch_left_list(kPanelContacts);
  mmu_addcommonlist->Visible = common;
  mmu_msgline1->Visible = common;
}

void Tfrm_korvu_mainform::refresh_user_photo(UINT msg, uint32_t uid) {
  if (g_run_base != nullptr && uid == g_run_base->my_uid) load_own_photo();
  for (HWND h : windows_showing_user(uid)) PostMessage(h, msg, 0, 0);
  if (g_directory != nullptr) {
    tag_user_data* u = g_directory->users.find_user(uid);
    if (u != nullptr) {
      {
        Tread_guard g(g_directory->lock);
        // The photo is up to date now, so check_dept_photos will not queue this user again.
        u->photo_checked = 1;
      }
      // The cache is reloaded before the lists are invalidated at the end, so the repaint picks up
      // the new picture. The lock has been released by then.
      if (g_avatarcache != nullptr && g_run_base != nullptr)
        g_avatarcache->reload_avatar(uid, g_run_base->get_photo_path(uid, true));
    }
  }
  tvw_mainlist->Invalidate();
  tvw_lastuser->Invalidate();
}

// ---- rows of the hub: the organisation, presence, profiles and own texts ----

void Tfrm_korvu_mainform::contact_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  // Each row ties a message to its step, its handler and a description. Several messages share a
  // handler; where such a handler decodes them through the definition of only one, a static_assert
  // in it checks that their shapes agree. A new message for a shared handler needs the same check.
  rows.insert(rows.end(),
              {
                  {KVM_REFRESH_CONTACTS, S::kB, &F::row_refresh_contacts, "contact tree refresh"},
                  {KVM_ORDER_APPLIED, S::kB, &F::row_order_applied, "department list ready"},
                  {KVM_USER_RECORD, S::kB, &F::row_user_added, "user added"},
                  {KVM_USER_JOINED, S::kB, &F::row_user_added, "user joined a department"},
                  {KVM_DEPT_CHANGED, S::kB, &F::row_dept_changed, "department added"},
                  {KVM_DEPT_REMOVED, S::kB, &F::row_dept_removed, "department removed: nothing"},
                  {KVM_DEPT_RENAMED, S::kB, &F::row_dept_renamed, "department renamed"},
                  {KVM_USER_REMOVED, S::kB, &F::row_user_removed, "user deleted"},
                  {KVM_USER_LEFT_DEPT, S::kB, &F::row_user_moved, "user left a department"},
                  {KVM_USER_ENTERED_DEPT, S::kB, &F::row_user_moved, "user moved to a department"},
                  {KVM_USER_STATE, S::kA, &F::row_user_state, "presence change (record freed here)"},
                  {KVM_SIGNATURE, S::kA, &F::row_signature, "own signature: command 16"},
                  {KVM_STATUS_RESULT, S::kA, &F::row_status_result, "status result"},
                  {KVM_NAME_RESULT, S::kA, &F::row_status_result, "name result"},
                  {KVM_CHAT_SENT, S::kA, &F::row_chat_sent, "recent contact"},
                  {KVM_RIGHTS_CHANGED, S::kA, &F::row_rights_changed, "own rights changed"},
                  {KVM_VIEW_INFORMATION, S::kOwn, &F::row_view_information, "information card"},
                  {KVM_REPAINT_CONTACTS, S::kOwn, &F::row_repaint_contacts, "presence pass: rows, tray, repaint"},
                  {KVM_SORT_CONTACTS, S::kOwn, &F::row_sort_contacts, "contact tree sorted"},
                  {KVM_PROFILE, S::kOwn, &F::row_profile, "profile to the information card"},
                  {KVM_PROFILE_RESULT, S::kOwn, &F::row_profile, "profile result to the information card"},
                  {KVM_USER_TEXTS, S::kOwn, &F::row_user_texts, "user texts changed"},
                  {KVM_OWN_NAME_TEXTS, S::kOwn, &F::row_own_name_texts, "own name and remark"},
                  {KVM_OWN_TEXTS, S::kOwn, &F::row_own_texts, "own profile texts"},
              });
}

void Tfrm_korvu_mainform::row_refresh_contacts(TMessage&) {
  if (g_refreshqueue != nullptr) g_refreshqueue->request();
}

void Tfrm_korvu_mainform::row_order_applied(TMessage&) { on_dept_list_ready(); }

void Tfrm_korvu_mainform::row_user_added(TMessage& m) {
  if (g_directory == nullptr) return;
  // The handler reads both messages through the definition of the first. If their parameters ever
  // differed, the build would stop here instead of the id being misread.
  static_assert(same_shape(KVM_USER_RECORD, KVM_USER_JOINED));
  if (tag_user_data* user = g_directory->users.find_user(KVM_USER_RECORD.wparam(m))) on_user_added(user);
}

void Tfrm_korvu_mainform::row_dept_changed(TMessage& m) {
  const uint32_t did = KVM_DEPT_CHANGED.wparam(m);
  if (did == 0 || g_directory == nullptr) return;
  // A department the directory does not know is ignored, and add_dept_node ignores one that
  // already has a row.
  if (tag_dept_data* dept = g_directory->depts.find_dept(did)) add_dept_node(dept);
}

void Tfrm_korvu_mainform::row_dept_removed(TMessage&) {}

void Tfrm_korvu_mainform::row_dept_renamed(TMessage& m) {
  // The one-to-one windows whose peer sits first in that department show it in their caption.
  if (g_message_dispatcher != nullptr) g_message_dispatcher->notify_chat_windows_of_dept(KVM_DEPT_RENAMED.wparam(m));
  tvw_mainlist->Invalidate();
}

void Tfrm_korvu_mainform::row_user_removed(TMessage& m) { on_user_deleted(KVM_USER_REMOVED.wparam(m)); }

void Tfrm_korvu_mainform::row_user_moved(TMessage& m) {
  static_assert(same_shape(KVM_USER_LEFT_DEPT, KVM_USER_ENTERED_DEPT));
  // The message number is the only difference between the two cases: entering a department sets
  // add_again, leaving one does not.
  move_user_node(KVM_USER_LEFT_DEPT.wparam(m), m.Msg == KVM_USER_ENTERED_DEPT);
}

void Tfrm_korvu_mainform::row_user_state(TMessage& m) {
  // Takes over the record that came with the message, so it is released when this handler returns.
  // It must not be read a second time from the message.
  auto change = KVM_USER_STATE.take_wparam(m);
  if (!change) return;
  on_user_state_change(change->uid, change->terminal_kind, change->change);
  // The tray icon and its online count follow in the presence pass.
  if (!presence_pass_posted) {
    // Keeps a single pass waiting in the queue: fifty changes in a row post one message, not
    // fifty. presence_pass clears the flag as its first step, so a change that comes in while it
    // works can post the next one.
    presence_pass_posted = true;
    PostMessage(Handle(), KVM_REPAINT_CONTACTS, 0, 0);
  }
}

void Tfrm_korvu_mainform::on_user_state_change(uint32_t uid, uint32_t terminal_kind, uint32_t transition) {
  tag_user_data* user = g_directory != nullptr ? g_directory->users.find_user(uid) : nullptr;
  if (g_vclcommon != nullptr && user != nullptr) {
    uint32_t did = 0;
    {
      Tread_guard g(g_directory->lock);
      did = user->main_dept();
    }
    // Pop-ups appear only for users whose main department is visible here. 1 shows the online
    // pop-up and plays the sound, except for one's own sign-in; 0 shows the offline one without a
    // sound; other transitions show neither.
    if (g_directory->depts.is_dept_id_visible(did) && g_message_dispatcher != nullptr) {
      if (transition == 1) {
        g_message_dispatcher->show_tooltip(uid, Tfun_message_dispatcher::kPopupOnline, QString(), 0);
        if (g_run_base == nullptr || uid != g_run_base->my_uid) g_message_dispatcher->play_sound(1);
      } else if (transition == 0) {
        g_message_dispatcher->show_tooltip(uid, Tfun_message_dispatcher::kPopupOffline, QString(), 0);
      }
    }
    // The rows are refreshed in the presence pass, once per user however often it changed.
    presence_dirty.push_back(uid);
  }
  // From here on even a user missing from the directory is handled: open conversations are told in
  // any case.
  ++state_changes_relayed;
  for (Tfrm_messageform* chat : open_chat_windows()) chat->on_user_state_changed(uid, terminal_kind, transition);
}

void Tfrm_korvu_mainform::presence_pass() {
  presence_pass_posted = false;
  std::vector<uint32_t> users;
  // The swap takes the gathered ids and leaves the member empty, so changes reported during the
  // pass are kept for the next one.
  users.swap(presence_dirty);
  std::sort(users.begin(), users.end());
  // A user who changed several times is refreshed once: 42, 17, 42 becomes 17, 42.
  users.erase(std::unique(users.begin(), users.end()), users.end());
  if (g_directory != nullptr && !users.empty()) {
    refresh_users_nodes(users);
    // The departments' online counts follow each change in the list itself; the order of the
    // rows follows through the refresh throttle's sort.
    if (g_refreshqueue != nullptr) g_refreshqueue->request();
    // The notice composer's recipients and the club member editor's colleagues are sorted by
    // presence too.
    if (g_systemmsgform != nullptr) g_systemmsgform->refresh_userlist();
    if (g_clubuserform != nullptr && dialog_window(MainDialog::kClubMembers) != 0) g_clubuserform->refresh_presence();
    // The contact groups' "online/total" counts follow while the group list is shown.
    if (g_optiondata != nullptr && g_optiondata->read_bool("capture", "ckb_commonlist", false))
      g_directory->groups.update_online_counts();
  }
  // Done even when no user is waiting, since the message behind this pass also serves as a plain
  // request to repaint.
  update_tray_icon(false);
  tvw_mainlist->Invalidate();
  tvw_lastuser->Invalidate();
  tvw_commonlist->Invalidate();
}

void Tfrm_korvu_mainform::row_signature(TMessage& m) {
  // Without the permission, or with no user signed in, the message is dropped and nothing is sent.
  // A null text is sent as an empty signature.
  if (g_directory == nullptr || !g_directory->permission.has(4) || g_run_base == nullptr) return;
  const char16_t* text = KVM_SIGNATURE.wparam(m);
  const std::vector<uint8_t> packet =
      make_signature_packet(g_run_base->my_uid, text != nullptr ? std::u16string_view(text) : std::u16string_view(),
                            static_cast<uint16_t>(g_run_base->get_my_status()));
  packet_sender().send(packet);
}

std::vector<uint8_t> Tfrm_korvu_mainform::make_signature_packet(uint32_t own_uid, std::u16string_view text,
                                                                uint16_t status) {
  // The text field begins at 148 and is 512 long, so it ends at 660, exactly where the status
  // starts; one cannot be resized without moving the other.
  constexpr size_t kSize = 668, kName = 20, kText = 148, kTextField = 512, kStatus = 660;
  // The zero fill does real work: it ends the text and leaves the fields not written below empty.
  std::vector<uint8_t> p(kSize, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    // Lowest byte first, whatever the machine's own order: 668 is written as 9C 02 00 00.
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, kSize);
  put32(4, 16);
  put32(8, 0x1D1E1F1C);
  put32(12, kSize);
  put32(16, own_uid);
  (void)kName;  // the display name field stays empty: no change
  // The text in UTF-8, cut before the character that would not fit with its terminator.
  const std::string utf8 = utf16_to_utf8(text);
  // At most 511 bytes are copied, which leaves one zero as terminator. The loop steps back while
  // the first byte left out is a continuation byte. If a three-byte character starts at 510, n
  // goes from 511 to 510 and the whole character is dropped.
  size_t n = std::min(utf8.size(), kTextField - 1);
  while (n > 0 && n < utf8.size() && (static_cast<uint8_t>(utf8[n]) & 0xC0) == 0x80) --n;
  std::memcpy(p.data() + kText, utf8.data(), n);
  // The status is 16 bits wide, again with the lower byte first.
  p[kStatus] = static_cast<uint8_t>(status);
  p[kStatus + 1] = static_cast<uint8_t>(status >> 8);
  return p;
}

void Tfrm_korvu_mainform::row_status_result(TMessage& m) {
  static_assert(same_shape(KVM_STATUS_RESULT, KVM_NAME_RESULT));
  on_user_status_result(KVM_STATUS_RESULT.wparam(m), KVM_STATUS_RESULT.lparam(m));
}

void Tfrm_korvu_mainform::on_user_status_result(uint32_t uid, uint32_t result) {
  const uint32_t own = g_run_base != nullptr ? g_run_base->my_uid : 0;
  // Any value other than 0 is success. For another user his open conversation is told; for oneself
  // the signature is shown again from the directory's record. A failure is reported only if it
  // concerns the user's own change.
  if (result != 0) {
    if (uid != own) {
      if (HWND h = chat_window_of(uid, 0)) KVM_STATUS_RESULT.send(h, uid, 0);
    } else if (g_directory != nullptr) {
      std::u16string remark;
      if (const tag_user_data* me = g_directory->users.find_user(own)) {
        Tread_guard g(g_directory->lock);
        // Copied under the lock, as show_own_signature works after the lock has been released.
        remark = me->remark;
      }
      show_own_signature(remark);
    }
    tvw_mainlist->Invalidate();
  } else if (uid == own) {
    info_box(this, text_of("mainform_msgbox11"));
  }
}

void Tfrm_korvu_mainform::row_chat_sent(TMessage& m) {
  // Read as a signed number, the id must be positive: 0 is left out, and so is an id with its top
  // bit set, such as 0x80000001.
  if (const uint32_t uid = KVM_CHAT_SENT.wparam(m); static_cast<int32_t>(uid) > 0) add_recent_contact(uid);
}

void Tfrm_korvu_mainform::row_rights_changed(TMessage&) { on_permissions_changed(); }

// A repaint is enough for the three lists, because paint_options asks for the permissions at each
// draw. The club member editor and the chat windows hold lists of their own, which have to be
// built again.
void Tfrm_korvu_mainform::on_permissions_changed() {
  tvw_mainlist->Invalidate();
  tvw_lastuser->Invalidate();
  tvw_commonlist->Invalidate();
  if (g_clubuserform != nullptr && dialog_window(MainDialog::kClubMembers) != 0) g_clubuserform->rebuild_directory();
  for (Tfrm_messageform* chat : open_chat_windows()) chat->refresh_member_list();
}

void Tfrm_korvu_mainform::row_view_information(TMessage& m) {
  if (const uint32_t uid = KVM_VIEW_INFORMATION.wparam(m); uid != 0) open_information_card(uid);
}

void Tfrm_korvu_mainform::row_repaint_contacts(TMessage&) { presence_pass(); }

void Tfrm_korvu_mainform::row_sort_contacts(TMessage&) { sort_tree(tvw_mainlist); }

void Tfrm_korvu_mainform::row_profile(TMessage& m) {
  const uint32_t uid = m.Msg == KVM_PROFILE ? KVM_PROFILE.wparam(m) : KVM_PROFILE_RESULT.wparam(m);
  // The message is passed on to the information card unchanged, so the card decodes it itself;
  // here only the id is needed.
  if (HWND h = find_information_card(uid)) forward(h, m, TForward::kSend);
  if (g_run_base != nullptr && uid == g_run_base->my_uid) {
    set_status_menu_images();
    update_tray_icon(false);
    update_title();
  }
}

void Tfrm_korvu_mainform::row_user_texts(TMessage& m) {
  // Stops at the first visible list. Rows are drawn from the live records, so the hidden lists
  // need no notice and show the new texts when they are next painted.
  for (TkvTreeView* t : {tvw_mainlist, tvw_lastuser, tvw_commonlist}) {
    if (t->isVisible()) {
      t->Invalidate();
      break;
    }
  }
  // The chat windows and information cards showing the user.
  const uint32_t uid = KVM_USER_TEXTS.wparam(m);
  if (g_message_dispatcher != nullptr) g_message_dispatcher->notify_chat_windows_of_user(uid);
}

void Tfrm_korvu_mainform::row_own_name_texts(TMessage& m) {
  const char16_t* name = KVM_OWN_NAME_TEXTS.wparam(m);
  const char16_t* remark = KVM_OWN_NAME_TEXTS.lparam(m);
  // A null name clears the caption, whereas a null remark below leaves the stored remark as it is.
  lbl_nameinfo->Caption = QString::fromStdU16String(name != nullptr ? name : u"");
  lbl_nameinfo->adjustSize();
  if (g_run_base != nullptr && remark != nullptr) g_run_base->set_my_remark(remark);
  if (g_run_base != nullptr && personal_painter) personal_painter->set_show_text(g_run_base->my_remark);
  lbl_nameinfo->Invalidate();
  pbx_showinfo->Invalidate();
  for (TkvTreeView* t : {tvw_mainlist, tvw_lastuser, tvw_commonlist}) {
    if (t->isVisible()) {
      t->Invalidate();
      break;
    }
  }
}

void Tfrm_korvu_mainform::row_own_texts(TMessage&) {
  show_status_line();
  set_status_menu_images();
  pbx_showinfo->Invalidate();
  // Follows show_status_line, which may have changed the width of the name label; the controls are
  // arranged with the new size.
  layout_controls();
  // While the icon flashes, its timer decides what the tray shows, so the update is left out.
  if (!tmr_flashicon->running()) update_tray_icon(false);
}

}  // namespace kv
