// Test support of the client session: a headless receiver that stands in for the main window and
// records the numbered messages it gets, a client context (settings object, connection settings,
// session, protocol object) in a temporary folder of its own, and a scripted loopback server that
// reads whole packets. One of each per test; the receiver lives on the test's main thread.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/foundation/netsetting.h"
#include "client/foundation/run_base.h"
#include "client/platform/messages.h"
#include "client/platform/tests/test_app.h"
#include "client/session/msg_transceiver.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "framework/packet.h"
#include "platform/paths.h"
#include "testkit/loopback.h"
#include "testkit/packet_bytes.h"
#include "testkit/temp_dir.h"

namespace sesstest {

// One recorded message; the texts of 2170 are taken from its payload.
struct Recorded {
  uint32_t msg = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  std::string text1, text2;
};

// The main window's stand-in: records every numbered message and runs an optional reaction.
class HeadlessReceiver : public kv::TMsgWindow {
 public:
  std::vector<Recorded> got;
  std::function<void(const Recorded&)> react;

  bool has(uint32_t msg) const { return count(msg) > 0; }
  size_t count(uint32_t msg) const {
    size_t n = 0;
    for (const Recorded& r : got) n += r.msg == msg;
    return n;
  }
  const Recorded* first(uint32_t msg) const {
    for (const Recorded& r : got) {
      if (r.msg == msg) return &r;
    }
    return nullptr;
  }
  // Pumps until the message came (bounded).
  bool wait_for(uint32_t msg, int rounds = 3000) {
    return kv_test::pump_until([&] { return has(msg); }, rounds);
  }

 protected:
  void WndProc(kv::TMessage& m) override {
    Recorded r{m.Msg, m.WParam, m.LParam, {}, {}};
    if (m.Msg == kv::KVM_NEWER_CLIENT) {
      if (auto texts = kv::take_payload<kv::tag_newer_client>(m)) {
        r.text1 = texts->server_version;
        r.text2 = texts->update_text;
      }
    }
    // A package name the main window fetches (2075, 2076).
    if (m.Msg == kv::KVM_OBJECT_OF_USER || m.Msg == kv::KVM_OBJECT_OF_CLUB) {
      if (auto name = kv::take_payload<kv::tag_package_name>(m)) r.text1 = std::string(name->text);
    }
    got.push_back(r);
    if (react) react(got.back());
    m.Result = 0;
  }
};

using TempDir = kvtest::TempDir;

// One client: its own folder, settings object, connection settings, session and protocol object,
// all reporting to its own headless receiver.
struct ClientContext {
  TempDir dir;
  HeadlessReceiver receiver;
  std::unique_ptr<kv::Trun_base> base;
  std::unique_ptr<kv::Tlgc_netsetting_client> netsetting;
  std::unique_ptr<kv::Trun_net> net;
  std::unique_ptr<kv::Tptl_protocol> protocol;

  explicit ClientContext(const std::string& host = "127.0.0.1", int port = 0) {
    kv_test::core_app();
    kv::make_dirs(dir.path() + "/program");
    kv::make_dirs(dir.path() + "/appdata");
    kv::make_dirs(dir.path() + "/program/i18n/2052");
    base = std::make_unique<kv::Trun_base>(dir.path() + "/program", dir.path() + "/appdata");
    netsetting = std::make_unique<kv::Tlgc_netsetting_client>(dir.path() + "/appdata");
    set_server(host, port);
    net = std::make_unique<kv::Trun_net>(receiver.Handle(), base.get(), netsetting.get());
    protocol = std::make_unique<kv::Tptl_protocol>(receiver.Handle(), net.get(), base.get(), nullptr);
    net->set_protocol(protocol.get());
    net->local_address_text = [] { return std::string("127.0.0.1"); };
  }
  ~ClientContext() {
    // The session goes first: its connection thread may still be handling a packet.
    net.reset();
    protocol.reset();
  }
  void set_server(const std::string& host, int port) {
    kv::tag_server_addr_info* info = netsetting->get_server_info();
    kv::set_fixed_text(info->serveraddr, sizeof info->serveraddr, host);
    info->serverport = port;
  }
};

using kvtest::unused_port;

// A loopback server that accepts connections one after another, cuts the received stream into
// packets and hands each to a script that may answer. Its thread ends in the destructor.
class ScriptServer {
 public:
  using Script = std::function<void(int fd, const std::vector<uint8_t>& packet)>;

  explicit ScriptServer(Script script = nullptr) : script_(std::move(script)) {
    listener_ = kvtest::listen_loopback(&port_, 0, 8);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  std::vector<std::vector<uint8_t>> packets() const {
    std::lock_guard<std::mutex> l(lock_);
    return packets_;
  }
  size_t packet_count() const {
    std::lock_guard<std::mutex> l(lock_);
    return packets_.size();
  }
  int connections() const { return connections_.load(); }
  bool framing_broken() const { return broken_.load(); }
  // Closes the current connection from the server side.
  void drop_current() { drop_ = true; }
  // Packets sent to each connection as soon as it is accepted (set before the client connects).
  void greet(std::vector<std::vector<uint8_t>> packets) {
    std::lock_guard<std::mutex> l(lock_);
    greeting_ = std::move(packets);
  }

  static void send_all(int fd, const std::vector<uint8_t>& p) { (void)::send(fd, p.data(), p.size(), MSG_NOSIGNAL); }

 private:
  void loop() {
    while (!stop_) {
      pollfd pf{listener_, POLLIN, 0};
      if (poll(&pf, 1, 50) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      std::vector<std::vector<uint8_t>> greeting;
      {
        std::lock_guard<std::mutex> l(lock_);
        greeting = greeting_;
      }
      for (const std::vector<uint8_t>& p : greeting) send_all(fd, p);
      serve(fd);
      ::close(fd);
    }
  }
  void serve(int fd) {
    std::vector<uint8_t> buf;
    while (!stop_ && !drop_) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 20) <= 0) continue;
      uint8_t chunk[8192];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.insert(buf.end(), chunk, chunk + n);
      while (buf.size() >= 12) {
        uint32_t len = kv::load_u32(buf.data());
        if (len < 12 || !kv::packet_marker_ok(buf.data())) {
          broken_ = true;
          return;
        }
        if (buf.size() < len) break;
        std::vector<uint8_t> p(buf.begin(), buf.begin() + len);
        buf.erase(buf.begin(), buf.begin() + len);
        {
          std::lock_guard<std::mutex> l(lock_);
          packets_.push_back(p);
        }
        if (script_) script_(fd, p);
      }
    }
    drop_ = false;
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<bool> broken_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::vector<std::vector<uint8_t>> packets_;
  std::vector<std::vector<uint8_t>> greeting_;
  std::thread thread_;
};

}  // namespace sesstest
