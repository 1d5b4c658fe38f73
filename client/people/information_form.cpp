/*
 * Shows one user's profile as a card and lets the signed-in user edit and save his own. show_user
 * fills the boxes from the directory and then from the local database, and sends a query with the
 * stored version; a KVM_PROFILE message for the same user reads the database again. Saving runs
 * from but_okClick through checks and a comparison with the stored values to one packet and a
 * timed wait, which on_save_result or tmr_wait_restoreTimer ends. The local database, the
 * directory and g_run_base are updated only after a nonzero result, from the boxes as they then
 * stand. uid_ and editable_ decide what is shown, what can be typed and what OK does.
 */
#include "client/people/information_form.h"

#include <QLinearGradient>
#include <QPainter>
#include <QTextBlockFormat>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/conversation/rich/rhv_edit.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/text_format.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/skin/dialog_skin.h"
#include "client/skin/main_host.h"
#include "client/skin/photoview.h"
#include "client/skin/skinres.h"
#include "client/store/imdb.h"
#include "client/store/sqlite3_db.h"
#include "client/store/sqlite_tables.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

namespace {

constexpr TColor kWindowColour = clWhite;
constexpr TColor kInfoTipColour = 0xE1FFFF;  // the desktop's tool-tip background
constexpr TColor kStatusRed = clRed;
constexpr TColor kStatusGreen = 0x008000;

QString key_text(std::string_view key) { return dialog_text(key); }

void card_box(QWidget* owner, const char* key, uint32_t icon) {
  MessageBox(owner, key_text(key), QStringLiteral("Korvu"), icon);
}

// A TColor keeps red in its lowest byte, so the parts are read from the bottom up: kStatusGreen,
// 0x008000, gives red 0, green 128, blue 0, and 0x5A3214 gives red 20, green 50, blue 90.
QColor qcolour(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

std::u16string text_of(const TEdit* e) { return e->text().toStdU16String(); }
void put(TEdit* e, const std::u16string& text) { e->setText(QString::fromStdU16String(text)); }

// The number in the age box, 0 when it holds none.
uint32_t age_of(const TEdit* e) {
  bool ok = false;
  const uint32_t n = e->text().trimmed().toUInt(&ok);
  return ok ? n : 0;
}

// A text as it comes back after a trip through its wire field.
std::u16string as_sent(const std::u16string& text, size_t field) {
  // Without this trip a text longer than its field would stay whole in the local copies while the
  // other side holds the cut one.
  return utf8_to_utf16(profile_text_cut(text, field));
}

// size counts char16_t units with the terminator and must be at least 1, since size - 1 would wrap
// at 0. A field of 24 units keeps up to 23 of the text and ends with a zero.
void copy_field(char16_t* field, size_t size, const std::u16string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n * sizeof(char16_t));
  field[n] = 0;
}

// The show and free-text editors' style sheet: one text style, one paragraph style (line spacing 110 %).
Trvs_styles showinfo_styles(const QFont& form_font) {
  Trvs_styles s;
  tag_text_style text;
  text.name = QStringLiteral("Normal text");
  QFont f(QString::fromUtf8("微软雅黑"));
  // One point larger than the form's font: 9 becomes 10. Qt reports -1 for a font sized in pixels,
  // and then 9 is taken as the base, which also gives 10.
  f.setPointSize((form_font.pointSize() > 0 ? form_font.pointSize() : 9) + 1);
  text.format.setFont(f);
  // The property holds the style's index in the list, 0 for the single entry; restyle_text(0) and
  // text_format(0, ...) refer to the same index.
  text.format.setProperty(kPropTextStyle, 0);
  s.text.push_back(text);
  tag_para_style para;
  para.name = QStringLiteral("Paragraph Style");
  para.format.setLineHeight(110, QTextBlockFormat::ProportionalHeight);
  para.format.setProperty(kPropParaStyle, 0);
  s.para.push_back(para);
  return s;
}

}  // namespace

