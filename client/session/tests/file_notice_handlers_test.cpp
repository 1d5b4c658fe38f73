// The file notice and transfer signal handlers (1006, 1007, 1008, 2002, 2011-2014) and the replay
// of stored notices: a client signed in to a scripted server that answers 1005 with the notices
// it holds; the rows of the local file table, the messages to the main window and the packets
// the client sends back are checked. Cut packets of every command are dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/session/login_password.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_handlers.h"
#include "client/session/tests/msg_test_support.h"
#include "client/session/tests/session_test_support.h"
#include "client/store/imdb.h"
#include "client/transfer/core/file_stores.h"
#include "client/transfer/core/rendezvous.h"
#include "framework/commands.h"
#include "framework/document_packets.h"
#include "framework/notice_packets.h"
#include "framework/relay_packets.h"

namespace kv {
namespace {

// In these tests kMe receives the offers and kPeer sends them.
constexpr uint32_t kMe = 9, kPeer = 5;

// What the main window was handed: the message, its parameters and a copy of its record.
struct Seen {
  // The record members are filled just for the messages that carry such a record; for others they
  // keep their empty defaults, and the test has the two parameters to go by.
  uint32_t msg = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  tag_file_data row{};
  tag_file_offer offer{};
  tag_lane_refusal refusal;
};

// Registers itself as a window without a window procedure of its own and keeps a copy of
// everything delivered. The lock lets a test poll the list while a delivery comes from another
// thread.
class FileRecorder : public MessageSink {
 public:
  FileRecorder() { handle_ = window_registry().register_window(this, nullptr); }
  ~FileRecorder() override { window_registry().unregister_window(handle_); }
  HWND handle() const { return handle_; }
  void deliver_message(TMessage& m) override {
    Seen s;
    s.msg = m.Msg;
    s.wparam = m.WParam;
    s.lparam = m.LParam;
    if (m.Msg == KVM_DOCUMENT_NEW || m.Msg == KVM_DOCUMENT_STORED || m.Msg == KVM_FILE_NOTICE) {
      // The record is freed at the end of this statement, so its contents are copied out first and
      // stay readable for the whole test.
      if (auto r = take_payload<tag_file_data>(m)) std::memcpy(&s.row, r.get(), sizeof s.row);
    } else if (m.Msg == KVM_FILE_OFFER) {
      if (auto o = take_payload<tag_file_offer>(m)) s.offer = *o;
    } else if (m.Msg == KVM_LANE_REFUSAL) {
      if (auto r = take_payload<tag_lane_refusal>(m)) s.refusal = *r;
    }
    m.Result = 0;
    std::lock_guard<std::mutex> l(lock_);
    got_.push_back(s);
  }
  // Returns copies made under the lock, in order of arrival, so a result stays valid while further
  // messages come in.
  std::vector<Seen> of(uint32_t msg) const {
    std::lock_guard<std::mutex> l(lock_);
    std::vector<Seen> out;
    for (const Seen& s : got_)
      if (s.msg == msg) out.push_back(s);
    return out;
  }
  // Counts messages of every kind, which lets a test show that nothing at all was posted.
  size_t count() const {
    std::lock_guard<std::mutex> l(lock_);
    return got_.size();
  }

