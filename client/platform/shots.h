// The shot registry: every form and view of the client has a shot, a picture of it rendered
// offscreen from fixture data. Shot sources register themselves with KV_SHOT at static
// initialisation and are compiled straight into the programs that render them (the kvshots
// program of scripts/shots and the shots test), never into a library, so no registration is
// dropped by the linker. Each module lists its shot sources with korvu_shots() in CMake.
//
// A shot's render function gets a context with a fixture folder of its own (empty, removed after
// the run) and the program folder of the build (themes, language files); it returns the picture.
// Its optional check function looks at the rendered picture (chosen pixels, widget states kept by
// the render function in the context) and returns what is wrong, empty when all is right.
//
// Ownership: the registry is a process-wide table filled before main and read after. User
// interface thread only once main has started.
#pragma once
#include <QImage>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <string>
#include <vector>

namespace kv::shots {

struct Context {
  QString fixture_dir;     // a fresh folder for this shot's fixture files
  QString program_folder;  // the build's program folder (themes/, lang/)
  QVariantMap facts;       // what the render function wants its check to see (widget states)
};

using RenderFn = std::function<QImage(Context&)>;
using CheckFn = std::function<std::string(const QImage&, const Context&)>;

struct Shot {
  std::string name;  // file name without ".png", e.g. "main-phase1"
  std::string what;  // one line for index.txt
  RenderFn render;
  CheckFn check;
};

// Adds a shot; returns its index. A second shot of the same name is refused (returns -1) and
// reported by the programs.
int add(Shot shot);
const std::vector<Shot>& all();
const std::vector<std::string>& refused_names();

// The pixel at (x, y) as "r,g,b" for check messages.
std::string rgb_text(const QImage& image, int x, int y);
// Empty when the pixel is within `tolerance` of (r, g, b) on each channel, else a line saying so.
std::string expect_rgb(const QImage& image, int x, int y, int r, int g, int b, int tolerance = 0);

}  // namespace kv::shots

#define KV_SHOT_CAT2(a, b) a##b
#define KV_SHOT_CAT(a, b) KV_SHOT_CAT2(a, b)
// KV_SHOT("name", "what", render, check): check may be nullptr.
#define KV_SHOT(name, what, render, check) \
  static const int KV_SHOT_CAT(kv_shot_reg_, __COUNTER__) = ::kv::shots::add({name, what, render, check})
