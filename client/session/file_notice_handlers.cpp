// Handlers of the file notices and transfer signals the kernel carries: 1006 (an offline file
// offered, live or replayed from what the kernel stored), 1007 (a transfer's state changed), 1008
// (new transfer size limits), 2002 (a peer's file offer), 2011-2013 (the peer's answers) and 2014
// (the relay refused an offer to a receiver).
//
// The replay: after the stored chat messages the client sends 1005 with 0; the kernel sends the
// first stored notice (status 1, its stored id at +14); after each stored 1006, and after a stored
// 1007, the client asks for the next with 1005 with 1; a 1006 with status 2 ends the replay.
//
// They run on the session's connection thread, read only within the received length, and hand
// every record they post to the main window with the message (it frees what it does not keep).
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/run_base.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_handlers.h"
#include "client/session/run_net.h"
#include "client/store/imdb.h"
#include "client/transfer/core/file_stores.h"
#include "client/transfer/core/rendezvous.h"
#include "framework/document_packets.h"
#include "framework/notice_packets.h"
#include "framework/packet.h"
#include "framework/satellite_packets.h"
#include "platform/log.h"

namespace kv {

namespace {

// The decompressed body of a 1006 never needs more: 24 bytes and three texts of at most 512, 128
// and 64 bytes. A body that inflates past it is dropped.
constexpr unsigned long kDocumentBodyMax = 4096;
constexpr uint16_t kStatusLive = 0, kStatusStored = 1, kStatusNoneLeft = 2;
constexpr uint16_t kKindKnown = 5, kKindAcknowledged = 7;

// The last element of an offered name: whatever a peer puts before a separator is not ours.
std::string last_element(std::string name) {
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name.erase(0, cut + 1);
  return name;
}

std::string arrival_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  return text;
}

Tdbx_imdb* open_store(Tptl_protocol* protocol) {
  Tdbx_imdb* store = protocol->store();
  return store != nullptr && store->is_open() ? store : nullptr;
}

void send_next_stored(Tptl_protocol* protocol) { protocol->send_stored_done(1); }

}  // namespace

// 1006: u16 status, u32 stored id, u16 compressed length L, L bytes of zlib data.
void on_cmd_document(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  if (is_end_of_documents(packet, length)) return;
  tag_document_fields doc;
  if (!read_document(packet, length, doc)) return;
  const uint16_t status = doc.status;
  const uint32_t stored_id = doc.id;
  Tdll_zlib* zlib = protocol->zlib();
  if (doc.packed.empty() || zlib == nullptr || zlib->uncompress == nullptr) {
    // A stored notice that cannot be read still moves the replay on.
    if (status == kStatusStored) send_next_stored(protocol);
    return;
  }
  std::vector<uint8_t> body(kDocumentBodyMax);
  unsigned long body_length = body.size();
  if (zlib->uncompress(body.data(), &body_length, doc.packed.data(), doc.packed.size()) != 0) {
    debug_printf("1006: the notice's body did not inflate");
    if (status == kStatusStored) send_next_stored(protocol);
    return;
  }
  tag_offline_file_body_fields file;
  if (!read_offline_file_body(body.data(), body_length, file) || file.guid.empty()) {
    if (status == kStatusStored) send_next_stored(protocol);
    return;
  }
  // Each text is kept to the client's field (the terminator counted).
  const uint32_t peer = file.sender;
  const std::string name = file.name.substr(0, 511), guid = file.guid.substr(0, 127),
                    third = file.time_text.substr(0, 63);
  Tdbx_imdb* store = open_store(protocol);
  Trun_net* net = protocol->net();
  auto known = std::make_unique<tag_file_data>();
  std::memset(known.get(), 0, sizeof *known);
  if (store != nullptr && store->select_file_by_guid(guid.c_str(), known.get())) {
    if (known->work_type == 0 && known->transfer_state == 0 && known->user_id == peer) {
      // Offered before and never answered (the program ended while the offer waited): the server
      // still holds the file, and the offer shows again.
      known->notice_id = stored_id;
      if (status == kStatusLive) {
        KVM_DOCUMENT_NEW.post(protocol->owner(), std::move(known));
      } else {
        KVM_DOCUMENT_STORED.post(protocol->owner(), std::move(known));
        send_next_stored(protocol);
      }
      return;
    }
    // Known here already and answered: answered as a duplicate to the one who offered it.
    if (net != nullptr) net->send_file_notice(stored_id, peer, guid, kKindKnown);
    send_next_stored(protocol);
    return;
  }
  auto row = std::make_unique<tag_file_data>();
  std::memset(row.get(), 0, sizeof *row);
  row->notice_id = stored_id;
  row->work_type = 0;
  row->transfer_state = 0;
  row->user_id = peer;
  set_fixed_text(row->remote_filename, sizeof row->remote_filename, last_element(name));
  row->file_size = file.size;
  set_fixed_text(row->verify_guid, sizeof row->verify_guid, guid);
  set_fixed_text(row->upload_time, sizeof row->upload_time, third);
  set_fixed_text(row->begin_time, sizeof row->begin_time, arrival_time_text());
  if (store != nullptr && store->insert(row.get(), kPartFiles) < 0) debug_printf("1006: the row was not stored");
  if (status == kStatusLive) {
    KVM_DOCUMENT_NEW.post(protocol->owner(), std::move(row));
  } else {
    KVM_DOCUMENT_STORED.post(protocol->owner(), std::move(row));
  }
  if (status == kStatusStored) send_next_stored(protocol);
}

