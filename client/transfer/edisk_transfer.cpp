/*
 * Moves files to and from the cloud-disk server over TCP, one task object per file, and keeps the
 * tasks in a queue. A task is first prepared with its paths and then connected; the connected
 * event sends the opening request. Uploads are paced by the server, which asks for piece after
 * piece, while a download asks for its next piece once the last one is written. lock_ is held
 * around the use of the file reader and writer, and done_ marks the end so that a second ending is
 * not reported. Reports go to the owner window as posted messages.
 */
#include "client/transfer/edisk_transfer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/foundation/netsetting.h"
#include "client/foundation/run_base.h"
#include "client/session/run_net.h"
#include "client/transfer/core/edisk_http.h"
#include "client/transfer/core/http_download.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/tcp_socket.h"
#include "framework/transfer_protocol.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

namespace {

// Serves both as the timer interval and as the divisor in tick(), so the rate stays in bytes per
// second if it changes.
constexpr uint32_t kRateSeconds = 3;
constexpr uint32_t kProgressMs = 50;
constexpr uint32_t kMaxUniqueTries = 10000;

// "<stem>(n)<ext>" of a path, n from 1.
std::string numbered_path(const std::string& path, uint32_t n) {
  // The dot counts as an extension only when it lies in the last path component and does not start
  // it. "/a/x.txt" with n = 2 gives "/a/x(2).txt", "/a/.rc" with n = 1 gives "/a/.rc(1)", and the
  // dot in "/a.b/x" is ignored.
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot) : std::string();
  return stem + "(" + std::to_string(n) + ")" + ext;
}

// Gives the file at `from` the name `to`, or the first free numbered one, never replacing a file;
// the name it got (empty when none).
std::string move_without_replacing(const std::string& from, const std::string& to) {
  // Tries the plain name first and then the numbers 1 to 9999.
  for (uint32_t n = 0; n < kMaxUniqueTries; ++n) {
    const std::string candidate = n == 0 ? to : numbered_path(to, n);
    // link() fails with EEXIST when the name is taken, so testing and claiming the name are one
    // step and a file created meanwhile is not overwritten. A rename would replace it silently.
    if (::link(from.c_str(), candidate.c_str()) == 0) {
      // A failed unlink is only logged: the file already has its final name, and the old name
      // merely remains as a second link.
      if (::unlink(from.c_str()) != 0) log_syscall_error("unlink", errno, from);
      return candidate;
    }
    // Only a taken name is worth another try; any other error would meet the next candidate too.
    if (errno != EEXIST) {
      log_syscall_error("link", errno, candidate);
      return std::string();
    }
  }
  return std::string();
}

}  // namespace

// The code sent to the server in place of the disk type, in both the upload and the download
// request. Types other than 1 and 2 share 14.
uint16_t edisk_type_code(uint32_t disk_type) {
  switch (disk_type) {
    case 1:
      return 16;
    case 2:
      return 15;
    default:
      return 14;
  }
}

Tfun_edisk_transfer::Tfun_edisk_transfer(HWND owner, uint32_t disk_type, uint32_t own_uid, uint32_t own_dept)
    : owner_(owner),
      disk_type_(disk_type),
      own_uid_(own_uid),
      own_dept_(own_dept),
      socket_(std::make_unique<Ttcp_socket>(false)) {
  set_interval_seconds(kRateSeconds);
  // The socket calls back through a static function with this object as context, so the object
  // must outlive the socket.
  socket_->set_event_proc(&Tfun_edisk_transfer::on_socket_event, this);
}

// The socket goes first because its events call into this object and use the reader and writer,
// which are closed last.
Tfun_edisk_transfer::~Tfun_edisk_transfer() {
  if (socket_) socket_->close();
  socket_.reset();
  Tgui_timer::stop();
  std::lock_guard<std::mutex> g(lock_);
  reader_.close();
  writer_.close();
}

void Tfun_edisk_transfer::post(UINT msg, WPARAM wparam) {
  if (owner_ != 0) PostMessage(owner_, msg, wparam, 0);
}

