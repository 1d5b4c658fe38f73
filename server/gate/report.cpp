// The usage report and the crash-report upload of the login server, and the Tgate_extras object
// that holds them with the transfers and the registration. The web hosts are settings ([report]
// livehost and bughost of config/svrconfig.ini, "host" or "host:port"); empty sends nothing.
#include <cpuid.h>
#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/guid.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/version.h"
#include "server/gate/extras.h"
#include "server/gate/gate.h"
#include "server/web/raw_post.h"

namespace kv::gate {

namespace {

// The constructor sets this period and report() changes it to kReportPeriodMs (10800000 ms, 3
// hours) once it has made a request. While report() returns early, the one-minute period stays.
constexpr uint32_t kFirstReportMs = 60000;
constexpr uint32_t kReportPeriodMs = 10800000;
constexpr uint32_t kBugPeriodMs = 60000;
constexpr long kWebTimeoutSeconds = 30;

// The libcurl write callback for get_text. It keeps at most 65536 bytes but still returns the full
// count, because libcurl aborts a transfer when the callback reports fewer bytes than it was
// given. With 65530 bytes held and 100 arriving, 6 are kept and 100 returned.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t bytes = size * n;
  if (out->size() < 65536) out->append(data, std::min(bytes, 65536 - out->size()));
  return bytes;
}

// The MAC address of the last Ethernet interface, 12 lower-case hex digits; empty when none.
std::string mac_text() {
  std::string out;
  DIR* d = opendir("/sys/class/net");
  if (!d) return out;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  // readdir gives no fixed order; sorting makes the last interface the same one on each run.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string type, address;
    // Type 1 is Ethernet in Linux; the loopback interface has another type and is passed over.
    if (!read_file("/sys/class/net/" + n + "/type", type, 64) || std::atoi(type.c_str()) != 1) continue;
    if (!read_file("/sys/class/net/" + n + "/address", address, 64)) continue;
    std::string hex;
    for (char c : address) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // A later match overwrites an earlier one. The separators are gone by now, so a full address
    // is exactly 12 digits.
    if (hex.size() == 12 && hex != "000000000000") out = hex;
  }
  return out;
}

// The processor's vendor text followed by its feature bits in decimal.
std::string cpu_text() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return std::string();
  char vendor[13] = {};
  // CPUID leaf 0 spells the vendor text in the order EBX, EDX, ECX. The 13th byte stays zero and
  // ends the text.
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  unsigned a1 = 0, b1 = 0, c1 = 0, d1 = 0;
  __get_cpuid(1, &a1, &b1, &c1, &d1);
  char text[64];
  std::snprintf(text, sizeof text, "%s%lu", vendor, static_cast<unsigned long>(d1));
  return text;
}

// Empty means that nothing is to be sent, both for a missing host and for one with a refused
// character. A "/", "?" or "@" is refused, so the setting cannot alter the path; "host:8080"
// passes.
std::string url_of(const std::string& settings, const char* key, const char* page) {
  std::string host = profile_get_string(settings, "report", key, "");
  if (host.empty()) return std::string();
  // Only a host name or address with an optional port: the page path is fixed.
  for (char ch : host) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == ':' || ch == '[' || ch == ']'))
      return std::string();
  }
  return "http://" + host + page;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Web requests

bool Tnet_web::get_text(const std::string& url, std::string& answer) {
  CURL* h = curl_easy_init();
  if (!h) return false;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kWebTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  struct curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(h);
  // libcurl does not copy the header list, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return rc == CURLE_OK;
}

// An upload gets four times the limit of a GET, 120 seconds.
bool Tnet_web::post_file(const std::string& url, const std::string& path, const std::string& name) {
  return post_raw_file(url, path, name, kWebTimeoutSeconds * 4).ok();
}

// ---------------------------------------------------------------------------------------------
// Usage report

Tfun_netlive_svr::Tfun_netlive_svr(Tgate_extras& owner) : Tfun_thread(false), owner_(owner) {
  // A random identity to start with; report() replaces it when it finds a MAC address or a
  // processor text.
  id_ = make_guid_text();
  set_period(kFirstReportMs);
}

Tfun_netlive_svr::~Tfun_netlive_svr() {
  // The timer goes first so that it starts no further run. run() looks at the stop request before
  // it arms again, and the join waits for a report in progress, which still uses owner_.
  disarm();
  request_stop();
  join();
}

// The timer works as a one-shot: it is off while the thread runs and run() arms it again at the
// end. A slow report therefore does not overlap the next, and the period counts from the end of a
// report.
void Tfun_netlive_svr::tick() {
  disarm();
  start();
}

void Tfun_netlive_svr::run() {
  report();
  if (!stop_requested()) arm();
}

