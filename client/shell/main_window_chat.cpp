// The main window's side of the chat windows: the message dispatcher it owns (with the main window
// as its host), and the operations that open, find and close chat windows.
#include <memory>

#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/message_form.h"
#include "client/conversation/voice/wave_file.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/card_form.h"
#include "client/people/information_form.h"
#include "client/people/photo_form.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/main_window.h"
#include "client/shell/tooltip_form.h"
#include "client/store/db_message.h"
#include "platform/codepage.h"

namespace kv {

namespace {

// The dispatcher of the running client, with the main window answering its host calls.
class TMainDispatcher : public Tfun_message_dispatcher, public IDispatcherHost {
 public:
  explicit TMainDispatcher(Tfrm_korvu_mainform* main) : Tfun_message_dispatcher(this), main_(main) {}

  HWND main_handle() override { return main_->Handle(); }
  QWidget* main_form() override { return main_; }
  void blink_tray(uint32_t sender, int32_t type) override {
    main_->start_tray_flash(sender, static_cast<uint32_t>(type));
  }
  QWidget* foreground_window() override { return main_->foreground_window(); }
  // Every pop-up stays 5 seconds.
  void show_popup(uint32_t uid, uint32_t kind, const QString& text, uint32_t cid) override {
    if (g_tooltip_queue != nullptr) g_tooltip_queue->add_popup(uid, kind, 5, text, cid);
  }
  void play_wave(const std::u16string& path) override {
    if (const Tfrm_korvu_mainform::SoundPlayer& play = Tfrm_korvu_mainform::sound_player()) play(utf16_to_utf8(path));
  }
  void open_join_dialog(const tag_db_message& record) override { main_->show_join_dialog(record); }
  void open_history(const tag_db_message* record, int view) override {
    if (record != nullptr && view == 5)
      main_->show_history_form_club(record->type == kMsgClub ? record->recvid : 0);
    else
      main_->show_history_form(record != nullptr ? record->sendid : 0, view);
  }
  // Every open information card showing the user.
  std::vector<HWND> cards_of_user(uint32_t uid) override {
    std::vector<HWND> out;
    if (g_vclcommon == nullptr) return out;
    for (const tag_form_entry* e : g_vclcommon->get_form_list()) {
      auto* card = e->kind == kFormKindInformation ? dynamic_cast<Tfrm_informationform*>(e->form) : nullptr;
      if (card != nullptr && !card->closing_free() && card->get_user_id() == uid) out.push_back(card->Handle());
    }
    return out;
  }

