/*
 * Carries chat messages both ways. A record to send is laid out as a payload, compressed once,
 * wrapped in an inner and an outer packet and sent; on_delivery unwraps and inflates a received
 * one and treats it by status, type and club mode. Live messages are normally stored, acknowledged
 * and posted on the spot, while stored ones and those of silent clubs go to the worker, which
 * acknowledges them after storing. Protocol, store and directory fall back to the global objects
 * when the constructor was given none.
 */
#include "client/session/msg_transceiver.h"

#include <cstring>
#include <map>
#include <mutex>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/run_base.h"
#include "client/session/directory.h"
#include "client/session/msg_worker.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_handlers.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/store/imdb.h"
#include "framework/commands.h"
#include "framework/message_packets.h"
#include "platform/log.h"

namespace kv {

Tfun_message_transceiver* g_message_transceiver = nullptr;
Tfun_recvleaveword* g_recvleaveword = nullptr;

namespace {

// Which transceiver takes the deliveries of which protocol object (several clients may live in
// one process under test); the running client's falls back to g_message_transceiver.
std::mutex g_bound_lock;
std::map<const Tptl_protocol*, Tfun_message_transceiver*> g_bound;

// The lock covers the lookup alone and the result is used after it is released, so a transceiver
// must not be destroyed while a delivery is running in it.
Tfun_message_transceiver* transceiver_of(const Tptl_protocol* protocol) {
  std::lock_guard<std::mutex> g(g_bound_lock);
  auto it = g_bound.find(protocol);
  if (it != g_bound.end()) return it->second;
  return g_message_transceiver;
}

// The room zlib may need for n bytes (never less than the design's one and a half times).
unsigned long compress_room(uint32_t n) {
  // The fixed 64 bytes matter for small payloads: 100 bytes give 164 here against 150 below, so
  // 164 is taken, while 1000 bytes give 1064 against 1500, so 1500 is taken.
  unsigned long bound = n + (n >> 12) + (n >> 14) + (n >> 25) + 64;
  unsigned long design = static_cast<unsigned long>(n) * 3 / 2;
  return bound > design ? bound : design;
}

// A text of the payload, cut to its field and the bytes that remain (its terminator skipped).
void take_text(TMemCursor& c, char* field, size_t size) {
  std::string s;
  if (!c.get_string_cut(s, size)) {
    // No terminator within the payload: the rest is the text.
    s.assign(reinterpret_cast<const char*>(c.current()), c.remaining());
    // Moves the cursor to the end, so the texts read after this one come out empty.
    c.skip(c.remaining());
  }
  copy_cut(field, size, s.c_str());
}

}  // namespace

// ---- free helpers ----------------------------------------------------------------------------

uint32_t send_message_ack(Tptl_protocol* protocol, uint32_t message_id, const char* customobj) {
  // Returns 0 when there is no connection object or the body does not fit, otherwise what the send
  // returned. A null customobj goes out as an empty text.
  Trun_net* n = protocol ? protocol->net() : nullptr;
  if (!n) return 0;
  Tput_protocol p(kCmdMessageAck, 128);
  char obj[64];
  copy_cut(obj, sizeof obj, customobj ? customobj : "");
  if (!put_message_ack_body(p, message_id, obj)) return 0;
  p.finish();
  return n->send(p.data(), p.length());
}

void allow_sender(Tdirectory* directory, uint32_t uid) {
  if (!directory) return;
  // A user without the general right to send messages gains it for this one contact, who wrote
  // first.
  if (!directory->permission.has(Trun_permission::send_msg)) directory->permission.allow_contact(uid);
}

// The handler of 26 and 1002 in the protocol object's table.
void on_cmd_chat_message(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  Tfun_message_transceiver* t = transceiver_of(protocol);
  // With neither a bound nor a global transceiver the delivery is dropped without a receipt.
  if (t) t->on_delivery(packet, length);
}

// ---- transceiver -----------------------------------------------------------------------------

Tfun_message_transceiver::Tfun_message_transceiver(HWND owner_window, Tptl_protocol* protocol, Tdbx_imdb* store,
                                                   Tdirectory* directory)
    : owner_window_(owner_window), protocol_(protocol), store_(store), directory_(directory) {
  worker_ = std::make_unique<Tfun_recvleaveword>(owner_window, this);
  if (protocol_) {
    std::lock_guard<std::mutex> g(g_bound_lock);
    g_bound[protocol_] = this;
  } else {
    // A transceiver without a protocol object of its own is not entered in the map; it is reached
    // through g_message_transceiver, and its worker is published as the global one.
    g_recvleaveword = worker_.get();
  }
}

Tfun_message_transceiver::~Tfun_message_transceiver() {
  {
    std::lock_guard<std::mutex> g(g_bound_lock);
    auto it = g_bound.find(protocol_);
    // Another transceiver may have bound the same protocol since, so the entry is removed only
    // while it still points here.
    if (protocol_ && it != g_bound.end() && it->second == this) g_bound.erase(it);
  }
  if (worker_) {
    // The worker was given a pointer to this object, so it is ended here, while the other members
    // still exist. The global pointer is cleared before the worker is deleted.
    worker_->request_stop();
    if (g_recvleaveword == worker_.get()) g_recvleaveword = nullptr;
    worker_.reset();
  }
}

void Tfun_message_transceiver::stop_worker() {
  if (worker_) worker_->stop_and_drain();
}

void Tfun_message_transceiver::resume_worker() {
  if (worker_) worker_->resume();
}

void Tfun_message_transceiver::count_duplicate(uint32_t message_id, uint32_t sender) {
  const uint64_t n = ++duplicates_;
  log_info("message %u from %u delivered again: stored and shown once (%llu so far)", message_id, sender,
           static_cast<unsigned long long>(n));
}

Tptl_protocol* Tfun_message_transceiver::protocol() const { return protocol_ ? protocol_ : g_protocol; }
Tdbx_imdb* Tfun_message_transceiver::store() const { return store_ ? store_ : g_dbx_imdb; }
Tdirectory* Tfun_message_transceiver::directory() const { return directory_ ? directory_ : g_directory; }

std::vector<uint8_t> Tfun_message_transceiver::build_payload(const tag_db_message& rec, uint32_t sender_status) {
  std::string message = fixed_text(rec.message, sizeof rec.message);
  std::string time = fixed_text(rec.time, sizeof rec.time);
  std::string obj = fixed_text(rec.customobj, sizeof rec.customobj);
  tag_message_head head;
  head.type = static_cast<uint32_t>(rec.type);
  head.club = rec.sendcid;
  head.sender = rec.sendid;
  head.recipient = rec.recvid;
  head.sender_status = sender_status;
  // The texts follow the head as message, time and object; on_delivery reads them back in the same
  // order.
  return write_message_payload(head, message, time, obj);
}

bool Tfun_message_transceiver::send_message(const tag_db_message& rec, std::string_view push_text,
                                            const std::vector<uint32_t>* list, uintptr_t caller) {
  Tptl_protocol* p = protocol();
  Trun_base* base = p ? p->base() : nullptr;
  // The own status travels in the payload, and the receiving side's on_delivery updates its user
  // list from it. It is 0 when there is no settings object.
  uint32_t status = base ? base->get_my_status() : 0;
  std::vector<uint8_t> payload = build_payload(rec, status);
  char obj[64];
  copy_cut(obj, sizeof obj, fixed_text(rec.customobj, sizeof rec.customobj).c_str());
  return send_message_packet(payload.data(), static_cast<uint32_t>(payload.size()), rec.type, rec.sendcid, rec.sendid,
                             rec.recvid, obj, push_text, list, caller);
}

std::vector<uint8_t> Tfun_message_transceiver::build_outer_packet(const uint8_t* payload, uint32_t payload_length,
                                                                  int32_t type, uint32_t sendcid, uint32_t sendid,
                                                                  uint32_t recvid, const char* customobj,
                                                                  std::string_view push_text,
                                                                  const std::vector<uint32_t>* list) {
  // An empty result means nothing can be sent. The size limit is also the size of the buffer
  // on_delivery inflates into, so a larger payload could not be read at the other end.
  if (!payload || payload_length == 0 || payload_length > kPayloadLimit) return {};
  if (list && list->empty()) return {};  // a list send needs at least one recipient
  // The recipient count is a 16-bit field.
  if (list && list->size() > 0xFFFF) return {};
  Tptl_protocol* p = protocol();
  Tdll_zlib* zlib = p ? p->zlib() : g_dll_zlib;
  if (!zlib || !zlib->compress) {
    log_error("message not sent: zlib is not bound");
    return {};
  }
  // The payload, compressed once.
  unsigned long room = compress_room(payload_length);
  std::vector<uint8_t> packed(room, 0);
  unsigned long packed_length = room;
  int rc = zlib->compress(packed.data(), &packed_length, payload, payload_length);
  // The compressed length is written as 16 bits, so a result above 65535 bytes is given up even
  // when compress itself succeeded.
  if (rc != 0 || packed_length > 0xFFFF) {
    log_error("message not sent: compress failed (%d)", rc);
    return {};
  }
  // The inner packet: status 0, message id 0, the compressed length and bytes.
  Tput_protocol inner(kCmdMessage, static_cast<uint32_t>(packed_length) + 128);
  put_inner_body(inner, kDeliveryLive, 0, packed.data(), static_cast<uint16_t>(packed_length));
  inner.finish();
  // The push text fits the kernel's field (511 bytes) and is never cut inside a character.
  char push[512];
  copy_cut(push, sizeof push, std::string(push_text).c_str());
  std::string obj = customobj ? fixed_text(customobj, 64) : std::string();
  // A club message is addressed to the club's id, any other to the recipient's. The view below
  // points at this variable, so it must live until the outer body is written.
  const uint32_t single = type == kMsgClub ? sendcid : recvid;
  tag_outer_message_view m;
  m.target_kind = static_cast<uint16_t>(type);
  m.sender = sendid;
  if (list) {
    m.count = static_cast<uint16_t>(list->size());
    m.list_flag = obj.empty() ? 0 : 1;
    m.list_name = obj;
    // The view borrows the caller's list without copying it.
    m.targets = list->data();
    m.target_count = list->size();
  } else {
    m.count = 1;
    m.targets = &single;
    m.target_count = 1;
  }
  m.preview_flag = push[0] ? 1 : 0;
  m.preview = push;
  m.inner = inner.data();
  m.inner_length = static_cast<uint16_t>(inner.length());
  // The inner length was narrowed to 16 bits just above; a packet too long for that is turned away
  // here, before the view is used.
  if (inner.failed() || inner.length() > 0xFFFF) return {};
  Tput_protocol outer(kCmdMessage, static_cast<uint32_t>(outer_message_size(m)) + 16);
  if (!put_outer_body(outer, m)) return {};
  outer.finish();
  return std::vector<uint8_t>(outer.data(), outer.data() + outer.length());
}

bool Tfun_message_transceiver::send_message_packet(const uint8_t* payload, uint32_t payload_length, int32_t type,
                                                   uint32_t sendcid, uint32_t sendid, uint32_t recvid,
                                                   const char* customobj, std::string_view push_text,
                                                   const std::vector<uint32_t>* list, uintptr_t caller) {
  uint32_t count = list ? static_cast<uint32_t>(list->size()) : 1;
  // Four bytes for each recipient, the payload and 512 bytes of allowance: 100 recipients and 2000
  // bytes make 400 + 2000 + 512 = 2912. The payload counts uncompressed, so a text that compresses
  // well can still take the package upload.
  uint64_t estimate = 4ull * count + payload_length + 512;
  std::vector<uint8_t> outer =
      build_outer_packet(payload, payload_length, type, sendcid, sendid, recvid, customobj, push_text, list);
  if (outer.empty()) return false;
  if (estimate > kDirectSendLimit) {
    // The package upload carries the outer packet as built, its length word left 0.
    store_u32(outer.data(), 0);
    if (!hooks.send_oversized) {
      log_error("message of %u bytes not sent: no package upload in this client", payload_length);
      return false;
    }
    return hooks.send_oversized(outer, caller);
  }
  Tptl_protocol* p = protocol();
  Trun_net* net = p ? p->net() : nullptr;
  if (!net) return false;
  // A send that took only part of the packet counts as failed. True means the connection object
  // took all of it, not that a recipient has it.
  return net->send(outer.data(), static_cast<uint32_t>(outer.size())) == outer.size();
}

uint32_t Tfun_message_transceiver::send_message_ack(uint32_t message_id, const char* customobj) {
  return kv::send_message_ack(protocol(), message_id, customobj);
}

// Reads a notice's fixed fields and three texts from behind the message head and hands the record
// to the main window. Nothing is stored here, unlike with a chat message.
void Tfun_message_transceiver::deliver_notice(uint32_t message_id, const uint8_t* payload, uint32_t size) {
  TMemCursor c(payload, size, kMessageHeadSize);
  auto* n = new tag_notice_record();
  std::memset(n, 0, sizeof *n);
  uint16_t placement = 0, width = 0, height = 0;
  c.get_u32(n->sender);
  c.get_u16(n->kind);
  c.get_u16(n->seconds);
  c.get_u16(placement);
  c.get_u16(width);
  c.get_u16(height);
  n->placement = placement;
  n->width = width;
  n->height = height;
  take_text(c, n->title, sizeof n->title);
  take_text(c, n->body, sizeof n->body);
  take_text(c, n->time_text, sizeof n->time_text);
  // The window message takes over the record; it must not be touched after this.
  KVM_NOTICE.post(owner_window_, std::unique_ptr<tag_notice_record>(n));
  Tptl_protocol* p = protocol();
  // This method is not told how the notice arrived, so it sends both receipts: the one on_delivery
  // uses for live messages and the one it uses for stored ones.
  send_message_ack(message_id, "");
  if (p) p->send_ack(message_id, "");
}

// Takes one packet from the kernel, in this order: end of a stored batch, unreadable payload,
// notice, club mode, stored message, live message. Each case returns by itself, and its receipt
// depends on the status: send_ack for a stored message, send_message_ack for a live one.
void Tfun_message_transceiver::on_delivery(const uint8_t* packet, uint32_t length) {
  Tdbx_imdb* db = store();
  Tptl_protocol* p = protocol();
  if (!db || !db->is_open() || !p) return;  // no store: dropped without a receipt
  uint16_t status = 0;
  // The status is read by itself first, because the packet that ends a batch is handled without
  // reading a message from it.
  if (!read_inner_status(packet, length, status)) return;
  if (status == kDeliveryEnd) {
    // A batch the worker ended itself (a message it could not store) asked for its notices then.
    if (!worker_ || !worker_->take_cut()) {
      p->send_stored_done(0);
      // Posted before the worker posts the batch, so the main window has it ahead of the batch's
      // 2070s; the connection thread never waits for the main window.
      PostMessage(owner_window_, KVM_STORED_END, 0, 0);
    }
    // The worker is told of the end in both cases, also when it cut the batch itself.
    if (worker_) worker_->end_of_batch();
    return;
  }
  tag_inner_message inner;
  if (!read_inner_message(packet, length, inner) || inner.packed_length == 0) return;
  const uint32_t message_id = inner.message_id;

  Tdll_zlib* zlib = p->zlib();
  if (!zlib || !zlib->uncompress) return;
  std::vector<uint8_t> payload(kPayloadLimit, 0);
  // On input this is the room in the buffer, on return the inflated size. A payload that would
  // inflate past the limit makes uncompress fail and is handled as unreadable.
  unsigned long size = kPayloadLimit;
  int rc = zlib->uncompress(payload.data(), &size, inner.packed, inner.packed_length);
  tag_message_head head;
  if (rc != 0 || !read_message_head(payload.data(), size, head)) {
    // Unreadable: acknowledged so the kernel does not keep it, never stored or shown.
    log_error("delivery %u dropped: its payload does not decompress (%d)", message_id, rc);
    // Any other status gets no receipt here.
    if (status == kDeliveryStored) {
      p->send_ack(message_id, "");
    } else if (status == kDeliveryLive) {
      send_message_ack(message_id, "");
    }
    return;
  }
  uint32_t type = head.type;
  const uint32_t sendcid = head.club;
  const uint32_t sendid = head.sender;
  uint32_t recvid = head.recipient;
  const uint32_t sender_status = head.sender_status;
  Trun_base* base = p->base();
  uint32_t own = base ? base->my_uid : 0;
  bool was_multi = false;
  // A multi-party message is turned into a personal one addressed to this user, so it is stored
  // and shown like one. was_multi keeps the difference, which the type no longer tells.
  if (type == kMsgMultiParty) {
    was_multi = true;
    recvid = own;
    type = kMsgPersonal;
  }
  // Tested before a chat record is made, because a notice has other fields behind the same head.
  if (type == kMsgNotice) {
    deliver_notice(message_id, payload.data(), static_cast<uint32_t>(size));
    return;
  }
  auto rec = std::make_unique<tag_db_message>();
  // Starts the record as zeros, so the fields not set below are 0 or empty.
  std::memset(rec.get(), 0, sizeof(tag_db_message));
  rec->id = message_id;
  rec->type = static_cast<int32_t>(type);
  rec->sendcid = sendcid;
  rec->sendid = sendid;
  rec->recvid = recvid;
  rec->showed = 0;
  TMemCursor texts(payload.data(), static_cast<uint32_t>(size), kMessageHeadSize);
  take_text(texts, rec->message, sizeof rec->message);
  take_text(texts, rec->time, sizeof rec->time);
  take_text(texts, rec->customobj, sizeof rec->customobj);

  // Club modes.
  Tdirectory* const dir = directory();
  if (type == kMsgClub && dir) {
    uint32_t mode = 0;
    bool known = false;
    {
      // The mode is copied out under the read lock, as the club pointer may be used only while it
      // is held. The lock is gone before a receipt is sent or the window hook is called.
      Tread_guard g(dir->clubs.lock());
      if (tag_ui_clubdata* club = dir->clubs.find_club(sendcid)) {
        known = true;
        mode = club->msgmode;
      }
    }
    // A blocked club's message is acknowledged, so the kernel does not offer it again, but neither
    // stored nor shown.
    if (known && mode == kClubModeBlocked) {
      if (status == kDeliveryStored) {
        p->send_ack(message_id, rec->customobj);
      } else {
        send_message_ack(message_id, rec->customobj);
      }
      return;
    }
    if (known && mode == kClubModeSilent) {
      bool open = hooks.club_window_open && hooks.club_window_open(sendcid);
      // With the club's window closed the message is stored as already shown; with it open it
      // stays marked as not shown. Without the hook the window counts as closed.
      rec->showed = open ? 0 : 1;
      if (status != kDeliveryStored && status != kDeliveryLive) return;
      // The worker acknowledges it once stored (a live one too, so the kernel does not keep it).
      if (worker_) worker_->push(rec.release(), status == kDeliveryStored);
      return;
    }
  }

  if (status == kDeliveryStored) {
    // A stored message that names no recipient is filed under this user's id.
    if (rec->recvid == 0) rec->recvid = own;
    // The worker acknowledges it (25, which asks for the next) once it is stored.
    if (worker_) worker_->push(rec.release(), true);
    return;
  }
  if (status != kDeliveryLive) return;

  if (dir) {
    if (sender_status != 6) {
      dir->users.set_status(sendid, static_cast<uint16_t>(sender_status), true, 0, {}, 0, 0, 0);
    }
    // The type was rewritten above, so the sender of a multi-party message is allowed here too.
    if (type == kMsgPersonal) allow_sender(dir, sendid);
  }
  // Stored before it is acknowledged: the kernel deletes its copy on the receipt, so a message the
  // store refused stays with the kernel (no receipt, not shown) and comes back as a stored message.
  // One the store holds already is acknowledged and neither stored nor shown again.
  int stored = -1;
  // The result is negative when nothing was stored, 0 when the store already held the message and
  // positive when the row is new. It starts at -1, so a step that ends before the insert counts as
  // a failure.
  const Tsql_status s = db->step([&] { stored = db->insert_delivered(*rec, message_id); });
  if (stored < 0) {
    log_error("live message %u could not be stored: %s; left with the kernel", message_id, s.message());
    return;
  }
  // Sent before the duplicate test, so a message delivered again is acknowledged again and the
  // kernel can delete its copy.
  send_message_ack(message_id, rec->customobj);
  if (stored == 0) {
    count_duplicate(message_id, rec->sendid);
    return;
  }
  if (rec->customobj[0] && hooks.add_object) {
    uint32_t owner = rec->type == kMsgClub ? rec->recvid : rec->sendid;
    hooks.add_object(rec->type, rec->customobj, owner, message_id);
  }
  // Done after the insert, so it changes only the record that goes to the window, not the stored
  // row.
  Tfun_sqlite3_common::swap_quotes(rec->message, false);
  // The record moves to the window message here and must not be used afterwards; was_multi goes
  // along as the second value.
  KVM_MESSAGE_LIVE.post(owner_window_, std::move(rec), was_multi);
}

}  // namespace kv
