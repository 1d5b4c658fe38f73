/*
 * Picks a transport and answers questions about a response from its stored header text. Plain
 * bodies pass through from the connection piece by piece, while a chunked body is first read whole
 * into memory, since its length is not announced. Asking for the length can therefore trigger the
 * whole read, and later reads are served from the same copy.
 */
#include "server/web/http_base.h"

#include <algorithm>
#include <cstring>

#include "platform/codepage.h"
#include "server/web/curl_http.h"
#include "server/web/socket_http.h"

namespace kvweb {

std::unique_ptr<CHttpBase> make_transport(int32_t kind) {
  if (kind == kTransportSocket) return std::make_unique<CSocketHttp>();
  if (kind == kTransportSystem) return std::make_unique<CWindowHttp>();
  return nullptr;
}

// A failure is remembered as -1, so a connection whose body may be partly consumed is not read
// again before reset_response().
bool CHttpResponse::ensure_whole() {
  if (whole_state_ == 0) whole_state_ = read_chunked_body(whole_) ? 1 : -1;
  return whole_state_ == 1;
}

HRESULT CHttpResponse::query_header(const char16_t* name, char16_t* buffer, uint32_t* size) {
  if (head_.empty() || !connected()) return E_FAIL;
  if (!name || !buffer || !size || *size == 0) return E_INVALIDARG;
  std::string value;
  if (!header_field(head_, kv::utf16_to_utf8(name), value)) return E_NOTIMPL;
  if (value.size() > 100) value.resize(100);
  std::u16string w = kv::codepage_to_utf16(value, kv::kCodePageAnsi);
  // *size goes in as the capacity with the terminator and comes out as the length without it: a
  // 5-character value gives 5 for capacity 260, but 3 for capacity 4.
  copy_wide(w, buffer, *size);
  *size = static_cast<uint32_t>(std::min<size_t>(w.size(), *size - 1));
  return S_OK;
}

uint32_t CHttpResponse::content_length() {
  if (head_.empty()) return 0;
  if (header_is_chunked(head_)) {
    if (!ensure_whole()) return 0;
    return static_cast<uint32_t>(whole_.size());
  }
  uint64_t n = 0;
  // A length beyond 32 bits is reported as 0, the same as unknown.
  if (!header_content_length(head_, n) || n > 0xFFFFFFFFull) return 0;
  return static_cast<uint32_t>(n);
}

uint32_t CHttpResponse::read(uint8_t* buffer, uint32_t size) {
  if (!buffer || size == 0 || !connected()) return 0;
  if (!head_.empty() && header_is_chunked(head_)) {
    if (!ensure_whole()) return 0;
    // Once whole_pos_ reaches the end, n is 0, which callers take as the end of the body.
    size_t n = std::min<size_t>(size, whole_.size() - whole_pos_);
    std::memcpy(buffer, whole_.data() + whole_pos_, n);
    whole_pos_ += n;
    return static_cast<uint32_t>(n);
  }
  return read_body(buffer, size);
}

HRESULT CHttpResponse::location(std::u16string& out) {
  std::string value;
  if (head_.empty() || !header_field(head_, "Location", value) || value.empty()) return E_FAIL;
  if (value.size() > 2048) return E_FAIL;
  std::string absolute;
  if (!resolve_location(url_, value, absolute)) return E_FAIL;
  out = kv::utf8_to_utf16(absolute);
  return S_OK;
}

HRESULT CHttpResponse::last_modified(KvFileTime& out) {
  std::string value;
  if (head_.empty() || !header_field(head_, "Last-Modified", value)) return E_FAIL;
  int64_t t = 0;
  if (!parse_http_date(value, t)) return E_FAIL;
  out = filetime_from_unix(t);
  return S_OK;
}

}  // namespace kvweb
