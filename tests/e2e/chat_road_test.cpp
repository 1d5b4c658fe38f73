// The chat windows and the message dispatcher of the real client program against the whole
// system of scripts/stack:
//   - a club window asks the kernel for the club's notice (307; the client reaches the kernel
//     through a relay that counts what it sends) and its subtitle line shows the notice once the
//     answer is in (2146), where it showed the club's name before;
//   - the user set away with a prepared reply answers a colleague's message once, as an automatic
//     reply (type 3) with the reply's text; back online she answers nothing, away again she
//     answers the next message once more. The colleague is a headless session of the protocol;
//   - two real clients: the send key chosen in Anna's options dialog is the one her chat window
//     takes, and the one Ben chooses in his chat window is the one his options dialog shows; Anna
//     opens the chat with Ben from her contact tree (each header shows the default photo of the
//     other's sex, each own header that of the own), types and presses Enter; his window shows it once, his reply shows
//     once in hers; Ben set away answers her next message with his automatic reply, which her window shows once; the
//     history window opened from Ben's row shows their lines at its first size; a picture Anna inserts through the
//     picture button goes up as the message's package and Ben's window shows it with the bytes she inserted;
//     the same picture sent again, also after Anna started her program again, shows in every message;
//   - Ben set to open windows on arrival: Anna types a text with an emoticon code, which turns
//     into its picture as she types, and presses Enter; Ben's window opens with her sender line,
//     the text and the picture in place (its pixels in his window's picture); both local stores
//     hold the message (in its stored form), no recipient row waits in the kernel; while Anna
//     types again, Ben's caption tells she is typing;
//   - Ben without a window: each of Anna's messages counts on her row in his tree; his double
//     click opens both and the count goes, a message in the open window counts nothing; closed
//     and opened again, his window shows the conversation so far, each line once;
//   - Anna copies her own line through the view's right-click menu and pastes it through the
//     editor's; in the Lunch club's window Ben's name on his message, followed from the keyboard,
//     opens Anna's conversation with Ben.
//
// The client runs offscreen under the test control; one thread (the test's) besides the relay's;
// the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/message_packets.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/zlib_binder.h"
#include "tests/e2e/dialog_road.h"
#include "tests/e2e/packet_relay.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

using namespace kv::dialog;

const QString kChat = QStringLiteral("Tfrm_messageform");
constexpr uint32_t kHeadSize = 20;  // type, club, sender, receiver, sender's status

const ZlibApi& zlib() {
  static ZlibBinding binding;
  if (!binding.bound()) binding.bind("/nonexistent-program-folder");  // the system's library
  return binding.api();
}

// A chat message as the client's transceiver sends it: the head and the texts (message, time,
// object name), compressed, as the text of the inner packet.
std::string compressed_payload(uint32_t type, uint32_t sender, uint32_t receiver, const std::string& message,
                               uint32_t club = 0) {
  tag_message_head head;
  head.type = type;
  head.club = club;
  head.sender = sender;
  head.recipient = receiver;
  const std::vector<uint8_t> whole = write_message_payload(head, message, "2026-12-14 12:00:00", "");
  const std::string payload(whole.begin(), whole.end());
  std::string packed(payload.size() + 128, '\0');
  unsigned long length = packed.size();
  if (zlib().compress == nullptr ||
      zlib().compress(reinterpret_cast<unsigned char*>(packed.data()), &length,
                      reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 0)
    return {};
  packed.resize(length);
  return packed;
}

// A delivered chat message's head and text.
struct Delivered {
  uint32_t type = 0, sender = 0;
  std::string message;
};
bool read_delivered(const kvstack::Bytes& p, Delivered& out) {
  tag_inner_message inner;
  if (!read_inner_message(p.data(), p.size(), inner)) return false;
  std::string payload(16384, '\0');
  unsigned long size = payload.size();
  if (zlib().uncompress == nullptr ||
      zlib().uncompress(reinterpret_cast<unsigned char*>(payload.data()), &size, inner.packed, inner.packed_length) !=
          0 ||
      size <= kHeadSize)
    return false;
  out.type = load_u32(payload.data());
  out.sender = load_u32(payload.data() + 8);
  out.message.assign(payload.data() + kHeadSize, strnlen(payload.data() + kHeadSize, size - kHeadSize));
  return true;
}

// The chat window's fact (undefined when no chat window shows).
QJsonValue chat_fact(Client& c, const char* name) { return c->fact(kChat, QString::fromUtf8(name)); }

class ChatRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(stack_.up());
    ASSERT_GE(stack_.accounts().size(), 2u);
    // The login server announces the relay while Anna's client signs in, the kernel itself after.
    const std::string ini = stack_.folder() + "/config/svrconfig.ini";
    kernel_port_ = stack_.port("kernelport_run");
    relay_ = std::make_unique<kvstack::PacketRelay>(kernel_port_);
    ASSERT_TRUE(relay_->ok());
    ASSERT_TRUE(profile_write_int(ini, "base", "kernelport_run", relay_->port()));
    ASSERT_TRUE(folder_.isValid());
    anna_ = std::make_unique<Client>(folder_.path(), stack_.port("port_run"));
    ASSERT_TRUE((*anna_)->start()) << (*anna_)->errors().toStdString();
    const bool in = sign_in(*anna_, QString::fromStdString(stack_.accounts()[0].first),
                            QString::fromStdString(stack_.accounts()[0].second));
    ASSERT_TRUE(profile_write_int(ini, "base", "kernelport_run", kernel_port_));
    ASSERT_TRUE(in) << anna_->trail().toStdString();
    ASSERT_GE(relay_->seen(kCmdAttach), 1) << "the client did not come through the relay";
  }
  void TearDown() override {
    if (anna_) (*anna_)->stop();
  }

  Client& anna() { return *anna_; }

  kvstack::Stack stack_;
  int kernel_port_ = 0;
  std::unique_ptr<kvstack::PacketRelay> relay_;
  QTemporaryDir folder_;
  std::unique_ptr<Client> anna_;
};

TEST_F(ChatRoad, AClubWindowAsksForItsNoticeAndShowsItInItsSubtitle) {
  // The notice is set after Anna signed in: her club list knows none, the window has to ask.
  const QString notice = QStringLiteral("Lunch at noon on Fridays – Kantine, 2. Stock");
  ASSERT_TRUE(stack_.sql("UPDATE im_imclub SET publics='" + notice.toStdString() + "' WHERE cid=1;"));
  ASSERT_TRUE(anna()->control().click(kMain, QStringLiteral("pbx_base_3")));
  ASSERT_TRUE(anna()->wait_until([&] { return anna().visible("tvw_clublist"); }));
  int row = -1;
  ASSERT_TRUE(anna()->wait_until([&] {
    const QJsonArray rows = anna()->control().rows(kMain, QStringLiteral("tvw_clublist"));
    for (int i = 0; i < rows.size(); ++i) {
      const QJsonObject r = rows[i].toObject();
      if (r.value(QStringLiteral("level")).toInt() > 0 &&
          (r.value(QStringLiteral("text")).toString().contains(QStringLiteral("Lunch club")) ||
           r.value(QStringLiteral("what")).toString().contains(QStringLiteral("Lunch club"))))
        row = i;
    }
    return row >= 0;
  }));
  const int asked_before = relay_->seen(kCmdClubNotice);
  ASSERT_TRUE(anna()->control().click_row(kMain, QStringLiteral("tvw_clublist"), row, QStringLiteral("double")));
  ASSERT_TRUE(anna()->wait_until([&] { return windows_of(anna(), kChat) == 1; })) << windows_on_show(anna());
  EXPECT_EQ(chat_fact(anna(), "kind").toInt(), 1);
  EXPECT_EQ(chat_fact(anna(), "target").toInt(), 1);
  ASSERT_TRUE(anna()->wait_until([&] { return relay_->seen(kCmdClubNotice) > asked_before; }));
  ASSERT_TRUE(anna()->wait_until([&] { return chat_fact(anna(), "subtitle").toString() == notice; }, 30000))
      << chat_fact(anna(), "subtitle").toString().toStdString();
  anna()->control().shot(kChat, QStringLiteral("road-chat-club-notice.png"));
}

