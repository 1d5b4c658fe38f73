/*
 * Gives small dialogs their common look from two global tables: the language table for texts and
 * font, the skin table for images and colours. The functions keep no state of their own and write
 * straight into the form they are given. Without a table, the steps that need it are skipped and
 * the rest still runs. Centring works from the form's current size, so the form has to be sized
 * first.
 */
#include "client/skin/dialog_skin.h"

#include "client/foundation/langres.h"
#include "client/platform/services.h"
#include "client/skin/skinres.h"

namespace kv {

QString dialog_text(std::string_view key) { return QString::fromStdU16String(get_text_or_empty(key)); }

void use_language_font(TForm* form) {
  if (g_langres == nullptr) return;
  form->Font.Name = QString::fromStdU16String(g_langres->font_name);
  form->Font.Size = g_langres->font_size;
  form->Font.Height = 0;
  form->setFont(form->Font.to_qfont());
}

void skin_dialog(TFormSkinParent* form, std::initializer_list<TkvFlatButton*> buttons,
                 std::initializer_list<TControlProps*> on_background) {
  // Stays null without a skin table: the buttons then keep the face they have but still get their
  // height.
  const TBitmap* face = nullptr;
  if (g_skinres != nullptr) {
    form->frame_dc = g_skinres->get_image_dc(std::string_view("image_formbg"));
    form->button_dc = g_skinres->get_image_dc(std::string_view("image_formtitlebut"));
    face = g_skinres->get_image("image_butimage");
    const TColor background = g_skinres->get_color(std::string_view("color_background"));
    for (TControlProps* c : on_background) c->Color = background;
  }
  for (TkvFlatButton* b : buttons) {
    if (face != nullptr) b->SetBKBmp(*face);
    b->Height = 26;
  }
}

void fix_dialog_frame(TFormSkinParent* form) {
  form->pbx_mini->Hide();
  form->pbx_max->Hide();
  form->layout_caption();
  form->set_sizeable(false);
}

void centre_form(TForm* form, const QWidget* owner) {
  QRect area, work;
  // A hidden owner counts as none, and the form is centred on the screen.
  if (owner != nullptr && owner->isVisible()) {
    area = QRect(owner->mapToGlobal(QPoint(0, 0)), owner->size());
    work = work_area_of(owner);
  } else {
    const RECT s = services().screen->screen_rect();
    area = QRect(s.left, s.top, s.right - s.left, s.bottom - s.top);
    const RECT w = services().screen->work_area();
    work = QRect(w.left, w.top, w.right - w.left, w.bottom - w.top);
  }
  // An owner at x 100, 800 wide, and a form 300 wide give 100 + (800 - 300) / 2 = 350. A form
  // wider than its owner gets a negative offset and sticks out evenly on both sides.
  form->move(area.left() + (area.width() - form->width()) / 2, area.top() + (area.height() - form->height()) / 2);
  // An owner near a screen edge would push the dialog past it: the dialog stays on the screen.
  keep_inside(form, work);
}

}  // namespace kv
