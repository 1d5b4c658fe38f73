// Tptl_protocol: the client's protocol object. It receives every packet that the session reads,
// chooses the handler by the command number, owns the queue of list downloads and routes each
// finished or failed download to the parser of its kind. It also sends the two requests that step
// through what the kernel stored for the user while offline (25 and 1005).
//
// Handlers have one shape (protocol object, packet, packet length) and no result; the length is
// the received length, and a handler reads only within it (a packet shorter than its fields is
// dropped). Each row of the command table says which server sends it, and a packet is handled
// only when it comes from that server in the connection state the row belongs to (the login
// reply on the login server's connection, the attach reply on the kernel's before it is attached,
// the rest on the attached kernel's, and there the kernel's push-out notice, a 12 of its own); any
// other packet is dropped and counted (drops()), as is a command without a handler. 10000 is
// ignored. The table of commands is fixed; register_handler replaces the handler of one command
// for this object (tests), its origin staying the table's.
//
// Threads: dispatch_command runs on the session's connection thread; on_work_done and
// on_work_failed on the user interface thread. register_handler may come from any thread (the
// table is read under a lock; a handler is called outside it). paused, org_version and org_changed
// are atomics. The queue is held through a shared pointer under a lock: a handler on the
// connection thread that queues a download keeps the queue it took alive while the user interface
// thread recreates it at sign-out (a download pushed into the retired queue ends with it).
//
// Ownership: the main window creates one (g_protocol) with its own window handle at form creation,
// creates it again at the first sign-in, recreates its queue at sign-out and deletes it when it
// closes. The session, the settings object and the zlib binding are the running client's globals
// unless others are given.
#pragma once
#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/messages.h"
#include "client/platform/number_rows.h"
#include "client/session/work_queue.h"
#include "framework/drop_counter.h"

namespace kv {

class Trun_base;
class Trun_net;
class Tdll_zlib;
class Trun_findclubs;
class Tdirectory;
class Trun_edisklist;
class Tdbx_imdb;
class Tptl_protocol;
class Tfun_downloadphotothread;
class Tfun_fileidcache;

using ptl_handler = void (*)(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length);
using ptl_work_parser = void (*)(Tptl_protocol* protocol, Tmem_download* item);

// Who sends a command to the client: the login server (the sign-in's reply), the kernel answering
// the attach (before its connection is attached), the kernel (its own answers and notices on the
// attached connection), or another user through the kernel, which relays that user's packet as it
// was sent: the body of a peer's row is that user's words, and its handler trusts none of it.
enum class Tptl_from : uint8_t { login_server, kernel_attach, kernel, peer };
// One row of the command table: number, who sends it, handler, what (the handler's name first).
using tag_ptl_route = tag_number_row<Tptl_from, ptl_handler>;
// One row of the download-kind table.
struct tag_ptl_work_route {
  uint32_t kind;
  ptl_work_parser parser;
  const char* name;
};

// What the login reply brings beyond the settings object: the rights text (applied to the
// directory's permission set before the sign-in goes on) and the third account text.
struct tag_login_extras {
  std::string permission_text;
  std::string third_text;
};

class Tptl_protocol {
 public:
  explicit Tptl_protocol(HWND owner, Trun_net* net = nullptr, Trun_base* base = nullptr, Tdll_zlib* zlib = nullptr);
  virtual ~Tptl_protocol();
  Tptl_protocol(const Tptl_protocol&) = delete;
  Tptl_protocol& operator=(const Tptl_protocol&) = delete;

  HWND owner() const { return owner_; }
  // Posts a message to the owner window; false when the owner is gone.
  bool post(UINT msg, WPARAM wparam, LPARAM lparam) const { return PostMessage(owner_, msg, wparam, lparam); }
  // A typed number goes through its own post (its parameters' types).
  template <UINT N, class W, class L, TMessageWay Way, class... Args>
  bool post(TMessageOf<N, W, L, Way> msg, Args&&... args) const {
    return msg.post(owner_, std::forward<Args>(args)...);
  }
  Trun_net* net() const;
  Trun_base* base() const;
  // The signed-in user's uid, from the base (0 without one).
  uint32_t own_uid() const;
  Tdll_zlib* zlib() const;
  std::shared_ptr<Tmem_socket_work_queue> queue() const;
  // The directory lists the list parsers and the change handlers fill (null: g_directory).
  void set_directory(Tdirectory* directory) { directory_ = directory; }
  Tdirectory* directory() const;
  // The signed-in user's local store, where received profiles are kept (null: g_dbx_imdb).
  void set_store(Tdbx_imdb* store) { store_ = store; }
  Tdbx_imdb* store() const;
  // The cloud-disk cache that takes the quotas of the login reply and of 4008 (null: g_edisklist).
  void set_edisk_list(Trun_edisklist* list) { edisk_list_ = list; }
  Trun_edisklist* edisk_list() const;
  // The login reply's three cloud-disk sizes (personal, department, shared; megabytes, sent as
  // signed 32-bit values) handed to the cloud-disk cache.
  void set_edisk_quotas(const uint32_t sizes[3]);
  // The photo download worker command 37 feeds (null: g_downloadphotothread).
  void set_photo_thread(Tfun_downloadphotothread* worker) { photo_thread_ = worker; }
  Tfun_downloadphotothread* photo_thread() const;
  // The file offers received here, which 2002 fills and 2012 asks (null: g_fileidcache).
  void set_file_id_cache(Tfun_fileidcache* cache) { file_id_cache_ = cache; }
  Tfun_fileidcache* file_id_cache() const;