 private:
  HWND handle_ = 0;
  mutable std::mutex lock_;
  std::vector<Seen> got_;
};

// The defaults describe one ordinary offer, and a test changes just the field it is about. The
// guid identifies the transfer: a table row with the same guid makes the offer a known one.
struct Notice {
  uint32_t peer = kPeer;
  uint64_t size = 1234;
  std::string name = "report.pdf";
  std::string guid = "0A1B2C3D-0000-4000-8000-00000000AA01";
  std::string time = "2026-12-14 10:00:00";
};

// A 1006 as the kernel delivers it: status, stored id, the compressed body.
std::vector<uint8_t> document(uint16_t status, uint32_t stored_id, const Notice& n, bool corrupt = false) {
  const std::vector<uint8_t> body = write_offline_file_body({n.peer, kMe, n.size, n.name, n.guid, n.time});
  // Compressed data can be longer than a small input, hence the spare room. packed_length goes in
  // as the buffer's capacity and comes back as the length used, to which the buffer is then cut.
  std::vector<uint8_t> packed(body.size() * 2 + 64);
  unsigned long packed_length = packed.size();
  EXPECT_EQ(msgtest::zlib()->compress(packed.data(), &packed_length, body.data(), body.size()), 0);
  packed.resize(packed_length);
  // Damages one byte in the middle after compression, so the packet around the body stays well
  // formed and just the inflating fails.
  if (corrupt) packed[packed.size() / 2] ^= 0x5A;
  return write_document({status, stored_id, packed});
}

std::vector<uint8_t> none_left() {
  std::vector<uint8_t> p(kEndOfDocumentsSize);
  write_end_of_documents(p.data());
  return p;
}

// A 1007 as the kernel forwards it.
std::vector<uint8_t> file_notice(uint16_t status, uint32_t stored_id, uint16_t kind, const std::string& guid,
                                 uint32_t second_id = kMe) {
  // A stored notice gets 41 as its first id and a live one 0. Since 41 differs from the stored id,
  // a test can tell which of the two an acknowledgement names.
  return write_file_notice(
      {stored_id ? 41u : 0u, second_id, kind, kPeer, "2026-12-14 11:00:00", guid, status, stored_id});
}

// The fetch a client sent: its value (0 starts the replay).
uint16_t fetch_value(const std::vector<uint8_t>& p) {
  tag_document_fetch_fields f;
  EXPECT_TRUE(read_document_fetch(p.data(), p.size(), f));
  return f.value;
}

// A 2011, 2012 or 2013 as the kernel hands it on; `cut` bytes short.
std::vector<uint8_t> offer_signal(uint32_t command, const tag_file_offer_signal_fields& f, size_t cut = 0) {
  // The head is written again after shortening, so the length it states matches the buffer even
  // for a cut packet. `cut` must leave room for the head.
  std::vector<uint8_t> p = write_file_offer_signal(command, f);
  p.resize(p.size() - cut);
  write_packet_head(p.data(), command, static_cast<uint32_t>(p.size()));
  return p;
}

// A field is written when its four bytes fit. With size 23, the field at 16 ends at 20 and is
// kept, while the one at 20 would end at 24 and is skipped, so nothing is written past the buffer.
std::vector<uint8_t> fixed(uint32_t command, uint32_t size, std::vector<std::pair<uint32_t, uint32_t>> u32s) {
  std::vector<uint8_t> p(size, 0);
  write_fixed_head(p.data(), command, size);
  // Fields past a cut packet's end are left out.
  for (auto [at, v] : u32s)
    if (at + 4 <= size) store_u32(p.data() + at, v);
  return p;
}

// One signed-in client whose protocol object reports to the recorder; the scripted server answers
// 1005 from `stored` (one notice per request, then "none left").
struct Rig {
  // Guards `stored` and `next` inside the server's handler. Tests fill `stored` without taking it,
  // so they must finish doing so before the first fetch goes out.
  std::mutex lock;
  std::vector<std::vector<uint8_t>> stored;
  size_t next = 0;
  // Declared after the data its handler uses, and before the client, whose constructor needs the
  // server's port.
  sesstest::ScriptServer server;
  sesstest::ClientContext client;
  FileRecorder window;
  Tdbx_imdb store;
  Tfun_fileidcache cache;
  std::unique_ptr<Tptl_protocol> protocol;

