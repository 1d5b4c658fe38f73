// The rendezvous of a direct transfer: the messages that bring a sending and a receiving client
// together (built and read here, one layout each), the same-network rule, and the sequence of
// the exchange as steps that the transfer nodes drive.
//
// Datagrams (through the nodes' relayed-transfer objects, to the kernel's relay or straight to the
// peer): 2001 offer, 2003 probe, 2004/2005 forwarded through the relay, 2006-2008 the answers,
// 10000 keep-alive. Over the connection to the kernel: 2002 (the offer as delivered), 2011-2013,
// and 2014 (the relay's refusal). Every message is a fixed-layout packet: the 12-byte head, the
// packet's size repeated at +12, the fields from +16.
//
// The sequence (sender S, receiver R): S offers (2001, keep-alive every 18 s); R, when the direct
// connection cannot be made, probes S straight (2003 kinds 0 and 1, kind 2 every 2 s up to five
// times) and through the relay (2004); S answers the first probe with 2007, or a 2004 with 2005
// (through the relay) and 2006 (straight to R's relay-seen endpoint), which R answers with a probe
// of kind 3; R answers 2007 with 2008 and S starts the transfer. A datagram counts only when it
// names the offer's two users; every other is ignored.
//
// Tlgc_offer_rendezvous (S) and Tlgc_accept_rendezvous (R) hold one offer's state. Owned by the
// node of that offer; used by one thread at a time (the node serialises its timer ticks and the
// datagrams of its relayed-transfer object's callback).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/transfer/core/transfer_records.h"
#include "framework/commands.h"
#include "framework/relay_packets.h"

