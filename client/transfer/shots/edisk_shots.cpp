// Shots of the cloud-disk window over a fixture listing (each area, an area the user may not see,
// the search panel with and without results) and of its progress windows (an upload part-way, a
// download finished), in the default skin with the English texts. The checks compare the tree's
// nodes and the list's rows with the listing and look at the usage bar's fill.
#include <QCoreApplication>
#include <QTreeWidgetItem>

#include <functional>
#include <memory>
#include <set>

#include "client/platform/shots.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/edisk_form.h"
#include "client/transfer/edisk_progress_form.h"

namespace kv {
namespace {

// Fills a listing through any object with these four methods. The checks below spell out the paths
// and their order, so a changed entry needs the same change in the expected strings.
template <class C>
void fill_dated(C& cache) {
  for (const char16_t* f : {u"\\Projects", u"\\Projects\\2026", u"\\Handbooks", u"\\Forms"})
    cache.add_folder_now(f, kDiskShared);
  cache.add_file_now(u"\\Welcome.txt", kDiskShared, 1234);
  cache.add_file_now(u"\\Projects\\Budget 2026.xlsx", kDiskShared, 482113);
  cache.add_file_now(u"\\Projects\\Kick-off slides.pdf", kDiskShared, 3145728);
  cache.add_file_now(u"\\Projects\\Minutes 12-01.docx", kDiskShared, 20480);
  cache.add_file_now(u"\\Projects\\Team photo.png", kDiskShared, 1884160);
  for (const char16_t* f : {u"\\Sales", u"\\Sales\\Quotes", u"\\Support"}) cache.add_folder_now(f, kDiskDept);
  cache.add_file_now(u"\\Price list.xlsx", kDiskDept, 88000);
  cache.add_file_now(u"\\Sales\\Contract template.docx", kDiskDept, 41000);
  cache.add_folder_now(u"\\Notes", kDiskPersonal);
  cache.add_file_now(u"\\Resume.pdf", kDiskPersonal, 220000);
  cache.add_file_now(u"\\Holiday plan.txt", kDiskPersonal, 900);
  for (uint32_t t : {kDiskShared, kDiskDept, kDiskPersonal}) cache.sort_and_total(t);
  // The shared files add up to 5533715 bytes against a quota passed as 10 MB, a little over half
  // of it.
  cache.set_quota(kQuotaShared, 10);
  cache.set_quota(kQuotaDept, 500);
  cache.set_quota(kQuotaPersonal, 1);
}

void fill_listing(Trun_edisklist& cache) {
  // Every entry dated 2026-12-01 09:30.
  std::tm when{};
  // tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026.
  when.tm_year = 126;
  when.tm_mon = 11;
  when.tm_mday = 1;
  when.tm_hour = 9;
  when.tm_min = 30;
  // Adapter that gives fill_dated the calls it expects and passes one fixed time with each entry,
  // so the dates do not depend on the day of the run. The bool handed to add is true for a folder.
  struct Dated {
    Trun_edisklist& c;
    std::tm t;
    void add_folder_now(const char16_t* p, uint32_t type) { c.add(type, p, 0, true, t); }
    void add_file_now(const char16_t* p, uint32_t type, uint64_t size) { c.add(type, p, size, false, t); }
    void sort_and_total(uint32_t type) { c.sort_and_total(type); }
    void set_quota(Tedisk_quota q, uint64_t mb) { c.set_quota(q, mb); }
  } dated{cache, when};
  fill_dated(dated);
}

// Shows the window over a local listing, selects an area and folder, enters a search if one is
// given, and stores what the widgets then hold in ctx.facts, where the check functions read it.
QImage render_window(shots::Context& ctx, uint32_t disk_type, const std::u16string& folder, bool may_see,
                     const QString& search) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    Trun_edisklist cache;
    fill_listing(cache);
    // The hooks outlive this window, so they are saved here and put back at the end; otherwise the
    // next shot would run with this one's rights.
    Tedisk_form_hooks saved = Tfrm_ediskform::hooks();
    Tfrm_ediskform::hooks() = Tedisk_form_hooks();
    // Only right 20 is withheld when may_see is false; every other number is granted.
    Tfrm_ediskform::hooks().has_right = [may_see](int n) { return may_see || n != 20; };
    std::unique_ptr<Tfrm_ediskform> f(create_form<Tfrm_ediskform>(nullptr, nullptr, &cache));
    f->move(40, 40);
    f->show();
    f->select_disk_type(disk_type);
    QTreeWidgetItemIterator it(f->tvw_edisklist);
    for (; *it; ++it) {
      const tag_edisk_node* e = f->entry_of(*it);
      // An empty folder selects the first node that has no listing entry, the area's top node.
      // Without a match the current item stays as it was.
      if ((e == nullptr && folder.empty()) || (e != nullptr && e->path == folder)) {
        f->tvw_edisklist->setCurrentItem(*it);
        break;
      }
    }
    // Called directly because Qt signals a current item only when it differs from the old one; the
    // file list follows the chosen node in either case.
    f->tvw_edisklistChange(nullptr);
    f->update_tree_menu();
    if (!search.isEmpty()) f->edt_search_edisk->setText(search);
    QCoreApplication::processEvents();
    QStringList nodes, rows, results;
    QTreeWidgetItemIterator all(f->tvw_edisklist);
    for (; *all; ++all) nodes << (*all)->text(0);
    for (int i = 0; i < f->lvw_filelist->topLevelItemCount(); ++i) rows << f->lvw_filelist->topLevelItem(i)->text(4);
    for (int i = 0; i < f->tvw_searchlist_edisk->topLevelItemCount(); ++i)
      results << f->tvw_searchlist_edisk->topLevelItem(i)->text(0);
    ctx.facts["nodes"] = nodes.join(QLatin1Char('|'));
    ctx.facts["rows"] = rows.join(QLatin1Char('|'));
    ctx.facts["results"] = results.join(QLatin1Char('|'));
    // 0 stands for a hidden panel, so a shown panel without results can be told from none.
    ctx.facts["panel_height"] = f->pnl_searchbg_edisk->isVisible() ? f->pnl_searchbg_edisk->height() : 0;
    ctx.facts["ratio"] = f->usage_ratio;
    // Mapped to the window's own coordinates, because check_bar looks up pixels in the grabbed
    // image of the whole window.
    const QRect bar(f->pbx_progress->mapTo(f.get(), QPoint(0, 0)), f->pbx_progress->size());
    ctx.facts["bar"] = bar;
    QImage image = f->grab().toImage();
    // The facts and the image must be taken before this. Events left by the close run while the
    // cache and the replaced hooks still exist; only then are the hooks restored.
    f->Close();
    f.release();  // freed by its close
    QCoreApplication::processEvents();
    Tfrm_ediskform::hooks() = saved;
    return image;
  });
}

