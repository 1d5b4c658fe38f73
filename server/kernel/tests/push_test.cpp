// Mobile devices and the push queue: a local HTTP stub stands for the push hosts.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "relay_harness.h"
#include "server/kernel/push.h"
#include "testkit/eventually.h"

namespace {

using kvrelay::Bytes;
using kvtest::SeamKernel;

// Follows a push from its texts to the HTTP request that a stub host records. A session registers
// its device with 11000 and goes offline; the push_offline hook then queues a job, and the queue's
// own thread looks up the device and calls the host. The echo 10000 is awaited before device rows
// are read or the session is dropped, because it shows that the earlier commands were handled.
// Waiting for the queue's finished count serves the same purpose for jobs, including those that
// send nothing.
TEST(PushTexts, AlertPreviewAndRequest) {
  const struct {
    const char* lang;
    const char* alert;
  } alerts[] = {
      {"zh-hans-cn", "你收到了一条Korvu消息"},
      {"zh-hant-tw", "妳收到了壹條Korvu消息"},
      {"zh-hk", "妳收到了壹條Korvu消息"},
      {"en", "You've got a Korvu message."},
      {"", "You've got a Korvu message."},
  };
  for (const auto& a : alerts) EXPECT_EQ(kv::push_alert_text(a.lang), a.alert) << a.lang;

  // The split falls on the first colon with a space on both sides, so "Alice : a : b" leaves "a :
  // b" as text. Without such a separator the name is empty and the whole preview is text.
  const struct {
    const char* preview;
    const char* name;
    const char* text;
  } previews[] = {
      {"Alice : hello", "Alice", "hello"},
      {"Alice : a : b", "Alice", "a : b"},
      {"no separator", "", "no separator"},
      {"Alice :hello", "", "Alice :hello"},
  };
  for (const auto& p : previews) {
    std::string name, text;
    kv::split_push_preview(p.preview, name, text);
    EXPECT_EQ(name, p.name) << p.preview;
    EXPECT_EQ(text, p.text) << p.preview;
  }

  // Values are escaped: a preview cannot add or change query fields.
  EXPECT_EQ(kv::push_request_target(true, 3, 10, 20, "a&recvuid=1 b", "Bob", "tok/1"),
            "/android/pushtext.php?badegcount=3&senduid=10&recvuid=20&text=a%26recvuid%3D1%20b&sendname=Bob"
            "&recvpushid=tok%2F1");
  // Empty values keep their fields in the query, and the false flag selects the ios path.
  EXPECT_EQ(kv::push_request_target(false, 0, 1, 2, "", "", "t"),
            "/ios/pushtext.php?badegcount=0&senduid=1&recvuid=2&text=&sendname=&recvpushid=t");
}

// The stub push host: records every request; can hold its answers until released.
class PushStub {
 public:
  // Handlers are registered and the port is bound before the thread starts, so port() is valid as
  // soon as the constructor returns.
  PushStub() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> l(lock_);
      requests_.push_back({req.path, req.params});
      arrived_.notify_all();
      // The wait gives up lock_, so tests can still read the list and call release() while an
      // answer is held. A hold lasts at most 10 seconds per request; a test that relies on it must
      // be done by then.
      released_.wait_for(l, std::chrono::seconds(10), [this] { return !hold_; });
      res.set_content("ok", "text/plain");
    };
    server_.Get("/ios/pushtext.php", handler);
    server_.Get("/android/pushtext.php", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The release comes first so that a handler still holding its answer does not delay the
  // shutdown; stop() then ends the listening call that join waits for.
  ~PushStub() {
    release();
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  void hold() {
    std::lock_guard<std::mutex> l(lock_);
    hold_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> l(lock_);
    hold_ = false;
    released_.notify_all();
  }
  struct tag_request {
    std::string path;
    std::multimap<std::string, std::string> params;
    std::string param(const std::string& key) const {
      auto it = params.find(key);
      return it == params.end() ? "<none>" : it->second;
    }
  };
  // Waits (bounded) until n requests have arrived.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> l(lock_);
    // The count runs from the stub's construction, not from the previous call, so callers add up
    // what they have already seen.
    return arrived_.wait_for(l, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
  }
  // Returns a copy taken under the lock, since server threads may append while a test reads.
  std::vector<tag_request> requests() {
    std::lock_guard<std::mutex> l(lock_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards hold_ and requests_, and serves both condition variables: arrived_ wakes the tests,
  // released_ wakes the waiting handlers.
  std::mutex lock_;
  std::condition_variable arrived_;
  std::condition_variable released_;
  bool hold_ = false;
  std::vector<tag_request> requests_;
};

// The device name carries an apostrophe and double quotes, so it comes back intact from the table
// only if it was stored with proper quoting.
Bytes registration(const std::string& token, const std::string& model, const std::string& lang, uint32_t uid) {
  return Bytes().text("korvu").text("1.0").text("dev-1").text(token).text("Alice's \"phone\"").text(model)
      .text("14").text("1").text("1").text("0").text(lang).u32(uid);
}

// Waits (bounded) until the push queue has finished n jobs.
bool finished(kv::Tsvr_main& k, uint64_t n) {
  // The count covers the queue's whole life, so n is a total, not the number of new jobs.
  return kvtest::eventually([&] { return k.push()->finished() >= n; }, 5000, 25);
}

TEST(Devices, RegistrationKeepsOneRowPerUser) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  auto phone = k.session(301);
  // The rows run in order on one session and build on each other: the badge 9 and the preview flag
  // 0 expected last were set by the two rows before, and the refused registration must leave them
  // alone.
  const struct {
    const char* name;
    uint32_t command;
    Bytes body;
    const char* token;   // the row's token afterwards
    const char* badge;   // the row's badge count afterwards
    const char* preview; // the row's preview flag afterwards
  } rows[] = {
      {"first registration", 11000, registration("tok-a", "android", "zh-Hans", 301), "tok-a", "0", "1"},
      {"registered again", 11000, registration("tok-b", "iPhone", "en", 301), "tok-b", "0", "1"},
      {"preview off", 11001, Bytes().u32(0).u16(0).text("tok-b"), "tok-b", "0", "0"},
      {"badge set", 11002, Bytes().u32(0).u32(9).text("tok-b"), "tok-b", "9", "0"},
      {"another user's uid is refused", 11000, registration("tok-c", "iPhone", "en", 302), "tok-b", "9", "0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(phone->send(r.command, r.body));
    ASSERT_TRUE(phone->send(10000, Bytes()));  // the echo comes back after the handler has run
    ASSERT_FALSE(phone->packet_of(10000).empty());
    EXPECT_EQ(k.value("SELECT COUNT(*) FROM t_imdevices WHERE uid = 301"), "1");
    EXPECT_EQ(k.value("SELECT devtoken FROM t_imdevices WHERE uid = 301"), r.token);
    EXPECT_EQ(k.value("SELECT badgecnt FROM t_imdevices WHERE uid = 301"), r.badge);
    EXPECT_EQ(k.value("SELECT previewtxt FROM t_imdevices WHERE uid = 301"), r.preview);
  }
  EXPECT_EQ(k.value("SELECT devname FROM t_imdevices WHERE uid = 301"), "Alice's \"phone\"");
  // The refusal must not create a row for the other user either.
  EXPECT_EQ(k.value("SELECT COUNT(*) FROM t_imdevices WHERE uid = 302"), "0");
}

TEST(Push, OfflineRecipientWithDeviceReachesTheHost) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  PushStub stub;
  ASSERT_GT(stub.port(), 0);
  // Nothing is expected to listen on this port, so in the second row the first host fails and the
  // queue has to move on to push1.
  const int closed_port = kv::find_free_port(false, 41000, "127.0.0.1");
  // text and sender_name depend on preview: with it on, the message is split into name and text;
  // with it off, the host gets the fixed alert in the device's language and an empty name.
  const struct {
    const char* name;
    std::string hosts;
    const char* model;
    const char* lang;
    bool preview;
    const char* path;
    const char* text;
    const char* sender_name;
  } rows[] = {
      {"first host, preview on", "push=127.0.0.1:" + std::to_string(stub.port()) + "\n", "iPhone", "en", true,
       "/ios/pushtext.php", "hello & bye", "Alice"},
      {"first host down, the second answers",
       "push=127.0.0.1:" + std::to_string(closed_port) + "\npush1=127.0.0.1:" + std::to_string(stub.port()) + "\n",
       "android", "zh-Hant-TW", false, "/android/pushtext.php", "妳收到了壹條Korvu消息", ""},
  };
  // The stub outlives both kernels and its list keeps growing, so the second row looks at entries
  // 2 and 3.
  size_t seen = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A kernel per row, because the hosts come with its configuration. Its finished count starts
    // from zero, hence 2 below, while the stub is asked for seen + 2.
    SeamKernel k(db, "", "[push]\n" + r.hosts);
    ASSERT_TRUE(k.ready());
    ASSERT_TRUE(k.kernel().push()->enabled()) << "kvweb not bound";
    // Both rows use user 311; without this the second would start from the first one's badge count
    // of 2.
    db.run("DELETE FROM t_imdevices");
    auto phone = k.session(311);
    ASSERT_TRUE(phone->send(11000, registration("tok 311", r.model, r.lang, 311)));
    if (!r.preview) {
      ASSERT_TRUE(phone->send(11001, Bytes().u32(0).u16(0).text("tok 311")));
    }
    ASSERT_TRUE(phone->send(10000, Bytes()));
    ASSERT_FALSE(phone->packet_of(10000).empty());
    phone.reset();  // the recipient goes offline

    // The message road's hook for an offline recipient, twice.
    ASSERT_TRUE(static_cast<bool>(k.kernel().hooks().push_offline));
    k.kernel().hooks().push_offline(311, 312, "Alice : hello & bye");
    k.kernel().hooks().push_offline(311, 312, "Alice : hello & bye");
    ASSERT_TRUE(stub.wait_for(seen + 2));
    // A request reaching the stub is not yet the end of its job: the badge count is raised after
    // the push, so the stored value is read once both jobs are finished.
    ASSERT_TRUE(finished(k.kernel(), 2));
    std::vector<PushStub::tag_request> got = stub.requests();
    for (int i = 0; i < 2; ++i) {
      const auto& q = got[seen + static_cast<size_t>(i)];
      EXPECT_EQ(q.path, r.path);
      EXPECT_EQ(q.param("badegcount"), std::to_string(i)) << "the stored count, raised after each push";
      EXPECT_EQ(q.param("senduid"), "312");
      EXPECT_EQ(q.param("recvuid"), "311");
      EXPECT_EQ(q.param("text"), r.text);
      EXPECT_EQ(q.param("sendname"), r.sender_name);
      EXPECT_EQ(q.param("recvpushid"), "tok 311");
    }
    seen += 2;
    EXPECT_EQ(k.value("SELECT badgecnt FROM t_imdevices WHERE uid = 311"), "2");
  }
}

TEST(Push, NothingWithoutHostOrDevice) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  PushStub stub;
  {
    SeamKernel k(db);  // no [push] hosts
    ASSERT_TRUE(k.ready());
    EXPECT_FALSE(k.kernel().push()->enabled());
    // Without hosts the hook stays unset, so a caller has to test it before calling.
    EXPECT_FALSE(static_cast<bool>(k.kernel().hooks().push_offline));
  }
  SeamKernel k(db, "", "[push]\npush=127.0.0.1:" + std::to_string(stub.port()) + "\n");
  ASSERT_TRUE(k.ready());
  k.kernel().hooks().push_offline(321, 322, "no device");  // 321 has no device row
  // A job without a device still counts as finished, which gives a definite moment after which an
  // empty request list means that nothing was sent.
  ASSERT_TRUE(finished(k.kernel(), 1));
  EXPECT_TRUE(stub.requests().empty());
}

// A push host that does not answer holds only the push queue: online users keep receiving at once,
// and the message road's hook returns without waiting.
TEST(Push, SlowHostDoesNotHoldDelivery) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  PushStub stub;
  SeamKernel k(db, "", "[push]\npush=127.0.0.1:" + std::to_string(stub.port()) + "\n");
  ASSERT_TRUE(k.ready());
  {
    // The block ends this session, so 331 has a device row but is offline for the rest of the
    // test.
    auto phone = k.session(331);
    ASSERT_TRUE(phone->send(11000, registration("tok-331", "iPhone", "en", 331)));
    ASSERT_TRUE(phone->send(10000, Bytes()));
    ASSERT_FALSE(phone->packet_of(10000).empty());
  }
  auto online = k.session(332);
  auto monitor = k.peer();
  monitor->send(4001, Bytes());
  ASSERT_FALSE(monitor->packet_of(4001).empty());

