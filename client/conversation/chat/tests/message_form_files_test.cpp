// The chat window's files: the size limits (above 4 GiB too), empty and unreadable files, the
// route by force flag and kind, the rights, folders (root, too many files, empty, too big), the
// group-file button and the group-file notice 1006 (over the session, or as a package past 7168
// bytes), every transfer notice with its picture and fields, the links, offers and the emptied
// list. The transfer list is a recording fake; the language table is a fake whose texts show
// their fields.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTextCursor>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/conversation/chat/shots/chat_world.h"
#include "client/conversation/chat/tests/chat_window_fixture.h"
#include "client/foundation/dll_zlib.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/platform/messages.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/session/broadcast_list.h"
#include "client/session/packet_io.h"
#include "client/skin/tests/recording_main_host.h"
#include "client/store/sqlite_tables.h"
#include "client/transfer/core/http_task.h"
#include "client/transfer/core/rendezvous.h"
#include "client/transfer/core/transfer_records.h"
#include "client/transfer/file_nodes.h"
#include "framework/commands.h"
#include "platform/codepage.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// The ull suffix keeps the products in 64 bits: 5000 * kMiB is 5242880000, more than the
// 4294967296 that 32 bits can tell apart.
constexpr uint64_t kMiB = 1024ull * 1024ull;

// A transfer list that records what the window asks of it.
class RecordingList : public IChatFileList {
 public:
  // One line of text for each request, in order, such as "send /x/f.bin to 2 forced offline".
  // Comparing the whole list checks the arguments and the order, and also that nothing else was
  // asked for.
  std::vector<std::string> calls;
  // Filled by the tests alone. The add calls below only write to the log, so a test that needs a
  // node, an offer or a busy path puts it in by hand.
  std::map<uint32_t, TChatFileNode> nodes;
  std::map<uint32_t, uint32_t> offers;       // offer key -> node key (receiving)
  std::map<uint32_t, uint32_t> send_offers;  // own offer key -> node key (sending)
  std::set<std::u16string> busy;
  const void* record = nullptr;  // the record address of node 1
  bool shown = false;

  // A node that is not stopped counts as running, including a default one. With no nodes nothing
  // is unfinished.
  bool has_unfinished() const override {
    for (const auto& [k, n] : nodes)
      if (!n.stopped) return true;
    return false;
  }
  void cancel_all() override { calls.push_back("cancel_all"); }
  void set_visible(bool v) override { shown = v; }
  bool visible() const override { return shown; }
  void set_bounds(int, int, int, int) override {}
  void update_scroll() override {}
  void add_send_file(const std::u16string& path, uint32_t peer, bool forced, bool offline) override {
    calls.push_back("send " + utf16_to_utf8(path) + " to " + std::to_string(peer) + (forced ? " forced" : "") +
                    (offline ? " offline" : ""));
  }
  void add_send_folder(const std::u16string& path, uint32_t peer, uint64_t total) override {
    calls.push_back("folder " + utf16_to_utf8(path) + " to " + std::to_string(peer) + " " + std::to_string(total));
  }
  void add_recv_file(std::unique_ptr<tag_file_offer> offer) override {
    calls.push_back("recv offer " + std::to_string(offer->key));
  }
  void add_recv_offline(std::unique_ptr<tag_file_data> row) override {
    calls.push_back("recv offline " + std::string(row->verify_guid));
  }
  // Exact comparison of the path. Sending a file does not put its path here; a test inserts it to
  // act out a running transfer.
  bool is_file_in_transfer(const std::u16string& path) const override { return busy.count(path) != 0; }
  bool find_node(uint32_t key, TChatFileNode* out) const override {
    auto it = nodes.find(key);
    if (it == nodes.end()) return false;
    // The caller gets a copy, so later changes to the map do not reach it. A null out asks only
    // whether the node exists.
    if (out != nullptr) *out = it->second;
    return true;
  }
  bool find_node_by_record(const void* r, TChatFileNode* out) const override {
    // Compares addresses and never reads through r, so a pointer to a record unknown to the list
    // is harmless here. Null is ruled out first, since record is null too until a test sets it.
    return r != nullptr && r == record && find_node(1, out);
  }
  uint32_t find_recv_node_by_offer(uint32_t offer) const override {
    auto it = offers.find(offer);
    // 0 stands for "no node", so the keys the tests give their nodes start at 1.
    return it == offers.end() ? 0 : it->second;
  }
  uint32_t find_send_node_by_offer(uint32_t offer) const override {
    auto it = send_offers.find(offer);
    return it == send_offers.end() ? 0 : it->second;
  }
  void cancel_node(uint32_t key, bool delete_row) override {
    // The node stays in the map, unlike what a cancel might suggest. A test can therefore cancel
    // the same key several times and see each request in the log.
    calls.push_back("cancel " + std::to_string(key) + (delete_row ? " and delete" : ""));
  }
  void relay_refused(uint32_t receiver, const std::string& text) override {
    calls.push_back("relay refused " + std::to_string(receiver) + " " + text);
  }
  void end_all() override { calls.push_back("end all"); }
  // The sender is never touched, which is what lets a test pass a made-up pointer.
  bool start_send(uint32_t offer, Ttcp_sender*) override {
    calls.push_back("start " + std::to_string(offer));
    return true;
  }
  void relayout_and_notify() override { calls.push_back("relayout"); }
};

// Texts that show their fields: "big[%s|%d]" and so on.
const std::pair<const char16_t*, const char16_t*> kTexts[] = {
    {u"transfile_ts_fileisbig", u"big[%s|%d]"},
    {u"transfile_ts_fileisbigbd", u"groupbig[%s|%d]"},
    {u"transfile_ts_fileisnull", u"empty[%s]"},
    {u"transfile_ts_noresfile", u"busyfile"},
    {u"transfile_ts_noresdir", u"busydir"},
    {u"transfile_ts_nosroot", u"root"},
    {u"transfile_ts_fcountmax", u"many[%s]"},
    {u"transfile_ts_dirisnull", u"emptydir[%s]"},
    {u"transfile_ts_dirisbig", u"bigdir[%s|%d]"},
    {u"transfile_ts_selectdir", u"pick a folder"},
    {u"transfile_ts_oksfile", u"sentfile"},
    {u"transfile_ts_oksline", u"line[%s|%s|%s|%s]"},
    {u"transfile_ts_oksdir", u"sentdir"},
    {u"transfile_ts_okrfile", u"gotfile"},
    {u"transfile_ts_okrdir", u"gotdir"},
    {u"transfile_ts_opfile", u"OPEN"},
    {u"transfile_ts_opindir", u"OPENDIR"},
    {u"transfile_ts_opdir", u"OPENFOLDER"},
    {u"transfile_ts_cmysfile", u"mycancelfile[%s|%s]"},
    {u"transfile_ts_cmysdir", u"mycanceldir[%s|%s]"},
    {u"transfile_ts_cmysend", u"mycancelsend[%s|%s]"},
    {u"transfile_ts_cmyrecv", u"myrecv[%s|%s]"},
    {u"transfile_ts_cmyrecvfile", u"myrecvfile[%s|%s]"},
    {u"transfile_ts_cmyrecvdir", u"myrecvdir[%s|%s]"},
    {u"transfile_ts_csend", u"peersend[%s|%s]"},
    {u"transfile_ts_crecvfile", u"peerrecvfile[%s|%s]"},
    {u"transfile_ts_crecvdir", u"peerrecvdir[%s|%s]"},
    {u"transfile_ts_hcsend", u"withdrawn[%s|%s]"},
    {u"transfile_ts_hssend", u"stopped[%s|%s]"},
    {u"transfile_ts_hmsendt", u"moved[%s|%s]"},
    {u"transfile_ts_crecvfinish", u"fetched[%s|%s]"},
    {u"transfile_ts_diskissmall", u"diskfull"},
    {u"transfile_ts_block", u"BLOCK"},
    {u"transfile_ts_opfilenull", u"nofile"},
    {u"transfile_ts_opdirnull", u"nodir"},
    {u"transfile_ts_opfilenoapp", u"noappfile"},
    {u"transfile_ts_opdirnoapp", u"noappdir"},
    {u"transferfileform_lbl_usetime", u"used"},
    {u"transferfileform_lbl_speed", u"speed(%s)"},
    {u"transferfileform_lbl_hour", u"h"},
    {u"transferfileform_lbl_minute", u"m"},
    {u"transferfileform_lbl_second", u"s"},
    {u"purviewinfo_pur_box6", u"no right 8"},
    {u"purviewinfo_pur_box11", u"no right 12"},
    {u"messageform_msgusernull", u"nobody ticked"},
    {u"messageform_msgusermax", u"at most %d"},
    {u"common_aafilefilter1", u"All (*.*)|*.*"},
};

// "1.00 MB"-style texts vary; the tests compare against the window's own formatter.
std::string size_of(uint64_t n) {
  std::u16string out;
  Tfun_commoncc::format_size(static_cast<int64_t>(n), out);
  return utf16_to_utf8(out);
}

// An unanchored pattern for a time such as 2026-12-14 10:00:00, to be put between other pieces. It
// checks the form only, because these notices carry the moment at which the test runs.
const QString kTime = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");

