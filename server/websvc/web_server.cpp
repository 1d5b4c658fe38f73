// The web service's HTTP server over libmicrohttpd (web_server.h).

#include "server/websvc/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/clock.h"
#include "platform/descriptors.h"
#include "platform/log.h"
#include "server/websvc/web_rules.h"

namespace kv::websvc {

namespace {

constexpr uint64_t kSweepTickMs = 100;     // how often the sweep looks for requests past their deadline
constexpr size_t kPostBuffer = 64 * 1024;  // the multipart parser's buffer
constexpr size_t kLingerBytes = 4 << 20;   // bytes of an unread body dropped after the answer at most
constexpr uint64_t kLingerMs = 2000;       // and for this long at most
constexpr size_t kLingerMax = 256;         // connections lingering at once at most

std::string address_text(const sockaddr* a, int* port) {
  char text[INET6_ADDRSTRLEN] = {};
  *port = 0;
  if (a == nullptr) return {};
  if (a->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    *port = ntohs(in->sin_port);
  } else if (a->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    *port = ntohs(in->sin6_port);
  }
  return text;
}

void library_log(void*, const char* format, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, ap);
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  debug_printf("kvwebsvc: %s", text);
}

}  // namespace

// One connection, from its accept to its close: what the sweep needs to close it past its
// deadline. Created and deleted by the library's connection notices; fields the sweep reads are
// atomic.
struct Ttcp_web_server::tag_conn {
  int fd = -1;
  std::string address;
  int port = 0;
  std::atomic<uint64_t> deadline_ms{0};  // 0: none (a route is at work)
  bool head_seen = false;                // the polling thread's own
  bool nul_in_target = false;            // the target's path or query decodes a %00 (polling thread)
  bool body_unread = false;              // answered before a body it announced (polling thread)
};

// One request whose head has come, from the route's first look to its completion.
struct Ttcp_web_server::tag_exchange {
  tag_web_request req;
  const tag_upload_route* route = nullptr;  // an upload whose body is being taken in
  MHD_PostProcessor* parser = nullptr;
  std::string folder;
  tag_upload upload;
  int temp_fd = -1;
  uint64_t written = 0;
  bool part_done = false;  // the field's part has ended (a later one of that name is not taken)
  bool write_failed = false;
  uint64_t body_bytes = 0;
  bool answered = false;
  std::atomic<bool> failed{false};  // the answer could not be queued
  uint64_t announced = UINT64_MAX;  // the body's Content-Length; UINT64_MAX: not given
  bool recall_pending = false;      // the library calls once more without data after a resume

  ~tag_exchange() {
    if (parser) MHD_destroy_post_processor(parser);
    if (temp_fd >= 0) ::close(temp_fd);
    if (!upload.temp_path.empty() && ::unlink(upload.temp_path.c_str()) != 0 && errno != ENOENT)
      log_syscall_error("unlink", errno, upload.temp_path);
  }

  // A piece of the field's part into the temporary file (made at the first piece).
  bool write_piece(const char* data, size_t size) {
    if (write_failed) return true;  // the rest is parsed and dropped; the answer says 500
    if (temp_fd < 0) {
      static thread_local std::mt19937_64 random{std::random_device{}()};
      upload.temp_path = folder + "/.upload-" + std::to_string(random()) + ".part";
      temp_fd = ::open(upload.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (temp_fd < 0) {
        log_syscall_error("open", errno, upload.temp_path);
        upload.temp_path.clear();
        write_failed = true;
        return true;
      }
    }
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(temp_fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log_syscall_error("write", errno, upload.temp_path);
        write_failed = true;
        return true;
      }
      done += static_cast<size_t>(n);
    }
    written += size;
    return true;
  }
};

