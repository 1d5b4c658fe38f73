/*
 * Runs the options dialog: a tree row selects a page of the same number in a stack. page_loader
 * fills a settings page from g_optiondata the first time it is shown, page_saver writes it back,
 * and three fields tie them together: loaded_ stops a second load, changed_ marks pages to save,
 * and loading_ keeps the loader's own assignments from setting marks. OK saves the data folder
 * choice, then the marked pages, and then tells the notify_ window. Sound file choices are the
 * exception: they are stored as soon as they are made.
 */
#include "client/shell/option_form.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include "client/conversation/voice/wave_file.h"
#include "client/foundation/autoreply.h"
#include "client/foundation/config_file.h"
#include "client/foundation/gui/first_run_dialog.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/shell/hotkey_edit.h"
#include "client/shell/main_window.h"
#include "client/skin/dialog_skin.h"
#include "client/skin/skinres.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {

Tfrm_optionform* g_optionform = nullptr;

namespace {

constexpr int kWaveEvents = 5;
// The position in this table is the event's number, which goes to get_sound_file and into the keys
// sound_wave0 to sound_wave4. Reordering it would attach stored sounds to other events.
constexpr const char* kWaveTypeKeys[kWaveEvents] = {"optionform_04_MusicMsg", "optionform_04_MusicOnline",
                                                    "optionform_04_MusicFile", "optionform_04_MusicSystem",
                                                    "optionform_04_MusicCalluser"};
// In the order of the add_page calls: the row number of the tree is used directly as the index
// into the page stack.
constexpr const char* kTreeKeys[Tfrm_optionform::kPages] = {
    "optionform_fun_01", "optionform_fun_02", "optionform_fun_03", "optionform_fun_04",
    "optionform_fun_05", "optionform_fun_06", "optionform_fun_07"};
constexpr TColor clWindow = clWhite;

// The number an edit's text makes: leading blanks, a sign and digits; 0 when there are none.
int number_of(const QString& text) {
  const std::string s = text.toStdString();
  // Stops at the first character that doesn't fit: " 25 min" gives 25, "-7x" gives -7 and "abc"
  // gives 0.
  size_t at = 0;
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  bool negative = false;
  if (at < s.size() && (s[at] == '-' || s[at] == '+')) negative = s[at++] == '-';
  long long value = 0;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9' && value < 1000000000LL) value = value * 10 + (s[at++] - '0');
  return static_cast<int>(negative ? -value : value);
}

// Tells a typed 0 from an edit without a number, since number_of returns 0 for both.
bool has_digit(const QString& text) {
  for (QChar c : text)
    if (c.isDigit()) return true;
  return false;
}

QString stored_text(const char* section, const char* key, const char16_t* def) {
  std::u16string out;
  // The default is applied by read_string, so without g_optiondata the result is empty text and
  // not def.
  if (g_optiondata != nullptr) g_optiondata->read_string(section, key, out, 520, def);
  return QString::fromStdU16String(out);
}

// Before sign-in (no user file) a page shows the defaults.
bool read_bool(const char* section, const char* key, bool def) {
  if (g_optiondata == nullptr || g_optiondata->user_config_file().empty()) return def;
  return g_optiondata->read_bool(section, key, def);
}
// Has no check for the user file of its own; def is returned directly only when g_optiondata is
// missing.
int read_int(const char* section, const char* key, int def) {
  return g_optiondata != nullptr ? g_optiondata->read_int(section, key, def) : def;
}
// The three write helpers drop the value when there is no g_optiondata, so the callers need no
// check of their own.
void write_bool(const char* section, const char* key, bool value) {
  if (g_optiondata != nullptr) g_optiondata->write_bool(section, key, value);
}
void write_int(const char* section, const char* key, int value) {
  if (g_optiondata != nullptr) g_optiondata->write_int(section, key, value);
}
void write_text(const char* section, const char* key, const QString& value) {
  if (g_optiondata != nullptr) g_optiondata->write_string(section, key, value.toStdU16String());
}

QString sound_file(int n) {
  std::u16string out;
  if (g_optiondata != nullptr) g_optiondata->get_sound_file(n, out);
  return QString::fromStdU16String(out);
}

// The received-files folder a new user gets.
QString default_recv_folder() {
  return g_run_base != nullptr ? QString::fromStdString(g_run_base->get_recvfiles_dir(true)) : QString();
}

void tell(QWidget* owner, const char* key) {
  MessageBox(owner, dialog_text(key), QStringLiteral("Korvu"), MB_OK | MB_ICONINFORMATION);
}

// Control names matter beyond debugging: apply_texts builds the key of a control's translated text
// from its object name.
TCheckBox* check_box(Tfrm_optionform* f, const char* name, QWidget* page, int top, int width = 400) {
  auto* c = f->make<TCheckBox>(name, page);
  c->SetBounds(16, top, width, 20);
  return c;
}

TButton* button(Tfrm_optionform* f, const char* name, QWidget* page, int left, int top, int width = 88) {
  auto* b = f->make<TButton>(name, page);
  b->SetBounds(left, top, width, 25);
  return b;
}

QGroupBox* group(Tfrm_optionform* f, const char* name, QWidget* page, int top, int height) {
  auto* g = f->make<QGroupBox>(name, page);
  g->setGeometry(16, top, 400, height);
  return g;
}

TRadioButton* radio(Tfrm_optionform* f, const char* name, QWidget* parent, int left, int top, int width = 180) {
  auto* r = f->make<TRadioButton>(name, parent);
  r->SetBounds(left, top, width, 20);
  return r;
}

}  // namespace

