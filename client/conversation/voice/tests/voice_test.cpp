// The speech codec library and its binding, and the recorder and player on fake sound devices
// fed with a clip spoken by the speech synthesiser.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/voice/audio_device.h"
#include "client/conversation/voice/dll_kvvoice.h"
#include "client/conversation/voice/tests/voice_clip.h"
#include "client/conversation/voice/wave.h"
#include "client/platform/tests/test_app.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "testkit/eventually.h"
#include "testkit/program_folder.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

using kvtest::MessageLog;

// Per-frame loudness of PCM (root mean square of each 160 samples).
std::vector<double> envelope(const std::vector<int16_t>& pcm) {
  // At 8000 Hz a value covers 20 ms. Samples after the last whole frame are left out, so 400
  // samples give two values.
  std::vector<double> out;
  for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    double sum = 0;
    for (size_t i = at; i < at + 160; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
    out.push_back(std::sqrt(sum / 160));
  }
  return out;
}

// The best correlation of two envelopes within a lag of a few frames (the coder delays a little).
double best_correlation(const std::vector<double>& a, const std::vector<double>& b) {
  // -1 is the lowest a correlation can be, so it is also the answer when no lag could be compared.
  double best = -1;
  for (int lag = 0; lag <= 3; ++lag) {
    // Only `b` is shifted, as the later one. With 50 values in each and a lag of 3, a[0..46] is
    // set against b[3..49]. The size test comes before the subtraction because an unsigned result
    // below zero would wrap to a huge count.
    const size_t n = std::min(a.size(), b.size() > static_cast<size_t>(lag) ? b.size() - lag : 0);
    if (n < 10) continue;
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) ma += a[i], mb += b[i + lag];
    // Taking the means away, and dividing by the spread below, makes the result depend on the
    // shape of the loudness and not on the volume.
    ma /= n, mb /= n;
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
      sab += (a[i] - ma) * (b[i + lag] - mb);
      saa += (a[i] - ma) * (a[i] - ma);
      sbb += (b[i + lag] - mb) * (b[i + lag] - mb);
    }
    // A flat envelope has no spread and would divide by zero, so that lag is passed over.
    if (saa > 0 && sbb > 0) best = std::max(best, sab / std::sqrt(saa * sbb));
  }
  return best;
}

std::vector<int16_t> decode_clip(const Tdll_kvvoice& dll, const std::string& clip) {
  // One decoder state takes the frames of the whole clip in order, as a player does.
  KvvoiceStreams codec(&dll, KvvoiceStreams::kPlay);
  std::vector<int16_t> pcm;
  for (size_t at = 0; at + kVoiceEncodedBytes <= clip.size(); at += kVoiceEncodedBytes) {
    // The buffer has the full work size that decode may use, though only the first 160 samples are
    // kept as the frame.
    int16_t out[kVoiceWorkBytes / 2];
    codec.decode(kVoiceEncodedBytes, reinterpret_cast<const uint8_t*>(clip.data() + at), out);
    pcm.insert(pcm.end(), out, out + 160);
  }
  return pcm;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A clock the fake input moves on by 20 ms for every frame it gives.
class FrameClock : public Clock {
 public:
  // Atomic, so that the input's frame hook can add to it while another thread reads the tick.
  std::atomic<uint64_t> now{1000};
  uint64_t tick_ms() override { return now.load(); }
  int64_t unix_time() override { return 1700000000; }
};

// A fake device configuration: what the input gives and how long a player waits after a frame.
FakeAudioConfig fake(const std::vector<int16_t>& pcm = {}, uint32_t output_wait_ms = 0) {
  FakeAudioConfig config;
  config.input_pcm = pcm;
  config.output_wait_ms = output_wait_ms;
  return config;
}

class VoiceTest : public ::testing::Test {
 protected:
  // The application object comes first, then the folder the speech tools write into. The speech is
  // made once and shared by the tests, which only read it.
  static void SetUpTestSuite() {
    kv_test::core_app();
    folder_ = new kvtest::TempDir("korvu-voice");
    speech_ = new std::vector<int16_t>(
        kvtest::spoken_pcm(folder_->path(), "Voice clips are short spoken messages recorded in the chat window."));
  }
  static void TearDownTestSuite() {
    delete speech_;
    delete folder_;
  }
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(kvtest::bind_build_codec(dll_, &why)) << why;
    // 50 frames are one second of sound. Tools that failed give an empty clip, which ends the test
    // here, before its body runs.
    ASSERT_GT(speech_->size(), 160u * 50) << "the speech tools made no clip";
  }
  void TearDown() override {
    // Both globals point to objects that belong to a single test, the fake devices and the
    // fixture's own binding, so they are cleared before the next test begins.
    set_audio_devices_for_test(nullptr);
    g_dll_kvvoice = nullptr;
  }

  // A clip file of the spoken words; its path.
  std::string spoken_clip_file(const std::string& name) {
    return folder_->write(name, kvtest::encode_clip(dll_, *speech_));
  }

  static kvtest::TempDir* folder_;
  static std::vector<int16_t>* speech_;
  Tdll_kvvoice dll_;
};
kvtest::TempDir* VoiceTest::folder_ = nullptr;
std::vector<int16_t>* VoiceTest::speech_ = nullptr;