namespace {

MHD_Result on_part(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*, const char*,
                   const char* data, uint64_t off, size_t size) {
  auto* ex = static_cast<Ttcp_web_server::tag_exchange*>(cls);
  const bool ours = key != nullptr && ex->route->field == key;
  if (ex->part_done) return MHD_YES;
  if (!ours) {
    if (ex->upload.present) ex->part_done = true;
    return MHD_YES;
  }
  if (!ex->upload.present) {
    ex->upload.present = true;
    ex->upload.file_name = filename != nullptr ? filename : "";
  } else if (off != ex->written) {
    ex->part_done = true;  // a second part of the field
    return MHD_YES;
  }
  if (size > 0) ex->write_piece(data, size);
  return MHD_YES;
}

MHD_Result collect_param(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* params = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  params->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

}  // namespace

std::string tag_web_request::get_param_value(const char* key) const {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return {};
}

tag_web_answer::~tag_web_answer() {
  if (fd >= 0) ::close(fd);
}

void tag_web_answer::set_content(std::string text, const char* type) {
  body = std::move(text);
  content_type = type;
}

Ttcp_web_server::Ttcp_web_server(const tag_web_limits& limits, size_t max_body) : limits_(limits), max_body_(max_body) {
  per_address_ = std::max<uint32_t>(1, limits_.per_address);
  const uint64_t descriptors = limits_.descriptor_limit != 0 ? limits_.descriptor_limit : descriptor_limits().soft;
  library_limit_ = 1u << 20;
  if (descriptors != 0) {
    per_address_ = static_cast<uint32_t>(std::min<uint64_t>(per_address_, std::max<uint64_t>(4, descriptors / 16)));
    // The rest of the descriptors, less a reserve (an eighth, at least 32) for the files served,
    // the temporary files of uploads, the database connections and the library's own (listening
    // socket, epoll sets): a request taken in can always open its file.
    const uint64_t reserve = std::max<uint64_t>(32, descriptors / 8);
    budget_ = descriptors > reserve + 4 ? descriptors - reserve : 4;
    // The library divides its bound among its polling threads, so it is a backstop above the
    // budget (half the reserve); the budget itself is kept here, over all threads at once.
    library_limit_ = static_cast<unsigned>(std::min<uint64_t>(UINT32_MAX, budget_ + reserve / 2));
    linger_max_ = static_cast<size_t>(std::min<uint64_t>(kLingerMax, std::max<uint64_t>(1, reserve / 4)));
  }
}

Ttcp_web_server::~Ttcp_web_server() { stop(); }

void Ttcp_web_server::get(std::string path, Tweb_handler handler) {
  gets_.emplace_back(std::move(path), std::move(handler));
}

void Ttcp_web_server::get_prefix(std::string prefix, Tweb_handler handler) {
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

void Ttcp_web_server::upload(std::string path, tag_upload_route route) {
  uploads_.emplace_back(std::move(path), std::move(route));
}

// The library's callbacks, with the signatures it calls them by.
struct Tweb_callbacks {
  static void on_connection(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode toe) {
    auto* self = static_cast<Ttcp_web_server*>(cls);
    if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new Ttcp_web_server::tag_conn;
      const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* addr = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      conn->fd = fd ? fd->connect_fd : -1;
      conn->address = address_text(addr ? addr->client_addr : nullptr, &conn->port);
      conn->deadline_ms = get_tick_count64() + self->limits_.head_timeout_ms;
      *socket_context = conn;
      bool full = false;
      {
        std::lock_guard<std::mutex> g(self->lock_);
        full = self->conns_.size() >= self->budget_;
        self->conns_.insert(conn);
      }
      if (full) {
        // Closed at once: the library sees its end at the next look.
        ++self->budget_refusals_;
        conn->deadline_ms = 1;
        if (conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
        const uint64_t now = get_tick_count64();
        uint64_t last = self->budget_logged_at_.load();
        if ((last == 0 || ms_between(last, now) >= 1000) && self->budget_logged_at_.compare_exchange_strong(last, now))
          log_warn("kvwebsvc: %llu open connections fill the descriptor budget; connections refused (%llu so far)",
                   static_cast<unsigned long long>(self->budget_),
                   static_cast<unsigned long long>(self->budget_refusals_.load()));
      }
      return;
    }
    if (toe == MHD_CONNECTION_NOTIFY_CLOSED) {
      auto* conn = static_cast<Ttcp_web_server::tag_conn*>(*socket_context);
      if (conn == nullptr) return;
      if (conn->body_unread && conn->fd >= 0) self->linger(conn->fd);
      {
        std::lock_guard<std::mutex> g(self->lock_);
        self->conns_.erase(conn);
      }
      delete conn;
      *socket_context = nullptr;
    }
  }

  // The library's own decoding of the target's path and query values, noting a %00 in them.
  static size_t on_unescape(void*, MHD_Connection* c, char* text) {
    if (std::strstr(text, "%00") != nullptr) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      if (auto* conn = info ? static_cast<Ttcp_web_server::tag_conn*>(info->socket_context) : nullptr)
        conn->nul_in_target = true;
    }
    return MHD_http_unescape(text);
  }

  static void on_completed(void*, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    // A temporary file not stored goes with its request.
    delete static_cast<Ttcp_web_server::tag_exchange*>(*con_cls);
    *con_cls = nullptr;
  }

  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                               const char* upload_data, size_t* upload_data_size, void** con_cls) {
    auto* self = static_cast<Ttcp_web_server*>(cls);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* conn = info ? static_cast<Ttcp_web_server::tag_conn*>(info->socket_context) : nullptr;
    if (conn == nullptr) return MHD_NO;
    if (*con_cls == nullptr) {
      if (conn->head_seen) return MHD_NO;  // a second request on the connection
      conn->head_seen = true;
      return self->first_call(c, conn, url, method, con_cls) == MHD_YES ? MHD_YES : MHD_NO;
    }
    auto& ex = *static_cast<Ttcp_web_server::tag_exchange*>(*con_cls);
    if (ex.failed) return MHD_NO;  // no answer could be queued: the connection closes
    const uint64_t deadline = conn->deadline_ms.load();
    if (deadline != 0 && get_tick_count64() >= deadline) {
      ++self->deadline_closes_;
      debug_printf("kvwebsvc: a request from %s did not end in time; closing", conn->address.c_str());
      return MHD_NO;
    }
    return self->body_piece(c, conn, ex, upload_data, upload_data_size) == MHD_YES ? MHD_YES : MHD_NO;
  }
};

