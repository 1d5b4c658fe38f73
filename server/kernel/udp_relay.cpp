/*
 * Receives peer-to-peer datagrams on one UDP port, rebuilds packets from them, and either carries
 * a request to the target's sessions or forwards a probe between two registered endpoints. A
 * packet goes from recv_loop through on_datagram and udp_recv_proc to on_p2p_datagram, all on the
 * receiver thread, so a slow step there holds back the next datagram. An endpoint is tested
 * against the current user list at each use, not just when it is stored. The port is bound in the
 * constructor, the thread runs only after start(), and it must end before the endpoint table is
 * destroyed.
 */
#include "server/kernel/udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/command_rows.h"
#include "framework/packet.h"
#include "framework/relay_packets.h"
#include "platform/log.h"
#include "server/kernel/kernel.h"
#include "server/kernel/kernel_links.h"
#include "server/kernel/worker.h"

namespace kv {

namespace {

// Accepts dotted decimal only; host names, IPv6 text and an empty string give false and leave out
// untouched. The value stays in network order, which is fine for a map key as long as both
// register_endpoint and endpoint_live build theirs here.
bool parse_ipv4(const std::string& text, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = a.s_addr;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tudp_socket

Tudp_socket::Tudp_socket(const std::string& address, int port, Tudp_recv_proc proc, void* context)
    : proc_(proc), context_(context), buffer_(new uint8_t[kBufferSize]()) {
  // The result is not lost: a failed bind leaves fd_ at -1, which bound() reports and start()
  // checks.
  bind_port(address, port);
}

// The thread must be joined before the close, or it could poll a descriptor number that the
// process has since given to something else.
Tudp_socket::~Tudp_socket() {
  stop();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Tudp_socket::bind_port(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    log_error("udp: address %s is not an IPv4 address", address.c_str());
    return false;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_syscall_error("socket", errno, "peer-to-peer UDP port");
    return false;
  }
  // One socket serves all attempts, since a failed bind leaves it unbound. The second condition
  // keeps the port in 16 bits: from 65500 there are 36 attempts, up to 65535, not 100.
  for (int attempt = 0; attempt < kBindAttempts && port + attempt <= 65535; ++attempt) {
    a.sin_port = htons(static_cast<uint16_t>(port + attempt));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      fd_ = fd;
      port_ = port + attempt;
      int size = 16384;
      // A refused buffer size is only logged; the socket is bound and usable with the system's
      // default.
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        log_syscall_error("setsockopt", errno, "SO_RCVBUF of the UDP port");
      }
      return true;
    }
    log_syscall_error("bind", errno, "UDP port " + std::to_string(port + attempt));
  }
  ::close(fd);
  return false;
}

// The loop looks at quit_ between polls, so the join waits for at most one 100 ms slice plus the
// packet being handled.
void Tudp_socket::stop() {
  quit_ = true;
  request_stop();
  join();
}

void Tudp_socket::recv_loop() {
  std::vector<uint8_t> datagram(kDatagramSize);
  while (!quit_ && fd_ >= 0) {
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, kPollSliceMs);
    // An interrupted poll is just tried again; any other error ends the thread, while fd_ stays
    // open until the destructor.
    if (ready < 0 && errno != EINTR) {
      log_syscall_error("poll", errno, "UDP port");
      break;
    }
    if (ready <= 0) continue;
    sockaddr_in from{};
    // Set anew on each round because recvfrom overwrites it with the length it stored.
    socklen_t from_length = sizeof from;
    // MSG_TRUNC gives the datagram's real size: a datagram above 8192 bytes is dropped whole.
    ssize_t got = ::recvfrom(fd_, datagram.data(), datagram.size(), MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
    // Zero is an empty datagram, which UDP allows, and not an end of stream as it would be on TCP.
    if (got <= 0) {
      if (got < 0 && errno != EINTR && errno != EAGAIN) log_syscall_error("recvfrom", errno, "UDP port");
      continue;
    }
    if (static_cast<size_t>(got) > datagram.size()) continue;
    char source[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    on_datagram(source, ntohs(from.sin_port), datagram.data(), static_cast<uint32_t>(got));
  }
}

// lock_ is held during the callback, so the callback must not feed this socket's on_datagram
// again. It may call send_to, which takes no lock. A datagram that is exactly one packet is handed
// on straight from data and leaves any bytes held in the buffer as they are.
void Tudp_socket::on_datagram(const char* source, uint16_t port, const uint8_t* data, uint32_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  if (length >= kPacketHeadSize && packet_length(data) == length && packet_marker_ok(data)) {
    if (proc_) proc_(source, port, data, length, context_);
    return;
  }
  // fill_ never exceeds kBufferSize, so the subtraction cannot wrap. With 30000 bytes held, 2768
  // are free: a piece of 4000 discards the 30000 and starts again at the front.
  if (length > kBufferSize - fill_) fill_ = 0;  // the buffer would overflow: what it held is dropped
  std::memcpy(buffer_.get() + fill_, data, length);
  fill_ += length;
  std::vector<uint8_t> packet;
  while (fill_ >= kPacketHeadSize) {
    const uint32_t declared = packet_length(buffer_.get());
    // The lower bound also keeps the loop finite: a declared length of 0 would take nothing off
    // fill_. A length above the buffer could never be completed.
    if (!packet_marker_ok(buffer_.get()) || declared < kPacketHeadSize || declared > kBufferSize) {
      fill_ = 0;  // the front does not begin a packet: the held bytes are dropped
      break;
    }
    if (declared > fill_) break;  // waits for the rest
    // The packet is copied out first because the move overwrites the front of the buffer. With 500
    // bytes held and 300 declared, 200 move to the front and the loop looks at them as the next
    // packet.
    packet.assign(buffer_.get(), buffer_.get() + declared);
    std::memmove(buffer_.get(), buffer_.get() + declared, fill_ - declared);
    fill_ -= declared;
    if (proc_) proc_(source, port, packet.data(), declared, context_);
  }
  if (fill_ == 0) std::memset(buffer_.get(), 0, kBufferSize);
}

// Sends from the bound socket, so the client sees its answers come from the port it wrote to. An
// unbound socket, a null or non-IPv4 address and a zero length give -1 without a log line; only a
// failed sendto is logged.
int Tudp_socket::send_to(const char* address, uint16_t port, const void* data, uint32_t length) {
  if (fd_ < 0 || length < 1 || !address) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, address, &to.sin_addr) != 1) return -1;
  ssize_t sent = ::sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (sent < 0) log_syscall_error("sendto", errno, std::string(address) + ":" + std::to_string(port));
  return static_cast<int>(sent);
}

