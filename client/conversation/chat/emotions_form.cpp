/*
 * Shows emoticon sets as pages of fixed paint boxes and turns a click into a message for the
 * window that opened the picker. The cells are made once and know just their position; current_set
 * and current_page decide which table entry a cell stands for, so a page turn needs a repaint and
 * no new widgets. A change of set goes through show_set, which readies the set's table, rebuilds
 * the page bar from it and repaints. Deleting a favourite removes the file, renumbers the folder
 * and reloads the table, in that order, because the renaming changes the paths the table holds.
 * Closing stores the set and page that the next opening reads.
 */
#include "client/conversation/chat/emotions_form.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QCursor>
#include <QPainter>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/folder_listing.h"
#include "client/foundation/config_file.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/skin/gif_form.h"
#include "client/skin/skinres.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

using namespace chat_form;
namespace {

constexpr int kBarHeight = 26;
constexpr int kPageButtonWidth = 24;
constexpr int kPageButtonHeight = 18;
constexpr int kSetRowHeight = 30;
constexpr TColor kHighlight = 0xFAD7B9;
constexpr TColor kHighlightFrame = 0xD7B996;
constexpr TColor kHotText = 0xFF0000;
constexpr TColor kKey = 0xFE00FE;  // transparent colour of the bar caps

std::string install_folder() { return g_run_base != nullptr ? g_run_base->program_folder() : std::string(); }
std::string user_folder() { return g_run_base != nullptr ? g_run_base->get_user_dir(true) : std::string(); }

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing
// and its name is not reused.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The picture a cell or a set icon draws: GIF, PNG or bitmap; JPEG pictures are not drawn.
const QImage* drawable(const tag_emotions_data& e) {
  if (e.picture.isNull() || e.type == 2 || e.type < 0) return nullptr;
  return &e.picture;
}

void set_canvas_font(TCanvas* c, const QFont& f) {
  c->Font->Name = f.family();
  // QFont reports a point size of -1 when the font was set in pixels; 9 points stand in for it.
  c->Font->Size = f.pointSize() > 0 ? f.pointSize() : 9;
  c->Font->Height = 0;
}

void fill_framed(TCanvas* c, const TRect& r, TColor fill, TColor frame) {
  c->Brush->Style = bsSolid;
  c->Brush->Color = fill;
  c->FillRect(r);
  c->Brush->Color = frame;
  c->FrameRect(r);
}

}  // namespace

// Scaling keeps the proportions: an 80 x 60 picture becomes 40 x 30 and is placed at x = (46 - 40)
// / 2 = 3, y = (46 - 30) / 2 = 8, giving the rectangle (3, 8, 43, 38). A picture no wider than 40
// keeps its size and is just centred.
TRect emoticon_cell_rect(int width, int height) {
  int w = width, h = height;
  if (width > 40) {
    if (width > height) {
      w = 40;
      h = static_cast<int>(40.0f * static_cast<float>(height) / static_cast<float>(width));
    } else if (height > width) {
      w = static_cast<int>(40.0f * static_cast<float>(width) / static_cast<float>(height));
      h = 40;
    } else {
      w = h = 40;
    }
  }
  const int x = (Tfrm_emotionsform::kCellSize - w) / 2;
  const int y = (Tfrm_emotionsform::kCellSize - h) / 2;
  return TRect(x, y, x + w, y + h);
}

int emoticon_page_count(int entries) {
  if (entries <= 0) return 0;
  // Adding 59 before the division rounds up: 60 entries give 119 / 60 = 1 page, 61 give 120 / 60 =
  // 2.
  return (entries + Tfrm_emotionsform::kCells - 1) / Tfrm_emotionsform::kCells;
}

