/*
 * Serves SDK requests: each one arrives on a pump port, passes an address list on its connection's
 * first packet, goes to the protocol object as text, and the reply returns through the same node.
 * User and department lookups run on a MySQL pool that can be replaced while statements are still
 * using it. A second connection, the link to the kernel, carries the registration and outgoing
 * packets one way and the reload of the address list the other. Start builds settings, list,
 * worker and protocol before the port opens, and stop takes them down in nearly the reverse order,
 * because callbacks and the worker hold plain pointers into this object.
 */
#include "server/link/link.h"

#include <mysql.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "framework/account_packets.h"
#include "framework/packet.h"
#include "framework/satellite_packets.h"
#include "framework/utils.h"
#include "platform/binder.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/version.h"
#include "server/pump/pump_route.h"
#include "server/satellite/satellite.h"

namespace kv::link {

namespace {
const char* const kLinkFolders[9] = {"/config/",      "/log/",        "/data/",         "/webroot/files/", "/data/object/",
                                     "/data/photo/", "/data/ad/",    "/data/channel/", "/data/transfer/"};
}

// ---------------------------------------------------------------------------------------------
// Address list

bool is_loopback_address(std::string_view address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

// The file is read before the lock is taken, then entries and rule change together, so a check
// never sees the new list with the old rule.
void Tlst_sdkip::load(const std::string& path, bool rule_open) {
  std::vector<std::string> fresh;
  for (std::string& line : read_address_list(path, kReadLimit)) {
    // An overlong line is dropped whole, since a shortened one would be a different address.
    if (line.size() <= kEntryChars) {
      fresh.push_back(std::move(line));
    } else {
      log_error("kvlink: an address line of %zu characters is left out", line.size());
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  entries_.swap(fresh);
  rule_open_ = rule_open;
}

bool Tlst_sdkip::allows(std::string_view address) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (rule_open_) return true;
  if (entries_.empty()) return is_loopback_address(address);
  for (const std::string& e : entries_) {
    if (e == address) return true;
  }
  return false;
}

std::vector<std::string> Tlst_sdkip::entries() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_;
}

// ---------------------------------------------------------------------------------------------
// Database worker

Tfun_worker::Tfun_worker(const Tsvr_config* config) : config_(config) {
  if (config_) {
    std::string prefix = config_->db_prefix;
    // The prefix is pasted into the statements without escaping, so only one that passes this
    // check is taken over.
    if (mysql_prefix_ok(prefix, 51)) {
      prefix_ = prefix;
    } else {
      log_error("kvlink: the table prefix is refused");
    }
  }
  // A failure here leaves the worker without a pool; lookups then fail until a later reconnect
  // succeeds.
  reconnect();
  arm(kPingPeriodMs);
}

Tfun_worker::~Tfun_worker() {
  disarm();
  std::lock_guard<std::mutex> guard(lock_);
  pool_.reset();
}

void Tfun_worker::tick() {
  disarm();
  // The pointer copy keeps the pool alive during the ping even if reconnect swaps it meanwhile,
  // and lock_ is not held while pinging.
  if (auto p = pool()) p->ping_free();
  arm(kPingPeriodMs);
}

// Returns a shared copy; callers keep it for the whole statement, which is what lets reconnect
// replace pool_ at any moment.
std::shared_ptr<Tfun_mysqlpool> Tfun_worker::pool() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pool_;
}

bool Tfun_worker::reconnect() {
  // Taken before lock_ and held across the connecting, while lock_ is held only for the swap, so
  // lookups don't wait for a slow database. Being static, it is shared by all workers.
  static std::mutex rebuild;  // one rebuild at a time
  std::lock_guard<std::mutex> one(rebuild);
  // Without a database name the current pool stays as it is.
  if (!config_ || config_->db_name[0] == '\0') return false;
  uint32_t size = config_->threads > 0 ? static_cast<uint32_t>(config_->threads) : 1;
  auto fresh = std::make_shared<Tfun_mysqlpool>(size, config_->db_host, config_->db_user, config_->db_pswd,
                                                config_->db_name, static_cast<uint32_t>(config_->db_port));
  bool ok = fresh->connect_all(config_->db_charset[0] ? config_->db_charset : nullptr);
  if (!ok) log_error("kvlink: the database does not answer");
  // The old pool lives on in the hands of statements still running on it.
  std::lock_guard<std::mutex> guard(lock_);
  // A failed rebuild also discards the previous pool, so lookups report failure from here on.
  pool_ = ok ? fresh : nullptr;
  return ok;
}

bool Tfun_worker::alive() {
  auto p = pool();
  if (!p) return false;
  // Declared after p, so the connection goes back before this hold on the pool ends.
  Tmysql_lease lease(p.get());
  return lease && mysql_ping(lease.get()) == 0;
}

namespace {

// Runs a select and appends its rows. The text is built only once a connection is leased, because
// escaping needs that connection's handle.
bool rows_of(Tfun_mysqlpool* pool, const std::function<std::string(MYSQL*)>& build,
             std::vector<std::vector<std::string>>& rows) {
  Tmysql_lease lease(pool);
  if (!lease) return false;
  std::string sql = build(lease.get());
  if (mysql_real_query(lease.get(), sql.data(), sql.size()) != 0) {
    log_error("kvlink: statement failed: %s", mysql_error(lease.get()));
    return false;
  }
  MYSQL_RES* res = mysql_store_result(lease.get());
  // Null also comes back for a statement that yields no result set, so only selects fit here.
  if (!res) return false;
  unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    std::vector<std::string> r;
    // SQL NULL becomes empty text, so callers can't tell the two apart.
    for (unsigned i = 0; i < n; ++i) r.push_back(row[i] ? row[i] : "");
    rows.push_back(std::move(r));
  }
  mysql_free_result(res);
  return true;
}

}  // namespace

