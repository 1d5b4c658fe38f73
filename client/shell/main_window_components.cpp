// The main window's construction: its controls, timers, image lists and menus, each under the
// name its handlers use, and the binding of the handlers that exist. Positions are given by the
// layout code for each phase; what is not shown in the sign-in view starts hidden.
#include <QApplication>
#include <QGuiApplication>
#include <QSessionManager>

#include "client/platform/local_channel.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/default_skin.h"
#include "client/shell/fastreply_pool.h"
#include "client/shell/hint_form.h"
#include "client/shell/main_window.h"
#include "client/shell/personal_panel.h"
#include "client/shell/trayicon.h"
#include "client/skin/contact_tree.h"
#include "client/skin/edit_menu.h"
#include "client/skin/photoview.h"

namespace kv {

// Assembles the main window in the order its later steps rely on. The constructor publishes the
// form in this global pointer, then creates the controls, timers and image lists, then the menus,
// and only then assigns the event handlers, because create_menus uses objects of the first step
// and bind_handlers dereferences pointers set by both. Items and controls are kept in members, so
// handlers reach them without a search by name. The destructor withdraws the two global pointers
// set here, g_mainform and g_editmenu, if they still point at this window's objects.
Tfrm_korvu_mainform* g_mainform = nullptr;

namespace {

// The timer is created disabled, so it cannot tick between its creation and the moment
// bind_handlers gives it a handler. Code that needs the timer enables it later.
TTimer* make_timer(Tfrm_korvu_mainform* form, const char* name, uint32_t interval) {
  auto* t = form->make_component<TTimer>(name);
  t->Enabled = false;
  t->Interval = interval;
  return t;
}

// The item gets an owner and an object name but joins no menu. It cannot be seen until some code
// adds it to one, which create_menus does below for part of these items.
TMenuItem* loose_item(QObject* owner, const char* name) { return new TMenuItem(owner, QString::fromUtf8(name)); }

// A status item of a status menu: its Tag is the status (or 801-805 for the away replies) and the
// away replies are radio items.
TMenuItem* status_item(TMenuItem* item, int tag) {
  item->Tag = tag;
  // 805 stays outside the range on purpose of the click: bind_handlers sends that item to
  // mmu_autoreplyClick, a command, while 801 to 804 are choices of which one can be marked. The
  // plain statuses 0 to 3 are no radio items either.
  if (tag >= 801 && tag <= 804) item->RadioItem = true;
  return item;
}

}  // namespace

Tfrm_korvu_mainform::Tfrm_korvu_mainform(QWidget* owner) : TFormSkinParent(owner) {
  // Set before the first component is made, so that code running during the construction and going
  // through g_mainform already finds the window.
  g_mainform = this;
  install_main_host();
  setObjectName(QStringLiteral("frm_korvu_mainform"));
  create_components();
  create_menus();
  // Must stay behind the two create steps: it assigns to controls, timers and menu items without a
  // null check, so a pointer not yet set would be dereferenced.
  bind_handlers();
  // The constructor's own steps: the application hint handler and a clean start.
  clear_members();
  resize(260, 560);
  // The desktop session ending reaches the window as WM_QUERYENDSESSION.
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // The window is the context object of the connection, so Qt drops the connection when the
    // window is destroyed. The message is sent and not posted, so that the window has dealt with
    // it before the signal returns. If the application object is missing or is no QGuiApplication,
    // the cast gives null and this step is skipped.
    QObject::connect(gui, &QGuiApplication::commitDataRequest, this,
                     [this](QSessionManager&) { SendMessage(Handle(), WM_QUERYENDSESSION, 0, 0); });
  }
}

Tfrm_korvu_mainform::~Tfrm_korvu_mainform() {
  // The remaining owned objects of the destruction step (main_window_life.cpp) go first.
  release_at_destruction();
  // The pointer is cleared right after the deletion, so that the steps that follow in the
  // destructor find no timer rather than a dead one.
  delete run_timer;
  run_timer = nullptr;
  // The edit_menu member is destroyed only after this body has run, so the global pointer has to
  // be withdrawn here. The comparison leaves it alone if another edit menu has been registered
  // since.
  if (g_editmenu == edit_menu.get()) g_editmenu = nullptr;
  remove_main_host();
  // The same comparison as for the edit menu: a window that has taken over the global pointer in
  // the meantime keeps it.
  if (g_mainform == this) g_mainform = nullptr;
}

