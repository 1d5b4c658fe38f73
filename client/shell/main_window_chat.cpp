// The main window's side of the chat windows: the message dispatcher it owns (with the main window
// as its host), and the operations that open, find and close chat windows.
#include <memory>

#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/message_form.h"
#include "client/conversation/voice/wave_file.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/card_form.h"
#include "client/people/information_form.h"
#include "client/people/photo_form.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/msg_transceiver.h"
#include "client/session/ptl_protocol.h"
#include "client/session/session_messages.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/main_window_services.h"
#include "client/shell/tooltip_form.h"
#include "client/store/db_message.h"
#include "client/store/sqlite_tables.h"
#include "client/transfer/core/file_stores.h"
#include "client/transfer/core/rendezvous.h"
#include "client/transfer/core/transfer_records.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

using hub::info_box;
using hub::text_of;

namespace {

// The dispatcher of the running client, with the main window answering its host calls.
class TMainDispatcher : public Tfun_message_dispatcher, public IDispatcherHost {
 public:
  // The object is its own host, so the base receives this before main_ is set. The base
  // constructor may keep the pointer but must not call the host through it. The main window is not
  // owned and has to outlive the dispatcher.
  explicit TMainDispatcher(Tfrm_korvu_mainform* main) : Tfun_message_dispatcher(this), main_(main) {}

  HWND main_handle() override { return main_->Handle(); }
  QWidget* main_form() override { return main_; }
  void blink_tray(uint32_t sender, int32_t type) override {
    main_->start_tray_flash(sender, static_cast<uint32_t>(type));
  }
  QWidget* foreground_window() override { return main_->foreground_window(); }
  // Every pop-up stays 5 seconds.
  void show_popup(uint32_t uid, uint32_t kind, const QString& text, uint32_t cid) override {
    // Without the queue the pop-up is dropped, not kept for later.
    if (g_tooltip_queue != nullptr) g_tooltip_queue->add_popup(uid, kind, 5, text, cid);
  }
  void play_wave(const std::u16string& path) override {
    // The player is looked up at each sound, so one replaced through sound_player takes effect at
    // once; an empty one means silence.
    if (const Tfrm_korvu_mainform::SoundPlayer& play = Tfrm_korvu_mainform::sound_player()) play(utf16_to_utf8(path));
  }
  void open_join_dialog(const tag_db_message& record) override { main_->show_join_dialog(record); }
  void open_history(const tag_db_message* record, int view) override {
    // View 5 with a record is the club history. It opens for the receiver id, which is the club
    // for a club message, and with 0 for other types. Everything else opens the history of the
    // sender, or of user 0 without a record.
    if (record != nullptr && view == 5)
      main_->show_history_form_club(record->type == kMsgClub ? record->recvid : 0);
    else
      main_->show_history_form(record != nullptr ? record->sendid : 0, view);
  }
  // Every open information card showing the user.
  std::vector<HWND> cards_of_user(uint32_t uid) override {
    // Cards that are already closing are left out, so no caller gets the handle of a window about
    // to go. Unlike information_card_of, which stops at the first match, this collects each one.
    std::vector<HWND> out;
    if (g_vclcommon == nullptr) return out;
    for (const tag_form_entry* e : g_vclcommon->get_form_list()) {
      auto* card = e->kind == kFormKindInformation ? dynamic_cast<Tfrm_informationform*>(e->form) : nullptr;
      if (card != nullptr && !card->closing_free() && card->get_user_id() == uid) out.push_back(card->Handle());
    }
    return out;
  }

 private:
  Tfrm_korvu_mainform* main_;
};

}  // namespace

// Runs once; a second call leaves the existing dispatcher alone. Until it has run, the methods
// here that open or find chat windows return 0 or false, or do nothing.
void Tfrm_korvu_mainform::create_message_dispatcher() {
  if (g_message_dispatcher != nullptr) return;
  g_message_dispatcher = new TMainDispatcher(this);
  trace("+Tfun_message_dispatcher");
}

// Only finds a window and never opens one: 0 means none is open. Kind 0 looks for a user and kind
// 1 for a club. Callers that need a window call open_user_unread first and then look it up here.
HWND Tfrm_korvu_mainform::chat_window_of(uint32_t id, uint32_t kind) {
  if (g_message_dispatcher == nullptr) return 0;
  Tfrm_messageform* f = g_message_dispatcher->find_chat_window(id, static_cast<int32_t>(kind));
  return f != nullptr ? f->Handle() : 0;
}

