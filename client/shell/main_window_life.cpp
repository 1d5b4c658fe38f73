// The main window's life: the creation step, the services it creates (at start and at the first
// sign-in) in their fixed order, the sign-in milestones, the close query and close, and the one
// place where every service is freed. Each step names itself in life_trace(): "+Name" when it
// made the service, "-Name" when it freed it, and "(absent)" after the name when the step found
// none (no settings object to make the account list from; at the clean-up, a service of a
// sign-in that never happened).
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPointer>

#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include "client/conversation/chat/emotions_pool.h"
#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/message_form.h"
#include "client/conversation/chat/skin_painter.h"
#include "client/conversation/chat/toolbars.h"
#include "client/conversation/rich/emotions.h"
#include "client/conversation/rich/rhv_edit.h"
#include "client/conversation/rich/rhv_view.h"
#include "client/conversation/voice/dll_kvvoice.h"
#include "client/foundation/autoreply.h"
#include "client/foundation/config_file.h"
#include "client/foundation/dll_kvview.h"
#include "client/foundation/dll_zlib.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/gui/drop_target.h"
#include "client/foundation/gui/first_run_dialog.h"
#include "client/foundation/gui/language_menu.h"
#include "client/foundation/gui/skin_menu.h"
#include "client/foundation/langres.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/run_charset.h"
#include "client/foundation/secret_store.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/about_form.h"
#include "client/people/photo_form.h"
#include "client/people/selectphoto_form.h"
#include "client/people/showedit_form.h"
#include "client/platform/local_channel.h"
#include "client/platform/picture_read.h"
#include "client/platform/services.h"
#include "client/session/broadcast_list.h"
#include "client/session/bug_report.h"
#include "client/session/custom_objects.h"
#include "client/session/directory.h"
#include "client/session/msg_transceiver.h"
#include "client/session/packet_sender.h"
#include "client/session/photo_download.h"
#include "client/session/photo_update.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/shell/account_list.h"
#include "client/shell/ad_focus_form.h"
#include "client/shell/channels.h"
#include "client/shell/delaccount_form.h"
#include "client/shell/gdiplus.h"
#include "client/shell/hide_form.h"
#include "client/shell/hint_form.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/main_window_services.h"
#include "client/shell/personal_panel.h"
#include "client/shell/refresh_queue.h"
#include "client/shell/tooltip_form.h"
#include "client/shell/trayicon.h"
#include "client/skin/ad_banners.h"
#include "client/skin/adverts.h"
#include "client/skin/avatar_cache.h"
#include "client/skin/photoview.h"
#include "client/skin/skinres.h"
#include "client/store/imdb.h"
#include "client/transfer/core/dll_kvweb.h"
#include "client/transfer/core/edisk_http.h"
#include "client/transfer/core/edisk_list.h"
#include "client/transfer/core/file_stores.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/edisk_form.h"
#include "client/transfer/edisk_transfer.h"
#include "client/transfer/file_list.h"
#include "client/transfer/http_upload_queue.h"
#include "client/transfer/kvdesk_loader.h"
#include "client/transfer/kvlane_loader.h"
#include "client/transfer/simpledownloadform.h"
#include "client/transfer/tcp_server.h"
#include "client/transfer/upload_progress_form.h"
#include "framework/packet.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {

using hub::text_of;

Tgui_gdiplus* g_gdiplus = nullptr;
Tfun_hide_form* g_hide_form = nullptr;
Tfun_accountlist* g_accountlist = nullptr;
Tgui_skin_pool_menu* g_skin_pool_menu = nullptr;
Tgui_refreshqueue* g_refreshqueue = nullptr;
Tnet_edisk_queue* g_edisk_queue = nullptr;
Thttp_Cloudsdisk* g_edisk_parser = nullptr;
Tgui_avatarcache* g_avatarcache = nullptr;
Ttcp_windows* g_tcp_windows = nullptr;

namespace {

// The open chat window of a club, asked of the main window from any thread (0: none, or the main
// window did not answer within a second).
HWND club_window_of(HWND main, uint32_t cid) {
  LRESULT window = 0;
  if (!KVM_CLUB_WINDOW_QUERY.send_timeout(main, cid, TNoArg{}, 1000, &window)) return 0;
  return static_cast<HWND>(window);
}

std::u16string& program_path_override() {
  static std::u16string path;
  return path;
}

std::u16string program_path() {
  if (!program_path_override().empty()) return program_path_override();
  const QString p = QCoreApplication::instance() != nullptr ? QCoreApplication::applicationFilePath() : QString();
  return std::u16string(reinterpret_cast<const char16_t*>(p.utf16()), static_cast<size_t>(p.size()));
}

std::string program_folder_utf8() {
  std::u16string out;
  if (g_commoncc != nullptr) g_commoncc->get_app_path(out, nullptr, false);
  return to_system_path(out);
}

std::string appdata_folder_utf8() {
  std::u16string out;
  if (g_commoncc != nullptr) g_commoncc->get_appdata_path(out, u"");
  std::string s = to_system_path(out);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}


template <class T>
void delete_global(T*& global) {
  static_assert(sizeof(T) > 0, "a service is deleted only where its class is complete");
  delete global;
  global = nullptr;
}

// True while g_dll_kvview is the binder the window made (and so frees).
bool& kvview_binder_made() {
  static bool made = false;
  return made;
}

}  // namespace

void Tfrm_korvu_mainform::set_program_path_for_test(const std::u16string& path) { program_path_override() = path; }

std::string Tfrm_korvu_mainform::library_file(std::string_view name) {
  return library_path(program_folder_utf8(), name);
}

QString Tfrm_korvu_mainform::library_error_text(std::string_view name) {
  return QString::fromStdString(base_name(library_file(name))) + QStringLiteral(" Load Error!");
}

std::string Tfrm_korvu_mainform::update_file_path() { return Tfrm_simpledownloadform::default_target(g_run_base); }

// ---- construction ----------------------------------------------------------------------------

void Tfrm_korvu_mainform::clear_members() {
  // The services of an earlier window are gone with it; a new window starts from nothing.
  quit_requested = 0;
  login_refused = 0;
  relogon_count = 0;
  hints_enabled = 1;
  was_online = 0;
  crash_reporter = nullptr;
  text_banner = nullptr;
  photo_view = nullptr;
  drop_target = nullptr;
  remote_desk = nullptr;
  run_timer = nullptr;
  channel_width_saved = 0;
  active_channel = nullptr;
  account_guard = 0;
  update_step = 0;
  pending_sender = pending_kind = 0;
  left_list = kPanelContacts;
}

void Tfrm_korvu_mainform::on_application_hint(const QString& hint) {
  if (!hints_enabled) return;
  if (hint.isEmpty()) {
    if (g_hint_form != nullptr) g_hint_form->show_hint(QString());
    return;
  }
  if (g_hint_form == nullptr) g_hint_form = create_form<Tfrm_korvu_hint_form>();
  g_hint_form->show_hint(hint);
}

