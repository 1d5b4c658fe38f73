// The installation's web service kvwebsvc: the scripts the client calls over HTTP, served by a
// program of ours (no script interpreter). Its main object Tsvr_main reads config/svrconfig.ini,
// binds the first free port at or above [base] webport (6880) and writes the port it got as
// [base] webport_run, which the login server announces at sign-in.
//
//   GET  /data/fun_data_download.php?userid=U&userpw=T&filename=FOLDER/NAME
//        a file of data/FOLDER/ (photo, transfer, object, channel, ad) with its Last-Modified
//   POST /data/fun_data_uploadobject.php?userid=U&userpw=T   (multipart field "korvu")
//        stored as data/object/<the part's file name>
//   POST /data/fun_data_uploadtemp.php?savename=S&userid=U&userpw=T   (the same)
//        stored as data/temp/S, where the kernel replays it when told so with 32
//   GET  /files/NAME
//        a file of webroot/files/, without sign-in
//   GET  /img/NAME
//        a picture of webroot/img/ (the logo of the sign-in view, logo.bmp), without sign-in
//   GET  /edisk/...
//        the cloud-disk listing, downloads and folder changes (web_edisk.h)
//
// Rules: the data scripts serve only a user whose userpw is that user's current session token
// (403 otherwise; 503 while the database cannot be asked); names are plain names only (400); an
// upload never replaces a stored file (409); a body above [web] maxbodymb MiB (100 by default)
// gets 413; an unknown path or a missing file 404 (503 while the process has no descriptor left
// to open a file). A request's size and token are checked from its head: a refused upload is
// answered without its body being read. Log lines name the method, the path without its query,
// the status and the peer: tokens and query values never reach a log.
//
// Connections: a few polling threads serve every connection; a request head must be whole within
// the head time (10 s), a request within that time of its head plus its body at the floor rate,
// and an answer within that time plus its length at the floor rate; one address holds at most
// its share of open connections; each connection serves one request (web_server.h).
//
// Owner: kvwebsvcStart creates the one Tsvr_main of the process and kvwebsvcStop deletes it
// (tests and the benchmark create their own). Threads: start and stop on the owner's thread; the
// requests on the HTTP server's polling threads, which share only read-only state and the token
// checker (thread-safe). Storage writes go through a temporary file and a link, so two uploads of
// one name never mix and a stored file is never replaced.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "server/websvc/web_tokens.h"


namespace kv::drive {
struct tag_storage_folders;
}

namespace kv::websvc {

class Ttcp_web_server;

inline constexpr int kDefaultWebPort = 6880;
inline constexpr size_t kDefaultMaxBodyMb = 100;
// Polling threads of the HTTP server: each serves many connections at once; several keep a
// request that waits on the database or the disk from holding up all the others.
inline constexpr size_t kPollingThreads = 4;
// Threads that run the routes, which may wait on the database (a token check) or the disk (an
// upload stored): a connection waits for them suspended, holding no polling thread.
inline constexpr size_t kRouteThreads = 8;

// The bounds the HTTP server keeps against connections that hold without asking (web_server.h).
struct tag_web_limits {
  uint32_t head_timeout_ms = 10000;  // a request head must arrive whole within this time of the accept
  uint32_t per_address = 256;        // open connections one address may hold (at most a sixteenth of
                                     // the descriptors the process may open)
  size_t head_max = 16384;           // the head's room (a longer head is refused)
  size_t workers = kPollingThreads;  // polling threads that serve the connections
  uint64_t descriptor_limit = 0;     // descriptors the process may open; 0: its soft limit at start
  size_t route_threads = kRouteThreads;    // threads that run the routes (token checks, storing)
  uint32_t body_floor_bytes_per_s = 8192;  // a request's body must come at least this fast (its
                                           // deadline: head time plus announced size at this rate)
};

struct tag_websvc_options {
  std::string bind_address = "0.0.0.0";
  tag_web_limits limits;
  // The token checker; null: the kernel's presence table through the [db] settings.
  std::unique_ptr<Tweb_tokens> tokens;
};

class Tsvr_main {
 public:
  Tsvr_main();
  ~Tsvr_main();
  Tsvr_main(const Tsvr_main&) = delete;
  Tsvr_main& operator=(const Tsvr_main&) = delete;

  // Starts the service for the program folder; false (logged) when the settings file is missing or
  // no port could be bound. The port is written to the settings only once requests are served.
  bool start(const std::string& program_folder);
  bool start(const std::string& program_folder, tag_websvc_options options);
  void stop();

  int port() const { return port_; }
  size_t max_body() const { return max_body_; }
  // Connections closed past their deadline (head, whole request or answer), since the start.
  uint64_t deadline_closes() const;

 private:
  void add_routes();
  bool bind_first_free(const std::string& address, int base);

  std::string folder_;
  std::string settings_path_;
  std::unique_ptr<Tweb_tokens> tokens_;
  std::unique_ptr<drive::tag_storage_folders> disk_folders_;  // the cloud-disk areas
  std::unique_ptr<Ttcp_web_server> server_;
  int port_ = 0;
  size_t max_body_ = kDefaultMaxBodyMb << 20;
};

}  // namespace kv::websvc
