/*
 * Turns profile, file-transfer and photo-checksum records into SQL statements and reads the rows
 * back into fixed-size structs. Each table object keeps its name from create_table, and with_name
 * puts that name into every statement, so create_table has to run before the other calls. Values
 * travel as bound parameters; UTF-16 fields become UTF-8 on the way in and UTF-16 again on the way
 * out. Reads fetch columns by position, so each select list and the code reading it must change
 * together. Operations that check first and then write hold the connection's lock across both
 * steps.
 */
#include "client/store/sqlite_tables.h"

#include <cstring>

namespace kv {

namespace {

// A statement with the table name in the place of each "%s" (names are checked constants).
std::string with_name(const char* pattern, const std::string& name) {
  std::string out;
  for (const char* p = pattern; *p; ++p) {
    // A "%" at the very end is compared with the terminating NUL, so the look ahead stays inside
    // the string. The inserted name is not scanned again.
    if (p[0] == '%' && p[1] == 's') {
      out += name;
      // Skips the "s"; the loop's own step has only passed the "%".
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// A UTF-16 field as UTF-8, cut to what a buffer of size bytes holds (terminator included).
std::string utf8_field(const char16_t* text, size_t size) {
  // A size of 32 leaves 31 bytes of text, which is 31 ASCII characters but only 10 characters of
  // three bytes each.
  std::vector<char> buf(size, 0);
  Tfun_sqlite3_common::utf16_to_utf8(text, buf.data(), size);
  return std::string(buf.data());
}

// A fixed text field up to its first NUL (or its end).
template <size_t N>
std::string fixed_field(const char (&field)[N]) {
  // strnlen stops at N, so a field filled to its last byte without a NUL is still read within its
  // bounds.
  return std::string(field, strnlen(field, N));
}

// Fills a UTF-16 field from a column's text, with a null pointer read as empty text. The whole
// field is zeroed first, so nothing of a longer earlier value stays behind the new one. The
// clearing counts bytes (sizeof) while the conversion is given the number of 16-bit units (N).
template <size_t N>
void utf16_field(char16_t (&field)[N], const char* text) {
  std::memset(field, 0, sizeof field);
  Tfun_sqlite3_common::utf8_to_utf16(text ? text : "", field, N);
}

// SQLite makes only an INTEGER PRIMARY KEY an alias of the row id; this "long" key is an ordinary
// unique column, and a second insert of the same uid is refused. SQLite does not enforce varchar
// lengths either: the limit on a text is the size given to utf8_field, 512 bytes with terminator
// for others although the column says 1024.
const char* const kExteCreate =
    "create table %s(uid             long PRIMARY KEY NOT NULL , \t\t\t\t\t\t\t\t\t   age             "
    "int,\t\t\t\t\t\t\t\t\t   tel             varchar(32),\t\t\t\t\t\t\t\t\t   jobs            "
    "varchar(128),\t\t\t\t\t\t\t\t\t   fax             varchar(32),\t\t\t\t\t\t\t\t\t   email           "
    "varchar(255),\t\t\t\t\t\t\t\t\t   mobile          varchar(32),\t\t\t\t\t\t\t\t\t   birthday        "
    "varchar(32),\t\t\t\t\t\t\t\t\t   province        varchar(64),\t\t\t\t\t\t\t\t\t   city            "
    "varchar(64),\t\t\t\t\t\t\t\t\t   website         varchar(255),\t\t\t\t\t\t\t\t\t   others          "
    "varchar(1024),\t\t\t\t\t\t\t\t\t   extver          long);";
// AUTOINCREMENT keeps SQLite from giving a deleted row's id to a later row. verify_guid has no
// unique constraint, so statements that pick rows by it can touch several.
const char* const kFilesCreate =
    "create table %s(id                     INTEGER PRIMARY KEY AUTOINCREMENT, \t\t\t\t\t\t\t\t\t   work_type          "
    "    int,\t\t\t\t\t\t\t\t\t   transfer_state         int,\t\t\t\t\t\t\t\t\t   user_id                varchar(64)   "
    " NOT NULL,\t\t\t\t\t\t\t\t\t   remote_filename        varchar(1024)  NOT NULL,\t\t\t\t\t\t\t\t\t   local_filename "
    "        varchar(1024)  NOT NULL,\t\t\t\t\t\t\t\t\t   file_size              long           NOT "
    "NULL,\t\t\t\t\t\t\t\t\t   verify_guid            varchar(1024)  NOT NULL,\t\t\t\t\t\t\t\t\t   upload_time         "
    "   varchar(32),\t\t\t\t\t\t\t\t\t   begin_time             varchar(32),\t\t\t\t\t\t\t\t\t   end_time              "
    " varchar(32));";
// Nothing here makes uid unique; one row per user depends on writing through set, and get refuses
// a uid that has two rows.
const char* const kUserCreate = "create table %s(uid long, photocrc varchar(255));";

}  // namespace

// ---- imexte ----------------------------------------------------------------------------------

std::string Tfun_sqlite_exte::create_statement(const std::string& name) { return with_name(kExteCreate, name); }

// False covers a table that already existed as well as a refused name or a failed statement, so it
// is not by itself an error. The lock is held from the existence check to the create, so that two
// threads sharing the connection cannot both find the table absent.
bool Tfun_sqlite_exte::create_table(const char* name) {
  name_ = name ? name : "";
  if (!is_table_name(name_)) return false;
  auto hold = db_->hold();
  if (db_->table_exists(name_.c_str())) {
    // A table from before the jobs column gets it; once it exists this fails harmlessly.
    (void)db_->exec_dml(with_name("ALTER TABLE %s ADD jobs varchar(128)", name_).c_str());
    return false;
  }
  return db_->exec_dml(create_statement(name_).c_str()) >= 0;
}

// Gives 0 both when the uid has no row and when the stored version is 0; save treats the two
// alike.
uint32_t Tfun_sqlite_exte::get_version(uint32_t uid) {
  Tfun_sqlite3_table t = db_->get_table(with_name("select extver from %s where uid=?;", name_).c_str(), {uid});
  if (t.num_rows() != 1) return 0;
  t.set_row(0);
  return static_cast<uint32_t>(sql_read_int(t.field_value(0)));
}

// The values are bound by position, so their order must follow the column list in the statement,
// which differs from the field order of tag_user_exte (there fax comes before jobs).
int Tfun_sqlite_exte::insert_row(tag_user_exte& rec) {
  std::string tel = utf8_field(rec.tel, 32), jobs = utf8_field(rec.jobs, 128), fax = utf8_field(rec.fax, 32),
              email = utf8_field(rec.email, 256), mobile = utf8_field(rec.mobile, 32),
              birthday = utf8_field(rec.birthday, 32), province = utf8_field(rec.province, 64),
              city = utf8_field(rec.city, 64), website = utf8_field(rec.website, 256),
              others = utf8_field(rec.others, 512);
  return db_->exec_dml(
      with_name("insert into %s(uid,age,tel,jobs,fax,email,mobile,birthday,province,city,website,others,extver) "
                "values(?,?,?,?,?,?,?,?,?,?,?,?,?);",
                name_)
          .c_str(),
      {rec.uid, rec.age, tel, jobs, fax, email, mobile, birthday, province, city, website, others, rec.extver});
}

// Overwrites every column of the profile, so a field left empty in rec replaces the stored text.
// uid is bound last because its placeholder stands in the where clause.
int Tfun_sqlite_exte::update(tag_user_exte& rec) {
  std::string tel = utf8_field(rec.tel, 32), jobs = utf8_field(rec.jobs, 128), fax = utf8_field(rec.fax, 32),
              email = utf8_field(rec.email, 256), mobile = utf8_field(rec.mobile, 32),
              birthday = utf8_field(rec.birthday, 32), province = utf8_field(rec.province, 64),
              city = utf8_field(rec.city, 64), website = utf8_field(rec.website, 256),
              others = utf8_field(rec.others, 512);
  return db_->exec_dml(
      with_name("update [%s] set [age]=?,[tel]=?,[jobs]=?,[fax]=?,[email]=?,[mobile]=?,[birthday]=?,[province]=?,"
                "[city]=?,[website]=?,[others]=?,[extver]=? where [uid] =?;",
                name_)
          .c_str(),
      {rec.age, tel, jobs, fax, email, mobile, birthday, province, city, website, others, rec.extver, rec.uid});
}

// Chooses by the stored version: with no row get_version gives 0 and the profile is inserted; with
// version 3 stored it is updated. The lock keeps another thread from adding or removing the row
// between the check and the write.
int Tfun_sqlite_exte::save(tag_user_exte& rec) {
  auto hold = db_->hold();
  if (get_version(rec.uid) < 1) return insert_row(rec);
  int r = update(rec);
  // A count of changed rows or a negative failure goes back as it is; only 0, meaning no row
  // matched, falls through to the insert.
  if (r > 0 || r < 0) return r;
  return insert_row(rec);
}

// Names its columns instead of using "*" because a table that got jobs through ALTER TABLE has it
// as the last column, while a newly created one has it after tel. The list puts it at index 3 in
// both cases. rec stays unchanged unless exactly one row is found.
int Tfun_sqlite_exte::select(tag_user_exte& rec) {
  Tfun_sqlite3_table t = db_->get_table(
      with_name("select uid,age,tel,jobs,fax,email,mobile,birthday,province,city,website,others,extver from %s where "
                "uid=?;",
                name_)
          .c_str(),
      {rec.uid});
  int n = t.num_rows();
  if (n != 1) return n;
  t.set_row(0);
  rec.uid = static_cast<uint32_t>(sql_read_int(t.field_value(0)));
  rec.age = sql_read_int(t.field_value(1));
  utf16_field(rec.tel, t.field_value(2));
  utf16_field(rec.jobs, t.field_value(3));
  utf16_field(rec.fax, t.field_value(4));
  utf16_field(rec.email, t.field_value(5));
  utf16_field(rec.mobile, t.field_value(6));
  utf16_field(rec.birthday, t.field_value(7));
  utf16_field(rec.province, t.field_value(8));
  utf16_field(rec.city, t.field_value(9));
  utf16_field(rec.website, t.field_value(10));
  utf16_field(rec.others, t.field_value(11));
  rec.extver = static_cast<uint32_t>(sql_read_int(t.field_value(12)));
  return 1;
}

// ---- imfile ----------------------------------------------------------------------------------

std::string Tfun_sqlite_files::create_statement(const std::string& name) { return with_name(kFilesCreate, name); }

bool Tfun_sqlite_files::create_table(const char* name) {
  name_ = name ? name : "";
  if (!is_table_name(name_)) return false;
  auto hold = db_->hold();
  if (db_->table_exists(name_.c_str())) return false;
  return db_->exec_dml(create_statement(name_).c_str()) >= 0;
}

// rec.id is neither written nor filled in: the engine assigns the row id, and a caller gets it by
// reading the row back. The user id goes in as decimal text to suit its varchar column, and
// read_row parses it into a number again.
int Tfun_sqlite_files::insert(tag_file_data& rec) {
  std::string local = utf8_field(rec.local_filename, 512);
  std::string user = std::to_string(rec.user_id);
  return db_->exec_dml(
      with_name(
          "insert into %s(work_type,\t\t\t\t\t\t\t\t\t\ttransfer_state,\t\t\t\t\t\t\t\t\t\tuser_id,\t\t\t\t\t\t\t\t\t\t"
          "remote_filename,\t\t\t\t\t\t\t\t\t\tlocal_filename,\t\t\t\t\t\t\t\t\t\tfile_size,\t\t\t\t\t\t\t\t\t\t"
          "verify_guid,\t\t\t\t\t\t\t\t\t\tupload_time,\t\t\t\t\t\t\t\t\t\tbegin_time,\t\t\t\t\t\t\t\t\t\tend_time)"
          "\t\t\t\t\t\t\t\t\t    values(?,?,?,?,?,?,?,?,?,?);",
          name_)
          .c_str(),
      {rec.work_type, rec.transfer_state, user, fixed_field(rec.remote_filename), local,
       static_cast<int64_t>(rec.file_size), fixed_field(rec.verify_guid), fixed_field(rec.upload_time),
       fixed_field(rec.begin_time), fixed_field(rec.end_time)});
}

// Removes every row with this GUID, not just one.
int Tfun_sqlite_files::delete_by_guid(const tag_file_data& rec) {
  return db_->exec_dml(with_name("delete from %s where verify_guid=?;", name_).c_str(), {fixed_field(rec.verify_guid)});
}

int Tfun_sqlite_files::update_state(const tag_file_data& rec) {
  std::string end = fixed_field(rec.end_time);
  // An empty end time means the transfer has none to record, so only the state changes and an end
  // time already stored is kept.
  if (end.empty()) {
    return db_->exec_dml(with_name("update '%s' set transfer_state = ? where verify_guid = ?;", name_).c_str(),
                         {rec.transfer_state, fixed_field(rec.verify_guid)});
  }
  return db_->exec_dml(
      with_name("update '%s' set transfer_state = ?,end_time = ? where verify_guid = ?;", name_).c_str(),
      {rec.transfer_state, end, fixed_field(rec.verify_guid)});
}

// SQLite accepts a single-quoted word as an identifier where a string literal is not allowed,
// which is why '%s' works as the table name here.
int Tfun_sqlite_files::update_local_name(const tag_file_data& rec) {
  return db_->exec_dml(with_name("update '%s' set local_filename = ? where verify_guid = ?;", name_).c_str(),
                       {utf8_field(rec.local_filename, 512), fixed_field(rec.verify_guid)});
}

// The indexes follow the column order of kFilesSelect. notice_id has no column and is left as the
// caller had it.
void Tfun_sqlite_files::read_row(const Tfun_sqlite3_table& t, tag_file_data& rec) {
  rec.id = static_cast<uint32_t>(sql_read_int(t.field_value(0)));
  rec.work_type = sql_read_int(t.field_value(1));
  rec.transfer_state = sql_read_int(t.field_value(2));
  rec.user_id = static_cast<uint32_t>(sql_read_int(t.field_value(3)));
  copy_cut(rec.remote_filename, sizeof rec.remote_filename, t.field_value(4));
  utf16_field(rec.local_filename, t.field_value(5));
  // SQLite integers are signed 64-bit, so insert casts the size to int64_t and this cast reverses
  // it.
  rec.file_size = static_cast<uint64_t>(sql_read_int64(t.field_value(6)));
  copy_cut(rec.verify_guid, sizeof rec.verify_guid, t.field_value(7));
  copy_cut(rec.upload_time, sizeof rec.upload_time, t.field_value(8));
  copy_cut(rec.begin_time, sizeof rec.begin_time, t.field_value(9));
  copy_cut(rec.end_time, sizeof rec.end_time, t.field_value(10));
}

// Shared by both file queries, which append their where clause before with_name fills in the
// table; the trailing space separates the two parts.
static const char* const kFilesSelect =
    "select id,work_type,transfer_state,user_id,remote_filename,local_filename,file_size,verify_guid,upload_time,"
    "begin_time,end_time from %s ";

// With rec null this only tests whether the GUID is stored. The query has no order clause, so
// which of several matching rows comes first is up to the engine.
bool Tfun_sqlite_files::select_by_guid(const char* guid, tag_file_data* rec) {
  Tfun_sqlite3_table t = db_->get_table(
      with_name((std::string(kFilesSelect) + "where verify_guid=?;").c_str(), name_).c_str(), {guid ? guid : ""});
  if (t.num_rows() < 1) return false;
  if (rec) {
    t.set_row(0);
    read_row(t, *rec);
  }
  return true;
}

// Appends to out without clearing it and returns the rows found by this query: a list of 2 that
// gains 3 ends with 5 while the result is 3.
int Tfun_sqlite_files::select_by_work_type(std::vector<std::unique_ptr<tag_file_data>>& out, int32_t work_type) {
  Tfun_sqlite3_table t =
      db_->get_table(with_name((std::string(kFilesSelect) + "where work_type=?;").c_str(), name_).c_str(), {work_type});
  int n = t.num_rows();
  for (int row = 0; row < n; ++row) {
    t.set_row(row);
    auto rec = std::make_unique<tag_file_data>();
    // read_row does not set notice_id, so it has to be zero beforehand.
    std::memset(rec.get(), 0, sizeof(tag_file_data));
    read_row(t, *rec);
    out.push_back(std::move(rec));
  }
  return n;
}

void Tfun_sqlite_files::delete_file(uint32_t id) {
  db_->exec_dml(with_name("delete from '%s' where id=?;", name_).c_str(), {id});
}

// ---- imuser ----------------------------------------------------------------------------------

std::string Tfun_sqlite_user::create_statement(const std::string& name) { return with_name(kUserCreate, name); }

bool Tfun_sqlite_user::create_table(const char* name) {
  name_ = name ? name : "";
  if (!is_table_name(name_)) return false;
  auto hold = db_->hold();
  if (db_->table_exists(name_.c_str())) return false;
  return db_->exec_dml(create_statement(name_).c_str()) >= 0;
}

// Adds a row without looking for an existing one; set is the call that replaces. A null crc is
// stored as empty text, which get later reports as found, unlike a uid with no row.
int Tfun_sqlite_user::insert(uint32_t uid, const char* crc) {
  return db_->exec_dml(with_name("insert into %s (uid,photocrc) values(?,?);", name_).c_str(), {uid, crc ? crc : ""});
}

void Tfun_sqlite_user::remove(uint32_t uid) {
  db_->exec_dml(with_name("delete from '%s' where uid=?;", name_).c_str(), {uid});
}

// Without the lock across both statements, two threads could each delete and then each insert,
// leaving two rows for the uid, and get would then return false. A get running between the
// statements would find no row.
int Tfun_sqlite_user::set(uint32_t uid, const char* crc) {
  auto hold = db_->hold();
  remove(uid);
  return insert(uid, crc);
}

// On false, out is left untouched, so the caller must not read it without checking the result. A
// checksum longer than the buffer is cut to out_size.
bool Tfun_sqlite_user::get(uint32_t uid, char* out, size_t out_size) {
  Tfun_sqlite3_table t = db_->get_table(with_name("select photocrc from '%s' where uid=?;", name_).c_str(), {uid});
  if (t.num_rows() != 1) return false;
  t.set_row(0);
  copy_cut(out, out_size, t.field_value(0));
  return true;
}

}  // namespace kv
