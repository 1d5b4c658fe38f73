// Test harness of the kernel's main road: a running kernel on loopback with a private database,
// accounts made in its user table, and a packet client that attaches, sends and reads whole
// packets with bounded waits. One per test; one thread.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framework/message_packets.h"
#include "framework/packet.h"
#include "framework/password.h"
#include "framework/session_packets.h"
#include "kernel_harness.h"
#include "platform/md5.h"
#include "server/kernel/ackbatch.h"
#include "server/kernel/kernel.h"
#include "server/kernel/worker.h"
#include "testkit/packet_bytes.h"
#include "testkit/test_database.h"

namespace roadtest {

// The digest a client sends for a typed password.
inline std::string digest_of(const std::string& typed) { return kv::md5_hex(typed); }

// The body of an attach (13) of uid as the client writes it, its account named "user<uid>".
inline std::vector<uint8_t> attach_body(uint32_t uid, const std::string& digest, uint16_t kind = 1,
                                        uint16_t state = 0) {
  kv::tag_attach_fields f;
  f.uid = uid;
  f.dept = 1;
  f.kind = kind;
  f.client_text = digest;
  f.account = "user" + std::to_string(uid);
  f.initial_state = state;
  const std::vector<uint8_t> packet = kv::write_attach(f);
  return std::vector<uint8_t>(packet.begin() + kv::kPacketHeadSize, packet.end());
}

struct Packet {
  uint32_t command = 0;
  std::vector<uint8_t> bytes;  // the whole packet, head included
  bool ok() const { return bytes.size() >= 12; }
  uint32_t u32(size_t at) const { return at + 4 <= bytes.size() ? kv::load_u32(bytes.data() + at) : 0; }
  uint16_t u16(size_t at) const { return at + 2 <= bytes.size() ? kv::load_u16(bytes.data() + at) : 0; }
  std::string text(size_t at, size_t size) const {
    return at < bytes.size() ? kv::fixed_text(bytes.data() + at, std::min(size, bytes.size() - at)) : std::string();
  }
};

// An inner 1002 packet as a client builds it (status 0, message id 0, payload).
inline std::vector<uint8_t> inner_packet(const std::string& payload, uint32_t command = 1002) {
  return kv::write_inner_message(0, 0, reinterpret_cast<const uint8_t*>(payload.data()),
                                 static_cast<uint16_t>(payload.size()), command);
}

// The outer 1002 body to users (no list name, no preview).
inline std::vector<uint8_t> outer_body(uint32_t sender, const std::vector<uint32_t>& to, const std::vector<uint8_t>& inner,
                                       int declared_length = -1) {
  kvtest::Bytes b;
  b.u16(0).u32(sender).u16(static_cast<uint16_t>(to.size())).u16(0);
  for (uint32_t uid : to) b.u32(uid);
  b.u16(0).u16(static_cast<uint16_t>(declared_length < 0 ? inner.size() : declared_length)).bytes(inner);
  return b.get();
}

class Peer {
 public:
  // From bind_ip (a loopback address) when given.
  explicit Peer(int port, const char* bind_ip = nullptr) : c_(port, bind_ip) {}
  bool connected() const { return c_.connected(); }
  bool send(uint32_t command, const std::vector<uint8_t>& body) { return c_.send_packet(command, body); }
  // One whole packet within timeout_ms; !ok() when none came.
  Packet read(int timeout_ms = 3000) {
    Packet p;
    std::vector<uint8_t> head = c_.read(12, timeout_ms);
    if (head.size() < 12) return p;
    uint32_t length = kv::load_u32(head.data());
    if (length < 12 || length > 65536) return p;
    std::vector<uint8_t> rest = c_.read(length - 12, timeout_ms);
    if (rest.size() != length - 12) return p;
    p.bytes = head;
    p.bytes.insert(p.bytes.end(), rest.begin(), rest.end());
    p.command = kv::load_u32(head.data() + 4);
    return p;
  }
  bool closed_by_peer(int timeout_ms = 3000) { return c_.closed_by_peer(timeout_ms); }
  // Sends 13 and returns its reply.
  Packet attach(uint32_t uid, const std::string& digest, uint16_t kind = 1, uint16_t state = 0) {
    if (!send(13, attach_body(uid, digest, kind, state))) return {};
    return read();
  }

 private:
  kvtest::Client c_;
};

// A running kernel on free loopback ports with the test database and accounts in it.
class Road {
 public:
  // db_port: where the kernel finds the database (0: the test database's own port; a relay's
  // port lets a test take the database away).
  explicit Road(kvtest::TestDatabase& db, const std::string& extra_config = "", int db_port = 0) : db_(db) {
    int base = kvtest::free_base_port();
    int p2p = kvtest::free_base_port(true);
    uint32_t port = db_port > 0 ? static_cast<uint32_t>(db_port) : db.port();
    folder_.write_settings(kvtest::settings_text(base, p2p, db.host(), port, db.user(), db.pass(), db.name()) +
                           extra_config);
    kv::tag_kernel_options options;
    options.bind_web = folder_.has_lib("libkvweb.so");
    kernel_.start(folder_.path(), options);
  }
  int port() const { return kernel_.kernel_port(); }
  kv::Tsvr_main& kernel() { return kernel_; }
  const std::string& folder() const { return folder_.path(); }
  bool ready() { return kernel_.engine() != nullptr && kernel_.worker() && kernel_.worker()->db().has_pool(); }

  // An account with the password typed as `typed`, stored as the login server stores it.
  void add_user(uint32_t uid, const std::string& typed = "secret") {
    std::string salt = "s" + std::to_string(uid);
    std::string stored = kv::salted_password(digest_of(typed), salt);
    db_.run("insert into t_imuser (uid,account,name,password,salt) values (" + std::to_string(uid) + ",'user" +
            std::to_string(uid) + "','User " + std::to_string(uid) + "','" + stored + "','" + salt + "')");
  }
  // A client attached as uid (kind 1 unless given); null when the attach was refused.
  std::unique_ptr<Peer> online(uint32_t uid, uint16_t kind = 1, const std::string& typed = "secret") {
    auto p = std::make_unique<Peer>(port());
    Packet r = p->attach(uid, digest_of(typed), kind);
    if (r.command != 13 || r.u32(16) != 0) return nullptr;
    return p;
  }
  std::string count(const std::string& sql) {
    auto v = db_.column(sql);
    return v.empty() ? "?" : v[0];
  }
  std::string rows(const std::string& table) { return count("select count(*) from t_" + table); }
  // Writes the acknowledgements the kernel has queued (they are written in batches).
  void flush_acks() {
    if (kernel_.worker()) kernel_.worker()->acks().flush();
  }

 private:
  kvtest::TestDatabase& db_;
  kvtest::ProgramFolder folder_;
  kv::Tsvr_main kernel_;
};

}  // namespace roadtest
