// Tfrm_clubuserform: the owner adds and removes a club's members. The left side is the company
// directory (departments and their users, the contact tree's fill) with an incremental search
// box; the right side the club's members. The dialog collects the users added and the members
// removed and sends them in one request 301 on OK and greys OK while the change is in flight; it
// closes when the kernel answers that change with the new member list of its own club (the main
// window hands it only the list of the club it edits). A member list that answers no change in
// flight (a refresh of the club, a list that follows a change nothing of which went through) shows
// the club's members as they now are with the changes not sent kept. A change with more ids than
// one request holds is refused with a message and nothing is sent.
//
// Member rows name their user by id (looked up at each paint), so a user deleted from the
// directory never leaves a dangling row; directory rows are the contact tree's nodes.
//
// Ownership: one instance (g_clubuserform), made by show_clubuser_form and freed when it closes,
// which clears the pointer. Registered as a dialog of kind 6, so directory reloads reach it. User
// interface thread only.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "client/people/club_search_form.h"
#include "client/skin/skinparent.h"
#include "client/skin/treeview.h"

namespace kv {

class TImageList;

class Tfrm_clubuserform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 493;
  static constexpr int kClientHeight = 440;

  Tfrm_clubuserform();
  ~Tfrm_clubuserform() override;

  void apply_texts();
  void set_club(uint32_t cid);
  uint32_t club_id() const { return cid_; }
  void rebuild_directory();
  // Sorts the directory tree again after colleagues' presence changed (online rows first).
  void refresh_presence();
  // A user left the directory: his rows leave the directory tree (one per department), the
  // member list and the search, and the changes not sent forget him.
  void drop_user(uint32_t uid);
  // An organisation reload: the rows of users and departments it retired leave the directory
  // tree, and the retired users leave the member list as drop_user has them leave.
  void drop_gone_rows();

  // Shows the user as a member (adds to `added` unless the club has the user).
  void add_member(uint32_t uid);
  void but_addClick(TObject* Sender);
  void but_delClick(TObject* Sender);
  void but_okClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  // The kernel's 311 on the change in flight. Refused as a whole (nothing of the change went
  // through): a box says why at once, OK is enabled again and the changes are kept for another
  // try. Some added users left out of a change that was made: when the club's new member list
  // comes (2148) the editor stays open with the club's members as they are and a box lists who
  // was not added and why.
  void members_refused(const tag_club_refusal_fields& refusal);
  void tvw_clubuserlistClick(TObject* Sender);
  void tvw_deptuserlistClick(TObject* Sender);
  void edt_searchChange(TObject* Sender);
  void tvw_searchlistClick(TObject* Sender);
  void reset_search();
  bool search_visible() const;

  // A change sent with OK awaits the kernel's word (the 311 and the member list go to this editor).
  bool waiting() const { return waiting_; }
  const std::vector<uint32_t>& added() const { return added_; }
  const std::vector<uint32_t>& removed() const { return removed_; }
  // The user ids of the member rows, in row order.
  std::vector<uint32_t> shown_members() const;
  // Selects the member row of the user; false when there is none.
  bool select_member(uint32_t uid);
  // Selects the directory row of the user (kind 1) or department (kind 0); false when none.
  bool select_directory(uint32_t kind, uint32_t id);

  void FormCreate(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TLabel* lbl_userlist = nullptr;
  TPaintBox* pbx_searcheditbg = nullptr;
  TEdit* edt_search = nullptr;
  TkvFlatButton* spt_cancelsearch = nullptr;
  TkvTreeView* tvw_deptuserlist = nullptr;
  TkvFlatButton* but_add = nullptr;
  TkvFlatButton* but_del = nullptr;
  TLabel* lbl_clubuserlist = nullptr;
  TkvTreeView* tvw_clubuserlist = nullptr;
  TPanel* pnl_searchbg = nullptr;
  TkvTreeView* tvw_searchlist = nullptr;
  TkvFlatButton* but_ok = nullptr;
  TkvFlatButton* but_cancel = nullptr;

  Tclub_senders senders;

 private:
  // Adds the member row (no repaint); false when the user is shown already or unknown.
  bool add_member_row(uint32_t uid);
  // No change in flight any more: OK is enabled and no refusal is kept.
  void end_waiting();
  void search_edit_proc(TMessage& m);
  void show_placeholder(bool on);
  void draw_member(TkvTreeView* tree, TTreeNode* node, TCustomDrawState state, bool& default_draw);
  void draw_directory(TkvTreeView* tree, TTreeNode* node, TCustomDrawState state, bool& default_draw);
  uint32_t member_uid(const TTreeNode* node) const;

  uint32_t cid_ = 0;
  uint32_t creator_ = 0;
  std::vector<uint32_t> added_;
  std::vector<uint32_t> removed_;
  // The change in flight: OK sent it and neither its member list nor a refusal of the whole has
  // come; the ids it named (added and removed).
  bool waiting_ = false;
  std::vector<uint32_t> sent_;
  std::unique_ptr<tag_club_refusal_fields> refusal_;  // of the change sent, until its member list
  std::map<uint32_t, TTreeNode*> dept_nodes_;
  TWndMethod edit_proc_;
  bool placeholder_ = false;
  TBitmap owner_icon_;
  std::unique_ptr<TImageList> state_icons_, dept_icons_, big_phone_, small_phone_;
};

extern Tfrm_clubuserform* g_clubuserform;

// Opens the editor (one instance) for the club and brings it to the front.
Tfrm_clubuserform* show_clubuser_form(QWidget* owner, uint32_t cid);

}  // namespace kv
