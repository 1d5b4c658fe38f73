// The organisation trees of the main window: how a tree is filled from the directory (departments
// in their stored order, each with its members), how siblings are ordered, and how the two
// owner-drawn trees (the contact tree and the recent contacts) paint a row. The main window's
// handlers call these; the conversation windows and dialogs that show the organisation use the
// same fill.
//
// Order of siblings: departments keep their place among themselves unless they are on one level,
// where the lower display order comes first; users come unread first (more unread first), then by
// status (online before away, busy, hidden, offline), then by their order in the department. The
// sort is stable and kind-partitioned (departments before users), so equal keys keep their order
// and the comparison is a strict weak ordering whatever the records hold.
//
// Threads: user interface thread only. Directory records are read under the directory's shared
// lock (Tread_guard); nodes point at records owned by their lists, which only the interface thread
// deletes.
#pragma once
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/platform/canvas.h"
#include "client/skin/contact_node.h"
#include "client/skin/treeview.h"

namespace kv {

class Tdirectory;
class Tgui_avatarcache;
class TImageList;
struct tag_user_data;
struct tag_dept_data;

// The node data of a contact-tree node, null for nodes without one (the tail rows).
inline tag_contact_node* contact_of(const TTreeNode* node) {
  return node != nullptr ? static_cast<tag_contact_node*>(node->Data) : nullptr;
}
tag_user_data* user_of(const TTreeNode* node);
tag_dept_data* dept_of(const TTreeNode* node);

// Fills a tree with the departments (all of them for filter 0, else the one with that id and
// what lies under it) and their members. The tree is emptied first (its node data freed), the
// maps emptied and refilled. Nothing is filled when the signed-in user's first department is not
// in the list. tail_nodes (the main tree only) gets two empty rows at the bottom. Returns the
// number of user nodes.
size_t fill_contact_tree(TkvTreeView* tree, Tdirectory& dir, uint32_t own_uid, uint32_t filter,
                         std::map<uint32_t, TTreeNode*>& dept_nodes, std::map<uint32_t, TTreeNode*>* main_dept_nodes,
                         std::vector<TTreeNode*>* tail_nodes);
// Frees the node data of every node and clears the tree.
void clear_contact_nodes(TkvTreeView* tree);
// Deletes one node with its data (and its children's).
void delete_contact_node(TTreeNode* node);
// Deletes the rows (with what lies under them) whose user or department record is marked gone,
// as a reload leaves them; the number of rows deleted at the top. Runs under the directory lock.
size_t delete_gone_nodes(TkvTreeView* tree);
// Deletes every row of the user (one per department he is in); each row is handed to on_delete
// first, so the caller can drop its own pointers to it. Returns the number of rows deleted.
size_t delete_user_nodes(TkvTreeView* tree, uint32_t uid, const std::function<void(TTreeNode*)>& on_delete = {});

// a's sort keys come strictly before b's (users).
bool user_before(const tag_user_data& a, const tag_user_data& b);
// Sorts every level of the tree as described above (callers hold the directory's shared lock).
void sort_contact_tree(TkvTreeView* tree);
// Sorts the recent list: unread first (more first), then the larger recent stamp first.
void sort_recent_tree(TkvTreeView* tree);

// The first node of a kind with that id, null when none.
TTreeNode* find_contact_node(TkvTreeView* tree, uint32_t kind, uint32_t id);
// The recent list's node of a user (node data is the user record).
TTreeNode* find_recent_node(TkvTreeView* tree, uint32_t uid);

// What the painters read besides the records.
struct Tcontact_paint {
  bool large_avatars = true;   // option ckb_mainiconstyle
  bool round_photos = true;    // option ckb_photoshape
  bool tree_buttons = true;    // option ckb_mainlistbutstyle
  bool show_remark = false;    // mmu_showremark checked
  bool show_signature = true;  // mmu_display_showinfo checked
  bool see_hidden = false;     // the signed-in user holds right 2
  const Tgui_avatarcache* avatars = nullptr;
  const TImageList* state_icons = nullptr;  // igl_userstateicon
  const TImageList* dept_icons = nullptr;   // igl_depticon
  const TImageList* big_phone = nullptr;
  const TImageList* small_phone = nullptr;
};

// Row modes of the painters.
enum : int { kRowPlain = 0, kRowHot = 1, kRowSelected = 4 };
inline int row_mode(TCustomDrawState state) {
  if (state & (cdsSelected | cdsFocused)) return kRowSelected;
  if (state & cdsHot) return kRowHot;
  return kRowPlain;
}
inline constexpr TColor kHotRowColour = RGB(185, 215, 250);
inline constexpr TColor kUnreadCountColour = RGB(0, 0, 255);

// One row of the contact tree; false when the node has no record. Reads records under the
// directory's shared lock taken by the caller.
bool draw_contact_item(const Tcontact_paint& paint, TkvTreeView* tree, TTreeNode* node, int mode);
// One row of the recent list in the given name colour.
void draw_recent_item(const Tcontact_paint& paint, TColor name_colour, TkvTreeView* tree, TTreeNode* node, int mode);
// The status a viewer sees: hidden (3) shows as offline (4) without right 2.
uint16_t shown_status(uint16_t status, bool see_hidden);
// The phone mark of a user's terminal kind: picture 0 for kinds 2 and 3, 1 for kind 4, -1 (no
// mark) for the others.
inline int terminal_mark(uint32_t terminal_kind) {
  return terminal_kind == 2 || terminal_kind == 3 ? 0 : terminal_kind == 4 ? 1 : -1;
}

// Draws the image lists of the contact view: 11 status icons (0-4, 5-9 the female forms, 10
// unread), 6 department icons (expanded, collapsed, empty; then the same with buttons off) and
// two phone marks of each size.
void draw_contact_icons(TImageList* state_icons, TImageList* dept_icons, TImageList* big_phone,
                        TImageList* small_phone);

// A road test's text of a contact-tree row: "name(online/total)" for a department, "name [status]"
// for a user, followed by " (n)" while n of the user's messages are unread; empty for rows
// without a record.
QString describe_contact_row(const TTreeNode* node);

// ---- lastuse.dat -------------------------------------------------------------------------------
struct Trecent_entry {
  uint32_t stamp = 0;
  uint32_t uid = 0;
};
// Parses the file's text: entries in file order (lines without ':' or empty skipped) and the
// number of lines (the new recent counter).
std::vector<Trecent_entry> parse_recent_file(const std::string& text, uint32_t* line_count);
// The file's text for user ids in display order (stamps from the count down to 1), at most
// `limit` lines; empty when there is nothing to write.
std::string format_recent_file(const std::vector<uint32_t>& uids, uint32_t limit);

// ---- away-reply captions -----------------------------------------------------------------------
// A reply text longer than 10 characters is cut to 10 followed by "...".
QString reply_caption(const QString& text);

}  // namespace kv
