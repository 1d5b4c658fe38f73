// Public interface of the relayed-transfer library bin/libkvlane.so: its entries and the sender and
// receiver objects they make, as the transfer nodes and the rendezvous use them.
//
// Each object has one UDP socket, bound at init to the bind address (any when empty) on a port of
// its own, and one thread that reads it. A datagram that is a packet of the system (the packet
// marker at bytes 8-11, its length equal to the datagram's) goes to the packet callback, on that
// thread; the library's own datagrams (under their own magic) move a file or a folder tree from a
// sender to its peer receiver in a sliding window with selective acknowledgement and
// retransmission, as the direct transfer's stream of records and file bytes (transfer_records.h).
// Progress goes to the notify window as 8027 (a copy of a tag_file_progress, lParam the elapsed
// seconds + 1) through the progress sink the loader hands the library; done equals total once,
// when the transfer is whole (received and written, or acknowledged so).
//
// Calls come from the user interface thread (and from the packet callback for set_peer, send and
// set_packet_callback); a set_packet_callback(null, null) made outside the callback waits for a
// callback in progress, so none runs once it returns. Paths are UTF-8.
#pragma once
#include <cstdint>

#include "client/transfer/core/transfer_records.h"

// (source address text, source port, packet, length, context)
using kvlane_packet_proc = void (*)(const char* address, uint16_t port, const uint8_t* packet, uint32_t length,
                                    void* context);
// (notify window, progress, elapsed seconds + 1): the host posts 8027 with a copy of the record.
using kvlane_progress_proc = void (*)(uint32_t window, const kv::tag_file_progress* progress, int32_t seconds);

class IkvlaneSender {
 public:
  virtual void init(uint32_t notify_window, const char* bind_address) = 0;
  virtual void set_peer(const char* host, uint16_t port) = 0;
  virtual void set_packet_callback(kvlane_packet_proc proc, void* context) = 0;
  virtual void set_same_lan(bool same) = 0;
  virtual void send(const uint8_t* packet, uint32_t length) = 0;
  virtual void stop() = 0;
  virtual uint16_t local_port() = 0;
  virtual void send_file(const char* path) = 0;
  virtual void send_folder(const char* path) = 0;

 protected:
  ~IkvlaneSender() = default;  // deleted only through kvlaneDeleteSender
};

class IkvlaneRecver {
 public:
  virtual void init(uint32_t notify_window, const char* bind_address, uint32_t packet_size) = 0;
  virtual void set_peer(const char* host, uint16_t port) = 0;
  virtual void set_packet_callback(kvlane_packet_proc proc, void* context) = 0;
  virtual void send(const uint8_t* packet, uint32_t length) = 0;
  virtual void set_save_folder(const char* path) = 0;
  virtual void get_save_folder(char* out, uint32_t size) = 0;
  virtual void set_save_file(const char* path) = 0;
  virtual void get_file_path(char* out, uint32_t size) = 0;
  virtual void get_folder_name(char* out, uint32_t size) = 0;
  virtual void set_file_size(uint64_t size) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual uint16_t local_port() = 0;

 protected:
  ~IkvlaneRecver() = default;  // deleted only through kvlaneDeleteRecver
};

extern "C" {
using PfnkvlaneCreateSender = void (*)(IkvlaneSender** out);
using PfnkvlaneDeleteSender = void (*)(IkvlaneSender** held);
using PfnkvlaneCreateRecver = void (*)(IkvlaneRecver** out);
using PfnkvlaneDeleteRecver = void (*)(IkvlaneRecver** held);
// The host's progress sink (this platform's stand-in for the library posting window messages
// itself): set once by the loader before any object is made.
using PfnkvlaneSetProgressSink = void (*)(kvlane_progress_proc sink);
}

inline constexpr const char* kKvlaneExportNames[5] = {"kvlaneCreateSender", "kvlaneDeleteSender",
                                                      "kvlaneCreateRecver", "kvlaneDeleteRecver",
                                                      "kvlaneSetProgressSink"};
