/*
 * Turns a file or a folder tree into a queue of records and then into one byte stream. Adding
 * walks the tree and queues the records in sending order, with their local paths in a second
 * queue. Sending calls next_chunk, and advance after a file piece: the next record leaves the
 * queue once the reader has reached the end of the file before it, and taking a file's record
 * opens that file. The reader holds one window at a time, and its failed state stops the whole
 * stream.
 */
#include "client/transfer/core/file_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

// ---------------------------------------------------------------------------------------------
// Tfun_readmapfile

bool Tfun_readmapfile::open(const std::string& path, uint64_t limit) {
  // Closing first also clears failed_ and the offset, so one reader serves file after file.
  close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    log_syscall_error("open", errno, path);
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!S_ISREG(st.st_mode)) errno = EINVAL;
    log_syscall_error("fstat", errno, path);
    close();
    return false;
  }
  size_ = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit);
  offset_ = 0;
  // An empty file is at its end at once (offset 0, size 0), so it needs no window.
  if (size_ == 0) return true;
  if (::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL) != 0) log_error("posix_fadvise failed for %s", path.c_str());
  if (!view_) view_.reset(new uint8_t[kWindow]);  // not cleared: a small file touches little of it
  if (!read_window(0)) {
    close();
    return false;
  }
  return true;
}

// Fills the buffer from an offset that is a multiple of kWindow: 1200000 bytes give windows of
// 1048576 and 151424. pread may return less than asked, hence the loop; a 0 means the file is now
// shorter than size_ and counts as a failure.
bool Tfun_readmapfile::read_window(uint64_t offset) {
  view_length_ = static_cast<size_t>(std::min<uint64_t>(size_ - offset, kWindow));
  size_t have = 0;
  while (have < view_length_) {
    const ssize_t n = ::pread(fd_, view_.get() + have, view_length_ - have, static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0)
        log_syscall_error("pread", errno, "file window");
      else
        log_error("transfer: a file ended %llu bytes short of its size",
                  static_cast<unsigned long long>(size_ - offset - have));
      view_length_ = 0;
      failed_ = true;
      return false;
    }
    have += static_cast<size_t>(n);
  }
  return true;
}

// Points into view_ and moves nothing, so the piece is good until advance() reads the next window
// over it. The 151424-byte window above goes out as 131072 and 20352 bytes.
bool Tfun_readmapfile::next(const uint8_t*& data, uint32_t& length) const {
  if (fd_ < 0 || view_length_ == 0 || at_end()) return false;
  const uint64_t in_window = offset_ % kWindow;
  data = view_.get() + in_window;
  length = static_cast<uint32_t>(std::min<uint64_t>({size_ - offset_, kPiece, kWindow - in_window}));
  return true;
}

// count must not exceed the length next() gave: the offset then lands exactly on each window
// border, the only place where the next window is read. A failed read returns true as well, so ask
// failed() to tell it from the real end.
bool Tfun_readmapfile::advance(uint32_t count) {
  offset_ += count;
  if (offset_ > size_) offset_ = size_;
  if (offset_ < size_ && offset_ % kWindow == 0) read_window(offset_);
  return at_end();
}

void Tfun_readmapfile::close() {
  view_length_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
  offset_ = 0;
  failed_ = false;
}

// ---------------------------------------------------------------------------------------------
// Tfun_filepool

