// Tfrm_ediskform: the user's window onto the cloud disk. A disk-type list (shared, department,
// personal), the chosen area's folder tree, the chosen folder's file list, a search over the three
// areas, a bar of the area's used space against its quota; a toolbar and a context menu for
// uploads, downloads (to a chosen file or the desktop, by HTTP or TCP), new folders, renames and
// deletions, each after the user's rights are checked. The window works on the listing cache
// only: it never fetches a listing. Folder requests go to the web service (one at a time), their
// results and other users' change notices come back as window messages through the main window.
//
// Ownership: the main window makes at most one (g_frm_ediskform) and passes the transfer queue;
// the window frees itself when it closes and clears the global. The tree and list rows hold
// plain pointers into the cache, so the main window has the window rebuild them (2137) before
// the cache is emptied. User interface thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/platform/controls.h"
#include "client/skin/kvpaintbox.h"
#include "client/skin/skinparent.h"
#include "client/transfer/core/edisk_list.h"

class QMimeData;
class QTreeWidgetItem;

namespace kv {

class Tfun_droptarget;
class Tfun_edisk_transfer;
struct tag_edisk_upload_stored;
class Tnet_edisk_queue;

// The pending folder requests (one of each kind at most; the value of the request names it).
struct tag_edisk_mkdir_request {
  uint32_t disk_type = 0;
  std::string path;  // UTF-8, backslashes
  bool success = false;
};
struct tag_edisk_delete_request {
  uint32_t disk_type = 0;
  bool folder = false;
  std::string path;
  bool success = false;
};
struct tag_edisk_rename_request {
  std::string old_path, new_path;
  uint32_t disk_type = 0;
  bool folder = false;
  bool success = false;
};
enum : uint32_t { kEdiskRequestMkdir = 1, kEdiskRequestDelete = 2, kEdiskRequestRename = 3 };

// What the window asks of the program; tests replace each part.
struct Tedisk_form_hooks {
  // The user's right n (14-20 the cloud-disk rights, 8 dropping files).
  std::function<bool(int)> has_right;
  // Starts a folder request: the script ("edisk/fun_clouds_mkdir.php"), its query without the
  // user's proof (added by the sender) and the value its result comes back with.
  std::function<void(const std::u16string& script, const std::u16string& query, uint32_t value)> send_request;
  // A change notice to the others of the area: disk type 0 or 1; kind as 2140's.
  std::function<void(uint32_t disk_type, const std::string& path, uint32_t size, uint16_t kind)> send_notice;
  std::function<void(uint32_t disk_type, const std::string& old_path, const std::string& new_path, bool folder)>
      send_rename_notice;
  // The one-line input box; false when cancelled.
  std::function<bool(QWidget* owner, const QString& caption, const QString& prompt, QString* value)> input_query;
  // The desktop folder (empty when there is none).
  std::function<QString()> desktop_folder;
  // The saved sizes and choices (section, key); the defaults when absent.
  std::function<int(const char* section, const char* key, int fallback)> read_int;
  std::function<void(const char* section, const char* key, int value)> write_int;
  std::function<QString(const char* section, const char* key)> read_text;
  std::function<void(const char* section, const char* key, const QString& value)> write_text;
};

class Tfrm_ediskform : public TFormSkinParent {
 public:
  // Column widths, window size and left pane width when nothing is saved.
  static constexpr int kColumnWidths[5] = {200, 130, 120, 100, 100};
  static constexpr int kFormWidth = 780, kFormHeight = 520, kLeftWidth = 220;
  static constexpr int kSearchRowHeight = 32, kSearchNoneHeight = 80;

  // cache: the listing (null: g_edisklist); queue: where transfers go (may be null: none start).
  explicit Tfrm_ediskform(QWidget* owner, Tnet_edisk_queue* queue = nullptr, Trun_edisklist* cache = nullptr);
  ~Tfrm_ediskform() override;

  // The program's hooks (installed at start; tests swap them).
  static Tedisk_form_hooks& hooks();
  // The transfer queue of a new sign-in: the main window hands it over before it frees the old one.
  void set_queue(Tnet_edisk_queue* queue) { queue_ = queue; }

