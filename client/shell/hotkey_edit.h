// TkvHotKeyEdit: an edit that captures one key with its modifiers and shows it ("Ctrl+Alt+X").
// Its value is the hot-key value the settings keep: the key code (the key table of
// vk_of_qt_key, the one the desktop hot keys are registered with) in the low byte and the
// modifiers in the second byte, 0x100 Shift, 0x200 Ctrl, 0x400 Alt; 0x658 is Ctrl+Alt+X.
// Backspace or Delete alone clears it (value 0); a modifier alone or a key the table does not
// know changes nothing; Tab moves the focus on.
//
// Ownership: a child control of its form. User interface thread only.
#pragma once
#include <QString>

#include <cstdint>

#include "client/platform/controls.h"

namespace kv {

inline constexpr uint32_t kHotKeyShift = 0x100;
inline constexpr uint32_t kHotKeyCtrl = 0x200;
inline constexpr uint32_t kHotKeyAlt = 0x400;

// The value of a key press; 0 for a key the table does not know or a modifier key alone.
uint32_t hot_key_value_of(int qt_key, Qt::KeyboardModifiers modifiers);
// What the edit shows for a value ("Ctrl+Alt+X"); empty for 0 or an unknown key.
QString hot_key_text(uint32_t value);

class TkvHotKeyEdit : public TEdit {
 public:
  explicit TkvHotKeyEdit(QWidget* parent);
  // The hot-key control's HKM_SETHOTKEY and HKM_GETHOTKEY.
  void set_hot_key(uint32_t value);
  uint32_t hot_key() const { return value_; }

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  uint32_t value_ = 0;
};

}  // namespace kv
