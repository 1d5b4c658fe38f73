// The schema of a new store: the four tables as the client has always created them, so that
// files made by any version open in any other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "store_test_util.h"

namespace {

using storetest::raw_column;
using storetest::TempDir;

// The create statements of the four tables, as written when a store is created.
struct SchemaRow {
  const char* table;
  const char* create;
};
const SchemaRow kSchema[] = {
    {"immsg",
     "create table 'immsg'(id          INTEGER PRIMARY KEY AUTOINCREMENT, \t\t\t\t\t\t\t\t\t\t sendcid     "
     "long,\t\t\t\t\t\t\t\t\t\t sendid      long NOT NULL,\t\t\t\t\t\t\t\t\t\t recvid      long NOT "
     "NULL,\t\t\t\t\t\t\t\t\t\t time        varchar(24) NOT NULL,\t\t\t\t\t\t\t\t\t\t type        "
     "int,\t\t\t\t\t\t\t\t\t\t showed      int,\t\t\t\t\t\t\t\t\t\t customobj   varchar(255),\t\t\t\t\t\t\t\t\t\t "
     "message     varchar(8192));"},
    {"imexte",
     "create table imexte(uid             long PRIMARY KEY NOT NULL , \t\t\t\t\t\t\t\t\t   age             "
     "int,\t\t\t\t\t\t\t\t\t   tel             varchar(32),\t\t\t\t\t\t\t\t\t   jobs            "
     "varchar(128),\t\t\t\t\t\t\t\t\t   fax             varchar(32),\t\t\t\t\t\t\t\t\t   email           "
     "varchar(255),\t\t\t\t\t\t\t\t\t   mobile          varchar(32),\t\t\t\t\t\t\t\t\t   birthday        "
     "varchar(32),\t\t\t\t\t\t\t\t\t   province        varchar(64),\t\t\t\t\t\t\t\t\t   city            "
     "varchar(64),\t\t\t\t\t\t\t\t\t   website         varchar(255),\t\t\t\t\t\t\t\t\t   others          "
     "varchar(1024),\t\t\t\t\t\t\t\t\t   extver          long);"},
    {"imfile",
     "create table imfile(id                     INTEGER PRIMARY KEY AUTOINCREMENT, \t\t\t\t\t\t\t\t\t   work_type     "
     "         int,\t\t\t\t\t\t\t\t\t   transfer_state         int,\t\t\t\t\t\t\t\t\t   user_id                "
     "varchar(64)    NOT NULL,\t\t\t\t\t\t\t\t\t   remote_filename        varchar(1024)  NOT NULL,\t\t\t\t\t\t\t\t\t   "
     "local_filename         varchar(1024)  NOT NULL,\t\t\t\t\t\t\t\t\t   file_size              long           NOT "
     "NULL,\t\t\t\t\t\t\t\t\t   verify_guid            varchar(1024)  NOT NULL,\t\t\t\t\t\t\t\t\t   upload_time        "
     "    varchar(32),\t\t\t\t\t\t\t\t\t   begin_time             varchar(32),\t\t\t\t\t\t\t\t\t   end_time            "
     "   varchar(32));"},
    {"imuser", "create table imuser(uid long, photocrc varchar(255));"},
};

// What the engine keeps of a create statement: the leading keywords in capitals, no final ';'.
std::string kept_form(std::string create) {
  if (!create.empty() && create.back() == ';') create.pop_back();
  return "CREATE TABLE" + create.substr(std::strlen("create table"));
}

TEST(StoreSchema, NewStoreHoldsTheFourTablesAsCreated) {
  TempDir dir;
  std::string file = dir.file("msg.db");
  {
    kv::Tdbx_imdb store;
    ASSERT_TRUE(store.open_utf8(file));
  }
  // The same statements run directly on a second file give the same schema text.
  std::string reference = dir.file("reference.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(reference.c_str(), &db), SQLITE_OK);
  for (const SchemaRow& row : kSchema) ASSERT_EQ(sqlite3_exec(db, row.create, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  for (const SchemaRow& row : kSchema) {
    SCOPED_TRACE(row.table);
    std::string q = std::string("select sql from sqlite_master where type='table' and name='") + row.table + "'";
    auto got = raw_column(file, q);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], kept_form(row.create));
    EXPECT_EQ(got, raw_column(reference, q));
  }
  // Nothing else: the four tables, the kernel ids of the messages beside them, and what the engine
  // makes for them.
  EXPECT_EQ(raw_column(file, "select type||' '||name from sqlite_master order by name"),
            (std::vector<std::string>{"table imexte", "table imfile", "table immsg", "table immsg_kernel",
                                      "trigger immsg_kernel_gone", "index immsg_kernel_id", "index immsg_recipient",
                                      "index immsg_sender", "index immsg_sent", "index immsg_unshown", "table imuser",
                                      "index sqlite_autoindex_imexte_1", "table sqlite_sequence"}));
  // The file made by the statements alone opens as a store and gets the four lookup indexes.
  {
    kv::Tdbx_imdb old;
    ASSERT_TRUE(old.open_utf8(reference));
  }
  EXPECT_EQ(raw_column(file, "select type||' '||name||' '||coalesce(sql,'') from sqlite_master order by name"),
            raw_column(reference, "select type||' '||name||' '||coalesce(sql,'') from sqlite_master order by name"));
}

// The store holds the user's conversations: a new file is the user's alone, an old one made with a
// wider mode is narrowed; it runs with write-ahead logging.
TEST(StoreSchema, StoreFileIsPrivateAndWriteAhead) {
  TempDir dir;
  const std::string fresh = dir.file("msg.db"), old = dir.file("old.db");
  ::close(::open(old.c_str(), O_WRONLY | O_CREAT, 0644));
  ::chmod(old.c_str(), 0644);
  for (const std::string& file : {fresh, old}) {
    SCOPED_TRACE(file);
    kv::Tdbx_imdb store;
    ASSERT_TRUE(store.open_utf8(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto t = store.db()->get_table("pragma journal_mode;");
    t.set_row(0);
    EXPECT_STREQ(t.field_value(0), "wal");
  }
}

TEST(StoreSchema, ReopeningCreatesNothingAndKeepsRows) {
  TempDir dir;
  std::string file = dir.file("msg.db");
  {
    kv::Tdbx_imdb store;
    ASSERT_TRUE(store.open_utf8(file));
    auto m = storetest::make_message(1, 2, "2024-01-02 03:04:05", "hello");
    ASSERT_EQ(store.insert(&m, kv::kPartMessages), 1);
  }
  auto before = raw_column(file, "select sql from sqlite_master order by name");
  kv::Tdbx_imdb store;
  ASSERT_TRUE(store.open_utf8(file));
  EXPECT_EQ(raw_column(file, "select sql from sqlite_master order by name"), before);
  EXPECT_EQ(raw_column(file, "select count(*) from immsg"), std::vector<std::string>{"1"});
}

// A file written by an older version (the four tables alone, rows without kernel ids) opens with
// every row, and its messages are told apart from then on: a delivery of a stored message is taken
// as that row's copy and gives the row its id; another message of the same words and second is
// kept, in this session and the next.
TEST(StoreSchema, AnOlderStoreKeepsItsRowsAndLearnsTheirKernelIds) {
  TempDir dir;
  const std::string file = dir.file("old.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    for (const SchemaRow& row : kSchema) ASSERT_EQ(sqlite3_exec(db, row.create, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "insert into immsg(sendcid,sendid,recvid,time,type,showed,customobj,message) values"
                           "(0,4,9,'2024-06-01 10:00:01',0,1,'','ok'),(0,4,9,'2024-06-01 10:00:02',0,1,'','later');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  struct Step {
    const char* what;
    uint32_t kernel_id;
    bool reopen;
    int stored;
  } steps[] = {
      {"the stored message again, from the kernel's keeping", 20, false, 0},
      {"another message of the same words and second, next session", 21, true, 1},
      {"the first again", 20, false, 0},
      {"the second again, next session", 21, true, 0},
  };
  auto store = std::make_unique<kv::Tdbx_imdb>();
  ASSERT_TRUE(store->open_utf8(file));
  EXPECT_EQ(raw_column(file, "select count(*) from immsg").at(0), "2") << "every row of the older file";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.reopen) {
      store = std::make_unique<kv::Tdbx_imdb>();
      ASSERT_TRUE(store->open_utf8(file));
    }
    auto m = storetest::make_message(4, 9, "2024-06-01 10:00:01", "ok");
    EXPECT_EQ(store->insert_delivered(m, step.kernel_id), step.stored);
  }
  store.reset();
  EXPECT_EQ(raw_column(file, "select message from immsg order by id"), (std::vector<std::string>{"ok", "later", "ok"}));
  EXPECT_EQ(raw_column(file, "select kernelid from immsg_kernel order by msgid"),
            (std::vector<std::string>{"20", "21"}));
}

// The dispatcher looks for unread rows after every delivery: over a long history the lookups go
// through an index instead of reading every stored row.
TEST(StoreSchema, UnreadLookupsReadThroughAnIndex) {
  TempDir dir;
  std::string file = dir.file("msg.db");
  {
    kv::Tdbx_imdb store;
    ASSERT_TRUE(store.open_utf8(file));
  }
  for (const char* query :
       {"select * from immsg where showed=0 order by id;", "select * from immsg where showed='0' order by id;",
        "select * from immsg where showed='0' and sendid = 2 and type = 0 order by id;"}) {
    SCOPED_TRACE(query);
    std::string plan;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("explain query plan ") + query).c_str(), -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW)  // the fourth column describes each step
      plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(plan.find("SCAN immsg\n"), std::string::npos) << plan;
    EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << plan;
  }
}

