// Window handles and numbered messages: posting from workers, sending across threads, dead
// handles, large message numbers, the quitting state, payloads owned by their message, sends
// that give way to a joining thread, the local channel between processes, typed numbers that
// refuse a wrong parameter, and forward(), which hands a message on whole.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/local_channel.h"
#include "client/platform/messages.h"
#include "client/platform/number_rows.h"
#include "client/platform/tests/test_app.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

std::atomic<int> g_payloads_alive{0};
std::atomic<int> g_payloads_freed{0};

struct Payload {
  explicit Payload(int n) : seq(n) { ++g_payloads_alive; }
  ~Payload() {
    --g_payloads_alive;
    ++g_payloads_freed;
  }
  int seq;
};

constexpr UINT kPayloadMsg = 2069;

// A window that records what it receives, frees payloads and answers sends with wParam * 2.
class RecordingWindow : public TMsgWindow {
 public:
  std::vector<UINT> numbers;
  int next_seq = 0;
  int out_of_order = 0;
  int handled = 0;

 protected:
  void WndProc(TMessage& m) override {
    ++handled;
    numbers.push_back(m.Msg);
    if (m.Msg == kPayloadMsg) {
      auto* p = reinterpret_cast<Payload*>(m.WParam);
      if (p->seq != next_seq) ++out_of_order;
      ++next_seq;
      delete p;  // the receiver frees the record
      return;
    }
    m.Result = static_cast<LRESULT>(m.WParam) * 2;
  }
};

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    set_ui_quitting(false);
  }
  void TearDown() override { set_ui_quitting(false); }
};

TEST_F(MessagesTest, WorkerPostsTenThousandPayloadsHandledInOrderAndFreedOnce) {
  g_payloads_freed = 0;
  RecordingWindow win;
  const int kCount = 10000;
  std::atomic<int> failed_posts{0};
  std::thread worker([&] {
    for (int i = 0; i < kCount; ++i) {
      auto* p = new Payload(i);
      if (!PostMessage(win.Handle(), kPayloadMsg, reinterpret_cast<WPARAM>(p), 0)) {
        delete p;
        ++failed_posts;
      }
    }
  });
  ASSERT_TRUE(kv_test::pump_until([&] { return win.next_seq == kCount; }, 20000));
  worker.join();
  EXPECT_EQ(failed_posts.load(), 0);
  EXPECT_EQ(win.out_of_order, 0);
  EXPECT_EQ(g_payloads_freed.load(), kCount);
  EXPECT_EQ(g_payloads_alive.load(), 0);
}

struct HandleRow {
  const char* name;
  int kind;  // 0 live, 1 destroyed, 2 zero, 3 never issued
  bool post_ok;
};

TEST_F(MessagesTest, PostAndSendByHandleKind) {
  const HandleRow rows[] = {
      {"live window", 0, true},
      {"destroyed window", 1, false},
      {"zero handle", 2, false},
      {"never issued", 3, false},
  };
  for (const HandleRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto live = std::make_unique<RecordingWindow>();
    HWND h = live->Handle();
    if (row.kind == 1) live.reset();
    if (row.kind == 2) h = 0;
    if (row.kind == 3) h = 0xFFFFFFF0u;
    auto* payload = new Payload(0);
    bool posted = PostMessage(h, 4000, reinterpret_cast<WPARAM>(payload), 0);
    EXPECT_EQ(posted, row.post_ok);
    EXPECT_EQ(IsWindow(h), row.post_ok);
    EXPECT_EQ(SendMessage(h, 4001, 21, 0), row.post_ok ? 42 : 0);
    if (!posted) delete payload;  // a failed post leaves the payload with the sender
    if (posted) {
      ASSERT_TRUE(kv_test::pump_until([&] { return live->handled >= 2; }));
      delete payload;
    }
  }
}

TEST_F(MessagesTest, HandlesAreNeverReused) {
  std::vector<HWND> seen;
  for (int i = 0; i < 50; ++i) {
    RecordingWindow w;
    seen.push_back(w.Handle());
  }
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
}

struct SendRow {
  const char* name;
  bool from_worker;
  UINT msg;
  WPARAM wparam;
  LRESULT expect;
};

