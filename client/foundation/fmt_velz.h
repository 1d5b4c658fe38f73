// The .velz package: the client's own container of files.
//
// Layout (little-endian, no padding): a 12-byte header ("velz", u32 version 3, u8 entry count,
// three zero bytes); per entry a 44-byte record (u32 size of the compressed data, u32 name
// length, 32 lower-case hex characters of the MD5 of the uncompressed file, u32 zero), the name
// (UTF-8 bytes in version 3; UTF-16LE units, counted in units, in other versions) and the file
// compressed as a gzip stream; then the trailer "zend". An empty package is 16 bytes.
//
// Tfmt_velz_encode writes packages (always version 3); Tfmt_velz_decode unpacks them into a
// folder, leaving alone a target that already has the entry's digest. Entry names that are not
// plain file names (empty, ".", "..", holding '/' or '\\') are refused: such an entry is skipped.
// Packages come from other users, so unpacking is bounded: the package's entries together may
// inflate to at most unpack_limit bytes (64 MiB unless set); the entry that would pass it, and
// every entry after it, is not unpacked. Each entry is inflated into a temporary file of the
// folder and renamed over its target only once it is whole, so a failure never damages an
// existing file.
//
// Owner: whoever makes the object; an object serves one caller at a time (no lock). Temporary
// files are named after their source or target (suffix ".imte"), so two operations on the same
// paths at once would collide. Compression goes through g_fun_zlib (or the Tfun_zlib given).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kv {

class Tfun_zlib;

constexpr size_t kVelzHeaderSize = 12;
constexpr size_t kVelzRecordSize = 44;
constexpr uint32_t kVelzVersion = 3;
constexpr size_t kVelzMaxEntries = 255;

class Tfmt_velz {
 public:
  explicit Tfmt_velz(Tfun_zlib* zlib = nullptr);
  virtual ~Tfmt_velz();
  Tfmt_velz(const Tfmt_velz&) = delete;
  Tfmt_velz& operator=(const Tfmt_velz&) = delete;

  // Size in bytes of an open stream (its position is kept); -1 for a null stream.
  static int64_t get_file_size(std::FILE* file);
  // Copies count bytes from the source's position to the target (count <= 0: the source's whole
  // size) in pieces of at most 500 bytes; stops early when a read returns nothing. Returns the
  // bytes copied.
  static int64_t copy_data(std::FILE* source, std::FILE* target, int64_t count);

 protected:
  Tfun_zlib* zlib() const;

  std::FILE* file_ = nullptr;
  uint8_t header_[kVelzHeaderSize] = {};
  uint32_t entries_ = 0;
  Tfun_zlib* zlib_;
};

class Tfmt_velz_encode : public Tfmt_velz {
 public:
  using Tfmt_velz::Tfmt_velz;
  ~Tfmt_velz_encode() override;

  // Creates (or truncates) the package and writes the header; a null path does nothing. A package
  // still open is closed first.
  void create(const char16_t* path);
  // Adds the file as one entry called name. Nothing is added when the file cannot be read, when
  // the package already holds 255 entries, or when the name is empty or longer than 511 bytes.
  void add_file(std::u16string_view path, std::u16string_view name);
  // Writes one entry: the 44-byte record (data size and digest filled in), the name, and the rest
  // of source (the compressed data); fills in the name length and counts the entry.
  void write_entry(uint8_t record[kVelzRecordSize], std::u16string_view name, std::FILE* source);
  // Writes the trailer and the final header and closes the package.
  void close();
  bool is_open() const { return file_ != nullptr; }
};

// Called once for each entry in place after unpacking: the target path and the caller's values.
using velz_entry_callback = void (*)(const char16_t* target_path, uintptr_t value1, uintptr_t value2);

// The most a package's entries may inflate to together.
constexpr uint64_t kVelzUnpackLimit = 64ull * 1024 * 1024;

class Tfmt_velz_decode : public Tfmt_velz {
 public:
  using Tfmt_velz::Tfmt_velz;

  uint64_t unpack_limit = kVelzUnpackLimit;

  // Unpacks every entry into the folder; returns the number of entries in place afterwards
  // (written now or found unchanged); 0 when the package is missing, unreadable, foreign or empty.
  int unpack_to_folder(std::u16string_view package, std::u16string_view folder, velz_entry_callback callback,
                       uintptr_t value1, uintptr_t value2);
};

}  // namespace kv
