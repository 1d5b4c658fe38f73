/*
 * Runs the dialog that edits a club's member list: people are picked from a contact tree or a
 * search popup and appear as rows in a second list. Edits gather as two sets of ids, added and
 * removed, laid over the members the shared directory knows, and nothing leaves the dialog until
 * OK sends both sets in one request. The dialog then waits: a refusal may arrive first, and the
 * member list message ends the wait, closing the editor or reloading it. Directory data is mostly
 * read under its read lock and copied out before rows are built.
 */
#include "client/people/clubuser_form.h"

#include <QPainter>

#include <algorithm>

#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/text_format.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/club_wire.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/ptl_protocol.h"
#include "client/skin/contact_tree.h"
#include "client/skin/dialog_skin.h"
#include "client/skin/skinres.h"

namespace kv {

// The one open editor, or null. show_clubuser_form sets it; FormClose and the destructor clear it,
// so a closed form is not shown again.
Tfrm_clubuserform* g_clubuserform = nullptr;

namespace {

// The style sheets spell two of these colours in hex: 100, 120, 150 is #647896 around the lists
// and 30, 170, 225 is #1eaae1 around the search popup. Change both spellings together.
constexpr TColor kFrameColour = RGB(100, 120, 150);
constexpr TColor kDirectoryHot = RGB(185, 215, 250);
constexpr TColor kDirectoryLine = RGB(150, 185, 215);
constexpr TColor kMemberBlue = RGB(0, 0, 255);
constexpr TColor kMemberHotLine = RGB(130, 200, 230);
constexpr TColor kSearchPopupLine = RGB(30, 170, 225);
constexpr TColor kPlaceholderGrey = RGB(128, 128, 128);

uint32_t own_uid() { return g_run_base != nullptr ? g_run_base->my_uid : 0; }

// Member and search rows keep the user id itself in their Data pointer. It is a number and not an
// address, so it must not be dereferenced or freed; member_uid turns it back.
void* uid_data(uint32_t uid) { return reinterpret_cast<void*>(static_cast<uintptr_t>(uid)); }

bool contains(const std::vector<uint32_t>& v, uint32_t id) { return std::find(v.begin(), v.end(), id) != v.end(); }

// Removes every copy of the id and does nothing when it is absent, so callers need not check
// first.
void erase_id(std::vector<uint32_t>& v, uint32_t id) { v.erase(std::remove(v.begin(), v.end(), id), v.end()); }

// The status icon of a user: 4 for hidden when the viewer may not see hidden users, +5 for women.
int state_icon(const tag_user_data& u) {
  const bool see_hidden = g_directory != nullptr && g_directory->permission.has(2);
  int icon = shown_status(u.status, see_hidden);
  // The cap keeps the second set of icons apart from the first: a status of 2 with sex 1 gives 7,
  // and the highest index is 4 + 5 = 9.
  if (icon > 4) icon = 4;
  if (u.sex == 1) icon += 5;
  return icon;
}

// The owner's mark before the creator's row: a small gold crown on the transparent key colour.
QImage owner_icon() {
  // RGB32 has no alpha channel, so the background has to be a key colour, which the constructor
  // makes see-through by setting Transparent on the assigned picture.
  QImage image(16, 16, QImage::Format_RGB32);
  image.fill(QColor(255, 0, 255));
  QPainter g(&image);
  g.setRenderHint(QPainter::Antialiasing);
  g.setPen(QPen(QColor(150, 110, 20), 1));
  g.setBrush(QColor(240, 190, 40));
  const QPointF crown[] = {{2, 12}, {2, 5}, {5.5, 8}, {8, 3}, {10.5, 8}, {14, 5}, {14, 12}};
  g.drawPolygon(crown, 7);
  return image;
}

// DT_NOPREFIX keeps an ampersand in a name as a plain character instead of an underline mark, and
// a name too long for its row ends in an ellipsis.
const UINT kRowText = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;

}  // namespace

Tfrm_clubuserform::Tfrm_clubuserform() : TFormSkinParent(nullptr) {
  // Each y below is written as top + n - 29, where n is the position under a title 29 pixels high.
  // With a title of 35, a control at n = 38 lands on 44, so everything moves down together.
  const int top = title_height;
  state_icons_ = std::make_unique<TImageList>(nullptr, 16, 16);
  dept_icons_ = std::make_unique<TImageList>(nullptr, 16, 16);
  big_phone_ = std::make_unique<TImageList>(nullptr, 16, 16);
  small_phone_ = std::make_unique<TImageList>(nullptr, 8, 8);
  draw_contact_icons(state_icons_.get(), dept_icons_.get(), big_phone_.get(), small_phone_.get());
  owner_icon_.Assign(owner_icon());
  // Without this the crown would be drawn on a magenta square.
  owner_icon_.Transparent = true;

  lbl_userlist = make<TLabel>("lbl_userlist");
  lbl_userlist->SetBounds(12, top + 38 - 29, 217, 18);
  pbx_searcheditbg = make<TPaintBox>("pbx_searcheditbg");
  pbx_searcheditbg->SetBounds(10, top + 58 - 29, 221, 27);
  pbx_searcheditbg->OnPaint = [this](TObject*) {
    TCanvas* c = pbx_searcheditbg->Canvas();
    const TRect r(0, 0, pbx_searcheditbg->width(), pbx_searcheditbg->height());
    c->Brush->Style = bsSolid;
    c->Brush->Color = RGB(255, 255, 255);
    c->FillRect(r);
    c->Brush->Color = RGB(150, 170, 200);
    c->FrameRect(r);
    // A magnifier before the text.
    c->Pen->Color = RGB(110, 130, 160);
    c->Brush->Style = bsClear;
    c->Ellipse(10, 6, 20, 16);
    c->MoveTo(18, 14);
    c->LineTo(23, 19);
  };
  edt_search = make<TEdit>("edt_search");
  edt_search->SetBounds(40, top + 65 - 29, 161, 18);
  edt_search->setFrame(false);
  spt_cancelsearch = make<TkvFlatButton>("spt_cancelsearch");
  spt_cancelsearch->SetBounds(204, top + 63 - 29, 19, 19);
  spt_cancelsearch->setText(QStringLiteral("×"));
  spt_cancelsearch->Visible = false;
  tvw_deptuserlist = make<TkvTreeView>("tvw_deptuserlist");
  tvw_deptuserlist->SetBounds(12, top + 88 - 29, 217, 289);
  but_add = make<TkvFlatButton>("but_add");
  but_add->SetBounds(241, top + 92 - 29, 66, 26);
  but_del = make<TkvFlatButton>("but_del");
  but_del->SetBounds(241, top + 136 - 29, 66, 26);
  but_del->Enabled = false;
  lbl_clubuserlist = make<TLabel>("lbl_clubuserlist");
  lbl_clubuserlist->SetBounds(314, top + 38 - 29, 167, 18);
  tvw_clubuserlist = make<TkvTreeView>("tvw_clubuserlist");
  tvw_clubuserlist->SetBounds(314, top + 56 - 29, 167, 321);
  but_ok = make<TkvFlatButton>("but_ok");
  but_ok->SetBounds(304, top + 402 - 29, 80, 26);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(407, top + 402 - 29, 74, 26);
  pnl_searchbg = make<TPanel>("pnl_searchbg");
  pnl_searchbg->Visible = false;
  pnl_searchbg->setStyleSheet(
      QStringLiteral("QFrame#pnl_searchbg { background: #ffffff; border: 1px solid #1eaae1; }"));
  // The list is a child of the popup panel, so hiding the panel hides it too, and its bounds are
  // counted from the panel's corner.
  tvw_searchlist = new TkvTreeView(pnl_searchbg);
  tvw_searchlist->setObjectName(QStringLiteral("tvw_searchlist"));

  for (TkvTreeView* t : {tvw_deptuserlist, tvw_clubuserlist, tvw_searchlist}) {
    // edt_searchChange multiplies the number of hits by this same 24 to size the popup; a change
    // here needs one there.
    t->ItemHeight = 24;
    t->ReadOnly = true;
    t->RowSelect = true;
    t->HotTrack = true;
    t->ShowLines = t->ShowButtons = t->ShowRoot = false;
    t->HideSelection = false;
    t->Indent = 12;
  }
  tvw_clubuserlist->OnCustomDrawItem = [this](TkvTreeView* t, TTreeNode* n, TCustomDrawState s, bool& d) {
    draw_member(t, n, s, d);
  };
  for (TkvTreeView* t : {tvw_deptuserlist, tvw_searchlist}) {
    t->OnCustomDrawItem = [this](TkvTreeView* tree, TTreeNode* n, TCustomDrawState s, bool& d) {
      draw_directory(tree, n, s, d);
    };
  }
  tvw_clubuserlist->TestDescribe = [this](const TTreeNode* n) {
    const uint32_t uid = member_uid(n);
    QString text = n->Text;
    if (uid == creator_) text += QStringLiteral(" [owner]");
    return text;
  };
  tvw_deptuserlist->TestDescribe = [](const TTreeNode* n) { return describe_contact_row(n); };
  tvw_searchlist->TestDescribe = [](const TTreeNode* n) { return n->Text; };

  but_add->OnClick = method(this, &Tfrm_clubuserform::but_addClick);
  but_del->OnClick = method(this, &Tfrm_clubuserform::but_delClick);
  but_ok->OnClick = method(this, &Tfrm_clubuserform::but_okClick);
  but_cancel->OnClick = method(this, &Tfrm_clubuserform::but_cancelClick);
  tvw_clubuserlist->OnClick = method(this, &Tfrm_clubuserform::tvw_clubuserlistClick);
  // The same handler serves a click and a change of selection, so the delete button also follows
  // moves made with the keyboard.
  tvw_clubuserlist->OnChange = method(this, &Tfrm_clubuserform::tvw_clubuserlistClick);
  tvw_clubuserlist->OnDblClick = method(this, &Tfrm_clubuserform::but_delClick);
  tvw_deptuserlist->OnClick = method(this, &Tfrm_clubuserform::tvw_deptuserlistClick);
  tvw_deptuserlist->OnDblClick = method(this, &Tfrm_clubuserform::but_addClick);
  tvw_searchlist->OnClick = method(this, &Tfrm_clubuserform::tvw_searchlistClick);
  spt_cancelsearch->OnClick = [this](TObject*) { reset_search(); };
  edt_search->OnChange = method(this, &Tfrm_clubuserform::edt_searchChange);
  // Escape hides the popup but leaves the typed text, and a click in the box then searches again
  // and brings the popup back. The placeholder does not count as typed text.
  edt_search->OnClick = [this](TObject*) {
    if (!search_visible() && !placeholder_ && !edt_search->text().trimmed().isEmpty()) edt_searchChange(edt_search);
  };
  // The edit's own procedure is kept because search_edit_proc passes on whatever it does not
  // swallow. The destructor puts it back, as the replacement holds a pointer to this form.
  edit_proc_ = edt_search->WindowProc;
  edt_search->WindowProc = [this](TMessage& m) { search_edit_proc(m); };

  resize(kClientWidth, top + kClientHeight - 29);
  skin_dialog(this, {but_add, but_del, but_ok, but_cancel, spt_cancelsearch});
  apply_texts();
  rebuild_directory();
  show_placeholder(true);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindClubMembers, this, false);
}

