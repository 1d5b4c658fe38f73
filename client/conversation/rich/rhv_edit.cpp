/*
 * Provides the message editor widget and the operations that move text and pictures in and out of
 * it. Tgui_richedit routes keys, clipboard and drops to Trhv_edit, whose methods work on the
 * editor's content member. On the way in, text is scanned into tokens and codes become named
 * pictures; on the way out, get_message_text and get_selected_text walk the items and turn the
 * names back into message text. The picture's name is thus the link between both directions.
 * Insertions finish with use_input_font, so that typing goes on in the input font.
 */
#include "client/conversation/rich/rhv_edit.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>

#include "client/conversation/rich/emotions.h"
#include "client/conversation/rich/message_scan.h"
#include "client/conversation/rich/rich_text_common.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/run_base.h"
#include "client/platform/services.h"
#include "platform/paths.h"

namespace kv {

Trhv_edit* g_rhv_edit = nullptr;

namespace {

// The longest code the typed-code check looks back for.
constexpr int kMaxTypedCode = 63;

}  // namespace

// ---- the control -------------------------------------------------------------------------------

Tgui_richedit::Tgui_richedit(QWidget* parent) : QTextEdit(parent), TControlProps(this), content(this) {
  content.styles = Trvs_styles::message_editor();
  use_input_font();
  // The handler is looked up at each change, so clearing OnChange in detach_events silences it
  // without a disconnect.
  QObject::connect(this, &QTextEdit::textChanged, this, [this] {
    if (OnChange) OnChange(this);
  });
  // Behind a picture the typing format would be the picture's own: the input font is taken instead.
  QObject::connect(this, &QTextEdit::currentCharFormatChanged, this, [this](const QTextCharFormat& f) {
    if (f.isImageFormat() || f.hasProperty(kPropItemName) || f.hasProperty(kPropControl)) use_input_font();
  });
}

Tgui_richedit::~Tgui_richedit() { content.clear(); }

void Tgui_richedit::detach_events() {
  OnChange = nullptr;
  OnPopup = nullptr;
  OnPasteOther = nullptr;
}

void Tgui_richedit::use_input_font() {
  // With a selection the format would be given to the selected items (pictures would become
  // text): the typing format is set once the selection is gone.
  if (textCursor().hasSelection()) return;
  setCurrentCharFormat(content.text_format(0, QString()));
}

QVariant Tgui_richedit::loadResource(int, const QUrl&) { return {}; }  // pictures come only from the operations

QString Tgui_richedit::selected_text(int max_chars) {
  std::u16string text;
  Trhv_edit().get_selected_text(this, text, max_chars + 1);
  return QString::fromStdU16String(text);
}

bool Tgui_richedit::picture_selected() { return Trhv_edit().is_picture_selected(this); }

QString Tgui_richedit::selected_picture_file() {
  tag_rich_item item;
  if (!single_selected_item(content, textCursor(), item) || item.kind != tag_rich_item::Picture) return {};
  return QString::fromStdString(item.file);
}

void Tgui_richedit::copy_with_picture(const QString& text) {
  tag_rich_item item;
  copy_selection_to_clipboard(single_selected_item(content, textCursor(), item) ? &item : nullptr, text);
}

// False means nothing was pasted, either because the editor is read-only or because the clipboard
// text is empty or white space; keyPressEvent then calls paste_other. The trimming is for the test
// alone, and the text goes in with its spaces.
bool Tgui_richedit::paste() {
  if (isReadOnly()) return false;
  const QString text = services().clipboard->text();
  if (text.trimmed().isEmpty()) return false;
  insert_clipboard_text(text);
  return true;
}

void Tgui_richedit::paste_other() {
  if (OnPasteOther) OnPasteOther(this);
}

void Tgui_richedit::insert_clipboard_text(const QString& text) {
  // Without g_run_base pictures are on. The flag matters for still emoticons alone, as
  // insert_text_with_emoticons treats animated ones and object markers the same either way.
  const bool pictures = g_run_base == nullptr || !g_run_base->no_emotion;
  Trhv_edit().insert_text_with_emoticons(this, text.left(paste_limit).toStdU16String(), pictures);
}

void Tgui_richedit::delete_selection() {
  QTextCursor c = textCursor();
  c.removeSelectedText();
  setTextCursor(c);
}

void Tgui_richedit::select_all() {
  selectAll();
  viewport()->update();
}

void Tgui_richedit::clear_all() {
  content.clear();
  use_input_font();
  viewport()->update();
}

// The text is read and placed on the clipboard before anything is removed. A cut in a read-only
// editor copies and leaves the content alone.
void Tgui_richedit::copy_selection(bool cut) {
  if (!textCursor().hasSelection()) return;
  std::u16string crlf;
  Tfun_commoncc::lf_to_crlf(selected_text(kMaxCopiedText).toStdU16String(), crlf);
  if (picture_selected()) copy_with_picture(QString::fromStdU16String(crlf));
  else if (!crlf.empty()) services().clipboard->set_text(QString::fromStdU16String(crlf));
  if (cut && !isReadOnly()) delete_selection();
}

QMimeData* Tgui_richedit::createMimeDataFromSelection() const {
  auto* mime = new QMimeData;
  std::u16string text;
  Trhv_edit().get_selected_text(const_cast<Tgui_richedit*>(this), text, kMaxCopiedText + 1);
  mime->setText(QString::fromStdU16String(text));
  return mime;
}

bool Tgui_richedit::canInsertFromMimeData(const QMimeData* source) const {
  return source != nullptr && source->hasText() && !isReadOnly();
}

// Drops and Qt's own paste end up here and take the same path as paste(), so codes become pictures
// and paste_limit applies.
void Tgui_richedit::insertFromMimeData(const QMimeData* source) {
  if (canInsertFromMimeData(source)) insert_clipboard_text(source->text());
}

void Tgui_richedit::keyPressEvent(QKeyEvent* e) {
  // The shortcuts are caught before QTextEdit sees them, because its own handling would bypass
  // copy_selection and the paste_other fallback.
  if (e == QKeySequence::Copy || e == QKeySequence::Cut) {
    copy_selection(e == QKeySequence::Cut);
    return;
  }
  if (e == QKeySequence::Paste) {
    if (!paste()) paste_other();
    return;
  }
  // Typing over a selection: the selection goes first, so the typed text takes the input font.
  if (!isReadOnly() && textCursor().hasSelection() && !e->text().isEmpty() && e->text().at(0).isPrint()) {
    QTextCursor c = textCursor();
    c.removeSelectedText();
    setTextCursor(c);
    use_input_font();
  }
  QTextEdit::keyPressEvent(e);
}

void Tgui_richedit::contextMenuEvent(QContextMenuEvent* e) {
  if (OnPopup) OnPopup(this, e->globalPos());
  e->accept();
}

void Tgui_richedit::showEvent(QShowEvent* e) {
  QTextEdit::showEvent(e);
  content.set_animations_paused(false);
}

void Tgui_richedit::hideEvent(QHideEvent* e) {
  QTextEdit::hideEvent(e);
  content.set_animations_paused(true);
}

// ---- the operations ----------------------------------------------------------------------------

bool Trhv_edit::insert_picture_named(Tgui_richedit* editor, const std::string& path, const QString& name) const {
  if (editor == nullptr) return false;
  QTextCursor c = editor->textCursor();
  if (!editor->content.insert_picture(c, path, name, QString())) return false;
  editor->setTextCursor(c);
  editor->use_input_font();
  return true;
}

bool Trhv_edit::insert_picture(Tgui_richedit* editor, const std::string& path, uint32_t number) const {
  // The number is kept in decimal as the picture's name, and get_message_text reads it back from
  // there: 12 becomes "12".
  return insert_picture_named(editor, path, QString::number(number));
}

bool Trhv_edit::insert_picture_sized(Tgui_richedit* editor, const std::string& path, uint32_t number, int* width,
                                     int* height) const {
  if (editor == nullptr) return false;
  QTextCursor c = editor->textCursor();
  QSize size;
  if (!editor->content.insert_picture(c, path, QString::number(number), QString(), &size)) return false;
  editor->setTextCursor(c);
  editor->use_input_font();
  if (width != nullptr) *width = size.width();
  if (height != nullptr) *height = size.height();
  return true;
}

void Trhv_edit::insert_text_with_emoticons(Tgui_richedit* editor, std::u16string_view text, bool pictures,
                                           const TEditObjectCallback& on_object) const {
  if (editor == nullptr) return;
  Trich_content& content = editor->content;
  const Tres_emotions* table = content.emotions();
  tag_scan_options options;
  options.mobile_codes = false;
  options.protect_urls = false;
  std::vector<tag_content_token> tokens;
  // The tokens are positions in text, so text must stay valid and unchanged until the loop ends,
  // including while on_object runs.
  scan_message_content(text, table, options, tokens);
  const std::string folder = content.program_folder();
  const QTextCharFormat typing = content.text_format(0, QString());
  for (const tag_content_token& t : tokens) {
    const std::u16string_view piece = text.substr(static_cast<size_t>(t.start), static_cast<size_t>(t.length));
    switch (t.kind) {
      case tag_content_token::Text:
      case tag_content_token::LineBreak:
      case tag_content_token::Mobile: {
        QTextCursor c = editor->textCursor();
        content.insert_text(c, piece, typing);
        editor->setTextCursor(c);
        break;
      }
      case tag_content_token::Emoticon:
        // The scanner returns entries from 96 on as objects here, so the second test lets through
        // 91 to 95: animated emoticons become pictures even with pictures off.
        if (pictures || t.number > Tres_emotions::kLastStill) {
          insert_picture(editor, default_emoticon_file(folder, t.number), static_cast<uint32_t>(t.number));
        } else {
          QTextCursor c = editor->textCursor();
          content.insert_text(c, piece, typing);
          editor->setTextCursor(c);
        }
        break;
      case tag_content_token::Object:
        // The entry's code lets the callback tell the kinds of object apart. An object token
        // exists only if the table matched, so neither the table nor the entry is null.
        if (on_object) on_object(editor, t.object, table->get_entry(t.number)->code);
        else insert_picture(editor, default_emoticon_file(folder, t.number), t.object);
        break;
    }
  }
  editor->use_input_font();
}

// Replaces the code that ends at the caret with its picture. The walk starts at the caret and goes
// back, so the nearest "/" or "^" that completes a code wins. With "hi /sm" and the code "/sm" it
// stops at index 3, selects the three characters before the caret and inserts the picture.
void Trhv_edit::replace_typed_emoticon(Tgui_richedit* editor) const {
  if (editor == nullptr) return;
  QTextCursor caret = editor->textCursor();
  if (caret.hasSelection()) return;
  const QTextBlock block = caret.block();
  QString before = block.text().left(caret.position() - block.position());
  // Only the text run at the caret counts: it ends at the last picture or control item.
  const int object = before.lastIndexOf(QChar::ObjectReplacementCharacter);
  if (object >= 0) before = before.mid(object + 1);
  if (before.size() > kMaxTypedCode) before = before.right(kMaxTypedCode);
  const std::u16string typed = before.toStdU16String();
  const Tres_emotions* table = editor->content.emotions();
  const std::string folder = editor->content.program_folder();
  for (size_t i = typed.size(); i-- > 0;) {
    const std::u16string_view code = std::u16string_view(typed).substr(i);
    if (typed[i] == u'^' && code.size() == 5 && is_mobile_code(code)) {
      const std::string file = mobile_emoticon_file(folder, code);
      if (!file_exists(file)) return;  // the typed characters stay as they are
      QTextCursor c = caret;
      c.setPosition(caret.position() - 5, QTextCursor::KeepAnchor);
      editor->setTextCursor(c);
      // If the insertion fails, the caret goes back without the selection; otherwise the next
      // typed character would overwrite the code.
      if (!insert_picture_named(editor, file, QString::fromStdU16String(std::u16string(code))))
        editor->setTextCursor(caret);
      return;
    }
    if (typed[i] != u'/' || code.size() < 2 || table == nullptr) continue;
    const int n = table->find_code(code);
    // For the typed text "/smx" find_code still finds "/sm", whose three characters differ from
    // the four up to the caret, so the search goes on further left.
    if (n < 0 || table->get_entry(n)->code.size() != code.size()) continue;  // the code must end at the caret
    QTextCursor c = caret;
    c.setPosition(caret.position() - static_cast<int>(code.size()), QTextCursor::KeepAnchor);
    editor->setTextCursor(c);
    if (!insert_picture(editor, default_emoticon_file(folder, n), static_cast<uint32_t>(n)))
      editor->setTextCursor(caret);
    return;
  }
}

// Walks the items in order and returns what the writer reports as written. Text goes out as it is,
// numbered pictures go through put_object, and a picture with another name writes the name itself,
// which is how a typed "^a012" returns to the message.
int Trhv_edit::get_message_text(Tgui_richedit* editor, std::u16string& out, int capacity,
                                const TEditObjectSink& on_object) const {
  out.clear();
  if (editor == nullptr) return 0;
  const Tres_emotions* table = editor->content.emotions();
  tag_message_writer w(out, capacity, table, kMessageLimit);
  for (const tag_rich_item& item : editor->content.items()) {
    if (w.ended()) break;
    if (item.kind == tag_rich_item::Text) {
      const std::u16string text = item.text.toStdU16String();
      if (!w.fits(item.starts_line, text.size())) continue;  // left out; a later shorter item may fit
      if (!w.put(item.starts_line, text)) break;
      continue;
    }
    if (item.kind != tag_rich_item::Picture || item.name.isEmpty()) continue;
    const std::u16string name = item.name.toStdU16String();
    uint32_t k = 0;
    if (!picture_number(name, u"", k)) {
      if (!w.put(item.starts_line, name)) break;
      continue;
    }
    // One range of numbers serves both: up to 96 a number is taken as a table entry, above that as
    // an object of the message, so an object number has to lie above 96 to be reported.
    const bool object = k > static_cast<uint32_t>(Tres_emotions::kObjectMarker);
    // Called before the write, so an object is reported even if it is then skipped or no longer
    // fits.
    if (object && on_object) on_object(k);
    // An object needs the marker's entry in the table, an emoticon its own; without that entry the
    // picture is left out.
    if (table == nullptr || table->get_entry(object ? Tres_emotions::kObjectMarker : static_cast<int>(k)) == nullptr)
      continue;
    if (!w.put_object(item.starts_line, k)) break;
  }
  return w.written();
}

int Trhv_edit::get_selected_text(Tgui_richedit* editor, std::u16string& out, int capacity) const {
  out.clear();
  if (editor == nullptr) return 0;
  tag_message_writer w(out, capacity, editor->content.emotions());
  for (const tag_rich_item& item : selected_items(editor->content, editor->textCursor())) {
    if (item.kind == tag_rich_item::Text) {
      if (!w.put(item.starts_line, item.text.toStdU16String())) break;
      continue;
    }
    if (item.kind != tag_rich_item::Picture || item.name.isEmpty()) continue;
    const std::u16string name = item.name.toStdU16String();
    uint32_t k = 0;
    if (picture_number(name, u"recv:", k)) {
      // A name such as "recv:12" is written as "/tt:12:". The result of put does not matter, as
      // the loop ends either way.
      const std::string marker = "/tt:" + std::to_string(k) + ":";
      w.put(false, std::u16string(marker.begin(), marker.end()));
      break;  // a received picture ends the copy
    }
    const bool ok = picture_number(name, u"", k) ? w.put_object(item.starts_line, k) : w.put(item.starts_line, name);
    if (!ok) break;
  }
  return w.written();
}

bool Trhv_edit::is_empty(Tgui_richedit* editor) const { return editor == nullptr || editor->content.is_empty(); }

// Adds up text and name lengths, so a picture named "12" counts as 2. It measures the content and
// is not the length get_message_text would write.
int Trhv_edit::get_text_length(Tgui_richedit* editor) const {
  if (editor == nullptr) return 0;
  int n = 0;
  for (const tag_rich_item& item : editor->content.items()) n += static_cast<int>(item.text.size() + item.name.size());
  return n;
}

bool Trhv_edit::is_picture_selected(Tgui_richedit* editor) const {
  if (editor == nullptr) return false;
  tag_rich_item item;
  return single_selected_item(editor->content, editor->textCursor(), item) && item.kind == tag_rich_item::Picture;
}

void Trhv_edit::get_font(Tgui_richedit* editor, tag_font_data& font) const {
  if (editor == nullptr) return;
  read_font_record(editor->content.styles.text_style(0).format, font);
}

void Trhv_edit::set_font(Tgui_richedit* editor, const tag_font_data& font) const {
  if (editor == nullptr || editor->content.styles.text.empty()) return;
  // The style is changed first, because both the restyling of existing text and the typing format
  // are taken from it. With a selection use_input_font does nothing, so the typing format then
  // stays as it is for the moment.
  apply_font_record(editor->content.styles.text.front().format, font);
  editor->content.restyle_text(0);
  editor->use_input_font();
}

void Trhv_edit::choose_and_set_font(Tgui_richedit* editor) const {
  // Starts zeroed because get_font leaves the record alone without an editor, and choose_font
  // reads a zero size, colour or charset as not set.
  tag_font_data font{};
  get_font(editor, font);
  if (choose_font(editor, font)) set_font(editor, font);
}

bool Trhv_edit::choose_font(Tgui_richedit* editor, tag_font_data& font) const {
  // The dialog starts from the desktop's font, then takes what the record holds.
  const QFont desktop = QApplication::font();
  FontChoice choice;
  choice.face = desktop.family();
  // pixelSize is -1 for a font set in points, which are then converted at 96 dpi: 9 points give 12
  // pixels, so height -12.
  choice.height = desktop.pixelSize() > 0 ? -desktop.pixelSize() : -qRound(desktop.pointSizeF() * 96.0 / 72.0);
  size_t n = 0;
  while (n < kMaxFontFaceChars && font.name[n] != 0) ++n;
  if (n > 0) choice.face = QString::fromUtf16(font.name, static_cast<qsizetype>(n));
  // The dialog's height is two pixels larger than the recorded size: -17 opens as -19 and comes
  // back as -17 below. A positive 17 opens the same way and so comes back negative.
  if (font.size != 0) choice.height = -(std::abs(font.size) + 2);
  if (font.color != 0) choice.colour = font.color;
  if (font.charset != 0) choice.charset = font.charset;
  choice.underline = font.underline;
  choice.italic = font.italic;
  choice.strikeout = font.strikeout;
  choice.bold = font.bold;
  if (!services().dialogs->choose_font(editor, &choice)) return false;
  // Clearing has to wait until the old values are in choice and the dialog has been confirmed, so
  // a cancelled dialog leaves the record unchanged.
  std::memset(&font, 0, sizeof font);
  set_font_face(font, choice.face.toStdU16String());
  font.size = choice.height + 2;
  font.color = choice.colour;
  font.charset = choice.charset;
  font.underline = choice.underline;
  font.italic = choice.italic;
  font.strikeout = choice.strikeout;
  font.bold = choice.bold;
  return true;
}

}  // namespace kv
