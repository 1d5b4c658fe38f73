// Trich_content: what the message view and the message editor share: the style sheet, the items
// read off the text document, and the pictures, animations and control items placed in it.
//
// The text document is the only store. Its items are read off it: every fragment is an item (a
// picture or a control item is one character, so each is an item of its own), a block's first
// item starts a line, and an empty block is one empty text item; the first block of a document
// that holds nothing is no item. What an item is besides its text lives in its character format:
// the text style number, the picture name ("view:12", "recv:10005", "file:3", "93", "/sm",
// "^a001"), the item tag (the number text of a link, "0" for plain items), the picture's file
// and its natural size. A link is an anchor whose target is its URL or "kvtag:" and its tag.
//
// Pictures are image characters naming the file's picture, loaded by its content (one per file and
// document), shown at a display size (the natural size unless a caller fits it) and drawn by this
// class, not from document resources. What a picture costs is what it shows: a copy scaled to the
// device pixels it was last drawn at (never above its own size, nor above kMaxKeptPicturePixels),
// and all the copies of one view together stay within picture_budget: past it, the pictures drawn
// longest ago give up their copies and are decoded again from their files when next drawn
// (scrolled into view). An animated GIF gets one QMovie per file and control, which holds one
// composed frame at a time (no cache of frames): it starts when its first occurrence is placed,
// each new frame repaints only the occurrences that are on screen, and it is paused while the
// control is hidden; given up for the budget, it starts again when drawn. A control item is a text
// object of its own type, sized and painted by its IViewControl; mouse presses on it are found
// through the layout and handed to it.
//
// Style sheets are indexed character formats (text styles) and block formats (paragraph styles);
// the window that owns a view or an editor sets them up. Every character format carries its
// text style number and every block format its paragraph style number, so a style can be
// changed afterwards (restyle_text).
//
// Ownership: each view and editor owns one, which owns its pictures and control items. User
// interface thread only.
#pragma once
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextFormat>
#include <QTextObjectInterface>
#include <QUrl>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QMovie;
class QTextDocument;

namespace kv {

class Tres_emotions;
struct tag_font_info;

// Properties of the formats the items are read from.
enum : int {
  kPropTextStyle = QTextFormat::UserProperty + 1,  // char: text style number
  kPropItemName,                                   // char: picture name
  kPropItemTag,                                    // char: item tag text
  kPropPictureFile,                                // char: the picture's file (UTF-8 path)
  kPropNaturalWidth,                               // char: the picture's own size
  kPropNaturalHeight,
  kPropControl,                                    // char: control item number
  kPropParaStyle,                                  // block: paragraph style number
  kPropCharset,                                    // char: a font record's character set
};
// The object type of control items.
inline constexpr int kControlObjectType = QTextFormat::UserObject + 1;
// The anchor target of a tagged link is this prefix and the tag.
inline constexpr char kTagLinkScheme[] = "kvtag";

struct tag_text_style {
  QString name;
  QTextCharFormat format;
  bool jump = false;  // a link style: its items are anchors that raise the jump event
};

struct tag_para_style {
  QString name;
  QTextBlockFormat format;
};

class Trvs_styles {
 public:
  std::vector<tag_text_style> text;
  std::vector<tag_para_style> para;

  // The conversation and history view: text styles 0 "SenderName" (green), 1 "RecverName"
  // (blue), 2 "RecverNameUrl" (blue link), 3 "MessageStyle" (11 points), 4 "ToolTips" (blue),
  // 5 "UrlLink" (bold underlined blue link), 6 "ToolTipsRedColor", 7 "Font Style"; paragraph
  // styles 0 "PeopleMsg" (indent 15), 1 "PeopleName", 2 "Tooltips" (centred), 3 "RecordControl"
  // (indent 15, 10 after), 4 "RecordControl_People".
  static Trvs_styles message_view();
  // The message editor: text styles 0 "Normal text" (Arial 10), 1 "Font Style"; paragraph styles
  // 0 "Paragraph Style" (line spacing 150 %), 1 "Centered".
  static Trvs_styles message_editor();

