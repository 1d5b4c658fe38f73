/*
 * Joins Qt widgets to a second base, TControlProps, which gives them property objects, On...
 * handlers and a replaceable window procedure. An event filter turns input and focus events into
 * messages and runs WindowProc; only when the message reaches DefaultWndProc does the event go on
 * to the handlers and then to Qt. Perform runs the same procedure for messages sent by code and
 * then carries out default_action itself. The widget base must be built before TControlProps,
 * whose constructor already calls it. The paint box keeps a backing image between its canvas and
 * the screen, while the menu and image list classes stand apart from the message path.
 */
#include "client/platform/controls.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QWheelEvent>

#include <cstdlib>

#include "platform/log.h"

namespace kv {

// characterCount includes the document's closing paragraph mark, hence the -1: "hello" counts 6,
// and with max_chars 3 the tail "lo" goes. A text that fits is not touched.
void keep_first_characters(QTextDocument* document, int max_chars) {
  if (document == nullptr || document->characterCount() - 1 <= max_chars) return;
  QTextCursor c(document);
  // The first move sets anchor and position together; the second keeps the anchor, so the
  // selection runs from the limit to the end.
  c.setPosition(max_chars);
  c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  c.removeSelectedText();
}
namespace {

// A paint box that draws itself keeps its picture between paints only below this size (256 x 256
// pixels): small boxes repaint often (a button under the pointer), large ones seldom.
constexpr qsizetype kKeptPaintBytes = 256 * 256 * 4;

// Routes a control's events (and those of its viewport) to its window procedure.
class ControlFilter : public QObject {
 public:
  // The widget is the parent, but TControlProps normally deletes the filter first, since the
  // filter calls into it.
  ControlFilter(QObject* parent, TControlProps* props) : QObject(parent), props_(props) {}
  bool eventFilter(QObject* target, QEvent* e) override { return props_->filter_event(target, e); }

 private:
  TControlProps* props_;
};

// The handle of a control: its messages run through Perform.
class ControlSink : public MessageSink {
 public:
  explicit ControlSink(TControlProps* p) : props_(p) {}
  // The result goes back into the message, where the sender reads it.
  void deliver_message(TMessage& m) override { m.Result = props_->Perform(m.Msg, m.WParam, m.LParam); }

