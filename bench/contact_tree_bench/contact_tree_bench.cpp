// contact_tree_bench: the main window's contact view with a company of 20,000 users in 2,000
// departments (parents listed before their children, every user in one department).
//   fill_ms       fill_contact_tree of the main tree from the directory
//   bare_fill_ms  the tree view alone filled with the same node shapes (departments under their
//                 parents, users as first children, the same node records), in the same run
//   sort_ms       the main window's sort of the whole tree (order, counts, row heights)
//   paint_ms      one viewport of the expanded tree with avatars, median of 30 scroll positions
//   storm_ms      5,000 presence changes (1038) applied and posted by a worker thread, drained
//                 through the main window's hub until the last presence pass is done
//   hub_max_ms    the longest single message the hub handled meanwhile
//   lastuse_ms    2,000 messages from 50 peers through add_recent_contact (sort, trim, file)
//   lastuse_equal 1 when lastuse.dat lists the recent list as it ends
//   users_missing the directory's users the filled tree has no row for (0)
// With --small (the test's size): 2,000 users in 200 departments, 500 presence changes, 200
// messages. A storm not drained within two minutes ends the program with 1 and no result line.
// Runs offscreen. Last line:
//   contact_tree_bench users=20000 depts=2000 fill_ms=A bare_fill_ms=F sort_ms=B paint_ms=C
//   storm_ms=D hub_max_ms=H lastuse_ms=E lastuse_equal=Q users_missing=M
#include <QCoreApplication>
#include <QFile>
#include <QScrollBar>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "bench/common/company.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/message_numbers.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/main_window_services.h"
#include "client/shell/refresh_queue.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/skin/contact_tree.h"
#include "platform/paths.h"

namespace {

constexpr uint32_t kFirstUid = 10000;
constexpr uint32_t kPeers = 50;

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The test main window that also times every message its hub handles.
class TimedMainWindow : public kv_test::TestMainWindow {
 public:
  double longest_ms = 0;
  uint64_t handled = 0;

