// The main window's layout and view state: the controls' set-up, the UI texts and title, where
// every control goes in each phase, the sign-in window bounds and the logo, the view options of the
// contact view, the expanded departments (treeinfo.ini), the chat-window sizes, the flashing tray
// icon and the signing-in strip.
#include <QCoreApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "client/conversation/chat/toolbars.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/shell/channels.h"
#include "client/shell/getmessage_form.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/main_window_services.h"
#include "client/shell/personal_panel.h"
#include "client/skin/ad_banners.h"
#include "client/skin/contact_node.h"
#include "client/skin/contact_tree.h"
#include "client/skin/edit_menu.h"
#include "client/skin/photoview.h"
#include "client/skin/skinres.h"
#include "client/transfer/core/file_stores.h"
#include "client/transfer/core/http_task.h"
#include "platform/codepage.h"
#include "platform/crc32.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {

using hub::text_of;
namespace {


// The sign-in controls' own sizes (the layout places them; these are the form's design sizes).
constexpr int kLoginButtonWidth = 110;
constexpr int kLoginButtonHeight = 30;
constexpr int kStateButtonWidth = 24;
constexpr int kToolButtonSize = 22;
constexpr int kTextButtonWidth = 60;

// Shown unless hidden on purpose (a window not on screen yet still has its layout).
bool shown(const QWidget* w) { return !w->isHidden(); }
// This is the first column past the widget, not its last one as with QRect::right(), so adding 4
// leaves exactly four free pixels between neighbours.
int right_of(const QWidget* w) { return w->x() + w->width(); }
int bottom_of(const QWidget* w) { return w->y() + w->height(); }

// The pictures of the window's own small buttons (they come with the form, not with the skin):
// the main menu's three bars, the channel panel's switch, the options' gear, the history's clock,
// the run information's "i" and the search's cross, in the skin's dark blue, drawn at the
// screen's resolution as well as at 16 x 16.
enum class ButtonPicture { kMenu, kPanel, kOptions, kHistory, kInfo, kCancel };

// Draws one picture twice, as a 16 x 16 and a 32 x 32 pixmap, and puts both into one icon, so Qt
// can pick the one that fits the screen.
QIcon button_picture(ButtonPicture which) {
  QIcon icon;
  for (const qreal ratio : {1.0, 2.0}) {
    QPixmap pm(QSize(16, 16) * ratio);
    // With the ratio set before the painter starts, drawing is in logical units: the same
    // coordinates from 0 to 16 fill the 32 x 32 pixmap as well. Without it the second picture
    // would cover only its upper left quarter.
    pm.setDevicePixelRatio(ratio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QColor ink(28, 88, 160);
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (which) {
      case ButtonPicture::kMenu:
        for (const qreal y : {4.0, 8.0, 12.0}) p.drawLine(QPointF(3, y), QPointF(13, y));
        break;
      case ButtonPicture::kPanel:
        p.drawRoundedRect(QRectF(2.5, 3.5, 11, 9), 1.5, 1.5);
        p.drawLine(QPointF(6.5, 3.5), QPointF(6.5, 12.5));
        break;
      case ButtonPicture::kOptions:
        // Eight teeth, 45 degrees apart, each running from radius 4.5 to 6.5 around the centre (8,
        // 8). For i = 0 that is the line from (12.5, 8) to (14.5, 8); the circle of radius 4.2
        // below lies just inside them.
        for (int i = 0; i < 8; ++i) {
          const qreal a = i * 3.14159265 / 4;
          p.drawLine(QPointF(8 + 4.5 * std::cos(a), 8 + 4.5 * std::sin(a)),
                     QPointF(8 + 6.5 * std::cos(a), 8 + 6.5 * std::sin(a)));
        }
        p.drawEllipse(QPointF(8, 8), 4.2, 4.2);
        p.drawEllipse(QPointF(8, 8), 1.5, 1.5);
        break;
      case ButtonPicture::kHistory:
        p.drawEllipse(QPointF(8, 8), 6, 6);
        p.drawLine(QPointF(8, 8), QPointF(8, 4.5));
        p.drawLine(QPointF(8, 8), QPointF(10.5, 9.5));
        break;
      case ButtonPicture::kInfo:
        p.drawEllipse(QPointF(8, 8), 6, 6);
        p.drawLine(QPointF(8, 7.5), QPointF(8, 11.5));
        // The dot of the "i" is filled and has no outline, so brush and pen change only after the
        // stem is drawn. The change does not reach the next picture, because each pass has its own
        // painter.
        p.setBrush(ink);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(8, 5), 1, 1);
        break;
      case ButtonPicture::kCancel:
        p.drawLine(QPointF(4.5, 4.5), QPointF(11.5, 11.5));
        p.drawLine(QPointF(11.5, 4.5), QPointF(4.5, 11.5));
        break;
    }
    // The painter has to let go of the pixmap before the icon takes it; a pixmap should not be
    // copied while it is still being painted on.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

// Returns an empty path while there is no g_run_base; restore_signin_bounds() then keeps its
// computed defaults instead of reading a file.
std::string users_setting_ini() {
  return g_run_base != nullptr ? join_path(g_run_base->appdata_folder(), "users/setting.ini") : std::string();
}

}  // namespace

// ---- controls and texts ------------------------------------------------------------------------

void Tfrm_korvu_mainform::init_controls() {
  // The layout methods measure this background box rather than the window, so it has to cover the
  // whole client area before the first layout.
  pbx_skinbg->SetBounds(0, 0, width(), height());
  saved_passwords_allowed = 1;
  wire_search_box();
  personal_painter = std::make_unique<Tgui_draw_mainform_personal>(Handle());
  personal_painter->attach(pbx_stateinfo, false);
  personal_painter->attach(pbx_showinfo, true);
  // The signature box has no pressed face; its right button asks for the status menu.
  pbx_showinfo->OnMouseUp = [this](TObject* o, TMouseButton b, TShiftState s, int x, int y) { lbl_nameinfoMouseUp(o, b, s, x, y); };
  // The former handler is saved before it is replaced; in the other order the saved one would be
  // the new handler itself.
  password_box_old_proc = edt_password->WindowProc;
  edt_password->WindowProc = [this](TMessage& m) { password_box_proc(m); };
  lbl_nameinfo->Caption = QString();
  lbl_nameinfo->Transparent = true;
  lbl_nameinfo->Font.Style |= fsBold;
  if (g_skinres != nullptr) lbl_nameinfo->Font.Color = g_skinres->get_color("color_infonamenclr");
  lbl_nameinfo->FontChanged();
  // 144 x 15 is the size of one animation frame as pbx_anipaintPaint() copies it out of the skin
  // picture.
  pnl_anipaint->SetBounds(pnl_anipaint->Left, pnl_anipaint->Top, 144, 15);
  for (TSpeedButton* b : {spb_accountlist, spb_netsetting, spb_regid, spb_mainmenu})
    b->setAutoRaise(true);
  const std::pair<TSpeedButton*, ButtonPicture> pictures[] = {
      {spb_mainmenu, ButtonPicture::kMenu},   {spb_leftswitch, ButtonPicture::kPanel},
      {spb_setting, ButtonPicture::kOptions}, {spb_history, ButtonPicture::kHistory},
      {spb_runinfo, ButtonPicture::kInfo},    {spt_cancelsearch, ButtonPicture::kCancel}};
  for (const auto& [button, picture] : pictures) {
    button->setIcon(button_picture(picture));
    button->setIconSize(QSize(16, 16));
  }
  // The boxes keep 200 characters at most; any change of the password box that the window did
  // not make from a remembered digest makes it a typed password again.
  rve_account->MaxLength = kSignInBoxLimit;
  edt_password->MaxLength = kSignInBoxLimit;
  // Qt sends textChanged for texts set by code too, not just for typing. Code that puts a
  // remembered digest into the box must therefore set password_is_digest after the text, or this
  // handler clears it again.
  QObject::connect(edt_password, &QLineEdit::textChanged, this, [this] { password_is_digest = 0; });
  pbx_mainbg->Align = alClient;
  pbx_mainwebbg->Align = alClient;
  // The menus that need a session start out disabled, as nobody is signed in when the controls are
  // set up.
  enable_session_menus(false);
}

// Changes the caption only when the language table has the key. With no item, no table or no such
// text the item keeps the caption it had, so a gap in a language never blanks a menu entry.
void Tfrm_korvu_mainform::set_item_text(TMenuItem* item, const char* text_key) {
  if (item == nullptr || g_langres == nullptr) return;
  if (const char16_t* t = g_langres->get_text(std::string_view(text_key))) item->Caption = QString::fromStdU16String(t);
}

// Puts the current language table into this window: first the font, then the control texts, the
// title and the menus. It loads nothing itself, so a new language must be in g_langres before the
// call.
void Tfrm_korvu_mainform::apply_language() {
  // The window font from the language table.
  if (g_langres != nullptr) {
    Font.Name = QString::fromStdU16String(g_langres->font_name);
    Font.Height = 0;
    Font.Size = g_langres->font_size;
    setFont(Font.to_qfont());
    // The label has a font of its own. Only name and size are taken over, so the bold style from
    // init_controls() and the colour from the skin stay as they are.
    lbl_nameinfo->Font.Name = Font.Name;
    lbl_nameinfo->Font.Size = Font.Size;
    lbl_nameinfo->Font.Height = 0;
    lbl_nameinfo->FontChanged();
  }
  // Texts, captions and hints.
  edt_search->Text = text_of("mainform_searchedit");
  edt_search->Hint = text_of("mainform_searchedit_hint");
  TkvPaintBox* tabs[4] = {pbx_base_1, pbx_base_2, pbx_base_3, pbx_base_4};
  for (int i = 0; i < 4; ++i) {
    // The keys count from 1 while the array counts from 0: i = 0 gives "mainform_pbx_base_1" for
    // the caption and "mainform_pbx_base_1_hint" for the hint.
    const std::string key = "mainform_pbx_base_" + std::to_string(i + 1);
    tabs[i]->Caption = text_of(key.c_str());
    tabs[i]->Hint = text_of((key + "_hint").c_str());
  }
  // Holding the controls by their common base TControlProps lets paint boxes and speed buttons
  // share one table.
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
  // These captions must be set before apply_menu_texts() runs, because it copies those of
  // mmu_edisk and mmu_newversion1 to their twins in the tray and the other menus.
  for (const Item& i : items) i.item->Caption = text_of(i.key);
  // The title: the server's, kept from the last sign-in, else the language's.
  update_title();
  // The menus.
  apply_menu_texts();
}

// Works in two steps: one item of each group gets its text by key, then its twins in the other
// menus copy that caption. A new twin belongs in a copy table, and its source must have its text
// before the copying loop.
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
  // The main menu's status entries are filled by now, so the copies read the same in all menus.
  // The "away" entry without a text has two copies, since it has no counterpart in the third
  // group.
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
  // A key may serve more than one item: mmu_msgtip_form and mmu_tipmsgfrm both show
  // "mainform_main_menu_b4", so they need no entry among the twins.
  for (const Item& i : by_key) set_item_text(i.item, i.key);

  const std::pair<TMenuItem*, std::vector<TMenuItem*>> twins[] = {
      {mmu_showfocus, {mmu_showfocus2}},         {mmu_onlyline, {mmu_onlyline1, mmu_onlyline2}},
      {mmu_display_showinfo, {mmu_display_info2}}, {mmu_broadcast, {mmu_broadcast1, mmu_broadcast2}},
      {mmu_broadcastfile, {mmu_broadcastfile1, mmu_broadcastfile2}}, {mmu_option, {mmu_option1}},
      {mmu_about, {mmu_about2}},                 {mmu_xexit, {mmu_xexit1}},
      {mmu_info, {mmu_info_x1}},                 {mmu_filebroadcast, {mmu_filebroadcast1}},
      {mmu_sendsystemmsg, {mmu_systemmsg, mmu_systemmsg1}}, {mmu_create_club, {mmu_create_club1, mmu_create_club2}},
      {mmu_edisk, {mmu_edisktray}},              {mmu_newversion1, {mmu_newversion2}}};
  // Nearly all the sources were filled by the loop just above; mmu_edisk and mmu_newversion1 got
  // their captions in apply_language(), which is why that method sets its items before it calls
  // this one.
  for (const auto& [from, to] : twins)
    for (TMenuItem* t : to) t->Caption = from->Caption.get();
  // The rich-text controls' menu reads its own texts.
  if (edit_menu) edit_menu->apply_texts();
}

// Takes the first text that is not empty, in this order: the server's title, "mainform_title4",
// "mainform_title3". Calling it again after the server's title has changed is enough to bring the
// window and the application up to date.
void Tfrm_korvu_mainform::update_title() {
  QString title;
  if (g_run_base != nullptr && !g_run_base->main_title.empty()) title = QString::fromStdU16String(g_run_base->main_title);
  if (title.isEmpty()) title = text_of("mainform_title4");
  if (title.isEmpty()) title = text_of("mainform_title3");
  Caption = title;
  if (Application != nullptr) Application->Title = title;
  pbx_skinbg->update();
}

// ---- layout ---------------------------------------------------------------------------------------

void Tfrm_korvu_mainform::layout_controls() {
  // The caption comes first, and the background's size and top are read only after it, so the
  // positions below use the values as they stand then.
  layout_caption();
  const int w = pbx_skinbg->width(), h = pbx_skinbg->height(), t = pbx_skinbg->y();
  const uint32_t ph = phase();
  // The range test relies on the order of the phase values: kPhaseSigningIn has to lie between
  // kPhaseSignIn and kPhaseNotice, or its branch below would not be reached.
  if (ph >= kPhaseSignIn && ph <= kPhaseNotice) {
    // The sign-in column is 180 pixels wide and centred. In a background 260 wide x0 is 40, so the
    // account box runs from 84 to 216; y1 is t + 265 and y2 is t + 293, which puts the password
    // box at t + 316.
    const int x0 = (w - 180) / 2, y1 = t + 265, y2 = y1 + 28;
    rve_account->SetBounds(x0 + 44, y1 + 3, 132, 23);
    spb_accountlist->SetBounds(x0 + 4, y1 + 2, 36, 24);
    edt_password->SetBounds(x0 + 44, y2 + 23, 128, 21);
    // The check boxes reach to the window's right edge, so longer texts are not cut.
    const int check_w = std::max(180, w - x0 - 6);
    gui_checkbox_pswd->SetBounds(x0, y2 + 56, check_w, 20);
    gui_checkbox_auto->SetBounds(x0, gui_checkbox_pswd->y() + gui_checkbox_pswd->height() + 8, check_w, 20);
    place_edit_frames();
    // The lower controls hang from this line. The first check box is at y2 + 56 = t + 349 and the
    // second 28 below at t + 377, so its bottom is t + 397.
    const int auto_bottom = gui_checkbox_auto->y() + gui_checkbox_auto->height();
    // Both buttons get their size here but keep their place. In the two later phases only
    // but_login is moved; but_loginstate stays where the sign-in layout left it.
    but_login->SetBounds(but_login->x(), but_login->y(), kLoginButtonWidth, kLoginButtonHeight);
    but_loginstate->SetBounds(but_loginstate->x(), but_loginstate->y(), kStateButtonWidth, kLoginButtonHeight);
    if (ph == kPhaseSignIn) {
      // The shift of 15 to the left makes room for the narrow state button. In 260 pixels the
      // sign-in button runs from 60 to 170 and the state button from 169 to 193; the shared pixel
      // column joins their borders.
      but_login->SetBounds((w - kLoginButtonWidth) / 2 - 15, auto_bottom + 45, kLoginButtonWidth, kLoginButtonHeight);
      but_loginstate->SetBounds(but_login->x() + but_login->width() - 1, but_login->y(), kStateButtonWidth,
                                kLoginButtonHeight);
      spb_mainmenu->SetBounds(7, height() - kToolButtonSize - 7, kToolButtonSize, kToolButtonSize);
      // The two text buttons are at least 70 pixels and as wide as their caption.
      auto small_w = [](TSpeedButton* b) {
        // The width is measured from the caption and font in use at this moment, so a change of
        // language needs a new layout before these buttons fit again.
        return std::max(70, b->fontMetrics().horizontalAdvance(static_cast<QString>(b->Caption)) + 8);
      };
      // Each button starts where the one before it ends, so a longer caption pushes the next
      // button along. With the menu button from 7 to 29 this one starts at 41, and at the least
      // width of 70 spb_regid starts at 116.
      spb_netsetting->SetBounds(spb_mainmenu->x() + spb_mainmenu->width() + 12, height() - 33, small_w(spb_netsetting),
                                kToolButtonSize);
      spb_regid->SetBounds(spb_netsetting->x() + spb_netsetting->width() + 5, height() - 33, small_w(spb_regid),
                           kToolButtonSize);
    } else if (ph == kPhaseSigningIn) {
      // The strip and the remark use fixed heights in the window, not offsets from t. The strip,
      // from 260 to 275, lies within the height of the remark box, which spans 225 to 370.
      pnl_anipaint->SetBounds((w - 144) / 2, 260, 144, 15);
      pbx_loginremark->SetBounds(10, 225, w - 20, 145);
      but_login->SetBounds((w - kLoginButtonWidth) / 2, t + 400, kLoginButtonWidth, kLoginButtonHeight);
    } else {
      pbx_loginremark->SetBounds(10, 225, w - 20, 145);
      // The notice phase puts its button straight at the lower edge of the check boxes' place, 45
      // pixels higher than in the sign-in phase.
      but_login->SetBounds((w - kLoginButtonWidth) / 2, auto_bottom, kLoginButtonWidth, kLoginButtonHeight);
    }
  } else if (ph == kPhaseContacts) {
    layout_contact_view();
  }
  tvw_lastuser->Invalidate();
  pbx_skinbg->update();
  (void)h;
}

// Lays out the signed-in window from the outside in: the panel's height, the panels, the aligned
// boxes inside them, then the trees and page buttons. Later steps read the bounds that earlier
// ones set, so their order matters.
void Tfrm_korvu_mainform::layout_contact_view() {
  const int w = pbx_skinbg->width();
  const int client_w = width(), client_h = height();
  if (photo_view != nullptr) photo_view->set_position(10, 28);
  // Must come before the panels are placed: it sets panel_top and panel_height, which SetBounds()
  // uses below.
  compute_contact_panel();
  for (TkvTreeView* t : {tvw_mainlist, tvw_clublist, tvw_lastuser, tvw_commonlist}) t->Invalidate();
  // The personal line.
  lbl_nameinfo->adjustSize();
  // adjustSize() has just given the label the height its font needs. Only that height is kept; the
  // width is set to reach 8 pixels short of the window's edge, which is 159 in a window 260 wide.
  lbl_nameinfo->SetBounds(93, 42, client_w - 93 - 8, lbl_nameinfo->height());
  pbx_stateinfo->SetBounds(75, lbl_nameinfo->y() - 4, 16, 17);
  // Hangs from the label's lower edge, so a language with a larger font moves the signature down
  // rather than under the name.
  pbx_showinfo->SetBounds(79, bottom_of(lbl_nameinfo) + 9, client_w - 80, 17);
  // The panel, beside the channel bar when that is shown.
  const bool bar = channel_bar != nullptr && left_panel_visible;
  // The right edge is the same either way. With w = 260 the panel runs from 36 to 256 beside the
  // bar and from 4 to 256 without it.
  const int panel_left = bar ? 36 : 4, panel_width = bar ? w - 40 : w - 8;
  // The list panel and the browser panel share one rectangle, so changing from one to the other
  // needs no bounds of its own.
  pnl_immain->SetBounds(panel_left, panel_top, panel_width, panel_height);
  pnl_imbrowser->SetBounds(panel_left, panel_top, panel_width, panel_height);
  // The alignment is applied at once because the next step reads the box's geometry; otherwise the
  // trees would be placed by the panel's former size.
  pbx_mainbg->apply_align();
  pbx_mainwebbg->apply_align();
  // The trees below the page buttons.
  const QRect bg = pbx_mainbg->geometry();
  // The page buttons take the rows from 2 to 28, so the trees begin at 29. Taking 30 off the
  // height and 2 off the width leaves a one-pixel rim of the background on the other sides.
  for (TkvTreeView* t : {tvw_lastuser, tvw_mainlist, tvw_clublist, tvw_commonlist})
    t->SetBounds(bg.x() + 1, bg.y() + 29, bg.width() - 2, bg.height() - 30);
  // The page buttons share the width; hidden pages give theirs to the others.
  int n = 4;
  if (!shown(pbx_base_3)) --n;
  if (!shown(pbx_base_2)) --n;
  // With a background 252 wide the buttons are 62 each for four pages, 82 for three and 124 for
  // two. The remainder of the division, 2 pixels with three pages, stays free at the right.
  const int tab_w = (bg.width() - 4) / n;
  int x = 2;
  for (TkvPaintBox* tab : {pbx_base_1, pbx_base_2, pbx_base_3, pbx_base_4}) {
    // Skips just the pages that the count above left out. The two tests must stay in step, or the
    // buttons would overrun the width or leave a gap.
    if (tab != pbx_base_1 && tab != pbx_base_4 && !shown(tab)) continue;
    tab->SetBounds(x, 2, tab_w, 26);
    tab->raise();
    x += tab_w;
  }
  // The bottom row.
  spb_mainmenu->SetBounds(6, client_h - kToolButtonSize - 6, kToolButtonSize, kToolButtonSize);
  const int row_top = client_h - kToolButtonSize - 6;
  int left = right_of(spb_mainmenu);
  // Each button is placed 4 pixels after the one before it, hidden or not. After the menu button
  // (6 to 28) come 32, 58, 122, 148 and 174; the jump from 58 to 122 is the wider broadcast
  // button.
  for (TSpeedButton* b : {spb_leftswitch, spb_broadcast, spb_setting, spb_history, spb_runinfo}) {
    const int bw = b == spb_broadcast ? kTextButtonWidth : kToolButtonSize;
    b->SetBounds(left + 4, row_top, bw, kToolButtonSize);
    left = right_of(b);
  }
  // Only the run-information button gives up its place when hidden: spb_findclub then moves from
  // 200 to 174.
  const int club_left = shown(spb_runinfo) ? right_of(spb_runinfo) : right_of(spb_history);
  spb_findclub->SetBounds(club_left + 4, row_top, kTextButtonWidth, kToolButtonSize);
  // The search box.
  edt_search->SetBounds(30, 100, client_w - 59, 18);
  spt_cancelsearch->SetBounds(right_of(edt_search) + 2, 97, kToolButtonSize, kToolButtonSize);
  // Comes after the panel has its final bounds, since the banner is placed by the panel's lower
  // edge.
  place_text_banner();
  place_channel_bar();
}

// Sets panel_top and panel_height from the background's height and the text banner. It moves
// nothing itself; layout_contact_view() applies the values.
void Tfrm_korvu_mainform::compute_contact_panel() {
  panel_top = 123;
  // isVisible() is true only while the window itself is on screen, unlike shown() above. A layout
  // made while the window is hidden therefore gives the banner's room to the panel.
  const bool banner_shown = text_banner != nullptr && text_banner->box()->isVisible();
  // 123 pixels lie above the panel and 61 below it, 25 of them for the banner. A background 560
  // high gives 376 with the banner and 401 without.
  panel_height = pbx_skinbg->height() - 123 - 61 + (banner_shown ? 0 : 25);
}

void Tfrm_korvu_mainform::place_text_banner() {
  if (text_banner == nullptr) return;
  // Sits 2 pixels below the panel. Its height of 25 is the amount compute_contact_panel() gives to
  // the panel when there is no banner, so the two numbers must change together.
  text_banner->set_bounds(pnl_immain->x() + 1, pnl_immain->y() + pnl_immain->height() + 2, width() - 41, 25);
  text_banner->box()->raise();
}

void Tfrm_korvu_mainform::show_personal_labels(bool show) {
  // The casts bring paint boxes and label to one base type, which the braced list needs to have a
  // single element type.
  for (TControlProps* c : {static_cast<TControlProps*>(pbx_stateinfo), static_cast<TControlProps*>(pbx_showinfo),
                           static_cast<TControlProps*>(lbl_nameinfo)})
    c->Visible = show;
  if (photo_view != nullptr) photo_view->Visible = show;
}

// Places the sign-in window: defaults first, then the values kept in users/setting.ini, then
// corrections that bring it back onto the present screen. The size is settled before the place,
// because the corrections use it.
void Tfrm_korvu_mainform::restore_signin_bounds() {
  const RECT work = services().screen->work_area();
  const RECT screen = services().screen->screen_rect();
  // By default the window is 70 pixels from the right edge and centred in height. A work area of
  // 1920 x 1040 gives left = 1590 and top = 240.
  int left = work.right - 260 - 70;
  int top = ((work.bottom - work.top) - 560) / 2;
  int w = 260, h = 560;
  const std::string ini = users_setting_ini();
  if (!ini.empty()) {
    // The computed value is handed over as the default for each key, so a file that holds only
    // some of the four still gives full bounds.
    left = profile_get_int(ini, "formsize", "l", left);
    top = profile_get_int(ini, "formsize", "t", top);
    w = profile_get_int(ini, "formsize", "w", w);
    h = profile_get_int(ini, "formsize", "h", h);
  }
  // A size kept from a larger screen shrinks to the work area.
  if (work.right > work.left) w = std::min(w, static_cast<int>(work.right - work.left));
  if (work.bottom > work.top) h = std::min(h, static_cast<int>(work.bottom - work.top));
  // The window is resized before the checks below, because they ask for width() and height(),
  // which can differ from w and h where a minimum size applies.
  resize(w, h);
  // A window past the right edge comes back to 10 pixels inside it. On a screen 1920 wide with a
  // window of 260, left = 1700 is beyond 1660 and becomes 1650.
  if ((screen.right - screen.left) - width() < left) left = (screen.right - screen.left) - width() - 10;
  if (top < 0) top = 10;
  // A place kept from a screen that has gone (left of this one, or below it) comes back onto it.
  if (left < work.left) left = std::max<int>(work.left, std::min<int>(work.left + 10, work.right - width()));
  // The window moves up until its bottom fits, but not above the top of the work area, so the
  // caption stays within reach.
  if (work.bottom > work.top && top + height() > work.bottom) top = std::max<int>(work.top, work.bottom - height());
  move(left, top);
}

std::string Tfrm_korvu_mainform::downloaded_logo_path() {
  return g_run_base != nullptr ? join_path(g_run_base->appdata_folder(), "misc/default/logo.bmp") : std::string();
}

// Looks for a logo file and reads it into logo_bitmap. When no file is found or it cannot be read,
// the logo already held stays in use.
void Tfrm_korvu_mainform::load_logo() {
  if (g_commoncc == nullptr) return;
  // The logo the server gave (kept in the per-user folder) before the one the program came with.
  std::u16string path = utf8_to_utf16(downloaded_logo_path());
  if (path.empty() || !Tfun_commoncc::file_exists(path)) g_commoncc->get_app_path(path, u"/misc/default/logo.bmp", false);
  if (!Tfun_commoncc::file_exists(path)) return;
  // An image type above 3 is not loaded; the path changes to default-logo.bmp, and a failure to
  // read that one is caught by the check on loading.
  if (Tfun_commoncc::get_image_type(path, nullptr) > 3) g_commoncc->get_app_path(path, u"/misc/default/default-logo.bmp", false);
  auto logo = std::make_unique<TBitmap>();
  // The bitmap is read into a new object and takes over only on success, so a damaged file does
  // not cost the window its present logo.
  if (logo->LoadFromFile(QString::fromStdU16String(path))) logo_bitmap = std::move(logo);
}

// Only queues a download and returns. The task carries the window handle for the answer and the
// local path for the file, and both objects are handed over to the queue by moving them.
void Tfrm_korvu_mainform::download_logo() {
  if (g_run_base == nullptr || g_net == nullptr) return;
  auto task = std::make_unique<tag_http_task>();
  task->direction = 0;
  task->kind = kHttpLogo;
  task->id = g_run_base->my_uid;
  const std::string local = downloaded_logo_path();
  const std::u16string local_wide = utf8_to_utf16(local);
  // copy() writes no closing zero, so the end of the text depends on the rest of the array being
  // zero from the task's creation. At most 259 characters are taken.
  local_wide.copy(task->local_path, std::min<size_t>(local_wide.size(), 259));
  task->caller = static_cast<uintptr_t>(Handle());
  // With a logo at hand its checksum goes along, so an unchanged logo is not sent again.
  if (file_exists(local)) {
    // The checksum travels as decimal text in remote_name.
    const std::u16string crc = utf8_to_utf16(std::to_string(crc32_of_file(local)));
    crc.copy(task->remote_name, std::min<size_t>(crc.size(), 259));
  }
  // The queue answers with 9027 or 9028; the new logo shows from the next load (start, sign-out).
  tag_download_job job;
  job.url = g_net->make_web_url(u"") + u"img/logo.bmp";
  job.local_path = local_wide;
  // The task is given away here, so its fields have to be filled in before this line; afterwards
  // the local pointer is null.
  job.task = std::move(task);
  queue_download(std::move(job));
}

// ---- view options ---------------------------------------------------------------------------------

void Tfrm_korvu_mainform::apply_view_options() {
  if (g_optiondata == nullptr) return;
  show_personal_labels(true);
  // layout_contact_view() reads this flag to decide where the panel starts, so the change shows
  // with the next layout.
  left_panel_visible = g_optiondata->read_bool("mainform_pos", "channel_pnl_vis", false);
  mmu_showleftpanel->Checked = left_panel_visible;
  const bool popup = g_optiondata->read_bool("mainform_pos", "msg_frm_vis", false);
  mmu_msgtip_form->Checked = popup;
  mmu_tipmsgfrm->Checked = popup;
  show_message_popup(popup);
  const bool display = g_optiondata->read_bool("mainform_pos", "display_show_vis", false);
  mmu_display_showinfo->Checked = display;
  mmu_display_info2->Checked = display;
  // Name and remark are two sides of one option, so one flag sets both ticks and exactly one of
  // them is on.
  mmu_showremark->Checked = g_optiondata->display_remark;
  mmu_showname->Checked = !g_optiondata->display_remark;
  const bool only_online = g_optiondata->read_bool("mainform_pos", "show_only_online", false);
  for (TMenuItem* i : {mmu_onlyline, mmu_onlyline1, mmu_onlyline2}) i->Checked = only_online;
}

// ---- expanded departments -------------------------------------------------------------------------

std::string Tfrm_korvu_mainform::tree_state_path() {
  if (g_run_base == nullptr || g_run_base->my_uid == 0 || g_run_base->get_user_dir(false).empty()) return {};
  return join_path(g_run_base->get_user_dir(false), "treeinfo.ini");
}

namespace {
// The department id of a contact-tree node, 0 for users, groups without a record and plain rows.
uint32_t dept_of_node(const TTreeNode* node) {
  const auto* data = static_cast<const tag_contact_node*>(node->Data);
  // The kind is tested before the record is cast, since only a department node's record is a
  // tag_dept_data. Callers can take 0 as "skip this row".
  if (data == nullptr || data->kind != kContactNodeDept || data->record == nullptr) return 0;
  return static_cast<const tag_dept_data*>(data->record)->did;
}
}  // namespace

// Writes one section for each expanded department, named by its id. Department 12 on level 1 at
// index 7 gives the section [12] with lvl=1 and abs=7.
void Tfrm_korvu_mainform::save_tree_state() {
  const std::string file = tree_state_path();
  if (file.empty()) return;
  // Written whole each time: a department collapsed since the last save is simply not there.
  std::string text;
  TTreeNodes* nodes = tvw_mainlist->Items();
  for (int i = 0; i < nodes->Count(); ++i) {
    TTreeNode* node = nodes->Item(i);
    const uint32_t did = dept_of_node(node);
    if (did == 0 || !node->Expanded()) continue;
    text += "[" + std::to_string(did) + "]\r\nlvl=" + std::to_string(node->Level()) +
            "\r\nabs=" + std::to_string(node->AbsoluteIndex()) + "\r\n";
  }
  // A failed write is only logged: the cost is the set of open departments, not the session.
  if (!write_file_atomic(file, text)) log_error("main window: the tree state was not saved");
}

// Opens the departments that save_tree_state() wrote down. It walks the tree, not the file, so
// sections of departments that are gone are passed over. The tree must be filled before the call.
void Tfrm_korvu_mainform::restore_tree_state() {
  const std::string file = tree_state_path();
  std::string text;
  if (file.empty() || !read_file(file, text)) return;
  TTreeNodes* nodes = tvw_mainlist->Items();
  for (int i = 0; i < nodes->Count(); ++i) {
    TTreeNode* node = nodes->Item(i);
    const uint32_t did = dept_of_node(node);
    if (did == 0) continue;
    bool found = false;
    const std::string section = std::to_string(did);
    // The file is already in memory, so each department is looked up in the text without another
    // read. A missing or unreadable level becomes -1.
    const int level = profile_parse_int(profile_text_get(text, section, "lvl", "-1", &found), -1);
    // The level must match as well as the id: a department saved on level 1 that now stands on
    // level 2 stays closed. The abs value plays no part here.
    if (!found || node->Level() != level) continue;
    // Opens this node alone. Departments below it have sections of their own and are opened when
    // the loop reaches them.
    node->Expand(false);
    // An opened department has its members' photos checked, as when the user opens it.
    const tag_contact_node* c = contact_of(node);
    // Without option data the photos count as switched on.
    if ((g_optiondata == nullptr || g_optiondata->mainiconstyle) && c != nullptr && c->record != nullptr)
      check_dept_photos(static_cast<tag_dept_data*>(c->record));
  }
  // Expanding nodes can move the view, so the list is scrolled back to its top at the end.
  tvw_mainlist->Perform(WM_VSCROLL, SB_TOP, 0);
}

// ---- chat-window sizes ----------------------------------------------------------------------------

void Tfrm_korvu_mainform::save_chat_geometry(int kind) {
  if (g_optiondata == nullptr || g_run_base == nullptr || kind < 0 || kind > 2) return;
  const std::string section = "messageform_pos" + std::to_string(kind);
  g_optiondata->write_int(section.c_str(), "width", static_cast<int>(g_run_base->get_chat_width(kind)));
  g_optiondata->write_int(section.c_str(), "height", static_cast<int>(g_run_base->get_chat_height(kind)));
  g_optiondata->write_int(section.c_str(), "splitvalue", static_cast<int>(g_run_base->get_chat_splitvalue(kind)));
  g_optiondata->write_int(section.c_str(), "editheight", static_cast<int>(g_run_base->get_chat_editheight(kind)));
}

// The counterpart of save_chat_geometry(): section and key names must stay the same in both, or
// saved sizes are not found. A kind never saved gets 600 x 600 with a split of 260 and an edit
// height of 150.
void Tfrm_korvu_mainform::load_chat_geometry(int kind) {
  if (g_optiondata == nullptr || g_run_base == nullptr || kind < 0 || kind > 2) return;
  const std::string section = "messageform_pos" + std::to_string(kind);
  g_run_base->set_chat_width(kind, g_optiondata->read_int(section.c_str(), "width", 600));
  g_run_base->set_chat_height(kind, g_optiondata->read_int(section.c_str(), "height", 600));
  g_run_base->set_chat_splitvalue(kind, g_optiondata->read_int(section.c_str(), "splitvalue", 260));
  g_run_base->set_chat_editheight(kind, g_optiondata->read_int(section.c_str(), "editheight", 150));
}

void Tfrm_korvu_mainform::load_all_chat_geometry() {
  if (g_optiondata != nullptr) {
    // The contact view's saved bounds are read back but, as before, not applied.
    const RECT screen = services().screen->screen_rect();
    (void)g_optiondata->read_int("mainform_pos", "left_pos", (screen.right - screen.left) - 260);
    (void)g_optiondata->read_int("mainform_pos", "top_pos", 100);
    (void)g_optiondata->read_int("mainform_pos", "right_pos", 220);
    (void)g_optiondata->read_int("mainform_pos", "bottom_pos", 500);
  }
  for (int kind = 0; kind < 3; ++kind) load_chat_geometry(kind);
}

// ---- tray flashing --------------------------------------------------------------------------------

void Tfrm_korvu_mainform::start_tray_flash(uint32_t uid, uint32_t kind) {
  if (g_directory == nullptr || g_run_base == nullptr) return;
  // The pending message is forgotten first and set again only for a known sender, so a stop leaves
  // nothing pending.
  pending_sender = 0;
  pending_kind = 0;
  if (uid != 0 && g_run_base->get_my_status() != 4) {
    const tag_user_data* user = g_directory->users.find_user(uid);
    if (user == nullptr) return;  // a message from someone not in the list flashes nothing
    flash_hint = QString::fromStdU16String(user->name);
    pending_sender = uid;
    pending_kind = static_cast<uint16_t>(kind);
    // Kinds 5 to 7 flash the tray icon but are not announced in the message popup.
    if ((kind < 5 || kind > 7) && g_getmessageform != nullptr) g_getmessageform->show_sender(uid);
    // The timer's Tag carries the icon number to tmr_flashiconTimer(). A kind without a case of
    // its own leaves the Tag as it is.
    switch (kind) {
      case 0: tmr_flashicon->Tag = 10; break;
      case 1: tmr_flashicon->Tag = 13; break;
      case 2: tmr_flashicon->Tag = 11; break;
      case 5:
      case 6:
      case 7: tmr_flashicon->Tag = 14; break;
      default: break;
    }
    flashing = true;
    tmr_flashicon->Interval = 300;
    tmr_flashicon->Enabled = true;
    return;
  }
  flashing = false;
  tmr_flashicon->Enabled = false;
  // Sender 0 goes to the popup as the sign that nobody is waiting any more; then the icon and tip
  // of the present status replace the flashing one.
  if (g_getmessageform != nullptr) g_getmessageform->show_sender(0);
  const uint32_t status = g_run_base->get_my_status();
  show_status_tray_icon(status, make_tray_tip(status));
}

void Tfrm_korvu_mainform::tmr_flashiconTimer(TObject*) {
  // A tick that arrives after the flashing has ended must not draw again, or it would cover the
  // status icon.
  if (!flashing) {
    tmr_flashicon->Enabled = false;
    return;
  }
  flash_phase = !flash_phase;
  // Every second tick shows icon 12, the others the icon in Tag. Kind 1 thus alternates between 13
  // and 12 every 300 ms; a Tag below 10 counts as 10.
  const int icon = !flash_phase ? 12 : (tmr_flashicon->Tag < 10 ? 10 : tmr_flashicon->Tag);
  show_flash_tray_icon(icon, flash_hint);
}

// ---- animation and remark ---------------------------------------------------------------------------

void Tfrm_korvu_mainform::tmr_anitimerTimer(TObject*) {
  // Counts down through five frames and starts again: 4, 3, 2, 1, 0, 4.
  animation_frame = animation_frame == 0 ? 4 : animation_frame - 1;
  pbx_anipaint->update();
}

void Tfrm_korvu_mainform::pbx_anipaintPaint(TObject*) {
  if (form_base_dc == nullptr) return;
  // The frames lie below each other in the skin picture, 15 pixels apart from row 1 on: frame 0
  // starts at row 1 and frame 4 at row 61. Fuchsia pixels are left out, so the background shows
  // through.
  TransparentBlt(pbx_anipaint->Canvas(), 0, 0, pbx_anipaint->width(), pbx_anipaint->height(), form_base_dc, 52,
                 static_cast<int>(animation_frame) * 15 + 1, 144, 15, clFuchsia);
}

void Tfrm_korvu_mainform::pbx_loginremarkPaint(TObject*) {
  TCanvas* c = pbx_loginremark->Canvas();
  c->Brush->Color = g_skinres != nullptr ? g_skinres->get_color("color_background") : clWhite;
  c->FillRect(TRect(0, 0, pbx_loginremark->width(), pbx_loginremark->height()));
  *c->Font = Font;
  // The colour is set after the window font has been copied, as the copy would overwrite it.
  c->Font->Color = remark_color;
  TRect r(4, 4, pbx_loginremark->width() - 4, pbx_loginremark->height() - 4);
  // The text is centred and wrapped at word ends inside a margin of 4 pixels. The caption is drawn
  // only here, so a new caption or colour needs a repaint of the box.
  c->DrawText(pbx_loginremark->Caption.get(), r, DT_CENTER | DT_WORDBREAK);
}

void Tfrm_korvu_mainform::lbl_nameinfoMouseEnter(TObject*) {
  // The hover colour stays until lbl_nameinfoMouseLeave() puts the normal one back; change_skin()
  // leaves the label alone while the mouse is over it.
  if (g_skinres != nullptr) lbl_nameinfo->Font.Color = g_skinres->get_color("color_infonameoclr");
  lbl_nameinfo->FontChanged();
  set_hand_cursor(Handle());
}

void Tfrm_korvu_mainform::lbl_nameinfoMouseLeave(TObject*) {
  if (g_skinres != nullptr) lbl_nameinfo->Font.Color = g_skinres->get_color("color_infonamenclr");
  lbl_nameinfo->FontChanged();
  set_arrow_cursor(Handle());
}

// ---- rows of the hub: language, skin and the window's size ----

void Tfrm_korvu_mainform::view_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  // Adds to the end of the list, so rows already collected from elsewhere keep their place.
  rows.insert(rows.end(), {
                              {KVM_LANGUAGE_CHANGED, S::kA, &F::row_language, "language changed"},
                              {KVM_SKIN_CHOSEN, S::kA, &F::row_skin, "skin changed"},
                              {WM_GETMINMAXINFO, S::kOwn, &F::row_min_max, "minimum size"},
                          });
}

