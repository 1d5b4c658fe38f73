/*
 * Takes each received message to a chat window or, when none can show it, to the unread counters,
 * popups, sounds and the blinking tray. deliver is the entry: it may answer automatically and open
 * a window, then show_in_window tries show_record and notify_unread handles what was not shown.
 * Unshown messages wait as rows in the store, from which next_unread picks the next one and the
 * open_..._unread methods collect those of one party. The directory's lock is held for short
 * lookups and counter changes and released before windows are opened or messages sent.
 */
#include "client/conversation/chat/message_dispatcher.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/message_form.h"
#include "client/foundation/autoreply.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/msg_transceiver.h"
#include "client/session/ptl_protocol.h"
#include "client/store/imdb.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

using namespace chat_form;

Tfun_message_dispatcher* g_message_dispatcher = nullptr;

namespace {

// The chat window kind a record of the type opens: its club's for club rows, else its sender's.
int32_t window_kind_of(int32_t type) { return type == kMsgClub ? 1 : 0; }

// With sendcid 0 and recvid 7 the club is 7; a sendcid that is set wins over recvid.
uint32_t club_of(const tag_db_message& r) { return r.sendcid != 0 ? r.sendcid : r.recvid; }

// The stored lines a one-to-one or club window shows when it opens, as many as the recent-history
// button shows.
constexpr int kOpeningHistory = 15;

}  // namespace

Tfun_message_dispatcher::Tfun_message_dispatcher(IDispatcherHost* host) : host_(host) { load_options(); }

// A store or directory set on the object takes the place of the global one. Either result can be
// null, so callers check it.
Tdbx_imdb* Tfun_message_dispatcher::db() const { return store != nullptr ? store : g_dbx_imdb; }
Tdirectory* Tfun_message_dispatcher::dir() const { return directory != nullptr ? directory : g_directory; }

void Tfun_message_dispatcher::load_options() {
  // Without option data the switches keep the values they have.
  if (g_optiondata == nullptr) return;
  sound_on = g_optiondata->read_bool("sound", "ckb_soundswitch", false);
  online_popups = g_optiondata->read_bool("normal", "ckb_tooltipform", false);
  message_popups = g_optiondata->read_bool("normal", "ckb_msgtooltipform", false);
  offline_sound = g_optiondata->read_bool("sound", "ckb_playleavewordsnd", false);
  auto_open = g_optiondata->read_bool("normal", "ckb_autopopup", false);
  inactive_sound = g_optiondata->read_bool("sound", "ckb_playnoactivesnd", false);
}

// ---- finding and opening windows --------------------------------------------------------------------

Tfrm_messageform* Tfun_message_dispatcher::find_chat_window(uint32_t id, int32_t kind) const {
  // Kind 3 shares the one-to-one window of kind 0. For a multi-party chat the id plays no part and
  // the first such window is taken. A window that is closing is passed over, so no message goes to
  // a form about to vanish.
  const int32_t wanted = kind == 3 ? 0 : kind;
  for (Tfrm_messageform* f : open_chat_windows()) {
    if (f->closing_free() || f->kind != wanted) continue;
    if (wanted == Tfrm_messageform::kMulti) return f;
    if (wanted == Tfrm_messageform::kUser && f->has_peer() && f->target_id == id) return f;
    if (wanted == Tfrm_messageform::kClub && f->target_id == id) return f;
  }
  return nullptr;
}

