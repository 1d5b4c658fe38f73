#include "server/websvc/websvc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <memory>

#include "framework/config.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/web/http_text.h"
#include "server/websvc/web_edisk.h"
#include "server/websvc/web_rules.h"
#include "server/websvc/web_server.h"

namespace kv::websvc {
namespace {

constexpr size_t kReadPiece = 256 * 1024;
constexpr const char* kFolders[] = {"/data/photo", "/data/transfer", "/data/object",   "/data/channel",
                                    "/data/ad",    "/data/temp",     "/webroot/files", "/webroot/img"};

// Writes the bytes to a new file `name` of `folder` without ever replacing one: a temporary file
// in the same folder, then a hard link under the final name (which fails when the name exists).
// 200, 409 when the name is taken, 500 when the file could not be written.
int store_new_file(const std::string& folder, const std::string& name, const std::string& bytes) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string temp = folder + "/.upload-" + std::to_string(random()) + ".part";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_syscall_error("open", errno, temp);
    return 500;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_syscall_error("write", errno, temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return 500;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) log_syscall_error("fsync", errno, temp);
  ::close(fd);
  std::string target = folder + "/" + name;
  int status = 200;
  if (::link(temp.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) {
      status = 409;
    } else {
      log_syscall_error("link", errno, target);
      status = 500;
    }
  }
  if (::unlink(temp.c_str()) != 0) log_syscall_error("unlink", errno, temp);
  return status;
}

}  // namespace

void answer(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

namespace {

// An open file and the read buffer of one response, shared by its content provider and releaser
// (the provider runs on one thread at a time).
struct tag_open_file {
  int fd = -1;
  std::unique_ptr<char[]> buffer{new char[kReadPiece]};
  ~tag_open_file() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Serves a regular file by its full path: 200 with the bytes and the file's Last-Modified (206
// with the parts a Range header asks for), 404 when there is no such file.
void serve_file(const std::string& path, const httplib::Request& req, httplib::Response& res) {
  auto file = std::make_shared<tag_open_file>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) log_syscall_error("open", errno, path);
    answer(res, 404, "not found");
    return;
  }
  struct stat st;
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    answer(res, 404, "not found");
    return;
  }
  res.status = req.ranges.empty() ? 200 : 206;
  res.set_header("Last-Modified", kvweb::format_http_date(st.st_mtim.tv_sec));
  res.set_content_provider(
      static_cast<size_t>(st.st_size), "application/octet-stream",
      [file, path](size_t offset, size_t length, httplib::DataSink& sink) {
        ssize_t n = ::pread(file->fd, file->buffer.get(), std::min(length, kReadPiece), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) {
          if (n < 0) log_syscall_error("pread", errno, path);
          return false;  // a file cut while it is sent: the connection is closed, not padded
        }
        return sink.write(file->buffer.get(), static_cast<size_t>(n));
      },
      [file](bool) {});
}

Tsvr_main::Tsvr_main() = default;
Tsvr_main::~Tsvr_main() { stop(); }

bool Tsvr_main::start(const std::string& program_folder) { return start(program_folder, tag_websvc_options{}); }

bool Tsvr_main::start(const std::string& program_folder, tag_websvc_options options) {
  if (server_) return true;
  folder_ = program_folder;
  settings_path_ = join_path(folder_, "config/svrconfig.ini");
  if (!file_exists(settings_path_)) {
    log_error("kvwebsvc: no settings file %s; the web service does not start", settings_path_.c_str());
    return false;
  }
  for (const char* rel : kFolders) {
    std::string path = join_path(folder_, rel);
    if (!make_dirs(path)) log_error("kvwebsvc: folder %s cannot be created", path.c_str());
  }
  Tsvr_config config(settings_path_, folder_);
  if (options.tokens) {
    tokens_ = std::move(options.tokens);
  } else {
    uint32_t connections = config.threads > 0 ? static_cast<uint32_t>(std::min(config.threads, 8)) : 1;
    tokens_ = std::make_unique<Tdb_tokens>(config, connections);
  }
  int mb = profile_get_int(settings_path_, "web", "maxbodymb", static_cast<int>(kDefaultMaxBodyMb));
  max_body_ = static_cast<size_t>(mb > 0 ? mb : static_cast<int>(kDefaultMaxBodyMb)) << 20;

  // A worker serves a connection only once its request head is whole (web_server.h).
  server_ = std::make_unique<Ttcp_web_server>(options.limits);
  // SO_REUSEADDR only: the HTTP library's default (SO_REUSEPORT) would let a second server share
  // a port that is taken, where the port probing must move on to the next one.
  server_->set_socket_options([](int sock) {
    int on = 1;
    if (::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      log_syscall_error("setsockopt", errno, "SO_REUSEADDR");
    }
  });
  server_->set_payload_max_length(max_body_);
  // The end of an answer goes out at once instead of waiting for the client's acknowledgement.
  server_->set_tcp_nodelay(true);
  disk_folders_ = std::make_unique<drive::tag_storage_folders>(
      drive::read_storage_folders(folder_, join_path(folder_, "config/edisksvr.ini")));
  add_routes();
  int base = profile_get_int(settings_path_, "base", "webport", kDefaultWebPort);
  if (base < 1 || base > 65535) base = kDefaultWebPort;
  if (!bind_first_free(options.bind_address, base)) {
    log_error("kvwebsvc: no free port at or above %d", base);
    server_.reset();
    return false;
  }
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // The port is announced only once requests are served.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!server_->is_running()) {
    log_error("kvwebsvc: the server on port %d did not start", port_);
    stop();
    return false;
  }
  if (!profile_write_int(settings_path_, "base", "webport_run", port_)) {
    log_error("kvwebsvc: webport_run could not be written to %s", settings_path_.c_str());
  }
  return true;
}

