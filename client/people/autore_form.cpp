/*
 * Edits the stored auto-replies one row at a time. Showing the form copies the replies from the
 * store into the list; a row change then loads that row's text into the rich editor, with its font
 * fetched from the store. Saving runs the other way: from the editor to the store, and to the list
 * row only after a successful write. Both directions reach the store through one accessor and cope
 * with its absence.
 */
#include "client/people/autore_form.h"

#include "client/conversation/chat/emotions_form.h"
#include "client/conversation/chat/phrase_dialog.h"
#include "client/conversation/rich/emotions.h"
#include "client/conversation/rich/font_spec.h"
#include "client/foundation/autoreply.h"
#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/skin/dialog_skin.h"
#include "client/skin/edit_menu.h"
#include "client/skin/skinres.h"

namespace kv {

Tfrm_autoreform* g_autoreform = nullptr;

namespace {

void info_box(QWidget* owner, const char* key) {
  MessageBox(owner, dialog_text(key), QStringLiteral("Korvu"), MB_OK | MB_ICONINFORMATION);
}

}  // namespace

Tfrm_autoreform::Tfrm_autoreform(HWND owner) : TFormSkinParent(nullptr), owner_window(owner) {
  const int top = title_height;
  // Every y starts at top, below the title bar. The editor is 386 - 184 - 50 = 152 high and ends
  // at top + 336, which leaves 12 pixels before the buttons at top + 386 - 38 = top + 348.
  const tag_phrase_controls c =
      build_phrase_controls(this, "lbx_reply",
                            {.width = kClientWidth,
                             .label_top = top + 8,
                             .list_top = top + 28,
                             .list_height = 120,
                             .buttons_top = top + 156,
                             .editor_top = top + 184,
                             .editor_height = kClientHeight - 184 - 50},
                            {.row_changed = [this] { lbx_replyClick(); },
                             .font_click = method(this, &Tfrm_autoreform::spb_fontClick),
                             .emotions_click = method(this, &Tfrm_autoreform::spb_emotionsClick),
                             .edit_change = method(this, &Tfrm_autoreform::rhv_editChange)});
  lbl_autorelist = c.label;
  lbx_reply = c.list;
  spb_font = c.font;
  spb_emotions = c.emotions;
  rhv_edit = c.edit;
  rhv_edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  rhv_edit->document()->setDocumentMargin(3);
  rhv_edit->OnPopup = popup_edit_menu;

  but_ok = make<TkvFlatButton>("but_ok");
  but_ok->SetBounds(kClientWidth - 12 - 2 * 75 - 8, top + kClientHeight - 38, 75, 26);
  but_ok->OnClick = method(this, &Tfrm_autoreform::but_replaceClick);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 12 - 75, top + kClientHeight - 38, 75, 26);
  but_cancel->OnClick = method(this, &Tfrm_autoreform::but_cancelClick);

  resize(kClientWidth, top + kClientHeight);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
  skin_dialog(this, {but_ok, but_cancel}, {lbl_autorelist});
  load_texts();
}

Tfrm_autoreform::~Tfrm_autoreform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_autoreform == this) g_autoreform = nullptr;
}

// A store set on this form wins over the global one. Both may be null, so callers test the result.
Tfun_autoreply* Tfrm_autoreform::replies() const { return store != nullptr ? store : g_autoreply; }

void Tfrm_autoreform::load_texts() {
  use_language_font(this);
  Caption = dialog_text("autoreform_title");
  lbl_autorelist->Caption = dialog_text("autoreform_lable_01");
  but_ok->setText(dialog_text("autoreform_but_01"));
  but_cancel->setText(dialog_text("autoreform_but_02"));
  set_phrase_list_font(this, lbx_reply);
  layout_caption();
}

void Tfrm_autoreform::FormCreate(TObject*) { fix_dialog_frame(this); }

void Tfrm_autoreform::FormShow(TObject*) {
  // Read before the clear, which resets the current row to -1.
  const int chosen = lbx_reply->currentRow();
  // Clearing and refilling change the current row, and each change would reload the editor from a
  // half-filled list. With signals off, the direct call at the end loads it once.
  lbx_reply->blockSignals(true);
  lbx_reply->clear();
  for (int i = 0; i < kReplies; ++i) {
    std::u16string text;
    if (Tfun_autoreply* r = replies()) r->read_reply(i, text);
    lbx_reply->addItem(QString::fromStdU16String(text));
  }
  // The entry chosen before stays chosen; with none, the first one.
  lbx_reply->setCurrentRow(chosen >= 0 && chosen < kReplies ? chosen : 0);
  lbx_reply->blockSignals(false);
  lbx_replyClick();
}

