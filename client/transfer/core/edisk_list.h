// Trun_edisklist: the client's in-memory listing of the signed-in user's three cloud-disk areas,
// with each area's quota and the bytes used.
//
// Areas (disk type): 0 shared disk, 1 department disk, 2 personal disk. An entry's path is
// UTF-16 with backslash separators, starting with a backslash and without one at the end
// ("\docs\plan.txt" is a file in the folder "\docs"); paths longer than 1044 characters are
// refused. Dates are "%d-%02d-%02d %02d:%02d:%02d" texts of at most 31 bytes (longer ones cut).
//
// The listing parser fills it after sign-in; the cloud-disk window reads and changes it; change
// notices of other users' work (2505-2507, as records posted to the main window) are applied
// with the apply_* operations, which take the record over. The sign-in reply sets the three
// quotas, the own-rights command 4008 the personal one.
//
// Ownership: one instance, made by the main window before it signs in (g_edisklist) and deleted
// when it closes; the list owns its entries (pointers handed out stay valid until remove or
// clear). Thread-safe: every operation takes the list's lock, so the listing parser may fill it on
// its worker while the interface thread reads; the quotas are atomics written by the session's
// connection thread.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum Tedisk_type : uint32_t { kDiskShared = 0, kDiskDept = 1, kDiskPersonal = 2 };
// The quotas, in the order the sign-in reply sends them.
enum Tedisk_quota : uint32_t { kQuotaPersonal = 0, kQuotaDept = 1, kQuotaShared = 2 };

// One file or folder of an area.
struct tag_edisk_node {
  static constexpr size_t kPath = 1044;  // characters
  static constexpr size_t kDate = 31;    // bytes
  uint32_t disk_type = 0;
  uint8_t folder = 0;
  std::u16string path;
  uint64_t size = 0;  // 0 for folders
  std::string date;
};

// Change-notice kinds of 2140 / 2141.
enum : uint16_t { kEdiskFileAdded = 0, kEdiskFileRemoved = 1, kEdiskFolderAdded = 2, kEdiskFolderRemoved = 3 };

// The records of the change notices (texts are the packet's UTF-8 bytes, zero-terminated).
struct tag_edisk_notice {  // 2140, shared disk
  uint16_t kind = 0;
  char path[512] = {};
  uint32_t value = 0;  // a file's size
};
struct tag_edisk_dept_notice {  // 2141, department disk
  uint32_t did = 0;
  uint16_t kind = 0;
  char path[512] = {};
  uint32_t value = 0;
};
struct tag_edisk_rename_notice {  // 2142
  uint32_t id = 0;
  uint16_t disk_type = 0;
  char old_path[512] = {};
  char new_path[512] = {};
  uint8_t reserved = 0;
  uint8_t folder = 0;
};

class Trun_edisklist {
 public:
  static constexpr size_t kSearchLimit = 8;

  Trun_edisklist() = default;
  virtual ~Trun_edisklist();
  Trun_edisklist(const Trun_edisklist&) = delete;
  Trun_edisklist& operator=(const Trun_edisklist&) = delete;

  // Deletes every entry of the three areas.
  void clear();
  // A new entry with the date text of `when` (local time fields); null for an unknown disk type
  // or a path that does not fit.
  tag_edisk_node* add(uint32_t disk_type, std::u16string_view path, uint64_t size, bool folder, const std::tm& when);
  // Appends an entry made elsewhere (the listing parser) to the area of its own disk type; false
  // (and the entry freed) for an unknown disk type or a path that does not fit.
  bool push(std::unique_ptr<tag_edisk_node> entry);
  tag_edisk_node* add_file_now(std::u16string_view path, uint32_t disk_type, uint64_t size);
  tag_edisk_node* add_folder_now(std::u16string_view path, uint32_t disk_type);
  // The first entry of the area with that folder flag and exactly that path (case-sensitive).
  tag_edisk_node* find(std::u16string_view path, bool folder, uint32_t disk_type) const;
  // The first file of the area with that file name (after the last backslash) and size, in any
  // folder.
  tag_edisk_node* find_file(std::u16string_view name, uint64_t size, uint32_t disk_type) const;
  // Erases the entry (by address) from the area and deletes it.
  void remove(const tag_edisk_node* entry, uint32_t disk_type);
  void remove_path(std::u16string_view path, bool folder, uint32_t disk_type);
  // Entries whose path contains the text, whatever the case of either: the personal area, then
  // the department area, then the shared one, at most 8.
  void search(std::u16string text, std::vector<tag_edisk_node*>& out) const;
  // Folders first, then files; within each, shorter paths first.
  void sort(uint32_t disk_type);
  void update_used_share();
  void update_used_dept();
  void update_used_personal();
  // Sorts the area and totals its files under one hold of the lock (the listing parser's end).
  void sort_and_total(uint32_t disk_type);

  // Apply a change notice and free its record. Unknown kinds change nothing.
  void apply_share_disk_notice(std::unique_ptr<tag_edisk_notice> notice);
  void apply_dept_disk_notice(std::unique_ptr<tag_edisk_dept_notice> notice);
  void apply_rename_notice(std::unique_ptr<tag_edisk_rename_notice> notice);

  // Quotas in megabytes (1 MB = 1048576 bytes) and the bytes used by files of each area.
  void set_quota(Tedisk_quota which, uint64_t megabytes) { quota_[which].store(megabytes); }
  uint64_t quota(Tedisk_quota which) const { return quota_[which].load(); }
  uint64_t used(uint32_t disk_type) const;
  size_t count(uint32_t disk_type) const;
  // The entry at that position of the area (null past the end).
  tag_edisk_node* at(uint32_t disk_type, size_t index) const;

 private:
  using List = std::vector<std::unique_ptr<tag_edisk_node>>;
  void apply_change(uint32_t disk_type, uint16_t kind, std::string_view utf8_path, uint32_t value);
  void update_used(uint32_t disk_type);
  static bool known(uint32_t disk_type) { return disk_type <= kDiskPersonal; }

  mutable std::recursive_mutex lock_;
  std::array<List, 3> lists_;  // by disk type
  std::array<std::atomic<uint64_t>, 3> quota_{};
  std::array<uint64_t, 3> used_{};  // by disk type
};

// The running client's cloud-disk cache (set and cleared by the main window).
extern Trun_edisklist* g_edisklist;

// "%d-%02d-%02d %02d:%02d:%02d" of the time fields.
std::string edisk_date_text(const std::tm& when);

}  // namespace kv
