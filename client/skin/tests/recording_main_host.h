// A main-window host for tests of one window: each call goes to the test's function for it when
// one is set and does what the null host does otherwise. main_hooks() installs the one host of the
// test program and returns it; reset_main_hooks() clears its functions and takes it out again.
#pragma once
#include <functional>
#include <string>

#include "client/skin/main_host.h"

namespace kv_test {

// Lets a test watch or answer the calls that a window makes on its main host. A test assigns a
// lambda to the member ending in an underscore, and the override of the same name without it
// forwards its arguments there. The overrides test the member first, because calling an empty
// std::function throws std::bad_function_call. The host object lives as long as the program, so
// lambdas that capture a test's locals by reference have to be cleared with reset_main_hooks()
// before those locals go.
struct TRecordingMainHost : kv::TNullMainHost {
  std::function<void()> open_club_form_;
  std::function<void(uint32_t cid)> open_club_editor_;
  std::function<void()> open_multiparty_;
  std::function<void(int page)> show_options_;
  std::function<void(kv::HWND owner)> start_capture_;
  std::function<void(kv::HWND owner)> start_photo_capture_;
  std::function<void(kv::HWND owner, int x, int y)> quick_reply_menu_;
  std::function<void(uint32_t uid, QRect photo)> show_peer_card_;
  std::function<void()> hide_peer_card_;
  std::function<void(uint32_t uid, uint32_t cid)> open_history_;
  std::function<void(uint32_t uid, uint32_t cid)> open_file_history_;
  std::function<void(uint32_t uid)> add_recent_contact_;
  std::function<kv::Ttcp_sender*(uint32_t connection_id)> direct_sender_;
  std::function<void(const std::u16string& path)> virus_check_;
  std::function<void(uint32_t number, const std::u16string& path, int width, int height)> add_received_object_;

  void open_club_form() override {
    if (open_club_form_) open_club_form_();
  }
  void open_club_editor(uint32_t cid) override {
    if (open_club_editor_) open_club_editor_(cid);
  }
  void open_multiparty() override {
    if (open_multiparty_) open_multiparty_();
  }
  void show_options(int page) override {
    if (show_options_) show_options_(page);
  }
  void start_capture(kv::HWND owner) override {
    if (start_capture_) start_capture_(owner);
  }
  void start_photo_capture(kv::HWND owner) override {
    if (start_photo_capture_) start_photo_capture_(owner);
  }
  void quick_reply_menu(kv::HWND owner, int x, int y) override {
    if (quick_reply_menu_) quick_reply_menu_(owner, x, y);
  }
  void show_peer_card(uint32_t uid, QRect photo) override {
    if (show_peer_card_) show_peer_card_(uid, photo);
  }
  void hide_peer_card() override {
    if (hide_peer_card_) hide_peer_card_();
  }
  void open_history(uint32_t uid, uint32_t cid) override {
    if (open_history_) open_history_(uid, cid);
  }
  void open_file_history(uint32_t uid, uint32_t cid) override {
    if (open_file_history_) open_file_history_(uid, cid);
  }
  void add_recent_contact(uint32_t uid) override {
    if (add_recent_contact_) add_recent_contact_(uid);
  }
  // The one hook with a result: without a function the caller gets nullptr, so a window under test
  // sees no sender for the connection.
  kv::Ttcp_sender* direct_sender(uint32_t connection_id) override {
    return direct_sender_ ? direct_sender_(connection_id) : nullptr;
  }
  void virus_check(const std::u16string& path) override {
    if (virus_check_) virus_check_(path);
  }
  void add_received_object(uint32_t number, const std::u16string& path, int width, int height) override {
    if (add_received_object_) add_received_object_(number, path, width, height);
  }
};

// Installs the host again on each call, so a test can call it just to get the host back in place.
// The static in an inline function is one object for the whole program, whichever source file asks
// for it.
inline TRecordingMainHost& main_hooks() {
  static TRecordingMainHost host;
  kv::set_main_host(&host);
  return host;
}

inline void reset_main_hooks() {
  // Assigning a fresh object empties the functions but keeps the host's address. main_hooks()
  // installs the host as a side effect, so the null host pointer has to be set after this line.
  main_hooks() = TRecordingMainHost();
  kv::set_main_host(nullptr);
}

}  // namespace kv_test