TEST(StoreSchema, OldProfileTableGetsTheJobsColumnOnce) {
  TempDir dir;
  std::string file = dir.file("msg.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "create table imexte(uid long PRIMARY KEY NOT NULL, age int, extver long);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  for (int round = 0; round < 2; ++round) {
    kv::Tdbx_imdb store;
    ASSERT_TRUE(store.open_utf8(file));
    EXPECT_EQ(raw_column(file, "select count(*) from pragma_table_info('imexte') where name='jobs'"),
              std::vector<std::string>{"1"});
  }
}

TEST(StoreSchema, PartsOutsideTheFourTouchNothing) {
  TempDir dir;
  kv::Tdbx_imdb store;
  ASSERT_TRUE(store.open_utf8(dir.file("msg.db")));
  auto m = storetest::make_message(1, 2, "t", "x");
  for (uint32_t part : {0u, 1u, 5u}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(store.insert(&m, part), 0);
    EXPECT_EQ(store.delete_by_id(&m, part), 0);
    EXPECT_EQ(store.select_by_id(&m, part), 0);
    if (part != 1) {
      EXPECT_FALSE(store.attach(part, "other"));
    }
  }
  EXPECT_EQ(raw_column(dir.file("msg.db"), "select count(*) from immsg"), std::vector<std::string>{"0"});
}

TEST(StoreSchema, AStoreThatIsNotOpenAnswersZero) {
  kv::Tdbx_imdb store;
  auto m = storetest::make_message(1, 2, "t", "x");
  EXPECT_EQ(store.insert(&m, kv::kPartMessages), 0);
  EXPECT_FALSE(store.select_unshown_messages(m));
  EXPECT_FALSE(store.is_open());
}

}  // namespace
