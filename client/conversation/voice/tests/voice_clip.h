// What the voice tests, shots and benchmarks share: a spoken clip made on the spot (speech
// synthesis and a resampler of the package list, raw 8000 Hz mono 16-bit PCM), the codec binding
// of the build, and a window that keeps every message it gets.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/conversation/voice/dll_kvvoice.h"
#include "client/platform/messages.h"

namespace kvtest {

// Speaks `text` into raw PCM (8000 Hz, mono, 16-bit); empty when the tools failed. `folder`
// takes the work files.
std::vector<int16_t> spoken_pcm(const std::string& folder, const std::string& text);

// bin/libkvvoice.so of the build (KORVU_BUILD_DIR, else the folder above the test program).
std::string kvvoice_library();

// Loads the build's codec into `dll` and makes it g_dll_kvvoice; false (with a reason) when not.
bool bind_build_codec(kv::Tdll_kvvoice& dll, std::string* why);

// Encodes PCM with a fresh coder state into a clip (28-byte frames); a trailing part frame is dropped.
std::string encode_clip(const kv::Tdll_kvvoice& dll, const std::vector<int16_t>& pcm);

struct TKeptMessage {
  uint32_t msg;
  uintptr_t wparam;
};

// A window that keeps the messages it gets, in order. User interface thread.
class MessageLog : public kv::TMsgWindow {
 public:
  std::vector<TKeptMessage> kept;
  std::vector<uintptr_t> of(uint32_t msg) const;

 protected:
  void WndProc(kv::TMessage& msg) override;
};

}  // namespace kvtest
