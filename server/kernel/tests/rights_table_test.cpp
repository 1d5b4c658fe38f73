// Who may do what, as one table: each row sends one command through the running kernel on the
// test database, from one caller (the user himself, another user, a club's owner, a member, a
// non-member, a holder of the right, a user without it, a connection not signed in), and states
// the outcome: done (its effect is seen) or refused (dropped, and nothing changed: the club, user,
// message and group tables and the named lists are as before, a refused replay's file is gone as a
// replayed one is, and nobody hears anything). Rows of connections not signed in and of client sessions sending the
// administrative commands are made from the kernel's dispatch table itself, so every command of
// the table is driven; the rows below add the rules that read the packet. Rows that send a packet
// as another user build it with the client's own builders (club_wire, make_id_request, the message
// transceiver): the honest packet is done, the same packet built with another user in the client's
// own field is refused, so a kernel that reads the acting user elsewhere than the client writes it
// fails a row.
//
// The world, set again before every row: user 41 owns the open club 501 (join type 0), the
// approval club 502 (type 1) and the hidden club 503 (type 2); 42 is a member of all three; 43 is
// in none; 44 holds no right; 45 is a bystander; no user has the id 900001. Everybody is signed in on a session of his
// own; 42, 44 and 45 are in department 7, and their sessions name it as the first department at sign-in (the key a
// department's notices reach them by); 41 and 43 are in no department.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/run_base.h"
#include "client/people/account_wire.h"
#include "client/people/club_wire.h"
#include "client/people/profile_wire.h"
#include "client/session/msg_transceiver.h"
#include "client/session/packet_io.h"
#include "client/session/run_net.h"
#include "client/transfer/core/rendezvous.h"
#include "club_harness.h"
#include "framework/account_packets.h"
#include "framework/club_packets.h"
#include "framework/commands.h"
#include "framework/document_packets.h"
#include "framework/group_packets.h"
#include "framework/message_packets.h"
#include "framework/netinfo_packets.h"
#include "framework/notice_packets.h"
#include "framework/profile_packets.h"
#include "framework/relay_packets.h"
#include "framework/routed_notice.h"
#include "framework/session_packets.h"
#include "platform/paths.h"
#include "server/kernel/clubcache.h"
#include "server/kernel/clubs.h"
#include "server/kernel/messages.h"
#include "server/kernel/msgwriter.h"
#include "testkit/eventually.h"
#include "testkit/loopback.h"
#include "testkit/temp_dir.h"

namespace {

using kvtest::Bytes;
using kvtest::Peer;
using kvtest::SeamKernel;

constexpr uint32_t kOwner = 41;
constexpr uint32_t kMember = 42;
constexpr uint32_t kOutsider = 43;
constexpr uint32_t kLacking = 44;
constexpr uint32_t kBystander = 45;
constexpr uint32_t kNotSignedIn = 0;  // a fresh connection
constexpr uint32_t kNoUser = 900001;  // an id no user has
constexpr uint32_t kOpenClub = 501, kApprovalClub = 502, kHiddenClub = 503;
constexpr uint32_t kDepartment = 7;  // of kMember, kLacking and kBystander

enum class Outcome { done, refused };

class World {
 public:
  explicit World(kvtest::TestDatabase& db) : db_(db) {}
  bool start() {
    k_ = std::make_unique<SeamKernel>(db_);
    if (!k_->ready()) return false;
    for (uint32_t uid : {kOwner, kMember, kOutsider, kLacking, kBystander}) {
      if (!db_.run("insert into t_imuser (uid,account,name,password,salt) values (" + std::to_string(uid) + ",'user" +
                   std::to_string(uid) + "','User " + std::to_string(uid) + "','x','s')"))
        return false;
      const bool in_department = uid == kMember || uid == kLacking || uid == kBystander;
      peers_[uid] = k_->session(uid, in_department ? kDepartment : 0);
    }
    temp_ = k_->folder().path() + "/data/temp/";
    const std::string dept = std::to_string(kDepartment);
    return kv::make_dirs(temp_) &&
           db_.run("INSERT INTO t_imdeptuser (uid,did,sortid) VALUES (42," + dept + ",1),(44," + dept + ",2),(45," +
                   dept + ",3)") &&
           db_.run(
               "INSERT INTO t_impermission (uid,edit_name,edit_show,send_sysmsg,group_crtclub,edisk_share_write,"
               "edisk_dept_write,view_netinfo) VALUES (44,0,0,0,0,0,0,0)");
  }
  // The clubs and their members as the world's comment says, in the tables and in the cache.
  bool reset() {
    bool ok = db_.run("delete from t_imclubuser") && db_.run("delete from t_imclub") &&
              db_.run(
                  "INSERT INTO t_imclub (cid,name,publics,rootuid,level,deleted,jointype,createtime) VALUES "
                  "(501,'Open','open notice',41,1,0,0,NOW()),(502,'Approval','approval notice',41,1,0,1,NOW()),"
                  "(503,'Hidden','hidden notice',41,1,0,2,NOW())") &&
              db_.run(
                  "INSERT INTO t_imclubuser (cid,uid,type) VALUES (501,41,2),(501,42,0),(502,41,2),(502,42,0),"
                  "(503,41,2),(503,42,0)");
    for (uint32_t cid : {kOpenClub, kApprovalClub, kHiddenClub}) k_->kernel().clubcache()->reload(cid);
    return ok;
  }
  Peer& peer(uint32_t uid) { return *peers_.at(uid); }
  SeamKernel& kernel() { return *k_; }
  kv::Tfun_worker& worker() { return *k_->kernel().worker(); }
  const std::string& temp() const { return temp_; }
  std::string value(const std::string& sql) { return k_->value(sql); }

  // Everything a refused command must leave as it was.
  std::string snapshot() {
    return value("select group_concat(concat(cid,':',uid,':',type) order by cid,uid) from t_imclubuser") + "|" +
           value(
               "select group_concat(concat(cid,':',name,':',ifnull(publics,''),':',jointype,':',deleted) order "
               "by cid) from t_imclub") +
           "|" +
           value(
               "select group_concat(concat(uid,':',name,':',ifnull(`show`,''),':',password) order by uid) "
               "from t_imuser") +
           "|" + value("select count(*) from t_immess") + "|" + value("select count(*) from t_immesser") + "|" +
           value("select count(*) from t_imgroup") + "|" + value("select count(*) from t_imgroupuser") + "|" +
           value("select count(*) from t_imdocs") + "|" + value("select count(*) from t_imremark") + "|" +
           value("select count(*) from t_imdevices") + "|" + std::to_string(worker().namelist().size());
  }
  size_t temp_files() {
    size_t n = 0;
    for (const char* name : {"big.msg", "forged.msg", "notice.msg", "answer.msg", "club.msg"})
      n += kv::file_exists(temp_ + name);
    return n;
  }
  // The writer has stored and told everything that was sent so far.
  void settle() {
    (void)worker().writer().flush();
    (void)worker().writer().flush_deliveries();
  }
  // Reads what is waiting on every session.
  void drain() {
    for (auto& [uid, p] : peers_) {
      while (!p->packet(30).empty()) {
      }
    }
  }