Tfrm_clubuserform::~Tfrm_clubuserform() {
  edt_search->WindowProc = edit_proc_;
  clear_contact_nodes(tvw_deptuserlist);
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindClubMembers, this);
  // Compared with this because FormClose has already cleared the pointer, and a newer editor may
  // have taken its place before this one is destroyed.
  if (g_clubuserform == this) g_clubuserform = nullptr;
}

void Tfrm_clubuserform::apply_texts() {
  use_language_font(this);
  // The name is copied under the lock and used after it. A club the directory does not know leaves
  // it empty, and the title is still built.
  std::u16string name;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_ui_clubdata* club = g_directory->clubs.find_club(cid_)) name = club->name;
  }
  Caption = QString::fromStdU16String(format_text(get_text_or_empty("form_clubuser_title"), {name}));
  lbl_userlist->Caption = dialog_text("form_clubuser_lbl_userlist");
  lbl_clubuserlist->Caption = dialog_text("form_clubuser_lbl_clubuserlist");
  but_add->setText(dialog_text("form_clubuser_but_add"));
  but_del->setText(dialog_text("form_clubuser_but_del"));
  but_ok->setText(dialog_text("form_clubuser_but_ok"));
  but_cancel->setText(dialog_text("form_clubuser_but_cancel"));
  layout_caption();
}

