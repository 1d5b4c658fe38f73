// The main window's message hub: the window procedure over one table of rows, joined from the
// rows each area file gives (main_window_hub.h says what a row is and how the steps run). Every
// worker, dialog and control of the client reports to the main window by numbered message.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/platform/services.h"
#include "client/session/directory_messages.h"
#include "client/session/session_messages.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "platform/log.h"

namespace kv {

namespace hub {

QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

void info_box(QWidget* owner, const QString& text) {
  MessageBox(owner, text, QStringLiteral("Korvu"), MB_ICONINFORMATION);
}

QPoint bottom_left_on_screen(QWidget* w) { return w->mapToGlobal(QPoint(0, w->height())); }

void remove_file_logged(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, path);
}

}  // namespace hub

const std::vector<Tfrm_korvu_mainform::HubRow>& Tfrm_korvu_mainform::hub_rows() {
  static const std::vector<HubRow> rows = [] {
    std::vector<HubRow> all;
    signin_rows(all);
    contact_rows(all);
    view_rows(all);
    command_rows(all);
    photo_rows(all);
    club_rows(all);
    group_rows(all);
    chat_rows(all);
    timer_rows(all);
    account_rows(all);
    notice_rows(all);
    network_rows(all);
    option_rows(all);
    channel_rows(all);
    download_rows(all);
    edisk_rows(all);
    life_rows(all);
    tray_rows(all);
    search_rows(all);
    docking_rows(all);
    frame_rows(all);
    // A number with two rows is a fault of the program, not of its input: the second row would
    // never run. It stops the program at its first message.
    std::unordered_map<UINT, const char*> seen;
    for (const HubRow& r : all) {
      auto [it, fresh] = seen.emplace(r.msg, r.what);
      if (!fresh) {
        log_error("hub: message %u has two rows (%s; %s)", static_cast<unsigned>(r.msg), it->second, r.what);
        std::abort();
      }
    }
    return all;
  }();
  return rows;
}

const Tfrm_korvu_mainform::HubRow* Tfrm_korvu_mainform::find_row(UINT msg) const {
  // Steps run A, B, hook, own; a number has at most one row, so one lookup finds it.
  static const std::unordered_map<UINT, const HubRow*> index = [] {
    std::unordered_map<UINT, const HubRow*> m;
    for (const HubRow& r : hub_rows()) m.emplace(r.msg, &r);
    return m;
  }();
  auto it = index.find(msg);
  return it == index.end() ? nullptr : it->second;
}

bool Tfrm_korvu_mainform::ends_session(const TMessage& m) const {
  switch (m.Msg) {
    case KVM_END_SESSION:
    case WM_QUERYENDSESSION:
    case WM_CLOSE:
    case KVM_CONNECT_FAILED:
    case KVM_LOGIN_REFUSED:
      return true;
    case KVM_CONNECTION_CLOSED:
    case KVM_CONNECTION_FAILED:
      // Signed in, a lost connection only takes the session offline.
      return phase() != kPhaseContacts;
    case KVM_USER_REMOVED:
      return g_run_base != nullptr && KVM_USER_REMOVED.wparam(m) == g_run_base->my_uid;
    default:
      return false;
  }
}

void Tfrm_korvu_mainform::WndProc(TMessage& m) {
  if (taskbar_created_msg != 0 && m.Msg == taskbar_created_msg) {
    row_taskbar_created(m);
    return;
  }
  // A session that ends while a dialog is open ends once the dialog's loop has returned: the
  // handler that opened it still uses what the end would free.
  if (ends_session(m) && defer_past_nested_loops(Handle(), m)) return;
  const HubRow* row = find_row(m.Msg);
  // After the close step the services are gone: a message queued behind the end of the session
  // (an online notice, a list download) has nothing left to work on.
  if (row == nullptr || close_step_done_) {
    TFormSkinParent::WndProc(m);
    return;
  }
  (this->*row->handler)(m);
  if (row->step != HubStep::kOwn) TFormSkinParent::WndProc(m);
}

}  // namespace kv
