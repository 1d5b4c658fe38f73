/*
 * Builds and sends a notice: a dialog collects title, text, display time, window size, screen
 * position and recipients, and either previews the result locally or sends it to the ticked users.
 * Preview and send share one path: validate() checks the input, then make_choice() turns the
 * controls into a tag_notice_choice, which is shown, or packed by build_payload() and also stored
 * as a local record. The recipient tree keeps each row's tick state in the `reserved` field of its
 * contact node; clicks change it, drawing shows it and recipients() reads it. One composer at a
 * time hangs on g_systemmsgform, which show_notice_composer() sets and closing clears. The tree
 * holds records of the directory, so rows must be dropped when their users go, and the directory's
 * read lock is taken where those records are sorted or read for status.
 */
#include "client/people/notice_form.h"

#include <QApplication>
#include <QFileInfo>
#include <QMimeData>
#include <QPainter>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "client/conversation/chat/emotions_form.h"
#include "client/conversation/chat/skin_painter.h"
#include "client/conversation/chat/toolbars.h"
#include "client/conversation/rich/emotions.h"
#include "client/conversation/rich/font_spec.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/sysmsg_form.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/broadcast_list.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/msg_transceiver.h"
#include "client/session/ptl_protocol.h"
#include "client/skin/check_states.h"
#include "client/skin/contact_tree.h"
#include "client/skin/dialog_skin.h"
#include "client/skin/edit_menu.h"
#include "client/skin/main_host.h"
#include "client/skin/skinres.h"
#include "client/store/db_message.h"
#include "client/store/imdb.h"
#include "client/transfer/core/http_task.h"
#include "framework/packet.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/text_cut.h"

