#include "client/store/sqlite_message.h"

#include <cstring>

namespace kv {

std::string Tfun_sqlite_message::create_statement(const std::string& name) {
  return "create table '" + name +
         "'(id          INTEGER PRIMARY KEY AUTOINCREMENT, \t\t\t\t\t\t\t\t\t\t sendcid     long,\t\t\t\t\t\t\t\t\t\t "
         "sendid      long NOT NULL,\t\t\t\t\t\t\t\t\t\t recvid      long NOT NULL,\t\t\t\t\t\t\t\t\t\t "
         "time        varchar(24) NOT NULL,\t\t\t\t\t\t\t\t\t\t type        int,\t\t\t\t\t\t\t\t\t\t "
         "showed      int,\t\t\t\t\t\t\t\t\t\t customobj   varchar(255),\t\t\t\t\t\t\t\t\t\t "
         "message     varchar(8192));";
}

// A statement text with the table name in the place of "%s" and the name of its kernel-id table in
// the place of "%k" (the names are checked constants; every value is a bound "?").
std::string Tfun_sqlite_message::sql(const char* pattern) const {
  std::string out;
  for (const char* p = pattern; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += name_;
      ++p;
    } else if (p[0] == '%' && p[1] == 'k') {
      out += kernel_table_;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

bool Tfun_sqlite_message::create_table(const char* name) {
  name_ = name ? name : "";
  kernel_table_ = name_ + "_kernel";
  if (!is_table_name(name_)) return false;
  auto hold = db_->hold();
  bool created = false;
  if (!db_->table_exists(name_.c_str())) created = db_->exec_dml(create_statement(name_).c_str()) >= 0;
  // Lookups by party and the duplicate test of deliveries go through two indexes (added to older
  // files too; the table itself is unchanged, so every version reads the file).
  db_->exec_dml(sql("create index if not exists %s_sender on '%s'(sendid, recvid, time);").c_str());
  db_->exec_dml(sql("create index if not exists %s_recipient on '%s'(recvid, type);").c_str());
  // A party's rows in id order without reading the others: the sent ones by (sendid, type), the
  // received ones by (recvid, type), each in id order within one key.
  db_->exec_dml(sql("create index if not exists %s_sent on '%s'(sendid, type);").c_str());
  // The unread rows the dispatcher looks for after each delivery, without reading the shown ones.
  db_->exec_dml(sql("create index if not exists %s_unshown on '%s'(showed);").c_str());
  // The kernel's message id of each delivered row, beside the table (whose layout other readers
  // rely on): made in an older file too, where its rows have none. A deleted row takes its id with
  // it in the same statement, whoever deletes it.
  if (!db_->table_exists(kernel_table_.c_str()))
    db_->exec_dml(sql("create table \"%k\"(msgid INTEGER PRIMARY KEY, kernelid INTEGER NOT NULL);").c_str());
  db_->exec_dml(sql("create index if not exists \"%k_id\" on \"%k\"(kernelid);").c_str());
  db_->exec_dml(sql("create trigger if not exists \"%k_gone\" after delete on \"%s\" begin delete from \"%k\" where "
                    "msgid=old.id; end;")
                    .c_str());
  return created;
}

int Tfun_sqlite_message::insert(tag_db_message& rec) {
  rec.message[sizeof rec.message - 1] = 0;
  rec.time[sizeof rec.time - 1] = 0;
  rec.customobj[sizeof rec.customobj - 1] = 0;
  Tfun_sqlite3_common::swap_quotes(rec.message, true);
  int64_t rowid = 0;
  int r = db_->exec_insert(
      sql("insert into '%s'(sendcid,sendid,recvid,time,type,showed,customobj,message)\t\tvalues(?,?,?,?,?,?,?,?);")
          .c_str(),
      {rec.sendcid, rec.sendid, rec.recvid, rec.time, rec.type, rec.showed, rec.customobj, rec.message}, &rowid);
  // A failed insert reports no row id at all, never the id of an earlier row.
  rec.id = r > 0 ? static_cast<uint32_t>(rowid) : 0;
  return r;
}

int Tfun_sqlite_message::insert_delivered(tag_db_message& rec, uint32_t kernel_id) {
  auto hold = db_->hold();
  rec.message[sizeof rec.message - 1] = 0;
  rec.time[sizeof rec.time - 1] = 0;
  rec.customobj[sizeof rec.customobj - 1] = 0;
  Tfun_sqlite3_common::swap_quotes(rec.message, true);
  if (holds_delivered(rec, kernel_id)) {
    rec.id = 0;
    return 0;
  }
  // The row and its kernel id go in together or not at all (inside the caller's transaction when
  // one is open, so that its rollback takes both).
  if (!db_->exec_ok("savepoint kv_delivered;")) {
    rec.id = 0;
    return -1;
  }
  bool done = false;
  struct Undo {
    Tfun_sqlite3_db* db;
    bool& done;
    ~Undo() {
      if (!done && db->is_open()) {
        db->exec_ok("rollback to kv_delivered;");
        db->exec_ok("release kv_delivered;");
      }
    }
  } undo{db_, done};
  const int r = insert(rec);
  if (r <= 0) {
    rec.id = 0;
    return r < 0 ? r : -1;
  }
  if (kernel_id != 0 && !link_kernel_id(rec.id, kernel_id)) {
    rec.id = 0;
    return -1;
  }
  if (!db_->exec_ok("release kv_delivered;")) {
    rec.id = 0;
    return -1;
  }
  done = true;
  return r;
}

bool Tfun_sqlite_message::link_kernel_id(uint32_t row, uint32_t kernel_id) {
  return db_->exec_dml(sql("insert or replace into \"%k\"(msgid,kernelid) values(?,?);").c_str(), {row, kernel_id}) > 0;
}

bool Tfun_sqlite_message::holds_delivered(const tag_db_message& rec, uint32_t kernel_id) {
  // A kernel id names the row stored for it; an id the kernel gave out again (its own database
  // made anew) names it only with the same sender and second.
  if (kernel_id != 0 &&
      db_->exec_scalar(sql("select count(*) from \"%k\" k join '%s' m on m.id=k.msgid where k.kernelid=? "
                           "and m.sendid=? and m.time=?;")
                           .c_str(),
                       {kernel_id, rec.sendid, rec.time}) > 0)
    return true;
  if (!is_duplicate(rec.sendid, rec.recvid, rec.time, rec.message, rec.customobj)) return false;
  // Told without the kernel's id (live while the kernel's database was away), what it holds is all
  // there is to go by.
  if (kernel_id == 0) return true;
  // On either road, a row of the same text and second that was stored for another kernel id is
  // another message (the same words sent twice within a second): the kernel hands one message to
  // a recipient under one id only. A row stored without a kernel id (told live without one, or by
  // an older version of the program) holds this one, and carries its id from now on.
  Tfun_sqlite3_table t = db_->get_table(sql("select m.id, k.kernelid from '%s' m left join \"%k\" k on "
                                            "k.msgid=m.id where m.sendid=? and m.recvid=? and m.time=? and "
                                            "m.message=? and m.customobj=? order by m.id;")
                                            .c_str(),
                                        {rec.sendid, rec.recvid, rec.time, rec.message, rec.customobj});
  for (int i = 0; i < t.num_rows(); ++i) {
    t.set_row(i);
    if (t.field_value(1) != nullptr && static_cast<uint32_t>(sql_read_int(t.field_value(1))) != kernel_id) continue;
    link_kernel_id(static_cast<uint32_t>(sql_read_int(t.field_value(0))), kernel_id);
    return true;
  }
  return false;
}

void Tfun_sqlite_message::delete_message(uint32_t id) {
  db_->exec_dml(sql("delete from '%s' where id=?;").c_str(), {id});
}

int Tfun_sqlite_message::set_showed(uint32_t id, bool shown) {
  return db_->exec_dml(sql("update '%s' set [showed] = ? where [id] = ?;").c_str(), {shown ? 1 : 0, id});
}

int Tfun_sqlite_message::set_recv_type(uint32_t id, uint32_t recvid, int32_t type) {
  return db_->exec_dml(sql("update '%s' set [recvid]=?,[type]=? where [id] = ?;").c_str(), {recvid, type, id});
}

void Tfun_sqlite_message::read_row(const Tfun_sqlite3_table& t, tag_db_message& rec) {
  rec.id = static_cast<uint32_t>(sql_read_int(t.field_value(0)));
  rec.sendcid = static_cast<uint32_t>(sql_read_int(t.field_value(1)));
  rec.sendid = static_cast<uint32_t>(sql_read_int(t.field_value(2)));
  rec.recvid = static_cast<uint32_t>(sql_read_int(t.field_value(3)));
  copy_cut(rec.time, sizeof rec.time, t.field_value(4));
  rec.type = sql_read_int(t.field_value(5));
  rec.showed = sql_read_int(t.field_value(6));
  copy_cut(rec.customobj, sizeof rec.customobj, t.field_value(7));
  // At most 8190 bytes of the text come back.
  copy_cut(rec.message, sizeof rec.message - 1, t.field_value(8));
  Tfun_sqlite3_common::swap_quotes(rec.message, false);
}

int Tfun_sqlite_message::fill(Tfun_sqlite3_table& t, Tdb_message_list& out, int first) {
  int n = t.num_rows();
  for (int row = first < 0 ? 0 : first; row < n; ++row) {
    t.set_row(row);
    auto rec = std::make_unique<tag_db_message>();
    std::memset(rec.get(), 0, sizeof(tag_db_message));
    read_row(t, *rec);
    out.push_back(std::move(rec));
  }
  return n;
}

int Tfun_sqlite_message::select_by_type(int32_t type, Tdb_message_list& out) {
  Tfun_sqlite3_table t = db_->get_table(sql("select * from '%s' where type=? order by id;").c_str(), {type});
  return fill(t, out, 0);
}

int Tfun_sqlite_message::select_by_type_recvid(Tdb_message_list& out, uint32_t recvid, int32_t type) {
  Tfun_sqlite3_table t =
      db_->get_table(sql("select * from '%s' where type=? and recvid=? order by id;").c_str(), {type, recvid});
  return fill(t, out, 0);
}

int Tfun_sqlite_message::select_of_party(Tdb_message_list& out, uint32_t party, int32_t type) {
  Tfun_sqlite3_table t =
      db_->get_table(sql("select * from '%s' where type=? and sendid=? or type=? and recvid=? order by id;").c_str(),
                     {type, party, type, party});
  return fill(t, out, 0);
}

int Tfun_sqlite_message::select_last_of_party(Tdb_message_list& out, uint32_t party, int32_t type, int32_t count) {
  // The number of the party's rows, and only the last `count` of them read (newest first, then
  // appended oldest first).
  // A club's rows are those addressed to the club: a user whose id equals the club's sends none.
  // Both reads walk the (sendid, type) and (recvid, type) indexes, whose entries of one key lie
  // in id order: the count reads index entries only, and the rows are found from the newest
  // `count` ids of each index, so a long conversation is never read or sorted as a whole.
  auto hold = db_->hold();
  const bool club = type == 1;
  // A user's rows are those sent by or to the user; a row the user sent to themself is in both.
  // Those are found by (sendid, recvid) ("+type" keeps the planner off the (sendid, type) index,
  // which would read every row the user sent).
  int n = club ? db_->exec_scalar(sql("select count(*) from '%s' where recvid=? and type=?;").c_str(), {party, type})
               : db_->exec_scalar(sql("select (select count(*) from '%s' where sendid=? and type=?)"
                                      " + (select count(*) from '%s' where recvid=? and type=?)"
                                      " - (select count(*) from '%s' where sendid=? and recvid=? and +type=?);")
                                      .c_str(),
                                  {party, type, party, type, party, party, type});
  if (count <= 0 || n <= 0) return n;
  Tfun_sqlite3_table t =
      club ? db_->get_table(sql("select * from '%s' where recvid=? and type=? order by id desc limit ?;").c_str(),
                            {party, type, count})
           : db_->get_table(
                 sql("select * from '%s' where id in ("
                     "select id from (select id from '%s' where sendid=? and type=? order by id desc limit ?)"
                     " union all "
                     "select id from (select id from '%s' where recvid=? and type=? order by id desc limit ?))"
                     " order by id desc limit ?;")
                     .c_str(),
                 {party, type, count, party, type, count, count});
  for (int row = t.num_rows() - 1; row >= 0; --row) {
    t.set_row(row);
    auto rec = std::make_unique<tag_db_message>();
    std::memset(rec.get(), 0, sizeof(tag_db_message));
    read_row(t, *rec);
    out.push_back(std::move(rec));
  }
  return n;
}

int Tfun_sqlite_message::select_by_showed(Tdb_message_list& out, int32_t type, bool shown) {
  Tfun_sqlite3_table t =
      type == -1 ? db_->get_table(sql("select * from '%s' where showed=? order by id;").c_str(), {shown ? 1 : 0})
                 : db_->get_table(sql("select * from '%s' where type=? and showed=? order by id;").c_str(),
                                  {type, shown ? 1 : 0});
  return fill(t, out, 0);
}

int Tfun_sqlite_message::select_by_party_showed(tag_db_message& rec, bool by_sender) {
  Tfun_sqlite3_table t =
      by_sender ? db_->get_table(sql("select * from '%s' where type=? and sendid=? and showed=? order by id;").c_str(),
                                 {rec.type, rec.sendid, rec.showed ? 1 : 0})
                : db_->get_table(sql("select * from '%s' where type=? and recvid=? and showed=? order by id;").c_str(),
                                 {rec.type, rec.recvid, rec.showed ? 1 : 0});
  int n = t.num_rows();
  if (n > 0) {
    t.set_row(0);
    read_row(t, rec);
  }
  return n;
}

int Tfun_sqlite_message::select_unshown_by_party(tag_db_message& rec, bool by_sender, int32_t other_type) {
  Tfun_sqlite3_table t =
      by_sender
          ? db_->get_table(sql("select * from '%s' where sendid=? and showed = '0' and type <> ? order by id;").c_str(),
                           {rec.sendid, other_type})
          : db_->get_table(sql("select * from '%s' where recvid=? and showed = '0' and type <> ? order by id;").c_str(),
                           {rec.recvid, other_type});
  int n = t.num_rows();
  if (n > 0) {
    t.set_row(0);
    read_row(t, rec);
  }
  return n;
}

bool Tfun_sqlite_message::select_unshown(tag_db_message& rec) {
  Tfun_sqlite3_table t;
  if (rec.type == 1) {
    t = db_->get_table(sql("select * from '%s' where showed='0' and type = ? order by id;").c_str(), {1});
  } else if (rec.sendid != 0) {
    t = db_->get_table(sql("select * from '%s' where showed='0' and sendid = ? and type = ? order by id;").c_str(),
                       {rec.sendid, rec.type});
  } else {
    t = db_->get_table(sql("select * from '%s' where showed='0' order by id;").c_str());
  }
  if (t.num_rows() > 0) {
    t.set_row(0);
    read_row(t, rec);
    return true;
  }
  if (rec.sendid != 0) {
    Tfun_sqlite3_table any = db_->get_table(sql("select * from '%s' where showed='0' order by id;").c_str());
    if (any.num_rows() > 0) {
      any.set_row(0);
      std::memset(&rec, 0, sizeof rec);
      read_row(any, rec);
      return true;
    }
  }
  return false;
}

// The scopes bind the same four numbered values: ?1 type, ?2 party or receiver, ?3 and ?4 the
// statement's own (an id, a count). A type scope names ?2 in a clause that always holds, so one
// binding fits every statement.
std::string Tfun_sqlite_message::scope_sql(const char* head, const tag_message_scope& scope, const char* tail) const {
  const char* clause = scope.kind == tag_message_scope::kParty ? "(type=?1 and (sendid=?2 or recvid=?2))"
                       : scope.kind == tag_message_scope::kTo  ? "(type=?1 and recvid=?2)"
                                                               : "(type=?1 and ?2 is not null)";
  return sql(head) + clause + tail;
}

// The ids of the scope's rows meeting `range` (a clause on id over ?3), for an "order by id"
// to follow. A party's rows are the union of two index walks that are each in id order, so the
// engine merges them and stops at the limit instead of reading and sorting every row of the party;
// a row a party sent to itself is in both and counted once.
std::string Tfun_sqlite_message::scope_ids_sql(const tag_message_scope& scope, const char* range) const {
  const std::string r(range);
  switch (scope.kind) {
    case tag_message_scope::kParty:
      return sql("select id from '%s' where sendid=?2 and type=?1 and ") + r +
             sql(" union select id from '%s' where recvid=?2 and type=?1 and ") + r;
    case tag_message_scope::kTo:
      return sql("select id from '%s' where recvid=?2 and type=?1 and ") + r;
    case tag_message_scope::kType:
      break;
  }
  return sql("select id from '%s' where type=?1 and ?2 is not null and ") + r;
}

int Tfun_sqlite_message::count_scope(const tag_message_scope& scope) {
  if (scope.kind == tag_message_scope::kParty) {
    // Sent plus received less the rows to itself, each counted in an index alone.
    return db_->exec_scalar(sql("select (select count(*) from '%s' where sendid=?2 and type=?1) + "
                                "(select count(*) from '%s' where recvid=?2 and type=?1) - "
                                "(select count(*) from '%s' where sendid=?2 and recvid=?2 and +type=?1);")
                                .c_str(),
                            {scope.type, scope.id});
  }
  return db_->exec_scalar(scope_sql("select count(*) from '%s' where ", scope, " and ?3=?3 and ?4=?4;").c_str(),
                          {scope.type, scope.id, 0, 0});
}

uint32_t Tfun_sqlite_message::scope_id_at(const tag_message_scope& scope, int64_t from_id, bool forward, int skip) {
  if (skip < 0) return 0;
  const std::string q = forward ? scope_ids_sql(scope, "id>=?3") + " order by id limit 1 offset ?4;"
                                : scope_ids_sql(scope, "id<?3") + " order by id desc limit 1 offset ?4;";
  Tfun_sqlite3_table t = db_->get_table(q.c_str(), {scope.type, scope.id, from_id, skip});
  if (t.num_rows() == 0) return 0;
  t.set_row(0);
  return static_cast<uint32_t>(sql_read_int64(t.field_value(0)));
}

int Tfun_sqlite_message::select_scope_from(const tag_message_scope& scope, uint32_t first_id, int limit,
                                           Tdb_message_list& out) {
  if (limit <= 0) return 0;
  Tfun_sqlite3_table t = db_->get_table(
      (sql("select * from '%s' where id in (") + scope_ids_sql(scope, "id>=?3") + " order by id limit ?4) order by id;")
          .c_str(),
      {scope.type, scope.id, first_id, limit});
  const size_t before = out.size();
  fill(t, out, 0);
  return static_cast<int>(out.size() - before);
}

int Tfun_sqlite_message::delete_scope_through(const tag_message_scope& scope, uint32_t last_id) {
  return db_->exec_dml(scope_sql("delete from '%s' where id<=?3 and ", scope, " and ?4=?4;").c_str(),
                       {scope.type, scope.id, last_id, 0});
}

bool Tfun_sqlite_message::is_duplicate(uint32_t sendid, uint32_t recvid, const char* time, const char* message,
                                       const char* customobj) {
  auto hold = db_->hold();
  if (db_->exec_scalar(sql("select count(*) from '%s' where [sendid]=? and [recvid]=? and [time]=?;").c_str(),
                       {sendid, recvid, time ? time : ""}) == 0) {
    return false;
  }
  return db_->exec_scalar(sql("select count(*) from '%s' where [sendid]=? and [recvid]=? and [time]=? and "
                              "[message]=? and [customobj]=?;")
                              .c_str(),
                          {sendid, recvid, time ? time : "", message ? message : "", customobj ? customobj : ""}) > 0;
}

}  // namespace kv
