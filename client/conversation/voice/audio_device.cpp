#include "client/conversation/voice/audio_device.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/log.h"

namespace kv {

const char* wave_error_text(int result) {
  switch (result) {
    case kWaveNoMem:
      return "Unable to allocate or lock memory.";
    case kWaveBadFormat:
      return "Attempted to open with an unsupported waveform-audio format.";
    case kWaveNoDriver:
      return "No device driver is present.";
    case kWaveBadDeviceId:
      return "Specified device identifier is out of range.";
    case kWaveAllocated:
      return "Specified resource is already allocated.";
    default:
      return "";
  }
}

namespace {

// One frame: 160 samples at 8000 per second last 20 ms and, as 16-bit mono, take 320 bytes, hence
// the `* 2` wherever PulseAudio wants a byte count.
constexpr size_t kFrameSamples = 160;

// Only the rate and channel count come from `format`; the sample type is 16-bit little-endian
// whatever bits_per_sample holds.
pa_sample_spec sample_spec(const TWaveFormat& format) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = format.samples_per_sec;
  spec.channels = static_cast<uint8_t>(format.channels);
  return spec;
}

// A sound server's error as the result the callers know.
int wave_result_of(int pa_error) {
  // Anything not listed ends as kWaveNoDriver, so a refused connection reads "No device driver is
  // present." in wave_error_text. kWaveNoMem is never produced here.
  switch (pa_error) {
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_INVALID:
      return kWaveBadFormat;
    case PA_ERR_BUSY:
    case PA_ERR_EXIST:
      return kWaveAllocated;
    case PA_ERR_NOENTITY:
      return kWaveBadDeviceId;
    default:
      return kWaveNoDriver;  // no server, refused, access denied ...
  }
}

class PulseInput : public IAudioInput {
 public:
  ~PulseInput() override { close(); }
  int open(const TWaveFormat& format) override {
    const pa_sample_spec spec = sample_spec(format);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // Asks the server to deliver recorded sound in 320-byte pieces, one frame each. With the
    // server's default size, frames could arrive in larger, later bursts. The fields left at zero
    // matter only for playback.
    attr.fragsize = kFrameSamples * 2;
    int error = 0;
    stream_ = pa_simple_new(nullptr, "Korvu", PA_STREAM_RECORD, nullptr, "voice clip", &spec, nullptr, &attr, &error);
    if (stream_ == nullptr) {
      log_error("pa_simple_new (record) failed: %s", pa_strerror(error));
      return wave_result_of(error);
    }
    return kWaveOk;
  }
  bool read_frame(int16_t* pcm) override {
    if (stream_ == nullptr) return false;
    int error = 0;
    // Blocks until all 320 bytes have arrived, so a successful call never leaves a partly filled
    // frame.
    if (pa_simple_read(stream_, pcm, kFrameSamples * 2, &error) < 0) {
      log_error("pa_simple_read failed: %s", pa_strerror(error));
      return false;
    }
    return true;
  }
  void close() override {
    if (stream_ != nullptr) pa_simple_free(stream_);
    // The null marks the stream as closed: the destructor calls close() again and must not free it
    // twice, and read_frame gives false from here on.
    stream_ = nullptr;
  }

 private:
  pa_simple* stream_ = nullptr;
};

class PulseOutput : public IAudioOutput {
 public:
  ~PulseOutput() override { close(); }
  int open(const TWaveFormat& format) override {
    const pa_sample_spec spec = sample_spec(format);
    int error = 0;
    stream_ =
        pa_simple_new(nullptr, "Korvu", PA_STREAM_PLAYBACK, nullptr, "voice clip", &spec, nullptr, nullptr, &error);
    if (stream_ == nullptr) {
      log_error("pa_simple_new (playback) failed: %s", pa_strerror(error));
      return wave_result_of(error);
    }
    return kWaveOk;
  }
  bool write_frame(const int16_t* pcm) override {
    if (stream_ == nullptr) return false;
    int error = 0;
    if (pa_simple_write(stream_, pcm, kFrameSamples * 2, &error) < 0) {
      log_error("pa_simple_write failed: %s", pa_strerror(error));
      return false;
    }
    return true;
  }
  uint32_t frame_wait_ms() const override { return 20; }
  void close() override {
    if (stream_ == nullptr) return;
    int error = 0;
    // Freeing a stream drops sound not yet played, so the drain comes first and blocks until the
    // queue has run out. If it fails, that is logged and the stream is still freed.
    if (pa_simple_drain(stream_, &error) < 0) log_error("pa_simple_drain failed: %s", pa_strerror(error));
    pa_simple_free(stream_);
    stream_ = nullptr;
  }

