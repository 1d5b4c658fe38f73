// The local message table: stored form of texts, values that stay data, reads of a party, unread
// messages, duplicates, a delivered message stored once, row ids under concurrent inserts.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "store_test_util.h"

namespace {

using storetest::make_message;
using storetest::raw_column;
using storetest::TempDir;

class Messages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.open_utf8(file())); }
  std::string file() const { return dir.file("msg.db"); }
  uint32_t add(uint32_t from, uint32_t to, const std::string& text, int32_t type = 0, int32_t showed = 0,
               const std::string& time = "2024-05-06 07:08:09", const std::string& obj = "") {
    auto m = make_message(from, to, time, text, type, showed, obj);
    EXPECT_EQ(store.insert(&m, kv::kPartMessages), 1);
    return m.id;
  }
  TempDir dir;
  kv::Tdbx_imdb store;
};

// Quotes and SQL text in any field are data: stored as given (the text in its stored form) and
// read back unchanged, and the table is intact afterwards.
TEST_F(Messages, QuotesInTimeObjectAndTextStayData) {
  struct Row {
    const char* what;
    std::string time, obj, text, stored_text;
  } rows[] = {
      {"quotes in text", "2024-01-01 10:00:00", "", "it's \"quoted\"", "it\x16s \x17quoted\x17"},
      {"quote in time", "2024-01-01 10:00:00' or '1'='1", "", "t", "t"},
      {"quote in object", "2024-01-01 10:00:01", "pk'g\");drop table immsg;--", "o", "o"},
      {"sql in text", "2024-01-01 10:00:02", "", "x'); delete from immsg; --", "x\x16); delete from immsg; --"},
      {"pre-stored bytes", "2024-01-01 10:00:03", "",
       "a\x16"
       "b",
       "a\x16"
       "b"},
  };
  int count = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto m = make_message(11, 22, r.time, r.text, 0, 0, r.obj);
    ASSERT_EQ(store.insert(&m, kv::kPartMessages), 1);
    ++count;
    EXPECT_EQ(std::string(m.message), r.stored_text);  // the caller's record holds the stored form
    auto stored = raw_column(file(), "select message from immsg where id=" + std::to_string(m.id));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], r.stored_text);
    EXPECT_EQ(raw_column(file(), "select time from immsg where id=" + std::to_string(m.id))[0], r.time);
    EXPECT_EQ(raw_column(file(), "select customobj from immsg where id=" + std::to_string(m.id))[0], r.obj);
    EXPECT_TRUE(store.is_duplicate_message(11, 22, r.time.c_str(), m.message, r.obj.c_str()));
    EXPECT_FALSE(store.is_duplicate_message(11, 22, (r.time + "x").c_str(), m.message, r.obj.c_str()));
  }
  EXPECT_EQ(raw_column(file(), "select count(*) from immsg"), std::vector<std::string>{std::to_string(count)});
  kv::Tdb_message_list all;
  ASSERT_EQ(store.select_party_messages(all, 11, 0), count);
  EXPECT_EQ(std::string(all[0]->message), "it's \"quoted\"");  // reads put the quotes back
  EXPECT_EQ(std::string(all[1]->time), rows[1].time);
  EXPECT_EQ(std::string(all[2]->customobj), rows[2].obj.substr(0, 63));
  EXPECT_EQ(std::string(all[3]->message), "x'); delete from immsg; --");
}

TEST_F(Messages, LastMessagesOfAParty) {
  struct Row {
    int rows, count, appended, first_text;
  } rows[] = {{5, 20, 5, 0}, {30, 20, 20, 10}, {20, 20, 20, 0}, {0, 15, 0, 0}};
  uint32_t party = 100;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.rows);
    ++party;
    for (int i = 0; i < r.rows; ++i) {
      // Alternate directions: both belong to the party.
      if (i % 2)
        add(party, 1, std::to_string(i));
      else
        add(1, party, std::to_string(i));
      add(party + 1000, 1, "other");  // another party's rows in between
    }
    kv::Tdb_message_list out;
    EXPECT_EQ(store.select_last_party_messages(out, party, 0, r.count), r.rows);
    ASSERT_EQ(static_cast<int>(out.size()), r.appended);
    for (int k = 0; k < r.appended; ++k) EXPECT_EQ(std::string(out[k]->message), std::to_string(r.first_text + k));
  }
}

