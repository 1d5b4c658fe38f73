// Tfun_message_dispatcher: decides what happens to a chat message that has arrived and been
// stored: it goes straight into an open chat window, opens one, or waits as unread with a pop-up,
// a sound and a blinking tray icon. It answers with the automatic reply while the user is away,
// and it finds, opens and notifies chat windows for the rest of the client.
//
// Chat windows are found through the form registry (kind 1 entries): one window per peer, one per
// club, at most one multi-party window. Unread rows are read from the local message table one at
// a time, oldest first; a row whose sender the user list does not hold (a system sender, a
// directory not loaded yet) is kept unread and read past, never deleted.
//
// What it needs of the main window (tray, pop-up queue, sounds, join dialog, history window, the
// foreground test) goes through IDispatcherHost, so the tests run it against a recording host.
//
// Ownership: one instance; the main window creates it after sign-in (g_message_dispatcher) and
// deletes it at clean-up. The host is borrowed and outlives it. User interface thread only:
// chat windows are reached with synchronous window messages.
#pragma once
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/platform/messages.h"
#include "client/store/db_message.h"

class QWidget;

namespace kv {

class Tdbx_imdb;
class Tdirectory;
class Tfrm_messageform;

class IDispatcherHost {
 public:
  virtual ~IDispatcherHost() = default;
  // The main window's handle (2102 and 2104 go there) and form (the chat windows' owner).
  virtual HWND main_handle() = 0;
  virtual QWidget* main_form() = 0;
  // The tray icon blinks for the party; (0, 0) stops it.
  virtual void blink_tray(uint32_t sender, int32_t type) = 0;
  virtual QWidget* foreground_window() = 0;
  // A pop-up of the pop-up queue for five seconds.
  virtual void show_popup(uint32_t uid, uint32_t kind, const QString& text, uint32_t cid) = 0;
  // Plays a WAV file without waiting.
  virtual void play_wave(const std::u16string& path) = 0;
  // The club join dialog for a join request or answer (types 5-7).
  virtual void open_join_dialog(const tag_db_message& record) = 0;
  // The history window, brought to the front, on a view (2 a user, 5 a club, 7-9 lists, 10
  // downloads) of the record's party.
  virtual void open_history(const tag_db_message* record, int view) = 0;
  // The open information cards showing the user (none without cards).
  virtual std::vector<HWND> cards_of_user(uint32_t) { return {}; }
};

class Tfun_message_dispatcher {
 public:
  // Pop-up kinds of contacts coming online and going offline.
  static constexpr uint32_t kPopupOnline = 212, kPopupOffline = 213;
  static constexpr int kPopupChars = 30;

  explicit Tfun_message_dispatcher(IDispatcherHost* host);
  virtual ~Tfun_message_dispatcher() = default;
  Tfun_message_dispatcher(const Tfun_message_dispatcher&) = delete;
  Tfun_message_dispatcher& operator=(const Tfun_message_dispatcher&) = delete;

  void load_options();
  void deliver(tag_db_message& record, bool from_offline_batch, bool suppress_auto_reply);
  Tfrm_messageform* find_chat_window(uint32_t id, int32_t kind) const;
  // Kinds 0 and 3 a user, 1 a club (only one the club list holds), 2 the multi-party window.
  Tfrm_messageform* open_chat_window(uint32_t id, int32_t kind, bool to_front);
  Tfrm_messageform* find_multi_window() const { return find_chat_window(0, 2); }
  void show_next_unread(uint32_t sender, int32_t type, bool open);
  void open_unread(uint32_t sender, int32_t type) { show_next_unread(sender, type, true); }
  // Open the window and pour every unread row of the club or user into it; the tray then blinks
  // for the oldest message still waiting elsewhere, or stops.
  Tfrm_messageform* open_club_unread(uint32_t cid, int32_t type);
  Tfrm_messageform* open_user_unread(uint32_t uid, int32_t type);
  int open_all_unread();
  void count_unread(const tag_db_message& record, bool up, bool notify);
  // Hands the message being handled on to every open chat window (sent, as it came).
  void broadcast_to_chat_windows(TMessage& m);
  // KVM_USER_TEXTS to the windows showing the user / to the one-to-one windows whose peer sits
  // first in the department (each with its peer's id).
  void notify_chat_windows_of_user(uint32_t uid);
  void notify_chat_windows_of_dept(uint32_t did);
  void open_history(const tag_db_message* record, int view);
  void play_sound(int event);
  void show_tooltip(uint32_t uid, uint32_t kind, const QString& text, uint32_t cid);
  bool take_msg_tooltip();
  void set_msg_tooltip(bool on) { message_popups = on; }
  // Shows the record in its open window; false when no window took it.
  bool show_in_window(tag_db_message& record);
  void notify_unread(const tag_db_message& record, bool from_offline_batch);
  void send_auto_reply(uint32_t peer);
  // The pop-up text of a message: after the first "^|", at most 30 characters.
  static QString popup_text(const char* utf8_message);

  // ---- options (configuration store; 0 by default) ----
  bool sound_on = false;
  bool online_popups = false;
  bool message_popups = false;
  bool offline_sound = false;
  bool auto_open = false;
  bool inactive_sound = false;

  // ---- seams (null: the client's own) ----
  Tdbx_imdb* store = nullptr;
  Tdirectory* directory = nullptr;
  // The local time text "%d-%02d-%02d %02d:%02d:%02d".
  std::function<std::string()> now_text;
  // Sends a record to the server; default: the message transceiver.
  std::function<bool(const tag_db_message&)> send_record;

 private:
  Tdbx_imdb* db() const;
  Tdirectory* dir() const;
  // Shows a record in its window without continuing with the next unread one.
  bool show_record(tag_db_message& record);
  // The tray blinks for the oldest unread row left (any party), or stops when none is left.
  void blink_for_waiting();
  // The next unread row of the party (see show_next_unread); false when there is none.
  bool next_unread(uint32_t sender, int32_t type, tag_db_message& out);

  IDispatcherHost* host_;
};

extern Tfun_message_dispatcher* g_message_dispatcher;

}  // namespace kv
