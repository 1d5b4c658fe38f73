// The club tree of the main window: tvw_clublist with two roots (the clubs the signed-in user
// made, all other clubs) and a node per club below, its painter, its pop-up menus ppm_club and
// ppm_club2, the requests 302 (leave a club), 306 (delete a club) and 308 (a club's member list)
// and the per-club announcement mode (section "clubmsg" of the user's options).
//
// A club node's data is the club record itself (it belongs to the club list); level-0 nodes have
// none. The tree is rebuilt whole on every change of the club list, so no node outlives its record.
#include <QCursor>

#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/message_form.h"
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

namespace kv {

using hub::info_box;
using hub::text_of;

namespace {

// Gives 0 when there is no run base, so comparisons with a club's creator then match only a record
// whose creator is 0.
uint32_t own_uid() { return g_run_base != nullptr ? g_run_base->my_uid : 0; }

// Counts as offline both when there is no net object and when one exists but its signed_out flag
// is non-zero.
bool offline() { return g_net == nullptr || g_net->signed_out.load() != 0; }

// The level is checked before the cast, and a null node is accepted, so callers can pass
// Selected() or any node of a walk straight in and test only the result.
tag_ui_clubdata* club_node_record(const TTreeNode* node) {
  return node != nullptr && node->Level() == 1 ? static_cast<tag_ui_clubdata*>(node->Data) : nullptr;
}

// A club "Chess" with 12 members reads "Chess ( 12 )". Roots use the same form with their number
// of child nodes.
QString club_row_text(const std::u16string& name, size_t count) {
  return QString::fromStdU16String(format_text(u"%s ( %d )", {name, static_cast<unsigned long>(count)}));
}

}  // namespace

tag_ui_clubdata* Tfrm_korvu_mainform::selected_club() const { return club_node_record(tvw_clublist->Selected()); }

// Clears the tree and builds it again from the directory. Nothing here saves the selection, the
// collapsed roots or the scroll position: each rebuild ends fully expanded with the first node on
// top.
void Tfrm_korvu_mainform::fill_club_tree() {
  TTreeNodes* nodes = tvw_clublist->Items();
  nodes->BeginUpdate();
  nodes->Clear();
  TTreeNode* own =
      nodes->AddObject(nullptr, QString::fromStdU16String(get_text_or_empty("mainform_clubtype1")), nullptr);
  TTreeNode* others =
      nodes->AddObject(nullptr, QString::fromStdU16String(get_text_or_empty("mainform_clubtype2")), nullptr);
  // The painter does not read this index for roots; draw_club_item picks their icon from
  // igl_depticon by the node's state.
  own->ImageIndex = others->ImageIndex = 14;
  if (g_directory != nullptr) {
    // The lock covers the whole walk, since the list must not change while its records are being
    // hung on nodes as raw pointers.
    Tread_guard g(g_directory->lock);
    const uint32_t me = own_uid();
    for (const auto& [cid, club] : g_directory->clubs.clubs) {
      if (club == nullptr) continue;
      // The saved mode is copied into the record on each rebuild, and the painter and the menu
      // read it from there. Without options the mode is 0, the tag of mmu_recvflash.
      club->msgmode = g_optiondata != nullptr ? static_cast<uint32_t>(g_optiondata->get_club_msg_mode(cid)) : 0;
      TTreeNode* n =
          nodes->AddChildObject(club->creator == me ? own : others, QString::fromStdU16String(club->name), club);
      // 15 is the plain club icon. The painter starts from it and replaces it for unread messages
      // and for modes 1 and 3.
      n->ImageIndex = 15;
    }
  }
  nodes->EndUpdate();
  tvw_clublist->FullExpand();
  tvw_clublist->SetTopItem(nodes->GetFirstNode());
  tvw_clublist->Refresh();
}

// Forgets the saved mode in any case, then looks for the club's node. The directory record is
// dropped only when a node for it was found.
void Tfrm_korvu_mainform::remove_club(uint32_t cid) {
  if (g_optiondata != nullptr) g_optiondata->delete_club_msg_mode(cid);
  for (TTreeNode* n = tvw_clublist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) {
    const tag_ui_clubdata* club = club_node_record(n);
    if (club != nullptr && club->cid == cid) {
      // The node goes before the record, because its Data points at that record. The walk must end
      // here, as n is no longer valid after Delete.
      n->Delete();
      if (g_directory != nullptr) g_directory->clubs.remove_club(cid);
      tvw_clublist->Refresh();
      return;
    }
  }
}

// ---- drawing ---------------------------------------------------------------------------------------

void Tfrm_korvu_mainform::tvw_clublistCustomDrawItem(TkvTreeView* Sender, TTreeNode* Node, TCustomDrawState State,
                                                     bool& DefaultDraw) {
  // The row is drawn completely by draw_club_item, so the tree's own drawing is switched off.
  DefaultDraw = false;
  Sender->Canvas()->Brush->Style = bsClear;
  if (g_directory == nullptr) {
    draw_club_item(Sender->Canvas(), Sender, Node, row_mode(State));
    return;
  }
  // Held for the whole drawing of the row: the name, the member count and the unread count are
  // read from the live record.
  Tread_guard g(g_directory->lock);
  draw_club_item(Sender->Canvas(), Sender, Node, row_mode(State));
}

// Draws the highlight, then the icon, then the text. It takes no lock itself;
// tvw_clublistCustomDrawItem holds the directory's lock around the call.
void Tfrm_korvu_mainform::draw_club_item(TCanvas* c, TkvTreeView* tree, TTreeNode* node, int mode) {
  if (node == nullptr) return;
  const TRect row = node->DisplayRect(false);
  const int width = tree->ClientWidth();
  if (mode == kRowHot || mode == kRowSelected) {
    // The highlight leaves one pixel free above and below, so marks on neighbouring rows do not
    // touch: a row from 20 to 42 is filled from 21 to 41.
    const TRect mark(row.Left, row.Top + 1, row.Right, row.Bottom - 1);
    c->Brush->Style = bsSolid;
    c->Brush->Color = kHotRowColour;
    c->FillRect(mark);
    c->FrameRect(mark);
  }
  c->Brush->Style = bsClear;
  const UINT flags = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
  // Centres a 16 pixel icon: in a row 22 high it starts 3 pixels below the top.
  const int icon_top = row.Top + (row.Height() - 16) / 2;
  if (node->Level() == 0) {
    // 0 is a collapsed root, 1 an expanded one, 2 one without clubs. The other button style uses
    // the next three images, so an expanded root becomes 1 + 3 = 4.
    int icon = node->HasChildren() ? (node->Expanded() ? 1 : 0) : 2;
    if (g_optiondata != nullptr && !g_optiondata->read_bool("capture", "ckb_mainlistbutstyle", true)) icon += 3;
    if (igl_depticon != nullptr) igl_depticon->Draw(c, 1, icon_top, icon);
    c->Font->Color = RGB(0, 0, 0);
    // The right edge is the client width, so a long text ends in an ellipsis at the visible border
    // of the tree.
    TRect text(25, row.Top, width, row.Bottom);
    c->DrawText(club_row_text(node->Text.toStdU16String(), static_cast<size_t>(node->Count())), text, flags);
    return;
  }
  const tag_ui_clubdata* club = club_node_record(node);
  if (club == nullptr) return;
  // The unsigned counter is read as signed, so a value that has dropped below zero counts as
  // nothing unread: 0xFFFFFFFF becomes -1. The click handlers make the same conversion.
  const int32_t unread = static_cast<int32_t>(club->unread);
  int icon = node->ImageIndex;
  // Unread messages win over the mode: a club with 4 unread in mode 3 gets icon 10, not 17. Modes
  // 0 and 2 have no icon of their own and keep the node's 15.
  if (unread > 0) {
    icon = 10;
  } else if (club->msgmode == 3) {
    icon = 17;
  } else if (club->msgmode == 1) {
    icon = 16;
  }
  if (igl_userstateicon != nullptr)
    igl_userstateicon->Draw(c, 20, row.Top + (row.Height() - igl_userstateicon->Height) / 2, icon);
  int count_width = 0;
  // The red count is drawn first and measured, and the name moves right by that width. If "(5)"
  // takes 18 pixels, the name starts at 44 + 18 = 62; with nothing unread it starts at 44.
  if (unread > 0) {
    const QString count = QStringLiteral("(%1)").arg(unread);
    c->Font->Color = RGB(255, 0, 0);
    TRect count_rect(41, row.Top, width, row.Bottom);
    c->DrawText(count, count_rect, flags);
    count_width = c->TextWidth(count);
  }
  c->Font->Color = RGB(0, 0, 0);
  TRect text(44 + count_width, row.Top, width, row.Bottom);
  c->DrawText(club_row_text(club->name, club->members.size()), text, flags);
}

// ---- mouse and menus -------------------------------------------------------------------------------

void Tfrm_korvu_mainform::tvw_clublistMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y) {
  TTreeNode* node = tvw_clublist->GetNodeAt(X, Y);
  if (Button == mbRight) {
    // The menus are placed at the global cursor position, while X and Y serve only to find the
    // node in the tree.
    const QPoint at = QCursor::pos();
    if (node == nullptr) {
      // The popup handlers are called by hand before the menu is shown, since wire_club_tree
      // attaches none to the menus. Skipping the call would show the enabled states of the
      // previous time.
      ppm_club2Popup(ppm_club2);
      ppm_club2->Popup(at.x(), at.y());
      return;
    }
    // The node must be selected before the menu is prepared: ppm_clubPopup and the menu's click
    // handlers find their club through selected_club().
    tvw_clublist->SetSelected(node);
    if (node->Level() == 1) {
      ppm_clubPopup(ppm_club);
      ppm_club->Popup(at.x(), at.y());
    } else {
      ppm_club2Popup(ppm_club2);
      ppm_club2->Popup(at.x(), at.y());
    }
    return;
  }
  // The tree shows no expand buttons, so a click anywhere on a root's row does their work.
  if (Button == mbLeft && node != nullptr && node->Level() == 0) node->SetExpanded(!node->Expanded());
}

