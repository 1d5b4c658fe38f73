#include "server/websvc/websvc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

constexpr const char* kFolders[] = {"/data/photo", "/data/transfer", "/data/object",   "/data/channel",
                                    "/data/ad",    "/data/temp",     "/webroot/files", "/webroot/img"};

// Stores an upload's temporary file as the new file `name` of `folder` without ever replacing
// one: a hard link under the final name (which fails when the name exists). 200, 409 when the
// name is taken, 500 when the link could not be made.
int store_new_file(const std::string& temp, const std::string& folder, const std::string& name) {
  std::string target = folder + "/" + name;
  if (::link(temp.c_str(), target.c_str()) == 0) return 200;
  if (errno == EEXIST) return 409;
  log_syscall_error("link", errno, target);
  return 500;
}

}  // namespace

void answer(tag_web_answer& res, int status, const char* text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

// Serves a regular file by its full path: 200 with the bytes and the file's Last-Modified (206
// with the part a Range header asks for, 416 for a range outside the file), 404 when there is no
// such file, 503 when the process has no descriptor left to open it.
void serve_file(const std::string& path, const tag_web_request& req, tag_web_answer& res) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) log_syscall_error("open", error, path);
    // Out of descriptors the file may well be there: the client is to ask again, not to give up.
    if (error == EMFILE || error == ENFILE)
      answer(res, 503, "unavailable");
    else
      answer(res, 404, "not found");
    return;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    answer(res, 404, "not found");
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t first = 0, count = size;
  const int range = req.range.empty() ? 0 : parse_range(req.range, size, first, count);
  if (range < 0) {
    ::close(fd);
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  res.status = range > 0 ? 206 : 200;
  if (range > 0)
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + count - 1) + "/" +
                                        std::to_string(size));
  res.set_header("Last-Modified", kvweb::format_http_date(st.st_mtim.tv_sec));
  res.set_header("Accept-Ranges", "bytes");
  res.content_type = "application/octet-stream";
  res.fd = fd;
  res.offset = first;
  res.length = count;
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

  // Token and size are checked from a request's head, before its body (web_server.h).
  server_ = std::make_unique<Ttcp_web_server>(options.limits, max_body_);
  disk_folders_ = std::make_unique<drive::tag_storage_folders>(
      drive::read_storage_folders(folder_, join_path(folder_, "config/edisksvr.ini")));
  add_routes();
  int base = profile_get_int(settings_path_, "base", "webport", kDefaultWebPort);
  if (base < 1 || base > 65535) base = kDefaultWebPort;
  // The port is announced only once requests are served (the server serves once started).
  if (!bind_first_free(options.bind_address, base)) {
    log_error("kvwebsvc: no free port at or above %d", base);
    server_.reset();
    return false;
  }
  if (!profile_write_int(settings_path_, "base", "webport_run", port_)) {
    log_error("kvwebsvc: webport_run could not be written to %s", settings_path_.c_str());
  }
  return true;
}

bool Tsvr_main::bind_first_free(const std::string& address, int base) {
  for (int p = base; p <= 65535; ++p) {
    if (server_->start(address, p)) {
      port_ = p;
      return true;
    }
  }
  return false;
}

uint64_t Tsvr_main::deadline_closes() const { return server_ ? server_->deadline_closes() : 0; }

void Tsvr_main::stop() {
  if (server_) server_->stop();
  server_.reset();
  tokens_.reset();
  disk_folders_.reset();
  port_ = 0;
}

void Tsvr_main::add_routes() {
  Ttcp_web_server& s = *server_;

  // The signed-in user of a data request, or the refusal already written into the response.
  auto signed_in = [this](const tag_web_request& req, tag_web_answer& res) {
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

  s.get(std::string(kDownloadScript), [this, signed_in](const tag_web_request& req, tag_web_answer& res) {
    if (!signed_in(req, res)) return;
    std::string folder, name;
    if (!split_data_name(req.get_param_value("filename"), folder, name)) {
      answer(res, 400, "bad name");
      return;
    }
    serve_file(join_path(folder_, "data/" + folder + "/" + name), req, res);
  });

  // One uploaded file into its folder under `name`.
  auto store_upload = [](const tag_upload& part, const std::string& folder, const std::string& name,
                         tag_web_answer& res) {
    if (!plain_name_ok(name)) {
      answer(res, 400, "bad name");
      return;
    }
    int status = store_new_file(part.temp_path, folder, name);
    answer(res, status, status == 200 ? "OK" : status == 409 ? "exists" : "not stored");
  };

  // The part's file name is in the client's ANSI code page; stored names are UTF-8.
  const std::string objects = join_path(folder_, "data/object");
  s.upload(std::string(kUploadObjectScript),
           {std::string(kUploadField),
            [signed_in, objects](const tag_web_request& req, tag_web_answer& res, std::string& folder) {
              folder = objects;
              return signed_in(req, res);
            },
            [store_upload, objects](const tag_web_request&, const tag_upload& part, tag_web_answer& res) {
              std::string name = part.file_name;
              if (!is_valid_utf8(name)) name = ansi_to_utf8(name);
              store_upload(part, objects, name, res);
            }});

  const std::string temps = join_path(folder_, "data/temp");
  s.upload(std::string(kUploadTempScript),
           {std::string(kUploadField),
            [signed_in, temps](const tag_web_request& req, tag_web_answer& res, std::string& folder) {
              folder = temps;
              return signed_in(req, res);
            },
            [store_upload, temps](const tag_web_request& req, const tag_upload& part, tag_web_answer& res) {
              store_upload(part, temps, req.get_param_value("savename"), res);
            }});

  s.get_prefix("/files/", [this](const tag_web_request& req, tag_web_answer& res) {
    const std::string name = req.path.substr(std::string_view("/files/").size());
    if (!plain_name_ok(name)) {
      answer(res, 400, "bad name");
      return;
    }
    serve_file(join_path(folder_, "webroot/files/" + name), req, res);
  });

  // The installation's pictures (the sign-in view's logo, img/logo.bmp), without sign-in.
  s.get_prefix("/img/", [this](const tag_web_request& req, tag_web_answer& res) {
    const std::string name = req.path.substr(std::string_view("/img/").size());
    if (!plain_name_ok(name)) {
      answer(res, 400, "bad name");
      return;
    }
    serve_file(join_path(folder_, "webroot/img/" + name), req, res);
  });

  add_edisk_routes(s, *disk_folders_, *tokens_);
}

}  // namespace kv::websvc
