// The contact groups of the main window: the tree tvw_commonlist (a node per group with its
// members below), its painter, its pop-up menu ppm_group, the add-to-group submenu of the contact
// menu, and the requests 601 (add a member), 602 (remove a member) and 605 (delete a group).
// The server's answers arrive as window messages (the hub's group rows) and rebuild the tree or
// take single nodes out.
//
// Node data is a tag_contact_node owned by its node: kind 0 with the group record, kind 1 with
// the user record; the records belong to the directory and are read under its lock.
#include <QCursor>

#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/text_format.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/skin/contact_tree.h"
#include "framework/commands.h"
#include "framework/group_packets.h"

namespace kv {

using hub::info_box;
using hub::text_of;

namespace {

void group_box(QWidget* owner, const char* key) {
  MessageBox(owner, QString::fromStdU16String(get_text_or_empty(key)), QStringLiteral("Korvu"), MB_ICONINFORMATION);
}

// Without g_run_base the id is 0, and requests built from it carry 0 as their owner.
uint32_t own_uid() { return g_run_base != nullptr ? g_run_base->my_uid : 0; }

// 601, 602, 603: the own user, a contact and a group.
std::vector<uint8_t> group_member_request(uint32_t command, uint32_t uid, uint32_t gid) {
  // Adding and removing a member use the same layout and differ only in the command. The buffer
  // has the fixed size that the writer fills.
  std::vector<uint8_t> p(kGroupMemberRequestSize);
  write_group_member_request(p.data(), command, {.owner = own_uid(), .uid = uid, .gid = gid});
  return p;
}

tag_group_data* group_of(const TTreeNode* node) {
  // The kind has to be tested before the cast, since the same record pointer holds a group or a
  // user. The result is null for a member row, so callers also use this function to ask whether a
  // row is a group.
  const tag_contact_node* c = contact_of(node);
  return c != nullptr && c->kind == kContactNodeDept ? static_cast<tag_group_data*>(c->record) : nullptr;
}

tag_user_data* member_of(const TTreeNode* node) {
  const tag_contact_node* c = contact_of(node);
  return c != nullptr && c->kind == kContactNodeUser ? static_cast<tag_user_data*>(c->record) : nullptr;
}

// Empties the add-to-group submenu. Its items go later: the clicked one is still running.
void clear_add_menu(TMenuItem* menu) {
  // actions() returns a copy of the list, so removing entries inside the loop does not disturb it.
  for (QAction* a : menu->submenu()->actions()) {
    menu->submenu()->removeAction(a);
    a->deleteLater();
  }
}

}  // namespace

void Tfrm_korvu_mainform::fill_group_tree() {
  if (g_directory == nullptr) return;
  // The old nodes go first because they hold plain pointers into the directory's records. When
  // there is no directory the function has already returned and the tree keeps its rows.
  clear_group_tree();
  // fill_add_to_group_menu returns without clearing when there are no groups, so this call is what
  // empties the submenu after the last group has gone.
  clear_add_menu(mmu_addcommonlist);
  TTreeNodes* nodes = tvw_commonlist->Items();
  nodes->BeginUpdate();
  {
    // The read lock covers the walk over groups and users and ends with this block, before
    // fill_add_to_group_menu takes the lock for itself.
    Tread_guard g(g_directory->lock);
    const Trun_grouplist& groups = g_directory->groups;
    for (uint32_t i = 0; i < groups.count(); ++i) {
      tag_group_data* group = groups.group_at(i);
      if (group == nullptr) continue;
      const QString name = QString::fromStdU16String(group->gname);
      // The node data holds a pointer to the group record, not a copy. Such nodes leave the tree
      // through clear_contact_nodes or delete_contact_node, which deal with their data as well.
      TTreeNode* node = nodes->AddObject(nullptr, name, new tag_contact_node{kContactNodeDept, 0, group});
      for (uint32_t uid : group->uids) {
        // A member without a user record stays counted in the group's text, but has no row.
        tag_user_data* user = g_directory->users.find_user(uid);
        // The text given to a member row is the group's name, yet it is never seen:
        // draw_group_node takes the name from the user record. A user who belongs to two groups
        // gets a row in each, and both share one record.
        if (user != nullptr) nodes->AddChildObject(node, name, new tag_contact_node{kContactNodeUser, 0, user});
      }
    }
  }
  nodes->EndUpdate();
  tvw_commonlist->Refresh();
  fill_add_to_group_menu();
}

void Tfrm_korvu_mainform::clear_group_tree() { clear_contact_nodes(tvw_commonlist); }

void Tfrm_korvu_mainform::remove_group_node(uint32_t gid) {
  for (const auto& root : tvw_commonlist->Items()->roots()) {
    const tag_group_data* g = group_of(root.get());
    if (g != nullptr && g->gid == gid) {
      // The function returns straight after the deletion, because the loop is walking the very
      // list of roots that has just changed.
      delete_contact_node(root.get());
      return;
    }
  }
}

void Tfrm_korvu_mainform::on_group_member_removed(bool ok, uint32_t uid) {
  // A refusal leaves the tree as it was. mmu_removeuserClick takes no row out in advance, so
  // nothing has to be restored.
  if (!ok) {
    group_box(this, "form_groupedit_msgbox3");
    return;
  }
  for (TTreeNode* n = tvw_commonlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) {
    const tag_user_data* u = member_of(n);
    if (u != nullptr && u->uid == uid) {
      // The loop must end here: the node is gone, and asking it for its successor would touch
      // freed memory.
      delete_contact_node(n);
      break;
    }
  }
  tvw_commonlist->Refresh();
}

void Tfrm_korvu_mainform::fill_add_to_group_menu() {
  if (g_directory == nullptr) return;
  // The lock is taken here and not by the caller; fill_group_tree has already released its own by
  // then.
  Tread_guard g(g_directory->lock);
  const Trun_grouplist& groups = g_directory->groups;
  if (groups.count() == 0) return;
  clear_add_menu(mmu_addcommonlist);
  for (uint32_t i = 0; i < groups.count(); ++i) {
    tag_group_data* group = groups.group_at(i);
    if (group == nullptr) continue;
    // The id makes the item's name distinct, so group 12 becomes mmu_addtogroup_12. The caption
    // alone would not do, as two groups may share a name.
    TMenuItem* item = mmu_addcommonlist->Add(QStringLiteral("mmu_addtogroup_%1").arg(group->gid),
                                             QString::fromStdU16String(group->gname));
    item->RadioItem = true;
    // The item carries its group's id: the record may go with a later download of the list.
    item->Tag = static_cast<int32_t>(group->gid);
    // All items share one handler, which tells them apart by their Tag. The cast to a signed Tag
    // loses nothing: id 3000000000 is stored as -1294967296 and becomes 3000000000 again in
    // add_to_group_click.
    item->OnClick = method(this, &Tfrm_korvu_mainform::add_to_group_click);
  }
}

void Tfrm_korvu_mainform::add_to_group_click(TObject* Sender) {
  auto* item = dynamic_cast<TMenuItem*>(Sender);
  if (item == nullptr || g_directory == nullptr) return;
  const tag_user_data* contact = nullptr;
  // The contact comes from the list on show, tried in a fixed order: search results, contact tree,
  // recent contacts. The search list has to come first, since its panel may be up while another
  // list also counts as visible.
  if (pnl_searchbg->isVisible() && tvw_searchlist->isVisible()) {
    TTreeNode* n = tvw_searchlist->Selected();
    // Rows of the search list and of the recent contacts hold the user record itself in Data,
    // while the contact tree wraps it in a tag_contact_node and so needs user_of. Mixing the two
    // up would cast to the wrong type.
    contact = n != nullptr ? static_cast<const tag_user_data*>(n->Data) : nullptr;
  } else if (tvw_mainlist->isVisible()) {
    contact = user_of(tvw_mainlist->Selected());
  } else if (tvw_lastuser->isVisible()) {
    TTreeNode* n = tvw_lastuser->Selected();
    contact = n != nullptr ? static_cast<const tag_user_data*>(n->Data) : nullptr;
  }
  if (contact == nullptr) return;
  // Both ids are copied out before anything changes. fill_group_tree below clears the submenu this
  // item belongs to; the item itself lives on until the event loop deletes it.
  const uint32_t uid = contact->uid;
  const uint32_t gid = static_cast<uint32_t>(item->Tag);
  // Only a contact that was not yet a member is sent to the server.
  if (g_directory->groups.add_member(gid, uid) != 1) return;
  // The directory already has the new member at this point, so the tree shows it at once and the
  // request goes out afterwards, without waiting for the server's answer.
  fill_group_tree();
  send_to_server(group_member_request(kCmdGroupMemberAdd, uid, gid));
}

// ---- the tree's mouse and menu ---------------------------------------------------------------------

void Tfrm_korvu_mainform::tvw_commonlistMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y) {
  TTreeNode* node = tvw_commonlist->GetNodeAt(X, Y);
  TMenuItem* const narrowed[] = {mmu_deletegroup, mmu_removeuser, mmu_modifygroupname, mmu_broadcast2,
                                 mmu_broadcastfile2};
  if (Button == mbRight) {
    // Everything that depends on a row is switched off first and then allowed again for the kind
    // of row hit. On empty space all five items stay off, which leaves creating a group.
    for (TMenuItem* i : narrowed) i->Enabled = false;
    if (node != nullptr) {
      // The menu handlers act on Selected(), so the row under the pointer has to be selected
      // before the menu opens.
      tvw_commonlist->SetSelected(node);
      const tag_contact_node* c = contact_of(node);
      if (c != nullptr && c->kind == kContactNodeDept) {
        // A group can be deleted only while it has no member rows, and broadcast to only while it
        // has some, so for any group exactly one of the two is allowed. Renaming does not depend
        // on the members here; its handler tests the type.
        mmu_deletegroup->Enabled = !node->HasChildren();
        mmu_modifygroupname->Enabled = true;
        mmu_broadcast2->Enabled = node->HasChildren();
        mmu_broadcastfile2->Enabled = node->HasChildren();
      } else if (c != nullptr) {
        mmu_removeuser->Enabled = true;
      }
    }
    // X and Y are relative to the tree, while Popup needs a place on the screen, so the cursor is
    // asked instead.
    const QPoint at = QCursor::pos();
    ppm_group->Popup(at.x(), at.y());
    return;
  }
  // The tree has no expand buttons (see wire_group_tree), so a press on the group's row opens and
  // closes it. Presses on member rows do nothing here.
  if (node != nullptr && group_of(node) != nullptr) node->SetExpanded(!node->Expanded());
}

