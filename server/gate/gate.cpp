/*
 * Runs the login server: it builds the settings, lists, database worker, transfer object, login
 * port and kernel link in that order, and takes them down again. A packet enters at
 * Tsvr_main::on_iocp_recv and goes either to the transfer object or to Tfun_worker::dispatch,
 * which picks the handler from kRows. A sign-in passes on_login, where the throttle lets it run at
 * once, delays it or refuses it; run_login then checks it, marks the connection, counts the result
 * and replies. A delayed check may outlive its connection, so the node travels with its
 * generation. Kernel events come in through on_core_event, and reload packets among them refresh
 * settings and lists while sign-ins go on.
 */
#include "server/gate/gate.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "framework/account_packets.h"
#include "framework/packet.h"
#include "framework/password.h"
#include "framework/satellite_packets.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/version.h"
#include "server/gate/extras.h"
#include "server/pump/pump_route.h"
#include "server/satellite/satellite.h"

namespace kv::gate {

// Paths below the program folder, in spite of the leading slash: make_data_folders joins each to
// folder_ when the server starts.
const char* const kGateFolders[9] = {"/config/",      "/log/",        "/data/",    "/webroot/files/", "/data/object/",
                                     "/data/photo/", "/data/ad/",    "/data/channel/", "/data/transfer/"};

// ---------------------------------------------------------------------------------------------
// Rules of the sign-in

bool is_account_expired(const std::string& text, int64_t unix_now) {
  // An empty date means the account does not expire. Text without digits gives 0 for each part and
  // so counts as expired.
  if (text.empty()) return false;
  int parts[3] = {0, 0, 0};
  size_t pos = 0;
  // A missing month or day stays 0. The pos test keeps substr within the text; after a trailing
  // dash, as in "2031-", pos equals the size and the piece is simply empty.
  for (int i = 0; i < 3 && pos <= text.size(); ++i) {
    size_t end = text.find('-', pos);
    std::string piece = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    parts[i] = std::atoi(piece.c_str());
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  time_t now = static_cast<time_t>(unix_now);
  struct tm t {};
  // The day is that of the server's own time zone, so an account expires at local midnight.
  localtime_r(&now, &t);
  // Both dates become one number that sorts by day: "2031-5-9" gives 20310509, with or without
  // leading zeros. A bare "2031" gives 20310000, which is below every day of that year, so it
  // expires on 1 January.
  long long date = parts[0] * 10000LL + parts[1] * 100LL + parts[2];
  long long today = (t.tm_year + 1900) * 10000LL + (t.tm_mon + 1) * 100LL + t.tm_mday;
  // The named day is already expired: the last day of use is the one before it.
  return date <= today;
}

// ---------------------------------------------------------------------------------------------

void Tlst_deptad::reload(Tfun_gatedb& db) {
  // The database is read into a list of its own without the lock, so sign-ins calling find wait
  // only for the swap. The old list is freed after the guard has let go, since fresh was declared
  // first.
  std::vector<tag_dept_ad> fresh;
  db.db_load_dept_ads(fresh);
  std::lock_guard<std::mutex> guard(lock_);
  ads_.swap(fresh);
}

// The first entry of the department wins, and its switch is the result. Without an entry the
// result is 0 and the output arguments keep what the caller put there, so the caller must
// initialise them.
uint8_t Tlst_deptad::find(uint32_t did, std::string& url, uint32_t& width, uint8_t& vscrl, uint32_t& refint) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const tag_dept_ad& ad : ads_) {
    if (ad.did != did) continue;
    // An entry without an address leaves the caller's url as it was, while width and the rest are
    // still taken over.
    if (!ad.url.empty()) url = ad.url;
    width = ad.width;
    vscrl = ad.vscrl;
    refint = ad.refint;
    return ad.sw;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// Worker

Tfun_worker::Tfun_worker(Tsvr_main& main) : main_(main) {
  arm(kPingPeriodMs);
  // Avatar images.
  {
    // The order of the names fixes the order of the pointers in e, and so the signature each one
    // is cast to below. Change both together.
    static const char* const names[3] = {"initAvatar", "uninitAvatar", "makeAvatarImage"};
    void* e[3] = {};
    if (kvpic_.library.bind(library_path(main_.program_folder(), "kvpic"), names, e, 3)) {
      kvpic_.initAvatar = reinterpret_cast<int (*)()>(e[0]);
      kvpic_.uninitAvatar = reinterpret_cast<void (*)()>(e[1]);
      kvpic_.makeAvatarImage =
          reinterpret_cast<int (*)(const char16_t*, const char16_t*, int, int)>(e[2]);
      // avatar_on_ records that this call was made; the destructor calls uninitAvatar only then.
      kvpic_.initAvatar();
      avatar_on_ = true;
    }
  }
  // This needs the settings, which Tsvr_main::start loads before it makes the worker. It also has
  // to come before the department ads are loaded, as they are read over this connection.
  db_reconnect();
  deptads_.reload(db_);
  start_remote_desktop();
  std::string version;
  if (read_file_version(library_path(main_.program_folder(), "kvgate"), version)) {
    int major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) >= 1) {
      char text[32];
      std::snprintf(text, sizeof text, "%d.%d", major, minor);
      version_text_ = text;
    }
  }
}

