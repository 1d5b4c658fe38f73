// Tfun_temp_custom: the objects one chat window has put into its conversation (pictures inserted
// into the editor, recorded voice clips) that may still have to be sent or shown again. Each
// object has a number that names it in the message text ("/tt:N:" or "/au:N:") and in the editor
// and view; sending a message copies the entries it refers to into the message's custom-object
// group, and the view finds the files of the own copy here.
//
// Object numbers come from one counter of the client's settings, so keys never repeat within a
// store; should one repeat anyway, the first node stays and the new one is discarded. Entries are
// never removed one by one: the objects stay resolvable for the whole life of the window. A node's
// file is not checked when it is added; callers check it when they use it.
//
// Ownership: the chat window creates the store at its first inserted picture or sent voice clip
// and deletes it when it closes; the store owns its nodes. User interface thread only; not
// thread-safe.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kv {

// One object of the conversation (copied into a message's custom-object group when sent).
struct tag_temp_object_node {
  static constexpr size_t kMaxPath = 259;  // a path of at most 259 characters and its terminator

  uint32_t number = 0;            // object number (the store's key)
  std::u16string path;            // full path of the object's file
  uint8_t delete_after_pack = 0;  // 1: a temporary copy that may be deleted after packing
  uint32_t width = 0;             // picture width as inserted; 0 for a voice clip
  uint32_t height = 0;            // picture height; 0 for a voice clip
};

class Tfun_temp_custom {
 public:
  // window: the owning chat window's handle (kept for the owner, unused by the store).
  explicit Tfun_temp_custom(uint32_t window) : window_(window) {}
  ~Tfun_temp_custom() { clear(); }
  Tfun_temp_custom(const Tfun_temp_custom&) = delete;
  Tfun_temp_custom& operator=(const Tfun_temp_custom&) = delete;

  // Adds an object. The path is taken up to its first terminator and at most kMaxPath characters.
  // An existing number keeps its node; the new one is discarded.
  void add(std::u16string_view path, int32_t number, uint8_t delete_after_pack, uint32_t width, uint32_t height);
  // The node of a number, or null.
  const tag_temp_object_node* find(int32_t number) const;
  // Frees every node.
  void clear() { nodes_.clear(); }

  size_t size() const { return nodes_.size(); }
  uint32_t window() const { return window_; }

 private:
  std::map<int32_t, std::unique_ptr<tag_temp_object_node>> nodes_;
  uint32_t window_;
};

}  // namespace kv
