// Public interface of the speech codec library bin/libkvvoice.so: its entries as the binding
// (dll_kvvoice.h) and the voice workers use them.
//
// Audio: 8000 samples per second, mono, 16-bit; one frame is 20 ms, 160 samples (320 bytes of
// PCM). Every frame encodes to exactly 28 bytes (narrowband, quality 6, constant bit rate), which
// the clip file (".snd": encoded frames back to back, no header) relies on.
//
// The thirteen process-wide entries keep one encoder, one decoder and one denoiser for the whole
// process; the library serialises calls on each, so two threads never garble one state, but two
// clips decoded through them at once share one decoder's history. The stream entries make a state
// per recorder or player, which is what the voice workers use: calls on different streams run in
// parallel; one stream is used by one thread at a time.
#pragma once
#include <cstdint>

namespace kv {

inline constexpr int kVoiceFrameSamples = 160;
inline constexpr int kVoiceFrameBytes = 320;   // PCM bytes of one frame
inline constexpr int kVoiceEncodedBytes = 28;  // one encoded frame
inline constexpr int kVoiceWorkBytes = 640;    // the work buffer an encode or decode writes into
inline constexpr int kVoiceQuality = 6;

// ---- process-wide entries, in the order the binding resolves them ------------------------------
using kvvoice_encoder_init = int (*)(int quality);
using kvvoice_encoder_dispose = void (*)();
// (320 bytes of PCM, output of at least 640 bytes) -> encoded bytes written
using kvvoice_encoder_encode = int (*)(const int16_t* pcm, uint8_t* out);
using kvvoice_decoder_init = int (*)();
using kvvoice_decoder_dispose = void (*)();
// (encoded length, encoded bytes, output of at least 640 bytes) -> 320 (PCM bytes written), or 0
using kvvoice_decoder_decode = int (*)(int length, const uint8_t* bytes, int16_t* out);
using kvvoice_denoise_init = int (*)();
using kvvoice_denoise = int (*)(int16_t* pcm);
// Echo cancellation: (captured frame, cleaned output); (played frame); (); (frame samples,
// filter length); (microphone frame, played frame, cleaned output).
using kvvoice_echo_capture = int (*)(const int16_t* captured, int16_t* out);
using kvvoice_echo_playback = int (*)(const int16_t* played);
using kvvoice_echo_reset = int (*)();
using kvvoice_echo_init = int (*)(int frame_samples, int filter_length);
using kvvoice_echo_do_aec = int (*)(const int16_t* mic, const int16_t* played, int16_t* out);

inline constexpr const char* kKvvoiceNames[] = {
    "encoder_init",   "encoder_dispose", "encoder_encode", "decoder_init",     "decoder_dispose",
    "decoder_decode", "denoise_init",    "denoise",        "SpeexEchoCapture", "SpeexEchoPlayback",
    "SpeexEchoReset", "SpeexEchoInit",   "SpeexEchoDoAEC",
};

// ---- stream entries: one state per recorder or player ------------------------------------------
using kvvoice_stream_encoder_new = void* (*)(int quality);
using kvvoice_stream_encode = int (*)(void* encoder, const int16_t* pcm, uint8_t* out);
using kvvoice_stream_decoder_new = void* (*)();
using kvvoice_stream_decode = int (*)(void* decoder, int length, const uint8_t* bytes, int16_t* out);
using kvvoice_stream_denoiser_new = void* (*)();
using kvvoice_stream_denoise = int (*)(void* denoiser, int16_t* pcm);
// Frees a state made by any of the three *_new entries (null is ignored).
using kvvoice_stream_free = void (*)(void* state);

inline constexpr const char* kKvvoiceStreamNames[] = {
    "stream_encoder_new",  "stream_encode",  "stream_decoder_new", "stream_decode",
    "stream_denoiser_new", "stream_denoise", "stream_free",
};

}  // namespace kv