namespace kv {

// The open composer or null. show_notice_composer() reuses it while it is set; FormClose and the
// destructor reset it, each only if it still points to the form going away.
Tfrm_systemmsgform* g_systemmsgform = nullptr;

namespace {

constexpr TColor kTreeFrame = RGB(140, 160, 180);
constexpr TColor kRowFill = RGB(185, 215, 250);
constexpr TColor kRowLine = RGB(150, 185, 215);
// Side length of the tick images. draw_check_images() paints at this size and draw_tree_item()
// centres by it, but the 13-pixel square inside is drawn with fixed numbers.
constexpr int kCheckSize = 16;
// Display time handed to the preview window; the time chosen in the dialog applies to the sent
// notice only.
constexpr int kPreviewSeconds = 100;

std::string install_folder() { return g_run_base != nullptr ? g_run_base->program_folder() : std::string(); }

// Gives 0 without a g_run_base, so recipients() then excludes no real user and a payload would
// carry 0 as its sender.
uint32_t own_uid() { return g_run_base != nullptr ? g_run_base->my_uid : 0; }

// A whole number of at most 16 bits (digits only, blanks around allowed).
bool whole_number(const QString& text, uint16_t& out) {
  // `out` is written only on success: "65535" is accepted, while "65536", "-1", "+5" and an empty
  // text return false and leave the caller's value as it was. read_size() therefore zeroes its
  // results first.
  bool ok = false;
  const QString t = text.trimmed();
  const uint value = t.toUInt(&ok);
  if (!ok || t.startsWith(QLatin1Char('+')) || value > 0xFFFF) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

// The box belongs to `parent` through Qt, so nobody deletes it by hand. Coordinates are relative
// to that parent, as are those of the controls placed inside the box.
QGroupBox* group_box(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* g = new QGroupBox(parent);
  g->setObjectName(QString::fromLatin1(name));
  g->setGeometry(x, y, w, h);
  return g;
}

// Makes a control directly inside a group box or paint box, where make<>() is used for those on
// the form itself. The parent owns and deletes it.
template <class T>
T* child_of(QWidget* parent, const char* name) {
  T* c = new T(parent);
  c->setObjectName(QString::fromLatin1(name));
  return c;
}

}  // namespace

// ---- the editor ----------------------------------------------------------------------------------

bool Tnotice_editor::names_existing_file(const QString& text) {
  const qsizetype colon = text.indexOf(QLatin1Char(':'));
  if (colon < 0 || text.mid(colon, 3) == QStringLiteral("://")) return false;
  const QString rest = text.mid(colon + 1).trimmed();
  return !rest.isEmpty() && QFileInfo::exists(rest);
}

// Returns true when the paste was dealt with, which includes the case where a file name was
// swallowed. A read-only editor or a blank clipboard gives false.
bool Tnotice_editor::paste() {
  if (isReadOnly()) return false;
  const QString text = services().clipboard->text();
  if (text.trimmed().isEmpty()) return false;
  if (names_existing_file(text)) return true;  // taken: nothing is inserted
  return Tgui_richedit::paste();
}

// The same file test for content that arrives as mime data without going through paste(), so both
// ways in follow one rule.
void Tnotice_editor::insertFromMimeData(const QMimeData* source) {
  if (source != nullptr && source->hasText() && names_existing_file(source->text())) return;
  Tgui_richedit::insertFromMimeData(source);
}

// ---- the composer --------------------------------------------------------------------------------

Tfrm_systemmsgform::Tfrm_systemmsgform() : TFormSkinParent(nullptr) {
  // Controls are created top to bottom in their final places; only the two links, the toolbar, the
  // editor and the tree get their geometry later, in layout().
  set_sizeable(false);
  // All vertical positions are offsets from the lower edge of the skin's title bar, so the content
  // moves with title_height. The right-hand column with the tree starts at right_x.
  const int top = title_height;
  const int right_x = 432;

  lbl_title = make<TLabel>("lbl_title");
  lbl_title->SetBounds(12, top + 14, 64, 20);
  lbl_title->Transparent = true;
  ledt_title = make<TEdit>("ledt_title");
  ledt_title->SetBounds(80, top + 10, right_x - 12 - 80, 26);
  ledt_title->MaxLength = 32;

  gbx_showtype = group_box(this, "gbx_showtype", 12, top + 42, right_x - 24, 44);
  rbt_msgtype1 = child_of<TRadioButton>(gbx_showtype, "rbt_msgtype1");
  rbt_msgtype1->SetBounds(12, 18, 170, 20);
  rbt_msgtype1->Tag = 1;
  rbt_msgtype1->setChecked(true);
  rbt_msgtype2 = child_of<TRadioButton>(gbx_showtype, "rbt_msgtype2");
  rbt_msgtype2->SetBounds(200, 18, 190, 20);
  rbt_msgtype2->Tag = 2;
  for (TRadioButton* r : {rbt_msgtype1, rbt_msgtype2})
    r->OnClick = method(this, &Tfrm_systemmsgform::rbt_msgtype1Click);

  lbl_msgtxt = make<TLabel>("lbl_msgtxt");
  lbl_msgtxt->SetBounds(12, top + 92, right_x - 24, 18);
  lbl_msgtxt->Transparent = true;
  pbx_drawtalkbg = make<TkvPaintBox>("pbx_drawtalkbg");
  pbx_drawtalkbg->SetBounds(12, top + 112, right_x - 24, 214);
  // Uses the chat window's skin background when one is loaded, otherwise a plain framed rectangle.
  // The captured `this` is valid because the box is a child of the form.
  pbx_drawtalkbg->OnPaint = [this](TObject*) {
    if (g_draw_messageform != nullptr && g_draw_messageform->has_skin()) {
      g_draw_messageform->paint_talk_background(pbx_drawtalkbg, Tgui_draw_messageform::kMargin, false);
      return;
    }
    TCanvas* c = pbx_drawtalkbg->Canvas();
    c->Brush->Color = RGB(236, 242, 248);
    c->Pen->Color = kTreeFrame;
    c->Rectangle(0, 0, pbx_drawtalkbg->width(), pbx_drawtalkbg->height());
  };
  rhv_edit = make<Tnotice_editor>("rhv_edit");
  rhv_edit->content.emotion_set = g_emotions;
  if (g_run_base != nullptr) rhv_edit->content.program_folder_override = g_run_base->program_folder();
  // Typed emoticon codes become pictures only for the first kind; for the second kind the text
  // must stay exactly as typed.
  rhv_edit->OnChange = [this](TObject*) {
    if (rbt_msgtype1->isChecked()) ops().replace_typed_emoticon(rhv_edit);
  };
  rhv_edit->OnPopup = popup_edit_menu;
  toolbar = std::make_unique<Tgui_messagefrm_toolbar_for_edit>(this, Handle());

  gbx_showtime = group_box(this, "gbx_showtime", 12, top + 332, right_x - 24, 48);
  rbt_time1 = child_of<TRadioButton>(gbx_showtime, "rbt_time1");
  rbt_time1->SetBounds(12, 20, 150, 20);
  rbt_time1->Tag = 1;
  rbt_time1->setChecked(true);
  rbt_time2 = child_of<TRadioButton>(gbx_showtime, "rbt_time2");
  rbt_time2->SetBounds(170, 20, 110, 20);
  rbt_time2->Tag = 2;
  cbb_showtime = child_of<TComboBox>(gbx_showtime, "cbb_showtime");
  cbb_showtime->SetBounds(280, 18, 64, 24);
  cbb_showtime->setEditable(true);
  for (const char* s : {"3600", "600", "300", "60", "30"}) cbb_showtime->addItem(QString::fromLatin1(s));
  cbb_showtime->setCurrentText(QStringLiteral("3600"));
  // Four characters cap a typed time at 9999, well inside the 16 bits the payload has for it.
  // Letters can still be typed; make_choice() deals with them.
  cbb_showtime->lineEdit()->setMaxLength(4);
  // Starts disabled to match rbt_time1 being checked; rbt_time1Click() enables it once the custom
  // time is chosen.
  cbb_showtime->setEnabled(false);
  lbl_timesize = child_of<TLabel>(gbx_showtime, "lbl_timesize");
  lbl_timesize->SetBounds(350, 22, 54, 18);
  for (TRadioButton* r : {rbt_time1, rbt_time2}) r->OnClick = method(this, &Tfrm_systemmsgform::rbt_time1Click);

  gbx_formsize = group_box(this, "gbx_formsize", 12, top + 386, right_x - 24, 116);
  rbt_customsize = child_of<TRadioButton>(gbx_formsize, "rbt_customsize");
  rbt_customsize->SetBounds(12, 20, 150, 20);
  rbt_customsize->setChecked(true);
  lbl_urlwidth = child_of<TLabel>(gbx_formsize, "lbl_urlwidth");
  lbl_urlwidth->SetBounds(30, 46, 56, 20);
  edt_width = child_of<TEdit>(gbx_formsize, "edt_width");
  edt_width->SetBounds(88, 44, 56, 22);
  edt_width->MaxLength = 4;
  edt_width->Text = QStringLiteral("438");
  lbl_urlheight = child_of<TLabel>(gbx_formsize, "lbl_urlheight");
  lbl_urlheight->SetBounds(152, 46, 56, 20);
  edt_height = child_of<TEdit>(gbx_formsize, "edt_height");
  edt_height->SetBounds(210, 44, 56, 22);
  edt_height->MaxLength = 4;
  edt_height->Text = QStringLiteral("300");
  rbt_fullscreen = child_of<TRadioButton>(gbx_formsize, "rbt_fullscreen");
  rbt_fullscreen->SetBounds(12, 74, 150, 20);
  lbl_urlremarks = child_of<TLabel>(gbx_formsize, "lbl_urlremarks");
  lbl_urlremarks->SetBounds(12, 96, 270, 18);
  pbx_screenbg = child_of<TkvPaintBox>(gbx_formsize, "pbx_screenbg");
  pbx_screenbg->SetBounds(gbx_formsize->width() - 12 - 104, 18, 104, 78);
  pbx_screenbg->Tag = 0;
  pbx_screenbg->OnPaint = method(this, &Tfrm_systemmsgform::paint_screen);
  // Nine position boxes in a 3 by 3 grid, numbered row by row from 1. For i = 5 the column is 2
  // and the row 1, so the box sits at x = 8 + 62 = 70, y = 6 + 23 = 29 and has Tag 6. The Tag is
  // the value that ends up in `position`.
  for (int i = 0; i < 9; ++i) {
    const std::string name = "pbx_pos" + std::to_string(i + 1);
    pbx_pos[i] = child_of<TkvPaintBox>(pbx_screenbg, name.c_str());
    pbx_pos[i]->SetBounds(8 + (i % 3) * 31, 6 + (i / 3) * 23, 26, 18);
    pbx_pos[i]->Tag = i + 1;
    pbx_pos[i]->OnPaint = method(this, &Tfrm_systemmsgform::paint_position);
    pbx_pos[i]->OnClick = method(this, &Tfrm_systemmsgform::pbx_pos1Click);
    pbx_pos[i]->setCursor(Qt::PointingHandCursor);
  }

  lbl_listtitle = make<TLabel>("lbl_listtitle");
  lbl_listtitle->SetBounds(right_x, top + 14, 100, 18);
  lbl_listtitle->Transparent = true;
  lbl_selectall = make<TLabel>("lbl_selectall");
  lbl_online = make<TLabel>("lbl_online");
  for (TLabel* l : {lbl_selectall, lbl_online}) link_look(l);
  lbl_selectall->OnClick = method(this, &Tfrm_systemmsgform::lbl_selectallClick);
  lbl_online->OnClick = method(this, &Tfrm_systemmsgform::lbl_onlineClick);
  pbx_treebg = make<TkvPaintBox>("pbx_treebg");
  // The frame ends level with the size box on the left: 36 + 466 = 502 and 386 + 116 = 502 below
  // the title bar.
  pbx_treebg->SetBounds(right_x, top + 36, kClientWidth - 12 - right_x, 466);
  pbx_treebg->OnPaint = [this](TObject*) {
    TCanvas* c = pbx_treebg->Canvas();
    c->Brush->Color = clWhite;
    c->Pen->Color = kTreeFrame;
    c->Rectangle(0, 0, pbx_treebg->width(), pbx_treebg->height());
  };
  // The index of an image in this list is the tick state itself, so draw_check_images() must add
  // the images in state order.
  igl_treestate = new TImageList(this, kCheckSize, kCheckSize);
  draw_check_images();
  tvw_userlist = make<TkvTreeView>("tvw_userlist");
  tvw_userlist->ReadOnly = true;
  tvw_userlist->RowSelect = true;
  tvw_userlist->ShowLines = false;
  tvw_userlist->ShowButtons = false;
  tvw_userlist->ShowRoot = false;
  tvw_userlist->Indent = 16;
  tvw_userlist->setFrameShape(QFrame::NoFrame);
  // The check-box images reserve their room in front of every row's text.
  tvw_userlist->Images = igl_treestate;
  tvw_userlist->OnCustomDrawItem = [this](TkvTreeView* t, TTreeNode* n, TCustomDrawState s, bool& d) {
    draw_tree_item(t, n, s, d);
  };
  tvw_userlist->OnMouseDown = [this](TObject* o, TMouseButton b, TShiftState s, int x, int y) {
    tvw_userlistMouseDown(o, b, s, x, y);
  };
  tvw_userlist->TestDescribe = [](const TTreeNode* n) {
    return describe_contact_row(n) + QStringLiteral(" check=%1").arg(check_of(n));
  };
  auto* own_state = new TImageList(this, 16, 16);
  auto* own_dept = new TImageList(this, 16, 16);
  auto* own_phone = new TImageList(this, 10, 10);
  // draw_contact_icons() fills four lists, but this form draws only the small phone mark. The
  // large one is a local that goes away at the end of the constructor.
  TImageList big_phone(nullptr, 16, 16);
  draw_contact_icons(own_state, own_dept, &big_phone, own_phone);
  state_icons = own_state;
  dept_icons = own_dept;
  phone_icons = own_phone;

  but_preview = make<TkvFlatButton>("but_preview");
  but_preview->SetBounds(12, top + kClientHeight - 38, 80, 26);
  but_preview->OnClick = method(this, &Tfrm_systemmsgform::but_previewClick);
  but_sendmsg = make<TkvFlatButton>("but_sendmsg");
  but_sendmsg->SetBounds(kClientWidth - 12 - 2 * 80 - 8, top + kClientHeight - 38, 80, 26);
  but_sendmsg->OnClick = method(this, &Tfrm_systemmsgform::but_sendmsgClick);
  but_close = make<TkvFlatButton>("but_close");
  but_close->SetBounds(kClientWidth - 12 - 80, top + kClientHeight - 38, 80, 26);
  but_close->OnClick = method(this, &Tfrm_systemmsgform::but_closeClick);

  // The steps from here on need all controls to exist. load_texts() comes last because it writes
  // every caption, sets the editor's font and finishes with layout(), which measures the links by
  // their new text.
  resize(kClientWidth, top + kClientHeight);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindNoticeComposer, this, false);
  skin_dialog(this, {but_close, but_sendmsg, but_preview}, {lbl_title, lbl_msgtxt, lbl_listtitle});
  toolbar->set_skin();
  toolbar->set_visible(true, Tgui_messagefrm_toolbar_for_edit::kNotice);
  load_texts();
}

// Repeats the clean-up of FormClose() for a form destroyed without being closed. clear_tree() must
// run while the tree control still exists, and the child controls are deleted only after this
// body.
Tfrm_systemmsgform::~Tfrm_systemmsgform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindNoticeComposer, this);
  if (g_systemmsgform == this) g_systemmsgform = nullptr;
  clear_tree();
}

