// The read-only message view of the conversation, history and notice windows (control
// `rhv_view`, class Tgui_richview) and the operations that write chat messages, notices and
// pictures into it and read a selection back as message text (Trhv_view).
//
// The view's style sheet belongs to its window (Trvs_styles::message_view is the conversation
// arrangement); the operations address it by number:
//   text styles       0 own sender line, base of add_font_style; 1 time of an incoming sender
//                     line; 2 incoming sender's name as a link; 3 message text without a font
//                     spec, append_text; 4 notices, new_line; 5 URLs, append_link
//   paragraph styles  0 message bodies and notices; 1 sender lines; 4 voice sender lines
//                     without user id; -1 continues the current paragraph
// Picture items are named: an emoticon's code (0-90 drawn as pictures), "^" + letter + three
// digits (mobile emoticons), "view:N" (emoticon or object N in own echoes and notices), "N"
// (emoticons 91-95 and object placeholders of received messages), "recv:N" (a received picture
// once its file is there), "file:N" (icon of transfer entry N, tag 100000). Item tags: "0" for plain items,
// 50000 + user id for a sender's name, the caller's number for append_link.
//
// Links: a click on a URL opens it by the client's one link rule (open_link: http, https, ftp,
// mailto and "www." addresses in the desktop's browser, anything else is only shown); a click on
// a tagged link (a sender's name, a transfer entry) raises OnJump with the tag.
//
// Ownership: a view is a child of its window; its content owns its pictures and control items.
// The one Trhv_view of the client (g_rhv_view) is made by the main window after sign-in; it keeps
// no state (any number may exist). User interface thread only.
#pragma once
#include <QTextBrowser>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/conversation/rich/font_spec.h"
#include "client/conversation/rich/message_scan.h"
#include "client/conversation/rich/rich_content.h"
#include "client/platform/controls.h"
#include "client/platform/test_control.h"
#include "client/skin/rich_text_control.h"

namespace kv {

// As rows the test control reads and clicks, a view has its control items (voice clips), in order:
// "text" and "active" as the control reports them.
class Tgui_richview : public QTextBrowser, public TControlProps, public IRichTextControl, public TestRowSource {
 public:
  explicit Tgui_richview(QWidget* parent);
  ~Tgui_richview() override;

  Trich_content content;
  // True for the view of a system-notice pop-up (its menu has no "delete all").
  bool notice_popup = false;
  // A click on a tagged link: the view and the tag.
  std::function<void(Tgui_richview* view, int tag)> OnJump;
  // The context menu (the window sets the client's edit menu here); none when not set.
  std::function<void(IRichTextControl* control, QPoint global)> OnPopup;
  TNotifyEvent OnResize;

  // Fits wide pictures to the view: each picture named "view:" or "recv:" whose own width is
  // above 200 pixels is shown min(own width, view width - 43) wide, its height scaled alike; with
  // fit clear every such picture gets its own size again.
  void fit_pictures(bool fit);

  // IRichTextControl
  Kind rich_kind() const override { return View; }
  QWidget* widget() override { return this; }
  bool in_notice_popup() const override { return notice_popup; }
  QString selected_text(int max_chars) override;
  bool picture_selected() override;
  QString selected_picture_file() override;
  void copy_with_picture(const QString& text) override;
  bool can_paste() override { return false; }
  bool paste() override { return false; }
  void paste_other() override {}
  bool can_undo() override { return false; }
  void undo() override {}
  void delete_selection() override {}
  void select_all() override;
  void clear_all() override;

  // The picture item under a viewport point; false when the point is on no picture.
  bool picture_at(QPoint viewport_point, tag_rich_item& out);
  // Makes the picture item under the viewport point the selection; false when there is none.
  bool select_picture_at(QPoint viewport_point);

  // TestRowSource
  QJsonArray test_rows() const override;
  bool test_row_point(int row, QWidget** target, QPoint* at) override;

 protected:
  QVariant loadResource(int type, const QUrl& name) override;
  QMimeData* createMimeDataFromSelection() const override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void detach_events() override;