 private:
  TControlProps* props_;
};

LPARAM pack_point(const QPoint& p) { return MAKELPARAM(p.x(), p.y()); }

// Other buttons come out as mbLeft, as does the "no button" of a plain move, for which the value
// is not used.
TMouseButton button_of(Qt::MouseButton b) {
  return b == Qt::RightButton ? mbRight : b == Qt::MiddleButton ? mbMiddle : mbLeft;
}

}  // namespace

void assert_ui_thread(const QObject* object, const char* where) {
  // A null object passes. Otherwise the object's own thread decides, as Qt widgets may be touched
  // only there.
  if (object == nullptr || object->thread() == QThread::currentThread()) return;
  // The temporary byte array lives until the whole call ends, so its character pointer stays good
  // while the message is written.
  log_error("%s: %s used from a thread other than its own (the interface thread)", where,
            object->objectName().isEmpty() ? "a window" : object->objectName().toUtf8().constData());
  std::abort();
}

namespace {

// The named keys of the key table (letters, digits and F1-F24 map by their ranges).
struct NamedKey {
  int qt_key;
  uint32_t vk;
};
// Searched in both directions, and the first match wins. Return stands before Enter, so VK_RETURN
// maps back to Qt::Key_Return although both keys map to it.
constexpr NamedKey kNamedKeys[] = {
    {Qt::Key_Backspace, VK_BACK}, {Qt::Key_Tab, VK_TAB},       {Qt::Key_Return, VK_RETURN},
    {Qt::Key_Enter, VK_RETURN},   {Qt::Key_Escape, VK_ESCAPE}, {Qt::Key_Space, VK_SPACE},
    {Qt::Key_Delete, VK_DELETE},  {Qt::Key_Left, VK_LEFT},     {Qt::Key_Up, VK_UP},
    {Qt::Key_Right, VK_RIGHT},    {Qt::Key_Down, VK_DOWN},     {Qt::Key_Home, VK_HOME},
    {Qt::Key_End, VK_END},        {Qt::Key_PageUp, VK_PRIOR},  {Qt::Key_PageDown, VK_NEXT},
    {Qt::Key_Insert, VK_INSERT},  {Qt::Key_Shift, VK_SHIFT},   {Qt::Key_Control, VK_CONTROL},
    {Qt::Key_Alt, VK_MENU},
};

}  // namespace

uint32_t vk_of_qt_key(int key) {
  // Letters and digits have the codes of their characters: Qt::Key_C gives 'C'. Function keys are
  // counted from VK_F1, so F5 gives VK_F1 + 4.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<uint32_t>('A' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<uint32_t>('0' + (key - Qt::Key_0));
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return VK_F1 + static_cast<uint32_t>(key - Qt::Key_F1);
  for (const NamedKey& k : kNamedKeys)
    if (k.qt_key == key) return k.vk;
  return VK_UNKNOWN;
}

// Reverses vk_of_qt_key where the table allows it and gives 0 for a code without a key.
int qt_key_of_vk(uint32_t vk) {
  if (vk >= 'A' && vk <= 'Z') return Qt::Key_A + static_cast<int>(vk - 'A');
  if (vk >= '0' && vk <= '9') return Qt::Key_0 + static_cast<int>(vk - '0');
  if (vk >= VK_F1 && vk < VK_F1 + 24) return Qt::Key_F1 + static_cast<int>(vk - VK_F1);
  for (const NamedKey& k : kNamedKeys)
    if (k.vk == vk) return k.qt_key;
  return 0;
}

// Combines modifiers and held buttons in one set. Qt leaves the button just released out of the
// held ones, so a release does not report itself as down.
TShiftState shift_of(Qt::KeyboardModifiers mods, Qt::MouseButtons buttons) {
  TShiftState s = 0;
  if (mods & Qt::ShiftModifier) s |= ssShift;
  if (mods & Qt::ControlModifier) s |= ssCtrl;
  if (mods & Qt::AltModifier) s |= ssAlt;
  if (buttons & Qt::LeftButton) s |= ssLeft;
  if (buttons & Qt::RightButton) s |= ssRight;
  if (buttons & Qt::MiddleButton) s |= ssMiddle;
  return s;
}

// The properties store nothing: getters ask the widget at each read and setters act on it, so
// changes made through Qt show at once. A move or resize passes the other coordinate along
// unchanged. Visible reads isHidden rather than isVisible, so a control in a window not yet shown
// still counts as visible unless it was hidden itself.
TControlProps::TControlProps(QWidget* w)
    : Left([w] { return w->x(); },
           [w](const int& v) {
             KV_ASSERT_UI_THREAD(w);
             w->move(v, w->y());
           }),
      Top([w] { return w->y(); },
          [w](const int& v) {
            KV_ASSERT_UI_THREAD(w);
            w->move(w->x(), v);
          }),
      Width([w] { return w->width(); },
            [w](const int& v) {
              KV_ASSERT_UI_THREAD(w);
              w->resize(v, w->height());
            }),
      Height([w] { return w->height(); },
             [w](const int& v) {
               KV_ASSERT_UI_THREAD(w);
               w->resize(w->width(), v);
             }),
      Visible([w] { return !w->isHidden(); },
              [w](const bool& v) {
                KV_ASSERT_UI_THREAD(w);
                w->setVisible(v);
              }),
      Enabled([w] { return w->isEnabled(); },
              [w](const bool& v) {
                KV_ASSERT_UI_THREAD(w);
                w->setEnabled(v);
              }),
      ShowHint([w] { return !w->toolTip().isEmpty(); }, [](const bool&) {}),
      Hint([w] { return w->toolTip(); },
           [w](const QString& v) {
             KV_ASSERT_UI_THREAD(w);
             w->setToolTip(v);
           }),
      Color([w] { return from_qcolor(w->palette().color(w->backgroundRole())); },
            [w](const TColor& c) {
              KV_ASSERT_UI_THREAD(w);
              QPalette p = w->palette();
              p.setColor(w->backgroundRole(), to_qcolor(c));
              w->setPalette(p);
              // Without this a child widget would show its parent's background and the palette
              // colour would have no effect. TLabel's Transparent uses the same switch, so setting
              // Color on a label also ends its transparency.
              w->setAutoFillBackground(true);
            }),
      w_(w) {
  // The starting procedure passes everything down. A replacement has to call the previous one, or
  // DefaultWndProc, for messages it does not want to swallow.
  WindowProc = [this](TMessage& m) { DefaultWndProc(m); };
  auto* filter = new ControlFilter(w, this);
  filter_ = filter;
  w->installEventFilter(filter);
  // A scroll area receives mouse input on its viewport, a separate widget, so the same filter
  // listens on both.
  if (auto* area = dynamic_cast<QAbstractScrollArea*>(w)) area->viewport()->installEventFilter(filter);
}

// The filter goes first, so no event can reach this object while it is torn down. A handle exists
// only if Handle() was called, so only then is there something to unregister.
TControlProps::~TControlProps() {
  delete filter_;
  if (handle_ != 0) window_registry().unregister_window(handle_);
}

HWND TControlProps::Handle() {
  KV_ASSERT_UI_THREAD(w_);
  // Registered on first use and kept until destruction, so later calls return the same handle. The
  // sink must exist before the registry gets its pointer.
  if (handle_ == 0) {
    sink_ = std::make_unique<ControlSink>(this);
    handle_ = window_registry().register_window(sink_.get(), w_);
  }
  return handle_;
}

// Cuts the control off from outside code while the widget lives on: events go straight to Qt, and
// closures held by WindowProc or the handlers are released. detach_events follows for the handlers
// beyond the common ones.
void TControlProps::detach() {
  delete filter_;
  // Cleared because the destructor deletes the filter too; deleting null does nothing.
  filter_ = nullptr;
  // Perform still works after this, through the plain procedure.
  WindowProc = [this](TMessage& m) { DefaultWndProc(m); };
  OnClick = nullptr;
  OnDblClick = nullptr;
  OnMouseEnter = nullptr;
  OnMouseLeave = nullptr;
  OnMouseDown = nullptr;
  OnMouseUp = nullptr;
  OnMouseMove = nullptr;
  detach_events();
}

// Does no work itself: it only records that the message came through, and the caller of
// run_window_proc decides what follows.
void TControlProps::DefaultWndProc(TMessage& m) {
  if (reached_default_ != nullptr) *reached_default_ = true;
  (void)m;
}

bool TControlProps::run_window_proc(TMessage& m) {
  bool reached = false;
  // Calls can nest: a window procedure may call Perform on its own control while handling a
  // message. Each call points at its own flag and puts the outer pointer back, so an inner message
  // that gets through does not mark the outer one as passed.
  bool* outer = reached_default_;
  reached_default_ = &reached;
  WindowProc(m);
  reached_default_ = outer;
  return reached;
}

LRESULT TControlProps::Perform(UINT msg, WPARAM wparam, LPARAM lparam) {
  KV_ASSERT_UI_THREAD(w_);
  TMessage m{msg, wparam, lparam, 0, nullptr};
  // A procedure that keeps the message also suppresses the default action; what it put into Result
  // is returned, and 0 if it set nothing.
  if (run_window_proc(m)) default_action(m);
  return m.Result;
}

// Only messages from Perform get here. Real events need no such step, because Qt does its own
// handling once filter_event returns false.
void TControlProps::default_action(TMessage& m) {
  switch (m.Msg) {
    case WM_VSCROLL:
    case WM_HSCROLL: {
      auto* area = dynamic_cast<QAbstractScrollArea*>(w_);
      // A scroll message to a control that cannot scroll is ignored.
      if (area == nullptr) return;
      QScrollBar* bar = m.Msg == WM_VSCROLL ? area->verticalScrollBar() : area->horizontalScrollBar();
      // The scroll code is in the low word, so anything in the high word is disregarded.
      // triggerAction keeps the bar within its range.
      switch (LOWORD(m.WParam)) {
        case SB_LINEUP: bar->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
        case SB_LINEDOWN: bar->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
        case SB_PAGEUP: bar->triggerAction(QAbstractSlider::SliderPageStepSub); break;
        case SB_PAGEDOWN: bar->triggerAction(QAbstractSlider::SliderPageStepAdd); break;
        case SB_TOP: bar->triggerAction(QAbstractSlider::SliderToMinimum); break;
        case SB_BOTTOM: bar->triggerAction(QAbstractSlider::SliderToMaximum); break;
        default: break;
      }
      return;
    }
    // When the focus really changes, Qt sends a FocusIn event and the procedure sees WM_SETFOCUS
    // again through filter_event. That path does not come here, so there is no loop.
    case WM_SETFOCUS: w_->setFocus(); return;
    case WM_KILLFOCUS: w_->clearFocus(); return;
    default: return;
  }
}

bool TControlProps::filter_event(QObject* target, QEvent* e) {
  if (e->type() == message_event_type()) {
    // Messages count only on the control itself, not its viewport, and only once Handle() has made
    // a sink.
    if (target != w_ || !sink_) return false;
    return dispatch_message_event(e, sink_.get());
  }
  // A scroll area hears the mouse from its viewport. A press the viewport leaves unaccepted goes
  // on to the area itself: it is not handled a second time there (a click would toggle twice).
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
      if (target == w_ && qobject_cast<QAbstractScrollArea*>(w_) != nullptr) return false;
      break;
    default:
      break;
  }
  TMessage m;
  // Stays true for events that have a message; Enter has none and goes straight to the handlers.
  bool mapped = true;
  QPoint local;
  TShiftState shift = 0;
  TMouseButton button = mbLeft;
  switch (e->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* k = static_cast<QKeyEvent*>(e);
      m.Msg = e->type() == QEvent::KeyPress ? WM_KEYDOWN : WM_KEYUP;
      m.WParam = vk_of_qt_key(k->key());
      // The key code fills WParam, so the modifiers travel in the high word of LParam.
      m.LParam = static_cast<LPARAM>(shift_of(k->modifiers()) << 16);
      break;
    }
    case QEvent::Wheel: {
      auto* wh = static_cast<QWheelEvent*>(e);
      int delta = wh->angleDelta().y();
      m.Msg = WM_MOUSEWHEEL;
      // The delta passes through 16 bits so that its sign cannot spill over the other half: -120
      // becomes 0xFF88 in the high word, and reading it back as a signed 16-bit value restores it.
      // The low word holds modifiers and buttons.
      m.WParam = (static_cast<WPARAM>(static_cast<uint16_t>(static_cast<int16_t>(delta))) << 16) |
                 shift_of(wh->modifiers(), wh->buttons());
      // The wheel reports the screen position, whereas the mouse messages below carry a position
      // within the control.
      m.LParam = pack_point(wh->globalPosition().toPoint());
      break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(e);
      // The event may come from the viewport, whose origin can differ from the control's by frame
      // or header. Going through the screen position gives control coordinates in both cases.
      local = w_->mapFromGlobal(me->globalPosition().toPoint());
      shift = shift_of(me->modifiers(), me->buttons());
      button = button_of(me->button());
      bool right = me->button() == Qt::RightButton;
      if (e->type() == QEvent::MouseButtonPress)
        m.Msg = right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN;
      else if (e->type() == QEvent::MouseButtonRelease)
        m.Msg = right ? WM_RBUTTONUP : WM_LBUTTONUP;
      else if (e->type() == QEvent::MouseButtonDblClick)
        m.Msg = WM_LBUTTONDBLCLK;
      else
        m.Msg = WM_MOUSEMOVE;
      m.WParam = shift;
      m.LParam = pack_point(local);
      break;
    }
    case QEvent::FocusIn: m.Msg = WM_SETFOCUS; break;
    case QEvent::FocusOut: m.Msg = WM_KILLFOCUS; break;
    case QEvent::Leave: m.Msg = WM_MOUSELEAVE; break;
    case QEvent::Enter: mapped = false; break;
    // Other events, painting included, pass to Qt without a message.
    default: return false;
  }
  // Returning true stops the event, so neither the handlers below nor Qt's own handling run.
  if (mapped && !run_window_proc(m)) return true;  // swallowed by the window procedure
  // The control's own events.
  switch (e->type()) {
    case QEvent::MouseButtonPress:
      if (OnMouseDown) OnMouseDown(w_, button, shift, local.x(), local.y());
      break;
    case QEvent::MouseButtonRelease:
      if (OnMouseUp) OnMouseUp(w_, button, shift, local.x(), local.y());
      // A click is a left release still inside the control, so dragging out cancels it. Buttons
      // are left out because their constructors raise OnClick from Qt's clicked signal; without
      // the test it would run twice. OnMouseUp comes before it.
      if (button == mbLeft && dynamic_cast<QAbstractButton*>(w_) == nullptr && OnClick &&
          w_->rect().contains(local))
        OnClick(w_);
      break;
    case QEvent::MouseButtonDblClick:
      // Qt sends a release after the double click as well, so a control that is not a button gets
      // OnClick, OnDblClick and OnClick again.
      if (OnDblClick) OnDblClick(w_);
      break;
    case QEvent::MouseMove:
      if (OnMouseMove) OnMouseMove(w_, shift, local.x(), local.y());
      break;
    case QEvent::Enter:
      // Moving between a scroll area's frame and its viewport raises events on the viewport too;
      // only the control's own count as entering or leaving.
      if (target == w_ && OnMouseEnter) OnMouseEnter(w_);
      break;
    case QEvent::Leave:
      if (target == w_ && OnMouseLeave) OnMouseLeave(w_);
      break;
    default: break;
  }
  // The handlers only observe: Qt still gets the event after them.
  return false;
}

