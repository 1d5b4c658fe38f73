// The handlers of features the client does not have yet (adverts): each records its name on the
// protocol object and reads nothing of the packet.
#include "client/session/ptl_handlers.h"

namespace kv {

#define KV_PLACEHOLDER_HANDLER(name) \
  void name(Tptl_protocol* protocol, const uint8_t*, uint32_t) { protocol->note_stand_in(#name); }
#define KV_PLACEHOLDER_PARSER(name) \
  void name(Tptl_protocol* protocol, Tmem_download*) { protocol->note_stand_in(#name); }

// Presence, profile and directory changes: directory_handlers.cpp; 37, the photo list:
// photo_download.cpp.

// Messages and objects.
// on_cmd_chat_message: msg_transceiver.cpp; on_cmd_object_done: custom_objects.cpp

// Cloud-disk notices: edisk_handlers.cpp. Peer network details (34, 35): netinfo_handlers.cpp.

// Clubs and contact groups: club_group_handlers.cpp

// Adverts (951, 952, 954, 955): ad_handlers.cpp.

// File notices and transfer signals: file_notice_handlers.cpp.

// Parsers of the list downloads.


#undef KV_PLACEHOLDER_HANDLER
#undef KV_PLACEHOLDER_PARSER

}  // namespace kv
