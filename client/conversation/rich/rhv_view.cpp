/*
 * Builds and serves the read-only message view: a text browser whose content is written by a set
 * of operations that append text, links, pictures and embedded controls at its end. The operations
 * keep no state of their own; text, item names and styles live in the view's content object. A
 * picture's name records its origin, and copying, resizing and searching later decide by that
 * name. Jump links carry a number that a click hands to OnJump, while other links are opened by
 * address. Item indexes and positions come from a walk over the current content, so they must be
 * used before the content changes again.
 */
#include "client/conversation/rich/rhv_view.h"

#include <QAbstractTextDocumentLayout>
#include <QContextMenuEvent>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>

#include "client/conversation/rich/emotions.h"
#include "client/conversation/rich/rich_text_common.h"
#include "client/foundation/fun_commoncc.h"
#include "client/platform/services.h"
#include "platform/paths.h"

namespace kv {

// Null until assigned elsewhere. The control's own methods do not depend on it: they make a
// temporary Trhv_view for each call, so copying and selection queries work while this is still
// null.
Trhv_view* g_rhv_view = nullptr;

namespace {

// Added to a user id to form the jump tag of a name in a message header: user 1234 gets tag 51234.
// An OnJump handler subtracts it again to get the id.
constexpr uint32_t kNameTagBase = 50000;

// Writes the link target as scheme, colon, number. on_anchor reads it back through the URL's
// scheme and path, so the two must keep the same form.
QString tag_href(long long tag) { return QStringLiteral("%1:%2").arg(QLatin1String(kTagLinkScheme)).arg(tag); }

}  // namespace

// ---- the control -------------------------------------------------------------------------------

Tgui_richview::Tgui_richview(QWidget* parent) : QTextBrowser(parent), TControlProps(this), content(this) {
  content.styles = Trvs_styles::message_view();
  // With openLinks on, the browser would load a clicked link as its new document and replace the
  // messages. Switched off, it still emits anchorClicked, which on_anchor handles.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setUndoRedoEnabled(false);  // a view is written only by its operations: no undo history to keep
  QObject::connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { on_anchor(url); });
}

// Empties the content while the browser base, with its document and viewport, still exists; the
// base destructors run only after this body.
Tgui_richview::~Tgui_richview() { content.clear(); }

// Drops the owner's callbacks. The event handlers test each callback before calling it, so events
// that arrive afterwards do nothing for the owner.
void Tgui_richview::detach_events() {
  OnJump = nullptr;
  OnPopup = nullptr;
  OnResize = nullptr;
}

void Tgui_richview::on_anchor(const QUrl& url) {
  // Following a link selects it as the keyboard's focus mark; the mark is let go once the link is
  // followed, or the lines added after it would grow into the mark (and be drawn framed). Tab
  // goes on from where the link ends.
  QTextCursor at = textCursor();
  if (at.hasSelection()) {
    // Without KeepAnchor the anchor moves along with the cursor, and that is what removes the
    // selection.
    at.setPosition(at.selectionEnd());
    setTextCursor(at);
  }
  // QUrl returns the scheme in lower case, so kTagLinkScheme must be lower case to match. For tag
  // 51234 the path is "51234" and OnJump gets that number; a path that is no int is dropped here
  // and does not reach open_link.
  if (url.scheme() == QLatin1String(kTagLinkScheme)) {
    bool ok = false;
    const int tag = url.path().toInt(&ok);
    if (ok && OnJump) OnJump(this, tag);
    return;
  }
  open_link(url.toString());
}

QVariant Tgui_richview::loadResource(int, const QUrl&) { return {}; }  // pictures come only from the operations

// Gives Qt the selection as message text only, with emoticon pictures turned back into their
// codes; the caller takes ownership of the object. The const_cast is needed because
// get_selected_text takes a non-const view, though it only reads the cursor and the items.
QMimeData* Tgui_richview::createMimeDataFromSelection() const {
  auto* mime = new QMimeData;
  std::u16string text;
  Trhv_view().get_selected_text(const_cast<Tgui_richview*>(this), text, kMaxCopiedText + 1);
  mime->setText(QString::fromStdU16String(text));
  return mime;
}

// The capacity handed on is one more than the wanted number of characters, as in
// createMimeDataFromSelection.
QString Tgui_richview::selected_text(int max_chars) {
  std::u16string text;
  Trhv_view().get_selected_text(this, text, max_chars + 1);
  return QString::fromStdU16String(text);
}

