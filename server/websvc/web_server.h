// The web service's HTTP server, over libmicrohttpd in its event-driven mode: a few polling
// threads (epoll) serve every connection, so a connection that sends slowly, or reads its answer
// slowly, holds a descriptor and a small buffer but no thread.
//
// A route sees a request once its head is whole, before any byte of its body is taken in: a GET
// route answers from the head; an upload route (tag_upload_route) first decides from the head
// whether the body is wanted (the token, the body's size), and a refused request is answered at
// once and its connection closed without its body being read. A wanted body is parsed as
// multipart form data as it arrives, and the bytes of its file part go straight into a temporary
// file of the route's folder (what a request holds in memory is bounded by a buffer); that file
// is removed whatever becomes of the request, and stored only from a body that reaches its
// closing boundary. A target whose path or query holds a %00 is refused (400): no name or token
// is cut short.
//
// Deadlines: a request head must be whole within the head time of the accept (however it
// trickles in), a request within the head time of its head's arrival plus what its announced
// body takes at the floor rate, and an answer within the head time of its start plus its length
// at that rate; past any of them the connection is closed (a sweep thread looks every tick). A
// connection that sends or reads nothing for the inactivity time (the head time rounded up to
// seconds) is closed by the library. One address holds at most its share of open connections,
// and all addresses together the descriptors the process may open less a reserve; a connection
// past either is closed at once. Each connection serves one request (every answer says
// "Connection: close").
//
// Owner: Tsvr_main (websvc.h) creates one per start, adds the routes, starts it and deletes it at
// stop. Threads: routes are added before start(); the library's polling threads read heads and
// bodies; the routes' work (token checks on the database, storing an upload) runs on a few route
// threads of ours while its connection waits suspended, so a slow database holds no polling
// thread; the sweep thread closes late connections; stop() on the owner's thread; the counters
// may be read from any thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/websvc/websvc.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace kv::websvc {

// What a route sees of a request: its head.
struct tag_web_request {
  std::string method;                                       // "GET", "HEAD", "POST", ...
  std::string path;                                         // the target's path, %-decoded, without the query
  std::string remote_addr;                                  // the peer's address
  std::string range;                                        // the Range header, empty when there is none
  std::vector<std::pair<std::string, std::string>> params;  // the query's values, decoded, in order

  // The first value of the query key, empty when there is none.
  std::string get_param_value(const char* key) const;
};

// A route's answer: a text, or a regular file (whole, or the range asked for).
struct tag_web_answer {
  int status = 404;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more header lines
  int fd = -1;  // a file to send (owned: closed when the answer is sent or dropped)
  uint64_t offset = 0;
  uint64_t length = 0;

  tag_web_answer() = default;
  ~tag_web_answer();
  tag_web_answer(const tag_web_answer&) = delete;
  tag_web_answer& operator=(const tag_web_answer&) = delete;

  void set_content(std::string text, const char* type);
  void set_header(const char* name, std::string value) { headers.emplace_back(name, std::move(value)); }
};

using Tweb_handler = std::function<void(const tag_web_request&, tag_web_answer&)>;

// The file part of an upload, as it came.
struct tag_upload {
  bool present = false;   // the body had a part of the route's field
  std::string file_name;  // that part's file name (as sent; may be empty)
  std::string temp_path;  // its bytes, in a temporary file of the route's folder (removed after finish)
};

struct tag_upload_route {
  std::string field;  // the multipart field whose part is the file
  // From the head alone: true with `folder` set to where the part's bytes are to go, or false with
  // the refusal written into the answer (the body is then never read).
  std::function<bool(const tag_web_request&, tag_web_answer&, std::string& folder)> admit;
  // Once the body is whole: stores the part (a link of its temporary file) and writes the answer.
  std::function<void(const tag_web_request&, const tag_upload&, tag_web_answer&)> finish;
};

class Ttcp_web_server {
 public:
  Ttcp_web_server(const tag_web_limits& limits, size_t max_body);
  ~Ttcp_web_server();
  Ttcp_web_server(const Ttcp_web_server&) = delete;
  Ttcp_web_server& operator=(const Ttcp_web_server&) = delete;

