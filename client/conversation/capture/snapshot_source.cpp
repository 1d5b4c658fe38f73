/*
 * Copies the X11 root window into a 32-bit picture, or refuses with a reason for the user.
 * snapshot_source() hands out the X11 source unless a test has set its own. A grab checks the
 * session, opens the display, reads the pixels, converts them by the image's colour masks and
 * releases the X objects.
 */
#include "client/conversation/capture/snapshot_source.h"

#include <cstdlib>
#include <cstring>

#include "platform/log.h"

// After Qt: the X11 headers define names Qt uses.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kv {

namespace {

// Borrowed, not owned; null selects the X11 source.
ISnapshotSource* g_test_source = nullptr;

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Either variable is enough, but a WAYLAND_DISPLAY that is set and empty does not count.
  return (type != nullptr && std::strcmp(type, "wayland") == 0) || (wayland != nullptr && *wayland != '\0');
}

// The shift of a colour mask's lowest bit and the mask's width.
void mask_shape(unsigned long mask, int& shift, int& bits) {
  shift = 0;
  bits = 0;
  // Without this the first loop would never end. A mask of 0xF800 gives shift 11 and 5 bits.
  if (mask == 0) return;
  while ((mask & 1UL) == 0) {
    mask >>= 1;
    ++shift;
  }
  while ((mask & 1UL) != 0) {
    mask >>= 1;
    ++bits;
  }
}

int channel(unsigned long pixel, int shift, int bits) {
  // A channel without bits would divide by zero below. With 5 bits, 31 becomes 255 and 16 becomes
  // 131.
  if (bits == 0) return 0;
  const unsigned long v = (pixel >> shift) & ((1UL << bits) - 1);
  return static_cast<int>(v * 255 / ((1UL << bits) - 1));
}

}  // namespace

QString capture_refused_text() {
  return QStringLiteral("The screen cannot be captured: the desktop does not allow it.");
}

QImage TX11SnapshotSource::snapshot(QString* why) {
  auto refuse = [&](const char* reason) {
    log_warn("screen capture refused: %s", reason);
    if (why != nullptr) *why = capture_refused_text();
    return QImage();
  };
  // A display named outright skips the session check.
  if (display_name_.empty() && wayland_session()) return refuse("Wayland session");
  Display* display = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
  if (display == nullptr) return refuse("no X display");
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  XImage* image =
      XGetImage(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    XCloseDisplay(display);
    return refuse("XGetImage gave nothing");
  }
  QImage out(width, height, QImage::Format_RGB32);
  int rs, rb, gs, gb, bs, bb;
  mask_shape(image->red_mask, rs, rb);
  mask_shape(image->green_mask, gs, gb);
  mask_shape(image->blue_mask, bs, bb);
  // True when the pixels already have the layout of QRgb, so rows can be copied without a call per
  // pixel.
  const bool fast = image->bits_per_pixel == 32 && rs == 16 && gs == 8 && bs == 0 && rb == 8 && gb == 8 && bb == 8;
  for (int y = 0; y < height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    if (fast) {
      const auto* src =
          reinterpret_cast<const uint32_t*>(image->data + static_cast<ptrdiff_t>(y) * image->bytes_per_line);
      // The top byte carries no colour and is forced to opaque.
      for (int x = 0; x < width; ++x) line[x] = 0xFF000000u | (src[x] & 0x00FFFFFFu);
      continue;
    }
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      line[x] = qRgb(channel(p, rs, rb), channel(p, gs, gb), channel(p, bs, bb));
    }
  }
  // The pixels were copied into the result, so both X objects can go.
  XDestroyImage(image);
  XCloseDisplay(display);
  return out;
}

ISnapshotSource& snapshot_source() {
  static TX11SnapshotSource real;
  return g_test_source != nullptr ? *g_test_source : real;
}

void set_snapshot_source_for_test(ISnapshotSource* source) { g_test_source = source; }

}  // namespace kv