TEST_F(MessagesTest, SendReturnsTheHandlersResult) {
  const SendRow rows[] = {
      {"same thread", false, 2024, 5, 10},
      {"worker", true, 2024, 7, 14},
      {"worker, number above 65535", true, 92847, 100, 200},
      {"same thread, number above 65535", false, 92847, 1, 2},
  };
  for (const SendRow& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingWindow win;
    if (!row.from_worker) {
      EXPECT_EQ(SendMessage(win.Handle(), row.msg, row.wparam, 0), row.expect);
    } else {
      auto fut = std::async(std::launch::async,
                            [&] { return SendMessage(win.Handle(), row.msg, row.wparam, 0); });
      ASSERT_TRUE(kv_test::pump_until(
          [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
      EXPECT_EQ(fut.get(), row.expect);
    }
    ASSERT_EQ(win.numbers.size(), 1u);
    EXPECT_EQ(win.numbers[0], row.msg);
  }
}

TEST_F(MessagesTest, MessageAboveSixteenBitsArrivesByPost) {
  RecordingWindow win;
  std::thread worker([&] { PostMessage(win.Handle(), 92847, 3, 0); });
  worker.join();
  ASSERT_TRUE(kv_test::pump_until([&] { return !win.numbers.empty(); }));
  EXPECT_EQ(win.numbers[0], 92847u);
}

struct QuitRow {
  const char* name;
  bool quit_before_send;  // quitting already set, or set while the worker waits
};

TEST_F(MessagesTest, SendFromWorkerReturnsAtOnceWhileQuitting) {
  const QuitRow rows[] = {{"already quitting", true}, {"quit while waiting", false}};
  for (const QuitRow& row : rows) {
    SCOPED_TRACE(row.name);
    set_ui_quitting(false);
    RecordingWindow win;
    if (row.quit_before_send) set_ui_quitting(true);
    std::atomic<bool> entered{false};
    auto fut = std::async(std::launch::async, [&] {
      entered = true;
      return SendMessage(win.Handle(), 2024, 9, 0);
    });
    if (!row.quit_before_send) {
      while (!entered.load()) std::this_thread::yield();
      ui_quit();  // no events are processed here: the worker must not stay blocked
    }
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(fut.get(), 0);
    // A send dropped by the quit never runs later.
    QCoreApplication::processEvents();
    EXPECT_EQ(win.handled, 0);
  }
}

TEST_F(MessagesTest, SenderWaitingOnAWindowThatIsDestroyedReturnsZero) {
  auto win = std::make_unique<RecordingWindow>();
  HWND h = win->Handle();
  std::atomic<bool> entered{false};
  auto fut = std::async(std::launch::async, [&] {
    entered = true;
    return SendMessage(h, 2024, 9, 0);
  });
  while (!entered.load()) std::this_thread::yield();
  // Let the send be queued, then destroy the window before its queue runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  win.reset();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fut.get(), 0);
}

struct ChannelRow {
  const char* name;
  UINT msg;
  int64_t wparam;
  bool delivered;
};

// The local channel between instances: allowed numbers reach the window, others are dropped,
// and the reply handle carries an answer back to the asker.
TEST_F(MessagesTest, LocalChannelCarriesAllowedMessagesAndReplies) {
  const kvtest::TempDir temp_folder_dir("kvchan");
  const std::string& temp_folder = temp_folder_dir.path();
  ASSERT_FALSE(temp_folder.empty());
  const char* tmpl = temp_folder.c_str();
  qputenv("XDG_RUNTIME_DIR", tmpl);

  class Answering : public TMsgWindow {
   public:
    std::vector<TMessage> got;

   protected:
    void WndProc(TMessage& m) override {
      got.push_back(m);
      if (m.Msg == local_channel_message(7824) && m.WParam != 0) {
        SendMessage(static_cast<HWND>(m.WParam), 92847, 77, 0);
      }
    }
  } win;
  LocalChannelServer server;
  ASSERT_TRUE(server.start("test", win.Handle(), {9912, 7824}));
  LocalChannelServer second;
  EXPECT_FALSE(second.start("test", win.Handle(), {9912}));  // one listener per name

  const ChannelRow rows[] = {
      {"allowed plain number", 9912, 5, true},
      {"not on the allow-list", 2069, 0x1234, false},
      {"a number of the channel's own range", local_channel_message(9912), 6, false},
  };
  for (const ChannelRow& row : rows) {
    SCOPED_TRACE(row.name);
    win.got.clear();
    ASSERT_TRUE(send_local_message("test", LocalFrame{row.msg, row.wparam, 0}, false, 0, nullptr));
    // A following allowed frame marks the end of what this row can deliver.
    ASSERT_TRUE(send_local_message("test", LocalFrame{9912, -2, 0}, false, 0, nullptr));
    ASSERT_TRUE(kv_test::pump_until(
        [&] { return !win.got.empty() && win.got.back().WParam == static_cast<WPARAM>(-2); }));
    EXPECT_EQ(win.got.size(), row.delivered ? 2u : 1u);
    // A frame arrives under the channel's number for it, never under an in-process number.
    if (row.delivered) {
      EXPECT_EQ(win.got[0].Msg, local_channel_message(row.msg));
    }
    for (const TMessage& m : win.got) EXPECT_GE(m.Msg, kLocalChannelFirst);
  }

  LocalFrame reply;
  auto fut = std::async(std::launch::async, [&] {
    return send_local_message("test", LocalFrame{7824, kLocalReplyHandle, 0}, true, 10000, &reply);
  });
  ASSERT_TRUE(kv_test::pump_until(
      [&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  ASSERT_TRUE(fut.get());
  EXPECT_EQ(reply.msg, 92847u);
  EXPECT_EQ(reply.wparam, 77);
  server.stop();
  std::string dir = std::string(tmpl) + "/korvu";
  ::rmdir(dir.c_str());
  ::rmdir(tmpl);
}

// A peer that asks and then stops reading never holds up the thread that answers: the answers
// are written without waiting, and the peer is dropped once too many wait.
TEST_F(MessagesTest, LocalChannelRepliesNeverBlockTheSender) {
  const kvtest::TempDir temp_folder_dir("kvchan");
  const std::string& temp_folder = temp_folder_dir.path();
  ASSERT_FALSE(temp_folder.empty());
  const char* tmpl = temp_folder.c_str();
  qputenv("XDG_RUNTIME_DIR", tmpl);
  class Asked : public TMsgWindow {
   public:
    HWND reply = 0;

   protected:
    void WndProc(TMessage& m) override {
      if (m.Msg == local_channel_message(7824)) reply = static_cast<HWND>(m.WParam);
    }
  } win;
  LocalChannelServer server;
  ASSERT_TRUE(server.start("quiet", win.Handle(), {7824}));
  // The peer: connects, asks for a reply handle, and reads nothing.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = local_channel_path("quiet");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  uint8_t frame[20] = {};
  frame[0] = 7824 & 0xFF;
  frame[1] = 7824 >> 8;
  std::memset(frame + 4, 0xFF, 8);  // wParam -1: the reply handle
  ASSERT_EQ(::send(peer, frame, sizeof frame, 0), static_cast<ssize_t>(sizeof frame));
  ASSERT_TRUE(kv_test::pump_until([&] { return win.reply != 0; }));
  // Far more answers than the socket holds, from a thread the test can wait for.
  auto answers = std::async(std::launch::async, [&] {
    int sent = 0;
    for (int i = 0; i < 200000 && IsWindow(win.reply); ++i) sent += SendMessage(win.reply, 92847, i, 0) != 0;
    return sent;
  });
  const bool returned = answers.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::close(peer);  // lets a blocked sender go, so the test ends either way
  EXPECT_TRUE(returned) << "the answering thread blocked on a peer that does not read";
  answers.get();
  EXPECT_FALSE(IsWindow(win.reply));  // the peer that let answers pile up was dropped
  server.stop();
  std::string dir = std::string(tmpl) + "/korvu";
  ::rmdir(dir.c_str());
  ::rmdir(tmpl);
}

// Payloads posted with a message belong to it: the handler may take one over; one not taken, one
// of a message never delivered (the window went away) and one of a failed post are all freed.
TEST_F(MessagesTest, PostedPayloadsAreOwnedByTheirMessage) {
  struct Row {
    const char* name;
    bool take;          // the handler takes the payload over
    bool destroy_first;  // the window is destroyed before the message is handled
    bool dead_handle;    // posted to a handle that is gone
  };
  const Row rows[] = {{"taken by the handler", true, false, false},
                      {"left by the handler", false, false, false},
                      {"window destroyed before delivery", false, true, false},
                      {"post to a dead handle", false, false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_payloads_alive = 0;
    class Taker : public TMsgWindow {
     public:
      bool take = false;
      int seen = 0;
      std::unique_ptr<Payload> kept;

     protected:
      void WndProc(TMessage& m) override {
        ++seen;
        EXPECT_EQ(m.WParam, reinterpret_cast<WPARAM>(m.Payload ? m.Payload->get() : nullptr));
        EXPECT_EQ(take_payload<int>(m), nullptr);  // another type is not handed out
        if (take) kept = take_payload<Payload>(m);
      }
    };
    auto win = std::make_unique<Taker>();
    win->take = row.take;
    HWND h = win->Handle();
    if (row.dead_handle) win.reset();
    std::thread worker([&] { EXPECT_EQ(PostObject(h, kPayloadMsg, std::make_unique<Payload>(1)), !row.dead_handle); });
    worker.join();
    if (row.destroy_first) win.reset();
    QCoreApplication::processEvents();
    if (win) {
      EXPECT_EQ(win->seen, 1);
      EXPECT_EQ(g_payloads_alive.load(), row.take ? 1 : 0);
      win.reset();
    }
    EXPECT_EQ(g_payloads_alive.load(), 0);
  }
}

// A typed number refuses the plain calls and parameters of another type, at compile time.
template <class M>
concept PlainPostable = requires(M m) {
  PostMessage(HWND{}, m, WPARAM{}, LPARAM{});
};
template <class M>
concept PlainSendable = requires(M m) {
  SendMessage(HWND{}, m, WPARAM{}, LPARAM{});
};
template <class M, class W>
concept PostableWith = requires(M m, W w) {
  m.post(HWND{}, w);
};
constexpr TMessageOf<3001, uint32_t> kUserGone;
constexpr TMessageOf<3002, const std::string*, TNoArg, TMessageWay::kSendOnly> kPathDuringCall;
static_assert(!PlainPostable<decltype(kUserGone)> && !PlainSendable<decltype(kUserGone)>);
static_assert(PlainPostable<UINT>);
static_assert(PostableWith<decltype(kUserGone), uint32_t>);
static_assert(!PostableWith<decltype(kUserGone), const std::string*>);
static_assert(!PostableWith<decltype(kPathDuringCall), const std::string*>);  // send-only
static_assert(same_shape(kUserGone, TMessageOf<3003, uint32_t>{}));
static_assert(!same_shape(kUserGone, TMessageOf<3003, uint32_t, uint32_t>{}));

// forward() hands the message being handled on to another window: the same number and
// parameters, the payload moving along on a post and read in place during a send; a post to a gone
// window frees the payload at once.
constexpr TMessageOf<3010, uint32_t, TOwned<Payload>, TMessageWay::kPostOnly> kCarried;

TEST_F(MessagesTest, ForwardHandsTheMessageOnWhole) {
  struct Row {
    const char* what;
    TForward way;
    bool next_takes;  // the next window takes the payload over
    bool next_gone;   // the next window is gone before the forward
    bool forwarded;   // what forward() answers
    int alive_after;  // payloads alive once both windows handled it (the taken one kept)
  };
  const Row rows[] = {
      {"posted on, taken by the next window", TForward::kPost, true, false, true, 1},
      {"posted on, left by the next window: freed after it", TForward::kPost, false, false, true, 0},
      {"posted on to a gone window: freed at once", TForward::kPost, false, true, false, 0},
      {"sent on: read in place during the call", TForward::kSend, false, false, true, 0},
      {"sent on to a gone window: nothing ran", TForward::kSend, false, true, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_payloads_alive = 0;
    class Next : public TMsgWindow {
     public:
      bool take = false;
      int seen = 0;
      UINT number = 0;
      uint32_t id = 0;
      int seq = -1;
      std::unique_ptr<Payload> kept;

     protected:
      void WndProc(TMessage& m) override {
        ++seen;
        number = m.Msg;
        id = kCarried.wparam(m);
        if (const Payload* p = kCarried.lparam(m)) seq = p->seq;
        if (take) kept = kCarried.take_lparam(m);
        m.Result = 77;
      }
    };
    class Relay : public TMsgWindow {
     public:
      HWND next = 0;
      TForward way = TForward::kPost;
      bool forwarded = false;
      LRESULT result = 0;
      int alive_after_forward = -1;

     protected:
      void WndProc(TMessage& m) override {
        forwarded = forward(next, m, way);
        result = m.Result;
        alive_after_forward = g_payloads_alive.load();
      }
    };
    auto next = std::make_unique<Next>();
    next->take = row.next_takes;
    Relay relay;
    relay.next = next->Handle();
    relay.way = row.way;
    if (row.next_gone) next.reset();
    ASSERT_TRUE(kCarried.post(relay.Handle(), 42, std::make_unique<Payload>(5)));
    ASSERT_TRUE(kv_test::pump_until([&] { return relay.alive_after_forward >= 0; }));
    EXPECT_EQ(relay.forwarded, row.forwarded);
    if (row.next_gone) {
      // A post that went nowhere freed the payload; a send leaves it with the relay's message.
      EXPECT_EQ(relay.alive_after_forward, row.way == TForward::kPost ? 0 : 1);
    } else {
      if (row.way == TForward::kPost) ASSERT_TRUE(kv_test::pump_until([&] { return next->seen == 1; }));
      EXPECT_EQ(next->seen, 1);
      EXPECT_EQ(next->number, kCarried.number);
      EXPECT_EQ(next->id, 42u);
      EXPECT_EQ(next->seq, 5);
      if (row.way == TForward::kSend) EXPECT_EQ(relay.result, 77);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(g_payloads_alive.load(), row.alive_after);
    next.reset();
    EXPECT_EQ(g_payloads_alive.load(), 0);
  }
}

// A thread about to join others opens a TSendBreak: a thread blocked sending to one of its
// windows gives up, so the join cannot wait on a thread that waits on it.
TEST_F(MessagesTest, SendGivesWayToAThreadThatJoins) {
  RecordingWindow win;
  std::atomic<bool> entered{false};
  std::thread sender([&] {
    entered = true;
    EXPECT_EQ(SendMessage(win.Handle(), 2024, 9, 0), 0);
  });
  while (!entered.load()) std::this_thread::yield();
  {
    TSendBreak joining;
    sender.join();  // no events are handled here: only the break lets the sender go
    // New sends from other threads give way too while it is open.
    auto later = std::async(std::launch::async, [&] { return SendMessage(win.Handle(), 2024, 1, 0); });
    EXPECT_EQ(later.get(), 0);
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(win.handled, 0);  // the given-up sends never run
  // Without a break the send is answered.
  auto answered = std::async(std::launch::async, [&] { return SendMessage(win.Handle(), 2024, 4, 0); });
  ASSERT_TRUE(kv_test::pump_until([&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(answered.get(), 8);
}

TEST_F(MessagesTest, SendWithATimeOutGivesUpAHandlerThatDidNotStart) {
  RecordingWindow win;
  LRESULT result = 5;
  auto late = std::async(std::launch::async, [&] { return SendMessageTimeout(win.Handle(), 2024, 3, 0, 50, &result); });
  EXPECT_FALSE(late.get());  // nobody handled events meanwhile
  EXPECT_EQ(result, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(win.handled, 0);
  auto on_time = std::async(std::launch::async, [&] { return SendMessageTimeout(win.Handle(), 2024, 3, 0, 20000, &result); });
  ASSERT_TRUE(kv_test::pump_until([&] { return on_time.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(on_time.get());
  EXPECT_EQ(result, 6);
}

// A free-threaded window runs outside the registry's lock: it may post to itself, make and
// remove windows, and unregister itself while handling a message.
TEST_F(MessagesTest, FreeThreadedWindowMayUseTheRegistryWhileHandling) {
  struct Sink : MessageSink {
    HWND self = 0;
    int depth = 0;
    int handled = 0;
    void deliver_message(TMessage& m) override {
      ++handled;
      if (m.Msg == 1 && depth++ < 3) PostMessage(self, 1, 0, 0);  // re-entrant post
      if (m.Msg == 2) {
        RecordingWindow other;  // a window made and destroyed inside the handler
        m.Result = IsWindow(other.Handle()) ? 1 : 0;
      }
      if (m.Msg == 3) window_registry().unregister_window(self);
    }
  } sink;
  sink.self = window_registry().register_window(&sink, nullptr);
  std::thread worker([&] {
    EXPECT_TRUE(PostMessage(sink.self, 1, 0, 0));
    EXPECT_EQ(SendMessage(sink.self, 2, 0, 0), 1);
    EXPECT_TRUE(PostMessage(sink.self, 3, 0, 0));
  });
  worker.join();
  EXPECT_EQ(sink.handled, 6);
  EXPECT_FALSE(IsWindow(sink.self));
}

// A table of number rows finds each row by its number and nothing for a number it lacks; a table
// that names a number twice stops the program at its first lookup, naming both rows.
TEST(NumberRows, EachNumberFindsItsRowAndADoubledNumberStopsTheProgram) {
  enum class Step : uint8_t { kOwn, kThenBase };
  using Row = tag_number_row<Step, int>;
  static const Row kRows[] = {
      {7, Step::kOwn, 70, "seven"},
      {8, Step::kThenBase, 80, "eight"},
      {1024, Step::kOwn, 10240, "a high number"},
  };
  const Tnumber_index<Row> index(kRows, "test table");
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(index.find(r.number), &r);
  }
  EXPECT_EQ(index.find(9), nullptr);
  EXPECT_EQ(index.find(0), nullptr);
  static const Row kDoubled[] = {
      {7, Step::kOwn, 70, "seven"},
      {8, Step::kOwn, 80, "eight"},
      {7, Step::kThenBase, 71, "seven again"},
  };
  EXPECT_DEATH({ const Tnumber_index<Row> doubled(kDoubled, "test table"); },
               "test table: command 7 has two rows \\(seven; seven again\\)");
}

}  // namespace
}  // namespace kv