bool Tfun_worker::user_name(uint32_t uid, std::string& name) {
  auto p = pool();
  if (!p) return false;
  std::vector<std::vector<std::string>> rows;
  if (!rows_of(
          p.get(),
          [&](MYSQL*) { return "select name from `" + prefix_ + "imuser` where uid='" + std::to_string(uid) + "';"; },
          rows))
    return false;
  // Exactly one row is required; name is left untouched on every failure.
  if (rows.size() != 1 || rows[0].empty()) return false;
  name = rows[0][0];
  return true;
}

// 0 stands for no pool, a failed statement and no match alike. Both names come from outside and
// are escaped; if several users match, the first row returned counts.
uint32_t Tfun_worker::uid_by_names(const std::string& dept, const std::string& user) {
  auto p = pool();
  if (!p) return 0;
  std::vector<std::vector<std::string>> rows;
  if (!rows_of(
          p.get(),
          [&](MYSQL* h) {
            return "select u.uid from `" + prefix_ + "imuser` as u, `" + prefix_ + "imdept` as d, `" + prefix_ +
                   "imdeptuser` as ud where u.name = '" + mysql_escape(h, user) + "' and d.name = '" +
                   mysql_escape(h, dept) + "' and d.did = ud.did and u.uid = ud.uid;";
          },
          rows))
    return 0;
  if (rows.empty() || rows[0].empty()) return 0;
  return static_cast<uint32_t>(std::strtoul(rows[0][0].c_str(), nullptr, 10));
}

// ---------------------------------------------------------------------------------------------
// Main object

Tsvr_main::Tsvr_main() = default;
// Stop may already have run; config_ is empty by then, so the settings aren't written back twice.
Tsvr_main::~Tsvr_main() { stop(); }

std::string Tsvr_main::settings_path() const { return join_path(folder_, "/config/svrconfig.ini"); }

void Tsvr_main::make_data_folders() {
  for (const char* rel : kLinkFolders) {
    std::string path = join_path(folder_, rel);
    if (!make_dirs(path)) log_error("kvlink: folder %s cannot be created", path.c_str());
  }
}

void Tsvr_main::reload_address_list() {
  // Only the value 1 opens the rule; a missing key reads as -1 and leaves the list in force.
  bool open = profile_get_int(settings_path(), "config", "sdkiprule", -1) == 1;
  sdkip_.load(join_path(folder_, "/config/sdkiplist.dat"), open);
}