// Call before connecting. An empty argument keeps the path set earlier. Returns the file size,
// which is 0 both for an empty file and for one that could not be opened.
uint64_t Tfun_edisk_transfer::prepare_upload(const std::string& local_path, const std::string& remote_path) {
  upload_ = true;
  if (!local_path.empty()) local_path_ = local_path;
  if (!remote_path.empty()) remote_path_ = remote_path;
  uint64_t size = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (reader_.open(local_path_)) size = reader_.size();
  }
  // An upload knows its size from the local file, so it is announced before any connection exists;
  // a download has to wait for the server's size packet.
  post_self(KVM_EDISK_TASK_READY);
  return size;
}

void Tfun_edisk_transfer::prepare_download(const std::string& local_path, const std::string& remote_path) {
  upload_ = false;
  // The data is collected under a ".tmp" name, and finish_download strips the suffix once the file
  // is complete.
  if (!local_path.empty()) local_path_ = local_path + ".tmp";
  if (!remote_path.empty()) remote_path_ = remote_path;
}

bool Tfun_edisk_transfer::connect() {
  // Starts from the general upload target. With g_run_base present the port is replaced by the
  // cloud-disk port, and the host only if a file server is known.
  tag_upload_target t = upload_target_of(0);
  std::string host;
  uint32_t port = 0;
  if (g_run_base != nullptr) {
    if (g_run_base->get_file_server(host, port)) t.host = host;
    t.port = g_run_base->edisk_port;
  }
  return connect_to(t);
}

bool Tfun_edisk_transfer::connect_to(const tag_upload_target& target) {
  // A task runs once: after done_ is set it cannot be connected again. Both paths must have been
  // prepared, since the opening request carries the remote one.
  if (!socket_ || connected_ || done_ || remote_path_.empty() || local_path_.empty()) return false;
  // Kept until the connected event, where it goes into the opening request.
  token_ = target.token;
  return socket_->open(target.bind, -1, target.host, target.port);
}

// Ends the work without setting done_ or posting a report itself. The object stays usable for its
// getters until the queue removes it.
void Tfun_edisk_transfer::stop() {
  Tgui_timer::stop();
  if (socket_) socket_->close();
  std::lock_guard<std::mutex> g(lock_);
  reader_.close();
  writer_.close();
}

uint64_t Tfun_edisk_transfer::get_done_bytes() const {
  std::lock_guard<std::mutex> g(lock_);
  // An upload counts what the reader has delivered, a download what the writer has accepted.
  return upload_ ? reader_.delivered() : writer_.accepted();
}

uint64_t Tfun_edisk_transfer::get_total_bytes() const {
  std::lock_guard<std::mutex> g(lock_);
  return upload_ ? reader_.size() : writer_.expected_size();
}

std::string Tfun_edisk_transfer::get_local_path() const {
  std::lock_guard<std::mutex> g(lock_);
  return local_path_;
}

std::string Tfun_edisk_transfer::get_result_text() const {
  std::lock_guard<std::mutex> g(lock_);
  return result_text_;
}

void Tfun_edisk_transfer::on_socket_event(uint32_t event, const void* data, uint32_t length, void* context) {
  static_cast<Tfun_edisk_transfer*>(context)->on_event(event, static_cast<const uint8_t*>(data), length);
}

void Tfun_edisk_transfer::on_event(uint32_t event, const uint8_t* data, uint32_t length) {
  switch (event) {
    case kTcpConnected: {
      connected_ = true;
      connected_seen_ = true;
      last_progress_ = get_tick_count();
      Tbytes request;
      if (upload_) {
        request = transfer_write_request(owner_id(), type_code(), get_total_bytes(), remote_path_, token_);
      } else {
        // 1500: owner id, area code, the path, then the session token.
        request.assign(kPacketHeadSize, 0);
        auto put = [&](const void* p, size_t n) {
          const auto* b = static_cast<const uint8_t*>(p);
          request.insert(request.end(), b, b + n);
        };
        const uint32_t id = owner_id();
        const uint16_t code = type_code();
        put(&id, 4);
        put(&code, 2);
        // The extra byte is the terminating zero, which separates the path from the token behind
        // it.
        put(remote_path_.c_str(), remote_path_.size() + 1);
        if (!token_.empty()) put(token_.c_str(), token_.size() + 1);
        // The head is written last because it needs the final length of the request.
        write_packet_head(request.data(), kCmdTransferOpen, static_cast<uint32_t>(request.size()));
      }
      socket_->send_bytes(request.data(), static_cast<uint32_t>(request.size()));
      break;
    }
    case kTcpError:
    case kTcpClosed:
    case 7029:
      connected_ = false;
      // Only an error before the first connection is logged as a failed connect; connected_seen_
      // stays set after the connection is lost.
      if (event == kTcpError && !connected_seen_) log_syscall_error("connect", socket_->last_result(), remote_path_);
      // The exchange lets one ending through. A socket that reports an error and then a close
      // gives the window a single message.
      if (!done_.exchange(true)) {
        Tgui_timer::stop();
        post(event, reinterpret_cast<WPARAM>(this));
      }
      break;
    case kTcpPacket:
      if (upload_)
        on_upload_packet(data, length);
      else
        on_download_packet(data, length);
      break;
    default:
      break;
  }
}