// ---------------------------------------------------------------------------------------------
// Tfun_p2p_relay

Tfun_p2p_relay::Tfun_p2p_relay(Tsvr_main& main, const std::string& address, int port)
    : main_(main), socket_(std::make_unique<Tudp_socket>(address, port, &Tfun_p2p_relay::udp_recv_proc, this)) {}

// socket_ is declared before the endpoint table and so destroyed after it. Without this stop the
// receiver thread could still be using the table and its mutex when they are gone.
Tfun_p2p_relay::~Tfun_p2p_relay() { stop(); }

// The callback gets this relay as context, so the thread may start only once the constructor is
// through; that is why binding and starting are separate steps.
bool Tfun_p2p_relay::start() {
  if (!socket_->bound()) return false;
  socket_->start();
  return true;
}

void Tfun_p2p_relay::stop() { socket_->stop(); }

void Tfun_p2p_relay::udp_recv_proc(const char* source, uint16_t port, const uint8_t* packet, uint32_t length,
                                   void* context) {
  if (context) static_cast<Tfun_p2p_relay*>(context)->on_p2p_datagram(source, port, packet, length);
}

// Expects a whole packet with a checked head, as on_datagram delivers it. A probe goes to the to_
// address it names, a reply to its from_ address, and both ends must be live endpoints.
void Tfun_p2p_relay::on_p2p_datagram(const char* source, uint16_t port, const uint8_t* packet, uint32_t length) {
  const uint32_t command = packet_command(packet);
  switch (command) {
    case kCmdP2pHello: {
      tag_p2p_hello_fields hello;
      if (!read_p2p_hello(packet, length, hello)) return drop(command, kDropShort, source);
      relay_p2p_request(source, port, packet, length, hello);
      return;
    }
    case kCmdP2pProbe:
    case kCmdP2pProbeReply: {
      tag_p2p_forward_fields forward;
      if (!read_p2p_forward(packet, length, forward)) return drop(command, kDropShort, source);
      // The receiving side of an offer reaches the relay first with a 2004 (it sent no 2001): its
      // source becomes the endpoint of the receiver it names when that user is attached from there.
      if (command == kCmdP2pProbe) {
        const std::string from(source);
        // Registers only when the source is not live yet, so an endpoint in use keeps the user it
        // was proven for, whatever receiver a later probe names.
        if (!endpoint_live(from, port) && user_attached_from(forward.receiver, from)) {
          register_endpoint(from, port, forward.receiver, from);
        }
      }
      if (!endpoint_live(source, port)) return drop(command, kDropP2pSource, source);
      // The packet is read-only here, so the source is stamped into a copy. Only a probe is
      // stamped, with the address and port seen on the socket; a reply travels unchanged.
      std::vector<uint8_t> out(packet, packet + length);
      std::string to;
      uint16_t to_port = 0;
      if (command == kCmdP2pProbe) {
        to = forward.to_address;
        to_port = forward.to_port;
        stamp_p2p_forward_source(out.data(), out.size(), source, port);
      } else {
        to = forward.from_address;
        to_port = forward.from_port;
      }
      if (!endpoint_live(to, to_port)) return drop(command, kDropP2pTarget, source);
      // Only a send the system accepted counts; a failed one is in neither forwarded() nor
      // dropped().
      if (socket_->send_to(to.c_str(), to_port, out.data(), length) > 0) ++forwarded_;
      return;
    }
    default:  // not a relay datagram: counted, but not as a refusal of dropped()
      if (Tfun_worker* w = main_.worker()) w->drops().drop(command, kDropUnknownCommand, source);
      return;
  }
}

