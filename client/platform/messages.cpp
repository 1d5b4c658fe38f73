#include "client/platform/messages.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/log.h"

namespace kv {
namespace {

// One send from another thread: the sender waits on it until the handler has run.
struct SendSlot {
  enum State { kPending, kRunning, kDone, kAbandoned };
  std::mutex lock;
  std::condition_variable cond;
  State state = kPending;
  bool give_up = false;  // quitting, or the window's thread opened a TSendBreak
  LRESULT result = 0;
  const void* target_thread = nullptr;  // the receiver's QThread
};

class MessageEvent : public QEvent {
 public:
  MessageEvent(const TMessage& msg, std::shared_ptr<SendSlot> slot, TPayload payload)
      : QEvent(message_event_type()), msg_(msg), slot_(std::move(slot)), payload_(std::move(payload)) {}
  // An event destroyed before delivery (its receiver went away) releases a waiting sender; its
  // payload goes with it.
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
  TPayload payload_;
};

// The calls of a free-threaded sink that are running: unregistering waits until they returned.
struct CallGate {
  std::mutex lock;
  std::condition_variable idle;
  bool open = true;
  int running = 0;
};

// Gates the current thread is inside (a sink may unregister itself, or post to itself).
thread_local std::vector<const CallGate*> t_inside;

struct Entry {
  MessageSink* sink;
  QObject* receiver;
  std::shared_ptr<CallGate> gate;  // free-threaded sinks only
};

std::shared_mutex g_registry_lock;
std::unordered_map<HWND, Entry> g_windows;
std::atomic<uint64_t> g_next_handle{1};

std::atomic<bool> g_quitting{false};
std::mutex g_waiters_lock;
std::unordered_set<SendSlot*> g_waiters;
std::unordered_map<const void*, int> g_breaking;  // thread -> open TSendBreak count (under g_waiters_lock)

// Runs a free-threaded sink outside the registry's lock; false when it was unregistered first.
bool call_free_threaded(const Entry& e, TMessage& m) {
  if (!e.gate) return false;
  CallGate& gate = *e.gate;
  {
    std::lock_guard<std::mutex> g(gate.lock);
    if (!gate.open) return false;
    ++gate.running;
  }
  t_inside.push_back(&gate);
  e.sink->deliver_message(m);
  t_inside.pop_back();
  std::lock_guard<std::mutex> g(gate.lock);
  --gate.running;
  gate.idle.notify_all();
  return true;
}

// Whether a sender waiting for a window of that thread must give up (under g_waiters_lock).
bool breaking_locked(const void* thread) {
  auto it = g_breaking.find(thread);
  return it != g_breaking.end() && it->second > 0;
}

// Tells the waiting senders of that thread (every sender for null) to give up (under
// g_waiters_lock; a slot's lock is always taken after it).
void wake_waiters_locked(const void* thread) {
  for (SendSlot* s : g_waiters) {
    if (thread != nullptr && s->target_thread != thread) continue;
    std::lock_guard<std::mutex> g(s->lock);
    s->give_up = true;
    s->cond.notify_all();
  }
}

// Waits for a send queued to another thread. timeout_ms < 0: no time-out. True when the handler
// ran (m.Result then holds its answer).
bool wait_for_send(const std::shared_ptr<SendSlot>& slot, TMessage& m, int64_t timeout_ms) {
  bool ran = false;
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    std::unique_lock<std::mutex> sl(slot->lock);
    auto settled = [&] { return slot->state == SendSlot::kDone || (slot->state == SendSlot::kPending && slot->give_up); };
    if (timeout_ms < 0) {
      slot->cond.wait(sl, settled);
    } else if (!slot->cond.wait_until(sl, deadline, settled)) {
      // Timed out: a handler that has started is waited for (it may read what the parameters
      // point at); one that has not is dropped.
      if (slot->state == SendSlot::kRunning) {
        slot->cond.wait(sl, [&] { return slot->state == SendSlot::kDone; });
      }
    }
    if (slot->state == SendSlot::kPending) {
      // Given up before the handler started: it never runs, so what the parameters point at is
      // never used after this return.
      slot->state = SendSlot::kAbandoned;
    } else if (slot->state == SendSlot::kDone) {
      ran = true;
      m.Result = slot->result;
    }
  }
  std::lock_guard<std::mutex> wg(g_waiters_lock);
  g_waiters.erase(slot.get());
  return ran;
}

// Shared body of SendMessage and SendMessageTimeout. True when the handler ran.
bool send(HWND hwnd, TMessage& m, int64_t timeout_ms) {
  if (hwnd == 0) return false;
  std::shared_ptr<SendSlot> slot;
  Entry e;
  {
    std::shared_lock<std::shared_mutex> g(g_registry_lock);
    auto it = g_windows.find(hwnd);
    if (it == g_windows.end()) return false;
    e = it->second;
    if (e.receiver != nullptr && e.receiver->thread() != QThread::currentThread()) {
      slot = std::make_shared<SendSlot>();
      slot->target_thread = e.receiver->thread();
      {
        std::lock_guard<std::mutex> wg(g_waiters_lock);
        if (g_quitting.load() || breaking_locked(slot->target_thread)) return false;
        g_waiters.insert(slot.get());
      }
      // Queued under the registry's lock: the receiver is alive until its handle is removed. Sent
      // messages go ahead of posted ones, as a window's queue would take them.
      QCoreApplication::postEvent(e.receiver, new MessageEvent(m, slot, TPayload()), Qt::HighEventPriority);
    }
  }
  if (slot) return wait_for_send(slot, m, timeout_ms);
  if (e.receiver == nullptr) return call_free_threaded(e, m);
  // The window lives on this thread: nothing else can destroy it during the call.
  e.sink->deliver_message(m);
  return true;
}

}  // namespace

