// bin/libkvvoice.so: the speech codec of voice clips (see client/conversation/voice/kvvoice.h) over
// the narrowband speech coder and the speech pre-processor and echo canceller of the system.
//
// The process-wide entries keep one state each behind a lock of its own; the stream entries hand
// out a state per caller. Bad input (null pointers, a negative or oversized length, bytes that are
// no frame) gives 0 or silence, never a crash.
#include <speex/speex.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "client/conversation/voice/kvvoice.h"

#define KVVOICE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace kv;

constexpr int kSampleRate = 8000;
// The largest encoded input a decode reads: more than any frame of the mode.
constexpr int kMaxEncodedInput = kVoiceWorkBytes;

enum Kind { kEncoder = 1, kDecoder = 2, kDenoiser = 3 };

struct Stream {
  Kind kind;
  void* state = nullptr;  // coder state or pre-processor state
  SpeexBits bits{};
  bool has_bits = false;
};

Stream* new_encoder(int quality) {
  auto* s = new Stream{kEncoder};
  s->state = speex_encoder_init(&speex_nb_mode);
  if (s->state == nullptr) {
    delete s;
    return nullptr;
  }
  int q = std::clamp(quality, 0, 10);
  speex_encoder_ctl(s->state, SPEEX_SET_QUALITY, &q);
  int off = 0;
  speex_encoder_ctl(s->state, SPEEX_SET_VBR, &off);
  speex_bits_init(&s->bits);
  s->has_bits = true;
  return s;
}

Stream* new_decoder() {
  auto* s = new Stream{kDecoder};
  s->state = speex_decoder_init(&speex_nb_mode);
  if (s->state == nullptr) {
    delete s;
    return nullptr;
  }
  int off = 0;
  speex_decoder_ctl(s->state, SPEEX_SET_ENH, &off);
  speex_bits_init(&s->bits);
  s->has_bits = true;
  return s;
}

Stream* new_denoiser() {
  auto* s = new Stream{kDenoiser};
  s->state = speex_preprocess_state_init(kVoiceFrameSamples, kSampleRate);
  if (s->state == nullptr) {
    delete s;
    return nullptr;
  }
  int on = 1;
  speex_preprocess_ctl(static_cast<SpeexPreprocessState*>(s->state), SPEEX_PREPROCESS_SET_DENOISE, &on);
  return s;
}

void free_stream(Stream* s) {
  if (s == nullptr) return;
  switch (s->kind) {
    case kEncoder:
      speex_encoder_destroy(s->state);
      break;
    case kDecoder:
      speex_decoder_destroy(s->state);
      break;
    case kDenoiser:
      speex_preprocess_state_destroy(static_cast<SpeexPreprocessState*>(s->state));
      break;
  }
  if (s->has_bits) speex_bits_destroy(&s->bits);
  delete s;
}

int encode(Stream* s, const int16_t* pcm, uint8_t* out) {
  if (s == nullptr || s->kind != kEncoder || pcm == nullptr || out == nullptr) return 0;
  spx_int16_t frame[kVoiceFrameSamples];
  std::memcpy(frame, pcm, sizeof frame);  // the coder may work in its input
  speex_bits_reset(&s->bits);
  speex_encode_int(s->state, frame, &s->bits);
  return speex_bits_write(&s->bits, reinterpret_cast<char*>(out), kVoiceWorkBytes);
}

int decode(Stream* s, int length, const uint8_t* bytes, int16_t* out) {
  if (s == nullptr || s->kind != kDecoder || out == nullptr) return 0;
  int result;
  if (length <= 0 || bytes == nullptr) {
    result = speex_decode_int(s->state, nullptr, out);  // a lost frame: the coder fills it in
  } else {
    char copy[kMaxEncodedInput];
    const int n = std::min(length, kMaxEncodedInput);
    std::memcpy(copy, bytes, static_cast<size_t>(n));
    speex_bits_read_from(&s->bits, copy, n);
    result = speex_decode_int(s->state, &s->bits, out);
  }
  if (result != 0) std::memset(out, 0, kVoiceFrameBytes);  // no frame: silence
  return kVoiceFrameBytes;
}

int run_denoise(Stream* s, int16_t* pcm) {
  if (s == nullptr || s->kind != kDenoiser || pcm == nullptr) return 0;
  speex_preprocess_run(static_cast<SpeexPreprocessState*>(s->state), pcm);
  return 1;
}

// The process-wide states, each behind its own lock.
struct Shared {
  std::mutex lock;
  Stream* stream = nullptr;
};
Shared g_encoder, g_decoder, g_denoiser;

std::mutex g_echo_lock;
SpeexEchoState* g_echo = nullptr;