Tfrm_optionform::Tfrm_optionform(HWND notify) : notify_(notify) {
  // Replaces the whole set of window flags; the maximize button is left out because the size is
  // fixed below.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);

  tvw_funclist = make<TTreeView>("tvw_funclist");
  tvw_funclist->SetBounds(8, 8, 140, 396);
  tvw_funclist->setHeaderHidden(true);
  tvw_funclist->setRootIsDecorated(false);
  tvw_funclist->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tvw_funclist->setSelectionBehavior(QAbstractItemView::SelectRows);
  tvw_funclist->setStyleSheet(QStringLiteral("QTreeView::item { height: 24px; }"));
  // A click in the tree and show_page both end in this handler, so switching a page has one path.
  tvw_funclist->OnChange = method(this, &Tfrm_optionform::tvw_funclistChange);
  img_topbar = make<TImage>("img_topbar");
  img_topbar->SetBounds(156, 8, 424, 40);
  img_topbar->Stretch = true;
  lbl_title = make<TLabel>("lbl_title", img_topbar);
  lbl_title->SetBounds(12, 10, 400, 20);
  lbl_title->Transparent = true;
  bvl_border = make<QFrame>("bvl_border");
  bvl_border->setFrameStyle(QFrame::Box | QFrame::Sunken);
  bvl_border->setGeometry(156, 54, 424, 350);
  nbk_funclist = make<QStackedWidget>("nbk_funclist", bvl_border);
  nbk_funclist->setGeometry(2, 2, 420, 346);
  but_ok = make<TButton>("but_ok");
  but_ok->SetBounds(kClientWidth - 8 - 2 * 88 - 8, 416, 88, 27);
  // Makes Enter press OK.
  but_ok->Default = true;
  but_ok->OnClick = method(this, &Tfrm_optionform::but_okClick);
  but_cancel = make<TButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 8 - 88, 416, 88, 27);
  but_cancel->OnClick = method(this, &Tfrm_optionform::but_cancelClick);

  // Page 0: General.
  QWidget* p = add_page("General");
  ckb_autorun = check_box(this, "ckb_autorun", p, 10);
  ckb_autopopup = check_box(this, "ckb_autopopup", p, 34);
  ckb_autopopup->OnClick = method(this, &Tfrm_optionform::ckb_autopopupClick);
  ckb_msgtooltipform = check_box(this, "ckb_msgtooltipform", p, 58);
  ckb_tooltipform = check_box(this, "ckb_tooltipform", p, 82);
  ckb_hidetooltip = check_box(this, "ckb_hidetooltip", p, 106);
  ckb_awaytop = check_box(this, "ckb_awaytop", p, 130);
  ckb_logontray = check_box(this, "ckb_logontray", p, 154);
  ckb_autohide = check_box(this, "ckb_autohide", p, 178);
  ckb_autoemotion = check_box(this, "ckb_autoemotion", p, 202);
  ckb_showqueryclose = check_box(this, "ckb_showqueryclose", p, 226);
  ckb_showcardform = check_box(this, "ckb_showcardform", p, 250);
  lbl_lastusercount = make<TLabel>("lbl_lastusercount", p);
  lbl_lastusercount->SetBounds(16, 284, 200, 20);
  edt_lastusercount = make<TEdit>("edt_lastusercount", p);
  edt_lastusercount->SetBounds(220, 282, 48, 22);
  // Three digits, so 999 is the highest count that can be typed.
  edt_lastusercount->MaxLength = 3;
  for (TCheckBox* c : {ckb_autorun, ckb_autopopup, ckb_msgtooltipform, ckb_tooltipform, ckb_hidetooltip, ckb_awaytop,
                       ckb_logontray, ckb_autohide, ckb_autoemotion, ckb_showqueryclose, ckb_showcardform}) {
    // ckb_autopopup already has a handler from above. It is kept and run after the mark is set; a
    // handler assigned to one of these boxes after the loop would replace the wrapper and lose the
    // mark.
    TNotifyEvent own = c->OnClick;
    c->OnClick = [this, own](TObject* s) {
      mark_changed(0);
      if (own) own(s);
    };
  }
  edt_lastusercount->OnChange = [this](TObject*) { mark_changed(0); };

  // Page 1: Keys. Each key's edit lies 20 pixels right of its box and 4 below it.
  p = add_page("Hotkey");
  ckb_hotkey = check_box(this, "ckb_hotkey", p, 16);
  ckb_hotkey->OnClick = [this](TObject*) {
    mark_changed(1);
    apply_page1_rule();
  };
  hotkey1 = make<TkvHotKeyEdit>("hotkey1", p);
  // Computed from the box: left 16 + 20 = 36 and top 16 + 20 + 4 = 40.
  hotkey1->SetBounds(ckb_hotkey->Left + 20, ckb_hotkey->Top + ckb_hotkey->Height + 4, 206, 23);
  hotkey1->setAccessibleName(QStringLiteral("Hot key window1"));
  // Starts hidden; tvw_funclistChange shows both key edits while page 1 is selected and hides them
  // on other pages.
  hotkey1->Hide();
  ckb_hotkeycapture = check_box(this, "ckb_hotkeycapture", p, 84);
  // Sets no mark, which is enough because but_okClick marks page 1 itself before it saves.
  ckb_hotkeycapture->OnClick = [this](TObject*) { apply_page1_rule(); };
  hotkey2 = make<TkvHotKeyEdit>("hotkey2", p);
  hotkey2->SetBounds(ckb_hotkeycapture->Left + 20, ckb_hotkeycapture->Top + ckb_hotkeycapture->Height + 4, 206, 23);
  hotkey2->setAccessibleName(QStringLiteral("Hot key window2"));
  hotkey2->Hide();
  gbx_opentype = group(this, "gbx_opentype", p, 156, 80);
  rbt_opentype1 = radio(this, "rbt_opentype1", gbx_opentype, 16, 24, 360);
  rbt_opentype2 = radio(this, "rbt_opentype2", gbx_opentype, 16, 48, 360);
  // Chosen before the click handlers are attached below, so this default does not count as a
  // change.
  rbt_opentype2->Checked = true;
  for (TRadioButton* r : {rbt_opentype1, rbt_opentype2}) r->OnClick = [this](TObject*) { mark_changed(1); };

  // Page 2: Status.
  p = add_page("state");
  ckb_ifelse = check_box(this, "ckb_ifelse", p, 16, 250);
  ckb_ifelse->OnClick = method(this, &Tfrm_optionform::ckb_ifelseClick);
  edt_timenum = make<TEdit>("edt_timenum", p);
  edt_timenum->SetBounds(270, 15, 44, 22);
  edt_timenum->MaxLength = 4;
  // Also connected while page_loader fills the page; loading_ then keeps mark_changed from
  // recording it.
  edt_timenum->OnChange = [this](TObject*) {
    mark_changed(2);
    apply_page2_rule();
  };
  lbl_ifelse = make<TLabel>("lbl_ifelse", p);
  lbl_ifelse->SetBounds(320, 18, 96, 20);
  cbb_statelist = make<TComboBox>("cbb_statelist", p);
  cbb_statelist->SetBounds(36, 46, 150, 24);
  cbb_statelist->OnChange = [this](TObject*) {
    mark_changed(2);
    apply_page2_rule();
  };
  ckb_autore = check_box(this, "ckb_autore", p, 88, 380);
  ckb_autore->OnClick = method(this, &Tfrm_optionform::ckb_autoreClick);
  cbb_autorelist = make<TComboBox>("cbb_autorelist", p);
  cbb_autorelist->SetBounds(36, 114, 360, 24);
  cbb_autorelist->OnChange = [this](TObject*) {
    mark_changed(2);
    apply_page2_rule();
  };

  // Page 3: Sounds.
  p = add_page("Music");
  ckb_soundswitch = check_box(this, "ckb_soundswitch", p, 16);
  ckb_soundswitch->OnClick = method(this, &Tfrm_optionform::ckb_soundswitchClick);
  lbl_wavetype = make<TLabel>("lbl_wavetype", p);
  lbl_wavetype->SetBounds(16, 54, 100, 20);
  cbb_wavetype = make<TComboBox>("cbb_wavetype", p);
  cbb_wavetype->SetBounds(120, 50, 200, 24);
  cbb_wavetype->OnChange = method(this, &Tfrm_optionform::cbb_wavetypeChange);
  lbl_wavefile = make<TLabel>("lbl_wavefile", p);
  lbl_wavefile->SetBounds(16, 90, 100, 20);
  edt_wavefile = make<TEdit>("edt_wavefile", p);
  edt_wavefile->SetBounds(120, 87, 284, 22);
  // The path can't be typed; it changes through the browse button, the no-sound button or the
  // choice of another event.
  edt_wavefile->ReadOnly = true;
  but_playwave = button(this, "but_playwave", p, 120, 120);
  but_playwave->OnClick = method(this, &Tfrm_optionform::but_playwaveClick);
  but_browse = button(this, "but_browse", p, 218, 120);
  but_browse->OnClick = method(this, &Tfrm_optionform::but_browseClick);
  but_setnullsnd = button(this, "but_setnullsnd", p, 316, 120);
  but_setnullsnd->OnClick = method(this, &Tfrm_optionform::but_setnullsndClick);
  ckb_playnoactivesnd = check_box(this, "ckb_playnoactivesnd", p, 170);
  ckb_playleavewordsnd = check_box(this, "ckb_playleavewordsnd", p, 196);
  for (TCheckBox* c : {ckb_playnoactivesnd, ckb_playleavewordsnd}) c->OnClick = [this](TObject*) { mark_changed(3); };

  // Page 4: File transfer.
  p = add_page("FileSetting");
  lbl_recvfilepath = make<TLabel>("lbl_recvfilepath", p);
  lbl_recvfilepath->SetBounds(16, 16, 380, 20);
  edt_recvfilepath = make<TEdit>("edt_recvfilepath", p);
  edt_recvfilepath->SetBounds(16, 40, 388, 22);
  edt_recvfilepath->OnChange = [this](TObject*) { mark_changed(4); };
  but_modify = button(this, "but_modify", p, 196, 70, 100);
  but_modify->OnClick = method(this, &Tfrm_optionform::but_modifyClick);
  but_openrecvdir = button(this, "but_openrecvdir", p, 304, 70, 100);
  but_openrecvdir->OnClick = method(this, &Tfrm_optionform::but_openrecvdirClick);
  ckb_killtool = check_box(this, "ckb_killtool", p, 122);
  ckb_killtool->OnClick = method(this, &Tfrm_optionform::ckb_killtoolClick);
  edt_killtool = make<TEdit>("edt_killtool", p);
  edt_killtool->SetBounds(36, 148, 264, 22);
  edt_killtool->OnChange = [this](TObject*) { mark_changed(4); };
  but_browsekill = button(this, "but_browsekill", p, 304, 147, 100);
  but_browsekill->OnClick = method(this, &Tfrm_optionform::but_browsekillClick);
  ckb_photofile = check_box(this, "ckb_photofile", p, 196);

  // Page 5: Appearance.
  p = add_page("Capture");
  // The two buttons of each choice share a group box as their parent. That keeps the four choices
  // on this page independent, because radio buttons exclude each other within one parent.
  gpx_photo_shape = group(this, "gpx_photo_shape", p, 8, 52);
  rbt_photo_rect = radio(this, "rbt_photo_rect", gpx_photo_shape, 16, 22);
  rbt_photo_circle = radio(this, "rbt_photo_circle", gpx_photo_shape, 206, 22);
  gbx_mainlist_style = group(this, "gbx_mainlist_style", p, 66, 52);
  rbt_main_graphic = radio(this, "rbt_main_graphic", gbx_mainlist_style, 16, 22);
  rbt_main_text = radio(this, "rbt_main_text", gbx_mainlist_style, 206, 22);
  gbx_mainlist_icon = group(this, "gbx_mainlist_icon", p, 124, 52);
  rbt_main_iconbig = radio(this, "rbt_main_iconbig", gbx_mainlist_icon, 16, 22);
  rbt_main_iconsmall = radio(this, "rbt_main_iconsmall", gbx_mainlist_icon, 206, 22);
  gbx_mainlist_but_style = group(this, "gbx_mainlist_but_style", p, 182, 52);
  rbt_butsytle_old = radio(this, "rbt_butsytle_old", gbx_mainlist_but_style, 16, 22);
  rbt_butsytle_new = radio(this, "rbt_butsytle_new", gbx_mainlist_but_style, 206, 22);
  ckb_commonlist = check_box(this, "ckb_commonlist", p, 248);
  ckb_zoomphoto = check_box(this, "ckb_zoomphoto", p, 274);
  // These marks do more than save the page: but_okClick also reports the mark of page 5 to the
  // window that asked for notice.
  for (TRadioButton* r : {rbt_photo_rect, rbt_photo_circle, rbt_main_graphic, rbt_main_text, rbt_main_iconbig,
                          rbt_main_iconsmall, rbt_butsytle_old, rbt_butsytle_new})
    r->OnClick = [this](TObject*) { mark_changed(5); };
  for (TCheckBox* c : {ckb_commonlist, ckb_zoomphoto}) c->OnClick = [this](TObject*) { mark_changed(5); };

  // Page 6: the data folder.
  p = add_page("InitRootDir");
  // Radio buttons in spite of the ckb_ names. With the page as their common parent, choosing one
  // of the three releases the others.
  ckb_dir1 = radio(this, "ckb_dir1", p, 16, 16, 390);
  lbl_dir1 = make<TLabel>("lbl_dir1", p);
  lbl_dir1->SetBounds(36, 40, 370, 20);
  ckb_dir2 = radio(this, "ckb_dir2", p, 16, 72, 390);
  lbl_dir2 = make<TLabel>("lbl_dir2", p);
  lbl_dir2->SetBounds(36, 96, 370, 20);
  ckb_dir3 = radio(this, "ckb_dir3", p, 16, 128, 390);
  edt_dir3 = make<TEdit>("edt_dir3", p);
  edt_dir3->SetBounds(36, 154, 268, 22);
  // Filled by but_browse_rootdirClick or from the stored choice, so the text comes from a folder
  // dialog and not from typing.
  edt_dir3->ReadOnly = true;
  but_browse_rootdir = button(this, "but_browse_rootdir", p, 310, 153, 94);
  but_browse_rootdir->OnClick = method(this, &Tfrm_optionform::but_browse_rootdirClick);
  lbl_rootdir = make<TLabel>("lbl_rootdir", p);
  lbl_rootdir->SetBounds(16, 196, 390, 60);
  lbl_rootdir->setWordWrap(true);
  lbl_rootdir->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  // The form as the dialog opens.
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
  // Must come before show_page: it creates the tree rows, and show_page ignores a page number that
  // has no row.
  apply_texts();
  if (g_vclcommon != nullptr) {
    g_vclcommon->set_number_only(edt_timenum);
    g_vclcommon->set_number_only(edt_lastusercount);
  } else {
    // Without g_vclcommon the edits' own digit filter does the same job.
    edt_timenum->NumbersOnly = true;
    edt_lastusercount->NumbersOnly = true;
  }
  QFont bold = lbl_title->font();
  bold.setBold(true);
  lbl_title->setFont(bold);
  lbl_title->Font.Color = clBlack;
  lbl_title->Font.Style = {fsBold};
  lbl_title->FontChanged();
  show_page(0);
  // show_page has already loaded page 0 through tvw_funclistChange, so loaded_[0] is set and this
  // call goes on to the start-up entry alone.
  page_loader(0);
  apply_page1_rule();
  // A null sender means that code is calling: the handler applies its rules but does not mark page
  // 2 as changed.
  ckb_ifelseClick(nullptr);
  // Page 3 has not been loaded yet, so this is the box's initial state. The full rule follows when
  // page_loader fills the page.
  const bool sound_on = ckb_soundswitch->Checked;
  for (TControlProps* c :
       std::initializer_list<TControlProps*>{but_playwave, but_browse, ckb_playnoactivesnd, ckb_playleavewordsnd})
    c->Enabled = sound_on;
  // apply_texts filled this list but left it without a selection. The first event is chosen here,
  // and the call below shows its file.
  cbb_wavetype->ItemIndex = 0;
  cbb_wavetypeChange(nullptr);
  if (g_skinres != nullptr) {
    // Without the skin image the bar stays empty and the title is still shown on it.
    if (const TBitmap* bar = g_skinres->get_image(std::string_view("image_optionfrmbar"))) {
      img_topbar->Picture.Assign(bar->image());
      img_topbar->Picture.Transparent = true;
    }
  }
  // The program folder is read-only here: its "users" choice keeps the data in the per-user folder,
  // as the personal one does.
  const QString users = QString::fromStdString(join_path(Tfrm_initform::per_user_folder(), "users/"));
  for (TLabel* l : {lbl_dir1, lbl_dir2}) {
    l->Caption = users;
    l->Font.Color = clBlue;
    l->FontChanged();
  }
  load_data_folder_page();
  // Centred on the screen's own rectangle; adding left and top keeps this right for a screen that
  // does not start at 0, 0.
  const RECT screen = services().screen->screen_rect();
  move(screen.left + (screen.right - screen.left - kClientWidth) / 2,
       screen.top + (screen.bottom - screen.top - kClientHeight) / 2);
}

