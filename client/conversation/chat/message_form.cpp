/*
 * Runs one chat window, which talks to a single user, a club or a multi-party audience; the kind
 * chosen in set_kind decides the panels, sizes and buttons on show. Messages from the rest of the
 * client enter at WndProc, which finds a handler in one table and falls back on the base class. An
 * init call sets target and kind first, because peer(), club() and most handlers test them.
 * Directory records are shared, so they are looked up under the directory's lock. On closing,
 * FormCloseQuery settles unfinished transfers, then FormClose stops the timers, frees the parts
 * and leaves the form registry.
 */
#include "client/conversation/chat/message_form.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <filesystem>
#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/emotions_form.h"
#include "client/conversation/chat/pickers.h"
#include "client/conversation/chat/select_color_form.h"
#include "client/conversation/chat/skin_painter.h"
#include "client/conversation/chat/toolbars.h"
#include "client/conversation/voice/record_object.h"
#include "client/conversation/voice/wave.h"
#include "client/foundation/dll_kvview.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/gui/drop_target.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"
#include "client/session/broadcast_list.h"
#include "client/session/custom_objects.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/packet_io.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/skin/ad_banners.h"
#include "client/skin/contact_tree.h"
#include "client/skin/drawing_board.h"
#include "client/skin/photoview.h"
#include "client/skin/queryclose_form.h"
#include "client/skin/skinres.h"
#include "client/store/db_message.h"
#include "client/store/sqlite_tables.h"
#include "client/store/temp_custom.h"
#include "client/transfer/core/file_stores.h"
#include "client/transfer/core/http_task.h"
#include "framework/commands.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

namespace chat_form {

// The chat window's own text table is asked first; a key it lacks, or holds as an empty text, is
// looked up in the general language texts. The same fallback serves before that table exists.
QString text_of(std::string_view key) {
  if (g_messagefrm_initres != nullptr) {
    const std::u16string& t = g_messagefrm_initres->text(key);
    if (!t.empty()) return QString::fromStdU16String(t);
  }
  return QString::fromStdU16String(get_text_or_empty(key));
}

QString lang_text(std::string_view key) { return QString::fromStdU16String(get_text_or_empty(key)); }

Tdirectory* dir() { return g_directory; }

// Without a directory no right is granted, so a caller needs no null test of its own.
bool has_right(int flag) { return g_directory != nullptr && g_directory->permission.has(flag); }

// 0 stands for "no user known yet"; a caller that compares ids has to rule it out, as
// on_member_gone does.
uint32_t own_uid() { return g_run_base != nullptr ? g_run_base->my_uid : 0; }

void info_box(QWidget* owner, std::string_view key) { info_box_text(owner, text_of(key)); }

void info_box_text(QWidget* owner, const QString& text) {
  services().dialogs->message_box(owner, text, QStringLiteral("Korvu"), MB_OK | MB_ICONINFORMATION);
}

std::u16string now_text_wide() { return QString::fromStdString(local_time_text()).toStdU16String(); }

}  // namespace chat_form

using namespace chat_form;

// May stay unset. make_file_list tests it before the call and uses TEmptyFileList when there is no
// factory or the factory returns null.
TChatFileListFactory g_make_chat_file_list;

namespace {

// Lower bound of the side panel's width, both for a stored width in set_kind and while its
// splitter is dragged.
constexpr int kMinSidePanel = 120;
// Used twice in splitter_drag: as the least height of the editor area, and as the height that must
// remain above it for the conversation.
constexpr int kMinTalkHeight = 45;
// A TColor keeps red in its lowest byte and blue in the third, so 0xF0EBEB is red EB, green EB,
// blue F0.
constexpr TColor kFilePanelColour = 0xF0EBEB;
constexpr TColor kVoicePanelColour = 0xF5F5F5;

// A transfer list that holds no transfers: the window's list until the transfer list is built in.
class TEmptyFileList : public IChatFileList {
 public:
  // Starts hidden; show_file_list makes it visible. The parent widget deletes the panel, so this
  // object must not be used once the parent has gone.
  explicit TEmptyFileList(QWidget* parent) : panel_(new QWidget(parent)) {
    panel_->setObjectName(QStringLiteral("imfilelist"));
    panel_->setAutoFillBackground(true);
    panel_->hide();
  }
  bool has_unfinished() const override { return false; }
  void cancel_all() override {}
  void set_visible(bool visible) override {
    panel_->setVisible(visible);
    if (visible) panel_->raise();
  }
  bool visible() const override { return panel_->isVisible(); }
  void set_bounds(int left, int top, int width, int height) override {
    // A layout in a very small window can work out a negative size; it becomes 0 here.
    panel_->setGeometry(left, top, std::max(0, width), std::max(0, height));
  }
  void update_scroll() override {}

 private:
  QWidget* panel_;  // owned by its parent
};

// A chat window's pictures (the window's own picture, its backgrounds) are large blocks the
// allocator keeps once freed: after a window has gone, what is free is given back to the system,
// once for the windows that close together.
void give_back_freed_memory() {
#if defined(__GLIBC__)
  // Shared by all chat windows and used without a lock, so it relies on windows being destroyed on
  // the user interface thread. The zero timer runs when control is back in the event loop, after
  // the destructor that queued it has finished with its child controls. The flag is cleared before
  // the trim, so a window closed later queues a new one.
  static bool queued = false;
  if (queued) return;
  queued = true;
  QTimer::singleShot(0, [] {
    queued = false;
    malloc_trim(0);
  });
#endif
}

}  // namespace

// ---- the window-message table -----------------------------------------------------------------------

namespace {
using F = Tfrm_messageform;
}  // namespace

