// Tfrm_cardform: the small hover card the main window shows beside its contact tree while the
// pointer rests on a user: photo, name, phone numbers, job, department, state, a link to the full
// information card and, for viewers who may see them, a link to the user's network details. It
// closes itself (600 ms timer, armed by the main window when the pointer leaves the contact) once
// the pointer is outside it. Hovering its photo asks the server about an unchecked photo (30) and
// asks the main window for the large photo pop-up beside the card.
//
// Ownership: one instance at a time (g_cardform), made by the main window on first use and freed
// when it closes, which clears the pointer. User interface thread only.
#pragma once
#include <QTimer>

#include <cstdint>
#include <functional>
#include <string>

#include "client/platform/controls.h"
#include "client/platform/forms.h"
#include "client/platform/test_control.h"

namespace kv {

class Tgui_photoview;
struct tag_user_data;

// The texts of a card, made from a user record: each UI text filled with its one value.
struct tag_card_texts {
  std::u16string name, tel, mobile, jobs, dept, state;
  uint32_t state_number = 4;  // the state the card shows (the online limit shows as 4)
};
// dept_name: the name of the user's first department (empty when unknown); online_limit: the
// status from which a user counts as offline.
tag_card_texts make_card_texts(const tag_user_data& user, const std::u16string& dept_name, uint32_t online_limit);

class Tfrm_cardform : public TForm, public TestFactSource {
 public:
  static constexpr int kWidth = 248;
  static constexpr int kHeight = 158;
  static constexpr int kHeightNet = 166;
  static constexpr int kCloseMs = 600;
  static constexpr TColor kBorder = 0x8C5A32;

  Tfrm_cardform(HWND owner_window, bool with_netaddr);
  ~Tfrm_cardform() override;

  // Fills the card from the user record (read under the directory's lock) and loads the photo.
  void show_user(uint32_t uid);
  void start_close_timer() { tmr_closeself->start(); }
  // The photo was hovered: an unchecked photo is asked about (30), then the pop-up is requested.
  void on_photo_hover();
  // Closes the card when the pointer is outside it (edges count as inside).
  void tmr_closeselfTimer();
  void lbl_infoClick();
  void lbl_netaddrClick();

  uint32_t user_id() const { return uid_; }
  bool photo_present() const { return photo_present_; }
  bool with_netaddr() const { return with_netaddr_; }
  const tag_card_texts& texts() const { return texts_; }
  QJsonObject test_facts() const override;

  void FormCreate(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  void WndProc(TMessage& Message) override;

  TLabel *lbl_name = nullptr, *lbl_tel = nullptr, *lbl_mobile = nullptr, *lbl_jobs = nullptr, *lbl_dept = nullptr;
  TLabel *lbl_netaddr = nullptr, *lbl_state = nullptr, *lbl_info = nullptr;
  QTimer* tmr_closeself = nullptr;
  Tgui_photoview* photo = nullptr;

  // Seams: the pointer position (global) and the pop-up request. The photo check (30) leaves
  // through the client's one sender (packet_sender.h).
  std::function<QPoint()> cursor_pos;
  std::function<void(uint32_t uid, HWND anchor)> request_photo_view;
  std::function<void(uint32_t uid)> open_netinfo;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void make_link(TLabel* label);
  HWND owner_window_;
  bool with_netaddr_;
  uint32_t uid_ = 0;
  bool photo_present_ = false;
  tag_card_texts texts_;
};

extern Tfrm_cardform* g_cardform;

}  // namespace kv