// The name is split at its first dot: "12.gif" gives 12 and ".gif", "12.a.gif" gives 12 and
// ".a.gif". The node is written only on success, so a refused name leaves it untouched.
bool parse_favorite_name(const std::string& name, tag_em_node& node) {
  const size_t dot = name.find('.');
  // At most nine digits are let through, so the largest number is 999999999. That fits int32_t,
  // and std::stol below cannot throw for overflow or for a missing number.
  if (dot == std::string::npos || dot == 0 || dot > 9) return false;
  for (size_t i = 0; i < dot; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  const std::string ext = name.substr(dot);
  if (ext.size() < 2 || ext.size() > 32) return false;  // "." and at most 31 characters
  node.number = static_cast<int32_t>(std::stol(name.substr(0, dot)));
  node.ext = ext;
  return true;
}

// Works in three steps: collect the names that parse, sort them by number, then rename from the
// lowest up. With 0.gif, 2.gif and 5.gif the first stays, 2.gif becomes 1.gif, and only then is
// the name 2.gif free for 5.gif; going down from the highest would find it still taken.
int renumber_favorites(const std::string& folder_in) {
  const std::string folder = with_slash(folder_in);
  std::vector<tag_em_node> nodes;
  std::vector<std::string> names;
  list_folder(folder, names);
  for (const std::string& name : names) {
    if (dir_exists(folder + name)) continue;
    if (name.find(".ini") != std::string::npos || name.find("icon.bmp") != std::string::npos) continue;
    tag_em_node node;
    if (!parse_favorite_name(name, node)) continue;  // not ours to renumber
    nodes.push_back(node);
  }
  {
    // The count is taken from the collected names before anything is renamed, so a rename that
    // fails or is skipped does not lower it. The inner block ends the life of the ini object
    // before the renaming starts.
    Tfun_config_file ini(folder + "emotions.ini", true);
    ini.write_int(u"emotions", u"count", static_cast<long>(nodes.size()));
  }
  // Two files may share a number and differ in extension. The stable sort keeps such a pair in
  // listing order, and each then gets a number of its own: 3.gif and 3.png become 0.gif and 1.png.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const tag_em_node& a, const tag_em_node& b) { return a.number < b.number; });
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string from = folder + std::to_string(nodes[i].number) + nodes[i].ext;
    const std::string to = folder + std::to_string(i) + nodes[i].ext;
    if (from == to) continue;
    // rename replaces an existing target without a word, hence the test. A target can be taken
    // when numbers repeat: with 0.gif, 0.png and 1.png, in that order, 0.png should go to 1.png,
    // which is still there. It keeps its old name, and the loop goes on to move 1.png to 2.png.
    if (exists(to)) {  // never replace a picture
      log_warn("favourite %s not moved: %s exists", from.c_str(), to.c_str());
      continue;
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) log_syscall_error("rename", errno, from);
  }
  return static_cast<int>(nodes.size());
}

// ---- Tfrm_emotionsform ----------------------------------------------------------------------