Tfrm_optionform::~Tfrm_optionform() {
  // FormClose does the same when the dialog is closed; this covers a form that is destroyed
  // directly.
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_optionform == this) g_optionform = nullptr;
}

// The page's number is its place in the stack, so a new page has to be added at the position its
// tree row has.
QWidget* Tfrm_optionform::add_page(const char* name) {
  auto* page = make<QWidget>(name, nbk_funclist);
  nbk_funclist->addWidget(page);
  return page;
}

void Tfrm_optionform::mark_changed(int page) {
  // Assignments made by page_loader and apply_texts run with loading_ set and are not the user's
  // changes, so they must not cause a save. Numbers outside the settings pages are ignored.
  if (!loading_ && page >= 0 && page < kSettingPages) changed_[page] = true;
}

// Sets state and background together, so a disabled field also looks disabled, in the button-face
// colour.
void Tfrm_optionform::set_enabled_colour(TControlProps* control, bool on) {
  control->Enabled = on;
  control->Color = on ? clWindow : clBtnFace;
}

void Tfrm_optionform::apply_texts() {
  use_language_font(this);
  Caption = dialog_text("optionform_title");
  // Remembered before the tree is emptied, because clearing it also drops the current row. It is
  // -1 on the first call, from the constructor.
  const int selected = current_page();
  {
    // Without the blocker, clearing the tree could run tvw_funclistChange in the middle of the
    // rebuild.
    QSignalBlocker quiet(tvw_funclist);
    tvw_funclist->ItemsClear();
    for (const char* key : kTreeKeys) tvw_funclist->ItemsAdd(nullptr, dialog_text(key));
  }
  if (selected >= 0) {
    QSignalBlocker quiet(tvw_funclist);
    tvw_funclist->setCurrentItem(tvw_funclist->topLevelItem(selected));
    // The handler that normally sets the title is kept quiet here, so the new language's title is
    // set by hand.
    lbl_title->Caption = tvw_funclist->topLevelItem(selected)->text(0);
  }
  struct Named {
    int page;
    QObject* control;
  };
  // Lists the controls whose text key follows from page and object name; the others get their
  // texts one by one below. The page numbers count from 0, as elsewhere in this dialog.
  const Named named[] = {
      {0, ckb_autorun},          {0, ckb_autopopup},     {0, ckb_autoemotion},    {0, ckb_tooltipform},
      {0, ckb_msgtooltipform},   {0, ckb_awaytop},       {0, ckb_logontray},      {0, ckb_autohide},
      {0, ckb_hidetooltip},      {0, lbl_lastusercount}, {0, ckb_showqueryclose}, {0, ckb_showcardform},
      {1, ckb_hotkey},           {1, gbx_opentype},      {1, rbt_opentype1},      {1, rbt_opentype2},
      {1, ckb_hotkeycapture},    {2, ckb_ifelse},        {2, lbl_ifelse},         {2, ckb_autore},
      {3, ckb_soundswitch},      {3, lbl_wavefile},      {3, but_browse},         {3, ckb_playnoactivesnd},
      {3, ckb_playleavewordsnd}, {3, but_setnullsnd},    {4, lbl_recvfilepath},   {4, but_modify},
      {4, but_openrecvdir},      {4, ckb_killtool},      {4, ckb_photofile},      {4, but_browsekill},
      {5, rbt_photo_circle},     {5, rbt_photo_rect},    {5, rbt_main_graphic},   {5, rbt_main_text},
      {5, gbx_mainlist_icon},    {5, rbt_main_iconbig},  {5, rbt_main_iconsmall}, {5, gbx_mainlist_but_style},
      {5, rbt_butsytle_old},     {5, rbt_butsytle_new},  {5, ckb_commonlist},     {5, ckb_zoomphoto},
  };
  for (const Named& n : named) {
    // The page counts from 1 in the key and has two digits: page 3 with but_browse gives
    // optionform_04_but_browse.
    const QString key =
        QStringLiteral("optionform_%1_%2").arg(n.page + 1, 2, 10, QLatin1Char('0')).arg(n.control->objectName());
    const QString text = dialog_text(key.toStdString());
    // These Qt classes have no common way to set a text, so the control's type decides; a control
    // of another type would be passed over.
    if (auto* g = qobject_cast<QGroupBox*>(n.control)) {
      g->setTitle(text);
    } else if (auto* b = qobject_cast<QAbstractButton*>(n.control)) {
      b->setText(text);
    } else if (auto* l = qobject_cast<QLabel*>(n.control)) {
      l->setText(text);
    }
  }
  but_ok->Caption = dialog_text("optionform_but_ok");
  but_cancel->Caption = dialog_text("optionform_but_cancel");
  lbl_wavetype->Caption = dialog_text("optionform_04_lbl_sndtype");
  but_playwave->Caption = dialog_text("optionform_04_but_playsnd");
  gpx_photo_shape->setTitle(dialog_text("optionform_06_gpb_photo_shape"));
  gbx_mainlist_style->setTitle(dialog_text("optionform_06_gpb_mainlist_style"));
  but_browse_rootdir->Caption = dialog_text("initform_but_browse");
  ckb_dir1->Caption = dialog_text("initform_ckb_dir1");
  ckb_dir2->Caption = dialog_text("initform_ckb_dir2");
  ckb_dir3->Caption = dialog_text("initform_ckb_dir3");
  lbl_rootdir->Caption = dialog_text("initform_msgbox3");
  // The label sizes itself to its text; its number follows 3 pixels to the right.
  lbl_lastusercount->adjustSize();
  edt_lastusercount->Left = lbl_lastusercount->Left + lbl_lastusercount->Width + 3;
  // The idle minutes follow the box's text, their label follows them.
  ckb_ifelse->Width = std::min(ckb_ifelse->sizeHint().width(), 260);
  // Worked through at the widest box: 16 + 260 + 4 puts the edit at 280, the 44 pixels of the edit
  // and 6 more put the label at 330, and 410 - 330 leaves it 80 pixels.
  edt_timenum->Left = ckb_ifelse->Left + ckb_ifelse->Width + 4;
  lbl_ifelse->Left = edt_timenum->Left + edt_timenum->Width + 6;
  lbl_ifelse->Width = 410 - lbl_ifelse->Left;
  lbl_rootdir->Font.Color = clRed;
  lbl_rootdir->FontChanged();
  QFont bold = ckb_dir1->font();
  bold.setBold(true);
  ckb_dir1->setFont(bold);

  // The three lists, each filled anew with its own entries; the selections stay.
  const bool was_loading = loading_;
  // The old value is put back at the end and not simply set to false, so a call made during a load
  // would leave the marks suppressed.
  loading_ = true;
  // Keeps the selected position, not the selected text, because the texts may change with the
  // language. A position beyond the new list becomes -1, no selection.
  auto refill = [](TComboBox* list, const QStringList& items) {
    const int index = list->ItemIndex;
    QSignalBlocker quiet(list);
    list->ItemsClear();
    for (const QString& item : items) list->ItemsAdd(item);
    list->ItemIndex = index < list->ItemsCount() ? index : -1;
  };
  QStringList waves;
  for (const char* key : kWaveTypeKeys) waves << dialog_text(key);
  refill(cbb_wavetype, waves);
  QStringList states;
  // The position is the state's number as page 2 stores it, and apply_page2_rule tests it, so the
  // order must not change.
  for (int i = 0; i < 5; ++i) states << dialog_text("common_state_text_" + std::to_string(i));
  refill(cbb_statelist, states);
  QStringList replies;
  for (int i = 0; i < 3; ++i) {
    std::u16string reply;
    // Without g_autoreply the three entries are still added, as empty texts, so a stored position
    // keeps pointing at an entry.
    if (g_autoreply != nullptr) g_autoreply->read_reply(i, reply);
    replies << QString::fromStdU16String(reply);
  }
  refill(cbb_autorelist, replies);
  loading_ = was_loading;
}