// dropped_ rises even when there is no worker to keep the count by reason.
void Tfun_p2p_relay::drop(uint32_t command, const char* reason, const char* source) {
  ++dropped_;
  if (Tfun_worker* w = main_.worker()) w->drops().drop(command, reason, source);
}

void Tfun_p2p_relay::relay_p2p_request(const char* source, uint16_t port, const uint8_t* packet, uint32_t length,
                                       const tag_p2p_hello_fields& hello) {
  const uint32_t sender = hello.sender;
  const uint32_t target = hello.receiver;
  const std::string from(source);
  // The sender must be attached from the address the datagram came from: only then is it echoed
  // (so that the kernel reflects nothing to an address whose user did not ask), does its endpoint
  // count, and is its request carried to the target. The endpoint is the datagram's source, never
  // an address written in the packet: the own address a loopback client reports is passed on to
  // the target in its 2002 for what it is worth, but nothing is forwarded to it.
  if (!user_attached_from(sender, from)) return drop(kCmdP2pHello, kDropP2pSender, source);
  socket_->send_to(source, port, packet, length);  // echo: the client learns its public address
  register_endpoint(from, port, sender, from);
  const std::string public_address = (from == "127.0.0.1" && !hello.own_address.empty()) ? hello.own_address : from;

  Tlst_userlist* list = main_.userlist();
  // Without a user list the echo and the registration above still stand; only the carrying to the
  // target is left out.
  if (!list) return;
  // The refusal goes to the sender's sessions alone; the target hears nothing of the request.
  if (is_outside_ip_filter(target)) {
    tag_p2p_refusal_fields refusal;
    refusal.sender = sender;
    refusal.receiver = target;
    if (Tlst_filefilter* filter = main_.filefilter())
      refusal.text = filter->message().substr(0, filter->message_length());
    const std::vector<uint8_t> out = write_p2p_refusal(refusal);
    list->send_to_user(sender, out.data(), static_cast<uint32_t>(out.size()));
    return;
  }
  tag_p2p_address_fields relay;
  relay.sender = sender;
  relay.receiver = target;
  relay.key = hello.key;
  relay.folder = hello.folder;
  relay.sender_seen = public_address;
  relay.seen_port = port;
  relay.sender_own = hello.own_address;
  relay.lane_port = hello.own_port;
  relay.name = hello.name;
  relay.size = hello.size;
  Tsend_targets targets;
  // The target's address and its sessions are read under the list's lock, but the packet is sent
  // after it is released. The user pointer is not kept beyond the lambda. An unknown target leaves
  // targets empty, so nothing is sent.
  list->with_user(target, [&](tag_user_record* user) {
    if (!user) return;
    relay.receiver_seen = first_desktop_address(main_, user);
    list->collect_sessions(user, false, targets);
  });
  uint8_t out[kP2pAddressSize];
  write_p2p_address(out, relay);
  list->send_to_targets(targets, out, kP2pAddressSize);
}

