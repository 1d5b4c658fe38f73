// Test support of the message transceiver: a free-threaded recorder that stands in for the main
// window (it takes over the payloads posted to it), a store in a temporary folder, the zlib
// binding and builders of deliveries as the kernel sends them. Thread-safe recorder; the rest one
// thread.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/platform/messages.h"
#include "client/session/msg_transceiver.h"
#include "client/store/imdb.h"
#include "framework/message_packets.h"
#include "framework/packet.h"

namespace msgtest {

struct Got {
  uint32_t msg = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  bool has_record = false;
  kv::tag_db_message record{};
  kv::tag_notice_record notice{};
  std::string object;  // the package name of 2075/2076
};

// Handles messages on the poster's thread and takes over every payload it is handed (a payload
// of the wrong type, or none, where one is due counts as a missing record).
class Recorder : public kv::MessageSink {
 public:
  Recorder() { handle_ = kv::window_registry().register_window(this, nullptr); }
  ~Recorder() override { kv::window_registry().unregister_window(handle_); }
  kv::HWND handle() const { return handle_; }

  void deliver_message(kv::TMessage& m) override {
    Got g;
    g.msg = m.Msg;
    g.wparam = m.WParam;
    g.lparam = m.LParam;
    if (m.Msg == kv::KVM_MESSAGE_LIVE || m.Msg == kv::KVM_MESSAGE_STORED) {
      if (auto rec = kv::take_payload<kv::tag_db_message>(m); rec && reinterpret_cast<uintptr_t>(rec.get()) == m.WParam) {
        g.has_record = true;
        std::memcpy(&g.record, rec.get(), sizeof *rec);
      }
    } else if (m.Msg == kv::KVM_NOTICE) {
      if (auto n = kv::take_payload<kv::tag_notice_record>(m)) std::memcpy(&g.notice, n.get(), sizeof *n);
    } else if (m.Msg == kv::KVM_OBJECT_OF_USER || m.Msg == kv::KVM_OBJECT_OF_CLUB) {
      if (auto copy = kv::take_payload<kv::tag_package_name>(m); copy && reinterpret_cast<uintptr_t>(copy.get()) == static_cast<uintptr_t>(m.LParam)) {
        g.object = copy->text;
      }
    }
    m.Result = 0;
    std::lock_guard<std::mutex> l(lock_);
    got_.push_back(g);
    cv_.notify_all();
  }

  std::vector<Got> all() const {
    std::lock_guard<std::mutex> l(lock_);
    return got_;
  }
  std::vector<Got> of(uint32_t msg) const {
    std::vector<Got> out;
    for (const Got& g : all()) {
      if (g.msg == msg) out.push_back(g);
    }
    return out;
  }
  // Waits (at most timeout_ms) until `count` messages of that number came.
  bool wait_for(uint32_t msg, size_t count = 1, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> l(lock_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
      size_t n = 0;
      for (const Got& g : got_) n += g.msg == msg;
      return n >= count;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> l(lock_);
    got_.clear();
  }

 private:
  kv::HWND handle_ = 0;
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

// The process's zlib binding (the system's library).
inline kv::Tdll_zlib* zlib() {
  static kv::Tdll_zlib* z = [] {
    auto* b = new kv::Tdll_zlib();
    b->load(u"/nonexistent-program-folder");
    kv::g_dll_zlib = b;
    return b;
  }();
  return z;
}

inline std::vector<uint8_t> compress(const std::vector<uint8_t>& data) {
  unsigned long room = data.size() * 2 + 64;
  std::vector<uint8_t> out(room);
  if (zlib()->compress(out.data(), &room, data.data(), data.size()) != 0) return {};
  out.resize(room);
  return out;
}

inline std::vector<uint8_t> uncompress(const uint8_t* data, size_t n) {
  unsigned long room = 65536;
  std::vector<uint8_t> out(room);
  if (zlib()->uncompress(out.data(), &room, data, n) != 0) return {};
  out.resize(room);
  return out;
}

// A payload: head and three texts.
inline std::vector<uint8_t> payload(uint32_t type, uint32_t sendcid, uint32_t sendid, uint32_t recvid,
                                    const std::string& text, const std::string& time, const std::string& obj,
                                    uint32_t status = 0) {
  return kv::write_message_payload({type, sendcid, sendid, recvid, status}, text, time, obj);
}

// A delivery as the kernel sends it: a 1002 with status, message id and the compressed payload.
inline std::vector<uint8_t> delivery(uint16_t status, uint32_t message_id, const std::vector<uint8_t>& packed) {
  return kv::write_inner_message(status, message_id, packed.data(), static_cast<uint16_t>(packed.size()));
}

inline kv::tag_db_message record(int32_t type, uint32_t sendcid, uint32_t sendid, uint32_t recvid,
                                 const std::string& text, const std::string& time, const std::string& obj = "") {
  kv::tag_db_message m;
  std::memset(&m, 0, sizeof m);
  m.type = type;
  m.sendcid = sendcid;
  m.sendid = sendid;
  m.recvid = recvid;
  m.showed = 1;
  kv::set_fixed_text(m.message, sizeof m.message, text);
  kv::set_fixed_text(m.time, sizeof m.time, time);
  kv::set_fixed_text(m.customobj, sizeof m.customobj, obj);
  return m;
}

// Rows of the message table as (sendid, recvid, type, showed, message) texts.
inline std::vector<std::string> stored_rows(kv::Tdbx_imdb& store) {
  std::vector<std::string> out;
  auto t = store.db()->get_table("select sendid, recvid, type, showed, message, time, customobj from immsg order by id;");
  for (int r = 0; r < t.num_rows(); ++r) {
    t.set_row(r);
    std::string row;
    for (int c = 0; c < 7; ++c) row += std::string(c ? "|" : "") + (t.field_value(c) ? t.field_value(c) : "<null>");
    out.push_back(row);
  }
  return out;
}

}  // namespace msgtest
