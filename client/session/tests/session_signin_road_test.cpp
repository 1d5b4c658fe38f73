// The sign-in road against the real login server and kernel, both loaded from the build's bin/
// the way their host programs load them, in one temporary program folder, with the fixture
// directory in the private database on loopback: sign in and attach, a refused password, a second
// sign-in of the same account pushing the first out, and nothing listening.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/session/directory.h"
#include "client/session/login_password.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/session/tests/session_test_support.h"
#include "client/transfer/core/edisk_list.h"
#include "platform/profile.h"
#include "server/gate/tests/gate_harness.h"
#include "server/kernel/tests/kernel_harness.h"

namespace {

using sesstest::ClientContext;

using StartFn = uint8_t (*)(const char16_t*);
using StopFn = void (*)();

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The kernel and the login server of one program folder, started once for the test program.
class Servers {
 public:
  bool start(kvtest::TestDatabase& db) {
    // The socket engine runs one engine per process: the login server gets a copy of the library
    // of its own in a program folder of its own, as if it ran in a host process of its own.
    std::string pump = gatetest::bin_of_build("libkvpump.so");
    std::string own_pump = gate_folder_.path() + "/bin/libkvpump.so";
    std::remove(own_pump.c_str());
    if (std::system(("cp '" + pump + "' '" + own_pump + "'").c_str()) != 0) return false;
    int kernel_base = gatetest::free_base_port();
    int p2p_base = kv::find_free_port(true, kernel_base + 7, "");
    kernel_folder_.write_settings(kvtest::settings_text(kernel_base, p2p_base, db.host(), db.port(), db.user(),
                                                        db.pass(), db.name()));
    // The kernel uses the fixture's table prefix.
    std::string text;
    kv::read_file(kernel_folder_.settings(), text);
    kernel_folder_.write_settings(replace(text, "prefix=t_", std::string("prefix=") + gatetest::kPrefix));
    core_ = dlopen((kernel_folder_.path() + "/bin/libkvcore.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    gate_ = dlopen((gate_folder_.path() + "/bin/libkvgate.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!core_ || !gate_) return false;
    core_start_ = reinterpret_cast<StartFn>(dlsym(core_, "kvcoreStart"));
    core_stop_ = reinterpret_cast<StopFn>(dlsym(core_, "kvcoreStop"));
    gate_start_ = reinterpret_cast<StartFn>(dlsym(gate_, "kvgateStart"));
    gate_stop_ = reinterpret_cast<StopFn>(dlsym(gate_, "kvgateStop"));
    if (!core_start_ || !core_stop_ || !gate_start_ || !gate_stop_) return false;
    core_start_(wide(kernel_folder_.path() + "/bin/korvuhost").c_str());
    kernel_port = kv::profile_get_int(kernel_folder_.settings(), "base", "kernelport_run", 0);
    if (kernel_port <= 0) return false;
    // The login server reads the kernel's port from its settings at each sign-in.
    gate_folder_.write("/config/svrconfig.ini", gatetest::gate_settings(db, gatetest::free_base_port(), kernel_port));
    gate_folder_.write("/config/preconfig.ini", "[config]\ncompanyname=Example Co\n");
    gate_start_(wide(gate_folder_.path() + "/bin/kvgatehost").c_str());
    login_port = kv::profile_get_int(gate_folder_.settings(), "base", "port_run", 0);
    if (login_port <= 0) return false;
    // Both listeners open on their engine's own thread after the start: wait for them (bounded).
    kvtest::Client probe_login(login_port), probe_kernel(kernel_port);
    return probe_login.connected() && probe_kernel.connected();
  }
  ~Servers() {
    if (gate_stop_) gate_stop_();
    if (core_stop_) core_stop_();
    // The libraries stay loaded: their timer threads belong to the process.
  }

  int kernel_port = 0;
  int login_port = 0;

 private:
  static std::string replace(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  }
  kvtest::ProgramFolder kernel_folder_;
  gatetest::GateFolder gate_folder_;
  void* core_ = nullptr;
  void* gate_ = nullptr;
  StartFn core_start_ = nullptr, gate_start_ = nullptr;
  StopFn core_stop_ = nullptr, gate_stop_ = nullptr;
};

class SigninRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!kvtest::db_env_present()) return;
    db_ = new kvtest::TestDatabase();
    if (!db_->ok() || !gatetest::load_fixture(*db_)) return;
    servers_ = new Servers();
    ready_ = servers_->start(*db_);
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    // scripts/test starts the database: without it this road fails rather than passing unseen.
    ASSERT_TRUE(kvtest::db_env_present()) << "no test MariaDB: KORVU_DB_HOST/PORT/USER unset";
    ASSERT_TRUE(ready_) << "the login server and kernel did not start";
  }

  // The main window's part of the road: a refused or failed list chain still moves to the kernel
  // (the club list failing), and 2133 is answered with the redirect.
  static void drive_to_kernel(ClientContext& c) {
    c.receiver.react = [&c](const sesstest::Recorded& r) {
      if (r.msg == kv::KVM_SWITCH_TO_KERNEL) c.net->set_redirect();
    };
  }
  static void sign_in(ClientContext& c, const std::string& account, const std::u16string& password) {
    c.set_server("127.0.0.1", servers_->login_port);
    kv::set_login_password(c.base.get(), password);
    c.net->set_account(account);
    c.net->reset();
    c.net->connect();
  }
  static bool attach(ClientContext& c) {
    if (!c.receiver.wait_for(kv::KVM_LOGIN_ACCEPTED)) return false;
    // The reply handler goes on after 2128 is handled: it queues the first list.
    if (!kv_test::pump_until([&] { return c.protocol->queue()->count() > 0; })) return false;
    c.protocol->on_work_failed(0, 11);  // the club list did not come: on to the kernel
    return kv_test::pump_until([&] { return c.net->state() == kv::kNetAttached; }, 3000);
  }

  static kvtest::TestDatabase* db_;
  static Servers* servers_;
  static bool ready_;
};