Tfrm_emotionsform::Tfrm_emotionsform(QWidget* owner, HWND notify, bool compact_layout, int x, int y,
                                     int anchor_width, int anchor_height)
    : Tfrm_downmenuform(owner, notify, x, y, anchor_width, anchor_height), compact(compact_layout) {
  const int width = compact ? kCompactWidth : kFullWidth;
  resize(width, kHeight);
  // Placed again for the picker's own size.
  const QPoint at = owner != nullptr ? owner->mapToGlobal(QPoint(x, y)) : QPoint(x, y);
  // The anchor was given in the owner's coordinates and is mapped to the screen first;
  // place_picker works with screen positions and the width of the screen.
  const RECT screen = services().screen->screen_rect();
  const POINT p = place_picker(POINT{at.x(), at.y()}, anchor_height, width, kHeight, screen.right - screen.left);
  move(p.x, p.y);

  pbx_formbg = make<TkvPaintBox>("pbx_formbg");
  pbx_formbg->SetBounds(0, 0, width, kHeight);
  pbx_formbg->Align = alClient;
  pbx_formbg->OnPaint = [this](TObject*) {
    fill_framed(pbx_formbg->Canvas(), TRect(0, 0, pbx_formbg->width(), pbx_formbg->height()), kBack, kFrame);
  };

  PaintBoxBg = make<TkvPaintBox>("PaintBoxBg");
  PaintBoxBg->SetBounds(kGridLeft, kGridTop, kGridWidth, kGridHeight);
  PaintBoxBg->OnPaint = [this](TObject*) { paint_grid_background(PaintBoxBg->Canvas()); };
  PaintBoxBg->OnMouseLeave = [this](TObject*) { hide_preview(); };
  PaintBoxBg->setMouseTracking(true);

  pbx_emotionlist = make<TkvPaintBox>("pbx_emotionlist");
  pbx_emotionlist->SetBounds(480, 4, 174, 310);
  pbx_emotionlist->OnPaint = [this](TObject*) {
    fill_framed(pbx_emotionlist->Canvas(), TRect(0, 0, pbx_emotionlist->width(), pbx_emotionlist->height()),
                clWhite, kFrame);
  };
  pbx_emotionlist->OnMouseEnter = [this](TObject*) { hide_preview(); };

  tvw_emotionlist = make<TkvTreeView>("tvw_emotionlist");
  tvw_emotionlist->SetBounds(481, 5, 172, 308);
  tvw_emotionlist->ItemHeight = kSetRowHeight;
  tvw_emotionlist->ShowButtons = tvw_emotionlist->ShowLines = tvw_emotionlist->ShowRoot = false;
  tvw_emotionlist->ReadOnly = tvw_emotionlist->RowSelect = tvw_emotionlist->HotTrack = true;
  tvw_emotionlist->RightClickSelect = true;
  tvw_emotionlist->HideSelection = false;
  tvw_emotionlist->setFrameShape(QFrame::NoFrame);
  tvw_emotionlist->OnCustomDrawItem = [this](TkvTreeView* t, TTreeNode* n, TCustomDrawState s, bool& d) {
    draw_set_item(t, n, s, d);
  };
  // Passing the list as sender marks this as the user's choice, so show_set starts at page 0
  // instead of the remembered page.
  tvw_emotionlist->OnClick = [this](TObject*) { select_set(tvw_emotionlist->Selected(), tvw_emotionlist); };
  tvw_emotionlist->OnMouseEnter = [this](TObject*) { hide_preview(); };
  tvw_emotionlist->OnMouseDown = [this](TObject*, TMouseButton b, TShiftState, int mx, int my) {
    if (b == mbRight) set_list_right_click(mx, my);
  };
  // The compact layout hides the list but still creates and fills it: fill_set_list finds the
  // remembered set through the list's nodes, and mmu_deleteClick reads its selection.
  if (compact) {
    tvw_emotionlist->Hide();
    pbx_emotionlist->Hide();
  }

  pbx_pageturn = make<TkvPaintBox>("pbx_pageturn");
  pbx_pageturn->OnPaint = [this](TObject*) { paint_bar_background(pbx_pageturn); };
  pbx_pageturn->Hide();

  // One menu serves both the cells and the set list. Whoever opens it first sets which items are
  // visible, so a new item needs its visibility set in cell_right_click and in
  // set_list_right_click. Tags 1 and 2 tell mmu_opendirClick which folder is meant.
  ppm_favorite = make_component<TPopupMenu>("ppm_favorite");
  mmu_delete = ppm_favorite->Add(QStringLiteral("mmu_delete"), QString());
  mmu_delete->Tag = 0;
  mmu_delete->OnClick = method(this, &Tfrm_emotionsform::mmu_deleteClick);
  mmu_opendir = ppm_favorite->Add(QStringLiteral("mmu_opendir"), QString());
  mmu_opendir->Tag = 1;
  mmu_opendir->OnClick = method(this, &Tfrm_emotionsform::mmu_opendirClick);
  mmu_openrootdir = ppm_favorite->Add(QStringLiteral("mmu_openrootdir"), QString());
  mmu_openrootdir->Tag = 2;
  mmu_openrootdir->OnClick = method(this, &Tfrm_emotionsform::mmu_opendirClick);

  if (g_skinres != nullptr) border_image_ = g_skinres->get_image_dc(std::string_view("image_emotion_border"));
  create_cells();

  pbx_favorite = make<TkvPaintBox>("pbx_favorite");
  // The -1 lays the button's top row over the grid's bottom frame line: the grid covers y 4 to 288
  // and the button starts at 288. The page bar uses the same offset.
  pbx_favorite->SetBounds(kGridLeft, kGridTop + kGridHeight - 1, 90, kBarHeight);
  pbx_favorite->setCursor(Qt::PointingHandCursor);
  pbx_favorite->OnPaint = [this](TObject*) { paint_favorite_button(favorite_state_); };
  pbx_favorite->OnClick = method(this, &Tfrm_emotionsform::pbx_favoriteClick);
  // The states are 0 for normal, 1 for hovered and 2 for pressed. Releasing the button goes back
  // to 0, not to 1, even with the pointer still over it.
  pbx_favorite->OnMouseDown = [this](TObject*, TMouseButton, TShiftState, int, int) { paint_favorite_button(2); };
  pbx_favorite->OnMouseUp = [this](TObject*, TMouseButton, TShiftState, int, int) { paint_favorite_button(0); };
  pbx_favorite->OnMouseEnter = [this](TObject*) { paint_favorite_button(1); };
  pbx_favorite->OnMouseLeave = [this](TObject*) { paint_favorite_button(0); };
  pbx_favorite->setVisible(compact);

  // These calls come last on purpose. load_texts writes to the menu items, and fill_set_list ends
  // in show_set, which uses the cells, the page bar and the list. The final build_page_bar covers
  // the case where no set could be chosen: show_set has not run then, and the bar must still be
  // hidden.
  load_texts();
  fill_set_list();
  build_page_bar();
}

Tfrm_emotionsform::~Tfrm_emotionsform() = default;

