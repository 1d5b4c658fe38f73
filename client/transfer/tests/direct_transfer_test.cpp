// The direct transfer over loopback: the listener of the sending client on 127.0.0.2, the receiver
// connecting from 127.0.0.3; whole files and trees, the stream's records and pieces, the requests a
// listener refuses, names a receiver refuses, cancels and the connect time-out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "client/platform/tests/test_app.h"
#include "client/transfer/core/direct_stream.h"
#include "client/transfer/core/file_pool.h"
#include "client/transfer/core/file_writer.h"
#include "client/transfer/socket_calls.h"
#include "client/transfer/tcp_recver.h"
#include "client/transfer/tcp_server.h"
#include "direct_test_support.h"
#include "framework/packet.h"

namespace {

using directtest::Recorder;
using directtest::TempFolder;
using kv_test::pump_until;

constexpr uint32_t kSenderUid = 11;
constexpr uint32_t kReceiverUid = 22;
constexpr const char* kSenderAddress = "127.0.0.2";
constexpr const char* kReceiverAddress = "127.0.0.3";
constexpr int kRounds = 12000;  // 5 ms each at most: a minute

kv::tag_file_offer offer_of(uint32_t key, bool folder, uint64_t size) {
  kv::tag_file_offer o;
  o.sender_uid = kSenderUid;
  o.receiver_uid = kReceiverUid;
  o.key = key;
  o.folder = folder ? 1 : 0;
  o.size = size;
  return o;
}

uint64_t size_of_tree(const std::string& root) {
  uint64_t total = 0;
  for (const auto& [name, bytes] : directtest::tree_of(root)) {
    if (bytes != "d") total += bytes.size();
  }
  return total;
}

// A sending client's listener and a receiving node, wired as the main window and the node would.
struct Pair {
  Recorder sender_main;   // the sending client's main window: 2251
  Recorder sender_node;   // the sending node: 8027, 2252
  Recorder receiver_node; // the receiving node: 2249, 2253, 8027
  kv::Ttcp_windows host{sender_main.Handle()};
  std::unique_ptr<kv::Ttcp_recver> recver;

  Pair() {
    kv_test::core_app();
    host.create_window("korvu_tcp_server_windows_class");
    host.start_server(3600, kSenderAddress);
    receiver_node.on_socket = [this](kv::WPARAM w, kv::LPARAM l) {
      if (recver) recver->on_socket_event(w, l);
    };
  }
  kv::Ttcp_server& server() { return *host.server(); }

