// Group files sent from the real client program against the whole system of scripts/stack: Anna
// (the demo's first account, the Lunch club's owner) opens the club's window from her club tree;
// its file button opens the multi-party window on its file page with the club's members ticked;
// "only online" leaves the three colleagues signed in (Ben, Clara and David, headless sessions of
// the protocol). A file chosen through the group-file button waits until the page's Send starts
// its upload; a second one starts from its node's own button. Each colleague's session gets the
// kernel's notice of each file (1006) exactly once; Anna's client, the sender, is offered neither
// back.
//
// The client runs offscreen under the test control; one thread (the test's); the stack's watchdog
// stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/document_packets.h"
#include "platform/zlib_binder.h"
#include "tests/e2e/transfer_road.h"

namespace kv {
namespace {

using namespace kv::transfer_road;

const ZlibApi& zlib() {
  static ZlibBinding binding;
  if (!binding.bound()) binding.bind("/nonexistent-program-folder");  // the system's library
  return binding.api();
}

// The inflated body of a delivered group-file notice (1006: status, stored id, packed body).
std::string notice_body(const kvstack::Bytes& p) {
  tag_document_fields document;
  if (!read_document(p.data(), p.size(), document)) return {};
  std::string body(8192, '\0');
  unsigned long size = body.size();
  if (zlib().uncompress == nullptr ||
      zlib().uncompress(reinterpret_cast<unsigned char*>(body.data()), &size, document.packed.data(),
                        static_cast<unsigned long>(document.packed.size())) != 0)
    return {};
  body.resize(size);
  return body;
}

// Reads the session's packets until a notice of the file `name` came (true), counting by file
// name every notice on the way in *seen; then a status round trip, so that a copy right behind
// it is counted too.
bool notices_until(kvstack::User& u, const std::string& name, std::map<std::string, int>* seen,
                   const std::vector<std::string>& names, int timeout_ms) {
  auto count = [&](const kvstack::Bytes& p) {
    if (kvstack::command_of(p) != kCmdDocument) return false;
    const std::string body = notice_body(p);
    bool wanted = false;
    for (const std::string& n : names)
      if (body.find(n) != std::string::npos) {
        ++(*seen)[n];
        wanted = wanted || n == name;
      }
    return wanted;
  };
  bool got = false;
  for (int waited = 0; !got && waited < timeout_ms; waited += 1000) {
    const kvstack::Bytes p = kvstack::read_packet(*u.session, 1000);
    if (!p.empty()) got = count(p);
  }
  if (!got || !u.session->send_packet(kCmdStatus)) return false;
  for (;;) {
    const kvstack::Bytes p = kvstack::read_packet(*u.session, 10000);
    if (p.empty()) return false;
    if (kvstack::command_of(p) == kCmdStatus) return true;
    count(p);
  }
}

// The visible chat windows' titles.
std::vector<QString> chat_titles(Client& c) {
  std::vector<QString> out;
  for (const QJsonValue& w : c->control().windows()) {
    const QJsonObject o = w.toObject();
    if (o.value(QStringLiteral("class")).toString() == kChat && o.value(QStringLiteral("visible")).toBool())
      out.push_back(o.value(QStringLiteral("title")).toString());
  }
  return out;
}

TEST(GroupSendRoad, AGroupFileReachesTheThreeOnlineColleaguesOnceFromSendAndFromItsNode) {
  Pair pair;
  ASSERT_TRUE(pair.ready());
  kvstack::Stack& stack = pair.stack_;
  ASSERT_GE(stack.accounts().size(), 4u);
  ASSERT_TRUE(pair.start(pair.anna_, pair.anna_dir_, 0));
  Client& anna = *pair.anna_;

  // Ben, Clara and David come online as sessions of the protocol; Anna's tree shows them online.
  std::vector<kvstack::User> colleagues(3);
  const char* names[] = {"Ben Carter", "Clara Diaz", "David Evans"};
  for (size_t i = 0; i < colleagues.size(); ++i) {
    colleagues[i].account = stack.accounts()[i + 1].first;
    colleagues[i].password = stack.accounts()[i + 1].second;
    ASSERT_TRUE(kvstack::sign_in(stack, colleagues[i], stack.port("kernelport_run"))) << names[i];
    // The session sets its presence to online (15: the user at 4, the state at 8 of the body).
    kvstack::Bytes online(83, 0);
    store_u32(online.data() + 4, colleagues[i].uid);
    ASSERT_TRUE(colleagues[i].session->send_packet(kCmdStateChange, online));
  }
  for (const char* name : names)
    ASSERT_TRUE(anna->wait_until(
        [&] {
          const int status = status_in_tree(anna, QString::fromUtf8(name));
          return status >= 0 && status < 3;
        },
        60000))
        << name << " not online in Anna's tree";

  // The Lunch club's window from the club tree, then its file button: the multi-party window.
  const int row = shown_club_row(anna, QStringLiteral("Lunch club"));
  ASSERT_GE(row, 0) << "no row of the Lunch club";
  ASSERT_TRUE(anna->control().click_row(kMain, QStringLiteral("tvw_clublist"), row, QStringLiteral("double")));
  ASSERT_TRUE(anna->wait_until([&] { return windows_of(anna, kChat) == 1; })) << windows_on_show(anna);
  const QString club = chat_titles(anna).front();
  ASSERT_TRUE(anna->control().click(club, QStringLiteral("tbt_sendfile")));
  ASSERT_TRUE(anna->wait_until([&] { return windows_of(anna, kChat) == 2; })) << windows_on_show(anna);
  ASSERT_TRUE(anna->control().close(club));
  ASSERT_TRUE(anna->wait_until([&] { return windows_of(anna, kChat) == 1; })) << windows_on_show(anna);
  ASSERT_EQ(anna->fact(kChat, QStringLiteral("kind")).toInt(), 2) << "the multi-party window";
  ASSERT_TRUE(visible(anna, kChat, "but_sendgroupfile")) << "its file page";
  ASSERT_TRUE(anna->control().click(kChat, QStringLiteral("ckb_onlyonline")));
  ASSERT_TRUE(
      anna->wait_until([&] { return of(anna, kChat, "ckb_onlyonline").value(QStringLiteral("checked")).toBool(); }));

  const std::vector<std::string> files = {"lunch menu.pdf", "seating plan.pdf"};
  std::vector<QString> paths;
  for (const std::string& f : files) {
    paths.push_back(make_file(pair.files_.path(), QString::fromStdString(f), 30000));
    ASSERT_FALSE(paths.back().isEmpty());
  }
  std::vector<std::map<std::string, int>> seen(colleagues.size());

  // The first file waits until Send starts it.
  ASSERT_TRUE(anna->control().click(kChat, QStringLiteral("but_sendgroupfile")));
  ASSERT_TRUE(pick_path(anna, paths[0]));
  QJsonObject node;
  ASSERT_TRUE(anna->wait_until([&] { return !(node = node_named(anna, QString::fromStdString(files[0]))).isEmpty(); }))
      << nodes_described(anna);
  EXPECT_FALSE(node.value(QStringLiteral("started")).toBool()) << "it waits for Send";
  ASSERT_TRUE(anna->control().click(kChat, QStringLiteral("but_sendmsg")));
  for (size_t i = 0; i < colleagues.size(); ++i)
    ASSERT_TRUE(notices_until(colleagues[i], files[0], &seen[i], files, 120000))
        << names[i] << " got no notice of " << files[0] << "; " << nodes_described(anna);

  // The second starts from its node's own button.
  ASSERT_TRUE(anna->control().click(kChat, QStringLiteral("but_sendgroupfile")));
  ASSERT_TRUE(pick_path(anna, paths[1]));
  ASSERT_TRUE(anna->wait_until([&] { return !(node = node_named(anna, QString::fromStdString(files[1]))).isEmpty(); }))
      << nodes_described(anna);
  EXPECT_FALSE(node.value(QStringLiteral("started")).toBool());
  const QString button = node.value(QStringLiteral("offline_button")).toString();
  ASSERT_FALSE(button.isEmpty()) << nodes_described(anna);
  ASSERT_TRUE(anna->control().click(kChat, button));
  for (size_t i = 0; i < colleagues.size(); ++i) {
    ASSERT_TRUE(notices_until(colleagues[i], files[1], &seen[i], files, 120000))
        << names[i] << " got no notice of " << files[1] << "; " << nodes_described(anna);
    for (const std::string& f : files) EXPECT_EQ(seen[i][f], 1) << names[i] << " and " << f;
  }

  // The sender: her two sending nodes, no receiving one, and no other chat window offering them.
  int sending = 0;
  for (const QJsonValue& v : nodes_of(anna)) {
    EXPECT_TRUE(v.toObject().value(QStringLiteral("sender")).toBool()) << nodes_described(anna);
    ++sending;
  }
  EXPECT_EQ(sending, 2) << nodes_described(anna);
  EXPECT_EQ(windows_of(anna, kChat), 1) << windows_on_show(anna);
  anna->control().shot(kChat, QStringLiteral("road-group-files-sent.png"));
}

}  // namespace
}  // namespace kv
