// The tree view: node order and levels, rows with their own heights (GetNodeAt, DisplayRect),
// expansion and the selection it moves, sorting, deletion, the states handed to the row painter,
// clicks that select, and a screenshot of an owner-drawn contact tree.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QScrollBar>

#include <map>
#include <string>
#include <vector>

#include "client/platform/tests/test_app.h"
#include "client/shell/tests/shell_test_support.h"
#include "client/skin/treeview.h"

namespace kv {
namespace {

// Departments A (B under it) and C; users under A and C.
struct Fixture {
  // The tree owns the nodes, so the pointers below last only while their nodes do: after a node is
  // deleted, it and the nodes under it must not be used.
  TkvTreeView tree{nullptr};
  TTreeNode *a, *b, *c, *u1, *u2, *u3, *u4;
  // Creation order differs from tree order. AddChildObjectFirst puts a node ahead of its existing
  // siblings, so the rows read A, u1, B, u2, C, u4, u3. The roots start collapsed, and tests that
  // need every row call FullExpand first.
  Fixture() {
    tree.resize(200, 300);
    tree.show();
    TTreeNodes* items = tree.Items();
    a = items->AddObject(nullptr, QStringLiteral("A"), nullptr);
    b = items->AddChildObject(a, QStringLiteral("B"), nullptr);
    c = items->AddObject(nullptr, QStringLiteral("C"), nullptr);
    u1 = items->AddChildObjectFirst(a, QStringLiteral("u1"), nullptr);  // before B
    u2 = items->AddChildObject(b, QStringLiteral("u2"), nullptr);
    u3 = items->AddChildObject(c, QStringLiteral("u3"), nullptr);
    u4 = items->AddChildObjectFirst(c, QStringLiteral("u4"), nullptr);
  }
};

TEST(TreeView, OrderLevelsAndIndexes) {
  // Runs before the fixture, since Qt needs its application object before a widget is constructed.
  kv_test::core_app();
  Fixture f;
  TTreeNodes* items = f.tree.Items();
  // Item numbers the nodes depth first, each parent before its children and whether expanded or
  // not; the second value is the depth, 0 for a root.
  const std::vector<std::pair<TTreeNode*, int>> expect = {{f.a, 0}, {f.u1, 1}, {f.b, 1}, {f.u2, 2},
                                                          {f.c, 0}, {f.u4, 1}, {f.u3, 1}};
  ASSERT_EQ(items->Count(), 7);
  for (size_t i = 0; i < expect.size(); ++i) {
    EXPECT_EQ(items->Item(static_cast<int>(i)), expect[i].first) << i;
    EXPECT_EQ(expect[i].first->Level(), expect[i].second) << i;
    EXPECT_EQ(expect[i].first->AbsoluteIndex(), static_cast<int>(i));
  }
  // Valid indexes here are 0 to 6; one past the end and a negative one both give null.
  EXPECT_EQ(items->Item(7), nullptr);
  EXPECT_EQ(items->Item(-1), nullptr);
  EXPECT_EQ(f.a->Count(), 2);
  // Index counts among siblings only: B is 1 because u1 was put before it, while its AbsoluteIndex
  // is 2.
  EXPECT_EQ(f.b->Index(), 1);
  EXPECT_EQ(f.u1->getNextSibling(), f.b);
  // u2 has no child and no sibling, so GetNext climbs past B and A to the next root, C.
  EXPECT_EQ(f.u2->GetNext(), f.c);
  EXPECT_EQ(f.u3->GetNext(), nullptr);
  EXPECT_EQ(f.b->Parent(), f.a);
}

// The label becomes part of the generated test's name, so it must be unique and hold only letters,
// digits and underscores.
struct RowCase {
  const char* label;
  int scroll;  // scroll bar value
  int y;
  const char* node;  // expected node text at (10, y); "" for none
};

class TreeRows : public ::testing::TestWithParam<RowCase> {};

// Rows: A(20) u1(40) B(18) u2(18) C(30) u4(18) u3(18): tops 0 20 60 78 96 126 144, total 162.
TEST_P(TreeRows, GetNodeAtWithOwnHeights) {
  kv_test::core_app();
  Fixture f;
  // A viewport 100 pixels high under 162 pixels of rows leaves 62 to scroll, the value the
  // scrolled cases use.
  f.tree.resize(200, 100);
  // This height applies to B, u2, u4 and u3, which set none of their own.
  f.tree.ItemHeight = 18;
  f.a->SetHeight(20);
  f.u1->SetHeight(40);
  f.c->SetHeight(30);
  f.tree.FullExpand();
  // Heights and expansion must be in effect before the scroll bar is set: QScrollBar cuts a value
  // to its range, so 62 would be lost against a shorter content.
  f.tree.Refresh();
  const RowCase& c = GetParam();
  f.tree.verticalScrollBar()->setValue(c.scroll);
  TTreeNode* n = f.tree.GetNodeAt(10, c.y);
  // No node is turned into an empty text, which is what the cases outside the viewport expect.
  EXPECT_EQ(n != nullptr ? n->Text.toStdString() : std::string(), std::string(c.node));
}

// The node follows from scroll plus y, measured against the tops above. Scrolled by 62, y 0 is
// content pixel 62, inside B (60 to 77); y 16 is 78, the first pixel of u2; y 99 is 161, the last
// pixel of u3.
INSTANTIATE_TEST_SUITE_P(
    Rows, TreeRows,
    ::testing::Values(RowCase{"first", 0, 0, "A"}, RowCase{"first_last_pixel", 0, 19, "A"},
                      RowCase{"tall_row", 0, 20, "u1"}, RowCase{"tall_row_end", 0, 59, "u1"},
                      RowCase{"after_tall", 0, 60, "B"}, RowCase{"own_height_c", 0, 96, "C"},
                      RowCase{"scrolled", 62, 0, "B"}, RowCase{"scrolled_next", 62, 16, "u2"}, RowCase{"scrolled_mid", 62, 40, "C"},
                      RowCase{"last_row", 62, 99, "u3"}, RowCase{"outside_above", 0, -1, ""},
                      RowCase{"outside_below_viewport", 0, 100, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TreeView, EmptySpaceBelowTheLastRowHasNoNode) {
  kv_test::core_app();
  Fixture f;
  f.tree.resize(200, 300);
  // Only A and C have rows, covering pixels 0 to 35. So 37 lies below both, 19 falls in the second
  // row, and x 500 is outside a tree 200 wide.
  EXPECT_EQ(f.tree.GetNodeAt(10, 18 * 2 + 1), nullptr);  // two collapsed roots
  EXPECT_EQ(f.tree.GetNodeAt(10, 18 + 1), f.c);
  EXPECT_EQ(f.tree.GetNodeAt(500, 1), nullptr);
}

TEST(TreeView, DisplayRect) {
  kv_test::core_app();
  Fixture f;
  f.tree.Indent = 19;
  f.tree.FullExpand();
  struct Row {
    TTreeNode* node;
    bool text_only;
    TRect expect;
  };
  const int w = f.tree.ClientWidth();
  // Each row is 18 high and u2 is the fourth, hence 54 to 72. A text rectangle starts at Indent
  // times the level plus 3: 41 for u2 at level 2, and 3 for the root C. The right edge of 0 in
  // those two rows is a filler that is not compared.
  const Row rows[] = {{f.a, false, TRect(0, 0, w, 18)},
                      {f.u2, false, TRect(0, 54, w, 72)},
                      {f.u2, true, TRect(19 * 2 + 3, 54, 0, 72)},
                      {f.c, true, TRect(3, 72, 0, 90)}};
  for (const Row& r : rows) {
    TRect got = r.node->DisplayRect(r.text_only);
    EXPECT_EQ(got.Left, r.expect.Left) << r.node->Text.toStdString();
    EXPECT_EQ(got.Top, r.expect.Top) << r.node->Text.toStdString();
    EXPECT_EQ(got.Bottom, r.expect.Bottom) << r.node->Text.toStdString();
    // The text's width depends on the font, so only a positive width is asked for.
    if (!r.text_only) EXPECT_EQ(got.Right, r.expect.Right);
    else EXPECT_GT(got.Right, got.Left);
  }
  // A node under a collapsed parent has no row, and its rectangle must come back without height
  // rather than with its former place.
  f.b->Collapse(false);
  TRect hidden = f.u2->DisplayRect(false);
  EXPECT_EQ(hidden.Height(), 0);
}

TEST(TreeView, CollapsingMovesTheSelectionUp) {
  kv_test::core_app();
  Fixture f;
  f.tree.FullExpand();
  int changes = 0;
  f.tree.OnChange = [&](TObject*) { ++changes; };
  f.u2->SetSelected(true);
  EXPECT_TRUE(f.u2->Selected());
  // The selected u2 lies two levels below A, so the selection moves up to A itself. That is the
  // second change; selecting u2 was the first.
  f.a->Collapse(false);
  EXPECT_EQ(f.tree.Selected(), f.a);
  EXPECT_EQ(changes, 2);
  // Takes A, u1, B and u2 away together, leaving C, u4 and u3. The selection becomes empty instead
  // of passing to a neighbour.
  f.a->Delete();
  EXPECT_EQ(f.tree.Selected(), nullptr);
  EXPECT_EQ(f.tree.Items()->Count(), 3);
  f.tree.Items()->Clear();
  EXPECT_EQ(f.tree.Items()->Count(), 0);
  EXPECT_EQ(f.tree.GetNodeAt(1, 1), nullptr);
}

TEST(TreeView, CustomSortRecursiveAndStable) {
  kv_test::core_app();
  TkvTreeView tree(nullptr);
  TTreeNodes* items = tree.Items();
  // data = a sort key; text tells the insertion order.
  static int keys[] = {3, 1, 2, 1, 0};
  TTreeNode* root = items->AddObject(nullptr, QStringLiteral("root"), nullptr);
  for (int i = 0; i < 5; ++i)
    items->AddChildObject(root, QString::number(i), &keys[i]);
  items->AddObject(nullptr, QStringLiteral("other"), &keys[4]);
  // A node without data ranks as -1, below every key in the array. The third argument is the
  // number given to CustomSort, used here as the direction: 1 ascending, -1 descending.
  auto by_key = [](TTreeNode* a, TTreeNode* b, intptr_t dir) {
    int ka = a->Data ? *static_cast<int*>(a->Data) : -1;
    int kb = b->Data ? *static_cast<int*>(b->Data) : -1;
    return static_cast<int>(dir) * (ka - kb);
  };
  // With true, the children are sorted as well as the roots.
  ASSERT_TRUE(tree.CustomSort(by_key, 1, true));
  std::string order;
  for (int i = 0; i < root->Count(); ++i) order += root->Item(i)->Text.toStdString();
  EXPECT_EQ(order, "41320");  // keys 0 1 1 2 3; the two 1s keep their order
  EXPECT_EQ(items->Item(0)->Text, QStringLiteral("root"));  // data-less root first (-1)
  // Had this gone down to the children, they would read 02134, keys 3 2 1 1 0.
  ASSERT_TRUE(tree.CustomSort(by_key, -1, false));  // roots only
  EXPECT_EQ(items->Item(0)->Text, QStringLiteral("other"));
  order.clear();
  for (int i = 0; i < root->Count(); ++i) order += root->Item(i)->Text.toStdString();
  EXPECT_EQ(order, "41320");  // children untouched
  // Without a comparison function the call reports failure.
  EXPECT_FALSE(tree.CustomSort(nullptr, 0, true));
}

TEST(TreeView, PainterGetsRowStates) {
  kv_test::core_app();
  Fixture f;
  f.tree.FullExpand();
  f.tree.show();
  std::map<std::string, TCustomDrawState> states;
  // Keeps the latest state of each row by its text, so a later paint overwrites an earlier one.
  f.tree.OnCustomDrawItem = [&](TkvTreeView*, TTreeNode* n, TCustomDrawState s, bool& def) {
    states[n->Text.toStdString()] = s;
    def = false;
  };
  f.u1->SetSelected(true);
  f.tree.paint_now();
  // Whether the window gets the focus depends on the platform, so the expected flags follow what
  // the tree reports.
  EXPECT_EQ(states["u1"], cdsSelected | (f.tree.hasFocus() ? cdsFocused : 0u));
  EXPECT_EQ(states["A"], 0u);
  EXPECT_EQ(f.tree.last_painted_rows(), 7);
  // The pointer over a row makes it hot.
  QPoint over(10, f.b->DisplayRect(false).Top + 2);
  // A move with no button held; the point is 2 pixels below B's top, inside its row.
  QMouseEvent move(QEvent::MouseMove, QPointF(over), f.tree.viewport()->mapToGlobal(QPointF(over)), Qt::NoButton,
                   Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(f.tree.viewport(), &move);
  EXPECT_EQ(f.tree.Hot(), f.b);
  f.tree.paint_now();
  // Hot alone, as the selection is still on u1.
  EXPECT_EQ(states["B"], static_cast<TCustomDrawState>(cdsHot));
  // A right click selects the row and reaches the OnMouseDown handler with it selected.
  TTreeNode* selected_in_handler = nullptr;
  // Records the selection at the moment the handler runs. If the press were handed on before the
  // row was selected, this would see u1.
  f.tree.OnMouseDown = [&](TObject*, TMouseButton, TShiftState, int, int) { selected_in_handler = f.tree.Selected(); };
  QPoint at(10, f.u3->DisplayRect(false).Top + 2);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), f.tree.viewport()->mapToGlobal(QPointF(at)),
                    Qt::RightButton, Qt::RightButton, Qt::NoModifier);
  QApplication::sendEvent(f.tree.viewport(), &press);
  EXPECT_EQ(f.tree.Selected(), f.u3);
  EXPECT_EQ(selected_in_handler, f.u3);
}

// An owner-drawn tree in the contact list's manner: departments with counts, users with a
// presence dot, highlight on the selected and hot rows.
TEST(TreeView, ContactTreeScreenshot) {
  kv_test::core_app();
  TkvTreeView tree(nullptr);
  tree.resize(240, 260);
  tree.Indent = 19;
  tree.ItemHeight = 22;
  struct Rec {
    bool dept;
    QString name;
    int status;
  };
  // The nodes keep pointers to these records, so the vector must not grow or go away once they are
  // added.
  std::vector<Rec> recs = {{true, QStringLiteral("Head office"), 0}, {false, QStringLiteral("Alice Chen"), 0},
                           {false, QStringLiteral("Bob Li"), 1},      {false, QStringLiteral("Carol Wu"), 4},
                           {true, QStringLiteral("Sales"), 0},        {false, QStringLiteral("Dan Zhou"), 2},
                           {false, QStringLiteral("Eve Sun"), 0}};
  TTreeNode* dept = nullptr;
  for (Rec& r : recs) {
    // Node texts stay empty, because the painter takes the name from the record.
    if (r.dept) dept = tree.Items()->AddObject(nullptr, QString(), &r);
    else tree.Items()->AddChildObject(dept, QString(), &r)->SetHeight(r.status == 0 ? 28 : 0);
  }
  tree.FullExpand();
  tree.OnCustomDrawItem = [&](TkvTreeView* t, TTreeNode* n, TCustomDrawState s, bool& def) {
    def = false;
    auto* r = static_cast<Rec*>(n->Data);
    TCanvas* c = t->Canvas();
    // The text rectangle gives the indented left edge, while the highlight below spans the client
    // width and so ignores the indent.
    TRect rr = n->DisplayRect(true);
    const int w = t->ClientWidth();
    if (s & (cdsSelected | cdsFocused | cdsHot)) {
      c->Pen->Color = RGB(185, 215, 250);
      c->Brush->Style = bsSolid;
      c->Brush->Color = RGB(185, 215, 250);
      c->Rectangle(1, rr.Top + 1, w - 1, rr.Bottom - 1);
    }
    c->Brush->Style = bsClear;
    if (r->dept) {
      c->Font->Style = fsBold;
      TRect box(rr.Left + 4, rr.Top, w, rr.Bottom);
      c->DrawText(r->name + QStringLiteral("(2/3)"), box, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
      c->Font->Style = 0;
      return;
    }
    // The status is used as an index, so a record's status must lie between 0 and 4.
    const TColor dots[5] = {RGB(40, 180, 60), RGB(240, 180, 30), RGB(220, 50, 40), RGB(150, 150, 150),
                            RGB(190, 190, 190)};
    c->Pen->Color = dots[r->status];
    c->Brush->Style = bsSolid;
    c->Brush->Color = dots[r->status];
    // Centres a dot 10 pixels high in rows of different heights: Alice's row runs from 22 to 50,
    // so her dot spans 31 to 41.
    const int mid = (rr.Top + rr.Bottom) / 2;
    c->Ellipse(rr.Left, mid - 5, rr.Left + 10, mid + 5);
    c->Brush->Style = bsClear;
    c->Font->Color = r->status == 4 ? clGray : clBlack;
    TRect box(rr.Left + 16, rr.Top, w - 4, rr.Bottom);
    c->DrawText(r->name, box, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    // Put back for the next row: the department branch sets no colour, so after Carol's grey the
    // Sales heading could otherwise be drawn grey too.
    c->Font->Color = clBlack;
  };
  tree.Items()->Item(2)->SetSelected(true);
  tree.show();
  QImage shot = tree.grab().toImage();
  kv_test::save_image(shot, "contact_tree");
  // The selected row (Bob Li) carries the highlight colour.
  TRect sel = tree.Items()->Item(2)->DisplayRect(false);
  // At x 5 the pixel is within the highlight but left of the indented dot and name, so nothing
  // else covers it.
  EXPECT_EQ(shot.pixelColor(5, sel.Top + 3), QColor(185, 215, 250));
  EXPECT_EQ(shot.pixelColor(5, 300 > shot.height() ? shot.height() - 1 : 299), QColor(255, 255, 255));
}

}  // namespace
}  // namespace kv