// The rows of a tree, one "level what (expanded, visible)" line each (for a failure's message).
std::string rows_described(Client& c, const QString& tree) {
  std::string out;
  for (const QJsonValue& v : c->control().rows(kMain, tree)) {
    const QJsonObject r = v.toObject();
    out += std::to_string(r.value(QStringLiteral("level")).toInt()) + " " +
           r.value(QStringLiteral("what")).toString().toStdString() +
           (r.value(QStringLiteral("expanded")).toBool() ? " +" : "") +
           (r.value(QStringLiteral("visible")).toBool() ? "" : " hidden") + "\n";
  }
  return out;
}

// Opens the one-to-one chat window with the user whose contact row starts with `name`, in the
// department `dept` (opened first: its rows are made when it opens).
bool open_chat_with(Client& c, const QString& name, const QString& dept) {
  const QString tree = QStringLiteral("tvw_mainlist");
  auto find = [&](const QString& start, QJsonObject* row_data) {
    const QJsonArray rows = c->control().rows(kMain, tree);
    for (int i = 0; i < rows.size(); ++i)
      if (rows[i].toObject().value(QStringLiteral("what")).toString().startsWith(start)) {
        if (row_data != nullptr) *row_data = rows[i].toObject();
        return i;
      }
    return -1;
  };
  QJsonObject d;
  const int dept_row = find(dept + QLatin1Char('('), &d);
  if (dept_row < 0) {
    ADD_FAILURE() << "no department row:\n" << rows_described(c, tree);
    return false;
  }
  if (!d.value(QStringLiteral("expanded")).toBool() && !c->control().click_row(kMain, tree, dept_row)) {
    ADD_FAILURE() << "the department row takes no click:\n" << rows_described(c, tree);
    return false;
  }
  int row = -1;
  QJsonObject u;
  if (!c->wait_until([&] {
        row = find(name + QStringLiteral(" ["), &u);
        return row >= 0 && u.value(QStringLiteral("visible")).toBool();
      })) {
    ADD_FAILURE() << "no row of the user:\n" << rows_described(c, tree);
    return false;
  }
  if (!c->control().click_row(kMain, tree, row, QStringLiteral("double"))) {
    ADD_FAILURE() << "the user's row takes no double click:\n" << rows_described(c, tree);
    return false;
  }
  return c->wait_until([&] { return windows_of(c, kChat) == 1; });
}

// Anna's chat window with Ben opens his information card both ways a user asks for it: "See the
// profile" in the photo's menu and a click on the caption. The window names Ben by his user id,
// which the main window reads as such; the program goes on afterwards.
TEST_F(ChatRoad, SeeTheProfileAndTheCaptionOpenThePeersInformationCard) {
  ASSERT_TRUE(open_chat_with(anna(), QStringLiteral("Ben Carter"), QStringLiteral("Management")))
      << windows_on_show(anna());
  const QString card = QStringLiteral("Tfrm_informationform"), bens_card = QStringLiteral("informationform_2");
  const QString menu = QStringLiteral("ppm_photomenu");
  struct Way {
    const char* what;
    std::function<bool()> ask;
  };
  const Way ways[] = {
      {"See the profile in the photo's menu",
       [&] {
         return anna()->control().click(kChat, QStringLiteral("photo")) && anna()->wait_until([&] {
           return anna()
               ->control()
               .control(menu, QStringLiteral("mmu_viewinformation"))
               .value(QStringLiteral("visible"))
               .toBool();
         }) && anna()->control().click(menu, QStringLiteral("mmu_viewinformation"));
       }},
      {"a click on the caption", [&] { return anna()->control().click(kChat, QStringLiteral("lbl_skintitle")); }},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.what);
    ASSERT_EQ(dialog::windows_of(anna(), card), 0);
    ASSERT_TRUE(w.ask()) << windows_on_show(anna());
    ASSERT_TRUE(anna()->wait_until([&] { return dialog::visible(anna(), bens_card, "edt_name"); }, 30000))
        << windows_on_show(anna());
    EXPECT_EQ(dialog::text(anna(), bens_card, "edt_name"), QStringLiteral("Ben Carter"));
    ASSERT_TRUE(anna()->control().click(bens_card, QStringLiteral("but_ok")));
    ASSERT_TRUE(anna()->wait_until([&] { return dialog::windows_of(anna(), card) == 0; })) << windows_on_show(anna());
    EXPECT_EQ(anna().phase(), 5) << anna().trail().toStdString();
    EXPECT_EQ(windows_of(anna(), kChat), 1) << "the chat window stays";
  }
}

TEST_F(ChatRoad, AnAwayUserAnswersEachMessageOnceWithHerAutomaticReply) {
  const uint32_t anna_uid = 1;
  kvstack::User ben;
  ben.account = stack_.accounts()[1].first;
  ben.password = stack_.accounts()[1].second;
  ASSERT_TRUE(kvstack::sign_in(stack_, ben, kernel_port_));
  // The reply Anna chooses: the first prepared one, copied into her folder at sign-in. It travels
  // behind the font the prepared replies carry, as a typed message travels behind the editor's.
  const std::string shipped = std::string(KORVU_SOURCE_DIR) + "/client/conversation/misc/default/autoreply/";
  std::string expected;
  ASSERT_TRUE(read_file(shipped + "reply01.txt", expected, 4096));
  ASSERT_FALSE(expected.empty());
  const std::string font = profile_get_string(shipped + "reply_font.ini", "font", "reply01", "");
  ASSERT_FALSE(font.empty());
  expected = font + expected;
  // Her window with Ben shows what he sends: the count of its records tells how far she got.
  ASSERT_TRUE(open_chat_with(anna(), QStringLiteral("Ben Carter"), QStringLiteral("Management")))
      << windows_on_show(anna());
  auto shown = [&] { return static_cast<int>(chat_fact(anna(), "received").toArray().size()); };

  auto set_status = [&](const char* item, int status) {
    return anna()->control().click(kMain, QString::fromUtf8(item)) &&
           anna()->wait_until([&] { return anna()->fact(kMain, QStringLiteral("status")).toInt() == status; });
  };
  auto send_to_anna = [&](const std::string& text) {
    const std::string body = compressed_payload(0, ben.uid, anna_uid, text);
    return !body.empty() && ben.session->send_packet(kCmdMessage, kvstack::to_users(ben.uid, {anna_uid}, body));
  };
  // The next live chat message Ben gets; false when none comes in time.
  auto next_message = [&](Delivered& d, int timeout_ms) {
    for (;;) {
      const kvstack::Bytes p = kvstack::packet_of(*ben.session, kCmdMessage, timeout_ms);
      if (p.empty()) return false;
      if (kvstack::delivered_status(p) == 0 && read_delivered(p, d)) return true;
    }
  };

  ASSERT_TRUE(set_status("mmu_x1_away1", 1));
  ASSERT_TRUE(send_to_anna("Are you there?"));
  Delivered first;
  ASSERT_TRUE(next_message(first, 60000)) << "no automatic reply came";
  EXPECT_EQ(first.type, 3u);
  EXPECT_EQ(first.sender, anna_uid);
  EXPECT_EQ(first.message, expected);
  ASSERT_TRUE(anna()->wait_until([&] { return shown() == 1; })) << shown();

  // Back online she answers nothing; away again, the next message gets one reply. Her client
  // handles the messages in order and her replies travel in order: a second reply to the first
  // message, or one to the message she got online, would come before the reply to the last one.
  ASSERT_TRUE(set_status("mmu_x1_online", 0));
  ASSERT_TRUE(send_to_anna("Lunch today?"));
  ASSERT_TRUE(anna()->wait_until([&] { return shown() == 2; }, 60000)) << shown();
  ASSERT_TRUE(set_status("mmu_x1_away1", 1));
  ASSERT_TRUE(send_to_anna("Tomorrow then?"));
  Delivered second;
  ASSERT_TRUE(next_message(second, 60000)) << "no automatic reply to the last message";
  EXPECT_EQ(second.type, 3u);
  EXPECT_EQ(second.message, expected);
  ASSERT_TRUE(anna()->wait_until([&] { return shown() == 3; }, 60000)) << shown();
}

