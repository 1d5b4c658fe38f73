// The main window's sign-in face: the phase switch, the layout of the sign-in phases, the UI texts
// and title, the sign-in window bounds and logo, reading the account and password boxes and
// starting the connection, and the signing-in animation strip.
#include <QCoreApplication>

#include <algorithm>
#include <cstring>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/fun_md5.h"
#include "client/foundation/langres.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"
#include "client/session/run_net.h"
#include "client/shell/edit_menu.h"
#include "client/shell/main_window.h"
#include "client/shell/skinres.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {
namespace {

QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

// The sign-in controls' own sizes (the layout places them; these are the form's design sizes).
constexpr int kLoginButtonWidth = 110;
constexpr int kLoginButtonHeight = 30;
constexpr int kStateButtonWidth = 24;
constexpr int kToolButtonSize = 22;

std::string users_setting_ini() {
  return g_run_base != nullptr ? join_path(g_run_base->appdata_folder(), "users/setting.ini") : std::string();
}

}  // namespace

// ---- controls and texts ------------------------------------------------------------------------

void Tfrm_korvu_mainform::init_controls() {
  pbx_skinbg->SetBounds(0, 0, width(), height());
  saved_passwords_allowed = 1;
  password_box_old_proc = edt_password->WindowProc;
  edt_password->WindowProc = [this](TMessage& m) { password_box_proc(m); };
  lbl_nameinfo->Caption = QString();
  lbl_nameinfo->Transparent = true;
  lbl_nameinfo->Font.Style |= fsBold;
  if (g_skinres != nullptr) lbl_nameinfo->Font.Color = g_skinres->get_color("color_infonamenclr");
  lbl_nameinfo->FontChanged();
  pnl_anipaint->SetBounds(pnl_anipaint->Left, pnl_anipaint->Top, 144, 15);
  for (TSpeedButton* b : {spb_accountlist, spb_netsetting, spb_regid, spb_mainmenu})
    b->setAutoRaise(true);
  enable_session_menus(false);
}

void Tfrm_korvu_mainform::set_item_text(TMenuItem* item, const char* text_key) {
  if (item == nullptr || g_langres == nullptr) return;
  if (const char16_t* t = g_langres->get_text(std::string_view(text_key))) item->Caption = QString::fromStdU16String(t);
}

void Tfrm_korvu_mainform::apply_language() {
  // 1. The window font from the language table.
  if (g_langres != nullptr) {
    Font.Name = QString::fromStdU16String(g_langres->font_name);
    Font.Height = 0;
    Font.Size = g_langres->font_size;
    setFont(Font.to_qfont());
    lbl_nameinfo->Font.Name = Font.Name;
    lbl_nameinfo->Font.Size = Font.Size;
    lbl_nameinfo->Font.Height = 0;
    lbl_nameinfo->FontChanged();
  }
  // 2. Texts, captions and hints.
  edt_search->Text = text_of("mainform_searchedit");
  edt_search->Hint = text_of("mainform_searchedit_hint");
  TkvPaintBox* tabs[4] = {pbx_base_1, pbx_base_2, pbx_base_3, pbx_base_4};
  for (int i = 0; i < 4; ++i) {
    const std::string key = "mainform_pbx_base_" + std::to_string(i + 1);
    tabs[i]->Caption = text_of(key.c_str());
    tabs[i]->Hint = text_of((key + "_hint").c_str());
  }
  struct Hint {
    TControlProps* control;
    const char* key;
  };
  const Hint hints[] = {{pbx_showinfo, "mainform_showinfohint"},       {spb_accountlist, "mainform_spb_accountlist"},
                        {spb_mainmenu, "mainform_spb_mainmenu_hint"},  {spb_leftswitch, "mainform_spb_leftswitch_hint"},
                        {spb_setting, "mainform_spb_setting_hint"},    {spb_history, "mainform_spb_history_hint"},
                        {spb_runinfo, "mainform_spb_runinfo_hint"}};
  for (const Hint& h : hints) h.control->Hint = text_of(h.key);
  gui_checkbox_pswd->Caption = text_of("logonform_remember_chk");
  gui_checkbox_auto->Caption = text_of("logonform_remember_aut");
  but_login->Caption = text_of("logonform_logon_but");
  spb_regid->Caption = text_of("logonform_but_registry");
  spb_findclub->Caption = text_of("mainform_spb_findclub");
  spb_broadcast->Caption = text_of("mainform_spb_broadcast");
  spb_netsetting->Caption = text_of("mainform_main_menu_l2");
  pbx_searchbg->Caption = text_of("mainform_searchnull");
  struct Item {
    TMenuItem* item;
    const char* key;
  };
  const Item items[] = {{mmu_delaccount, "logonform_mmu_delaccount"},
                        {mmu_creategroup, "form_groupedit_mmu_creategroup"},
                        {mmu_modifygroupname, "form_groupedit_mmu_modifygroupname"},
                        {mmu_deletegroup, "form_groupedit_mmu_deletegroup"},
                        {mmu_addcommonlist, "form_groupedit_mmu_addcommonlist"},
                        {mmu_removeuser, "form_groupedit_mmu_removeuser"},
                        {mmu_edisk, "mainform_mmu_edisk"},
                        {mmu_newversion1, "mainform_mmu_newversion"}};
  for (const Item& i : items) i.item->Caption = text_of(i.key);
  // 3. The title.
  if (g_run_base != nullptr) g_run_base->set_main_title(get_text_or_empty("mainform_title4").c_str());
  update_title();
  // 4.-6. The menus.
  apply_menu_texts();
}

