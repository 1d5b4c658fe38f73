// tree_bench: fills the client's tree view with a company directory of 20,000 users in 2,000
// departments the way the contact tree is filled (departments in list order under their parents,
// each user inserted as its department's first child), sorts it recursively with a contact-list
// comparison, and paints the viewport with an owner-drawn row painter (highlight, avatar square,
// status badge, name and signature). Runs offscreen. Last line:
//   tree_bench nodes=20000 fill_ms=A sort_ms=B paint_ms=C rows_missing=0 sort_wrong=0 rows_per_paint=15
// paint_ms is the median of 30 viewport paints at scroll positions across the expanded tree.
// rows_missing is the rows filled less the tree's rows (departments, users and two blank rows),
// sort_wrong the neighbours out of the comparison's order after the sort, rows_per_paint the most
// rows a paint drew (the viewport's 15). With --small (the test's size) 2,000 users in 200
// departments and 10 paints.
#include <QApplication>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "client/skin/treeview.h"

namespace {

struct Dept {
  uint32_t did, pdid;
  QString name;
  int members = 0, online = 0;
};
struct User {
  uint32_t uid;
  QString name, show;
  int status;
  int unread;
  uint32_t did;
};
struct Node {  // the contact tree's node record: kind 0 department, 1 user
  uint32_t kind;
  uint32_t reserved;
  void* record;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const int dept_count = small ? 200 : 2000;
  const int user_count = small ? 2000 : 20000;
  const int paint_count = small ? 10 : 30;
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(12);
  QApplication::setFont(font);

  std::mt19937 rng(7);
  std::vector<Dept> depts(dept_count);
  for (int i = 0; i < dept_count; ++i) {
    depts[i].did = static_cast<uint32_t>(i + 1);
    depts[i].pdid = i < 20 ? 0 : static_cast<uint32_t>(rng() % static_cast<uint32_t>(i) + 1);  // parents first
    depts[i].name = QStringLiteral("Department %1").arg(i + 1);
  }
  std::vector<User> users(user_count);
  std::vector<std::vector<User*>> members(dept_count);
  for (int i = 0; i < user_count; ++i) {
    User& u = users[i];
    u.uid = static_cast<uint32_t>(10000 + i);
    u.name = QStringLiteral("User %1 %2").arg(QChar(QLatin1Char('A' + static_cast<char>(rng() % 26)))).arg(i);
    u.show = (i % 3 == 0) ? QStringLiteral("in a meeting until four") : QString();
    u.status = static_cast<int>(rng() % 5);
    u.unread = (i % 97 == 0) ? 3 : 0;
    u.did = static_cast<uint32_t>(i % dept_count + 1);
    members[u.did - 1].push_back(&u);
    depts[u.did - 1].members++;
    if (u.status < 3) depts[u.did - 1].online++;
  }
  std::vector<Node> nodes;
  nodes.reserve(dept_count + user_count);

  kv::TkvTreeView tree(nullptr);
  tree.resize(280, 600);
  tree.Indent = 19;
  tree.ItemHeight = 40;
  tree.show();

  // ---- fill ----
  auto t0 = std::chrono::steady_clock::now();
  kv::TTreeNodes* items = tree.Items();
  items->Clear();
  std::map<uint32_t, kv::TTreeNode*> dept_nodes;
  int user_nodes = 0;
  for (Dept& d : depts) {
    nodes.push_back(Node{0, 0, &d});
    auto parent = dept_nodes.find(d.pdid);
    kv::TTreeNode* dn = parent != dept_nodes.end() ? items->AddChildObject(parent->second, QString(), &nodes.back())
                                                   : items->AddObject(nullptr, QString(), &nodes.back());
    dept_nodes[d.did] = dn;
    for (User* u : members[d.did - 1]) {
      nodes.push_back(Node{1, 0, u});
      items->AddChildObjectFirst(dn, QString(), &nodes.back());
      if (++user_nodes % 1000 == 0) QCoreApplication::processEvents();
    }
  }
  items->AddObject(nullptr, QString(), nullptr);  // the two blank rows at the bottom
  items->AddObject(nullptr, QString(), nullptr);
  tree.Refresh();
  const int count = items->Count();
  const double fill_ms = ms_since(t0);

  // ---- sort: departments first, then unread messages, presence, name ----
  const auto compare = [](kv::TTreeNode* a, kv::TTreeNode* b, intptr_t) {
    auto* na = static_cast<Node*>(a->Data);
    auto* nb = static_cast<Node*>(b->Data);
    if (na == nullptr || nb == nullptr) return (na == nullptr) - (nb == nullptr);
    if (na->kind != nb->kind) return static_cast<int>(na->kind) - static_cast<int>(nb->kind);
    if (na->kind == 0) return 0;
    auto* ua = static_cast<User*>(na->record);
    auto* ub = static_cast<User*>(nb->record);
    if (ua->unread != ub->unread) return ub->unread - ua->unread;
    if ((ua->status < 3) != (ub->status < 3)) return ua->status < 3 ? -1 : 1;
    return ua->name.compare(ub->name);
  };
  t0 = std::chrono::steady_clock::now();
  tree.CustomSort(compare, 0, true);
  const double sort_ms = ms_since(t0);
  int sort_wrong = 0;
  for (size_t i = 0; i + 1 < items->roots().size(); ++i)
    sort_wrong += compare(items->roots()[i].get(), items->roots()[i + 1].get(), 0) > 0;
  for (kv::TTreeNode* n = items->GetFirstNode(); n != nullptr; n = n->GetNext())
    for (int i = 0; i + 1 < n->Count(); ++i) sort_wrong += compare(n->Item(i), n->Item(i + 1), 0) > 0;

