/*
 * Pops up a notice that stays on top, with a title, a time and either formatted text or a web
 * page, and that can close itself after some seconds. set_placement gives it its size and place,
 * and show_text_notice or show_web_notice fills it. Both use set_labels, which also starts the
 * closing timer, and both end in FormResize, which lays out the view in use. Two timers drive the
 * closing and the shaking. FormClose stops the shaking, releases the web view and has the form
 * freed.
 */
#include "client/people/sysmsg_form.h"

#include <QTextDocument>

#include "client/conversation/rich/font_spec.h"
#include "client/conversation/rich/rhv_view.h"
#include "client/foundation/dll_kvview.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"
#include "client/skin/edit_menu.h"
#include "client/skin/skinres.h"

namespace kv {

namespace {

// Parts a leading field from the content: a font description in a text notice, and a part that is
// skipped in a web notice.
constexpr std::u16string_view kSeparator = u"^|";
constexpr int kSelectedCapacity = 8192;
constexpr TColor kBorderColour = RGB(0x73, 0x96, 0xC8);

// The view operations (they keep no state; the client's own when it exists).
const Trhv_view& view_ops() {
  static const Trhv_view own;
  return g_rhv_view != nullptr ? *g_rhv_view : own;
}

}  // namespace

Tfrm_showsystemmsgform::Tfrm_showsystemmsgform(QWidget* owner) : TFormSkinParent(owner) {
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  img_icon = make<TImage>("img_icon");
  img_icon->SetBounds(12, 36, 0, 0);
  lbl_title = make<TLabel>("lbl_title");
  lbl_title->Transparent = true;
  QFont title_font(QStringLiteral("Tahoma"));
  title_font.setPixelSize(21);
  lbl_title->setFont(title_font);
  lbl_title->SetBounds(12, 34, 300, 26);
  lbl_time = make<TLabel>("lbl_time");
  lbl_time->Transparent = true;
  QFont time_font = lbl_time->font();
  time_font.setPointSize(10);
  lbl_time->setFont(time_font);
  pbx_border = make<TkvPaintBox>("pbx_border");
  pbx_border->SetTransparent(true);
  pbx_border->OnPaint = method(this, &Tfrm_showsystemmsgform::pbx_borderPaint);
  rhv_view = make<Tgui_richview>("rhv_view");
  rhv_view->notice_popup = true;
  rhv_view->setFrameShape(QFrame::NoFrame);
  rhv_view->document()->setDocumentMargin(3);
  // Without an edit menu the request is dropped and no menu appears.
  rhv_view->OnPopup = [](IRichTextControl* control, QPoint global) {
    if (g_editmenu != nullptr) g_editmenu->popup_for(control, global.x(), global.y());
  };
  // Kept before it is replaced, since view_key hands every key it does not handle to this one.
  saved_view_proc_ = rhv_view->WindowProc;
  rhv_view->WindowProc = [this](TMessage& m) { view_key(m); };
  tmr_closeform = make_component<TTimer>("tmr_closeform");
  tmr_closeform->Enabled = false;
  tmr_closeform->OnTimer = method(this, &Tfrm_showsystemmsgform::tmr_closeformTimer);
  tmr_shake_ = make_component<TTimer>("tmr_shake");
  tmr_shake_->Enabled = false;
  tmr_shake_->Interval = kShakeStepMs;
  tmr_shake_->OnTimer = [this](TObject*) { shake_step(); };
  if (g_skinres != nullptr) {
    frame_dc = g_skinres->get_image_dc(std::string_view("image_sysmsgform"));
    button_dc = g_skinres->get_image_dc(std::string_view("image_formtitlebut"));
  }
  set_title_height(kTitleHeight);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindNoticePopup, this, false);
}

Tfrm_showsystemmsgform::~Tfrm_showsystemmsgform() {
  delete_kvview(web_view);
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindNoticePopup, this);
}

void Tfrm_showsystemmsgform::FormCreate(TObject*) {
  large_caption = true;
  layout_caption();
  pbx_mini->Hide();
  pbx_max->Hide();
  set_sizeable(false);
  caption_color = 0;
}

// ---- placement ---------------------------------------------------------------------------------

