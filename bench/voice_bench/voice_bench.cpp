// voice_bench: the speech codec of voice clips, frame by frame, as the recorder and the player use
// it: a spoken clip (speech synthesis and resampler of the package list) denoised and encoded, then
// the clip decoded, each with a coder state of its own. Last line:
//   voice_bench frames=N encode_us=A decode_us=B lost=0
// A is the median time of one 20 ms frame's denoise and encode, B of one frame's decode. lost is
// the frames encoded that did not come back as a whole 20 ms frame of sound (0; else the program
// ends with 1). The clip is spoken ten times over; with --small (the test's size) once.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/conversation/voice/dll_kvvoice.h"
#include "client/conversation/voice/tests/voice_clip.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double us_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const int rounds = small ? 1 : 10;
  const std::string library = QCoreApplication::applicationDirPath().toStdString() + "/../bin/libkvvoice.so";
  kv::Tdll_kvvoice dll;
  if (!dll.load(library)) {
    std::fprintf(stderr, "voice_bench: %s\n", dll.error().c_str());
    return 1;
  }
  QTemporaryDir work;
  std::vector<int16_t> pcm = kvtest::spoken_pcm(work.path().toStdString(),
                                                "Voice clips are short spoken messages recorded in the chat window "
                                                "and played in chat windows and the history viewer.");
  if (pcm.size() < 160 * 50) {
    std::fprintf(stderr, "voice_bench: the speech tools made no clip\n");
    return 1;
  }
  // The rounds of the clip.
  std::vector<int16_t> all;
  for (int i = 0; i < rounds; ++i) all.insert(all.end(), pcm.begin(), pcm.end());
  const size_t frames = all.size() / 160;

  kv::KvvoiceStreams recorder(&dll, kv::KvvoiceStreams::kRecord);
  std::vector<double> encode_us;
  std::string clip;
  for (size_t f = 0; f < frames; ++f) {
    int16_t frame[160];
    std::copy(all.begin() + static_cast<ptrdiff_t>(f * 160), all.begin() + static_cast<ptrdiff_t>(f * 160 + 160),
              frame);
    uint8_t out[kv::kVoiceWorkBytes];
    const auto t0 = std::chrono::steady_clock::now();
    recorder.denoise(frame);
    const int n = recorder.encode(frame, out);
    encode_us.push_back(us_since(t0));
    clip.append(reinterpret_cast<const char*>(out), static_cast<size_t>(n > 0 ? n : 0));
  }
  kv::KvvoiceStreams player(&dll, kv::KvvoiceStreams::kPlay);
  std::vector<double> decode_us;
  size_t decoded = 0;
  for (size_t at = 0; at + kv::kVoiceEncodedBytes <= clip.size(); at += kv::kVoiceEncodedBytes) {
    int16_t out[kv::kVoiceWorkBytes / 2];
    const auto t0 = std::chrono::steady_clock::now();
    const int n = player.decode(kv::kVoiceEncodedBytes, reinterpret_cast<const uint8_t*>(clip.data() + at), out);
    decode_us.push_back(us_since(t0));
    decoded += n == 320;
  }
  std::printf("clip bytes %zu for %zu frames (%s)\n", clip.size(), frames,
              clip.size() == frames * kv::kVoiceEncodedBytes ? "28 bytes each" : "NOT 28 bytes each");
  const size_t lost = frames - std::min(decoded, frames);
  std::printf("voice_bench frames=%zu encode_us=%.1f decode_us=%.1f lost=%zu\n", frames, median(encode_us),
              median(decode_us), lost);
  return lost == 0 ? 0 : 1;
}
