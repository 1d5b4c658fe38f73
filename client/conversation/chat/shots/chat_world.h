// What the chat window's tests and shots stand on: a signed-in user (7, "Me") with folders and
// settings (EmoticonWorld), the form registry, the user's message store, and a small directory:
// the department Design (10) with Ann 2 (online, signature "Reviewing the spring catalogue"),
// Bob 3 (offline) and Cai 4 (remark name "Cai from print"); the clubs Layout 50 (members Me, Ann,
// Bob, Cai; notice "Proofs due Friday") and Lunch 51 (no notice). Geometry starts at 0 so the
// windows keep their own default sizes unless a test stores one.
#pragma once
#include <QCoreApplication>

#include <memory>
#include <string>

#include "client/conversation/chat/message_form.h"
#include "client/conversation/chat/shots/emoticon_world.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/store/imdb.h"
#include "platform/codepage.h"

namespace kv {

class ChatWorld {
 public:
  static constexpr uint32_t kMe = 7;

  ChatWorld(const std::string& program, const std::string& appdata) : emoticons_(program, appdata) {
    g_vclcommon = &vcl;
    g_directory = &dir;
    g_dbx_imdb = &store;
    g_run_base->main_phase = 5;
    g_run_base->my_status = 0;
    for (int k = 0; k < 3; ++k) {
      g_run_base->chat_width[k] = 0;
      g_run_base->chat_height[k] = 0;
      g_run_base->chat_splitvalue[k] = 0;
      g_run_base->chat_editheight[k] = 0;
    }
    add_user(kMe, u"Me", 0, u"", u"");
    add_user(2, u"Ann", 0, u"", u"Reviewing the spring catalogue");
    add_user(3, u"Bob", 4, u"", u"");
    add_user(4, u"Cai", 0, u"Cai from print", u"");
    auto* design = new tag_dept_data();
    design->did = 10;
    design->name = u"Design";
    dir.depts.update_dept(design);
    for (uint32_t uid : {kMe, 2u, 3u, 4u}) dir.depts.add_membership(10, uid, uid);
    dir.clubs.set_own_uid(kMe);
    dir.clubs.add_or_update_club(50, kMe, "Layout", "", 0, -1);
    dir.clubs.add_or_update_club(51, 3, "Lunch", "", 0, -1);
    for (uint32_t uid : {kMe, 2u, 3u, 4u}) dir.clubs.add_member_id(50, uid);
    dir.clubs.set_club_text(50, "Proofs due Friday");
    store.open_utf8(appdata + "/msg.db");
  }
  ~ChatWorld() {
    // Windows still open close now, while the registry they leave exists.
    for (Tfrm_messageform* f : open_chat_windows()) delete f;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    g_vclcommon = nullptr;
    g_directory = nullptr;
    g_dbx_imdb = nullptr;
  }
  ChatWorld(const ChatWorld&) = delete;
  ChatWorld& operator=(const ChatWorld&) = delete;

  void add_user(uint32_t uid, const std::u16string& name, uint16_t status, const std::u16string& remark,
                const std::u16string& signature) {
    auto* u = new tag_user_data();
    u->uid = uid;
    u->name = name;
    u->status = status;
    u->remark = remark;
    u->show = signature;
    u->photo_checked = 1;
    dir.users.add_or_update(u);
  }

  Tfun_vclcommon vcl;
  Tdirectory dir;
  Tdbx_imdb store;

 private:
  EmoticonWorld emoticons_;
};

}  // namespace kv
