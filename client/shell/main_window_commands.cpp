// The main window's commands: the menus, buttons and list commands that open dialogs, open a
// conversation or the multi-party window, switch display options, check received files, purge the
// temporary folder, show system notices, take over a server address the installer left, open all
// unread messages and install a new own photo. Dialogs and windows are reached through one named
// operation of the window each (show_..._form, open_..._chat).
#include <QCoreApplication>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "client/conversation/chat/message_form.h"
#include "client/foundation/dll_kvview.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/msg_transceiver.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/shell/club_form.h"
#include "client/shell/delaccount_form.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/main_window_services.h"
#include "client/shell/purview_form.h"
#include "client/skin/contact_tree.h"
#include "client/skin/edit_menu.h"
#include "client/skin/photoview.h"
#include "client/store/db_message.h"
#include "client/store/imdb.h"
#include "client/transfer/core/transfer_records.h"
#include "client/transfer/kvdesk_loader.h"
#include "framework/packet.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {

using hub::bottom_left_on_screen;
using hub::text_of;

namespace {


// Callers pass a text key such as "purviewinfo_pur_box3", not wording: text_of looks the shown
// text up here. The title is the same for each box.
void command_box(QWidget* owner, const char* key) {
  MessageBox(owner, text_of(key), QStringLiteral("Korvu"), MB_ICONINFORMATION);
}

// The forum and download pages are settings of the user's installation ("links"/"forum" and
// "links"/"download" of korvu.ini in the per-user folder); empty by default, which turns the
// command off.
std::u16string maker_page(const char* key) {
  // Without the run base there is no per-user folder to read from, so the answer is the same empty
  // page as for a setting left blank.
  if (g_run_base == nullptr) return {};
  const std::string text = profile_get_string(join_path(g_run_base->appdata_folder(), "korvu.ini"), "links", key);
  return QString::fromStdString(text).toStdU16String();
}

// Rights are numbered and come from the directory. While there is no directory each right counts
// as missing, so the guarded commands refuse instead of reading through a null pointer.
bool has_right(int n) { return g_directory != nullptr && g_directory->permission.has(n); }

// A missing network object counts as offline, and so does any nonzero signed_out. The menus' popup
// handlers use this to grey out the commands that need a session.
bool offline() { return g_net == nullptr || g_net->signed_out.load() != 0; }

// stat follows links, so a link to a plain file passes, while a folder, a device, a missing file
// or an empty path does not. The virus check tests both the received file and the checker program
// with it.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The main window's filter of every left click in the program (the search box's panel closes
// when a click lands anywhere else).
class ClickFilter : public QObject {
 public:
  // The window is also the QObject parent, so Qt deletes the filter together with the window and
  // owner_ does not outlive what it points to.
  explicit ClickFilter(Tfrm_korvu_mainform* owner) : QObject(owner), owner_(owner) {}
  bool eventFilter(QObject* target, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
      if (auto* w = qobject_cast<QWidget*>(target)) {
        // application_message reports back through this flag, but the filter drops the answer: the
        // click goes on to its target either way.
        bool handled = false;
        owner_->application_message(w, handled);
      }
    }
    // False tells Qt to deliver the event as usual. Returning true here would swallow left clicks
    // throughout the program.
    return false;
  }

 private:
  Tfrm_korvu_mainform* owner_;
};

}  // namespace

// ---- shortcut, application clicks, browser panel -----------------------------------------------------

void Tfrm_korvu_mainform::FormShortCut(TWMKey& Msg, bool& Handled) {
  // The result view of a sign-in shows one button ("Back"): Enter presses it, as Enter signs in on
  // the sign-in view.
  if ((phase() == kPhaseFailure || phase() == kPhaseNotice) && Msg.CharCode == VK_RETURN && Msg.KeyData == 0 &&
      but_login->isVisible() && but_login->isEnabled()) {
    // Marked as handled before the button's click procedure runs, so that Enter is not passed on
    // to the focused control as well.
    Handled = true;
    but_loginClick(but_login);
    return;
  }
  // The remaining shortcut belongs to the contact view. In any other phase the key goes on
  // unhandled.
  if (phase() != kPhaseContacts) return;
  // VK_F1 + 10 is F11, because F1 itself is + 0. With the control flag set it opens the options on
  // 0, whereas the menu command passes -1.
  if (Msg.CharCode == VK_F1 + 10 && (Msg.KeyData & KF_CONTROL) != 0) {
    Handled = true;
    show_option_form(0);
  }
}

// Closes the search panel when a click lands outside the search box and its result list. The click
// filter calls it for each left press on a widget, so it has to be cheap and must leave alone
// clicks that belong to the search.
void Tfrm_korvu_mainform::application_message(QWidget* target, bool& handled) {
  handled = false;
  if (phase() != kPhaseContacts || target == nullptr) return;
  // A pop-up menu's item acts on the search row the menu was opened for: the panel stays.
  if (qobject_cast<QMenu*>(target->window()) != nullptr) return;
  // isAncestorOf is false for the widget itself, so the equality test covers a click on the box
  // and the ancestor test covers its inner widgets.
  const bool in_box = target == edt_search || edt_search->isAncestorOf(target);
  const bool in_list = target == tvw_searchlist || tvw_searchlist->isAncestorOf(target);
  if (!in_box && !in_list) {
    // The flag is cleared before the panel closes, so code that runs during the closing already
    // sees the search box as not clicked.
    search_box_clicked = false;
    close_search_panel();
    // The box's focus-loss handling is run directly. It does not depend on the clicked widget
    // taking the keyboard focus.
    edt_search->Perform(WM_KILLFOCUS);
  }
  // A click on the box itself reaches its own procedure, which takes the prompt away.
}

// Installed on the application object, the filter sees the events of all the program's widgets,
// not just this window's. Each call would add one more filter; wire_commands makes the call once.
void Tfrm_korvu_mainform::install_click_filter() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installEventFilter(new ClickFilter(this));
}

// Stands in for the window procedure of pnl_imbrowser. It keeps the one menu message for itself
// and hands everything else to the procedure that wire_commands saved, without which the panel
// would lose its normal handling.
void Tfrm_korvu_mainform::browser_panel_proc(TMessage& m) {
  if (m.Msg != KVM_BROWSER_MENU) {
    if (browser_panel_old_proc) browser_panel_old_proc(m);
    return;
  }
  show_main_window();
  // The message carries the menu's position, x in WParam and y in LParam. The window is shown
  // first so that the menu does not open over a hidden one.
  ppm_ie->Popup(static_cast<int>(m.WParam), static_cast<int>(m.LParam));
}

// ---- dialogs of the main menu ------------------------------------------------------------------------

void Tfrm_korvu_mainform::mmu_optionClick(TObject*) { show_option_form(-1); }

