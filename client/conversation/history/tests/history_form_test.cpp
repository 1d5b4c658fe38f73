// The history window over a fixture store: the pages of a conversation, what each node reads, the
// file log and how its files open, the export's names and file, clearing and deleting (also when
// the store refuses), the objects that arrive for old messages, and the copy of a selection.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegularExpression>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/history/history_export.h"
#include "client/conversation/history/shots/history_world.h"
#include "client/foundation/langres.h"
#include "client/foundation/text_format.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/platform/test_control.h"
#include "client/platform/tests/test_app.h"
#include "client/skin/edit_menu.h"
#include "client/skin/skinres.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// The number of rows a statement counts in the store file, read by a connection of its own.
int count_rows(const std::string& db_path, const char* sql) {
  // Reading through a separate connection shows what has reached the store file, not what the
  // window or its store still hold in memory. Any failure leaves -1, which no expected count
  // equals.
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    // SQLite accepts a null statement here, so a failed prepare needs no branch of its own.
    sqlite3_finalize(st);
  }
  // SQLite normally hands out a handle even when opening fails, and that handle has to be closed
  // too.
  sqlite3_close(db);
  return n;
}

// Each test gets its own temporary folder, world and fake services. The window is not opened here,
// so a test can write its rows first and then call open.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    // The fakes go in before the world and the window are made, so no test reaches a real dialog,
    // clipboard or program start.
    set_services_for_test(SystemServices{&screen_, nullptr, &clipboard_, &dialogs_, &shell_});
    world_ = std::make_unique<HistoryWorld>(build_program_folder(), dir_.file("appdata"));
    // A failed assertion in SetUp keeps the test body from running, so the tests can take an open
    // store for granted.
    ASSERT_TRUE(world_->store.is_open());
  }
  void TearDown() override {
    // The window goes first because it reads the world's store and directory. The skin is freed
    // only after g_skinres has let go of it.
    w_.reset();
    QCoreApplication::processEvents();
    // processEvents does not deliver deletions posted by deleteLater outside a running event loop.
    // Sending them here frees those objects while the skin and the world still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    g_skinres = nullptr;
    skin_.reset();
    world_.reset();
    restore_real_services();
  }
  // The fixture keeps the window; the caller gets a borrowed pointer that ends with the next open
  // or with TearDown.
  Tfrm_historymessageform* open() {
    w_.reset(world_->open_window());
    return w_.get();
  }
  // The conversation with Ann: 61 messages "m1".."m61", with rows of other parties between them.
  void write_conversation() {
    for (int i = 1; i <= 61; ++i) {
      // Odd numbers come from Ann and even ones from the signed-in user, so both directions have
      // to be read to reach 61.
      const bool mine = i % 2 == 0;
      world_->add_message(mine ? HistoryWorld::kMe : 2, mine ? 2 : HistoryWorld::kMe, kMsgPersonal,
                          "m" + std::to_string(i));
      // Bob's rows follow m10, m20 and so on to m60, which makes 6. The club rows follow m15, m30,
      // m45 and m60, which makes 4. The clear test counts on these 10 being left.
      if (i % 10 == 0) world_->add_message(3, HistoryWorld::kMe, kMsgPersonal, "bob" + std::to_string(i));
      if (i % 15 == 0) world_->add_message(2, 50, kMsgClub, "club" + std::to_string(i));
    }
  }
  // Reads the page the window holds now, so open must have been called and a node selected.
  std::vector<std::string> page_texts() const {
    std::vector<std::string> out;
    for (const auto& m : w_->page_messages()) out.emplace_back(m->message);
    return out;
  }
  std::string view_text() const { return w_->rhv_view->toPlainText().toStdString(); }

  kvtest::TempDir dir_;
  FakeScreen screen_;
  FakeClipboard clipboard_;
  FakeDialogs dialogs_;
  FakeShell shell_;
  std::unique_ptr<HistoryWorld> world_;
  std::unique_ptr<Tfrm_historymessageform> w_;
  std::unique_ptr<Tres_skinres> skin_;  // a test's skin (null: none)
};

TEST_F(History, SixtyOneMessagesMakeThreePagesReadOneAtATime) {
  write_conversation();
  Tfrm_historymessageform* w = open();
  ASSERT_TRUE(w->select_user_node(2));
  EXPECT_EQ(w->row_count(), 61u);
  EXPECT_EQ(w->page_count(), 3u);
  struct Step {
    UINT msg;
    int64_t page;
    size_t rows;
    const char* first;  // the first message of the page; nullptr: none
  };
  // With 30 rows to a page, 61 messages make pages of 30, 30 and 1. The steps run in one window,
  // each from where the last one ended. A message of 0 sends nothing and looks at the page as
  // selected.
  const Step steps[] = {
      {0, 1, 30, "m1"},
      {KVM_PAGE_NEXT, 2, 30, "m31"},
      {KVM_PAGE_NEXT, 3, 1, "m61"},
      {KVM_PAGE_NEXT, 4, 0, nullptr},  // past the last page: nothing
      {KVM_PAGE_FIRST, 1, 30, "m1"},
      {KVM_PAGE_PREVIOUS, 0, 0, nullptr},  // before the first page: nothing
      {KVM_PAGE_LAST, 3, 1, "m61"},
      {KVM_PAGE_PREVIOUS, 2, 30, "m31"},
  };
  for (const Step& s : steps) {
    // One step past either end is allowed and shows an empty page, 4 or 0, from which the next
    // command still finds its way back.
    if (s.msg != 0) w->Perform(s.msg);
    SCOPED_TRACE(s.page);
    EXPECT_EQ(w->page(), s.page);
    ASSERT_EQ(w->page_messages().size(), s.rows);
    // The front of an empty page must not be read, so the steps that lead past an end skip this.
    if (s.first != nullptr) {
      EXPECT_EQ(page_texts().front(), s.first);
    }
    EXPECT_EQ(w->pager->page(), static_cast<int>(s.page));
    EXPECT_EQ(w->pager->page_count(), 3);
    EXPECT_EQ(view_text().find("bob"), std::string::npos) << "another party's rows never show";
  }
  w->Perform(KVM_PAGE_FIRST);
  const std::vector<std::string> first = page_texts();
  // Bob's and the club's rows lie between these messages in the store, yet they take up no places
  // on the page: the thirtieth row is still m30.
  EXPECT_EQ(first.back(), "m30") << "pages follow the row order";
  EXPECT_NE(w->stb_infobar->currentMessage().indexOf(QStringLiteral("61")), -1);
}

