// The small dialogs of the shell: the rights tree, the account removal, the close question of a
// chat window, the club creation and its request, the colour picker and the picture preview.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

#include "client/conversation/chat/pickers.h"
#include "client/conversation/chat/select_color_form.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/secret_store.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/session/tests/packet_recorder.h"
#include "client/shell/account_list.h"
#include "client/shell/club_form.h"
#include "client/shell/delaccount_form.h"
#include "client/shell/main_window_services.h"
#include "client/shell/purview_form.h"
#include "client/shell/tests/source_look.h"
#include "client/skin/gif_form.h"
#include "client/skin/queryclose_form.h"
#include "client/skin/skinres.h"
#include "framework/club_packets.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Two missing texts would compare as equal, which is why the rights test also checks that its
// labels are not empty.
QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

// Writes a file, making its folders.
bool put(const std::string& path, const std::string& data) {
  // The path needs a '/', as everything before the last one is taken for the folder to make.
  QDir().mkpath(QString::fromStdString(path.substr(0, path.rfind('/'))));
  return write_file_atomic(path, data);
}

// Plays the window that a dialog reports to. Tests call settle() before they read got, so that
// messages still waiting in the queue are delivered first.
class Recorder : public TMsgWindow {
 public:
  struct Got {
    UINT msg;
    WPARAM wparam;
  };
  std::vector<Got> got;

 protected:
  // Messages are stored and not passed on to the base class. Whatever arrives is counted, so a
  // size of 1 also says that nothing else came.
  void WndProc(TMessage& m) override { got.push_back({m.Msg, m.WParam}); }
};

// A signed-in user 7 with the default skin and the English texts, an account history and a
// directory; taken down after each test.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    // The fakes go in before the skin and texts load, so a message box raised by any later step
    // lands in dialogs_.
    set_services_for_test(SystemServices{&screen_, nullptr, nullptr, &dialogs_, nullptr});
    ASSERT_TRUE(look_.load(KV_SOURCE_SKIN_DIR, KV_SOURCE_LANG_DIR));
    const std::string appdata = dir_.file("appdata");
    QDir().mkpath(QString::fromStdString(appdata));
    run_base_ = std::make_unique<Trun_base>(dir_.file("program"), appdata);
    options_ = std::make_unique<Tfun_optiondata>(dir_.file("program"), appdata);
    g_run_base = run_base_.get();
    g_optiondata = options_.get();
    // The user's folders are made before the user's configuration is opened. Both use id 7, the
    // same id the club list gets below.
    g_run_base->make_user_folders(7);
    g_optiondata->open_user_config(7);
    accounts_ = std::make_unique<Tfun_accountlist>(dir_.file("appdata/users/userlist.ini"), nullptr);
    g_accountlist = accounts_.get();
    g_directory = &directory_;
    // Decides which clubs count as the user's own, and with that which names the club dialog
    // refuses as duplicates.
    directory_.clubs.set_own_uid(7);
  }
  void TearDown() override {
    // Pending events run while the globals are still set, because a form that is just closing may
    // still use them.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The globals are cleared before the fixture's members are destroyed, so none of them is left
    // pointing at a dead object.
    g_directory = nullptr;
    g_accountlist = nullptr;
    g_optiondata = nullptr;
    g_run_base = nullptr;
    look_.release();
    restore_real_services();
  }
  // Finishes what a click started. processEvents delivers posted messages but leaves deferred
  // deletions alone when no event loop is running, so these are sent explicitly. Without the
  // second call a closed form would still exist and its QPointer would not turn null.
  void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Declared first and so destroyed last: the folder outlives the objects that keep their files in
  // it.
  kvtest::TempDir dir_;
  FakeScreen screen_;
  FakeDialogs dialogs_;
  kv_test::SourceLook look_;
  std::unique_ptr<Trun_base> run_base_;
  std::unique_ptr<Tfun_optiondata> options_;
  std::unique_ptr<Tfun_accountlist> accounts_;
  Tdirectory directory_;
};

// ---- rights -------------------------------------------------------------------------------