void Tfrm_systemmsgform::link_look(TLabel* l) {
  l->Transparent = true;
  l->setCursor(Qt::PointingHandCursor);
  // Hot state is blue and underlined, normal state black and plain. The lambda is copied into both
  // handlers and holds only the label pointer, which outlives its own handlers.
  auto look = [l](bool hot) {
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, hot ? QColor(0, 0, 255) : QColor(Qt::black));
    l->setPalette(p);
    QFont f = l->font();
    f.setUnderline(hot);
    l->setFont(f);
  };
  l->OnMouseEnter = [look](TObject*) { look(true); };
  l->OnMouseLeave = [look](TObject*) { look(false); };
  // Pressing shifts the label one pixel right and down and releasing shifts it back. The two moves
  // have to stay equal and opposite, or the link would creep across the form with each click.
  l->OnMouseDown = [l](TObject*, TMouseButton, TShiftState, int, int) { l->move(l->x() + 1, l->y() + 1); };
  l->OnMouseUp = [l](TObject*, TMouseButton, TShiftState, int, int) { l->move(l->x() - 1, l->y() - 1); };
}

// Paints the three tick images in code: an empty box, a box with a filled centre for a partly
// ticked department and a box with a tick. Clearing first keeps the indexes right if it is called
// again.
void Tfrm_systemmsgform::draw_check_images() {
  igl_treestate->Clear();
  for (int state = 0; state < 3; ++state) {
    QImage img(kCheckSize, kCheckSize, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    const QRect r(1, 1, 13, 13);
    p.setPen(QColor(112, 132, 160));
    p.setBrush(Qt::white);
    p.drawRect(r.adjusted(0, 0, -1, -1));
    // The centre fill shrinks the 13-pixel square by 3 on each side, which leaves a 7 by 7 block
    // from (4, 4) to (10, 10).
    if (state == kCheckPartly) {
      p.fillRect(r.adjusted(3, 3, -3, -3), QColor(52, 120, 196));
    } else if (state == kCheckAll) {
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setPen(QPen(QColor(52, 120, 196), 2));
      // With r spanning 1 to 13 both ways, the tick goes from (4, 7) down to (6, 10) and up to
      // (10, 4).
      p.drawLine(r.left() + 3, r.center().y(), r.left() + 5, r.bottom() - 3);
      p.drawLine(r.left() + 5, r.bottom() - 3, r.right() - 3, r.top() + 3);
    }
    p.end();
    igl_treestate->AddImage(img);
  }
}

// Runs once from the constructor and again on KVM_LANGUAGE_CHANGED, so it must depend only on the
// present state of the controls, such as the chosen kind for lbl_msgtxt. The title's larger font
// is derived after use_language_font(), so it follows the language's face.
void Tfrm_systemmsgform::load_texts() {
  use_language_font(this);
  QFont title_font = font();
  title_font.setPointSize(14);
  ledt_title->setFont(title_font);
  Caption = dialog_text("systemmsg_title");
  lbl_title->Caption = dialog_text("systemmsg_ledt_title");
  gbx_showtime->setTitle(dialog_text("systemmsg_gbx_showtime"));
  gbx_showtype->setTitle(dialog_text("systemmsg_gbx_showtype"));
  rbt_time1->Caption = dialog_text("systemmsg_rbt_time1");
  rbt_time2->Caption = dialog_text("systemmsg_rbt_time2");
  lbl_timesize->Caption = dialog_text("systemmsg_lbl_timesize");
  lbl_msgtxt->Caption = dialog_text(rbt_msgtype2->isChecked() ? "systemmsg_lbl_msgtxt2" : "systemmsg_lbl_msgtxt1");
  lbl_listtitle->Caption = dialog_text("systemmsg_lbl_listtitle");
  but_preview->setText(dialog_text("systemmsg_but_preview"));
  but_close->setText(dialog_text("systemmsg_but_close"));
  but_sendmsg->setText(dialog_text("systemmsg_but_sendmsg"));
  rbt_msgtype1->Caption = dialog_text("systemmsg_rbt_msgtype1");
  rbt_msgtype2->Caption = dialog_text("systemmsg_rbt_msgtype2");
  lbl_selectall->Caption = dialog_text("systemmsg_lbl_selectall");
  lbl_online->Caption = dialog_text("systemmsg_lbl_online");
  toolbar->set_captions();
  gbx_formsize->setTitle(dialog_text("systemmsg_gbx_formsize"));
  rbt_fullscreen->Caption = dialog_text("systemmsg_rbt_fullscreen");
  rbt_customsize->Caption = dialog_text("systemmsg_rbt_customsize");
  lbl_urlwidth->Caption = dialog_text("systemmsg_lbl_urlwidth");
  lbl_urlheight->Caption = dialog_text("systemmsg_lbl_urlheight");
  lbl_urlremarks->Caption = position_text();
  // The editor gets the language font at size 14 in colour 0 on every run, so a language change
  // also replaces a font the user had chosen for the notice.
  tag_font_data f{};
  set_font_face(f, font().family().toStdU16String());
  f.size = 14;
  f.color = 0;
  f.charset = g_langres != nullptr ? static_cast<int>(g_langres->charset) : 1;
  ops().set_font(rhv_edit, f);
  // Captions differ in width between languages, so the links have to be placed again.
  layout();
}

// Joins a fixed lead-in with the text for the chosen box; position 5 looks up
// "systemmsg_lbl_urlposition5". This needs `position` to have a text of that number, which the
// range check in pbx_pos1Click() preserves.
QString Tfrm_systemmsgform::position_text() const {
  return dialog_text("systemmsg_lbl_urlposition0") +
         dialog_text(("systemmsg_lbl_urlposition" + std::to_string(position)).c_str());
}

// The links are sized first, because they are placed from the right edge inwards: lbl_online
// against the margin, then lbl_selectall 12 pixels to the left of it.
void Tfrm_systemmsgform::layout() {
  lbl_selectall->adjustSize();
  lbl_online->adjustSize();
  const int top = title_height;
  lbl_online->move(kClientWidth - 12 - lbl_online->width(), top + 14);
  lbl_selectall->move(lbl_online->x() - 12 - lbl_selectall->width(), top + 14);
  const int left = pbx_drawtalkbg->x(), y = pbx_drawtalkbg->y();
  toolbar->arrange(pbx_drawtalkbg->width() - 2, left + 1, y + 2);
  // The editor lies inside the painted background, below the 25 pixels kept for the toolbar. With
  // the 408 by 214 box from the constructor it becomes 405 by 187, which leaves the frame visible
  // around it.
  rhv_edit->setGeometry(left + 1, y + 25, pbx_drawtalkbg->width() - 3, pbx_drawtalkbg->height() - 27);
  tvw_userlist->setGeometry(pbx_treebg->geometry().adjusted(1, 1, -1, -1));
}

// The tree is filled here and not in the constructor, after the row height is set.
void Tfrm_systemmsgform::FormCreate(TObject*) {
  fix_dialog_frame(this);
  pbx_max->Hide();
  tvw_userlist->ItemHeight = 24;
  fill_tree();
  layout();
}

// ---- the tree ------------------------------------------------------------------------------------

void Tfrm_systemmsgform::clear_tree() {
  if (tvw_userlist != nullptr) clear_contact_nodes(tvw_userlist);
}

// Rebuilds all rows from the directory, so ticks made before are lost. Without a directory the
// tree is left empty.
void Tfrm_systemmsgform::fill_tree() {
  clear_tree();
  if (g_directory == nullptr) return;
  std::map<uint32_t, TTreeNode*> dept_nodes;
  fill_contact_tree(tvw_userlist, *g_directory, own_uid(), 0, dept_nodes, nullptr, nullptr);
  tvw_userlist->FullExpand();
  refresh_userlist();
}

// Sorting reads the directory's records through the rows, so the read lock is held for it whenever
// a directory exists.
void Tfrm_systemmsgform::refresh_userlist() {
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    sort_contact_tree(tvw_userlist);
  } else {
    sort_contact_tree(tvw_userlist);
  }
  tvw_userlist->Invalidate();
}

