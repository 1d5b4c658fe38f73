// The file-id cache, the broadcast file list and the transfer texts (see file_stores.h).
#include "client/transfer/core/file_stores.h"

#include <algorithm>
#include <cstring>

#include "client/foundation/langres.h"
#include "framework/relay_packets.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

Tfun_fileidcache* g_fileidcache = nullptr;
Trun_broadcast_filelist* g_broadcast_filelist = nullptr;
Tres_transferfiles_class* g_transferfiles_res = nullptr;

// ---- Tfun_fileidcache ----

void Tfun_fileidcache::add(const uint8_t* packet, uint32_t length) {
  // Takes no lock here, since the other add() does and a std::mutex cannot be locked twice by one
  // thread.
  tag_p2p_address_fields offer;
  if (!read_p2p_address(packet, length, offer)) return;
  add(offer.sender, offer.key);
}

void Tfun_fileidcache::add(uint32_t sender_uid, uint32_t key) {
  std::lock_guard<std::mutex> l(lock_);
  pairs_.push_back({sender_uid, key});
}

bool Tfun_fileidcache::contains(uint32_t sender_uid, uint32_t key) const {
  std::lock_guard<std::mutex> l(lock_);
  return std::any_of(pairs_.begin(), pairs_.end(),
                     [&](const Pair& p) { return p.sender_uid == sender_uid && p.key == key; });
}

void Tfun_fileidcache::clear() {
  std::lock_guard<std::mutex> l(lock_);
  pairs_.clear();
  // clear() alone keeps the vector's memory; this asks for it to be given back.
  pairs_.shrink_to_fit();
}

size_t Tfun_fileidcache::size() const {
  std::lock_guard<std::mutex> l(lock_);
  return pairs_.size();
}

// ---- Trun_broadcast_filelist ----

Trun_broadcast_filelist::Trun_broadcast_filelist(const std::string& user_folder)
    : path_(join_path(user_folder, "bdfileguid.lst")) {
  load();
}

void Trun_broadcast_filelist::load() {
  // Emptied first so that loading again does not double the entries.
  list_.clear();
  if (!file_exists(path_)) return;
  std::string text;
  if (!read_file(path_, text, 16u << 20)) {
    debug_printf("broadcast list: %s could not be read", path_.c_str());
    return;
  }
  // Accepts both line endings and a last line without one. In "A\r\nB" the first end is 2, which
  // keeps "A" and moves at to 3; "B" runs to the end of the text, and at = 5 stops the loop.
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) list_.push_back(std::move(line));
    at = end + 1;
  }
}

bool Trun_broadcast_filelist::add(std::string_view guid) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused as
  // control characters.
  if (guid.empty() ||
      std::any_of(guid.begin(), guid.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return false;
  // Joins the list before the write, so contains() finds it in this run even when the write fails
  // and false is returned.
  list_.emplace_back(guid);
  std::string text;
  for (const std::string& s : list_) {
    text += s;
    text += "\r\n";
  }
  return write_file_atomic(path_, text, 0600);
}

bool Trun_broadcast_filelist::contains(std::string_view guid) const {
  return std::find(list_.begin(), list_.end(), guid) != list_.end();
}

// ---- Tres_transferfiles_class ----

void Tres_transferfiles_class::load_texts() {
  // The index ties each Text value to its key, so both lists must keep the same order. The
  // pointers belong to the language table: run this again when the table is replaced.
  for (int i = 0; i < kTextCount; ++i)
    texts_[i] = g_langres != nullptr ? g_langres->get_text(std::string_view(kKeys[i])) : nullptr;
}

const char16_t* Tres_transferfiles_class::text(Text which) const {
  // kTextCount is itself a Text value, so the upper bound is needed.
  if (which < 0 || which >= kTextCount || texts_[which] == nullptr) return u"";
  return texts_[which];
}

}  // namespace kv
