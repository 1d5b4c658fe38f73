#include "client/session/msg_worker.h"

#include <cstring>
#include <memory>
#include <string>

#include "client/conversation/imdb.h"
#include "client/session/msg_transceiver.h"
#include "platform/log.h"

namespace kv {

Tfun_recvleaveword::Tfun_recvleaveword(HWND owner_window, Tfun_message_transceiver* transceiver)
    : Tfun_thread(false), owner_window_(owner_window), transceiver_(transceiver) {}

Tfun_recvleaveword::~Tfun_recvleaveword() {
  // The thread ends before the queue goes; records still queued are dropped.
  request_stop();
  join();
  std::lock_guard<std::mutex> g(lock_);
  for (tag_db_message* rec : queue_) delete rec;
  queue_.clear();
}

void Tfun_recvleaveword::push(tag_db_message* rec) {
  if (!rec) return;
  std::lock_guard<std::mutex> g(lock_);
  queue_.push_back(rec);
}

size_t Tfun_recvleaveword::queued() const {
  std::lock_guard<std::mutex> g(lock_);
  return queue_.size();
}

void Tfun_recvleaveword::run() {
  std::lock_guard<std::mutex> g(lock_);
  if (queue_.empty()) return;
  const tag_transceiver_hooks* hooks = transceiver_ ? &transceiver_->hooks : nullptr;
  bool tooltip = false;
  bool took_tooltip = hooks && hooks->take_msg_tooltip && hooks->set_msg_tooltip;
  if (took_tooltip) tooltip = hooks->take_msg_tooltip();
  Tdbx_imdb* db = transceiver_ ? transceiver_->store() : g_dbx_imdb;
  {
    // One transaction for the batch: a thousand stored messages cost one commit, not a thousand.
    Tsql_transaction batch(db && db->is_open() ? db->db() : nullptr);
    while (!queue_.empty() && !stop_requested()) {
      std::unique_ptr<tag_db_message> rec(queue_.front());
      queue_.pop_front();
      bool last = queue_.empty();
      if (!db || !db->is_open()) continue;  // the store went away: nothing can be kept
      try {
        if (db->is_duplicate_message(rec->sendid, rec->recvid, rec->time, rec->message, rec->customobj)) continue;
      } catch (const Tfun_sqlite3_exception& e) {
        log_error("stored message: duplicate test failed: %s", e.message());
      }
      uint32_t message_id = rec->id;
      try {
        if (db->insert(rec.get(), kPartMessages) < 0) log_error("stored message %u could not be stored", message_id);
      } catch (const Tfun_sqlite3_exception& e) {
        log_error("stored message %u could not be stored: %s", message_id, e.message());
      }
      if (rec->customobj[0]) {
        uint32_t owner = 0;
        char* copy = new char[128]();
        std::strncpy(copy, rec->customobj, 63);
        bool posted = false;
        if (rec->type == kMsgPersonal) {
          owner = rec->sendid;
          posted = PostMessage(owner_window_, KVM_OBJECT_OF_USER, rec->sendid, reinterpret_cast<LPARAM>(copy));
        } else if (rec->type == kMsgClub) {
          owner = rec->recvid;
          posted = PostMessage(owner_window_, KVM_OBJECT_OF_CLUB, rec->sendcid, reinterpret_cast<LPARAM>(copy));
        }
        if (!posted) delete[] copy;
        if (hooks && hooks->add_object) hooks->add_object(rec->type, rec->customobj, owner, message_id);
      }
      if (rec->showed == 0) {
        Tfun_sqlite3_common::swap_quotes(rec->message, false);
        tag_db_message* out = rec.release();
        if (!PostMessage(owner_window_, KVM_MESSAGE_STORED, reinterpret_cast<WPARAM>(out), last ? 1 : 0)) delete out;
      }
    }
  }
  if (hooks && hooks->request_refresh) hooks->request_refresh();
  if (took_tooltip) hooks->set_msg_tooltip(tooltip);
}

int check_file_name(const char16_t* name) {
  if (!name || !name[0]) return -1;
  int first_dot = -1;
  int first_other = -1;
  int i = 0;
  for (; i < 256 && name[i]; ++i) {
    char16_t c = name[i];
    if (c == u'.') {
      if (first_dot < 0) first_dot = i;
      continue;
    }
    if (first_other < 0) first_other = i;
    if (c < 32) return c;
    if (c < 64) {
      if (c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' || c == u'?') return c;
    } else if (c == u'\\' || c == u'|') {
      return c;
    }
  }
  if (i >= 256) return -1;
  if (first_other < 0) return 46;
  if (first_dot == 0) return 0;
  std::u16string base(name, first_dot < 0 ? static_cast<size_t>(i) : static_cast<size_t>(first_dot));
  std::u16string upper;
  for (char16_t c : base) upper += (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  if (upper == u"CLOCK$") return -2;
  if (upper == u"AUX") return -3;
  if (upper == u"CON") return -4;
  if (upper == u"NUL") return -5;
  if (upper == u"PRN") return -6;
  if (upper.size() == 4 && upper[3] >= u'1' && upper[3] <= u'9') {
    if (upper.compare(0, 3, u"COM") == 0) return -7 - (upper[3] - u'1');
    if (upper.compare(0, 3, u"LPT") == 0) return -16 - (upper[3] - u'1');
  }
  return 0;
}

}  // namespace kv
