// Test support of the club, group, document and directory handlers: the request bodies of 300 and
// 301 and a club fixture (a SeamKernel, seam_kernel.h, with one session peer per uid).
//
// One per test; the peers are used from the test's thread only.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "seam_kernel.h"
#include "testkit/packet_bytes.h"
#include "testkit/test_database.h"

namespace kvtest {

// Request bodies of 300 and 301.
inline Bytes create_request(uint32_t owner, const std::string& name, const std::string& notice, uint16_t jointype = 0) {
  return Bytes().u32(672).u32(owner).field(name, 128).field(notice, 512).u16(jointype).zeros(10);
}

inline Bytes member_request(uint32_t cid, uint32_t requester, uint32_t creator, const std::vector<uint32_t>& adds,
                     const std::vector<uint32_t>& removes) {
  Bytes b;
  b.u32(668).u32(cid).u32(requester).u32(creator).field("club", 128).field("notice", 512);
  b.u32(static_cast<uint32_t>(adds.size()));
  for (uint32_t u : adds) b.u32(u);
  b.u32(static_cast<uint32_t>(removes.size()));
  for (uint32_t u : removes) b.u32(u);
  return b;
}

// Club tests: a seam kernel and one session peer per uid.
struct ClubFixture {
  TestDatabase db;
  std::unique_ptr<SeamKernel> k;
  std::map<uint32_t, std::unique_ptr<Peer>> peers;
  bool start(std::initializer_list<uint32_t> uids) {
    if (!db.ok()) return false;
    k = std::make_unique<SeamKernel>(db);
    if (!k->ready()) return false;
    for (uint32_t u : uids) peers[u] = k->session(u);
    return true;
  }
  Peer& p(uint32_t uid) { return *peers.at(uid); }
  // Creates a club of `owner`; its id (0 on failure).
  uint32_t create(uint32_t owner, const std::string& name) {
    p(owner).send(300, create_request(owner, name, "hello"));
    std::vector<uint8_t> r = p(owner).packet_of(300);
    return kvtest::u32_at(r, 16) == 0 ? kvtest::u32_at(r, 24) : 0;
  }
};

}  // namespace kvtest
