/*
 * Gives server code its shared helpers: paths built from one module record, host address and port
 * probes, text cutting, a lock that can be switched off, an address filter and digest texts. The
 * filter ties several of them together: its folder comes from the module record unless the caller
 * names one, load() cuts the pattern file with split_lines, and its readers share the lists under
 * a tag_lock. Helpers without a module argument use svr_module(), so its path must be filled in
 * before they are called.
 */
#include "framework/utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/codepage.h"
#include "platform/crc32.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text_cut.h"

namespace kv {

// ---------------------------------------------------------------------------------------------
// Module record and paths

bool fstat_file_size(int fd, int64_t& size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    log_syscall_error("fstat", errno);
    return false;
  }
  size = static_cast<int64_t>(st.st_size);
  return true;
}

Tsvr_module& svr_module() {
  // Built on the first call, so code that runs during static initialisation can use it too.
  static Tsvr_module module;
  return module;
}

std::string make_app_path(const Tsvr_module& module, std::string_view relative) {
  return join_path(program_folder_of(module.path), relative);
}

std::string make_app_path(std::string_view relative) { return make_app_path(svr_module(), relative); }

int last_backslash(std::string_view text) {
  size_t p = text.find_last_of("\\/");
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

uint64_t get_file_size(const Tsvr_module& module, const std::string& path, bool& failed) {
  failed = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    failed = true;
    return 0;
  }
  int64_t size = 0;
  // A record with a null file-size entry is treated like a size that cannot be read: 0, with
  // failed left clear.
  bool ok = module.file_size && module.file_size(fd, size);
  ::close(fd);
  return ok && size > 0 ? static_cast<uint64_t>(size) : 0;
}

uint64_t get_file_size(const std::string& path, bool& failed) { return get_file_size(svr_module(), path, failed); }

// ---------------------------------------------------------------------------------------------
// Addresses and ports

std::vector<std::string> host_addresses() {
  std::vector<std::string> list;
  char name[256] = {};
  // The last byte is kept out of the call, so a name that gets truncated still ends with a zero.
  if (::gethostname(name, sizeof name - 1) != 0) {
    log_syscall_error("gethostname", errno);
    return list;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Asking for one socket type keeps the resolver from returning the same address once per type;
  // the text compare below drops duplicates that remain.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0) {
    debug_printf("getaddrinfo %s failed: %s", name, ::gai_strerror(rc));
    return list;
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
      std::string s(text);
      bool dup = false;
      for (const std::string& have : list) dup = dup || have == s;
      if (!dup) list.push_back(s);
    }
  }
  ::freeaddrinfo(res);
  return list;
}

bool is_local_address(std::string_view address, const std::vector<std::string>& host_list) {
  if (address.empty()) return false;
  for (const std::string& a : host_list) {
    if (a == address) return true;
  }
  return false;
}

bool is_local_address(std::string_view address) {
  // Tested here as well, so that an empty address does not cost a resolver lookup. Any other
  // address resolves the host name anew on each call; use the list form for repeated tests.
  if (address.empty()) return false;
  return is_local_address(address, host_addresses());
}

int find_free_port(bool udp, int base_port, std::string_view address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!address.empty()) {
    std::string a(address);
    if (::inet_pton(AF_INET, a.c_str(), &sa.sin_addr) != 1) {
      log_error("find_free_port: not an IPv4 address: %s", a.c_str());
      return 65535;
    }
  }
  // Port 0 would let the system pick a port, and the bind would then succeed without telling
  // anything about the number returned. A base above 65534 skips the loop and gives 65535.
  if (base_port < 1) base_port = 1;
  for (int port = base_port; port <= 65534; ++port) {
    int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      // Without a probe socket the base is the best answer there is.
      log_syscall_error("socket", errno, "find_free_port");
      return base_port;
    }
    if (!udp) {
      int on = 1;
      // Lets the bind pass over old connections in TIME_WAIT, which would not stop a real listener
      // either. A failure is only logged; the probe then just becomes stricter.
      if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        log_syscall_error("setsockopt", errno, "SO_REUSEADDR");
      }
    }
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    // With SO_REUSEADDR a bind alone can succeed beside another socket that is bound but not
    // listening, so listen is the deciding test for TCP.
    if (ok && !udp) ok = ::listen(fd, 1) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 65535;
}

