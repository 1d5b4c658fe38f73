// Tfun_message_transceiver: sends chat message records (tag_db_message) to the kernel and receives
// the kernel's deliveries (commands 26 and 1002, handler on_cmd_chat_message).
//
// Sending: the record becomes a payload (a 20-byte head and the texts message, time, customobj),
// compressed into an inner 1002 packet, which travels inside an outer 1002 that names one user, a
// club or a list of users. A message too large for one packet goes to the oversized-message hook
// (the package upload of the broadcast list) instead.
// Receiving: a live message is stored in the local store, then acknowledged with 1003 and posted
// to the main window (2069); a stored message is queued to the incoming-message worker, which
// acknowledges it with 25 (which also asks for the next) once it is stored; the end of the stored
// messages sends 1005, posts 2072 to the main window and lets the worker post the batch. Whichever
// road a message comes by, it is stored and shown once: a message the store holds already (the
// kernel delivered it live and again from its keeping, in either order) is acknowledged, counted
// and dropped (Tdbx_imdb::insert_delivered). A notice (type 4) is posted as
// 2240. Records travel as the messages' payloads (client/platform/messages.h): the receiver takes them with
// take_payload.
//
// Ownership: the main window makes one at the first sign-in (g_message_transceiver) and deletes it
// at its clean-up, after the session is closed; the transceiver owns the one incoming-message
// worker (g_recvleaveword). The store, the directory and the protocol object are the client's and
// are not owned. Threads: send_message on the user interface thread; on_cmd_chat_message on the
// session's connection thread; the hooks are set before the session connects and only read
// afterwards. The store is thread-safe; the worker's queue has its own lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/messages.h"
#include "client/store/db_message.h"

namespace kv {

class Tdbx_imdb;
class Tdirectory;
class Tptl_protocol;
class Tfun_recvleaveword;
struct tag_notice_record;

// Window messages of the transceiver and its worker (to the main window); all posted.
// (the message record, owned; true when it was sent as type 2).
inline constexpr TMessageOf<2069, TOwned<tag_db_message>, bool, TMessageWay::kPostOnly> KVM_MESSAGE_LIVE;
// (the message record, owned; true for the last of a run).
inline constexpr TMessageOf<2070, TOwned<tag_db_message>, bool, TMessageWay::kPostOnly> KVM_MESSAGE_STORED;
inline constexpr uint32_t KVM_STORED_END = 2072;  // end of the stored messages
// (the notice record, owned; 0).
inline constexpr TMessageOf<2240, TOwned<tag_notice_record>, TNoArg, TMessageWay::kPostOnly> KVM_NOTICE;

// The zero-filled 128-byte copy of a package name that 2075 and 2076 carry.
struct tag_package_name {
  char text[128] = {};
};

// Delivery status of an inner 1002.
enum : uint16_t { kDeliveryLive = 0, kDeliveryStored = 1, kDeliveryEnd = 2 };

// Club message modes (tag_ui_clubdata::msgmode) the handler acts on.
enum : uint32_t { kClubModeSilent = 1, kClubModeBlocked = 3 };

// Size of the message head of a payload.
inline constexpr uint32_t kMessageHeadSize = 20;
// Above this estimate a message leaves the session as a package upload.
inline constexpr uint32_t kDirectSendLimit = 7168;
// The largest payload the decompression of a delivery accepts (the largest a sender builds).
inline constexpr uint32_t kPayloadLimit = 16384;

// A system notice built from a type-4 payload; the main window owns it once posted.
struct tag_notice_record {
  uint32_t sender;
  uint16_t kind;       // 1 text notice, 2 web notice
  uint16_t seconds;    // 0 stays
  uint32_t placement;  // 0 whole screen, 1-9 a position of the work area
  uint32_t width;
  uint32_t height;
  char title[512];
  char body[8192];
  char time_text[64];
};

// What the transceiver uses of parts of the client outside the session. Each may be left empty.
struct tag_transceiver_hooks {
  // Oversized message: the whole outer packet (its length word left 0) for the package upload.
  std::function<bool(const std::vector<uint8_t>& outer, uintptr_t caller)> send_oversized;
  // Whether a chat window of the club is open (the dispatcher's find_chat_window with kind 1).
  std::function<bool(uint32_t cid)> club_window_open;
  // Registers a custom-object package (type, package name, owner, kernel message id).
  std::function<void(int32_t type, const char* customobj, uint32_t owner, uint32_t message_id)> add_object;
  // The dispatcher's message pop-up option: take (and switch off) / put back.
  std::function<bool()> take_msg_tooltip;
  std::function<void(bool)> set_msg_tooltip;
  // The contact tree's refresh throttle.
  std::function<void()> request_refresh;
};

class Tfun_message_transceiver {
 public:
  // protocol: the protocol object whose deliveries this transceiver takes (null: g_protocol).
  // store: the local store (null: g_dbx_imdb at each use). directory: the client's lists (null:
  // g_directory at each use; with neither, no club modes, no status or permission updates).
  Tfun_message_transceiver(HWND owner_window, Tptl_protocol* protocol = nullptr, Tdbx_imdb* store = nullptr,
                           Tdirectory* directory = nullptr);
  ~Tfun_message_transceiver();
  Tfun_message_transceiver(const Tfun_message_transceiver&) = delete;
  Tfun_message_transceiver& operator=(const Tfun_message_transceiver&) = delete;