// ---- two real clients ----------------------------------------------------------------------------

const QString kFileDialog = QStringLiteral("QFileDialog");

// What a chat window's view shows, as plain text.
QString view_text(Client& c) { return dialog::text(c, kChat, "rhv_view"); }
// How often the view shows the text.
int times_shown(Client& c, const QString& what) { return static_cast<int>(view_text(c).count(what)); }

// Chooses the send key on the options dialog's keys page ("rbt_opentype1" Enter sends,
// "rbt_opentype2" Ctrl+Enter sends) and closes the dialog with OK; *was gets the one of the two
// the page showed checked when it opened.
bool choose_send_key(Client& c, const char* radio, QString* was) {
  const QString options = QStringLiteral("Tfrm_optionform");
  auto checked = [&](const char* name) {
    return c->control().control(options, QString::fromUtf8(name)).value(QStringLiteral("checked")).toBool();
  };
  auto visible = [&](const char* name) {
    return c->control().control(options, QString::fromUtf8(name)).value(QStringLiteral("visible")).toBool();
  };
  if (!c->control().click(kMain, QStringLiteral("mmu_option")) ||
      !c->wait_until([&] { return windows_of(c, options) == 1; }) ||
      !c->control().click_row(options, QStringLiteral("tvw_funclist"), 1) ||
      !c->wait_until([&] { return visible("rbt_opentype1"); })) {
    ADD_FAILURE() << "no keys page\n" << windows_on_show(c);
    return false;
  }
  *was = checked("rbt_opentype1")   ? QStringLiteral("rbt_opentype1")
         : checked("rbt_opentype2") ? QStringLiteral("rbt_opentype2")
                                    : QString();
  if (!c->control().click(options, QString::fromUtf8(radio)) || !c->wait_until([&] { return checked(radio); })) {
    ADD_FAILURE() << radio << " does not take the click";
    return false;
  }
  return c->control().click(options, QStringLiteral("but_ok")) &&
         c->wait_until([&] { return windows_of(c, options) == 0; });
}

// Whether a chat window's send-key menu item is checked.
bool chat_item_checked(Client& c, const char* item) {
  return c->control().control(kChat, QString::fromUtf8(item)).value(QStringLiteral("checked")).toBool();
}

class ChatBetweenClients : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(stack_.up());
    ASSERT_GE(stack_.accounts().size(), 2u);
    ASSERT_TRUE(anna_dir_.isValid() && ben_dir_.isValid() && files_.isValid());
  }
  void TearDown() override {
    if (ben_) (*ben_)->stop();
    if (anna_) (*anna_)->stop();
  }
  // Starts the client of the account (0 Anna, 1 Ben) and signs it in.
  bool start(std::unique_ptr<Client>& c, QTemporaryDir& dir, size_t account) {
    return start_signed_in(c, dir.path(), stack_.port("port_run"), stack_.accounts()[account]);
  }
  // Types a line into the chat window's editor and presses Enter; true once the editor is empty
  // again (the message went).
  static bool send_line(Client& c, const QString& line) {
    if (!c->control().type(kChat, QStringLiteral("rhv_edit"), line)) return false;
    if (!c->wait_until([&] { return dialog::text(c, kChat, "rhv_edit").contains(line); })) return false;
    // The window refuses a send that follows its last one within a moment ("sending too fast") and
    // keeps the line: the key is pressed again until the line has gone.
    return c->wait_until([&] {
      if (dialog::text(c, kChat, "rhv_edit").trimmed().isEmpty()) return true;
      (void)c->control().key(kChat, QStringLiteral("rhv_edit"), QStringLiteral("Return"));
      return false;
    });
  }

  // Inserts the picture file into the chat window's editor through its picture button and the
  // file dialog that button opens.
  static bool insert_picture(Client& c, const QString& file) {
    if (!c->control().click(kChat, QStringLiteral("but_photo")) ||
        !c->wait_until([&] { return windows_of(c, kFileDialog) == 1; })) {
      ADD_FAILURE() << "no file dialog\n" << windows_on_show(c);
      return false;
    }
    return c->control().type(kFileDialog, QStringLiteral("fileNameEdit"), file) &&
           c->wait_until([&] { return dialog::text(c, kFileDialog, "fileNameEdit") == file; }) &&
           c->control().key(kFileDialog, QStringLiteral("fileNameEdit"), QStringLiteral("Return")) &&
           c->wait_until([&] { return windows_of(c, kFileDialog) == 0; });
  }

  kvstack::Stack stack_;
  QTemporaryDir anna_dir_, ben_dir_, files_;
  std::unique_ptr<Client> anna_, ben_;
};

