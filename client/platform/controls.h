// The controls of the client's forms on Qt widgets: button, speed button, label, edit, memo,
// check box, radio button, combo box, panel, paint box, image, tree view, list view, pop-up menu
// with menu items, and image list. Each control carries its name from the form (`but_ok`,
// `pbx_skinbg`, `mmu_exit`) as its object name, so forms and tests find it by name.
//
// Every control has the common properties of TControlProps and a window procedure hook
// (`WindowProc`): the control's Qt input events arrive there as numbered messages (WM_KEYDOWN,
// WM_MOUSEWHEEL, WM_LBUTTONDOWN, ...). A replacement procedure keeps the old one and passes on
// what it does not swallow; a message that never reaches the default procedure is swallowed.
//
// Ownership: a control is a child of its form (Qt parent) and is deleted with it; menu items
// belong to their menu, image lists and timers to their form. Not thread-safe: user interface
// thread only; debug builds stop the program when a control is used from another thread
// (KV_ASSERT_UI_THREAD), as Qt widgets give no diagnostic of their own.
#pragma once
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "client/platform/canvas.h"
#include "client/platform/messages.h"
#include "client/platform/property.h"

class QTextDocument;

namespace kv {

// Stops the program (after logging who called from which thread) when `object` lives on another
// thread than the caller's: widgets belong to the interface thread, and other threads reach
// windows only through PostMessage / SendMessage.
void assert_ui_thread(const QObject* object, const char* where);
#ifdef NDEBUG
#define KV_ASSERT_UI_THREAD(object) ((void)0)
#else
#define KV_ASSERT_UI_THREAD(object) ::kv::assert_ui_thread((object), __func__)
#endif

enum TMouseButton { mbLeft, mbRight, mbMiddle };
// Shift-state bits of mouse and key events.
enum : uint32_t { ssShift = 1, ssCtrl = 2, ssAlt = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32 };
using TShiftState = uint32_t;
using TMouseEvent = std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift,
                                       int X, int Y)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, int X, int Y)>;
using TWndMethod = std::function<void(TMessage& Message)>;
enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

// Maps a Qt key to the key code of WM_KEYDOWN (VK_ values; letters and digits as upper ASCII).
uint32_t vk_of_qt_key(int qt_key);
// The other way: the Qt key of a key code (the first of the table for VK_RETURN); 0 for none.
int qt_key_of_vk(uint32_t vk);
TShiftState shift_of(Qt::KeyboardModifiers mods, Qt::MouseButtons buttons = Qt::NoButton);

class TControlProps {
 public:
  explicit TControlProps(QWidget* w);
  virtual ~TControlProps();
  TControlProps(const TControlProps&) = delete;

  TProperty<int> Left, Top, Width, Height;
  TProperty<bool> Visible, Enabled, ShowHint;
  TProperty<QString> Hint;
  TProperty<TColor> Color;  // background colour
  int32_t Tag = 0;
  TAlign Align = alNone;  // alClient fills the parent when the parent resizes

  TNotifyEvent OnClick, OnDblClick, OnMouseEnter, OnMouseLeave;
  TMouseEvent OnMouseDown, OnMouseUp;
  TMouseMoveEvent OnMouseMove;
  // True when the control answers a press or a click itself.
  bool handles_mouse() const { return OnMouseDown || OnMouseUp || OnClick || OnDblClick; }

  // The window procedure; starts as DefaultWndProc. Keep the old value to chain to it.
  TWndMethod WindowProc;
  // The default procedure: the message goes on to the control's own handling.
  void DefaultWndProc(TMessage& m);
  // Runs a message through WindowProc; a message reaching the default procedure gets the
  // control's default action (scrolling for WM_VSCROLL / WM_HSCROLL, focus for WM_SETFOCUS /
  // WM_KILLFOCUS).
  LRESULT Perform(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0);

  void SetBounds(int left, int top, int width, int height);
  void Invalidate();
  void Repaint();
  void SetFocus();
  bool Focused() const;
  void BringToFront();
  void Show() { Visible = true; }
  void Hide() { Visible = false; }
  QWidget* widget() const { return w_; }
  // The control's window handle, registered on first use: messages posted or sent to it run
  // through Perform on the user interface thread.
  HWND Handle();