int Tfrm_optionform::current_page() const {
  QTreeWidgetItem* item = tvw_funclist->currentItem();
  // Returns -1 while no row is selected, which callers must check before using it as an index.
  return item != nullptr ? tvw_funclist->indexOfTopLevelItem(item) : -1;
}

void Tfrm_optionform::show_page(int page) {
  if (page < 0 || page >= tvw_funclist->topLevelItemCount()) return;
  {
    // The signal is blocked and the handler is then called directly. It so runs exactly once, even
    // if the row was already current and the tree would have sent no signal.
    QSignalBlocker quiet(tvw_funclist);
    tvw_funclist->setCurrentItem(tvw_funclist->topLevelItem(page));
  }
  tvw_funclistChange(tvw_funclist);
}

void Tfrm_optionform::tvw_funclistChange(TObject*) {
  const int page = current_page();
  if (page < 0) return;
  nbk_funclist->setCurrentIndex(page);
  lbl_title->Caption = tvw_funclist->topLevelItem(page)->text(0);
  // The key edits follow the page number here because they were hidden one by one in the
  // constructor; showing their page alone would not bring them back.
  hotkey1->setVisible(page == 1);
  hotkey2->setVisible(page == 1);
  page_loader(page);
}

void Tfrm_optionform::page_loader(int page) {
  // Loads a page once only. Coming back to it must not read the stored values again, or edits that
  // are not saved yet would be lost.
  if (page >= 0 && page < kSettingPages && !loaded_[page]) {
    loaded_[page] = true;
    // The assignments below can run the controls' handlers, and this keeps those from marking the
    // page as changed.
    loading_ = true;
    switch (page) {
      case 0:
        ckb_autorun->Checked = read_bool("normal", "ckb_autorun", false);
        ckb_autopopup->Checked = read_bool("normal", "ckb_autopopup", false);
        ckb_tooltipform->Checked = read_bool("normal", "ckb_tooltipform", false);
        ckb_msgtooltipform->Checked = read_bool("normal", "ckb_msgtooltipform", false);
        ckb_awaytop->Checked = read_bool("normal", "ckb_awaytop", false);
        ckb_logontray->Checked = read_bool("normal", "ckb_logontray", false);
        ckb_autohide->Checked = read_bool("normal", "ckb_autohide", false);
        ckb_hidetooltip->Checked = read_bool("normal", "ckb_hidetooltip", false);
        // The key carries the label's name although the value belongs to the edit; page_saver uses
        // the same key, so the two must stay alike.
        edt_lastusercount->Text = QString::number(read_int("normal", "lbl_lastusercount", 20));
        ckb_autoemotion->Checked = read_bool("normal", "ckb_autoemotion", false);
        ckb_showqueryclose->Checked = read_bool("normal", "ckb_showqueryclose", false);
        ckb_showcardform->Checked = read_bool("normal", "ckb_showcardform", false);
        // The box starts enabled, so only the other case needs a step here.
        if (ckb_autopopup->Checked) ckb_msgtooltipform->Enabled = false;
        break;
      case 1:
        ckb_hotkey->Checked = read_bool("hotkey", "ckb_hotkey", false);
        // The key is stored only while its box is on, so it is read under the same condition.
        if (ckb_hotkey->Checked)
          hotkey1->set_hot_key(static_cast<uint32_t>(read_int("hotkey", "ctrlvalue", kDefaultHotKey)));
        ckb_hotkeycapture->Checked = read_bool("hotkey", "ckb_hotkeycapture", false);
        if (ckb_hotkeycapture->Checked)
          hotkey2->set_hot_key(static_cast<uint32_t>(read_int("hotkey", "ctrlvaluecapture", kDefaultHotKey)));
        if (g_optiondata != nullptr && g_optiondata->enter_sends())
          rbt_opentype1->Checked = true;
        else
          rbt_opentype2->Checked = true;
        apply_page1_rule();
        break;
      case 2:
        ckb_ifelse->Checked = read_bool("state", "ckb_ifelse", false);
        edt_timenum->Text = QString::number(read_int("state", "edt_timenum", 10));
        // Defaults for the lists are positions: 3 is the fourth state, and 1 further down is the
        // second reply.
        cbb_statelist->ItemIndex = read_int("state", "cbb_statelist", 3);
        ckb_autore->Checked = read_bool("state", "ckb_autore", false);
        cbb_autorelist->ItemIndex = read_int("state", "cbb_autorelist", 1);
        // Called with null to apply the enabling rules to the values just loaded without counting
        // as a user's click.
        ckb_ifelseClick(nullptr);
        ckb_autoreClick(nullptr);
        break;
      case 3:
        ckb_soundswitch->Checked = read_bool("sound", "ckb_soundswitch", false);
        ckb_playnoactivesnd->Checked = read_bool("sound", "ckb_playnoactivesnd", false);
        ckb_playleavewordsnd->Checked = read_bool("sound", "ckb_playleavewordsnd", false);
        apply_page3_rule();
        break;
      case 4: {
        const QString recv = default_recv_folder();
        // The default is a pointer into recv, so recv has to stay a named variable until the call
        // returns. An empty folder is passed as no default at all.
        edt_recvfilepath->Text = stored_text(
            "transfer", "edt_recvfilepath", recv.isEmpty() ? nullptr : reinterpret_cast<const char16_t*>(recv.utf16()));
        ckb_killtool->Checked = read_bool("transfer", "ckb_killtool", false);
        edt_killtool->Text = stored_text("transfer", "edt_killtool", nullptr);
        ckb_photofile->Checked = read_bool("transfer", "ckb_photofile", false);
        apply_page4_rule();
        break;
      }
      // Each pair of buttons is stored as one bool, where true selects the first button and
      // setting it releases the other. With nothing stored, the list style is text, the icons are
      // big and the button style is the old one.
      case 5:
        (read_bool("capture", "ckb_photoshape", kPhotoShapeDefault) ? rbt_photo_rect : rbt_photo_circle)->Checked =
            true;
        (read_bool("capture", "ckb_maintabstyle", false) ? rbt_main_graphic : rbt_main_text)->Checked = true;
        (read_bool("capture", "ckb_mainiconstyle", true) ? rbt_main_iconbig : rbt_main_iconsmall)->Checked = true;
        (read_bool("capture", "ckb_mainlistbutstyle", true) ? rbt_butsytle_old : rbt_butsytle_new)->Checked = true;
        ckb_commonlist->Checked = read_bool("capture", "ckb_commonlist", false);
        ckb_zoomphoto->Checked = read_bool("capture", "ckb_zoomphoto", true);
        break;
      default:
        break;
    }
    loading_ = false;
  }
  // The desktop's start-up entry follows the box, saved or not.
  if (g_vclcommon != nullptr) {
    // Lies outside the loaded_ test, so it runs on each call, at every change of page as well.
    QString folder = QString::fromStdString(program_folder());
    // The folder is handed on with a closing slash: /opt/app becomes /opt/app/.
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    g_vclcommon->set_startup_shortcut(QStringLiteral("Korvu"), ckb_autorun->Checked,
                                      QStringLiteral("Korvu instant messaging"), QString(), folder);
  }
}