// Ends the transfers but leaves the windows open; closing them is the work of close_chat_windows.
void Tfrm_korvu_mainform::end_chat_transfers() {
  for (Tfrm_messageform* f : open_chat_windows()) f->end_transfers();
}

// The record stays with the caller, who may read it after the call and frees it. Without a
// dispatcher the message is not shown.
void Tfrm_korvu_mainform::dispatch_message(tag_db_message& record, bool from_offline_batch, bool suppress_auto_reply) {
  if (g_message_dispatcher != nullptr) g_message_dispatcher->deliver(record, from_offline_batch, suppress_auto_reply);
}

bool Tfrm_korvu_mainform::open_pending_conversation(uint32_t sender, uint16_t kind, bool* one_to_one) {
  // Set before the checks, so the caller's flag has a defined value on the early return too.
  if (one_to_one != nullptr) *one_to_one = false;
  if (g_message_dispatcher == nullptr || sender == 0) return false;
  g_message_dispatcher->open_unread(sender, kind);
  // Every kind but kMsgClub counts as one-to-one. The true returned below says that the request
  // was passed on, not that a window came up.
  if (one_to_one != nullptr) *one_to_one = kind != kMsgClub;
  return true;
}

HWND Tfrm_korvu_mainform::open_user_chat(uint32_t uid) {
  if (g_message_dispatcher == nullptr) return 0;
  Tfrm_messageform* f = g_message_dispatcher->open_user_unread(uid, kMsgPersonal);
  return f != nullptr ? f->Handle() : 0;
}

// Opens a window of kind 2, which belongs to no single user or club and so has the id 0, then
// fills its member list from the target. Returns 0 when no window could be opened.
HWND Tfrm_korvu_mainform::open_multiparty_chat(const MultipartyTarget& target, bool file_page) {
  if (g_message_dispatcher == nullptr) return 0;
  Tfrm_messageform* f = g_message_dispatcher->open_chat_window(0, 2, true);
  if (f == nullptr) return 0;
  switch (target.kind) {
    case MultipartyTarget::kDept:
      f->show_dept_members(target.id);
      break;
    case MultipartyTarget::kClub:
      f->show_club_members(target.id);
      break;
    case MultipartyTarget::kGroup:
      f->show_group_members(target.id);
      break;
    default:
      // A target that is neither a department, a club nor a group lets the user pick from the
      // whole department tree.
      f->show_dept_tree();
      break;
  }
  // The file page is reached through the button's own click handler, after the member list has
  // been chosen, so it opens the same way as for a user's click.
  if (file_page) f->pbx_subbutClick(f->pbx_subbut_file);
  return f->Handle();
}

void Tfrm_korvu_mainform::open_club_window(uint32_t cid) {
  if (g_message_dispatcher != nullptr) g_message_dispatcher->open_club_unread(cid, kMsgClub);
}

int Tfrm_korvu_mainform::open_all_unread_chats() {
  return g_message_dispatcher != nullptr ? g_message_dispatcher->open_all_unread() : 0;
}

// Collects the windows that have to change when something about this user does: his own chat, the
// chats of clubs he belongs to, and his card and photo windows. The if and else keep a chat window
// from being listed twice.
std::vector<HWND> Tfrm_korvu_mainform::windows_showing_user(uint32_t uid) {
  std::vector<HWND> out;
  for (Tfrm_messageform* f : open_chat_windows()) {
    if (f->kind == Tfrm_messageform::kUser && f->target_id == uid)
      out.push_back(f->Handle());
    else if (f->kind == Tfrm_messageform::kClub && g_directory != nullptr &&
             g_directory->clubs.is_member(f->target_id, uid))
      out.push_back(f->Handle());
  }
  // At most one information card is added, the first that is not closing.
  if (HWND card = information_card_of(uid)) out.push_back(card);
  if (g_cardform != nullptr && g_cardform->user_id() == uid) out.push_back(g_cardform->Handle());
  if (g_photoform != nullptr && g_photoform->user_id() == uid) out.push_back(g_photoform->Handle());
  return out;
}