// The parent given to make decides what is shown together: a control made on a panel follows that
// panel's visibility, one made without a parent argument has to be shown and hidden by itself.
// Timers and image lists go through make_component, as they are no widgets.
void Tfrm_korvu_mainform::create_components() {
  // Sign-in view.
  rve_account = make<TEdit>("rve_account");
  edt_password = make<TEdit>("edt_password");
  edt_password->PasswordChar = QChar(u'*');
  spb_accountlist = make<TSpeedButton>("spb_accountlist");
  gui_checkbox_pswd = make<TCheckBox>("gui_checkbox_pswd");
  gui_checkbox_auto = make<TCheckBox>("gui_checkbox_auto");
  but_login = make<TkvFlatButton>("but_login");
  but_loginstate = make<TkvFlatButton>("but_loginstate");
  pbx_loginremark = make<TkvPaintBox>("pbx_loginremark");
  pnl_anipaint = make<TPanel>("pnl_anipaint");
  // With no frame around the panel, the paint box that is aligned to fill it covers it up to the
  // edge.
  pnl_anipaint->setFrameShape(QFrame::NoFrame);
  pbx_anipaint = make<TkvPaintBox>("pbx_anipaint", pnl_anipaint);
  pbx_anipaint->Align = alClient;
  spb_netsetting = make<TSpeedButton>("spb_netsetting");
  spb_regid = make<TSpeedButton>("spb_regid");

  // Contact view.
  pnl_immain = make<TPanel>("pnl_immain");
  pnl_immain->setFrameShape(QFrame::NoFrame);
  pnl_imbrowser = make<TPanel>("pnl_imbrowser");
  pnl_imbrowser->setFrameShape(QFrame::NoFrame);
  pbx_mainbg = make<TkvPaintBox>("pbx_mainbg", pnl_immain);
  pbx_mainwebbg = make<TkvPaintBox>("pbx_mainwebbg", pnl_imbrowser);
  // The addresses of the four members let one loop create the tabs and store them. The Tag counts
  // from 0 while the names count from 1, so pbx_base_2 carries Tag 1. The tabs share their
  // handlers, and the Tag is what distinguishes the sender.
  TkvPaintBox** tabs[] = {&pbx_base_1, &pbx_base_2, &pbx_base_3, &pbx_base_4};
  const char* tab_names[] = {"pbx_base_1", "pbx_base_2", "pbx_base_3", "pbx_base_4"};
  for (int i = 0; i < 4; ++i) {
    *tabs[i] = make<TkvPaintBox>(tab_names[i], pnl_immain);
    (*tabs[i])->Tag = i;
    (*tabs[i])->SetTransparent(true);
  }
  tvw_mainlist = make<TkvTreeView>("tvw_mainlist", pnl_immain);
  tvw_clublist = make<TkvTreeView>("tvw_clublist", pnl_immain);
  tvw_lastuser = make<TkvTreeView>("tvw_lastuser", pnl_immain);
  tvw_lastuser->Indent = 27;
  tvw_commonlist = make<TkvTreeView>("tvw_commonlist", pnl_immain);
  // This panel lies on the window and not on pnl_immain, so hiding pnl_immain does not hide it; it
  // has its own entry in the hide list below. The search list is made on it and appears and
  // disappears with it.
  pnl_searchbg = make<TPanel>("pnl_searchbg");
  pbx_searchbg = make<TkvPaintBox>("pbx_searchbg", pnl_searchbg);
  pbx_searchbg->Align = alClient;
  tvw_searchlist = make<TkvTreeView>("tvw_searchlist", pnl_searchbg);
  edt_search = make<TEdit>("edt_search");
  spt_cancelsearch = make<TSpeedButton>("spt_cancelsearch");
  lbl_nameinfo = make<TLabel>("lbl_nameinfo");
  pbx_stateinfo = make<TkvPaintBox>("pbx_stateinfo");
  pbx_showinfo = make<TkvPaintBox>("pbx_showinfo");
  pbx_showinfo->Tag = 1;
  for (TkvPaintBox* b : {pbx_stateinfo, pbx_showinfo}) b->SetTransparent(true);
  spb_mainmenu = make<TSpeedButton>("spb_mainmenu");
  spb_leftswitch = make<TSpeedButton>("spb_leftswitch");
  spb_broadcast = make<TSpeedButton>("spb_broadcast");
  spb_setting = make<TSpeedButton>("spb_setting");
  spb_history = make<TSpeedButton>("spb_history");
  spb_runinfo = make<TSpeedButton>("spb_runinfo");
  spb_findclub = make<TSpeedButton>("spb_findclub");
  // Only controls lying directly on the window, or the panels themselves, need an entry: the tabs
  // and trees are children of pnl_immain or pnl_searchbg, and a Qt child is not visible while its
  // parent is hidden. The casts give the list one element type, without which the loop's type
  // could not be deduced. spb_mainmenu is not in the list, so it is not hidden here.
  for (QWidget* w : {static_cast<QWidget*>(pnl_immain), static_cast<QWidget*>(pnl_imbrowser),
                     static_cast<QWidget*>(pnl_searchbg), static_cast<QWidget*>(edt_search),
                     static_cast<QWidget*>(spt_cancelsearch), static_cast<QWidget*>(lbl_nameinfo),
                     static_cast<QWidget*>(pbx_stateinfo), static_cast<QWidget*>(pbx_showinfo),
                     static_cast<QWidget*>(spb_leftswitch), static_cast<QWidget*>(spb_broadcast),
                     static_cast<QWidget*>(spb_setting), static_cast<QWidget*>(spb_history),
                     static_cast<QWidget*>(spb_runinfo), static_cast<QWidget*>(spb_findclub),
                     static_cast<QWidget*>(pnl_anipaint), static_cast<QWidget*>(pbx_loginremark)})
    w->hide();
  // The contact view's own controls get their places when that view is laid out. Until then they
  // hold no point of the window: the caption's hit test counts them shown or hidden, and in their
  // first place (the top-left corner) they would keep the sign-in window's caption from dragging it.
  for (QWidget* w :
       {static_cast<QWidget*>(spt_cancelsearch), static_cast<QWidget*>(lbl_nameinfo),
        static_cast<QWidget*>(pbx_stateinfo), static_cast<QWidget*>(pbx_showinfo),
        static_cast<QWidget*>(spb_leftswitch), static_cast<QWidget*>(spb_broadcast), static_cast<QWidget*>(spb_setting),
        static_cast<QWidget*>(spb_history), static_cast<QWidget*>(spb_runinfo), static_cast<QWidget*>(spb_findclub)})
    w->setGeometry(0, 0, 0, 0);

  // Timers (all disabled).
  tmr_getidle_for_changestate = make_timer(this, "tmr_getidle_for_changestate", 1000);
  tmr_relogon = make_timer(this, "tmr_relogon", 10000);
  tmr_relogon_pause = make_timer(this, "tmr_relogon_pause", 300);
  tmr_updatetimer = make_timer(this, "tmr_updatetimer", 1000);
  tmr_update = make_timer(this, "tmr_update", 1000);
  // row_own_texts asks whether this timer runs and leaves the tray icon alone while it does, so a
  // change of the user's own texts does not disturb a flashing icon.
  tmr_flashicon = make_timer(this, "tmr_flashicon", 300);
  tmr_anitimer = make_timer(this, "tmr_anitimer", 120);
  tmr_timeouttest = make_timer(this, "tmr_timeouttest", 1000);
  tmr_trayicon_ani_logon = make_timer(this, "tmr_trayicon_ani_logon", 100);
  tmr_hotkey_delay_getmsg = make_timer(this, "tmr_hotkey_delay_getmsg", 50);
  tmr_delay_switch_hideform = make_timer(this, "tmr_delay_switch_hideform", 2500);
  tmr_showcardform = make_timer(this, "tmr_showcardform", 300);
  tmr_showphotoform = make_timer(this, "tmr_showphotoform", 600);

  // Image lists.
  igl_menuimage = make_component<TImageList>("igl_menuimage", 16, 16);
  // This list and the three after it are filled by draw_contact_icons below and handed to the row
  // painters by paint_options. Pictures in one list share one size, which is why the small phone,
  // at 10 by 10, needs a list apart from the big one at 16 by 16.
  igl_userstateicon = make_component<TImageList>("igl_userstateicon", 16, 16);
  igl_depticon = make_component<TImageList>("igl_depticon", 16, 16);
  igl_big_phone = make_component<TImageList>("igl_big_phone", 16, 16);
  igl_small_phone = make_component<TImageList>("igl_small_phone", 10, 10);
  img_trayicon_anilist = make_component<TImageList>("img_trayicon_anilist", 32, 32);
  // The frames are added in the order they come, so a frame's index in the list is its place in
  // the animation.
  for (const QImage& frame : tray_animation_frames()) img_trayicon_anilist->AddImage(frame);
  // Has to follow the creation of the four lists, since it draws into them. igl_menuimage gets no
  // pictures in this method; set_status_menu_images later refers to its images 0 to 3.
  draw_contact_icons(igl_userstateicon, igl_depticon, igl_big_phone, igl_small_phone);
  tvw_lastuser->Images = igl_userstateicon;
}