void Tfrm_korvu_mainform::spb_settingClick(TObject* Sender) { mmu_optionClick(Sender); }

void Tfrm_korvu_mainform::open_club_form() {
  // The right is checked before the dialog is created; without right 13 the user gets the
  // explaining box and no form.
  if (!has_right(13)) {
    command_box(this, "purviewinfo_pur_box3");
    return;
  }
  show_club_creation_form();
}

void Tfrm_korvu_mainform::mmu_purviewClick(TObject*) {
  if (!has_right(22)) {
    command_box(this, "purviewinfo_pur_box18");
    return;
  }
  show_rights_form();
}

void Tfrm_korvu_mainform::mmu_display_showinfoClick(TObject*) {
  // Two menu items share this handler. mmu_display_showinfo holds the state and mmu_display_info2
  // copies it, so a click on either one flips the same value and both show the same mark.
  mmu_display_showinfo->Checked = !mmu_display_showinfo->Checked.get();
  mmu_display_info2->Checked = mmu_display_showinfo->Checked.get();
  if (g_optiondata != nullptr)
    g_optiondata->write_bool("mainform_pos", "display_show_vis", mmu_display_showinfo->Checked.get());
  // Both trees draw their rows according to this option, so both are repainted; their nodes stay
  // as they are.
  tvw_mainlist->Invalidate();
  tvw_lastuser->Invalidate();
}

void Tfrm_korvu_mainform::mmu_onlylineClick(TObject*) {
  // mmu_onlyline holds the state and the two context-menu copies follow it, whichever of the three
  // was clicked.
  mmu_onlyline->Checked = !mmu_onlyline->Checked.get();
  mmu_onlyline1->Checked = mmu_onlyline->Checked.get();
  mmu_onlyline2->Checked = mmu_onlyline->Checked.get();
  if (g_optiondata != nullptr)
    g_optiondata->write_bool("mainform_pos", "show_only_online", mmu_onlyline->Checked.get());
  // Narrowing and widening the window lays the trees out and filters them again.
  resize(width() - 1, height());
  // width() is read anew after the first resize: a window 300 wide goes to 299, and 299 + 1 brings
  // it back to 300. Two real size changes are needed, since resizing to the present size would
  // trigger no layout.
  resize(width() + 1, height());
}

void Tfrm_korvu_mainform::mmu_tipmsgfrmClick(TObject*) {
  // mmu_msgtip_form holds the state for both items. The pop-up is shown or hidden at once, and the
  // choice is saved when options are loaded.
  mmu_msgtip_form->Checked = !mmu_msgtip_form->Checked.get();
  mmu_tipmsgfrm->Checked = mmu_msgtip_form->Checked.get();
  show_message_popup(mmu_msgtip_form->Checked.get());
  if (g_optiondata != nullptr) g_optiondata->write_bool("mainform_pos", "msg_frm_vis", mmu_msgtip_form->Checked.get());
}

void Tfrm_korvu_mainform::mmu_info1Click(TObject* Sender) {
  auto* item = dynamic_cast<TMenuItem*>(Sender);
  // wire_commands binds all seven items of the photo menu to this handler, but only Tag 6 does
  // anything. The Tags come from the order of the list there, so inserting an item before the last
  // one breaks this test.
  if (item == nullptr || item->Tag != 6 || photo_view == nullptr) return;
  photo_view->on_click();
}

void Tfrm_korvu_mainform::pbx_showinfoDblClick(TObject*) {
  show_showtext_form(g_run_base != nullptr ? g_run_base->my_remark : std::u16string());
}

// ---- conversations ------------------------------------------------------------------------------------

HWND Tfrm_korvu_mainform::open_message_form(uint32_t uid, QWidget* parent) {
  // A result of 0 means that no chat window was opened. Callers test it before they send files or
  // post a record to the chat.
  if (uid == 0 || g_directory == nullptr) return 0;
  // The user's own entry opens the own information card instead of a chat. The 0 returned
  // afterwards also stops a following send-file command.
  if (g_run_base != nullptr && uid == g_run_base->my_uid) {
    mmu_infoClick(nullptr);
    return 0;
  }
  uint32_t unread = 0;
  {
    // The read lock covers just the lookup. The unread count is copied out, so the user record is
    // not touched later, when the message box or the chat window may keep this method busy.
    Tread_guard g(g_directory->lock);
    const tag_user_data* u = g_directory->users.find_user(uid);
    if (u == nullptr) return 0;
    unread = u->unread;
  }
  // A user can be known and still sit in a department that this client does not show. Such a user
  // gets the explaining box, placed over parent when the caller gave one.
  if (!g_directory->depts.is_dept_id_visible(g_directory->users.first_dept_of_user(uid))) {
    command_box(parent != nullptr ? parent : this, "message_error_deptnoinlist");
    return 0;
  }
  const HWND chat = open_user_chat(uid);
  // The count was read before the chat opened, so this tells whether there was something unread at
  // the time of the click. The signed cast makes a wrapped count such as 0xFFFFFFFF read as -1,
  // which needs no refresh.
  if (static_cast<int32_t>(unread) > 0) refresh_user_nodes(uid);
  return chat;
}

void Tfrm_korvu_mainform::mmu_sendmsgClick(TObject*) {
  const tag_user_data* u = nullptr;
  // The order of the tests decides which selection counts: an open search result wins over the
  // trees, and after it the first visible tree is used. Without a selected user the command does
  // nothing.
  if (pnl_searchbg->isVisible() && tvw_searchlist->isVisible()) {
    u = selected_user();  // the search row; the search is reset
  } else if (tvw_mainlist->isVisible()) {
    u = user_of(tvw_mainlist->Selected());
    // The hover display of the contact tree is ended before the chat window comes up.
    leave_contact_hover();
  } else if (tvw_lastuser->isVisible()) {
    TTreeNode* n = tvw_lastuser->Selected();
    // Nodes of the recent list carry the user record directly in Data, whereas the other two trees
    // go through user_of. Mixing the two up would cast the wrong record type.
    u = n != nullptr ? static_cast<const tag_user_data*>(n->Data) : nullptr;
  } else if (tvw_commonlist->isVisible()) {
    u = user_of(tvw_commonlist->Selected());
  }
  if (u != nullptr) open_message_form(u->uid);
}

void Tfrm_korvu_mainform::mmu_sendfilesClick(TObject*) {
  const tag_user_data* u = selected_user();
  if (u == nullptr) return;
  // The handle is 0 when the chat was refused, for example for the own entry or a hidden
  // department, and then no file dialog appears.
  if (HWND chat = open_message_form(u->uid)) chat_send_files(chat, false);
}