void Tfrm_korvu_mainform::apply_menu_texts() {
  struct Item {
    TMenuItem* item;
    const char* key;
  };
  const Item status[] = {{mmu_online, "common_state_0"},          {mmu_busy, "common_state_1"},
                         {mmu_away, "common_state_2"},            {mmu_x3_away_null, "common_state_out_null"},
                         {mmu_away_custom, "mainform_main_menu_c7"}, {mmu_hide, "common_state_7"}};
  for (const Item& i : status) set_item_text(i.item, i.key);
  const std::pair<TMenuItem*, std::vector<TMenuItem*>> copies_of_status[] = {
      {mmu_online, {mmu_x2_online, mmu_x1_online, mmu_online1}}, {mmu_busy, {mmu_x2_busy, mmu_x1_busy, mmu_busy1}},
      {mmu_away, {mmu_x2_away, mmu_x1_away, mmu_away1}},         {mmu_x3_away_null, {mmu_x2_away_null, mmu_x1_away_null}},
      {mmu_away_custom, {mmu_x2_away_custom, mmu_x1_away_custom}}, {mmu_hide, {mmu_x2_hide, mmu_x1_hide, mmu_hide1}}};
  for (const auto& [from, to] : copies_of_status)
    for (TMenuItem* t : to) t->Caption = from->Caption.get();

  const Item by_key[] = {
      {mmu_user, "mainform_main_menu_2"}, {mmu_tool, "mainform_main_menu_3"},
      {mmu_ie_goback, "mainform_mmu_ie_goback"}, {mmu_ie_forward, "mainform_mmu_ie_forward"},
      {mmu_ie_stop, "mainform_mmu_ie_stop"}, {mmu_ie_refresh, "mainform_mmu_ie_refresh"},
      {mmu_logout, "mainform_main_menu_a1"}, {mmu_photo_x1, "mainform_main_menu_a6"},
      {mmu_showfocus, "mainform_main_menu_a7"}, {mmu_onlyline, "mainform_main_menu_b0"},
      {mmu_shownetinfo, "mainform_main_menu_b21"}, {mmu_showleftpanel, "mainform_main_menu_b2"},
      {mmu_msgtip_form, "mainform_main_menu_b4"}, {mmu_tipmsgfrm, "mainform_main_menu_b4"},
      {mmu_display_showinfo, "mainform_main_menu_b6"}, {mmu_nametype, "mainform_main_menu_b7"},
      {mmu_showname, "mainform_main_menu_b8"}, {mmu_showremark, "mainform_main_menu_b9"},
      {mmu_icontype, "mainform_main_menu_b23"}, {mmu_icontypesquare, "mainform_main_menu_b24"},
      {mmu_icontypecircle, "mainform_main_menu_b25"}, {mmu_iconsmall, "mainform_main_menu_b26"},
      {mmu_downloadlist, "mainform_main_menu_b14"}, {mmu_skinmanager, "mainform_main_menu_b15"},
      {mmu_historymanager, "mainform_main_menu_b16"}, {mmu_selectlanguage, "mainform_main_menu_b17"},
      {mmu_dellastuser, "mainform_main_menu_b20"}, {mmu_delalllastuser, "mainform_main_menu_b27"},
      {mmu_broadcast, "mainform_main_menu_c3"}, {mmu_broadcastfile, "mainform_main_menu_c4"},
      {mmu_purview, "mainform_main_menu_c5"}, {mmu_password, "mainform_main_menu_c6"},
      {mmu_autoreply, "mainform_main_menu_c7"}, {mmu_fastreply, "mainform_main_menu_c16"},
      {mmu_option, "mainform_main_menu_c8"}, {mmu_create_club, "mainform_main_menu_c10"},
      {mmu_kvdesk_server, "mainform_main_menu_c17"}, {mmu_ontop, "mainform_main_menu_c15"},
      {mmu_about, "mainform_main_menu_d4"}, {mmu_korvubbs, "mainform_main_menu_d2"},
      {mmu_mainform, "mainform_main_menu_e3"}, {mmu_info, "mainform_main_menu_a2"},
      {mmu_xexit, "mainform_main_menu_e9"}, {mmu_sendmsg, "mainform_main_menu_f1"},
      {mmu_sendfiles, "mainform_main_menu_f2"}, {mmu_senddir, "mainform_main_menu_f3"},
      {mmu_viewinfo, "mainform_main_menu_f4"}, {mmu_viewtalkhis, "mainform_main_menu_f5"},
      {mmu_min, "common_photo_01"}, {mmu_mid, "common_photo_02"}, {mmu_max, "common_photo_03"},
      {mmu_max1, "common_photo_04"}, {mmu_max2, "common_photo_05"}, {mmu_max3, "common_photo_06"},
      {mmu_info1, "common_photo_info"}, {mmu_sendbroadcast, "mainform_main_menu_g1"},
      {mmu_filebroadcast, "mainform_main_menu_g2"}, {mmu_sendsystemmsg, "mainform_main_menu_g3"},
      {mmu_openfastreplyform, "mainform_main_menu_j1"}, {mmu_club_msg, "mainform_mmu_conference_msg"},
      {mmu_viewclubhistory, "mainform_mmu_viewconferencehistory"}, {mmu_editclubinfo, "mainform_mmu_editclubinfo"},
      {mmu_editclubuser, "mainform_mmu_editclubuser"}, {mmu_clubmsgshowtype, "mainform_mmu_clubmsgshowtype"},
      {mmu_recvflash, "mainform_mmu_recvflash"}, {mmu_recvnoflash, "mainform_mmu_recvnoflash"},
      {mmu_autopop, "mainform_mmu_autopop"}, {mmu_no_recv, "mainform_mmu_no_recv"},
      {mmu_delete_club, "mainform_mmu_delete_club"}, {mmu_club_refresh, "mainform_mmu_conference_refresh"},
      {mmu_selectphoto, "mainform_mmu_selectphoto"},
  };
  for (const Item& i : by_key) set_item_text(i.item, i.key);

  const std::pair<TMenuItem*, std::vector<TMenuItem*>> twins[] = {
      {mmu_showfocus, {mmu_showfocus2}},         {mmu_onlyline, {mmu_onlyline1, mmu_onlyline2}},
      {mmu_display_showinfo, {mmu_display_info2}}, {mmu_broadcast, {mmu_broadcast1, mmu_broadcast2}},
      {mmu_broadcastfile, {mmu_broadcastfile1, mmu_broadcastfile2}}, {mmu_option, {mmu_option1}},
      {mmu_about, {mmu_about2}},                 {mmu_xexit, {mmu_xexit1}},
      {mmu_info, {mmu_info_x1}},                 {mmu_filebroadcast, {mmu_filebroadcast1}},
      {mmu_sendsystemmsg, {mmu_systemmsg, mmu_systemmsg1}}, {mmu_create_club, {mmu_create_club1, mmu_create_club2}},
      {mmu_edisk, {mmu_edisktray}},              {mmu_newversion1, {mmu_newversion2}}};
  for (const auto& [from, to] : twins)
    for (TMenuItem* t : to) t->Caption = from->Caption.get();
  // The rich-text controls' menu reads its own texts.
  if (edit_menu) edit_menu->apply_texts();
}

