// The chat window's presentation: texts, skin, caption and subtitle line, layout, the offline
// look of the input area, the advert side panel and the banners' places.
#include <QFile>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

#include "client/conversation/chat/chat_parts.h"
#include "client/conversation/chat/message_form.h"
#include "client/conversation/chat/skin_painter.h"
#include "client/conversation/chat/toolbars.h"
#include "client/foundation/dll_kvview.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/message_numbers.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/skin/ad_banners.h"
#include "client/skin/photoview.h"
#include "client/skin/skinres.h"
#include "platform/codepage.h"

namespace kv {

using namespace chat_form;

namespace {

// View text styles: 3 "MessageStyle" (messages without a font of their own), 5 "UrlLink".
constexpr size_t kLinkStyle = 5;
// The body starts 5 pixels under the 84-pixel caption bar. layout() takes 12 off the window's
// width, 6 for each side, and 130 off its height, so the body ends 41 pixels above the bottom
// edge, which leaves room for the button row.
constexpr int kBodyLeft = 6, kBodyTop = 89;
// Height of the strip at the top of the talk area. The background painter and the page rectangle
// in layout() both use it, so the pages begin exactly where the painted strip ends.
constexpr int kTalkStrip = 25;
constexpr int kTopButtonsY = 49;  // below the subtitle line, inside the 84-pixel caption bar
// A top button ends at 49 + 32 = 81, still inside the caption bar; a taller one would reach into
// the body.
constexpr int kButtonHeight = 26, kTopButtonHeight = 32;
// Placed at y 40, the picture ends at 82, also inside the caption bar.
constexpr int kImageBannerWidth = 142, kImageBannerHeight = 42;

// The flag selects the lookup, text_of or lang_text; the key goes through unchanged.
void set_caption(TMenuItem* item, std::string_view key, bool cached) {
  item->Caption = cached ? text_of(key) : lang_text(key);
}

// A flat button's width for its caption, at least `minimum`.
int caption_width(QWidget* button, int minimum) {
  // The cast is unchecked, so callers must pass a QPushButton or a class derived from it. The 18
  // pixels are the padding of both sides together: a 40-pixel text with a minimum of 70 gives 70,
  // a 60-pixel text gives 78.
  const auto* b = static_cast<QPushButton*>(button);
  return std::max(minimum, button->fontMetrics().horizontalAdvance(b->text()) + 18);
}

}  // namespace

// ---- texts ------------------------------------------------------------------------------------------

void Tfrm_messageform::apply_texts() {
  // The font is set before the texts because layout(), at the end, measures captions with the font
  // then in force. Without language resources the form keeps the font it has.
  if (g_langres != nullptr) {
    Font.Name = QString::fromStdU16String(g_langres->font_name);
    Font.Size = g_langres->font_size;
    Font.Height = 0;
    setFont(Font.to_qfont());
  }
  set_caption(mmu_type01, "messageform_mmu_01", true);
  set_caption(mmu_type02, "messageform_mmu_02", true);
  set_caption(mmu_minform, "messageform_mmu_03", true);
  but_sendmsg->setText(text_of("messageform_send_but"));
  but_close->setText(text_of("messageform_cancel_but"));
  but_sendoption->setText(text_of("messageform_spb_down"));
  but_sendgroupfile->setText(text_of("messageform_browsefile"));
  pbx_subbut_record->Caption = text_of("messageform_subbut_record");
  pbx_subbut_file->Caption = text_of("messageform_subbut_file");
  pbx_subbut_paint->Caption = text_of("messageform_subbut_paint");
  pbx_subbut_message->Caption = text_of("messageform_subbut_message");
  set_caption(mmu_paintclearall, "messageform_paintclearall", true);
  TMenuItem* history[6] = {mmu_his_today,       mmu_his_yestoday, mmu_his_last15,
                           mmu_his_custom_last, mmu_hisclear,     mmu_viewhistory};
  // The keys count from 1 and follow the array's order: mmu_his_today takes messageform_his_menu1
  // and mmu_viewhistory takes messageform_his_menu6. Reordering the array would swap captions.
  for (int i = 0; i < 6; ++i) set_caption(history[i], "messageform_his_menu" + std::to_string(i + 1), false);
  tbt_club->setText(lang_text("messageform_tbut1"));
  tbt_sendfile->setText(lang_text("messageform_tbut2"));
  tbt_messagegroup->setText(lang_text("messageform_tbut3"));
  set_caption(mmu_sendmsgx, "mainform_main_menu_f1", false);
  set_caption(mmu_sendfilesx, "mainform_main_menu_f2", false);
  set_caption(mmu_viewinfox, "mainform_main_menu_f4", false);
  set_caption(mmu_viewtalkhisx, "mainform_main_menu_f5", false);
  set_caption(mmu_viewinformation, "messageform_mmu_viewinformation", false);
  set_caption(mmu_adduser, "messageform_mmu_adduser", false);
  set_caption(mmu_deluser, "messageform_mmu_deluser", false);
  set_caption(mmu_disbandclub, "messageform_mmu_disbandclub", false);
  set_caption(mmu_exitclub, "messageform_mmu_exitclub", false);
  lbl_filesremark->Caption = lang_text("messageform_lbl_filesremark");
  ckb_shownotify->setText(lang_text("messageform_ckb_shownotify"));
  ckb_onlyonline->setText(lang_text("messageform_ckb_onlyonline"));
  show_record_look();
  lbl_selecttype->Caption = lang_text("messageform_lbl_selecttype");
  set_caption(mmu_sendfile, "messageform_mmu_sendfile", false);
  set_caption(mmu_senddir, "messageform_mmu_senddir", false);
  set_caption(mmu_sendofflinefile, "messageform_mmu_sendofflinefile", false);
  set_caption(mmu_filesetting, "messageform_mmu_filesetting", false);
  set_caption(mmu_filehistory, "messageform_mmu_filehistory", false);
  set_caption(mmu_close1, "messageform_mmu_close", false);
  set_caption(mmu_ontop, "messageform_mmu_ontop", false);
  set_caption(mmu_hotkey, "messageform_mmu_hotkey", false);
  if (edit_toolbar) edit_toolbar->set_captions();
  if (paint_toolbar) paint_toolbar->set_captions();
  lbl_filesremark->adjustSize();
  // Button widths come from their captions, so the layout has to follow the last text change.
  layout();
}

void Tfrm_messageform::apply_fonts() {
  // Every text style of the view and the editor takes the form font's face and size, the view's
  // links ("UrlLink") two points larger; the editor then takes the user's input font, whose size
  // the view's messages ("MessageStyle") take too.
  const QFont form = font();
  // Qt reports a negative point size for a font that was set in pixels; the pixel size is then
  // converted at 96 dots per inch, so 12 pixels become 9 points.
  const double points = form.pointSizeF() > 0 ? form.pointSizeF() : form.pixelSize() * 72.0 / 96.0;
  for (Trvs_styles* styles : {&rhv_view->content.styles, &rhv_edit->content.styles}) {
    for (tag_text_style& style : styles->text) {
      style.format.setFontFamilies({form.family()});
      if (points > 0) style.format.setFontPointSize(points);
    }
  }
  std::vector<tag_text_style>& view_styles = rhv_view->content.styles.text;
  // The size check covers a style list with fewer than six entries. This has to follow the loop
  // above, which gives each style the plain form size.
  if (view_styles.size() > kLinkStyle && points > 0) view_styles[kLinkStyle].format.setFontPointSize(points + 2);
  rhv_view->setFont(form);
  rhv_edit->setFont(form);
  if (g_optiondata != nullptr) {
    tag_font_info f{};
    g_optiondata->load_font(f);
    Trhv_edit().set_font(rhv_edit, f);
    // A negative size is a height in pixels, a positive one is already in points: -16 becomes 12.
    // A size of 0 stays 0 and leaves the message style as the loop set it.
    const double input = f.size > 0 ? f.size : -f.size * 72.0 / 96.0;
    if (view_styles.size() > static_cast<size_t>(kPlainStyle) && input > 0)
      view_styles[kPlainStyle].format.setFontPointSize(input);
  }
}

// ---- skin -------------------------------------------------------------------------------------------

void Tfrm_messageform::set_button_glyph(TkvFlatButton* button, const char* image) {
  // With no skin, or no picture of that name, the button keeps the glyph it had.
  if (g_skinres == nullptr) return;
  if (const TBitmap* glyph = g_skinres->get_image(image)) button->SetGlyph(*glyph);
}

// Works without skin resources too, falling back to the built-in colours. The button heights set
// at the end are what layout() reads for its rows; this method does not call layout() itself, so
// positions follow at the next one.
void Tfrm_messageform::apply_skin() {
  set_title_height(kCaptionHeight);
  set_title_options(false, false);
  // Cleared first so that paint_subtitle() draws no state icon when there is no skin, instead of
  // using a picture from an earlier one.
  state_icons = nullptr;
  TColor background = RGB(236, 242, 250);
  TColor text_window = clWhite;
  if (g_skinres != nullptr) {
    frame_dc = g_skinres->get_image_dc(std::string_view("image_msgformbg"));
    button_dc = g_skinres->get_image_dc(std::string_view("image_formtitlebut"));
    state_icons = g_skinres->get_image_dc(std::string_view("image_stateicon"));
    background = g_skinres->get_color(std::string_view("color_messageformbg"));
    text_window = g_skinres->get_color(std::string_view("color_textwindow"));
    const TBitmap* face = g_skinres->get_image("image_butimage");
    const TBitmap* left = g_skinres->get_image("image_butimagel");
    const TBitmap* right = g_skinres->get_image("image_butimager");
    const TBitmap* bar = g_skinres->get_image("image_msgtoolbarbut");
    // A skin without separate end pictures uses the common face for the send button and its option
    // button. The null checks stay necessary because the face can be missing as well.
    if (left == nullptr) left = face;
    if (right == nullptr) right = face;
    if (left != nullptr) but_sendmsg->SetBKBmp(*left);
    if (right != nullptr) but_sendoption->SetBKBmp(*right);
    if (face != nullptr) {
      but_close->SetBKBmp(*face);
      but_sendgroupfile->SetBKBmp(*face);
    }
    const TBitmap* top = bar != nullptr ? bar : face;
    if (top != nullptr)
      for (TkvFlatButton* b : {tbt_club, tbt_messagegroup, tbt_sendfile}) b->SetBKBmp(*top);
  }
  if (edit_toolbar) edit_toolbar->set_skin();
  if (paint_toolbar) paint_toolbar->set_skin();
  Color = background;
  pnl_workarea->Color = background;
  pnl_bg->Color = background;
  // A TColor keeps red in its lowest byte and blue in its third, the reverse of the style sheet's
  // #rrggbb, so the bytes are taken apart first: RGB(236, 242, 250) is 0xFAF2EC and comes out as
  // #ecf2fa.
  tvw_msgformlist->setStyleSheet(
      QStringLiteral("QTreeView { background: %1; } QTreeView::item { height: 24px; } "
                     "QTreeView::branch:selected, QTreeView::branch:hover { background: transparent; }")
          .arg(QColor(text_window & 0xFF, (text_window >> 8) & 0xFF, (text_window >> 16) & 0xFF).name()));
  set_button_glyph(tbt_club, "image_tb_club");
  set_button_glyph(tbt_messagegroup, "image_tb_group");
  set_button_glyph(tbt_sendfile, "image_tb_sendfile_down");
  but_close->Height = kButtonHeight;
  // The others copy the height the close button really has after the assignment, so the row stays
  // even if the widget adjusts the value.
  for (TkvFlatButton* b : {but_sendmsg, but_sendoption, but_sendgroupfile}) b->Height = but_close->height();
  tbt_sendfile->Height = kTopButtonHeight;
  for (TkvFlatButton* b : {tbt_club, tbt_messagegroup}) b->Height = tbt_sendfile->height();
  pbx_skinbg->Invalidate();
}

// ---- caption ----------------------------------------------------------------------------------------

void Tfrm_messageform::set_peer_title() {
  // Sets the caption of a one-to-one chat and nothing else; the caption is drawn by
  // on_skin_paint(), so a caller must have pbx_skinbg repainted, as update_title() does.
  if (kind != kUser) return;
  QString name, remark, dept;
  if (dir() != nullptr) {
    // The strings are copied out under the read lock because the record and its department belong
    // to the directory; after this block no pointer into it is used.
    Tread_guard g(dir()->lock);
    if (const tag_user_data* u = dir()->users.find_user(target_id)) {
      name = QString::fromStdU16String(u->name);
      remark = QString::fromStdU16String(u->remark);
      // The peer's main department is the default. title_dept replaces it only when the peer is a
      // member there, so a department the peer does not belong to never reaches the caption.
      uint32_t did = u->main_dept();
      for (const auto* m : u->memberships)
        if (title_dept != 0 && m != nullptr && m->did == title_dept) did = title_dept;
      if (const tag_dept_data* d = dir()->depts.find_dept(did)) dept = QString::fromStdU16String(d->name);
    }
  }
  // While the peer is typing, the caption carries the plain name and the typing text; remark and
  // department are left out until the flag is cleared and the title is set again.
  if (typing_visible) {
    Caption = QStringLiteral("%1 - %2").arg(name, text_of("messageform_inputing"));
    return;
  }
  // The remark replaces the name when the option is on and the remark is not empty. A name Anna in
  // department Sales gives "Anna ( Sales )", and without a department just "Anna".
  const bool use_remark = g_optiondata != nullptr && g_optiondata->read_bool("view", "display_remark", false);
  const QString shown = use_remark && !remark.isEmpty() ? remark : name;
  Caption = dept.isEmpty() ? shown : QStringLiteral("%1 ( %2 )").arg(shown, dept);
}

// Rebuilds the caption for the window's kind and then asks for a repaint, since the caption is
// painted text. A kind outside the three cases keeps its caption.
void Tfrm_messageform::update_title() {
  switch (kind) {
    case kUser:
      set_peer_title();
      break;
    case kClub: {
      QString name;
      if (dir() != nullptr) {
        Tread_guard g(dir()->lock);
        if (const tag_ui_clubdata* c = club()) name = QString::fromStdU16String(c->name);
      }
      Caption = name;
      break;
    }
    case kMulti:
      Caption = text_of("messageform_title2");
      break;
    default:
      break;
  }
  pbx_skinbg->Invalidate();
}

// Paints from back to front: caption bar and body, the frame line, the caption text, the subtitle
// and last the photo's frame. A fill moved further down would cover the text.
void Tfrm_messageform::on_skin_paint(TkvPaintBox* box) {
  if (box == nullptr) return;
  TCanvas* c = box->Canvas();
  // The caption bar is taller than the frame picture's: the window paints it and the body itself.
  if (QImage* image = c->image()) {
    QPainter p(image);
    QLinearGradient bar(0, 0, 0, kCaptionHeight);
    bar.setColorAt(0, QColor(52, 120, 196));
    bar.setColorAt(1, QColor(118, 172, 228));
    p.fillRect(QRect(0, 0, width(), kCaptionHeight), bar);
    const TColor bg = Color;
    p.fillRect(QRect(0, kCaptionHeight, width(), height() - kCaptionHeight),
               QColor(bg & 0xFF, (bg >> 8) & 0xFF, (bg >> 16) & 0xFF));
    p.setPen(QColor(52, 120, 196));
    // drawRect outlines one pixel beyond the given width and height, so both are reduced by one to
    // keep the right and bottom lines inside the picture.
    p.drawRect(QRect(0, 0, width() - 1, height() - 1));
  }
  if (kind == kUser || kind == kClub || kind == kMulti) {
    // The text starts at 82 beside a visible photo, otherwise at 10. Its right edge gains 28
    // pixels for each hidden window button: at width 600 with the photo shown and only the
    // minimise button hidden, it is 600 - 70 - 82 + 28 = 476.
    const int left = photo->isVisible() ? 82 : 10;
    int right = width() - 70 - left;
    if (!pbx_mini->isVisible()) right += 28;
    if (!pbx_max->isVisible()) right += 28;
    painted_caption_ = Caption;
    c->Font->Name = font().family();
    // pointSize() is -1 for a font set in pixels; 9 points stand in then.
    c->Font->Size = font().pointSize() > 0 ? font().pointSize() : 9;
    c->Font->Height = 0;
    c->Font->Style = fsBold;
    c->Font->Color = clWhite;
    c->Brush->Style = bsClear;
    // A one-to-one window has its caption higher, ending at 24, so that the subtitle fits from 25
    // on, above the top buttons at 49.
    TRect r(left, kind == kUser ? 6 : 10, right, kind == kUser ? 24 : 27);
    c->DrawText(Caption, r, DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
    c->Font->Style = 0;
  }
  paint_subtitle(box);
  if (kind == kUser && photo->isVisible()) photo->paint_frame(box, photo->pointer_inside(), photo_shape_option());
}

// Draws the line under the caption: the peer's own text and state icon in a one-to-one chat, the
// notice or else the name in a club. Other kinds have no text. It draws over what on_skin_paint()
// has just filled.
void Tfrm_messageform::paint_subtitle(TkvPaintBox* box) {
  TCanvas* c = box->Canvas();
  const bool user = kind == kUser;
  int x = user ? 82 : 10;
  const int top = user ? 25 : 26;
  // With the image banner on show the text ends at width - 145, one pixel before the banner's left
  // edge at width - 144.
  int right = width() - 5 - (image_banner_shows() ? 140 : 0);
  if (typing_visible && g_messagefrm_initres != nullptr && g_messagefrm_initres->image_messageform != nullptr) {
    // The mask with 3 keeps the frame number within 0 to 3, so a counter that just keeps rising
    // cycles through four pictures. The last argument is the colour left transparent.
    TransparentBlt(c, x, 29, 16, 14, g_messagefrm_initres->image_messageform, typing_frames[typing_frame & 3], 2, 16,
                   14, 0xC800C8);
  }
  QString text;
  // Stays -1 when the peer is not found; no icon is drawn then and the text is not moved for one.
  int state = -1;
  if (dir() != nullptr) {
    // The lock covers only the copying of state and text, not the drawing.
    Tread_guard g(dir()->lock);
    if (user) {
      if (const tag_user_data* u = peer()) {
        state = u->status;
        text = QString::fromStdU16String(u->show);
      }
    } else if (kind == kClub) {
      if (const tag_ui_clubdata* cl = club())
        text = QString::fromStdU16String(cl->notice.empty() ? cl->name : cl->notice);
    }
  }
  if (user && state >= 0) {
    // State 3 is shown as 4 to a user without permission 2. The check below draws states under 4,
    // so the icon disappears while its space in the line stays.
    if (state == 3 && !(dir() != nullptr && dir()->permission.has(2))) state = 4;
    const int icon_x = img_formicon->x() + img_formicon->width() + 3;
    // The skin's state strip holds one 11 x 11 icon per state, one below the other (as the own
    // status in the main window draws it); a 16-pixel cut would take what lies beside the strip.
    if (state_icons != nullptr && state < 4)
      TransparentBlt(c, icon_x, img_formicon->y() + 2, 11, 11, state_icons, 0, 11 * state, 11, 11, clFuchsia);
    // With the placeholder icon at x 79 and width 0, as layout() sets it, icon_x is 82 and the
    // text starts at 102.
    x = icon_x + 16 + 4;
  }
  if (typing_visible) x += 20;
  // Stored before the early return, so it is empty too when the line is.
  subtitle_ = text;
  if (text.isEmpty()) return;
  // A light text on the caption bar's blue: the skin's grey would not stand out there.
  const TColor colour = 0xFAEEE2;
  c->Font->Name = font().family();
  c->Font->Size = font().pointSize() > 0 ? font().pointSize() : 9;
  c->Font->Height = 0;
  c->Font->Style = 0;
  c->Font->Color = colour;
  c->Brush->Style = bsClear;
  TRect r(x, top, right, top + 20);
  c->DrawText(text, r, DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
}

// Tells whether a point lies on one of the controls placed over the painted window, such as the
// top buttons, banners or photo. A point on the painted caption alone gives false. Hidden controls
// do not count.
bool Tfrm_messageform::hit_test_client(int x, int y) {
  for (QWidget* w : std::initializer_list<QWidget*>{tbt_messagegroup, tbt_sendfile, tbt_club, lbl_selecttype})
    if (w->isVisible() && w->geometry().contains(x, y)) return true;
  // The banner tests also check that the banner object exists, so they must stand before the
  // access to its box or image.
  if (text_banner_shows() && ad_text_banner->box()->geometry().contains(x, y)) return true;
  if (image_banner_shows() && ad_image_banner->image()->geometry().contains(x, y)) return true;
  if (photo->isVisible() && photo->geometry().contains(x, y)) return true;
  return false;
}

// The request is posted to the owner window with the peer's number; this window does not open the
// information itself. Nothing happens when the peer is absent or there is no owner.
void Tfrm_messageform::on_title_click(TObject*) {
  if (kind != kUser || !peer_present_ || owner_window == 0) return;
  KVM_VIEW_INFORMATION.post(owner_window, target_id);
}

void Tfrm_messageform::on_icon_click(TObject*) {
  if (kind != kUser) return;
  // The icon is hidden with no width, but its position still anchors the menu: at 79, 27 and 16
  // high, the menu opens at 79, 48 in the window, converted to screen coordinates for Popup.
  const QPoint at = mapToGlobal(QPoint(img_formicon->x(), img_formicon->y() + img_formicon->height() + 5));
  ppm_photomenu->Popup(at.x(), at.y());
}

// ---- offline look -----------------------------------------------------------------------------------

void Tfrm_messageform::on_session_state() {
  // Online needs main phase 5 and no sign-out flag. A missing network object alone does not make
  // the window offline.
  const bool now_offline =
      g_run_base == nullptr || g_run_base->main_phase != 5 || (g_net != nullptr && g_net->signed_out.load() != 0);
  offline = now_offline;
  // may_send() reads the offline member, so that has to be assigned first.
  const bool input = may_send();
  // Greying a control that has the keyboard focus moves Qt's focus on to the next control: the
  // window remembers where it was, and where it went, to give it back below.
  const bool greying = !input && rhv_edit->isEnabled();
  QWidget* had = focusWidget();
  // Focus on any child of the drawing panel counts as focus on the input, because disabling the
  // panel disables its children as well.
  const bool had_input = had != nullptr && (had == rhv_edit || had == pnl_velpaint || pnl_velpaint->isAncestorOf(had));
  if (greying && had_input) focus_before_grey_ = had;
  rhv_edit->Enabled = input;
  rhv_edit->setReadOnly(!input);
  set_input_colour(rhv_edit, input ? clWhite : clBtnFace);
  // The drawing panel follows the connection alone, while the editor is also greyed when the peer
  // is absent.
  pnl_velpaint->Enabled = !offline;
  set_input_colour(pnl_velpaint, offline ? clBtnFace : clWhite);
  // Read after both controls have been disabled, when Qt has finished moving the focus.
  if (greying && had_input) focus_while_grey_ = focusWidget();
  // Example: the user types, the connection drops and Qt moves the focus to another control. On
  // return the editor gets it back, unless the user has meanwhile gone somewhere else.
  if (input && focus_before_grey_ != nullptr) {
    QWidget* back = focus_before_grey_;
    // Cleared before the check, so one greying leads to at most one attempt to return the focus.
    focus_before_grey_ = nullptr;
    // The focus returns only when the user left it where greying put it.
    if (focusWidget() == focus_while_grey_ && back->isEnabled() && back->isVisible()) back->setFocus();
    focus_while_grey_ = nullptr;
  }
  update_send_button();
  // The offline notice is painted into the talk background, so a change of state shows there only
  // after a repaint.
  pbx_drawtalkbg->Invalidate();
}

// An absent peer blocks sending in one-to-one chats only; clubs and multi-party windows depend on
// the connection alone.
bool Tfrm_messageform::may_send() const { return !offline && !(kind == kUser && !peer_present_); }

void Tfrm_messageform::paint_talk_background(TObject*) {
  if (g_draw_messageform == nullptr) return;
  // The string has to live through the paint call because the painter receives a bare pointer to
  // its characters. The pointer is set back to null before the string goes out of scope.
  const std::u16string notice = offline ? text_of("messageform_offlinetips").toStdU16String() : std::u16string();
  g_draw_messageform->set_notice_text(offline ? notice.c_str() : nullptr);
  g_draw_messageform->paint_talk_background(pbx_drawtalkbg, kTalkStrip, true, notice_right());
  g_draw_messageform->set_notice_text(nullptr);
}

// The notice at the talk area's foot ends 6 pixels before the leftmost page button on show.
int Tfrm_messageform::notice_right() const {
  // With no page button on show, the notice may run to 60 pixels before the right edge.
  int right = pbx_drawtalkbg->width() - 60;
  for (const TkvPaintBox* b : {pbx_subbut_message, pbx_subbut_paint, pbx_subbut_file, pbx_subbut_record})
    if (b != nullptr && b->isVisibleTo(this)) right = std::min(right, b->x() - 6);
  return std::max(0, right);
}

void Tfrm_messageform::paint_history_background(TObject*) {
  if (g_draw_messageform != nullptr) g_draw_messageform->paint_history_background(pbx_drawhistorybg);
}

void Tfrm_messageform::paint_right_background(TObject*) {
  TCanvas* c = pbx_rightbg->Canvas();
  c->Brush->Color = RGB(198, 214, 236);
  // FrameRect draws just the outline, in the brush's colour; the inside is not filled.
  c->FrameRect(TRect(0, 0, pbx_rightbg->width(), pbx_rightbg->height()));
}

// ---- layout -----------------------------------------------------------------------------------------

void Tfrm_messageform::place_side_panel(int width) {
  // The lower limit is applied here; layout() applies it again and adds the upper limit, which
  // depends on the window's present size.
  pbx_rightbg->Width = std::max(120, width);
  layout();
}

// Places everything from the outside inwards: body, side panel, work area, pages, buttons, then
// what lies on top. Later steps read back the sizes set by earlier ones, so the order matters. It
// returns early while the body panel or the editor does not exist yet.
void Tfrm_messageform::layout() {
  if (pnl_bg == nullptr || rhv_edit == nullptr) return;
  layout_caption();
  const int cw = width(), ch = height();
  // In a window of 600 x 500 the body is 588 x 370 and ends at y 459; the buttons start at 500 - 8
  // - 26 = 466. The limits at 0 keep a very small window from giving negative sizes.
  const int bw = std::max(0, cw - 12), bh = std::max(0, ch - 130);
  pnl_bg->SetBounds(kBodyLeft, kBodyTop, bw, bh);
  // isVisibleTo asks whether the panel would show together with the window, so the layout is
  // already right before the window itself is on screen.
  const bool side = pbx_rightbg->isVisibleTo(this);
  int ww = bw;
  if (side) {
    // The multi-party panel is never narrower than its online switch's text.
    const int least = kind == kMulti ? std::max(120, ckb_onlyonline->sizeHint().width() + 12) : 120;
    // The upper limit leaves the work area 200 pixels less the splitter: with a body of 588 a
    // panel of 450 is cut to 388. It is raised to at least the lower limit because std::clamp
    // requires its bounds in order.
    const int rw = std::clamp(pbx_rightbg->width(), least, std::max(least, bw - 200));
    ww = bw - rw - kSplitter;
    pbx_rightbg->SetBounds(ww + kSplitter, 0, rw, bh);
    spl_right->SetBounds(ww, 0, kSplitter, bh);
  }
  pnl_workarea->SetBounds(0, 0, std::max(0, ww), bh);

  // The work area: history above, talk area below (the multi-party window has no history).
  int th = kind == kMulti ? bh : std::clamp(pbx_drawtalkbg->height(), 45, std::max(45, bh - 60));
  if (kind == kMulti) {
    pbx_drawtalkbg->SetBounds(0, 0, ww, bh);
  } else {
    // The talk area's height is held between 45 and bh - 60. With a body of 370 it can reach 310,
    // so the history and the splitter keep at least 60 between them.
    pbx_drawhistorybg->SetBounds(0, 0, ww, std::max(0, bh - th - kSplitter));
    rhv_view->SetBounds(2, 2, std::max(0, ww - 4), std::max(0, bh - th - kSplitter - 4));
    spl_bottom->SetBounds(0, bh - th - kSplitter, ww, kSplitter);
    pbx_drawtalkbg->SetBounds(0, bh - th, ww, th);
  }
  const int tw = pbx_drawtalkbg->width(), tht = pbx_drawtalkbg->height();
  // Tool bars along the top of the talk area; the pages fill the rest above the bottom strip.
  if (edit_toolbar) {
    // A negative kind is passed on as 0.
    edit_toolbar->set_visible(page == kPageText, std::max(0, kind));
    edit_toolbar->arrange(tw - 2, 2, 2);
  }
  if (paint_toolbar) {
    paint_toolbar->set_visible(page == kPagePaint);
    paint_toolbar->arrange(tw - 2, 2, 2);
  }
  // All four pages share this one rectangle, and page decides which is visible. It is given in the
  // talk area's coordinates and recomputed from the size just set.
  const QRect inner(2, kTalkStrip, std::max(0, tw - 4), std::max(0, tht - kTalkStrip - Tgui_draw_messageform::kMargin));
  rhv_edit->setGeometry(inner);
  // While the window is closing, the editor stays hidden even on the text page.
  rhv_edit->setVisible(page == kPageText && !closing_);
  pnl_record->setGeometry(inner);
  pnl_record->setVisible(page == kPageVoice);
  pnl_accessories->setGeometry(inner);
  pnl_accessories->setVisible(page == kPageFile);
  pnl_velpaint->setGeometry(inner);
  pnl_velpaint->setVisible(page == kPagePaint);

  // The page buttons, right to left, each overlapping its right neighbour by one pixel.
  int x = tw - 8 - kSubButtonWidth;
  const int y = tht - 5 - kSubButtonHeight;
  for (TkvPaintBox* b : {pbx_subbut_message, pbx_subbut_paint, pbx_subbut_file, pbx_subbut_record}) {
    // The file button is passed over outside the multi-party window without using up a place, so
    // the record button moves next to the paint button.
    if (b == pbx_subbut_file && kind != kMulti) continue;
    b->SetBounds(x, y, kSubButtonWidth, kSubButtonHeight);
    b->raise();
    x -= kSubButtonWidth - 1;
  }

  // The buttons under the work area, right-aligned, 8 pixels above the bottom edge.
  const int by = ch - 8 - but_close->height();
  const int right = kBodyLeft + ww;
  const int ow = caption_width(but_sendoption, 18), sw = caption_width(but_sendmsg, 70),
            cwid = caption_width(but_close, 70);
  // The option button touches the send button so that the two look like one; 8 pixels separate
  // them from the close button. With right at 594 and widths 30, 70 and 70, send starts at 494 and
  // close at 416.
  but_sendoption->SetBounds(right - ow, by, ow, but_close->height());
  but_sendmsg->SetBounds(right - ow - sw, by, sw, but_close->height());
  but_close->SetBounds(right - ow - sw - 8 - cwid, by, cwid, but_close->height());

  // The side panel: member tree (with the online switch in the multi-party window) or advert.
  if (side) {
    const int pw = pbx_rightbg->width(), ph = pbx_rightbg->height();
    int tree_top = 1;
    // The switch ends at 24, so the tree starts at 26 to stay clear of it.
    if (kind == kMulti) {
      ckb_onlyonline->SetBounds(6, 4, pw - 12, 20);
      tree_top = 26;
    }
    tvw_msgformlist->SetBounds(1, tree_top, std::max(0, pw - 2), std::max(0, ph - tree_top - 1));
    // The advert view is created inside pnl_bg and not inside the side panel, so the panel's own
    // position has to be added.
    if (ad_view != nullptr)
      ad_view->set_bounds(pbx_rightbg->x() + 1, pbx_rightbg->y() + tree_top, std::max(0, pw - 2),
                          std::max(0, ph - tree_top - 1));
  }
  if (file_list) {
    if (kind == kMulti) {
      // The file list's bounds are in pnl_bg's coordinates, hence the mapping. The upper 60 pixels
      // of the file page stay free for its controls, and one pixel is left at the bottom.
      const QRect fp(pnl_accessories->mapTo(pnl_bg, QPoint(0, 0)), pnl_accessories->size());
      file_list->set_bounds(fp.x(), fp.y() + 60, fp.width(), std::max(0, fp.height() - 61));
      file_list->set_visible(file_list_shown && page == kPageFile);
    } else if (file_list_shown) {
      // Outside the multi-party window the file list covers the side panel, inside its one-pixel
      // frame.
      file_list->set_bounds(pbx_rightbg->x() + 1, pbx_rightbg->y() + 1, std::max(0, pbx_rightbg->width() - 2),
                            std::max(0, pbx_rightbg->height() - 2));
    }
    file_list->update_scroll();
  }
  if (page == kPageFile) layout_file_panel();

  // Banners.
  if (ad_text_banner) {
    // The banner ends 2 pixels before the close button: with that button at 416 it runs from 8 to
    // 414. The button therefore has to be placed first.
    ad_text_banner->set_bounds(8, ch - 31, std::max(0, but_close->x() - 10), 21);
    ad_text_banner->box()->raise();
  }
  if (ad_image_banner) {
    ad_image_banner->set_bounds(cw - 144, 40, kImageBannerWidth, kImageBannerHeight);
    ad_image_banner->image()->raise();
  }

  // The type label below is placed after the last top button, so the buttons need their positions
  // first.
  place_top_buttons();
  if (kind == kUser) {
    // The icon takes no space and is hidden, but its position is still used by paint_subtitle()
    // for the state icon and by on_icon_click() for the menu.
    img_formicon->SetBounds(79, 27, 0, 16);
    img_formicon->Hide();
  }
  // Right of the last top button, never under one.
  int select_x = 8;
  for (QWidget* b : std::initializer_list<QWidget*>{tbt_messagegroup, tbt_sendfile, tbt_club})
    if (b->isVisibleTo(this)) select_x = std::max(select_x, b->x() + b->width() + 10);
  lbl_selecttype->SetBounds(select_x, kTopButtonsY + 8, 200, 18);

  layout_voice_page();
}

// The bar (300 x 40) in the middle of the voice page, the mark left of it and the record button
// right of it. Where the page is narrower the bar moves left, and then gives up width, so the
// button (picture and caption) always stands whole inside the page.
void Tfrm_messageform::layout_voice_page() {
  const int pw = pnl_record->width();
  const int button = std::max(spb_record->width(), spb_record->sizeHint().width());
  // Room for the mark, the 10 pixels between it and the bar, and 4 pixels at the page's left edge.
  const int least_x = img_mic->width() + 14;
  // With a mark of 32 and a button of 90, a page of 700 gives the full 300-pixel bar at x 200, in
  // the middle. A page of 400 gives a bar of 246 at x 46; the button then runs from 302 to 392, 8
  // pixels short of the edge.
  const int bar = std::clamp(pw - least_x - 10 - button - 8, 0, 300);
  const int rx = std::max(least_x, std::min((pw - bar) / 2, pw - bar - 10 - button - 8));
  const int ry = (pnl_record->height() - 40) / 2;
  pbx_recordprogress->SetBounds(rx, ry, bar, 40);
  img_mic->SetBounds(rx - 10 - img_mic->width(), ry - 12, img_mic->width(), img_mic->height());
  spb_record->SetBounds(rx + bar + 10, ry - 2, button, spb_record->height());
}

// Sets the top buttons from left to right in an order that depends on the kind. One-to-one windows
// start at 78, beside the photo. Hidden buttons take no space, so the rest close up.
void Tfrm_messageform::place_top_buttons() {
  std::vector<TkvFlatButton*> order;
  int x = 8;
  bool gap = true;
  switch (kind) {
    case kUser:
      x = 78;
      order = {tbt_sendfile, tbt_club, tbt_messagegroup};
      break;
    case kClub:
      order = {tbt_club, tbt_messagegroup, tbt_sendfile};
      break;
    case kMulti:
      order = {tbt_messagegroup, tbt_sendfile};
      gap = false;
      break;
    default:
      return;
  }
  for (TkvFlatButton* b : order) {
    if (!b->isVisibleTo(this)) continue;
    // The caption, and the glyph before it with its spacing.
    const int glyph = b->GetGlyph().Width() / std::max(1, b->GetNumGlyphs());
    const int w = caption_width(b, 32) + (glyph > 0 ? glyph + b->Spacing : 0);
    b->SetBounds(x, kTopButtonsY, w, tbt_sendfile->height());
    b->raise();
    // Neighbours stand one pixel apart in one-to-one and club windows and touch in the multi-party
    // window.
    x += w + (gap ? 1 : 0);
  }
}

// ---- advert side panel and banners ------------------------------------------------------------------

bool Tfrm_messageform::has_chat_ad() const {
  // An advert needs both the switch and a non-empty address; a failed address lookup counts as
  // none.
  if (g_run_base == nullptr || !g_run_base->is_chat_ad_enabled()) return false;
  std::string url;
  return g_run_base->get_chat_ad_url(&url) && !url.empty();
}

void Tfrm_messageform::drop_ad_view() {
  // A view from create_kvview is given back through delete_kvview. The pointer is cleared because
  // layout() and open_chat_ad() take null to mean that there is no view.
  if (ad_view != nullptr) delete_kvview(ad_view);
  ad_view = nullptr;
}

void Tfrm_messageform::close_chat_ad() {
  drop_ad_view();
  // The refresh timer stops along with the view it serves.
  tmr_ad_refint->Enabled = false;
}

void Tfrm_messageform::show_chat_ad() {
  // The file list uses the same side panel and takes precedence, so the panel is left alone while
  // the list is shown.
  if (kind != kUser || file_list_shown) return;
  if (has_chat_ad()) {
    // The panel is shown before the view opens, because layout() places the advert only when the
    // panel is visible. A configured width of 0 keeps the present one, and layout() limits either.
    pbx_rightbg->Show();
    spl_right->Show();
    const int w = static_cast<int>(g_run_base->get_chat_ad_width());
    if (w > 0) pbx_rightbg->Width = w;
    open_chat_ad();
  } else {
    close_chat_ad();
    pbx_rightbg->Hide();
    spl_right->Hide();
  }
  layout();
}

bool Tfrm_messageform::open_chat_ad() {
  // The conditions are tested again here, so the method can also be called without show_chat_ad().
  // An existing view is reused and simply sent to the address again.
  if (kind != kUser || file_list_shown || !has_chat_ad()) return false;
  if (ad_view == nullptr) ad_view = create_kvview();
  if (ad_view == nullptr) return false;
  std::string url;
  g_run_base->get_chat_ad_url(&url);
  ad_view->initialise(pnl_bg, g_run_base->get_chat_ad_option(), nullptr);
  // Run after the view has its parent and before it is shown, so it appears in its final place.
  layout();
  ad_view->allow_context_menu(0);
  const std::u16string address = utf8_to_utf16(url);
  ad_view->navigate(address.c_str());
  ad_view->show(1);
  const uint32_t period = g_run_base->get_chat_ad_refresh();
  // The period is in seconds and the timer counts milliseconds: 30 becomes 30000. A period of 0
  // switches the refresh off.
  tmr_ad_refint->Interval = period * 1000;
  tmr_ad_refint->Enabled = period > 0;
  return true;
}

void Tfrm_messageform::create_ad_banners() {
  // The old banners are destroyed first, so the old and the new one never occupy the same slot
  // together; a plain assignment would build the new one before releasing the old.
  ad_text_banner.reset();
  ad_image_banner.reset();
  ad_text_banner = std::make_unique<Tad_gui_textlink>(this, kTextBannerSlot);
  ad_image_banner = std::make_unique<Tad_gui_imagelink>(this, kImageBannerSlot);
  // The picture starts hidden, so image_banner_shows() stays false until it is made visible.
  ad_image_banner->image()->Visible = false;
}

bool Tfrm_messageform::text_banner_shows() const {
  // isHidden() reflects the box's own setting, so the answer does not change just because the
  // whole window is not on screen.
  return ad_text_banner && ad_text_banner->current() != nullptr && !ad_text_banner->box()->isHidden();
}

bool Tfrm_messageform::image_banner_shows() const {
  // A closed banner counts as not shown even if it still has a current advert, which gives its
  // space back to the subtitle.
  return ad_image_banner && !ad_image_banner->closed() && ad_image_banner->current() != nullptr &&
         !ad_image_banner->image()->isHidden();
}

}  // namespace kv