// Call it without holding lock_, which it takes itself and which is not recursive. done_ is set
// before the socket closes, so a close event raised by that finds the task ended and posts
// nothing.
void Tfun_edisk_transfer::fail(uint32_t event) {
  if (done_.exchange(true)) return;
  connected_ = false;
  Tgui_timer::stop();
  {
    std::lock_guard<std::mutex> g(lock_);
    reader_.close();
    writer_.close();
  }
  socket_->close();
  post(event, reinterpret_cast<WPARAM>(this));
}

// Limits progress messages to one per 50 ms, so that a fast transfer does not flood the window's
// queue. The first interval runs from the moment of connection.
void Tfun_edisk_transfer::progress() {
  const uint32_t now = get_tick_count();
  if (now - last_progress_ < kProgressMs) return;
  last_progress_ = now;
  post_self(KVM_EDISK_TASK_PROGRESS);
}

void Tfun_edisk_transfer::on_upload_packet(const uint8_t* packet, uint32_t length) {
  if (done_) return;
  uint64_t offset = 0;
  uint16_t want = 0;
  switch (packet_command(packet)) {
    // The server is ready and asks for the first piece; its later acknowledgements each ask for
    // another.
    case kCmdTransferWriteReady:
      if (!read_upload_ask(packet, length, offset, want)) return;
      send_block(offset, want);
      // send_block may have failed and ended the task, in which case the timer must not be started
      // again.
      if (!done_) Tgui_timer::start();
      break;
    case kCmdTransferUploadAck:
      if (!read_upload_ask(packet, length, offset, want)) return;
      send_block(offset, want);
      break;
    // Only this packet completes an upload; having sent the last piece is not enough. The stored
    // name is saved before the report is posted, because the window reads it when it handles that
    // report.
    case kCmdTransferStored: {
      std::string name;
      TMemGet g(packet, length, kPacketHeadSize);
      if (!g.get_string(name)) name.clear();
      if (name.size() > 1039) name.resize(1039);
      {
        std::lock_guard<std::mutex> guard(lock_);
        result_text_ = name;
      }
      Tgui_timer::stop();
      if (!done_.exchange(true)) post_self(KVM_EDISK_TASK_DONE);
      break;
    }
    default:
      break;
  }
}

void Tfun_edisk_transfer::send_block(uint64_t offset, uint16_t length) {
  // The length comes from the server and is capped to the size of the stack buffer below.
  if (length > kTransferPieceMax) length = kTransferPieceMax;
  uint8_t piece[kTransferPieceMax];
  uint32_t got = 0;
  bool all = false;
  bool ok = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!reader_.is_open()) return;  // everything went out already
    ok = reader_.read(piece, length, got, all);
    // Closing at the last piece makes any further request return early at the is_open test.
    if (!ok || all) reader_.close();
  }
  // Handled outside the locked block, because fail() takes lock_ again.
  if (!ok) {
    log_error("cloud-disk upload of %s stopped: the file could not be read on", local_path_.c_str());
    fail(kTcpError);
    return;
  }
  if (got > 0) {
    Tbytes block = transfer_upload_piece(offset, piece, static_cast<uint16_t>(got));
    socket_->send_bytes(block.data(), static_cast<uint32_t>(block.size()));
  }
  if (all) {
    Tgui_timer::stop();
    return;
  }
  progress();
}

// Asks for the piece that starts where the writer stands. The 64-bit offset goes out as a low and
// a high half: 4294968320 is sent as 1024 and 1.
void Tfun_edisk_transfer::ask_block() {
  uint64_t accepted;
  {
    std::lock_guard<std::mutex> g(lock_);
    accepted = writer_.accepted();
  }
  const Tbytes p = transfer_piece_request({static_cast<uint32_t>(accepted), static_cast<uint32_t>(accepted >> 32),
                                           static_cast<uint16_t>(kTransferPieceMax)});
  socket_->send_bytes(p.data(), static_cast<uint32_t>(p.size()));
}

