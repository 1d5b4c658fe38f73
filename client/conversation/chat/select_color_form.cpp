/*
 * Draws a grid of colour cells and reports the one clicked, using the base picker for placement,
 * closing and the single answer. One index ties the parts together: a cell's Tag is its place in
 * cells and states_ and the column of its pixel in the palette. Mouse handlers go through
 * set_state(), which records the state and requests a repaint, and cell_paint() reads it back. A
 * click looks the colour up again with cell_color() instead of reading it from the screen.
 */
#include "client/conversation/chat/select_color_form.h"

#include "client/platform/message_numbers.h"
#include "client/skin/dialog_skin.h"
#include "client/skin/skinres.h"

namespace kv {

namespace {
constexpr int kTitleChars = 200;
}

Tfrm_selectcolorform::Tfrm_selectcolorform(QWidget* owner, HWND notify, int x, int y, int anchor_width,
                                           int anchor_height)
    : Tfrm_downmenuform(owner, notify, x, y, anchor_width, anchor_height) {
  resize(kPickerWidth, kPickerHeight);
  pbx_colorbg = make<TkvPaintBox>("pbx_colorbg");
  pbx_colorbg->Align = alClient;
  pbx_colorbg->SetBounds(0, 0, width(), height());
  pbx_colorbg->OnPaint = method(this, &Tfrm_selectcolorform::pbx_colorbgPaint);
  std::string file;
  // The palette is loaded as a QImage because its pixels are read one by one; a file that cannot
  // be decoded leaves it null, the same as a skin without the image.
  if (g_skinres != nullptr && g_skinres->get_image_file(std::string_view("image_select_color"), file)) {
    QImage image(QString::fromStdString(file));
    if (!image.isNull()) palette = image;
  }
  // Runs after the background box is made, so that the cells lie above it.
  create_swatches();
  lbl_selectcolor = make<TLabel>("lbl_selectcolor");
  lbl_selectcolor->SetBounds(30, 163, 140, 16);
  lbl_selectcolor->Transparent = true;
  lbl_selectcolor->OnClick = method(this, &Tfrm_selectcolorform::lbl_selectcolorClick);
  lbl_selectcolor->OnMouseEnter = [this](TObject*) {
    lbl_selectcolor->setCursor(Qt::PointingHandCursor);
    // In 0x00BBGGRR order this is pure blue.
    lbl_selectcolor->Font.Color = 0xFF0000;
    lbl_selectcolor->Font.Style |= fsUnderline;
    lbl_selectcolor->FontChanged();
  };
  lbl_selectcolor->OnMouseLeave = [this](TObject*) {
    lbl_selectcolor->setCursor(Qt::ArrowCursor);
    lbl_selectcolor->Font.Color = clBlack;
    lbl_selectcolor->Font.Style &= ~static_cast<uint32_t>(fsUnderline);
    lbl_selectcolor->FontChanged();
  };
  lbl_selectcolor->OnMouseDown = [this](TObject*, TMouseButton, TShiftState, int, int) {
    // The press shifts the link by one pixel and the release takes it back; the two offsets must
    // stay equal, or the link would creep with each click.
    lbl_selectcolor->move(lbl_selectcolor->pos() + QPoint(1, 1));
  };
  lbl_selectcolor->OnMouseUp = [this](TObject*, TMouseButton, TShiftState, int, int) {
    lbl_selectcolor->move(lbl_selectcolor->pos() - QPoint(1, 1));
  };
  // Comes last because it writes to both the link and the background box.
  apply_texts();
}

// The first two rows stand apart under their titles, and the other five follow without a gap: row
// 2 is at 87 and row 6 at 87 + 13 * 4 = 139, ending at 152, above the link at 163.
int Tfrm_selectcolorform::row_top(int row) {
  if (row == 0) return 28;
  if (row == 1) return 69;
  return 87 + kCellSize * (row - 2);
}

// Meant to run once per form: states_ is reset, but cells is appended to, so a second call would
// add another 70 boxes.
void Tfrm_selectcolorform::create_swatches() {
  states_.assign(kCells, kNormal);
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      // Row 2, column 3 gives index 23, placed at x 4 + 3 * 17 = 55, y 87. Cells are appended in
      // this order, so cells[index] is the box with that Tag.
      const int index = row * kColumns + column;
      TkvPaintBox* cell = make<TkvPaintBox>(QStringLiteral("cell%1").arg(index).toUtf8().constData());
      cell->SetBounds(4 + column * 17, row_top(row), kCellSize, kCellSize);
      cell->Tag = index;
      cell->ShowHint = false;
      cell->OnPaint = method(this, &Tfrm_selectcolorform::cell_paint);
      cell->OnClick = method(this, &Tfrm_selectcolorform::cell_click);
      cell->OnMouseEnter = [this, index](TObject*) { set_state(index, kHover); };
      cell->OnMouseLeave = [this, index](TObject*) { set_state(index, kNormal); };
      cell->OnMouseDown = [this, index](TObject*, TMouseButton, TShiftState, int, int) { set_state(index, kPressed); };
      cell->OnMouseUp = [this, index](TObject*, TMouseButton, TShiftState, int, int) { set_state(index, kNormal); };
      cell->Show();
      cells.push_back(cell);
    }
  }
}

