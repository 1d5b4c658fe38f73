// Fuzz target of the SDK server's request text: each input is one request line handed to the
// request protocol, whose services stand in for the kernel link and the directory. Every packet the
// request sends to the kernel must be a whole packet (its length field its size, a marker, at
// most the engine's largest send), and a reply, when there is one, a bounded text.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/packet.h"
#include "server/link/link.h"
#include "tests/fuzz/fuzz_wire.h"

namespace {

class StandInServices : public kv::link::Tsdk_services {
 public:
  StandInServices() {
    api_.compress = [](unsigned char* d, unsigned long* dl, const unsigned char* s, unsigned long sl) {
      return ::compress(d, dl, s, sl);
    };
    api_.uncompress = [](unsigned char* d, unsigned long* dl, const unsigned char* s, unsigned long sl) {
      return ::uncompress(d, dl, s, sl);
    };
  }
  int send_to_kernel(const void* data, uint32_t length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    if (length < kv::kPacketHeadSize || kv::load_u32(p) != length || !kv::packet_marker_ok(p) || length > 16383) {
      kvfuzz::fail("the SDK server sent the kernel a packet that is not whole");
    }
    return static_cast<int>(length);
  }
  bool user_name(uint32_t uid, std::string& name) override {
    if (uid == 0 || uid > 3) return false;
    name = uid == 1 ? "Alice" : uid == 2 ? std::string(64, 'B') : std::string("\xE4\xBD\xA0\xE5\xA5\xBD");
    return true;
  }
  uint32_t uid_by_names(const std::string& dept, const std::string& user) override {
    return dept == "Sales" && user == "Alice" ? 1 : 0;
  }
  std::string version_text() override { return "1.0.0.1"; }
  const kv::ZlibApi* zlib() override { return &api_; }
  std::string now_text() override { return "2026-01-02 03:04:05"; }

 private:
  kv::ZlibApi api_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  static StandInServices services;
  kv::link::Tsdk_protocol protocol(services);
  std::string request(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> reply = protocol.handle(request);
  if (reply && reply->size() > 4096) kvfuzz::fail("an SDK reply beyond its bound");
  return 0;
}
