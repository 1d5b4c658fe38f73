// The transfer list and its nodes as widgets: the node's areas and buttons, the list's layout,
// scrolling and notices, the ends of a transfer on the sending and the receiving side, and the
// file card picture. The nodes' packets to the kernel are recorded through their kernel link; the
// relayed-transfer library is the built bin/libkvlane.so.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/platform/tests/test_app.h"
#include "client/session/tests/packet_recorder.h"
#include "client/transfer/core/direct_stream.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/file_list.h"
#include "client/transfer/file_nodes.h"
#include "client/transfer/file_thumb.h"
#include "client/transfer/kvlane_loader.h"
#include "client/transfer/tcp_sender.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/relay_packets.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

using kv_test::pump_until;

// The list's owner: records the numbered messages it gets.
class Owner : public MessageSink {
 public:
  Owner() { handle_ = window_registry().register_window(this, nullptr); }
  ~Owner() override { window_registry().unregister_window(handle_); }
  HWND handle() const { return handle_; }
  void deliver_message(TMessage& m) override {
    got.push_back({m.Msg, m.WParam, m.LParam});
    m.Result = 0;
  }
  size_t count(uint32_t msg) const {
    size_t n = 0;
    for (auto& g : got) n += g.msg == msg;
    return n;
  }
  struct Got {
    uint32_t msg;
    uintptr_t wparam;
    intptr_t lparam;
  };
  std::vector<Got> got;

 private:
  HWND handle_ = 0;
};


// A signed-in client's settings object and, when asked, the relayed-transfer library.
struct Client {
  kvtest::TempDir dir;
  std::unique_ptr<Trun_base> base;
  std::unique_ptr<CkvlaneLoader> lane;
  explicit Client(bool with_lane = false) {
    kv_test::core_app();
    make_dirs(dir.path() + "/program");
    make_dirs(dir.path() + "/appdata");
    base = std::make_unique<Trun_base>(dir.path() + "/program", dir.path() + "/appdata");
    base->my_uid = 7;
    base->offlinemaxsize = 1;
    base->make_user_folders(7);
    g_run_base = base.get();
    if (with_lane) {
      const char* build = std::getenv("KORVU_BUILD_DIR");
      lane = std::make_unique<CkvlaneLoader>();
      EXPECT_TRUE(lane->load(std::string(build != nullptr ? build : ".") + "/bin/libkvlane.so"));
      g_kvlane_loader = lane.get();
    }
  }
  ~Client() {
    g_kvlane_loader = nullptr;
    g_run_base = nullptr;
  }
  std::u16string file(const std::string& name, size_t size) {
    const std::string path = dir.path() + "/" + name;
    EXPECT_TRUE(write_file_atomic(path, std::string(size, 'x')));
    return std::u16string(path.begin(), path.end());
  }
};

std::unique_ptr<tag_file_offer> offer_of(const std::string& name, uint32_t key, uint64_t size = 4096) {
  auto o = std::make_unique<tag_file_offer>();
  o->sender_uid = 5;
  o->receiver_uid = 7;
  o->key = key;
  set_fixed_text(o->name, sizeof o->name, name);
  o->size = size;
  return o;
}

void post_progress(HWND node, uint64_t done, uint64_t total, uint32_t speed = 0) {
  KVM_FILE_PROGRESS.post(node, std::make_unique<tag_file_progress>(tag_file_progress{done, total, speed, 0}), 0);
}

TEST(FileNode, AreasAndButtonsOfA400PixelNode) {
  Client client;
  QWidget parent;
  Tgui_imfilenode_sender sender(&parent, QString(), 1, 0);
  sender.set_bounds(400, 8);
  EXPECT_EQ(sender.height(), 95);
  EXPECT_EQ(sender.speed_rect().Right, 140);
  EXPECT_EQ(sender.progress_rect().Left, 141);
  EXPECT_EQ(sender.progress_rect().Right, 386);
  EXPECT_EQ(sender.bar_rect().Left, 14);
  EXPECT_EQ(sender.title_rect().Left, 50);
  EXPECT_EQ(sender.button(Tgui_imfilenode_sender::kButtonCancel)->geometry(), QRect(338, 75, 48, 20));
  EXPECT_EQ(sender.button(Tgui_imfilenode_sender::kButtonOffline)->geometry(), QRect(210, 75, 108, 20));
  Tgui_imfilenode_recver recver(&parent, QString(), 2, 0);
  recver.set_bounds(400, 8);
  EXPECT_EQ(recver.button(Tgui_imfilenode_recver::kButtonReceive)->geometry(), QRect(14, 75, 48, 20));
  EXPECT_EQ(recver.button(Tgui_imfilenode_recver::kButtonSaveAs)->geometry(), QRect(82, 75, 62, 20));
  EXPECT_EQ(recver.button(Tgui_imfilenode_recver::kButtonRefuse)->geometry(), QRect(338, 75, 48, 20));
}

