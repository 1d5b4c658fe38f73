// The system-stack transport (kind 1), driven through libcurl's multi interface so that the body
// is pulled by read(): curl runs only inside the transport's calls, and each read pumps it until
// some body bytes are in. Owned by one download object; used by one thread at a time.
#pragma once
#include <string>

#include "server/web/http_base.h"

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace kvweb {

class CWindowHttp : public CHttpResponse {
 public:
  CWindowHttp();
  ~CWindowHttp() override;

  HRESULT open(const char16_t* url) override;
  HRESULT close() override;
  HRESULT add_header(const char16_t* text) override;
  HRESULT send_get(bool wait) override;
  HRESULT send_post(bool wait) override;
  HRESULT send_body(const uint8_t*, uint32_t, bool) override { return E_FAIL; }
  uint32_t write(const uint8_t*, uint32_t) override { return 0; }

 protected:
  uint32_t read_body(uint8_t* buffer, uint32_t size) override;
  bool read_chunked_body(std::string& out) override;
  bool connected() const override { return easy_ != nullptr; }

 private:
  HRESULT send(bool post, bool wait);
  // Runs curl until the condition holds, the transfer ends or the time-out passes.
  template <class Cond>
  bool pump(Cond cond);
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_body(char* data, size_t size, size_t count, void* self);

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string full_url_;
  std::string proxy_;
  std::string extra_;
  std::string building_;  // header block being received
  bool head_done_ = false;
  bool added_ = false;
  bool done_ = false;
  int result_ = 0;
  std::string body_;
  size_t body_pos_ = 0;
};

}  // namespace kvweb