  // The receiver connects for the offer; the node starts the served connection with `path`.
  // by_node: the sending node starts the listener's sender itself, as the transfer window does.
  void start(const kv::tag_file_offer& offer, const std::string& path, const std::string& target,
             bool by_node = false) {
    server().add_offer(offer.key, offer.sender_uid, offer.receiver_uid);
    recver = std::make_unique<kv::Ttcp_recver>(receiver_node.Handle());
    if (offer.folder) recver->prepare_folder(target);
    else recver->prepare_file(target);
    recver->set_request(offer);
    recver->set_bind_address(kReceiverAddress);
    ASSERT_TRUE(recver->connect(kSenderAddress, server().port()));
    ASSERT_TRUE(pump_until([&] { return !sender_main.requests.empty(); }, kRounds));
    const kv::tag_direct_request r = sender_main.requests.back();
    EXPECT_EQ(r.peer_uid, offer.receiver_uid);
    EXPECT_EQ(r.key, offer.key);
    if (by_node) {
      kv::Ttcp_sender* sender = server().sender_of(r.connection_id);
      ASSERT_NE(sender, nullptr);
      ASSERT_TRUE(offer.folder ? sender->start_folder(path, sender_node.Handle())
                               : sender->start_file(path, sender_node.Handle()));
    } else {
      ASSERT_TRUE(server().start_send(r.connection_id, path, offer.folder != 0, sender_node.Handle()));
    }
  }
  // Both sides ended: the receiver's thread and the sender's record are gone.
  bool ended() {
    return recver && recver->state() != kv::kJobRunning && server().connection_count() == 0 &&
           sender_node.senders_gone + sender_main.senders_gone > 0;
  }
};

TEST(DirectTransfer, FilesAndTreesArriveByteForByte) {
  TempFolder t;
  ASSERT_TRUE(directtest::write_file(t / "big.bin", 64ull << 20, 9));
  ASSERT_TRUE(directtest::make_sample_tree(t / "docs"));
  ASSERT_TRUE(directtest::write_file(t / "empty", 0));
  ASSERT_TRUE(directtest::make_folder(t / "hollow") && directtest::make_folder(t / "hollow/a") &&
              directtest::make_folder(t / "hollow/a/b") && directtest::make_folder(t / "hollow/c"));
  ASSERT_TRUE(directtest::make_folder(t / "in"));
  const struct {
    const char* name;
    std::string path;
    bool folder;
  } rows[] = {
      {"a 64 MiB file", t / "big.bin", false},
      {"a tree with empty folders, a zero-byte file and UTF-8 names", t / "docs", true},
      {"a lone empty file", t / "empty", false},
      {"a tree of empty folders", t / "hollow", true},
  };
  uint32_t key = 100;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Pair pair;
    struct stat st {};
    const uint64_t size = r.folder ? size_of_tree(r.path) : (::stat(r.path.c_str(), &st) == 0 ? st.st_size : 0);
    const std::string target = r.folder ? t / "in" : t / ("in/" + std::to_string(key));
    pair.start(offer_of(++key, r.folder, size), r.path, target);
    // The last reports are posted before the states say so; a missing one keeps this waiting.
    ASSERT_TRUE(pump_until([&] {
      return pair.ended() && pair.receiver_node.whole_reports() == 1 && pair.sender_node.whole_reports() == 1;
    }, kRounds));
    EXPECT_EQ(pair.recver->state(), kv::kJobCompleted) << pair.recver->error();
    EXPECT_EQ(pair.receiver_node.whole_reports(), 1) << "done equals total once";
    EXPECT_EQ(pair.sender_node.whole_reports(), 1);
    ASSERT_FALSE(pair.receiver_node.progress.empty());
    EXPECT_EQ(pair.receiver_node.progress.back().flag, 1);
    EXPECT_EQ(pair.receiver_node.progress.back().total, size);
    if (r.folder) {
      const std::string name = r.path.substr(r.path.rfind('/') + 1);
      EXPECT_EQ(directtest::tree_of(t / ("in/" + name)), directtest::tree_of(r.path));
      EXPECT_EQ(pair.recver->stream().folder_name(), name);
    } else {
      EXPECT_EQ(pair.recver->get_local_path(), target);
      EXPECT_TRUE(directtest::same_file(target, r.path));
    }
  }
  // Nothing else lies in the target folder: no temporary names left.
  for (const auto& [name, bytes] : directtest::tree_of(t / "in")) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

// The sending node starts the served connection's sender itself: the listener stops watching the
// socket, so the receiver's acknowledgement is not taken for a request out of turn.
TEST(DirectTransfer, ASenderStartedByItsNodeKeepsItsConnection) {
  TempFolder t;
  ASSERT_TRUE(directtest::write_file(t / "plan.bin", 8ull << 20, 3));
  ASSERT_TRUE(directtest::make_folder(t / "in"));
  Pair pair;
  pair.start(offer_of(7, false, 8ull << 20), t / "plan.bin", t / "in/plan.bin", true);
  ASSERT_TRUE(pump_until([&] { return pair.ended() && pair.receiver_node.whole_reports() == 1; }, kRounds));
  EXPECT_EQ(pair.recver->state(), kv::kJobCompleted) << pair.recver->error();
  EXPECT_TRUE(directtest::same_file(t / "in/plan.bin", t / "plan.bin"));
}

// A received file never replaces one of the user's: the name that is taken gets a number.
TEST(DirectTransfer, AFileNeverLandsOverAnExistingOne) {
  TempFolder t;
  ASSERT_TRUE(directtest::write_file(t / "report.txt", 3000, 1));
  ASSERT_TRUE(directtest::make_folder(t / "in"));
  ASSERT_TRUE(directtest::write_file(t / "in/report.txt", 10, 2));
  Pair pair;
  pair.start(offer_of(7, false, 3000), t / "report.txt", t / "in/report.txt");
  ASSERT_TRUE(pump_until([&] { return pair.ended(); }, kRounds));
  EXPECT_EQ(pair.recver->state(), kv::kJobCompleted);
  EXPECT_EQ(pair.recver->get_local_path(), t / "in/report(1).txt");
  EXPECT_TRUE(directtest::same_file(t / "in/report(1).txt", t / "report.txt"));
  std::vector<uint8_t> kept;
  ASSERT_TRUE(directtest::read_file(t / "in/report.txt", kept));
  EXPECT_EQ(kept.size(), 10u);
}

// What the sender writes: records in the order of the system's listing with a folder's contents
// before the folder, sequence numbers from 1, no record for the sent folder, file pieces of at most
// 128 KiB.
TEST(DirectTransfer, TheStreamHasItsRecordOrderAndPieceSizes) {
  TempFolder t;
  ASSERT_TRUE(directtest::make_folder(t / "docs") && directtest::make_folder(t / "docs/sub"));
  ASSERT_TRUE(directtest::write_file(t / "docs/x.txt", 1 << 20, 1));
  ASSERT_TRUE(directtest::write_file(t / "docs/sub/y.txt", 300000, 2));
  // The expected order follows the listing of docs.
  std::vector<std::string> expected;
  DIR* d = ::opendir((t / "docs").c_str());
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "x.txt") expected.push_back("docs\\x.txt");
    if (n == "sub") {
      expected.push_back("docs\\sub\\y.txt");
      expected.push_back("docs\\sub");
    }
  }
  ::closedir(d);

  static std::mutex lock;
  static std::vector<kv::tag_tcp_file_node> records;
  static std::vector<size_t> pieces;
  records.clear();
  pieces.clear();
  kv::socket_calls().send = [](int fd, const void* data, size_t n, int flags) -> ssize_t {
    {
      std::lock_guard<std::mutex> g(lock);
      if (n == kv::kFileNodeSize && std::memcmp(data, kv::kPacketMarkerBytes, 4) == 0) {
        kv::tag_tcp_file_node r;
        std::memcpy(&r, data, sizeof r);
        records.push_back(r);
      } else if (n != kv::kOfferRecordSize && n != sizeof kv::kRecordAck) {
        pieces.push_back(n);
      }
    }
    return ::send(fd, data, n, flags);
  };
  Pair pair;
  ASSERT_TRUE(directtest::make_folder(t / "in"));
  pair.start(offer_of(5, true, (1 << 20) + 300000), t / "docs", t / "in");
  const bool ended = pump_until([&] { return pair.ended(); }, kRounds);
  kv::reset_socket_calls();
  ASSERT_TRUE(ended);
  EXPECT_EQ(pair.recver->state(), kv::kJobCompleted);
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].sequence, i + 1);
    EXPECT_EQ(kv::fixed_text(records[i].name, sizeof records[i].name), expected[i]);
    EXPECT_EQ(records[i].is_folder, expected[i] == "docs\\sub" ? 1 : 0);
  }
  ASSERT_FALSE(pieces.empty());
  size_t full = 0;
  for (size_t n : pieces) {
    EXPECT_LE(n, 131072u);
    full += n == 131072 ? 1 : 0;
  }
  EXPECT_GE(full, 8u) << "a file of 1 MiB goes as eight pieces of 128 KiB";
}

