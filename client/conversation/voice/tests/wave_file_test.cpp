// WAVE sound files: the formats read (16-bit and 8-bit, mono and stereo, a chunk before the
// samples), the files refused without a crash, one file played through the fake output, the
// program's own event sounds, and the real player going to the sound server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/conversation/voice/audio_device.h"
#include "client/conversation/voice/wave_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "testkit/eventually.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

std::string u32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string u16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }

std::string wave(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data,
                 const std::string& before_data = "") {
  const std::string body = "WAVE" + std::string("fmt ") + u32(16) + u16(tag) + u16(channels) + u32(rate) +
                           u32(rate * channels * bits / 8) + u16(static_cast<uint16_t>(channels * bits / 8)) +
                           u16(bits) + before_data + "data" + u32(static_cast<uint32_t>(data.size())) + data;
  return "RIFF" + u32(static_cast<uint32_t>(body.size())) + body;
}

TEST(WaveFile, ReadAndRefused) {
  const struct Row {
    const char* what;
    std::string bytes;
    bool ok;
    uint16_t channels;
    uint32_t rate;
    std::vector<int16_t> pcm;
  } rows[] = {
      {"16-bit mono", wave(1, 1, 8000, 16, u16(0x1234) + u16(0xFFFF)), true, 1, 8000, {0x1234, -1}},
      {"8-bit stereo", wave(1, 2, 22050, 8, std::string{'\x80', '\xFF'}), true, 2, 22050, {0, 127 * 256}},
      {"a chunk before the samples (odd, padded)",
       wave(1, 1, 8000, 16, u16(7), "LIST" + u32(3) + "abc" + '\0'),
       true,
       1,
       8000,
       {7}},
      {"compressed", wave(2, 1, 8000, 16, u16(1)), false, 0, 0, {}},
      {"24-bit", wave(1, 1, 8000, 24, "abc"), false, 0, 0, {}},
      {"no samples chunk", "RIFF" + u32(4) + "WAVE", false, 0, 0, {}},
      {"a chunk longer than the file", wave(1, 1, 8000, 16, u16(1)).substr(0, 40), false, 0, 0, {}},
      {"not a WAVE file", "ID3\x03 some mp3", false, 0, 0, {}},
      {"empty", "", false, 0, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TWaveFile f;
    ASSERT_EQ(parse_wave_file(r.bytes, f), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(f.format.channels, r.channels);
    EXPECT_EQ(f.format.samples_per_sec, r.rate);
    EXPECT_EQ(f.format.bits_per_sample, 16);
    EXPECT_EQ(f.pcm, r.pcm);
  }
}

// The program's sounds of the five events (message, colleague online, file, broadcast, ring) are
// short PCM files the player reads, each of them sounding.
TEST(WaveFile, TheShippedEventSoundsArePlayable) {
  for (const char* name : {"msg.wav", "online.wav", "file.wav", "broadcast.wav", "ring.wav"}) {
    SCOPED_TRACE(name);
    TWaveFile f;
    ASSERT_TRUE(read_wave_file(std::string(KORVU_SOURCE_DIR) + "/client/conversation/misc/sound/" + name, f));
    ASSERT_GT(f.format.samples_per_sec, 0u);
    const double seconds = static_cast<double>(f.pcm.size()) / f.format.channels / f.format.samples_per_sec;
    EXPECT_GT(seconds, 0.1);
    EXPECT_LT(seconds, 2.0);
    int loudest = 0;
    for (int16_t v : f.pcm) loudest = std::max(loudest, std::abs(static_cast<int>(v)));
    EXPECT_GT(loudest, 4000) << "silent";
  }
}

TEST(WaveFile, PlaysOnceThroughTheOutput) {
  FakeAudioDevices audio{FakeAudioConfig{}};
  set_audio_devices_for_test(&audio);
  kvtest::TempDir dir;
  const std::string path = dir.file("ring.wav");
  ASSERT_TRUE(write_file_atomic(path, wave(1, 1, 8000, 16, std::string(2 * 400, '\x01'))));
  EXPECT_FALSE(play_wave_file(dir.file("missing.wav")));
  ASSERT_TRUE(play_wave_file(path));
  EXPECT_TRUE(kvtest::eventually([&] { return audio.outputs().size() == 1 && audio.outputs()[0]->frames() == 3; }));
  stop_wave_file();
  EXPECT_EQ(audio.outputs().size(), 1u);
  set_audio_devices_for_test(nullptr);
}

// Event sounds go out the way voice clips do: through the sound server's output. The test stands
// where a server would listen (PULSE_SERVER names a socket of its own) and sees the real player
// come to it; the connection then ends without a server's answer, and the log says which call
// failed and why, and that the sound did not play.
TEST(WaveFile, TheRealPlayerGoesToTheSoundServerAndLogsWhyItDidNotPlay) {
  kvtest::TempDir dir;
  const std::string where = dir.file("native");
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(server, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(where.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  const char* before = std::getenv("PULSE_SERVER");
  const std::string kept = before != nullptr ? before : "";
  ::setenv("PULSE_SERVER", ("unix:" + where).c_str(), 1);
  std::mutex lock;
  std::string log;
  DebugSink old_sink = set_debug_sink([&](std::string_view line) {
    std::lock_guard<std::mutex> hold(lock);
    log.append(line).append("\n");
  });
  auto logged = [&](const char* what) {
    std::lock_guard<std::mutex> hold(lock);
    return log.find(what) != std::string::npos;
  };
  set_audio_devices_for_test(nullptr);
  const std::string path = dir.file("msg.wav");
  ASSERT_TRUE(write_file_atomic(path, wave(1, 1, 8000, 16, std::string(2 * 800, '\x10'))));
  ASSERT_TRUE(play_wave_file(path));
  int peer = -1;
  EXPECT_TRUE(kvtest::eventually([&] { return (peer = ::accept(server, nullptr, nullptr)) >= 0; }))
      << "the player did not come to the sound server";
  if (peer >= 0) ::close(peer);
  EXPECT_TRUE(kvtest::eventually([&] {
    return logged("pa_simple_new (playback) failed: ") && logged("sound file: the sound output did not open");
  })) << log;
  stop_wave_file();
  set_debug_sink(old_sink);
  if (before != nullptr)
    ::setenv("PULSE_SERVER", kept.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
  ::close(server);
}

}  // namespace
}  // namespace kv
