// Tfun_writefile: collects the received pieces of one file in a 1 MiB buffer and writes them in
// large blocks, knowing how many bytes the file is to have. A piece that ends at the expected size
// is written at once and sets the complete flag; a piece of 1 MiB or more goes to the disk straight
// from the caller's memory once the buffer has been flushed.
//
// After a failed open the writer still counts the bytes it is handed (remaining() works as for an
// open file), and every write that reaches the disk fails. close() does not write buffered bytes.
//
// Owned by the transfer that receives the file; one thread at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace kv {

class Tfun_writefile {
 public:
  static constexpr uint32_t kBufferSize = 1048576;

  Tfun_writefile();
  ~Tfun_writefile();
  Tfun_writefile(const Tfun_writefile&) = delete;
  Tfun_writefile& operator=(const Tfun_writefile&) = delete;

  // Creates the file (emptying one that exists, or deleting it and trying once more); false when it
  // cannot be created. A writer is opened once: the counters are not reset.
  bool open(const std::string& path);
  // Takes n bytes; `complete` is set when the bytes on disk reached the expected size. False when a
  // write to the disk failed (the buffered bytes are then dropped).
  bool write(const uint8_t* data, uint32_t n, bool& complete);
  // Bytes still expected (expected size - bytes taken) while a file was opened, else 0.
  uint64_t remaining() const;
  void close();

  void set_expected_size(uint64_t size) { expected_ = size; }
  uint64_t expected_size() const { return expected_; }
  uint64_t written() const { return written_; }
  uint64_t accepted() const { return accepted_; }
  bool complete() const { return complete_; }
  const std::string& path() const { return path_; }

 private:
  bool flush(const uint8_t* bytes, uint32_t count, bool& complete);

  int fd_ = -1;
  bool opened_ = false;  // open was called (whether it succeeded or not)
  bool complete_ = false;
  uint64_t expected_ = 0;
  uint64_t written_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t fill_ = 0;
  uint64_t accepted_ = 0;
  std::string path_;
};

}  // namespace kv
