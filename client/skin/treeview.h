// TkvTreeView: the client's tree control for the contact, club, recent-contact, search and member
// trees. It is a model/view pair over vectors of nodes, so that a company directory of tens of
// thousands of users fills, sorts and paints quickly:
//  - the model (TTreeNodes) owns the nodes; every node keeps its children in a vector; two flat
//    vectors are rebuilt lazily after changes: all nodes in tree order (Item(i), AbsoluteIndex)
//    and the visible rows with their running heights (GetNodeAt, DisplayRect, scrolling);
//  - the view paints only the rows inside the viewport. Each row goes through OnCustomDrawItem
//    with its state (selected, focused, hot); a handler that turns DefaultDraw off paints the row
//    itself on Canvas(), in the rectangle DisplayRect gives.
// Nodes carry data, text, level, expansion, selection (one selected node) and a height of their
// own (0: the tree's ItemHeight). The view never measures node texts unless it draws them itself.
//
// Ownership: the view owns its model and the model its nodes; Data pointers are the caller's.
// A node pointer stays valid until the node (or an ancestor) is deleted or the tree cleared.
// User interface thread only.
#pragma once
#include <QAbstractScrollArea>
#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "client/platform/controls.h"
#include "client/platform/test_control.h"

namespace kv {

class TkvTreeView;
class TTreeNodes;

// Custom-draw state bits.
enum : uint32_t { cdsSelected = 0x01, cdsFocused = 0x10, cdsHot = 0x40 };
using TCustomDrawState = uint32_t;

class TTreeNode {
 public:
  TTreeNode(const TTreeNode&) = delete;
  TTreeNode& operator=(const TTreeNode&) = delete;
  ~TTreeNode();

  void* Data = nullptr;
  QString Text;
  int ImageIndex = -1;

  TTreeNodes* Owner() const { return owner_; }
  TkvTreeView* TreeView() const;
  TTreeNode* Parent() const { return parent_; }
  int Level() const { return level_; }
  int Count() const { return static_cast<int>(children_.size()); }
  bool HasChildren() const { return !children_.empty(); }
  TTreeNode* Item(int i) const;
  // Position among the siblings.
  int Index() const;
  // Position in the whole tree in tree order.
  int AbsoluteIndex() const;
  TTreeNode* getFirstChild() const { return children_.empty() ? nullptr : children_.front().get(); }
  TTreeNode* getNextSibling() const;
  TTreeNode* getPrevSibling() const;
  // The next node in tree order (first child, else next sibling, else an ancestor's next sibling).
  TTreeNode* GetNext() const;

  bool Expanded() const { return expanded_; }
  void SetExpanded(bool on);
  void Expand(bool recurse);
  void Collapse(bool recurse);
  bool Selected() const;
  void SetSelected(bool on);
  // The selected node while the tree has the keyboard focus.
  bool Focused() const;
  // 0: the tree's ItemHeight.
  int Height() const { return height_; }
  void SetHeight(int pixels);
  // Every ancestor expanded.
  bool IsVisible() const;
  void MakeVisible();

  // The row rectangle (TextOnly false) or the text rectangle (true) in viewport coordinates;
  // an empty rectangle when the node is not in an expanded branch.
  TRect DisplayRect(bool TextOnly) const;

  void Delete();
  void DeleteChildren();
  // Sorts the children (and their children when recurse) with the comparison; stable.
  bool CustomSort(const std::function<int(TTreeNode*, TTreeNode*, intptr_t)>& compare, intptr_t data, bool recurse);

 private:
  friend class TTreeNodes;
  friend class TkvTreeView;
  explicit TTreeNode(TTreeNodes* owner, TTreeNode* parent);
  const std::vector<std::unique_ptr<TTreeNode>>& siblings() const;

  TTreeNodes* owner_;
  TTreeNode* parent_;
  int level_ = 0;
  int height_ = 0;
  bool expanded_ = false;
  int row_ = -1;       // row in the visible-row vector (valid while the rows are current)
  int absolute_ = -1;  // position in tree order (valid while the order is current)
  std::vector<std::unique_ptr<TTreeNode>> children_;
};

using TTVCompare = std::function<int(TTreeNode* a, TTreeNode* b, intptr_t data)>;

// The model: the nodes of one tree.
class TTreeNodes {
 public:
  explicit TTreeNodes(TkvTreeView* view);
  ~TTreeNodes();

  TkvTreeView* Owner() const { return view_; }
  // Number of nodes of the whole tree.
  int Count();
  // The node at a position in tree order; null outside.
  TTreeNode* Item(int index);
  TTreeNode* GetFirstNode() const { return roots_.empty() ? nullptr : roots_.front().get(); }
  const std::vector<std::unique_ptr<TTreeNode>>& roots() const { return roots_; }

