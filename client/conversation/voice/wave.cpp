/*
 * Records sound input into an encoded clip in memory and plays an encoded clip file back, each on
 * a worker thread. While recording, buffer numbers circulate between two queues: the capture
 * thread takes one from queued_, fills it and adds it to filled_, and run() encodes it and hands
 * it back. section_ guards the clip and is taken before ring_lock_ wherever both are held. While
 * playing, run() reads, decodes and writes one frame at a time and checks stop_flag between
 * frames. set_file() must precede the player's start(), since the worker reads path and size
 * without a lock.
 */
#include "client/conversation/voice/wave.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/log.h"

namespace kv {

namespace {

// Opens a device; on a failure writes its text to the debug output and gives false.
template <class Device>
bool open_device(Device& device, const TWaveFormat& format) {
  const int result = device.open(format);
  if (result == kWaveOk) return true;
  const char* text = wave_error_text(result);
  debug_output(*text != '\0' ? text : "The sound device could not be opened.");
  return false;
}

bool codec_loaded() { return g_dll_kvvoice != nullptr && g_dll_kvvoice->loaded(); }

}  // namespace

// ---- TWave_Parent -----------------------------------------------------------------------------

TWave_Parent::TWave_Parent(HWND owner) : Tfun_thread(false), owner_(owner) {}

// With the defaults of one channel, 16 bits and 8000 samples a second, block_align is 16 / 8 * 1 =
// 2 bytes and avg_bytes_per_sec 2 * 8000 = 16000.
void TWave_Parent::get_format(TWaveFormat& format) const {
  format = TWaveFormat{};
  format.format_tag = 1;
  format.channels = static_cast<uint16_t>(channels);
  format.samples_per_sec = sample_rate;
  format.bits_per_sample = static_cast<uint16_t>(bits);
  format.block_align = static_cast<uint16_t>(bits / 8 * channels);
  format.avg_bytes_per_sec = format.block_align * sample_rate;
  format.extra_size = 0;
}

// ---- TWave_Record -----------------------------------------------------------------------------

TWave_Record::TWave_Record(HWND owner) : TWave_Parent(owner), clip_(new uint8_t[kClipCapacity]()) {}

// The capture thread must end first, because it starts the worker for each filled buffer; only
// then can the worker be joined for good.
TWave_Record::~TWave_Record() {
  stop_flag = true;
  end_capture();
  request_stop();
  join();
}

void TWave_Record::start() {
  if (!codec_loaded()) {
    debug_output("The speech codec is not loaded.");
    return;
  }
  // Waits for a running run() to leave, so the worker cannot touch codec_ or the clip while they
  // are replaced. A failed open leaves the last clip's length and frame count as they were.
  std::lock_guard<CriticalSection> hold(section_);
  end_capture();  // a second start begins a new clip
  auto device = audio_devices().input();
  TWaveFormat format;
  get_format(format);
  if (!open_device(*device, format)) return;
  device_ = std::move(device);
  codec_ = std::make_unique<KvvoiceStreams>(g_dll_kvvoice, KvvoiceStreams::kRecord);
  {
    std::lock_guard<std::mutex> ring(ring_lock_);
    queued_.clear();
    filled_.clear();
    for (int i = 0; i < kRing - 1; ++i) {  // 15 buffers queued, the 16th kept free
      headers_[i] = Header{160 * 2, true};
      queued_.push_back(i);
    }
    headers_[kRing - 1] = Header{160 * 2, false};
    halt_ = false;
  }
  index_ = 0;
  clip_length_ = 0;
  stop_flag = false;
  last_post_tick_ = get_tick_count();
  frames_ = 0;
  Tfun_thread::start();
  capture_ = std::thread([this] { capture_loop(); });
}

void TWave_Record::stop() {
  std::lock_guard<CriticalSection> hold(section_);
  stop_flag = true;
  end_capture();
}

// Raises halt_ under the lock, so that the waiting capture thread cannot miss it, and joins that
// thread before the device it reads from is closed. A repeated call finds nothing to join or
// close.
void TWave_Record::end_capture() {
  {
    std::lock_guard<std::mutex> ring(ring_lock_);
    halt_ = true;
  }
  ring_ready_.notify_all();
  if (capture_.joinable()) capture_.join();
  if (device_ != nullptr) device_->close();
  device_.reset();
}

uint32_t TWave_Record::clip_length() const {
  std::lock_guard<CriticalSection> hold(section_);
  return clip_length_;
}

bool TWave_Record::save(const std::string& path) {
  // Keeps the worker from appending during the write. A clip of 2500 bytes goes out as 1024, 1024
  // and 452; an empty clip gives an empty file and true.
  std::lock_guard<CriticalSection> hold(section_);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    log_syscall_error("fopen", errno, path);
    return false;
  }
  path_ = path;
  bool ok = true;
  for (uint32_t at = 0; at < clip_length_ && ok; at += 1024) {
    const size_t piece = std::min<uint32_t>(1024, clip_length_ - at);
    if (std::fwrite(clip_.get() + at, 1, piece, file) != piece) {
      log_syscall_error("fwrite", errno, path);
      ok = false;
    }
  }
  if (std::fclose(file) != 0) {
    log_syscall_error("fclose", errno, path);
    ok = false;
  }
  return ok;
}