// Callable again while the form is open. The titles are painted on the background box, so it has
// to be invalidated, while the link holds its own caption.
void Tfrm_selectcolorform::apply_texts() {
  use_language_font(this);
  title1 = dialog_text("selectcolorform_colorformtitle1").left(kTitleChars);
  title2 = dialog_text("selectcolorform_colorformtitle2").left(kTitleChars);
  lbl_selectcolor->Caption = dialog_text("selectcolorform_colorformtitle3");
  pbx_colorbg->Invalidate();
}

// A palette narrower than the grid colours just the cells it covers: 60 pixels serve cells 0-59.
// On false, `color` is left untouched.
bool Tfrm_selectcolorform::cell_color(int index, TColor& color) const {
  if (palette.isNull() || index < 0 || index >= palette.width() || palette.height() < 1) return false;
  color = from_qcolor(palette.pixelColor(index, 0));
  return true;
}

void Tfrm_selectcolorform::set_state(int index, CellState state) {
  if (index < 0 || index >= kCells) return;
  states_[static_cast<size_t>(index)] = state;
  cells[static_cast<size_t>(index)]->Invalidate();
}

void Tfrm_selectcolorform::cell_paint(TObject* Sender) {
  auto* cell = dynamic_cast<TkvPaintBox*>(Sender);
  if (cell == nullptr || cell->Tag < 0 || cell->Tag >= kCells) return;
  TCanvas* c = cell->Canvas();
  const TRect all(0, 0, cell->width(), cell->height());
  TColor color = 0;
  if (cell_color(cell->Tag, color)) {
    c->Brush->Color = color;
    c->FillRect(all);
  }
  // The hover frame applies to any cell, the idle frame to cells 0-19, the two rows under the
  // titles. A pressed cell gets no frame.
  const CellState state = states_[static_cast<size_t>(cell->Tag)];
  if (state == kHover) {
    c->Brush->Color = kHoverFrame;
    c->FrameRect(all);
  } else if (state == kNormal && cell->Tag < 2 * kColumns) {
    c->Brush->Color = kIdleFrame;
    c->FrameRect(all);
  }
}

void Tfrm_selectcolorform::cell_click(TObject* Sender) {
  auto* cell = dynamic_cast<TkvPaintBox*>(Sender);
  TColor color = 0;
  if (cell == nullptr || !cell_color(cell->Tag, color)) {
    close_menu();  // no palette: nothing to report
    return;
  }
  answer(KVM_COLOR_CHOSEN, color);
}

void Tfrm_selectcolorform::lbl_selectcolorClick(TObject*) { answer(KVM_MORE_COLORS, 0); }

void Tfrm_selectcolorform::pbx_colorbgPaint(TObject*) {
  TCanvas* c = pbx_colorbg->Canvas();
  // The background is copied at its own size, without stretching; if the skin lacks it, the titles
  // are still drawn.
  if (g_skinres != nullptr) {
    if (HDC bg = g_skinres->get_image_dc(std::string_view("image_select_color_bg")))
      BitBlt(c, 0, 0, width(), height(), bg, 0, 0, SRCCOPY);
  }
  // Clear while the titles are drawn, so they do not cover the background with a filled box; set
  // back to solid at the end.
  c->Brush->Style = bsClear;
  c->Font->Color = clBlack;
  for (const auto& [text, rect] : {std::pair{title1, title1_rect}, std::pair{title2, title2_rect}}) {
    if (text.isEmpty()) continue;
    TRect r = rect;
    c->DrawText(text, r, DT_SINGLELINE | DT_VCENTER);
  }
  c->Brush->Style = bsSolid;
}

void Tfrm_selectcolorform::WndProc(TMessage& Message) {
  // The message still goes on to the base, which also handles the closing on lost activation.
  if (Message.Msg == KVM_LANGUAGE_CHANGED) apply_texts();
  Tfrm_downmenuform::WndProc(Message);
}

}  // namespace kv
