// Tfrm_clubform: creates a club. It checks the name (an empty one keeps the dialog open with a
// message; one the user already owns is refused with a message), then sends the club-creation
// request (command 300) on the session and closes; the kernel's answer reaches the club
// handlers, which add the club and tell the main window.
//
// The request is laid out by write_club_create_request (framework/club_packets.h). Both texts
// are in the session's code page (UTF-8 in mode 937, the ANSI code page in 936), cut on a
// character boundary so that the terminator fits in the field, with ' as the byte 0x16 and " as
// 0x17.
//
// Ownership: made by show_club_form (or create_form), freed when it closes. User interface
// thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/skin/skinparent.h"
#include "framework/club_packets.h"

namespace kv {

class Tfrm_clubform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 400;
  static constexpr int kClientHeight = 300;
  static constexpr int kNameChars = 64;
  static constexpr int kNoticeChars = 128;

  Tfrm_clubform();
  ~Tfrm_clubform() override;

  void apply_texts();
  void but_okClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  // The joining rule: the Tag of the first checked of rbt_allyes, rbt_needpass, rbt_hide.
  uint32_t joining_rule() const;

  // The request for a club of that name and notice, texts in the code page of `mode` (936 or
  // 937; any other mode is taken as 937).
  static std::vector<uint8_t> make_create_packet(uint32_t creator, std::u16string_view name, std::u16string_view notice,
                                                 uint32_t rule, uint32_t mode);

  void FormCreate(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TLabel* lbl_clubname = nullptr;
  TEdit* edt_clubname = nullptr;
  QFrame* bvl_line = nullptr;
  TMemo* mem_public = nullptr;
  TLabel* lbl_public = nullptr;
  TkvFlatButton* but_ok = nullptr;
  TkvFlatButton* but_cancel = nullptr;
  TLabel* lbl_pass = nullptr;
  TRadioButton* rbt_allyes = nullptr;
  TRadioButton* rbt_needpass = nullptr;
  TRadioButton* rbt_hide = nullptr;

 private:
  void limit_notice();
  bool trimming_ = false;
};

// Opens a club dialog and returns it.
Tfrm_clubform* show_club_form();

}  // namespace kv
