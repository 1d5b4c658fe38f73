// What the history window's tests, shots and benchmark stand on: a signed-in user (7, "Me") with
// folders, settings and the program folder's emoticons (EmoticonWorld), the English texts, a small
// directory (Company with Ann 2, Bob 3 and Cai 4; the clubs Design 50 of the user's own and Lunch
// 51 of Bob's) and the user's message store, with helpers that write fixture rows.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "client/conversation/chat/shots/emoticon_world.h"
#include "client/conversation/history/history_form.h"
#include "client/foundation/langres.h"
#include "client/session/directory.h"
#include "client/store/imdb.h"
#include "platform/codepage.h"

namespace kv {

class HistoryWorld {
 public:
  static constexpr uint32_t kMe = 7;

  HistoryWorld(const std::string& program, const std::string& appdata) : emoticons_(program, appdata) {
    lang_.set_lang_dir(program + "/i18n/1033/");
    if (lang_.load_language_file()) g_langres = &lang_;
    add_user(kMe, u"Me", 0);
    add_user(2, u"Ann", 1);
    add_user(3, u"Bob", 0);
    add_user(4, u"Cai", 1);
    auto* company = new tag_dept_data();
    company->did = 10;
    company->name = u"Company";
    dir.depts.update_dept(company);
    dir.depts.add_membership(10, kMe, 0);
    dir.depts.add_membership(10, 4, 3);
    dir.depts.add_membership(10, 2, 1);
    dir.depts.add_membership(10, 3, 2);
    dir.clubs.set_own_uid(kMe);
    dir.clubs.add_or_update_club(50, kMe, "Design", "", 0, -1);
    dir.clubs.add_or_update_club(51, 3, "Lunch", "", 0, -1);
    store_path = appdata + "/msg.db";
    store.open_utf8(store_path);
  }
  ~HistoryWorld() {
    if (g_langres == &lang_) g_langres = nullptr;
  }
  HistoryWorld(const HistoryWorld&) = delete;
  HistoryWorld& operator=(const HistoryWorld&) = delete;

  void add_user(uint32_t uid, const std::u16string& name, uint8_t sex) {
    auto* u = new tag_user_data();
    u->uid = uid;
    u->name = name;
    u->sex = sex;
    dir.users.add_or_update(u);
  }

  // One stored message; its row id.
  uint32_t add_message(uint32_t sendid, uint32_t recvid, int32_t type, const std::string& text,
                       const std::string& time = "2026-12-01 09:30:00", const std::string& customobj = "") {
    auto rec = std::make_unique<tag_db_message>();
    std::memset(rec.get(), 0, sizeof(tag_db_message));
    rec->sendid = sendid;
    rec->recvid = recvid;
    rec->sendcid = type == kMsgClub ? recvid : 0;
    rec->type = type;
    rec->showed = 1;
    std::strncpy(rec->time, time.c_str(), sizeof rec->time - 1);
    std::strncpy(rec->customobj, customobj.c_str(), sizeof rec->customobj - 1);
    std::strncpy(rec->message, text.c_str(), sizeof rec->message - 1);
    store.insert(rec.get(), kPartMessages);
    return rec->id;
  }

  // One logged file transfer; its row id.
  uint32_t add_file(uint32_t user, int32_t work_type, int32_t state, const std::string& remote,
                    const std::string& local, uint64_t size = 2048) {
    tag_file_data f;
    std::memset(&f, 0, sizeof f);
    f.user_id = user;
    f.work_type = work_type;
    f.transfer_state = state;
    f.file_size = size;
    std::strncpy(f.remote_filename, remote.c_str(), sizeof f.remote_filename - 1);
    const std::u16string wide = utf8_to_utf16(local);
    std::memcpy(f.local_filename, wide.data(), std::min(wide.size(), size_t{511}) * sizeof(char16_t));
    std::strncpy(f.upload_time, "2026-12-02 14:05:00", sizeof f.upload_time - 1);
    std::snprintf(f.verify_guid, sizeof f.verify_guid, "guid-%s", remote.c_str());
    store.insert(&f, kPartFiles);
    return f.id;
  }

  // A window reading this world.
  Tfrm_historymessageform* open_window() {
    auto* w = create_form<Tfrm_historymessageform>(nullptr);
    w->store = &store;
    w->directory = &dir;
    w->my_uid = kMe;
    w->rebuild_tree();
    return w;
  }

  Tdirectory dir;
  Tdbx_imdb store;
  std::string store_path;

 private:
  EmoticonWorld emoticons_;
  Tres_langres lang_;
};

}  // namespace kv