// Returns the party's window, creating it when there is none. A new window needs a user or club
// the directory knows, else the result is null; a window already open is returned without that
// check. The read lock ends with its block, so the form is built and filled without it.
Tfrm_messageform* Tfun_message_dispatcher::open_chat_window(uint32_t id, int32_t kind, bool to_front) {
  if (kind < 0 || kind > 3) return nullptr;
  Tfrm_messageform* form = find_chat_window(id, kind);
  if (form == nullptr) {
    Tdirectory* d = dir();
    if (kind == 0 || kind == 3) {
      if (d == nullptr) return nullptr;
      Tread_guard g(d->lock);
      if (d->users.find_user(id) == nullptr) return nullptr;
    } else if (kind == 1) {
      if (d == nullptr) return nullptr;
      Tread_guard g(d->lock);
      if (d->clubs.find_club(id) == nullptr) return nullptr;
    }
    form = create_form<Tfrm_messageform>(host_ != nullptr ? host_->main_form() : nullptr);
    if (kind == 1)
      form->init_club_chat(id);
    else if (kind == 2)
      form->init_multi_chat();
    else
      form->init_user_chat(id);
    // A conversation opened again goes on where it left off: its last lines stand above the new ones.
    if (kind != 2) form->show_opening_history(kOpeningHistory);
    form->Show();
  }
  if (to_front) {
    // A minimised window is restored first, since raising it alone would not bring its content
    // into view.
    if (form->isMinimized()) form->showNormal();
    form->BringToFront();
    form->activateWindow();
  }
  return form;
}

// ---- delivery ---------------------------------------------------------------------------------------

void Tfun_message_dispatcher::deliver(tag_db_message& record, bool from_offline_batch, bool suppress_auto_reply) {
  // Tested before an automatic reply is turned into a personal message below. In the other order
  // it would be answered too, and two users with automatic replies could answer each other without
  // end.
  if (record.type == kMsgPersonal && !suppress_auto_reply) send_auto_reply(record.sendid);
  if (record.type == kMsgAutoReply) {
    if (Tdbx_imdb* s = db()) s->set_message_recv_type(record.id, record.recvid, kMsgPersonal);
    record.type = kMsgPersonal;
  }
  if (record.type == kMsgClub) {
    // The mode is copied out under the lock and used after it, because open_chat_window takes the
    // lock itself. Mode 2 opens the window in any case, mode 0 follows auto_open, and other modes
    // or an unknown club open nothing.
    uint32_t mode = 1;
    bool known = false;
    if (Tdirectory* d = dir()) {
      Tread_guard g(d->lock);
      if (const tag_ui_clubdata* c = d->clubs.find_club(club_of(record))) {
        known = true;
        mode = c->msgmode;
      }
    }
    if (known && (mode == 2 || (mode == 0 && auto_open))) open_chat_window(club_of(record), 1, false);
  } else if (auto_open && record.type <= kMsgAutoReply) {
    open_chat_window(record.sendid, window_kind_of(record.type), false);
  }
  // Comes after the opening above, so a window just opened can take the message. A record that a
  // window has shown skips the unread notice altogether.
  if (!show_in_window(record)) notify_unread(record, from_offline_batch);
}

// False means that nothing was changed: the type is not one for a chat window, or the party has no
// window open. On success the record is marked as shown both in the store and in the caller's
// copy.
bool Tfun_message_dispatcher::show_record(tag_db_message& record) {
  if (record.type != kMsgPersonal && record.type != kMsgClub) return false;
  Tfrm_messageform* form =
      record.type == kMsgClub ? find_chat_window(club_of(record), 1) : find_chat_window(record.sendid, 0);
  if (form == nullptr) return false;
  form->show_incoming_message(record);
  // Without a host no window counts as being in front, so the message is treated as arriving in
  // the background.
  QWidget* front = host_ != nullptr ? host_->foreground_window() : nullptr;
  const bool in_front = front == form;
  if (!in_front && inactive_sound) play_sound(0);
  if (!in_front && g_vclcommon != nullptr) g_vclcommon->flash_window(form);
  count_unread(record, false, true);
  if (Tdbx_imdb* s = db()) {
    // An id of 0 belongs to no stored row, so there is nothing to mark.
    if (record.id != 0) s->set_message_showed(record.id, true);
  }
  record.showed = 1;
  return true;
}

bool Tfun_message_dispatcher::show_in_window(tag_db_message& record) {
  if (!show_record(record)) {
    // Join requests and answers, which no chat window takes, blink as well: the tray click opens
    // their dialog.
    if (host_ != nullptr) host_->blink_tray(record.sendid, record.type);
    return false;
  }
  // With a window now open for this party, rows that were still waiting for it are shown too,
  // without opening further windows.
  show_next_unread(record.sendid, record.type, false);
  return true;
}

