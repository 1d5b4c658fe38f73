// Tfrm_korvu_mainform: the client's main window. It is at once the sign-in form (phases 1-4) and
// the contact window (phase 5), the owner of almost every process-wide service of the client and
// the hub through which every worker, dialog and control reports by numbered window message.
//
// This header declares every component, member and operation the window has, one section per
// area in the order of this map; what each one does lives in the file named for its area. In a
// section, what other parts and the tests reach is public and what only the window's own code
// uses is private:
//   main_window_components.cpp  construction: the controls, timers, menus and image lists
//   main_window_life.cpp        creation, services, sign-in milestones, close and clean-up
//   main_window_hub.cpp         the window procedure over the rows the area files give
//                               (main_window_hub.h: the row record, shared row helpers)
//   main_window_view.cpp        layout, texts and view state of each phase
//   main_window_frame.cpp       what is painted over the skinned background
//   main_window_signin.cpp      sign-in and sign-out, remembered accounts, the account menu
//   main_window_timers.cpp      away status, re-sign-in, update notice, hot keys, capture
//   main_window_tray.cpp        the tray icon, its tip and the program's icons
//   main_window_commands.cpp    menus, buttons and list commands
//   main_window_contacts.cpp    the organisation tree, recent contacts, own signature
//   main_window_search.cpp      the search box and its result panel
//   main_window_groups.cpp      the contact-group tree and its menu
//   main_window_clubs.cpp       the club tree and the club dialogs
//   main_window_chat.cpp        the message dispatcher and the chat windows
//   main_window_host.cpp        the host interface of the windows above the kit (IMainHost),
//                               the history and capture windows
//   main_window_edit.cpp        the register of received pictures in the rich-text controls
//   main_window_photos.cpp      hover card, large photo, own photo chooser and upload
//   main_window_drop.cpp        files dropped on the window
//   main_window_account.cpp     sign-up, password change and the other account dialogs
//   main_window_notices.cpp     the notice composer, auto-reply and show-text editors, about box
//   main_window_popups.cpp      the message picture, notice windows and hints
//   main_window_network.cpp     network settings, a colleague's network details, run information
//   main_window_options.cpp     the options dialog
//   main_window_docking.cpp     edge docking
//   main_window_channels.cpp    the channel bar, channel and advert lists, banners, focus window
//   main_window_downloads.cpp   packages of received messages, channel and advert downloads
//   main_window_edisk.cpp       the cloud-disk listing and window
//
// Process-wide services live in one global pointer each; the window creates them in a fixed
// order, every other part only uses them (checking for null), and the window frees them in a
// fixed order when it closes (main_window_services.h says when each is set).
//
// Ownership: the application owns the window (its main form); the window owns its components
// (Qt children), its members and the services. Threads: the user interface thread only; workers
// reach it by PostMessage / SendMessage with Handle().
#pragma once
#include <QIcon>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/forms.h"
#include "client/platform/test_control.h"
#include "client/shell/package_downloads.h"
#include "client/shell/recv_objects.h"
#include "client/skin/main_host.h"
#include "client/skin/menus.h"
#include "client/skin/skinparent.h"
#include "client/skin/treeview.h"

namespace kv {

class Tfun_trayicon;
class Tgui_editmenu;
class Tgui_avatar;
class LocalChannelServer;
struct tag_db_message;
struct tag_http_task;
struct tag_file_data;
struct tag_user_data;
struct tag_dept_data;
struct tag_ui_clubdata;
struct tag_direct_request;
struct tag_file_offer;
struct tag_notice_record;

// Unowned objects the window only refers to.
class Tfun_bugreport;
class Tad_gui_textlink;
class Tgui_photoview;
class Tgui_draw_mainform_personal;
class Tfun_droptarget;
class Tgui_fastreply_pool_menu;
class Tdbg_runtimer;
class Tgui_channel_butpool;
class Tfrm_korvu_hint_form;
struct tag_channel_button;
struct tag_channel_info;

// Main-window phases (the settings object's phase field).
enum : uint32_t {
  kPhaseSignIn = 1,
  kPhaseSigningIn = 2,
  kPhaseFailure = 3,
  kPhaseNotice = 4,
  kPhaseContacts = 5,
  kPhaseReapply = 0xFFFFFFFF,  // show_phase: lay the current phase out again
};

// Sent with a time-out by a session thread to the main window: (club id, 0); the result is the
// handle of the club's open chat window, 0 when none is open.
inline constexpr TMessageOf<2258, uint32_t> KVM_CLUB_WINDOW_QUERY;

// The lists of the left panel (switch_left_list).
enum : int32_t { kPanelContacts = 0, kPanelCommon = 1, kPanelClubs = 2, kPanelRecent = 3 };

// The dialogs and windows that rows forward messages to; each is a window of a later area that
// keeps itself in a global of its own. dialog_window answers its handle while it is open.
enum class MainDialog {
  kClubSearch,          // club search form
  kPasswordChange,      // password-change form
  kNetworkInformation,  // a colleague's network details
  kCloudDisk,           // the cloud-disk window
  kClubInformation,     // the club information form (club_dialog_for)
  kClubMembers,         // the club member editor (club_dialog_for)
  kGroupEditor,         // the contact-group editor
  kPhotoPicker,         // the own-photo chooser
  kMessagePopup,        // the incoming-message pop-up
  kInformationCard,     // the user information card of a user (information_card_for)
  kSignUp,              // the account sign-up dialog
};

// A row of the search panel: "name - account ( department )", or "name - account" when the
// user's first department is unknown; at most kSearchRowChars characters, never ending inside a
// character.
inline constexpr size_t kSearchRowChars = 127;
// The local channel the main window listens on (one per user: the user's runtime folder).
inline constexpr const char* kMainChannelName = "Tfrm_korvu_mainform";
std::u16string search_row_text(const tag_user_data& u, const tag_dept_data* dept);
// The text colour of the search box (grey while it shows the prompt or has lost the focus).
TColor search_text_colour(const TEdit* box);

class Tfrm_korvu_mainform : public TFormSkinParent, public TestFactSource {
 public:
  explicit Tfrm_korvu_mainform(QWidget* owner = nullptr);
  ~Tfrm_korvu_mainform() override;

  // ---- types the areas below share --------------------------------------------------------------
  // What the multi-party window starts with: a department's, club's or group's members.
  struct MultipartyTarget {
    enum Kind { kNone, kDept, kClub, kGroup } kind = kNone;
    uint32_t id = 0;
  };
  // Plays a sound file without waiting (the dispatcher's sounds end here); false when the file
  // is no playable WAVE file. The client's sound output by default; tests put a recorder here.
  using SoundPlayer = std::function<bool(const std::string& path)>;
  using HistoryOpener = std::function<void(QWidget* owner, uint32_t uid, uint32_t cid, int view)>;
  using CaptureOpener = std::function<void(HWND owner)>;
  // How a dropped path goes to the conversation window: through the server (the file-transfer
  // flag of the login reply), directly, or as a folder.
  enum class DropSend { kRelayed, kDirect, kFolder };

 private:
  struct HubRow;

