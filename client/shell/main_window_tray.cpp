// The main window's tray icon and the program's icons: the icon of the own status with its tip,
// the flashing icons, and the icons "X_ICO_TRAY<n>" compiled into the program.
#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QMessageBox>
#include <QPixmap>

#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/foundation/text_format.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/channels.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/system_ui.h"
#include "client/shell/trayicon.h"
#include "client/skin/ad_banners.h"
#include "client/skin/adverts.h"
#include "client/skin/photoview.h"
#include "client/skin/program_icons.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {

namespace {
QString text_of_tray(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }
}  // namespace

QIcon Tfrm_korvu_mainform::program_icon(int number) { return kv::program_icon(number); }

QString Tfrm_korvu_mainform::make_tray_tip(uint32_t status) const {
  const uint32_t online = g_directory != nullptr ? g_directory->users.count_visible_online() : 0;
  const std::u16string title = get_text_or_empty("mainform_title3");
  if (status == 4) return QString::fromStdU16String(title);
  const std::u16string name = g_run_base != nullptr ? g_run_base->my_name : std::u16string();
  return QString::fromStdU16String(format_text(u"%s - %s : %d", {title, name, online}));
}

void Tfrm_korvu_mainform::update_tray_icon(bool add) {
  if (g_run_base == nullptr || !tray_icon) return;
  const uint32_t status = g_run_base->get_my_status();
  const QIcon icon = program_icon(static_cast<int>(status));
  if (icon.isNull()) return;  // a missing icon leaves the tray as it is
  const QString tip = make_tray_tip(status);
  if (add) tray_icon->add(icon, &tip);
  else tray_icon->modify(icon, &tip);
  setWindowIcon(icon);
}

void Tfrm_korvu_mainform::show_status_tray_icon(uint32_t status, const QString& tip) {
  if (!tray_icon) return;
  const QIcon icon = program_icon(static_cast<int>(status));
  if (!icon.isNull()) tray_icon->modify(icon, &tip);
}

void Tfrm_korvu_mainform::show_flash_tray_icon(int icon_number, const QString& tip) {
  if (!tray_icon) return;
  const QIcon icon = program_icon(icon_number);
  if (!icon.isNull()) tray_icon->modify(icon, &tip);
}

void Tfrm_korvu_mainform::tell_hidden_in_tray() {
  if (told_hidden_in_tray_ || !tray_icon || g_run_base == nullptr) return;
  const std::string settings = join_path(g_run_base->appdata_folder(), "users/setting.ini");
  if (profile_get_int(settings, "tray", "told", 0) != 0) {
    told_hidden_in_tray_ = true;
    return;
  }
  if (!tray_icon->show_balloon(text_of_tray("mainform_title3"), text_of_tray("mainform_intray_text"))) return;
  told_hidden_in_tray_ = true;
  if (file_exists(settings)) profile_write_int(settings, "tray", "told", 1);
}

void Tfrm_korvu_mainform::tell_minimised_without_tray() {
  if (told_minimised_without_tray_ || g_run_base == nullptr) return;
  told_minimised_without_tray_ = true;
  const std::string settings = join_path(g_run_base->appdata_folder(), "users/setting.ini");
  if (profile_get_int(settings, "tray", "told_minimised", 0) != 0) return;
  if (file_exists(settings)) profile_write_int(settings, "tray", "told_minimised", 1);
  // Shown after the close request has been handled, without holding up the rest of the program;
  // it belongs to no window, so it stays in sight while the main window is minimised.
  QMetaObject::invokeMethod(
      this,
      [] {
        auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Korvu"),
                                    text_of_tray("mainform_notray_text"), QMessageBox::Ok);
        box->setObjectName(QStringLiteral("box_minimised_without_tray"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        box->show();
      },
      Qt::QueuedConnection);
}

QJsonObject Tfrm_korvu_mainform::test_facts() const {
  QJsonObject f;
  f[QStringLiteral("phase")] = static_cast<int>(phase());
  f[QStringLiteral("status")] = static_cast<int>(g_run_base != nullptr ? g_run_base->get_my_status() : 4);
  f[QStringLiteral("was_online")] = was_online != 0;
  f[QStringLiteral("login_refused")] = login_refused != 0;
  f[QStringLiteral("quit_requested")] = quit_requested != 0;
  f[QStringLiteral("tray_icon")] = tray_icon != nullptr && tray_icon->added();
  // The tray icon blinking for a waiting message, and for whom.
  f[QStringLiteral("tray_blinking")] = flashing && tmr_flashicon != nullptr && tmr_flashicon->running();
  f[QStringLiteral("tray_blinks_for")] = static_cast<int>(pending_sender);
  f[QStringLiteral("remark")] = pbx_loginremark->Caption.get();
  f[QStringLiteral("title")] = Caption.get();
  f[QStringLiteral("phase_trail")] = QString::fromStdString(phase_trail);
  f[QStringLiteral("own_photo")] = photo_view != nullptr ? photo_view->file() : QString();
  // The sign-in view's logo as "WIDTHxHEIGHT" (empty without one).
  f[QStringLiteral("logo")] =
      logo_bitmap != nullptr ? QStringLiteral("%1x%2").arg(logo_bitmap->Width()).arg(logo_bitmap->Height()) : QString();
  f[QStringLiteral("current_tab")] = static_cast<int>(current_tab);
  f[QStringLiteral("left_list")] = static_cast<int>(left_list);
  f[QStringLiteral("last_status_sent")] = last_status_sent;
  f[QStringLiteral("last_status_sign_in")] = last_status_sign_in;
  f[QStringLiteral("signin_status")] = static_cast<int>(signin_status);
  f[QStringLiteral("last_request")] = QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(last_request.data()), static_cast<int>(last_request.size())).toHex());
  f[QStringLiteral("requests_sent")] = static_cast<int>(requests_sent);
  // The channel bar's channels in order, the text banner's advert and the image adverts loaded.
  QJsonArray channels;
  if (channel_bar != nullptr)
    for (const tag_channel_button* b : channel_bar->items())
      channels.append(b->info != nullptr ? QString::fromStdU16String(b->info->name) : QString());
  f[QStringLiteral("channels")] = channels;
  const tag_txt_ad_item* text = text_banner != nullptr ? text_banner->current() : nullptr;
  f[QStringLiteral("text_advert")] = text != nullptr ? QString::fromStdU16String(text->txt) : QString();
  f[QStringLiteral("image_adverts")] = g_ad_imgres != nullptr ? static_cast<int>(g_ad_imgres->items().size()) : 0;
  return f;
}

