/*
 * Runs the listening side of a direct transfer on message-window notices instead of blocking
 * calls. An accepted connection gets a record in connections_ and an entry in pending_ under the
 * same pointer; its bytes gather there until a whole request can be matched against offers_. A
 * match attaches the connection to its sender and tells the owner window, which later starts or
 * cancels it by connection id. The pending_ entry therefore outlives the request and goes only
 * with the record, in remove(). A timer drops connections whose request stays incomplete.
 */
#include "client/transfer/tcp_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/transfer/socket_calls.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kv {

namespace {

constexpr int kDeadlineCheckMs = 250;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ttcp_server

Ttcp_server::Ttcp_server(uint32_t port, HWND message_window, HWND owner_window, const std::string& bind_address)
    : message_window_(message_window), owner_window_(owner_window), deadline_timer_(std::make_unique<QTimer>()) {
  deadline_timer_->setInterval(kDeadlineCheckMs);
  QObject::connect(deadline_timer_.get(), &QTimer::timeout, [this] { check_deadlines(); });
  if (open_listen(port, bind_address)) async_select_listen(message_window_, KVM_SOCKET_NOTICE, socket_);
}

Ttcp_server::~Ttcp_server() {
  deadline_timer_->stop();
  while (!connections_.empty()) remove(connections_.back());
  if (socket_ >= 0) {
    forget_async_select(socket_);
    socket_calls().close(socket_);
  }
}

bool Ttcp_server::open_listen(uint32_t port, const std::string& bind_address) {
  sockaddr_in address{};
  if (!make_ipv4_address(bind_address, 0, address)) {
    log_error("transfer listener: %s is no IPv4 address", bind_address.c_str());
    return false;
  }
  // With SO_REUSEADDR two listeners starting at once may both bind one port; the second then
  // fails in listen() with EADDRINUSE. Its socket stays bound, so it is closed and the next
  // port is tried on a fresh one.
  int fd = -1;
  // The upper bound keeps p within 16 bits for the cast below; a starting port above it skips the
  // loop and fails without opening a socket.
  for (uint32_t p = port; p <= kLastPort; ++p) {
    if (fd < 0) {
      fd = socket_calls().socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        log_syscall_error("socket", errno, "transfer listener");
        return false;
      }
      int one = 1;
      if (socket_calls().setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        log_syscall_error("setsockopt", errno, "SO_REUSEADDR of the transfer listener");
      }
    }
    address.sin_port = htons(static_cast<uint16_t>(p));
    // A failed bind leaves the socket unbound, so the same descriptor serves for the next port:
    // with 3600 taken, 3601 is tried on it.
    if (socket_calls().bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
    // Without this, accept() could block the user interface thread when a connection vanishes
    // between its notice and the call.
    if (socket_calls().set_nonblocking(fd, true) != 0) {
      log_syscall_error("fcntl", errno, "O_NONBLOCK of the transfer listener");
      break;
    }
    if (socket_calls().listen(fd, kBacklog) != 0) {
      // Saved first, because logging may overwrite errno before the comparison below.
      const int error = errno;
      log_syscall_error("listen", error, "transfer listener port " + std::to_string(p));
      if (error != EADDRINUSE) break;
      socket_calls().close(fd);
      fd = -1;
      continue;
    }
    socket_ = fd;
    // Read back from the socket because a request for port 0 lets the kernel choose, and p would
    // still be 0.
    port_ = bound_port_of(fd);
    return true;
  }
  log_error("transfer listener: no port from %u up could be bound", port);
  // The socket is still open after a break or a failed last bind, but already closed (-1) if
  // listen() lost the last port.
  if (fd >= 0) socket_calls().close(fd);
  return false;
}

// The high word of lparam holds an error and the low word the event; a notice with an error is
// dropped before any connection is looked up.
int Ttcp_server::on_socket_event(WPARAM wparam, LPARAM lparam) {
  if (HIWORD(static_cast<uintptr_t>(lparam)) != 0) return 0;
  const int socket = static_cast<int>(wparam);
  switch (LOWORD(static_cast<uintptr_t>(lparam))) {
    case FD_READ: on_read(socket); break;
    case FD_ACCEPT: accept_one(); break;
    case FD_CLOSE: on_close(socket); break;
    default: break;
  }
  return 1;
}

tagConnectInfo* Ttcp_server::find(int socket) const {
  for (tagConnectInfo* r : connections_) {
    if (r->socket == socket) return r;
  }
  return nullptr;
}

bool& Ttcp_server::refuse_connections() {
  static bool refuse = false;
  return refuse;
}

void Ttcp_server::accept_one() {
  if (socket_ < 0) return;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = socket_calls().accept(socket_, reinterpret_cast<sockaddr*>(&peer), &length);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) log_syscall_error("accept", errno, "transfer listener");
    return;
  }
  if (refuse_connections()) {
    log_info("transfer listener: a connection refused (test seam)");
    socket_calls().close(fd);
    return;
  }
  // Filled on the stack and copied to the heap only once the notices are registered, so a failure
  // before that has just the socket to close.
  tagConnectInfo local;
  local.socket = fd;
  local.peer_address = peer.sin_addr.s_addr;
  local.peer_port = peer.sin_port;
  local.read_mode = 1;
  local.connected = 1;
  keep_buffer_floor(fd, SO_SNDBUF, kDirectSocketBuffer);
  if (!async_select(message_window_, KVM_SOCKET_NOTICE, local)) {
    socket_calls().close(fd);
    return;
  }
  auto* record = new tagConnectInfo(local);
  record->sender = new Ttcp_sender(message_window_, owner_window_);
  connections_.push_back(record);
  tag_pending& pending = pending_[record];
  pending.since = get_tick_count();
  // Ids start at 1 and, unlike socket numbers, are not handed out again when a connection goes, so
  // a late start_send for a gone connection does not hit a newer one (until the counter wraps).
  pending.id = ++next_id_;
  deadline_timer_->start();
}