// Gives an empty string on a match and one line of text otherwise, so a check can join several
// results with + and report all mismatches at once. Booleans and numbers are compared in their
// text form.
std::string expect(const shots::Context& ctx, const char* key, const QString& want) {
  const QString got = ctx.facts[key].toString();
  return got == want ? std::string()
                     : std::string(key) + " is \"" + got.toStdString() + "\", not \"" + want.toStdString() + "\"\n";
}

// The usage bar's fill: a pixel inside the filled part is not the bar's white background, one
// past it is.
std::string check_bar(const QImage& shot, const shots::Context& ctx) {
  const QRect bar = ctx.facts["bar"].toRect();
  const double ratio = ctx.facts["ratio"].toDouble();
  if (bar.width() < 40) return "the usage bar is missing\n";
  // Two pixels at each end are left out: a bar 204 wide has 200 inside, and a ratio of 0.5 gives
  // 100 filled, sampled 52 from the left edge. A ratio of 1 or more is capped at the full 200.
  const int inner = bar.width() - 4;
  const int filled = ratio >= 1 ? inner : static_cast<int>(inner * ratio);
  const int y = bar.top() + 4;
  // A fill of 4 pixels or fewer is too narrow to sample, so a nearly empty bar is checked only on
  // its empty side.
  if (filled > 4) {
    const QColor in = shot.pixelColor(bar.left() + 2 + filled / 2, y);
    if (in == QColor(Qt::white))
      return "the usage bar is not filled at " + shots::rgb_text(shot, bar.left() + 2 + filled / 2, y) + "\n";
  }
  if (filled < inner - 4) {
    const QColor out = shot.pixelColor(bar.right() - 3, y);
    if (out != QColor(Qt::white)) return "the usage bar is filled past its ratio\n";
  }
  return {};
}

QImage render_share(shots::Context& ctx) { return render_window(ctx, kDiskShared, u"\\Projects", true, {}); }
// The subfolder 2026 appears among the nodes right after its parent but not among the rows, which
// hold only the files directly in the selected folder.
std::string check_share(const QImage& shot, const shots::Context& ctx) {
  return expect(ctx, "nodes", QStringLiteral("Shared disk|Forms|Projects|2026|Handbooks")) +
         expect(ctx, "rows",
                QStringLiteral("\\Projects\\Team photo.png|\\Projects\\Budget 2026.xlsx|\\Projects\\Minutes "
                               "12-01.docx|\\Projects\\Kick-off slides.pdf")) +
         check_bar(shot, ctx);
}

QImage render_dept(shots::Context& ctx) { return render_window(ctx, kDiskDept, u"", true, {}); }
std::string check_dept(const QImage& shot, const shots::Context& ctx) {
  return expect(ctx, "nodes", QStringLiteral("Department disk|Sales|Quotes|Support")) +
         expect(ctx, "rows", QStringLiteral("\\Price list.xlsx")) + check_bar(shot, ctx);
}

