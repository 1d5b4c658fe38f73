// Tdll_kvvoice: the binding of the speech codec library bin/libkvvoice.so, loaded at run time.
// load() resolves the thirteen process-wide entries in their order and the stream entries; a
// missing library or entry leaves the binding unloaded (every entry null) and nothing may call
// into it. The voice workers code through their own stream states (KvvoiceStreams), so two players
// or a player and a recorder never share a coder's history.
//
// Ownership: the main window creates the one binding (g_dll_kvvoice) at start-up and deletes it
// when it closes; the workers read its entries. load and unload run on the user interface thread
// while no worker uses the binding; the entries may be called from any thread.
#pragma once
#include <memory>
#include <string>

#include "client/conversation/voice/kvvoice.h"
#include "platform/binder.h"

namespace kv {

// The stream entries with a hold on their library (a second load of the same file): a coder state
// keeps one, so the library it was made from stays loaded until the state is freed, even when the
// binding is unloaded first (a window closed with the program frees its players after the main
// window has let the binding go).
struct tag_kvvoice_stream_api {
  Library hold;
  kvvoice_stream_encoder_new encoder_new = nullptr;
  kvvoice_stream_encode encode = nullptr;
  kvvoice_stream_decoder_new decoder_new = nullptr;
  kvvoice_stream_decode decode = nullptr;
  kvvoice_stream_denoiser_new denoiser_new = nullptr;
  kvvoice_stream_denoise denoise = nullptr;
  kvvoice_stream_free free = nullptr;
};

class Tdll_kvvoice {
 public:
  Tdll_kvvoice() = default;
  ~Tdll_kvvoice() { unload(); }
  Tdll_kvvoice(const Tdll_kvvoice&) = delete;
  Tdll_kvvoice& operator=(const Tdll_kvvoice&) = delete;

  // Only when not loaded: loads the file and resolves every entry; on success initialises the
  // decoder, the encoder (quality 6) and the denoiser and gives true.
  bool load(const std::string& path);
  // When loaded: disposes of the decoder and the encoder and frees the library.
  void unload();
  bool loaded() const { return module.loaded(); }
  const std::string& error() const { return module.error(); }

  kvvoice_encoder_init encoder_init = nullptr;
  kvvoice_encoder_dispose encoder_dispose = nullptr;
  kvvoice_encoder_encode encoder_encode = nullptr;
  kvvoice_decoder_init decoder_init = nullptr;
  kvvoice_decoder_dispose decoder_dispose = nullptr;
  kvvoice_decoder_decode decoder_decode = nullptr;
  kvvoice_denoise_init denoise_init = nullptr;
  kvvoice_denoise denoise = nullptr;
  kvvoice_echo_capture SpeexEchoCapture = nullptr;
  kvvoice_echo_playback SpeexEchoPlayback = nullptr;
  kvvoice_echo_reset SpeexEchoReset = nullptr;
  kvvoice_echo_init SpeexEchoInit = nullptr;
  kvvoice_echo_do_aec SpeexEchoDoAEC = nullptr;

  Library module;

  // The stream entries for a coder state to keep; null when not loaded.
  std::shared_ptr<const tag_kvvoice_stream_api> stream_api() const { return stream_api_; }

 private:
  void clear();

  std::shared_ptr<const tag_kvvoice_stream_api> stream_api_;
};

// The coder states of one recorder or player, made from a loaded binding and freed with the
// object, which keeps the stream entries (and their library) it made them with. A null or
// unloaded binding makes no state: every call then gives 0.
class KvvoiceStreams {
 public:
  enum Use { kRecord, kPlay };
  KvvoiceStreams(const Tdll_kvvoice* dll, Use use);
  ~KvvoiceStreams();
  KvvoiceStreams(const KvvoiceStreams&) = delete;
  KvvoiceStreams& operator=(const KvvoiceStreams&) = delete;

  bool ready() const;
  // Cleans 320 bytes of PCM in place; 0 without a denoiser.
  int denoise(int16_t* pcm);
  // 320 bytes of PCM into `out` (at least 640 bytes); the encoded bytes written.
  int encode(const int16_t* pcm, uint8_t* out);
  // One encoded frame into 320 bytes of PCM at `out` (at least 640 bytes); 320, or 0.
  int decode(int length, const uint8_t* bytes, int16_t* out);

 private:
  std::shared_ptr<const tag_kvvoice_stream_api> api_;  // null: no state was made
  void* encoder_ = nullptr;
  void* decoder_ = nullptr;
  void* denoiser_ = nullptr;
};

// The binding the main window made (null before start-up and after close).
extern Tdll_kvvoice* g_dll_kvvoice;

}  // namespace kv