// True means that nothing stands in the way of going on, which is also the answer outside the
// contacts phase, where nothing is closed. False means the user kept a window open; those closed
// before it stay closed.
bool Tfrm_korvu_mainform::close_chat_windows() {
  if (g_vclcommon == nullptr || phase() != kPhaseContacts) return true;
  // The first window with running transfers asks; when it stays open nothing more closes. Every
  // further window with transfers cancels them before it closes.
  bool asked = false;
  for (Tfrm_messageform* f : open_chat_windows()) {
    const bool busy = f->file_list && f->file_list->has_unfinished();
    // Take three windows, the first and third with running transfers. The first closes with asked
    // still false, so it can put the question. The second just closes, and the third has its
    // transfers cancelled here, so the user is not asked twice.
    if (busy && asked) f->cancel_transfers();
    if (!f->Close()) return false;
    // Based on busy as read before Close, since the form should not be read again once it has
    // closed.
    asked = asked || busy;
  }
  // A last sweep by form kind takes whatever chat forms the loop did not cover, and its result
  // becomes the answer.
  return g_vclcommon->close_forms_by_id(kFormKindChat);
}

// The player is created at the first call and returned by reference, so assigning to the result
// replaces it for the whole program. It plays wave files until then.
Tfrm_korvu_mainform::SoundPlayer& Tfrm_korvu_mainform::sound_player() {
  static SoundPlayer player = [](const std::string& path) { return play_wave_file(path); };
  return player;
}

void Tfrm_korvu_mainform::play_file_sound() {
  if (g_message_dispatcher != nullptr) g_message_dispatcher->play_sound(2);
}

// Batches can overlap, so they are counted. For begin, begin, end, end the count runs 1, 2, 1, 0:
// the pop-up setting is taken at the first call and put back at the last. Without the count the
// inner begin would overwrite the saved setting.
void Tfrm_korvu_mainform::begin_offline_batch() {
  if (offline_batches++ == 0)
    popups_before_batch = g_message_dispatcher != nullptr && g_message_dispatcher->take_msg_tooltip();
}

void Tfrm_korvu_mainform::end_offline_batch() {
  // An end without a begin returns at the first test; the count is not taken below 0. As long as
  // another batch is open the setting is not restored.
  if (offline_batches == 0 || --offline_batches > 0) return;
  if (g_message_dispatcher != nullptr) g_message_dispatcher->set_msg_tooltip(popups_before_batch);
}

// Starts out default-constructed; whoever supplies the opener assigns it through this reference.
Tfrm_korvu_mainform::HistoryOpener& Tfrm_korvu_mainform::history_opener() {
  static HistoryOpener opener;
  return opener;
}

// The user id and the club id travel as separate arguments and the unused one is 0. The club
// variant below fixes the view at 5.
void Tfrm_korvu_mainform::show_history_form(uint32_t uid, int view) { open_history_window(uid, 0, view); }

void Tfrm_korvu_mainform::show_history_form_club(uint32_t cid) { open_history_window(0, cid, 5); }

// ---- rows of the hub: messages, offers and the chat windows ----

