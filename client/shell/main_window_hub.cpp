// The main window's message hub: the window procedure and its table of rows. Every worker, dialog
// and control of the client reports to the main window by numbered message; each number has one
// row here saying which step handles it and what the window does.
//
// Steps, in the order the window procedure runs them for every message:
//   A     directory, presence, groups, clubs, chats, options
//   B     sign-in and session, list downloads, live directory changes
//   hook  the custom-object package hook (2075, 2076)
//   own   the window procedure's own rows (windows, chats, contacts, updates, uploads and
//         downloads, adverts, and the system and shell messages); a message without an own row
//         gets the skinned base form's default handling, so rows of A and B never stop the chain
//
// Payloads: a heap record marked "freed here" in the rows' comments belongs to the window from the
// moment it was posted; the row frees it on every path (also when the window it would be handed
// to is not open). Records of the directory lists are never freed here: their rows get ids.
//
// To add a row: a handler declared with the others in main_window.h and one line in kHubRows.
#include <QCursor>

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/message_form.h"
#include "client/conversation/chat/toolbars.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/text_format.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/clubuser_form.h"
#include "client/people/notice_form.h"
#include "client/platform/local_channel.h"
#include "client/platform/services.h"
#include "client/session/broadcast_list.h"
#include "client/session/custom_objects.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/msg_transceiver.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/session/work_queue.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_services.h"
#include "client/shell/netinfo_form.h"
#include "client/shell/personal_panel.h"
#include "client/shell/refresh_queue.h"
#include "client/shell/system_ui.h"
#include "client/shell/trayicon.h"
#include "client/skin/ad_banners.h"
#include "client/skin/adverts.h"
#include "client/skin/photoview.h"
#include "client/store/db_message.h"
#include "client/store/sqlite_tables.h"
#include "client/transfer/core/edisk_http.h"
#include "client/transfer/core/edisk_list.h"
#include "client/transfer/core/file_stores.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/core/http_task.h"
#include "client/transfer/core/rendezvous.h"
#include "client/transfer/core/transfer_records.h"
#include "client/transfer/http_upload_queue.h"
#include "client/transfer/simpledownloadform.h"
#include "client/transfer/tcp_server.h"
#include "framework/packet.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

enum class HubStep : uint8_t { kA, kB, kHook, kOwn };

struct Tfrm_korvu_mainform::HubRow {
  UINT msg;
  HubStep step;
  void (Tfrm_korvu_mainform::*handler)(TMessage&);
  const char* what;
};

namespace {

using F = Tfrm_korvu_mainform;

QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

void info_box(QWidget* owner, const QString& text) {
  MessageBox(owner, text, QStringLiteral("Korvu"), MB_ICONINFORMATION);
}

QPoint bottom_left_on_screen(QWidget* w) { return w->mapToGlobal(QPoint(0, w->height())); }

void remove_file_logged(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, path);
}

}  // namespace

