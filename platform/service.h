// Services: our stand-in for the system's service control manager.
//
// One interface, two back-ends:
//  - systemd: a unit file <unit folder>/<name>.service (default /etc/systemd/system, or the folder
//    in KORVU_SERVICE_UNIT_DIR) and systemctl (or the program in KORVU_SYSTEMCTL), always run by
//    argument list, never through a shell.
//  - file: every service is a folder <root>/<name>/ (root from KORVU_SERVICE_ROOT) holding
//    service.ini (the registration), pid (the running program) and status (what the program
//    reported). start() really launches the program as a daemon under a small supervisor process
//    that reaps it and clears the pid file when it ends; stop() sends SIGTERM, waits, then SIGKILL.
// open_service_manager() takes the file back-end when KORVU_SERVICE_ROOT is set, else systemd.
//
// Controls reach a running service's program as signals: stop SIGTERM, pause SIGUSR1,
// continue SIGUSR2, parameter change SIGHUP. Both back-ends set KORVU_SERVICE_NAME in the
// program's environment; service_launched() is how a program learns that a service manager
// started it (the stand-in for handing its entry to the dispatcher).
//
// A ServiceManager object is owned by its caller and used from one thread. The file back-end forks:
// call it from a process that runs no other threads at that moment (console programs, test
// processes before they start threads).
#pragma once
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace kv {

enum class ServiceState {
  not_installed,
  stopped,
  start_pending,
  stop_pending,
  running,
  continue_pending,
  pause_pending,
  paused,
};

enum class ServiceError {
  ok = 0,
  no_manager,       // the manager (unit folder, service root) cannot be used
  access_denied,    // ... because of permissions
  bad_name,         // a service name that is not a plain unit name
  exists,           // install: the service is registered already
  not_found,        // the service is not registered
  already_running,  // start: the service runs already
  not_active,       // a control sent to a service that does not run
  failed,           // anything else (the system error code is in last_error())
};

struct ServiceSpec {
  std::string name;
  std::string display_name;
  std::vector<std::string> argv;  // program path first, then its arguments
  std::string dependency;         // a service that must run first; empty for none
  std::string description;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual const char* kind() const = 0;  // "file" or "systemd"

  // Checks that the manager can be used (its folder exists or can be made, and is writable).
  virtual ServiceError open() = 0;
  virtual ServiceError install(const ServiceSpec& svc) = 0;
  // Removes a stopped service (a running one is stopped first).
  virtual ServiceError uninstall(const std::string& name) = 0;
  // Starts the service (and its dependency first); ok once the program runs.
  virtual ServiceError start(const std::string& name) = 0;
  // Stops the service and waits (bounded) until its program has ended.
  virtual ServiceError stop(const std::string& name) = 0;
  virtual ServiceError pause(const std::string& name) = 0;
  virtual ServiceError resume(const std::string& name) = 0;  // the "continue" control
  virtual ServiceError param_change(const std::string& name) = 0;
  virtual ServiceError query(const std::string& name, ServiceState& state) = 0;
  virtual ServiceError set_description(const std::string& name, const std::string& text) = 0;

  // errno of the last failure (0 when none).
  int last_error() const { return last_error_; }

 protected:
  // The result of an operation, with last_error() set to match: ok clears it, fail keeps err
  // (EIO when err is 0).
  ServiceError ok() {
    last_error_ = 0;
    return ServiceError::ok;
  }
  ServiceError fail(ServiceError e, int err) {
    last_error_ = err ? err : EIO;
    return e;
  }

  int last_error_ = 0;
};

std::unique_ptr<ServiceManager> open_service_manager();
std::unique_ptr<ServiceManager> make_file_service_manager(const std::string& root);
std::unique_ptr<ServiceManager> make_systemd_service_manager(const std::string& unit_dir,
                                                             const std::string& systemctl);

// True for names made of letters, digits, '_', '-', '.' and '@' (1 to 128 characters).
bool is_service_name(const std::string& name);

// Time stop() waits after SIGTERM before it sends SIGKILL (file back-end).
constexpr unsigned kServiceStopWaitMs = 20000;

// --- inside a service's own program ---

// True when a service manager started this process; the service's name goes to *name.
bool service_launched(std::string* name);
// Reports the service's state to the manager (the file back-end shows it in query()).
void service_report_status(ServiceState state);


}  // namespace kv
