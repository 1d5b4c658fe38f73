// Small services of the server libraries: the module record and program-relative paths, the
// local-address and free-port tests, text and GUID conversions, the line splitter, the guarded
// critical section, the file filter lists of config/, and the CRC-32 and MD5 texts.
//
// Each server library has one module record (svr_module()), filled by its start entry on the
// host's thread before any other thread of the library runs, and read-only afterwards. The free
// functions are thread-safe. tag_lock and Tlst_filefilter are thread-safe as described below.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/md5.h"
#include "platform/sync.h"

namespace kv {

// ---------------------------------------------------------------------------------------------
// Module record and paths

// Reads the size of an open file; false when the size cannot be read. The module record's
// file-size entry (tests put a failing one in its place).
using FileSizeProc = bool (*)(int fd, int64_t& size);
bool fstat_file_size(int fd, int64_t& size);

// The module record of a server library: the path its start entry was given (the host program's
// file) and the file-size entry.
struct Tsvr_module {
  std::string path;
  FileSizeProc file_size = &fstat_file_size;
};

// The module record of this library. Owned by the library; written by the start entry only.
Tsvr_module& svr_module();

// The program folder of the module record followed by `relative` ("\\config\\svrconfig.ini" or
// "config/svrconfig.ini"; backslashes become slashes). The program folder is the folder of the
// module's file, or the folder above it when that folder is bin/ (the install tree keeps programs
// and libraries in bin/); an empty module path gives the current directory.
std::string make_app_path(const Tsvr_module& module, std::string_view relative);
std::string make_app_path(std::string_view relative);  // svr_module()

// Index of the last separator ('\\' or '/') of a path; -1 when it has none or is empty.
int last_backslash(std::string_view text);

// Size of a file through the module's file-size entry. When the file cannot be opened for
// reading, `failed` is set and 0 returned; when the size cannot be read, 0 (failed stays clear).
uint64_t get_file_size(const Tsvr_module& module, const std::string& path, bool& failed);
uint64_t get_file_size(const std::string& path, bool& failed);  // svr_module()

// ---------------------------------------------------------------------------------------------
// Addresses and ports

// The IPv4 addresses of this host's name (gethostname + resolver), as dotted text.
std::vector<std::string> host_addresses();
// True when `address` equals one of the host name's IPv4 addresses exactly (text compare);
// false when any step fails. The second form compares against a given list.
bool is_local_address(std::string_view address);
bool is_local_address(std::string_view address, const std::vector<std::string>& host_list);

// The first port at or above `base_port` (up to 65534) that a socket of the kind (TCP when
// `udp` is false) can bind on `address` (every address when empty); 65535 when none can, or
// when the address is not an IPv4 address. A TCP probe sets SO_REUSEADDR, as the listeners do,
// and also listens, so that the port found is one a listener can take; the probe socket is
// closed before returning, so the port is only known to have been free at that moment.
int find_free_port(bool udp, int base_port, std::string_view address);

// ---------------------------------------------------------------------------------------------
// Texts

// UTF-16 text as UTF-8.
std::string wide_to_utf8(std::u16string_view text);

// Reads a text key of a profile file (at most size-1 characters) and stores it converted to the
// ANSI code page (GBK) into the fixed array `out` of `size` bytes, NUL-terminated and
// zero-padded; a value longer than the array is cut at a character boundary. false, with `out`
// untouched, when the key is missing or its value empty.
bool read_ini_ansi(const std::string& file, std::string_view section, std::string_view key, char* out,
                   size_t size);

// Writes a new GUID as 36 upper-case hex digits in groups 8-4-4-4-12 into `out` (no terminating
// zero; callers pass a zeroed buffer of 64 bytes). false, with nothing written, when no GUID
// could be made.
bool make_guid_string(char* out);

// The lines of an address-list file (at most read_limit bytes read), '\r' dropped, up to the
// first empty line, which ends the list; empty when the file cannot be read.
std::vector<std::string> read_address_list(const std::string& path, size_t read_limit);

// Cuts a text at each line end (CR LF; a lone LF also ends a line) and appends the pieces. Empty
// text gives no piece; a text not ending with a line end gives its rest as the last piece; a
// text ending with one gives no empty last piece. An empty line stops the cutting: the rest of
// the text, beginning with that line's end, becomes one last piece.
void split_lines(std::string_view text, std::vector<std::string>& out);

// ---------------------------------------------------------------------------------------------
// Guarded critical section: enter and leave take effect only while the lock is initialised;
// destroy clears the flag, and a second destroy does nothing. A thread that entered always
// leaves (also after destroy), so the section is never left held. Thread-safe.
class tag_lock {
 public:
  tag_lock() = default;
  ~tag_lock() = default;
  tag_lock(const tag_lock&) = delete;
  tag_lock& operator=(const tag_lock&) = delete;