void Ttcp_server::on_read(int socket) {
  tagConnectInfo* record = find(socket);
  auto it = record != nullptr ? pending_.find(record) : pending_.end();
  if (record == nullptr || record->sender == nullptr || it == pending_.end() || it->second.served) {
    if (record != nullptr) {
      remove(record);
    } else {
      forget_async_select(socket);
      socket_calls().close(socket);
    }
    return;
  }
  // One more piece of the request; a request is never longer than the offer record.
  tag_pending& p = it->second;
  uint8_t buffer[kOfferRecordSize + 1];
  // The extra byte exposes an overlong request: with 900 bytes held, up to 29 are read, and a
  // total of 929 is refused. A waiting entry holds at most 927, so want is at least 2 and a result
  // of 0 means the peer closed.
  const size_t want = kOfferRecordSize + 1 - p.bytes.size();
  const ssize_t got = socket_calls().recv(socket, buffer, want, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got <= 0) {
    remove(record);
    return;
  }
  p.bytes.insert(p.bytes.end(), buffer, buffer + got);
  // The start time is not renewed here, so all pieces together share one time limit.
  if (p.bytes.size() < kOfferRecordSize) return;
  if (p.bytes.size() > kOfferRecordSize) {
    log_error("transfer listener: a request longer than %u bytes", kOfferRecordSize);
    remove(record);
    return;
  }
  tag_file_offer request;
  std::memcpy(&request, p.bytes.data(), kOfferRecordSize);
  serve(record, request);
}

void Ttcp_server::serve(tagConnectInfo* record, const tag_file_offer& request) {
  // A mismatch leaves the offer open: if user 11 offers key 41 to user 22, a request naming sender
  // 12 is closed, and the right one can still be served afterwards.
  auto offer = offers_.find(request.key);
  if (offer == offers_.end() || offer->second.served || offer->second.own_uid != request.sender_uid ||
      offer->second.peer_uid != request.receiver_uid) {
    log_error("transfer listener: a request for no open offer of these users");
    remove(record);
    return;
  }
  // The key stays spent even if this connection drops before its start; only add_offer opens it
  // again.
  offer->second.served = true;
  tag_pending& p = pending_[record];
  p.served = true;
  // Until the node starts the transfer the connection only waits for the peer to go away.
  record->read_mode = 0;
  async_select(message_window_, KVM_SOCKET_NOTICE, *record);
  record->sender->accept_request(record);
  auto notice = std::make_unique<tag_direct_request>();
  notice->peer_uid = request.receiver_uid;
  notice->key = request.key;
  // The id travels rather than the record pointer, since the record may be deleted before the
  // owner handles the message.
  notice->connection_id = p.id;
  KVM_DIRECT_REQUEST.post(owner_window_, std::move(notice));
}