// Shows one of the four lists: 0 main, 1 common, 2 clubs, 3 recent users. Any other number hides
// the lists and the browser panel and shows nothing in their place; that is left to the caller.
void Tfrm_korvu_mainform::switch_left_list(int32_t n) {
  // The highlighted tab is always the list shown, however the list was chosen (a tab, a channel,
  // the sign-in).
  if (n >= 0 && n < 4 && current_tab != static_cast<uint32_t>(n)) {
    current_tab = static_cast<uint32_t>(n);
    for (TkvPaintBox* t : {pbx_base_1, pbx_base_2, pbx_base_3, pbx_base_4}) t->update();
  }
  // The tab is dealt with before this return, because the highlighted tab can be out of step even
  // when the right list is already showing.
  if (n == left_list) return;
  pnl_immain->Show();
  for (TControlProps* c : {static_cast<TControlProps*>(tvw_mainlist), static_cast<TControlProps*>(tvw_clublist),
                           static_cast<TControlProps*>(pnl_imbrowser), static_cast<TControlProps*>(tvw_lastuser),
                           static_cast<TControlProps*>(tvw_commonlist)})
    c->Hide();
  // The first layout gives the lists their bounds while they are hidden, so the chosen one does
  // not appear in an old place. The second, at the end, runs with the new left_list.
  layout_controls();
  TkvTreeView* lists[4] = {tvw_mainlist, tvw_commonlist, tvw_clublist, tvw_lastuser};
  if (n >= 0 && n < 4) {
    lists[n]->Show();
    // The focus is given only to a list that can take it; isVisible() is false as long as the
    // window itself is hidden, for instance during a change of skin.
    if (lists[n]->isEnabled() && lists[n]->isVisible()) lists[n]->SetFocus();
  }
  left_list = n;
  layout_controls();
}

