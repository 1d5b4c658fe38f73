/*
 * Fetches list blobs, one connection per download, and assembles each in memory. push numbers an
 * item, queues it and calls start; from there the socket's callbacks drive on_event, which sends
 * the opening request, and on_reply, which takes the size, fills the blob and keeps the piece
 * requests moving. The outcome goes to the owner window as a message, while the item stays queued
 * until it is removed. Destroying an item runs stop, which ends the connection before the members
 * its callbacks use are gone.
 */
#include "client/session/work_queue.h"

#include <algorithm>
#include <cstring>

#include "client/foundation/netsetting.h"
#include "client/foundation/run_base.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "framework/tcp_socket.h"
#include "platform/log.h"

namespace kv {

namespace {

constexpr uint32_t kOpenList = 1500;
constexpr uint32_t kListSize = 1501;
constexpr uint32_t kAskPiece = 1502;
constexpr uint32_t kPiece = 1503;
constexpr uint32_t kPresenceKind = 9;

// Sequence numbers of downloads, never given twice in a process.
std::atomic<uint32_t> g_next_sequence{1};

}  // namespace

// ---- Tmem_download ----

Tmem_download::Tmem_download(HWND owner_window, uint32_t list_kind, const char* text)
    : owner(owner_window), kind(list_kind) {
  // The length is bounded before the copy, so a 300-byte text is cut to its first 255 bytes; a
  // null text leaves the argument empty.
  if (text) argument.assign(text, strnlen(text, 255));
}

// Each progress value is loaded on its own, so a copy taken while the connection thread works can
// pair an older finished with a newer received. The copy's data stays empty, so blob() on it gives
// null.
Tmem_download::Tmem_download(const Tmem_download& other)
    : owner(other.owner),
      sequence(other.sequence),
      value(other.value),
      kind(other.kind),
      argument(other.argument),
      finished(other.finished.load()),
      connected(other.connected.load()),
      complete(other.complete.load()),
      lost(other.lost.load()),
      total(other.total.load()),
      received(other.received.load()) {}

Tmem_download::~Tmem_download() { stop(); }

void Tmem_download::stop() {
  // The connection goes first: its thread may still be inside on_event.
  std::unique_ptr<Ttcp_socket> c = std::move(connection_);
  if (!c) return;
  c->close();
  TSendBreak no_waiting;  // the join never waits on a thread that waits on this one
  c.reset();
  // Cleared after the join, because until then a callback on the connection thread may still load
  // this pointer to send.
  socket_ = nullptr;
}

uint32_t Tmem_download::port_of_kind(uint32_t list_kind, const tag_download_endpoint& endpoint) {
  return list_kind == kPresenceKind ? endpoint.kernel_port : endpoint.login_port;
}

void Tmem_download::start(uint32_t value_to_send, const tag_download_endpoint& endpoint) {
  // The old connection thread has to be joined before the resets below, since its callbacks write
  // the same fields.
  stop();
  data.clear();
  finished = 0;
  connected = 0;
  complete = 0;
  lost = 0;
  reported_ = 0;
  sized_ = false;
  asked_ = 0;
  total = 0;
  received = 0;
  value = value_to_send;
  connection_ = std::make_unique<Ttcp_socket>(true);
  connection_->set_event_proc(&Tmem_download::on_client_event, this);
  // Set before open, since the connected event can reach send_open on the connection's thread
  // before open returns; with a null pointer there the download would fail at once.
  socket_ = connection_.get();
  uint32_t port = port_of_kind(kind, endpoint);
  // An empty host or port 0 skips open. The failure is posted like a later one, so push can return
  // an item that is already finished.
  if (endpoint.host.empty() || port == 0 || !connection_->open(endpoint.bind, 0, endpoint.host, port)) {
    log_error("list download of kind %u: no host or port to connect to", kind);
    fail(true);
  }
}

void Tmem_download::on_client_event(uint32_t event, const void* data, uint32_t length, void* context) {
  if (context) static_cast<Tmem_download*>(context)->on_event(event, data, length);
}

void Tmem_download::on_event(uint32_t event, const void* packet, uint32_t length) {
  switch (event) {
    case kTcpConnected:
      connected = 1;
      if (!send_open()) fail(true);
      break;
    case kTcpError:
    case kTcpClosed:
    case kTcpFurtherFailure:
    case kTcpResolveFailed:
      connected = 0;
      // A connection that ends before the blob is whole is reported, so that whoever waits for
      // the list does not wait forever.
      if (!finished) fail(true);
      break;
    case kTcpPacket:
      on_reply(static_cast<const uint8_t*>(packet), length);
      break;
    default:
      break;
  }
}

bool Tmem_download::send_open() {
  Ttcp_socket* conn = socket_.load();
  if (!conn && !sender) return false;
  Tput_protocol p(kOpenList, 12 + 4 + 2 + 256 + 4);
  p.put_u32(value);
  p.put_u16(static_cast<uint16_t>(kind));
  p.put_string(argument);
  if (p.failed()) return false;
  p.finish();
  if (sender) return sender(p.data(), p.length());
  return conn->send_bytes(p.data(), p.length()) > 0;
}

// A blob of 10000 bytes gives requests at offsets 0, 4096 and 8192. The last one raises asked_ to
// 10000, not 12288, so a further call sends nothing and returns true. The length field stays 4096
// even when only 1808 bytes are left.
bool Tmem_download::request_piece() {
  Ttcp_socket* conn = socket_.load();
  if (!conn && !sender) return false;
  const uint64_t at = asked_;
  if (at >= total) return true;
  Tput_protocol p(kAskPiece, 32);
  asked_ = std::min<uint64_t>(at + kListPiece, total);
  p.put_u32(static_cast<uint32_t>(at & 0xFFFFFFFFu));
  p.put_u32(static_cast<uint32_t>(at >> 32));
  p.put_u16(kListPiece);
  p.finish();
  if (sender) return sender(p.data(), p.length());
  return conn->send_bytes(p.data(), p.length()) > 0;
}

void Tmem_download::post_completion(bool done) {
  // The exchange lets only the first caller of a start through, so a failed send followed by the
  // close event still posts one message.
  if (reported_.exchange(1)) return;
  if (done) {
    KVM_WORK_DONE.post(owner, sequence, kind);
  } else {
    KVM_WORK_FAILED.post(owner, sequence, kind);
  }
}

// The flags are set before the message is posted, so its handler already sees finished and lost.
// From then on on_reply drops further packets.
void Tmem_download::fail(bool connection_lost) {
  finished = 1;
  if (connection_lost) lost = 1;
  post_completion(false);
}

void Tmem_download::on_reply(const uint8_t* packet, uint32_t length) {
  if (finished) return;  // a piece after the end is ignored
  Tget_protocol in(packet, length);
  if (in.failed()) return;
  if (in.command == kListSize) {
    if (sized_) {
      // One size per start: a second one would resize the blob under the pieces already in it.
      log_error("list of kind %u: a second size reply; the download is broken", kind);
      fail(true);
      return;
    }
    sized_ = true;
    uint16_t status = 1;
    uint32_t size = 0;
    in.get_u16(status);
    in.get_u32(size);
    if (in.failed() || status != 0 || size == 0 || size > kMaxListBlob) {
      if (size > kMaxListBlob) log_error("list of kind %u announces %u bytes; refused", kind, size);
      fail(false);
      return;
    }
    total = size;
    data.assign(size, 0);
    // Opens the window: 10000 bytes take 3 requests, while 1 MiB stops at 16 with asked_ at 65536.
    // Each accepted piece then asks for at most one more, which keeps the window from growing.
    for (uint32_t i = 0; i < kPiecesInFlight && asked_ < size; ++i) {
      if (!request_piece()) {
        fail(true);
        return;
      }
    }
    return;
  }
  if (in.command == kPiece) {
    uint32_t off_low = 0, off_high = 0;
    uint16_t piece = 0;
    const uint8_t* bytes = nullptr;
    in.get_u32(off_low);
    in.get_u32(off_high);
    in.get_u16(piece);
    in.get_view(bytes, piece);
    const uint64_t offset = (static_cast<uint64_t>(off_high) << 32) | off_low;
    // The check below tests have > size before it subtracts, as size - have would otherwise wrap.
    // The offset test also catches a short piece in the middle: after 100 bytes instead of 4096,
    // the next piece, asked for at 4096, does not match have = 100.
    const uint64_t have = received, size = total;
    // Only a whole piece, after the size, at the offset asked for and within what is missing, is
    // copied; anything else breaks the blob.
    if (in.failed() || !sized_ || size == 0 || data.size() != size || have > size || offset != have || piece == 0 ||
        piece > size - have) {
      log_error("list of kind %u: bad piece of %u bytes at offset %llu (%llu of %llu received)", kind, piece,
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(have),
                static_cast<unsigned long long>(size));
      fail(true);
      return;
    }
    std::memcpy(data.data() + have, bytes, piece);
    received = have + piece;
    if (received == size) {
      // Set before finished, so a thread that sees finished at 1 after a whole blob also sees
      // complete at 1.
      complete = 1;
      finished = 1;
      post_completion(true);
      return;
    }
    if (!request_piece()) fail(true);
  }
}

// ---- Tmem_socket_work_queue ----

Tmem_socket_work_queue::Tmem_socket_work_queue(Tptl_protocol* protocol) : protocol_(protocol) {}

Tmem_socket_work_queue::~Tmem_socket_work_queue() {
  std::vector<std::unique_ptr<Tmem_download>> old;
  {
    std::lock_guard<std::mutex> l(lock_);
    // Moved out under the lock and destroyed after it, so the joins do not hold up another thread
    // that calls into the queue.
    old.swap(items_);
  }
  old.clear();  // each item ends its connection
}

// The protocol given at construction comes before the global one, and globals stand in for what is
// null. Without a settings object the host stays empty, which makes start report a failure.
tag_download_endpoint Tmem_socket_work_queue::endpoint() const {
  if (endpoint_source) return endpoint_source();
  tag_download_endpoint e;
  Tptl_protocol* p = protocol_ ? protocol_ : g_protocol;
  Trun_net* net = p ? p->net() : g_net;
  Trun_base* base = p ? p->base() : g_run_base;
  Tlgc_netsetting_client* ns = net ? net->netsetting() : g_netsetting;
  if (ns) {
    tag_server_addr_info* info = ns->get_server_info();
    e.bind = fixed_text(info->bind_ip, sizeof info->bind_ip);
    e.host = fixed_text(info->cached_addr, sizeof info->cached_addr);
    if (e.host.empty()) e.host = fixed_text(info->serveraddr, sizeof info->serveraddr);
    e.login_port = info->serverport > 0 ? static_cast<uint32_t>(info->serverport) : 0;
  }
  if (base) e.kernel_port = base->kernelport;
  return e;
}

Tmem_download* Tmem_socket_work_queue::push(uint32_t value, HWND owner, uint32_t kind, const char* argument) {
  auto item = std::make_unique<Tmem_download>(owner, kind, argument);
  item->sequence = g_next_sequence.fetch_add(1);
  // 4294967295 is followed by 0, which find and remove_item take to mean no download, so 0 is
  // skipped.
  if (item->sequence == 0) item->sequence = g_next_sequence.fetch_add(1);  // after a wrap
  Tmem_download* raw = item.get();
  {
    // Appended before it starts, so that a completion can never name an item not yet queued.
    std::lock_guard<std::mutex> l(lock_);
    items_.push_back(std::move(item));
  }
  // Called without the lock, so neither the endpoint_source hook nor the connecting blocks other
  // users of the queue.
  raw->start(value, endpoint());
  return raw;
}

bool Tmem_socket_work_queue::remove_item(uint32_t sequence) {
  if (sequence == 0) return false;
  std::unique_ptr<Tmem_download> gone;
  {
    std::lock_guard<std::mutex> l(lock_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if ((*it)->sequence == sequence) {
        gone = std::move(*it);
        items_.erase(it);
        break;
      }
    }
  }
  return gone != nullptr;  // deleted outside the lock (its connection thread is joined)
}

// Only the kind is compared, not the finished flag, so a download still running is stopped and
// deleted too. With kinds 8, 10, 8 queued, a call for 8 takes the first and leaves the last.
bool Tmem_socket_work_queue::remove_finished(uint32_t kind) {
  std::unique_ptr<Tmem_download> gone;
  {
    std::lock_guard<std::mutex> l(lock_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if ((*it)->kind == kind) {
        gone = std::move(*it);
        items_.erase(it);
        break;
      }
    }
  }
  return gone != nullptr;
}

Tmem_download* Tmem_socket_work_queue::find(uint32_t sequence) const {
  if (sequence == 0) return nullptr;
  std::lock_guard<std::mutex> l(lock_);
  for (const auto& i : items_) {
    if (i->sequence == sequence) return i.get();
  }
  return nullptr;
}

// The lock keeps items from being removed during the copy, but their connection threads can still
// advance the progress meanwhile.
std::vector<Tmem_download> Tmem_socket_work_queue::items() const {
  std::lock_guard<std::mutex> l(lock_);
  std::vector<Tmem_download> out;
  out.reserve(items_.size());
  for (const auto& i : items_) out.push_back(*i);
  return out;
}

size_t Tmem_socket_work_queue::count() const {
  std::lock_guard<std::mutex> l(lock_);
  return items_.size();
}

}  // namespace kv