kvtest::TestDatabase* SigninRoad::db_ = nullptr;
Servers* SigninRoad::servers_ = nullptr;
bool SigninRoad::ready_ = false;

TEST_F(SigninRoad, SignsInAttachesAndStoresTheReply) {
  ClientContext c;
  kv::Tdirectory directory;
  kv::Trun_edisklist disk;
  c.protocol->set_directory(&directory);
  c.protocol->set_edisk_list(&disk);
  drive_to_kernel(c);
  sign_in(c, "alice", u"secret");
  ASSERT_TRUE(attach(c));
  kv::Trun_base& b = *c.base;
  const sesstest::Recorded* accepted = c.receiver.first(kv::KVM_LOGIN_ACCEPTED);
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->wparam, 1u);
  EXPECT_FALSE(c.receiver.has(kv::KVM_LOGIN_REFUSED));
  // The reply's values, field by field, in the settings object.
  EXPECT_EQ(b.my_uid, 1u);
  EXPECT_EQ(b.uid_text, "1");
  EXPECT_EQ(b.my_name, u"Alice");
  EXPECT_EQ(b.my_remark, u"hello");
  EXPECT_TRUE(b.my_male);
  EXPECT_EQ(static_cast<int>(b.kernelport), servers_->kernel_port);
  EXPECT_EQ(b.webport, 7002u);
  EXPECT_EQ(b.maxsize, 1000u);
  EXPECT_EQ(b.offlinemaxsize, 1000u);
  EXPECT_EQ(b.groupmaxsize, 10u);
  EXPECT_FALSE(b.forcett);
  EXPECT_FALSE(b.edisk_off);
  EXPECT_EQ(b.edisk_port, 6888u);
  EXPECT_EQ(b.remote_desktop_port, 0);
  EXPECT_FALSE(b.disableclub);
  EXPECT_TRUE(b.chat_ad_enabled);
  EXPECT_EQ(b.chat_ad_url, "http://ad.example/a");
  EXPECT_EQ(b.chat_ad_width, 120u);
  EXPECT_EQ(b.chat_ad_refresh, 30u);
  // The cloud-disk sizes are the cache's quotas; the rights hold from the reply on, before the
  // presence list is counted: right 2 (hidden users seen) makes the online limit 4.
  EXPECT_EQ(disk.quota(kv::kQuotaPersonal), 100u);
  EXPECT_EQ(disk.quota(kv::kQuotaDept), 2000u);
  EXPECT_EQ(c.protocol->login_extras.permission_text, "111111111111111111111110");
  EXPECT_TRUE(directory.permission.has(kv::Trun_permission::send_msg));
  EXPECT_TRUE(directory.permission.has(kv::Trun_permission::login_viewhide));
  EXPECT_FALSE(directory.permission.has(kv::Trun_permission::adva_remotemgr));
  EXPECT_EQ(directory.permission.online_limit(), 4u);
  // The announced version waits for its organisation list, which nothing hands over here.
  EXPECT_EQ(c.protocol->org_version_pending.load(), 1u);
  EXPECT_EQ(c.protocol->org_version.load(), 0u);
  // The kernel's reply: the session token as web password; the presence download is queued.
  EXPECT_EQ(b.web_password.size(), 36u);
  bool presence = false;
  for (const kv::Tmem_download& d : c.protocol->queue()->items()) presence |= d.kind == 9 && d.value == 1;
  EXPECT_TRUE(presence);
  // Organisation (8) queued after the login reply, contact texts (10) after the switch.
  std::vector<uint32_t> kinds;
  for (const kv::Tmem_download& d : c.protocol->queue()->items()) kinds.push_back(d.kind);
  EXPECT_EQ(kinds, (std::vector<uint32_t>{8, 10, 9}));
  EXPECT_TRUE(c.receiver.has(kv::KVM_SWITCH_TO_KERNEL));
  c.net->close();
}

