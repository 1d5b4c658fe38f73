// The SQLite access layer: statements, results, its own errors, the store's text helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/codepage.h"

#include "store_test_util.h"
#include "testkit/eventually.h"

namespace {

using kv::Tfun_sqlite3_common;
using kv::Tfun_sqlite3_db;
using kv::Tfun_sqlite3_exception;

// Gives each test a new folder and a new database holding an empty table t. Because db is declared
// after dir, it is destroyed first, while dir still exists.
class Layer : public ::testing::Test {
 protected:
  void SetUp() override {
    db.open(dir.file("layer.db").c_str());
    // Creating a table changes no rows, so success here is 0, not 1.
    ASSERT_EQ(db.exec_dml("create table t(a int, b varchar(10));"), 0);
  }
  storetest::TempDir dir;
  Tfun_sqlite3_db db;
};

// What a call throws: its code and message, or code 0 when it throws nothing.
template <typename F>
std::pair<int, std::string> thrown(F f) {
  // Only the layer's own exception type is caught, so anything else a call throws escapes and
  // fails the test. The message is copied into a string because the exception ends with the
  // handler.
  try {
    f();
  } catch (const Tfun_sqlite3_exception& e) {
    return {e.code(), e.message()};
  }
  return {0, ""};
}

TEST_F(Layer, ErrorsOfTheLayerAndTheEngine) {
  // Never opened, so both calls on it must be refused before any SQL is looked at.
  Tfun_sqlite3_db closed;
  ASSERT_EQ(db.exec_dml("insert into t values(?,?);", {1, "x"}), 1);
  ASSERT_EQ(db.exec_dml("insert into t values(?,?);", {2, kv::Tsql_arg::null()}), 1);
  struct Row {
    const char* what;
    std::function<void()> call;
    int code;
    const char* message;
  };
  // Code 1000 with the CPPSQLITE_ERROR prefix marks the layer's own refusals, while the compile
  // row carries the engine's code 1 under SQLITE_ERROR. Messages are compared whole, so a change
  // of wording breaks these rows.
  const Row rows[] = {
      {"closed dml", [&] { closed.exec_dml("select 1;"); }, 1000, "CPPSQLITE_ERROR[1000]: Database not open"},
      {"closed table", [&] { closed.get_table("select 1;"); }, 1000, "CPPSQLITE_ERROR[1000]: Database not open"},
      {"compile", [&] { db.exec_query("selec nothing"); }, 1, "SQLITE_ERROR[1]: "},
      {"empty scalar", [&] { db.exec_scalar("select a from t where a=?;", {99}); }, 1000,
       "CPPSQLITE_ERROR[1000]: Invalid scalar query"},
      {"row index",
       [&] {
         // t holds two rows, numbered 0 and 1, so 2 is the first index past the end.
         auto t = db.get_table("select * from t;");
         t.set_row(2);
       },
       1000, "CPPSQLITE_ERROR[1000]: Invalid row index requested"},
      {"negative row",
       [&] {
         auto t = db.get_table("select * from t;");
         t.set_row(-1);
       },
       1000, "CPPSQLITE_ERROR[1000]: Invalid row index requested"},
      {"field index",
       [&] {
         // The table has the columns a and b, numbered 0 and 1, so field 2 is the first one
         // refused.
         auto t = db.get_table("select * from t;");
         t.field_value(2);
       },
       1000, "CPPSQLITE_ERROR[1000]: Invalid field index requested"},
      {"no results",
       [] {
         // A default-constructed table has no results behind it, and even asking for its row count
         // must throw rather than answer 0.
         kv::Tfun_sqlite3_table t;
         t.num_rows();
       },
       1000, "CPPSQLITE_ERROR[1000]: Null Results pointer"},
      {"no statement",
       [] {
         kv::Tfun_sqlite3_query q;
         q.eof();
       },
       1000, "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = thrown(r.call);
    EXPECT_EQ(got.first, r.code);
    EXPECT_EQ(got.second, r.message);
  }
}

// The rows share one table and run in order: the two inserts are what make the update report 2,
// and the delete finds the row with a=1. Statements the engine refuses give -1 here, whereas a
// connection that is not open throws.
TEST_F(Layer, ChangingStatementsReportRowsOrMinusOne) {
  struct Row {
    const char* sql;
    std::vector<std::pair<int, const char*>> args;
    int result;
  };
  const Row rows[] = {
      {"insert into t values(?,?);", {{1, "a"}}, 1},
      {"insert into t values(?,?);", {{2, "b"}}, 1},
      {"update t set b='z';", {}, 2},
      {"this is no sql", {}, -1},
      {"insert into missing values(1);", {}, -1},
      {"delete from t where a=?;", {{1, nullptr}}, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sql);
    int got;
    // The arguments are passed as a braced list, so each count of them needs a call of its own. A
    // null second member means that the statement has a single parameter, as the delete does.
    if (r.args.empty()) {
      got = db.exec_dml(r.sql);
    } else if (r.args[0].second) {
      got = db.exec_dml(r.sql, {r.args[0].first, r.args[0].second});
    } else {
      got = db.exec_dml(r.sql, {r.args[0].first});
    }
    EXPECT_EQ(got, r.result);
  }
}

// A transaction knows it began from BEGIN's own answer, whatever the connection changed before;
// what it commits is seen by another connection and after reopening.
TEST_F(Layer, TransactionsCommitAfterEarlierChanges) {
  struct Row {
    const char* name;
    bool insert_before;  // a row changed on the connection before the transaction
    bool already_open;   // a transaction of someone else is open
  };
  const Row rows[] = {{"fresh connection", false, false},
                      {"after an insert", true, false},
                      {"inside another transaction", false, true}};
  // The table is kept from row to row, so the count runs on: 1 after the first row, 3 after the
  // second with its extra insert, 4 after the third.
  int expect = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.insert_before) {
      ASSERT_EQ(db.exec_dml("insert into t values(?,?);", {100, "before"}), 1);
      ++expect;
    }
    if (r.already_open) {
      ASSERT_TRUE(db.exec_ok("begin;"));
    }
    {
      kv::Tsql_transaction tx(&db);
      // When a transaction is already open, the inner BEGIN is refused and begun() is false.
      // commit() below must still return true, yet leave the outer transaction open.
      EXPECT_EQ(tx.begun(), !r.already_open);
      ASSERT_EQ(db.exec_dml("insert into t values(?,?);", {1, "in"}), 1);
      ++expect;
      EXPECT_TRUE(tx.commit());
    }
    if (r.already_open) {
      EXPECT_TRUE(db.in_transaction());  // the other one's to end
      ASSERT_TRUE(db.exec_ok("commit;"));
    }
    EXPECT_FALSE(db.in_transaction());
    // The count comes from a separate connection, which sees committed rows only, so a transaction
    // left open would show up as a lower number.
    EXPECT_EQ(storetest::raw_column(dir.file("layer.db"), "select count(*) from t"),
              std::vector<std::string>{std::to_string(expect)});
  }
  // Closing first makes the last count come from what the file holds, not from the state of this
  // connection.
  db.close();
  Tfun_sqlite3_db again;
  again.open(dir.file("layer.db").c_str());
  EXPECT_EQ(again.exec_scalar("select count(*) from t;"), expect);
}

