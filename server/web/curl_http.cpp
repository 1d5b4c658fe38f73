/*
 * Carries one HTTP request at a time over libcurl's multi interface, driven from the caller's
 * thread. open() prepares a handle, add_header() collects lines, send() starts the transfer and
 * the read methods take the body. Data moves only inside pump(), which runs curl until a condition
 * holds, the transfer ends or the time is up; meanwhile the callbacks fill the header and body
 * buffers that the read methods empty. Because nothing runs between calls, those buffers need no
 * lock.
 */
#include "server/web/curl_http.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/registry.h"

namespace kvweb {
namespace {
std::once_flag g_curl_once;
void curl_start() {
  // Global setup must not run twice at once, so objects made on several threads go through
  // call_once. A failure is logged and not tried again.
  std::call_once(g_curl_once, [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    if (rc != CURLE_OK) kv::log_error("curl_global_init failed: %s", curl_easy_strerror(rc));
  });
}
constexpr int kSliceMs = 50;
}  // namespace

CWindowHttp::CWindowHttp() {
  curl_start();
  multi_ = curl_multi_init();
  if (!multi_) kv::log_error("curl_multi_init failed");
}

CWindowHttp::~CWindowHttp() {
  // The easy handle must leave the multi handle before that is cleaned up.
  close();
  if (multi_) curl_multi_cleanup(multi_);
}

HRESULT CWindowHttp::close() {
  if (easy_) {
    // curl wants the handle out of the multi before its cleanup. The header list is freed after
    // both, since curl keeps a pointer to it rather than a copy.
    if (added_) curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
  added_ = false;
  if (headers_) {
    curl_slist_free_all(headers_);
    headers_ = nullptr;
  }
  extra_.clear();
  building_.clear();
  body_.clear();
  body_pos_ = 0;
  head_done_ = done_ = false;
  reset_response();
  return S_OK;
}

HRESULT CWindowHttp::open(const char16_t* url) {
  close();
  // easy_ stays null on each failure here, and the other methods refuse to work without it.
  if (!url || !multi_) return E_HANDLE;
  std::u16string w(url);
  UrlParts parts;
  std::string u8 = kv::utf16_to_utf8(w);
  if (!url_text_clean(w) || !split_url(u8, parts)) return E_HANDLE;
  url_ = parts;
  full_url_ = parts.scheme + "://" + host_with_port(parts) + parts.target;
  proxy_.clear();
  // Read at each open, so a changed setting applies from the next request. The proxy itself is
  // addressed over http, even for an https target.
  kv::ProxySetting proxy = kv::read_proxy_setting();
  std::string phost;
  uint16_t pport = 0;
  if (proxy.enabled && parse_proxy_text(proxy.server, phost, pport)) {
    proxy_ = "http://" + phost + ":" + std::to_string(pport);
  }
  easy_ = curl_easy_init();
  if (!easy_) return E_HANDLE;
  curl_easy_setopt(easy_, CURLOPT_URL, full_url_.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_.c_str());  // "" turns the environment's proxy off
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, "Mozilla/4.0");
  // Redirects are not followed; the caller gets the 3xx answer itself.
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // Together with the next option this gives each request a connection of its own, closed
  // afterwards.
  curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 262144L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // For curl 0 means its built-in connect timeout, so a timeout_ of 0 is passed as 1 ms, and only
  // a negative one takes the built-in value.
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, timeout_ < 0 ? 0L : static_cast<long>(timeout_ ? timeout_ : 1));
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CWindowHttp::on_header);
  // The callbacks get this raw pointer, so the object must stay at its address while the handle
  // lives.
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CWindowHttp::on_body);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  return S_OK;
}

HRESULT CWindowHttp::add_header(const char16_t* text) {
  if (!easy_) return E_FAIL;
  if (!text) return E_INVALIDARG;
  std::string lines;
  if (!normalise_header_lines(kv::utf16_to_utf8(text), lines)) return E_INVALIDARG;
  extra_ += lines;
  return S_OK;
}

size_t CWindowHttp::on_header(char* data, size_t size, size_t count, void* p) {
  auto* self = static_cast<CWindowHttp*>(p);
  size_t n = size * count;
  std::string_view line(data, n);
  // A new status line begins a new block, so a head that follows an interim answer doesn't pile up
  // on it.
  if (line.rfind("HTTP/", 0) == 0) self->building_.clear();
  // The limit covers the whole block, not one line. Returning less than n makes curl abort the
  // transfer.
  if (self->building_.size() + n > 65536) return 0;  // refuses an endless header
  self->building_.append(line);
  if (line == "\r\n" || line == "\n") {
    uint32_t status = header_status(self->building_);
    // Interim answers such as 100 are dropped and the wait for the real head goes on. A status of
    // 0 also completes the head, so the wait ends there.
    if (status >= 200 || status == 0) {
      self->head_ = self->building_;
      self->head_done_ = true;
    }
    self->building_.clear();
  }
  return n;
}

size_t CWindowHttp::on_body(char* data, size_t size, size_t count, void* p) {
  auto* self = static_cast<CWindowHttp*>(p);
  size_t n = size * count;
  // A fully read buffer is emptied at no cost. Otherwise the read part is cut off only once it
  // passes 1 MiB, so the remaining bytes are not moved at every call: with 2 of 3 MiB read, 1 MiB
  // moves to the front.
  if (self->body_pos_ > 0 && self->body_pos_ == self->body_.size()) {
    self->body_.clear();
    self->body_pos_ = 0;
  } else if (self->body_pos_ > (1u << 20)) {
    self->body_.erase(0, self->body_pos_);
    self->body_pos_ = 0;
  }
  self->body_.append(data, n);
  return n;
}

