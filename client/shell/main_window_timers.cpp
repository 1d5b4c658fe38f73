// The main window's timers and hot keys: the away status after idle time, the automatic
// re-sign-in after a lost connection, an announced client update, and the message and capture
// hot keys.
//
// Pauses run on timers: the re-sign-in waits its 300 ms on tmr_relogon_pause, so the window keeps
// handling messages meanwhile. An update never replaces the program: a downloaded update is left
// in the per-user folder and shown there; an update address is opened with the desktop's opener
// under the one link rule, and the client keeps running.
#include <QApplication>

#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/text_format.h"
#include "client/platform/services.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/system_ui.h"
#include "client/transfer/simpledownloadform.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

using hub::info_box;
using hub::text_of;
namespace {

// The atoms that name the two hot keys ("mHotkey", "mHotkeyCapture"); 0 while not registered.
uint16_t g_message_hotkey_atom = 0;
uint16_t g_capture_hotkey_atom = 0;

constexpr uint32_t kRelogonLimit = 1000;
constexpr uint32_t kUpdateTicks = 20;

bool has_control_characters(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

// ---- away after idle time --------------------------------------------------------------------------

void Tfrm_korvu_mainform::set_away_timer() {
  if (g_optiondata == nullptr) return;
  const bool on = g_optiondata->read_bool("state", "ckb_ifelse", false);
  const int minutes = g_optiondata->read_int("state", "edt_timenum", 10);
  if (!on) {
    away_active = 0;
    tmr_getidle_for_changestate->Enabled = false;
  } else if (minutes > 0) {
    away_active = 0;
    away_threshold = static_cast<uint32_t>(minutes) * 60;
    tmr_getidle_for_changestate->Enabled = true;
  }
  // On with no minutes: the timer stays as it was.
}

int32_t Tfrm_korvu_mainform::idle_seconds() {
  return static_cast<int32_t>(services().idle->idle_ms() / 1000);
}

void Tfrm_korvu_mainform::tmr_getidle_for_changestateTimer(TObject*) {
  if (g_run_base == nullptr) return;
  const int32_t idle = idle_seconds();
  if (!away_active) {
    if (idle < 0 || static_cast<uint32_t>(idle) < away_threshold) return;
    status_before_away = static_cast<uint16_t>(g_run_base->get_my_status());
    const uint32_t away = static_cast<uint32_t>(g_optiondata != nullptr ? g_optiondata->read_int("state", "cbb_statelist", 3) : 3);
    if (away != status_before_away) send_status(away, false);
    away_active = 1;
  } else if (idle < 2) {
    send_status(status_before_away, false);
    away_active = 0;
  }
}

// ---- automatic re-sign-in ----------------------------------------------------------------------------

void Tfrm_korvu_mainform::tmr_relogonTimer(TObject*) {
  tmr_relogon->Enabled = false;
  const uint32_t ph = phase();
  const bool signed_out = g_net != nullptr && g_net->signed_out.load() != 0;
  if (ph != kPhaseSignIn && ph != kPhaseFailure && ph != kPhaseNotice && !signed_out) return;
  if (++relogon_count > kRelogonLimit) return;
  if (!signed_out) show_phase(kPhaseSignIn, false);
  tmr_relogon_pause->Enabled = false;
  tmr_relogon_pause->Enabled = true;
}

void Tfrm_korvu_mainform::tmr_relogon_pauseTimer(TObject*) {
  tmr_relogon_pause->Enabled = false;
  if (g_net != nullptr && g_net->signed_out.load() != 0) start_sign_in();
  else but_loginClick(but_login);
}

// ---- announced update ----------------------------------------------------------------------------------

void Tfrm_korvu_mainform::tmr_updatetimerTimer(TObject*) {
  if (++update_step < kUpdateTicks) return;
  tmr_updatetimer->Enabled = false;
  // The update goes to the per-user folder; the window steps aside before the update window
  // starts, which may already report a failure that brings it back.
  hide_main_window();
  if (!open_update_download(update_file_path())) Show();
}

void Tfrm_korvu_mainform::tmr_updateTimer(TObject*) {
  tmr_update->Enabled = false;
  if (has_control_characters(update_text)) {
    log_error("main window: an update address with control characters was refused");
    return;
  }
  // The update address goes to the desktop's opener (web links only); nothing is installed and
  // the client runs on. The notice shows the address in every case.
  const QString address = QString::fromStdU16String(codepage_to_utf16(update_text, kCodePageAnsi));
  pbx_loginremark->Caption = pbx_loginremark->Caption.get() + QStringLiteral("\n") + address;
  pbx_loginremark->Hint = pbx_loginremark->Caption.get();
  pbx_loginremark->update();
  open_link(address);
}

// The update window downloads the update into the user's folder and reports back with
// KVM_UPDATE_DOWNLOADED.
bool Tfrm_korvu_mainform::open_update_download(const std::string& target) {
  auto* form = create_form<Tfrm_simpledownloadform>(Handle());
  form->show();
  form->start_download(utf8_to_utf16(target), 0);
  return true;
}

// ---- hot keys ----------------------------------------------------------------------------------------

uint32_t Tfrm_korvu_mainform::hot_key_modifiers(uint32_t value) {
  uint32_t m = 0;
  if (value & 0x200) m |= MOD_CONTROL;
  if (value & 0x400) m |= MOD_ALT;
  if (value & 0x100) m |= MOD_SHIFT;
  return m;
}

void Tfrm_korvu_mainform::register_hot_keys() {
  if (g_optiondata == nullptr) return;
  struct Key {
    const char* on_key;
    const char* value_key;
    const char* atom_name;
    uint16_t* atom;
  };
  const Key keys[] = {{"ckb_hotkey", "ctrlvalue", "mHotkey", &g_message_hotkey_atom},
                      {"ckb_hotkeycapture", "ctrlvaluecapture", "mHotkeyCapture", &g_capture_hotkey_atom}};
  for (const Key& k : keys) {
    if (g_optiondata->read_bool("hotkey", k.on_key, false)) {
      if (*k.atom == 0) *k.atom = GlobalAddAtom(QString::fromUtf8(k.atom_name));
      if (*k.atom == 0) continue;
      const auto value = static_cast<uint32_t>(g_optiondata->read_int("hotkey", k.value_key, 3));
      // A key another program holds (or a desktop without key grabs) simply never arrives.
      hot_keys()->register_hot_key(Handle(), *k.atom - 0xC000, hot_key_modifiers(value), value & 0xFF);
    } else if (*k.atom != 0) {
      hot_keys()->unregister_hot_key(Handle(), *k.atom - 0xC000);
      GlobalDeleteAtom(*k.atom);
      *k.atom = 0;
    }
  }
}

void Tfrm_korvu_mainform::on_hot_key(TMessage& m) {
  if (g_optiondata == nullptr) return;
  const uint32_t modifiers = LOWORD(static_cast<uint32_t>(m.LParam));
  const uint32_t vk = HIWORD(static_cast<uint32_t>(m.LParam));
  auto matches = [&](const char* value_key) {
    const auto value = static_cast<uint32_t>(g_optiondata->read_int("hotkey", value_key, 3));
    return hot_key_modifiers(value) == modifiers && (value & 0xFF) == vk;
  };
  if (matches("ctrlvalue")) {
    // Acts a moment later; a press within that moment puts it off again, so a held key acts once.
    tmr_hotkey_delay_getmsg->Enabled = true;
  } else if (matches("ctrlvaluecapture")) {
    auto* front = dynamic_cast<TForm*>(foreground_window());
    if (front != nullptr && front->ClassName().left(128) == QStringLiteral("Tfrm_messageform")) {
      PostMessage(front->Handle(), KVM_START_CAPTURE, 0, 0);
    } else {
      open_capture_form();
    }
  }
}

QWidget* Tfrm_korvu_mainform::foreground_window() { return QApplication::activeWindow(); }

void Tfrm_korvu_mainform::open_capture_form() { start_capture(); }

Tfrm_korvu_mainform::CaptureOpener& Tfrm_korvu_mainform::capture_opener() {
  static CaptureOpener opener;
  return opener;
}

// The capture hands its picture back in reply mode 1: the path comes as KVM_CLIPBOARD_FILE, which
// puts the file on the clipboard.
void Tfrm_korvu_mainform::start_capture() { open_capture_window(Handle()); }

// ---- rows of the hub: updates and hot keys ----

void Tfrm_korvu_mainform::timer_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  rows.insert(rows.end(), {
                              {KVM_NEWER_CLIENT, S::kB, &F::row_newer_client, "newer client announced"},
                              {KVM_UPDATE_DOWNLOADED, S::kOwn, &F::row_update_downloaded, "update downloaded"},
                              {WM_HOTKEY, S::kOwn, &F::row_hot_key, "hot keys"},
                          });
}

void Tfrm_korvu_mainform::row_newer_client(TMessage& m) {
  update_text.clear();
  if (auto texts = KVM_NEWER_CLIENT.take_wparam(m)) update_text = texts->update_text.substr(0, 2047);
  pbx_loginremark->Caption = text_of("logonform_logonneedupdate");
  show_phase(kPhaseNotice, false);
  if (!update_text.empty()) {
    tmr_update->Enabled = true;
  } else {
    update_step = 0;
    tmr_updatetimer->Interval = 100;
    tmr_updatetimer->Enabled = true;
  }
}

// The update window has said how its download ended; the main window, hidden meanwhile, comes back.
void Tfrm_korvu_mainform::row_update_downloaded(TMessage& m) {
  Show();
  if (m.WParam == kUpdateSaved) start_update();
}

// The update is never run from here and the program files are never replaced: the user is told
// where the downloaded update lies, its folder is opened, and the client keeps running.
void Tfrm_korvu_mainform::start_update() {
  const std::string path = update_file_path();
  const QString text = QString::fromStdU16String(
      format_text(get_text_or_empty("mainform_updatesaved"), {std::u16string(utf8_to_utf16(path))}));
  info_box(this, text.isEmpty() ? QString::fromStdString(path) : text);
  services().shell->run_program(QStringLiteral("xdg-open"), {QString::fromStdString(dir_name(path))});
}

void Tfrm_korvu_mainform::row_hot_key(TMessage& m) { on_hot_key(m); }

}  // namespace kv
