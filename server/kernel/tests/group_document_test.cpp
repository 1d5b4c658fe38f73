// Contact groups, stored documents with offline file notices, and directory administration over
// loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "club_harness.h"
#include "framework/document_packets.h"
#include "framework/group_packets.h"
#include "framework/notice_packets.h"
#include "framework/routed_notice.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "testkit/eventually.h"

namespace {

using kvtest::Bytes;
using kvtest::Peer;
using kvtest::SeamKernel;

TEST(Groups, RequestsOfTheSessionsOwnUser) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  auto me = k.session(51);
  uint32_t gid = 0;  // filled by the create row

  const struct {
    const char* step;
    uint32_t command;
    uint32_t owner;
    uint32_t contact;   // or the group type for 604
    bool use_gid;       // the group created earlier
    uint32_t fixed_gid;
    const char* name;
    size_t reply_size;  // 0: dropped, no reply
    const char* rows;   // "select count(*) ..." expectation afterwards
    const char* sql;
  } rows[] = {
      {"create a group", 604, 51, 3, false, 0, "friends", 156, "1", "select count(*) from t_imgroup where ouid = 51"},
      {"add a contact", 601, 51, 60, true, 0, "", 32, "1", "select count(*) from t_imgroupuser where ouid = 51"},
      {"add the same contact again: still one row", 601, 51, 60, true, 0, "", 32, "1",
       "select count(*) from t_imgroupuser where ouid = 51"},
      {"move the contact to group 99", 603, 51, 60, false, 99, "", 32, "1",
       "select count(*) from t_imgroupuser where ouid = 51 and gid = 99"},
      {"remove a contact that is not in the group: success", 602, 51, 61, true, 0, "", 32, "1",
       "select count(*) from t_imgroupuser where ouid = 51"},
      {"rename the group", 606, 51, 8, true, 0, "mates's", 156, "1", "select count(*) from t_imgroup where gname = 'mates''s'"},
      {"another user's owner id is dropped", 601, 52, 60, true, 0, "", 0, "0",
       "select count(*) from t_imgroupuser where ouid = 52"},
      {"delete the group: its contact rows stay", 605, 51, 0, true, 0, "", 24, "1",
       "select count(*) from t_imgroupuser where ouid = 51"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    uint32_t g = r.use_gid ? gid : r.fixed_gid;
    std::vector<uint8_t> request;
    switch (r.command) {
      case 604:
      case 606:
        request.resize(kv::kGroupNameRequestSize);
        kv::write_group_name_request(
            request.data(), r.command,
            {.owner = r.owner, .gid = r.command == 604 ? 0 : g, .value = r.contact, .name = r.name});
        break;
      case 605:
        request.resize(kv::kGroupDeleteRequestSize);
        kv::write_group_delete_request(request.data(), {.owner = r.owner, .gid = g});
        break;
      default:
        request.resize(kv::kGroupMemberRequestSize);
        kv::write_group_member_request(request.data(), r.command, {.owner = r.owner, .uid = r.contact, .gid = g});
        break;
    }
    ASSERT_TRUE(me->send(r.command, kvtest::body_of(request)));
    if (r.reply_size == 0) {
      EXPECT_TRUE(me->sync());
    } else {
      std::vector<uint8_t> reply = me->packet_of(r.command);
      ASSERT_EQ(reply.size(), r.reply_size);
      if (r.command == 604 || r.command == 606) {
        kv::tag_group_name_reply_fields got;
        ASSERT_TRUE(kv::read_group_name_reply(reply.data(), reply.size(), got));
        EXPECT_FALSE(got.failed);
        if (r.command == 604) {
          gid = got.gid;
          EXPECT_NE(gid, 0u);
        } else {
          EXPECT_EQ(got.gid, gid);
        }
        EXPECT_EQ(got.value, r.contact);
        EXPECT_EQ(got.name, r.name);
      } else if (r.command == 605) {
        kv::tag_group_delete_reply_fields got;
        ASSERT_TRUE(kv::read_group_delete_reply(reply.data(), reply.size(), got));
        EXPECT_FALSE(got.failed);
        EXPECT_EQ(got.gid, g);
      } else {
        kv::tag_group_member_reply_fields got;
        ASSERT_TRUE(kv::read_group_member_reply(reply.data(), reply.size(), got));
        EXPECT_FALSE(got.failed);
        EXPECT_EQ(got.owner, r.owner);
        EXPECT_EQ(got.uid, r.contact);
        EXPECT_EQ(got.gid, g);
      }
    }
    EXPECT_EQ(k.value(r.sql), r.rows);
  }
}

// The body of a packet, as a peer sends it (the peer writes the head).
Bytes body_of(const std::vector<uint8_t>& p) { return Bytes().bytes(std::vector<uint8_t>(p.begin() + 12, p.end())); }

// A whole document as a client would store it, its packed part a text.
std::vector<uint8_t> document(const std::string& text) {
  std::vector<uint8_t> packed(text.begin(), text.end());
  packed.push_back(0);
  return kv::write_document({kv::kDocumentLive, 0, packed});
}

// A document as its recipient reads it, and the text of its packed part.
kv::tag_document_fields document_of(const std::vector<uint8_t>& p) {
  kv::tag_document_fields f;
  EXPECT_TRUE(kv::read_document(p.data(), p.size(), f));
  return f;
}
std::string text_of(const std::vector<uint8_t>& p) {
  const kv::tag_document_fields f = document_of(p);
  return std::string(f.packed.begin(), f.packed.end()).c_str();
}

// A 1006 store request; `short_by` bytes of the document missing from its end.
Bytes store_request(uint32_t sender, const std::vector<uint32_t>& to, const std::vector<uint8_t>& doc,
                    size_t short_by = 0) {
  std::vector<uint8_t> whole = doc;
  whole.resize(doc.size() + short_by);
  std::vector<uint8_t> p = kv::write_document_store({sender, to, whole});
  p.resize(p.size() - short_by);
  return body_of(p);
}

Bytes notice_request(uint32_t doc_id, uint32_t other, uint16_t kind, uint32_t sender, const std::string& name) {
  return body_of(kv::write_file_notice({doc_id, other, kind, sender, "2026-01-01 10:00:00", name, 0, 0}));
}

Bytes fetch_request(uint32_t own, uint16_t value) {
  std::vector<uint8_t> p(kv::kDocumentFetchSize);
  kv::write_document_fetch(p.data(), {own, value});
  return body_of(p);
}

TEST(Documents, OnlineAndOfflineRecipientsAndFileNotices) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  auto a = k.session(61);
  auto b = k.session(62);
  std::string transfer = k.folder().path() + "/data/transfer/";
  ASSERT_TRUE(kv::make_dirs(transfer));
  ASSERT_TRUE(kv::write_file_atomic(transfer + "abc.trs", "x"));
  ASSERT_TRUE(kv::write_file_atomic(k.folder().path() + "/data/outside.trs", "x"));