  void reset_counters();
  void recreate_queue();

  // One packet received on the session's connection while it was in `net_state` (Trun_net's
  // kNet... state): handled when its row's origin matches, else dropped and counted.
  void dispatch_command(const uint8_t* packet, uint32_t length, uint32_t net_state);
  // The connection state in which commands of `from` are taken (kNetLogin, kNetKernel or
  // kNetAttached).
  static uint32_t state_of(Tptl_from from);
  // The packets dispatch_command left unhandled, by command and reason: from the wrong server
  // (kDropNotAllowed), in the wrong connection state (kDropState), outside the table
  // (kDropUnknownCommand), or cut short (kDropShort). Any thread.
  const Tdrop_counter& drops() const { return drops_; }
  // The completion messages of a list download (8524, 8525) with the download's sequence number
  // and kind. A number no longer queued (a late message of a recreated queue) does nothing; 0
  // stands for the first queued download of that kind.
  void on_work_done(uint32_t sequence, uint32_t kind);
  // A finished list of this kind may free directory records (the organisation list retires the
  // users and departments it no longer names; the club list makes every club record anew).
  static bool frees_records(uint32_t kind);
  void on_work_failed(uint32_t sequence, uint32_t kind);

  // 25: acknowledges a stored item (0 nothing) and asks for the next stored message.
  uint32_t send_ack(uint32_t item_id, std::string_view text = {});
  // 1005: asks for the stored file notices (0 reload and send the first, 1 the next).
  uint32_t send_stored_done(uint16_t value);
  void queue_signup_download(HWND window);
  void queue_club_search(std::string_view text, Trun_findclubs* results);
  void request_ad_focus();
  // Network details (34/35): the users this client asked; an answer is taken only from one of
  // them, and once. Any thread.
  void note_netinfo_question(uint32_t uid);
  bool take_netinfo_question(uint32_t uid);

  // The handler table of this object.
  void register_handler(uint32_t command, ptl_handler handler);
  ptl_handler handler_of(uint32_t command) const;
  static const std::vector<tag_ptl_route>& default_routes();
  static const std::vector<tag_ptl_work_route>& work_routes();

  // ---- fields ----
  std::atomic<uint8_t> paused{0};
  std::atomic<uint32_t> org_version{0};
  std::atomic<uint8_t> org_changed{0};
  // 1 from a login reply until its rights text has been applied (a 4002 push supersedes it).
  std::atomic<uint8_t> login_rights_pending{0};
  // The organisation version the login reply announced; it becomes org_version only once the
  // organisation list has been downloaded and applied.
  std::atomic<uint32_t> org_version_pending{0};
  Trun_findclubs* club_search_results = nullptr;
  // The chat window of a club when one is open (0 none); set by the main window's dispatcher.
  // Called on the connection thread.
  std::function<HWND(uint32_t cid)> club_window;
  tag_login_extras login_extras;
  // The running client's version as "major.minor" (the build's version unless set).
  std::string local_version;

 private:
  HWND owner_;
  Trun_net* net_;
  Trun_base* base_;
  Tdll_zlib* zlib_;
  Tdirectory* directory_ = nullptr;
  Trun_edisklist* edisk_list_ = nullptr;
  Tdbx_imdb* store_ = nullptr;
  mutable std::mutex queue_lock_;
  std::mutex netinfo_lock_;
  std::vector<uint32_t> netinfo_asked_;
  std::shared_ptr<Tmem_socket_work_queue> queue_;
  Tfun_downloadphotothread* photo_thread_ = nullptr;
  Tfun_fileidcache* file_id_cache_ = nullptr;
  mutable std::mutex table_lock_;
  std::map<uint32_t, tag_ptl_route> table_;
  Tdrop_counter drops_{"session"};
};

// The running client's protocol object (set and cleared by the main window).
extern Tptl_protocol* g_protocol;
// The running client's directory lists (set and cleared by the main window).
extern Tdirectory* g_directory;

// Whether a user's default photo is the man's, the same for every window that shows one: the
// directory's sex flag (set for a man); for the signed-in user without a row, the own flag of the
// sign-in; a man's when neither is known. User interface thread (takes the directory's lock).
bool default_photo_male(uint32_t uid);
// The user's photo file, or the default photo for the user's sex (second: the small picture).
std::string user_photo_or_default(uint32_t uid, bool second = false);

}  // namespace kv