// The reverse of uid_data, giving 0 for a null row. It fits the member and search lists only: rows
// of the contact tree carry contact nodes in Data, which contact_of, user_of and dept_of read.
uint32_t Tfrm_clubuserform::member_uid(const TTreeNode* node) const {
  return node != nullptr ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node->Data)) : 0;
}

// Rebuilds the rows from the directory and then lays the unsent changes over them. With members 5,
// 7 and 9, 7 removed and 12 added, the list shows 5, 9 and 12. Calling it again with the same club
// keeps those changes, so a caller that wants them gone must clear added_ and removed_ first.
void Tfrm_clubuserform::set_club(uint32_t cid) {
  // Changes not sent belong to the club they were made for: another club starts without them,
  // and without waiting for the answer to the first club's change (which goes to the first
  // club's editor, closed with it).
  if (cid != cid_) {
    added_.clear();
    removed_.clear();
    end_waiting();
  }
  cid_ = cid;
  creator_ = 0;
  TTreeNodes* nodes = tvw_clubuserlist->Items();
  nodes->BeginUpdate();
  nodes->Clear();
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_ui_clubdata* club = g_directory->clubs.find_club(cid)) {
      creator_ = club->creator;
      for (uint32_t uid : club->members) {
        const tag_user_data* u = g_directory->users.find_user(uid);
        // A member without a user record has no name to show and gets no row.
        if (u == nullptr) continue;
        nodes->AddObject(nullptr, QString::fromStdU16String(u->name), uid_data(uid));
      }
    }
  }
  // Members added and not sent yet stay shown; members removed stay out.
  for (uint32_t uid : removed_) {
    for (TTreeNode* n = nodes->GetFirstNode(); n != nullptr; n = n->GetNext())
      if (member_uid(n) == uid) {
        n->Delete();
        // The deleted node can't be asked for its next one, and a user has at most one row here,
        // so the walk ends.
        break;
      }
  }
  // The loop walks a copy because add_member_row works on added_ itself. An id that has become a
  // member meanwhile already has its row and is passed over.
  for (uint32_t uid : std::vector<uint32_t>(added_)) add_member_row(uid);
  nodes->EndUpdate();
  tvw_clubuserlist->Refresh();
  apply_texts();
  // While the placeholder is shown the box holds its text and is not empty, hence the second test.
  // A search the user has typed is kept, and a box with the focus is left alone.
  if (!edt_search->hasFocus()) show_placeholder(edt_search->text().isEmpty() || placeholder_);
  // Clearing the rows dropped the selection, and creator_ may have changed, so the delete button
  // is worked out afresh.
  tvw_clubuserlistClick(tvw_clubuserlist);
}

void Tfrm_clubuserform::rebuild_directory() {
  if (g_directory == nullptr) return;
  Tread_guard g(g_directory->lock);
  fill_contact_tree(tvw_deptuserlist, *g_directory, own_uid(), 0, dept_nodes_, nullptr, nullptr);
  sort_contact_tree(tvw_deptuserlist);
  tvw_deptuserlist->Refresh();
}

