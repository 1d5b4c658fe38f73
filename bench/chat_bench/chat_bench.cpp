// chat_bench: the chat window over a message store holding a 100,000-row conversation with one
// colleague. 1,000 messages of that colleague arrive one after the other: each is stored and
// handed to the message dispatcher, which shows it in the open one-to-one window (the rows already
// there are read, none is unread). Then the window's recent history is asked for its last 15
// messages, which clears the view and reads them from the 100,000 rows.
//
// deliver_ms is the wall time of the 1,000 arrivals (store, dispatch, the window's drawing of each
// and the events that follow); recent15_ms is the median wall time of five recent-history reads.
// shown is the number of arrivals the window shows (all of them when it works), recent_wrong the
// reads that did not show 15 rows (0 when it works); else the program ends with 1. With --small (the test's
// size) the store holds 2,000 rows and 50 messages arrive. Last line:
//   chat_bench messages=1000 deliver_ms=A recent15_ms=B shown=1000 recent_wrong=0
#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/bench_cpu_time.h"
#include "bench/common/client_window_bench.h"
#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/shots/chat_world.h"
#include "client/store/sqlite3_db.h"

namespace {

constexpr uint32_t kPeer = 2;

// The main window's part in a dispatch: nothing is in front, no tray, no pop-ups, no sounds.
class QuietHost : public kv::IDispatcherHost {
 public:
  kv::HWND main_handle() override { return 0; }
  QWidget* main_form() override { return nullptr; }
  void blink_tray(uint32_t, int32_t) override {}
  QWidget* foreground_window() override { return nullptr; }
  void show_popup(uint32_t, uint32_t, const QString&, uint32_t) override {}
  void play_wave(const std::u16string&) override {}
  void open_join_dialog(const kv::tag_db_message&) override {}
  void open_history(const kv::tag_db_message*, int) override {}
};

kv::tag_db_message record(uint32_t from, uint32_t to, const std::string& text, bool shown) {
  kv::tag_db_message r;
  std::memset(&r, 0, sizeof r);
  r.sendid = from;
  r.recvid = to;
  r.type = kv::kMsgPersonal;
  r.showed = shown ? 1 : 0;
  std::strncpy(r.time, "2026-12-14 09:30:00", sizeof r.time - 1);
  std::strncpy(r.message, text.c_str(), sizeof r.message - 1);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const int stored_rows = small ? 2000 : 100000;
  const int messages = small ? 50 : 1000;
  kv_bench::ClientWindowBench<kv::ChatWorld> bench("chat_bench", argc, argv);
  if (!bench.store_open()) return 1;
  kv::ChatWorld& world = bench.world();
  int rc = 0;
  {  // the window and the dispatcher go before the world
    {
      kv::Tsql_transaction tx(world.store.db());
      for (int i = 0; i < stored_rows; ++i) {
        const bool mine = i % 2 == 0;
        kv::tag_db_message r = record(mine ? kv::ChatWorld::kMe : kPeer, mine ? kPeer : kv::ChatWorld::kMe,
                                      "Earlier message " + std::to_string(i) + ": the draft is ready", true);
        world.store.insert(&r, kv::kPartMessages);
      }
      tx.commit();
    }
    QuietHost host;
    kv::Tfun_message_dispatcher dispatcher(&host);
    dispatcher.send_record = [](const kv::tag_db_message&) { return true; };
    kv::Tfrm_messageform* w = dispatcher.open_chat_window(kPeer, 0, false);
    if (w == nullptr) {
      std::fprintf(stderr, "chat_bench: the chat window did not open\n");
      return 1;
    }
    w->show();
    QApplication::processEvents();

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < messages; ++i) {
      kv::tag_db_message r =
          record(kPeer, kv::ChatWorld::kMe, "Message " + std::to_string(i) + ": figures for week " +
                                                std::to_string(i % 52) + " are in the shared folder /dm",
                 false);
      world.store.insert(&r, kv::kPartMessages);
      dispatcher.deliver(r, false, true);
      QApplication::processEvents();
    }
    const double deliver_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    const size_t shown_messages = w->received_records().size();
    if (shown_messages != static_cast<size_t>(messages)) {
      std::fprintf(stderr, "chat_bench: the window showed %zu of %d messages\n", shown_messages, messages);
      rc = 1;
    }

    std::vector<double> reads;
    int recent_wrong = 0;
    for (int round = 0; round < 5; ++round) {
      clock.restart();
      const int shown = w->show_recent_history(15);
      QApplication::processEvents();
      reads.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
      if (shown != 15) {
        std::fprintf(stderr, "chat_bench: the recent history showed %d rows, not 15\n", shown);
        ++recent_wrong;
        rc = 1;
      }
    }
    const double recent15_ms = kv_bench::median(reads);
    std::printf("chat_bench messages=%d deliver_ms=%.0f recent15_ms=%.1f shown=%zu recent_wrong=%d\n", messages,
                deliver_ms, recent15_ms, shown_messages, recent_wrong);
  }
  return rc;
}
