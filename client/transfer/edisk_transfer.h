// Tfun_edisk_transfer: one file moved between the client and the cloud-disk server over a TCP
// connection of its own, with the chunked transfer commands (1500/1501/1502/1503 down, 1504/1505/
// 1508/1509/1511 up; 64-bit sizes). Requests carry the owner id (the department for the
// department disk, else the own user id), the area code (14 shared, 16 department, 15 personal),
// the remote path as UTF-8 with backslashes and, after it, the session token of the attach reply.
// A request grows with its path (no fixed buffer to overflow).
//
// Reports to one owner window, all posted with wParam = the task: KVM_EDISK_TASK_READY (2025) when
// an upload is prepared or a download is about to take its first block, KVM_EDISK_TASK_PROGRESS
// (2026) at most every 50 ms, KVM_EDISK_TASK_RATE (2027, wParam = bytes per second) every 3 s,
// KVM_EDISK_TASK_DONE (2028) when the server stored the upload (its stored name in the result
// text, "name(1).txt" for a taken name) or the download is complete under its final name, and the
// socket's event (7025, 7026, 7029) when the connection failed or broke, or a block could not be
// written. A download lands in "<path>.tmp" first; the finished file never replaces an existing
// one (it takes the next free "name(n).ext"). An empty cloud file downloads as an empty file.
// A download the server refuses ends without a report (done set).
//
// Tnet_edisk_queue: the main window's one queue of these tasks (uploads and downloads in the
// order added); it owns them and deletes them when removed or when it is deleted. Deleted, it
// closes the tasks' windows first (a sent WM_CLOSE), so no report or button of a window outlives
// its task. Downloads by HTTP go to the HTTP download queue, which the cloud-disk queue does not
// keep.
//
// Threads: creation, start, stop and deletion on the user interface thread; socket events on the
// socket's thread, the tick on the timer thread, both touching only the task's own fields (the
// files under the task's lock) and posting. Deleting stops the socket and the timer first.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/platform/messages.h"
#include "client/skin/gui_timer.h"
#include "client/transfer/core/file_reader.h"
#include "client/transfer/core/file_writer.h"
#include "client/transfer/server_upload.h"

namespace kv {

class Ttcp_socket;
class Thttp_download;
class Thttp_download_queue;

class Tfun_edisk_transfer;

inline constexpr TMessageOf<2025, Tfun_edisk_transfer*> KVM_EDISK_TASK_READY;
inline constexpr TMessageOf<2026, Tfun_edisk_transfer*> KVM_EDISK_TASK_PROGRESS;
inline constexpr TMessageOf<2027, uint32_t> KVM_EDISK_TASK_RATE;
inline constexpr TMessageOf<2028, Tfun_edisk_transfer*> KVM_EDISK_TASK_DONE;

// An upload the server stored, as its progress window hands it to the cloud-disk window: a copy
// of what the window lists and tells, since a queue swapped meanwhile frees the task.
struct tag_edisk_upload_stored {
  const Tfun_edisk_transfer* task = nullptr;  // only compared with the queue's tasks
  std::string remote_path;                    // the folder and the name asked for
  std::string stored_name;                    // the name the server stored it under
  uint32_t disk_type = 0;
  uint64_t total_bytes = 0;
};
// Posted by the progress window of an upload to its owner: (the stored upload, owned; 0).
inline constexpr TMessageOf<9090, TOwned<tag_edisk_upload_stored>, TNoArg, TMessageWay::kPostOnly>
    KVM_EDISK_UPLOAD_STORED;

// The owner id and area code of a disk type for the signed-in user.
uint16_t edisk_type_code(uint32_t disk_type);

class Tfun_edisk_transfer : public client::Tgui_timer {
 public:
  // own_uid, own_dept: the signed-in user and that user's first department (0: none).
  Tfun_edisk_transfer(HWND owner, uint32_t disk_type, uint32_t own_uid, uint32_t own_dept);
  ~Tfun_edisk_transfer() override;