// Brings ppm_club in line with the selected club and the connection. With a hidden tree or no
// selection it leaves the items as they were.
void Tfrm_korvu_mainform::ppm_clubPopup(TObject*) {
  if (!tvw_clublist->isVisible() || tvw_clublist->Selected() == nullptr) return;
  const bool online = !offline();
  const tag_ui_clubdata* club = selected_club();
  // Without a club or a connection only the enabled states change; the mode marks and the caption
  // of mmu_delete_club stay as last set.
  if (club == nullptr || !online) {
    for (TMenuItem* i : {mmu_editclubinfo, mmu_editclubuser, mmu_delete_club, mmu_club_refresh}) i->Enabled = false;
  } else {
    mmu_club_refresh->Enabled = true;
    // Works because wire_club_tree gives the four items the tags 0 to 3, the same numbers that
    // msgmode holds.
    for (TMenuItem* i : {mmu_recvflash, mmu_recvnoflash, mmu_autopop, mmu_no_recv})
      i->Checked = i->Tag == static_cast<int32_t>(club->msgmode);
    // The creator may edit and delete the club, other members may only leave it. One menu item
    // serves both, under a different caption, and mmu_delete_clubClick makes the same distinction
    // again.
    const bool creator = club->creator == own_uid();
    mmu_editclubinfo->Enabled = creator;
    mmu_editclubuser->Enabled = creator;
    mmu_delete_club->Enabled = true;
    mmu_delete_club->Caption =
        QString::fromStdU16String(get_text_or_empty(creator ? "mainform_mmu_delete_club" : "mainform_mmu_exit_club"));
  }
  // These depend on the connection alone, so they are set whether or not a club is selected.
  for (TMenuItem* i : {mmu_club_msg, mmu_filebroadcast1, mmu_create_club1}) i->Enabled = online;
}