  // ---- construction (main_window_components.cpp) ------------------------------------------------
  // The published controls, timers, image lists, pop-up menus and menu items, under the names
  // their handlers use; they are made and bound once, by the constructor.
 public:
  // Sign-in view.
  TEdit* rve_account = nullptr;
  TEdit* edt_password = nullptr;
  TSpeedButton* spb_accountlist = nullptr;
  TCheckBox* gui_checkbox_pswd = nullptr;
  TCheckBox* gui_checkbox_auto = nullptr;
  TkvFlatButton* but_login = nullptr;
  TkvFlatButton* but_loginstate = nullptr;
  TkvPaintBox* pbx_loginremark = nullptr;
  TPanel* pnl_anipaint = nullptr;
  TkvPaintBox* pbx_anipaint = nullptr;
  TSpeedButton* spb_netsetting = nullptr;
  TSpeedButton* spb_regid = nullptr;
  // Contact view.
  TPanel* pnl_immain = nullptr;
  TPanel* pnl_imbrowser = nullptr;
  TkvPaintBox* pbx_mainbg = nullptr;
  TkvPaintBox* pbx_mainwebbg = nullptr;
  TkvPaintBox* pbx_base_1 = nullptr;
  TkvPaintBox* pbx_base_2 = nullptr;
  TkvPaintBox* pbx_base_3 = nullptr;
  TkvPaintBox* pbx_base_4 = nullptr;
  TkvTreeView* tvw_mainlist = nullptr;
  TkvTreeView* tvw_clublist = nullptr;
  TkvTreeView* tvw_lastuser = nullptr;
  TkvTreeView* tvw_commonlist = nullptr;
  TkvTreeView* tvw_searchlist = nullptr;
  TPanel* pnl_searchbg = nullptr;
  TkvPaintBox* pbx_searchbg = nullptr;
  TEdit* edt_search = nullptr;
  TSpeedButton* spt_cancelsearch = nullptr;
  TLabel* lbl_nameinfo = nullptr;
  TkvPaintBox* pbx_stateinfo = nullptr;
  TkvPaintBox* pbx_showinfo = nullptr;
  TSpeedButton* spb_mainmenu = nullptr;
  TSpeedButton* spb_leftswitch = nullptr;
  TSpeedButton* spb_broadcast = nullptr;
  TSpeedButton* spb_setting = nullptr;
  TSpeedButton* spb_history = nullptr;
  TSpeedButton* spb_runinfo = nullptr;
  TSpeedButton* spb_findclub = nullptr;

  // Timers (all disabled at creation).
  TTimer* tmr_getidle_for_changestate = nullptr;  // 1000 ms, away after idle time
  TTimer* tmr_relogon = nullptr;                  // 10000 ms, automatic re-sign-in
  TTimer* tmr_relogon_pause = nullptr;            // 300 ms, the re-sign-in's pause before it starts
  TTimer* tmr_updatetimer = nullptr;              // 1000 ms (100 while an update is announced)
  TTimer* tmr_update = nullptr;                   // 1000 ms
  TTimer* tmr_flashicon = nullptr;                // 300 ms, tray flashing
  TTimer* tmr_anitimer = nullptr;                 // 120 ms, sign-in animation
  TTimer* tmr_timeouttest = nullptr;              // 1000 ms, sign-in time-out
  TTimer* tmr_trayicon_ani_logon = nullptr;       // 100 ms, tray animation while signing in
  TTimer* tmr_hotkey_delay_getmsg = nullptr;      // 50 ms
  TTimer* tmr_delay_switch_hideform = nullptr;    // 2500 ms
  TTimer* tmr_showcardform = nullptr;             // 300 ms
  TTimer* tmr_showphotoform = nullptr;            // 600 ms

  // Image lists.
  TImageList* igl_menuimage = nullptr;
  TImageList* igl_userstateicon = nullptr;
  TImageList* igl_depticon = nullptr;
  TImageList* igl_big_phone = nullptr;
  TImageList* igl_small_phone = nullptr;
  TImageList* img_trayicon_anilist = nullptr;

  // Pop-up menus.
  TkvPopupMenu* ppm_mainmenu = nullptr;
  TkvPopupMenu* ppm_tray = nullptr;
  TkvPopupMenu* ppm_state = nullptr;
  TkvPopupMenu* ppm_statelist = nullptr;
  TkvPopupMenu* ppm_statelist1 = nullptr;
  TkvPopupMenu* ppm_accountlist = nullptr;
  TkvPopupMenu* ppm_broadcast = nullptr;
  TkvPopupMenu* ppm_club = nullptr;
  TkvPopupMenu* ppm_club2 = nullptr;
  TkvPopupMenu* ppm_editmenu = nullptr;
  TkvPopupMenu* ppm_fastreply = nullptr;
  TkvPopupMenu* ppm_group = nullptr;
  TkvPopupMenu* ppm_ie = nullptr;
  TkvPopupMenu* ppm_listbox_dept_caption = nullptr;
  TkvPopupMenu* ppm_listbox_user_caption = nullptr;
  TkvPopupMenu* ppm_photomenu = nullptr;

  // Menu items. The status items of the three status menus (Tag = status, 801-804 away with a
  // reply, 805 custom reply) and every command item, by the name their handlers use.
  TMenuItem *mmu_x1_online = nullptr, *mmu_x1_away = nullptr, *mmu_x1_away1 = nullptr, *mmu_x1_away2 = nullptr,
            *mmu_x1_away3 = nullptr, *mmu_x1_away_null = nullptr, *mmu_x1_away_custom = nullptr,
            *mmu_x1_busy = nullptr, *mmu_x1_hide = nullptr;
  TMenuItem *mmu_x2_online = nullptr, *mmu_x2_away = nullptr, *mmu_x2_away1 = nullptr, *mmu_x2_away2 = nullptr,
            *mmu_x2_away3 = nullptr, *mmu_x2_away_null = nullptr, *mmu_x2_away_custom = nullptr,
            *mmu_x2_busy = nullptr, *mmu_x2_hide = nullptr;
  TMenuItem *mmu_online = nullptr, *mmu_away = nullptr, *mmu_x3_away1 = nullptr, *mmu_x3_away2 = nullptr,
            *mmu_x3_away3 = nullptr, *mmu_x3_away_null = nullptr, *mmu_away_custom = nullptr, *mmu_busy = nullptr,
            *mmu_hide = nullptr;
  TMenuItem *mmu_online1 = nullptr, *mmu_away1 = nullptr, *mmu_busy1 = nullptr, *mmu_hide1 = nullptr;
  TMenuItem *mmu_ie_goback = nullptr, *mmu_ie_forward = nullptr, *mmu_ie_stop = nullptr, *mmu_ie_refresh = nullptr;
  TMenuItem *mmu_mainform = nullptr, *mmu_xexit = nullptr, *mmu_xexit1 = nullptr, *mmu_logout = nullptr;
  TMenuItem *mmu_tool = nullptr, *mmu_user = nullptr, *mmu_info = nullptr, *mmu_info1 = nullptr,
            *mmu_info_x1 = nullptr, *mmu_about = nullptr, *mmu_about2 = nullptr, *mmu_korvubbs = nullptr;
  TMenuItem *mmu_option = nullptr, *mmu_option1 = nullptr, *mmu_password = nullptr, *mmu_autoreply = nullptr,
            *mmu_fastreply = nullptr, *mmu_openfastreplyform = nullptr, *mmu_purview = nullptr;
  TMenuItem *mmu_skinmanager = nullptr, *mmu_selectlanguage = nullptr, *mmu_ontop = nullptr,
            *mmu_kvdesk_server = nullptr, *mmu_newversion1 = nullptr, *mmu_newversion2 = nullptr;
  TMenuItem *mmu_delaccount = nullptr, *mmu_tipmsgfrm = nullptr, *mmu_msgtip_form = nullptr,
            *mmu_showfocus = nullptr, *mmu_showfocus2 = nullptr, *mmu_showleftpanel = nullptr;
  TMenuItem *mmu_onlyline = nullptr, *mmu_onlyline1 = nullptr, *mmu_onlyline2 = nullptr,
            *mmu_display_showinfo = nullptr, *mmu_display_info2 = nullptr, *mmu_showremark = nullptr,
            *mmu_showname = nullptr, *mmu_nametype = nullptr;
  TMenuItem *mmu_icontype = nullptr, *mmu_icontypecircle = nullptr, *mmu_icontypesquare = nullptr,
            *mmu_iconsmall = nullptr, *mmu_showcommlist = nullptr, *mmu_addcommonlist = nullptr,
            *mmu_msgline1 = nullptr;
  TMenuItem *mmu_broadcast = nullptr, *mmu_broadcast1 = nullptr, *mmu_broadcast2 = nullptr,
            *mmu_broadcastfile = nullptr, *mmu_broadcastfile1 = nullptr, *mmu_broadcastfile2 = nullptr;
  TMenuItem *mmu_sendbroadcast = nullptr, *mmu_filebroadcast = nullptr, *mmu_filebroadcast1 = nullptr,
            *mmu_sendsystemmsg = nullptr, *mmu_systemmsg = nullptr, *mmu_systemmsg1 = nullptr;
  TMenuItem *mmu_sendmsg = nullptr, *mmu_sendfiles = nullptr, *mmu_senddir = nullptr, *mmu_viewinfo = nullptr,
            *mmu_viewtalkhis = nullptr, *mmu_dellastuser = nullptr, *mmu_delalllastuser = nullptr,
            *mmu_shownetinfo = nullptr;
  TMenuItem *mmu_historymanager = nullptr, *mmu_downloadlist = nullptr, *mmu_edisk = nullptr,
            *mmu_edisktray = nullptr, *mmu_noemotion = nullptr;
  TMenuItem *mmu_creategroup = nullptr, *mmu_modifygroupname = nullptr, *mmu_deletegroup = nullptr,
            *mmu_removeuser = nullptr;
  TMenuItem *mmu_club_msg = nullptr, *mmu_viewclubhistory = nullptr, *mmu_editclubinfo = nullptr,
            *mmu_editclubuser = nullptr, *mmu_clubmsgshowtype = nullptr, *mmu_recvflash = nullptr,
            *mmu_recvnoflash = nullptr, *mmu_autopop = nullptr, *mmu_no_recv = nullptr,
            *mmu_delete_club = nullptr, *mmu_club_refresh = nullptr, *mmu_create_club = nullptr,
            *mmu_create_club1 = nullptr, *mmu_create_club2 = nullptr;
  TMenuItem *mmu_undo = nullptr, *mmu_cut = nullptr, *mmu_copy = nullptr, *mmu_pase = nullptr,
            *mmu_delete = nullptr, *mmu_selectall = nullptr, *mmu_deleteall = nullptr, *mmu_saveas = nullptr,
            *mmu_addfavorite = nullptr, *mmu_openasurl = nullptr;
  TMenuItem *mmu_min = nullptr, *mmu_mid = nullptr, *mmu_max = nullptr, *mmu_max1 = nullptr, *mmu_max2 = nullptr,
            *mmu_max3 = nullptr, *mmu_photo_x1 = nullptr, *mmu_selectphoto = nullptr;
  TMenuItem *N1 = nullptr, *N38 = nullptr, *N39 = nullptr;  // separators of the main menu
  TMenuItem* N34 = nullptr;                                 // the contact menu's separator before the network details
 private:
  void create_components();
  void create_menus();
  void bind_handlers();