void TControlProps::SetBounds(int left, int top, int width, int height) {
  KV_ASSERT_UI_THREAD(w_);
  w_->setGeometry(left, top, width, height);
}
void TControlProps::Invalidate() {
  KV_ASSERT_UI_THREAD(w_);
  w_->update();
  // A scroll area (a tree, a rich view) paints its content on its viewport, which the area's own
  // update leaves as it was.
  if (auto* area = qobject_cast<QAbstractScrollArea*>(w_)) area->viewport()->update();
}
void TControlProps::Repaint() {
  KV_ASSERT_UI_THREAD(w_);
  // Paints before returning, whereas Invalidate only queues a paint that Qt may merge with others.
  w_->repaint();
  if (auto* area = qobject_cast<QAbstractScrollArea*>(w_)) area->viewport()->repaint();
}
void TControlProps::SetFocus() {
  KV_ASSERT_UI_THREAD(w_);
  w_->setFocus();
}
bool TControlProps::Focused() const {
  KV_ASSERT_UI_THREAD(w_);
  return w_->hasFocus();
}
void TControlProps::BringToFront() {
  KV_ASSERT_UI_THREAD(w_);
  w_->raise();
}

// Places the control against the parent's whole area, without regard to its siblings, and keeps
// the dimension that the alignment does not fix: with alBottom, a control 20 high in a parent 100
// high gets y = 80 and the full width.
void TControlProps::apply_align() {
  if (Align == alNone || w_->parentWidget() == nullptr) return;
  QRect r = w_->parentWidget()->rect();
  switch (Align) {
    case alClient: w_->setGeometry(r); break;
    case alTop: w_->setGeometry(0, 0, r.width(), w_->height()); break;
    case alBottom: w_->setGeometry(0, r.height() - w_->height(), r.width(), w_->height()); break;
    case alLeft: w_->setGeometry(0, 0, w_->width(), r.height()); break;
    case alRight: w_->setGeometry(r.width() - w_->width(), 0, w_->width(), r.height()); break;
    default: break;
  }
}