// Reorders and repaints the existing rows without filling the tree again. That is enough for a
// change of presence, because draw_directory reads status, colour and counts from the directory at
// each paint.
void Tfrm_clubuserform::refresh_presence() {
  if (g_directory == nullptr) return;
  Tread_guard g(g_directory->lock);
  sort_contact_tree(tvw_deptuserlist);
  tvw_deptuserlist->Invalidate();
}

// Takes a user out of all three lists and out of both sets of unsent changes, so that OK does not
// send an id that is no longer there.
void Tfrm_clubuserform::drop_user(uint32_t uid) {
  if (delete_user_nodes(tvw_deptuserlist, uid) != 0) tvw_deptuserlist->Refresh();
  for (TkvTreeView* list : {tvw_clubuserlist, tvw_searchlist}) {
    // Rows are collected before they are deleted, since deleting one during the walk would break
    // the step to the next.
    std::vector<TTreeNode*> rows;
    for (TTreeNode* n = list->Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
      if (member_uid(n) == uid) rows.push_back(n);
    for (TTreeNode* n : rows) n->Delete();
    if (!rows.empty()) list->Refresh();
  }
  erase_id(added_, uid);
  erase_id(removed_, uid);
  tvw_clubuserlistClick(tvw_clubuserlist);
}

void Tfrm_clubuserform::drop_gone_rows() {
  if (g_directory == nullptr) return;
  // The retired users, named by the rows before they go.
  std::vector<uint32_t> gone;
  {
    // The ids have to be read before delete_gone_nodes runs, because afterwards the rows that
    // named them are gone. They are needed to clear the same users from the other two lists, which
    // know users only by id.
    Tread_guard g(g_directory->lock);
    for (TTreeNode* n = tvw_deptuserlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
      if (const tag_user_data* u = user_of(n); u != nullptr && u->gone) gone.push_back(u->uid);
    if (delete_gone_nodes(tvw_deptuserlist) != 0) tvw_deptuserlist->Refresh();
    // The department rows left, by id.
    dept_nodes_.clear();
    for (TTreeNode* n = tvw_deptuserlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
      if (const tag_dept_data* d = dept_of(n); d != nullptr && dept_nodes_.count(d->did) == 0) dept_nodes_[d->did] = n;
  }
  for (uint32_t uid : gone) drop_user(uid);
}

void Tfrm_clubuserform::add_member(uint32_t uid) {
  if (add_member_row(uid)) tvw_clubuserlist->Refresh();
}

// Adds the row and updates the change sets, but leaves the repaint to the caller so that many
// users can be added in one go. The result is false when the user already has a row or is unknown
// to the directory; nothing changes then.
bool Tfrm_clubuserform::add_member_row(uint32_t uid) {
  TTreeNodes* nodes = tvw_clubuserlist->Items();
  for (const auto& n : nodes->roots())
    if (member_uid(n.get()) == uid) return false;
  std::u16string name;
  bool in_club = false;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    const tag_user_data* u = g_directory->users.find_user(uid);
    if (u == nullptr) return false;
    name = u->name;
    in_club = g_directory->clubs.is_member(cid_, uid);
  }
  nodes->AddObject(nullptr, QString::fromStdU16String(name), uid_data(uid));
  // The sets hold only the difference from the club as the directory knows it. Removing member 7
  // and adding 7 again takes it out of removed_ without putting it in added_, so there is nothing
  // left to send.
  if (!in_club && !contains(added_, uid)) added_.push_back(uid);
  erase_id(removed_, uid);
  return true;
}

// A selected user is added alone; a selected department adds its users in one batch.
void Tfrm_clubuserform::but_addClick(TObject*) {
  TTreeNode* node = tvw_deptuserlist->Selected();
  const tag_contact_node* data = contact_of(node);
  if (data == nullptr || g_directory == nullptr) return;
  if (data->kind == kContactNodeUser) {
    if (const tag_user_data* u = user_of(node)) add_member(u->uid);
    return;
  }
  const tag_dept_data* dept = dept_of(node);
  if (dept == nullptr) return;
  const uint32_t did = dept->did;
  std::vector<uint32_t> uids;
  {
    Tread_guard g(g_directory->lock);
    // Only the first membership counts. A user listed in departments 3 and 8, in that order, is
    // added with 3 but not with 8, and users of departments below the selected one are not taken
    // along.
    for (const auto& [uid, u] : g_directory->users.users)
      if (u != nullptr && !u->memberships.empty() && u->memberships.front()->did == did) uids.push_back(uid);
  }
  TTreeNodes* nodes = tvw_clubuserlist->Items();
  nodes->BeginUpdate();
  for (uint32_t uid : uids) add_member_row(uid);
  nodes->EndUpdate();
  tvw_clubuserlist->Refresh();
}

void Tfrm_clubuserform::but_delClick(TObject*) {
  TTreeNode* node = tvw_clubuserlist->Selected();
  if (node == nullptr) return;
  // Read before the row is deleted, as the id lives in the row.
  const uint32_t uid = member_uid(node);
  // The disabled button is not enough to protect the creator, because a double click on the row
  // comes here directly.
  if (uid == creator_) return;
  node->Delete();
  bool in_club = false;
  if (g_directory != nullptr) in_club = g_directory->clubs.is_member(cid_, uid);
  // The mirror of add_member_row: a real member goes into removed_, while someone added in this
  // session and not yet sent just leaves added_, and the request never mentions them.
  if (in_club && !contains(removed_, uid)) removed_.push_back(uid);
  erase_id(added_, uid);
  tvw_clubuserlist->Refresh();
  tvw_clubuserlistClick(tvw_clubuserlist);
}

void Tfrm_clubuserform::tvw_clubuserlistClick(TObject*) {
  const TTreeNode* node = tvw_clubuserlist->Selected();
  but_del->Enabled = node != nullptr && member_uid(node) != creator_;
}

void Tfrm_clubuserform::tvw_deptuserlistClick(TObject*) {
  TTreeNode* node = tvw_deptuserlist->Selected();
  const tag_contact_node* data = contact_of(node);
  // The tree shows no expand buttons, so a click on a department row opens or closes it.
  if (data != nullptr && data->kind == kContactNodeDept) node->SetExpanded(!node->Expanded());
}

// With no changes it simply closes. Otherwise a successful send does not close the editor: it
// stays open until WndProc gets the member list or members_refused learns that nothing was done.
void Tfrm_clubuserform::but_okClick(TObject*) {
  if (added_.empty() && removed_.empty()) {
    Close();
    return;
  }
  std::u16string name, notice;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_ui_clubdata* club = g_directory->clubs.find_club(cid_)) {
      name = club->name;
      notice = club->notice;
    }
  }
  const std::vector<uint8_t> request =
      make_club_member_change(cid_, own_uid(), creator_, name, notice, added_, removed_);
  // No request could be built: the box is shown and the editor stays open with its changes, not
  // waiting for anything.
  if (request.empty()) {
    MessageBox(this, dialog_text("form_clubuser_msgbox1"), QStringLiteral("Korvu"), MB_ICONINFORMATION);
    return;
  }
  // Offline the change does not go: the box says so, and OK stays for another try.
  if (!senders.send(request)) {
    club_offline_box(this);
    return;
  }
  waiting_ = true;
  // A copy of the ids in flight, since the lists can still be edited before the answer comes.
  // members_refused compares the refused ids with this copy.
  sent_ = added_;
  sent_.insert(sent_.end(), removed_.begin(), removed_.end());
  refusal_.reset();
  // Keeps a second request from going out before the first is answered; end_waiting enables the
  // button again.
  but_ok->Enabled = false;
}