// The id 0 opens the editor for a new group; mmu_modifygroupnameClick passes the id of an existing
// one.
void Tfrm_korvu_mainform::mmu_creategroupClick(TObject*) { show_group_editor(0); }

void Tfrm_korvu_mainform::mmu_modifygroupnameClick(TObject*) {
  TTreeNode* node = tvw_commonlist->Selected();
  // Groups are the roots of this tree, so a selected member row yields no group and the handler
  // ends quietly.
  const tag_group_data* g = node != nullptr && node->Level() == 0 ? group_of(node) : nullptr;
  if (g == nullptr) return;
  // Only groups of type 3 can be renamed or deleted. Renaming tells the user so, whereas
  // mmu_deletegroupClick simply returns.
  if (g->gtype != 3) {
    group_box(this, "form_groupedit_msgbox9");
    return;
  }
  show_group_editor(g->gid);
}

void Tfrm_korvu_mainform::mmu_deletegroupClick(TObject*) {
  TTreeNode* node = tvw_commonlist->Selected();
  const tag_group_data* g = node != nullptr && node->Level() == 0 ? group_of(node) : nullptr;
  if (g == nullptr || g->gtype != 3) return;
  // This is the menu's own condition, tested again when the command runs, and here it comes with
  // an explanation for the user.
  if (node->HasChildren()) {
    group_box(this, "form_groupedit_msgbox12");
    return;
  }
  // The id is copied before the question appears. The message box goes on handling messages while
  // it is open, so the tree may be rebuilt meanwhile and the record behind g may have gone by the
  // time the user answers.
  const uint32_t gid = g->gid;
  // The group's name comes from the server: the text is filled by the checked formatter.
  const std::u16string question = format_text(get_text_or_empty("form_groupedit_msgbox10"), {g->gname});
  // The second button is the default, so pressing Enter without reading means No. Any result other
  // than IDYES sends nothing.
  if (MessageBox(this, QString::fromStdU16String(question), QStringLiteral("Korvu"),
                 MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) {
    return;
  }
  std::vector<uint8_t> request(kGroupDeleteRequestSize);
  write_group_delete_request(request.data(), {.owner = own_uid(), .gid = gid});
  // Nothing is removed yet: the row and the record go in row_group_deleted, once the server has
  // agreed.
  send_to_server(request);
}

void Tfrm_korvu_mainform::mmu_removeuserClick(TObject*) {
  TTreeNode* node = tvw_commonlist->Selected();
  const tag_user_data* u = member_of(node);
  // The group is the parent of the selected row. Since a user can be in several groups, the row
  // decides which membership ends; a selected group row gives no user and nothing is sent.
  const tag_group_data* g = u != nullptr ? group_of(node->Parent()) : nullptr;
  if (g == nullptr) return;
  send_to_server(group_member_request(kCmdGroupMemberRemove, u->uid, g->gid));
}

void Tfrm_korvu_mainform::mmu_addcommonlistClick(TObject*) {}

void Tfrm_korvu_mainform::mmu_showcommlistClick(TObject*) {}

// ---- drawing ---------------------------------------------------------------------------------------

void Tfrm_korvu_mainform::tvw_commonlistCustomDrawItem(TkvTreeView* Sender, TTreeNode* Node, TCustomDrawState State,
                                                       bool& DefaultDraw) {
  // This is set before the directory is tested, so a row drawn without a directory stays blank and
  // the tree does not fall back to the node's stored text.
  DefaultDraw = false;
  Sender->Canvas()->Brush->Style = bsClear;
  if (g_directory == nullptr) return;
  // The lock is held for the whole row, because draw_group_node reads the records directly and
  // also uses g_directory without testing it. Any other caller must provide both.
  Tread_guard g(g_directory->lock);
  draw_group_node(Sender->Canvas(), Sender, Node, row_mode(State));
}

void Tfrm_korvu_mainform::draw_group_node(TCanvas* c, TkvTreeView* tree, TTreeNode* node, int state) {
  const tag_contact_node* data = contact_of(node);
  if (data == nullptr || data->record == nullptr) return;
  const TRect rect = node->DisplayRect(true);
  const int width = tree->ClientWidth();
  if (state == kRowHot || state == kRowSelected) {
    // The mark stays one pixel inside the row on every side: a row from 20 to 44 in a tree 200
    // wide is filled from (1, 21) to (199, 43).
    const TRect mark(1, rect.Top + 1, width - 1, rect.Bottom - 1);
    // The painter arrives with a clear brush, so the fill needs a solid one. It is set back to
    // clear below, or the texts would be drawn on boxes of colour.
    c->Brush->Style = bsSolid;
    c->Brush->Color = kHotRowColour;
    c->FillRect(mark);
    c->FrameRect(mark);
  }
  c->Brush->Style = bsClear;
  // DT_NOPREFIX shows an ampersand in a name as it is, without turning it into an underline; text
  // that is too long ends in dots.
  const UINT text_flags = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
  if (data->kind == kContactNodeUser) {
    const auto* u = static_cast<const tag_user_data*>(data->record);
    // The icon starts from the shown status, moves on by 5 when present is 0, and becomes 10 when
    // something is unread. A shown status of 2 gives icon 2, or 7 when not present, or 10 with one
    // unread message.
    int icon = shown_status(u->status, g_directory->permission.has(2));
    if (u->present == 0) icon += 5;
    int left = rect.Left - 12;
    // The count is read as a signed number, so a value of 2^31 or more turns negative and counts
    // as nothing unread.
    if (static_cast<int32_t>(u->unread) >= 1) {
      const QString count = QStringLiteral("(%1)").arg(static_cast<int32_t>(u->unread));
      icon = 10;
      c->Font->Color = kUnreadCountColour;
      TRect count_rect(rect.Left + 24, rect.Top, width - 4, rect.Bottom);
      c->DrawText(count, count_rect, text_flags);
      // The name moves right to follow the count. With rect.Left at 54 it normally starts at 42;
      // with a count 20 pixels wide it starts at 54 + 24 + 20 = 98.
      left = rect.Left + 24 + c->TextWidth(count);
    }
    // The remark takes the place of the name only when the option is ticked and a remark exists;
    // an empty one falls back to the name.
    const bool remark = mmu_showremark->Checked.get() && !u->remark.empty();
    const QString name = QString::fromStdU16String(remark ? u->remark : u->name);
    c->Font->Color = u->tcolor;
    TRect name_rect(left, rect.Top, width - 4, rect.Bottom);
    c->DrawText(name, name_rect, text_flags);
    const QString note = QString::fromStdU16String(u->show).trimmed();
    if (mmu_display_showinfo->Checked.get() && !note.isEmpty()) {
      c->Font->Color = RGB(128, 128, 128);
      // The note begins 9 pixels after the end of the name, so its place depends on the name
      // drawn, remark or not. A note made only of spaces was trimmed to nothing and is skipped.
      TRect note_rect(name_rect.Left + c->TextWidth(name) + 9, rect.Top, width - 4, rect.Bottom);
      c->DrawText(note, note_rect, text_flags);
    }
    if (igl_userstateicon != nullptr) igl_userstateicon->Draw(c, 18, rect.Top + 1, icon);
    return;
  }
  const auto* group = static_cast<const tag_group_data*>(data->record);
  int icon = node->Expanded() ? 1 : 0;
  // This test comes after the one for Expanded so that a group without rows shows icon 2 even when
  // it counts as open.
  if (!node->HasChildren()) icon = 2;
  // The second button style lies three images further on: closed, open and empty are 0, 1, 2 or 3,
  // 4, 5. When there are no options to read, the first set is used.
  if (g_optiondata != nullptr && !g_optiondata->read_bool("capture", "ckb_mainlistbutstyle", true)) icon += 3;
  if (igl_depticon != nullptr) igl_depticon->Draw(c, 1, rect.Top + 1, icon);
  c->Font->Color = RGB(0, 0, 0);
  // A group named Sales with 2 of 5 members online reads Sales(2/5). The total counts all ids in
  // the record, so it can be higher than the number of rows below. The name is passed as an
  // argument, so a percent sign in it is not taken as a format.
  const QString text = QString::fromStdU16String(
      format_text(u"%s(%d/%d)", {group->gname, static_cast<int>(group->online), static_cast<int>(group->uids.size())}));
  TRect text_rect(25, rect.Top, width, rect.Bottom);
  c->DrawText(text, text_rect, text_flags);
}

// ---- wiring ----------------------------------------------------------------------------------------

void Tfrm_korvu_mainform::wire_group_tree() {
  tvw_commonlist->ReadOnly = true;
  tvw_commonlist->RowSelect = true;
  tvw_commonlist->HotTrack = true;
  // Lines, buttons and the root mark are off because draw_group_node paints the whole row, folder
  // icon included.
  tvw_commonlist->ShowLines = tvw_commonlist->ShowButtons = tvw_commonlist->ShowRoot = false;
  tvw_commonlist->Indent = 27;
  tvw_commonlist->HideSelection = false;
  tvw_commonlist->RightClickSelect = true;
  // The images are assigned to the tree as well, although draw_group_node draws the icons itself
  // from igl_userstateicon and igl_depticon.
  tvw_commonlist->Images = igl_userstateicon;
  tvw_commonlist->OnCustomDrawItem = [this](TkvTreeView* t, TTreeNode* n, TCustomDrawState s, bool& d) {
    tvw_commonlistCustomDrawItem(t, n, s, d);
  };
  tvw_commonlist->OnMouseDown = [this](TObject* o, TMouseButton b, TShiftState s, int x, int y) {
    tvw_commonlistMouseDown(o, b, s, x, y);
  };
  // A double click opens the conversation as in the contact tree.
  tvw_commonlist->OnDblClick = method(this, &Tfrm_korvu_mainform::tvw_commonlistDblClick);
  // It describes a row as text without painting it. It takes the lock itself, since it is called
  // outside the painter, and always gives the user's name, even where the row would show the
  // remark.
  tvw_commonlist->TestDescribe = [](const TTreeNode* n) {
    if (g_directory == nullptr) return QString();
    Tread_guard g(g_directory->lock);
    if (const tag_group_data* gr = group_of(n))
      return QString::fromStdU16String(
          format_text(u"%s(%d/%d)", {gr->gname, static_cast<int>(gr->online), static_cast<int>(gr->uids.size())}));
    if (const tag_user_data* u = member_of(n)) {
      const int32_t unread = static_cast<int32_t>(u->unread);
      return (unread >= 1 ? QStringLiteral("(%1) ").arg(unread) : QString()) + QString::fromStdU16String(u->name);
    }
    return QString();
  };
  // ppm_group: create, rename, delete | remove member | broadcast message, broadcast file.
  for (TMenuItem* i : {mmu_creategroup, mmu_modifygroupname, mmu_deletegroup}) ppm_group->addAction(i);
  ppm_group->addSeparator();
  ppm_group->addAction(mmu_removeuser);
  ppm_group->addSeparator();
  ppm_group->addAction(mmu_broadcast2);
  ppm_group->addAction(mmu_broadcastfile2);
  // Each item gets its handler here; which of them can be used is decided anew at every right
  // click in tvw_commonlistMouseDown.
  mmu_creategroup->OnClick = method(this, &Tfrm_korvu_mainform::mmu_creategroupClick);
  mmu_modifygroupname->OnClick = method(this, &Tfrm_korvu_mainform::mmu_modifygroupnameClick);
  mmu_deletegroup->OnClick = method(this, &Tfrm_korvu_mainform::mmu_deletegroupClick);
  mmu_removeuser->OnClick = method(this, &Tfrm_korvu_mainform::mmu_removeuserClick);
  mmu_broadcast2->OnClick = method(this, &Tfrm_korvu_mainform::mmu_broadcastClick);
  mmu_broadcastfile2->OnClick = method(this, &Tfrm_korvu_mainform::mmu_broadcastfileClick);
  mmu_addcommonlist->OnClick = method(this, &Tfrm_korvu_mainform::mmu_addcommonlistClick);
  mmu_showcommlist->OnClick = method(this, &Tfrm_korvu_mainform::mmu_showcommlistClick);
  mmu_showcommlist->Visible = false;
}

// ---- rows of the hub: contact groups ----

void Tfrm_korvu_mainform::group_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  // Created and renamed share one handler, as both call for the same work. The other messages have
  // one each.
  rows.insert(rows.end(), {
                              {KVM_GROUPS_LOADED, S::kB, &F::row_groups_loaded, "group tree rebuilt"},
                              {KVM_GROUP_CREATED, S::kA, &F::row_group_changed, "group created"},
                              {KVM_GROUP_RENAMED, S::kA, &F::row_group_changed, "group renamed"},
                              {KVM_GROUP_DELETED, S::kA, &F::row_group_deleted, "group deleted"},
                              {KVM_GROUP_MEMBER_ADDED, S::kA, &F::row_group_member_added, "group member added"},
                              {KVM_GROUP_MEMBER_REMOVED, S::kA, &F::row_group_member_removed, "group member removed"},
                          });
}