void align_children(QWidget* parent) {
  for (QObject* child : parent->children()) {
    // Looks at direct children only. The cast goes sideways from QObject to the second base and
    // gives null for plain Qt children, which keep their place.
    if (auto* c = dynamic_cast<TControlProps*>(child)) c->apply_align();
  }
}

// ---- controls -------------------------------------------------------------------------------

TButton::TButton(QWidget* parent)
    : QPushButton(parent),
      TControlProps(this),
      Caption([this] { return text(); }, [this](const QString& v) { setText(v); }),
      Default([this] { return isDefault(); }, [this](const bool& v) { setDefault(v); }) {
  // The clicked signal also covers the keyboard, which a mouse release would miss.
  QObject::connect(this, &QPushButton::clicked, this, [this] {
    if (OnClick) OnClick(this);
  });
}

TSpeedButton::TSpeedButton(QWidget* parent)
    : QToolButton(parent),
      TControlProps(this),
      Caption([this] { return text(); }, [this](const QString& v) { setText(v); }),
      Down([this] { return isChecked(); },
           [this](const bool& v) {
             // Comes first because Qt ignores setChecked on a button that is not checkable. Even
             // Down = false leaves the button checkable, so later clicks toggle it.
             setCheckable(true);
             setChecked(v);
           }),
      Flat([this] { return autoRaise(); }, [this](const bool& v) { setAutoRaise(v); }) {
  QObject::connect(this, &QToolButton::clicked, this, [this] {
    if (OnClick) OnClick(this);
  });
}