// A peer that sends a record with a name leading out of the folder stops the transfer; nothing is
// written outside the folder.
TEST(DirectTransfer, NamesLeadingOutOfTheFolderAreRefused) {
  const char* names[] = {"..\\x", "C:\\x", "\\x", "docs\\..\\..\\x", "", "docs\\\\x", "docs\\a:b", "docs\\con"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    kv_test::core_app();
    TempFolder t;
    ASSERT_TRUE(directtest::make_folder(t / "in"));
    // A scripted sender on 127.0.0.2.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    kv::make_ipv4_address(kSenderAddress, 0, a);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    Recorder node;
    kv::Ttcp_recver recver(node.Handle());
    node.on_socket = [&](kv::WPARAM w, kv::LPARAM l) { recver.on_socket_event(w, l); };
    recver.prepare_folder(t / "in");
    recver.set_request(offer_of(1, true, 10));
    recver.set_bind_address(kReceiverAddress);
    ASSERT_TRUE(recver.connect(kSenderAddress, kv::bound_port_of(listener)));
    int peer = -1;
    ASSERT_TRUE(pump_until([&] {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) peer = ::accept(listener, nullptr, nullptr);
      return peer >= 0;
    }, kRounds));
    // The receiver sends its request once its connect notice came through the event loop.
    uint8_t request[kv::kOfferRecordSize];
    size_t have = 0;
    ASSERT_TRUE(pump_until([&] {
      const ssize_t n = ::recv(peer, request + have, sizeof request - have, MSG_DONTWAIT);
      if (n > 0) have += static_cast<size_t>(n);
      return have == sizeof request;
    }, kRounds));
    kv::tag_tcp_file_node record;
    record.size = 10;
    std::memcpy(record.name, name, std::strlen(name));
    ::send(peer, &record, sizeof record, MSG_NOSIGNAL);
    ::send(peer, "0123456789", 10, MSG_NOSIGNAL);
    ASSERT_TRUE(pump_until([&] { return recver.state() != kv::kJobRunning; }, kRounds));
    EXPECT_EQ(recver.state(), kv::kJobFailed);
    const auto in = directtest::tree_of(t / "in");
    const auto all = directtest::tree_of(t.path());
    EXPECT_EQ(all.size(), in.size() + 1) << "only the folder itself lies outside";
    for (const auto& [n, bytes] : in) EXPECT_EQ(bytes, "d") << n;
    ::close(peer);
    ::close(listener);
  }
}

