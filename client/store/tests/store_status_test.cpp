// The store's one error channel: no call throws; a refusal of the engine reaches the caller as the
// Tsql_status of its step, with the engine's code and message, and the call gives its failure value.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <string>

#include "client/store/imdb.h"
#include "client/store/tests/store_test_util.h"

namespace {

using storetest::make_message;

struct Outcome {
  kv::Tsql_status status;
  int value = 0;  // what the call gave
};

TEST(StoreStatus, RefusalsReachTheCallerWithTheirReason) {
  struct Row {
    const char* what;
    std::function<void(kv::Tdbx_imdb&)> prepare;  // breaks the store before the step
    std::function<int(kv::Tdbx_imdb&)> call;
    bool ok;
    int code;             // the engine's primary code (0 when ok)
    const char* message;  // a part of the status's message
    int value;            // what the call gives
  } rows[] = {
      {"calls that work: ok, no code, no message", [](kv::Tdbx_imdb&) {},
       [](kv::Tdbx_imdb& s) {
         auto m = make_message(1, 2, "2026-12-16 10:00:00", "hello");
         return s.insert(&m, kv::kPartMessages);
       },
       true, 0, "", 1},
      {"a read of a table that is gone", [](kv::Tdbx_imdb& s) { ASSERT_TRUE(s.db()->exec_ok("drop table immsg;")); },
       [](kv::Tdbx_imdb& s) {
         kv::Tdb_message_list out;
         return s.select_party_messages(out, 2, 0);
       },
       false, SQLITE_ERROR, "no such table: immsg", -1},
      {"an insert the engine refuses without a throw (read-only connection)",
       [](kv::Tdbx_imdb& s) { ASSERT_TRUE(s.db()->exec_ok("pragma query_only=1;")); },
       [](kv::Tdbx_imdb& s) {
         auto m = make_message(1, 2, "2026-12-16 10:00:00", "refused");
         return s.insert(&m, kv::kPartMessages);
       },
       false, SQLITE_READONLY, "readonly", -1},
      {"the first refusal of a step is the one it gives",
       [](kv::Tdbx_imdb& s) { ASSERT_TRUE(s.db()->exec_ok("drop table imexte;")); },
       [](kv::Tdbx_imdb& s) {
         kv::tag_user_exte e{};
         e.uid = 3;
         const int found = s.select_by_id(&e, kv::kPartExte);  // refused: imexte is gone
         auto m = make_message(1, 2, "2026-12-16 10:00:00", "still stored");
         // An inner step hands its refusal to the outer one; the calls after it still run.
         const kv::Tsql_status inner = s.step([&] { s.get_exte_version(3); });
         EXPECT_FALSE(inner.ok());
         return found + s.insert(&m, kv::kPartMessages);
       },
       false, SQLITE_ERROR, "no such table: imexte", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    storetest::TempDir dir;
    kv::Tdbx_imdb store;
    ASSERT_TRUE(store.open_store(dir.file("msg.db")).ok());
    r.prepare(store);
    Outcome o;
    o.status = store.step([&] { o.value = r.call(store); });
    EXPECT_EQ(o.status.ok(), r.ok);
    EXPECT_EQ(o.status.code() & 0xFF, r.code);
    EXPECT_NE(std::string(o.status.message()).find(r.message), std::string::npos) << o.status.message();
    EXPECT_EQ(o.value, r.value);
    // Outside a step the same call neither throws nor differs: its failure goes to the log.
    int again = 0;
    EXPECT_NO_THROW(again = r.call(store));
    if (!r.ok) {
      EXPECT_EQ(again, r.value);
    }
  }
}

TEST(StoreStatus, AStoreThatCannotOpenSaysWhy) {
  storetest::TempDir dir;
  struct Row {
    const char* what;
    std::string path;
    const char* message;
  } rows[] = {
      {"a folder where the file should be", dir.path(), "unable to open database file"},
      {"a path longer than 511 bytes", dir.path() + "/" + std::string(520, 'a'), "longer than 511 bytes"},
      {"a file that is no database", dir.write("damaged.db", std::string(4096, 'x')), "file is not a database"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    kv::Tdbx_imdb store;
    const kv::Tsql_status s = store.open_store(r.path);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.code(), 0);
    EXPECT_NE(std::string(s.message()).find(r.message), std::string::npos) << s.message();
    EXPECT_FALSE(store.is_open());
    EXPECT_FALSE(store.open_utf8(r.path)) << "the plain form answers false, never throws";
  }
}

}  // namespace