void Tfrm_korvu_mainform::update_title() {
  QString title;
  if (g_run_base != nullptr && !g_run_base->main_title.empty()) title = QString::fromStdU16String(g_run_base->main_title);
  if (title.isEmpty()) title = text_of("mainform_title4");
  if (title.isEmpty()) title = text_of("mainform_title3");
  Caption = title;
  if (Application != nullptr) Application->Title = title;
  pbx_skinbg->update();
}

// ---- phases ----------------------------------------------------------------------------------------

void Tfrm_korvu_mainform::show_phase(uint32_t phase_to_show, bool keep_size) {
  const uint32_t old = phase();
  if (phase_to_show != kPhaseReapply && g_run_base != nullptr) g_run_base->main_phase = phase_to_show;
  const uint32_t ph = phase();
  if (ph >= kPhaseSignIn && ph <= kPhaseNotice) {
    set_title_options(true, true);
    mmu_newversion1->Visible = false;
    mmu_newversion2->Visible = false;
    pnl_immain->Hide();
    start_tray_flash(0, 0);
    note_pending("Tfun_tooltipform_queue::clear");
    if (g_vclcommon != nullptr) g_vclcommon->close_all_forms();
    for (TMenuItem* i : {mmu_tipmsgfrm, mmu_mainform, mmu_logout}) i->Enabled = false;
    animation_frame = 0;
    signin_ticks = 0;
    tmr_anitimer->Enabled = false;
    tmr_timeouttest->Enabled = false;
    lbl_nameinfo->Hide();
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
    but_login->Enabled = true;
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
    update_tray_icon(false);
    left_list = -1;
    switch_left_list(kListContacts);
    show_common_list_parts();
    apply_skin();
  }
  layout_controls();
  pbx_skinbg->update();
}

