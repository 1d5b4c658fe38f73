/*
 * Runs the session's connection to the server: opens it, signs in, hands incoming packets to the
 * protocol and tells the owner window of failures. connect() opens the socket, and the connected
 * event then sends the login request, or the attach request when set_redirect() asked for a second
 * connection on the kernel port. state_ carries that choice between the threads, and closing_
 * shuts off events and sending while a connection is taken down. The socket pointer is guarded by
 * lock_, but a socket is destroyed outside it, because its thread may need the lock to finish an
 * event. The packet senders and web address builders draw on the same base data.
 */
#include "client/session/run_net.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/run_base.h"
#include "client/session/directory.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_handlers.h"
#include "client/session/ptl_protocol.h"
#include "client/session/session_messages.h"
#include "framework/commands.h"
#include "framework/notice_packets.h"
#include "framework/profile_packets.h"
#include "framework/tcp_socket.h"
#include "framework/utils.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/crc32.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

Trun_net* g_net = nullptr;

namespace {

// The session whose connection thread is handling an event right now (a connection is never
// deleted on its own thread).
thread_local const Trun_net* t_in_event = nullptr;

// Tells a host name from a dotted address: digits and dots alone give false.
bool has_lower_letter(std::string_view text) {
  for (char c : text) {
    if (c >= 'a' && c <= 'z') return true;
  }
  return false;
}

// The checksum text of a photo file: its CRC-32 as "%lu", empty when there is no photo (a missing
// or empty file).
std::string photo_crc_text(const std::string& path) {
  std::string text;
  file_crc_text(path, text);
  return text;
}


std::string default_local_address() {
  std::string out;
  Tfun_commoncc::get_local_ip(out);
  return out;
}

}  // namespace

Trun_net::Trun_net(HWND owner, Trun_base* base, Tlgc_netsetting_client* netsetting)
    : owner_(owner), base_(base), netsetting_(netsetting) {
  // The parameter hides the method of the same name, hence this->. Dropping the cached address
  // makes the first connect start from the configured host.
  if (Tlgc_netsetting_client* ns = this->netsetting()) ns->clear_cached_address();
}

Trun_net::~Trun_net() {
  // Set first, so that events arriving during the teardown are ignored.
  closing_ = true;
  delete_client();
  std::vector<std::unique_ptr<Ttcp_socket>> old;
  {
    std::lock_guard<std::mutex> l(lock_);
    // The sockets are moved out under the lock and destroyed after it is released: joining a
    // thread that waits for lock_ would never end.
    old.swap(retired_);
  }
  old.clear();
}

// For all three, a member given to this object comes before the global one. Both can be null, so
// callers test the result.
Tptl_protocol* Trun_net::protocol() const { return protocol_ ? protocol_ : g_protocol; }
Trun_base* Trun_net::base() const { return base_ ? base_ : g_run_base; }
Tlgc_netsetting_client* Trun_net::netsetting() const { return netsetting_ ? netsetting_ : g_netsetting; }

bool Trun_net::has_connection() const {
  std::lock_guard<std::mutex> l(lock_);
  return connection_ != nullptr;
}

void Trun_net::create_client() {
  closing_ = false;
  // Declared before the lock guard and therefore destroyed after it: the lock is already free when
  // the old sockets are joined.
  std::vector<std::unique_ptr<Ttcp_socket>> old;
  std::lock_guard<std::mutex> l(lock_);
  // Skipped inside an event of this session, since one of the retired sockets may belong to the
  // running thread.
  if (t_in_event != this) old.swap(retired_);  // deleted when this scope ends, outside no thread of theirs
  if (!connection_) {
    connection_ = std::make_unique<Ttcp_socket>(false);
    connection_->set_event_proc(&Trun_net::on_client_event, this);
  }
}

// Once the pointer is moved out, send() finds no connection and returns 0, while the caller can
// close and join without holding the lock.
std::unique_ptr<Ttcp_socket> Trun_net::take_connection() {
  std::lock_guard<std::mutex> l(lock_);
  return std::move(connection_);
}

void Trun_net::retire(std::unique_ptr<Ttcp_socket> connection) {
  if (!connection) return;
  connection->close();
  if (t_in_event == this) {
    // On the connection's own thread: it cannot wait for itself.
    std::lock_guard<std::mutex> l(lock_);
    // The socket waits here until create_client() runs outside an event or the session is
    // destroyed.
    retired_.push_back(std::move(connection));
    return;
  }
  // The connection thread may be blocked sending to a window of this thread: it gives up, so the
  // join below cannot wait on a thread that waits on us.
  TSendBreak no_waiting;
  connection.reset();  // joins the connection thread
}