void Tfrm_korvu_mainform::mmu_senddirClick(TObject*) {
  const tag_user_data* u = selected_user();
  if (u == nullptr) return;
  if (HWND chat = open_message_form(u->uid)) chat_send_files(chat, true);
}

HWND Tfrm_korvu_mainform::open_multiparty_form(bool add_selected, QWidget* parent, bool file_page) {
  // Files and messages are separate rights, 12 and 11, each with its own refusal text. The check
  // comes before the selection is read.
  if (!has_right(file_page ? 12 : 11)) {
    command_box(parent != nullptr ? parent : this, file_page ? "purviewinfo_pur_box11" : "purviewinfo_pur_box15");
    return 0;
  }
  // The default target stands for no preselected receiver. It stays that way when no branch below
  // finds a fitting selection, and the window opens all the same.
  MultipartyTarget target;
  {
    std::unique_ptr<Tread_guard> g;
    // The guard sits in a pointer because it can only be taken when a directory exists. It is
    // released at the end of this block, before the window opens.
    if (g_directory != nullptr) g = std::make_unique<Tread_guard>(g_directory->lock);
    if (left_list == kPanelContacts && add_selected) {
      if (const tag_dept_data* d = dept_of(tvw_mainlist->Selected())) target = {MultipartyTarget::kDept, d->did};
    } else if (left_list == kPanelClubs && add_selected) {
      if (const tag_ui_clubdata* c = selected_club()) target = {MultipartyTarget::kClub, c->cid};
    } else if (left_list == kPanelCommon) {
      // This branch does not look at add_selected, so a broadcast from the main menu also starts
      // with the selected group while the common list is in front.
      TTreeNode* n = tvw_commonlist->Selected();
      const tag_contact_node* c = contact_of(n);
      // A node at level 0 with a record is a group itself. Deeper nodes are its members, and
      // casting their record to a group would read the wrong type.
      if (n != nullptr && n->Level() == 0 && c != nullptr && c->record != nullptr)
        target = {MultipartyTarget::kGroup, static_cast<const tag_group_data*>(c->record)->gid};
    }
  }
  // The target holds a kind and an id, not a pointer into the directory, so it stays usable after
  // the lock is gone.
  return open_multiparty_chat(target, file_page);
}

// The four commands differ in two arguments: the first says whether the selected department or
// club becomes the target, the last whether the file page is opened.
void Tfrm_korvu_mainform::mmu_sendbroadcastClick(TObject*) { open_multiparty_form(true, this, false); }
void Tfrm_korvu_mainform::mmu_filebroadcastClick(TObject*) { open_multiparty_form(true, this, true); }
void Tfrm_korvu_mainform::mmu_broadcastClick(TObject*) { open_multiparty_form(false, this, false); }
void Tfrm_korvu_mainform::mmu_broadcastfileClick(TObject*) { open_multiparty_form(false, this, true); }

// Takes over the raw pointer: from here on the unique_ptr frees the offer, so the caller must not
// delete it or use it again.
void Tfrm_korvu_mainform::show_file_offer(tag_file_offer* offer) {
  open_file_offer(std::unique_ptr<tag_file_offer>(offer));
}

void Tfrm_korvu_mainform::show_file_notice(tag_file_data* record) {
  open_offline_offer(std::unique_ptr<tag_file_data>(record));
}

namespace {
// Tells just whether the user is known. The record found is not handed out, because it may be read
// only under the lock taken here.
bool listed_user(uint32_t uid) {
  if (g_directory == nullptr) return false;
  Tread_guard g(g_directory->lock);
  return g_directory->users.find_user(uid) != nullptr;
}
}  // namespace

// The chat window's own send-file or send-folder command, the window brought forward first (the
// command's dialog opens over it).
void Tfrm_korvu_mainform::chat_send_files(HWND chat, bool folder) {
  // The registry returns whatever object stands behind the handle. The cast gives null for a
  // closed window or one of another kind, and the command then ends quietly.
  auto* form = dynamic_cast<Tfrm_messageform*>(window_registry().sink_of(chat));
  if (form == nullptr) return;
  bring_forward(chat);
  if (folder)
    form->send_folder();
  else
    form->send_file_command();
}

// Files and folders dropped on a contact go through that colleague's chat window.
void Tfrm_korvu_mainform::chat_send_path(HWND chat, const std::u16string& path, DropSend how) {
  auto* form = dynamic_cast<Tfrm_messageform*>(window_registry().sink_of(chat));
  if (form == nullptr) return;
  // There is no default branch, so a new DropSend value would send nothing until it gets a case
  // here.
  switch (how) {
    case DropSend::kRelayed:
      form->send_file_through_server(path, true);
      break;
    case DropSend::kDirect:
      form->send_file_direct(path);
      break;
    case DropSend::kFolder:
      form->send_dropped_folder(path);
      break;
  }
}

void Tfrm_korvu_mainform::open_file_offer(std::unique_ptr<tag_file_offer> offer) {
  // An offer from somebody outside the directory is dropped here, and the unique_ptr frees it on
  // return.
  if (offer == nullptr || !listed_user(offer->sender_uid)) return;
  const uint32_t sender = offer->sender_uid;
  // The sender's chat window takes the record and adds its receiving node.
  if (HWND chat = open_message_form(sender)) {
    // Posting hands ownership to the message, so offer must not be used after this line. If no
    // chat opened, the offer is still owned here and is freed at the end.
    KVM_FILE_OFFER.post(chat, std::move(offer));
    bring_forward(chat);
  }
}

void Tfrm_korvu_mainform::open_offline_offer(std::unique_ptr<tag_file_data> record) {
  if (record == nullptr) return;
  const uint32_t sender = record->user_id;
  if (!listed_user(sender)) return;
  // The sound comes before the chat is opened, so it is heard even when open_message_form refuses,
  // for instance because the sender's department is not visible.
  play_file_sound();
  if (HWND chat = open_message_form(sender)) {
    KVM_DOCUMENT_NEW.post(chat, std::move(record));
    bring_forward(chat);
  }
  // Repainted in either case, whether or not a chat window opened for the record.
  tvw_mainlist->Invalidate();
}

// ---- information cards --------------------------------------------------------------------------------

HWND Tfrm_korvu_mainform::find_information_card(uint32_t uid) { return information_card_of(uid); }

void Tfrm_korvu_mainform::open_information_card(uint32_t uid) {
  if (uid == 0) return;
  // There is one card for each user at most: an existing one is looked up first, and a new form is
  // created only when none is found.
  if (HWND card = information_card_of(uid)) {
    // An open card of the user only comes to the front.
    if (auto* form = dynamic_cast<TForm*>(window_registry().sink_of(card))) {
      // showNormal brings back a minimized card, which raising it alone would not do.
      form->showNormal();
      form->BringToFront();
    }
    return;
  }
  show_information_form(uid);
}

