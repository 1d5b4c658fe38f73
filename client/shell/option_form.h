// Tfrm_optionform: the options dialog. A tree of seven pages on the left, the chosen page on the
// right. Pages 0-5 keep the signed-in user's preferences in "uconfig.ini" through the
// configuration store (g_optiondata): General "normal", Keys "hotkey", Status "state", Sounds
// "sound", File transfer "transfer", Appearance "capture"; page 6 chooses the data folder of all
// accounts, kept in the per-user "korvu.ini".
//
// A page is read into its controls once, when it is first shown (the data-folder page when the
// dialog is made); later showings keep what the user changed. A page the user changed is marked;
// OK saves, in this order: the data folder (a chosen folder that is empty or missing is said in a
// message box and left as it was, the rest of OK still runs), the marked pages 0-5 in page order
// (the Keys page always, read first when it was never shown so that the stored keys are kept),
// then sends KVM_OPTIONS_APPLIED to the window to notify (wParam 1 when the Appearance page
// changed) and closes. Saving the Keys page has the main window register its hot keys again;
// saving the Appearance page reloads the store's view flags. Cancel and Escape close without
// saving. Two things are written at once, not by OK: a sound file chosen by Browse or cleared by
// No sound, and the desktop's start-up entry "Korvu", which follows the "start with the desktop"
// box whenever a page is selected, even when the dialog is then cancelled.
//
// Before sign-in the store has no user file: the pages show the defaults and OK writes none of
// them (the data folder still is written).
//
// Ownership: at most one instance (g_optionform), made by show_option_form and freed when it
// closes, which clears the pointer; it is in the form registry (kind 0) while open. User interface
// thread only.
#pragma once
#include <QGroupBox>
#include <QStackedWidget>

#include <array>
#include <cstdint>

#include "client/platform/forms.h"

namespace kv {

class TkvHotKeyEdit;

class Tfrm_optionform : public TForm {
 public:
  static constexpr int kClientWidth = 588;
  static constexpr int kClientHeight = 451;
  static constexpr int kPages = 7;
  static constexpr int kSettingPages = 6;            // pages 0-5 keep user preferences
  static constexpr uint32_t kDefaultHotKey = 0x658;  // Ctrl+Alt+X

  // notify: the window told with KVM_OPTIONS_APPLIED on OK (0: nobody).
  explicit Tfrm_optionform(HWND notify);
  ~Tfrm_optionform() override;

  // Texts of the language table (also on KVM_LANGUAGE_CHANGED); the three lists filled anew.
  void apply_texts();
  // Selects the page when it is one of the tree's entries.
  void show_page(int page);
  int current_page() const;

  void tvw_funclistChange(TObject* Sender);
  void page_loader(int page);
  void page_saver(int page);
  void load_data_folder_page();
  void save_data_folder();

  void but_okClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  // Enabling rules of pages 1-4.
  void apply_page1_rule();
  void apply_page2_rule();
  void apply_page3_rule();
  void apply_page4_rule();

  void ckb_autopopupClick(TObject* Sender);
  void ckb_ifelseClick(TObject* Sender);
  void ckb_autoreClick(TObject* Sender);
  void ckb_soundswitchClick(TObject* Sender);
  void cbb_wavetypeChange(TObject* Sender);
  void but_playwaveClick(TObject* Sender);
  void but_browseClick(TObject* Sender);
  void but_setnullsndClick(TObject* Sender);
  void but_modifyClick(TObject* Sender);
  void but_openrecvdirClick(TObject* Sender);
  void but_browsekillClick(TObject* Sender);
  void ckb_killtoolClick(TObject* Sender);
  void but_browse_rootdirClick(TObject* Sender);

  bool page_loaded(int page) const { return loaded_[page]; }
  bool page_changed(int page) const { return changed_[page]; }

  TTreeView* tvw_funclist = nullptr;
  TImage* img_topbar = nullptr;
  TLabel* lbl_title = nullptr;
  QFrame* bvl_border = nullptr;
  QStackedWidget* nbk_funclist = nullptr;
  TButton* but_ok = nullptr;
  TButton* but_cancel = nullptr;

