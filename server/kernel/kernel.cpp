#include "server/kernel/kernel.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "framework/packet.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/kernel/clubcache.h"
#include "server/kernel/clubs.h"
#include "server/kernel/heldmessages.h"
#include "server/kernel/msgwriter.h"
#include "server/kernel/push.h"
#include "server/kernel/session.h"
#include "server/kernel/snapshot.h"
#include "server/kernel/udp_relay.h"
#include "server/kernel/worker.h"
#include "server/pump/pump_route.h"

namespace kv {

const char* const kKernelFolders[10] = {"/config/", "/log/",         "/data/",       "/data/",     "/webroot/files/",
                                        "/data/object/", "/data/photo/", "/data/ad/", "/data/channel/",
                                        "/data/transfer/"};

Tsvr_main::Tsvr_main() = default;
Tsvr_main::~Tsvr_main() { stop(); }

void Tsvr_main::make_data_folders() {
  for (const char* rel : kKernelFolders) {
    std::string path = join_path(folder_, rel);
    if (!make_dirs(path)) log_error("kernel: folder %s cannot be created", path.c_str());
  }
}

bool Tsvr_main::start(const std::string& program_folder, const tag_kernel_options& options) {
  folder_ = program_folder;
  // One kernel per installation: the held messages' journal is its own. A second one stops here,
  // before it binds, reads or writes anything.
  if (!folder_.empty()) {
    make_dirs(join_path(folder_, "/data/"));
    if (!journal_lock_.take(join_path(folder_, kHeldJournalLock))) {
      log_error("kernel: another kernel runs on the installation %s; this one does not start", folder_.c_str());
      return false;
    }
  }
  // kvweb
  if (options.bind_web && !bind_kvweb(web_, folder_)) log_error("kernel: %s not bound", web_.library.path().c_str());
  // Folders
  make_data_folders();
  // Settings (defaults when the file is missing: the kernel still opens its ports)
  std::string settings = join_path(folder_, "/config/svrconfig.ini");
  if (!file_exists(settings)) log_error("kernel: %s is missing; default settings are used", settings.c_str());
  config_ = std::make_unique<Tsvr_config>(settings, folder_);
  {
    std::string list = profile_get_string(settings, "base", "trustedip", "");
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
      size_t a = item.find_first_not_of(" \t;");
      size_t b = item.find_last_not_of(" \t;");
      if (a != std::string::npos) trusted_.push_back(item.substr(a, b - a + 1));
    }
  }
  // Filter lists
  filefilter_ = std::make_unique<Tlst_filefilter>(folder_);
  filefilter_->load();
  // Online-user table (the club cache and the photo-checksum map join here with their handlers)
  int listsize = config_->listsize > 0 ? config_->listsize : 1;
  userlist_ = std::make_unique<Tlst_userlist>(static_cast<uint32_t>(listsize), this);
  photocrc_ = std::make_unique<Tlst_photocrc>(join_path(folder_, "/data/photo/"));
  // zlib
  if (!zlib_.bind(folder_)) log_error("zlib1.dll Load Error!");
  // Worker and database
  worker_ = std::make_unique<Tfun_worker>(*this);
  // The club member cache over the worker's database, and the club and document hooks of the
  // message road (clubs.h).
  clubcache_ = std::make_unique<Tlst_clubcache>(&worker_->db(), userlist_.get());
  install_club_hooks(*this);
  // The mobile push queue (its own thread, the worker's download object), hooked to the message
  // road before the kernel port serves.
  push_ = std::make_unique<Tfun_pushqueue>(worker_->db(), worker_->download(),
                                           read_push_hosts(config_->settings_path()), config_->charset_code);
  if (push_->enabled()) {
    Tfun_pushqueue* queue = push_.get();
    hooks_.push_offline = [queue](uint32_t uid, uint32_t sender, std::string_view preview) {
      queue->enqueue(uid, sender, preview);
    };
  }
  // Kernel port
  start_iocp();
  // UDP port
  start_p2p_udp();
  return true;
}