template <class Cond>
bool CWindowHttp::pump(Cond cond) {
  const uint64_t start = kv::get_tick_count64();
  for (;;) {
    // The condition comes before done_, so data that has already arrived is still handed out after
    // the transfer has ended.
    if (cond()) return true;
    if (done_) return false;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      kv::log_error("curl_multi_perform failed: %s", curl_multi_strerror(mc));
      done_ = true;
      // Differs from CURLE_OK, so read_chunked_body() reports the broken transfer as a failure.
      result_ = -1;
      return false;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
        done_ = true;
        result_ = m->data.result;
        if (m->data.result != CURLE_OK) {
          // The query may carry a session token: only the part before it is written.
          const std::string shown = full_url_.substr(0, full_url_.find('?'));
          kv::debug_printf("http transfer of %s ended: %s", shown.c_str(), curl_easy_strerror(m->data.result));
        }
      }
    }
    if (cond()) return true;
    if (done_) return false;
    int slice = kSliceMs;
    if (timeout_ >= 0) {
      uint64_t spent = kv::get_tick_count64() - start;
      // Running out of time leaves done_ unset and the transfer in place, so a later call can go
      // on with it. The limit counts from the start of each pump(), not of the request.
      if (spent >= static_cast<uint64_t>(timeout_)) return false;
      // The last wait is cut to the time left: with timeout_ 120 and 100 ms spent it is 20 ms.
      // Activity on the socket ends a wait early.
      slice = static_cast<int>(std::min<uint64_t>(kSliceMs, static_cast<uint64_t>(timeout_) - spent));
    }
    curl_multi_poll(multi_, nullptr, 0, slice, nullptr);
  }
}

HRESULT CWindowHttp::send(bool post, bool wait) {
  if (!easy_) return E_HANDLE;
  if (added_) {
    // A second request on one open: a fresh handle for the same URL (new connection).
    std::u16string again = kv::utf8_to_utf16(full_url_);
    // open() begins with close(), which clears extra_, so the headers are saved for the new
    // handle.
    std::string keep = extra_;
    if (open(again.c_str()) != S_OK) return E_HANDLE;
    extra_ = keep;
  }
  reset_response();
  body_.clear();
  body_pos_ = 0;
  head_done_ = done_ = false;
  building_.clear();
  if (headers_) {
    curl_slist_free_all(headers_);
    headers_ = nullptr;
  }
  // A header name with nothing after the colon tells curl to leave that header out.
  headers_ = curl_slist_append(headers_, "Expect:");
  size_t pos = 0;
  while (pos < extra_.size()) {
    // Each line in extra_ has to end with CRLF, because the next one is looked for at eol + 2. For
    // "A: 1\r\n" eol is 4 and pos becomes 6, the end.
    size_t eol = extra_.find("\r\n", pos);
    std::string line = extra_.substr(pos, eol - pos);
    headers_ = curl_slist_append(headers_, line.c_str());
    pos = eol + 2;
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  if (post) {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    // curl doesn't copy this text; a literal lives long enough. The size 0 makes it a POST with an
    // empty body.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  }
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return E_HANDLE;
  added_ = true;
  if (wait) return pump([this] { return head_done_; }) ? S_OK : E_HANDLE;
  // Without waiting: until the request is out (or the answer starts).
  bool sent = pump([this] {
    long req = 0;
    curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &req);
    return req > 0 || head_done_;
  });
  return sent ? S_OK : E_HANDLE;
}

HRESULT CWindowHttp::send_get(bool wait) { return send(false, wait); }
HRESULT CWindowHttp::send_post(bool wait) { return send(true, wait); }

uint32_t CWindowHttp::read_body(uint8_t* buffer, uint32_t size) {
  if (!easy_ || !head_done_) return 0;
  // Waits only when the buffer is empty, and then for the first new bytes, so fewer than size may
  // come back. A result of 0 can mean the end, a failure or a timeout.
  if (body_pos_ == body_.size() && !pump([this] { return body_pos_ < body_.size(); })) return 0;
  size_t n = std::min<size_t>(size, body_.size() - body_pos_);
  std::memcpy(buffer, body_.data() + body_pos_, n);
  body_pos_ += n;
  return static_cast<uint32_t>(n);
}

bool CWindowHttp::read_chunked_body(std::string& out) {
  // curl has removed the chunk framing; the body is complete when the transfer is.
  if (!easy_ || !head_done_) return false;
  out.clear();
  for (;;) {
    if (body_pos_ < body_.size()) {
      // Checked before the append, so out never passes kMaxChunkedBody. On failure out keeps what
      // was read so far.
      if (out.size() + (body_.size() - body_pos_) > kMaxChunkedBody) return false;
      out.append(body_, body_pos_, std::string::npos);
      body_pos_ = body_.size();
    }
    if (done_) return result_ == CURLE_OK;
    // When the transfer ended during the wait, the loop goes round once more and returns its
    // result; a timeout fails at once.
    if (!pump([this] { return body_pos_ < body_.size(); }) && !done_) return false;
  }
}

}  // namespace kvweb