// Lays out 6 rows of 10. The step of 47 for a cell of 46 leaves one pixel between neighbours,
// through which the lines of PaintBoxBg show. Cell 23 is row 2, column 3, at x = 4 + 2 + 141 = 147
// and y = 4 + 2 + 94 = 100.
void Tfrm_emotionsform::create_cells() {
  cells.reserve(kCells);
  for (int row = 0; row < kCells / kColumns; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      const int index = row * kColumns + column;
      TkvPaintBox* cell = make<TkvPaintBox>(QStringLiteral("cell%1").arg(index).toUtf8().constData());
      cell->SetBounds(kGridLeft + 2 + kCellStep * column, kGridTop + 2 + kCellStep * row, kCellSize, kCellSize);
      // The Tag is the position on the page, 0 to 59, not the emoticon's number; cell_number adds
      // the page to it.
      cell->Tag = index;
      cell->setMouseTracking(true);
      cell->OnPaint = [this, cell](TObject*) { paint_cell(cell, 0); };
      cell->OnMouseDown = [this, cell](TObject*, TMouseButton b, TShiftState, int mx, int my) {
        if (b == mbLeft) {
          paint_cell(cell, 2);
        } else if (b == mbRight) {
          cell_right_click(cell, mx, my);
        }
      };
      cell->OnMouseUp = [this, cell](TObject*, TMouseButton b, TShiftState, int, int) {
        if (b == mbLeft) paint_cell(cell, 0);
      };
      cell->OnMouseEnter = method(this, &Tfrm_emotionsform::cell_mouse_enter);
      cell->OnMouseLeave = [this, cell](TObject*) {
        paint_cell(cell, 0);
        // Takes back the hand cursor set by cell_mouse_enter. The same cell may be empty on the
        // next page and must not look clickable there.
        cell->unsetCursor();
      };
      cell->OnMouseMove = [this](TObject*, TShiftState, int, int) {
        // The preview follows the pointer at 15 pixels right and 25 below. The distance keeps the
        // preview window from sliding under the pointer and taking the mouse away from the cell.
        if (g_gifform != nullptr && !g_gifform->is_empty()) {
          g_gifform->move(QCursor::pos() + QPoint(15, 25));
          g_gifform->show();
          g_gifform->raise();
        }
      };
      cell->OnClick = method(this, &Tfrm_emotionsform::cell_click);
      cells.push_back(cell);
    }
  }
}

// Runs once from the constructor and again on KVM_LANGUAGE_CHANGED, so it has to be repeatable.
// The form's font set here is what set_canvas_font later copies for the favourites button and the
// set list.
void Tfrm_emotionsform::load_texts() {
  if (g_langres != nullptr) {
    QFont f = font();
    f.setFamily(QString::fromStdU16String(g_langres->font_name));
    if (g_langres->font_size > 0) f.setPointSize(g_langres->font_size);
    setFont(f);
  }
  mmu_delete->Caption = lang_text("emotionsform_mmu_deletefav");
  mmu_opendir->Caption = lang_text("emotionsform_mmu_opendir");
  mmu_openrootdir->Caption = lang_text("emotionsform_mmu_openrootdir");
  if (pbx_favorite != nullptr) {
    pbx_favorite->Caption = lang_text("emotionsform_pbx_favorite");
    pbx_favorite->Hint = lang_text("emotionsform_pbx_favorite_hint");
    pbx_favorite->setToolTip(pbx_favorite->Hint);
    pbx_favorite->Invalidate();
  }
}

// Picks the first set whose key equals the stored one, or the first node when none matches, for
// instance after a set was removed. With an empty or absent pool nothing is selected and
// current_set stays as it was.
void Tfrm_emotionsform::fill_set_list() {
  std::u16string which;
  if (g_optiondata != nullptr) g_optiondata->read_string("emotions", "which", which, 260, u"default");
  tvw_emotionlist->Items()->Clear();
  TTreeNode* chosen = nullptr;
  if (g_emotions_pool != nullptr) {
    for (const auto& set : g_emotions_pool->sets()) {
      // The node holds a plain pointer to a set owned by the pool. Drawing and clicking read
      // through it, so a set must outlive the nodes that point to it.
      TTreeNode* node = tvw_emotionlist->Items()->AddObject(nullptr, QString::fromStdU16String(set->caption), set.get());
      if (chosen == nullptr && set->key == which) chosen = node;
    }
  }
  if (chosen == nullptr) chosen = tvw_emotionlist->Items()->GetFirstNode();
  if (chosen != nullptr) {
    tvw_emotionlist->SetSelected(chosen);
    // The null sender asks show_set for the remembered page. This also happens when the first set
    // stands in for a missing one; show_set then checks the page against that set's own page
    // count.
    select_set(chosen, nullptr);
  }
}

// The favourites come first, since they live in the user's folder whatever the set's folder field
// says. Next comes a folder given by the set itself, and last the install folder: the key "cats"
// gives "misc/emotions/cats/" below it.
std::string Tfrm_emotionsform::set_folder(const tag_emotions_pack* set) const {
  if (set->key == u"favorite") return user_folder() + "favorite/";
  if (!set->folder.empty()) return set->folder;
  return with_slash(install_folder()) + "misc/emotions/" + QString::fromStdU16String(set->key).toStdString() + "/";
}

void Tfrm_emotionsform::select_set(TTreeNode* node, TObject* Sender) {
  if (node == nullptr || node->Data == nullptr) return;
  show_set(static_cast<tag_emotions_pack*>(node->Data), Sender);
}

