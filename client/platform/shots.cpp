/*
 * Collects registered shots in one table and clashing names in a second list, both filled by add
 * and handed out read-only. The pixel helpers share no state with them; they only turn colours
 * into text.
 */
#include "client/platform/shots.h"

#include <cstdio>
#include <cstdlib>

namespace kv::shots {
namespace {

// Built on first call, because add runs during static initialisation, when a namespace-scope
// vector in this file might not be constructed yet.
std::vector<Shot>& table() {
  static std::vector<Shot> shots;
  return shots;
}

std::vector<std::string>& refused() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

int add(Shot shot) {
  for (const Shot& s : table()) {
    if (s.name == shot.name) {
      refused().push_back(shot.name);
      return -1;
    }
  }
  // Growing the vector can move its shots, so references from all() do not outlive a later add;
  // indexes do.
  table().push_back(std::move(shot));
  return static_cast<int>(table().size()) - 1;
}

const std::vector<Shot>& all() { return table(); }
const std::vector<std::string>& refused_names() { return refused(); }

std::string rgb_text(const QImage& image, int x, int y) {
  if (!image.valid(x, y)) return "outside";
  const QColor c = image.pixelColor(x, y);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d,%d,%d", c.red(), c.green(), c.blue());
  return buf;
}

std::string expect_rgb(const QImage& image, int x, int y, int r, int g, int b, int tolerance) {
  char buf[160];
  // A null picture has no valid pixel, so it fails here too.
  if (!image.valid(x, y)) {
    std::snprintf(buf, sizeof buf, "pixel (%d,%d) lies outside the %dx%d picture\n", x, y, image.width(),
                  image.height());
    return buf;
  }
  const QColor c = image.pixelColor(x, y);
  // The bound is inclusive: with tolerance 2, red 12 passes for 10 and 13 fails.
  if (std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance &&
      std::abs(c.blue() - b) <= tolerance)
    return {};
  std::snprintf(buf, sizeof buf, "pixel (%d,%d) is %d,%d,%d, expected %d,%d,%d\n", x, y, c.red(), c.green(),
                c.blue(), r, g, b);
  return buf;
}

}  // namespace kv::shots
