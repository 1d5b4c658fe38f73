// The guard's watch list: the programs that config/kvwarden.ini names, each run and (when
// protected) restarted by a thread of its own.
//
// Watch list file:
//   [server]  count = N, svr1 .. svrN = the name of the section of each entry
//   [<entry>] enabled  1 = the entry is used (any other value: ignored)
//             exename  program path relative to the program folder (the folder holding config/)
//             param    the program's command line (split into arguments at blanks; double quotes
//                      group words)
//             protect  1 = start the program again whenever it ends
//             state    "run" = the program is to run
//             killbyname  executable file name of processes to end too when the entry is stopped
//                      (only those whose folder holds the file korvu.txt)
//
// Ownership: the guard's service loop owns one Tlst_watch, which owns its Tfun_process entries.
// Threads: load, reread and stop_all run on the service loop's thread; each entry's run() on its
// own thread. The process id of an entry is guarded by the entry's lock.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/thread.h"

namespace kv {

// Time a program gets to end after SIGTERM before it is killed.
constexpr unsigned kWardenStopWaitMs = 10000;

// Restarts of a protected program: one that ended within kWardenQuickEndMs of its start ended at
// once (a host whose library is missing exits 1 at its start) and is started again only after a
// pause, kWardenFirstPauseMs after the first such end, doubled after each further one up to
// kWardenLongestPauseMs. A program that ran longer is started again at once, and the pauses begin
// anew.
constexpr unsigned kWardenQuickEndMs = 10000;
constexpr unsigned kWardenFirstPauseMs = 1000;
constexpr unsigned kWardenLongestPauseMs = 30000;

// The pause before the next start after a run of `ran_ms`, given the pause before it (0: none).
unsigned next_restart_pause(unsigned previous_ms, uint64_t ran_ms);

// The clock and the wait of the restart rule. now_ms: a monotonic clock in ms; pause: waits that
// long before a restart, false when the entry was stopped meanwhile. Empty members take the real
// ones (the tests put their own).
struct tag_restart_timing {
  std::function<uint64_t()> now_ms;
  std::function<bool(unsigned ms)> pause;
};

// Field limits of an entry; longer values make the entry refused.
constexpr size_t kMaxSectionName = 127;
constexpr size_t kMaxProgramPath = 519;
constexpr size_t kMaxCommandLine = 519;
constexpr size_t kMaxKillName = 255;

// Splits a command line into arguments: blanks and tabs separate, double quotes group (a quote
// inside quotes is written as two quotes, or as \").
std::vector<std::string> split_command_line(const std::string& line);

// Ends every process whose executable file name, lowered, equals `name` and whose program folder
// holds the file "korvu.txt": SIGTERM, then SIGKILL after kWardenStopWaitMs. Returns how many
// processes were ended. The calling process is never one of them.
int kill_by_name(const std::string& name, unsigned wait_ms = kWardenStopWaitMs);

class Tfun_process : public Tfun_thread {
 public:
  Tfun_process(std::string section, std::string program, std::string command_line, bool protect,
               std::string kill_name);
  ~Tfun_process() override;

  void run() override;

  // Sets the stop flag and ends the running program (SIGTERM, wait, SIGKILL).
  void terminate(unsigned wait_ms = kWardenStopWaitMs);
  // Clears the stop flag and runs the program again.
  void restart();
  // Replaces the restart rule's clock and wait; only before the entry's thread starts.
  void set_restart_timing(tag_restart_timing timing) { timing_ = std::move(timing); }

  pid_t pid() const;
  bool stopped() const { return stop_.load(); }
  // Number of times the program was started.
  unsigned starts() const { return starts_.load(); }
  const std::string& section() const { return section_; }
  const std::string& kill_name() const { return kill_name_; }

 private:
  // Waits ms or until the entry is stopped; false when stopped.
  bool pause_before_restart(unsigned ms);

  mutable std::mutex lock_;
  std::condition_variable ended_;  // the program ended, or the entry was stopped
  tag_restart_timing timing_;
  pid_t pid_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> starts_{0};
  std::string section_;
  std::string program_;
  std::string command_line_;
  bool protect_;
  std::string kill_name_;
};

class Tlst_watch {
 public:
  // ini_path: the watch list file; program_folder: the folder that exename is relative to.
  Tlst_watch(std::string ini_path, std::string program_folder);
  ~Tlst_watch();

  // Starts every enabled entry whose state is exactly "run".
  void load();
  // Ends every program (protected ones too) and empties the list.
  void stop_all();
  // Rereads the watch list after a parameter change.
  void reread();

  size_t size() const { return list_.size(); }
  Tfun_process* find(const std::string& section) const;

 private:
  void add_entry(const std::string& section);

  std::string ini_path_;
  std::string program_folder_;
  std::vector<std::unique_ptr<Tfun_process>> list_;
};

}  // namespace kv
