// The nine exports of libkvweb.so.
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <thread>

#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "server/web/http_download.h"
#include "server/web/http_upload.h"

// Plain C entry points around the C++ objects: they create and delete the download and upload
// objects and wrap helpers for dates, URL escaping, connectivity tests and sending a GET whose
// body is not read. A failed creation shows as a null pointer, a failure of the int32_t functions
// as 0.
#define KVWEB_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kvweb;

namespace {

// The registry value naming the public host whose name IsHasInternetConnectionEx resolves; empty
// (the default) leaves the name test out.
constexpr const char* kProbeKey = "Software\\Korvu\\kvweb";
constexpr const char* kProbeName = "ProbeHost";

HRESULT navigate_once(const std::u16string& url, int32_t mode) {
  std::unique_ptr<CHttpBase> t = make_transport(mode);
  if (!t) return E_FAIL;
  HRESULT r = t->open(url.c_str());
  if (r == S_OK) r = t->send_get(false);
  t->close();
  return r;
}

// With async set, S_OK says only that the thread started; the result of the request itself is
// dropped. The lambda copies url because the caller's string may be gone before the detached
// thread uses it.
HRESULT navigate(const std::u16string& url, bool async, int32_t mode) {
  if (!async) return navigate_once(url, mode);
  try {
    std::thread([url, mode] { navigate_once(url, mode); }).detach();
  } catch (const std::exception& e) {
    kv::log_error("navigation thread could not start: %s", e.what());
    return E_FAIL;
  }
  return S_OK;
}

}  // namespace

KVWEB_EXPORT void CreateHttpDownload(IHttpDownload** out) {
  if (!out) return;
  CHttpDownload* d = new (std::nothrow) CHttpDownload();
  *out = d;
}

KVWEB_EXPORT void DeleteHttpDownload(IHttpDownload** held) {
  if (!held || !*held) return;
  // The cast back to the created class runs ~CHttpDownload, which cancels and joins a running job.
  // The caller's pointer is not cleared and must not be used again.
  delete static_cast<CHttpDownload*>(*held);
}

KVWEB_EXPORT void CreateHttpUpload(IHttpUpload** out) {
  if (!out) return;
  CHttpUpload* u = new (std::nothrow) CHttpUpload();
  *out = u;
}

KVWEB_EXPORT void DeleteHttpUpload(IHttpUpload** held) {
  if (!held || !*held) return;
  delete static_cast<CHttpUpload*>(*held);
}

KVWEB_EXPORT int32_t TimeStringToFileTime(const char16_t* text, KvFileTime* out) {
  if (!text || !out) return 0;
  int64_t t = 0;
  if (!parse_http_date(kv::utf16_to_utf8(text), t)) return 0;
  *out = filetime_from_unix(t);
  return 1;
}

KVWEB_EXPORT int32_t IsHasInternetConnection() {
  // Connected when a network interface other than loopback is up and has an address.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    kv::log_syscall_error("getifaddrs", errno);
    return 0;
  }
  bool up = false;
  for (ifaddrs* i = list; i && !up; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so this is tested before sa_family is
    // read.
    if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) up = true;
  }
  ::freeifaddrs(list);
  return up ? 1 : 0;
}

KVWEB_EXPORT int32_t IsHasInternetConnectionEx() {
  if (!IsHasInternetConnection()) return 0;
  std::string host;
  // Without a configured name the interface test alone decides.
  if (!kv::registry_get_string(kProbeKey, kProbeName, host) || host.empty()) return 1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (res) ::freeaddrinfo(res);
  return rc == 0 ? 1 : 0;
}

KVWEB_EXPORT int32_t NavigateHttpUrl(const char16_t* url, int32_t async, int32_t mode) {
  const std::u16string u = wide_of(url);
  // Just the low byte counts: 0x100 means synchronous, 1 asynchronous.
  const bool is_async = (async & 0xFF) != 0;
  HRESULT r = navigate(u, is_async, mode);
  // A failure is tried once more on the other transport: mode 0 goes to 1, any other mode to 0. An
  // asynchronous call gets here only when its thread could not start.
  if (r < 0) r = navigate(u, is_async, mode == 0 ? 1 : 0);
  return r >= 0 ? 1 : 0;
}

KVWEB_EXPORT int32_t HttpUrlEncode(const char16_t* src, char16_t* dest, int32_t size) {
  return url_encode(src, dest, size);
}