  // A root node at the end (the sibling only names the level in the platform's call).
  TTreeNode* Add(TTreeNode* sibling, const QString& text) { return AddObject(sibling, text, nullptr); }
  TTreeNode* AddObject(TTreeNode* sibling, const QString& text, void* data);
  TTreeNode* AddChild(TTreeNode* parent, const QString& text) { return AddChildObject(parent, text, nullptr); }
  TTreeNode* AddChildObject(TTreeNode* parent, const QString& text, void* data);
  TTreeNode* AddChildFirst(TTreeNode* parent, const QString& text) {
    return AddChildObjectFirst(parent, text, nullptr);
  }
  TTreeNode* AddChildObjectFirst(TTreeNode* parent, const QString& text, void* data);
  // Inserts before `sibling` at its level.
  TTreeNode* InsertObject(TTreeNode* sibling, const QString& text, void* data);
  void Delete(TTreeNode* node);
  void Clear();
  void BeginUpdate();
  void EndUpdate();
  bool updating() const { return update_count_ > 0; }

  // Sorts the roots (and every level below when recurse); stable.
  bool CustomSort(const TTVCompare& compare, intptr_t data, bool recurse);

  // ---- the flat vectors (rebuilt on demand) ----
  const std::vector<TTreeNode*>& rows();
  // Running row tops: row_tops()[i] is the top of row i, the last value the total height.
  const std::vector<int>& row_tops();
  int row_of(TTreeNode* node);
  void structure_changed();  // nodes added, removed or moved
  void rows_changed();       // expansion or heights changed

 private:
  friend class TTreeNode;
  TTreeNode* insert(TTreeNode* parent, size_t pos, const QString& text, void* data);
  void build_order();
  void build_rows();
  void sort_level(std::vector<std::unique_ptr<TTreeNode>>& list, const TTVCompare& compare, intptr_t data,
                  bool recurse);
  void forget(TTreeNode* node);

  TkvTreeView* view_;
  std::vector<std::unique_ptr<TTreeNode>> roots_;
  std::vector<TTreeNode*> order_;
  std::vector<TTreeNode*> rows_;
  std::vector<int> tops_;
  bool order_dirty_ = true;
  bool rows_dirty_ = true;
  int update_count_ = 0;
};

class TkvTreeView : public QAbstractScrollArea, public TControlProps, public TestRowSource {
 public:
  using TTVCustomDrawItemEvent =
      std::function<void(TkvTreeView* Sender, TTreeNode* Node, TCustomDrawState State, bool& DefaultDraw)>;

  explicit TkvTreeView(QWidget* parent);
  ~TkvTreeView() override;

  TTreeNodes* Items() { return items_.get(); }
  TTreeNode* Selected() const { return selected_; }
  void SetSelected(TTreeNode* node);
  TTreeNode* Hot() const { return hot_; }
  TTreeNode* TopItem();
  void SetTopItem(TTreeNode* node);
  TTreeNode* GetNodeAt(int x, int y);
  void FullExpand();
  void FullCollapse();
  bool CustomSort(const TTVCompare& compare, intptr_t data, bool recurse) {
    return items_->CustomSort(compare, data, recurse);
  }
  // Repaints now-pending changes (the platform's Refresh).
  void Refresh();
  // The canvas of the row being drawn (valid inside OnCustomDrawItem and Paint).
  TCanvas* Canvas() { return &canvas_; }
  int ClientWidth() const;
  int ClientHeight() const;

  int Indent = 19;
  int ItemHeight = 18;
  bool HotTrack = true;
  bool RowSelect = true;
  bool RightClickSelect = true;
  bool HideSelection = false;
  bool ReadOnly = true;
  bool ShowButtons = false;
  bool ShowLines = false;
  bool ShowRoot = false;
  TImageList* Images = nullptr;
  TFont Font;  // the canvas font of every row (Color property: the background)

  TTVCustomDrawItemEvent OnCustomDrawItem;
  TNotifyEvent OnChange;
  // What test_rows reports as a row's "what" (owner-drawn trees whose node texts are empty).
  std::function<QString(const TTreeNode*)> TestDescribe;

  // Paints the viewport into its image now (what a repaint shows) and returns the image.
  const QImage& paint_now();
  // The rows in tree order for a road test: text, level, expanded, selected, visible.
  QJsonArray test_rows() const override;
  bool test_row_point(int row, QWidget** target, QPoint* at) override;
  bool test_row_start(int row, QWidget** target, QPoint* at) override;
  // Number of rows handed to the row painter by the last paint.
  int last_painted_rows() const { return last_painted_rows_; }

  // Brings the scroll range up to date after changes (cheap when nothing changed).
  void sync_range() {
    if (range_dirty_) update_scroll_range();
  }
  // Called by the model.
  void model_changed();
  void node_removed(TTreeNode* node);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  // The tree takes the mouse events of its rows: one left unaccepted goes on to the viewport's
  // parent, the tree itself, and its handlers would hear the press twice (a department row
  // opened and at once closed again).
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;

 private:
  void update_scroll_range();
  void set_hot(TTreeNode* node);
  void draw_row(TTreeNode* node);
  void invalidate_node(TTreeNode* node);

  std::unique_ptr<TTreeNodes> items_;
  TTreeNode* selected_ = nullptr;
  TTreeNode* hot_ = nullptr;
  QImage image_;
  TCanvas canvas_;
  int last_painted_rows_ = 0;
  bool in_paint_ = false;
  bool range_dirty_ = true;
};

}  // namespace kv
