// Tfrm_emotionsform: the drop-down emoticon picker of the chat window, the quick-reply and
// auto-reply dialogs and the notice composer. It shows one set of the pool (g_emotions_pool) at a
// time as a grid of 60 cells a page, a page bar when the set has two pages or more, and the list
// of sets (hidden in the compact layout, which shows a button that switches between the default
// set and the favourites instead). Hovering over a cell shows its picture in the preview
// (g_gifform); a click answers the window to notify and closes the picker:
//   - the default set: KVM_EMOTICON_CHOSEN (2035) posted with the emoticon number;
//   - another set: KVM_EMOTICON_FILE sent with the address of the entry's picture path
//     (a std::string, valid only during the call); a cell without an entry answers nothing.
// Cells numbered 91 and above never hold an entry. A favourite can be deleted from its cell's
// menu: the favourites folder is then renumbered 0, 1, ... (renumber_favorites). The last set
// and page shown are kept per user ("emotions"/"which" and "emotions"/"page").
//
// Ownership: created by whoever presses an emoticon button (create_form), shown at once; it frees
// itself when it closes (a click, loss of activation, Esc or its owner). The tables it makes for
// sets other than the default one stay with their sets in the pool. User interface thread only.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "client/conversation/chat/emotions_pool.h"
#include "client/conversation/chat/pickers.h"
#include "client/foundation/fun_commoncc.h"
#include "client/skin/kvpaintbox.h"
#include "client/skin/treeview.h"

namespace kv {

// Where a picture of width x height is drawn in a 46-pixel cell: at most 40 pixels on its longer
// side when it is wider than 40, centred (halves truncated toward zero).
TRect emoticon_cell_rect(int width, int height);
// Pages of 60 that hold `entries` (61 give 2, 0 give 0).
int emoticon_page_count(int entries);

// One favourite picture file: its number and its extension with the leading ".".
struct tag_em_node {
  int32_t number = 0;
  std::string ext;
};
// Splits a favourite's file name into number and extension; false for names that are not a
// decimal number followed by an extension of at most 31 characters (such files are left alone).
bool parse_favorite_name(const std::string& name, tag_em_node& node);
// Renumbers the favourites folder (with its trailing "/") 0, 1, ... in the order of their
// numbers, keeping extensions, and writes the count of renumbered files to its "emotions.ini".
// Sub-folders, names holding ".ini" or "icon.bmp" and names parse_favorite_name refuses are
// skipped; a move that would replace another file is not made. Returns the count.
int renumber_favorites(const std::string& folder);

class Tfrm_emotionsform : public Tfrm_downmenuform {
 public:
  static constexpr int kFullWidth = 658;
  static constexpr int kCompactWidth = 481;
  static constexpr int kHeight = 318;
  static constexpr int kCells = 60;
  static constexpr int kColumns = 10;
  static constexpr int kCellSize = 46;
  static constexpr int kCellStep = 47;
  static constexpr int kFirstWithoutEntry = 91;
  static constexpr TColor kBack = 0xEBE6DC;
  static constexpr TColor kFrame = 0xD2B982;
  static constexpr int kGridLeft = 4, kGridTop = 4, kGridWidth = 473, kGridHeight = 285;

  // compact: the layout without the set list; x, y: the anchor in owner's client coordinates.
  Tfrm_emotionsform(QWidget* owner, HWND notify, bool compact, int x, int y, int anchor_width,
                    int anchor_height);
  ~Tfrm_emotionsform() override;

  void load_texts();
  void fill_set_list();
  // Shows a set (sender null: at the remembered page, else at page 0).
  void select_set(TTreeNode* node, TObject* Sender);
  void show_set(tag_emotions_pack* set, TObject* Sender);
  void build_page_bar();
  void set_page(int page);

  // The entry a cell shows, null when it has none.
  const tag_emotions_data* cell_entry(int index) const;
  int cell_number(int index) const { return kCells * current_page + index; }

  void paint_cell(TkvPaintBox* cell, int state);
  void cell_click(TObject* Sender);
  void cell_mouse_enter(TObject* Sender);
  void cell_right_click(TkvPaintBox* cell, int x, int y);
  void hide_preview();
  void mmu_deleteClick(TObject* Sender);
  void mmu_opendirClick(TObject* Sender);
  void pbx_favoriteClick(TObject* Sender);
  void set_list_right_click(int x, int y);
  void mouse_wheel(int delta);

  void WndProc(TMessage& Message) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;

  TkvPaintBox* pbx_formbg = nullptr;
  TkvPaintBox* PaintBoxBg = nullptr;
  TkvTreeView* tvw_emotionlist = nullptr;
  TkvPaintBox* pbx_emotionlist = nullptr;
  TkvPaintBox* pbx_pageturn = nullptr;
  TkvPaintBox* pbx_favorite = nullptr;
  TPopupMenu* ppm_favorite = nullptr;
  TMenuItem* mmu_delete = nullptr;
  TMenuItem* mmu_opendir = nullptr;
  TMenuItem* mmu_openrootdir = nullptr;

  std::vector<TkvPaintBox*> cells;
  std::vector<TkvPaintBox*> page_buttons;
  tag_emotions_pack* current_set = nullptr;
  int page_count = 0;
  int current_page = 0;
  bool compact = false;
  // The cell whose menu is open.
  TkvPaintBox* menu_cell = nullptr;
  // Opens a folder in the desktop's file manager (a seam for tests).
  std::function<bool(std::u16string_view)> explore_folder = [](std::u16string_view folder) {
    return Tfun_commoncc::shell_explore(folder, u"");
  };

 private:
  void create_cells();
  void paint_border_area(TCanvas* c, int x, int y, int w, int h, int sx, int sy, int sw, int sh, bool keyed);
  void paint_bar_background(TkvPaintBox* box);
  void paint_page_button(TkvPaintBox* button, int state);
  void paint_favorite_button(int state);
  void draw_set_item(TkvTreeView* tree, TTreeNode* node, TCustomDrawState state, bool& DefaultDraw);
  std::string set_folder(const tag_emotions_pack* set) const;
  void paint_grid_background(TCanvas* c);

  HDC border_image_ = nullptr;
  int favorite_state_ = 0;
};

// Opens the compact picker above a small editor's emoticon button (`button`, a child of `parent`),
// owned by `parent` and reporting to `owner`; it is shown and active.
Tfrm_emotionsform* open_picker_above(QWidget* parent, HWND owner, QWidget* button);

}  // namespace kv