bool Ttcp_web_server::start(const std::string& address, int port) {
  if (daemon_) return true;
  sockaddr_storage where{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    flags |= MHD_USE_IPv6;
  } else {
    log_error("kvwebsvc: %s is no address to serve on", address.c_str());
    return false;
  }
  const unsigned threads = static_cast<unsigned>(limits_.workers > 0 ? limits_.workers : kPollingThreads);
  const unsigned idle_s = std::max(1u, (limits_.head_timeout_ms + 999) / 1000);
  const size_t memory = std::max<size_t>(32 * 1024, limits_.head_max + 16 * 1024);
  stopping_ = false;
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Tweb_callbacks::on_request, this, MHD_OPTION_EXTERNAL_LOGGER, &library_log, nullptr,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&where), MHD_OPTION_LISTEN_BACKLOG_SIZE,
      static_cast<unsigned>(SOMAXCONN), MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_TIMEOUT, idle_s,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned>(per_address_), MHD_OPTION_CONNECTION_LIMIT, library_limit_, MHD_OPTION_NOTIFY_COMPLETED,
      &Tweb_callbacks::on_completed, this, MHD_OPTION_NOTIFY_CONNECTION, &Tweb_callbacks::on_connection, this,
      MHD_OPTION_UNESCAPE_CALLBACK, &Tweb_callbacks::on_unescape, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    debug_printf("kvwebsvc: port %d of %s could not be served", port, address.c_str());
    return false;
  }
  sweeper_ = std::thread([this] { sweep_loop(); });
  {
    std::lock_guard<std::mutex> g(work_lock_);
    work_closed_ = false;
  }
  const size_t route_threads = std::max<size_t>(1, limits_.route_threads);
  for (size_t i = 0; i < route_threads; ++i) route_threads_.emplace_back([this] { route_loop(); });
  return true;
}

void Ttcp_web_server::stop() {
  stopping_ = true;
  if (sweeper_.joinable()) sweeper_.join();
  // The route threads end once their work is done, each suspended connection resumed (the
  // library may not stop with one suspended); a route met after this runs where it is met.
  {
    std::lock_guard<std::mutex> g(work_lock_);
    work_closed_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : route_threads_) t.join();
  route_threads_.clear();
  if (daemon_) MHD_stop_daemon(daemon_);  // closes every connection (each leaves conns_)
  daemon_ = nullptr;
  drop_lingering(true);
}

