/*
 * Keeps a tree of text nodes and shows it as a scrolling list of rows. Nodes are owned through
 * unique_ptr lists, while the model holds two flat caches: all nodes in tree order, and the rows
 * not hidden by a collapsed ancestor with their top positions. A change marks the caches dirty and
 * tells the view, which schedules a repaint; the caches are rebuilt when somebody next asks for an
 * index or a position. The view paints the rows in sight into an image, finds nodes under the
 * mouse by searching the row tops, and holds plain pointers to the selected and hot nodes, which
 * the model clears before it destroys them.
 */
#include "client/skin/treeview.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace kv {

// ---- node -----------------------------------------------------------------------------------

TTreeNode::TTreeNode(TTreeNodes* owner, TTreeNode* parent)
    : owner_(owner), parent_(parent), level_(parent != nullptr ? parent->level_ + 1 : 0) {}

TTreeNode::~TTreeNode() = default;

TkvTreeView* TTreeNode::TreeView() const { return owner_->Owner(); }

// Top-level nodes have no parent, so their list is the model's roots_.
const std::vector<std::unique_ptr<TTreeNode>>& TTreeNode::siblings() const {
  return parent_ != nullptr ? parent_->children_ : owner_->roots_;
}

TTreeNode* TTreeNode::Item(int i) const {
  if (i < 0 || i >= Count()) return nullptr;
  return children_[static_cast<size_t>(i)].get();
}

// A linear search, so the sibling steps and GetNext(), which build on it, cost more on levels with
// many nodes.
int TTreeNode::Index() const {
  const auto& list = siblings();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].get() == this) return static_cast<int>(i);
  return -1;
}

int TTreeNode::AbsoluteIndex() const {
  owner_->Count();  // brings the order up to date
  return absolute_;
}

TTreeNode* TTreeNode::getNextSibling() const {
  const auto& list = siblings();
  int i = Index();
  return i >= 0 && static_cast<size_t>(i) + 1 < list.size() ? list[static_cast<size_t>(i) + 1].get() : nullptr;
}

TTreeNode* TTreeNode::getPrevSibling() const {
  const auto& list = siblings();
  int i = Index();
  return i > 0 ? list[static_cast<size_t>(i) - 1].get() : nullptr;
}

// Steps in tree order and ignores whether branches are expanded: first child, else the next
// sibling of this node or of the nearest ancestor that has one. For A(B, C), D the walk is A, B,
// C, D.
TTreeNode* TTreeNode::GetNext() const {
  if (!children_.empty()) return children_.front().get();
  for (const TTreeNode* n = this; n != nullptr; n = n->parent_) {
    if (TTreeNode* s = n->getNextSibling()) return s;
  }
  return nullptr;
}

void TTreeNode::SetExpanded(bool on) {
  if (expanded_ == on) return;
  expanded_ = on;
  if (TreeView() != nullptr && !on) {
    // A selection inside the collapsed branch moves to this node.
    for (TTreeNode* s = TreeView()->Selected(); s != nullptr; s = s->parent_) {
      // With A > B > C, C selected and A collapsing, the walk goes from C to B, finds A as B's
      // parent and selects A. If A itself is selected, or the selection lies outside it, nothing
      // matches and the selection stays.
      if (s->parent_ == this) {
        TreeView()->SetSelected(this);
        break;
      }
    }
  }
  owner_->rows_changed();
}

void TTreeNode::Expand(bool recurse) {
  SetExpanded(true);
  if (recurse)
    for (auto& c : children_) c->Expand(true);
}

// Without recurse the children keep their own expanded flags, so opening this node again shows the
// branch as it was.
void TTreeNode::Collapse(bool recurse) {
  SetExpanded(false);
  if (recurse)
    for (auto& c : children_) c->Collapse(true);
}

bool TTreeNode::Selected() const { return TreeView() != nullptr && TreeView()->Selected() == this; }

// Switching off affects the view only when this node is the selected one; another node's selection
// is left alone.
void TTreeNode::SetSelected(bool on) {
  if (TreeView() == nullptr) return;
  if (on)
    TreeView()->SetSelected(this);
  else if (Selected())
    TreeView()->SetSelected(nullptr);
}

