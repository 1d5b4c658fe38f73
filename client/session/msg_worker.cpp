#include "client/session/msg_worker.h"

#include <cstring>
#include <memory>
#include <string>

#include "client/session/msg_transceiver.h"
#include "client/store/imdb.h"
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
  const tag_transceiver_hooks* hooks = transceiver_ ? &transceiver_->hooks : nullptr;
  bool tooltip = false;
  bool took_tooltip = false;
  bool any = false;
  Tdbx_imdb* db = transceiver_ ? transceiver_->store() : g_dbx_imdb;
  while (!stop_requested()) {
    std::vector<std::unique_ptr<tag_db_message>> slice;
    bool last_slice = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      while (!queue_.empty() && slice.size() < kSlice) {
        slice.emplace_back(queue_.front());
        queue_.pop_front();
      }
      last_slice = queue_.empty();
    }
    if (slice.empty()) break;
    if (!any) {
      any = true;
      took_tooltip = hooks && hooks->take_msg_tooltip && hooks->set_msg_tooltip;
      if (took_tooltip) tooltip = hooks->take_msg_tooltip();
    }
    if (!db || !db->is_open()) continue;  // the store went away: nothing can be kept
    // The kernel's message ids, before the store gives each record its local row id.
    std::vector<uint32_t> ids;
    ids.reserve(slice.size());
    for (const auto& rec : slice) ids.push_back(rec->id);
    store_slice(db, slice);
    // The last record of the run that the main window is shown carries lParam 1.
    size_t last_index = slice.size();
    for (size_t i = 0; i < slice.size(); ++i) {
      if (slice[i] && slice[i]->showed == 0) last_index = i;
    }
    for (size_t i = 0; i < slice.size(); ++i) {
      if (slice[i]) deliver(std::move(slice[i]), ids[i], last_slice && i == last_index);
    }
  }
  if (!any) return;
  if (hooks && hooks->request_refresh) hooks->request_refresh();
  if (took_tooltip) hooks->set_msg_tooltip(tooltip);
}

void Tfun_recvleaveword::store_slice(Tdbx_imdb* db, std::vector<std::unique_ptr<tag_db_message>>& slice) {
  std::vector<bool> inserted(slice.size(), false);
  Tsql_transaction transaction(db->db());
  for (size_t i = 0; i < slice.size(); ++i) {
    tag_db_message* rec = slice[i].get();
    bool duplicate = false;
    const Tsql_status tested = db->step([&] {
      duplicate = db->is_duplicate_message(rec->sendid, rec->recvid, rec->time, rec->message, rec->customobj);
    });
    if (!tested.ok()) log_error("stored message: duplicate test failed: %s", tested.message());
    if (duplicate) {
      slice[i].reset();  // delivered twice: already stored and shown
      continue;
    }
    const Tsql_status stored = db->step([&] { inserted[i] = db->insert(rec, kPartMessages) >= 0; });
    if (!inserted[i]) log_error("stored message from %u could not be stored: %s", rec->sendid, stored.message());
  }
  if (transaction.commit()) return;
  // The slice was rolled back: each record is stored on its own (its text is in the stored form
  // already, which storing again keeps).
  for (size_t i = 0; i < slice.size(); ++i) {
    if (!slice[i] || !inserted[i]) continue;
    int rows = -1;
    const Tsql_status s = db->step([&] { rows = db->insert(slice[i].get(), kPartMessages); });
    if (rows < 0) log_error("stored message from %u lost: %s", slice[i]->sendid, s.message());
  }
}

void Tfun_recvleaveword::deliver(std::unique_ptr<tag_db_message> rec, uint32_t message_id, bool last) {
  const tag_transceiver_hooks* hooks = transceiver_ ? &transceiver_->hooks : nullptr;
  if (rec->customobj[0]) {
    uint32_t owner = 0;
    auto copy = std::make_unique<tag_package_name>();
    std::strncpy(copy->text, rec->customobj, 63);
    if (rec->type == kMsgPersonal) {
      owner = rec->sendid;
      KVM_OBJECT_OF_USER.post(owner_window_, rec->sendid, std::move(copy));
    } else if (rec->type == kMsgClub) {
      owner = rec->recvid;
      KVM_OBJECT_OF_CLUB.post(owner_window_, rec->sendcid, std::move(copy));
    }
    if (hooks && hooks->add_object) hooks->add_object(rec->type, rec->customobj, owner, message_id);
  }
  // A silenced club's message with no open club window stays in the store as shown.
  if (rec->showed != 0) return;
  Tfun_sqlite3_common::swap_quotes(rec->message, false);
  KVM_MESSAGE_STORED.post(owner_window_, std::move(rec), last);
}

}  // namespace kv
