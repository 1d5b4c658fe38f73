// Mobile push: the device rows of `imdevices` and the push queue that asks the push hosts over
// HTTP to alert a user's phone when a message reaches the user while offline.
//
// Tfun_pushqueue: owned by Tsvr_main (made in the start after the worker, deleted in the stop
// before the worker, whose download object and database it uses). enqueue() is called by the
// message road on engine workers and the writer's delivery threads and only appends to a bounded
// queue; the pushes themselves (the device look-up, the HTTP requests and the badge update) run
// one after another on the queue's own thread, so a slow push host never delays message delivery.
// The thread is started once, by the constructor (when push is on): enqueue only signals it.
// Thread-safe.
//
// The push hosts are settings: [push] `push`, `push1`, `push2` of config/svrconfig.ini, each a
// host or host:port, tried in this order until one answers; all empty by default, and then no
// push is queued or sent.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/thread.h"
#include "server/kernel/database.h"

class IHttpDownload;

namespace kv {

// The device of a user as the push needs it.
struct tag_device_info {
  std::string token;
  std::string lang;  // lower case
  uint32_t badge = 0;
  bool preview = false;
  bool android = false;
};

// The texts of a device registration (11000), in packet order.
struct tag_device_registration {
  std::string appname, appversion, devuid, devtoken, devname, devmodel, devversion;
  int pushbadge = 0, pushalert = 0, pushsound = 0;
  std::string ioslang;
};

// SQL routines on imdevices. A uid of 0 in the update routines leaves the row's owner unchecked.
bool db_get_devices(Tfun_database& db, uint32_t uid, tag_device_info& out);
bool db_register_device(Tfun_database& db, uint32_t uid, const tag_device_registration& reg);
bool db_set_ioslang(Tfun_database& db, std::string_view token, std::string_view lang);
bool db_set_previewtxt(Tfun_database& db, std::string_view token, int value, uint32_t uid);
bool db_set_badge(Tfun_database& db, std::string_view token, uint32_t count, uint32_t uid);

// The [push] hosts of the settings file, in the order they are tried (empty entries kept).
std::vector<std::string> read_push_hosts(const std::string& settings_path);

// The alert text for a device without preview, by its lower-case language tag.
std::string push_alert_text(std::string_view lang);
// Splits a preview "name : text" at its first " : "; without one the name is empty.
void split_push_preview(std::string_view preview, std::string& name, std::string& text);
// Every byte but the unreserved URL characters (letters, digits, - . _ ~) as %XX.
std::string url_query_escape(std::string_view text);
// The path and query of a push request (without scheme and host).
std::string push_request_target(bool android, uint32_t badge, uint32_t sender, uint32_t recipient,
                                std::string_view text, std::string_view name, std::string_view token);

class Tfun_pushqueue : public Tfun_thread {
 public:
  static constexpr size_t kMaxPending = 4096;  // a job beyond this is dropped (logged)
  static constexpr uint32_t kAnswerSize = 1024;

  // `download` may be null (no kvweb: nothing is sent). `charset_code` 936 marks stored texts as GBK.
  Tfun_pushqueue(Tfun_database& db, IHttpDownload* download, std::vector<std::string> hosts,
                 uint32_t charset_code);
  ~Tfun_pushqueue() override;

  // True when a host is configured and a download object exists.
  bool enabled() const { return enabled_; }
  // Queues the push for an offline recipient; false (nothing queued) when push is off or the
  // queue is full.
  bool enqueue(uint32_t recipient, uint32_t sender, std::string_view preview);
  // Jobs waiting (the one being pushed not counted), and jobs finished since the start.
  size_t pending();
  uint64_t finished() const { return finished_.load(); }

  void run() override;

 private:
  struct tag_job {
    uint32_t recipient;
    uint32_t sender;
    std::string preview;
  };
  void push_one(const tag_job& job);

  Tfun_database& db_;
  IHttpDownload* download_;
  std::vector<std::string> hosts_;
  uint32_t charset_code_;
  bool enabled_ = false;
  std::mutex lock_;
  std::deque<tag_job> jobs_;
  std::atomic<uint64_t> finished_{0};
};

}  // namespace kv
