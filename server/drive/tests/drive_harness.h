// Test harness of the cloud-disk server: a program folder with bin/libkvpump.so linked in, its
// settings over the test database, the fixture of users, sessions and departments, and a running
// server on a free port. One per test; one thread.
#pragma once
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include "framework/transfer_file.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/drive/drive.h"
#include "testkit/transfer_client.h"
#include "server/kernel/database.h"
#include "testkit/packet_peer.h"
#include "testkit/loopback.h"
#include "testkit/program_folder.h"
#include "testkit/test_database.h"

namespace drivetest {

// A program folder with bin/libkvpump.so linked in.
class DriveFolder : public kvtest::ProgramFolder {
 public:
  DriveFolder() : ProgramFolder({"libkvpump.so"}, "kvdrive") {}
};

inline std::string settings_for(const kvtest::TestDatabase* db, int kernel_port) {
  std::string s = "[base]\nkernelport_run=" + std::to_string(kernel_port) + "\nthreads=2\n";
  if (db) {
    s += "[db]\nhost=" + db->host() + "\nport=" + std::to_string(db->port()) + "\nuser=" + db->user() +
         "\npswd=" + db->pass() + "\ndb=" + db->name() + "\nprefix=dt\ncharset=utf8\n";
  }
  return s;
}

inline bool load_fixture(kvtest::TestDatabase& db) {
  MYSQL* h = mysql_init(nullptr);
  if (!mysql_real_connect(h, db.host().c_str(), db.user().c_str(), db.pass().c_str(), db.name().c_str(), db.port(),
                          nullptr, 0)) {
    mysql_close(h);
    return false;
  }
  kv::Tfun_database::db_create_tables(h, "dt");
  mysql_close(h);
  // alice (1) at 127.0.0.1 in department 5 (session token g1); bob (2) at 127.0.0.2 in department
  // 6 (g2); carol (3) is offline: her row keeps no address. Disk quotas in megabytes.
  return db.run("INSERT INTO dtimustate (uid,ustate,uguid,uip) VALUES (1,1,'g1','127.0.0.1'),"
                "(2,1,'g2','127.0.0.2'),(3,4,'','')") &&
         db.run("INSERT INTO dtimdeptuser (uid,did,sortid) VALUES (1,5,1),(2,6,1)") &&
         db.run("INSERT INTO dtimuser (uid,account,name,password,salt,edisksize) VALUES (1,'alice','Alice','','',200),"
                "(2,'bob','Bob','','',1),(3,'carol','Carol','','',100)") &&
         db.run("INSERT INTO dtimdept (did,pdid,level,name,edisksize,createtime) VALUES (5,0,1,'Sales',100,NOW()),"
                "(6,0,1,'Ops',100,NOW())");
}

struct Drive {
  DriveFolder folder;
  std::unique_ptr<kv::drive::Tsvr_main> main;
  int port = 0;
  bool start(const std::string& settings, const std::string& disk_ini, bool link = false,
             std::unique_ptr<kv::drive::Tdrive_access> access = nullptr) {
    folder.write("/config/svrconfig.ini", settings);
    folder.write("/config/edisksvr.ini", disk_ini);
    main = std::make_unique<kv::drive::Tsvr_main>();
    kv::drive::tag_drive_options o;
    o.connect_core = link;
    if (!main->start(folder.path(), o, std::move(access))) return false;
    port = kv::profile_get_int(folder.path() + "/config/edisksvr.ini", "edisk", "diskport_run", 0);
    return port > 0 && port == main->disk_port();
  }
  ~Drive() {
    if (main) main->stop();
  }
};

}  // namespace drivetest
