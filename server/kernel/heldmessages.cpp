#include "server/kernel/heldmessages.h"

#include <algorithm>
#include <chrono>

#include "platform/log.h"
#include "server/kernel/heldjournal.h"

namespace kv {

size_t Tfun_heldmessages::cost_of(const tag_held_message& m) {
  return sizeof(tag_entry) + m.inner.size() + m.preview.size() + m.recipients.size() * sizeof(uint32_t);
}

Tfun_heldmessages::Tfun_heldmessages(Twriter writer, std::string journal_path, size_t byte_limit, size_t sender_limit)
    : writer_(std::move(writer)),
      byte_limit_(byte_limit ? byte_limit : 1),
      sender_limit_(std::min(byte_limit_, sender_limit ? sender_limit : 1)),
      journal_(std::make_unique<Tfmt_heldjournal>(std::move(journal_path))) {
  // What the last run left held comes first; it is written once the owner wakes the queue.
  for (Tfmt_heldjournal::tag_entry& e : journal_->replay()) {
    tag_entry entry;
    entry.seq = e.seq;
    entry.journaled = true;
    entry.cost = cost_of(e.message);
    entry.message = std::move(e.message);
    bytes_ += entry.cost;
    count_in(entry);
    next_seq_ = std::max(next_seq_, entry.seq + 1);
    queue_.push_back(std::move(entry));
  }
  start();
}

Tfun_heldmessages::~Tfun_heldmessages() { stop(); }

void Tfun_heldmessages::set_group_writer(Tgroup_writer writer) {
  std::lock_guard<std::mutex> guard(lock_);
  group_writer_ = std::move(writer);
}

bool Tfun_heldmessages::holding() {
  std::lock_guard<std::mutex> guard(lock_);
  return !queue_.empty();
}

bool Tfun_heldmessages::holding(uint32_t sender) {
  std::lock_guard<std::mutex> guard(lock_);
  return senders_.count(sender) != 0;
}

void Tfun_heldmessages::count_in(const tag_entry& e) {
  tag_share& share = senders_[e.message.sender];
  ++share.messages;
  share.bytes += e.cost;
}

size_t Tfun_heldmessages::held() {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

size_t Tfun_heldmessages::bytes() {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_;
}

void Tfun_heldmessages::count_lost(const tag_held_message& m, const char* why) {
  ++lost_;
  log_error("messages: message of uid %u to %zu offline recipients lost: %s", m.sender, m.recipients.size(), why);
}

bool Tfun_heldmessages::hold(tag_held_message message) {
  std::lock_guard<std::mutex> guard(lock_);
  size_t cost = cost_of(message);
  auto share = senders_.find(message.sender);
  const size_t sender_bytes = share == senders_.end() ? 0 : share->second.bytes;
  if (bytes_ + cost > byte_limit_ || sender_bytes + cost > sender_limit_) {
    count_lost(message, bytes_ + cost > byte_limit_ ? "too many messages wait for the database"
                                                    : "the sender has his share of the held messages");
    // Its stored row counts recipients that will now never get a row: the count is still lowered,
    // so that the row goes with its last real recipient. Such a message is held stripped.
    if (message.mid == 0) return false;
    message.unref += static_cast<uint32_t>(message.recipients.size());
    message.recipients.clear();
    message.inner.clear();
    message.inner.shrink_to_fit();
    message.preview.clear();
    cost = cost_of(message);
  }
  tag_entry entry;
  entry.seq = next_seq_++;
  const bool journaled = journal_->append_held(entry.seq, message);
  if (!journaled) log_error("messages: a held message of uid %u is kept in memory only", message.sender);
  if (stopped_ || stopping_) {
    // The queue's thread has ended: the journal keeps it for the next start.
    if (!journaled || !journal_->enabled()) {
      count_lost(message, "the kernel stops and the database is away");
      return false;
    }
    ++journal_only_;
    log_info("messages: a message of uid %u is kept in %s for the next start", message.sender,
             journal_->path().c_str());
    return true;
  }
  if (queue_.empty()) log_error("messages: the database is away; messages are held until it is back");
  entry.journaled = journaled && journal_->enabled();
  entry.cost = cost;
  entry.message = std::move(message);
  bytes_ += cost;
  count_in(entry);
  queue_.push_back(std::move(entry));
  woken_ = true;
  wake_.notify_one();
  return true;
}

void Tfun_heldmessages::wake() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    woken_ = true;
  }
  wake_.notify_one();
}

void Tfun_heldmessages::compact_journal() {
  // Written messages leave their records behind until the file is written anew: once they are
  // more than what is held (and at least 1 MiB), it is.
  if (journal_->bytes() < (size_t{1} << 20) || journal_->bytes() < 2 * bytes_) return;
  std::vector<const Tfmt_heldjournal::tag_entry*> keep;
  std::vector<Tfmt_heldjournal::tag_entry> copies;
  copies.reserve(queue_.size());
  for (const tag_entry& e : queue_) copies.push_back({e.seq, e.message});
  for (const auto& c : copies) keep.push_back(&c);
  if (!journal_->rewrite(keep)) log_error("messages: the held-message journal could not be written anew");
}