TEST(FileNode, ProgressKeepsItsRatioWithoutATotalAndItsSpeedWithoutANewOne) {
  Client client;
  QWidget parent;
  Tgui_imfilenode_sender node(&parent, QString(), 1, 0);
  node.show_progress({50, 200, 1024, 0});
  EXPECT_FLOAT_EQ(node.ratio(), 0.25f);
  const std::u16string speed = node.speed_text();
  EXPECT_FALSE(speed.empty());
  node.show_progress({60, 0, 0, 1});
  EXPECT_FLOAT_EQ(node.ratio(), 0.25f) << "no division by a total of 0";
  EXPECT_EQ(node.speed_text(), speed) << "a report without a speed keeps the last one";
  EXPECT_NE(node.progress_text().find(u" | "), std::u16string::npos) << "the receiving side's separator";
}

// The name line of a sending node shows where the file lies on this disk: two files of one name in
// two folders draw different lines, one path the same line twice; a path too long for the line is
// shortened in its middle, so two long paths that differ only at their ends still draw apart.
TEST(FileNode, TheNameLineShowsTheLocalPathShortenedInItsMiddle) {
  Client client;
  QWidget parent;
  auto name_line = [&](const std::string& folder, const std::string& name) {
    make_dirs(client.dir.path() + "/" + folder);
    const std::u16string path = client.file(folder + "/" + name, 10);
    Tgui_imfilenode_sender node(&parent, QString(), 1, 0);
    node.send_file(path, 5, false, true);
    node.set_bounds(400, 0);
    EXPECT_EQ(node.local_path(), path);
    const TRect r = node.name_rect();
    return node.paint_now().copy(QRect(r.Left, r.Top, r.Width(), r.Height()));
  };
  const QImage first = name_line("q1", "plan.pdf");
  EXPECT_EQ(first, name_line("q1", "plan.pdf")) << "one path, one line";
  EXPECT_NE(first, name_line("q2", "plan.pdf")) << "the folder shows, not only the name";
  const std::string deep = "archive/" + std::string(120, 'd') + "/" + std::string(120, 'e');
  EXPECT_NE(name_line(deep, "budget-2026.ods"), name_line(deep, "budget-2027.ods"))
      << "the end of a long path stays on the line";
}

// A file that is not on this disk (an offer not yet taken) gets a page marked with its name's
// extension when no icon theme knows its kind; the marks of two extensions differ.
TEST(FileNode, AFileNotOnDiskGetsAPageMarkedWithItsExtension) {
  Client client;
  QWidget parent;
  const QStringList paths = QIcon::themeSearchPaths();
  const QString theme = QIcon::themeName();
  QIcon::setThemeSearchPaths({});
  QIcon::setThemeName(QString());
  auto icon_of = [&](const std::string& name) {
    Tgui_imfilenode_recver node(&parent, QString(), 2, 0);
    node.set_offer(offer_of(name, 9));
    return node.icon()->Picture.image().convertToFormat(QImage::Format_RGB32);
  };
  const QImage xyz = icon_of("report.xyzq");
  EXPECT_EQ(xyz.pixelColor(4, 21), QColor(0x3C, 0x78, 0xC8)) << "the extension's band";
  EXPECT_EQ(xyz.pixelColor(16, 8), QColor(Qt::white)) << "the page";
  const QImage abc = icon_of("report.abcd");
  EXPECT_NE(xyz, abc) << "each band names its own extension";
  EXPECT_EQ(xyz, icon_of("minutes.xyzq"));
  QIcon::setThemeSearchPaths(paths);
  QIcon::setThemeName(theme);
}