void Tfrm_korvu_mainform::open_own_information() {
  if (g_run_base != nullptr) open_information_card(g_run_base->my_uid);
}

void Tfrm_korvu_mainform::mmu_infoClick(TObject*) { open_own_information(); }

void Tfrm_korvu_mainform::mmu_viewinfoClick(TObject*) {
  if (const tag_user_data* u = selected_user()) open_information_card(u->uid);
}

void Tfrm_korvu_mainform::mmu_viewtalkhisClick(TObject*) {
  if (const tag_user_data* u = selected_user()) show_history_form(u->uid, 2);
}

void Tfrm_korvu_mainform::mmu_shownetinfoClick(TObject*) {
  if (const tag_user_data* u = selected_user()) show_netinfo_form(u->uid);
}

// ---- the own photo's menu ----------------------------------------------------------------------------

void Tfrm_korvu_mainform::popup_photo_menu() {
  if (phase() != kPhaseContacts || photo_view == nullptr) return;
  // The items are set before the menu appears. The reduced state stays on them after it closes, so
  // code that wants the full menu has to call this with false first.
  set_photo_menu_mode(true);
  // The menu opens one pixel below the photo, aligned with its left edge: for a photo 40 pixels
  // high that is y = 41 in the photo's own coordinates, mapped to the screen.
  const QPoint at = photo_view->mapToGlobal(QPoint(0, photo_view->height() + 1));
  ppm_mainmenu->Popup(at.x(), at.y());
}

void Tfrm_korvu_mainform::set_photo_menu_mode(bool reduced) {
  // Hidden in both modes, so it is set apart from the list below, whose items come back when
  // reduced is false.
  mmu_skinmanager->Visible = false;
  for (TMenuItem* i :
       {mmu_selectlanguage, N38, mmu_korvubbs, mmu_about, N1, mmu_delaccount, mmu_logout, N39, mmu_xexit1})
    i->Visible = !reduced;
  // The forum item opens the page the installation names; without one it is not offered.
  if (!reduced && maker_page("forum").empty()) mmu_korvubbs->Visible = false;
}

void Tfrm_korvu_mainform::on_photo_click(TObject*) { popup_photo_menu(); }

void Tfrm_korvu_mainform::on_photo_mouse_down(TObject*, TMouseButton Button, TShiftState, int, int) {
  // The right button opens the menu on the press itself; a left click arrives through
  // on_photo_click and shows the same menu.
  if (Button == mbRight) popup_photo_menu();
}

// ---- the incoming-message pop-up's place ----------------------------------------------------------------

QPoint Tfrm_korvu_mainform::message_popup_position(int left, int top, const RECT& screen) {
  // Turns a saved position into one for the present screen, which may be smaller than the one it
  // was saved on. On a screen 1920 wide and 1080 high a saved (2500, 300) becomes (1720, 300), and
  // (0, 0) becomes (1820, 100).
  const int width = screen.right - screen.left;
  const int height = screen.bottom - screen.top;
  if (left == 0 && top == 0) return QPoint(width - 100, 100);  // a saved (0, 0) counts as none
  if (left > width) left = width - 200;
  if (top > height) top = height - 200;
  return QPoint(left, top);
}

void Tfrm_korvu_mainform::show_message_popup(bool show) {
  if (show) {
    const RECT screen = services().screen->screen_rect();
    const std::string ini = g_optiondata != nullptr ? g_optiondata->user_config_file() : std::string();
    const int width = screen.right - screen.left;
    // Without a user configuration file the defaults are used, and they match the place
    // message_popup_position chooses for (0, 0): 100 pixels in from the right edge and 100 down.
    const int left = ini.empty() ? width - 100 : profile_get_int(ini, "getmessagepos", "left", width - 100);
    const int top = ini.empty() ? 100 : profile_get_int(ini, "getmessagepos", "top", 100);
    const QPoint at = message_popup_position(left, top, screen);
    show_message_popup_form(at);
    return;
  }
  hide_message_popup_form();
}

// ---- the virus check and the temporary folder ---------------------------------------------------------

void Tfrm_korvu_mainform::run_virus_check(const std::u16string& path) {
  const std::string file = to_system_path(path);
  // Several conditions must hold before a program starts: the received path is a plain file,
  // options are loaded, ckb_killtool is on (it is off by default) and edt_killtool names a plain
  // file. When one fails the method ends without a message.
  if (!is_regular_file(file) || g_optiondata == nullptr) return;
  if (!g_optiondata->read_bool("transfer", "ckb_killtool", false)) return;
  std::u16string program;
  g_optiondata->read_string("transfer", "edt_killtool", program, 261, nullptr);
  const std::string checker = to_system_path(program);
  if (!is_regular_file(checker)) return;  // a missing checker is skipped
  // The received path is the checker's one argument: no shell reads it.
  services().shell->run_program(QString::fromStdString(checker), {QString::fromStdString(file)});
}

void Tfrm_korvu_mainform::delete_folder_files(const std::string& folder) {
  if (folder.empty()) return;
  // O_DIRECTORY refuses anything but a folder and O_NOFOLLOW refuses a folder path whose last part
  // is a link. All later steps work on this descriptor, so they stay in the folder opened here
  // even if its path is renamed or replaced meanwhile.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    // A folder that does not exist has nothing to delete, so it is not logged as an error.
    if (errno != ENOENT) log_syscall_error("open", errno, folder);
    return;
  }
  // On success the stream takes over dir_fd, and closedir closes both. Just the failure branch has
  // to close the descriptor itself.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    log_syscall_error("fdopendir", errno, folder);
    ::close(dir_fd);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Plain files only; a link is never followed (the link itself stays too).
    struct stat st {};
    // Subfolders fail the plain-file test too, so their contents are not touched. An entry that
    // vanished since it was listed makes fstatat fail and is passed over.
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file that cannot be removed is logged and the loop goes on, so one failure does not keep
    // the others in the folder.
    if (::unlinkat(dir_fd, e->d_name, 0) != 0) log_syscall_error("unlinkat", errno, folder + "/" + e->d_name);
  }
  ::closedir(dir);
}

// ---- contact menu, department menu, display options ----------------------------------------------------