 private:
  kvtest::TestDatabase& db_;
  std::unique_ptr<SeamKernel> k_;
  std::map<uint32_t, std::unique_ptr<Peer>> peers_;
  std::string temp_;
};

// A chat payload head (type, club, sender, recipient, status) and a body, zlib-compressed into an
// inner 1002, as the client sends it; `fill` bytes of text make a message too large to go inline.
std::vector<uint8_t> inner_message(World& w, uint32_t type, uint32_t club, uint32_t sender, uint32_t recipient,
                                   size_t fill = 4) {
  std::string text;
  uint32_t seed = 12345;
  for (size_t i = 0; i < fill; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += static_cast<char>('a' + (seed >> 16) % 26);
  }
  Bytes head;
  head.u32(type).u32(club).u32(sender).u32(recipient).u32(0).text(text).text("2026-01-01 10:00:00").text("");
  const kv::ZlibBinding& zlib = w.kernel().kernel().zlib();
  std::vector<uint8_t> packed(head.get().size() + 128);
  unsigned long packed_len = packed.size();
  if (!zlib.bound() || zlib.api().compress(packed.data(), &packed_len, head.get().data(), head.get().size()) != 0)
    return {};
  packed.resize(packed_len);
  return kv::write_inner_message(0, 0, packed.data(), static_cast<uint16_t>(packed.size()));
}

// The outer 1002 body: to users (target kind 0) or to a club (kind 1, one target: the club id),
// with a list name when given.
Bytes outer(uint32_t sender, uint16_t target_kind, const std::vector<uint32_t>& to, const std::vector<uint8_t>& inner,
            const std::string& list = "") {
  Bytes b;
  b.u16(target_kind).u32(sender).u16(static_cast<uint16_t>(to.size())).u16(list.empty() ? 0 : 1);
  if (!list.empty()) b.text(list);
  for (uint32_t uid : to) b.u32(uid);
  b.u16(0).u16(static_cast<uint16_t>(inner.size())).bytes(inner);
  return b;
}

// A package file of the temporary folder: a whole outer 1002 as a connection would send it.
bool write_message_file(World& w, const std::string& name, const Bytes& body) {
  std::string p(12 + body.get().size(), '\0');
  kv::write_packet_head(reinterpret_cast<uint8_t*>(p.data()), kv::kCmdMessage, static_cast<uint32_t>(p.size()));
  std::copy(body.get().begin(), body.get().end(), p.begin() + 12);
  return kv::write_file_atomic(w.temp() + name, p);
}

Bytes routed(uint32_t route, uint32_t target, uint32_t kind, const std::string& name) {
  kv::tag_routed_notice n;
  n.route = route;
  n.target = target;
  n.kind = kind;
  n.name = name;
  std::vector<uint8_t> p(kv::kRoutedNoticeSize);
  kv::write_routed_notice(p.data(), n);
  return Bytes().bytes(std::vector<uint8_t>(p.begin() + 12, p.end()));
}

// Packets as the client's own builders make them, and the kernel's answers read by their pairs.
Bytes join(uint32_t cid, uint32_t joiner) {
  return kvtest::body_of(kv::make_club_join(cid, kOwner, joiner, 0, 0, u"club"));
}
Bytes by_ids(uint32_t command, std::initializer_list<uint32_t> ids) {
  return kvtest::body_of(kv::make_id_request(command, ids));
}
Bytes group_request(uint32_t owner, uint32_t gid, const std::string& name) {
  std::vector<uint8_t> p(kv::kGroupRequestSize);
  if (!kv::build_group_request(owner, gid, 0, name, p.data())) p.clear();
  return kvtest::body_of(p);
}

struct Row {
  std::string what;
  uint32_t command;
  uint32_t from;  // the caller's uid; kNotSignedIn: a fresh connection
  Outcome outcome;
  std::function<Bytes(World&)> body;
  // The command's effect, looked for within `wait_ms` (a packet heard, a row written, a file gone).
  std::function<bool(World&, int wait_ms)> effect;
  std::function<bool(World&)> before = {};  // what the row needs in place first
  bool counted = true;                      // a refusal is counted in the kernel's dropped()
};

// The next packet of `command` on the session of `uid` within wait_ms.
bool hears(World& w, uint32_t uid, uint32_t command, int wait_ms, uint32_t at = 0, uint32_t value = 0) {
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> p = w.peer(uid).packet(wait_ms);
    if (p.empty()) return false;
    if (kvtest::u32_at(p, 4) == command && (at == 0 || kvtest::u32_at(p, at) == value)) return true;
  }
  return false;
}

auto heard_by(uint32_t uid, uint32_t command, uint32_t at = 0, uint32_t value = 0) {
  return [=](World& w, int wait_ms) { return hears(w, uid, command, wait_ms, at, value); };
}

// The next packet of `command` on the session of `uid` within wait_ms, when `check` takes it.
auto heard_such(uint32_t uid, uint32_t command, std::function<bool(const std::vector<uint8_t>&)> check) {
  return [=](World& w, int wait_ms) {
    for (int i = 0; i < 20; ++i) {
      std::vector<uint8_t> p = w.peer(uid).packet(wait_ms);
      if (p.empty()) return false;
      if (kv::packet_command(p.data()) == command) return check(p);
    }
    return false;
  };
}

// A 307 or 308 answer about the club `cid` heard by `uid`.
auto heard_of_club(uint32_t uid, uint32_t command, uint32_t cid) {
  return heard_such(uid, command, [=](const std::vector<uint8_t>& p) {
    kv::tag_club_notice_fields notice;
    kv::tag_club_member_head_fields head;
    return command == kv::kCmdClubNotice ? kv::read_club_notice_reply(p.data(), p.size(), notice) && notice.cid == cid
                                         : kv::read_club_member_head(p.data(), p.size(), head) && head.cid == cid;
  });
}

auto row_is(const std::string& sql, const std::string& expected) {
  return [=](World& w, int wait_ms) {
    return kvtest::eventually([&] { return w.value(sql) == expected; }, static_cast<unsigned>(wait_ms));
  };
}

// The kernel has handled everything the peer sent before: its echo came back (other packets
// before it are read and left).
bool echoed(Peer& p) {
  if (!p.send(kv::kCmdEcho, Bytes().u8(1))) return false;
  for (int i = 0; i < 50; ++i) {
    std::vector<uint8_t> got = p.packet();
    if (got.empty()) return false;
    if (kvtest::u32_at(got, 4) == kv::kCmdEcho) return true;
  }
  return false;
}

auto member_row(uint32_t cid, uint32_t uid) {
  return row_is(
      "select count(*) from t_imclubuser where cid = " + std::to_string(cid) + " and uid = " + std::to_string(uid),
      "1");
}

Bytes client_body(const std::vector<uint8_t>& packet);
bool client_sends(World& w, uint32_t uid, const std::vector<uint8_t>& packet);

// A signature change (16) as the client writes it.
Bytes signature(uint32_t uid, const std::string& show) {
  std::vector<uint8_t> p(kv::kNameChangeSize);
  kv::write_name_change(p.data(), {uid, "", show, 0, 0});
  return client_body(p);
}

// 34 as the client asks another user's client (the bystander's) for its network details.
std::vector<uint8_t> netinfo_query(uint32_t own) {
  std::vector<uint8_t> p(kv::kNetinfoQuerySize);
  kv::write_netinfo_query(p.data(), own, kBystander);
  return p;
}

// A 2505 of `own` as Trun_net::send_edisk_notice writes it.
std::vector<uint8_t> disk_notice(uint32_t own) {
  std::vector<uint8_t> p(kv::kDiskFileNoticeSize);
  kv::write_disk_file_notice(p.data(), {own, 0, "\\a.txt", 10});
  return p;
}

// A 2506 of `own` about the disk of kDepartment, as Trun_net::send_edisk_notice_to writes it.
std::vector<uint8_t> department_disk_notice(uint32_t own) {
  std::vector<uint8_t> p(kv::kDiskShareNoticeSize);
  kv::write_disk_share_notice(p.data(), {kDepartment, own, 0, "\\a.txt", 10});
  return p;
}

// A fetch (1005) of `own`'s stored documents from the start, as the client writes it.
std::vector<uint8_t> document_fetch(uint32_t own) {
  std::vector<uint8_t> p(kv::kDocumentFetchSize);
  kv::write_document_fetch(p.data(), {own, 0});
  return p;
}