TEST(TransferList, AFinishedNodeHidesAndThoseBelowMoveUp) {
  Client client;
  Owner owner;
  QWidget parent;
  Tgui_imfilelist list(&parent, QString(), owner.handle(), false);
  list.set_bounds(0, 0, 417, 600);
  std::vector<Tgui_imfilenode_sender*> nodes;
  for (int i = 0; i < 3; ++i)
    nodes.push_back(list.add_send_file(client.file("f" + std::to_string(i), 10), 5, false, false));
  EXPECT_EQ(nodes[0]->y(), 8);
  EXPECT_EQ(nodes[1]->y(), 111);
  EXPECT_EQ(nodes[2]->y(), 214);
  EXPECT_EQ(nodes[2]->width(), 400);

  post_progress(nodes[1]->node_window(), 10, 10);
  ASSERT_TRUE(pump_until([&] { return owner.count(KVM_NODE_SENT) == 1; }));
  EXPECT_TRUE(nodes[1]->stopped());
  EXPECT_FALSE(nodes[1]->isVisibleTo(&list));
  EXPECT_EQ(nodes[2]->y(), 214 - 103);
  ASSERT_TRUE(pump_until([&] { return owner.count(KVM_TRANSFERS_SHOWN) >= 1; }));
  EXPECT_EQ(owner.count(KVM_TRANSFERS_NONE), 0u);

  for (Tgui_imfilenode_sender* n : {nodes[0], nodes[2]}) post_progress(n->node_window(), 10, 10);
  ASSERT_TRUE(pump_until([&] { return owner.count(KVM_TRANSFERS_NONE) >= 1; }));
  EXPECT_TRUE(list.timer()->running()) << "the list waits for transfers to show again";
  EXPECT_EQ(list.count_shown(), 0);
  list.cancel_all();  // every node stopped: nothing happens
  EXPECT_EQ(list.count_active_nodes(), 0);
}

TEST(TransferList, TheWheelStaysInRangeAndA190PixelListPagesByTwo) {
  Client client;
  Owner owner;
  QWidget parent;
  Tgui_imfilelist list(&parent, QString(), owner.handle(), false);
  list.set_bounds(0, 0, 417, 190);
  for (int i = 0; i < 5; ++i) list.add_send_file(client.file("w" + std::to_string(i), 10), 5, false, false);
  EXPECT_EQ(list.page(), 2);
  auto wheel = [&](int delta) {
    list.Perform(WM_MOUSEWHEEL, static_cast<WPARAM>(static_cast<uint16_t>(delta)) << 16, 0);
  };
  wheel(-120);
  EXPECT_EQ(list.first_shown(), 3);
  wheel(-120);
  EXPECT_EQ(list.first_shown(), 4) << "never past the last shown node";
  wheel(-120);
  EXPECT_EQ(list.first_shown(), 4);
  wheel(120);
  wheel(120);
  EXPECT_EQ(list.first_shown(), 0) << "never negative";
  list.Perform(KVM_SCROLL_POSITION, 2, 0);
  EXPECT_EQ(list.first_shown(), 2);
  const auto& nodes = list.nodes();
  auto it = nodes.begin();
  EXPECT_FALSE(it->second->isVisibleTo(&list));
  std::advance(it, 2);
  EXPECT_EQ(it->second->y(), 8) << "the first shown node is at the top";
}

TEST(SenderNode, CancelTellsThePeerOnceAndTheKeepAliveStops) {
  Client client(true);
  kvtest::PacketRecorder kernel;  // what the nodes send to the kernel
  Owner owner;
  QWidget parent;
  Tgui_imfilenode_sender node(&parent, QString(), 1, owner.handle());
  node.send_file(client.file("k.bin", 100), 5, false, false);
  ASSERT_NE(node.offer_key(), 0u);
  EXPECT_TRUE(node.keep_alive_running());
  node.on_button(Tgui_imfilenode_sender::kButtonCancel);
  EXPECT_FALSE(node.keep_alive_running());
  EXPECT_TRUE(node.stopped());
  node.cancel(true);
  node.on_button(Tgui_imfilenode_sender::kButtonCancel);
  auto cancels = kernel.packets_of(kCmdFileOfferCancel);
  ASSERT_EQ(cancels.size(), 1u) << "a stopped node does nothing more";
  tag_file_offer_signal_fields cancel;
  ASSERT_TRUE(read_file_offer_signal(cancels[0].data(), cancels[0].size(), cancel));
  EXPECT_EQ(cancel.first, 5u);
  EXPECT_EQ(cancel.second, 7u);
  EXPECT_EQ(cancel.key, node.offer_key());
  EXPECT_EQ(cancel.flag, 0u) << "cancelled before the peer accepted";
  ASSERT_TRUE(pump_until([&] { return owner.count(KVM_NODE_CANCELLED) == 1; }));
}