// Finds the table row for a message number, or null when the window has no handler for it. The
// table and its index are function statics: they are built on the first call and shared by every
// chat window, so a returned row stays valid for good.
const Tfrm_messageform::Row* Tfrm_messageform::find_row(uint32_t msg) {
  // A row of step kThenBase hands the message on to the base procedure after its handler; a row
  // of kOwn is the message's whole handling. Every sender is the client itself.
  using S = RowStep;
  // A message gets a handler by gaining a row here; without one it goes straight to the base
  // class. The text in each row only describes it. Several numbers may share a handler, which then
  // tells them apart by m.Msg, as on_canvas and on_hover do.
  static const Row kRows[] = {
      {KVM_CHAT_BROADCAST_TASK, S::kThenBase, &F::on_broadcast_task, "a broadcast upload task finished"},
      {KVM_CHAT_OBJECT_PACKAGE, S::kThenBase, &F::on_object_package, "an object package for the view"},
      {KVM_OBJECT_UNPACKED, S::kThenBase, &F::on_object_shown, "an object unpacked: shown in the view"},
      {KVM_OBJECT_PACKED, S::kThenBase, &F::on_object_packed, "an object packed: sent"},
      {WM_GETMINMAXINFO, S::kOwn, &F::on_min_max, "the smallest size the window may take"},
      {WM_SYSCOMMAND, S::kOwn, &F::on_syscommand, "the system menu and caption buttons"},
      {WM_RBUTTONDOWN, S::kOwn, &F::on_swallow, "a right click on the frame does nothing"},
      {WM_LBUTTONDBLCLK, S::kOwn, &F::on_swallow, "a double click on the frame does nothing"},
      {WM_DROPFILES, S::kOwn, &F::on_drop_files, "files dropped on the window"},
      {KVM_LANGUAGE_CHANGED, S::kOwn, &F::on_language, "the language changed: the texts again"},
      {KVM_CHAT_SECOND_SOURCE, S::kOwn, &F::on_upload_refusal, "an upload refused by the second source"},
      {KVM_EMOTICON_CHOSEN, S::kOwn, &F::on_emoticon, "an emoticon chosen in the picker"},
      {KVM_CHAT_CLUB_RELAY, S::kOwn, &F::on_club_relay, "a club relay for this window"},
      {KVM_STATUS_RESULT, S::kOwn, &F::on_peer_changed, "the peer's presence changed"},
      {KVM_NAME_RESULT, S::kOwn, &F::on_peer_changed, "the peer's name changed"},
      {KVM_CLIPBOARD_FILE, S::kOwn, &F::on_insert_picture, "a picture from the clipboard into the editor"},
      {KVM_EMOTICON_FILE, S::kOwn, &F::on_emoticon_file, "an emoticon of another set into the editor"},
      {KVM_CHAT_TITLE_DEPT, S::kOwn, &F::on_title_dept, "opened under a department: the title names it"},
      {KVM_CHAT_MULTI_FILE, S::kOwn, &F::on_multi_file, "a file of the multi-party message sent"},
      {KVM_CHAT_VIRUS_CHECK, S::kOwn, &F::on_virus_check, "a received file to the virus check"},
      {KVM_CHAT_DISK_FULL, S::kOwn, &F::on_disk_full, "the disk is full"},
      {KVM_CHAT_NUDGE, S::kOwn, &F::on_nudge, "a nudge arrived: the window shakes"},
      {KVM_COLOR_CHOSEN, S::kOwn, &F::on_canvas, "the drawing board: a colour chosen"},
      {KVM_MORE_COLORS, S::kOwn, &F::on_canvas, "the drawing board: the full colour choice"},
      {KVM_PEN_SIZE_CHOSEN, S::kOwn, &F::on_canvas, "the drawing board: a pen size chosen"},
      {KVM_SHAPE_CHOSEN, S::kOwn, &F::on_canvas, "the drawing board: a shape chosen"},
      {KVM_CHAT_IGNORED, S::kOwn, &F::on_ignored, "a notice the window takes and drops"},
      {KVM_SKIN_CHANGED, S::kOwn, &F::on_skin, "the skin changed: the pictures again"},
      {KVM_OPTIONS_APPLIED, S::kOwn, &F::on_view_options, "the view options applied"},
      {KVM_CHAT_RECORDS, S::kOwn, &F::on_records, "the records looked up again"},
      {KVM_START_CAPTURE, S::kOwn, &F::on_capture, "a screen capture starts"},
      {KVM_CHAT_RESTORE, S::kOwn, &F::on_restore, "a minimised window restored"},
      {KVM_PHOTO_CHANGED, S::kOwn, &F::on_photo, "the peer's photo changed"},
      {KVM_CLUB_TEXT, S::kOwn, &F::on_club_text, "the club's notice text"},
      {KVM_CLUB_MEMBERS, S::kOwn, &F::on_club_members, "the club's member list"},
      {KVM_CLUB_MEMBER_JOINED, S::kOwn, &F::on_member_joined, "a member joined the club"},
      {KVM_CHAT_TYPING, S::kOwn, &F::on_typing, "the peer types"},
      {KVM_USER_TEXTS, S::kOwn, &F::on_texts_changed, "a user's texts changed"},
      {KVM_CLUB_INFO, S::kOwn, &F::on_texts_changed, "the club's details changed"},
      {KVM_USER_ENTERED_DEPT, S::kOwn, &F::on_caption_again, "a user moved department: the caption again"},
      {KVM_CHAT_DEPT_TREE, S::kOwn, &F::on_dept_tree, "multi-party: the directory tree again"},
      {KVM_USER_REMOVED, S::kOwn, &F::on_user_removed, "a user left the directory"},
      {KVM_CHAT_MEMBER_GONE, S::kOwn, &F::on_member_gone, "a member left the club"},
      {KVM_SIGNED_IN_NOTICE, S::kOwn, &F::on_signed_in, "the client signed in again"},
      {KVM_AD_SETTINGS, S::kOwn, &F::on_ad_settings, "the advert settings arrived"},
      {KVM_OFFLINE_NOTICE, S::kOwn, &F::on_session, "the client went offline"},
      {KVM_PHOTO_CLICK_NOTICE, S::kOwn, &F::on_ignored, "a photo click the window takes and drops"},
      {KVM_PHOTO_HOVER_IN, S::kOwn, &F::on_hover, "the pointer over the photo"},
      {KVM_PHOTO_HOVER_OUT, S::kOwn, &F::on_hover, "the pointer off the photo"},
      {KVM_TOOLBAR_CLICK, S::kOwn, &F::on_toolbar, "a tool bar button clicked"},
      {KVM_TEXT_ADS_RELOAD, S::kOwn, &F::on_text_banner, "the text adverts loaded again"},
      {KVM_TEXT_ADS_REFRESH, S::kOwn, &F::on_text_banner, "the text adverts refreshed"},
      {KVM_IMAGE_ADS_RELOAD, S::kOwn, &F::on_image_banner, "the picture adverts loaded again"},
      {KVM_IMAGE_ADS_REFRESH, S::kOwn, &F::on_image_banner, "the picture adverts refreshed"},
      {KVM_ADS_FAILED, S::kOwn, &F::on_banner_closed, "an advert failed: its banner closes"},
      {KVM_CHAT_FILE_FIRST, S::kOwn, &F::on_file_node, "a transfer node's report"},
      {KVM_CHAT_FILE_FIRST + 1, S::kOwn, &F::on_file_node, "a transfer node's report"},
      {KVM_CHAT_FILE_FIRST + 2, S::kOwn, &F::on_file_node, "a transfer node's report"},
      {KVM_CHAT_FILE_FIRST + 3, S::kOwn, &F::on_file_node, "a transfer node's report"},
      {KVM_CHAT_FILE_FIRST + 4, S::kOwn, &F::on_file_node, "a transfer node's report"},
      {KVM_CHAT_FILE_FIRST + 5, S::kOwn, &F::on_file_node, "a transfer node's report"},
      {KVM_CHAT_FILE_LAST, S::kOwn, &F::on_file_node, "a transfer node's report"},
      {KVM_CHAT_BROADCAST_FILE, S::kOwn, &F::on_broadcast_file, "a broadcast file began"},
      {KVM_OFFER_ACCEPTED, S::kOwn, &F::on_offer_signal, "a file offer accepted"},
      {KVM_OFFER_REFUSED, S::kOwn, &F::on_offer_signal, "a file offer refused"},
      {KVM_OFFER_CANCELLED, S::kOwn, &F::on_offer_signal, "a file offer cancelled"},
      {KVM_OFFER_CANCELLED_FLAG, S::kOwn, &F::on_offer_signal, "a file offer cancelled (flag)"},
      {KVM_OFFER_FINISHED, S::kOwn, &F::on_offer_signal, "a file offer finished"},
      {KVM_FILE_OFFER, S::kOwn, &F::on_offer_record, "a file offer arrived"},
      {KVM_DOCUMENT_NEW, S::kOwn, &F::on_offer_record, "a document announced"},
      {KVM_DOCUMENT_STORED, S::kOwn, &F::on_offer_record, "a document stored"},
      {KVM_FILE_NOTICE, S::kOwn, &F::on_offer_record, "a file notice"},
      {KVM_LANE_REFUSAL, S::kOwn, &F::on_offer_record, "a direct lane refused"},
      {KVM_DIRECT_REQUEST, S::kOwn, &F::on_offer_record, "a direct transfer asked"},
      {KVM_VOICE_FRAMES, S::kOwn, &F::on_voice_frames, "voice frames recorded"},
      {KVM_VOICE_PLAYING, S::kOwn, &F::on_clip_started, "a voice clip starts playing elsewhere"},
      {KVM_VOICE_RECORDING, S::kOwn, &F::on_recording_started, "recording starts elsewhere"},
      {KVM_CHAT_UPLOAD_FAILED, S::kOwn, &F::on_upload_failed, "an upload failed"},
      {KVM_BOARD_ENTER, S::kOwn, &F::on_board_cursor, "the pointer on the drawing board"},
      {KVM_BOARD_LEAVE, S::kOwn, &F::on_board_cursor, "the pointer off the drawing board"},
      {KVM_FAST_REPLY_CHOSEN, S::kOwn, &F::on_fast_reply, "a quick reply chosen"},
  };
  static const Tnumber_index<Row> index(kRows, "chat window");
  return index.find(msg);
}

// Looks the message up and calls the member function its row names. A kOwn row ends there, so such
// a handler must set m.Result itself where the sender reads it, and must call the base itself if
// the base still has work to do, as on_syscommand does.
void Tfrm_messageform::WndProc(TMessage& m) {
  const Row* row = find_row(m.Msg);
  if (row == nullptr) {
    TFormSkinParent::WndProc(m);
    return;
  }
  (this->*row->handler)(m);
  if (row->who == RowStep::kThenBase) TFormSkinParent::WndProc(m);
}

// Repeats the advert and registry clean-up of FormClose, because a window can also be destroyed
// without having been closed; its entry would then point to freed memory.
Tfrm_messageform::~Tfrm_messageform() {
  drop_ad_view();
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindChat, this);
  // The controls go after this body: the memory is given back once they have.
  give_back_freed_memory();
}

void Tfrm_messageform::CreateParams(TCreateParams& Params) {
  TFormSkinParent::CreateParams(Params);  // a top-level window of its own (no owner window)
}

// Looks the peer up afresh on each call and takes no lock, so the caller holds the directory's
// lock for as long as it uses the pointer. Null means another kind of window, a peer marked as
// gone, no directory, or an id the user list does not hold.
const tag_user_data* Tfrm_messageform::peer() const {
  if (kind != kUser || !peer_present_ || dir() == nullptr) return nullptr;
  return dir()->users.find_user(target_id);
}

// The club counterpart of peer(), with the same duty to hold the directory's lock. It does not
// look at peer_present_, which concerns one-to-one windows.
const tag_ui_clubdata* Tfrm_messageform::club() const {
  if (kind != kClub || dir() == nullptr) return nullptr;
  return dir()->clubs.find_club(target_id);
}

// ---- kinds and init operations ----------------------------------------------------------------------

