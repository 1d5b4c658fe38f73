// kvpump: the socket engine through which every listening server library serves its TCP port.
//
// This header is what an owner (a server library that loads bin/libkvpump.so at run time) needs:
// the connection node it reads in place, the two procedure types, the interface class and the
// names and types of the seven exports. Bind them with kvpump_binder.h.
//
// Ownership: the owner creates one interface object with create_iocp_obj and frees it with
// delete_iocp_obj. Every interface object of a process drives the same single engine.
// Threads: start/stop on the owner's start and stop thread; send_message/close_node from any
// thread; the procedures are called on the engine's worker threads (up to four).
// A node stays valid memory from the engine's start to its stop: a holder that kept it past the
// receive call reaches it only through the *_gen operations, which refuse a node that has since
// served another connection.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)
// The per-connection node handed to the procedures. A binary layout shared between separately
// built libraries: packed, widths exactly as declared. The two owner words hold pointers and are
// pointer-wide.
struct tag_iocp_node {
  uintptr_t owner;        // the owner's per-connection pointer; 0 at accept
  int32_t state;          // 0 at accept; set by the owner; the engine sets 9 (closed)
  uintptr_t owner2;       // free for the owner; 0 at accept
  uint32_t socket;        // the accepted socket; fun_close_node zeroes it
  uint8_t buffer[8192];   // the current read or, in packet mode, the current packet
  int32_t length;         // bytes of data in buffer (the bytes after them are zero)
  char peer_ip[64];       // remote IPv4 address as dotted text
  uint32_t peer_port;     // remote port in host order
  void* record;           // the engine's connection record of this node
  uint32_t generation;    // changes every time the node serves a new connection; never 0
};
#pragma pack(pop)

static_assert(sizeof(tag_iocp_node) == 8300, "tag_iocp_node layout");
// The words the threads share are read and written atomically (below): each must sit on its own
// width in the packed node, as the node itself sits 8-aligned in its record.
static_assert(offsetof(tag_iocp_node, owner) % 8 == 0 && offsetof(tag_iocp_node, state) % 4 == 0 &&
                  offsetof(tag_iocp_node, socket) % 4 == 0 && offsetof(tag_iocp_node, record) % 8 == 0 &&
                  offsetof(tag_iocp_node, generation) % 4 == 0,
              "tag_iocp_node shared words aligned");

constexpr int kPumpBufferSize = 8192;     // receive buffer of a node; largest packet delivered
constexpr int kPumpMaxSend = 16383;       // largest send the engine accepts

// Node states the engine reads.
constexpr int32_t kNodeStateNew = 0;      // not yet taken up by the owner
constexpr int32_t kNodeStateClosed = 9;   // closed by the engine; sends are refused
constexpr int32_t kNodeStateQuiet = 10;   // set by the owner: close silently after this receive call

namespace kvpump {

// The node's single-word fields (owner, state, socket, record, generation) are shared between the
// engine's worker, accept and sweep threads, senders and the owner: everyone reads and writes them
// whole through these, never as plain members (a plain access beside an atomic one from another
// thread is a race). A node always lies 8-aligned inside the engine's record, so each of these
// words lies on its own width.
template <typename T>
T* node_field(const tag_iocp_node* node, size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(const_cast<tag_iocp_node*>(node)) + offset);
}
inline uintptr_t load_owner(const tag_iocp_node* n) {
  return __atomic_load_n(node_field<uintptr_t>(n, offsetof(tag_iocp_node, owner)), __ATOMIC_ACQUIRE);
}
inline void store_owner(tag_iocp_node* n, uintptr_t v) {
  __atomic_store_n(node_field<uintptr_t>(n, offsetof(tag_iocp_node, owner)), v, __ATOMIC_RELEASE);
}
inline int32_t load_state(const tag_iocp_node* n) {
  return __atomic_load_n(node_field<int32_t>(n, offsetof(tag_iocp_node, state)), __ATOMIC_ACQUIRE);
}
inline void store_state(tag_iocp_node* n, int32_t v) {
  __atomic_store_n(node_field<int32_t>(n, offsetof(tag_iocp_node, state)), v, __ATOMIC_RELEASE);
}
inline uint32_t load_socket(const tag_iocp_node* n) {
  return __atomic_load_n(node_field<uint32_t>(n, offsetof(tag_iocp_node, socket)), __ATOMIC_ACQUIRE);
}
inline void store_socket(tag_iocp_node* n, uint32_t v) {
  __atomic_store_n(node_field<uint32_t>(n, offsetof(tag_iocp_node, socket)), v, __ATOMIC_RELEASE);
}
inline void* load_record(const tag_iocp_node* n) {
  return __atomic_load_n(node_field<void*>(n, offsetof(tag_iocp_node, record)), __ATOMIC_ACQUIRE);
}
inline void store_record(tag_iocp_node* n, void* v) {
  __atomic_store_n(node_field<void*>(n, offsetof(tag_iocp_node, record)), v, __ATOMIC_RELEASE);
}
inline uint32_t load_generation(const tag_iocp_node* n) {
  return __atomic_load_n(node_field<uint32_t>(n, offsetof(tag_iocp_node, generation)), __ATOMIC_ACQUIRE);
}
inline void store_generation(tag_iocp_node* n, uint32_t v) {
  __atomic_store_n(node_field<uint32_t>(n, offsetof(tag_iocp_node, generation)), v, __ATOMIC_RELEASE);
}
// The second owner word is not 8-aligned in the packed node, and the engine never reads it: a plain
// copy (its readers take their own lock).
inline void store_owner2(tag_iocp_node* n, uintptr_t v) {
  std::memcpy(reinterpret_cast<char*>(n) + offsetof(tag_iocp_node, owner2), &v, sizeof v);
}

}  // namespace kvpump

