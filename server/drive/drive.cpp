/*
 * Serves file reads and uploads on the disk port and keeps a link to the kernel. A packet goes
 * from on_iocp_recv through on_transfer_recv, which ties one transfer record to the connection, to
 * the handler that kRows names for its command. A handler returns true when the transfer is over,
 * and the connection is then closed. Opening a file first passes read_allowed or writer_of, which
 * ask the database through Tdrive_access; later pieces rely on the reader or writer already open
 * in the record. The periodic tick closes idle transfers and maintains the link, whose pointer is
 * guarded by link_lock_.
 */
#include "server/drive/drive.h"

#include <dirent.h>
#include <mysql.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/packet.h"
#include "framework/user_access.h"
#include "framework/utils.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/pump/pump_route.h"
#include "server/satellite/satellite.h"

namespace kv::drive {

namespace {

// Bounds the renaming loop of finish_upload, so that a long run of taken names ends the upload
// instead of holding the thread.
constexpr uint32_t kMaxUniqueTries = 10000;
constexpr size_t kMaxPrefix = 51;  // the longest table name the kernel builds must fit 64 bytes
constexpr uint64_t kMebibyte = 1u << 20;

// Picks the folder for one area. The configured value counts only while that folder exists;
// otherwise the fallback under the program folder is created and written over the setting, so a
// configured folder that is absent at start loses its entry. The path is returned even when
// creating or writing failed, with the failure logged.
std::string one_folder(const std::string& program_folder, const std::string& ini_path, const char* key,
                       const char* fallback) {
  std::string value = profile_get_string(ini_path, "dir", key, "");
  if (!value.empty() && dir_exists(value)) return value;
  std::string path = join_path(program_folder, fallback);
  if (!make_dirs(path)) log_error("kvdrive: folder %s cannot be created", path.c_str());
  if (!profile_write_string(ini_path, "dir", key, path.c_str())) {
    log_error("kvdrive: [dir] %s of %s not written", key, ini_path.c_str());
  }
  return path;
}

// area_folder appends "/" and the owner's number, so "/data/users//" must become "/data/users"
// first. A lone "/" is kept, since an empty path would mean something else.
std::string strip_trailing_separator(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

}  // namespace

tag_storage_folders read_storage_folders(const std::string& program_folder, const std::string& ini_path) {
  tag_storage_folders f;
  f.share = strip_trailing_separator(one_folder(program_folder, ini_path, "share", "/edisk/share"));
  f.dept = strip_trailing_separator(one_folder(program_folder, ini_path, "dept", "/edisk/depts"));
  f.user = strip_trailing_separator(one_folder(program_folder, ini_path, "user", "/edisk/users"));
  return f;
}

// User 7 gets the user folder plus "/7"; the share has one folder for everybody, so its owner is
// ignored. An unknown kind gives an empty string, which storage_path treats as a refusal.
std::string area_folder(const tag_storage_folders& folders, uint16_t kind, uint32_t owner) {
  switch (kind) {
    case kAreaShare:
      return folders.share;
    case kAreaUser:
      return folders.user + "/" + std::to_string(owner);
    case kAreaDept:
      return folders.dept + "/" + std::to_string(owner);
    default:
      return std::string();
  }
}

// Proposes the next name to try after a clash, without looking at the disk. Only the part after
// the last slash changes, and the number goes before the last extension: "a/report.txt" becomes
// "a/report(1).txt", "a/report(9).txt" becomes "a/report(10).txt", and "x.tar.gz" becomes
// "x.tar(1).gz".
std::string next_unique_name(const std::string& wanted) {
  size_t slash = wanted.find_last_of('/');
  std::string folder = slash == std::string::npos ? std::string() : wanted.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? wanted : wanted.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot == 0) dot = std::string::npos;  // ".name" has no extension
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
  // A stem ending in "(digits)" counts on; any other stem gets "(1)".
  if (stem.size() >= 3 && stem.back() == ')') {
    size_t open = stem.find_last_of('(');
    // Needs text before the bracket and at least one character inside it: "(3)" turns into
    // "(3)(1)" and "a()" into "a()(1)".
    if (open != std::string::npos && open > 0 && open + 2 < stem.size()) {
      std::string digits = stem.substr(open + 1, stem.size() - open - 2);
      // At most nine digits, so that adding one cannot overflow; a longer number is taken as plain
      // text and gets its own "(1)".
      bool all = !digits.empty() && digits.size() <= 9;
      // The cast is needed because isdigit is undefined for negative values, which the bytes of
      // UTF-8 text are where char is signed.
      for (char c : digits) all = all && std::isdigit(static_cast<unsigned char>(c));
      if (all) {
        unsigned long n = std::strtoul(digits.c_str(), nullptr, 10);
        return folder + stem.substr(0, open) + "(" + std::to_string(n + 1) + ")" + ext;
      }
    }
  }
  return folder + stem + "(1)" + ext;
}

// ---------------------------------------------------------------------------------------------
// Access over the kernel's tables

Tdrive_dbaccess::Tdrive_dbaccess(const Tsvr_config& c) {
  // Without a database name no pool is made, and users_at and any_member then answer false.
  if (c.db_name[0] == '\0') return;
  std::string prefix = c.db_prefix;
  // The prefix is pasted into the statements as part of a table name, where escaping a value does
  // not help, so it is checked once here before any statement can use it.
  if (!mysql_prefix_ok(prefix, kMaxPrefix)) {
    log_error("kvdrive: the table prefix is refused; nobody is served");
    return;
  }
  prefix_ = prefix;
  uint32_t size = c.threads > 0 ? static_cast<uint32_t>(c.threads) : 1;
  if (size > 8) size = 8;  // the pool's cap; only the engine's workers (four) ask for connections
  auto pool = std::make_unique<Tfun_mysqlpool>(size, c.db_host, c.db_user, c.db_pswd, c.db_name,
                                               static_cast<uint32_t>(c.db_port));
  // A failed connect does not discard the pool: it is kept below, so the server can start before
  // its database does.
  if (!pool->connect_all(c.db_charset[0] ? c.db_charset : nullptr)) {
    log_error("kvdrive: the database does not answer; sign-ins are checked once it does");
  }
  pool_ = std::move(pool);
}

Tdrive_dbaccess::~Tdrive_dbaccess() {
  if (pool_) pool_->close_all();
}

namespace {

// Runs a query and collects the first column of every row; false when it could not run.
bool first_column(Tfun_mysqlpool* pool, const std::function<std::string(MYSQL*)>& build, std::vector<std::string>& out) {
  // The lease comes before the statement is built because build may need the connection, as
  // users_at does for escaping. Rows are appended to out, which the caller supplies empty, and a
  // NULL column arrives as an empty string.
  Tmysql_lease lease(pool);
  if (!lease) return false;
  std::string sql = build(lease.get());
  if (mysql_real_query(lease.get(), sql.data(), sql.size()) != 0) {
    log_error("kvdrive: statement failed: %s", mysql_error(lease.get()));
    return false;
  }
  MYSQL_RES* res = mysql_store_result(lease.get());
  // A null result means that fetching failed, or that the statement yields no rows by nature; both
  // count as not run, unlike a result with zero rows.
  if (!res) return false;
  while (MYSQL_ROW row = mysql_fetch_row(res)) out.push_back(row[0] ? row[0] : "");
  mysql_free_result(res);
  return true;
}

}  // namespace

// True means that the query ran, not that somebody was found; callers must also look at uids, as
// read_allowed does.
bool Tdrive_dbaccess::users_at(const std::string& address, std::vector<uint32_t>& uids) {
  uids.clear();
  if (!pool_ || address.empty()) return false;
  std::vector<std::string> rows;
  if (!first_column(
          pool_.get(),
          [&](MYSQL* h) {
            return "select uid from `" + prefix_ + "imustate` where uip = '" + mysql_escape(h, address) +
                   "' and ustate <> 4;";
          },
          rows))
    return false;
  for (const std::string& r : rows) {
    unsigned long v = std::strtoul(r.c_str(), nullptr, 10);
    // Drops what strtoul makes of an empty or non-numeric column, which is 0, the value used
    // elsewhere for "no user", and anything too large for 32 bits.
    if (v != 0 && v <= 0xFFFFFFFFul) uids.push_back(static_cast<uint32_t>(v));
  }
  return true;
}

bool Tdrive_dbaccess::any_member(uint32_t did, const std::vector<uint32_t>& uids) {
  // An empty list has to stop here: it would produce "uid in ()", which MySQL rejects as a syntax
  // error. Users 7 and 9 give "uid in (7,9)".
  if (!pool_ || uids.empty()) return false;
  std::string list;
  for (uint32_t u : uids) {
    if (!list.empty()) list += ",";
    list += std::to_string(u);
  }
  std::vector<std::string> rows;
  if (!first_column(
          pool_.get(),
          [&](MYSQL*) {
            return "select count(*) from `" + prefix_ + "imdeptuser` where did = " + std::to_string(did) +
                   " and uid in (" + list + ");";
          },
          rows))
    return false;
  return !rows.empty() && std::strtoul(rows[0].c_str(), nullptr, 10) > 0;
}

uint32_t Tdrive_dbaccess::user_of_token(const std::string& token, const std::string& address) {
  // The kv:: qualifier is required; without it the name would resolve to this member, which takes
  // only two arguments.
  return kv::user_of_token(pool_.get(), prefix_, token, address);
}

bool Tdrive_dbaccess::has_right(uint32_t uid, int right) { return user_has_right(pool_.get(), prefix_, uid, right); }

bool Tdrive_dbaccess::quota_mib(uint16_t kind, uint32_t owner, uint64_t& mib) {
  // The share has no row in either table; quota_bytes reads its size from the disk settings
  // instead.
  if (kind != kAreaUser && kind != kAreaDept) return false;
  std::vector<std::string> rows;
  std::string table = prefix_ + (kind == kAreaUser ? "imuser" : "imdept");
  const char* key = kind == kAreaUser ? "uid" : "did";
  if (!first_column(
          pool_.get(),
          [&](MYSQL*) {
            return "select edisksize from `" + table + "` where " + key + " = '" + std::to_string(owner) + "';";
          },
          rows) ||
      rows.size() != 1)
    return false;
  // A user without a value has the column's default of 100.
  mib = rows[0].empty() && kind == kAreaUser ? 100 : std::strtoull(rows[0].c_str(), nullptr, 10);
  // A department without a value ends up with 0, because strtoull of an empty string gives 0 and
  // the default above applies to users only.
  return true;
}

// The share can be read with a valid token or, failing that, from an address where at least one
// user is found. A user or department disk needs the token: the user must be the owner, or a
// member of the department. A failed query counts as a refusal.
bool read_allowed(Tdrive_access& access, const std::string& address, const std::string& token, uint16_t kind,
                  uint32_t owner) {
  if (kind == kAreaShare) {
    if (access.user_of_token(token, address) != 0) return true;
    std::vector<uint32_t> uids;
    return access.users_at(address, uids) && !uids.empty();
  }
  uint32_t uid = access.user_of_token(token, address);
  if (uid == 0) return false;
  switch (kind) {
    case kAreaUser:
      return uid == owner;
    case kAreaDept:
      return owner != 0 && access.any_member(owner, {uid});
    default:
      return false;
  }
}

// Returns the user who may upload, or 0 when nobody may. It is stricter than read_allowed: even
// the share needs a token, and being the owner or a member must come together with the matching
// right. The right is looked up last, so a stranger costs no further query.
uint32_t writer_of(Tdrive_access& access, const std::string& address, const std::string& token, uint16_t kind,
                   uint32_t owner) {
  uint32_t uid = access.user_of_token(token, address);
  if (uid == 0) return 0;
  switch (kind) {
    case kAreaShare:
      return access.has_right(uid, kRightEdiskShareWrite) ? uid : 0;
    case kAreaUser:
      return uid == owner && access.has_right(uid, kRightEdiskUserSwitch) ? uid : 0;
    case kAreaDept:
      return owner != 0 && access.any_member(owner, {uid}) && access.has_right(uid, kRightEdiskDeptWrite) ? uid : 0;
    default:
      return 0;
  }
}

// Adds up the regular files below the folder, recursively. A folder that cannot be opened counts
// as 0, so the first upload to a disk whose folder does not exist yet is not held back.
uint64_t folder_bytes(const std::string& folder) {
  uint64_t total = 0;
  DIR* d = opendir(folder.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Following these two entries would recurse without end.
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is neither counted nor entered, and a link
    // back to a parent folder cannot cause a loop.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += folder_bytes(path);
    else if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  closedir(d);
  return total;
}

bool Tsvr_main::quota_bytes(uint16_t kind, uint32_t owner, uint64_t& bytes) {
  uint64_t mib = 0;
  if (kind == kAreaShare) {
    int share = profile_get_int(disk_ini_, "edisk", "sharesize", 5000);
    // A size of zero or below becomes 0, which leaves no room for any bytes; it does not mean
    // unlimited. The default of 5000 gives 5000 * 1048576 = 5242880000 bytes.
    mib = share > 0 ? static_cast<uint64_t>(share) : 0;
  } else if (!access_ || !access_->quota_mib(kind, owner, mib)) {
    return false;
  }
  bytes = mib * kMebibyte;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Main object

Tsvr_main::Tsvr_main() = default;
// stop also runs here after an explicit stop, or when start gave up early, so it must cope with
// parts that are already gone or were never made.
Tsvr_main::~Tsvr_main() { stop(); }

// Removes plain files only; subfolders and links stay. It runs in start before the disk port
// opens, when this server has no upload of its own under way.
void Tsvr_main::clear_temp_folder() {
  std::string temp = join_path(folder_, "/edisk/temp");
  DIR* d = opendir(temp.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string path = temp + "/" + e->d_name;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) != 0) {
      log_syscall_error("unlink", errno, path);
    }
  }
  closedir(d);
}

// Brings the parts up in the order they depend on each other: settings, folders and access check
// must exist before the port opens, because a packet may arrive at once. The caller may pass its
// own access object; otherwise the database one is built. False is returned only when the settings
// file is missing; start_pump reports nothing back.
bool Tsvr_main::start(const std::string& program_folder, const tag_drive_options& options,
                      std::unique_ptr<Tdrive_access> access) {
  folder_ = program_folder;
  // Leftovers of the temporary folder.
  clear_temp_folder();
  // The disk settings, the server settings.
  disk_ini_ = join_path(folder_, "/config/edisksvr.ini");
  std::string settings = join_path(folder_, "/config/svrconfig.ini");
  if (!file_exists(settings)) {
    log_error("kvdrive: %s is missing; the cloud-disk server does not start", settings.c_str());
    return false;
  }
  make_dirs(join_path(folder_, "/config"));
  config_ = std::make_unique<Tsvr_config>(settings, folder_);
  // Storage folders.
  folders_ = read_storage_folders(folder_, disk_ini_);
  // The sign-in check.
  access_ = access ? std::move(access) : std::make_unique<Tdrive_dbaccess>(*config_);
  // Disk port.
  if (options.bind_pump) start_pump();
  // Kernel link; the tick keeps it and closes quiet transfers.
  connect_core_ = options.connect_core;
  if (connect_core_) connect_core();
  // Without a link and without a port the tick would have nothing to maintain, so it is not armed.
  if (connect_core_ || options.bind_pump) arm(kLinkPeriodMs);
  return true;
}

void Tsvr_main::start_pump() {
  tag_satellite_port port_cfg;
  port_cfg.who = "kvdrive";
  port_cfg.what = "the disk port";
  port_cfg.ip = profile_get_string(disk_ini_, "base", "ipaddr", "");
  port_cfg.base = profile_get_int(disk_ini_, "edisk", "diskport", 6888);
  port_cfg.run_ini = disk_ini_;
  port_cfg.run_section = "edisk";
  port_cfg.run_key = "diskport_run";
  port_cfg.packet_mode = 1;
  port_cfg.recv = &Tsvr_main::on_iocp_recv;
  port_cfg.close = &Tsvr_main::on_iocp_close;
  // Handed back to the static callbacks, which turn it into the object again; the object must
  // therefore outlive the pump, which is why the destructor calls stop.
  port_cfg.context = this;
  port_cfg.serving = &serving_;
  port_cfg.per_address = config_ ? config_->maxperaddress : port_cfg.per_address;
  start_satellite_pump(pump_, engine_, folder_, port_cfg, disk_port_);
}

// Takes the parts down against the flow of work: first the tick, then the intake of packets, then
// the pump whose handlers use the transfers and access_, and only afterwards those objects
// themselves. Releasing access_ or config_ earlier would pull them from under a running handler or
// tick.
void Tsvr_main::stop() {
  disarm();
  serving_ = false;
  stop_satellite_pump(pump_, engine_);
  transfers_.clear();  // connections open at the stop get no close event
  end_core_link(link_, link_lock_);
  registered_ = false;
  access_.reset();
  if (config_) {
    config_->write_back();
    config_.reset();
  }
}

void Tsvr_main::tick() {
  const uint64_t now = get_tick_count64();
  if (serving_) {
    count_address_refusals(engine_, drops_, address_refusals_seen_);
    close_quiet_transfers(now, pump_idle_ms());
  }
  // The counters are looked at once per kDropReportMs, and a line is logged only if they changed
  // since the last summary.
  if (now - drops_reported_at_ >= kDropReportMs) {
    drops_reported_at_ = now;
    std::string drops = drops_.summary_if_changed();
    if (!drops.empty()) log_info("kvdrive: packets dropped since the start: %s", drops.c_str());
  }
  // connect_core and send_register use the link from other calls, so it is opened, kept and used
  // under this one lock.
  std::lock_guard<std::mutex> guard(link_lock_);
  if (config_ && connect_core_)
    keep_core_link(link_, registered_, &Tsvr_main::on_core_event, this, join_path(folder_, "/config/svrconfig.ini"),
                   config_.get());
}

void Tsvr_main::drop(tag_iocp_node* node, const char* reason) {
  drops_.drop(
      node ? packet_command(node->buffer) : 0, reason,
      node ? std::string_view(node->peer_ip, strnlen(node->peer_ip, sizeof node->peer_ip)) : std::string_view());
}

// Every reply of the handlers goes through here to the pump.
int Tsvr_main::send(tag_iocp_node* node, const void* data, uint32_t length) {
  return pump_send(engine_, node, data, length);
}

int Tsvr_main::on_iocp_recv(tag_iocp_node* node, int first, void* context) {
  auto* self = static_cast<Tsvr_main*>(context);
  // Once stop has cleared serving_, packets that still arrive are ignored before they can reach a
  // handler.
  if (!self || !node || !self->serving_) return 0;
  // It serves transfers only, and has no database of its own: its status is always live.
  route_pump_packet(
      self->engine_, node, kLargestCommand, Tsvr_config::kCodeOther, [&] { self->on_transfer_recv(node, first); },
      [] { return true; }, [&](uint32_t) { self->drop(node, kDropUnknownCommand); });
  return 0;
}

void Tsvr_main::on_transfer_recv(tag_iocp_node* node, int first) {
  // The connection's owner slot holds the transfer's address, or 0 when it has none. A first
  // packet must find it empty and a later one must find it filled; the two other combinations are
  // dropped as out of state.
  auto* t = reinterpret_cast<tag_drive_transfer*>(kvpump::load_owner(node));
  if (first == 1 && !t) {
    t = transfers_.make(node, kvpump::load_generation(node), get_tick_count64());
    kvpump::store_owner(node, reinterpret_cast<uintptr_t>(t));
    kvpump::store_state(node, 2);
  } else if (first != 0 || !t) {
    return drop(node, kDropState);  // a transfer packet of a connection that opened none
  }
  t->last_ms = get_tick_count64();
  // Keeps close_quiet_transfers away while the handler works, however long that takes.
  t->busy = true;
  if (handle_transfer(*t, node)) {
    // The transfer is over: freed here and closed at once.
    kvpump::store_owner(node, 0);
    // The owner slot was emptied first, so the close event that follows finds 0 and does not free
    // the same record a second time.
    transfers_.free(t);
    pump_close(engine_, node);
    return;
  }
  // A request that took long (a quota summed over a large folder) counts from its end.
  t->last_ms = get_tick_count64();
  // Cleared only after last_ms is renewed. The other way round, a tick in between could see an
  // idle transfer with an old time and close it right after a long request.
  t->busy = false;
}

size_t Tsvr_main::close_quiet_transfers(uint64_t now_ms, uint32_t idle_ms) {
  // Collected first and closed after the walk, because a close event frees records from the very
  // set being walked.
  std::vector<std::pair<tag_iocp_node*, uint32_t>> quiet;
  transfers_.for_each([&](tag_drive_transfer& t) {
    const uint64_t last = t.last_ms.load();
    // Another thread may stamp last_ms after the tick read its clock. With now 1000 and last 1005
    // the unsigned difference would wrap to a huge idle time, so the order is compared before
    // subtracting.
    if (!t.busy.load() && now_ms > last && now_ms - last >= idle_ms) quiet.emplace_back(t.node, t.generation);
  });
  // Closed by generation: a record that serves another connection by now is left alone. The
  // close event frees the transfer and what it holds (an upload's temporary file goes with it).
  for (const auto& [node, generation] : quiet) {
    debug_printf("kvdrive: a transfer connection asked for nothing in %u ms; closing", idle_ms);
    pump_close(engine_, node, generation);
  }
  return quiet.size();
}

int Tsvr_main::on_iocp_close(tag_iocp_node* node, int, void* context) {
  auto* self = static_cast<Tsvr_main*>(context);
  if (!node || !self) return 0;
  // This is 0 when on_transfer_recv already ended the transfer; a record is still present when the
  // peer left or the connection was closed as quiet.
  auto* t = reinterpret_cast<tag_drive_transfer*>(kvpump::load_owner(node));
  kvpump::store_owner(node, 0);
  self->transfers_.free(t);  // an upload broken off leaves no file: the writer drops its temporary file
  return 0;
}

namespace {

using M = Tsvr_main;

// Every transfer command of the disk port with its handler, who may send it and what it does.
const std::vector<tag_drive_row> kRows = {
    {kCmdTransferOpen, &M::on_read_request,
     "a user signed in from the address; a user or department disk with the session token of its user or a member",
     "open a file of a disk for reading"},
    {kCmdTransferPiece, &M::on_piece_request, "the connection that opened a file for reading", "one piece read"},
    {kCmdTransferWrite, &M::on_write_request,
     "the user of the session token, from its address, with the upload right on that disk", "open an upload"},
    {kCmdTransferUpload, &M::on_piece, "the connection that opened an upload", "one piece written"},
};

}  // namespace

const std::vector<tag_drive_row>& drive_rows() { return kRows; }

bool Tsvr_main::handle_transfer(tag_drive_transfer& t, tag_iocp_node* node) {
  // Built at the first packet and kept; kRows is constant, so the index never goes stale.
  static const Tcommand_index<tag_drive_row> index(kRows);
  const tag_drive_row* row = index.find(packet_command(node->buffer));
  if (!row) {
    drop(node, kDropUnknownCommand);
    return false;  // the transfer goes on
  }
  // The handler's result travels back to on_transfer_recv: true frees the record and closes the
  // connection, false waits for the next packet.
  return (this->*(row->handler))(t, node);
}

namespace {

// The storage path of a request, or empty when its name would leave the area.
std::string storage_path(const tag_storage_folders& folders, uint16_t kind, uint32_t owner, const std::string& name) {
  std::string relative;
  if (!area_relative_path(name, relative)) return std::string();
  std::string area = area_folder(folders, kind, owner);
  if (area.empty()) return std::string();
  // For user 7 and the name "docs/a.txt" this is the user folder followed by "/7/docs/a.txt".
  return area + "/" + relative;
}

}  // namespace

// Opens a file and leaves it in t.reader, from which on_piece_request serves. A malformed request,
// a refused user, a bad name and a missing file all get the same reply, so the client cannot tell
// them apart. Access is decided before the path is built or opened.
bool Tsvr_main::on_read_request(tag_drive_transfer& t, tag_iocp_node* node) {
  tag_transfer_open request;
  bool ok = read_transfer_open(node->buffer, static_cast<uint32_t>(node->length), request) && !request.name.empty();
  const uint16_t kind = request.kind;
  t.kind = kind;
  std::string peer = fixed_text(node->peer_ip, sizeof node->peer_ip);
  std::string path;
  if (ok && (kind == kAreaShare || kind == kAreaUser || kind == kAreaDept) &&
      read_allowed(*access_, peer, request.token, kind, request.id)) {
    path = storage_path(folders_, kind, request.id, request.name);
  }
  if (!path.empty() && t.reader.open(path)) {
    send(node, transfer_size_reply64(kTransferStatusOk, t.reader.size()));
    return false;
  }
  send(node, transfer_size_reply(kTransferStatusNone));
  return true;  // nothing to read: the server closes
}

bool Tsvr_main::on_piece_request(tag_drive_transfer& t, tag_iocp_node* node) {
  Tbytes reply;
  Ttransfer_step step = t.serve_piece(node->buffer, static_cast<uint32_t>(node->length), kPieceMax, reply);
  // A refused request ends the connection without a reply, while the last piece is sent first and
  // then ends it.
  if (step == Ttransfer_step::refused) return true;
  send(node, reply);
  return step == Ttransfer_step::last;
}

// Checks an upload and opens its writer. Each refusal returns true and so closes the connection
// without a reply; the ready reply is the client's sign to start sending pieces. The costly step,
// summing the folder, comes after the access check, so that only a permitted user can cause it.
bool Tsvr_main::on_write_request(tag_drive_transfer& t, tag_iocp_node* node) {
  if (t.writer.is_open()) return true;  // one upload per connection
  tag_transfer_write request;
  if (!read_transfer_write(node->buffer, static_cast<uint32_t>(node->length), request)) return true;
  const uint16_t kind = request.kind;
  const uint32_t owner = request.id;
  const uint64_t size = request.size;
  t.kind = kind;
  if (kind != kAreaShare && kind != kAreaUser && kind != kAreaDept) return true;
  std::string peer = fixed_text(node->peer_ip, sizeof node->peer_ip);
  if (writer_of(*access_, peer, request.token, kind, owner) == 0) return true;
  std::string path = storage_path(folders_, kind, owner, request.name);
  if (path.empty()) return true;
  // The disk's quota holds what is stored (and being stored) plus this upload.
  uint64_t quota = 0;
  // Testing size against quota first keeps quota - size from wrapping below zero. With a quota of
  // 100 MiB and an upload of 30, up to 70 MiB may already be stored; one byte more refuses it.
  if (!quota_bytes(kind, owner, quota) || size > quota ||
      folder_bytes(area_folder(folders_, kind, owner)) > quota - size)
    return true;
  std::string folder = dir_name(path);
  if (!make_dirs(folder) || !t.writer.create(path, request.size)) return true;
  t.writing = true;
  send(node, transfer_ready_reply(kPieceMax));
  // No piece will follow for an empty file, so nothing else would ever finish it.
  if (request.size == 0) return finish_upload(t, node);
  return false;
}

bool Tsvr_main::on_piece(tag_drive_transfer& t, tag_iocp_node* node) {
  Tbytes reply;
  switch (t.take_piece(node->buffer, static_cast<uint32_t>(node->length), kPieceMax, reply)) {
    case Ttransfer_step::refused:
      return true;
    case Ttransfer_step::last:
      // The reply filled by take_piece is not sent here; finish_upload answers with the stored
      // name instead.
      return finish_upload(t, node);
    case Ttransfer_step::more:
      break;
  }
  send(node, reply);
  return false;
}

// Stores the finished upload and ends the transfer whatever the outcome. The clash is learned from
// commit itself rather than from a check beforehand. If "a.txt" and "a(1).txt" are taken, the
// third round stores "a(2).txt".
bool Tsvr_main::finish_upload(tag_drive_transfer& t, tag_iocp_node* node) {
  // A stored name is never replaced: a clash takes the next "(n)" name.
  std::string candidate = t.writer.final_path();
  bool stored = false;
  for (uint32_t i = 0; i < kMaxUniqueTries; ++i) {
    bool exists = false;
    if (t.writer.commit(candidate, false, exists)) {
      stored = true;
      break;
    }
    if (!exists) break;  // not a clash: the file cannot be stored
    candidate = next_unique_name(candidate);
  }
  if (!stored) {
    // Closes the connection with no reply, so the client knows of success only through the stored
    // reply.
    t.writer.abort();
    return true;
  }
  std::string name = base_name(candidate);
  // Carries the name actually used, without its folder, because it may differ from the one
  // requested.
  send(node, transfer_stored_reply(&name));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Kernel link

void Tsvr_main::get_core_address(std::string& address, int& port) {
  satellite_core_address(join_path(folder_, "/config/svrconfig.ini"), config_.get(), address, port);
}

void Tsvr_main::connect_core() {
  std::lock_guard<std::mutex> guard(link_lock_);
  // stop releases the configuration, so a call after it opens no new link.
  if (!config_) return;
  open_core_link(link_, &Tsvr_main::on_core_event, this, join_path(folder_, "/config/svrconfig.ini"), config_.get());
}

void Tsvr_main::send_register() {
  uint8_t p[kRegisterSize];
  write_register_packet(p, kCmdDriveAttach, kRegisterSize, 1);
  // On the link's thread, while stop may take the link away.
  std::lock_guard<std::mutex> guard(link_lock_);
  if (link_) link_->send_bytes(p, sizeof p);
}

// Static entry point for the link's events; send_register is passed along as the step that
// attaches this server to the kernel. It locks link_lock_, which is not recursive, so an event
// that registers must not be delivered from inside a call made under that lock, such as those in
// tick and connect_core.
void Tsvr_main::on_core_event(uint32_t event, const void* data, uint32_t length, void* context) {
  auto* self = static_cast<Tsvr_main*>(context);
  if (!self) return;
  satellite_core_event(event, data, length, kCmdDriveAttach, self->registered_, [self] { self->send_register(); });
}

}  // namespace kv::drive