// Forgets the request in flight and any refusal held for it, but not added_ and removed_. Callers
// decide whether those survive.
void Tfrm_clubuserform::end_waiting() {
  waiting_ = false;
  sent_.clear();
  refusal_.reset();
  but_ok->Enabled = true;
}

void Tfrm_clubuserform::but_cancelClick(TObject*) { Close(); }

void Tfrm_clubuserform::members_refused(const tag_club_refusal_fields& refusal) {
  // Refusals for another club, for another command or arriving when nothing is in flight are
  // ignored, and so is one that names nobody: all_of is true for an empty list and would take it
  // for a complete refusal.
  if (!waiting_ || refusal.cid != cid_ || refusal.command != kCmdClubMembers || refusal.refused.empty()) return;
  // The kernel refuses a change as a whole when the owner may not change the club or it cannot
  // tell now whether he may: its 311 then names every id the change added or removed, all with
  // one reason (Gone, NotAllowed or NotNow), and no member list follows. Otherwise the change is
  // made: removals are never named, and an added id left out is named with NoUser, Full or NotNow
  // (NotNow for each when the kernel could not look the users up, or for the one whose row it
  // could not write); the member list follows when the database reads it. So a Gone or
  // NotAllowed, or a NotNow for every id the change named, means nothing of the change is known
  // to have gone through: the box says why now, OK is enabled again and the changes are kept for
  // another try. A member list that may still follow (the kernel took the change and could add
  // none) then answers no change in flight: it neither closes the editor nor drops the changes.
  const auto named = [&](uint32_t uid) {
    return std::any_of(refusal.refused.begin(), refusal.refused.end(),
                       [uid](const tag_club_refused_user& u) { return u.uid == uid; });
  };
  const bool refused_outright =
      std::any_of(refusal.refused.begin(), refusal.refused.end(), [](const tag_club_refused_user& u) {
        return u.reason == kClubRefusedGone || u.reason == kClubRefusedNotAllowed;
      });
  // Suppose 4 and 6 were sent. NotNow for both means none was done; NotNow for 6 alone means 4 may
  // have gone through, so the refusal is kept for the member list.
  const bool none_done = std::all_of(refusal.refused.begin(), refusal.refused.end(),
                                     [](const tag_club_refused_user& u) { return u.reason == kClubRefusedNotNow; }) &&
                         std::all_of(sent_.begin(), sent_.end(), named);
  if (refused_outright || none_done) {
    // The last step: nothing of the editor is touched once the box is shown.
    end_waiting();
    MessageBox(nullptr, club_refusal_text(refusal), QStringLiteral("Korvu"), MB_ICONINFORMATION);
    return;
  }
  // A partial refusal is only stored here. WndProc shows it when the member list arrives, so that
  // the box and the reloaded rows agree.
  refusal_ = std::make_unique<tag_club_refusal_fields>(refusal);
}