bool TTreeNode::Focused() const { return Selected() && TreeView()->hasFocus(); }

// Height 0 means the default row height, which build_rows() fills in; negative values become 0.
void TTreeNode::SetHeight(int pixels) {
  if (pixels < 0) pixels = 0;
  if (height_ == pixels) return;
  height_ = pixels;
  owner_->rows_changed();
}

// Tells whether the ancestors are all expanded, so that the node has a row. The row may still be
// scrolled out of sight.
bool TTreeNode::IsVisible() const {
  for (const TTreeNode* p = parent_; p != nullptr; p = p->parent_)
    if (!p->expanded_) return false;
  return true;
}

void TTreeNode::MakeVisible() {
  // Ancestors are opened first, because a node under a collapsed one has no row and so no position
  // to scroll to.
  for (TTreeNode* p = parent_; p != nullptr; p = p->parent_) p->SetExpanded(true);
  TkvTreeView* v = TreeView();
  if (v == nullptr) return;
  const auto& tops = owner_->row_tops();
  int row = owner_->row_of(this);
  if (row < 0) return;
  v->sync_range();
  QScrollBar* bar = v->verticalScrollBar();
  int top = tops[static_cast<size_t>(row)], bottom = tops[static_cast<size_t>(row) + 1];
  // Scrolls by the least amount needed. A row from 100 to 118 in a view 90 high at scroll 0 ends
  // below the view, so the bar moves to 118 - 90 = 28.
  if (top < bar->value())
    bar->setValue(top);
  else if (bottom > bar->value() + v->ClientHeight())
    bar->setValue(bottom - v->ClientHeight());
}

// Gives viewport coordinates, already shifted by the scroll position, and may lie outside the
// viewport. A node hidden by a collapsed ancestor gives an empty rectangle.
TRect TTreeNode::DisplayRect(bool TextOnly) const {
  TkvTreeView* v = TreeView();
  if (v == nullptr) return {};
  const auto& tops = owner_->row_tops();
  int row = owner_->row_of(const_cast<TTreeNode*>(this));
  if (row < 0) return {};
  v->sync_range();
  const int scroll = v->verticalScrollBar()->value();
  const int top = tops[static_cast<size_t>(row)] - scroll;
  const int bottom = tops[static_cast<size_t>(row) + 1] - scroll;
  if (!TextOnly) return TRect(0, top, v->ClientWidth(), bottom);
  // With Indent 19, level 1, ShowRoot on and images 16 wide, the text part starts at 19 * 2 + 3 +
  // 16 + 3 = 60. The width is measured in the view's Font, whatever font a custom draw handler
  // picks.
  int left = v->Indent * (level_ + (v->ShowRoot ? 1 : 0)) + 3;
  if (v->Images != nullptr) left += v->Images->Width + 3;
  int text_width = 0;
  if (!Text.isEmpty()) text_width = QFontMetrics(v->Font.to_qfont()).horizontalAdvance(Text);
  return TRect(left, top, left + text_width + 4, bottom);
}

// Destroys this node and its branch; the pointer must not be used afterwards.
void TTreeNode::Delete() { owner_->Delete(this); }

void TTreeNode::DeleteChildren() {
  while (!children_.empty()) owner_->Delete(children_.back().get());
}

bool TTreeNode::CustomSort(const TTVCompare& compare, intptr_t data, bool recurse) {
  if (!compare) return false;
  owner_->sort_level(children_, compare, data, recurse);
  owner_->structure_changed();
  return true;
}

// ---- model ----------------------------------------------------------------------------------

TTreeNodes::TTreeNodes(TkvTreeView* view) : view_(view) {}

TTreeNodes::~TTreeNodes() {
  view_ = nullptr;
  roots_.clear();
}