// The listener serves only a whole request for an open offer of these two users, once per key;
// everything else is closed.
TEST(DirectTransfer, RequestsForNoOpenOfferAreClosed) {
  Pair pair;
  pair.server().request_time_limit_ms = 300;
  pair.server().add_offer(41, kSenderUid, kReceiverUid);
  pair.server().add_offer(42, kSenderUid, kReceiverUid);
  const auto request = [](uint32_t sender, uint32_t receiver, uint32_t key) {
    kv::tag_file_offer o = offer_of(key, false, 1);
    o.sender_uid = sender;
    o.receiver_uid = receiver;
    std::vector<uint8_t> b(sizeof o);
    std::memcpy(b.data(), &o, sizeof o);
    return b;
  };
  std::vector<uint8_t> short_one = request(kSenderUid, kReceiverUid, 42);
  short_one.pop_back();
  std::vector<uint8_t> long_one = request(kSenderUid, kReceiverUid, 42);
  long_one.push_back(0);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool served;
  } rows[] = {
      {"an unknown key", request(kSenderUid, kReceiverUid, 99), false},
      {"another user's offer", request(12, kReceiverUid, 41), false},
      {"a request for another peer", request(kSenderUid, 23, 41), false},
      {"927 bytes", short_one, false},
      {"929 bytes", long_one, false},
      {"the open offer", request(kSenderUid, kReceiverUid, 41), true},
      {"the served key again", request(kSenderUid, kReceiverUid, 41), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t before = pair.sender_main.requests.size();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{}, to{};
    kv::make_ipv4_address(kReceiverAddress, 0, local);
    kv::make_ipv4_address(kSenderAddress, pair.server().port(), to);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(r.bytes.size()));
    if (r.served) {
      ASSERT_TRUE(pump_until([&] { return pair.sender_main.requests.size() > before; }, kRounds));
      EXPECT_EQ(pair.sender_main.requests.back().key, 41u);
      EXPECT_EQ(pair.server().connection_count(), 1u);
    } else {
      bool closed = false;
      EXPECT_TRUE(pump_until([&] {
        uint8_t b;
        const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
        closed = n == 0 || (n < 0 && errno == ECONNRESET);
        return closed;
      }, kRounds));
      EXPECT_EQ(pair.sender_main.requests.size(), before);
    }
    ::close(fd);
  }
  // The served connection's peer went away before the start: its record goes too.
  EXPECT_TRUE(pump_until([&] { return pair.server().connection_count() == 0; }, kRounds));
}

// Cancelling on either side ends both threads and both records.
TEST(DirectTransfer, CancelOnEitherSideEndsBothSides) {
  TempFolder t;
  ASSERT_TRUE(directtest::write_file(t / "big.bin", 32ull << 20, 3));
  // A receiver that reads slowly, so the cancel comes in the middle.
  kv::socket_calls().recv = [](int fd, void* data, size_t n, int flags) -> ssize_t {
    if (n > 4096) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ::recv(fd, data, std::min<size_t>(n, 65536), flags);
  };
  for (bool sender_cancels : {true, false}) {
    SCOPED_TRACE(sender_cancels ? "the sender cancels" : "the receiver cancels");
    Pair pair;
    pair.start(offer_of(sender_cancels ? 61 : 62, false, 32ull << 20), t / "big.bin", t / "got.bin");
    ASSERT_TRUE(pump_until([&] { return !pair.receiver_node.progress.empty(); }, kRounds));
    if (sender_cancels) {
      ASSERT_TRUE(pair.server().cancel_send(pair.sender_main.requests.back().connection_id));
    } else {
      pair.recver->close_socket();
    }
    EXPECT_TRUE(pump_until([&] { return pair.ended(); }, kRounds))
        << "receiver state " << pair.recver->state() << ", served connections " << pair.server().connection_count() << ", senders gone "
        << pair.sender_node.senders_gone + pair.sender_main.senders_gone;
    EXPECT_EQ(pair.recver->state(), kv::kJobFailed);
    EXPECT_EQ(pair.receiver_node.whole_reports(), 0);
    EXPECT_TRUE(directtest::tree_of(t.path()).count("/got.bin") == 0) << "an unfinished file is not left behind";
  }
  kv::reset_socket_calls();
}