// ---- FormCreate ---------------------------------------------------------------------------------

void Tfrm_korvu_mainform::FormCreate(TObject*) {
  install_hint_filter();
  // The common helpers from the program path.
  g_commoncc = new Tfun_commoncc(program_path());
  trace("+Tfun_commoncc");
  // No maximise box; the program has no task-bar entry of its own.
  pbx_max->Visible = false;
  layout_caption();
  setWindowFlag(Qt::Tool, true);
  // Picture conversion, the window services and the settings object.
  delete_global(g_gdiplus);
  g_gdiplus = new Tgui_gdiplus();
  trace("+Tgui_gdiplus");
  g_vclcommon = new Tfun_vclcommon();
  trace("+Tfun_vclcommon");
  g_run_base = new Trun_base(program_folder_utf8(), appdata_folder_utf8());
  // A picture is taken only when it decodes: a damaged file behind a good header is not. A
  // format this machine has no reader for is judged by its signature, as before.
  // A picture past the picture bound, or cut short, is damaged too, and is never decoded whole.
  g_run_base->picture_readable = [signature = g_run_base->picture_readable](const std::string& path) {
    const QString file = QString::fromStdString(path);
    if (!read_picture_file(file).isNull()) return true;
    // Judged by its signature only when no reader here knows the format at all.
    return QImageReader::imageFormat(file).isEmpty() && signature && signature(path);
  };
  trace("+Trun_base");
  // The login logo: the one the server gave lies in the per-user folder, which the settings
  // object knows, so the logo is loaded once it exists.
  load_logo();
  create_services();
  // Controls, skin, configuration store, accounts, texts, phase 1.
  init_controls();
  apply_skin();
  g_optiondata = new Tfun_optiondata(program_folder_utf8(), appdata_folder_utf8());
  trace("+Tfun_optiondata");
  reload_accounts();
  apply_language();
  g_run_base->main_phase = kPhaseSignIn;
  show_phase(kPhaseSignIn, false);
  import_server_address();
  // Automatic sign-in only with somewhere to sign in to; otherwise the window shows itself.
  bool auto_started = false;
  restore_signin_bounds();
  if (gui_checkbox_auto->Checked && g_netsetting != nullptr) {
    const tag_server_addr_info* info = g_netsetting->get_server_info();
    if (info->serveraddr[0] != '\0' || info->cached_addr[0] != '\0') {
      but_loginClick(but_login);
      auto_started = true;
    }
  }
  if (!auto_started) {
    shown_by_create_ = true;
    Show();
  }
  OutputDebugString(QStringLiteral("&&&&& StartTime 3 : %1 【进入_OnShow1】\r\n").arg(get_tick_count()));
  update_tray_icon(true);
  // Each away-reply item knows its menu (1 main menu, 2 tray menu, 3 status button menu).
  for (TMenuItem* i : {mmu_x1_away1, mmu_x1_away2, mmu_x1_away3, mmu_x1_away_null}) i->setProperty("menu_mark", 1);
  for (TMenuItem* i : {mmu_x2_away1, mmu_x2_away2, mmu_x2_away3, mmu_x2_away_null}) i->setProperty("menu_mark", 2);
  for (TMenuItem* i : {mmu_x3_away1, mmu_x3_away2, mmu_x3_away3, mmu_x3_away_null}) i->setProperty("menu_mark", 3);
  trim_working_set();
  check_first_run();
  for (TkvTreeView* t : {tvw_commonlist, tvw_clublist, tvw_searchlist}) t->ItemHeight = 26;
  // Any wheel turn over the contact tree scrolls one line.
  main_tree_old_proc = tvw_mainlist->WindowProc;
  tvw_mainlist->WindowProc = [this](TMessage& m) { main_tree_window_proc(m); };
  // Other programs of the user reach the window through the local channel, under its own numbers.
  local_channel_ = std::make_unique<LocalChannelServer>();
  if (!local_channel_->start(kMainChannelName, Handle(), {KVM_QUIT, KVM_SIGNED_IN_QUERY, KVM_SHOW_MAIN}))
    log_error("main window: the local channel is not listening (another instance holds it?)");
}

void Tfrm_korvu_mainform::main_tree_window_proc(TMessage& m) {
  if (m.Msg == WM_MOUSEWHEEL) {
    const auto delta = static_cast<int16_t>(HIWORD(m.WParam));
    tvw_mainlist->Perform(WM_VSCROLL, delta < 1 ? SB_LINEDOWN : SB_LINEUP, 0);
    return;
  }
  if (main_tree_old_proc) main_tree_old_proc(m);
}

// ---- services ----------------------------------------------------------------------------------

void Tfrm_korvu_mainform::create_services() {
  all_expanded = false;
  channel_width_saved = 0;
  load_resources();
  // Libraries.
  load_zlib();
  load_kvview();
  load_kvvoice();
  // Connection settings, session, protocol object.
  // The proxy password lives in the user's secret store, as the remembered digests do.
  const std::string appdata = appdata_folder_utf8();
  g_netsetting = new Tlgc_netsetting_client(
      appdata, std::make_unique<Tfun_secret_store>(appdata, join_path(appdata, "users/secrets")));
  trace("+Tlgc_netsetting_client");
  g_net = new Trun_net(Handle());
  trace("+Trun_net");
  g_protocol = new Tptl_protocol(Handle());
  trace("+Tptl_protocol");
  // Painters and docking.
  delete_global(g_draw_messageform);
  g_draw_messageform = new Tgui_draw_messageform();
  if (g_skinres != nullptr)
    g_draw_messageform->set_skin_dc(g_skinres->get_image_dc(std::string_view("image_messageform")));
  trace("+Tgui_draw_messageform");
  delete_global(g_hide_form);
  g_hide_form = new Tfun_hide_form(Tfun_hide_form::qt_window(this), this);
  trace("+Tfun_hide_form");
  // The tray icon.
  tray_icon = std::make_unique<Tfun_trayicon>(Handle(), program_icon(0));
  trace("+Tfun_trayicon");
  make_account_list();
  trace(g_accountlist != nullptr ? "+Tfun_accountlist" : "+Tfun_accountlist (absent)");
  make_skin_menu();
  make_language_menu();
  // The default emoticon set, whose codes every message text is read with.
  g_emotions = new Tres_emotions(join_path(program_folder_utf8(), "misc/emotions/default/emotions.ini"));
  trace("+Tres_emotions");
  if (g_skinres != nullptr) (void)g_skinres->get_image_dc(std::string_view("image_64_mask"));
  // The own photo: round, its hover notices come back as KVM_PHOTO_HOVER_IN / _OUT. A click on
  // its picture comes back as KVM_PHOTO_CLICKED (the status menu); the right button opens the
  // reduced main menu. Its plain click event stays unbound: the picture takes every left click,
  // and binding it as well would open the main menu over the status menu.
  photo_view = new Tgui_photoview(this, true, Handle());
  photo_view->setObjectName(QStringLiteral("photo_view"));
  photo_view->SetBounds(10, 28, 60, 60);
  photo_view->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    on_photo_mouse_down(s, b, sh, x, y);
  };
  photo_view->Tag = 0;
  photo_view->set_notify_hover(true);
  photo_view->set_frame_kind(Tgui_photoview::kRoundFrame);
  trace("+photo_view");
  delete_global(g_fileidcache);
  g_fileidcache = new Tfun_fileidcache();
  trace("+Tfun_fileidcache");
  delete_global(g_refreshqueue);
  g_refreshqueue = new Tgui_refreshqueue();
  trace("+Tgui_refreshqueue");
  // The HTTP library.
  load_kvweb();
  delete_global(g_http_upload_queue);
  g_http_upload_queue = new Thttp_upload_queue();
  trace("+Thttp_upload_queue");
  delete_global(g_http_download_queue);
  g_http_download_queue = new Thttp_download_queue();
  trace("+Thttp_download_queue");
  delete_global(g_updatephotothread);
  g_updatephotothread = new Tfun_updatephotothread(Handle());
  trace("+Tfun_updatephotothread");
  delete_global(g_downloadphotothread);
  g_downloadphotothread = new Tfun_downloadphotothread(Handle());
  trace("+Tfun_downloadphotothread");
}

