/*
 * Builds an address from the stored request, posts the file on the object's own thread, and
 * reports a success through one channel, the owner window or else the callback.
 */
#include "client/session/net_postfile.h"

#include <memory>

#include "platform/paths.h"
#include "server/web/raw_post.h"

namespace kv {

namespace {

constexpr long kPostTimeoutSeconds = 120;

}  // namespace

Tnet_postfile::Tnet_postfile(HWND owner) : Tfun_thread(true), owner_(owner) {}

Tnet_postfile::~Tnet_postfile() {
  // The running post reads this object's members, so the thread has to end before they are
  // destroyed.
  request_stop();
  join();
}

void Tnet_postfile::set_callback(posted_callback callback, void* context) {
  // run() tests the window first, so the callback is reached only with the owner cleared.
  owner_ = 0;
  callback_ = callback;
  context_ = context;
}

void Tnet_postfile::set_request(const std::string& host, uint32_t port, const std::string& object,
                                const std::string& path, uint32_t value) {
  host_ = host;
  port_ = port;
  object_ = object;
  path_ = path;
  value_ = value;
}

std::string Tnet_postfile::url() const {
  std::string u = "http://" + host_;
  // A host "h:8080" keeps its own port; plain "h" with port_ 80 becomes "h:80".
  if (host_.find(':') == std::string::npos) u += ":" + std::to_string(port_);
  if (object_.empty() || object_[0] != '/') u += "/";
  return u + object_;
}

void Tnet_postfile::run() {
  if (host_.empty()) return;
  const std::string name = base_name(path_);
  if (!post_raw_file(url(), path_, name, kPostTimeoutSeconds).ok()) return;
  if (owner_) {
    KVM_FILE_POSTED.post(owner_, value_, std::make_unique<std::string>(path_));
  } else if (callback_) {
    callback_(value_, path_, context_);
  }
}

}  // namespace kv
