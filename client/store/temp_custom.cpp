/*
 * Keeps a window's objects in a map by number: add cuts the path and fills a node unless the
 * number is taken, and find lends a pointer that stays valid until clear or the store's end.
 */
#include "client/store/temp_custom.h"

namespace kv {

void Tfun_temp_custom::add(std::u16string_view path, int32_t number, uint8_t delete_after_pack, uint32_t width,
                           uint32_t height) {
  if (nodes_.count(number) != 0) return;  // the first node under a number stays
  auto node = std::make_unique<tag_temp_object_node>();
  const size_t end = path.find(u'\0');
  if (end != std::u16string_view::npos) path = path.substr(0, end);
  if (path.size() > tag_temp_object_node::kMaxPath) path = path.substr(0, tag_temp_object_node::kMaxPath);
  // The key stays signed while the node's copy is unsigned: number -1 is found under -1 but reads
  // 4294967295.
  node->number = static_cast<uint32_t>(number);
  node->path.assign(path);
  node->delete_after_pack = delete_after_pack;
  node->width = width;
  node->height = height;
  nodes_.emplace(number, std::move(node));
}

const tag_temp_object_node* Tfun_temp_custom::find(int32_t number) const {
  const auto it = nodes_.find(number);
  return it == nodes_.end() ? nullptr : it->second.get();
}

}  // namespace kv