void Trun_net::delete_client() {
  host_is_name_ = false;
  retire(take_connection());
}

// Closes the socket but keeps the object. Events and sends stay shut off until create_client()
// clears closing_.
void Trun_net::stop() {
  closing_ = true;
  std::lock_guard<std::mutex> l(lock_);
  if (connection_) connection_->close();
}

void Trun_net::close() {
  closing_ = true;
  delete_client();
  state_ = kNetIdle;
}

// Leaves the socket alone; it only makes the next connect a fresh login to the configured host.
void Trun_net::reset() {
  host_is_name_ = false;
  state_ = kNetIdle;
  if (Tlgc_netsetting_client* ns = netsetting()) ns->clear_cached_address();
}

std::string Trun_net::server_host() const {
  Tlgc_netsetting_client* ns = netsetting();
  if (!ns) return std::string();
  tag_server_addr_info* info = ns->get_server_info();
  // The cached address wins over the configured one, so a name that was resolved once is not
  // looked up again until the cache is cleared.
  std::string host = fixed_text(info->cached_addr, sizeof info->cached_addr);
  if (host.empty()) host = fixed_text(info->serveraddr, 128);
  return host;
}

void Trun_net::connect() {
  // The order matters: stop() silences the old socket, delete_client() takes it away, and
  // create_client() opens the gate again for the new one.
  stop();
  delete_client();
  create_client();
  Tlgc_netsetting_client* ns = netsetting();
  Trun_base* b = base();
  if (!ns || !b) return;
  tag_server_addr_info* info = ns->get_server_info();
  std::string host = server_host();
  // Must come after delete_client(), which sets this flag to false.
  host_is_name_ = has_lower_letter(host);
  uint32_t port = static_cast<uint32_t>(info->serverport);
  if (state_ == kNetRedirect) {
    // Changed before the open, because the connected event may come at once on the other thread
    // and reads the state to choose between login and attach. The host stays the same; only the
    // port differs.
    state_ = kNetKernel;
    port = b->kernelport;
  }
  std::string bind = fixed_text(info->bind_ip, sizeof info->bind_ip);
  bool opened = false;
  {
    std::lock_guard<std::mutex> l(lock_);
    // The pointer is tested again because another thread may have taken the connection since
    // create_client().
    opened = connection_ && connection_->open(bind, 0, host, port);
  }
  // No local port could be bound: the connection thread never runs, so the failure is told here.
  if (!opened) {
    log_error("session: the connection to %s:%u cannot be opened", host.c_str(), port);
    state_ = kNetIdle;
    PostMessage(owner_, KVM_CONNECT_FAILED, 0, 0);
  }
}

void Trun_net::set_redirect() {
  // Set before connect(), which reads it to pick the kernel port. In this state on_event also
  // reports no error or close to the window.
  state_ = kNetRedirect;
  connect();
}

void Trun_net::set_account(std::string_view account) {
  std::lock_guard<std::mutex> l(lock_);
  // Keeps at most 127 bytes: an account of 130 loses its last 3.
  account_.assign(account.substr(0, 127));
}

std::string Trun_net::account() const {
  std::lock_guard<std::mutex> l(lock_);
  return account_;
}

uint32_t Trun_net::get_local_port() const {
  std::lock_guard<std::mutex> l(lock_);
  return connection_ ? connection_->last_local_port() : 0;
}

uint32_t Trun_net::get_server_endpoint(std::string& host) const {
  std::lock_guard<std::mutex> l(lock_);
  // Without a connection the result is 0 and `host` keeps its old value.
  if (!connection_) return 0;
  host = connection_->get_host();
  return connection_->get_port();
}