QPoint Tfrm_showsystemmsgform::position_for(const RECT& work, int w, int h, int where) {
  const int l = work.left, t = work.top, r = work.right, b = work.bottom;
  const int centre_x = l + (r - l - w) / 2;
  const int centre_y = t + (b - t - h) / 2;
  const int right = r - w - kMargin;
  const int bottom = b - h - kMargin;
  switch (where) {
    case 1:
      return {l + kMargin, t + kMargin};
    case 2:
      return {centre_x, t + kMargin};
    case 3:
      return {right, t + kMargin};
    case 4:
      return {l + kMargin, centre_y};
    case 5:
      return {centre_x, centre_y};
    case 6:
      return {right, centre_y};
    case 7:
      return {l + kMargin, bottom};
    case 8:
      return {centre_x, bottom};
    default:
      return {right, bottom};
  }
}

void Tfrm_showsystemmsgform::set_placement(int width, int height, int where) {
  placement = where;
  // Place 0 covers the whole screen, ignores the given width and height, and leaves left_ and top_
  // as they were.
  if (where == 0) {
    const RECT screen = services().screen->screen_rect();
    resize(screen.right - screen.left, screen.bottom - screen.top);
  } else {
    // A size of zero or less becomes 50, so the window always has an area.
    if (width < 1) width = 50;
    if (height < 1) height = 50;
    resize(width, height);
    const QPoint at = position_for(services().screen->work_area(), width, height, where);
    left_ = at.x();
    top_ = at.y();
  }
  layout_caption();
  // Called directly so that the controls are laid out even if the size did not change.
  FormResize(this);
}

// ---- content -----------------------------------------------------------------------------------

void Tfrm_showsystemmsgform::set_labels(int seconds, const std::u16string& title, const std::u16string& time,
                                        bool bold) {
  // Zero or a negative number leaves the timer alone, so the notice does not close by itself. A
  // value of 5 gives an interval of 5000 milliseconds.
  if (seconds > 0) {
    tmr_closeform->Interval = static_cast<uint32_t>(seconds) * 1000;
    tmr_closeform->Enabled = true;
  }
  lbl_time->Caption = QString::fromStdU16String(time);
  // Fitted to its text now, because FormResize uses the label's width and height to align it.
  lbl_time->adjustSize();
  // The title is shown by lbl_title, so the form's own caption stays empty.
  Caption = QString();
  QFont f = lbl_title->font();
  f.setBold(bold);
  lbl_title->setFont(f);
  lbl_title->Caption = QString::fromStdU16String(title);
  lbl_title->adjustSize();
}

// Shows the body, which may start with a font description and the separator. Only the first
// separator counts, so later ones stay in the text. The caller's body must last for the call, as
// text is only a view into it.
void Tfrm_showsystemmsgform::show_text_notice(int seconds, const std::u16string& title, const std::u16string& time,
                                              const std::u16string& body) {
  set_labels(seconds, title, time, true);
  int style = 0;
  std::u16string_view text = body;
  const size_t sep = body.find(kSeparator);
  // A separator at kMaxFontSpec or beyond is taken as ordinary text, and the body is shown whole.
  // If one is found earlier but the font cannot be parsed, the prefix is still cut off and the
  // text uses style 0.
  if (sep != std::u16string::npos && sep < kMaxFontSpec) {
    tag_font_data font{};
    if (parse_font_spec_wide(std::u16string_view(body).substr(0, sep), font))
      style = view_ops().add_font_style(rhv_view, font);
    text = std::u16string_view(body).substr(sep + kSeparator.size());
  }
  view_ops().add_message_text(rhv_view, text, style, true, true);
  view_ops().scroll_to_end(rhv_view);
  FormResize(this);
}

// Returns what follows the first separator, or the whole field if there is none: "abc^|page" and
// "page" both give "page", and "abc^|" gives an empty string. Unlike the text notice, it sets no
// limit on the length of the part before it.
std::u16string Tfrm_showsystemmsgform::web_address(const std::u16string& field) {
  const size_t sep = field.find(kSeparator);
  return sep == std::u16string::npos ? field : field.substr(sep + kSeparator.size());
}

void Tfrm_showsystemmsgform::show_web_notice(int seconds, const std::u16string& title, const std::u16string& time,
                                             const std::u16string& field) {
  // Hidden before the layout, so FormResize leaves it out and the web view gets the area to
  // itself.
  rhv_view->Hide();
  web_view = create_kvview();
  if (web_view != nullptr) {
    web_view->initialise(this, 0, nullptr);
    web_view->allow_context_menu(0);
    set_labels(seconds, title, time, false);
    const std::u16string address = web_address(field);
    web_view->navigate(address.c_str());
  }
  FormResize(this);
}