bool Tfun_netlive_svr::report() {
  std::string page = owner_.live_url();
  Tfun_worker* w = owner_.main().worker();
  if (page.empty() || !w) return false;
  uint32_t dcnt = w->db().db_count_departments();
  uint32_t ucnt = w->db().db_count_users();
  // With both counts zero there is nothing to tell; the period is left as it is for the next try.
  if (dcnt == 0 && ucnt == 0) return false;
  // The identity is settled once and kept for the life of the object, so later reports carry the
  // same uuid even if the interfaces change.
  if (!id_ready_) {
    std::string id = mac_text();
    if (id.empty()) id = cpu_text();
    if (!id.empty()) id_ = id;
    id_ready_ = true;
  }
  std::string version;
  int a = 0, b = 0, c = 0, d = 0;
  // When the version cannot be read, the report goes out with 0.0.0.0.
  if (read_file_version(svr_module().path, version)) std::sscanf(version.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d);
  char query[256];
  std::snprintf(query, sizeof query, "?uuid=%s&ver=%d.%d.%d.%d&dcnt=%u&ucnt=%u", id_.c_str(), a, b, c, d, dcnt, ucnt);
  std::string answer;
  bool sent = owner_.web().get_text(page + query, answer);
  // The cut comes before the prefix is taken off, so at most 30 characters after "OK" are passed
  // on.
  if (answer.size() > 32) answer.resize(32);
  // A case-sensitive "OK" in front of the text the clients are shown.
  if (answer.compare(0, 2, "OK") == 0) w->on_report_answer(answer.substr(2));
  // Set whether or not the request succeeded: a failed report also waits the long period.
  set_period(kReportPeriodMs);
  return sent;
}

// ---------------------------------------------------------------------------------------------
// Crash-report upload

Tfun_bugreport::Tfun_bugreport(Tgate_extras& owner) : Tfun_thread(false), owner_(owner) { set_period(kBugPeriodMs); }

Tfun_bugreport::~Tfun_bugreport() {
  disarm();
  request_stop();
  join();
}

void Tfun_bugreport::tick() {
  if (!busy_.load()) start();
}

void Tfun_bugreport::run() {
  if (!stop_requested()) step();
}

// Handles at most one file per call and returns 1 when it was uploaded and 0 otherwise.
int Tfun_bugreport::step() {
  std::string url = owner_.bug_url();
  // The exchange tests and claims in one step, so two callers cannot both upload. With an empty
  // url it is not reached, and busy_ stays untouched.
  if (url.empty() || busy_.exchange(true)) return 0;
  std::string folder = join_path(owner_.main().program_folder(), "/crash");
  std::string next;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The folder is read again only when the queue is used up. A file whose upload failed has left
    // the queue but not the folder, so a later scan finds it again.
    if (pending_.empty()) {
      std::vector<std::string> names;
      if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
          std::string n = e->d_name;
          if (n.empty() || n[0] == '.' || n.size() > 127) continue;
          struct stat st {};
          if (stat((folder + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(n);
        }
        closedir(d);
      }
      std::sort(names.begin(), names.end());
      pending_.assign(names.begin(), names.end());
    }
    if (!pending_.empty()) {
      next = pending_.front();
      pending_.pop_front();
    }
  }
  int done = 0;
  if (!next.empty()) {
    std::string path = folder + "/" + next;
    // The file leaves the folder only after a complete upload.
    if (owner_.web().post_file(url, path, next)) {
      if (unlink(path.c_str()) != 0) log_syscall_error("unlink", errno, path);
      done = 1;
    }
  }
  busy_ = false;
  return done;
}

// ---------------------------------------------------------------------------------------------
// The holder

Tgate_extras::Tgate_extras(Tsvr_main& main) : main_(main), web_(std::make_unique<Tnet_web>()) {
  static const char* const names[1] = {"makeAvatarImage"};
  void* e[1] = {};
  if (kvpic_.bind(library_path(main_.program_folder(), "kvpic"), names, e, 1)) {
    make_avatar_image_ = reinterpret_cast<int (*)(const char16_t*, const char16_t*, int, int)>(e[0]);
  }
  netlive_ = std::make_unique<Tfun_netlive_svr>(*this);
  bugreport_ = std::make_unique<Tfun_bugreport>(*this);
}

// The timers stop first, then the resets join both threads while web_ and main_ still exist. The
// function pointer leads into the library, so it is cleared before the library is freed.
Tgate_extras::~Tgate_extras() {
  stop_reports();
  netlive_.reset();
  bugreport_.reset();
  make_avatar_image_ = nullptr;
  kvpic_.free();
}

// Arms only what has a usable host. Both threads read their URL again on each run, so a changed
// host needs no restart once armed.
void Tgate_extras::start_reports() {
  if (!live_url().empty()) netlive_->arm();
  if (!bug_url().empty()) bugreport_->arm();
}

// Only the timers stop here; the destructors of the two objects wait for a run in progress.
void Tgate_extras::stop_reports() {
  if (netlive_) netlive_->disarm();
  if (bugreport_) bugreport_->disarm();
}

std::string Tgate_extras::live_url() const { return url_of(main_.settings_path(), "livehost", "/live/svrlive.php"); }
std::string Tgate_extras::bug_url() const { return url_of(main_.settings_path(), "bughost", "/bugserver.php"); }

}  // namespace kv::gate