TLabel::TLabel(QWidget* parent)
    : QLabel(parent),
      TControlProps(this),
      Caption([this] { return text(); },
              [this](const QString& v) {
                setText(v);
                // Measured after the text is set, so the label fits the new caption.
                if (autosize_) adjustSize();
              }),
      Transparent([this] { return !autoFillBackground(); },
                  [this](const bool& v) { setAutoFillBackground(!v); }),
      AutoSize([this] { return autosize_; },
               [this](const bool& v) {
                 // Turning it off keeps the present size; turning it on fits the label at once.
                 autosize_ = v;
                 if (v) adjustSize();
               }) {
  // Without this Qt guesses the format, and a caption such as "<b>" could be taken for markup
  // instead of shown as typed.
  setTextFormat(Qt::PlainText);
}

// Brings the Font field to the widget. The colour goes through the palette because a QFont has
// none, and the size is adjusted last, as the new font changes the text's extent.
void TLabel::FontChanged() {
  setFont(Font.to_qfont());
  QPalette p = palette();
  p.setColor(QPalette::WindowText, to_qcolor(Font.Color));
  setPalette(p);
  if (autosize_) adjustSize();
}

TEdit::TEdit(QWidget* parent)
    : QLineEdit(parent),
      TControlProps(this),
      Text([this] { return text(); }, [this](const QString& v) { setText(v); }),
      ReadOnly([this] { return isReadOnly(); }, [this](const bool& v) { setReadOnly(v); }),
      MaxLength([this] { return maxLength(); }, [this](const int& v) { setMaxLength(v > 0 ? v : 32767); }),
      NumbersOnly([this] { return validator() != nullptr; },
                  [this](const bool& v) {
                    // The pattern accepts an empty field. It limits what the user enters; text
                    // assigned through Text is not checked against it.
                    setValidator(v ? new QRegularExpressionValidator(
                                         QRegularExpression(QStringLiteral("[0-9]*")), this)
                                   : nullptr);
                  }),
      PasswordChar([this] { return echoMode() == QLineEdit::Password ? QChar('*') : QChar(0); },
                   [this](const QChar& c) {
                     // Any character other than null turns masking on; which one does not matter,
                     // and reading the property then gives '*'.
                     setEchoMode(c.isNull() ? QLineEdit::Normal : QLineEdit::Password);
                   }) {
  // This signal also comes when code changes the text, so a handler that assigns Text itself can
  // be entered again.
  QObject::connect(this, &QLineEdit::textChanged, this, [this] {
    if (OnChange) OnChange(this);
  });
}

TMemo::TMemo(QWidget* parent)
    : QPlainTextEdit(parent),
      TControlProps(this),
      Text([this] { return toPlainText(); }, [this](const QString& v) { setPlainText(v); }),
      ReadOnly([this] { return isReadOnly(); }, [this](const bool& v) { setReadOnly(v); }) {
  // As with TEdit, assigning Text or adding a line also runs OnChange.
  QObject::connect(this, &QPlainTextEdit::textChanged, this, [this] {
    if (OnChange) OnChange(this);
  });
}