std::vector<uint32_t> Tfrm_clubuserform::shown_members() const {
  std::vector<uint32_t> out;
  for (TTreeNode* n = tvw_clubuserlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
    out.push_back(member_uid(n));
  return out;
}

bool Tfrm_clubuserform::select_member(uint32_t uid) {
  for (TTreeNode* n = tvw_clubuserlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) {
    if (member_uid(n) != uid) continue;
    tvw_clubuserlist->SetSelected(n);
    tvw_clubuserlistClick(tvw_clubuserlist);
    return true;
  }
  return false;
}

bool Tfrm_clubuserform::select_directory(uint32_t kind, uint32_t id) {
  TTreeNode* n = find_contact_node(tvw_deptuserlist, kind, id);
  if (n == nullptr) return false;
  tvw_deptuserlist->SetSelected(n);
  return true;
}

// ---- search box ---------------------------------------------------------------------------------------

void Tfrm_clubuserform::show_placeholder(bool on) {
  placeholder_ = on;
  // Changing the text would otherwise signal a change and run the search on text the user did not
  // type.
  const QSignalBlocker quiet(edt_search);
  if (on) {
    edt_search->Text = dialog_text("mainform_searchedit");
    edt_search->Hint = dialog_text("mainform_searchedit_hint");
    edt_search->setStyleSheet(QStringLiteral("color: #808080;"));
  } else {
    // Only the placeholder's own text is cleared, so a search already typed survives the call.
    if (edt_search->text() == dialog_text("mainform_searchedit")) edt_search->Text = QString();
    edt_search->Hint = QString();
    edt_search->setStyleSheet(QStringLiteral("color: #000000;"));
  }
}

bool Tfrm_clubuserform::search_visible() const { return pnl_searchbg->isVisible(); }

void Tfrm_clubuserform::edt_searchChange(TObject*) {
  if (placeholder_) return;
  tvw_searchlist->Items()->Clear();
  const QString text = edt_search->text().trimmed();
  if (text.isEmpty() || text == dialog_text("mainform_searchedit")) {
    pnl_searchbg->Visible = false;
    spt_cancelsearch->Visible = false;
    return;
  }
  edt_search->Hint = QString();
  std::vector<tag_user_data*> found;
  // Texts and ids are copied while the lock is held, because the found pointers belong to the
  // directory and are not used after it.
  std::vector<std::pair<QString, uint32_t>> rows;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    g_directory->users.search(text.toStdU16String(), found);
    for (const tag_user_data* u : found) {
      // The first department is put after the name in brackets, which helps to tell people with
      // the same name apart.
      const tag_dept_data* dept =
          u->memberships.empty() ? nullptr : g_directory->depts.find_dept(u->memberships.front()->did);
      QString row = QString::fromStdU16String(u->name);
      if (dept != nullptr) row += QStringLiteral(" (%1)").arg(QString::fromStdU16String(dept->name));
      rows.emplace_back(row, u->uid);
    }
  }
  // One pixel left of the tree, in line with the frame FormCreate puts around it.
  const int left = tvw_deptuserlist->x() - 1;
  const int top = pbx_searcheditbg->y() + pbx_searcheditbg->height() + 2;
  if (rows.empty()) {
    // With no hits the popup still opens, as an empty panel of fixed size.
    pnl_searchbg->SetBounds(left, top, 300, 80);
    tvw_searchlist->Visible = false;
  } else {
    for (const auto& [row, uid] : rows) tvw_searchlist->Items()->AddObject(nullptr, row, uid_data(uid));
    // The 2 is the panel's border, one pixel above and one below. Three hits give 24 * 3 + 2 = 74,
    // and the list inside is 72 high, exactly three rows.
    const int height = 24 * static_cast<int>(rows.size()) + 2;
    pnl_searchbg->SetBounds(left, top, 300, height);
    tvw_searchlist->SetBounds(1, 1, 298, height - 2);
    tvw_searchlist->Visible = true;
    // The first hit is selected so that Enter adds it at once.
    tvw_searchlist->SetSelected(tvw_searchlist->Items()->GetFirstNode());
  }
  pnl_searchbg->Visible = true;
  pnl_searchbg->raise();
  spt_cancelsearch->Visible = true;
}

// Serves both a click and the Enter key. With no row selected it adds nobody and only resets the
// search.
void Tfrm_clubuserform::tvw_searchlistClick(TObject*) {
  if (const TTreeNode* n = tvw_searchlist->Selected()) add_member(member_uid(n));
  reset_search();
}

void Tfrm_clubuserform::reset_search() {
  pnl_searchbg->Visible = false;
  spt_cancelsearch->Visible = false;
  tvw_searchlist->Items()->Clear();
  {
    const QSignalBlocker quiet(edt_search);
    edt_search->Text = QString();
  }
  // With the focus still in the box the placeholder stays away, leaving it empty for the next
  // name.
  show_placeholder(!edt_search->hasFocus());
}