  // Must come before the first push, or its answer could leave before the hold begins.
  stub.hold();
  k.kernel().hooks().push_offline(331, 332, "first");
  ASSERT_TRUE(stub.wait_for(1));  // the queue's thread now waits on the host
  const struct {
    const char* name;
    uint32_t command;
  } rows[] = {{"broadcast 4004", 4004}, {"broadcast 4005", 4005}, {"broadcast 4006", 4006}};
  // Counts the jobs behind the held one, which the queue's thread has already taken and pending()
  // no longer includes.
  size_t queued = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    k.kernel().hooks().push_offline(331, 332, r.name);  // returns at once: only queued
    ++queued;
    EXPECT_EQ(k.kernel().push()->pending(), queued);
    ASSERT_TRUE(monitor->send(r.command, Bytes().u32(0)));
    EXPECT_FALSE(online->packet_of(r.command).empty()) << "delivered while the push host holds";
    EXPECT_EQ(stub.requests().size(), 1u) << "the push host is still holding the first request";
  }
  // A chat message from 332 to the offline 331 and the online 333: 333 has it at once, and the
  // push for 331 only joins the queue.
  auto other = k.session(333);
  const std::vector<uint8_t> inner = kv::write_inner_message(0, 0, reinterpret_cast<const uint8_t*>("hello"), 5);
  // The sender 332, the recipients 331 and 333, the preview for the push, then the inner packet
  // behind its length.
  Bytes message = Bytes().u16(0).u32(332).u16(2).u16(0).u32(331).u32(333).u16(1).text("Bob : hello")
                      .u16(static_cast<uint16_t>(inner.size())).bytes(inner);
  ASSERT_TRUE(online->send(1002, message));
  std::vector<uint8_t> delivered = other->packet_of(1002);
  ASSERT_FALSE(delivered.empty()) << "the online recipient has the message while the push host holds";
  EXPECT_EQ(kvrelay::text_at(delivered, 20, 6), "hello");
  ++queued;
  // The kernel queues this push on its own thread, so the test has to wait. The result is ignored
  // because the exact comparison below also catches a push queued twice.
  kvtest::eventually([&] { return k.kernel().push()->pending() >= queued; }, 2000);
  EXPECT_EQ(k.kernel().push()->pending(), queued) << "the offline recipient's push waits in the queue";
  EXPECT_EQ(stub.requests().size(), 1u);

  stub.release();
  // Five requests in total: the held one, three from the loop and one from the chat message.
  ASSERT_TRUE(stub.wait_for(1 + queued));
  EXPECT_TRUE(finished(k.kernel(), 1 + queued));
}

}  // namespace

