// Voice capture and playback on worker threads.
//
// TWave_Record takes frames from the sound input into an in-memory clip (the encoded frames, at
// most 3025 of them, 60.5 s) that save() writes as a clip file (".snd": 28-byte frames back to
// back). A capture thread stands for the device's buffer callbacks: it fills the ring's queued
// buffers from the device, in order, and signals the worker, which denoises, encodes and appends
// each one and posts KVM_VOICE_FRAMES (frames taken) to the owner at most every 300 ms, and once
// per filled buffer after the limit, when the ring is no longer queued again and capture runs dry.
//
// TWave_Play plays one clip file from its beginning on its worker: a frame every 20 ms (the
// device's pace), KVM_VOICE_PLAYED (frames played) every 10 frames and KVM_VOICE_ENDED at the end,
// each with the player's tag as its second word. A stopped player posts nothing more once its
// worker sees the stop, but a report it posted just before may still be on its way: the owner
// tells a late report by its tag. pause() holds it before its next frame until resume() or
// start().
//
// Each recorder and player codes through its own codec states (KvvoiceStreams), so clips played
// or recorded at once never share a coder's history. Without a loaded codec (g_dll_kvvoice) or a
// device, start() writes a line to the debug output and nothing is captured or played.
//
// Ownership: the chat window owns its recorder, a voice clip control its player; each is deleted
// on the thread that made it, which also calls every public operation. The workers touch no
// window and report only by posted messages to `owner`.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/conversation/voice/audio_device.h"
#include "client/conversation/voice/dll_kvvoice.h"
#include "client/platform/messages.h"
#include "framework/thread.h"
#include "platform/sync.h"

namespace kv {

class TWave_Parent : public Tfun_thread {
 public:
  static constexpr int kRing = 16;

  explicit TWave_Parent(HWND owner);

  void get_format(TWaveFormat& format) const;
  HWND owner() const { return owner_; }

 protected:
  std::atomic<bool> stop_flag{false};
  uint32_t channels = 1;
  uint32_t sample_rate = 8000;
  uint32_t bits = 16;
  HWND owner_;
};

class TWave_Record : public TWave_Parent {
 public:
  static constexpr uint32_t kMaxFrames = 3025;
  static constexpr uint32_t kClipCapacity = 102400;
  static constexpr uint32_t kPostIntervalMs = 300;

  explicit TWave_Record(HWND owner);
  ~TWave_Record() override;

  // Opens the input and starts capture into an empty clip.
  void start();
  // Ends capture and closes the input.
  void stop();
  // Writes the clip to the file; false when it cannot be written whole.
  bool save(const std::string& path);

  uint32_t frames() const { return frames_.load(); }
  uint32_t clip_length() const;
  const std::string& path() const { return path_; }
  bool capturing() const { return device_ != nullptr; }

  void run() override;

 private:
  void capture_loop();
  void end_capture();  // joins the capture thread and closes the input

  struct Header {
    uint32_t length = 0;
    bool queued = false;
  };
  int index_ = 0;
  std::unique_ptr<IAudioInput> device_;
  std::array<Header, kRing> headers_{};
  std::array<std::array<int16_t, 160>, kRing> buffers_{};
  std::string path_;
  uint32_t last_post_tick_ = 0;
  std::atomic<uint32_t> frames_{0};
  mutable CriticalSection section_;
  std::unique_ptr<uint8_t[]> clip_;
  uint32_t clip_length_ = 0;
  std::unique_ptr<KvvoiceStreams> codec_;

  // The ring between the capture thread and the worker.
  std::mutex ring_lock_;
  std::condition_variable ring_ready_;
  std::deque<int> queued_;  // buffers the device may fill, in order
  std::deque<int> filled_;  // buffers filled, waiting for the worker
  bool halt_ = false;
  std::thread capture_;
};

class TWave_Play : public TWave_Parent {
 public:
  static constexpr uint32_t kReportEvery = 10;

  // `tag` goes with every report (LParam), so that the owner tells this player's reports from
  // those of a player it stopped or replaced.
  explicit TWave_Play(HWND owner, uint32_t tag = 0);
  ~TWave_Play() override;

  uint32_t tag() const { return tag_; }

  void set_file(const std::string& path, uint32_t size);
  // Resumes when paused; otherwise opens the output and starts playing from the beginning.
  void start();
  void pause();
  void resume();
  // Ends playback (also while paused); no message follows.
  void stop();
  // Ends playback at the next frame without waiting (used when the clip control goes away).
  void cancel();

  bool paused() const { return paused_.load(); }
  bool playing() const { return device_ != nullptr; }

  void run() override;

 private:
  int index_ = -1;
  std::unique_ptr<IAudioOutput> device_;
  std::array<std::array<int16_t, 160>, kRing> buffers_{};
  uint32_t file_size_ = 0;
  std::string path_;
  Event frame_event_{false};
  Event resume_event_{false};
  std::atomic<bool> paused_{false};
  std::unique_ptr<KvvoiceStreams> codec_;
  const uint32_t tag_;
};

}  // namespace kv
