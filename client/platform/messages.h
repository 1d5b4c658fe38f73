// Window handles and numbered window messages of the client.
//
// Every window (form, message-only window, cross-process proxy) gets a 32-bit handle from one
// registry; handles travel in 32-bit packet fields and are never reused in a run. PostMessage
// queues a numbered message for the window's thread; SendMessage calls the window directly on its
// own thread and, from another thread, blocks until the window has handled it. Message numbers
// are 32-bit (numbers above 65535 exist) and ride in one custom Qt event type.
//
// Rules for messages between threads (every later window relies on them):
// - A heap object handed over with a post travels as a TPayload: the message owns it from the
//   post on. The receiver's handler may take it over (take_payload); otherwise it is freed when
//   the handler returns, and with the message when the message is never delivered (the window
//   went away, the application quit). A post that fails frees it at once.
// - Posts name directory records (users, departments, clubs) by id, never by pointer: another
//   thread may free a record before the message is handled.
// - A thread that may wait for another (a connection thread, a worker) never waits for ever on the
//   interface thread: it posts, or sends with a time-out (SendMessageTimeout). A thread that is
//   about to join other threads opens a TSendBreak first: sends of other threads that wait for
//   one of its windows give up, so a joined thread blocked in a send cannot hold up the join.
// - Messages from another process arrive under numbers of their own (local_channel.h), never under
//   a number whose handler reads a pointer.
//
// This part needs QtCore only, so the client's session and protocol code and their tests need no
// widgets.
//
// Ownership: the registry is process-wide (window_registry()); a sink owns its registration and
// unregisters before it is destroyed. Thread-safety: PostMessage, SendMessage, IsWindow and the
// registry are thread-safe; a sink's deliver_message runs on its receiver's thread (or on the
// caller's thread for a free-threaded sink with no receiver, outside the registry's lock).
#pragma once
#include <QEvent>
#include <QObject>

#include <cstdint>
#include <memory>
#include <typeinfo>

#include "client/platform/message_numbers.h"
#include "client/platform/message_types.h"

namespace kv {

inline WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
inline WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
inline LPARAM MAKELPARAM(int lo, int hi) {
  return static_cast<LPARAM>(static_cast<uint32_t>((static_cast<uint32_t>(hi) << 16) |
                                                   (static_cast<uint32_t>(lo) & 0xFFFF)));
}
// Signed coordinates packed in the low and high words.
inline int GET_X_LPARAM(LPARAM l) { return static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(l))); }
inline int GET_Y_LPARAM(LPARAM l) { return static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(l))); }

// What a window is to the registry: the object that handles its messages.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Handles one message; the handler writes msg.Result.
  virtual void deliver_message(TMessage& msg) = 0;
};

// The one Qt event type that carries numbered messages.
QEvent::Type message_event_type();

// Registry of window handles. Thread-safe.
class WindowRegistry {
 public:
  // Registers a sink. `receiver` is the QObject whose thread runs the sink: posted messages are
  // queued to it as events and the receiver must hand them to dispatch_message_event(). A null
  // receiver makes a free-threaded sink, called directly on the caller's thread. Returns the new
  // handle, or 0 when the 32-bit handle space is used up.
  HWND register_window(MessageSink* sink, QObject* receiver);
  // Removes a handle; later posts to it fail and senders waiting on it return. Pending posted
  // events of a receiver are dropped by Qt when the receiver is destroyed (their payloads freed).
  // For a free-threaded sink it waits until calls running on other threads have returned, so the
  // sink may be destroyed right after.
  void unregister_window(HWND hwnd);
  bool is_window(HWND hwnd) const;
  // The sink of a live handle (for same-thread lookups), or null.
  MessageSink* sink_of(HWND hwnd) const;
  // Number of live handles (for tests).
  size_t count() const;
};

WindowRegistry& window_registry();