QImage render_personal(shots::Context& ctx) { return render_window(ctx, kDiskPersonal, u"", true, {}); }
std::string check_personal(const QImage& shot, const shots::Context& ctx) {
  return expect(ctx, "nodes", QStringLiteral("Personal disk|Notes")) +
         expect(ctx, "rows", QStringLiteral("\\Resume.pdf|\\Holiday plan.txt")) + check_bar(shot, ctx);
}

QImage render_nopermission(shots::Context& ctx) { return render_window(ctx, kDiskPersonal, u"", false, {}); }
// With the right granted, the same selection lists two files, so empty rows show that the area is
// closed.
std::string check_nopermission(const QImage&, const shots::Context& ctx) {
  return expect(ctx, "rows", QString()) + (ctx.facts["nodes"].toString().split(QLatin1Char('|')).size() == 2
                                               ? std::string()
                                               : "the refused area shows folders\n");
}

QImage render_search(shots::Context& ctx) { return render_window(ctx, kDiskShared, u"", true, QStringLiteral("pro")); }
// The expected hits show that the search goes by the whole path and ignores case: pro finds the
// folder 2026 through its parent's name. Six hits give six row heights plus 2 pixels.
std::string check_search(const QImage&, const shots::Context& ctx) {
  return expect(ctx, "results",
                QStringLiteral("\\Projects|\\Projects\\2026|\\Projects\\Team photo.png|\\Projects\\Budget "
                               "2026.xlsx|\\Projects\\Minutes 12-01.docx|\\Projects\\Kick-off slides.pdf")) +
         expect(ctx, "panel_height", QString::number(6 * Tfrm_ediskform::kSearchRowHeight + 2));
}

QImage render_search_none(shots::Context& ctx) {
  return render_window(ctx, kDiskShared, u"", true, QStringLiteral("zebra"));
}
// The panel stays visible without hits: a hidden one would have given 0, not 80.
std::string check_search_none(const QImage&, const shots::Context& ctx) {
  return expect(ctx, "results", QString()) + expect(ctx, "panel_height", QStringLiteral("80"));
}

QImage render_progress(shots::Context& ctx, bool upload) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    auto* f = create_form<Tfrm_edisk_progress_form>(nullptr, upload, 0);
    f->move(100, 100);
    f->show();
    f->set_file_name(upload ? u"C:\\Kick-off slides.pdf" : u"\\Projects\\Budget 2026.xlsx");
    if (upload) {
      // 1200000 / 1048576 is 1.144 and 3145728 / 1048576 is 3, hence the expected label of 1.14 MB
      // out of 3.00 MB.
      f->Perform(kNotifyProgress, 1200000, 3145728);
    } else {
      f->Perform(kNotifyProgress, 482113, 482113);
    }
    // User input is held back, so stray mouse or key events cannot alter the window before it is
    // read.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    ctx.facts["name"] = f->lbl_filename->text();
    ctx.facts["label"] = f->lbl_edisk_upload_progress->text();
    ctx.facts["finished"] = f->finished;
    QImage image = f->grab().toImage();
    delete f;
    return image;
  });
}
QImage render_upload(shots::Context& ctx) { return render_progress(ctx, true); }
QImage render_download(shots::Context& ctx) { return render_progress(ctx, false); }
std::string check_upload(const QImage&, const shots::Context& ctx) {
  return expect(ctx, "name", QStringLiteral("Kick-off slides.pdf")) +
         expect(ctx, "label", QStringLiteral("1.14 MB / 3.00 MB")) + expect(ctx, "finished", QStringLiteral("false"));
}
std::string check_download(const QImage&, const shots::Context& ctx) {
  return expect(ctx, "name", QStringLiteral("Budget 2026.xlsx")) + expect(ctx, "finished", QStringLiteral("true"));
}

// Each entry ties a shot name to its render and check functions; a check reads the facts its own
// render stored, so the two must stay paired.
KV_SHOT("edisk_share", "cloud-disk window: the shared disk, a folder's files", render_share, check_share);
KV_SHOT("edisk_dept", "cloud-disk window: the department disk, its top files", render_dept, check_dept);
KV_SHOT("edisk_personal", "cloud-disk window: the personal disk nearly full", render_personal, check_personal);
KV_SHOT("edisk_nopermission", "cloud-disk window: an area the user may not see", render_nopermission,
        check_nopermission);
KV_SHOT("edisk_search", "cloud-disk window: search results under the search box", render_search, check_search);
KV_SHOT("edisk_search_none", "cloud-disk window: a search without results", render_search_none, check_search_none);
KV_SHOT("edisk_upload", "cloud-disk progress window: an upload part-way", render_upload, check_upload);
KV_SHOT("edisk_download", "cloud-disk progress window: a download finished", render_download, check_download);

}  // namespace
}  // namespace kv
