// The parameter types of numbered window messages, the payload a posted message owns, and
// TMessageOf: a message number that says what its wParam and lParam carry.
//
// A number whose parameters carry a pointer or an id is named as a TMessageOf constant; its
// senders post or send through the constant (KVM_X.post(h, ...), KVM_X.send(h, ...)) and its
// handlers read through it (KVM_X.wparam(m), KVM_X.take_wparam(m)), so a sender and a handler
// that disagree on a parameter's type do not compile. Posting or sending such a number with the
// plain PostMessage / SendMessage does not compile either (the overloads below are deleted). The
// constant still converts to its number, so `case KVM_X:` and the message tables take it.
//
// Parameter kinds: an integral or enum value (an id, a count, a window handle), a pointer (valid
// as long as the number's comment says), TOwned<T> (a heap T the posted message owns from the post
// on: senders hand a std::unique_ptr<T>, handlers read the T* or take it over) and TNoArg (0).
// A number marked TMessageWay::kSendOnly carries a pointer that is valid only during the call and
// cannot be posted; kPostOnly numbers cannot be sent.
//
// Declarations only besides the template: the functions live in messages.cpp. Plain types, any
// thread; the rules of messages.h apply to what the functions do.
#pragma once
#include <cstdint>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace kv {

using HWND = uint32_t;     // window handle: 32 bits, 0 is no window
using UINT = uint32_t;     // message number
using WPARAM = uintptr_t;  // first message parameter, wide enough for a pointer payload
using LPARAM = intptr_t;   // second message parameter, wide enough for a pointer payload
using LRESULT = intptr_t;  // result of a handled message
using DWORD = uint32_t;
using WORD = uint16_t;

// A heap object owned by a posted message (see the rules in messages.h). Move-only; frees what it
// holds.
class TPayload {
 public:
  TPayload() = default;
  template <class T>
  explicit TPayload(std::unique_ptr<T> object)
      : object_(object.release()), type_(&typeid(T)), free_([](void* p) { delete static_cast<T*>(p); }) {}
  TPayload(TPayload&& other) noexcept { *this = std::move(other); }
  TPayload& operator=(TPayload&& other) noexcept;
  TPayload(const TPayload&) = delete;
  TPayload& operator=(const TPayload&) = delete;
  ~TPayload() { reset(); }

  // The object's address (null when empty or taken).
  void* get() const { return object_; }
  bool empty() const { return object_ == nullptr; }
  // The object while the payload holds one of that type, else null; the payload keeps it.
  template <class T>
  T* peek() const {
    return object_ != nullptr && *type_ == typeid(T) ? static_cast<T*>(object_) : nullptr;
  }
  // Takes the object over; null when empty, already taken or of another type.
  template <class T>
  std::unique_ptr<T> take() {
    T* out = peek<T>();
    if (out != nullptr) object_ = nullptr;
    return std::unique_ptr<T>(out);
  }
  void reset();

 private:
  void* object_ = nullptr;
  const std::type_info* type_ = nullptr;
  void (*free_)(void*) = nullptr;
};

struct TMessage {
  UINT Msg = 0;
  WPARAM WParam = 0;
  LPARAM LParam = 0;
  LRESULT Result = 0;
  // The payload the message owns, while a handler runs (null for plain messages).
  TPayload* Payload = nullptr;
};

// Takes the payload of the message being handled; null when it has none of that type.
template <class T>
std::unique_ptr<T> take_payload(TMessage& msg) {
  return msg.Payload != nullptr ? msg.Payload->template take<T>() : nullptr;
}

bool PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
bool PostMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, TPayload payload);
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
bool SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, uint32_t timeout_ms, LRESULT* result);

// ---- typed message numbers ---------------------------------------------------------------------

// A parameter that carries nothing (0).
struct TNoArg {};
// A parameter that carries a heap T the posted message owns.
template <class T>
struct TOwned {};

enum class TMessageWay : uint8_t { kAny, kSendOnly, kPostOnly };

namespace message_arg {

template <class T>
struct Kind {
  static_assert(std::is_integral_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>,
                "a message parameter is an integral or enum value, a pointer, TOwned<T> or TNoArg");
  using In = T;   // what a sender passes
  using Out = T;  // what a handler reads
  static constexpr bool owned = false;
  static uintptr_t encode(T v) {
    if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<uintptr_t>(v);
    } else {
      return static_cast<uintptr_t>(v);
    }
  }
  static T decode(uintptr_t v, const TPayload*) {
    if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<T>(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      return v != 0;
    } else {
      return static_cast<T>(v);
    }
  }
};

template <>
struct Kind<TNoArg> {
  using In = TNoArg;
  using Out = TNoArg;
  static constexpr bool owned = false;
  static uintptr_t encode(TNoArg) { return 0; }
  static TNoArg decode(uintptr_t, const TPayload*) { return {}; }
};

template <class T>
struct Kind<TOwned<T>> {
  using In = std::unique_ptr<T>;
  using Out = T*;  // still the message's: null once taken or when the payload is of another type
  using Object = T;
  static constexpr bool owned = true;
  static T* decode(uintptr_t, const TPayload* payload) {
    return payload != nullptr ? payload->template peek<T>() : nullptr;
  }
};

}  // namespace message_arg