  // ---- life (main_window_life.cpp) --------------------------------------------------------------
  // Creation, the process-wide services in their fixed order, the sign-in milestones, the close
  // query and close, and the one place where every service is freed (each step traced).
 public:
  void FormCreate(TObject* Sender) override;
  void FormShow(TObject* Sender) override;
  // The controls follow the window's size (a drag on its border, maximised, restored).
  void FormResize(TObject* Sender) override;
  void FormCloseQuery(TObject* Sender, bool& CanClose) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void load_skin(const char16_t* name);
  void create_session_services();
  void but_loginClick(TObject* Sender);
  void build_signed_in_view();
  void create_advert_folders();
  // Where a downloaded client update is kept (the per-user folder; the program folder stays as it is).
  static std::string update_file_path();
  void mmu_xexitClick(TObject* Sender);
  // The creation and clean-up steps in the order they ran ("+name" created, "-name" freed).
  const std::vector<std::string>& life_trace() const { return life_trace_; }
  // The program path the window starts from (a seam for tests; default: the running program).
  static void set_program_path_for_test(const std::u16string& path);
  uint8_t quit_requested = 0;  // the exit command asked to quit: the close query quits, not hides
  uint8_t was_online = 0;      // the client has been online in this process
  Tfun_bugreport* crash_reporter = nullptr;

 protected:
  // Notes a step of the window's life; from the close on each step is also a lap of run_timer.
  void trace(const std::string& step);

 private:
  void clear_members();
  // The application's hover hint: shown in the client's hint window; an empty text closes it.
  void on_application_hint(const QString& hint);
  void create_services();
  void load_resources();
  void load_language(const char16_t* name);
  void make_language_menu();
  void make_skin_menu();
  void make_drop_target();
  void apply_skin();
  void start_sign_in();
  void free_services();
  void on_signed_in(uint32_t own_uid);  // 2128
  void on_dept_list_ready();            // 2136
  void on_online();                     // 2134
  void open_local_store();
  void load_user_state();
  void prepare_signed_in_view();
  void finish_online();
  void start_transfer_listener();
  void apply_options();
  // Library loaders: program folder + "bin/lib<name>.so"; a failure shows its text once.
  void load_kvview();
  void load_kvremote();
  void release_kvremote();  // stops and frees the remote-desktop client and the loader
  void load_kvweb();
  void load_zlib();
  void load_kvvoice();
  void load_kvlane();
  // The library file a loader binds, and the text shown when it does not load.
  static std::string library_file(std::string_view name);
  static QString library_error_text(std::string_view name);
  // Shows the window in front (the tray and the tray menu do this where no docking object exists).
  void show_main_window();
  void hide_main_window();
  void trim_working_set();
  void check_first_run();
  // The emoticon sets of the signed-in user (g_emotions_pool), made anew at each sign-in.
  void load_emoticon_sets();
  void mmu_xexit1Click(TObject* Sender);
  void mmu_exitClick(TObject* Sender);
  void mmu_mainformClick(TObject* Sender);
  void main_tree_window_proc(TMessage& m);
  void release_at_destruction();
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void life_rows(std::vector<HubRow>& rows);
  void row_end_session(TMessage& m);
  void row_signed_in_query(TMessage& m);
  void row_quit(TMessage& m);
  void row_show_main(TMessage& m);
  void row_query_end_session(TMessage& m);
  void* remote_desk = nullptr;  // object of the remote-desktop library
  Tdbg_runtimer* run_timer = nullptr;
  TWndMethod main_tree_old_proc;  // tvw_mainlist's procedure before main_tree_window_proc
  std::vector<std::string> life_trace_;
  std::unique_ptr<LocalChannelServer> local_channel_;
  bool shown_by_create_ = false;

  // ---- the hub (main_window_hub.cpp) ------------------------------------------------------------
  // The window procedure over the rows the area files give (main_window_hub.h), and what
  // several areas post or send through it.
 public:
  void WndProc(TMessage& Message) override;

 private:
  static const std::vector<HubRow>& hub_rows();
  const HubRow* find_row(UINT msg) const;
  // A message that ends the session (frees the windows, transfer nodes and records of the session),
  // which waits for every dialog's loop to return (client/platform/services.h, nested loops).
  bool ends_session(const TMessage& m) const;
  // Set by the close step: the services are freed, and the rows handle no message any more.
  bool close_step_done_ = false;

  // ---- layout and view state (main_window_view.cpp) ---------------------------------------------
  // Where every control goes in each phase, the texts and title, the view options, the saved
  // tree and chat-window state, the flashing tray icon and the left panel's lists.
 public:
  void switch_left_list(int32_t n);
  void layout_controls();
  void load_logo();
  // Where the logo the server gives is kept (the per-user folder; the program folder stays as it is).
  static std::string downloaded_logo_path();
  void restore_signin_bounds();
  void start_tray_flash(uint32_t uid, uint32_t kind);
  void tmr_anitimerTimer(TObject* Sender);
  bool left_panel_visible = false;
  int32_t panel_top = 123;
  bool flashing = false;

 private:
  void change_language(const char16_t* name);
  void change_skin(const char16_t* name);
  // The contact view's list background ("color_mainlistbgcolr") on pnl_imbrowser.
  void apply_list_background();
  void init_controls();
  void apply_language();
  void reload_language();
  void apply_menu_texts();
  void update_title();
  void layout_contact_view();
  void compute_contact_panel();
  void place_text_banner();
  void download_logo();
  void apply_view_options();
  // treeinfo.ini of the signed-in user's folder; empty before a user is signed in.
  static std::string tree_state_path();
  void save_tree_state();
  void restore_tree_state();
  void save_chat_geometry(int kind);
  void load_chat_geometry(int kind);
  void load_all_chat_geometry();
  void tmr_flashiconTimer(TObject* Sender);
  void pbx_anipaintPaint(TObject* Sender);
  void pbx_loginremarkPaint(TObject* Sender);
  void lbl_nameinfoMouseEnter(TObject* Sender);
  void lbl_nameinfoMouseLeave(TObject* Sender);
  void set_item_text(TMenuItem* item, const char* text_key);
  void show_personal_labels(bool show);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void view_rows(std::vector<HubRow>& rows);
  void row_language(TMessage& m);
  void row_skin(TMessage& m);
  void row_min_max(TMessage& m);
  int32_t left_list = kPanelContacts;
  int32_t panel_height = 0;
  bool flash_phase = false;
  QString flash_hint;

