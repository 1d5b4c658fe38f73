/*
 * Writes and reads a package: a header, then for each entry a fixed record, its name and its gzip
 * data, and a closing "zend" mark. The writer runs create, add_file for each file, then close,
 * which goes back to fill in the entry count. The reader checks the header and walks the entries
 * in order, unpacking each into the folder unless a file with the same MD5 is there already. Both
 * sides keep the package in file_ and pass gzip data through temporary .imte files.
 */
#include "client/foundation/fmt_velz.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/fun_md5.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {
namespace {

constexpr size_t kMaxNameUnits = 4096;  // a name longer than this is not a file name
// What gzip adds to data that does not compress: an entry's compressed data beyond the unpack
// budget by more than this cannot inflate within it.
constexpr uint64_t kGzipSlack = 64 * 1024;

int64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}
constexpr size_t kMaxWrittenName = 511;

// Low byte first whatever the host's byte order: 0x0102 is stored as 02 01 00 00.
void store_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t load_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A missing file is no error, so failure paths may call this whether or not the file was made.
void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, path);
}

}  // namespace

Tfmt_velz::Tfmt_velz(Tfun_zlib* zlib) : zlib_(zlib) {}

Tfmt_velz::~Tfmt_velz() {
  if (file_) std::fclose(file_);
}

Tfun_zlib* Tfmt_velz::zlib() const { return zlib_ ? zlib_ : g_fun_zlib; }

int64_t Tfmt_velz::get_file_size(std::FILE* file) {
  if (!file) return -1;
  off_t here = ::ftello(file);
  if (::fseeko(file, 0, SEEK_END) != 0) return -1;
  off_t size = ::ftello(file);
  ::fseeko(file, here, SEEK_SET);
  return static_cast<int64_t>(size);
}

// A count of 0 or less means the size of the whole source, not the rest from its current position;
// write_entry relies on this. The result counts the bytes read and falls below count when the
// source ends early.
int64_t Tfmt_velz::copy_data(std::FILE* source, std::FILE* target, int64_t count) {
  if (!source || !target) return 0;
  if (count <= 0) count = get_file_size(source);
  if (count <= 0) return 0;
  char buf[500];
  int64_t copied = 0;
  while (copied < count) {
    size_t want = static_cast<size_t>(std::min<int64_t>(count - copied, static_cast<int64_t>(sizeof buf)));
    size_t got = std::fread(buf, 1, want, source);
    if (got == 0) break;
    std::fwrite(buf, 1, got, target);
    copied += static_cast<int64_t>(got);
  }
  return copied;
}

// ---- writer ----

Tfmt_velz_encode::~Tfmt_velz_encode() { close(); }

void Tfmt_velz_encode::create(const char16_t* path) {
  if (!path) return;
  if (file_) close();
  std::string p = to_system_path(path);
  file_ = std::fopen(p.c_str(), "wb");
  if (!file_) {
    log_syscall_error("fopen", errno, p);
    return;
  }
  std::memset(header_, 0, sizeof header_);
  std::memcpy(header_, "velz", 4);
  store_u32(header_ + 4, kVelzVersion);
  entries_ = 0;
  // Holds the header's place with an entry count of 0. The reader refuses that count, so a package
  // that was never closed is not unpacked.
  std::fwrite(header_, 1, sizeof header_, file_);
}

void Tfmt_velz_encode::add_file(std::u16string_view path, std::u16string_view name) {
  if (!file_) return;
  if (path.size() >= 2 && path.substr(path.size() - 2) == u"\r\n") path.remove_suffix(2);
  // The header keeps the count in one byte, so this limit must not pass 255.
  if (entries_ >= kVelzMaxEntries) {
    log_error("package entry refused: the package already holds %zu entries", kVelzMaxEntries);
    return;
  }
  std::string name_utf8 = utf16_to_utf8(name);
  if (name_utf8.empty() || name_utf8.size() > kMaxWrittenName) {
    log_error("package entry refused: name of %zu bytes", name_utf8.size());
    return;
  }
  std::string src = to_system_path(path);
  std::FILE* probe = std::fopen(src.c_str(), "rb");
  if (!probe) return;
  std::fclose(probe);
  Tfun_zlib* z = zlib();
  if (!z) return;
  std::u16string temp(path);
  temp += u".imte";
  std::string temp_sys = to_system_path(temp);
  if (!z->compress_file(path, temp, false)) {
    remove_file(temp_sys);
    return;
  }
  std::string digest;
  // The digest is taken from the original file, not its gzip data, so the reader can compare it
  // with a file already in the folder.
  Tfun_md5().get_file_md5_string(path, digest);
  std::FILE* tf = std::fopen(temp_sys.c_str(), "rb");
  if (!tf) {
    remove_file(temp_sys);
    return;
  }
  int64_t size = get_file_size(tf);
  if (digest.size() != 32 || size < 0 || size > 0xFFFFFFFFLL) {
    std::fclose(tf);
    remove_file(temp_sys);
    return;
  }
  uint8_t record[kVelzRecordSize] = {};
  // Record layout: gzip size at 0, name length at 4 (set by write_entry), 32 digest characters at
  // 8.
  store_u32(record, static_cast<uint32_t>(size));
  std::memcpy(record + 8, digest.data(), 32);
  write_entry(record, name, tf);
  std::fclose(tf);
  remove_file(temp_sys);
}