  Rig()
      : server([this](int fd, const std::vector<uint8_t>& p) {
          tag_document_fetch_fields fetch;
          // Anything but a readable fetch gets no answer. That includes the login request, which
          // is why signed_on() marks the connection as attached itself.
          if (packet_command(p.data()) != kCmdDocumentFetch || !read_document_fetch(p.data(), p.size(), fetch)) return;
          std::vector<uint8_t> answer;
          {
            std::lock_guard<std::mutex> l(lock);
            // A fetch with 0 rewinds to the first notice, and any other value takes the next one.
            // With three notices stored, the fetches 0, 1, 1, 1 yield the first, the second, the
            // third and "none left".
            if (fetch.value == 0) next = 0;
            answer = next < stored.size() ? stored[next++] : none_left();
          }
          sesstest::ScriptServer::send_all(fd, answer);
        }),
        client("127.0.0.1", server.port()) {
    msgtest::zlib();
    client.base->my_uid = kMe;
    protocol = std::make_unique<Tptl_protocol>(window.handle(), client.net.get(), client.base.get(), nullptr);
    // The store, the file id cache and the protocol object are all in place before connect(),
    // because packets may be dispatched as soon as the connection is up.
    protocol->set_store(&store);
    protocol->set_file_id_cache(&cache);
    client.net->set_protocol(protocol.get());
    set_login_password(client.base.get(), u"pw");
    client.net->set_account("me");
    client.net->reset();
    client.net->connect();
    // The database file can be opened after connecting because the script above sends nothing
    // until a fetch asks for it.
    store.open_utf8(client.dir.path() + "/msg.db");
  }
  // The connection is closed before any member goes. The protocol object is declared last and so
  // destroyed first, while the network object still holds a raw pointer to it.
  ~Rig() { client.net->close(); }

  // The login request has gone out; the connection then counts as the attached kernel's, whose
  // answers the stand-in server sends.
  bool signed_on() {
    // Tests that read what the client sends call this first and stop if it returns false. Tests
    // that just hand packets to deliver() and look at the window do without it.
    if (!kv_test::pump_until([&] { return server.packet_count() >= 1; })) return false;
    client.net->set_attached();
    return true;
  }
  // Runs the handler on the test's own thread, past the socket, so the handler has finished when
  // this returns.
  void deliver(const std::vector<uint8_t>& p) {
    protocol->dispatch_command(p.data(), static_cast<uint32_t>(p.size()), kv::kNetAttached);
  }
  // The packets of `command` the client sent, waiting (bounded) for `count` of them.
  std::vector<std::vector<uint8_t>> sent(uint32_t command, size_t count) {
    // Rebuilds the list on every look, because server.packets() holds everything received so far.
    // It may return more than `count` packets, so callers check the size themselves. A count of 0
    // is met at the first look and reports what has arrived by then, without waiting.
    std::vector<std::vector<uint8_t>> out;
    kv_test::pump_until([&] {
      out.clear();
      for (auto& p : server.packets())
        if (packet_command(p.data()) == command) out.push_back(p);
      return out.size() >= count;
    });
    return out;
  }
  // Reads back from the database, so a test sees what was really stored and not just what the
  // window was told. Rows from add_row() are zero-filled and therefore also have work type 0.
  std::vector<std::unique_ptr<tag_file_data>> rows() {
    std::vector<std::unique_ptr<tag_file_data>> out;
    store.select_files_by_work_type(out, 0);
    return out;
  }
  // Makes a transfer known under `guid` before a packet about it arrives. The assertion leaves
  // just this helper when an insert fails; the calling test runs on with the failure recorded.
  void add_row(const std::string& guid, int32_t state = 0) {
    tag_file_data r{};
    r.user_id = kPeer;
    r.transfer_state = state;
    set_fixed_text(r.verify_guid, sizeof r.verify_guid, guid);
    set_fixed_text(r.remote_filename, sizeof r.remote_filename, "known.txt");
    ASSERT_GE(store.insert(&r, kPartFiles), 0);
  }
};

// Each stored offer must be followed by a fetch with 1, which brings the next one. Three offers
// thus take four fetches, the last of them answered with "none left", after which the client must
// stop asking.
TEST(FileNoticeHandlers, TheReplayOfThreeStoredOffersMakesThreeRowsAndAsksFourTimes) {
  Rig rig;
  ASSERT_TRUE(rig.signed_on());
  for (int i = 0; i < 3; ++i) {
    Notice n;
    n.guid = "GUID-" + std::to_string(i);
    n.name = "file" + std::to_string(i) + ".txt";
    rig.stored.push_back(document(1, 300 + i, n));
  }
  ASSERT_GT(rig.protocol->send_stored_done(0), 0u);
  auto asks = rig.sent(kCmdDocumentFetch, 4);
  ASSERT_EQ(asks.size(), 4u);
  ASSERT_TRUE(kv_test::pump_until([&] { return rig.window.of(KVM_DOCUMENT_STORED).size() == 3; }));
  std::vector<uint16_t> values;
  for (auto& p : asks) values.push_back(fetch_value(p));
  EXPECT_EQ(values, (std::vector<uint16_t>{0, 1, 1, 1}));
  auto rows = rig.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]->user_id, kPeer);
  auto got = rig.window.of(KVM_DOCUMENT_STORED);
  // The second offer was built with id 300 + 1 and GUID-1, so this also shows that the messages
  // come in the order of the replay.
  EXPECT_EQ(got[1].row.notice_id, 301u) << "the stored id travels with the row";
  EXPECT_STREQ(got[1].row.verify_guid, "GUID-1");
  EXPECT_STREQ(got[1].row.remote_filename, "file1.txt");
  EXPECT_TRUE(rig.window.of(KVM_DOCUMENT_NEW).empty());
  // Nothing more after "none left" (its answer came before the third row's message).
  EXPECT_EQ(rig.sent(kCmdDocumentFetch, 4).size(), 4u);
}