void Tsvr_main::start_iocp() {
  if (!bind_kvpump(pump_, folder_)) {
    log_error("kernel: %s not bound; the kernel port stays closed", pump_.library.path().c_str());
    return;
  }
  std::string ip = config_->ipaddr;
  if (ip == "127.0.0.1" || !is_local_address(ip)) ip.clear();
  int port = find_free_port(false, config_->kernelport, ip);
  kernel_port_ = port;
  config_->kernelport_run = port;
  profile_write_int(config_->settings_path(), "base", "kernelport_run", port);
  if (!pump_.create_iocp_obj(&engine_) || !engine_) {
    log_error("kernel: create_iocp_obj failed");
    engine_ = nullptr;
    return;
  }
  serving_ = true;
  // The user-state lists are built on their own thread and handed to the connections waiting.
  state_lists_.start([this](tag_list_snapshot& out) { return compress_state_snapshot(*this, out); },
                     [this](const std::shared_ptr<const tag_list_snapshot>& list) { hand_built_list(*this, list); });
  engine_->set_address_limit(config_->maxperaddress);
  engine_->start(ip.c_str(), port, 1);
  engine_->set_fun_proc(&Tsvr_main::on_iocp_recv, &Tsvr_main::on_iocp_close, this);
  quiet_sweep_.arm(1000);
}

void Tsvr_main::Tgui_quiet_sweep::tick() {
  if (!main_.serving_) return;
  const uint64_t now = get_tick_count64();
  close_quiet_list_transfers(main_, now, pump_idle_ms());
  if (Tfun_worker* w = main_.worker()) count_address_refusals(main_.engine_, w->drops(), main_.address_refusals_seen_);
}

void Tsvr_main::start_p2p_udp() {
  std::string ip = config_->ipaddr;
  if (!is_local_address(ip)) ip.clear();
  int base = profile_get_int(config_->settings_path(), "base", "p2pport", 6800);
  int port = find_free_port(true, base, ip);
  p2p_port_ = port;
  config_->p2pport_run = port;
  profile_write_int(config_->settings_path(), "base", "p2pport_run", port);
  // The UDP receiver takes this port with the peer-to-peer relay; a port taken meanwhile moves
  // it up, and the key then names the port it got.
  p2p_ = std::make_unique<Tfun_p2p_relay>(*this, ip, port);
  if (!p2p_->start()) {
    log_error("kernel: the UDP port %d cannot be opened", port);
    return;
  }
  if (p2p_->bound_port() != port) {
    p2p_port_ = p2p_->bound_port();
    config_->p2pport_run = p2p_port_;
    profile_write_int(config_->settings_path(), "base", "p2pport_run", p2p_port_);
  }
}

void Tsvr_main::stop() {
  // Held-back attaches and the engine's callbacks end first: nothing below may be used by a
  // handler or a delayed check any more.
  if (worker_) worker_->attach_delays().stop();
  quiet_sweep_.disarm();
  serving_ = false;
  // The threads that reach sessions' connections end while the engine still holds the connection
  // records: the UDP receiver (with the peer-to-peer relay), then the message writer, which stores
  // what it has queued, and the held messages' last attempt, while the hooks that deliver them
  // are still set. Nothing calls a hook below while it is cleared. A handler still running until
  // the engine stops stores its message at once on its own thread (the writer has stopped), or,
  // with the database away, tells its online recipients and leaves the others' copy in the held
  // messages' journal for the next start: nothing taken is dropped.
  p2p_.reset();
  // The list builder sends to list connections: it ends while the engine still holds them.
  state_lists_.stop();
  if (worker_) worker_->writer().stop();
  if (worker_) worker_->held().stop();
  if (engine_) engine_->stop();
  list_transfers_.clear();  // list connections open at the stop get no close event
  // The push queue ends before the worker, whose download object and database it uses.
  hooks_.push_offline = nullptr;
  push_.reset();
  // The club hooks and cache end before the worker, whose database the cache reads.
  hooks_.club_members = nullptr;
  hooks_.store_document = nullptr;
  clubcache_.reset();
  // Worker (its acknowledgement batcher first writes what it holds, while the pool is open)
  worker_.reset();
  // kvweb
  free_kvweb(web_);
  // zlib
  zlib_.free();
  // Settings
  if (config_) {
    config_->write_back();
    config_.reset();
  }
  // Filter lists
  if (filefilter_) {
    filefilter_->clear();
    filefilter_.reset();
  }
  // Tables
  userlist_.reset();
  photocrc_.reset();
  // The installation is free for the next kernel once this one holds no journal any more.
  journal_lock_.release();
  // Engine object and kvpump
  if (engine_) {
    if (pump_.delete_iocp_obj) pump_.delete_iocp_obj(&engine_);
    engine_ = nullptr;
  }
  if (pump_.bound()) free_kvpump(pump_);
}

