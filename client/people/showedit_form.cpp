/*
 * Lets one short text be edited in a small dialog and reports a change to another window.
 * show_showedit_form makes the form or reuses the open one, fills it through set_show_text and
 * shows it. Keys in the edit pass through memo_window_proc, which turns Enter into but_okClick,
 * and that compares the edit with remembered_ before it sends. OK and Cancel both end in Close,
 * after which FormClose drops the global pointer and has the form freed.
 */
#include "client/people/showedit_form.h"

#include <QTextCursor>

#include "client/foundation/langres.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/skin/dialog_skin.h"

namespace kv {

Tfrm_showeditform* g_showeditform = nullptr;

namespace {

constexpr TColor kHintColour = RGB(0, 128, 0);
constexpr TColor kFrameColour = RGB(100, 120, 150);
constexpr uint32_t kEnterKey = 13;

// Without a directory the right counts as missing, so the edit falls back to read-only.
bool may_change_show_text() { return g_directory != nullptr && g_directory->permission.has(4); }

}  // namespace

// Vertical places are counted from below the title bar, hence top in each of them. The buttons are
// set from the right edge: with a width of 380, Cancel starts at 289 and OK at 204, which leaves
// 10 pixels between them.
Tfrm_showeditform::Tfrm_showeditform(HWND owner) : TFormSkinParent(nullptr), owner_window(owner) {
  const int top = title_height;
  ret_show = make<TMemo>("ret_show");
  ret_show->SetBounds(16, top + 16, kClientWidth - 32, 44);
  ret_show->setFrameShape(QFrame::NoFrame);
  ret_show->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  ret_show->Color = clWhite;
  // At most 256 characters: what typing or a paste puts beyond is dropped at once.
  ret_show->OnChange = [this](TObject*) {
    // setPlainText below raises this handler again, and the flag ends that nested call at once.
    if (trimming_) return;
    const QString text = ret_show->toPlainText();
    if (text.size() <= kMaxChars && !text.contains(QLatin1Char('\n'))) return;
    trimming_ = true;
    QString kept = text;
    // Each line break becomes one space, so a pasted text of two lines stays readable on one. The
    // length does not change by this, and the cut to 256 comes after it.
    kept.replace(QLatin1Char('\n'), QLatin1Char(' '));
    kept.truncate(kMaxChars);
    ret_show->setPlainText(kept);
    // Setting the text puts the cursor at the start, so it is moved to the end for typing to go on
    // there.
    ret_show->moveCursor(QTextCursor::End);
    trimming_ = false;
  };
  // The edit's own handler is kept before it is replaced, because memo_window_proc passes on to it
  // every message it does not take itself.
  saved_memo_proc_ = ret_show->WindowProc;
  ret_show->WindowProc = [this](TMessage& m) { memo_window_proc(m); };
  lbl_showerror = make<TLabel>("lbl_showerror");
  lbl_showerror->SetBounds(16, top + 70, kClientWidth - 32, 18);
  lbl_showerror->Font.Color = kHintColour;
  lbl_showerror->FontChanged();
  but_ok = make<TkvFlatButton>("but_ok");
  but_ok->SetBounds(kClientWidth - 16 - 2 * 75 - 10, top + kClientHeight - 26 - 14, 75, 26);
  but_ok->OnClick = method(this, &Tfrm_showeditform::but_okClick);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 16 - 75, top + kClientHeight - 26 - 14, 75, 26);
  but_cancel->OnClick = method(this, &Tfrm_showeditform::but_cancelClick);
  resize(kClientWidth, top + kClientHeight);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
  skin_dialog(this, {but_ok, but_cancel}, {lbl_showerror});
  apply_texts();
}

// Repeats the clean-up of FormClose for a form that is destroyed without having been closed.
Tfrm_showeditform::~Tfrm_showeditform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_showeditform == this) g_showeditform = nullptr;
}

void Tfrm_showeditform::apply_texts() {
  use_language_font(this);
  QFont edit_font = font();
  // The edit is one point larger than the form, for example 10 against 9. A font sized in pixels
  // reports -1 here and is left as it is.
  if (edit_font.pointSize() > 0) edit_font.setPointSize(edit_font.pointSize() + 1);
  ret_show->setFont(edit_font);
  lbl_showerror->Font.Name = font().family();
  lbl_showerror->Font.Size = font().pointSize();
  lbl_showerror->Font.Color = kHintColour;
  lbl_showerror->FontChanged();
  Caption = dialog_text("showeditform_title");
  but_ok->setText(dialog_text("showeditform_but_ok"));
  but_cancel->setText(dialog_text("showeditform_but_cancel"));
  layout_caption();
}