int Ttcp_web_server::first_call(MHD_Connection* c, tag_conn* conn, const char* url, const char* method,
                                void** con_cls) {
  auto owned = std::make_unique<tag_exchange>();
  tag_exchange* ex = owned.get();
  *con_cls = owned.release();  // deleted when the request completes
  tag_web_request& req = ex->req;
  req.method = method ? method : "";
  req.path = url ? url : "";
  req.remote_addr = conn->address;
  MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &collect_param, &req.params);
  if (const char* range = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE)) req.range = range;
  // The route's work is bounded by its own waits (the database's, the disk's).
  conn->deadline_ms = 0;
  // A request answered before a body it announces leaves that body unread.
  const char* announced_length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  conn->body_unread = (announced_length != nullptr && std::strcmp(announced_length, "0") != 0) ||
                      MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
  auto answer_now = [&](int status) {
    tag_web_answer answer;
    answer.status = status;
    ex->answered = true;
    return send_answer(c, req, answer);
  };
  // A name or token cut at a NUL would be another one than the client sent.
  if (conn->nul_in_target) return answer_now(400);
  const tag_upload_route* route = nullptr;
  if (req.method == "POST") {
    for (const auto& [path, r] : uploads_)
      if (path == req.path) route = &r;
  }
  const Tweb_handler* handler = nullptr;
  if (req.method == "GET" || req.method == "HEAD") {
    for (const auto& [path, h] : gets_)
      if (path == req.path) handler = &h;
    if (handler == nullptr) {
      for (const auto& [prefix, h] : prefixes_) {
        if (req.path.compare(0, prefix.size(), prefix) != 0) continue;
        tag_web_answer answer;
        h(req, answer);
        ex->answered = true;
        return send_answer(c, req, answer);
      }
    }
  }
  if (route == nullptr && handler == nullptr) return answer_now(404);
  if (handler != nullptr) {
    const bool ran_here = run_route(c, [this, c, ex, handler] {
      tag_web_answer answer;
      (*handler)(ex->req, answer);
      ex->answered = true;
      if (send_answer(c, ex->req, answer) != MHD_YES) ex->failed = true;
    });
    return ran_here && ex->failed ? MHD_NO : MHD_YES;
  }
  // An upload: the body's announced size, then the route's own look at the head; a refusal is
  // answered before any byte of the body is taken in.
  const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  // A body in chunks is as long as its chunks, whatever a Content-Length beside them says (the
  // library reads the chunks).
  if (MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr) length = nullptr;
  uint64_t announced = 0;
  if (length != nullptr) {
    char* end = nullptr;
    errno = 0;
    announced = std::strtoull(length, &end, 10);
    if (errno != 0 || end == length) announced = UINT64_MAX;
  }
  if (announced > max_body_) return answer_now(413);
  ex->route = route;
  ex->announced = length != nullptr ? announced : UINT64_MAX;
  const char* type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (type != nullptr && std::strncmp(type, "multipart/form-data", 19) == 0)
    ex->parser = MHD_create_post_processor(c, kPostBuffer, &on_part, ex);
  // The body must then come whole by the head time plus its size at the floor rate (a body of
  // unknown length: the body bound at that rate).
  const uint64_t rate = std::max<uint64_t>(1, limits_.body_floor_bytes_per_s);
  const uint64_t body_ms = limits_.head_timeout_ms + (length != nullptr ? announced : max_body_) * 1000 / rate;
  const bool ran_here = run_route(c, [this, c, conn, ex, route, body_ms] {
    tag_web_answer answer;
    if (route->admit(ex->req, answer, ex->folder)) {
      if (ex->parser != nullptr) {
        conn->deadline_ms = get_tick_count64() + body_ms;
        ex->recall_pending = true;
        return;  // the body is wanted
      }
      answer.status = 400;
      answer.set_content("no file", "text/plain");
    }
    ex->answered = true;
    if (send_answer(c, ex->req, answer) != MHD_YES) ex->failed = true;
  });
  return ran_here && ex->failed ? MHD_NO : MHD_YES;
}