 private:
  pa_simple* stream_ = nullptr;
};

class PulseDevices : public IAudioDevices {
 public:
  std::unique_ptr<IAudioInput> input() override { return std::make_unique<PulseInput>(); }
  std::unique_ptr<IAudioOutput> output() override { return std::make_unique<PulseOutput>(); }
};

// Not owned: whoever sets it must keep the factory alive until it is replaced or reset to null.
std::atomic<IAudioDevices*> g_test_devices{nullptr};

// Waits until `frame` frames of 20 ms have passed since `start`.
void keep_pace(std::chrono::steady_clock::time_point start, uint64_t frame) {
  // The deadline is counted from `start`, not from the previous frame, so delays do not add up:
  // frame 50 is due 1000 ms after the start however late frame 49 was.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * frame));
}

class FakeOutput : public IAudioOutput {
 public:
  FakeOutput(int open_result, uint32_t wait_ms, std::shared_ptr<FakeSoundLog> log)
      : open_result_(open_result), wait_ms_(wait_ms), log_(std::move(log)) {}
  int open(const TWaveFormat&) override { return open_result_; }
  bool write_frame(const int16_t* pcm) override {
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->samples.insert(log_->samples.end(), pcm, pcm + kFrameSamples);
    return true;
  }
  uint32_t frame_wait_ms() const override { return wait_ms_; }
  void close() override {}

 private:
  int open_result_;
  uint32_t wait_ms_;
  // Shared with the factory's list, so the samples can still be read after the player has
  // destroyed this output.
  std::shared_ptr<FakeSoundLog> log_;
};

}  // namespace

class FakeAudioInput : public IAudioInput {
 public:
  explicit FakeAudioInput(FakeAudioDevices* owner) : owner_(owner) {}
  int open(const TWaveFormat&) override {
    const int result = owner_->config_.input_open_result;
    // Only successful opens are counted, under the lock because a test may ask for the count from
    // another thread.
    if (result == kWaveOk) {
      std::lock_guard<std::mutex> hold(owner_->lock_);
      ++owner_->inputs_opened_;
    }
    start_ = std::chrono::steady_clock::now();
    return result;
  }
  bool read_frame(int16_t* pcm) override {
    const FakeAudioConfig& config = owner_->config_;
    const size_t size = config.input_pcm.size();
    // Input shorter than one frame ends at once even when looping, since going back to the start
    // would still not give 160 samples to copy.
    if (size < kFrameSamples) return false;
    // A tail shorter than a frame is never given: with 400 samples the frames start at 0 and 160,
    // and at 320 the input ends or starts over, leaving out the last 80.
    if (at_ + kFrameSamples > size) {
      if (!config.input_loops) return false;
      at_ = 0;
    }
    // The `+ 1` makes the first frame due 20 ms after opening, as a real device needs that long to
    // record it.
    if (config.real_pace) keep_pace(start_, frame_ + 1);
    std::copy(config.input_pcm.begin() + static_cast<ptrdiff_t>(at_),
              config.input_pcm.begin() + static_cast<ptrdiff_t>(at_ + kFrameSamples), pcm);
    at_ += kFrameSamples;
    ++frame_;
    // Runs after the copy and the increment, so the first call gets 1 and `pcm` is already filled.
    if (config.on_input_frame) config.on_input_frame(frame_);
    return true;
  }
  void close() override {}

 private:
  // Not owned; the factory must outlive every input it made.
  FakeAudioDevices* owner_;
  std::chrono::steady_clock::time_point start_;
  size_t at_ = 0;
  uint64_t frame_ = 0;
};

std::unique_ptr<IAudioInput> FakeAudioDevices::input() { return std::make_unique<FakeAudioInput>(this); }

std::unique_ptr<IAudioOutput> FakeAudioDevices::output() {
  auto log = std::make_shared<FakeSoundLog>();
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Logged on creation, so an output appears in outputs() even if it is never opened or its open
    // fails.
    outputs_.push_back(log);
  }
  return std::make_unique<FakeOutput>(config_.output_open_result, config_.output_wait_ms, log);
}

IAudioDevices& audio_devices() {
  static PulseDevices real;
  IAudioDevices* test = g_test_devices.load();
  return test != nullptr ? *test : real;
}

void set_audio_devices_for_test(IAudioDevices* devices) { g_test_devices.store(devices); }

std::vector<int16_t> read_pcm_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(bytes.size() / 2);
  // Each byte passes through uint8_t because a negative char would extend its sign over the other
  // byte. Bytes 0x34 0xFF give 0xFF34, which is -204. The halved size above keeps 2 * i + 1 in
  // range: 5 bytes make 2 samples.
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return pcm;
}

}  // namespace kv