  // Sends one record (the caller keeps it). list: the recipients of a multi-party message. True
  // when the packet went out (or to the oversized hook).
  bool send_message(const tag_db_message& rec, std::string_view push_text, const std::vector<uint32_t>* list = nullptr,
                    uintptr_t caller = 0);
  // Builds and sends the outer packet of an already built payload.
  bool send_message_packet(const uint8_t* payload, uint32_t payload_length, int32_t type, uint32_t sendcid,
                           uint32_t sendid, uint32_t recvid, const char* customobj, std::string_view push_text,
                           const std::vector<uint32_t>* list, uintptr_t caller);
  // The outer packet as send_message_packet builds it (empty when it cannot be built).
  std::vector<uint8_t> build_outer_packet(const uint8_t* payload, uint32_t payload_length, int32_t type,
                                          uint32_t sendcid, uint32_t sendid, uint32_t recvid, const char* customobj,
                                          std::string_view push_text, const std::vector<uint32_t>* list);
  // The payload of a record: head (type, sendcid, sendid, recvid, sender status) and the texts.
  static std::vector<uint8_t> build_payload(const tag_db_message& rec, uint32_t sender_status);

  // The handler's work for one delivery (see on_cmd_chat_message).
  void on_delivery(const uint8_t* packet, uint32_t length);
  // 1003 for a live delivery.
  uint32_t send_message_ack(uint32_t message_id, const char* customobj);

  // Stops the incoming-message worker and drops what it has not stored or posted: called before
  // the store it uses is closed, deleted or replaced (see Tfun_recvleaveword::stop_and_drain).
  // The worker takes nothing more until resume_worker, called once the next store is in place.
  void stop_worker();
  void resume_worker();

  HWND owner_window() const { return owner_window_; }
  Tptl_protocol* protocol() const;
  Tdbx_imdb* store() const;
  Tdirectory* directory() const;
  Tfun_recvleaveword* worker() const { return worker_.get(); }
  tag_transceiver_hooks hooks;

  // A delivered message found stored already and dropped (any thread).
  void count_duplicate(uint32_t message_id, uint32_t sender);
  // How many were dropped so.
  uint64_t duplicates() const { return duplicates_.load(); }

 private:
  void deliver_notice(uint32_t message_id, const uint8_t* payload, uint32_t size);
  std::atomic<uint64_t> duplicates_{0};
  HWND owner_window_;
  Tptl_protocol* protocol_;
  Tdbx_imdb* store_;
  Tdirectory* directory_;
  std::unique_ptr<Tfun_recvleaveword> worker_;
};

// The running client's transceiver and worker (null while none exists).
extern Tfun_message_transceiver* g_message_transceiver;
extern Tfun_recvleaveword* g_recvleaveword;

// 1003 through a protocol object's session.
uint32_t send_message_ack(Tptl_protocol* protocol, uint32_t message_id, const char* customobj);
// Lets the sender answer back when the signed-in user lacks the right to send freely.
void allow_sender(Tdirectory* directory, uint32_t uid);

}  // namespace kv
