// Properties with the assignment syntax of the client's forms (`tmr_relogon->Enabled = true`,
// `int n = tmr_relogon->Interval`), each backed by a getter and a setter of its owner.
//
// Owned by the control that declares it; used on the owner's thread only.
#pragma once
#include <QObject>

#include <functional>
#include <utility>

namespace kv {

// The sender of an event: every control and timer is a QObject.
using TObject = QObject;
// An event handler taking its sender, bound with kv::method(this, &Tfrm_x::but_okClick).
using TNotifyEvent = std::function<void(TObject* Sender)>;

template <class Owner>
TNotifyEvent method(Owner* owner, void (Owner::*handler)(TObject*)) {
  return [owner, handler](TObject* sender) { (owner->*handler)(sender); };
}

template <class T>
class TProperty {
 public:
  TProperty(std::function<T()> get, std::function<void(const T&)> set)
      : get_(std::move(get)), set_(std::move(set)) {}
  TProperty(const TProperty&) = delete;

  T get() const { return get_(); }
  T operator()() const { return get_(); }
  operator T() const { return get_(); }
  TProperty& operator=(const T& value) {
    set_(value);
    return *this;
  }
  TProperty& operator=(const TProperty& other) {
    set_(other.get());
    return *this;
  }
  template <class U>
  TProperty& operator+=(const U& d) {
    set_(get_() + d);
    return *this;
  }
  template <class U>
  TProperty& operator-=(const U& d) {
    set_(get_() - d);
    return *this;
  }

 private:
  std::function<T()> get_;
  std::function<void(const T&)> set_;
};

}  // namespace kv