TEST(SenderNode, TheKeepAliveStopsWhenServedAndWhenSwitchedToOffline) {
  Client client(true);
  kvtest::PacketRecorder kernel;  // what the nodes send to the kernel
  QWidget parent;
  Tgui_imfilenode_sender served(&parent, QString(), 1, 0);
  served.send_file(client.file("s.bin", 100), 5, false, false);
  ASSERT_TRUE(served.keep_alive_running());
  Ttcp_sender connection(0, 0);
  served.start_send(&connection);
  EXPECT_FALSE(served.keep_alive_running());

  Tgui_imfilenode_sender switched(&parent, QString(), 2, 0);
  switched.send_file(client.file("o.bin", 100), 5, false, false);
  ASSERT_TRUE(switched.keep_alive_running());
  switched.on_button(Tgui_imfilenode_sender::kButtonOffline);
  EXPECT_FALSE(switched.keep_alive_running());
  EXPECT_TRUE(switched.offline());
  EXPECT_TRUE(switched.started());
  ASSERT_EQ(kernel.packets_of(kCmdFileOfferFinish).size(), 1u);

  // Cancelling the offline upload tells the receiver too, with the started flag.
  switched.on_button(Tgui_imfilenode_sender::kButtonCancel);
  auto cancels = kernel.packets_of(kCmdFileOfferCancel);
  ASSERT_EQ(cancels.size(), 1u);
  tag_file_offer_signal_fields cancel;
  ASSERT_TRUE(read_file_offer_signal(cancels[0].data(), cancels[0].size(), cancel));
  EXPECT_EQ(cancel.flag, 1u);
}

TEST(SenderNode, AnOfflineUploadWhoseConnectionFailsSaysSoAndItsButtonSendsAgain) {
  Client client(true);
  kvtest::PacketRecorder kernel;  // what the nodes send to the kernel
  Owner owner;
  QWidget parent;
  for (uint32_t event : {7025u, 7026u, 7029u}) {
    SCOPED_TRACE(event);
    Tgui_imfilenode_sender node(&parent, QString(), event, owner.handle());
    node.send_file(client.file("up.bin", 100), 5, true, true);
    ASSERT_TRUE(node.offline());
    ASSERT_NE(node.offline_transfer(), nullptr);
    const std::string first_guid = node.get_transfer_guid();
    SendMessage(node.node_window(), event, 0, 0);
    EXPECT_FALSE(node.stopped()) << "the node stays for a retry";
    EXPECT_TRUE(node.upload_failed());
    EXPECT_FALSE(node.started());
    const std::u16string failed = get_text_or_empty("transfile_ts_node_failed");
    EXPECT_EQ(node.progress_text(), failed.empty() ? std::u16string(u"\u00D7") : failed);
    ASSERT_NE(node.button(Tgui_imfilenode_sender::kButtonOffline), nullptr);
    EXPECT_TRUE(node.button(Tgui_imfilenode_sender::kButtonOffline)->Visible);
    const size_t offline_offers = kernel.packets_of(kCmdFileOfferFinish).size();
    // The offline button sends the file again through the server, as a new upload.
    node.on_button(Tgui_imfilenode_sender::kButtonOffline);
    EXPECT_FALSE(node.upload_failed());
    EXPECT_TRUE(node.started());
    ASSERT_NE(node.offline_transfer(), nullptr);
    EXPECT_NE(std::string(node.get_transfer_guid()), first_guid);
    EXPECT_EQ(kernel.packets_of(kCmdFileOfferFinish).size(), offline_offers) << "no offer to switch: it was offline";
    EXPECT_EQ(owner.count(KVM_NODE_CANCELLED), 0u);
  }
}

// A group file (no peer) waits for its window's Send; its own offline button starts it instead and
// tells nobody of an offer it never made.
TEST(SenderNode, AGroupFilesOfflineButtonStartsItWithoutAnOfferNotice) {
  Client client(true);
  kvtest::PacketRecorder kernel;  // what the nodes send to the kernel
  Owner owner;
  QWidget parent;
  Tgui_imfilenode_sender node(&parent, QString(), 3, owner.handle());
  node.send_file(client.file("group.bin", 100), 0, false, true);
  EXPECT_FALSE(node.started()) << "it waits for the Send button";
  node.on_button(Tgui_imfilenode_sender::kButtonOffline);
  EXPECT_TRUE(node.started());
  EXPECT_NE(node.offline_transfer(), nullptr);
  EXPECT_TRUE(kernel.packets_of(kCmdFileOfferFinish).empty()) << "no 2013 to user 0";
}