TPayload& TPayload::operator=(TPayload&& other) noexcept {
  if (this != &other) {
    reset();
    object_ = other.object_;
    type_ = other.type_;
    free_ = other.free_;
    other.object_ = nullptr;
  }
  return *this;
}

void TPayload::reset() {
  if (object_ != nullptr && free_ != nullptr) free_(object_);
  object_ = nullptr;
}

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
  std::shared_ptr<CallGate> gate;
  if (receiver == nullptr) gate = std::make_shared<CallGate>();
  std::unique_lock<std::shared_mutex> g(g_registry_lock);
  g_windows[hwnd] = Entry{sink, receiver, std::move(gate)};
  return hwnd;
}

void WindowRegistry::unregister_window(HWND hwnd) {
  if (hwnd == 0) return;
  std::shared_ptr<CallGate> gate;
  {
    std::unique_lock<std::shared_mutex> g(g_registry_lock);
    auto it = g_windows.find(hwnd);
    if (it == g_windows.end()) return;
    gate = std::move(it->second.gate);
    g_windows.erase(it);
  }
  if (!gate) return;
  // Calls on other threads finish first; a call of this thread (the sink unregistering itself)
  // is not waited for.
  const int own = static_cast<int>(std::count(t_inside.begin(), t_inside.end(), gate.get()));
  std::unique_lock<std::mutex> g(gate->lock);
  gate->open = false;
  gate->idle.wait(g, [&] { return gate->running <= own; });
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
  return PostMessage(hwnd, msg, wparam, lparam, TPayload());
}

bool PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, TPayload payload) {
  if (hwnd == 0) return false;
  TMessage m{msg, wparam, lparam, 0, nullptr};
  Entry e;
  {
    std::shared_lock<std::shared_mutex> g(g_registry_lock);
    auto it = g_windows.find(hwnd);
    if (it == g_windows.end()) return false;
    e = it->second;
    if (e.receiver != nullptr) {
      // Posted under the lock: the receiver is alive until its handle has been removed.
      QCoreApplication::postEvent(e.receiver, new MessageEvent(m, nullptr, std::move(payload)));
      return true;
    }
  }
  // Free-threaded sink: handled at once on the caller's thread; the payload goes when it returns.
  m.Payload = &payload;
  return call_free_threaded(e, m);
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  TMessage m{msg, wparam, lparam, 0, nullptr};
  return send(hwnd, m, -1) ? m.Result : 0;
}

bool SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, uint32_t timeout_ms,
                        LRESULT* result) {
  TMessage m{msg, wparam, lparam, 0, nullptr};
  bool ran = send(hwnd, m, static_cast<int64_t>(timeout_ms));
  if (result != nullptr) *result = ran ? m.Result : 0;
  return ran;
}

bool forward(HWND hwnd, TMessage& m, TForward way) {
  if (way == TForward::kPost) {
    TPayload payload = m.Payload != nullptr ? std::move(*m.Payload) : TPayload();
    return PostMessage(hwnd, m.Msg, m.WParam, m.LParam, std::move(payload));
  }
  TMessage passed{m.Msg, m.WParam, m.LParam, 0, m.Payload};
  const bool ran = send(hwnd, passed, -1);
  m.Result = ran ? passed.Result : 0;
  return ran;
}

TSendBreak::TSendBreak() : thread_(QThread::currentThread()) {
  std::lock_guard<std::mutex> wg(g_waiters_lock);
  ++g_breaking[thread_];
  wake_waiters_locked(thread_);
}

TSendBreak::~TSendBreak() {
  std::lock_guard<std::mutex> wg(g_waiters_lock);
  if (--g_breaking[thread_] <= 0) g_breaking.erase(thread_);
}

bool dispatch_message_event(QEvent* event, MessageSink* sink) {
  if (event == nullptr || event->type() != message_event_type()) return false;
  auto* me = static_cast<MessageEvent*>(event);
  if (!me->slot_) {
    TMessage m = me->msg_;
    m.Payload = &me->payload_;
    sink->deliver_message(m);
    me->payload_.reset();  // not taken by the handler: freed now
    return true;
  }
  {
    std::lock_guard<std::mutex> g(me->slot_->lock);
    if (me->slot_->state != SendSlot::kPending) return true;  // abandoned by its sender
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
  wake_waiters_locked(nullptr);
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
  TMessage m{msg, wparam, lparam, 0, nullptr};
  WndProc(m);
  return m.Result;
}

void TMsgWindow::WndProc(TMessage& msg) { msg.Result = 0; }

bool TMsgWindow::event(QEvent* e) {
  if (dispatch_message_event(e, this)) return true;
  return QObject::event(e);
}

}  // namespace kv
