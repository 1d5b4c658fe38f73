// The SDK server kvlink: other programs of a company send it single-line HTTP-like GET requests
// on its SDK port (kvpump in text mode) to post messages and notices to users, look up a user id,
// read the login server's version and ask the kernel to reload settings. Posts and notices become
// ordinary 1002 messages sent to the kernel over the link registered with 6701.
//
// Pieces: Tlst_sdkip (the caller address list config/sdkiplist.dat), the request protocol
// (Tsdk_protocol over the services it needs, so that tests can stand in for the kernel and the
// database), the database worker Tfun_worker (pool of [db], 180000 ms ping) and the main object
// Tsvr_main (port, link with its 3000 ms reconnect tick).
//
// Owner: kvlinkStart creates the one Tsvr_main of the process and kvlinkStop deletes it (tests
// create their own); Tsvr_main owns everything else. Threads: start and stop on the host's
// thread; requests on the kvpump workers (several at once); link events on the link socket's
// thread; ticks on the timer thread. Tlst_sdkip and the pool lock themselves; sends on the link
// are serialised by the link socket, so two requests never interleave their packets.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/commands.h"
#include "framework/config.h"
#include "framework/drop_counter.h"
#include "framework/mysqlpool.h"
#include "framework/tcp_socket.h"
#include "framework/thread.h"
#include "platform/zlib_binder.h"
#include "server/pump/kvpump_binder.h"

namespace kv::link {

constexpr uint32_t kRegisterSize = 24;
constexpr uint32_t kLinkPeriodMs = 3000;
constexpr uint32_t kPingPeriodMs = 180000;
constexpr size_t kRequestLimit = 8192;
constexpr size_t kReplyLimit = 1023;
// The kernel takes packets of at most this many bytes from its link.
constexpr uint32_t kLargestLinkPacket = 8192;

// The font text put in front of every posted text.
extern const char* const kSdkFontText;

// The caller address list. An empty list admits loopback callers only; a non-empty list admits
// exactly the listed addresses; [config] sdkiprule = 1 admits every caller.
class Tlst_sdkip {
 public:
  static constexpr size_t kReadLimit = 8192;
  static constexpr size_t kEntryChars = 63;

  // Reads the list under the lock: lines cut at CR LF (a lone LF too), each non-empty line one
  // entry (longer than 63 characters: left out), an empty line ends the list; a missing file
  // leaves it empty. The rule flag is taken as given.
  void load(const std::string& path, bool rule_open);
  bool allows(std::string_view address) const;
  std::vector<std::string> entries() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> entries_;
  bool rule_open_ = false;
};

// True for 127.0.0.0/8 and ::1.
bool is_loopback_address(std::string_view address);

// The fixed reply around a reply text (at most 1023 bytes; a longer text is cut).
std::string format_sdk_reply(std::string_view text);
// The value of a key in the raw request (first occurrence, letter case counts), ending before
// the next "&", else " HTTP/1", else "HTTP/1", else at the end; cut to field_size - 1 bytes.
std::string sdk_get_param(std::string_view request, std::string_view key, size_t field_size);
// "+" becomes a space, "%XX" a byte (escapes set), anything else is copied.
std::string sdk_url_decode(std::string_view text, bool& escapes);
// Cuts at every separator; an empty piece is skipped, or ends the cutting with `stop`.
std::vector<std::string> split_text(std::string_view text, char separator, bool stop);
// Decimal digits at the start of a text (0 for a non-number), stored in the field's width.
uint32_t sdk_number(std::string_view text);
// The request came from the legacy browser that sends escapes in the ANSI code page.
bool sdk_legacy_browser(std::string_view request);

// What the request protocol needs from the server around it.
class Tsdk_services {
 public:
  virtual ~Tsdk_services() = default;
  // Sends one whole packet to the kernel: the bytes sent, -1 on failure, 0 without a link.
  virtual int send_to_kernel(const void* data, uint32_t length) = 0;
  // The user's name when exactly one user has the id.
  virtual bool user_name(uint32_t uid, std::string& name) = 0;
  // The uid of a user by department name and user name (UTF-8); 0 when none.
  virtual uint32_t uid_by_names(const std::string& dept, const std::string& user) = 0;
  // The login server library's version "a.b.c.d", empty when unknown.
  virtual std::string version_text() = 0;
  virtual const ZlibApi* zlib() = 0;
  // Local time "YYYY-MM-DD hh:mm:ss".
  virtual std::string now_text();
};

class Tsdk_protocol;

// One row of the SDK server's requests: the start of the request line that names it (compared
// without letter case), its handler, who may send it and what it does. The requests have no
// command number: what they leave unhandled is counted under 0, by reason.
using Tsdk_handler = std::optional<std::string> (Tsdk_protocol::*)(std::string_view request);
struct tag_sdk_row {
  const char* request;
  Tsdk_handler handler;
  const char* who;
  const char* what;
};

// Why a request was left unhandled, beside the shared reasons of drop_counter.h.
inline constexpr const char* kDropSdkLength = "request shorter than 21 bytes or of 8192 and more";
inline constexpr const char* kDropSdkAddress = "caller address not admitted";

class Tsdk_protocol {
 public:
  explicit Tsdk_protocol(Tsdk_services& services) : services_(services) {}