// Copies the whole of source, so the size the caller put in the record must match it; otherwise
// the reader would miss the start of the next entry.
void Tfmt_velz_encode::write_entry(uint8_t record[kVelzRecordSize], std::u16string_view name, std::FILE* source) {
  if (!file_) return;
  std::string name_utf8 = utf16_to_utf8(name);
  store_u32(record + 4, static_cast<uint32_t>(name_utf8.size()));
  std::fwrite(record, 1, kVelzRecordSize, file_);
  std::fwrite(name_utf8.data(), 1, name_utf8.size(), file_);
  copy_data(source, file_, 0);
  ++entries_;
}

void Tfmt_velz_encode::close() {
  if (!file_) return;
  std::fwrite("zend", 1, 4, file_);
  // The count is known only now, so the header is written a second time over the first.
  header_[8] = static_cast<uint8_t>(entries_ & 0xFF);
  std::fseek(file_, 0, SEEK_SET);
  std::fwrite(header_, 1, sizeof header_, file_);
  if (std::fclose(file_) != 0) log_syscall_error("fclose", errno, "package");
  file_ = nullptr;
  entries_ = 0;
}

// ---- reader ----

int Tfmt_velz_decode::unpack_to_folder(std::u16string_view package, std::u16string_view folder,
                                       velz_entry_callback callback, uintptr_t value1, uintptr_t value2) {
  // file_ stays open until finish runs, so a call made from the callback on the same object ends
  // here.
  if (file_) return 0;
  if (!Tfun_commoncc::file_exists(package)) return 0;
  std::string pkg = to_system_path(package);
  file_ = std::fopen(pkg.c_str(), "rb");
  if (!file_) return 0;
  auto finish = [this](int result) {
    std::fclose(file_);
    file_ = nullptr;
    return result;
  };
  if (std::fread(header_, 1, sizeof header_, file_) != sizeof header_ || std::memcmp(header_, "velz", 4) != 0 ||
      header_[8] == 0) {
    return finish(0);
  }
  const uint32_t version = load_u32(header_ + 4);
  const int count = header_[8];
  Tfun_zlib* z = zlib();
  std::u16string base(folder);
  if (base.empty() || (base.back() != u'/' && base.back() != u'\\')) base += u'/';

  int in_place = 0;
  // One budget for the whole package: it shrinks by the real size of each file unpacked, while
  // files already in place cost nothing.
  uint64_t budget = unpack_limit;
  std::vector<uint8_t> name_bytes;
  for (int i = 0; i < count; ++i) {
    uint8_t record[kVelzRecordSize];
    if (std::fread(record, 1, sizeof record, file_) != sizeof record) break;
    const uint32_t data_size = load_u32(record);
    const uint32_t name_len = load_u32(record + 4);
    if (name_len > kMaxNameUnits) {
      log_error("package %s: entry %d has a name of %u units; reading stops", pkg.c_str(), i, name_len);
      break;
    }
    // The length counts bytes in the kVelzVersion format and 16-bit units otherwise: a name_len of
    // 5 means 5 or 10 bytes.
    const size_t name_size = version == kVelzVersion ? name_len : static_cast<size_t>(name_len) * 2;
    name_bytes.assign(name_size, 0);
    if (name_size > 0 && std::fread(name_bytes.data(), 1, name_size, file_) != name_size) break;
    std::u16string name;
    if (version == kVelzVersion) {
      // Working on bytes is enough, since in UTF-8 a colon's byte is never part of a longer
      // character.
      for (uint8_t& b : name_bytes) {
        if (b == ':') b = ' ';
      }
      name = utf8_to_utf16(std::string_view(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size()));
    } else {
      for (size_t k = 0; k + 1 < name_bytes.size(); k += 2) {
        name += static_cast<char16_t>(name_bytes[k] | (name_bytes[k + 1] << 8));
      }
    }
    if (!is_plain_file_name(utf16_to_utf8(name))) {
      log_error("package %s: entry name refused (it would leave the target folder)", pkg.c_str());
      // The refused entry's data still has to be passed over, so that the next read starts at a
      // record.
      if (::fseeko(file_, static_cast<off_t>(data_size), SEEK_CUR) != 0) break;
      continue;
    }
    const std::u16string target = base + name;
    const std::string target_sys = to_system_path(target);
    // A target with the entry's digest is in place already.
    if (Tfun_commoncc::file_exists(target)) {
      std::string digest;
      Tfun_md5().get_file_md5_string(target, digest);
      if (digest.size() == 32 && std::memcmp(digest.data(), record + 8, 32) == 0) {
        ++in_place;
        if (callback) callback(target.c_str(), value1, value2);
        if (::fseeko(file_, static_cast<off_t>(data_size), SEEK_CUR) != 0) break;
        continue;
      }
    }
    const std::u16string temp = target + u".imte";
    const std::string temp_sys = to_system_path(temp);
    // A cheap test before any copying: with 1000000 bytes of budget left, up to 1065536 bytes of
    // gzip data go on, and decompress_file applies the exact limit.
    if (data_size > budget + kGzipSlack) {
      log_error("package %s: entry %d of %u bytes passes what the package may unpack; unpacking stops", pkg.c_str(),
                i, data_size);
      break;
    }
    std::FILE* tf = std::fopen(temp_sys.c_str(), "wb");
    if (!tf) {
      log_syscall_error("fopen", errno, temp_sys);
      if (::fseeko(file_, static_cast<off_t>(data_size), SEEK_CUR) != 0) break;
      continue;
    }
    // A size of 0 must not reach copy_data, which would take it as the whole package.
    int64_t copied = data_size > 0 ? copy_data(file_, tf, data_size) : 0;
    std::fclose(tf);
    if (copied != static_cast<int64_t>(data_size)) {  // the package ends inside this entry
      log_error("package %s: entry %d is cut short", pkg.c_str(), i);
      remove_file(temp_sys);
      break;
    }
    // Inflated beside the target under a name of its own, then renamed over it once whole.
    std::string whole_sys = to_system_path(base) + ".velz-XXXXXX";
    // mkstemp fills in the XXXXXX in place, so whole_sys is the real name from here on. The empty
    // file keeps the name taken until decompress_file opens it for writing.
    int whole_fd = ::mkstemp(whole_sys.data());
    if (whole_fd < 0) {
      log_syscall_error("mkstemp", errno, whole_sys);
      remove_file(temp_sys);
      continue;
    }
    ::close(whole_fd);
    const std::u16string whole = utf8_to_utf16(whole_sys);
    bool too_big = false;
    // On success decompress_file deletes the .imte file itself; on failure both temporaries may
    // remain, so both are removed.
    if (!z || !z->decompress_file(temp, whole, true, budget, &too_big)) {
      remove_file(temp_sys);
      remove_file(whole_sys);
      if (too_big) {
        log_error("package %s: entry %d passes the %llu bytes the package may unpack; unpacking stops",
                  pkg.c_str(), i, static_cast<unsigned long long>(unpack_limit));
        break;
      }
      log_error("package %s: entry %d could not be decompressed", pkg.c_str(), i);
      continue;
    }
    const int64_t size = file_size(whole_sys);
    if (size < 0 || ::rename(whole_sys.c_str(), target_sys.c_str()) != 0) {
      if (size >= 0) log_syscall_error("rename", errno, target_sys);
      remove_file(whole_sys);
      continue;
    }
    // decompress_file wrote no more than budget bytes, so this cannot wrap below zero.
    budget -= static_cast<uint64_t>(size);
    ++in_place;
    if (callback) callback(target.c_str(), value1, value2);
  }
  return finish(in_place);
}

}  // namespace kv
