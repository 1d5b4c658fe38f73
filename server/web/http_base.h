// The transport interface of the HTTP library and the response-header logic both transports share.
//
// A transport belongs to one download or upload object and is used by one thread at a time (the
// object's caller or its worker). Not thread-safe.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "server/web/http_text.h"
#include "server/web/kvweb.h"

namespace kvweb {

class CHttpBase {
 public:
  virtual ~CHttpBase() = default;
  virtual HRESULT set_timeout(int32_t ms) = 0;                  // -1: no limit
  virtual HRESULT open(const char16_t* url) = 0;                // every open starts a new connection
  virtual HRESULT close() = 0;
  virtual HRESULT add_header(const char16_t* text) = 0;         // extra header lines of the next request
  virtual HRESULT query_header(const char16_t* name, char16_t* buffer, uint32_t* size) = 0;
  virtual HRESULT send_get(bool wait) = 0;
  virtual HRESULT send_post(bool wait) = 0;
  virtual HRESULT send_body(const uint8_t* bytes, uint32_t length, bool wait) = 0;
  virtual uint32_t read(uint8_t* buffer, uint32_t size) = 0;    // 0 on failure or at the end
  virtual uint32_t write(const uint8_t* bytes, uint32_t size) = 0;
  virtual uint32_t content_length() = 0;                        // 0 when unknown
  virtual uint32_t status_code() = 0;                           // 0 without a response
  virtual HRESULT location(std::u16string& out) = 0;
  virtual HRESULT last_modified(KvFileTime& out) = 0;
  virtual HRESULT reserved() { return S_OK; }
};

// Makes the transport of a kind (0 socket, 1 system stack); null for any other kind.
std::unique_ptr<CHttpBase> make_transport(int32_t kind);

// A chunked body is read whole (at most this many bytes) before its length is announced.
constexpr size_t kMaxChunkedBody = 512u << 20;

// Header logic over the kept response header text; the transports fill head_ and supply the body.
class CHttpResponse : public CHttpBase {
 public:
  HRESULT set_timeout(int32_t ms) override {
    timeout_ = ms;
    return S_OK;
  }
  HRESULT query_header(const char16_t* name, char16_t* buffer, uint32_t* size) override;
  uint32_t read(uint8_t* buffer, uint32_t size) override;
  uint32_t content_length() override;
  uint32_t status_code() override { return header_status(head_); }
  HRESULT location(std::u16string& out) override;
  HRESULT last_modified(KvFileTime& out) override;

  const std::string& response_header() const { return head_; }
  const UrlParts& url() const { return url_; }
  int32_t timeout() const { return timeout_; }

 protected:
  // Reads some bytes of the body as the connection delivers them; 0 at the end or on failure.
  virtual uint32_t read_body(uint8_t* buffer, uint32_t size) = 0;
  // Reads a whole chunked body (decoded) into out; false on failure.
  virtual bool read_chunked_body(std::string& out) = 0;
  virtual bool connected() const = 0;
  void reset_response() {
    head_.clear();
    whole_.clear();
    whole_pos_ = 0;
    whole_state_ = 0;
  }

  int32_t timeout_ = 6000;
  UrlParts url_;
  std::string head_;

 private:
  bool ensure_whole();  // for a chunked response: reads it whole once
  std::string whole_;
  size_t whole_pos_ = 0;
  int whole_state_ = 0;  // 0 not read, 1 read, -1 failed
};

}  // namespace kvweb