int Tsvr_main::on_iocp_recv(tag_iocp_node* node, int first, void* context) {
  auto* self = static_cast<Tsvr_main*>(context);
  if (!self || !node || !self->serving_) return 0;
  route_pump_packet(
      self->engine_, node, kCmdLargest, self->config_ ? self->config_->charset_code : Tsvr_config::kCodeOther,
      [&] { self->on_transfer_recv(node, first); },
      [&] {
        // The reply follows the storing of every message received before it (the writer stores
        // them in groups on its own threads) and the telling of the session's own, so that a
        // status round trip still means "handled".
        if (!self->worker_) return false;
        uint32_t uid = 0;
        if (kvpump::load_state(node) != kStateSession || !node_session_uid(self->userlist_.get(), node, uid)) uid = 0;
        self->worker_->writer().flush(uid);
        return self->worker_->db().db_ping();
      },
      [&](uint32_t command) {
        if (self->worker_) self->worker_->dispatch(command, node);
      });
  return 0;
}

int Tsvr_main::on_iocp_close(tag_iocp_node* node, int, void* context) {
  auto* self = static_cast<Tsvr_main*>(context);
  if (!self || !node || !self->worker_) return 0;
  self->worker_->on_node_event(node);
  return 0;
}

void Tsvr_main::on_transfer_recv(tag_iocp_node* node, int first) {
  // List transfers start only as the first packet of a fresh connection; any other combination
  // is ignored (snapshot.h).
  serve_list_transfer(*this, node, first);
}

int Tsvr_main::send_to_node(tag_iocp_node* node, const void* data, uint32_t length) {
  return pump_send(engine_, node, data, length);
}

void Tsvr_main::close_node(tag_iocp_node* node) { pump_close(engine_, node); }

void Tsvr_main::close_node(tag_iocp_node* node, uint32_t generation) { pump_close(engine_, node, generation); }

uint64_t Tsvr_main::generation(tag_iocp_node* node) { return node ? kvpump::load_generation(node) : 0; }

bool Tsvr_main::node_current(tag_iocp_node* node, uint64_t generation) {
  if (!engine_ || !node) return false;
  int32_t state = kvpump::load_state(node);
  return kvpump::load_generation(node) == generation && state >= 0 && state <= kStateAttachHeld;
}

int Tsvr_main::send(tag_iocp_node* node, uint64_t generation, const void* data, uint32_t length) {
  return pump_send(engine_, node, static_cast<uint32_t>(generation), data, length);
}

bool Tsvr_main::attach(tag_iocp_node* node, uint64_t generation, tag_user_record* user, tag_session* session) {
  return pump_set_owner(engine_, node, static_cast<uint32_t>(generation), reinterpret_cast<uintptr_t>(user),
                        reinterpret_cast<uintptr_t>(session), kStateSession);
}

void Tsvr_main::take_up(tag_iocp_node* node, const void* holder, int32_t state) {
  if (!node) return;
  if (pump_set_owner(engine_, node, kvpump::load_generation(node), reinterpret_cast<uintptr_t>(holder), 0, state))
    return;
  kvpump::store_state(node, state);
}

void Tsvr_main::release(tag_iocp_node* node, int32_t state) {
  if (!node) return;
  // The engine reads the owner word and the state without this lock (whether to report a close).
  kvpump::store_owner2(node, 0);
  kvpump::store_owner(node, 0);
  kvpump::store_state(node, state);
}

}  // namespace kv