QString Tfun_message_dispatcher::popup_text(const char* utf8_message) {
  QString text = QString::fromStdU16String(utf8_to_utf16(utf8_message != nullptr ? utf8_message : ""));
  // Drops the font prefix that ends with this marker: abc^|Hi has it at 3, and the text from 5 on
  // is Hi. A message without the marker is kept from its start.
  const int at = text.indexOf(QStringLiteral("^|"));
  if (at >= 0) text = text.mid(at + 2);
  return text.left(kPopupChars);
}

void Tfun_message_dispatcher::notify_unread(const tag_db_message& record, bool from_offline_batch) {
  count_unread(record, true, false);
  if (message_popups) {
    const uint32_t cid = record.type == kMsgClub ? club_of(record) : 0;
    show_tooltip(record.sendid, static_cast<uint32_t>(record.type), popup_text(record.message), cid);
  }
  // Rows of an offline batch are still counted and can still raise popups; the option silences
  // just their sound. play_sound then applies the general sound switch.
  if (from_offline_batch && !offline_sound) return;
  if (record.type == kMsgPersonal || record.type == kMsgClub)
    play_sound(0);
  else if (record.type == kMsgMultiParty)
    play_sound(3);
}

// Moves the unread counter of a club or of a sender by one. It stops at 0, so taking away too
// often cannot wrap the unsigned value round to a huge number. Other types, and parties the
// directory lacks, leave through the null counter without a message to the main window.
void Tfun_message_dispatcher::count_unread(const tag_db_message& record, bool up, bool notify) {
  Tdirectory* d = dir();
  if (d == nullptr) return;
  UINT changed = 0;
  {
    Twrite_guard g(d->lock);
    uint32_t* counter = nullptr;
    if (record.type == kMsgClub) {
      if (tag_ui_clubdata* c = d->clubs.find_club(club_of(record))) counter = &c->unread;
      changed = KVM_REPAINT_CLUBS;
    } else if (record.type == kMsgPersonal || record.type == kMsgMultiParty || record.type == kMsgAutoReply) {
      if (tag_user_data* u = d->users.find_user(record.sendid)) counter = &u->unread;
      changed = KVM_REPAINT_CONTACTS;
    }
    if (counter == nullptr) return;
    if (up)
      ++*counter;
    else if (*counter > 0)
      --*counter;
  }
  // Sent after the write lock's block has ended. SendMessage waits until the main window has
  // handled it, and a repaint that reads the directory would otherwise wait for this very lock.
  if (notify && host_ != nullptr && host_->main_handle() != 0) SendMessage(host_->main_handle(), changed, 0, 0);
}

// ---- unread rows ------------------------------------------------------------------------------------