void Tfrm_korvu_mainform::ppm_listbox_user_captionPopup(TObject*) {
  mmu_senddir->Enabled = true;
  // Sending a file needs a session, so this item follows the sign-in state each time the menu
  // opens.
  mmu_sendfiles->Enabled = !offline();
  // The right is the first condition for the network details; the selected user can then only take
  // the item away, not grant it.
  bool net = has_right(21);
  if (net) {
    // The selection of the contact tree or the recent contacts (a search row is not kept).
    const tag_user_data* u = nullptr;
    if (tvw_mainlist->isVisible()) {
      u = user_of(tvw_mainlist->Selected());
    } else if (tvw_lastuser->isVisible() && tvw_lastuser->Selected() != nullptr) {
      u = static_cast<const tag_user_data*>(tvw_lastuser->Selected()->Data);
    }
    // A user with status 3 or higher and no LAN address has no details to show. With status 2, or
    // with an address, the item keeps the state the right gave it.
    if (u != nullptr && u->status >= 3 && u->lan_ip.empty()) net = false;
  }
  // N34 is the separator directly above mmu_shownetinfo, so the two are switched together.
  N34->Enabled = net;
  mmu_shownetinfo->Enabled = net;
  // The entry is usable only when its submenu has items; otherwise it would open an empty list.
  mmu_addcommonlist->Enabled = !mmu_addcommonlist->submenu()->actions().isEmpty();
}

void Tfrm_korvu_mainform::ppm_listbox_dept_captionPopup(TObject*) {
  // Each of the three department commands sends through the server, so they share one sign-in
  // test.
  const bool on = !offline();
  for (TMenuItem* i : {mmu_sendbroadcast, mmu_filebroadcast, mmu_sendsystemmsg}) i->Enabled = on;
}

void Tfrm_korvu_mainform::mmu_sendsystemmsgClick(TObject*) {
  uint32_t did = 0;
  TTreeNode* n = tvw_mainlist->Selected();
  if (const tag_contact_node* c = contact_of(n); c != nullptr && c->record != nullptr) {
    // A selected department is used itself; for any other node the department of its parent is
    // taken, so the command also works from a colleague's row.
    if (c->kind == kContactNodeDept) {
      did = static_cast<const tag_dept_data*>(c->record)->did;
    } else if (const tag_dept_data* d = dept_of(n->Parent())) {
      did = d->did;
    }
  }
  // Without a department there is no receiver. This ends before the check of the right, so no
  // refusal box appears for an empty selection.
  if (did == 0) return;
  if (!has_right(10)) {
    command_box(this, "purviewinfo_pur_box17");
    return;
  }
  show_notice_composer(did);
}

void Tfrm_korvu_mainform::mmu_shownameClick(TObject* Sender) {
  // Both name-style items end up here with the clicked item as Sender. Any sender other than
  // mmu_showremark, null included, chooses the plain name.
  const bool remark = Sender == mmu_showremark;
  mmu_showremark->Checked = remark;
  mmu_showname->Checked = !remark;
  if (g_optiondata != nullptr) g_optiondata->set_display_remark(remark);
  tvw_mainlist->Invalidate();
  tvw_lastuser->Invalidate();
}

void Tfrm_korvu_mainform::mmu_showremarkClick(TObject* Sender) { mmu_shownameClick(Sender); }

void Tfrm_korvu_mainform::mmu_icontypesquareClick(TObject* Sender) {
  auto* item = dynamic_cast<TMenuItem*>(Sender);
  if (item == nullptr) return;
  // The Tag is the chosen style as wire_commands numbers it: 0 for the square item, 1 for the
  // circle and 2 for the small one.
  if (g_optiondata != nullptr) g_optiondata->set_contact_view(item->Tag);
  set_tree_item_heights();
  refresh_avatar_style();
  // The marks are read back from the options and not from the clicked item, so this has to come
  // after set_contact_view.
  update_icon_type_checks();
}

void Tfrm_korvu_mainform::update_icon_type_checks() {
  for (TMenuItem* i : {mmu_iconsmall, mmu_icontypesquare, mmu_icontypecircle}) {
    // All three marks are cleared first and exactly one is set below, so the items agree with the
    // stored options whatever was marked before.
    i->Checked = false;
    i->RadioItem = true;
  }
  const bool icons = g_optiondata != nullptr ? g_optiondata->read_bool("capture", "ckb_mainiconstyle", true) : true;
  const bool square = photo_shape_option();
  if (!icons) {
    // With the icon option off the small style is marked whatever the photo shape says; the shape
    // counts only while icons are on. Without loaded options icons count as on.
    mmu_iconsmall->Checked = true;
  } else if (square) {
    mmu_icontypesquare->Checked = true;
  } else {
    mmu_icontypecircle->Checked = true;
  }
}

// ---- main menu, tool buttons, sign-in panel ---------------------------------------------------------------

void Tfrm_korvu_mainform::mmu_ontopClick(TObject*) {
  mmu_ontop->Checked = !mmu_ontop->Checked.get();
  // The window and its docking get the same setting. They are changed before the saving, which is
  // left out while no user configuration file is known.
  if (g_vclcommon != nullptr) g_vclcommon->set_stay_on_top(this, mmu_ontop->Checked.get());
  set_docking_on_top(mmu_ontop->Checked.get());
  if (g_optiondata != nullptr && !g_optiondata->user_config_file().empty())
    g_optiondata->write_bool("normal", "ckb_awaytop", mmu_ontop->Checked.get());
}

void Tfrm_korvu_mainform::mmu_historymanagerClick(TObject*) { show_history_form(0, 0); }
void Tfrm_korvu_mainform::spb_historyClick(TObject* Sender) { mmu_historymanagerClick(Sender); }
void Tfrm_korvu_mainform::mmu_downloadlistClick(TObject*) { show_history_form(0, 7); }
void Tfrm_korvu_mainform::spb_findclubClick(TObject*) { show_club_search_form(); }
void Tfrm_korvu_mainform::spb_runinfoClick(TObject*) { show_runinfo_form(); }
void Tfrm_korvu_mainform::spb_netsettingClick(TObject*) { show_netsetting_form(); }
void Tfrm_korvu_mainform::spb_regidClick(TObject*) { show_signup_form(); }
void Tfrm_korvu_mainform::mmu_ediskClick(TObject*) { show_cloud_disk_form(); }
void Tfrm_korvu_mainform::mmu_showfocusClick(TObject*) { prepare_focus_advert(); }
void Tfrm_korvu_mainform::mmu_gonowClick(TObject*) {}
void Tfrm_korvu_mainform::mmu_gonowbackClick(TObject*) {}

void Tfrm_korvu_mainform::mmu_kvdesk_serverClick(TObject*) {
  // The port must be positive before it is cast to unsigned in the next step: a -1 would otherwise
  // turn into 4294967295.
  if (!has_right(23) || g_run_base == nullptr || g_run_base->remote_desktop_port <= 0) return;
  start_remote_desktop(static_cast<uint32_t>(g_run_base->remote_desktop_port));
}

