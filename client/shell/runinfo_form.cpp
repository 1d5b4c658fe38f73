/*
 * Builds a small skinned dialog and fills its five labels with counts and an address.
 * show_runinfo_form() creates or reuses the form and calls show_info(), which gathers the values,
 * has info_lines() put them into language patterns and writes the captions. The refresh button
 * blanks the labels and starts a one-shot timer that leads back to show_info(). Closing clears
 * g_runinfoform, so the next call makes a new form.
 */
#include "client/shell/runinfo_form.h"

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/text_format.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/timer.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/skin/dialog_skin.h"
#include "platform/codepage.h"

namespace kv {

Tfrm_runinfoform* g_runinfoform = nullptr;

namespace {

QString line_of(const char* key, FormatValue value) {
  std::u16string line = format_text(get_text_or_empty(key), {value});
  // The cut to 511 UTF-16 units comes after the value is put in, so it limits the finished line
  // and not the pattern.
  if (line.size() > Tfrm_runinfoform::kLineChars) line.resize(Tfrm_runinfoform::kLineChars);
  return QString::fromStdU16String(line);
}

}  // namespace

Tfrm_runinfoform::Tfrm_runinfoform() : TFormSkinParent(nullptr) {
  // Heights are counted from below the title, whose height is also added to the form at the end.
  // Across, Close starts at 349 - 12 - 80 = 257 and Refresh at 169, which leaves 8 pixels between
  // them.
  const int top = title_height;
  static const char* const kNames[5] = {"lbl_info1", "lbl_info2", "lbl_info3", "lbl_info4", "lbl_info5"};
  for (int i = 0; i < 5; ++i) {
    lbl_info[i] = make<TLabel>(kNames[i]);
    lbl_info[i]->SetBounds(20, top + 20 + 30 * i, 309, 21);
  }
  Bevel1 = make<TPanel>("Bevel1");
  Bevel1->SetBounds(12, top + kClientHeight - 56, kClientWidth - 24, 2);
  Bevel1->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  const int buttons_top = top + kClientHeight - 42;
  but_refresh = make<TkvFlatButton>("but_refresh");
  but_refresh->SetBounds(kClientWidth - 12 - 2 * 80 - 8, buttons_top, 80, 26);
  but_refresh->OnClick = method(this, &Tfrm_runinfoform::but_refreshClick);
  but_close = make<TkvFlatButton>("but_close");
  but_close->SetBounds(kClientWidth - 12 - 80, buttons_top, 80, 26);
  but_close->OnClick = method(this, &Tfrm_runinfoform::but_closeClick);
  tmr_refresh = make_component<TTimer>("tmr_refresh");
  tmr_refresh->Enabled = false;
  tmr_refresh->Interval = kRefreshDelayMs;
  tmr_refresh->OnTimer = method(this, &Tfrm_runinfoform::tmr_refreshTimer);
  resize(kClientWidth, top + kClientHeight);
  apply_texts();
  load_skin();
}

Tfrm_runinfoform::~Tfrm_runinfoform() {
  // Compared first, because after FormClose() the pointer may already hold a newer form.
  if (g_runinfoform == this) g_runinfoform = nullptr;
}

void Tfrm_runinfoform::apply_texts() {
  use_language_font(this);
  Caption = dialog_text("runinfoform_title");
  but_close->setText(dialog_text("runinfoform_but_close"));
  but_refresh->setText(dialog_text("runinfoform_but_refresh"));
  lbl_info1->Caption = QString();
  lbl_info2->Caption = QString();
  lbl_info3->Caption = QString();
  layout_caption();
}

void Tfrm_runinfoform::load_skin() {
  skin_dialog(this, {but_refresh, but_close});
  for (TLabel* l : lbl_info) l->Transparent = true;
}

std::array<QString, 5> Tfrm_runinfoform::info_lines(uint32_t depts, uint32_t users, uint32_t online, uint32_t clubs,
                                                    const std::u16string& address) {
  return {line_of("runinfoform_lbl_info1", depts), line_of("runinfoform_lbl_info2", users),
          line_of("runinfoform_lbl_info3", online), line_of("runinfoform_lbl_info4", clubs),
          line_of("runinfoform_lbl_info5", address)};
}

void Tfrm_runinfoform::show_info() {
  uint32_t depts = 0, users = 0, online = 0, clubs = 0;
  // With neither directory set the counts stay 0 and the lines are still written.
  if (Tdirectory* d = directory != nullptr ? directory : g_directory) {
    depts = d->depts.count_visible();
    users = d->users.count_visible_users();
    online = d->users.count_visible_online();
    clubs = d->clubs.count();
  }
  std::string address;
  if (local_address) {
    address = local_address();
  } else if (!Tfun_commoncc::get_local_ip(address)) {
    // A failed lookup leaves no partial text behind: the fifth line is then built with an empty
    // value.
    address.clear();
  }
  const std::array<QString, 5> lines = info_lines(depts, users, online, clubs, codepage_to_utf16(address, 936));
  lbl_info3->Hint = dialog_text("runinfoform_lbl_info3_hint");
  lbl_info3->ShowHint = true;
  for (size_t i = 0; i < lines.size(); ++i) lbl_info[i]->Caption = lines[i];
}

void Tfrm_runinfoform::but_refreshClick(TObject*) {
  for (TLabel* l : lbl_info) {
    l->Caption = QString();
    l->Repaint();
  }
  repaint();
  // The new values come from the timer: the user sees the empty lines meanwhile.
  tmr_refresh->Enabled = false;
  tmr_refresh->Enabled = true;
}

void Tfrm_runinfoform::tmr_refreshTimer(TObject*) {
  // Switched off first, which makes the repeating timer a one-shot.
  tmr_refresh->Enabled = false;
  show_info();
}

void Tfrm_runinfoform::but_closeClick(TObject*) { Close(); }

void Tfrm_runinfoform::FormCreate(TObject*) { fix_dialog_frame(this); }

void Tfrm_runinfoform::FormClose(TObject*, TCloseAction& Action) {
  // Stopped here so that no late tick fills a form that is closing.
  tmr_refresh->Enabled = false;
  if (g_runinfoform == this) g_runinfoform = nullptr;
  Action = caFree;
}

void Tfrm_runinfoform::WndProc(TMessage& Message) {
  // The lines are built from language patterns, so new texts need show_info() as well. The message
  // still goes on to the base class.
  if (Message.Msg == KVM_LANGUAGE_CHANGED) {
    apply_texts();
    show_info();
  }
  if (Message.Msg == KVM_SKIN_CHANGED) load_skin();
  TFormSkinParent::WndProc(Message);
}

Tfrm_runinfoform* show_runinfo_form() {
  // Centred only when created, so an open form keeps its place, while the values are read anew on
  // each call.
  if (g_runinfoform == nullptr) {
    g_runinfoform = create_form<Tfrm_runinfoform>();
    centre_form(g_runinfoform, nullptr);
  }
  g_runinfoform->Show();
  g_runinfoform->show_info();
  g_runinfoform->BringToFront();
  return g_runinfoform;
}

}  // namespace kv