// A selected file icon gives false here because the file_item flag is dropped, whereas
// selected_picture_file does return an icon's file.
bool Tgui_richview::picture_selected() {
  bool file_item = false;
  return Trhv_view().is_single_picture_selected(this, file_item);
}

QString Tgui_richview::selected_picture_file() {
  tag_rich_item item;
  if (!single_selected_item(content, textCursor(), item) || item.kind != tag_rich_item::Picture) return {};
  return QString::fromStdString(item.file);
}

// The item is passed only when the selection is exactly one item; otherwise a null pointer goes
// with the text alone.
void Tgui_richview::copy_with_picture(const QString& text) {
  tag_rich_item item;
  copy_selection_to_clipboard(single_selected_item(content, textCursor(), item) ? &item : nullptr, text);
}

void Tgui_richview::select_all() {
  selectAll();
  viewport()->update();
}

void Tgui_richview::clear_all() {
  content.clear();
  viewport()->update();
}

// Finds the picture under a viewport point and writes out only on success. The nearest cursor
// position lies before a picture when its left half is hit and after it when its right half is
// hit, so both are tried: for a picture at position 10, a click on the right half yields 11, and
// then 10 is found.
bool Tgui_richview::picture_at(QPoint point, tag_rich_item& out) {
  const int near = cursorForPosition(point).position();
  for (const int position : {near, near - 1}) {
    if (position < 0) continue;
    for (const tag_rich_item& item : content.items_between(position, position + 1)) {
      if (item.kind != tag_rich_item::Picture || item.position != position) continue;
      // The nearest cursor position also exists for a click in the empty space beside a picture,
      // so the point must really lie inside the character's rectangle.
      if (!content.char_rect(position).contains(point)) continue;
      out = item;
      return true;
    }
  }
  return false;
}

// A picture occupies one character, so selecting from its position to the next selects exactly the
// picture. When nothing is hit, the present selection stays.
bool Tgui_richview::select_picture_at(QPoint point) {
  tag_rich_item item;
  if (!picture_at(point, item)) return false;
  QTextCursor c(document());
  c.setPosition(item.position);
  c.setPosition(item.position + 1, QTextCursor::KeepAnchor);
  setTextCursor(c);
  return true;
}

// Rows are the control items whose control still exists, in document order. test_row_point counts
// with the same filter, so an index in this array is a valid row number there; change both
// together.
QJsonArray Tgui_richview::test_rows() const {
  QJsonArray rows;
  for (const tag_rich_item& item : content.items()) {
    const IViewControl* c = item.kind == tag_rich_item::Control ? content.control(item.control) : nullptr;
    if (c == nullptr) continue;
    rows.append(QJsonObject{{QStringLiteral("text"), c->test_text()}, {QStringLiteral("active"), c->test_active()}});
  }
  return rows;
}

bool Tgui_richview::test_row_point(int row, QWidget** target, QPoint* at) {
  int n = 0;
  for (const tag_rich_item& item : content.items()) {
    const IViewControl* c = item.kind == tag_rich_item::Control ? content.control(item.control) : nullptr;
    // The counter advances only for items with a control, because the null test comes first and
    // short-circuits.
    if (c == nullptr || n++ != row) continue;
    QRect box = content.control_rect(item.control);
    if (box.isEmpty()) return false;
    // Scrolled into view first, as a user would before clicking it.
    if (!viewport()->rect().contains(box)) {
      // The box is relative to the viewport, so adding its top to the scroll value brings it to
      // the upper edge with 4 pixels to spare: at value 100 with top 500, the bar goes to 596.
      // Scrolling moves the box, which is why it is read again afterwards.
      verticalScrollBar()->setValue(verticalScrollBar()->value() + box.top() - 4);
      box = content.control_rect(item.control);
    }
    *target = viewport();
    *at = box.topLeft() + c->click_point();
    return true;
  }
  return false;
}