template <UINT N, class W = TNoArg, class L = TNoArg, TMessageWay Way = TMessageWay::kAny>
struct TMessageOf {
  using WKind = message_arg::Kind<W>;
  using LKind = message_arg::Kind<L>;
  static_assert(!(WKind::owned && LKind::owned), "one owned payload per message");
  static constexpr bool kOwned = WKind::owned || LKind::owned;
  static constexpr UINT number = N;

  constexpr operator UINT() const { return N; }

  // Queues the message; false when the window is gone (an owned payload is then freed).
  bool post(HWND hwnd, typename WKind::In w, typename LKind::In l) const requires(Way != TMessageWay::kSendOnly) {
    if constexpr (WKind::owned) {
      const auto at = reinterpret_cast<uintptr_t>(w.get());
      return PostMessage(hwnd, N, at, static_cast<LPARAM>(LKind::encode(l)), TPayload(std::move(w)));
    } else if constexpr (LKind::owned) {
      const auto at = reinterpret_cast<uintptr_t>(l.get());
      return PostMessage(hwnd, N, WKind::encode(w), static_cast<LPARAM>(at), TPayload(std::move(l)));
    } else {
      return PostMessage(hwnd, N, WKind::encode(w), static_cast<LPARAM>(LKind::encode(l)));
    }
  }
  bool post(HWND hwnd, typename WKind::In w) const
      requires(Way != TMessageWay::kSendOnly && std::is_same_v<L, TNoArg>) {
    return post(hwnd, std::move(w), TNoArg{});
  }

  // Delivers the message at once and returns the handler's result (see SendMessage).
  LRESULT send(HWND hwnd, typename WKind::In w, typename LKind::In l) const
      requires(Way != TMessageWay::kPostOnly && !kOwned) {
    return SendMessage(hwnd, N, WKind::encode(w), static_cast<LPARAM>(LKind::encode(l)));
  }
  LRESULT send(HWND hwnd, typename WKind::In w) const
      requires(Way != TMessageWay::kPostOnly && !kOwned && std::is_same_v<L, TNoArg>) {
    return send(hwnd, w, TNoArg{});
  }
  bool send_timeout(HWND hwnd, typename WKind::In w, typename LKind::In l, uint32_t timeout_ms, LRESULT* result) const
      requires(Way != TMessageWay::kPostOnly && !kOwned) {
    return SendMessageTimeout(hwnd, N, WKind::encode(w), static_cast<LPARAM>(LKind::encode(l)), timeout_ms, result);
  }

  // Runs a window's procedure directly with the message (the window's own thread); the window is
  // named by a pointer or anything that points like one.
  template <class Window>
  LRESULT perform(const Window& window, typename WKind::In w, typename LKind::In l) const requires(!kOwned) {
    return window->Perform(N, WKind::encode(w), static_cast<LPARAM>(LKind::encode(l)));
  }
  template <class Window>
  LRESULT perform(const Window& window, typename WKind::In w) const requires(!kOwned && std::is_same_v<L, TNoArg>) {
    return perform(window, w, TNoArg{});
  }

  // What the message being handled carries.
  typename WKind::Out wparam(const TMessage& m) const { return WKind::decode(m.WParam, m.Payload); }
  typename LKind::Out lparam(const TMessage& m) const {
    return LKind::decode(static_cast<uintptr_t>(m.LParam), m.Payload);
  }
  // Takes the owned payload over (null when it was taken already).
  auto take_wparam(TMessage& m) const requires(WKind::owned) { return take_payload<typename WKind::Object>(m); }
  auto take_lparam(TMessage& m) const requires(LKind::owned) { return take_payload<typename LKind::Object>(m); }
};

// Whether two numbers carry the same parameter types, so that one handler of both may read either
// through the other's constant (checked with static_assert beside such a handler).
template <UINT N1, class W1, class L1, TMessageWay A1, UINT N2, class W2, class L2, TMessageWay A2>
constexpr bool same_shape(TMessageOf<N1, W1, L1, A1>, TMessageOf<N2, W2, L2, A2>) {
  return std::is_same_v<W1, W2> && std::is_same_v<L1, L2>;
}

// A typed number goes through its own post and send, never through the plain ones.
template <UINT N, class W, class L, TMessageWay Way>
bool PostMessage(HWND, TMessageOf<N, W, L, Way>, WPARAM, LPARAM) = delete;
template <UINT N, class W, class L, TMessageWay Way>
bool PostMessage(HWND, TMessageOf<N, W, L, Way>, WPARAM, LPARAM, TPayload) = delete;
template <UINT N, class W, class L, TMessageWay Way>
LRESULT SendMessage(HWND, TMessageOf<N, W, L, Way>, WPARAM, LPARAM) = delete;
template <UINT N, class W, class L, TMessageWay Way>
bool SendMessageTimeout(HWND, TMessageOf<N, W, L, Way>, WPARAM, LPARAM, uint32_t, LRESULT*) = delete;

}  // namespace kv