Tfun_worker::~Tfun_worker() {
  // The timer goes first, so that no new tick starts on a database that is about to go.
  disarm();
  link.reset();  // the link thread (reloads) ends before anything it uses goes
  delays_.stop();
  // The library's own shutdown has to run while its code is still loaded; the pointers are cleared
  // before free so that none is left pointing into an unloaded library.
  if (remotehub_.DeleteKvdeskServer) remotehub_.DeleteKvdeskServer();
  remotehub_.CreateKvdeskServer = nullptr;
  remotehub_.DeleteKvdeskServer = nullptr;
  remotehub_.library.free();
  if (avatar_on_ && kvpic_.uninitAvatar) kvpic_.uninitAvatar();
  kvpic_.initAvatar = nullptr;
  kvpic_.uninitAvatar = nullptr;
  kvpic_.makeAvatarImage = nullptr;
  kvpic_.library.free();
  {
    std::lock_guard<std::mutex> guard(orgdata_lock_);
    orgdata_.reset();
  }
}

void Tfun_worker::start_remote_desktop() {
  std::string settings = main_.settings_path();
  int base = profile_get_int(settings, "base", "kvdeskport", 6900);
  // A kvdeskport of 0 or less turns the remote desktop off: no port is looked for and
  // remote_desktop_on_ is not set.
  if (base <= 0) return;
  std::string ip = main_.config() ? main_.config()->ipaddr : "";
  // Loopback, or an address this machine does not have, is replaced by an empty one before the
  // port search.
  if (ip == "127.0.0.1" || !is_local_address(ip)) ip.clear();
  int port = find_free_port(false, base, ip);
  profile_write_int(settings, "base", "kvdeskport_run", port);
  static const char* const names[2] = {"CreateKvdeskServer", "DeleteKvdeskServer"};
  void* e[2] = {};
  if (!remotehub_.library.bind(library_path(main_.program_folder(), "kvremotehub"), names, e, 2)) return;
  remotehub_.CreateKvdeskServer = reinterpret_cast<void* (*)(int)>(e[0]);
  remotehub_.DeleteKvdeskServer = reinterpret_cast<void (*)()>(e[1]);
  // Reported as running only when the library made a server (it makes none here).
  remote_desktop_on_ = port >= 1 && port < 65535 && remotehub_.CreateKvdeskServer(port) != nullptr;
}

void Tfun_worker::tick() {
  // The timer is off during the work and armed anew at the end, so the next period counts from the
  // end of a slow ping and not from its start.
  disarm();
  db_.ping_free();
  std::string drops = drops_.summary_if_changed();
  if (!drops.empty()) log_info("kvgate: packets dropped since the start: %s", drops.c_str());
  arm(kPingPeriodMs);
}

bool Tfun_worker::db_reconnect() {
  // Shared by all callers: several sign-ins may find the database dead at the same moment, and
  // each of them comes here from check_login.
  static std::mutex reconnect_lock;  // one rebuild at a time
  std::lock_guard<std::mutex> guard(reconnect_lock);
  Tsvr_config* c = main_.config();
  if (!c) return false;
  const tag_db_settings s = db_settings_of(*c);
  bool ok = db_.reconnect(s);
  if (ok) {
    // A new connection gets new organisation data. When the reconnect fails the old object stays
    // in place, and snapshots under way keep the one they hold through their shared pointer.
    auto fresh = std::make_shared<Tlst_orgdata>(main_.settings_path());
    std::lock_guard<std::mutex> g(orgdata_lock_);
    orgdata_ = fresh;
  }
  return ok;
}

std::shared_ptr<Tlst_orgdata> Tfun_worker::orgdata() const {
  // The lock covers only the copy of the pointer. The caller's copy keeps the object alive even if
  // db_reconnect replaces it meanwhile, so hold it in a local variable for as long as it is used.
  std::lock_guard<std::mutex> guard(orgdata_lock_);
  return orgdata_;
}

uint32_t Tfun_worker::data_version() const {
  auto o = orgdata();
  // There is no organisation data until a database connection has succeeded once; until then the
  // version comes from the settings file, or is 0.
  if (o) return o->data_version();
  int v = profile_get_int(main_.settings_path(), "dataversion", "basedata", 0);
  return static_cast<uint32_t>(v);
}

void Tfun_worker::mark_org_data_changed() {
  if (auto o = orgdata()) o->mark_changed();
}