  // ---- frame (main_window_frame.cpp) ------------------------------------------------------------
  // What is painted over the skinned background, the caption's hit test, the contact panel's
  // tabs and the hover card's and enlarged photo's timers.
 public:
  void load_own_photo();
  void mmu_showleftpanelClick(TObject* Sender);
  void mmu_offline1Click(TObject* Sender);
  // The face a tab shows (0 normal, 1 hover, 2 pressed).
  int tab_state(const TkvPaintBox* tab) const;
  // Where the hover card of a contact shows: left of the window (or at its right edge when that
  // would leave the screen), level with the contact's row.
  static QPoint card_position(const QRect& window, int card_width, int panel_top, int node_top, bool channel_panel);
  Tgui_draw_mainform_personal* personal() const { return personal_painter.get(); }
  bool hit_test_client(int x, int y) override;
  void on_minimize() override;
  void request_photo_view(uint32_t uid, HWND window);
  void cancel_photo_view();
  void leave_contact_hover();
  void pbx_base_1MouseEnter(TObject* Sender);
  void pbx_base_1MouseLeave(TObject* Sender);
  void pbx_base_1MouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void pbx_base_1MouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void pbx_base_1Click(TObject* Sender);
  void pbx_base_1DblClick(TObject* Sender);
  void spb_leftswitchClick(TObject* Sender);
  void tvw_mainlistMouseMove(TObject* Sender, TShiftState Shift, int X, int Y);
  void tvw_mainlistMouseLeave(TObject* Sender);
  void set_left_panel(bool visible);
  void tmr_trayicon_ani_logonTimer(TObject* Sender);
  void tmr_hotkey_delay_getmsgTimer(TObject* Sender);
  uint32_t current_tab = 0;
  uint32_t signin_status = 0;
  std::unique_ptr<TBitmap> logo_bitmap;
  TRect account_frame, password_frame;  // the sign-in boxes' frames (place_edit_frames)
 private:
  void on_skin_paint(TkvPaintBox* box) override;
  void place_edit_frames();
  void paint_tab(TkvPaintBox* tab);
  void set_tab_state(TObject* sender, int state);
  void on_icon_click(TObject* sender) override;
  void pbx_base_1Paint(TObject* Sender);
  void pbx_mainbgPaint(TObject* Sender);
  void pbx_mainwebbgPaint(TObject* Sender);
  void spb_mainmenuClick(TObject* Sender);
  // The right button on the main-menu button opens the main menu as the left one does.
  void spb_mainmenuMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void lbl_nameinfoMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void spb_broadcastClick(TObject* Sender);
  void spb_accountlistClick(TObject* Sender);
  void but_loginstateClick(TObject* Sender);
  void tmr_delay_switch_hideformTimer(TObject* Sender);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void frame_rows(std::vector<HubRow>& rows);
  void row_erase_background(TMessage& m);
  void row_theme_changed(TMessage& m);
  bool all_expanded = false;
  uint32_t tray_frame = 0;
  int tab_states_[4] = {0, 0, 0, 0};  // face of each tab: 0 normal, 1 hover, 2 pressed
  std::unique_ptr<Tgui_draw_mainform_personal> personal_painter;
  // Skin images kept by apply_skin (borrowed from the skin table).
  HDC title_button_dc = nullptr;
  HDC form_base_dc = nullptr;
  HDC login_edit_dc = nullptr;

  // ---- sign-in and sign-out (main_window_signin.cpp) --------------------------------------------
  // The phase switch, the remembered accounts and the account menu, the account and password
  // boxes, the connection's start, the own status and its menus, going offline and sign-out.
 public:
  void show_phase(uint32_t phase, bool keep_size);
  uint32_t phase() const;
  void set_account_box(const std::u16string& account);
  void start_connection();
  void fill_saved_password();
  void mmu_x1_onlineClick(TObject* Sender);
  // Command 15 (own status): 96 bytes, every byte not named zero.
  static std::vector<uint8_t> make_status_packet(uint32_t own_uid, uint16_t status, uint16_t listen_port, bool sign_in);
  void go_offline();
  void mmu_logoutClick(TObject* Sender);
  void tmr_timeouttestTimer(TObject* Sender);
  void apply_sign_in_status();
  uint8_t login_refused = 0;      // a refusal or sign-out: a lost connection shows no error
  int32_t last_status_sent = -1;  // command 15's last status and sign-in flag (diagnostics)
  int32_t last_status_sign_in = -1;
  uint32_t signin_ticks = 0;
  uint32_t animation_frame = 0;
  int32_t current_page = 0;

 private:
  void notify_signed_in_forms();
  void show_login_error(const char* text_key);
  void report_login_result(uint32_t code);
  // The account and password boxes take at most this many characters.
  static constexpr int kSignInBoxLimit = 200;
  bool read_account_box(std::u16string& out);
  bool read_credentials(std::string& account, std::string& password);
  bool has_server_address();
  // The digest a sign-in sends: a typed password's MD5 (32 lower-case hex digits), or the
  // remembered digest the box was given, as it is.
  static std::string sign_in_digest(const std::string& password, bool box_holds_digest);
  void load_account_menu();
  void make_account_list();
  // The remembered accounts' file: users/userlist.ini of the per-user folder.
  static std::string userlist_path();
  void reload_accounts();
  void on_account_item(TObject* Sender);
  void password_box_proc(TMessage& m);
  void change_status(TMenuItem* item, bool refresh_own_node, bool sign_in_flag);
  void send_status(uint32_t status, bool sign_in_flag);
  void show_status_text(uint32_t status);
  void sync_away_items(TMenuItem* item);
  void save_sequence_counter();
  void clear_session();
  void stop_session();
  void close_registry_form();
  void stop_signin_animation();
  void set_offline_menus();
  void enable_session_menus(bool on);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void signin_rows(std::vector<HubRow>& rows);
  void row_login_accepted(TMessage& m);
  void row_login_refused(TMessage& m);
  void row_switch_to_kernel(TMessage& m);
  void row_online(TMessage& m);
  void row_attach_result(TMessage& m);
  void row_connect_failed(TMessage& m);
  void row_connection_lost(TMessage& m);
  void row_work_done(TMessage& m);
  void row_work_failed(TMessage& m);
  void row_accounts_changed(TMessage& m);
  uint8_t account_guard = 0;  // the window itself writes the account and password boxes
  uint32_t pending_status = 0;
  uint8_t text_access = 0;  // the window itself reads or writes the account or password box
  uint8_t saved_passwords_allowed = 1;
  uint8_t password_is_digest = 0;  // the password box holds a remembered digest (any change clears it)
  std::string phase_trail;         // the phases shown, "1,2,5" (the last 64 entries; diagnostics)
  TWndMethod password_box_old_proc;
  uint8_t shown_once = 0;
  TColor remark_color = 0;  // the colour of pbx_loginremark's text (blue, red or green by phase)

  // ---- timers and hot keys (main_window_timers.cpp) ---------------------------------------------
  // The away status after idle time, the automatic re-sign-in, an announced update, the
  // message and capture hot keys.
 public:
  void set_away_timer();
  void tmr_getidle_for_changestateTimer(TObject* Sender);
  void tmr_relogonTimer(TObject* Sender);
  void tmr_updateTimer(TObject* Sender);
  // RegisterHotKey modifiers of a hot-key value (second byte: 1 Shift, 2 Ctrl, 4 Alt).
  static uint32_t hot_key_modifiers(uint32_t value);
  void register_hot_keys();
  void open_capture_form();
  void start_capture();
  static CaptureOpener& capture_opener();
  // The window in front (the capture hot key looks at its class).
  virtual QWidget* foreground_window();
  uint32_t relogon_count = 0;  // attempts of the automatic re-sign-in
  std::string update_text;     // the update instruction of 2170 (at most 2047 bytes)
  uint8_t away_active = 0;