void Tfrm_messageform::set_kind(int32_t new_kind) {
  // Setting the kind a window already has does nothing, so the init calls can run again on an open
  // window without undoing the size the user gave it. Kinds outside kUser to kMulti are refused.
  // Before its first kind a window carries a negative one, which store_geometry and FormClose
  // allow for.
  if (new_kind == kind || new_kind < kUser || new_kind > kMulti) return;
  kind = new_kind;
  // Starting values; a stored size replaces them below.
  int w = kDefaultWidth[kind], h = kDefaultHeight[kind];
  pbx_subbut_file->Hide();
  switch (kind) {
    case kUser:
      tvw_msgformlist->Hide();
      photo->Show();
      pbx_rightbg->Visible = has_chat_ad();
      spl_right->Visible = has_chat_ad();
      tbt_sendfile->Show();
      tbt_messagegroup->Hide();
      break;
    case kClub:
      photo->Hide();
      tvw_msgformlist->Show();
      pbx_rightbg->Show();
      spl_right->Show();
      // Club and multi-party windows return to the text page, so the panels shown here and the
      // edit toolbar below match the page.
      page = kPageText;
      tbt_sendfile->Show();
      tbt_messagegroup->Hide();
      break;
    default:
      photo->Hide();
      tvw_msgformlist->Show();
      pbx_rightbg->Show();
      spl_right->Show();
      spl_bottom->Hide();
      rhv_view->Hide();
      pbx_drawhistorybg->Hide();
      page = kPageText;
      tbt_sendfile->Show();
      tbt_messagegroup->Show();
      tbt_club->Hide();
      pbx_subbut_file->Show();
      ckb_onlyonline->Show();
      lbl_selecttype->Show();
      break;
  }
  // 0 means that no width is known for the side panel, and the fallback further down decides.
  int split = 0;
  if (g_run_base != nullptr) {
    const int sw = static_cast<int>(g_run_base->get_chat_width(kind));
    const int sh = static_cast<int>(g_run_base->get_chat_height(kind));
    // Width and height are taken as a pair: if either is 0, both defaults stay, so a half-stored
    // size never mixes with a default.
    if (sw >= 1 && sh >= 1) {
      w = sw;
      h = sh;
    }
    const int edit = static_cast<int>(g_run_base->get_chat_editheight(kind));
    if (edit > 0) pbx_drawtalkbg->Height = edit;
    split = static_cast<int>(g_run_base->get_chat_splitvalue(kind));
    // In a one-to-one window with an advert the panel has to fit the advert, so the advert's
    // width, when known, overrides the split the user dragged.
    if (kind == kUser && has_chat_ad() && g_run_base->get_chat_ad_width() > 0)
      split = static_cast<int>(g_run_base->get_chat_ad_width());
  }
  // A known width is raised to the minimum: 90 becomes 120, 250 stays. With no width known, a
  // panel narrower than 120 gets 160 in a one-to-one window and 200 otherwise, and a wider one is
  // left alone.
  if (split > 0)
    pbx_rightbg->Width = std::max(kMinSidePanel, split);
  else if (pbx_rightbg->width() < kMinSidePanel)
    pbx_rightbg->Width = kind == kUser ? 160 : 200;
  resize(std::max(w, kMinWidth), std::max(h, kMinHeight));
  if (edit_toolbar) edit_toolbar->set_visible(page == kPageText, kind);
  // Called even though resize may already have laid the window out: panels were shown and hidden
  // above, and a resize to the current size changes nothing by itself.
  layout();
}

// Turns the window into a one-to-one chat. target_id and peer_present_ are set before set_kind and
// refresh_peer, since peer() answers null without them and the photo and online state would fall
// back to defaults.
void Tfrm_messageform::init_user_chat(uint32_t uid) {
  setAcceptDrops(true);
  target_id = uid;
  peer_present_ = true;
  set_kind(kUser);
  refresh_peer();
  update_title();
  show_offline_tip();
  {
    // The guard sits in a pointer because there may be no directory to lock. refresh_peer has
    // taken and released the same lock by now. The guard lasts to the end of this block, which
    // covers each use of u.
    std::unique_ptr<Tread_guard> g;
    if (dir() != nullptr) g = std::make_unique<Tread_guard>(dir()->lock);
    const tag_user_data* u = peer();
    // The photo is asked for when it was never checked for this user, or when it was checked but
    // its file is no longer on disk. A user the directory does not hold causes no request.
    bool missing = u != nullptr && u->photo_checked == 0;
    if (u != nullptr && !missing && g_run_base != nullptr) {
      std::error_code ec;
      missing = !std::filesystem::exists(g_run_base->get_photo_path(uid, false), ec);
    }
    if (missing) packet_sender().send_photo_check(uid);
  }
  pbx_skinbg->Invalidate();
  open_chat_ad();
}

// Asks the server for the club's notice, naming the club and the own id (0 without a run base).
// The answer is not awaited here.
void Tfrm_messageform::ask_club_notice(uint32_t cid) {
  const uint32_t me = g_run_base != nullptr ? g_run_base->my_uid : 0;
  packet_sender().send(make_id_request(kCmdClubNotice, {cid, me}));
}

// Also runs on an open window when a club relay arrives (on_club_relay), so each step must bear
// repeating; set_kind ignores the second call and the member tree is filled anew.
void Tfrm_messageform::init_club_chat(uint32_t cid) {
  setAcceptDrops(true);
  set_button_glyph(tbt_sendfile, "image_tb_sendfile");
  bool loaded = false;
  if (dir() != nullptr) {
    Tread_guard g(dir()->lock);
    const tag_ui_clubdata* c = dir()->clubs.find_club(cid);
    // The notice counts as loaded only with both its flag set and a text present. A club whose
    // notice is empty is therefore asked about each time this runs.
    loaded = c != nullptr && c->notice_changed != 0 && !c->notice.empty();
  }
  // Sent after the lock's block has ended, so the directory is not held during the request.
  if (!loaded) ask_club_notice(cid);
  tbt_sendfile->Show();
  target_id = cid;
  set_kind(kClub);
  if (g_run_base != nullptr) {
    const QString icon = QString::fromStdString(g_run_base->get_skin_dir() + "icon/club.ico");
    // A skin without this picture leaves the window's icon as it was.
    if (QFile::exists(icon)) setWindowIcon(QIcon(icon));
  }
  photo->Hide();
  fill_club_member_tree();
  update_title();
}

void Tfrm_messageform::init_multi_chat() {
  // This method runs again after each new sign-in, through refresh_records. set_kind then returns
  // at once, and make_file_list keeps the list that already exists along with its transfers.
  set_button_glyph(tbt_sendfile, "image_tb_sendfile");
  set_kind(kMulti);
  if (g_run_base != nullptr) {
    const QString icon = QString::fromStdString(g_run_base->get_skin_dir() + "icon/bd.ico");
    if (QFile::exists(icon)) setWindowIcon(QIcon(icon));
  }
  pbx_rightbg->Invalidate();
  update_title();
  show_file_list();
  // The tree has departments with users below them here, so the top rows need their expand marks.
  tvw_msgformlist->setRootIsDecorated(true);
  sort_member_tree();
}

// Brings the window in line with the directory after a new sign-in or a request to look the
// records up again. What that means depends on the kind: whether the peer still exists, the club's
// members, or the whole multi-party set-up.
void Tfrm_messageform::refresh_records() {
  switch (kind) {
    case kUser: {
      bool found = false;
      if (dir() != nullptr) {
        Tread_guard g(dir()->lock);
        // find_user is called directly because peer() returns null while peer_present_ is false;
        // through it, a peer once marked as gone could never be found again.
        found = dir()->users.find_user(target_id) != nullptr;
      }
      peer_present_ = found;
      break;
    }
    case kClub:
      fill_club_member_tree();
      break;
    case kMulti:
      init_multi_chat();
      break;
    default:
      break;
  }
}

// A one-to-one window has no member list, so only its header is painted again. A club window does
// nothing here; its tree is rebuilt by fill_club_member_tree.
void Tfrm_messageform::refresh_member_list() {
  if (kind == kUser)
    pbx_skinbg->Invalidate();
  else if (kind == kMulti)
    sort_member_tree();
}

// Loads the peer's photo, window icon and phone mark. The directory is read into locals under the
// lock, and the file and painting work follows once it is released. For a user the directory does
// not hold the defaults remain: offline, male, no terminal.
void Tfrm_messageform::refresh_peer() {
  if (kind != kUser || g_run_base == nullptr) return;
  std::string path;
  bool online = false, male = true;
  uint32_t terminal = 0;
  if (dir() != nullptr) {
    Tread_guard g(dir()->lock);
    if (const tag_user_data* u = peer()) {
      // Without right 2 a colleague who hides shows as away (grey), as everywhere else.
      const bool hidden_shown = u->status == 3 && !dir()->permission.has(2);
      // Status values below 4 count as online. Status 3 is the hidden one: with right 2 it gives a
      // coloured photo, without it a grey one, while 4 and above is grey for everyone.
      online = u->status < 4 && !hidden_shown;
      male = u->sex != 0;  // the flag is set for a man
      terminal = u->terminal_kind;
    }
  }
  // Fills path with the user's own photo or the default for the sex; if it reports failure, the
  // photo shown before stays.
  if (g_run_base->get_photo_or_default(target_id, male, path, false))
    photo->load_picture(QString::fromStdString(path), online);
  // The window's icon is the peer's photo as shown.
  if (!photo->picture().isNull()) setWindowIcon(QIcon(QPixmap::fromImage(photo->picture())));
  show_phone_icon(terminal);
  pbx_skinbg->Invalidate();
}