// A fresh queue whose first pushes come from many delivery threads at the same moment: its thread
// runs once, and every push reaches the host.
TEST(Push, ManyThreadsEnqueueAtOnceOnAFreshQueue) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  PushStub stub;
  const std::string host = "127.0.0.1:" + std::to_string(stub.port());
  SeamKernel k(db, "", "[push]\npush=" + host + "\n");
  ASSERT_TRUE(k.ready());
  ASSERT_TRUE(k.kernel().push()->enabled()) << "kvweb not bound";
  {
    auto phone = k.session(341);
    ASSERT_TRUE(phone->send(11000, registration("tok-341", "iPhone", "en", 341)));
    ASSERT_TRUE(phone->send(10000, Bytes()));
    ASSERT_FALSE(phone->packet_of(10000).empty());
  }
  constexpr int kRounds = 25;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new queue each round, separate from the kernel's own, repeats the race on the first
    // enqueue 25 times and starts finished() from zero.
    kv::Tfun_pushqueue queue(k.kernel().worker()->db(), k.kernel().worker()->download(), {host}, 0);
    // A starting gate: the threads report in through ready and spin until go, so their enqueue
    // calls fall as close together as possible.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        taken += queue.enqueue(341, 342, "Bob : at once") ? 1 : 0;
      });
    }
    while (ready.load() != kThreads) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), kThreads);
    // Waits for the eight jobs before the queue goes out of scope at the end of the round.
    ASSERT_TRUE(kvtest::eventually([&] { return queue.finished() == kThreads; }, 20000)) << queue.finished();
  }
  ASSERT_TRUE(stub.wait_for(kRounds * kThreads));
  // 25 rounds of 8 threads make 200. The wait above ends at 200 or more, so the equality is what
  // catches a push sent twice.
  EXPECT_EQ(stub.requests().size(), static_cast<size_t>(kRounds * kThreads));
}