// Queues a message for the window. False when the handle is not a live window; the caller then
// keeps any raw pointer it meant to hand over.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Queues a message that owns `payload` (its address usually rides in wparam or lparam as the
// message's number says). False when the handle is not a live window; the payload is then freed.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, TPayload payload);
// Posts `object` as the payload, its address in wParam (in_lparam false) or lParam; `other` fills
// the remaining parameter.
template <class T>
bool PostObject(HWND hwnd, UINT msg, std::unique_ptr<T> object, bool in_lparam = false, uintptr_t other = 0) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(object.get());
  return PostMessage(hwnd, msg, in_lparam ? other : at,
                     static_cast<LPARAM>(in_lparam ? at : other), TPayload(std::move(object)));
}
template <UINT N, class W, class L, TMessageWay Way, class T>
bool PostObject(HWND, TMessageOf<N, W, L, Way>, std::unique_ptr<T>, bool = false, uintptr_t = 0) = delete;
// Delivers a message and returns the handler's result. On the window's own thread the handler is
// called directly; from another thread the caller blocks until it has run. Returns 0 at once for a
// dead handle, and 0 without waiting any longer once the user interface is quitting or the
// window's thread opened a TSendBreak (a send that has not started running by then is dropped, so
// pointers it carries are never used late).
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// As SendMessage, but gives up a send whose handler has not started within timeout_ms (a handler
// that has started is waited for: it may read what the parameters point at). True when the
// handler ran; *result then holds its answer (0 otherwise).
bool SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, uint32_t timeout_ms,
                        LRESULT* result);
bool IsWindow(HWND hwnd);

// How forward() hands a message on.
enum class TForward : uint8_t { kPost, kSend };
// Hands the message being handled on to another window under its own number with the same
// parameters, so the receiver reads it through the same typed number as the sender wrote it.
// kPost queues it and moves the payload the message owns along (false when the window is gone;
// the payload is then freed); kSend delivers it at once (see SendMessage), the receiver reading
// the payload while the call runs, and returns true when the handler ran (its result in m.Result).
// The one way a window passes on a message it does not read itself.
bool forward(HWND hwnd, TMessage& m, TForward way = TForward::kPost);

// Opened by a thread that is about to wait for other threads (joining a connection thread at
// sign-out): while one is open, sends from other threads to windows of this thread stop waiting
// and return 0; a send whose handler has not started is dropped. Nestable; lives on one thread.
class TSendBreak {
 public:
  TSendBreak();
  ~TSendBreak();
  TSendBreak(const TSendBreak&) = delete;
  TSendBreak& operator=(const TSendBreak&) = delete;

 private:
  const void* thread_;
};

// Called by a receiver's event() for events of message_event_type(); true when the event was a
// message event (it has then been handled).
bool dispatch_message_event(QEvent* event, MessageSink* sink);

// The user interface is tearing down: senders on other threads stop waiting and later sends
// return at once. Set by ui_quit() and when the application's event loop is about to quit.
void set_ui_quitting(bool quitting);
bool ui_quitting();
// Sets the quitting state and ends the application's event loop (the stand-in for posting the
// quit message).
void ui_quit(int exit_code = 0);
// Connects set_ui_quitting(true) to the application's aboutToQuit; called once the
// QCoreApplication exists (the client start-up and the tests call it).
void watch_application_quit();

// A message-only window: a QObject with a handle whose messages go to a virtual WndProc. Lives on
// the thread that creates it (normally the user interface thread).
class TMsgWindow : public QObject, public MessageSink {
 public:
  TMsgWindow();
  ~TMsgWindow() override;
  HWND Handle() const { return handle_; }
  // Runs the window procedure directly (the caller's thread must be the window's thread).
  LRESULT Perform(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0);
  // A typed number goes through its own perform().
  template <UINT N, class W, class L, TMessageWay Way>
  LRESULT Perform(TMessageOf<N, W, L, Way>, WPARAM = 0, LPARAM = 0) = delete;

 protected:
  virtual void WndProc(TMessage& msg);  // default: Result 0
  bool event(QEvent* e) override;
  void deliver_message(TMessage& msg) override { WndProc(msg); }

 private:
  HWND handle_ = 0;
};

}  // namespace kv