// A position at or past the end appends, which is why callers pass SIZE_MAX for "last". The
// returned pointer stays valid when the lists grow or are sorted, because they move the
// unique_ptrs and not the nodes.
TTreeNode* TTreeNodes::insert(TTreeNode* parent, size_t pos, const QString& text, void* data) {
  auto node = std::unique_ptr<TTreeNode>(new TTreeNode(this, parent));
  node->Text = text;
  node->Data = data;
  TTreeNode* raw = node.get();
  auto& list = parent != nullptr ? parent->children_ : roots_;
  if (pos >= list.size())
    list.push_back(std::move(node));
  else
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos), std::move(node));
  structure_changed();
  return raw;
}

// The sibling names the level and not the place: the new node goes to the end of that level, or of
// the top level when sibling is null.
TTreeNode* TTreeNodes::AddObject(TTreeNode* sibling, const QString& text, void* data) {
  TTreeNode* parent = sibling != nullptr ? sibling->parent_ : nullptr;
  return insert(parent, SIZE_MAX, text, data);
}

TTreeNode* TTreeNodes::AddChildObject(TTreeNode* parent, const QString& text, void* data) {
  return insert(parent, SIZE_MAX, text, data);
}

TTreeNode* TTreeNodes::AddChildObjectFirst(TTreeNode* parent, const QString& text, void* data) {
  return insert(parent, 0, text, data);
}

// Takes the sibling's index, so the new node lands directly before it. A null sibling appends at
// the top level.
TTreeNode* TTreeNodes::InsertObject(TTreeNode* sibling, const QString& text, void* data) {
  if (sibling == nullptr) return insert(nullptr, SIZE_MAX, text, data);
  int i = sibling->Index();
  return insert(sibling->parent_, i < 0 ? SIZE_MAX : static_cast<size_t>(i), text, data);
}

// Reports the branch to the view, children before parents, so that the selected and hot pointers
// are dropped.
void TTreeNodes::forget(TTreeNode* node) {
  for (auto& c : node->children_) forget(c.get());
  if (view_ != nullptr) view_->node_removed(node);
}

void TTreeNodes::Delete(TTreeNode* node) {
  if (node == nullptr || node->owner_ != this) return;
  // Must come before the erase: node_removed() can fire OnChange, and the nodes are still alive at
  // that point.
  forget(node);
  auto& list = node->parent_ != nullptr ? node->parent_->children_ : roots_;
  auto it = std::find_if(list.begin(), list.end(), [node](const auto& p) { return p.get() == node; });
  if (it != list.end()) list.erase(it);
  structure_changed();
}

void TTreeNodes::Clear() {
  // Null stands for the whole tree. As in Delete(), the view lets go of its pointers before the
  // nodes are destroyed.
  if (view_ != nullptr) view_->node_removed(nullptr);
  roots_.clear();
  structure_changed();
}

void TTreeNodes::BeginUpdate() { ++update_count_; }

// Batches nest, and only the outermost end notifies the view; an end without a begin is ignored.
// Changes inside a batch still set the dirty flags, so indexes and positions asked for meanwhile
// are current.
void TTreeNodes::EndUpdate() {
  if (update_count_ > 0 && --update_count_ == 0 && view_ != nullptr) view_->model_changed();
}

// Counts the nodes of all levels, including those in collapsed branches.
int TTreeNodes::Count() {
  build_order();
  return static_cast<int>(order_.size());
}

TTreeNode* TTreeNodes::Item(int index) {
  build_order();
  if (index < 0 || static_cast<size_t>(index) >= order_.size()) return nullptr;
  return order_[static_cast<size_t>(index)];
}

void TTreeNodes::sort_level(std::vector<std::unique_ptr<TTreeNode>>& list, const TTVCompare& compare, intptr_t data,
                            bool recurse) {
  // Stable, so nodes that compare equal keep their order. The nodes stay at their addresses, and
  // the selection therefore survives a sort.
  std::stable_sort(list.begin(), list.end(),
                   [&](const auto& a, const auto& b) { return compare(a.get(), b.get(), data) < 0; });
  if (recurse)
    for (auto& n : list) sort_level(n->children_, compare, data, true);
}

bool TTreeNodes::CustomSort(const TTVCompare& compare, intptr_t data, bool recurse) {
  if (!compare) return false;
  sort_level(roots_, compare, data, recurse);
  structure_changed();
  return true;
}