const std::vector<Tfrm_korvu_mainform::HubRow>& Tfrm_korvu_mainform::hub_rows() {
  using S = HubStep;
  static const std::vector<HubRow> rows = {
      // ---- group B: sign-in and session ----
      {KVM_LOGIN_ACCEPTED, S::kB, &F::row_login_accepted, "login accepted: local store, accounts, configuration"},
      {KVM_LOGIN_REFUSED, S::kB, &F::row_login_refused, "login refused: session closed, reason shown"},
      {KVM_SWITCH_TO_KERNEL, S::kB, &F::row_switch_to_kernel, "reconnect to the kernel"},
      {KVM_ONLINE, S::kB, &F::row_online, "online: contact view"},
      {KVM_REFRESH_CONTACTS, S::kB, &F::row_refresh_contacts, "contact tree refresh"},
      {KVM_ORDER_APPLIED, S::kB, &F::row_order_applied, "department list ready"},
      {KVM_GROUPS_LOADED, S::kB, &F::row_groups_loaded, "group tree rebuilt"},
      {KVM_CLUBS_CHANGED, S::kB, &F::row_clubs_changed, "club tree rebuilt"},
      {KVM_CLUB_SEARCH_DONE, S::kB, &F::row_club_search, "club search result, to the club search form"},
      {KVM_CLUB_JOINED_NEW, S::kB, &F::row_club_search, "club search, to the club search form"},
      {KVM_NEWER_CLIENT, S::kB, &F::row_newer_client, "newer client announced"},
      {KVM_PEER_NOTICE, S::kB, &F::row_peer_notice, "peer notice to its chat window"},
      {KVM_ATTACH_REFUSED, S::kB, &F::row_attach_result, "attach reply: nothing"},
      {KVM_CONNECT_FAILED, S::kB, &F::row_connect_failed, "connection closed"},
      {KVM_CONNECTION_CLOSED, S::kB, &F::row_connection_lost, "connection lost"},
      {KVM_CONNECTION_FAILED, S::kB, &F::row_connection_lost, "connection failed"},
      {KVM_WORK_DONE, S::kB, &F::row_work_done, "list download finished"},
      {KVM_WORK_FAILED, S::kB, &F::row_work_failed, "list download failed"},
      // ---- group B: live directory changes (ids) ----
      {KVM_USER_RECORD, S::kB, &F::row_user_added, "user added"},
      {KVM_USER_JOINED, S::kB, &F::row_user_added, "user joined a department"},
      {KVM_DEPT_CHANGED, S::kB, &F::row_dept_changed, "department added"},
      {KVM_DEPT_REMOVED, S::kB, &F::row_dept_removed, "department removed: nothing"},
      {KVM_DEPT_RENAMED, S::kB, &F::row_dept_renamed, "department renamed"},
      {KVM_USER_REMOVED, S::kB, &F::row_user_removed, "user deleted"},
      {KVM_USER_LEFT_DEPT, S::kB, &F::row_user_moved, "user left a department"},
      {KVM_USER_ENTERED_DEPT, S::kB, &F::row_user_moved, "user moved to a department"},
      {KVM_CLUB_MEMBER_GONE, S::kB, &F::row_club_member_gone, "club removed"},
      // ---- group A ----
      {KVM_USER_STATE, S::kA, &F::row_user_state, "presence change (record freed here)"},
      {KVM_LANGUAGE_CHANGED, S::kA, &F::row_language, "language changed"},
      {KVM_STATE_MENU, S::kA, &F::row_state_menu, "status menu at the personal panel"},
      {KVM_PHOTO_CLICKED, S::kA, &F::row_photo_clicked, "status menu at the own photo"},
      {KVM_CLUB_WINDOW_QUERY, S::kOwn, &F::row_club_window_query, "the open chat window of a club"},
      {KVM_AUTOREPLY_CHANGED, S::kA, &F::row_autoreply_changed, "auto-reply captions reloaded"},
      {KVM_OWN_PHOTO_CHOSEN, S::kA, &F::row_own_photo_chosen, "own photo refreshed"},
      {KVM_SIGNATURE, S::kA, &F::row_signature, "own signature: command 16"},
      {KVM_STATUS_RESULT, S::kA, &F::row_status_result, "status result"},
      {KVM_NAME_RESULT, S::kA, &F::row_status_result, "name result"},
      {KVM_PASSWORD_RESULT, S::kA, &F::row_password_result, "password result to its form"},
      {KVM_DOCUMENT_NEW, S::kA, &F::row_document, "offline file offered (record handed on)"},
      {KVM_DOCUMENT_STORED, S::kA, &F::row_document, "stored offline file offered (record handed on)"},
      {KVM_MESSAGE_LIVE, S::kA, &F::row_message_live, "live message (record freed here)"},
      {KVM_MESSAGE_STORED, S::kA, &F::row_message_stored, "stored message (record freed here)"},
      {KVM_SKIN_CHOSEN, S::kA, &F::row_skin, "skin changed"},
      {KVM_FAST_REPLY, S::kA, &F::row_fast_reply, "fast reply to its chat window"},
      {KVM_FAST_REPLIES_CHANGED, S::kA, &F::row_fast_replies_changed, "fast replies reloaded"},
      {KVM_TOOLTIP_CLICK, S::kA, &F::row_tooltip_click, "pop-up clicked"},
      {KVM_OPTIONS_APPLIED, S::kA, &F::row_options_applied, "options applied"},
      {KVM_OPEN_NETSETTING, S::kA, &F::row_open_netsetting, "network settings dialog"},
      {KVM_PHOTO_UPLOADED, S::kA, &F::row_photo_uploaded, "own photo uploaded"},
      {KVM_CHAT_BROADCAST, S::kA, &F::row_chat_broadcast, "broadcast to every chat window"},
      {KVM_CHAT_SENT, S::kA, &F::row_chat_sent, "recent contact"},
      {KVM_PHOTO_CHECKED, S::kA, &F::row_photo_checked, "photo check"},
      {KVM_OWN_PHOTO_CHECKED, S::kA, &F::row_photo_checked, "photo check (on screen only)"},
      {KVM_CLUB_TEXT, S::kA, &F::row_club_notice, "club notice"},
      {KVM_CLUB_MEMBERS, S::kA, &F::row_club_notice, "club notice"},
      {KVM_OWN_CLUB_MEMBERS, S::kA, &F::row_club_notice, "club notice"},
      {KVM_CLUB_MEMBER_JOINED, S::kA, &F::row_club_notice, "club notice"},
      {KVM_CLUB_CREATED, S::kA, &F::row_club_notice, "club notice"},
      {KVM_CLUB_CREATE_FAILED, S::kA, &F::row_club_notice, "club notice"},
      {KVM_CLUB_LEFT, S::kA, &F::row_club_notice, "club notice"},
      {KVM_CLUB_INFO, S::kA, &F::row_club_notice, "club notice"},
      {KVM_CLUB_LIST_CHANGED, S::kA, &F::row_club_notice, "club notice"},
      {KVM_GROUP_CREATED, S::kA, &F::row_group_changed, "group created"},
      {KVM_GROUP_RENAMED, S::kA, &F::row_group_changed, "group renamed"},
      {KVM_GROUP_DELETED, S::kA, &F::row_group_deleted, "group deleted"},
      {KVM_GROUP_MEMBER_ADDED, S::kA, &F::row_group_member_added, "group member added"},
      {KVM_GROUP_MEMBER_REMOVED, S::kA, &F::row_group_member_removed, "group member removed"},
      {KVM_RIGHTS_CHANGED, S::kA, &F::row_rights_changed, "own rights changed"},
      {KVM_FILE_OFFER, S::kA, &F::row_file_offer, "file offer (record handed on)"},
      {KVM_AD_FOCUS_REPLY, S::kA, &F::row_ad_focus_reply, "focus advert"},
      {KVM_NOTICE, S::kA, &F::row_notice, "system notice (record freed by the callee)"},
      {KVM_AD_NOTICE, S::kA, &F::row_ad_notice, "advert package download"},
      {KVM_AD_SETTINGS, S::kA, &F::row_ad_settings, "advert settings to every chat window"},
      {KVM_NETINFO_REPLY, S::kA, &F::row_netinfo_reply, "network information to its form"},
      {KVM_DIRECT_REQUEST, S::kA, &F::row_direct_request, "direct-transfer request (freed here without a chat window)"},
      {KVM_PHOTO_HOVER_IN, S::kA, &F::row_photo_hover, "own photo hovered"},
      {KVM_PHOTO_HOVER_OUT, S::kA, &F::row_photo_hover, "own photo left"},
      {KVM_SIGNUP_ACCOUNT, S::kA, &F::row_signup_account, "sign-up: sign in with the new account"},
      // ---- the package hook ----
      {KVM_OBJECT_OF_USER, S::kHook, &F::fetch_object_package, "custom-object package (name freed here)"},
      {KVM_OBJECT_OF_CLUB, S::kHook, &F::fetch_object_package, "custom-object package (name freed here)"},
      // ---- own rows: windows, chats, contacts, updates ----
      {KVM_ACCOUNTS_CHANGED, S::kOwn, &F::row_accounts_changed, "account removed"},
      {KVM_CLIPBOARD_FILE, S::kOwn, &F::row_clipboard_file, "file to the clipboard (path freed here)"},
      {KVM_STORED_END, S::kOwn, &F::row_stored_end, "all unread conversations opened"},
      {KVM_VIEW_INFORMATION, S::kOwn, &F::row_view_information, "information card"},
      {KVM_RELAYED_PACKET, S::kOwn, &F::row_relayed_packet, "document to the user's chat window"},
      {KVM_CHANNEL_OPEN, S::kOwn, &F::row_channel_open, "channel opened"},
      {KVM_REPAINT_CONTACTS, S::kOwn, &F::row_repaint_contacts, "presence pass: rows, tray, repaint"},
      {KVM_SORT_CONTACTS, S::kOwn, &F::row_sort_contacts, "contact tree sorted"},
      {KVM_REPAINT_CLUBS, S::kOwn, &F::row_repaint_clubs, "club tree repainted"},
      {KVM_END_SESSION, S::kOwn, &F::row_end_session, "session ends: quit"},
      {KVM_CHANNEL_TOGGLE, S::kOwn, &F::row_channel_toggle, "channel toggled"},
      {KVM_CHANNELS_CHANGED, S::kOwn, &F::row_channels_changed, "channel bar repainted"},
      {KVM_UPDATE_DOWNLOADED, S::kOwn, &F::row_update_downloaded, "update downloaded"},
      {KVM_EDISK_LISTED, S::kOwn, &F::row_edisk_notice, "cloud-disk listing parsed"},
      {KVM_EDISK_LIST_BROKEN, S::kOwn, &F::row_edisk_notice, "cloud-disk notice"},
      {KVM_EDISK_NOTICE_SPARE, S::kOwn, &F::row_edisk_notice, "cloud-disk notice"},
      {KVM_EDISK_SHARE_NOTICE, S::kOwn, &F::row_edisk_notice, "cloud-disk notice"},
      {KVM_EDISK_DEPT_NOTICE, S::kOwn, &F::row_edisk_notice, "cloud-disk notice"},
      {KVM_EDISK_RENAME_NOTICE, S::kOwn, &F::row_edisk_notice, "cloud-disk notice"},
      {KVM_EDISK_NOTICE_LAST, S::kOwn, &F::row_edisk_notice, "cloud-disk notice"},
      {KVM_OWN_RIGHTS, S::kOwn, &F::row_edisk_notice, "cloud-disk rights"},
      {KVM_PROFILE, S::kOwn, &F::row_profile, "profile to the information card"},
      {KVM_PROFILE_RESULT, S::kOwn, &F::row_profile, "profile result to the information card"},
      {KVM_USER_TEXTS, S::kOwn, &F::row_user_texts, "user texts changed"},
      {KVM_OWN_NAME_TEXTS, S::kOwn, &F::row_own_name_texts, "own name and remark"},
      {KVM_OWN_TEXTS, S::kOwn, &F::row_own_texts, "own profile texts"},
      {KVM_OFFER_ACCEPTED, S::kOwn, &F::row_offer_answer, "offer answered"},
      {KVM_OFFER_REFUSED, S::kOwn, &F::row_offer_answer, "offer answered"},
      {KVM_OFFER_CANCELLED, S::kOwn, &F::row_offer_cancelled, "offer cancelled"},
      {KVM_OFFER_CANCELLED_FLAG, S::kOwn, &F::row_offer_cancelled, "offer cancelled"},
      {KVM_OFFER_FINISHED, S::kOwn, &F::row_offer_finished, "offer finished"},
      {KVM_FILE_NOTICE, S::kOwn, &F::row_file_notice, "file notice (record freed here)"},
      {KVM_LANE_REFUSAL, S::kOwn, &F::row_lane_refusal,
       "relay refusal, to the receiver's chat window (freed here without one)"},
      {local_channel_message(KVM_SIGNED_IN_QUERY), S::kOwn, &F::row_signed_in_query,
       "signed-in query of another program"},
      {KVM_VOICE_RECORDING, S::kOwn, &F::row_voice, "voice clip to every chat window and the history window"},
      {KVM_VOICE_PLAYING, S::kOwn, &F::row_voice, "voice clip to every chat window"},
      {local_channel_message(KVM_QUIT), S::kOwn, &F::row_quit, "quit from another program"},
      {local_channel_message(KVM_SHOW_MAIN), S::kOwn, &F::row_show_main, "a second start: the window to the front"},
      // ---- own rows: uploads, downloads, adverts ----
      {KVM_UPLOAD_DONE, S::kOwn, &F::row_upload_done, "upload finished"},
      {KVM_UPLOAD_FAILED, S::kOwn, &F::row_upload_failed, "upload failed"},
      {KVM_DOWNLOAD_DONE, S::kOwn, &F::row_download_done, "download finished"},
      {KVM_DOWNLOAD_FAILED, S::kOwn, &F::row_download_failed, "download failed"},
      {KVM_WEB_REQUEST_DONE, S::kOwn, &F::row_web_request, "cloud-disk web request (object freed here)"},
      {KVM_WEB_REQUEST_FAILED, S::kOwn, &F::row_web_request, "cloud-disk web request (object freed here)"},
      {KVM_TEXT_ADS_RELOAD, S::kOwn, &F::row_text_ads, "text adverts reloaded"},
      {KVM_TEXT_ADS_RESET, S::kOwn, &F::row_text_ads, "text adverts reset"},
      {KVM_TEXT_ADS_REFRESH, S::kOwn, &F::row_text_ads, "text adverts reloaded"},
      {KVM_IMAGE_ADS_RELOAD, S::kOwn, &F::row_image_ads, "image adverts reloaded"},
      {KVM_IMAGE_ADS_RESET, S::kOwn, &F::row_image_ads, "image adverts reset"},
      {KVM_IMAGE_ADS_REFRESH, S::kOwn, &F::row_image_ads, "image adverts reloaded"},
      {KVM_AD_CHANNELS_RELOAD, S::kOwn, &F::row_ad_channels, "advert channels reloaded"},
      {KVM_AD_CHANNELS_RESET, S::kOwn, &F::row_ad_channels, "advert channels reloaded"},
      {KVM_AD_CHANNELS_REFRESH, S::kOwn, &F::row_ad_channels, "advert channels reloaded"},
      {KVM_ADS_FAILED, S::kOwn, &F::row_ads_failed, "advert failure to every chat window"},
      // ---- own rows: system and shell messages ----
      {WM_CREATE, S::kOwn, &F::row_create, "registers TaskbarCreated"},
      {WM_ACTIVATE, S::kOwn, &F::row_activate, "search panel closed when left"},
      {WM_QUERYENDSESSION, S::kOwn, &F::row_query_end_session, "session ends: quit"},
      {WM_ERASEBKGND, S::kOwn, &F::row_erase_background, "own photo repainted"},
      {WM_SYSCOLORCHANGE, S::kOwn, &F::row_theme_changed, "theme flag"},
      {WM_STYLECHANGED, S::kOwn, &F::row_theme_changed, "theme flag"},
      {WM_GETMINMAXINFO, S::kOwn, &F::row_min_max, "minimum size"},
      {WM_WINDOWPOSCHANGING, S::kOwn, &F::row_window_pos, "edge docking"},
      {WM_MOVING, S::kOwn, &F::row_window_pos, "edge docking"},
      {WM_SYSCOMMAND, S::kOwn, &F::row_sys_command, "minimise and close to the tray"},
      {WM_HOTKEY, S::kOwn, &F::row_hot_key, "hot keys"},
      {WM_TRAYICON, S::kOwn, &F::row_tray, "tray icon clicks"},
  };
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

void Tfrm_korvu_mainform::WndProc(TMessage& m) {
  if (taskbar_created_msg != 0 && m.Msg == taskbar_created_msg) {
    row_taskbar_created(m);
    return;
  }
  const HubRow* row = find_row(m.Msg);
  if (row == nullptr) {
    TFormSkinParent::WndProc(m);
    return;
  }
  (this->*row->handler)(m);
  if (row->step != HubStep::kOwn) TFormSkinParent::WndProc(m);
}

// ---- operations used by several rows -------------------------------------------------------------

std::vector<HWND> Tfrm_korvu_mainform::chat_windows() {
  std::vector<HWND> out;
  if (g_vclcommon == nullptr) return out;
  for (const tag_form_entry* e : g_vclcommon->get_form_list())
    if (e != nullptr && e->kind == kFormKindChat && e->form != nullptr) out.push_back(e->form->Handle());
  return out;
}

void Tfrm_korvu_mainform::post_to_chat_windows(bool post, UINT msg, WPARAM wparam, LPARAM lparam) {
  for (HWND h : chat_windows()) {
    if (post) PostMessage(h, msg, wparam, lparam);
    else SendMessage(h, msg, wparam, lparam);
  }
}

void Tfrm_korvu_mainform::notify_signed_in_forms() {
  if (g_vclcommon == nullptr) return;
  for (const tag_form_entry* e : g_vclcommon->get_form_list()) {
    if (e == nullptr || e->form == nullptr) continue;
    if (e->kind == 1 || e->kind == 2 || e->kind == 6 || e->kind == 7 || e->kind == 10)
      PostMessage(e->form->Handle(), KVM_SIGNED_IN_NOTICE, 0, 0);
  }
}

void Tfrm_korvu_mainform::show_login_error(const char* text_key) {
  if (g_langres != nullptr) pbx_loginremark->Caption = text_of(text_key);
  show_phase(kPhaseFailure, false);
}

void Tfrm_korvu_mainform::report_login_result(uint32_t code) {
  static const char* const kKeys[] = {
      nullptr,                                // 0
      nullptr,                                // 1: pushed out, below
      "message_error_arraysmall",             // 2
      "message_error_idpswd",                 // 3
      "message_error_maccode",                // 4
      "message_error_dbisfaild",              // 5
      "message_error_isblock",                // 6
      "message_error_logonpur",               // 7
      "message_error_logonhpur",              // 8
      nullptr,                                // 9
      "message_error_clientveristoonew",      // 10
      "message_error_accountisexpiredate",    // 11
  };
  if (code == 1) {
    tmr_relogon->Enabled = false;
    pbx_loginremark->Caption = text_of("mainform_userrelogon");
    login_refused = 1;
    show_phase(kPhaseFailure, false);
    if (g_net != nullptr) g_net->close();
    clear_session();
    return;
  }
  if (code < sizeof kKeys / sizeof kKeys[0] && kKeys[code] != nullptr) show_login_error(kKeys[code]);
}

void Tfrm_korvu_mainform::switch_left_list(int32_t n) {
  // The highlighted tab is always the list shown, however the list was chosen (a tab, a channel,
  // the sign-in).
  if (n >= 0 && n < 4 && current_tab != static_cast<uint32_t>(n)) {
    current_tab = static_cast<uint32_t>(n);
    for (TkvPaintBox* t : {pbx_base_1, pbx_base_2, pbx_base_3, pbx_base_4}) t->update();
  }
  if (n == left_list) return;
  pnl_immain->Show();
  for (TControlProps* c : {static_cast<TControlProps*>(tvw_mainlist), static_cast<TControlProps*>(tvw_clublist),
                           static_cast<TControlProps*>(pnl_imbrowser), static_cast<TControlProps*>(tvw_lastuser),
                           static_cast<TControlProps*>(tvw_commonlist)})
    c->Hide();
  layout_controls();
  TkvTreeView* lists[4] = {tvw_mainlist, tvw_commonlist, tvw_clublist, tvw_lastuser};
  if (n >= 0 && n < 4) {
    lists[n]->Show();
    if (lists[n]->isEnabled() && lists[n]->isVisible()) lists[n]->SetFocus();
  }
  left_list = n;
  layout_controls();
}

// ---- group B rows ------------------------------------------------------------------------------

void Tfrm_korvu_mainform::row_login_accepted(TMessage& m) { on_signed_in(static_cast<uint32_t>(m.WParam)); }

void Tfrm_korvu_mainform::row_login_refused(TMessage& m) {
  const auto code = static_cast<uint32_t>(m.WParam);
  login_refused = 1;
  if (g_net != nullptr) g_net->close();
  if (phase() == kPhaseSigningIn || code == 1) report_login_result(code);
  update_title();
}

void Tfrm_korvu_mainform::row_switch_to_kernel(TMessage&) {
  if (g_net != nullptr) g_net->set_redirect();
}

void Tfrm_korvu_mainform::row_online(TMessage&) { on_online(); }

void Tfrm_korvu_mainform::row_refresh_contacts(TMessage&) {
  if (g_refreshqueue != nullptr) g_refreshqueue->request();
}

void Tfrm_korvu_mainform::row_order_applied(TMessage&) { on_dept_list_ready(); }

void Tfrm_korvu_mainform::row_groups_loaded(TMessage&) { fill_group_tree(); }

void Tfrm_korvu_mainform::row_clubs_changed(TMessage&) { fill_club_tree(); }

void Tfrm_korvu_mainform::row_club_search(TMessage& m) {
  if (HWND h = dialog_window(MainDialog::kClubSearch)) PostMessage(h, m.Msg, m.WParam, m.LParam);
}

void Tfrm_korvu_mainform::row_newer_client(TMessage& m) {
  update_text.clear();
  if (auto texts = take_payload<tag_newer_client>(m)) update_text = texts->update_text.substr(0, 2047);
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

void Tfrm_korvu_mainform::row_peer_notice(TMessage& m) {
  if (g_run_base == nullptr || static_cast<uint32_t>(m.LParam) != g_run_base->my_uid) return;
  if (HWND h = chat_window_of(static_cast<uint32_t>(m.WParam), 0)) PostMessage(h, KVM_PEER_NOTICE, 0, 0);
}

void Tfrm_korvu_mainform::row_attach_result(TMessage&) {}

void Tfrm_korvu_mainform::row_connect_failed(TMessage&) {
  const uint32_t ph = phase();
  if (ph != kPhaseContacts && ph != kPhaseSigningIn) return;
  if (g_net != nullptr && g_net->signed_out.load() == 0) {
    clear_session();
    show_login_error("message_error_connect");
  } else {
    stop_signin_animation();
    update_tray_icon(false);
  }
  if (was_online) tmr_relogon->Enabled = true;
}

void Tfrm_korvu_mainform::row_connection_lost(TMessage&) {
  const bool contacts = phase() == kPhaseContacts;
  if (contacts) go_offline();
  else clear_session();
  if (g_run_base != nullptr) g_run_base->set_my_status(4);
  update_tray_icon(false);
  if (login_refused) return;
  if (!contacts) show_login_error("message_error_connect");
  if (was_online) {
    relogon_count = 0;
    tmr_relogon->Enabled = true;
  }
}

void Tfrm_korvu_mainform::row_work_done(TMessage& m) {
  if (g_protocol == nullptr) return;
  const auto sequence = static_cast<uint32_t>(m.WParam);
  const auto kind = static_cast<uint32_t>(m.LParam);
  // An organisation list replaces records the trees point at.
  if (Tptl_protocol::frees_records(kind)) reload_organisation([&] { g_protocol->on_work_done(sequence, kind); });
  else g_protocol->on_work_done(sequence, kind);
}

void Tfrm_korvu_mainform::row_work_failed(TMessage& m) {
  if (g_protocol != nullptr)
    g_protocol->on_work_failed(static_cast<uint32_t>(m.WParam), static_cast<uint32_t>(m.LParam));
}

void Tfrm_korvu_mainform::row_user_added(TMessage& m) {
  if (g_directory == nullptr) return;
  if (tag_user_data* user = g_directory->users.find_user(static_cast<uint32_t>(m.WParam))) on_user_added(user);
}

void Tfrm_korvu_mainform::row_dept_changed(TMessage& m) {
  if (m.WParam == 0 || g_directory == nullptr) return;
  if (tag_dept_data* dept = g_directory->depts.find_dept(static_cast<uint32_t>(m.WParam))) add_dept_node(dept);
}

void Tfrm_korvu_mainform::row_dept_removed(TMessage&) {}

void Tfrm_korvu_mainform::row_dept_renamed(TMessage& m) {
  // The one-to-one windows whose peer sits first in that department show it in their caption.
  if (g_message_dispatcher != nullptr)
    g_message_dispatcher->notify_chat_windows_of_dept(static_cast<uint32_t>(m.WParam), KVM_USER_TEXTS);
  tvw_mainlist->Invalidate();
}

void Tfrm_korvu_mainform::row_user_removed(TMessage& m) { on_user_deleted(static_cast<uint32_t>(m.WParam)); }

void Tfrm_korvu_mainform::row_user_moved(TMessage& m) {
  move_user_node(static_cast<uint32_t>(m.WParam), m.Msg == KVM_USER_ENTERED_DEPT);
}

void Tfrm_korvu_mainform::row_club_member_gone(TMessage& m) { remove_club(static_cast<uint32_t>(m.WParam)); }

// ---- group A rows ------------------------------------------------------------------------------

void Tfrm_korvu_mainform::row_user_state(TMessage& m) {
  auto change = take_payload<tag_state_change>(m);
  if (!change) return;
  on_user_state_change(change->uid, change->terminal_kind, change->change);
  // The tray icon and its online count follow in the presence pass.
  if (!presence_pass_posted) {
    presence_pass_posted = true;
    PostMessage(Handle(), KVM_REPAINT_CONTACTS, 0, 0);
  }
}

void Tfrm_korvu_mainform::on_user_state_change(uint32_t uid, uint32_t terminal_kind, uint32_t transition) {
  tag_user_data* user = g_directory != nullptr ? g_directory->users.find_user(uid) : nullptr;
  if (g_vclcommon != nullptr && user != nullptr) {
    uint32_t did = 0;
    {
      Tread_guard g(g_directory->lock);
      did = user->main_dept();
    }
    if (g_directory->depts.is_dept_id_visible(did) && g_message_dispatcher != nullptr) {
      if (transition == 1) {
        g_message_dispatcher->show_tooltip(uid, Tfun_message_dispatcher::kPopupOnline, QString(), 0);
        if (g_run_base == nullptr || uid != g_run_base->my_uid) g_message_dispatcher->play_sound(1);
      } else if (transition == 0) {
        g_message_dispatcher->show_tooltip(uid, Tfun_message_dispatcher::kPopupOffline, QString(), 0);
      }
    }
    // The rows are refreshed in the presence pass, once per user however often it changed.
    presence_dirty.push_back(uid);
  }
  ++state_changes_relayed;
  for (Tfrm_messageform* chat : open_chat_windows()) chat->on_user_state_changed(uid, terminal_kind, transition);
}

void Tfrm_korvu_mainform::presence_pass() {
  presence_pass_posted = false;
  std::vector<uint32_t> users;
  users.swap(presence_dirty);
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  if (g_directory != nullptr && !users.empty()) {
    refresh_users_nodes(users);
    // The departments' online counts follow each change in the list itself; the order of the
    // rows follows through the refresh throttle's sort.
    if (g_refreshqueue != nullptr) g_refreshqueue->request();
    // The notice composer's recipients are sorted by presence too.
    if (g_systemmsgform != nullptr) g_systemmsgform->refresh_userlist();
    // The contact groups' "online/total" counts follow while the group list is shown.
    if (g_optiondata != nullptr && g_optiondata->read_bool("capture", "ckb_commonlist", false))
      g_directory->groups.update_online_counts();
  }
  update_tray_icon(false);
  tvw_mainlist->Invalidate();
  tvw_lastuser->Invalidate();
  tvw_commonlist->Invalidate();
}

void Tfrm_korvu_mainform::row_language(TMessage& m) {
  change_language(reinterpret_cast<const char16_t*>(m.WParam));
}

void Tfrm_korvu_mainform::row_state_menu(TMessage&) {
  const QPoint p = bottom_left_on_screen(pbx_stateinfo);
  ppm_state->Popup(p.x(), p.y());
}

void Tfrm_korvu_mainform::row_photo_clicked(TMessage&) {
  // The status menu pops up under the own photo control, which the contact view's frame makes.
  if (photo_view == nullptr) return;
  const QPoint p = bottom_left_on_screen(photo_view);
  ppm_state->Popup(p.x(), p.y());
}

void Tfrm_korvu_mainform::row_club_window_query(TMessage& m) {
  Tfrm_messageform* chat = g_message_dispatcher != nullptr
                               ? g_message_dispatcher->find_chat_window(static_cast<uint32_t>(m.WParam), 1)
                               : nullptr;
  m.Result = chat != nullptr ? static_cast<LRESULT>(chat->Handle()) : 0;
}

void Tfrm_korvu_mainform::row_autoreply_changed(TMessage&) { load_auto_reply_captions(); }

void Tfrm_korvu_mainform::row_own_photo_chosen(TMessage&) {
  if (g_run_base != nullptr) refresh_user_photo(KVM_PHOTO_CHANGED, g_run_base->my_uid);
}

void Tfrm_korvu_mainform::row_signature(TMessage& m) {
  if (g_directory == nullptr || !g_directory->permission.has(4) || g_net == nullptr || g_run_base == nullptr) return;
  const auto* text = reinterpret_cast<const char16_t*>(m.WParam);
  const std::vector<uint8_t> packet =
      make_signature_packet(g_run_base->my_uid, text != nullptr ? std::u16string_view(text) : std::u16string_view(),
                            static_cast<uint16_t>(g_run_base->get_my_status()));
  g_net->send(packet.data(), static_cast<uint32_t>(packet.size()));
}

std::vector<uint8_t> Tfrm_korvu_mainform::make_signature_packet(uint32_t own_uid, std::u16string_view text,
                                                                uint16_t status) {
  constexpr size_t kSize = 668, kName = 20, kText = 148, kTextField = 512, kStatus = 660;
  std::vector<uint8_t> p(kSize, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, kSize);
  put32(4, 16);
  put32(8, 0x1D1E1F1C);
  put32(12, kSize);
  put32(16, own_uid);
  (void)kName;  // the display name field stays empty: no change
  // The text in UTF-8, cut before the character that would not fit with its terminator.
  const std::string utf8 = utf16_to_utf8(text);
  size_t n = std::min(utf8.size(), kTextField - 1);
  while (n > 0 && n < utf8.size() && (static_cast<uint8_t>(utf8[n]) & 0xC0) == 0x80) --n;
  std::memcpy(p.data() + kText, utf8.data(), n);
  p[kStatus] = static_cast<uint8_t>(status);
  p[kStatus + 1] = static_cast<uint8_t>(status >> 8);
  return p;
}

void Tfrm_korvu_mainform::row_status_result(TMessage& m) {
  on_user_status_result(static_cast<uint32_t>(m.WParam), static_cast<uint32_t>(m.LParam));
}

void Tfrm_korvu_mainform::on_user_status_result(uint32_t uid, uint32_t result) {
  const uint32_t own = g_run_base != nullptr ? g_run_base->my_uid : 0;
  if (result != 0) {
    if (uid != own) {
      if (HWND h = chat_window_of(uid, 0)) SendMessage(h, KVM_STATUS_RESULT, uid, 0);
    } else if (g_directory != nullptr) {
      std::u16string remark;
      if (const tag_user_data* me = g_directory->users.find_user(own)) {
        Tread_guard g(g_directory->lock);
        remark = me->remark;
      }
      show_own_signature(remark);
    }
    tvw_mainlist->Invalidate();
  } else if (uid == own) {
    info_box(this, text_of("mainform_msgbox11"));
  }
}

void Tfrm_korvu_mainform::row_password_result(TMessage& m) {
  if (HWND h = dialog_window(MainDialog::kPasswordChange)) SendMessage(h, m.Msg, m.WParam, m.LParam);
}

void Tfrm_korvu_mainform::row_document(TMessage& m) {
  auto record = take_payload<tag_file_data>(m);
  if (!record) return;
  const uint32_t peer = record->user_id;
  show_file_notice(record.release());
  add_recent_contact(peer);
}

void Tfrm_korvu_mainform::row_message_live(TMessage& m) {
  auto record = take_payload<tag_db_message>(m);
  if (!record) return;
  dispatch_message(*record, false, m.LParam != 0);
  if (record->type != kMsgClub) add_recent_contact(record->sendid);
  if (record->type == kMsgPersonal) refresh_user_nodes(record->sendid);
  tvw_clublist->Invalidate();
}

void Tfrm_korvu_mainform::row_message_stored(TMessage& m) {
  auto record = take_payload<tag_db_message>(m);
  if (!record) return;
  dispatch_message(*record, true, false);
  if (record->type != kMsgClub) add_recent_contact(record->sendid);
  if (m.LParam != 0) sort_tree(tvw_mainlist);
  tvw_clublist->Invalidate();
}

void Tfrm_korvu_mainform::row_skin(TMessage& m) { change_skin(reinterpret_cast<const char16_t*>(m.WParam)); }

void Tfrm_korvu_mainform::row_fast_reply(TMessage& m) {
  // The path lives during the send: the conversation window gets a copy it owns.
  const auto* path = reinterpret_cast<const std::string*>(m.WParam);
  if (path != nullptr && ppm_fastreply->owner_hwnd != 0)
    PostObject(ppm_fastreply->owner_hwnd, KVM_FAST_REPLY, std::make_unique<std::string>(*path));
}

void Tfrm_korvu_mainform::row_fast_replies_changed(TMessage&) { load_fast_replies(); }

void Tfrm_korvu_mainform::row_tooltip_click(TMessage& m) {
  open_from_tooltip(static_cast<uint32_t>(m.WParam), static_cast<uint32_t>(m.LParam));
}

void Tfrm_korvu_mainform::row_options_applied(TMessage& m) {
  apply_options();
  if (m.WParam != 0) {
    set_tree_item_heights();
    refresh_avatar_style();
  }
}

void Tfrm_korvu_mainform::row_open_netsetting(TMessage&) { spb_netsettingClick(nullptr); }

void Tfrm_korvu_mainform::row_photo_uploaded(TMessage&) {
  // A picture dropped on the own photo, else the photo chooser's choice.
  const std::u16string dropped = std::move(dropped_photo_path);
  dropped_photo_path.clear();
  const bool set = dropped.empty() ? set_own_photo() : set_own_photo(dropped);
  if (!set || g_run_base == nullptr) return;
  refresh_user_photo(KVM_PHOTO_CHANGED, g_run_base->my_uid);
  if (g_net != nullptr) g_net->send_own_photo_crc();
}

void Tfrm_korvu_mainform::row_chat_broadcast(TMessage& m) {
  if (g_message_dispatcher != nullptr) g_message_dispatcher->broadcast_to_chat_windows(m.Msg, m.WParam, m.LParam);
}

void Tfrm_korvu_mainform::row_chat_sent(TMessage& m) {
  if (static_cast<int32_t>(m.WParam) > 0) add_recent_contact(static_cast<uint32_t>(m.WParam));
}

void Tfrm_korvu_mainform::row_photo_checked(TMessage& m) {
  on_photo_check(static_cast<uint32_t>(m.WParam), static_cast<uint32_t>(m.LParam), m.Msg == KVM_OWN_PHOTO_CHECKED);
}

void Tfrm_korvu_mainform::row_club_notice(TMessage& m) { on_club_notice(m); }

void Tfrm_korvu_mainform::on_club_notice(TMessage& m) {
  const auto cid = static_cast<uint32_t>(m.WParam);
  auto club_name = [&](uint32_t id) -> std::u16string {
    if (g_directory == nullptr) return {};
    Tread_guard g(g_directory->clubs.lock());
    const tag_ui_clubdata* c = g_directory->clubs.find_club(id);
    return c != nullptr ? c->name : std::u16string();
  };
  auto club_known = [&](uint32_t id) {
    return g_directory != nullptr && g_directory->clubs.find_club(id) != nullptr;
  };
  switch (m.Msg) {
    case KVM_CLUB_TEXT:
      if (HWND h = chat_window_of(cid, 1)) PostMessage(h, KVM_CLUB_TEXT, cid, 0);
      if (HWND h = club_dialog_for(MainDialog::kClubInformation, cid)) PostMessage(h, KVM_CLUB_TEXT, cid, 0);
      break;
    case KVM_CLUB_MEMBERS:
      if (m.LParam != 0) {
        if (HWND h = chat_window_of(cid, 1)) PostMessage(h, m.Msg, m.WParam, m.LParam);
        fill_club_tree();
      }
      break;
    case KVM_OWN_CLUB_MEMBERS:
      if (HWND h = club_dialog_for(MainDialog::kClubMembers, cid)) SendMessage(h, KVM_OWN_CLUB_MEMBERS, 0, 0);
      fill_club_tree();
      break;
    case KVM_CLUB_MEMBER_JOINED:
      if (HWND h = chat_window_of(cid, 1)) PostMessage(h, m.Msg, m.WParam, m.LParam);
      break;
    case KVM_CLUB_CREATED:
      fill_club_tree();
      if (club_known(cid)) open_club_conversation(cid);
      break;
    case KVM_CLUB_CREATE_FAILED:
      info_box(this, text_of(m.WParam == 30 ? "mainform_msgbox13" : "mainform_msgbox14"));
      break;
    case KVM_CLUB_LEFT: {
      const auto left_cid = static_cast<uint32_t>(m.LParam);
      const std::u16string name = club_name(left_cid);
      if (m.WParam != 0) {
        if (HWND h = club_dialog_for(MainDialog::kClubMembers, left_cid)) SendMessage(h, WM_CLOSE, 0, 0);
        if (HWND h = chat_window_of(left_cid, 1)) {
          SendMessage(h, WM_CLOSE, 0, 0);
          info_box(this, QString::fromStdU16String(format_text(get_text_or_empty("messageform_msgbox1"), {name})));
        }
        remove_club(left_cid);
      } else if (club_known(left_cid)) {
        info_box(this, QString::fromStdU16String(format_text(get_text_or_empty("mainform_msgbox12"), {name})));
      }
      break;
    }
    case KVM_CLUB_INFO:
      if (m.LParam != 0) {
        fill_club_tree();
        if (HWND h = chat_window_of(cid, 1)) PostMessage(h, m.Msg, m.WParam, m.LParam);
      }
      break;
    case KVM_CLUB_LIST_CHANGED: fill_club_tree(); break;
    default: break;
  }
}

void Tfrm_korvu_mainform::row_group_changed(TMessage& m) {
  if (m.WParam != 0) fill_group_tree();
  if (dialog_window(MainDialog::kGroupEditor) != 0) forward_group_reply(m);
}

void Tfrm_korvu_mainform::row_group_deleted(TMessage& m) {
  const auto gid = static_cast<uint32_t>(m.LParam);
  if (m.WParam != 0) {
    remove_group_node(gid);
    if (g_directory != nullptr) g_directory->groups.remove_group(gid);
    fill_group_tree();
  } else {
    info_box(this, text_of("form_groupedit_msgbox11"));
  }
}

void Tfrm_korvu_mainform::row_group_member_added(TMessage& m) {
  if (m.WParam != 0) fill_group_tree();
  else info_box(this, text_of("form_groupedit_msgbox3"));
}

void Tfrm_korvu_mainform::row_group_member_removed(TMessage& m) {
  on_group_member_removed(m.WParam != 0, static_cast<uint32_t>(m.LParam));
}

void Tfrm_korvu_mainform::row_rights_changed(TMessage&) { on_permissions_changed(); }

void Tfrm_korvu_mainform::on_permissions_changed() {
  tvw_mainlist->Invalidate();
  tvw_lastuser->Invalidate();
  tvw_commonlist->Invalidate();
  if (g_clubuserform != nullptr && dialog_window(MainDialog::kClubMembers) != 0) g_clubuserform->rebuild_directory();
  for (Tfrm_messageform* chat : open_chat_windows()) chat->refresh_member_list();
}

void Tfrm_korvu_mainform::row_file_offer(TMessage& m) {
  if (auto offer = take_payload<tag_file_offer>(m)) show_file_offer(offer.release());
}

void Tfrm_korvu_mainform::row_ad_focus_reply(TMessage&) {
  prepare_focus_advert();
  if (g_message_dispatcher != nullptr) g_message_dispatcher->load_options();
}

void Tfrm_korvu_mainform::row_notice(TMessage& m) {
  if (auto notice = take_payload<tag_notice_record>(m)) show_system_notice(notice.release());
}

void Tfrm_korvu_mainform::row_ad_notice(TMessage& m) { download_advert_package(LOWORD(m.WParam)); }

void Tfrm_korvu_mainform::row_ad_settings(TMessage&) { post_to_chat_windows(true, KVM_AD_SETTINGS, 0, 0); }

void Tfrm_korvu_mainform::row_netinfo_reply(TMessage& m) {
  if (g_netinfoform != nullptr) PostMessage(g_netinfoform->Handle(), m.Msg, m.WParam, m.LParam);
}

void Tfrm_korvu_mainform::row_direct_request(TMessage& m) {
  auto request = take_payload<tag_direct_request>(m);
  if (!request) return;
  // The peer's chat window holds the sending node of that offer and takes the record; without
  // one the record is freed here.
  const uint32_t peer = request->peer_uid;
  if (HWND h = chat_window_of(peer, 0)) {
    PostObject(h, KVM_DIRECT_REQUEST, std::move(request));
    return;
  }
  log_error("main window: a direct request for offer %u of user %u without a chat window", request->key, peer);
}

void Tfrm_korvu_mainform::row_photo_hover(TMessage& m) {
  if (m.Msg == KVM_PHOTO_HOVER_IN) {
    if (g_run_base != nullptr) request_photo_view(g_run_base->my_uid, Handle());
  } else {
    cancel_photo_view();
  }
}

void Tfrm_korvu_mainform::row_signup_account(TMessage& m) {
  const char* account = reinterpret_cast<const char*>(m.WParam);
  const char* password = reinterpret_cast<const char*>(m.LParam);
  rve_account->Text = QString::fromUtf8(account != nullptr ? account : "");
  account_guard = 1;
  edt_password->Text = QString::fromUtf8(password != nullptr ? password : "");
  account_guard = 0;
  but_loginClick(but_login);
}

// ---- own rows: windows, chats, contacts, updates ------------------------------------------------

void Tfrm_korvu_mainform::row_accounts_changed(TMessage&) {
  reload_accounts();
  account_guard = 1;
  rve_account->Text = QString();
  edt_password->Text = QString();
  account_guard = 0;
  update_delaccount_item();
}

void Tfrm_korvu_mainform::row_clipboard_file(TMessage& m) {
  auto path = take_payload<std::u16string>(m);
  if (!path) return;
  services().clipboard->set_files({QString::fromStdU16String(*path)});
}

void Tfrm_korvu_mainform::row_stored_end(TMessage&) { open_all_unread(); }

void Tfrm_korvu_mainform::row_view_information(TMessage& m) {
  const auto* uid = reinterpret_cast<const uint32_t*>(m.WParam);
  if (uid != nullptr) open_information_card(*uid);
}

void Tfrm_korvu_mainform::row_relayed_packet(TMessage& m) {
  if (static_cast<int32_t>(m.WParam) <= 0) return;
  if (g_message_dispatcher != nullptr) g_message_dispatcher->open_user_unread(static_cast<uint32_t>(m.WParam), 0);
  if (HWND h = chat_window_of(static_cast<uint32_t>(m.WParam), 0)) SendMessage(h, KVM_RELAYED_PACKET, m.WParam, 0);
}

void Tfrm_korvu_mainform::row_channel_open(TMessage& m) {
  if (phase() != kPhaseContacts) return;
  open_channel(reinterpret_cast<tag_channel_button*>(m.WParam));
  pbx_mainbg->update();
  pnl_imbrowser->update();
  pbx_skinbg->update();
}

void Tfrm_korvu_mainform::row_repaint_contacts(TMessage&) { presence_pass(); }
void Tfrm_korvu_mainform::row_sort_contacts(TMessage&) { sort_tree(tvw_mainlist); }
void Tfrm_korvu_mainform::row_repaint_clubs(TMessage&) { tvw_clublist->Invalidate(); }
void Tfrm_korvu_mainform::row_end_session(TMessage& m) { row_query_end_session(m); }
void Tfrm_korvu_mainform::row_channel_toggle(TMessage& m) {
  toggle_channel_state(reinterpret_cast<tag_channel_button*>(m.WParam));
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

void Tfrm_korvu_mainform::row_edisk_notice(TMessage& m) {
  if (m.Msg == KVM_EDISK_LIST_BROKEN) {
    info_box(this, QString::fromStdU16String(kEdiskListBrokenText));
    return;
  }
  if (HWND h = dialog_window(MainDialog::kCloudDisk)) {
    // The record travels on with the message.
    PostMessage(h, m.Msg, m.WParam, m.LParam, m.Payload != nullptr ? std::move(*m.Payload) : TPayload());
    return;
  }
  // Without the window the cloud-disk cache takes the three list changes (the records are freed
  // with their apply); the others are dropped.
  if (g_edisklist == nullptr) return;
  if (m.Msg == KVM_EDISK_SHARE_NOTICE) g_edisklist->apply_share_disk_notice(take_payload<tag_edisk_notice>(m));
  if (m.Msg == KVM_EDISK_DEPT_NOTICE) g_edisklist->apply_dept_disk_notice(take_payload<tag_edisk_dept_notice>(m));
  if (m.Msg == KVM_EDISK_RENAME_NOTICE) g_edisklist->apply_rename_notice(take_payload<tag_edisk_rename_notice>(m));
}

void Tfrm_korvu_mainform::row_profile(TMessage& m) {
  const auto uid = static_cast<uint32_t>(m.WParam);
  if (HWND h = find_information_card(uid)) SendMessage(h, m.Msg, m.WParam, m.LParam);
  if (g_run_base != nullptr && uid == g_run_base->my_uid) {
    set_status_menu_images();
    update_tray_icon(false);
    update_title();
  }
}

void Tfrm_korvu_mainform::row_user_texts(TMessage& m) {
  for (TkvTreeView* t : {tvw_mainlist, tvw_lastuser, tvw_commonlist}) {
    if (t->isVisible()) {
      t->Invalidate();
      break;
    }
  }
  // The chat windows and information cards showing the user.
  const auto uid = static_cast<uint32_t>(m.WParam);
  if (g_message_dispatcher != nullptr) g_message_dispatcher->notify_chat_windows_of_user(uid, KVM_USER_TEXTS);
}

void Tfrm_korvu_mainform::row_own_name_texts(TMessage& m) {
  const auto* name = reinterpret_cast<const char16_t*>(m.WParam);
  const auto* remark = reinterpret_cast<const char16_t*>(m.LParam);
  lbl_nameinfo->Caption = QString::fromStdU16String(name != nullptr ? name : u"");
  lbl_nameinfo->adjustSize();
  if (g_run_base != nullptr && remark != nullptr) g_run_base->set_my_remark(remark);
  if (g_run_base != nullptr && personal_painter) personal_painter->set_show_text(g_run_base->my_remark);
  lbl_nameinfo->Invalidate();
  pbx_showinfo->Invalidate();
  for (TkvTreeView* t : {tvw_mainlist, tvw_lastuser, tvw_commonlist}) {
    if (t->isVisible()) {
      t->Invalidate();
      break;
    }
  }
}

void Tfrm_korvu_mainform::row_own_texts(TMessage&) {
  show_status_line();
  set_status_menu_images();
  pbx_showinfo->Invalidate();
  layout_controls();
  if (!tmr_flashicon->running()) update_tray_icon(false);
}

void Tfrm_korvu_mainform::row_offer_answer(TMessage& m) {
  if (HWND h = chat_window_of(static_cast<uint32_t>(m.WParam), 0)) PostMessage(h, m.Msg, m.WParam, m.LParam);
}

void Tfrm_korvu_mainform::row_offer_cancelled(TMessage& m) {
  if (g_message_dispatcher != nullptr) g_message_dispatcher->open_user_unread(static_cast<uint32_t>(m.WParam), 0);
  if (HWND h = chat_window_of(static_cast<uint32_t>(m.WParam), 0)) PostMessage(h, m.Msg, m.WParam, m.LParam);
}

void Tfrm_korvu_mainform::row_offer_finished(TMessage& m) {
  if (g_message_dispatcher != nullptr) g_message_dispatcher->open_user_unread(static_cast<uint32_t>(m.WParam), 0);
  if (HWND h = chat_window_of(static_cast<uint32_t>(m.WParam), 0)) PostMessage(h, m.Msg, m.WParam, m.LParam);
}

void Tfrm_korvu_mainform::row_file_notice(TMessage& m) {
  auto record = take_payload<tag_file_data>(m);
  if (!record) return;
  // A file this user sent to a multi-party conversation is not offered back to its sender.
  if (g_broadcast_filelist != nullptr && g_broadcast_filelist->contains(record->verify_guid)) return;
  HWND h = chat_window_of(record->user_id, 0);
  if (h != 0) {
    // The chat window gets a copy of its own; this record is freed here on every path.
    PostObject(h, KVM_FILE_NOTICE, std::make_unique<tag_file_data>(*record), false, static_cast<uintptr_t>(m.LParam));
  }
}

void Tfrm_korvu_mainform::row_lane_refusal(TMessage& m) {
  auto refusal = take_payload<tag_lane_refusal>(m);
  if (!refusal) return;
  // The sending nodes offered to that receiver sit in his chat window.
  if (HWND h = chat_window_of(refusal->receiver_uid, 0)) PostObject(h, KVM_LANE_REFUSAL, std::move(refusal));
}

void Tfrm_korvu_mainform::row_signed_in_query(TMessage& m) {
  // Only the asker's reply handle is answered: a wParam naming any other window is the peer's.
  HWND asker = local_reply_window(m.WParam);
  if (phase() == kPhaseContacts && asker != 0) SendMessage(asker, KVM_SIGNED_IN_ANSWER, Handle(), 0);
}

void Tfrm_korvu_mainform::row_voice(TMessage& m) {
  post_to_chat_windows(false, m.Msg, m.WParam, m.LParam);
  // A clip that starts stops the history window's clips too.
  if (m.Msg != KVM_VOICE_CLIP_START || g_vclcommon == nullptr) return;
  for (const tag_form_entry* e : g_vclcommon->get_form_list())
    if (e != nullptr && e->kind == kFormKindHistory && e->form != nullptr)
      SendMessage(e->form->Handle(), m.Msg, m.WParam, m.LParam);
}

void Tfrm_korvu_mainform::row_quit(TMessage&) { mmu_xexitClick(this); }

// The program was started again by the same user: the running one comes out of the tray (or out of
// its minimised state) in front, in whatever view it shows.
void Tfrm_korvu_mainform::row_show_main(TMessage&) {
  show_main_window();
  activateWindow();
}

// ---- own rows: uploads, downloads, adverts ---------------------------------------------------------

void Tfrm_korvu_mainform::row_upload_done(TMessage& m) {
  const auto* task = reinterpret_cast<const tag_http_task*>(m.WParam);
  // The receivers learn of the finished upload (32); a broadcast package is done with.
  if (task != nullptr && g_message_transceiver != nullptr) send_object_done(g_net, *task);
  if (task != nullptr && task->kind >= kHttpOversizedMessage && task->kind <= kHttpPackageUpload21 &&
      g_broadcast != nullptr)
    g_broadcast->remove_package_by_file(utf16_to_utf8(task->remote_name));
  if (g_http_upload_queue != nullptr) g_http_upload_queue->remove(reinterpret_cast<Thttp_upload*>(m.LParam));
}

void Tfrm_korvu_mainform::row_upload_failed(TMessage& m) {
  const auto* task = reinterpret_cast<const tag_http_task*>(m.WParam);
  if (task != nullptr && task->kind == kHttpObjectPackage && task->caller != 0) {
    // The caller gets a copy it owns: the queue frees the job and its task right away.
    auto copy = std::make_unique<tag_http_task>(*task);
    if (PostMessage(static_cast<HWND>(task->caller), KVM_UPLOAD_FAILED, reinterpret_cast<WPARAM>(copy.get()), 0))
      copy.release();
  }
  if (g_http_upload_queue != nullptr) g_http_upload_queue->remove(reinterpret_cast<Thttp_upload*>(m.LParam));
}

void Tfrm_korvu_mainform::row_download_done(TMessage& m) {
  const auto* task = reinterpret_cast<const tag_http_task*>(m.WParam);
  if (task != nullptr && task->kind == kHttpCloudListing)
    on_cloud_listing(std::u16string(task->local_path));
  else if (task != nullptr)
    on_download_done(task->kind, task->sub_kind, std::u16string(task->local_path), task->id);
  if (g_http_download_queue != nullptr) g_http_download_queue->remove(reinterpret_cast<Thttp_download*>(m.LParam));
}

void Tfrm_korvu_mainform::row_download_failed(TMessage& m) {
  const auto* task = reinterpret_cast<const tag_http_task*>(m.WParam);
  if (task != nullptr && task->kind == kHttpTextAdverts) {
    if (text_banner != nullptr) text_banner->close();
    const std::string ini = join_path(advert_root(), "ad/txt/txt.ini");
    if (!advert_root().empty() && file_exists(ini)) remove_file_logged(ini);
    post_to_chat_windows(true, KVM_ADS_FAILED, task->kind, 0);
  } else if (task != nullptr && task->kind == kHttpImageAdverts) {
    post_to_chat_windows(true, KVM_ADS_FAILED, task->kind, 0);
  }
  if (g_http_download_queue != nullptr) g_http_download_queue->remove(reinterpret_cast<Thttp_download*>(m.LParam));
}

void Tfrm_korvu_mainform::row_web_request(TMessage& m) {
  // The cloud-disk window gets the result (value, success); the request is freed here (its
  // worker joined).
  if (HWND h = dialog_window(MainDialog::kCloudDisk)) PostMessage(h, m.Msg, m.WParam, m.Msg == KVM_WEB_REQUEST_DONE);
  delete reinterpret_cast<Thttp_execute*>(m.LParam);
}

void Tfrm_korvu_mainform::row_text_ads(TMessage& m) {
  if (m.Msg == KVM_TEXT_ADS_RESET && !advert_root().empty()) {
    const std::string ini = join_path(advert_root(), "ad/txt/txt.ini");
    if (file_exists(ini)) remove_file_logged(ini);
  }
  reload_text_adverts();
  post_to_chat_windows(true, KVM_TEXT_ADS_RELOAD, 0, 0);
}

void Tfrm_korvu_mainform::row_image_ads(TMessage& m) {
  if (m.Msg == KVM_IMAGE_ADS_RESET && !advert_root().empty()) {
    const std::string ini = join_path(advert_root(), "ad/img/img.ini");
    if (file_exists(ini)) remove_file_logged(ini);
  }
  reload_image_adverts();
  post_to_chat_windows(true, KVM_IMAGE_ADS_RELOAD, 0, 0);
}

void Tfrm_korvu_mainform::row_ads_failed(TMessage& m) { post_to_chat_windows(true, KVM_ADS_FAILED, m.WParam, m.LParam); }

// ---- own rows: system and shell messages -----------------------------------------------------------

void Tfrm_korvu_mainform::row_create(TMessage& m) {
  // The desktop's "TaskbarCreated": the notification area came back; the tray icon is added again.
  taskbar_created_msg = register_window_message("TaskbarCreated");
  TFormSkinParent::WndProc(m);
}

void Tfrm_korvu_mainform::row_taskbar_created(TMessage&) { update_tray_icon(true); }

void Tfrm_korvu_mainform::row_activate(TMessage& m) {
  const uint32_t state = LOWORD(m.WParam);
  if (state != WA_ACTIVE && state != WA_CLICKACTIVE) {
    PostMessage(edt_search->Handle(), WM_KILLFOCUS, 0, 0);
    close_search_panel();
  }
  TFormSkinParent::WndProc(m);
}

void Tfrm_korvu_mainform::row_query_end_session(TMessage& m) {
  quit_requested = 1;
  Close();
  TFormSkinParent::WndProc(m);
}

void Tfrm_korvu_mainform::row_erase_background(TMessage& m) {
  TFormSkinParent::WndProc(m);
  if (photo_view != nullptr) photo_view->update();
}

void Tfrm_korvu_mainform::row_theme_changed(TMessage&) {
  if (g_commoncc != nullptr && g_commoncc->windows_version() >= 7 && g_vclcommon != nullptr)
    g_vclcommon->is_theme_active();
}

void Tfrm_korvu_mainform::row_min_max(TMessage& m) {
  if (m.LParam == 0) return;
  auto* mmi = reinterpret_cast<MINMAXINFO*>(m.LParam);
  if (phase() == kPhaseContacts) mmi->ptMinTrackSize = POINT{214, 300};
  else mmi->ptMinTrackSize = POINT{225, 555};
}

void Tfrm_korvu_mainform::row_window_pos(TMessage& m) {
  // The edge docking object takes these when it exists.
  TFormSkinParent::WndProc(m);
}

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

void Tfrm_korvu_mainform::row_hot_key(TMessage& m) { on_hot_key(m); }

void Tfrm_korvu_mainform::row_tray(TMessage& m) {
  const auto mouse = static_cast<uint32_t>(m.LParam);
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
    case WM_MOUSEMOVE: return;
    default: TFormSkinParent::WndProc(m); return;
  }
}

// ---- algorithms of the rows ---------------------------------------------------------------------------

void Tfrm_korvu_mainform::change_language(const char16_t* name) {
  Hide();
  load_language(name);
  reload_language();
  Show();
  resize(width() + 1, height());
  resize(width() - 1, height());
}

void Tfrm_korvu_mainform::reload_language() {
  // The chat windows' shared texts first, then this window, then every registered form.
  delete g_messagefrm_initres;
  g_messagefrm_initres = new Tfun_messagefrm_initres();
  apply_language();
  if (g_vclcommon != nullptr) {
    for (const tag_form_entry* e : g_vclcommon->get_form_list())
      if (e != nullptr && e->form != nullptr) SendMessage(e->form->Handle(), KVM_LANGUAGE_CHANGED, 0, 0);
  }
}

void Tfrm_korvu_mainform::change_skin(const char16_t* name) {
  Hide();
  load_skin(name);
  apply_skin();
  if (g_vclcommon != nullptr) {
    for (const tag_form_entry* e : g_vclcommon->get_form_list())
      if (e != nullptr && e->form != nullptr) SendMessage(e->form->Handle(), KVM_SKIN_CHANGED, 0, 0);
  }
  Show();
  resize(width() + 1, height());
  resize(width() - 1, height());
}

void Tfrm_korvu_mainform::open_from_tooltip(uint32_t uid, uint32_t kind) {
  if (kind == 0 || kind == 212) {
    if (g_directory != nullptr) {
      const uint32_t dept = g_directory->users.first_dept_of_user(uid);
      if (!g_directory->depts.is_dept_id_visible(dept)) {
        info_box(this, text_of("message_error_deptnoinlist"));
        return;
      }
    }
  }
  if (kind <= 2) {
    if (g_message_dispatcher != nullptr) g_message_dispatcher->open_unread(uid, static_cast<int32_t>(kind));
    if (kind != 1) refresh_user_nodes(uid);
  } else if (kind == 212) {
    if (g_message_dispatcher != nullptr) g_message_dispatcher->open_chat_window(uid, 0, true);
  }
}

// ---- channel addresses ------------------------------------------------------------------------------

std::string Tfrm_korvu_mainform::make_channel_url(std::string_view url, std::string_view account_utf8,
                                                  std::string_view web_password) {
  auto encode = [](std::string_view v) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  std::string out(url);
  // The first "%1" becomes the account and the first "%2" the web password; a "%2" that came in
  // with the account is never looked at again.
  size_t a = out.find("%1");
  size_t b = out.find("%2");
  const std::string acc = encode(account_utf8), pw = encode(web_password);
  if (a != std::string::npos && b != std::string::npos) {
    if (a < b) {
      out.replace(b, 2, pw);
      out.replace(a, 2, acc);
    } else {
      out.replace(a, 2, acc);
      out.replace(b, 2, pw);
    }
  } else if (a != std::string::npos) {
    out.replace(a, 2, acc);
  } else if (b != std::string::npos) {
    out.replace(b, 2, pw);
  }
  return out;
}

}  // namespace kv