bool Tfun_message_dispatcher::next_unread(uint32_t sender, int32_t type, tag_db_message& out) {
  Tdbx_imdb* s = db();
  Tdirectory* d = dir();
  if (s == nullptr || !s->is_open()) return false;
  // Every unshown row in id order: first those of the party, then (as the table's own reader does)
  // any other, so the next waiting conversation follows.
  for (int pass = 0; pass < 2; ++pass) {
    Tdb_message_list rows;
    s->select_messages_by_showed(rows, -1, false);
    for (auto& row : rows) {
      tag_db_message& r = *row;
      if (pass == 0) {
        // For a club type the first pass takes the rows of any club. For other types it takes rows
        // that match both sender and type, and sender 0 lets every row through.
        if (type == kMsgClub ? r.type != kMsgClub : (sender != 0 && (r.sendid != sender || r.type != type))) continue;
      }
      // A join request may have an empty text, so the emptiness test below leaves it alone. The
      // range test relies on the join types having consecutive values.
      const bool join = r.type >= kMsgJoinRequest && r.type <= kMsgJoinRefused;
      if (r.sendid == 0 || r.recvid == 0 || (!join && r.message[0] == '\0')) {
        s->delete_message(r.id);  // an empty or torn row
        continue;
      }
      bool sender_known = false, club_known = true;
      if (d != nullptr) {
        // The lock covers just these two lookups and is gone before the store is written below.
        // With no directory the sender counts as unknown, so the row is left waiting.
        Tread_guard g(d->lock);
        sender_known = d->users.find_user(r.sendid) != nullptr;
        if (r.type == kMsgClub) club_known = d->clubs.find_club(club_of(r)) != nullptr;
      }
      // A sender the list lacks (a system sender, a directory still loading): the row stays unread.
      if (!sender_known) continue;
      // A row for a club that the directory lacks could never find its window. It becomes a
      // personal message from its sender to this user, in the copy and in the store, and so shows
      // in the sender's window.
      if (r.type == kMsgClub && !club_known) {
        r.recvid = own_uid();
        r.sendcid = 0;
        r.type = kMsgPersonal;
        s->set_message_recv_type(r.id, r.recvid, kMsgPersonal);
      }
      // The rows are freed with the list when the method returns, so the caller gets a full copy.
      std::memcpy(&out, &r, sizeof out);
      return true;
    }
    if (sender == 0 && type != kMsgClub) break;  // the first pass read every row already
  }
  return false;
}

// Shows waiting rows one after another until none is left or one has no window to go to; that
// one's party is then given to the tray. With open set, the first row gets its window or join
// dialog, and later rows use windows that are already open.
void Tfun_message_dispatcher::show_next_unread(uint32_t sender, int32_t type, bool open) {
  if (db() == nullptr) return;
  std::set<uint32_t> seen;  // a row the store fails to mark is not shown twice
  auto rec = std::make_unique<tag_db_message>();
  while (true) {
    std::memset(rec.get(), 0, sizeof(tag_db_message));
    if (!next_unread(sender, type, *rec)) {
      if (host_ != nullptr) host_->blink_tray(0, 0);
      return;
    }
    // show_record marks a row as shown, so next_unread should move on. Getting the same id again
    // means the marking failed, and the loop ends instead of running for ever.
    if (!seen.insert(rec->id).second) return;
    const bool join = rec->type >= kMsgJoinRequest && rec->type <= kMsgJoinRefused;
    if (open) {
      if (join) {
        if (host_ != nullptr) host_->open_join_dialog(*rec);
        // Marked here because show_record refuses join types; unmarked, the same request would
        // come back on the next round.
        db()->set_message_showed(rec->id, true);
        open = false;
        sender = rec->sendid;
        type = rec->type;
        continue;
      }
      if (rec->type == kMsgClub)
        open_chat_window(club_of(*rec), 1, true);
      else
        open_chat_window(rec->sendid, 0, true);
      open = false;
    }
    if (!show_record(*rec)) {
      if (host_ != nullptr) host_->blink_tray(rec->sendid, rec->type);
      return;
    }
  }
}

// Reads the rows itself instead of using next_unread, whose club pass does not tell one club from
// another. The rows go straight to the window, without the sound and flashing of show_record. Null
// when the window could not be opened.
Tfrm_messageform* Tfun_message_dispatcher::open_club_unread(uint32_t cid, int32_t type) {
  Tfrm_messageform* form = open_chat_window(cid, 1, true);
  if (form == nullptr || db() == nullptr || !db()->is_open()) return form;
  Tdb_message_list rows;
  db()->select_messages_by_showed(rows, kMsgClub, false);
  for (auto& r : rows) {
    if (club_of(*r) != cid) continue;
    form->show_incoming_message(*r);
    db()->set_message_showed(r->id, true);
    count_unread(*r, false, true);
  }
  blink_for_waiting();
  return form;
}

