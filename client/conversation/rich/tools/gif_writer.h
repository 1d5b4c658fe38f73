// A small GIF89a writer for the pictures the client ships (Qt reads GIFs but does not write
// them): one global palette of at most 255 colours and a transparent entry, LZW-coded frames,
// and for more than one frame a loop block and each frame's delay.
//
// Pixels whose alpha is below 128 become transparent; the others are laid over white, the
// background the views and the picker draw on. With more than 255 colours the most frequent 255
// are kept and every other colour takes its nearest.
//
// Stateless; any thread (Qt's image class only).
#pragma once
#include <QImage>

#include <string>
#include <vector>

namespace kv {

struct gif_frame {
  QImage image;        // every frame has the first frame's size
  int delay_cs = 10;   // hundredths of a second (animations only)
};

// Writes the frames to a file; false (logged on stderr) when they are empty or differ in size or
// the file cannot be written.
bool write_gif(const std::string& path, const std::vector<gif_frame>& frames);

}  // namespace kv