// True only when the filter is switched on and the user's last recorded login address does not
// match it. A missing component, a failed query or a user without a login row gives false, and the
// request goes on.
bool Tfun_p2p_relay::is_outside_ip_filter(uint32_t uid) {
  Tsvr_config* cfg = main_.config();
  Tfun_worker* worker = main_.worker();
  Tlst_filefilter* filter = main_.filefilter();
  if (!cfg || !cfg->file_settings().ipfilter || !worker || !filter) return false;
  std::string address;
  if (!db_last_login_ip(worker->db(), uid, address)) return false;
  return !filter->is_filtered_ip(address);
}

bool Tfun_p2p_relay::user_attached_from(uint32_t uid, const std::string& address) {
  Tlst_userlist* list = main_.userlist();
  if (!list) return false;
  bool found = false;
  list->with_user(uid, [&](tag_user_record* user) {
    if (!user || !Tlst_userlist::is_online(user)) return;
    for (const tag_session* s : user->sessions) {
      // The generation is checked before peer_ip is read: a recycled node would show the address
      // of another connection.
      if (s->state >= 4 || !s->node || !main_.node_current(s->node, s->generation)) continue;
      if (fixed_text(s->node->peer_ip, sizeof s->node->peer_ip) == address) {
        found = true;
        return;
      }
    }
  });
  return found;
}

// A known address and port is overwritten with the new user and needs no room, so even a full
// table takes it without a sweep. The sweep takes the user list's lock while endpoints_lock_ is
// held; code holding the list's lock must therefore not call into the endpoint table, or the two
// could deadlock.
void Tfun_p2p_relay::register_endpoint(const std::string& address, uint16_t port, uint32_t uid,
                                       const std::string& seen_from) {
  uint32_t ip = 0;
  if (!parse_ipv4(address, ip)) return;
  std::lock_guard<std::mutex> guard(endpoints_lock_);
  const Tkey key{ip, port};
  if (endpoints_.size() >= kMaxEndpoints && endpoints_.find(key) == endpoints_.end()) {
    // Full: the endpoints of users who are gone make room first.
    for (auto it = endpoints_.begin(); it != endpoints_.end();) {
      it = user_attached_from(it->second.uid, it->second.seen_from) ? std::next(it) : endpoints_.erase(it);
    }
    if (endpoints_.size() >= kMaxEndpoints) {
      log_error("udp: endpoint table full, %s:%u not registered", address.c_str(), port);
      return;
    }
  }
  endpoints_[key] = tag_endpoint{uid, seen_from};
}

// The entry is copied so that endpoints_lock_ is free while the user list is asked. An endpoint
// whose user has left is erased at this lookup, not at the moment of leaving.
bool Tfun_p2p_relay::endpoint_live(const std::string& address, uint16_t port) {
  uint32_t ip = 0;
  if (!parse_ipv4(address, ip)) return false;
  tag_endpoint entry;
  {
    std::lock_guard<std::mutex> guard(endpoints_lock_);
    auto it = endpoints_.find(Tkey{ip, port});
    if (it == endpoints_.end()) return false;
    entry = it->second;
  }
  if (user_attached_from(entry.uid, entry.seen_from)) return true;
  std::lock_guard<std::mutex> guard(endpoints_lock_);
  endpoints_.erase(Tkey{ip, port});
  return false;
}

size_t Tfun_p2p_relay::endpoint_count() {
  std::lock_guard<std::mutex> guard(endpoints_lock_);
  return endpoints_.size();
}

// The row with the highest rid counts as the latest login. A failed query, no row, and a null or
// empty ip all give false and leave out unchanged; the uid is a number, so the statement needs no
// escaping.
bool db_last_login_ip(Tfun_database& db, uint32_t uid, std::string& out) {
  std::vector<tag_sql_row> rows;
  const std::string table = db.table_name("kvgateinfo");
  if (!db.query_rows(
          [&](MYSQL*) {
            return "select ip from `" + table + "` where uid = '" + std::to_string(uid) +
                   "' order by rid DESC LIMIT 0,1;";
          },
          rows)) {
    return false;
  }
  if (rows.size() != 1 || rows[0].empty() || !rows[0][0] || rows[0][0]->empty()) return false;
  out = rows[0][0]->substr(0, 127);
  return true;
}

}  // namespace kv
