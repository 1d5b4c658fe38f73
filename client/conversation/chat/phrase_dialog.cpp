/*
 * Builds the caption, phrase list, two buttons and editor of a phrase dialog from a table of
 * positions and a set of callbacks, and hands back pointers to them. The label's text and the
 * list's rows are left to the caller. The other helpers work on those controls afterwards: the
 * list font, the button hit test and inserting an emoticon.
 */
#include "client/conversation/chat/phrase_dialog.h"

#include <QIcon>

#include "client/conversation/rich/emotions.h"
#include "client/foundation/run_base.h"

namespace kv {

namespace {

std::string install_folder() { return g_run_base != nullptr ? g_run_base->program_folder() : std::string(); }

}  // namespace

tag_phrase_controls build_phrase_controls(TFormSkinParent* form, const char* list_name, const tag_phrase_layout& at,
                                          const tag_phrase_events& events) {
  tag_phrase_controls c;
  c.label = form->make<TLabel>("lbl_autorelist");
  c.label->SetBounds(12, at.label_top, at.width - 24, 18);
  c.label->Transparent = true;
  c.list = form->make<QListWidget>(list_name);
  c.list->setGeometry(12, at.list_top, at.width - 24, at.list_height);
  c.list->setWordWrap(false);
  c.list->setTextElideMode(Qt::ElideRight);
  // The lambda keeps its own copy of the callback, so `events` need not outlive this call; the row
  // number is dropped and an empty callback is skipped.
  QObject::connect(c.list, &QListWidget::currentRowChanged, c.list, [changed = events.row_changed](int) {
    if (changed) changed();
  });

  c.font = form->make<TSpeedButton>("spb_font");
  c.font->SetBounds(12, at.buttons_top, 26, 24);
  c.font->setText(QStringLiteral("A"));
  c.font->setAutoRaise(true);
  c.font->OnClick = events.font_click;
  c.emotions = form->make<TSpeedButton>("spb_emotions");
  c.emotions->SetBounds(42, at.buttons_top, 26, 24);
  c.emotions->setAutoRaise(true);
  c.emotions->setIcon(QIcon(QString::fromStdString(default_emoticon_file(install_folder(), 0))));
  c.emotions->OnClick = events.emotions_click;

  c.edit = form->make<Tgui_richedit>("rhv_edit");
  c.edit->setGeometry(12, at.editor_top, at.width - 24, at.editor_height);
  c.edit->content.emotion_set = g_emotions;
  if (g_run_base != nullptr) c.edit->content.program_folder_override = g_run_base->program_folder();
  c.edit->OnChange = events.edit_change;
  return c;
}

void set_phrase_list_font(const TFormSkinParent* form, QListWidget* list) {
  QFont list_font = form->font();
  // A font sized in pixels reports a point size of -1, which must not be raised to 1, so it is
  // taken over as it is; 9 points become 11.
  if (list_font.pointSize() > 0) list_font.setPointSize(list_font.pointSize() + 2);
  list->setFont(list_font);
}

// geometry() is relative to the parent, as the point is. With the buttons at x 12-37 and 42-67, x
// 40 lies in the gap and counts as neither.
bool on_phrase_buttons(const QWidget* font, const QWidget* emotions, int x, int y) {
  const QPoint p(x, y);
  return emotions->geometry().contains(p) || font->geometry().contains(p);
}

void insert_default_emoticon(const Trhv_edit& ops, Tgui_richedit* edit, int number) {
  ops.insert_picture(edit, default_emoticon_file(install_folder(), number), static_cast<uint32_t>(number));
  edit->setFocus();
}

}  // namespace kv
