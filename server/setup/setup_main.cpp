// kvsetup: registers and starts the two services of a server installation, the database server
// ("Korvu_Server_MySQL", MariaDB with webserver/mysql/my.ini) and the guard
// ("Korvu_Server_Defend_Process", kvwarden beside this program); "/u" stops and removes both.
//
// Paths: the database files live under <program folder>/webserver/mysql/ (my.ini, data/). The
// database server program is webserver/mysql/bin/mariadbd when the installation carries one,
// else the system's /usr/sbin/mariadbd. A data folder without its "mysql" system folder is
// initialised with mariadb-install-db before the first start (log: webserver/mysql/install-db.log).
//
// Single-threaded console program.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/service.h"

namespace {

constexpr const char* kMysqlService = "Korvu_Server_MySQL";
constexpr const char* kGuardService = "Korvu_Server_Defend_Process";
constexpr const char* kMysqlDescription = "Korvu database server.";
constexpr const char* kGuardDescription =
    "Korvu server guard: starts the Korvu server programs and starts them again when they end.";
constexpr const char* kSystemMariadb = "/usr/sbin/mariadbd";

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

bool create_service(kv::ServiceManager& m, const std::string& name, const std::vector<std::string>& argv,
                    const char* description) {
  if (m.open() != kv::ServiceError::ok) return false;
  kv::ServiceSpec port_cfg;
  port_cfg.name = name;
  port_cfg.display_name = name;
  port_cfg.argv = argv;
  kv::ServiceError e = m.install(port_cfg);
  if (e == kv::ServiceError::ok) {
    m.set_description(name, description);
    return true;
  }
  if (e == kv::ServiceError::exists) {
    kv::ServiceState st;
    return m.query(name, st) == kv::ServiceError::ok;
  }
  return false;
}

bool wait_state(kv::ServiceManager& m, const std::string& name, kv::ServiceState pending, kv::ServiceState wanted) {
  uint64_t begin = kv::get_tick_count64();
  kv::ServiceState st = pending;
  while (m.query(name, st) == kv::ServiceError::ok && st == pending && kv::get_tick_count64() - begin < 60000)
    kv::sleep_ms(10);
  return st == wanted;
}

bool start_service(kv::ServiceManager& m, const std::string& name) {
  kv::ServiceState st;
  if (m.open() != kv::ServiceError::ok || m.query(name, st) != kv::ServiceError::ok) return false;
  if (st == kv::ServiceState::running) return true;
  kv::ServiceError e = m.start(name);
  if (e == kv::ServiceError::already_running) return true;
  if (e != kv::ServiceError::ok) return false;
  return wait_state(m, name, kv::ServiceState::start_pending, kv::ServiceState::running);
}

bool stop_service(kv::ServiceManager& m, const std::string& name) {
  kv::ServiceState st;
  if (m.open() != kv::ServiceError::ok || m.query(name, st) != kv::ServiceError::ok) return false;
  if (st == kv::ServiceState::stopped) return true;
  kv::ServiceError e = m.stop(name);
  if (e != kv::ServiceError::ok && e != kv::ServiceError::not_active) return false;
  return wait_state(m, name, kv::ServiceState::stop_pending, kv::ServiceState::stopped);
}

bool delete_service(kv::ServiceManager& m, const std::string& name) {
  if (!stop_service(m, name)) return false;
  return m.uninstall(name) == kv::ServiceError::ok;
}

// A data folder without the system database is initialised once.
void initialise_data(const std::string& server, const std::string& my_ini, const std::string& data,
                     const std::string& log) {
  if (kv::dir_exists(kv::join_path(data, "mysql"))) return;
  kv::make_dirs(data);
  // The installation's own base folder holds the settings; the server's files lie where the
  // server program was installed (the folder above its bin/ or sbin/).
  std::string server_base = kv::dir_name(kv::dir_name(server));
  int code = -1;
  bool ran = kv::run_program({"mariadb-install-db", "--defaults-file=" + my_ini, "--basedir=" + server_base}, nullptr,
                             log, 300000, code);
  if (!ran || code != 0) kv::log_error("mariadb-install-db failed (exit code %d); see %s", code, log.c_str());
}

int set_up(kv::ServiceManager& m, const std::string& folder, const std::string& own_folder) {
  std::string mysql_base = kv::join_path(folder, "webserver/mysql") + "/";
  std::string mysql_data = kv::join_path(folder, "webserver/mysql/data") + "/";
  std::string my_ini = kv::join_path(folder, "webserver/mysql/my.ini");
  std::string server = kv::join_path(folder, "webserver/mysql/bin/mariadbd");
  if (!kv::file_exists(server)) server = kSystemMariadb;
  std::string guard = kv::join_path(own_folder, "kvwarden");

  say("\n");
  if (create_service(m, kMysqlService, {server, "--defaults-file=" + my_ini}, kMysqlDescription)) {
    kv::make_dirs(kv::dir_name(my_ini));
    kv::profile_write_string(my_ini, "mysqld", "basedir", mysql_base.c_str());
    kv::profile_write_string(my_ini, "mysqld", "datadir", mysql_data.c_str());
    say("MySQL Server Service Install SUCCESS.\n");
    initialise_data(server, my_ini, mysql_data, kv::join_path(folder, "webserver/mysql/install-db.log"));
    // A failed start is tried once more; the message follows the second attempt's real result.
    bool started = start_service(m, kMysqlService) || start_service(m, kMysqlService);
    say(started ? "MySQL Server Service Start SUCCESS.\n" : "MySQL Server Service Start Failed.\n");
  } else {
    say("MySQL Server Service Install Failed.\n");
  }
  say("\n");

  if (create_service(m, kGuardService, {guard}, kGuardDescription)) {
    say("Korvu Server Service Install SUCCESS.\n");
    say(start_service(m, kGuardService) ? "Korvu Server Service Start SUCCESS.\n"
                                        : "Korvu Server Service Start Failed.\n");
  } else {
    say("Korvu Server Service Install Failed.\n");
  }
  say("\n");
  say("Korvu Service Installer. ( https://korvu.example/ )\n");
  return 0;
}

int remove_all(kv::ServiceManager& m) {
  say("\n Uninstall Korvu Services, Please wait a moment.\n");
  for (const char* name : {kGuardService, kMysqlService}) {
    stop_service(m, name);
    delete_service(m, name);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<kv::ServiceManager> m = kv::open_service_manager();
  if (argc >= 2 && std::strcmp(argv[1], "/u") == 0) return remove_all(*m);
  std::string module = kv::module_path();
  return set_up(*m, kv::program_folder_of(module), kv::dir_name(module));
}