void TMemo::LinesAdd(const QString& line) { appendPlainText(line); }
// An empty Qt document still has one block, so empty text is counted as 0 separately.
int TMemo::LineCount() const { return toPlainText().isEmpty() ? 0 : blockCount(); }

TCheckBox::TCheckBox(QWidget* parent)
    : QCheckBox(parent),
      TControlProps(this),
      Caption([this] { return text(); }, [this](const QString& v) { setText(v); }),
      Checked([this] { return isChecked(); }, [this](const bool& v) { setChecked(v); }) {
  // clicked comes from the user, not from setChecked, so assigning Checked does not run OnClick.
  QObject::connect(this, &QCheckBox::clicked, this, [this] {
    if (OnClick) OnClick(this);
  });
}

TRadioButton::TRadioButton(QWidget* parent)
    : QRadioButton(parent),
      TControlProps(this),
      Caption([this] { return text(); }, [this](const QString& v) { setText(v); }),
      Checked([this] { return isChecked(); }, [this](const bool& v) { setChecked(v); }) {
  // Here too only a user's click counts. Qt unchecks the other buttons of the group without their
  // OnClick being called.
  QObject::connect(this, &QRadioButton::clicked, this, [this] {
    if (OnClick) OnClick(this);
  });
}

TComboBox::TComboBox(QWidget* parent)
    : QComboBox(parent),
      TControlProps(this),
      ItemIndex([this] { return currentIndex(); }, [this](const int& v) { setCurrentIndex(v); }),
      Text([this] { return currentText(); }, [this](const QString& v) { setCurrentText(v); }) {
  // Fires for changes by code as well, including the first item added to an empty box, which Qt
  // makes current.
  QObject::connect(this, &QComboBox::currentIndexChanged, this, [this] {
    if (OnChange) OnChange(this);
  });
}

TPanel::TPanel(QWidget* parent)
    : QFrame(parent),
      TControlProps(this),
      Caption([this] { return caption_; },
              [this](const QString& v) {
                caption_ = v;
                update();
              }) {
  // Goes through the property's setter, which also turns on background filling.
  Color = clBtnFace;
}

void TPanel::paintEvent(QPaintEvent* e) {
  // The frame is drawn first so that the caption lies on top of it.
  QFrame::paintEvent(e);
  if (caption_.isEmpty()) return;
  QPainter p(this);
  p.drawText(rect(), Qt::AlignCenter, caption_);
}

void TPanel::resizeEvent(QResizeEvent* e) {
  QFrame::resizeEvent(e);
  // Runs after the panel has its new size, since the children are placed by the parent's
  // rectangle.
  align_children(this);
}

// The canvas holds the address of image_, not of its pixels, so replacing the image leaves the
// canvas valid.
TPaintBox::TPaintBox(QWidget* parent) : QWidget(parent), TControlProps(this), canvas_(&image_) {}

void TPaintBox::ensure_image() {
  // The backing image has the box's size in device pixels: on a scaled screen the box draws at
  // the screen's resolution, not as an enlarged picture.
  const qreal ratio = devicePixelRatioF() > 0 ? devicePixelRatioF() : 1.0;
  // A box of zero size still gets one pixel, so the canvas has an image to draw on.
  const QSize logical = size().expandedTo(QSize(1, 1));
  // Rounded to the nearest pixel: 33 logical pixels at ratio 1.5 are 49.5 and become 50.
  const QSize device(qMax(1, qRound(logical.width() * ratio)), qMax(1, qRound(logical.height() * ratio)));
  if (image_.size() == device && image_.devicePixelRatio() == ratio) return;
  // Only a transparent box needs an alpha channel.
  QImage next(device, transparent_ ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
  next.setDevicePixelRatio(ratio);
  next.fill(transparent_ ? QColor(Qt::transparent) : to_qcolor(Color));
  // Keeps what was drawn outside a paint handler when the box changes size; newly gained area
  // shows the background.
  if (!image_.isNull()) {
    QPainter p(&next);
    p.drawImage(0, 0, image_);
  }
  image_ = next;
}

// With an OnPaint handler the picture is made anew at each call, so anything drawn between paints
// is lost; without one the stored picture is returned as it is. The reference is to the box's own
// image, whose contents change with the next paint or resize.
const QImage& TPaintBox::paint_now() {
  KV_ASSERT_UI_THREAD(this);
  // Must come before the erase and the handler, as paintEvent may have dropped the image.
  ensure_image();
  if (OnPaint) {
    erase();  // the erase that comes before every paint
    OnPaint(this);
  }
  return image_;
}

void TPaintBox::erase() { image_.fill(transparent_ ? QColor(Qt::transparent) : to_qcolor(Color)); }

void TPaintBox::SetTransparent(bool on) {
  if (on == transparent_) return;
  transparent_ = on;
  // The image is dropped because its pixel format depends on the flag and ensure_image keeps an
  // image of matching size. The old picture is lost, so a box without OnPaint has to be drawn
  // again.
  image_ = QImage();
  ensure_image();
  update();
}

// When the image of a large self-drawing box is dropped at the end, canvas calls outside OnPaint
// find a null image and draw nothing until it is created again.
void TPaintBox::paintEvent(QPaintEvent* e) {
  paint_now();
  // Only the part to repaint is copied: a large box (a window's background) under a small change
  // does not blend its whole picture again.
  const QRect r = e->rect().intersected(rect());
  if (r.isEmpty()) return;
  // The source rectangle counts image pixels and the target logical ones: at ratio 2 the area (10,
  // 10, 20, 20) is read from (20, 20, 40, 40).
  const qreal ratio = image_.devicePixelRatio();
  {
    QPainter p(this);
    p.drawImage(QRectF(r), image_, QRectF(r.x() * ratio, r.y() * ratio, r.width() * ratio, r.height() * ratio));
  }
  // A large box that draws itself (a window's background) draws all of it again at every paint,
  // after erasing: between paints its picture is never shown, so it is not kept. A window's few
  // background boxes would otherwise hold as much memory as the window's own picture.
  if (OnPaint && image_.sizeInBytes() >= kKeptPaintBytes) image_ = QImage();
}

void TPaintBox::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Done now rather than at the next paint, so drawing right after a resize already has the new
  // size.
  ensure_image();
}

