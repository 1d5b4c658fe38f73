// Small helpers shared by the monitor, satellite, device and peer-to-peer handlers of the kernel.
//
// Threads: called on engine workers and on the UDP receiver's thread; each is thread-safe as far
// as the objects it is handed are (the online-user table locks itself; first_desktop_address
// expects the caller to hold the table's lock).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "server/kernel/userlist.h"
#include "server/pump/kvpump.h"

namespace kv {

class Tsvr_main;
struct tag_link;

// Sends on a monitor or satellite link while it is attached and still the same connection; the
// engine's result, 0 when nothing was sent.
int send_on_link(Tsvr_main& main, const tag_link& link, const void* data, uint32_t length);
// The peer address of the user's first desktop (kind 1) session; empty when it has none. The
// caller holds the online-user table's lock.
std::string first_desktop_address(Tsvr_main& main, tag_user_record* user);
// Held while the focus advert text is read for 951 or re-read by the reload.
std::mutex& focus_text_lock();

}  // namespace kv
