// Tpacket_sender: the one way the client's windows hand a packet to the kernel. The main window,
// its dialogs, the chat window and the transfer nodes all send through packet_sender(): in the
// running client that is the session's connection (g_net); a test installs one recorder in its
// place (Tpacket_sender_scope) and so sees every packet the windows send, whichever sent it.
// The interface also builds the few small fixed requests (photo checks, cloud-disk notices, file
// notices) over its send(), so those go wherever the other packets go.
//
// The session's own answers to a packet it received (an acknowledgement, a refusal, a reply the
// protocol asks for) go back on the connection the packet came on (Tptl_protocol::net(), which is
// also a Tpacket_sender), not through here: two clients in one test each answer on their own.
//
// Threads: packet_sender() may be called from any thread. The sender in use is an atomic pointer
// a test sets before its windows run and clears after; the connection's send is
// serialised (run_net.h) and a recorder guards its own list. Ownership: the installer keeps the
// sender it installs alive while it is installed; the production sender is a static object.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace kv {

class Trun_base;

class Tpacket_sender {
 public:
  virtual ~Tpacket_sender() = default;

  // The byte count sent, or 0 when nothing was sent (no connection, closing, empty packet).
  virtual uint32_t send(const void* packet, uint32_t length) = 0;
  uint32_t send(const std::vector<uint8_t>& packet) {
    return packet.empty() ? 0 : send(packet.data(), static_cast<uint32_t>(packet.size()));
  }

  // ---- small requests (built in run_net.cpp) ----
  uint32_t send_own_photo_crc();                                                      // 28, 84 bytes
  uint32_t send_photo_check(uint32_t uid);                                            // 30, 84 bytes; nothing for uid 0
  uint32_t send_edisk_notice(std::string_view path, uint32_t size, uint16_t change);  // 2505, 540 bytes
  uint32_t send_edisk_notice_to(uint32_t target, std::string_view path, uint32_t size, uint16_t change);  // 2506
  uint32_t send_edisk_rename_notice(uint32_t target, std::string_view old_path, std::string_view new_path,
                                    uint16_t area, bool folder);  // 2507, 1052 bytes
  // 1007 (stream): nothing for first id 0.
  uint32_t send_file_notice(uint32_t first_id, uint32_t second_id, std::string_view text, uint16_t kind);

  // The settings the small requests read (the own uid, the cached photos): the running client's
  // (g_run_base) unless the sender has its own.
  virtual Trun_base* base() const;
};

// Where the client's windows send: the installed sender, else the session's connection.
Tpacket_sender& packet_sender();

// Installs a sender in place of the session's connection for the scope's life; the newest scope
// alive wins, and a scope that ends removes only its own sender (scopes may end in any order).
// The sender outlives the scope.
class Tpacket_sender_scope {
 public:
  explicit Tpacket_sender_scope(Tpacket_sender* sender);
  ~Tpacket_sender_scope();
  Tpacket_sender_scope(const Tpacket_sender_scope&) = delete;
  Tpacket_sender_scope& operator=(const Tpacket_sender_scope&) = delete;

 private:
  Tpacket_sender* sender_;
};

}  // namespace kv