std::shared_ptr<const std::vector<uint8_t>> Tfun_worker::build_snapshot(uint16_t kind, uint32_t id,
                                                                        std::string_view text) {
  // This local must live until the builder returns: ctx carries only a raw pointer, and
  // db_reconnect may swap the member at any time.
  auto o = orgdata();
  tag_snapshot_context ctx;
  ctx.db = &db_;
  // start goes on when zlib cannot be loaded, so the builder must cope with a null pointer here.
  ctx.zlib = main_.zlib().bound() ? &main_.zlib().api() : nullptr;
  ctx.orgdata = o.get();
  ctx.clubs = main_.clubs();
  ctx.registration_on = main_.config() && main_.config()->signup().regid_switch;
  if (main_.config()) ctx.limit = main_.config()->snapshot_limit();
  return kv::gate::build_shared_snapshot(ctx, kind, id, text);
}

std::string Tfun_worker::report_text() const {
  std::lock_guard<std::mutex> guard(report_lock_);
  return report_text_;
}

void Tfun_worker::on_report_answer(const std::string& text) {
  // An empty answer keeps the previous text in place for later sign-in replies.
  if (text.empty()) return;
  {
    std::lock_guard<std::mutex> guard(report_lock_);
    // Sign-in replies get at most 31 characters of the text, while the kernel below gets the whole
    // of it, as far as its 128-byte field holds it.
    report_text_ = text.substr(0, 31);
  }
  if (registered && link) {
    Tput_packet p(kCmdMonitorText, 144);
    p.put_u32(144);
    uint8_t field[128] = {};
    set_fixed_text(field, sizeof field, text);
    p.put_bytes(field, sizeof field);
    p.finish();
    link->send_bytes(p.data(), p.length());
  }
}

namespace {

using W = Tfun_worker;

// Every command of the login port with its handler, who may send it and what it does. The
// transfers (1500-1998) and the status request (11) are routed before these rows.
const std::vector<tag_gate_row> kRows = {
    {kCmdLogin, &W::on_sign_in, "any connection but a transfer's; the account's password proof is checked", "sign-in"},
    {kCmdRegisterInfo, &W::on_reg_departments, "any connection", "self-registration settings and departments"},
    {kCmdRegisterAccount, &W::on_register, "any connection; the address's attempts are throttled",
     "self-registration of an account"},
};

}  // namespace

const std::vector<tag_gate_row>& gate_rows() { return kRows; }

void Tfun_worker::dispatch(uint32_t command, tag_iocp_node* node) {
  // Built once, at the first packet, from the constant rows; a new command needs only a row in
  // kRows. A command without a row is counted as a drop and gets no reply.
  static const Tcommand_index<tag_gate_row> index(kRows);
  const tag_gate_row* row = index.find(command);
  if (!row) return drop(node, kDropUnknownCommand);
  (this->*(row->handler))(node);
}

void Tfun_worker::drop(tag_iocp_node* node, const char* reason) {
  // Works without a node too, with command 0 and no address. strnlen bounds the read of peer_ip to
  // its array should no terminating zero be there.
  drops_.drop(
      node ? packet_command(node->buffer) : 0, reason,
      node ? std::string_view(node->peer_ip, strnlen(node->peer_ip, sizeof node->peer_ip)) : std::string_view());
}

void Tfun_worker::on_sign_in(tag_iocp_node* node) { on_login(node); }

void Tfun_worker::on_reg_departments(tag_iocp_node* node) {
  // The transfer object is made after the worker and freed before it, so a handler must not take
  // it for granted.
  if (!main_.extras()) return drop(node, kDropState);
  main_.extras()->on_reg_departments(node);
}

void Tfun_worker::on_register(tag_iocp_node* node) {
  if (!main_.extras()) return drop(node, kDropState);
  main_.extras()->on_register(node);
}

void Tfun_worker::read_edisk_settings(bool& off, int& diskport) {
  std::string file = join_path(main_.program_folder(), "/config/edisksvr.ini");
  // Reading the settings also refreshes sharesize_, which login_grant uses afterwards. The file is
  // read again at each successful sign-in, so a change counts from the next one.
  sharesize_ = profile_get_int(file, "edisk", "sharesize", 5000);
  off = profile_get_int(file, "base", "disable", -1) == 1;
  // The port the cloud-disk server got (it moves past a taken base), else the configured base.
  int base = profile_get_int(file, "edisk", "diskport", 6888);
  diskport = off ? 0 : profile_get_int(file, "edisk", "diskport_run", base);
  // A port out of range falls back to 6888, not to the configured base: with the disk on, a
  // diskport_run of 70000 yields 6888. With the disk off the result is 0.
  if (diskport < 1 || diskport > 65535) diskport = off ? 0 : 6888;
}