// The last rows of a party are the tail of the party's whole read, with its count, whatever the
// mix: rows to themself (sender and recipient alike), the party's rows of another kind, the newest
// rows all in one direction; a club's are only those addressed to the club, not those a user
// whose id equals the club's sent to another club.
TEST_F(Messages, LastMessagesAreTheTailOfTheWholeRead) {
  const uint32_t p = 40;
  int k = 0;
  auto text = [&k] { return std::to_string(k++); };
  for (int i = 0; i < 6; ++i) {
    add(p, 1, text());
    add(p, p, text());     // a note to themself: one row of the party, not two
    add(2, p, text(), 1);  // a club row addressed to club 40
    add(p, 9, text(), 1);  // user 40 writing in club 9
    add(p, 3, text(), 4);  // a notice the user sent: another kind
    add(1, p, text());
  }
  for (int i = 0; i < 5; ++i) add(p, 7, text());  // the newest rows all sent by the party
  for (int32_t type : {0, 1, 4}) {
    kv::Tdb_message_list whole, party;
    store.select_party_messages(whole, p, type);
    for (auto& m : whole)
      if (type != 1 || m->recvid == p) party.push_back(std::move(m));
    ASSERT_FALSE(party.empty());
    const int all = static_cast<int>(party.size());
    for (int count : {1, 4, 12, all, all + 5}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " count " << count);
      kv::Tdb_message_list out;
      EXPECT_EQ(store.select_last_party_messages(out, p, type, count), all);
      const size_t want = std::min<size_t>(static_cast<size_t>(count), party.size());
      ASSERT_EQ(out.size(), want);
      for (size_t i = 0; i < want; ++i) EXPECT_EQ(out[i]->id, party[party.size() - want + i]->id) << i;
    }
  }
}

TEST_F(Messages, ReadsByKindAndShownState) {
  add(1, 2, "a", 0, 0);
  add(3, 9, "b", 1, 0);
  add(4, 2, "c", 2, 1);
  add(5, 2, "d", 4, 1);
  struct Row {
    int32_t type;
    bool shown;
    int found;
  } rows[] = {{-1, false, 2}, {-1, true, 2}, {0, false, 1}, {1, true, 0}, {4, true, 1}};
  for (const Row& r : rows) {
    kv::Tdb_message_list out;
    EXPECT_EQ(store.select_messages_by_showed(out, r.type, r.shown), r.found) << r.type << r.shown;
    EXPECT_EQ(static_cast<int>(out.size()), r.found);
  }
  kv::Tdb_message_list to2;
  EXPECT_EQ(store.select_messages_to(to2, 2, 0), 1);
  kv::Tdb_message_list clubs;
  EXPECT_EQ(store.select_messages_by_type(1, clubs), 1);
}

