// The one sender of the client's windows: the session's connection unless a test installed its own.
#include "client/session/packet_sender.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <vector>

#include "client/foundation/run_base.h"
#include "client/session/run_net.h"

namespace kv {

namespace {

// The running client's session: g_net when there is one (nothing is sent before the main window
// made it or after it went).
class Tsession_sender final : public Tpacket_sender {
 public:
  uint32_t send(const void* packet, uint32_t length) override {
    Trun_net* net = g_net;
    return net != nullptr ? net->send(packet, length) : 0;
  }
  Trun_base* base() const override {
    Trun_net* net = g_net;
    return net != nullptr ? net->base() : g_run_base;
  }
};

// The installed senders, newest last; the newest is the one in use (cached in g_installed, so a
// send takes no lock). A scope that ends out of order removes only its own sender.
std::mutex g_install_lock;
std::vector<Tpacket_sender*>& installed_list() {
  static std::vector<Tpacket_sender*> list;
  return list;
}
std::atomic<Tpacket_sender*> g_installed{nullptr};

void publish() {
  const std::vector<Tpacket_sender*>& list = installed_list();
  g_installed.store(list.empty() ? nullptr : list.back());
}

}  // namespace

Trun_base* Tpacket_sender::base() const { return g_run_base; }

Tpacket_sender& packet_sender() {
  static Tsession_sender session;
  Tpacket_sender* installed = g_installed.load();
  return installed != nullptr ? *installed : session;
}

Tpacket_sender_scope::Tpacket_sender_scope(Tpacket_sender* sender) : sender_(sender) {
  if (sender_ == nullptr) return;
  std::lock_guard<std::mutex> g(g_install_lock);
  installed_list().push_back(sender_);
  publish();
}

Tpacket_sender_scope::~Tpacket_sender_scope() {
  if (sender_ == nullptr) return;
  std::lock_guard<std::mutex> g(g_install_lock);
  std::vector<Tpacket_sender*>& list = installed_list();
  if (auto it = std::find(list.rbegin(), list.rend(), sender_); it != list.rend()) list.erase(std::next(it).base());
  publish();
}

}  // namespace kv