bool Tsvr_main::start(const std::string& program_folder, const tag_link_options& options) {
  folder_ = program_folder;
  // 1. Folders, 2. settings.
  make_data_folders();
  std::string settings = settings_path();
  // Checked before anything else is built, so a failed start leaves only the folders behind.
  if (!file_exists(settings)) {
    log_error("kvlink: %s is missing; the SDK server does not start", settings.c_str());
    return false;
  }
  config_ = std::make_unique<Tsvr_config>(settings, folder_);
  // 3. Address list.
  reload_address_list();
  // 4. zlib.
  if (!zlib_.bind(folder_)) log_error("zlib1.dll Load Error!");
  // 5. Worker.
  worker_ = std::make_unique<Tfun_worker>(config_.get());
  // Must exist before the port opens: the receive callback ignores packets while protocol_ is
  // null.
  protocol_ = std::make_unique<Tsdk_protocol>(*this);
  // 6. SDK port.
  if (options.bind_pump) start_pump();
  // 7. Link, 8. tick.
  if (options.connect_core) {
    connect_core();
    // Without the kernel link the timer isn't armed, so the drop reports in tick don't run either.
    arm(kLinkPeriodMs);
  }
  return true;
}

void Tsvr_main::start_pump() {
  int base = profile_get_int(settings_path(), "base", "sdkport", 6680);
  // A port below 1 switches the SDK port off; start still succeeds.
  if (base < 1) return;
  tag_satellite_port port_cfg;
  port_cfg.who = "kvlink";
  port_cfg.what = "the SDK port";
  port_cfg.ip = config_->ipaddr;
  port_cfg.base = base;
  port_cfg.run_ini = settings_path();
  port_cfg.run_section = "base";
  port_cfg.run_key = "sdkport_run";
  port_cfg.packet_mode = 0;
  port_cfg.recv = &Tsvr_main::on_iocp_recv;
  port_cfg.close = &Tsvr_main::on_iocp_close;
  port_cfg.context = this;
  port_cfg.serving = &serving_;
  port_cfg.per_address = config_->maxperaddress;
  // The flag travels in the registration as status1, which is why the pump starts before the link
  // is opened.
  if (start_satellite_pump(pump_, engine_, folder_, port_cfg, sdk_port_)) sdk_port_flag_ = 1;
}

// Order matters: serving_ turns requests away first, the pump stops before the protocol its
// callback uses is destroyed, and the worker goes before the settings it points to.
void Tsvr_main::stop() {
  disarm();
  serving_ = false;
  stop_satellite_pump(pump_, engine_);
  end_core_link(link_, link_lock_);
  registered_ = false;
  protocol_.reset();
  zlib_.free();
  worker_.reset();
  if (config_) {
    config_->write_back();
    config_.reset();
  }
}

void Tsvr_main::tick() {
  const uint64_t now = get_tick_count64();
  if (protocol_ && serving_) count_address_refusals(engine_, protocol_->drops(), address_refusals_seen_);
  // The time is stored even when the summary is unchanged, so the summary is looked at no more
  // than once per kDropReportMs.
  if (protocol_ && now - drops_reported_at_ >= kDropReportMs) {
    drops_reported_at_ = now;
    std::string drops = protocol_->drops().summary_if_changed();
    if (!drops.empty()) log_info("kvlink: requests dropped since the start: %s", drops.c_str());
  }
  std::lock_guard<std::mutex> guard(link_lock_);
  if (config_) keep_core_link(link_, registered_, &Tsvr_main::on_core_event, this, settings_path(), config_.get());
}

void Tsvr_main::sdk_reply(tag_iocp_node* node, std::string_view text) {
  if (!node || !engine_) return;
  const std::string reply = format_sdk_reply(text);
  pump_send(engine_, node, reply.data(), static_cast<uint32_t>(reply.size()));
}