int Ttcp_web_server::body_piece(MHD_Connection* c, tag_conn* conn, tag_exchange& ex, const char* data, size_t* size) {
  if (ex.answered) {
    *size = 0;  // an answer is on its way; what else comes is dropped
    return MHD_YES;
  }
  if (*size > 0) {
    ex.recall_pending = false;
    ex.body_bytes += *size;
    if (ex.body_bytes > max_body_) {
      debug_printf("kvwebsvc: a body from %s grew past its bound; closing", conn->address.c_str());
      return MHD_NO;
    }
    if (MHD_post_process(ex.parser, data, *size) != MHD_YES) {
      *size = 0;
      ex.answered = true;
      conn->deadline_ms = 0;
      tag_web_answer answer;
      answer.status = 400;
      answer.set_content("no file", "text/plain");
      return send_answer(c, ex.req, answer);
    }
    *size = 0;
    return MHD_YES;
  }
  // A call without data is the end of the body only once the announced bytes have come (or, for a
  // body of unknown length, not the call the library makes again when the connection resumes).
  if (ex.announced != UINT64_MAX ? ex.body_bytes < ex.announced : ex.recall_pending) {
    ex.recall_pending = false;
    return MHD_YES;
  }
  // The body is whole: stored (a sync and a link) on a route thread.
  ex.answered = true;
  conn->deadline_ms = 0;
  // The parser is done only past the closing boundary: a body cut short before it (whatever its
  // announced length said) holds no whole part.
  const bool whole = MHD_destroy_post_processor(ex.parser) == MHD_YES;
  ex.parser = nullptr;
  tag_exchange* e = &ex;
  const bool ran_here = run_route(c, [this, c, e, whole] {
    tag_exchange& ex = *e;
    tag_web_answer answer;
    if (!ex.upload.present || !whole) {
      answer.status = 400;
      answer.set_content("no file", "text/plain");
    } else if (ex.write_failed) {
      answer.status = 500;
      answer.set_content("not stored", "text/plain");
    } else {
      if (ex.temp_fd < 0) ex.write_piece(nullptr, 0);  // an empty part: an empty file
      if (ex.temp_fd >= 0) {
        if (::fsync(ex.temp_fd) != 0) log_syscall_error("fsync", errno, ex.upload.temp_path);
        ::close(ex.temp_fd);
        ex.temp_fd = -1;
      }
      if (ex.write_failed) {
        answer.status = 500;
        answer.set_content("not stored", "text/plain");
      } else {
        ex.route->finish(ex.req, ex.upload, answer);
      }
    }
    // The temporary file goes before the answer: an uploader that reads it finds the folder as
    // the answer says.
    if (!ex.upload.temp_path.empty()) {
      if (::unlink(ex.upload.temp_path.c_str()) != 0) log_syscall_error("unlink", errno, ex.upload.temp_path);
      ex.upload.temp_path.clear();
    }
    if (send_answer(c, ex.req, answer) != MHD_YES) ex.failed = true;
  });
  return ran_here && ex.failed ? MHD_NO : MHD_YES;
}

bool Ttcp_web_server::run_route(MHD_Connection* c, std::function<void()> work) {
  {
    std::lock_guard<std::mutex> g(work_lock_);
    if (!work_closed_) {
      MHD_suspend_connection(c);
      work_.push_back([c, work = std::move(work)] {
        work();
        MHD_resume_connection(c);
      });
      work_ready_.notify_one();
      return false;
    }
  }
  work();
  return true;
}

void Ttcp_web_server::route_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> g(work_lock_);
      work_ready_.wait(g, [this] { return work_closed_ || !work_.empty(); });
      if (work_.empty()) return;  // closed, and every suspended connection resumed
      task = std::move(work_.front());
      work_.pop_front();
    }
    task();
  }
}

int Ttcp_web_server::send_answer(MHD_Connection* c, const tag_web_request& req, tag_web_answer& answer) {
  MHD_Response* response = nullptr;
  int status = answer.status;
  if (answer.fd >= 0) {
    response = MHD_create_response_from_fd_at_offset64(answer.length, answer.fd, answer.offset);
    if (response != nullptr) answer.fd = -1;  // the response owns it now
  } else {
    response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) {
    log_error("kvwebsvc: no answer could be made for %s", loggable_path(req.path).c_str());
    return MHD_NO;
  }
  if (!answer.content_type.empty())
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result rc = MHD_queue_response(c, static_cast<unsigned>(status), response);
  MHD_destroy_response(response);
  // The answer must then be taken by the head time plus its length at the floor rate: a reader
  // that takes it slower holds its connection and the file served no longer.
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (auto* conn = info != nullptr ? static_cast<tag_conn*>(info->socket_context) : nullptr; conn && rc == MHD_YES) {
    const uint64_t bytes = std::max<uint64_t>(answer.length, answer.body.size());
    const uint64_t rate = std::max<uint64_t>(1, limits_.body_floor_bytes_per_s);
    conn->deadline_ms = get_tick_count64() + limits_.head_timeout_ms + bytes * 1000 / rate;
  }

  const std::string path = loggable_path(req.path);
  // A package or picture the installation does not offer (no channels, no adverts, no logo) is an
  // ordinary answer, not a fault of the service.
  const bool optional_absent = status == 404 && (path == kDownloadScript || path.rfind("/img/", 0) == 0);
  if (status >= 400 && !optional_absent) {
    const bool line = take_refusal_line(get_tick_count64(), true);
    if (line)
      log_error("kvwebsvc: %s %s %d from %s", req.method.c_str(), path.c_str(), status, req.remote_addr.c_str());
  } else {
    debug_printf("kvwebsvc: %s %s %d from %s", req.method.c_str(), path.c_str(), status, req.remote_addr.c_str());
  }
  return rc;
}