  // Drops the window procedure, the event handlers and the event filter (the owner is going).
  void detach();
  // Runs WindowProc; true when the message reached the default procedure. Nested runs (a
  // procedure that performs another message) each keep their own answer.
  bool run_window_proc(TMessage& m);
  // Used by the event filter: true when the event was swallowed.
  bool filter_event(QObject* target, QEvent* e);
  void apply_align();

 protected:
  // Drops the handlers a control kind adds.
  virtual void detach_events() {}
  // The control's own action for a message that reached the default procedure.
  virtual void default_action(TMessage& m);

 private:
  QWidget* w_;
  bool* reached_default_ = nullptr;  // the flag of the innermost run of WindowProc
  HWND handle_ = 0;
  std::unique_ptr<MessageSink> sink_;
  QObject* filter_ = nullptr;  // deleted first, so no event reaches a half-destroyed control
};

// Lays out the children of `parent` that have an Align other than alNone.
void align_children(QWidget* parent);

class TButton : public QPushButton, public TControlProps {
 public:
  explicit TButton(QWidget* parent);
  TProperty<QString> Caption;
  TProperty<bool> Default;
  void Click() { click(); }
};

class TSpeedButton : public QToolButton, public TControlProps {
 public:
  explicit TSpeedButton(QWidget* parent);
  TProperty<QString> Caption;
  TProperty<bool> Down;
  TProperty<bool> Flat;
  TBitmap Glyph;
  void Click() { click(); }
};

class TLabel : public QLabel, public TControlProps {
 public:
  explicit TLabel(QWidget* parent);
  TProperty<QString> Caption;
  TProperty<bool> Transparent;
  TProperty<bool> AutoSize;
  TFont Font;  // call FontChanged() after changing it
  void FontChanged();

 private:
  bool autosize_ = false;
};

class TEdit : public QLineEdit, public TControlProps {
 public:
  explicit TEdit(QWidget* parent);
  TProperty<QString> Text;
  TProperty<bool> ReadOnly;
  TProperty<int> MaxLength;
  TProperty<bool> NumbersOnly;  // digits only
  TProperty<QChar> PasswordChar;  // 0: plain text
  TNotifyEvent OnChange;

 protected:
  void detach_events() override { OnChange = nullptr; }

 public:
  void SelectAll() { selectAll(); }
};

// Drops what lies beyond the first `max_chars` characters of `document`: what typing or a paste
// put beyond a field's room. The edit runs the document's change handlers again; callers guard.
void keep_first_characters(QTextDocument* document, int max_chars);

class TMemo : public QPlainTextEdit, public TControlProps {
 public:
  explicit TMemo(QWidget* parent);
  TProperty<QString> Text;
  TProperty<bool> ReadOnly;
  void LinesAdd(const QString& line);
  int LineCount() const;
  void Clear() { clear(); }
  TNotifyEvent OnChange;

 protected:
  void detach_events() override { OnChange = nullptr; }

 public:
};

class TCheckBox : public QCheckBox, public TControlProps {
 public:
  explicit TCheckBox(QWidget* parent);
  TProperty<QString> Caption;
  TProperty<bool> Checked;
};

class TRadioButton : public QRadioButton, public TControlProps {
 public:
  explicit TRadioButton(QWidget* parent);
  TProperty<QString> Caption;
  TProperty<bool> Checked;
};

class TComboBox : public QComboBox, public TControlProps {
 public:
  explicit TComboBox(QWidget* parent);
  TProperty<int> ItemIndex;
  TProperty<QString> Text;
  void ItemsAdd(const QString& item) { addItem(item); }
  int ItemsCount() const { return count(); }
  void ItemsClear() { clear(); }
  TNotifyEvent OnChange;

 protected:
  void detach_events() override { OnChange = nullptr; }

 public:
};

class TPanel : public QFrame, public TControlProps {
 public:
  explicit TPanel(QWidget* parent);
  TProperty<QString> Caption;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  QString caption_;
};