void Tfrm_korvu_mainform::chat_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  // Who frees a record follows from its handler. One that keeps the record in its unique_ptr frees
  // it on return; one that hands it on calls release or moves it into a post. Messages that share
  // a handler carry the same fields, so either descriptor can read them.
  rows.insert(rows.end(),
              {
                  {KVM_PEER_NOTICE, S::kB, &F::row_peer_notice, "peer notice to its chat window"},
                  {KVM_DOCUMENT_NEW, S::kA, &F::row_document, "offline file offered (record handed on)"},
                  {KVM_DOCUMENT_STORED, S::kA, &F::row_document, "stored offline file offered (record handed on)"},
                  {KVM_MESSAGE_LIVE, S::kA, &F::row_message_live, "live message (record freed here)"},
                  {KVM_MESSAGE_STORED, S::kA, &F::row_message_stored, "stored message (record freed here)"},
                  {KVM_FAST_REPLY, S::kA, &F::row_fast_reply, "fast reply to its chat window"},
                  {KVM_FAST_REPLIES_CHANGED, S::kA, &F::row_fast_replies_changed, "fast replies reloaded"},
                  {KVM_TOOLTIP_CLICK, S::kA, &F::row_tooltip_click, "pop-up clicked"},
                  {KVM_CHAT_BROADCAST, S::kA, &F::row_chat_broadcast, "broadcast to every chat window"},
                  {KVM_FILE_OFFER, S::kA, &F::row_file_offer, "file offer (record handed on)"},
                  {KVM_DIRECT_REQUEST, S::kA, &F::row_direct_request,
                   "direct-transfer request (freed here without a chat window)"},
                  {KVM_CLIPBOARD_FILE, S::kOwn, &F::row_clipboard_file, "file to the clipboard (path freed here)"},
                  {KVM_STORED_END, S::kOwn, &F::row_stored_end, "all unread conversations opened"},
                  {KVM_RELAYED_PACKET, S::kOwn, &F::row_relayed_packet, "document to the user's chat window"},
                  {KVM_OFFER_ACCEPTED, S::kOwn, &F::row_offer_answer, "offer answered"},
                  {KVM_OFFER_REFUSED, S::kOwn, &F::row_offer_answer, "offer answered"},
                  {KVM_OFFER_CANCELLED, S::kOwn, &F::row_offer_cancelled, "offer cancelled"},
                  {KVM_OFFER_CANCELLED_FLAG, S::kOwn, &F::row_offer_cancelled, "offer cancelled"},
                  {KVM_OFFER_FINISHED, S::kOwn, &F::row_offer_finished, "offer finished"},
                  {KVM_FILE_NOTICE, S::kOwn, &F::row_file_notice, "file notice (record freed here)"},
                  {KVM_LANE_REFUSAL, S::kOwn, &F::row_lane_refusal,
                   "relay refusal, to the receiver's chat window (freed here without one)"},
                  {KVM_VOICE_PLAYING, S::kOwn, &F::row_voice, "a clip plays: to every chat and history window"},
                  {KVM_VOICE_RECORDING, S::kOwn, &F::row_voice, "recording starts: to every chat window"},
              });
}

// The handles are gathered before the caller sends anything, so a window that opens or closes
// while handling a message does not disturb the caller's loop.
std::vector<HWND> Tfrm_korvu_mainform::chat_windows() {
  std::vector<HWND> out;
  if (g_vclcommon == nullptr) return out;
  for (const tag_form_entry* e : g_vclcommon->get_form_list())
    if (e != nullptr && e->kind == kFormKindChat && e->form != nullptr) out.push_back(e->form->Handle());
  return out;
}

// Posting returns at once and each window handles the message later; sending waits for each in
// turn. All windows get the same values, so wparam and lparam must not carry a record that the
// receiver frees.
void Tfrm_korvu_mainform::post_to_chat_windows(bool post, UINT msg, WPARAM wparam, LPARAM lparam) {
  for (HWND h : chat_windows()) {
    if (post)
      PostMessage(h, msg, wparam, lparam);
    else
      SendMessage(h, msg, wparam, lparam);
  }
}

void Tfrm_korvu_mainform::row_peer_notice(TMessage& m) {
  // The notice names its receiver in lparam, and one meant for another user is dropped. The peer's
  // window is only told if it is already open.
  if (g_run_base == nullptr || KVM_PEER_NOTICE.lparam(m) != g_run_base->my_uid) return;
  if (HWND h = chat_window_of(KVM_PEER_NOTICE.wparam(m), 0)) PostMessage(h, KVM_CHAT_TYPING, 0, 0);
}

void Tfrm_korvu_mainform::row_document(TMessage& m) {
  static_assert(same_shape(KVM_DOCUMENT_NEW, KVM_DOCUMENT_STORED));
  auto record = KVM_DOCUMENT_NEW.take_wparam(m);
  if (!record) return;
  // Read before the release below: from then on the record belongs to show_file_notice and may
  // already be gone.
  const uint32_t peer = record->user_id;
  show_file_notice(record.release());
  add_recent_contact(peer);
}

// The record lives until this method returns, so it can still be read after delivery. Club
// messages do not add to the recent contacts, and only personal ones refresh the sender's nodes in
// the tree.
void Tfrm_korvu_mainform::row_message_live(TMessage& m) {
  auto record = KVM_MESSAGE_LIVE.take_wparam(m);
  if (!record) return;
  dispatch_message(*record, false, KVM_MESSAGE_LIVE.lparam(m));
  if (record->type != kMsgClub) add_recent_contact(record->sendid);
  if (record->type == kMsgPersonal) refresh_user_nodes(record->sendid);
  tvw_clublist->Invalidate();
}

