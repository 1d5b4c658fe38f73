// Tfun_transferfile: uploads one file to a server program (the login server, or the kernel for
// types 19 and 20) over a connection of its own, in pieces of at most 4096 bytes that the server
// asks for: 1504 on connect, one 1508 for each 1505 or 1509 (the offset asked for echoed in all 64
// bits; the bytes are always the next ones of the file), 1510 after the last byte, 1511 = stored.
// Transfers of one user's data carry the session token of the attach reply after the request.
//
// Reports to one owner window, all posted: KVM_UPLOAD_SIZE from prepare_upload, KVM_FILE_PROGRESS
// at most every 500 ms (a copy of the progress record as the payload), KVM_UPLOAD_RATE from the
// 3-second tick, KVM_UPLOAD_STORED (job value) on 1511, KVM_UPLOAD_REFUSAL (the text as the payload)
// on 1512, and the socket's failure event (7025, 7026 or 7029; wParam = job value) when the
// connection failed, broke, or the file could not be read on.
//
// Ownership: the caller (the upload window) creates it, prepares and connects it once, and deletes
// it on the user interface thread after a report that ended it; deleting stops the tick and closes
// the socket first. Threads: socket events run on the socket's thread, the tick on the timer
// thread; both use only the object's own fields (the reader under a lock) and post messages.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/platform/messages.h"
#include "client/skin/gui_timer.h"
#include "client/transfer/core/file_reader.h"
#include "client/transfer/core/transfer_records.h"

namespace kv {

class Ttcp_socket;
class Trun_base;
class Tlgc_netsetting_client;

// The transfer types of the callers: an offline file of a direct transfer, a file of the upload
// window (the login server stores kind 2 as the user's photo); 19 and 20 go to the kernel's port.
inline constexpr uint32_t kUploadOffline = 7;
inline constexpr uint32_t kUploadPhoto = 2;
inline constexpr uint16_t kUploadKindValue = 131;

// Where an upload connects and what it proves.
struct tag_upload_target {
  std::string bind;  // local address, empty for any
  std::string host;
  uint32_t port = 0;
  std::string token;  // the session token of the attach reply; empty: none is sent
};
// The target of a transfer type from the running client's settings: the cached server address
// (else the configured one), the kernel port of the login reply for types 19 and 20, else the
// configured server port, and the session token.
tag_upload_target upload_target_of(uint32_t type, const Trun_base* base = nullptr,
                                   Tlgc_netsetting_client* netsetting = nullptr);

class Tfun_transferfile : public client::Tgui_timer {
 public:
  Tfun_transferfile(HWND owner, uint16_t kind_value, uint32_t owner_id);
  ~Tfun_transferfile() override;

  // Takes the file and the name the server is to store it under, opens the file and posts
  // KVM_UPLOAD_SIZE. false, before anything connects, when the file cannot be read or the name
  // is one the servers refuse (empty, a path, or over 255 bytes).
  bool prepare_upload(const std::string& local_path, const std::string& remote_name, uint32_t type, uint32_t job_value);
  // Connects to the target of the type (or the given one); the upload runs on the socket's thread.
  // false when no upload is prepared or it was connected already.
  bool connect();
  bool connect_to(const tag_upload_target& target);
  void stop();

  uint64_t get_done_bytes() const;
  uint64_t get_total_bytes() const;
  bool connected() const { return connected_.load(); }
  bool finished() const { return finished_.load(); }
  uint32_t type() const { return type_; }
  uint32_t job_value() const { return job_; }

  void tick() override;

  static void on_socket_event(uint32_t event, const void* data, uint32_t length, void* context);

 private:
  void on_event(uint32_t event, const uint8_t* data, uint32_t length);
  void on_upload_packet(const uint8_t* packet, uint32_t length);
  void send_block(uint64_t offset, uint16_t length);
  void fail(uint32_t event);

  HWND owner_;
  uint16_t kind_value_;
  uint32_t owner_id_;
  uint32_t type_ = 0;
  uint32_t job_ = 0;
  std::string local_path_;
  std::string remote_name_;
  std::string token_;
  std::unique_ptr<Ttcp_socket> socket_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> opened_{false};
  std::atomic<bool> last_sent_{false};
  mutable std::mutex reader_lock_;
  Tfun_readfile reader_{kReadFileBuffer};
  uint32_t bytes_at_last_tick_ = 0;
  uint32_t start_time_ = 0;
  uint32_t last_progress_ = 0;
  tag_file_progress progress_;
};

}  // namespace kv
