// search_panel_bench: the main window in its contact view over a company of 20,000 users in 200
// departments; each keystroke types the next text into the search box (search over the user list,
// the panel filled with at most ten rows) and paints the panel. Runs offscreen from the build's
// program folder with the desktop's services faked. Last line:
//   search_panel_bench users=20000 keystroke_ms=A list_search_ms=B search_rows=1 search_found=1
// A is the median keystroke, B the median of the user list's own search for the same texts.
// search_rows is the panel's rows once one user's whole name ("user1234 mson") is typed and
// search_found those that are that user (one row, that user); else the program ends with 1. With
// --small (the test's size) 2,000 users in 20 departments and the texts typed once.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/foundation/run_base.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/main_window.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/system_ui.h"

namespace {


double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const uint32_t users = small ? 2000 : 20000, depts = small ? 20 : 200;
  const int rounds = small ? 1 : 8;
  // The program folder is the build folder above bench/.
  const QString program_folder = QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).canonicalFilePath();
  QTemporaryDir fixture;
  if (!fixture.isValid()) {
    std::fprintf(stderr, "search_panel_bench: no temporary folder\n");
    return 1;
  }
  const QString data = fixture.path() + QStringLiteral("/data"), run = fixture.path() + QStringLiteral("/run");
  QDir().mkpath(data + QStringLiteral("/Korvu/users"));
  QDir().mkpath(run);
  QFile::setPermissions(run, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  qputenv("XDG_DATA_HOME", data.toLocal8Bit());
  qputenv("XDG_RUNTIME_DIR", run.toLocal8Bit());
  QFile ini(data + QStringLiteral("/Korvu/users/setting.ini"));
  if (ini.open(QIODevice::WriteOnly)) ini.write("[baseconfig]\r\nlanguagedir=1033\r\nskindir=default\r\n");
  ini.close();
  QFile choice(data + QStringLiteral("/Korvu/korvu.ini"));
  if (choice.open(QIODevice::WriteOnly)) choice.write("[dir]\r\ntype=1\r\n");
  choice.close();

  kv::FakeDialogs dialogs;
  kv::FakeTrayIcon tray;
  kv::FakeScreen screen;
  kv::set_services_for_test(kv::SystemServices{&screen, nullptr, nullptr, &dialogs, nullptr});
  kv::set_shell_services_for_test(&tray, nullptr);
  kv::Tfrm_korvu_mainform::set_program_path_for_test((program_folder + QStringLiteral("/bin/korvu")).toStdU16String());
  std::unique_ptr<kv::Tfrm_korvu_mainform> form(kv::create_form<kv::Tfrm_korvu_mainform>());
  QCoreApplication::processEvents();

  // The company: departments under one root, users spread over them.
  const kv_test::Company company = kv_test::large_company(users, depts);
  if (kv::g_directory == nullptr) kv::g_directory = new kv::Tdirectory();
  kv_test::fill_directory(*kv::g_directory, company.depts, company.users);
  kv::g_run_base->my_uid = 1;
  form->show_phase(kv::kPhaseContacts, false);
  form->edt_search->Perform(kv::WM_LBUTTONDOWN);
  QCoreApplication::processEvents();

  // Texts as a user types them: longer and longer, then a fresh start.
  const std::vector<QString> words = {QStringLiteral("user1234"), QStringLiteral("bson"), QStringLiteral("user77 x"),
                                      QStringLiteral("zzz"), QStringLiteral("user19999")};
  std::vector<QString> typed;
  for (int round = 0; round < rounds; ++round)
    for (const QString& w : words)
      for (int n = 1; n <= w.size(); ++n) typed.push_back(w.left(n));

  std::vector<double> keystroke, list_search;
  for (const QString& text : typed) {
    auto t0 = std::chrono::steady_clock::now();
    form->edt_search->Text = text;
    if (form->pnl_searchbg->isVisible()) (void)form->pnl_searchbg->grab();
    keystroke.push_back(ms_since(t0));
  }
  std::vector<kv::tag_user_data*> found;
  for (const QString& text : typed) {
    found.clear();
    auto t0 = std::chrono::steady_clock::now();
    kv::g_directory->users.search(text.trimmed().toLower().toStdU16String(), found);
    list_search.push_back(ms_since(t0));
  }
  // One user's whole name typed: the panel lists that user alone.
  form->edt_search->Text = QStringLiteral("user1234 mson");
  int search_rows = 0, search_found = 0;
  for (kv::TTreeNode* n = form->tvw_searchlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) {
    ++search_rows;
    const auto* u = static_cast<const kv::tag_user_data*>(n->Data);
    search_found += u != nullptr && u->uid == 1234;
  }
  form.reset();
  kv::Tfrm_korvu_mainform::set_program_path_for_test({});
  kv::restore_shell_services();
  kv::restore_real_services();
  if (search_rows != 1 || search_found != 1)
    std::fprintf(stderr, "search_panel_bench: the panel shows %d rows for user1234's name, %d of them him\n",
                 search_rows, search_found);
  std::printf("search_panel_bench users=%u keystroke_ms=%.3f list_search_ms=%.3f search_rows=%d search_found=%d\n",
              users, median(keystroke), median(list_search), search_rows, search_found);
  return search_rows == 1 && search_found == 1 ? 0 : 1;
}