void Tfrm_korvu_mainform::start_remote_desktop(uint32_t value) {
  // Both library functions are needed before anything starts: an object made by create_client has
  // to go back through delete_client, so one without the other is of no use.
  if (g_kvdesk_loader == nullptr || !g_kvdesk_loader->loaded() || g_kvdesk_loader->create_client == nullptr ||
      g_kvdesk_loader->delete_client == nullptr)
    return;
  // A new client object for every start: the one held is stopped and given back first.
  auto* client = static_cast<IKvdeskClient*>(remote_desk);
  if (client != nullptr) {
    // Stopped before it is given back, so the client is not deleted while its session still runs.
    client->stop();
    g_kvdesk_loader->delete_client(&client);
    remote_desk = nullptr;
  }
  g_kvdesk_loader->create_client(&client);
  // Kept between calls because the next start has to stop and return it. A failed creation stores
  // null, and the method ends right after.
  remote_desk = client;
  if (client == nullptr) return;
  // The server of the session, with the default port when the session has none.
  tag_kvdesk_target target{};
  // This default stays when there is no network object or when the session reports port 0; any
  // other port replaces it.
  target.port = 6900;
  std::string host;
  if (g_net != nullptr) {
    if (const uint32_t port = g_net->get_server_endpoint(host)) target.port = port;
  }
  // At most one byte less than the field is copied. copy adds no terminator, but target was zeroed
  // above, so the last byte stays 0 and the host ends properly even when it is cut.
  host.copy(target.host, std::min<size_t>(host.size(), sizeof target.host - 1));
  // value is the session's remote_desktop_port and goes in as a separate argument; the address and
  // port to connect to are those in target. A nonzero result means failure, which is shown only if
  // the client gives a reason.
  if (client->start(&target, static_cast<int32_t>(value), 0) != 0) {
    const char16_t* why = client->last_error();
    if (why != nullptr && *why != u'\0') ShowMessage(QString::fromStdU16String(why));
  }
}

// ---- the web panel's menu: the open web channel's page ----------------------------------------------

void Tfrm_korvu_mainform::mmu_ie_gobackClick(TObject*) {
  // active_channel is null while no web channel is open, and the command then does nothing. The
  // three commands below follow the same pattern.
  if (auto* view = static_cast<Ikvview*>(active_channel)) view->back();
}

void Tfrm_korvu_mainform::mmu_ie_forwardClick(TObject*) {
  if (auto* view = static_cast<Ikvview*>(active_channel)) view->forward();
}

void Tfrm_korvu_mainform::mmu_ie_stopClick(TObject*) {
  if (auto* view = static_cast<Ikvview*>(active_channel)) view->stop();
}

void Tfrm_korvu_mainform::mmu_ie_refreshClick(TObject*) {
  if (auto* view = static_cast<Ikvview*>(active_channel)) view->reload();
}

// The rich-text controls' edit menu runs its commands through the menu object of the window.
void Tfrm_korvu_mainform::mmu_selectallClick(TObject* Sender) {
  if (edit_menu != nullptr) edit_menu->mmu_selectallClick(Sender);
}

// Both pages open by the one link rule (any other text is not opened).
void Tfrm_korvu_mainform::mmu_korvubbsClick(TObject*) { open_link(QString::fromStdU16String(maker_page("forum"))); }

void Tfrm_korvu_mainform::mmu_newversion1Click(TObject*) {
  open_link(QString::fromStdU16String(maker_page("download")));
}

void Tfrm_korvu_mainform::gui_checkbox_autoClick(TObject*) {
  // This works in one direction: ticking gui_checkbox_auto also ticks gui_checkbox_pswd, but
  // clearing the first leaves the second as it is.
  if (gui_checkbox_auto->Checked && !gui_checkbox_pswd->Checked) gui_checkbox_pswd->Checked = true;
}

void Tfrm_korvu_mainform::rve_accountExit(TObject*) {
  // Takes the highlight off the text when the box loses the focus; update then repaints it without
  // the selection.
  rve_account->deselect();
  rve_account->update();
}

void Tfrm_korvu_mainform::rve_accountChange(TObject*) {
  // The window's own writes of the box fill the password themselves.
  if (account_guard == 0) fill_saved_password();
  // This stands outside the guard, so the menu item follows the window's own writes as well as
  // typing.
  update_delaccount_item();
}

void Tfrm_korvu_mainform::update_delaccount_item() {
  mmu_delaccount->Enabled = false;
  // The item ends up enabled exactly when the account box holds text, and mmu_delaccountClick
  // checks the same again before it opens the dialog.
  if (!rve_account->Text.get().isEmpty()) mmu_delaccount->Enabled = true;
}

void Tfrm_korvu_mainform::mmu_delaccountClick(TObject*) {
  const QString account = rve_account->Text.get();
  if (account.isEmpty()) return;
  show_delaccount_form(account);
}

// The rights, club-creation and account-removal dialogs are forms of their own.
void Tfrm_korvu_mainform::show_rights_form() { ::kv::show_purview_form(); }

void Tfrm_korvu_mainform::show_club_creation_form() { ::kv::show_club_form(); }

// The member and the free function share a name. Without the ::kv:: prefix the lookup would find
// this member first and not the form's function.
void Tfrm_korvu_mainform::show_delaccount_form(const QString& account) {
  ::kv::show_delaccount_form(Handle(), account.toStdString());
}

// ---- operations the hub and the construction call ------------------------------------------------------

void Tfrm_korvu_mainform::show_system_notice(tag_notice_record* notice) {
  // Takes over the raw pointer at once, so the notice is freed on each way out and the caller must
  // not use it afterwards.
  std::unique_ptr<tag_notice_record> owned(notice);
  if (owned == nullptr) return;
  // The window comes first and does not depend on the store: with no open database the notice is
  // still shown, just not kept.
  show_notice_window(*owned);
  // Every notice is kept in the local store as type 4, whatever its kind.
  if (g_dbx_imdb != nullptr && g_dbx_imdb->is_open()) {
    auto record = std::make_unique<tag_db_message>();
    // Clears the whole record, so fields not set below go into the store as zero and not as
    // leftover memory.
    std::memset(record.get(), 0, sizeof(tag_db_message));
    record->type = 4;
    // Stored as already shown, because the window for this notice was opened just above.
    record->showed = 1;
    // Since type is 4 for each notice, the notice's own kind is carried in sendcid.
    record->sendcid = owned->kind;
    record->sendid = owned->sender;
    set_fixed_text(record->time, sizeof record->time, local_time_text());
    const std::string title = fixed_text(owned->title, sizeof owned->title);
    const std::string body = fixed_text(owned->body, sizeof owned->body);
    // Title and body share one field, joined by "|||": "Meeting" and "Room 2" are stored as
    // "Meeting|||Room 2". A reader has to split at that mark.
    set_fixed_text(record->message, sizeof record->message, title + "|||" + body);
    // The store gets a plain pointer for the length of the call; the record still belongs to this
    // block, which frees it.
    g_dbx_imdb->insert(record.get(), kPartMessages);
  }
}