class ChatFiles : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    // The tests start with every right granted; those about rights take single ones away
    // afterwards.
    sign_in_with_all_rights();
    for (const auto& [key, text] : kTexts) {
      const std::u16string k(key);
      // The first underscore parts the section from the key, and later ones belong to the key:
      // "transfile_ts_fileisbig" becomes section "transfile" with key "ts_fileisbig".
      const size_t cut = k.find(u'_');
      lang_.on_ini_value(k.substr(0, cut), k.substr(cut + 1), text);
    }
    g_langres = &lang_;
    // A window gets its list from this hook, and owns it. list_ is only a borrowed pointer to the
    // newest one, so it must not be used once that window is gone; while it is null, no window has
    // asked for a list yet.
    g_make_chat_file_list = [this](QWidget*, const std::string&, HWND, bool) {
      auto list = std::make_unique<RecordingList>();
      list_ = list.get();
      return list;
    };
    kv_test::main_hooks().add_recent_contact_ = [this](uint32_t uid) { recent_.push_back(uid); };
  }
  void TearDown() override {
    // The base teardown runs first, with the language table still set, and only then is the global
    // cleared.
    ChatFixture::TearDown();
    g_langres = nullptr;
  }
  void fill_seams(Tfrm_messageform* f) override {
    // The notices' pictures come from the build's program folder.
    f->rhv_view->content.program_folder_override = build_program_folder();
  }
  // A sparse file of that many bytes.
  std::u16string file_of(const std::string& name, uint64_t size) {
    const std::string path = dir_.file(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    { std::ofstream(path, std::ios::binary); }
    // Growing the file sets its length without writing the content, so on a file system with
    // sparse files 6000 MiB cost hardly any room. The file was just made anew and is empty, so the
    // size is right even when a name is used again.
    std::filesystem::resize_file(path, size);
    return utf8_to_utf16(path);
  }
  std::string last_notice(Tfrm_messageform* f) const {
    // With no notice this gives an empty text, so a missing one shows up as a failed comparison
    // rather than a read past the end.
    return f->notices().empty() ? std::string() : f->notices().back().toStdString();
  }
  std::string last_box() const {
    return dialogs_.boxes.empty() ? std::string() : dialogs_.boxes.back().text.toStdString();
  }
  // The names of the view's pictures, in order.
  static std::vector<std::string> pictures(Tfrm_messageform* f) {
    std::vector<std::string> out;
    // Text items are skipped, and what remains are names such as "view:89" for a notice's picture
    // or "file:1" for the card of node 1.
    for (const tag_rich_item& i : f->rhv_view->content.items())
      if (i.kind == tag_rich_item::Picture) out.push_back(i.name.toStdString());
    return out;
  }

  Tres_langres lang_;
  RecordingList* list_ = nullptr;
  std::vector<uint32_t> recent_;
};

// ---- sizes, emptiness, rights -----------------------------------------------------------------------

TEST_F(ChatFiles, SizeLimitsHoldToTheByteAbove4GiB) {
  struct Row {
    // A row fills sent, notice or box according to where the outcome should appear: in the list's
    // log, in the window's view or in a message box. The two others stay null.
    const char* what;
    int kind;
    uint32_t peer;  // Ann 2 is online, Bob 3 offline (state 4)
    bool force;
    uint64_t size;
    const char* sent;    // the list call's tail, or null when refused
    const char* notice;  // the refusal in the view
    const char* box;     // the refusal as a message box
  } rows[] = {
      {"direct: exactly the file limit (5000 MiB) goes", 0, 2, false, 5000 * kMiB, " to 2", nullptr, nullptr},
      {"direct: one byte more is refused", 0, 2, false, 5000 * kMiB + 1, nullptr, "big[f.bin|5000]", nullptr},
      {"a peer in state 3 or above is held to the offline limit", 0, 3, false, 6000 * kMiB + 1, nullptr,
       "big[f.bin|6000]", nullptr},
      {"the offline limit itself passes for that peer", 0, 3, false, 6000 * kMiB, " to 3", nullptr, nullptr},
      {"through the server: the offline limit", 0, 2, true, 6000 * kMiB, " to 2 forced offline", nullptr, nullptr},
      {"through the server: one byte more", 0, 2, true, 6000 * kMiB + 1, nullptr, "big[f.bin|6000]", nullptr},
      {"multi-party: the group limit goes", 2, 0, false, 10 * kMiB, " to 0 offline", nullptr, nullptr},
      {"multi-party: one byte more is a message box", 2, 0, false, 10 * kMiB + 1, nullptr, nullptr,
       "groupbig[f.bin|10]"},
      {"an empty file is refused as empty (the full path, direct)", 0, 2, false, 0, nullptr, "empty[<path>]", nullptr},
      {"an empty file in a multi-party window: a box with the name", 2, 0, false, 0, nullptr, nullptr, "empty[f.bin]"},
  };
  // The limits are counted in MiB, and the three differ, so a result tells which one was applied.
  // Peer 3 may send 6000 MiB directly although the direct limit is 5000, which shows that the
  // offline limit takes its place.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    g_run_base->maxsize = 5000;
    g_run_base->offlinemaxsize = 6000;
    g_run_base->groupmaxsize = 10;
    g_run_base->forcett = r.force;
    dialogs_.boxes.clear();
    Tfrm_messageform* f = make(r.kind, r.peer);
    const std::u16string path = file_of("sizes/f.bin", r.size);
    f->send_chosen_file(path);
    const std::string p = utf16_to_utf8(path);
    if (r.sent != nullptr) {
      ASSERT_NE(list_, nullptr);
      // The whole log is compared, so a file added twice or followed by another request fails as
      // well.
      EXPECT_EQ(list_->calls, std::vector<std::string>{"send " + p + r.sent});
      EXPECT_TRUE(f->notices().empty());
    } else if (list_ != nullptr) {
      EXPECT_TRUE(list_->calls.empty()) << "nothing is added";
    }
    if (r.notice != nullptr) {
      std::string want = r.notice;
      // The full path is known only at run time, so the row holds a mark of six characters that is
      // swapped for it here.
      if (const size_t at = want.find("<path>"); at != std::string::npos) want.replace(at, 6, p);
      EXPECT_EQ(last_notice(f), want);
    }
    if (r.box != nullptr) {
      EXPECT_EQ(last_box(), r.box);
    }
    f->close();
    // The pointer belongs to the window just closed. Clearing it also lets the next row see
    // whether its own window made a list.
    list_ = nullptr;
  }
}

TEST_F(ChatFiles, FilesTheSystemRefusesGiveItsErrorTextAndRightsAreChecked) {
  Tfrm_messageform* f = make(0, 2);
  // The file does not exist, so asking the system about it fails. That happens before the window
  // needs a transfer list, hence the null list_ below.
  f->send_chosen_file(utf8_to_utf16(dir_.file("gone.txt")));
  EXPECT_EQ(last_notice(f), "No such file or directory") << "the system's own text";
  EXPECT_EQ(list_, nullptr) << "no list was even needed";

  // The rights are counted from zero along the text, and the zeros stand at places 8 and 12.
  world_->dir.permission.set_from_text("111111110111011111111111");  // no 8, no 12
  const std::u16string file = file_of("r.txt", 10);
  // Four ways to send from a one-to-one window each ask for right 8, and the group file of the
  // multi-party window asks for right 12. That makes the five boxes expected below, in the order
  // of the calls.
  f->send_file_direct(file);
  f->send_file_through_server(file, false);
  f->send_folder();
  f->send_dropped_folder(utf8_to_utf16(dir_.path()));
  Tfrm_messageform* multi = make(2);
  multi->send_group_file_click();
  std::vector<std::string> boxes;
  for (const auto& b : dialogs_.boxes) {
    boxes.push_back(b.text.toStdString());
    EXPECT_EQ(b.caption, QStringLiteral("Korvu"));
    // Only the icon bits are compared, so the box may carry other flags.
    EXPECT_EQ(b.flags & MB_ICONINFORMATION, static_cast<uint32_t>(MB_ICONINFORMATION));
  }
  EXPECT_EQ(boxes, (std::vector<std::string>{"no right 8", "no right 8", "no right 8", "no right 8", "no right 12"}));
}