std::vector<Row> rows_of_rules() {
  auto to_user = [](uint32_t from, uint32_t claimed, uint32_t to, uint32_t type = 0, uint32_t club = 0) {
    return [=](World& w) { return outer(from, 0, {to}, inner_message(w, type, club, claimed, to)); };
  };
  auto to_club = [](uint32_t from, uint32_t cid) {
    return [=](World& w) { return outer(from, 1, {cid}, inner_message(w, 1, cid, from, 0)); };
  };
  // A 32 replaying a file written by `file` first.
  auto replay = [](const std::string& name) { return [=](World&) { return routed(2, 0, 19, name); }; };
  auto file = [](const std::string& name, std::function<Bytes(World&)> body) {
    return [=](World& w) { return write_message_file(w, name, body(w)); };
  };
  auto replayed_to = [](uint32_t uid, const std::string& name) {
    return [=](World& w, int wait_ms) {
      return hears(w, uid, kv::kCmdMessage, wait_ms) && !kv::file_exists(w.temp() + name);
    };
  };
  // A named list of kMember and kBystander made by `maker`'s 1002.
  auto named_list = [](uint32_t maker) {
    return [=](World& w) {
      if (!w.peer(maker).send(kv::kCmdMessage,
                              outer(maker, 2, {kMember, kBystander}, inner_message(w, 2, 0, maker, kMember), "team")))
        return false;
      w.settle();
      const bool handled = echoed(w.peer(maker));
      w.drain();
      return handled;
    };
  };
  auto notice_303 = [](uint32_t from, uint32_t cid) {
    return
        [=](World&) { return kvtest::body_of(kv::make_club_change(cid, from, u"Renamed", u"new notice", 0, 7, 937)); };
  };
  // A document with the packed bytes `packed` stored for `uid` alone by kMember's 1006 (which also
  // delivers it at once; that copy is read and left), his older pending documents gone first.
  auto document_stored_for = [](uint32_t uid, std::vector<uint8_t> packed) {
    return [=](World& w) {
      const std::string rows = "select count(*) from t_imdocser where rid = " + std::to_string(uid);
      return w.kernel().db().run("delete from t_imdocser where rid = " + std::to_string(uid)) &&
             client_sends(
                 w, kMember,
                 kv::write_document_store({kMember, {uid}, kv::write_document({kv::kDocumentLive, 0, packed})})) &&
             w.value(rows) == "1";
    };
  };
  // The stored document with `packed` heard by `uid` as fetched from the store, with its pending row.
  auto fetched_document = [](uint32_t uid, std::vector<uint8_t> packed) {
    return heard_such(uid, kv::kCmdDocument, [=](const std::vector<uint8_t>& p) {
      kv::tag_document_fields doc;
      return kv::read_document(p.data(), p.size(), doc) && doc.status == kv::kDocumentFetched && doc.id != 0 &&
             doc.packed == packed;
    });
  };
  const std::string renamed = "select count(*) from t_imclub where name = 'Renamed'";
  const std::string deleted = "select count(*) from t_imclub where deleted = 1";

  return {
      // ---- 1002: own sender, payload rules, clubs only from members
      {"a message of one's own to a user", 1002, kOutsider, Outcome::done, to_user(kOutsider, kOutsider, kBystander),
       heard_by(kBystander, 1002)},
      {"a message naming another sender outside", 1002, kOutsider, Outcome::refused,
       to_user(kMember, kMember, kBystander), heard_by(kBystander, 1002)},
      {"a message naming another sender inside its payload", 1002, kOutsider, Outcome::refused,
       to_user(kOutsider, kMember, kBystander), heard_by(kBystander, 1002)},
      {"a club message from a member", 1002, kMember, Outcome::done, to_club(kMember, kOpenClub),
       heard_by(kOwner, 1002)},
      {"a club message from a non-member", 1002, kOutsider, Outcome::refused, to_club(kOutsider, kOpenClub),
       heard_by(kOwner, 1002)},
      {"a system notice from a holder of the right", 1002, kOutsider, Outcome::done,
       to_user(kOutsider, kOutsider, kBystander, 4), heard_by(kBystander, 1002)},
      {"a system notice without the right", 1002, kLacking, Outcome::refused,
       to_user(kLacking, kLacking, kBystander, 4), heard_by(kBystander, 1002)},
      {"a join answer from the club's owner", 1002, kOwner, Outcome::done,
       to_user(kOwner, kOwner, kOutsider, 6, kApprovalClub), heard_by(kOutsider, 1002)},
      {"a join answer from a member who is not the owner", 1002, kMember, Outcome::refused,
       to_user(kMember, kMember, kOutsider, 6, kApprovalClub), heard_by(kOutsider, 1002)},

      // ---- 32 route 2 kind 19: a replayed file is held to every rule of the live 1002
      {"a large message of one's own replayed from a file", 32, kOutsider, Outcome::done, replay("big.msg"),
       replayed_to(kBystander, "big.msg"),
       file("big.msg",
            [](World& w) {
              return outer(kOutsider, 0, {kBystander}, inner_message(w, 0, 0, kOutsider, kBystander, 7000));
            })},
      {"a replayed file naming another sender outside", 32, kOutsider, Outcome::refused, replay("forged.msg"),
       replayed_to(kBystander, "forged.msg"),
       file("forged.msg",
            [](World& w) { return outer(kMember, 0, {kBystander}, inner_message(w, 0, 0, kMember, kBystander)); })},
      {"a replayed file naming another sender inside its payload", 32, kOutsider, Outcome::refused,
       replay("forged.msg"), replayed_to(kBystander, "forged.msg"),
       file("forged.msg",
            [](World& w) { return outer(kOutsider, 0, {kBystander}, inner_message(w, 0, 0, kMember, kBystander)); })},
      {"a replayed system notice without the right", 32, kLacking, Outcome::refused, replay("notice.msg"),
       replayed_to(kBystander, "notice.msg"),
       file("notice.msg",
            [](World& w) { return outer(kLacking, 0, {kBystander}, inner_message(w, 4, 0, kLacking, kBystander)); })},
      {"a replayed join answer from a non-owner", 32, kMember, Outcome::refused, replay("answer.msg"),
       replayed_to(kOutsider, "answer.msg"),
       file("answer.msg",
            [](World& w) {
              return outer(kMember, 0, {kOutsider}, inner_message(w, 6, kApprovalClub, kMember, kOutsider));
            })},
      {"a replayed club message from a non-member", 32, kOutsider, Outcome::refused, replay("club.msg"),
       replayed_to(kOwner, "club.msg"),
       file("club.msg",
            [](World& w) { return outer(kOutsider, 1, {kOpenClub}, inner_message(w, 1, kOpenClub, kOutsider, 0)); })},

      // ---- 32 route 1 and route 2 kind 1
      {"a club notice from a member", 32, kMember, Outcome::done,
       [](World&) { return routed(1, kOpenClub, 3, "typing"); }, heard_by(kOwner, 32)},
      {"a club notice from a non-member", 32, kOutsider, Outcome::refused,
       [](World&) { return routed(1, kHiddenClub, 3, "typing"); }, heard_by(kOwner, 32)},
      {"a named list taken by the user who made it", 32, kOwner, Outcome::done,
       [](World&) { return routed(2, 0, 1, "team"); }, heard_by(kBystander, 32), named_list(kOwner)},
      {"a named list taken by another user", 32, kOutsider, Outcome::refused,
       [](World&) { return routed(2, 0, 1, "team"); }, heard_by(kBystander, 32), named_list(kOwner)},

      // ---- 310: join types
      {"oneself into an open club", 310, kOutsider, Outcome::done, [](World&) { return join(kOpenClub, kOutsider); },
       member_row(kOpenClub, kOutsider)},
      {"oneself into an approval club", 310, kOutsider, Outcome::refused,
       [](World&) { return join(kApprovalClub, kOutsider); }, member_row(kApprovalClub, kOutsider)},
      {"the owner adds a requester he accepted", 310, kOwner, Outcome::done,
       [](World&) { return join(kApprovalClub, kOutsider); }, member_row(kApprovalClub, kOutsider)},
      {"oneself into a hidden club", 310, kOutsider, Outcome::refused,
       [](World&) { return join(kHiddenClub, kOutsider); }, member_row(kHiddenClub, kOutsider)},
      {"a member adds another user", 310, kMember, Outcome::refused, [](World&) { return join(kOpenClub, kBystander); },
       member_row(kOpenClub, kBystander)},

      // ---- 307 and 308: members, and anyone for an open club
      {"a member reads the notice", 307, kMember, Outcome::done,
       [](World&) { return kvtest::body_of(kv::make_club_notice_request(kHiddenClub, 5)); },
       heard_of_club(kMember, 307, kHiddenClub)},
      {"a non-member reads an open club's notice", 307, kOutsider, Outcome::done,
       [](World&) { return kvtest::body_of(kv::make_club_notice_request(kOpenClub, 5)); },
       heard_of_club(kOutsider, 307, kOpenClub)},
      {"a non-member reads an approval club's notice", 307, kOutsider, Outcome::refused,
       [](World&) { return kvtest::body_of(kv::make_club_notice_request(kApprovalClub, 5)); },
       heard_by(kOutsider, 307)},
      {"a member lists the members", 308, kMember, Outcome::done,
       [](World&) {
         return by_ids(kv::kCmdClubMemberList, {kHiddenClub, 5});
       },
       heard_of_club(kMember, 308, kHiddenClub)},
      {"a non-member lists an open club", 308, kOutsider, Outcome::done,
       [](World&) {
         return by_ids(kv::kCmdClubMemberList, {kOpenClub, 5});
       },
       heard_of_club(kOutsider, 308, kOpenClub)},
      {"a non-member lists a hidden club", 308, kOutsider, Outcome::refused,
       [](World&) {
         return by_ids(kv::kCmdClubMemberList, {kHiddenClub, 5});
       },
       heard_by(kOutsider, 308)},

      // ---- the owner's commands
      {"the owner adds a member", 301, kOwner, Outcome::done,
       [](World&) { return kvtest::member_request(kHiddenClub, kOwner, kOwner, {kBystander}, {}); },
       member_row(kHiddenClub, kBystander)},
      {"a member adds someone", 301, kMember, Outcome::refused,
       [](World&) { return kvtest::member_request(kHiddenClub, kMember, kOwner, {kBystander}, {}); },
       member_row(kHiddenClub, kBystander)},
      {"a member leaves", 302, kMember, Outcome::done,
       [](World&) {
         return by_ids(kv::kCmdClubLeave, {kOpenClub, kMember, 0});
       },
       row_is("select count(*) from t_imclubuser where cid = 501 and uid = 42", "0")},
      {"the owner takes a member out", 302, kOwner, Outcome::done,
       [](World&) {
         return by_ids(kv::kCmdClubLeave, {kOpenClub, kMember, 0});
       },
       heard_by(kMember, 302)},
      {"a user takes a member out", 302, kOutsider, Outcome::refused,
       [](World&) {
         return by_ids(kv::kCmdClubLeave, {kOpenClub, kMember, 0});
       },
       heard_by(kMember, 302)},
      {"the owner updates the club", 303, kOwner, Outcome::done, notice_303(kOwner, kOpenClub), row_is(renamed, "1")},
      {"a member updates the club",
       303,
       kMember,
       Outcome::refused,
       notice_303(kMember, kOpenClub),
       row_is(renamed, "1"),
       {},
       false},
      {"an update naming another user as the owner",
       303,
       kMember,
       Outcome::refused,
       notice_303(kOwner, kOpenClub),
       row_is(renamed, "1"),
       {},
       false},
      {"the owner deletes the club", 306, kOwner, Outcome::done,
       [](World&) {
         return by_ids(kv::kCmdClubDelete, {kOpenClub, kOwner});
       },
       row_is(deleted, "1")},
      {"a member deletes the club",
       306,
       kMember,
       Outcome::refused,
       [](World&) {
         return by_ids(kv::kCmdClubDelete, {kOpenClub, kMember});
       },
       row_is(deleted, "1"),
       {},
       false},
      {"a holder of the right creates a club", 300, kOutsider, Outcome::done,
       [](World&) { return kvtest::create_request(kOutsider, "Mine", ""); },
       row_is("select count(*) from t_imclub where rootuid = 43", "1")},
      {"a club created without the right", 300, kLacking, Outcome::refused,
       [](World&) { return kvtest::create_request(kLacking, "Mine", ""); },
       row_is("select count(*) from t_imclub where rootuid = 44", "1")},

      // ---- a session acts for its own user only
      {"one's own signature, with the right", 16, kOutsider, Outcome::done,
       [](World&) { return signature(kOutsider, "Away"); },
       row_is("select `show` from t_imuser where uid = 43", "Away")},
      {"another user's signature", 16, kOutsider, Outcome::refused, [](World&) { return signature(kMember, "Away"); },
       row_is("select `show` from t_imuser where uid = 42", "Away")},
      {"one's own signature without the right", 16, kLacking, Outcome::refused,
       [](World&) { return signature(kLacking, "Away"); },
       row_is("select `show` from t_imuser where uid = 44", "Away")},
      {"another user's password", 17, kOutsider, Outcome::refused,
       [](World&) {
         std::vector<uint8_t> p(kv::kPasswordChangeSize);
         kv::write_password_change(p.data(), {kMember, "x", "y"});
         return client_body(p);
       },
       heard_by(kOutsider, 17)},
      {"a remark as another user", 24, kOutsider, Outcome::refused,
       [](World&) { return client_body(kv::make_remark(kMember, kBystander, u"boss")); },
       row_is("select count(*) from t_imremark", "1")},
      {"a relay to a user of one's own", 33, kOutsider, Outcome::done,
       [](World&) { return Bytes().u32(24).u32(kOutsider).u32(kBystander); }, heard_by(kBystander, 33)},
      {"a relay as another user", 33, kOutsider, Outcome::refused,
       [](World&) { return Bytes().u32(24).u32(kMember).u32(kBystander); }, heard_by(kBystander, 33)},
      {"another user's network information, with the right", 34, kOutsider, Outcome::done,
       [](World&) { return client_body(netinfo_query(kOutsider)); }, heard_by(kBystander, 34)},
      {"another user's network information, without the right", 34, kLacking, Outcome::refused,
       [](World&) { return client_body(netinfo_query(kLacking)); }, heard_by(kBystander, 34)},
      {"a contact group of one's own", 604, kOutsider, Outcome::done,
       [](World&) { return group_request(kOutsider, 0, "friends"); },
       row_is("select count(*) from t_imgroup where ouid = 43", "1")},
      {"a contact group for another user",
       604,
       kOutsider,
       Outcome::refused,
       [](World&) { return group_request(kMember, 0, "friends"); },
       row_is("select count(*) from t_imgroup where ouid = 42", "1"),
       {},
       false},
      {"a contact added to another user's group",
       601,
       kOutsider,
       Outcome::refused,
       [](World&) {
         return by_ids(kv::kCmdGroupMemberAdd, {kMember, kBystander, 1});
       },
       row_is("select count(*) from t_imgroupuser where ouid = 42", "1"),
       {},
       false},
      {"a document stored as another sender",
       1006,
       kOutsider,
       Outcome::refused,
       [](World&) {
         return client_body(
             kv::write_document_store({kMember, {kBystander}, kv::write_document({kv::kDocumentLive, 0, {1, 2}})}));
       },
       heard_by(kBystander, 1006),
       {},
       false},
      {"another user's documents",
       1005,
       kOutsider,
       Outcome::refused,
       [](World&) {
         std::vector<uint8_t> p(kv::kDocumentFetchSize);
         kv::write_document_fetch(p.data(), {kMember, 0});
         return client_body(p);
       },
       heard_by(kOutsider, 1006),
       {},
       false},
      {"one's own stored documents", 1005, kOutsider, Outcome::done,
       [](World&) { return client_body(document_fetch(kOutsider)); }, fetched_document(kOutsider, {5, 6, 7}),
       document_stored_for(kOutsider, {5, 6, 7})},
      {"a peer address sent as another user", 2002, kOutsider, Outcome::refused,
       [](World&) {
         std::vector<uint8_t> p(kv::kP2pAddressSize);
         kv::write_p2p_address(p.data(), {kMember, kBystander, 9, 0, "", 0, "", 0, "", "a.txt", 5});
         return client_body(p);
       },
       heard_by(kBystander, 2002)},
      {"a shared-disk change without the right", 2505, kLacking, Outcome::refused,
       [](World&) { return client_body(disk_notice(kLacking)); }, heard_by(kBystander, 2505)},
      {"a shared-disk change with the right", 2505, kOutsider, Outcome::done,
       [](World&) { return client_body(disk_notice(kOutsider)); }, heard_by(kBystander, 2505)},
      {"a department-disk change by a member with the right", 2506, kMember, Outcome::done,
       [](World&) { return client_body(department_disk_notice(kMember)); }, heard_by(kBystander, 2506)},
      {"a department-disk change by a member without the right", 2506, kLacking, Outcome::refused,
       [](World&) { return client_body(department_disk_notice(kLacking)); }, heard_by(kBystander, 2506)},
      {"a department-disk change by someone outside the department", 2506, kOutsider, Outcome::refused,
       [](World&) { return client_body(department_disk_notice(kOutsider)); }, heard_by(kBystander, 2506)},
  };
}

