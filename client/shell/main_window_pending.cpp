// Operations of the main window whose areas are not built yet. Each notes its call (the rows that
// reach them are tested through pending_calls()) and otherwise does nothing; a record handed over
// is freed, so nothing leaks while its real handler is missing. Timers whose handlers are here
// switch themselves off. As each area is built, its operations move to the file of that area.
#include <memory>

#include "client/conversation/sqlite_tables.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"
#include "client/conversation/db_message.h"
#include "client/session/msg_transceiver.h"
#include "client/shell/main_window.h"
#include "client/transfer/simpledownloadform.h"
#include "client/transfer/transfer_records.h"
#include "platform/codepage.h"

namespace kv {

void Tfrm_korvu_mainform::download_cloud_index() {
  note_pending("download_cloud_index");
}

void Tfrm_korvu_mainform::download_advert_package(uint32_t kind) {
  note_pending("download_advert_package");
}

void Tfrm_korvu_mainform::load_fast_replies() {
  note_pending("load_fast_replies");
}

void Tfrm_korvu_mainform::refresh_avatar_style() {
  note_pending("refresh_avatar_style");
}

std::vector<HWND> Tfrm_korvu_mainform::windows_showing_user(uint32_t uid) {
  note_pending("windows_showing_user");
  return {};
}

void Tfrm_korvu_mainform::install_downloaded_photo(uint32_t uid) {
  note_pending("install_downloaded_photo");
}

void Tfrm_korvu_mainform::open_club_form() {
  note_pending("open_club_form");
}

void Tfrm_korvu_mainform::reload_language() {
  note_pending("reload_language");
}

void Tfrm_korvu_mainform::open_message_form(uint32_t uid) {
  note_pending("open_message_form");
}

void Tfrm_korvu_mainform::open_multiparty_form() {
  note_pending("open_multiparty_form");
}

void Tfrm_korvu_mainform::open_information_card(uint32_t uid) {
  note_pending("open_information_card");
}

void Tfrm_korvu_mainform::open_own_information() {
  note_pending("open_own_information");
}

HWND Tfrm_korvu_mainform::find_information_card(uint32_t uid) {
  note_pending("find_information_card");
  return 0;
}

void Tfrm_korvu_mainform::show_file_offer(tag_file_offer* offer) {
  delete offer;
  note_pending("show_file_offer");
}

void Tfrm_korvu_mainform::show_file_notice(tag_file_data* record) {
  delete record;
  note_pending("show_file_notice");
}

void Tfrm_korvu_mainform::show_option_form(int page) {
  note_pending("show_option_form");
}

void Tfrm_korvu_mainform::show_picture_form() {
  note_pending("show_picture_form");
}

void Tfrm_korvu_mainform::show_upload_progress() {
  note_pending("show_upload_progress");
}

void Tfrm_korvu_mainform::show_message_popup(bool show) {
  note_pending("show_message_popup");
}

void Tfrm_korvu_mainform::popup_photo_menu() {
  note_pending("popup_photo_menu");
}

void Tfrm_korvu_mainform::set_photo_menu_mode(bool reduced) {
  note_pending("set_photo_menu_mode");
}

void Tfrm_korvu_mainform::on_photo_click(TObject* Sender) {
  note_pending("on_photo_click");
}

void Tfrm_korvu_mainform::on_photo_mouse_down(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y) {
  note_pending("on_photo_mouse_down");
}

void Tfrm_korvu_mainform::run_virus_check(const std::u16string& path) {
  note_pending("run_virus_check");
}

void Tfrm_korvu_mainform::delete_folder_files(const std::string& folder) {
  note_pending("delete_folder_files");
}

void Tfrm_korvu_mainform::start_capture() {
  note_pending("start_capture");
}

void Tfrm_korvu_mainform::mmu_aboutClick(TObject* Sender) {
  note_pending("mmu_aboutClick");
}

void Tfrm_korvu_mainform::mmu_optionClick(TObject* Sender) {
  note_pending("mmu_optionClick");
}

void Tfrm_korvu_mainform::mmu_passwordClick(TObject* Sender) {
  note_pending("mmu_passwordClick");
}

void Tfrm_korvu_mainform::mmu_autoreplyClick(TObject* Sender) {
  note_pending("mmu_autoreplyClick");
}

void Tfrm_korvu_mainform::mmu_purviewClick(TObject* Sender) {
  note_pending("mmu_purviewClick");
}

void Tfrm_korvu_mainform::mmu_infoClick(TObject* Sender) {
  note_pending("mmu_infoClick");
}

void Tfrm_korvu_mainform::mmu_info1Click(TObject* Sender) {
  note_pending("mmu_info1Click");
}

void Tfrm_korvu_mainform::mmu_ontopClick(TObject* Sender) {
  note_pending("mmu_ontopClick");
}

void Tfrm_korvu_mainform::mmu_korvubbsClick(TObject* Sender) {
  note_pending("mmu_korvubbsClick");
}

void Tfrm_korvu_mainform::mmu_newversion1Click(TObject* Sender) {
  note_pending("mmu_newversion1Click");
}

void Tfrm_korvu_mainform::mmu_tipmsgfrmClick(TObject* Sender) {
  note_pending("mmu_tipmsgfrmClick");
}

void Tfrm_korvu_mainform::mmu_showfocusClick(TObject* Sender) {
  note_pending("mmu_showfocusClick");
}

void Tfrm_korvu_mainform::mmu_onlylineClick(TObject* Sender) {
  note_pending("mmu_onlylineClick");
}

void Tfrm_korvu_mainform::mmu_display_showinfoClick(TObject* Sender) {
  note_pending("mmu_display_showinfoClick");
}

void Tfrm_korvu_mainform::mmu_showremarkClick(TObject* Sender) {
  note_pending("mmu_showremarkClick");
}

void Tfrm_korvu_mainform::mmu_shownameClick(TObject* Sender) {
  note_pending("mmu_shownameClick");
}

void Tfrm_korvu_mainform::mmu_icontypesquareClick(TObject* Sender) {
  note_pending("mmu_icontypesquareClick");
}

void Tfrm_korvu_mainform::mmu_showcommlistClick(TObject* Sender) {
  note_pending("mmu_showcommlistClick");
}

void Tfrm_korvu_mainform::mmu_addcommonlistClick(TObject* Sender) {
  note_pending("mmu_addcommonlistClick");
}

void Tfrm_korvu_mainform::mmu_sendmsgClick(TObject* Sender) {
  note_pending("mmu_sendmsgClick");
}

void Tfrm_korvu_mainform::mmu_sendfilesClick(TObject* Sender) {
  note_pending("mmu_sendfilesClick");
}

void Tfrm_korvu_mainform::mmu_senddirClick(TObject* Sender) {
  note_pending("mmu_senddirClick");
}

void Tfrm_korvu_mainform::mmu_viewinfoClick(TObject* Sender) {
  note_pending("mmu_viewinfoClick");
}

void Tfrm_korvu_mainform::mmu_viewtalkhisClick(TObject* Sender) {
  note_pending("mmu_viewtalkhisClick");
}

void Tfrm_korvu_mainform::mmu_shownetinfoClick(TObject* Sender) {
  note_pending("mmu_shownetinfoClick");
}

void Tfrm_korvu_mainform::mmu_historymanagerClick(TObject* Sender) {
  note_pending("mmu_historymanagerClick");
}

void Tfrm_korvu_mainform::mmu_downloadlistClick(TObject* Sender) {
  note_pending("mmu_downloadlistClick");
}

void Tfrm_korvu_mainform::mmu_ediskClick(TObject* Sender) {
  note_pending("mmu_ediskClick");
}

void Tfrm_korvu_mainform::mmu_broadcastClick(TObject* Sender) {
  note_pending("mmu_broadcastClick");
}

void Tfrm_korvu_mainform::mmu_broadcastfileClick(TObject* Sender) {
  note_pending("mmu_broadcastfileClick");
}

void Tfrm_korvu_mainform::mmu_sendbroadcastClick(TObject* Sender) {
  note_pending("mmu_sendbroadcastClick");
}

void Tfrm_korvu_mainform::mmu_filebroadcastClick(TObject* Sender) {
  note_pending("mmu_filebroadcastClick");
}

void Tfrm_korvu_mainform::mmu_sendsystemmsgClick(TObject* Sender) {
  note_pending("mmu_sendsystemmsgClick");
}

void Tfrm_korvu_mainform::mmu_delaccountClick(TObject* Sender) {
  note_pending("mmu_delaccountClick");
}

void Tfrm_korvu_mainform::mmu_selectphotoClick(TObject* Sender) {
  note_pending("mmu_selectphotoClick");
}

void Tfrm_korvu_mainform::mmu_selectallClick(TObject* Sender) {
  note_pending("mmu_selectallClick");
}

void Tfrm_korvu_mainform::mmu_kvdesk_serverClick(TObject* Sender) {
  note_pending("mmu_kvdesk_serverClick");
}

void Tfrm_korvu_mainform::mmu_gonowClick(TObject* Sender) {
  note_pending("mmu_gonowClick");
}

void Tfrm_korvu_mainform::mmu_gonowbackClick(TObject* Sender) {
  note_pending("mmu_gonowbackClick");
}

void Tfrm_korvu_mainform::mmu_ie_gobackClick(TObject* Sender) {
  note_pending("mmu_ie_gobackClick");
}

void Tfrm_korvu_mainform::mmu_ie_forwardClick(TObject* Sender) {
  note_pending("mmu_ie_forwardClick");
}

void Tfrm_korvu_mainform::mmu_ie_stopClick(TObject* Sender) {
  note_pending("mmu_ie_stopClick");
}

void Tfrm_korvu_mainform::mmu_ie_refreshClick(TObject* Sender) {
  note_pending("mmu_ie_refreshClick");
}

void Tfrm_korvu_mainform::mmu_changeuserMeasureItem(TObject* Sender) {
  note_pending("mmu_changeuserMeasureItem");
}

void Tfrm_korvu_mainform::show_system_notice(tag_notice_record* notice) {
  delete notice;
  note_pending("show_system_notice");
}

bool Tfrm_korvu_mainform::set_own_photo() {
  note_pending("set_own_photo");
  return false;
}

void Tfrm_korvu_mainform::update_delaccount_item() {
  note_pending("update_delaccount_item");
}

void Tfrm_korvu_mainform::import_server_address() {
  note_pending("import_server_address");
}

void Tfrm_korvu_mainform::open_all_unread() {
  note_pending("open_all_unread");
}

void Tfrm_korvu_mainform::open_club_conversation(uint32_t cid) {
  note_pending("open_club_conversation");
}

void Tfrm_korvu_mainform::open_club_node() {
  note_pending("open_club_node");
}

void Tfrm_korvu_mainform::open_file_offer() {
  note_pending("open_file_offer");
}

void Tfrm_korvu_mainform::open_offline_offer() {
  note_pending("open_offline_offer");
}

void Tfrm_korvu_mainform::update_icon_type_checks() {
  note_pending("update_icon_type_checks");
}

void Tfrm_korvu_mainform::spb_netsettingClick(TObject* Sender) {
  note_pending("spb_netsettingClick");
}

void Tfrm_korvu_mainform::spb_runinfoClick(TObject* Sender) {
  note_pending("spb_runinfoClick");
}

void Tfrm_korvu_mainform::fetch_object_package(TMessage& m) {
  // The package name is a copy the message owns.
  auto name = take_payload<tag_package_name>(m);
  if (name) note_pending("fetch_object_package");
}

void Tfrm_korvu_mainform::on_download_done(uint32_t kind, uint32_t sub_kind, const std::u16string& local_path, uint32_t id) {
  note_pending("on_download_done");
}

void Tfrm_korvu_mainform::download_channel_package() {
  note_pending("download_channel_package");
}

void Tfrm_korvu_mainform::prepare_focus_advert() {
  note_pending("prepare_focus_advert");
}

void Tfrm_korvu_mainform::register_channel_views() {
  note_pending("register_channel_views");
}

void Tfrm_korvu_mainform::remove_cloud_cache() {
  note_pending("remove_cloud_cache");
}

void Tfrm_korvu_mainform::browser_panel_proc(TMessage& m) {
  note_pending("browser_panel_proc");
}

void Tfrm_korvu_mainform::spb_settingClick(TObject* Sender) {
  note_pending("spb_settingClick");
}

void Tfrm_korvu_mainform::spb_historyClick(TObject* Sender) {
  note_pending("spb_historyClick");
}

void Tfrm_korvu_mainform::spb_findclubClick(TObject* Sender) {
  note_pending("spb_findclubClick");
}

void Tfrm_korvu_mainform::spb_regidClick(TObject* Sender) {
  note_pending("spb_regidClick");
}

void Tfrm_korvu_mainform::fill_club_tree() {
  note_pending("fill_club_tree");
}

void Tfrm_korvu_mainform::remove_club(uint32_t cid) {
  note_pending("remove_club");
}

void Tfrm_korvu_mainform::fill_group_tree() {
  note_pending("fill_group_tree");
}

void Tfrm_korvu_mainform::clear_group_tree() {
  note_pending("clear_group_tree");
}

void Tfrm_korvu_mainform::remove_group_node(uint32_t gid) {
  note_pending("remove_group_node");
}

void Tfrm_korvu_mainform::on_group_member_removed(bool ok, uint32_t uid) {
  note_pending("on_group_member_removed");
}

void Tfrm_korvu_mainform::fill_add_to_group_menu() {
  note_pending("fill_add_to_group_menu");
}

void Tfrm_korvu_mainform::add_to_group_click(TObject* Sender) {
  note_pending("add_to_group_click");
}

void Tfrm_korvu_mainform::tvw_clublistDblClick(TObject* Sender) {
  note_pending("tvw_clublistDblClick");
}

void Tfrm_korvu_mainform::ppm_clubPopup(TObject* Sender) {
  note_pending("ppm_clubPopup");
}

void Tfrm_korvu_mainform::mmu_club_msgClick(TObject* Sender) {
  note_pending("mmu_club_msgClick");
}

void Tfrm_korvu_mainform::mmu_create_clubClick(TObject* Sender) {
  note_pending("mmu_create_clubClick");
}

void Tfrm_korvu_mainform::mmu_delete_clubClick(TObject* Sender) {
  note_pending("mmu_delete_clubClick");
}

void Tfrm_korvu_mainform::mmu_creategroupClick(TObject* Sender) {
  note_pending("mmu_creategroupClick");
}

void Tfrm_korvu_mainform::mmu_modifygroupnameClick(TObject* Sender) {
  note_pending("mmu_modifygroupnameClick");
}

void Tfrm_korvu_mainform::mmu_deletegroupClick(TObject* Sender) {
  note_pending("mmu_deletegroupClick");
}

void Tfrm_korvu_mainform::mmu_removeuserClick(TObject* Sender) {
  note_pending("mmu_removeuserClick");
}

void Tfrm_korvu_mainform::mmu_editclubinfoClick(TObject* Sender) {
  note_pending("mmu_editclubinfoClick");
}

void Tfrm_korvu_mainform::mmu_editclubuserClick(TObject* Sender) {
  note_pending("mmu_editclubuserClick");
}

void Tfrm_korvu_mainform::mmu_viewclubhistoryClick(TObject* Sender) {
  note_pending("mmu_viewclubhistoryClick");
}

void Tfrm_korvu_mainform::mmu_club_refreshClick(TObject* Sender) {
  note_pending("mmu_club_refreshClick");
}

void Tfrm_korvu_mainform::mmu_no_recvClick(TObject* Sender) {
  note_pending("mmu_no_recvClick");
}

void Tfrm_korvu_mainform::on_drag_over(int screen_x, int screen_y) {
  note_pending("on_drag_over");
}

void Tfrm_korvu_mainform::on_drop(const QStringList& files, int x, int y) {
  note_pending("on_drop");
}

void Tfrm_korvu_mainform::on_drag_leave() {
  note_pending("on_drag_leave");
}

HWND Tfrm_korvu_mainform::chat_window_of(uint32_t id, uint32_t kind) {
  return 0;
}

HWND Tfrm_korvu_mainform::dialog_window(MainDialog which) {
  return 0;
}

HWND Tfrm_korvu_mainform::club_dialog_for(MainDialog which, uint32_t cid) {
  return 0;
}

void Tfrm_korvu_mainform::dispatch_message(tag_db_message& record, bool from_offline_batch, bool suppress_auto_reply) {
  note_pending("dispatch_message");
}

bool Tfrm_korvu_mainform::open_pending_conversation(uint32_t sender, uint16_t kind, bool* one_to_one) {
  note_pending("Tfun_message_dispatcher::open_unread");
  return false;
}

}  // namespace kv
