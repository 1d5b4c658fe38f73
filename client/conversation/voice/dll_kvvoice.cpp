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
  stream_encoder_new = reinterpret_cast<kvvoice_stream_encoder_new>(module.symbol(kKvvoiceStreamNames[0]));
  stream_encode = reinterpret_cast<kvvoice_stream_encode>(module.symbol(kKvvoiceStreamNames[1]));
  stream_decoder_new = reinterpret_cast<kvvoice_stream_decoder_new>(module.symbol(kKvvoiceStreamNames[2]));
  stream_decode = reinterpret_cast<kvvoice_stream_decode>(module.symbol(kKvvoiceStreamNames[3]));
  stream_denoiser_new = reinterpret_cast<kvvoice_stream_denoiser_new>(module.symbol(kKvvoiceStreamNames[4]));
  stream_denoise = reinterpret_cast<kvvoice_stream_denoise>(module.symbol(kKvvoiceStreamNames[5]));
  stream_free = reinterpret_cast<kvvoice_stream_free>(module.symbol(kKvvoiceStreamNames[6]));
  if (!stream_encoder_new || !stream_encode || !stream_decoder_new || !stream_decode || !stream_denoiser_new ||
      !stream_denoise || !stream_free) {
    log_error("speech codec: %s lacks a stream entry", path.c_str());
    clear();
    module.free();
    return false;
  }
  auto api = std::make_shared<tag_kvvoice_stream_api>();
  if (!api->hold.load(path)) {
    log_error("speech codec: %s", api->hold.error().c_str());
    clear();
    module.free();
    return false;
  }
  api->encoder_new = stream_encoder_new;
  api->encode = stream_encode;
  api->decoder_new = stream_decoder_new;
  api->decode = stream_decode;
  api->denoiser_new = stream_denoiser_new;
  api->denoise = stream_denoise;
  api->free = stream_free;
  stream_api_ = std::move(api);
  decoder_init();
  encoder_init(kVoiceQuality);
  denoise_init();
  return true;
}

void Tdll_kvvoice::unload() {
  if (!loaded()) return;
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
  stream_encoder_new = nullptr;
  stream_encode = nullptr;
  stream_decoder_new = nullptr;
  stream_decode = nullptr;
  stream_denoiser_new = nullptr;
  stream_denoise = nullptr;
  stream_free = nullptr;
  stream_api_.reset();
}

KvvoiceStreams::KvvoiceStreams(const Tdll_kvvoice* dll, Use use) {
  if (dll == nullptr || !dll->loaded()) return;
  api_ = dll->stream_api();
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
  api_->free(encoder_);
  api_->free(decoder_);
  api_->free(denoiser_);
}

bool KvvoiceStreams::ready() const { return api_ != nullptr && (encoder_ != nullptr || decoder_ != nullptr); }

int KvvoiceStreams::denoise(int16_t* pcm) { return denoiser_ != nullptr ? api_->denoise(denoiser_, pcm) : 0; }
int KvvoiceStreams::encode(const int16_t* pcm, uint8_t* out) {
  return encoder_ != nullptr ? api_->encode(encoder_, pcm, out) : 0;
}
int KvvoiceStreams::decode(int length, const uint8_t* bytes, int16_t* out) {
  return decoder_ != nullptr ? api_->decode(decoder_, length, bytes, out) : 0;
}

}  // namespace kv
