// Tfun_cleanfile: the hourly file cleaner of the data folders of the program folder. Each pass
// first removes the files of data/temp/ (the packages stored for the kernel to replay, which a
// replay removes) created more than kTempSeconds ago, whatever the rules say; then it handles
// data/transfer/ by its rules from config/filesetting.ini, section [setting]: `saveday`
// (default 7; files older than that many whole days are handled, 0 or less handles nothing),
// `expdel` (1 delete, 0 move to `expmoveto`, anything else leaves them) and `expmoveto` (the
// destination prefix, read only when expdel is 0). The age counts from the file's creation time.
// Sub-folders are walked depth first, except those whose name begins with "."; a symbolic link is
// never followed, deleted or moved; a move never replaces an existing file.
//
// Owner: the kernel worker creates it, starts it once (a pass at start) and deletes it at stop.
// Threads: passes run on the cleaner's own thread; tick() runs on the timer thread and only
// signals the thread (a tick during a pass gives one more pass afterwards). run() may also be
// called directly by tests. The rules are written and read by the pass only.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "framework/thread.h"

namespace kv {

class Tfun_cleanfile : public Tfun_thread, public Tgui_timer {
 public:
  static constexpr uint32_t kPeriodMs = 3600000;
  static constexpr int64_t kSecondsPerDay = 86400;
  // A file of data/temp/ older than this was never replayed and never will be.
  static constexpr int64_t kTempSeconds = kSecondsPerDay;

  // The timer is armed with one hour; the thread is made by the first start().
  explicit Tfun_cleanfile(std::string program_folder);
  ~Tfun_cleanfile() override;

  // One pass: the temporary folder, then the rules and the transfer folder.
  void run() override;
  void tick() override { start(); }

  // Clears saveday and expmoveto, then reads the rules; false (nothing is handled) when
  // config/filesetting.ini does not exist.
  bool load_rules();
  // Handles every file under the folder by the rules, sub-folders included (not followed through
  // links).
  void walk_folder(const std::string& folder);

  int saveday() const { return saveday_; }
  int expdel() const { return expdel_; }
  const std::string& expmoveto() const { return expmoveto_; }
  uint64_t passes() const { return passes_; }

 private:
  // What a walk does with a file: the rules of the transfer folder, or the removal of an old
  // temporary file.
  enum class Twalk { rules, temp };
  void walk(const std::string& folder, Twalk how);
  void walk_fd(int dir_fd, const std::string& folder, int depth, Twalk how);
  // The creation time (seconds since 1970) of the open file, where the file system keeps one, else
  // its last status change; false when it is no regular file or cannot be read.
  static bool created_at(int fd, const std::string& path, int64_t& created);
  // The age test and the action for one regular file `name` of the open folder.
  void clean_file(int dir_fd, const std::string& folder, const std::string& name);
  void clean_temp_file(int dir_fd, const std::string& folder, const std::string& name);
  bool move_file(int dir_fd, const std::string& name, const std::string& path, const std::string& dest);

  std::string folder_;
  bool have_rules_ = false;
  std::atomic<int> saveday_{0};
  std::atomic<int> expdel_{0};
  std::string expmoveto_;
  std::atomic<uint64_t> passes_{0};
};

}  // namespace kv