// The card has no parent widget and knows the window that opened it by handle alone. That window
// is told of a changed own name or remark; with a handle of 0 nobody is told.
Tfrm_informationform::Tfrm_informationform(HWND owner_window) : TFormSkinParent(nullptr), owner_window_(owner_window) {
  set_title_height(kCaptionHeight);
  set_title_options(false, false);
  tmr_wait_restore = make_component<TTimer>("tmr_wait_restore");
  tmr_wait_restore->Enabled = false;
  tmr_wait_restore->Interval = kWaitMs;
  tmr_wait_restore->OnTimer = method(this, &Tfrm_informationform::tmr_wait_restoreTimer);

  // Both helpers take the member pointer by reference, because they create the control and store
  // it there.
  const auto edit = [&](TEdit*& e, const char* name, int max_chars) {
    e = make<TEdit>(name);
    e->MaxLength = max_chars;
  };
  const auto label = [&](TLabel*& l, const char* name) {
    l = make<TLabel>(name);
    l->Transparent = true;
  };
  // The caption area: title line, name, account and the remark beside the photo.
  label(lbl_tooltips, "lbl_tooltips");
  lbl_tooltips->SetBounds(84, 10, 290, 18);
  label(lbl_name, "lbl_name");
  edit(edt_name, "edt_name", 64);
  label(lbl_account, "lbl_account");
  label(lbl_remark, "lbl_remark");
  edit(edt_remark, "edt_remark", 120);
  edt_remark->ReadOnly = true;
  edt_remark->Hide();
  spb_remark = make<TSpeedButton>("spb_remark");
  spb_remark->setText(QStringLiteral("…"));
  spb_remark->resize(20, 20);
  spb_remark->setCursor(Qt::PointingHandCursor);
  QObject::connect(spb_remark, &QToolButton::clicked, this, [this] { spb_remarkClick(spb_remark); });

  // The body: show text, the two columns of fields, department, free text.
  label(lbl_show, "lbl_show");
  lbl_show->SetBounds(14, 92, 200, 18);
  mem_show = new Tgui_richedit(this);
  mem_show->setObjectName(QStringLiteral("mem_show"));
  mem_show->SetBounds(14, 112, kClientWidth - 28, 44);
  // The table holds the addresses of the member pointers, since the controls do not exist yet when
  // it is built; label() and edit() fill them in during the loop.
  struct Cell {
    TLabel** label;
    const char* label_name;
    TEdit** edit;
    const char* edit_name;
    int max_chars;
  };
  const Cell cells[] = {
      {&lbl_sex, "lbl_sex", &edt_sex, "edt_sex", 24},
      {&lbl_age, "lbl_age", &edt_age, "edt_age", 3},
      {&lbl_birthday, "lbl_birthday", &edt_birthday, "edt_birthday", 24},
      {&lbl_jobs, "lbl_jobs", &edt_jobs, "edt_jobs", 24},
      {&lbl_tel, "lbl_tel", &edt_tel, "edt_tel", 20},
      {&lbl_mobile, "lbl_mobile", &edt_mobile, "edt_mobile", 24},
      {&lbl_fax, "lbl_fax", &edt_fax, "edt_fax", 20},
      {&lbl_mail, "lbl_mail", &edt_mail, "edt_mail", 120},
      {&lbl_province, "lbl_province", &edt_province, "edt_province", 30},
      {&lbl_city, "lbl_city", &edt_city, "edt_city", 30},
  };
  // Even indexes go to the left column and odd ones to the right, two to a row and 30 pixels
  // between rows. Index 5, the mobile number, gets column 1 and row 2: y is 230, the label starts
  // at 240 and the box at 312. The tenth cell ends the grid at y 290, one step above the website
  // row at 320.
  for (size_t i = 0; i < std::size(cells); ++i) {
    const int column = static_cast<int>(i % 2), row = static_cast<int>(i / 2);
    const int y = 170 + row * 30;
    label(*cells[i].label, cells[i].label_name);
    (*cells[i].label)->SetBounds(column == 0 ? 14 : 240, y + 2, 70, 18);
    edit(*cells[i].edit, cells[i].edit_name, cells[i].max_chars);
    (*cells[i].edit)->SetBounds(column == 0 ? 86 : 312, y, column == 0 ? 140 : 134, 20);
  }
  cbb_sex = make<TComboBox>("cbb_sex");
  // The list and the read-only box share one place, and set_read_only shows one of them at a time.
  // This has to follow the loop, which gives edt_sex its bounds.
  cbb_sex->setGeometry(edt_sex->geometry());
  edt_sex->ReadOnly = true;
  edt_sex->Hide();
  edt_age->NumbersOnly = true;
  label(lbl_website, "lbl_website");
  lbl_website->SetBounds(14, 322, 70, 18);
  edit(edt_website, "edt_website", 120);
  edt_website->SetBounds(86, 320, kClientWidth - 100, 20);
  label(lbl_dept, "lbl_dept");
  lbl_dept->SetBounds(14, 352, 70, 18);
  edit(edt_dept, "edt_dept", 512);
  edt_dept->ReadOnly = true;
  edt_dept->SetBounds(86, 350, kClientWidth - 100, 20);
  label(lbl_other, "lbl_other");
  lbl_other->SetBounds(14, 380, 200, 18);
  mem_other = new Tgui_richedit(this);
  mem_other->setObjectName(QStringLiteral("mem_other"));
  mem_other->SetBounds(14, 398, kClientWidth - 28, 68);

  bvl_bottomline = make<TPanel>("bvl_bottomline");
  bvl_bottomline->setFrameShape(QFrame::HLine);
  bvl_bottomline->setFrameShadow(QFrame::Sunken);
  bvl_bottomline->SetBounds(2, 478, kClientWidth - 4, 2);
  but_changepswd = make<TkvFlatButton>("but_changepswd");
  but_changepswd->SetBounds(14, 486, 120, 26);
  but_changepswd->OnClick = method(this, &Tfrm_informationform::but_changepswdClick);
  but_changepswd->Hide();
  but_ok = make<TkvFlatButton>("but_ok");
  but_ok->SetBounds(kClientWidth - 14 - 2 * 80 - 8, 486, 80, 26);
  but_ok->OnClick = method(this, &Tfrm_informationform::but_okClick);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 14 - 80, 486, 80, 26);
  but_cancel->OnClick = method(this, &Tfrm_informationform::but_cancelClick);

  QWidget* order[] = {edt_name,    mem_show,  cbb_sex,        edt_sex,      edt_age,   edt_birthday,
                      edt_mobile,  edt_fax,   edt_tel,        edt_province, edt_mail,  edt_city,
                      edt_website, mem_other, but_changepswd, but_ok,       but_cancel};
  // Each call links two neighbours, so the array reads in tabbing order. cbb_sex and edt_sex stand
  // side by side because one of them is hidden, and Qt passes over hidden widgets.
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
  resize(kClientWidth, kClientHeight);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindInformation, this, false);

  photo = new Tgui_photoview(this, true, Handle());
  photo->setObjectName(QStringLiteral("photo"));
  photo->resize(66, 66);
  photo->set_notify_hover(true);
  photo->set_position(9, 9);
  photo->show();
  // These three use the controls and the photo without a null check, so they run once everything
  // has been made.
  apply_photo_frame();
  apply_skin();
  apply_texts();
}

Tfrm_informationform::~Tfrm_informationform() {
  // FormClose unregisters too; this call covers a card destroyed without having been closed.
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindInformation, this);
}

void Tfrm_informationform::CreateParams(TCreateParams& Params) {
  TFormSkinParent::CreateParams(Params);
  // Takes the sizing border and the maximise box out of the window style. FormCreate does the same
  // for the skin's own frame, and the two have to agree for the card to keep its fixed size.
  Params.Style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
}