void Tfrm_korvu_mainform::load_resources() {
  load_language(nullptr);
  load_skin(nullptr);
  // The menu images from the skin's icon strip and its mask.
  igl_menuimage->Clear();
  if (g_skinres != nullptr) {
    if (const TBitmap* icons = g_skinres->get_image("image_mmu_icon")) igl_menuimage->AddMasked(*icons, clFuchsia);
  }
  delete_global(g_messagefrm_initres);
  g_messagefrm_initres = new Tfun_messagefrm_initres();
  trace("+Tfun_messagefrm_initres");
  delete_global(g_transferfiles_res);
  g_transferfiles_res = new Tres_transferfiles_class();
  trace("+Tres_transferfiles_class");
}

void Tfrm_korvu_mainform::load_language(const char16_t* name) {
  if (g_run_base == nullptr) return;
  g_run_base->set_language(name);
  if (g_langres == nullptr) {
    g_langres = new Tres_langres();
    trace("+Tres_langres");
  }
  g_langres->set_lang_dir(g_run_base->get_language_dir());
  g_langres->load_language_file();
}

// The language menu under mmu_selectlanguage: one item per language folder of the program, the
// language in use checked; a click comes back as KVM_LANGUAGE_CHANGED.
void Tfrm_korvu_mainform::make_language_menu() {
  g_language_pool_menu = new Tgui_language_pool_menu(mmu_selectlanguage, Handle());
  std::u16string current;
  if (g_run_base != nullptr) g_run_base->read_language_name(current);
  g_language_pool_menu->load_languages(utf8_to_utf16(join_path(program_folder_utf8(), "i18n/")), u"base.ini",
                                       current);
  trace("+Tgui_language_pool_menu");
}

// The skin menu under mmu_skinmanager: one item per skin folder of the program, the skin in use
// checked; a click comes back as KVM_SKIN_CHOSEN.
void Tfrm_korvu_mainform::make_skin_menu() {
  g_skin_pool_menu = new Tgui_skin_pool_menu(mmu_skinmanager, Handle());
  std::u16string current;
  if (g_run_base != nullptr) g_run_base->read_skin_name(current);
  if (current.empty()) current = u"default";  // no skin saved yet: the default one is in use
  g_skin_pool_menu->scan(utf8_to_utf16(join_path(program_folder_utf8(), "themes/")), u"skin.ini", current);
  trace("+Tgui_skin_pool_menu");
}

// At the first start (no korvu.ini in the per-user folder yet) the user chooses the data folder.
void Tfrm_korvu_mainform::check_first_run() {
  if (show_first_run_dialog() != nullptr) trace("first run");
}

// The window takes files dragged from the desktop once signed in; it keeps one target until it
// closes.
void Tfrm_korvu_mainform::make_drop_target() {
  if (drop_target != nullptr) return;
  drop_target = new Tfun_droptarget(this);
  drop_target->on_drag_over = [this](POINT screen) { on_drag_over(screen.x, screen.y); };
  drop_target->on_drop = [this](TObject*, const QMimeData* data, uint32_t, POINT pt) {
    on_drop(Tfun_droptarget::local_files(data), pt.x, pt.y);
  };
  drop_target->on_drag_leave = [this] { on_drag_leave(); };
}

void Tfrm_korvu_mainform::load_skin(const char16_t* name) {
  if (g_run_base == nullptr) return;
  g_run_base->set_skin(name);
  if (g_skinres == nullptr) {
    g_skinres = new Tres_skinres();
    trace("+Tres_skinres");
  }
  g_skinres->set_folder(g_run_base->get_skin_dir());
  g_skinres->load_skin();
}

void Tfrm_korvu_mainform::apply_skin() {
  if (g_skinres == nullptr) return;
  const TColor background = g_skinres->get_color("color_background");
  for (TControlProps* c : {static_cast<TControlProps*>(gui_checkbox_pswd), static_cast<TControlProps*>(gui_checkbox_auto),
                           static_cast<TControlProps*>(pnl_immain)})
    c->Color = background;
  pnl_anipaint->Color = g_skinres->get_color("color_loginanibg");
  const uint32_t ph = phase();
  if (ph >= kPhaseSignIn && ph <= kPhaseNotice) {
    frame_dc = g_skinres->get_image_dc(std::string_view("image_formbg"));
    set_title_height(29);
    if (const TBitmap* b = g_skinres->get_image(ph == kPhaseSignIn ? "image_newbutl" : "image_newbut"))
      but_login->SetBKBmp(*b);
    if (const TBitmap* b = g_skinres->get_image("image_newbutr")) but_loginstate->SetBKBmp(*b);
    if (const TBitmap* g = g_skinres->get_image("image_loginstate_1")) but_loginstate->SetGlyph(*g);
  } else if (ph == kPhaseContacts) {
    frame_dc = g_skinres->get_image_dc(std::string_view("image_mainformbg"));
    set_title_height(136);
  }
  button_dc = title_button_dc = g_skinres->get_image_dc(std::string_view("image_formtitlebut"));
  form_base_dc = g_skinres->get_image_dc(std::string_view("image_formbase"));
  login_edit_dc = g_skinres->get_image_dc(std::string_view("image_loginedit"));
  if (personal_painter) {
    personal_painter->set_colors(g_skinres->get_color("color_infoshownclr"), g_skinres->get_color("color_infoshowoclr"));
    personal_painter->set_state_icons(g_skinres->get_image_dc(std::string_view("image_stateicon")));
  }
  for (TkvPaintBox* b : {pbx_mainbg, pbx_base_1, pbx_base_2, pbx_base_3, pbx_base_4, pbx_stateinfo, pbx_showinfo})
    b->update();
  // The chat windows' painter and images, the channel bar: with their areas.
  const TColor text_window = g_skinres->get_color("color_textwindow");
  for (TControlProps* c : {static_cast<TControlProps*>(tvw_mainlist), static_cast<TControlProps*>(tvw_clublist),
                           static_cast<TControlProps*>(tvw_lastuser), static_cast<TControlProps*>(tvw_searchlist),
                           static_cast<TControlProps*>(edt_search), static_cast<TControlProps*>(pnl_searchbg),
                           static_cast<TControlProps*>(tvw_commonlist)})
    c->Color = text_window;
  pbx_skinbg->update();
}