void Tgui_richview::keyPressEvent(QKeyEvent* e) {
  // Copy is handled here because the browser's own copy would take the text of
  // createMimeDataFromSelection, which keeps bare line feeds. Cut does the same as copy and
  // removes nothing. Without a selection the key goes to the base class and the clipboard is left
  // alone.
  if (e == QKeySequence::Copy || e == QKeySequence::Cut) {
    if (!textCursor().hasSelection()) {
      QTextBrowser::keyPressEvent(e);
      return;
    }
    QString text = selected_text(kMaxCopiedText);
    std::u16string crlf;
    Tfun_commoncc::lf_to_crlf(text.toStdU16String(), crlf);
    if (picture_selected()) copy_with_picture(QString::fromStdU16String(crlf));
    else services().clipboard->set_text(QString::fromStdU16String(crlf));
    return;
  }
  QTextBrowser::keyPressEvent(e);
}

// A press on an embedded control goes to that control in its own coordinates and not to the
// browser, so it starts no text selection. Control numbers are above 0; anything else means no
// control was hit.
void Tgui_richview::mousePressEvent(QMouseEvent* e) {
  QPoint local;
  const int control = content.control_at(e->position().toPoint(), &local);
  if (control > 0) {
    // Remembered until the release, so that moves and the release reach the same control even when
    // the pointer has left its box.
    mouse_control_ = control;
    content.control(control)->control_mouse(static_cast<int>(e->type()), local, e->button());
    e->accept();
    return;
  }
  QTextBrowser::mousePressEvent(e);
}

void Tgui_richview::mouseMoveEvent(QMouseEvent* e) {
  if (mouse_control_ > 0) {
    // Box and control are looked up anew for each event, since the control may have gone since the
    // press; the event is then swallowed without a call. The local point may lie outside the box:
    // with the box's left edge at 40 and the pointer at 30, x is -10.
    const QRect box = content.control_rect(mouse_control_);
    if (IViewControl* c = content.control(mouse_control_); c != nullptr && !box.isEmpty())
      c->control_mouse(static_cast<int>(e->type()), e->position().toPoint() - box.topLeft(), e->button());
    e->accept();
    return;
  }
  QTextBrowser::mouseMoveEvent(e);
}

void Tgui_richview::mouseReleaseEvent(QMouseEvent* e) {
  if (mouse_control_ > 0) {
    const int control = mouse_control_;
    // The capture ends before the control is called, so whatever its handler sets off already
    // finds the view released.
    mouse_control_ = 0;
    const QRect box = content.control_rect(control);
    if (IViewControl* c = content.control(control); c != nullptr && !box.isEmpty())
      c->control_mouse(static_cast<int>(e->type()), e->position().toPoint() - box.topLeft(), e->button());
    e->accept();
    return;
  }
  QTextBrowser::mouseReleaseEvent(e);
}

// The base class is not called and the event is accepted even without a handler, so Qt's standard
// context menu does not appear.
void Tgui_richview::contextMenuEvent(QContextMenuEvent* e) {
  if (OnPopup) OnPopup(this, e->globalPos());
  e->accept();
}

void Tgui_richview::resizeEvent(QResizeEvent* e) {
  // The base class goes first, so the text is laid out for the new width before the owner's
  // OnResize handler runs.
  QTextBrowser::resizeEvent(e);
  if (OnResize) OnResize(this);
}

void Tgui_richview::showEvent(QShowEvent* e) {
  QTextBrowser::showEvent(e);
  // Animated pictures are resumed on show and paused on hide, so a hidden view spends no time on
  // them.
  content.set_animations_paused(false);
}

void Tgui_richview::hideEvent(QHideEvent* e) {
  QTextBrowser::hideEvent(e);
  content.set_animations_paused(true);
}

void Tgui_richview::fit_pictures(bool fit) {
  // Sizes are computed from the natural size each time, so repeated resizing adds up no rounding
  // error and fit = false restores the original. With a viewport 443 wide the limit is 400, and an
  // 800 x 600 picture is shown at 400 x 300. A 1000 x 2 picture would round to height 0, hence the
  // minimum of 1. When the limit is 0 or less, the natural size is used.
  const int limit = viewport()->width() - 43;
  const Trich_content::Tbatch batch(content);
  for (const tag_rich_item& item : content.items()) {
    if (item.kind != tag_rich_item::Picture || item.natural.width() <= 200) continue;
    // Only pictures named "view:" or "recv:" are scaled; emoticons named by their code and file
    // icons keep their size.
    if (!item.name.startsWith(QLatin1String("view:")) && !item.name.startsWith(QLatin1String("recv:"))) continue;
    QSize shown = item.natural;
    if (fit && limit > 0 && limit < item.natural.width())
      shown = QSize(limit, std::max(1, item.natural.height() * limit / item.natural.width()));
    content.set_picture_size(item.position, shown);
  }
}