  // Routes, before start(): a GET (and HEAD) of the exact path (run on a route thread: it may
  // wait on the database), of any path under a prefix (run on the polling thread: it only opens
  // a file), and an upload (POST) of the exact path. An unknown path gets 404.
  void get(std::string path, Tweb_handler handler);
  void get_prefix(std::string prefix, Tweb_handler handler);
  void upload(std::string path, tag_upload_route route);

  // Serves on `address`:`port`; false (logged at debug level: the caller tries the next port)
  // when the port cannot be bound.
  bool start(const std::string& address, int port);
  // Closes every connection and ends the threads. Idempotent.
  void stop();

  uint32_t per_address() const { return per_address_; }
  // Connections closed for a head, a request or an answer past its deadline, and at once because
  // the open ones filled the descriptor budget, since the start.
  uint64_t deadline_closes() const { return deadline_closes_.load(); }
  uint64_t budget_refusals() const { return budget_refusals_.load(); }

  struct tag_conn;
  struct tag_exchange;

 private:
  friend struct Tweb_callbacks;  // the library's callbacks (web_server.cpp)

  int first_call(MHD_Connection* c, tag_conn* conn, const char* url, const char* method, void** con_cls);
  int body_piece(MHD_Connection* c, tag_conn* conn, tag_exchange& ex, const char* data, size_t* size);
  int send_answer(MHD_Connection* c, const tag_web_request& req, tag_web_answer& answer);
  // Runs a route's work (which queues its answer, or lets the body come) on a route thread while
  // the connection waits suspended, and resumes it then; true when it ran here instead (the
  // route threads are stopping).
  bool run_route(MHD_Connection* c, std::function<void()> work);
  void route_loop();
  // An answered connection whose announced body was not read: kept open (a copy of its socket)
  // for a bounded time and amount, the body dropped as it comes, so that a client that writes
  // its whole body before reading finds the answer, not a reset. Library's thread, at the close.
  void linger(int fd);
  // Drops what came on the lingering connections and closes those done (all of them when asked).
  void drop_lingering(bool all);
  void sweep_loop();

  tag_web_limits limits_;
  size_t max_body_;
  uint32_t per_address_ = 0;
  uint64_t budget_ = UINT64_MAX;  // open connections of all addresses at most
  unsigned library_limit_ = 0;    // the library's own bound on connections (a backstop)
  std::vector<std::pair<std::string, Tweb_handler>> gets_;
  std::vector<std::pair<std::string, Tweb_handler>> prefixes_;
  std::vector<std::pair<std::string, tag_upload_route>> uploads_;
  MHD_Daemon* daemon_ = nullptr;
  std::thread sweeper_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> route_threads_;
  std::mutex work_lock_;  // guards work_ and work_closed_
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> work_;
  bool work_closed_ = true;

  std::mutex lock_;  // guards conns_ (a connection leaves it before its socket is closed)
  std::unordered_set<tag_conn*> conns_;
  struct tag_lingering {
    int fd;
    uint64_t until;
    size_t dropped;
  };
  std::mutex linger_lock_;  // guards lingering_
  std::vector<tag_lingering> lingering_;
  size_t linger_max_ = 256;  // within a quarter of the descriptor reserve
  std::atomic<uint64_t> deadline_closes_{0};
  std::atomic<uint64_t> budget_refusals_{0};
  std::atomic<uint64_t> budget_logged_at_{0};
  // The log lines of answers of 400 and above, at most kRefusalLines in each window of
  // kRefusalWindowMs; the others are counted, and the first such answer of a later window logs how
  // many were left out: a stranger's flood of refused requests costs no log line each.
  bool take_refusal_line(uint64_t now, bool count);
  static constexpr uint32_t kRefusalLines = 10;
  static constexpr uint64_t kRefusalWindowMs = 10000;
  std::mutex refusal_lock_;  // guards the three below
  uint64_t refusal_window_ = 0;
  uint32_t refusal_lines_ = 0;
  uint64_t refusals_left_out_ = 0;
};

}  // namespace kv::websvc