namespace kv {

// Command numbers of the exchange, by their parts in it.
inline constexpr uint32_t kCmdLaneOffer = kCmdP2pHello;
inline constexpr uint32_t kCmdLaneOfferDelivered = kCmdP2pAddress;
inline constexpr uint32_t kCmdLaneProbe = kCmdP2pDirectProbe;
inline constexpr uint32_t kCmdLaneForward = kCmdP2pProbe;
inline constexpr uint32_t kCmdLaneForwardBack = kCmdP2pProbeReply;
inline constexpr uint32_t kCmdLaneReach = kCmdP2pReach;
inline constexpr uint32_t kCmdLaneProbeAnswer = kCmdP2pProbeAnswer;
inline constexpr uint32_t kCmdLaneReady = kCmdP2pReady;
inline constexpr uint32_t kCmdOfferRefused = kCmdFileOfferAnswer;
inline constexpr uint32_t kCmdOfferCancelled = kCmdFileOfferCancel;
inline constexpr uint32_t kCmdOfferOffline = kCmdFileOfferFinish;
inline constexpr uint32_t kCmdLaneRefusal = kCmdP2pPeer;
inline constexpr uint32_t kCmdLaneKeepAlive = kCmdEcho;

// Sizes of the fixed messages.
inline constexpr uint32_t kLaneOfferSize = kP2pHelloSize;
inline constexpr uint32_t kLaneOfferDeliveredSize = kP2pAddressSize;
inline constexpr uint32_t kLaneProbeSize = kP2pProbeSize;
inline constexpr uint32_t kLaneForwardSize = kP2pForwardSize;
inline constexpr uint32_t kLaneAnswerSize = kP2pAnswerSize;
inline constexpr uint32_t kLaneKeepAliveSize = kP2pKeepAliveSize;
inline constexpr uint32_t kLaneRefusalHeadSize = kP2pRefusalHeadSize;

// Probe kinds of 2003.
enum : uint16_t {
  kProbeOwnAddress = 0,   // to the sender's own address
  kProbeSeenAddress = 1,  // to the sender's relay-seen address
  kProbeRepeat = 2,       // the timed repeat
  kProbeAnswer = 3,       // the answer to a 2006
};

// The node timer of the rendezvous and its periods.
inline constexpr uint32_t kRendezvousTimerId = 13424;
inline constexpr uint32_t kKeepAlivePeriodMs = 18000;
inline constexpr uint32_t kProbePeriodMs = 2000;
inline constexpr int kProbeRepeats = 5;

// ---- messages ----

// What the sending node offers.
struct tag_lane_offer {
  uint32_t own_uid = 0;
  uint32_t peer_uid = 0;
  uint32_t key = 0;
  bool folder = false;
  std::string name;         // UTF-8: the file's name or the folder's last path element
  uint64_t size = 0;        // the file's size or the folder's total
  std::string own_address;  // dotted text
  uint16_t lane_port = 0;   // the local port of the sender's relayed-transfer object
};

std::vector<uint8_t> build_lane_offer(const tag_lane_offer& offer);  // 2001
// The 944-byte 2002 into the offer record: false (the record untouched) when it is shorter.
bool parse_offer_delivered(const uint8_t* packet, uint32_t length, tag_file_offer& out);

struct tag_lane_probe {
  uint32_t sender_uid = 0;
  uint32_t receiver_uid = 0;
  uint16_t kind = 0;
  std::string sender_seen;    // the sender's relay-seen address (offer +146)
  std::string receiver_seen;  // the receiver's address as the kernel knows it (offer +276)
  std::string receiver_own;   // the receiver's own address
  uint16_t receiver_lane_port = 0;
};
std::vector<uint8_t> build_lane_probe(const tag_lane_probe& probe);  // 2003
bool parse_lane_probe(const uint8_t* packet, uint32_t length, tag_lane_probe& out);

struct tag_lane_forward {
  uint32_t sender_uid = 0;
  uint32_t receiver_uid = 0;
  std::string to_address;    // +24: where the relay sends a 2004
  uint16_t to_port = 0;      // +152
  std::string from_address;  // +154: stamped in by the relay (where a 2005 goes)
  uint16_t from_port = 0;    // +282
};
std::vector<uint8_t> build_lane_forward(uint32_t command, const tag_lane_forward& forward);  // 2004, 2005
bool parse_lane_forward(const uint8_t* packet, uint32_t length, tag_lane_forward& out);

// 2006, 2007, 2008: the two user ids.
std::vector<uint8_t> build_lane_answer(uint32_t command, uint32_t sender_uid, uint32_t receiver_uid);
std::vector<uint8_t> build_lane_keep_alive(uint32_t sender_uid);  // 10000

// 2011 (receiver to sender; receiving: the receiver stopped receiving, the flag the sender reads
// as "cancelled receiving"; 0 is read as the sending stopped), 2012 (sender to receiver), 2013
// (sender to receiver).
std::vector<uint8_t> build_offer_refused(uint32_t own_uid, uint32_t sender_uid, uint32_t key, bool receiving);
std::vector<uint8_t> build_offer_cancelled(uint32_t receiver_uid, uint32_t own_uid, uint32_t key, bool started);
std::vector<uint8_t> build_offer_offline(uint32_t receiver_uid, uint32_t own_uid, uint32_t key);
struct tag_offer_signal {
  uint32_t first_uid = 0;   // +16
  uint32_t second_uid = 0;  // +20
  uint32_t key = 0;         // +24
  uint32_t flag = 0;        // +28 (2011, 2012)
};
bool parse_offer_signal(const uint8_t* packet, uint32_t length, tag_offer_signal& out);

// 2014: the sender, the receiver and the administrator's text (at most the bytes received).
struct tag_lane_refusal {
  uint32_t sender_uid = 0;
  uint32_t receiver_uid = 0;
  std::string text;
};
bool parse_lane_refusal(const uint8_t* packet, uint32_t length, tag_lane_refusal& out);

// The two user ids of a datagram of the exchange (+16, +20); false when it is too short or no
// packet of the system.
bool lane_datagram_uids(const uint8_t* packet, uint32_t length, uint32_t& first, uint32_t& second);

// ---- addresses ----

// The same-network rule: a = the sender's relay-seen address, b = the receiver's address as the
// kernel knows it, c = the receiver's own address, own = this machine's own address. A text's
// prefix is the text up to its last dot; a text without a dot is compared whole.
bool is_same_lan(std::string_view a, std::string_view b, std::string_view c, std::string_view own);

// The own address a client announces: the bind address of its connection settings when one is
// set, else the first address of its host name.
std::string own_address_text(std::string_view bind_address);

// True for the machine's own loopback range (all of 127.0.0.0/8).
bool is_loopback_text(std::string_view address);

// A fresh offer key from the system's random source: never 0, never guessable from the last one.
uint32_t new_offer_key();

// ---- the sequence ----

// What the sequence asks of a node: its relayed-transfer object and its timer 13424.
class Irendezvous_node {
 public:
  virtual ~Irendezvous_node() = default;
  virtual void lane_set_peer(const std::string& host, uint16_t port) = 0;
  virtual void lane_send(const std::vector<uint8_t>& datagram) = 0;
  virtual void lane_set_same_lan(bool same) {}
  virtual void lane_set_file_size(uint64_t size) {}
  // Detaches the datagram callback: from here on the object's own transfer runs.
  virtual void lane_detach() = 0;
  virtual void timer_start(uint32_t period_ms) = 0;
  virtual void timer_stop() = 0;
};

enum class Trendezvous_outcome {
  kIgnored,  // not of this offer, or not at this stage
  kHandled,
  kStart,      // S: 2008 arrived, the node starts send_file / send_folder
  kConnected,  // R: 2007 answered with 2008, the object receives
};

// The sending node's side of one offer.
class Tlgc_offer_rendezvous {
 public:
  enum State { kIdle, kOffered, kProbed, kStarted };

