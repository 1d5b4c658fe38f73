// Tfun_stream_receiver: the receiving end of a transfer stream (808-byte records, each file's bytes
// after its record), as the direct receiver and the relayed-transfer library read it. One bounded
// parser: whatever the bytes, it never holds more than one record and never recurses.
//
// What lands where:
// - A single-file transfer takes exactly one file record; its bytes land at the chosen path.
// - A folder transfer lands under the chosen folder at each record's relative name ("\" between
//   levels). A name with an empty part, "." or "..", a drive or any part the file-name rule refuses
//   stops the transfer; nothing is ever written outside the folder, and a folder on the way that is
//   a link is refused.
// - Every file is written under a temporary name beside its target and renamed when whole; it never
//   replaces an existing file: a taken name becomes "name(1).ext" and so on. A file left unfinished
//   is removed.
// - A wrong marker, a second file in a single-file transfer, a folder record in one, bytes past the
//   offer's total and a failed write stop the transfer.
//
// Owned by its transfer; one thread at a time. progress_of (the record of message 8027 that both
// directions and both paths report) is a pure function.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/transfer/core/file_writer.h"
#include "client/transfer/core/transfer_records.h"

namespace kv {

class Tfun_stream_receiver {
 public:
  Tfun_stream_receiver() = default;
  ~Tfun_stream_receiver();
  Tfun_stream_receiver(const Tfun_stream_receiver&) = delete;
  Tfun_stream_receiver& operator=(const Tfun_stream_receiver&) = delete;

  // Single-file mode: the file's target path (UTF-8).
  void set_file(const std::string& path);
  // Folder mode: the folder the tree lands in (made when missing).
  void set_folder(const std::string& folder);
  // The offer's total of file bytes: no more is taken.
  void set_total(uint64_t total) { total_ = total; }

  // Takes received bytes. `on_record` runs after each whole record (the direct receiver sends its
  // acknowledgement there); a false from it stops the stream. False when the stream must stop; the
  // reason is in error().
  bool feed(const uint8_t* data, size_t n, const std::function<bool()>& on_record = nullptr);
  // True when the stream may end here: no record or file half-received.
  bool at_boundary() const { return record_fill_ == 0 && (!writer_ || writer_->remaining() == 0); }
  // Removes the temporary file of a file left unfinished.
  void abandon();

  uint64_t received() const { return received_; }
  uint64_t total() const { return total_; }
  uint32_t records() const { return records_; }
  bool folder_mode() const { return folder_mode_; }
  // Where the single file landed (empty until it did).
  const std::string& file_path() const { return landed_file_; }
  // The first level of the received tree's names (the sent folder's name).
  const std::string& folder_name() const { return folder_name_; }
  const std::string& folder() const { return folder_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& why);
  bool on_record_whole();
  // The target of a relative record name under the folder, its folders made; false when refused.
  bool target_of(const std::string& name, bool is_folder, std::string& out);
  bool begin_file(const std::string& target, uint64_t size);
  bool finish_file();

  bool folder_mode_ = false;
  std::string file_path_;  // single-file target
  std::string folder_;     // folder-mode root
  std::string folder_name_;
  std::string landed_file_;
  uint64_t total_ = 0;
  uint64_t received_ = 0;
  uint32_t records_ = 0;
  uint32_t files_ = 0;
  tag_tcp_file_node record_;
  uint32_t record_fill_ = 0;
  std::unique_ptr<Tfun_writefile> writer_;
  std::string target_;  // where the current file lands
  std::string temp_;    // what it is written as
  std::string error_;
};

// The progress record of a report: the speed is measured when the elapsed time lies within the
// first 100 ms of a second.
tag_file_progress progress_of(uint64_t done, uint64_t total, uint32_t elapsed_ms, bool receiving);

// A name part as a file name may have it: not empty, no "." or "..", valid UTF-8, and passing the
// file-name rule of the client (no separators, drive colons, control characters, reserved names).
bool is_safe_name_part(const std::string& part);

}  // namespace kv
