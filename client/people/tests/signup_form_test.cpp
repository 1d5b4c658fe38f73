// The sign-up dialog against a small login-server stand-in on loopback: the list from 1009/1010
// and from the download, the tree with and without the closed departments, the checks in order,
// the accounts each registration type sends, the server's results and failures, the connect
// time-out in ticks, and broken answers.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPointer>

#include <atomic>
#include <mutex>
#include <thread>

#include "client/foundation/netsetting.h"
#include "client/people/registry_form.h"
#include "client/people/tests/people_test_support.h"
#include "client/platform/message_numbers.h"
#include "client/session/work_queue.h"
#include "framework/account_packets.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/tcp_socket.h"
#include "platform/md5.h"
#include "platform/zlib_binder.h"
#include "testkit/loopback.h"

namespace kv {
namespace {

// One closed root with four children: 2, 3 and 4 are open, 5 is closed. The open ones cover the
// three registration types: 4 sends the account as typed (0), 2 has the prefix abc (1), 3 has the
// number range 8000 to 8999 (2). The tests rely on these ids, display orders and counts.
std::vector<tag_signup_dept> departments() {
  std::vector<tag_signup_dept> list(5);
  list[0] = {1, 0, 0, u"Zentrale", 1, 0, 0, u"", 0, 0};
  list[1] = {2, 1, 1, u"Vertrieb", 2, 1, 1, u"abc", 0, 0};
  list[2] = {3, 1, 1, u"Support", 1, 1, 2, u"", 8000, 8999};
  list[3] = {4, 1, 1, u"Labor", 3, 1, 0, u"", 0, 0};
  list[4] = {5, 1, 1, u"Archiv", 4, 0, 0, u"", 0, 0};
  return list;
}

// The list as the login server sends it; `packed_length` set: marked compressed with that length.
std::vector<uint8_t> list_reply(const std::vector<tag_signup_dept>& list, uint32_t on = 1, uint32_t packed_length = 0) {
  // The body stays uncompressed whatever `packed_length` says; that argument changes only the
  // header, so a nonzero value makes a packet whose mark does not match its content.
  const std::vector<uint8_t> body = encode_signup_departments(list);
  tag_register_info_fields f;
  f.open = on != 0;
  f.count = static_cast<uint32_t>(list.size());
  f.compressed = packed_length != 0;
  f.packed_length = packed_length;
  return write_register_info(f, body.data(), body.size());
}

std::vector<uint8_t> result_reply(uint32_t reason, const std::string& account) {
  std::vector<uint8_t> r(kSignupReplySize, 0);
  // Reason 0 is the success case and carries the number 501; any other reason sets the leading
  // flag and leaves that number 0.
  write_register_reply(r.data(), {reason != 0, reason, reason == 0 ? 501u : 0u, account});
  return r;
}

// A login-server stand-in: answers 1009 with the list and 1011 with the result it is given, and
// keeps the registrations it received.
class LoginStandIn {
 public:
  LoginStandIn() {
    fd_ = kvtest::listen_loopback(&port_);
    // The thread starts only after the socket listens and `port_` is set, so a test can connect at
    // once: the connection waits in the backlog until `run` accepts it.
    thread_ = std::thread([this] { run(); });
  }
  ~LoginStandIn() {
    // The order matters: the flag ends the polling loops, the join waits for the thread, and only
    // then is the listening socket closed, so the thread never polls a descriptor that is already
    // gone.
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  void answer_list(std::vector<uint8_t> p) {
    // The test sets the answers while the server thread may be reading them, so both sides take
    // the lock.
    std::lock_guard<std::mutex> l(lock_);
    list_ = std::move(p);
  }
  void answer_result(std::vector<uint8_t> p) {
    std::lock_guard<std::mutex> l(lock_);
    result_ = std::move(p);
  }
  std::vector<std::vector<uint8_t>> registrations() const {
    std::lock_guard<std::mutex> l(lock_);
    // The copy is made under the lock, so the caller can inspect it while the server thread goes
    // on adding registrations.
    return registrations_;
  }
  int list_requests() const { return list_requests_.load(); }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is limited to 20 ms so that the loop gets back to `stop_` even when nobody
      // connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Connections are served one after the other: the next one is accepted only when this client
      // has closed, sent a bad length or the server is stopping.
      serve(c);
      ::close(c);
    }
  }
  bool read_all(int c, uint8_t* out, size_t n) {
    size_t got = 0;
    // One recv may bring only part of the bytes, so the loop goes on until `n` are there. It gives
    // false when the peer closes, on an error, or when the stop comes before the last byte; with
    // `n` of 0 it succeeds at once.
    while (!stop_ && got < n) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t r = ::recv(c, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return got == n;
  }
  void serve(int c) {
    for (;;) {
      uint8_t head[12];
      if (!read_all(c, head, sizeof head)) return;
      const uint32_t length = packet_length(head);
      // The length counts the 12 bytes of the head. A smaller value would make `length - 12` wrap
      // around below, and the upper bound limits what a false length can allocate.
      if (length < 12 || length > 4096) return;
      std::vector<uint8_t> packet(head, head + 12);
      packet.resize(length);
      if (!read_all(c, packet.data() + 12, length - 12)) return;
      std::vector<uint8_t> answer;
      {
        // The answer is copied inside this block so that the lock is released before the send.
        std::lock_guard<std::mutex> l(lock_);
        if (packet_command(packet.data()) == kCmdRegisterInfo) {
          ++list_requests_;
          answer = list_;
        } else if (packet_command(packet.data()) == kCmdRegisterAccount) {
          registrations_.push_back(packet);
          answer = result_;
        }
      }
      // An empty answer means silence: the connection stays open and the client keeps waiting.
      // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE that
      // would end the test program.
      if (!answer.empty()) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> list_requests_{0};
  mutable std::mutex lock_;
  std::vector<uint8_t> list_, result_;
  std::vector<std::vector<uint8_t>> registrations_;
  std::thread thread_;
};

class SignupTest : public AccountDialogTest {
 protected:
  void SetUp() override {
    AccountDialogTest::SetUp();
    QDir().mkpath(QString::fromStdString(dir_.file("netsetting")));
    settings_ = std::make_unique<Tlgc_netsetting_client>(dir_.file("netsetting"));
    // The dialog finds its server through this global, so it has to be set before `point_at`
    // writes into it and before a dialog opens.
    g_netsetting = settings_.get();
    point_at(server_.port());
    // These are the defaults, an open list and a successful registration. A test that needs other
    // answers replaces them before the dialog asks.
    server_.answer_list(list_reply(departments()));
    server_.answer_result(result_reply(0, "abc12"));
    ASSERT_TRUE(zlib_.bind(""));
  }
  void TearDown() override {
    // The dialog is closed and its events are settled while `g_netsetting` still points to the
    // settings; clearing the pointer first would leave an open dialog without them.
    if (g_registryform != nullptr) g_registryform->Close();
    settle();
    g_netsetting = nullptr;
    AccountDialogTest::TearDown();
  }
  void point_at(int port) {
    // The entry is changed in place, so a call in the middle of a test counts for later
    // connections. The cached and bind addresses are emptied so that no earlier one remains beside
    // 127.0.0.1.
    tag_server_addr_info* info = g_netsetting->get_server_info();
    std::snprintf(info->serveraddr, sizeof info->serveraddr, "127.0.0.1");
    info->cached_addr[0] = '\0';
    info->serverport = port;
    info->bind_ip[0] = '\0';
  }
  // A dialog whose list download is refused by the test (it then asks 1009), or handed over by
  // the test through take_download.
  Tfrm_registryform* open(bool download = false) {
    Tfrm_registryform* f = show_registry_form(0, nullptr);
    // The hooks are replaced after the dialog is shown, so they count only for calls made from
    // then on. The test must not run events between the two steps.
    f->request_download = [download](HWND) { return download; };
    // `blob_` is copied when the dialog fetches the download, not when it opens, so its content
    // must be ready before the test posts the completion message.
    f->take_download = [this](uint32_t, std::vector<uint8_t>& blob) {
      blob = blob_;
      return true;
    };
    f->inflate = zlib_.api().uncompress;
    return f;
  }
  bool on_form(Tfrm_registryform* f) {
    // Page 1 is the form, reached once the department list has arrived; page 2 is the one that
    // shows the registration's progress.
    return kv_test::pump_until([&] { return f->page() == 1; });
  }
  bool line_is(Tfrm_registryform* f, const char* key) {
    return kv_test::pump_until([&] { return f->lbl_waitconnecting1->text() == text_of(key); });
  }
  QTreeWidgetItem* node_of(Tfrm_registryform* f, uint32_t did) {
    // The search goes through all levels and compares the record attached to each node. It gives
    // nullptr for a department the tree does not show, such as a closed one while those are
    // hidden.
    QTreeWidgetItemIterator it(f->tvw_deptlist);
    for (; *it != nullptr; ++it) {
      auto* d = static_cast<const tag_signup_dept*>(TTreeView::NodeData(*it));
      if (d != nullptr && d->did == did) return *it;
    }
    return nullptr;
  }
  // The form filled in for the department.
  void fill(Tfrm_registryform* f, uint32_t did, const QString& account,
            const QString& password = QStringLiteral("pässwort")) {
    f->choose(node_of(f, did));
    // Department 3 hands out numbers from its range, so no account is typed for it.
    if (did != 3) f->edt_account->Text = account;
    f->edt_name->Text = QStringLiteral("Zoë Muster");
    // Index 1 is the second choice; it reaches the server as `first_sex` false.
    f->cbb_sex->ItemIndex = 1;
    f->edt_pswd1->Text = password;
    f->edt_pswd2->Text = password;
  }
  std::vector<uint8_t> blob_;
  LoginStandIn server_;
  ZlibBinding zlib_;
  std::unique_ptr<Tlgc_netsetting_client> settings_;
};

TEST_F(SignupTest, ListFromTheServerAndTheTree) {
  Tfrm_registryform* f = open();
  ASSERT_TRUE(on_form(f));
  EXPECT_EQ(server_.list_requests(), 1);
  ASSERT_EQ(f->tvw_deptlist->topLevelItemCount(), 1);
  QTreeWidgetItem* root = f->tvw_deptlist->topLevelItem(0);
  ASSERT_EQ(root->childCount(), 4);
  // Ordered by display order within the level.
  EXPECT_EQ(root->child(0)->text(0), QStringLiteral("Support"));
  EXPECT_EQ(root->child(1)->text(0), QStringLiteral("Vertrieb"));
  // Only the open departments, each as a root.
  f->ckb_hidenopurdept->Checked = true;
  f->ckb_hidenopurdeptClick(nullptr);
  // Departments 2, 3 and 4 remain. Their parent Zentrale is itself closed and drops out with
  // Archiv, so the three move up to the top level.
  EXPECT_EQ(f->tvw_deptlist->topLevelItemCount(), 3);
  EXPECT_EQ(f->tvw_deptlist->topLevelItem(0)->childCount(), 0);
  f->ckb_hidenopurdept->Checked = false;
  // The full tree has to be back before the next step, because the closed department 5 has no node
  // in the filtered one.
  f->ckb_hidenopurdeptClick(nullptr);
  // A closed department cannot be chosen, and Next then asks for one.
  f->choose(node_of(f, 5));
  EXPECT_EQ(f->chosen, nullptr);
  EXPECT_TRUE(last_box().contains(QStringLiteral("Archiv")));
  f->but_nextClick(nullptr);
  // The refused choice left `chosen` null, so Next stops at the missing department before it looks
  // at anything else.
  EXPECT_EQ(last_box(), text_of("registryform_dept_isnull"));
  EXPECT_TRUE(f->tvw_deptlist->isVisibleTo(f));
  // The chosen department's path.
  f->choose(node_of(f, 2));
  // The path runs from the root down to the chosen department, and the prefix shown is that
  // department's own.
  EXPECT_EQ(f->edit_deptname->toPlainText(), QStringLiteral("Zentrale > Vertrieb"));
  EXPECT_EQ(f->lbl_prefix->text(), QStringLiteral("abc"));
}

// The directory numbers its top departments level 1 (parent 0): they are roots all the same.
TEST_F(SignupTest, TopDepartmentsOfLevelOneAreRoots) {
  std::vector<tag_signup_dept> list(3);
  list[0] = {1, 0, 1, u"Management", 1, 0, 0, u"", 0, 0};
  list[1] = {4, 0, 1, u"Sales", 3, 1, 0, u"", 0, 0};
  list[2] = {3, 4, 2, u"Field", 1, 1, 0, u"", 0, 0};
  server_.answer_list(list_reply(list));
  Tfrm_registryform* f = open();
  ASSERT_TRUE(on_form(f));
  ASSERT_EQ(f->tvw_deptlist->topLevelItemCount(), 2);
  // Display order 1 puts Management before Sales with 3, so Sales is the second root, and Field
  // hangs below it through its parent id 4.
  EXPECT_EQ(f->tvw_deptlist->topLevelItem(1)->text(0), QStringLiteral("Sales"));
  EXPECT_EQ(f->tvw_deptlist->topLevelItem(1)->childCount(), 1);
}

TEST_F(SignupTest, ListFromTheDownloadAndItsFailures) {
  const std::vector<uint8_t> raw = encode_signup_departments(departments());
  std::vector<uint8_t> packed(raw.size() + 64);
  unsigned long n = packed.size();
  // `n` goes in as the room in `packed` and comes back as the compressed length. The 64 spare
  // bytes allow for a short input that grows when compressed.
  ASSERT_EQ(zlib_.api().compress(packed.data(), &n, raw.data(), raw.size()), 0);
  // The blob is a four-byte uncompressed size followed by the zlib stream, of which only the first
  // `n` bytes are taken.
  blob_.assign(4, 0);
  store_u32(blob_.data(), static_cast<uint32_t>(raw.size()));
  blob_.insert(blob_.end(), packed.begin(), packed.begin() + static_cast<long>(n));
  Tfrm_registryform* f = open(true);
  // The replaced `request_download` starts nothing, so the test itself posts the message that
  // reports the end of the download.
  KVM_WORK_DONE.post(f->Handle(), 1, 18);
  ASSERT_TRUE(on_form(f));
  EXPECT_EQ(server_.list_requests(), 0);
  EXPECT_EQ(f->tvw_deptlist->topLevelItem(0)->childCount(), 4);
  f->Close();
  settle();
  // A failed download: registration closed.
  f = open(true);
  KVM_WORK_FAILED.post(f->Handle(), 1, 18);
  // A failed download ends here with the closed text; unlike a bad blob, it does not make the
  // dialog ask the login server.
  EXPECT_TRUE(line_is(f, "registryform_svr_regsveclosed"));
  f->Close();
  settle();
  // A blob whose size is false: the list is asked of the login server instead.
  store_u32(blob_.data(), static_cast<uint32_t>(raw.size()) + 5);
  f = open(true);
  KVM_WORK_DONE.post(f->Handle(), 1, 18);
  ASSERT_TRUE(on_form(f));
  // The counter runs over all three dialogs of this test, so 1 means that only the last one sent a
  // 1009.
  EXPECT_EQ(server_.list_requests(), 1);
}

TEST_F(SignupTest, ChecksRefuseInOrder) {
  Tfrm_registryform* f = open();
  ASSERT_TRUE(on_form(f));
  struct Row {
    const char* what;
    std::function<void(Tfrm_registryform*)> spoil;
    const char* box;
  } rows[] = {
      {"no account", [](Tfrm_registryform* g) { g->edt_account->Text = QString(); }, "registryform_account_isnull"},
      {"no name", [](Tfrm_registryform* g) { g->edt_name->Text = QString(); }, "registryform_name_isnull"},
      {"no sex", [](Tfrm_registryform* g) { g->cbb_sex->ItemIndex = -1; }, "registryform_sex_isnull"},
      {"forbidden character", [](Tfrm_registryform* g) { g->edt_account->Text = QStringLiteral("a,b"); },
       "message_error_vstring"},
      {"account too long", [](Tfrm_registryform* g) { g->edt_account->Text = QString(32, QChar(u'ß')); },
       "registryform_account_toolong"},
      {"password of three",
       [](Tfrm_registryform* g) {
         // Both fields get the same short password, so the box can come only from the length check
         // and not from the comparison.
         g->edt_pswd1->Text = QStringLiteral("abc");
         g->edt_pswd2->Text = QStringLiteral("abc");
       },
       "registryform_pswd_isnull"},
      {"passwords differ", [](Tfrm_registryform* g) { g->edt_pswd2->Text = QStringLiteral("pässworT"); },
       "registryform_pswd_nosame"},
      {"account and name both missing: the account first",
       [](Tfrm_registryform* g) {
         // With two faults at once, the box shows which check runs first; the other rows spoil one
         // thing each.
         g->edt_account->Text = QString();
         g->edt_name->Text = QString();
       },
       "registryform_account_isnull"},
  };
  for (const Row& r : rows) {
    // Each row starts from a valid form, so what the row before it spoiled cannot cause this row's
    // box.
    fill(f, 4, QStringLiteral("zoe"));
    r.spoil(f);
    f->but_nextClick(nullptr);
    EXPECT_EQ(last_box(), text_of(r.box)) << r.what;
    EXPECT_EQ(f->page(), 1) << r.what;
    // The timer starts with the connection for a registration, so a stopped timer shows that the
    // refusal came before any connecting.
    EXPECT_FALSE(f->tmr_connecttimeout->Enabled) << r.what;
  }
  EXPECT_TRUE(server_.registrations().empty());
}

TEST_F(SignupTest, EachTypeSendsItsAccount) {
  struct Row {
    uint32_t did;
    const char* typed;
    const char* sent;
  } rows[] = {{4, "zoë", "zoë"}, {2, "abc12", "abc12"}, {2, "12", "abc12"}, {3, "", ""}};
  size_t expected = 0;
  for (const Row& r : rows) {
    server_.answer_result(result_reply(0, r.did == 3 ? "8000" : r.sent));
    Tfrm_registryform* f = open();
    ASSERT_TRUE(on_form(f));
    fill(f, r.did, QString::fromUtf8(r.typed));
    f->but_nextClick(nullptr);
    EXPECT_TRUE(f->tmr_connecttimeout->Enabled);
    ASSERT_TRUE(kv_test::pump_until([&] { return f->registered != 0; })) << r.typed;
    const auto regs = server_.registrations();
    // The server keeps the registrations of earlier rows, so the count must grow by exactly one
    // per click.
    ASSERT_EQ(regs.size(), ++expected);
    tag_register_request_fields sent;
    ASSERT_TRUE(read_register_request(regs.back().data(), regs.back().size(), sent));
    EXPECT_EQ(sent.mode, r.did == 3 ? 2u : r.did == 2 ? 1u : 0u);
    EXPECT_EQ(sent.did, r.did);
    EXPECT_EQ(sent.account, r.sent);
    EXPECT_EQ(sent.name, "Zo\xC3\xAB Muster");
    EXPECT_FALSE(sent.first_sex);  // the second choice
    // The password travels as the MD5 of its UTF-8 bytes; the ä, two bytes there, would give
    // another hash in a different encoding.
    EXPECT_EQ(sent.password, md5_hex(std::string("p\xC3\xA4sswort")));
    if (r.did == 3) {
      EXPECT_EQ(sent.first, 8000u);
      EXPECT_EQ(sent.last, 8999u);
      EXPECT_TRUE(f->lbl_waitconnecting2->text().contains(QStringLiteral("8000")));
    }
    // The result page may show the account, but in place of the password only asterisks.
    EXPECT_TRUE(f->lbl_waitconnecting2->text().contains(QStringLiteral("********")));
    EXPECT_FALSE(f->lbl_waitconnecting2->text().contains(QStringLiteral("pässwort")));
    EXPECT_EQ(f->but_next->text(), text_of("registryform_but_next2"));
    // A QPointer becomes null when its object is deleted, so it can be tested safely after the
    // dialog is gone. After a success the second click on Next closes the dialog instead of
    // sending again.
    QPointer<Tfrm_registryform> alive(f);
    f->but_nextClick(nullptr);
    settle();
    EXPECT_TRUE(alive.isNull());
  }
}

TEST_F(SignupTest, ServerResultsAndFailuresShowTheirTexts) {
  struct Row {
    uint32_t reason;
    const char* line;
  } rows[] = {{1, "registryform_lbl_registryerror"},
              {2, "registryform_lbl_registryexist"},
              {4, "registryform_svr_regsveclosed"},
              {5, "registryform_svr_nothavedept"}};
  for (const Row& r : rows) {
    // The answer is set before the dialog opens, and each row uses a new dialog, so no text of an
    // earlier row can satisfy the wait.
    server_.answer_result(result_reply(r.reason, ""));
    Tfrm_registryform* f = open();
    ASSERT_TRUE(on_form(f));
    fill(f, 4, QStringLiteral("zoe"));
    f->but_nextClick(nullptr);
    EXPECT_TRUE(line_is(f, r.line)) << r.reason;
    EXPECT_EQ(f->registered, 0);
    f->Close();
    settle();
  }
  // Registration switched off when the list is asked for.
  server_.answer_list(list_reply({}, 0));
  Tfrm_registryform* f = open();
  EXPECT_TRUE(line_is(f, "registryform_svr_regsveclosed"));
  f->Close();
  settle();
  // Nothing listening.
  point_at(kvtest::unused_port());
  f = open();
  EXPECT_TRUE(line_is(f, "registryform_lbl_connecterror"));
  // After a failed connection Next stays visible with another caption and serves as the retry
  // button.
  EXPECT_TRUE(f->but_next->isVisibleTo(f));
  EXPECT_EQ(f->but_next->text(), text_of("registryform_but_next3"));
  // A retry before the list came connects again and asks 1009.
  point_at(server_.port());
  server_.answer_list(list_reply(departments()));
  f->but_nextClick(nullptr);
  // The tick timer belongs to the registration. This click only fetches the list again, so the
  // timer must stay off.
  EXPECT_FALSE(f->tmr_connecttimeout->Enabled);
  EXPECT_TRUE(on_form(f));
}

// While the answer to the registration is due, the title bar's close is greyed and a close is
// refused; the cancel button still ends the wait.
TEST_F(SignupTest, TheDialogStaysWhileItsRegistrationIsAnswered) {
  server_.answer_result({});  // the server keeps its answer
  Tfrm_registryform* f = open();
  ASSERT_TRUE(on_form(f));
  fill(f, 4, QStringLiteral("zoe"));
  f->but_nextClick(nullptr);
  // Both sides have to be reached: the server holds the registration, and the dialog has noted
  // that it waits for the result. Either condition alone could come true before the other.
  ASSERT_TRUE(kv_test::pump_until([&] { return server_.registrations().size() == 1 && f->awaiting_result; }));
  EXPECT_FALSE(f->pbx_close->isEnabled());
  QPointer<Tfrm_registryform> alive(f);
  EXPECT_FALSE(f->Close());
  settle();
  ASSERT_FALSE(alive.isNull()) << "the close was refused";
  // Cancel takes another way than `Close`, which has just been refused, and gets the dialog
  // deleted while the answer is still due.
  f->but_cancelClick(nullptr);
  settle();
  EXPECT_TRUE(alive.isNull());
}

TEST_F(SignupTest, TwentyTicksWithoutConnectionGiveTheTimeOut) {
  Tfrm_registryform* f = open();
  ASSERT_TRUE(on_form(f));
  fill(f, 4, QStringLiteral("zoe"));
  f->but_nextClick(nullptr);
  // The ticks run before any event of the connection is handled.
  for (int i = 0; i < 19; ++i) f->tmr_connecttimeout->fire();
  EXPECT_NE(f->lbl_waitconnecting1->text(), text_of("registryform_lbl_connecttimeout"));
  f->tmr_connecttimeout->fire();
  EXPECT_EQ(f->lbl_waitconnecting1->text(), text_of("registryform_lbl_connecttimeout"));
  EXPECT_EQ(f->page(), 2);
  // The time-out leaves the dialog on the progress page without Next, so it offers no retry,
  // unlike a refused connection.
  EXPECT_FALSE(f->but_next->isVisibleTo(f));
  EXPECT_FALSE(f->tmr_connecttimeout->Enabled);
}

// Broken answers on the dialog's connection: a failure text, nothing read past the packet.
TEST_F(SignupTest, CutAnswersGiveAFailureText) {
  Tfrm_registryform* f = open();
  ASSERT_TRUE(on_form(f));
  const std::vector<uint8_t> list = list_reply(departments());
  // Every length from 8 up to one byte short of the whole packet is tried, so a cut falls at each
  // place within the department records too.
  for (size_t n = 8; n < list.size(); ++n) {
    std::string cut(reinterpret_cast<const char*>(list.data()), n);
    // The dialog has already loaded a good list, so the flag is cleared first; otherwise the check
    // below could not tell whether the cut packet was accepted.
    f->list_loaded = 0;
    f->on_socket_event(kTcpPacket, cut);
    EXPECT_EQ(f->lbl_waitconnecting1->text(), text_of("registryform_lbl_badanswer")) << n;
    EXPECT_EQ(f->list_loaded, 0) << n;
  }
  // A compressed list with a false compressed length.
  const std::vector<uint8_t> bad = list_reply(departments(), 1, static_cast<uint32_t>(list.size()));
  // The compressed length given here is the size of the whole packet, more than the body that
  // follows the header, and the body is not compressed at all.
  f->on_socket_event(kTcpPacket, std::string(reinterpret_cast<const char*>(bad.data()), bad.size()));
  EXPECT_EQ(f->lbl_waitconnecting1->text(), text_of("registryform_lbl_badanswer"));
  const std::vector<uint8_t> result = result_reply(0, "abc12");
  for (size_t n = 8; n < result.size(); ++n) {
    f->on_socket_event(kTcpPacket, std::string(reinterpret_cast<const char*>(result.data()), n));
    EXPECT_EQ(f->lbl_waitconnecting1->text(), text_of("registryform_lbl_badanswer")) << n;
    // A cut success reply must not count as a registration, even when the part that says success
    // has arrived intact.
    EXPECT_EQ(f->registered, 0) << n;
  }
}

TEST_F(SignupTest, LanguageChangeKeepsTwoSexChoices) {
  Tfrm_registryform* f = open();
  KVM_LANGUAGE_CHANGED.send(f->Handle(), nullptr);
  // The second message is the real check: a handler that added the translated choices without
  // clearing the old ones would end with more than two.
  KVM_LANGUAGE_CHANGED.send(f->Handle(), nullptr);
  EXPECT_EQ(f->cbb_sex->ItemsCount(), 2);
}

}  // namespace
}  // namespace kv
