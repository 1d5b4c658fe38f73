/*
 * Fills a QTextEdit's document with styled text, pictures and control items, and reads it back as
 * a list of items. What an item is lives in custom properties of the character and block formats;
 * side tables hold the decoded pictures, by path and by resource URL, and the controls, by number.
 * Text and objects are put in through a caller's cursor, and Qt's layout then calls back into
 * intrinsicSize and drawObject to measure and paint the objects. Kept copies and animation players
 * share one byte budget: those drawn longest ago are given up and made again when next drawn.
 * clear empties tables and document together.
 */
#include "client/conversation/rich/rich_content.h"

#include <QAbstractTextDocumentLayout>
#include <QMovie>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "client/conversation/rich/emotions.h"
#include "client/conversation/rich/font_spec.h"
#include "client/conversation/rich/picture_file.h"
#include "client/platform/canvas.h"
#include "platform/paths.h"

namespace kv {

// One entry per file path, shared by every place in the document that shows the file. Entries are
// held by unique_ptr and stay until clear(), so the raw pointers in by_url_ and in the
// frameChanged connection keep their target; the budget takes only `kept` and `movie` away.
struct Trich_content::Picture {
  std::string path;
  // The name the image formats carry ("kvpic:" and a number); picture_of finds the entry by it
  // when the layout measures or paints.
  QUrl url;
  // The first frame's size at loading. It caps the size of a kept copy and is the basis of a
  // player's cost, and it is not measured again when the file is decoded anew.
  QSize natural;
  QPixmap kept;         // a copy scaled to what is shown; null once given up (decoded again when drawn)
  uint64_t drawn = 0;   // the draw count when it was last drawn or loaded
  bool broken = false;  // the file no longer decodes: drawn as an empty box
  bool animated = false;
  std::unique_ptr<QMovie> movie;         // an animation's player while it holds a frame
  std::vector<QTextCursor> occurrences;  // the animated picture's characters; they move with the text
};

namespace {

QTextCharFormat style_format(const QColor& colour, int point_size = 0, bool bold = false, bool underline = false) {
  QTextCharFormat f;
  f.setForeground(colour);
  if (point_size > 0) f.setFontPointSize(point_size);
  if (bold) f.setFontWeight(QFont::Bold);
  if (underline) f.setFontUnderline(true);
  return f;
}

QTextBlockFormat block_format(int indent, int after = 0, Qt::Alignment align = Qt::AlignLeft) {
  QTextBlockFormat f;
  f.setLeftMargin(indent);
  f.setBottomMargin(after);
  f.setAlignment(align);
  return f;
}

// Object characters of outside text would pose as pictures; they are shown as replacement marks.
QString plain_text(std::u16string_view text) {
  QString s = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
  s.replace(QChar::ObjectReplacementCharacter, QChar::ReplacementCharacter);
  return s;
}

// Decides where insert_text starts a new block. U+2029 is Qt's own paragraph separator and must
// not reach insertText as a plain character of a run.
bool is_line_break(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2029; }

// The format of the character at a document position inside its block (none past its end). Reads
// the block's fragments: no cursor, so no line is shaped to place one.
QTextCharFormat char_format_in(const QTextBlock& block, int position) {
  for (auto it = block.begin(); !it.atEnd(); ++it) {
    const QTextFragment frag = it.fragment();
    if (frag.isValid() && frag.contains(position)) return frag.charFormat();
  }
  return {};
}

// A picture's size scaled down, its shape kept, to at most `pixels` pixels.
QSize within_pixels(QSize size, int64_t pixels) {
  // Computed in 64 bits, since width times height can exceed an int. Example: 4000 x 3000 with a
  // bound of 3,000,000 has 12,000,000 pixels, so the factor is sqrt(0.25) = 0.5 and the result
  // 2000 x 1500. Each side stays at least 1, so a thin strip does not become an empty size.
  const int64_t have = static_cast<int64_t>(size.width()) * size.height();
  if (have <= pixels || have <= 0) return size;
  const double f = std::sqrt(static_cast<double>(pixels) / static_cast<double>(have));
  return QSize(std::max(1, static_cast<int>(size.width() * f)), std::max(1, static_cast<int>(size.height() * f)));
}

int64_t pixmap_bytes(const QPixmap& pixmap) {
  // A 100 x 50 pixmap of depth 32 counts as 100 * 50 * 32 / 8 = 20,000 bytes. Depths under 8 bits
  // count as one byte a pixel; a null pixmap costs nothing, which is how keep_within_budget
  // recognises an entry already given up.
  return pixmap.isNull() ? 0 : static_cast<int64_t>(pixmap.width()) * pixmap.height() * std::max(pixmap.depth(), 8) / 8;
}

}  // namespace

// ---- fonts ------------------------------------------------------------------------------------

namespace {

// The faces message specs name that fontconfig does not know by that name.
void install_face_substitutes() {
  // The initialiser of a function-local static runs once, so apply_font_record can call this for
  // each record without adding the substitutions again.
  static const bool done = [] {
    const QString cjk = QStringLiteral("Noto Sans CJK SC");
    QFont::insertSubstitution(QString::fromUtf16(u"\u5FAE\u8F6F\u96C5\u9ED1"), cjk);  // the default spec's face
    QFont::insertSubstitution(QString::fromUtf16(u"\u5B8B\u4F53"), QStringLiteral("Noto Serif CJK SC"));
    return true;
  }();
  (void)done;
}

}  // namespace

// Writes a message's font record over a format. A record without a face or with size 0 leaves the
// format's own face or size; colour, charset and the flags are always written, so a cleared flag
// also turns off what the base style had.
void apply_font_record(QTextCharFormat& format, const tag_font_info& font) {
  install_face_substitutes();
  // The face may fill the whole array without a closing zero, so the count is bounded by
  // kMaxFontFaceChars as well as by the first zero.
  size_t n = 0;
  while (n < kMaxFontFaceChars && font.name[n] != 0) ++n;
  if (n > 0) format.setFontFamilies({QString::fromUtf16(font.name, static_cast<qsizetype>(n))});
  // A negative size is in pixels and a positive one in points: -16 sets 16 pixels, 11 sets 11
  // points. The other unit's property is cleared so that a format never leaves here with both,
  // because read_font_record would then prefer the pixels.
  if (font.size < 0) {
    format.clearProperty(QTextFormat::FontPointSize);
    format.setProperty(QTextFormat::FontPixelSize, -font.size);
  } else if (font.size > 0) {
    format.clearProperty(QTextFormat::FontPixelSize);
    format.setFontPointSize(font.size);
  }
  format.setForeground(to_qcolor(font.color));
  format.setProperty(kPropCharset, static_cast<int>(font.charset));
  format.setFontUnderline(font.underline);
  format.setFontItalic(font.italic);
  format.setFontStrikeOut(font.strikeout);
  format.setFontWeight(font.bold ? QFont::Bold : QFont::Normal);
}

// The reverse of apply_font_record, but it only adds: a property the format lacks leaves the
// caller's value in the record, and the flags are set and never cleared. The caller therefore
// decides the defaults by what it passes in.
void read_font_record(const QTextCharFormat& format, tag_font_info& font) {
  const QStringList families = format.fontFamilies().toStringList();
  if (!families.isEmpty()) set_font_face(font, families.front().toStdU16String());
  // The sign carries the unit back: 16 pixels become -16, 11 points become 11.
  if (format.hasProperty(QTextFormat::FontPixelSize)) font.size = -format.intProperty(QTextFormat::FontPixelSize);
  else if (format.hasProperty(QTextFormat::FontPointSize)) font.size = qRound(format.fontPointSize());
  if (format.hasProperty(QTextFormat::ForegroundBrush)) font.color = from_qcolor(format.foreground().color());
  if (format.hasProperty(kPropCharset)) font.charset = static_cast<uint8_t>(format.intProperty(kPropCharset));
  if (format.fontUnderline()) font.underline = true;
  if (format.fontItalic()) font.italic = true;
  if (format.fontStrikeOut()) font.strikeout = true;
  if (format.fontWeight() >= QFont::Bold) font.bold = true;
}

// ---- style sheets ------------------------------------------------------------------------------

Trvs_styles Trvs_styles::message_view() {
  // The position in each list is the style's number, which callers and the stored format
  // properties use. New styles therefore go to the end; inserting one in between would renumber
  // those behind it.
  Trvs_styles s;
  const QColor green(0, 128, 0), blue(0, 0, 255), red(255, 0, 0);
  s.text.push_back({QStringLiteral("SenderName"), style_format(green)});
  s.text.push_back({QStringLiteral("RecverName"), style_format(blue)});
  // The extra true marks the style as a link style. text_format makes an anchor only for such
  // styles, here numbers 2 and 5.
  s.text.push_back({QStringLiteral("RecverNameUrl"), style_format(blue), true});
  s.text.push_back({QStringLiteral("MessageStyle"), style_format(Qt::black, 11)});
  s.text.push_back({QStringLiteral("ToolTips"), style_format(blue)});
  s.text.push_back({QStringLiteral("UrlLink"), style_format(blue, 0, true, true), true});
  s.text.push_back({QStringLiteral("ToolTipsRedColor"), style_format(red)});
  s.text.push_back({QStringLiteral("Font Style"), style_format(Qt::black)});
  s.para.push_back({QStringLiteral("PeopleMsg"), block_format(15)});
  s.para.push_back({QStringLiteral("PeopleName"), block_format(0)});
  s.para.push_back({QStringLiteral("Tooltips"), block_format(0, 0, Qt::AlignHCenter)});
  s.para.push_back({QStringLiteral("RecordControl"), block_format(15, 10)});
  s.para.push_back({QStringLiteral("RecordControl_People"), block_format(0)});
  return s;
}

Trvs_styles Trvs_styles::message_editor() {
  Trvs_styles s;
  QTextCharFormat normal = style_format(Qt::black, 10);
  normal.setFontFamilies({QStringLiteral("Arial")});
  s.text.push_back({QStringLiteral("Normal text"), normal});
  s.text.push_back({QStringLiteral("Font Style"), style_format(Qt::black)});
  QTextBlockFormat spaced;
  spaced.setLineHeight(150, QTextBlockFormat::ProportionalHeight);
  s.para.push_back({QStringLiteral("Paragraph Style"), spaced});
  // The same format object is reused, so the centred paragraphs keep the 150 percent line height
  // set above.
  spaced.setAlignment(Qt::AlignHCenter);
  s.para.push_back({QStringLiteral("Centered"), spaced});
  return s;
}

// An unknown number falls back to style 0. With an empty sheet the static empty style is returned,
// so the reference is valid in either case.
const tag_text_style& Trvs_styles::text_style(int n) const {
  static const tag_text_style kNone;
  if (n >= 0 && n < static_cast<int>(text.size())) return text[static_cast<size_t>(n)];
  return text.empty() ? kNone : text.front();
}

QTextBlockFormat Trvs_styles::para_format(int n) const {
  QTextBlockFormat f;
  if (n >= 0 && n < static_cast<int>(para.size())) f = para[static_cast<size_t>(n)].format;
  else if (!para.empty()) f = para.front().format;
  // The number is stored as asked for, even when the look came from the fallback; a negative one
  // is stored as 0. The presence of this property is also the mark that a block is in use, which
  // mark_first_block, start_paragraph and items_between test.
  f.setProperty(kPropParaStyle, n < 0 ? 0 : n);
  return f;
}

// ---- the content -------------------------------------------------------------------------------

Trich_content::Trich_content(QTextEdit* host) : QObject(host), host_(host) {
  // Handlers belong to the layout of the document the host has now. If the host were given another
  // document, its objects would be neither measured nor drawn by this class.
  document()->documentLayout()->registerHandler(kControlObjectType, this);
  // Pictures are drawn from the copies kept here, not from document resources.
  document()->documentLayout()->registerHandler(QTextFormat::ImageObject, this);
  // A change of format is reported by Qt as characters removed and added at the same place, so
  // replacing a picture also lands here. Only a flag is set, because this runs for every edit; the
  // search for gone pictures waits until the next animation frame.
  connect(document(), &QTextDocument::contentsChange, this, [this](int, int removed, int) {
    if (removed > 0) occurrences_checked_ = false;
  });
}

Trich_content::~Trich_content() = default;

QTextDocument* Trich_content::document() const { return host_->document(); }

// A set given to this content goes before the client's global one; the result is null when neither
// is there.
const Tres_emotions* Trich_content::emotions() const { return emotion_set != nullptr ? emotion_set : g_emotions; }

std::string Trich_content::program_folder() const {
  return program_folder_override.empty() ? kv::program_folder() : program_folder_override;
}

// Edits made while a Tbatch lives form one edit block, so the layout is brought up to date once
// when it ends and not after each insertion. The cursor member must live as long as the block it
// opened.
Trich_content::Tbatch::Tbatch(Trich_content& content) : cursor_(content.document()) { cursor_.beginEditBlock(); }

Trich_content::Tbatch::~Tbatch() { cursor_.endEditBlock(); }

QTextCursor Trich_content::end_cursor() const {
  QTextCursor c(document());
  c.movePosition(QTextCursor::End);
  return c;
}

// Marks the document's first block as used by giving it paragraph style 0. A new document already
// has one block without our property, and without the mark text written into it could not be told
// from a document that holds nothing. A block already marked keeps its style.
void Trich_content::mark_first_block() {
  QTextBlock first = document()->firstBlock();
  if (first.blockFormat().hasProperty(kPropParaStyle)) return;
  QTextCursor c(first);
  c.mergeBlockFormat(styles.para_format(0));
}

// Lists the items that touch the range; a negative `to` means up to the end. Text items are not
// cut to the range: one that begins before `from` or runs past `to` is returned whole with its own
// position and length, and the caller trims it.
std::vector<tag_rich_item> Trich_content::items_between(int from, int to) const {
  std::vector<tag_rich_item> out;
  const QTextDocument* doc = document();
  const QTextBlock first = doc->firstBlock();
  for (QTextBlock block = doc->findBlock(from < 0 ? 0 : from); block.isValid(); block = block.next()) {
    if (to >= 0 && block.position() >= to) break;
    bool first_in_block = true;
    bool any = false;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment frag = it.fragment();
      if (!frag.isValid()) continue;
      any = true;
      const QTextCharFormat f = frag.charFormat();
      const QString text = frag.text();
      const bool object = f.objectType() == QTextFormat::ImageObject || f.objectType() == kControlObjectType;
      // Qt joins neighbouring characters of equal format into one fragment, so the same emoticon
      // twice in a row arrives as one fragment of two object characters. It is split here into one
      // item for each; a text fragment stays one item.
      const int pieces = object ? static_cast<int>(text.size()) : 1;
      for (int k = 0; k < pieces; ++k) {
        tag_rich_item item;
        item.position = frag.position() + k;
        item.length = object ? 1 : static_cast<int>(text.size());
        // Set before the range check, so an item skipped in front of `from` still uses up the line
        // start and the first item returned is not wrongly taken for the beginning of its line.
        item.starts_line = first_in_block;
        first_in_block = false;
        if (item.position + item.length <= from) continue;
        if (to >= 0 && item.position >= to) break;
        item.tag = f.stringProperty(kPropItemTag);
        if (f.objectType() == QTextFormat::ImageObject) {
          const QTextImageFormat img = f.toImageFormat();
          item.kind = tag_rich_item::Picture;
          item.name = f.stringProperty(kPropItemName);
          item.file = f.stringProperty(kPropPictureFile).toStdString();
          item.natural = QSize(f.intProperty(kPropNaturalWidth), f.intProperty(kPropNaturalHeight));
          item.shown = QSize(qRound(img.width()), qRound(img.height()));
        } else if (f.objectType() == kControlObjectType) {
          item.kind = tag_rich_item::Control;
          item.control = f.intProperty(kPropControl);
        } else {
          item.text = text;
          item.style = f.intProperty(kPropTextStyle);
          if (f.isAnchor()) item.href = f.anchorHref();
        }
        out.push_back(std::move(item));
      }
    }
    // An empty line is one empty item; the first block of a document that holds nothing is none.
    const bool unused_first = block == first && !block.next().isValid() && !block.blockFormat().hasProperty(kPropParaStyle);
    if (!any && !unused_first && block.position() >= from) {
      tag_rich_item item;
      item.position = block.position();
      item.starts_line = true;
      const QTextCharFormat f = block.charFormat();
      item.style = f.intProperty(kPropTextStyle);
      item.tag = f.stringProperty(kPropItemTag);
      out.push_back(std::move(item));
    }
  }
  return out;
}