void Tfun_edisk_transfer::on_download_packet(const uint8_t* packet, uint32_t length) {
  if (done_) return;
  switch (packet_command(packet)) {
    case kCmdTransferSize: {
      TMemGet g(packet, length, kPacketHeadSize);
      uint16_t status = 1;
      uint64_t size = 0;
      // A packet too short for its fields is treated like a refusal.
      if (!g.get_u16(status) || status != 0 || !g.get_u64(size)) {
        done_ = true;  // refused: ends without a report
        socket_->close();
        return;
      }
      bool opened;
      {
        std::lock_guard<std::mutex> guard(lock_);
        announced_ = size;
        opened = writer_.open(local_path_);
        writer_.set_expected_size(size);
      }
      if (!opened) {
        fail(kTcpError);
        return;
      }
      // An empty file is complete at once.
      if (size == 0) {
        // With nothing to ask for, no data packet would ever arrive to trigger the completion.
        finish_download();
        return;
      }
      post_self(KVM_EDISK_TASK_READY);
      ask_block();
      Tgui_timer::start();
      break;
    }
    case kCmdTransferData: {
      TMemGet g(packet, length, kPacketHeadSize);
      uint32_t offset = 0, cookie = 0;
      uint16_t n = 0;
      // The packet must really hold the n bytes it announces; otherwise the write below would read
      // past its end.
      if (!g.get_u32(offset) || !g.get_u32(cookie) || !g.get_u16(n) || length < kTransferDataHead + n) return;
      bool complete = false;
      bool stored;
      {
        std::lock_guard<std::mutex> guard(lock_);
        stored = writer_.write(packet + kTransferDataHead, n, complete);
      }
      if (!stored) {
        // A block the writer refuses (the disk is full, or more than announced): the task stops.
        log_error("cloud-disk download to %s stopped: a block could not be written", local_path_.c_str());
        fail(kTcpError);
        return;
      }
      progress();
      // One piece is outstanding at a time: the next is requested only after this one has been
      // written.
      if (complete)
        finish_download();
      else
        ask_block();
      break;
    }
    default:
      break;
  }
}

void Tfun_edisk_transfer::finish_download() {
  Tgui_timer::stop();
  std::string final_path;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The file is closed before it gets its final name, so nobody finds an unfinished file under
    // that name.
    writer_.close();
    if (local_path_.size() > 4 && local_path_.compare(local_path_.size() - 4, 4, ".tmp") == 0) {
      final_path = move_without_replacing(local_path_, local_path_.substr(0, local_path_.size() - 4));
      // The name may have gained a number: "/d/a.txt.tmp" becomes "/d/a(1).txt" if "/d/a.txt"
      // exists. get_local_path then returns the name really used.
      if (!final_path.empty()) local_path_ = final_path;
    }
  }
  socket_->close();
  // All the data arrived but no final name could be given, which the window sees as a failed
  // transfer.
  if (final_path.empty()) {
    if (!done_.exchange(true)) post(kTcpError, reinterpret_cast<WPARAM>(this));
    return;
  }
  if (!done_.exchange(true)) post_self(KVM_EDISK_TASK_DONE);
}

// Runs every three seconds while the timer is on. If 300000 bytes came in since the last tick, it
// posts 100000; a gain under 3 bytes divides to 0 and posts nothing.
void Tfun_edisk_transfer::tick() {
  const uint32_t current = static_cast<uint32_t>(get_done_bytes());
  const uint32_t rate = (current - bytes_at_last_tick_) / kRateSeconds;
  if (rate != 0 && owner_ != 0) KVM_EDISK_TASK_RATE.post(owner_, rate);
  bytes_at_last_tick_ = current;
}

// ---------------------------------------------------------------------------------------------