  // Page 0: General.
  TCheckBox* ckb_autorun = nullptr;
  TCheckBox* ckb_autopopup = nullptr;
  TCheckBox* ckb_msgtooltipform = nullptr;
  TCheckBox* ckb_tooltipform = nullptr;
  TCheckBox* ckb_hidetooltip = nullptr;
  TCheckBox* ckb_awaytop = nullptr;
  TCheckBox* ckb_logontray = nullptr;
  TCheckBox* ckb_autohide = nullptr;
  TCheckBox* ckb_autoemotion = nullptr;
  TCheckBox* ckb_showqueryclose = nullptr;
  TCheckBox* ckb_showcardform = nullptr;
  TLabel* lbl_lastusercount = nullptr;
  TEdit* edt_lastusercount = nullptr;
  // Page 1: Keys.
  TCheckBox* ckb_hotkey = nullptr;
  TCheckBox* ckb_hotkeycapture = nullptr;
  TkvHotKeyEdit* hotkey1 = nullptr;  // the message key, for ckb_hotkey
  TkvHotKeyEdit* hotkey2 = nullptr;  // the screen-shot key, for ckb_hotkeycapture
  QGroupBox* gbx_opentype = nullptr;
  TRadioButton* rbt_opentype1 = nullptr;
  TRadioButton* rbt_opentype2 = nullptr;
  // Page 2: Status.
  TCheckBox* ckb_ifelse = nullptr;
  TEdit* edt_timenum = nullptr;
  TLabel* lbl_ifelse = nullptr;
  TComboBox* cbb_statelist = nullptr;
  TCheckBox* ckb_autore = nullptr;
  TComboBox* cbb_autorelist = nullptr;
  // Page 3: Sounds.
  TCheckBox* ckb_soundswitch = nullptr;
  TLabel* lbl_wavetype = nullptr;
  TComboBox* cbb_wavetype = nullptr;
  TLabel* lbl_wavefile = nullptr;
  TEdit* edt_wavefile = nullptr;
  TButton* but_playwave = nullptr;
  TButton* but_browse = nullptr;
  TButton* but_setnullsnd = nullptr;
  TCheckBox* ckb_playnoactivesnd = nullptr;
  TCheckBox* ckb_playleavewordsnd = nullptr;
  // Page 4: File transfer.
  TLabel* lbl_recvfilepath = nullptr;
  TEdit* edt_recvfilepath = nullptr;
  TButton* but_modify = nullptr;
  TButton* but_openrecvdir = nullptr;
  TCheckBox* ckb_killtool = nullptr;
  TEdit* edt_killtool = nullptr;
  TButton* but_browsekill = nullptr;
  TCheckBox* ckb_photofile = nullptr;
  // Page 5: Appearance.
  QGroupBox* gpx_photo_shape = nullptr;
  TRadioButton* rbt_photo_rect = nullptr;
  TRadioButton* rbt_photo_circle = nullptr;
  QGroupBox* gbx_mainlist_style = nullptr;
  TRadioButton* rbt_main_graphic = nullptr;
  TRadioButton* rbt_main_text = nullptr;
  QGroupBox* gbx_mainlist_icon = nullptr;
  TRadioButton* rbt_main_iconbig = nullptr;
  TRadioButton* rbt_main_iconsmall = nullptr;
  QGroupBox* gbx_mainlist_but_style = nullptr;
  TRadioButton* rbt_butsytle_old = nullptr;
  TRadioButton* rbt_butsytle_new = nullptr;
  TCheckBox* ckb_commonlist = nullptr;
  TCheckBox* ckb_zoomphoto = nullptr;
  // Page 6: the data folder.
  TRadioButton* ckb_dir1 = nullptr;
  TLabel* lbl_dir1 = nullptr;
  TRadioButton* ckb_dir2 = nullptr;
  TLabel* lbl_dir2 = nullptr;
  TRadioButton* ckb_dir3 = nullptr;
  TEdit* edt_dir3 = nullptr;
  TButton* but_browse_rootdir = nullptr;
  TLabel* lbl_rootdir = nullptr;

 private:
  QWidget* add_page(const char* name);
  void mark_changed(int page);
  void set_enabled_colour(TControlProps* control, bool on);

  HWND notify_ = 0;
  std::array<bool, kSettingPages> loaded_{};
  std::array<bool, kSettingPages> changed_{};
  bool loading_ = false;  // controls filled by a loader mark nothing changed
};

extern Tfrm_optionform* g_optionform;
// Opens the dialog when none is open (notify: the window told on OK) and selects the page unless it
// is -1; an open dialog is only brought to the front, its page kept. Returns the dialog.
Tfrm_optionform* show_option_form(HWND notify, int page);

}  // namespace kv
