// The club creation dialog and the network test against the real login server and kernel with a
// seeded directory: a signed-in client's dialog sends 300 on its session, the kernel creates the
// club and the client's own list holds it; the network test reads the login server's answer.
#include <QCoreApplication>
#include <QPointer>

#include "client/foundation/langres.h"
#include "client/platform/services.h"
#include "client/session/tests/directory_road_support.h"
#include "client/shell/club_form.h"
#include "client/shell/testnet_form.h"

namespace {

using dirroad::DirClient;

class DialogRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dirroad::Seed seed;
    seed.users = 20;
    seed.depts = 3;
    seed.clubs = 2;
    seed.groups_of_1 = 0;
    world_.start(seed);
  }
  static void TearDownTestSuite() { world_.stop(); }
  void SetUp() override {
    kv_test::core_app();  // the dialogs are widgets, whichever test of the program runs first
    // scripts/test starts the database: without it this road fails rather than passing unseen.
    ASSERT_TRUE(kvtest::db_env_present()) << "no test MariaDB: KORVU_DB_HOST/PORT/USER unset";
    ASSERT_TRUE(world_.ready) << "the directory was not seeded or the servers did not start";
    kv::set_services_for_test(kv::SystemServices{&screen_, nullptr, nullptr, &dialogs_, nullptr});
    lang_.set_lang_dir(KV_SOURCE_LANG_DIR "/1033/");
    ASSERT_TRUE(lang_.load_language_file());
    kv::g_langres = &lang_;
  }
  void TearDown() override {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    kv::g_net = nullptr;
    kv::g_run_base = nullptr;
    kv::g_directory = nullptr;
    kv::g_netsetting = nullptr;
    kv::g_langres = nullptr;
    kv::restore_real_services();
  }
  // The stored name bytes of the user's clubs of that name.
  static size_t clubs_named(const std::string& stored) {
    const std::string p = gatetest::kPrefix;
    std::string escaped;
    for (char ch : stored) {
      if (ch == '\'' || ch == '\\') escaped += '\\';
      escaped += ch;
    }
    return dirroad::count_of(
        *world_.db, "SELECT COUNT(*) FROM " + p + "imclub WHERE rootuid=1 AND deleted=0 AND name='" + escaped + "'");
  }

  kv::FakeScreen screen_;
  kv::FakeDialogs dialogs_;
  kv::Tres_langres lang_;
  static dirroad::World world_;
};

dirroad::World DialogRoad::world_;

TEST_F(DialogRoad, ClubDialogCreatesTheClubOnTheKernel) {
  DirClient a;
  a.sign_in(world_.servers->login_port, "u1", u"pw1");
  ASSERT_TRUE(a.wait_online());
  kv::g_net = a.c.net.get();
  kv::g_run_base = a.c.base.get();
  kv::g_directory = &a.dir;
  ASSERT_EQ(a.c.base->my_uid, 1u);

  // Creates a club through the dialog; true once the kernel's answer reached the list.
  auto create = [&](const QString& name, bool hide) {
    const size_t before = a.c.receiver.count(kv::KVM_CLUB_CREATED);
    QPointer<kv::Tfrm_clubform> f = kv::create_form<kv::Tfrm_clubform>();
    f->edt_clubname->setText(name);
    f->mem_public->setPlainText(QStringLiteral("it's open"));
    if (hide) f->rbt_hide->Checked = true;
    f->but_ok->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(f.isNull()) << "the dialog closes";
    return kv_test::pump_until([&] { return a.c.receiver.count(kv::KVM_CLUB_CREATED) > before; }, 3000);
  };

  // An apostrophe and a quote, hidden: stored with the bytes 0x16 and 0x17, rule 2.
  const QString name = QStringLiteral("Bob's \"Club\"");
  ASSERT_TRUE(create(name, true));
  EXPECT_TRUE(a.dir.clubs.has_own_club_named(name.toStdU16String())) << "in the creator's own list";
  EXPECT_EQ(clubs_named("Bob\x16s \x17"
                        "Club\x17"),
            1u);
  EXPECT_EQ(dirroad::count_of(*world_.db, "SELECT jointype FROM " + std::string(gatetest::kPrefix) +
                                              "imclub WHERE name='Bob\x16s \x17"
                                              "Club\x17'"),
            2u);

  // The same name again: the message, and nothing goes out (a later club comes alone).
  dialogs_.boxes.clear();
  QPointer<kv::Tfrm_clubform> again = kv::create_form<kv::Tfrm_clubform>();
  again->edt_clubname->setText(name);
  again->but_ok->click();
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].text, QString::fromStdU16String(kv::get_text_or_empty("mainform_msgbox13")));
  // An empty name keeps the dialog open with its message.
  dialogs_.boxes.clear();
  QPointer<kv::Tfrm_clubform> empty = kv::create_form<kv::Tfrm_clubform>();
  empty->but_ok->click();
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].text, QString::fromStdU16String(kv::get_text_or_empty("form_club_msgbox1")));
  EXPECT_FALSE(empty.isNull());
  delete empty.data();

  // A single space is a name.
  ASSERT_TRUE(create(QStringLiteral(" "), false));
  EXPECT_TRUE(a.dir.clubs.has_own_club_named(u" "));
  EXPECT_EQ(clubs_named("Bob\x16s \x17"
                        "Club\x17"),
            1u)
      << "the second one was never sent";

  // 64 characters of three bytes each: 42 of them fill the 128-byte field with its terminator.
  const QString long_name(64, QChar(0x6c49));
  ASSERT_TRUE(create(long_name, false));
  EXPECT_TRUE(a.dir.clubs.has_own_club_named(long_name.left(42).toStdU16String()));
  EXPECT_EQ(clubs_named(long_name.left(42).toStdString()), 1u);
}

TEST_F(DialogRoad, NetworkTestReadsTheLoginServersAnswer) {
  kvtest::TempDir dir;
  kv::Tlgc_netsetting_client settings(dir.path());
  kv::g_netsetting = &settings;
  kv::tag_server_addr_info* info = settings.get_server_info();
  kv::set_fixed_text(info->serveraddr, sizeof info->serveraddr, "127.0.0.1");
  info->serverport = world_.servers->login_port;
  kv::Tfrm_testnetform* f = kv::show_testnet_form();
  f->tmr_timer->fire();
  const QString done = QString::fromStdU16String(kv::get_text_or_empty("testnetform_memo_tip06"));
  const QString up = QString::fromStdU16String(kv::get_text_or_empty("testnetform_memo_tip051"));
  ASSERT_TRUE(kv_test::pump_until([&] { return f->mem_edit->toPlainText().contains(done); }, 3000))
      << f->mem_edit->toPlainText().toStdString();
  EXPECT_TRUE(f->mem_edit->toPlainText().contains(up));
  EXPECT_EQ(f->light_color(), 0x008000u);
  f->Close();
}

}  // namespace
