/*
 * Carries small fixed-size messages between processes of one user over a Unix socket. On the
 * server side one thread polls a wake pipe, the listening socket and the accepted connections, and
 * posts each permitted frame to the target window. Each connection has a proxy window: a message
 * sent to it is written back to the peer as a frame, at once if the socket has room, otherwise by
 * the thread after a wake. A caller uses send_local_message, which connects, sends one frame and
 * may wait for one answer. Locks guard the output of each connection and the process-wide set of
 * proxies.
 */
#include "client/platform/local_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/log.h"

namespace kv {
namespace {

// Four bytes of message number and twice eight bytes of parameters, without padding.
constexpr size_t kFrameSize = 20;
// Limits what is kept for a slow peer to 64 * 20 = 1280 bytes.
constexpr size_t kMaxPendingFrames = 64;
constexpr char kWakeStop = 's';
constexpr char kWakeWrite = 'w';

// Writes the lowest byte first whatever the machine's byte order: message 0x0401 becomes 01 04 00
// 00. load_frame must stay its exact mirror.
void store_frame(const LocalFrame& f, uint8_t* out) {
  uint64_t w = static_cast<uint64_t>(f.wparam), l = static_cast<uint64_t>(f.lparam);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(f.msg >> (8 * i));
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(w >> (8 * i));
  for (int i = 0; i < 8; ++i) out[12 + i] = static_cast<uint8_t>(l >> (8 * i));
}

LocalFrame load_frame(const uint8_t* in) {
  LocalFrame f;
  uint64_t w = 0, l = 0;
  for (int i = 0; i < 4; ++i) f.msg |= static_cast<uint32_t>(in[i]) << (8 * i);
  // Each byte is widened before the shift, because shifting a plain int by 32 bits or more is
  // undefined.
  for (int i = 0; i < 8; ++i) w |= static_cast<uint64_t>(in[4 + i]) << (8 * i);
  for (int i = 0; i < 8; ++i) l |= static_cast<uint64_t>(in[12 + i]) << (8 * i);
  f.wparam = static_cast<int64_t>(w);
  f.lparam = static_cast<int64_t>(l);
  return f;
}

// send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that would end the process.
bool write_all(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero, hence >= and not >. The empty path that
  // local_channel_path returns on failure is refused here as well, so callers need no check of
  // their own.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The live proxy windows of every channel of the process.
std::mutex& proxies_lock() {
  static std::mutex m;
  return m;
}
// Read or change the set only with proxies_lock held: listener threads alter it while other
// threads look handles up.
std::set<HWND>& proxies() {
  static std::set<HWND> s;
  return s;
}

}  // namespace

// The parameter came from another process, so it counts as a window only if it is a live proxy;
// the number of an ordinary window gives 0. The connection may still end after the lock is
// released, so a post to the handle can fail.
HWND local_reply_window(WPARAM wparam) {
  if (wparam == 0 || wparam > UINT32_MAX) return 0;
  HWND h = static_cast<HWND>(wparam);
  std::lock_guard<std::mutex> g(proxies_lock());
  return proxies().count(h) ? h : 0;
}

// The proxy window of one accepted connection: messages to it go back as frames. They are written
// without waiting; the rest is written by the listener's thread when the peer reads.
struct LocalChannelServer::Connection : public MessageSink {
  LocalChannelServer* server = nullptr;
  int fd = -1;
  HWND proxy = 0;
  std::mutex lock;  // guards fd, out, broken
  std::vector<uint8_t> out;  // frames the peer has not taken yet
  bool broken = false;
  // buf and have are used by the listener's thread alone and need no lock.
  uint8_t buf[kFrameSize];
  size_t have = 0;

