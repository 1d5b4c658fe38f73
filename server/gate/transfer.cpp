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
bool contains(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// ---------------------------------------------------------------------------------------------

void Tlst_signins::record(const std::string& address, uint32_t uid, uint64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  // Forget what is past the grace time, so that the table stays small.
  for (auto it = by_address_.begin(); it != by_address_.end();) {
    auto& users = it->second;
    for (auto u = users.begin(); u != users.end();) {
      u = now_ms - u->second > kSignInGraceMs ? users.erase(u) : std::next(u);
    }
    it = users.empty() ? by_address_.erase(it) : std::next(it);
  }
  by_address_[address][uid] = now_ms;
}

std::vector<uint32_t> Tlst_signins::users_at(const std::string& address, uint64_t now_ms) {
  std::vector<uint32_t> out;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return out;
  for (const auto& [uid, when] : it->second) {
    if (now_ms - when <= kSignInGraceMs) out.push_back(uid);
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
  std::vector<tag_row> rows;
  std::string t = w->db().table_name("imustate");
  if (w->db().query(
          [&](MYSQL* h) {
            return "select uid from " + t + " where uip = '" + mysql_escape(h, address) + "' and ustate <> 4;";
          },
          rows)) {
    for (const tag_row& r : rows) {
      uint32_t uid = col_u32(r, 0);
      if (uid != 0 && !contains(uids, uid)) uids.push_back(uid);
    }
  }
  return uids;
}

// ---------------------------------------------------------------------------------------------
// Routing

void Tgate_extras::on_transfer_recv(tag_iocp_node* node, int first) {
  auto* t = reinterpret_cast<tag_gate_transfer*>(node->owner);
  if (first == 1 && !t && node->state == 0) {
    t = new tag_gate_transfer();
    {
      std::lock_guard<std::mutex> guard(transfers_lock_);
      transfers_.push_back(t);
    }
    node->owner = reinterpret_cast<uintptr_t>(t);
    node->state = kNodeTransfer;
  } else if (first != 0 || !t || node->state != kNodeTransfer) {
    return;
  }
  if (handle_transfer_request(*t, node)) {
    node->state = kNodeTransferDone;
    node->owner = 0;
    free_transfer(t);
    main_.close_node(node);
  }
}

void Tgate_extras::on_close(tag_iocp_node* node) {
  if (!node || (node->state != kNodeTransfer && node->state != kNodeTransferDone)) return;
  auto* t = reinterpret_cast<tag_gate_transfer*>(node->owner);
  node->owner = 0;
  free_transfer(t);  // a broken-off upload leaves no file behind
}

void Tgate_extras::free_transfer(tag_gate_transfer* t) {
  if (!t) return;
  {
    std::lock_guard<std::mutex> guard(transfers_lock_);
    transfers_.erase(std::remove(transfers_.begin(), transfers_.end(), t), transfers_.end());
  }
  delete t;
}

bool Tgate_extras::handle_transfer_request(tag_gate_transfer& t, tag_iocp_node* node) {
  switch (packet_command(node->buffer)) {
    case 1500:
      return on_read(t, node);
    case 1502:
      return on_piece_request(t, node);
    case 1504:
      return on_write(t, node);
    case 1508:
      return on_piece(t, node);
    case 1510:
      return on_finish(t, node);
    default:
      return false;
  }
}

std::string Tgate_extras::upload_folder_of_kind(uint16_t kind) const {
  // Kind 0 reads come from the web root's file folder, which the web service publishes (the
  // client update among its files): uploads of kind 0 land in a folder of their own, where
  // nothing is served from.
  if (kind == 0) return join_path(main_.program_folder(), "/data/upload");
  return folder_of_kind(kind);
}

std::string Tgate_extras::folder_of_kind(uint16_t kind) const {
  switch (kind) {
    case 0:
      return join_path(main_.program_folder(), "/webroot/files");
    case 2:
      return join_path(main_.program_folder(), "/data/photo");
    case 7: {
      std::string f = join_path(main_.program_folder(), "/data/transfer");
      make_dirs(f);
      return f;
    }
    default:
      return std::string();
  }
}

void Tgate_extras::send_1501(tag_iocp_node* node, uint16_t status, bool with_size, uint32_t size) {
  uint8_t reply[18] = {};
  uint32_t len = with_size ? 18 : 14;
  write_packet_head(reply, 1501, len);
  store_u16(reply + 12, status);
  if (with_size) store_u32(reply + 14, size);
  main_.send_to_node(node, reply, len);
}

// ---------------------------------------------------------------------------------------------
// Reading

bool Tgate_extras::on_read(tag_gate_transfer& t, tag_iocp_node* node) {
  TMemGet g(node->buffer, static_cast<uint32_t>(node->length), 12);
  uint32_t id = 0;
  uint16_t kind = 0;
  std::string name;
  if (!(g.get_u32(id) && g.get_u16(kind))) return true;
  if (!g.get_string(name)) name.clear();
  t.kind = kind;
  std::string peer = fixed_text(node->peer_ip, sizeof node->peer_ip);
  Tfun_worker* w = main_.worker();
  if (!w) return true;

  if (kind == kSnapRegistration) {
    Tsvr_config* c = main_.config();
    if (!c || !c->regid_switch) {
      send_1501(node, 1, true, 0);
      return true;
    }
    std::vector<uint8_t> raw;
    uint32_t count = 0;
    t.blob.clear();
    if (build_registration_list(w->db(), raw, count) && count > 0 && main_.zlib().bound()) {
      std::vector<uint8_t> blob(raw.size() + raw.size() / 2 + 64);
      unsigned long len = blob.size() - 4;
      if (main_.zlib().api().compress(blob.data() + 4, &len, raw.data(), raw.size()) == 0) {
        store_u32(blob.data(), static_cast<uint32_t>(raw.size()));
        blob.resize(len + 4);
        t.blob = std::move(blob);
      }
    }
    t.blob_read = 0;
    t.blob_end = false;
    send_1501(node, t.blob.empty() ? 1 : 0, true, static_cast<uint32_t>(t.blob.size()));
    return false;
  }

  // Everything else is for a user signed in from this address.
  std::vector<uint32_t> uids = users_at(peer);
  bool signed_in = !uids.empty();

  if (is_snapshot(kind)) {
    if (!signed_in || (snapshot_names_user(kind) && !contains(uids, id))) {
      send_1501(node, 1, true, 0);
      return true;
    }
    t.blob = w->build_snapshot(kind, id, kind == kSnapClubSearch ? std::string_view(name) : std::string_view());
    t.blob_read = 0;
    t.blob_end = false;
    send_1501(node, t.blob.empty() ? 1 : 0, true, static_cast<uint32_t>(t.blob.size()));
    return false;
  }
  if (kind == kSnapOrder) {
    t.blob.clear();
    t.blob_read = 0;
    t.blob_end = false;
    send_1501(node, 1, true, 0);
    return false;
  }
  // Stored files. An offline file is one user's data: it is read only with the session token of
  // a user signed in from this address.
  std::string folder = folder_of_kind(kind);
  if (!signed_in || folder.empty() || !transfer_name_ok(name) ||
      (kind == 7 && session_user(transfer_token(g), peer) == 0)) {
    send_1501(node, 1, false, 0);
    return true;
  }
  std::string path = folder + "/" + name;
  if (!file_exists(path) || !t.reader.open(path)) {
    send_1501(node, 1, false, 0);
    return true;
  }
  send_1501(node, 0, true, static_cast<uint32_t>(t.reader.size()));
  return false;
}

bool Tgate_extras::on_piece_request(tag_gate_transfer& t, tag_iocp_node* node) {
  TMemGet g(node->buffer, static_cast<uint32_t>(node->length), 12);
  uint32_t word1 = 0, word2 = 0;
  uint16_t want = 0;
  if (!(g.get_u32(word1) && g.get_u32(word2) && g.get_u16(want))) return true;
  if (want > kTransferPiece) return true;
  uint8_t reply[22 + kTransferPiece];
  uint32_t got = 0;
  bool end = false;
  if (is_snapshot(t.kind) || t.kind == kSnapRegistration || t.kind == kSnapOrder) {
    if (word1 > t.blob.size()) return true;
    uint32_t left = static_cast<uint32_t>(t.blob.size()) - word1;
    got = want;
    if (left < want) {
      got = left;
      end = true;
    }
    if (got) std::memcpy(reply + 22, t.blob.data() + word1, got);
  } else {
    if (!t.reader.is_open()) return true;
    if (!t.reader.read(reply + 22, want, got, end)) return true;
  }
  write_packet_head(reply, 1503, 22 + got);
  store_u32(reply + 12, word1);
  store_u32(reply + 16, word2);
  store_u16(reply + 20, static_cast<uint16_t>(got));
  main_.send_to_node(node, reply, 22 + got);
  if (end) t.reader.close();
  return end;
}

// ---------------------------------------------------------------------------------------------
// Writing

bool Tgate_extras::on_write(tag_gate_transfer& t, tag_iocp_node* node) {
  if (t.writer.is_open()) return true;
  TMemGet g(node->buffer, static_cast<uint32_t>(node->length), 12);
  uint32_t id = 0;
  uint16_t kind = 0;
  uint64_t size = 0;
  std::string name;
  if (!(g.get_u32(id) && g.get_u16(kind) && g.get_u64(size) && g.get_string(name))) return true;
  t.kind = kind;
  std::string peer = fixed_text(node->peer_ip, sizeof node->peer_ip);
  // The uploader is the user whose session token the request carries, signed in from this
  // address, and the request names that user (a photo, an offline file, a file): nobody writes
  // for another user, also behind a shared address.
  uint32_t uploader = session_user(transfer_token(g), peer);
  if (uploader == 0 || uploader != id) return true;
  Tsvr_config* c = main_.config();
  Tfun_worker* w = main_.worker();
  // No upload is larger than the largest file the login reply lets a client send through the
  // server.
  uint64_t limit = static_cast<uint64_t>(c && c->offlinemaxsize > 0 ? c->offlinemaxsize : 0) * kMebibyte;
  if (size > limit) return true;
  // The file address filter of offline files.
  if (kind == 7 && c && c->ipfilter && w) {
    std::string last;
    Tlst_filefilter* filter = main_.filefilter();
    if (w->db().db_last_login_ip(id, last) && filter && !filter->is_filtered_ip(last)) {
      std::string text = c->ipfiltermsg ? filter->message() : std::string();
      if (text.size() > 8192) text.resize(8192);
      std::vector<uint8_t> reply(14 + text.size(), 0);
      write_packet_head(reply.data(), 1512, static_cast<uint32_t>(reply.size()));
      store_u16(reply.data() + 12, static_cast<uint16_t>(text.size()));
      if (!text.empty()) std::memcpy(reply.data() + 14, text.data(), text.size());
      main_.send_to_node(node, reply.data(), static_cast<uint32_t>(reply.size()));
      return true;
    }
  }
  std::string folder = upload_folder_of_kind(kind);
  if (folder.empty() || !transfer_name_ok(name)) return true;
  // A photo is the uploader's own: its name is the user id.
  if (kind == 2 && name != std::to_string(id)) return true;
  if (!make_dirs(folder) || !t.writer.create(folder + "/" + name, size)) return true;
  t.write_kind = kind;
  t.write_id = id;
  uint8_t reply[22] = {};
  write_packet_head(reply, 1505, sizeof reply);
  store_u16(reply + 20, static_cast<uint16_t>(kTransferPiece));
  main_.send_to_node(node, reply, sizeof reply);
  return false;
}

bool Tgate_extras::on_piece(tag_gate_transfer& t, tag_iocp_node* node) {
  if (!t.writer.is_open()) return true;
  TMemGet g(node->buffer, static_cast<uint32_t>(node->length), 12);
  uint64_t offset = 0;
  uint16_t length = 0;
  const uint8_t* bytes = nullptr;
  if (!(g.get_u64(offset) && g.get_u16(length) && g.get_view(bytes, length))) return true;
  if (t.writer.done() || !t.writer.write(bytes, length)) return true;
  if (t.writer.done()) return false;  // the last piece: the client finishes with 1510
  uint8_t reply[22] = {};
  write_packet_head(reply, 1509, sizeof reply);
  store_u32(reply + 12, static_cast<uint32_t>(t.writer.received()));
  store_u32(reply + 16, static_cast<uint32_t>(t.writer.received() >> 32));
  store_u16(reply + 20, static_cast<uint16_t>(kTransferPiece));
  main_.send_to_node(node, reply, sizeof reply);
  return false;
}

bool Tgate_extras::on_finish(tag_gate_transfer& t, tag_iocp_node* node) {
  if (!t.writer.is_open()) return true;
  TMemGet g(node->buffer, static_cast<uint32_t>(node->length), 12);
  uint16_t unused = 0, finish_kind = 0;
  uint32_t id = 0;
  if (!(g.get_u16(unused) && g.get_u16(finish_kind) && g.get_u32(id))) return true;
  // Only a complete upload is stored; a photo replaces the user's own, any other file never
  // replaces one that exists.
  bool exists = false;
  std::string target = t.writer.final_path();
  if (!t.writer.done() || !t.writer.commit(target, t.write_kind == 2, exists)) {
    t.writer.abort();
    return true;
  }
  uint8_t reply[12];
  write_packet_head(reply, 1511, sizeof reply);
  main_.send_to_node(node, reply, sizeof reply);
  if (finish_kind == 2 && t.write_kind == 2 && id == t.write_id) make_avatars(id);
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