// Puts a new state in place of the old one; 1 when there is one.
int replace(Shared& shared, Stream* made) {
  std::lock_guard<std::mutex> hold(shared.lock);
  free_stream(shared.stream);
  shared.stream = made;
  return made != nullptr ? 1 : 0;
}

}  // namespace

KVVOICE_EXPORT int encoder_init(int quality) { return replace(g_encoder, new_encoder(quality)); }
KVVOICE_EXPORT void encoder_dispose() { replace(g_encoder, nullptr); }
KVVOICE_EXPORT int encoder_encode(const int16_t* pcm, uint8_t* out) {
  std::lock_guard<std::mutex> hold(g_encoder.lock);
  return encode(g_encoder.stream, pcm, out);
}
KVVOICE_EXPORT int decoder_init() { return replace(g_decoder, new_decoder()); }
KVVOICE_EXPORT void decoder_dispose() { replace(g_decoder, nullptr); }
KVVOICE_EXPORT int decoder_decode(int length, const uint8_t* bytes, int16_t* out) {
  std::lock_guard<std::mutex> hold(g_decoder.lock);
  return decode(g_decoder.stream, length, bytes, out);
}
KVVOICE_EXPORT int denoise_init() { return replace(g_denoiser, new_denoiser()); }
KVVOICE_EXPORT int denoise(int16_t* pcm) {
  std::lock_guard<std::mutex> hold(g_denoiser.lock);
  return run_denoise(g_denoiser.stream, pcm);
}

KVVOICE_EXPORT int SpeexEchoInit(int frame_samples, int filter_length) {
  if (frame_samples <= 0 || filter_length <= 0) return 0;
  std::lock_guard<std::mutex> hold(g_echo_lock);
  if (g_echo != nullptr) speex_echo_state_destroy(g_echo);
  g_echo = speex_echo_state_init(frame_samples, filter_length);
  if (g_echo != nullptr) {
    int rate = kSampleRate;
    speex_echo_ctl(g_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  }
  return g_echo != nullptr ? 1 : 0;
}
KVVOICE_EXPORT int SpeexEchoCapture(const int16_t* captured, int16_t* out) {
  std::lock_guard<std::mutex> hold(g_echo_lock);
  if (g_echo == nullptr || captured == nullptr || out == nullptr) return 0;
  speex_echo_capture(g_echo, captured, out);
  return 1;
}
KVVOICE_EXPORT int SpeexEchoPlayback(const int16_t* played) {
  std::lock_guard<std::mutex> hold(g_echo_lock);
  if (g_echo == nullptr || played == nullptr) return 0;
  speex_echo_playback(g_echo, played);
  return 1;
}
KVVOICE_EXPORT int SpeexEchoReset() {
  std::lock_guard<std::mutex> hold(g_echo_lock);
  if (g_echo == nullptr) return 0;
  speex_echo_state_reset(g_echo);
  return 1;
}
KVVOICE_EXPORT int SpeexEchoDoAEC(const int16_t* mic, const int16_t* played, int16_t* out) {
  std::lock_guard<std::mutex> hold(g_echo_lock);
  if (g_echo == nullptr || mic == nullptr || played == nullptr || out == nullptr) return 0;
  speex_echo_cancellation(g_echo, mic, played, out);
  return 1;
}

KVVOICE_EXPORT void* stream_encoder_new(int quality) { return new_encoder(quality); }
KVVOICE_EXPORT int stream_encode(void* encoder, const int16_t* pcm, uint8_t* out) {
  return encode(static_cast<Stream*>(encoder), pcm, out);
}
KVVOICE_EXPORT void* stream_decoder_new() { return new_decoder(); }
KVVOICE_EXPORT int stream_decode(void* decoder, int length, const uint8_t* bytes, int16_t* out) {
  return decode(static_cast<Stream*>(decoder), length, bytes, out);
}
KVVOICE_EXPORT void* stream_denoiser_new() { return new_denoiser(); }
KVVOICE_EXPORT int stream_denoise(void* denoiser, int16_t* pcm) {
  return run_denoise(static_cast<Stream*>(denoiser), pcm);
}
KVVOICE_EXPORT void stream_free(void* state) { free_stream(static_cast<Stream*>(state)); }

// Freeing the library frees what its process-wide entries still hold (the denoiser and the echo
// canceller have no dispose entry of their own).
__attribute__((destructor)) static void kvvoice_unloaded() {
  replace(g_encoder, nullptr);
  replace(g_decoder, nullptr);
  replace(g_denoiser, nullptr);
  std::lock_guard<std::mutex> hold(g_echo_lock);
  if (g_echo != nullptr) speex_echo_state_destroy(g_echo);
  g_echo = nullptr;
}