// The table has to be ready before build_page_bar, which counts pages from it. A set other than
// the default gets its table on first showing and keeps it afterwards. The favourites are the
// exception: they are loaded again each time they are shown, because their files can change while
// the program runs, and their count is refreshed for the list.
void Tfrm_emotionsform::show_set(tag_emotions_pack* set, TObject* Sender) {
  if (set == nullptr) return;
  if (!set->is_default()) {
    if (set->owned_table != nullptr) {
      if (set->key == u"favorite") set->count = set->owned_table->load(true);
    } else {
      set->owned_table = std::make_unique<Tres_emotions>(set_folder(set) + "emotions.ini");
      set->table = set->owned_table.get();
      if (set->key == u"favorite") set->count = set->table->count();
    }
  }
  current_set = set;
  current_page = Sender != nullptr || g_optiondata == nullptr ? 0 : g_optiondata->read_int("emotions", "page", 0);
  build_page_bar();
  // The check must follow build_page_bar, which has just worked out page_count for this set. A
  // stored page 3 with a set of 61 entries, so 2 pages, falls back to 0. The buttons are
  // invalidated after this, so the right one is drawn as current.
  if (current_page >= page_count || current_page < 0) current_page = 0;
  pbx_pageturn->Invalidate();
  for (TkvPaintBox* b : page_buttons) b->Invalidate();
  for (TkvPaintBox* c : cells) c->Invalidate();
  tvw_emotionlist->viewport()->update();
}

// The old buttons are deleted at once, not later, so this must not be reached from a page button's
// own handler: the button would be destroyed while its event is still running. Their click goes to
// set_page, which only repaints.
void Tfrm_emotionsform::build_page_bar() {
  const Tres_emotions* table = current_set != nullptr ? current_set->table : nullptr;
  page_count = emoticon_page_count(table != nullptr ? table->count() : 0);
  for (TkvPaintBox* b : page_buttons) delete b;
  page_buttons.clear();
  if (page_count < 2) {
    pbx_pageturn->Hide();
    return;
  }
  // Buttons of 24 with gaps of 4 and a margin of 6 at both ends. Three pages give 72 + 8 + 12 =
  // 92, so the bar starts at 4 + 473 - 92 = 385 and ends flush with the grid. Its buttons stand at
  // 391, 419 and 447; the 28 below is a button plus its gap.
  const int bar_width = kPageButtonWidth * page_count + 4 * (page_count - 1) + 12;
  const int bar_left = kGridLeft + kGridWidth - bar_width;
  const int bar_top = kGridTop + kGridHeight - 1;
  pbx_pageturn->SetBounds(bar_left, bar_top, bar_width, kBarHeight);
  pbx_pageturn->Show();
  for (int i = 0; i < page_count; ++i) {
    TkvPaintBox* b = make<TkvPaintBox>(QStringLiteral("page%1").arg(i).toUtf8().constData());
    b->SetBounds(bar_left + 6 + 28 * i, bar_top + 3, kPageButtonWidth, kPageButtonHeight);
    b->Tag = i;
    b->setCursor(Qt::PointingHandCursor);
    b->OnPaint = [this, b](TObject*) { paint_page_button(b, 0); };
    b->OnMouseDown = [this, b](TObject*, TMouseButton, TShiftState, int, int) { paint_page_button(b, 2); };
    b->OnMouseUp = [this, b](TObject*, TMouseButton, TShiftState, int, int) { paint_page_button(b, 0); };
    b->OnMouseEnter = [this, b](TObject*) { paint_page_button(b, 1); };
    b->OnMouseLeave = [this, b](TObject*) { paint_page_button(b, 0); };
    b->OnClick = [this, b](TObject*) { set_page(b->Tag); };
    // Qt leaves a child hidden when it is created after its parent was shown, which is the case
    // whenever the set changes in an open picker. raise puts the button above the bar it lies on.
    b->show();
    b->raise();
    page_buttons.push_back(b);
  }
}

void Tfrm_emotionsform::set_page(int page) {
  // max lets page 0 through even when the set has no pages at all.
  if (page < 0 || page >= std::max(page_count, 1)) return;
  current_page = page;
  for (TkvPaintBox* b : page_buttons) b->Invalidate();
  for (TkvPaintBox* c : cells) c->Invalidate();
}

// Copies a piece of the border image, stretched from sw x sh to w x h. When keyed, pixels of
// colour kKey are left out and what was painted before stays visible, so callers fill their
// background first. Without the image nothing is drawn and that plain fill remains.
void Tfrm_emotionsform::paint_border_area(TCanvas* c, int x, int y, int w, int h, int sx, int sy, int sw, int sh,
                                          bool keyed) {
  if (border_image_ == nullptr) return;
  if (keyed) {
    TransparentBlt(c, x, y, w, h, border_image_, sx, sy, sw, sh, kKey);
  } else {
    StretchBlt(c, x, y, w, h, border_image_, sx, sy, sw, sh, SRCCOPY);
  }
}

void Tfrm_emotionsform::paint_bar_background(TkvPaintBox* box) {
  TCanvas* c = box->Canvas();
  const int w = box->width(), h = box->height();
  c->Brush->Style = bsSolid;
  c->Brush->Color = kBack;
  c->FillRect(TRect(0, 0, w, h));
  // The two end caps keep their width of 6 and the middle piece is stretched between them: 80
  // pixels for a bar of 92, 78 for the favourites button of 90. The source height of 26 equals
  // kBarHeight, so nothing is stretched vertically.
  paint_border_area(c, 0, 0, 6, h, 0, 6, 6, 26, true);
  paint_border_area(c, w - 6, 0, 6, h, 14, 6, 6, 26, true);
  paint_border_area(c, 6, 0, w - 12, h, 7, 6, 6, 26, true);
}