void Tfrm_korvu_mainform::layout_controls() {
  layout_caption();
  const int w = pbx_skinbg->width(), h = pbx_skinbg->height(), t = pbx_skinbg->y();
  const uint32_t ph = phase();
  if (ph >= kPhaseSignIn && ph <= kPhaseNotice) {
    const int x0 = (w - 180) / 2, y1 = t + 265, y2 = y1 + 28;
    rve_account->SetBounds(x0 + 44, y1 + 3, 132, 23);
    spb_accountlist->SetBounds(x0 + 4, y1 + 2, 36, 24);
    edt_password->SetBounds(x0 + 44, y2 + 23, 128, 21);
    gui_checkbox_pswd->SetBounds(x0, y2 + 56, 180, 20);
    gui_checkbox_auto->SetBounds(x0, gui_checkbox_pswd->y() + gui_checkbox_pswd->height() + 8, 180, 20);
    const int auto_bottom = gui_checkbox_auto->y() + gui_checkbox_auto->height();
    but_login->SetBounds(but_login->x(), but_login->y(), kLoginButtonWidth, kLoginButtonHeight);
    but_loginstate->SetBounds(but_loginstate->x(), but_loginstate->y(), kStateButtonWidth, kLoginButtonHeight);
    if (ph == kPhaseSignIn) {
      but_login->SetBounds((w - kLoginButtonWidth) / 2 - 15, auto_bottom + 45, kLoginButtonWidth, kLoginButtonHeight);
      but_loginstate->SetBounds(but_login->x() + but_login->width() - 1, but_login->y(), kStateButtonWidth,
                                kLoginButtonHeight);
      spb_mainmenu->SetBounds(7, height() - kToolButtonSize - 7, kToolButtonSize, kToolButtonSize);
      // The two text buttons are at least 70 pixels and as wide as their caption.
      auto small_w = [](TSpeedButton* b) {
        return std::max(70, b->fontMetrics().horizontalAdvance(static_cast<QString>(b->Caption)) + 8);
      };
      spb_netsetting->SetBounds(spb_mainmenu->x() + spb_mainmenu->width() + 12, height() - 33, small_w(spb_netsetting),
                                kToolButtonSize);
      spb_regid->SetBounds(spb_netsetting->x() + spb_netsetting->width() + 5, height() - 33, small_w(spb_regid),
                           kToolButtonSize);
    } else if (ph == kPhaseSigningIn) {
      pnl_anipaint->SetBounds((w - 144) / 2, 260, 144, 15);
      pbx_loginremark->SetBounds(10, 225, w - 20, 145);
      but_login->SetBounds((w - kLoginButtonWidth) / 2, t + 400, kLoginButtonWidth, kLoginButtonHeight);
    } else {
      pbx_loginremark->SetBounds(10, 225, w - 20, 145);
      but_login->SetBounds((w - kLoginButtonWidth) / 2, auto_bottom, kLoginButtonWidth, kLoginButtonHeight);
    }
  } else if (ph == kPhaseContacts) {
    note_pending("layout_controls: contact view");
  }
  tvw_lastuser->Invalidate();
  pbx_skinbg->update();
  (void)h;
}

