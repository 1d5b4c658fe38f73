// Tnet_postfile: posts one local file as the raw body of an HTTP POST ("Content-Disposition:" and
// the file's name in the header) to http://HOST:PORT/OBJECT, on a one-shot thread of its own, and
// reports a post that went through: every byte written and the host answered 2xx. It reports by a
// posted KVM_FILE_POSTED to its owner window (the path as the payload) or, after set_callback, by
// the callback on the post's thread. An empty or unreadable file, a failed connection, a file that
// yields fewer bytes than it measured and an answer other than 2xx report nothing.
//
// Ownership: one owner creates it and may post again once is_running() is false; the texts of a
// request are copied. Threads: set_callback/set_request only while no post runs; the post on the
// object's thread; the destructor waits for a running post.
#pragma once
#include <cstdint>
#include <string>

#include "client/platform/messages.h"
#include "framework/thread.h"

namespace kv {

class Tnet_postfile : public Tfun_thread {
 public:
  using posted_callback = void (*)(uint32_t value, const std::string& path, void* context);

  explicit Tnet_postfile(HWND owner);
  ~Tnet_postfile() override;

  // From here on completion goes only to the callback.
  void set_callback(posted_callback callback, void* context);
  // host: a name or address, with ":port" when it is not `port`.
  void set_request(const std::string& host, uint32_t port, const std::string& object, const std::string& path,
                   uint32_t value);
  void run() override;

  // The address a post goes to.
  std::string url() const;
  const std::string& path() const { return path_; }

 private:
  HWND owner_;
  std::string host_;
  uint32_t port_ = 80;
  std::string object_;
  std::string path_;
  uint32_t value_ = 0;
  posted_callback callback_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace kv
