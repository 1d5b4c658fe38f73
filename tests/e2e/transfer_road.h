// Two real client programs against the whole system of scripts/stack, sending files through
// their chat windows: Anna (the demo's first account) sends, Ben (the second) receives. What
// the road test and the transfer benchmark share: the files they make and compare, what they
// read of the chat windows' transfer lists and notices, and the user's steps (the contact
// menu's "Send files", the file dialog, the nodes' buttons).
//
// One thread (the caller's); the clients end their programs when they go.
#pragma once
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "tests/e2e/dialog_road.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv::transfer_road {

using namespace kv::dialog;

inline const QString kChat = QStringLiteral("Tfrm_messageform");
inline const QString kFileDialog = QStringLiteral("QFileDialog");

// A file of `size` bytes that differ along the file (a shifted or cut copy would not match).
inline QString make_file(const QString& folder, const QString& name, qint64 size) {
  const QString path = folder + QLatin1Char('/') + name;
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {};
  QByteArray block(1 << 16, '\0');
  uint32_t x = 2463534242u;
  for (qint64 done = 0; done < size;) {
    for (char& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    const qint64 n = std::min<qint64>(block.size(), size - done);
    if (f.write(block.constData(), n) != n) return {};
    done += n;
  }
  return path;
}

inline QByteArray contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Where a file of that name and size lies under the client's per-user folders ("" when nowhere).
inline QString received_file(Client& c, const QString& name, qint64 size) {
  QDirIterator it(c->data_home(), QStringList{name}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (QFileInfo(path).size() == size) return path;
  }
  return {};
}

inline QJsonArray nodes_of(Client& c) { return c->fact(kChat, QStringLiteral("nodes")).toArray(); }
inline QJsonArray notices_of(Client& c) { return c->fact(kChat, QStringLiteral("notices")).toArray(); }
inline QString status_of(Client& c) {
  const QJsonArray all = notices_of(c);
  return all.isEmpty() ? QString() : all.last().toString();
}

// True when a notice of the chat window holds the language text's part before its first field.
inline bool has_notice(Client& c, const QString& text, const QString& also = QString()) {
  const QString head = text.section(QStringLiteral("%s"), 0, 0).trimmed();
  for (const QJsonValue& v : notices_of(c))
    if (v.toString().contains(head) && (also.isEmpty() || v.toString().contains(also))) return true;
  return false;
}

// Picks a path in the toolkit's file dialog the way a user does: typed into the name box.
inline bool pick_path(Client& c, const QString& path) {
  if (!c->wait_until([&] { return windows_of(c, kFileDialog) == 1; })) return false;
  if (!c->control().type(kFileDialog, QStringLiteral("fileNameEdit"), path)) return false;
  if (!c->wait_until([&] { return text(c, kFileDialog, "fileNameEdit") == path; })) return false;
  return c->control().key(kFileDialog, QStringLiteral("fileNameEdit"), QStringLiteral("Return")) &&
         c->wait_until([&] { return windows_of(c, kFileDialog) == 0; });
}

// The node of the transfer window whose file has that name (empty when none).
inline QJsonObject node_named(Client& c, const QString& name) {
  for (const QJsonValue& v : nodes_of(c))
    if (v.toObject().value(QStringLiteral("name")).toString() == name) return v.toObject();
  return {};
}

inline std::string nodes_described(Client& c) {
  return QJsonDocument(nodes_of(c)).toJson(QJsonDocument::Compact).toStdString() +
         " status: " + status_of(c).toStdString();
}

// The stack, the two clients' folders and the clients once started.
class Pair {
 public:
  Pair() { app(); }
  ~Pair() {
    if (ben_) (*ben_)->stop();
    if (anna_) (*anna_)->stop();
  }
  bool ready() const {
    return stack_.up() && stack_.accounts().size() >= 2 && anna_dir_.isValid() && ben_dir_.isValid() &&
           files_.isValid();
  }

  // Starts the client of the account (0 Anna, 1 Ben) and signs it in; with refuse_direct its
  // transfer listener closes every connection (no colleague reaches it directly).
  bool start(std::unique_ptr<Client>& c, QTemporaryDir& dir, size_t account, bool refuse_direct = false) {
    std::vector<std::pair<QString, QString>> environment;
    if (refuse_direct) environment.emplace_back(QStringLiteral("KORVU_TEST_REFUSE_DIRECT"), QStringLiteral("1"));
    return start_signed_in(c, dir.path(), stack_.port("port_run"), stack_.accounts()[account], environment);
  }

  // Anna's chat window with Ben, from "Send files" of his row; the file dialog it opens is left
  // open for the first file.
  bool open_window_for_ben() {
    Client& a = *anna_;
    const QString tree = QStringLiteral("tvw_mainlist");
    auto find = [&](const QString& start, QJsonObject* data) {
      const QJsonArray rows = a->control().rows(kMain, tree);
      for (int i = 0; i < rows.size(); ++i)
        if (rows[i].toObject().value(QStringLiteral("what")).toString().startsWith(start)) {
          if (data != nullptr) *data = rows[i].toObject();
          return i;
        }
      return -1;
    };
    QJsonObject dept;
    int row = -1;
    if (!a->wait_until([&] { return (row = find(QStringLiteral("Management("), &dept)) >= 0; })) {
      ADD_FAILURE() << "no department row";
      return false;
    }
    if (!dept.value(QStringLiteral("expanded")).toBool() && !a->control().click_row(kMain, tree, row)) return false;
    QJsonObject ben;
    if (!a->wait_until([&] {
          row = find(QStringLiteral("Ben Carter ["), &ben);
          return row >= 0 && ben.value(QStringLiteral("visible")).toBool();
        })) {
      ADD_FAILURE() << "no row of Ben";
      return false;
    }
    if (!a->control().click_row(kMain, tree, row)) return false;
    if (!a->wait_until([&] { return enabled(a, kMain, "mmu_sendfiles"); })) return false;
    dialog_open_ = a->control().click(kMain, QStringLiteral("mmu_sendfiles")) &&
                   a->wait_until([&] { return windows_of(a, kChat) == 1 && windows_of(a, kFileDialog) == 1; });
    return dialog_open_;
  }

  // Anna sends a file (the dialog "Send files" opened, else the chat window's file menu) or a
  // folder (its folder menu) to Ben; her list gains its node.
  bool anna_sends(const QString& path, bool folder = false) {
    Client& a = *anna_;
    const int before = static_cast<int>(nodes_of(a).size());
    if (!dialog_open_ && !a->control().click(kChat, QString::fromUtf8(folder ? "mmu_senddir" : "mmu_sendfile")))
      return false;
    dialog_open_ = false;
    return pick_path(a, path) && a->wait_until([&] { return nodes_of(a).size() == before + 1; });
  }

  // The transfer settings (config/filesetting.ini) changed by `change` and read again by the
  // kernel and the login server (reload 3 through the kernel's monitor port; the kernel tells the
  // signed-in clients the new limits).
  bool reload_file_settings(const std::function<bool(const std::string& ini)>& change) {
    const std::string ini = stack_.folder() + "/config/filesetting.ini";
    if (!change(ini)) return false;
    kvtest::Client monitor(stack_.port("kernelport_run"));
    if (!monitor.connected() || !monitor.send_packet(kCmdMonitorAttach) ||
        kvstack::packet_of(monitor, kCmdMonitorAttach, 10000).empty())
      return false;
    const kvstack::Bytes reload = kvstack::reload_body(3);
    return monitor.send_packet(kCmdReload, reload) && kvstack::sync(monitor);
  }

  // Anna switches her offer of that file to the server.
  bool anna_switches_to_server(const QString& name) {
    const QJsonObject mine = node_named(*anna_, name);
    return (*anna_)->control().click(kChat, mine.value(QStringLiteral("offline_button")).toString());
  }

  // Ben's node of the file, once his window shows it.
  QJsonObject ben_gets(const QString& name, int timeout_ms = 60000) {
    QJsonObject node;
    (*ben_)->wait_until([&] { return !(node = node_named(*ben_, name)).isEmpty(); }, timeout_ms);
    return node;
  }

  kvstack::Stack stack_;
  bool dialog_open_ = false;
  QTemporaryDir anna_dir_, ben_dir_, files_;
  std::unique_ptr<Client> anna_, ben_;
};

}  // namespace kv::transfer_road
