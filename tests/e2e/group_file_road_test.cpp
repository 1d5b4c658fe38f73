// The group-file notice on the road: against the whole system of scripts/stack, the multi-party
// chat window of one signed-in user (run in this process, its session a protocol client of the
// stack) tells the two colleagues it ticked that a finished group file is on the server. The one
// online gets the notice (1006) at once, its inflated body exactly what the window packed (own
// id, 64-bit size, UTF-8 name, GUID, time); the other gets it from the kernel's store after
// signing in. With 2,000 recipients the notice outgrows a session packet and goes to the upload
// of a package instead.
//
// One process, one thread (plus the stack's watchdog process).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/chat/shots/chat_world.h"
#include "client/foundation/dll_zlib.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/session/broadcast_list.h"
#include "client/session/tests/packet_recorder.h"
#include "client/transfer/core/http_task.h"
#include "framework/commands.h"
#include "framework/document_packets.h"
#include "platform/codepage.h"
#include "tests/e2e/stack_fixture.h"

namespace {

using namespace kvstack;

constexpr uint64_t kSize = 5ull * 1024 * 1024 * 1024 + 11;  // above 4 GiB
const char* const kGuid = "{6F1C2B3A-1111-4222-8333-0123456789AB}";
const char16_t* const kName = u"Plan \u00FC\u6587.pdf";

// The finished group file of the window's list.
class OneFinishedFile : public kv::IChatFileList {
 public:
  bool has_unfinished() const override { return false; }
  void cancel_all() override {}
  void set_visible(bool) override {}
  bool visible() const override { return false; }
  void set_bounds(int, int, int, int) override {}
  void update_scroll() override {}
  bool find_node(uint32_t key, kv::TChatFileNode* out) const override {
    if (key != 5) return false;
    out->key = 5;
    out->sender = true;
    out->stopped = true;
    out->path = std::u16string(u"/home/anna/") + kName;
    out->size = kSize;
    out->guid = kGuid;
    return true;
  }
};

// The notice's body inflated from a 1006 the kernel delivered (status, stored id, packed body).
std::vector<uint8_t> delivered_body(const Bytes& p, uint16_t* status) {
  kv::tag_document_fields document;
  if (!kv::read_document(p.data(), p.size(), document)) return {};
  *status = document.status;
  std::vector<uint8_t> body(4096);
  unsigned long length = body.size();
  if (kv::g_dll_zlib->uncompress(body.data(), &length, document.packed.data(),
                                 static_cast<unsigned long>(document.packed.size())) != 0)
    return {};
  body.resize(length);
  return body;
}

// The body without its time, and the time.
void expect_body(const std::vector<uint8_t>& body, uint32_t own) {
  const std::vector<uint8_t> head = kv::Tfrm_messageform::group_file_body(own, kSize, kName, kGuid, u"");
  ASSERT_GT(body.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end() - 1, body.begin())) << "own id, zeros, size, name, GUID";
  const std::string time(reinterpret_cast<const char*>(body.data()) + head.size() - 1);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"))
                  .match(QString::fromStdString(time))
                  .hasMatch())
      << time;
}

