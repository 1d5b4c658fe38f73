// The X11 screen grab under an Xvfb of the test's own: a window of a known colour is seen where
// it stands; a Wayland session is refused with the clear text, never a black picture.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client/conversation/capture/snapshot_source.h"
#include "platform/process.h"
#include "testkit/eventually.h"

// After Qt: the X11 headers define names Qt uses.
#include <X11/Xlib.h>

namespace kv {
namespace {

// An Xvfb on the first free display number from 70; stopped (by its pid) with the object.
class OwnXvfb {
 public:
  OwnXvfb() {
    for (int n = 70 + (getpid() % 40); n < 200; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      struct stat st;
      if (::stat(lock.c_str(), &st) == 0) continue;
      tag_spawn_spec spec;
      spec.argv = {"Xvfb", ":" + std::to_string(n), "-screen", "0", "320x240x24", "-nolisten", "tcp"};
      if (spawn_program(spec, pid_) != 0) return;
      name_ = ":" + std::to_string(n);
      if (kvtest::eventually([&] {
            Display* d = XOpenDisplay(name_.c_str());
            if (d != nullptr) XCloseDisplay(d);
            return d != nullptr || exited();
          }) &&
          !exited())
        return;
      stop();
      name_.clear();
    }
  }
  ~OwnXvfb() { stop(); }
  const std::string& name() const { return name_; }

 private:
  bool exited() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return true;
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  pid_t pid_ = 0;
  std::string name_;
};

TEST(X11Grab, SeesAWindowOfAKnownColourWhereItStands) {
  OwnXvfb xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  Display* d = XOpenDisplay(xvfb.name().c_str());
  ASSERT_NE(d, nullptr);
  const int screen = DefaultScreen(d);
  const Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 40, 30, 100, 80, 0, 0, 0x3366CC);
  XMapWindow(d, w);
  XSync(d, False);
  ASSERT_TRUE(kvtest::eventually([&] {
    XWindowAttributes a;
    return XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable;
  }));
  TX11SnapshotSource source(xvfb.name());
  QImage shot;
  // The window's colour reaches the frame buffer once the server has drawn it.
  ASSERT_TRUE(kvtest::eventually([&] {
    QString why;
    shot = source.snapshot(&why);
    return !shot.isNull() && shot.pixelColor(90, 70) == QColor(0x33, 0x66, 0xCC);
  })) << "pixel "
      << (shot.isNull() ? "none" : shot.pixelColor(90, 70).name().toStdString());
  EXPECT_EQ(shot.size(), QSize(320, 240));
  EXPECT_NE(shot.pixelColor(10, 10), QColor(0x33, 0x66, 0xCC)) << "outside the window";
  XDestroyWindow(d, w);
  XCloseDisplay(d);
}

TEST(X11Grab, AWaylandSessionOrNoDisplayIsRefusedWithTheText) {
  const char* old_type = std::getenv("XDG_SESSION_TYPE");
  const std::string saved = old_type != nullptr ? old_type : "";
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  QString why;
  EXPECT_TRUE(TX11SnapshotSource().snapshot(&why).isNull());
  EXPECT_EQ(why, capture_refused_text());
  if (old_type != nullptr)
    ::setenv("XDG_SESSION_TYPE", saved.c_str(), 1);
  else
    ::unsetenv("XDG_SESSION_TYPE");
  why.clear();
  EXPECT_TRUE(TX11SnapshotSource(":199").snapshot(&why).isNull()) << "no server there";
  EXPECT_EQ(why, capture_refused_text());
}

}  // namespace
}  // namespace kv