// Paragraphs alone do not count: an empty line gives an item without text or name, so a document
// of blank lines is still empty. Any control makes it non-empty.
bool Trich_content::is_empty() const {
  for (const tag_rich_item& item : items())
    if (!item.text.isEmpty() || !item.name.isEmpty() || item.kind == tag_rich_item::Control) return false;
  return true;
}

// Builds the complete format for a run: the sheet's look plus the style number and tag that
// items_between reads back. A style that is no link style ignores `href`, so the caller may pass
// one regardless.
QTextCharFormat Trich_content::text_format(int style, const QString& tag, const QString& href) const {
  const tag_text_style& s = styles.text_style(style);
  QTextCharFormat f = s.format;
  f.setProperty(kPropTextStyle, style);
  f.setProperty(kPropItemTag, tag);
  if (s.jump && !href.isEmpty()) {
    f.setAnchor(true);
    f.setAnchorHref(href);
  }
  return f;
}

void Trich_content::start_paragraph(QTextCursor& cursor, int para, const QTextCharFormat& format) {
  // A negative number continues the current paragraph, so no block is added and `format` is not
  // used.
  if (para < 0) {
    mark_first_block();
    return;
  }
  const QTextBlock first = document()->firstBlock();
  // Even an empty QTextDocument counts one character, its final paragraph separator, hence the 1.
  // When nothing has been written, the existing block is restyled; inserting another would leave a
  // blank line at the top.
  const bool nothing_yet = !first.blockFormat().hasProperty(kPropParaStyle) && document()->characterCount() <= 1;
  if (nothing_yet) {
    cursor.setBlockFormat(styles.para_format(para));
    cursor.setBlockCharFormat(format);
  } else {
    cursor.insertBlock(styles.para_format(para), format);
  }
}

