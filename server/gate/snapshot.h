// Directory snapshots of the login server: the shared company part (Tlst_orgdata) with the
// directory data version, the club member table (Tlst_clubtable), and build_snapshot, which makes
// the compressed blob of one snapshot kind for one transfer connection.
//
// Blob: u32 raw length, then the raw snapshot compressed with zlib compress; a blob of size 0 is
// empty (no rows, a database failure, no zlib, or the compression failed). Raw texts end with a
// zero byte, numbers are little-endian, nothing is padded; a list whose statement failed is no
// bytes at all. Buffers grow with the directory up to the snapshot bound (a setting, 64 MiB unless
// set): a list that would pass it, or has more rows than its count can say, is refused whole (no
// bytes, as a failed statement) with a log line, never cut; a blob whose compressed form would
// pass the bound is empty, with a log line.
//
// Owners: the login worker makes the org-data object at every database open and the club table at
// start. Threads: engine workers build snapshots; the link thread marks changes. Thread-safe: the
// org-data object and the club table lock themselves.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zlib_binder.h"

namespace kv::gate {

class Tfun_gatedb;

// The snapshot bound unless set ([base] snapshotsize of the settings, in MiB).
constexpr size_t kSnapshotLimit = size_t{64} << 20;

// Snapshot kinds (the u16 of a list request).
enum : uint16_t {
  kSnapOrganisation = 8,
  kSnapUserTexts = 10,
  kSnapClubs = 11,
  kSnapOrder = 12,
  kSnapClubSearch = 17,
  kSnapRegistration = 18,
  kSnapGroups = 22,
};

// The club member table: one slot per club id below 1,000,000 (members and count).
class Tlst_clubtable {
 public:
  static constexpr uint32_t kSlots = 1000000;
  Tlst_clubtable();
  ~Tlst_clubtable();
  Tlst_clubtable(const Tlst_clubtable&) = delete;
  Tlst_clubtable& operator=(const Tlst_clubtable&) = delete;

  // The member count of a stored club; false when the club has no record.
  bool member_count(uint32_t cid, uint32_t& count) const;
  // Stores a member list for a club without one (ids of 1,000,000 or more are not stored).
  void store_if_absent(uint32_t cid, const std::vector<uint32_t>& members);
  void clear();

 private:
  struct tag_club {
    uint32_t cid;
    std::vector<uint32_t> members;
  };
  mutable std::mutex slots_lock_;
  std::vector<tag_club*> slots_;
  std::vector<std::unique_ptr<tag_club>> made_;
};

// Writes [dataversion] basedata of a settings file; the data version after `current`.
uint32_t next_data_version(uint32_t current);

class Tlst_orgdata {
 public:
  // The version is [dataversion] basedata of the settings file + 1 (1 in place of any value
  // above 65535), written back at once. The changed flag starts set.
  explicit Tlst_orgdata(std::string settings_path);
  ~Tlst_orgdata() = default;

  // Under the lock: rebuilds the buffer when changed (clearing the flag before it reads the rows,
  // so that a change stored meanwhile is marked anew; lists past `limit` bytes are refused), then
  // hands it out. The buffer handed out is never changed afterwards.
  std::shared_ptr<const std::vector<uint8_t>> company_part(Tfun_gatedb& db, size_t limit = kSnapshotLimit);
  std::vector<uint8_t> copy_company_part(Tfun_gatedb& db, size_t limit = kSnapshotLimit) {
    return *company_part(db, limit);
  }
  // The compressed kind-8 blob of `company` (a buffer company_part handed out) followed by a
  // user's own part (remarks, department text): `make` builds it once per distinct own part while
  // the company part stays, and every user with the same own part (most have none) shares it,
  // read-only: a transfer connection holds the one blob, never a copy of it.
  // Askers of one own part wait for the first one's blob; at most kKeptBlobs are kept.
  std::shared_ptr<const std::vector<uint8_t>> company_blob(const std::shared_ptr<const std::vector<uint8_t>>& company,
                                                           const std::vector<uint8_t>& own,
                                                           const std::function<std::vector<uint8_t>()>& make);
  static constexpr size_t kKeptBlobs = 64;
  // Raises the version once per change: nothing when the flag is already set.
  void mark_changed();
  uint32_t data_version() const { return version_.load(); }
  bool changed() const { return changed_.load(); }

 private:
  std::string settings_path_;
  std::mutex lock_;
  std::shared_ptr<const std::vector<uint8_t>> buffer_;
  size_t buffer_limit_ = 0;  // the bound the buffer was built under
  std::atomic<bool> changed_{true};
  std::atomic<uint32_t> version_{1};
  struct tag_blob {
    std::mutex lock;
    bool made = false;
    std::shared_ptr<const std::vector<uint8_t>> blob;
  };
  std::mutex blobs_lock_;
  std::shared_ptr<const std::vector<uint8_t>> blobs_company_;  // the company part the blobs hold
  std::map<std::vector<uint8_t>, std::shared_ptr<tag_blob>> blobs_;
};

// What build_snapshot needs.
struct tag_snapshot_context {
  Tfun_gatedb* db = nullptr;
  const ZlibApi* zlib = nullptr;  // null when zlib is not bound
  Tlst_orgdata* orgdata = nullptr;
  Tlst_clubtable* clubs = nullptr;
  bool registration_on = false;
  size_t limit = kSnapshotLimit;  // the snapshot bound: raw lists and the compressed blob
};

// The raw (uncompressed) snapshot of a kind; false when the kind gives nothing (an empty blob).
bool build_raw_snapshot(const tag_snapshot_context& ctx, uint16_t kind, uint32_t id, std::string_view text,
                        std::vector<uint8_t>& raw);
// The blob of a kind: u32 raw length + compressed bytes; empty when there is nothing to send.
// Kind 8 shares the compressed company part (Tlst_orgdata::company_blob): what a transfer hands
// out is that blob itself (never null).
std::shared_ptr<const std::vector<uint8_t>> build_shared_snapshot(const tag_snapshot_context& ctx, uint16_t kind,
                                                                  uint32_t id, std::string_view text);
// The same as a copy of its own.
std::vector<uint8_t> build_snapshot(const tag_snapshot_context& ctx, uint16_t kind, uint32_t id,
                                    std::string_view text);
// u32 raw length + the raw bytes compressed within the bound; empty (with a log line) when they
// do not fit or zlib is missing.
std::vector<uint8_t> compress_blob(const tag_snapshot_context& ctx, uint16_t kind, const std::vector<uint8_t>& raw);

// The single lists (each appends to `out`; false when its statement failed or the list was
// refused for the bound, nothing appended then).
bool put_department_list(Tfun_gatedb& db, std::vector<uint8_t>& out, size_t limit = kSnapshotLimit);
bool put_user_list(Tfun_gatedb& db, std::vector<uint8_t>& out, size_t limit = kSnapshotLimit);
bool put_membership_list(Tfun_gatedb& db, std::vector<uint8_t>& out, size_t limit = kSnapshotLimit);

}  // namespace kv::gate
