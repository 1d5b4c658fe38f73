// The file objects of the chunked transfers (commands 1500-1512) that the login server and the
// cloud-disk server serve: a reader that hands a stored file out front to back through a chunk
// read ahead (one per thread, shared by the readers the thread serves: an open reader holds no
// buffer), a writer that collects an upload in a buffer and stores it under its final name only
// when every announced byte has arrived, and the checks that keep a name sent by a client inside
// its folder.
//
// Ownership: one reader and one writer per transfer connection, owned by that connection's
// transfer object. Threads: one connection's packets arrive in order, so each object is used by
// one thread at a time; the objects are not thread-safe. The free functions are thread-safe.
//
// The writer writes into a hidden temporary file in the target's folder; commit() moves it to its
// final name (replacing a file there, or refusing to when asked not to), abort() and the
// destructor remove it. A transfer that breaks off therefore never leaves a cut file under a
// stored name.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kv {

class Tfile_reader {
 public:
  explicit Tfile_reader(uint32_t chunk_size);
  ~Tfile_reader();
  Tfile_reader(const Tfile_reader&) = delete;
  Tfile_reader& operator=(const Tfile_reader&) = delete;

  // Opens a regular file for reading and takes its size; false (logged) when it cannot.
  [[nodiscard]] bool open(const std::string& path);
  // Copies the next bytes of the file, at most `want`, into `out`; `got` is the count copied.
  // Returns false when the file could not be read (the transfer must end). `end` is set when the
  // last byte of the file has been handed out.
  [[nodiscard]] bool read(uint8_t* out, uint32_t want, uint32_t& got, bool& end);
  void close();

  bool is_open() const { return fd_ >= 0; }
  uint64_t size() const { return size_; }
  uint64_t delivered() const { return delivered_; }

 private:
  int fd_ = -1;
  uint64_t file_ = 0;  // names this open in the thread's read-ahead chunk
  uint64_t size_ = 0;
  uint64_t delivered_ = 0;
  uint32_t chunk_size_;
};

class Tfile_writer {
 public:
  static constexpr uint32_t kBufferSize = 1u << 20;

  Tfile_writer();
  ~Tfile_writer();
  Tfile_writer(const Tfile_writer&) = delete;
  Tfile_writer& operator=(const Tfile_writer&) = delete;

  // Starts an upload that will be stored as `final_path` (its folder must exist) of `expected`
  // bytes. false (logged) when the temporary file cannot be made.
  [[nodiscard]] bool create(const std::string& final_path, uint64_t expected);
  // Appends received bytes; bytes beyond the expected size are dropped. false when a write to the
  // file failed (the upload is then lost). done() becomes true with the last expected byte.
  [[nodiscard]] bool write(const uint8_t* data, uint32_t length);
  // Stores the complete upload under `final_path`. replace: an existing file is replaced;
  // otherwise an existing file is left alone and false is returned with `exists` set. false with
  // `exists` clear means the file could not be stored. The writer is closed either way when it
  // succeeds; on failure the temporary file stays for another commit() or abort().
  [[nodiscard]] bool commit(const std::string& final_path, bool replace, bool& exists);
  // Drops the upload: the temporary file is removed.
  void abort();

  bool is_open() const { return fd_ >= 0; }
  bool done() const { return received_ >= expected_; }
  bool failed() const { return failed_; }
  uint64_t expected() const { return expected_; }
  uint64_t received() const { return received_; }
  const std::string& final_path() const { return final_path_; }

 private:
  bool flush();

  int fd_ = -1;
  std::string temp_path_;
  std::string final_path_;
  uint64_t expected_ = 0;
  uint64_t received_ = 0;
  bool failed_ = false;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t fill_ = 0;
};

// True when a file name sent by a client may be appended to a storage folder: a plain name (not
// empty, not "." or "..", no '/', '\\', ':' and no control character) of at most 255 bytes.
bool transfer_name_ok(std::string_view name);

// Turns an area path sent by a client ("\\docs\\plan.txt": components separated by '\\' or '/',
// one leading '\\' meaning the area's root) into a relative path with '/' separators
// ("docs/plan.txt"). false when the path is empty, starts with '/' or two separators, names a drive
// ("C:"), or has a component that is empty, "." or ".." or fails transfer_name_ok.
bool area_relative_path(std::string_view name, std::string& out);

class TMemGet;
// The session token that a transfer request carries after its own fields (a zero-terminated text
// of at most 63 bytes); empty when the request carries none, or a longer text.
std::string transfer_token(TMemGet& in);

}  // namespace kv