 protected:
  void WndProc(kv::TMessage& m) override {
    const auto t0 = Clock::now();
    kv_test::TestMainWindow::WndProc(m);
    longest_ms = std::max(longest_ms, ms_since(t0));
    ++handled;
  }
};

// The bare tree view filled with the shapes the contact tree gets, from the same node records.
double bare_fill(kv::Tdirectory& dir, size_t nodes) {
  kv::TkvTreeView tree(nullptr);
  tree.resize(280, 600);
  std::vector<std::unique_ptr<kv::tag_contact_node>> records;
  records.reserve(nodes);
  const auto t0 = Clock::now();
  kv::TTreeNodes* items = tree.Items();
  items->BeginUpdate();
  kv_bench::add_bare_company_nodes(items, dir, records);
  items->AddObject(nullptr, QString(), nullptr);
  items->AddObject(nullptr, QString(), nullptr);
  items->EndUpdate();
  tree.Refresh();
  const double ms = ms_since(t0);
  items->Clear();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const uint32_t depts = small ? 200 : 2000;
  const uint32_t users = small ? 2000 : 20000;
  const int changes = small ? 500 : 5000;
  const int messages = small ? 200 : 2000;
  if (std::getenv("KORVU_BUILD_DIR") == nullptr) setenv("KORVU_BUILD_DIR", KORVU_BUILD_DIR_DEFAULT, 1);
  kv_test::MainWindowFixture::Options options;
  options.setting_ini = "[baseconfig]\r\nlanguagedir=1033\r\nskindir=default\r\n";
  kv_test::MainWindowFixture fx(options);
  // The fixture's folders and services with a window of the bench's own, created the same way.
  auto* w = new TimedMainWindow();
  w->run_create();
  QCoreApplication::processEvents();

  // ---- the company ----
  std::mt19937 rng(7);
  kv_bench::Company company = kv_bench::make_company(rng, depts, users, kFirstUid, 20);
  for (uint32_t i = 0; i < users; ++i) {
    kv_test::UserRow& u = company.users[i];
    u.unread = i % 97 == 0 ? 3u : 0u;
    if (i % 3 == 0) u.show = u"in a meeting until four";
  }
  kv::g_run_base->my_uid = kFirstUid;
  kv::g_run_base->make_user_folders(kFirstUid);
  kv::make_dirs(kv::g_optiondata->data_dir() + std::to_string(kFirstUid));
  kv::g_optiondata->open_user_config(kFirstUid);
  if (kv::g_directory == nullptr) kv::g_directory = new kv::Tdirectory();
  kv::Tdirectory& dir = *kv::g_directory;
  kv_test::fill_directory(dir, company.depts, company.users);
  w->build_signed_in_view();
  w->show_phase(kv::kPhaseContacts, false);
  w->show();
  kv::TkvTreeView* tree = w->tvw_mainlist;
  tree->resize(280, 600);

  // ---- fill, bare fill, sort ----
  auto t0 = Clock::now();
  const size_t user_nodes =
      kv::fill_contact_tree(tree, dir, kFirstUid, 0, w->dept_node_map, &w->main_dept_node_map, &w->tail_nodes);
  const double fill_ms = ms_since(t0);
  const double bare_fill_ms = bare_fill(dir, depts + users);
  t0 = Clock::now();
  w->sort_tree(tree);
  const double sort_ms = ms_since(t0);

  // ---- paint ----
  tree->FullExpand();
  tree->paint_now();
  QScrollBar* bar = tree->verticalScrollBar();
  std::vector<double> paints;
  int rows = 0;
  for (int i = 0; i < 30; ++i) {
    bar->setValue(bar->maximum() / 30 * i);
    const auto p0 = Clock::now();
    tree->paint_now();
    paints.push_back(ms_since(p0));
    rows = std::max(rows, tree->last_painted_rows());
  }
  std::sort(paints.begin(), paints.end());
  const double paint_ms = paints[paints.size() / 2];
  // Every user of the directory has its row in the sorted tree.
  std::set<uint32_t> user_rows;
  for (kv::TTreeNode* n = tree->Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
    if (const kv::tag_user_data* u = kv::user_of(n)) user_rows.insert(u->uid);
  size_t users_missing = 0;
  for (const kv_test::UserRow& u : company.users) users_missing += user_rows.count(u.uid) == 0;

  // ---- presence storm ----
  if (kv::g_refreshqueue != nullptr) {
    kv::g_refreshqueue->set_target(w->Handle(), kv::KVM_SORT_CONTACTS, 0, 0);
    kv::g_refreshqueue->set_enabled(true);
  }
  w->longest_ms = 0;
  const uint64_t handled_before = w->handled;
  const uint32_t relayed_before = w->state_changes_relayed;
  std::atomic<bool> posted{false};
  t0 = Clock::now();
  std::thread worker([&] {
    std::mt19937 r(11);
    for (int i = 0; i < changes; ++i) {
      const uint32_t uid = kFirstUid + 1 + r() % (users - 1);
      const auto status = static_cast<uint16_t>(r() % 5);
      const int change = dir.users.set_status(uid, status, true, 1, "", 0, 0, 0);
      kv::KVM_USER_STATE.post(w->Handle(), std::make_unique<kv::tag_state_change>(kv::tag_state_change{
                                               uid, 1, change == 1 ? 1u : (change == -1 ? 0u : 2u)}));
    }
    posted = true;
  });
  // Drained when the hub has relayed every change and its presence pass has run.
  bool drained = false;
  while (!drained && ms_since(t0) < 120000) {
    QCoreApplication::processEvents();
    drained = posted.load() && w->state_changes_relayed - relayed_before == static_cast<uint32_t>(changes) &&
              !w->presence_pass_posted;
  }
  const double storm_ms = ms_since(t0);
  worker.join();
  if (!drained) {
    std::fprintf(stderr, "contact_tree_bench: the hub relayed %u of %d presence changes in two minutes\n",
                 w->state_changes_relayed - relayed_before, changes);
    delete w;
    return 1;
  }
  const double hub_max_ms = w->longest_ms;
  const uint64_t storm_messages = w->handled - handled_before;

  // ---- recent contacts ----
  t0 = Clock::now();
  for (int i = 0; i < messages; ++i) w->add_recent_contact(kFirstUid + 1 + rng() % kPeers);
  const double lastuse_ms = ms_since(t0);
  std::vector<uint32_t> shown;
  for (const auto& n : w->tvw_lastuser->Items()->roots())
    if (const auto* u = static_cast<const kv::tag_user_data*>(n->Data)) shown.push_back(u->uid);
  QFile file(QString::fromStdString(kv::g_run_base->get_database_dir(true) + "lastuse.dat"));
  std::vector<uint32_t> stored;
  if (file.open(QIODevice::ReadOnly)) {
    uint32_t lines = 0;
    for (const kv::Trecent_entry& e : kv::parse_recent_file(file.readAll().toStdString(), &lines)) stored.push_back(e.uid);
  }
  const int lastuse_equal = !shown.empty() && shown == stored ? 1 : 0;

  std::printf(
      "contact_tree_bench detail: %zu user nodes, %d tree rows, %d rows per paint, worst paint %.2f ms, "
      "%llu hub messages in the storm, %zu recent contacts\n",
      user_nodes, tree->Items()->Count(), rows, paints.back(), static_cast<unsigned long long>(storm_messages),
      shown.size());
  std::printf(
      "contact_tree_bench users=%u depts=%u fill_ms=%.1f bare_fill_ms=%.1f sort_ms=%.1f paint_ms=%.2f storm_ms=%.1f "
      "hub_max_ms=%.1f lastuse_ms=%.1f lastuse_equal=%d users_missing=%zu\n",
      users, depts, fill_ms, bare_fill_ms, sort_ms, paint_ms, storm_ms, hub_max_ms, lastuse_ms, lastuse_equal,
      users_missing);
  std::fflush(stdout);
  delete w;
  return 0;
}