TEST_F(ChatBetweenClients, MessagesRepliesTheAutomaticReplyAndAPictureShowOnceOnTheOtherSide) {
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  Client& anna = *anna_;
  Client& ben = *ben_;
  // The send key is one option, read the same by the options dialog and the chat windows: Ctrl+Enter
  // sends until a user chooses Enter. Anna chooses Enter in her options dialog before she opens her
  // window; Ben chooses it in his open window's send menu, and his options dialog shows it.
  QString was;
  ASSERT_TRUE(choose_send_key(anna, "rbt_opentype1", &was));
  EXPECT_EQ(was, QStringLiteral("rbt_opentype2")) << "the default: Ctrl+Enter sends";
  // Ben has his window with Anna open; Anna opens hers with Ben from her contact tree.
  ASSERT_TRUE(open_chat_with(ben, QStringLiteral("Anna Berg"), QStringLiteral("Management"))) << windows_on_show(ben);
  EXPECT_TRUE(chat_item_checked(ben, "mmu_type02")) << "the default: Ctrl+Enter sends";
  EXPECT_FALSE(chat_item_checked(ben, "mmu_type01"));
  ASSERT_TRUE(ben->control().click(kChat, QStringLiteral("mmu_type01")));
  ASSERT_TRUE(ben->wait_until([&] { return chat_item_checked(ben, "mmu_type01"); }));
  ASSERT_TRUE(choose_send_key(ben, "rbt_opentype1", &was));
  EXPECT_EQ(was, QStringLiteral("rbt_opentype1")) << "the options dialog reads the chat window's choice";
  ASSERT_TRUE(open_chat_with(anna, QStringLiteral("Ben Carter"), QStringLiteral("Management")))
      << windows_on_show(anna);
  EXPECT_TRUE(chat_item_checked(anna, "mmu_type01")) << "the chat window reads the options dialog's choice";
  EXPECT_FALSE(chat_item_checked(anna, "mmu_type02"));
  // Without photos of their own both show the default photo of their sex (the demo directory's
  // Anna a woman, Ben a man): in their own header and in the other's chat header.
  const auto photo_of = [](Client& c, const QString& window, const char* fact) {
    return c->fact(window, QString::fromUtf8(fact)).toString();
  };
  EXPECT_TRUE(photo_of(anna, kMain, "own_photo").endsWith(QStringLiteral("/misc/default/female.png")))
      << photo_of(anna, kMain, "own_photo").toStdString();
  EXPECT_TRUE(photo_of(ben, kMain, "own_photo").endsWith(QStringLiteral("/misc/default/male.png")))
      << photo_of(ben, kMain, "own_photo").toStdString();
  EXPECT_TRUE(photo_of(anna, kChat, "peer_photo").endsWith(QStringLiteral("/misc/default/male.png")))
      << photo_of(anna, kChat, "peer_photo").toStdString();
  EXPECT_TRUE(photo_of(ben, kChat, "peer_photo").endsWith(QStringLiteral("/misc/default/female.png")))
      << photo_of(ben, kChat, "peer_photo").toStdString();
  EXPECT_EQ(chat_fact(anna, "target").toInt(), 2);
  EXPECT_EQ(chat_fact(ben, "target").toInt(), 1);

  const QString hello = QStringLiteral("Hello Ben, the figures are in");
  ASSERT_TRUE(send_line(anna, hello));
  ASSERT_TRUE(ben->wait_until([&] { return times_shown(ben, hello) >= 1; }, 60000)) << view_text(ben).toStdString();
  EXPECT_EQ(times_shown(anna, hello), 1) << "Anna's own copy";

  const QString reply = QStringLiteral("Thanks Anna, looking now");
  ASSERT_TRUE(send_line(ben, reply));
  ASSERT_TRUE(anna->wait_until([&] { return times_shown(anna, reply) >= 1; }, 60000)) << view_text(anna).toStdString();
  // Ben's window got Anna's message once: his reply went after it.
  EXPECT_EQ(times_shown(ben, hello), 1) << view_text(ben).toStdString();
  EXPECT_EQ(chat_fact(ben, "received").toArray().size(), 1);

  // Ben away: Anna's next message gets his automatic reply, shown once in her window.
  std::string away;
  ASSERT_TRUE(
      read_file(std::string(KORVU_SOURCE_DIR) + "/client/conversation/misc/default/autoreply/reply01.txt", away, 4096));
  const QString automatic = QString::fromStdString(away).trimmed();
  ASSERT_FALSE(automatic.isEmpty());
  auto set_status = [&](Client& c, const char* item, int status) {
    return c->control().click(kMain, QString::fromUtf8(item)) &&
           c->wait_until([&] { return c->fact(kMain, QStringLiteral("status")).toInt() == status; });
  };
  ASSERT_TRUE(set_status(ben, "mmu_x1_away1", 1));
  const QString question = QStringLiteral("Are you still there?");
  ASSERT_TRUE(send_line(anna, question));
  ASSERT_TRUE(anna->wait_until([&] { return times_shown(anna, automatic) >= 1; }, 60000))
      << view_text(anna).toStdString();
  // Back at his desk he writes once more; by the time it shows, a second automatic reply would
  // have come before it.
  ASSERT_TRUE(set_status(ben, "mmu_x1_online", 0));
  const QString back = QStringLiteral("Back at my desk");
  ASSERT_TRUE(send_line(ben, back));
  ASSERT_TRUE(anna->wait_until([&] { return times_shown(anna, back) >= 1; }, 60000)) << view_text(anna).toStdString();
  EXPECT_EQ(times_shown(anna, automatic), 1) << view_text(anna).toStdString();
  EXPECT_EQ(times_shown(ben, question), 1) << view_text(ben).toStdString();
  anna->control().shot(kChat, QStringLiteral("road-chat-anna.png"));

  // The history of Ben, from his row's menu in Anna's contact tree: the window shows the
  // conversation at the size it opens with, before anyone resizes it.
  const QString history = QStringLiteral("Tfrm_historymessageform");
  const int ben_row = shown_user_row(anna, QStringLiteral("Ben Carter"));
  ASSERT_GE(ben_row, 0);
  ASSERT_TRUE(anna->control().click_row(kMain, QStringLiteral("tvw_mainlist"), ben_row));
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_viewtalkhis")));
  ASSERT_TRUE(anna->wait_until([&] { return windows_of(anna, history) == 1; })) << windows_on_show(anna);
  ASSERT_TRUE(anna->wait_until([&] {
    const QString shown_text = dialog::text(anna, history, "rhv_view");
    return shown_text.contains(hello) && shown_text.contains(reply);
  })) << dialog::text(anna, history, "rhv_view").toStdString();
  const QJsonObject pane = anna->control().control(history, QStringLiteral("rhv_view"));
  EXPECT_TRUE(pane.value(QStringLiteral("visible")).toBool());
  EXPECT_GT(pane.value(QStringLiteral("w")).toInt(), 200);
  EXPECT_GT(pane.value(QStringLiteral("h")).toInt(), 200);
  QFile::copy(anna->control().shot(history, QStringLiteral("road-history-first-size.png")),
              Client::shot_folder() + QStringLiteral("/road-history-first-size.png"));
  ASSERT_TRUE(anna->control().close(history));
  ASSERT_TRUE(anna->wait_until([&] { return windows_of(anna, history) == 0; }));

  // A picture through the picture button: the package goes up, Ben's window fetches it and shows
  // the bytes Anna inserted.
  QImage drawn(120, 80, QImage::Format_RGB32);
  drawn.fill(QColor(30, 120, 200));
  for (int x = 0; x < 120; ++x) drawn.setPixelColor(x, x * 80 / 120, QColor(250, 200, 20));
  const QString inserted = files_.path() + QStringLiteral("/chart.png");
  ASSERT_TRUE(drawn.save(inserted, "PNG"));
  ASSERT_TRUE(insert_picture(anna, inserted));
  ASSERT_TRUE(send_line(anna, QStringLiteral("The chart")));
  QString shown;
  ASSERT_TRUE(ben->wait_until(
      [&] {
        const QJsonArray pictures = chat_fact(ben, "pictures").toArray();
        if (pictures.isEmpty()) return false;
        shown = pictures[0].toString();
        return true;
      },
      120000))
      << view_text(ben).toStdString() << "\nAnna:\n"
      << anna->errors().toStdString() << "\nBen:\n"
      << ben->errors().toStdString();
  QFile a(inserted), b(shown);
  ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly)) << shown.toStdString();
  EXPECT_TRUE(a.readAll() == b.readAll()) << "Ben's picture differs from the one Anna inserted";
  EXPECT_EQ(chat_fact(ben, "pictures").toArray().size(), 1);
  ben->control().shot(kChat, QStringLiteral("road-chat-ben-picture.png"));
}

// One picture sent again and again: the second message carries the bytes Ben already holds from
// the first; the third comes after Anna started her program again, so its object has the number
// the first one had. Every message shows the picture in his window, with the bytes Anna inserted;
// none is left a placeholder.
TEST_F(ChatBetweenClients, APictureSentAgainShowsInEveryMessage) {
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  Client& ben = *ben_;
  QString was;
  ASSERT_TRUE(choose_send_key(*anna_, "rbt_opentype1", &was));
  ASSERT_TRUE(open_chat_with(ben, QStringLiteral("Anna Berg"), QStringLiteral("Management"))) << windows_on_show(ben);
  ASSERT_TRUE(open_chat_with(*anna_, QStringLiteral("Ben Carter"), QStringLiteral("Management")))
      << windows_on_show(*anna_);
  QImage drawn(90, 60, QImage::Format_RGB32);
  drawn.fill(QColor(200, 60, 40));
  for (int x = 0; x < 90; ++x) drawn.setPixelColor(x, 59 - x * 60 / 90, QColor(20, 220, 120));
  const QString inserted = files_.path() + QStringLiteral("/twice.png");
  ASSERT_TRUE(drawn.save(inserted, "PNG"));
  QFile source(inserted);
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QByteArray bytes = source.readAll();
  auto pictures = [&] { return chat_fact(ben, "pictures").toArray(); };
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 3) {
      // Anna's program starts again (her picture numbers with it); Ben's window stays open.
      (*anna_)->stop();
      ASSERT_TRUE(start(anna_, anna_dir_, 0));
      ASSERT_TRUE(open_chat_with(*anna_, QStringLiteral("Ben Carter"), QStringLiteral("Management")))
          << windows_on_show(*anna_);
    }
    Client& sender = *anna_;
    ASSERT_TRUE(insert_picture(sender, inserted));
    const QString line = QStringLiteral("The same chart, take %1").arg(round);
    ASSERT_TRUE(send_line(sender, line));
    ASSERT_TRUE(ben->wait_until([&] { return times_shown(ben, line) == 1 && pictures().size() == round; }, 120000))
        << view_text(ben).toStdString() << "\npictures " << pictures().size() << "\nAnna:\n"
        << sender->errors().toStdString() << "\nBen:\n"
        << ben->errors().toStdString();
  }
  QStringList shown;
  for (const QJsonValue& p : pictures()) {
    QFile f(p.toString());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << p.toString().toStdString();
    EXPECT_TRUE(f.readAll() == bytes) << "a shown picture differs from the one Anna inserted";
    shown << p.toString();
  }
  // The view shows those three (beside the icons of Anna's going offline and online), and no
  // placeholder.
  QStringList in_view;
  for (const QJsonValue& v : chat_fact(ben, "view_pictures").toArray()) {
    const QString file = v.toObject().value(QStringLiteral("file")).toString();
    EXPECT_FALSE(file.endsWith(QStringLiteral("/misc/emotions/default/96.gif"))) << "a placeholder stays";
    in_view << file;
  }
  EXPECT_EQ(shown.size(), 3);
  EXPECT_EQ(shown.removeDuplicates(), 0);
  for (const QString& file : shown) EXPECT_TRUE(in_view.contains(file)) << file.toStdString();
  ben->control().shot(kChat, QStringLiteral("road-chat-ben-picture-again.png"));
}