void Tfrm_korvu_mainform::restore_signin_bounds() {
  const RECT work = services().screen->work_area();
  const RECT screen = services().screen->screen_rect();
  int left = work.right - 260 - 70;
  int top = ((work.bottom - work.top) - 560) / 2;
  int w = 260, h = 560;
  const std::string ini = users_setting_ini();
  if (!ini.empty()) {
    left = profile_get_int(ini, "formsize", "l", left);
    top = profile_get_int(ini, "formsize", "t", top);
    w = profile_get_int(ini, "formsize", "w", w);
    h = profile_get_int(ini, "formsize", "h", h);
  }
  resize(w, h);
  if ((screen.right - screen.left) - width() < left) left = (screen.right - screen.left) - width() - 10;
  if (top < 0) top = 10;
  move(left, top);
}

void Tfrm_korvu_mainform::load_logo() {
  if (g_commoncc == nullptr) return;
  std::u16string path;
  g_commoncc->get_app_path(path, u"/misc/default/logo.bmp", false);
  if (!Tfun_commoncc::file_exists(path)) return;
  if (Tfun_commoncc::get_image_type(path, nullptr) > 3) g_commoncc->get_app_path(path, u"/misc/default/default-logo.bmp", false);
  auto logo = std::make_unique<TBitmap>();
  if (logo->LoadFromFile(QString::fromStdU16String(path))) logo_bitmap = std::move(logo);
}

// ---- account and password -----------------------------------------------------------------------------

bool Tfrm_korvu_mainform::read_account_box(std::u16string& out) {
  text_access = 1;
  const QString text = rve_account->Text.get().section(QLatin1Char('\n'), 0, 0);
  text_access = 0;
  if (text.isEmpty()) return false;
  out = text.left(199).toStdU16String();
  return true;
}

