// The real client program on the road against the whole system of scripts/stack: one korvu
// with its own per-user folders, preset to reach the stack's login server, driven through the
// test control, and what the road tests read of it (the main window's boxes, its trees' rows, a
// message box on show).
//
// One thread (the test's); each Client ends its program when it goes.
#pragma once
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/platform/test_control_client.h"
#include "platform/profile.h"
#include "testkit/program_folder.h"
#include "tests/e2e/installation.h"

namespace kv {

inline const QString kMain = QStringLiteral("Tfrm_korvu_mainform");

inline QCoreApplication* app() {
  static int argc = 1;
  static char arg0[] = "road_test";
  static char* argv[] = {arg0, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  return QCoreApplication::instance();
}

// A text of the English language file the client shows (section and key as the client names them).
inline QString language_text(const char* section, const char* key) {
  const std::string file = std::string(KORVU_SOURCE_DIR) + "/client/foundation/lang/1033/base.ini";
  return QString::fromStdString(profile_get_string(file, section, key, ""));
}

// The client program of the installation the test's stack laid out; a tree that lacks a part of
// the client's program folder fails the test.
inline QString installed_client() {
  const std::string folder = kvstack::installation_folder();
  EXPECT_FALSE(folder.empty()) << "no stack laid out an installation";
  const std::string missing = kvstack::missing_program_part(folder);
  EXPECT_TRUE(missing.empty()) << "the installation " << folder << " lacks " << missing;
  return QString::fromStdString(folder + "/bin/korvu");
}

// One client program with its per-user folder preset to reach the login server of the stack;
// with `source` (a loopback address such as 127.0.0.2) every connection it makes leaves from that
// address (the network settings' bind address), so the servers tell the clients apart by address.
class Client {
 public:
  Client(const QString& folder, int login_port, const QString& source = QString())
      : client_(installed_client(), folder) {
    const QString users = client_.data_home() + QStringLiteral("/Korvu/users");
    QDir().mkpath(users);
    QFile settings(users + QStringLiteral("/setting.ini"));
    if (!settings.exists() && settings.open(QIODevice::WriteOnly)) {
      settings.write(QStringLiteral("[baseconfig]\r\nlanguagedir=1033\r\nskindir=default\r\n[server_addr_info]"
                                    "\r\nserveraddr=127.0.0.1\r\nserverport=%1\r\n")
                         .arg(login_port)
                         .toUtf8());
      if (!source.isEmpty()) settings.write(QStringLiteral("bind_ip=%1\r\n").arg(source).toUtf8());
      settings.close();
    }
  }
  ControlledClient& operator*() { return client_; }
  ControlledClient* operator->() { return &client_; }

  int phase() { return client_.fact(kMain, QStringLiteral("phase")).toInt(); }
  QString trail() { return client_.fact(kMain, QStringLiteral("phase_trail")).toString(); }
  bool wait_phase(int wanted, int timeout_ms = 60000) {
    return client_.wait_until([&] { return phase() == wanted; }, timeout_ms);
  }
  QString box(const char* name) {
    return client_.control().control(kMain, QString::fromUtf8(name)).value(QStringLiteral("text")).toString();
  }
  bool visible(const char* name) {
    return client_.control().control(kMain, QString::fromUtf8(name)).value(QStringLiteral("visible")).toBool();
  }
  bool checked(const char* name) {
    return client_.control().control(kMain, QString::fromUtf8(name)).value(QStringLiteral("checked")).toBool();
  }
  // The number of characters in a box (a password box tells only that).
  int length_of(const char* name) {
    const QJsonObject c = client_.control().control(kMain, QString::fromUtf8(name));
    return c.contains(QStringLiteral("length")) ? c.value(QStringLiteral("length")).toInt()
                                                : static_cast<int>(c.value(QStringLiteral("text")).toString().size());
  }
  // Empties a box the way a user does: End, then Backspace for every character.
  bool clear(const char* name) {
    const QString box = QString::fromUtf8(name);
    const int n = length_of(name);
    if (n == 0) return true;
    if (!client_.control().key(kMain, box, QStringLiteral("End"))) return false;
    for (int i = 0; i < n; ++i)
      if (!client_.control().key(kMain, box, QStringLiteral("Backspace"))) return false;
    return client_.wait_until([&] { return length_of(name) == 0; });
  }
  // Types into the account and password boxes, both emptied first.
  bool type_credentials(const QString& account, const QString& password) {
    ControlledClient& c = client_;
    if (!clear("rve_account") || !clear("edt_password")) return false;
    if (!account.isEmpty() && !c.control().type(kMain, QStringLiteral("rve_account"), account)) return false;
    if (!c.wait_until([&] { return box("rve_account") == account; })) return false;
    if (!password.isEmpty() && !c.control().type(kMain, QStringLiteral("edt_password"), password)) return false;
    return c.wait_until([&] { return length_of("edt_password") == password.size(); });
  }
  // The window's picture, checked to be a real picture of the window's size.
  QImage shot(const QString& name) {
    const QString path = client_.control().shot(kMain, name);
    const QImage image(path);
    EXPECT_FALSE(image.isNull()) << name.toStdString();
    if (!path.isEmpty()) QFile::copy(path, shot_folder() + QStringLiteral("/") + name);
    return image;
  }
  // Where the pictures are kept for a look after the run (the build's var/road-shots/).
  static QString shot_folder() {
    const QString dir = QString::fromStdString(kvtest::build_dir()) + QStringLiteral("/road-shots");
    QDir().mkpath(dir);
    return dir;
  }

 private:
  ControlledClient client_;
};

// One row of a tree control as the test control reports it.
struct TreeRow {
  QString what;
  int level;
  bool expanded = false;
};
inline std::vector<TreeRow> tree_rows(Client& c) {
  std::vector<TreeRow> out;
  const QJsonArray rows = c->control().rows(kMain, QStringLiteral("tvw_mainlist"));
  for (const QJsonValue& v : rows) {
    const QJsonObject o = v.toObject();
    out.push_back({o.value(QStringLiteral("what")).toString(), o.value(QStringLiteral("level")).toInt(),
                   o.value(QStringLiteral("expanded")).toBool()});
  }
  return out;
}
// The status shown in a user's row ("name [status]"), -1 when the name has no row.
inline int status_in_tree(Client& c, const QString& name) {
  for (const TreeRow& r : tree_rows(c))
    if (r.what.startsWith(name + QStringLiteral(" ["))) return r.what.mid(name.size() + 2, 1).toInt();
  return -1;
}
inline bool sign_in(Client& c, const QString& account, const QString& password) {
  if (!c.wait_phase(1) || !c.type_credentials(account, password)) return false;
  if (!c->control().click(kMain, QStringLiteral("but_login"))) return false;
  // A loaded machine with several stacks and sanitizers takes its time over the list downloads.
  return c.wait_phase(5, 180000);
}
// Makes and starts the client of an account in the folder, with the extra environment variables,
// and signs it in; a failure is reported with the program's errors or the sign-in trail.
inline bool start_signed_in(std::unique_ptr<Client>& c, const QString& folder, int login_port,
                            const std::pair<std::string, std::string>& account,
                            const std::vector<std::pair<QString, QString>>& environment = {}) {
  c = std::make_unique<Client>(folder, login_port);
  for (const auto& [name, value] : environment) (*c)->environment().insert(name, value);
  if (!(*c)->start()) {
    ADD_FAILURE() << (*c)->errors().toStdString();
    return false;
  }
  const bool in = sign_in(*c, QString::fromStdString(account.first), QString::fromStdString(account.second));
  if (!in) ADD_FAILURE() << c->trail().toStdString();
  return in;
}
// The program's windows on show, one "class kind title: text" line each (for a failure's message).
inline std::string windows_on_show(Client& c) {
  std::string out;
  for (const QJsonValue& w : c->control().windows()) {
    const QJsonObject o = w.toObject();
    if (!o.value(QStringLiteral("visible")).toBool()) continue;
    out +=
        (o.value(QStringLiteral("class")).toString() + QLatin1Char(' ') + o.value(QStringLiteral("kind")).toString() +
         QLatin1Char(' ') + o.value(QStringLiteral("title")).toString() + QStringLiteral(": ") +
         o.value(QStringLiteral("text")).toString())
            .toStdString() +
        "\n";
  }
  return out;
}

// The message box on show, when there is one (its description in *box).
inline bool message_box_shown(Client& c, QJsonObject* box = nullptr) {
  for (const QJsonValue& w : c->control().windows()) {
    const QJsonObject o = w.toObject();
    if (o.value(QStringLiteral("kind")).toString() == QStringLiteral("message_box") &&
        o.value(QStringLiteral("visible")).toBool()) {
      if (box != nullptr) *box = o;
      return true;
    }
  }
  return false;
}

// Waits for a message box, expects its text, answers it with `button` and waits until it goes.
inline bool answer_message_box(Client& c, const QString& text, const QString& button) {
  QJsonObject box;
  if (!c->wait_until([&] { return message_box_shown(c, &box); })) return false;
  EXPECT_EQ(box.value(QStringLiteral("text")).toString(), text);
  if (!c->control().click(QStringLiteral("QMessageBox"), button)) return false;
  return c->wait_until([&] { return !message_box_shown(c); });
}

// Writes the per-user options ("uconfig.ini") of user `uid` before the first sign-in.
inline bool write_user_options(Client& c, uint32_t uid, const char* ini) {
  const QString dir = c->data_home() + QStringLiteral("/Korvu/users/%1").arg(uid);
  QDir().mkpath(dir);
  QFile options(dir + QStringLiteral("/uconfig.ini"));
  return options.open(QIODevice::WriteOnly) && options.write(ini) == static_cast<qint64>(std::strlen(ini));
}

// The rows of a tree of the main window as "level:description" lines.
inline QStringList described(Client& c, const QString& tree) {
  QStringList out;
  for (const QJsonValue& v : c->control().rows(kMain, tree)) {
    const QJsonObject o = v.toObject();
    out << QStringLiteral("%1:%2")
               .arg(o.value(QStringLiteral("level")).toInt())
               .arg(o.value(QStringLiteral("what")).toString());
  }
  return out;
}

// The index of a club's row in the club tree, shown with a click on the club tab as a user does;
// -1 when no row names the club within the wait.
inline int shown_club_row(Client& c, const QString& club) {
  const QString tree = QStringLiteral("tvw_clublist");
  if (!c->control().click(kMain, QStringLiteral("pbx_base_3"))) return -1;
  if (!c->wait_until([&] { return c.visible("tvw_clublist"); })) return -1;
  int row = -1;
  c->wait_until([&] {
    const QJsonArray rows = c->control().rows(kMain, tree);
    for (int i = 0; i < rows.size(); ++i) {
      const QJsonObject r = rows[i].toObject();
      if (r.value(QStringLiteral("level")).toInt() > 0 && (r.value(QStringLiteral("text")).toString().contains(club) ||
                                                           r.value(QStringLiteral("what")).toString().contains(club)))
        row = i;
    }
    return row >= 0;
  });
  return row;
}

// The index of a user's row in the contact tree once it is shown: the departments above a
// collapsed row are opened with a click each, as a user does. -1 when the user has no row.
inline int shown_user_row(Client& c, const QString& name) {
  const QString tree = QStringLiteral("tvw_mainlist");
  for (int attempt = 0; attempt < 8; ++attempt) {
    const QJsonArray rows = c->control().rows(kMain, tree);
    int at = -1;
    for (int i = 0; i < rows.size() && at < 0; ++i)
      if (rows[i].toObject().value(QStringLiteral("what")).toString().startsWith(name + QStringLiteral(" ["))) at = i;
    if (at < 0) return -1;
    if (rows[at].toObject().value(QStringLiteral("visible")).toBool()) return at;
    // The outermost collapsed department above the row.
    int level = rows[at].toObject().value(QStringLiteral("level")).toInt(), open = -1;
    for (int i = at - 1; i >= 0 && level > 0; --i) {
      const QJsonObject o = rows[i].toObject();
      if (o.value(QStringLiteral("level")).toInt() >= level) continue;
      level = o.value(QStringLiteral("level")).toInt();
      if (!o.value(QStringLiteral("expanded")).toBool()) open = i;
    }
    if (open < 0 || !c->control().click_row(kMain, tree, open)) return -1;
    c->wait_until(
        [&] { return c->control().rows(kMain, tree)[open].toObject().value(QStringLiteral("expanded")).toBool(); });
  }
  return -1;
}

}  // namespace kv