// The title of the visible window of a class ("" without one).
QString title_of(Client& c, const QString& cls) {
  for (const QJsonValue& w : c->control().windows()) {
    const QJsonObject o = w.toObject();
    if (o.value(QStringLiteral("class")).toString() == cls && o.value(QStringLiteral("visible")).toBool())
      return o.value(QStringLiteral("title")).toString();
  }
  return {};
}

// The rows of the user's local message table holding `part`, each "sendid|recvid|type|message"
// (sqlite3 reading the file the client keeps open; the message as stored, byte for byte).
std::string stored_rows(Client& c, const std::string& part) {
  QDirIterator it(c->data_home(), {QStringLiteral("msg.db")}, QDir::Files, QDirIterator::Subdirectories);
  if (!it.hasNext()) return {};
  const std::string store = it.next().toStdString();
  std::string rows;
  int code = -1;
  if (part.find('\'') != std::string::npos ||
      !run_program(
          {"sqlite3", "-readonly", store,
           "SELECT sendid || '|' || recvid || '|' || type || '|' || message FROM immsg WHERE instr(message, '" + part +
               "') > 0;"},
          &rows, {}, 10000, code) ||
      code != 0)
    return {};
  return rows;
}

// Turns an option box on through the options dialog and closes it with OK.
bool turn_on_option(Client& c, const char* box) {
  const QString options = QStringLiteral("Tfrm_optionform");
  const QString name = QString::fromUtf8(box);
  auto checked = [&] { return c->control().control(options, name).value(QStringLiteral("checked")).toBool(); };
  if (!c->control().click(kMain, QStringLiteral("mmu_option")) ||
      !c->wait_until([&] { return windows_of(c, options) == 1; })) {
    ADD_FAILURE() << windows_on_show(c);
    return false;
  }
  if (!checked() && (!c->control().click(options, name) || !c->wait_until(checked))) {
    ADD_FAILURE() << box << " does not turn on";
    return false;
  }
  return c->control().click(options, QStringLiteral("but_ok")) &&
         c->wait_until([&] { return windows_of(c, options) == 0; });
}

// Whether the picture stands in the shot at (x, y): every opaque pixel of it the same.
bool picture_at(const QImage& shot, const QImage& picture, int x, int y) {
  int opaque = 0;
  for (int py = 0; py < picture.height(); ++py)
    for (int px = 0; px < picture.width(); ++px) {
      const QRgb p = picture.pixel(px, py);
      if (qAlpha(p) != 255) continue;
      ++opaque;
      if (!shot.valid(x + px, y + py) || (shot.pixel(x + px, y + py) & 0xffffff) != (p & 0xffffff)) return false;
    }
  return opaque > 0;
}

TEST_F(ChatBetweenClients, AnEmoticonTypedShowsAsItsPictureOnTheOtherSideAndTheMessageIsStoredOnBoth) {
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  Client& anna = *anna_;
  Client& ben = *ben_;
  // Ben opens windows on arrival, Anna's editor turns codes into pictures (their options); Anna
  // opens her window with Ben from her contact tree.
  ASSERT_TRUE(turn_on_option(ben, "ckb_autopopup"));
  ASSERT_TRUE(turn_on_option(anna, "ckb_autoemotion"));
  QString was;
  ASSERT_TRUE(choose_send_key(anna, "rbt_opentype1", &was));
  ASSERT_TRUE(open_chat_with(anna, QStringLiteral("Ben Carter"), QStringLiteral("Management")))
      << windows_on_show(anna);
  ASSERT_EQ(windows_of(ben, kChat), 0);

  // "/dm" is the first emoticon of the default set: its picture takes the code's place as the
  // last character of the code is typed, and the text goes on after it.
  const QString picture_char(QChar::ObjectReplacementCharacter);
  ASSERT_TRUE(anna->control().type(kChat, QStringLiteral("rhv_edit"), QStringLiteral("Anna's figures /dm")));
  ASSERT_TRUE(anna->wait_until([&] {
    return dialog::text(anna, kChat, "rhv_edit") == QStringLiteral("Anna's figures ") + picture_char;
  })) << dialog::text(anna, kChat, "rhv_edit").toStdString();
  ASSERT_TRUE(anna->control().type(kChat, QStringLiteral("rhv_edit"), QStringLiteral(" are in")));
  const QString typed = QStringLiteral("Anna's figures ") + picture_char + QStringLiteral(" are in");
  ASSERT_TRUE(anna->wait_until([&] { return dialog::text(anna, kChat, "rhv_edit") == typed; }))
      << dialog::text(anna, kChat, "rhv_edit").toStdString();
  ASSERT_TRUE(anna->control().key(kChat, QStringLiteral("rhv_edit"), QStringLiteral("Return")));
  ASSERT_TRUE(anna->wait_until([&] { return dialog::text(anna, kChat, "rhv_edit").trimmed().isEmpty(); }));

  // Ben's window opens on arrival: Anna's sender line, then the text with the picture.
  ASSERT_TRUE(ben->wait_until([&] { return windows_of(ben, kChat) == 1 && times_shown(ben, typed) == 1; }, 60000))
      << windows_on_show(ben) << view_text(ben).toStdString();
  EXPECT_EQ(chat_fact(ben, "target").toInt(), 1);
  const QStringList lines = view_text(ben).split(QLatin1Char('\n'));
  const qsizetype body = lines.indexOf(typed);
  ASSERT_GT(body, 0) << view_text(ben).toStdString();
  EXPECT_TRUE(lines[body - 1].contains(QStringLiteral("Anna Berg"))) << view_text(ben).toStdString();
  const QJsonArray pictures = chat_fact(ben, "view_pictures").toArray();
  ASSERT_EQ(pictures.size(), 1) << view_text(ben).toStdString();
  const QJsonObject pic = pictures[0].toObject();
  const QString file = pic.value(QStringLiteral("file")).toString();
  EXPECT_TRUE(file.endsWith(QStringLiteral("/emotions/default/0.gif"))) << file.toStdString();
  const QImage emoticon = QImage(file).convertToFormat(QImage::Format_ARGB32);
  ASSERT_FALSE(emoticon.isNull()) << file.toStdString();
  EXPECT_EQ(pic.value(QStringLiteral("w")).toInt(), emoticon.width());
  EXPECT_EQ(pic.value(QStringLiteral("h")).toInt(), emoticon.height());
  // His window's picture has the emoticon's pixels where the view says it stands: at its left
  // edge, somewhere on its line (the picture sits on the text's baseline).
  const QImage shot(ben->control().shot(kChat, QStringLiteral("road-chat-ben-emoticon.png")));
  ASSERT_FALSE(shot.isNull());
  const int x = pic.value(QStringLiteral("x")).toInt(), top = pic.value(QStringLiteral("line_y")).toInt();
  bool found = false;
  for (int y = top; !found && y + emoticon.height() <= top + pic.value(QStringLiteral("line_h")).toInt(); ++y)
    for (int dx = -2; !found && dx <= 2; ++dx) found = picture_at(shot, emoticon, x + dx, y);
  EXPECT_TRUE(found) << "no emoticon at x " << x << " on the line from y " << top;

  // Both stores hold it, with the quote in its stored form (0x16) and the code in the text; the
  // kernel keeps no recipient row for Ben once he has it.
  std::string annas, bens;
  ASSERT_TRUE(anna->wait_until([&] { return !(annas = stored_rows(anna, "figures")).empty(); })) << "Anna's store";
  ASSERT_TRUE(ben->wait_until([&] { return !(bens = stored_rows(ben, "figures")).empty(); })) << "Ben's store";
  EXPECT_EQ(std::count(annas.begin(), annas.end(), '\n'), 1) << annas;
  EXPECT_EQ(std::count(bens.begin(), bens.end(), '\n'), 1) << bens;
  EXPECT_EQ(annas.rfind("1|2|0|", 0), 0u) << annas;
  EXPECT_NE(annas.find("Anna\x16s figures /dm are in"), std::string::npos) << annas;
  EXPECT_EQ(annas.find('\''), std::string::npos) << annas;
  EXPECT_EQ(bens.rfind("1|2|0|", 0), 0u) << bens;
  EXPECT_NE(bens.find("Anna\x16s figures /dm are in"), std::string::npos) << bens;
  std::string waiting;
  EXPECT_TRUE(ben->wait_until([&] {
    return stack_.sql("SELECT COUNT(*) FROM im_immesser WHERE rid = 2;", &waiting) && waiting == "0\n";
  })) << waiting;

  // Anna types again: Ben's caption tells she is typing (a notice after her first change, which
  // shows for two cycles; each further character may send the next one).
  const QString typing = language_text("messageform", "inputing");
  ASSERT_FALSE(typing.isEmpty());
  bool told = false;
  for (int i = 0; i < 5 && !told; ++i) {
    ASSERT_TRUE(anna->control().type(kChat, QStringLiteral("rhv_edit"), QStringLiteral("one moment")));
    told = ben->wait_until([&] { return title_of(ben, kChat).contains(typing); }, 10000);
  }
  EXPECT_TRUE(told) << title_of(ben, kChat).toStdString();
  EXPECT_TRUE(title_of(ben, kChat).startsWith(QStringLiteral("Anna Berg"))) << title_of(ben, kChat).toStdString();
}