// ---- rows of the hub: the tray icon ----

void Tfrm_korvu_mainform::tray_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  rows.insert(rows.end(), {
                              {WM_CREATE, S::kOwn, &F::row_create, "registers TaskbarCreated"},
                              {WM_SYSCOMMAND, S::kOwn, &F::row_sys_command, "minimise and close to the tray"},
                              {WM_TRAYICON, S::kOwn, &F::row_tray, "tray icon clicks"},
                          });
}

void Tfrm_korvu_mainform::row_create(TMessage& m) {
  // The desktop's "TaskbarCreated": the notification area came back; the tray icon is added again.
  taskbar_created_msg = register_window_message("TaskbarCreated");
  TFormSkinParent::WndProc(m);
}

void Tfrm_korvu_mainform::row_taskbar_created(TMessage&) { update_tray_icon(true); }

void Tfrm_korvu_mainform::row_sys_command(TMessage& m) {
  const auto cmd = static_cast<uint32_t>(m.WParam);
  if (cmd == SC_MINIMIZE) {
    WindowState = wsMinimized;
    return;
  }
  if (cmd == SC_CLOSE && g_run_base != nullptr) {
    // Closing hides the window into the tray; without a tray to come back from, it minimises.
    if (!Tfun_trayicon::available()) {
      WindowState = wsMinimized;
      tell_minimised_without_tray();
      return;
    }
    SendMessage(Handle(), WM_SYSCOMMAND, SC_MINIMIZE, 0);
    hide_main_window();
    tell_hidden_in_tray();
    trim_working_set();
    return;
  }
  TFormSkinParent::WndProc(m);
}

void Tfrm_korvu_mainform::row_tray(TMessage& m) {
  const auto mouse = static_cast<uint32_t>(m.LParam);
  // A modal dialog (a file dialog, a question) blocks every other window of the program while its
  // loop runs: the tray's menu, parented to the main window, would open where no click reaches it,
  // and the main window would come up unable to take one. A click on the icon brings that dialog
  // to the front instead, as the user's way back to it.
  if (mouse == WM_LBUTTONDOWN || mouse == WM_RBUTTONDOWN || mouse == WM_LBUTTONDBLCLK) {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      QWidget* top = modal->window();
      if (top->isMinimized()) top->showNormal();
      top->show();
      top->raise();
      top->activateWindow();
      return;
    }
  }
  switch (mouse) {
    case WM_LBUTTONDOWN: {
      TFormSkinParent::WndProc(m);
      if (phase() == kPhaseContacts) {
        bool one_to_one = false;
        if (!open_pending_conversation(pending_sender, pending_kind, &one_to_one)) {
          show_main_window();
        } else if (one_to_one && pending_kind == 0) {
          refresh_user_nodes(pending_sender);
        }
      } else {
        show_main_window();
      }
      return;
    }
    case WM_RBUTTONDOWN: {
      const QPoint p = QCursor::pos();
      BringToFront();
      ppm_tray->Popup(p.x(), p.y());
      return;
    }
    case WM_MOUSEMOVE:
      return;
    default:
      TFormSkinParent::WndProc(m);
      return;
  }
}

}  // namespace kv