void Tfrm_messageform::show_phone_icon(uint32_t terminal) {
  // The mobile mark of the peer's terminal (the first picture for a phone, the second for 4),
  // at the photo's lower right corner.
  const int mark = terminal == 2 || terminal == 3 ? 0 : terminal == 4 ? 1 : -1;
  if (kind != kUser || mark < 0) {
    pnl_phoneicon->Hide();
    return;
  }
  // A fresh list of 16 by 16 pictures, filled by draw_contact_icons. The other lists are passed as
  // null, since just the phone marks are wanted.
  TImageList phones(nullptr, 16, 16);
  draw_contact_icons(nullptr, nullptr, &phones, nullptr);
  img_phoneicon->Picture.image() = phones.Image(mark);
  img_phoneicon->update();
  pnl_phoneicon->setAutoFillBackground(false);  // the photo shows around the mark
  // The mark is 16 pixels wide but starts 14 before the photo's edge, so it reaches 2 pixels past
  // the corner. A photo at x 10 with width 40 ends at 50; its mark covers 36 to 52.
  pnl_phoneicon->SetBounds(photo->x() + photo->width() - 14, photo->y() + photo->height() - 14, 16, 16);
  pnl_phoneicon->Show();
  // Brings the mark in front of its sibling controls; the photo it overlaps could otherwise cover
  // it.
  pnl_phoneicon->raise();
}

// ---- member tree ------------------------------------------------------------------------------------

void Tfrm_messageform::clear_member_tree() {
  tvw_msgformlist->ItemsClear();
  tree_records_.clear();
}

// ---- users leaving, nudges, clips ------------------------------------------------------------------

void set_input_colour(QWidget* editor, TColor colour) {
  QPalette p = editor->palette();
  const QColor c(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
  // The Disabled group matters most here: disable_input has already disabled the editor when it
  // asks for the colour, so Active and Inactive alone would show no change.
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(g, QPalette::Base, c);
    p.setColor(g, QPalette::Window, c);
  }
  editor->setPalette(p);
}

// Closes every way of writing to a peer who no longer exists: the editor, the send button with its
// options, and the edit toolbar. The view stays usable, so the conversation can still be read.
void Tfrm_messageform::disable_input() {
  rhv_edit->setReadOnly(true);
  rhv_edit->Enabled = false;
  set_input_colour(rhv_edit, clBtnFace);
  but_sendmsg->Enabled = false;
  but_sendoption->Enabled = false;
  if (edit_toolbar) edit_toolbar->disable_all();
}

// Reacts to a user who was removed from the directory. A one-to-one window is locked for input
// with a notice; the trees of the other kinds lose the user's rows, and a club window also says
// who left.
void Tfrm_messageform::on_user_deleted(uint32_t uid) {
  switch (kind) {
    case kUser:
      // The peer_present_ test makes a repeated removal message harmless: the first one clears the
      // flag, so the notice appears once.
      if (uid != target_id || !peer_present_) return;
      disable_input();
      show_in_view_notice(text_of("otherlang_iddeleted"));
      peer_present_ = false;
      pbx_skinbg->Invalidate();
      break;
    case kClub:
    case kMulti: {
      // The multi-party tree lists a user under every department he is in: each of his rows goes.
      std::vector<QTreeWidgetItem*> rows;
      // Rows are gathered first and deleted after the loop, so the tree does not change under the
      // iterator.
      for (QTreeWidgetItemIterator it(tvw_msgformlist); *it != nullptr; ++it) {
        QTreeWidgetItem* node = *it;
        if (node->data(0, kNodeKindRole).toInt() == kNodeUser && node->data(0, Qt::UserRole).toUInt() == uid)
          rows.push_back(node);
      }
      // The name comes from the row itself, so the notice has to be written before the rows are
      // deleted. No row found means no notice.
      if (kind == kClub && !rows.empty()) {
        QString text = text_of("otherlang_iddeleted1");
        // A text with a "%s" gets the name in that place; one without it gets the name at its end.
        // "%s left" with the name X gives "X left", and "Left: " gives "Left: X".
        show_in_view_notice(text.contains(QStringLiteral("%s"))
                                ? text.replace(QStringLiteral("%s"), rows.front()->text(0))
                                : text + rows.front()->text(0));
      }
      // Deleting an item also takes it out of its tree, so no separate removal is needed.
      for (QTreeWidgetItem* node : rows) delete node;
      break;
    }
    default:
      break;
  }
}

// Writes a local notice into the conversation and scrolls to it. The plain text is kept in
// notices_ as well, without the prefix and line ends the view gets.
void Tfrm_messageform::show_in_view_notice(const QString& text) {
  notices_.push_back(text);
  Trhv_view writer;
  writer.add_line_with_emoticons(rhv_view, u"/xx " + text.toStdU16String() + u"\n\n", 4);
  writer.scroll_to_end(rhv_view);
}

void Tfrm_messageform::shake() {
  // Counted before the minimised test, so a shake that could not be shown counts too.
  ++shakes_;
  if (isMinimized()) return;
  // One shake: left, up, right, down and back by 15, 30 and 15 pixels, a move every 30 ms (on the
  // timer: the window keeps painting and taking input meanwhile).
  static constexpr QPoint kMoves[8] = {{-15, 0}, {0, -15}, {30, 0}, {0, 30}, {-30, 0}, {0, -30}, {15, 0}, {0, 15}};
  // The eight offsets add up to zero in both directions (-15 + 30 - 30 + 15), so a finished shake
  // ends where it began. They are appended to the queue: a second call during a shake prolongs it
  // instead of disturbing it.
  for (const QPoint& d : kMoves) shake_moves_.push_back(d);
  if (!tmr_shake_->isActive()) tmr_shake_->start();
}

// Timer step that carries out one queued move. The tick after the last move finds the queue empty
// and stops the timer; minimising the window drops what is left.
void Tfrm_messageform::shake_step() {
  if (shake_moves_.empty() || isMinimized()) {
    shake_moves_.clear();
    tmr_shake_->stop();
    return;
  }
  const QPoint d = shake_moves_.front();
  shake_moves_.pop_front();
  // Each move is relative to the present position, so a window the user drags during a shake keeps
  // the distance dragged.
  move(pos() + d);
  ++shake_steps_;
}

// Passes 0 where on_view_clip_started passes the clip that may go on playing.
void Tfrm_messageform::stop_other_clips() { stop_view_clips(rhv_view, 0); }

void Tfrm_messageform::on_view_clip_started(uint32_t clip_id) {
  // One clip plays at a time: the others of this view stop, and the main window tells every other
  // chat window and the history window to stop theirs.
  stop_view_clips(rhv_view, clip_id);
  // The own handle goes along so that this window can recognise the notice when it comes back and
  // let its clip play on (on_clip_started).
  if (owner_window != 0) KVM_VOICE_PLAYING.send(owner_window, Handle());
}

// Starts the typing notice, or ends it. The animation returns to its first frame on each call, so
// a peer who goes on typing keeps the notice up. typing_visible is set before the title and header
// are drawn again.
void Tfrm_messageform::set_typing(bool visible) {
  typing_visible = visible;
  typing_frame = 0;
  typing_cycles = 0;
  typing_down = false;
  tmr_refresh_inputingIcon->Enabled = visible;
  set_peer_title();
  pbx_skinbg->Invalidate();
}

// Copies a file into the user's object folder under its own name, replacing a file of that name.
// Failure is logged and not reported to the caller.
void Tfrm_messageform::copy_to_user_folder(const std::string& path) {
  if (g_run_base == nullptr || path.empty()) return;
  const std::filesystem::path from(path);
  const std::string name = from.filename().string();
  // A path ending in a slash has an empty last part, and "." and ".." name folders; none of them
  // gives a usable file name.
  if (name.empty() || name == "." || name == "..") return;
  std::error_code ec;
  const std::filesystem::path to = std::filesystem::path(g_run_base->get_object_dir(false)) / name;
  // A file that already lies in the folder is left alone rather than copied onto itself. When the
  // target does not exist yet, equivalent returns false with an error in ec, which copy_file then
  // replaces with its own result.
  if (std::filesystem::equivalent(from, to, ec)) return;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) log_warn("chat window: copy_file %s -> %s failed: %s", path.c_str(), to.c_str(), ec.message().c_str());
}

// ---- the transfer list ------------------------------------------------------------------------------

void Tfrm_messageform::make_file_list(bool show_all) {
  // The first call decides: a later one keeps the existing list, whatever its show_all says.
  if (file_list) return;
  const std::string skin = g_run_base != nullptr ? g_run_base->get_skin_dir() + "transfer" : std::string("transfer");
  // The list lies over the side panel (one-to-one) or the file page (multi-party): both are placed
  // in the body's coordinates.
  if (g_make_chat_file_list) file_list = g_make_chat_file_list(pnl_bg, skin, Handle(), show_all);
  // Guarantees a list after this method, so the window works even when no factory provides one.
  if (!file_list) file_list = std::make_unique<TEmptyFileList>(pnl_bg);
}

// Opens the transfer list. In a one-to-one window it takes the side panel, so the advert and its
// refresh timer go first; a multi-party window creates its list with show_all set. A club window
// gets no list here.
void Tfrm_messageform::show_file_list() {
  file_list_shown = true;
  if (kind == kUser) {
    if (ad_view != nullptr) ad_view->show(0);
    drop_ad_view();
    tmr_ad_refint->Enabled = false;
    if (width() < kFileListWidth) {
      // Remembers by how much the window was widened: one that is 100 pixels too narrow adds 100.
      widened_for_files_ += kFileListWidth - width();
      resize(kFileListWidth, height());
    }
    if (pbx_rightbg->width() < kFileListSide) pbx_rightbg->Width = kFileListSide;
    pbx_rightbg->Show();
    spl_right->Show();
    make_file_list(false);
  } else if (kind == kMulti) {
    make_file_list(true);
  }
  if (file_list) file_list->set_visible(true);
  layout();
  update();
}