// ---------------------------------------------------------------------------------------------
// Texts

std::string wide_to_utf8(std::u16string_view text) { return utf16_to_utf8(text); }

namespace {
// The longest prefix of a GBK text that fits `limit` bytes without cutting a double-byte
// character.
size_t gbk_prefix(std::string_view s, size_t limit) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A lead byte counts as two only when a byte follows it. With two double-byte characters and a
    // limit of 3, i reaches 2, then 2 + 2 exceeds 3 and the result is 2.
    size_t w = (c >= 0x81 && c <= 0xFE && i + 1 < s.size()) ? 2 : 1;
    if (i + w > limit) break;
    i += w;
  }
  return i;
}
}  // namespace

bool read_ini_ansi(const std::string& file, std::string_view section, std::string_view key, char* out,
                   size_t size) {
  if (!out || size == 0) return false;
  std::u16string wide = utf8_to_utf16(profile_get_string(file, section, key, ""));
  // First of two cuts: this one counts UTF-16 units, the later one GBK bytes, since a character
  // may need two. With size 8, seven Chinese characters become 14 bytes, and gbk_prefix keeps 6 of
  // them.
  wide.resize(utf16_cut(wide, size - 1));  // surrogate pairs kept whole
  if (wide.empty()) return false;
  std::string ansi = utf16_to_codepage(wide, kCodePageGbk);
  size_t n = gbk_prefix(ansi, size - 1);
  std::memcpy(out, ansi.data(), n);
  // n is at most size - 1, so at least one zero is written and the text is terminated.
  std::memset(out + n, 0, size - n);
  return true;
}

bool make_guid_string(char* out) {
  if (!out) return false;
  std::string g = make_guid_text();
  // The copy below reads exactly 36 bytes, so any other length is refused before out is touched.
  if (g.size() != 36) return false;
  std::memcpy(out, g.data(), 36);
  return true;
}

