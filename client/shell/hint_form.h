// Tfrm_korvu_hint_form: the client's hover hint in place of the platform's tool tips. A light-
// yellow box with a one-pixel black border that opens 350 ms after a hint is asked for, below and
// right of the mouse pointer (left of it or above it where it would leave the screen), and goes
// after 3 seconds, when it loses activation or when an empty hint arrives. Two hints within the
// 350 ms show only the second.
//
// Tdbg_runtimer: a stopwatch that writes lap times to the debug output, each the milliseconds
// since the previous mark (32-bit tick arithmetic, so a wrap of the tick count is no jump).
//
// Ownership: the main window's hint handler makes the one hint window (g_hint_form) on the first
// hint; it frees itself when it closes and clears the global. The main window owns its
// stopwatch. User interface thread only.
#pragma once
#include <QPoint>
#include <QString>

#include <cstdint>
#include <functional>

#include "client/platform/forms.h"

namespace kv {

class TkvPaintBox;

class Tfrm_korvu_hint_form : public TForm {
 public:
  static constexpr uint32_t kShowDelayMs = 350;
  static constexpr uint32_t kShowTimeMs = 3000;
  static constexpr size_t kMaxText = 2047;

  explicit Tfrm_korvu_hint_form(QWidget* owner = nullptr);
  ~Tfrm_korvu_hint_form() override;

  // A text waits 350 ms, then shows; an empty text closes the window.
  void show_hint(const QString& text);
  void apply_font();
  const QString& hint_text() const { return hint_text_; }

  // Seam: the mouse pointer's screen position (default: the desktop's pointer).
  std::function<QPoint()> cursor_pos;

  void tmr_showhintTimer(TObject* Sender);
  void tmr_hidehintTimer(TObject* Sender);
  void pbx_hintbgPaint(TObject* Sender);
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TTimer* tmr_showhint = nullptr;
  TTimer* tmr_hidehint = nullptr;
  TLabel* lbl_hintctrl = nullptr;
  TkvPaintBox* pbx_hintbg = nullptr;

 private:
  QString hint_text_;
};

// The hint window while it is open (null otherwise).
extern Tfrm_korvu_hint_form* g_hint_form;

class Tdbg_runtimer {
 public:
  Tdbg_runtimer();
  // Writes "$$$$$$$ Current Time: <ms>  Postion : <text> " with the milliseconds since the
  // previous mark (or construction), then starts the next lap. Returns the milliseconds.
  uint32_t mark(const QString& position);

 private:
  uint32_t start_;
};

}  // namespace kv
