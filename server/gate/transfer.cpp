// Transfer connections of the login server: snapshots, stored files, photos and offline files.
#include <algorithm>
#include <cstring>

#include "framework/packet.h"
#include "framework/user_access.h"
#include "framework/utils.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "server/gate/extras.h"
#include "server/gate/gate.h"

namespace kv::gate {

namespace {

// Snapshot kinds whose id names the user who asks.
bool snapshot_names_user(uint16_t kind) {
  return kind == kSnapOrganisation || kind == kSnapClubs || kind == kSnapClubSearch || kind == kSnapGroups;
}
bool is_snapshot(uint16_t kind) {
  return kind == kSnapOrganisation || kind == kSnapUserTexts || kind == kSnapClubs || kind == kSnapClubSearch ||
         kind == kSnapGroups;
}
// Kinds read from a blob built at the open (snapshots and lists) rather than from a stored file.
bool serves_blob(uint16_t kind) { return is_snapshot(kind) || kind == kSnapRegistration || kind == kSnapOrder; }
bool contains(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// ---------------------------------------------------------------------------------------------

void Tlst_signins::record(const std::string& address, uint32_t uid, uint64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  // Forget what is past the grace time, so that the table stays small.
  for (auto it = by_address_.begin(); it != by_address_.end();) {
    auto& users = it->second;
    for (auto u = users.begin(); u != users.end();) {
      u = ms_between(u->second, now_ms) > kSignInGraceMs ? users.erase(u) : std::next(u);
    }
    it = users.empty() ? by_address_.erase(it) : std::next(it);
  }
  uint64_t& when = by_address_[address][uid];
  when = std::max(when, now_ms);
}

std::vector<uint32_t> Tlst_signins::users_at(const std::string& address, uint64_t now_ms) {
  std::vector<uint32_t> out;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return out;
  for (const auto& [uid, when] : it->second) {
    if (ms_between(when, now_ms) <= kSignInGraceMs) out.push_back(uid);
  }
  return out;
}

void Tgate_extras::record_signin(const std::string& address, uint32_t uid) {
  if (uid != 0 && !address.empty()) signins_.record(address, uid, get_tick_count64());
}

uint32_t Tgate_extras::session_user(const std::string& token, const std::string& address) {
  Tfun_worker* w = main_.worker();
  if (!w) return 0;
  return user_of_token(w->db().pool().get(), w->db().prefix(), token, address);
}

std::vector<uint32_t> Tgate_extras::users_at(const std::string& address) {
  std::vector<uint32_t> uids = signins_.users_at(address, get_tick_count64());
  if (address.empty()) return uids;
  Tfun_worker* w = main_.worker();
  if (!w) return uids;
  std::vector<tag_sql_row> rows;
  std::string t = w->db().table_name("imustate");
  if (w->db().query(
          [&](MYSQL* h) {
            return "select uid from " + t + " where uip = '" + mysql_escape(h, address) + "' and ustate <> 4;";
          },
          rows)) {
    for (const tag_sql_row& r : rows) {
      uint32_t uid = col_u32(r, 0);
      if (uid != 0 && !contains(uids, uid)) uids.push_back(uid);
    }
  }
  return uids;
}

// ---------------------------------------------------------------------------------------------
// Routing

void Tgate_extras::on_transfer_recv(tag_iocp_node* node, int first) {
  auto* t = reinterpret_cast<tag_gate_transfer*>(kvpump::load_owner(node));
  if (first == 1 && !t && kvpump::load_state(node) == 0) {
    t = transfers_.make(node, kvpump::load_generation(node), get_tick_count64());
    kvpump::store_owner(node, reinterpret_cast<uintptr_t>(t));
    kvpump::store_state(node, kNodeTransfer);
  } else if (first != 0 || !t || kvpump::load_state(node) != kNodeTransfer) {
    // A transfer packet of a connection that opened none (or not as its first packet).
    if (Tfun_worker* w = main_.worker()) w->drop(node, kDropState);
    return;
  }
  t->last_ms = get_tick_count64();
  t->busy = true;
  if (handle_transfer_request(*t, node)) {
    kvpump::store_state(node, kNodeTransferDone);
    kvpump::store_owner(node, 0);
    transfers_.free(t);
    main_.close_node(node);
    return;
  }
  // A request that took long (a large list built) counts from its end.
  t->last_ms = get_tick_count64();
  t->busy = false;
}

size_t Tgate_extras::close_quiet_transfers(uint64_t now_ms, uint32_t idle_ms) {
  std::vector<std::pair<tag_iocp_node*, uint32_t>> quiet;
  transfers_.for_each([&](tag_gate_transfer& t) {
    const uint64_t last = t.last_ms.load();
    if (!t.busy.load() && now_ms > last && now_ms - last >= idle_ms) quiet.emplace_back(t.node, t.generation);
  });
  // Closed by generation: a record that serves another connection by now is left alone. The
  // close event frees the transfer and what it holds.
  for (const auto& [node, generation] : quiet) {
    debug_printf("transfers: a transfer connection asked for nothing in %u ms; closing", idle_ms);
    main_.close_node(node, generation);
  }
  return quiet.size();
}

void Tgate_extras::on_close(tag_iocp_node* node) {
  if (!node) return;
  const int32_t state = kvpump::load_state(node);
  if (state != kNodeTransfer && state != kNodeTransferDone) return;
  auto* t = reinterpret_cast<tag_gate_transfer*>(kvpump::load_owner(node));
  kvpump::store_owner(node, 0);
  transfers_.free(t);  // a broken-off upload leaves no file behind
}

const std::vector<tag_gate_transfer_row>& Tgate_extras::transfer_rows() {
  using X = Tgate_extras;
  static const std::vector<tag_gate_transfer_row> kRows = {
      {kCmdTransferOpen, &X::on_read,
       "a connection's first packet; a user's data only for a user signed in from the address, with its session token",
       "open a snapshot, list, photo or stored file for reading"},
      {kCmdTransferPiece, &X::on_piece_request, "the connection that opened a read", "one piece read"},
      {kCmdTransferWrite, &X::on_write, "the user of the session token, signed in from the address, for himself",
       "open an upload"},
      {kCmdTransferUpload, &X::on_piece, "the connection that opened an upload", "one piece written"},
      {kCmdTransferFinish, &X::on_finish, "the connection that opened an upload", "the upload stored"},
  };
  return kRows;
}

bool Tgate_extras::handle_transfer_request(tag_gate_transfer& t, tag_iocp_node* node) {
  static const Tcommand_index<tag_gate_transfer_row> index(transfer_rows());
  const tag_gate_transfer_row* row = index.find(packet_command(node->buffer));
  if (!row) {
    if (Tfun_worker* w = main_.worker()) w->drop(node, kDropUnknownCommand);
    return false;  // the transfer goes on
  }
  return (this->*(row->handler))(t, node);
}

std::string Tgate_extras::upload_folder_of_kind(uint16_t kind) const {
  // Kind 0 reads come from the web root's file folder, which the web service publishes (the
  // client update among its files): uploads of kind 0 land in a folder of their own, where
  // nothing is served from.
  if (kind == kFileKindWeb) return join_path(main_.program_folder(), "/data/upload");
  return folder_of_kind(kind);
}

std::string Tgate_extras::folder_of_kind(uint16_t kind) const {
  switch (kind) {
    case kFileKindWeb:
      return join_path(main_.program_folder(), "/webroot/files");
    case kFileKindPhoto:
      return join_path(main_.program_folder(), "/data/photo");
    case kFileKindOffline: {
      std::string f = join_path(main_.program_folder(), "/data/transfer");
      make_dirs(f);
      return f;
    }
    default:
      return std::string();
  }
}

void Tgate_extras::send(tag_iocp_node* node, const Tbytes& packet) {
  main_.send_to_node(node, packet.data(), static_cast<uint32_t>(packet.size()));
}

// ---------------------------------------------------------------------------------------------
// Reading

bool Tgate_extras::on_read(tag_gate_transfer& t, tag_iocp_node* node) {
  tag_transfer_open request;
  if (!read_transfer_open(node->buffer, static_cast<uint32_t>(node->length), request)) return true;
  const uint16_t kind = request.kind;
  t.kind = kind;
  t.from_blob = serves_blob(kind);
  std::string peer = fixed_text(node->peer_ip, sizeof node->peer_ip);
  Tfun_worker* w = main_.worker();
  if (!w) return true;

  if (kind == kSnapRegistration) {
    Tsvr_config* c = main_.config();
    if (!c || !c->signup().regid_switch) {
      send(node, transfer_size_reply32(kTransferStatusNone, 0));
      return true;
    }
    std::vector<uint8_t> raw;
    uint32_t count = 0;
    Tbytes blob;
    if (build_registration_list(w->db(), raw, count) && count > 0 && main_.zlib().bound()) {
      std::vector<uint8_t> packed(raw.size() + raw.size() / 2 + 64);
      unsigned long len = packed.size() - 4;
      if (main_.zlib().api().compress(packed.data() + 4, &len, raw.data(), raw.size()) == 0) {
        store_u32(packed.data(), static_cast<uint32_t>(raw.size()));
        packed.resize(len + 4);
        blob = std::move(packed);
      }
    }
    t.serve_blob(std::move(blob));
    send(node, transfer_size_reply32(t.blob_size() == 0 ? kTransferStatusNone : kTransferStatusOk,
                                     static_cast<uint32_t>(t.blob_size())));
    return t.blob_size() == 0;  // nothing to serve: the transfer ends
  }

  // Everything else is for a user signed in from this address.
  std::vector<uint32_t> uids = users_at(peer);
  bool signed_in = !uids.empty();

  if (is_snapshot(kind)) {
    if (!signed_in || (snapshot_names_user(kind) && !contains(uids, request.id))) {
      send(node, transfer_size_reply32(kTransferStatusNone, 0));
      return true;
    }
    t.serve_blob(w->build_snapshot(kind, request.id,
                                   kind == kSnapClubSearch ? std::string_view(request.name) : std::string_view()));
    send(node, transfer_size_reply32(t.blob_size() == 0 ? kTransferStatusNone : kTransferStatusOk,
                                     static_cast<uint32_t>(t.blob_size())));
    return t.blob_size() == 0;
  }
  if (kind == kSnapOrder) {
    // The login server keeps no order list: it answers "none" and the transfer ends.
    send(node, transfer_size_reply32(kTransferStatusNone, 0));
    return true;
  }
  // Stored files. An offline file is one user's data: it is read only with the session token of
  // a user signed in from this address.
  std::string folder = folder_of_kind(kind);
  if (!signed_in || folder.empty() || !transfer_name_ok(request.name) ||
      (kind == kFileKindOffline && session_user(request.token, peer) == 0)) {
    send(node, transfer_size_reply(kTransferStatusNone));
    return true;
  }
  std::string path = folder + "/" + request.name;
  if (!file_exists(path) || !t.reader.open(path)) {
    send(node, transfer_size_reply(kTransferStatusNone));
    return true;
  }
  send(node, transfer_size_reply32(kTransferStatusOk, static_cast<uint32_t>(t.reader.size())));
  return false;
}

bool Tgate_extras::on_piece_request(tag_gate_transfer& t, tag_iocp_node* node) {
  Tbytes reply;
  Ttransfer_step step = t.serve_piece(node->buffer, static_cast<uint32_t>(node->length), kTransferPiece, reply);
  if (step == Ttransfer_step::refused) return true;
  send(node, reply);
  return step == Ttransfer_step::last;
}

// ---------------------------------------------------------------------------------------------
// Writing

bool Tgate_extras::on_write(tag_gate_transfer& t, tag_iocp_node* node) {
  if (t.writer.is_open()) return true;
  tag_transfer_write request;
  if (!read_transfer_write(node->buffer, static_cast<uint32_t>(node->length), request)) return true;
  const uint16_t kind = request.kind;
  const uint32_t id = request.id;
  t.kind = kind;
  t.from_blob = serves_blob(kind);
  std::string peer = fixed_text(node->peer_ip, sizeof node->peer_ip);
  // The uploader is the user whose session token the request carries, signed in from this
  // address, and the request names that user (a photo, an offline file, a file): nobody writes
  // for another user, also behind a shared address.
  uint32_t uploader = session_user(request.token, peer);
  if (uploader == 0 || uploader != id) return true;
  Tsvr_config* c = main_.config();
  Tfun_worker* w = main_.worker();
  // No upload is larger than the largest file the login reply lets a client send through the
  // server.
  const tag_file_settings files = c ? c->file_settings() : tag_file_settings{};
  uint64_t limit = static_cast<uint64_t>(c && files.offlinemaxsize > 0 ? files.offlinemaxsize : 0) * kMebibyte;
  if (request.size > limit) return true;
  // The file address filter of offline files.
  if (kind == kFileKindOffline && c && files.ipfilter && w) {
    std::string last;
    Tlst_filefilter* filter = main_.filefilter();
    if (w->db().db_last_login_ip(id, last) && filter && !filter->is_filtered_ip(last)) {
      std::string text = files.ipfiltermsg ? filter->message() : std::string();
      if (text.size() > 8192) text.resize(8192);
      // 1512: from 12, the text's length (u16) and the text, no terminator.
      Tput_packet out(kCmdTransferRefused, static_cast<uint32_t>(kPacketHeadSize + 2 + text.size()));
      out.put_u16(static_cast<uint16_t>(text.size()));
      out.put_bytes(text.data(), static_cast<uint32_t>(text.size()));
      out.finish();
      send(node, std::vector<uint8_t>(out.data(), out.data() + out.length()));
      return true;
    }
  }
  std::string folder = upload_folder_of_kind(kind);
  if (folder.empty() || !transfer_name_ok(request.name)) return true;
  // A photo is the uploader's own: its name is the user id.
  if (kind == kFileKindPhoto && request.name != std::to_string(id)) return true;
  if (!make_dirs(folder) || !t.writer.create(folder + "/" + request.name, request.size)) return true;
  t.write_kind = kind;
  t.write_id = id;
  send(node, transfer_ready_reply(kTransferPiece));
  return false;
}

bool Tgate_extras::on_piece(tag_gate_transfer& t, tag_iocp_node* node) {
  Tbytes reply;
  Ttransfer_step step = t.take_piece(node->buffer, static_cast<uint32_t>(node->length), kTransferPiece, reply);
  if (step == Ttransfer_step::refused) return true;
  if (step == Ttransfer_step::more) send(node, reply);
  return false;  // after the last piece the client finishes with 1510
}

bool Tgate_extras::on_finish(tag_gate_transfer& t, tag_iocp_node* node) {
  if (!t.writer.is_open()) return true;
  tag_transfer_finish request;
  if (!read_transfer_finish(node->buffer, static_cast<uint32_t>(node->length), request)) return true;
  // Only a complete upload is stored; a photo replaces the user's own, any other file never
  // replaces one that exists.
  bool exists = false;
  std::string target = t.writer.final_path();
  if (!t.writer.done() || !t.writer.commit(target, t.write_kind == kFileKindPhoto, exists)) {
    t.writer.abort();
    return true;
  }
  send(node, transfer_stored_reply());
  if (request.kind == kFileKindPhoto && t.write_kind == kFileKindPhoto && request.id == t.write_id) make_avatars(request.id);
  return true;
}

void Tgate_extras::make_avatars(uint32_t id) {
  if (!make_avatar_image_) return;
  std::string folder = join_path(main_.program_folder(), "/data/photo");
  std::string source = folder + "/" + std::to_string(id);
  std::u16string src = utf8_to_utf16(source);
  std::u16string big = utf8_to_utf16(source + "m");
  std::u16string small = utf8_to_utf16(source + "s");
  // The upload is decoded once: the small avatar is made from the big one.
  if (make_avatar_image_(src.c_str(), big.c_str(), 280, 280) != 1) return;
  make_avatar_image_(big.c_str(), small.c_str(), 64, 64);
}

}  // namespace kv::gate
