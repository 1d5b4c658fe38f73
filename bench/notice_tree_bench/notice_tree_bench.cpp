// notice_tree_bench: the system-notice composer's recipient tree over a company of 20,000 users
// in 2,000 departments (parents listed before their children, every user in one department),
// offscreen in the default skin.
//   fill_ms         the composer's fill of its tree from the directory (every department and its
//                   users, expanded and sorted), from an empty tree
//   bare_fill_ms    the tree view alone filled with the same nodes (departments under their
//                   parents, users as first children, the same node records) and expanded, in
//                   the same run
//   toggle_root_ms  the root department's check box clicked: every node below it checked and
//                   its ancestors recomputed (median of 9 clicks)
//   online_ms       "online" clicked: every user checked or unchecked by presence (median of 9)
// Last line:
//   notice_tree_bench users=20000 depts=2000 fill_ms=A bare_fill_ms=B toggle_root_ms=C online_ms=D
#include <QApplication>
#include <QDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench/common/bench_cpu_time.h"
#include "bench/common/company.h"
#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/notice_form.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/shots/contact_directory.h"
#include "client/skin/contact_tree.h"
#include "client/skin/skinres.h"
#include "testkit/temp_dir.h"

namespace {

constexpr uint32_t kDepts = 2000;
constexpr uint32_t kUsers = 20000;
constexpr uint32_t kFirstUid = 10000;
constexpr int kRounds = 9;

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The bare tree view of the composer's size filled with the composer's node shapes from the
// same records, expanded as the composer shows it.
double bare_fill(kv::Tdirectory& dir, int width, int height) {
  kv::TkvTreeView tree(nullptr);
  tree.resize(width, height);
  tree.ItemHeight = 24;
  std::vector<std::unique_ptr<kv::tag_contact_node>> records;
  records.reserve(kDepts + kUsers);
  const auto t0 = Clock::now();
  kv::TTreeNodes* items = tree.Items();
  items->BeginUpdate();
  kv_bench::add_bare_company_nodes(items, dir, records);
  items->EndUpdate();
  tree.FullExpand();
  tree.Refresh();
  const double ms = ms_since(t0);
  items->Clear();
  return ms;
}

}  // namespace

int main() {
  kv_test::core_app();
  kvtest::TempDir dir("korvu-notice-bench");
  kv::Tres_skinres skin;
  skin.set_folder(KV_SOURCE_SKIN_DIR);
  kv::Tres_langres lang;
  lang.set_lang_dir(KV_SOURCE_LANG_DIR "/1033/");
  if (!skin.load_skin() || !lang.load_language_file()) {
    std::fprintf(stderr, "notice_tree_bench: the source tree's skin or texts did not load\n");
    return 1;
  }
  kv::g_skinres = &skin;
  kv::g_langres = &lang;
  const std::string appdata = dir.file("appdata");
  QDir().mkpath(QString::fromStdString(appdata));
  kv::Trun_base base(dir.file("program"), appdata);
  base.my_uid = kFirstUid;
  kv::g_run_base = &base;
  kv::Tfun_vclcommon vcl;
  kv::g_vclcommon = &vcl;

  // ---- the company ----
  std::mt19937 rng(7);
  kv_bench::Company company = kv_bench::make_company(rng, kDepts, kUsers, kFirstUid, 1);
  for (size_t i = 0; i < company.users.size(); ++i) company.users[i].terminal_kind = i % 7 == 0 ? 2 : 1;
  kv::Tdirectory directory;
  kv_test::fill_directory(directory, company.depts, company.users);
  directory.permission.set_from_text("111111111111111111111111");
  kv::g_directory = &directory;

  // ---- fill ----
  std::unique_ptr<kv::Tfrm_systemmsgform> f(kv::create_form<kv::Tfrm_systemmsgform>());
  f->send_payload = [](const std::vector<uint8_t>&, const std::vector<uint32_t>&) { return true; };
  f->store_copy = [](const kv::tag_notice_choice&) {};
  f->show();
  QCoreApplication::processEvents();
  f->clear_tree();
  auto t0 = Clock::now();
  f->fill_tree();
  f->tvw_userlist->Refresh();
  const double fill_ms = ms_since(t0);
  const double bare_fill_ms = bare_fill(directory, f->tvw_userlist->width(), f->tvw_userlist->height());
  size_t user_nodes = 0;
  for (kv::TTreeNode* n = f->tvw_userlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
    if (kv::user_of(n) != nullptr) ++user_nodes;

  // ---- clicks ----
  kv::TTreeNode* root = kv::find_contact_node(f->tvw_userlist, kv::kContactNodeDept, 1);
  std::vector<double> toggles, onlines;
  for (int i = 0; i < kRounds; ++i) {
    t0 = Clock::now();
    f->toggle_node(root);
    f->tvw_userlist->Refresh();
    toggles.push_back(ms_since(t0));
    t0 = Clock::now();
    f->lbl_onlineClick(nullptr);
    f->tvw_userlist->Refresh();
    onlines.push_back(ms_since(t0));
  }
  // What the clicks leave: the online users checked, the others not.
  size_t checked = f->recipients().size();
  f.reset();
  QCoreApplication::processEvents();
  kv::g_directory = nullptr;
  kv::g_vclcommon = nullptr;
  kv::g_run_base = nullptr;
  kv::g_skinres = nullptr;
  kv::g_langres = nullptr;
  if (user_nodes != kUsers || checked == 0) {
    std::fprintf(stderr, "notice_tree_bench: %zu user rows, %zu recipients\n", user_nodes, checked);
    return 1;
  }
  std::printf("notice_tree_bench users=%u depts=%u fill_ms=%.1f bare_fill_ms=%.1f toggle_root_ms=%.2f online_ms=%.2f\n",
              kUsers, kDepts, fill_ms, bare_fill_ms, kv_bench::median(toggles), kv_bench::median(onlines));
  return 0;
}