void Tfrm_korvu_mainform::row_language(TMessage& m) { change_language(KVM_LANGUAGE_CHANGED.wparam(m)); }

void Tfrm_korvu_mainform::row_skin(TMessage& m) { change_skin(KVM_SKIN_CHOSEN.wparam(m)); }

// Answers the system's question about the size limits by writing into the structure the sender
// passed; a message without one is ignored.
void Tfrm_korvu_mainform::row_min_max(TMessage& m) {
  if (m.LParam == 0) return;
  MINMAXINFO* mmi = WM_GETMINMAXINFO.lparam(m);
  // The contact view can shrink further because its panel follows the window. The sign-in controls
  // stand at fixed offsets, with the button's lower edge at t + 472 and a row of buttons below, so
  // they need the greater height.
  if (phase() == kPhaseContacts)
    mmi->ptMinTrackSize = POINT{214, 300};
  else
    mmi->ptMinTrackSize = POINT{225, 555};
}

// The window is hidden while the texts change, so no half-translated state is seen. The table has
// to be loaded before reload_language(), which only reads from it.
void Tfrm_korvu_mainform::change_language(const char16_t* name) {
  Hide();
  load_language(name);
  reload_language();
  Show();
  // Qt sends no resize event for an unchanged size. One pixel more and then one less forces the
  // window to arrange itself again, and it ends at the size it had.
  resize(width() + 1, height());
  resize(width() - 1, height());
}

