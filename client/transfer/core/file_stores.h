// Three small stores that the transfer code and its neighbours share, each made once by the main
// window and held in a global pointer:
//   Tfun_fileidcache: the (sender id, offer key) pairs of the file offers (2002) this client has
//     received, so that a sender's cancel (2012) is passed on only for offers known here. The
//     session's connection thread adds and asks, the user interface thread clears at sign-out:
//     every operation takes the cache's lock.
//   Trun_broadcast_filelist: the GUIDs of files this user sent through the server to multi-party
//     conversations, kept in "bdfileguid.lst" of the user's folder (one GUID a line), so that their
//     notices are not shown to the sender as incoming files. User interface thread only.
//   Tres_transferfiles_class: the 18 texts of the transfer and download panels, looked up once
//     from the language table (the texts stay the table's). User interface thread only.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class Tfun_fileidcache {
 public:
  Tfun_fileidcache() = default;
  ~Tfun_fileidcache() { clear(); }
  Tfun_fileidcache(const Tfun_fileidcache&) = delete;
  Tfun_fileidcache& operator=(const Tfun_fileidcache&) = delete;

  // Appends the pair (the sender and the key) of a received 2002, read through its pair; a packet
  // shorter than its layout adds nothing. The same pair twice is kept twice (the cache grows until it is cleared).
  void add(const uint8_t* packet, uint32_t length);
  void add(uint32_t sender_uid, uint32_t key);
  bool contains(uint32_t sender_uid, uint32_t key) const;
  void clear();
  size_t size() const;

 private:
  struct Pair {
    uint32_t sender_uid;
    uint32_t key;
  };
  mutable std::mutex lock_;
  std::vector<Pair> pairs_;
};

class Trun_broadcast_filelist {
 public:
  // user_folder: the signed-in user's folder (with or without a trailing '/').
  explicit Trun_broadcast_filelist(const std::string& user_folder);
  Trun_broadcast_filelist(const Trun_broadcast_filelist&) = delete;
  Trun_broadcast_filelist& operator=(const Trun_broadcast_filelist&) = delete;

  // Reads the file when it exists (a missing file leaves the list empty).
  void load();
  // Adds the GUID and rewrites the file at once; a GUID added twice is listed twice. A text with
  // a line break or another control character is refused (false), as it would break the file.
  bool add(std::string_view guid);
  bool contains(std::string_view guid) const;
  const std::string& file_path() const { return path_; }
  const std::vector<std::string>& items() const { return list_; }

 private:
  std::string path_;
  std::vector<std::string> list_;
};

class Tres_transferfiles_class {
 public:
  enum Text {
    lbl_finish,
    lbl_stat,
    lbl_lasttime,
    lbl_hour,
    lbl_minute,
    lbl_second,
    lbl_wait,
    lbl_waitconnect,
    lbl_sendcanceled_s,
    lbl_sendcanceled_r,
    lbl_selfcanceled,
    lbl_calcst,
    lbl_total,
    lbl_refuse_s,
    lbl_refuse_r,
    list_title_user,
    list_title_userr,
    list_title_info,
    kTextCount
  };
  static constexpr const char* kKeys[kTextCount] = {
      "transferfileform_lbl_finish",         "transferfileform_lbl_stat",         "transferfileform_lbl_lasttime",
      "transferfileform_lbl_hour",           "transferfileform_lbl_minute",       "transferfileform_lbl_second",
      "transferfileform_lbl_wait",           "transferfileform_lbl_waitconnect",  "transferfileform_lbl_sendcanceled_s",
      "transferfileform_lbl_sendcanceled_r", "transferfileform_lbl_selfcanceled", "transferfileform_lbl_calcst",
      "transferfileform_lbl_total",          "transferfileform_lbl_refuse_s",     "transferfileform_lbl_refuse_r",
      "transferfileform_list_title_user",    "transferfileform_list_title_userr", "transferfileform_list_title_info"};

  Tres_transferfiles_class() { load_texts(); }
  // Looks each text up again in the running language table (null while none is loaded).
  void load_texts();
  // The text (never null: an empty text when the language table has none).
  const char16_t* text(Text which) const;

 private:
  const char16_t* texts_[kTextCount] = {};
};

// The running client's stores (made and deleted by the main window).
extern Tfun_fileidcache* g_fileidcache;
extern Trun_broadcast_filelist* g_broadcast_filelist;
extern Tres_transferfiles_class* g_transferfiles_res;

}  // namespace kv