// No connection within six ticks of 600 ms: 2253, and no file.
TEST(DirectTransfer, ARefusedConnectionGivesUpAfterSixTicks) {
  kv_test::core_app();
  TempFolder t;
  Recorder node;
  kv::Ttcp_recver recver(node.Handle());
  node.on_socket = [&](kv::WPARAM w, kv::LPARAM l) { recver.on_socket_event(w, l); };
  recver.prepare_file(t / "never.bin");
  recver.set_request(offer_of(1, false, 100));
  recver.set_bind_address(kReceiverAddress);
  // A port nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  kv::make_ipv4_address(kSenderAddress, 0, a);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const uint16_t port = kv::bound_port_of(probe);
  ::close(probe);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(recver.connect(kSenderAddress, port));
  ASSERT_TRUE(pump_until([&] { return node.failed > 0; }, kRounds));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_GE(waited.count(), 3000) << "six ticks of 600 ms";
  EXPECT_EQ(node.failed, 1);
  EXPECT_TRUE(recver.timed_out());
  EXPECT_TRUE(directtest::tree_of(t.path()).empty());
}

// A listener that takes the connection and closes it without a byte: the direct path failed
// (2253, once), so the node turns to the relay; nothing is written.
TEST(DirectTransfer, AConnectionClosedWithoutAByteFailsTheDirectPath) {
  kv_test::core_app();
  TempFolder t;
  Recorder node;
  kv::Ttcp_recver recver(node.Handle());
  node.on_socket = [&](kv::WPARAM w, kv::LPARAM l) { recver.on_socket_event(w, l); };
  recver.prepare_file(t / "never.bin");
  recver.set_request(offer_of(1, false, 100));
  recver.set_bind_address(kReceiverAddress);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  kv::make_ipv4_address(kSenderAddress, 0, a);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_TRUE(recver.connect(kSenderAddress, kv::bound_port_of(listener)));
  int peer = -1;
  ASSERT_TRUE(pump_until(
      [&] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) peer = ::accept(listener, nullptr, nullptr);
        return peer >= 0;
      },
      kRounds));
  ::close(peer);
  ASSERT_TRUE(pump_until([&] { return node.failed > 0 && recver.state() != kv::kJobRunning; }, kRounds));
  EXPECT_EQ(recver.state(), kv::kJobFailed);
  EXPECT_EQ(node.failed, 1);
  EXPECT_TRUE(directtest::tree_of(t.path()).empty());
  ::close(listener);
}

// The listener binds once, from the asked port up, and tells the port it got.
TEST(DirectTransfer, TheListenerTellsThePortItGot) {
  kv_test::core_app();
  Recorder owner;
  kv::Ttcp_windows first(owner.Handle()), second(owner.Handle());
  ASSERT_TRUE(first.start_server(3600, kSenderAddress));
  ASSERT_TRUE(second.start_server(first.port(), kSenderAddress));
  EXPECT_GE(first.port(), 3600u);
  EXPECT_GT(second.port(), first.port()) << "a taken port is skipped";

  // Another listener took the port between this one's bind and listen (both bound it with
  // SO_REUSEADDR): the next port is tried on a fresh socket.
  static int refusals;
  refusals = 0;
  kv::socket_calls().listen = [](int fd, int backlog) -> int {
    if (refusals++ == 0) {
      errno = EADDRINUSE;
      return -1;
    }
    return ::listen(fd, backlog);
  };
  kv::Ttcp_windows third(owner.Handle());
  const bool started = third.start_server(second.port() + 1, kSenderAddress);
  kv::reset_socket_calls();
  ASSERT_TRUE(started);
  EXPECT_EQ(refusals, 2);
  EXPECT_GT(third.port(), second.port() + 1) << "the port lost to the other listener is left";
}

