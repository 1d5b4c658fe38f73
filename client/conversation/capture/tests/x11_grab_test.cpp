// The X11 screen grab under an Xvfb of the test's own: a window of a known colour is seen where
// it stands; a Wayland session is refused with the clear text, never a black picture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

// An Xvfb of the test's own, stopped (by its pid) with the object. The server picks a free display
// number itself and writes it to the pipe once it accepts connections (-displayfd), so a number
// another program holds or takes at the same moment is never mistaken for ours.
class OwnXvfb {
 public:
  OwnXvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    tag_spawn_spec server;
    server.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp"};
    server.output_fd = fds[1];
    const int rc = spawn_program(server, pid_);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return;
    }
    // The number comes alone on a line; anything else the server prints on its error output is
    // passed over.
    std::string text;
    const bool ready = kvtest::eventually(
        [&] {
          pollfd pfd{fds[0], POLLIN, 0};
          if (::poll(&pfd, 1, 5) > 0) {
            char buf[256];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n > 0) text.append(buf, static_cast<size_t>(n));
          }
          return display_in(text) >= 0 || exited();
        },
        30000);
    // The read end stays open while the server runs: what it writes later must not end it.
    out_ = fds[0];
    if (ready && display_in(text) >= 0 && !exited())
      name_ = ":" + std::to_string(display_in(text));
    else
      stop();
  }
  ~OwnXvfb() { stop(); }
  const std::string& name() const { return name_; }

 private:
  // The display number on a line of its own in what the server wrote, or -1.
  static int display_in(const std::string& text) {
    size_t begin = 0;
    for (size_t nl; (nl = text.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      const std::string line = text.substr(begin, nl - begin);
      if (!line.empty() && line.size() < 6 && line.find_first_not_of("0123456789") == std::string::npos)
        return std::stoi(line);
    }
    return -1;
  }
  bool exited() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return true;
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  pid_t pid_ = 0;
  int out_ = -1;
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
