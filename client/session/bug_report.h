// Tfun_bugreport: sends the report files that collect in the per-user "logs" folder to the report
// host, one file a minute, each as a raw post (Tnet_postfile) to the request path; a file is
// deleted only once its post went through (every byte written, the host answered 2xx). A file
// that failed stays and is found again by the next scan, after the files listed before it.
// The host is a setting, empty by default: without one nothing is sent.
//
// Files qualify when they are regular files whose name does not begin with "."; names of 128
// bytes or more are passed over. The folder is read again whenever the list of files to send is
// empty.
//
// Ownership: the main window creates one after sign-in and deletes it in its clean-up. Threads:
// the tick runs on the timer thread, the post and its callback on the poster's thread; a tick does
// nothing while a post runs, so the list and the request are never used by both at once. The clock
// is a seam: a post is started at most once per minute of that clock.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "framework/thread.h"

namespace kv {

class Tnet_postfile;

struct tag_bugreport_node {
  uint32_t number = 0;
  std::string name;
};

class Tfun_bugreport : public Tgui_timer {
 public:
  static constexpr uint32_t kPeriodMs = 60000;

  // host: "name" or "name:port" (port 80 by default); object: the request path ("/bugclient.php");
  // folder: the folder of the report files; now_ms: the clock (null: the process's tick count).
  Tfun_bugreport(std::string host, std::string object, std::string folder, std::function<uint64_t()> now_ms = nullptr);
  ~Tfun_bugreport() override;

  // Starts the ticks; poll_ms is how often the clock is looked at (a minute by default).
  void start(uint32_t poll_ms = kPeriodMs);
  void tick() override;
  // One tick's work: scans when nothing is listed and starts the next post. true when a post began.
  bool step();

  static void on_posted(uint32_t value, const std::string& path, void* context);

  size_t pending() const;
  uint32_t posted() const { return posted_.load(); }

 private:
  std::string host_;
  std::string object_;
  std::string folder_;
  std::function<uint64_t()> now_ms_;
  std::unique_ptr<Tnet_postfile> poster_;
  mutable std::mutex lock_;
  std::deque<tag_bugreport_node> reports_;
  tag_bugreport_node current_;
  uint32_t counter_ = 0;
  bool stepped_ = false;
  uint64_t last_step_ = 0;
  std::atomic<uint32_t> posted_{0};
};

}  // namespace kv