// A page's first row is found when the page is first shown, stepping forward from a page before
// it, back from a page after it or back from the last row; every way gives the same pages. A row
// the colleague sent to itself is one row, not two.
TEST_F(History, PagesReachedFromEitherEndAgree) {
  for (int i = 1; i <= 61; ++i) {
    const bool mine = i % 2 == 0;
    world_->add_message(mine ? HistoryWorld::kMe : 2, mine ? 2 : HistoryWorld::kMe, kMsgPersonal,
                        "m" + std::to_string(i));
    if (i % 7 == 0) world_->add_message(3, HistoryWorld::kMe, kMsgPersonal, "bob" + std::to_string(i));
    // Ann is both the sender and the receiver here, so the row fits both directions of the
    // conversation and must still come out once. It follows m15 and makes 62 rows.
    if (i == 15) world_->add_message(2, 2, kMsgPersonal, "self");
  }
  struct Row {
    std::vector<UINT> steps;
    int64_t page;
    std::vector<std::string> texts;  // the first and the last message of the page
  };
  // With the extra row, page 1 holds m1 to m29 and "self", page 2 holds m30 to m59, and page 3
  // holds m60 and m61. Each way of stepping has to reproduce those borders.
  const Row rows[] = {
      {{}, 1, {"m1", "m29"}},
      {{KVM_PAGE_LAST}, 3, {"m60", "m61"}},
      {{KVM_PAGE_LAST, KVM_PAGE_PREVIOUS}, 2, {"m30", "m59"}},
      {{KVM_PAGE_LAST, KVM_PAGE_PREVIOUS, KVM_PAGE_PREVIOUS}, 1, {"m1", "m29"}},
      {{KVM_PAGE_NEXT}, 2, {"m30", "m59"}},
      {{KVM_PAGE_NEXT, KVM_PAGE_NEXT}, 3, {"m60", "m61"}},
      {{KVM_PAGE_LAST, KVM_PAGE_FIRST, KVM_PAGE_NEXT}, 2, {"m30", "m59"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.page);
    // A new window for each row, so that page starts found on an earlier way cannot help this one.
    Tfrm_historymessageform* w = open();
    ASSERT_TRUE(w->select_user_node(2));
    EXPECT_EQ(w->row_count(), 62u);
    EXPECT_EQ(w->page_count(), 3u);
    for (UINT step : r.steps) w->Perform(step);
    EXPECT_EQ(w->page(), r.page);
    const std::vector<std::string> texts = page_texts();
    // The last page has 62 - 60 = 2 rows.
    ASSERT_EQ(texts.size(), r.page == 3 ? 2u : 30u);
    EXPECT_EQ((std::vector<std::string>{texts.front(), texts.back()}), r.texts);
    // Looks for the row exactly once on page 1 and nowhere else; reading each direction apart and
    // joining them would show it twice.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "self"), r.page == 1 ? 1 : 0);
  }
}

TEST_F(History, SelectingTheSameUserAgainKeepsThePage) {
  write_conversation();
  Tfrm_historymessageform* w = open();
  ASSERT_TRUE(w->select_user_node(2));
  w->Perform(KVM_PAGE_NEXT);
  // Written behind the window's back, this row tells whether the conversation is read again: the
  // count stays at 61 if not and becomes 62 if so.
  world_->add_message(2, HistoryWorld::kMe, kMsgPersonal, "later");
  w->node_selected(w->find_user_node(2));
  EXPECT_EQ(w->page(), 2);
  EXPECT_EQ(w->row_count(), 61u) << "not read again";
  // Going to Bob in between drops Ann's loaded conversation, so coming back starts at page 1 with
  // the new row counted.
  ASSERT_TRUE(w->select_user_node(3));
  ASSERT_TRUE(w->select_user_node(2));
  EXPECT_EQ(w->page(), 1);
  EXPECT_EQ(w->row_count(), 62u) << "another node between: read again";
}

// The ids overlap on purpose: 50 is used as a club, as a user who receives and as a sender. Each
// node must pick its rows by type and by side, not by the number alone.
TEST_F(History, EachNodeReadsItsOwnRows) {
  world_->add_message(2, 50, kMsgClub, "to the club");
  world_->add_message(HistoryWorld::kMe, 50, kMsgPersonal, "to user 50, not the club");
  // The type is that of a club message, but the club's number stands on the sender's side, so club
  // 50 must not show it.
  world_->add_message(50, HistoryWorld::kMe, kMsgClub, "club id as sender");
  world_->add_message(3, 51, kMsgClub, "to the other club");
  world_->add_message(0, HistoryWorld::kMe, kMsgNotice, "a notice");
  world_->add_message(2, HistoryWorld::kMe, kMsgAutoReply, "an automatic reply");
  Tfrm_historymessageform* w = open();
  // The selection is kept as a call, because users, clubs and notices are each chosen through a
  // different method.
  struct Row {
    std::function<bool()> select;
    std::vector<std::string> texts;
  };
  const Row rows[] = {
      {[&] { return w->select_club_node(50); }, {"to the club"}},
      {[&] { return w->select_club_node(51); }, {"to the other club"}},
      {[&] { return w->select_node_05(); }, {"a notice"}},
      {[&] { return w->select_user_node(2); }, {}},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(r.select());
    EXPECT_EQ(page_texts(), r.texts);
    EXPECT_FALSE(w->file_mode());
    EXPECT_TRUE(w->rhv_view->isVisibleTo(w));
  }
  EXPECT_EQ(w->lvw_messagelist->headerItem()->text(0).isEmpty(), false);
}

// Seven received rows are written and six are shown. The states map to four texts: 0 and 6 to the
// cancelled send, 2 to the refusal, 3 to the cancelled receipt, 4 and 9 to the finished transfer.
TEST_F(History, TheFileLogShowsKnownUsersWithTheirStates) {
  world_->add_file(2, 0, 0, "a.txt", "");
  world_->add_file(2, 0, 2, "b.txt", "");
  world_->add_file(3, 0, 3, "c.txt", "");
  world_->add_file(99, 0, 4, "gone.txt", "");  // a user no longer in the list
  world_->add_file(4, 0, 4, "d.txt", "");
  world_->add_file(4, 0, 6, "e.txt", "");
  world_->add_file(4, 0, 9, "f.txt", "");
  world_->add_file(2, 1, 4, "sent.txt", "/home/me/sent.txt");
  Tfrm_historymessageform* w = open();
  ASSERT_TRUE(w->select_node_03x(true));
  EXPECT_TRUE(w->file_mode());
  EXPECT_TRUE(w->lvw_messagelist->isVisibleTo(w));
  const QString cancel = QString::fromStdU16String(get_text_or_empty("historymessageform_fs_sendcancel"));
  const QString refuse = QString::fromStdU16String(get_text_or_empty("historymessageform_fs_recvrefuse"));
  const QString stop = QString::fromStdU16String(get_text_or_empty("historymessageform_fs_recvcancel"));
  const QString done = QString::fromStdU16String(get_text_or_empty("historymessageform_fs_finish"));
  // If the language file were not loaded, the expected texts and the shown ones could both be
  // empty and the comparison would prove nothing.
  ASSERT_FALSE(done.isEmpty());
  const std::vector<std::vector<QString>> expected = {{"Ann", "a.txt", cancel}, {"Ann", "b.txt", refuse},
                                                      {"Bob", "c.txt", stop},   {"Cai", "d.txt", done},
                                                      {"Cai", "e.txt", cancel}, {"Cai", "f.txt", done}};
  ASSERT_EQ(w->lvw_messagelist->ItemsCount(), static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    QTreeWidgetItem* row = w->lvw_messagelist->topLevelItem(static_cast<int>(i));
    // Column 0 is the colleague, 2 the file name and 4 the state.
    EXPECT_EQ(row->text(0), expected[i][0]);
    EXPECT_EQ(row->text(2), expected[i][1]);
    EXPECT_EQ(row->text(4), expected[i][2]);
  }
  // The sent file is the eighth row written. It belongs to this node alone and was missing from
  // the six above.
  ASSERT_TRUE(w->select_node_03x(false));
  ASSERT_EQ(w->lvw_messagelist->ItemsCount(), 1);
  EXPECT_EQ(w->lvw_messagelist->topLevelItem(0)->text(2), QStringLiteral("sent.txt")) << "the local path's name";
}

// The file log's count is the rows it shows, on every page: a row of a user no longer in the list,
// or of none (a file sent to a club or to several colleagues), is neither shown nor counted, and
// a row deleted from the list's menu leaves the count. The nodes are chosen and the row deleted
// through the window's own tree and menu.
TEST_F(History, TheFileLogCountsTheRowsItShows) {
  // Each case gives the files to write, the node to choose and what must then be seen. An empty
  // list of files asks the loop to write the 32 rows of the last case itself.
  const struct {
    const char* what;
    std::vector<std::pair<uint32_t, int32_t>> files;  // user, work type (1 sent)
    const char* node;                                 // the tree row's text key
    bool delete_first;
    int rows;  // rows of the first page
    long long count;
    uint32_t pages;
  } rows[] = {
      {"sent files, one of them to several colleagues",
       {{2, 1}, {2, 1}, {0, 1}, {3, 1}, {2, 1}, {4, 1}},
       "historymessageform_node_032",
       false,
       5,
       5,
       1},
      {"received files, one of a user who left",
       {{99, 0}, {2, 0}, {3, 0}},
       "historymessageform_node_031",
       false,
       2,
       2,
       1},
      {"a row deleted from the menu", {{2, 1}, {3, 1}, {0, 1}}, "historymessageform_node_032", true, 1, 1, 1},
      {"31 rows shown and one not: the first page full", {}, "historymessageform_node_031", false, 30, 31, 2},
  };
  // Formats the number through the language entry, so the comparison covers the whole status text
  // and not just the digits.
  const auto count_text = [](long long n) {
    return QString::fromStdU16String(format_text(get_text_or_empty("historymessageform_info_count"), {n}));
  };
  int round = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A folder of its own keeps the rows of earlier rounds out of the count. The new world is
    // built before the old one is destroyed, and the old one clears g_langres only if it still
    // points to its own texts, so the new texts stay in place.
    world_ = std::make_unique<HistoryWorld>(build_program_folder(), dir_.file("appdata" + std::to_string(++round)));
    for (const auto& [user, type] : r.files) world_->add_file(user, type, 4, "f" + std::to_string(user) + ".txt", "");
    if (r.files.empty()) {
      // This row comes first and belongs to nobody. If it took a place, the first page would show
      // 29 rows; if it were counted, the total would be 32 instead of 31.
      world_->add_file(0, 0, 4, "nobody.txt", "");
      for (int i = 0; i < 31; ++i) world_->add_file(2, 0, 4, "n" + std::to_string(i) + ".txt", "");
    }
    Tfrm_historymessageform* w = open();
    // TestControl is told the window by this object name in the commands below.
    w->setObjectName(QStringLiteral("history"));
    w->resize(700, 500);
    w->show();
    TestControl control;
    const QJsonObject tree = control.handle({{QStringLiteral("cmd"), QStringLiteral("rows")},
                                             {QStringLiteral("window"), QStringLiteral("history")},
                                             {QStringLiteral("control"), QStringLiteral("tvw_deptuserlist")}});
    int node = -1;
    const QJsonArray tree_rows = tree.value(QStringLiteral("rows")).toArray();
    // Finds the row by its text, because its index depends on the departments, members and clubs
    // that stand above it in the tree.
    for (int i = 0; i < tree_rows.size(); ++i)
      if (tree_rows[i].toObject().value(QStringLiteral("text")).toString() ==
          QString::fromStdU16String(get_text_or_empty(r.node)))
        node = i;
    ASSERT_GE(node, 0);
    ASSERT_TRUE(control
                    .handle({{QStringLiteral("cmd"), QStringLiteral("row")},
                             {QStringLiteral("window"), QStringLiteral("history")},
                             {QStringLiteral("control"), QStringLiteral("tvw_deptuserlist")},
                             {QStringLiteral("row"), node}})
                    .value(QStringLiteral("ok"))
                    .toBool());
    // The click's effect may need turns of the event loop, so the test waits for the file log
    // before it touches the list.
    ASSERT_TRUE(kv_test::pump_until([&] { return w->file_mode(); }));
    if (r.delete_first) {
      // Three files are written and one has no colleague, so two are shown. Deleting the first
      // must leave one row and a count of 1.
      w->lvw_messagelist->topLevelItem(0)->setSelected(true);
      dialogs_.next_answer = IDYES;
      ASSERT_TRUE(control
                      .handle({{QStringLiteral("cmd"), QStringLiteral("click")},
                               {QStringLiteral("window"), QStringLiteral("history")},
                               {QStringLiteral("control"), QStringLiteral("mmu_deletefilelog")}})
                      .value(QStringLiteral("ok"))
                      .toBool());
      // The question box shows that the menu command has run, so the rows read next are those left
      // after the delete.
      ASSERT_TRUE(kv_test::pump_until([&] { return !dialogs_.boxes.empty(); }));
    }
    const QJsonObject list = control.handle({{QStringLiteral("cmd"), QStringLiteral("rows")},
                                             {QStringLiteral("window"), QStringLiteral("history")},
                                             {QStringLiteral("control"), QStringLiteral("lvw_messagelist")}});
    EXPECT_EQ(list.value(QStringLiteral("rows")).toArray().size(), r.rows);
    EXPECT_EQ(w->stb_infobar->currentMessage(), count_text(r.count));
    EXPECT_EQ(w->page_count(), r.pages);
    // The window goes before the next round replaces the world that it reads.
    w_.reset();
  }
}

