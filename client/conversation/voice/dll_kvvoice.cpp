/*
 * Binds the speech codec library at run time and runs coder states on it. load() opens the same
 * file twice: `module` carries the process-wide entries and a shared table carries the stream
 * entries with its own hold. Each KvvoiceStreams copies the shared pointer to that table, so
 * unload() can drop `module` while existing states go on working.
 */
#include "client/conversation/voice/dll_kvvoice.h"

#include "platform/log.h"

namespace kv {

Tdll_kvvoice* g_dll_kvvoice = nullptr;

bool Tdll_kvvoice::load(const std::string& path) {
  if (loaded()) return false;
  if (!bind_entries(module, path, kKvvoiceNames, encoder_init, encoder_dispose, encoder_encode, decoder_init,
                    decoder_dispose, decoder_decode, denoise_init, denoise, SpeexEchoCapture, SpeexEchoPlayback,
                    SpeexEchoReset, SpeexEchoInit, SpeexEchoDoAEC)) {
    log_error("speech codec: %s", module.error().c_str());
    clear();
    return false;
  }
  // The stream entries, bound through a hold of their own on the same file.
  auto api = std::make_shared<tag_kvvoice_stream_api>();
  const bool streams = bind_entries(api->hold, path, kKvvoiceStreamNames, api->encoder_new, api->encode,
                                    api->decoder_new, api->decode, api->denoiser_new, api->denoise, api->free);
  if (!streams) {
    log_error("speech codec: %s lacks a stream entry", path.c_str());
    clear();
    // loaded() asks only `module`, so it has to be freed here; otherwise the binding would count
    // as loaded with null entries.
    module.free();
    return false;
  }
  // Published only once every stream entry is resolved, so stream_api() never hands out a
  // half-filled table.
  stream_api_ = std::move(api);
  decoder_init();
  encoder_init(kVoiceQuality);
  denoise_init();
  return true;
}

void Tdll_kvvoice::unload() {
  if (!loaded()) return;
  // The dispose entries live in the library, so they must run before it is freed and before
  // clear() nulls their pointers.
  decoder_dispose();
  encoder_dispose();
  module.free();
  clear();
}

void Tdll_kvvoice::clear() {
  encoder_init = nullptr;
  encoder_dispose = nullptr;
  encoder_encode = nullptr;
  decoder_init = nullptr;
  decoder_dispose = nullptr;
  decoder_decode = nullptr;
  denoise_init = nullptr;
  denoise = nullptr;
  SpeexEchoCapture = nullptr;
  SpeexEchoPlayback = nullptr;
  SpeexEchoReset = nullptr;
  SpeexEchoInit = nullptr;
  SpeexEchoDoAEC = nullptr;
  stream_api_.reset();
}

KvvoiceStreams::KvvoiceStreams(const Tdll_kvvoice* dll, Use use) {
  if (dll != nullptr) api_ = dll->stream_api();  // null when the binding is not loaded
  if (api_ == nullptr) return;
  if (use == kRecord) {
    encoder_ = api_->encoder_new(kVoiceQuality);
    denoiser_ = api_->denoiser_new();
  } else {
    decoder_ = api_->decoder_new();
  }
}

KvvoiceStreams::~KvvoiceStreams() {
  if (api_ == nullptr) return;
  // Some of these are null in either use, as a player has no encoder or denoiser, so the free
  // entry is handed null too. `api_` is released only after this body, which keeps the library
  // loaded during the calls.
  api_->free(encoder_);
  api_->free(decoder_);
  api_->free(denoiser_);
}

// The denoiser does not count: a recorder without one is still ready, and its denoise() gives 0.
bool KvvoiceStreams::ready() const { return api_ != nullptr && (encoder_ != nullptr || decoder_ != nullptr); }

int KvvoiceStreams::denoise(int16_t* pcm) { return denoiser_ != nullptr ? api_->denoise(denoiser_, pcm) : 0; }
int KvvoiceStreams::encode(const int16_t* pcm, uint8_t* out) {
  return encoder_ != nullptr ? api_->encode(encoder_, pcm, out) : 0;
}
int KvvoiceStreams::decode(int length, const uint8_t* bytes, int16_t* out) {
  return decoder_ != nullptr ? api_->decode(decoder_, length, bytes, out) : 0;
}

}  // namespace kv
