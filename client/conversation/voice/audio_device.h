// The sound input and output of voice clips: PCM, mono, 8000 samples per second, 16-bit, taken
// and given in frames of 160 samples (20 ms).
//
// IAudioInput / IAudioOutput: one open device each. The real ones go through the sound server's
// simple API; the fake ones (for tests and benchmarks) read PCM from memory or a file at real or
// fast pace and keep what is played. audio_devices() makes them; tests swap the factory.
//
// Ownership: the recorder or player that opened a device owns it. read_frame and write_frame run
// on one thread at a time (the recorder's capture thread, the player's worker); open and close on
// the owner's thread while nobody reads or writes. The factory seam is swapped only by tests,
// before any device is made.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv {

// The format of every capture and playback (the fields of the sound system's PCM format record).
struct TWaveFormat {
  uint16_t format_tag = 1;  // PCM
  uint16_t channels = 1;
  uint32_t samples_per_sec = 8000;
  uint32_t avg_bytes_per_sec = 16000;
  uint16_t block_align = 2;
  uint16_t bits_per_sample = 16;
  uint16_t extra_size = 0;
};

// Results of opening a device; the texts a failure writes to the debug output.
enum TWaveResult : int {
  kWaveOk = 0,
  kWaveBadDeviceId = 2,
  kWaveAllocated = 4,
  kWaveNoDriver = 6,
  kWaveNoMem = 7,
  kWaveBadFormat = 32,
};
// The text of an open failure, empty for a result that is no failure listed.
const char* wave_error_text(int result);

class IAudioInput {
 public:
  virtual ~IAudioInput() = default;
  // kWaveOk, or a TWaveResult failure (the device is then not open).
  virtual int open(const TWaveFormat& format) = 0;
  // Fills one frame (160 samples); blocks until it is there. False when the device ended or failed.
  virtual bool read_frame(int16_t* pcm) = 0;
  virtual void close() = 0;
};

class IAudioOutput {
 public:
  virtual ~IAudioOutput() = default;
  virtual int open(const TWaveFormat& format) = 0;
  // Queues one frame (160 samples) for playing. False when the device failed.
  virtual bool write_frame(const int16_t* pcm) = 0;
  // How long a player waits after queuing a frame (20 ms keeps pace with the sound).
  virtual uint32_t frame_wait_ms() const = 0;
  // Plays what is queued to its end and closes.
  virtual void close() = 0;
};

class IAudioDevices {
 public:
  virtual ~IAudioDevices() = default;
  virtual std::unique_ptr<IAudioInput> input() = 0;
  virtual std::unique_ptr<IAudioOutput> output() = 0;
};

// The factory in use: the sound server's devices unless a test set its own.
IAudioDevices& audio_devices();
// nullptr restores the real devices. The caller keeps ownership.
void set_audio_devices_for_test(IAudioDevices* devices);

// ---- fakes ------------------------------------------------------------------------------------

// Everything one fake output was given, readable while it plays.
struct FakeSoundLog {
  mutable std::mutex lock;
  std::vector<int16_t> samples;
  size_t frames() const {
    std::lock_guard<std::mutex> hold(lock);
    return samples.size() / 160;
  }
  std::vector<int16_t> copy() const {
    std::lock_guard<std::mutex> hold(lock);
    return samples;
  }
};

struct FakeAudioConfig {
  std::vector<int16_t> input_pcm;   // what the input gives, frame by frame
  bool input_loops = false;         // start again at the end (else the input ends there)
  bool real_pace = false;           // one frame every 20 ms (else as fast as asked)
  int input_open_result = kWaveOk;  // a failure code makes opening the input fail
  int output_open_result = kWaveOk;
  uint32_t output_wait_ms = 0;  // the players' wait after each frame
  // Called on the capture thread after each frame given (tests advance a clock here).
  std::function<void(uint64_t frame)> on_input_frame;
};

// Makes fake devices from one configuration; keeps the log of every output made, in order.
class FakeAudioDevices : public IAudioDevices {
 public:
  explicit FakeAudioDevices(FakeAudioConfig config) : config_(std::move(config)) {}
  std::unique_ptr<IAudioInput> input() override;
  std::unique_ptr<IAudioOutput> output() override;

  std::vector<std::shared_ptr<FakeSoundLog>> outputs() const {
    std::lock_guard<std::mutex> hold(lock_);
    return outputs_;
  }
  int inputs_opened() const {
    std::lock_guard<std::mutex> hold(lock_);
    return inputs_opened_;
  }
  FakeAudioConfig& config() { return config_; }

 private:
  friend class FakeAudioInput;
  FakeAudioConfig config_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<FakeSoundLog>> outputs_;
  int inputs_opened_ = 0;
};

// Raw 16-bit little-endian PCM of a file (a trailing odd byte is dropped); empty when unreadable.
std::vector<int16_t> read_pcm_file(const std::string& path);

}  // namespace kv
