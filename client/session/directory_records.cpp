/*
 * Gives user records and membership nodes pooled storage, and cuts texts to a field's capacity
 * before they are kept. Each operator new and its delete choose between pool and heap by size
 * alone, so both must apply the same test.
 */
#include "client/session/directory_records.h"

#include <new>

#include "platform/codepage.h"
#include "platform/record_pool.h"
#include "platform/text_cut.h"

namespace kv {

void* tag_user_data::operator new(size_t size) {
  static RecordPool& pool = record_pool(sizeof(tag_user_data));
  // A derived type inherits this operator with a larger size, which the pool's blocks would not
  // fit.
  return size == sizeof(tag_user_data) ? pool.take() : ::operator new(size);
}

void tag_user_data::operator delete(void* p, size_t size) {
  static RecordPool& pool = record_pool(sizeof(tag_user_data));
  // There is no virtual destructor, so deleting a derived object through this type would pass the
  // wrong size here.
  if (size == sizeof(tag_user_data))
    pool.give(p);
  else
    ::operator delete(p);
}

void* tag_deptuser_sub_node::operator new(size_t size) {
  static RecordPool& pool = record_pool(sizeof(tag_deptuser_sub_node));
  return size == sizeof(tag_deptuser_sub_node) ? pool.take() : ::operator new(size);
}

void tag_deptuser_sub_node::operator delete(void* p, size_t size) {
  static RecordPool& pool = record_pool(sizeof(tag_deptuser_sub_node));
  if (size == sizeof(tag_deptuser_sub_node))
    pool.give(p);
  else
    ::operator delete(p);
}

void assign_clipped(std::u16string& target, std::u16string_view text, size_t cap) {
  text = text.substr(0, utf16_cut(text, cap));  // never keeping the first half of a surrogate pair
  target.assign(text.data(), text.size());
}

void assign_clipped(std::string& target, std::string_view text, size_t cap) {
  if (text.size() > cap) text = text.substr(0, cap);
  target.assign(text.data(), text.size());
}

std::u16string utf8_clipped(std::string_view text, size_t cap) {
  std::u16string out;
  // Converted before the cut, so cap counts UTF-16 units: a two-byte "é" uses one.
  assign_clipped(out, utf8_to_utf16(text), cap);
  return out;
}

std::u16string lower_ascii(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

}  // namespace kv
