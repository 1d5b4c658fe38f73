// The sending side of a transfer stream: Tfun_filepool lists the records of a file or a folder
// tree and hands out the stream - each 808-byte record, then the file's bytes - piece by piece;
// Tfun_readmapfile reads a file a window of 1 MiB at a time into a buffer of its own and hands it
// out in pieces of at most 128 KiB, so a file is never copied into memory whole. (A fresh mapping
// per window costs several times more than a read: each page of a new mapping is faulted in.)
//
// Stream rules: a folder's contents come before the folder's own record, entries in the order the
// system lists them, sub-folders whose names begin with "." and anything that is neither a file nor
// a folder (links included) are left out; the sent folder itself has no record. A file that cannot
// be read when its turn comes goes with size 0 (its record says so), and a file that changed size
// since the listing goes with what it has now, at most the listed size: the stream never carries
// more than the pool's total, and never announces bytes it does not send. A file that cannot be
// read on (a failed read, or a file cut shorter while it is sent) breaks the stream: the pool hands
// out nothing more and is never complete, so its sender fails the transfer.
//
// Paths are UTF-8 with "/" between levels; names in the records use "\" between levels. A name that
// does not fit its record field refuses the whole add.
//
// Owned by one sender (the direct sender or the relayed-transfer library's); one thread at a time.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "client/transfer/core/transfer_records.h"

namespace kv {

class Tfun_readmapfile {
 public:
  static constexpr uint32_t kWindow = 1048576;
  static constexpr uint32_t kPiece = 131072;

  Tfun_readmapfile() = default;
  ~Tfun_readmapfile() { close(); }
  Tfun_readmapfile(const Tfun_readmapfile&) = delete;
  Tfun_readmapfile& operator=(const Tfun_readmapfile&) = delete;

  // Opens the file and reads its first window; false when it cannot be opened or read. `limit`
  // caps the size taken (the bytes past it are not read).
  bool open(const std::string& path, uint64_t limit = UINT64_MAX);
  // Nothing left to hand out: the end reached, or the file broken.
  bool at_end() const { return offset_ >= size_ || failed_; }
  // A window could not be read whole: the file ends short of its size.
  bool failed() const { return failed_; }
  // The next piece: at most kPiece bytes and never past the current window; false when no file
  // is open or nothing is left.
  bool next(const uint8_t*& data, uint32_t& length) const;
  // Moves on by count bytes and reads the next window at each full window; true at the end.
  bool advance(uint32_t count);
  void close();

  uint64_t size() const { return size_; }
  uint64_t offset() const { return offset_; }

 private:
  bool read_window(uint64_t offset);

  int fd_ = -1;
  std::unique_ptr<uint8_t[]> view_;  // kWindow bytes, made at the first open and kept
  size_t view_length_ = 0;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
  bool failed_ = false;
};

class Tfun_filepool {
 public:
  Tfun_filepool() = default;
  virtual ~Tfun_filepool() = default;
  Tfun_filepool(const Tfun_filepool&) = delete;
  Tfun_filepool& operator=(const Tfun_filepool&) = delete;

  // One file: false when the path has no file-name part or the names do not fit their fields.
  bool add_file(const std::string& path);
  // A folder tree: false when the path has no parent part, when a name does not fit its field, or
  // when the folder holds nothing to send. The records come in stream order.
  bool add_folder(const std::string& path);

  // The next piece of the stream: a record (is_record, 808 bytes) or a piece of the current file.
  // False when nothing is left.
  bool next_chunk(const uint8_t*& data, uint32_t& length, bool& is_record);
  // After a file piece went out: the sent count grows; true when the stream is complete.
  bool advance(uint32_t count);
  // Nothing pending and the current file read to its end.
  bool complete() const { return pending_.empty() && reader_.at_end() && !reader_.failed(); }
  // A file broke off while it was sent: the stream cannot go on.
  bool failed() const { return reader_.failed(); }

  uint64_t total() const { return total_; }
  uint64_t sent() const { return sent_; }
  bool folder_mode() const { return folder_mode_; }
  size_t pending_count() const { return pending_.size(); }
  size_t done_count() const { return done_.size(); }

 private:
  bool scan_folder(const std::string& folder);
  bool new_node(bool is_folder, const std::string& local_path, const std::string& relative, uint64_t size);
  bool next_node(const uint8_t*& data, uint32_t& length);

  uint64_t total_ = 0;
  uint64_t sent_ = 0;
  std::list<std::unique_ptr<tag_tcp_file_node>> pending_;
  std::list<std::unique_ptr<tag_tcp_file_node>> done_;
  std::list<std::string> pending_paths_;  // local paths (UTF-8) of the pending records, in order
  uint64_t sequence_ = 0;
  bool folder_mode_ = false;
  Tfun_readmapfile reader_;
  size_t root_prefix_ = 0;
};

}  // namespace kv