  // The reply text of one request through its row; nothing when the request gets no reply. A
  // request no row names is answered with the error text and counted.
  std::optional<std::string> handle(std::string_view request);
  // The rows, in the order they are tried.
  static const std::vector<tag_sdk_row>& rows();
  // What the requests left unhandled, by reason (the server's tick logs what came since the last).
  Tdrop_counter& drops() { return drops_; }

  // One 1002 per recipient; the count of bytes sent (or -1), 0 when nothing went out.
  // `sender_name`: the sender's name when already read (null: it is read here).
  int send_sdk_message(uint32_t recipient, uint32_t sender, const std::string& text_utf8,
                       const std::string* sender_name = nullptr);
  int send_sdk_notice(uint32_t recipient, uint32_t sender, uint16_t msgtype, uint16_t showtime,
                      const std::string& showsize, const std::string& showpos, const std::string& title_utf8,
                      const std::string& text_utf8);
  int send_im_packet(const std::vector<uint8_t>& body, uint16_t kind, const std::string& push, uint32_t sender,
                     uint32_t recipient);

 private:
  std::optional<std::string> post(std::string_view request);
  std::optional<std::string> notify(std::string_view request);
  std::optional<std::string> update(std::string_view request);
  std::optional<std::string> getuid(std::string_view request);
  std::optional<std::string> getversion(std::string_view request);
  std::optional<std::string> index_page(std::string_view request);
  // The sender must be an existing user; its name comes back for the push text.
  bool sender_known(uint32_t sender, std::string& name);

  Tsdk_services& services_;
  Tdrop_counter drops_{"kvlink"};
};

class Tsvr_main;

// The database worker: prefix and pool of [db], pinged every 180000 ms.
class Tfun_worker : public Tgui_timer {
 public:
  explicit Tfun_worker(const Tsvr_config* config);
  ~Tfun_worker() override;
  void tick() override;
  // Drops the pool and makes a new one from the same settings (the old one lives until the last
  // statement on it has ended).
  bool reconnect();
  bool alive();
  bool user_name(uint32_t uid, std::string& name);
  uint32_t uid_by_names(const std::string& dept, const std::string& user);

 private:
  std::shared_ptr<Tfun_mysqlpool> pool() const;

  const Tsvr_config* config_;
  std::string prefix_;
  mutable std::mutex lock_;
  std::shared_ptr<Tfun_mysqlpool> pool_;
};

struct tag_link_options {
  bool bind_pump = true;
  bool connect_core = true;
};

class Tsvr_main : public Tgui_timer, public Tsdk_services {
 public:
  Tsvr_main();
  ~Tsvr_main() override;
  Tsvr_main(const Tsvr_main&) = delete;
  Tsvr_main& operator=(const Tsvr_main&) = delete;

  bool start(const std::string& program_folder, const tag_link_options& options = {});
  void stop();
  // Keeps the kernel link and logs the requests dropped since the last report, at most every
  // kDropReportMs.
  void tick() override;

  static int on_iocp_recv(tag_iocp_node* node, int first, void* context);
  static int on_iocp_close(tag_iocp_node* node, int reason, void* context);
  void sdk_reply(tag_iocp_node* node, std::string_view text);

  void get_core_address(std::string& address, int& port);
  void connect_core();
  void send_register();
  static void on_core_event(uint32_t event, const void* data, uint32_t length, void* context);
  void reload_address_list();

  // Tsdk_services
  int send_to_kernel(const void* data, uint32_t length) override;
  bool user_name(uint32_t uid, std::string& name) override;
  uint32_t uid_by_names(const std::string& dept, const std::string& user) override;
  std::string version_text() override;
  const ZlibApi* zlib() override;

  int sdk_port() const { return sdk_port_; }
  bool registered() const { return registered_.load(); }
  Tlst_sdkip& address_list() { return sdkip_; }
  // The requests' drop counts (null before start and after stop).
  Tdrop_counter* drops() { return protocol_ ? &protocol_->drops() : nullptr; }
  std::string settings_path() const;

 private:
  void make_data_folders();
  void start_pump();
  static constexpr uint64_t kDropReportMs = 300000;

  std::string folder_;
  std::unique_ptr<Tsvr_config> config_;
  Tlst_sdkip sdkip_;
  ZlibBinding zlib_;
  std::unique_ptr<Tfun_worker> worker_;
  std::unique_ptr<Tsdk_protocol> protocol_;
  tag_kvpump_api pump_;
  Tinf_kvpump* engine_ = nullptr;
  std::atomic<bool> serving_{false};
  uint8_t sdk_port_flag_ = 0;
  int sdk_port_ = 0;
  std::mutex link_lock_;
  std::unique_ptr<Ttcp_socket> link_;
  std::atomic<bool> registered_{false};
  uint64_t drops_reported_at_ = 0;  // the tick's clock of the last drop report (timer thread only)
  uint64_t address_refusals_seen_ = 0;  // the tick's (timer thread only)
};

}  // namespace kv::link