bool Tsvr_main::bind_first_free(const std::string& address, int base) {
  for (int p = base; p <= 65535; ++p) {
    if (server_->bind_to_port(address, p)) {
      server_->widen_backlog();
      port_ = p;
      return true;
    }
  }
  return false;
}

uint64_t Tsvr_main::head_bytes_looked_at() const { return server_ ? server_->head_bytes_looked_at() : 0; }

void Tsvr_main::stop() {
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
  if (server_) server_->close();
  server_.reset();
  tokens_.reset();
  disk_folders_.reset();
  port_ = 0;
}

void Tsvr_main::add_routes() {
  httplib::Server& s = *server_;

  // The signed-in user of a data request, or the refusal already written into the response.
  auto signed_in = [this](const httplib::Request& req, httplib::Response& res) {
    uint32_t uid = 0;
    std::string token = req.get_param_value("userpw");
    if (!parse_uid(req.get_param_value("userid"), uid) || token.empty()) {
      answer(res, 403, "forbidden");
      return false;
    }
    switch (tokens_->check(uid, token)) {
      case tag_token_result::valid:
        return true;
      case tag_token_result::refused:
        answer(res, 403, "forbidden");
        return false;
      case tag_token_result::unavailable:
        answer(res, 503, "unavailable");
        return false;
    }
    return false;
  };

  s.Get(std::string(kDownloadScript), [this, signed_in](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(req, res)) return;
    std::string folder, name;
    if (!split_data_name(req.get_param_value("filename"), folder, name)) {
      answer(res, 400, "bad name");
      return;
    }
    serve_file(join_path(folder_, "data/" + folder + "/" + name), req, res);
  });

  // One uploaded file into `folder` under `name`.
  auto store_upload = [](const httplib::Request& req, httplib::Response& res, const std::string& folder,
                         const std::string& name) {
    if (!plain_name_ok(name)) {
      answer(res, 400, "bad name");
      return;
    }
    const httplib::MultipartFormData part = req.get_file_value(std::string(kUploadField));
    int status = store_new_file(folder, name, part.content);
    answer(res, status, status == 200 ? "OK" : status == 409 ? "exists" : "not stored");
  };
  // The multipart part of a request, or the refusal already written.
  auto has_part = [](const httplib::Request& req, httplib::Response& res) {
    if (!req.is_multipart_form_data() || !req.has_file(std::string(kUploadField))) {
      answer(res, 400, "no file");
      return false;
    }
    return true;
  };

  s.Post(std::string(kUploadObjectScript),
         [this, signed_in, has_part, store_upload](const httplib::Request& req, httplib::Response& res) {
           if (!signed_in(req, res) || !has_part(req, res)) return;
           // The part names the file in the client's ANSI code page; stored names are UTF-8.
           std::string name = req.get_file_value(std::string(kUploadField)).filename;
           if (!is_valid_utf8(name)) name = ansi_to_utf8(name);
           store_upload(req, res, join_path(folder_, "data/object"), name);
         });

  s.Post(std::string(kUploadTempScript),
         [this, signed_in, has_part, store_upload](const httplib::Request& req, httplib::Response& res) {
           if (!signed_in(req, res) || !has_part(req, res)) return;
           store_upload(req, res, join_path(folder_, "data/temp"), req.get_param_value("savename"));
         });

  s.Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    if (!plain_name_ok(name)) {
      answer(res, 400, "bad name");
      return;
    }
    serve_file(join_path(folder_, "webroot/files/" + name), req, res);
  });

  // The installation's pictures (the sign-in view's logo, img/logo.bmp), without sign-in.
  s.Get(R"(/img/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    if (!plain_name_ok(name)) {
      answer(res, 400, "bad name");
      return;
    }
    serve_file(join_path(folder_, "webroot/img/" + name), req, res);
  });

  add_edisk_routes(s, *disk_folders_, *tokens_);

  s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::string path = loggable_path(req.path);
    // A package or picture the installation does not offer (no channels, no adverts, no logo)
    // is an ordinary answer, not a fault of the service.
    const bool optional_absent = res.status == 404 && (path == kDownloadScript || path.rfind("/img/", 0) == 0);
    if (res.status >= 400 && !optional_absent) {
      log_error("kvwebsvc: %s %s %d from %s", req.method.c_str(), path.c_str(), res.status, req.remote_addr.c_str());
    } else {
      debug_printf("kvwebsvc: %s %s %d from %s", req.method.c_str(), path.c_str(), res.status,
                   req.remote_addr.c_str());
    }
  });
}

}  // namespace kv::websvc