// Writes the text run by run and starts a block at each line break, so every line is a paragraph
// of its own. With a negative `other_para` the further lines copy the current block's format,
// otherwise they take that paragraph style.
void Trich_content::insert_text(QTextCursor& cursor, std::u16string_view text, const QTextCharFormat& format,
                                int other_para) {
  if (text.empty()) return;
  mark_first_block();
  size_t run = 0;
  // The loop goes one past the end to write the last run. For "a\\r\\nb" it writes "a" at index 1,
  // steps over the "\\n" so that the pair gives one block, sets `run` to 3 and writes "b" at index
  // 4. Two breaks in a row give an empty block.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_line_break(text[i])) continue;
    if (i > run) cursor.insertText(plain_text(text.substr(run, i - run)), format);
    if (i == text.size()) break;
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    const QTextBlockFormat next = other_para < 0 ? cursor.blockFormat() : styles.para_format(other_para);
    cursor.insertBlock(next, format);
    run = i + 1;
  }
}

// Returns the shared entry for a path, decoding the file on first use. A loaded path is not read
// again here until clear(), even if the file changes; a failed load is not remembered, so a later
// call tries again once the file is there.
Trich_content::Picture* Trich_content::load_picture(const std::string& path) {
  auto found = pictures_.find(path);
  if (found != pictures_.end()) return found->second.get();
  tag_picture_file file;
  if (!load_picture_file(path, file)) return nullptr;
  auto p = std::make_unique<Picture>();
  p->path = path;
  p->url = QUrl(QStringLiteral("kvpic:%1").arg(next_resource_++));
  p->natural = file.first_frame.size();
  p->animated = file.animated;
  // Until it is drawn, a picture is shown at its own size: kept so, within the bound of one copy.
  const QSize keep = within_pixels(p->natural, kMaxKeptPicturePixels);
  p->kept = QPixmap::fromImage(keep == p->natural
                                   ? file.first_frame
                                   : file.first_frame.scaled(keep, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  p->drawn = ++draws_;
  Picture* raw = p.get();
  by_url_[p->url.toString()] = raw;
  pictures_.emplace(path, std::move(p));
  // The new entry is exempt, so making room for it cannot empty the copy just decoded.
  keep_within_budget(raw);
  return raw;
}

// Creates the player without starting it; the caller decides that from the paused state. On
// failure the entry is marked broken, which stops further decoding, though a copy still kept goes
// on being drawn.
bool Trich_content::make_movie(Picture& p) {
  // The file is measured again each time a player starts on it: it may have changed since.
  if (p.broken || !picture_file_fits(QString::fromStdString(p.path))) {
    p.broken = true;
    return false;
  }
  // One composed frame at a time: a player that kept every frame would hold frames x screen.
  p.movie = std::make_unique<QMovie>(QString::fromStdString(p.path), QByteArray("gif"));
  p.movie->setCacheMode(QMovie::CacheNone);
  Picture* raw = &p;
  connect(p.movie.get(), &QMovie::frameChanged, this, [this, raw](int) { frame_changed(raw); });
  return true;
}

// The measure the budget is kept in. A 100 x 50 animation with a 32-bit copy costs 20,000 bytes
// for the copy and 2 * 100 * 50 * 4 = 40,000 for its player.
int64_t Trich_content::picture_cost(const Picture& p) {
  int64_t bytes = pixmap_bytes(p.kept);
  // A player holds its composed frame and its decoder's canvas.
  if (p.movie) bytes += 2 * static_cast<int64_t>(p.natural.width()) * p.natural.height() * 4;
  return bytes;
}

int64_t Trich_content::kept_bytes() const {
  int64_t total = 0;
  for (const auto& [path, p] : pictures_) total += picture_cost(*p);
  return total;
}

// Gives up copies and players until the total fits. Entries and their occurrences stay, so
// draw_picture can restore what it needs.
void Trich_content::keep_within_budget(const Picture* keep) {
  int64_t total = kept_bytes();
  while (total > picture_budget) {
    // The picture drawn longest ago goes first; the one being drawn stays.
    Picture* oldest = nullptr;
    for (auto& [path, p] : pictures_)
      if (p.get() != keep && picture_cost(*p) > 0 && (oldest == nullptr || p->drawn < oldest->drawn)) oldest = p.get();
    // Nothing else has a cost left, so the exempt picture alone may exceed the budget. Entries of
    // cost 0 are passed over above, which is what lets the loop end.
    if (oldest == nullptr) return;
    total -= picture_cost(*oldest);
    oldest->kept = QPixmap();
    oldest->movie.reset();
  }
}

QTextImageFormat Trich_content::picture_format(const Picture& p, const std::string& path, const QString& name,
                                               const QString& tag) const {
  QTextImageFormat f;
  f.setName(p.url.toString());
  f.setWidth(p.natural.width());
  f.setHeight(p.natural.height());
  f.setVerticalAlignment(QTextCharFormat::AlignBaseline);
  f.setProperty(kPropItemName, name);
  f.setProperty(kPropItemTag, tag);
  // The path and the natural size travel in the format, so items_between can report them without
  // the picture table, and the natural size survives when set_picture_size changes the shown width
  // and height.
  f.setProperty(kPropPictureFile, QString::fromStdString(path));
  f.setProperty(kPropNaturalWidth, p.natural.width());
  f.setProperty(kPropNaturalHeight, p.natural.height());
  return f;
}

// Records where an animated picture stands and makes sure its player runs. It must be called after
// the character is in the document: a cursor placed earlier would be pushed behind the picture by
// the insertion.
void Trich_content::note_occurrence(Picture& p, int position) {
  if (!p.animated) return;
  // Kept in document order (cursors keep their order as text comes and goes), so a frame finds
  // the occurrences on screen by a search.
  auto at = std::lower_bound(p.occurrences.begin(), p.occurrences.end(), position,
                             [](const QTextCursor& c, int pos) { return c.position() < pos; });
  // An occurrence already at this position is not added twice, as when the picture there is
  // replaced by the same file.
  if (at == p.occurrences.end() || at->position() != position) {
    QTextCursor c(document());
    c.setPosition(position);
    p.occurrences.insert(at, c);
  }
  if (!p.movie) {
    if (!make_movie(p)) return;
    p.drawn = ++draws_;
    keep_within_budget(&p);
  }
  if (p.movie->state() == QMovie::NotRunning) {
    p.movie->start();
    // Started and then paused, so that set_animations_paused(false) has a player to resume.
    if (paused_) p.movie->setPaused(true);
  }
}

bool Trich_content::insert_picture(QTextCursor& cursor, const std::string& path, const QString& name,
                                   const QString& tag, QSize* natural) {
  // Loading comes first: when it fails, the document and the cursor's selection are left
  // untouched.
  Picture* p = load_picture(path);
  if (p == nullptr) return false;
  mark_first_block();
  if (cursor.hasSelection()) cursor.removeSelectedText();
  // Taken after the selection is removed and before the insertion, which moves the cursor past the
  // picture. This is the position of the picture's own character.
  const int position = cursor.position();
  cursor.insertImage(picture_format(*p, path, name, tag));
  note_occurrence(*p, position);
  if (natural != nullptr) *natural = p->natural;
  return true;
}

bool Trich_content::replace_picture(int position, const std::string& path, const QString& name, const QString& tag,
                                    QSize* natural) {
  QTextCursor c(document());
  c.setPosition(position);
  // QTextCursor::charFormat reports the character before the cursor, so stepping over the
  // character with the anchor held both selects it and makes its format readable. The other
  // lookups by position use the same step.
  c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
  if (c.charFormat().objectType() != QTextFormat::ImageObject) return false;
  Picture* p = load_picture(path);
  if (p == nullptr) return false;
  // Replaces the whole format, so the old name, tag and shown size go and the new picture appears
  // at its own size. If the old one was animated, its recorded occurrence no longer matches and is
  // dropped at the next frame.
  c.setCharFormat(picture_format(*p, path, name, tag));
  note_occurrence(*p, position);
  if (natural != nullptr) *natural = p->natural;
  return true;
}

bool Trich_content::set_picture_size(int position, QSize shown) {
  QTextCursor c(document());
  c.setPosition(position);
  c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
  QTextCharFormat f = c.charFormat();
  if (f.objectType() != QTextFormat::ImageObject || shown.isEmpty()) return false;
  QTextImageFormat img = f.toImageFormat();
  // An unchanged size succeeds without touching the document, which spares a new layout and a
  // needless check of the occurrences.
  if (qRound(img.width()) == shown.width() && qRound(img.height()) == shown.height()) return true;
  img.setWidth(shown.width());
  img.setHeight(shown.height());
  // `img` is a copy of the full format, so name, tag, file and natural size are kept.
  c.setCharFormat(img);
  return true;
}

void Trich_content::drop_gone_occurrences() {
  occurrences_checked_ = true;
  const QTextDocument* doc = document();
  for (auto& [path, p] : pictures_) {
    if (!p->animated) continue;
    const QString key = p->url.toString();
    // A cursor outlives the character it marked and then points at whatever follows, so both the
    // object type and the resource name are compared. Another picture that has moved into the
    // place does not pass for this one.
    std::erase_if(p->occurrences, [&](const QTextCursor& c) {
      const int position = c.position();
      const QTextCharFormat f = char_format_in(doc->findBlock(position), position);
      return f.objectType() != QTextFormat::ImageObject || f.toImageFormat().name() != key;
    });
    // The player is only stopped, not deleted; note_occurrence starts it again if the picture is
    // inserted once more.
    if (p->occurrences.empty() && p->movie) p->movie->stop();
  }
}

void Trich_content::frame_changed(Picture* p) {
  // Occurrences can only have gone when characters were removed or rewritten since the last look.
  if (!occurrences_checked_) drop_gone_occurrences();
  QWidget* viewport = host_ ? host_->viewport() : nullptr;
  if (viewport == nullptr || p->occurrences.empty()) return;
  // The blocks on screen: only the occurrences in them are measured (measuring shapes the line)
  // and repainted, found by a search in the ordered list however long the conversation is.
  const QRect visible = viewport->rect();
  const QPointF scroll(host_->horizontalScrollBar()->value(), host_->verticalScrollBar()->value());
  // The two corners of the viewport are turned into document positions, and the range is widened
  // to whole blocks so that a picture in a partly visible paragraph is included.
  QAbstractTextDocumentLayout* layout = document()->documentLayout();
  const int top = layout->hitTest(scroll, Qt::FuzzyHit);
  const int bottom = layout->hitTest(scroll + QPointF(visible.width(), visible.height()), Qt::FuzzyHit);
  if (top < 0 || bottom < 0) return;
  const QTextBlock last = document()->findBlock(bottom);
  const int from = document()->findBlock(top).position();
  const int to = last.position() + last.length();
  auto it = std::lower_bound(p->occurrences.begin(), p->occurrences.end(), from,
                             [](const QTextCursor& c, int pos) { return c.position() < pos; });
  for (; it != p->occurrences.end() && it->position() < to; ++it) {
    const QRect r = char_rect(it->position());
    if (!r.isEmpty() && r.intersects(visible)) viewport->update(r);
  }
}

void Trich_content::set_animations_paused(bool paused) {
  // Remembered for players made later: note_occurrence and draw_picture both look at it.
  paused_ = paused;
  for (auto& [path, p] : pictures_) {
    if (!p->movie || p->occurrences.empty()) continue;
    // A player that draw_picture made while paused was never started, so it needs start() here;
    // setPaused would not set it going. Players without an occurrence were skipped above and stay
    // stopped.
    if (p->movie->state() == QMovie::NotRunning) {
      if (!paused) p->movie->start();
    } else {
      p->movie->setPaused(paused);
    }
  }
}

int Trich_content::animation_count() const {
  int n = 0;
  for (const auto& [path, p] : pictures_)
    if (p->movie && p->movie->state() == QMovie::Running) ++n;
  return n;
}

// Gives -1 for a path not loaded and for a picture without a player, be it a still picture or one
// given up for the budget.
int Trich_content::animation_frame(const std::string& path) const {
  auto it = pictures_.find(path);
  return it == pictures_.end() || !it->second->movie ? -1 : it->second->movie->currentFrameNumber();
}

// The cell of one character in viewport coordinates, as high as its whole line. It is empty when
// the block has not been laid out yet.
QRect Trich_content::char_rect(int position) const {
  const QTextBlock block = document()->findBlock(position);
  const QTextLayout* layout = block.layout();
  if (!block.isValid() || layout == nullptr || layout->lineCount() == 0) return {};
  const int rel = position - block.position();
  const QTextLine line = layout->lineForTextPosition(rel);
  if (!line.isValid()) return {};
  const qreal x0 = line.cursorToX(rel);
  const qreal x1 = line.cursorToX(rel + 1);
  const QPointF origin = layout->position();
  // In right-to-left text the character's end lies left of its start, so the smaller x is the left
  // edge and the width is the absolute difference.
  QRectF r(origin.x() + std::min(x0, x1), origin.y() + line.y(), std::abs(x1 - x0), line.height());
  if (host_) r.translate(-host_->horizontalScrollBar()->value(), -host_->verticalScrollBar()->value());
  return r.toAlignedRect();
}

// ---- control items -----------------------------------------------------------------------------

int Trich_content::insert_control(QTextCursor& cursor, std::unique_ptr<IViewControl> control) {
  if (!control) return 0;
  mark_first_block();
  const int number = next_control_++;
  QTextCharFormat f;
  f.setObjectType(kControlObjectType);
  f.setProperty(kPropControl, number);
  f.setProperty(kPropItemTag, QStringLiteral("0"));
  f.setVerticalAlignment(QTextCharFormat::AlignBaseline);
  if (cursor.hasSelection()) cursor.removeSelectedText();
  const int position = cursor.position();
  cursor.insertText(QString(QChar::ObjectReplacementCharacter), f);
  ControlEntry entry;
  entry.control = std::move(control);
  entry.at = QTextCursor(document());
  // Set after the insertion so that the cursor stays in front of the object character; text
  // inserted before it later moves the cursor along.
  entry.at.setPosition(position);
  controls_.emplace(number, std::move(entry));
  return number;
}

IViewControl* Trich_content::control(int number) const {
  auto it = controls_.find(number);
  return it == controls_.end() ? nullptr : it->second.control.get();
}

// Removing the text does not remove the entry in controls_, so the character at the stored cursor
// is checked for this very number. The result is -1 for an unknown number and for a control no
// longer in the text.
int Trich_content::control_position(int number) const {
  auto it = controls_.find(number);
  if (it == controls_.end()) return -1;
  // Works on a copy, because stepping over the character would otherwise move the stored cursor.
  QTextCursor c = it->second.at;
  c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
  const QTextCharFormat f = c.charFormat();
  if (f.objectType() != kControlObjectType || f.intProperty(kPropControl) != number) return -1;
  return c.selectionStart();
}

void Trich_content::update_control(int number) {
  const int position = control_position(number);
  if (position < 0) return;
  // Makes the layout measure the character again, so a control whose size changed gets its new
  // space through intrinsicSize; a repaint alone would keep the old one.
  document()->markContentsDirty(position, 1);
  if (host_) host_->viewport()->update();
}

QRect Trich_content::control_rect(int number) const {
  const int position = control_position(number);
  const IViewControl* c = control(number);
  if (position < 0 || c == nullptr) return {};
  const QRect cell = char_rect(position);
  const QTextBlock block = document()->findBlock(position);
  const QTextLayout* layout = block.layout();
  const QTextLine line = layout != nullptr ? layout->lineForTextPosition(position - block.position()) : QTextLine();
  if (cell.isEmpty() || !line.isValid()) return {};
  // The object stands on the line's baseline: its top is its height above the line's ascent.
  const QSize size = c->control_size();
  // Example: a line at top 100 with ascent 30 and a control 24 high gives 100 + 30 - 24 = 106. The
  // control's own size is used, since the cell from char_rect spans the full line height.
  return QRect(cell.left(), cell.top() + qRound(line.ascent()) - size.height(), size.width(), size.height());
}

int Trich_content::control_at(QPoint viewport_point, QPoint* local) const {
  if (!host_) return 0;
  const QPointF doc_point(viewport_point.x() + host_->horizontalScrollBar()->value(),
                          viewport_point.y() + host_->verticalScrollBar()->value());
  const int hit = document()->documentLayout()->hitTest(doc_point, Qt::FuzzyHit);
  // The hit test gives the nearest gap between characters: a point on the right half of a control
  // yields the position behind it, so the character before is tried too.
  for (int position : {hit, hit - 1}) {
    if (position < 0) continue;
    QTextCursor c(document());
    c.setPosition(position);
    if (!c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor)) continue;
    const QTextCharFormat f = c.charFormat();
    if (f.objectType() != kControlObjectType) continue;
    const int number = f.intProperty(kPropControl);
    const QRect box = control_rect(number);
    // The fuzzy hit also answers for points beside or below the text, so only a point inside the
    // control's own box counts.
    if (!box.contains(viewport_point)) continue;
    if (local != nullptr) *local = viewport_point - box.topLeft();
    return number;
  }
  return 0;
}

// Called by the layout for the space an object takes. Pictures use the shown size in their format,
// so a resized one needs no table lookup; the natural size serves only when the format has none.
// An unknown object takes no space.
QSizeF Trich_content::intrinsicSize(QTextDocument*, int, const QTextFormat& format) {
  if (format.objectType() == QTextFormat::ImageObject) {
    const QTextImageFormat img = format.toImageFormat();
    if (img.width() > 0 && img.height() > 0) return QSizeF(img.width(), img.height());
    const Picture* p = picture_of(img.name());
    return p != nullptr ? QSizeF(p->natural) : QSizeF(0, 0);
  }
  const IViewControl* c = control(format.intProperty(kPropControl));
  return c != nullptr ? QSizeF(c->control_size()) : QSizeF(0, 0);
}

void Trich_content::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int, const QTextFormat& format) {
  if (format.objectType() == QTextFormat::ImageObject) {
    if (painter != nullptr) draw_picture(*painter, rect, format.toImageFormat());
    return;
  }
  IViewControl* c = control(format.intProperty(kPropControl));
  if (c == nullptr || painter == nullptr) return;
  // The painter is the one the rest of the text is drawn with, so changes the control makes to it
  // are undone afterwards.
  painter->save();
  c->paint_control(*painter, rect.toAlignedRect());
  painter->restore();
}