void Tfrm_korvu_mainform::row_message_stored(TMessage& m) {
  auto record = KVM_MESSAGE_STORED.take_wparam(m);
  if (!record) return;
  // The first flag marks the message as part of an offline batch, unlike a live one.
  dispatch_message(*record, true, false);
  if (record->type != kMsgClub) add_recent_contact(record->sendid);
  // The tree is sorted only when the message asks for it, which spares a long run of stored
  // messages a sort for each one.
  if (KVM_MESSAGE_STORED.lparam(m)) sort_tree(tvw_mainlist);
  tvw_clublist->Invalidate();
}

void Tfrm_korvu_mainform::row_fast_reply(TMessage& m) {
  // The path lives during the send: the conversation window gets a copy it owns.
  const std::string* path = KVM_FAST_REPLY.wparam(m);
  // The choice goes to the window noted as owner of the fast-reply menu; when none is noted it is
  // dropped.
  if (path != nullptr && ppm_fastreply->owner_hwnd != 0)
    KVM_FAST_REPLY_CHOSEN.post(ppm_fastreply->owner_hwnd, std::make_unique<std::string>(*path));
}

void Tfrm_korvu_mainform::row_fast_replies_changed(TMessage&) { load_fast_replies(); }

void Tfrm_korvu_mainform::row_tooltip_click(TMessage& m) {
  open_from_tooltip(KVM_TOOLTIP_CLICK.wparam(m), KVM_TOOLTIP_CLICK.lparam(m));
}

void Tfrm_korvu_mainform::row_chat_broadcast(TMessage& m) {
  if (g_message_dispatcher != nullptr) g_message_dispatcher->broadcast_to_chat_windows(m);
}

void Tfrm_korvu_mainform::row_file_offer(TMessage& m) {
  // The release passes the record on: show_file_offer owns it from here.
  if (auto offer = KVM_FILE_OFFER.take_wparam(m)) show_file_offer(offer.release());
}

void Tfrm_korvu_mainform::row_direct_request(TMessage& m) {
  auto request = KVM_DIRECT_REQUEST.take_wparam(m);
  if (!request) return;
  // The peer's chat window holds the sending node of that offer and takes the record; without
  // one the record is freed here.
  const uint32_t peer = request->peer_uid;
  if (HWND h = chat_window_of(peer, 0)) {
    // The post takes the record over and leaves request empty, hence the return: the log line
    // below reads the key from it.
    KVM_DIRECT_REQUEST.post(h, std::move(request));
    return;
  }
  log_error("main window: a direct request for offer %u of user %u without a chat window", request->key, peer);
}

void Tfrm_korvu_mainform::row_clipboard_file(TMessage& m) {
  auto path = KVM_CLIPBOARD_FILE.take_wparam(m);
  if (!path) return;
  services().clipboard->set_files({QString::fromStdU16String(*path)}, true);
}

void Tfrm_korvu_mainform::row_stored_end(TMessage&) { open_all_unread(); }

void Tfrm_korvu_mainform::row_relayed_packet(TMessage& m) {
  const uint32_t uid = KVM_RELAYED_PACKET.wparam(m);
  // The id is tested as a signed number, so 0 and everything from 0x80000000 up is dropped.
  // 0x80000001, for one, reads as -2147483647.
  if (static_cast<int32_t>(uid) <= 0) return;
  // Opened first, so the lookup on the next line finds a window even if the user had none for this
  // peer.
  if (g_message_dispatcher != nullptr) g_message_dispatcher->open_user_unread(uid, 0);
  if (HWND h = chat_window_of(uid, 0)) SendMessage(h, KVM_CHAT_NUDGE, 0, 0);
}

// 2232-2236 all carry (the peer's user id, the offer's file id): the peer's chat window gets them
// as they came.
void Tfrm_korvu_mainform::row_offer_answer(TMessage& m) {
  // An answer does not open a window: if the chat with the peer has been closed, it is dropped. A
  // cancelled or finished offer, below, does open one.
  if (HWND h = chat_window_of(KVM_OFFER_ACCEPTED.wparam(m), 0)) forward(h, m);
}

