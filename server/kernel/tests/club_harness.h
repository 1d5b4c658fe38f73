// Test support of the club, group, document and directory handlers: the request bodies of 300 and
// 301 and a club fixture (a SeamKernel, seam_kernel.h, with one session peer per uid).
//
// One per test; the peers are used from the test's thread only.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/club_packets.h"
#include "framework/packet.h"
#include "seam_kernel.h"
#include "testkit/packet_bytes.h"
#include "testkit/test_database.h"

namespace kvtest {

// The body (all after the 12-byte head) of a packet a pair or a client's builder wrote.
inline Bytes body_of(const std::vector<uint8_t>& packet) {
  return Bytes().bytes(
      std::vector<uint8_t>(packet.begin() + std::min<size_t>(kv::kPacketHeadSize, packet.size()), packet.end()));
}

// Request bodies of 300 and 301.
inline Bytes create_request(uint32_t owner, const std::string& name, const std::string& notice, uint16_t jointype = 0) {
  std::vector<uint8_t> p(kv::kClubCreateSize);
  kv::write_club_create_request(p.data(), {.owner = owner, .name = name, .notice = notice, .jointype = jointype});
  return body_of(p);
}

inline Bytes member_request(uint32_t cid, uint32_t requester, uint32_t creator, const std::vector<uint32_t>& adds,
                            const std::vector<uint32_t>& removes) {
  return body_of(kv::write_club_members_request({.cid = cid,
                                                 .requester = requester,
                                                 .passed = creator,
                                                 .text1 = "club",
                                                 .text2 = "notice",
                                                 .added = adds,
                                                 .removed = removes}));
}

// 306, 307 and 308: the club and the user acting (306) or a value echoed.
inline Bytes club_request(uint32_t command, uint32_t cid, uint32_t value) {
  std::vector<uint8_t> p(kv::kClubRequestSize);
  kv::write_club_request(p.data(), command, {.cid = cid, .value = value});
  return body_of(p);
}

inline Bytes leave_request(uint32_t cid, uint32_t uid, uint32_t value) {
  std::vector<uint8_t> p(kv::kClubLeaveSize);
  kv::write_club_leave(p.data(), {.cid = cid, .uid = uid, .value = value});
  return body_of(p);
}

inline Bytes join_request(uint32_t cid, uint32_t owner, uint32_t uid, const std::string& name) {
  std::vector<uint8_t> p(kv::kClubJoinSize);
  kv::write_club_join(p.data(), {.cid = cid, .owner = owner, .uid = uid, .name = name});
  return body_of(p);
}

inline Bytes update_request(const kv::tag_club_update_fields& f) {
  std::vector<uint8_t> p(kv::kClubUpdateSize);
  kv::write_club_update_request(p.data(), f);
  return body_of(p);
}

// Club tests: a seam kernel and one session peer per uid, each uid a user of the user table (a
// club takes users only).
struct ClubFixture {
  TestDatabase db;
  std::unique_ptr<SeamKernel> k;
  std::map<uint32_t, std::unique_ptr<Peer>> peers;
  bool start(std::initializer_list<uint32_t> uids) {
    if (!db.ok()) return false;
    k = std::make_unique<SeamKernel>(db);
    if (!k->ready()) return false;
    for (uint32_t u : uids) {
      const std::string id = std::to_string(u);
      if (!db.run("insert into t_imuser (uid,account,name,password,salt) values (" + id + ",'club" + id + "','User " +
                  id + "','x','s')"))
        return false;
      peers[u] = k->session(u);
    }
    return true;
  }
  Peer& p(uint32_t uid) { return *peers.at(uid); }
  // Creates a club of `owner`; its id (0 on failure).
  uint32_t create(uint32_t owner, const std::string& name) {
    p(owner).send(300, create_request(owner, name, "hello"));
    std::vector<uint8_t> r = p(owner).packet_of(300);
    kv::tag_club_created_fields reply;
    return kv::read_club_create_reply(r.data(), r.size(), reply) && !reply.failed ? reply.cid : 0;
  }
};

}  // namespace kvtest