  // Opens the local file and posts 2025; the file's size (0 when it cannot be read).
  uint64_t prepare_upload(const std::string& local_path, const std::string& remote_path);
  void prepare_download(const std::string& local_path, const std::string& remote_path);
  // Connects to the target (the file server of the sign-in reply by default); false when nothing
  // was prepared or the socket could not start.
  bool connect();
  bool connect_to(const tag_upload_target& target);
  void stop();

  uint64_t get_done_bytes() const;
  uint64_t get_total_bytes() const;
  std::string get_local_path() const;
  std::string get_result_text() const;
  const std::string& remote_path() const { return remote_path_; }
  bool is_upload() const { return upload_; }
  bool done() const { return done_.load(); }
  uint32_t disk_type() const { return disk_type_; }
  uint16_t type_code() const { return edisk_type_code(disk_type_); }
  uint32_t owner_id() const { return disk_type_ == 1 ? own_dept_ : own_uid_; }
  // The window the task reports to.
  HWND owner() const { return owner_; }

  void tick() override;
  static void on_socket_event(uint32_t event, const void* data, uint32_t length, void* context);

 private:
  void on_event(uint32_t event, const uint8_t* data, uint32_t length);
  void on_upload_packet(const uint8_t* packet, uint32_t length);
  void on_download_packet(const uint8_t* packet, uint32_t length);
  void send_block(uint64_t offset, uint16_t length);
  void ask_block();
  void finish_download();
  void fail(uint32_t event);
  void post(UINT msg, WPARAM wparam);
  // A report that names this task.
  template <class Message>
  void post_self(Message msg) {
    if (owner_ != 0) msg.post(owner_, this);
  }
  void progress();

  HWND owner_;
  uint32_t disk_type_;
  uint32_t own_uid_, own_dept_;
  bool upload_ = false;
  std::atomic<bool> done_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> connected_seen_{false};
  std::string local_path_;  // a download's ".tmp" path until it is complete
  std::string remote_path_;
  std::string token_;
  std::unique_ptr<Ttcp_socket> socket_;
  mutable std::mutex lock_;  // files, result text, local path
  std::string result_text_;
  uint64_t announced_ = 0;
  Tfun_readfile reader_{kReadFileBuffer};
  Tfun_writefile writer_;
  uint32_t bytes_at_last_tick_ = 0;
  uint32_t last_progress_ = 0;
};

class Tnet_edisk_queue {
 public:
  Tnet_edisk_queue() = default;
  ~Tnet_edisk_queue();
  Tnet_edisk_queue(const Tnet_edisk_queue&) = delete;
  Tnet_edisk_queue& operator=(const Tnet_edisk_queue&) = delete;

  // The remote path of an upload: the folder, a backslash unless it ends in one, the local file's
  // name.
  static std::string upload_path(const std::string& remote_folder, const std::string& local_path);

  Tfun_edisk_transfer* add_upload(HWND owner, const std::string& local_path, const std::string& remote_folder,
                                  uint32_t disk_type);
  // A download by TCP gives its task; by HTTP the download goes to the HTTP download queue
  // (notify mode, reports to the owner as messages 0-3), the answer is null and *http_download,
  // when asked for, names the download there.
  Tfun_edisk_transfer* add_download(HWND owner, const std::string& remote_path, const std::string& local_path,
                                    uint32_t disk_type, bool use_http = false,
                                    Thttp_download** http_download = nullptr);
  // The address of an HTTP download of the remote path (UTF-8, backslashes) of the area.
  std::u16string http_download_url(const std::string& remote_path, uint32_t disk_type) const;
  void stop_all();
  bool find(const Tfun_edisk_transfer* task) const;
  void remove(Tfun_edisk_transfer* task);
  size_t uploads() const { return uploads_.size(); }
  size_t downloads() const { return downloads_.size(); }

  // Where tasks connect (tests); unset: the file server of the sign-in reply.
  std::unique_ptr<tag_upload_target> target;
  // The signed-in user's first department (the owner of the department disk); 0: none.
  uint32_t own_dept = 0;
  // HTTP downloads: the web base (empty: the session's) and the queue (null: the client's).
  std::u16string web_base;
  Thttp_download_queue* http_queue = nullptr;

 private:
  std::vector<std::unique_ptr<Tfun_edisk_transfer>> uploads_, downloads_;
};

}  // namespace kv