  Tlgc_offer_rendezvous(Irendezvous_node& node, tag_lane_offer offer, std::string relay_host, uint16_t relay_port);

  // Step 1: 2001 to the relay, keep-alive timer.
  void offer();
  // A tick of the keep-alive timer: 10000 to the relay.
  void on_tick();
  // A datagram from the object's callback (steps 5, 6, 9).
  Trendezvous_outcome on_datagram(const char* source, uint16_t port, const uint8_t* packet, uint32_t length);

  State state() const { return state_; }
  bool same_lan() const { return same_lan_; }
  const tag_lane_offer& lane_offer() const { return offer_; }

 private:
  Irendezvous_node& node_;
  tag_lane_offer offer_;
  std::string relay_host_;
  uint16_t relay_port_;
  State state_ = kIdle;
  bool probe_seen_ = false;
  bool same_lan_ = false;
};

// The receiving node's side of one accepted offer, once the direct connection failed.
class Tlgc_accept_rendezvous {
 public:
  enum State { kIdle, kProbing, kConnected };

  // own_address: the receiver's own address; lane_port: its object's local port.
  Tlgc_accept_rendezvous(Irendezvous_node& node, const tag_file_offer& offer, std::string own_address,
                         uint16_t lane_port, std::string relay_host, uint16_t relay_port);

  // Step 4 (the node has made and started its object): probes of kinds 0 and 1, 2004 to the
  // relay, the repeat timer.
  void start();
  // A tick of the repeat timer: a kind-2 probe, five times; the sixth tick stops the timer.
  void on_tick();
  // A datagram from the object's callback (steps 7, 8).
  Trendezvous_outcome on_datagram(const char* source, uint16_t port, const uint8_t* packet, uint32_t length);

  State state() const { return state_; }
  int ticks() const { return ticks_; }

 private:
  tag_lane_probe probe(uint16_t kind) const;

  Irendezvous_node& node_;
  tag_file_offer offer_;
  std::string own_address_;
  uint16_t lane_port_;
  std::string relay_host_;
  uint16_t relay_port_;
  State state_ = kIdle;
  int ticks_ = 0;
};

}  // namespace kv