  // A document to one online (62) and one offline (63) recipient.
  std::vector<uint8_t> doc = document("offer abc");
  ASSERT_TRUE(a->send(1006, store_request(61, {62, 63}, doc)));
  std::vector<uint8_t> live = b->packet_of(1006);
  ASSERT_EQ(live.size(), doc.size());
  EXPECT_EQ(document_of(live).status, kv::kDocumentLive);
  uint32_t b_id = document_of(live).id;
  EXPECT_NE(b_id, 0u);
  EXPECT_EQ(k.value("select ref from t_imdocs"), "2");
  EXPECT_TRUE(a->sync());
  EXPECT_TRUE(a->idle());

  // Refused bodies store nothing. A document goes into other clients' streams as it is: it must be
  // one whole packet, its length word its own length and the marker in place.
  std::vector<uint8_t> long_word = doc, no_marker = doc;
  kv::write_packet_head(long_word.data(), kv::kCmdDocument, static_cast<uint32_t>(doc.size() + 20));
  no_marker[9] ^= 0x5a;
  const struct {
    const char* name;
    Bytes body;
  } refused[] = {
      {"a document longer than the bytes received", store_request(61, {62}, doc, 1)},
      {"a document too short for its status and id",
       store_request(61, {62}, std::vector<uint8_t>(doc.begin(), doc.begin() + 16))},
      {"a sender other than the session's user", store_request(62, {62}, doc)},
      {"a document whose length word is not its length", store_request(61, {62}, long_word)},
      {"a document without the packet marker", store_request(61, {62}, no_marker)},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(a->send(1006, r.body));
    EXPECT_TRUE(a->sync());
    EXPECT_TRUE(b->idle());
    EXPECT_EQ(k.value("select count(*) from t_imdocs"), "1");
  }