// For changes to which nodes exist or how they are ordered. rows_changed() is the cheaper variant
// for expansion and height, which leave the tree order as it was.
void TTreeNodes::structure_changed() {
  order_dirty_ = true;
  rows_dirty_ = true;
  if (view_ != nullptr && update_count_ == 0) view_->model_changed();
}

void TTreeNodes::rows_changed() {
  rows_dirty_ = true;
  if (view_ != nullptr && update_count_ == 0) view_->model_changed();
}

void TTreeNodes::build_order() {
  if (!order_dirty_) return;
  order_.clear();
  // Iterative walk in tree order.
  std::vector<std::pair<const std::vector<std::unique_ptr<TTreeNode>>*, size_t>> stack;
  stack.emplace_back(&roots_, 0);
  while (!stack.empty()) {
    auto& [list, i] = stack.back();
    if (i >= list->size()) {
      stack.pop_back();
      continue;
    }
    // The index is advanced before the push below, because growing the stack can move its entries
    // and leave list and i dangling. An explicit stack also keeps deep trees from using up the
    // call stack.
    TTreeNode* n = (*list)[i++].get();
    n->absolute_ = static_cast<int>(order_.size());
    order_.push_back(n);
    if (!n->children_.empty()) stack.emplace_back(&n->children_, 0);
  }
  order_dirty_ = false;
}

void TTreeNodes::build_rows() {
  if (!rows_dirty_) return;
  // The loop that resets row_ runs over order_, which has to be rebuilt first or it could still
  // point to deleted nodes.
  build_order();
  rows_.clear();
  tops_.clear();
  // At least 1, so the row tops strictly increase and can be searched by halving.
  const int default_height = view_ != nullptr ? std::max(1, view_->ItemHeight) : 18;
  int y = 0;
  // Nodes the walk below does not reach keep -1, the mark for "no row" that row_of() returns.
  for (TTreeNode* n : order_) n->row_ = -1;
  std::vector<std::pair<const std::vector<std::unique_ptr<TTreeNode>>*, size_t>> stack;
  stack.emplace_back(&roots_, 0);
  while (!stack.empty()) {
    auto& [list, i] = stack.back();
    if (i >= list->size()) {
      stack.pop_back();
      continue;
    }
    TTreeNode* n = (*list)[i++].get();
    n->row_ = static_cast<int>(rows_.size());
    rows_.push_back(n);
    tops_.push_back(y);
    // Rows of default height 18, own height 30 and default again get the tops 0, 18, 48 and the
    // closing entry 66.
    y += n->height_ > 0 ? n->height_ : default_height;
    if (n->expanded_ && !n->children_.empty()) stack.emplace_back(&n->children_, 0);
  }
  // One entry more than there are rows: the bottom of row r is tops_[r + 1], even for the last
  // row, and the final entry is the total height. An empty tree has the single entry 0.
  tops_.push_back(y);
  rows_dirty_ = false;
}

const std::vector<TTreeNode*>& TTreeNodes::rows() {
  build_rows();
  return rows_;
}

const std::vector<int>& TTreeNodes::row_tops() {
  build_rows();
  return tops_;
}

int TTreeNodes::row_of(TTreeNode* node) {
  build_rows();
  return node != nullptr ? node->row_ : -1;
}

// ---- view -----------------------------------------------------------------------------------

TkvTreeView::TkvTreeView(QWidget* parent)
    : QAbstractScrollArea(parent), TControlProps(this), items_(std::make_unique<TTreeNodes>(this)) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setMouseTracking(true);
  // Installed after the control's own filter, so it runs first: the tree selects and tracks the
  // hot row before the OnMouseDown / OnClick handlers hear the event.
  viewport()->installEventFilter(this);
  Color = clWhite;
}

TkvTreeView::~TkvTreeView() {
  viewport()->removeEventFilter(this);
  selected_ = nullptr;
  hot_ = nullptr;
  items_.reset();
}

int TkvTreeView::ClientWidth() const { return viewport()->width(); }
int TkvTreeView::ClientHeight() const { return viewport()->height(); }

