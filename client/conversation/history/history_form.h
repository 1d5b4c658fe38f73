// Tfrm_historymessageform: the message history window. A tree on the left (colleagues by
// department, clubs, the file logs and the system notices); on the right either the stored
// messages of the chosen colleague, club or the notices, drawn 30 to a page in a message view with
// the paging bar, or the logged file transfers as a list. From it the user exports a
// conversation to HTML, clears it, and opens or deletes logged files.
//
// Reading the store: a node is counted, then read one page at a time in id order (the first id of
// every page is found once per load), so a conversation of any length never lies in memory whole;
// the export draws it a batch at a time into a view of its own. Store failures are caught,
// logged and shown as a notice; the deletes are all or none.
//
// Tree nodes carry a record {kind, id}: the id of the user, club or department, never a pointer
// into the directory, whose records may go while the window is open; a node's record is looked
// up when it is used.
//
// Pictures and voice clips of old messages: each object marker of a message becomes a
// placeholder picture (a number name) or a clip control waiting in `clips`; the message's object
// package is unpacked (by `unpack_objects` where set, else by the client's package unpacker), which
// sends KVM_OBJECT_UNPACKED (2068: the file's path, the object number) for each file it puts in
// place.
//
// Files of the log open through the desktop's opener by argument list only: received files only
// from the received-files folder, and a file that could run never: its folder opens instead.
//
// Ownership: at most one; the main window makes it on demand (g_historymessageform) and the form
// frees itself when closed (caFree), clearing the pointer. It owns its loaded page, file rows,
// tree records and pager. User interface thread only.
#pragma once
#include <QFrame>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/chat/toolbars.h"
#include "client/conversation/rich/rhv_view.h"
#include "client/conversation/voice/record_object.h"
#include "client/platform/forms.h"
#include "client/skin/paging_bar.h"
#include "client/store/db_message.h"
#include "client/store/sqlite_message.h"
#include "client/store/sqlite_tables.h"

namespace kv {

class Tdbx_imdb;
class Tdirectory;

// Node kinds of the history tree.
enum : uint32_t {
  kHistColleagues = 0,
  kHistDept = 1,
  kHistUser = 2,
  kHistClubs = 3,
  kHistClubGroup = 4,
  kHistClub = 5,
  kHistFiles = 7,
  kHistRecvFiles = 8,
  kHistSentFiles = 9,
  kHistNotices = 10,
};

struct tag_history_node {
  uint32_t kind = 0;
  uint32_t id = 0;  // user, club or department id; 0 for the fixed nodes
};

class Tfrm_historymessageform : public TForm {
 public:
  static constexpr int kPageSize = 30;
  // An id above every row id, for stepping back from the last row.
  static constexpr int64_t kAfterEveryId = int64_t{1} << 32;
  // Messages drawn into the export's view at a time.
  static constexpr int kExportBatch = 200;

  explicit Tfrm_historymessageform(QWidget* owner = nullptr);
  ~Tfrm_historymessageform() override;

  // ---- where the window reads (null: the client's own g_dbx_imdb, g_directory, g_run_base) ----
  Tdbx_imdb* store = nullptr;
  Tdirectory* directory = nullptr;
  uint32_t my_uid = 0;        // 0: g_run_base's
  bool disable_club = false;  // set from g_run_base when it exists
  std::string recv_folder;    // empty: g_run_base's received-files folder
  std::string temp_folder;    // empty: g_run_base's temporary folder
  std::string object_folder;  // empty: g_run_base's object folder
  // Unpacks a message's object package (its path) for this window; none: g_customobj_ungroup does,
  // and without that the objects stay placeholders.
  std::function<void(const std::string& package, HWND window)> unpack_objects;

  // ---- the tree (builders and finders) ----
  QTreeWidgetItem* add_tree_node(const QString& text, uint32_t kind, QTreeWidgetItem* parent, uint32_t id = 0);
  void set_node_image(QTreeWidgetItem* node, int image);
  void clear_tree();
  void build_tree();
  void add_dept_nodes();
  void add_club_nodes();
  // The window's set-up: the tree with departments and clubs, the first two roots expanded.
  void rebuild_tree();
  QTreeWidgetItem* find_dept_node(uint32_t did) const;
  QTreeWidgetItem* find_node_by_kind(uint32_t kind) const;
  QTreeWidgetItem* find_club_node(uint32_t cid) const;
  QTreeWidgetItem* find_user_node(uint32_t uid) const;
  static const tag_history_node* node_record(QTreeWidgetItem* node);

  // ---- selection (what the chat window, main window and dispatcher call) ----
  bool select_user_node(uint32_t uid);
  bool select_club_node(uint32_t club_id);
  bool select_node_03x(bool received);
  bool select_node_05();
  // Opens the window (making it when there is none) with the main window as owner.
  static Tfrm_historymessageform* open(QWidget* owner);