  // The offline recipient attaches and fetches: the document with status 1, then the end reply.
  auto c = k.session(63);
  const struct {
    const char* step;
    uint16_t value;
    uint16_t status;
    size_t size;
  } fetches[] = {
      {"start: the stored document", 0, 1, doc.size()},
      {"next: none left", 1, 2, 14},
      {"start again: still pending until closed", 0, 1, doc.size()},
  };
  uint32_t c_id = 0;
  for (const auto& f : fetches) {
    SCOPED_TRACE(f.step);
    ASSERT_TRUE(c->send(1005, fetch_request(63, f.value)));
    std::vector<uint8_t> got = c->packet_of(1006);
    ASSERT_EQ(got.size(), f.size);
    if (f.status == kv::kDocumentFetched) {
      EXPECT_EQ(document_of(got).status, f.status);
      c_id = document_of(got).id;
      EXPECT_NE(c_id, 0u);
      EXPECT_NE(c_id, b_id);
      EXPECT_EQ(text_of(got), "offer abc");
    } else {
      std::vector<uint8_t> end(kv::kEndOfDocumentsSize);
      kv::write_end_of_documents(end.data());
      EXPECT_EQ(got, end);
    }
  }

  // File notices close rows; the file goes with the document's last row.
  const struct {
    const char* step;
    Peer* peer;
    Bytes body;
    const char* docs;       // imdocs rows afterwards
    bool abc_exists;
  } notices[] = {
      {"another user's row is not closed", a.get(), notice_request(b_id, 0, 0, 61, "abc"), "1", true},
      {"the online recipient closes its row: the file stays", b.get(), notice_request(b_id, 0, 0, 62, "abc"), "1", true},
      {"the last row closed: the document and the file go", c.get(), notice_request(c_id, 0, 0, 63, "abc"), "0", false},
  };
  for (const auto& n : notices) {
    SCOPED_TRACE(n.step);
    ASSERT_TRUE(n.peer->send(1007, n.body));
    EXPECT_TRUE(n.peer->sync());
    EXPECT_EQ(k.value("select count(*) from t_imdocs"), n.docs);
    EXPECT_EQ(kv::file_exists(transfer + "abc.trs"), n.abc_exists);
  }

  // A name that leaves the transfer folder never deletes: the document goes, the file stays.
  ASSERT_TRUE(a->send(1006, store_request(61, {62}, doc)));
  uint32_t id2 = document_of(b->packet_of(1006)).id;
  ASSERT_TRUE(b->send(1007, notice_request(id2, 0, 0, 62, "../outside")));
  EXPECT_TRUE(b->sync());
  EXPECT_EQ(k.value("select count(*) from t_imdocs"), "0");
  EXPECT_TRUE(kv::file_exists(k.folder().path() + "/data/outside.trs"));