void Tfrm_showsystemmsgform::FormResize(TObject*) {
  // A resize can arrive while the constructor is still making the controls, and then there is
  // nothing to lay out.
  if (pbx_border == nullptr) return;
  const int icon_width = img_icon->Picture.Width();
  lbl_title->Left = icon_width > 0 ? img_icon->Left + icon_width + 6 : img_icon->Left.get();
  // The border leaves 8 pixels at the left, right and bottom and starts at 68, below the title. A
  // form of 400 by 300 gets a border of 384 by 224 and inside it a view of 380 by 220. The limits
  // at 0 keep a tiny window from giving negative sizes.
  const int w = std::max(0, width() - 16), h = std::max(0, height() - 76);
  pbx_border->SetBounds(8, 68, w, h);
  const int inner_w = std::max(0, w - 4), inner_h = std::max(0, h - 4);
  if (web_view != nullptr) web_view->set_bounds(10, 70, inner_w, inner_h);
  // isVisibleTo asks whether the view itself was hidden, so the layout also works before the form
  // is on the screen, when isVisible would be false.
  if (rhv_view->isVisibleTo(this)) rhv_view->SetBounds(10, 70, inner_w, inner_h);
  // Lines the time up with the right edge of the view, its lower edge 5 pixels above it. With an
  // inner width of 380, a label of 90 by 16 lands at 300, 49.
  lbl_time->Left = 10 + inner_w - lbl_time->width();
  lbl_time->Top = 70 - 5 - lbl_time->height();
  layout_caption();
}

void Tfrm_showsystemmsgform::pbx_borderPaint(TObject*) {
  TCanvas* c = pbx_border->Canvas();
  c->Brush->Style = bsSolid;
  c->Brush->Color = kBorderColour;
  // The view starts 2 pixels inside this control, so it does not cover the frame.
  c->FrameRect(TRect(0, 0, pbx_border->Width, pbx_border->Height));
}

// ---- shaking -----------------------------------------------------------------------------------

void Tfrm_showsystemmsgform::shake() {
  // A call during a run is ignored, so the steps are not restarted halfway and the window gets
  // back to its place.
  if (shaking()) return;
  shake_step_ = 0;
  tmr_shake_->Enabled = true;
}

void Tfrm_showsystemmsgform::shake_step() {
  // Each pair is relative to the current position, and both columns add up to 0, so the window
  // ends where it began. From the start it goes to -15, 0, then -15, -15, then 15, -15 and 15, 15,
  // and back round.
  static constexpr int kMoves[8][2] = {{-15, 0}, {0, -15}, {30, 0}, {0, 30}, {-30, 0}, {0, -30}, {15, 0}, {0, 15}};
  // Keeps the index inside the table if a tick still arrives after the last move.
  if (shake_step_ >= 8) {
    tmr_shake_->Enabled = false;
    return;
  }
  move(x() + kMoves[shake_step_][0], y() + kMoves[shake_step_][1]);
  if (++shake_step_ >= 8) tmr_shake_->Enabled = false;
}

// ---- keys and closing --------------------------------------------------------------------------

void Tfrm_showsystemmsgform::view_key(TMessage& m) {
  const uint32_t key = static_cast<uint32_t>(m.WParam);
  // The shift state is carried in the bits of LParam from 16 upwards.
  const bool ctrl = ((static_cast<uintptr_t>(m.LParam) >> 16) & ssCtrl) != 0;
  if (m.Msg == WM_KEYDOWN && ctrl && (key == 'C' || key == 'X')) {
    std::u16string text;
    if (view_ops().get_selected_text(rhv_view, text, kSelectedCapacity) > 0 && !text.empty()) {
      std::u16string crlf;
      Tfun_commoncc::lf_to_crlf(text, crlf);
      services().clipboard->set_text(QString::fromStdU16String(crlf));
      m.Result = 1;
      return;
    }
  }
  if (saved_view_proc_) saved_view_proc_(m);
}

void Tfrm_showsystemmsgform::tmr_closeformTimer(TObject*) {
  // The timer would repeat, so it is stopped before the closing starts.
  tmr_closeform->Enabled = false;
  Close();
}

// The shake timer is stopped first, so no step moves a window that is closing. The form leaves the
// register before caFree has it destroyed.
void Tfrm_showsystemmsgform::FormClose(TObject*, TCloseAction& Action) {
  tmr_shake_->Enabled = false;
  delete_kvview(web_view);
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindNoticePopup, this);
  Action = caFree;
}

}  // namespace kv