// One case: the offer that arrives, what the table held before, and which of the four possible
// reactions must follow. A reaction whose flag is false is checked to be absent.
struct DocumentRow {
  const char* name;
  uint16_t status;
  bool known;
  int32_t known_state;  // the known row's state: 0 offered and never answered
  bool corrupt;
  Notice notice;
  // Expected: a new row (its message 2064 or 2065), the known row offered again (the same
  // message), a 1007 kind 5, a 1005 with 1.
  bool new_row;
  bool offered_again;
  bool duplicate_answer;
  bool asks_next;
  std::function<void(const tag_file_data&)> check_row;
};

// Two things decide the outcome: whether the guid is already in the table, and in which state. An
// unknown offer makes a row; a known one in state 0 is shown again; one in state 2 or 4 is
// answered with kind 5. Stored offers ask for the next notice in each case, even when the body
// cannot be read, as the replay would otherwise stop there.
TEST(FileNoticeHandlers, OfflineFileOffers) {
  Notice big;
  // This is 21474836487, with 5 in the upper half and 7 in the lower. A handler that lost the
  // upper half would report a size of 7.
  big.size = (uint64_t{5} << 32) + 7;
  Notice pathed;
  // Mixes both kinds of slash and climbs upwards, so cutting at one kind alone would leave part of
  // the path in the name.
  pathed.name = "..\\..\\etc/evil\\plan.doc";
  const std::vector<DocumentRow> rows = {
      {"live offer: a row, 2064, no 1005", 0, false, 0, false, Notice{}, true, false, false, false,
       [](const tag_file_data& r) {
         EXPECT_EQ(r.user_id, kPeer);
         EXPECT_EQ(r.file_size, 1234u);
         EXPECT_STREQ(r.upload_time, "2026-12-14 10:00:00");
         EXPECT_EQ(r.work_type, 0);
         EXPECT_EQ(r.transfer_state, 0);
         // Just the length is compared: 19 characters make a full date and time text.
         EXPECT_EQ(std::strlen(r.begin_time), 19u);
       }},
      {"live offer already known and answered: 1007 kind 5 and 1005 with 1", 0, true, 4, false, Notice{}, false, false,
       true, true, nullptr},
      {"stored offer already known and refused: the same", 1, true, 2, false, Notice{}, false, false, true, true,
       nullptr},
      {"live offer known and never answered: shown again, no 1007", 0, true, 0, false, Notice{}, false, true, false,
       false, nullptr},
      {"stored offer known and never answered: shown again, the replay goes on", 1, true, 0, false, Notice{}, false,
       true, false, true, nullptr},
      {"size above 32 bits from the two halves", 0, false, 0, false, big, true, false, false, false,
       [](const tag_file_data& r) { EXPECT_EQ(r.file_size, (uint64_t{5} << 32) + 7); }},
      {"offered name cut to its last element", 0, false, 0, false, pathed, true, false, false, false,
       [](const tag_file_data& r) { EXPECT_STREQ(r.remote_filename, "plan.doc"); }},
      {"stored offer that does not inflate: no row, the replay goes on", 1, false, 0, true, Notice{}, false, false,
       false, true, nullptr},
  };
  for (const DocumentRow& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    ASSERT_TRUE(rig.signed_on());
    // The known row takes the guid of the offer about to arrive, which is what makes the two
    // match.
    if (row.known) rig.add_row(row.notice.guid, row.known_state);
    rig.deliver(document(row.status, 77, row.notice, row.corrupt));
    const uint32_t new_msg = row.status == 0 ? KVM_DOCUMENT_NEW.number : KVM_DOCUMENT_STORED.number;
    // Waits just where a message is due. In the other cases the count below must be 0.
    if (row.new_row || row.offered_again)
      EXPECT_TRUE(kv_test::pump_until([&] { return !rig.window.of(new_msg).empty(); }));
    auto got = rig.window.of(new_msg);
    EXPECT_EQ(got.size(), row.new_row || row.offered_again ? 1u : 0u);
    if (row.offered_again && !got.empty()) {
      EXPECT_STREQ(got[0].row.verify_guid, row.notice.guid.c_str());
      EXPECT_EQ(got[0].row.notice_id, 77u) << "the replay's stored id answers it later";
    }
    // An offer shown again must reuse its row, so a known transfer leaves one row and not two. The
    // damaged offer leaves none.
    EXPECT_EQ(rig.rows().size(), row.new_row || row.known ? 1u : 0u);
    if (row.new_row && !got.empty() && row.check_row) {
      // The same checks run on the window's copy and on the row read back from the database, so
      // the two cannot drift apart.
      row.check_row(got[0].row);
      row.check_row(*rig.rows()[0]);
    }
    // Asking for one packet waits for it to travel through the socket to the server; asking for 0
    // takes what is there.
    auto answers = rig.sent(kCmdDocumentDelete, row.duplicate_answer ? 1 : 0);
    if (row.duplicate_answer) {
      ASSERT_EQ(answers.size(), 1u);
      const auto& a = answers[0];
      tag_file_notice_fields answer;
      ASSERT_TRUE(read_file_notice(a.data(), a.size(), answer));
      EXPECT_EQ(answer.first_id, 77u) << "first id: the stored id";
      EXPECT_EQ(answer.second_id, kPeer) << "the answer names the one who offered the file";
      EXPECT_EQ(answer.kind, 5u);
      EXPECT_EQ(answer.sender, kMe);
      EXPECT_FALSE(answer.time_text.empty());
      EXPECT_EQ(answer.name, row.notice.guid);
    } else {
      EXPECT_TRUE(answers.empty());
    }
    auto asks = rig.sent(kCmdDocumentFetch, row.asks_next ? 1 : 0);
    ASSERT_EQ(asks.size(), row.asks_next ? 1u : 0u);
    if (row.asks_next) {
      EXPECT_EQ(fetch_value(asks[0]), 1u);
    }
  }
}