TEST_F(ChatFiles, TheRouteDependsOnlyOnTheForceFlagAndTheKind) {
  struct Row {
    const char* what;
    int kind;
    bool force;
    bool offline_item;  // the "send offline file" menu item instead of "send file"
    const char* sent;
  } rows[] = {
      {"one-to-one, no force: direct", 0, false, false, " to 2"},
      {"the offline item acts as the send item", 0, false, true, " to 2"},
      {"one-to-one, forced: through the server, forced", 0, true, false, " to 2 forced offline"},
      {"forced, offline item", 0, true, true, " to 2 forced offline"},
      {"multi-party: through the server, never forced", 2, false, false, " to 0 offline"},
      {"multi-party with the force flag: still not forced", 2, true, false, " to 0 offline"},
  };
  const std::u16string file = file_of("route/doc.txt", 100);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    g_run_base->forcett = r.force;
    // Emptied before each row; otherwise the folder remembered by the row before would satisfy the
    // check at the end of this one.
    g_optiondata->set_send_dir(u"");
    Tfrm_messageform* f = make(r.kind, 2);
    // A group file needs ticked recipients, and showing department 10 ticks its members.
    if (r.kind == 2) f->show_dept_members(10);
    dialogs_.next_path = QString::fromStdU16String(file);
    if (r.kind == 0)
      (r.offline_item ? f->mmu_sendofflinefile : f->mmu_sendfile)->OnClick(nullptr);
    else
      f->send_dropped_group_file(file);
    ASSERT_NE(list_, nullptr);
    EXPECT_EQ(list_->calls, std::vector<std::string>{"send " + utf16_to_utf8(file) + r.sent});
    std::u16string folder;
    g_optiondata->get_send_dir(folder);
    EXPECT_EQ(utf16_to_utf8(folder), dir_.file("route")) << "the file's folder is remembered";
    // Written as an equality to cover both cases: for kind 0 the list must not be empty, and for
    // kind 2 it must be.
    EXPECT_EQ(recent_.empty(), r.kind != 0) << "the peer becomes the newest recent contact";
    recent_.clear();
    f->close();
    list_ = nullptr;
  }
}

TEST_F(ChatFiles, APathAlreadyInTransferIsNotAddedTwice) {
  Tfrm_messageform* f = make(0, 2);
  const std::u16string file = file_of("twice.txt", 5);
  f->send_chosen_file(file);
  // The recording list does not track running transfers, so the test marks the path itself before
  // sending it again. The second attempt must add no call and leave only the notice.
  list_->busy.insert(file);
  f->send_chosen_file(file);
  EXPECT_EQ(list_->calls.size(), 1u);
  EXPECT_EQ(last_notice(f), "busyfile");
}

TEST_F(ChatFiles, FoldersAtARootWithTooManyFilesEmptyOrTooBigAreRefused) {
  // A limit of 1 MiB lets small files reach it. It must still be large enough for the folder of
  // 10,000 files of one byte each, so that only the count decides there.
  g_run_base->maxsize = 1;
  const std::string many = dir_.file("many");
  std::filesystem::create_directories(many);
  for (int i = 0; i < 10001; ++i) std::ofstream(many + "/" + std::to_string(i)) << 'x';
  const std::string exact = dir_.file("exact");
  std::filesystem::create_directories(exact);
  for (int i = 0; i < 10000; ++i) std::ofstream(exact + "/" + std::to_string(i)) << 'x';
  const std::string empty = dir_.file("empty");
  // The folder is not bare: it has a subfolder, but no file anywhere. That still counts as empty.
  std::filesystem::create_directories(empty + "/inner");
  // 1048577 bytes against 1048576 in the next folder, the two sides of the limit.
  file_of("big/a.bin", kMiB + 1);
  file_of("fits/a.bin", kMiB);
  struct Row {
    const char* what;
    std::string path;
    bool from_menu;
    std::string notice;  // empty: sent
  } rows[] = {
      {"the root of the file system", "/", true, "root"},
      {"10,001 files in one level are too many", many, false, "many[many]"},
      {"exactly 10,000 files pass the count", exact, false, ""},
      {"an empty folder from the menu names its path", empty, true, "emptydir[" + empty + "]"},
      {"a dropped empty folder names itself", empty, false, "emptydir[empty]"},
      {"one byte above the file limit", dir_.file("big"), false, "bigdir[" + dir_.file("big") + "|1]"},
      {"exactly the limit", dir_.file("fits"), true, ""},
  };
  // The refusals name the folder differently: too many files and a dropped empty folder give its
  // name, while an empty one from the menu and one too big give the full path.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_messageform* f = make(0, 2);
    if (r.from_menu) {
      dialogs_.next_path = QString::fromStdString(r.path);
      f->mmu_senddir->OnClick(nullptr);
    } else {
      f->send_dropped_folder(utf8_to_utf16(r.path));
    }
    if (r.notice.empty()) {
      ASSERT_NE(list_, nullptr);
      ASSERT_EQ(list_->calls.size(), 1u);
      // Finding the text at position 0 means the call starts with it. The total size that follows
      // is left out of the comparison.
      EXPECT_EQ(list_->calls[0].rfind("folder " + r.path + " to 2 ", 0), 0u) << list_->calls[0];
      // The same folder again is in transfer now.
      list_->busy.insert(utf8_to_utf16(r.path));
      f->send_dropped_folder(utf8_to_utf16(r.path));
      EXPECT_EQ(last_notice(f), "busydir");
    } else {
      EXPECT_EQ(last_notice(f), r.notice);
      // A refused folder may or may not have made the window ask for a list. If there is one,
      // nothing may have been added to it.
      if (list_ != nullptr) {
        EXPECT_TRUE(list_->calls.empty());
      }
    }
    f->close();
    list_ = nullptr;
  }
  dialogs_.next_path.clear();
  Tfrm_messageform* f = make(0, 2);
  f->send_folder();
  EXPECT_TRUE(f->notices().empty()) << "a cancelled picker does nothing";
}

// ---- kinds ------------------------------------------------------------------------------------------

TEST_F(ChatFiles, SendFileCommandByKind) {
  Tfrm_messageform* multi = make(2);
  Tfrm_messageform* club = make(1, 50);
  // The command is given to the club's window but takes effect in the multi-party one, which has
  // to exist already in this test and is filled with the club's members.
  club->send_file_command();
  EXPECT_EQ(multi->page, Tfrm_messageform::kPageFile) << "the club's command turns the multi-party window to files";
  EXPECT_EQ(multi->member_count(), 3) << "filled with the club's members but the sender";
  // Back to the message page, so that the next command has to turn the page itself and does not
  // just find it turned.
  multi->pbx_subbutClick(multi->pbx_subbut_message);
  multi->send_file_command();
  EXPECT_EQ(multi->page, Tfrm_messageform::kPageFile);

  // The text has its only zero at place 12, counted from zero, so right 8 is still there and
  // cannot be the cause of the refusal.
  world_->dir.permission.set_from_text("111111111111011111111111");  // no 12
  club->send_file_command();
  EXPECT_EQ(last_box(), "no right 12");

  // Cleared so that a list seen at the end could only come from the one-to-one window made below.
  list_ = nullptr;
  Tfrm_messageform* user = make(0, 2);
  dialogs_.next_path.clear();
  user->send_file_command();
  EXPECT_EQ(list_, nullptr) << "a cancelled dialog sends nothing";
}

TEST_F(ChatFiles, GroupFileButtonNeedsRecipientsAndTheConnection) {
  Tfrm_messageform* multi = make(2);
  // No recipients are ticked yet, so the click ends in a box before any file dialog matters. The
  // same window succeeds once department 10 is shown.
  multi->send_group_file_click();
  EXPECT_EQ(last_box(), "nobody ticked");
  multi->show_dept_members(10);
  const std::u16string file = file_of("g.txt", 100);
  dialogs_.next_path = QString::fromStdU16String(file);
  multi->but_sendgroupfile->OnClick(nullptr);
  ASSERT_NE(list_, nullptr);
  EXPECT_EQ(list_->calls, std::vector<std::string>{"send " + utf16_to_utf8(file) + " to 0 offline"});
}

// ---- the group-file notice ----------------------------------------------------------------------------

struct GroupNotice {
  uint32_t own = 0;
  std::vector<uint32_t> recipients;
  std::vector<uint8_t> body;
};

// Reads an outer 1006: own id, count, ids, the inner packet; the inner's body inflated.
GroupNotice read_outer(const std::vector<uint8_t>& packet) {
  GroupNotice n;
  // Reading goes strictly in the order of the packet: the command comes with the reader's
  // construction, then each get call moves on by the size of its field.
  Tget_protocol in(packet.data(), static_cast<uint32_t>(packet.size()));
  EXPECT_EQ(in.command, kCmdDocument);
  uint16_t count = 0, inner_length = 0;
  in.get_u32(n.own);
  in.get_u16(count);
  // The list takes its size from the count first, and the loop then fills each place from the
  // packet.
  n.recipients.resize(count);
  for (uint32_t& uid : n.recipients) in.get_u32(uid);
  in.get_u16(inner_length);
  const uint8_t* inner = nullptr;
  in.get_view(inner, inner_length);
  EXPECT_FALSE(in.failed());
  // The expectation above records a failure but does not stop the function. Without this return
  // the inner reader would work on a null pointer.
  if (in.failed()) return n;
  Tget_protocol doc(inner, inner_length);
  EXPECT_EQ(doc.command, kCmdDocument);
  // The starting 9 cannot be mistaken for the expected 0, so a field that was never read makes the
  // checks below fail.
  uint16_t status = 9, packed_length = 0;
  uint32_t stored = 9;
  doc.get_u16(status);
  doc.get_u32(stored);
  doc.get_u16(packed_length);
  const uint8_t* packed = nullptr;
  doc.get_view(packed, packed_length);
  EXPECT_FALSE(doc.failed());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(stored, 0u);
  // zlib wants to be told the room and then reports the length: 4096 goes in, the inflated size
  // comes out through the same variable, and the buffer is cut to it. A return of 0 means success.
  n.body.resize(4096);
  unsigned long length = n.body.size();
  EXPECT_EQ(g_dll_zlib->uncompress(n.body.data(), &length, packed, packed_length), 0);
  n.body.resize(length);
  return n;
}