// ---- the operations ----------------------------------------------------------------------------

void Trhv_view::add_message_text(Tgui_richview* view, std::u16string_view text, int style, bool pictures,
                                 bool view_names, const TViewObjectCallback& on_object) const {
  // Splits the text into tokens and appends each at the end of the view, in order. Tokens hold
  // only offsets, so the text must stay alive during the call. The helpers called in the loop open
  // batches on the same content while this one is open, so batches must nest.
  if (view == nullptr) return;
  Trich_content& c = view->content;
  const Trich_content::Tbatch batch(c);
  const Tres_emotions* table = c.emotions();
  std::vector<tag_content_token> tokens;
  scan_message_content(text, table, tag_scan_options{}, tokens);
  const std::string folder = c.program_folder();
  for (const tag_content_token& t : tokens) {
    const std::u16string_view piece = text.substr(static_cast<size_t>(t.start), static_cast<size_t>(t.length));
    switch (t.kind) {
      case tag_content_token::Text: add_text_with_links(view, piece, style, 5); break;
      case tag_content_token::LineBreak: {
        QTextCursor end = c.end_cursor();
        c.insert_text(end, u"\n", c.text_format(style, QStringLiteral("0")));
        break;
      }
      case tag_content_token::Mobile: {
        // When the file is missing or cannot be inserted, the code is written as text, so the
        // reader still sees what was sent.
        const std::string file = mobile_emoticon_file(folder, piece);
        if (!file_exists(file) || !add_picture_named(view, file, QString::fromStdU16String(std::u16string(piece))))
          add_text_with_links(view, piece, style, 5);
        break;
      }
      // Numbers up to kLastStill follow the pictures switch and are named by their code, which
      // get_selected_text copies back unchanged. Higher numbers are pictures regardless of the
      // switch and are named by number; of those, only the ones with the "view:" prefix come back
      // in a copy.
      case tag_content_token::Emoticon:
        if (t.number <= Tres_emotions::kLastStill && !pictures) add_text_with_links(view, piece, style, 5);
        else if (t.number <= Tres_emotions::kLastStill)
          add_picture_named(view, default_emoticon_file(folder, t.number), QString::fromStdU16String(std::u16string(piece)));
        else
          add_picture_file(view, default_emoticon_file(folder, t.number), static_cast<uint32_t>(t.number), view_names);
        break;
      // The callback gets the object's number and the code of its table entry and decides what to
      // show. Without one, the entry's default picture is added, but named by the object number
      // and not by the emoticon number.
      case tag_content_token::Object:
        if (on_object) on_object(view, t.object, table->get_entry(t.number)->code);
        else add_picture_file(view, default_emoticon_file(folder, t.number), t.object, view_names);
        break;
    }
  }
}

void Trhv_view::add_header(Tgui_richview* view, std::u16string_view time, std::u16string_view name, bool incoming,
                           uint32_t user_id, int para_without_id) const {
  // Writes the name, two spaces, the time and a line feed, so the message text that follows starts
  // on its own line. With a user id the name is a jump link and only the rest takes the time
  // style; with id 0 the whole line is one run of plain text. para_without_id counts only in that
  // second case.
  if (view == nullptr) return;
  Trich_content& c = view->content;
  const Trich_content::Tbatch batch(c);
  QTextCursor end = c.end_cursor();
  const int time_style = incoming ? 1 : 0;
  std::u16string rest = u"  ";
  rest += time;
  rest += u"\n";
  if (user_id != 0) {
    // Widened before the addition, so an id near the top of the 32-bit range does not wrap round.
    const long long tag = static_cast<long long>(user_id) + kNameTagBase;
    const QTextCharFormat name_format = c.text_format(incoming ? 2 : 0, QString::number(tag), tag_href(tag));
    c.start_paragraph(end, 1, name_format);
    c.insert_text(end, name, name_format);
    c.insert_text(end, rest, c.text_format(time_style, QStringLiteral("0")), 0);
    return;
  }
  const QTextCharFormat f = c.text_format(time_style, QStringLiteral("0"));
  std::u16string line(name);
  line += rest;
  c.start_paragraph(end, para_without_id, f);
  c.insert_text(end, line, f, para_without_id == 4 ? 4 : 0);
}

