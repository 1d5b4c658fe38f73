/*
 * Keeps received pictures in a map by number and looks them up by tag.
 */
#include "client/shell/recv_objects.h"

#include <algorithm>

namespace kv {

void tag_recv_object_node::set_path(std::u16string_view p) {
  const size_t n = std::min(p.size(), std::size(path) - 1);
  std::copy_n(p.begin(), n, path);
  path[n] = 0;
}

const tag_recv_object_node* Trecv_objects::find_recv_object(uint32_t tag) const {
  // Without this test the unsigned subtraction would wrap: tag 9999 would look up 4294967295.
  if (tag < kTagBase) return nullptr;
  auto it = nodes_.find(tag - kTagBase);
  return it == nodes_.end() ? nullptr : it->second.get();
}

bool Trecv_objects::add_recv_object(std::unique_ptr<tag_recv_object_node> node) {
  if (node == nullptr) return false;
  const uint32_t number = node->number;
  return nodes_.emplace(number, std::move(node)).second;
}

void Trecv_objects::clear_recv_objects() {
  // Node pointers obtained from find_recv_object are invalid after this.
  nodes_.clear();
  counter_ = 0;
}

}  // namespace kv