namespace {

// A relative name of the stream: "/" turned into "\".
std::string stream_name(const std::string& relative) {
  std::string out = relative;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

bool Tfun_filepool::new_node(bool is_folder, const std::string& local_path, const std::string& relative,
                             uint64_t size) {
  const std::string name = stream_name(relative);
  const std::u16string local = utf8_to_utf16(local_path);
  auto node = std::make_unique<tag_tcp_file_node>();
  // Checked before anything changes, so a refused name uses up no sequence number. The name is
  // measured in UTF-8 bytes, the local path in UTF-16 units.
  if (name.empty() || name.size() >= sizeof node->name || local.size() >= 260) {
    log_error("transfer: the name %s does not fit its record", relative.c_str());
    return false;
  }
  node->is_folder = is_folder ? 1 : 0;
  node->sequence = ++sequence_;
  node->size = is_folder ? 0 : size;
  std::memcpy(node->name, name.data(), name.size());
  if (!is_folder) std::memcpy(node->local_path, local.data(), local.size() * sizeof(char16_t));
  pending_.push_back(std::move(node));
  // A folder adds an empty path to keep both queues the same length, as next_node() takes one from
  // each.
  pending_paths_.push_back(is_folder ? std::string() : local_path);
  return true;
}

bool Tfun_filepool::add_file(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return false;
  struct stat st {};
  // A file that cannot be examined is still queued, with size 0.
  const uint64_t size = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  if (!new_node(false, path, name, size)) return false;
  total_ = size;
  return true;
}

bool Tfun_filepool::add_folder(const std::string& path) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder_mode_ = true;
  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos || slash < 1) return false;
  // For "/home/u/docs" the prefix is 8, so "/home/u/docs/a/b.txt" is sent as "docs\a\b.txt".
  root_prefix_ = slash + 1;
  const size_t before = pending_.size();
  if (!scan_folder(folder)) {
    pending_.clear();
    pending_paths_.clear();
    total_ = 0;
    return false;
  }
  return pending_.size() > before;
}

bool Tfun_filepool::scan_folder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    log_syscall_error("opendir", errno, folder);
    return true;  // an unreadable folder sends nothing of its own
  }
  bool ok = true;
  while (dirent* e = ::readdir(dir)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    const std::string full = folder + "/" + entry;
    struct stat st {};
    // lstat does not follow links, so a link back to a parent folder cannot make the walk endless.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (!new_node(false, full, full.substr(root_prefix_), static_cast<uint64_t>(st.st_size)))
        ok = false;
      else
        total_ += static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode) && entry[0] != '.') {
      if (!scan_folder(full) || !new_node(true, std::string(), full.substr(root_prefix_), 0)) ok = false;
    }
    // Leaves the loop rather than the method, so that the folder is still closed.
    if (!ok) break;
  }
  ::closedir(dir);
  return ok;
}

bool Tfun_filepool::next_node(const uint8_t*& data, uint32_t& length) {
  if (pending_.empty()) return false;
  std::unique_ptr<tag_tcp_file_node> node = std::move(pending_.front());
  pending_.pop_front();
  const std::string path = pending_paths_.front();
  pending_paths_.pop_front();
  if (!node->is_folder) {
    const uint64_t listed = node->size;
    uint64_t now = 0;
    // The listed size is the limit, so listed - now cannot go below zero. Listed 5000 and now 3000
    // takes 2000 off the total; a file grown to 9000 is cut at 5000 and the total stays.
    if (reader_.open(path, listed))
      now = reader_.size();
    else
      reader_.close();
    node->size = now;
    total_ -= listed - now;  // what cannot be sent is not announced
  }
  // done_ keeps the record alive, because data points into it after the return.
  done_.push_back(std::move(node));
  data = reinterpret_cast<const uint8_t*>(done_.back().get());
  length = kFileNodeSize;
  return true;
}

bool Tfun_filepool::next_chunk(const uint8_t*& data, uint32_t& length, bool& is_record) {
  // Must come first: a broken reader also reports at_end(), and the next record would follow a
  // half-sent file.
  if (reader_.failed()) return false;
  if (!reader_.at_end() && reader_.next(data, length)) {
    is_record = false;
    return true;
  }
  is_record = true;
  return next_node(data, length);
}

// Counts file bytes only, as total_ does. Calling it for a record would skip the first 808 bytes
// of the file just opened.
bool Tfun_filepool::advance(uint32_t count) {
  sent_ += count;
  if (!reader_.at_end()) reader_.advance(count);
  return complete();
}

}  // namespace kv
