// Uploads to a server program: the real login server over the test database stores files of the
// sizes around a piece boundary byte for byte for a signed-in user with the session token; a
// scripted server shows the offset of a 1505 echoed in all 64 bits, a 1509 that names another
// offset answered with the next bytes, and a long refusal text cut to its buffer; files and names
// the servers would refuse fail before anything connects. The upload window sends a photo that the
// login server stores with its avatars, stops its transfer on cancel, and after a refused
// connection shows a red status and may be closed.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QPointer>
#include "client/platform/tests/test_app.h"

#include "client/foundation/langres.h"
#include "client/transfer/server_upload.h"
#include "client/transfer/tests/transfer_test_support.h"
#include "client/transfer/upload_progress_form.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/tcp_socket.h"
#include "framework/transfer_protocol.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/gate/gate.h"
#include "server/gate/tests/gate_harness.h"
#include "testkit/loopback.h"
#include "testkit/packet_peer.h"
#include "testkit/temp_dir.h"
#include "testkit/transfer_client.h"

namespace {

using kv_test::pump_until;
using kvtransfer_test::Recorder;

std::string write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return path;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The upload window's stand-in: keeps every message, and the text of a refusal while it is alive.
class Owner : public Recorder {
 public:
  std::string refusal;

 protected:
  void WndProc(kv::TMessage& m) override {
    if (m.Msg == kv::KVM_UPLOAD_REFUSAL) refusal = *reinterpret_cast<const std::string*>(m.WParam);
    Recorder::WndProc(m);
  }
};

bool ended(const Recorder& r) {
  return r.count_of(kv::KVM_UPLOAD_STORED) + r.count_of(kv::kTcpError) + r.count_of(kv::kTcpClosed) > 0;
}

using gatetest::Gate;

// The fixture directory with alice (1) signed in from 127.0.0.1 under her token, and a login
// server over it.
bool start_gate(kvtest::TestDatabase& db, Gate& gate) {
  return gatetest::load_fixture(db) &&
         db.run("INSERT INTO gtimustate (uid,ustate,uguid,uip) VALUES (1,0,'token-alice','127.0.0.1')") &&
         gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866));
}