// OnChange fires only when the selection really changes. The view does not scroll here; callers
// that want the node in sight call MakeVisible() as well.
void TkvTreeView::SetSelected(TTreeNode* node) {
  if (selected_ == node) return;
  TTreeNode* old = selected_;
  selected_ = node;
  invalidate_node(old);
  invalidate_node(node);
  if (OnChange) OnChange(this);
}

void TkvTreeView::set_hot(TTreeNode* node) {
  if (hot_ == node) return;
  TTreeNode* old = hot_;
  hot_ = node;
  invalidate_node(old);
  invalidate_node(node);
}

void TkvTreeView::invalidate_node(TTreeNode* node) {
  // While painting, a change of selection or hot row made by a draw handler does not schedule
  // another repaint.
  if (node == nullptr || in_paint_) return;
  TRect r = node->DisplayRect(false);
  if (r.Height() > 0) viewport()->update(QRect(0, r.Top, ClientWidth(), r.Height()));
}

void TkvTreeView::node_removed(TTreeNode* node) {
  if (node == nullptr) {  // the whole tree
    // Losing a selection counts as a change, so OnChange fires, but not when nothing was selected.
    bool had = selected_ != nullptr;
    selected_ = nullptr;
    hot_ = nullptr;
    if (had && OnChange) OnChange(this);
    return;
  }
  if (hot_ == node) hot_ = nullptr;
  if (selected_ == node) {
    selected_ = nullptr;
    if (OnChange) OnChange(this);
  }
}

// Changes only mark the view: the flat vectors and the scroll range are rebuilt once, when the
// view next paints or is asked for positions, so filling many nodes stays linear.
void TkvTreeView::model_changed() {
  // items_ is null while the constructor builds the model and again once the destructor has reset
  // it.
  if (items_ == nullptr || items_->updating()) return;
  range_dirty_ = true;
  viewport()->update();
}

void TkvTreeView::update_scroll_range() {
  range_dirty_ = false;
  const auto& tops = items_->row_tops();
  const int total = tops.empty() ? 0 : tops.back();
  QScrollBar* bar = verticalScrollBar();
  // The last row can reach the bottom edge but not go above it: 20 rows of 18 in a view 100 high
  // give a range of 0 to 260.
  bar->setRange(0, std::max(0, total - ClientHeight()));
  bar->setPageStep(std::max(1, ClientHeight()));
  bar->setSingleStep(std::max(1, ItemHeight));
}

TTreeNode* TkvTreeView::GetNodeAt(int x, int y) {
  if (range_dirty_) update_scroll_range();
  if (x < 0 || x >= ClientWidth() || y < 0 || y >= ClientHeight()) return nullptr;
  const auto& rows = items_->rows();
  const auto& tops = items_->row_tops();
  const int pos = y + verticalScrollBar()->value();
  // Finds the first top beyond the position; the row before it is the hit. With tops 0, 18, 48,
  // 66, position 20 stops at 48, which gives row 1. Below the last row the result equals the row
  // count, and the caller gets null.
  auto it = std::upper_bound(tops.begin(), tops.end(), pos);
  if (it == tops.begin()) return nullptr;
  size_t row = static_cast<size_t>(it - tops.begin()) - 1;
  return row < rows.size() ? rows[row] : nullptr;
}

TTreeNode* TkvTreeView::TopItem() { return GetNodeAt(0, 0); }

// Does nothing for a node in a collapsed branch. Near the end of the list the bar stops at its
// maximum, so the node may sit lower than the top edge.
void TkvTreeView::SetTopItem(TTreeNode* node) {
  int row = items_->row_of(node);
  if (row < 0) return;
  update_scroll_range();
  verticalScrollBar()->setValue(items_->row_tops()[static_cast<size_t>(row)]);
}

void TkvTreeView::FullExpand() {
  // The batch turns one notification for each node into a single one at the end.
  items_->BeginUpdate();
  for (auto& r : items_->roots()) r->Expand(true);
  items_->EndUpdate();
}

void TkvTreeView::FullCollapse() {
  items_->BeginUpdate();
  for (auto& r : items_->roots()) r->Collapse(true);
  items_->EndUpdate();
}

