// The socket transport: HTTP/1.1 written and parsed here over a non-blocking TCP socket.
//
// CTcpipSocket: the socket with time-outs; every wait is a poll of at most 50 ms repeated until
// the time-out, counted from the start of the operation, has passed (-1: no limit). Received
// bytes go through a read-ahead buffer of its own. CSocketHttp: the transport over it.
// Both are owned by one download or upload object and used by one thread at a time; abort() may
// be called from another thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "server/web/http_base.h"

namespace kvweb {

class CTcpipSocket {
 public:
  CTcpipSocket() = default;
  virtual ~CTcpipSocket();
  CTcpipSocket(const CTcpipSocket&) = delete;
  CTcpipSocket& operator=(const CTcpipSocket&) = delete;

  HRESULT create();
  HRESULT resolve(const std::string& name, uint32_t& address);  // address in network order
  HRESULT connect(uint32_t address, uint16_t port, int32_t timeout_ms);
  uint32_t receive_some(uint8_t* buffer, uint32_t size, int32_t timeout_ms);
  uint32_t receive_all(uint8_t* buffer, uint32_t size, int32_t timeout_ms);
  uint32_t send_all(const uint8_t* bytes, uint32_t size, int32_t timeout_ms);
  void close();
  void abort() { abort_ = true; }
  bool connected() const { return connected_; }

 private:
  // Waits for the events on the socket; 1 ready, 0 time-out, -1 error or abort.
  int wait(short events, uint64_t start, int32_t timeout_ms, short* revents);
  int fd_ = -1;
  uint32_t peer_ = 0;
  bool connected_ = false;
  std::atomic<bool> abort_{false};
  std::vector<uint8_t> ahead_;
  size_t ahead_pos_ = 0;
  size_t ahead_len_ = 0;
};

class CSocketHttp : public CHttpResponse {
 public:
  CSocketHttp() = default;
  ~CSocketHttp() override;

  HRESULT open(const char16_t* url) override;
  HRESULT close() override;
  HRESULT add_header(const char16_t* text) override;
  HRESULT send_get(bool wait) override;
  HRESULT send_post(bool wait) override;
  HRESULT send_body(const uint8_t* bytes, uint32_t length, bool wait) override;
  uint32_t write(const uint8_t* bytes, uint32_t size) override;

  // What a request line and its Host header carry on this connection (the whole URL through a
  // proxy), for callers that format a request of their own.
  const std::string& request_target() const { return target_; }
  std::string host_header() const { return host_with_port(url_); }
  // Where the last open connected (the proxy when one is set).
  const std::string& connect_host() const { return connect_host_; }
  uint16_t connect_port() const { return connect_port_; }

  // Longest response header accepted.
  static constexpr size_t kMaxHeader = 16384;

 protected:
  uint32_t read_body(uint8_t* buffer, uint32_t size) override;
  bool read_chunked_body(std::string& out) override;
  bool connected() const override { return socket_.connected(); }

 private:
  HRESULT send_request(const std::string& text, bool wait);
  HRESULT read_response_header();
  bool read_line(std::string& line, size_t limit);

  CTcpipSocket socket_;
  std::string target_;
  std::string extra_;
  std::string connect_host_;
  uint16_t connect_port_ = 0;
};

}  // namespace kvweb