// The order of the calls is the order of the entries. Status items go in first; the tray menu then
// gets entries inserted in front of them, and the main menu gets its commands behind them. The
// tray's other commands and the two submenus come last, because they use items that the table of
// loose items creates.
void Tfrm_korvu_mainform::create_menus() {
  ppm_mainmenu = make_component<TkvPopupMenu>("ppm_mainmenu");
  ppm_tray = make_component<TkvPopupMenu>("ppm_tray");
  ppm_state = make_component<TkvPopupMenu>("ppm_state");
  ppm_statelist = make_component<TkvPopupMenu>("ppm_statelist");
  ppm_statelist1 = make_component<TkvPopupMenu>("ppm_statelist1");
  ppm_accountlist = make_component<TkvPopupMenu>("ppm_accountlist");
  ppm_broadcast = make_component<TkvPopupMenu>("ppm_broadcast");
  ppm_club = make_component<TkvPopupMenu>("ppm_club");
  ppm_club2 = make_component<TkvPopupMenu>("ppm_club2");
  ppm_fastreply = make_component<TkvPopupMenu>("ppm_fastreply");
  ppm_group = make_component<TkvPopupMenu>("ppm_group");
  ppm_ie = make_component<TkvPopupMenu>("ppm_ie");
  ppm_listbox_dept_caption = make_component<TkvPopupMenu>("ppm_listbox_dept_caption");
  ppm_listbox_user_caption = make_component<TkvPopupMenu>("ppm_listbox_user_caption");
  ppm_photomenu = make_component<TkvPopupMenu>("ppm_photomenu");

  // The three status menus hold the same items; an item's Tag gives its meaning.
  auto status_menu = [](auto* menu, const char* prefix, TMenuItem** online, TMenuItem** away, TMenuItem** r1,
                        TMenuItem** r2, TMenuItem** r3, TMenuItem** none, TMenuItem** custom, TMenuItem** busy,
                        TMenuItem** hide, const char* away_name, const char* custom_name, const char* names[4]) {
    // Joins the prefix and a tail, so "mmu_x1_" and "online" give mmu_x1_online. The names of the
    // replies are passed whole because the third menu breaks the pattern: its statuses are named
    // like mmu_online and its replies like mmu_x3_away1.
    auto name = [&](const char* tail) { return QString::fromUtf8(prefix) + QString::fromUtf8(tail); };
    *online = status_item(menu->Add(name("online"), {}), 0);
    *away = status_item(menu->Add(QString::fromUtf8(away_name), {}), 1);
    *r1 = status_item((*away)->Add(QString::fromUtf8(names[0]), {}), 801);
    *r2 = status_item((*away)->Add(QString::fromUtf8(names[1]), {}), 802);
    *r3 = status_item((*away)->Add(QString::fromUtf8(names[2]), {}), 803);
    *none = status_item((*away)->Add(QString::fromUtf8(names[3]), {}), 804);
    *custom = status_item((*away)->Add(QString::fromUtf8(custom_name), {}), 805);
    // A reply's item shows the reply's start; its hint, shown where the pointer rests, the whole.
    (*away)->submenu()->setToolTipsVisible(true);
    *busy = status_item(menu->Add(name("busy"), {}), 2);
    *hide = status_item(menu->Add(name("hide"), {}), 3);
  };
  // The position in the array decides the Tag: entries 0 to 2 become 801 to 803, and entry 3
  // becomes 804. Changing the order here would attach the wrong reply to a name.
  const char* x1[4] = {"mmu_x1_away1", "mmu_x1_away2", "mmu_x1_away3", "mmu_x1_away_null"};
  const char* x2[4] = {"mmu_x2_away1", "mmu_x2_away2", "mmu_x2_away3", "mmu_x2_away_null"};
  const char* x3[4] = {"mmu_x3_away1", "mmu_x3_away2", "mmu_x3_away3", "mmu_x3_away_null"};
  status_menu(ppm_mainmenu, "mmu_x1_", &mmu_x1_online, &mmu_x1_away, &mmu_x1_away1, &mmu_x1_away2, &mmu_x1_away3,
              &mmu_x1_away_null, &mmu_x1_away_custom, &mmu_x1_busy, &mmu_x1_hide, "mmu_x1_away", "mmu_x1_away_custom",
              x1);
  status_menu(ppm_tray, "mmu_x2_", &mmu_x2_online, &mmu_x2_away, &mmu_x2_away1, &mmu_x2_away2, &mmu_x2_away3,
              &mmu_x2_away_null, &mmu_x2_away_custom, &mmu_x2_busy, &mmu_x2_hide, "mmu_x2_away", "mmu_x2_away_custom",
              x2);
  // The third menu's members are mixed like its names: the replies are mmu_x3_ members, while the
  // statuses and the custom item have no number in their names. The argument order must match the
  // lambda's parameters, as the compiler cannot tell one item pointer from another.
  status_menu(ppm_state, "mmu_", &mmu_online, &mmu_away, &mmu_x3_away1, &mmu_x3_away2, &mmu_x3_away3,
              &mmu_x3_away_null, &mmu_away_custom, &mmu_busy, &mmu_hide, "mmu_away", "mmu_away_custom", x3);

  // The status picked before sign-in.
  mmu_online1 = status_item(ppm_statelist->Add(QStringLiteral("mmu_online1"), {}), 0);
  // These four carry the same Tags 0 to 3 as the items of the status menus, but bind_handlers
  // gives them mmu_offline1Click instead of the handler that serves a signed-in user's menus.
  mmu_away1 = status_item(ppm_statelist->Add(QStringLiteral("mmu_away1"), {}), 1);
  mmu_busy1 = status_item(ppm_statelist->Add(QStringLiteral("mmu_busy1"), {}), 2);
  mmu_hide1 = status_item(ppm_statelist->Add(QStringLiteral("mmu_hide1"), {}), 3);
  // Gives the names N100 to N103 with the Tags 0 to 3; no member is set for them.
  for (int i = 0; i < 4; ++i) status_item(ppm_statelist1->Add(QStringLiteral("N%1").arg(100 + i), {}), i);

  // The web panel's menu.
  mmu_ie_goback = ppm_ie->Add(QStringLiteral("mmu_ie_goback"), {});
  mmu_ie_forward = ppm_ie->Add(QStringLiteral("mmu_ie_forward"), {});
  mmu_ie_stop = ppm_ie->Add(QStringLiteral("mmu_ie_stop"), {});
  ppm_ie->addSeparator();
  mmu_ie_refresh = ppm_ie->Add(QStringLiteral("mmu_ie_refresh"), {});

  // The tray menu begins with the main window; its status items are above, its other commands
  // follow below once their items exist.
  ppm_tray->insertAction(mmu_x2_online, mmu_mainform = new TMenuItem(ppm_tray, QStringLiteral("mmu_mainform")));
  // This separator is kept as an insertion point. Once mmu_tipmsgfrm exists it is inserted in
  // front of it, so the menu starts with mmu_mainform, mmu_tipmsgfrm, the separator and then the
  // online item.
  QAction* tray_status = ppm_tray->insertSeparator(mmu_x2_online);

  // The main menu's own commands after its status items.
  ppm_mainmenu->addSeparator();
  mmu_tool = ppm_mainmenu->Add(QStringLiteral("mmu_tool"), {});
  mmu_user = ppm_mainmenu->Add(QStringLiteral("mmu_user"), {});
  mmu_selectlanguage = ppm_mainmenu->Add(QStringLiteral("mmu_selectlanguage"), {});
  mmu_skinmanager = ppm_mainmenu->Add(QStringLiteral("mmu_skinmanager"), {});
  // Added as a named item and turned into a separator on the next line, which keeps it reachable
  // through a member; addSeparator above leaves nothing to refer to.
  N38 = ppm_mainmenu->Add(QStringLiteral("N38"), {});
  N38->setSeparator(true);
  mmu_korvubbs = ppm_mainmenu->Add(QStringLiteral("mmu_korvubbs"), {});
  mmu_about = ppm_mainmenu->Add(QStringLiteral("mmu_about"), {});
  N1 = ppm_mainmenu->Add(QStringLiteral("N1"), {});
  N1->setSeparator(true);
  mmu_delaccount = ppm_mainmenu->Add(QStringLiteral("mmu_delaccount"), {});
  mmu_logout = ppm_mainmenu->Add(QStringLiteral("mmu_logout"), {});
  N39 = ppm_mainmenu->Add(QStringLiteral("N39"), {});
  N39->setSeparator(true);
  mmu_xexit1 = ppm_mainmenu->Add(QStringLiteral("mmu_xexit1"), {});

  // Command items whose menus are laid out by the menu commands; they exist under their names.
  struct Loose {
    // Holds the address of the member and not its value, so that the loop below can store the new
    // item in it.
    TMenuItem** item;
    const char* name;
  };
  // An item that is added to a menu below, or given a handler in bind_handlers, must have its row
  // here; without the row its member would not point at an item when it is used. The name repeats
  // the member's name, so the object can be found under it.
  const Loose loose[] = {
      {&mmu_info, "mmu_info"}, {&mmu_info1, "mmu_info1"}, {&mmu_info_x1, "mmu_info_x1"},
      {&mmu_about2, "mmu_about2"}, {&mmu_option, "mmu_option"}, {&mmu_option1, "mmu_option1"},
      {&mmu_password, "mmu_password"}, {&mmu_autoreply, "mmu_autoreply"}, {&mmu_fastreply, "mmu_fastreply"},
      {&mmu_openfastreplyform, "mmu_openfastreplyform"}, {&mmu_purview, "mmu_purview"}, {&mmu_ontop, "mmu_ontop"},
      {&mmu_kvdesk_server, "mmu_kvdesk_server"}, {&mmu_newversion1, "mmu_newversion1"},
      {&mmu_newversion2, "mmu_newversion2"}, {&mmu_tipmsgfrm, "mmu_tipmsgfrm"},
      {&mmu_msgtip_form, "mmu_msgtip_form"}, {&mmu_showfocus, "mmu_showfocus"},
      {&mmu_showfocus2, "mmu_showfocus2"}, {&mmu_showleftpanel, "mmu_showleftpanel"},
      {&mmu_onlyline, "mmu_onlyline"}, {&mmu_onlyline1, "mmu_onlyline1"}, {&mmu_onlyline2, "mmu_onlyline2"},
      {&mmu_display_showinfo, "mmu_display_showinfo"}, {&mmu_display_info2, "mmu_display_info2"},
      {&mmu_showremark, "mmu_showremark"}, {&mmu_showname, "mmu_showname"}, {&mmu_nametype, "mmu_nametype"},
      {&mmu_icontype, "mmu_icontype"}, {&mmu_icontypecircle, "mmu_icontypecircle"},
      {&mmu_icontypesquare, "mmu_icontypesquare"}, {&mmu_iconsmall, "mmu_iconsmall"},
      {&mmu_showcommlist, "mmu_showcommlist"}, {&mmu_addcommonlist, "mmu_addcommonlist"},
      {&mmu_msgline1, "mmu_msgline1"}, {&mmu_broadcast, "mmu_broadcast"}, {&mmu_broadcast1, "mmu_broadcast1"},
      {&mmu_broadcast2, "mmu_broadcast2"}, {&mmu_broadcastfile, "mmu_broadcastfile"},
      {&mmu_broadcastfile1, "mmu_broadcastfile1"}, {&mmu_broadcastfile2, "mmu_broadcastfile2"},
      {&mmu_sendbroadcast, "mmu_sendbroadcast"}, {&mmu_filebroadcast, "mmu_filebroadcast"},
      {&mmu_filebroadcast1, "mmu_filebroadcast1"}, {&mmu_sendsystemmsg, "mmu_sendsystemmsg"},
      {&mmu_systemmsg, "mmu_systemmsg"}, {&mmu_systemmsg1, "mmu_systemmsg1"}, {&mmu_sendmsg, "mmu_sendmsg"},
      {&mmu_sendfiles, "mmu_sendfiles"}, {&mmu_senddir, "mmu_senddir"}, {&mmu_viewinfo, "mmu_viewinfo"},
      {&mmu_viewtalkhis, "mmu_viewtalkhis"}, {&mmu_dellastuser, "mmu_dellastuser"},
      {&mmu_delalllastuser, "mmu_delalllastuser"}, {&mmu_shownetinfo, "mmu_shownetinfo"},
      {&mmu_historymanager, "mmu_historymanager"}, {&mmu_downloadlist, "mmu_downloadlist"},
      {&mmu_edisk, "mmu_edisk"}, {&mmu_edisktray, "mmu_edisktray"},
      {&mmu_creategroup, "mmu_creategroup"}, {&mmu_modifygroupname, "mmu_modifygroupname"},
      {&mmu_deletegroup, "mmu_deletegroup"}, {&mmu_removeuser, "mmu_removeuser"},
      {&mmu_club_msg, "mmu_club_msg"}, {&mmu_viewclubhistory, "mmu_viewclubhistory"},
      {&mmu_editclubinfo, "mmu_editclubinfo"}, {&mmu_editclubuser, "mmu_editclubuser"},
      {&mmu_clubmsgshowtype, "mmu_clubmsgshowtype"}, {&mmu_recvflash, "mmu_recvflash"},
      {&mmu_recvnoflash, "mmu_recvnoflash"}, {&mmu_autopop, "mmu_autopop"}, {&mmu_no_recv, "mmu_no_recv"},
      {&mmu_delete_club, "mmu_delete_club"}, {&mmu_club_refresh, "mmu_club_refresh"},
      {&mmu_create_club, "mmu_create_club"}, {&mmu_create_club1, "mmu_create_club1"},
      {&mmu_create_club2, "mmu_create_club2"}, {&mmu_min, "mmu_min"},
      {&mmu_mid, "mmu_mid"}, {&mmu_max, "mmu_max"}, {&mmu_max1, "mmu_max1"}, {&mmu_max2, "mmu_max2"},
      {&mmu_max3, "mmu_max3"}, {&mmu_photo_x1, "mmu_photo_x1"}, {&mmu_selectphoto, "mmu_selectphoto"},
  };
  // Creates each item with the window as its owner and stores it through the row's pointer. From
  // here on the loose members may be used.
  for (const Loose& l : loose) *l.item = loose_item(this, l.name);
  // The tray menu: the main window and the message pop-up window; the status items; the cloud disk,
  // the options, the about box and an announced update; the exit command last.
  ppm_tray->insertAction(tray_status, mmu_tipmsgfrm);
  ppm_tray->addSeparator();
  // These are the loose items made above. Adding an action to a Qt menu does not pass on its
  // ownership, so they still belong to the window and not to the tray menu.
  for (TMenuItem* i : {mmu_edisktray, mmu_option1, mmu_about2, mmu_newversion2}) ppm_tray->addAction(i);
  ppm_tray->addSeparator();
  mmu_xexit = ppm_tray->Add(QStringLiteral("mmu_xexit"), {});
  // "Personal": the user's own information and what answers for the user; "Tools": the commands
  // that reach colleagues or the program's other windows.
  for (TMenuItem* i : {mmu_info, mmu_password, mmu_autoreply, mmu_fastreply, mmu_selectphoto})
    mmu_user->submenu()->addAction(i);
  // Like the personal submenu above, this one only refers to items that the window owns. The order
  // of the list is the order on the screen.
  for (TMenuItem* i : {mmu_broadcast, mmu_broadcastfile, mmu_create_club, mmu_historymanager, mmu_downloadlist,
                       mmu_edisk, mmu_purview, mmu_kvdesk_server, mmu_ontop, mmu_option})
    mmu_tool->submenu()->addAction(i);

  // The rich-text controls' context menu with its items; its no-emoticon item is the window's.
  edit_menu = std::make_unique<Tgui_editmenu>(this);
  // This and the pointers after it are borrowed: the objects belong to edit_menu, so they are
  // valid only as long as that member holds the same menu. Replacing edit_menu would mean taking
  // the pointers again and setting g_editmenu anew.
  ppm_editmenu = edit_menu->ppm_editmenu;
  mmu_undo = edit_menu->mmu_undo;
  mmu_cut = edit_menu->mmu_cut;
  mmu_copy = edit_menu->mmu_copy;
  mmu_pase = edit_menu->mmu_pase;
  mmu_delete = edit_menu->mmu_delete;
  mmu_selectall = edit_menu->mmu_selectall;
  mmu_deleteall = edit_menu->mmu_deleteall;
  mmu_saveas = edit_menu->mmu_saveas;
  mmu_addfavorite = edit_menu->mmu_addfavorite;
  mmu_openasurl = edit_menu->mmu_openasurl;
  mmu_noemotion = edit_menu->mmu_noemotion;
  // Makes the menu known outside the window. The destructor clears the pointer before the menu is
  // destroyed.
  g_editmenu = edit_menu.get();
}