// The packet a client builder made, as the body a peer sends (the peer writes the first 12 bytes).
Bytes client_body(const std::vector<uint8_t>& packet) {
  return Bytes().bytes(std::vector<uint8_t>(packet.begin() + std::min<size_t>(12, packet.size()), packet.end()));
}

// Sends a packet the client's builder made on the session of `uid` and waits until the kernel has
// handled it; what it made others hear is read and left.
bool client_sends(World& w, uint32_t uid, const std::vector<uint8_t>& packet) {
  if (packet.size() < 12 || !w.peer(uid).send(kv::load_u32(packet.data() + 4), client_body(packet))) return false;
  w.settle();
  const bool handled = echoed(w.peer(uid));
  w.drain();
  return handled;
}

// The outer 1002 the client's message transceiver builds for a record.
std::vector<uint8_t> client_record(const kv::tag_db_message& rec, const std::vector<uint32_t>* list = nullptr) {
  static kv::Tdll_zlib* zlib = [] {
    auto* z = new kv::Tdll_zlib();
    (void)z->load(u"/nonexistent-program-folder");  // the system's library
    kv::g_dll_zlib = z;
    return z;
  }();
  (void)zlib;
  static kv::Tfun_message_transceiver transceiver(0);
  const std::vector<uint8_t> payload = kv::Tfun_message_transceiver::build_payload(rec, 0);
  return transceiver.build_outer_packet(payload.data(), static_cast<uint32_t>(payload.size()), rec.type, rec.sendcid,
                                        rec.sendid, rec.recvid, rec.customobj, "", list);
}

// A text record of the client's (type 0 one-to-one, 1 club, 2 a list).
std::vector<uint8_t> client_message(int32_t type, uint32_t club, uint32_t own, uint32_t to,
                                    const std::vector<uint32_t>* list = nullptr) {
  kv::tag_db_message rec;
  std::memset(&rec, 0, sizeof rec);
  rec.type = type;
  rec.sendcid = club;
  rec.sendid = own;
  rec.recvid = to;
  kv::set_fixed_text(rec.message, sizeof rec.message, "hello");
  kv::set_fixed_text(rec.time, sizeof rec.time, "2026-01-01 10:00:00");
  return client_record(rec, list);
}

// The client's connection object signed in to nothing: it connects to a loopback catcher, which
// takes its login request and then every packet its small requests (Trun_net::send_*) send, so
// that a row sends the kernel the very bytes the client would.
class ClientNet {
 public:
  ClientNet() {
    int port = 0;
    listener_ = kvtest::listen_loopback(&port);
    kv::make_dirs(dir_.path() + "/program/i18n/2052");
    kv::make_dirs(dir_.path() + "/appdata");
    base_ = std::make_unique<kv::Trun_base>(dir_.path() + "/program", dir_.path() + "/appdata");
    netsetting_ = std::make_unique<kv::Tlgc_netsetting_client>(dir_.path() + "/appdata");
    kv::tag_server_addr_info* info = netsetting_->get_server_info();
    kv::set_fixed_text(info->serveraddr, sizeof info->serveraddr, "127.0.0.1");
    info->serverport = port;
    net_ = std::make_unique<kv::Trun_net>(0, base_.get(), netsetting_.get());
    net_->local_address_text = [] { return std::string("127.0.0.1"); };
    net_->set_account("catcher");
    net_->reset();
    net_->connect();
    pollfd p{listener_, POLLIN, 0};
    if (listener_ >= 0 && ::poll(&p, 1, 5000) == 1) fd_ = ::accept(listener_, nullptr, nullptr);
    (void)next();  // the login request
  }
  ~ClientNet() {
    net_->close();
    if (fd_ >= 0) ::close(fd_);
    if (listener_ >= 0) ::close(listener_);
  }
  // The packet `send` makes the client send while its own user is `own`; empty when none came.
  std::vector<uint8_t> caught(uint32_t own, const std::function<void(kv::Trun_net&)>& send) {
    base_->my_uid = own;
    send(*net_);
    return next();
  }