  // ---- paint ----
  kv::TBitmap avatar(32, 32);
  avatar.Canvas()->Brush->Color = kv::RGB(120, 160, 210);
  avatar.Canvas()->FillRect(kv::TRect(0, 0, 32, 32));
  kv::TBitmap badges(16, 80);
  badges.Canvas()->Brush->Color = kv::clFuchsia;
  badges.Canvas()->FillRect(kv::TRect(0, 0, 16, 80));
  for (int s = 0; s < 5; ++s) {
    badges.Canvas()->Brush->Color = kv::RGB(40 * s, 200 - 30 * s, 60);
    badges.Canvas()->Ellipse(2, s * 16 + 2, 14, s * 16 + 14);
  }
  tree.OnCustomDrawItem = [&](kv::TkvTreeView* t, kv::TTreeNode* n, kv::TCustomDrawState state, bool& def) {
    def = false;
    auto* rec = static_cast<Node*>(n->Data);
    if (rec == nullptr) return;
    kv::TCanvas* c = t->Canvas();
    kv::TRect r = n->DisplayRect(true);
    const int w = t->ClientWidth();
    if (state & (kv::cdsSelected | kv::cdsFocused | kv::cdsHot)) {
      c->Brush->Style = kv::bsSolid;
      c->Brush->Color = kv::RGB(185, 215, 250);
      c->Pen->Color = kv::RGB(185, 215, 250);
      c->Rectangle(1, r.Top + 1, w - 1, r.Bottom - 1);
    }
    c->Brush->Style = kv::bsClear;
    if (rec->kind == 0) {
      auto* d = static_cast<Dept*>(rec->record);
      kv::TRect box(r.Left + 25, r.Top, w, r.Bottom);
      c->DrawText(QStringLiteral("%1(%2/%3)").arg(d->name).arg(d->online).arg(d->members), box,
                  kv::DT_END_ELLIPSIS | kv::DT_VCENTER | kv::DT_SINGLELINE);
      return;
    }
    auto* u = static_cast<User*>(rec->record);
    kv::BitBlt(c, r.Left + 5, r.Top + 3, 32, 32, avatar.dc(), 0, 0, kv::SRCCOPY);
    if (u->status == 1 || u->status == 2)
      kv::TransparentBlt(c, r.Left + 24, r.Top + 22, 16, 16, badges.dc(), 0, u->status * 16, 16, 16, kv::clFuchsia);
    kv::TRect name(r.Left + 44, r.Top, w - 4, r.Bottom);
    c->DrawText(u->name, name, kv::DT_END_ELLIPSIS | kv::DT_VCENTER | kv::DT_SINGLELINE);
    if (!u->show.trimmed().isEmpty()) {
      kv::TRect m = name;
      c->DrawText(u->name, m, kv::DT_END_ELLIPSIS | kv::DT_VCENTER | kv::DT_SINGLELINE | kv::DT_CALCRECT);
      kv::TRect s(name.Left + m.Width() + 9, r.Top, w - 4, r.Bottom);
      c->Font->Color = kv::RGB(128, 128, 128);
      c->DrawText(u->show, s, kv::DT_END_ELLIPSIS | kv::DT_VCENTER | kv::DT_SINGLELINE);
      c->Font->Color = kv::clBlack;
    }
  };
  t0 = std::chrono::steady_clock::now();
  tree.FullExpand();
  tree.Refresh();
  tree.paint_now();
  const double first_paint_ms = ms_since(t0);
  QScrollBar* bar = tree.verticalScrollBar();
  std::vector<double> paints;
  int rows = 0;
  for (int i = 0; i < paint_count; ++i) {
    bar->setValue(bar->maximum() / paint_count * i);
    if (i == paint_count / 2) items->Item(items->Count() / 2)->SetSelected(true);
    auto p0 = std::chrono::steady_clock::now();
    tree.paint_now();
    paints.push_back(ms_since(p0));
    rows = std::max(rows, tree.last_painted_rows());
  }
  std::sort(paints.begin(), paints.end());
  const double paint_ms = paints[paints.size() / 2];
  std::printf("tree_bench detail: tree nodes=%d, expand+first paint %.2f ms, rows per paint %d, worst paint %.2f ms\n",
              count, first_paint_ms, rows, paints.back());
  const int rows_missing = dept_count + user_count + 2 - count;
  std::printf(
      "tree_bench nodes=%d fill_ms=%.1f sort_ms=%.1f paint_ms=%.2f rows_missing=%d sort_wrong=%d rows_per_paint=%d\n",
      user_count, fill_ms, sort_ms, paint_ms, rows_missing, sort_wrong, rows);
  return rows_missing == 0 && sort_wrong == 0 && rows > 0 ? 0 : 1;
}
