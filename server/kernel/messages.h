// Store-and-forward of chat messages: the rows of immess (one per stored message: sender, count of
// recipients still pending, the inner packet) and immesser (one per pending recipient; its key is
// the message id a recipient sees), and the registry of named recipient lists that a 1002 fills
// and a routed notice 32 consumes.
//
// The SQL routines are free functions over the kernel's database context; every routine that
// removes a recipient's row is bound to that recipient (the uid of the session that asks).
// Thread-safe as the pool is; the release of a stored message changes its counter with single
// statements, so that acknowledgements of one message on several threads never lose a decrement.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "framework/commands.h"

namespace kv {

class Tfun_database;
class Tfun_worker;
struct tag_held_message;

constexpr uint32_t kInnerMinimum = 18;     // head, u16 status, u32 message id
constexpr uint32_t kFetchBuffer = 8192;    // a stored inner packet is at most this long
constexpr uint32_t kReloadSize = 36;       // the reload packet (4003) a satellite sends and the kernel passes on
constexpr uint16_t kStatusLive = 0;
constexpr uint16_t kStatusStored = 1;
constexpr uint16_t kStatusEndOfQueue = 2;

// Why an outer 1002 (or a replayed file of one) was refused: each is counted apart by the kernel's
// drop counter, under the command of the packet that brought it.
inline constexpr const char* kRefuseHeadShort = "message head cut short";
inline constexpr const char* kRefuseNotOwnSender = "sender is not the session's user";
inline constexpr const char* kRefuseReplayOther = "replayed file of another sender";
inline constexpr const char* kRefuseListNameShort = "list name cut short";
inline constexpr const char* kRefuseTargetShort = "target cut short";
inline constexpr const char* kRefuseNoClubs = "club message without club support";
inline constexpr const char* kRefuseRecipientsShort = "recipient list cut short";
inline constexpr const char* kRefusePreviewShort = "preview cut short";
inline constexpr const char* kRefuseInnerShort = "inner packet longer than the message";
inline constexpr const char* kRefuseInnerMalformed = "malformed inner packet";
inline constexpr const char* kRefuseNotMember = "club message from a non-member";
inline constexpr const char* kRefuseClubRecord = "club record outside its own club";
inline constexpr const char* kRefuseOtherPayloadSender = "payload names another sender";
inline constexpr const char* kRefuseNoticeRight = "notice without the right to send it";
inline constexpr const char* kRefuseJoinAsk = "join request not to the club's owner";
inline constexpr const char* kRefuseJoinAnswer = "join answer not from the club's owner";

// One named recipient list, with the user and the connection that made it.
struct tag_name_list {
  char name[64] = {};
  std::vector<uint32_t> uids;
  uint32_t uid = 0;            // the user who made it; only he takes it
  const void* node = nullptr;  // the connection that made it (null: a replayed file of that user)
  uint32_t generation = 0;
};

// Tlst_namelist: the named lists, in the order they came. A connection keeps at most kPerConnection
// lists, and so does each user's replayed files: a further one pushes out that owner's oldest. Each
// user (counted by uid over all his connections and replays) has a share of the registry,
// kUserListShare lists and kUserUidShare uids: past it, his own oldest lists go. A connection's
// lists go when it closes; the whole registry holds at most kListLimit lists and kUidLimit uids,
// past which the oldest list of the user holding the most goes first, so that nobody's lists are
// pushed out by a user who holds more. Owner: the worker. Threads: engine workers; thread-safe (one
// lock).
class Tlst_namelist {
 public:
  static constexpr size_t kPerConnection = 64;
  static constexpr size_t kListLimit = 16384;
  static constexpr size_t kUidLimit = size_t{4} << 20;  // 16 MiB of uids
  static constexpr size_t kUserListShare = kListLimit / 16;
  static constexpr size_t kUserUidShare = kUidLimit / 4;

  void add(std::unique_ptr<tag_name_list> list);
  // Takes out the first list of user `uid` whose name equals `name` exactly; null when there is none.
  std::unique_ptr<tag_name_list> take(std::string_view name, uint32_t uid);
  // Drops the lists the connection (node, generation) made.
  void drop_connection(const void* node, uint32_t generation);
  size_t size();
  size_t uid_count();