// A transaction whose commit fails takes only its own rows with it: a row another thread writes
// on the same connection meanwhile (a sent message while a slice of stored ones is written) waits
// for the transaction and is stored after it, not rolled back with it.
TEST_F(Layer, AFailedCommitTakesOnlyItsOwnRows) {
  // Bounds how long a statement waits for a lock. The reader keeps its lock throughout, so the
  // commit below gives up after this wait instead of hanging.
  db.set_busy_timeout(300);
  // A reader on a second connection keeps the commit from getting its lock.
  Tfun_sqlite3_db reader;
  reader.open(dir.file("layer.db").c_str());
  ASSERT_TRUE(reader.exec_ok("begin;"));
  // A plain BEGIN takes no lock in SQLite. This first read takes the shared lock, which the reader
  // then holds until its commit.
  ASSERT_EQ(reader.exec_scalar("select count(*) from t;"), 0);
  std::atomic<bool> sent_done{false};
  // Starts at -2, which is neither a row count nor the -1 of a refused statement, so a sender that
  // never stored its result can be told apart.
  std::atomic<int> sent_rows{-2};
  std::thread sender;
  {
    kv::Tsql_transaction tx(&db);
    ASSERT_TRUE(tx.begun());
    ASSERT_EQ(db.exec_dml("insert into t values(?,?);", {1, "slice"}), 1);
    // Started only after the slice's row is in, so the insert arrives in the middle of the open
    // transaction. The thread uses locals by reference and is joined before they go.
    sender = std::thread([&] {
      sent_rows = db.exec_dml("insert into t values(?,?);", {2, "sent"});
      sent_done = true;
    });
    // The sender's insert runs now if nothing holds it back.
    (void)kvtest::eventually([&] { return sent_done.load(); }, 300);
    EXPECT_FALSE(tx.commit());
    // A failed commit must also end the transaction, or the sender would go on waiting and the
    // slice's row would stay pending.
    EXPECT_FALSE(db.in_transaction());
  }
  // The reader lets go before the join because the sender's insert needs the same lock to commit.
  ASSERT_TRUE(reader.exec_ok("commit;"));
  sender.join();
  EXPECT_EQ(sent_rows.load(), 1);
  EXPECT_EQ(storetest::raw_column(dir.file("layer.db"), "select b from t order by a"),
            std::vector<std::string>{"sent"});
}