// ---- texts, skin, photo ---------------------------------------------------------------------------

void Tfrm_informationform::apply_texts() {
  use_language_font(this);
  for (TLabel* l : {lbl_name, lbl_show}) l->setFont(font());
  const Trvs_styles styles = showinfo_styles(font());
  for (Tgui_richedit* e : {mem_show, mem_other}) {
    e->content.styles = styles;
    e->content.restyle_text(0);
    e->use_input_font();
  }
  // Refilling the list loses the selection, so the index is kept across it. On the first call the
  // list is empty and the index is -1, which becomes 0.
  const int sex = cbb_sex->currentIndex();
  cbb_sex->ItemsClear();
  cbb_sex->ItemsAdd(key_text("informationform_cbb_sex1"));
  cbb_sex->ItemsAdd(key_text("informationform_cbb_sex2"));
  cbb_sex->setCurrentIndex(sex >= 0 ? sex : 0);
  const struct {
    TLabel* label;
    const char* key;
  } captions[] = {{lbl_name, "informationform_lbl_name"},         {lbl_remark, "informationform_lbl_remark"},
                  {lbl_dept, "informationform_lbl_dept"},         {lbl_show, "informationform_lbl_show"},
                  {lbl_sex, "informationform_lbl_sex"},           {lbl_jobs, "informationform_lbl_jobs"},
                  {lbl_tel, "informationform_lbl_tel"},           {lbl_mobile, "informationform_lbl_mobile"},
                  {lbl_mail, "informationform_lbl_mail"},         {lbl_website, "informationform_lbl_website"},
                  {lbl_other, "informationform_lbl_other"},       {lbl_age, "informationform_lbl_age"},
                  {lbl_birthday, "informationform_lbl_birthday"}, {lbl_fax, "informationform_lbl_fax"},
                  {lbl_province, "informationform_lbl_province"}, {lbl_city, "informationform_lbl_city"}};
  for (const auto& c : captions) c.label->setText(key_text(c.key));
  spb_remark->setToolTip(key_text("informationform_spb_remark_hint"));
  but_ok->setText(key_text(editable_ ? "informationform_but_save" : "informationform_but_ok"));
  but_cancel->setText(key_text("informationform_but_cancel"));
  but_changepswd->setText(key_text("mainform_main_menu_c6"));
  QFont bold = font();
  bold.setBold(true);
  lbl_tooltips->setFont(bold);
  // By the time the language changes this line may hold a person's title or the state of a save,
  // so the default is written only into an empty label.
  if (lbl_tooltips->text().isEmpty()) lbl_tooltips->setText(key_text("informationform_title2"));
  // The name and remark rows start at the title line's left edge.
  for (TLabel* l : {lbl_name, lbl_remark}) {
    l->adjustSize();
    l->move(lbl_tooltips->x(), l == lbl_name ? 36 : 60);
  }
  // Both boxes start after the wider of the two labels, so neither label is covered.
  edt_name->SetBounds(lbl_tooltips->x() + std::max(lbl_name->width(), lbl_remark->width()) + 6, 34, 180, 20);
  // With the title line at x 84 and label widths of 40 and 52, edt_name runs from 142 to 322 and
  // the account starts at 334. The width is whatever is left before a margin of 12, but at least
  // 40.
  lbl_account->SetBounds(edt_name->x() + edt_name->width() + 12, 36,
                         std::max(40, kClientWidth - 12 - (edt_name->x() + edt_name->width() + 12)), 18);
  // Showing the same remark again moves its box and button to the new left edge of edt_name.
  show_remark(text_of(edt_remark));
  layout_caption();
}

void Tfrm_informationform::apply_skin() {
  // This colour holds when no skin resources are loaded; otherwise the skin's own replaces it
  // below.
  TColor background = RGB(236, 242, 250);
  if (g_skinres != nullptr) {
    frame_dc = g_skinres->get_image_dc(std::string_view("image_msgformbg"));
    button_dc = g_skinres->get_image_dc(std::string_view("image_formtitlebut"));
    if (const TBitmap* face = g_skinres->get_image("image_butimage"))
      for (TkvFlatButton* b : {but_ok, but_cancel, but_changepswd}) b->SetBKBmp(*face);
    background = g_skinres->get_color(std::string_view("color_infoformbg"));
  }
  but_ok->Height = 26;
  for (TkvFlatButton* b : {but_cancel, but_changepswd}) b->Height = but_ok->height();
  Color = background;
  edt_remark->Color = background;
  edt_dept->Color = kInfoTipColour;
  update();
}

void Tfrm_informationform::apply_photo_frame() {
  // Kept in a field because on_skin_paint needs the shape at each repaint. A changed option
  // reaches the card through KVM_OPTIONS_APPLIED, which calls this again.
  round_photo_ = photo_shape_option();
  photo->set_frame_kind(round_photo_ ? Tgui_photoview::kRoundFrame : 0);
  update();
}

void Tfrm_informationform::load_photo() {
  if (g_run_base == nullptr) return;
  // The sex decides which default picture is used. A user the directory does not have counts as
  // male here.
  bool male = true;
  if (g_directory != nullptr) {
    // The guard covers just the lookup, so the photo is fetched and loaded without holding up the
    // directory.
    Tread_guard g(g_directory->lock);
    if (const tag_user_data* u = g_directory->users.find_user(uid_)) male = u->sex != 0;
  }
  std::string path;
  g_run_base->get_photo_or_default(uid_, male, path, false);
  photo->load_picture(QString::fromStdString(path), true);
}

// ---- showing a user -------------------------------------------------------------------------------