void Tfrm_messageform::cancel_transfers() {
  if (file_list) file_list->cancel_all();
  // Tells FormCloseQuery that the transfers have been dealt with, so a close that follows does not
  // ask about them.
  closing_flag = true;
}

// ---- the form's life --------------------------------------------------------------------------------

void Tfrm_messageform::FormCreate(TObject*) {
  spl_bottom->Height = kSplitter;
  pnl_accessories->Color = kFilePanelColour;
  pnl_record->Color = kVoicePanelColour;
  apply_fonts();
  if (edit_toolbar) edit_toolbar->set_emoticon_visible(true);
  create_ad_banners();
  ad_text_banner->refresh();
  // The picture banner takes room in the window, so the layout is renewed when refresh reports
  // success.
  if (ad_image_banner->refresh()) layout();
  if (g_vclcommon != nullptr) {
    // Switched on and straight off again, so the window does not remain above the others.
    g_vclcommon->set_stay_on_top(this, true);
    g_vclcommon->set_stay_on_top(this, false);
  }
  // A sign-in setting can turn clubs off; the club button then goes.
  if (g_run_base != nullptr && g_run_base->disableclub) tbt_club->Hide();
  on_session_state();
}

void Tfrm_messageform::FormShow(TObject*) {
  if (isMinimized()) return;
  if (rhv_edit->isEnabled()) rhv_edit->setFocus();
  // Chat windows cascade from the middle of the screen: 24 pixels right and down for every other
  // chat window on show, back to the middle where the next step would leave the screen. Each new
  // round starts 8 pixels further right (three rounds, then the first again), and a place where
  // another chat window stands exactly is passed over, so no window opens hiding another.
  const RECT s = services().screen->screen_rect();
  std::vector<QPoint> taken;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != this && w->isVisible() && dynamic_cast<Tfrm_messageform*>(w) != nullptr) taken.push_back(w->pos());
  const int x0 = s.left + (s.right - s.left - width()) / 2, y0 = s.top + (s.bottom - s.top - height()) / 2;
  constexpr int kRounds = 3;
  // The largest step that still fits in width even in the last round, whose places lie 2 x 8 = 16
  // pixels further right; without that reserve the third round could leave the screen.
  const int room_x = std::max(0, s.right - width() - x0 - (kRounds - 1) * kCascadeCycleShift);
  const int room = std::max(0, std::min(room_x, s.bottom - height() - y0));
  // For a 600 x 500 window on a 1920 x 1080 screen the middle is (660, 290). room_x is 1920 - 600
  // - 660 - 16 = 644 and the height leaves 290, so room is 290 and steps is 290 / 24 + 1 = 13,
  // giving 39 places in three rounds. A window as large as the screen has room 0 and one step.
  const int steps = room / kCascadeStep + 1;
  // Turns a place number into a position. With the 13 steps above, place 14 is step 1 of round 1:
  // 24 pixels right and down, plus 8 right, so (692, 314).
  const auto place = [&](int k) {
    const int step = kCascadeStep * (k % steps);
    return QPoint(x0 + step + kCascadeCycleShift * ((k / steps) % kRounds), y0 + step);
  };
  const int places = steps * kRounds;
  // Used when each place is taken: the number of open windows, wrapped into the range, so further
  // windows still spread out.
  int chosen = static_cast<int>(taken.size()) % places;
  for (int k = 0; k < places; ++k) {
    // Positions are compared exactly, so a window the user has moved by a single pixel no longer
    // occupies its place.
    if (std::find(taken.begin(), taken.end(), place(k)) == taken.end()) {
      chosen = k;
      break;
    }
  }
  move(place(chosen));
  // Needed for windows larger than the screen, whose middle position starts left of or above its
  // edge.
  keep_inside(this, QRect(s.left, s.top, s.right - s.left, s.bottom - s.top));
  show_send_key();
  // Paints the header once more a little later; the timer switches itself off after one tick.
  tmr_delay_refresh_ui->Enabled = true;
  mmu_minform->Checked = g_optiondata != nullptr && g_optiondata->read_bool("normal", "ckb_minicap", false);
  change_handled = false;
}

// Saves the window's measures under its kind, for set_kind to read when the next window of that
// kind opens.
void Tfrm_messageform::store_geometry(Tfrm_messageform* form) {
  // A window without a kind has no place to store under, and a maximised, minimised or full-screen
  // one would store a size that is no use for a normal window.
  if (g_run_base == nullptr || form->kind < 0 || form->windowState() != Qt::WindowNoState) return;
  g_run_base->set_chat_width(form->kind, form->width());
  g_run_base->set_chat_height(form->kind, form->height());
  g_run_base->set_chat_editheight(form->kind, form->pbx_drawtalkbg->height());
  if (form->pbx_rightbg->isVisible() && form->ad_view == nullptr)
    g_run_base->set_chat_splitvalue(form->kind, form->pbx_rightbg->width());
}

// Decides whether the window may close. Unfinished transfers lead to a question while signed in;
// otherwise they are cancelled without asking. closing_flag, set by cancel_transfers, skips both.
void Tfrm_messageform::FormCloseQuery(TObject*, bool& CanClose) {
  CanClose = true;
  if (file_list && file_list->has_unfinished() && !closing_flag) {
    const bool signed_in = g_run_base != nullptr && g_run_base->main_phase == 5;
    if (signed_in) {
      // Once no transfer runs any more while the question is open, it has nothing left to ask:
      // it closes by itself and the close the user asked for goes on.
      QPointer<Tfrm_messageform> self(this);
      // The window can disappear while the question is open, since messages are still handled; the
      // guarded pointer lets this test see that and end the question.
      const auto finished = [self] { return !self || !self->file_list || !self->file_list->has_unfinished(); };
      const int answer =
          services().dialogs->message_box_until(this, text_of("transfile_ts_queryfilec"), QStringLiteral("Korvu"),
                                                MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, finished, IDYES);
      // IDYES is also the answer when the question closed by itself, so a transfer that ended in
      // the meantime leads on to closing. "No" is the default button.
      if (answer != IDYES)
        CanClose = false;
      else if (file_list)
        file_list->cancel_all();
    } else {
      file_list->cancel_all();
    }
  }
  if (CanClose) {
    hide();
    rhv_view->clear_all();
    // Emptied together with the view, because these ids stand for what the view shows.
    shown_ids.clear();
  }
  store_geometry(this);
}

void Tfrm_messageform::FormClose(TObject*, TCloseAction& Action) {
  // Set before anything is taken apart, so code that runs during the clean-up can tell that the
  // window is going.
  closing_ = true;
  if (ad_text_banner) ad_text_banner->close();
  for (QWidget* w : std::initializer_list<QWidget*>{but_sendmsg, but_close, but_sendoption, rhv_view, rhv_edit})
    w->hide();
  // A window closed before it got a kind has a negative one, which is passed as 0.
  if (edit_toolbar) edit_toolbar->set_visible(false, kind < 0 ? 0 : kind);
  if (paint_toolbar) paint_toolbar->set_visible(false);
  // Stopped before the toolbars and the transfer list are freed below, so no late tick runs in a
  // half-dismantled window.
  for (TTimer* t :
       {tmr_delay_send, tmr_delay_refresh_ui, tmr_refresh_inputingIcon, tmr_delay_send_inputing_cmd, tmr_ad_refint})
    t->Enabled = false;
  drop_ad_view();
  // A clip recorded here and not sent goes with the window: the capture ends without saving, and a
  // clip saved by an earlier stop leaves its temporary file behind no more.
  if (recorder) {
    recording = false;
    recorder->stop();
    std::error_code gone;
    // The error is ignored on purpose: the file may not exist, and the window closes either way.
    if (!recorder->path().empty()) std::filesystem::remove(recorder->path(), gone);
    recorder.reset();
  }
  edit_toolbar.reset();
  paint_toolbar.reset();
  file_list.reset();
  // Done now and not left to the destructor, because the form is freed after this method returns;
  // until then open_chat_windows would still hand out a closing window.
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindChat, this);
  // Asks the form framework to delete the window after the close.
  Action = caFree;
}

void Tfrm_messageform::FormResize(TObject*) { layout(); }

void Tfrm_messageform::FormShortCut(TWMKey& Msg, bool& Handled) {
  // Only a bare Escape is taken; any other key keeps Handled as it was and goes its normal way.
  if (Msg.CharCode != VK_ESCAPE || Msg.KeyData != 0) return;
  // Marks the key as used, so the control with the focus does not act on it too.
  Handled = true;
  Trhv_edit editor;
  // An empty editor has nothing to lose, so the window closes at once. With text in it the user is
  // asked first.
  if (editor.is_empty(rhv_edit)) {
    Close();
    return;
  }
  // The answer may come after the window has gone; the guarded pointer is then null and the
  // callback does nothing.
  QPointer<Tfrm_messageform> self(this);
  query_close_on_escape(this, [self] {
    if (self) self->Close();
  });
}

