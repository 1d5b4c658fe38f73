/*
 * Uploads one file at the server's pace: prepare_upload opens it, connect_to opens the socket, and
 * the connected event sends the write request. Each valid ask from the server then makes
 * send_block read the next piece, until the reader reports the end and a finish request goes out.
 * Storing, failing and closing compete for finished_, and the first to set it makes the one
 * closing report. The reader is shared between threads under reader_lock_.
 */
#include "client/transfer/server_upload.h"

#include <vector>

#include "client/foundation/netsetting.h"
#include "client/foundation/run_base.h"
#include "client/transfer/tcp_sender.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/tcp_socket.h"
#include "framework/transfer_protocol.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kv {

namespace {

constexpr uint32_t kRateSeconds = 3;
constexpr uint32_t kProgressMs = 500;
// The refusal text is kept in a buffer of this size, terminator included.
constexpr size_t kRefusalBuffer = 8192;

}  // namespace

// Null arguments fall back to the running client's objects; if those are null too, the fields they
// would fill stay empty or 0.
tag_upload_target upload_target_of(uint32_t type, const Trun_base* base, Tlgc_netsetting_client* netsetting) {
  tag_upload_target t;
  if (!base) base = g_run_base;
  if (!netsetting) netsetting = g_netsetting;
  if (netsetting) {
    tag_server_addr_info* info = netsetting->get_server_info();
    t.bind = fixed_text(info->bind_ip, sizeof info->bind_ip);
    t.host = fixed_text(info->cached_addr, sizeof info->cached_addr);
    if (t.host.empty()) t.host = fixed_text(info->serveraddr, sizeof info->serveraddr);
    t.port = static_cast<uint32_t>(info->serverport);
  }
  if (base) {
    // Must follow the settings block, since it replaces the port taken there: type 19 gets
    // kernelport, type 7 keeps serverport.
    if (type == 19 || type == 20) t.port = base->kernelport;
    base->get_web_password(&t.token, nullptr);
  }
  return t;
}

Tfun_transferfile::Tfun_transferfile(HWND owner, uint16_t kind_value, uint32_t owner_id)
    : owner_(owner), kind_value_(kind_value), owner_id_(owner_id), socket_(std::make_unique<Ttcp_socket>(true)) {
  set_interval_seconds(kRateSeconds);
  // The callback holds a bare pointer to this object, which is why the destructor closes the
  // socket before the fields go away.
  socket_->set_event_proc(&Tfun_transferfile::on_socket_event, this);
}

Tfun_transferfile::~Tfun_transferfile() {
  // The socket's thread ends first (it may re-arm the tick), then the tick.
  if (socket_) socket_->close();
  socket_.reset();
  Tgui_timer::stop();
}

bool Tfun_transferfile::prepare_upload(const std::string& local_path, const std::string& remote_name, uint32_t type,
                                       uint32_t job_value) {
  // opened_ is never cleared, so one object serves one upload. A call that failed leaves it false
  // and may be repeated; an empty path or name then keeps the value given before.
  if (connected_ || opened_) return false;
  type_ = type;
  job_ = job_value;
  if (!local_path.empty()) local_path_ = local_path;
  if (!remote_name.empty()) remote_name_ = remote_name;
  // The servers store a plain name of at most 255 bytes; a longer one or a path is refused here,
  // before anything is sent.
  if (!transfer_name_ok(remote_name_)) {
    log_error("upload of %s refused: the name is not one the server stores", local_path_.c_str());
    return false;
  }
  uint64_t size = 0;
  {
    std::lock_guard<std::mutex> guard(reader_lock_);
    if (!reader_.open(local_path_)) return false;
    size = reader_.size();
  }
  opened_ = true;
  progress_ = tag_file_progress{};
  if (owner_) PostMessage(owner_, KVM_UPLOAD_SIZE, static_cast<WPARAM>(static_cast<uint32_t>(size)), 0);
  return true;
}

bool Tfun_transferfile::connect() { return connect_to(upload_target_of(type_)); }

bool Tfun_transferfile::connect_to(const tag_upload_target& target) {
  if (!opened_ || connected_ || finished_ || !socket_) return false;
  token_ = target.token;
  return socket_->open(target.bind, -1, target.host, target.port);
}

void Tfun_transferfile::stop() {
  Tgui_timer::stop();
  if (socket_) socket_->close();
}

uint64_t Tfun_transferfile::get_done_bytes() const {
  std::lock_guard<std::mutex> guard(reader_lock_);
  return reader_.delivered();
}

uint64_t Tfun_transferfile::get_total_bytes() const {
  std::lock_guard<std::mutex> guard(reader_lock_);
  return reader_.size();
}

void Tfun_transferfile::on_socket_event(uint32_t event, const void* data, uint32_t length, void* context) {
  static_cast<Tfun_transferfile*>(context)->on_event(event, static_cast<const uint8_t*>(data), length);
}

void Tfun_transferfile::on_event(uint32_t event, const uint8_t* data, uint32_t length) {
  switch (event) {
    case kTcpConnected: {
      connected_ = true;
      start_time_ = last_progress_ = get_tick_count();
      uint64_t size = get_total_bytes();
      Tbytes request = transfer_write_request(owner_id_, static_cast<uint16_t>(type_), size, remote_name_, token_);
      socket_->send_bytes(request.data(), static_cast<uint32_t>(request.size()));
      break;
    }
    case kTcpError:
    case kTcpClosed:
    case 7029:
      connected_ = false;
      // The exchange lets only the first ending report: when the server closes the connection
      // after the file was stored, finished_ is already set and nothing more is posted.
      if (!finished_.exchange(true)) {
        Tgui_timer::stop();
        if (owner_) PostMessage(owner_, event, job_, 0);
      }
      break;
    case kTcpPacket:
      on_upload_packet(data, length);
      break;
    default:
      break;
  }
}