  void FormCreate(TObject* Sender) override;
  void FormShow(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void FormResize(TObject* Sender) override;
  void WndProc(TMessage& Message) override;
  bool hit_test_client(int x, int y) override;

  // ---- browsing ----
  void tvw_disktypeClick(TObject* Sender);
  void select_disk_type(uint32_t disk_type);
  void build_tree(uint32_t disk_type);
  QTreeWidgetItem* find_parent_node(std::u16string_view path) const;
  void fill_file_list(uint32_t disk_type, std::u16string_view folder);
  void add_file_item(const tag_edisk_node* entry);
  void tvw_edisklistChange(TObject* Sender);
  void update_tree_menu();
  void update_list_menu();
  void update_usage();
  void update_caption();
  void layout();
  // ---- search ----
  void edt_search_ediskChange();
  void cancel_search();
  void hide_search();
  void open_search_result();
  void update_search_placeholder(bool focused);
  void search_edit_proc(TMessage& m);
  // ---- operations ----
  void mmu_edisk_uploadClick(TObject* Sender);
  void mmu_edisk_createdirClick(TObject* Sender);
  void mmu_edisk_downloadClick(TObject* Sender);
  void mmu_edisk_download_desktopClick(TObject* Sender);
  void mmu_edisk_renameClick(TObject* Sender);
  void mmu_edisk_moveClick(TObject*) {}
  void mmu_edisk_deleteClick(TObject* Sender);
  void rbt_usehttpClick(TObject* Sender);
  // Uploads a local file into the selected folder after the checks; true when it started.
  bool upload_file(const QString& local_path);
  // The dropped files (folders skipped; each needs right 8).
  void on_drop(const QStringList& files);
  void on_web_reply(uint32_t value, bool success);
  void on_upload_finished(const tag_edisk_upload_stored& stored);
  bool no_request_pending() const { return !mkdir_request_ && !delete_request_ && !rename_request_; }
  bool may_rename_or_delete();
  std::u16string get_current_folder() const;
  bool exceeds_quota(uint32_t disk_type, uint64_t size) const;

  // Where the operation's menu was opened from (null: the toolbar).
  QWidget* popup_component = nullptr;

  // ---- controls ----
  TSpeedButton *spt_upload = nullptr, *spt_createdir = nullptr, *spt_download = nullptr, *spt_downloadtodesk = nullptr,
               *spt_rename = nullptr, *spt_delete = nullptr;
  TPanel* pnl_content = nullptr;
  TkvPaintBox* pbx_dirlist = nullptr;
  TLabel* lbl_disktype = nullptr;
  TTreeView* tvw_disktype = nullptr;
  TTreeView* tvw_edisklist = nullptr;
  TPanel* spl_content = nullptr;
  TPanel* pnl_rightarea = nullptr;
  TPanel* pnl_pathbar = nullptr;
  TkvPaintBox* pbx_search = nullptr;
  TEdit* edt_search_edisk = nullptr;
  TSpeedButton* spt_cancelsearch_edisk = nullptr;
  TListView* lvw_filelist = nullptr;
  TPanel* pnl_progress = nullptr;
  TkvPaintBox* pbx_progress = nullptr;
  TRadioButton *rbt_usehttp = nullptr, *rbt_usetcp = nullptr;
  TPanel* pnl_searchbg_edisk = nullptr;
  TLabel* lbl_searchnull = nullptr;
  TTreeView* tvw_searchlist_edisk = nullptr;
  TPopupMenu* ppm_edisk = nullptr;
  TMenuItem *mmu_edisk_upload = nullptr, *mmu_edisk_createdir = nullptr, *mmu_edisk_download = nullptr,
            *mmu_edisk_download_desktop = nullptr, *mmu_edisk_rename = nullptr, *mmu_edisk_move = nullptr,
            *mmu_edisk_delete = nullptr;

  // ---- fields ----
  uint32_t shown_disk_type = kDiskPersonal;
  float usage_ratio = 0;
  QString usage_label;
  QString placeholder;  // the search edit's placeholder text

  const tag_edisk_node* entry_of(QTreeWidgetItem* item) const;
  Trun_edisklist* cache() const;

 private:
  void load_texts();
  void make_menu();
  void paint_usage();
  bool right(int n) const;
  void box(const char* key);
  bool ask(const QString& text);
  QString text_of(const char* key) const;
  void set_list_item(QTreeWidgetItem* item, const tag_edisk_node* entry);
  QTreeWidgetItem* find_folder_node(std::u16string_view path) const;
  QTreeWidgetItem* find_list_item(std::u16string_view path) const;
  void add_file_entry(std::u16string_view path, uint32_t disk_type, uint64_t size);
  void add_folder_entry(std::u16string_view path, uint32_t disk_type);
  void remove_entry(std::u16string_view path, bool folder, uint32_t disk_type);
  void start_download(const tag_edisk_node* entry, const QString& local_path);
  const tag_edisk_node* download_target();
  void on_mkdir_reply();
  void on_rename_reply();
  void on_delete_reply();
  void apply_notice(uint32_t disk_type, uint16_t kind, const char* path, uint32_t value);
  void on_rename_notice(std::unique_ptr<tag_edisk_rename_notice> notice);
  void recount(uint32_t disk_type);
  void save_sizes();

  Tnet_edisk_queue* queue_;
  Trun_edisklist* cache_;
  std::unique_ptr<tag_edisk_delete_request> delete_request_;
  std::unique_ptr<tag_edisk_mkdir_request> mkdir_request_;
  std::unique_ptr<tag_edisk_rename_request> rename_request_;
  std::unique_ptr<Tfun_droptarget> drop_target_;
  TWndMethod old_search_proc_;
  std::u16string area_names_[3];
  // The folder tree's path-to-node map (the entry's path; the area node under the empty path).
  std::map<std::u16string, QTreeWidgetItem*> folder_nodes_;
  void rename_folder_node(std::u16string_view from, std::u16string_view to);
  bool sizes_saved_ = false;
};

// The open cloud-disk window (set by its opener, cleared when it closes).
extern Tfrm_ediskform* g_frm_ediskform;

// " 0 Byte", "%d Byte", "%.2f KB" ... of a size.
QString edisk_size_text(uint64_t bytes);

}  // namespace kv