TEST(SenderNode, AFileOverTheOfflineLimitIsRefusedForOfflineSending) {
  Client client;
  Owner owner;
  QWidget parent;
  Tgui_imfilenode_sender node(&parent, QString(), 9, owner.handle());
  node.send_file(client.file("big.bin", 1048577), 5, true, true);
  ASSERT_TRUE(pump_until([&] { return owner.count(KVM_NODE_TOO_BIG) == 1; }));
  EXPECT_FALSE(node.started());
}

TEST(ReceiverNode, OffersAreNamedByTheirLastElementAndRefusedWithFlagOne) {
  Client client;
  kvtest::PacketRecorder kernel;  // what the nodes send to the kernel
  Owner owner;
  QWidget parent;
  Tgui_imfilenode_recver node(&parent, QString(), 3, owner.handle());
  node.set_offer(offer_of("..\\..\\x/y\\plan.txt", 61));
  EXPECT_EQ(node.local_path(), u"plan.txt");
  node.on_button(Tgui_imfilenode_recver::kButtonRefuse);
  auto refusals = kernel.packets_of(kCmdFileOfferAnswer);
  ASSERT_EQ(refusals.size(), 1u);
  tag_file_offer_signal_fields refusal;
  ASSERT_TRUE(read_file_offer_signal(refusals[0].data(), refusals[0].size(), refusal));
  EXPECT_EQ(refusal.first, 7u);
  EXPECT_EQ(refusal.second, 5u);
  EXPECT_EQ(refusal.key, 61u);
  EXPECT_EQ(refusal.flag, 1u);
  EXPECT_EQ(node.row()->transfer_state, 2);
  node.cancel(true);
  EXPECT_EQ(kernel.packets_of(kCmdFileOfferAnswer).size(), 1u);
  ASSERT_TRUE(pump_until([&] { return owner.count(KVM_NODE_REFUSED) == 1; }));
}