  // A kind-3 notice: live to an online party, stored for an offline one and fetched at its 1005.
  const struct {
    const char* step;
    uint32_t other;
    bool online;
  } forwards[] = {{"online party", 62, true}, {"nobody (user 0)", 0, false}, {"offline party", 64, false}};
  for (const auto& f : forwards) {
    SCOPED_TRACE(f.step);
    Bytes body = notice_request(0, f.other, 3, 61, "t1");
    ASSERT_TRUE(a->send(1007, body));
    EXPECT_TRUE(a->sync());
    if (f.online) {
      std::vector<uint8_t> got = b->packet_of(1007);
      EXPECT_EQ(got.size(), 12 + body.size());
      EXPECT_EQ(k.value("select count(*) from t_imdocs"), "0");
    } else if (f.other == 0) {
      EXPECT_EQ(k.value("select count(*) from t_imdocser where rid = 0"), "0") << "no notice is stored for nobody";
    } else {
      EXPECT_EQ(k.value("select count(*) from t_imdocser where rid = 64"), "1");
      auto d = k.session(64);
      ASSERT_TRUE(d->send(1005, fetch_request(64, 0)));
      std::vector<uint8_t> got = d->packet_of(1007);
      ASSERT_EQ(got.size(), 12 + body.size());
      kv::tag_file_notice_fields n;
      ASSERT_TRUE(kv::read_file_notice(got.data(), got.size(), n));
      EXPECT_EQ(n.status, kv::kDocumentFetched);
      EXPECT_NE(n.stored_id, 0u);
      EXPECT_EQ(n.kind, 3);
      EXPECT_EQ(n.second_id, 64u);
      EXPECT_EQ(n.sender, 61u);
      EXPECT_EQ(n.name, "t1");
    }
  }
}

// A 32 {route 2, kind 20} replays a file of the temporary folder as a 1006 of the user who sends
// the 32, and only a file that names that user as its sender; kind 21 removes only such a file.
// A file that names someone else is left alone.
TEST(Documents, TemporaryFilesOnlyUnderTheirOwnSender) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  auto a = k.session(61);
  auto b = k.session(62);
  const std::string temp = k.folder().path() + "/data/temp/";
  ASSERT_TRUE(kv::make_dirs(temp));
  // A 1006 as a file: the head (length word 0, as a package file is written), then the body.
  auto store_file = [&](const std::string& name, uint32_t sender, uint32_t to) {
    Bytes body = store_request(sender, {to}, document("offer from " + std::to_string(sender)));
    std::string p(12 + body.size(), '\0');
    kv::write_packet_head(p.data(), 1006, 0);
    std::copy(body.get().begin(), body.get().end(), p.begin() + 12);
    return kv::write_file_atomic(temp + name, p);
  };
  ASSERT_TRUE(store_file("by-b.doc", 62, 61));
  ASSERT_TRUE(store_file("by-a.doc", 61, 62));
  auto notice = [](uint32_t kind, const std::string& name) {
    kv::tag_routed_notice n;
    n.route = 2;
    n.kind = kind;
    n.name = name;
    std::vector<uint8_t> p(kv::kRoutedNoticeSize);
    kv::write_routed_notice(p.data(), n);
    return Bytes().bytes(std::vector<uint8_t>(p.begin() + 12, p.end()));
  };
  const struct {
    const char* step;
    Peer* from;
    uint32_t kind;
    const char* file;
    const char* docs;  // documents stored afterwards
    bool stays;
    Peer* told;  // who gets the document live (null: nobody)
  } rows[] = {
      {"a replays a file naming b: nothing stored, the file stays", a.get(), 20, "by-b.doc", "0", true, nullptr},
      {"a removes a file naming b: the file stays", a.get(), 21, "by-b.doc", "0", true, nullptr},
      {"a replays its own file: stored under a, sent on, removed", a.get(), 20, "by-a.doc", "1", false, b.get()},
      {"b removes its own file", b.get(), 21, "by-b.doc", "1", false, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    ASSERT_TRUE(r.from->send(kv::kCmdRoutedMessage, notice(r.kind, r.file)));
    EXPECT_TRUE(r.from->sync());
    EXPECT_EQ(k.value("select count(*) from t_imdocs"), r.docs);
    EXPECT_EQ(kv::file_exists(temp + r.file), r.stays);
    if (r.told) {
      std::vector<uint8_t> got = r.told->packet_of(1006);
      EXPECT_EQ(text_of(got), "offer from 61");
    }
    EXPECT_TRUE(a->idle());
  }
  EXPECT_EQ(k.value("select sid from t_imdocs"), "61");
}