void Tfun_heldmessages::take_front_stored() {
  const tag_entry& e = queue_.front();
  bytes_ -= e.cost;
  auto share = senders_.find(e.message.sender);
  if (share != senders_.end()) {
    share->second.bytes -= std::min(share->second.bytes, e.cost);
    if (--share->second.messages == 0) senders_.erase(share);
  }
  // Without its done record the message comes back at the next start, but with its committing
  // record (no commit is made without it): it is looked for there before it is written again.
  if (!journal_->append_done(e.seq)) log_error("messages: a stored held message is not marked in the journal");
  queue_.pop_front();
  ++written_;
}

void Tfun_heldmessages::after_stored() {
  if (queue_.empty()) {
    if (journal_only_ == 0) journal_->remove();
    log_info("messages: every held message is stored");
  } else {
    compact_journal();
  }
}

// A message that needs nothing but writing: no row yet, no commit to look for.
static bool plain_message(const tag_held_message& m) {
  return m.mid == 0 && m.unsure_mid == 0 && m.unref == 0 && !m.unchecked && !m.recipients.empty();
}

bool Tfun_heldmessages::write_front_group(std::unique_lock<std::mutex>& lock) {
  if (!group_writer_) return false;
  // The plain messages at the front, as many as one group takes.
  size_t n = 0, rows = 0, bytes = 0;
  while (n < queue_.size() && n < kGroupMessages) {
    const tag_held_message& m = queue_[n].message;
    if (!plain_message(m)) break;
    if (n > 0 && (rows + m.recipients.size() > kGroupRows || bytes + m.inner.size() > kGroupBytes)) break;
    rows += m.recipients.size();
    bytes += m.inner.size();
    ++n;
  }
  if (n < 2) return false;
  // They stay queued while they are written (only this thread takes messages off).
  std::vector<tag_held_message> group;
  std::vector<std::pair<uint64_t, bool>> records;  // seq, journaled
  group.reserve(n);
  records.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    group.push_back(queue_[i].message);
    records.emplace_back(queue_[i].seq, queue_[i].journaled);
  }
  Tgroup_writer writer = group_writer_;
  lock.unlock();
  const bool done = writer(group, [this, &records](size_t i, uint64_t mid, uint64_t iid) {
    std::lock_guard<std::mutex> guard(lock_);
    if (i >= records.size() || !records[i].second || journal_->append_committing(records[i].first, mid, iid))
      return true;
    log_error("messages: the commit of held message %llu cannot be recorded in the journal; tried again later",
              (unsigned long long)mid);
    return false;
  });
  lock.lock();
  if (done) {
    for (size_t i = 0; i < n; ++i) take_front_stored();
    after_stored();
    return true;
  }
  // A commit that went unanswered: each message is looked for before it is written again.
  for (size_t i = 0; i < n; ++i) {
    if (group[i].unsure_mid == 0) continue;
    tag_held_message& m = queue_[i].message;
    m.unsure_mid = group[i].unsure_mid;
    m.unsure_iid = group[i].unsure_iid;
    m.tell_if_stored = group[i].tell_if_stored;
  }
  return false;
}

bool Tfun_heldmessages::write_front(std::unique_lock<std::mutex>& lock) {
  if (write_front_group(lock)) return true;
  // A group the database refused (a row of one of its messages, or the database away) is written
  // one message at a time: the front alone now.
  // The front stays queued while it is written: holding() stays true, so that no newer message
  // overtakes it; only this thread (or stop, once it has ended) takes messages off.
  tag_held_message m = queue_.front().message;
  const uint64_t seq = queue_.front().seq;
  const bool journaled = queue_.front().journaled;
  lock.unlock();
  bool done = writer_(m, [this, seq, journaled](uint64_t mid, uint64_t iid) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!journaled || journal_->append_committing(seq, mid, iid)) return true;
    log_error("messages: the commit of held message %llu cannot be recorded in the journal; tried again later",
              (unsigned long long)mid);
    return false;
  });
  lock.lock();
  if (done) {
    take_front_stored();
    after_stored();
  } else {
    queue_.front().message = std::move(m);  // what the writer learnt is kept (an unsure commit)
  }
  return done;
}

void Tfun_heldmessages::run() {
  std::unique_lock<std::mutex> lock(lock_);
  bool failing = false;
  for (;;) {
    if (failing) {
      wake_.wait_for(lock, std::chrono::milliseconds(kRetryMs), [&] { return stopping_ || woken_; });
    } else {
      wake_.wait(lock, [&] { return stopping_ || (woken_ && !queue_.empty()); });
    }
    if (stopping_) return;
    woken_ = false;
    failing = false;
    while (!queue_.empty() && !stopping_) {
      if (!write_front(lock)) {
        failing = true;
        break;
      }
    }
  }
}

void Tfun_heldmessages::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  request_stop();
  join();
  std::unique_lock<std::mutex> lock(lock_);
  while (!queue_.empty() && write_front(lock)) {
  }
  if (!queue_.empty()) {
    if (journal_->enabled()) {
      log_error("messages: %zu held messages stay in %s for the next start", queue_.size(), journal_->path().c_str());
    } else {
      for (const tag_entry& e : queue_) count_lost(e.message, "the kernel stops and the database is away");
    }
  }
  queue_.clear();
  senders_.clear();
  bytes_ = 0;
  stopped_ = true;
}

}  // namespace kv