TEST_F(History, FilesOfTheLogOpenOnlyFromTheReceivedFolderAndNeverRun) {
  const std::string recv = dir_.file("recv");
  QDir().mkpath(QString::fromStdString(recv));
  ASSERT_TRUE(write_file_atomic(recv + "/notes.txt", "text"));
  ASSERT_TRUE(write_file_atomic(recv + "/tool.sh", "#!/bin/sh\necho\n"));
  ASSERT_TRUE(write_file_atomic(recv + "/plain", "#!/bin/sh\necho\n"));
  ASSERT_TRUE(write_file_atomic(recv + "/run.me", "data"));
  ::chmod((recv + "/run.me").c_str(), 0700);
  ASSERT_TRUE(write_file_atomic(dir_.file("elsewhere.txt"), "x"));
  // The link's own path is inside the received folder while its target is not, so a check of the
  // path text alone would let it through.
  QFile::link(QString::fromStdString(dir_.file("elsewhere.txt")), QString::fromStdString(recv + "/link.txt"));
  struct Case {
    const char* local;  // "" for none; relative to the received folder unless it starts with '/'
    int tag;
    const char* opened;  // relative to the received folder; "." the folder itself; nullptr: nothing
  };
  const Case cases[] = {
      {"", 0, "."},  // no local path: the received-files folder
      {"notes.txt", 0, "notes.txt"},
      {"notes.txt", 1, "."},        // its folder
      {"tool.sh", 0, "."},          // a script opens its folder
      {"plain", 0, "."},            // "#!" first
      {"run.me", 0, "."},           // an executable bit
      {"missing.txt", 0, nullptr},  // not there: the notice
      {"link.txt", 0, nullptr},     // lies outside once the link is followed
  };
  Tfrm_historymessageform* w = open();
  w->recv_folder = recv;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " tag " + std::to_string(c.tag));
    // An empty path stays empty, for it means a row without a local file; joined to the folder it
    // would name the folder itself.
    const std::string local = *c.local == 0 ? "" : recv + "/" + c.local;
    // Leaves the row of this case as the only one, so row 0 below is known to be the right one.
    world_->store.db()->exec_dml("delete from imfile;");
    world_->add_file(2, 0, 4, "remote.txt", local);
    w->refresh();
    ASSERT_TRUE(w->select_node_03x(true));
    // From the second case on the node is already the chosen one, so selecting it again cannot be
    // relied on to read the new row; the refresh does that.
    w->refresh();
    ASSERT_EQ(w->lvw_messagelist->ItemsCount(), 1);
    w->lvw_messagelist->setCurrentItem(w->lvw_messagelist->topLevelItem(0));
    // The fakes add up what they are asked to do, so both records are emptied to count this case
    // alone.
    shell_.started.clear();
    dialogs_.boxes.clear();
    // Tag 0 asks for the file, tag 1 for its folder; tag 2, used in a later test, deletes the
    // selected rows.
    w->file_menu(c.tag);
    if (c.opened == nullptr) {
      EXPECT_TRUE(shell_.started.empty());
      ASSERT_EQ(dialogs_.boxes.size(), 1u);
      continue;
    }
    ASSERT_EQ(shell_.started.size(), 1u);
    EXPECT_EQ(shell_.started[0].first, QStringLiteral("xdg-open"));
    // The window hands over resolved paths, and the temporary folder may itself lie behind a link,
    // so the expected path is resolved the same way.
    const QString root = QFileInfo(QString::fromStdString(recv)).canonicalFilePath();
    const QString want = std::string(c.opened) == "." ? root : root + "/" + c.opened;
    EXPECT_EQ(shell_.started[0].second, QStringList{want});
  }
}