 private:
  void on_anchor(const QUrl& url);
  int mouse_control_ = 0;  // the control item a press went to
};

// The object markers of a message text, handed back to the window: the view, the object number
// and the marker's code ("/tt", "/au").
using TViewObjectCallback = std::function<void(Tgui_richview* view, uint32_t number, const std::u16string& code)>;

class Trhv_view {
 public:
  // ---- message text --------------------------------------------------------------------------
  // Appends a message content (its font spec already split off) in a text style: emoticon codes
  // 0-90 as pictures when `pictures` is set, 91-95 always; mobile codes as their pictures when the
  // file exists; URLs as links (style 5); each object marker to the callback, or without one as
  // the default set's picture of its entry named by the number. `view_names` names emoticon and
  // object pictures "view:N" instead of "N".
  void add_message_text(Tgui_richview* view, std::u16string_view text, int style, bool pictures, bool view_names,
                        const TViewObjectCallback& on_object = {}) const;
  // The sender line above a message; with a user id the name is a link tagged 50000 + id (style 2
  // when incoming). The voice variant puts sender lines without user id in paragraph style 4.
  void add_message_header(Tgui_richview* view, std::u16string_view time, std::u16string_view name, bool incoming,
                          uint32_t user_id) const;
  void add_voice_message_header(Tgui_richview* view, std::u16string_view time, std::u16string_view name,
                                bool incoming, uint32_t user_id) const;
  // A notice line: a new paragraph, every emoticon code as the default set's picture named
  // "view:N", the rest in the style without links.
  void add_line_with_emoticons(Tgui_richview* view, std::u16string_view text, int style) const;
  void new_line(Tgui_richview* view) const;
  void append_text(Tgui_richview* view, std::u16string_view text) const;
  void append_link(Tgui_richview* view, std::u16string_view text, bool new_paragraph, int tag) const;
  void add_text_with_links(Tgui_richview* view, std::u16string_view text, int style, int link_style) const;

  // ---- pictures (nothing is added when the file is no picture; sizes only on success) --------
  bool add_picture_file(Tgui_richview* view, const std::string& path, uint32_t number, bool view_name,
                        int* width = nullptr, int* height = nullptr) const;
  bool add_view_picture(Tgui_richview* view, const std::string& path, uint32_t number, int* width = nullptr,
                        int* height = nullptr) const;
  bool add_picture_named(Tgui_richview* view, const std::string& path, const QString& name) const;
  // Only for a ".bmp" path (in any case).
  bool add_file_icon(Tgui_richview* view, const std::string& path, uint32_t number) const;
  // Replaces the picture of item `item` and names it "recv:N".
  bool set_received_picture(Tgui_richview* view, int item, const std::string& path, uint32_t number,
                            int* width = nullptr, int* height = nullptr) const;
  // The position of the picture named `name` (see the text format's item positions) with its item
  // number in `item`; item -1 and the total when there is none.
  int find_picture_item(Tgui_richview* view, const QString& name, int& item) const;
  // The same for the last picture of that name (the newest message's, where several messages
  // carry objects of one number).
  int find_last_picture_item(Tgui_richview* view, const QString& name, int& item) const;
  // Selects a picture item; false for no view, an item out of range or no picture.
  bool click_picture_item(Tgui_richview* view, int item) const;
  // Adds a control item in a paragraph style; returns its number.
  int add_control_item(Tgui_richview* view, std::unique_ptr<IViewControl> control, int para) const;

  // ---- reading -------------------------------------------------------------------------------
  // The selection as message text, never more than capacity - 1 characters; returns the count.
  int get_selected_text(Tgui_richview* view, std::u16string& out, int capacity) const;
  bool is_single_picture_selected(Tgui_richview* view, bool& file_item) const;
  bool is_empty(Tgui_richview* view) const;

  // ---- fonts and scrolling -------------------------------------------------------------------
  // A new text style: a copy of style 0 with the record's face, size, colour, charset and flags.
  int add_font_style(Tgui_richview* view, const tag_font_data& font) const;
  void scroll_to_end(Tgui_richview* view) const;

 private:
  void add_header(Tgui_richview* view, std::u16string_view time, std::u16string_view name, bool incoming,
                  uint32_t user_id, int para_without_id) const;
};

// The message view operations of the running client (made by the main window after sign-in).
extern Trhv_view* g_rhv_view;

}  // namespace kv
