// Trun_userlist: the client's table of every user of the organisation, one tag_user_data per
// user id, with the search by name, account and pinyin.
//
// Owner: Tdirectory (the main window's one instance), cleared at sign-out. Threads: writers are
// the command handlers (session connection thread) and the download results and window actions
// (user interface thread); every operation takes the directory lock for the length of the call
// (shared to read, exclusive to change). Callers that walk `users` or read a record's fields
// hold a Tread_guard on lock() meanwhile. Record pointers stay valid until sign-out (clear): a
// user removed before (remove_user, a full reload) leaves `users` and is marked gone, and his
// record is kept aside until then, so a tree row or a window that still names it reads a record
// that stands.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/foundation/pinyin_conv.h"
#include "client/session/directory_lock.h"
#include "client/session/directory_records.h"

namespace kv {

class Trun_deptlist;
class Trun_permission;

typedef std::map<uint32_t, tag_user_data*> typedef_map_userlist;

class Trun_userlist {
 public:
  static constexpr size_t kSearchLimit = 10;

  // lock: the directory's shared lock; null makes the list use a lock of its own.
  explicit Trun_userlist(Tdirectory_lock* lock = nullptr);
  virtual ~Trun_userlist();
  Trun_userlist(const Trun_userlist&) = delete;
  Trun_userlist& operator=(const Trun_userlist&) = delete;

  // The department list and the rights the counters and the search use (either may be null).
  void bind(Trun_deptlist* depts, const Trun_permission* permission);
  Tdirectory_lock& lock() const { return *lock_; }

  // Sign-out: frees every record, those of the users gone since too.
  void clear();
  void mark_all_absent();
  // Undoes mark_all_absent (a user section cut short drops nobody).
  void mark_all_present();
  // Takes the record over: a new user is inserted (name = account when empty, search keys made);
  // a known user takes present, status, account, name, show, tcolor and sex and the new record is
  // deleted. Returns the list's record of that user id.
  tag_user_data* add_or_update(tag_user_data* record);
  // Takes every user whose present is 0 out of the list (and their membership nodes out of the
  // departments); their records are marked gone and kept until clear().
  void remove_absent();

  tag_user_data* find_user(uint32_t uid) const;
  // Takes the user out of the list and his departments; the record is marked gone and kept until
  // clear().
  void remove_user(uint32_t uid);
  // Records of users gone since the last clear() (for tests).
  size_t gone_count() const;
  // 1 the user came online, 0 went offline, 2 otherwise (also when unknown).
  int set_status(uint32_t uid, uint16_t status, bool status_only, uint16_t kind,
                 std::string_view text, uint16_t value, uint16_t p2p_port, uint16_t port2);
  void set_presence(uint32_t uid, uint16_t status, uint16_t kind, std::string_view text,
                    uint16_t value, std::string_view photo_digest);
  void set_profile(uint32_t uid, const char* mac, const char* lan_ip, uint32_t lan_port,
                   const char* gateway_ip, uint32_t gateway_port);
  int set_name_show(uint32_t uid, std::string_view name_utf8, std::string_view show_utf8,
                    uint8_t sex);
  int set_name(uint32_t uid, std::u16string_view name);
  int set_show(uint32_t uid, std::u16string_view show);
  void set_contact_texts(uint32_t uid, std::string_view tel, std::string_view mobile,
                         std::string_view jobs);
  void set_contact_texts_wide(uint32_t uid, std::u16string_view tel, std::u16string_view mobile,
                              std::u16string_view jobs);
  void set_remark(uint32_t uid, const char16_t* text);
  void set_remark_utf8(uint32_t uid, std::string_view text);
  void set_member_position(uint32_t uid, uint32_t did, uint32_t position);
  // A member moving between contact groups leaves the user list as it is.
  void move_group_member(uint32_t uid, uint32_t value) {}
  uint32_t first_dept_of_user(uint32_t uid) const;
  uint16_t get_p2p_port(uint32_t uid) const;
  // Appends "Root > ... > Main department" to output; stops on a department seen before.
  void get_dept_path(uint32_t uid, std::u16string& output) const;

  void set_all_offline();
  uint32_t count_visible_users() const;
  uint32_t count_visible_online() const;
  uint32_t count() const;
  // Up to 10 visible users matching the text (initials or pinyin prefix, then substring of
  // name, account, initials, pinyin): the user whose account is the text first, then the others
  // in ascending user id. True when more users match than are given.
  bool search(std::u16string_view text, std::vector<tag_user_data*>& output) const;

  // Builds the pinyin and initials keys of a record from its name.
  void make_search_keys(tag_user_data* record);

  uint32_t online_limit() const;
  bool is_online(const tag_user_data* user) const { return user->status < online_limit(); }

  // Every user, ascending id. Walk it under Tread_guard(lock()).
  typedef_map_userlist users;

 private:
  friend class Trun_deptlist;
  tag_user_data* find_locked(uint32_t uid) const;
  void drop_memberships_locked(tag_user_data* user);
  // Drops the memberships, marks the record gone and keeps it aside (the caller erases it from
  // `users`).
  void retire_locked(tag_user_data* user);
  bool user_visible_locked(const tag_user_data* user) const;

  std::unique_ptr<Tdirectory_lock> own_lock_;
  Tdirectory_lock* lock_;
  Trun_deptlist* depts_ = nullptr;
  const Trun_permission* permission_ = nullptr;
  std::unique_ptr<TkvPinYinConv> converter_;
  std::vector<tag_user_data*> gone_;  // owned; freed by clear()
};

}  // namespace kv
