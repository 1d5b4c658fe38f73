// Tfrm_selectcolorform: the colour picker a chat window drops down under its text colour button:
// 70 colour cells (7 rows of 10) whose colours come from the skin's palette image
// "image_select_color" (cell n takes the pixel (n, 0)), two section titles over the first two
// rows, and a link under the grid to a fuller colour choice. A cell click posts KVM_COLOR_CHOSEN
// (the colour, 0x00BBGGRR) to the window that opened the picker; the link posts KVM_MORE_COLORS.
// Either way the picker then closes; losing activation or Esc closes it without an answer. A
// skin without the palette leaves the cells unpainted (frames only), and a click on one then
// posts nothing and closes.
//
// Ownership: the opener creates it (create_form); it frees itself when it closes. User interface
// thread only.
#pragma once
#include <QImage>

#include <vector>

#include "client/conversation/chat/pickers.h"

namespace kv {

class Tfrm_selectcolorform : public Tfrm_downmenuform {
 public:
  static constexpr int kRows = 7, kColumns = 10, kCells = 70, kCellSize = 13;
  static constexpr int kPickerWidth = 176, kPickerHeight = 184;
  static constexpr TColor kHoverFrame = 0x00FFFF, kIdleFrame = 0xB4B4B4;
  enum CellState { kNormal = 0, kHover = 1, kPressed = 2 };

  Tfrm_selectcolorform(QWidget* owner, HWND notify, int x, int y, int anchor_width, int anchor_height);

  // The grid: 70 cells, Tag = row x 10 + column.
  void create_swatches();
  void apply_texts();
  // The top of a row's cells.
  static int row_top(int row);

  void pbx_colorbgPaint(TObject* Sender);
  void cell_paint(TObject* Sender);
  void cell_click(TObject* Sender);
  void lbl_selectcolorClick(TObject* Sender);
  void WndProc(TMessage& Message) override;

  // The palette colour of a cell (0x00BBGGRR); false without a palette or outside it.
  bool cell_color(int index, TColor& color) const;
  bool has_palette() const { return !palette.isNull(); }
  CellState cell_state(int index) const { return states_[static_cast<size_t>(index)]; }

  TkvPaintBox* pbx_colorbg = nullptr;
  TLabel* lbl_selectcolor = nullptr;
  std::vector<TkvPaintBox*> cells;
  TRect title1_rect{4, 4, 170, 22};
  TRect title2_rect{4, 45, 170, 63};
  QString title1, title2;
  QImage palette;

 private:
  void set_state(int index, CellState state);
  std::vector<CellState> states_;
};

}  // namespace kv