// A notice changes the table and reaches the window just when its transfer is known and its kind
// is one of those stored. The acknowledgement is independent of that: a notice from the store is
// acknowledged even for an unknown transfer, and the next one is fetched.
TEST(FileNoticeHandlers, StateNoticesStoreKindsTwoToFiveOnly) {
  const std::string guid = "GUID-STATE";
  struct Row {
    const char* name;
    uint16_t status;
    uint16_t kind;
    bool known;
    // Here -1 stands for no row at all. For kinds 6 and 7 the expected 0 is the state add_row()
    // gave the row, left untouched.
    int32_t stored_state;  // the row's state afterwards
    bool posted;
    bool acknowledged;
  };
  const std::vector<Row> rows = {
      {"kind 4 of a known transfer: stored, 2237", 0, 4, true, 4, true, false},
      {"kind 2 of a known transfer: stored", 0, 2, true, 2, true, false},
      {"kind 6 is not stored", 0, 6, true, 0, false, false},
      {"kind 7 is not stored", 0, 7, true, 0, false, false},
      {"unknown transfer: nothing", 0, 4, false, -1, false, false},
      {"stored, unknown transfer: still acknowledged with kind 7 and 1005", 1, 4, false, -1, false, true},
      {"stored kind 3 of a known transfer: stored and acknowledged", 1, 3, true, 3, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    ASSERT_TRUE(rig.signed_on());
    if (row.known) rig.add_row(guid);
    // The status also picks the stored id: 88 for a notice from the store, 0 for a live one. The
    // second id 123 is neither user's id, so finding it in the acknowledgement proves it was
    // copied from the notice.
    rig.deliver(file_notice(row.status, row.status ? 88 : 0, row.kind, guid, 123));
    auto stored = rig.rows();
    if (row.stored_state >= 0) {
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0]->transfer_state, row.stored_state);
    } else {
      EXPECT_TRUE(stored.empty());
    }
    auto got = rig.window.of(KVM_FILE_NOTICE);
    ASSERT_EQ(got.size(), row.posted ? 1u : 0u);
    if (row.posted) {
      EXPECT_EQ(got[0].lparam, row.kind);
      EXPECT_EQ(got[0].row.user_id, kPeer) << "the notice's sender becomes the row's peer";
      EXPECT_EQ(got[0].row.transfer_state, row.kind);
      EXPECT_STREQ(got[0].row.end_time, "2026-12-14 11:00:00");
    }
    auto acks = rig.sent(kCmdDocumentDelete, row.acknowledged ? 1 : 0);
    ASSERT_EQ(acks.size(), row.acknowledged ? 1u : 0u);
    if (row.acknowledged) {
      tag_file_notice_fields ack;
      ASSERT_TRUE(read_file_notice(acks[0].data(), acks[0].size(), ack));
      // The notice was built with first id 41 and stored id 88, and the acknowledgement must name
      // the stored one.
      EXPECT_EQ(ack.first_id, 88u);
      EXPECT_EQ(ack.second_id, 123u) << "second id: the notice's second id";
      EXPECT_EQ(ack.kind, 7u);
      ASSERT_EQ(rig.sent(kCmdDocumentFetch, 1).size(), 1u);
    } else {
      EXPECT_TRUE(rig.sent(kCmdDocumentFetch, 0).empty());
    }
  }
}

