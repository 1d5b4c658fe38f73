// The hooks through which the message road reaches the club cache and the document store.
#include "server/kernel/clubcache.h"
#include "server/kernel/clubs.h"
#include "server/kernel/hooks.h"
#include "server/kernel/kernel.h"
#include "server/kernel/worker.h"

namespace kv {

void install_club_hooks(Tsvr_main& main) {
  main.hooks().club_members = [&main](uint32_t cid, std::vector<uint32_t>& members) {
    members.clear();
    if (Tlst_clubcache* cache = main.clubcache()) cache->message_recipients(cid, 0, members);
  };
  main.hooks().store_document = [&main](const uint8_t* packet, uint32_t length, uint32_t replayer) {
    if (Tfun_worker* worker = main.worker()) document_store(*worker, packet, length, nullptr, replayer);
  };
}

}  // namespace kv