// ---- library loaders ---------------------------------------------------------------------------

void Tfrm_korvu_mainform::load_zlib() {
  delete_global(g_fun_zlib);
  delete_global(g_dll_zlib);
  g_dll_zlib = new Tdll_zlib();
  trace("+Tdll_zlib");
  std::u16string path;
  g_commoncc->get_app_path(path, u"/bin/zlib1.dll", false);
  if (g_dll_zlib->load(path)) {
    g_fun_zlib = new Tfun_zlib();
    trace("+Tfun_zlib");
  } else {
    ShowMessage(QString::fromStdString(g_dll_zlib->load_error_text()));
  }
}

void Tfrm_korvu_mainform::load_kvweb() {
  delete_global(g_dll_kvweb);
  g_dll_kvweb = new Tdll_kvweb();
  trace("+Tdll_kvweb");
  if (!g_dll_kvweb->load(library_file("kvweb"))) {
    log_error("main window: %s", g_dll_kvweb->library_path().c_str());
    ShowMessage(library_error_text("kvweb"));
  }
}

// The web view: a missing library is shown once, and windows then leave their web areas empty
// (every caller creates views through the binder, which makes none without the library).
// A binder already bound before the window (a test's stand-in) is used as it is and left to its
// maker.
void Tfrm_korvu_mainform::load_kvview() {
  kvview_binder_made() = false;
  if (g_dll_kvview != nullptr && g_dll_kvview->loaded() && !g_dll_kvview->module.loaded()) {
    trace("+Tdll_kvview");
    return;
  }
  delete_global(g_dll_kvview);
  g_dll_kvview = new Tdll_kvview();
  kvview_binder_made() = true;
  trace("+Tdll_kvview");
  if (!g_dll_kvview->load(library_file("kvview"))) {
    log_error("main window: %s", g_dll_kvview->error().c_str());
    ShowMessage(QStringLiteral("Load ") + QString::fromStdString(base_name(library_file("kvview"))) +
                QStringLiteral(" Error!"));
  }
}

// The speech codec: a missing library is shown once, and the voice clips then stay silent.
void Tfrm_korvu_mainform::load_kvvoice() {
  delete_global(g_dll_kvvoice);
  g_dll_kvvoice = new Tdll_kvvoice();
  trace("+Tdll_kvvoice");
  if (!g_dll_kvvoice->load(library_file("kvvoice"))) {
    log_error("main window: %s", g_dll_kvvoice->error().c_str());
    ShowMessage(library_error_text("kvvoice"));
  }
}

// Each sign-in set-up binds the remote-desktop library anew; a missing one is shown once here.
void Tfrm_korvu_mainform::load_kvremote() {
  std::unique_ptr<CkvKvdeskLoader> loader(g_kvdesk_loader);
  g_kvdesk_loader = nullptr;
  auto* client = static_cast<IKvdeskClient*>(remote_desk);
  reload_kvremote(loader, client, program_folder_utf8(),
                  [this](const std::u16string& text) { ShowMessage(QString::fromStdU16String(text)); });
  remote_desk = client;
  g_kvdesk_loader = loader.release();
  trace("+CkvKvdeskLoader");
}

void Tfrm_korvu_mainform::release_kvremote() {
  if (auto* client = static_cast<IKvdeskClient*>(remote_desk)) {
    client->stop();
    if (g_kvdesk_loader != nullptr && g_kvdesk_loader->loaded() && g_kvdesk_loader->delete_client)
      g_kvdesk_loader->delete_client(&client);
    remote_desk = nullptr;
  }
  delete_global(g_kvdesk_loader);
}
void Tfrm_korvu_mainform::load_kvlane() {
  delete_global(g_kvlane_loader);
  g_kvlane_loader = new CkvlaneLoader();
  trace("+CkvlaneLoader");
  if (!g_kvlane_loader->load(library_file("kvlane"))) {
    log_error("main window: %s", g_kvlane_loader->path().c_str());
    ShowMessage(library_error_text("kvlane"));
  }
}

// The direct-transfer listener of this sign-in: bound once, from the first port up, on the bind
// address of the connection settings; the port it got is what the status command announces
// (g_tcp_windows->port()).
void Tfrm_korvu_mainform::start_transfer_listener() {
  delete_global(g_tcp_windows);
  g_tcp_windows = new Ttcp_windows(Handle());
  g_tcp_windows->create_window("korvu_tcp_server_windows_class");
  std::string bind;
  if (g_netsetting != nullptr) {
    const tag_server_addr_info* info = g_netsetting->get_server_info();
    bind = fixed_text(info->bind_ip, sizeof info->bind_ip);
  }
  if (!g_tcp_windows->start_server(kDirectTransferFirstPort, bind)) log_error("main window: no transfer listener");
  // Each offer made from now on may be fetched from this listener, by the colleague it was made to.
  Tgui_imfilelist::offer_registrar() = [](uint32_t key, uint32_t peer_uid) {
    if (g_tcp_windows != nullptr && g_tcp_windows->server() != nullptr && g_run_base != nullptr)
      g_tcp_windows->server()->add_offer(key, g_run_base->my_uid, peer_uid);
  };
}

// ---- sign-in -------------------------------------------------------------------------------------

void Tfrm_korvu_mainform::but_loginClick(TObject*) {
  switch (phase()) {
    case kPhaseSignIn: start_sign_in(); break;
    case kPhaseSigningIn:
    case kPhaseFailure:
    case kPhaseNotice:
      if (g_net != nullptr) {
        g_net->stop();
        g_net->reset();
      }
      tmr_relogon->Enabled = false;
      show_phase(kPhaseSignIn, false);
      // Back at the boxes, the keyboard goes where the next try needs it: the password box.
      if (edt_password->isVisible() && edt_password->isEnabled()) edt_password->SetFocus();
      break;
    default: break;
  }
}