TEST(FileNoticeHandlers, NewLimitsChangeTheSizeChecksWithoutAMessage) {
  Rig rig;
  rig.deliver(fixed(kCmdServerValues, 24, {{16, 300}, {20, 40}}));
  EXPECT_EQ(rig.client.base->maxsize, 300u);
  EXPECT_EQ(rig.client.base->offlinemaxsize, 40u);
  // One byte short of the 24 the packet needs, with different values inside, so a handler that
  // took it anyway could change the limits set above.
  rig.deliver(fixed(kCmdServerValues, 23, {{16, 1}, {20, 1}}));
  EXPECT_EQ(rig.client.base->offlinemaxsize, 40u) << "a cut 1008 is dropped";
  EXPECT_EQ(rig.window.count(), 0u);
}

std::vector<uint8_t> delivered_offer(uint32_t sender, uint32_t key, const std::string& name) {
  tag_p2p_address_fields f;
  f.sender = sender;
  f.receiver = kMe;
  f.key = key;
  f.name = name;
  f.size = 4096;
  std::vector<uint8_t> p(kP2pAddressSize);
  write_p2p_address(p.data(), f);
  return p;
}

// The rows show which signals depend on the file id cache. A cancel (2012) is passed on when the
// cache holds its sender and key; an answer (2011) and a finish (2013) arrive with nothing cached.
TEST(FileNoticeHandlers, OffersAndTheirSignals) {
  struct Row {
    const char* name;
    std::function<void(Rig&)> act;
    uint32_t msg;  // 0: nothing reaches the main window
    uintptr_t wparam;
    intptr_t lparam;
  };
  const std::vector<Row> rows = {
      {"2011 flag 1: refused",
       [](Rig& r) {
         r.deliver(offer_signal(kCmdFileOfferAnswer, {6, kMe, 31, 1}));
       },
       KVM_OFFER_REFUSED, 6, 31},
      {"2011 flag 0: accepted",
       [](Rig& r) {
         r.deliver(offer_signal(kCmdFileOfferAnswer, {6, kMe, 31, 0}));
       },
       KVM_OFFER_ACCEPTED, 6, 31},
      {"2012 of a cached offer",
       [](Rig& r) {
         r.cache.add(kPeer, 44);
         r.deliver(offer_signal(kCmdFileOfferCancel, {kMe, kPeer, 44, 0}));
       },
       KVM_OFFER_CANCELLED, kPeer, 44},
      {"2012 of a cached offer, flag set",
       [](Rig& r) {
         r.cache.add(kPeer, 44);
         r.deliver(offer_signal(kCmdFileOfferCancel, {kMe, kPeer, 44, 1}));
       },
       KVM_OFFER_CANCELLED_FLAG, kPeer, 44},
      {"2012 of an offer never received here",
       [](Rig& r) {
         // Caches key 45 and then cancels key 44 from the same sender: the sender alone is not
         // enough for a match.
         r.cache.add(kPeer, 45);
         r.deliver(offer_signal(kCmdFileOfferCancel, {kMe, kPeer, 44, 0}));
       },
       0, 0, 0},
      {"2012 after the offer came as 2002",
       [](Rig& r) {
         // Nothing is added to the cache by hand here. The 2002 handler must remember the offer
         // itself, or the cancel that follows would be dropped.
         r.deliver(delivered_offer(kPeer, 46, "a.txt"));
         r.deliver(offer_signal(kCmdFileOfferCancel, {kMe, kPeer, 46, 0}));
       },
       KVM_OFFER_CANCELLED, kPeer, 46},
      {"2013: switched to offline",
       [](Rig& r) {
         r.deliver(offer_signal(kCmdFileOfferFinish, {kMe, kPeer, 47, 0}));
       },
       KVM_OFFER_FINISHED, kPeer, 47},
      {"cut 2011",
       [](Rig& r) {
         r.deliver(offer_signal(kCmdFileOfferAnswer, {6, kMe, 31, 0}, 1));
       },
       0, 0, 0},
      {"cut 2013",
       [](Rig& r) {
         r.deliver(offer_signal(kCmdFileOfferFinish, {kMe, kPeer, 47, 0}, 1));
       },
       0, 0, 0},
      {"cut 2002",
       [](Rig& r) {
         auto p = delivered_offer(kPeer, 48, "b.txt");
         // The length word at the start is set to the same 943 bytes, so the head agrees with the
         // buffer and the packet is dropped for its size.
         p.resize(943);
         store_u32(p.data(), 943);
         r.deliver(p);
       },
       0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    row.act(rig);
    std::vector<Seen> got;
    // Gathers just the five signal messages. The row that delivers a 2002 first also causes a
    // KVM_FILE_OFFER, which must not count against the single message expected.
    for (const uint32_t m : std::initializer_list<uint32_t>{KVM_OFFER_REFUSED, KVM_OFFER_ACCEPTED, KVM_OFFER_CANCELLED,
                                                            KVM_OFFER_CANCELLED_FLAG, KVM_OFFER_FINISHED})
      for (const Seen& s : rig.window.of(m)) got.push_back(s);
    if (row.msg == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, row.msg);
    EXPECT_EQ(got[0].wparam, row.wparam);
    EXPECT_EQ(got[0].lparam, row.lparam);
  }
}

// The sender chooses the name, so any folders in it must be gone before the main window sees it.
// The offer is also entered in the cache under sender and key, which a later cancel needs.
TEST(FileNoticeHandlers, AnOfferIsRememberedAndHandedOnWithItsNameCut) {
  Rig rig;
  rig.deliver(delivered_offer(kPeer, 52, "C:\\Users\\x\\..\\secret\\plan.txt"));
  auto got = rig.window.of(KVM_FILE_OFFER);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].offer.sender_uid, kPeer);
  EXPECT_EQ(got[0].offer.key, 52u);
  EXPECT_EQ(got[0].offer.size, 4096u);
  EXPECT_STREQ(got[0].offer.name, "plan.txt");
  EXPECT_TRUE(rig.cache.contains(kPeer, 52));
}