void Trhv_view::add_message_header(Tgui_richview* view, std::u16string_view time, std::u16string_view name,
                                   bool incoming, uint32_t user_id) const {
  add_header(view, time, name, incoming, user_id, 1);
}

void Trhv_view::add_voice_message_header(Tgui_richview* view, std::u16string_view time, std::u16string_view name,
                                         bool incoming, uint32_t user_id) const {
  // Differs from add_message_header only when user_id is 0: the paragraph style is then 4 instead
  // of 1.
  add_header(view, time, name, incoming, user_id, 4);
}

void Trhv_view::add_line_with_emoticons(Tgui_richview* view, std::u16string_view text, int style) const {
  if (view == nullptr) return;
  Trich_content& c = view->content;
  const Trich_content::Tbatch batch(c);
  // Called first, so the line stands in a paragraph of its own whatever was written before.
  new_line(view);
  std::vector<tag_content_token> tokens;
  tag_scan_options options;
  // With these three kinds switched off, the loop needs two cases only: emoticons become pictures,
  // without regard to any picture switch, and every other token is written as its own text.
  options.mobile_codes = options.protect_urls = options.read_objects = false;
  scan_message_content(text, c.emotions(), options, tokens);
  const QTextCharFormat f = c.text_format(style, QStringLiteral("0"));
  const std::string folder = c.program_folder();
  for (const tag_content_token& t : tokens) {
    // Fetched again for each token, because add_picture_file appends through a cursor of its own.
    QTextCursor end = c.end_cursor();
    if (t.kind == tag_content_token::Emoticon)
      add_picture_file(view, default_emoticon_file(folder, t.number), static_cast<uint32_t>(t.number), true);
    else
      c.insert_text(end, text.substr(static_cast<size_t>(t.start), static_cast<size_t>(t.length)), f);
  }
}

void Trhv_view::new_line(Tgui_richview* view) const {
  if (view == nullptr) return;
  const Trich_content::Tbatch batch(view->content);
  QTextCursor end = view->content.end_cursor();
  view->content.start_paragraph(end, 0, view->content.text_format(4, QStringLiteral("0")));
}

void Trhv_view::append_text(Tgui_richview* view, std::u16string_view text) const {
  // Starts no paragraph: the text continues the last one, in style 3 and with tag "0", which
  // carries no jump.
  if (view == nullptr) return;
  const Trich_content::Tbatch batch(view->content);
  QTextCursor end = view->content.end_cursor();
  view->content.insert_text(end, text, view->content.text_format(3, QStringLiteral("0")));
}

void Trhv_view::append_link(Tgui_richview* view, std::u16string_view text, bool new_paragraph, int tag) const {
  // Appends a link whose click passes the tag to OnJump. Tags share one number range with the
  // header names, so a tag of 51234 could not be told from the name of user 1234. For a link
  // within the running paragraph, -1 is passed instead of a paragraph style.
  if (view == nullptr) return;
  Trich_content& c = view->content;
  const Trich_content::Tbatch batch(c);
  const QTextCharFormat f = c.text_format(5, QString::number(tag), tag_href(tag));
  QTextCursor end = c.end_cursor();
  c.start_paragraph(end, new_paragraph ? 0 : -1, f);
  c.insert_text(end, text, f);
}

void Trhv_view::add_text_with_links(Tgui_richview* view, std::u16string_view text, int style, int link_style) const {
  if (view == nullptr || text.empty()) return;
  Trich_content& c = view->content;
  const Trich_content::Tbatch batch(c);
  std::vector<tag_url_txt_node> urls;
  // The URLs must come in ascending order and without overlap, because start - done is unsigned
  // and would wrap. For 20 characters with a URL at 4 of length 10, characters 0-3 go in plain,
  // 4-13 as a link and 14-19 plain. A URL at the very start or end makes the plain piece empty.
  find_urls(text, urls);
  const QString tag = QStringLiteral("0");
  const QTextCharFormat plain = c.text_format(style, tag);
  QTextCursor end = c.end_cursor();
  size_t done = 0;
  for (const tag_url_txt_node& u : urls) {
    const size_t start = static_cast<size_t>(u.start), length = static_cast<size_t>(u.length);
    c.insert_text(end, text.substr(done, start - done), plain);
    const std::u16string_view url = text.substr(start, length);
    // The link target is the URL text itself, so on_anchor passes it to open_link unless it has
    // the jump scheme.
    c.insert_text(end, url, c.text_format(link_style, tag, QString::fromStdU16String(std::u16string(url))));
    done = start + length;
  }
  c.insert_text(end, text.substr(done), plain);
}