// The file writer: sizes at and around the buffer.
TEST(FileWriter, WritesWholeFilesInLargeBlocks) {
  TempFolder t;
  const struct {
    const char* name;
    uint64_t size;
    std::vector<uint32_t> pieces;
    int64_t existing;  // bytes the file holds before it is opened; -1: no file there
  } rows[] = {
      {"expected size 0", 0, {}, -1},
      {"a piece that ends at the size", 5000, {1000, 4000}, -1},
      {"a piece of 1 MiB or more", (1 << 20) + 10, {10, 1 << 20}, -1},
      {"many small pieces past one buffer", 3 * 4096 * 300, std::vector<uint32_t>(900, 4096), -1},
      {"a longer file there is emptied first", 5000, {5000}, 300000},
      {"an empty file there is taken as it is", 5000, {5000}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = t / r.name;
    if (r.existing >= 0) {
      ASSERT_TRUE(directtest::write_file(path, static_cast<uint64_t>(r.existing), 8));
    }
    std::vector<uint8_t> data(static_cast<size_t>(r.size));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    kv::Tfun_writefile w;
    w.set_expected_size(r.size);
    ASSERT_TRUE(w.open(path));
    EXPECT_EQ(w.remaining(), r.size);
    size_t at = 0;
    bool complete = false;
    for (uint32_t n : r.pieces) {
      ASSERT_TRUE(w.write(data.data() + at, n, complete));
      at += n;
    }
    EXPECT_EQ(w.remaining(), 0u);
    EXPECT_EQ(w.written(), r.size);
    if (r.size > 0) {
      EXPECT_TRUE(complete);
    }
    w.close();
    std::vector<uint8_t> got;
    ASSERT_TRUE(directtest::read_file(path, got));
    EXPECT_EQ(got, data);
  }
}

}  // namespace

namespace {

// A file that is gone when its turn comes goes with size 0, and the total no longer counts it:
// the stream never announces bytes it does not carry.
TEST(FilePool, AFileUnreadableAtItsTurnGoesEmpty) {
  TempFolder t;
  ASSERT_TRUE(directtest::make_folder(t / "docs"));
  ASSERT_TRUE(directtest::write_file(t / "docs/a.bin", 1000, 1));
  ASSERT_TRUE(directtest::write_file(t / "docs/b.bin", 2000, 2));
  kv::Tfun_filepool pool;
  ASSERT_TRUE(pool.add_folder(t / "docs"));
  EXPECT_EQ(pool.total(), 3000u);
  ASSERT_EQ(::unlink((t / "docs/b.bin").c_str()), 0);
  std::map<std::string, uint64_t> sizes;
  uint64_t file_bytes = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  bool is_record = false;
  while (pool.next_chunk(data, length, is_record)) {
    if (is_record) {
      kv::tag_tcp_file_node r;
      std::memcpy(&r, data, sizeof r);
      sizes[kv::fixed_text(r.name, sizeof r.name)] = r.size;
    } else {
      file_bytes += length;
      pool.advance(length);
    }
  }
  EXPECT_TRUE(pool.complete());
  EXPECT_EQ(sizes["docs\\a.bin"], 1000u);
  EXPECT_EQ(sizes["docs\\b.bin"], 0u);
  EXPECT_EQ(pool.total(), 1000u);
  EXPECT_EQ(file_bytes, 1000u);
  EXPECT_EQ(pool.sent(), 1000u);
}

// A file cut shorter while it is sent breaks the stream: no bytes in place of the missing ones, no
// crash reading past its new end, and the pool never reports the stream complete.
TEST(FilePool, AFileCutShortWhileSentBreaksTheStream) {
  TempFolder t;
  ASSERT_TRUE(directtest::write_file(t / "big.bin", 3ull << 20, 7));
  kv::Tfun_filepool pool;
  ASSERT_TRUE(pool.add_file(t / "big.bin"));
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  bool is_record = false;
  ASSERT_TRUE(pool.next_chunk(data, length, is_record));
  ASSERT_TRUE(is_record);
  ASSERT_EQ(::truncate((t / "big.bin").c_str(), (1 << 20) + 4096), 0);
  uint64_t file_bytes = 0;
  while (pool.next_chunk(data, length, is_record)) {
    ASSERT_FALSE(is_record);
    EXPECT_LE(length, kv::Tfun_readmapfile::kPiece);
    file_bytes += length;
    pool.advance(length);
  }
  EXPECT_TRUE(pool.failed());
  EXPECT_FALSE(pool.complete());
  EXPECT_LE(file_bytes, 1u << 20) << "only whole windows that could be read go out";
}

}  // namespace