// Removes all rows of one user and repaints only if something was deleted. The rows point at the
// user's record, so none may stay once it is gone.
void Tfrm_systemmsgform::drop_user(uint32_t uid) {
  if (tvw_userlist == nullptr) return;
  if (delete_user_nodes(tvw_userlist, uid) != 0) tvw_userlist->Invalidate();
}

// Sweeps out rows whose records have left the directory; the read lock keeps the directory from
// changing while rows are compared with it.
void Tfrm_systemmsgform::drop_gone_rows() {
  if (tvw_userlist == nullptr || g_directory == nullptr) return;
  Tread_guard g(g_directory->lock);
  if (delete_gone_nodes(tvw_userlist) != 0) tvw_userlist->Invalidate();
}

// A row without a contact node counts as 0, so callers can ask about any row, including null ones
// as far as contact_of() accepts them.
int Tfrm_systemmsgform::check_of(const TTreeNode* node) {
  const tag_contact_node* c = contact_of(node);
  return c != nullptr ? static_cast<int>(c->reserved) : 0;
}

// Writes one state to the row and everything below it. It does not touch the rows above;
// toggle_node() recomputes those itself.
void Tfrm_systemmsgform::set_subtree(TTreeNode* node, int state) {
  if (tag_contact_node* c = contact_of(node)) c->reserved = static_cast<uint32_t>(state);
  for (int i = 0; i < node->Count(); ++i) set_subtree(node->Item(i), state);
}

