// The web service's HTTP server: the HTTP library's server with a gate in front of its workers.
// A worker serves a connection only once its whole request head has arrived: until then the
// connection waits in the gate (one thread over an epoll set), which closes it when the head does
// not come within the head time or grows past its bound. One address holds at most its share of
// open connections, and all addresses together the descriptors the process may open less a
// reserve; a connection past either is closed at once. So connections that send part of a
// head and then nothing hold a descriptor each for a bounded time and no worker at all, and honest
// requests from anybody else are served meanwhile. One address is served by at most its share of
// the workers (a quarter) at a time: its other connections whose heads are whole wait their turn,
// in the order their heads came, so that bodies sent slower than their heads, or answers read
// slowly, from one address hold only that share and never every worker. Each connection serves one request (the answer
// says "Connection: close"): a second head would otherwise be read by a worker.
//
// Owner: Tsvr_main (websvc.h) creates one per start and deletes it at stop. Threads: the library's
// listening thread hands each accepted connection to the gate (process_and_close_socket, which
// only files it), the gate thread waits for heads and passes complete ones to the worker pool,
// the workers run the routes. stop() of the library first, then close(); the counters may be read
// from any thread.
#pragma once
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "server/websvc/websvc.h"

namespace kv::websvc {

class Ttcp_web_server : public httplib::Server {
 public:
  explicit Ttcp_web_server(const tag_web_limits& limits);
  ~Ttcp_web_server() override;
  Ttcp_web_server(const Ttcp_web_server&) = delete;
  Ttcp_web_server& operator=(const Ttcp_web_server&) = delete;

  // After a successful bind: the listening queue takes what the system allows (the library asks for
  // five, and connects past them wait for retransmitted handshakes, seconds each).
  void widen_backlog();
  // After the library's stop() has returned from listening: closes the connections waiting in the
  // gate, ends the gate thread and waits for the requests in service. Idempotent.
  void close();

  uint32_t per_address() const { return per_address_; }
  // Connections closed for their address holding its share, and for a head that did not come in
  // time or came too long, since the start.
  uint64_t address_refusals() const { return address_refusals_.load(); }
  uint64_t head_refusals() const { return head_refusals_.load(); }
  // Connections closed at once because the open ones filled the descriptor budget (the descriptors
  // the process may open less a reserve), since the start.
  uint64_t budget_refusals() const { return budget_refusals_.load(); }
  // Bytes of request heads copied to look for their end, since the start.
  uint64_t head_bytes_looked_at() const { return looked_at_.load(); }

 private:
  struct tag_waiting {
    uint64_t deadline_ms = 0;
    std::string address;
    std::string head;  // what has come of the request head so far (at most the head bound)
  };

  // Called by the library for each accepted connection, on its listening thread: files the
  // connection with the gate (or closes it) and returns at once.
  bool process_and_close_socket(socket_t sock) override;
  void gate_loop();
  // Reads what has come of the connection's head: 1 complete, 0 not yet, -1 the connection is to
  // be closed.
  int head_state(int fd);
  // Takes a waiting connection out of the gate; its address (and what it received, when asked), or
  // false when it was not there.
  bool take_waiting(int fd, std::string& address, std::string* head = nullptr);
  void release(const std::string& address);
  // A connection whose head is whole: served at once while its address holds less than its share
  // of the workers, else queued behind that address's other connections.
  void dispatch(int fd, const std::string& address, std::string head);
  void enqueue(int fd, const std::string& address, std::string head);
  // Serves the connection's request: `head`, what the gate read of it, comes first.
  void serve(int fd, const std::string& address, std::string head);
  void drop(int fd, const std::string& address);

  tag_web_limits limits_;
  uint32_t per_address_ = 0;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> closing_{false};
  std::thread gate_;
  std::unique_ptr<httplib::ThreadPool> pool_;

  struct tag_in_service {
    uint32_t serving = 0;  // connections of the address a worker has (or is about to have)
    std::deque<std::pair<int, std::string>>
        queued;  // connections of the address whose heads are whole, waiting for a worker
  };

  uint32_t worker_share_ = 1;
  uint64_t budget_ = UINT64_MAX;  // open connections of all addresses at most
  std::mutex lock_;               // guards waiting_, by_address_ and in_service_
  std::unordered_map<int, tag_waiting> waiting_;
  std::unordered_map<std::string, uint32_t> by_address_;  // open connections, from accept to close
  uint64_t open_ = 0;                                     // their sum
  std::unordered_map<std::string, tag_in_service> in_service_;  // addresses with a connection served
  std::atomic<uint64_t> address_refusals_{0};
  std::atomic<uint64_t> head_refusals_{0};
  std::atomic<uint64_t> budget_refusals_{0};
  std::atomic<uint64_t> looked_at_{0};
  std::atomic<uint64_t> budget_logged_at_{0};  // when the last budget refusal was logged
};

}  // namespace kv::websvc