namespace {
// The account's name in the sign-in throttle: its user id (none: the address alone counts).
std::string throttle_account(uint32_t uid) { return uid == 0 ? std::string() : std::to_string(uid); }
}  // namespace

bool Tfun_worker::on_login(tag_iocp_node* node) {
  // The request's fixed layout is 344 bytes; a shorter one is dropped unanswered.
  tag_login_request_fields fields;
  // The result is true only when the sign-in succeeded during this call. A delayed check returns
  // false here and sends its reply later from its own job.
  if (!node) return false;
  // A transfer connection is the transfer's to its close: a sign-in taking it over would leave the
  // transfer without its connection, never freed.
  const int32_t state = kvpump::load_state(node);
  if (state == kNodeTransfer || state == kNodeTransferDone) {
    drop(node, kDropState);
    return false;
  }
  // The length is tested for being negative before the cast, which would otherwise turn it into a
  // huge size and let the reader run past the buffer.
  if (node->length < 0 || !read_login_request(node->buffer, static_cast<size_t>(node->length), fields)) {
    drop(node, kDropShort);
    return false;
  }
  // Everything the check needs is copied out of the node, because a delayed check runs when the
  // buffer may already hold another packet or belong to another connection.
  tag_login_request request;
  request.account = std::move(fields.account);
  request.password = std::move(fields.digest);
  request.peer_ip = fixed_text(node->peer_ip, sizeof node->peer_ip);
  request.peer_port = node->peer_port;
  request.node = node;
  // Taken while the packet is being handled, so it names exactly the connection that asked. Later
  // sends, closes and state changes compare against it.
  request.generation = kvpump::load_generation(node);
  // A denied address skips the throttle and goes straight to run_login, where check_login answers
  // with the bare refusal.
  if (!main_.ipfilter().contains(request.peer_ip)) {
    // Repeated failures of the account from this address: the check waits its turn; the reply is
    // the same, only later. The job reaches the connection only through the engine's generation
    // check. When too many checks wait already (in all, or from this address), the attempt is not
    // taken, costs the account nothing, and its connection is closed unanswered.
    // The hold is the account's however the request spells it (the database finds an account
    // whatever the case of its letters or the spaces after it): it is keyed on the user id.
    const Tlst_login_throttle::Tadmit admitted =
        throttle_.admit(request.peer_ip, throttle_account(db_.db_get_uid_by_account(request.account)),
                        get_tick_count64(), [&](uint64_t due) {
                          // Set before the lambda below copies the request, so the job knows
                          // whether it has to release the connection. Only a new connection is
                          // marked held; one that is already signed in keeps its state while it
                          // waits.
                          request.held = state == kNodeStateNew;
                          if (request.held) kvpump::store_state(node, kNodeLoginHeld);
                          return delays_.post(due, request.peer_ip, [this, request] { run_login(request); });
                        });
    if (admitted == Tlst_login_throttle::Tadmit::refused) {
      drop(node, kDropHeldBackFull);  // in the periodic summary of drops
      main_.close_node(node);
    }
    // The check is waiting or was refused; in both cases nothing more may be done with the request
    // here.
    if (admitted != Tlst_login_throttle::Tadmit::now) return false;
  }
  return run_login(request);
}

// Runs on an engine worker, or on the delay thread for a delayed check, and therefore reaches the
// connection only by node and generation.
bool Tfun_worker::run_login(const tag_login_request& request) {
  std::vector<uint8_t> reply;
  uint32_t uid = 0;
  uint32_t code = check_login(request, reply, uid);
  // The node may have closed and served another connection since the request came (a held-back
  // check): the engine marks it only while it is still the same connection.
  if (code == kLoginOk) {
    // This fails when the connection has gone in the meantime, and then it is not entered in the
    // user's list either.
    if (main_.set_node_owner(request.node, request.generation, uid, kNodeSignedIn))
      keep_signed_in(uid, request.node, request.generation);
  } else if (request.held) {
    main_.set_node_owner(request.node, request.generation, 0, kNodeStateNew);  // let go
  }
  // The address may open transfer connections for this user.
  if (code == kLoginOk && main_.extras()) main_.extras()->record_signin(request.peer_ip, uid);
  // The failure counts before the reply leaves: the next attempt already sees it.
  uint64_t now = get_tick_count64();
  // A wrong password counts against the address and the account, an unknown account against the
  // address alone. Database, expiry, range and deny-list refusals change no count, so an outage
  // does not hold users back.
  if (code == kLoginPassword) throttle_.failed(request.peer_ip, throttle_account(uid), now);
  if (code == kLoginNoAccount) throttle_.failed(request.peer_ip, "", now);
  if (code == kLoginOk) throttle_.succeeded(request.peer_ip, throttle_account(uid));
  main_.send_to_node(request.node, request.generation, reply.data(), static_cast<uint32_t>(reply.size()));
  Tsvr_config* c = main_.config();
  // A denied attempt is left out because check_login has already written its record, with the user
  // id it looked up itself.
  if (c && c->saveloginlog && code != kLoginDenied) {
    db_.db_write_login_record(uid, request.peer_ip, request.peer_port, static_cast<int>(code));
  }
  return code == kLoginOk;
}