// ---- the codec library and its binding ----------------------------------------------------------

TEST_F(VoiceTest, EveryFrameOfSpeechAndSilenceEncodesTo28Bytes) {
  struct Row {
    const char* what;
    std::vector<int16_t> pcm;
  };
  std::vector<int16_t> loud(160 * 20);
  // The sign changes at every sample, the fastest swing that 8000 Hz can hold, at the largest
  // values 16 bits allow.
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = static_cast<int16_t>(i % 2 ? 32767 : -32768);
  const std::vector<Row> rows = {
      {"speech", *speech_},
      {"silence", std::vector<int16_t>(160 * 20, 0)},
      {"full-scale square wave", loud},
  };
  for (const Row& row : rows) {
    // A new state for each row keeps what one signal leaves in the coder out of the next row.
    KvvoiceStreams codec(&dll_, KvvoiceStreams::kRecord);
    for (size_t at = 0; at + 160 <= row.pcm.size(); at += 160) {
      uint8_t out[kVoiceWorkBytes];
      ASSERT_EQ(codec.encode(row.pcm.data() + at, out), kVoiceEncodedBytes) << row.what << " frame " << at / 160;
    }
  }
}

TEST_F(VoiceTest, DecodingBadInputGivesAFrameOfSoundNeverACrash) {
  struct Row {
    const char* what;
    int length;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> noise(600);
  // 37 is odd, so each run of 256 bytes takes every byte value once. The cast drops the higher
  // bits: i = 7 gives 270, stored as 14.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 37 + 11);
  const std::vector<Row> rows = {
      {"no bytes (a lost frame)", 0, {}},
      {"negative length", -5, std::vector<uint8_t>(28, 1)},
      {"short frame", 3, {1, 2, 3}},
      {"noise of 600 bytes", 600, noise},
      {"length far past the bytes' own size is cut to the work buffer", 640, std::vector<uint8_t>(640, 0xFF)},
  };
  for (const Row& row : rows) {
    KvvoiceStreams codec(&dll_, KvvoiceStreams::kPlay);
    int16_t out[kVoiceWorkBytes / 2];
    // Whatever the length says, the result must be one whole frame, so a player can write it out
    // without a case of its own for lost or damaged data. The row without bytes passes a null
    // pointer.
    EXPECT_EQ(codec.decode(row.length, row.bytes.empty() ? nullptr : row.bytes.data(), out), kVoiceFrameBytes)
        << row.what;
  }
  // The process-wide entries take the same input.
  int16_t out[kVoiceWorkBytes / 2];
  EXPECT_EQ(dll_.decoder_decode(600, noise.data(), out), kVoiceFrameBytes);
  // Encoding without samples gives 0 bytes, unlike decoding, which still fills a frame.
  EXPECT_EQ(dll_.encoder_encode(nullptr, reinterpret_cast<uint8_t*>(out)), 0);
}

TEST_F(VoiceTest, TheBindingIsAllOrNothing) {
  kvtest::TempDir dir("korvu-voice-bind");
  struct Row {
    const char* what;
    std::string path;
  };
  const std::vector<Row> rows = {
      {"no such file", dir.file("bin/libkvvoice.so")},
      {"a file that is no library", dir.write("bin/libkvvoice.so", "not a library")},
      {"a library without the codec's entries", kvtest::build_dir() + "/bin/libkvlane.so"},
  };
  for (const Row& row : rows) {
    Tdll_kvvoice other;
    EXPECT_FALSE(other.load(row.path)) << row.what;
    EXPECT_FALSE(other.loaded()) << row.what;
    // Entries must be null after a failed load, also when the file is a real library that lacks
    // the codec's names. Otherwise a caller could find a binding that is only partly filled.
    EXPECT_EQ(other.encoder_init, nullptr) << row.what;
    EXPECT_EQ(other.decoder_decode, nullptr) << row.what;
    EXPECT_EQ(other.stream_api(), nullptr) << row.what;
  }
  // The refused second load leaves the first one in place, and only unload() clears the entries.
  EXPECT_FALSE(dll_.load(kvtest::kvvoice_library())) << "a loaded binding is not loaded again";
  EXPECT_TRUE(dll_.loaded());
  dll_.unload();
  EXPECT_FALSE(dll_.loaded());
  EXPECT_EQ(dll_.SpeexEchoDoAEC, nullptr);
}

// A coder state made from a binding keeps working, and is freed, after the binding is gone: the
// main window lets its binding go before the windows it closed free their players.
TEST_F(VoiceTest, ACoderStateOutlivesItsBinding) {
  // The clip is encoded first, while the fixture's binding still has the library.
  const std::string clip = kvtest::encode_clip(dll_, *speech_);
  ASSERT_GE(clip.size(), static_cast<size_t>(kVoiceEncodedBytes) * 10);
  dll_.unload();  // the library is held only by the binding below and what it makes
  auto binding = std::make_unique<Tdll_kvvoice>();
  ASSERT_TRUE(binding->load(kvtest::kvvoice_library()));
  auto player = std::make_unique<KvvoiceStreams>(binding.get(), KvvoiceStreams::kPlay);
  ASSERT_TRUE(player->ready());
  // From here the player is the only owner left, and every decode below runs without the binding
  // it was made from.
  binding.reset();
  bool heard = false;
  for (size_t at = 0; at + kVoiceEncodedBytes <= clip.size(); at += kVoiceEncodedBytes) {
    int16_t out[kVoiceWorkBytes / 2] = {};
    ASSERT_EQ(player->decode(kVoiceEncodedBytes, reinterpret_cast<const uint8_t*>(clip.data() + at), out),
              kVoiceFrameBytes);
    // The flag gathers over all frames, since a single frame of speech may well be silent.
    for (int i = 0; i < 160; ++i) heard = heard || out[i] != 0;
  }
  EXPECT_TRUE(heard) << "the clip decodes to sound";
  player.reset();  // its states freed through the library it keeps
}

// ---- the recorder ------------------------------------------------------------------------------

TEST_F(VoiceTest, ASpokenClipRecordsToFramesOf28BytesAndDecodesBackToTheSameSpeech) {
  // Locals go in reverse order: the recorder first, then the window it posts to, then the devices
  // it reads from. The other tests here declare them in the same order for the same reason.
  FakeAudioDevices devices(fake(*speech_));
  set_audio_devices_for_test(&devices);
  MessageLog owner;
  TWave_Record record(owner.Handle());
  record.start();
  ASSERT_TRUE(record.capturing());
  // Whole frames only: up to 159 samples at the end of the speech never fill a frame and are not
  // counted.
  const uint32_t frames = static_cast<uint32_t>(speech_->size() / 160);
  // Frames come in while the test goes on, so stop() has to wait until the last one is counted, or
  // the saved clip would be shorter than the sizes checked below.
  ASSERT_TRUE(kvtest::eventually([&] { return record.frames() == frames; })) << record.frames() << " of " << frames;
  record.stop();
  const std::string path = folder_->file("recorded.snd");
  ASSERT_TRUE(record.save(path));
  EXPECT_EQ(record.path(), path);
  const std::string clip = read_file(path);
  ASSERT_EQ(clip.size() % kVoiceEncodedBytes, 0u);
  EXPECT_EQ(clip.size(), frames * kVoiceEncodedBytes);

  const std::vector<int16_t> back = decode_clip(dll_, clip);
  EXPECT_EQ(back.size(), frames * 160u) << "the clip plays as long as it was spoken";
  // Loudness is compared, not samples, because a lossy speech coder keeps the sound but not the
  // exact waveform.
  const double match = best_correlation(envelope(*speech_), envelope(back));
  EXPECT_GT(match, 0.8) << "the decoded clip follows the spoken words' loudness";
}

TEST_F(VoiceTest, AFullClipStopsAt3025FramesAnd84700BytesThenReportsEachBufferAndRunsDry) {
  FrameClock clock;
  set_clock_for_test(&clock);
  FakeAudioConfig config = fake(*speech_);
  // The speech repeats without end, so the input goes on past the 3025 frames at which the clip is
  // full. At 28 bytes a frame that is 84700 bytes.
  config.input_loops = true;
  // Time moves with the frames and not with the machine, so the number of timed reports does not
  // depend on how fast the test runs.
  config.on_input_frame = [&](uint64_t) { clock.now += 20; };
  FakeAudioDevices devices(config);
  set_audio_devices_for_test(&devices);
  MessageLog owner;
  {
    // The inner block ends the recorder before the clock it reads is taken away at the end of the
    // test.
    TWave_Record record(owner.Handle());
    record.start();
    // 15 buffers circulate: once full, each comes back filled once and is reported, then no more.
    ASSERT_TRUE(kv_test::pump_until(
        [&] {
          const auto posts = owner.of(KVM_VOICE_FRAMES);
          return std::count(posts.begin(), posts.end(), 3025u) == 15;
        },
        6000));
    EXPECT_EQ(record.frames(), 3025u);
    EXPECT_EQ(record.clip_length(), 84700u);
    record.stop();
    const std::string path = folder_->file("full.snd");
    ASSERT_TRUE(record.save(path));
    EXPECT_EQ(read_file(path).size(), 84700u);

    // The reports during recording came at most every 300 ms of the clock: 3040 frames of 20 ms
    // went by, so no more than 203 of them; and they kept coming all along.
    const auto posts = owner.of(KVM_VOICE_FRAMES);
    // Reports of 3025 are left out, because a full clip posts one for each returning buffer
    // whatever the clock says.
    const auto during = std::count_if(posts.begin(), posts.end(), [](uintptr_t f) { return f < 3025; });
    // The 3025 kept frames and the 15 buffers after them make 3040. 3040 * 20 is 60800 ms, which
    // holds 202 whole spans of 300 ms, and the first report adds one.
    EXPECT_LE(during, 3040 * 20 / 300 + 1);
    EXPECT_GE(during, 90);

    // A new start begins an empty clip.
    devices.config().input_loops = false;
    // With looping off the input ends after one pass, so the count settles at one clip's frames.
    // Had the old clip been kept, it would not match.
    record.start();
    ASSERT_TRUE(kvtest::eventually([&] { return record.frames() == speech_->size() / 160; }));
    record.stop();
    // The division comes first to drop the part frame: 1000 samples give 6 frames and 168 bytes,
    // where multiplying first would give 175.
    EXPECT_EQ(record.clip_length(), speech_->size() / 160 * kVoiceEncodedBytes);
  }
  set_clock_for_test(nullptr);
}

TEST_F(VoiceTest, WithoutADeviceOrCodecNothingIsCaptured) {
  struct Row {
    const char* what;
    int open_result;
    bool codec;
    const char* debug_text;
  };
  const std::vector<Row> rows = {
      {"no driver", kWaveNoDriver, true, "No device driver is present."},
      {"device taken", kWaveAllocated, true, "Specified resource is already allocated."},
      {"format refused", kWaveBadFormat, true, "Attempted to open with an unsupported waveform-audio format."},
      {"no memory", kWaveNoMem, true, "Unable to allocate or lock memory."},
      {"bad device", kWaveBadDeviceId, true, "Specified device identifier is out of range."},
      {"no codec", kWaveOk, false, "The speech codec is not loaded."},
  };
  for (const Row& row : rows) {
    FakeAudioConfig config = fake(*speech_);
    // The device rows fail when the input opens. The last row lets the device open and takes away
    // only the codec, through the global pointer below.
    config.input_open_result = row.open_result;
    FakeAudioDevices devices(config);
    set_audio_devices_for_test(&devices);
    g_dll_kvvoice = row.codec ? &dll_ : nullptr;
    std::vector<std::string> lines;
    auto previous = set_debug_sink([&](std::string_view line) { lines.emplace_back(line); });
    MessageLog owner;
    TWave_Record record(owner.Handle());
    record.start();
    // The sink writes into `lines`, which lives for one row only, so the previous sink is put back
    // before the checks.
    set_debug_sink(previous);
    EXPECT_FALSE(record.capturing()) << row.what;
    // Exactly one line is expected: a failed start gives its reason once and adds nothing after
    // it.
    EXPECT_EQ(lines, std::vector<std::string>{row.debug_text}) << row.what;
    const std::string path = folder_->file("empty.snd");
    // An empty clip is not an error for save(): it succeeds and leaves a file of 0 bytes.
    EXPECT_TRUE(record.save(path)) << row.what;
    EXPECT_EQ(read_file(path).size(), 0u) << row.what;
    EXPECT_EQ(record.frames(), 0u) << row.what;
  }
}

TEST_F(VoiceTest, SavingIntoAFolderThatIsNotThereFails) {
  MessageLog owner;
  TWave_Record record(owner.Handle());
  // Nothing was recorded, but an empty clip can be saved, as the test above shows, so the failure
  // comes from the path alone.
  EXPECT_FALSE(record.save(folder_->file("no/such/folder/clip.snd")));
}

// ---- the player ---------------------------------------------------------------------------------

TEST_F(VoiceTest, APlayerPlaysWholeFramesAndReportsEveryTenthThenTheEnd) {
  const std::string clip = kvtest::encode_clip(dll_, *speech_);
  struct Row {
    const char* what;
    size_t bytes;  // of the clip, from its start
    size_t frames;
    // The frame counts carried by the progress messages, in order. Only full tens are reported, so
    // 25 frames give 10 and 20, while 30 frames report 30 as well before the end.
    std::vector<uintptr_t> played;
  };
  const std::vector<Row> rows = {
      {"100 bytes: 3 frames, the last 16 bytes ignored", 100, 3, {}},
      {"one frame", 28, 1, {}},
      {"less than a frame", 27, 0, {}},
      {"25 frames", 28 * 25, 25, {10, 20}},
      {"30 frames", 28 * 30, 30, {10, 20, 30}},
  };
  for (const Row& row : rows) {
    FakeAudioDevices devices(fake());
    set_audio_devices_for_test(&devices);
    const std::string path = folder_->write("part.snd", clip.substr(0, row.bytes));
    MessageLog owner;
    TWave_Play play(owner.Handle());
    play.set_file(path, static_cast<uint32_t>(row.bytes));
    play.start();
    // The end message comes after the progress messages, so once it is here the list of them is
    // complete.
    ASSERT_TRUE(kv_test::pump_until([&] { return !owner.of(KVM_VOICE_ENDED).empty(); })) << row.what;
    EXPECT_EQ(owner.of(KVM_VOICE_PLAYED), row.played) << row.what;
    EXPECT_EQ(owner.of(KVM_VOICE_ENDED).size(), 1u) << row.what;
    // An output is opened even for a clip shorter than one frame; it simply gets no frames.
    ASSERT_EQ(devices.outputs().size(), 1u);
    EXPECT_EQ(devices.outputs()[0]->frames(), row.frames) << row.what;
  }
}

TEST_F(VoiceTest, AMissingClipEndsAtOnceWithoutAMessage) {
  FakeAudioDevices devices(fake());
  set_audio_devices_for_test(&devices);
  MessageLog owner;
  {
    TWave_Play play(owner.Handle());
    // The length claims 100 frames, yet without the file none may reach the output.
    play.set_file(folder_->file("gone.snd"), 2800);
    play.start();
  }  // deleting the player waits for its run; a message it posted is queued by then
  // Delivers whatever was posted, since a window that was never given its messages would look
  // empty too.
  QCoreApplication::processEvents();
  EXPECT_TRUE(owner.kept.empty());
  ASSERT_EQ(devices.outputs().size(), 1u);
  EXPECT_EQ(devices.outputs()[0]->frames(), 0u);
}

TEST_F(VoiceTest, PauseAndResumeGoOnWithTheNextFrameAsAnUninterruptedPlay) {
  const std::string path = spoken_clip_file("pause.snd");
  const uint32_t size = static_cast<uint32_t>(read_file(path).size());
  // The wait of 5 ms after each frame slows the player down, so that the pause falls inside the
  // clip and not after its end.
  FakeAudioDevices devices(fake({}, 5));
  set_audio_devices_for_test(&devices);
  MessageLog owner;
  std::vector<int16_t> whole;
  {
    TWave_Play play(owner.Handle());
    play.set_file(path, size);
    play.start();
    ASSERT_TRUE(kv_test::pump_until([&] { return !owner.of(KVM_VOICE_ENDED).empty(); }));
    // An uninterrupted play of the same file gives the samples to compare with.
    whole = devices.outputs()[0]->copy();
  }
  // The first play's end message must go, or the wait for the second end would be over at once.
  owner.kept.clear();
  TWave_Play play(owner.Handle());
  play.set_file(path, size);
  play.start();
  // Outputs are listed in the order they were opened: entry 0 is the finished play, entry 1 this
  // one.
  auto log = devices.outputs()[1];
  ASSERT_TRUE(kvtest::eventually([&] { return log->frames() >= 5; }));
  play.pause();
  EXPECT_TRUE(play.paused());
  const size_t at_pause = log->frames();
  play.start();  // resumes rather than starting again
  EXPECT_FALSE(play.paused());
  ASSERT_TRUE(kv_test::pump_until([&] { return !owner.of(KVM_VOICE_ENDED).empty(); }));
  EXPECT_GE(log->frames(), at_pause);
  // Equal samples also show that the decoder went on from its state at the pause. A decoder begun
  // afresh could give other sound for the same frames.
  EXPECT_EQ(log->copy(), whole) << "nothing played twice, nothing skipped";
}

TEST_F(VoiceTest, StopWhilePausedEndsTheWorkerWithoutTheEndMessage) {
  const std::string path = spoken_clip_file("stop.snd");
  FakeAudioDevices devices(fake({}, 5));
  set_audio_devices_for_test(&devices);
  MessageLog owner;
  TWave_Play play(owner.Handle());
  play.set_file(path, static_cast<uint32_t>(read_file(path).size()));
  play.start();
  auto log = devices.outputs()[0];
  ASSERT_TRUE(kvtest::eventually([&] { return log->frames() >= 3; }));
  play.pause();
  play.stop();
  // A paused worker is waiting, so stop() has to wake it as well as tell it to leave.
  ASSERT_TRUE(kvtest::eventually([&] { return !play.is_running(); })) << "the worker left without a resume";
  // Read after the worker has left, so the count can no longer grow.
  const size_t frames = log->frames();
  QCoreApplication::processEvents();
  EXPECT_TRUE(owner.of(KVM_VOICE_ENDED).empty());
  // Fewer frames than the clip holds proves that it was cut short and did not just finish before
  // the stop.
  EXPECT_LT(frames, read_file(path).size() / 28);
}

TEST_F(VoiceTest, TwoPlayersAtOnceDecodeAsOneAtATimeDoes) {
  const std::string path = spoken_clip_file("twice.snd");
  const uint32_t size = static_cast<uint32_t>(read_file(path).size());
  FakeAudioDevices devices(fake());
  set_audio_devices_for_test(&devices);
  MessageLog owner;
  {
    TWave_Play alone(owner.Handle());
    alone.set_file(path, size);
    alone.start();
    ASSERT_TRUE(kv_test::pump_until([&] { return owner.of(KVM_VOICE_ENDED).size() == 1; }));
  }
  const std::vector<int16_t> reference = devices.outputs()[0]->copy();
  // Each 28 bytes become 160 samples: a clip of 2800 bytes gives 100 frames and 16000 samples.
  ASSERT_EQ(reference.size(), size / 28 * 160);
  // Repeated because the two workers may interleave differently each time. If they shared a
  // decoder state, each would hear traces of the other's frames and differ from the reference.
  for (int round = 0; round < 3; ++round) {
    owner.kept.clear();
    TWave_Play a(owner.Handle()), b(owner.Handle());
    a.set_file(path, size);
    b.set_file(path, size);
    a.start();
    b.start();
    ASSERT_TRUE(kv_test::pump_until([&] { return owner.of(KVM_VOICE_ENDED).size() == 2; }));
    const auto outputs = devices.outputs();
    // The list keeps growing, with the play alone at entry 0, so the last two entries belong to
    // this round: 1 and 2 in the first, 3 and 4 in the second. Which player has which does not
    // matter, as both must equal the reference.
    EXPECT_EQ(outputs[outputs.size() - 2]->copy(), reference) << "round " << round;
    EXPECT_EQ(outputs[outputs.size() - 1]->copy(), reference) << "round " << round;
  }
}

}  // namespace
}  // namespace kv