void Tfrm_korvu_mainform::row_offer_cancelled(TMessage& m) {
  const uint32_t peer = KVM_OFFER_CANCELLED.wparam(m);
  // The window is brought up before the lookup, so the user learns of the cancellation even after
  // closing the chat.
  if (g_message_dispatcher != nullptr) g_message_dispatcher->open_user_unread(peer, 0);
  if (HWND h = chat_window_of(peer, 0)) forward(h, m);
}

void Tfrm_korvu_mainform::row_offer_finished(TMessage& m) {
  const uint32_t peer = KVM_OFFER_FINISHED.wparam(m);
  // Same order as for a cancelled offer: open the chat, look it up, then pass the message on
  // unchanged.
  if (g_message_dispatcher != nullptr) g_message_dispatcher->open_user_unread(peer, 0);
  if (HWND h = chat_window_of(peer, 0)) forward(h, m);
}

void Tfrm_korvu_mainform::row_file_notice(TMessage& m) {
  auto record = KVM_FILE_NOTICE.take_wparam(m);
  if (!record) return;
  // A file this user sent to a multi-party conversation is not offered back to its sender.
  if (g_broadcast_filelist != nullptr && g_broadcast_filelist->contains(record->verify_guid)) return;
  // The peer's chat window comes up with its unread messages when none is open, as for an offer.
  if (g_message_dispatcher != nullptr && record->user_id != 0)
    g_message_dispatcher->open_user_unread(record->user_id, 0);
  // Looked up only now, since the call above may just have created the window. When there is still
  // none, the notice ends here.
  HWND h = chat_window_of(record->user_id, 0);
  if (h != 0) {
    // The chat window gets a copy of its own; this record is freed here on every path.
    KVM_FILE_NOTICE.post(h, std::make_unique<tag_file_data>(*record), KVM_FILE_NOTICE.lparam(m));
  }
}

void Tfrm_korvu_mainform::row_lane_refusal(TMessage& m) {
  // Held here until a window is found. The post then takes it over; without a window it is freed
  // on return.
  auto refusal = KVM_LANE_REFUSAL.take_wparam(m);
  if (!refusal) return;
  // The sending nodes offered to that receiver sit in his chat window.
  if (HWND h = chat_window_of(refusal->receiver_uid, 0)) KVM_LANE_REFUSAL.post(h, std::move(refusal));
}

void Tfrm_korvu_mainform::row_voice(TMessage& m) {
  // Sent and not posted, so each window has dealt with the message before this method returns.
  for (HWND h : chat_windows()) forward(h, m, TForward::kSend);
  // A clip that starts stops the history window's clips too.
  if (m.Msg != KVM_VOICE_PLAYING || g_vclcommon == nullptr) return;
  // chat_windows lists only forms of the chat kind, so the history windows need a pass of their
  // own. A recording that starts does not get this far.
  for (const tag_form_entry* e : g_vclcommon->get_form_list())
    if (e != nullptr && e->kind == kFormKindHistory && e->form != nullptr)
      forward(e->form->Handle(), m, TForward::kSend);
}

// Opens what a clicked pop-up is about. Kinds 0 to 2 open the unread messages, 212 opens the
// user's chat whether or not anything is unread, and any other kind does nothing.
void Tfrm_korvu_mainform::open_from_tooltip(uint32_t uid, uint32_t kind) {
  if (kind == 0 || kind == 212) {
    if (g_directory != nullptr) {
      // For kinds 0 and 212 the user's first department has to be visible to this account; if it
      // is not, a message appears and no chat opens. Without a directory the test is skipped.
      const uint32_t dept = g_directory->users.first_dept_of_user(uid);
      if (!g_directory->depts.is_dept_id_visible(dept)) {
        info_box(this, text_of("message_error_deptnoinlist"));
        return;
      }
    }
  }
  if (kind <= 2) {
    if (g_message_dispatcher != nullptr) g_message_dispatcher->open_unread(uid, static_cast<int32_t>(kind));
    // Kinds 0 and 2 refresh the user's nodes in the tree once the messages are open; kind 1 has
    // none to refresh here.
    if (kind != 1) refresh_user_nodes(uid);
  } else if (kind == 212) {
    if (g_message_dispatcher != nullptr) g_message_dispatcher->open_chat_window(uid, 0, true);
  }
}

}  // namespace kv