 private:
  bool read_exact(uint8_t* out, size_t n) {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || ::poll(&p, 1, 5000) != 1) return false;
      const ssize_t got = ::recv(fd_, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  std::vector<uint8_t> next() {
    std::vector<uint8_t> p(12);
    if (!read_exact(p.data(), 12)) return {};
    const uint32_t length = kv::load_u32(p.data());
    if (length < 12 || length > 65536) return {};
    p.resize(length);
    return read_exact(p.data() + 12, length - 12) ? p : std::vector<uint8_t>();
  }

  kvtest::TempDir dir_;
  int listener_ = -1;
  int fd_ = -1;
  std::unique_ptr<kv::Trun_base> base_;
  std::unique_ptr<kv::Tlgc_netsetting_client> netsetting_;
  std::unique_ptr<kv::Trun_net> net_;
};

ClientNet& client_net() {
  static ClientNet net;
  return net;
}

// The rules of clubs that read more than the caller: a club's record only in its club, a deleted
// club gone, a member joining once and only a member leaving, and each user's share of the named
// lists.
std::vector<Row> rows_of_clubs() {
  auto to_club = [](uint32_t from, uint32_t cid) {
    return [=](World& w) { return outer(from, 1, {cid}, inner_message(w, 1, cid, from, 0)); };
  };
  // The owner deletes the club (306 as his client builds it) before the row.
  auto deleted_first = [](uint32_t cid) {
    return [=](World& w) {
      return client_sends(w, kOwner, kv::make_id_request(kv::kCmdClubDelete, {cid, kOwner})) &&
             w.value("select deleted from t_imclub where cid = " + std::to_string(cid)) == "1";
    };
  };
  // The owner leaves his own open club (302 as a member's client builds it) before the row.
  auto owner_left = [](World& w) {
    return client_sends(w, kOwner, kv::make_id_request(kv::kCmdClubLeave, {kOpenClub, kOwner, 1})) &&
           w.value("select count(*) from t_imclubuser where cid = 501 and uid = 41") == "0";
  };
  // The kernel's own 310 of `owner`'s club heard by `uid`: exactly its layout's size.
  auto heard_own_join = [](uint32_t uid, uint32_t owner) {
    return heard_such(uid, kv::kCmdClubJoin, [=](const std::vector<uint8_t>& p) {
      kv::tag_club_join_fields join;
      return p.size() == kv::kClubJoinSize && kv::read_club_join(p.data(), p.size(), join) && join.owner == owner;
    });
  };
  // The kernel's own 302 of `leaving` heard by `uid`: exactly its layout's size.
  auto heard_own_leave = [](uint32_t uid, uint32_t leaving) {
    return heard_such(uid, kv::kCmdClubLeave, [=](const std::vector<uint8_t>& p) {
      kv::tag_club_leave_fields leave;
      return p.size() == kv::kClubLeaveSize && kv::read_club_leave(p.data(), p.size(), leave) && leave.uid == leaving;
    });
  };
  // kMember fills the named-list registry with lists of his own, from connections of his own.
  auto flooded_by_member = [](World& w) {
    static int nodes[kv::Tlst_namelist::kListLimit / kv::Tlst_namelist::kPerConnection + 1];
    for (size_t i = 0; i < kv::Tlst_namelist::kListLimit; ++i) {
      auto l = std::make_unique<kv::tag_name_list>();
      kv::set_fixed_text(l->name, sizeof l->name, "flood" + std::to_string(i));
      l->uid = kMember;
      l->node = &nodes[i / kv::Tlst_namelist::kPerConnection];
      l->uids = {kOwner, kBystander};
      w.worker().namelist().add(std::move(l));
    }
    return true;
  };
  auto named_list_then_flood = [flooded_by_member](World& w) {
    return w.peer(kOutsider).send(kv::kCmdMessage, outer(kOutsider, 2, {kMember, kBystander},
                                                         inner_message(w, 2, 0, kOutsider, kMember), "mine")) &&
           echoed(w.peer(kOutsider)) && flooded_by_member(w);
  };
  auto replay = [](const std::string& name) { return [=](World&) { return routed(2, 0, 19, name); }; };
  auto join_packet = [](uint32_t cid, uint32_t joiner) {
    return [=](World&) { return client_body(kv::make_club_join(cid, kOwner, joiner, 0, 0, u"Club")); };
  };
  auto leave_packet = [](uint32_t cid, uint32_t leaving) {
    return [=](World&) { return client_body(kv::make_id_request(kv::kCmdClubLeave, {cid, leaving, 1})); };
  };
  // The refusals of ids no user has counted before a row.
  auto unknown_ids = std::make_shared<uint64_t>(0);

  return {
      // ---- a club's record travels only to its club
      {"a club's record to one of its members as a one-to-one message", 1002, kOutsider, Outcome::refused,
       [](World& w) { return outer(kOutsider, 0, {kMember}, inner_message(w, 1, kHiddenClub, kOutsider, kMember)); },
       heard_by(kMember, 1002)},
      {"a club's record to a list of its members", 1002, kOutsider, Outcome::refused,
       [](World& w) {
         return outer(kOutsider, 2, {kMember, kOwner}, inner_message(w, 1, kHiddenClub, kOutsider, 0));
       },
       heard_by(kMember, 1002)},
      {"a message to one club carrying another club's record", 1002, kMember, Outcome::refused,
       [](World& w) { return outer(kMember, 1, {kOpenClub}, inner_message(w, 1, kHiddenClub, kMember, 0)); },
       heard_by(kOwner, 1002)},
      {"a message to a club carrying a one-to-one record", 1002, kMember, Outcome::refused,
       [](World& w) { return outer(kMember, 1, {kOpenClub}, inner_message(w, 0, 0, kMember, kOwner)); },
       heard_by(kOwner, 1002)},
      {"a club message the client builds", 1002, kMember, Outcome::done,
       [](World&) { return client_body(client_message(1, kOpenClub, kMember, kOpenClub)); }, heard_by(kOwner, 1002)},
      {"a join request the client builds, to the club's owner", 1002, kOutsider, Outcome::done,
       [](World&) {
         kv::tag_db_message rec;
         kv::make_join_request_record(rec, kApprovalClub, kOutsider, kOwner, u"let me in", "2026-01-01 10:00:00");
         return client_body(client_record(rec));
       },
       heard_by(kOwner, 1002)},
      {"a join answer the client builds, from the club's owner", 1002, kOwner, Outcome::done,
       [](World&) {
         kv::tag_db_message rec;
         kv::make_join_answer_record(rec, true, kApprovalClub, kOwner, kOutsider, u"Approval", "2026-01-01 10:00:00");
         return client_body(client_record(rec));
       },
       heard_by(kOutsider, 1002)},
      {"a replayed club record to a user", 32, kOutsider, Outcome::refused, replay("club.msg"),
       [](World& w, int wait_ms) { return hears(w, kMember, kv::kCmdMessage, wait_ms); },
       [](World& w) {
         return write_message_file(
             w, "club.msg", outer(kOutsider, 0, {kMember}, inner_message(w, 1, kHiddenClub, kOutsider, kMember)));
       }},

      // ---- a deleted club is gone
      {"a member's message to a deleted club", 1002, kMember, Outcome::refused, to_club(kMember, kHiddenClub),
       heard_by(kOwner, 1002), deleted_first(kHiddenClub)},
      {"a member's notice to a deleted club", 32, kMember, Outcome::refused,
       [](World&) { return routed(1, kHiddenClub, 3, "typing"); }, heard_by(kOwner, 32), deleted_first(kHiddenClub)},
      {"a member reads a deleted club's notice", 307, kMember, Outcome::refused,
       [](World&) { return client_body(kv::make_club_notice_request(kHiddenClub, kMember)); }, heard_by(kMember, 307),
       deleted_first(kHiddenClub)},
      {"a member lists a deleted club's members", 308, kMember, Outcome::refused,
       [](World&) {
         return client_body(kv::make_id_request(kv::kCmdClubMemberList, {kHiddenClub, kMember}));
       },
       heard_by(kMember, 308), deleted_first(kHiddenClub)},
      {"a member leaves a deleted club", 302, kMember, Outcome::refused, leave_packet(kHiddenClub, kMember),
       heard_by(kOwner, 302), deleted_first(kHiddenClub)},
      {"oneself into a deleted open club", 310, kOutsider, Outcome::refused, join_packet(kOpenClub, kOutsider),
       member_row(kOpenClub, kOutsider), deleted_first(kOpenClub)},

      // ---- a member joins once; only a member leaves
      {"a member joins again", 310, kMember, Outcome::refused, join_packet(kOpenClub, kMember), heard_by(kOwner, 310)},
      {"the owner adds a member again", 310, kOwner, Outcome::refused, join_packet(kApprovalClub, kMember),
       heard_by(kMember, 310)},
      {"a non-member leaves a club", 302, kOutsider, Outcome::refused, leave_packet(kHiddenClub, kOutsider),
       heard_by(kOwner, 302)},
      {"the owner takes out a non-member", 302, kOwner, Outcome::refused, leave_packet(kOpenClub, kBystander),
       heard_by(kMember, 302)},
      {"a join with more after it: the members hear the kernel's own 310", 310, kOutsider, Outcome::done,
       [](World&) {
         std::vector<uint8_t> p = kv::make_club_join(kOpenClub, kBystander, kOutsider, 0, 0, u"Open");
         p.resize(4000, 'x');
         return client_body(p);
       },
       heard_own_join(kMember, kOwner)},
      {"a leave with more after it: the members hear the kernel's own 302", 302, kMember, Outcome::done,
       [](World&) {
         std::vector<uint8_t> p = kv::make_id_request(kv::kCmdClubLeave, {kOpenClub, kMember, 1});
         p.resize(4000, 'x');
         return client_body(p);
       },
       heard_own_leave(kOwner, kMember)},
      {"an owner who left his club posts to it", 1002, kOwner, Outcome::refused, to_club(kOwner, kOpenClub),
       heard_by(kMember, 1002), owner_left},
      {"an owner who left his club sends it a notice", 32, kOwner, Outcome::refused,
       [](World&) { return routed(1, kOpenClub, 3, "typing"); }, heard_by(kMember, 32), owner_left},
      {"an owner who left his club leaves it again", 302, kOwner, Outcome::refused, leave_packet(kOpenClub, kOwner),
       heard_by(kMember, 302), owner_left},
      {"an owner who left his club adds himself back", 310, kOwner, Outcome::done, join_packet(kOpenClub, kOwner),
       member_row(kOpenClub, kOwner), owner_left},

      // ---- a member change adds only users, and tells only those it took out
      {"the owner adds a user and an id no user has: the user alone, the other counted", 301, kOwner, Outcome::done,
       [](World&) {
         return client_body(
             kv::make_club_member_change(kHiddenClub, kOwner, kOwner, u"Hidden", u"", {kNoUser, kBystander}, {}));
       },
       [unknown_ids](World& w, int wait_ms) {
         return member_row(kHiddenClub, kBystander)(w, wait_ms) &&
                w.value("select count(*) from t_imclubuser where uid = " + std::to_string(kNoUser)) == "0" &&
                w.worker().drops().count(kv::kCmdClubMembers, kv::kDropUnknown) == *unknown_ids + 1;
       },
       [unknown_ids](World& w) {
         *unknown_ids = w.worker().drops().count(kv::kCmdClubMembers, kv::kDropUnknown);
         return true;
       }},
      {"the owner takes out a member and a non-member: the member alone hears it", 301, kOwner, Outcome::done,
       [](World&) {
         return client_body(
             kv::make_club_member_change(kOpenClub, kOwner, kOwner, u"Open", u"", {}, {kBystander, kMember}));
       },
       [](World& w, int wait_ms) {
         // The kernel tells the removed in the order it was asked to: the bystander's notice, were
         // there one, would come first.
         return hears(w, kMember, kv::kCmdClubLeave, wait_ms) &&
                w.value("select count(*) from t_imclubuser where cid = 501 and uid = 42") == "0" &&
                !hears(w, kBystander, kv::kCmdClubLeave, 200);
       }},

      {"the owner adds an id no user has by a join", 310, kOwner, Outcome::refused, join_packet(kApprovalClub, kNoUser),
       member_row(kApprovalClub, kNoUser)},
      {"oneself into a full open club", 310, kOutsider, Outcome::refused, join_packet(kOpenClub, kOutsider),
       member_row(kOpenClub, kOutsider),
       [](World& w) { return w.kernel().db().run("update t_imclub set maxuser = 2 where cid = 501"); }},

      // ---- one user's named lists never push out another's
      {"a named list kept while another user fills the registry", 32, kOutsider, Outcome::done,
       [](World&) { return routed(2, 0, 1, "mine"); }, heard_by(kBystander, 32), named_list_then_flood},
  };
}

// Rows of the packets that name the user acting, made by the client's own builders: the session's
// own packet is done; the same packet built for another user is refused.
std::vector<Row> rows_of_client_builders() {
  // The session packets, written by the pairs the client writes them with.
  const auto state_change = [](uint32_t own) {
    kv::tag_state_change_fields f;
    f.uid = own;
    f.state = 2;
    f.detail = 1;
    f.value_a = kv::kStateChangeDesktopKind;
    std::vector<uint8_t> p(kv::kStateChangeSize);
    kv::write_state_change(p.data(), f);
    return p;
  };
  const auto netinfo_answer = [](uint32_t own) {
    kv::tag_netinfo_reply r;
    r.answerer = own;
    r.asker = kBystander;
    r.lan_address = "127.0.0.1";
    std::vector<uint8_t> p(kv::kNetinfoReplySize);
    kv::write_netinfo_reply(p.data(), r);
    return p;
  };
  struct Pair {
    const char* what;
    uint32_t command;
    uint32_t from;   // the session that sends both
    uint32_t other;  // the user the forged packet is built for
    std::function<std::vector<uint8_t>(uint32_t own)> build;
    std::function<std::function<bool(World&, int)>(uint32_t own)> effect;
  };
  const std::string renamed = "select count(*) from t_imclub where name = 'Renamed'";
  const std::string deleted = "select count(*) from t_imclub where deleted = 1";
  const Pair pairs[] = {
      {"a message (message transceiver)", 1002, kOutsider, kMember,
       [](uint32_t own) { return client_message(0, 0, own, kBystander); },
       [](uint32_t) { return heard_by(kBystander, 1002); }},
      {"a message to a list (message transceiver)", 1002, kOutsider, kMember,
       [](uint32_t own) {
         const std::vector<uint32_t> list = {kBystander, kLacking};
         return client_message(2, 0, own, 0, &list);
       },
       [](uint32_t) { return heard_by(kBystander, 1002); }},
      {"a member change (make_club_member_change)", 301, kOwner, kMember,
       [](uint32_t own) {
         return kv::make_club_member_change(kHiddenClub, own, kOwner, u"Hidden", u"", {kBystander}, {});
       },
       [](uint32_t) { return member_row(kHiddenClub, kBystander); }},
      {"a club change (make_club_change)", 303, kOwner, kMember,
       [](uint32_t own) { return kv::make_club_change(kOpenClub, own, u"Renamed", u"new notice", 0, 7, 937); },
       [renamed](uint32_t) { return row_is(renamed, "1"); }},
      {"a club delete (make_id_request)", 306, kOwner, kMember,
       [](uint32_t own) {
         return kv::make_id_request(kv::kCmdClubDelete, {kOpenClub, own});
       },
       [deleted](uint32_t) { return row_is(deleted, "1"); }},
      {"leaving a club (make_id_request)", 302, kMember, kOwner,
       [](uint32_t own) {
         return kv::make_id_request(kv::kCmdClubLeave, {kOpenClub, own, 1});
       },
       [](uint32_t own) {
         return row_is("select count(*) from t_imclubuser where cid = 501 and uid = " + std::to_string(own), "0");
       }},
      {"joining an open club (make_club_join)", 310, kOutsider, kBystander,
       [](uint32_t own) { return kv::make_club_join(kOpenClub, kOwner, own, 0, 0, u"Open"); },
       [](uint32_t own) { return member_row(kOpenClub, own); }},
      {"a shared-disk change (Trun_net::send_edisk_notice)", 2505, kOutsider, kMember,
       [](uint32_t own) {
         return client_net().caught(own, [](kv::Trun_net& net) { (void)net.send_edisk_notice("\\a.txt", 10, 0); });
       },
       [](uint32_t) { return heard_by(kBystander, 2505); }},
      {"password change (build_password_request)", 17, kOutsider, kMember,
       [](uint32_t own) {
         std::vector<uint8_t> p(kv::kPasswordRequestSize);
         kv::build_password_request(own, kv::password_digest(u"x"), kv::password_digest(u"new"), p.data());
         return p;
       },
       [](uint32_t) { return heard_by(kOutsider, kv::kCmdPasswordChange); }},
      {"profile save (make_profile_save)", 21, kOutsider, kMember,
       [](uint32_t own) {
         kv::tag_profile_extended ext;
         ext.city = u"Oslo";
         return kv::make_profile_save(own, nullptr, &ext);
       },
       [](uint32_t own) {
         return row_is("select count(*) from t_imexte where city = 'Oslo' and uid = " + std::to_string(own), "1");
       }},
      {"a remark (make_remark)", 24, kOutsider, kMember,
       [](uint32_t own) { return kv::make_remark(own, kBystander, u"boss"); },
       [](uint32_t own) {
         return row_is("select count(*) from t_imremark where uid = 45 and ouid = " + std::to_string(own), "1");
       }},
      {"the own photo checksum (Trun_net::send_own_photo_crc)", 28, kOutsider, kMember,
       [](uint32_t own) { return client_net().caught(own, [](kv::Trun_net& net) { (void)net.send_own_photo_crc(); }); },
       [](uint32_t) { return heard_by(kBystander, kv::kCmdOwnPhotoChecked); }},
      {"a presence change (the main window's 15)", 15, kOutsider, kMember, state_change,
       [](uint32_t) { return heard_by(kBystander, 14); }},
      {"the next stored message (25)", 25, kOutsider, kMember,
       [](uint32_t own) {
         return kv::write_fetch_stored({own, 0, 0, {}});
       },
       [](uint32_t) { return heard_by(kOutsider, 1002); }},
      {"network details asked (34)", 34, kOutsider, kMember, netinfo_query,
       [](uint32_t) { return heard_by(kBystander, 34); }},
      {"network details answered (35)", 35, kOutsider, kMember, netinfo_answer,
       [](uint32_t) { return heard_by(kBystander, 35); }},
      {"a file notice (Trun_net::send_file_notice)", 1007, kOutsider, kMember,
       [](uint32_t own) {
         return client_net().caught(own,
                                    [](kv::Trun_net& net) { (void)net.send_file_notice(1, kBystander, "a.txt", 2); });
       },
       [](uint32_t) { return heard_by(kBystander, 1007); }},
      {"a department-disk change (Trun_net::send_edisk_notice_to)", 2506, kMember, kBystander,
       [](uint32_t own) {
         return client_net().caught(
             own, [](kv::Trun_net& net) { (void)net.send_edisk_notice_to(kDepartment, "\\a.txt", 10, 0); });
       },
       [](uint32_t) { return heard_by(kLacking, 2506); }},
      {"a rename on the shared disk (Trun_net::send_edisk_rename_notice)", 2507, kOutsider, kMember,
       [](uint32_t own) {
         return client_net().caught(
             own, [](kv::Trun_net& net) { (void)net.send_edisk_rename_notice(0, "\\a.txt", "\\b.txt", 0, false); });
       },
       [](uint32_t) { return heard_by(kBystander, 2507); }},
      {"a document stored (write_document_store)", 1006, kOutsider, kMember,
       [](uint32_t own) {
         return kv::write_document_store({own, {kBystander}, kv::write_document({kv::kDocumentLive, 0, {1, 2, 3}})});
       },
       [](uint32_t) { return heard_by(kBystander, 1006); }},
      {"a peer's address (write_p2p_address)", 2002, kOutsider, kMember,
       [](uint32_t own) {
         std::vector<uint8_t> p(kv::kP2pAddressSize);
         kv::write_p2p_address(p.data(), {own, kBystander, 9, 0, "", 0, "", 0, "", "a.txt", 5});
         return p;
       },
       [](uint32_t) { return heard_by(kBystander, 2002); }},
      {"a file offer refused (build_offer_refused)", 2011, kOutsider, kMember,
       [](uint32_t own) { return kv::build_offer_refused(own, kBystander, 9, true); },
       [](uint32_t) { return heard_by(kBystander, 2011); }},
      {"a file offer cancelled (build_offer_cancelled)", 2012, kOutsider, kMember,
       [](uint32_t own) { return kv::build_offer_cancelled(kBystander, own, 9, false); },
       [](uint32_t) { return heard_by(kBystander, 2012); }},
      {"a file offer gone offline (build_offer_offline)", 2013, kOutsider, kMember,
       [](uint32_t own) { return kv::build_offer_offline(kBystander, own, 9); },
       [](uint32_t) { return heard_by(kBystander, 2013); }},
      {"a relay to a user (make_id_request)", 33, kOutsider, kMember,
       [](uint32_t own) {
         return kv::make_id_request(kv::kCmdRelayToUser, {own, kBystander});
       },
       [](uint32_t) { return heard_by(kBystander, 33); }},
      // The contact-group requests: the main window's ids, the group dialog's builder, and the pair
      // for the move, which no window sends. Each answer goes back to the sender only.
      {"a contact into a group (make_id_request)", 601, kOutsider, kMember,
       [](uint32_t own) {
         return kv::make_id_request(kv::kCmdGroupMemberAdd, {own, kBystander, 1});
       },
       [](uint32_t own) {
         return row_is("select count(*) from t_imgroupuser where ouid = " + std::to_string(own), "1");
       }},
      {"a contact out of a group (make_id_request)", 602, kOutsider, kMember,
       [](uint32_t own) {
         return kv::make_id_request(kv::kCmdGroupMemberRemove, {own, kBystander, 1});
       },
       [](uint32_t) { return heard_by(kOutsider, 602); }},
      {"a contact moved (write_group_member_request)", 603, kOutsider, kMember,
       [](uint32_t own) {
         std::vector<uint8_t> p(kv::kGroupMemberRequestSize);
         kv::write_group_member_request(p.data(), kv::kCmdGroupMemberMove, {.owner = own, .uid = kBystander, .gid = 2});
         return p;
       },
       [](uint32_t) { return heard_by(kOutsider, 603); }},
      {"a group created (build_group_request)", 604, kOutsider, kMember,
       [](uint32_t own) {
         std::vector<uint8_t> p(kv::kGroupRequestSize);
         if (!kv::build_group_request(own, 0, 0, "friends", p.data())) p.clear();
         return p;
       },
       [](uint32_t own) { return row_is("select count(*) from t_imgroup where ouid = " + std::to_string(own), "1"); }},
      {"a group deleted (make_id_request)", 605, kOutsider, kMember,
       [](uint32_t own) {
         return kv::make_id_request(kv::kCmdGroupDelete, {own, 1});
       },
       [](uint32_t) { return heard_by(kOutsider, 605); }},
      {"a group renamed (build_group_request)", 606, kOutsider, kMember,
       [](uint32_t own) {
         std::vector<uint8_t> p(kv::kGroupRequestSize);
         if (!kv::build_group_request(own, 1, 0, "mates", p.data())) p.clear();
         return p;
       },
       [](uint32_t) { return heard_by(kOutsider, 606); }},
  };
  std::vector<Row> rows;
  for (const Pair& p : pairs) {
    auto build = p.build;
    rows.push_back({std::string("one's own ") + p.what, p.command, p.from, Outcome::done,
                    [build, own = p.from](World&) { return client_body(build(own)); }, p.effect(p.from)});
    rows.push_back({std::string("as another user: ") + p.what, p.command, p.from, Outcome::refused,
                    [build, other = p.other](World&) { return client_body(build(other)); }, p.effect(p.other)});
  }
  return rows;
}

// Rows the dispatch table itself gives: every command refused on a connection not signed in
// unless a fresh connection may send it, every command of the monitor and the installation's
// servers refused from a client session, and every command that names the user acting refused
// from a session naming another user there.
std::vector<Row> rows_of_table() {
  std::vector<Row> rows;
  for (const kv::tag_dispatch_entry& e : kv::dispatch_table()) {
    if ((e.roles & kv::kRoleFresh) == 0) {
      rows.push_back({"a connection not signed in", e.command, kNotSignedIn, Outcome::refused,
                      [](World&) { return Bytes().zeros(700); }, [](World&, int) { return false; }});
    }
    if ((e.roles & kv::kRoleSession) == 0) {
      rows.push_back({"a client session", e.command, kOutsider, Outcome::refused,
                      [](World&) { return Bytes().u32(700).zeros(696); }, [](World&, int) { return false; }});
    }
    if (e.acting_at != 0) {
      const size_t at = e.acting_at - 12u;
      rows.push_back({"a session naming another user as the one acting", e.command, kOutsider, Outcome::refused,
                      [at](World&) {
                        std::vector<uint8_t> body(700, 0);
                        kv::store_u32(body.data() + at, kMember);
                        return Bytes().bytes(body);
                      },
                      [](World&, int) { return false; }});
    }
  }
  return rows;
}

TEST(RightsTable, EveryRowThroughTheKernel) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  World w(db);
  ASSERT_TRUE(w.start());
  std::vector<Row> rows = rows_of_rules();
  for (std::vector<Row> more : {rows_of_clubs(), rows_of_client_builders(), rows_of_table()})
    rows.insert(rows.end(), more.begin(), more.end());
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.command) + " from " + std::to_string(r.from) + ": " + r.what);
    ASSERT_TRUE(w.reset());
    db.run("delete from t_imgroup");
    db.run("delete from t_imgroupuser");
    db.run("update t_imuser set `show` = ''");
    if (r.before) {
      ASSERT_TRUE(r.before(w));
    }
    w.settle();
    w.drain();
    const std::string before = w.snapshot();
    const uint64_t dropped = w.worker().dropped();
    std::unique_ptr<Peer> fresh;
    Peer* from = nullptr;
    if (r.from == kNotSignedIn) {
      fresh = std::make_unique<Peer>(w.kernel().port());
      from = fresh.get();
    } else {
      from = &w.peer(r.from);
    }
    ASSERT_TRUE(from->send(r.command, r.body(w)));
    if (r.outcome == Outcome::done) {
      EXPECT_TRUE(r.effect(w, 3000)) << "not done";
      // The handler may still be at work after the effect shows (a member's row deleted before the
      // club cache lets him go): it ends before the next row resets the rows and reloads the cache.
      EXPECT_TRUE(echoed(*from)) << "the handler did not end";
      EXPECT_EQ(w.worker().dropped(), dropped);
      continue;
    }
    // A refusal: everything the packet could have started has ended before looking.
    EXPECT_TRUE(echoed(*from));
    w.settle();
    EXPECT_FALSE(r.effect(w, 200)) << "done, not refused";
    EXPECT_EQ(w.snapshot(), before) << "something changed";
    EXPECT_EQ(w.temp_files(), 0u) << "a refused replay keeps its file";
    if (r.counted) {
      EXPECT_EQ(w.worker().dropped(), dropped + 1) << "not counted as refused";
    }
    // Files the row left behind go with it.
    for (const char* name : {"big.msg", "forged.msg", "notice.msg", "answer.msg", "club.msg"}) {
      std::string path = w.temp() + name;
      if (kv::file_exists(path)) ::unlink(path.c_str());
    }
  }
}