 private:
  // The owner of a list: its connection, or (no connection) the user whose replay made it.
  using Towner = std::tuple<const void*, uint32_t, uint32_t>;
  static Towner owner_of(const tag_name_list& l) { return {l.node, l.generation, l.node == nullptr ? l.uid : 0u}; }
  // What one user holds of the registry.
  struct tag_share {
    size_t lists = 0;
    size_t uids = 0;
  };
  std::unique_ptr<tag_name_list> remove_locked(size_t i);
  // Removes the oldest list of user `uid`; false when he has none.
  bool remove_oldest_of_locked(uint32_t uid);
  // The user holding the most lists (by_uids: the most uids); 0 when the registry is empty.
  uint32_t largest_user_locked(bool by_uids) const;

  std::mutex lock_;
  std::vector<std::unique_ptr<tag_name_list>> lists_;
  std::map<Towner, size_t> per_owner_;      // lists of each owner
  std::map<uint32_t, tag_share> per_user_;  // lists and uids of each user
  size_t uids_ = 0;
};

// The stored message: returns its mid, 0 on failure.
uint64_t db_insert_message(Tfun_database& db, uint32_t sid, int ref, const uint8_t* inner, uint32_t length);
// One pending recipient row: returns its iid, 0 on failure.
uint64_t db_insert_recipient(Tfun_database& db, uint64_t mid, uint32_t rid);
// The pending rows of all recipients of message mid, written together; iids gets each
// recipient's row id (0 where it is not known). Returns the number of rows that could not be
// stored.
int db_insert_recipients(Tfun_database& db, uint64_t mid, const std::vector<uint32_t>& rids, std::vector<uint64_t>& iids);
// The recipient's acknowledgement: removes row iid when it belongs to rid, then releases the
// stored message once. True when a row was removed.
bool db_ack_recipient(Tfun_database& db, uint64_t iid, uint32_t rid);
// One recipient less on the stored message: the message goes with its last recipient. True when
// the counter went down or the message was removed.
bool db_release_message(Tfun_database& db, uint64_t mid);
// Appends the recipient's pending row ids, oldest first; the number appended (-1 on failure).
int db_list_pending(Tfun_database& db, uint32_t rid, std::deque<uint64_t>& queue);
// The stored inner packet of row iid of recipient rid; false when there is none (or it is not a
// packet of kInnerMinimum..kFetchBuffer bytes).
bool db_read_pending(Tfun_database& db, uint64_t iid, uint32_t rid, std::string& out);

// Stores a chat message once and the rows of its recipients, then hands it to `deliver` with the
// recipients whose row was written and their row ids (the writer's deliveries, msgwriter.h).
// Recipients whose row could not be written stay in m (its mid kept); true when none is left.
using Tchat_deliver = std::function<void(tag_held_message&, std::vector<uint64_t>&)>;
bool store_chat_message(Tfun_worker& w, tag_held_message& m, const Tchat_deliver& deliver);
// Tells the recipients of a message whose rows are committed: iids[i] is recipient i's row.
void deliver_chat_message(Tfun_worker& w, tag_held_message& m, const std::vector<uint64_t>& iids);
// Tells the recipients of a message that has no rows (it could not be stored; mid 0): their
// sessions get it live with message id 0. Returns the recipients that were not online.
std::vector<uint32_t> tell_unstored_message(Tfun_worker& w, tag_held_message& m);

// A message held unchecked (its sender's rule needed what only the database knows, and it was
// away), checked now: 1 it may go (a club message's recipients are now the club's members without
// the sender), 0 it is refused (logged and counted), -1 the database still cannot tell.
int check_held_message(Tfun_worker& w, tag_held_message& m);

// A held message (heldmessages.h) in one transaction: its message row unless it has one, its
// recipients' rows (iids[i] for recipient i), its count lowered by unref; `committing` runs just
// before the commit, and when it answers false (the commit could not be recorded) the transaction
// is rolled back. True when committed (mid set). A message with unsure_mid set is first looked for
// (db_held_is_stored): when there, it counts as stored, and its recipients are cleared, or, for a
// message marked tell_if_stored, become the uids of its rows with their ids in iids.
bool db_store_held(Tfun_database& db, tag_held_message& m, std::vector<uint64_t>& iids,
                   const std::function<bool(uint64_t mid, uint64_t iid)>& committing);
// Whether the commit a held message had under way went in: 1 yes, 0 no, -1 cannot tell now.
int db_held_is_stored(Tfun_database& db, const tag_held_message& m);

}  // namespace kv