void Tfun_worker::keep_signed_in(uint32_t uid, tag_iocp_node* node, uint32_t generation) {
  // A signed-in connection is kept however quiet it is and counts in no address's share: one
  // user's are bounded here, so that one account cannot fill the engine's budget.
  std::vector<std::pair<tag_iocp_node*, uint32_t>> past;
  {
    std::lock_guard<std::mutex> guard(signed_in_lock_);
    auto& kept = signed_in_[uid];
    // Closed connections are not removed when they close but here, at the user's next sign-in: a
    // changed generation means the node serves someone else, a changed state that it is no longer
    // signed in. Without this, dead entries would use up the user's share and push out live ones.
    std::erase_if(kept, [](const std::pair<tag_iocp_node*, uint32_t>& c) {
      return kvpump::load_generation(c.first) != c.second || kvpump::load_state(c.first) != kNodeSignedIn;
    });
    kept.emplace_back(node, generation);
    // New entries go to the back, so the front is the oldest. One connection over the limit closes
    // the earliest that is still open.
    while (kept.size() > kSignedInPerUser) {
      past.push_back(kept.front());
      kept.pop_front();
    }
  }
  // Closed only after signed_in_lock_ is released, so other sign-ins do not wait for the engine.
  // The generation keeps a node that was reused since from being closed by mistake.
  for (const auto& [old, old_generation] : past) {
    debug_printf("kvgate: uid %u signed in on more than %zu connections; the oldest is closed", uid, kSignedInPerUser);
    main_.close_node(old, old_generation);
  }
}

// Decides the outcome and builds the reply but touches neither connection nor throttle; that is
// left to run_login. When several reasons apply, a database failure comes first, then unknown
// account, expiry or range, and last the password.
uint32_t Tfun_worker::check_login(const tag_login_request& request, std::vector<uint8_t>& reply, uint32_t& uid) {
  Tsvr_config* c = main_.config();
  uid = 0;
  // Deny list.
  if (main_.ipfilter().contains(request.peer_ip)) {
    Tput_packet p(kCmdLogin, kLoginReplyBareSize);
    (void)write_login_reply(p, {.refused = true, .reason = kLoginDenied, .bare = true});
    p.finish();
    reply.assign(p.data(), p.data() + p.length());
    if (c && c->saveloginlog) {
      // uid stays 0 for a denied address, so the account is looked up here just for the record; a
      // name nobody has is not recorded.
      uint32_t known = db_.db_get_uid_by_account(request.account);
      if (known != 0) db_.db_write_login_record(known, request.peer_ip, request.peer_port, kLoginDenied);
    }
    return kLoginDenied;
  }
  // Database.
  bool alive = db_.db_is_alive();
  // One attempt to reconnect per sign-in. If it fails, no account is read and the reply says
  // kLoginDatabase.
  if (!alive) alive = db_reconnect();
  // Update address.
  std::string update_url = c ? c->update_url() : std::string();
  // Account, permission and password.
  bool found = false, matched = false, expired = false, range = false;
  tag_login_row row;
  std::string permission;
  uint32_t first_dept = 0;
  if (alive) {
    uint32_t perm_uid = 0;
    Tperm_result pr = db_.get_account_permission(request.account, perm_uid, permission);
    if (pr == Tperm_result::failed) {
      alive = false;  // a permission read that did not run is a database failure, not a pass
    } else if (pr == Tperm_result::found && (permission.size() != 24 || permission[0] == '1')) {
      // Not reached for a 24-character permission that starts with anything but '1': such a user
      // is answered as an unknown account.
      found = true;
      int r = db_.db_read_login_row(request.account, row);
      if (r < 0) {
        // A failed read is reported as a database failure, so the user is not told that the
        // password was wrong.
        alive = false;
      } else if (r == 1 && !row.password.empty() && !row.salt.empty() &&
                 kv::password_matches(request.password, row.salt, row.password)) {
        matched = true;
        uid = row.uid;
        first_dept = db_.db_get_first_dept(uid);
      } else if (r == 1) {
        // The password did not match, but the id is still handed out: run_login needs it to count
        // the failure against the account and to record it.
        uid = row.uid;
      }
    }
  }
  if (permission.size() > 127) permission.resize(127);
  // User-id range and expiry.
  uint32_t listsize = c && c->listsize > 0 ? static_cast<uint32_t>(c->listsize) : 1000000;
  // The highest id admitted is listsize - 1: with the default of 1000000, user 999999 gets in and
  // 1000000 does not. Expiry is tested only within the range, so the two refusals never meet.
  if (alive && matched && row.uid >= listsize) range = true;
  if (alive && matched && !range) expired = is_account_expired(row.expiretime, unix_time_now());

  std::string settings = main_.settings_path();
  Tput_packet p(kCmdLogin, 8192);
  tag_login_reply_fields f{.version = version_text_, .update_url = update_url};
  if (alive && matched && !range && !expired) {
    f.uid = uid;
    f.name = row.name;
    f.show = row.show;
    f.sex = row.sex;
    f.grant = login_grant(row, first_dept, permission);
    (void)write_login_reply(p, f);
    p.finish();
    reply.assign(p.data(), p.data() + p.length());
    return kLoginOk;
  }
  // Failure.
  uint32_t code = !alive ? kLoginDatabase : !found ? kLoginNoAccount : expired ? kLoginExpired
                                          : range  ? kLoginRange
                                                   : kLoginPassword;
  // An expired or out-of-range user had the right password and keeps the id, so the login record
  // names the account.
  if (!matched) uid = found ? uid : 0;
  f.refused = true;
  f.reason = code;
  (void)write_login_reply(p, f);
  p.finish();
  reply.assign(p.data(), p.data() + p.length());
  return code;
}