void Tfrm_korvu_mainform::ppm_club2Popup(TObject*) { mmu_create_club2->Enabled = !offline(); }

// A single click opens the conversation only if the club has unread messages; otherwise it merely
// selects the row. A double click opens it in either case.
void Tfrm_korvu_mainform::tvw_clublistClick(TObject*) {
  const tag_ui_clubdata* club = selected_club();
  if (club == nullptr || static_cast<int32_t>(club->unread) < 1) return;
  open_club_node();
  tvw_clublist->Invalidate();
}

void Tfrm_korvu_mainform::tvw_clublistDblClick(TObject* Sender) { mmu_club_msgClick(Sender); }

void Tfrm_korvu_mainform::mmu_club_msgClick(TObject*) {
  if (const tag_ui_clubdata* club = selected_club()) open_club_conversation(club->cid);
}

void Tfrm_korvu_mainform::open_club_node() {
  if (const tag_ui_clubdata* club = selected_club()) open_club_conversation(club->cid);
}

// The count is read before the window opens, so the decision to repaint rests on its value at that
// moment. The inner block ends the lock first, so open_club_window does not run under it.
void Tfrm_korvu_mainform::open_club_conversation(uint32_t cid) {
  uint32_t unread = 0;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_ui_clubdata* club = g_directory->clubs.find_club(cid)) unread = club->unread;
  }
  open_club_window(cid);
  if (static_cast<int32_t>(unread) >= 1) tvw_clublist->Invalidate();
}