void Tfrm_optionform::page_saver(int page) {
  // An unmarked page is skipped. This also protects a page that was never shown, whose controls
  // don't hold the stored values and would overwrite them.
  if (page < 0 || page >= kSettingPages || !changed_[page]) return;
  switch (page) {
    case 0: {
      write_bool("normal", "ckb_autorun", ckb_autorun->Checked);
      write_bool("normal", "ckb_autopopup", ckb_autopopup->Checked);
      write_bool("normal", "ckb_tooltipform", ckb_tooltipform->Checked);
      write_bool("normal", "ckb_msgtooltipform", ckb_msgtooltipform->Checked);
      write_bool("normal", "ckb_awaytop", ckb_awaytop->Checked);
      write_bool("normal", "ckb_logontray", ckb_logontray->Checked);
      write_bool("normal", "ckb_autohide", ckb_autohide->Checked);
      write_bool("normal", "ckb_hidetooltip", ckb_hidetooltip->Checked);
      const QString count = edt_lastusercount->Text;
      // An edit without a digit stores the default 20, while a typed 0 is stored as 0.
      write_int("normal", "lbl_lastusercount", has_digit(count) ? number_of(count) : 20);
      write_bool("normal", "ckb_autoemotion", ckb_autoemotion->Checked);
      write_bool("normal", "ckb_showqueryclose", ckb_showqueryclose->Checked);
      write_bool("normal", "ckb_showcardform", ckb_showcardform->Checked);
      // The running client uses the opposite sense, so the box is negated; setting it here makes
      // the change work at once.
      if (g_run_base != nullptr) g_run_base->no_emotion = !ckb_autoemotion->Checked;
      break;
    }
    case 1:
      write_bool("hotkey", "ckb_hotkey", ckb_hotkey->Checked);
      // With the box off the key is not written, so the one stored earlier is kept.
      if (ckb_hotkey->Checked) write_int("hotkey", "ctrlvalue", static_cast<int>(hotkey1->hot_key()));
      write_bool("hotkey", "ckb_hotkeycapture", ckb_hotkeycapture->Checked);
      if (ckb_hotkeycapture->Checked) write_int("hotkey", "ctrlvaluecapture", static_cast<int>(hotkey2->hot_key()));
      if (g_optiondata != nullptr) g_optiondata->set_enter_sends(rbt_opentype1->Checked);
      // Comes after the writes, so that the new keys are already stored when the main window
      // registers them.
      if (g_mainform != nullptr) g_mainform->register_hot_keys();
      break;
    case 2:
      write_bool("state", "ckb_ifelse", ckb_ifelse->Checked);
      write_int("state", "edt_timenum", number_of(edt_timenum->Text));
      write_int("state", "cbb_statelist", cbb_statelist->ItemIndex);
      write_bool("state", "ckb_autore", ckb_autore->Checked);
      write_int("state", "cbb_autorelist", cbb_autorelist->ItemIndex);
      break;
    case 3:
      write_bool("sound", "ckb_soundswitch", ckb_soundswitch->Checked);
      write_bool("sound", "ckb_playnoactivesnd", ckb_playnoactivesnd->Checked);
      write_bool("sound", "ckb_playleavewordsnd", ckb_playleavewordsnd->Checked);
      break;
    case 4:
      // An emptied edit is not written, and the path stored before stays in force. The same holds
      // for edt_killtool below.
      if (!edt_recvfilepath->Text.get().isEmpty()) write_text("transfer", "edt_recvfilepath", edt_recvfilepath->Text);
      write_bool("transfer", "ckb_killtool", ckb_killtool->Checked);
      if (!edt_killtool->Text.get().isEmpty()) write_text("transfer", "edt_killtool", edt_killtool->Text);
      write_bool("transfer", "ckb_photofile", ckb_photofile->Checked);
      break;
    case 5:
      write_bool("capture", "ckb_photoshape", rbt_photo_rect->Checked);
      write_bool("capture", "ckb_maintabstyle", rbt_main_graphic->Checked);
      write_bool("capture", "ckb_mainiconstyle", rbt_main_iconbig->Checked);
      write_bool("capture", "ckb_mainlistbutstyle", rbt_butsytle_old->Checked);
      write_bool("capture", "ckb_commonlist", ckb_commonlist->Checked);
      write_bool("capture", "ckb_zoomphoto", ckb_zoomphoto->Checked);
      // Runs after the six writes, so the flags are loaded from the new values.
      if (g_optiondata != nullptr) g_optiondata->load_view_flags();
      break;
    default:
      break;
  }
}

