// The library's exports and Tfun_kvpump, the implementation of Tinf_kvpump. Every interface
// object acts on the process's single engine.
//
// Threads: start/stop entries on the owner's start/stop thread; sends and closes from any thread.
// The engine pointer is published atomically; stop takes it away and waits until no caller is
// still inside an operation before it ends and frees the engine.
#include <atomic>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "server/pump/engine.h"
#include "server/pump/kvpump.h"

#define KVPUMP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using kvpump::Ttcp_iocp;

std::mutex g_start_lock;                       // start and stop of the engine
std::atomic<Ttcp_iocp*> g_engine{nullptr};     // the running engine
std::atomic<int> g_users{0};                   // callers inside an engine operation
std::atomic<Tinf_kvpump*> g_own{nullptr};      // the library's own object (fun_ entries)
// Connections one address may hold, for the running engine and the next one started.
std::atomic<uint32_t> g_per_address{kvpump::kDefaultPerAddress};

// Keeps the engine alive for the duration of one operation.
class EngineUse {
 public:
  EngineUse() {
    ++g_users;
    engine_ = g_engine.load();
  }
  ~EngineUse() { --g_users; }
  Ttcp_iocp* get() const { return engine_; }

 private:
  Ttcp_iocp* engine_;
};

int engine_start(const char* ip, int port, int packet_mode) {
  std::lock_guard<std::mutex> g(g_start_lock);
  if (g_engine.load()) return 0;  // one engine per process
  kvpump::tag_pump_settings settings = kvpump::settings_from_environment();
  settings.per_address = g_per_address.load();
  auto* engine = new (std::nothrow) Ttcp_iocp(settings);
  if (!engine) return 0;
  if (!engine->start(ip ? ip : "", port, packet_mode)) {
    delete engine;
    return 0;
  }
  g_engine = engine;
  return 1;
}

void engine_stop() {
  std::lock_guard<std::mutex> g(g_start_lock);
  Ttcp_iocp* engine = g_engine.exchange(nullptr);
  if (!engine) return;
  while (g_users.load() != 0) kv::sleep_ms(1);
  engine->stop();
  delete engine;
}

class Tfun_kvpump : public Tinf_kvpump {
 public:
  ~Tfun_kvpump() override = default;

  void set_fun_proc(fun_recv_proc recv_proc, fun_close_proc close_proc, void* context) override {
    EngineUse use;
    if (use.get()) use.get()->set_fun_proc(recv_proc, close_proc, context);
  }
  int send_message(tag_iocp_node* node, const void* data, int length) override {
    EngineUse use;
    return use.get() ? use.get()->send_message(node, data, length, false, 0) : 0;
  }
  void close_node(tag_iocp_node* node) override {
    EngineUse use;
    if (use.get()) use.get()->close_node(node, false, 0);
  }
  int start(const char* ip, int port, int packet_mode) override { return engine_start(ip, port, packet_mode); }
  void stop() override { engine_stop(); }
  int send_message_gen(tag_iocp_node* node, uint32_t generation, const void* data, int length) override {
    EngineUse use;
    return use.get() ? use.get()->send_message(node, data, length, true, generation) : 0;
  }
  void close_node_gen(tag_iocp_node* node, uint32_t generation) override {
    EngineUse use;
    if (use.get()) use.get()->close_node(node, true, generation);
  }
  int set_owner_gen(tag_iocp_node* node, uint32_t generation, uintptr_t owner, uintptr_t owner2,
                    int32_t state) override {
    EngineUse use;
    return use.get() ? use.get()->set_owner(node, generation, owner, owner2, state) : 0;
  }
  void set_address_limit(int limit) override {
    std::lock_guard<std::mutex> g(g_start_lock);  // an engine starting meanwhile takes the new limit
    g_per_address = limit < 1 ? 1u : static_cast<uint32_t>(limit);
    if (Ttcp_iocp* engine = g_engine.load()) engine->set_per_address(g_per_address.load());
  }
  uint64_t address_refusals() override {
    EngineUse use;
    return use.get() ? use.get()->address_refusals() : 0;
  }
};

}  // namespace

KVPUMP_EXPORT int create_iocp_obj(Tinf_kvpump** out) {
  if (!out) return 0;
  *out = new (std::nothrow) Tfun_kvpump();
  return *out ? 1 : 0;
}

KVPUMP_EXPORT int delete_iocp_obj(Tinf_kvpump** obj) {
  if (obj && *obj) {
    delete *obj;
    *obj = nullptr;
  }
  return 1;
}

KVPUMP_EXPORT int fun_start_iocp(const char* ip, int port, int packet_mode) {
  Tinf_kvpump* own = g_own.load();
  if (!own) {
    own = new (std::nothrow) Tfun_kvpump();
    if (!own) return 0;
    Tinf_kvpump* expected = nullptr;
    if (!g_own.compare_exchange_strong(expected, own)) {
      delete own;
      own = expected;
    }
  }
  return own->start(ip, port, packet_mode);
}

KVPUMP_EXPORT void fun_stop_iocp() {
  Tinf_kvpump* own = g_own.exchange(nullptr);
  if (own) {
    own->stop();
    delete own;
  }
}

KVPUMP_EXPORT void fun_set_fun_proc(fun_recv_proc recv_proc, fun_close_proc close_proc, void* context) {
  if (!g_own.load()) return;
  EngineUse use;
  if (use.get()) use.get()->set_fun_proc(recv_proc, close_proc, context);
}

// Returns 0 in every case, also when the data went out.
KVPUMP_EXPORT int fun_send_message(tag_iocp_node* node, const void* data, int length) {
  if (!g_own.load()) return 0;
  EngineUse use;
  if (use.get()) use.get()->send_message(node, data, length, false, 0);
  return 0;
}

KVPUMP_EXPORT void fun_close_node(tag_iocp_node* node) {
  if (!g_own.load() || !node) return;
  EngineUse use;  // the node's record belongs to the running engine
  if (use.get()) Ttcp_iocp::shut_node_socket(node);
}