// Lists the nodes in tree order, hidden ones included, so an index in this array is the row number
// that test_row_point() and test_row_start() take.
QJsonArray TkvTreeView::test_rows() const {
  QJsonArray rows;
  for (TTreeNode* n = items_->GetFirstNode(); n != nullptr; n = n->GetNext()) {
    rows.append(QJsonObject{{QStringLiteral("text"), n->Text},
                            {QStringLiteral("level"), n->Level()},
                            {QStringLiteral("expanded"), n->Expanded()},
                            {QStringLiteral("selected"), n == selected_},
                            {QStringLiteral("visible"), n->IsVisible()},
                            {QStringLiteral("what"), TestDescribe ? TestDescribe(n) : n->Text}});
  }
  return rows;
}

bool TkvTreeView::test_row_point(int row, QWidget** target, QPoint* at) {
  TTreeNode* n = items_->GetFirstNode();
  for (int i = 0; n != nullptr && i < row; ++i) n = n->GetNext();
  // Hidden nodes are refused before MakeVisible() can run, since that would open their ancestors
  // and change the tree under test.
  if (row < 0 || n == nullptr || !n->IsVisible()) return false;
  n->MakeVisible();
  const TRect r = n->DisplayRect(false);
  if (r.Height() <= 0) return false;
  *target = viewport();
  // Inside the text's part of the row: a row that selects only on its text still takes it.
  const TRect text = n->DisplayRect(true);
  // Takes the middle of the part of the text that fits in the row: text from 60 to 104 in a row 90
  // wide gives (60 + 90) / 2 = 75.
  const int x = text.Right > text.Left ? (text.Left + std::min(text.Right, r.Right)) / 2 : r.Width() / 2;
  *at = QPoint(std::max(x, 0), (r.Top + r.Bottom) / 2);
  return true;
}

bool TkvTreeView::test_row_start(int row, QWidget** target, QPoint* at) {
  if (!test_row_point(row, target, at)) return false;
  // The same walk has just succeeded in test_row_point(), so it ends on a node, and that node is
  // already scrolled into view.
  TTreeNode* n = items_->GetFirstNode();
  for (int i = 0; n != nullptr && i < row; ++i) n = n->GetNext();
  // Ten pixels into the text's part, where a user's row shows the picture.
  const TRect text = n->DisplayRect(true);
  at->setX(std::max(text.Left + 10, 0));
  return true;
}

void TkvTreeView::Refresh() {
  update_scroll_range();
  viewport()->update();
}

