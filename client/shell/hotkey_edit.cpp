/*
 * Turns key presses into one number, the virtual key in the low byte with Shift, Ctrl and Alt
 * flags above it, and shows it as text. keyPressEvent builds the number with hot_key_value_of, and
 * set_hot_key stores it and refreshes the text.
 */
#include "client/shell/hotkey_edit.h"

#include <QKeyEvent>
#include <QKeySequence>

#include "client/platform/message_numbers.h"

namespace kv {

uint32_t hot_key_value_of(int qt_key, Qt::KeyboardModifiers modifiers) {
  const uint32_t vk = vk_of_qt_key(qt_key);
  // A modifier alone is no hot key, and a code above 0xFF would run into the flag bits.
  if (vk == VK_UNKNOWN || vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU || vk > 0xFF) return 0;
  uint32_t value = vk;
  if (modifiers & Qt::ShiftModifier) value |= kHotKeyShift;
  if (modifiers & Qt::ControlModifier) value |= kHotKeyCtrl;
  if (modifiers & Qt::AltModifier) value |= kHotKeyAlt;
  return value;
}

QString hot_key_text(uint32_t value) {
  const int key = qt_key_of_vk(value & 0xFF);
  if (key == 0) return {};
  int combination = key;
  if (value & kHotKeyShift) combination |= Qt::SHIFT;
  if (value & kHotKeyCtrl) combination |= Qt::CTRL;
  if (value & kHotKeyAlt) combination |= Qt::ALT;
  return QKeySequence(combination).toString(QKeySequence::PortableText);
}

TkvHotKeyEdit::TkvHotKeyEdit(QWidget* parent) : TEdit(parent) {
  setReadOnly(true);
  setFocusPolicy(Qt::StrongFocus);
  setContextMenuPolicy(Qt::NoContextMenu);
}

void TkvHotKeyEdit::set_hot_key(uint32_t value) {
  // Keeps the key byte and the three bits above it.
  value_ = value & 0x7FF;
  setText(hot_key_text(value_));
}

void TkvHotKeyEdit::keyPressEvent(QKeyEvent* e) {
  const int key = e->key();
  const Qt::KeyboardModifiers mods = e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
  // Tab and Shift+Tab stay free for moving the focus; with Ctrl or Alt, Tab can be a hot key.
  if ((key == Qt::Key_Tab || key == Qt::Key_Backtab) && (mods & ~Qt::ShiftModifier) == 0) {
    e->ignore();
    QWidget::keyPressEvent(e);
    return;
  }
  e->accept();
  if ((key == Qt::Key_Backspace || key == Qt::Key_Delete) && mods == 0) {
    set_hot_key(0);
    return;
  }
  const uint32_t value = hot_key_value_of(key, mods);
  // A 0 keeps the old hot key, so pressing Ctrl on the way to Ctrl+A erases nothing.
  if (value != 0) set_hot_key(value);
}

}  // namespace kv