int Tsvr_main::on_iocp_recv(tag_iocp_node* node, int first, void* context) {
  auto* self = static_cast<Tsvr_main*>(context);
  if (!self || !node || !self->serving_ || !self->protocol_) return 0;
  // The address is checked on the first packet only, so a reloaded list affects new connections,
  // not those already admitted.
  if (first == 1) {
    std::string peer = fixed_text(node->peer_ip, sizeof node->peer_ip);
    if (!self->sdkip_.allows(peer)) {
      char text[128];
      std::snprintf(text, sizeof text, "Your IP ( %s ) isn't allowing.", peer.c_str());
      self->protocol_->drops().drop(0, kDropSdkAddress, peer);
      self->sdk_reply(node, text);
      // The verdict holds for the whole connection: it is closed after the refusal, so that no
      // later request on it is ever served.
      kvpump::store_state(node, kNodeStateQuiet);
      return 0;
    }
  }
  int length = node->length;
  if (length < 0) return 0;
  if (length > kPumpBufferSize) length = kPumpBufferSize;
  // A view into the node's buffer, not a copy, with its length clamped to the buffer size above.
  std::string_view request(reinterpret_cast<const char*>(node->buffer), static_cast<size_t>(length));
  std::optional<std::string> reply = self->protocol_->handle(request);
  if (reply) self->sdk_reply(node, *reply);
  return 0;
}

int Tsvr_main::on_iocp_close(tag_iocp_node*, int, void*) { return 0; }

// --- services

int Tsvr_main::send_to_kernel(const void* data, uint32_t length) {
  std::lock_guard<std::mutex> guard(link_lock_);
  if (!link_) return 0;
  return link_->send_bytes(data, length);
}

bool Tsvr_main::user_name(uint32_t uid, std::string& name) { return worker_ && worker_->user_name(uid, name); }

uint32_t Tsvr_main::uid_by_names(const std::string& dept, const std::string& user) {
  if (!worker_) return 0;
  // Pings before the lookup and rebuilds the pool if that fails. The result can be ignored, since
  // a lookup without a pool returns 0.
  if (!worker_->alive()) worker_->reconnect();
  return worker_->uid_by_names(dept, user);
}

std::string Tsvr_main::version_text() {
  std::string version;
  if (!read_file_version(library_path(folder_, "kvgate"), version)) return std::string();
  int a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(version.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) < 1) return std::string();
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", a, b, c, d);
  return text;
}

// Null when the library wasn't bound, which start logs but tolerates; the pointer is good only
// until stop frees it.
const ZlibApi* Tsvr_main::zlib() { return zlib_.bound() ? &zlib_.api() : nullptr; }

// --- kernel link

void Tsvr_main::get_core_address(std::string& address, int& port) {
  satellite_core_address(settings_path(), config_.get(), address, port);
}

void Tsvr_main::connect_core() {
  std::lock_guard<std::mutex> guard(link_lock_);
  if (!config_) return;
  open_core_link(link_, &Tsvr_main::on_core_event, this, settings_path(), config_.get());
}

void Tsvr_main::send_register() {
  uint8_t p[kRegisterSize];
  write_register(p, kCmdLinkAttach, kRegisterSize, {.kind = kLinkRegisterMagic, .status1 = sdk_port_flag_});
  // On the link's thread, while stop may take the link away.
  std::lock_guard<std::mutex> guard(link_lock_);
  if (link_) link_->send_bytes(p, sizeof p);
}

void Tsvr_main::on_core_event(uint32_t event, const void* data, uint32_t length, void* context) {
  auto* self = static_cast<Tsvr_main*>(context);
  if (!self) return;
  uint32_t command =
      satellite_core_event(event, data, length, kCmdLinkAttach, self->registered_, [self] { self->send_register(); });
  // The kernel forwards the reload of sub-type 18 (the SDK address list) alone.
  uint16_t what = 0;
  // The sub-type is read against the packet's length, and what is compared only if that read
  // succeeded.
  if (command == kCmdReload && read_reload_sub_type(static_cast<const uint8_t*>(data), length, what) && what == 18)
    self->reload_address_list();
}

}  // namespace kv::link