void Tfrm_optionform::load_data_folder_page() {
  const std::string ini = join_path(Tfrm_initform::per_user_folder(), "korvu.ini");
  // Kept in korvu.ini in the per-user folder and not in the user's options. Type 2 is the custom
  // folder and 1 the second button; other numbers, such as 0 or 7, select the first.
  const int type = profile_get_int(ini, "dir", "type", 0);
  (type == 2 ? ckb_dir3 : type == 1 ? ckb_dir2 : ckb_dir1)->Checked = true;
  edt_dir3->Text = QString::fromStdU16String(inifile_read_string(ini, "dir", "dir"));
}

void Tfrm_optionform::save_data_folder() {
  const int type = ckb_dir3->Checked ? 2 : ckb_dir2->Checked ? 1 : 0;
  // A non-null result is the key of the message to show. The return leaves just this step:
  // but_okClick still saves the pages and closes.
  if (const char* failure = save_data_folder_choice(type, edt_dir3->Text)) {
    tell(this, failure);
    return;
  }
  // The signed-in user's folder in the new data folder; what the old one holds stays there.
  if (g_run_base != nullptr) make_user_data_folder(g_run_base->my_uid);
}

void Tfrm_optionform::but_okClick(TObject*) {
  save_data_folder();
  // The Keys page is always saved: its stored values go into its controls first when it was never
  // shown, so that saving keeps them.
  page_loader(1);
  // Set by hand because the box for the second key does not mark the page; page_saver would
  // otherwise skip it.
  changed_[1] = true;
  for (int page = 0; page < kSettingPages; ++page) page_saver(page);
  // Sent after saving, so the receiver finds the new values stored. The first parameter is 1 when
  // the appearance page was changed; the marks are still set because page_saver does not clear
  // them.
  if (notify_ != 0) SendMessage(notify_, KVM_OPTIONS_APPLIED, changed_[5] ? 1 : 0, 0);
  Close();
}