// A 1005 whose session is pushed out by a newer sign-in while the fetch waits for the database
// never touches the freed session (under AddressSanitizer a use would end the test).
TEST(Documents, FetchWhileTheSessionIsPushedOut) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  auto a = k.session(61);
  ASSERT_TRUE(a->send(1006, store_request(61, {71}, document("for 71"))));
  ASSERT_TRUE(a->sync());
  ASSERT_EQ(k.value("select count(*) from t_imdocser where rid = 71"), "1");
  auto c = k.session(71);

  // A second connection holds the pending table, so that the fetch waits inside its query.
  MYSQL* holder = mysql_init(nullptr);
  ASSERT_TRUE(mysql_real_connect(holder, db.host().c_str(), db.user().c_str(), db.pass().c_str(), db.name().c_str(),
                                 db.port(), nullptr, 0));
  ASSERT_EQ(mysql_query(holder, "LOCK TABLES t_imdocser WRITE"), 0) << mysql_error(holder);
  ASSERT_TRUE(c->send(1005, fetch_request(71, 0)));
  const bool waiting = kvtest::eventually([&] {
    return k.value("select count(*) from information_schema.processlist where db = '" + db.name() +
                   "' and info like 'select iid from%t_imdocser%'") == "1";
  });
  // The push-out comes from another connection, served by another thread.
  auto newer = std::make_unique<Peer>(k.port());
  const bool pushed = newer->become(71, kvtest::kSeamPushOut);
  ASSERT_EQ(mysql_query(holder, "UNLOCK TABLES"), 0);
  mysql_close(holder);
  ASSERT_TRUE(waiting) << "the fetch never reached its query";
  ASSERT_TRUE(pushed);
  // The kernel goes on serving; the pushed-out connection got no document.
  EXPECT_TRUE(a->sync());
  EXPECT_TRUE(newer->sync());
  for (std::vector<uint8_t> p = c->packet(200); !p.empty(); p = c->packet(200))
    EXPECT_NE(kvtest::u16_at(p, 12), 1) << "a stored document reached the pushed-out connection";
  EXPECT_EQ(k.value("select count(*) from t_imdocser where rid = 71"), "1");
}