void Ttcp_web_server::linger(int fd) {
  std::lock_guard<std::mutex> g(linger_lock_);
  if (lingering_.size() >= linger_max_) return;  // the library's close resets it
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    log_syscall_error("fcntl", errno, "F_DUPFD_CLOEXEC of an answered web connection");
    return;
  }
  // The answer is all sent: the end of it goes out now; the body keeps coming until the client
  // reads the answer, and is dropped as it comes.
  if (::shutdown(copy, SHUT_WR) != 0 && errno != ENOTCONN)
    log_syscall_error("shutdown", errno, "a lingering web connection");
  lingering_.push_back({copy, get_tick_count64() + kLingerMs, 0});
}

void Ttcp_web_server::drop_lingering(bool all) {
  std::lock_guard<std::mutex> g(linger_lock_);
  const uint64_t now = get_tick_count64();
  for (auto it = lingering_.begin(); it != lingering_.end();) {
    bool done = all || now >= it->until;
    char piece[16384];
    while (!done) {
      const ssize_t n = ::recv(it->fd, piece, sizeof piece, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        done = true;  // the client closed, or reset
        break;
      }
      it->dropped += static_cast<size_t>(n);
      done = it->dropped >= kLingerBytes;
    }
    if (!done) {
      ++it;
      continue;
    }
    if (::close(it->fd) != 0) log_syscall_error("close", errno, "a lingering web connection");
    it = lingering_.erase(it);
  }
}

// Whether an answer of 400 and above may have a line of its own (counting it), and the line of
// those left out once their window has passed: from an answer (count true) or from the sweep, so a
// flood that ends is still summed up within a window.
bool Ttcp_web_server::take_refusal_line(uint64_t now, bool count) {
  bool line = false;
  uint64_t left_out = 0;
  {
    std::lock_guard<std::mutex> g(refusal_lock_);
    if ((count && refusal_lines_ == 0) || ms_between(refusal_window_, now) >= kRefusalWindowMs) {
      left_out = refusals_left_out_;
      refusals_left_out_ = 0;
      refusal_window_ = now;
      refusal_lines_ = 0;
    }
    if (count) {
      line = refusal_lines_ < kRefusalLines;
      if (line)
        ++refusal_lines_;
      else
        ++refusals_left_out_;
    }
  }
  if (left_out > 0)
    log_error("kvwebsvc: %llu more answers of 400 and above were not logged one by one",
              static_cast<unsigned long long>(left_out));
  return line;
}

void Ttcp_web_server::sweep_loop() {
  while (!stopping_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSweepTickMs));
    drop_lingering(false);
    const uint64_t now = get_tick_count64();
    take_refusal_line(now, false);
    std::lock_guard<std::mutex> g(lock_);
    for (tag_conn* conn : conns_) {
      const uint64_t deadline = conn->deadline_ms.load();
      if (deadline == 0 || deadline > now || conn->fd < 0) continue;
      // The socket is still this connection's: it leaves conns_ (under the lock held here)
      // before the library closes it. The peer is compared all the same.
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      int port = 0;
      if (::getpeername(conn->fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      if (address_text(reinterpret_cast<sockaddr*>(&peer), &port) != conn->address || port != conn->port) continue;
      // A deadline moved meanwhile (the body came whole, an answer was queued) is no longer past.
      uint64_t seen = deadline;
      if (!conn->deadline_ms.compare_exchange_strong(seen, 0)) continue;
      ++deadline_closes_;
      debug_printf("kvwebsvc: a request from %s or its answer is past its deadline; closing", conn->address.c_str());
      if (::shutdown(conn->fd, SHUT_RDWR) != 0 && errno != ENOTCONN)
        log_syscall_error("shutdown", errno, "a late web connection");
    }
  }
}

}  // namespace kv::websvc
