// The network test against a small status server on loopback: the report lines and the light
// for each way a test ends, the cached address before the host name, a second test starting over,
// and closing during a test ending its connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QPointer>

#include <atomic>
#include <cstring>
#include <thread>

#include "client/foundation/langres.h"
#include "client/foundation/netsetting.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/shell/testnet_form.h"
#include "client/shell/tests/source_look.h"
#include "client/skin/skinres.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/tcp_socket.h"
#include "testkit/loopback.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Expected report lines are looked up by key, so the tests compare with the loaded language texts
// instead of fixed English wording.
QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

// A login server stand-in: takes connections one after another, reads the status request and
// answers as told.
class StatusServer {
 public:
  // The first two modes differ only in the database flag of a normal reply. kOtherCommand sends a
  // reply of the same size with its command field changed, and kSilent reads the request but sends
  // nothing.
  enum Mode { kDatabaseUp, kDatabaseDown, kOtherCommand, kSilent };
  explicit StatusServer(Mode mode) : mode_(mode) {
    // The socket listens before the thread starts, so port() is valid and a client can connect as
    // soon as the constructor returns; the connection then waits until run() accepts it.
    fd_ = kvtest::listen_loopback(&port_);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: stop_ lets the loops end at their next 20 ms poll timeout, and the join
  // guarantees that run() no longer uses fd_ when it is closed.
  ~StatusServer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Counts only complete requests that passed the check in serve(), while accepted() counts
  // connections whatever was sent on them.
  int requests() const { return requests_.load(); }
  int accepted() const { return accepted_.load(); }
  // True once the client ended the last connection it made.
  bool peer_closed() const { return peer_closed_.load(); }

 private:
  // One connection at a time: serve() returns when the client ends its connection or the server
  // stops, so a second client is not accepted while the first is still connected.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop look at stop_ again; a blocking accept() would
      // leave the destructor waiting in join().
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      // The flag describes the newest connection, so it has to be reset before that one is served.
      peer_closed_ = false;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    uint8_t request[16];
    size_t got = 0;
    // TCP may deliver the 16 bytes in pieces, so they are collected until the request is full.
    while (!stop_ && got < sizeof request) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(c, request + got, sizeof request - got, 0);
      // Zero is an orderly end and a negative value an error; both count as the client having
      // gone.
      if (n <= 0) {
        peer_closed_ = true;
        return;
      }
      got += static_cast<size_t>(n);
    }
    // The length is tested first because a stop can leave the loop with a partly filled buffer,
    // whose remaining bytes were never written.
    if (got == sizeof request && packet_command(request) == kCmdStatus && packet_length(request) == 16) ++requests_;
    uint8_t reply[kStatusReplySize];
    write_status_reply(reply, mode_ == kDatabaseUp, 0);
    // Overwrites just the four bytes at offset 4, so the client gets a reply of the right size
    // that it must reject for its command alone.
    if (mode_ == kOtherCommand) store_u32(reply + 4, 12);
    // Without MSG_NOSIGNAL, sending to a client that has already closed would raise SIGPIPE and
    // end the test program.
    if (mode_ != kSilent) ::send(c, reply, sizeof reply, MSG_NOSIGNAL);
    // Wait for the client to end the connection.
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char b;
      if (::recv(c, &b, 1, 0) <= 0) break;
    }
    // Also reached through stop_, but that is set by the destructor alone, when no test reads the
    // flag any more.
    peer_closed_ = true;
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  // The test thread writes stop_ and reads the counters and the flag, while the server thread does
  // the reverse, hence the atomics. mode_ needs none: it is set before the thread starts and does
  // not change.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0}, accepted_{0};
  std::atomic<bool> peer_closed_{false};
  std::thread thread_;
};

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    set_services_for_test(SystemServices{&screen_, nullptr, nullptr, nullptr, nullptr});
    // A fatal failure here skips the test body, but TearDown() still runs, so it has to cope with
    // a form and settings that were never made.
    ASSERT_TRUE(look_.load(KV_SOURCE_SKIN_DIR, KV_SOURCE_LANG_DIR));
    QDir().mkpath(QString::fromStdString(dir_.file("appdata")));
    settings_ = std::make_unique<Tlgc_netsetting_client>(dir_.file("appdata"));
    g_netsetting = settings_.get();
  }
  // The form is closed and deleted while the settings, texts and skin are still installed. Only
  // then are the globals cleared, before the fixture's members behind them are destroyed.
  void TearDown() override {
    if (g_testnetform != nullptr) g_testnetform->Close();
    QCoreApplication::processEvents();
    // Outside a running event loop processEvents() leaves deferred deletes pending, so they are
    // sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    g_netsetting = nullptr;
    look_.release();
    restore_real_services();
  }
  // Edits the installed settings in place; each test calls it before showing the form. Strings too
  // long for their field are cut but stay terminated, and by default there is no cached address.
  void point_at(const char* host, int port, const char* cached = "") {
    tag_server_addr_info* info = g_netsetting->get_server_info();
    std::snprintf(info->serveraddr, sizeof info->serveraddr, "%s", host);
    std::snprintf(info->cached_addr, sizeof info->cached_addr, "%s", cached);
    info->serverport = port;
    info->bind_ip[0] = '\0';
  }
  // The report's lines.
  static QStringList lines(Tfrm_testnetform* f) { return f->mem_edit->toPlainText().split(QLatin1Char('\n')); }
  // Compares whole lines: a text followed by an address on the same line does not match.
  static bool has(Tfrm_testnetform* f, const char* key) { return lines(f).contains(text_of(key)); }
  // Callers wrap this in ASSERT_TRUE, because the checks after it mean something only once the
  // line has appeared.
  bool wait_for(Tfrm_testnetform* f, const char* key) {
    return kv_test::pump_until([&] { return has(f, key); }, 4000);
  }

  // Declared first and so destroyed last: the folder outlives the settings object that was given
  // its path.
  kvtest::TempDir dir_;
  FakeScreen screen_;
  kv_test::SourceLook look_;
  std::unique_ptr<Tlgc_netsetting_client> settings_;
};