// ---- the edit menu and the club window's name links --------------------------------------------

// The visible windows of a class, as the test control lists them.
std::vector<QJsonObject> windows_of_class(Client& c, const QString& cls) {
  std::vector<QJsonObject> out;
  for (const QJsonValue& w : c->control().windows()) {
    const QJsonObject o = w.toObject();
    if (o.value(QStringLiteral("class")).toString() == cls && o.value(QStringLiteral("visible")).toBool())
      out.push_back(o);
  }
  return out;
}

// A right click on the control, then a click on the edit menu's item once the menu shows.
bool edit_menu(Client& c, const char* control, const char* item) {
  const QString menu = QStringLiteral("ppm_editmenu");
  if (!c->control().click(kChat, QString::fromUtf8(control), QStringLiteral("right"))) return false;
  if (!c->wait_until([&] {
        return c->control().control(menu, QString::fromUtf8(item)).value(QStringLiteral("enabled")).toBool();
      }))
    return false;
  return c->control().click(menu, QString::fromUtf8(item));
}

// Anna's own line in her conversation with Ben: a right click in the view, "Select all", a right
// click, "Copy"; a right click in the editor, "Paste": the line stands in the editor.
TEST_F(ChatBetweenClients, ALineCopiedFromTheViewsMenuIsPastedByTheEditorsMenu) {
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  Client& anna = *anna_;
  QString was;
  ASSERT_TRUE(choose_send_key(anna, "rbt_opentype1", &was));
  ASSERT_TRUE(open_chat_with(anna, QStringLiteral("Ben Carter"), QStringLiteral("Management")))
      << windows_on_show(anna);
  const QString line = QStringLiteral("Quarterly figures attached");
  ASSERT_TRUE(send_line(anna, line));
  ASSERT_TRUE(anna->wait_until([&] { return times_shown(anna, line) == 1; })) << view_text(anna).toStdString();
  ASSERT_TRUE(edit_menu(anna, "rhv_view", "mmu_selectall"));
  ASSERT_TRUE(edit_menu(anna, "rhv_view", "mmu_copy"));
  ASSERT_TRUE(edit_menu(anna, "rhv_edit", "mmu_pase"));
  ASSERT_TRUE(anna->wait_until([&] { return dialog::text(anna, kChat, "rhv_edit").contains(line); }))
      << dialog::text(anna, kChat, "rhv_edit").toStdString();
  anna->control().shot(kChat, QStringLiteral("road-chat-pasted.png"));
}

// The contact row of the user in the main tree as the road test reads it ("" without one).
QString contact_row(Client& c, const QString& name) {
  for (const TreeRow& r : tree_rows(c))
    if (r.what.startsWith(name + QStringLiteral(" ["))) return r.what;
  return {};
}

// Ben has no window with Anna: each of her messages counts on her row; his double click on the
// row opens the conversation with both, and the count goes; a message that arrives in the open
// window counts nothing. Closed and opened again, the window shows the conversation so far above
// a line, each line once.
TEST_F(ChatBetweenClients, TheUnreadCountGoesOnceReadAndAReopenedWindowShowsTheConversationSoFar) {
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  Client& anna = *anna_;
  Client& ben = *ben_;
  QString was;
  ASSERT_TRUE(choose_send_key(anna, "rbt_opentype1", &was));
  ASSERT_TRUE(choose_send_key(ben, "rbt_opentype1", &was));
  const QString name = QStringLiteral("Anna Berg");
  ASSERT_GE(shown_user_row(ben, name), 0);
  ASSERT_TRUE(ben->wait_until([&] { return contact_row(ben, name) == name + QStringLiteral(" [0]"); }))
      << contact_row(ben, name).toStdString();
  ASSERT_TRUE(open_chat_with(anna, QStringLiteral("Ben Carter"), QStringLiteral("Management")))
      << windows_on_show(anna);
  const QString first = QStringLiteral("Are the minutes ready?"), second = QStringLiteral("They are due at ten");
  ASSERT_TRUE(send_line(anna, first));
  ASSERT_TRUE(ben->wait_until([&] { return contact_row(ben, name).endsWith(QStringLiteral(" (1)")); }, 60000))
      << contact_row(ben, name).toStdString();
  ASSERT_TRUE(send_line(anna, second));
  ASSERT_TRUE(ben->wait_until([&] { return contact_row(ben, name).endsWith(QStringLiteral(" (2)")); }, 60000))
      << contact_row(ben, name).toStdString();
  EXPECT_EQ(windows_of(ben, kChat), 0);

  ASSERT_TRUE(open_chat_with(ben, name, QStringLiteral("Management"))) << windows_on_show(ben);
  ASSERT_TRUE(ben->wait_until([&] { return times_shown(ben, first) == 1 && times_shown(ben, second) == 1; }))
      << view_text(ben).toStdString();
  ASSERT_TRUE(ben->wait_until([&] { return contact_row(ben, name) == name + QStringLiteral(" [0]"); }))
      << "the count stays once read: " << contact_row(ben, name).toStdString();
  const QString third = QStringLiteral("Thanks, reading them now");
  ASSERT_TRUE(send_line(ben, third));
  const QString fourth = QStringLiteral("Page two has the budget");
  ASSERT_TRUE(send_line(anna, fourth));
  ASSERT_TRUE(ben->wait_until([&] { return times_shown(ben, fourth) == 1; }, 60000)) << view_text(ben).toStdString();
  EXPECT_EQ(contact_row(ben, name), name + QStringLiteral(" [0]")) << "a message read in the open window";

  // Closed and opened again from the row: the conversation so far, in order, each line once.
  ASSERT_TRUE(ben->control().close(kChat));
  ASSERT_TRUE(ben->wait_until([&] { return windows_of(ben, kChat) == 0; }));
  ASSERT_TRUE(open_chat_with(ben, name, QStringLiteral("Management"))) << windows_on_show(ben);
  ASSERT_TRUE(ben->wait_until([&] { return times_shown(ben, fourth) == 1; })) << view_text(ben).toStdString();
  const QString shown = view_text(ben);
  int at = -1;
  for (const QString& line : {first, second, third, fourth}) {
    EXPECT_EQ(shown.count(line), 1) << line.toStdString() << "\n" << shown.toStdString();
    const int next = static_cast<int>(shown.indexOf(line));
    EXPECT_GT(next, at) << line.toStdString() << " out of order:\n" << shown.toStdString();
    at = next;
  }
  EXPECT_EQ(contact_row(ben, name), name + QStringLiteral(" [0]"));
  ben->control().shot(kChat, QStringLiteral("road-chat-reopened.png"));
}