void Tfrm_korvu_mainform::start_sign_in() {
  if (!has_server_address()) {
    MessageBox(this, text_of("message_svraddrnull"), QStringLiteral("Korvu"), MB_ICONINFORMATION);
    spb_netsettingClick(nullptr);
    return;
  }
  g_run_base->reset();
  g_run_base->login_status = pending_status;
  std::string account, password;
  read_credentials(account, password);
  if (account.empty() || password.empty()) {
    pbx_loginremark->Caption = text_of("message_error_idpswdnull");
    show_phase(kPhaseFailure, false);
    return;
  }
  if (g_net == nullptr || g_net->signed_out.load() == 0) show_phase(kPhaseSigningIn, false);
  g_run_base->login_flag = gui_checkbox_pswd->Checked;
  signin_ticks = 0;
  tmr_timeouttest->Enabled = true;
  if (g_accountlist != nullptr) g_accountlist->remember_account(utf8_to_utf16(account), gui_checkbox_auto->Checked);
  create_session_services();
  start_connection();
}

void Tfrm_korvu_mainform::create_session_services() {
  if (g_message_transceiver != nullptr) return;
  g_message_transceiver = new Tfun_message_transceiver(Handle());
  // Packages announced by received messages go to the object list (made below).
  g_message_transceiver->hooks.add_object = [](int32_t type, const char* customobj, uint32_t owner, uint32_t mid) {
    if (g_objectlist != nullptr) g_objectlist->add_object(static_cast<uint32_t>(type), customobj, owner, mid);
  };
  // A message too large for the session goes as a package of the broadcast list.
  g_message_transceiver->hooks.send_oversized = [](const std::vector<uint8_t>& outer, uintptr_t caller) {
    return g_broadcast != nullptr && g_broadcast->send_packet(outer, caller);
  };
  // A silent club's message is shown when the club's window is open (the session asks from its
  // own thread, with a time-out).
  const HWND main = Handle();
  g_message_transceiver->hooks.club_window_open = [main](uint32_t cid) { return club_window_of(main, cid) != 0; };
  // An offline batch raises no message pop-up: the switch goes off before its records reach the
  // dispatcher and back after the last one (both queued behind the records in order).
  QPointer<Tfrm_korvu_mainform> self(this);
  g_message_transceiver->hooks.take_msg_tooltip = [self] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self] {
          if (self != nullptr) self->begin_offline_batch();
        },
        Qt::QueuedConnection);
    return true;
  };
  g_message_transceiver->hooks.set_msg_tooltip = [self](bool) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self] {
          if (self != nullptr) self->end_offline_batch();
        },
        Qt::QueuedConnection);
  };
  // The stored batch asks the contact tree's refresh throttle (a thread-safe request).
  g_message_transceiver->hooks.request_refresh = [] {
    if (g_refreshqueue != nullptr) g_refreshqueue->request();
  };
  trace("+Tfun_message_transceiver");
  create_message_dispatcher();
  delete_global(g_protocol);
  g_protocol = new Tptl_protocol(Handle());
  g_protocol->club_window = [main](uint32_t cid) { return club_window_of(main, cid); };
  trace("+Tptl_protocol");
  // The directory lists (users, clubs, rights, departments) are one object sharing one lock.
  g_directory = new Tdirectory();
  trace("+Trun_userlist");
  trace("+Trun_clublist");
  trace("+Trun_permission");
  trace("+Trun_deptlist");
  g_charset = new Trun_charset();
  trace("+Trun_charset");
  delete_global(g_broadcast);
  g_broadcast = new Trun_broadcast(
      [](uint32_t kind, const std::u16string& local, const std::u16string& form, std::unique_ptr<tag_http_task> task) {
        if (g_http_upload_queue != nullptr && g_mainform != nullptr)
          g_http_upload_queue->add(kind, local, form, task.release(), g_mainform->Handle());
      });
  trace("+Trun_broadcast");
  g_edisklist = new Trun_edisklist();
  trace("+Trun_edisklist");
  trace("+Trun_grouplist");
  // The message editor and view operations (a second sign-in keeps the first ones).
  if (g_rhv_edit == nullptr) g_rhv_edit = new Trhv_edit();
  trace("+Trhv_edit");
  if (g_rhv_view == nullptr) g_rhv_view = new Trhv_view();
  trace("+Trhv_view");
  if (g_customobj_ungroup == nullptr) g_customobj_ungroup = new Tfun_customobj_ungroup();
  trace("+Tfun_customobj_ungroup");
  if (g_channel_manager == nullptr) g_channel_manager = new Tfun_channel_manager(Handle(), channel_bar, advert_root());
  trace("+Tfun_channel_manager");
  if (g_objectlist == nullptr) g_objectlist = new Trun_objectlist();
  trace("+Trun_objectlist");
  load_kvlane();
  load_kvremote();
  reset_adverts();
}

// ---- milestones ----------------------------------------------------------------------------------

void Tfrm_korvu_mainform::on_signed_in(uint32_t) {
  open_local_store();
  load_user_state();
}

void Tfrm_korvu_mainform::load_emoticon_sets() {
  delete_global(g_emotions_pool);
  if (g_run_base == nullptr) return;
  const std::string program = program_folder_utf8();
  g_emotions_pool = new Tgui_emotions_pool(Handle());
  // The sign-in reply may limit the user to the default set (and the favourites).
  g_emotions_pool->load(join_path(program, "misc/emotions/"), "emotions.ini", g_run_base->disableemoji);
  g_emotions_pool->add_favorites(g_run_base->get_user_dir(true) + "favorite/", program);
}

void Tfrm_korvu_mainform::open_local_store() {
  // The incoming-message worker ends before the store it writes is replaced, and takes messages
  // again once the new one is in place (or known missing: it then leaves them with the kernel).
  if (g_message_transceiver != nullptr) g_message_transceiver->stop_worker();
  delete_global(g_dbx_imdb);
  struct Resume {
    ~Resume() {
      if (g_message_transceiver != nullptr) g_message_transceiver->resume_worker();
    }
  } resume;
  if (g_run_base == nullptr) return;
  auto* store = new Tdbx_imdb();
  // A damaged or unreadable store ends nothing: the session goes on without history, and the
  // user is told.
  const Tsql_status s = store->open_store(join_path(g_run_base->get_database_dir(false), "msg.db"));
  const bool opened = s.ok();
  if (!opened) log_error("main window: the local store did not open: %s", s.message());
  if (!opened) {
    delete store;
    MessageBox(this, text_of("mainform_storefailed"), QStringLiteral("Korvu"), MB_ICONEXCLAMATION);
    return;
  }
  g_dbx_imdb = store;
  // The files this user sent to multi-party conversations, listed in the user's folder.
  delete_global(g_broadcast_filelist);
  g_broadcast_filelist = new Trun_broadcast_filelist(g_run_base->get_user_dir(false));
}

void Tfrm_korvu_mainform::load_user_state() {
  // The accepted account's user id goes with it into the remembered accounts (the account
  // deletion dialog finds the account's folder by it).
  std::u16string account;
  if (g_accountlist != nullptr && g_run_base != nullptr && read_account_box(account))
    g_accountlist->set_account_user_id(account, g_run_base->my_uid);
  account_guard = 0;
  if (g_optiondata != nullptr && g_run_base != nullptr) {
    g_optiondata->open_user_config(g_run_base->my_uid);
    g_run_base->set_sequence(static_cast<uint32_t>(g_optiondata->read_int("normal", "swpnode", 1)));
  }
}