// Events that pass only the sender are assigned through method; those with a button, a position or
// a drawing state use a lambda that captures the window and passes the arguments on. Each event
// property takes one handler, so a later assignment to the same event replaces an earlier one.
void Tfrm_korvu_mainform::bind_handlers() {
  but_login->OnClick = method(this, &Tfrm_korvu_mainform::but_loginClick);
  // Enter in the account or password box signs in, as the sign-in button does in the sign-in view.
  for (TEdit* box : {rve_account, edt_password})
    QObject::connect(box, &QLineEdit::returnPressed, this, [this] {
      // The two boxes exist in every phase, so without the test Enter could start a second sign-in
      // outside the sign-in view. The button is passed as the sender, so the handler sees the same
      // sender as on a click.
      if (phase() == kPhaseSignIn) but_loginClick(but_login);
    });
  mmu_noemotion->OnClick = method(this, &Tfrm_korvu_mainform::mmu_noemotionClick);
  but_loginstate->OnClick = method(this, &Tfrm_korvu_mainform::but_loginstateClick);
  spb_netsetting->OnClick = method(this, &Tfrm_korvu_mainform::spb_netsettingClick);
  spb_regid->OnClick = method(this, &Tfrm_korvu_mainform::spb_regidClick);
  spb_accountlist->OnClick = method(this, &Tfrm_korvu_mainform::spb_accountlistClick);
  spb_mainmenu->OnClick = method(this, &Tfrm_korvu_mainform::spb_mainmenuClick);
  // Bound in addition to OnClick because a mouse-up brings the button and the position, which a
  // click does not.
  spb_mainmenu->OnMouseUp = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    spb_mainmenuMouseUp(s, b, sh, x, y);
  };
  pbx_anipaint->OnPaint = method(this, &Tfrm_korvu_mainform::pbx_anipaintPaint);
  pbx_loginremark->OnPaint = method(this, &Tfrm_korvu_mainform::pbx_loginremarkPaint);
  pbx_mainbg->OnPaint = method(this, &Tfrm_korvu_mainform::pbx_mainbgPaint);
  pbx_mainwebbg->OnPaint = method(this, &Tfrm_korvu_mainform::pbx_mainwebbgPaint);
  // The four tabs run the handlers named after the first one, which can tell them apart by the Tag
  // 0 to 3 of the sender. Only the first tab also gets a double-click handler, after the loop.
  for (TkvPaintBox* tab : {pbx_base_1, pbx_base_2, pbx_base_3, pbx_base_4}) {
    tab->OnPaint = method(this, &Tfrm_korvu_mainform::pbx_base_1Paint);
    tab->OnClick = method(this, &Tfrm_korvu_mainform::pbx_base_1Click);
    tab->OnMouseEnter = method(this, &Tfrm_korvu_mainform::pbx_base_1MouseEnter);
    tab->OnMouseLeave = method(this, &Tfrm_korvu_mainform::pbx_base_1MouseLeave);
    tab->OnMouseDown = [this](TObject* o, TMouseButton b, TShiftState s, int x, int y) { pbx_base_1MouseDown(o, b, s, x, y); };
    tab->OnMouseUp = [this](TObject* o, TMouseButton b, TShiftState s, int x, int y) { pbx_base_1MouseUp(o, b, s, x, y); };
  }
  pbx_base_1->OnDblClick = method(this, &Tfrm_korvu_mainform::pbx_base_1DblClick);
  spb_leftswitch->OnClick = method(this, &Tfrm_korvu_mainform::spb_leftswitchClick);
  spb_broadcast->OnClick = method(this, &Tfrm_korvu_mainform::spb_broadcastClick);
  mmu_showleftpanel->OnClick = method(this, &Tfrm_korvu_mainform::mmu_showleftpanelClick);
  tvw_mainlist->OnMouseMove = [this](TObject* o, TShiftState s, int x, int y) { tvw_mainlistMouseMove(o, s, x, y); };
  tvw_mainlist->OnMouseLeave = method(this, &Tfrm_korvu_mainform::tvw_mainlistMouseLeave);
  lbl_nameinfo->OnMouseUp = [this](TObject* o, TMouseButton b, TShiftState s, int x, int y) { lbl_nameinfoMouseUp(o, b, s, x, y); };
  lbl_nameinfo->OnMouseEnter = method(this, &Tfrm_korvu_mainform::lbl_nameinfoMouseEnter);
  lbl_nameinfo->OnMouseLeave = method(this, &Tfrm_korvu_mainform::lbl_nameinfoMouseLeave);

  // The thirteen timers made in create_components are each given their handler here. A new timer
  // needs a line in both places, or it would tick without effect.
  tmr_getidle_for_changestate->OnTimer = method(this, &Tfrm_korvu_mainform::tmr_getidle_for_changestateTimer);
  tmr_relogon->OnTimer = method(this, &Tfrm_korvu_mainform::tmr_relogonTimer);
  tmr_relogon_pause->OnTimer = method(this, &Tfrm_korvu_mainform::tmr_relogon_pauseTimer);
  tmr_updatetimer->OnTimer = method(this, &Tfrm_korvu_mainform::tmr_updatetimerTimer);
  tmr_update->OnTimer = method(this, &Tfrm_korvu_mainform::tmr_updateTimer);
  tmr_flashicon->OnTimer = method(this, &Tfrm_korvu_mainform::tmr_flashiconTimer);
  tmr_anitimer->OnTimer = method(this, &Tfrm_korvu_mainform::tmr_anitimerTimer);
  tmr_timeouttest->OnTimer = method(this, &Tfrm_korvu_mainform::tmr_timeouttestTimer);
  tmr_trayicon_ani_logon->OnTimer = method(this, &Tfrm_korvu_mainform::tmr_trayicon_ani_logonTimer);
  tmr_hotkey_delay_getmsg->OnTimer = method(this, &Tfrm_korvu_mainform::tmr_hotkey_delay_getmsgTimer);
  tmr_delay_switch_hideform->OnTimer = method(this, &Tfrm_korvu_mainform::tmr_delay_switch_hideformTimer);
  tmr_showcardform->OnTimer = method(this, &Tfrm_korvu_mainform::tmr_showcardformTimer);
  tmr_showphotoform->OnTimer = method(this, &Tfrm_korvu_mainform::tmr_showphotoformTimer);

  // One handler serves these 21 items, seven from each status menu, and the sender's Tag says what
  // was chosen: 0, 2 or 3 for a status, 801 to 804 for a reply. The three away items are left out,
  // since they only open their submenu.
  for (TMenuItem* item : {mmu_x1_online, mmu_x1_away1, mmu_x1_away2, mmu_x1_away3, mmu_x1_away_null, mmu_x1_busy,
                          mmu_x1_hide, mmu_x2_online, mmu_x2_away1, mmu_x2_away2, mmu_x2_away3, mmu_x2_away_null,
                          mmu_x2_busy, mmu_x2_hide, mmu_online, mmu_x3_away1, mmu_x3_away2, mmu_x3_away3,
                          mmu_x3_away_null, mmu_busy, mmu_hide})
    item->OnClick = method(this, &Tfrm_korvu_mainform::mmu_x1_onlineClick);
  // The custom reply of each status menu and the auto-reply command of the personal submenu lead
  // to the same place.
  for (TMenuItem* item : {mmu_x1_away_custom, mmu_x2_away_custom, mmu_away_custom, mmu_autoreply})
    item->OnClick = method(this, &Tfrm_korvu_mainform::mmu_autoreplyClick);
  for (TMenuItem* item : {mmu_online1, mmu_away1, mmu_busy1, mmu_hide1})
    item->OnClick = method(this, &Tfrm_korvu_mainform::mmu_offline1Click);
  mmu_xexit->OnClick = method(this, &Tfrm_korvu_mainform::mmu_xexitClick);
  mmu_xexit1->OnClick = method(this, &Tfrm_korvu_mainform::mmu_xexit1Click);
  mmu_mainform->OnClick = method(this, &Tfrm_korvu_mainform::mmu_mainformClick);
  mmu_logout->OnClick = method(this, &Tfrm_korvu_mainform::mmu_logoutClick);
  mmu_about->OnClick = method(this, &Tfrm_korvu_mainform::mmu_aboutClick);
  mmu_delaccount->OnClick = method(this, &Tfrm_korvu_mainform::mmu_delaccountClick);
  mmu_option->OnClick = method(this, &Tfrm_korvu_mainform::mmu_optionClick);
  mmu_password->OnClick = method(this, &Tfrm_korvu_mainform::mmu_passwordClick);
  mmu_fastreply->OnClick = method(this, &Tfrm_korvu_mainform::mmu_fastreplyClick);
  mmu_korvubbs->OnClick = method(this, &Tfrm_korvu_mainform::mmu_korvubbsClick);

  // The last argument is passed by reference, because the handler answers through it: it sets it
  // to false to keep the tree from drawing the row itself.
  tvw_mainlist->OnCustomDrawItem = [this](TkvTreeView* t, TTreeNode* n, TCustomDrawState s, bool& d) {
    tvw_mainlistCustomDrawItem(t, n, s, d);
  };
  tvw_lastuser->OnCustomDrawItem = [this](TkvTreeView* t, TTreeNode* n, TCustomDrawState s, bool& d) {
    tvw_lastuserCustomDrawItem(t, n, s, d);
  };
  tvw_mainlist->OnClick = method(this, &Tfrm_korvu_mainform::tvw_mainlistClick);
  tvw_mainlist->OnDblClick = method(this, &Tfrm_korvu_mainform::tvw_mainlistDblClick);
  tvw_mainlist->OnMouseDown = [this](TObject* o, TMouseButton b, TShiftState s, int x, int y) {
    tvw_mainlistMouseDown(o, b, s, x, y);
  };
  // The recent list has no click handler. What a single click does for the main list, opening a
  // conversation with unread messages, is done for this list in its mouse-down handler.
  tvw_lastuser->OnDblClick = method(this, &Tfrm_korvu_mainform::tvw_lastuserDblClick);
  tvw_lastuser->OnMouseDown = [this](TObject* o, TMouseButton b, TShiftState s, int x, int y) {
    tvw_lastuserMouseDown(o, b, s, x, y);
  };
  wire_group_tree();
  wire_club_tree();
  wire_commands();
  // Assigned after the wire calls, so these two handlers are the ones that stay, whatever those
  // calls may have put on the items.
  mmu_dellastuser->OnClick = method(this, &Tfrm_korvu_mainform::mmu_dellastuserClick);
  mmu_delalllastuser->OnClick = method(this, &Tfrm_korvu_mainform::mmu_delalllastuserClick);
  // A road test reads the rows as the painters show them.
  tvw_mainlist->TestDescribe = [](const TTreeNode* n) {
    // Without a directory there is nothing to describe and the answer is an empty string.
    // Otherwise the read lock is held while the text is made, as it is when a row is painted.
    if (g_directory == nullptr) return QString();
    Tread_guard g(g_directory->lock);
    return describe_contact_row(n);
  };
}

}  // namespace kv