TImage::TImage(QWidget* parent) : QWidget(parent), TControlProps(this) {}

void TImage::paintEvent(QPaintEvent*) {
  if (Picture.image().isNull()) return;
  QImage shown = Picture.image();
  if (Picture.Transparent) {
    // The conversion makes a separate image with alpha, so Picture keeps its key-coloured pixels.
    // Matching pixels become 0, fully transparent.
    shown = shown.convertToFormat(QImage::Format_ARGB32);
    QRgb key = qRgb(GetRValue(Picture.TransparentColor), GetGValue(Picture.TransparentColor),
                    GetBValue(Picture.TransparentColor)) & 0xFFFFFF;
    for (int y = 0; y < shown.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(shown.scanLine(y));
      for (int x = 0; x < shown.width(); ++x)
        if ((row[x] & 0xFFFFFF) == key) row[x] = 0;
    }
  }
  QPainter p(this);
  // Stretch wins over Center and ignores the proportions of the picture.
  if (Stretch) {
    p.drawImage(rect(), shown);
  } else if (Center) {
    // A picture larger than the control gets a negative offset: 160 pixels in a width of 100 start
    // at -30, cutting 30 from each side.
    p.drawImage((width() - shown.width()) / 2, (height() - shown.height()) / 2, shown);
  } else {
    p.drawImage(0, 0, shown);
  }
}

TTreeView::TTreeView(QWidget* parent) : QTreeWidget(parent), TControlProps(this) {
  setHeaderHidden(true);
  setColumnCount(1);
  // Runs whenever the current item changes, whether by the user or by code.
  QObject::connect(this, &QTreeWidget::currentItemChanged, this, [this] {
    if (OnChange) OnChange(this);
  });
}

QTreeWidgetItem* TTreeView::ItemsAdd(QTreeWidgetItem* parent_node, const QString& text, void* data) {
  // Passing the parent to the constructor also appends the item and gives it to the tree, which
  // deletes it.
  auto* item = parent_node != nullptr ? new QTreeWidgetItem(parent_node) : new QTreeWidgetItem(this);
  item->setText(0, text);
  // The pointer is stored as a number; the tree does not own what it points to, and the caller
  // keeps it alive while NodeData may be used.
  item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(data)));
  return item;
}

void* TTreeView::NodeData(QTreeWidgetItem* node) {
  if (node == nullptr) return nullptr;
  // Gives null for a node without stored data, as a missing value converts to 0.
  return reinterpret_cast<void*>(node->data(0, Qt::UserRole).value<quintptr>());
}

TListView::TListView(QWidget* parent) : QTreeWidget(parent), TControlProps(this) {
  setRootIsDecorated(false);
  // Starts without columns, so the first ColumnsAdd fills column 0.
  setColumnCount(0);
}

void TListView::ColumnsAdd(const QString& caption, int width) {
  int n = columnCount();
  // The column must exist before its caption and width can be set; n is the index of the new one.
  setColumnCount(n + 1);
  QTreeWidgetItem* header = headerItem();
  header->setText(n, caption);
  setColumnWidth(n, width);
}

QTreeWidgetItem* TListView::ItemsAdd(const QStringList& cells, void* data) {
  auto* item = new QTreeWidgetItem(this, cells);
  // Kept in the first column under the same role as in TTreeView, as a plain number without
  // ownership.
  item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(data)));
  return item;
}