void TkvTreeView::draw_row(TTreeNode* node) {
  TCustomDrawState state = 0;
  if (node == selected_) {
    state |= cdsSelected;
    if (hasFocus()) state |= cdsFocused;
  }
  if (HotTrack && node == hot_) state |= cdsHot;
  bool default_draw = true;
  *canvas_.Font = Font;
  canvas_.Brush->Style = bsSolid;
  canvas_.Brush->Color = Color;
  // The handler gets the canvas with the view's font and background set afresh for this row.
  // Clearing default_draw means that it has painted the row itself.
  if (OnCustomDrawItem) OnCustomDrawItem(this, node, state, default_draw);
  if (!default_draw) return;
  // The plain look: the highlight behind selected and hot rows, the image and the text.
  TRect text = node->DisplayRect(true);
  if (state & (cdsSelected | cdsHot)) {
    // RowSelect highlights the full width; otherwise the highlight covers just the text part.
    TRect row = node->DisplayRect(!RowSelect);
    canvas_.Brush->Style = bsSolid;
    canvas_.Brush->Color = RGB(185, 215, 250);
    canvas_.FillRect(row);
  }
  if (Images != nullptr && node->ImageIndex >= 0)
    Images->Draw(&canvas_, text.Left - Images->Width - 3, text.Top, node->ImageIndex);
  canvas_.Brush->Style = bsClear;
  *canvas_.Font = Font;
  canvas_.DrawText(node->Text, text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
}

// Paints the rows in sight into image_ and returns it, so the picture can be had without a paint
// event.
const QImage& TkvTreeView::paint_now() {
  if (range_dirty_) update_scroll_range();
  QSize s = viewport()->size().expandedTo(QSize(1, 1));
  if (image_.size() != s) image_ = QImage(s, QImage::Format_RGB32);
  image_.fill(to_qcolor(Color));
  canvas_.set_target(&image_);
  in_paint_ = true;
  // These refer to the model's own caches. A draw handler must not add, delete, expand or resize
  // nodes, because the next position query would rebuild the caches in the middle of the loop.
  const auto& rows = items_->rows();
  const auto& tops = items_->row_tops();
  const int scroll = verticalScrollBar()->value();
  const int h = ClientHeight();
  auto it = std::upper_bound(tops.begin(), tops.end(), scroll);
  // Starts with the row that covers the scroll position, even if partly cut off: with rows of 18
  // and scroll 20 that is row 1, drawn from y = -2.
  size_t row = it == tops.begin() ? 0 : static_cast<size_t>(it - tops.begin()) - 1;
  int painted = 0;
  for (; row < rows.size() && tops[row] - scroll < h; ++row) {
    draw_row(rows[row]);
    ++painted;
  }
  last_painted_rows_ = painted;
  in_paint_ = false;
  return image_;
}

void TkvTreeView::paintEvent(QPaintEvent*) {
  if (range_dirty_) update_scroll_range();
  paint_now();
  QPainter p(viewport());
  p.drawImage(0, 0, image_);
}

void TkvTreeView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  update_scroll_range();
}

// Repaints the viewport instead of shifting its pixels, since paint_now() places rows from the
// bar's value.
void TkvTreeView::scrollContentsBy(int, int) { viewport()->update(); }

bool TkvTreeView::eventFilter(QObject* watched, QEvent* e) {
  if (watched != viewport()) return QAbstractScrollArea::eventFilter(watched, e);
  switch (e->type()) {
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(e);
      QPoint p = me->position().toPoint();
      TTreeNode* node = GetNodeAt(p.x(), p.y());
      setFocus();
      // A press below the last row keeps the selection, and buttons other than the left one select
      // only with RightClickSelect.
      if (node != nullptr && (me->button() == Qt::LeftButton || RightClickSelect)) SetSelected(node);
      break;
    }
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(e);
      QPoint p = me->position().toPoint();
      if (HotTrack) set_hot(GetNodeAt(p.x(), p.y()));
      break;
    }
    case QEvent::Leave:
      set_hot(nullptr);
      break;
    default:
      break;
  }
  // Returning false passes the event on, so the filters installed earlier and the viewport still
  // receive it.
  return false;
}

// Accepting the mouse events here keeps Qt from offering them to the parent widget.
void TkvTreeView::mousePressEvent(QMouseEvent* e) { e->accept(); }
void TkvTreeView::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }
void TkvTreeView::mouseDoubleClickEvent(QMouseEvent* e) { e->accept(); }
void TkvTreeView::mouseMoveEvent(QMouseEvent* e) { e->accept(); }

void TkvTreeView::keyPressEvent(QKeyEvent* e) {
  const auto& rows = items_->rows();
  // The row is -1 when nothing is selected. Up and Down then both go to the first row.
  int row = items_->row_of(selected_);
  int next = row;
  switch (e->key()) {
    case Qt::Key_Up:
      next = row > 0 ? row - 1 : 0;
      break;
    case Qt::Key_Down:
      next = row + 1 < static_cast<int>(rows.size()) ? row + 1 : row;
      break;
    case Qt::Key_Home:
      next = 0;
      break;
    case Qt::Key_End:
      next = static_cast<int>(rows.size()) - 1;
      break;
    default:
      QAbstractScrollArea::keyPressEvent(e);
      return;
  }
  // Catches the empty tree, where Home gives 0 and End gives -1 with no row to select.
  if (next >= 0 && next < static_cast<int>(rows.size())) {
    SetSelected(rows[static_cast<size_t>(next)]);
    rows[static_cast<size_t>(next)]->MakeVisible();
  }
}

}  // namespace kv
