// Trun_permission: the signed-in user's 24 rights and what follows from them: the online limit
// that every online counter uses (a user whose status is below it counts as online) and the
// users who wrote first, whom a user without the general chat right may still answer.
//
// Owner: Tdirectory (the main window's one instance). Thread-safe: the flags and the limit are
// atomics written by the sign-in and the command handlers (connection thread) and read anywhere;
// the answerable list has its own mutex.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace kv {

class Trun_permission {
 public:
  static constexpr int kRights = 24;
  // Indexes of the rights the client gates with.
  enum : int {
    login_login = 0, login_hide = 1, login_viewhide = 2, edit_name = 3, edit_show = 4,
    edit_info = 5, send_msg = 6, send_clubmsg = 7, send_file = 8, send_flash = 9,
    send_sysmsg = 10, group_msg = 11, group_file = 12, group_crtclub = 13,
    edisk_share_switch = 14, edisk_share_write = 15, edisk_share_delete = 16,
    edisk_dept_switch = 17, edisk_dept_write = 18, edisk_dept_delete = 19,
    edisk_user_switch = 20, view_netinfo = 21, view_permission = 22, adva_remotemgr = 23
  };

  Trun_permission();
  virtual ~Trun_permission() = default;
  Trun_permission(const Trun_permission&) = delete;
  Trun_permission& operator=(const Trun_permission&) = delete;

  // The rights text of the sign-in reply: one decimal digit per right (other characters give 0),
  // at most 24 used; a null text (has_text false) gives 24 zero flags.
  void set_from_text(std::string_view text, bool has_text = true);
  // 24 bytes pushed by the server.
  void set_from_bytes(const uint8_t* bytes);
  // The seven cloud-disk rights 14 to 20. Before any rights arrived the other flags are zero.
  void set_flags_14_to_20(const bool values[7]);
  void update_online_limit();
  // True when flags exist, n is 0..23 and flag n is exactly 1.
  bool has(int n) const;
  // Raw flag value (0 when there are no flags or n is out of range).
  uint8_t flag(int n) const;
  bool has_flags() const { return has_flags_.load(std::memory_order_acquire); }

  bool is_contact_allowed(uint32_t uid) const;
  void allow_contact(uint32_t uid);
  std::vector<uint32_t> answerable() const;

  // 4 before any rights, then 4 with right 2 (hidden users visible), else 3.
  uint32_t online_limit() const { return online_limit_.load(std::memory_order_acquire); }
  bool is_online(uint16_t status) const { return status < online_limit(); }

 private:
  std::array<std::atomic<uint8_t>, kRights> flags_{};
  std::atomic<bool> has_flags_{false};
  std::atomic<uint32_t> online_limit_{4};
  mutable std::mutex answerable_lock_;
  std::vector<uint32_t> answerable_;
};

}  // namespace kv