// Both in the Lunch club's window: Ben writes; in Anna's window his name is a link, which she
// follows from the keyboard (Tab to it, Return): her conversation with Ben opens.
TEST_F(ChatBetweenClients, AClubMembersNameOpensTheConversationWithHim) {
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  Client& anna = *anna_;
  Client& ben = *ben_;
  auto open_club = [&](Client& c) {
    if (!c->control().click(kMain, QStringLiteral("pbx_base_3")) ||
        !c->wait_until([&] { return c.visible("tvw_clublist"); }))
      return false;
    int row = -1;
    if (!c->wait_until([&] {
          const QJsonArray rows = c->control().rows(kMain, QStringLiteral("tvw_clublist"));
          for (int i = 0; i < rows.size(); ++i) {
            const QJsonObject r = rows[i].toObject();
            if (r.value(QStringLiteral("level")).toInt() > 0 &&
                (r.value(QStringLiteral("text")).toString().contains(QStringLiteral("Lunch club")) ||
                 r.value(QStringLiteral("what")).toString().contains(QStringLiteral("Lunch club"))))
              row = i;
          }
          return row >= 0;
        }))
      return false;
    return c->control().click_row(kMain, QStringLiteral("tvw_clublist"), row, QStringLiteral("double")) &&
           c->wait_until([&] { return windows_of(c, kChat) == 1; });
  };
  QString was;
  ASSERT_TRUE(choose_send_key(ben, "rbt_opentype1", &was));
  ASSERT_TRUE(open_club(ben)) << windows_on_show(ben);
  ASSERT_TRUE(open_club(anna)) << windows_on_show(anna);
  const QString line = QStringLiteral("Pizza at noon?");
  ASSERT_TRUE(send_line(ben, line));
  ASSERT_TRUE(anna->wait_until([&] { return times_shown(anna, line) == 1; }, 60000)) << view_text(anna).toStdString();
  ASSERT_TRUE(anna->control().key(kChat, QStringLiteral("rhv_view"), QStringLiteral("Tab")));
  ASSERT_TRUE(anna->control().key(kChat, QStringLiteral("rhv_view"), QStringLiteral("Return")));
  ASSERT_TRUE(anna->wait_until([&] { return windows_of_class(anna, kChat).size() == 2; })) << windows_on_show(anna);
  bool with_ben = false;
  for (const QJsonObject& w : windows_of_class(anna, kChat))
    with_ben = with_ben || w.value(QStringLiteral("title")).toString().startsWith(QStringLiteral("Ben Carter"));
  EXPECT_TRUE(with_ben) << windows_on_show(anna);
}

// ---- the stored messages at sign-in ---------------------------------------------------------------

// The corner pop-ups on show.
int popups_shown(Client& c) { return static_cast<int>(windows_of_class(c, QStringLiteral("Tfrm_tooltipform")).size()); }

// Anna has message pop-ups on. While she is away, Ben, Clara and David (sessions of the protocol)
// write her ten messages each; when she signs in, the kernel hands her the thirty stored messages
// as one batch, which raises no pop-up (a pop-up per message would show one per sender at least,
// the queue keeping one per sender). A message Eva writes then, live, raises its pop-up: the
// option is on and the test sees pop-ups.
TEST_F(ChatBetweenClients, ThirtyStoredMessagesAtSignInRaiseNoPopUpWhereALiveOneDoes) {
  const uint32_t anna_uid = 1;
  std::vector<kvstack::User> senders(3);
  for (size_t i = 0; i < senders.size(); ++i) {
    senders[i].account = stack_.accounts()[i + 1].first;
    senders[i].password = stack_.accounts()[i + 1].second;
    ASSERT_TRUE(kvstack::sign_in(stack_, senders[i], stack_.port("kernelport_run"))) << senders[i].account;
  }
  for (int n = 0; n < 10; ++n)
    for (kvstack::User& u : senders) {
      const std::string body =
          compressed_payload(0, u.uid, anna_uid, "stored note " + std::to_string(n) + " from " + u.account);
      ASSERT_FALSE(body.empty());
      ASSERT_TRUE(u.session->send_packet(kCmdMessage, kvstack::to_users(u.uid, {anna_uid}, body)));
    }
  for (kvstack::User& u : senders) ASSERT_TRUE(kvstack::sync(*u.session));
  std::string waiting;
  ASSERT_TRUE(kvtest::eventually([&] {
    return stack_.sql("SELECT COUNT(*) FROM im_immesser WHERE rid = 1;", &waiting) && waiting == "30\n";
  })) << "the kernel keeps the thirty for Anna: "
      << waiting;

  anna_ = std::make_unique<Client>(anna_dir_.path(), stack_.port("port_run"));
  Client& anna = *anna_;
  ASSERT_TRUE(write_user_options(anna, anna_uid, "[normal]\r\nckb_msgtooltipform=1\r\n"));
  ASSERT_TRUE(anna->start()) << anna->errors().toStdString();
  int most = 0;
  auto watch = [&](const std::function<bool()>& done, int timeout_ms) {
    return anna->wait_until(
        [&] {
          most = std::max(most, popups_shown(anna));
          return done();
        },
        timeout_ms);
  };
  ASSERT_TRUE(watch([&] { return anna.phase() == 1; }, 60000));
  ASSERT_TRUE(anna.type_credentials(QString::fromStdString(stack_.accounts()[0].first),
                                    QString::fromStdString(stack_.accounts()[0].second)));
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("but_login")));
  ASSERT_TRUE(watch([&] { return anna.phase() == 5; }, 180000)) << anna.trail().toStdString();
  std::string rows;
  ASSERT_TRUE(watch(
      [&] {
        rows = stored_rows(anna, "stored note");
        return std::count(rows.begin(), rows.end(), '\n') == 30;
      },
      120000))
      << rows;
  EXPECT_EQ(most, 0) << "the stored batch raised pop-ups";

  // Live, a message of Eva, who wrote nothing before, raises its pop-up; a pop-up of the batch
  // would have been on show with it.
  kvstack::User eva;
  eva.account = stack_.accounts()[4].first;
  eva.password = stack_.accounts()[4].second;
  ASSERT_TRUE(kvstack::sign_in(stack_, eva, stack_.port("kernelport_run")));
  const std::string body = compressed_payload(0, eva.uid, anna_uid, "a live note from eva");
  ASSERT_TRUE(eva.session->send_packet(kCmdMessage, kvstack::to_users(eva.uid, {anna_uid}, body)));
  // `most` is read the moment watch counts the pop-ups: a pop-up that shows between two counts
  // must not end the wait with `most` still 0.
  ASSERT_TRUE(watch([&] { return most >= 1; }, 60000)) << "no pop-up for a live message; pop-ups seen before: " << most;
  anna->control().shot(kMain, QStringLiteral("road-offline-batch.png"));
  EXPECT_EQ(most, 1) << "the live message's pop-up alone";
}

