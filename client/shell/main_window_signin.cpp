// The main window's sign-in and sign-out: the phase switch, the remembered accounts and the
// account menu, the account and password boxes with their guard, starting the connection, the
// own status with its three menus and command 15, going offline, clearing a signed-in session,
// sign-out, the sign-in time-out and the stop at close.
//
// A typed password is always sent as its digest; the password box holds a remembered digest only
// while password_is_digest says so (fill_saved_password sets it, any change of the box clears it).
#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <cstring>
#include <memory>

#include "client/conversation/chat/emotions_pool.h"
#include "client/foundation/autoreply.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/fun_md5.h"
#include "client/foundation/langres.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/secret_store.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"
#include "client/session/custom_objects.h"
#include "client/session/directory.h"
#include "client/session/directory_snapshot.h"
#include "client/session/msg_transceiver.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/session/work_queue.h"
#include "client/shell/account_list.h"
#include "client/shell/channels.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/main_window_services.h"
#include "client/shell/refresh_queue.h"
#include "client/shell/tooltip_form.h"
#include "client/skin/avatar_cache.h"
#include "client/skin/skinres.h"
#include "client/store/imdb.h"
#include "client/transfer/core/file_stores.h"
#include "client/transfer/core/transfer_records.h"
#include "client/transfer/file_list.h"
#include "client/transfer/tcp_server.h"
#include "framework/packet.h"
#include "framework/session_packets.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text_cut.h"

namespace kv {

using hub::text_of;
namespace {


std::u16string wide(const QString& s) { return s.toStdU16String(); }

// Sets a flag for the length of a scope (the window's own reads and writes of its boxes).
class FlagScope {
 public:
  explicit FlagScope(uint8_t& flag) : flag_(flag), old_(flag) { flag_ = 1; }
  ~FlagScope() { flag_ = old_; }