void Ttcp_server::on_close(int socket) {
  tagConnectInfo* record = find(socket);
  if (record != nullptr) {
    remove(record);
    return;
  }
  // A socket that no record holds any more was closed with its record: nothing is closed twice.
}

// Frees the record and its pending_ entry, so callers must not touch either, nor a reference into
// the entry, afterwards.
void Ttcp_server::remove(tagConnectInfo* record) {
  connections_.erase(std::remove(connections_.begin(), connections_.end(), record), connections_.end());
  pending_.erase(record);
  forget_async_select(record->socket);
  // The sender goes before the socket is closed, so its thread cannot use a descriptor number the
  // system has already given to something else.
  delete record->sender;  // stops and joins its thread, posts 2252
  record->sender = nullptr;
  if (record->socket >= 0) socket_calls().close(record->socket);
  record->socket = -1;
  delete record;
  // Served connections also keep an entry, so the timer runs until the last connection is gone,
  // not just the last unfinished request.
  if (pending_.empty()) deadline_timer_->stop();
}

void Ttcp_server::check_deadlines() {
  const uint32_t now = get_tick_count();
  // Collected first, because remove() erases from pending_ and would invalidate the iterator of
  // the loop.
  std::vector<tagConnectInfo*> late;
  for (const auto& [record, p] : pending_) {
    // Unsigned subtraction survives the tick counter's wrap: since 4294967290 and now 5 give 11
    // ms. At a limit of 10000, an age of 10000 is still in time and 10001 is late.
    if (!p.served && now - p.since > static_cast<uint32_t>(request_time_limit_ms)) late.push_back(record);
  }
  for (tagConnectInfo* record : late) {
    log_error("transfer listener: a request not whole in time");
    remove(record);
  }
}

void Ttcp_server::add_offer(uint32_t key, uint32_t own_uid, uint32_t peer_uid) {
  // Listing a key again replaces its entry and clears served.
  offers_[key] = tag_offer{own_uid, peer_uid, false};
}

// A connection already served for this key carries on, as it is found through pending_ and not
// through the offer.
void Ttcp_server::remove_offer(uint32_t key) { offers_.erase(key); }

Ttcp_sender* Ttcp_server::sender_of(uint32_t connection_id) const {
  for (const auto& [record, p] : pending_) {
    if (p.id == connection_id && p.served) return record->sender;
  }
  return nullptr;
}

// Dropping the watch before the start matters: otherwise on_read would take the receiver's reply
// for data on a served connection and remove the record.
bool Ttcp_server::start_send(uint32_t connection_id, const std::string& path, bool folder, HWND node_window) {
  for (auto& [record, p] : pending_) {
    if (p.id != connection_id || !p.served) continue;
    Ttcp_sender* sender = record->sender;
    if (sender == nullptr || sender->started()) return false;
    forget_async_select(record->socket);  // the sending thread has the socket from here on
    return folder ? sender->start_folder(path, node_window) : sender->start_file(path, node_window);
  }
  return false;
}

// True means a sender was found and told to close; the record itself is not removed here.
bool Ttcp_server::cancel_send(uint32_t connection_id) {
  Ttcp_sender* sender = sender_of(connection_id);
  if (sender == nullptr) return false;
  sender->close_socket();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Ttcp_windows

Ttcp_windows::Ttcp_windows(HWND owner) : owner_(owner) {}

Ttcp_windows::~Ttcp_windows() { delete_server(); }

bool Ttcp_windows::create_window(const char* class_name) {
  class_name_ = class_name != nullptr ? class_name : "";
  return Handle() != 0;
}

bool Ttcp_windows::start_server(uint32_t port, const std::string& bind_address) {
  // The new listener is built before the old one is destroyed, so a repeated call finds the old
  // port still taken. After a failure server_ still holds an object, one that does not listen.
  server_ = std::make_unique<Ttcp_server>(port, Handle(), owner_, bind_address);
  return server_->listening();
}

void Ttcp_windows::delete_server() { server_.reset(); }

void Ttcp_windows::WndProc(TMessage& msg) {
  // The check on server_ drops notices still queued after delete_server.
  if (msg.Msg == KVM_SOCKET_NOTICE && server_) server_->on_socket_event(msg.WParam, msg.LParam);
  msg.Result = 1;
}

}  // namespace kv