void Tfun_transferfile::on_upload_packet(const uint8_t* packet, uint32_t length) {
  if (finished_) return;
  const uint32_t command = packet_command(packet);
  uint64_t offset = 0;
  uint16_t want = 0;
  switch (command) {
    case kCmdTransferWriteReady:
      if (!read_upload_ask(packet, length, offset, want)) return;
      send_block(offset, want);
      // Comes after the first block: if that block failed or was the last one, send_block has
      // already stopped the timer, and a start now would leave it ticking.
      if (!finished_ && !last_sent_) Tgui_timer::start();
      break;
    case kCmdTransferUploadAck:
      if (!read_upload_ask(packet, length, offset, want)) return;
      send_block(offset, want);
      break;
    case kCmdTransferStored:
      if (finished_.exchange(true)) return;
      Tgui_timer::stop();
      if (owner_) PostMessage(owner_, KVM_UPLOAD_STORED, job_, 0);
      break;
    case kCmdTransferRefused: {
      auto text = std::make_unique<std::string>();
      if (!read_transfer_refusal(packet, length, kRefusalBuffer - 1, *text)) return;
      if (owner_) KVM_UPLOAD_REFUSAL.post(owner_, std::move(text));
      break;
    }
    default:
      break;
  }
}

// Sets finished_ before closing the socket, so a close event that follows is not posted as a
// second ending.
void Tfun_transferfile::fail(uint32_t event) {
  if (finished_.exchange(true)) return;
  connected_ = false;
  Tgui_timer::stop();
  socket_->close();
  if (owner_) PostMessage(owner_, event, job_, 0);
}

void Tfun_transferfile::send_block(uint64_t offset, uint16_t length) {
  if (last_sent_) return;  // everything went out already: nothing more is read
  if (length > kTransferPieceMax) length = kTransferPieceMax;
  uint8_t piece[kTransferPieceMax];
  uint32_t got = 0;
  bool all = false;
  uint64_t done = 0, total = 0;
  bool ok = false;
  {
    // The lock covers the read and the copies of both counters, taken before the reader may be
    // closed; sending and posting run without it.
    std::lock_guard<std::mutex> guard(reader_lock_);
    ok = reader_.read(piece, length, got, all);
    done = reader_.delivered();
    total = reader_.size();
    if (!ok || all) reader_.close();
  }
  if (!ok) {
    // The file could not be read on (it shrank or the disk failed): nothing stands in for the
    // missing bytes; the upload stops and the server drops what it got.
    log_error("upload of %s stopped: the file could not be read at %llu of %llu bytes", local_path_.c_str(),
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    fail(kTcpError);
    return;
  }
  if (got > 0) {
    Tbytes block = transfer_upload_piece(offset, piece, static_cast<uint16_t>(got));
    // A failed send leaves before last_sent_ is set, so no finish request follows a piece that did
    // not go out.
    if (socket_->send_bytes(block.data(), static_cast<uint32_t>(block.size())) <= 0) return;
  }
  if (all) {
    last_sent_ = true;
    Tgui_timer::stop();
    // The finish request names the file without its last five bytes: a 12-byte name gives its
    // first 7, one of five bytes or fewer gives an empty name.
    std::string name = remote_name_.size() > 5 ? remote_name_.substr(0, remote_name_.size() - 5) : std::string();
    Tbytes finish = transfer_finish_request(kind_value_, static_cast<uint16_t>(type_), owner_id_, name);
    socket_->send_bytes(finish.data(), static_cast<uint32_t>(finish.size()));
    return;
  }
  const uint32_t now = get_tick_count();
  // Unsigned subtraction stays right when the tick count wraps: from 4294967196 to 200 is 300 ms,
  // so nothing is posted yet.
  if (now - last_progress_ >= kProgressMs) {
    progress_.done = done;
    progress_.total = total;
    progress_.speed = 0;
    const uint32_t elapsed = now - start_time_;
    const double seconds = elapsed * 0.001;
    // The average since connecting is filled in only during the first half of each second: 4000000
    // bytes at 2000 ms give 2000000, while at 2700 ms the speed is sent as 0.
    if (elapsed % 1000 < 500 && seconds > 0) progress_.speed = static_cast<uint32_t>(done / seconds);
    if (owner_) post_progress(owner_, progress_, elapsed);
    last_progress_ = now;
  }
}

void Tfun_transferfile::tick() {
  uint32_t current = static_cast<uint32_t>(get_done_bytes());
  // Works modulo 2^32, so a count passing 4 GiB between ticks still gives the right difference.
  // From 1200000 to 1500000 bytes the rate is 100000; a stalled upload gives 0 and posts nothing.
  uint32_t rate = (current - bytes_at_last_tick_) / kRateSeconds;
  if (rate != 0 && owner_) PostMessage(owner_, KVM_UPLOAD_RATE, rate, 0);
  bytes_at_last_tick_ = current;
}

}  // namespace kv