TEST_F(Messages, NextUnreadMessage) {
  add(7, 1, "shown", 0, 1);
  add(8, 1, "first unread", 0, 0);
  add(7, 1, "unread of 7", 0, 0);
  struct Row {
    const char* what;
    int32_t type;
    uint32_t sendid;
    bool found;
    const char* text;
  } rows[] = {
      {"any row", 0, 0, true, "first unread"},
      {"of a sender", 0, 7, true, "unread of 7"},
      {"club falls back to any", 1, 7, true, "first unread"},
      {"unknown sender falls back", 0, 99, true, "first unread"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    kv::tag_db_message m;
    std::memset(&m, 0, sizeof m);
    m.type = r.type;
    m.sendid = r.sendid;
    EXPECT_EQ(store.select_unshown_messages(m), r.found);
    EXPECT_EQ(std::string(m.message), r.text);
  }
  kv::Tdb_message_list unread;
  store.select_messages_by_showed(unread, -1, false);
  for (auto& m : unread) store.set_message_showed(m->id, true);
  kv::tag_db_message none;
  std::memset(&none, 0, sizeof none);
  none.sendid = 7;
  EXPECT_FALSE(store.select_unshown_messages(none));
  EXPECT_EQ(none.sendid, 7u);  // left as it was
}

TEST_F(Messages, ChangesOfARow) {
  uint32_t id = add(4, 9, "club text", 1, 0);
  EXPECT_EQ(store.set_message_recv_type(id, 1, 0), 1);
  EXPECT_EQ(store.set_message_showed(id, true), 1);
  kv::tag_db_message m;
  std::memset(&m, 0, sizeof m);
  m.type = 0;
  m.sendid = 4;
  m.showed = 1;
  EXPECT_EQ(store.select_messages_by_party_showed(m, true), 1);
  EXPECT_EQ(m.id, id);
  EXPECT_EQ(m.recvid, 1u);
  store.delete_message(id);
  EXPECT_EQ(raw_column(file(), "select count(*) from immsg"), std::vector<std::string>{"0"});
  EXPECT_EQ(store.set_message_showed(id, true), 0);
}

TEST_F(Messages, LongTextsReadBackCut) {
  struct Row {
    size_t length, read_back;
  } rows[] = {{8189, 8189}, {8190, 8190}, {8191, 8190}};
  for (const Row& r : rows) {
    auto m = make_message(1, 2, "t", std::string(r.length, 'a'));
    ASSERT_EQ(store.insert(&m, kv::kPartMessages), 1);
    kv::Tdb_message_list all;
    store.select_party_messages(all, 1, 0);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(std::strlen(all.back()->message), r.read_back);
    store.delete_message(m.id);
  }
}

TEST_F(Messages, DuplicateNeedsTheSameTextAndObject) {
  add(5, 6, "it's", 0, 0, "2024-01-01 00:00:00", "pkg");
  struct Row {
    const char* time;
    const char* text;
    const char* obj;
    bool duplicate;
  } rows[] = {
      {"2024-01-01 00:00:00", "it\x16s", "pkg", true},
      {"2024-01-01 00:00:00", "it's", "pkg", false},  // compared in the stored form
      {"2024-01-01 00:00:00", "it\x16s", "", false},
      {"2024-01-01 00:00:01", "it\x16s", "pkg", false},
  };
  for (const Row& r : rows) EXPECT_EQ(store.is_duplicate_message(5, 6, r.time, r.text, r.obj), r.duplicate) << r.text;
}

// A message delivered a second time is not stored again: a row stored with the same kernel
// message id, or with the same sender, receiver, time, text and package name, holds it already.
// The kernel's id finds it where one road filled in what the other left out; a text with quotes
// is recognised in its stored form. The same words sent twice within a second come with two
// kernel ids and are two messages, live or from the kernel's keeping alike; without an id, the
// same words are one.
TEST_F(Messages, ADeliveredMessageIsStoredOnce) {
  struct Delivery {
    uint32_t from = 5;
    uint32_t to = 6;
    std::string time = "2024-01-01 00:00:00";
    std::string text = "it's \"so\"";
    std::string obj = "pkg";
    uint32_t kernel_id = 700;
  };
  struct Row {
    const char* what;
    Delivery first;
    Delivery second;
    bool reopen;  // the second comes to the store opened again (the kernel ids of the first run are gone)
    int stored;   // what the second delivery gives: 1 stored, 0 stored already
  } rows[] = {
      {"the same message again", {}, {}, false, 0},
      {"again, without the kernel's id (told live while its database was away)", {}, {.kernel_id = 0}, false, 0},
      {"again, the first without the kernel's id", {.kernel_id = 0}, {}, false, 0},
      {"again, after the store was opened again", {}, {}, true, 0},
      {"the same kernel id, the receiver filled in by one road only", {.to = 0}, {}, false, 0},
      {"another text", {}, {.text = "it's so", .kernel_id = 701}, false, 1},
      {"another second", {}, {.time = "2024-01-01 00:00:01", .kernel_id = 701}, false, 1},
      {"another package", {}, {.obj = "", .kernel_id = 701}, false, 1},
      {"another sender", {.kernel_id = 0}, {.from = 4, .kernel_id = 0}, false, 1},
      {"another message of the same text in the same second (another kernel id)", {}, {.kernel_id = 701}, false, 1},
      {"another message of the same text in the same second, after the store was opened again",
       {},
       {.kernel_id = 701},
       true,
       1},
      {"the same text in the same second, both live without the kernel's id",
       {.kernel_id = 0},
       {.kernel_id = 0},
       false,
       0},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = dir.file("delivered" + std::to_string(++n) + ".db");
    auto deliver = [](kv::Tdbx_imdb& into, const Delivery& d) {
      auto m = make_message(d.from, d.to, d.time, d.text, 0, 0, d.obj);
      const int got = into.insert_delivered(m, d.kernel_id);
      EXPECT_EQ(m.id != 0, got == 1) << "a row id only for a row stored";
      return got;
    };
    {
      kv::Tdbx_imdb first;
      ASSERT_TRUE(first.open_utf8(path));
      EXPECT_EQ(deliver(first, r.first), 1);
      if (!r.reopen) EXPECT_EQ(deliver(first, r.second), r.stored);
    }
    if (r.reopen) {
      kv::Tdbx_imdb again;
      ASSERT_TRUE(again.open_utf8(path));
      EXPECT_EQ(deliver(again, r.second), r.stored);
    }
    EXPECT_EQ(raw_column(path, "select count(*) from immsg").at(0), r.stored == 1 ? "2" : "1");
  }
  // A store that is not open keeps nothing and says so.
  kv::Tdbx_imdb closed;
  auto m = make_message(5, 6, "t", "x");
  EXPECT_EQ(closed.insert_delivered(m, 1), -1);
}

// The kernel id of a delivered row is kept in the file: in a later session a copy of a stored
// message (its id again) is known as one, and another message of the same words and second (another
// id) is kept, however many sessions lie between them.
TEST_F(Messages, AKernelIdStaysWithItsRowAcrossSessions) {
  struct Step {
    uint32_t kernel_id;
    bool reopen;  // the store is closed and opened again before this delivery
    int stored;   // 1 stored, 0 stored already
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
    const char* rows;  // rows in the table at the end
  } rows[] = {
      {"another id in the next session, then the first again", {{10, false, 1}, {11, true, 1}, {10, false, 0}}, "2"},
      {"the first again in the next session, then another id", {{10, false, 1}, {10, true, 0}, {11, false, 1}}, "2"},
      {"each id again in a session of its own",
       {{10, false, 1}, {11, true, 1}, {10, true, 0}, {11, true, 0}, {12, true, 1}},
       "3"},
      {"another id in the same session, then both again in the next",
       {{10, false, 1}, {11, false, 1}, {11, true, 0}, {10, false, 0}},
       "2"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = dir.file("sessions" + std::to_string(++n) + ".db");
    auto session = std::make_unique<kv::Tdbx_imdb>();
    ASSERT_TRUE(session->open_utf8(path));
    for (const Step& step : r.steps) {
      SCOPED_TRACE(step.kernel_id);
      if (step.reopen) {
        session = std::make_unique<kv::Tdbx_imdb>();
        ASSERT_TRUE(session->open_utf8(path));
      }
      auto m = make_message(4, 9, "2024-06-01 10:00:01", "ok");
      EXPECT_EQ(session->insert_delivered(m, step.kernel_id), step.stored);
    }
    session.reset();
    EXPECT_EQ(raw_column(path, "select count(*) from immsg").at(0), r.rows);
    EXPECT_EQ(raw_column(path, "select count(*) from immsg_kernel").at(0), r.rows) << "one kernel id a row";
  }
}

// A row that goes takes its kernel id with it, whichever road deletes it: the history's clear, the
// delete of a conversation or of one row, or another program deleting from the file directly.
TEST_F(Messages, ARowThatGoesTakesItsKernelIdWithIt) {
  const kv::tag_message_scope party{kv::tag_message_scope::kParty, 4, 0};
  struct Row {
    const char* what;
    std::function<void(kv::Tdbx_imdb&, const std::string& path, uint32_t first, uint32_t last)> remove;
  } rows[] = {
      {"the history cleared", [&](kv::Tdbx_imdb& s, const std::string&, uint32_t,
                                  uint32_t last) { EXPECT_EQ(s.delete_messages_through(party, last), 2); }},
      {"the conversation deleted",
       [](kv::Tdbx_imdb& s, const std::string&, uint32_t first, uint32_t last) {
         EXPECT_EQ(s.delete_messages({first, last}), 2);
       }},
      {"each row deleted",
       [](kv::Tdbx_imdb& s, const std::string&, uint32_t first, uint32_t last) {
         s.delete_message(first);
         s.delete_message(last);
       }},
      {"deleted by another program",
       [](kv::Tdbx_imdb&, const std::string& path, uint32_t, uint32_t) {
         sqlite3* raw = nullptr;
         ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(raw, "delete from immsg;", nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(raw);
       }},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string path = dir.file("gone" + std::to_string(++n) + ".db");
    kv::Tdbx_imdb s;
    ASSERT_TRUE(s.open_utf8(path));
    auto first = make_message(4, 9, "2024-06-01 10:00:01", "ok");
    auto second = make_message(4, 9, "2024-06-01 10:00:01", "ok");
    ASSERT_EQ(s.insert_delivered(first, 10), 1);
    ASSERT_EQ(s.insert_delivered(second, 11), 1);
    ASSERT_EQ(raw_column(path, "select count(*) from immsg_kernel").at(0), "2");
    r.remove(s, path, first.id, second.id);
    EXPECT_EQ(raw_column(path, "select count(*) from immsg").at(0), "0");
    EXPECT_EQ(raw_column(path, "select count(*) from immsg_kernel").at(0), "0") << "no kernel id outlives its row";
    // The message delivered again afterwards is stored again, under its id.
    auto again = make_message(4, 9, "2024-06-01 10:00:01", "ok");
    EXPECT_EQ(s.insert_delivered(again, 10), 1);
    EXPECT_EQ(raw_column(path, "select kernelid from immsg_kernel where msgid=" + std::to_string(again.id)),
              std::vector<std::string>{"10"});
  }
}

// A transaction rolled back gives its row ids out again: the kernel id of a row taken back names
// no other message that gets the same row id, even one of the same sender and second.
TEST_F(Messages, ARowIdGivenOutAgainIsNotAnotherMessagesCopy) {
  const std::string time = "2024-01-01 00:00:00";
  ASSERT_GE(store.db()->exec_dml("begin;"), 0);
  auto first = make_message(5, 6, time, "hi");
  ASSERT_EQ(store.insert_delivered(first, 700), 1);
  ASSERT_GE(store.db()->exec_dml("rollback;"), 0);
  auto other = make_message(5, 6, time, "ok");
  ASSERT_EQ(store.insert_delivered(other, 701), 1);
  ASSERT_EQ(other.id, first.id) << "the engine gives the row id out again";
  auto again = make_message(5, 6, time, "hi");
  EXPECT_EQ(store.insert_delivered(again, 700), 1) << "the message rolled back is stored when it comes again";
  EXPECT_EQ(raw_column(file(), "select count(*) from immsg").at(0), "2");
}

// A failed insert leaves no id of another row in the record.
TEST_F(Messages, FailedInsertReportsNoRowId) {
  add(1, 2, "earlier");
  // A read-only connection makes every insert fail.
  kv::Tdbx_imdb other;
  ASSERT_TRUE(other.open_utf8(file()));
  ASSERT_EQ(other.db()->exec_dml("pragma query_only=1;"), 0);
  auto m = make_message(1, 2, "t", "refused");
  m.id = 12345;
  EXPECT_EQ(other.insert(&m, kv::kPartMessages), -1);
  EXPECT_EQ(m.id, 0u);
  // A closed table refuses too.
  kv::Tdbx_imdb closed;
  auto n = make_message(1, 2, "t", "refused");
  EXPECT_EQ(closed.insert(&n, kv::kPartMessages), 0);
}

// Three threads insert 10,000 rows each; every record reads back the id of its own row.
TEST_F(Messages, ConcurrentInsertsReadTheirOwnIds) {
  constexpr int kThreads = 3;
  constexpr int kRows = 10000;
  ASSERT_EQ(store.db()->exec_dml("pragma synchronous=OFF;"), 0);  // test speed only
  std::vector<std::vector<std::pair<uint32_t, std::string>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto m = make_message(static_cast<uint32_t>(t + 1), 99, "2024-01-01 00:00:00", text);
        if (store.insert(&m, kv::kPartMessages) != 1) return;
        got[t].push_back({m.id, text});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint32_t> ids;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(static_cast<int>(got[t].size()), kRows);
    for (auto& [id, text] : got[t]) ids.insert(id);
  }
  EXPECT_EQ(static_cast<int>(ids.size()), kThreads * kRows);
  // Each id names the row with that record's text.
  auto table = store.db()->get_table("select id, message from immsg;");
  std::map<uint32_t, std::string> rows;
  for (int r = 0; r < table.num_rows(); ++r) {
    table.set_row(r);
    rows[static_cast<uint32_t>(kv::sql_read_int(table.field_value(0)))] = table.field_value(1);
  }
  for (int t = 0; t < kThreads; ++t) {
    for (auto& [id, text] : got[t]) {
      ASSERT_EQ(rows[id], text) << "id " << id;
    }
  }
}

}  // namespace
