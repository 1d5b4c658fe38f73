// bin/libkvremote.so: the client's remote-desktop library. Remote desktop is not part of this
// installation: the client object it makes refuses every start with a text that says so, and the
// caller shows that text.
#include <new>

#include "client/transfer/kvremote.h"

#define KVREMOTE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

class Tkvdesk_client final : public IKvdeskClient {
 public:
  int32_t start(const tag_kvdesk_target*, int32_t, int32_t) override {
    error_ = u"Remote desktop is not available in this installation.";
    return -1;
  }
  void stop() override {}
  const char16_t* last_error() const override { return error_; }
  ~Tkvdesk_client() = default;

 private:
  const char16_t* error_ = u"";
};

}  // namespace

KVREMOTE_EXPORT void CreateKvdeskClient(IKvdeskClient** out) {
  if (out) *out = new (std::nothrow) Tkvdesk_client();
}

KVREMOTE_EXPORT void DeleteKvdeskClient(IKvdeskClient** held) {
  if (!held || !*held) return;
  delete static_cast<Tkvdesk_client*>(*held);
  *held = nullptr;
}