// Appends to out without clearing it. Example: "a\r\nb\n\r\nc" gives "a", "b" and "\r\nc", because
// the empty third line stops the cutting.
void split_lines(std::string_view text, std::vector<std::string>& out) {
  size_t p = 0;
  while (p < text.size()) {
    size_t lf = text.find('\n', p);
    if (lf == std::string_view::npos) {
      out.emplace_back(text.substr(p));
      return;
    }
    // The lf > p test keeps the look-back inside the current line; at the very start of the text,
    // lf - 1 would lie before it.
    size_t end = (lf > p && text[lf - 1] == '\r') ? lf - 1 : lf;
    if (end == p) {  // an empty line: the rest, from its line end on, is the last piece
      out.emplace_back(text.substr(p));
      return;
    }
    out.emplace_back(text.substr(p, end - p));
    p = lf + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Guarded critical section

void tag_lock::enter() {
  // A skipped enter needs no record: leave() finds that this thread is not the owner and does
  // nothing.
  if (!initialised_.load()) return;
  cs_.enter();
  owner_.store(std::this_thread::get_id());
  ++depth_;
}

void tag_lock::leave() {
  // Readable without holding the section, because a thread's own id is stored only by that thread.
  // The test does not ask for initialised_, so a thread inside can still get out after destroy().
  if (owner_.load() != std::this_thread::get_id()) return;  // this thread did not enter
  // Nested enters keep the owner until the outermost leave. The owner is cleared before the
  // section is released; afterwards it could wipe out the id of the next thread in.
  if (--depth_ == 0) owner_.store(std::thread::id());
  cs_.leave();
}

// ---------------------------------------------------------------------------------------------
// File filter list

Tlst_filefilter::Tlst_filefilter() : Tlst_filefilter(program_folder_of(svr_module().path)) {}

Tlst_filefilter::Tlst_filefilter(std::string program_folder) : folder_(std::move(program_folder)) {
  // Needed before any use: until init() the guards in the methods have no effect.
  lock_.init();
}

Tlst_filefilter::~Tlst_filefilter() {
  // Must come before destroy(), since clear() relies on the lock being active.
  clear();
  lock_.destroy();
}

std::vector<std::string> read_address_list(const std::string& path, size_t read_limit) {
  std::vector<std::string> lines;
  std::string text;
  if (!read_file(path, text, read_limit)) return lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line holding only '\r' is empty by now, so it ends the list as well.
    if (line.empty()) break;  // an empty line ends the list
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return lines;
}

// Both files are read and cut into local variables first, so readers wait only for the short
// exchange at the end. A file that is absent or unreadable leaves its part empty, replacing what
// an earlier load had stored.
void Tlst_filefilter::load() {
  std::vector<std::string> list;
  std::string ip_text;
  std::string ip_file = join_path(folder_, "config/filefilterip.dat");
  // One byte more than the limit is requested, so that a longer file can be told from one of
  // exactly 8191 bytes.
  if (file_exists(ip_file) && read_file(ip_file, ip_text, kIpFileLimit + 1)) {
    if (ip_text.size() > kIpFileLimit) {
      // Only the first 8191 bytes count. A line cut there is left out whole: a cut pattern would
      // be a shorter prefix and match more addresses than written.
      ip_text.resize(kIpFileLimit);
      size_t end = ip_text.find_last_of('\n');
      // Keeps everything up to the last complete line; without a line end in the first 8191 bytes
      // no pattern remains.
      ip_text.resize(end == std::string::npos ? 0 : end + 1);
      log_error("filefilterip.dat is longer than %zu bytes; the rest is left out", kIpFileLimit);
    }
    std::vector<std::string> pieces;
    split_lines(ip_text, pieces);
    for (std::string& piece : pieces) {
      if (piece.empty()) continue;
      if (piece.size() >= kPatternSize) {
        log_error("filefilterip.dat: a pattern of %zu characters does not fit (at most %zu); left out",
                  piece.size(), kPatternSize - 1);
        continue;
      }
      list.push_back(std::move(piece));
    }
  }
  std::string msg;
  std::string msg_file = join_path(folder_, "config/filefiltermsg.dat");
  if (!file_exists(msg_file) || !read_file(msg_file, msg, kMessageSize)) msg.clear();

  tag_lock_guard g(lock_);
  patterns_ = std::move(list);
  std::memset(message_, 0, sizeof message_);
  // Fits because the read was limited to kMessageSize. A full message leaves no room for a
  // terminating zero, so readers must go by message_length_.
  std::memcpy(message_, msg.data(), msg.size());
  message_length_ = static_cast<uint16_t>(msg.size());
}

bool Tlst_filefilter::is_filtered_ip(std::string_view address) {
  tag_lock_guard g(lock_);
  for (const std::string& pattern : patterns_) {
    std::string_view prefix(pattern);
    size_t star = prefix.find('*');
    if (star != std::string_view::npos) prefix = prefix.substr(0, star);
    if (address.size() >= prefix.size() && address.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

void Tlst_filefilter::clear() {
  tag_lock_guard g(lock_);
  patterns_.clear();
  patterns_.shrink_to_fit();
  std::memset(message_, 0, sizeof message_);
  message_length_ = 0;
}

std::vector<std::string> Tlst_filefilter::patterns() {
  tag_lock_guard g(lock_);
  // Returns a copy made under the lock, so the caller's list stays valid through a later load() or
  // clear().
  return patterns_;
}

std::string Tlst_filefilter::message() {
  tag_lock_guard g(lock_);
  return std::string(message_, message_length_);
}

uint16_t Tlst_filefilter::message_length() {
  tag_lock_guard g(lock_);
  return message_length_;
}

// ---------------------------------------------------------------------------------------------
// Digests

uint32_t file_crc32(const std::string& path) { return crc32_of_file(path); }

bool file_crc_text(const std::string& path, std::string& out) {
  // An empty path takes the same way out as a checksum of 0, without trying to open a file.
  const uint32_t crc = path.empty() ? 0 : file_crc32(path);
  if (crc == 0) return false;
  out = std::to_string(static_cast<unsigned long>(crc));
  return true;
}

void md5_hex(const void* data, size_t len, char* out) {
  std::string h = md5_hex(data, len);
  // Copies the 32 digits and the zero that c_str() supplies, so out needs room for 33 bytes.
  std::memcpy(out, h.c_str(), 33);
}

void md5_hex_file(const std::string& path, std::string& out) {
  if (path.empty()) return;
  out += md5_hex_of_file(path);
}

}  // namespace kv
