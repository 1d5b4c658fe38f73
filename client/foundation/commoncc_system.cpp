// Tfun_commoncc: system queries (local address, the desktop's proxy) and rectangle tests.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/foundation/fun_commoncc.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

// Resolves the machine's own host name and takes the first IPv4 address in the answer, so the
// result follows the name setup and may be a loopback address. out is written only on success.
bool Tfun_commoncc::get_local_ip(std::string& out) {
  char host[256] = {0};
  // One byte less than the buffer, so the zero fill still ends the name if it is cut.
  if (::gethostname(host, sizeof host - 1) != 0) {
    log_syscall_error("gethostname", errno);
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  char text[INET_ADDRSTRLEN] = {0};
  bool ok = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
      out = text;
      ok = true;
    }
    break;
  }
  ::freeaddrinfo(res);
  return ok;
}

void Tfun_commoncc::parse_proxy_text(std::string_view text, std::u16string& host, int& port) {
  size_t scheme = text.find("://");
  if (scheme != std::string_view::npos) text = text.substr(scheme + 3);
  if (text.empty()) return;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return;
  host = utf8_to_utf16(text.substr(0, colon));
  std::string rest(text.substr(colon + 1));
  port = std::atoi(rest.c_str());
}

// The upper-case variable is asked only when the lower-case one is unset or empty. The result is 0
// either way, so a caller learns of a proxy from host.
int Tfun_commoncc::get_ie_proxy_wide(std::u16string& host, int& port) {
  const char* text = std::getenv("http_proxy");
  if (!text || !text[0]) text = std::getenv("HTTP_PROXY");
  if (text && text[0]) parse_proxy_text(text, host, port);
  return 0;
}

int Tfun_commoncc::get_ie_proxy(std::string& host_utf8, int& port) {
  std::u16string host;
  int rc = get_ie_proxy_wide(host, port);
  if (!host.empty()) host_utf8 = utf16_to_utf8(host);
  return rc;
}

// All four edges count as inside: left 10 and width 5 accept x from 10 to 15.
bool Tfun_commoncc::point_in_rect(const tag_point_record& point, const tag_rect_record& rect) {
  // Summed in 64 bits so that a large left plus width does not overflow.
  int64_t right = static_cast<int64_t>(rect.left) + rect.width;
  int64_t bottom = static_cast<int64_t>(rect.top) + rect.height;
  return rect.left <= point.x && point.x <= right && rect.top <= point.y && point.y <= bottom;
}

}  // namespace kv