TEST_F(NetworkTest, EachWayATestEnds) {
  const struct {
    const char* what;
    StatusServer::Mode mode;
    bool closed_port;
    std::vector<const char*> lines;  // in this order
    TColor light;
    // When an answer has arrived, the test button is still off at the last line; the failed
    // connection turns it on again.
    bool ok_enabled, test_enabled;
  } rows[] = {
      {"answer with the database",
       StatusServer::kDatabaseUp,
       false,
       {"testnetform_memo_tip01", "testnetform_memo_tip02", "testnetform_memo_tip03", "testnetform_memo_tip16",
        "testnetform_memo_tip04", "testnetform_memo_tip05", "testnetform_memo_tip051", "testnetform_memo_tip06"},
       0x008000,
       true,
       false},
      {"answer without the database",
       StatusServer::kDatabaseDown,
       false,
       {"testnetform_memo_tip04", "testnetform_memo_tip052", "testnetform_memo_tip06"},
       0xFF0000,
       true,
       false},
      {"a closed port",
       StatusServer::kSilent,
       true,
       {"testnetform_memo_tip07", "testnetform_memo_tip09"},
       0x808080,
       true,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StatusServer server(row.mode);
    // For the closed port the server still runs, but the form is sent to a port nobody listens on,
    // which is why its request count is not checked below.
    point_at("127.0.0.1", row.closed_port ? kvtest::unused_port() : server.port());
    Tfrm_testnetform* f = show_testnet_form();
    f->but_testClick(f->but_test);
    ASSERT_TRUE(wait_for(f, row.lines.back())) << lines(f).join(QLatin1Char('|')).toStdString();
    const QStringList got = lines(f);
    int at = -1;
    // Each search starts behind the previous hit, so other lines may stand between the listed ones
    // but their order must hold. A text not found gives -1, which fails the check and makes the
    // next search start at the top.
    for (const char* key : row.lines) {
      const int next = static_cast<int>(got.indexOf(text_of(key), at + 1));
      EXPECT_GT(next, at) << key << " in its place";
      at = next;
    }
    // The fifth line carries the address, with a trailing space. value() gives an empty string for
    // a shorter report, so that fails the comparison instead of stopping the program.
    EXPECT_EQ(got.value(4), text_of("testnetform_memo_tip18") + QStringLiteral("127.0.0.1 "));
    EXPECT_EQ(f->light_color(), row.light);
    EXPECT_EQ(f->but_ok->isEnabled(), row.ok_enabled);
    EXPECT_EQ(f->but_test->isEnabled(), row.test_enabled);
    EXPECT_TRUE(f->but_cancel->isEnabled());
    if (!row.closed_port) {
      EXPECT_EQ(server.requests(), 1) << "one 16-byte status request";
    }
    f->Close();
    // Deletes the closed form now, so the next row starts with a new one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(NetworkTest, NoValidAnswerEndsAfterTenTicks) {
  const struct {
    const char* what;
    StatusServer::Mode mode;
  } rows[] = {{"no answer at all", StatusServer::kSilent},
              {"an answer of another command", StatusServer::kOtherCommand}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StatusServer server(row.mode);
    point_at("127.0.0.1", server.port());
    Tfrm_testnetform* f = show_testnet_form();
    f->but_testClick(f->but_test);
    ASSERT_TRUE(wait_for(f, "testnetform_memo_tip16"));
    ASSERT_TRUE(f->tmr_waitrestore->running());
    // The wrong reply puts this line in the report at once, yet the form must go on waiting. For
    // this row the later check of the same line therefore proves nothing about the tenth tick; the
    // timer and button checks do.
    if (row.mode == StatusServer::kOtherCommand) {
      ASSERT_TRUE(wait_for(f, "testnetform_memo_tip08"));
    }
    EXPECT_FALSE(f->but_test->isEnabled());
    // Ticks are fired by hand to avoid real waiting: nine leave the test pending, and the tenth
    // stops the timer and enables the buttons.
    for (int i = 0; i < 9; ++i) f->tmr_waitrestore->fire();
    EXPECT_FALSE(f->but_test->isEnabled()) << "nine ticks still wait";
    f->tmr_waitrestore->fire();
    EXPECT_TRUE(has(f, "testnetform_memo_tip08"));
    EXPECT_FALSE(f->tmr_waitrestore->running());
    EXPECT_TRUE(f->but_test->isEnabled());
    EXPECT_TRUE(f->but_ok->isEnabled());
    EXPECT_EQ(f->light_color(), 0x808080u);
    // The server thread notices the close a little later, so the flag is waited for instead of
    // read once.
    EXPECT_TRUE(kv_test::pump_until([&] { return server.peer_closed(); }, 4000)) << "the connection is closed";
    f->Close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(NetworkTest, CachedAddressGoesBeforeTheHostName) {
  StatusServer server(StatusServer::kDatabaseUp);
  // Names under .invalid are reserved and do not resolve, so the test can finish only through the
  // cached address.
  point_at("no-such-host.invalid", server.port(), "127.0.0.1");
  Tfrm_testnetform* f = show_testnet_form();
  f->but_testClick(f->but_test);
  ASSERT_TRUE(wait_for(f, "testnetform_memo_tip06"));
  EXPECT_STREQ(f->host, "127.0.0.1");
  EXPECT_FALSE(has(f, "testnetform_memo_tip14"));
}

TEST_F(NetworkTest, TheFirstTestStartsByItselfAndTestAgainStartsOver) {
  StatusServer server(StatusServer::kDatabaseUp);
  point_at("127.0.0.1", server.port());
  Tfrm_testnetform* f = show_testnet_form();
  EXPECT_TRUE(f->tmr_timer->running()) << "the first test waits for the timer";
  f->tmr_timer->fire();
  EXPECT_FALSE(f->tmr_timer->running());
  ASSERT_TRUE(wait_for(f, "testnetform_memo_tip06"));
  const uint32_t first = f->test_number;
  // Calls the handler directly, so it runs whatever the enabled state of the button.
  f->but_testClick(f->but_test);
  EXPECT_GT(f->test_number, first);
  EXPECT_EQ(f->light_color(), 0x808080u) << "the light goes back to grey";
  EXPECT_EQ(lines(f).count(text_of("testnetform_memo_tip01")), 1) << "an empty report, then the start";
  // The old closing line must be gone already, or the wait below would succeed on the first test's
  // result.
  EXPECT_FALSE(has(f, "testnetform_memo_tip06"));
  ASSERT_TRUE(wait_for(f, "testnetform_memo_tip06"));
  EXPECT_EQ(lines(f).count(text_of("testnetform_memo_tip06")), 1);
  // The server takes a second connection only after the first has ended, so two also shows that
  // starting over closed the old one.
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(NetworkTest, ClosingDuringATestEndsItsConnectionAndDropsItsEvents) {
  StatusServer server(StatusServer::kSilent);
  point_at("127.0.0.1", server.port());
  // A QPointer, because the form is deleted during the test and the last check asks whether it is
  // gone.
  QPointer<Tfrm_testnetform> f = show_testnet_form();
  f->but_testClick(f->but_test);
  ASSERT_TRUE(wait_for(f, "testnetform_memo_tip16"));
  // An event of an earlier test's connection changes nothing.
  auto stale = std::make_unique<tag_testnet_event>();
  stale->event = kTcpError;
  // One below the current number marks the event as belonging to an earlier test. Were it
  // accepted, the error would add the line that a closed port produces.
  stale->test = f->test_number - 1;
  KVM_TESTNET_EVENT.post(f->Handle(), std::move(stale));
  QCoreApplication::processEvents();
  EXPECT_FALSE(has(f, "testnetform_memo_tip07"));
  // Close() clears the global at once, but the object lives until the deferred delete is sent, so
  // its socket can still be examined.
  f->Close();
  EXPECT_EQ(g_testnetform, nullptr);
  EXPECT_FALSE(f->test_socket) << "the connection is deleted";
  EXPECT_TRUE(kv_test::pump_until([&] { return server.peer_closed(); }, 4000));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(f.isNull());
}

}  // namespace
}  // namespace kv