void Tfrm_messageform::pbx_cancel_butClick(TObject*) { Close(); }

void Tfrm_messageform::pbx_send_butClick(TObject*) { send_from_editor(); }

void Tfrm_messageform::pbx_send_option_butClick(TObject*) {
  const QPoint at = but_sendoption->mapToGlobal(QPoint(0, but_sendoption->height()));
  ppm_typemenu->Popup(at.x(), at.y());
}

void Tfrm_messageform::pbx_subbutClick(TObject* Sender) {
  auto* box = dynamic_cast<TkvPaintBox*>(Sender);
  // The box's Tag is the number of its page, so a click on the page already open is ignored.
  if (box == nullptr || box->Tag == page) return;
  select_page(box->Tag);
}

void Tfrm_messageform::tmr_delay_refresh_uiTimer(TObject*) {
  tmr_delay_refresh_ui->Enabled = false;
  pbx_skinbg->Invalidate();
}

void Tfrm_messageform::tmr_flashscreenTimer(TObject*) {
  // Counts the pause after a nudge down by one per tick and stops the timer at 0: starting from 3,
  // the third tick ends it.
  if (nudge_cooldown > 0) --nudge_cooldown;
  if (nudge_cooldown <= 0) {
    nudge_cooldown = 0;
    tmr_flashscreen->Enabled = false;
  }
}

void Tfrm_messageform::tmr_ad_refintTimer(TObject*) {
  if (ad_view != nullptr) ad_view->reload();
}

void Tfrm_messageform::tmr_refresh_inputingIconTimer(TObject*) {
  // Up 0, 1, 2, 3, back down 3, 2, 1, 0; each return below 0 is one cycle, two end the notice.
  if (!typing_down) {
    if (++typing_frame > 3) {
      typing_frame = 3;
      typing_down = true;
    }
  } else if (--typing_frame < 0) {
    typing_frame = 0;
    typing_down = false;
    // Eight ticks make one cycle: three up to frame 3, one to turn, three down to 0 and one to
    // step below it. The notice therefore ends on the 16th tick after set_typing started it.
    if (++typing_cycles >= 2) {
      hide_typing();
      return;
    }
  }
  pbx_skinbg->Invalidate();
}

// Gives a splitter its mouse handling. A vertical drag changes the editor's height, any other the
// side panel's width.
void Tfrm_messageform::splitter_drag(TPanel* splitter, bool vertical) {
  splitter->OnMouseDown = [this, splitter, vertical](TObject*, TMouseButton, TShiftState, int x, int y) {
    // Screen coordinates are used because the splitter moves during the drag; positions relative
    // to it would shift along with it.
    drag_origin_ = splitter->mapToGlobal(QPoint(x, y));
    // Each move is computed from this starting size and not from the previous move, so the
    // splitter finds the pointer again after the pointer went past a limit and came back.
    drag_start_ = vertical ? pbx_drawtalkbg->height() : pbx_rightbg->width();
  };
  splitter->OnMouseMove = [this, splitter, vertical](TObject*, TShiftState shift, int x, int y) {
    if (!(shift & ssLeft)) return;
    const QPoint now = splitter->mapToGlobal(QPoint(x, y));
    if (vertical) {
      const int limit = pnl_workarea->height() - kMinTalkHeight - kSplitter;
      // Moving up enlarges the editor: from 120, a drag 30 pixels up gives 120 - (-30) = 150. The
      // upper bound is itself raised to the minimum because std::clamp needs its bounds in order,
      // and in a very low work area the limit falls below 45.
      pbx_drawtalkbg->Height =
          std::clamp(drag_start_ - (now.y() - drag_origin_.y()), kMinTalkHeight, std::max(kMinTalkHeight, limit));
    } else {
      // Keeps 200 pixels of the body for the conversation, whatever the panel is dragged to. As
      // above, a narrow body cannot push the bound under the minimum.
      const int limit = pnl_bg->width() - 200;
      pbx_rightbg->Width =
          std::clamp(drag_start_ - (now.x() - drag_origin_.x()), kMinSidePanel, std::max(kMinSidePanel, limit));
    }
    layout();
  };
}

// Lists the chat windows in the form registry; empty when there is no registry. The pointers are
// borrowed and hold only until a window closes, so they should not be kept across code that may
// close one.
std::vector<Tfrm_messageform*> open_chat_windows() {
  std::vector<Tfrm_messageform*> out;
  if (g_vclcommon == nullptr) return out;
  for (const tag_form_entry* e : g_vclcommon->get_form_list())
    if (e != nullptr && e->kind == kFormKindChat)
      if (auto* f = dynamic_cast<Tfrm_messageform*>(e->form)) out.push_back(f);
  return out;
}

// ---- window-message handlers ------------------------------------------------------------------------

void Tfrm_messageform::on_min_max(TMessage& m) {
  MINMAXINFO* mmi = WM_GETMINMAXINFO.lparam(m);
  if (mmi != nullptr) mmi->ptMinTrackSize = POINT{kMinWidth, kMinHeight};
  m.Result = 0;
}

void Tfrm_messageform::on_syscommand(TMessage& m) {
  // Windows uses the low four bits of the command for itself, so they are masked off before
  // comparing: 0xF032, a double click on the caption, becomes 0xF030, SC_MAXIMIZE.
  const uint32_t command = static_cast<uint32_t>(m.WParam) & 0xFFF0;
  // The row is kOwn, so the command would be lost without this call. It comes before layout, which
  // needs the window in its new size.
  TFormSkinParent::WndProc(m);
  if (command == SC_MAXIMIZE || command == SC_RESTORE) layout();
}

// Result 1 with no call of the base: the click ends here.
void Tfrm_messageform::on_swallow(TMessage& m) { m.Result = 1; }

void Tfrm_messageform::on_drop_files(TMessage& m) {
  if (auto files = take_payload<QStringList>(m)) drop_files(*files);
}

void Tfrm_messageform::on_language(TMessage&) { apply_texts(); }

void Tfrm_messageform::on_broadcast_task(TMessage& m) {
  // Sent by a finished upload of a broadcast package (the task is valid during the call): the
  // package is done with.
  const tag_http_task* task = KVM_CHAT_BROADCAST_TASK.wparam(m);
  if (task == nullptr || (task->kind != kHttpOversizedMessage && task->kind != kHttpPackageUpload20) ||
      g_broadcast == nullptr)
    return;
  // remote_name is a fixed array that may be full to its last place, so it is viewed with its
  // whole length and cut at the first zero. With no zero, find returns npos and the whole array is
  // the name.
  const std::u16string_view name(task->remote_name, std::size(task->remote_name));
  g_broadcast->remove_package_by_file(utf16_to_utf8(name.substr(0, name.find(u'\0'))));
}

void Tfrm_messageform::on_object_package(TMessage& m) {
  // The downloaded package of a shown message (the main window's path, valid during the call):
  // each picture or clip comes back as 2068 (on_object_shown) and takes its placeholder's place.
  const std::u16string* path = KVM_CHAT_OBJECT_PACKAGE.lparam(m);
  if (path == nullptr || path->empty() || g_customobj_ungroup == nullptr) return;
  g_customobj_ungroup->unpack(utf16_to_utf8(*path), Handle());
}

void Tfrm_messageform::on_emoticon(TMessage& m) {
  if (g_run_base == nullptr) return;
  // The message carries the emoticon's number, which is also its file name: 12 gives
  // misc/emotions/default/12.gif. The number goes into the editor with the picture.
  const std::string file = g_run_base->program_folder() + "/misc/emotions/default/" +
                           std::to_string(static_cast<uint32_t>(m.WParam)) + ".gif";
  Trhv_edit editor;
  editor.insert_picture(rhv_edit, file, static_cast<uint32_t>(m.WParam));
}

void Tfrm_messageform::on_club_relay(TMessage& m) {
  // The main window gets the message as it came, before this window turns itself to the club it
  // names.
  if (owner_window != 0) forward(owner_window, m, TForward::kSend);
  init_club_chat(KVM_CHAT_CLUB_RELAY.wparam(m));
  set_kind(kClub);
  tvw_msgformlist->viewport()->update();
}

void Tfrm_messageform::on_peer_changed(TMessage& m) {
  // One handler reads both messages through KVM_STATUS_RESULT; the build fails if their parameters
  // ever stop matching.
  static_assert(same_shape(KVM_STATUS_RESULT, KVM_NAME_RESULT));
  if (kind != kUser || KVM_STATUS_RESULT.wparam(m) != target_id) return;
  refresh_peer();
  set_peer_title();
}

void Tfrm_messageform::on_insert_picture(TMessage& m) {
  if (isMinimized()) showNormal();
  // Posted with the path as its payload (the capture, the clipboard).
  auto wide = KVM_CLIPBOARD_FILE.take_wparam(m);
  if (wide != nullptr && !wide->empty()) insert_picture(utf16_to_utf8(*wide), KVM_CLIPBOARD_FILE.lparam(m) != 0);
}

void Tfrm_messageform::on_title_dept(TMessage& m) {
  title_dept = KVM_CHAT_TITLE_DEPT.wparam(m);
  update_title();
}

void Tfrm_messageform::on_emoticon_file(TMessage& m) {
  if (isMinimized()) showNormal();
  // Sent by the emoticon picker with a path valid during the call.
  const std::string* sent = KVM_EMOTICON_FILE.wparam(m);
  if (sent != nullptr && !sent->empty()) insert_picture(*sent, false);
}