void Tfrm_korvu_mainform::on_dept_list_ready() {
  if (g_directory != nullptr) {
    g_directory->depts.sort_depts();
    g_directory->depts.update_counts();
  }
  clear_contact_tree();
  fill_dept_tree(tvw_mainlist, 0);
  if (g_refreshqueue != nullptr) g_refreshqueue->request();
  restore_tree_state();
}

void Tfrm_korvu_mainform::on_online() {
  load_own_photo();
  if (g_refreshqueue != nullptr) {
    g_refreshqueue->set_target(Handle(), KVM_SORT_CONTACTS, 0, 0);
    g_refreshqueue->set_enabled(true);
  }
  if (g_directory != nullptr) g_directory->depts.sort_depts();
  prepare_signed_in_view();
  finish_online();
  if (g_protocol != nullptr) g_protocol->request_ad_focus();
  download_cloud_index();
}

void Tfrm_korvu_mainform::prepare_signed_in_view() {
  close_registry_form();
  clear_contact_tree();
  fill_dept_tree(tvw_mainlist, 0);
  create_advert_folders();
  build_signed_in_view();
  load_all_chat_geometry();
  enable_session_menus(true);
  show_status_line();
  update_tray_icon(false);
  relogon_count = 0;
  if (g_net != nullptr) g_net->signed_out = 0;
  post_to_chat_windows(true, KVM_OFFLINE_NOTICE, 0, 0);
  load_emoticon_sets();
  if (g_directory != nullptr) g_directory->depts.update_counts();
  apply_options();
  load_recent_contacts();
  if (g_run_base != nullptr) packet_sender().send_photo_check(g_run_base->my_uid);
  download_channel_package();
  trim_working_set();
  start_transfer_listener();
  set_status_menu_images();
  fill_club_tree();
  apply_list_background();
  // A new cloud-disk transfer queue for this sign-in (the older one's tasks stop and go, with the
  // progress windows that show them). A cloud-disk window left open takes the new queue.
  auto* queue = new Tnet_edisk_queue();
  if (g_directory != nullptr && g_run_base != nullptr)
    queue->own_dept = g_directory->users.first_dept_of_user(g_run_base->my_uid);
  if (g_frm_ediskform != nullptr) g_frm_ediskform->set_queue(queue);
  delete_global(g_edisk_queue);
  g_edisk_queue = queue;
  set_tree_item_heights();
  download_logo();
}

void Tfrm_korvu_mainform::build_signed_in_view() {
  if (g_tooltip_queue == nullptr) g_tooltip_queue = new Tfun_tooltipform_queue(Handle());
  delete_global(g_avatarcache);
  if (g_run_base != nullptr) {
    QImage marks;
    if (g_skinres != nullptr)
      if (const TBitmap* strip = g_skinres->get_image("image_userstate")) marks = strip->image();
    g_avatarcache = new Tgui_avatarcache(g_run_base->program_folder(), marks);
    if (g_directory != nullptr) g_avatarcache->reload(g_directory->users, g_run_base->get_photo_dir(false));
  }
  delete_global(g_autoreply);
  if (g_run_base != nullptr) g_autoreply = new Tfun_autoreply(g_run_base->get_user_dir(false));
  // The crash reports of the per-user logs/ go to the report host of the settings (none: nothing).
  delete crash_reporter;
  crash_reporter = nullptr;
  if (g_run_base != nullptr && g_run_base->setting_ini) {
    const std::u16string host = inifile_read_string(g_run_base->setting_ini->path(), "baseconfig", "bughost", u"");
    crash_reporter =
        new Tfun_bugreport(utf16_to_utf8(host), "/bugclient.php", join_path(g_run_base->appdata_folder(), "logs"));
    crash_reporter->start();
  }
  trace("+Tfun_bugreport");
  load_auto_reply_captions();
  load_fast_replies();
  add_default_channels();
  make_drop_target();
  apply_skin();
  // The open chat windows take the photos and frames of the new cache.
  refresh_avatar_style();
  // Remote desktop through the server: the right to it and a port the server announced.
  mmu_kvdesk_server->Enabled = g_directory != nullptr && g_directory->permission.has(23) && g_run_base != nullptr &&
                               g_run_base->remote_desktop_port > 0;
}

void Tfrm_korvu_mainform::finish_online() {
  active_channel = nullptr;
  show_phase(kPhaseContacts, false);
  if (text_banner != nullptr) text_banner->refresh();
  download_advert_package(7);
  download_advert_package(8);
  if (!was_online) {
    was_online = 1;
    const bool to_tray = g_optiondata != nullptr && g_optiondata->read_bool("normal", "ckb_logontray", false);
    if (!to_tray) {
      WindowState = wsNormal;
      Show();
      BringToFront();
    } else {
      PostMessage(Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
    }
  }
  apply_sign_in_status();
  notify_signed_in_forms();
  if (g_run_base != nullptr) refresh_user_nodes(g_run_base->my_uid);
  if (g_message_dispatcher != nullptr) g_message_dispatcher->show_next_unread(0, 0, false);
  restore_tree_state();
  tvw_mainlist->Refresh();
}

void Tfrm_korvu_mainform::apply_options() {
  if (g_optiondata == nullptr) return;
  // Stay on top.
  const bool on_top = g_optiondata->read_bool("normal", "ckb_awaytop", false);
  mmu_ontop->Checked = on_top;
  if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) != on_top) {
    const bool was_visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, on_top);
    if (was_visible) show();
  }
  // Edge docking: auto-hide and stay on top. The window's own controls keep it out as the window
  // does (the pointer test walks up to the window).
  if (g_hide_form != nullptr) {
    g_hide_form->set_auto_hide(g_optiondata->read_bool("normal", "ckb_autohide", false));
    g_hide_form->set_stay_on_top(on_top);
  }
  if (g_run_base != nullptr) g_run_base->no_emotion = !g_optiondata->read_bool("normal", "ckb_autoemotion", false);
  register_hot_keys();
  set_away_timer();
  // The dispatcher's sound and pop-up switches follow the options at once.
  if (g_message_dispatcher != nullptr) g_message_dispatcher->load_options();
  for (TkvTreeView* t : {tvw_mainlist, tvw_lastuser, tvw_clublist, tvw_commonlist}) t->Invalidate();
  layout_controls();
}

// The advert and channel material is written under the per-user folder.
void Tfrm_korvu_mainform::create_advert_folders() {
  const std::string root = advert_root();
  if (root.empty()) return;
  for (const char* f : {"", "ad", "ad/txt", "ad/img", "ad/chl", "channel", "temp"})
    make_dirs(*f ? join_path(root, f) : root);
}

// ---- close -------------------------------------------------------------------------------------