std::u16string Tfrm_informationform::plain_text(Tgui_richedit* editor) {
  // Items are joined in order, with a line break before each one that starts a line, except the
  // first. Items "ab" (starts a line), "cd" (does not) and "ef" (starts a line) give "abcd", a
  // break, "ef". An item that is not text adds no characters, but its line break still counts.
  std::u16string out;
  bool first = true;
  for (const tag_rich_item& item : editor->content.items()) {
    if (item.starts_line && !first) out += u'\n';
    first = false;
    if (item.kind == tag_rich_item::Text) out += item.text.toStdU16String();
  }
  return out;
}

void Tfrm_informationform::set_plain_text(Tgui_richedit* editor, const std::u16string& text) {
  editor->content.clear();
  QTextCursor cursor = editor->content.end_cursor();
  // The empty paragraph gets the sheet's style before the text goes in, so the text is inserted
  // into a paragraph that already has the 110 % line spacing.
  cursor.setBlockFormat(editor->content.styles.para_format(0));
  editor->content.insert_text(cursor, text, editor->content.text_format(0, QStringLiteral("0")), 0);
  editor->use_input_font();
}

void Tfrm_informationform::show_remark(const std::u16string& remark) {
  put(edt_remark, remark);
  // Puts the start of a long remark in view instead of its end.
  edt_remark->setCursorPosition(0);
  if (!remark.empty()) {
    // The box gives up the button's width and a gap of 5: from a name box of 180 and a button of
    // 20 it keeps 155, and the button then ends flush with the name box. With no remark the button
    // moves to the left edge, where the box would start.
    edt_remark->SetBounds(edt_name->x(), 58, edt_name->width() - spb_remark->width() - 5, 20);
    edt_remark->setVisible(!editable_);
    spb_remark->move(edt_remark->x() + edt_remark->width() + 5, 58);
  } else {
    edt_remark->Hide();
    spb_remark->move(edt_name->x(), 58);
  }
}

void Tfrm_informationform::show_status(const char* suffix, bool red) {
  // The suffix is kept for test_facts; the text shown comes from the key "informationform_" plus
  // that suffix.
  status_ = suffix;
  lbl_tooltips->setText(key_text(std::string("informationform_") + suffix));
  QPalette p = lbl_tooltips->palette();
  p.setColor(QPalette::WindowText, qcolour(red ? kStatusRed : kStatusGreen));
  lbl_tooltips->setPalette(p);
}

bool Tfrm_informationform::read_local(tag_user_exte& out) const {
  if (g_dbx_imdb == nullptr || !g_dbx_imdb->is_open()) return false;
  // Clearing the record first leaves each field empty that the select does not fill. The uid is
  // set before the call because the record is the select's one source for whose row is wanted.
  std::memset(&out, 0, sizeof out);
  out.uid = uid_;
  int found = 0;
  const Tsql_status s = g_dbx_imdb->step([&] { found = g_dbx_imdb->select_by_id(&out, kPartExte); });
  if (!s.ok()) log_error("profile card: the profile of user %u could not be read: %s", uid_, s.message());
  // True needs both a step without error and exactly one row. A missing row is an ordinary case
  // and is not logged; callers treat it like a failed read.
  return s.ok() && found == 1;
}

void Tfrm_informationform::load_extended() {
  tag_user_exte e;
  // Without a local row the boxes stay as they are, so the phone, job and mobile texts that
  // show_user took from the directory remain visible.
  if (!read_local(e)) return;
  // An age never given (0) shows as an empty box, not as "0".
  put(edt_age, e.age > 0 ? format_text(u"%i", {static_cast<long long>(e.age)}) : std::u16string());
  put(edt_birthday, e.birthday);
  put(edt_tel, e.tel);
  put(edt_jobs, e.jobs);
  put(edt_fax, e.fax);
  put(edt_mail, e.email);
  put(edt_mobile, e.mobile);
  put(edt_province, e.province);
  put(edt_city, e.city);
  put(edt_website, e.website);
  set_plain_text(mem_other, e.others);
}