void Tfrm_messageform::on_multi_file(TMessage& m) { record_multi_file(KVM_CHAT_MULTI_FILE.wparam(m)); }

void Tfrm_messageform::on_virus_check(TMessage& m) {
  // The row is the node's: read only while a node of this window's list still holds it.
  const tag_file_data* row = KVM_CHAT_VIRUS_CHECK.wparam(m);
  // The pointer is only compared with the records of the list's nodes until one matches, so a row
  // freed in the meantime is not read.
  if (row == nullptr || !file_list || !file_list->find_node_by_record(row, nullptr)) return;
  // Counts up to the first zero but not past the array, as a name that fills it has no terminator.
  size_t length = 0;
  while (length < std::size(row->local_filename) && row->local_filename[length] != 0) ++length;
  const std::u16string path(row->local_filename, length);
  if (!path.empty()) main_host().virus_check(path);
}

void Tfrm_messageform::on_disk_full(TMessage&) { show_in_view_notice(text_of("transfile_ts_diskissmall")); }

void Tfrm_messageform::on_object_shown(TMessage& m) {
  if (const std::string* path = KVM_OBJECT_UNPACKED.wparam(m))
    show_downloaded_object(*path, KVM_OBJECT_UNPACKED.lparam(m));
  // The editor gets the focus back only in the active window, so an object arriving for a window
  // in the background does not draw the keyboard away.
  if (page == kPageText && rhv_edit->isEnabled() && isActiveWindow()) rhv_edit->setFocus();
}

void Tfrm_messageform::on_nudge(TMessage&) {
  raise();
  activateWindow();
  shake();
  show_in_view_notice(text_of("messageform_recvuserfc") + QStringLiteral(" [ ") +
                      QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral(" ]"));
  // Joins the moves of the first call, which are still queued: together 16 moves at 30 ms each,
  // about half a second.
  shake();
  Trhv_view().scroll_to_end(rhv_view);
  if (g_vclcommon != nullptr) g_vclcommon->flash_window(this);
}

void Tfrm_messageform::on_canvas(TMessage& m) {
  switch (m.Msg) {
    case KVM_MORE_COLORS: {
      uint32_t colour = 0;  // black
      // Cancelling the dialog leaves the pen unchanged. A new colour keeps the width, as a new
      // width keeps the colour below, because set_pen takes both at once.
      if (services().dialogs->choose_colour(this, &colour) && velpaint)
        velpaint->set_pen(velpaint->pen_width(), static_cast<TColor>(colour));
      return;
    }
    case KVM_COLOR_CHOSEN:
      if (velpaint) velpaint->set_pen(velpaint->pen_width(), static_cast<TColor>(m.WParam));
      return;
    case KVM_PEN_SIZE_CHOSEN:
      if (velpaint) velpaint->set_pen(static_cast<int>(m.WParam), velpaint->drawing_color());
      return;
    case KVM_SHAPE_CHOSEN: {
      // The picker's items in their order: ellipse, filled ellipse, rectangle, filled rectangle.
      static constexpr int kShapeTools[4] = {Tgui_velpaint::kEllipse, Tgui_velpaint::kFilledEllipse,
                                             Tgui_velpaint::kRectangle, Tgui_velpaint::kFilledRectangle};
      // Guards the array below. WParam is unsigned, so this one test covers every value outside 0
      // to 3.
      if (m.WParam > 3) return;
      // Button 13 is the shape button (see on_toolbar). It is marked here, once a shape is chosen,
      // and not when the picker opens.
      if (paint_toolbar) paint_toolbar->set_down(13);
      if (velpaint) velpaint->set_tool(kShapeTools[m.WParam]);
      return;
    }
    default:
      return;
  }
}

void Tfrm_messageform::on_ignored(TMessage& m) { m.Result = 0; }

void Tfrm_messageform::on_skin(TMessage&) {
  apply_skin();
  update();
}

// The kv:: is essential: the plain name would find this member again and recurse without end.
bool Tfrm_messageform::photo_shape_option() const { return kv::photo_shape_option(); }

// Ticks one of the two send-key items and clears the other, so the menu shows a single choice.
// Without options the second one is ticked.
void Tfrm_messageform::show_send_key() {
  const bool enter = g_optiondata != nullptr && g_optiondata->enter_sends();
  mmu_type01->Checked = enter;
  mmu_type02->Checked = !enter;
}

void Tfrm_messageform::on_view_options(TMessage&) {
  // The send key the options now name: an open window follows it as a new one does.
  show_send_key();
  // The photo's frame, and picture fitting, as the options now say.
  if (photo != nullptr) photo->paint_frame(nullptr, photo->pointer_inside(), photo_shape_option());
  if (zoom_pictures()) {
    fit_view_pictures();
    fit_editor_pictures();
  } else {
    rhv_view->fit_pictures(false);
  }
  pbx_skinbg->Invalidate();
}

void Tfrm_messageform::on_object_packed(TMessage& m) {
  if (const std::string* path = KVM_OBJECT_PACKED.wparam(m)) copy_to_user_folder(*path);
}

void Tfrm_messageform::on_records(TMessage&) {
  // The multi-party window is left out, since refresh_records would run its whole set-up again; a
  // new sign-in does that through on_signed_in.
  if (kind == kUser || kind == kClub) refresh_records();
}

void Tfrm_messageform::on_capture(TMessage&) { start_capture(); }

void Tfrm_messageform::on_restore(TMessage&) {
  if (isMinimized()) showNormal();
}

void Tfrm_messageform::on_photo(TMessage&) {
  if (kind != kUser || !peer_present_) return;
  refresh_peer();
  if (dir() != nullptr) {
    // Taken after refresh_peer, which holds the same lock for reading while it runs. The mark
    // keeps init_user_chat from asking for this photo again as long as its file exists.
    Twrite_guard g(dir()->lock);
    if (tag_user_data* u = dir()->users.find_user(target_id)) u->photo_checked = 1;
  }
  pbx_skinbg->Invalidate();
}

void Tfrm_messageform::on_club_text(TMessage& m) {
  if (kind == kClub && KVM_CLUB_TEXT.wparam(m) == target_id) pbx_skinbg->Invalidate();
}

void Tfrm_messageform::on_club_members(TMessage& m) {
  if (kind != kClub || KVM_CLUB_MEMBERS.wparam(m) != target_id) return;
  fill_club_member_tree();
  // One pixel wider and back: the width ends as it was, but the controls go through a real change
  // of size with the new member list.
  resize(width() + 1, height());
  resize(width() - 1, height());
  layout();
}

void Tfrm_messageform::on_member_joined(TMessage& m) {
  if (kind != kClub || KVM_CLUB_MEMBER_JOINED.wparam(m) != target_id) return;
  QString name;
  if (dir() != nullptr) {
    Tread_guard g(dir()->lock);
    // A member the directory does not hold leaves the name empty; the notice still appears.
    if (const tag_user_data* u = dir()->users.find_user(KVM_CLUB_MEMBER_JOINED.lparam(m)))
      name = QString::fromStdU16String(u->name);
  }
  QString text = text_of("messageform_clubuserjoinok");
  show_in_view_notice(text.contains(QStringLiteral("%s")) ? text.replace(QStringLiteral("%s"), name) : text + name);
  // The session has added the member to the club's record: the open window lists him now.
  fill_club_member_tree();
}

void Tfrm_messageform::on_typing(TMessage&) {
  if (kind == kUser) set_typing(true);
}

void Tfrm_messageform::on_texts_changed(TMessage&) {
  update_title();
  pbx_rightbg->Invalidate();
  pbx_skinbg->Invalidate();
}

void Tfrm_messageform::on_caption_again(TMessage&) { update_title(); }

// (0: the directory tree again; a colleague's id: he joined or moved departments, as the main
// window tells with 2184, and his rows follow his departments).
void Tfrm_messageform::on_dept_tree(TMessage& m) {
  // Both names stand for the same message number, so its parameter can be read through
  // KVM_USER_JOINED; the build fails if the numbers drift apart.
  static_assert(KVM_CHAT_DEPT_TREE == KVM_USER_JOINED.number);
  if (kind != kMulti) return;
  const uint32_t uid = KVM_USER_JOINED.wparam(m);
  // For a single user his rows are adjusted first, and the whole tree is rebuilt only if that
  // reports failure. Id 0 asks for the rebuild directly.
  if (uid == 0 || !sync_member_rows(uid)) show_dept_tree();
}

void Tfrm_messageform::on_user_removed(TMessage& m) { on_user_deleted(KVM_USER_REMOVED.wparam(m)); }

void Tfrm_messageform::on_member_gone(TMessage& m) {
  const uint32_t me = g_run_base != nullptr ? g_run_base->my_uid : 0;
  // The own removal closes the window. The test against 0 matters: without a run base the own id
  // is 0, and a message carrying 0 would otherwise close it.
  if (KVM_CHAT_MEMBER_GONE.wparam(m) == me && me != 0) {
    Close();
    return;
  }
  fill_club_member_tree();
}

void Tfrm_messageform::on_signed_in(TMessage&) { refresh_records(); }