void Tfrm_korvu_mainform::mmu_delete_clubClick(TObject*) {
  const tag_ui_clubdata* club = selected_club();
  if (club == nullptr) return;
  // Both values are copied before the question, because the record may be gone when the box
  // closes. The club pointer must not be used after MessageBox.
  const bool creator = club->creator == own_uid();
  const uint32_t cid = club->cid;
  // The club's name comes from the server: the text is filled by the checked formatter.
  const std::u16string question =
      format_text(get_text_or_empty(creator ? "mainform_msgbox15" : "mainform_msgbox16"), {club->name});
  // MB_DEFBUTTON2 makes No the default, so pressing Enter by accident deletes nothing.
  if (MessageBox(this, QString::fromStdU16String(question), QStringLiteral("Korvu"),
                 MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) {
    return;
  }
  // The club may have gone while the question was open (deleted by its owner, the user taken out,
  // the session ended): there is nothing left to leave or delete.
  if (g_directory == nullptr || g_directory->clubs.find_club(cid) == nullptr) return;
  // Only the request goes out here. The node and the record stay until a message such as
  // KVM_CLUB_LEFT leads to remove_club.
  send_to_server(creator ? make_id_request(kCmdClubDelete, {cid, own_uid()})
                         : make_id_request(kCmdClubLeave, {cid, own_uid(), 1}));
}

void Tfrm_korvu_mainform::mmu_editclubinfoClick(TObject*) {
  // The form gets the id, not the record, so it does not depend on a pointer into the club list.
  if (const tag_ui_clubdata* club = selected_club()) show_club_information_form(club->cid);
}

void Tfrm_korvu_mainform::mmu_editclubuserClick(TObject*) {
  if (const tag_ui_clubdata* club = selected_club()) show_club_member_form(club->cid);
}

void Tfrm_korvu_mainform::mmu_club_refreshClick(TObject*) {
  if (!tvw_clublist->isVisible()) return;
  const tag_ui_clubdata* club = selected_club();
  if (club == nullptr) return;
  // Nothing waits for an answer here; the tree changes only when a later message has it rebuilt or
  // repainted.
  send_to_server(make_id_request(kCmdClubMemberList, {club->cid, own_uid()}));
}

void Tfrm_korvu_mainform::mmu_viewclubhistoryClick(TObject*) {
  if (!tvw_clublist->isVisible()) return;
  if (const tag_ui_clubdata* club = selected_club()) show_history_form_club(club->cid);
}

// Shared by all four mode items, not only the one it is named after. The sender's Tag is the new
// mode, for instance 2 for mmu_autopop.
void Tfrm_korvu_mainform::mmu_no_recvClick(TObject* Sender) {
  auto* item = dynamic_cast<TMenuItem*>(Sender);
  tag_ui_clubdata* club = selected_club();
  if (item == nullptr || club == nullptr) return;
  const int mode = item->Tag;
  // The mode goes to two places: into the options, because fill_club_tree reads it back from there
  // at the next rebuild, and into the record, so the repaint below already shows the new icon.
  if (g_optiondata != nullptr) g_optiondata->set_club_msg_mode(club->cid, mode);
  club->msgmode = static_cast<uint32_t>(mode);
  for (TMenuItem* i : {mmu_recvflash, mmu_recvnoflash, mmu_autopop, mmu_no_recv}) i->Checked = i == item;
  tvw_clublist->Invalidate();
}

void Tfrm_korvu_mainform::mmu_create_clubClick(TObject*) { open_club_form(); }

// ---- wiring ----------------------------------------------------------------------------------------

void Tfrm_korvu_mainform::wire_club_tree() {
  tvw_clublist->ReadOnly = true;
  tvw_clublist->RowSelect = true;
  tvw_clublist->HotTrack = true;
  tvw_clublist->ShowLines = tvw_clublist->ShowButtons = tvw_clublist->ShowRoot = false;
  // Keeps the selected row marked while the focus is elsewhere, so the user still sees which club
  // the menu commands apply to.
  tvw_clublist->HideSelection = false;
  tvw_clublist->OnCustomDrawItem = [this](TkvTreeView* t, TTreeNode* n, TCustomDrawState s, bool& d) {
    tvw_clublistCustomDrawItem(t, n, s, d);
  };
  tvw_clublist->OnMouseDown = [this](TObject* o, TMouseButton b, TShiftState s, int x, int y) {
    tvw_clublistMouseDown(o, b, s, x, y);
  };
  tvw_clublist->OnClick = method(this, &Tfrm_korvu_mainform::tvw_clublistClick);
  tvw_clublist->OnDblClick = method(this, &Tfrm_korvu_mainform::tvw_clublistDblClick);
  // Describes a row as text, following the painter's rules: 3 unread messages, 12 members and mode
  // 1 give "(3) Chess ( 12 ) mode 1". It takes the lock itself because it runs outside the drawing
  // handler.
  tvw_clublist->TestDescribe = [](const TTreeNode* n) {
    if (n->Level() == 0) return club_row_text(n->Text.toStdU16String(), static_cast<size_t>(n->Count()));
    if (g_directory == nullptr) return QString();
    Tread_guard g(g_directory->lock);
    const tag_ui_clubdata* club = club_node_record(n);
    if (club == nullptr) return QString();
    const int32_t unread = static_cast<int32_t>(club->unread);
    return (unread > 0 ? QStringLiteral("(%1) ").arg(unread) : QString()) +
           club_row_text(club->name, club->members.size()) + QStringLiteral(" mode %1").arg(club->msgmode);
  };
  // ppm_club: open | broadcast file | info, members, announcement | create | delete | history.
  ppm_club->addAction(mmu_club_msg);
  ppm_club->addAction(mmu_filebroadcast1);
  ppm_club->addSeparator();
  ppm_club->addAction(mmu_editclubinfo);
  ppm_club->addAction(mmu_editclubuser);
  ppm_club->addAction(mmu_clubmsgshowtype);
  // The position in this list becomes the mode number: 0, 1, 2, 3. The order must stay, as the
  // numbers are stored in the options and draw_club_item gives 1 and 3 icons of their own.
  int tag = 0;
  for (TMenuItem* mode : {mmu_recvflash, mmu_recvnoflash, mmu_autopop, mmu_no_recv}) {
    mode->Tag = tag++;
    mode->setParent(mmu_clubmsgshowtype);  // a radio item's group is its parent's items
    mode->RadioItem = true;
    mmu_clubmsgshowtype->submenu()->addAction(mode);
    mode->OnClick = method(this, &Tfrm_korvu_mainform::mmu_no_recvClick);
  }
  ppm_club->addAction(mmu_club_refresh);
  ppm_club->addSeparator();
  ppm_club->addAction(mmu_create_club1);
  ppm_club->addSeparator();
  ppm_club->addAction(mmu_delete_club);
  ppm_club->addSeparator();
  ppm_club->addAction(mmu_viewclubhistory);
  ppm_club2->addAction(mmu_create_club2);
  mmu_club_msg->OnClick = method(this, &Tfrm_korvu_mainform::mmu_club_msgClick);
  mmu_editclubinfo->OnClick = method(this, &Tfrm_korvu_mainform::mmu_editclubinfoClick);
  mmu_editclubuser->OnClick = method(this, &Tfrm_korvu_mainform::mmu_editclubuserClick);
  mmu_club_refresh->OnClick = method(this, &Tfrm_korvu_mainform::mmu_club_refreshClick);
  mmu_delete_club->OnClick = method(this, &Tfrm_korvu_mainform::mmu_delete_clubClick);
  mmu_viewclubhistory->OnClick = method(this, &Tfrm_korvu_mainform::mmu_viewclubhistoryClick);
  mmu_filebroadcast1->OnClick = method(this, &Tfrm_korvu_mainform::mmu_filebroadcastClick);
  // Three items share one handler; mmu_create_club1 sits in the club menu and mmu_create_club2 in
  // the menu for roots and empty space.
  for (TMenuItem* i : {mmu_create_club, mmu_create_club1, mmu_create_club2})
    i->OnClick = method(this, &Tfrm_korvu_mainform::mmu_create_clubClick);
}

// ---- rows of the hub: clubs ----

void Tfrm_korvu_mainform::club_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  // Appends to the rows already collected. The messages routed to row_club_notice are told apart
  // by on_club_notice, so a new one needs both a row here and a case there.
  rows.insert(rows.end(),
              {
                  {KVM_CLUBS_CHANGED, S::kB, &F::row_clubs_changed, "club tree rebuilt"},
                  {KVM_CLUB_SEARCH_DONE, S::kB, &F::row_club_search, "club search result, to the club search form"},
                  {KVM_CLUB_JOINED_NEW, S::kB, &F::row_club_search, "club search, to the club search form"},
                  {KVM_CLUB_MEMBER_GONE, S::kB, &F::row_club_member_gone, "club removed"},
                  {KVM_CLUB_WINDOW_QUERY, S::kOwn, &F::row_club_window_query, "the open chat window of a club"},
                  {KVM_CLUB_TEXT, S::kA, &F::row_club_notice, "club notice"},
                  {KVM_CLUB_MEMBERS, S::kA, &F::row_club_notice, "club notice"},
                  {KVM_OWN_CLUB_MEMBERS, S::kA, &F::row_club_notice, "club notice"},
                  {KVM_CLUB_MEMBER_JOINED, S::kA, &F::row_club_notice, "club notice"},
                  {KVM_CLUB_CREATED, S::kA, &F::row_club_notice, "club notice"},
                  {KVM_CLUB_CREATE_FAILED, S::kA, &F::row_club_notice, "club notice"},
                  {KVM_CLUB_LEFT, S::kA, &F::row_club_notice, "club notice"},
                  {KVM_CLUB_INFO, S::kA, &F::row_club_notice, "club notice"},
                  {KVM_CLUB_LIST_CHANGED, S::kA, &F::row_club_notice, "club notice"},
                  {KVM_REPAINT_CLUBS, S::kOwn, &F::row_repaint_clubs, "club tree repainted"},
                  {KVM_CLUB_REFUSED, S::kA, &F::row_club_refused,
                   "users a club did not let in, to the dialog that asked (freed here)"},
              });
}

