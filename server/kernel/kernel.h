// Tsvr_main: the kernel's main object. Its start builds the kernel in a fixed order (kvweb
// binding, folders, settings, filter lists, online-user table, zlib, the worker with the
// database, the kernel port through the socket engine, the peer-to-peer UDP port); its stop
// releases all of it. It owns the socket engine's two procedures: the receive procedure routes
// every packet (list transfers, the status request, the closing rule, the dispatch table) and the
// close procedure hands the connection's end to the worker.
//
// Owner: kvcoreStart creates the one Tsvr_main of the process and kvcoreStop deletes it (tests may
// create their own). Threads: start and stop run on the host's thread; the procedures run on the
// engine's worker threads (several at once, one at a time per connection). The objects made at
// start are read-only pointers while the engine runs; each table locks itself.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/commands.h"
#include "framework/config.h"
#include "framework/thread.h"
#include "framework/transfer_protocol.h"
#include "framework/utils.h"
#include "platform/binder.h"
#include "platform/zlib_binder.h"
#include "server/kernel/heldjournal.h"
#include "server/kernel/hooks.h"
#include "server/kernel/photocrc.h"
#include "server/kernel/snapshot.h"
#include "server/kernel/userlist.h"
#include "server/pump/kvpump_binder.h"
#include "server/web/kvweb_binder.h"

namespace kv {

class Tfun_worker;
class Tlst_clubcache;
class Tfun_pushqueue;
class Tfun_p2p_relay;

// Connection roles: the node state the kernel gives a connection.
enum : int32_t {
  kStateFresh = 0,
  kStateSession = 1,
  kStateTransfer = 2,
  kStateMonitor = 3,
  kStateGate = 5,
  kStateDrive = 6,
  kStateLink = 7,
  kStateClosing = 8,
  kStateEngineClosed = 9,
  kStateTransferDone = 10,
  kStateAttachHeld = 11,  // fresh, with an attach waiting its turn: kept however quiet until it is answered
};

// Start-up seams for tests: which run-time libraries the start binds.
struct tag_kernel_options {
  bool bind_web = true;  // tests without bin/libkvweb.so turn this off
};

class Tsvr_main : public Tnode_port {
 public:
  Tsvr_main();
  ~Tsvr_main() override;
  Tsvr_main(const Tsvr_main&) = delete;
  Tsvr_main& operator=(const Tsvr_main&) = delete;

  // The start sequence for the program folder (the module record must already hold the path).
  // False, with nothing started, when another kernel runs on the same installation (it holds the
  // held-message journal's lock); true otherwise.
  bool start(const std::string& program_folder, const tag_kernel_options& options = {});
  // The stop sequence; the engine's callbacks end first.
  void stop();

  // The receive and close procedures handed to the engine (context = Tsvr_main).
  static int on_iocp_recv(tag_iocp_node* node, int first, void* context);
  static int on_iocp_close(tag_iocp_node* node, int reason, void* context);
  void on_transfer_recv(tag_iocp_node* node, int first);
  // The transfer objects of the open list connections (snapshot.h).
  Ttransfer_objects<Tfun_list_transfer>& list_transfers() { return list_transfers_; }
  // The user-state lists the list connections share.
  Tlst_shared_lists& state_lists() { return state_lists_; }
  // Sends to the node (the engine's send); 0 when there is no engine, node or data.
  int send_to_node(tag_iocp_node* node, const void* data, uint32_t length);
  void close_node(tag_iocp_node* node);
  // Only while the node still serves the connection of `generation`.
  void close_node(tag_iocp_node* node, uint32_t generation);