uint32_t Trun_net::send(const void* packet, uint32_t length) {
  if (closing_ || state_ == kNetIdle || !packet || length == 0) return 0;
  // The lock keeps the connection alive during the send; the connection itself sends one packet
  // whole before the next.
  std::lock_guard<std::mutex> l(lock_);
  if (!connection_) return 0;
  int n = connection_->send_bytes(packet, length);
  // Socket errors become 0 too, so a caller cannot tell a refused send from a failed one.
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

std::u16string Trun_net::make_web_url(std::u16string_view script) const {
  Trun_base* b = base();
  std::u16string host = codepage_to_utf16(server_host(), kCodePageAnsi);
  // Without a base the port is 0. The digits are plain ASCII, so widening them byte by byte below
  // is exact.
  std::string port = std::to_string(b ? b->webport : 0);
  std::u16string out = u"http://" + host + u":" + std::u16string(port.begin(), port.end()) + u"/";
  out.append(script);
  return out;
}

std::u16string Trun_net::make_download_url(std::u16string_view first, std::u16string_view second) const {
  Trun_base* b = base();
  std::u16string out = make_web_url(u"data/fun_data_download.php");
  std::string uid = std::to_string(b ? b->my_uid : 0);
  std::u16string web_password;
  if (b) b->get_web_password(nullptr, &web_password);
  out += u"?userid=" + std::u16string(uid.begin(), uid.end()) + u"&userpw=" + web_password + u"&filename=";
  // The two parts follow each other with nothing between them: "a/" and "b.txt" give "a/b.txt".
  out.append(first);
  out.append(second);
  return out;
}

// The small requests of every sender (packet_sender.h), built here beside the connection they
// mostly go out on: each goes through the sender's own send().

uint32_t Tpacket_sender::send_own_photo_crc() {
  Trun_base* b = base();
  if (!b) return 0;
  uint8_t p[kPhotoCrcSize];
  // An empty checksum text tells the receiver that there is no photo, so the packet goes out in
  // that case too.
  write_photo_crc(p, kCmdPhotoCrcUpdate, {b->my_uid, photo_crc_text(b->get_photo_path(b->my_uid, false))});
  return send(p, sizeof p);
}

uint32_t Tpacket_sender::send_photo_check(uint32_t uid) {
  Trun_base* b = base();
  if (!b || uid == 0) return 0;
  uint8_t p[kPhotoCrcSize];
  // Same layout as the own photo's packet; the command and the user id differ, and the checksum is
  // that of the local copy of this user's photo.
  write_photo_crc(p, kCmdPhotoCheck, {uid, photo_crc_text(b->get_photo_path(uid, false))});
  return send(p, sizeof p);
}

uint32_t Tpacket_sender::send_edisk_notice(std::string_view path, uint32_t size, uint16_t change) {
  Trun_base* b = base();
  if (!b) return 0;
  uint8_t p[kDiskFileNoticeSize];
  write_disk_file_notice(p, {b->my_uid, change, std::string(path), size});
  return send(p, sizeof p);
}

uint32_t Tpacket_sender::send_edisk_notice_to(uint32_t target, std::string_view path, uint32_t size, uint16_t change) {
  Trun_base* b = base();
  if (!b) return 0;
  uint8_t p[kDiskShareNoticeSize];
  // The receiver's id comes first, then the own id as the sender.
  write_disk_share_notice(p, {target, b->my_uid, change, std::string(path), size});
  return send(p, sizeof p);
}

uint32_t Tpacket_sender::send_edisk_rename_notice(uint32_t target, std::string_view old_path, std::string_view new_path,
                                                  uint16_t area, bool folder) {
  Trun_base* b = base();
  if (!b) return 0;
  uint8_t p[kDiskRenameNoticeSize];
  write_disk_rename_notice(p, {target, b->my_uid, area, std::string(old_path), std::string(new_path), folder});
  return send(p, sizeof p);
}

uint32_t Tpacket_sender::send_file_notice(uint32_t first_id, uint32_t second_id, std::string_view text, uint16_t kind) {
  Trun_base* b = base();
  // A first id of 0 is refused, while a second id of 0 is passed on.
  if (!b || first_id == 0) return 0;
  const std::vector<uint8_t> p =
      write_file_notice({first_id, second_id, kind, b->my_uid, local_time_text(), std::string(text), 0, 0});
  if (p.empty()) return 0;  // a transfer name longer than the request holds is not sent cut
  return send(p.data(), static_cast<uint32_t>(p.size()));
}

// Needs an open connection, since the local port is read from the socket. account() and
// get_local_port() each take lock_, which is not recursive, so the caller must not hold it.
void Trun_net::send_login() {
  Trun_base* b = base();
  Tptl_protocol* proto = protocol();
  if (!b || !proto) return;
  std::string address = local_address_text ? local_address_text() : default_local_address();
  send_login_request(proto, account(), b->password_digest, address, get_local_port());
}

void Trun_net::send_attach() {
  Trun_base* b = base();
  if (!b) return;
  // The own user's first department, from the user list when the protocol has one (0 otherwise).
  uint32_t dept = 0;
  // The hook, when set, replaces the directory lookup entirely, even if it returns 0.
  if (first_dept_of) {
    dept = first_dept_of(b->my_uid);
  } else if (Tptl_protocol* p = protocol(); p && p->directory()) {
    dept = p->directory()->users.first_dept_of_user(b->my_uid);
  }
  Tput_protocol p(kCmdAttach, 192);
  p.put_u32(b->my_uid);
  p.put_u32(dept);
  p.put_u16(1);
  // The client text carries the password digest that the login used: the kernel's proof of the
  // attach. It is a secret like the password.
  p.put_string(b->password_digest);
  p.put_u16(5);
  p.put_string(account());
  p.put_u16(static_cast<uint16_t>(b->login_status));
  // A packet that could not be filled completely is not sent at all.
  if (!p.failed()) {
    p.finish();
    send(p.data(), p.length());
  }
  // Wiped whether or not it was sent, and over the full capacity, so no part of the digest stays
  // in the buffer.
  std::memset(p.data(), 0, p.capacity());
}

void Trun_net::on_client_event(uint32_t event, const void* data, uint32_t length, void* context) {
  if (auto* self = static_cast<Trun_net*>(context)) self->on_event(event, data, length);
}

void Trun_net::on_event(uint32_t event, const void* data, uint32_t length) {
  if (closing_) return;
  // The previous mark is put back at the end, so an event nested in another leaves the outer one's
  // mark intact.
  const Trun_net* outer = t_in_event;
  // Set before any handler runs: a packet handler that reconnects then makes retire() put the
  // socket aside, where a join would wait for its own thread.
  t_in_event = this;
  switch (event) {
    case kTcpConnected:
      if (state_ == kNetIdle) {
        // Changed before send_login(), because send() refuses everything while the state is idle.
        state_ = kNetLogin;
        if (host_is_name_) {
          std::string resolved;
          {
            std::lock_guard<std::mutex> l(lock_);
            // Copied under the lock, which is released before the settings are called and before
            // send_login() takes it again.
            resolved = resolved_;
          }
          if (Tlgc_netsetting_client* ns = netsetting(); ns && !resolved.empty()) {
            // Done only after a successful connect, so an address that never answered is not kept.
            // The next connect then finds digits and dots, and host_is_name_ stays false.
            ns->set_cached_address(resolved.c_str(), 0);
          }
        }
        send_login();
      } else if (state_ == kNetKernel) {
        send_attach();
      }
      break;
    case kTcpError:
      if (state_ != kNetRedirect) {
        state_ = kNetIdle;
        // Posted, not sent, so the connection thread does not wait for the window's thread.
        PostMessage(owner_, KVM_CONNECT_FAILED, 0, 0);
      }
      break;
    case kTcpClosed:
    case kTcpFurtherFailure:
      if (state_ != kNetRedirect) {
        state_ = kNetIdle;
        // The message number is the event code plus 1024, so the window can tell the two cases
        // apart; changing the event codes would change the messages.
        PostMessage(owner_, event + 1024, 0, 0);
      }
      break;
    case kTcpPacket:
      on_data(static_cast<const uint8_t*>(data), length);
      break;
    case kTcpResolved:
      // Not acted upon; the dotted text is what a host name is cached as once connected.
      if (data) {
        std::lock_guard<std::mutex> l(lock_);
        // Reads at most 63 bytes, so text without an end mark is not read further.
        resolved_.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), 63));
      }
      break;
    default:
      break;
  }
  t_in_event = outer;
}