tag_login_grant Tfun_worker::login_grant(const tag_login_row& row, uint32_t first_dept, const std::string& permission) {
  Tsvr_config* c = main_.config();
  std::string settings = main_.settings_path();
  tag_login_grant g;
  int p2p = profile_get_int(settings, "base", "p2pport_run", 6800);
  // The settings may hold no usable port; a value such as 0 or 70000 is replaced by 6800 before it
  // is cut to 16 bits.
  if (p2p < 1 || p2p > 65535) p2p = 6800;
  g.p2p_port = static_cast<uint16_t>(p2p);
  const tag_file_settings files = c ? c->file_settings() : tag_file_settings{};
  g.max_size = static_cast<uint16_t>(files.maxsize);
  g.offline_max_size = static_cast<uint16_t>(files.offlinemaxsize);
  g.group_max_size = static_cast<uint16_t>(files.groupmaxsize);
  g.force_server = files.forcett ? 1 : 0;
  bool off = false;
  int diskport = 0;
  // Must come before disk_sizes[2] is filled, as this call is what loads sharesize_.
  read_edisk_settings(off, diskport);
  g.disk_sizes[0] = row.edisksize;
  // A user without a department has first_dept 0, gets size 0 here and, further down, no
  // department ad.
  g.disk_sizes[1] = first_dept ? db_.db_get_dept_disk_size(first_dept) : 0;
  g.disk_sizes[2] = static_cast<uint32_t>(sharesize_.load());
  g.permission = permission;
  g.company = c ? c->company_name() : std::string();
  g.report = report_text();
  g.no_file_server = off ? 1 : 0;
  if (!off) g.file_port = static_cast<uint16_t>(diskport);  // with clear 0 and an empty address
  // The remote-desktop port, 0 while no remote-desktop server runs.
  g.desk_port = static_cast<uint16_t>(remote_desktop_on_ ? profile_get_int(settings, "base", "kvdeskport", 6900) : 0);
  g.no_long_message = c && c->disablelwmsg ? 1 : 0;
  g.no_club = c && c->disableclub ? 1 : 0;
  g.no_emoji = c && c->disableemoji ? 1 : 0;
  g.data_version = data_version();
  int kport = profile_get_int(settings, "base", "kernelport_run", 6866);
  if (kport < 1 || kport > 65535) kport = 6866;
  g.kernel_port = static_cast<uint16_t>(kport);
  // Zeroed because find leaves them alone when the department has no ad, and they go into the
  // reply either way.
  uint32_t width = 0, refint = 0;
  uint8_t vscrl = 0;
  g.ad_on = first_dept ? deptads_.find(first_dept, g.ad_url, width, vscrl, refint) : 0;
  g.ad_width = static_cast<uint16_t>(width);
  g.ad_option = vscrl;
  g.ad_refresh = refint;
  g.web_port = static_cast<uint16_t>(profile_get_int(settings, "base", "webport_run", 6866));
  return g;
}