// A club the monitor deletes (reload sub-type 9) is gone for the kernel at once: its members'
// messages reach nobody and are refused.
TEST(RightsTable, ClubDeletedByTheMonitorIsGone) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  World w(db);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.reset());
  std::unique_ptr<Peer> monitor = w.kernel().monitor();
  ASSERT_TRUE(monitor->send(kv::kCmdReload, Bytes().u32(kv::kReloadSize).u32(9).u32(kHiddenClub).zeros(12)));
  ASSERT_TRUE(kvtest::eventually([&] { return w.value("select deleted from t_imclub where cid = 503") == "1"; }));
  ASSERT_TRUE(echoed(*monitor));
  w.drain();
  const uint64_t dropped = w.worker().dropped();
  ASSERT_TRUE(w.peer(kMember).send(kv::kCmdMessage,
                                   outer(kMember, 1, {kHiddenClub}, inner_message(w, 1, kHiddenClub, kMember, 0))));
  ASSERT_TRUE(echoed(w.peer(kMember)));
  w.settle();
  EXPECT_FALSE(hears(w, kOwner, kv::kCmdMessage, 300)) << "the deleted club's message reached its owner";
  EXPECT_EQ(w.worker().dropped(), dropped + 1) << "not refused";
}

// Named recipient lists: a connection's lists go when it closes; each user's replayed files keep
// their own lists, so that one user's replays never push out another's.
TEST(RightsTable, NamedListsLiveWithTheirMaker) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  World w(db);
  ASSERT_TRUE(w.start());
  kv::Tlst_namelist& lists = w.worker().namelist();
  {
    std::unique_ptr<Peer> second = w.kernel().session(kOwner);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          second->send(kv::kCmdMessage, outer(kOwner, 2, {kMember, kBystander}, inner_message(w, 2, 0, kOwner, kMember),
                                              "gone" + std::to_string(i))));
    }
    ASSERT_TRUE(echoed(*second));
    EXPECT_EQ(lists.size(), 3u);
  }
  EXPECT_TRUE(kvtest::eventually([&] { return lists.size() == 0; })) << "the closed connection's lists stay";

  // kMember replays more lists than one owner keeps; kOutsider's one list survives them.
  auto replay_list = [&](uint32_t uid, const std::string& list) {
    return write_message_file(w, "big.msg",
                              outer(uid, 2, {kOwner, kBystander}, inner_message(w, 2, 0, uid, kOwner), list)) &&
           w.peer(uid).send(kv::kCmdRoutedMessage, routed(2, 0, 19, "big.msg")) && echoed(w.peer(uid)) &&
           !kv::file_exists(w.temp() + "big.msg");
  };
  ASSERT_TRUE(replay_list(kOutsider, "mine"));
  for (size_t i = 0; i <= kv::Tlst_namelist::kPerConnection; ++i) {
    ASSERT_TRUE(replay_list(kMember, "many" + std::to_string(i))) << i;
  }
  EXPECT_EQ(lists.size(), kv::Tlst_namelist::kPerConnection + 1);
  w.settle();
  w.drain();
  ASSERT_TRUE(w.peer(kOutsider).send(kv::kCmdRoutedMessage, routed(2, 0, 1, "mine")));
  EXPECT_TRUE(hears(w, kBystander, kv::kCmdRoutedMessage, 3000)) << "another user's replays pushed the list out";
}