void Tfrm_optionform::but_cancelClick(TObject*) { Close(); }

void Tfrm_optionform::FormShortCut(TWMKey& Msg, bool& Handled) {
  // Other keys go on to the focused control as usual.
  if (Msg.CharCode != VK_ESCAPE) return;
  Handled = true;
  Close();
}

void Tfrm_optionform::FormClose(TObject*, TCloseAction& Action) {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  // Has the framework free the form after this handler, so the pointer is cleared below and the
  // next show_option_form creates a new dialog.
  Action = caFree;
  if (g_optionform == this) g_optionform = nullptr;
}

void Tfrm_optionform::WndProc(TMessage& Message) {
  // The texts are rebuilt in place; the edits and boxes keep their values, and the lists keep
  // their positions. The base class sees the message afterwards.
  if (Message.Msg == KVM_LANGUAGE_CHANGED) apply_texts();
  TForm::WndProc(Message);
}

// ---- enabling rules ----------------------------------------------------------------------------

void Tfrm_optionform::apply_page1_rule() {
  // Depends on the two boxes alone, so it can be called at any time: while the form is built,
  // after loading, or on a click.
  hotkey1->Enabled = ckb_hotkey->Checked;
  hotkey2->Enabled = ckb_hotkeycapture->Checked;
}

void Tfrm_optionform::apply_page2_rule() {
  if (ckb_ifelse->Checked) {
    set_enabled_colour(edt_timenum, true);
    set_enabled_colour(cbb_statelist, true);
    // The reply controls belong to the state at position 1. With that state and ckb_autore off,
    // the box shows and the list stays hidden; at the default position 3 both are hidden.
    const bool away = cbb_statelist->ItemIndex == 1;
    ckb_autore->Visible = away;
    cbb_autorelist->Visible = away && ckb_autore->Checked;
  } else {
    set_enabled_colour(edt_timenum, false);
    set_enabled_colour(cbb_statelist, false);
    ckb_autore->Visible = false;
    cbb_autorelist->Visible = false;
  }
}