TMenuItem::TMenuItem(QObject* parent, const QString& name)
    : QAction(parent),
      Caption([this] { return text(); }, [this](const QString& v) { setText(v); }),
      Checked([this] { return isChecked(); },
              [this](const bool& v) {
                // Needed before setChecked, which has no effect on an action that is not
                // checkable.
                setCheckable(true);
                setChecked(v);
              }),
      Enabled([this] { return isEnabled(); }, [this](const bool& v) { setEnabled(v); }),
      Visible([this] { return isVisible(); }, [this](const bool& v) { setVisible(v); }),
      RadioItem([this] { return radio_; },
                [this](const bool& v) {
                  radio_ = v;
                  // Makes the mark possible, so that the setChecked in Click takes effect.
                  setCheckable(true);
                }) {
  if (!name.isEmpty()) setObjectName(name);
  QObject::connect(this, &QAction::triggered, this, [this] {
    // The toolkit flips a checkable item's mark before it reports the click; a menu item's mark
    // is its handler's to set (a radio item is checked by Click), so the flip is taken back and
    // an item whose handler toggles it changes once per click.
    if (isCheckable() && !radio_) setChecked(!isChecked());
    Click();
  });
}

// The submenu was created without a parent and setMenu does not take ownership, so the item
// deletes it.
TMenuItem::~TMenuItem() { delete sub_; }

// Serves the user's click and calls from code alike. The radio marks are settled before OnClick,
// so the handler sees the new choice; an ordinary item's mark is left to the handler. setChecked
// does not raise triggered, so this is not entered again.
void TMenuItem::Click() {
  if (radio_) {
    // A radio item unchecks its siblings of the same menu.
    for (QObject* sibling : parent() != nullptr ? parent()->children() : QObjectList{}) {
      if (auto* item = dynamic_cast<TMenuItem*>(sibling); item != nullptr && item != this && item->radio_)
        item->setChecked(false);
    }
    setChecked(true);
  }
  if (OnClick) OnClick(this);
}

QMenu* TMenuItem::submenu() {
  // Created on first need, so an item without children stays an ordinary action.
  if (sub_ == nullptr) {
    sub_ = new QMenu();
    // Named after its item ("mmu_user_menu"), so a road test can tell which submenu shows.
    sub_->setObjectName(objectName() + QStringLiteral("_menu"));
    setMenu(sub_);
  }
  return sub_;
}

TMenuItem* TMenuItem::Add(const QString& name, const QString& caption) {
  // This item, not the QMenu, is the parent, so the entries of one submenu are siblings and form
  // one radio group in Click.
  auto* item = new TMenuItem(this, name);
  item->Caption = caption;
  submenu()->addAction(item);
  return item;
}

TPopupMenu::TPopupMenu(QWidget* parent) : QMenu(parent) {}

TMenuItem* TPopupMenu::Add(const QString& name, const QString& caption) {
  // The popup is the parent, which groups its top-level radio items in the same way.
  auto* item = new TMenuItem(this, name);
  item->Caption = caption;
  addAction(item);
  return item;
}

// The position is in screen coordinates, and the call returns while the menu is still open.
void TPopupMenu::Popup(int x, int y) { popup(QPoint(x, y)); }

TImageList::TImageList(QObject* parent, int width, int height)
    : QObject(parent), Width(width), Height(height) {}

// Cuts a strip into cells from left to right and returns the index of the first one added, or -1
// when none fits.
int TImageList::AddMasked(const TBitmap& bitmap, TColor mask_color) {
  if (bitmap.image().isNull() || Width <= 0) return -1;
  int first = Count();
  QRgb key = qRgb(GetRValue(mask_color), GetGValue(mask_color), GetBValue(mask_color)) & 0xFFFFFF;
  // Only full cells are taken: a strip 50 wide with cells of 16 gives three and leaves the last 2
  // pixels out.
  for (int x = 0; x + Width <= bitmap.Width(); x += Width) {
    // A strip lower than Height gives lower cells; rows below Height are cut off. The alpha format
    // is needed to clear the mask colour.
    QImage cell = bitmap.image().copy(x, 0, Width, std::min(Height, bitmap.Height()))
                      .convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < cell.height(); ++y) {
      auto* row = reinterpret_cast<QRgb*>(cell.scanLine(y));
      for (int c = 0; c < cell.width(); ++c)
        if ((row[c] & 0xFFFFFF) == key) row[c] = 0;
    }
    images_.push_back(cell);
  }
  return Count() > first ? first : -1;
}

void TImageList::Draw(TCanvas* canvas, int x, int y, int index) const {
  if (canvas == nullptr || canvas->image() == nullptr || index < 0 || index >= Count()) return;
  QPainter p(canvas->image());
  // Cleared pixels have zero alpha, so the canvas shows through them.
  p.drawImage(x, y, images_[static_cast<size_t>(index)]);
}

}  // namespace kv