// The whole registry is bounded, and one user cannot push out the others' lists: past his share
// (over all his connections) his own oldest lists go; past the registry's count or uids the user
// holding the most gives up his oldest first.
TEST(RightsTable, NamedListsBoundedForTheKernel) {
  auto list = [](const std::string& name, uint32_t uid, const void* node, uint32_t generation) {
    auto l = std::make_unique<kv::tag_name_list>();
    kv::set_fixed_text(l->name, sizeof l->name, name);
    l->uid = uid;
    l->node = node;
    l->generation = generation;
    l->uids = {1, 2};
    return l;
  };
  kv::Tlst_namelist lists;
  int nodes[2] = {};
  lists.add(list("mine", 99, &nodes[0], 1000));
  // User 1 from a connection of its own for each list: more than the whole registry holds.
  for (size_t i = 0; i <= kv::Tlst_namelist::kListLimit; ++i) {
    lists.add(list("L" + std::to_string(i), 1, &nodes[i % 2], static_cast<uint32_t>(i)));
  }
  EXPECT_EQ(lists.size(), kv::Tlst_namelist::kUserListShare + 1);
  EXPECT_NE(lists.take("mine", 99), nullptr) << "another user's list was pushed out";
  EXPECT_EQ(lists.take("L0", 1), nullptr) << "the flooding user's oldest stays";
  EXPECT_NE(lists.take("L" + std::to_string(kv::Tlst_namelist::kListLimit), 1), nullptr);
  EXPECT_EQ(lists.take("L" + std::to_string(kv::Tlst_namelist::kListLimit - 1), 99), nullptr)
      << "taken by a user who did not make it";

  // Many users at their share fill the registry: a newcomer's list takes the place of the oldest
  // list of a user holding the most, never of one holding less.
  kv::Tlst_namelist full;
  const size_t users = kv::Tlst_namelist::kListLimit / kv::Tlst_namelist::kUserListShare;
  for (size_t u = 0; u < users; ++u) {
    for (size_t i = 0; i < kv::Tlst_namelist::kUserListShare; ++i)
      full.add(list("U" + std::to_string(u) + "-" + std::to_string(i), static_cast<uint32_t>(u + 1), &nodes[0],
                    static_cast<uint32_t>(u * 100000 + i)));
  }
  full.add(list("small", 500, &nodes[1], 1));
  full.add(list("big", 2, &nodes[1], 2));  // user 2 already holds his share: his own oldest goes
  full.add(list("next", 501, &nodes[1], 3));
  EXPECT_EQ(full.size(), kv::Tlst_namelist::kListLimit);
  EXPECT_NE(full.take("small", 500), nullptr) << "a small user's list was pushed out by a larger one";
  EXPECT_NE(full.take("next", 501), nullptr);
  EXPECT_EQ(full.take("U1-0", 2), nullptr) << "the user who held the most kept his oldest";
  EXPECT_NE(full.take("big", 2), nullptr);

  kv::Tlst_namelist big;
  for (uint32_t i = 0; i < 6; ++i) {
    auto l = std::make_unique<kv::tag_name_list>();
    l->uid = i + 1;
    l->node = &nodes[0];
    l->generation = i;
    l->uids.assign(kv::Tlst_namelist::kUidLimit / 4, i);
    big.add(std::move(l));
  }
  EXPECT_LE(big.uid_count(), kv::Tlst_namelist::kUidLimit);
  EXPECT_EQ(big.size(), 4u);
  big.drop_connection(&nodes[0], 5);
  EXPECT_EQ(big.size(), 3u);
  EXPECT_EQ(big.uid_count(), 3 * (kv::Tlst_namelist::kUidLimit / 4));
}

