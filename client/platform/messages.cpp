#include "client/platform/messages.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/log.h"

namespace kv {
namespace {

// One send from another thread: the sender waits on it until the handler has run.
struct SendSlot {
  enum State { kPending, kRunning, kDone, kAbandoned };
  std::mutex lock;
  std::condition_variable cond;
  State state = kPending;
  LRESULT result = 0;
};

class MessageEvent : public QEvent {
 public:
  MessageEvent(const TMessage& msg, std::shared_ptr<SendSlot> slot)
      : QEvent(message_event_type()), msg_(msg), slot_(std::move(slot)) {}
  // An event destroyed before delivery (its receiver went away) releases a waiting sender.
  ~MessageEvent() override {
    if (!slot_) return;
    std::lock_guard<std::mutex> g(slot_->lock);
    if (slot_->state == SendSlot::kPending) {
      slot_->state = SendSlot::kDone;
      slot_->result = 0;
      slot_->cond.notify_all();
    }
  }
  TMessage msg_;
  std::shared_ptr<SendSlot> slot_;
};

struct Entry {
  MessageSink* sink;
  QObject* receiver;
};

std::shared_mutex g_registry_lock;
std::unordered_map<HWND, Entry> g_windows;
std::atomic<uint64_t> g_next_handle{1};

std::atomic<bool> g_quitting{false};
std::mutex g_waiters_lock;
std::unordered_set<SendSlot*> g_waiters;

}  // namespace

QEvent::Type message_event_type() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

HWND WindowRegistry::register_window(MessageSink* sink, QObject* receiver) {
  if (sink == nullptr) return 0;
  uint64_t next = g_next_handle.fetch_add(1);
  if (next > 0xFFFFFFFFull) {
    log_error("window handles used up: no new window");
    return 0;
  }
  HWND hwnd = static_cast<HWND>(next);
  std::unique_lock<std::shared_mutex> g(g_registry_lock);
  g_windows[hwnd] = Entry{sink, receiver};
  return hwnd;
}

void WindowRegistry::unregister_window(HWND hwnd) {
  if (hwnd == 0) return;
  std::unique_lock<std::shared_mutex> g(g_registry_lock);
  g_windows.erase(hwnd);
}

bool WindowRegistry::is_window(HWND hwnd) const {
  std::shared_lock<std::shared_mutex> g(g_registry_lock);
  return g_windows.count(hwnd) != 0;
}

MessageSink* WindowRegistry::sink_of(HWND hwnd) const {
  std::shared_lock<std::shared_mutex> g(g_registry_lock);
  auto it = g_windows.find(hwnd);
  return it == g_windows.end() ? nullptr : it->second.sink;
}

size_t WindowRegistry::count() const {
  std::shared_lock<std::shared_mutex> g(g_registry_lock);
  return g_windows.size();
}

WindowRegistry& window_registry() {
  static WindowRegistry registry;
  return registry;
}

bool IsWindow(HWND hwnd) { return hwnd != 0 && window_registry().is_window(hwnd); }

bool PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (hwnd == 0) return false;
  std::shared_lock<std::shared_mutex> g(g_registry_lock);
  auto it = g_windows.find(hwnd);
  if (it == g_windows.end()) return false;
  TMessage m{msg, wparam, lparam, 0};
  if (it->second.receiver == nullptr) {
    // Free-threaded sink: handled at once on the caller's thread. The registration cannot go
    // away during the call, since removal takes the lock exclusively.
    it->second.sink->deliver_message(m);
    return true;
  }
  // Held under the lock: the receiver is alive until its handle has been removed.
  QCoreApplication::postEvent(it->second.receiver, new MessageEvent(m, nullptr));
  return true;
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (hwnd == 0) return 0;
  TMessage m{msg, wparam, lparam, 0};
  std::shared_ptr<SendSlot> slot;
  {
    std::shared_lock<std::shared_mutex> g(g_registry_lock);
    auto it = g_windows.find(hwnd);
    if (it == g_windows.end()) return 0;
    Entry e = it->second;
    if (e.receiver == nullptr) {
      e.sink->deliver_message(m);
      return m.Result;
    }
    if (e.receiver->thread() == QThread::currentThread()) {
      g.unlock();
      // The window lives on this thread: nothing else can destroy it during the call.
      e.sink->deliver_message(m);
      return m.Result;
    }
    if (g_quitting.load()) return 0;
    slot = std::make_shared<SendSlot>();
    {
      std::lock_guard<std::mutex> wg(g_waiters_lock);
      g_waiters.insert(slot.get());
    }
    // Sent messages go ahead of posted ones, as a window's queue would take them.
    QCoreApplication::postEvent(e.receiver, new MessageEvent(m, slot), Qt::HighEventPriority);
  }
  LRESULT result = 0;
  {
    std::unique_lock<std::mutex> sl(slot->lock);
    slot->cond.wait(sl, [&] {
      return slot->state == SendSlot::kDone ||
             (slot->state == SendSlot::kPending && g_quitting.load());
    });
    if (slot->state == SendSlot::kPending) {
      // Quitting before the handler started: it will never run, so the sender's pointers are
      // not used after this return.
      slot->state = SendSlot::kAbandoned;
    } else {
      result = slot->result;
    }
  }
  std::lock_guard<std::mutex> wg(g_waiters_lock);
  g_waiters.erase(slot.get());
  return result;
}

bool dispatch_message_event(QEvent* event, MessageSink* sink) {
  if (event == nullptr || event->type() != message_event_type()) return false;
  auto* me = static_cast<MessageEvent*>(event);
  if (!me->slot_) {
    TMessage m = me->msg_;
    sink->deliver_message(m);
    return true;
  }
  {
    std::lock_guard<std::mutex> g(me->slot_->lock);
    if (me->slot_->state != SendSlot::kPending) return true;  // abandoned by a quitting sender
    me->slot_->state = SendSlot::kRunning;
  }
  TMessage m = me->msg_;
  sink->deliver_message(m);
  std::lock_guard<std::mutex> g(me->slot_->lock);
  me->slot_->result = m.Result;
  me->slot_->state = SendSlot::kDone;
  me->slot_->cond.notify_all();
  return true;
}

void set_ui_quitting(bool quitting) {
  g_quitting.store(quitting);
  if (!quitting) return;
  std::lock_guard<std::mutex> wg(g_waiters_lock);
  for (SendSlot* s : g_waiters) {
    std::lock_guard<std::mutex> g(s->lock);
    s->cond.notify_all();
  }
}

bool ui_quitting() { return g_quitting.load(); }

void ui_quit(int exit_code) {
  set_ui_quitting(true);
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(app, [exit_code] { QCoreApplication::exit(exit_code); },
                            Qt::QueuedConnection);
}

void watch_application_quit() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QObject::connect(app, &QCoreApplication::aboutToQuit, [] { set_ui_quitting(true); });
}

TMsgWindow::TMsgWindow() { handle_ = window_registry().register_window(this, this); }

TMsgWindow::~TMsgWindow() { window_registry().unregister_window(handle_); }

LRESULT TMsgWindow::Perform(UINT msg, WPARAM wparam, LPARAM lparam) {
  TMessage m{msg, wparam, lparam, 0};
  WndProc(m);
  return m.Result;
}

void TMsgWindow::WndProc(TMessage& msg) { msg.Result = 0; }

bool TMsgWindow::event(QEvent* e) {
  if (dispatch_message_event(e, this)) return true;
  return QObject::event(e);
}

}  // namespace kv
