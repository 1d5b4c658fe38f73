// The engine's settings, its procedures and its start and stop; the other parts are in
// engine_accept.cpp, engine_workers.cpp, engine_sends.cpp and engine_pools.cpp (engine_record.h).

#include "server/pump/engine.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "platform/clock.h"
#include "platform/descriptors.h"
#include "platform/log.h"
#include "server/pump/engine_record.h"

namespace kvpump {

namespace {

// Worker threads at most. A worker that finds no report waiting goes to sleep in epoll_wait, and
// a report for a set with a sleeping worker wakes one: the more workers wait, the more reports
// each cost a sleep and a wake-up of their own, where a busy worker would have taken several in
// one wait. Measured on the kernel with 10,000 users sending 60,000 messages a second on 8
// processors: 8 workers used 294 % of a processor and the p99 of send-to-receive passed 50 ms;
// 4 used 262 % and held it at 45 ms (the host made 0.37 sleeps a message in its workers instead
// of 0.59). A receive procedure that waits (for the database, for room in the kernel's message
// writer) holds up its worker, so fewer workers also means fewer such waits at once.
constexpr uint32_t kMaxWorkers = 4;

}  // namespace

int worker_count_for(uint32_t processors) {
  if (processors < 1) processors = 1;
  uint32_t n = 2 * processors + 2;
  return static_cast<int>(n > kMaxWorkers ? kMaxWorkers : n);
}

uint32_t address_share_for(uint64_t descriptor_limit) {
  const uint64_t share = std::max<uint64_t>(4, descriptor_limit / 16);
  return static_cast<uint32_t>(std::min<uint64_t>(share, UINT32_MAX));
}

uint64_t connection_budget_for(uint64_t descriptor_limit) {
  const uint64_t reserve = std::max<uint64_t>(32, descriptor_limit / 8);
  return descriptor_limit > reserve + 4 ? descriptor_limit - reserve : 4;
}

uint64_t untaken_budget_for(uint64_t descriptor_limit) {
  return std::max<uint64_t>(4, connection_budget_for(descriptor_limit) / 2);
}

tag_pump_settings settings_from_environment() {
  tag_pump_settings s;
  auto read = [](const char* name, uint32_t& out) {
    const char* text = std::getenv(name);
    if (!text || !*text) return;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || v < 1 || v > 0xFFFFFFFFul) {
      kv::log_error("kvpump: %s=\"%s\" is not a number of milliseconds; ignored", name, text);
      return;
    }
    out = static_cast<uint32_t>(v);
  };
  read("KORVU_PUMP_IDLE_MS", s.idle_ms);
  read("KORVU_PUMP_SEND_TIMEOUT_MS", s.send_timeout_ms);
  s.sweep_ms = std::max<uint32_t>(1, std::min<uint32_t>(s.sweep_ms, s.idle_ms / 3));
  return s;
}

Tthd_work::~Tthd_work() {
  request_stop();
  join();
}

void Tthd_work::run() { engine_->run_server(); }

Ttcp_iocp::Ttcp_iocp(const tag_pump_settings& settings) : settings_(settings) {
  if (settings_.sweep_ms == 0) settings_.sweep_ms = 1;
  set_per_address(settings_.per_address);
}

Ttcp_iocp::~Ttcp_iocp() { stop(); }

void Ttcp_iocp::call_recv_proc(tag_iocp_node* node, int first) {
  fun_recv_proc proc = recv_proc_.load();
  if (proc) proc(node, first, context_.load());
}

void Ttcp_iocp::call_close_proc(tag_iocp_node* node, int reason) {
  fun_close_proc proc = close_proc_.load();
  if (!proc) return;
  int32_t state = load_state(node);
  bool listed = (state >= 3 && state <= 7) || state == kNodeStateClosed;
  if (load_owner(node) != 0 || listed) proc(node, reason, context_.load());
}

void Ttcp_iocp::set_fun_proc(fun_recv_proc recv_proc, fun_close_proc close_proc, void* context) {
  context_ = context;
  close_proc_ = close_proc;
  recv_proc_ = recv_proc;
}

bool Ttcp_iocp::start(const char* ip, int port, int packet_mode) {
  if (started_) return false;
  started_ = true;
  std::memset(ip_, 0, sizeof ip_);
  if (ip) std::strncpy(ip_, ip, sizeof ip_ - 1);
  port_ = port;
  packet_mode_ = packet_mode != 0;
  last_sweep_ = kv::get_tick_count64();
  uint64_t limit = settings_.descriptor_limit;
  if (limit == 0) limit = kv::descriptor_limits().soft;
  if (limit != 0) {
    address_share_ = address_share_for(limit);
    connection_budget_ = connection_budget_for(limit);
    untaken_budget_ = untaken_budget_for(limit);
    kv::log_info(
        "kvpump: port %d: %llu descriptors: at most %llu connections, %llu of them not taken up, %u of those from "
        "one address",
        port, static_cast<unsigned long long>(limit), static_cast<unsigned long long>(connection_budget_),
        static_cast<unsigned long long>(untaken_budget_), per_address());
  }
  accept_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (accept_wake_fd_ < 0) kv::log_syscall_error("eventfd", errno, "accept thread wake-up");
  try {
    accept_thread_ = std::make_unique<Tthd_work>(this);
    accept_thread_->start();
  } catch (const std::exception& e) {
    kv::log_error("kvpump: the accept thread could not be started: %s", e.what());
    accept_thread_.reset();
    return false;
  }
  return true;
}

void Ttcp_iocp::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stop_ = true;
  wake(accept_wake_fd_);
  if (accept_thread_) {
    accept_thread_->request_stop();
    accept_thread_->join();
    accept_thread_.reset();
  }
  end_workers();
  free_all();
}

}  // namespace kvpump