// However the receiving side stops (its Refuse button before accepting, the same button as Cancel
// after accepting, or the exit's cancel of every node), the sender hears the receiving flag, and
// the receiver's own log tells a refusal from a cancelled receipt.
TEST(ReceiverNode, EveryStopOfTheReceivingSideTellsTheSenderThatItsColleagueStoppedReceiving) {
  struct Row {
    const char* what;
    bool receive_first;    // the Receive button before the stop
    bool by_exit;          // the exit's cancel of every node instead of the button
    int32_t logged_state;  // the receiver's row: 2 refused, 3 receiving cancelled
  } rows[] = {
      {"Refuse before accepting", false, false, 2},
      {"Cancel after accepting", true, false, 3},
      {"the exit after accepting", true, true, 3},
      {"the exit before accepting", false, true, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Client client;
    kvtest::PacketRecorder kernel;  // what the nodes send to the kernel
    Owner owner;
    QWidget parent;
    Tgui_imfilenode_recver node(&parent, QString(), 3, owner.handle());
    node.set_offer(offer_of("plan.txt", 61));
    if (r.receive_first) {
      node.button(Tgui_imfilenode_recver::kButtonReceive)->click();
      ASSERT_TRUE(node.accepted());
    }
    if (r.by_exit)
      node.cancel(true);
    else
      node.button(Tgui_imfilenode_recver::kButtonRefuse)->click();
    auto answers = kernel.packets_of(kCmdFileOfferAnswer);
    ASSERT_EQ(answers.size(), 1u);
    tag_file_offer_signal_fields answer;
    ASSERT_TRUE(read_file_offer_signal(answers[0].data(), answers[0].size(), answer));
    EXPECT_EQ(answer.key, 61u);
    EXPECT_EQ(answer.flag, 1u) << "the receiving flag";
    ASSERT_NE(node.row(), nullptr);
    EXPECT_EQ(node.row()->transfer_state, r.logged_state);
    EXPECT_TRUE(node.stopped());
  }
}

// The sender's log of a transfer the receiver stopped: "Refused" while nothing moved, "Receiving
// cancelled" once the transfer had begun; its own stop (the exit's cancel of every node) stays
// "Sending cancelled". Older rows keep their values.
TEST(SenderNode, TheLogTellsARefusalFromAReceiptStoppedAfterItBegan) {
  struct Row {
    const char* what;
    bool served;           // the listener's connection took the offer (the transfer began)
    bool stopped_here;     // the sender's exit instead of the receiver's stop
    int32_t logged_state;  // 2 refused, 3 receiving cancelled, 6 sending cancelled
  } rows[] = {
      {"the receiver refused the offer", false, false, 2},
      {"the receiver stopped a running transfer", true, false, 3},
      {"the sender's exit stopped a running transfer", true, true, 6},
      {"the sender's exit withdrew the offer", false, true, 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Client client(true);
    kvtest::PacketRecorder kernel;  // what the nodes send to the kernel
    Owner owner;
    QWidget parent;
    Tgui_imfilenode_sender node(&parent, QString(), 1, owner.handle());
    node.send_file(client.file("k.bin", 100), 5, false, false);
    Ttcp_sender connection(0, 0);
    if (r.served) {
      node.start_send(&connection);
      EXPECT_TRUE(node.started());
      EXPECT_FALSE(node.button(Tgui_imfilenode_sender::kButtonOffline)->isVisibleTo(&parent))
          << "a transfer that moves directly is not switched to the server";
    }
    node.cancel(r.stopped_here);  // the exit's cancel, or what the chat window does with the receiver's 2011
    ASSERT_NE(node.row(), nullptr);
    EXPECT_EQ(node.row()->transfer_state, r.logged_state);
    if (r.stopped_here) {
      auto cancels = kernel.packets_of(kCmdFileOfferCancel);
      ASSERT_EQ(cancels.size(), 1u);
      tag_file_offer_signal_fields cancel;
      ASSERT_TRUE(read_file_offer_signal(cancels[0].data(), cancels[0].size(), cancel));
      EXPECT_EQ(cancel.flag, r.served ? 1u : 0u) << "the receiver reads \"stopped sending\" only once it began";
    }
  }
}

// The relayed object of these tests: the library's stream receiver, run in the mode the node asks
// for, fed by the test; it names the file as the library does (where it landed, else the target).
struct StreamLane final : IkvlaneRecver {
  static StreamLane* made;
  Tfun_stream_receiver stream;
  std::string file, folder;
  bool folder_mode = false;
  uint64_t total = 0;
  static void copy(const std::string& s, char* out, uint32_t size) {
    if (size == 0) return;
    const size_t n = std::min<size_t>(s.size(), size - 1);
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
  }
  void init(uint32_t, const char*, uint32_t) override {}
  void set_peer(const char*, uint16_t) override {}
  void set_packet_callback(kvlane_packet_proc, void*) override {}
  void send(const uint8_t*, uint32_t) override {}
  void set_save_folder(const char* path) override {
    folder = path;
    folder_mode = true;
  }
  void get_save_folder(char* out, uint32_t size) override { copy(folder, out, size); }
  void set_save_file(const char* path) override {
    file = path;
    folder_mode = false;
  }
  void get_file_path(char* out, uint32_t size) override {
    copy(!stream.file_path().empty() ? stream.file_path() : file, out, size);
  }
  void get_folder_name(char* out, uint32_t size) override { copy(stream.folder_name(), out, size); }
  void set_file_size(uint64_t size) override { total = size; }
  void start() override {
    if (folder_mode)
      stream.set_folder(folder);
    else
      stream.set_file(file);
    stream.set_total(total);
  }
  void stop() override {}
  uint16_t local_port() override { return 1; }
};
StreamLane* StreamLane::made = nullptr;

// "Receive" of an offered file taken through the relay into a folder that already holds its name:
// the file lands as "name(1).ext" beside the older one, and the node and its row name that file.
TEST(ReceiverNode, ARelayedFileIntoATakenNameIsRecordedWhereItLanded) {
  Client client(true);
  StreamLane lane;
  StreamLane::made = &lane;
  client.lane->create_recver = [](IkvlaneRecver** out) { *out = StreamLane::made; };
  client.lane->delete_recver = [](IkvlaneRecver** held) { *held = nullptr; };
  const std::string folder = Tgui_imfilenode_recver::get_receive_folder();
  ASSERT_TRUE(write_file_atomic(folder + "/plan.txt", "older"));
  QWidget parent;
  Tgui_imfilenode_recver node(&parent, QString(), 3, 0);
  const std::string bytes = "the new plan";
  node.set_offer(offer_of("plan.txt", 61, bytes.size()));
  lane.set_file_size(bytes.size());
  node.on_button(Tgui_imfilenode_recver::kButtonReceive);
  // The sender's stream: one file record, then its bytes.
  tag_tcp_file_node record;
  record.sequence = 1;
  record.size = bytes.size();
  set_fixed_text(record.name, sizeof record.name, "plan.txt");
  ASSERT_TRUE(lane.stream.feed(reinterpret_cast<const uint8_t*>(&record), sizeof record));
  ASSERT_TRUE(lane.stream.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  post_progress(node.node_window(), bytes.size(), bytes.size());
  ASSERT_TRUE(pump_until([&] { return node.stopped(); }));
  const std::string landed = folder + "/plan(1).txt";
  std::string got;
  ASSERT_TRUE(read_file(landed, got));
  EXPECT_EQ(got, bytes);
  ASSERT_TRUE(read_file(folder + "/plan.txt", got));
  EXPECT_EQ(got, "older");
  EXPECT_EQ(node.local_path(), utf8_to_utf16(landed));
  ASSERT_NE(node.row(), nullptr);
  EXPECT_EQ(std::u16string(node.row()->local_filename), utf8_to_utf16(landed));
  node.cancel(false);
}

TEST(ReceiverNode, OfflineFilesGoToTheReceivedFilesFolderShowBigProgressAndCanBeTakenAgain) {
  Client client;
  QWidget parent;
  EXPECT_EQ(Tgui_imfilenode_recver::get_receive_folder(), client.base->get_recvfiles_dir(false));
  EXPECT_TRUE(dir_exists(Tgui_imfilenode_recver::get_receive_folder()));

  Tgui_imfilenode_recver node(&parent, QString(), 4, 0);
  auto row = std::make_unique<tag_file_data>();
  std::memset(row.get(), 0, sizeof *row);
  row->user_id = 5;
  row->file_size = (uint64_t{5} << 30);
  set_fixed_text(row->remote_filename, sizeof row->remote_filename, "movie.mkv");
  node.set_offline_row(std::move(row));
  EXPECT_TRUE(node.offline());
  node.Perform(kNotifyProgress, 1000, 2000);
  EXPECT_NEAR(node.ratio(), 1000.0 / (uint64_t{5} << 30), 1e-9) << "the total is the row's, past 32 bits";

  node.Perform(kNotifyEnd, 0, 0);
  EXPECT_TRUE(node.download_failed());
  EXPECT_FALSE(node.stopped());
  EXPECT_TRUE(node.button(Tgui_imfilenode_recver::kButtonReceive)->Visible) << "the receive button takes it again";
  EXPECT_FALSE(node.progress_text().empty());
}

TEST(FileCard, ARowIsPaddedToFourBytes) {
  kv_test::core_app();
  kvtest::TempDir dir;
  Tgdi_filethumb card(0xFFFFFF);
  card.set_width(101);
  const std::string path = dir.path() + "/card.bmp";
  ASSERT_TRUE(card.save_as_bmp(path));
  std::string bytes;
  ASSERT_TRUE(read_file(path, bytes));
  ASSERT_EQ(bytes.size(), 54u + 40u * 304u);
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(bytes.substr(0, 2), "BM");
  // The bitmap file's head, not a packet: where each field lies in the file.
  const TMemGet head(b, static_cast<uint32_t>(bytes.size()));
  const struct {
    const char* field;
    uint32_t at;
    bool wide;  // a u32, else a u16
    uint32_t value;
  } fields[] = {
      {"file size", 2, true, static_cast<uint32_t>(bytes.size())},
      {"pixels at", 10, true, 54},
      {"width", 18, true, 101},
      {"height", 22, true, 40},
      {"bits per pixel", 28, false, 24},
  };
  for (const auto& f : fields) {
    uint32_t wide = 0;
    uint16_t narrow = 0;
    ASSERT_TRUE(f.wide ? head.u32_at(f.at, wide) : head.u16_at(f.at, narrow)) << f.field;
    EXPECT_EQ(f.wide ? wide : narrow, f.value) << f.field;
  }
  EXPECT_EQ(b[54 + 303], 0) << "the pad byte";
  EXPECT_EQ(b[54], 0xFF) << "white pixels";

  Tgdi_filethumb named(0xFFFFFF);
  named.draw_file_card(QImage(), "a", "1 KB", "", "");
  const int short_width = named.width();
  Tgdi_filethumb detailed(0xFFFFFF);
  detailed.draw_file_card(QImage(), "a", "1 KB", "2026-12-14", "10:00 and a long detail");
  EXPECT_LT(short_width, 60) << "without detail 3 the width follows the name";
  EXPECT_GT(detailed.width(), short_width);
}

// ---- what a close stops ----

// An offline file nobody has taken moves nothing: closing the window or the program does not count
// it as a running transfer, nor refuse it (the server keeps it for the next start); once taken,
// or while an online offer waits on its sender, it counts and a close tells the colleague. The same
// offer offered again while its node waits shows once.
TEST(TransferList, AnOfflineFileNobodyTookIsNeitherCountedNorRefusedByAClose) {
  struct Row {
    const char* what;
    bool offline;
    bool taken;  // the Receive button pressed
    int counted;
    size_t notices;  // what the close sends: 1007 for an offline file, 2011 for an online offer
  } rows[] = {
      {"an offline file not taken", true, false, 0, 0},
      {"an offline file being downloaded", true, true, 1, 1},
      {"an online offer waiting", false, false, 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Client client;
    kvtest::PacketRecorder kernel;  // what the nodes send to the kernel
    Owner owner;
    QWidget parent;
    Tgui_imfilelist list(&parent, QString(), owner.handle(), false);
    Tgui_imfilenode_recver* node = nullptr;
    if (r.offline) {
      auto row = std::make_unique<tag_file_data>();
      std::memset(row.get(), 0, sizeof *row);
      row->user_id = 5;
      row->notice_id = 300;
      row->file_size = 100;
      set_fixed_text(row->remote_filename, sizeof row->remote_filename, "later.zip");
      set_fixed_text(row->verify_guid, sizeof row->verify_guid, "GUID-LATER");
      auto again = std::make_unique<tag_file_data>(*row);
      node = list.add_recv_offline(std::move(row));
      EXPECT_EQ(list.add_recv_offline(std::move(again)), node) << "offered again while it waits: one node";
    } else {
      node = list.add_recv_file(offer_of("now.zip", 62));
    }
    ASSERT_NE(node, nullptr);
    if (r.taken) node->button(Tgui_imfilenode_recver::kButtonReceive)->click();
    EXPECT_EQ(list.count_active_nodes(), r.counted);
    list.cancel_all();  // what the close of the window or of the program does
    EXPECT_TRUE(node->stopped());
    const auto notices = kernel.packets_of(r.offline ? kCmdDocumentDelete : kCmdFileOfferAnswer);
    EXPECT_EQ(notices.size(), r.notices);
    if (r.offline && !r.taken) {
      EXPECT_EQ(node->row()->transfer_state, 0) << "still pending: the next start offers it again";
    }
  }
}

// ---- offers made known to the listener ----

// The offers the list makes known to the listener, while a test runs.
struct Registrar {
  std::vector<std::pair<uint32_t, uint32_t>> offers;
  Registrar() {
    Tgui_imfilelist::offer_registrar() = [this](uint32_t key, uint32_t peer) { offers.push_back({key, peer}); };
  }
  ~Registrar() { Tgui_imfilelist::offer_registrar() = nullptr; }
};

TEST(TransferList, DirectOffersAreMadeKnownToTheListenerAndOfflineFilesAreNot) {
  Client client(true);
  kvtest::PacketRecorder kernel;  // what the nodes send to the kernel
  Registrar registrar;
  Owner owner;
  QWidget parent;
  Tgui_imfilelist list(&parent, QString(), owner.handle(), false);
  const std::string folder = client.dir.path() + "/tree";
  ASSERT_TRUE(make_dirs(folder + "/sub"));
  ASSERT_TRUE(write_file_atomic(folder + "/sub/two.txt", std::string(700, 'b')));
  const struct {
    const char* what;
    std::u16string path;
    bool folder, offline;
    bool registered;
  } rows[] = {
      {"a file straight to the colleague", client.file("report.pdf", 2000), false, false, true},
      {"a folder", std::u16string(folder.begin(), folder.end()), true, false, true},
      {"a file through the server", client.file("small.bin", 100), false, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t before = registrar.offers.size();
    Tgui_imfilenode_sender* node =
        r.folder ? list.add_send_folder(r.path, 5, 700) : list.add_send_file(r.path, 5, false, r.offline);
    ASSERT_NE(node, nullptr);
    if (!r.registered) {
      EXPECT_EQ(registrar.offers.size(), before);
      continue;
    }
    ASSERT_EQ(registrar.offers.size(), before + 1);
    EXPECT_EQ(registrar.offers.back(), std::make_pair(node->offer_key(), 5u));
    EXPECT_EQ(list.find_send_node_by_offer(node->offer_key()), node);
  }
  list.cancel_all();
  list.clear();
}

}  // namespace
}  // namespace kv
