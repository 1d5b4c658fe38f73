// IMainHost: what the windows above the kit ask of the main window. The chat window, the history
// window and the people dialogs open the main window's other windows, fill its register of
// received pictures and read its options through it, never through the main window's class or
// controls; the main window implements it and installs itself (set_main_host) when it is made and
// takes itself out when it is freed.
//
// Without a main window (a test of one window, a shot), main_host() answers a host that does
// nothing: no window opens, no sender is found, pictures are numbered by a counter of its own and
// the options read as their defaults. Tests install a host of their own to see the calls.
//
// User interface thread only.
#pragma once
#include <QRect>

#include <cstdint>
#include <string>

#include "client/platform/messages.h"

namespace kv {

class Ttcp_sender;

class IMainHost {
 public:
  virtual ~IMainHost() = default;
  // The main window's handle: messages for it (a clip that starts playing, KVM_VOICE_PLAYING) go there.
  virtual HWND main_handle() = 0;

  // ---- windows the main window opens ----
  // The history window on a user (uid) or a club (cid), and its log of the files sent.
  virtual void open_history(uint32_t uid, uint32_t cid) = 0;
  virtual void open_file_history(uint32_t uid, uint32_t cid) = 0;
  virtual void open_club_form() = 0;                // a new club
  virtual void open_club_editor(uint32_t cid) = 0;  // a club's member editor
  virtual void open_multiparty() = 0;               // the multi-party window
  virtual void show_options(int page) = 0;          // the options dialog on a page
  virtual void start_capture(HWND owner) = 0;       // a screen capture answering the owner
  // The photo chooser's capture: the picture comes back as KVM_CAPTURE_DONE (sent, the path in wParam).
  virtual void start_photo_capture(HWND owner) = 0;
  // The quick-reply menu at a screen point; its choice comes back to the owner as KVM_FAST_REPLY.
  virtual void quick_reply_menu(HWND owner, int x, int y) = 0;
  // The user's hover card beside the photo (its screen rectangle), and the card's close.
  virtual void show_peer_card(uint32_t uid, QRect photo) = 0;
  virtual void hide_peer_card() = 0;
  virtual void show_about() = 0;
  virtual void show_password_form() = 0;
  virtual void show_photo_chooser() = 0;
  virtual void open_own_information() = 0;
  virtual void show_netinfo(uint32_t uid) = 0;  // a user's network details
  // The large photo of a user beside the window, asked for and taken back.
  virtual void request_photo_view(uint32_t uid, HWND window) = 0;
  virtual void cancel_photo_view() = 0;
  // A picture beside the anchor window (uid 0: not a user's photo).
  virtual void show_picture(uint32_t uid, const std::string& path, bool place_right, HWND anchor) = 0;
  // The upload window for a file to the server's target folder, answering the owner.
  virtual void show_upload_progress(HWND owner, const std::string& file, const std::string& target) = 0;

  // ---- files ----
  virtual void add_recent_contact(uint32_t uid) = 0;
  // The listener's sender of an accepted connection (2251), or null when it is gone.
  virtual Ttcp_sender* direct_sender(uint32_t connection_id) = 0;
  // The options' virus checker on a received file (its path the checker's one argument).
  virtual void virus_check(const std::u16string& path) = 0;

  // ---- the register of received pictures ----
  // A received picture stands in a view under its number plus this tag base.
  static constexpr uint32_t kReceivedTagBase = 10000;
  virtual uint32_t next_received_number() = 0;
  virtual void add_received_object(uint32_t number, const std::u16string& path, int width, int height) = 0;

  // ---- options ----
  // Names shown as remarks where the user gave one ("show remarks" of the name menu).
  virtual bool show_remarks() = 0;
};

// The host that does nothing (see above); tests derive from it and override what they watch.
class TNullMainHost : public IMainHost {
 public:
  HWND main_handle() override { return 0; }
  void open_history(uint32_t, uint32_t) override {}
  void open_file_history(uint32_t, uint32_t) override {}
  void open_club_form() override {}
  void open_club_editor(uint32_t) override {}
  void open_multiparty() override {}
  void show_options(int) override {}
  void start_capture(HWND) override {}
  void start_photo_capture(HWND) override {}
  void quick_reply_menu(HWND, int, int) override {}
  void show_peer_card(uint32_t, QRect) override {}
  void hide_peer_card() override {}
  void show_about() override {}
  void show_password_form() override {}
  void show_photo_chooser() override {}
  void open_own_information() override {}
  void show_netinfo(uint32_t) override {}
  void request_photo_view(uint32_t, HWND) override {}
  void cancel_photo_view() override {}
  void show_picture(uint32_t, const std::string&, bool, HWND) override {}
  void show_upload_progress(HWND, const std::string&, const std::string&) override {}
  void add_recent_contact(uint32_t) override {}
  Ttcp_sender* direct_sender(uint32_t) override { return nullptr; }
  void virus_check(const std::u16string&) override {}
  uint32_t next_received_number() override { return ++counter_; }
  void add_received_object(uint32_t, const std::u16string&, int, int) override {}
  bool show_remarks() override { return false; }

 private:
  uint32_t counter_ = 0;
};

// The installed host, or the null host when none is.
IMainHost& main_host();
// Installs a host (null: back to the null host). The caller keeps ownership.
void set_main_host(IMainHost* host);

}  // namespace kv