void Trun_net::on_data(const uint8_t* packet, uint32_t length) {
  // The state goes along so that the protocol knows in which phase the packet came. Without a
  // protocol the packet is dropped.
  if (Tptl_protocol* p = protocol()) p->dispatch_command(packet, length, state_.load());
}

int list_local_ipv4(ipv4_callback callback, void* context) { return list_local_ipv4_default(callback, context); }

uint32_t first_bindable_port(bool udp, uint32_t start, std::string_view local_address) {
  // A start of 65535 or more comes back unchanged and untested; a search that finds nothing gives
  // 65535.
  if (start >= 65535) return start;
  int port = find_free_port(udp, static_cast<int>(start), local_address);
  return port < 0 ? 65535u : static_cast<uint32_t>(port);
}

// Both ends are included, and a reversed range gives `low`. For 5000 to 5009 the span is 10, so a
// value of 123 gives 5003.
uint32_t random_port_in_range(uint32_t low, uint32_t high) {
  if (high < low) return low;
  // Counted in 64 bits: the full range from 0 to 4294967295 would wrap to a span of 0 in 32 bits,
  // and the remainder below would divide by zero.
  uint64_t span = uint64_t(high) + 1 - low;
  uint64_t v = static_cast<uint64_t>(std::rand()) + get_tick_count();
  return low + static_cast<uint32_t>(v % span);
}

}  // namespace kv