Tfrm_messageform* Tfun_message_dispatcher::open_user_unread(uint32_t uid, int32_t type) {
  Tfrm_messageform* form = open_chat_window(uid, 0, true);
  if (form == nullptr || db() == nullptr || !db()->is_open()) return form;
  Tdb_message_list rows;
  db()->select_messages_by_showed(rows, -1, false);
  for (auto& r : rows) {
    if (r->sendid != uid || (r->type != kMsgPersonal && r->type != kMsgMultiParty && r->type != kMsgAutoReply))
      continue;
    // Multi-party rows and automatic replies become personal ones before they are shown, in the
    // store and in the copy. The unread counter is unaffected, as these three types share the
    // sender's.
    if (r->type != kMsgPersonal) db()->set_message_recv_type(r->id, r->recvid, kMsgPersonal);
    r->type = kMsgPersonal;
    form->show_incoming_message(*r);
    db()->set_message_showed(r->id, true);
    count_unread(*r, false, true);
  }
  blink_for_waiting();
  return form;
}

// Sender 0 and type 0 ask for the first waiting row of any party; zeros go to the tray when there
// is none. The search can itself delete torn rows and retype rows of unknown clubs.
void Tfun_message_dispatcher::blink_for_waiting() {
  if (host_ == nullptr) return;
  auto next = std::make_unique<tag_db_message>();
  std::memset(next.get(), 0, sizeof(tag_db_message));
  if (next_unread(0, 0, *next))
    host_->blink_tray(next->sendid, next->type);
  else
    host_->blink_tray(0, 0);
}

int Tfun_message_dispatcher::open_all_unread() {
  if (db() == nullptr || !db()->is_open()) return 0;
  Tdb_message_list rows;
  db()->select_messages_by_showed(rows, -1, false);
  // The parties are gathered before any window opens, because opening marks rows as shown. Rows
  // for club 7, user 3 and club 7 again give (1, 7) and (0, 3), so each party is opened once. Join
  // requests are left out.
  std::vector<std::pair<int32_t, uint32_t>> parties;  // (window kind, id) in order of first row
  std::set<std::pair<int32_t, uint32_t>> known;
  for (auto& r : rows) {
    std::pair<int32_t, uint32_t> p;
    if (r->type == kMsgClub)
      p = {1, club_of(*r)};
    else if (r->type == kMsgPersonal || r->type == kMsgMultiParty || r->type == kMsgAutoReply)
      p = {0, r->sendid};
    else
      continue;
    if (known.insert(p).second) parties.push_back(p);
  }
  int opened = 0;
  for (const auto& [kind, id] : parties) {
    Tfrm_messageform* form = kind == 1 ? open_club_unread(id, kMsgClub) : open_user_unread(id, kMsgPersonal);
    if (form != nullptr) ++opened;
  }
  if (host_ != nullptr && opened > 0) host_->blink_tray(0, 0);
  return opened;
}

// ---- notifying windows ------------------------------------------------------------------------------

void Tfun_message_dispatcher::broadcast_to_chat_windows(TMessage& m) {
  // The handles are copied first, since a window may close or open others while handling the
  // message, which would upset a loop over the live list.
  std::vector<HWND> handles;
  for (Tfrm_messageform* f : open_chat_windows()) handles.push_back(f->Handle());
  for (HWND h : handles) forward(h, m, TForward::kSend);
}

void Tfun_message_dispatcher::notify_chat_windows_of_user(uint32_t uid) {
  std::vector<HWND> handles;
  Tdirectory* d = dir();
  for (Tfrm_messageform* f : open_chat_windows()) {
    if (f->kind == Tfrm_messageform::kUser && f->target_id == uid) handles.push_back(f->Handle());
    // Club windows are included when the user is a member, as the member's texts can appear there;
    // without a directory membership cannot be told and they are left out.
    if (f->kind == Tfrm_messageform::kClub && d != nullptr && d->clubs.is_member(f->target_id, uid))
      handles.push_back(f->Handle());
  }
  if (host_ != nullptr)
    for (HWND card : host_->cards_of_user(uid)) handles.push_back(card);
  for (HWND h : handles) KVM_USER_TEXTS.send(h, uid);
}