// Also run again for the same user when his texts change or on the signed-in notice, so it resets
// what an earlier run or a save left behind. The order matters: editable_ must be settled before
// show_remark reads it, and load_extended follows the directory part because it writes over the
// phone, job and mobile boxes.
void Tfrm_informationform::show_user(uint32_t uid) {
  uid_ = uid;
  setObjectName(QStringLiteral("informationform_%1").arg(uid));
  status_.clear();
  load_photo();
  const uint32_t own = g_run_base != nullptr ? g_run_base->my_uid : 0;
  // The test for 0 matters when g_run_base is absent: own is then 0 too, and a card for user 0
  // would otherwise count as the user's own.
  editable_ = uid != 0 && uid == own;
  // What is needed after the directory guard ends is copied into these strings; the record
  // pointers are used only while the guard is held.
  std::u16string name, dept_name, dept_path;
  bool known = false;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_user_data* u = g_directory->users.find_user(uid)) {
      known = true;
      name = u->name;
      lbl_account->setText(key_text("informationform_lbl_account") + QStringLiteral(": ") +
                           QString::fromStdU16String(u->account));
      put(edt_name, u->name);
      set_plain_text(mem_show, u->show);
      shown_sex_ = u->sex;
      // Index 0 stands for a nonzero sex and index 1 for 0. basic_part turns it back the same way,
      // so the two must change together.
      cbb_sex->setCurrentIndex(u->sex != 0 ? 0 : 1);
      put(edt_tel, u->tel);
      put(edt_jobs, u->jobs);
      put(edt_mobile, u->mobile);
      show_remark(u->remark);
      if (const tag_dept_data* d = g_directory->depts.find_dept(u->main_dept())) dept_name = d->name.substr(0, 255);
    }
  }
  if (g_directory != nullptr) g_directory->users.get_dept_path(uid, dept_path);
  load_extended();
  // Stays 0 when the database is closed or the read fails; the query is sent all the same.
  uint32_t version = 0;
  if (g_dbx_imdb != nullptr && g_dbx_imdb->is_open()) {
    const Tsql_status s = g_dbx_imdb->step([&] { version = g_dbx_imdb->get_exte_version(uid); });
    if (!s.ok()) log_error("profile card: the version of user %u could not be read: %s", uid, s.message());
  }
  send(make_profile_query(own, uid, version));
  // Restores the ordinary title colour, since show_status may have left the line red or green.
  QPalette p = lbl_tooltips->palette();
  p.setColor(QPalette::WindowText, qcolour(0x5A3214));
  lbl_tooltips->setPalette(p);
  if (!editable_) {
    but_changepswd->Hide();
    // The title is built from the name and the department together, so a user who is unknown or
    // has no main department gets an empty line.
    if (known && !dept_name.empty()) {
      const QString title = QString::fromStdU16String(
          format_text(get_text_or_empty("informationform_title1"), {FormatValue(name), FormatValue(dept_name)}));
      lbl_tooltips->setText(title);
      lbl_tooltips->setToolTip(title);
      Caption = title;
    } else {
      lbl_tooltips->setText(QString());
    }
    set_read_only(true, true);
    but_ok->setText(key_text("informationform_but_ok"));
    for (QWidget* w : {static_cast<QWidget*>(lbl_remark), static_cast<QWidget*>(spb_remark)}) w->show();
  } else {
    but_changepswd->Show();
    set_read_only(false, true);
    but_ok->setText(key_text("informationform_but_save"));
    Caption = key_text("informationform_title2");
    lbl_tooltips->setText(key_text("informationform_title2"));
    for (QWidget* w :
         {static_cast<QWidget*>(lbl_remark), static_cast<QWidget*>(spb_remark), static_cast<QWidget*>(edt_remark)})
      w->hide();
    // Has to come after set_read_only(false, true), which opens this editor and gives it the white
    // background again.
    if (g_directory == nullptr || !g_directory->permission.has(Trun_permission::edit_show)) {
      mem_show->setReadOnly(true);
      mem_show->Color = Color;
    }
  }
  // Cut to the 512 characters that the box was given as its MaxLength.
  edt_dept->setText(QString::fromStdU16String(dept_path.substr(0, 512)));
  edt_dept->setCursorPosition(0);
  update();
}

// read_only decides whether the boxes take typing, enabled whether they look active. The card uses
// three pairs: (true, true) for someone else's profile, (false, true) while editing and (true,
// false) once OK has been accepted.
void Tfrm_informationform::set_read_only(bool read_only, bool enabled) {
  const bool may_name = g_directory != nullptr && g_directory->permission.has(Trun_permission::edit_name);
  // Without the right to change names this box stays closed even while the rest can be edited.
  edt_name->setReadOnly(may_name ? read_only : true);
  mem_show->setReadOnly(read_only);
  if (read_only) {
    cbb_sex->hide();
    // The plain box takes over the list's place and its current text, so the swap changes neither
    // the layout nor the value shown.
    edt_sex->setGeometry(cbb_sex->geometry());
    edt_sex->setText(cbb_sex->currentText());
    edt_sex->setReadOnly(true);
    edt_sex->show();
  } else {
    edt_sex->hide();
    cbb_sex->show();
  }
  for (TEdit* e :
       {edt_age, edt_birthday, edt_mobile, edt_fax, edt_tel, edt_jobs, edt_province, edt_mail, edt_city, edt_website})
    e->setReadOnly(read_only);
  mem_other->setReadOnly(read_only);
  const TColor colour = enabled ? kWindowColour : clBtnFace;
  // The controls have different classes, so the list type is spelled out to reach them through
  // their common base. edt_dept and edt_remark are left out and keep the colours apply_skin gives
  // them.
  for (TControlProps* c : std::initializer_list<TControlProps*>{edt_name, mem_show, edt_age, edt_birthday, edt_mobile,
                                                                edt_fax, edt_tel, edt_jobs, edt_province, edt_mail,
                                                                edt_city, edt_website, mem_other, edt_sex, cbb_sex}) {
    c->Enabled = enabled;
    c->Color = colour;
  }
  update();
}

// ---- saving ---------------------------------------------------------------------------------------

tag_profile_basic Tfrm_informationform::basic_part() const {
  tag_profile_basic b;
  b.sex = cbb_sex->currentIndex() == 1 ? 0 : 1;
  b.name = text_of(edt_name);
  b.show = plain_text(mem_show);
  b.tel = text_of(edt_tel);
  b.jobs = text_of(edt_jobs);
  b.mobile = text_of(edt_mobile);
  return b;
}

// The phone, job and mobile texts belong to both parts. basic_changed compares them with the
// directory and extended_changed with the local row, so a new phone number that differs from both
// marks both parts for sending.
tag_profile_extended Tfrm_informationform::extended_part() const {
  tag_profile_extended e;
  e.age = age_of(edt_age);
  e.tel = text_of(edt_tel);
  e.jobs = text_of(edt_jobs);
  e.fax = text_of(edt_fax);
  e.email = text_of(edt_mail);
  e.mobile = text_of(edt_mobile);
  e.birthday = text_of(edt_birthday);
  e.province = text_of(edt_province);
  e.city = text_of(edt_city);
  e.website = text_of(edt_website);
  e.others = plain_text(mem_other);
  return e;
}

bool Tfrm_informationform::basic_changed() const {
  if (g_directory == nullptr) return false;
  // The boxes are read before the lock is taken, so it is held for the lookup and the comparison
  // alone. With no directory or no such user there is nothing to compare with, and the basic part
  // counts as unchanged.
  const tag_profile_basic b = basic_part();
  Tread_guard g(g_directory->lock);
  const tag_user_data* u = g_directory->users.find_user(uid_);
  if (u == nullptr) return false;
  return b.name != u->name || b.show != u->show || b.sex != (u->sex == 1 ? 1u : 0u) || b.tel != u->tel ||
         b.mobile != u->mobile || b.jobs != u->jobs;
}