class ChatGroupNotice : public ChatFiles {
 protected:
  void SetUp() override {
    ChatFiles::SetUp();
    // The folder does not exist, yet the library has to count as loaded; the ASSERT stops the test
    // otherwise, because read_outer inflates through it.
    zlib_.load(u"/nonexistent-program-folder");
    ASSERT_TRUE(zlib_.loaded());
    g_dll_zlib = &zlib_;
  }
  void TearDown() override {
    g_dll_zlib = nullptr;
    g_broadcast = nullptr;
    ChatFiles::TearDown();
  }
  // The multi-party window with the department's members ticked and a finished group file.
  Tfrm_messageform* window_with_file() {
    Tfrm_messageform* f = make(2);
    f->show_dept_members(10);
    // This makes the window ask for its list, which sets list_. Without it the node could not be
    // put in below.
    f->show_file_list();
    TChatFileNode node;
    node.key = 5;
    node.sender = true;
    node.stopped = true;
    // The name has letters outside ASCII, so a step that narrows it would change the body. The
    // notice is made from the node alone; no such file has to be on the disk.
    node.path = u"/data/out/Bericht \u00FC\u6587.pdf";
    // 5368709127 bytes, which is 1 in the high 32-bit word and 1073741831 in the low one. A notice
    // that dropped the high word would give a wrong size.
    node.size = 5 * 1024 * kMiB + 7;  // above 4 GiB: both words count
    node.guid = "{0A1B2C3D-0000-4000-8000-00000000F00D}";
    list_->nodes[5] = node;
    return f;
  }
  Tdll_zlib zlib_;
};

TEST_F(ChatGroupNotice, TheFinishedGroupFileTellsTheTickedRecipientsOverTheSession) {
  Tfrm_messageform* f = window_with_file();
  // Sent, not posted, so the notice has been handled by the time the next line looks at the
  // packets.
  KVM_NODE_SENT.send(f->Handle(), 5);
  ASSERT_EQ(packets_.packets_of(kCmdDocument).size(), 1u);
  const GroupNotice n = read_outer(packets_.packets_of(kCmdDocument)[0]);
  EXPECT_EQ(n.own, ChatWorld::kMe);
  std::vector<uint32_t> got = n.recipients;
  // The order of the recipients in the packet is not part of what is checked, so the ids are
  // sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint32_t>{2, 3, 4}));
  // The body: own id, three zero words, the 64-bit size, name, GUID and time, zero-terminated.
  const std::vector<uint8_t> head = Tfrm_messageform::group_file_body(
      ChatWorld::kMe, 5 * 1024 * kMiB + 7, u"Bericht \u00FC\u6587.pdf", "{0A1B2C3D-0000-4000-8000-00000000F00D}", u"");
  ASSERT_GT(n.body.size(), head.size());
  // The expected body was built with an empty time, so its last byte is just the time's
  // terminator. Leaving that byte out compares everything before the time.
  EXPECT_TRUE(std::equal(head.begin(), head.end() - 1, n.body.begin())) << "all but the time equal";
  // The real time starts where the expected body has that terminator, at head.size() - 1, and the
  // string ends at the zero byte of the packet.
  const std::string time(reinterpret_cast<const char*>(n.body.data()) + head.size() - 1);
  EXPECT_TRUE(QRegularExpression("^" + kTime + "$").match(QString::fromStdString(time)).hasMatch()) << time;
  EXPECT_EQ(n.body.back(), 0);
  uint64_t size = 0;
  // The size lies after the own id and three zero words, four times 4 bytes, so at offset 16.
  // Copying the bytes avoids reading a 64-bit number from an address that may not be aligned for
  // it.
  std::memcpy(&size, n.body.data() + 16, 8);
  EXPECT_EQ(size, 5 * 1024 * kMiB + 7);
  EXPECT_TRUE(f->notices().empty()) << "nothing is written into the sender's own view";
}

TEST_F(ChatGroupNotice, ManyRecipientsGoAsAnUploadedPackageAndTooManyAreRefused) {
  // 2000 more users and the three already there make 2003 recipients. At 4 bytes each their ids
  // alone take 8012 bytes, past the 7168 that may go over the session.
  for (uint32_t uid = 1000; uid < 3000; ++uid) {
    world_->add_user(uid, u"U" + utf8_to_utf16(std::to_string(uid)), 0, u"", u"");
    world_->dir.depts.add_membership(10, uid, uid);
  }
  std::vector<std::pair<uint32_t, std::string>> uploads;
  // The upload itself is replaced by a note of its kind and of the local file, so the test can
  // open the package that would have been sent.
  Trun_broadcast broadcast([&](uint32_t kind, const std::u16string& local, const std::u16string&,
                               std::unique_ptr<tag_http_task>) { uploads.emplace_back(kind, utf16_to_utf8(local)); });
  g_broadcast = &broadcast;
  Tfrm_messageform* f = window_with_file();
  KVM_NODE_SENT.send(f->Handle(), 5);
  EXPECT_TRUE(packets_.packets_of(kCmdDocument).empty()) << "past 7168 bytes nothing goes over the session";
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].first, 19u);
  std::ifstream in(uploads[0].second, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The package holds the same outer layout as the packet on the session, so the same reader
  // serves for both.
  const GroupNotice n = read_outer(file);
  EXPECT_EQ(n.recipients.size(), 2003u);
  EXPECT_EQ(n.own, ChatWorld::kMe);
}

TEST_F(ChatGroupNotice, MoreRecipientsThanTheCountHoldsAreRefusedWithABox) {
  // 65,533 more users make 65,536 recipients: a u16 count would wrap to 0 and name nobody right.
  for (uint32_t uid = 100000; uid < 100000 + 65533; ++uid) {
    auto* u = new tag_user_data();
    u->uid = uid;
    u->name = u"U";
    world_->dir.users.add_or_update(u);
    world_->dir.depts.add_membership(10, uid, uid);
  }
  // The department is filled before the window is made, because showing it is what ticks the
  // recipients.
  Tfrm_messageform* f = window_with_file();
  KVM_NODE_SENT.send(f->Handle(), 5);
  EXPECT_TRUE(packets_.packets_of(kCmdDocument).empty());
  // 65535 is the largest number a 16-bit count can hold, one less than the recipients here. The
  // refusal comes before any packet goes out.
  EXPECT_EQ(last_box(), "at most 65535");
}

// ---- notices ----------------------------------------------------------------------------------------