// Sits in front of the edit's own message handling. Returning without calling edit_proc_ swallows
// a message; leaving the switch with break passes it on.
void Tfrm_clubuserform::search_edit_proc(TMessage& m) {
  switch (m.Msg) {
    case WM_SETFOCUS:
      // The edit handles the focus change first, and the placeholder is switched after it.
      edit_proc_(m);
      if (placeholder_) show_placeholder(false);
      return;
    case WM_KILLFOCUS:
      edit_proc_(m);
      if (edt_search->text().isEmpty()) show_placeholder(true);
      return;
    case WM_KEYDOWN:
      if ((m.WParam == VK_DOWN || m.WParam == VK_UP) && search_visible()) {
        TTreeNode* at = tvw_searchlist->Selected();
        const auto& rows = tvw_searchlist->Items()->rows();
        if (!rows.empty()) {
          int i = at != nullptr ? static_cast<int>(std::find(rows.begin(), rows.end(), at) - rows.begin()) : 0;
          i += m.WParam == VK_DOWN ? 1 : -1;
          // The selection stops at both ends and does not wrap: with five rows, Down on index 4
          // gives 5, which is brought back to 4.
          i = std::clamp(i, 0, static_cast<int>(rows.size()) - 1);
          tvw_searchlist->SetSelected(rows[static_cast<size_t>(i)]);
        }
        return;
      }
      if (m.WParam == VK_RETURN) {
        tvw_searchlistClick(tvw_searchlist);
        return;
      }
      if (m.WParam == VK_ESCAPE) {
        pnl_searchbg->Visible = false;
        spt_cancelsearch->Visible = false;
        return;
      }
      break;
    case WM_CHAR:
      // Enter and Escape also arrive as characters after their key messages. They were dealt with
      // there, and a single-line edit would beep at them.
      if (m.WParam == VK_RETURN || m.WParam == VK_ESCAPE) return;
      break;
    default:
      break;
  }
  edit_proc_(m);
}

// ---- drawing ----------------------------------------------------------------------------------------------

void Tfrm_clubuserform::draw_member(TkvTreeView* tree, TTreeNode* node, TCustomDrawState state, bool& default_draw) {
  // The whole row is painted here, so the tree must not draw its own version over it.
  default_draw = false;
  TCanvas* c = tree->Canvas();
  const TRect row = node->DisplayRect(false);
  const uint32_t uid = member_uid(node);
  const int mode = row_mode(state);
  c->Brush->Style = bsClear;
  if (mode != kRowPlain) {
    c->Brush->Style = bsSolid;
    c->Brush->Color = RGB(255, 255, 255);
    c->Pen->Color = mode == kRowSelected ? kMemberBlue : kMemberHotLine;
    c->RoundRect(row.Left + 1, row.Top + 1, row.Right - 1, row.Bottom - 1, 6, 6);
    c->Brush->Style = bsClear;
  }
  // Stays -1 for a user the directory no longer knows. Such a row has no status icon, but its name
  // is still drawn from the row's own text.
  int icon = -1;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_user_data* u = g_directory->users.find_user(uid)) icon = state_icon(*u);
  }
  const int icon_top = row.Top + (row.Height() - 16) / 2;
  // The crown has its own column at 1, before the status icon at 24 and the name at 48, so names
  // line up whether or not there is a crown.
  if (uid == creator_) c->Draw(row.Left + 1, icon_top, &owner_icon_);
  if (icon >= 0) state_icons_->Draw(c, row.Left + 24, icon_top, icon);
  c->Font->Color = mode == kRowSelected ? kMemberBlue : mode == kRowHot ? RGB(255, 0, 0) : RGB(0, 0, 0);
  TRect text(row.Left + 48, row.Top, row.Right - 2, row.Bottom);
  c->DrawText(node->Text, text, kRowText);
}

void Tfrm_clubuserform::draw_directory(TkvTreeView* tree, TTreeNode* node, TCustomDrawState state, bool& default_draw) {
  default_draw = false;
  TCanvas* c = tree->Canvas();
  const TRect row = node->DisplayRect(false);
  const int mode = row_mode(state);
  if (mode != kRowPlain) {
    c->Brush->Style = bsSolid;
    c->Brush->Color = kDirectoryHot;
    c->FillRect(row);
    c->Brush->Color = kDirectoryLine;
    c->FrameRect(row);
  }
  c->Brush->Style = bsClear;
  // Each level moves the content right by Indent: at level 2 with an indent of 12, the icon starts
  // 26 pixels from the left edge.
  const int x = row.Left + 2 + node->Level() * tree->Indent;
  const int icon_top = row.Top + (row.Height() - 16) / 2;
  if (g_directory == nullptr) return;
  // Held to the end of the method, because user and dept point into the directory and are read
  // while drawing.
  Tread_guard g(g_directory->lock);
  const tag_user_data* user = nullptr;
  const tag_dept_data* dept = nullptr;
  // The search list and the contact tree share this method but store different things in Data: a
  // plain user id in the first, a contact node in the second. Reading one as the other would be a
  // bad pointer.
  if (tree == tvw_searchlist) {
    user = g_directory->users.find_user(member_uid(node));
  } else if (const tag_contact_node* data = contact_of(node)) {
    if (data->kind == kContactNodeUser)
      user = user_of(node);
    else
      dept = dept_of(node);
  }
  if (user != nullptr) {
    state_icons_->Draw(c, x, icon_top, state_icon(*user));
    // The 8-pixel phone is laid over the lower right corner of the 16-pixel status icon and
    // reaches 2 pixels beyond it.
    if (user->terminal_kind == 2 || user->terminal_kind == 3) small_phone_->Draw(c, x + 10, icon_top + 10, 0);
    if (user->terminal_kind == 4) small_phone_->Draw(c, x + 10, icon_top + 10, 1);
    c->Font->Color = static_cast<TColor>(user->tcolor);
    TRect text(x + 20, row.Top, row.Right - 2, row.Bottom);
    // A search row keeps its own text, which includes the department; a tree row shows the name as
    // the directory has it now.
    c->DrawText(tree == tvw_searchlist ? node->Text : QString::fromStdU16String(user->name), text, kRowText);
    return;
  }
  if (dept == nullptr) return;
  // 0 is a closed department, 1 an open one and 2 one without rows below it. With the option
  // switched off the second set is used, so an open department becomes 1 + 3 = 4.
  int icon = node->HasChildren() ? (node->Expanded() ? 1 : 0) : 2;
  if (g_optiondata != nullptr && !g_optiondata->read_bool("capture", "ckb_mainlistbutstyle", true)) icon += 3;
  dept_icons_->Draw(c, x, icon_top, icon);
  c->Font->Color = static_cast<TColor>(dept->tcolor);
  TRect text(x + 20, row.Top, row.Right - 2, row.Bottom);
  c->DrawText(
      QString::fromStdU16String(format_text(u"%s ( %d / %d )", {dept->name, dept->online_count, dept->member_count})),
      text, kRowText);
}