// An offer whose name is empty after its last element names the receive folder itself: it is
// refused to its sender (2011 with the before-accepting flag) and reaches no window.
TEST(FileNoticeHandlers, AnOfferThatNamesNoFileIsRefused) {
  // After the last slash these leave an empty text, ".." or ".". The two dot names are not empty
  // but denote folders, so they are refused in the same way.
  for (const char* name : {"x/", "C:\\Users\\", "", "..", "a/."}) {
    SCOPED_TRACE(name);
    Rig rig;
    ASSERT_TRUE(rig.signed_on());
    rig.deliver(delivered_offer(kPeer, 53, name));
    auto refused = rig.sent(kCmdFileOfferAnswer, 1);
    ASSERT_EQ(refused.size(), 1u);
    tag_file_offer_signal_fields answer;
    ASSERT_TRUE(read_file_offer_signal(refused[0].data(), refused[0].size(), answer));
    EXPECT_EQ(refused[0].size(), kFileOfferSignalSize);
    // The answer runs the other way from the offer: the receiver comes first and the one who
    // offered second, with the offer's key so that the sender can match it.
    EXPECT_EQ(answer.first, kMe);
    EXPECT_EQ(answer.second, kPeer);
    EXPECT_EQ(answer.key, 53u);
    EXPECT_EQ(answer.flag, 1u);
    EXPECT_TRUE(rig.window.of(KVM_FILE_OFFER).empty());
    // A refused offer must not stay in the cache, or a later cancel for it would reach the main
    // window about an offer it was not shown.
    EXPECT_FALSE(rig.cache.contains(kPeer, 53));
  }
}

// The record's receiver_uid must come from the packet's second id, the peer, and not from the
// first, which is the signed-in user. The text is passed on unchanged.
TEST(FileNoticeHandlers, ARelayRefusalOnTheSessionReachesTheMainWindow) {
  Rig rig;
  const std::string text = "not allowed here";
  rig.deliver(write_p2p_refusal({kMe, kPeer, text}));
  auto got = rig.window.of(KVM_LANE_REFUSAL);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].refusal.receiver_uid, kPeer);
  EXPECT_EQ(got[0].refusal.text, text);
}

}  // namespace
}  // namespace kv
