/*
 * Builds and reads the packets that bring two clients together for a direct transfer, and steps
 * each side through the exchange. The builders and parsers only map between the client's records
 * and the framework's packet fields; the two state classes use them and act through the node
 * interface. Both classes filter a datagram by its user ids, then by state, then by command. The
 * node holds a single current peer, so each send relies on the last lane_set_peer() call, and that
 * order must be kept. The outcome returned to the node tells it when its own transfer begins.
 */
#include "client/transfer/core/rendezvous.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "client/foundation/fun_commoncc.h"
#include "framework/packet.h"
#include "framework/relay_packets.h"
#include "platform/log.h"

namespace kv {

namespace {

// A packet of the command, as received.
bool is_packet(const uint8_t* packet, uint32_t length, uint32_t command) {
  // The null and length tests must stay in front, because the marker and command are read from the
  // packet's head.
  return packet != nullptr && length >= kPacketHeadSize && packet_marker_ok(packet) &&
         packet_command(packet) == command;
}

// The index of the last dot, or -1.
int last_dot(std::string_view s) {
  const size_t at = s.rfind('.');
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Two texts agree over their first n characters; with n = -1 they are compared whole.
bool agree(std::string_view x, std::string_view y, int n) {
  if (n < 0) return x == y;
  const size_t k = static_cast<size_t>(n);
  // The size tests are needed because substr() shortens its result at the end of a text instead of
  // failing.
  return x.size() >= k && y.size() >= k && x.substr(0, k) == y.substr(0, k);
}

}  // namespace

std::vector<uint8_t> build_lane_offer(const tag_lane_offer& offer) {
  tag_p2p_hello_fields f;
  f.sender = offer.own_uid;
  f.receiver = offer.peer_uid;
  f.key = offer.key;
  f.folder = offer.folder ? 1 : 0;
  f.name = offer.name;
  f.size = offer.size;
  f.own_address = offer.own_address;
  f.own_port = offer.lane_port;
  return write_p2p_hello(f);
}

// Fills a fresh record and assigns it whole, so nothing from an earlier offer survives in the
// output.
bool parse_offer_delivered(const uint8_t* packet, uint32_t length, tag_file_offer& out) {
  tag_p2p_address_fields f;
  if (!is_packet(packet, length, kCmdLaneOfferDelivered) || !read_p2p_address(packet, length, f)) return false;
  tag_file_offer o;
  o.sender_uid = f.sender;
  o.receiver_uid = f.receiver;
  o.key = f.key;
  o.folder = f.folder;
  set_fixed_text(o.sender_seen, sizeof o.sender_seen, f.sender_seen);
  o.seen_port = f.seen_port;
  set_fixed_text(o.sender_own, sizeof o.sender_own, f.sender_own);
  o.lane_port = f.lane_port;
  set_fixed_text(o.receiver_seen, sizeof o.receiver_seen, f.receiver_seen);
  set_fixed_text(o.name, sizeof o.name, f.name);
  o.size = f.size;
  out = o;
  return true;
}

std::vector<uint8_t> build_lane_probe(const tag_lane_probe& probe) {
  tag_p2p_probe_fields f;
  f.sender = probe.sender_uid;
  f.receiver = probe.receiver_uid;
  f.kind = probe.kind;
  f.sender_seen = probe.sender_seen;
  f.receiver_seen = probe.receiver_seen;
  f.receiver_own = probe.receiver_own;
  f.receiver_lane_port = probe.receiver_lane_port;
  return write_p2p_probe(f);
}

// Writes the output only after both checks pass, so a rejected packet leaves it unchanged.
bool parse_lane_probe(const uint8_t* packet, uint32_t length, tag_lane_probe& out) {
  tag_p2p_probe_fields f;
  if (!is_packet(packet, length, kCmdLaneProbe) || !read_p2p_probe(packet, length, f)) return false;
  out.sender_uid = f.sender;
  out.receiver_uid = f.receiver;
  out.kind = f.kind;
  out.sender_seen = f.sender_seen;
  out.receiver_seen = f.receiver_seen;
  out.receiver_own = f.receiver_own;
  out.receiver_lane_port = f.receiver_lane_port;
  return true;
}

std::vector<uint8_t> build_lane_forward(uint32_t command, const tag_lane_forward& forward) {
  tag_p2p_forward_fields f;
  f.sender = forward.sender_uid;
  f.receiver = forward.receiver_uid;
  f.to_address = forward.to_address;
  f.to_port = forward.to_port;
  f.from_address = forward.from_address;
  f.from_port = forward.from_port;
  return write_p2p_forward(command, f);
}

// Takes both directions of the forwarded message, which share one layout. Since the command comes
// from the packet itself, is_packet() adds the marker check here.
bool parse_lane_forward(const uint8_t* packet, uint32_t length, tag_lane_forward& out) {
  if (packet == nullptr || length < kPacketHeadSize) return false;
  const uint32_t command = packet_command(packet);
  if (command != kCmdLaneForward && command != kCmdLaneForwardBack) return false;
  tag_p2p_forward_fields f;
  if (!is_packet(packet, length, command) || !read_p2p_forward(packet, length, f)) return false;
  out.sender_uid = f.sender;
  out.receiver_uid = f.receiver;
  out.to_address = f.to_address;
  out.to_port = f.to_port;
  out.from_address = f.from_address;
  out.from_port = f.from_port;
  return true;
}

std::vector<uint8_t> build_lane_answer(uint32_t command, uint32_t sender_uid, uint32_t receiver_uid) {
  return write_p2p_answer(command, sender_uid, receiver_uid);
}

std::vector<uint8_t> build_lane_keep_alive(uint32_t sender_uid) { return write_p2p_keep_alive(sender_uid); }

// The three offer signals put the receiver's id first and the sender's second, whichever side
// builds them. The lane messages use the opposite order, so ids must not be carried over by
// position.
std::vector<uint8_t> build_offer_refused(uint32_t own_uid, uint32_t sender_uid, uint32_t key, bool receiving) {
  return write_file_offer_signal(kCmdOfferRefused, {own_uid, sender_uid, key, receiving ? 1u : 0u});
}

std::vector<uint8_t> build_offer_cancelled(uint32_t receiver_uid, uint32_t own_uid, uint32_t key, bool started) {
  return write_file_offer_signal(kCmdOfferCancelled, {receiver_uid, own_uid, key, started ? 1u : 0u});
}

std::vector<uint8_t> build_offer_offline(uint32_t receiver_uid, uint32_t own_uid, uint32_t key) {
  return write_file_offer_signal(kCmdOfferOffline, {receiver_uid, own_uid, key, 0});
}

// One reader serves all three signals, and the output does not say which one arrived; a caller
// that needs to know reads the command from the packet.
bool parse_offer_signal(const uint8_t* packet, uint32_t length, tag_offer_signal& out) {
  if (packet == nullptr || length < kPacketHeadSize || !packet_marker_ok(packet)) return false;
  const uint32_t command = packet_command(packet);
  if (command != kCmdOfferRefused && command != kCmdOfferCancelled && command != kCmdOfferOffline) return false;
  tag_file_offer_signal_fields f;
  if (!read_file_offer_signal(packet, length, f)) return false;
  out.first_uid = f.first;
  out.second_uid = f.second;
  out.key = f.key;
  out.flag = f.flag;
  return true;
}

bool parse_lane_refusal(const uint8_t* packet, uint32_t length, tag_lane_refusal& out) {
  tag_p2p_refusal_fields f;
  if (!is_packet(packet, length, kCmdLaneRefusal) || !read_p2p_refusal(packet, length, f)) return false;
  out.sender_uid = f.sender;
  out.receiver_uid = f.receiver;
  out.text = std::move(f.text);
  return true;
}

// Does not look at the command, so both on_datagram() methods can drop datagrams of other offers
// before choosing a parser.
bool lane_datagram_uids(const uint8_t* packet, uint32_t length, uint32_t& first, uint32_t& second) {
  if (packet == nullptr || length < kPacketHeadSize || !packet_marker_ok(packet)) return false;
  return read_p2p_uids(packet, length, first, second);
}

bool is_same_lan(std::string_view a, std::string_view b, std::string_view c, std::string_view own) {
  const int na = last_dot(a), nb = last_dot(b), nc = last_dot(c), nown = last_dot(own);
  // Rule 1: the relay saw both at one address; the receiver's own address is on this machine's
  // network.
  if (b.size() >= a.size() && b.substr(0, a.size()) == a) {
    if (nc == nown && agree(c, own, nc)) return true;
  }
  // Rule 2: all four share one prefix.
  return na == nb && nb == nc && nc == nown && agree(c, own, na) && agree(b, c, na) && agree(a, b, na);
}

std::string own_address_text(std::string_view bind_address) {
  if (!bind_address.empty()) return std::string(bind_address);
  std::string out;
  Tfun_commoncc::get_local_ip(out);
  return out;
}

bool is_loopback_text(std::string_view address) { return address.size() > 4 && address.substr(0, 4) == "127."; }

uint32_t new_offer_key() {
  uint32_t key = 0;
  // Returns only once it has a nonzero key. A failed or short read is logged and the key zeroed,
  // which discards partial bytes and makes the loop try again.
  while (key == 0) {
    if (getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
      log_syscall_error("getrandom", errno, "offer key");
      key = 0;
    }
  }
  return key;
}

// ---------------------------------------------------------------------------------------------
// Tlgc_offer_rendezvous

Tlgc_offer_rendezvous::Tlgc_offer_rendezvous(Irendezvous_node& node, tag_lane_offer offer, std::string relay_host,
                                             uint16_t relay_port)
    : node_(node), offer_(std::move(offer)), relay_host_(std::move(relay_host)), relay_port_(relay_port) {}

void Tlgc_offer_rendezvous::offer() {
  node_.lane_set_peer(relay_host_, relay_port_);
  node_.lane_send(build_lane_offer(offer_));
  node_.timer_start(kKeepAlivePeriodMs);
  state_ = kOffered;
}

void Tlgc_offer_rendezvous::on_tick() {
  // The timer only has work while the offer waits at the relay; once a probe is accepted, a late
  // tick does nothing.
  if (state_ != kOffered) return;
  // The peer must be set again on each tick, because answering a forwarded request leaves it
  // pointing at the receiver.
  node_.lane_set_peer(relay_host_, relay_port_);
  node_.lane_send(build_lane_keep_alive(offer_.own_uid));
}

Trendezvous_outcome Tlgc_offer_rendezvous::on_datagram(const char* source, uint16_t port, const uint8_t* packet,
                                                       uint32_t length) {
  uint32_t sender = 0, receiver = 0;
  if (!lane_datagram_uids(packet, length, sender, receiver)) return Trendezvous_outcome::kIgnored;
  // Sender and receiver are the roles in the file transfer, not the direction of the datagram.
  // Packets from the receiving client therefore still carry this client's id as the sender.
  if (sender != offer_.own_uid || receiver != offer_.peer_uid) return Trendezvous_outcome::kIgnored;
  if (state_ != kOffered && state_ != kProbed) return Trendezvous_outcome::kIgnored;
  const std::string from = source != nullptr ? source : "";
  switch (packet_command(packet)) {
    case kCmdLaneProbe: {
      tag_lane_probe probe;
      // The first valid probe wins. The receiver may probe two addresses at once and repeat, and a
      // later probe must not redirect a lane that is already chosen.
      if (probe_seen_ || !parse_lane_probe(packet, length, probe)) return Trendezvous_outcome::kIgnored;
      node_.timer_stop();
      probe_seen_ = true;
      same_lan_ = is_same_lan(probe.sender_seen, probe.receiver_seen, probe.receiver_own, offer_.own_address);
      node_.lane_set_same_lan(same_lan_);
      // On a shared network the receiver's announced address and lane port are used. Otherwise the
      // answer goes to the endpoint the probe really came from, which may differ from the
      // announced one when addresses are translated on the way.
      if (same_lan_) {
        node_.lane_set_peer(probe.receiver_own, probe.receiver_lane_port);
      } else {
        node_.lane_set_peer(from, port);
      }
      node_.lane_send(build_lane_answer(kCmdLaneProbeAnswer, offer_.own_uid, offer_.peer_uid));
      state_ = kProbed;
      return Trendezvous_outcome::kHandled;
    }
    case kCmdLaneForward: {
      tag_lane_forward forward;
      // Leaves the state, the timer and probe_seen_ alone, so the probe that the receiver sends in
      // reply is still taken as the first one.
      if (probe_seen_ || !parse_lane_forward(packet, length, forward)) return Trendezvous_outcome::kIgnored;
      std::vector<uint8_t> back(packet, packet + kLaneForwardSize);
      // Only the command at +4 changes; the addresses, including the one stamped in by the relay,
      // go back as they came.
      store_u32(&back[4], kCmdLaneForwardBack);
      node_.lane_set_peer(relay_host_, relay_port_);
      node_.lane_send(back);
      // Changed only after the copy has gone to the relay; the reach message must go straight to
      // the receiver's stamped endpoint.
      node_.lane_set_peer(forward.from_address, forward.from_port);
      node_.lane_send(build_lane_answer(kCmdLaneReach, offer_.own_uid, offer_.peer_uid));
      return Trendezvous_outcome::kHandled;
    }
    case kCmdLaneReady: {
      if (length < kLaneAnswerSize) return Trendezvous_outcome::kIgnored;
      node_.timer_stop();
      node_.lane_detach();
      // The transfer runs to the endpoint the ready message came from, replacing whatever peer the
      // earlier steps left. The node starts sending when it sees the returned outcome.
      node_.lane_set_peer(from, port);
      state_ = kStarted;
      return Trendezvous_outcome::kStart;
    }
    default:
      return Trendezvous_outcome::kIgnored;
  }
}

// ---------------------------------------------------------------------------------------------
// Tlgc_accept_rendezvous

Tlgc_accept_rendezvous::Tlgc_accept_rendezvous(Irendezvous_node& node, const tag_file_offer& offer,
                                               std::string own_address, uint16_t lane_port, std::string relay_host,
                                               uint16_t relay_port)
    : node_(node),
      offer_(offer),
      own_address_(std::move(own_address)),
      lane_port_(lane_port),
      relay_host_(std::move(relay_host)),
      relay_port_(relay_port) {}

// Rebuilds the probe from the offer on each call, so probes of one exchange differ only in their
// kind.
tag_lane_probe Tlgc_accept_rendezvous::probe(uint16_t kind) const {
  tag_lane_probe p;
  p.sender_uid = offer_.sender_uid;
  p.receiver_uid = offer_.receiver_uid;
  p.kind = kind;
  p.sender_seen = fixed_text(offer_.sender_seen, sizeof offer_.sender_seen);
  p.receiver_seen = fixed_text(offer_.receiver_seen, sizeof offer_.receiver_seen);
  p.receiver_own = own_address_;
  p.receiver_lane_port = lane_port_;
  return p;
}

void Tlgc_accept_rendezvous::start() {
  const std::string own = fixed_text(offer_.sender_own, sizeof offer_.sender_own);
  const std::string seen = fixed_text(offer_.sender_seen, sizeof offer_.sender_seen);
  state_ = kProbing;
  ticks_ = 0;
  // The sender's own address goes with its lane port and the seen address with its seen port. An
  // empty own address is skipped, and equal addresses get just the first probe.
  if (!own.empty()) {
    node_.lane_set_peer(own, offer_.lane_port);
    node_.lane_send(build_lane_probe(probe(kProbeOwnAddress)));
  }
  if (seen != own) {
    node_.lane_set_peer(seen, offer_.seen_port);
    node_.lane_send(build_lane_probe(probe(kProbeSeenAddress)));
  }
  tag_lane_forward forward;
  forward.sender_uid = offer_.sender_uid;
  forward.receiver_uid = offer_.receiver_uid;
  forward.to_address = seen;
  forward.to_port = offer_.seen_port;
  // The relay is only the carrier here; the endpoint it should forward to travels inside the
  // message. The from fields stay empty for the relay to fill.
  node_.lane_set_peer(relay_host_, relay_port_);
  node_.lane_send(build_lane_forward(kCmdLaneForward, forward));
  node_.timer_start(kProbePeriodMs);
}

void Tlgc_accept_rendezvous::on_tick() {
  if (state_ != kProbing) return;
  // Ticks 1 to 5 each send a probe, at about 2, 4, 6, 8 and 10 seconds; the sixth, at about 12,
  // stops the timer. The state stays kProbing, so a late answer is still accepted.
  if (++ticks_ > kProbeRepeats) {
    node_.timer_stop();
    ticks_ = 0;
    return;
  }
  // Repeats go to the seen address alone. The peer is set each time because start() left it at the
  // relay.
  node_.lane_set_peer(fixed_text(offer_.sender_seen, sizeof offer_.sender_seen), offer_.seen_port);
  node_.lane_send(build_lane_probe(probe(kProbeRepeat)));
}

Trendezvous_outcome Tlgc_accept_rendezvous::on_datagram(const char* source, uint16_t port, const uint8_t* packet,
                                                        uint32_t length) {
  uint32_t sender = 0, receiver = 0;
  if (!lane_datagram_uids(packet, length, sender, receiver)) return Trendezvous_outcome::kIgnored;
  // Requiring kProbing also drops a duplicate probe answer once the first has connected the lane.
  if (sender != offer_.sender_uid || receiver != offer_.receiver_uid || state_ != kProbing) {
    return Trendezvous_outcome::kIgnored;
  }
  const std::string from = source != nullptr ? source : "";
  switch (packet_command(packet)) {
    // Reaching the receiver does not finish the exchange: the state remains kProbing because the
    // sender must still answer this probe.
    case kCmdLaneReach:
      node_.timer_stop();
      node_.lane_set_peer(from, port);
      node_.lane_send(build_lane_probe(probe(kProbeAnswer)));
      return Trendezvous_outcome::kHandled;
    case kCmdLaneProbeAnswer:
      node_.timer_stop();
      node_.lane_set_peer(from, port);
      // The callback is detached and the file size set before the ready message goes out, because
      // the sender starts its transfer on receiving it and data may follow at once.
      node_.lane_detach();
      node_.lane_set_file_size(offer_.size);
      node_.lane_send(build_lane_answer(kCmdLaneReady, offer_.sender_uid, offer_.receiver_uid));
      state_ = kConnected;
      return Trendezvous_outcome::kConnected;
    default:
      return Trendezvous_outcome::kIgnored;
  }
}

}  // namespace kv