bool Tfrm_informationform::extended_changed() const {
  tag_user_exte r;
  // With no local row to compare with, the extended part counts as changed and is sent, the
  // opposite of what basic_changed does without a record.
  if (!read_local(r)) return true;
  const tag_profile_extended e = extended_part();
  // Widening the age keeps the comparison signed; compared as unsigned, a negative stored age
  // would turn into a huge number.
  return static_cast<int64_t>(e.age) != r.age || e.tel != r.tel || e.jobs != r.jobs || e.fax != r.fax ||
         e.email != r.email || e.mobile != r.mobile || e.birthday != r.birthday || e.province != r.province ||
         e.city != r.city || e.website != r.website || e.others != r.others;
}

void Tfrm_informationform::send(const std::vector<uint8_t>& packet) { packet_sender().send(packet); }

// On someone else's card OK just closes. On the own card the right to edit, the name and the texts
// are checked in that order, and a failed check returns before anything is locked or sent, so the
// user can correct it at once.
void Tfrm_informationform::but_okClick(TObject*) {
  if (!editable_) {
    Close();
    return;
  }
  if (g_directory == nullptr || !g_directory->permission.has(Trun_permission::edit_info)) {
    card_box(this, "message_error_noeditinfopur", MB_ICONINFORMATION);
    return;
  }
  if (edt_name->text().isEmpty()) {
    card_box(this, "informationform_msgbox2", MB_ICONINFORMATION);
    edt_name->setFocus();
    return;
  }
  const struct {
    QWidget* control;
    QString text;
  } checked[] = {{edt_name, edt_name->text()},         {mem_show, QString::fromStdU16String(plain_text(mem_show))},
                 {edt_birthday, edt_birthday->text()}, {edt_mobile, edt_mobile->text()},
                 {edt_fax, edt_fax->text()},           {edt_tel, edt_tel->text()},
                 {edt_jobs, edt_jobs->text()},         {edt_province, edt_province->text()},
                 {edt_mail, edt_mail->text()},         {edt_city, edt_city->text()},
                 {edt_website, edt_website->text()},   {mem_other, QString::fromStdU16String(plain_text(mem_other))}};
  for (const auto& c : checked) {
    // Empty texts pass, as the fields other than the name are optional and the name was checked
    // above. The first text refused gets the focus, so the array's order decides which one is
    // reported. The age is not listed because its box takes digits only.
    if (c.text.isEmpty() || g_vclcommon == nullptr || g_vclcommon->is_valid_name(c.text)) continue;
    card_box(this, "message_error_vstring", MB_ICONEXCLAMATION);
    c.control->setFocus();
    return;
  }
  const bool basic = basic_changed(), extended = extended_changed();
  // The boxes are locked before the packet is built because on_save_result reads them again to
  // write the local copies; typing during the wait would store something that was never sent.
  set_read_only(true, false);
  but_ok->Enabled = false;
  // With no difference in either part no packet goes out and no answer is waited for.
  if (!basic && !extended) {
    Close();
    return;
  }
  const tag_profile_basic b = basic_part();
  const tag_profile_extended e = extended_part();
  // An unchanged part is passed as null, so at least one of the two pointers is set here.
  send(make_profile_save(uid_, basic ? &b : nullptr, extended ? &e : nullptr));
  // The count is reset before the timer starts, so an earlier wait does not shorten this one.
  wait_ticks_ = 0;
  tmr_wait_restore->Enabled = true;
  show_status("tooltip_updating", true);
}

void Tfrm_informationform::but_cancelClick(TObject*) { Close(); }

void Tfrm_informationform::but_changepswdClick(TObject*) { main_host().show_password_form(); }

// Undoes the lock of but_okClick after a time-out or a refusal, keeping what was typed. The show
// text is closed again without its permission, since set_read_only has just opened it.
void Tfrm_informationform::resume_editing() {
  set_read_only(false, true);
  if (g_directory == nullptr || !g_directory->permission.has(Trun_permission::edit_show)) {
    mem_show->setReadOnly(true);
    mem_show->Color = Color;
  }
  but_ok->Enabled = true;
}

void Tfrm_informationform::tmr_wait_restoreTimer(TObject*) {
  if (++wait_ticks_ < kWaitTicks) return;
  show_status("tooltip_er", true);
  // The timer is stopped and the boxes are opened before the message box appears, so no further
  // tick is counted while the box waits for the user.
  tmr_wait_restore->Enabled = false;
  resume_editing();
  card_box(this, "message_wait_error", MB_ICONERROR);
}

void Tfrm_informationform::store_local(const tag_profile_extended& ext, uint32_t stored_age) {
  if (g_dbx_imdb == nullptr || !g_dbx_imdb->is_open()) return;
  tag_user_exte r;
  std::memset(&r, 0, sizeof r);
  r.uid = uid_;
  r.age = static_cast<int32_t>(stored_age);
  // The local copy holds what the kernel was given: each text as its field carried it.
  copy_field(r.tel, std::size(r.tel), as_sent(ext.tel, kProfileTelField));
  copy_field(r.jobs, std::size(r.jobs), as_sent(ext.jobs, kProfileJobsField));
  copy_field(r.fax, std::size(r.fax), as_sent(ext.fax, kProfileFaxField));
  copy_field(r.email, std::size(r.email), as_sent(ext.email, kProfileEmailField));
  copy_field(r.mobile, std::size(r.mobile), as_sent(ext.mobile, kProfileMobileField));
  copy_field(r.birthday, std::size(r.birthday), as_sent(ext.birthday, kProfileBirthdayField));
  copy_field(r.province, std::size(r.province), as_sent(ext.province, kProfileProvinceField));
  copy_field(r.city, std::size(r.city), as_sent(ext.city, kProfileCityField));
  copy_field(r.website, std::size(r.website), as_sent(ext.website, kProfileWebsiteField));
  copy_field(r.others, std::size(r.others), as_sent(ext.others, kProfileOthersField));
  // Stays -1 when the version read fails and the lambda returns early. The outcome is therefore
  // judged by this count and not by the status of the outer step.
  int rows = -1;
  const Tsql_status s = g_dbx_imdb->step([&] {
    uint32_t version = 0;
    // The version is read in the same step that writes the row, so the new one follows directly
    // from the one found: 4 is stored as 5. show_user sends this number with its next query.
    const Tsql_status read = g_dbx_imdb->step([&] { version = g_dbx_imdb->get_exte_version(uid_); });
    if (!read.ok()) return;  // nothing stored over a version that could not be read
    r.extver = version + 1;
    rows = g_dbx_imdb->insert(&r, kPartExte);
  });
  if (rows < 0) log_error("profile card: the own profile could not be stored: %s", s.message());
}