TEST(Directory, AdministrationOnlyFromTheMonitorRole) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  ASSERT_TRUE(db.run("insert into t_imuser (uid,account,name,password,salt) values (71,'ann','Ann','old','s1'),"
                     "(72,'bob','Bob','old','')"));
  ASSERT_TRUE(db.run("insert into t_imdept (did,pdid,level,name,createtime) values (5,0,0,'Sales',now())"));
  auto monitor = k.monitor();
  auto client = k.session(71);
  auto other = k.session(73);

  const struct {
    const char* step;
    uint32_t command;
    Bytes body;
    uint32_t reply_command;
    size_t reply_size;
    uint32_t failed_offset;   // where the failure flag sits (0: none)
    uint32_t failed;
    bool forwarded;           // the other online user receives the request
    const char* sql;
    const char* value;
  } rows[] = {
      {"display order of a department and a user", 5001,
       Bytes().u32(0).u32(9).u16(2).u32(1).u32(5).u16(7).u32(0).u32(71).u16(3), 5002, 24, 20, 0, true,
       "select concat(d.displayorder, '/', u.displayorder) from t_imdept d, t_imuser u where d.did = 5 and u.uid = 71",
       "7/3"},
      {"create a department", 5003, Bytes().u32(0).u32(71).u32(5).u32(1).u32(4).text("Sales 'East'"), 5003, 168, 20, 0, true,
       "select count(*) from t_imdept where name = 'Sales ''East''' and pdid = 5", "1"},
      {"rename a department", 5005, Bytes().u32(0).u32(71).u32(5).text("Trade"), 5005, 156, 20, 0, true,
       "select name from t_imdept where did = 5", "Trade"},
      {"account check of a known account", 5006, Bytes().u32(0).u32(0).u32(0).text("ann"), 5006, 232, 0, 0, false,
       "select 1", "1"},
      {"password reset with a salt", 5008, Bytes().u32(0).u32(71).text("secret"), 5008, 24, 20, 0, false,
       "select password from t_imuser where uid = 71", ""},
      {"password reset without a salt fails", 5008, Bytes().u32(0).u32(72).text("secret"), 5008, 24, 20, 1, false,
       "select password from t_imuser where uid = 72", "old"},
      {"chat restriction", 5009, Bytes().u32(0).u32(5).text("no chat"), 5009, 536, 20, 0, false,
       "select nochat from t_imdept where did = 5", "no chat"},
      {"delete a department", 5004, Bytes().u32(0).u32(71).u32(5), 5004, 28, 20, 0, true,
       "select count(*) from t_imdept where did = 5", "0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.step);
    // From a client session: dropped, nothing changes and nothing comes back.
    std::string before = k.value(r.sql);
    uint64_t dropped = k.kernel().worker()->dropped();
    ASSERT_TRUE(client->send(r.command, r.body));
    EXPECT_TRUE(client->sync());
    EXPECT_EQ(k.kernel().worker()->dropped(), dropped + 1);
    EXPECT_EQ(k.value(r.sql), before);
    EXPECT_TRUE(other->idle());
    // From the monitor: carried out and answered.
    ASSERT_TRUE(monitor->send(r.command, r.body));
    std::vector<uint8_t> reply = monitor->packet_of(r.reply_command);
    ASSERT_EQ(reply.size(), r.reply_size);
    EXPECT_EQ(kvtest::u32_at(reply, 12), r.reply_size);
    if (r.failed_offset) {
      EXPECT_EQ(kvtest::u32_at(reply, r.failed_offset), r.failed);
    }
    if (r.command == 5006) {
      EXPECT_EQ(kvtest::u32_at(reply, 16), 1u);
      EXPECT_EQ(kvtest::u32_at(reply, 20), 1u);
    }
    if (r.command == 5008 && r.failed == 0) {
      EXPECT_EQ(k.value(r.sql), kv::md5_hex(std::string("secrets1")));
    } else {
      EXPECT_EQ(k.value(r.sql), r.value);
    }
    if (r.forwarded) {
      std::vector<uint8_t> fwd = other->packet_of(r.command);
      EXPECT_EQ(fwd.size(), 12 + r.body.size());
    }
    EXPECT_TRUE(monitor->sync());
    EXPECT_TRUE(other->idle());
    // The requester named at +16 of 5003-5005 is skipped by the forwarding.
    if (r.command >= 5003 && r.command <= 5005) {
      EXPECT_TRUE(client->idle());
    } else if (r.forwarded) {
      EXPECT_EQ(client->packet_of(r.command).size(), 12 + r.body.size());
    }
  }
  // An unknown account answers 0 and 0.
  ASSERT_TRUE(monitor->send(5006, Bytes().u32(0).u32(0).u32(0).text("nobody")));
  std::vector<uint8_t> reply = monitor->packet_of(5006);
  EXPECT_EQ(kvtest::u32_at(reply, 16), 0u);
  EXPECT_EQ(kvtest::u32_at(reply, 20), 0u);
}

}  // namespace