bool Tfrm_korvu_mainform::parse_server_address(std::string_view program_path, std::string& host, int& port) {
  // Reads a server from a program's file name of the form name_host_port.extension. For
  // "/tmp/setup_chat.example_8000.exe" the folder and ".exe" are cut off, port_text becomes
  // "8000", rest "setup_chat.example" and host_text "chat.example".
  std::string_view name = program_path;
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // The last dot is taken as the start of the extension, so the name needs one.
  // "setup_chat.example_8000" without it is cut to "setup_chat", whose last part is not a number,
  // and the result is false.
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  const size_t last = name.rfind('_');
  if (last == std::string_view::npos) return false;
  const std::string_view port_text = name.substr(last + 1);
  const std::string_view rest = name.substr(0, last);
  const size_t before = rest.rfind('_');
  // The leading name is optional: for "chat.example_8000.exe" no second underscore is left, and
  // the whole rest is the host.
  const std::string_view host_text = before == std::string_view::npos ? rest : rest.substr(before + 1);
  long value = 0;
  // At most six digits are accepted, which keeps value at 999999 or less, so the sum below cannot
  // overflow.
  if (port_text.empty() || port_text.size() > 6) return false;
  for (char ch : port_text) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + (ch - '0');
  }
  // The host needs at least six characters with a dot among them, and the port must lie between 1
  // and 65534.
  if (host_text.size() <= 5 || host_text.find('.') == std::string_view::npos || value <= 0 || value >= 65535)
    return false;
  // The results are written after all the checks, so on false the caller's host and port are
  // unchanged.
  host.assign(host_text);
  port = static_cast<int>(value);
  return true;
}

void Tfrm_korvu_mainform::import_server_address() {
  if (g_run_base == nullptr) return;
  const std::string ini = join_path(g_run_base->appdata_folder(), "users/setting.ini");
  // An address that is already set wins: the method ends here and does not look at the installer's
  // entry.
  if (!profile_get_string(ini, "server_addr_info", "serveraddr").empty()) return;
  const std::string program = profile_get_string(ini, "otheraddr", "addr");
  if (program.empty()) return;
  std::string host;
  int port = 0;
  if (parse_server_address(program, host, port)) {
    profile_write_string(ini, "server_addr_info", "serveraddr", host.c_str());
    profile_write_int(ini, "server_addr_info", "serverport", port);
  }
  // This stands outside the if, so it runs for a path that gave no address as well as for an
  // imported one.
  profile_write_string(ini, "otheraddr", nullptr, nullptr);
  // The next sign-in connects to the imported address: the settings in memory are read again.
  if (g_netsetting != nullptr) g_netsetting->load_settings();
}

void Tfrm_korvu_mainform::open_all_unread() {
  // The recent contacts are sorted again only when at least one chat was opened; otherwise their
  // order has no reason to change.
  if (open_all_unread_chats() >= 1) sort_recent_contacts();
}

uint32_t Tfrm_korvu_mainform::send_to_server(const std::vector<uint8_t>& packet) {
  const uint32_t sent = packet_sender().send(packet);
  // A result of 0 means that nothing was sent. last_request and requests_sent change only on
  // success, so they describe packets that really went out.
  if (sent != 0) {
    last_request = packet;
    ++requests_sent;
  }
  return sent;
}

// ---- dialogs kept once -----------------------------------------------------------------------------------

void Tfrm_korvu_mainform::mmu_aboutClick(TObject*) { show_about_form(); }
void Tfrm_korvu_mainform::mmu_passwordClick(TObject*) { show_password_form(); }
void Tfrm_korvu_mainform::mmu_autoreplyClick(TObject*) { show_autoreply_form(); }
void Tfrm_korvu_mainform::mmu_selectphotoClick(TObject*) { show_photo_chooser_form(); }

void Tfrm_korvu_mainform::tvw_commonlistDblClick(TObject*) {
  if (const tag_user_data* u = user_of(tvw_commonlist->Selected())) open_message_form(u->uid);
}

// ---- wiring ----------------------------------------------------------------------------------------------