// 1007: a transfer's state told by the other party (read_file_notice).
void on_cmd_file_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_file_notice_fields notice;
  if (!read_file_notice(packet, length, notice)) return;
  const uint16_t status = notice.status, kind = notice.kind;
  const uint32_t stored_id = notice.stored_id, second_id = notice.second_id, sender = notice.sender;
  // The texts are kept to the client's fields (the terminator counted); a name cut off by the
  // packet's end reads empty and names no file.
  const std::string time_text = notice.time_text.substr(0, 63), guid = notice.name.substr(0, 127);
  if (kind >= 2 && kind <= 5 && !guid.empty()) {
    Tdbx_imdb* store = open_store(protocol);
    auto row = std::make_unique<tag_file_data>();
    std::memset(row.get(), 0, sizeof *row);
    if (store != nullptr && store->select_file_by_guid(guid.c_str(), row.get())) {
      set_fixed_text(row->end_time, sizeof row->end_time, time_text);
      row->transfer_state = kind;
      row->user_id = sender;
      store->update_file_state(*row);
      KVM_FILE_NOTICE.post(protocol->owner(), std::move(row), kind);
    }
  }
  if (status == kStatusStored) {
    if (Trun_net* net = protocol->net()) net->send_file_notice(stored_id, second_id, {}, kKindAcknowledged);
    send_next_stored(protocol);
  }
}

// 1008: the largest file of an online and of an offline transfer (megabytes).
void on_cmd_server_values(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t online = 0, offline = 0;
  if (!read_server_values(packet, length, online, offline)) return;
  if (Trun_base* base = protocol->base()) {
    base->maxsize = online;
    base->offlinemaxsize = offline;
  }
}

// 2002 (944 bytes): a peer's offer; the pair (sender, key) is remembered for its cancel notices.
void on_cmd_file_offer(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  auto offer = std::make_unique<tag_file_offer>();
  if (!parse_offer_delivered(packet, length, *offer)) return;
  const std::string name = last_element(offer->name);
  if (name.empty() || name == "." || name == "..") {
    // Nothing names a file inside the receive folder: the offer is refused, never received.
    log_error("file offer %u of user %u names no file; refused", offer->key, offer->sender_uid);
    Trun_net* net = protocol->net();
    Trun_base* base = protocol->base();
    if (net != nullptr && base != nullptr) {
      const std::vector<uint8_t> refusal = build_offer_refused(base->my_uid, offer->sender_uid, offer->key, true);
      net->send(refusal.data(), static_cast<uint32_t>(refusal.size()));
    }
    return;
  }
  if (Tfun_fileidcache* cache = protocol->file_id_cache()) cache->add(packet, length);
  set_fixed_text(offer->name, sizeof offer->name, name);
  KVM_FILE_OFFER.post(protocol->owner(), std::move(offer));
}

// 2011 (32 bytes): the receiver refused (+28 not 0) or accepted.
void on_cmd_offer_answer(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_offer_signal s;
  if (!parse_offer_signal(packet, length, s)) return;
  if (s.flag != 0) {
    protocol->post(KVM_OFFER_REFUSED, s.first_uid, s.key);
  } else {
    protocol->post(KVM_OFFER_ACCEPTED, s.first_uid, s.key);
  }
}

// 2012 (32 bytes): the sender cancelled an offer; passed on only for an offer received here.
void on_cmd_offer_cancelled(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_offer_signal s;
  if (!parse_offer_signal(packet, length, s)) return;
  Tfun_fileidcache* cache = protocol->file_id_cache();
  if (cache == nullptr || !cache->contains(s.second_uid, s.key)) return;
  if (s.flag != 0) {
    protocol->post(KVM_OFFER_CANCELLED_FLAG, s.second_uid, s.key);
  } else {
    protocol->post(KVM_OFFER_CANCELLED, s.second_uid, s.key);
  }
}

// 2013 (28 bytes): the sender switched the offer to an offline file.
void on_cmd_offer_finished(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_offer_signal s;
  if (!parse_offer_signal(packet, length, s)) return;
  protocol->post(KVM_OFFER_FINISHED, s.second_uid, s.key);
}

// 2014: the relay refused the own offers to a receiver; the main window hands the text to the
// sending nodes of that receiver that have not started.
void on_cmd_lane_refusal(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  auto refusal = std::make_unique<tag_lane_refusal>();
  if (!parse_lane_refusal(packet, length, *refusal)) return;
  KVM_LANE_REFUSAL.post(protocol->owner(), std::move(refusal));
}

}  // namespace kv
