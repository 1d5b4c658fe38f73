// history_bench: the history window over a message store holding a 100,000-row conversation (and
// one of 1,000 rows and one of 10,000 rows with other colleagues). It opens the 1,000-row
// conversation and then the 100,000-row one (each: the rows counted, the first page drawn and the
// events that follow), goes to the last page of the long one, and exports the 10,000-row
// conversation to HTML.
//
// open_ms, open_1k_ms and page_ms are the thread's processor time of those steps (a busy machine
// does not inflate them; the store is read on this thread); export_10k_s is the export's wall time
// in seconds; rss_growth_kb is the peak resident size during the steps less the resident size
// before the window opened. pages_wrong counts the steps that did not show the page expected (the
// first page of 30 over every row, the last page) and export_incomplete is 1 when the exported
// file lacks the conversation's first or last message: both 0 when the window works (else the program ends
// with 1). With --small (the test's size) the conversations hold 3,010, 100 and 300 rows. Last line:
//   history_bench rows=100000 open_ms=A open_1k_ms=B page_ms=C export_10k_s=D rss_growth_kb=E
//   pages_wrong=0 export_incomplete=0
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/common/bench_cpu_time.h"
#include "bench/common/client_window_bench.h"
#include "client/conversation/history/shots/history_world.h"

namespace {

using kv_bench::thread_cpu_ms;

long status_kb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) == 0) kb = std::strtol(line + n, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

// Starts the peak resident size again from the present one.
void reset_peak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

void write_conversation(kv::HistoryWorld& world, uint32_t peer, int rows) {
  kv::Tsql_transaction tx(world.store.db());
  for (int i = 0; i < rows; ++i) {
    const bool mine = i % 2 == 0;
    world.add_message(mine ? kv::HistoryWorld::kMe : peer, mine ? peer : kv::HistoryWorld::kMe, kv::kMsgPersonal,
                      "Message " + std::to_string(i) + ": the draft /dm is ready, notes on www.example.com/notes/" +
                          std::to_string(i),
                      "2026-12-01 09:30:00");
  }
  tx.commit();
}

}  // namespace

int main(int argc, char** argv) {
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const int long_rows = small ? 3010 : 100000;
  const int short_rows = small ? 100 : 1000;
  const int export_rows = small ? 300 : 10000;
  kv_bench::ClientWindowBench<kv::HistoryWorld> bench("history_bench", argc, argv);
  if (!bench.store_open()) return 1;
  kv::HistoryWorld& world = bench.world();
  const kvtest::TempDir& dir = bench.dir();
  int rc = 0;
  int pages_wrong = 0, export_incomplete = 0;
  {  // the window goes before the world
    write_conversation(world, 2, long_rows);
    write_conversation(world, 3, short_rows);
    write_conversation(world, 4, export_rows);

    const long rss_before = status_kb("VmRSS:");
    reset_peak();
    std::unique_ptr<kv::Tfrm_historymessageform> w(world.open_window());
    w->resize(780, 560);
    w->show();
    QApplication::processEvents();

    double t = thread_cpu_ms();
    w->select_user_node(3);
    QApplication::processEvents();
    const double open_1k_ms = thread_cpu_ms() - t;

    t = thread_cpu_ms();
    w->select_user_node(2);
    QApplication::processEvents();
    const double open_ms = thread_cpu_ms() - t;
    if (w->row_count() != static_cast<uint64_t>(long_rows) || w->page_messages().size() != 30u) {
      std::fprintf(stderr, "history_bench: the long conversation did not open on a page of 30\n");
      ++pages_wrong;
      rc = 1;
    }

    t = thread_cpu_ms();
    w->Perform(kv::KVM_PAGE_LAST);
    QApplication::processEvents();
    const double page_ms = thread_cpu_ms() - t;
    const size_t last_page_rows = long_rows % 30 != 0 ? long_rows % 30 : 30;
    if (w->page() != (long_rows + 29) / 30 || w->page_messages().size() != last_page_rows) {
      std::fprintf(stderr, "history_bench: the last page is not the one expected\n");
      ++pages_wrong;
      rc = 1;
    }

    w->select_user_node(4);
    QApplication::processEvents();
    const std::string out = dir.file("export");
    QDir().mkpath(QString::fromStdString(out));
    bench.dialogs.next_path = QString::fromStdString(out + "/conversation.html");
    QElapsedTimer clock;
    clock.start();
    w->export_messages();
    const double export_s = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    QFile exported(QString::fromStdString(out + "/conversation.html"));
    const QByteArray html = exported.open(QIODevice::ReadOnly) ? exported.readAll() : QByteArray();
    if (!html.contains("Message 0:") ||
        !html.contains(QByteArray("Message ") + QByteArray::number(export_rows - 1) + ":")) {
      std::fprintf(stderr, "history_bench: the export does not hold the first and the last message\n");
      export_incomplete = 1;
      rc = 1;
    }
    const long rss_growth = status_kb("VmHWM:") - rss_before;

    std::printf(
        "history_bench rows=%d open_ms=%.1f open_1k_ms=%.1f page_ms=%.1f export_10k_s=%.2f rss_growth_kb=%ld "
        "pages_wrong=%d export_incomplete=%d\n",
        long_rows, open_ms, open_1k_ms, page_ms, export_s, rss_growth, pages_wrong, export_incomplete);
  }
  return rc;
}