// While Anna is away, Ben, Clara and David write her a thousand messages each. She signs in and
// signs out while the kernel hands her the 3,000 stored messages: every message the kernel no
// longer holds (it was told it is stored) is in her store, and when she signs in again she ends
// with each of the 3,000 in her store once and none left with the kernel.
TEST_F(ChatBetweenClients, ASignOutInTheMiddleOfThreeThousandStoredMessagesLosesNone) {
  const uint32_t anna_uid = 1;
  constexpr int kEach = 1000, kAll = 3 * kEach;
  std::vector<kvstack::User> senders(3);
  for (size_t i = 0; i < senders.size(); ++i) {
    senders[i].account = stack_.accounts()[i + 1].first;
    senders[i].password = stack_.accounts()[i + 1].second;
    ASSERT_TRUE(kvstack::sign_in(stack_, senders[i], stack_.port("kernelport_run"))) << senders[i].account;
  }
  for (int n = 0; n < kEach; ++n) {
    for (kvstack::User& u : senders) {
      const std::string body =
          compressed_payload(0, u.uid, anna_uid, "batch note " + std::to_string(n) + " from " + u.account + ".");
      ASSERT_FALSE(body.empty());
      ASSERT_TRUE(u.session->send_packet(kCmdMessage, kvstack::to_users(u.uid, {anna_uid}, body)));
    }
    if (n % 100 == 99) {
      for (kvstack::User& u : senders) {
        ASSERT_TRUE(kvstack::sync(*u.session));
      }
    }
  }
  for (kvstack::User& u : senders) ASSERT_TRUE(kvstack::sync(*u.session));
  const auto kernel_holds = [&] {
    std::string count;
    return stack_.sql("SELECT COUNT(*) FROM im_immesser WHERE rid = 1;", &count) ? std::atoi(count.c_str()) : -1;
  };
  ASSERT_TRUE(kvtest::eventually([&] { return kernel_holds() == kAll; }, 120000)) << kernel_holds();
  anna_ = std::make_unique<Client>(anna_dir_.path(), stack_.port("port_run"));
  Client& anna = *anna_;
  ASSERT_TRUE(anna->start()) << anna->errors().toStdString();
  // The rows of Anna's store of the batch, and whether one is there twice.
  const auto store_rows = [&](bool& twice) {
    const std::string rows = stored_rows(anna, "batch note");
    std::set<std::string> lines;
    std::istringstream in(rows);
    twice = false;
    for (std::string line; std::getline(in, line);) twice = !lines.insert(line).second || twice;
    return static_cast<int>(lines.size());
  };
  const auto sign_in_now = [&] {
    ASSERT_TRUE(anna->wait_until([&] { return anna.phase() == 1; }, 60000));
    ASSERT_TRUE(anna.type_credentials(QString::fromStdString(stack_.accounts()[0].first),
                                      QString::fromStdString(stack_.accounts()[0].second)));
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("but_login")));
    ASSERT_TRUE(anna->wait_until([&] { return anna.phase() == 5; }, 180000)) << anna.trail().toStdString();
  };
  sign_in_now();
  if (HasFatalFailure()) return;
  bool twice = false;
  ASSERT_TRUE(anna->wait_until([&] { return store_rows(twice) >= kAll / 10; }, 120000));
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_logout")));
  ASSERT_TRUE(anna->wait_until([&] { return anna.phase() == 1; }, 60000)) << anna.trail().toStdString();
  // Signed out: what the kernel dropped is in the store.
  int held = -1;
  ASSERT_TRUE(kvtest::eventually([&] { return (held = kernel_holds()) >= 0; }));
  const int stored = store_rows(twice);
  EXPECT_FALSE(twice);
  EXPECT_GT(held, 0) << "the sign-out came after the whole batch";
  EXPECT_GE(stored, kAll - held) << "acknowledged without being stored: " << kAll - held - stored;

  sign_in_now();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(anna->wait_until([&] { return store_rows(twice) == kAll && kernel_holds() == 0; }, 240000))
      << "stored " << store_rows(twice) << ", with the kernel " << kernel_holds();
  EXPECT_FALSE(twice) << "a message stored twice";
}

// Anna silences the Lunch club (its row's message mode "silent") and opens its window; a club
// message Ben (a session of the protocol) writes then shows in that open window, once.
TEST_F(ChatBetweenClients, ASilentClubsMessageShowsInItsOpenWindow) {
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  Client& anna = *anna_;
  kvstack::User ben;
  ben.account = stack_.accounts()[1].first;
  ben.password = stack_.accounts()[1].second;
  ASSERT_TRUE(kvstack::sign_in(stack_, ben, stack_.port("kernelport_run")));
  const QString tree = QStringLiteral("tvw_clublist");
  const int row = shown_club_row(anna, QStringLiteral("Lunch club"));
  ASSERT_GE(row, 0) << "no row of the Lunch club";
  ASSERT_TRUE(anna->control().click_row(kMain, tree, row));
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_recvnoflash")));
  ASSERT_TRUE(anna->wait_until([&] {
    return anna->control().control(kMain, QStringLiteral("mmu_recvnoflash")).value(QStringLiteral("checked")).toBool();
  })) << "the club is not silenced";
  ASSERT_TRUE(anna->control().click_row(kMain, tree, row, QStringLiteral("double")));
  ASSERT_TRUE(anna->wait_until([&] { return windows_of(anna, kChat) == 1; })) << windows_on_show(anna);
  ASSERT_EQ(chat_fact(anna, "kind").toInt(), 1);

  const std::string line = "Soup of the day: lentils";
  const std::string body = compressed_payload(1, ben.uid, 0, line, 1);
  ASSERT_FALSE(body.empty());
  ASSERT_TRUE(ben.session->send_packet(kCmdMessage, kvstack::to_club(ben.uid, 1, body)));
  ASSERT_TRUE(anna->wait_until([&] { return times_shown(anna, QString::fromStdString(line)) >= 1; }, 60000))
      << view_text(anna).toStdString();
  EXPECT_EQ(times_shown(anna, QString::fromStdString(line)), 1) << view_text(anna).toStdString();
}

// Ben has the Book club's window open; Ida, its owner (a session of the protocol), removes him
// from the club (302): his open window is told and closes.
TEST_F(ChatBetweenClients, AMemberRemovedFromAClubHasItsOpenWindowClosed) {
  ASSERT_GE(stack_.accounts().size(), 9u);
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  Client& ben = *ben_;
  kvstack::User ida;
  ida.account = stack_.accounts()[8].first;
  ida.password = stack_.accounts()[8].second;
  ASSERT_TRUE(kvstack::sign_in(stack_, ida, stack_.port("kernelport_run")));
  const QString tree = QStringLiteral("tvw_clublist");
  const int row = shown_club_row(ben, QStringLiteral("Book club"));
  ASSERT_GE(row, 0) << "no row of the Book club";
  ASSERT_TRUE(ben->control().click_row(kMain, tree, row, QStringLiteral("double")));
  ASSERT_TRUE(ben->wait_until([&] { return windows_of(ben, kChat) == 1; })) << windows_on_show(ben);
  ASSERT_EQ(chat_fact(ben, "target").toInt(), 2);

  // 302: the club (2) and the member leaving (Ben, 2), then a byte passed on.
  kvstack::Bytes removal(13, 0);
  store_u32(removal.data() + 4, 2);
  store_u32(removal.data() + 8, 2);
  ASSERT_TRUE(ida.session->send_packet(kCmdClubLeave, removal));
  ASSERT_TRUE(ben->wait_until([&] { return windows_of(ben, kChat) == 0; }, 60000))
      << "the open club window was not told; " << windows_on_show(ben);
  std::string left;
  EXPECT_TRUE(kvtest::eventually([&] {
    return stack_.sql("SELECT COUNT(*) FROM im_imclubuser WHERE cid = 2 AND uid = 2;", &left) && left == "0\n";
  })) << left;
}

}  // namespace
}  // namespace kv
