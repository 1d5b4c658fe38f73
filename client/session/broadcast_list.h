// Trun_broadcast: the outgoing packets too large to travel inside the session (an outer 1002 the
// sender estimates above 7168 bytes). Each becomes a package of this list, is written to a .bdms
// file of the user's temporary folder and uploaded to the web service under a new GUID save name
// (kind 19: the temporary-file script); when the upload succeeded the main window sends command 32
// {route 2, kind 19, save name}, the kernel replays the file, and the package is removed here with
// its file. A failed upload keeps the package (and its file) until the list goes.
//
// Numbers grow from 1 for the life of the list. A package whose file could not be written whole
// is not uploaded; it stays until the list goes.
//
// Ownership: the main window makes the one list after sign-in (g_broadcast) and deletes it in its
// clean-up; the list owns its packages. Threads: thread-safe (the senders include the automatic
// reply of the message dispatcher); the upload seam is called under no lock of the list.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv {

class Trun_base;
struct tag_http_task;

struct tag_broadcast_package {
  uint32_t number = 0;
  std::string local_path;  // empty until written
  std::string save_name;   // empty until queued
  std::vector<uint8_t> data;
  uint32_t length = 0;  // bytes of data in use, set by the caller
};

class Trun_broadcast {
 public:
  // The upload queue's add (kind, local path, form text, task owned from then on).
  using upload_fn = std::function<void(uint32_t kind, const std::u16string& local_path, const std::u16string& form,
                                       std::unique_ptr<tag_http_task> task)>;

  // base: the settings object (temporary folder, own id, web password; null: g_run_base).
  explicit Trun_broadcast(upload_fn upload, Trun_base* base = nullptr);
  ~Trun_broadcast();

  // A new package with `capacity` zero bytes; the list keeps it. The caller fills data and sets
  // length before upload_package.
  tag_broadcast_package* new_package(uint32_t capacity);
  // Writes the package to a new .bdms file and queues its upload. false when the file could not be
  // written whole (nothing is queued) or the package is not the list's.
  bool upload_package(tag_broadcast_package* package, uint32_t kind, uintptr_t caller);
  // Removes the package of that save name (exact comparison) and deletes its file.
  void remove_package_by_file(const std::string& save_name);
  // An outer packet as one package of kind 19; false when it was not queued.
  bool send_packet(const std::vector<uint8_t>& outer, uintptr_t caller);

  size_t count() const;

 private:
  upload_fn upload_;
  Trun_base* base_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<tag_broadcast_package>> packages_;
  uint32_t counter_ = 0;
};

extern Trun_broadcast* g_broadcast;

}  // namespace kv