// ---- pictures drawn ---------------------------------------------------------------------------

Trich_content::Picture* Trich_content::picture_of(const QString& url) const {
  auto it = by_url_.find(url);
  return it == by_url_.end() ? nullptr : it->second;
}

void Trich_content::draw_picture(QPainter& painter, const QRectF& rect, const QTextImageFormat& format) {
  Picture* p = picture_of(format.name());
  if (p == nullptr || rect.isEmpty()) return;
  // Stamped before any work, so the order of giving up follows what is really on screen.
  p->drawn = ++draws_;
  const qreal ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  // The device pixels the picture covers, never more than its own nor than one copy's bound.
  QSize want = (rect.size() * ratio).toSize().boundedTo(p->natural).expandedTo(QSize(1, 1));
  want = within_pixels(want, kMaxKeptPicturePixels);
  // The occurrence test keeps a picture that is no longer in the text from getting a player again.
  if (p->animated && !p->movie && !p->occurrences.empty()) {
    // Given up for the budget and drawn again: the player starts again.
    if (make_movie(*p) && !paused_) p->movie->start();
  }
  const QPixmap frame = p->movie ? p->movie->currentPixmap() : QPixmap();
  // No frame is available for a still picture, or for a player that has not delivered one yet; the
  // kept copy is then drawn instead.
  if (frame.isNull()) {
    const int64_t have = static_cast<int64_t>(p->kept.width()) * p->kept.height();
    const int64_t need = static_cast<int64_t>(want.width()) * want.height();
    // With 800 x 600 kept and 400 x 300 wanted, 480,000 exceeds 2 * 120,000, so the copy shrinks
    // to 400 x 300. Widened to 480 x 360, 4000 is below 4320, so the file is decoded again at 600
    // x 450. Its 270,000 pixels are below 2 * 172,800, so the spare room is not cut away at the
    // next paint.
    if (!p->broken && (p->kept.isNull() || p->kept.width() * 10 < want.width() * 9)) {
      // Decoded again at the size drawn, with some room so that a view widened step by step does
      // not decode it at every step.
      tag_picture_file file;
      if (load_picture_file(p->path, file)) {
        const QSize size = within_pixels((want * 5 / 4).boundedTo(p->natural), kMaxKeptPicturePixels);
        p->kept = QPixmap::fromImage(file.first_frame.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
      } else {
        p->broken = true;
        p->kept = QPixmap();
      }
    } else if (have > 2 * need) {
      p->kept = p->kept.scaled(want, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
  }
  const QPixmap& shown = frame.isNull() ? p->kept : frame;
  if (!shown.isNull()) {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect, shown, QRectF(shown.rect()));
    painter.restore();
  }
  // Runs after the drawing, since a decoded copy or a restarted player may have raised the total.
  // This picture is exempt; otherwise it could be given up and decoded again at every paint.
  keep_within_budget(p);
}

// ---- restyling and clearing ----------------------------------------------------------------------

void Trich_content::restyle_text(int style) {
  const QTextCharFormat base = styles.text_style(style).format;
  QTextDocument* doc = document();
  for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment frag = it.fragment();
      const QTextCharFormat f = frag.charFormat();
      if (f.isImageFormat() || f.objectType() == kControlObjectType) continue;
      if (f.intProperty(kPropTextStyle) != style) continue;
      QTextCursor c(doc);
      c.setPosition(frag.position());
      c.setPosition(frag.position() + frag.length(), QTextCursor::KeepAnchor);
      // Merged and not set, so the properties the style does not name, such as the item tag and a
      // link's address, stay on the run.
      c.mergeCharFormat(base);
    }
  }
}

void Trich_content::clear() {
  for (auto& [path, p] : pictures_)
    if (p->movie) p->movie->stop();
  // Goes before pictures_, which owns the entries these raw pointers refer to. Pointers obtained
  // from control() end here as well, as controls_ owns the controls.
  by_url_.clear();
  pictures_.clear();
  controls_.clear();
  // Also takes the paragraph mark off the remaining block, so the next start_paragraph fills that
  // block again instead of adding one below it.
  document()->clear();
}

}  // namespace kv