 private:
  uint8_t& flag_;
  uint8_t old_;
};

constexpr uint32_t kSignInTimeoutTicks = 70;

}  // namespace

// ---- phases ------------------------------------------------------------------------------------

void Tfrm_korvu_mainform::show_phase(uint32_t phase_to_show, bool keep_size) {
  const uint32_t old = phase();
  if (phase_to_show != kPhaseReapply && g_run_base != nullptr) g_run_base->main_phase = phase_to_show;
  const uint32_t ph = phase();
  if (ph != old || phase_trail.empty()) {
    if (!phase_trail.empty()) phase_trail += ',';
    phase_trail += std::to_string(ph);
    // Only the newest entries are kept.
    const size_t keep = 64 * 2;
    if (phase_trail.size() > keep) phase_trail.erase(0, phase_trail.find(',', phase_trail.size() - keep) + 1);
  }
  if (ph >= kPhaseSignIn && ph <= kPhaseNotice) {
    set_title_options(true, true);
    mmu_newversion1->Visible = false;
    mmu_newversion2->Visible = false;
    pnl_immain->Hide();
    layout_controls();
    start_tray_flash(0, 0);
    hide_message_popup_form();
    if (g_tooltip_queue != nullptr) g_tooltip_queue->clear();
    if (g_vclcommon != nullptr) g_vclcommon->close_all_forms();
    for (TMenuItem* i : {mmu_tipmsgfrm, mmu_mainform, mmu_logout}) i->Enabled = false;
    animation_frame = 0;
    signin_ticks = 0;
    tmr_anitimer->Enabled = false;
    tmr_timeouttest->Enabled = false;
    lbl_nameinfo->Hide();
    if (channel_bar != nullptr) channel_bar->Hide();
    but_login->Show();
    for (TControlProps* c :
         {static_cast<TControlProps*>(but_loginstate), static_cast<TControlProps*>(spb_mainmenu),
          static_cast<TControlProps*>(spb_netsetting), static_cast<TControlProps*>(spb_regid),
          static_cast<TControlProps*>(spb_leftswitch), static_cast<TControlProps*>(spb_broadcast),
          static_cast<TControlProps*>(spb_setting), static_cast<TControlProps*>(spb_history),
          static_cast<TControlProps*>(spb_runinfo), static_cast<TControlProps*>(spb_findclub),
          static_cast<TControlProps*>(edt_search), static_cast<TControlProps*>(spt_cancelsearch),
          static_cast<TControlProps*>(pnl_searchbg), static_cast<TControlProps*>(pbx_stateinfo),
          static_cast<TControlProps*>(pbx_showinfo), static_cast<TControlProps*>(pnl_imbrowser)})
      c->Hide();
    show_personal_labels(false);
    stop_signin_animation();
    const bool sign_in = ph == kPhaseSignIn;
    if (ph != kPhaseSigningIn && g_run_base != nullptr) {
      g_run_base->set_my_status(4);
      update_tray_icon(false);
    }
    if (sign_in) update_title();
    if ((ph == kPhaseFailure || ph == kPhaseNotice) && !shown_once) {
      WindowState = wsNormal;
      Show();
    }
    if (sign_in) but_login->Enabled = true;
    but_login->Caption = text_of(sign_in ? "logonform_logon_but"
                                 : ph == kPhaseSigningIn ? "logonform_cancel_but"
                                                         : "logonform_back_but");
    for (TControlProps* c : {static_cast<TControlProps*>(but_loginstate), static_cast<TControlProps*>(gui_checkbox_pswd),
                             static_cast<TControlProps*>(gui_checkbox_auto), static_cast<TControlProps*>(rve_account),
                             static_cast<TControlProps*>(edt_password), static_cast<TControlProps*>(spb_accountlist),
                             static_cast<TControlProps*>(spb_mainmenu), static_cast<TControlProps*>(spb_netsetting),
                             static_cast<TControlProps*>(spb_regid)})
      c->Visible = sign_in;
    if (sign_in) {
      pbx_loginremark->Hide();
    } else if (ph == kPhaseSigningIn) {
      remark_color = RGB(0, 0, 255);
      pbx_loginremark->Caption = text_of("logonform_logoning");
      pbx_loginremark->Show();
    } else {
      remark_color = ph == kPhaseFailure ? RGB(255, 0, 0) : RGB(0, 128, 0);
      pbx_loginremark->Show();
    }
    std::u16string account;
    mmu_delaccount->Enabled = sign_in && read_account_box(account) && !account.empty();
    pnl_anipaint->Visible = ph == kPhaseSigningIn;
    tmr_anitimer->Enabled = ph == kPhaseSigningIn;
    tmr_timeouttest->Enabled = ph == kPhaseSigningIn;
    if (ph == kPhaseSigningIn) tmr_relogon->Enabled = false;
    if (old == kPhaseContacts && !keep_size) restore_signin_bounds();
    pbx_loginremark->Hint = pbx_loginremark->Caption.get();
    apply_skin();
  } else if (ph == kPhaseContacts) {
    shown_once = 1;
    if (g_run_base != nullptr && g_run_base->new_version) {
      mmu_newversion1->Visible = true;
      mmu_newversion2->Visible = true;
    }
    set_title_options(false, true);
    update_title();
    apply_skin();
    layout_controls();
    for (TMenuItem* i : {mmu_tipmsgfrm, mmu_mainform, mmu_logout}) i->Enabled = true;
    for (TControlProps* c : {static_cast<TControlProps*>(spb_mainmenu), static_cast<TControlProps*>(spb_leftswitch),
                             static_cast<TControlProps*>(spb_broadcast), static_cast<TControlProps*>(spb_setting),
                             static_cast<TControlProps*>(spb_history), static_cast<TControlProps*>(spb_runinfo),
                             static_cast<TControlProps*>(spb_findclub), static_cast<TControlProps*>(edt_search)})
      c->Show();
    for (TControlProps* c :
         {static_cast<TControlProps*>(spb_netsetting), static_cast<TControlProps*>(spb_regid),
          static_cast<TControlProps*>(spt_cancelsearch), static_cast<TControlProps*>(pnl_searchbg),
          static_cast<TControlProps*>(rve_account), static_cast<TControlProps*>(edt_password),
          static_cast<TControlProps*>(spb_accountlist), static_cast<TControlProps*>(but_login),
          static_cast<TControlProps*>(but_loginstate), static_cast<TControlProps*>(gui_checkbox_pswd),
          static_cast<TControlProps*>(gui_checkbox_auto), static_cast<TControlProps*>(pnl_anipaint),
          static_cast<TControlProps*>(pbx_loginremark)})
      c->Hide();
    mmu_delaccount->Enabled = false;
    set_search_prompt(true);
    stop_signin_animation();
    tmr_anitimer->Enabled = false;
    tmr_timeouttest->Enabled = false;
    tmr_relogon->Enabled = false;
    apply_view_options();
    pnl_immain->Show();
    if (channel_bar != nullptr && mmu_showleftpanel->Checked.get()) place_channel_bar();
    update_tray_icon(false);
    left_list = -1;
    switch_left_list(kPanelContacts);
    // The club page and the club commands only while the server allows clubs.
    const bool clubs = g_run_base == nullptr || !g_run_base->disableclub;
    pbx_base_3->Visible = clubs;
    mmu_create_club->Visible = clubs;
    spb_findclub->Visible = clubs;
    show_common_list_parts();
  }
  layout_controls();
  pbx_skinbg->update();
}

uint32_t Tfrm_korvu_mainform::phase() const { return g_run_base != nullptr ? g_run_base->main_phase : 0; }

// ---- account and password boxes ------------------------------------------------------------------

bool Tfrm_korvu_mainform::read_account_box(std::u16string& out) {
  FlagScope access(text_access);
  const QString text = rve_account->Text.get().section(QLatin1Char('\n'), 0, 0);
  if (text.isEmpty()) return false;
  out = text.left(kSignInBoxLimit - 1).toStdU16String();
  return true;
}

bool Tfrm_korvu_mainform::read_credentials(std::string& account, std::string& password) {
  FlagScope access(text_access);
  const QString acc = rve_account->Text.get().section(QLatin1Char('\n'), 0, 0);
  const QString pw = edt_password->Text.get();
  if (acc.isEmpty() || pw.isEmpty()) return false;
  // Each box keeps at most 254 bytes of UTF-8, cut before a character that would not fit whole.
  auto cut = [](const QString& s) {
    std::string u = s.toStdString();
    u.resize(kv::utf8_cut(u, 254));
    return u;
  };
  account = cut(acc);
  password = cut(pw);
  return true;
}

void Tfrm_korvu_mainform::set_account_box(const std::u16string& account) {
  FlagScope access(text_access);
  rve_account->Text = QString::fromStdU16String(account);
  rve_account->update();
}

void Tfrm_korvu_mainform::password_box_proc(TMessage& m) {
  switch (m.Msg) {
    // Nothing outside the window reads the password box: its text is given only while the window
    // itself reads it.
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
      if (!text_access) return;
      break;
    case WM_SETFOCUS: {
      QString text;
      {
        FlagScope access(text_access);
        text = edt_password->Text.get();
      }
      text_access = 0;
      if (text.isEmpty()) fill_saved_password();
      break;
    }
    default: break;
  }
  if (password_box_old_proc) password_box_old_proc(m);
}

// ---- remembered accounts ---------------------------------------------------------------------------

std::string Tfrm_korvu_mainform::userlist_path() {
  return g_run_base != nullptr ? join_path(g_run_base->appdata_folder(), "users/userlist.ini") : std::string();
}

void Tfrm_korvu_mainform::make_account_list() {
  delete g_accountlist;
  g_accountlist = nullptr;
  if (g_run_base == nullptr) return;
  // The remembered digests: the desktop's secret service, else a private file of the user's.
  const std::string appdata = g_run_base->appdata_folder();
  auto secrets = std::make_unique<Tfun_secret_store>(appdata, join_path(appdata, "users/secrets"));
  g_accountlist = new Tfun_accountlist(userlist_path(), std::move(secrets));
}

void Tfrm_korvu_mainform::load_account_menu() {
  make_account_list();
  ppm_accountlist->clear();
  if (g_accountlist == nullptr || g_accountlist->accounts().empty()) return;
  int n = 0;
  for (const std::u16string& account : g_accountlist->accounts()) {
    if (account.empty()) continue;
    const QString caption = QString::fromStdU16String(account);
    TMenuItem* item = ppm_accountlist->Add(QStringLiteral("mmu_account_%1").arg(n++), caption);
    item->setData(caption);
    item->OnClick = method(this, &Tfrm_korvu_mainform::on_account_item);
  }
  std::u16string last;
  if (g_accountlist->get_last_account(last) > 0) {
    set_account_box(last);
  } else if (!ppm_accountlist->actions().isEmpty()) {
    set_account_box(wide(ppm_accountlist->actions().first()->data().toString()));
  }
}

void Tfrm_korvu_mainform::on_account_item(TObject* Sender) {
  auto* item = dynamic_cast<TMenuItem*>(Sender);
  if (item == nullptr) return;
  set_account_box(wide(item->data().toString()));
  fill_saved_password();
}

void Tfrm_korvu_mainform::fill_saved_password() {
  std::u16string account;
  if (!read_account_box(account) || account.empty()) return;
  std::string digest;
  if (g_accountlist != nullptr && g_accountlist->get_password(account, digest)) {
    if (!saved_passwords_allowed) return;
    {
      FlagScope access(text_access);
      edt_password->Text = QString::fromStdString(digest);
      // Set after the text: the box's change handler clears the flag for every other change.
      password_is_digest = 1;
      gui_checkbox_pswd->Checked = true;
      gui_checkbox_auto->Checked = g_accountlist->get_auto_login(account);
    }
    std::fill(digest.begin(), digest.end(), '\0');
    return;
  }
  FlagScope access(text_access);
  edt_password->Text = QString();
}

void Tfrm_korvu_mainform::reload_accounts() {
  load_account_menu();
  fill_saved_password();
}

// ---- starting the connection ----------------------------------------------------------------------

bool Tfrm_korvu_mainform::has_server_address() {
  if (g_netsetting == nullptr) return false;
  const tag_server_addr_info* info = g_netsetting->get_server_info();
  switch (info->proxytype) {
    case 0: return info->serveraddr[0] != '\0';
    case 1: {
      std::u16string host;
      int port = 0;
      Tfun_commoncc::get_ie_proxy_wide(host, port);
      if (!host.empty() && port >= 1 && port <= 65533) return true;
      return info->serveraddr[0] != '\0';
    }
    default: return false;
  }
}

std::string Tfrm_korvu_mainform::sign_in_digest(const std::string& password, bool box_holds_digest) {
  if (box_holds_digest) return password;
  std::string digest;
  Tfun_md5().get_md5_string(password.data(), digest, password.size());
  return digest;
}

void Tfrm_korvu_mainform::start_connection() {
  if (g_netsetting == nullptr || g_net == nullptr || g_run_base == nullptr) return;
  g_netsetting->clear_cached_address();
  g_netsetting->load_settings();
  login_refused = 0;
  current_page = -1;
  std::string account, password;
  read_credentials(account, password);
  g_net->set_account(account);
  const std::u16string account_wide = utf8_to_utf16(account);
  // A typed password is always hashed, whatever its length; only a digest the box was given from
  // the remembered accounts goes as it is.
  const bool remembered = password_is_digest != 0;
  std::string digest = sign_in_digest(password, remembered);
  g_run_base->set_password_digest(digest.c_str());
  if (!remembered && gui_checkbox_pswd->Checked && g_accountlist != nullptr)
    g_accountlist->store_password(account_wide, digest);
  std::fill(digest.begin(), digest.end(), '\0');
  std::fill(password.begin(), password.end(), '\0');
  if (!gui_checkbox_pswd->Checked && g_accountlist != nullptr) g_accountlist->forget_password(account_wide);
  g_net->connect();
  tmr_trayicon_ani_logon->Enabled = true;
}

// ---- own status --------------------------------------------------------------------------------------

std::vector<uint8_t> Tfrm_korvu_mainform::make_status_packet(uint32_t own_uid, uint16_t status, uint16_t listen_port,
                                                             bool sign_in) {
  // Command 15: the user and the status, detail 1, the text left empty, the terminal kind 5, the
  // direct-transfer port and the sign-in flag (a sign-in's state is not stored again).
  tag_state_change_fields f;
  f.uid = own_uid;
  f.state = status;
  f.detail = 1;
  f.value_a = kStateChangeDesktopKind;
  f.value_b = listen_port;
  f.not_stored = sign_in ? 1 : 0;
  std::vector<uint8_t> p(kStateChangeSize);
  write_state_change(p.data(), f);
  return p;
}

void Tfrm_korvu_mainform::mmu_x1_onlineClick(TObject* Sender) {
  change_status(dynamic_cast<TMenuItem*>(Sender), true, false);
}

void Tfrm_korvu_mainform::change_status(TMenuItem* item, bool refresh_own_node, bool sign_in_flag) {
  if (item == nullptr || g_run_base == nullptr) return;
  uint32_t status = static_cast<uint32_t>(item->Tag);
  if (item->Tag >= 800) {
    status = 1;
    if (g_autoreply != nullptr) g_autoreply->selected_reply = static_cast<uint32_t>(item->Tag - 801);
  }
  // Offline after a lost connection: a status choice signs in again with that status.
  if (g_net != nullptr && g_net->signed_out.load() != 0 && status < 4) {
    pending_status = status;
    g_run_base->login_status = status;
    start_sign_in();
    return;
  }
  if (status == 3 && (g_directory == nullptr || !g_directory->permission.has(1))) {
    MessageBox(this, text_of("purviewinfo_pur_box1"), QStringLiteral("Korvu"), MB_ICONINFORMATION);
    return;
  }
  if (status != g_run_base->get_my_status()) send_status(status, sign_in_flag);
  g_run_base->set_my_status(status);
  update_tray_icon(false);
  if (item->Tag >= 800) {
    item->Checked = true;
    sync_away_items(item);
  }
  show_status_text(status);
  if (refresh_own_node) refresh_user_nodes(g_run_base->my_uid);
  pbx_skinbg->update();
  tvw_mainlist->Invalidate();
}

void Tfrm_korvu_mainform::sync_away_items(TMenuItem* item) {
  if (item == nullptr) return;
  TMenuItem* const menus[3][4] = {{mmu_x1_away1, mmu_x1_away2, mmu_x1_away3, mmu_x1_away_null},
                                  {mmu_x2_away1, mmu_x2_away2, mmu_x2_away3, mmu_x2_away_null},
                                  {mmu_x3_away1, mmu_x3_away2, mmu_x3_away3, mmu_x3_away_null}};
  const int mark = item->property("menu_mark").toInt();
  if (mark < 1 || mark > 3) return;
  const auto& from = menus[mark - 1];
  for (const auto& to : menus) {
    if (&to == &from) continue;
    for (int i = 0; i < 4; ++i) to[i]->Checked = from[i]->Checked.get();
  }
}

void Tfrm_korvu_mainform::send_status(uint32_t status, bool sign_in_flag) {
  if (g_run_base == nullptr) return;
  // The port of this sign-in's direct-transfer listener (0 without one) tells colleagues where to fetch files.
  const uint16_t port = g_tcp_windows != nullptr ? static_cast<uint16_t>(g_tcp_windows->port()) : 0;
  const std::vector<uint8_t> packet =
      make_status_packet(g_run_base->my_uid, static_cast<uint16_t>(status), port, sign_in_flag);
  packet_sender().send(packet);
  last_status_sent = static_cast<int32_t>(status);
  last_status_sign_in = sign_in_flag ? 1 : 0;
  if (g_directory != nullptr) g_directory->users.set_status(g_run_base->my_uid, static_cast<uint16_t>(status), true, 0, {}, 0, 0, 0);
  g_run_base->set_my_status(status);
  pbx_stateinfo->update();
  show_status_tray_icon(status, make_tray_tip(status));
}

void Tfrm_korvu_mainform::show_status_text(uint32_t status) {
  const std::string key = "common_state_text_" + std::to_string(status);
  pbx_stateinfo->Hint = text_of(key.c_str());
  pbx_stateinfo->update();
}

void Tfrm_korvu_mainform::apply_sign_in_status() {
  // The status picked before the sign-in, through the status button menu's items.
  // Hidden without right 1 becomes away; the notice comes once the server has the status, so its
  // modal box never holds the sign-in's status back.
  TMenuItem* item = mmu_online;
  bool refused = false;
  switch (signin_status) {
    case 1: item = mmu_x3_away_null; break;
    case 2: item = mmu_busy; break;
    case 3:
      refused = g_directory == nullptr || !g_directory->permission.has(1);
      item = refused ? mmu_x3_away_null : mmu_hide;
      break;
    default: break;
  }
  change_status(item, true, true);
  if (refused) MessageBox(this, text_of("purviewinfo_pur_box1"), QStringLiteral("Korvu"), MB_ICONINFORMATION);
}

// ---- menus of the session ----------------------------------------------------------------------------

void Tfrm_korvu_mainform::set_offline_menus() {
  for (TMenuItem* i : {mmu_x2_online, mmu_x2_busy, mmu_x2_away, mmu_x2_hide, mmu_x1_online, mmu_x1_busy, mmu_x1_away,
                       mmu_x1_hide, mmu_showleftpanel, mmu_display_showinfo, mmu_msgtip_form, mmu_skinmanager, mmu_ontop})
    i->Enabled = true;
  for (TMenuItem* i : {mmu_showfocus, mmu_showfocus2, mmu_logout, mmu_selectphoto, mmu_info, mmu_broadcast,
                       mmu_broadcastfile, mmu_broadcast1, mmu_broadcastfile1, mmu_create_club, mmu_systemmsg,
                       mmu_systemmsg1, mmu_purview, mmu_autoreply, mmu_fastreply, mmu_password, mmu_downloadlist,
                       mmu_historymanager, mmu_option1, mmu_kvdesk_server, mmu_edisk})
    i->Enabled = false;
}

void Tfrm_korvu_mainform::enable_session_menus(bool on) {
  for (TMenuItem* i : {mmu_x2_online, mmu_x2_busy, mmu_x2_away, mmu_x2_hide, mmu_edisktray, mmu_x1_online, mmu_x1_busy,
                       mmu_x1_away, mmu_x1_hide, mmu_showleftpanel, mmu_display_showinfo, mmu_msgtip_form, mmu_logout,
                       mmu_selectphoto, mmu_info, mmu_tool, mmu_user, mmu_broadcast, mmu_broadcastfile, mmu_broadcast1,
                       mmu_broadcastfile1, mmu_create_club, mmu_systemmsg, mmu_systemmsg1, mmu_purview, mmu_autoreply,
                       mmu_fastreply, mmu_password, mmu_downloadlist, mmu_historymanager, mmu_option1})
    i->Enabled = on;
  mmu_edisk->Enabled = on && (g_run_base == nullptr || !g_run_base->edisk_off);
  mmu_ontop->Enabled = true;
  if (!on) {
    for (TMenuItem* i : {mmu_kvdesk_server, mmu_showfocus, mmu_showfocus2}) i->Enabled = false;
  }
}

// ---- offline, clean-up, sign-out, time-out, stop -----------------------------------------------------

void Tfrm_korvu_mainform::save_sequence_counter() {
  if (g_optiondata != nullptr && g_run_base != nullptr)
    g_optiondata->write_int("normal", "swpnode", static_cast<int>(g_run_base->sequence));
}

void Tfrm_korvu_mainform::go_offline() {
  // The session is offline until the signed-in view is built again.
  if (g_net != nullptr) g_net->signed_out = 1;
  if (g_directory != nullptr) g_directory->users.set_all_offline();
  for (TkvTreeView* t : {tvw_mainlist, tvw_lastuser, tvw_commonlist}) t->Invalidate();
  clear_cloud_cache();
  save_sequence_counter();
  post_to_chat_windows(true, KVM_OFFLINE_NOTICE, 0, 0);
  save_tree_state();
  set_offline_menus();
  tmr_getidle_for_changestate->Enabled = false;
  tmr_hotkey_delay_getmsg->Enabled = false;
  if (g_run_base != nullptr) g_run_base->set_my_status(4);
  show_status_text(4);
  stop_signin_animation();
  update_tray_icon(false);
}

void Tfrm_korvu_mainform::clear_session() {
  for (int kind = 0; kind < 3; ++kind) save_chat_geometry(kind);
  // The refresh throttle stops (its worker ends).
  if (g_refreshqueue != nullptr) g_refreshqueue->set_enabled(false);
  // The direct-transfer listener goes, and with it the transfers of this sign-in.
  save_sequence_counter();
  end_chat_transfers();
  Tgui_imfilelist::offer_registrar() = nullptr;
  delete g_tcp_windows;
  g_tcp_windows = nullptr;
  if (phase() == kPhaseContacts) save_tree_state();
  // The cloud-disk window.
  // The cache goes with the session, so the next sign-in's listing does not add to the old one.
  clear_cloud_cache();
  if (HWND disk = dialog_window(MainDialog::kCloudDisk)) PostMessage(disk, WM_CLOSE, 0, 0);
  // A fresh work queue: nothing of the old session is handled any more.
  if (g_protocol != nullptr) g_protocol->recreate_queue();
  // The trees and the lists.
  clear_contact_tree();
  clear_group_tree();  // frees its rows' records
  for (TkvTreeView* t : {tvw_clublist, tvw_lastuser}) t->Items()->Clear();
  // The avatars belong to the directory of the session.
  if (g_avatarcache != nullptr) g_avatarcache->clear();
  if (g_directory != nullptr) g_directory->clear();
  // The emoticon sets are the signed-in user's.
  delete g_emotions_pool;
  g_emotions_pool = nullptr;
  tvw_searchlist->Items()->Clear();
  {
    FlagScope access(text_access);
    edt_search->Text = QString();
  }
  enable_session_menus(false);
  for (TTimer* t : {tmr_getidle_for_changestate, tmr_hotkey_delay_getmsg, tmr_trayicon_ani_logon, tmr_flashicon,
                    tmr_updatetimer, tmr_timeouttest, tmr_anitimer})
    t->Enabled = false;
  animation_frame = 0;
  signin_ticks = 0;
  photo_request_uid = 0;
  photo_request_window = 0;
  photo_value = 0;
  hide_message_popup_form();
  start_tray_flash(0, 0);
  if (g_vclcommon != nullptr) g_vclcommon->close_all_forms();
  clear_recv_objects();
  // The incoming-message worker ends before the store it writes goes.
  if (g_message_transceiver != nullptr) g_message_transceiver->stop_worker();
  delete g_dbx_imdb;
  g_dbx_imdb = nullptr;
  // The offers of the session and its user's broadcast list end with it.
  if (g_fileidcache != nullptr) g_fileidcache->clear();
  delete g_broadcast_filelist;
  g_broadcast_filelist = nullptr;
}

void Tfrm_korvu_mainform::mmu_logoutClick(TObject*) {
  // A sign-out from the tray's menu while a dialog is open closes the dialog; the user signs out
  // once it is gone (the session does not end inside the dialog's loop).
  QPointer<Tfrm_korvu_mainform> self(this);
  if (after_nested_loops([self] {
        if (self != nullptr) self->mmu_logoutClick(nullptr);
      })) {
    close_nested_loops();
    return;
  }
  if (!close_chat_windows()) return;
  if (g_net != nullptr) g_net->close();
  login_refused = 1;
  clear_session();
  fill_saved_password();
  load_logo();
  show_phase(kPhaseSignIn, true);
}

void Tfrm_korvu_mainform::tmr_timeouttestTimer(TObject*) {
  // The end of the session waits for a dialog's loop to return: the next tick ends it.
  if (phase() == kPhaseContacts || nested_loop_running()) return;
  if (++signin_ticks < kSignInTimeoutTicks) return;
  tmr_timeouttest->Enabled = false;
  // The unanswered session ends too, so that a late answer cannot sign in behind the message.
  login_refused = 1;
  // The connection ends (its thread joined) before the session's store goes: a delivery its thread
  // is storing finishes first.
  if (g_net != nullptr) {
    g_net->close();
    g_net->reset();
  }
  clear_session();
  pbx_loginremark->Caption = text_of("message_error_logontimeout");
  show_phase(kPhaseFailure, false);
}

void Tfrm_korvu_mainform::stop_session() {
  if (g_net != nullptr) g_net->stop();
  if (g_protocol != nullptr) g_protocol->paused = 1;
}

void Tfrm_korvu_mainform::close_registry_form() {
  // The sign-up dialog comes with the account dialogs; while none is open there is nothing to close.
  if (HWND signup = dialog_window(MainDialog::kSignUp)) PostMessage(signup, WM_CLOSE, 0, 0);
}

void Tfrm_korvu_mainform::stop_signin_animation() { tmr_trayicon_ani_logon->Enabled = false; }

// ---- rows of the hub: sign-in and session ----

void Tfrm_korvu_mainform::signin_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  rows.insert(
      rows.end(),
      {
          {KVM_LOGIN_ACCEPTED, S::kB, &F::row_login_accepted, "login accepted: local store, accounts, configuration"},
          {KVM_LOGIN_REFUSED, S::kB, &F::row_login_refused, "login refused: session closed, reason shown"},
          {KVM_SWITCH_TO_KERNEL, S::kB, &F::row_switch_to_kernel, "reconnect to the kernel"},
          {KVM_ONLINE, S::kB, &F::row_online, "online: contact view"},
          {KVM_ATTACH_REFUSED, S::kB, &F::row_attach_result, "attach reply: nothing"},
          {KVM_CONNECT_FAILED, S::kB, &F::row_connect_failed, "connection closed"},
          {KVM_CONNECTION_CLOSED, S::kB, &F::row_connection_lost, "connection lost"},
          {KVM_CONNECTION_FAILED, S::kB, &F::row_connection_lost, "connection failed"},
          {KVM_WORK_DONE, S::kB, &F::row_work_done, "list download finished"},
          {KVM_WORK_FAILED, S::kB, &F::row_work_failed, "list download failed"},
          {KVM_ACCOUNTS_CHANGED, S::kOwn, &F::row_accounts_changed, "account removed"},
      });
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
      nullptr,                              // 0
      nullptr,                              // 1: pushed out, below
      "message_error_arraysmall",           // 2
      "message_error_idpswd",               // 3
      "message_error_maccode",              // 4
      "message_error_dbisfaild",            // 5
      "message_error_isblock",              // 6
      "message_error_logonpur",             // 7
      "message_error_logonhpur",            // 8
      nullptr,                              // 9
      "message_error_clientveristoonew",    // 10
      "message_error_accountisexpiredate",  // 11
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
  // A wrong password is not kept for the next try: the box is emptied.
  if (code == 3 && edt_password != nullptr) edt_password->clear();
  if (code < sizeof kKeys / sizeof kKeys[0] && kKeys[code] != nullptr) show_login_error(kKeys[code]);
}