 private:
  void start_update();  // 2123 with 0
  int32_t idle_seconds();
  void tmr_relogon_pauseTimer(TObject* Sender);
  void tmr_updatetimerTimer(TObject* Sender);
  void on_hot_key(TMessage& m);
  // The update download window for the target file; false while that window cannot be opened.
  virtual bool open_update_download(const std::string& target);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void timer_rows(std::vector<HubRow>& rows);
  void row_newer_client(TMessage& m);
  void row_update_downloaded(TMessage& m);
  void row_hot_key(TMessage& m);
  uint32_t update_step = 0;
  uint32_t away_threshold = 0;
  uint16_t status_before_away = 0;

  // ---- tray (main_window_tray.cpp) --------------------------------------------------------------
  // The tray icon of the own status, its tip, clicks and flashing; the program's icons; what a
  // road test reads beside the controls.
 public:
  QString make_tray_tip(uint32_t status) const;
  // What a road test reads beside the controls: phase, own status, flags, tray icon, remark text.
  QJsonObject test_facts() const override;
  uint32_t pending_sender = 0;  // the conversation the tray flashes for: its user
  uint16_t pending_kind = 0;    // and its kind
 private:
  void update_tray_icon(bool add);
  void show_status_tray_icon(uint32_t status, const QString& tip);
  void show_flash_tray_icon(int icon_number, const QString& tip);
  // The program's icon "X_ICO_TRAY<n>" (0-4 by status, 10-14 animation); null icon when missing.
  static QIcon program_icon(int number);
  // The first time the window goes into the tray, a balloon at the tray icon says where it went
  // (once for the user: [tray] told of users/setting.ini).
  void tell_hidden_in_tray();
  // Where the desktop has no notification area the window minimises instead; the first time a
  // notice (not modal) says so and how to end the program (once: [tray] told_minimised).
  void tell_minimised_without_tray();
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void tray_rows(std::vector<HubRow>& rows);
  void row_create(TMessage& m);
  void row_sys_command(TMessage& m);
  void row_tray(TMessage& m);
  void row_taskbar_created(TMessage& m);
  std::unique_ptr<Tfun_trayicon> tray_icon;
  uint32_t taskbar_created_msg = 0;  // the registered "TaskbarCreated" number
  bool told_hidden_in_tray_ = false;
  bool told_minimised_without_tray_ = false;