void Tfrm_showeditform::FormCreate(TObject*) {
  fix_dialog_frame(this);
  lbl_showerror->Transparent = true;
  if (may_change_show_text()) {
    ret_show->ReadOnly = false;
    return;
  }
  ret_show->ReadOnly = true;
  // A read-only edit takes the form's colour, and on_skin_paint fills the frame around it with the
  // same one.
  ret_show->Color = Color.get();
  lbl_showerror->Caption = dialog_text("showeditform_error02");
}

void Tfrm_showeditform::set_show_text(const std::u16string& text) {
  remembered_.clear();
  if (text.empty()) return;
  // Cut to the limit of the edit before it is remembered, so a stored text of 300 characters does
  // not count as changed merely because it was shortened.
  const std::u16string kept = text.substr(0, kMaxChars);
  ret_show->setPlainText(QString::fromStdU16String(kept));
  remembered_ = kept;
}

void Tfrm_showeditform::FormShow(TObject*) {
  if (!ret_show->isVisible()) return;
  ret_show->selectAll();
}

void Tfrm_showeditform::memo_window_proc(TMessage& m) {
  // Both halves of the key press are swallowed, so the edit never sees Enter, but only the press
  // confirms. One stroke therefore acts once.
  if ((m.Msg == WM_KEYDOWN || m.Msg == WM_KEYUP) && m.WParam == kEnterKey) {
    if (m.Msg == WM_KEYDOWN) but_okClick(but_ok);
    m.Result = 0;
    return;
  }
  if (saved_memo_proc_) saved_memo_proc_(m);
}

void Tfrm_showeditform::but_okClick(TObject*) {
  // Hidden first, so the dialog is off the screen while the owner handles the sent message.
  Hide();
  // Read-only (no right 4): nothing can have changed, and the server would refuse it anyway.
  if (!ret_show->ReadOnly.get()) {
    const std::u16string now = ret_show->toPlainText().toStdU16String();
    if (now != remembered_) {
      // The buffer starts as 512 zeros and takes at most 511 units, so the last one remains the
      // closing zero.
      std::u16string buffer(512, u'\0');
      buffer.replace(0, std::min<size_t>(now.size(), 511), now.substr(0, 511));
      KVM_SIGNATURE.send(owner_window, buffer.data());
      remembered_ = now;
    }
  }
  Close();
}

void Tfrm_showeditform::but_cancelClick(TObject*) { Close(); }

void Tfrm_showeditform::on_skin_paint(TkvPaintBox* box) {
  if (box == nullptr) return;
  TCanvas* c = box->Canvas();
  const QPoint at = ret_show->mapTo(this, QPoint(0, 0));
  c->Brush->Style = bsSolid;
  c->Brush->Color = ret_show->Color.get();
  c->Pen->Color = kFrameColour;
  c->Pen->Width = 1;
  // The frame lies 4 pixels outside the edit on each side. With the edit at 16, top + 16 and 348
  // by 44, it runs from 12, top + 12 to 368, top + 64.
  c->Rectangle(at.x() - 4, at.y() - 4, at.x() + ret_show->width() + 4, at.y() + ret_show->height() + 4);
}

void Tfrm_showeditform::FormClose(TObject*, TCloseAction& Action) {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_showeditform == this) g_showeditform = nullptr;
  Action = caFree;
}

void Tfrm_showeditform::WndProc(TMessage& Message) {
  // Enter reaching the form itself (not the edit) only shows the hint.
  if ((Message.Msg == WM_KEYDOWN || Message.Msg == WM_KEYUP) && Message.WParam == kEnterKey) {
    // Returns without calling the base class, so Enter here neither confirms nor closes.
    lbl_showerror->Caption = dialog_text("showeditform_error01");
    return;
  }
  if (Message.Msg == KVM_LANGUAGE_CHANGED) apply_texts();
  TFormSkinParent::WndProc(Message);
}

// Both owner arguments count only when a form is made; an open editor keeps the owner window it
// was created with. The text goes in before Show, so that FormShow selects the new text.
Tfrm_showeditform* show_showedit_form(QWidget* owner, HWND owner_window, const std::u16string& text) {
  if (g_showeditform == nullptr) {
    g_showeditform = create_form<Tfrm_showeditform>(owner_window);
    centre_form(g_showeditform, owner);
  }
  g_showeditform->BringToFront();
  g_showeditform->set_show_text(text);
  g_showeditform->Show();
  g_showeditform->raise();
  return g_showeditform;
}

}  // namespace kv
