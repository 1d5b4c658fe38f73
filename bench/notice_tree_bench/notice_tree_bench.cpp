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
//   users_missing   the company's users the filled tree has no row for (0)
//   recipients_wrong  after the last "online" click, the users (the sender aside) whose being a
//                   recipient is not their being online (0)
// With --small (the test's size) 2,000 users in 200 departments and 3 clicks of each. Last line:
//   notice_tree_bench users=20000 depts=2000 fill_ms=A bare_fill_ms=B toggle_root_ms=C online_ms=D
//   users_missing=0 recipients_wrong=0
#include <QApplication>
#include <QDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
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

constexpr uint32_t kFirstUid = 10000;

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The bare tree view of the composer's size filled with the composer's node shapes from the
// same records, expanded as the composer shows it.
double bare_fill(kv::Tdirectory& dir, size_t nodes, int width, int height) {
  kv::TkvTreeView tree(nullptr);
  tree.resize(width, height);
  tree.ItemHeight = 24;
  std::vector<std::unique_ptr<kv::tag_contact_node>> records;
  records.reserve(nodes);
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

int main(int argc, char** argv) {
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const uint32_t depts = small ? 200 : 2000;
  const uint32_t users = small ? 2000 : 20000;
  const int rounds = small ? 3 : 9;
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
  kv_bench::Company company = kv_bench::make_company(rng, depts, users, kFirstUid, 1);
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
  const double bare_fill_ms = bare_fill(directory, depts + users, f->tvw_userlist->width(), f->tvw_userlist->height());
  std::set<uint32_t> user_rows;
  for (kv::TTreeNode* n = f->tvw_userlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
    if (const kv::tag_user_data* u = kv::user_of(n)) user_rows.insert(u->uid);
  size_t users_missing = 0;
  for (const kv_test::UserRow& u : company.users) users_missing += user_rows.count(u.uid) == 0;

  // ---- clicks ----
  kv::TTreeNode* root = kv::find_contact_node(f->tvw_userlist, kv::kContactNodeDept, 1);
  std::vector<double> toggles, onlines;
  for (int i = 0; i < rounds; ++i) {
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
  const std::vector<uint32_t> chosen = f->recipients();
  const std::set<uint32_t> recipients(chosen.begin(), chosen.end());
  const uint32_t limit = directory.permission.online_limit();
  size_t recipients_wrong = chosen.size() - recipients.size();  // a user named twice
  for (const kv_test::UserRow& u : company.users)
    if (u.uid != kFirstUid) recipients_wrong += (recipients.count(u.uid) != 0) != (u.status < limit);
  f.reset();
  QCoreApplication::processEvents();
  kv::g_directory = nullptr;
  kv::g_vclcommon = nullptr;
  kv::g_run_base = nullptr;
  kv::g_skinres = nullptr;
  kv::g_langres = nullptr;
  if (users_missing != 0 || recipients_wrong != 0 || recipients.empty())
    std::fprintf(stderr, "notice_tree_bench: %zu users without a row, %zu recipients, %zu of them wrong\n",
                 users_missing, recipients.size(), recipients_wrong);
  std::printf(
      "notice_tree_bench users=%u depts=%u fill_ms=%.1f bare_fill_ms=%.1f toggle_root_ms=%.2f online_ms=%.2f "
      "users_missing=%zu recipients_wrong=%zu\n",
      users, depts, fill_ms, bare_fill_ms, kv_bench::median(toggles), kv_bench::median(onlines), users_missing,
      recipients_wrong);
  return users_missing == 0 && recipients_wrong == 0 && !recipients.empty() ? 0 : 1;
}