TEST(ServerUpload, FilesAroundThePieceSizeAreStoredByteForByteAtTheLoginServer) {
  kv_test::core_app();
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Gate gate;
  ASSERT_TRUE(start_gate(db, gate));
  kvtest::TempDir temp;

  struct Row {
    const char* what;
    size_t size;
    std::string token;
    bool stored;
  };
  const Row rows[] = {
      {"an empty file", 0, "token-alice", true},
      {"one byte", 1, "token-alice", true},
      {"one byte short of a piece", 4095, "token-alice", true},
      {"exactly one piece", 4096, "token-alice", true},
      {"one byte past a piece", 4097, "token-alice", true},
      {"five mebibytes", 5u << 20, "token-alice", true},
      {"without the session token", 3000, "", false},
      {"with another user's token", 3000, "token-bob", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<uint8_t> data = transfertest::pattern(row.size, static_cast<uint8_t>(n));
    const std::string name = "0F2A-" + std::to_string(n++) + ".trs";
    const std::string local = write_file(temp.path() + "/" + name, data);
    Owner owner;
    kv::Tfun_transferfile t(owner.Handle(), kv::kUploadKindValue, 1);
    ASSERT_TRUE(t.prepare_upload(local, name, kv::kUploadOffline, 77));
    EXPECT_EQ(t.get_total_bytes(), data.size());
    ASSERT_TRUE(t.connect_to({"127.0.0.1", "127.0.0.1", static_cast<uint32_t>(gate.port), row.token}));
    ASSERT_TRUE(pump_until([&] { return ended(owner); }, 12000));
    const std::string stored = gate.folder.path() + "/data/transfer/" + name;
    if (row.stored) {
      ASSERT_EQ(owner.count_of(kv::KVM_UPLOAD_STORED), 1u);
      EXPECT_EQ(owner.got.back().wparam, 77u);
      EXPECT_TRUE(read_file(stored) == data);
      EXPECT_EQ(t.get_done_bytes(), data.size());
    } else {
      EXPECT_EQ(owner.count_of(kv::KVM_UPLOAD_STORED), 0u);
      EXPECT_NE(access(stored.c_str(), F_OK), 0);
    }
    // The size was announced first, whatever came of it.
    ASSERT_FALSE(owner.got.empty());
    EXPECT_EQ(owner.got.front().msg, kv::KVM_UPLOAD_SIZE);
    EXPECT_EQ(owner.got.front().wparam, data.size());
  }
}

TEST(ServerUpload, WhatTheServersWouldRefuseFailsBeforeConnecting) {
  kv_test::core_app();
  kvtest::TempDir temp;
  const std::string good = write_file(temp.path() + "/a.bin", {1, 2, 3});
  const std::string unreadable = write_file(temp.path() + "/locked.bin", {1, 2, 3});
  chmod(unreadable.c_str(), 0);
  const bool root = geteuid() == 0;
  struct Row {
    const char* what;
    std::string path;
    std::string name;
    bool prepared;
  };
  const Row rows[] = {
      {"a readable file", good, "a.bin", true},
      {"no such file", temp.path() + "/missing.bin", "missing.bin", false},
      {"a folder", temp.path(), "folder.bin", false},
      {"an unreadable file", unreadable, "locked.bin", root},
      {"a 300-byte name", good, std::string(296, 'n') + ".bin", false},
      {"a 255-byte name", good, std::string(251, 'n') + ".bin", true},
      {"a name with a folder", good, "../a.bin", false},
      {"an empty name", good, "", false},
  };
  int port = 0;
  int listener = kvtest::listen_loopback(&port);
  ASSERT_GE(listener, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Owner owner;
    kv::Tfun_transferfile t(owner.Handle(), kv::kUploadKindValue, 1);
    EXPECT_EQ(t.prepare_upload(row.path, row.name, kv::kUploadOffline, 1), row.prepared);
    if (!row.prepared) {
      EXPECT_FALSE(t.connect_to({"", "127.0.0.1", static_cast<uint32_t>(port), ""}));
      pump_until([] { return false; }, 2);
      EXPECT_EQ(owner.count_of(kv::KVM_UPLOAD_SIZE), 0u);
    }
  }
  // Nothing ever connected.
  pollfd pfd{listener, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0);
  close(listener);
}

// A server that speaks the upload commands as the test says.
class ScriptedServer {
 public:
  ScriptedServer() { listener_ = kvtest::listen_loopback(&port_); }
  ~ScriptedServer() {
    if (fd_ >= 0) close(fd_);
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  bool accept_one() {
    pollfd pfd{listener_, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) return false;
    fd_ = accept(listener_, nullptr, nullptr);
    return fd_ >= 0;
  }
  std::vector<uint8_t> packet() {
    std::vector<uint8_t> head = read(12);
    if (head.size() < 12) return {};
    std::vector<uint8_t> rest = read(kv::load_u32(head.data()) - 12);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  bool send(const std::vector<uint8_t>& p) {
    return ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL) == ssize_t(p.size());
  }

 private:
  std::vector<uint8_t> read(size_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 10000) <= 0) break;
      uint8_t buf[8192];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  int listener_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

std::vector<uint8_t> ask(uint32_t command, uint64_t offset, uint16_t want) {
  return kv::transfer_upload_ask(command, offset, want);
}

TEST(ServerUpload, OffsetsAreEchoedWholeAndTheNextBytesAlwaysFollow) {
  kv_test::core_app();
  kvtest::TempDir temp;
  const std::vector<uint8_t> data = transfertest::pattern(10000, 5);
  const std::string local = write_file(temp.path() + "/f.bin", data);
  ScriptedServer server;
  Owner owner;
  kv::Tfun_transferfile t(owner.Handle(), kv::kUploadKindValue, 42);
  ASSERT_TRUE(t.prepare_upload(local, "f-12345.velz", kv::kUploadPhoto, 9));
  ASSERT_TRUE(t.connect_to({"", "127.0.0.1", static_cast<uint32_t>(server.port()), "tok"}));
  ASSERT_TRUE(server.accept_one());

  std::vector<uint8_t> open = server.packet();
  kv::tag_transfer_write request;
  ASSERT_TRUE(kv::read_transfer_write(open.data(), static_cast<uint32_t>(open.size()), request));
  EXPECT_EQ(request.id, 42u);
  EXPECT_EQ(request.kind, kv::kUploadPhoto);
  EXPECT_EQ(request.size, data.size());
  EXPECT_EQ(request.name, "f-12345.velz");
  EXPECT_EQ(request.token, "tok");

  struct Step {
    uint32_t command;
    uint64_t offset;
    uint16_t want;
    size_t from;  // the bytes of the file the answer must carry
    size_t count;
  };
  const Step steps[] = {
      {kv::kCmdTransferWriteReady, (uint64_t{1} << 32) + 5, 4096, 0, 4096},  // 4 GiB and more
      {kv::kCmdTransferUploadAck, 7, 1000, 4096, 1000},                      // not what was sent
      {kv::kCmdTransferUploadAck, uint64_t{0xFFFFFFFF00000001}, 4096, 5096, 4096},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.offset);
    ASSERT_TRUE(server.send(ask(s.command, s.offset, s.want)));
    std::vector<uint8_t> piece = server.packet();
    ASSERT_EQ(kv::packet_command(piece.data()), kv::kCmdTransferUpload);
    uint64_t offset = 0;
    uint16_t count = 0;
    ASSERT_TRUE(kv::read_upload_ask(piece.data(), static_cast<uint32_t>(piece.size()), offset, count));
    EXPECT_EQ(offset, s.offset);
    ASSERT_EQ(count, s.count);
    EXPECT_TRUE(std::equal(piece.begin() + 22, piece.end(), data.begin() + s.from));
  }
  // A refusal longer than the buffer arrives cut to it; the upload goes on.
  const std::string text(9000, 'r');
  ASSERT_TRUE(server.send(kv::transfer_refusal_reply(text)));
  ASSERT_TRUE(pump_until([&] { return owner.count_of(kv::KVM_UPLOAD_REFUSAL) == 1; }, 4000));
  EXPECT_EQ(owner.refusal, text.substr(0, 8191));
  // The last piece, then the end of the upload with the name less its extension.
  ASSERT_TRUE(server.send(ask(kv::kCmdTransferUploadAck, 9192, 4096)));
  std::vector<uint8_t> last = server.packet();
  ASSERT_EQ(last.size(), 22u + 808u);
  std::vector<uint8_t> finish = server.packet();
  ASSERT_EQ(kv::packet_command(finish.data()), kv::kCmdTransferFinish);
  kv::tag_transfer_finish end;
  ASSERT_TRUE(kv::read_transfer_finish(finish.data(), static_cast<uint32_t>(finish.size()), end));
  EXPECT_EQ(end.kind_value, kv::kUploadKindValue);
  EXPECT_EQ(end.kind, kv::kUploadPhoto);
  EXPECT_EQ(end.id, 42u);
  EXPECT_EQ(end.name, "f-12345");
  ASSERT_TRUE(server.send(kv::transfer_stored_reply()));
  ASSERT_TRUE(pump_until([&] { return owner.count_of(kv::KVM_UPLOAD_STORED) == 1; }, 4000));
  EXPECT_EQ(t.get_done_bytes(), data.size());
}

// True once a closed window was deleted (a close asked from the test's own level leaves its
// deletion to the deferred deletes, which plain event processing does not run).
bool gone(const QPointer<kv::Tfrm_upload_progress_form>& window) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return window.isNull();
}