// The text comes from the list item, the font from the store. The editor is cleared before the
// font is looked up, so an early return never leaves the previous reply's text under the new row.
void Tfrm_autoreform::lbx_replyClick() {
  const int row = lbx_reply->currentRow();
  if (row < 0) return;
  rhv_edit->clear_all();
  std::string spec;
  if (Tfun_autoreply* r = replies()) r->get_reply_font_utf8(row, spec);
  if (spec.empty()) return;  // no stored font: the editor stays empty
  tag_font_data font{};
  // A spec that does not parse leaves the editor's font as it was; the text is still inserted.
  if (parse_font_spec(spec, font)) ops().set_font(rhv_edit, font);
  const bool pictures = g_run_base == nullptr || !g_run_base->no_emotion;
  ops().insert_text_with_emoticons(rhv_edit, lbx_reply->item(row)->text().toStdU16String(), pictures);
}

void Tfrm_autoreform::but_replaceClick(TObject*) {
  const int row = lbx_reply->currentRow();
  if (row < 0) return;
  std::u16string text;
  ops().get_message_text(rhv_edit, text, kReplyChars + 1);
  // Starts true so that an empty editor, which skips the block below, ends in the confirmation.
  bool stored = true;
  if (!text.empty()) {
    Tfun_autoreply* r = replies();
    tag_font_data font{};
    ops().get_font(rhv_edit, font);
    std::string spec;
    format_font_spec(&font, spec);
    // A missing store makes this false, and the test that follows then keeps set_reply_font from
    // being called on null. The font is stored only once the text is.
    stored = r != nullptr && r->write_reply(row, text);
    if (stored) {
      r->set_reply_font(row, spec);
      lbx_reply->item(row)->setText(QString::fromStdU16String(text));
    }
  }
  SendMessage(owner_window, KVM_AUTOREPLY_CHANGED, 0, 0);
  // A reply that could not be written is reported instead of confirmed.
  info_box(this, stored ? "message_save_ok" : "autoreform_saveerror");
}

void Tfrm_autoreform::but_cancelClick(TObject*) { Close(); }

void Tfrm_autoreform::spb_fontClick(TObject*) { ops().choose_and_set_font(rhv_edit); }

void Tfrm_autoreform::spb_emotionsClick(TObject*) { open_picker_above(this, Handle(), spb_emotions); }

void Tfrm_autoreform::rhv_editChange(TObject*) {
  // Trimming edits the document, which can raise this change event again; the flag makes the
  // nested call return at once.
  if (trimming_) return;
  trimming_ = true;
  // The editor holds at most 512 characters: what a paste or typing puts beyond is dropped.
  keep_first_characters(rhv_edit->document(), kMaxEditorChars);
  trimming_ = false;
}

// Clears the pointer at close, so a show_autoreply_form call that comes before the object is
// destroyed makes a new form. The destructor repeats both steps for a form destroyed without
// closing, and its comparison keeps it from clearing the pointer to a newer form.
void Tfrm_autoreform::FormClose(TObject*, TCloseAction& Action) {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_autoreform == this) g_autoreform = nullptr;
  Action = caFree;
}

bool Tfrm_autoreform::hit_test_client(int x, int y) { return on_phrase_buttons(spb_font, spb_emotions, x, y); }

void Tfrm_autoreform::WndProc(TMessage& Message) {
  if (Message.Msg == KVM_EMOTICON_CHOSEN) {
    insert_default_emoticon(ops(), rhv_edit, static_cast<int>(Message.WParam));
    return;
  }
  if (Message.Msg == KVM_LANGUAGE_CHANGED) load_texts();
  TFormSkinParent::WndProc(Message);
}

// The owner window counts only when the form is made: an open form keeps the one it was given
// first.
Tfrm_autoreform* show_autoreply_form(QWidget* owner, HWND owner_window) {
  if (g_autoreform == nullptr) {
    g_autoreform = create_form<Tfrm_autoreform>(owner_window);
    centre_form(g_autoreform, nullptr);
    (void)owner;
  }
  g_autoreform->Show();
  g_autoreform->raise();
  g_autoreform->activateWindow();
  return g_autoreform;
}

}  // namespace kv