// Close reasons passed to the close procedure.
constexpr int kCloseRecvFailed = 1;       // a receive could not be armed
constexpr int kCloseAcceptContext = 2;    // the accepted socket could not be set up
constexpr int kCloseAcceptFailed = 3;     // the accept completed with an error
constexpr int kCloseAssociate = 4;        // the accepted socket could not be registered for events
constexpr int kClosePeer = 5;             // a receive failed or the peer closed; close_node
constexpr int kCloseFraming = 6;          // packet mode: no packet marker, or a length below 12 or above 8192
constexpr int kCloseIdle = 7;             // nothing delivered within the idle time (180 s) of the accept
constexpr int kCloseSendFailed = 8;       // a send failed or could not complete in time

// first: 1 for the first read (text mode) or the first packet (packet mode) of a connection, else
// 0. The data lies in node->buffer with node->length bytes and is valid only during the call.
typedef int (*fun_recv_proc)(tag_iocp_node* node, int first, void* context);
// The connection has been closed for `reason`; called at most once per connection, and only when
// the owner word is set or the state is 3, 4, 5, 6, 7 or 9.
typedef int (*fun_close_proc)(tag_iocp_node* node, int reason, void* context);

class Tinf_kvpump {
 public:
  // [0] frees the interface object only (the engine keeps running).
  virtual ~Tinf_kvpump() {}
  // [1] stores the procedures and the context in the running engine (no effect before start).
  virtual void set_fun_proc(fun_recv_proc recv_proc, fun_close_proc close_proc, void* context) = 0;
  // [2] sends the whole buffer on the node's connection, on the caller's thread; sends to one node
  // are serialised. 0 when refused (engine not started, null node or data, length outside
  // 1..16383, node closed); -1 when the node's socket field is 0 or the send failed (the
  // connection is then closed); otherwise `length`.
  virtual int send_message(tag_iocp_node* node, const void* data, int length) = 0;
  // [3] shuts the connection down; the engine then closes it with reason 5. Later sends return 0.
  virtual void close_node(tag_iocp_node* node) = 0;
  // [4] starts the engine: ip is dotted IPv4 text (empty = any address), packet_mode 1 for packet
  // mode, 0 for text mode. Nonzero when the accept thread was started; listening is set up on
  // that thread afterwards (a failure there is logged, not returned). 0 when an engine runs.
  virtual int start(const char* ip, int port, int packet_mode) = 0;
  // [5] stops the engine: no further procedure calls; open connections are closed without
  // calling the close procedure.
  virtual void stop() = 0;
  // [6] send_message for a holder that kept the node's generation: refused (0) when the node has
  // since served another connection.
  virtual int send_message_gen(tag_iocp_node* node, uint32_t generation, const void* data, int length) = 0;
  // [7] close_node with the same generation check.
  virtual void close_node_gen(tag_iocp_node* node, uint32_t generation) = 0;
  // [8] for a holder outside the node's receive call (a delayed reply, a session attached late):
  // sets the owner words and the state while the node still serves the connection of
  // `generation`. Taking a node up (owner not 0) needs the connection to be open, so that its
  // close procedure will see the owner; letting it go (owner 0) does not. 1 when set, else 0.
  // A node taken up here (owner not 0) leaves its address's share and the part of the budget that
  // connections not taken up may hold, for good: take up this way only what the owner's users
  // or its own installation bound (an attached session, a sign-in, the monitor, a satellite link),
  // never what a stranger may open. A node not taken up that is given words here (owner 0) counts
  // as active now: the one quiet longest gives its place to a newcomer when the untaken part is full.
  virtual int set_owner_gen(tag_iocp_node* node, uint32_t generation, uintptr_t owner, uintptr_t owner2,
                            int32_t state) = 0;
  // [9] the open connections not taken up (set_owner_gen) one peer address may hold (below 1 counts
  // as 1; 4096 unless set): a connection accepted from an address that holds them is closed at
  // once, before any procedure sees it, and counted. Kept for an engine started later; applies to
  // later accepts.
  virtual void set_address_limit(int limit) = 0;
  // [10] connections refused for their address since the engine started (0 without an engine).
  virtual uint64_t address_refusals() = 0;
};

// The seven exports (extern "C" names) and their types.
extern "C" {
typedef int (*create_iocp_obj_t)(Tinf_kvpump** out);
typedef int (*delete_iocp_obj_t)(Tinf_kvpump** obj);
typedef int (*fun_start_iocp_t)(const char* ip, int port, int packet_mode);
typedef void (*fun_stop_iocp_t)();
typedef void (*fun_set_fun_proc_t)(fun_recv_proc recv_proc, fun_close_proc close_proc, void* context);
typedef int (*fun_send_message_t)(tag_iocp_node* node, const void* data, int length);
typedef void (*fun_close_node_t)(tag_iocp_node* node);
}

inline constexpr const char* kKvpumpExportNames[7] = {
    "create_iocp_obj",  "delete_iocp_obj",  "fun_start_iocp", "fun_stop_iocp",
    "fun_set_fun_proc", "fun_send_message", "fun_close_node",
};
