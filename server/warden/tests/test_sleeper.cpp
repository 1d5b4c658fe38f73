// A watched program for the guard's tests: appends its process id to the file named by its first
// argument, then waits for SIGTERM or SIGINT and ends with exit code 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  if (argc >= 2) {
    int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string line = std::to_string(::getpid()) + "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
