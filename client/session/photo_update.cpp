/*
 * Drains the pending user ids into photo query packets on a worker thread, in one pass per run,
 * under the lock that add_user also takes.
 */
#include "client/session/photo_update.h"

#include <algorithm>

#include "client/session/packet_sender.h"
#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

Tfun_updatephotothread* g_updatephotothread = nullptr;

Tfun_updatephotothread::Tfun_updatephotothread(HWND owner_window) : owner_window_(owner_window) {}

Tfun_updatephotothread::~Tfun_updatephotothread() {
  request_stop();
  join();
}

void Tfun_updatephotothread::add_user(uint32_t uid) {
  if (uid == 0) return;
  std::lock_guard<std::mutex> g(lock_);
  if (std::find(pending_.begin(), pending_.end(), uid) == pending_.end()) pending_.push_back(uid);
}

size_t Tfun_updatephotothread::pending_count() const {
  std::lock_guard<std::mutex> g(lock_);
  return pending_.size();
}

void Tfun_updatephotothread::run() {
  std::lock_guard<std::mutex> g(lock_);
  if (!pending_.empty()) send_photo_query();
}

void Tfun_updatephotothread::send_photo_query() {
  while (!pending_.empty()) {
    Tput_packet out(kCmdPhotoFiles, 2048);
    const uint32_t count_at = out.position();
    out.put_u16(0);
    uint16_t count = 0;
    // The length is tested before each id: at 14 + 4 * 252 = 1022 one more is taken, at 1026 the
    // loop stops. So 600 ids go out as 253, 253 and 94.
    while (!pending_.empty() && out.length() < kPacketFull) {
      out.put_u32(pending_.front());
      pending_.pop_front();
      ++count;
    }
    // The count is known only now, so it overwrites the zero that held its place.
    store_u16(out.data() + count_at, count);
    out.finish();
    packet_sender().send(out.data(), out.length());
  }
}

}  // namespace kv