bool Tfrm_korvu_mainform::read_credentials(std::string& account, std::string& password) {
  text_access = 1;
  const QString acc = rve_account->Text.get().section(QLatin1Char('\n'), 0, 0);
  const QString pw = edt_password->Text.get();
  text_access = 0;
  if (acc.isEmpty() || pw.isEmpty()) return false;
  // Each box keeps at most 254 bytes of UTF-8, cut before a character that would not fit whole.
  auto utf8_cut = [](const QString& s) {
    std::string u = s.toStdString();
    size_t n = std::min<size_t>(u.size(), 254);
    while (n > 0 && n < u.size() && (static_cast<uint8_t>(u[n]) & 0xC0) == 0x80) --n;
    u.resize(n);
    return u;
  };
  account = utf8_cut(acc);
  password = utf8_cut(pw);
  return true;
}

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

void Tfrm_korvu_mainform::start_connection() {
  if (g_netsetting == nullptr || g_net == nullptr || g_run_base == nullptr) return;
  g_netsetting->clear_cached_address();
  g_netsetting->load_settings();
  login_refused = 0;
  current_page = -1;
  std::string account, password;
  read_credentials(account, password);
  g_net->set_account(account);
  if (password.size() < 32) {
    std::string digest;
    Tfun_md5().get_md5_string(password.data(), digest, password.size());
    g_run_base->set_password_digest(digest.c_str());
    std::fill(digest.begin(), digest.end(), '\0');
    if (gui_checkbox_pswd->Checked) note_pending("Tfun_accountlist::store_password");
  } else {
    g_run_base->set_password_digest(password.c_str());
  }
  std::fill(password.begin(), password.end(), '\0');
  if (!gui_checkbox_pswd->Checked) note_pending("Tfun_accountlist::forget_password");
  g_net->connect();
  tmr_trayicon_ani_logon->Enabled = true;
}

void Tfrm_korvu_mainform::password_box_proc(TMessage& m) {
  // Nothing outside the window reads the password box: its text is given only while the window
  // itself reads it.
  if ((m.Msg == WM_GETTEXT || m.Msg == WM_GETTEXTLENGTH) && !text_access) return;
  if (password_box_old_proc) password_box_old_proc(m);
}

// ---- animation and remark ---------------------------------------------------------------------------

void Tfrm_korvu_mainform::tmr_anitimerTimer(TObject*) {
  animation_frame = animation_frame == 0 ? 4 : animation_frame - 1;
  pbx_anipaint->update();
}

void Tfrm_korvu_mainform::pbx_anipaintPaint(TObject*) {
  if (form_base_dc == nullptr) return;
  TransparentBlt(pbx_anipaint->Canvas(), 0, 0, pbx_anipaint->width(), pbx_anipaint->height(), form_base_dc, 52,
                 static_cast<int>(animation_frame) * 15 + 1, 144, 15, clFuchsia);
}

void Tfrm_korvu_mainform::pbx_loginremarkPaint(TObject*) {
  TCanvas* c = pbx_loginremark->Canvas();
  c->Brush->Color = g_skinres != nullptr ? g_skinres->get_color("color_background") : clWhite;
  c->FillRect(TRect(0, 0, pbx_loginremark->width(), pbx_loginremark->height()));
  *c->Font = Font;
  c->Font->Color = remark_color;
  TRect r(4, 4, pbx_loginremark->width() - 4, pbx_loginremark->height() - 4);
  c->DrawText(pbx_loginremark->Caption.get(), r, DT_CENTER | DT_WORDBREAK);
}

void Tfrm_korvu_mainform::lbl_nameinfoMouseEnter(TObject*) {
  if (g_skinres != nullptr) lbl_nameinfo->Font.Color = g_skinres->get_color("color_infonameoclr");
  lbl_nameinfo->FontChanged();
  set_hand_cursor(Handle());
}

void Tfrm_korvu_mainform::lbl_nameinfoMouseLeave(TObject*) {
  if (g_skinres != nullptr) lbl_nameinfo->Font.Color = g_skinres->get_color("color_infonamenclr");
  lbl_nameinfo->FontChanged();
  set_arrow_cursor(Handle());
}

}  // namespace kv