void Tfrm_korvu_mainform::wire_commands() {
  // The contact menu: send | icon style | name style, notes, network details | recent | groups.
  TkvPopupMenu* user_menu = ppm_listbox_user_caption;
  // Items appear in the order they are added, so the order of these lists and calls is the layout
  // of the menu.
  for (TMenuItem* i : {mmu_sendmsg, mmu_sendfiles, mmu_senddir}) user_menu->addAction(i);
  user_menu->addSeparator();
  user_menu->addAction(mmu_icontype);
  int tag = 0;
  for (TMenuItem* i : {mmu_icontypesquare, mmu_icontypecircle}) {
    // The Tag is the value that mmu_icontypesquareClick stores as the contact view, so the order
    // of this list matters: square is 0 and circle 1, while mmu_iconsmall gets 2 below.
    i->Tag = tag++;
    i->setParent(mmu_icontype);  // a radio item's group is its parent's items
    mmu_icontype->submenu()->addAction(i);
  }
  mmu_icontype->submenu()->addSeparator();
  mmu_iconsmall->Tag = 2;
  mmu_iconsmall->setParent(mmu_icontype);
  mmu_icontype->submenu()->addAction(mmu_iconsmall);
  user_menu->addAction(mmu_nametype);
  mmu_nametype->submenu()->addAction(mmu_showname);
  mmu_nametype->submenu()->addAction(mmu_showremark);
  // Created here and kept as a member, because the menu's popup handler switches it together with
  // the network details.
  N34 = new TMenuItem(this, QStringLiteral("N34"));
  N34->setSeparator(true);
  for (TMenuItem* i : {mmu_display_info2, mmu_onlyline1, mmu_viewinfo, mmu_viewtalkhis, N34, mmu_shownetinfo,
                       mmu_msgline1, mmu_dellastuser, mmu_delalllastuser, mmu_addcommonlist})
    user_menu->addAction(i);
  // The item stays hidden in this menu, but its check mark is still kept in step by
  // mmu_onlylineClick.
  mmu_onlyline1->Visible = false;
  // The enabled states are worked out each time the menu is about to open, so they fit the
  // selection and sign-in state of that moment.
  QObject::connect(user_menu, &QMenu::aboutToShow, this,
                   [this] { ppm_listbox_user_captionPopup(ppm_listbox_user_caption); });
  // The department menu and the broadcast menu.
  for (TMenuItem* i : {mmu_sendbroadcast, mmu_filebroadcast}) ppm_listbox_dept_caption->addAction(i);
  ppm_listbox_dept_caption->addSeparator();
  ppm_listbox_dept_caption->addAction(mmu_sendsystemmsg);
  ppm_listbox_dept_caption->addAction(mmu_onlyline2);
  mmu_onlyline2->Visible = false;
  QObject::connect(ppm_listbox_dept_caption, &QMenu::aboutToShow, this,
                   [this] { ppm_listbox_dept_captionPopup(ppm_listbox_dept_caption); });
  ppm_broadcast->addAction(mmu_broadcast1);
  ppm_broadcast->addAction(mmu_broadcastfile1);
  ppm_broadcast->addSeparator();
  ppm_broadcast->addAction(mmu_systemmsg1);
  // The photo menu: six sizes (Tags 0-5, no command) and the own photo's click (Tag 6).
  tag = 0;
  for (TMenuItem* i : {mmu_min, mmu_mid, mmu_max, mmu_max1, mmu_max2, mmu_max3, mmu_info1}) {
    // mmu_min gets 0 and mmu_info1, the seventh, gets 6, the one value that mmu_info1Click acts
    // on. Keep mmu_info1 last and six items before it.
    i->Tag = tag++;
    ppm_photomenu->addAction(i);
    i->OnClick = method(this, &Tfrm_korvu_mainform::mmu_info1Click);
  }

  struct Bind {
    TMenuItem* item;
    void (Tfrm_korvu_mainform::*handler)(TObject*);
  };
  using F = Tfrm_korvu_mainform;
  // Items that appear in several menus share one handler, which sets the marks of all its copies.
  // Handlers that tell their items apart do so by Sender or Tag.
  const Bind binds[] = {
      {mmu_option1, &F::mmu_optionClick},
      {mmu_about2, &F::mmu_aboutClick},
      {mmu_purview, &F::mmu_purviewClick},
      {mmu_display_showinfo, &F::mmu_display_showinfoClick},
      {mmu_display_info2, &F::mmu_display_showinfoClick},
      {mmu_onlyline, &F::mmu_onlylineClick},
      {mmu_onlyline1, &F::mmu_onlylineClick},
      {mmu_onlyline2, &F::mmu_onlylineClick},
      {mmu_tipmsgfrm, &F::mmu_tipmsgfrmClick},
      {mmu_msgtip_form, &F::mmu_tipmsgfrmClick},
      {mmu_sendmsg, &F::mmu_sendmsgClick},
      {mmu_sendfiles, &F::mmu_sendfilesClick},
      {mmu_senddir, &F::mmu_senddirClick},
      {mmu_viewinfo, &F::mmu_viewinfoClick},
      {mmu_viewtalkhis, &F::mmu_viewtalkhisClick},
      {mmu_shownetinfo, &F::mmu_shownetinfoClick},
      {mmu_info, &F::mmu_infoClick},
      {mmu_info_x1, &F::mmu_infoClick},
      {mmu_showname, &F::mmu_shownameClick},
      {mmu_showremark, &F::mmu_showremarkClick},
      {mmu_icontypesquare, &F::mmu_icontypesquareClick},
      {mmu_icontypecircle, &F::mmu_icontypesquareClick},
      {mmu_iconsmall, &F::mmu_icontypesquareClick},
      {mmu_sendbroadcast, &F::mmu_sendbroadcastClick},
      {mmu_filebroadcast, &F::mmu_filebroadcastClick},
      {mmu_broadcast, &F::mmu_broadcastClick},
      {mmu_broadcast1, &F::mmu_broadcastClick},
      {mmu_broadcastfile, &F::mmu_broadcastfileClick},
      {mmu_broadcastfile1, &F::mmu_broadcastfileClick},
      {mmu_sendsystemmsg, &F::mmu_sendsystemmsgClick},
      {mmu_systemmsg, &F::mmu_sendsystemmsgClick},
      {mmu_systemmsg1, &F::mmu_sendsystemmsgClick},
      {mmu_ontop, &F::mmu_ontopClick},
      {mmu_selectphoto, &F::mmu_selectphotoClick},
      {mmu_historymanager, &F::mmu_historymanagerClick},
      {mmu_downloadlist, &F::mmu_downloadlistClick},
      {mmu_edisk, &F::mmu_ediskClick},
      {mmu_edisktray, &F::mmu_ediskClick},
      {mmu_kvdesk_server, &F::mmu_kvdesk_serverClick},
      {mmu_ie_goback, &F::mmu_ie_gobackClick},
      {mmu_ie_forward, &F::mmu_ie_forwardClick},
      {mmu_ie_stop, &F::mmu_ie_stopClick},
      {mmu_ie_refresh, &F::mmu_ie_refreshClick},
      {mmu_showfocus, &F::mmu_showfocusClick},
      {mmu_showfocus2, &F::mmu_showfocusClick},
      {mmu_newversion1, &F::mmu_newversion1Click},
      {mmu_newversion2, &F::mmu_newversion1Click},
  };
  // The items are used without a null check, so each one in the table must exist before
  // wire_commands runs.
  for (const Bind& b : binds) b.item->OnClick = method(this, b.handler);
  spb_setting->OnClick = method(this, &F::spb_settingClick);
  spb_history->OnClick = method(this, &F::spb_historyClick);
  spb_runinfo->OnClick = method(this, &F::spb_runinfoClick);
  spb_findclub->OnClick = method(this, &F::spb_findclubClick);
  pbx_showinfo->OnDblClick = method(this, &F::pbx_showinfoDblClick);
  gui_checkbox_auto->OnClick = method(this, &F::gui_checkbox_autoClick);
  rve_account->OnChange = method(this, &F::rve_accountChange);
  // The old procedure is saved before it is replaced, because browser_panel_proc passes other
  // messages on to it. A second run of wire_commands would save the replacement as the old one,
  // and the panel would then call itself without end; it must run once.
  browser_panel_old_proc = pnl_imbrowser->WindowProc;
  pnl_imbrowser->WindowProc = [this](TMessage& m) { browser_panel_proc(m); };
  install_click_filter();
}

// ---- rows of the hub: menus ----

void Tfrm_korvu_mainform::command_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  // The row is added at the end, so rows already in the list are kept. It ties KVM_STATE_MENU to
  // row_state_menu.
  rows.insert(rows.end(), {
                              {KVM_STATE_MENU, S::kA, &F::row_state_menu, "status menu at the personal panel"},
                          });
}

void Tfrm_korvu_mainform::row_state_menu(TMessage&) {
  // The message's contents are not used: the place is worked out from the lower left corner of
  // pbx_stateinfo at the moment the menu opens, so it follows a moved window.
  const QPoint p = bottom_left_on_screen(pbx_stateinfo);
  ppm_state->Popup(p.x(), p.y());
}

}  // namespace kv
