// Trecv_objects: the main window's registry of pictures received in messages. The message views
// tag such a picture with its number + 10000 and find its file here by that tag; numbers come
// from the registry's counter (next_recv_number), which sign-out and closing reset with the
// entries (clear_recv_objects), so the first picture of a session is number 1 (tag 10001).
//
// Ownership: a member of the main window, which delegates its find_recv_object, add_recv_object
// and clear_recv_objects here; the registry owns its nodes. User interface thread only.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "client/skin/main_host.h"

namespace kv {

// One received picture (532 bytes: number, a 260-character wide path, width, height).
struct tag_recv_object_node {
  uint32_t number = 0;
  char16_t path[260] = {};
  uint32_t width = 0;
  uint32_t height = 0;
  // Stores the path cut to 259 characters with its terminator.
  void set_path(std::u16string_view p);
};
static_assert(sizeof(tag_recv_object_node) == 532, "received picture record layout");

class Trecv_objects {
 public:
  // Tags of received pictures are their numbers plus this.
  static constexpr uint32_t kTagBase = IMainHost::kReceivedTagBase;

  // The node of a view's tag (tag - 10000); null when there is none.
  const tag_recv_object_node* find_recv_object(uint32_t tag) const;
  // Stores the node under its own number; false (the node dropped) when the number is taken,
  // whose entry stays as it was.
  bool add_recv_object(std::unique_ptr<tag_recv_object_node> node);
  // Deletes every node and starts the numbers again from 1.
  void clear_recv_objects();
  // The next number for a received picture: the counter + 1, which becomes the counter.
  uint32_t next_recv_number() { return ++counter_; }
  uint32_t counter() const { return counter_; }
  size_t size() const { return nodes_.size(); }

 private:
  std::map<uint32_t, std::unique_ptr<tag_recv_object_node>> nodes_;
  uint32_t counter_ = 0;
};

}  // namespace kv