  // Writes what waits, without blocking (under lock). False when the connection broke.
  bool flush_locked() {
    while (!out.empty() && fd >= 0) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // A full socket is not a failure: the bytes stay in out for the next attempt.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      out.erase(out.begin(), out.begin() + n);
    }
    return true;
  }
  void deliver_message(TMessage& m) override {
    uint8_t frame[kFrameSize];
    store_frame(LocalFrame{m.Msg, static_cast<int64_t>(m.WParam), static_cast<int64_t>(m.LParam)},
                frame);
    bool wake_listener = false;
    {
      std::lock_guard<std::mutex> g(lock);
      if (fd < 0 || broken || out.size() >= kMaxPendingFrames * kFrameSize) {
        // A peer that does not read its answers is dropped by the listener's thread.
        broken = true;
        m.Result = 0;
        wake_listener = true;
      } else {
        out.insert(out.end(), frame, frame + kFrameSize);
        if (!flush_locked()) broken = true;
        // 1 means the answer was written or queued, not that the peer has read it.
        m.Result = broken ? 0 : 1;
        // The thread is woken when bytes are left, so that its next poll also asks for room to
        // write, or when the connection has to be dropped.
        wake_listener = broken || !out.empty();
      }
    }
    if (wake_listener && server != nullptr) server->wake();
  }
  bool pending() {
    std::lock_guard<std::mutex> g(lock);
    return !out.empty();
  }
};

// Returns an empty string on failure. A name with a slash, or "." or "..", is refused because it
// could lead out of the folder.
std::string local_channel_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return {};
  std::string folder;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/')
    folder = std::string(runtime) + "/korvu";
  else
    folder = "/tmp/korvu-" + std::to_string(::getuid());
  // An existing folder is fine at this point; its owner and mode are checked below, since mkdir
  // does not change them.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    log_syscall_error("mkdir", errno, folder);
    return {};
  }
  struct stat st {};
  // lstat looks at a symbolic link itself and does not follow it, so a link in the folder's place
  // fails the directory test.
  if (::lstat(folder.c_str(), &st) != 0) {
    log_syscall_error("lstat", errno, folder);
    return {};
  }
  // No permission bit for group or others may be set: mode 0700 passes, while 0755 leaves 0055
  // after the mask and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    log_error("local channel folder %s is not private to this user: refused", folder.c_str());
    return {};
  }
  return folder + "/" + name + ".sock";
}

LocalChannelServer::~LocalChannelServer() { stop(); }

bool LocalChannelServer::start(const std::string& name, HWND target, std::vector<UINT> allowed) {
  stop();
  path_ = local_channel_path(name);
  sockaddr_un addr;
  if (!fill_address(path_, addr)) return false;
  // A live listener keeps the name; a stale socket file of an ended instance is replaced.
  int probe_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe_fd >= 0) {
    // A connection succeeds only if a process is listening; the file left by an ended one refuses
    // it.
    bool live = ::connect(probe_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(probe_fd);
    if (live) return false;
  }
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    log_syscall_error("socket", errno, path_);
    return false;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    log_syscall_error("bind/listen", errno, path_);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  ::chmod(path_.c_str(), 0600);
  // Non-blocking: a sender waking the listener never waits on a full pipe.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    log_syscall_error("pipe2", errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // Set before the thread starts, so it can read them without a lock; they must not change while
  // it runs.
  target_ = target;
  allowed_ = std::move(allowed);
  thread_ = std::thread([this] { run(); });
  return true;
}

void LocalChannelServer::wake() {
  char c = kWakeWrite;
  // EAGAIN means the pipe is full, and then the thread has wakes waiting already, so losing this
  // one does no harm.
  if (wake_pipe_[1] >= 0 && ::write(wake_pipe_[1], &c, 1) < 0 && errno != EAGAIN) {
    log_syscall_error("write", errno, "wake pipe");
  }
}

// Joins the thread before closing the descriptors it polls. A second call finds nothing left to
// do.
void LocalChannelServer::stop() {
  if (thread_.joinable()) {
    char c = kWakeStop;
    // Unlike a write wake, the stop byte must not be lost, so a full pipe is tried again until it
    // fits.
    while (::write(wake_pipe_[1], &c, 1) < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        log_syscall_error("write", errno, "wake pipe");
        break;
      }
      std::this_thread::yield();  // the pipe is full of write wakes the thread is draining
    }
    thread_.join();
  }
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The socket file is removed only if this object was listening. When start gave up because
  // another listener holds the name, path_ is set but the file belongs to that listener.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
  }
}

