// chat_memory_bench: the resident memory of the real client program signed in to the whole system
// of scripts/stack, read from the process's status (VmRSS) once it settled: after the sign-in,
// with ten chat windows open (ten colleagues' rows of the contact tree double-clicked, as a user
// opens them) and after the ten closed again.
//
//   chat_memory_bench [--windows N (10, at most 10)]
// Last line: "chat_memory_bench signed_in_mb=S ten_open_mb=T closed_mb=C per_window_mb=W
// returned_pct=R windows=N left_open=L" (R: how much of what the windows took closing gave back;
// ten_open_mb is with the N windows open; L: chat windows still shown after they were closed).
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "bench/common/bench_reaper.h"
#include "platform/paths.h"
#include "tests/e2e/dialog_road.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace {

using namespace kv;

constexpr int kMostWindows = 10;
const QString kChat = QStringLiteral("Tfrm_messageform");
const QString kTree = QStringLiteral("tvw_mainlist");

// The resident size of the process in KiB (0 when it cannot be read).
long resident_kib(qint64 pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The resident size once two readings a second apart differ by less than 1 % (at most 30 s).
long settled_kib(Client& c) {
  long last = resident_kib(c->pid());
  for (int i = 0; i < 30; ++i) {
    (void)c->wait_until([] { return false; }, 1000);  // the program's own second of work
    const long now = resident_kib(c->pid());
    if (now > 0 && last > 0 && std::labs(now - last) * 100 < last) return now;
    last = now;
  }
  return last;
}

// Opens every department of the contact tree, as clicks on their rows do.
void open_departments(Client& c) {
  for (int pass = 0; pass < 50; ++pass) {
    const QJsonArray rows = c->control().rows(kMain, kTree);
    int closed = -1;
    for (int i = 0; i < rows.size() && closed < 0; ++i) {
      const QJsonObject r = rows[i].toObject();
      if (r.value(QStringLiteral("what")).toString().contains(QLatin1Char('(')) &&
          !r.value(QStringLiteral("what")).toString().contains(QStringLiteral(" [")) &&
          !r.value(QStringLiteral("expanded")).toBool() && r.value(QStringLiteral("visible")).toBool())
        closed = i;
    }
    if (closed < 0 || !c->control().click_row(kMain, kTree, closed)) return;
    c->wait_until(
        [&] { return c->control().rows(kMain, kTree)[closed].toObject().value(QStringLiteral("expanded")).toBool(); });
  }
}

// Double-clicks colleagues' rows until `wanted` chat windows show; the number that showed.
int open_chats(Client& c, int wanted) {
  std::set<QString> tried;
  int open = dialog::windows_of(c, kChat);
  for (int attempt = 0; attempt < 100 && open < wanted; ++attempt) {
    const QJsonArray rows = c->control().rows(kMain, kTree);
    int row = -1;
    for (int i = 0; i < rows.size() && row < 0; ++i) {
      const QJsonObject r = rows[i].toObject();
      const QString what = r.value(QStringLiteral("what")).toString();
      if (what.contains(QStringLiteral(" [")) && r.value(QStringLiteral("visible")).toBool() &&
          tried.insert(what.left(what.indexOf(QStringLiteral(" [")))).second)
        row = i;
    }
    if (row < 0) break;
    if (!c->control().click_row(kMain, kTree, row, QStringLiteral("double"))) continue;
    // The own row opens the own card instead: it is closed and the next row taken.
    if (!c->wait_until([&] { return dialog::windows_of(c, kChat) > open; }, 5000)) {
      const QString card = QStringLiteral("Tfrm_informationform");
      if (dialog::windows_of(c, card) > 0) (void)c->control().close(card);
      continue;
    }
    open = dialog::windows_of(c, kChat);
  }
  return open;
}

}  // namespace

int main(int argc, char** argv) {
  int windows = kMostWindows;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--windows" && i + 1 < argc) {
      windows = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: chat_memory_bench [--windows N (1-%d)]\n", kMostWindows);
      return 2;
    }
  }
  if (windows < 1 || windows > kMostWindows) {
    std::fprintf(stderr, "usage: chat_memory_bench [--windows N (1-%d)]\n", kMostWindows);
    return 2;
  }
  app();
  // The stack's programs and the client come from this build.
  ::setenv("KORVU_BUILD_DIR", dir_name(dir_name(module_path())).c_str(), 0);
  kvstack::Stack stack;
  QTemporaryDir folder;
  if (!stack.up() || stack.accounts().empty() || !folder.isValid()) {
    std::fprintf(stderr, "chat_memory_bench: the system did not come up\n");
    return 1;
  }
  // However the run ends, the client program ends and its folder goes (the stack's watchdog stops
  // the installation).
  const int folder_at_end = kvbench::at_end_run("rm -rf " + kvbench::shell_quote(folder.path().toStdString()));
  int client_at_end = -1;
  ControlledClient::started_hook() = [&](qint64 pid) { client_at_end = kvbench::at_end_kill(static_cast<pid_t>(pid)); };
  Client c(folder.path(), stack.port("port_run"));
  if (!c->start() || !sign_in(c, QString::fromStdString(stack.accounts()[0].first),
                              QString::fromStdString(stack.accounts()[0].second))) {
    std::fprintf(stderr, "chat_memory_bench: no sign-in: %s\n", c->errors().toStdString().c_str());
    return 1;
  }
  open_departments(c);
  const long signed_in = settled_kib(c);
  const int opened = open_chats(c, windows);
  if (opened != windows) {
    std::fprintf(stderr, "chat_memory_bench: %d chat windows opened, not %d\n", opened, windows);
    return 1;
  }
  const long ten = settled_kib(c);
  while (dialog::windows_of(c, kChat) > 0) {
    if (!c->control().close(kChat)) break;
    c->wait_until([&] { return dialog::windows_of(c, kChat) < opened; }, 5000);
  }
  const long closed = settled_kib(c);
  const int left_open = dialog::windows_of(c, kChat);
  c->stop();
  kvbench::at_end_forget(client_at_end);
  kvbench::at_end_forget(folder_at_end);
  const double took = static_cast<double>(ten - signed_in);
  if (signed_in <= 0 || ten <= 0 || closed <= 0) {
    std::fprintf(stderr, "chat_memory_bench: the program's resident size could not be read\n");
    return 1;
  }
  std::printf(
      "chat_memory_bench signed_in_mb=%.1f ten_open_mb=%.1f closed_mb=%.1f per_window_mb=%.2f returned_pct=%.0f "
      "windows=%d left_open=%d\n",
      signed_in / 1024.0, ten / 1024.0, closed / 1024.0, took / 1024.0 / windows,
      took > 0 ? 100.0 * static_cast<double>(ten - closed) / took : 100.0, windows, left_open);
  std::fflush(stdout);
  return 0;
}
