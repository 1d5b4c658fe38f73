// Hooks through which the message road reaches parts of the kernel that live elsewhere: the club
// member cache (club recipients of 1002 and club notices of 32), the mobile push for offline
// recipients, and the document store (document files replayed by 32). The club cache fills the
// club hooks (club_hooks.cpp), the push queue the push hook (push.cpp); an empty hook does nothing.
//
// Owner: Tsvr_main holds one tag_kernel_hooks (Tsvr_main::hooks()). Threads: the hooks are set on
// the host's thread during the kernel's start, before the kernel port serves (the club cache, the
// push service and the document store install theirs where they are created), and are only read
// afterwards, on the engine workers; each hook must be thread-safe itself.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace kv {

struct tag_kernel_hooks {
  // The members of club `cid` in the club cache's uid order, loading the club's members when it is
  // not cached yet. An unknown or empty club gives an empty list. Empty hook: no club support; a
  // club recipient is then dropped with a log line.
  std::function<void(uint32_t cid, std::vector<uint32_t>& members)> club_members;

  // The mobile push for a recipient that is not online: the recipient, the sender and the preview
  // text of the message (UTF-8, at most 511 bytes). Empty hook: no push.
  std::function<void(uint32_t uid, uint32_t sender, std::string_view preview)> push_offline;

  // A document store body (a whole 1006 packet as a client sends it) handled without a
  // connection, for the user `replayer` who asked for it: a document of another sender is refused.
  // Empty hook: no document support; the file that held it is kept.
  std::function<void(const uint8_t* packet, uint32_t length, uint32_t replayer)> store_document;
};

}  // namespace kv
