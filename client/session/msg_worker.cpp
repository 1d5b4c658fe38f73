#include "client/session/msg_worker.h"

#include <cstring>
#include <memory>
#include <string>

#include "client/session/msg_transceiver.h"
#include "client/session/ptl_protocol.h"
#include "client/store/imdb.h"
#include "framework/packet.h"
#include "platform/log.h"

namespace kv {

Tfun_recvleaveword::Tfun_recvleaveword(HWND owner_window, Tfun_message_transceiver* transceiver)
    : Tfun_thread(false), owner_window_(owner_window), transceiver_(transceiver) {}

Tfun_recvleaveword::~Tfun_recvleaveword() {
  // The thread ends before the queue goes; records still queued are dropped.
  request_stop();
  join();
  std::lock_guard<std::mutex> g(lock_);
  queue_.clear();
  waiting_.clear();
}

void Tfun_recvleaveword::push(tag_db_message* rec, bool stored) {
  if (!rec) return;
  std::unique_ptr<tag_db_message> owned(rec);
  std::lock_guard<std::mutex> life(life_);
  if (stopped_) return;  // unacknowledged: the kernel keeps it
  {
    std::lock_guard<std::mutex> g(lock_);
    Queued q;
    q.rec = std::move(owned);
    q.message_id = rec->id;
    q.object = fixed_text(rec->customobj, sizeof rec->customobj);
    q.stored = stored;
    queue_.push_back(std::move(q));
  }
  start();
}

void Tfun_recvleaveword::end_of_batch() {
  std::lock_guard<std::mutex> life(life_);
  if (stopped_) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    batch_ended_ = true;
  }
  start();
}

void Tfun_recvleaveword::stop_and_drain() {
  std::lock_guard<std::mutex> life(life_);
  stopped_ = true;
  request_stop();
  join();
  // The thread has ended: what it left is dropped. Queued records were never acknowledged, so the
  // kernel still holds them; waiting ones are in the store already.
  std::lock_guard<std::mutex> g(lock_);
  queue_.clear();
  waiting_.clear();
  batch_ended_ = false;
  cut_ = false;
}

void Tfun_recvleaveword::resume() {
  std::lock_guard<std::mutex> life(life_);
  stopped_ = false;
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
  // The pop-up switch goes off before the first record is posted and back after the last.
  auto posting = [&] {
    if (any) return;
    any = true;
    took_tooltip = hooks && hooks->take_msg_tooltip && hooks->set_msg_tooltip;
    if (took_tooltip) tooltip = hooks->take_msg_tooltip();
  };
  Tdbx_imdb* db = transceiver_ ? transceiver_->store() : g_dbx_imdb;
  while (!stop_requested()) {
    std::vector<Queued> slice;
    bool ended = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      while (!queue_.empty() && slice.size() < kSlice) {
        slice.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      ended = batch_ended_ && queue_.empty();
      if (ended) batch_ended_ = false;
    }
    if (slice.empty() && !ended) break;
    if (!slice.empty()) {
      if (db && db->is_open()) store_slice(db, slice);  // else nothing is kept or acknowledged
      if (!acknowledge(slice) && !cut_.exchange(true)) {
        // The kernel is asked for nothing more: the batch ends here, as its end would end it.
        log_error("stored messages: a message could not be stored; the rest stay with the kernel");
        Tptl_protocol* p = transceiver_ ? transceiver_->protocol() : nullptr;
        if (p) p->send_stored_done(0);
        PostMessage(owner_window_, KVM_STORED_END, 0, 0);
        ended = true;
      }
      std::vector<Queued> now;
      for (Queued& q : slice) {
        if (!q.kept || !q.rec) continue;
        if (q.stored) {
          waiting_.push_back(std::move(q));
        } else {
          now.push_back(std::move(q));
        }
      }
      if (!now.empty()) {
        posting();
        deliver_all(now);
      }
    }
    if (ended && !waiting_.empty()) {
      posting();
      deliver_all(waiting_);
      waiting_.clear();
    }
  }
  if (!any) return;
  if (hooks && hooks->request_refresh) hooks->request_refresh();
  if (took_tooltip) hooks->set_msg_tooltip(tooltip);
}

void Tfun_recvleaveword::store_slice(Tdbx_imdb* db, std::vector<Queued>& slice) {
  std::vector<bool> inserted(slice.size(), false);
  {
    Tsql_transaction transaction(db->db());
    for (size_t i = 0; i < slice.size(); ++i) {
      tag_db_message* rec = slice[i].rec.get();
      int got = -1;
      const Tsql_status stored = db->step([&] { got = db->insert_delivered(*rec, slice[i].message_id); });
      if (got == 0) {
        slice[i].kept = true;
        note_duplicate(slice[i]);  // delivered twice: already stored and shown
        continue;
      }
      inserted[i] = got > 0;
      if (!inserted[i]) log_error("stored message from %u could not be stored: %s", rec->sendid, stored.message());
      // An engine that rolled the slice back by itself takes no more of it outside a transaction.
      if (transaction.begun() && !db->db()->in_transaction()) break;
    }
    if (transaction.commit()) {
      for (size_t i = 0; i < slice.size(); ++i) slice[i].kept = slice[i].kept || inserted[i];
      return;
    }
  }
  // The slice was rolled back: each record is stored on its own (its text is in the stored form
  // already, which storing again keeps).
  for (Queued& q : slice) {
    if (!q.rec) continue;
    int rows = -1;
    const Tsql_status s = db->step([&] { rows = db->insert_delivered(*q.rec, q.message_id); });
    q.kept = rows >= 0;
    if (!q.kept) log_error("stored message from %u not stored: %s; left with the kernel", q.rec->sendid, s.message());
    if (rows == 0) note_duplicate(q);
  }
}

void Tfun_recvleaveword::note_duplicate(Queued& q) {
  if (transceiver_ && q.rec) transceiver_->count_duplicate(q.message_id, q.rec->sendid);
  q.rec.reset();
}

bool Tfun_recvleaveword::acknowledge(const std::vector<Queued>& slice) {
  Tptl_protocol* p = transceiver_ ? transceiver_->protocol() : nullptr;
  bool all = true;
  for (const Queued& q : slice) {
    if (!q.kept) {
      if (q.stored) all = false;
      continue;
    }
    if (!p) continue;
    if (q.stored) {
      p->send_ack(q.message_id, q.object);
    } else {
      send_message_ack(p, q.message_id, q.object.c_str());
    }
  }
  return all;
}

void Tfun_recvleaveword::deliver_all(std::vector<Queued>& records) {
  // The last record of the run that the main window is shown carries lParam 1.
  size_t last_index = records.size();
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].rec && records[i].rec->showed == 0) last_index = i;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].rec) deliver(std::move(records[i].rec), records[i].message_id, i == last_index);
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