  // ---- loading and pages ----
  void node_selected(QTreeWidgetItem* node);
  void show_page();
  void go_page(uint32_t msg);
  uint64_t row_count() const { return row_count_; }
  int64_t page() const { return page_; }
  uint32_t page_count() const { return page_count_; }
  bool file_mode() const { return file_mode_; }
  uint32_t node_kind() const { return node_kind_; }
  uint32_t current_user() const { return current_user_; }
  uint32_t current_club() const { return current_club_; }
  const Tdb_message_list& page_messages() const { return messages_; }
  // The clip controls waiting for their files, by object number.
  const Tclip_table& clips() const { return clips_; }
  void write_message(Tgui_richview* view, const tag_db_message& rec, bool with_objects);

  // ---- commands ----
  void export_messages();
  void clear_messages();
  // The status bar's count of the entries shown ("Entries: n").
  void show_count();
  void single_delete();
  void file_menu(int tag);  // 0 open file, 1 open folder, 2 delete
  void refresh();
  void place_object(const std::u16string& path, uint32_t number);
  void open_selected_picture();
  void load_texts();
  void layout_controls();
  // The tool bar's ground from the skin picture (a plain fill without one).
  void paint_top();
  // The message view, the message list and the pager inside the message panel's size.
  void layout_main_panel();

  // ---- controls ----
  QMenuBar* menu_bar = nullptr;
  TPanel* pnl_topbg = nullptr;
  TPaintBox* pbx_topbg = nullptr;
  Tgui_pbx_button* buttons[4] = {};
  // The skin picture "image_historyfrm" (borrowed from the skin table; null without one), and the
  // top of the tool buttons' faces in it.
  HDC skin = nullptr;
  static constexpr int kFaceTop = 96;
  QSplitter* spl_userlist = nullptr;
  TTreeView* tvw_deptuserlist = nullptr;
  TPanel* pnl_main = nullptr;
  // The white, bordered box behind the view and the list.
  QFrame* list_box = nullptr;
  Tgui_richview* rhv_view = nullptr;
  TListView* lvw_messagelist = nullptr;
  Tgui_pageturning_control* pager = nullptr;
  QStatusBar* stb_infobar = nullptr;
  TMenuItem *mmu_file = nullptr, *mmu_export = nullptr, *mmu_clear = nullptr, *mmu_exit = nullptr;
  TMenuItem *mmu_view = nullptr, *mmu_viewst = nullptr, *mmu_toolbar = nullptr;
  TMenuItem *mmu_help = nullptr, *mmu_about = nullptr;
  TPopupMenu* ppm_lvwmenu = nullptr;
  TMenuItem* mmu_singledelete = nullptr;
  TPopupMenu* ppm_filelog = nullptr;
  TMenuItem *mmu_openfile = nullptr, *mmu_openfiledir = nullptr, *mmu_deletefilelog = nullptr;

  void WndProc(TMessage& Message) override;
  void FormCloseQuery(TObject* Sender, bool& CanClose) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void FormResize(TObject* Sender) override;

 private:
  Tdbx_imdb* db() const;
  Tdirectory* dir() const;
  uint32_t own_uid() const;
  std::string folder_of(const std::string& mine, int which) const;
  QString user_name(uint32_t uid) const;
  // Runs a store call; a failure is logged and shown, and false returned.
  bool guarded(const char* what, const std::function<void()>& call);
  void load_messages(const tag_message_scope& scope, bool notices);
  void load_files(bool sent);
  void set_columns(bool notices, bool files, bool sent);
  void show_file_page();
  uint32_t page_start(uint32_t page);
  void clear_view();
  // Text style 0 of the view takes the language's font face and size.
  void apply_view_font();
  void notice(const QString& text);
  int message_style(Tgui_richview* view, std::u16string_view spec);

  std::vector<std::unique_ptr<tag_history_node>> records_;
  std::map<uint32_t, QTreeWidgetItem*> dept_nodes_;
  QTreeWidgetItem* dept_root_ = nullptr;
  QTreeWidgetItem* club_root_ = nullptr;
  bool closing_ = false;
  uint32_t current_user_ = 0, current_club_ = 0, node_kind_ = 0;
  bool file_mode_ = false;
  bool loaded_ = false;  // a node's rows are loaded
  tag_message_scope scope_;
  // The first id of each page found so far; a page's start is found when it is first shown, by
  // stepping from the nearest known start or from the last row, so opening reads no more than the
  // count and the first page whatever the length of the conversation.
  std::map<uint32_t, uint32_t> page_starts_;
  uint32_t last_id_ = 0;       // the last row of the loaded node, the end of a clear
  Tdb_message_list messages_;  // the page shown
  std::vector<std::unique_ptr<tag_file_data>> files_;
  uint64_t row_count_ = 0;
  int64_t page_ = 0;
  uint32_t page_count_ = 0;
  Tclip_table clips_;                             // the controls are the view's content's
  TWndMethod view_proc_;                          // the view's window procedure before the clip hook
  std::map<std::u16string, int> styles_;   // the view's text style of each font spec
};

// The open history window, or null.
extern Tfrm_historymessageform* g_historymessageform;

}  // namespace kv