  // Text style n; style 0 for a number out of range (an empty style when there is none).
  const tag_text_style& text_style(int n) const;
  // Block format of paragraph style n; style 0 for a number out of range.
  QTextBlockFormat para_format(int n) const;
};

// The pixels of one kept copy of a picture (16 MB as 32-bit pixels): a larger picture shown at its
// own size is drawn from a smaller copy, enlarged.
inline constexpr int64_t kMaxKeptPicturePixels = 4'000'000;
// The bytes of pictures one view or editor keeps by default: 64 MB of decoded pixels.
inline constexpr int64_t kPictureBudgetBytes = 64LL * 1024 * 1024;

// A control item of a view: a small control placed in the text as one character (voice clips).
class IViewControl {
 public:
  virtual ~IViewControl() = default;
  virtual QSize control_size() const = 0;
  virtual void paint_control(QPainter& painter, const QRect& rect) = 0;
  // A mouse press, move or release inside the control, at its own coordinates.
  virtual void control_mouse(int event_type, QPoint local, Qt::MouseButton button) {}
  // What a test reads of the control and where it clicks it (its own coordinates).
  virtual QString test_text() const { return {}; }
  virtual bool test_active() const { return false; }
  virtual QPoint click_point() const { return QPoint(control_size().width() / 2, control_size().height() / 2); }
};

struct tag_rich_item {
  enum Kind { Text, Picture, Control };
  Kind kind = Text;
  bool starts_line = false;
  int position = 0;  // document position of its first character
  int length = 0;    // characters (pictures and controls 1, an empty line 0)
  QString text;      // text items
  QString name;      // pictures
  QString tag;
  QString href;      // links
  int style = 0;     // text items: text style number
  std::string file;  // pictures
  QSize natural;     // pictures: the picture's own size
  QSize shown;       // pictures: the display size
  int control = -1;  // control items
};

// A font record on a character format: face (fontconfig finds the installed face; the default
// spec's face is the CJK face of the package list), size (negative: a pixel height, positive:
// points; 0 leaves the format's size), colour, charset and the four style flags.
void apply_font_record(QTextCharFormat& format, const tag_font_info& font);
// The same read back; flags are only set, never cleared, and an empty face stays empty.
void read_font_record(const QTextCharFormat& format, tag_font_info& font);

class Trich_content : public QObject, public QTextObjectInterface {
  Q_OBJECT
  Q_INTERFACES(QTextObjectInterface)

 public:
  explicit Trich_content(QTextEdit* host);
  ~Trich_content() override;

  Trvs_styles styles;
  // The bytes of decoded pixels the pictures may keep (see above).
  int64_t picture_budget = kPictureBudgetBytes;
  // The emoticon set whose codes are read (null: the client's default set, g_emotions) and the
  // program folder whose misc/emotions/ pictures are shown (empty: the running program's).
  const Tres_emotions* emotion_set = nullptr;
  std::string program_folder_override;

  const Tres_emotions* emotions() const;
  std::string program_folder() const;

  QTextDocument* document() const;
  QTextEdit* host() const { return host_; }

  // ---- items ---------------------------------------------------------------------------------
  std::vector<tag_rich_item> items() const { return items_between(0, -1); }
  // The items that hold a character of [from, to) (to -1: the end), an empty line counting when
  // its block starts inside the range.
  std::vector<tag_rich_item> items_between(int from, int to) const;
  // True when no item has a text or a name.
  bool is_empty() const;

  // ---- writing -------------------------------------------------------------------------------
  // Holds the pieces written while it lives together: the document is laid out, and the view told
  // of the change, once when the outermost batch ends instead of after every piece. Nests. While
  // a batch lives, positions and formats are current but the layout (char_rect) is not.
  class Tbatch {
   public:
    explicit Tbatch(Trich_content& content);
    ~Tbatch();
    Tbatch(const Tbatch&) = delete;
    Tbatch& operator=(const Tbatch&) = delete;