// A paint box: OnPaint draws on Canvas, which is the box's backing image; the box shows that
// image whenever it repaints. Drawing outside OnPaint lands in the image as well. The image has
// the box's size in device pixels (its device pixel ratio set), so drawing in the box's own
// coordinates stays sharp on a scaled screen. A box with OnPaint whose image is 256 KB or more
// keeps it only while it paints (every paint erases it and draws it whole again); paint_now
// makes it afresh.
class TPaintBox : public QWidget, public TControlProps {
 public:
  explicit TPaintBox(QWidget* parent);
  TCanvas* Canvas() { return &canvas_; }
  TNotifyEvent OnPaint;
  // A transparent box starts every paint clear, so what lies under it shows where it draws
  // nothing (a box drawn over a skinned background); otherwise it is erased with Color.
  void SetTransparent(bool on);
  bool transparent() const { return transparent_; }

 protected:
  void detach_events() override { OnPaint = nullptr; }

 public:
  // Runs OnPaint on the backing image now (as a repaint would) and returns the image.
  const QImage& paint_now();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void ensure_image();
  void erase();
  QImage image_;
  TCanvas canvas_;
  bool transparent_ = false;
};

// An image control: shows Picture, stretched to the control with Stretch, keyed on the picture's
// TransparentColor when Picture.Transparent is set.
class TImage : public QWidget, public TControlProps {
 public:
  explicit TImage(QWidget* parent);
  TBitmap Picture;
  bool Stretch = false;
  bool Center = false;
  TCanvas* Canvas() { return Picture.Canvas(); }

 protected:
  void paintEvent(QPaintEvent* e) override;
};

class TTreeView : public QTreeWidget, public TControlProps {
 public:
  explicit TTreeView(QWidget* parent);
  QTreeWidgetItem* ItemsAdd(QTreeWidgetItem* parent_node, const QString& text,
                            void* data = nullptr);
  void ItemsClear() { clear(); }
  static void* NodeData(QTreeWidgetItem* node);
  TNotifyEvent OnChange;

 protected:
  void detach_events() override { OnChange = nullptr; }

 public:
};

class TListView : public QTreeWidget, public TControlProps {
 public:
  explicit TListView(QWidget* parent);
  void ColumnsAdd(const QString& caption, int width);
  QTreeWidgetItem* ItemsAdd(const QStringList& cells, void* data = nullptr);
  int ItemsCount() const { return topLevelItemCount(); }
  void ItemsClear() { clear(); }
};

// A menu item. Its check mark is set by its handler, never by the click itself: a handler that
// toggles `Checked` changes it once per click; a radio item checks itself (and unchecks its radio
// siblings) before its handler runs.
class TMenuItem : public QAction {
 public:
  explicit TMenuItem(QObject* parent, const QString& name = {});
  ~TMenuItem() override;
  TProperty<QString> Caption;
  TProperty<bool> Checked, Enabled, Visible, RadioItem;
  int32_t Tag = 0;
  TNotifyEvent OnClick;
  TMenuItem* Add(const QString& name, const QString& caption);  // a sub-item
  void Click();
  QMenu* submenu();

 private:
  QMenu* sub_ = nullptr;
  bool radio_ = false;
};

class TPopupMenu : public QMenu {
 public:
  explicit TPopupMenu(QWidget* parent);
  TMenuItem* Add(const QString& name, const QString& caption);
  // Shows the menu at a screen position; returns at once.
  void Popup(int x, int y);
  // The window that opened the menu (set by the opener, read by the item handlers).
  HWND owner_hwnd = 0;
};

class TImageList : public QObject {
 public:
  TImageList(QObject* parent, int width, int height);
  int Width, Height;
  // Cuts the bitmap into Width-wide images; pixels of `mask_color` become transparent.
  int AddMasked(const TBitmap& bitmap, TColor mask_color);
  int Count() const { return static_cast<int>(images_.size()); }
  // Adds one ARGB image as it is; the image at an index (an empty image outside the list).
  int AddImage(const QImage& image) {
    images_.push_back(image.convertToFormat(QImage::Format_ARGB32));
    return Count() - 1;
  }
  QImage Image(int index) const { return index >= 0 && index < Count() ? images_[index] : QImage(); }
  void Draw(TCanvas* canvas, int x, int y, int index) const;
  void Clear() { images_.clear(); }

 private:
  std::vector<QImage> images_;  // ARGB
};

}  // namespace kv