  void init() { initialised_ = true; }
  void destroy() { initialised_ = false; }
  bool initialised() const { return initialised_.load(); }
  void enter();
  void leave();

 private:
  std::atomic<bool> initialised_{false};
  CriticalSection cs_;
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // written by the owner only
};

// Holds a tag_lock for a scope.
class tag_lock_guard {
 public:
  explicit tag_lock_guard(tag_lock& l) : l_(l) { l_.enter(); }
  ~tag_lock_guard() { l_.leave(); }
  tag_lock_guard(const tag_lock_guard&) = delete;
  tag_lock_guard& operator=(const tag_lock_guard&) = delete;

 private:
  tag_lock& l_;
};

// ---------------------------------------------------------------------------------------------
// File filter list: the address patterns of config/filefilterip.dat and the text of
// config/filefiltermsg.dat. One per server library, made at start. load() runs on the start
// thread (and on reloads); is_filtered_ip and the readers may run on any thread at the same time.
class Tlst_filefilter {
 public:
  static constexpr size_t kPatternSize = 64;     // one entry: at most 63 characters and a NUL
  static constexpr size_t kIpFileLimit = 8191;   // bytes of filefilterip.dat read
  static constexpr size_t kMessageSize = 8192;   // bytes of filefiltermsg.dat kept

  // The files are found under the program folder of the module record.
  Tlst_filefilter();
  explicit Tlst_filefilter(std::string program_folder);
  ~Tlst_filefilter();
  Tlst_filefilter(const Tlst_filefilter&) = delete;
  Tlst_filefilter& operator=(const Tlst_filefilter&) = delete;

  // Empties the list and the message, then reads both files when they exist. A line longer than
  // 63 characters does not fit an entry and is left out (logged).
  void load();
  // True when a pattern matches the address: the pattern's part before its first '*' (or the
  // whole pattern) equals the same number of leading characters of the address. "*" matches
  // every address.
  bool is_filtered_ip(std::string_view address);
  void clear();

  std::vector<std::string> patterns();
  std::string message();           // the raw bytes of filefiltermsg.dat
  uint16_t message_length();

 private:
  std::string folder_;
  tag_lock lock_;
  std::vector<std::string> patterns_;
  char message_[kMessageSize] = {};
  uint16_t message_length_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Digests

// CRC-32 of a whole file; 0 when it cannot be opened (and for an empty file).
uint32_t file_crc32(const std::string& path);
// The photo checksum: file_crc32 of the file as unsigned decimal text without leading zeros.
// A checksum of 0 (a missing, unreadable or empty file) means no photo: false, `out` untouched.
bool file_crc_text(const std::string& path, std::string& out);
// MD5 of the bytes as 32 lower-case hex digits and a terminating zero (33 bytes) into `out`.
void md5_hex(const void* data, size_t len, char* out);
// Appends the MD5 of the whole file, as 32 lower-case hex digits, to `out`; nothing is appended
// when the path is empty or the file cannot be read whole.
void md5_hex_file(const std::string& path, std::string& out);

}  // namespace kv