void Tfrm_informationform::update_own_record() {
  const tag_profile_basic b = basic_part();
  const std::u16string name = as_sent(b.name, kProfileNameField);
  const std::u16string show = as_sent(b.show, kProfileShowField);
  const uint8_t sex = b.sex == 1 ? 1 : 0;
  if (g_directory != nullptr) {
    // An empty name never replaces the known one, here or in g_run_base below. The show text has
    // no such test, so clearing it takes effect.
    if (!name.empty()) g_directory->users.set_name(uid_, name);
    g_directory->users.set_show(uid_, show);
    g_directory->users.set_contact_texts_wide(uid_, as_sent(b.tel, kProfileTelField),
                                              as_sent(b.mobile, kProfileMobileField),
                                              as_sent(b.jobs, kProfileJobsField));
    // The setters above are called without the lock held; it is taken here because the sex is
    // written straight into the record.
    Twrite_guard g(g_directory->lock);
    if (tag_user_data* u = g_directory->users.find_user(uid_)) u->sex = sex;
  }
  if (g_run_base != nullptr) {
    if (!name.empty()) g_run_base->set_my_name(name.c_str());
    g_run_base->my_male = sex == 1;
  }
}

void Tfrm_informationform::on_save_result(uint32_t uid, uint32_t result) {
  if (uid != uid_) {
    // An answer about someone else says nothing about this save: the card keeps waiting.
    show_status("msgbox4", true);
    card_box(this, "informationform_msgbox4", MB_ICONINFORMATION);
    return;
  }
  tmr_wait_restore->Enabled = false;
  if (result == 0) {
    // The kernel stored nothing: the local copies stay as they were and editing resumes.
    show_status("tooltip_er", true);
    resume_editing();
    return;
  }
  const tag_profile_extended e = extended_part();
  store_local(e, e.age);
  update_own_record();
  const std::u16string name = text_of(edt_name);
  const std::u16string show = plain_text(mem_show);
  // The message carries pointers to the two local strings, which are gone when this method
  // returns, so it is sent and not posted.
  if (owner_window_ != 0) KVM_OWN_NAME_TEXTS.send(owner_window_, name.c_str(), show.c_str());
  show_status("tooltip_ok", false);
  card_box(this, "informationform_msgbox1", MB_ICONINFORMATION);
  Close();
}

// ---- the remark -----------------------------------------------------------------------------------

void Tfrm_informationform::spb_remarkClick(TObject*) {
  // The user's own card has no remark: show_user hides the label, the box and this button there.
  if (editable_) return;
  QString value = edt_remark->text();
  if (services().dialogs->input_box(this, key_text("informationform_inputbox1"), key_text("informationform_inputbox2"),
                                    &value)) {
    // Trimmed and cut first, so the box, the request and the directory get the same text. Blank
    // input becomes an empty remark, which clears the old one and hides the box; a cancelled input
    // box changes nothing.
    const std::u16string remark = as_sent(value.trimmed().toStdU16String(), kRemarkField);
    show_remark(remark);
    const uint32_t own = g_run_base != nullptr ? g_run_base->my_uid : 0;
    send(make_remark(own, uid_, remark));
    if (g_directory != nullptr) g_directory->users.set_remark(uid_, remark.empty() ? u"" : remark.c_str());
    // Posted, as it carries no data that must stay alive; the contact rows are drawn again later.
    if (owner_window_ != 0) PostMessage(owner_window_, KVM_REPAINT_CONTACTS, 0, 0);
  }
  // The frame round the remark box is painted by on_skin_paint and not by the box, so the caption
  // band must be redrawn when the box appears or goes.
  update(QRect(0, 0, width(), kCaptionHeight));
}

// ---- the form -------------------------------------------------------------------------------------

void Tfrm_informationform::FormCreate(TObject*) {
  pbx_max->Hide();
  set_sizeable(false);
  layout_caption();
}

void Tfrm_informationform::FormShow(TObject*) {
  Color = g_skinres != nullptr ? g_skinres->get_color(std::string_view("color_infoformbg")) : Color.get();
  edt_dept->Color = kInfoTipColour;
}

void Tfrm_informationform::FormClose(TObject*, TCloseAction& Action) {
  // Stopped first, so a card closed during a wait does not report a time-out afterwards.
  tmr_wait_restore->Enabled = false;
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindInformation, this);
  Action = caFree;
}

void Tfrm_informationform::FormShortCut(TWMKey& Msg, bool& Handled) {
  if (Msg.CharCode != VK_ESCAPE) return;
  // Marking the key as handled keeps it from the focused box, so Escape closes the card from
  // inside an editor too and unsaved typing is dropped.
  Handled = true;
  Close();
}

// The remark button lies inside the caption band. Reporting its rectangle as client area lets it
// receive the click, which would otherwise count as a grab of the caption.
bool Tfrm_informationform::hit_test_client(int x, int y) { return spb_remark->geometry().contains(x, y); }

