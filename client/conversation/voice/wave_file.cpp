/*
 * Parses a PCM WAVE file into 16-bit samples and plays them on a single background thread.
 * play_wave_file() reads and checks the whole file first, so a file that cannot be used leaves the
 * sound now playing alone; only then does the player stop the old worker and start a new one with
 * the samples. stopping_ is the one signal to the worker, which looks at it before each frame of
 * 160 samples.
 */
#include "client/conversation/voice/wave_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/log.h"

namespace kv {

namespace {

constexpr size_t kFrameSamples = 160;

// Little-endian, as RIFF stores its numbers; the caller makes sure that at + 3 lies inside the
// bytes.
uint32_t u32_at(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}
uint16_t u16_at(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

// The process's one sound-file worker.
class WaveFilePlayer {
 public:
  ~WaveFilePlayer() { stop(); }
  void play(TWaveFile file) {
    std::lock_guard<std::mutex> hold(lock_);
    // The old worker must be joined before stopping_ is cleared, or it would play on. Joining
    // under lock_ cannot deadlock, as run() does not take it.
    stop_locked();
    stopping_ = false;
    worker_ = std::thread([this, f = std::move(file)] { run(f); });
  }
  void stop() {
    std::lock_guard<std::mutex> hold(lock_);
    stop_locked();
  }

 private:
  void stop_locked() {
    stopping_ = true;
    if (worker_.joinable()) worker_.join();
  }
  void run(const TWaveFile& file) {
    std::unique_ptr<IAudioOutput> out = audio_devices().output();
    const int result = out->open(file.format);
    if (result != kWaveOk) {
      log_error("sound file: the sound output did not open: %s", wave_error_text(result));
      return;
    }
    int16_t frame[kFrameSamples];
    for (size_t at = 0; at < file.pcm.size() && !stopping_; at += kFrameSamples) {
      const size_t n = std::min(kFrameSamples, file.pcm.size() - at);
      std::memcpy(frame, file.pcm.data() + at, n * sizeof(int16_t));
      // Fills up the last frame with silence: 400 samples go out as 160, 160 and 80 plus 80 zeros.
      std::memset(frame + n, 0, (kFrameSamples - n) * sizeof(int16_t));
      if (!out->write_frame(frame)) break;
    }
    out->close();
  }

  std::mutex lock_;
  std::thread worker_;
  std::atomic<bool> stopping_{false};
};

WaveFilePlayer& player() {
  static WaveFilePlayer p;
  return p;
}

}  // namespace

bool parse_wave_file(const std::string& b, TWaveFile& out) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return false;
  uint16_t tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  bool have_format = false;
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const uint32_t size = u32_at(b, at + 4);
    const size_t body = at + 8;
    // The loop condition keeps body within the bytes, so this subtraction cannot wrap, and a chunk
    // that claims more than is left is refused.
    if (size > b.size() - body) return false;
    if (b.compare(at, 4, "fmt ") == 0) {
      if (size < 16) return false;
      tag = u16_at(b, body);
      channels = u16_at(b, body + 2);
      rate = u32_at(b, body + 4);
      bits = u16_at(b, body + 14);
      have_format = true;
    } else if (b.compare(at, 4, "data") == 0) {
      if (!have_format || tag != 1 || (channels != 1 && channels != 2) || rate == 0 || rate > 192000 ||
          (bits != 8 && bits != 16))
        return false;
      TWaveFile f;
      f.format.channels = channels;
      f.format.samples_per_sec = rate;
      f.format.block_align = static_cast<uint16_t>(2 * channels);
      f.format.avg_bytes_per_sec = rate * f.format.block_align;
      f.format.bits_per_sample = 16;
      if (bits == 16) {
        f.pcm.resize(size / 2);
        for (size_t i = 0; i < f.pcm.size(); ++i) f.pcm[i] = static_cast<int16_t>(u16_at(b, body + 2 * i));
      } else {
        // 8-bit samples are unsigned around 128: 0 becomes -32768, 128 becomes 0 and 255 becomes
        // 32512.
        f.pcm.resize(size);
        for (size_t i = 0; i < size; ++i)
          f.pcm[i] = static_cast<int16_t>((static_cast<int>(static_cast<uint8_t>(b[body + i])) - 128) * 256);
      }
      out = std::move(f);
      return true;
    }
    at = body + size + (size & 1);  // chunks are padded to an even size
  }
  return false;
}

bool read_wave_file(const std::string& path, TWaveFile& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_wave_file(bytes, out);
}

bool play_wave_file(const std::string& path) {
  TWaveFile file;
  if (!read_wave_file(path, file)) {
    log_error("sound file: %s is no PCM WAVE file that can be played", path.c_str());
    return false;
  }
  // True means the file was read and handed over; a device that does not open is only logged by
  // the worker.
  player().play(std::move(file));
  return true;
}

void stop_wave_file() { player().stop(); }

}  // namespace kv