// The upload window with the English texts of the build.
class UploadWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    lang_.set_lang_dir(kv::join_path(kvtransfer_test::build_dir(), "i18n/1033"));
    ASSERT_TRUE(lang_.load_language_file());
    kv::g_langres = &lang_;
  }
  void TearDown() override { kv::g_langres = nullptr; }
  // A window that uploads `path` as `name` for user 1; not shown, so its timer does not start.
  kv::Tfrm_upload_progress_form* open(const std::string& name, const std::string& path) {
    auto* f = kv::create_form<kv::Tfrm_upload_progress_form>(caller_.Handle(), name, path);
    f->own_uid = 1;
    return f;
  }

  kv::Tres_langres lang_;
  Owner caller_;
};

TEST_F(UploadWindow, APhotoReachesTheLoginServerWithItsAvatars) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Gate gate;
  ASSERT_TRUE(start_gate(db, gate));
  kvtest::TempDir temp;
  QImage picture(400, 300, QImage::Format_RGB32);
  picture.fill(QColor(20, 120, 200));
  const std::string photo = temp.path() + "/me.png";
  ASSERT_TRUE(picture.save(QString::fromStdString(photo), "PNG"));
  auto* f = open("1", photo);
  QPointer<kv::Tfrm_upload_progress_form> alive(f);
  kv::tag_upload_target target{"127.0.0.1", "127.0.0.1", static_cast<uint32_t>(gate.port), "token-alice"};
  f->start_upload(&target);
  ASSERT_TRUE(pump_until([&] { return caller_.count_of(kv::KVM_PHOTO_UPLOADED) == 1; }, 12000));
  ASSERT_TRUE(pump_until([&] { return alive.isNull(); }, 4000)) << "the window did not close at the end";
  const std::string folder = gate.folder.path() + "/data/photo/";
  EXPECT_TRUE(read_file(folder + "1") == read_file(photo));
  EXPECT_TRUE(pump_until([&] { return kv::file_exists(folder + "1m") && kv::file_exists(folder + "1s"); }, 4000))
      << "no avatars made of the photo";
}