void Tfrm_korvu_mainform::row_groups_loaded(TMessage&) { fill_group_tree(); }

void Tfrm_korvu_mainform::row_group_changed(TMessage& m) {
  // The handler decodes both messages through KVM_GROUP_CREATED, which is right only while the two
  // have the same layout. The assertion stops the build if one of them changes.
  static_assert(same_shape(KVM_GROUP_CREATED, KVM_GROUP_RENAMED));
  if (KVM_GROUP_CREATED.wparam(m)) fill_group_tree();
  // The editor gets the answer whether it is a success or a failure, but only while its window is
  // open; the tree is rebuilt for a success alone.
  if (dialog_window(MainDialog::kGroupEditor) != 0) forward_group_reply(m);
}

void Tfrm_korvu_mainform::row_group_deleted(TMessage& m) {
  const uint32_t gid = KVM_GROUP_DELETED.lparam(m);
  if (KVM_GROUP_DELETED.wparam(m)) {
    // The row goes before the record, because its node points to that record and must not outlive
    // it. The rebuild afterwards also renews the add-to-group submenu, which still lists the
    // deleted group.
    remove_group_node(gid);
    if (g_directory != nullptr) g_directory->groups.remove_group(gid);
    fill_group_tree();
  } else {
    // When the server refuses, the group stays both in the tree and in the directory, since
    // mmu_deletegroupClick changed neither.
    info_box(this, text_of("form_groupedit_msgbox11"));
  }
}

void Tfrm_korvu_mainform::row_group_member_added(TMessage& m) {
  if (KVM_GROUP_MEMBER_ADDED.wparam(m))
    fill_group_tree();
  else
    info_box(this, text_of("form_groupedit_msgbox3"));
}

void Tfrm_korvu_mainform::row_group_member_removed(TMessage& m) {
  // wparam carries the success and lparam the user's id. The group is not passed on, so
  // on_group_member_removed searches the tree by user alone.
  on_group_member_removed(KVM_GROUP_MEMBER_REMOVED.wparam(m), KVM_GROUP_MEMBER_REMOVED.lparam(m));
}

}  // namespace kv
