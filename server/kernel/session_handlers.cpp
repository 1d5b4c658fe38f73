// Session attach (13) with its proof of the password, presence (15) and the relays of client
// requests to the sessions of one user (27, 33, 34, 35, 2011, 2012, 2013).
#include <mysql.h>

#include <algorithm>
#include <cstring>

#include "framework/netinfo_packets.h"
#include "framework/packet.h"
#include "framework/password.h"
#include "framework/relay_packets.h"
#include "framework/session_packets.h"
#include "framework/user_access.h"
#include "platform/clock.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "server/kernel/kernel.h"
#include "server/kernel/session.h"
#include "server/kernel/worker.h"

namespace kv {

namespace {

bool session_holds_node(const tag_user_record* user, const tag_session* session, const tag_iocp_node* node) {
  if (!user || !session) return false;
  if (std::find(user->sessions.begin(), user->sessions.end(), session) == user->sessions.end()) return false;
  return session->node == node && session->generation == kvpump::load_generation(node);
}

// Kinds that push each other out: one desktop session (1), one of the kinds 2 to 5.
bool same_exclusive_kind(uint32_t a, uint32_t b) {
  if (a == 1) return b == 1;
  if (a >= 2 && a <= 5) return b >= 2 && b <= 5;
  return false;
}

// The presence row written at a user's first attach.
bool db_write_ustate(Tfun_database& db, uint32_t uid, int state, const std::string& uip, const std::string& uguid) {
  std::string table = db.table_name("imustate");
  std::vector<tag_sql_row> rows;
  if (!db.query_rows([&](MYSQL*) { return "select * from `" + table + "` where uid = '" + std::to_string(uid) + "';"; },
                     rows))
    return false;
  if (rows.size() == 1) {
    return db.exec([&](MYSQL* h) {
      return "update `" + table + "` set ustate = '" + std::to_string(state) + "', uguid = '" + mysql_escape(h, uguid) +
             "', uip = '" + mysql_escape(h, uip) + "' where uid = '" + std::to_string(uid) + "';";
    });
  }
  return db.exec([&](MYSQL* h) {
    return "insert into `" + table + "` (uid,ustate,uguid,uip) VALUES('" + std::to_string(uid) + "','" +
           std::to_string(state) + "','" + mysql_escape(h, uguid) + "','" + mysql_escape(h, uip) + "');";
  });
}

bool db_get_uguid(Tfun_database& db, uint32_t uid, std::string& out) {
  std::vector<tag_sql_row> rows;
  std::string table = db.table_name("imustate");
  if (!db.query_rows([&](MYSQL*) { return "select uguid from `" + table + "` where uid = " + std::to_string(uid) + ";"; },
                     rows))
    return false;
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return false;
  out = rows[0][0]->substr(0, 63);
  return true;
}

}  // namespace

// The attach proof: the client's password digest checked against the stored password and salt.
Tfun_worker::Tproof Tfun_worker::attach_proof(Tfun_database& db, uint32_t uid, const std::string& digest) {
  if (!is_password_digest(digest)) return Tproof::wrong;
  std::vector<tag_sql_row> rows;
  std::string table = db.table_name("imuser");
  if (!db.query_rows(
          [&](MYSQL*) { return "select password,salt from `" + table + "` where uid = '" + std::to_string(uid) + "';"; },
          rows))
    return Tproof::failed;
  if (rows.size() != 1 || rows[0].size() < 2 || !rows[0][0] || !rows[0][1]) return Tproof::wrong;
  return password_matches(digest, *rows[0][1], *rows[0][0]) ? Tproof::ok : Tproof::wrong;
}

bool with_node_session(Tlst_userlist* list, tag_iocp_node* node,
                       const std::function<void(tag_user_record*, tag_session*)>& fn) {
  if (!list || !node) return false;
  auto guard = list->lock();
  if (kvpump::load_state(node) != kStateSession) return false;
  auto* user = reinterpret_cast<tag_user_record*>(kvpump::load_owner(node));
  auto* session = reinterpret_cast<tag_session*>(node->owner2);
  if (!user || list->find_locked(user->uid) != user || !session_holds_node(user, session, node)) return false;
  fn(user, session);
  return true;
}

bool node_session_uid(Tlst_userlist* list, tag_iocp_node* node, uint32_t& uid) {
  return with_node_session(list, node, [&](tag_user_record* user, tag_session*) { uid = user->uid; });
}

bool send_to_user(Tlst_userlist* list, uint32_t uid, const void* data, uint32_t length, bool kind1_only) {
  return list && list->send_to_user(uid, data, length, kind1_only);
}

// 13: the attach. The proof (the password digest in the client-text field) is checked before
// anything else changes; a refused attach gets reply 13 with result 1 and is closed. Failed
// proofs are slowed as failed sign-ins of the login server are (per user id from an address, and
// per address): past the free failures the whole check waits its turn on the delay thread, and its
// reply is the same, only later; what one address tries never holds the user id back elsewhere.
void Tfun_worker::on_session_login(tag_iocp_node* node) {
  Tlst_userlist* list = main_.userlist();
  if (!list) return;
  tag_attach_fields fields;
  if (!read_attach(node->buffer, static_cast<size_t>(node->length), fields)) return drop(node, kDropShort);
  tag_attach_request r;
  r.uid = fields.uid;
  r.dept = fields.dept;
  r.kind = fields.kind;
  r.digest = std::move(fields.client_text);
  r.client_class = fields.client_class;
  r.account = std::move(fields.account);
  r.initial_state = fields.initial_state;
  r.peer.assign(node->peer_ip, strnlen(node->peer_ip, sizeof node->peer_ip));
  r.node = node;
  r.generation = kvpump::load_generation(node);
  // Taken up while it waits: the engine's idle check leaves the connection alone until the
  // answer, which attaches it or closes it. An attempt the delay thread cannot take costs the
  // user id nothing and is refused at once.
  const Tlst_login_throttle::Tadmit admitted =
      attach_throttle_.admit(r.peer, std::to_string(r.uid), get_tick_count64(), [&](uint64_t due) {
        kvpump::store_state(node, kStateAttachHeld);
        return attach_delays_->post(due, r.peer, [this, r] { run_attach(r); });
      });
  if (admitted == Tlst_login_throttle::Tadmit::refused) {
    drop(node, kDropHeldBackFull);  // in the periodic summary of drops
    refuse_attach(r);
  }
  if (admitted != Tlst_login_throttle::Tadmit::now) return;
  run_attach(r);
}

bool Tfun_worker::attach_node_fresh(const tag_attach_request& r) {
  if (!main_.node_current(r.node, r.generation)) return false;
  const int32_t state = kvpump::load_state(r.node);
  return state == kStateFresh || state == kStateAttachHeld;
}

// A refused attach ends its connection only while the connection is still fresh: a held-back
// attach refused after the same connection attached (by an earlier attach of its own) must not
// clear the owner words of that session, which would then outlive its connection.
void Tfun_worker::refuse_attach(const tag_attach_request& r) {
  Tinf_kvpump* engine = main_.engine();
  if (Tlst_userlist* list = main_.userlist()) {
    auto guard = list->lock();
    if (!attach_node_fresh(r)) return;
    if (engine) engine->set_owner_gen(r.node, r.generation, 0, 0, kStateClosing);
  }
  uint8_t reply[kAttachReplySize];
  write_attach_reply(reply, 1, "");
  main_.send(r.node, r.generation, reply, sizeof reply);
  if (engine) engine->close_node_gen(r.node, r.generation);
}

void Tfun_worker::run_attach(const tag_attach_request& r) {
  Tlst_userlist* list = main_.userlist();
  if (!list) return;
  // A connection attaches once. An attach held back while its connection attached by an earlier
  // attach (or closed) changes nothing: a second session on the same connection would get every
  // packet twice and outlive the connection, whose close ends only the session it names.
  if (!attach_node_fresh(r)) {
    debug_printf("kernel: attach of uid %u from %s on a connection no longer fresh ignored", r.uid, r.peer.c_str());
    return;
  }
  // The database answers, or is opened again.
  if (!db_->db_ping()) connect_db();

  Tproof proof = r.uid >= list->listsize() ? Tproof::wrong : attach_proof(*db_, r.uid, r.digest);
  std::string uid_key = std::to_string(r.uid);
  if (proof != Tproof::ok) {
    debug_printf("kernel: attach of uid %u from %s refused", r.uid, r.peer.c_str());
    if (proof == Tproof::wrong) attach_throttle_.failed(r.peer, uid_key, get_tick_count64());
    refuse_attach(r);
    return;
  }
  attach_throttle_.succeeded(r.peer, uid_key);
  // The session hears the notices of the department its attach names (a department disk's among
  // them) only when its user is in that department: another is heard by nobody here.
  uint32_t dept = r.dept;
  if (dept != 0 && !is_dept_member(r.uid, dept)) {
    debug_printf("kernel: uid %u named department %u at its attach, not its own; it hears none", r.uid, dept);
    dept = 0;
  }

  size_t sessions = 0;
  tag_send_target pushed_out{nullptr, 0};
  {
    auto guard = list->lock();
    // Checked again under the lock that adding a session takes: another attach of the same
    // connection (one held back, one not) may have attached it meanwhile.
    if (!attach_node_fresh(r)) return;
    // An older session of the same kind is pushed out; else, when the user holds as many sessions
    // as one user may, the oldest.
    if (tag_user_record* user = list->find_locked(r.uid)) {
      tag_session* victim = nullptr;
      for (tag_session* s : user->sessions) {
        if (same_exclusive_kind(r.kind, s->kind)) {
          victim = s;
          break;
        }
      }
      if (!victim && user->sessions.size() >= kSessionsPerUser) victim = user->sessions.front();
      if (victim) {
        tag_iocp_node* old_node = victim->node;
        uint64_t old_generation = victim->generation;
        if (old_node && main_.node_current(old_node, old_generation)) {
          // The pushed-out connection no longer names the user: its close finds nothing to end.
          main_.release(old_node, kStateClosing);
          pushed_out = {old_node, old_generation};
        }
        list->remove_session(user, victim);
      }
    }
    // The client text held the proof: the session's name stays empty.
    // Unanswered until the reply below has gone: nothing sent to the user meanwhile (a presence
    // notice, a message) may reach the client before the reply to its attach.
    tag_user_record* user =
        list->add_session(r.kind, "", r.client_class, r.uid, dept, r.account, r.node, r.generation, false);
    sessions = user ? user->sessions.size() : 0;
    if (user && sessions == 1) {
      set_fixed_text(user->address, sizeof user->address, r.peer);
      user->stored_state = r.initial_state;
    }
  }
  if (pushed_out.node) {
    uint8_t notice[kPushOutSize];
    write_push_out(notice, r.uid);
    main_.send(pushed_out.node, pushed_out.generation, notice, kPushOutSize);
    if (main_.engine()) main_.engine()->close_node_gen(pushed_out.node, static_cast<uint32_t>(pushed_out.generation));
  }
  if (sessions == 0) return;  // the connection closed while its check waited

  std::string token;
  if (sessions == 1) {
    token = make_guid_text();
    list->with_user(r.uid, [&](tag_user_record* user) {
      if (user) set_fixed_text(user->token, sizeof user->token, token);
    });
    if (!db_write_ustate(*db_, r.uid, r.initial_state, r.peer, token))
      log_error("kernel: presence row of uid %u not written", r.uid);
    if (Tlst_photocrc* map = main_.photocrc()) map->ensure(r.uid);
  } else {
    db_get_uguid(*db_, r.uid, token);
  }
  uint8_t reply[kAttachReplySize];
  write_attach_reply(reply, 0, token);
  {
    // The reply and the mark in one hold of the list's lock: a send to the user collects its
    // sessions under that lock, so it either skipped the session before the reply went (the client
    // cannot have acted on its reply yet) or goes out after the reply; once the client has read its
    // reply, nothing sent to it is skipped (a colleague who answers at once reaches it). A fresh
    // connection's reply never waits for room, so the lock is held for one small send.
    auto guard = list->lock();
    main_.send(r.node, r.generation, reply, sizeof reply);
    list->answered(r.uid, r.node, r.generation);
  }
}

// 15: presence change.
void Tfun_worker::on_state_change(tag_iocp_node* node) {
  Tlst_userlist* list = main_.userlist();
  tag_state_change_fields f;
  if (!list || !read_state_change(node->buffer, static_cast<size_t>(node->length), f)) return;
  const uint32_t uid = f.uid;
  const uint16_t state = f.state;
  bool own_user = false;
  with_node_session(list, node, [&](tag_user_record* user, tag_session* session) {
    if (user->uid != uid) return;
    list->set_session_state(session, state, f.value_b, f.value_c);
    if (f.not_stored == 0) user->stored_state = state;
    own_user = true;
  });
  if (!own_user) {
    refuse(node, kDropNotOwn);
    return;  // not an attached session, or not the session's own user
  }
  list->set_user_state(uid, state, f.detail, f.text, f.value_a, f.value_b, f.value_c, kPresenceModeOnline);
  if (f.not_stored == 0) db_set_ustate(uid, state, true);
}

namespace {

// Where the sender stands in a relayed packet (its pair's acting place, which dispatch checks); each
// names its two users at 16 and 20, so the target is the other of the two.
struct tag_relay_layout {
  uint32_t command;
  uint32_t target_at;
  uint32_t sender_at;
};

constexpr tag_relay_layout relay_row(uint32_t command, uint32_t sender_at) {
  return {command, sender_at == 16 ? 20u : 16u, sender_at};
}

constexpr tag_relay_layout kRelays[] = {
    relay_row(kCmdRelayDesktop, kRelayDesktopActingAt),
    relay_row(kCmdRelayToUser, kRelayToUserActingAt),
    relay_row(kCmdNetInfoQuery, kNetinfoActingAt),
    relay_row(kCmdRelayWithAddress, kNetinfoActingAt),
    relay_row(kCmdFileOfferAnswer, kFileOfferAnswerActingAt),
    relay_row(kCmdFileOfferCancel, kFileOfferCancelActingAt),
    relay_row(kCmdFileOfferFinish, kFileOfferFinishActingAt),
};

const tag_relay_layout* relay_layout(uint32_t command) {
  for (const auto& r : kRelays) {
    if (r.command == command) return &r;
  }
  return nullptr;
}

}  // namespace

// Relays: the packet goes to the target's sessions when its sender is the session's own user.
static void relay(Tfun_worker& worker, tag_iocp_node* node, bool kind1_only,
                  bool with_address) {
  uint32_t command = packet_command(node->buffer);
  const tag_relay_layout* layout = relay_layout(command);
  uint32_t end = with_address ? kNetinfoSeenEnd : kNetinfoQuerySize;
  if (!layout || node->length < static_cast<int32_t>(end)) return worker.drop(node, kDropShort);
  uint32_t own = 0;
  if (!node_session_uid(worker.main().userlist(), node, own) || load_u32(node->buffer + layout->sender_at) != own) {
    worker.refuse(node, kDropNotOwn);
    return;
  }
  // Asking another user's client for its network information needs the right to see it.
  const uint32_t target = load_u32(node->buffer + layout->target_at);
  if (command == kCmdNetInfoQuery && target != own && !worker.has_right(own, kRightViewNetinfo)) {
    worker.refuse(node, kDropNotAllowed);
    return;
  }
  if (with_address) {
    set_netinfo_seen(node->buffer, std::string_view(node->peer_ip, strnlen(node->peer_ip, sizeof node->peer_ip)),
                     node->peer_port);
  }
  send_to_user(worker.main().userlist(), target, node->buffer, static_cast<uint32_t>(node->length), kind1_only);
}

void Tfun_worker::on_relay_kind1(tag_iocp_node* node) { relay(*this, node, true, false); }
void Tfun_worker::on_relay_to_user(tag_iocp_node* node) { relay(*this, node, false, false); }
void Tfun_worker::on_relay_with_address(tag_iocp_node* node) { relay(*this, node, false, true); }

}  // namespace kv