TEST_F(Dialogs, RightsTreeMarksExactlyTheRightsHeld) {
  const struct {
    const char* what;
    // A digit's position is the number of the right, and '1' is the value that grants. A short
    // text leaves the remaining rights off: the third row has 22 digits, so rights 22 and 23 are
    // not held.
    std::string flags;  // one digit per right
    std::vector<int> marked;
  } rows[] = {
      {"only right 23", std::string(23, '0') + "1", {23}},
      {"none", std::string(24, '0'), {}},
      {"rights 0, 13 and 21; the 2 of right 20 is no grant", "1000000000000100000021", {0, 13, 21}},
  };
  // The sum is 24, one child per right. The groups start at rights 0, 3, 6, 11, 14, 21 and 23, so
  // right 13 is the last of the fourth group, 21 the first of the sixth and 23 the single child of
  // the last. A shift by one would move a mark into another group.
  const int children[7] = {3, 3, 5, 3, 7, 2, 1};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Declared before the form, which gets its address, so it is destroyed after the form.
    Trun_permission rights;
    rights.set_from_text(row.flags);
    std::unique_ptr<Tfrm_purviewform> f(create_form<Tfrm_purviewform>(&rights));
    ASSERT_EQ(f->tvw_purlist->topLevelItemCount(), 7);
    std::vector<int> marked;
    int right = 0;
    for (int g = 0; g < 7; ++g) {
      QTreeWidgetItem* group = f->tvw_purlist->topLevelItem(g);
      EXPECT_EQ(group->text(0), text_of(kPurviewGroups[static_cast<size_t>(g)].key));
      EXPECT_TRUE(group->isExpanded());
      ASSERT_EQ(group->childCount(), children[g]);
      // The right's number runs on across the groups, while the text keys start again at 1 in
      // each. Right 3 is the first child of the second group, and its key ends in "_1".
      for (int i = 0; i < group->childCount(); ++i, ++right) {
        const std::string key = std::string(kPurviewGroups[static_cast<size_t>(g)].key) + "_" + std::to_string(i + 1);
        EXPECT_EQ(group->child(i)->text(0), text_of(key.c_str()));
        EXPECT_FALSE(group->child(i)->text(0).isEmpty()) << key;
        if (group->child(i)->data(0, Qt::UserRole).toInt() == Tfrm_purviewform::kIconGranted) marked.push_back(right);
      }
    }
    // Shows that the walk reached all rights, so a missing mark cannot come from a child that was
    // skipped.
    EXPECT_EQ(right, 24);
    EXPECT_EQ(marked, row.marked);
  }
}

TEST_F(Dialogs, RightsDialogIsOneInstanceAndEscClosesIt) {
  Tfrm_purviewform* f = show_purview_form();
  EXPECT_EQ(show_purview_form(), f);
  TWMKey key{VK_ESCAPE, 0};
  bool handled = false;
  // The handler is called directly, so the test needs neither keyboard focus nor a real key event.
  f->FormShortCut(key, handled);
  EXPECT_TRUE(handled);
  // The global is cleared by the closing itself, before settle() runs the deferred deletion, so it
  // does not point at a form that is about to go.
  EXPECT_EQ(g_purviewform, nullptr);
  settle();
}

// ---- account removal ------------------------------------------------------------------------