void Tfrm_messageform::on_ad_settings(TMessage&) { show_chat_ad(); }

void Tfrm_messageform::on_session(TMessage&) { on_session_state(); }

void Tfrm_messageform::on_hover(TMessage& m) {
  // The peer's hover card beside the photo while the pointer rests on it; leaving the photo arms
  // the card's own close (it stays while the pointer is over the card).
  if (m.Msg == KVM_PHOTO_HOVER_OUT) {
    // Handled before the tests below, so the card can be dismissed even after the peer has gone or
    // the photo is hidden.
    main_host().hide_peer_card();
    return;
  }
  if (!has_peer() || photo == nullptr || !photo->isVisible()) return;
  main_host().show_peer_card(target_id, QRect(photo->mapToGlobal(QPoint(0, 0)), photo->size()));
}

// Carries out a click on either toolbar. WParam is the button's number, 0 to 7 on the edit toolbar
// and 8 to 13 on the drawing toolbar; a non-zero LParam means that the arrow beside the button was
// hit.
void Tfrm_messageform::on_toolbar(TMessage& m) {
  const int command = static_cast<int>(m.WParam);
  const bool arrow = m.LParam != 0;
  // A picker opens under its button (the button's rectangle in the talk area).
  auto under = [this](const TButtonRect& r) { return std::array<int, 4>{r.left, r.top, r.width, r.height}; };
  // A picker opens above its button, its left edge 8 pixels left of the button's (below the
  // button when there is no room above), and then shows.
  auto open_picker = [this](TForm* picker, const std::array<int, 4>& r) {
    if (picker == nullptr) return;
    // For a button at left 100, top 5 and a picker 200 high this is (92, -196) in the talk area,
    // turned into screen coordinates. place_picker also gets the button's height, which it needs
    // to move the picker below.
    const QPoint at = pbx_drawtalkbg->mapToGlobal(QPoint(r[0] - 8, r[1] - picker->height() - 1));
    const RECT screen = services().screen->screen_rect();
    const POINT p =
        place_picker(POINT{at.x(), at.y()}, r[3], picker->width(), picker->height(), screen.right - screen.left);
    picker->move(p.x, p.y);
    picker->Show();
  };
  switch (command) {
    case 0: {
      tag_font_data font{};
      const Trhv_edit editor;
      editor.get_font(rhv_edit, font);
      // The dialog starts from the editor's current font. If it is cancelled, neither the editor
      // nor the stored option changes.
      if (!editor.choose_font(rhv_edit, font)) break;
      editor.set_font(rhv_edit, font);
      if (g_optiondata != nullptr) g_optiondata->save_font(font);
      break;
    }
    case 1: {
      if (!edit_toolbar) break;
      const auto r = under(edit_toolbar->get_button_rect(1));
      // A sign-in that limits the user to the default set opens the compact picker.
      const bool compact = g_run_base != nullptr && g_run_base->disableemoji;
      open_picker(create_form<Tfrm_emotionsform>(pbx_drawtalkbg, Handle(), compact, r[0], r[1], r[2], r[3]), r);
      break;
    }
    case 2:
      select_page(kPageVoice);
      break;
    case 3:
      if (arrow) {
        const QPoint at = QCursor::pos();
        ppm_capturemenu->Popup(at.x(), at.y());
      } else {
        start_capture();
      }
      break;
    case 4:
      choose_picture();
      break;
    case 5:
      if (arrow) {
        const QPoint at = QCursor::pos();
        ppm_historymenu->Popup(at.x(), at.y());
      } else if (kind == kMulti) {
        history_menu_click(5);
      } else {
        show_recent_history(15);
      }
      break;
    case 6:
      if (edit_toolbar) {
        const TButtonRect r = edit_toolbar->get_button_rect(6);
        // The menu hangs from the button's lower edge, so its top and height are added.
        const QPoint at = pbx_drawtalkbg->mapToGlobal(QPoint(r.left, r.top + r.height));
        main_host().quick_reply_menu(Handle(), at.x(), at.y());
      }
      break;
    case 7:
      nudge();
      break;
    case 8:
    case 9:
    case 10:
      // Of the three drawing tools only the eraser has an arrow menu. Opening it leaves the
      // current tool and the pressed button as they are.
      if (command == 10 && arrow) {
        const QPoint at = QCursor::pos();
        ppm_erasemenu->Popup(at.x(), at.y());
        break;
      }
      if (velpaint)
        velpaint->set_tool(command == 8   ? Tgui_velpaint::kPen
                           : command == 9 ? Tgui_velpaint::kFill
                                          : Tgui_velpaint::kEraser);
      if (paint_toolbar) paint_toolbar->set_down(command);
      break;
    case 11:
    case 12:
    case 13: {
      // These three open a picker and change nothing yet; the choice arrives later as a message
      // handled in on_canvas.
      if (!paint_toolbar) break;
      const auto r = under(paint_toolbar->get_button_rect(command));
      if (command == 11) {
        open_picker(create_form<Tfrm_selectcolorform>(pbx_drawtalkbg, Handle(), r[0], r[1], r[2], r[3]), r);
      } else if (command == 12) {
        auto* pen = create_form<Tfrm_selectpensizeform>(pbx_drawtalkbg, Handle(), r[0], r[1], r[2], r[3]);
        // The track bar starts at the pen width in use.
        if (pen != nullptr && velpaint) pen->set_position(velpaint->pen_width());
        open_picker(pen, r);
      } else {
        open_picker(create_form<Tfrm_selectshapeform>(pbx_drawtalkbg, Handle(), r[0], r[1], r[2], r[3]), r);
      }
      break;
    }
    default:
      break;
  }
}

void Tfrm_messageform::on_text_banner(TMessage& m) {
  if (ad_text_banner) ad_text_banner->refresh();
  // The message number goes along so that the list can tell a reload from a refresh.
  if (file_list) file_list->advert_notice(m.Msg);
  update();
  update();
}

void Tfrm_messageform::on_image_banner(TMessage&) {
  if (ad_image_banner && ad_image_banner->refresh()) layout();
}

void Tfrm_messageform::on_banner_closed(TMessage& m) {
  // 3 names the text banner and 4 the picture banner. Another number closes neither, and just the
  // layout runs.
  if (m.WParam == 3) {
    if (ad_text_banner) ad_text_banner->close();
    // The transfer list's banner shows text adverts too.
    if (file_list) file_list->advert_notice(m.Msg);
  } else if (m.WParam == 4) {
    if (ad_image_banner) ad_image_banner->close();
  }
  layout();
}

void Tfrm_messageform::on_broadcast_file(TMessage& m) {
  // A group file's upload began: its notice will come back to this user too, and is not offered
  // as a file to receive (the broadcast list), unless the user asked to see it.
  if (kind != kMulti || page != kPageFile || ckb_shownotify->isChecked() || !file_list) return;
  // The message's value leads to the transfer's GUID through the list; an empty GUID means there
  // is nothing to keep from being offered.
  const std::string guid = file_list->sender_guid(KVM_CHAT_BROADCAST_FILE.wparam(m));
  if (!guid.empty() && g_broadcast_filelist != nullptr) g_broadcast_filelist->add(guid);
}

void Tfrm_messageform::on_voice_frames(TMessage& m) {
  pbx_recordprogress->Invalidate();
  // A recording ends by itself once the message reports 3025 or more; at 3024 it still goes on.
  if (m.WParam >= 3025) stop_recording();
}

void Tfrm_messageform::on_clip_started(TMessage& m) {
  // The window that started the clip receives this notice as well, and must not stop its own.
  if (KVM_VOICE_PLAYING.wparam(m) != Handle()) stop_other_clips();
}

void Tfrm_messageform::on_recording_started(TMessage& m) {
  // Ends a recording in this window when another one begins; the window that began it is left out
  // by its handle.
  if (KVM_VOICE_RECORDING.wparam(m) != Handle() && recording) stop_recording();
}

void Tfrm_messageform::on_upload_failed(TMessage& m) {
  // The main window's copy of the task belongs to the message (freed with it); only the failure
  // matters here.
  Trhv_view writer;
  const std::u16string text =
      (text_of("messageform_customobjsender") + QStringLiteral("\n") + text_of("messageform_customobjsenderurl"))
          .toStdU16String();
  tag_font_data font{};
  parse_font_spec("\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91^-17^0^134^0^0^0^0^|", font);
  // Set after parse_font_spec, which fills the structure and would replace a colour set earlier.
  font.color = 0x0000FF;  // red
  const int style = writer.add_font_style(rhv_view, font);
  writer.new_line(rhv_view);
  writer.add_message_text(rhv_view, text, style, false, true);
  writer.scroll_to_end(rhv_view);
  notices_.push_back(QString::fromStdU16String(text));
}

void Tfrm_messageform::on_board_cursor(TMessage& m) {
  // On the board the current tool's cursor, the default one again when the pointer leaves.
  if (m.Msg == KVM_BOARD_ENTER && velpaint) {
    pnl_velpaint->setCursor(board_cursor(velpaint->tool()));
    pnl_velpaint->setProperty("cursor_name", QString::fromLatin1(board_cursor_name(velpaint->tool())));
  } else {
    pnl_velpaint->unsetCursor();
    pnl_velpaint->setProperty("cursor_name", QString());
  }
}

}  // namespace kv