bool Trhv_view::add_picture_file(Tgui_richview* view, const std::string& path, uint32_t number, bool view_name,
                                 int* width, int* height) const {
  if (view == nullptr) return false;
  // Number 12 becomes "view:12" or just "12". The prefix decides whether fit_pictures may scale
  // the picture and whether a copy includes it. The width and height are written only when the
  // insertion succeeds.
  const QString name = (view_name ? QStringLiteral("view:") : QString()) + QString::number(number);
  const Trich_content::Tbatch batch(view->content);
  QTextCursor end = view->content.end_cursor();
  QSize size;
  if (!view->content.insert_picture(end, path, name, QString(), &size)) return false;
  if (width != nullptr) *width = size.width();
  if (height != nullptr) *height = size.height();
  return true;
}

bool Trhv_view::add_view_picture(Tgui_richview* view, const std::string& path, uint32_t number, int* width,
                                 int* height) const {
  return add_picture_file(view, path, number, true, width, height);
}

bool Trhv_view::add_picture_named(Tgui_richview* view, const std::string& path, const QString& name) const {
  if (view == nullptr) return false;
  const Trich_content::Tbatch batch(view->content);
  QTextCursor end = view->content.end_cursor();
  return view->content.insert_picture(end, path, name, QString());
}

bool Trhv_view::add_file_icon(Tgui_richview* view, const std::string& path, uint32_t number) const {
  // Accepts only paths whose last three characters are "bmp" in either case; the loop lowers ASCII
  // letters only. The size test keeps the substr start from wrapping on a shorter path.
  if (view == nullptr || path.size() < 3) return false;
  std::string ext = path.substr(path.size() - 3);
  for (char& ch : ext) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  if (ext != "bmp") return false;
  const Trich_content::Tbatch batch(view->content);
  QTextCursor end = view->content.end_cursor();
  // The "file:" prefix is what makes is_single_picture_selected report an icon and not a picture,
  // and it keeps the icon out of copied message text.
  return view->content.insert_picture(end, path, QStringLiteral("file:%1").arg(number), QStringLiteral("100000"));
}

bool Trhv_view::set_received_picture(Tgui_richview* view, int item, const std::string& path, uint32_t number,
                                     int* width, int* height) const {
  // Replaces a picture already in the view, such as a placeholder, by the received file. The item
  // is an index as the find functions deliver it, valid only until the content changes. The new
  // name is "recv:N", so a later search must use that and not the old name.
  if (view == nullptr || item < 0) return false;
  const std::vector<tag_rich_item> items = view->content.items();
  if (item >= static_cast<int>(items.size()) || items[static_cast<size_t>(item)].kind != tag_rich_item::Picture)
    return false;
  QSize size;
  if (!view->content.replace_picture(items[static_cast<size_t>(item)].position, path,
                                     QStringLiteral("recv:%1").arg(number), QStringLiteral("0"), &size))
    return false;
  if (width != nullptr) *width = size.width();
  if (height != nullptr) *height = size.height();
  return true;
}

int Trhv_view::find_picture_item(Tgui_richview* view, const QString& name, int& item) const {
  // Returns the position of the first picture with this name and sets item to its index. When
  // there is none, item is -1 and the result is the end of the document, 0 for an empty one. Since
  // 0 can also be a real position, callers must test item and not the result.
  item = -1;
  if (view == nullptr) return 0;
  const std::vector<tag_rich_item> items = view->content.items();
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == tag_rich_item::Picture && items[i].name == name) {
      item = static_cast<int>(i);
      return items[i].position;
    }
  }
  return view->document()->characterCount() - 1;
}

int Trhv_view::find_last_picture_item(Tgui_richview* view, const QString& name, int& item) const {
  item = -1;
  if (view == nullptr) return 0;
  const std::vector<tag_rich_item> items = view->content.items();
  // Searches backwards with an unsigned index: the decrement inside the test makes three items
  // visit 2, 1, 0, and an empty list visits none.
  for (size_t i = items.size(); i-- > 0;) {
    if (items[i].kind == tag_rich_item::Picture && items[i].name == name) {
      item = static_cast<int>(i);
      return items[i].position;
    }
  }
  return view->document()->characterCount() - 1;
}