 private:
  Tfrm_korvu_mainform* main_;
};

}  // namespace

void Tfrm_korvu_mainform::create_message_dispatcher() {
  if (g_message_dispatcher != nullptr) return;
  g_message_dispatcher = new TMainDispatcher(this);
  trace("+Tfun_message_dispatcher");
}

HWND Tfrm_korvu_mainform::chat_window_of(uint32_t id, uint32_t kind) {
  if (g_message_dispatcher == nullptr) return 0;
  Tfrm_messageform* f = g_message_dispatcher->find_chat_window(id, static_cast<int32_t>(kind));
  return f != nullptr ? f->Handle() : 0;
}

void Tfrm_korvu_mainform::end_chat_transfers() {
  for (Tfrm_messageform* f : open_chat_windows()) f->end_transfers();
}

void Tfrm_korvu_mainform::dispatch_message(tag_db_message& record, bool from_offline_batch, bool suppress_auto_reply) {
  if (g_message_dispatcher != nullptr) g_message_dispatcher->deliver(record, from_offline_batch, suppress_auto_reply);
}

bool Tfrm_korvu_mainform::open_pending_conversation(uint32_t sender, uint16_t kind, bool* one_to_one) {
  if (one_to_one != nullptr) *one_to_one = false;
  if (g_message_dispatcher == nullptr || sender == 0) return false;
  g_message_dispatcher->open_unread(sender, kind);
  if (one_to_one != nullptr) *one_to_one = kind != kMsgClub;
  return true;
}

HWND Tfrm_korvu_mainform::open_user_chat(uint32_t uid) {
  if (g_message_dispatcher == nullptr) return 0;
  Tfrm_messageform* f = g_message_dispatcher->open_user_unread(uid, kMsgPersonal);
  return f != nullptr ? f->Handle() : 0;
}

HWND Tfrm_korvu_mainform::open_multiparty_chat(const MultipartyTarget& target, bool file_page) {
  if (g_message_dispatcher == nullptr) return 0;
  Tfrm_messageform* f = g_message_dispatcher->open_chat_window(0, 2, true);
  if (f == nullptr) return 0;
  switch (target.kind) {
    case MultipartyTarget::kDept:
      f->show_dept_members(target.id);
      break;
    case MultipartyTarget::kClub:
      f->show_club_members(target.id);
      break;
    case MultipartyTarget::kGroup:
      f->show_group_members(target.id);
      break;
    default:
      f->show_dept_tree();
      break;
  }
  if (file_page) f->pbx_subbutClick(f->pbx_subbut_file);
  return f->Handle();
}

void Tfrm_korvu_mainform::open_club_window(uint32_t cid) {
  if (g_message_dispatcher != nullptr) g_message_dispatcher->open_club_unread(cid, kMsgClub);
}

int Tfrm_korvu_mainform::open_all_unread_chats() {
  return g_message_dispatcher != nullptr ? g_message_dispatcher->open_all_unread() : 0;
}

std::vector<HWND> Tfrm_korvu_mainform::windows_showing_user(uint32_t uid) {
  std::vector<HWND> out;
  for (Tfrm_messageform* f : open_chat_windows()) {
    if (f->kind == Tfrm_messageform::kUser && f->target_id == uid)
      out.push_back(f->Handle());
    else if (f->kind == Tfrm_messageform::kClub && g_directory != nullptr &&
             g_directory->clubs.is_member(f->target_id, uid))
      out.push_back(f->Handle());
  }
  if (HWND card = information_card_of(uid)) out.push_back(card);
  if (g_cardform != nullptr && g_cardform->user_id() == uid) out.push_back(g_cardform->Handle());
  if (g_photoform != nullptr && g_photoform->user_id() == uid) out.push_back(g_photoform->Handle());
  return out;
}

bool Tfrm_korvu_mainform::close_chat_windows() {
  if (g_vclcommon == nullptr || phase() != kPhaseContacts) return true;
  // The first window with running transfers asks; when it stays open nothing more closes. Every
  // further window with transfers cancels them before it closes.
  bool asked = false;
  for (Tfrm_messageform* f : open_chat_windows()) {
    const bool busy = f->file_list && f->file_list->has_unfinished();
    if (busy && asked) f->cancel_transfers();
    if (!f->Close()) return false;
    asked = asked || busy;
  }
  return g_vclcommon->close_forms_by_id(kFormKindChat);
}

Tfrm_korvu_mainform::SoundPlayer& Tfrm_korvu_mainform::sound_player() {
  static SoundPlayer player = [](const std::string& path) { return play_wave_file(path); };
  return player;
}

void Tfrm_korvu_mainform::play_file_sound() {
  if (g_message_dispatcher != nullptr) g_message_dispatcher->play_sound(2);
}

void Tfrm_korvu_mainform::begin_offline_batch() {
  if (offline_batches++ == 0)
    popups_before_batch = g_message_dispatcher != nullptr && g_message_dispatcher->take_msg_tooltip();
}

void Tfrm_korvu_mainform::end_offline_batch() {
  if (offline_batches == 0 || --offline_batches > 0) return;
  if (g_message_dispatcher != nullptr) g_message_dispatcher->set_msg_tooltip(popups_before_batch);
}

Tfrm_korvu_mainform::HistoryOpener& Tfrm_korvu_mainform::history_opener() {
  static HistoryOpener opener;
  return opener;
}

void Tfrm_korvu_mainform::show_history_form(uint32_t uid, int view) { open_history_window(uid, 0, view); }

void Tfrm_korvu_mainform::show_history_form_club(uint32_t cid) { open_history_window(0, cid, 5); }

}  // namespace kv