void Tfrm_korvu_mainform::reload_language() {
  // The chat windows' shared texts first, then this window, then every registered form.
  delete g_messagefrm_initres;
  // Built anew, not updated, so the shared texts come from the new table. Between the delete and
  // this line the pointer is stale, so nothing that uses it may run there.
  g_messagefrm_initres = new Tfun_messagefrm_initres();
  // The transfer texts point into the language table just loaded.
  if (g_transferfiles_res != nullptr) g_transferfiles_res->load_texts();
  apply_language();
  if (g_vclcommon != nullptr) {
    // The other forms are told last, when the table and the shared texts are already the new ones.
    // Entries without a form are skipped.
    for (const tag_form_entry* e : g_vclcommon->get_form_list())
      if (e != nullptr && e->form != nullptr) KVM_LANGUAGE_CHANGED.send(e->form->Handle(), nullptr);
  }
}

void Tfrm_korvu_mainform::apply_list_background() {
  if (g_skinres == nullptr) return;
  pnl_imbrowser->Color = g_skinres->get_color("color_mainlistbgcolr");
  pnl_imbrowser->update();
}

// Follows the same steps as change_language(): hide, load, apply, tell the other forms, show. The
// skin must be loaded first, since the colours below are read from it.
void Tfrm_korvu_mainform::change_skin(const char16_t* name) {
  Hide();
  load_skin(name);
  apply_skin();
  apply_list_background();
  // Under the mouse the label keeps its hover colour; when the mouse leaves,
  // lbl_nameinfoMouseLeave() reads the normal colour from the new skin.
  if (g_skinres != nullptr && !lbl_nameinfo->underMouse()) {
    lbl_nameinfo->Font.Color = g_skinres->get_color("color_infonamenclr");
    lbl_nameinfo->FontChanged();
  }
  if (g_vclcommon != nullptr) {
    // The forms get KVM_SKIN_CHANGED, not the KVM_SKIN_CHOSEN that leads to this method, so
    // telling them does not start another change.
    for (const tag_form_entry* e : g_vclcommon->get_form_list())
      if (e != nullptr && e->form != nullptr) SendMessage(e->form->Handle(), KVM_SKIN_CHANGED, 0, 0);
  }
  Show();
  // The same nudge by one pixel as after a change of language: it makes the window lay itself out
  // with the new skin and keeps its size.
  resize(width() + 1, height());
  resize(width() - 1, height());
}

}  // namespace kv