// Flips one row, pushes the new state down to all its descendants, then recomputes every ancestor
// from its direct children, nearest first. That order matters: a parent's state must be final
// before the grandparent counts it.
void Tfrm_systemmsgform::toggle_node(TTreeNode* node) {
  if (contact_of(node) == nullptr) return;
  tvw_userlist->SetSelected(node);
  set_subtree(node, toggled_check_state(check_of(node)));
  for (TTreeNode* p = node->Parent(); p != nullptr; p = p->Parent()) {
    // Counts the children by state. With two fully ticked, none partly and one empty the tally is
    // {1, 0, 2} and check_state_from_children() is called with (2, 0, 1): full, partly, empty.
    int tally[3] = {0, 0, 0};
    for (int i = 0; i < p->Count(); ++i) ++tally[std::clamp(check_of(p->Item(i)), 0, 2)];
    if (tag_contact_node* c = contact_of(p))
      c->reserved = static_cast<uint32_t>(check_state_from_children(tally[2], tally[1], tally[0]));
  }
  tvw_userlist->Invalidate();
}

// Gives every row of every root the same state, so no parent has to be recomputed.
void Tfrm_systemmsgform::set_all(int state) {
  for (const auto& root : tvw_userlist->Items()->roots()) set_subtree(root.get(), state);
  tvw_userlist->Invalidate();
}

void Tfrm_systemmsgform::check_department(int64_t did, bool clear_first) {
  if (did == -1) return;
  // toggle_node() flips rather than sets, so the marks are cleared first to let the department
  // start from the unticked state. A department without a row leaves everything unticked.
  if (clear_first) set_all(kCheckNone);
  TTreeNode* n = find_contact_node(tvw_userlist, kContactNodeDept, static_cast<uint32_t>(did));
  if (n != nullptr) toggle_node(n);
}

void Tfrm_systemmsgform::lbl_selectallClick(TObject*) {
  // The link flips its own flag and does not look at the rows, so single ticks made in between
  // have no influence on what the next click does.
  select_all = !select_all;
  set_all(select_all ? kCheckAll : kCheckNone);
}

void Tfrm_systemmsgform::lbl_onlineClick(TObject*) {
  // A user counts as online here when his status number lies below this limit, which comes from
  // the directory's permissions.
  const uint32_t limit = g_directory != nullptr ? g_directory->permission.online_limit() : 4;
  std::unique_ptr<Tread_guard> g;
  // The guard is held through a pointer so that it can be taken conditionally and still last for
  // the whole walk, which reads each user's status.
  if (g_directory != nullptr) g = std::make_unique<Tread_guard>(g_directory->lock);
  for (TTreeNode* n = tvw_userlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) {
    tag_contact_node* c = contact_of(n);
    if (c == nullptr) continue;
    const auto* u = c->kind == kContactNodeUser ? static_cast<const tag_user_data*>(c->record) : nullptr;
    // Replaces all earlier ticks. Department rows are always cleared, even if every user below
    // them is ticked; that does not affect sending, because recipients() looks at user rows only.
    c->reserved = u != nullptr && u->status < limit ? kCheckAll : kCheckNone;
  }
  tvw_userlist->Invalidate();
}

// Collects uids in tree order from fully ticked user rows. Departments count only through their
// users, and the signed-in user is left out even when ticked.
std::vector<uint32_t> Tfrm_systemmsgform::recipients() const {
  std::vector<uint32_t> out;
  std::set<uint32_t> seen;
  const uint32_t me = own_uid();
  for (TTreeNode* n = tvw_userlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext()) {
    const tag_contact_node* c = contact_of(n);
    if (c == nullptr || c->kind != kContactNodeUser || c->reserved != kCheckAll || c->record == nullptr) continue;
    const uint32_t uid = static_cast<const tag_user_data*>(c->record)->uid;
    // A user listed under two departments gets the notice once.
    if (uid != me && seen.insert(uid).second) out.push_back(uid);
  }
  return out;
}

void Tfrm_systemmsgform::tvw_userlistMouseDown(TObject*, TMouseButton Button, TShiftState, int X, int Y) {
  TTreeNode* n = tvw_userlist->GetNodeAt(X, Y);
  if (n == nullptr || contact_of(n) == nullptr) return;
  tvw_userlist->SetSelected(n);
  if (Button != mbLeft) return;
  // The tick image is drawn from r.Left - 19, with its square starting one pixel in, so the
  // clickable range begins exactly at the square and runs a little past it to r.Left + 4. For
  // r.Left = 40 that is 22 to 44. A left click elsewhere on the row opens or closes it. Changing
  // the drawing offset in draw_tree_item() means changing this range too.
  const TRect r = n->DisplayRect(true);
  if (X >= r.Left - 18 && X <= r.Left + 4) {
    toggle_node(n);
    return;
  }
  n->SetExpanded(!n->Expanded());
}

