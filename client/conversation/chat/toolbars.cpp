/*
 * Builds the two rows of tool buttons from constant tables, fits them to the width they are given,
 * and draws a picture button with a face per mouse state. Texts and the tool bar picture come from
 * one global cache; while that is null, texts are empty and buttons get a null skin. Captions are
 * measured when a row is arranged, so arrange has to follow set_captions. The edit row's order and
 * gaps also depend on the window kind and on which buttons are hidden, so there arrange has to
 * follow set_visible and set_emoticon_visible too.
 */
#include "client/conversation/chat/toolbars.h"

#include <algorithm>
#include <vector>

#include "client/foundation/langres.h"
#include "client/skin/skinres.h"

namespace kv {

// The helpers below read this pointer on each call, so a replaced cache takes effect at a bar's
// next set_skin or set_captions.
Tfun_messagefrm_initres* g_messagefrm_initres = nullptr;

namespace {

// Only keys listed here are loaded; text() returns an empty string for any other. A new button's
// hint key must be added here as well as to its table.
constexpr const char* kTextKeys[] = {
    "messageform_title", "messageform_but_font", "messageform_but_emotion", "messageform_but_record",
    "messageform_but_capturescreen", "messageform_but_photo", "messageform_but_history",
    "messageform_but_reply", "messageform_but_flashscreen", "messageform_mmu_01", "messageform_mmu_02",
    "messageform_mmu_03", "messageform_send_but", "messageform_history_bute", "messageform_spb_down",
    "messageform_browsefile", "messageform_cancel_but", "messageform_subbut_record",
    "messageform_subbut_file", "messageform_subbut_paint", "messageform_subbut_message",
    "messageform_but_pen", "messageform_but_fill", "messageform_but_erase", "messageform_but_color",
    "messageform_but_pensize", "messageform_but_shape", "messageform_paintclearall",
    "messageform_recordtime"};

HDC skin_dc(const char* name) {
  return g_skinres != nullptr ? g_skinres->get_image_dc(std::string_view(name)) : nullptr;
}

HDC toolbar_skin() { return g_messagefrm_initres != nullptr ? g_messagefrm_initres->image_toolbarbut : nullptr; }

QString initres_text(std::string_view key) {
  return g_messagefrm_initres != nullptr ? g_messagefrm_initres->qtext(key) : QString();
}

// One button of a tool bar: what the tables of the two rows say of it.
struct ButtonSpec {
  bool separator;
  int tag;
  // The starting width. Separators and buttons without a caption keep it; arrange sets the width
  // of the captioned ones.
  int width;
  int icon_x, icon_y;
  bool arrow;
  const char* text;  // the hint key; null for a separator
  bool captioned;    // the text is the caption too
};

Tgui_toolbar_button* make_button(QWidget* owner, HWND notify, const ButtonSpec& s) {
  auto* b = new Tgui_toolbar_button(owner, s.separator, notify);
  b->Tag = s.tag;
  // Named after its text ("but_photo"), so a road test finds it as a user finds it by its look.
  if (s.text != nullptr) b->setObjectName(QString::fromLatin1(s.text).remove(QStringLiteral("messageform_")));
  b->set_colors(0xFF0000, 0);
  b->has_arrow = s.arrow;
  b->set_size(s.width, 20);
  b->set_show_caption(s.captioned);
  // Every sizing or caption change in this file ends with layout; keep that order when adding one.
  b->layout(s.icon_x, s.icon_y);
  return b;
}

// The width a captioned button needs for its icon, caption and arrow (0 without a caption): the
// row's own widths are kept unless the captions of the language in use need more and the row has
// room for that.
int caption_fit_width(Tgui_toolbar_button* b) {
  const QString caption = b->Caption.get();
  // Zero lets callers compare without a special case: the larger of it and the usual width is the
  // usual width, and it never counts as too long.
  if (caption.isEmpty()) return 0;
  TRect r(0, 0, 1000, b->height());
  // DT_CALCRECT only measures: it sets the rectangle to the text's size and draws nothing.
  b->Canvas()->DrawText(caption, r, DT_CALCRECT | DT_SINGLELINE);
  // Icon and margins take 32 pixels, so a text 40 pixels wide needs 72 even before an arrow is
  // added, too much for a 70-pixel button.
  return 5 + 16 + 5 + r.Width() + 6 + (b->has_arrow ? Tgui_toolbar_button::kArrowWidth : 0);
}

// The position is relative to the owner control, not to the screen.
TButtonRect rect_of(const Tgui_toolbar_button* b) {
  return TButtonRect{b->x(), b->y(), b->width(), b->height()};
}

// The order must match enum Index, because buttons_[i] is made from entry i. Tags are separate
// numbers: capture has index 5 but Tag 3, and separators share Tag 0 with the font button.
const ButtonSpec kEditSpecs[Tgui_messagefrm_toolbar_for_edit::kCount] = {
    {false, 0, 26, 1, 50, false, "messageform_but_font", false},
    {false, 1, 26, 18, 50, false, "messageform_but_emotion", false},
    {true, 0, 6, 0, 0, false, nullptr, false},
    {false, 2, 26, 1, 33, false, "messageform_but_record", false},
    {true, 0, 6, 0, 0, false, nullptr, false},
    {false, 3, 70, 35, 50, true, "messageform_but_capturescreen", true},
    {false, 4, 60, 52, 50, false, "messageform_but_photo", true},
    {false, 5, 70, 69, 50, true, "messageform_but_history", true},
    {true, 0, 4, 0, 0, false, nullptr, false},
    {false, 6, 70, 103, 67, true, "messageform_but_reply", true},
    {true, 0, 4, 0, 0, false, nullptr, false},
    {false, 7, 60, 86, 50, false, "messageform_but_flashscreen", true},
};

// The order must match the paint bar's enum Index; the Tag is the index plus 8. Every entry needs
// a text, since set_captions here does not check for null.
const ButtonSpec kPaintSpecs[Tgui_messagefrm_toolbar_for_paint::kCount] = {
    {false, 8, 60, 1, 67, false, "messageform_but_pen", true},
    {false, 9, 60, 18, 67, false, "messageform_but_fill", true},
    {false, 10, 68, 35, 67, true, "messageform_but_erase", true},
    {false, 11, 60, 52, 67, false, "messageform_but_color", true},
    {false, 12, 60, 69, 67, false, "messageform_but_pensize", true},
    {false, 13, 60, 86, 67, false, "messageform_but_shape", true},
};

}  // namespace

// ---- Tfun_messagefrm_initres ----------------------------------------------------------------

Tfun_messagefrm_initres::Tfun_messagefrm_initres() {
  for (const char* key : kTextKeys) texts_[key] = get_text_or_empty(key);
  load_pictures();
}

// This renews only the handles kept in the cache. Bars already built need a set_skin call
// afterwards to be given the new one.
void Tfun_messagefrm_initres::load_pictures() {
  image_messageform = skin_dc("image_messageform");
  image_checkbox = skin_dc("image_checkbox");
  image_toolbarbut = skin_dc("image_toolbarbut");
  image_captoolbar = skin_dc("image_captoolbar");
  image_captoolbarex = skin_dc("image_captoolbarex");
}

const std::u16string& Tfun_messagefrm_initres::text(std::string_view key) const {
  // A static empty string, so that a missing key can also be answered with a reference that stays
  // valid.
  static const std::u16string kEmpty;
  const auto it = texts_.find(key);
  return it == texts_.end() ? kEmpty : it->second;
}

// ---- the edit tool bar ----------------------------------------------------------------------

Tgui_messagefrm_toolbar_for_edit::Tgui_messagefrm_toolbar_for_edit(QWidget* owner, HWND notify) {
  for (int i = 0; i < kCount; ++i) buttons_[i] = make_button(owner, notify, kEditSpecs[i]);
  set_skin();
}

Tgui_messagefrm_toolbar_for_edit::~Tgui_messagefrm_toolbar_for_edit() {
  // The owner is the buttons' parent and deletes the children it still has, so the bar has to be
  // destroyed before its owner.
  for (Tgui_toolbar_button* b : buttons_) delete b;
}

void Tgui_messagefrm_toolbar_for_edit::set_skin() {
  for (Tgui_toolbar_button* b : buttons_) b->set_skin(toolbar_skin());
}

void Tgui_messagefrm_toolbar_for_edit::refresh_all() {
  for (Tgui_toolbar_button* b : buttons_) b->Repaint();
}

void Tgui_messagefrm_toolbar_for_edit::set_captions() {
  for (int i = 0; i < kCount; ++i) {
    const ButtonSpec& s = kEditSpecs[i];
    if (s.text == nullptr) continue;
    const QString text = initres_text(s.text);
    // Buttons that show only an icon get the text as a hint and no caption.
    if (s.captioned) buttons_[i]->Caption = text;
    buttons_[i]->Hint = text;
    buttons_[i]->layout(s.icon_x, s.icon_y);
  }
}

// Tries the roomiest sizes first and steps back: widened captions, then the usual widths, then
// icons in place of captions. place_all moves the buttons and also reports where the row ends, so
// each attempt is placed in order to be measured.
void Tgui_messagefrm_toolbar_for_edit::arrange(int width, int x, int y) {
  const bool captions = width >= kCaptionWidth;
  struct Size {
    int index, wide;
  } const sizes[] = {{kCapture, 70}, {kPicture, 60}, {kFlash, 60}, {kHistory, 90}, {kReply, 90}};
  auto size_all = [&](bool fit) {
    for (const Size& s : sizes) {
      Tgui_toolbar_button* b = buttons_[s.index];
      b->set_show_caption(captions);
      // Without captions all five become 40 wide. With fit set a button grows to its caption's
      // need but never drops below its usual width.
      const int w = !captions ? 40 : fit ? std::max(s.wide, caption_fit_width(b)) : s.wide;
      b->set_size(w, 20);
      b->layout(kEditSpecs[s.index].icon_x, kEditSpecs[s.index].icon_y);
    }
  };
  auto icon_only = [&](int index) {
    Tgui_toolbar_button* b = buttons_[index];
    b->set_show_caption(false);
    b->set_size(40, 20);
    b->layout(kEditSpecs[index].icon_x, kEditSpecs[index].icon_y);
  };
  // Captions that need more room widen their buttons while the whole row still fits.
  size_all(captions);
  // The row must end at least 2 pixels before x + width. Below the caption threshold there is
  // nothing left to drop, so the row is accepted at whatever length it has.
  if (place_all(x, y) <= x + width - 2 || !captions) return;
  size_all(false);
  if (place_all(x, y) > x + width - 2) {
    // Too narrow even at the usual sizes: no caption is cut. A caption its button would cut goes
    // first, then captions go one by one (flash screen, capture, picture, quick reply, history)
    // until the row fits; buttons without a caption keep their size.
    for (const Size& s : sizes)
      if (caption_fit_width(buttons_[s.index]) > s.wide) icon_only(s.index);
    // For example, a one-to-one row at x 0 whose captions all fit their buttons ends at 482. With
    // width 420 the limit is 418: flash brings it to 462, capture to 432, picture to 412, and
    // reply and history keep their captions.
    for (int index : {kFlash, kCapture, kPicture, kReply, kHistory}) {
      if (place_all(x, y) <= x + width - 2) break;
      // The hidden flash button is handled too, but its size doesn't change the row's length, so
      // the loop goes on to the next one.
      if (!buttons_[index]->Caption.get().isEmpty()) icon_only(index);
    }
  } else {
    // A caption its button's own width would cut shows no text: the button shows its icon alone,
    // and gets its caption back, widened, while the row keeps fitting.
    std::vector<int> cut;
    for (const Size& s : sizes) {
      if (caption_fit_width(buttons_[s.index]) <= s.wide) continue;
      icon_only(s.index);
      cut.push_back(s.index);
    }
    // The reverse of the order in which captions are given up, so history gets its caption back
    // first. Example: a multi-party row at x 0 with width 500, where history needs 120 and capture
    // 150. With both as icons it ends at 341; history brings it to 421 and stays, capture would
    // bring it to 531, past 498, and remains an icon.
    for (int index : {kHistory, kReply, kPicture, kCapture, kFlash}) {
      if (std::find(cut.begin(), cut.end(), index) == cut.end()) continue;
      Tgui_toolbar_button* b = buttons_[index];
      b->set_show_caption(true);
      b->set_size(caption_fit_width(b), 20);
      b->layout(kEditSpecs[index].icon_x, kEditSpecs[index].icon_y);
      if (place_all(x, y) > x + width - 2) icon_only(index);
    }
  }
  // Changing a button to its icon doesn't move its neighbours, so the row is placed once more at
  // the final sizes.
  place_all(x, y);
}

// Every placed button advances the position by its width plus one, hidden or not, so a hidden
// separator still leaves its gap. The returned end includes the pixel after the history button.
int Tgui_messagefrm_toolbar_for_edit::place_all(int x, int y) {
  int left = x + 2;
  auto place = [&](int index) {
    Tgui_toolbar_button* b = buttons_[index];
    b->Left = left;
    b->Top = y;
    left += b->width() + 1;
  };
  // The emoticon button is skipped when switched off, so the font button moves to the row's start.
  if (emoticon_visible_) place(kEmoticon);
  for (int index : {kFont, kSep1, kVoice, kSep2, kCapture, kPicture}) place(index);
  if (mode_ == kClub) {
    place(kSep3);
    place(kReply);
  } else {
    // Placed even when hidden, which moves the position on; the check below takes that step back.
    // isHidden reads the button's own flag, so it works before the window is on screen.
    place(kFlash);
    if (buttons_[kFlash]->isHidden()) {
      // The separator goes right of the picture when the flash-screen button is hidden.
      left = buttons_[kPicture]->x() + buttons_[kPicture]->width() + 1;
    }
    place(kSep3);
    place(kReply);
    place(kSep4);
  }
  place(kHistory);
  return left;
}

void Tgui_messagefrm_toolbar_for_edit::set_emoticon_visible(bool flag) {
  // Kept for later set_visible calls and for place_all. The other buttons close up or make room
  // only at the next arrange.
  emoticon_visible_ = flag;
  buttons_[kEmoticon]->Visible = flag;
}

void Tgui_messagefrm_toolbar_for_edit::set_visible(bool visible, int mode) {
  // Stored even when hiding, because place_all takes the row's order from it.
  mode_ = mode;
  // All buttons are set first and the kind's exceptions hidden afterwards, so changing from one
  // kind to another leaves nothing hidden from the previous one.
  for (int i = 0; i < kCount; ++i) buttons_[i]->Visible = visible;
  buttons_[kEmoticon]->Visible = visible && emoticon_visible_;
  if (!visible) return;
  if (mode == kClub || mode == kMultiParty) {
    buttons_[kSep3]->Visible = false;
    buttons_[kFlash]->Visible = false;
    // The club row places no second separator: shown, it would stand where another row left it.
    if (mode == kClub) buttons_[kSep4]->Visible = false;
  } else if (mode == kNotice) {
    for (int i = 0; i < kCount; ++i)
      if (i != kFont && i != kEmoticon) buttons_[i]->Visible = false;
  }
}

TButtonRect Tgui_messagefrm_toolbar_for_edit::get_button_rect(int tag) const {
  switch (tag) {
    case 1: return rect_of(buttons_[kEmoticon]);
    case 3: return rect_of(buttons_[kCapture]);
    case 5: return rect_of(buttons_[kHistory]);
    case 6: return rect_of(buttons_[kReply]);
    default: return {};
  }
}

void Tgui_messagefrm_toolbar_for_edit::disable_all() {
  for (Tgui_toolbar_button* b : buttons_)
    if (!b->separator()) b->Enabled = false;
}

// ---- the drawing tool bar -------------------------------------------------------------------

Tgui_messagefrm_toolbar_for_paint::Tgui_messagefrm_toolbar_for_paint(QWidget* owner, HWND notify) {
  for (int i = 0; i < kCount; ++i) {
    buttons_[i] = make_button(owner, notify, kPaintSpecs[i]);
    // The drawing row starts hidden, until set_visible(true).
    buttons_[i]->Visible = false;
  }
  set_skin();
}

Tgui_messagefrm_toolbar_for_paint::~Tgui_messagefrm_toolbar_for_paint() {
  for (Tgui_toolbar_button* b : buttons_) delete b;
}

void Tgui_messagefrm_toolbar_for_paint::set_skin() {
  for (Tgui_toolbar_button* b : buttons_) b->set_skin(toolbar_skin());
}

void Tgui_messagefrm_toolbar_for_paint::set_captions() {
  for (int i = 0; i < kCount; ++i) {
    const QString text = initres_text(kPaintSpecs[i].text);
    buttons_[i]->Caption = text;
    buttons_[i]->Hint = text;
    buttons_[i]->layout(kPaintSpecs[i].icon_x, kPaintSpecs[i].icon_y);
  }
}

void Tgui_messagefrm_toolbar_for_paint::arrange(int width, int x, int y) {
  const bool captions = width >= kCaptionWidth;
  // Captions that need more room widen their buttons while the whole row still fits.
  int widths[kCount];
  // Both totals count a one-pixel gap per button. The usual captioned row takes 5 x 61 + 69 = 374.
  int natural = 0, fitted_total = 0;
  for (int i = 0; i < kCount; ++i) {
    widths[i] = i == kEraser ? (captions ? 68 : 38) : (captions ? 60 : 30);
    natural += widths[i] + 1;
    fitted_total += (captions ? std::max(widths[i], caption_fit_width(buttons_[i])) : widths[i]) + 1;
  }
  // Widening is all or nothing here: either every button whose caption needs more gets it, or all
  // keep their usual widths. A fitted total of 400 needs a width of at least 404.
  if (captions && fitted_total > natural && fitted_total <= width - 4) {
    for (int i = 0; i < kCount; ++i) widths[i] = std::max(widths[i], caption_fit_width(buttons_[i]));
  }
  int left = x + 2;
  for (int i = 0; i < kCount; ++i) {
    Tgui_toolbar_button* b = buttons_[i];
    const int w = widths[i];
    b->set_show_caption(captions);
    b->set_size(w, 20);
    b->layout(kPaintSpecs[i].icon_x, kPaintSpecs[i].icon_y);
    b->Left = left;
    b->Top = y;
    left += w + 1;
  }
}

void Tgui_messagefrm_toolbar_for_paint::set_visible(bool flag) {
  for (Tgui_toolbar_button* b : buttons_) b->Visible = flag;
}

TButtonRect Tgui_messagefrm_toolbar_for_paint::get_button_rect(int tag) const {
  switch (tag) {
    case 10: return rect_of(buttons_[kEraser]);
    case 11: return rect_of(buttons_[kColor]);
    case 12: return rect_of(buttons_[kPenSize]);
    case 13: return rect_of(buttons_[kShape]);
    default: return {};
  }
}

void Tgui_messagefrm_toolbar_for_paint::set_down(int tag) {
  // Colour and pen size are not in this list, so their Tags match none of the four and raise them
  // all.
  for (int index : {kPen, kFill, kEraser, kShape}) {
    Tgui_toolbar_button* b = buttons_[index];
    // The flag is set before paint is called, so that the button is redrawn with it.
    b->latched = b->Tag == tag;
    b->paint(Tgui_toolbar_button::kNormal);
  }
}

// ---- the skinned picture button ----------------------------------------------------------------

Tgui_pbx_button::Tgui_pbx_button(QWidget* owner, bool hand_cursor) : TkvPaintBox(owner), hand_cursor_(hand_cursor) {
  Visible = true;
  // The mouse handlers below only store a state and ask for a repaint; the drawing happens here,
  // with the state current at that moment.
  OnPaint = [this](TObject*) { draw(state_); };
  OnMouseEnter = [this](TObject*) {
    if (hand_cursor_) setCursor(Qt::PointingHandCursor);
    paint(kHover);
  };
  OnMouseLeave = [this](TObject*) {
    if (hand_cursor_) unsetCursor();
    paint(kNormal);
  };
  OnMouseDown = [this](TObject*, TMouseButton, TShiftState, int, int) { paint(kPressed); };
  // Releasing returns to the normal face even with the pointer still over the button; the hover
  // face comes back at the next enter.
  OnMouseUp = [this](TObject*, TMouseButton, TShiftState, int, int) { paint(kNormal); };
}

void Tgui_pbx_button::set_skin(HDC skin, int face_x, int face_y) {
  skin_ = skin;
  face_x_ = face_x;
  face_y_ = face_y;
  update();
}

void Tgui_pbx_button::set_icon(int x, int y, int width, int height) {
  icon_x_ = x;
  icon_y_ = y;
  icon_w_ = width;
  icon_h_ = height;
  has_icon_ = true;
  update();
}

// Asks for no repaint, unlike the other setters here, so new colours show the next time the button
// is drawn.
void Tgui_pbx_button::set_colors(TColor normal, TColor hover) {
  normal_color_ = normal;
  hover_color_ = hover;
}

void Tgui_pbx_button::paint(int state) {
  state_ = state;
  update();
}

void Tgui_pbx_button::draw(int state) {
  TCanvas* cv = Canvas();
  const int w = Width, h = Height;
  const bool enabled = Enabled;
  // Changes only the local copy: a disabled button shows neither the hover nor the pressed face
  // and doesn't shift, while state_ keeps its value.
  if (!enabled) state = kNormal;
  if (skin_ != nullptr) {
    if (plain_face_) {
      // For a button 20 high with face_y_ 40, the hover face is read from y 60 and the pressed one
      // from y 80.
      BitBlt(cv, 0, 0, w, h, skin_, face_x_, face_y_ + state * h, SRCCOPY);
    } else {
      BitBlt(cv, 0, 0, 3, h, skin_, 0, state * h, SRCCOPY);
      // The slices lie at x 0, 3 and 13 of a face 16 pixels wide; face_x_ and face_y_ play no
      // part. For a button 50 wide the 10-pixel middle is stretched to 44. The button must be
      // wider than 6 pixels for a middle to exist.
      StretchBlt(cv, 3, 0, w - 6, h, skin_, 3, state * h, 10, h, SRCCOPY);
      BitBlt(cv, w - 3, 0, 3, h, skin_, 13, state * h, SRCCOPY);
    }
  }
  const int shift = state == kPressed ? 1 : 0;
  int text_left = 2;
  if (has_icon_ && skin_ != nullptr) {
    TransparentBlt(cv, 3 + shift, (h - icon_h_) / 2 + shift, icon_w_, icon_h_, skin_, icon_x_, icon_y_, icon_w_,
                   icon_h_, kIconKey);
    // A 16-pixel icon puts the caption at 24. Without an icon or without a skin it starts at 2.
    text_left = 3 + icon_w_ + 5;
  }
  const QString caption = Caption.get();
  if (caption.isEmpty()) return;
  // A clear brush keeps the text from painting a background box over the face.
  cv->Brush->Style = bsClear;
  cv->Font->Color = !enabled ? TColor(0x808080) : state == kNormal ? normal_color_ : hover_color_;
  TRect r(text_left + shift, 2 + shift, w - 2 + shift, h - 2 + shift);
  // A caption too long for the rectangle is shortened with an ellipsis.
  cv->DrawText(caption, r, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
}

}  // namespace kv