bool Trhv_view::click_picture_item(Tgui_richview* view, int item) const {
  // Selects the picture as select_picture_at would after a click. An index out of range or an item
  // of another kind leaves the selection as it was.
  if (view == nullptr || item < 0) return false;
  const std::vector<tag_rich_item> items = view->content.items();
  if (item >= static_cast<int>(items.size()) || items[static_cast<size_t>(item)].kind != tag_rich_item::Picture)
    return false;
  QTextCursor c(view->document());
  c.setPosition(items[static_cast<size_t>(item)].position);
  c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
  view->setTextCursor(c);
  return true;
}

int Trhv_view::add_control_item(Tgui_richview* view, std::unique_ptr<IViewControl> control, int para) const {
  // Takes ownership of the control; if the view is null, the control is destroyed on return and
  // the result is 0. Otherwise the result is the control's number, which content.control and
  // control_rect take.
  if (view == nullptr) return 0;
  Trich_content& c = view->content;
  const Trich_content::Tbatch batch(c);
  QTextCursor end = c.end_cursor();
  c.start_paragraph(end, para, c.text_format(3, QStringLiteral("0")));
  return c.insert_control(end, std::move(control));
}

int Trhv_view::get_selected_text(Tgui_richview* view, std::u16string& out, int capacity) const {
  out.clear();
  if (view == nullptr) return 0;
  // The writer fills out up to the capacity, and a refused put ends the loop, so a text that is
  // too long is cut off, not rejected.
  tag_message_writer w(out, capacity, view->content.emotions());
  for (const tag_rich_item& item : selected_items(view->content, view->textCursor())) {
    if (item.kind == tag_rich_item::Text) {
      if (!w.put(item.starts_line, item.text.toStdU16String())) break;
      continue;
    }
    if (item.kind != tag_rich_item::Picture || item.name.isEmpty()) continue;
    const std::u16string name = item.name.toStdU16String();
    // These names are themselves message codes and go out unchanged.
    if (name[0] == u'/' || (name.size() == 5 && is_mobile_code(name))) {
      if (!w.put(item.starts_line, name)) break;
      continue;
    }
    uint32_t number = 0;
    // "view:12" and "recv:12" are both written as object 12. Pictures with other names, such as
    // file icons, are skipped and the copy goes on.
    if (!picture_number(name, u"view:", number) && !picture_number(name, u"recv:", number)) continue;
    if (!w.put_object(item.starts_line, number)) break;
  }
  return w.written();
}

bool Trhv_view::is_single_picture_selected(Tgui_richview* view, bool& file_item) const {
  // For a single file icon the result is false but file_item is true, which lets the caller tell
  // an icon from no picture at all.
  file_item = false;
  if (view == nullptr) return false;
  tag_rich_item item;
  if (!single_selected_item(view->content, view->textCursor(), item) || item.kind != tag_rich_item::Picture)
    return false;
  if (item.name.startsWith(QLatin1String("file:"))) {
    file_item = true;
    return false;
  }
  return true;
}

bool Trhv_view::is_empty(Tgui_richview* view) const { return view == nullptr || view->content.is_empty(); }

int Trhv_view::add_font_style(Tgui_richview* view, const tag_font_data& font) const {
  // Copies style 0, applies the font record to the copy and appends it. The result is its index,
  // to be passed as a style number: with six styles present, the new one is 6. Earlier indexes
  // stay valid because styles are only added at the end. Each call adds one, even for a font used
  // before.
  if (view == nullptr) return 0;
  Trvs_styles& styles = view->content.styles;
  tag_text_style s = styles.text_style(0);
  s.name = QStringLiteral("Font Style");
  s.jump = false;
  apply_font_record(s.format, font);
  styles.text.push_back(std::move(s));
  return static_cast<int>(styles.text.size()) - 1;
}

void Trhv_view::scroll_to_end(Tgui_richview* view) const {
  if (view == nullptr) return;
  QTextDocument* doc = view->document();
  // The layout of the last block (and of all before it) is finished before the scroll range is read.
  (void)doc->documentLayout()->blockBoundingRect(doc->lastBlock());
  QScrollBar* bar = view->verticalScrollBar();
  // When the whole text fits into the view, the maximum is 0 and nothing moves.
  bar->setValue(bar->maximum());
}

}  // namespace kv