void Tfrm_korvu_mainform::row_clubs_changed(TMessage&) { fill_club_tree(); }

void Tfrm_korvu_mainform::row_club_search(TMessage& m) {
  // Without an open search form the message is dropped.
  if (HWND h = dialog_window(MainDialog::kClubSearch)) forward(h, m);
}

// The id of the club travels in wparam. Besides the node, this also removes the saved announcement
// mode.
void Tfrm_korvu_mainform::row_club_member_gone(TMessage& m) { remove_club(KVM_CLUB_MEMBER_GONE.wparam(m)); }

void Tfrm_korvu_mainform::row_club_window_query(TMessage& m) {
  Tfrm_messageform* chat = g_message_dispatcher != nullptr
                               ? g_message_dispatcher->find_chat_window(KVM_CLUB_WINDOW_QUERY.wparam(m), 1)
                               : nullptr;
  // The answer goes back in Result, so it reaches only a caller that sends the message and waits.
  // 0 means that no chat window is open for the club.
  m.Result = chat != nullptr ? static_cast<LRESULT>(chat->Handle()) : 0;
}

void Tfrm_korvu_mainform::row_club_notice(TMessage& m) { on_club_notice(m); }

// Passes club news on to the windows open for that club and brings the tree up to date. Windows
// that are not open are skipped.
void Tfrm_korvu_mainform::on_club_notice(TMessage& m) {
  // Returns a copy made under the lock, so the name stays usable after the record is removed. An
  // unknown club gives an empty string.
  auto club_name = [&](uint32_t id) -> std::u16string {
    if (g_directory == nullptr) return {};
    Tread_guard g(g_directory->clubs.lock());
    const tag_ui_clubdata* c = g_directory->clubs.find_club(id);
    return c != nullptr ? c->name : std::u16string();
  };
  auto club_known = [&](uint32_t id) { return g_directory != nullptr && g_directory->clubs.find_club(id) != nullptr; };
  switch (m.Msg) {
    case KVM_CLUB_TEXT: {
      const uint32_t cid = KVM_CLUB_TEXT.wparam(m);
      if (HWND h = chat_window_of(cid, 1)) KVM_CLUB_TEXT.post(h, cid);
      if (HWND h = club_dialog_for(MainDialog::kClubInformation, cid)) KVM_CLUB_TEXT.post(h, cid);
      break;
    }
    case KVM_CLUB_MEMBERS:
      // A zero lparam means there is nothing to show: neither the windows nor the tree are
      // touched.
      if (KVM_CLUB_MEMBERS.lparam(m) != 0) {
        if (HWND h = chat_window_of(KVM_CLUB_MEMBERS.wparam(m), 1)) forward(h, m);
        if (HWND h = dialog_window(MainDialog::kClubSearch)) forward(h, m);
        fill_club_tree();
      }
      break;
    case KVM_OWN_CLUB_MEMBERS: {
      const uint32_t cid = KVM_OWN_CLUB_MEMBERS.wparam(m);
      if (HWND h = club_dialog_for(MainDialog::kClubMembers, cid)) KVM_OWN_CLUB_MEMBERS.send(h, cid);
      fill_club_tree();
      break;
    }
    case KVM_CLUB_MEMBER_JOINED:
      if (HWND h = chat_window_of(KVM_CLUB_MEMBER_JOINED.wparam(m), 1)) forward(h, m);
      club_member_in(KVM_CLUB_MEMBER_JOINED.wparam(m), KVM_CLUB_MEMBER_JOINED.lparam(m));
      break;
    case KVM_CLUB_CREATED: {
      const uint32_t cid = KVM_CLUB_CREATED.wparam(m);
      // The tree is rebuilt first, so the new club has its node before its conversation opens. If
      // the directory does not know the id, no window is opened.
      fill_club_tree();
      if (club_known(cid)) open_club_conversation(cid);
      break;
    }
    case KVM_CLUB_CREATE_FAILED:
      // Code 30 has a text of its own; every other code shares the second one.
      info_box(this, text_of(KVM_CLUB_CREATE_FAILED.wparam(m) == 30 ? "mainform_msgbox13" : "mainform_msgbox14"));
      break;
    case KVM_CLUB_LEFT: {
      const uint32_t left_cid = KVM_CLUB_LEFT.lparam(m);
      // Fetched before anything is closed or removed, since after remove_club the name could no
      // longer be looked up.
      const std::u16string name = club_name(left_cid);
      // A non-zero wparam means the club was really left. Its windows are closed first and
      // remove_club comes last, so the record still exists while they shut down. The user is told
      // only if a chat window was open.
      if (KVM_CLUB_LEFT.wparam(m)) {
        if (HWND h = club_dialog_for(MainDialog::kClubMembers, left_cid)) SendMessage(h, WM_CLOSE, 0, 0);
        if (HWND h = chat_window_of(left_cid, 1)) {
          SendMessage(h, WM_CLOSE, 0, 0);
          info_box(this, QString::fromStdU16String(format_text(get_text_or_empty("messageform_msgbox1"), {name})));
        }
        remove_club(left_cid);
      } else if (club_known(left_cid)) {
        // Leaving failed. This is reported only while the directory still has the club, which also
        // ensures that there is a record to take the name from.
        info_box(this, QString::fromStdU16String(format_text(get_text_or_empty("mainform_msgbox12"), {name})));
      }
      break;
    }
    case KVM_CLUB_INFO:
      if (KVM_CLUB_INFO.lparam(m)) {
        // The tree is rebuilt before the chat window hears of the change; a zero lparam skips
        // both.
        fill_club_tree();
        if (HWND h = chat_window_of(KVM_CLUB_INFO.wparam(m), 1)) forward(h, m);
      }
      break;
    case KVM_CLUB_LIST_CHANGED:
      fill_club_tree();
      break;
    default:
      break;
  }
}

// A repaint is enough when only values inside the records changed, because the painter reads name,
// counts and mode afresh for each row. Added or removed clubs need fill_club_tree.
void Tfrm_korvu_mainform::row_repaint_clubs(TMessage&) { tvw_clublist->Invalidate(); }

}  // namespace kv