  // ---- commands (main_window_commands.cpp) ------------------------------------------------------
  // The menus, buttons and list commands: each opens a dialog or a conversation, switches a
  // display option or acts on the selected contact.
 public:
  void open_club_form();
  // The conversation with a user: none for the own user (the own card opens instead), for a
  // user not listed or of a department hidden from the signed-in user (a message says so).
  HWND open_message_form(uint32_t uid, QWidget* parent = nullptr);
  // The multi-party window (right 11, or 12 for its file page) with the target the current list
  // page selects; none without the right.
  HWND open_multiparty_form(bool add_selected, QWidget* parent, bool file_page);
  void open_information_card(uint32_t uid);
  void open_own_information();
  // Where the incoming-message pop-up shows for a saved place: (0, 0) counts as none (screen
  // width - 100, 100); a place beyond the screen's width or height moves 200 in from that edge.
  static QPoint message_popup_position(int left, int top, const RECT& screen);
  void on_photo_mouse_down(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void run_virus_check(const std::u16string& path);
  void delete_folder_files(const std::string& folder);
  void mmu_aboutClick(TObject* Sender);
  void mmu_optionClick(TObject* Sender);
  void mmu_passwordClick(TObject* Sender);
  void mmu_ediskClick(TObject* Sender);
  void mmu_sendsystemmsgClick(TObject* Sender);
  void mmu_selectallClick(TObject* Sender);
  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  // Every left click of the program in the signed-in view: one outside the search box and its
  // list closes the search panel.
  void application_message(QWidget* target, bool& handled);
  void gui_checkbox_autoClick(TObject* Sender);
  void show_system_notice(tag_notice_record* notice);  // takes the record
  // The server address in an installer's file name, "any_prefix_HOST_PORT.ext": a host of more
  // than 5 characters with a dot and a port of 1-65534; false otherwise.
  static bool parse_server_address(std::string_view program_path, std::string& host, int& port);
  virtual void chat_send_path(HWND chat, const std::u16string& path, DropSend how);
  // A request of this window to the server through the client's one sender (packet_sender.h),
  // kept as the last request for the diagnostics when it went out; the bytes sent, 0 when none.
  uint32_t send_to_server(const std::vector<uint8_t>& packet);

 private:
  HWND find_information_card(uint32_t uid);
  void show_file_offer(tag_file_offer* offer);   // takes the record
  void show_file_notice(tag_file_data* record);  // takes the record
  void show_message_popup(bool show);
  void popup_photo_menu();
  void set_photo_menu_mode(bool reduced);
  void on_photo_click(TObject* Sender);
  void mmu_autoreplyClick(TObject* Sender);
  void mmu_purviewClick(TObject* Sender);
  void mmu_infoClick(TObject* Sender);
  void mmu_info1Click(TObject* Sender);
  void mmu_ontopClick(TObject* Sender);
  void mmu_korvubbsClick(TObject* Sender);
  void mmu_newversion1Click(TObject* Sender);
  void mmu_tipmsgfrmClick(TObject* Sender);
  void mmu_showfocusClick(TObject* Sender);
  void mmu_onlylineClick(TObject* Sender);
  void mmu_display_showinfoClick(TObject* Sender);
  void mmu_showremarkClick(TObject* Sender);
  void mmu_shownameClick(TObject* Sender);
  void mmu_icontypesquareClick(TObject* Sender);
  void mmu_sendmsgClick(TObject* Sender);
  void mmu_sendfilesClick(TObject* Sender);
  void mmu_senddirClick(TObject* Sender);
  void mmu_viewinfoClick(TObject* Sender);
  void mmu_viewtalkhisClick(TObject* Sender);
  void mmu_shownetinfoClick(TObject* Sender);
  void mmu_historymanagerClick(TObject* Sender);
  void mmu_downloadlistClick(TObject* Sender);
  void mmu_broadcastClick(TObject* Sender);
  void mmu_broadcastfileClick(TObject* Sender);
  void mmu_sendbroadcastClick(TObject* Sender);
  void mmu_filebroadcastClick(TObject* Sender);
  void mmu_delaccountClick(TObject* Sender);
  void mmu_selectphotoClick(TObject* Sender);
  void mmu_kvdesk_serverClick(TObject* Sender);
  void mmu_gonowClick(TObject* Sender);
  void mmu_gonowbackClick(TObject* Sender);
  void mmu_ie_gobackClick(TObject* Sender);
  void mmu_ie_forwardClick(TObject* Sender);
  void mmu_ie_stopClick(TObject* Sender);
  void mmu_ie_refreshClick(TObject* Sender);
  void install_click_filter();
  void pbx_showinfoDblClick(TObject* Sender);
  void ppm_listbox_user_captionPopup(TObject* Sender);
  void ppm_listbox_dept_captionPopup(TObject* Sender);
  void rve_accountExit(TObject* Sender);
  void rve_accountChange(TObject* Sender);
  void wire_commands();  // the command menus' layout and handlers (construction)
  void chat_send_files(HWND chat, bool folder);
  void show_rights_form();
  void show_club_creation_form();
  void show_delaccount_form(const QString& account);
  void start_remote_desktop(uint32_t value);
  void update_delaccount_item();
  void import_server_address();
  void open_all_unread();
  // A colleague's offer (2238) and a file a colleague left on the server (2064/2065): the chat
  // window with that colleague opens, and the colleague's transfer window gets a receiving node
  // and comes to the front. Nothing for a user not in the list. They take the record.
  void open_file_offer(std::unique_ptr<tag_file_offer> offer);
  void open_offline_offer(std::unique_ptr<tag_file_data> record);
  void update_icon_type_checks();
  void spb_netsettingClick(TObject* Sender);
  void spb_runinfoClick(TObject* Sender);
  void browser_panel_proc(TMessage& m);
  void spb_settingClick(TObject* Sender);
  void spb_historyClick(TObject* Sender);
  void spb_findclubClick(TObject* Sender);
  void spb_regidClick(TObject* Sender);
  void tvw_commonlistDblClick(TObject* Sender);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void command_rows(std::vector<HubRow>& rows);
  void row_state_menu(TMessage& m);
  std::vector<uint8_t> last_request;  // the last request of a command of this window (diagnostics)
  uint32_t requests_sent = 0;
  TWndMethod browser_panel_old_proc;  // pnl_imbrowser's procedure before browser_panel_proc

  // ---- contacts (main_window_contacts.cpp) ------------------------------------------------------
  // The organisation tree and the recent contacts: filling, order, presence, live changes of
  // users and departments, the own signature and the photo checks of a department.
 public:
  void on_user_state_change(uint32_t uid, uint32_t terminal_kind, uint32_t transition);
  // Command 16 (own signature): 668 bytes, zero-filled, the text cut on a character boundary.
  static std::vector<uint8_t> make_signature_packet(uint32_t own_uid, std::u16string_view text, uint16_t status);
  void show_status_line();
  void sort_tree(TkvTreeView* tree);
  static int compare_users(const tag_user_data* a, const tag_user_data* b);
  void show_common_list_parts();
  void mmu_dellastuserClick(TObject* Sender);
  void mmu_delalllastuserClick(TObject* Sender);
  void fill_dept_tree(TkvTreeView* tree, uint32_t dept_filter);
  void refresh_user_nodes(uint32_t uid);
  void add_recent_contact(uint32_t uid);
  void load_recent_contacts();
  // Runs `apply`, which may replace the organisation (and free the records of users and
  // departments it no longer names), and binds both trees to the records again: the recent
  // contacts by user id (a user gone loses its row), the contact tree filled anew with the
  // departments that were expanded expanded again.
  void reload_organisation(const std::function<void()>& apply);
  TTreeNode* find_user_node(uint32_t uid);
  TTreeNode* find_dept_node(uint32_t did);
  TTreeNode* find_recent_node(uint32_t uid);
  std::string recent_file() const;
  std::map<uint32_t, TTreeNode*> dept_node_map;
  std::map<uint32_t, TTreeNode*> main_dept_node_map;
  TTreeNode* hovered_contact = nullptr;
  std::vector<TTreeNode*> tail_nodes;
  uint32_t recent_counter = 0;
  // Presence changes (1038) since the last presence pass: the users whose rows are refreshed, and
  // whether a pass (2102, posted once) is on its way. A storm of changes costs one pass per drain
  // of the hub, not one refresh, tray update and count per change.
  std::vector<uint32_t> presence_dirty;
  // State changes handed to the open chat windows (every one, whether a window took it or not).
  uint32_t state_changes_relayed = 0;
  bool presence_pass_posted = false;

 private:
  // The presence pass: the marked users' rows refreshed once each, the tray icon and its tip
  // (with the online count), the order requested from the refresh throttle, the trees repainted.
  void presence_pass();
  void on_user_status_result(uint32_t uid, uint32_t result);
  void on_permissions_changed();
  void show_own_signature(const std::u16string& text);
  void set_status_menu_images();
  static int compare_contact_nodes(TTreeNode* a, TTreeNode* b);
  void set_tree_item_heights();
  void load_auto_reply_captions();
  void set_auto_reply_caption(TMenuItem* item, int n);
  void refresh_user_photo(UINT msg, uint32_t uid);
  void clear_contact_tree();
  // refresh_user_nodes for many users (the presence pass), without the repaint.
  void refresh_users_nodes(const std::vector<uint32_t>& uids);
  void save_recent_contacts();
  void on_user_added(tag_user_data* user);
  void on_user_deleted(uint32_t uid);
  void add_dept_node(tag_dept_data* dept);
  void add_user_node(tag_user_data* user);
  void move_user_node(uint32_t uid, bool add_again);
  // Re-points a department's user rows at its members in their sorted order (only when the
  // department is marked dirty and has two members or more).
  void rebind_dept_members(TTreeNode* node);
  // Hands the members whose photo is stale to the photo update worker, once per department.
  void check_dept_photos(tag_dept_data* dept);
  // True when the user was already in the recent list.
  bool add_recent_node(tag_user_data* user);
  void trim_recent_contacts(int n);
  void sort_recent_contacts();
  // The recent list's limit (per-user option normal/lbl_lastusercount, 20 by default).
  int recent_limit() const;
  // Gives a contact-tree node its row height for the current avatar style.
  void set_node_height(TTreeNode* node);
  void tvw_lastuserCustomDrawItem(TkvTreeView* Sender, TTreeNode* Node, TCustomDrawState State, bool& DefaultDraw);
  void tvw_mainlistMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void tvw_lastuserMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void tvw_mainlistCustomDrawItem(TkvTreeView* Sender, TTreeNode* Node, TCustomDrawState State, bool& DefaultDraw);
  void tvw_mainlistClick(TObject* Sender);
  void tvw_mainlistDblClick(TObject* Sender);
  void tvw_lastuserDblClick(TObject* Sender);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void contact_rows(std::vector<HubRow>& rows);
  void row_refresh_contacts(TMessage& m);
  void row_order_applied(TMessage& m);
  void row_user_added(TMessage& m);
  void row_dept_changed(TMessage& m);
  void row_dept_removed(TMessage& m);
  void row_dept_renamed(TMessage& m);
  void row_user_removed(TMessage& m);
  void row_user_moved(TMessage& m);
  void row_user_state(TMessage& m);
  void row_signature(TMessage& m);
  void row_status_result(TMessage& m);
  void row_chat_sent(TMessage& m);
  void row_rights_changed(TMessage& m);
  void row_view_information(TMessage& m);
  void row_repaint_contacts(TMessage& m);
  void row_sort_contacts(TMessage& m);
  void row_profile(TMessage& m);
  void row_user_texts(TMessage& m);
  void row_own_name_texts(TMessage& m);
  void row_own_texts(TMessage& m);

  // ---- search (main_window_search.cpp) ----------------------------------------------------------
  // The search box of the contact view and its panel of results.
 public:
  // The contact the contact commands act on: the selected search row (the search is reset), else
  // the selected user of the contact tree or of the recent contacts, whichever shows; null when none.
  tag_user_data* selected_user();
  void cancel_search();

 private:
  void close_search_panel();
  void set_search_prompt(bool show);
  void edt_searchChange(TObject* Sender);
  void search_edit_proc(TMessage& m);
  void edt_searchClick(TObject* Sender);
  void tvw_searchlistClick(TObject* Sender);
  void tvw_searchlistMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void tvw_searchlistCustomDrawItem(TkvTreeView* Sender, TTreeNode* Node, TCustomDrawState State, bool& DefaultDraw);
  void wire_search_box();  // the search box's handlers and window procedure (construction)
  void pbx_searchbgPaint(TObject* Sender);
  void spt_cancelsearchClick(TObject* Sender);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void search_rows(std::vector<HubRow>& rows);
  void row_activate(TMessage& m);
  TWndMethod search_edit_old_proc;  // edt_search's procedure before search_edit_proc
  bool search_box_clicked = false;  // the box was entered by a click (keeps the prompt otherwise)

  // ---- contact groups (main_window_groups.cpp) --------------------------------------------------
  // The contact-group tree, its menu and the requests that change a group.
 public:
  void tvw_commonlistMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void fill_group_tree();
  void clear_group_tree();
  void remove_group_node(uint32_t gid);
  void on_group_member_removed(bool ok, uint32_t uid);
  void mmu_creategroupClick(TObject* Sender);
  void mmu_modifygroupnameClick(TObject* Sender);
  void mmu_deletegroupClick(TObject* Sender);
  void mmu_removeuserClick(TObject* Sender);

 private:
  void mmu_showcommlistClick(TObject* Sender);
  void mmu_addcommonlistClick(TObject* Sender);
  void draw_group_node(TCanvas* c, TkvTreeView* tree, TTreeNode* node, int state);
  void tvw_commonlistCustomDrawItem(TkvTreeView* Sender, TTreeNode* Node, TCustomDrawState State, bool& DefaultDraw);
  void wire_group_tree();
  void fill_add_to_group_menu();
  void add_to_group_click(TObject* Sender);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void group_rows(std::vector<HubRow>& rows);
  void row_groups_loaded(TMessage& m);
  void row_group_changed(TMessage& m);
  void row_group_deleted(TMessage& m);
  void row_group_member_added(TMessage& m);
  void row_group_member_removed(TMessage& m);

  // ---- clubs (main_window_clubs.cpp) ------------------------------------------------------------
  // The club tree, its menus, the club requests and the per-club announcement mode.
 public:
  void fill_club_tree();
  void remove_club(uint32_t cid);
  void tvw_clublistClick(TObject* Sender);
  void ppm_club2Popup(TObject* Sender);
  void tvw_clublistDblClick(TObject* Sender);
  void ppm_clubPopup(TObject* Sender);
  void mmu_delete_clubClick(TObject* Sender);
  void mmu_editclubinfoClick(TObject* Sender);
  void mmu_editclubuserClick(TObject* Sender);
  void mmu_viewclubhistoryClick(TObject* Sender);
  void mmu_club_refreshClick(TObject* Sender);
  void mmu_no_recvClick(TObject* Sender);

 private:
  void on_club_notice(TMessage& m);
  void open_club_conversation(uint32_t cid);
  void open_club_node();
  tag_ui_clubdata* selected_club() const;  // the record of a selected level-1 node
  void draw_club_item(TCanvas* c, TkvTreeView* tree, TTreeNode* node, int mode);
  void tvw_clublistCustomDrawItem(TkvTreeView* Sender, TTreeNode* Node, TCustomDrawState State, bool& DefaultDraw);
  void tvw_clublistMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void wire_club_tree();
  void mmu_club_msgClick(TObject* Sender);
  void mmu_create_clubClick(TObject* Sender);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void club_rows(std::vector<HubRow>& rows);
  void row_clubs_changed(TMessage& m);
  void row_club_search(TMessage& m);
  void row_club_member_gone(TMessage& m);
  void row_club_window_query(TMessage& m);
  void row_club_notice(TMessage& m);
  void row_repaint_clubs(TMessage& m);
  void row_club_refused(TMessage& m);

  // ---- chat windows (main_window_chat.cpp) ------------------------------------------------------
  // The message dispatcher the window owns and the operations that open, find and close chat
  // windows; the dispatcher's sounds.
 public:
  // The chat windows: a user's with its unread messages poured in, the
  // multi-party one, a club's, every conversation with unread messages (how many opened).
  virtual HWND open_user_chat(uint32_t uid);
  virtual HWND open_multiparty_chat(const MultipartyTarget& target, bool file_page);
  virtual void open_club_window(uint32_t cid);
  virtual int open_all_unread_chats();
  // Makes the message dispatcher once (after sign-in).
  void create_message_dispatcher();
  // The file sound (event 2) through the message dispatcher's sound settings.
  void play_file_sound();
  static SoundPlayer& sound_player();
  void show_history_form(uint32_t uid, int view);
  static HistoryOpener& history_opener();
  void show_history_form_club(uint32_t cid);
  // The chat window of a user (kind 0), a club (1) or the multi-party one (2).
  virtual HWND chat_window_of(uint32_t id, uint32_t kind);
  // The dispatcher's delivery of a received record (the caller keeps the record).
  virtual void dispatch_message(tag_db_message& record, bool from_offline_batch, bool suppress_auto_reply);
  // The dispatcher opens the conversation the tray flashes for; true when it opened one.
  virtual bool open_pending_conversation(uint32_t sender, uint16_t kind, bool* one_to_one);

 private:
  // The incoming-message worker's batch of stored messages: message pop-ups are off from the
  // first record to the last and then as they were (batches may overlap; the outermost counts).
  void begin_offline_batch();
  void end_offline_batch();
  void post_to_chat_windows(bool post, UINT msg, WPARAM wparam, LPARAM lparam);
  void open_from_tooltip(uint32_t uid, uint32_t kind);
  bool close_chat_windows();
  std::vector<HWND> windows_showing_user(uint32_t uid);
  // Ends every chat window's transfers at once (before the listener that serves them goes).
  void end_chat_transfers();
  // Every chat window (registered with id 1).
  virtual std::vector<HWND> chat_windows();
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void chat_rows(std::vector<HubRow>& rows);
  void row_peer_notice(TMessage& m);
  void row_document(TMessage& m);
  void row_message_live(TMessage& m);
  void row_message_stored(TMessage& m);
  void row_fast_reply(TMessage& m);
  void row_fast_replies_changed(TMessage& m);
  void row_tooltip_click(TMessage& m);
  void row_chat_broadcast(TMessage& m);
  void row_file_offer(TMessage& m);
  void row_direct_request(TMessage& m);
  void row_clipboard_file(TMessage& m);
  void row_stored_end(TMessage& m);
  void row_relayed_packet(TMessage& m);
  void row_offer_answer(TMessage& m);
  void row_offer_cancelled(TMessage& m);
  void row_offer_finished(TMessage& m);
  void row_file_notice(TMessage& m);
  void row_lane_refusal(TMessage& m);
  void row_voice(TMessage& m);
  int offline_batches = 0;
  bool popups_before_batch = false;

  // ---- host (main_window_host.cpp) --------------------------------------------------------------
  // The host interface of the windows above the kit (IMainHost), the history and capture
  // windows.
 public:
  // The history window on a user or club in one of the views of show_history_form (5: the club).
  // A test installs an opener (owner, user id, club id, view) to see it.
  void open_history_window(uint32_t uid, uint32_t cid, int view);

 private:
  // Starts a capture that answers the owner in reply mode 1 (a posted copy of the path), or brings
  // forward the one capture window there is. A test installs an opener (owner) to see it.
  void open_capture_window(HWND owner);
  // The host the windows above the kit reach this window through, installed while it lives.
  void install_main_host();
  void remove_main_host();
  std::unique_ptr<IMainHost> main_host_;

  // ---- rich-text controls (main_window_edit.cpp) ------------------------------------------------
  // The register of pictures received in messages, the edit menu's favourite emoticons and
  // the quick replies.
 public:
  void load_fast_replies();
  // The received pictures (recv_objects): find by tag (number + 10000), add under the node's own
  // number (a taken number keeps its entry), clear with the counter; next_recv_number counts on.
  void clear_recv_objects();
  bool add_recv_object(std::unique_ptr<tag_recv_object_node> node);
  const tag_recv_object_node* find_recv_object(uint32_t tag);
  uint32_t next_recv_number();
  // Copies a picture into the user's favourite emoticons (the edit menu's command).
  void add_favorite_emoticon(const std::u16string& file);
  // The quick-reply menu's items (rebuilt by load_fast_replies).
  std::unique_ptr<Tgui_fastreply_pool_menu> fastreply_pool;
  // The context menu of the rich-text controls (g_editmenu while the window lives); its items are
  // ppm_editmenu and mmu_undo .. mmu_noemotion above.
  std::unique_ptr<Tgui_editmenu> edit_menu;
  Trecv_objects recv_objects;  // the pictures received in messages, by number
 private:
  void mmu_noemotionClick(TObject* Sender);
  void mmu_fastreplyClick(TObject* Sender);
  void show_fast_reply_form();

  // ---- photos (main_window_photos.cpp) ----------------------------------------------------------
  // The hover card, the large photo, the own photo chooser and upload, downloaded photos.
 public:
  void on_photo_check(uint32_t uid, uint32_t result, bool on_screen_only);
  void install_downloaded_photo(uint32_t uid);
  // The large photo pop-up beside the anchor window, when the file exists.
  void show_picture_form(uint32_t uid, const std::string& path, bool place_right, HWND anchor);
  // Closes an open upload window and opens one that uploads the file under the target name and
  // tells the owner window 2107 (finished) or 2108 (cancelled).
  void show_upload_progress(HWND owner, const std::string& file, const std::string& target);
  void show_photo_chooser_form();
  void tmr_showcardformTimer(TObject* Sender);
  Tgui_photoview* photo_view = nullptr;

 private:
  void refresh_avatar_style();
  bool set_own_photo();  // the photo chooser's file (2107)
  // Installs the picture as the own photo (id.png) with its 64 x 64 copy (id + "s.png") in the
  // signed-in user's photo folder; false when the file is missing or no picture.
  bool set_own_photo(const std::u16string& file);
  void tmr_showphotoformTimer(TObject* Sender);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void photo_rows(std::vector<HubRow>& rows);
  void row_photo_clicked(TMessage& m);
  void row_own_photo_chosen(TMessage& m);
  void row_photo_uploaded(TMessage& m);
  void row_photo_checked(TMessage& m);
  void row_photo_hover(TMessage& m);
  uint32_t photo_request_uid = 0;
  HWND photo_request_window = 0;
  uint32_t photo_value = 0;

  // ---- file drop (main_window_drop.cpp) ---------------------------------------------------------
  // Files dropped on the window: a picture on the own photo, files and folders on a contact.
 public:
  void on_drag_over(int screen_x, int screen_y);
  void on_drop(const QStringList& files, int x, int y);
  void on_drag_leave();
  Tfun_droptarget* drop_target = nullptr;
  // The drag in progress: the contact under the pointer (0 none) and whether it passed the own photo.
  uint32_t drop_target_uid = 0;
  bool drop_on_photo = false;
  // Where the last picture dropped on the own photo was stored (the photo upload takes it).
  std::u16string dropped_photo_path;

 private:
  void drop_photo(const QStringList& files);
  void drop_files_on_contact(const QStringList& files);
  // A conversation window restored when minimised and brought to the front.
  static void bring_forward(HWND chat);

  // ---- account dialogs (main_window_account.cpp) ------------------------------------------------
  // Sign-up, password change, the contact-group editor, the club dialogs and the profile cards,
  // and the handles the rows forward the server's answers to.
 public:
  HWND information_card_of(uint32_t uid);
  void show_password_form();
  // The club dialogs (virtual: a test's window notes the call instead of opening them).
  virtual void show_club_search_form();
  virtual void show_club_information_form(uint32_t cid);
  virtual void show_club_member_form(uint32_t cid);
  // The verify dialog of a waiting join request or answer (kinds 5 to 7).
  void show_join_dialog(const tag_db_message& record);
  virtual HWND dialog_window(MainDialog which);
  // The open account dialog of that kind (password change, group editor, sign-up), else 0.
  HWND account_dialog(MainDialog which);
  // The club information form or member editor while it shows that club.
  virtual HWND club_dialog_for(MainDialog which, uint32_t cid);
  // The kernel let `uid` into `cid`: an owner's verify dialog waiting for it sends its answer.
  void club_member_in(uint32_t cid, uint32_t uid);

 private:
  void show_information_form(uint32_t uid);
  void show_group_editor(uint32_t gid);  // 0: a new group
  void show_signup_form();
  // Hands a group answer (2156 / 2157: ok, group id) to the open group editor.
  void forward_group_reply(TMessage& m);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void account_rows(std::vector<HubRow>& rows);
  void row_password_result(TMessage& m);
  void row_signup_account(TMessage& m);

  // ---- notices (main_window_notices.cpp) --------------------------------------------------------
  // The notice composer, the auto-reply and show-text editors, the about box.
 private:
  void show_notice_composer(uint32_t did);
  void show_about_form();
  void show_autoreply_form();
  void show_showtext_form(const std::u16string& text);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void notice_rows(std::vector<HubRow>& rows);
  void row_autoreply_changed(TMessage& m);
  void row_notice(TMessage& m);

  // ---- pop-ups (main_window_popups.cpp) ---------------------------------------------------------
  // The message picture, notice windows and the application's hover hints.
 public:
  void show_message_popup_form(const QPoint& at);
  void hide_message_popup_form();

 private:
  // Sends the widgets' hover hints to on_application_hint in place of Qt's tool tips (once).
  void install_hint_filter();
  void show_notice_window(const tag_notice_record& notice);
  uint8_t hints_enabled = 1;
  QObject* hint_filter_ = nullptr;

  // ---- network dialogs (main_window_network.cpp) ------------------------------------------------
  // Network settings, a colleague's network details, the run information.
 public:
  void show_netinfo_form(uint32_t uid);

 private:
  void show_runinfo_form();
  void show_netsetting_form();
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void network_rows(std::vector<HubRow>& rows);
  void row_open_netsetting(TMessage& m);
  void row_netinfo_reply(TMessage& m);

  // ---- options (main_window_options.cpp) --------------------------------------------------------
  // The options dialog, one at a time.
 public:
  void show_option_form(int page);

 private:
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void option_rows(std::vector<HubRow>& rows);
  void row_options_applied(TMessage& m);

  // ---- edge docking (main_window_docking.cpp) ---------------------------------------------------
  // The window's side of the edge docking: moves and stay on top.
 protected:
  // A move of the window: the edge docking catches and snaps it.
  void moveEvent(QMoveEvent* e) override;

 private:
  void set_docking_on_top(bool on);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void docking_rows(std::vector<HubRow>& rows);
  void row_window_pos(TMessage& m);

  // ---- channels and adverts (main_window_channels.cpp) ------------------------------------------
  // The channel bar, the channel and advert lists, the text banner and the focus window.
 public:
  void reset_adverts();
  // The advert lists read again; the text banner shows its next advert.
  void reload_text_adverts();
  // The channel address with its first "%1" and "%2" replaced by the percent-encoded account and
  // web password (the address itself is never used as a format).
  static std::string make_channel_url(std::string_view url, std::string_view account_utf8,
                                      std::string_view web_password);
  void add_default_channels();
  void on_download_done(uint32_t kind, uint32_t sub_kind, const std::u16string& local_path, uint32_t id);
  Tad_gui_textlink* text_banner = nullptr;
  void* active_channel = nullptr;  // web-view object of the open web channel
  Tgui_channel_butpool* channel_bar = nullptr;

 private:
  void open_channel(tag_channel_button* button);
  void toggle_channel_state(tag_channel_button* button);
  // The channel bar at the left of the contact view (shown with the left panel in phase 5).
  void place_channel_bar();
  // A channel's address, with the account and the web key filled in when the channel asks.
  std::string channel_address(const tag_channel_info& info);
  void reload_image_adverts();
  // Unpacks an advert package into the per-user folder's misc/<folder>; false when nothing came out.
  bool unpack_package(const std::u16string& package, const char* folder);
  void close_focus_advert();
  // The slot of the main window's text banner.
  static constexpr uint32_t kMainWindowAdSlot = 1001;
  void prepare_focus_advert();
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void channel_rows(std::vector<HubRow>& rows);
  void row_ad_focus_reply(TMessage& m);
  void row_ad_settings(TMessage& m);
  void row_channel_open(TMessage& m);
  void row_channel_toggle(TMessage& m);
  void row_channels_changed(TMessage& m);
  void row_text_ads(TMessage& m);
  void row_image_ads(TMessage& m);
  void row_ad_channels(TMessage& m);
  void row_ads_failed(TMessage& m);
  int32_t channel_width_saved = 0;

  // ---- downloads (main_window_downloads.cpp) ----------------------------------------------------
  // Custom-object packages of received messages, the channel and advert packages.
 public:
  void download_advert_package(uint32_t kind);
  // Hands a download to the HTTP download queue (its folder made first); false when there is none.
  virtual bool queue_download(std::optional<tag_download_job> job);
  void download_channel_package();

 private:
  void fetch_object_package(TMessage& m);  // 2075 and 2076: frees the package name copy
  void register_channel_views();
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void download_rows(std::vector<HubRow>& rows);
  void row_ad_notice(TMessage& m);
  void row_upload_done(TMessage& m);
  void row_upload_failed(TMessage& m);
  void row_download_done(TMessage& m);
  void row_download_failed(TMessage& m);

  // ---- cloud disk (main_window_edisk.cpp) -------------------------------------------------------
  // The cloud-disk listing after sign-in, its cache and the change notices.
 private:
  void download_cloud_index();
  void show_cloud_disk_form();
  void remove_cloud_cache();
  // Empties the cloud-disk cache (going offline, signing out) and has an open cloud-disk window
  // drop what it shows of it first, as the window keeps pointers into the cache.
  void clear_cloud_cache();
  // The cloud-disk listing downloaded (kind 13): parsed into the cache, the service told.
  void on_cloud_listing(const std::u16string& local_path);
  // Rows of the hub (main_window_hub.h) and their handlers.
  static void edisk_rows(std::vector<HubRow>& rows);
  void row_edisk_notice(TMessage& m);
  void row_web_request(TMessage& m);
  std::u16string cloud_listing_name_;  // the file name of the last listing asked for
};

// The running client's main window (null while none exists).
extern Tfrm_korvu_mainform* g_mainform;

}  // namespace kv