void Tfun_message_dispatcher::notify_chat_windows_of_dept(uint32_t did) {
  std::vector<std::pair<HWND, uint32_t>> peers;
  Tdirectory* d = dir();
  if (d == nullptr) return;
  for (Tfrm_messageform* f : open_chat_windows())
    if (f->kind == Tfrm_messageform::kUser && d->users.first_dept_of_user(f->target_id) == did)
      peers.emplace_back(f->Handle(), f->target_id);
  for (const auto& [h, uid] : peers) KVM_USER_TEXTS.send(h, uid);
}

void Tfun_message_dispatcher::open_history(const tag_db_message* record, int view) {
  if (host_ != nullptr) host_->open_history(record, view);
}

void Tfun_message_dispatcher::play_sound(int event) {
  if (!sound_on || g_optiondata == nullptr || host_ == nullptr) return;
  std::u16string path;
  g_optiondata->get_sound_file(event, path);
  // "NULL" is what the options dialog stores for an event set to no sound.
  if (path.empty() || path == u"NULL") return;
  std::error_code ec;
  // With the error code argument a failed check does not throw; it gives false, and the event
  // stays silent.
  if (!std::filesystem::exists(std::filesystem::path(utf16_to_utf8(path)), ec)) return;
  host_->play_wave(path);
}

void Tfun_message_dispatcher::show_tooltip(uint32_t uid, uint32_t kind, const QString& text, uint32_t cid) {
  if (host_ == nullptr) return;
  // Kinds up to 2 are message popups and use the given text. The online and offline kinds follow
  // their own switch and replace the text with a fixed one from the language resources; other
  // kinds show nothing.
  if (kind <= 2) {
    if (message_popups) host_->show_popup(uid, kind, text, cid);
  } else if (kind == kPopupOnline || kind == kPopupOffline) {
    if (online_popups)
      host_->show_popup(uid, kind,
                        QString::fromStdU16String(
                            get_text_or_empty(kind == kPopupOnline ? "common_usersonline" : "common_usersoffline")),
                        cid);
  }
}

// Reads the switch and turns it off in one step. It stays off until something sets it again, such
// as load_options, so a caller that wants it back has to keep the returned value.
bool Tfun_message_dispatcher::take_msg_tooltip() {
  const bool was = message_popups;
  message_popups = false;
  return was;
}

// ---- automatic reply --------------------------------------------------------------------------------

void Tfun_message_dispatcher::send_auto_reply(uint32_t peer) {
  if (g_autoreply == nullptr || g_run_base == nullptr || peer == 0) return;
  if (g_run_base->get_my_status() != 1) return;
  const uint32_t n = g_autoreply->selected_reply.load();
  if (n > 2) return;
  std::u16string text;
  g_autoreply->read_reply(static_cast<int>(n), text);
  if (text.empty()) return;
  std::string font;
  g_autoreply->get_reply_font_utf8(static_cast<int>(n), font);
  auto rec = std::make_unique<tag_db_message>();
  std::memset(rec.get(), 0, sizeof(tag_db_message));
  rec->type = kMsgAutoReply;
  // Stored as already shown, so the user's own reply does not turn up among the unread rows.
  rec->showed = 1;
  rec->sendid = g_run_base->my_uid;
  rec->recvid = peer;
  const std::string when = now_text ? now_text() : local_time_text();
  std::strncpy(rec->time, when.c_str(), sizeof rec->time - 1);
  const std::string body = font + utf16_to_utf8(text);
  // The record was zeroed and the copy stops one byte short of the field, so a text that is too
  // long is cut and still ends with a zero byte.
  std::strncpy(rec->message, body.c_str(), sizeof rec->message - 1);
  if (Tdbx_imdb* s = db()) {
    // A store that is missing or closed just leaves the reply out of the history; it is still sent
    // below.
    if (s->is_open()) s->insert(rec.get(), kPartMessages);
  }
  // A send_record function that has been set takes the place of the transceiver.
  if (send_record)
    send_record(*rec);
  else if (g_message_transceiver != nullptr)
    g_message_transceiver->send_message(*rec, {});
}

}  // namespace kv