TEST_F(SigninRoad, WrongPasswordIsRefusedWithItsReason) {
  struct Row {
    const char* what;
    const char* account;
    std::u16string password;
    uint32_t reason;
  };
  const Row rows[] = {
      {"wrong password", "bob", u"wrong", 3},
      {"no such account", "nobody", u"x", 7},
      // A typed password of 32 characters is hashed like any other: the stored digest of a
      // 32-character password matches only its hash.
      {"typed 32 characters that look like a digest", "bob", u"0123456789abcdef0123456789abcdef", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClientContext c;
    sign_in(c, row.account, row.password);
    ASSERT_TRUE(c.receiver.wait_for(kv::KVM_LOGIN_REFUSED));
    EXPECT_EQ(c.receiver.first(kv::KVM_LOGIN_REFUSED)->wparam, row.reason);
    EXPECT_FALSE(c.receiver.has(kv::KVM_LOGIN_ACCEPTED));
    EXPECT_EQ(c.net->state(), kv::kNetLogin);  // the connection stays; the main window decides
    EXPECT_EQ(c.base->my_uid, 0u);
    c.net->close();
  }
}

TEST_F(SigninRoad, SecondSignInPushesTheFirstOut) {
  ClientContext first, second;
  drive_to_kernel(first);
  drive_to_kernel(second);
  sign_in(first, "bob", u"b0b-pass");
  ASSERT_TRUE(attach(first));
  sign_in(second, "bob", u"b0b-pass");
  ASSERT_TRUE(attach(second));
  // The first learns it from the kernel's notice (a refused login with reason 1), then the kernel
  // closes its connection.
  ASSERT_TRUE(first.receiver.wait_for(kv::KVM_CONNECTION_CLOSED));
  const sesstest::Recorded* refused = first.receiver.first(kv::KVM_LOGIN_REFUSED);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->wparam, 1u);
  EXPECT_EQ(first.net->state(), kv::kNetIdle);
  EXPECT_FALSE(second.receiver.has(kv::KVM_LOGIN_REFUSED));
  EXPECT_FALSE(second.receiver.has(kv::KVM_CONNECTION_CLOSED));
  EXPECT_EQ(second.net->state(), kv::kNetAttached);
  second.net->close();
}

TEST_F(SigninRoad, WrongDigestAtTheKernelIsRefused) {
  // Signed in at the login server, then the attach carries another digest: the kernel refuses.
  ClientContext c;
  c.receiver.react = [&c](const sesstest::Recorded& r) {
    if (r.msg == kv::KVM_SWITCH_TO_KERNEL) {
      kv::set_login_password(c.base.get(), u"not-the-password");
      c.net->set_redirect();
    }
  };
  sign_in(c, "alice", u"secret");
  ASSERT_TRUE(c.receiver.wait_for(kv::KVM_LOGIN_ACCEPTED));
  ASSERT_TRUE(kv_test::pump_until([&] { return c.protocol->queue()->count() > 0; }));
  c.protocol->on_work_failed(0, 11);
  ASSERT_TRUE(c.receiver.wait_for(kv::KVM_ATTACH_REFUSED));
  EXPECT_EQ(c.receiver.first(kv::KVM_ATTACH_REFUSED)->wparam, 1u);
  EXPECT_NE(c.net->state(), kv::kNetAttached);
  c.net->close();
}

TEST(SigninNoServer, NothingListeningGivesTheConnectFailure) {
  ClientContext c("127.0.0.1", sesstest::unused_port());
  kv::set_login_password(c.base.get(), u"secret");
  c.net->set_account("alice");
  c.net->reset();
  c.net->connect();
  ASSERT_TRUE(c.receiver.wait_for(kv::KVM_CONNECT_FAILED));
  EXPECT_EQ(c.receiver.first(kv::KVM_CONNECT_FAILED)->wparam, 0u);
  EXPECT_EQ(c.net->state(), kv::kNetIdle);
  EXPECT_FALSE(c.receiver.has(kv::KVM_LOGIN_ACCEPTED));
  c.net->close();
}

}  // namespace