   private:
    QTextCursor cursor_;
  };
  // The character format of text style n with a tag (and the anchor of a link style).
  QTextCharFormat text_format(int style, const QString& tag, const QString& href = {}) const;
  // A cursor at the end of the document.
  QTextCursor end_cursor() const;
  // Starts a new line in paragraph style para at the cursor (the first block of an empty
  // document is used as it is). para -1 continues the current paragraph.
  void start_paragraph(QTextCursor& cursor, int para, const QTextCharFormat& format);
  // Inserts text; each line break starts a new line in paragraph style other_para (-1: the
  // style of the current line).
  void insert_text(QTextCursor& cursor, std::u16string_view text, const QTextCharFormat& format, int other_para = -1);
  // Inserts a picture file at the cursor (replacing its selection). False, nothing inserted,
  // when the file is no picture. natural gets the picture's size.
  bool insert_picture(QTextCursor& cursor, const std::string& path, const QString& name, const QString& tag,
                      QSize* natural = nullptr);
  // Replaces the picture of the picture item at position with a file, name and tag.
  bool replace_picture(int position, const std::string& path, const QString& name, const QString& tag,
                       QSize* natural = nullptr);
  // Gives the picture item at position a display size.
  bool set_picture_size(int position, QSize shown);
  // Inserts a control item at the cursor; returns its number (from 1).
  int insert_control(QTextCursor& cursor, std::unique_ptr<IViewControl> control);
  IViewControl* control(int number) const;
  // The control's size or look changed: lays it out again and repaints it.
  void update_control(int number);
  // Applies text style n's format again to every character written in it.
  void restyle_text(int style);
  // Empties the document, its pictures and its control items.
  void clear();

  // ---- geometry ------------------------------------------------------------------------------
  // The rectangle of the character at a document position, in viewport coordinates (empty when
  // it is not laid out).
  QRect char_rect(int position) const;
  // The control item under a viewport point, and the point in its coordinates; 0 when none.
  int control_at(QPoint viewport_point, QPoint* local) const;
  // A control item's box in viewport coordinates (empty when it is gone or not laid out).
  QRect control_rect(int number) const;

  // ---- animations ----------------------------------------------------------------------------
  // Pauses (hidden control) or resumes every animated picture.
  void set_animations_paused(bool paused);
  int animation_count() const;
  // The frame number of the animation of a file (-1 when it has none).
  int animation_frame(const std::string& path) const;
  // The bytes of decoded pixels the pictures keep now: their copies and their players' frames.
  int64_t kept_bytes() const;

  // QTextObjectInterface: control items.
  QSizeF intrinsicSize(QTextDocument* doc, int pos, const QTextFormat& format) override;
  void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* doc, int pos, const QTextFormat& format) override;

 private:
  struct Picture;
  struct ControlEntry {
    std::unique_ptr<IViewControl> control;
    QTextCursor at;  // moves with the text
  };

  Picture* load_picture(const std::string& path);
  // Starts no player on a file that no longer fits the bound (the picture is then broken).
  bool make_movie(Picture& p);
  static int64_t picture_cost(const Picture& p);
  // Gives up the copies drawn longest ago, never keep's, until the pictures are within the budget.
  void keep_within_budget(const Picture* keep);
  Picture* picture_of(const QString& url) const;
  void draw_picture(QPainter& painter, const QRectF& rect, const QTextImageFormat& format);
  QTextImageFormat picture_format(const Picture& p, const std::string& path, const QString& name, const QString& tag) const;
  void note_occurrence(Picture& p, int position);
  void frame_changed(Picture* p);
  // Forgets the animated occurrences whose picture was removed or replaced; stops an animation
  // left without any.
  void drop_gone_occurrences();
  void mark_first_block();
  int control_position(int number) const;

  QPointer<QTextEdit> host_;
  std::map<std::string, std::unique_ptr<Picture>> pictures_;
  std::map<QString, Picture*> by_url_;  // the same pictures by the name their characters carry
  uint64_t draws_ = 0;                  // pictures drawn or loaded so far: the age of a copy
  std::map<int, ControlEntry> controls_;
  int next_resource_ = 1;
  int next_control_ = 1;
  bool paused_ = false;
  bool occurrences_checked_ = true;  // no character removed or rewritten since the last check
};

}  // namespace kv