void Tfrm_optionform::apply_page3_rule() {
  const bool on = ckb_soundswitch->Checked;
  // These are different widget classes, and TControlProps is the common base through which one
  // loop can set Enabled on them.
  for (TControlProps* c :
       std::initializer_list<TControlProps*>{cbb_wavetype, edt_wavefile, but_playwave, but_browse, lbl_wavetype,
                                             lbl_wavefile, ckb_playnoactivesnd, ckb_playleavewordsnd})
    c->Enabled = on;
  if (on) {
    cbb_wavetype->Color = clWindow;
    // Switching sounds on puts the event list back to the first event.
    cbb_wavetype->ItemIndex = 0;
  } else {
    cbb_wavetype->Color = clBtnFace;
  }
}

void Tfrm_optionform::apply_page4_rule() {
  set_enabled_colour(edt_killtool, ckb_killtool->Checked);
  // The path edit and its browse button follow the same box, so no program can be picked while the
  // option is off.
  but_browsekill->Enabled = ckb_killtool->Checked;
}

// ---- handlers ----------------------------------------------------------------------------------

void Tfrm_optionform::ckb_autopopupClick(TObject*) { ckb_msgtooltipform->Enabled = !ckb_autopopup->Checked; }

void Tfrm_optionform::ckb_ifelseClick(TObject* Sender) {
  // The constructor and page_loader pass null; only a real click counts as a change.
  if (Sender != nullptr) mark_changed(2);
  set_enabled_colour(edt_timenum, ckb_ifelse->Checked);
  set_enabled_colour(cbb_statelist, ckb_ifelse->Checked);
  apply_page2_rule();
}

void Tfrm_optionform::ckb_autoreClick(TObject* Sender) {
  if (Sender != nullptr) mark_changed(2);
  // Sets the list's state and colour; whether it can be seen at all is decided by apply_page2_rule
  // in the next step.
  set_enabled_colour(cbb_autorelist, ckb_autore->Checked);
  apply_page2_rule();
}

void Tfrm_optionform::ckb_soundswitchClick(TObject* Sender) {
  if (Sender != nullptr) mark_changed(3);
  apply_page3_rule();
}

void Tfrm_optionform::cbb_wavetypeChange(TObject*) {
  // The list's position is the event number, in the order of kWaveTypeKeys.
  const QString file = sound_file(cbb_wavetype->ItemIndex);
  if (!file.isEmpty()) edt_wavefile->Text = file;
}

void Tfrm_optionform::but_playwaveClick(TObject*) {
  const QString file = edt_wavefile->Text;
  // An empty edit or a name that is no file plays nothing, which normally also covers the word
  // NULL set by but_setnullsndClick.
  if (file.isEmpty() || !QFileInfo(file).isFile()) return;
  play_wave_file(file.toStdString());
}

void Tfrm_optionform::but_browseClick(TObject*) {
  QString folder = edt_wavefile->Text.get().isEmpty() ? QString() : QFileInfo(edt_wavefile->Text).absolutePath();
  // Starts in the current sound's folder, so /home/a/ring.wav opens /home/a. With no path, or when
  // that folder is gone, it starts in the home folder.
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = QDir::homePath();
  QString chosen;
  if (!services().dialogs->open_file_in(this, QString(), folder, QStringLiteral("WAV Sound File (*.wav)"), &chosen))
    return;
  // The test ignores case; the file is kept as chosen (a lower-cased path names another file here).
  if (!chosen.endsWith(QStringLiteral(".wav"), Qt::CaseInsensitive)) {
    tell(this, "message_savefileer");
    return;
  }
  edt_wavefile->Text = chosen;
  // Written at once and not on OK, so Cancel does not undo it. Position 2 makes the key
  // sound_wave2.
  const std::string key = "sound_wave" + std::to_string(cbb_wavetype->ItemIndex);
  write_text("sound", key.c_str(), chosen);
}

void Tfrm_optionform::but_setnullsndClick(TObject*) {
  const std::string key = "sound_wave" + std::to_string(cbb_wavetype->ItemIndex);
  // Stores a word instead of an empty text, and like a chosen file it is stored at once, under the
  // key of the selected event.
  write_text("sound", key.c_str(), QStringLiteral("NULL"));
  edt_wavefile->Text = QStringLiteral("NULL");
}

void Tfrm_optionform::but_modifyClick(TObject*) {
  QString folder;
  // A cancelled dialog or an empty result leaves the edit alone. The chosen folder is stored only
  // when OK saves page 4.
  if (services().dialogs->select_folder(this, dialog_text("optionform_05_lbl_selectcaption"), &folder, true) &&
      !folder.isEmpty())
    edt_recvfilepath->Text = folder;
}

void Tfrm_optionform::but_openrecvdirClick(TObject*) { open_file_target(edt_recvfilepath->Text, QString(), true); }

void Tfrm_optionform::but_browsekillClick(TObject*) {
  QString chosen;
  if (!services().dialogs->open_file(this, QString(), QStringLiteral("Exe File (*)"), &chosen)) return;
  // The filter lets any name through, so this check takes real files only and drops folders and
  // missing names.
  if (QFileInfo(chosen).isFile()) edt_killtool->Text = chosen;
}

void Tfrm_optionform::ckb_killtoolClick(TObject* Sender) {
  if (Sender != nullptr) mark_changed(4);
  apply_page4_rule();
}

void Tfrm_optionform::but_browse_rootdirClick(TObject*) {
  QString folder;
  if (!services().dialogs->select_folder(this, dialog_text("initform_cusdir"), &folder, true) || folder.isEmpty())
    return;
  // Choosing a folder also selects the third button, since the path counts only with that choice.
  // Nothing is written until save_data_folder runs.
  edt_dir3->Text = folder;
  ckb_dir3->Checked = true;
}

Tfrm_optionform* show_option_form(HWND notify, int page) {
  // An open dialog is just brought to the front: it keeps its page and the window it notifies, so
  // both arguments matter for a new one alone.
  if (g_optionform != nullptr) {
    g_optionform->Show();
    g_optionform->BringToFront();
    return g_optionform;
  }
  g_optionform = create_form<Tfrm_optionform>(notify);
  g_optionform->Show();
  // With -1 the dialog stays on page 0, which the constructor has already shown; a number without
  // a tree row is ignored by show_page.
  if (page != -1) g_optionform->show_page(page);
  return g_optionform;
}

}  // namespace kv