TEST_F(Layer, TablesAndScalars) {
  EXPECT_TRUE(db.table_exists("t"));
  EXPECT_FALSE(db.table_exists("u"));
  // The name must be treated as data. Pasted into the query text, its quote would close the
  // literal and the added condition would be true for every row, so the table would seem to exist.
  EXPECT_FALSE(db.table_exists("t' or '1'='1"));
  ASSERT_EQ(db.exec_dml("insert into t values(?,?);", {7, kv::Tsql_arg::null()}), 1);
  ASSERT_EQ(db.exec_dml("insert into t values(?,?);", {-3, "x'y"}), 1);
  // Ordering by rowid gives the order of insertion, so row 0 is 7 and row 1 is -3. Ordering by a
  // would reverse them.
  auto t = db.get_table("select a,b from t order by rowid;");
  ASSERT_EQ(t.num_rows(), 2);
  ASSERT_EQ(t.num_fields(), 2);
  EXPECT_STREQ(t.field_name(1), "b");
  t.set_row(0);
  EXPECT_STREQ(t.field_value(0), "7");
  // SQL NULL comes back as a null pointer, not as an empty string, so callers must check before
  // reading the text.
  EXPECT_EQ(t.field_value(1), nullptr);
  t.set_row(1);
  EXPECT_STREQ(t.field_value(1), "x'y");
  EXPECT_EQ(db.exec_scalar("select count(*) from t;"), 2);
  EXPECT_EQ(db.exec_scalar("select a from t where b=?;", {"x'y"}), -3);
}

// Leading spaces and a sign are accepted, and reading stops at the first character that is no
// digit. Larger values keep their low 32 bits: 4294967295 becomes -1 and 4294967296 becomes 0.
// Text without digits, empty text and null all give 0.
TEST(LayerText, DecimalReading) {
  struct Row {
    const char* text;
    int32_t value;
  } rows[] = {{"42", 42}, {"  -17x", -17},    {"+5", 5},         {"abc", 0},
              {"", 0},    {"4294967295", -1}, {"4294967296", 0}, {nullptr, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text ? r.text : "null");
    EXPECT_EQ(kv::sql_read_int(r.text), r.value);
  }
  // Five thousand million needs more than 32 bits, so it shows that the 64-bit reader does not cut
  // its value.
  EXPECT_EQ(kv::sql_read_int64("5000000000"), 5000000000LL);
}

// A single quote is stored as byte 0x16 and a double quote as 0x17, one byte for one, so the text
// keeps its length and can be changed in place. The way back is not exact for text that already
// held those bytes: the last row returns with quotes it never had.
TEST(LayerText, StoredFormOfQuotes) {
  struct Row {
    std::string text, stored, back;
  } rows[] = {
      {"it's \"fine\"",
       "it\x16s \x17"
       "fine\x17",
       "it's \"fine\""},
      {"no quotes", "no quotes", "no quotes"},
      {"", "", ""},
      {"pre\x16stored\x17", "pre\x16stored\x17", "pre'stored\""},
  };
  for (const Row& r : rows) {
    // The swap writes into its argument and relies on a terminator, hence a writable copy with a
    // zero added.
    std::vector<char> buf(r.text.begin(), r.text.end());
    buf.push_back(0);
    Tfun_sqlite3_common::swap_quotes(buf.data(), true);
    EXPECT_EQ(std::string(buf.data()), r.stored);
    Tfun_sqlite3_common::swap_quotes(buf.data(), false);
    EXPECT_EQ(std::string(buf.data()), r.back);
  }
  // Null must be accepted; the check is simply that the call returns.
  Tfun_sqlite3_common::swap_quotes(nullptr, true);
}

// The size includes the terminator. Two three-byte characters need 7 bytes; with 6 only the first
// is kept, because a character is never split.
TEST(LayerText, ConversionsAreCutToTheBuffer) {
  struct Row {
    std::u16string text;
    size_t size;
    std::string utf8;
  } rows[] = {
      {u"abc", 8, "abc"},
      {u"abcdef", 4, "abc"},
      {u"\u4e2d\u6587", 7, "\xe4\xb8\xad\xe6\x96\x87"},
      {u"\u4e2d\u6587", 6, "\xe4\xb8\xad"},  // the second character does not fit whole
      {u"", 1, ""},
  };
  for (const Row& r : rows) {
    // Four bytes more than the size passed, filled with X, so that a write past the limit can be
    // seen.
    std::vector<char> out(r.size + 4, 'X');
    int n = Tfun_sqlite3_common::utf16_to_utf8(r.text.c_str(), out.data(), r.size);
    EXPECT_EQ(std::string(out.data()), r.utf8);
    // The returned length counts the terminator, so empty text gives 1.
    EXPECT_EQ(n, static_cast<int>(r.utf8.size() + 1));
    EXPECT_EQ(out[r.size], 'X');  // nothing written past the buffer
    char16_t back[8];
    Tfun_sqlite3_common::utf8_to_utf16(r.utf8.c_str(), back, 8);
    EXPECT_EQ(std::u16string(back), kv::utf8_to_utf16(r.utf8));
  }
  // Room for two characters and the terminator, so six letters are cut to "ab".
  char16_t small[3];
  Tfun_sqlite3_common::utf8_to_utf16("abcdef", small, 3);
  EXPECT_EQ(std::u16string(small), u"ab");
}

}  // namespace