void Tfrm_informationform::on_skin_paint(TkvPaintBox* box) {
  if (box == nullptr) return;
  TCanvas* c = box->Canvas();
  QImage* image = c->image();
  if (image == nullptr) return;
  QPainter p(image);
  // A light caption band (the photo, the title and the name sit in it), the body in the form's colour.
  QLinearGradient band(0, 0, 0, kCaptionHeight);
  band.setColorAt(0, QColor(196, 220, 245));
  band.setColorAt(1, QColor(232, 241, 251));
  p.fillRect(QRect(0, 0, width(), kCaptionHeight), band);
  p.fillRect(QRect(0, kCaptionHeight, width(), height() - kCaptionHeight), qcolour(Color));
  p.setPen(QColor(52, 120, 196));
  // drawRect with a one-pixel pen covers one pixel more than the given size, so a card 200 wide
  // needs 199 to keep its right edge inside the image.
  p.drawRect(QRect(0, 0, width() - 1, height() - 1));
  // Every visible field gets a frame in its own colour with a light-blue outline.
  QWidget* framed[] = {edt_dept,     edt_name, edt_remark,  mem_show,   cbb_sex,      edt_age,
                       edt_birthday, edt_jobs, edt_fax,     edt_mobile, edt_province, edt_tel,
                       edt_city,     edt_mail, edt_website, mem_other,  edt_sex};
  for (QWidget* w : framed) {
    // Tests the box's own hidden state; isVisible would also be false for each box while the card
    // itself is not on screen yet.
    if (w->isHidden()) continue;
    // The colour belongs to a second base class that QWidget does not know, hence the cast across;
    // a widget without it gets the white default.
    auto* props = dynamic_cast<TControlProps*>(w);
    // The frame reaches 2 pixels past the box on each side. The birthday box at 86, 200, sized 140
    // by 20, gets a frame at 84, 198 of 144 by 24, and the outline is drawn just inside that.
    const QRect r = w->geometry().adjusted(-2, -2, 2, 2);
    p.fillRect(r, qcolour(props != nullptr ? props->Color.get() : kWindowColour));
    p.setPen(qcolour(kFrameColour));
    p.drawRect(r.adjusted(0, 0, -1, -1));
  }
  // The painter must be finished before paint_frame draws into the same box, since Qt allows one
  // active painter on an image at a time.
  p.end();
  if (photo->isVisible()) photo->paint_frame(box, photo->hovered(), round_photo_);
}

void Tfrm_informationform::WndProc(TMessage& m) {
  // Cases that end in break still reach the base class, so the skinned frame sees a new language
  // or skin too; cases that end in return are used up here.
  switch (m.Msg) {
    case KVM_LANGUAGE_CHANGED:
      apply_texts();
      break;
    case KVM_OWN_PHOTO_CHOSEN:
      if (const uint32_t uid = KVM_OWN_PHOTO_CHOSEN.wparam(m); uid != 0 && g_run_base != nullptr) {
        std::string path;
        g_run_base->get_photo_or_default(uid, default_photo_male(uid), path, false);
        // Shows the chosen picture for the user named in the message, whereas KVM_PHOTO_CHANGED
        // below loads the photo of uid_.
        photo->load_picture(QString::fromStdString(path), true);
      }
      return;
    case KVM_SKIN_CHANGED:
      apply_skin();
      break;
    case KVM_OPTIONS_APPLIED:
      apply_photo_frame();
      return;
    case KVM_PHOTO_CHANGED:
      if (uid_ > 0) load_photo();
      return;
    case KVM_PROFILE:
      // Profiles of other users are ignored. The message brings just the id, and load_extended
      // reads the texts from the local database.
      if (KVM_PROFILE.wparam(m) == uid_) load_extended();
      return;
    case KVM_PROFILE_RESULT:
      on_save_result(KVM_PROFILE_RESULT.wparam(m), KVM_PROFILE_RESULT.lparam(m));
      return;
    case KVM_USER_TEXTS:
    case KVM_SIGNED_IN_NOTICE:
      show_user(uid_);
      return;
    case KVM_USER_REMOVED:
      card_box(this, "otherlang_iddeleted", MB_ICONINFORMATION);
      // Posted and not closed directly, because closing frees the card and this handler is still
      // running inside it.
      PostMessage(Handle(), WM_CLOSE, 0, 0);
      return;
    case KVM_PHOTO_CLICKED:
    case KVM_PHOTO_CLICK_NOTICE:
      // A click on the photo opens the chooser on the user's own card only; on other cards it is
      // consumed without effect.
      if (editable_) main_host().show_photo_chooser();
      return;
    case KVM_PHOTO_HOVER_IN:
      main_host().request_photo_view(uid_, Handle());
      return;
    case KVM_PHOTO_HOVER_OUT:
      main_host().cancel_photo_view();
      return;
    default:
      break;
  }
  TFormSkinParent::WndProc(m);
}

QJsonObject Tfrm_informationform::test_facts() const {
  QJsonObject o;
  // Widened to a signed 64-bit value because QJsonValue has no unsigned constructor and a large id
  // would not fit an int.
  o[QStringLiteral("uid")] = static_cast<qint64>(uid_);
  o[QStringLiteral("editable")] = editable_;
  o[QStringLiteral("waiting")] = waiting();
  o[QStringLiteral("wait_ticks")] = static_cast<int>(wait_ticks_);
  // This is the key suffix and not the text on screen, so it reads the same in each language; it
  // is empty until a save has reported something.
  o[QStringLiteral("status")] = QString::fromStdString(status_);
  o[QStringLiteral("show_text")] = QString::fromStdU16String(plain_text(mem_show));
  o[QStringLiteral("other_text")] = QString::fromStdU16String(plain_text(mem_other));
  return o;
}

}  // namespace kv