void Tfrm_clubuserform::FormCreate(TObject*) {
  lbl_userlist->Transparent = true;
  lbl_clubuserlist->Transparent = true;
  fix_dialog_frame(this);
  // The 1-pixel frame one pixel outside both lists.
  for (TkvTreeView* t : {tvw_deptuserlist, tvw_clubuserlist}) {
    auto* frame = new QFrame(this);
    // The contact tree at x 12 with width 217 gets a frame at x 11 with width 219, which leaves
    // one pixel showing on each side.
    frame->setGeometry(t->x() - 1, t->y() - 1, t->width() + 2, t->height() + 2);
    frame->setStyleSheet(QStringLiteral("border: 1px solid #647896;"));
    // Placed behind the lists, so that only the border shows and the mouse still reaches the rows.
    frame->lower();
    t->setFrameShape(QFrame::NoFrame);
  }
}

// Takes the form out of the shared places before it is freed, so that a new request to show the
// editor creates a fresh one. Changes not sent go with it.
void Tfrm_clubuserform::FormClose(TObject*, TCloseAction& Action) {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindClubMembers, this);
  if (g_clubuserform == this) g_clubuserform = nullptr;
  Action = caFree;
}

void Tfrm_clubuserform::WndProc(TMessage& Message) {
  switch (Message.Msg) {
    case KVM_OWN_CLUB_MEMBERS: {
      // The main window hands on only the member list of this dialog's own club. A list that
      // answers no change in flight shows the members as they now are, the changes kept.
      if (!waiting_) {
        set_club(cid_);
        return;
      }
      if (!refusal_) {
        end_waiting();
        // Posted rather than closed directly, so this message is finished before the form goes
        // away.
        PostMessage(Handle(), WM_CLOSE, 0, 0);
        return;
      }
      // The change is done as far as the kernel took it: the editor shows the members as they
      // are, and the box says who is missing and why (the last step: nothing of the editor is
      // touched once it is shown).
      const std::unique_ptr<tag_club_refusal_fields> refusal = std::move(refusal_);
      end_waiting();
      // set_club keeps unsent changes when the club stays the same, so without clearing them here
      // the refused users would be shown as added again.
      added_.clear();
      removed_.clear();
      set_club(cid_);
      MessageBox(nullptr, club_refusal_text(*refusal), QStringLiteral("Korvu"), MB_ICONINFORMATION);
      return;
    }
    case KVM_USER_JOINED:
      rebuild_directory();
      return;
    case KVM_USER_REMOVED:
      drop_user(KVM_USER_REMOVED.wparam(Message));
      return;
    case KVM_LANGUAGE_CHANGED:
      apply_texts();
      // Leaves the switch instead of returning, so the base class gets the language change too.
      break;
    case KVM_SIGNED_IN_NOTICE:
      // Signed in again: the answer to a change in flight went with the old session. The club's
      // members are those of the lists just downloaded; the changes stay shown on them and OK
      // sends them again (an id added that is a member now, or removed that is out, changes
      // nothing at the kernel).
      end_waiting();
      rebuild_directory();
      set_club(cid_);
      return;
    default:
      break;
  }
  TFormSkinParent::WndProc(Message);
}

// Shows the single editor, creating it when there is none. An open one is reused and turned to the
// given club, which drops unsent changes if the club is a different one.
Tfrm_clubuserform* show_clubuser_form(QWidget* owner, uint32_t cid) {
  if (g_clubuserform == nullptr) {
    g_clubuserform = create_form<Tfrm_clubuserform>();
    centre_form(g_clubuserform, owner);
  }
  g_clubuserform->set_club(cid);
  g_clubuserform->Show();
  g_clubuserform->BringToFront();
  // With the focus on the tree the search box keeps its placeholder, which would vanish if the box
  // had the focus.
  g_clubuserform->tvw_deptuserlist->SetFocus();
  return g_clubuserform;
}

}  // namespace kv