// The section "Who may do what" of docs/architecture.md holds the dispatch table's rows as this
// makes them: a change of a row's roles or rule changes the documentation with it.
std::string roles_text(const kv::tag_dispatch_entry& e) {
  const struct {
    uint32_t bit;
    const char* name;
  } names[] = {{kv::kRoleFresh, "not signed in"}, {kv::kRoleSession, "session"},         {kv::kRoleMonitor, "monitor"},
               {kv::kRoleGate, "login server"},   {kv::kRoleDrive, "cloud-disk server"}, {kv::kRoleLink, "SDK server"}};
  std::string out;
  for (const auto& n : names) {
    if ((e.roles & n.bit) == 0) continue;
    out += (out.empty() ? "" : ", ") + std::string(n.name);
  }
  return e.trusted_only ? out + " (trusted address)" : out;
}

// The table's rows as dispatch reaches them: the index finds each row by its command (one row a
// command) and finds nothing for any other number, and every row but the echo, which dispatch
// serves inline, has its handler. Which commands there are is held by the documented table below.
TEST(RightsTable, EveryRowIsFoundByItsCommandAndHasAHandler) {
  std::set<uint32_t> commands;
  for (const kv::tag_dispatch_entry& e : kv::dispatch_table()) {
    SCOPED_TRACE(e.command);
    EXPECT_TRUE(commands.insert(e.command).second) << "two rows of one command";
    EXPECT_EQ(kv::find_dispatch_entry(e.command), &e);
    EXPECT_EQ(e.handler == nullptr, e.command == kv::kCmdEcho) << e.name;
    EXPECT_NE(e.roles, 0u) << "nobody may send it";
  }
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    if (commands.count(c) == 0) {
      EXPECT_EQ(kv::find_dispatch_entry(c), nullptr) << c;
    }
  }
}

TEST(RightsTable, DocumentedAsTheDispatchTableSays) {
  std::string table = "| Command | Handler | Sent by | Acting uid | May act for whom |\n|---|---|---|---|---|\n";
  for (const kv::tag_dispatch_entry& e : kv::dispatch_table()) {
    const std::string acting = e.acting_at ? "+" + std::to_string(e.acting_at) : "";
    table += "| " + std::to_string(e.command) + " | `" + e.name + "` | " + roles_text(e) + " | " + acting + " | " +
             kv::who_text(e.who) + " |\n";
  }
  std::string doc;
  ASSERT_TRUE(kv::read_file(std::string(KORVU_SOURCE_DIR) + "/docs/architecture.md", doc, 1 << 22));
  EXPECT_NE(doc.find("## Who may do what"), std::string::npos);
  EXPECT_NE(doc.find(table), std::string::npos) << "docs/architecture.md should hold these rows:\n" << table;
}

}  // namespace
