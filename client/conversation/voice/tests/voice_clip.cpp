/*
 * Speech comes from two outside programs run one after the other, each leaving a work file for the
 * next step, and any failure ends in an empty result. Encoding then goes through a binding that
 * also becomes the process-wide one, so that object must stay alive as long as the global points
 * to it.
 */
#include "client/conversation/voice/tests/voice_clip.h"

#include <cstdlib>

#include "client/conversation/voice/audio_device.h"
#include "platform/process.h"
#include "testkit/program_folder.h"

namespace kvtest {

std::vector<int16_t> spoken_pcm(const std::string& folder, const std::string& text) {
  const std::string wav = folder + "/spoken.wav";
  const std::string raw = folder + "/spoken.raw";
  int code = -1;
  std::string output;
  if (!kv::run_program({"espeak-ng", "-s", "150", "-w", wav, text}, &output, "", 60000, code) || code != 0) return {};
  if (!kv::run_program({"sox", wav, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw},
                       &output, "", 60000, code) ||
      code != 0)
    return {};
  return kv::read_pcm_file(raw);
}

std::string kvvoice_library() { return build_dir() + "/bin/libkvvoice.so"; }

bool bind_build_codec(kv::Tdll_kvvoice& dll, std::string* why) {
  if (!dll.load(kvvoice_library())) {
    if (why != nullptr) *why = dll.error();
    return false;
  }
  kv::g_dll_kvvoice = &dll;
  return true;
}

std::string encode_clip(const kv::Tdll_kvvoice& dll, const std::vector<int16_t>& pcm) {
  kv::KvvoiceStreams codec(&dll, kv::KvvoiceStreams::kRecord);
  std::string clip;
  for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    uint8_t out[kv::kVoiceWorkBytes];
    // A result of zero or less adds nothing, because a negative count cast to size_t would become
    // a huge length.
    const int n = codec.encode(pcm.data() + at, out);
    clip.append(reinterpret_cast<const char*>(out), static_cast<size_t>(n > 0 ? n : 0));
  }
  return clip;
}

std::vector<uintptr_t> MessageLog::of(uint32_t msg) const {
  std::vector<uintptr_t> out;
  for (const auto& m : kept)
    if (m.msg == msg) out.push_back(m.wparam);
  return out;
}

// Messages end here: nothing is passed on to the base class.
void MessageLog::WndProc(kv::TMessage& msg) { kept.push_back({msg.Msg, msg.WParam}); }

}  // namespace kvtest