void Tfrm_systemmsgform::draw_tree_item(TkvTreeView* tree, TTreeNode* node, TCustomDrawState state,
                                        bool& default_draw) {
  // The row is painted entirely here, so the default drawing is off even for a row without a
  // record, which stays blank.
  default_draw = false;
  const tag_contact_node* cn = contact_of(node);
  if (cn == nullptr || cn->record == nullptr) return;
  TCanvas* c = tree->Canvas();
  const TRect R = node->DisplayRect(true);
  // R is the text part of the row and places icons, tick and caption; `row` is the full width and
  // is used only for the highlight.
  const TRect row = node->DisplayRect(false);
  const int W = tree->ClientWidth();
  const int mode = row_mode(state);
  if (mode == kRowHot || mode == kRowSelected) {
    c->Brush->Style = bsSolid;
    c->Brush->Color = kRowFill;
    c->Pen->Color = kRowLine;
    c->Rectangle(1, row.Top + 1, W - 1, row.Bottom - 1);
  }
  // The state serves as an image index, so it is clamped to the three images that exist.
  const int check = std::clamp(static_cast<int>(cn->reserved), 0, 2);
  const int mid = (R.Top + R.Bottom) / 2;
  c->Brush->Style = bsClear;
  if (cn->kind == kContactNodeUser) {
    const tag_user_data& u = *static_cast<const tag_user_data*>(cn->record);
    const bool see_hidden = g_directory != nullptr && g_directory->permission.has(2);
    // shown_status() yields the picture to show, which depends on whether the viewer may see
    // hidden users. With sex 0 the index moves by 5: picture 1 becomes 6.
    int index = shown_status(u.status, see_hidden);
    if (u.sex == 0) index += 5;  // the second set of pictures
    if (state_icons != nullptr) state_icons->Draw(c, R.Left + 2, mid - 8, index);
    // A user on a phone: its mark over the status picture's lower right.
    if (phone_icons != nullptr && terminal_mark(u.terminal_kind) >= 0)
      phone_icons->Draw(c, R.Left + 2 + 10, mid - 8 + 10, terminal_mark(u.terminal_kind));
    // With R.Left = 40 and a row from 48 to 72, mid is 60: the tick is drawn at (21, 52), the
    // status picture at (42, 52) and a phone mark at (52, 62). The name starts at 66, clear of
    // them all.
    igl_treestate->Draw(c, R.Left - 19, mid - kCheckSize / 2, check);
    bool remark = false;
    remark = main_host().show_remarks();
    // The viewer's remark replaces the name only when the main window shows remarks and one is
    // set, so a user without a remark never appears nameless.
    const std::u16string& name = remark && !u.remark.empty() ? u.remark : u.name;
    c->Font->Color = static_cast<TColor>(u.tcolor);
    TRect text(R.Left + 26, R.Top, W - 4, R.Bottom);
    c->DrawText(QString::fromStdU16String(name), text, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    return;
  }
  const tag_dept_data& d = *static_cast<const tag_dept_data*>(cn->record);
  // Picture 2 is for a department without rows below it, 1 for an open one and 0 for a closed one.
  int index = !node->HasChildren() ? 2 : (node->Expanded() ? 1 : 0);
  if (dept_icons != nullptr) dept_icons->Draw(c, R.Left + 1, mid - 8, index);
  igl_treestate->Draw(c, R.Left - 17 - 2, mid - kCheckSize / 2, check);
  c->Font->Color = static_cast<TColor>(d.tcolor);
  TRect text(R.Left + 24, R.Top, W - 4, R.Bottom);
  const QString caption =
      QStringLiteral("%1(%2/%3)").arg(QString::fromStdU16String(d.name)).arg(d.online_count).arg(d.member_count);
  c->DrawText(caption, text, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
}

// ---- kind, time and position ---------------------------------------------------------------------

void Tfrm_systemmsgform::rbt_msgtype1Click(TObject* Sender) {
  // A sender that is not a radio button is treated as the first kind.
  auto* b = dynamic_cast<TRadioButton*>(static_cast<QObject*>(Sender));
  const int tag = b != nullptr ? b->Tag : 1;
  lbl_msgtxt->Caption = dialog_text(tag == 2 ? "systemmsg_lbl_msgtxt2" : "systemmsg_lbl_msgtxt1");
  QPalette p = lbl_msgtxt->palette();
  QFont f = lbl_msgtxt->font();
  QPalette ep = rhv_edit->palette();
  // Both branches set the same properties (label colour, weight, editor background, toolbar), so
  // switching back fully undoes the other kind. A property added to one branch needs its
  // counterpart in the other.
  if (tag == 2) {
    p.setColor(QPalette::WindowText, QColor(0, 0, 255));
    f.setBold(true);
    ep.setColor(QPalette::Base, QApplication::palette().color(QPalette::ToolTipBase));
    toolbar->set_visible(false, Tgui_messagefrm_toolbar_for_edit::kNotice);
  } else {
    p.setColor(QPalette::WindowText, Qt::black);
    f.setBold(false);
    ep.setColor(QPalette::Base, Qt::white);
    toolbar->set_visible(true, Tgui_messagefrm_toolbar_for_edit::kNotice);
  }
  lbl_msgtxt->setPalette(p);
  lbl_msgtxt->setFont(f);
  rhv_edit->setPalette(ep);
  layout();
}

void Tfrm_systemmsgform::rbt_time1Click(TObject* Sender) {
  auto* b = dynamic_cast<TRadioButton*>(static_cast<QObject*>(Sender));
  const bool custom = b != nullptr && b->Tag == 2;
  cbb_showtime->setEnabled(custom);
}

void Tfrm_systemmsgform::paint_screen(TObject*) {
  TCanvas* c = pbx_screenbg->Canvas();
  c->Brush->Style = bsSolid;
  c->Brush->Color = RGB(245, 240, 245);
  c->Pen->Color = RGB(115, 135, 155);
  c->RoundRect(0, 0, pbx_screenbg->width(), pbx_screenbg->height(), 10, 10);
}

void Tfrm_systemmsgform::paint_position(TObject* Sender) {
  auto* box = dynamic_cast<TkvPaintBox*>(static_cast<QObject*>(Sender));
  if (box == nullptr) return;
  TCanvas* c = box->Canvas();
  // The chosen box is found by comparing its Tag with `position` at paint time; no box keeps a
  // selected flag of its own.
  const bool chosen = static_cast<uint32_t>(box->Tag) == position;
  // Drawn on the screen's colour so the rounded corners blend in.
  c->Brush->Style = bsSolid;
  c->Brush->Color = RGB(245, 240, 245);
  c->Pen->Color = RGB(245, 240, 245);
  c->Rectangle(0, 0, box->width(), box->height());
  c->Brush->Color = chosen ? RGB(185, 190, 195) : RGB(235, 240, 245);
  c->Pen->Color = chosen ? RGB(0, 0, 255) : RGB(100, 135, 165);
  c->RoundRect(0, 0, box->width(), box->height(), 10, 10);
}

void Tfrm_systemmsgform::pbx_pos1Click(TObject* Sender) {
  auto* box = dynamic_cast<TkvPaintBox*>(static_cast<QObject*>(Sender));
  // Anything outside 1 to 9 is ignored, which keeps 0 free for make_choice() to mean the whole
  // screen.
  if (box == nullptr || box->Tag < 1 || box->Tag > 9) return;
  position = static_cast<uint32_t>(box->Tag);
  pbx_screenbg->Invalidate();
  // All nine are repainted, since both the box chosen before and the new one change their look.
  for (TkvPaintBox* b : pbx_pos) b->Invalidate();
  lbl_urlremarks->Caption = position_text();
}

// ---- checks, preview and sending -----------------------------------------------------------------

void Tfrm_systemmsgform::show_box(const char* key, uint32_t icon) {
  MessageBox(this, dialog_text(key), QStringLiteral("Korvu"), MB_OK | icon);
}

// Checks title, title characters and text in that order and stops at the first problem, showing
// one message and moving the focus to the field at fault. Sizes are checked later, in read_size().
bool Tfrm_systemmsgform::validate() {
  const QString title = ledt_title->text().trimmed();
  if (title.isEmpty()) {
    show_box("systemmsg_msgbox1", MB_ICONINFORMATION);
    ledt_title->setFocus();
    return false;
  }
  // A local helper stands in when the global one does not exist, so the name check is never
  // skipped.
  Tfun_vclcommon probe;
  const Tfun_vclcommon* vcl = g_vclcommon != nullptr ? g_vclcommon : &probe;
  if (!vcl->is_valid_name(ledt_title->text())) {
    show_box("message_error_vstring", MB_ICONEXCLAMATION);
    ledt_title->setFocus();
    return false;
  }
  if (ops().is_empty(rhv_edit)) {
    show_box(rbt_msgtype2->isChecked() ? "systemmsg_msgbox3" : "systemmsg_msgbox2", MB_ICONINFORMATION);
    rhv_edit->setFocus();
    return false;
  }
  return true;
}

// Returns 0 by 0 for the whole screen. A false result means the user has already been told.
bool Tfrm_systemmsgform::read_size(uint16_t& width, uint16_t& height) {
  width = height = 0;
  // The whole screen needs no size: the fields are not read then.
  if (rbt_fullscreen->isChecked()) return true;
  // To pick the field to focus, the width is parsed once more: "abc" by 300 goes to the width
  // field, 438 by an empty text goes to the height field.
  if (!whole_number(edt_width->text(), width) || !whole_number(edt_height->text(), height)) {
    show_box("systemmsg_msgbox6", MB_ICONEXCLAMATION);
    (whole_number(edt_width->text(), width) ? edt_height : edt_width)->setFocus();
    return false;
  }
  return true;
}

// Reads the dialog into `out`. The size comes first because it is the one part that can fail;
// after a false result the rest of `out` is not filled in. The caller supplies the time text.
bool Tfrm_systemmsgform::make_choice(tag_notice_choice& out, const std::string& time_text) {
  if (!read_size(out.width, out.height)) return false;
  out.kind = rbt_msgtype2->isChecked() ? 2 : 1;
  out.seconds = 0;
  if (rbt_time2->isChecked()) {
    uint16_t s = 0;
    // Seconds stay 0 for the first time option. For the second, "60" gives 60, and an empty or
    // non-numeric text gives kBadSeconds instead of stopping the notice.
    out.seconds = whole_number(cbb_showtime->currentText(), s) ? s : kBadSeconds;
  }
  // Position 0 goes together with the 0 by 0 size from read_size() when the whole screen is
  // chosen.
  out.position = rbt_fullscreen->isChecked() ? 0 : static_cast<uint16_t>(position);
  out.title = ledt_title->text().trimmed().toStdString();
  // The limit is in bytes, not characters: 32 characters can take up to 96 bytes in UTF-8.
  // utf8_cut() supplies the length to keep, with one byte held back from kTitleBytes.
  out.title.resize(utf8_cut(out.title, kTitleBytes - 1));
  tag_font_data font{};
  ops().get_font(rhv_edit, font);
  std::string spec;
  format_font_spec(&font, spec);
  std::u16string message;
  ops().get_message_text(rhv_edit, message, kEditorChars + 1);
  // The font description is put in front of the message and travels in the same string. It
  // therefore uses up part of kTextBytes, and a long message is shortened at its end, never in the
  // font part as long as that fits.
  out.text = spec + QString::fromStdU16String(message).toStdString();
  out.text.resize(utf8_cut(out.text, kTextBytes - 1));
  out.time = time_text;
  return true;
}

// Packs the notice in a fixed field order: six 32-bit values, five 16-bit values and three
// strings, so 34 bytes precede the title. Reordering or resizing a put changes the format of the
// packet.
std::vector<uint8_t> Tfrm_systemmsgform::build_payload(const tag_notice_choice& c, uint32_t own, uint32_t status) {
  std::vector<uint8_t> buffer(kPayloadLimit, 0);
  TMemPut put(buffer.data(), static_cast<uint32_t>(buffer.size()));
  put.put_u32(kMsgNotice);
  put.put_u32(0);
  put.put_u32(own);
  put.put_u32(0);
  put.put_u32(status);
  put.put_u32(own);
  put.put_u16(c.kind);
  put.put_u16(c.seconds);
  put.put_u16(c.position);
  put.put_u16(c.width);
  put.put_u16(c.height);
  put.put_string(c.title);
  put.put_string(c.text);
  put.put_string(c.time);
  // An empty result means the fields did not fit into kPayloadLimit; but_sendmsgClick() then
  // neither sends nor stores. Otherwise the buffer is trimmed to the bytes really written.
  if (put.failed()) return {};
  buffer.resize(put.length());
  return buffer;
}

// The local record has one text field, so title and text are joined with "|||". The title and
// separator count towards kTextBytes, so the end of a full-length text is cut a little earlier
// here than in the packet.
std::string Tfrm_systemmsgform::local_copy_text(const tag_notice_choice& c) {
  std::string text = c.title + "|||" + c.text;
  text.resize(utf8_cut(text, kTextBytes - 1));
  return text;
}

Tfrm_showsystemmsgform* Tfrm_systemmsgform::last_preview() const {
  return static_cast<Tfrm_showsystemmsgform*>(preview_.data());
}

// Goes through the same checks and the same cutting as sending, but needs no recipients.
void Tfrm_systemmsgform::but_previewClick(TObject*) {
  if (!validate()) return;
  tag_notice_choice c;
  if (!make_choice(c, local_time_text())) return;
  auto* form = create_form<Tfrm_showsystemmsgform>();
  preview_ = form;
  // The size and position are set before get_position() is asked, and the window is moved before
  // it is shown, so it appears in its place at once.
  form->set_placement(c.width, c.height, c.position);
  form->move(form->get_position());
  form->show();
  // Converted back from the already cut UTF-8, so the preview shows the shortened texts that would
  // be sent, not the raw contents of the fields.
  const std::u16string title = QString::fromStdString(c.title).toStdU16String();
  const std::u16string time = QString::fromStdString(c.time).toStdU16String();
  const std::u16string body = QString::fromStdString(c.text).toStdU16String();
  if (c.kind == 2)
    form->show_web_notice(kPreviewSeconds, title, time, body);
  else
    form->show_text_notice(kPreviewSeconds, title, time, body);
  form->shake();
}

// Recipients are collected before the notice is put together, so an empty selection ends with a
// message and nothing built. The packet goes out first and the local copy is stored after it.
void Tfrm_systemmsgform::but_sendmsgClick(TObject*) {
  if (!validate()) return;
  const std::vector<uint32_t> list = recipients();
  if (list.empty()) {
    show_box("systemmsg_msgbox4", MB_ICONINFORMATION);
    return;
  }
  tag_notice_choice c;
  if (!make_choice(c, local_time_text())) return;
  const uint32_t me = own_uid();
  const uint32_t status = g_run_base != nullptr ? g_run_base->get_my_status() : 0;
  const std::vector<uint8_t> payload = build_payload(c, me, status);
  if (payload.empty()) return;
  // When send_payload is set it takes the place of the transceiver and receives the finished bytes
  // and the uid list; store_copy does the same for the database below.
  if (send_payload) {
    send_payload(payload, list);
  } else if (g_message_transceiver != nullptr) {
    g_message_transceiver->send_message_packet(payload.data(), static_cast<uint32_t>(payload.size()), kMsgNotice, 0, me,
                                               0, "", std::string_view(), &list, static_cast<uintptr_t>(Handle()));
  }
  if (store_copy) {
    store_copy(c);
  } else if (g_dbx_imdb != nullptr && g_dbx_imdb->is_open()) {
    tag_db_message rec;
    // Zeroing the record gives the fields not set here a defined value and provides the
    // terminators for the two texts, each of which is copied with at least one byte to spare.
    std::memset(&rec, 0, sizeof rec);
    rec.sendcid = c.kind;
    rec.sendid = me;
    rec.recvid = 0;
    rec.type = kMsgNotice;
    rec.showed = 1;
    std::strncpy(rec.time, c.time.c_str(), sizeof rec.time - 1);
    const std::string text = local_copy_text(c);
    std::memcpy(rec.message, text.data(), std::min(text.size(), sizeof rec.message - 1));
    g_dbx_imdb->insert(&rec, kPartMessages);
  }
  show_box("systemmsg_msgbox5", MB_ICONINFORMATION);
}

void Tfrm_systemmsgform::but_closeClick(TObject*) { Close(); }

// Unregisters and clears the global pointer right away, so a new composer can be opened before
// this one is actually freed by caFree.
void Tfrm_systemmsgform::FormClose(TObject*, TCloseAction& Action) {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindNoticeComposer, this);
  clear_tree();
  if (g_systemmsgform == this) g_systemmsgform = nullptr;
  Action = caFree;
}

bool Tfrm_systemmsgform::hit_test_client(int x, int y) {
  const QPoint p(x, y);
  if (lbl_online->geometry().contains(p) || lbl_selectall->geometry().contains(p)) return true;
  // Besides the two links, the strip over the editor counts as client area. It begins under
  // lbl_msgtxt, at 92 + 18 = 110 below the title bar, and ends 23 pixels lower, across the
  // editor's width, which is where the toolbar lies.
  const int band_top = lbl_msgtxt->y() + lbl_msgtxt->height();
  return x >= rhv_edit->x() && x <= rhv_edit->x() + rhv_edit->width() && y >= band_top && y <= band_top + 23;
}

void Tfrm_systemmsgform::WndProc(TMessage& Message) {
  // Messages handled completely here return; a language change and everything unknown go on to the
  // base class.
  switch (Message.Msg) {
    case KVM_EMOTICON_CHOSEN: {
      const int n = static_cast<int>(Message.WParam);
      ops().insert_picture(rhv_edit, default_emoticon_file(install_folder(), n), static_cast<uint32_t>(n));
      rhv_edit->setFocus();
      return;
    }
    case KVM_SIGNED_IN_NOTICE:
      fill_tree();
      return;
    case KVM_USER_REMOVED:
      // A user deleted from the directory: every row of his (one per department) goes.
      drop_user(KVM_USER_REMOVED.wparam(Message));
      return;
    case KVM_TOOLBAR_CLICK:
      // Button 0 opens the font choice and button 1 the emoticon picker, placed by the button's
      // rectangle. The picker answers later with KVM_EMOTICON_CHOSEN. Other buttons do nothing.
      if (Message.WParam == 0) {
        ops().choose_and_set_font(rhv_edit);
      } else if (Message.WParam == 1) {
        const TButtonRect r = toolbar->get_button_rect(1);
        auto* picker = create_form<Tfrm_emotionsform>(this, Handle(), false, r.left, r.top, r.width, r.height);
        picker->Show();
        picker->activateWindow();
      }
      return;
    case KVM_BROADCAST_UPLOADED: {
      // A notice too large for one packet went as a broadcast package: once its upload ended
      // the package is done with.
      const tag_http_task* task = KVM_BROADCAST_UPLOADED.wparam(Message);
      if (task != nullptr && task->kind == kHttpPackageUpload21 && g_broadcast != nullptr) {
        // remote_name is a fixed array, so the name is cut at its first zero. If there is none,
        // find() returns npos and the whole array is taken, without reading beyond it.
        const std::u16string_view name(task->remote_name, std::size(task->remote_name));
        g_broadcast->remove_package_by_file(utf16_to_utf8(name.substr(0, name.find(u'\0'))));
      }
      return;
    }
    case KVM_LANGUAGE_CHANGED:
      load_texts();
      break;
    default:
      break;
  }
  TFormSkinParent::WndProc(Message);
}

// Creates the composer or brings the existing one forward. A draft in an open composer survives,
// but its ticks are replaced by those for `did`.
Tfrm_systemmsgform* show_notice_composer(uint32_t did) {
  if (g_systemmsgform == nullptr) g_systemmsgform = create_form<Tfrm_systemmsgform>();
  // Taken out of the minimised state before it is shown and raised, with the other window state
  // bits kept.
  g_systemmsgform->setWindowState(g_systemmsgform->windowState() & ~Qt::WindowMinimized);
  g_systemmsgform->Show();
  g_systemmsgform->raise();
  g_systemmsgform->activateWindow();
  g_systemmsgform->check_department(did, true);
  return g_systemmsgform;
}

}  // namespace kv