// The device's side: fills the queued buffers in order and hands each to the worker.
void TWave_Record::capture_loop() {
  for (;;) {
    int slot;
    {
      std::unique_lock<std::mutex> ring(ring_lock_);
      ring_ready_.wait(ring, [this] { return halt_ || !queued_.empty(); });
      if (halt_) return;
      slot = queued_.front();
      queued_.pop_front();
    }
    // Read without ring_lock_, so the worker can hand buffers back meanwhile; the slot is in
    // neither queue now, so the worker does not touch it.
    if (!device_->read_frame(buffers_[slot].data())) return;  // the input ended
    {
      std::lock_guard<std::mutex> ring(ring_lock_);
      headers_[slot].queued = false;
      filled_.push_back(slot);
    }
    Tfun_thread::start();  // one run per filled buffer; run() takes every buffer waiting
  }
}

void TWave_Record::run() {
  std::lock_guard<CriticalSection> hold(section_);
  for (;;) {
    int slot;
    {
      std::lock_guard<std::mutex> ring(ring_lock_);
      if (filled_.empty()) return;
      slot = filled_.front();
      filled_.pop_front();
    }
    // After a stop the waiting buffers are dropped, neither encoded nor queued again.
    if (stop_flag) continue;
    index_ = slot;
    if (frames_ >= kMaxFrames) {  // full: report, and let capture run dry
      PostMessage(owner_, KVM_VOICE_FRAMES, frames_, 0);
      continue;
    }
    int16_t* pcm = buffers_[slot].data();
    codec_->denoise(pcm);
    uint8_t work[kVoiceWorkBytes];
    const int encoded = codec_->encode(pcm, work);
    // The clip never grows past its buffer, whatever the coder gives.
    const uint32_t room = kClipCapacity - clip_length_;
    // At 28 bytes a frame, 3025 frames need 84700 of the 102400 bytes; a result of zero or less
    // adds nothing.
    const uint32_t take = std::min<uint32_t>(encoded > 0 ? static_cast<uint32_t>(encoded) : 0, room);
    std::memcpy(clip_.get() + clip_length_, work, take);
    clip_length_ += take;
    const uint32_t now = get_tick_count();
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x00000140
    // is 336, more than 300.
    if (now - last_post_tick_ > kPostIntervalMs) {
      last_post_tick_ = now;
      PostMessage(owner_, KVM_VOICE_FRAMES, frames_, 0);
    }
    if (encoded > 0) {
      std::lock_guard<std::mutex> ring(ring_lock_);
      headers_[slot].queued = true;
      queued_.push_back(slot);
      ring_ready_.notify_all();
    }
    ++frames_;
  }
}

// ---- TWave_Play -------------------------------------------------------------------------------

TWave_Play::TWave_Play(HWND owner, uint32_t tag) : TWave_Parent(owner), tag_(tag) {}

// Wakes the worker from either wait, then joins it before closing the device it writes to.
TWave_Play::~TWave_Play() {
  stop_flag = true;
  resume();
  frame_event_.set();
  request_stop();
  join();
  if (device_ != nullptr) device_->close();
}

void TWave_Play::set_file(const std::string& path, uint32_t size) {
  path_ = path.size() < 260 * 4 ? path : std::string();
  file_size_ = size;
}

void TWave_Play::start() {
  if (paused_) {
    resume();
    return;
  }
  if (!codec_loaded()) {
    debug_output("The speech codec is not loaded.");
    return;
  }
  if (device_ == nullptr) {
    auto device = audio_devices().output();
    TWaveFormat format;
    get_format(format);
    if (!open_device(*device, format)) return;
    device_ = std::move(device);
  }
  if (codec_ == nullptr) codec_ = std::make_unique<KvvoiceStreams>(g_dll_kvvoice, KvvoiceStreams::kPlay);
  index_ = -1;
  stop_flag = false;
  Tfun_thread::start();
}

void TWave_Play::pause() { paused_ = true; }

void TWave_Play::resume() {
  // Cleared before the event is set, since the woken worker checks it again and would otherwise
  // wait on.
  paused_ = false;
  resume_event_.set();
}

void TWave_Play::stop() {
  stop_flag = true;
  resume();
  resume_event_.set();
  frame_event_.set();
  request_stop();
}

void TWave_Play::cancel() {
  stop_flag = true;
  frame_event_.set();
}

void TWave_Play::run() {
  if (stop_flag || device_ == nullptr || codec_ == nullptr) return;
  std::FILE* file = std::fopen(path_.c_str(), "rb");
  if (file == nullptr) return;  // a missing clip ends at once, without a message
  // Whole frames by the size from set_file(): 2810 bytes give 100 frames of 28, and the last 10
  // bytes are not played.
  const uint32_t frames = file_size_ / kVoiceEncodedBytes;
  const uint32_t wait_ms = device_->frame_wait_ms();
  uint32_t since_report = 0;
  for (uint32_t frame = 0; frame < frames; ++frame) {
    while (paused_ && !stop_flag) resume_event_.wait();
    if (stop_flag) break;
    uint8_t bytes[kVoiceEncodedBytes];
    const size_t got = std::fread(bytes, 1, sizeof bytes, file);
    int16_t work[kVoiceWorkBytes / 2] = {};
    codec_->decode(static_cast<int>(got), bytes, work);
    index_ = (index_ + 1) % kRing;
    std::memcpy(buffers_[index_].data(), work, kVoiceFrameBytes);
    device_->write_frame(buffers_[index_].data());
    // A clip of 25 frames reports 10 and 20, then its end.
    if (++since_report >= kReportEvery) {
      KVM_VOICE_PLAYED.post(owner_, frame + 1, tag_);
      since_report = 0;
    }
    if (wait_ms > 0) frame_event_.wait(wait_ms);
    // stop() and cancel() set stop_flag before this event, so a reset just after their signal
    // loses no stop.
    frame_event_.reset();
  }
  std::fclose(file);
  if (!stop_flag) KVM_VOICE_ENDED.post(owner_, TNoArg{}, tag_);
}

}  // namespace kv
