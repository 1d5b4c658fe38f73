// Tfrm_clubinfoform: one club of the club list: its id, name, notice and joining rule (which the
// owner changes with request 303) and how its messages are announced on this computer (stored at
// once in the user's options, whatever the kernel answers). A club whose notice the client has not
// loaded yet asks for it (307); the notice fills in on 2146. OK with an empty name does nothing;
// otherwise the dialog waits, disabled, for the kernel's answer (2209): closed on success, editing
// again with a message on a refusal.
//
// The request carries name and notice in the session's code page, cut on character boundaries to
// their fields, with ' as 0x16 and " as 0x17, and the dialog's window handle, which comes back in
// the answer.
//
// Ownership: one instance (g_clubinfoform), made by show_clubinfo_form and freed when it closes,
// which clears the pointer. The club is named by its id and looked up in the club list at each use.
// User interface thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "client/people/club_search_form.h"
#include "client/skin/skinparent.h"

namespace kv {

class Tfrm_clubinfoform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 328;
  static constexpr int kClientHeight = 455;
  static constexpr int kNameChars = 64;
  static constexpr int kNoticeChars = 128;

  Tfrm_clubinfoform();
  ~Tfrm_clubinfoform() override;

  void apply_texts();
  void show_club(uint32_t cid);
  uint32_t get_club_id() const { return cid_; }
  void but_okClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  // False while the dialog waits for the kernel's answer.
  bool editing() const { return editing_; }
  void set_editing(bool on);
  // The answer of the kernel to the change (2209): the club id on success, 0 on a refusal.
  void on_answer(uint32_t cid);
  void reload_notice();

  void FormCreate(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TLabel* lbl_clubinfo_id = nullptr;
  TEdit* edt_clubinfo_id = nullptr;
  TLabel* lbl_clubinfo_name = nullptr;
  TEdit* edt_clubinfo_name = nullptr;
  TLabel* lbl_clubinfo_type = nullptr;
  TComboBox* cbx_clubinfo_type = nullptr;
  TLabel* lbl_clubinfo_readme = nullptr;
  TMemo* mem_clubinfo_readme = nullptr;
  TLabel* lbl_pass = nullptr;
  TRadioButton* rbt_allyes = nullptr;
  TRadioButton* rbt_needpass = nullptr;
  TRadioButton* rbt_hide = nullptr;
  TLabel* lbl_msgset = nullptr;
  TPanel* pnl_msgsetbg = nullptr;
  TRadioButton* rbt_recvtip = nullptr;
  TRadioButton* rbt_recvnotip = nullptr;
  TRadioButton* rbt_autopop = nullptr;
  TRadioButton* rbt_none = nullptr;
  TkvFlatButton* but_ok = nullptr;
  TkvFlatButton* but_cancel = nullptr;

  Tclub_senders senders;

 private:
  void limit_notice();
  uint32_t cid_ = 0;
  bool editing_ = true;
  bool trimming_ = false;
};

extern Tfrm_clubinfoform* g_clubinfoform;

// Opens the dialog (one instance) for the club and brings it to the front.
Tfrm_clubinfoform* show_clubinfo_form(QWidget* owner, uint32_t cid);

}  // namespace kv
