// kvwarden: the guard of a server installation.
//
// From a console, a switch manages its own service through the service layer (install,
// uninstall, start, pause, continue, stop, parameter change) and prints its result. Started by
// the service manager (which sets KORVU_SERVICE_NAME), it runs the watch list
// config/kvwarden.ini of its program folder until the service is stopped.
//
// Threads: the console part is single-threaded. The service part blocks its control signals
// before the first entry thread exists and takes them with sigwait on the main thread:
// SIGTERM/SIGINT stop, SIGHUP parameter change, SIGUSR1 pause, SIGUSR2 continue.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "server/warden/watch.h"

namespace {

constexpr const char* kDefaultServiceName = "Korvu_Server_Defend_Process";
constexpr const char* kDescription =
    "Korvu server guard: starts the Korvu server programs and starts them again when they end.";

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// Polls the service's state every 10 ms while it is `pending` (at most timeout_ms).
kv::ServiceState wait_while(kv::ServiceManager& m, const std::string& name, kv::ServiceState pending,
                            unsigned timeout_ms) {
  kv::ServiceState st = pending;
  uint64_t begin = kv::get_tick_count64();
  for (;;) {
    if (m.query(name, st) != kv::ServiceError::ok) return kv::ServiceState::not_installed;
    if (st != pending || kv::get_tick_count64() - begin >= timeout_ms) return st;
    kv::sleep_ms(10);
  }
}

// Waits (at most timeout_ms) until the service reports `wanted`.
bool wait_for(kv::ServiceManager& m, const std::string& name, kv::ServiceState wanted, unsigned timeout_ms) {
  uint64_t begin = kv::get_tick_count64();
  for (;;) {
    kv::ServiceState st;
    if (m.query(name, st) != kv::ServiceError::ok) return false;
    if (st == wanted) return true;
    if (kv::get_tick_count64() - begin >= timeout_ms) return false;
    kv::sleep_ms(10);
  }
}

bool open_service(kv::ServiceManager& m, const std::string& name) {
  say("Opening SCM ......... ");
  kv::ServiceError e = m.open();
  if (e != kv::ServiceError::ok) {
    say(e == kv::ServiceError::access_denied ? "Failuer ... Access is Denied !\n" : "Failure !\n");
    return false;
  }
  say("Opening Service ..... ");
  kv::ServiceState st;
  e = m.query(name, st);
  if (e == kv::ServiceError::not_found) {
    say("no Exists !\n");
    return false;
  }
  if (e != kv::ServiceError::ok) {
    say("Failure !\n");
    return false;
  }
  return true;
}

void do_install(kv::ServiceManager& m, const std::string& name, const std::string& dependency) {
  if (m.open() != kv::ServiceError::ok) {
    say("Open Service Control Manager Database Failure !\n");
    return;
  }
  kv::ServiceSpec port_cfg;
  port_cfg.name = name;
  port_cfg.display_name = name;
  port_cfg.argv = {kv::module_path()};
  port_cfg.dependency = dependency;
  kv::ServiceError e = m.install(port_cfg);
  if (e == kv::ServiceError::ok) {
    say("Success !\n");
    if (m.set_description(name, kDescription) == kv::ServiceError::ok) say("Write Registry Success !\n");
  } else if (e == kv::ServiceError::exists) {
    say("already Exists !\n");
    kv::ServiceState st;
    if (m.query(name, st) != kv::ServiceError::ok) say("Opening Service .... Failure !\n");
  } else {
    say("Failure !\n");
  }
}

void do_stop(kv::ServiceManager& m, const std::string& name) {
  kv::ServiceState st;
  if (m.query(name, st) == kv::ServiceError::ok && st != kv::ServiceState::stopped) m.stop(name);
}

void do_switch(const char* sw, const std::string& name, const std::string& dependency) {
  std::unique_ptr<kv::ServiceManager> m = kv::open_service_manager();
  if (std::strcmp(sw, "-install") == 0) {
    do_install(*m, name, dependency);
    return;
  }
  bool known = std::strcmp(sw, "-uninstall") == 0 || std::strcmp(sw, "-start") == 0 ||
               std::strcmp(sw, "-pause") == 0 || std::strcmp(sw, "-continue") == 0 ||
               std::strcmp(sw, "-stop") == 0 || std::strcmp(sw, "-param") == 0;
  if (!known) return;
  if (!open_service(*m, name)) return;
  kv::ServiceState st = kv::ServiceState::stopped;
  m->query(name, st);

  if (std::strcmp(sw, "-uninstall") == 0) {
    do_stop(*m, name);
    bool done = m->query(name, st) == kv::ServiceError::ok && st == kv::ServiceState::stopped &&
                m->uninstall(name) == kv::ServiceError::ok;
    say(done ? "Success !\n" : "Failure !\n");
  } else if (std::strcmp(sw, "-start") == 0) {
    if (st != kv::ServiceState::stopped) {
      say("already Running !\n");
      return;
    }
    say("Pending ... ");
    bool done = m->start(name) == kv::ServiceError::ok &&
                wait_while(*m, name, kv::ServiceState::start_pending, 30000) == kv::ServiceState::running;
    say(done ? "Success !\n" : "Failure !\n");
  } else if (std::strcmp(sw, "-pause") == 0) {
    say("Stopping Service .... ");
    if (st == kv::ServiceState::paused) {
      say("already Paused !\n");
      return;
    }
    say("Pending ... ");
    bool done = m->pause(name) == kv::ServiceError::ok && wait_for(*m, name, kv::ServiceState::paused, 500);
    say(done ? "Success !\n" : "Failure !\n");
  } else if (std::strcmp(sw, "-continue") == 0) {
    say("Stopping Service .... ");
    if (st == kv::ServiceState::running) {
      say("already Runned !\n");
      return;
    }
    say("Pending ... ");
    bool done = m->resume(name) == kv::ServiceError::ok && wait_for(*m, name, kv::ServiceState::running, 500);
    say(done ? "Success !\n" : "Failure !\n");
  } else if (std::strcmp(sw, "-stop") == 0) {
    do_stop(*m, name);
  } else if (std::strcmp(sw, "-param") == 0) {
    say(" 0  change param Service .... \n");
    say("1  change param Service .... \n");
    say("change param Service .... \n");
    if (m->param_change(name) == kv::ServiceError::ok) {
      say("ParamChange Success !\n");
    } else {
      char text[64];
      std::snprintf(text, sizeof text, "ParamChange Failure %lu !\n", static_cast<unsigned long>(m->last_error()));
      say(text);
    }
  }
}

// The service: runs the watch list until the stop control.
int run_service() {
  // The children must not take the guard for a service of their own.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) {
    kv::log_syscall_error("pthread_sigmask", rc);
    return 1;
  }
  kv::service_report_status(kv::ServiceState::start_pending);
  kv::service_report_status(kv::ServiceState::running);
  ::unsetenv("KORVU_SERVICE_NAME");
  ::unsetenv("KORVU_SERVICE_STATUS");

  std::string folder = kv::program_folder();
  kv::Tlst_watch watch(kv::join_path(folder, "config/kvwarden.ini"), folder);
  watch.load();
  for (;;) {
    int sig = 0;
    rc = sigwait(&set, &sig);
    if (rc != 0) {
      kv::log_syscall_error("sigwait", rc);
      continue;
    }
    switch (sig) {
      case SIGTERM:
      case SIGINT:
        watch.stop_all();
        return 0;
      case SIGHUP:
        watch.reread();
        break;
      default:
        // Pause and continue: the guard keeps running and its status stays "running".
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = (argc == 3 || argc == 4) ? argv[2] : kDefaultServiceName;
  std::string dependency = argc == 4 ? argv[3] : "";
  if (argc > 1) do_switch(argv[1], name, dependency);
  // Handing over to the service manager: only a process that it started runs the service.
  if (argc == 1 && kv::service_launched(nullptr)) return run_service();
  return 0;
}
