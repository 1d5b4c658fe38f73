// What the road tests of the client's dialogs read and do in any window of a real korvu (a
// control's text, whether it shows or takes input, the message box on show and its answer, a box
// emptied and typed into), and the stack's self-registration switched on or off the way an
// administrator does it (the settings, then the reload through the kernel).
//
// Free functions on the test's thread.
#pragma once
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <string>

#include "framework/account_packets.h"
#include "framework/commands.h"
#include "platform/profile.h"
#include "testkit/eventually.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv::dialog {

inline QJsonObject of(Client& c, const QString& window, const char* name) {
  return c->control().control(window, QString::fromUtf8(name));
}
inline QString text(Client& c, const QString& window, const char* name) {
  return of(c, window, name).value(QStringLiteral("text")).toString();
}
inline bool visible(Client& c, const QString& window, const char* name) {
  return of(c, window, name).value(QStringLiteral("visible")).toBool();
}
inline bool enabled(Client& c, const QString& window, const char* name) {
  return of(c, window, name).value(QStringLiteral("enabled")).toBool();
}
// The visible windows of a class.
inline int windows_of(Client& c, const QString& cls) {
  int n = 0;
  for (const QJsonValue& w : c->control().windows())
    if (w.toObject().value(QStringLiteral("class")).toString() == cls &&
        w.toObject().value(QStringLiteral("visible")).toBool())
      ++n;
  return n;
}
// The text of the message box on show ("" without one).
inline QString box_text(Client& c) {
  QJsonObject box;
  return message_box_shown(c, &box) ? box.value(QStringLiteral("text")).toString() : QString();
}
// Waits for the box with that text and answers it with OK.
inline bool answer_box(Client& c, const QString& wanted, int timeout_ms = 20000) {
  if (!c->wait_until([&] { return box_text(c) == wanted; }, timeout_ms)) {
    ADD_FAILURE() << "box shown: " << box_text(c).toStdString() << " wanted: " << wanted.toStdString();
    return false;
  }
  return c->control().click(QStringLiteral("QMessageBox"), QStringLiteral("OK")) &&
         c->wait_until([&] { return box_text(c).isEmpty(); });
}
// The number of characters in a box (a password box tells only that).
inline int length_of(Client& c, const QString& window, const char* name) {
  const QJsonObject o = of(c, window, name);
  return o.contains(QStringLiteral("length")) ? o.value(QStringLiteral("length")).toInt()
                                              : static_cast<int>(o.value(QStringLiteral("text")).toString().size());
}
// Empties a box the way a user does (End, then Backspace for every character), then types into
// it; waits until it holds that many characters.
inline bool retype(Client& c, const QString& window, const char* name, const QString& typed) {
  const QString box = QString::fromUtf8(name);
  const int n = length_of(c, window, name);
  if (n > 0 && !c->control().key(window, box, QStringLiteral("End"))) return false;
  for (int i = 0; i < n; ++i)
    if (!c->control().key(window, box, QStringLiteral("Backspace"))) return false;
  if (!c->wait_until([&] { return length_of(c, window, name) == 0; })) return false;
  if (!typed.isEmpty() && !c->control().type(window, box, typed)) return false;
  return c->wait_until([&] { return length_of(c, window, name) == typed.size(); });
}
// The row of a tree whose text is `wanted` (-1 when none).
inline int row_of(Client& c, const QString& window, const char* tree, const QString& wanted) {
  const QJsonArray rows = c->control().rows(window, QString::fromUtf8(tree));
  for (int i = 0; i < rows.size(); ++i)
    if (rows[i].toObject().value(QStringLiteral("text")).toString() == wanted) return i;
  return -1;
}

// Self-registration on or off: the settings, the reload through the kernel's monitor port, and
// the login server's own answer to 1009 saying so.
inline bool switch_registration(const kvstack::Stack& stack, bool on) {
  const std::string ini = stack.folder() + "/config/svrconfig.ini";
  if (!profile_write_int(ini, "regid", "switch", on ? 1 : 0)) return false;
  kvtest::Client monitor(stack.port("kernelport_run"));
  if (!monitor.connected() || !monitor.send_packet(kCmdMonitorAttach) ||
      kvstack::packet_of(monitor, kCmdMonitorAttach, 10000).empty())
    return false;
  const kvstack::Bytes reload = kvstack::reload_body(4);
  if (!monitor.send_packet(kCmdReload, reload)) return false;
  return kvtest::eventually(
      [&] {
        kvtest::Client gate(stack.port("port_run"));
        kvstack::Bytes ask(8, 0);
        if (!gate.connected() || !gate.send_packet(kCmdRegisterInfo, ask)) return false;
        const kvstack::Bytes p = kvstack::packet_of(gate, kCmdRegisterInfoReply, 5000);
        kv::tag_register_info_fields info;
        return kv::read_register_info(p.data(), p.size(), info) && info.open == on;
      },
      30000);
}

// A headless sign-in through the login server: true when it accepts the account and password.
inline bool login_accepts(const kvstack::Stack& stack, const std::string& account, const std::string& password) {
  kvtest::Client gate(stack.port("port_run"));
  if (!gate.connected()) return false;
  if (!gate.send_packet(kCmdLogin, kvstack::login_body(account, kvstack::digest_of(password), "127.0.0.1", 5555)))
    return false;
  const kvstack::LoginResult r = kvstack::read_login_reply(kvstack::packet_of(gate, kCmdLogin, 10000));
  return r.complete && r.result == 0;
}

}  // namespace kv::dialog