TEST(GroupFileRoad, TheTickedColleaguesLearnOfTheGroupFileOnlineAndAfterSigningIn) {
  kv_test::core_app();
  Stack s;
  ASSERT_TRUE(s.up());
  ASSERT_GE(s.accounts().size(), 3u);
  const int kernel_port = s.port("kernelport_run");
  User anna, ben, clara;
  anna.account = s.accounts()[0].first;
  anna.password = s.accounts()[0].second;
  ben.account = s.accounts()[1].first;
  ben.password = s.accounts()[1].second;
  clara.account = s.accounts()[2].first;
  clara.password = s.accounts()[2].second;
  ASSERT_TRUE(sign_in(s, anna, kernel_port));
  ASSERT_TRUE(sign_in(s, ben, kernel_port));
  // Clara signs in only later; the demo directory numbers the accounts from 1 in order.
  ASSERT_EQ(anna.uid, 1u);
  clara.uid = 3;

  kv::Tdll_zlib zlib;
  ASSERT_TRUE(zlib.load(u"/nonexistent-program-folder"));
  kv::g_dll_zlib = &zlib;
  kv::FakeDialogs dialogs;
  kv::set_services_for_test(kv::SystemServices{nullptr, nullptr, nullptr, &dialogs, nullptr});
  kvtest::TempDir folder;
  {
    // Anna's client: her directory knows the three, her multi-party window ticks Ben and Clara.
    kv::ChatWorld world(kv::build_program_folder(), folder.file("appdata"));
    kv::g_run_base->my_uid = anna.uid;
    world.dir.permission.set_from_text("111111111111111111111111");
    world.add_user(anna.uid, u"Anna", 0, u"", u"");
    world.add_user(ben.uid, u"Ben", 0, u"", u"");
    world.add_user(clara.uid, u"Clara", 4, u"", u"");
    auto* team = new kv::tag_dept_data();
    team->did = 20;
    team->name = u"Road";
    world.dir.depts.update_dept(team);
    for (uint32_t uid : {anna.uid, ben.uid, clara.uid}) world.dir.depts.add_membership(20, uid, uid);
    kv::g_make_chat_file_list = [](QWidget*, const std::string&, kv::HWND, bool) {
      return std::make_unique<OneFinishedFile>();
    };
    auto* f = kv::create_form<kv::Tfrm_messageform>(nullptr);
    f->init_multi_chat();
    f->show_dept_members(20);
    f->show_file_list();
    kvtest::PacketRecorder recorder;
    kv::KVM_NODE_SENT.send(f->Handle(), 5);
    const std::vector<Bytes> sent = recorder.packets_of(kv::kCmdDocument);
    ASSERT_EQ(sent.size(), 1u) << "a small notice goes over the session";
    ASSERT_GE(sent[0].size(), 26u);
    kv::tag_document_store_fields store;
    ASSERT_TRUE(kv::read_document_store(sent[0].data(), sent[0].size(), store));
    EXPECT_EQ(store.recipients.size(), 2u) << "Ben and Clara";
    ASSERT_TRUE(anna.session->send_packet(kv::kCmdDocument, Bytes(sent[0].begin() + 12, sent[0].end())));

    // Ben, online, gets it at once.
    uint16_t status = 9;
    const std::vector<uint8_t> live = delivered_body(packet_of(*ben.session, kv::kCmdDocument, 10000), &status);
    EXPECT_EQ(status, 0);
    expect_body(live, anna.uid);

    // Clara gets it from the store once she signs in.
    ASSERT_TRUE(sign_in(s, clara, kernel_port));
    ASSERT_EQ(clara.uid, 3u);
    Bytes fetch(6, 0);
    kv::store_u32(fetch.data(), clara.uid);
    ASSERT_TRUE(clara.session->send_packet(kv::kCmdDocumentFetch, fetch));
    const std::vector<uint8_t> stored = delivered_body(packet_of(*clara.session, kv::kCmdDocument, 10000), &status);
    EXPECT_EQ(status, 1);
    expect_body(stored, anna.uid);

    // With 2,000 recipients the notice goes into a package for the upload.
    for (uint32_t uid = 50000; uid < 52000; ++uid) {
      world.add_user(uid, u"Colleague", 0, u"", u"");
      world.dir.depts.add_membership(20, uid, uid);
    }
    std::vector<std::pair<uint32_t, std::string>> uploads;
    kv::Trun_broadcast broadcast(
        [&](uint32_t kind, const std::u16string& local, const std::u16string&, std::unique_ptr<kv::tag_http_task>) {
          uploads.emplace_back(kind, kv::utf16_to_utf8(local));
        });
    kv::g_broadcast = &broadcast;
    f->show_dept_members(20);
    recorder.clear();
    kv::KVM_NODE_SENT.send(f->Handle(), 5);
    EXPECT_TRUE(recorder.packets_of(kv::kCmdDocument).empty());
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].first, 19u);
    std::ifstream in(uploads[0].second, std::ios::binary);
    const Bytes outer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(outer.size(), 18u);
    EXPECT_EQ(kv::load_u32(outer.data() + 4), kv::kCmdDocument);
    kv::tag_document_store_fields packaged;
    ASSERT_TRUE(kv::read_document_store(outer.data(), outer.size(), packaged));
    EXPECT_EQ(packaged.sender, anna.uid);
    EXPECT_EQ(packaged.recipients.size(), 2002u);
    kv::g_broadcast = nullptr;
    kv::g_make_chat_file_list = nullptr;
  }
  kv::g_dll_zlib = nullptr;
  kv::restore_real_services();
}

}  // namespace