TEST_F(Dialogs, AccountRemovalDeletesOnlyThatUsersOwnFolder) {
  const struct {
    const char* what;
    bool delete_data;
    uint32_t uid;         // the account's user id in the history (0: none)
    bool folder_is_link;  // the account's folder is a link to another folder
    bool folder_gone;
  } rows[] = {
      {"remove from the list keeps the folder", false, 21, false, false},
      {"delete data removes that user's folder", true, 21, false, true},
      {"an account without a user id deletes nothing", true, 0, false, false},
      {"a link in the folder's place is not followed", true, 21, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string data = g_run_base->data_folder();
    // Three neighbours that must survive each row: another user's folder, the folder that id 0
    // would lead to if it were used as a name, and the target of the link.
    const std::string other = join_path(data, "22");
    const std::string zero = join_path(data, "0");
    const std::string outside = dir_.file("outside");
    ASSERT_TRUE(put(join_path(other, "keep.txt"), "other user"));
    ASSERT_TRUE(put(join_path(zero, "keep.txt"), "folder 0"));
    ASSERT_TRUE(put(join_path(outside, "keep.txt"), "outside"));
    // Without a user id there is still a folder 21, so the row has something that a wrong deletion
    // could hit.
    const std::string mine = join_path(data, std::to_string(row.uid == 0 ? 21 : row.uid));
    if (row.folder_is_link) {
      ASSERT_EQ(::symlink(outside.c_str(), mine.c_str()), 0);
    } else {
      // The file lies one level down, so removing the folder has to take its subfolders along.
      ASSERT_TRUE(put(join_path(mine, "sub/msg.db"), "mine"));
    }
    accounts_->remember_account(u"alice", false);
    // With id 0 the call is skipped, which leaves the account in the history without an id.
    if (row.uid != 0) accounts_->set_account_user_id(u"alice", row.uid);

    Recorder owner;
    Tfrm_delaccountform* f = show_delaccount_form(owner.Handle(), "alice");
    EXPECT_TRUE(static_cast<QString>(f->Caption).endsWith(QStringLiteral(" - alice")));
    EXPECT_TRUE(f->rbt_dellist->Checked) << "remove from the list is the default";
    if (row.delete_data) f->rbt_deldata->Checked = true;
    f->but_ok->click();
    settle();

    struct stat st {};
    // lstat looks at the link itself and not at its target. A non-zero result means nothing is
    // left at the path, so in the last row the link is expected to stay, not just the folder
    // behind it.
    EXPECT_EQ(::lstat(mine.c_str(), &st) != 0, row.folder_gone);
    EXPECT_TRUE(file_exists(join_path(other, "keep.txt")));
    EXPECT_TRUE(file_exists(join_path(zero, "keep.txt")));
    EXPECT_TRUE(file_exists(join_path(outside, "keep.txt")));
    // Holds for each row: the account leaves the history even when its folder is kept.
    EXPECT_EQ(accounts_->get_account_user_id(u"alice"), 0u);
    accounts_->load_ids();
    EXPECT_TRUE(accounts_->accounts().empty());
    // Exactly one message per removal, also when there was no folder to delete.
    ASSERT_EQ(owner.got.size(), 1u);
    EXPECT_EQ(owner.got[0].msg, KVM_ACCOUNTS_CHANGED);
    EXPECT_EQ(g_delaccountform, nullptr);
    for (const std::string& folder : {other, zero, outside}) kvtest::remove_tree(folder);
    // Each row builds its folders afresh at the same paths. The link is unlinked as a link, so
    // that its target is not touched through it.
    if (row.folder_is_link) {
      ::unlink(mine.c_str());
    } else {
      kvtest::remove_tree(mine);
    }
  }
}

TEST_F(Dialogs, AccountRemovalCancelChangesNothing) {
  accounts_->remember_account(u"bob", false);
  Recorder owner;
  Tfrm_delaccountform* f = show_delaccount_form(owner.Handle(), "bob");
  f->but_cancel->click();
  settle();
  accounts_->load_ids();
  EXPECT_EQ(accounts_->accounts().size(), 1u);
  // Cancel must not tell the owner that the list changed, since the account is still there.
  EXPECT_TRUE(owner.got.empty());
}

// ---- close question -------------------------------------------------------------------------

// A chat window as the close question sees it: Esc asks, and the answer closes it or not.
class ChatStandIn : public TForm {
 public:
  int closes = 0;
  // The callback counts instead of closing, so the test can see how often a close was asked for.
  // The result is null when the setting suppresses the question.
  Tfrm_queryclosefrom* escape() {
    return query_close_on_escape(this, [this] { ++closes; });
  }
};

TEST_F(Dialogs, CloseQuestionKeepsOrClosesAndTickingStopsIt) {
  const struct {
    const char* what;
    bool tick, confirm;
    int closes;
    bool asks_next_time;
  } rows[] = {
      {"cancel keeps the window", false, false, 0, true},
      {"OK closes it", false, true, 1, true},
      {"ticked and confirmed: the next Esc closes without asking", true, true, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Reset for each row, because the ticked row leaves the setting on and a following row would
    // get no question.
    g_optiondata->write_bool("normal", "ckb_showqueryclose", false);
    ChatStandIn chat;
    QPointer<Tfrm_queryclosefrom> q = chat.escape();
    ASSERT_FALSE(q.isNull());
    EXPECT_TRUE(q->isModal());
    // The question is modal but does not block: escape() returns while it is open, and the answer
    // arrives later through the callback.
    EXPECT_EQ(chat.closes, 0) << "nothing closes before the answer";
    if (row.tick) q->ckb_query->Checked = true;
    (row.confirm ? q->but_ok : q->but_cancel)->click();
    settle();
    EXPECT_TRUE(q.isNull()) << "the question frees itself";
    EXPECT_EQ(chat.closes, row.closes);
    // The setting follows the tick box, so confirming without a tick leaves the question in use
    // for the next Esc.
    EXPECT_EQ(g_optiondata->read_bool("normal", "ckb_showqueryclose", false), row.tick);
    QPointer<Tfrm_queryclosefrom> next = chat.escape();
    EXPECT_EQ(next.isNull(), !row.asks_next_time);
    if (!row.asks_next_time) {
      // Without a question the callback runs inside escape() itself. The ticked row therefore ends
      // at 2: one close from the answer and one from the second Esc.
      EXPECT_EQ(chat.closes, row.closes + 1);
    }
    // A question still open is closed here, before the chat window it belongs to goes out of scope
    // at the end of the row.
    if (!next.isNull()) next->Close();
    settle();
  }
}

TEST_F(Dialogs, CloseQuestionAnsweredAfterItsChatWindowWentAwayClosesNothing) {
  g_optiondata->write_bool("normal", "ckb_showqueryclose", false);
  int closes = 0;
  // Made on the heap so that it can be deleted while its question is still open.
  auto* chat = new TForm();
  QPointer<Tfrm_queryclosefrom> q = query_close_on_escape(chat, [&] { ++closes; });
  delete chat;
  // The question must outlive the chat window, as the click goes through q without a null check.
  // The answer is then dropped: the callback may refer to a window that no longer exists.
  q->but_ok->click();
  settle();
  EXPECT_EQ(closes, 0);
}

// ---- club creation --------------------------------------------------------------------------

TEST_F(Dialogs, ClubRequestGoldenBytes) {
  std::vector<uint8_t> want(kClubCreateSize);
  // The literals are split after \x17 because a hex escape takes in all hex digits that follow,
  // and the c of "club" is one. The s after \x16 is not a hex digit and needs no split.
  write_club_create_request(want.data(), {.owner = 7,
                                          .name = "Bob\x16s \x17"
                                                  "club\x17",
                                          .notice = "it\x16s",
                                          .jointype = 2});
  // The dialog's function takes plain text and has to turn the apostrophe into 0x16 and the quote
  // into 0x17 to match.
  EXPECT_EQ(Tfrm_clubform::make_create_packet(7, u"Bob's \"club\"", u"it's", 2, 937), want);
  // Head bytes as they go on the wire.
  const std::vector<uint8_t> p = Tfrm_clubform::make_create_packet(7, u"x", u"", 0, 937);
  // Written out by hand, so a change made alike in the shared writer and in the dialog still
  // shows. The numbers are little-endian: 0xA0 0x02 reads 672, here at offsets 0 and 12, and 0x2C
  // 0x01 reads 300.
  const uint8_t head[16] = {0xA0, 0x02, 0, 0, 0x2C, 0x01, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 0xA0, 0x02, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 16), std::vector<uint8_t>(head, head + 16));
}

TEST_F(Dialogs, ClubTextsAreCutOnACharacterBoundaryWithinTheirFields) {
  const std::u16string han64(64, u'\u6c49');  // 3 bytes in UTF-8, 2 in the ANSI code page
  std::u16string emoji;
  // Each one is a pair of UTF-16 units, so a cut that counts units could fall inside a pair. All
  // 40 need 160 bytes.
  for (int i = 0; i < 40; ++i) emoji += u"\U0001F600";  // 4 bytes each in UTF-8
  const struct {
    const char* what;
    std::u16string name;
    uint32_t mode;
    // The field has 128 bytes including the terminating zero, so at most 127 are text. Three-byte
    // characters: 42 give 126, and one more would need 129. Two-byte characters: 63 give 126, as
    // 64 would leave no room for the zero. Four-byte characters: 31 give 124, for the same reason.
    size_t bytes;  // of the name in its field
  } rows[] = {
      {"64 wide characters in UTF-8: 42 whole ones", han64, 937, 126},
      {"64 wide characters in the ANSI code page: 63 whole ones", han64, 936, 126},
      {"64 ASCII characters fit", std::u16string(64, u'a'), 937, 64},
      {"pairs are never split", emoji, 937, 124},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The same text fills the name and the notice, so both are cut, and an overrun of either can
    // show in the comparison of the whole packet below.
    const std::vector<uint8_t> p = Tfrm_clubform::make_create_packet(7, row.name, row.name, 0, row.mode);
    ASSERT_EQ(p.size(), kClubCreateSize);
    tag_club_create_fields got;
    ASSERT_TRUE(read_club_create_request(p.data(), p.size(), got));
    const std::string& name = got.name;
    EXPECT_EQ(name.size(), row.bytes);
    EXPECT_EQ(got.jointype, 0u) << "the rule is not overwritten";
    // Zero after each text: the packet is the pair's of what was read back.
    std::vector<uint8_t> again(kClubCreateSize);
    write_club_create_request(again.data(), got);
    EXPECT_EQ(p, again);
    if (row.mode == 937) {
      // What is kept decodes whole.
      EXPECT_EQ(QString::fromUtf8(name.c_str()).toUtf8().toStdString(), name);
    }
  }
}

TEST_F(Dialogs, ClubDialogChecksTheNameBeforeSending) {
  // Club 90 belongs to user 7, the own id from SetUp, and club 91 to user 8. This makes "Mine" a
  // duplicate and "Theirs" free to use.
  directory_.clubs.add_or_update_club(90, 7, "Mine", "", 0, 0);
  directory_.clubs.add_or_update_club(91, 8, "Theirs", "", 0, 0);
  const struct {
    const char* what;
    QString name;
    bool hide;
    bool sent;
    const char* box;  // the message shown, or null
    bool stays_open;
  } rows[] = {
      {"an empty name keeps the dialog open", QString(), false, false, "form_club_msgbox1", true},
      {"a single space is sent", QStringLiteral(" "), false, true, nullptr, false},
      {"an own club of the same name sends nothing", QStringLiteral("Mine"), false, false, "mainform_msgbox13", false},
      {"another user's club name is fine", QStringLiteral("Theirs"), false, true, nullptr, false},
      {"the own name in another case is another name", QStringLiteral("mine"), true, true, nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    dialogs_.boxes.clear();
    QPointer<Tfrm_clubform> f = create_form<Tfrm_clubform>();
    // Made anew for each row and before the click, so it holds the packets of this row alone.
    kvtest::PacketRecorder rec;
    f->edt_clubname->setText(row.name);
    f->mem_public->setPlainText(QStringLiteral("notice"));
    if (row.hide) f->rbt_hide->Checked = true;
    f->but_ok->click();
    settle();
    const std::vector<std::vector<uint8_t>> sent = rec.packets();
    EXPECT_EQ(sent.size(), row.sent ? 1u : 0u);
    // The count above is an EXPECT and does not stop the test, so the emptiness is checked again
    // before sent[0] is read.
    if (row.sent && !sent.empty()) {
      kv::tag_club_create_fields asked;
      ASSERT_TRUE(kv::read_club_create_request(sent[0].data(), sent[0].size(), asked));
      EXPECT_EQ(asked.name, row.name.toStdString());
      EXPECT_EQ(asked.notice, "notice");
      // The hide button turns into join type 2; left alone, the form sends 0.
      EXPECT_EQ(asked.jointype, row.hide ? 2u : 0u);
    }
    if (row.box != nullptr) {
      ASSERT_EQ(dialogs_.boxes.size(), 1u);
      EXPECT_EQ(dialogs_.boxes[0].text, text_of(row.box));
      EXPECT_EQ(dialogs_.boxes[0].caption, QStringLiteral("Korvu"));
    } else {
      EXPECT_TRUE(dialogs_.boxes.empty());
    }
    // Sending and closing are separate results. A duplicate name sends nothing and still closes
    // the dialog, while an empty name leaves it open for another try.
    EXPECT_EQ(!f.isNull(), row.stays_open);
    if (!f.isNull()) delete f.data();
  }
}

TEST_F(Dialogs, ClubNoticeHoldsAtMost128Characters) {
  std::unique_ptr<Tfrm_clubform> f(create_form<Tfrm_clubform>());
  f->mem_public->setPlainText(QString(200, QLatin1Char('n')));
  // These limits count characters and belong to the input fields. The limit in bytes is applied
  // later by make_create_packet, since 64 wide characters pass here and still do not fit their
  // field.
  EXPECT_EQ(f->mem_public->toPlainText().size(), 128);
  EXPECT_EQ(f->edt_clubname->maxLength(), 64);
}

// ---- colour picker --------------------------------------------------------------------------

TEST_F(Dialogs, ColourPickerGridFramesAndAnswers) {
  Recorder opener;
  QPointer<Tfrm_selectcolorform> f = create_form<Tfrm_selectcolorform>(nullptr, opener.Handle(), 100, 300, 20, 20);
  ASSERT_TRUE(f->has_palette()) << "the default skin has a palette";
  ASSERT_EQ(f->cells.size(), 70u);
  for (int i = 0; i < 70; ++i) {
    ASSERT_EQ(f->cells[static_cast<size_t>(i)]->Tag, i);
    // Ten cells to a row, 17 pixels apart: cell 25 is in column 5 and stands at x = 4 + 5 * 17 =
    // 89.
    EXPECT_EQ(f->cells[static_cast<size_t>(i)]->x(), 4 + (i % 10) * 17);
  }
  // The rows are not evenly spaced. The first three steps are 41, 18 and 13 pixels, and from row 3
  // on each step is 13: 100 + 3 * 13 = 139 for row 6.
  const struct { int row, top; } tops[] = {{0, 28}, {1, 69}, {2, 87}, {3, 100}, {6, 139}};
  for (const auto& t : tops) EXPECT_EQ(f->cells[static_cast<size_t>(t.row * 10)]->y(), t.top) << "row " << t.row;
  // Idle frames: grey around the two title rows only.
  const struct {
    int tag;
    bool grey;
  } frames[] = {{0, true}, {19, true}, {20, false}, {69, false}};
  // The tags lie on both sides of the border: 19 is the last cell of the second title row and 20
  // the first one below it.
  for (const auto& fr : frames) {
    // Paints the cell into an image without showing the form. Pixel (0, 0) belongs to the frame
    // and (6, 6) to the fill.
    const QImage cell = f->cells[static_cast<size_t>(fr.tag)]->paint_now();
    const bool grey = cell.pixelColor(0, 0) == to_qcolor(Tfrm_selectcolorform::kIdleFrame);
    EXPECT_EQ(grey, fr.grey) << "tag " << fr.tag;
    TColor want = 0;
    ASSERT_TRUE(f->cell_color(fr.tag, want));
    EXPECT_EQ(from_qcolor(cell.pixelColor(6, 6)), want) << "tag " << fr.tag << " filled with its colour";
  }
  TColor colour = 0;
  // Read before the click, because the form is gone once its answer has been delivered.
  ASSERT_TRUE(f->cell_color(25, colour));
  f->cells[25]->OnClick(f->cells[25]);
  settle();
  ASSERT_EQ(opener.got.size(), 1u);
  EXPECT_EQ(opener.got[0].msg, KVM_COLOR_CHOSEN);
  EXPECT_EQ(static_cast<TColor>(opener.got[0].wparam), colour);
  EXPECT_TRUE(f.isNull()) << "the picker closes after its answer";
}

TEST_F(Dialogs, ColourPickerWithoutPaletteOpensAndAClickPostsNothing) {
  // The palette comes from the skin. Without a skin table the form still builds its 70 cells, but
  // a click has no colour to report and just closes it.
  g_skinres = nullptr;
  Recorder opener;
  QPointer<Tfrm_selectcolorform> f = create_form<Tfrm_selectcolorform>(nullptr, opener.Handle(), 0, 0, 20, 20);
  EXPECT_FALSE(f->has_palette());
  EXPECT_EQ(f->cells.size(), 70u);
  f->cells[3]->OnClick(f->cells[3]);
  settle();
  EXPECT_TRUE(opener.got.empty());
  EXPECT_TRUE(f.isNull());
  // The link asks for the fuller choice.
  QPointer<Tfrm_selectcolorform> g = create_form<Tfrm_selectcolorform>(nullptr, opener.Handle(), 0, 0, 20, 20);
  // got is still empty here, so the single message checked below comes from the link. It works
  // without a palette, as it sends no cell's colour.
  g->lbl_selectcolor->OnClick(g->lbl_selectcolor);
  settle();
  ASSERT_EQ(opener.got.size(), 1u);
  EXPECT_EQ(opener.got[0].msg, KVM_MORE_COLORS);
  // Puts the fixture's skin back before TearDown releases it.
  g_skinres = &look_.skin;
}

// ---- picture preview ------------------------------------------------------------------------

TEST_F(Dialogs, PreviewKeepsItsPictureAboveTheScreensBottomAndClosesOnEsc) {
  QImage tall(40, 900, QImage::Format_RGB32);
  tall.fill(Qt::red);
  const std::string tall_path = dir_.file("tall.png");
  ASSERT_TRUE(tall.save(QString::fromStdString(tall_path)));
  QImage small(20, 10, QImage::Format_RGB32);
  small.fill(Qt::blue);
  const std::string small_path = dir_.file("small.png");
  ASSERT_TRUE(small.save(QString::fromStdString(small_path)));

  TForm anchor;
  anchor.move(0, 600);  // 1080 high screen: 480 below the anchor's top
  anchor.resize(10, 10);
  QPointer<Tfrm_gifform> p = gifform();
  p->show_picture(&anchor, tall_path, QString());
  // Measured instead of assuming 600, since the window's real place on the screen is what the
  // scaling goes by.
  const int top = anchor.mapToGlobal(QPoint(0, 0)).y();
  EXPECT_EQ(p->img_photo->height(), 1080 - top - 30) << "scaled to end 30 px above the bottom";
  // The width shrinks by the same factor, in whole numbers. With the top at 600 the height is 1080
  // - 600 - 30 = 450 and the width 40 * 450 / 900 = 20.
  EXPECT_EQ(p->img_photo->width(), 40 * (1080 - top - 30) / 900);
  EXPECT_EQ(p->height(), p->img_photo->height() + 30);

  // The same picture again is not loaded again.
  p->img_photo->resize(1, 1);
  p->show_picture(&anchor, tall_path, QString());
  EXPECT_EQ(p->img_photo->size(), QSize(1, 1));
  p->show_picture(&anchor, small_path, QStringLiteral("smile"));
  // A picture that fits keeps its own size; it is not enlarged to fill the space.
  EXPECT_EQ(p->img_photo->size(), QSize(20, 10));
  // isVisibleTo asks whether the label would show if its form did, so the check does not depend on
  // the form being on the screen.
  EXPECT_TRUE(p->lbl_gif_caption->isVisibleTo(p));

  TWMKey key{VK_ESCAPE, 0};
  bool handled = false;
  p->FormShortCut(key, handled);
  EXPECT_TRUE(handled);
  settle();
  EXPECT_TRUE(p.isNull());
  // Cleared along with the form, so that the global does not keep the address of a deleted
  // preview.
  EXPECT_EQ(g_gifform, nullptr);
}

}  // namespace
}  // namespace kv
