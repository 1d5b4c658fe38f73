#include "client/store/imdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

Tdbx_imdb* g_dbx_imdb = nullptr;

namespace {

// The step running on this thread (Tdbx_imdb::step), null outside one.
thread_local Tsql_status* t_step = nullptr;

// A refusal of the layer as its status; a refusal that came without the engine's text (a statement
// that did not compile) gets the engine's text for its code.
Tsql_status status_of(const Tfun_sqlite3_exception& e) {
  std::string message = e.message();
  if (message.size() >= 2 && message.compare(message.size() - 2, 2, ": ") == 0 && e.code() != kSqliteLayerError) {
    message += sqlite3_errstr(e.code());
  }
  return Tsql_status(e.code(), std::move(message));
}

// The connection's last refusal as a status (read under the connection's lock).
Tsql_status last_refusal(Tfun_sqlite3_db* db) {
  sqlite3* h = db->handle();
  const int code = h != nullptr ? sqlite3_errcode(h) : kSqliteLayerError;
  const Tfun_sqlite3_exception e(code != 0 ? code : kSqliteLayerError,
                                 h != nullptr ? sqlite3_errmsg(h) : "Database not open");
  return status_of(e);
}

// The store holds the user's conversations: only the user may read it.
void make_private_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_syscall_error("open", errno, path);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0 && st.st_uid == ::geteuid() && ::fchmod(fd, 0600) != 0) {
    log_syscall_error("fchmod", errno, path);
  }
  ::close(fd);
}

}  // namespace

Tdbx_imdb::Tdbx_imdb() : sqlite_(new Tfun_sqlite3_class()) {}

Tdbx_imdb::~Tdbx_imdb() {
  close_tables();
  sqlite_.reset();  // closes the connection
}

void Tdbx_imdb::close_tables() {
  auto hold = sqlite_->db->hold();
  delete exte_;
  exte_ = nullptr;
  delete files_;
  files_ = nullptr;
  delete messages_;
  messages_ = nullptr;
  delete users_;
  users_ = nullptr;
}

bool Tdbx_imdb::open(const std::u16string& path) { return open_utf8(utf16_to_utf8(path)); }

bool Tdbx_imdb::open_utf8(const std::string& path) {
  const Tsql_status s = open_store(path);
  if (!s.ok()) log_error("message store %s did not open: %s", path.c_str(), s.message());
  return s.ok();
}

Tsql_status Tdbx_imdb::open_store(const std::string& path) {
  close_tables();
  if (path.size() > 511) return Tsql_status(kSqliteLayerError, "the path of the store is longer than 511 bytes");
  make_private_file(path);
  try {
    sqlite_->open(path.c_str());
    auto hold = sqlite_->db->hold();
    // Write-ahead logging with a normal sync: a stored message costs an append to the log, not a
    // sync of the whole file, and a crash still keeps every committed row (only a power cut may
    // take the last commits back). Readers on other connections never wait for the writer.
    if (!sqlite_->db->exec_ok("pragma journal_mode=wal;") || !sqlite_->db->exec_ok("pragma synchronous=normal;")) {
      log_error("message store %s: write-ahead logging not available; the default journal is used", path.c_str());
    }
    exte_ = new Tfun_sqlite_exte(sqlite_->db);
    files_ = new Tfun_sqlite_files(sqlite_->db);
    messages_ = new Tfun_sqlite_message(sqlite_->db);
    users_ = new Tfun_sqlite_user(sqlite_->db);
    // A file that is no database (damaged, or another kind of file) is refused here, at its first
    // read: the store is not opened.
    attach_table(kPartExte, "imexte");
    attach_table(kPartFiles, "imfile");
    attach_table(kPartMessages, "immsg");
    attach_table(kPartUser, "imuser");
  } catch (const Tfun_sqlite3_exception& e) {
    close_tables();
    sqlite_->db->close();
    return status_of(e);
  }
  return {};
}

Tsql_status Tdbx_imdb::step(const std::function<void()>& calls) {
  if (t_step != nullptr) {  // nested: the outer step takes the refusal
    calls();
    return *t_step;
  }
  Tsql_status status;
  struct Scope {
    explicit Scope(Tsql_status* s) { t_step = s; }
    ~Scope() { t_step = nullptr; }
  } scope(&status);
  calls();
  return status;
}

void Tdbx_imdb::refused(const char* what, const Tsql_status& status) {
  if (t_step != nullptr) {
    if (t_step->ok()) *t_step = status;
    return;
  }
  log_error("message store: %s failed: %s", what, status.message());
}

void Tdbx_imdb::quiet(const char* what, const std::function<void()>& call) {
  try {
    call();
  } catch (const Tfun_sqlite3_exception& e) {
    refused(what, status_of(e));
  }
}

bool Tdbx_imdb::attach(uint32_t part, const char* name) {
  return quiet("attach", false, [&] { return attach_table(part, name); });
}

bool Tdbx_imdb::attach_table(uint32_t part, const char* name) {
  switch (part) {
    case kPartUser:
      return users_ && users_->create_table(name);
    case kPartExte:
      return exte_ && exte_->create_table(name);
    case kPartFiles:
      return files_ && files_->create_table(name);
    case kPartMessages:
      return messages_ && messages_->create_table(name);
    default:
      return false;
  }
}

int Tdbx_imdb::insert(void* record, uint32_t part) {
  if (!record) return 0;
  // The connection's lock is held from the statement to the reading of its refusal.
  auto hold = sqlite_->db->hold();
  bool threw = true;
  const int rows = quiet("insert", -1, [&] {
    int r = 0;
    switch (part) {
      case kPartExte:
        r = exte_ ? exte_->save(*static_cast<tag_user_exte*>(record)) : 0;
        break;
      case kPartFiles:
        r = files_ ? files_->insert(*static_cast<tag_file_data*>(record)) : 0;
        break;
      case kPartMessages:
        r = messages_ ? messages_->insert(*static_cast<tag_db_message*>(record)) : 0;
        break;
      default:
        break;
    }
    threw = false;
    return r;
  });
  // A statement the engine refused gives -1 without a throw: its reason goes the same way.
  if (rows < 0 && !threw) refused("insert", last_refusal(sqlite_->db));
  return rows;
}

int Tdbx_imdb::insert_delivered(tag_db_message& rec, uint32_t kernel_id) {
  if (!messages_) return -1;
  auto hold = sqlite_->db->hold();
  bool threw = true;
  const int rows = quiet("insert_delivered", -1, [&] {
    const int r = messages_->insert_delivered(rec, kernel_id);
    threw = false;
    return r;
  });
  if (rows < 0 && !threw) refused("insert_delivered", last_refusal(sqlite_->db));
  return rows;
}

int Tdbx_imdb::delete_by_id(void* record, uint32_t part) {
  if (!record) return 0;
  if (part == kPartFiles && files_) {
    return quiet("delete_by_id", -1, [&] { return files_->delete_by_guid(*static_cast<tag_file_data*>(record)); });
  }
  return 0;
}

int Tdbx_imdb::select_by_id(void* record, uint32_t part) {
  if (!record) return 0;
  if (part == kPartExte && exte_) {
    return quiet("select_by_id", -1, [&] { return exte_->select(*static_cast<tag_user_exte*>(record)); });
  }
  return 0;
}

}  // namespace kv