void Tfrm_korvu_mainform::FormShow(TObject*) {
  OutputDebugString(QStringLiteral("&&&&& StartTime 3 : %1 【进入_OnShow2】\r\n").arg(get_tick_count()));
  if (phase() == kPhaseSignIn && rve_account->isVisible()) rve_account->SetFocus();
}

void Tfrm_korvu_mainform::FormResize(TObject*) {
  // Sizes set while the window is being made come before its controls.
  if (!quit_requested && pbx_skinbg != nullptr && rve_account != nullptr && tvw_lastuser != nullptr) layout_controls();
}

void Tfrm_korvu_mainform::FormCloseQuery(TObject*, bool& CanClose) {
  const bool signed_in = g_run_base != nullptr && g_run_base->get_my_status() != 4 && phase() == kPhaseContacts;
  // Chat windows with work in progress may refuse.
  CanClose = !signed_in || close_chat_windows();
  if (!CanClose) return;
  // The close's timing trace: every later step writes its lap.
  delete run_timer;
  run_timer = new Tdbg_runtimer();
  trace("close:1");
  // Signed in: only the exit command quits; otherwise the window goes to the tray.
  if (signed_in) {
    CanClose = quit_requested != 0;
    for (int kind = 0; kind < 3; ++kind) save_chat_geometry(kind);
    if (!quit_requested) {
      mmu_exitClick(this);
    } else {
      hide();
      if (g_optiondata != nullptr && WindowState.get() != wsMaximized) {
        g_optiondata->write_int("mainform_pos", "left_pos", x());
        g_optiondata->write_int("mainform_pos", "top_pos", y());
        g_optiondata->write_int("mainform_pos", "right_pos", width());
        g_optiondata->write_int("mainform_pos", "bottom_pos", height());
      }
    }
  }
  // Quitting: the photo workers end; the sign-in bounds are kept when the settings file exists.
  if (CanClose) {
    if (text_banner != nullptr) text_banner->close();
    delete_global(g_updatephotothread);
    delete_global(g_downloadphotothread);
    trace("close:5-8");
    trace("close:2");
    const std::string settings = join_path(appdata_folder_utf8(), "users/setting.ini");
    if (file_exists(settings)) {
      profile_write_int(settings, "formsize", "w", width());
      profile_write_int(settings, "formsize", "h", height());
      profile_write_int(settings, "formsize", "l", x());
      profile_write_int(settings, "formsize", "t", y());
    }
  }
}

void Tfrm_korvu_mainform::FormClose(TObject*, TCloseAction&) {
  const bool signed_in = phase() == kPhaseContacts;
  if (g_vclcommon != nullptr) g_vclcommon->close_forms_by_id(kFormKindNoticePopup);
  // The connection ends first, as at a sign-out: its thread stores live messages, profiles and file
  // notices in the store the session's end deletes, and acknowledges only what it stored.
  if (g_net != nullptr) g_net->close();
  if (signed_in) {
    clear_session();
    if (g_run_base != nullptr) delete_folder_files(g_run_base->get_temp_dir(false));
  }
  stop_session();
  close_focus_advert();
  if (g_frm_ediskform != nullptr) g_frm_ediskform->Close();
  hide_message_popup_form();
  if (crash_reporter != nullptr) crash_reporter->disarm();
  hide();
  tray_icon.reset();
  if (g_aboutform != nullptr) g_aboutform->Close();
  delete_global(g_dll_kvvoice);
  trace("close:Tdll_kvvoice");
  release_kvremote();
  trace("close:CkvKvdeskLoader");
  if (g_tooltip_queue != nullptr) g_tooltip_queue->clear();
  tmr_flashicon->Enabled = false;
  tmr_updatetimer->Enabled = false;
  tmr_getidle_for_changestate->Enabled = false;
  delete drop_target;
  drop_target = nullptr;
  close_registry_form();
  // The bar goes before the panel that holds its views.
  if (g_channel_manager != nullptr) g_channel_manager->set_bar(nullptr);
  delete channel_bar;
  channel_bar = nullptr;
  if (g_photoform != nullptr) g_photoform->Close();
  if (g_upload_progress_form != nullptr) {
    g_upload_progress_form->can_close = true;
    g_upload_progress_form->Close();
  }
  if (g_selectphotoform != nullptr) g_selectphotoform->Close();
  for (TForm* f : {static_cast<TForm*>(g_showeditform), static_cast<TForm*>(g_delaccountform)}) {
    if (f == nullptr) continue;
    f->Hide();
    f->Close();
  }
  if (g_vclcommon != nullptr) g_vclcommon->close_all_forms();
  delete photo_view;
  photo_view = nullptr;
  clear_contact_tree();
  clear_group_tree();
  clear_recv_objects();
  if (local_channel_) local_channel_->stop();
  free_services();
  close_step_done_ = true;
}

void Tfrm_korvu_mainform::free_services() {
  // One step per service, in this order; a service that was never made is named as absent.
  auto step = [this](const char* name, auto*& global) {
    const bool had = global != nullptr;
    delete global;
    global = nullptr;
    trace(std::string("-") + name + (had ? "" : " (absent)"));
  };
  step("Tgui_refreshqueue", g_refreshqueue);
  step("Tfun_fileidcache", g_fileidcache);
  step("text_banner", text_banner);
  step("Tad_imgres", g_ad_imgres);
  step("Tad_txtres", g_ad_txtres);
  step("Tad_resparent", g_ad_showindex);
  step("Trun_objectlist", g_objectlist);
  step("Tfun_customobj_ungroup", g_customobj_ungroup);
  step("Tfun_tooltipform_queue", g_tooltip_queue);
  step("Tgui_avatarcache", g_avatarcache);
  trace("|");
  step("Tfun_message_dispatcher", g_message_dispatcher);
  step("Tfun_channel_manager", g_channel_manager);
  step("Tfun_accountlist", g_accountlist);
  // The transceiver's worker ends here; the session was stopped in the close step.
  step("Tfun_message_transceiver", g_message_transceiver);
  step("Tres_langres", g_langres);
  step("Tres_skinres", g_skinres);
  step("Tlgc_netsetting_client", g_netsetting);
  step("Tfun_vclcommon", g_vclcommon);
  step("Tfun_messagefrm_initres", g_messagefrm_initres);
  step("Tres_transferfiles_class", g_transferfiles_res);
  delete_global(g_broadcast_filelist);
  trace("|");
  step("Tptl_protocol", g_protocol);
  // The directory lists are one object: the user list's step frees it, the others name theirs.
  const bool had_directory = g_directory != nullptr;
  step("Trun_userlist", g_directory);
  const char* in_directory = had_directory ? "" : " (absent)";
  trace(std::string("-Trun_clublist") + in_directory);
  trace(std::string("-Trun_deptlist") + in_directory);
  // The listing parser fills the cache on its worker: it ends first.
  step("Thttp_Cloudsdisk", g_edisk_parser);
  step("Trun_edisklist", g_edisklist);
  trace(std::string("-Trun_grouplist") + in_directory);
  trace(std::string("-Trun_permission") + in_directory);
  step("Trun_charset", g_charset);
  step("Trun_broadcast", g_broadcast);
  step("Tnet_edisk_queue", g_edisk_queue);
  trace("|");
  step("Trun_net", g_net);
  if (kvview_binder_made()) {
    step("Tdll_kvview", g_dll_kvview);
  } else {
    trace("-Tdll_kvview (absent)");
  }
  kvview_binder_made() = false;
  step("Tgui_draw_messageform", g_draw_messageform);
  trace("|");
  step("Tfun_hide_form", g_hide_form);
  step("Trhv_edit", g_rhv_edit);
  step("Trhv_view", g_rhv_view);
  step("Tres_emotions", g_emotions);
  trace("|");
  step("crash_reporter", crash_reporter);
  step("Tfun_autoreply", g_autoreply);
  step("Tfun_zlib", g_fun_zlib);
  step("Tdll_zlib", g_dll_zlib);
  trace("|");
  step("Tfun_commoncc", g_commoncc);
  step("Tfun_optiondata", g_optiondata);
  step("Trun_base", g_run_base);
  trace("|");
  step("Tgui_skin_pool_menu", g_skin_pool_menu);
  step("Tgui_emotions_pool", g_emotions_pool);
  step("Tgui_language_pool_menu", g_language_pool_menu);
  trace(tray_icon ? "-tray_icon" : "-tray_icon (absent)");
  tray_icon.reset();
  trace("|");
  step("CkvlaneLoader", g_kvlane_loader);
}