void Tfrm_emotionsform::paint_page_button(TkvPaintBox* button, int state) {
  // The current page's button is drawn pressed whatever the mouse does, so hovering over it or
  // releasing it does not change its look.
  if (button->Tag == current_page) state = 2;
  TCanvas* c = button->Canvas();
  const int w = button->width(), h = button->height();
  c->Brush->Style = bsSolid;
  c->Brush->Color = kBack;
  c->FillRect(TRect(0, 0, w, h));
  // The three looks lie side by side in the image, 24 wide with one pixel between them: x is 26,
  // 51 or 76 for states 0, 1 and 2.
  paint_border_area(c, 0, 0, w, h, 26 + 25 * state, 1, kPageButtonWidth, kPageButtonHeight, false);
  c->Font->Color = clBlack;
  c->Brush->Style = bsClear;
  TRect r(0, 3, w, h + 3);
  c->DrawText(QString::number(button->Tag + 1), r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  button->update();
}

void Tfrm_emotionsform::paint_favorite_button(int state) {
  // Kept so that a later OnPaint, or the redraw after a switch of set, repeats the present look
  // instead of the normal one.
  favorite_state_ = state;
  paint_bar_background(pbx_favorite);
  TCanvas* c = pbx_favorite->Canvas();
  c->Brush->Style = bsClear;
  set_canvas_font(c, font());
  c->Font->Color = state == 1 ? kHotText : clBlack;
  TRect r(0, 0, pbx_favorite->width(), pbx_favorite->height());
  // Moving the rectangle one pixel right and down makes the caption look pushed in.
  if (state == 2) r = TRect(1, 1, r.Right + 1, r.Bottom + 1);
  c->DrawText(pbx_favorite->Caption, r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
  pbx_favorite->update();
}

void Tfrm_emotionsform::paint_grid_background(TCanvas* c) {
  fill_framed(c, TRect(0, 0, kGridWidth, kGridHeight), kBack, kFrame);
  if (border_image_ == nullptr) return;
  // The lines run the whole grid: 10 columns and 6 rows of 47 pixels from (2, 2).
  constexpr int kLinesWidth = kCellStep * kColumns - 1;
  constexpr int kLinesHeight = kCellStep * (kCells / kColumns) - 1;
  // Draws the lines between cells, not around them, hence 5 for 6 rows and 9 for 10 columns. The
  // first row of cells covers y 2 to 47 of this box, so its line is at 47 + 1 = 48 and the next
  // row starts at 49.
  for (int i = 1; i <= 5; ++i) StretchBlt(c, 2, kCellStep * i + 1, kLinesWidth, 1, border_image_, 0, 4, 4, 1, SRCCOPY);
  for (int i = 1; i <= 9; ++i) StretchBlt(c, kCellStep * i + 1, 2, 1, kLinesHeight, border_image_, 0, 0, 1, 4, SRCCOPY);
}

const tag_emotions_data* Tfrm_emotionsform::cell_entry(int index) const {
  const int n = cell_number(index);
  // The limit applies to the number over the pages, not to the position: on page 1 the cells from
  // index 31 on, 60 + 31 = 91, have no entry, whatever the table holds.
  if (n >= kFirstWithoutEntry || current_set == nullptr || current_set->table == nullptr) return nullptr;
  return current_set->table->get_entry(n);
}

void Tfrm_emotionsform::paint_cell(TkvPaintBox* cell, int state) {
  // State 1 is ignored: cells have no hovered look of their own, the preview does that job.
  if (state != 0 && state != 2) return;
  TCanvas* c = cell->Canvas();
  c->Brush->Style = bsSolid;
  c->Brush->Color = state == 0 ? clWhite : TColor(0xDCDCDC);
  // The fill comes before the look-up, so a cell without an entry on the new page loses the
  // picture of the page before.
  c->FillRect(TRect(0, 0, cell->width(), cell->height()));
  if (const tag_emotions_data* e = cell_entry(cell->Tag)) {
    if (const QImage* picture = drawable(*e)) {
      const TRect r = emoticon_cell_rect(picture->width(), picture->height());
      QPainter p(c->image());
      p.drawImage(QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top), *picture);
    }
  }
  cell->update();
}

void Tfrm_emotionsform::cell_mouse_enter(TObject* Sender) {
  auto* cell = dynamic_cast<TkvPaintBox*>(Sender);
  if (cell == nullptr || cell_number(cell->Tag) >= kFirstWithoutEntry) return;
  const tag_emotions_data* e = cell_entry(cell->Tag);
  if (e == nullptr || e->file.empty()) {
    // Moving from a filled cell to an empty one must take down the preview of the first.
    hide_preview();
    return;
  }
  cell->setCursor(Qt::PointingHandCursor);
  QString caption;
  if (current_set != nullptr && current_set->is_default())
    caption = QString::fromStdU16String(e->name) + QStringLiteral("  ") + QString::fromStdU16String(e->code);
  gifform()->show_picture(this, e->file, caption);
}

void Tfrm_emotionsform::hide_preview() {
  if (g_gifform == nullptr) return;
  g_gifform->clear_file();
  // The preview window is hidden only while the picker itself is visible, so a caller that wants
  // both gone has to call this before hiding the picker, as cell_click does.
  if (isVisible()) g_gifform->hide();
}

// The default set answers with the number counted over the pages: cell 5 on page 1 gives 65.
// Another set answers with a file path, so there the cell must have an entry with a file.
void Tfrm_emotionsform::cell_click(TObject* Sender) {
  auto* cell = dynamic_cast<TkvPaintBox*>(Sender);
  if (cell == nullptr || answered_) return;
  const int n = cell_number(cell->Tag);
  if (current_set != nullptr && current_set->is_default()) {
    answer(KVM_EMOTICON_CHOSEN, static_cast<WPARAM>(n));
    return;
  }
  const tag_emotions_data* e = cell_entry(cell->Tag);
  if (e == nullptr || e->file.empty()) return;  // an empty cell: the picker stays open
  // Set before Hide and send, either of which may let other events run; a second click arriving
  // meanwhile then finds the flag and does not answer again.
  answered_ = true;
  hide_preview();
  Hide();
  // A copy of the path, so the address that is sent stays good even if the receiver's work causes
  // the set's table to be loaded again.
  const std::string path = e->file;
  KVM_EMOTICON_FILE.send(notify_, &path);
  // Closing comes last because the form frees itself then; no member may be used after it.
  Close();
}

void Tfrm_emotionsform::cell_right_click(TkvPaintBox* cell, int, int) {
  if (current_set == nullptr || current_set->key != u"favorite") return;
  const tag_emotions_data* e = cell_entry(cell->Tag);
  if (e == nullptr || e->file.empty()) return;  // nothing to delete
  hide_preview();
  activateWindow();
  mmu_delete->Visible = true;
  mmu_opendir->Visible = false;
  mmu_openrootdir->Visible = false;
  // Has to be stored before the menu opens: mmu_deleteClick gets the menu item as sender and
  // learns the cell from here.
  menu_cell = cell;
  const QPoint at = QCursor::pos();
  ppm_favorite->Popup(at.x(), at.y());
}

// A failed unlink is logged and the rest still runs, so the list then shows the picture that is
// still on disk. With 0.gif, 1.gif and 2.gif, deleting the middle one turns 2.gif into 1.gif. The
// table's paths are out of date from that moment until the set is shown again, which happens at
// page 0 because a sender is passed.
void Tfrm_emotionsform::mmu_deleteClick(TObject*) {
  if (menu_cell != nullptr) {
    if (const tag_emotions_data* e = cell_entry(menu_cell->Tag)) {
      if (!e->file.empty() && ::unlink(e->file.c_str()) != 0) log_syscall_error("unlink", errno, e->file);
    }
  }
  menu_cell = nullptr;
  renumber_favorites(user_folder() + "favorite/");
  // The set chosen in the list is shown again (in the compact layout: the one remembered at
  // opening); the favourites' table is read anew.
  if (tvw_emotionlist->Selected() != nullptr) {
    select_set(tvw_emotionlist->Selected(), tvw_emotionlist);
  } else if (current_set != nullptr) {
    show_set(current_set, tvw_emotionlist);
  }
}

void Tfrm_emotionsform::set_list_right_click(int x, int y) {
  mmu_delete->Visible = false;
  mmu_opendir->Visible = true;
  mmu_openrootdir->Visible = true;
  TTreeNode* node = tvw_emotionlist->GetNodeAt(x, y);
  if (node == nullptr) {
    mmu_opendir->Enabled = false;
    mmu_openrootdir->Enabled = true;
  } else {
    // The row under the pointer is selected before the menu opens, since mmu_opendirClick takes
    // its folder from the list's selection. A click below the last row leaves the selection alone
    // and offers just the root folder.
    tvw_emotionlist->SetSelected(node);
    select_set(node, tvw_emotionlist);
    mmu_opendir->Enabled = true;
    mmu_openrootdir->Enabled = true;
  }
  hide_preview();
  activateWindow();
  const QPoint at = QCursor::pos();
  ppm_favorite->Popup(at.x(), at.y());
}

void Tfrm_emotionsform::mmu_opendirClick(TObject* Sender) {
  auto* item = dynamic_cast<TMenuItem*>(Sender);
  if (item == nullptr) return;
  std::string path;
  if (item->Tag == 1) {
    TTreeNode* node = tvw_emotionlist->Selected();
    if (node != nullptr && node->Data != nullptr) path = set_folder(static_cast<tag_emotions_pack*>(node->Data));
  } else if (item->Tag == 2) {
    path = with_slash(install_folder()) + "misc/emotions/";
  }
  if (path.empty()) return;
  if (explore_folder) explore_folder(QString::fromStdString(path).toStdU16String());
}

// Relies on the pool's order, using its first two sets. If some other set is showing, the first
// one is taken, and from there the button alternates. The hidden list's selection is not moved
// along.
void Tfrm_emotionsform::pbx_favoriteClick(TObject*) {
  if (g_emotions_pool == nullptr || g_emotions_pool->sets().size() < 2) return;
  tag_emotions_pack* first = g_emotions_pool->sets()[0].get();
  tag_emotions_pack* second = g_emotions_pool->sets()[1].get();
  show_set(current_set == first ? second : first, pbx_favorite);
  paint_favorite_button(favorite_state_);
}

void Tfrm_emotionsform::draw_set_item(TkvTreeView* tree, TTreeNode* node, TCustomDrawState state, bool& DefaultDraw) {
  // Cleared before the checks, so the tree does not draw a row itself even when the row carries no
  // set.
  DefaultDraw = false;
  if (node == nullptr || node->Data == nullptr) return;
  const auto* set = static_cast<const tag_emotions_pack*>(node->Data);
  TCanvas* c = tree->Canvas();
  const TRect row = node->DisplayRect(false);
  c->Brush->Style = bsSolid;
  c->Brush->Color = clWhite;
  c->FillRect(row);
  const bool chosen = (state & (cdsSelected | cdsFocused)) != 0;
  const bool hot = (state & cdsHot) != 0;
  if (chosen || hot) {
    const TRect band(1, row.Top + 1, tree->ClientWidth() - 1, row.Bottom - 1);
    fill_framed(c, band, kHighlight, kHighlightFrame);
  }
  if (const QImage* icon = drawable(set->icon)) {
    QPainter p(c->image());
    // 24 pixels in a row of 30 leave 3 above and below. The text starts at 34, 6 pixels after the
    // icon's right edge at 28.
    p.drawImage(QRect(4, row.Top + 3, 24, 24), *icon);
  }
  c->Brush->Style = bsClear;
  set_canvas_font(c, font());
  // A hovered row gets the same band as a chosen one; the text colour tells them apart, and a row
  // that is both keeps black.
  c->Font->Color = hot && !chosen ? kHotText : clBlack;
  TRect text(34, row.Top, tree->width(), row.Bottom);
  c->DrawText(QString::fromStdU16String(set->caption) + QStringLiteral("(%1)").arg(set->count), text,
              DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
}

// Turning the wheel towards the user gives a negative delta and goes forward, the other way goes
// back. There is no wrap from the last page to the first; at either end nothing changes and the
// preview stays up.
void Tfrm_emotionsform::mouse_wheel(int delta) {
  int page = current_page;
  if (delta < 1) {
    if (page + 1 < page_count) ++page;
  } else if (page > 0) {
    --page;
  }
  if (page == current_page) return;
  hide_preview();
  set_page(page);
}

void Tfrm_emotionsform::WndProc(TMessage& Message) {
  if (Message.Msg == KVM_LANGUAGE_CHANGED) {
    load_texts();
  } else if (Message.Msg == WM_MOUSEWHEEL) {
    // The distance is in the high word and is signed. 0xFF88 must be read as -120; without the
    // cast to int16_t it would be 65416, and both directions would page back. The message ends
    // here, while a language change is also passed on to the base class.
    mouse_wheel(static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(Message.WParam))));
    return;
  }
  Tfrm_downmenuform::WndProc(Message);
}