TEST_F(UploadWindow, CancelStopsTheTransferAndARefusedConnectionAllowsClosing) {
  kvtest::TempDir temp;
  const std::string path = write_file(temp.path() + "/p.png", transfertest::pattern(100000, 1));
  {
    ScriptedServer server;
    auto* f = open("1", path);
    QPointer<kv::Tfrm_upload_progress_form> alive(f);
    kv::tag_upload_target target{"", "127.0.0.1", static_cast<uint32_t>(server.port()), "tok"};
    f->start_upload(&target);
    ASSERT_TRUE(server.accept_one());
    ASSERT_FALSE(server.packet().empty());  // the 1504
    // The title bar's close is refused while the upload runs.
    f->Perform(kv::WM_SYSCOMMAND, kv::SC_CLOSE, 0);
    pump_until([] { return false; }, 5);
    ASSERT_FALSE(alive.isNull());
    f->but_cancel->click();
    EXPECT_EQ(caller_.count_of(kv::KVM_UPLOAD_CANCELLED), 1u);
    ASSERT_TRUE(pump_until([&] { return gone(alive); }, 4000));
    EXPECT_TRUE(server.packet().empty()) << "the transfer went on after cancel";
  }
  {
    // Asked to close (2116: a second upload replaces it, or the client signs out) it ends as its
    // cancel button ends it, though its title bar's close is refused while it runs.
    ScriptedServer server;
    auto* f = open("1", path);
    QPointer<kv::Tfrm_upload_progress_form> alive(f);
    kv::tag_upload_target target{"", "127.0.0.1", static_cast<uint32_t>(server.port()), "tok"};
    f->start_upload(&target);
    ASSERT_TRUE(server.accept_one());
    ASSERT_FALSE(server.packet().empty());
    const size_t cancelled = caller_.count_of(kv::KVM_UPLOAD_CANCELLED);
    kv::SendMessage(f->Handle(), kv::KVM_POPUP_CLOSE, 0, 0);
    EXPECT_EQ(caller_.count_of(kv::KVM_UPLOAD_CANCELLED), cancelled + 1);
    ASSERT_TRUE(pump_until([&] { return gone(alive); }, 4000));
    EXPECT_TRUE(server.packet().empty()) << "the transfer went on after 2116";
  }
  {
    int port = kvtest::unused_port();
    auto* f = open("1", path);
    kv::tag_upload_target target{"", "127.0.0.1", static_cast<uint32_t>(port), "tok"};
    f->start_upload(&target);
    ASSERT_TRUE(pump_until([&] { return f->can_close; }, 12000));
    EXPECT_EQ(f->lbl_remark->text(), QStringLiteral("Could not connect to the server."));
    EXPECT_EQ(f->lbl_remark->Font.Color, kv::clRed);
    QPointer<kv::Tfrm_upload_progress_form> alive(f);
    f->Perform(kv::WM_SYSCOMMAND, kv::SC_CLOSE, 0);
    ASSERT_TRUE(pump_until([&] { return gone(alive); }, 4000)) << "closing is still refused";
    EXPECT_EQ(caller_.count_of(kv::KVM_PHOTO_UPLOADED), 0u);
  }
}

}  // namespace
