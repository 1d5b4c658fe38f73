// Sound files: a RIFF WAVE file of PCM samples (8 or 16 bits, one or two channels, any rate) read
// into memory, and played once through the sound output without waiting for it.
//
// play_wave_file starts the file on the one sound-file worker of the process: a file still
// playing is stopped first (a new sound replaces the old one, it is not mixed in). It returns at
// once; false when the file cannot be read as such a WAVE file (nothing plays then).
//
// Ownership: the worker is process-wide and ends with the process (stop_wave_file ends a sound
// at once). Any thread may call; calls are serialised by a lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "client/conversation/voice/audio_device.h"

namespace kv {

struct TWaveFile {
  TWaveFormat format;        // 16-bit PCM with the file's channels and rate
  std::vector<int16_t> pcm;  // interleaved samples
};

// Reads the file; false (out untouched) when it is no PCM WAVE file of 8 or 16 bits.
bool read_wave_file(const std::string& path, TWaveFile& out);
// The same from bytes in memory.
bool parse_wave_file(const std::string& bytes, TWaveFile& out);

bool play_wave_file(const std::string& path);
void stop_wave_file();

}  // namespace kv