// Writes the pair that fill_set_list and show_set read at the next opening. The key and the page
// belong together, so both are left alone when no set was shown.
void Tfrm_emotionsform::FormClose(TObject* Sender, TCloseAction& Action) {
  if (current_set != nullptr && g_optiondata != nullptr) {
    // The set's key, not its folder's spelling: a set folder in capitals is found again.
    g_optiondata->write_string("emotions", "which", current_set->key);
    g_optiondata->write_int("emotions", "page", current_page);
  }
  // The preview is one global form, not a child of the picker, so it would stay on the screen if
  // it were not closed here.
  if (g_gifform != nullptr && g_gifform->isVisible()) g_gifform->Close();
  Tfrm_downmenuform::FormClose(Sender, Action);
}

// The button's position is relative to its parent, which is also the owner whose coordinates the
// constructor expects; a button nested deeper would be placed wrongly. 319 is the picker's height
// of 318 plus one pixel of space above the button. The returned pointer is good only until the
// picker closes and frees itself.
Tfrm_emotionsform* open_picker_above(QWidget* parent, HWND owner, QWidget* button) {
  auto* picker = create_form<Tfrm_emotionsform>(parent, owner, true, button->x() - 9, button->y() - 319,
                                                button->width(), button->height());
  picker->Show();
  picker->activateWindow();
  return picker;
}

}  // namespace kv
