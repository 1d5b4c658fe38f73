// edisk_window_bench: the cloud-disk window over a generated shared disk of 10,000 folders (100
// top folders of 99 sub-folders each) and 50,000 files (five in every folder), offscreen in the
// default skin. Last line:
//   edisk_window_bench folders=10000 files=50000 build_tree_ms=A fill_list_ms=B search_ms=C rows=5
//   search_rows=1 search_found=1
// A is the median of building the folder tree of the disk (the window's area switch), B the median
// of showing one folder's files after its node was chosen, C the median of one keystroke in the
// search box (the listing searched, the result panel filled and painted). rows is the file list's
// rows for the last folder chosen (its five files); search_rows the result rows when the file name
// "sheet 0-0-3.xlsx" is typed and search_found those that name that file (one row, that file). With --small (the test's
// size) the disk has 10 top folders of 9 sub-folders each and every step runs once. A sample folder missing from the
// tree ends the program with 1 and no result line.
#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTreeWidgetItem>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "client/foundation/langres.h"
#include "client/skin/skinres.h"
#include "client/transfer/core/edisk_list.h"
#include "client/transfer/edisk_form.h"

namespace {

constexpr int kFilesPerFolder = 5;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const int top_folders = small ? 10 : 100, sub_folders = small ? 9 : 99;
  const int build_rounds = small ? 1 : 7, fill_rounds = small ? 1 : 3, search_rounds = small ? 1 : 4;
  // The program folder is the build folder above bench/.
  const QString program_folder =
      QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/..")).canonicalFilePath();
  kv::Tres_skinres skin;
  skin.set_folder((program_folder + QStringLiteral("/themes/default/")).toStdString());
  kv::Tres_langres lang;
  lang.set_lang_dir((program_folder + QStringLiteral("/i18n/1033/")).toStdString());
  if (!skin.load_skin() || !lang.load_language_file()) {
    std::fprintf(stderr, "edisk_window_bench: no skin or language file under %s\n", qPrintable(program_folder));
    return 1;
  }
  kv::g_skinres = &skin;
  kv::g_langres = &lang;

  kv::Trun_edisklist cache;
  std::tm when{};
  when.tm_year = 126;
  when.tm_mon = 11;
  when.tm_mday = 1;
  int folders = 0, files = 0;
  std::vector<std::u16string> sample_folders;
  for (int t = 0; t < top_folders; ++t) {
    const std::string top = "\\Project " + std::to_string(t);
    cache.add(kv::kDiskShared, u16(top), 0, true, when);
    ++folders;
    for (int f = 0; f < kFilesPerFolder; ++f, ++files)
      cache.add(kv::kDiskShared, u16(top + "\\plan " + std::to_string(f) + ".docx"), 1000 + f, false, when);
    for (int s = 0; s < sub_folders; ++s) {
      const std::string sub = top + "\\Part " + std::to_string(s);
      cache.add(kv::kDiskShared, u16(sub), 0, true, when);
      ++folders;
      for (int f = 0; f < kFilesPerFolder; ++f, ++files)
        cache.add(
            kv::kDiskShared,
            u16(sub + "\\sheet " + std::to_string(t) + "-" + std::to_string(s) + "-" + std::to_string(f) + ".xlsx"),
            2048 + f, false, when);
      if (s % 33 == 0 && t % 10 == 0) sample_folders.push_back(u16(sub));
    }
  }
  cache.sort_and_total(kv::kDiskShared);
  cache.set_quota(kv::kQuotaShared, 100000);

  kv::Tfrm_ediskform::hooks() = kv::Tedisk_form_hooks();
  kv::Tfrm_ediskform::hooks().has_right = [](int) { return true; };
  std::unique_ptr<kv::Tfrm_ediskform> form(kv::create_form<kv::Tfrm_ediskform>(nullptr, nullptr, &cache));
  form->resize(800, 600);
  form->show();
  QCoreApplication::processEvents();

  std::vector<double> build;
  for (int round = 0; round < build_rounds; ++round) {
    form->select_disk_type(kv::kDiskPersonal);
    QCoreApplication::processEvents();
    const auto t0 = std::chrono::steady_clock::now();
    form->select_disk_type(kv::kDiskShared);
    build.push_back(ms_since(t0));
    QCoreApplication::processEvents();
  }

  // The nodes of the sample folders, then each chosen in turn.
  std::vector<QTreeWidgetItem*> nodes;
  for (QTreeWidgetItemIterator it(form->tvw_edisklist); *it; ++it) {
    const kv::tag_edisk_node* e = form->entry_of(*it);
    if (e != nullptr && std::find(sample_folders.begin(), sample_folders.end(), e->path) != sample_folders.end())
      nodes.push_back(*it);
  }
  std::vector<double> fill;
  for (int round = 0; round < fill_rounds; ++round) {
    for (QTreeWidgetItem* node : nodes) {
      const auto t0 = std::chrono::steady_clock::now();
      form->tvw_edisklist->setCurrentItem(node);
      form->tvw_edisklistChange(nullptr);
      (void)form->lvw_filelist->grab();
      fill.push_back(ms_since(t0));
    }
  }
  const int rows = form->lvw_filelist->topLevelItemCount();

  // Texts as a user types them, one more character each time.
  const std::vector<QString> words = {QStringLiteral("sheet 42-7"), QStringLiteral("plan 3"), QStringLiteral("part 98"),
                                      QStringLiteral("nothing here")};
  std::vector<double> search;
  for (int round = 0; round < search_rounds; ++round) {
    for (const QString& w : words) {
      for (int n = 1; n <= w.size(); ++n) {
        const auto t0 = std::chrono::steady_clock::now();
        form->edt_search_edisk->setText(w.left(n));
        if (form->pnl_searchbg_edisk->isVisible()) (void)form->pnl_searchbg_edisk->grab();
        search.push_back(ms_since(t0));
      }
      form->edt_search_edisk->setText(QString());
    }
  }
  // One file's whole name typed: the result list holds that file alone.
  const QString planted = QStringLiteral("sheet 0-0-3.xlsx");
  form->edt_search_edisk->setText(planted);
  int search_found = 0;
  for (int i = 0; i < form->tvw_searchlist_edisk->topLevelItemCount(); ++i)
    search_found += form->tvw_searchlist_edisk->topLevelItem(i)->text(0).endsWith(QStringLiteral("\\") + planted);
  const int search_rows = form->tvw_searchlist_edisk->topLevelItemCount();
  form->edt_search_edisk->setText(QString());
  if (nodes.empty()) {
    std::fprintf(stderr, "edisk_window_bench: no sample folder found in the tree\n");
    return 1;
  }
  if (rows != kFilesPerFolder || search_found != 1 || search_rows != 1)
    std::fprintf(stderr,
                 "edisk_window_bench: %d rows shown of %d files; the search gave %d rows, %d of them the file\n", rows,
                 kFilesPerFolder, search_rows, search_found);
  form.reset();
  QCoreApplication::processEvents();
  kv::g_skinres = nullptr;
  kv::g_langres = nullptr;
  std::printf(
      "edisk_window_bench folders=%d files=%d build_tree_ms=%.1f fill_list_ms=%.2f search_ms=%.3f rows=%d "
      "search_rows=%d search_found=%d\n",
      folders, files, median(build), median(fill), median(search), rows, search_rows, search_found);
  return rows == kFilesPerFolder && search_found == 1 && search_rows == 1 ? 0 : 1;
}