  // Tnode_port over the engine.
  uint64_t generation(tag_iocp_node* node) override;
  bool node_current(tag_iocp_node* node, uint64_t generation) override;
  int send(tag_iocp_node* node, uint64_t generation, const void* data, uint32_t length) override;
  bool attach(tag_iocp_node* node, uint64_t generation, tag_user_record* user, tag_session* session) override;
  // Lets a session's node go: owner words cleared and the state set. Called under the online-user
  // table's lock while a session of the table still holds the node; the node is then not
  // recycled (its close procedure waits for the same lock before it can end).
  void release(tag_iocp_node* node, int32_t state);
  // Inside the node's receive call: gives a connection of the installation's own (the monitor, a
  // satellite link, registered from a trusted address) its state and takes it up in the engine's
  // budget with `holder` as its owner word, so that it is never closed to make room for a
  // newcomer. Without an engine, or once the connection is closing, only the state is set.
  void take_up(tag_iocp_node* node, const void* holder, int32_t state);

  // Objects of the running kernel (null before start and after stop).
  Tsvr_config* config() const { return config_.get(); }
  Tlst_userlist* userlist() const { return userlist_.get(); }
  Tlst_filefilter* filefilter() const { return filefilter_.get(); }
  Tfun_worker* worker() const { return worker_.get(); }
  // The club member cache (clubcache.h; made once the worker and its database exist).
  Tlst_clubcache* clubcache() const { return clubcache_.get(); }
  // The mobile push queue and the peer-to-peer UDP relay.
  Tfun_pushqueue* push() const { return push_.get(); }
  Tfun_p2p_relay* p2p() const { return p2p_.get(); }
  // The photo-checksum map (made in the start before the worker, which loads it at each database
  // open) and the hooks to the club cache, the mobile push and the document store (hooks.h).
  Tlst_photocrc* photocrc() const { return photocrc_.get(); }
  tag_kernel_hooks& hooks() { return hooks_; }
  Tinf_kvpump* engine() const { return engine_; }
  tag_kvweb_api& web() { return web_; }
  const ZlibBinding& zlib() const { return zlib_; }
  const std::string& program_folder() const { return folder_; }
  int kernel_port() const { return kernel_port_; }
  int p2p_port() const { return p2p_port_; }
  // The [base] trustedip addresses (besides loopback) that may register satellites or a monitor.
  const std::vector<std::string>& trusted_addresses() const { return trusted_; }

 private:
  void make_data_folders();
  void start_iocp();
  void start_p2p_udp();

  std::string folder_;
  Tfmt_journal_lock journal_lock_;  // this installation's kernel: taken first at start
  tag_kvweb_api web_;
  tag_kvpump_api pump_;
  ZlibBinding zlib_;
  std::unique_ptr<Tsvr_config> config_;
  std::unique_ptr<Tlst_filefilter> filefilter_;
  std::unique_ptr<Tlst_userlist> userlist_;
  std::unique_ptr<Tlst_photocrc> photocrc_;
  tag_kernel_hooks hooks_;
  std::unique_ptr<Tfun_worker> worker_;
  std::unique_ptr<Tlst_clubcache> clubcache_;
  std::unique_ptr<Tfun_pushqueue> push_;
  std::unique_ptr<Tfun_p2p_relay> p2p_;
  Tinf_kvpump* engine_ = nullptr;
  std::atomic<bool> serving_{false};
  Tlst_shared_lists state_lists_;  // before the transfers: they hold its lists
  Ttransfer_objects<Tfun_list_transfer> list_transfers_;
  // Closes list connections that have asked for nothing for the idle time, and counts the
  // connections the engine refused for their address (every second while serving).
  uint64_t address_refusals_seen_ = 0;  // the sweep's (timer thread only)
  class Tgui_quiet_sweep : public Tgui_timer {
   public:
    explicit Tgui_quiet_sweep(Tsvr_main& main) : main_(main) {}
    ~Tgui_quiet_sweep() override { disarm(); }
    void tick() override;

   private:
    Tsvr_main& main_;
  };
  Tgui_quiet_sweep quiet_sweep_{*this};
  std::vector<std::string> trusted_;
  int kernel_port_ = 0;
  int p2p_port_ = 0;
};

// The folders a kernel creates under its program folder, in order.
extern const char* const kKernelFolders[10];

}  // namespace kv