// The destructor's own step: what outlives FormClose (the local store, the queues, the HTTP
// library) and anything a window that never closed still holds.
void Tfrm_korvu_mainform::release_at_destruction() {
  trace("~~1");
  release_kvremote();  // a window destroyed without its close step still gives its client back
  // The channel bar's views go before the panel that holds them.
  if (g_channel_manager != nullptr) g_channel_manager->set_bar(nullptr);
  delete channel_bar;
  channel_bar = nullptr;
  // A window destroyed without its close step frees its trees' node data here.
  clear_contact_tree();
  clear_group_tree();
  logo_bitmap.reset();
  delete drop_target;  // a window destroyed without its close step
  drop_target = nullptr;
  // A window destroyed without its close step ends the connection and the incoming-message worker
  // before the store they write goes.
  if (g_net != nullptr) g_net->close();
  if (g_message_transceiver != nullptr) g_message_transceiver->stop_worker();
  delete_global(g_dbx_imdb);
  trace("-Tdbx_imdb");
  {
    const bool had = g_gdiplus != nullptr;
    delete_global(g_gdiplus);
    trace(had ? "-Tgui_gdiplus" : "-Tgui_gdiplus (absent)");
  }
  // The photo worker hands its downloads to the download queue: it goes first.
  delete_global(g_updatephotothread);
  delete_global(g_downloadphotothread);
  delete_global(g_http_upload_queue);
  trace("-Thttp_upload_queue");
  delete_global(g_http_download_queue);
  trace("-Thttp_download_queue");
  delete_global(g_dll_kvweb);
  trace("-Tdll_kvweb");
  end_chat_transfers();
  delete_global(g_tcp_windows);
  trace("~~2");
  if (local_channel_) local_channel_->stop();
  // A window destroyed without its close step (a test, a failed start) frees what is left.
  if (g_run_base != nullptr || g_net != nullptr || g_commoncc != nullptr) {
    stop_session();
    free_services();
  }
}

void Tfrm_korvu_mainform::trace(const std::string& step) {
  life_trace_.push_back(step);
  if (run_timer != nullptr) run_timer->mark(QString::fromStdString(step));
}

// ---- small commands of the close road -------------------------------------------------------------

void Tfrm_korvu_mainform::mmu_xexitClick(TObject*) {
  quit_requested = 1;
  PostMessage(Handle(), WM_CLOSE, 0, 0);
}

void Tfrm_korvu_mainform::mmu_xexit1Click(TObject* Sender) { mmu_xexitClick(Sender); }

void Tfrm_korvu_mainform::mmu_exitClick(TObject*) { SendMessage(Handle(), WM_SYSCOMMAND, SC_CLOSE, 0); }

void Tfrm_korvu_mainform::mmu_mainformClick(TObject*) {
  // The docking object brings the window back; without one the window shows itself.
  show_main_window();
}

void Tfrm_korvu_mainform::show_main_window() {
  if (isMinimized()) showNormal();
  Show();
  BringToFront();
  // A docked window comes out of its edge and stays out a while after the pointer leaves.
  if (g_hide_form != nullptr) g_hide_form->show_main_form();
}

void Tfrm_korvu_mainform::hide_main_window() { Hide(); }

void Tfrm_korvu_mainform::trim_working_set() { malloc_trim(0); }

// ---- rows of the hub: the program's life: other starts, end of session ----

void Tfrm_korvu_mainform::life_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  rows.insert(rows.end(), {
                              {KVM_END_SESSION, S::kOwn, &F::row_end_session, "session ends: quit"},
                              {local_channel_message(KVM_SIGNED_IN_QUERY), S::kOwn, &F::row_signed_in_query,
                               "signed-in query of another program"},
                              {local_channel_message(KVM_QUIT), S::kOwn, &F::row_quit, "quit from another program"},
                              {local_channel_message(KVM_SHOW_MAIN), S::kOwn, &F::row_show_main,
                               "a second start: the window to the front"},
                              {WM_QUERYENDSESSION, S::kOwn, &F::row_query_end_session, "session ends: quit"},
                          });
}

void Tfrm_korvu_mainform::row_end_session(TMessage& m) { row_query_end_session(m); }

void Tfrm_korvu_mainform::row_signed_in_query(TMessage& m) {
  // Only the asker's reply handle is answered: a wParam naming any other window is the peer's.
  HWND asker = local_reply_window(m.WParam);
  if (phase() == kPhaseContacts && asker != 0) SendMessage(asker, KVM_SIGNED_IN_ANSWER, Handle(), 0);
}

void Tfrm_korvu_mainform::row_quit(TMessage&) { mmu_xexitClick(this); }

// The program was started again by the same user: the running one comes out of the tray (or out of
// its minimised state) in front, in whatever view it shows.
void Tfrm_korvu_mainform::row_show_main(TMessage&) {
  show_main_window();
  activateWindow();
}

void Tfrm_korvu_mainform::row_query_end_session(TMessage& m) {
  quit_requested = 1;
  // Nobody is there to answer whether running transfers may stop: the session's end stops them.
  for (Tfrm_messageform* f : open_chat_windows()) {
    if (f->file_list && f->file_list->has_unfinished()) f->cancel_transfers();
  }
  Close();
  TFormSkinParent::WndProc(m);
}

}  // namespace kv
