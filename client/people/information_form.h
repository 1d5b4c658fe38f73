// Tfrm_informationform: the profile card of one user. For a colleague it is a read-only view of the
// directory data (account, name, sex, show text, department path, telephone, mobile, job) and of
// the extended profile kept in the local store, with the viewer's private remark, which the
// remark button changes (24). For the signed-in user it edits the own profile: OK checks the
// fields, sends what changed (21: the basic part, the extended part, or both), waits for the
// kernel's answer (2177, at most six ticks of five seconds) and then updates the local copies (the
// user record, the settings' own name and sex, the extended-profile table) and the main window's
// own-user panel (2179). A kernel that stored nothing (result 0) leaves the local copies as they
// were and the card editing again. Showing a card asks the kernel for the profile (19) with the
// version held locally; a newer one arrives as 2176 and fills the extended fields.
//
// The show text and the free text are rich-text editors; their plain text is their items' texts
// in order, a line break between lines. Every text is cut to its wire field (profile_wire.h).
//
// Ownership: the main window makes at most one card per user (registered under kind 2, found by
// get_user_id) and the card frees itself when it closes. User interface thread only.
#pragma once
#include <QJsonObject>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/people/profile_wire.h"
#include "client/platform/test_control.h"
#include "client/skin/skinparent.h"

namespace kv {

class Tgui_photoview;
class Tgui_richedit;
struct tag_user_exte;

class Tfrm_informationform : public TFormSkinParent, public TestFactSource {
 public:
  static constexpr int kClientWidth = 460;
  static constexpr int kClientHeight = 520;
  static constexpr int kCaptionHeight = 84;
  static constexpr uint32_t kWaitTicks = 6;
  static constexpr int kWaitMs = 5000;
  static constexpr TColor kFrameColour = 0xDCBEA5;  // RGB(165, 190, 220)

  explicit Tfrm_informationform(HWND owner_window);
  ~Tfrm_informationform() override;

  // Fills the card for the user and asks the kernel for the profile (19).
  void show_user(uint32_t uid);
  uint32_t get_user_id() const { return uid_; }
  bool editable() const { return editable_; }
  // True while a save waits for the kernel's answer.
  bool waiting() const { return tmr_wait_restore->running(); }
  uint32_t wait_ticks() const { return wait_ticks_; }

  void apply_texts();
  void apply_skin();
  void set_read_only(bool read_only, bool enabled);
  // Reloads the extended fields from the local table (2176).
  void load_extended();
  // Which parts differ from the user record and the local table.
  bool basic_changed() const;
  bool extended_changed() const;
  // The card's parts as they would travel.
  tag_profile_basic basic_part() const;
  tag_profile_extended extended_part() const;

  void but_okClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  void but_changepswdClick(TObject* Sender);
  void spb_remarkClick(TObject* Sender);
  void tmr_wait_restoreTimer(TObject* Sender);
  // The kernel's answer to 21 for `uid`: 1 stored, 0 nothing stored.
  void on_save_result(uint32_t uid, uint32_t result);

  void FormCreate(TObject* Sender) override;
  void FormShow(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  void WndProc(TMessage& Message) override;
  void on_skin_paint(TkvPaintBox* box) override;
  bool hit_test_client(int x, int y) override;
  void CreateParams(TCreateParams& Params) override;
  QJsonObject test_facts() const override;

  TTimer* tmr_wait_restore = nullptr;
  TEdit* edt_name = nullptr;
  TComboBox* cbb_sex = nullptr;
  TEdit *edt_age = nullptr, *edt_birthday = nullptr, *edt_tel = nullptr, *edt_fax = nullptr, *edt_mobile = nullptr;
  TEdit *edt_mail = nullptr, *edt_province = nullptr, *edt_city = nullptr;
  TPanel* bvl_bottomline = nullptr;
  TLabel *lbl_name = nullptr, *lbl_show = nullptr, *lbl_sex = nullptr, *lbl_tel = nullptr, *lbl_mobile = nullptr;
  TLabel *lbl_mail = nullptr, *lbl_other = nullptr, *lbl_age = nullptr, *lbl_birthday = nullptr, *lbl_fax = nullptr;
  TLabel *lbl_province = nullptr, *lbl_city = nullptr;
  TEdit* edt_website = nullptr;
  TLabel* lbl_website = nullptr;
  TLabel* lbl_tooltips = nullptr;
  TLabel* lbl_account = nullptr;
  TEdit* edt_sex = nullptr;
  TEdit* edt_jobs = nullptr;
  TLabel* lbl_jobs = nullptr;
  TkvFlatButton *but_ok = nullptr, *but_cancel = nullptr;
  TEdit* edt_remark = nullptr;
  TLabel* lbl_remark = nullptr;
  TSpeedButton* spb_remark = nullptr;
  TLabel* lbl_dept = nullptr;
  TEdit* edt_dept = nullptr;
  TkvFlatButton* but_changepswd = nullptr;
  Tgui_richedit* mem_other = nullptr;
  Tgui_richedit* mem_show = nullptr;
  Tgui_photoview* photo = nullptr;

  // The plain text of a rich-text editor.
  static std::u16string plain_text(Tgui_richedit* editor);
  static void set_plain_text(Tgui_richedit* editor, const std::u16string& text);

 private:
  void send(const std::vector<uint8_t>& packet);
  void load_photo();
  void apply_photo_frame();
  void show_remark(const std::u16string& remark);
  void show_status(const char* suffix, bool red);
  void resume_editing();
  // The local extended record of the shown user; false when none can be read.
  bool read_local(tag_user_exte& out) const;
  void store_local(const tag_profile_extended& ext, uint32_t stored_age);
  void update_own_record();
  HWND owner_window_;
  uint32_t wait_ticks_ = 0;
  bool editable_ = false;
  uint32_t uid_ = 0;
  uint32_t shown_sex_ = 1;
  std::string status_;
  bool round_photo_ = true;
};

}  // namespace kv