TEST_F(ChatFiles, EachNoticeHasItsPictureAndItsFieldsInOrder) {
  struct Row {
    const char* what;
    std::function<void(Tfrm_messageform*)> act;
    const char* line;       // a pattern: TIME stands for the time, SIZE for 3 MiB's text
    const char* picture;    // "view:89" for /xx, "view:90" for /cw
    const char* list_call;  // the list's last call, or ""
  } rows[] = {
      {"8031 sent", [](auto* f) { KVM_NODE_SENT.send(f->Handle(), 1); },
       "TIME \n\u3000line[sentfile|plan.pdf|SIZE|used 1 m 5 s speed(2 MB/s)]\n\n", "view:89", ""},
      {"8035 own send cancelled", [](auto* f) { KVM_NODE_CANCELLED.send(f->Handle(), 1, false); },
       "TIME\n\u3000mycancelfile[plan.pdf|SIZE]\n\n", "view:90", "relayout"},
      {"8035 with the flag", [](auto* f) { KVM_NODE_CANCELLED.send(f->Handle(), 1, true); },
       "TIME\n\u3000mycancelsend[plan.pdf|SIZE]\n\n", "view:90", "relayout"},
      {"8034 own receive cancelled", [](auto* f) { KVM_NODE_REFUSED.send(f->Handle(), 1, false); },
       "TIME\n\u3000myrecv[plan.pdf|SIZE]\n\n", "view:90", "relayout"},
      {"8034 with the flag, a folder", [](auto* f) { KVM_NODE_REFUSED.send(f->Handle(), 2, true); },
       "TIME\n\u3000myrecvdir[maps|SIZE]\n\n", "view:90", "relayout"},
      {"8036 too big", [](auto* f) { KVM_NODE_TOO_BIG.send(f->Handle(), 1); }, "big[/work/plan.pdf|7]", "view:89", ""},
      {"2063 disk full", [](auto* f) { SendMessage(f->Handle(), KVM_NO_ROOM, 0, 0); }, "diskfull", "view:89", ""},
      {"2232 the peer cancelled sending", [](auto* f) { f->notice_peer_cancelled(1, false); },
       "TIME\n\u3000peersend[plan.pdf|SIZE]\n\n", "view:90", "relayout"},
      {"2233 the peer cancelled receiving a folder", [](auto* f) { f->notice_peer_cancelled(2, true); },
       "TIME\n\u3000peerrecvdir[maps|SIZE]\n\n", "view:90", "relayout"},
      {"2234 offer withdrawn", [](auto* f) { f->notice_offer_withdrawn(77, false); },
       "TIME\n\u3000withdrawn[plan.pdf|SIZE]\n\n", "view:90", "relayout"},
      {"2235 offer stopped", [](auto* f) { f->notice_offer_withdrawn(77, true); },
       "TIME\n\u3000stopped[plan.pdf|SIZE]\n\n", "view:90", "relayout"},
      {"2236 moved to the server", [](auto* f) { f->notice_offer_moved_offline(77); },
       "TIME\n\u3000moved[plan.pdf|SIZE]\n\n", "view:89", "relayout"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The limit appears in the notice of message 8036, which expects "big[/work/plan.pdf|7]". It
    // is the offline limit that is named there.
    g_run_base->offlinemaxsize = 7;
    Tfrm_messageform* f = make(0, 2);
    f->show_file_list();
    TChatFileNode plan;
    plan.key = 1;
    plan.sender = true;
    plan.path = u"/work/plan.pdf";
    plan.size = 3 * kMiB;
    // 65 seconds must come out as "1 m 5 s" in the notice of a sent file.
    plan.elapsed_seconds = 65;
    plan.speed_text = u"2 MB/s";
    list_->nodes[1] = plan;
    // A copy with the same size and times but marked as a folder, so the rows that use node 2
    // differ from those of node 1 in the texts for folders only.
    TChatFileNode maps = plan;
    maps.key = 2;
    maps.folder = true;
    maps.path = u"/work/maps";
    list_->nodes[2] = maps;
    // The notices about offers get the offer's key, 77, and must find node 1 through it. The
    // others name the node directly.
    list_->offers[77] = 1;
    r.act(f);
    // The line is escaped before its marks are replaced. The other way round the time's pattern
    // would be escaped too and match only itself.
    QString pattern = QRegularExpression::escape(QString::fromUtf8(r.line));
    pattern.replace(QStringLiteral("TIME"), kTime);
    pattern.replace(QStringLiteral("SIZE"), QRegularExpression::escape(QString::fromStdString(size_of(3 * kMiB))));
    const QString head = QString::fromUtf8(std::string(r.picture) == "view:90" ? "/cw " : "/xx ");
    const QString line = QString::fromStdString(last_notice(f));
    // The "/xx " or "/cw " in front may be there or not, since not each kind of notice leaves it
    // in its text. The picture is checked on its own below.
    EXPECT_TRUE(
        QRegularExpression("^(" + QRegularExpression::escape(head) + ")?" + pattern + "$").match(line).hasMatch())
        << line.toStdString();
    EXPECT_EQ(pictures(f), std::vector<std::string>{r.picture}) << "the line's leading picture";
    // Only the last call is looked at: after a cancelled node the list must be laid out again.
    // Which cancel came before is the subject of the next test.
    const std::string last = list_->calls.empty() ? std::string() : list_->calls.back();
    if (std::string(r.list_call).empty())
      EXPECT_TRUE(last.empty()) << last;
    else
      EXPECT_EQ(last, r.list_call);
    f->close();
    list_ = nullptr;
  }
}

TEST_F(ChatFiles, ThePeerCancellingEndsTheNodeWithoutTellingThePeer) {
  Tfrm_messageform* f = make(0, 2);
  f->show_file_list();
  TChatFileNode n;
  n.key = 4;
  n.path = u"/r/a.txt";
  list_->nodes[4] = n;
  list_->offers[90] = 4;
  f->notice_peer_cancelled(4, true);
  f->notice_offer_withdrawn(90, false);
  f->notice_offer_moved_offline(90);
  // Node 99 and offer 91 are not in the list. Neither may add a call or a notice, which is why six
  // calls and three notices are left from five requests.
  f->notice_peer_cancelled(99, false);  // a node no longer in the list: ignored
  f->notice_offer_withdrawn(91, false);
  // An offer moved to the server is cancelled with its row deleted, while the cancelled and
  // withdrawn ones keep it. Each cancel is followed by a new layout.
  EXPECT_EQ(list_->calls, (std::vector<std::string>{"cancel 4", "relayout", "cancel 4", "relayout",
                                                    "cancel 4 and delete", "relayout"}));
  EXPECT_EQ(f->notices().size(), 3u);
}

// What the main window passes on (2232-2238, 2064, 2065, 2251 and a relay refusal) reaches the
// node of its offer; a message for an offer the list does not hold changes nothing.
TEST_F(ChatFiles, TheMainWindowsMessagesReachTheNodeOfTheirOffer) {
  // A made-up address, never read: the window only hands it on, and the recording list ignores it.
  // It merely has to differ from null.
  auto* fake_sender = reinterpret_cast<Ttcp_sender*>(uintptr_t{0x1000});
  std::vector<uint32_t> asked;
  kv_test::main_hooks().direct_sender_ = [&](uint32_t connection) {
    asked.push_back(connection);
    // Connection 5 still exists, and any other is gone. The null answer is what the window has to
    // cope with in the last row.
    return connection == 5 ? fake_sender : nullptr;
  };
  struct Row {
    const char* what;
    std::function<void(HWND)> post;
    std::vector<std::string> calls;
    const char* notice;  // the start of the new notice's text after its time; empty: none
  };
  auto record = [](const char* guid, uint32_t user) {
    auto r = std::make_unique<tag_file_data>();
    std::memset(r.get(), 0, sizeof *r);
    r->user_id = user;
    std::strcpy(r->verify_guid, guid);
    const std::u16string local = u"/home/me/out/z.zip";
    // The copy writes no terminator; the zeroed record supplies it.
    std::copy(local.begin(), local.end(), r->local_filename);
    std::strcpy(r->end_time, "2026-12-14 10:00:00");
    return r;
  };
  auto request = [](uint32_t key, uint32_t connection) {
    auto r = std::make_unique<tag_direct_request>();
    r->peer_uid = 2;
    r->key = key;
    // The request carries the connection's number, not a pointer to its sender, so a connection
    // that ends before the message is handled leads to a failed lookup.
    r->connection_id = connection;
    return r;
  };
  const Row rows[] = {
      {"2233: the colleague refused an own offer",
       [](HWND h) { KVM_OFFER_REFUSED.post(h, 2, 70); },
       {"cancel 1", "relayout"},
       "peerrecvfile[a.txt|"},
      {"2232: the colleague cancelled after accepting",
       [](HWND h) { KVM_OFFER_ACCEPTED.post(h, 2, 70); },
       {"cancel 1", "relayout"},
       "peersend[a.txt|"},
      {"2233 for an offer of no node", [](HWND h) { KVM_OFFER_REFUSED.post(h, 2, 71); }, {}, ""},
      {"2234: an offer withdrawn",
       [](HWND h) { KVM_OFFER_CANCELLED.post(h, 2, 80); },
       {"cancel 2", "relayout"},
       "withdrawn[b.txt|"},
      {"2235: a started offer stopped",
       [](HWND h) { KVM_OFFER_CANCELLED_FLAG.post(h, 2, 80); },
       {"cancel 2", "relayout"},
       "stopped[b.txt|"},
      {"2236: an offer moved to the server",
       [](HWND h) { KVM_OFFER_FINISHED.post(h, 2, 80); },
       {"cancel 2 and delete", "relayout"},
       "moved[b.txt|"},
      {"2237 kind 4: fetched from the server",
       [&](HWND h) { KVM_FILE_NOTICE.post(h, record("{F}", 2), 4); },
       {},
       "fetched[z.zip|"},
      {"2238: an offer",
       [](HWND h) {
         auto o = std::make_unique<tag_file_offer>();
         o->sender_uid = 2;
         o->key = 4242;
         KVM_FILE_OFFER.post(h, std::move(o));
       },
       {"recv offer 4242"},
       ""},
      {"2064: a file waiting on the server",
       [&](HWND h) { KVM_DOCUMENT_NEW.post(h, record("{N}", 2)); },
       {"recv offline {N}"},
       ""},
      {"2065: a stored one", [&](HWND h) { KVM_DOCUMENT_STORED.post(h, record("{S}", 2)); }, {"recv offline {S}"}, ""},
      {"2014: the relay refused to reach the colleague",
       [](HWND h) {
         auto r = std::make_unique<tag_lane_refusal>();
         r->sender_uid = ChatWorld::kMe;
         r->receiver_uid = 2;
         r->text = "not from outside";
         KVM_LANE_REFUSAL.post(h, std::move(r));
       },
       {"relay refused 2 not from outside"},
       ""},
      {"2251: the listener's connection serves the offer",
       [&](HWND h) { KVM_DIRECT_REQUEST.post(h, request(70, 5)); },
       {"start 70"},
       ""},
      {"2251 on a connection gone meanwhile", [&](HWND h) { KVM_DIRECT_REQUEST.post(h, request(70, 6)); }, {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_messageform* f = make(0, 2);
    f->show_file_list();
    TChatFileNode sending;
    sending.key = 1;
    sending.sender = true;
    sending.path = u"/s/a.txt";
    list_->nodes[1] = sending;
    // Own offers and received ones are looked up in separate tables: 70 leads to the sending node
    // 1 and 80 to the receiving node 2. Offer 71 is in neither.
    list_->send_offers[70] = 1;
    TChatFileNode receiving;
    receiving.key = 2;
    receiving.path = u"/r/b.txt";
    list_->nodes[2] = receiving;
    list_->offers[80] = 2;
    // Whatever the preparation asked of the list is dropped, so that the comparison holds only
    // what the posted message caused.
    list_->calls.clear();
    r.post(f->Handle());
    // Posted messages are delivered in order: everything posted so far is handled here.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(list_->calls, r.calls);
    if (std::string(r.notice).empty()) {
      EXPECT_TRUE(f->notices().empty()) << last_notice(f);
    } else {
      ASSERT_EQ(f->notices().size(), 1u);
      // The row's text may stand anywhere in the notice, because the picture's mark and the time
      // come before it.
      EXPECT_NE(last_notice(f).find(r.notice), std::string::npos) << last_notice(f);
    }
    // Deleted, not closed, so the window and its list are gone before the next row makes its own.
    delete f;
  }
  // Both requests led to a lookup, also the one for connection 6 that started nothing. So the
  // empty log of that row comes from the null answer and not from a message that was lost.
  EXPECT_EQ(asked, (std::vector<uint32_t>{5, 6})) << "the sender is looked up when the request is handled";
}

TEST_F(ChatFiles, ContactMenuAndDropsSendThroughTheWindow) {
  // A dropped file goes the way the force flag says; a dropped folder straight, in a one-to-one
  // window only; a club's files go to the multi-party window's group files.
  const std::u16string doc = file_of("drop/report.txt", 10);
  // The folder holds just the 10-byte report, so its total is 10 in the expected call.
  const std::string folder = dir_.file("drop");
  struct Row {
    const char* what;
    int kind;
    bool force;
    std::vector<std::string> calls;
  } rows[] = {
      {"one-to-one", 0, false, {"send " + utf16_to_utf8(doc) + " to 2", "folder " + folder + " to 2 10"}},
      {"through the server", 0, true, {"send " + utf16_to_utf8(doc) + " to 2 forced offline"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    g_run_base->forcett = r.force;
    g_optiondata->write_bool("transfer", "ckb_photofile", true);
    Tfrm_messageform* f = make(r.kind, 2);
    // Both are dropped at once. With the force flag the file goes through the server, and the
    // folder adds no call at all.
    f->drop_files({QString::fromStdU16String(doc), QString::fromStdString(folder)});
    ASSERT_NE(list_, nullptr);
    EXPECT_EQ(list_->calls, r.calls);
    delete f;
  }
  g_run_base->forcett = false;
  g_optiondata->write_bool("transfer", "ckb_photofile", false);
}

TEST_F(ChatFiles, NoticesOfTransfersThroughTheServerAndOfRefusals) {
  struct Row {
    const char* what;
    int kind;
    const char* line;  // empty: nothing written
    const char* picture;
  } rows[] = {
      {"2: the colleague cancelled receiving", 2, "/cw 2026-12-14 10:00:00\n\u3000peerrecvfile[z.zip|SIZE]\n\n",
       "view:90"},
      {"3: the colleague stopped receiving after it began", 3,
       "/cw 2026-12-14 10:00:00\n\u3000peerrecvfile[z.zip|SIZE]\n\n", "view:90"},
      {"4: the colleague fetched it", 4, "/xx 2026-12-14 10:00:00\n\u3000fetched[z.zip|SIZE]\n\n", "view:89"},
      {"another kind: nothing", 5, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_messageform* f = make(0, 2);
    tag_file_data record;
    std::memset(&record, 0, sizeof record);
    const std::u16string local = u"/home/me/out/z.zip";
    std::copy(local.begin(), local.end(), record.local_filename);
    record.file_size = 3 * kMiB;
    // The notice takes its time from the record here and not from the clock, so the whole line can
    // be compared exactly.
    std::strcpy(record.end_time, "2026-12-14 10:00:00");
    f->notice_offline_transfer(record, r.kind);
    if (std::string(r.line).empty()) {
      EXPECT_TRUE(f->notices().empty());
      // The kinds with nothing to show end here; this row must be the last, or at least not rely
      // on the window being closed.
      continue;
    }
    std::string want = r.line;
    // The size's text comes from the window's own formatter, so the test does not depend on how it
    // is rounded or written.
    want.replace(want.find("SIZE"), 4, size_of(3 * kMiB));
    EXPECT_EQ(last_notice(f), want);
    EXPECT_EQ(pictures(f), std::vector<std::string>{r.picture});
    f->close();
  }

  Tfrm_messageform* f = make(0, 2);
  f->show_file_list();
  TChatFileNode n;
  n.key = 1;
  n.sender = true;
  n.path = u"/work/secret.doc";
  list_->nodes[1] = n;
  tag_file_data row{};
  tag_file_data stranger{};
  // Only the address of row is made known to the list, and it leads to node 1. The address of
  // stranger leads to no node.
  list_->record = &row;
  KVM_CHAT_SECOND_SOURCE.post(f->Handle(), std::make_unique<std::string>("blocked by the rules"), &row);
  KVM_CHAT_SECOND_SOURCE.post(f->Handle(), std::make_unique<std::string>(""), &stranger);
  // The messages carry the addresses of two local records, so the test waits until both have been
  // handled before it goes on.
  ASSERT_TRUE(kv_test::pump_until([&] { return f->notices().size() == 2; }));
  EXPECT_EQ(f->notices()[0].toStdString(), "BLOCK /work/secret.doc [ blocked by the rules ]");
  EXPECT_EQ(f->notices()[1].toStdString(), "BLOCK  [  ]") << "an unknown record is never read";
}

// ---- received notices and links -----------------------------------------------------------------------

class ChatFileLinks : public ChatFiles {
 protected:
  // A one-to-one window whose list holds a received file (1), a received folder (2) and an own
  // sent file (3), all finished.
  Tfrm_messageform* window() {
    recv_ = Tgui_imfilenode_recver::get_receive_folder();
    // The files are really made on the disk, since a link looks whether its target is there before
    // it opens it. A later test removes them to get the other answer.
    std::filesystem::create_directories(recv_ + "/maps");
    std::ofstream(recv_ + "/maps/a.png") << "png";
    std::ofstream(recv_ + "/report.pdf") << "pdf";
    Tfrm_messageform* f = make(0, 2);
    f->show_file_list();
    TChatFileNode file;
    file.key = 1;
    file.stopped = true;
    file.path = utf8_to_utf16(recv_ + "/report.pdf");
    file.size = 3;
    list_->nodes[1] = file;
    TChatFileNode folder = file;
    folder.key = 2;
    folder.folder = true;
    folder.path = utf8_to_utf16(recv_ + "/maps");
    // For a received folder the node holds the folder itself apart from its path; here both are
    // the same.
    folder.received_folder = folder.path;
    list_->nodes[2] = folder;
    TChatFileNode own = file;
    own.key = 3;
    own.sender = true;
    // Outside the receive folder on purpose: a file the user sent may be opened wherever it is,
    // unlike a received one.
    own.path = file_of("mine/own.txt", 4);
    list_->nodes[3] = own;
    return f;
  }
  std::vector<std::string> started() const {
    std::vector<std::string> out;
    // The recording shell starts nothing. Program and arguments are joined with spaces, giving
    // lines such as "xdg-open /x/report.pdf".
    for (const auto& [program, args] : shell_.started)
      out.push_back(program.toStdString() + " " + args.join(QLatin1Char(' ')).toStdString());
    return out;
  }
  std::string recv_;
};

TEST_F(ChatFileLinks, AReceivedFileShowsItsCardAndTwoLinks) {
  Tfrm_messageform* f = window();
  KVM_NODE_RECEIVED.send(f->Handle(), 1);
  KVM_NODE_RECEIVED.send(f->Handle(), 2);
  EXPECT_EQ(pictures(f), (std::vector<std::string>{"view:89", "file:1", "view:89", "file:2"}));
  std::vector<std::pair<std::string, std::string>> links;  // text, tag
  for (const tag_rich_item& i : f->rhv_view->content.items()) {
    if (i.kind == tag_rich_item::Picture && i.name.startsWith(QStringLiteral("file:"))) {
      EXPECT_EQ(i.tag, QStringLiteral("100000"));
      EXPECT_FALSE(std::filesystem::exists(i.file)) << "the card's bitmap file is deleted once shown";
    }
    if (!i.href.isEmpty()) links.emplace_back(i.text.toStdString(), i.tag.toStdString());
  }
  // The tag is the node's key, and its sign is the action: 1 opens the file of node 1 and -1 the
  // folder it lies in. A received folder has one link only, so there is no -2.
  EXPECT_EQ(links,
            (std::vector<std::pair<std::string, std::string>>{{"OPEN", "1"}, {"OPENDIR", "-1"}, {"OPENFOLDER", "2"}}));
  const QString text = f->rhv_view->toPlainText();
  EXPECT_TRUE(QRegularExpression("gotfile \\( " + kTime + " \\)").match(text).hasMatch()) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("gotdir")));
}

// Clicks on a received file's card open the file (action 1, every second click); other pictures
// and names that are not a card's open nothing.
TEST_F(ChatFileLinks, AClickOnAFileCardOpensTheFile) {
  Tfrm_messageform* f = window();
  f->resize(640, 480);
  f->show();
  KVM_NODE_RECEIVED.send(f->Handle(), 1);
  QCoreApplication::processEvents();
  shell_.started.clear();
  QRect card, notice_picture;
  for (const tag_rich_item& i : f->rhv_view->content.items()) {
    if (i.kind != tag_rich_item::Picture) continue;
    (i.name == QStringLiteral("file:1") ? card : notice_picture) = f->rhv_view->content.char_rect(i.position);
  }
  // An empty rectangle would have its centre at a meaningless point, and the clicks below would
  // pass or fail by accident.
  ASSERT_FALSE(card.isEmpty());
  ASSERT_FALSE(notice_picture.isEmpty());
  auto click = [&](QPoint at) {
    QWidget* port = f->rhv_view->viewport();
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), port->mapToGlobal(QPointF(at)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(port, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), port->mapToGlobal(QPointF(at)), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(port, &release);
    QCoreApplication::processEvents();
  };
  // Two clicks, because a card acts on the second one. A single click would open nothing even on a
  // card and prove nothing here.
  click(notice_picture.center());
  click(notice_picture.center());
  EXPECT_TRUE(started().empty()) << "the notice's picture is no card";
  click(card.center());
  click(card.center());
  EXPECT_EQ(started(), std::vector<std::string>{"xdg-open " + recv_ + "/report.pdf"});
  shell_.started.clear();
  // In turn a name without a key, one whose key is no number, a key no node has, and two with
  // another prefix.
  for (const char* name : {"file:", "file:x", "file:9", "view:1", "recv:1"})
    f->file_card_clicked(QString::fromUtf8(name));
  EXPECT_TRUE(started().empty());
  EXPECT_TRUE(f->notices().size() == 1) << "only the received notice; an unknown key is ignored";
  f->close();
}

TEST_F(ChatFileLinks, LinksOpenFilesAndFoldersOrSayTheyAreGone) {
  struct Row {
    const char* what;
    int tag;
    const char* opened;  // what xdg-open gets (RECV: the receive folder), or null
    const char* notice;
  } rows[] = {
      {"action 1 on a received file opens it", 1, "xdg-open RECV/report.pdf", nullptr},
      {"action 2 on a received file opens its folder", -1, "xdg-open RECV", nullptr},
      {"action 1 on a received folder opens it", 2, "xdg-open RECV/maps", nullptr},
      {"action 2 on a received folder opens it too", -2, "xdg-open RECV/maps", nullptr},
      {"an own sent file opens where it is", 3, "xdg-open OWN", nullptr},
      {"an unknown key does nothing", 9, nullptr, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    shell_.started.clear();
    Tfrm_messageform* f = window();
    f->open_transfer_link_tag(r.tag);
    if (r.opened != nullptr) {
      std::string want = r.opened;
      // The receive folder and the own file's path are known only at run time, so the rows hold
      // short marks for them.
      if (const size_t at = want.find("RECV"); at != std::string::npos) want.replace(at, 4, recv_);
      if (const size_t at = want.find("OWN"); at != std::string::npos) want.replace(at, 3, dir_.file("mine/own.txt"));
      EXPECT_EQ(started(), std::vector<std::string>{want});
    } else {
      EXPECT_TRUE(started().empty());
    }
    EXPECT_TRUE(f->notices().empty());
    f->close();
    list_ = nullptr;
  }
  // Gone: the open-failed notices, a file's and a folder's.
  Tfrm_messageform* f = window();
  // The nodes stay in the list while their files vanish, so the links still find a node but no
  // target.
  std::filesystem::remove_all(recv_);
  shell_.started.clear();
  f->rhv_view->OnJump(f->rhv_view, 1);
  f->rhv_view->OnJump(f->rhv_view, -1);
  f->rhv_view->OnJump(f->rhv_view, 2);
  EXPECT_TRUE(started().empty());
  // One notice for each of the three jumps: the file's own link says that the file is gone, and
  // the two others say it of the folder.
  EXPECT_EQ(f->notices().size(), 3u);
  if (f->notices().size() == 3) {
    EXPECT_EQ(f->notices()[0].toStdString(), "/cw nofile\n\n");
    EXPECT_EQ(f->notices()[1].toStdString(), "/cw nodir\n\n");
    EXPECT_EQ(f->notices()[2].toStdString(), "/cw nodir\n\n");
  }
  // A sender's name keeps its own meaning.
  f->rhv_view->OnJump(f->rhv_view, 50002);
  EXPECT_EQ(f->notices().size(), 3u);
}

// A received file saved with "Save as" outside the received-files folder: its links (the view's
// jumps, as a click on them) open it and its folder where the user put it. A received file found
// outside that folder without the user's choice still opens nothing.
TEST_F(ChatFileLinks, AFileSavedWhereTheUserChoseOpensThere) {
  Tfrm_messageform* f = window();
  TChatFileNode saved = list_->nodes[1];
  saved.key = 4;
  // The file exists outside the receive folder. chosen_place is the one thing that allows it to be
  // opened from there.
  saved.path = file_of("chosen/big.txt", 5);
  saved.chosen_place = true;
  list_->nodes[4] = saved;
  TChatFileNode stray = saved;
  stray.key = 5;
  // The same path as node 4 and only this flag different, so the refusal below cannot come from
  // the place or from a missing file.
  stray.chosen_place = false;
  list_->nodes[5] = stray;
  shell_.started.clear();
  f->rhv_view->OnJump(f->rhv_view, 4);
  f->rhv_view->OnJump(f->rhv_view, -4);
  EXPECT_EQ(started(),
            (std::vector<std::string>{"xdg-open " + dir_.file("chosen/big.txt"), "xdg-open " + dir_.file("chosen")}));
  EXPECT_TRUE(f->notices().empty());
  shell_.started.clear();
  f->rhv_view->OnJump(f->rhv_view, 5);
  EXPECT_TRUE(started().empty());
  ASSERT_EQ(f->notices().size(), 1u);
  // The file is there, but the user gets the same text as for one that is gone.
  EXPECT_EQ(f->notices()[0].toStdString(), "/cw nofile\n\n");
}

// The file is there but the desktop has no program to open it (no opener could be started): the
// links say that, not that the file or folder is gone.
TEST_F(ChatFileLinks, WithoutAProgramToOpenThemTheLinksSaySoNotThatTheFileIsGone) {
  struct Row {
    const char* what;
    int tag;
    const char* notice;
  } rows[] = {
      {"a received file", 1, "/cw noappfile\n\n"},
      {"a received file's folder", -1, "/cw noappdir\n\n"},
      {"a received folder", 2, "/cw noappdir\n\n"},
      {"an own sent file", 3, "/cw noappfile\n\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_messageform* f = window();
    int tries = 0;
    // Replaces the step that opens a target and reports failure, as if no program could be
    // started. The checks before it still run on the real files.
    f->open_target = [&tries](const QString&, const QString&, bool) {
      ++tries;
      return false;
    };
    f->open_transfer_link_tag(r.tag);
    // One failed attempt is enough: the links must not try again or turn to another target.
    EXPECT_EQ(tries, 1);
    ASSERT_EQ(f->notices().size(), 1u);
    EXPECT_EQ(f->notices()[0].toStdString(), r.notice);
    f->close();
    list_ = nullptr;
  }
}

// The desktop's own opener (xdg-open on the path, started for real) that opens the file and its
// folder: no notice says otherwise. Without an opener on the computer the links say so, once
// each. The file is the one "Save as" put where the user chose.
TEST_F(ChatFileLinks, TheDesktopsOpenerOpeningAFileIsToldAsNoFailure) {
  const std::string bin = dir_.file("desktop-bin");
  const std::string opened = dir_.file("opened.txt");
  std::filesystem::create_directories(bin);
  {
    std::ofstream opener(bin + "/xdg-open");
    opener << "#!/bin/sh\necho \"$1\" >> '" << opened << "'\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  const std::string empty = dir_.file("no-desktop-bin");
  std::filesystem::create_directories(empty);
  const QByteArray path = qgetenv("PATH");
  // PATH belongs to the whole process. The guard puts it back also when an ASSERT leaves the test
  // early.
  const auto put_path_back = qScopeGuard([&] { qputenv("PATH", path); });
  const struct {
    const char* what;
    std::string path;
    size_t lines;  // what the opener wrote
    std::vector<std::string> notices;
  } rows[] = {
      {"the desktop opens them", bin, 2, {}},
      {"no opener on this computer", empty, 0, {"/cw noappfile\n\n", "/cw noappdir\n\n"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::filesystem::remove(opened);
    // PATH holds this one folder only, so an opener installed on the computer cannot be found. The
    // script still runs, since it names /bin/sh in full.
    qputenv("PATH", QByteArray::fromStdString(r.path));
    restore_real_services();
    // The last place is null so that the real shell service just restored stays in use, while
    // screen, clipboard and dialogs are the fixture's own again.
    set_services_for_test(SystemServices{&screen_, nullptr, &clipboard_, &dialogs_, nullptr});
    Tfrm_messageform* f = window();
    TChatFileNode saved = list_->nodes[1];
    saved.key = 4;
    saved.path = file_of("chosen/big.txt", 5);
    saved.chosen_place = true;
    list_->nodes[4] = saved;
    f->rhv_view->OnJump(f->rhv_view, 4);
    f->rhv_view->OnJump(f->rhv_view, -4);
    // Read from the disk anew on each call, because the opener runs on its own and may write after
    // the jump has returned.
    auto lines = [&] {
      std::ifstream in(opened);
      std::vector<std::string> out;
      for (std::string line; std::getline(in, line);) out.push_back(line);
      return out;
    };
    // Waits for the expected number of lines. In the row without an opener that number is 0, so
    // there is no wait.
    ASSERT_TRUE(kv_test::pump_until([&] { return lines().size() >= r.lines; }));
    if (r.lines != 0) EXPECT_EQ(lines(), (std::vector<std::string>{dir_.file("chosen/big.txt"), dir_.file("chosen")}));
    std::vector<std::string> notices;
    for (const QString& n : f->notices()) notices.push_back(n.toStdString());
    EXPECT_EQ(notices, r.notices);
    f->close();
    list_ = nullptr;
  }
  set_services_for_test(SystemServices{&screen_, nullptr, &clipboard_, &dialogs_, &shell_});
}

TEST_F(ChatFileLinks, EverySecondClickOnACardOpensItsFile) {
  Tfrm_messageform* f = window();
  f->show();
  KVM_NODE_RECEIVED.send(f->Handle(), 1);
  int card = -1;
  for (const tag_rich_item& i : f->rhv_view->content.items())
    if (i.name == QStringLiteral("file:1")) card = i.position;
  ASSERT_GE(card, 0);
  QCoreApplication::processEvents();
  f->rhv_view->ensureCursorVisible();
  // Taken after the view has scrolled and its events have been handled, since both can move the
  // card.
  const QRect box = f->rhv_view->content.char_rect(card);
  ASSERT_FALSE(box.isEmpty());
  QWidget* port = f->rhv_view->viewport();
  auto click = [&](QPoint at, Qt::MouseButton button) {
    QMouseEvent press(QEvent::MouseButtonPress, at, port->mapToGlobal(at), button, button, Qt::NoModifier);
    QCoreApplication::sendEvent(port, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, port->mapToGlobal(at), button, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(port, &release);
    QCoreApplication::processEvents();
  };
  const std::string opened = "xdg-open " + recv_ + "/report.pdf";
  shell_.started.clear();
  // The count of opened files is a running total, because the shell's record is not emptied
  // between rows. The rows must therefore keep their order.
  struct Row {
    const char* what;
    bool on_card;
    size_t opened;
  } rows[] = {
      {"the first click selects the card", true, 0},
      {"the second opens the file", true, 1},
      {"a click beside the card does not count", false, 1},
      {"the third click does nothing", true, 1},
      {"the fourth opens it again", true, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The click beside the card is at the same height, two pixels from the right edge, so only the
    // horizontal position tells it from one on the card.
    click(r.on_card ? box.center() : QPoint(port->width() - 2, box.center().y()), Qt::LeftButton);
    EXPECT_EQ(started(), std::vector<std::string>(r.opened, opened));
    if (r.on_card) {
      // A picture takes one character of the document, so a selected card is the range from its
      // position to the next.
      EXPECT_EQ(f->rhv_view->textCursor().selectionStart(), card);
      EXPECT_EQ(f->rhv_view->textCursor().selectionEnd(), card + 1);
    }
  }
  // A right click selects the card alone, without acting on it.
  QTextCursor away(f->rhv_view->document());
  // The cursor is moved to the start first. The selection left by the last left click would
  // otherwise look like the work of the right click.
  away.setPosition(0);
  f->rhv_view->setTextCursor(away);
  click(box.center(), Qt::RightButton);
  EXPECT_EQ(f->rhv_view->textCursor().selectionStart(), card);
  EXPECT_EQ(f->rhv_view->textCursor().selectionEnd(), card + 1);
  EXPECT_EQ(started().size(), 2u);
  f->close();
}

TEST_F(ChatFileLinks, AReceivedProgramIsNeverRun) {
  Tfrm_messageform* f = window();
  const std::string tool = recv_ + "/tool.sh";
  // A script by its ending and by its first line. Apart from that the node is an ordinary received
  // file inside the receive folder, of the kind that opens in the tests above.
  std::ofstream(tool) << "#!/bin/sh\necho hi\n";
  TChatFileNode n = list_->nodes[1];
  n.key = 4;
  n.path = utf8_to_utf16(tool);
  list_->nodes[4] = n;
  f->open_transfer_link(4, 1);
  EXPECT_EQ(started(), std::vector<std::string>{"xdg-open " + recv_}) << "its folder opens instead";
}

// ---- offers and the list emptied ------------------------------------------------------------------------

TEST_F(ChatFiles, OffersMakeTheOffererRecentAndShowTheList) {
  Tfrm_messageform* f = make(0, 2);
  EXPECT_FALSE(f->has_active_transfers());
  // A null record must return before the window asks for its list, which is why list_ is still
  // null after both calls.
  f->add_file_offer(nullptr);
  f->add_offline_offer(nullptr);
  EXPECT_EQ(list_, nullptr) << "nothing without a record";
  auto offer = std::make_unique<tag_file_offer>();
  offer->sender_uid = 2;
  offer->key = 31;
  f->add_file_offer(std::move(offer));
  auto row = std::make_unique<tag_file_data>();
  std::memset(row.get(), 0, sizeof *row);
  row->user_id = 2;
  std::strcpy(row->verify_guid, "{G}");
  f->add_offline_offer(std::move(row));
  ASSERT_NE(list_, nullptr);
  EXPECT_TRUE(f->file_list_shown);
  EXPECT_EQ(list_->calls, (std::vector<std::string>{"recv offer 31", "recv offline {G}"}));
  // The offerer is reported once for each offer, so two offers from user 2 give two entries.
  EXPECT_EQ(recent_, (std::vector<uint32_t>{2, 2}));
  // A default node is not stopped, so it counts as an active transfer until the flag is set below.
  list_->nodes[1] = TChatFileNode{};
  EXPECT_TRUE(f->has_active_transfers());
  list_->nodes[1].stopped = true;
  EXPECT_FALSE(f->has_active_transfers());
}

// The transfer list widens a narrow window to 650; emptied, the window gives back what the list
// took, so a transfer leaves it as large as it was (and as the user sized it meanwhile).
TEST_F(ChatFiles, AnEmptiedListGivesBackTheWidthTheListTook) {
  struct Row {
    const char* what;
    int before;   // the width before the list showed
    int resized;  // the width the user gave it while the list showed (0: none)
    int after;
  } rows[] = {
      {"a 600 window widened for the list is 600 again", 600, 0, 600},
      {"a window wide enough for the list keeps its width", 900, 0, 900},
      {"a window the user widened meanwhile keeps the user's widening", 600, 800, 750},
      {"never below 470", 470, 0, 470},
  };
  // What is given back is the width the list added. 600 grows to 650, so 50 were taken; if the
  // user then makes it 800, 750 remain. 900 needed nothing added and stays, and 470 gets back the
  // whole 180.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_messageform* f = make(0, 2);
    f->show();
    f->resize(r.before, f->height());
    f->show_file_list();
    EXPECT_GE(f->width(), 650);
    // Done while the list is showing, so the new width includes the list's share.
    if (r.resized > 0) f->resize(r.resized, f->height());
    SendMessage(f->Handle(), KVM_TRANSFERS_NONE, 0, 0);
    EXPECT_FALSE(f->file_list_shown);
    EXPECT_FALSE(list_->shown);
    EXPECT_FALSE(f->pbx_rightbg->isVisible());
    EXPECT_EQ(f->width(), r.after);
    // The opposite message shows the list again in the same window, so emptying it once does not
    // end its use.
    SendMessage(f->Handle(), KVM_TRANSFERS_SHOWN, 0, 0);
    EXPECT_TRUE(f->file_list_shown);
    f->close();
    list_ = nullptr;
  }
  // The multi-party window keeps its width and its member panel (the list lives on the file page).
  Tfrm_messageform* multi = make(2);
  multi->show();
  multi->show_file_list();
  // Measured after the list was shown, so the comparison covers only what emptying the list does.
  const int width = multi->width();
  SendMessage(multi->Handle(), KVM_TRANSFERS_NONE, 0, 0);
  EXPECT_FALSE(multi->file_list_shown);
  EXPECT_EQ(multi->width(), width);
  EXPECT_TRUE(multi->pbx_rightbg->isVisible());
}

TEST_F(ChatFiles, TheFilePageLaysOutLabelButtonAndCheckBox) {
  Tfrm_messageform* f = make(2);
  f->show();
  f->pbx_subbutClick(f->pbx_subbut_file);
  EXPECT_EQ(f->lbl_filesremark->pos(), QPoint(12, 24));
  // Placed by the label's real width, 10 pixels after it, because that width depends on the text
  // and the font.
  EXPECT_EQ(f->but_sendgroupfile->x(), 12 + f->lbl_filesremark->width() + 10);
  EXPECT_EQ(f->but_sendgroupfile->y(), 17);
  EXPECT_EQ(f->ckb_shownotify->x(), f->but_sendgroupfile->x() + f->but_sendgroupfile->width() + 30);
  // Centred on the button and then 2 pixels lower. With a button 26 high and a box 16 high that is
  // 17 + 5 + 2 = 24.
  EXPECT_EQ(f->ckb_shownotify->y(), 17 + (f->but_sendgroupfile->height() - f->ckb_shownotify->height()) / 2 + 2);
}

}  // namespace
}  // namespace kv
