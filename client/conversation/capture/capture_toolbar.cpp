/*
 * Builds the capture window's buttons from one static table and keeps which of them are held down.
 * The constructor makes the buttons on their two panels and gives them their skin; captions and
 * positions come from the separate calls set_captions and arrange. Clicks go to the notify window,
 * which passes the tag back to toggle_tool, select_width or toggle_bold to change the latches.
 * Table, button array and Index share one order, so a change to one must be made in all three.
 */
#include "client/conversation/capture/capture_toolbar.h"

#include "client/conversation/chat/toolbars.h"
#include "client/foundation/langres.h"

namespace kv {

namespace {

struct ButtonLook {
  bool separator;
  int tag;
  int width, height;
  int icon_x, icon_y;
  const char* text;  // caption and hint key
  bool extended;     // on the extended bar
};

// Row i describes button i of Index, so the order is fixed: row 10 is kOk and carries tag 22.
// Separators have tag 0 and no text.
const ButtonLook kButtonLooks[Tgui_capture_toolbar::kCount] = {
    {false, 14, 26, 20, 1, 22, "captureform_but_rect", false},
    {false, 15, 26, 20, 18, 22, "captureform_but_yuan", false},
    {false, 16, 26, 20, 35, 22, "captureform_but_line", false},
    {false, 17, 26, 20, 52, 22, "captureform_but_brush", false},
    {false, 18, 26, 20, 69, 22, "captureform_but_text", false},
    {true, 0, 6, 20, 0, 0, nullptr, false},
    {false, 19, 26, 20, 86, 22, "captureform_but_undo", false},
    {false, 20, 26, 20, 103, 22, "captureform_but_save", false},
    {true, 0, 6, 20, 0, 0, nullptr, false},
    {false, 21, 26, 20, 120, 22, "captureform_but_cancel", false},
    {false, 22, 60, 20, 137, 22, "captureform_but_ok", false},
    {false, 23, 24, 24, 1, 26, nullptr, true},
    {false, 24, 24, 24, 18, 26, nullptr, true},
    {false, 25, 24, 24, 35, 26, nullptr, true},
    {false, 26, 24, 24, 52, 26, "captureform_but_bold", true},
};

// Any name other than "image_captoolbar" selects the extended bar's picture. The result is null
// until the shared resources exist.
HDC picture(const char* name) {
  if (g_messagefrm_initres == nullptr) return nullptr;
  HDC own = std::string_view(name) == "image_captoolbar" ? g_messagefrm_initres->image_captoolbar
                                                         : g_messagefrm_initres->image_captoolbarex;
  return own != nullptr ? own : g_messagefrm_initres->image_toolbarbut;
}

// Looks in the shared resources first and then in the language table; an empty result means
// neither has the key, or that the button has no text.
QString text_of(const char* key) {
  if (key == nullptr) return {};
  if (g_messagefrm_initres != nullptr) {
    const QString t = g_messagefrm_initres->qtext(key);
    if (!t.isEmpty()) return t;
  }
  const char16_t* t = g_langres != nullptr ? g_langres->get_text(std::string_view(key)) : nullptr;
  return t != nullptr ? QString::fromUtf16(t) : QString();
}

}  // namespace

Tgui_capture_toolbar::Tgui_capture_toolbar(HWND notify, QWidget* main_panel, QWidget* extended_panel) {
  for (int i = 0; i < kCount; ++i) {
    const ButtonLook& s = kButtonLooks[i];
    auto* b = new Tgui_toolbar_button(s.extended ? extended_panel : main_panel, s.separator, notify);
    b->Tag = s.tag;
    b->set_colors(0xFF0000, 0);
    b->set_size(s.width, s.height);
    b->set_show_caption(i == kOk);
    b->layout(s.icon_x, s.icon_y);
    buttons_[i] = b;
  }
  // The brush button exists only to keep indexes and tags in step. arrange gives it no place and
  // set_visible keeps it hidden.
  buttons_[kBrush]->Hide();
  set_skin();
}

Tgui_capture_toolbar::~Tgui_capture_toolbar() {
  // The panels are the buttons' parents and would delete them too, so the tool bar has to be
  // destroyed while the panels still live.
  for (Tgui_toolbar_button* b : buttons_) delete b;
}

void Tgui_capture_toolbar::set_skin() {
  for (int i = 0; i < kCount; ++i)
    buttons_[i]->set_skin(picture(kButtonLooks[i].extended ? "image_captoolbarex" : "image_captoolbar"));
}

void Tgui_capture_toolbar::set_captions() {
  for (int i = 0; i < kCount; ++i) {
    const QString text = text_of(kButtonLooks[i].text);
    // Without a text the button keeps the caption and hint it had.
    if (text.isEmpty()) continue;
    if (i == kOk) buttons_[i]->Caption = text;
    buttons_[i]->Hint = text;
    buttons_[i]->layout(kButtonLooks[i].icon_x, kButtonLooks[i].icon_y);
  }
}

void Tgui_capture_toolbar::arrange(int x, int y) {
  for (int i = 0; i < kCount; ++i) buttons_[i]->set_show_caption(i == kOk);
  int left = x + 2;
  for (int i : {kRect, kEllipse, kArrow, kText, kSep1, kUndo, kSave, kSep2, kCancel, kOk}) {
    Tgui_toolbar_button* b = buttons_[i];
    b->Left = left;
    b->Top = y;
    left += b->width() + 1;
  }
  // Counts the 2 px lead and the 1 px gap after ok: with the table's widths 2 + 254 + 10 = 266.
  main_width_ = left - x;
  int wx = 7;
  for (int i : {kWidth2, kWidth5, kWidth8}) {
    buttons_[i]->Left = wx;
    buttons_[i]->Top = 7;
    wx += buttons_[i]->width() + 3;
  }
  // Bold takes the same spot as the first width button, so only one of the two groups can be shown
  // at a time.
  buttons_[kBold]->Left = 7;
  buttons_[kBold]->Top = 7;
}

void Tgui_capture_toolbar::set_visible(bool flag) {
  for (int i = kRect; i <= kOk; ++i) buttons_[i]->Visible = flag && i != kBrush;
}

void Tgui_capture_toolbar::set_down(int index, bool down) {
  Tgui_toolbar_button* b = buttons_[index];
  if (b->latched == down) return;
  b->latched = down;
  b->paint(down ? Tgui_toolbar_button::kPressed : Tgui_toolbar_button::kNormal);
}

bool Tgui_capture_toolbar::is_down(int index) const { return buttons_[index]->latched; }

void Tgui_capture_toolbar::clear_tools() {
  for (int i : {kRect, kEllipse, kArrow, kText}) set_down(i, false);
}

void Tgui_capture_toolbar::show_width_buttons(bool flag) {
  for (int i : {kWidth2, kWidth5, kWidth8}) buttons_[i]->Visible = flag;
}

void Tgui_capture_toolbar::show_bold(bool flag) { buttons_[kBold]->Visible = flag; }

bool Tgui_capture_toolbar::any_tool_down() const {
  return is_down(kRect) || is_down(kEllipse) || is_down(kArrow) || is_down(kText);
}

bool Tgui_capture_toolbar::toggle_tool(int tag) {
  if (tag < kTagRect || tag > kTagText) return false;
  const int index = tag - kTagRect;  // the tool buttons stand first, in Tag order
  // Read before the loop raises every tool; otherwise a second click could never release a held
  // button.
  const bool was = is_down(index);
  for (int i : {kRect, kEllipse, kArrow, kBrush, kText}) set_down(i, false);
  set_down(index, !was);
  return !was;
}

// Tag 25 gives kWidth2 + 2, which is kWidth8. Clicking the held width leaves none down, and other
// tags are ignored.
void Tgui_capture_toolbar::select_width(int tag) {
  if (tag < kTagWidth2 || tag > kTagWidth8) return;
  const int index = kWidth2 + (tag - kTagWidth2);
  const bool was = is_down(index);
  for (int i : {kWidth2, kWidth5, kWidth8}) set_down(i, false);
  set_down(index, !was);
}

bool Tgui_capture_toolbar::toggle_bold() {
  set_down(kBold, !is_down(kBold));
  return is_down(kBold);
}

bool Tgui_capture_toolbar::is_bold() const { return is_down(kBold); }

}  // namespace kv
