/*
 * Builds a bar of four buttons over a caption box, turns clicks into messages to one window and
 * shows the page position it is given. A click leaves the stored page alone; set_page stores a new
 * one, rewrites the caption, enables the buttons that apply and requests a repaint. Final button
 * positions come from layout_buttons, which construction does not run.
 */
#include "client/skin/paging_bar.h"

#include "client/foundation/langres.h"
#include "client/foundation/text_format.h"
#include "client/skin/skinres.h"
#include "platform/text_cut.h"

namespace kv {

namespace {

constexpr const char* kButtonNames[4] = {"but_home", "but_prev", "but_next", "but_last"};
constexpr const char* kButtonTexts[4] = {"pageturning_but_home", "pageturning_but_prev", "pageturning_but_next",
                                         "pageturning_but_last"};
constexpr UINT kButtonMessages[4] = {KVM_PAGE_FIRST, KVM_PAGE_PREVIOUS, KVM_PAGE_NEXT, KVM_PAGE_LAST};
constexpr TColor kHot = 0x008000;     // green
constexpr TColor kNormal = 0xFF0000;  // blue
constexpr TColor kCaptionColor = 0xFF0000;

}  // namespace

Tgui_pageturning_control::Tgui_pageturning_control(QWidget* owner, HWND notify_window)
    : TPanel(owner), notify_(notify_window) {
  setFrameShape(QFrame::NoFrame);
  init_control();
}

void Tgui_pageturning_control::init_control() {
  caption_.clear();
  page_ = 0;
  count_ = 0;
  background_ = new TkvPaintBox(this);
  background_->setObjectName(QStringLiteral("pbx_pageturning"));
  background_->Align = alClient;
  background_->OnPaint = [this](TObject* s) { paint_caption(s); };
  HDC skin = g_skinres != nullptr ? g_skinres->get_image_dc(std::string_view("image_pageturning")) : nullptr;
  for (int i = 0; i < 4; ++i) {
    auto* b = new Tgui_toolbar_button(this, false, notify_);
    b->setObjectName(QString::fromUtf8(kButtonNames[i]));
    b->OnClick = [this](TObject* s) { button_click(s); };
    // The Tag is the index into buttons_ and, on a click, into kButtonMessages, so the name, text
    // and message tables must keep the same order.
    b->Tag = i;
    b->set_colors(kHot, kNormal);
    b->set_size(kButtonWidth, kButtonHeight);
    b->set_skin(skin);
    b->layout(1 + 17 * i, 50);
    b->icon_x = 4;
    b->Caption = QString::fromStdU16String(get_text_or_empty(kButtonTexts[i]));
    buttons_[i] = b;
  }
  align_children(this);
}

void Tgui_pageturning_control::set_page(int page, int count) {
  std::u16string text = format_text(get_text_or_empty("pageturning_caption"), {page, count});
  // The caption's buffer holds 127 characters; a longer text is cut, never half a pair.
  text.resize(utf16_cut(text, kCaptionCapacity - 1));
  caption_ = QString::fromStdU16String(text);
  page_ = page;
  count_ = count;

  for (Tgui_toolbar_button* b : buttons_) b->Enabled = true;
  // Turns everything off for no pages and for page 1 of 1. Page 3 of 3 passes this test and is
  // handled below, where only the last two buttons go off; page 2 of 3 keeps all four on.
  if (count == 0 || (page < 2 && page == count))
    for (Tgui_toolbar_button* b : buttons_) b->Enabled = false;
  if (count > 1) {
    if (page == 1) {
      buttons_[0]->Enabled = false;
      buttons_[1]->Enabled = false;
      buttons_[2]->Enabled = true;
      buttons_[3]->Enabled = true;
    } else if (page == count) {
      buttons_[0]->Enabled = true;
      buttons_[1]->Enabled = true;
      buttons_[2]->Enabled = false;
      buttons_[3]->Enabled = false;
    }
  }
  for (Tgui_toolbar_button* b : buttons_) b->update();
  background_->update();
}

void Tgui_pageturning_control::layout_buttons() {
  int left = width();
  for (int i = 3; i >= 0; --i) {
    // Each step takes 67 pixels: in a bar 400 wide the buttons start at 333, 266, 199 and 132,
    // from last to first.
    left -= kButtonWidth + 2;
    buttons_[i]->SetBounds(left, 2, kButtonWidth, kButtonHeight);
    // The background box fills the bar, so the buttons have to stay above it in the stacking
    // order.
    buttons_[i]->raise();
  }
}

void Tgui_pageturning_control::paint_caption(TObject*) {
  TCanvas* cv = background_->Canvas();
  cv->Brush->Style = bsClear;
  cv->Font->Color = kCaptionColor;
  // The four buttons take 4 * 67 = 268 pixels on the right; stopping at 275 leaves a gap of 7
  // before the first one, and longer text ends in an ellipsis.
  TRect r(5, 0, background_->width() - 275, background_->height());
  cv->DrawText(caption_, r, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
}

void Tgui_pageturning_control::button_click(TObject* Sender) {
  auto* b = dynamic_cast<Tgui_toolbar_button*>(Sender);
  if (b == nullptr || b->Tag < 0 || b->Tag > 3) return;
  SendMessage(notify_, kButtonMessages[b->Tag], 0, 0);
}

}  // namespace kv