TEST(HistoryExportNames, ExtensionAndFolder) {
  // Just the endings .html and .HTML are taken as they are. Any other, .Html included, gets .html
  // added: chat.htm becomes chat.htm.html.
  const std::pair<const char*, const char*> files[] = {
      {"/tmp/chat", "/tmp/chat.html"},           {"/tmp/chat.HTML", "/tmp/chat.HTML"},
      {"/tmp/chat.htm", "/tmp/chat.htm.html"},   {"/tmp/chat.html", "/tmp/chat.html"},
      {"/tmp/chat.Html", "/tmp/chat.Html.html"}, {"/tmp/x.txt", "/tmp/x.txt.html"},
  };
  for (const auto& [in, out] : files) EXPECT_EQ(export_file_name(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
  // Separators, the other characters reserved in file names and control characters each turn into
  // one underscore. Dots stay within a longer name, where they lead nowhere once the slashes are
  // gone, but a name that is empty or just "." or ".." becomes "_".
  const std::pair<const char*, const char*> folders[] = {
      {"Messages with Ann", "Messages with Ann"},
      {"Messages with ../../etc", "Messages with .._.._etc"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"..", "_"},
      {".", "_"},
      {"", "_"},
      {"tab\there", "tab_here"},
  };
  for (const auto& [in, out] : folders)
    EXPECT_EQ(export_folder_name(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST_F(History, TheExportedFileReopensWithEveryPicture) {
  // The name is made of path parts on purpose. The picture folder must come out as "Messages with
  // Dan_.._x", inside the export folder.
  world_->add_user(5, u"Dan/../x", 0);
  // Users stand in the tree under their departments, so without a membership select_user_node
  // would have no node to find.
  world_->dir.depts.add_membership(10, 5, 4);
  // Numbers 0, 50, 100, 150 and 200 carry two emoticons each, which gives the 10 pictures counted
  // at the end. The 250 lines reach over more than one page of 30.
  for (int i = 0; i < 250; ++i)
    world_->add_message(i % 2 ? 5 : HistoryWorld::kMe, i % 2 ? HistoryWorld::kMe : 5, kMsgPersonal,
                        "line " + std::to_string(i) + (i % 50 == 0 ? " /hm and /dg" : ""));
  Tfrm_historymessageform* w = open();
  ASSERT_TRUE(w->select_user_node(5));
  const std::string out_dir = dir_.file("export");
  QDir().mkpath(QString::fromStdString(out_dir));
  // Given without an ending, so the file is expected as chat.html.
  dialogs_.next_path = QString::fromStdString(out_dir + "/chat");
  w->export_messages();
  // The export has to read the whole conversation without moving the window off the page it shows.
  EXPECT_EQ(w->page(), 1) << "the page on screen stays";
  EXPECT_EQ(w->page_messages().size(), 30u);
  QFile f(QString::fromStdString(out_dir + "/chat.html"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString html = QString::fromUtf8(f.readAll());
  for (int i : {0, 1, 199, 200, 249}) EXPECT_NE(html.indexOf(QStringLiteral("line %1").arg(i)), -1) << i;
  EXPECT_EQ(html.indexOf(QStringLiteral("line 250")), -1);
  const QRegularExpression img(QStringLiteral("<img src=\"([^\"]+)\""));
  int pictures = 0;
  for (auto it = img.globalMatch(html); it.hasNext();) {
    // The folder name holds spaces, which are percent-encoded in the link; it must be decoded
    // before it is looked up on disk.
    const QString src = QUrl::fromPercentEncoding(it.next().captured(1).toUtf8());
    EXPECT_TRUE(src.startsWith(QStringLiteral("Messages with Dan_.._x/"))) << src.toStdString();
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(out_dir) + "/" + src)) << src.toStdString();
    ++pictures;
  }
  EXPECT_EQ(pictures, 10) << "two emoticons in each of five messages";
  // The name with .part must be gone once the export has succeeded.
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(out_dir + "/chat.html.part")));
}

TEST_F(History, ClearRemovesTheConversationFromTheStore) {
  write_conversation();
  Tfrm_historymessageform* w = open();
  const std::string& db = world_->store_path;
  // Counts personal messages in either direction between Ann and the user, which leaves out her
  // rows in the club.
  const char* with_ann = "select count(*) from immsg where type=0 and (sendid=2 or recvid=2);";
  // Nothing loaded, or a club: only the notice.
  w->clear_messages();
  ASSERT_TRUE(w->select_club_node(50));
  w->clear_messages();
  // One notice came with nothing loaded and one with the club chosen; neither call went on to
  // delete.
  ASSERT_EQ(dialogs_.boxes.size(), 2u);
  EXPECT_EQ(dialogs_.boxes[1].text, QString::fromStdU16String(get_text_or_empty("message_selectednull")));
  ASSERT_TRUE(w->select_user_node(2));
  // The answer No is tried first, so the 61 rows still there show that the question is really
  // heeded.
  dialogs_.next_answer = IDNO;
  w->clear_messages();
  EXPECT_EQ(count_rows(db, with_ann), 61);
  dialogs_.next_answer = IDYES;
  w->clear_messages();
  EXPECT_EQ(count_rows(db, with_ann), 0);
  // Of 71 rows written, the 61 with Ann are gone, which leaves Bob's 6 and the club's 4.
  EXPECT_EQ(count_rows(db, "select count(*) from immsg;"), 6 + 4) << "Bob's and the club's rows stay";
  EXPECT_EQ(w->row_count(), 0u);
  EXPECT_EQ(w->pager->page_count(), 0);
  EXPECT_TRUE(w->rhv_view->content.is_empty());
}

// File -> Clear empties the list and the status bar's count follows it.
TEST_F(History, TheCountFollowsAClearFromTheFileMenu) {
  write_conversation();
  Tfrm_historymessageform* w = open();
  ASSERT_TRUE(w->select_user_node(2));
  const auto count_text = [](long long n) {
    return QString::fromStdU16String(format_text(get_text_or_empty("historymessageform_info_count"), {n}));
  };
  // Fixes the starting count, so that the 0 at the end is known to come from the clear.
  ASSERT_EQ(w->stb_infobar->currentMessage(), count_text(61));
  dialogs_.next_answer = IDYES;
  w->mmu_clear->Click();
  EXPECT_EQ(w->row_count(), 0u);
  EXPECT_EQ(w->stb_infobar->currentMessage(), count_text(0));
}

TEST_F(History, ADeleteTheStoreRefusesChangesNothing) {
  write_conversation();
  world_->add_file(2, 0, 4, "a.txt", "");
  world_->add_file(2, 0, 4, "b.txt", "");
  world_->add_file(2, 0, 4, "c.txt", "");
  auto* db = world_->store.db();
  // The trigger breaks off the delete at m40, in the middle of the conversation. Rows already
  // removed by then must come back, so the count has to be 61 and not something in between.
  ASSERT_GE(db->exec_dml("create trigger hold_msg before delete on immsg when old.message='m40' "
                         "begin select raise(abort, 'held'); end;"),
            0);
  // Holds the last of the three files, so deleting them one by one without a common transaction
  // would lose a.txt and b.txt before the failure.
  ASSERT_GE(db->exec_dml("create trigger hold_file before delete on imfile when old.remote_filename='c.txt' "
                         "begin select raise(abort, 'held'); end;"),
            0);
  Tfrm_historymessageform* w = open();
  dialogs_.next_answer = IDYES;
  ASSERT_TRUE(w->select_user_node(2));
  w->clear_messages();
  EXPECT_EQ(count_rows(world_->store_path, "select count(*) from immsg where type=0 and (sendid=2 or recvid=2);"), 61);
  EXPECT_EQ(w->row_count(), 61u) << "the window shows what is stored";
  ASSERT_EQ(dialogs_.boxes.size(), 2u) << "the question, then the failure";
  EXPECT_NE(dialogs_.boxes[1].text, dialogs_.boxes[0].text) << "the failure is no second question";
  // The failure text has a place for a value; a "%s" still in it would mean that it was shown
  // unformatted.
  EXPECT_FALSE(dialogs_.boxes[1].text.contains(QStringLiteral("%s")));
  ASSERT_TRUE(w->select_node_03x(true));
  w->lvw_messagelist->selectAll();
  w->file_menu(2);
  EXPECT_EQ(count_rows(world_->store_path, "select count(*) from imfile;"), 3) << "the first two are not deleted alone";
  EXPECT_EQ(w->lvw_messagelist->ItemsCount(), 3);
  // Without the hold the same delete goes through.
  db->exec_dml("drop trigger hold_file;");
  // The earlier refusal may have rebuilt the list, so the rows are selected afresh before the
  // second try.
  w->lvw_messagelist->selectAll();
  w->file_menu(2);
  EXPECT_EQ(count_rows(world_->store_path, "select count(*) from imfile;"), 0);
  EXPECT_EQ(w->lvw_messagelist->ItemsCount(), 0);
}

TEST_F(History, UnpackedObjectsTakeThePlaceOfTheirPlaceholders) {
  // The last argument names the package that holds the message's objects. The second message has
  // none, so exactly one unpacking is expected.
  world_->add_message(2, HistoryWorld::kMe, kMsgPersonal, "look /tt:1001:", "2026-12-01 09:30:00", "pkg1");
  world_->add_message(2, HistoryWorld::kMe, kMsgPersonal, "/au:1002:");
  std::vector<std::string> unpacked;
  Tfrm_historymessageform* w = world_->open_window();
  w_.reset(w);
  // Stands in for the real unpacker and notes the package path. It must be set before the
  // selection, because showing the page is what asks for the package.
  w->unpack_objects = [&](const std::string& package, HWND) { unpacked.push_back(package); };
  ASSERT_TRUE(w->select_user_node(2));
  ASSERT_EQ(unpacked.size(), 1u);
  EXPECT_EQ(base_name(unpacked[0]), "pkg1.velz");
  int item = -1;
  Trhv_view().find_picture_item(w->rhv_view, QStringLiteral("1001"), item);
  ASSERT_GE(item, 0) << "a placeholder named by the object number";
  ASSERT_EQ(w->clips().size(), 1u);
  // Clips are kept under their object number. This pointer stays usable after the clip has left
  // the table, because the control itself lives on in the view.
  Tgui_recordobject* clip = w->clips().at(1002);
  EXPECT_EQ(clip->label(), QString::fromStdU16String(get_text_or_empty("messageform_recordlostdata")));
  // The picture and the clip arrive.
  const std::string picture = dir_.file("obj/1001.png");
  QDir().mkpath(QString::fromStdString(dir_.file("obj")));
  QImage(40, 30, QImage::Format_RGB32).save(QString::fromStdString(picture));
  const std::string sound = dir_.file("obj/1002.snd");
  ASSERT_TRUE(write_file_atomic(sound, std::string(2800, 'x')));
  // As the package unpacker sends them.
  KVM_OBJECT_UNPACKED.send(w->Handle(), &picture, 1001);
  KVM_OBJECT_UNPACKED.send(w->Handle(), &sound, 1002);
  // A clip leaves the table once it has its file, so an empty table is the sign that the arrival
  // has been handled. The two path strings sent by address live until then.
  ASSERT_TRUE(kv_test::pump_until([&] { return w->clips().empty(); }));
  const std::vector<tag_rich_item> items = w->rhv_view->content.items();
  bool placed = false;
  // An arrived picture is known by the "recv:" prefix and by the file it was given, not by its
  // place in the text.
  for (const tag_rich_item& i : items)
    placed |= i.kind == tag_rich_item::Picture && i.name.startsWith("recv:") && i.file == picture;
  EXPECT_TRUE(placed);
  EXPECT_EQ(clip->path, sound);
  EXPECT_NE(clip->label(), QString::fromStdU16String(get_text_or_empty("messageform_recordlostdata")));
  // A file that is not there, or a number without a placeholder, changes nothing.
  w->place_object(utf8_to_utf16(dir_.file("obj/none.png")), 1001);
  w->place_object(utf8_to_utf16(picture), 4242);
  int recv = 0;
  for (const tag_rich_item& i : w->rhv_view->content.items()) recv += i.name.startsWith("recv:") ? 1 : 0;
  // Still the one picture from before: the missing file did not replace it and the unknown number
  // added none.
  EXPECT_EQ(recv, 1);
}

// The tool bar wears the skin's picture: the ground of the bar from its slices, each button's
// face and icon from it, the caption beside the icon; a hover shows the hover face.
TEST_F(History, TheToolBarWearsTheSkin) {
  skin_ = std::make_unique<Tres_skinres>();
  skin_->set_folder(build_program_folder() + "/themes/default/");
  ASSERT_TRUE(skin_->load_skin());
  // The skin has to be in place before the window is opened, because the window takes its tool bar
  // picture from it.
  g_skinres = skin_.get();
  Tfrm_historymessageform* w = open();
  w->resize(700, 500);
  w->show();
  w->layout_controls();
  QCoreApplication::processEvents();
  ASSERT_NE(w->skin, nullptr) << "the skin has image_historyfrm";
  Tgui_pbx_button* exporter = w->buttons[0];
  EXPECT_TRUE(exporter->has_icon());
  EXPECT_EQ(exporter->Caption.get(), QString::fromStdU16String(get_text_or_empty("historymessageform_but_pbx_export")));
  const QImage bar = w->pbx_topbg->grab().toImage();
  // Taken before the pointer comes over the button, to have the idle face to compare with.
  const QImage idle = exporter->grab().toImage();
  // The bar's ground is the skin's gradient, not one flat colour.
  EXPECT_NE(bar.pixelColor(400, 2), bar.pixelColor(400, 30));
  // The icon (24 x 24 at x 3) is drawn: its middle is not the ground.
  EXPECT_NE(idle.pixelColor(15, 18), idle.pixelColor(90, 18));
  TestControl control;
  w->setObjectName(QStringLiteral("history"));
  ASSERT_TRUE(control
                  .handle({{QStringLiteral("cmd"), QStringLiteral("click")},
                           {QStringLiteral("window"), QStringLiteral("history")},
                           {QStringLiteral("control"), QStringLiteral("pbx_export")},
                           {QStringLiteral("button"), QStringLiteral("hover")}})
                  .value(QStringLiteral("ok"))
                  .toBool());
  // The hover arrives through the event loop, so the face is grabbed only after the button reports
  // the state.
  ASSERT_TRUE(kv_test::pump_until([&] { return exporter->state() == Tgui_pbx_button::kHover; }));
  const QImage hovered = exporter->grab().toImage();
  EXPECT_NE(hovered.pixelColor(60, 2), idle.pixelColor(60, 2)) << "the hover face";
}

// A right click on a picture selects it (for the edit menu's save and favourite); every second
// click on a picture selects it too.
TEST_F(History, ARightClickOnAPictureSelectsIt) {
  world_->add_message(2, HistoryWorld::kMe, kMsgPersonal, "see /hm here");
  Tfrm_historymessageform* w = open();
  w->resize(700, 500);
  w->show();
  ASSERT_TRUE(w->select_user_node(2));
  QCoreApplication::processEvents();
  QRect box;
  // The message holds a single emoticon, so the one picture found gives the box to click.
  for (const tag_rich_item& i : w->rhv_view->content.items())
    if (i.kind == tag_rich_item::Picture) box = w->rhv_view->content.char_rect(i.position);
  ASSERT_FALSE(box.isEmpty());
  QWidget* viewport = w->rhv_view->viewport();
  const QPointF at(box.center());
  // Sent to the viewport, since that is the widget in which a Qt scroll area receives its mouse
  // events; the point is in the viewport's own coordinates.
  QMouseEvent press(QEvent::MouseButtonPress, at, viewport->mapToGlobal(at), Qt::RightButton, Qt::RightButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(viewport, &press);
  EXPECT_TRUE(w->rhv_view->picture_selected());
}

// The clips of the view stop when a clip of another window starts (the main window passes the start
// on), and the list's emptied selection clears the view.
TEST_F(History, AClipOfAnotherWindowStopsTheViewsClips) {
  world_->add_message(2, HistoryWorld::kMe, kMsgPersonal, "/au:1002:");
  Tfrm_historymessageform* w = open();
  ASSERT_TRUE(w->select_user_node(2));
  ASSERT_EQ(w->clips().size(), 1u);
  // Any value unlike the window's own handle will do to stand for a clip of somebody else.
  const HWND other = w->Handle() + 1;  // another window's clip started
  KVM_VOICE_PLAYING.send(w->Handle(), other);
  EXPECT_EQ(w->clips().size(), 1u) << "nothing played: nothing to stop";
  w->lvw_messagelist->clearSelection();
  QTreeWidgetItem* row = new QTreeWidgetItem(w->lvw_messagelist);
  // Selecting a row and taking the selection back makes the list report a change to nothing
  // selected, which is what empties the view and its clip table.
  row->setSelected(true);
  row->setSelected(false);
  EXPECT_TRUE(w->clips().empty()) << "the view was cleared";
  EXPECT_TRUE(w->rhv_view->toPlainText().trimmed().isEmpty());
}

// "Delete all" in the view's menu frees the view's clip controls; the window's clip table follows
// them, so a clip's file the unpacker hands over afterwards finds no control, and never a freed one.
TEST_F(History, AClipsFileAfterDeleteAllReachesNoFreedControl) {
  world_->add_message(2, HistoryWorld::kMe, kMsgPersonal, "/au:1002:");
  Tfrm_historymessageform* w = open();
  w->setObjectName(QStringLiteral("history"));
  ASSERT_TRUE(w->select_user_node(2));
  ASSERT_EQ(w->clips().size(), 1u);
  QWidget owner;
  Tgui_editmenu menu(&owner);
  // The view's right click goes through this global menu. It is a local of the test, so the
  // pointer is set back to null at the end.
  g_editmenu = &menu;
  TestControl control;
  const auto click = [&](const QString& window, const char* item, const char* button) {
    const bool ok = control
                        .handle({{QStringLiteral("cmd"), QStringLiteral("click")},
                                 {QStringLiteral("window"), window},
                                 {QStringLiteral("control"), QString::fromUtf8(item)},
                                 {QStringLiteral("button"), QString::fromUtf8(button)}})
                        .value(QStringLiteral("ok"))
                        .toBool();
    // A click can post further events, such as the opening of the menu or the deletion of a
    // control, so several rounds are run before the result is looked at.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    return ok;
  };
  ASSERT_TRUE(click(QStringLiteral("history"), "rhv_view", "right"));
  // The menu is a window of its own, so the second click is addressed by the menu's object name
  // and not by "history".
  ASSERT_TRUE(click(menu.ppm_editmenu->objectName(), "mmu_deleteall", "left"));
  EXPECT_TRUE(w->rhv_view->test_rows().isEmpty()) << "the view is empty";
  // The table holds plain pointers to controls that the view has just removed; an entry left here
  // would be followed when the file arrives.
  EXPECT_TRUE(w->clips().empty()) << "no clip of the table outlives its control";
  const std::string sound = dir_.file("1002.snd");
  // The file really exists, so nothing but the missing table entry can keep it from being placed.
  ASSERT_TRUE(write_file_atomic(sound, std::string(2800, 'x')));
  KVM_OBJECT_UNPACKED.send(w->Handle(), &sound, 1002);
  EXPECT_TRUE(w->rhv_view->test_rows().isEmpty()) << "nothing placed in the cleared view";
  g_editmenu = nullptr;
}

TEST_F(History, CopyGivesEmoticonsBackAsTheirCodes) {
  world_->add_message(2, HistoryWorld::kMe, kMsgPersonal, "good /hm morning");
  Tfrm_historymessageform* w = open();
  ASSERT_TRUE(w->select_user_node(2));
  w->rhv_view->selectAll();
  // The key event is sent straight to the view, so the copy does not depend on which window has
  // the focus.
  QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
  QApplication::sendEvent(w->rhv_view, &copy);
  // The view shows a picture in place of the code, so finding "/hm" on the clipboard shows that
  // the copy turned it back.
  EXPECT_NE(clipboard_.text_value.indexOf(QStringLiteral("good /hm morning")), -1)
      << clipboard_.text_value.toStdString();
}

TEST_F(History, TheTreeHoldsTheFixedNodesDepartmentsAndClubs) {
  Tfrm_historymessageform* w = open();
  QTreeWidgetItem* company = w->find_dept_node(10);
  ASSERT_NE(company, nullptr);
  QStringList members;
  for (int i = 0; i < company->childCount(); ++i) members << company->child(i)->text(0);
  // The memberships were added in the order Me, Cai, Ann, Bob, so this order can only come from
  // sorting by position.
  EXPECT_EQ(members, (QStringList{"Ann", "Bob", "Cai"})) << "member order 1, 2, 3; the user not shown";
  ASSERT_NE(w->find_club_node(50), nullptr);
  // Club 50 was created by the signed-in user and club 51 by Bob, so they belong under different
  // group nodes.
  EXPECT_EQ(w->find_club_node(50)->parent()->text(0),
            QString::fromStdU16String(get_text_or_empty("mainform_clubtype1")));
  EXPECT_EQ(w->find_club_node(51)->parent()->text(0),
            QString::fromStdU16String(get_text_or_empty("mainform_clubtype2")));
  EXPECT_NE(w->find_node_by_kind(kHistClubs), nullptr);
  // Clubs switched off: no club root at all.
  std::unique_ptr<Tfrm_historymessageform> off(create_form<Tfrm_historymessageform>(nullptr));
  // Wired by hand and not through open_window, because disable_club has to be set before the tree
  // is built.
  off->store = &world_->store;
  off->directory = &world_->dir;
  off->my_uid = HistoryWorld::kMe;
  off->disable_club = true;
  off->rebuild_tree();
  EXPECT_EQ(off->find_node_by_kind(kHistClubs), nullptr);
  EXPECT_EQ(off->find_club_node(50), nullptr);
  // A signed-in user missing from the list: the fixed nodes (and clubs) only.
  off->my_uid = 77;
  // User 77 is not in the directory, so add_dept_nodes gives up early. The clubs do not depend on
  // that and must appear again now that they are switched on.
  off->disable_club = false;
  off->rebuild_tree();
  EXPECT_EQ(off->find_node_by_kind(kHistDept), nullptr);
  EXPECT_NE(off->find_node_by_kind(kHistRecvFiles), nullptr);
  EXPECT_NE(off->find_club_node(51), nullptr);
  // 2228 builds the tree again and forgets what was loaded.
  ASSERT_TRUE(w->select_user_node(2));
  w->Perform(KVM_SIGNED_IN_NOTICE);
  // The tree is built anew with new items, so a conversation loaded through an old one is dropped:
  // no current user and no rows.
  EXPECT_EQ(w->current_user(), 0u);
  EXPECT_EQ(w->row_count(), 0u);
  // The nodes are there again, so what was forgotten is the selection and not the tree.
  EXPECT_NE(w->find_user_node(2), nullptr);
}

}  // namespace
}  // namespace kv