void Tfrm_korvu_mainform::row_login_accepted(TMessage& m) { on_signed_in(KVM_LOGIN_ACCEPTED.wparam(m)); }

void Tfrm_korvu_mainform::row_login_refused(TMessage& m) {
  const uint32_t code = KVM_LOGIN_REFUSED.wparam(m);
  login_refused = 1;
  if (g_net != nullptr) g_net->close();
  if (phase() == kPhaseSigningIn || code == 1) report_login_result(code);
  update_title();
}

void Tfrm_korvu_mainform::row_switch_to_kernel(TMessage&) {
  if (g_net != nullptr) g_net->set_redirect();
}

void Tfrm_korvu_mainform::row_online(TMessage&) { on_online(); }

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
  if (contacts)
    go_offline();
  else
    clear_session();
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
  const uint32_t sequence = KVM_WORK_DONE.wparam(m);
  const uint32_t kind = KVM_WORK_DONE.lparam(m);
  if (!Tptl_protocol::frees_records(kind)) {
    g_protocol->on_work_done(sequence, kind);
  } else if (kind == kListClubs) {
    // The club list frees the records the club tree's rows name: the rows go first, and the tree
    // is filled again from the new records.
    tvw_clublist->Items()->Clear();
    g_protocol->on_work_done(sequence, kind);
    fill_club_tree();
  } else {
    // An organisation list replaces records the trees point at.
    reload_organisation([&] { g_protocol->on_work_done(sequence, kind); });
  }
}

void Tfrm_korvu_mainform::row_work_failed(TMessage& m) {
  if (g_protocol != nullptr) g_protocol->on_work_failed(KVM_WORK_FAILED.wparam(m), KVM_WORK_FAILED.lparam(m));
}

void Tfrm_korvu_mainform::row_accounts_changed(TMessage&) {
  reload_accounts();
  account_guard = 1;
  rve_account->Text = QString();
  edt_password->Text = QString();
  account_guard = 0;
  update_delaccount_item();
}

}  // namespace kv