Tnet_edisk_queue::~Tnet_edisk_queue() {
  // Ends sockets and timers while the task objects still exist; the windows are closed next and
  // the tasks freed last.
  stop_all();
  // The windows that show the tasks close first: what is still queued for them (progress, the end)
  // is dropped with them, and no button of theirs reaches a freed task.
  for (const auto* list : {&uploads_, &downloads_}) {
    for (const auto& t : *list) {
      // SendMessage returns only after the window has handled the close, which a posted message
      // would not guarantee before the lists are cleared.
      if (t->owner() != 0 && IsWindow(t->owner())) SendMessage(t->owner(), WM_CLOSE, 0, 0);
    }
  }
  uploads_.clear();
  downloads_.clear();
}

// Joins the folder and the file's own name with exactly one added backslash where needed: "\docs"
// and "/home/u/a.txt" give "\docs\a.txt", and an empty folder gives "\a.txt".
std::string Tnet_edisk_queue::upload_path(const std::string& remote_folder, const std::string& local_path) {
  std::string path = remote_folder;
  if (path.empty() || path.back() != '\\') path += '\\';
  const size_t cut = local_path.find_last_of("/\\");
  return path + (cut == std::string::npos ? local_path : local_path.substr(cut + 1));
}

namespace {

uint32_t own_uid() { return g_run_base != nullptr ? g_run_base->my_uid : 0; }

}  // namespace

// The queue owns the task; the returned pointer is valid until remove() or the end of the queue.
// The ready message posted while preparing carries that same pointer.
Tfun_edisk_transfer* Tnet_edisk_queue::add_upload(HWND owner, const std::string& local_path,
                                                  const std::string& remote_folder, uint32_t disk_type) {
  auto task = std::make_unique<Tfun_edisk_transfer>(owner, disk_type, own_uid(), own_dept);
  task->prepare_upload(local_path, upload_path(remote_folder, local_path));
  if (target)
    task->connect_to(*target);
  else
    task->connect();
  uploads_.push_back(std::move(task));
  return uploads_.back().get();
}

std::u16string Tnet_edisk_queue::http_download_url(const std::string& remote_path, uint32_t disk_type) const {
  std::string token;
  if (g_run_base != nullptr) g_run_base->get_web_password(&token, nullptr);
  // An explicitly set web_base wins over the session's address; with neither, the base is empty.
  const std::u16string base = !web_base.empty()  ? web_base
                              : g_net != nullptr ? g_net->make_web_url(u"")
                                                 : std::u16string();
  return edisk_download_url(base, own_uid(), token, disk_type, own_dept, utf8_to_utf16(remote_path));
}

// The return value is a task only for TCP. An HTTP download returns null and is handed out through
// http_download, which also stays null when there is no download queue, so a caller has to look at
// both.
Tfun_edisk_transfer* Tnet_edisk_queue::add_download(HWND owner, const std::string& remote_path,
                                                    const std::string& local_path, uint32_t disk_type, bool use_http,
                                                    Thttp_download** http_download) {
  if (http_download != nullptr) *http_download = nullptr;
  if (use_http) {
    Thttp_download_queue* q = http_queue != nullptr ? http_queue : g_http_download_queue;
    if (q == nullptr) return nullptr;
    Thttp_download* d =
        q->add(http_download_url(remote_path, disk_type), utf8_to_utf16(local_path), nullptr, owner, true);
    if (http_download != nullptr) *http_download = d;
    return nullptr;
  }
  auto task = std::make_unique<Tfun_edisk_transfer>(owner, disk_type, own_uid(), own_dept);
  task->prepare_download(local_path, remote_path);
  if (target)
    task->connect_to(*target);
  else
    task->connect();
  downloads_.push_back(std::move(task));
  return downloads_.back().get();
}

void Tnet_edisk_queue::stop_all() {
  for (auto& t : uploads_) t->stop();
  for (auto& t : downloads_) t->stop();
}

// Compares addresses without touching the task, so it can be asked about a pointer whose task may
// be gone.
bool Tnet_edisk_queue::find(const Tfun_edisk_transfer* task) const {
  for (const auto* list : {&uploads_, &downloads_}) {
    for (const auto& t : *list) {
      if (t.get() == task) return true;
    }
  }
  return false;
}

void Tnet_edisk_queue::remove(Tfun_edisk_transfer* task) {
  // Found by address in either list: a task no longer listed is never touched.
  for (auto* list : {&uploads_, &downloads_}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->get() == task) {
        // Erasing destroys the task, and its destructor closes the socket and the files. The
        // return is needed because the iterator is no longer valid.
        list->erase(it);
        return;
      }
    }
  }
}

}  // namespace kv