// Runs on the kernel link's thread while sign-ins use the same settings. Each sub type reloads
// only its own part; an unknown one, or a packet too short to hold one, changes nothing.
void Tfun_worker::on_reload(const uint8_t* packet, uint32_t length) {
  Tsvr_config* c = main_.config();
  uint16_t sub = 0;
  if (!c || !read_reload_sub_type(packet, length, sub)) return;
  switch (sub) {
    case 1:
      c->read_update_url();
      c->read_company();
      c->read_logo_checksum();
      break;
    case 2:
      c->read_channel_digest();
      break;
    case 3:
      c->read_filesetting();
      break;
    case 4:
      c->read_signup();
      break;
    case 5:
      c->read_focus();
      break;
    case 10:
      // The only case that queries the database; it replaces the list find searches, so the next
      // sign-in already gets the new ads.
      deptads_.reload(db_);
      break;
    case 11:
      c->read_config();
      break;
    case 12:
    case 16:
    case 17:
      // Nothing is read here; the organisation data is only marked as changed, and without a
      // database connection so far there is nothing to mark.
      mark_org_data_changed();
      break;
    case 14:
      // Both on_login and check_login ask this list at each attempt, so the new one counts from
      // the next sign-in. Connections already signed in are not closed by it.
      main_.ipfilter().load(join_path(main_.program_folder(), "/config/ipfilter.dat"));
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Main object

Tsvr_main::Tsvr_main() = default;
// stop also runs here after an earlier stop, or after a start that gave up, so the objects it
// frees are tested for null.
Tsvr_main::~Tsvr_main() { stop(); }

std::string Tsvr_main::settings_path() const { return join_path(folder_, "/config/svrconfig.ini"); }

void Tsvr_main::make_data_folders() {
  for (const char* rel : kGateFolders) {
    std::string path = join_path(folder_, rel);
    // A folder that cannot be made is only logged; the start goes on without it.
    if (!make_dirs(path)) log_error("kvgate: folder %s cannot be created", path.c_str());
  }
}

bool Tsvr_main::start(const std::string& program_folder, const tag_gate_options& options) {
  // Set before anything else, since settings_path and the paths of all folders and lists are built
  // from it.
  folder_ = program_folder;
  // Folders.
  make_data_folders();
  // Settings: without them there is no port, link or database to build.
  std::string settings = settings_path();
  if (!file_exists(settings)) {
    log_error("kvgate: %s is missing; the login server does not start", settings.c_str());
    return false;
  }
  config_ = std::make_unique<Tsvr_config>(settings, folder_);
  // Deny list, file filter list, club table.
  ipfilter_.load(join_path(folder_, "/config/ipfilter.dat"));
  filefilter_ = std::make_unique<Tlst_filefilter>(folder_);
  filefilter_->load();
  clubs_ = std::make_unique<Tlst_clubtable>();
  // zlib.
  if (!zlib_.bind(folder_)) log_error("zlib1.dll Load Error!");
  // Worker with the database.
  worker_ = std::make_unique<Tfun_worker>(*this);
  // Worker and transfer object have to exist before the port opens, because packets may arrive on
  // engine threads as soon as it does.
  extras_ = std::make_unique<Tgate_extras>(*this);
  // Login port.
  if (options.bind_pump) start_pump();
  // Kernel link, its tick (which also closes quiet transfer connections).
  linked_ = options.connect_core;
  if (options.connect_core) connect_core();
  // The tick serves both the link and the port, so either of them is reason enough to arm it.
  if (options.connect_core || options.bind_pump) arm(kLinkPeriodMs);
  extras_->start_reports();
  return true;
}

void Tsvr_main::start_pump() {
  tag_satellite_port port_cfg;
  port_cfg.who = "kvgate";
  port_cfg.what = "the login port";
  port_cfg.ip = config_->ipaddr;
  port_cfg.base = config_->port;
  port_cfg.run_ini = settings_path();
  port_cfg.run_section = "base";
  port_cfg.run_key = "port_run";
  port_cfg.packet_mode = 1;
  port_cfg.recv = &Tsvr_main::on_iocp_recv;
  port_cfg.close = &Tsvr_main::on_iocp_close;
  // Comes back as the context argument of the static callbacks, which is how they find this
  // object.
  port_cfg.context = this;
  // Passed by address: on_iocp_recv ignores packets and tick leaves the engine alone while this
  // flag is false.
  port_cfg.serving = &serving_;
  port_cfg.per_address = config_->maxperaddress;
  start_satellite_pump(pump_, engine_, folder_, port_cfg, login_port_);
}

void Tsvr_main::stop() {
  // Tick, held-back sign-in checks and engine: no procedure or job runs while the objects
  // below are freed.
  disarm();
  if (worker_) worker_->delays().stop();
  // Cleared before the engine stops, so packets still arriving during the shutdown are ignored by
  // on_iocp_recv.
  serving_ = false;
  stop_satellite_pump(pump_, engine_);
  extras_.reset();  // its transfers and report threads use the worker
  // Worker (the link first) before zlib: a reload or snapshot may still use it.
  if (worker_) end_core_link(worker_->link, link_lock_);
  worker_.reset();
  // zlib.
  zlib_.free();
  // Settings.
  if (config_) {
    // Comes after the worker has gone, because the worker, its reloads and its sign-in checks use
    // the settings up to their end.
    config_->write_back();
    config_.reset();
  }
  // Lists.
  if (filefilter_) {
    filefilter_->clear();
    filefilter_.reset();
  }
  clubs_.reset();
}

void Tsvr_main::tick() {
  {
    // Guards the link pointer against send_register, which reads it on the link's own thread. The
    // block ends before the transfer sweep, which does not need the lock.
    std::lock_guard<std::mutex> guard(link_lock_);
    if (worker_ && linked_)
      keep_core_link(worker_->link, worker_->registered, &Tsvr_main::on_core_event, this, settings_path(),
                     config_.get());
  }
  if (extras_ && serving_) extras_->close_quiet_transfers(get_tick_count64(), pump_idle_ms());
  if (serving_ && worker_) count_address_refusals(engine_, worker_->drops(), address_refusals_seen_);
}

int Tsvr_main::on_iocp_recv(tag_iocp_node* node, int first, void* context) {
  auto* self = static_cast<Tsvr_main*>(context);
  if (!self || !node || !self->serving_) return 0;
  // The routing gets three callbacks: one for transfer packets, one that tells whether the
  // database answers, and one for the remaining commands, which go to the worker's rows.
  route_pump_packet(
      self->engine_, node, kCmdLargest, self->config_ ? self->config_->charset_code : Tsvr_config::kCodeOther,
      [&] {
        if (self->extras_) self->extras_->on_transfer_recv(node, first);  // list and file transfers
      },
      [&] { return self->worker_ && self->worker_->db().db_is_alive(); },
      [&](uint32_t command) {
        if (self->worker_) self->worker_->dispatch(command, node);
      });
  return 0;
}

int Tsvr_main::on_iocp_close(tag_iocp_node* node, int, void* context) {
  auto* self = static_cast<Tsvr_main*>(context);
  // Only the transfer object hears of a close. The worker's list of signed-in connections and its
  // delayed checks find out by themselves, from the generation.
  if (self && self->extras_) self->extras_->on_close(node);
  return 0;
}

int Tsvr_main::send_to_node(tag_iocp_node* node, const void* data, uint32_t length) {
  return pump_send(engine_, node, data, length);
}

int Tsvr_main::send_to_node(tag_iocp_node* node, uint32_t generation, const void* data, uint32_t length) {
  // The form to use whenever time may have passed since the packet came, as after a delayed check;
  // the one without a generation suits only the handling of the packet itself.
  return pump_send(engine_, node, generation, data, length);
}

void Tsvr_main::close_node(tag_iocp_node* node) { pump_close(engine_, node); }

void Tsvr_main::close_node(tag_iocp_node* node, uint32_t generation) { pump_close(engine_, node, generation); }

bool Tsvr_main::set_node_owner(tag_iocp_node* node, uint32_t generation, uintptr_t owner, int32_t state) {
  return pump_set_owner(engine_, node, generation, owner, 0, state);
}

void Tsvr_main::get_core_address(std::string& address, int& port) {
  satellite_core_address(settings_path(), config_.get(), address, port);
}

void Tsvr_main::connect_core() {
  std::lock_guard<std::mutex> guard(link_lock_);
  if (!worker_) return;
  open_core_link(worker_->link, &Tsvr_main::on_core_event, this, settings_path(), config_.get());
}

void Tsvr_main::send_register() {
  // On the link's thread, while stop may take the link away.
  std::lock_guard<std::mutex> guard(link_lock_);
  // stop may already have ended the link; then there is nobody to register with.
  if (!worker_ || !worker_->link) return;
  uint8_t p[kRegisterSize];
  // The second status byte tells the kernel a remote-desktop server runs.
  write_register(p, kCmdGateAttach, kRegisterSize,
                 {.kind = 1, .status1 = 0, .status2 = static_cast<uint8_t>(worker_->remote_desktop_on() ? 1 : 0)});
  worker_->link->send_bytes(p, sizeof p);
}

void Tsvr_main::on_core_event(uint32_t event, const void* data, uint32_t length, void* context) {
  auto* self = static_cast<Tsvr_main*>(context);
  if (!self || !self->worker_) return;
  // The helper calls send_register when the attach packet is due and returns the command of a
  // received packet, so reloads can be picked out below.
  uint32_t command = satellite_core_event(event, data, length, kCmdGateAttach, self->worker_->registered,
                                          [self] { self->send_register(); });
  if (command == kCmdReload) self->worker_->on_reload(static_cast<const uint8_t*>(data), length);
  // The length is tested before packet_command reads the head. Only the kernel's answer to an
  // attach is counted, so registrations_ rises once for each one, including those after a
  // reconnect.
  bool answer = event == kTcpPacket && data && length >= kPacketHeadSize && packet_command(data) == kCmdGateAttach;
  if (answer) self->registrations_++;
}

}  // namespace kv::gate
