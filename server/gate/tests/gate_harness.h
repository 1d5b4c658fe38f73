// Test harness of the login server: a program folder in a fresh temporary directory with bin/
// links to the built libraries, a fixture directory in a private database (the kernel's schema,
// created with the kernel's own creation statements), the sign-in request and a reply reader.
// One per test; one thread.
#pragma once
#include <mysql.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framework/login_packets.h"
#include "framework/packet.h"
#include "framework/utils.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/gate/gate.h"
#include "server/kernel/database.h"
#include "testkit/packet_peer.h"
#include "testkit/program_folder.h"
#include "testkit/test_database.h"

namespace gatetest {

// The creation statements, the fixture rows and the prefix= setting of gate_settings all take this
// one value; if one of them differed, the server would look for tables the fixture never filled.
constexpr const char* kPrefix = "gt";

inline std::string bin_of_build(const char* name) { return kvtest::build_dir() + "/bin/" + name; }

// A program folder whose bin/ links the libraries the login server loads.
class GateFolder : public kvtest::ProgramFolder {
 public:
  GateFolder() : ProgramFolder({"libkvpump.so", "libkvgate.so", "libkvpic.so", "libkvremotehub.so"}, "kvgate") {}
};

using kvtest::free_base_port;

// The form in which a password travels: sign_in sends this hex text, not the plain password.
inline std::string digest(const std::string& password) { return kv::md5_hex(password); }
// Hashes the hex text of the digest followed by the salt, not raw digest bytes. The salt is stored
// beside the result in imuser, so the value can be worked out again from the digest a sign-in
// carries.
inline std::string stored_password(const std::string& password, const std::string& salt) {
  return kv::md5_hex(digest(password) + salt);
}

// Gives a local date as YYYY-MM-DD, moved by add_days steps of 86400 seconds. tm_year counts from
// 1900 and tm_mon from 0, so 126 and 0 print as 2026-01. The fixture uses it for accounts that
// expire today (dave) and tomorrow (grace).
inline std::string today_text(int add_days = 0) {
  time_t now = time(nullptr) + add_days * 86400;
  struct tm t {};
  localtime_r(&now, &t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return buf;
}

// The fixture directory: departments, users, permissions, memberships, adverts, remarks, texts,
// clubs and contact groups.
inline bool load_fixture(kvtest::TestDatabase& db) {
  // db_create_tables takes a raw MYSQL handle, so a connection is opened just for it; the rows
  // further down go through db.run. The handle exists from mysql_init on and is closed on the
  // failure path too.
  MYSQL* h = mysql_init(nullptr);
  if (!mysql_real_connect(h, db.host().c_str(), db.user().c_str(), db.pass().c_str(), db.name().c_str(), db.port(),
                          nullptr, 0)) {
    mysql_close(h);
    return false;
  }
  mysql_set_character_set(h, "utf8");
  kv::Tfun_database::db_create_tables(h, kPrefix);
  mysql_close(h);
  std::string p = kPrefix;
  // Yields two quoted SQL values at once, the password and then the salt, so a row using it must
  // list those two columns side by side in that order.
  auto pw = [](const std::string& password, const std::string& salt) {
    return "'" + stored_password(password, salt) + "','" + salt + "'";
  };
  // The rows hold edge cases that tests lean on: carol has login_login 0, frank an empty password
  // and salt, and o'neil a quote in the account, doubled for SQL. Department member 99 and group
  // member 70000 have no user row, and 70000 does not fit in 16 bits. Club 10 is marked deleted,
  // and the name of club 11 contains the LIKE wildcards % and _.
  const std::vector<std::string> rows = {
      "INSERT INTO " + p + "imdept (did,pdid,level,name,tcolor,displayorder,edisksize,permissioninfo,createtime) VALUES"
          "(1,0,1,'Sales',255,2,2000,'1,15,16',NOW()),(2,1,2,'R&D',-1,1,3000,NULL,NOW())",
      "INSERT INTO " + p + "imuser (uid,account,name,tcolor,`show`,sex,password,salt,edisksize,expiretime) VALUES"
          "(1,'alice','Alice',16,'hello',1," + pw("secret", "s4lt01") + ",NULL,NULL),"
          "(2,'bob','Bob',0,NULL,0," + pw("b0b-pass", "s4lt02") + ",300,'2999-01-01'),"
          "(3,'carol','Carol',0,'',1," + pw("carolpw", "s4lt03") + ",100,NULL),"
          "(4,'dave','Dave',0,'',1," + pw("davepw", "s4lt04") + ",100,'" + today_text() + "'),"
          "(5,'frank','Frank',0,'',1,'','',100,NULL),"
          "(6,'o''neil','Oneil',0,'',1," + pw("quote", "s4lt06") + ",100,NULL),"
          "(7,'grace','Grace',0,'',1," + pw("gracepw", "s4lt07") + ",100,'" + today_text(1) + "'),"
          "(1000,'erin','Erin',0,'',1," + pw("erinpw", "s4lt08") + ",100,NULL)",
      "INSERT INTO " + p + "impermission (uid) VALUES (1)",
      "INSERT INTO " + p + "impermission (uid,login_login) VALUES (3,0)",
      "INSERT INTO " + p + "imdeptuser (uid,did,sortid) VALUES (1,1,3),(2,2,1),(99,1,2)",
      "INSERT INTO " + p + "imdeptad (did,adsw,url,width,vscrl,refint) VALUES (1,1,'http://ad.example/a',120,1,30)",
      "INSERT INTO " + p + "imremark (ouid,uid,remark,dtime) VALUES (1,2,'Bobby',NOW()),(2,1,'Al',NOW())",
      "INSERT INTO " + p + "imexte (uid,tel,mobile,jobs) VALUES (1,'123','456','dev'),(2,NULL,'789',NULL)",
      "INSERT INTO " + p + "imclub (cid,name,rootuid,level,deleted,jointype,createtime) VALUES"
          "(7,'Chess club',2,1,0,0,NOW()),(8,'Go club',1,1,0,1,NOW()),(9,'Hidden club',2,1,0,2,NOW()),"
          "(10,'Dead club',2,1,1,0,NOW()),(11,'50%_off',2,0,0,0,NOW())",
      "INSERT INTO " + p + "imclubuser (cid,uid,type) VALUES (7,1,0),(7,2,1),(8,1,1)",
      "INSERT INTO " + p + "imgroup (gid,ouid,gname,gsort,gtype) VALUES (1,1,'Friends',2,0),(2,1,'Work',1,3),(3,2,'X',0,0)",
      "INSERT INTO " + p + "imgroupuser (ouid,gid,uid) VALUES (1,1,70000),(1,2,2),(2,3,1)",
  };
  for (const std::string& sql : rows) {
    // The first failing statement ends the load and is printed; rows inserted before it stay in
    // the database.
    if (!db.run(sql)) {
      std::fprintf(stderr, "fixture statement failed: %s\n", sql.c_str());
      return false;
    }
  }
  return true;
}

// Settings of a login server on free ports and the test database.
inline std::string gate_settings(const kvtest::TestDatabase& db, int port_base, int kernel_port,
                                 const std::string& extra_base = "", const std::string& extra = "") {
  // extra_base lands inside [base], directly before the [db] heading, so it must end with a
  // newline or the heading would join its last line. extra follows the [config] lines and may open
  // sections of its own.
  return "[base]\nport=" + std::to_string(port_base) + "\nkernelport_run=" + std::to_string(kernel_port) +
         "\np2pport_run=7001\nwebport_run=7002\nkvdeskport=0\nthreads=4\nlistsize=1000\n" + extra_base +
         "[db]\nhost=" + db.host() + "\nport=" + std::to_string(db.port()) + "\nuser=" + db.user() +
         "\npswd=" + db.pass() + "\ndb=" + db.name() + "\nprefix=" + kPrefix + "\ncharset=utf8\n" +
         "[config]\nsaveloginlog=1\n" + extra;
}

// The 344-byte sign-in request.
inline std::vector<uint8_t> login_body(const std::string& account, const std::string& password_digest,
                                       uint32_t size = 344) {
  // size counts the whole packet, while the result is only what follows the 12-byte head: 344
  // gives 332 bytes, and a size below 12 gives none.
  std::vector<uint8_t> p(size >= 12 ? size - 12 : 0, 0);
  // A size too small for the full request returns zeros only, which lets a test send a short
  // sign-in; a larger one keeps zeros after the request.
  if (p.size() < kv::kLoginRequestSize - kv::kPacketHeadSize) return p;
  uint8_t packet[kv::kLoginRequestSize];
  kv::write_login_request(packet, account, password_digest, "127.0.0.1", 5555);
  std::copy(packet + kv::kPacketHeadSize, packet + kv::kLoginRequestSize, p.begin());
  return p;
}

// Reads one whole packet (head first) within the time bound; empty when none came.
inline std::vector<uint8_t> read_packet(kvtest::Client& c, int timeout_ms = 5000) {
  // The first four bytes hold the length of the whole packet, themselves included: a length of 28
  // leaves 24 bytes to read. Each of the two reads gets the full timeout_ms.
  std::vector<uint8_t> head = c.read(4, timeout_ms);
  if (head.size() < 4) return {};
  uint32_t len = kv::load_u32(head.data());
  // The lower bound also keeps len - 4 from wrapping around; the upper one limits what a wrong
  // length can make the reader wait for.
  if (len < 12 || len > 65536) return {};
  std::vector<uint8_t> rest = c.read(len - 4, timeout_ms);
  head.insert(head.end(), rest.begin(), rest.end());
  // A packet cut off midway counts as none, so callers get a whole packet or nothing.
  return head.size() == len ? head : std::vector<uint8_t>{};
}

// The success reply of a sign-in, field by field.
struct LoginReply {
  // A result of 0 means success, which is also the default here, so check complete before relying
  // on the other fields.
  uint32_t fixed = 0, result = 0, code = 0, uid = 0;
  std::string name, show, sex, version, update;
  uint16_t p2pport = 0, maxsize = 0, offlinemaxsize = 0, groupmaxsize = 0;
  uint32_t forcett = 0, edisk_user = 0, edisk_dept = 0, sharesize = 0;
  std::string permission, company, report;
  uint32_t edisk_off = 0, clear = 0;
  std::string fileserver;
  uint16_t diskport = 0;
  uint32_t reserved1 = 0, reserved2 = 0;
  uint16_t kvdeskport = 0;
  uint32_t lwmsg = 0, club = 0, emoji = 0, dataversion = 0;
  uint16_t kernelport = 0;
  uint32_t ad_on = 0;
  std::string ad_url;
  uint16_t ad_width = 0;
  uint32_t ad_vscrl = 0, ad_refint = 0;
  uint16_t webport = 0;
  bool complete = false;  // every field read and nothing left over
};

// The order of the reads is the layout of the reply: a field added or moved here shifts every
// later one.
inline LoginReply decode_login_reply(const std::vector<uint8_t>& p) {
  LoginReply r;
  // read_packet leaves the 12-byte head in place, so the fields start at offset 12.
  kv::TMemGet g(p.data(), static_cast<uint32_t>(p.size()), 12);
  g.get_u32(r.fixed);
  g.get_u32(r.result);
  g.get_u32(r.code);
  g.get_u32(r.uid);
  // A refusal has a shorter form: two texts, then a u16 and a u32 that must both be zero. They
  // start at 1 so that only zeros really read pass the check.
  if (r.result != 0) {
    g.get_string(r.version);
    g.get_string(r.update);
    uint16_t z16 = 1;
    uint32_t z32 = 1;
    g.get_u16(z16);
    g.get_u32(z32);
    r.complete = !g.failed() && g.remaining() == 0 && z16 == 0 && z32 == 0;
    return r;
  }
  g.get_string(r.name);
  g.get_string(r.show);
  g.get_string(r.sex);
  g.get_string(r.version);
  g.get_string(r.update);
  g.get_u16(r.p2pport);
  g.get_u16(r.maxsize);
  g.get_u16(r.offlinemaxsize);
  g.get_u16(r.groupmaxsize);
  g.get_u32(r.forcett);
  g.get_u32(r.edisk_user);
  g.get_u32(r.edisk_dept);
  g.get_u32(r.sharesize);
  g.get_string(r.permission);
  g.get_string(r.company);
  g.get_string(r.report);
  g.get_u32(r.edisk_off);
  // These three fields are present only when edisk_off is 0; reading them otherwise would take the
  // bytes of the fields after them.
  if (r.edisk_off == 0) {
    g.get_u32(r.clear);
    g.get_string(r.fileserver);
    g.get_u16(r.diskport);
  }
  g.get_u32(r.reserved1);
  g.get_u32(r.reserved2);
  g.get_u16(r.kvdeskport);
  g.get_u32(r.lwmsg);
  g.get_u32(r.club);
  g.get_u32(r.emoji);
  g.get_u32(r.dataversion);
  g.get_u16(r.kernelport);
  g.get_u32(r.ad_on);
  g.get_string(r.ad_url);
  g.get_u16(r.ad_width);
  g.get_u32(r.ad_vscrl);
  g.get_u32(r.ad_refint);
  g.get_u16(r.webport);
  r.complete = !g.failed() && g.remaining() == 0;
  return r;
}

// A login server over the test database in a program folder of its own, taking calls once start()
// returned true.
struct Gate {
  // Declared before main so that it is destroyed after it: the folder outlives the server that
  // runs in it.
  GateFolder folder;
  std::unique_ptr<kv::gate::Tsvr_main> main;
  int port = 0;
  bool start(const std::string& settings) {
    folder.write("/config/svrconfig.ini", settings);
    main = std::make_unique<kv::gate::Tsvr_main>();
    kv::gate::tag_gate_options o;
    // No kernel link is opened, so nothing has to listen on the kernel port given in the settings.
    o.connect_core = false;
    if (!main->start(folder.path(), o)) return false;
    // The server may listen on a port above the configured one, so the real one is read back from
    // the port_run it writes.
    port = kv::profile_get_int(folder.settings(), "base", "port_run", 0);
    // The engine opens its listener on its own thread: wait until it takes calls.
    return port > 0 && port == main->login_port() && kvtest::Client(port).connected();
  }
  // Signs in from an address; the user id or 0.
  uint32_t sign_in(const char* from, const std::string& account, const std::string& password) {
    kvtest::Client c(port, from);
    if (!c.send_packet(12, login_body(account, digest(password)))) return 0;
    auto r = decode_login_reply(read_packet(c));
    // Every refusal gives 0; a test that needs the reason must decode the reply itself.
    return r.result == 0 && r.code == 0 ? r.uid : 0;
  }
  ~Gate() {
    // main is null when start() was never called, and it is set even when start() returned false.
    if (main) main->stop();
  }
};

}  // namespace gatetest