void LocalChannelServer::run() {
  std::vector<std::unique_ptr<Connection>> conns;
  // The proxy leaves the set first so that no new lookup finds it, then the registry, and only
  // then is the socket closed and the connection freed.
  auto drop = [&](size_t i) {
    Connection* c = conns[i].get();
    {
      std::lock_guard<std::mutex> g(proxies_lock());
      proxies().erase(c->proxy);
    }
    // Waits for a reply being written on another thread; none comes after.
    window_registry().unregister_window(c->proxy);
    {
      std::lock_guard<std::mutex> g(c->lock);
      ::close(c->fd);
      c->fd = -1;
    }
    conns.erase(conns.begin() + static_cast<long>(i));
  };
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (auto& c : conns) {
      // Room to write is asked for only while answers wait; otherwise an idle socket, which is
      // nearly always writable, would make poll return at once again and again.
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->pending() ? POLLOUT : 0)), 0});
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_syscall_error("poll", errno, "local channel");
      break;
    }
    if (fds[0].revents != 0) {
      bool stop_now = false;
      char wakes[64];
      ssize_t got;
      // Empties the pipe, because leftover bytes would wake the next poll for nothing. The stop
      // byte may sit behind write wakes, so every byte read is looked at.
      while ((got = ::read(wake_pipe_[0], wakes, sizeof wakes)) > 0) {
        for (ssize_t k = 0; k < got; ++k) stop_now = stop_now || wakes[k] == kWakeStop;
      }
      if (stop_now) break;
    }
    const size_t polled = conns.size();  // connections accepted below wait for the next poll
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the peer's user id, so the peer can't choose it. At most 32
        // connections are held at a time.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid() ||
            conns.size() >= 32) {
          ::close(fd);  // another user's process, or too many askers
        } else {
          auto c = std::make_unique<Connection>();
          c->server = this;
          c->fd = fd;
          c->proxy = window_registry().register_window(c.get(), nullptr);
          std::lock_guard<std::mutex> g(proxies_lock());
          // Listed before a frame of this connection is read, so local_reply_window knows the
          // handle by the time the target window sees it.
          proxies().insert(c->proxy);
          conns.push_back(std::move(c));
        }
      } else if (errno != EINTR && errno != EAGAIN) {
        log_syscall_error("accept4", errno, "local channel");
      }
    }
    // Frames are handled in the order the connections were accepted; closed ones go after.
    std::vector<size_t> closed;
    for (size_t i = 0; i < polled; ++i) {
      Connection* c = conns[i].get();
      {
        // Answers the peer has room for now; a peer that let them pile up is dropped.
        std::lock_guard<std::mutex> g(c->lock);
        if (!c->broken && !c->flush_locked()) c->broken = true;
        if (c->broken) {
          closed.push_back(i);
          continue;
        }
      }
      // Entries 0 and 1 are the pipe and the listening socket, so connection i has entry i + 2.
      // This holds because connections are removed only after the loop.
      short ev = fds[2 + i].revents;
      if (!(ev & (POLLIN | POLLHUP | POLLERR))) continue;
      // Asks for no more than the rest of one frame: with 12 bytes in hand, for 8. Further frames
      // stay in the socket and poll reports them again, so one busy peer can't hold up the others.
      ssize_t got = ::recv(c->fd, c->buf + c->have, kFrameSize - c->have, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // A peer that closes in the middle of a frame ends here, and the part received is discarded.
      if (got <= 0) {
        closed.push_back(i);
        continue;
      }
      c->have += static_cast<size_t>(got);
      if (c->have < kFrameSize) continue;
      c->have = 0;
      LocalFrame f = load_frame(c->buf);
      // A refused message gets no answer, and the connection stays open for the next frame.
      if (f.msg >= kLocalChannelFirst || std::find(allowed_.begin(), allowed_.end(), f.msg) == allowed_.end()) {
        debug_printf("local channel: message %u not accepted from another process", f.msg);
        continue;
      }
      // The peer can't know its proxy's handle, so it sends a placeholder that is replaced here.
      WPARAM w = f.wparam == kLocalReplyHandle ? static_cast<WPARAM>(c->proxy)
                                               : static_cast<WPARAM>(f.wparam);
      // Under a number of its own: no handler of an in-process message sees these parameters.
      PostMessage(target_, local_channel_message(f.msg), w, static_cast<LPARAM>(f.lparam));
    }
    // From the highest index down, as an erase shifts the later ones: with 1 and 3 closed, 3 goes
    // first and 1 still names the right connection.
    for (size_t k = closed.size(); k-- > 0;) drop(closed[k]);
  }
  while (!conns.empty()) drop(conns.size() - 1);
}

// Without want_reply, true means the frame was handed to the socket, not that the other side
// accepted it. The timeout covers the wait for the answer, not connecting or sending. A message
// the listener refuses looks like a missing answer.
bool send_local_message(const std::string& name, const LocalFrame& frame, bool want_reply,
                        uint32_t timeout_ms, LocalFrame* reply) {
  sockaddr_un addr;
  if (!fill_address(local_channel_path(name), addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_syscall_error("socket", errno, "local channel");
    return false;
  }
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  uint8_t buf[kFrameSize];
  store_frame(frame, buf);
  ok = ok && write_all(fd, buf, sizeof buf);
  if (ok && want_reply) {
    size_t have = 0;
    // A fixed end time keeps interrupted polls and answers arriving in pieces from extending the
    // wait: of 500 ms with 120 gone, the next poll gets 380.
    uint64_t deadline = get_tick_count64() + timeout_ms;
    while (have < kFrameSize) {
      uint64_t now = get_tick_count64();
      if (now >= deadline) break;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(deadline - now));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ssize_t got = ::recv(fd, buf + have, kFrameSize - have, 0);
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    // Part of an answer counts as none, and *reply is then left unchanged.
    ok = have == kFrameSize;
    if (ok && reply != nullptr) *reply = load_frame(buf);
  }
  ::close(fd);
  return ok;
}

}  // namespace kv
