/*
 * Sends one file or memory block to a web server as a multipart/form-data POST and can hand back
 * the start of the answer. Both upload calls end in post_form: one reads the file into memory
 * first, the other passes the caller's block on under a fixed file name. post_form prepares the
 * part header and closing boundary, opens the connection, then writes head, data and tail in that
 * order. init must run first, because it creates the transport that post_form needs.
 */
#include "server/web/http_upload.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text_cut.h"
#include "server/web/socket_http.h"

namespace kvweb {

std::string form_name_text(std::u16string_view name, size_t max_bytes) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    size_t len = 1;
    // Both halves of a surrogate pair are converted together, since neither half is a character
    // alone.
    if (kv::is_high_surrogate(name[i]) && i + 1 < name.size()) len = 2;
    std::string bytes = kv::utf16_to_codepage(name.substr(i, len), kv::kCodePageAnsi);
    std::string escaped;
    for (char c : bytes) {
      if (c == '"') escaped += "%22";
      else if (c == '\r') escaped += "%0D";
      else if (c == '\n') escaped += "%0A";
      else escaped += c;
    }
    // The limit counts escaped bytes: with two bytes left, a quote needs three for %22, so the
    // name ends before it.
    if (out.size() + escaped.size() > max_bytes) break;
    out += escaped;
    i += len - 1;
  }
  return out;
}

HRESULT CHttpUpload::init() {
  create_transport(kTransportSocket);
  return S_OK;
}

HRESULT CHttpUpload::upload_file(const char16_t* url, const char16_t* field_name, const char16_t* local_path,
                                 uint8_t* answer, uint32_t answer_size) {
  std::u16string path = wide_of(local_path);
  size_t slash = path.find_last_of(u"/\\");
  std::u16string file_name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  if (file_name.empty()) return E_FAIL;
  const std::string p8 = kv::utf16_to_utf8(path);
  int fd = ::open(p8.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    kv::debug_printf("upload file %s cannot be opened: errno %d", p8.c_str(), errno);
    return E_FAIL;
  }
  struct stat st;
  // The size cap keeps the later narrowing to uint32_t exact. For anything but a regular file,
  // st_size would not tell how many bytes to read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0x7FFFFFFFLL) {
    ::close(fd);
    return E_FAIL;
  }
  std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) kv::log_syscall_error("read", errno, p8);
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A file that shrank after fstat fails here, before a connection is opened.
  if (got < data.size()) return E_FAIL;
  return post_form(url, wide_of(field_name), file_name, data.data(), static_cast<uint32_t>(data.size()), answer,
                   answer_size);
}

HRESULT CHttpUpload::upload_data(const char16_t* url, const char16_t* field_name, const uint8_t* data,
                                 uint32_t length, uint8_t* answer, uint32_t answer_size) {
  if (!data && length > 0) return E_FAIL;
  // An empty block may come with a null pointer; post_form then gets a valid address and, with
  // length 0, skips the data write.
  static const uint8_t kNone = 0;
  return post_form(url, wide_of(field_name), u"UploadData", data ? data : &kNone, length, answer, answer_size);
}

HRESULT CHttpUpload::post_form(const char16_t* url, const std::u16string& field, const std::u16string& file_name,
                               const uint8_t* data, uint32_t length, uint8_t* answer, uint32_t answer_size) {
  url_ = wide_of(url);
  if (!transport_) return E_FAIL;
  auto* sock = dynamic_cast<CSocketHttp*>(transport_.get());
  if (!sock) return E_FAIL;

  // Everything but the file's bytes is made before the connection opens, and the bytes go from
  // the caller's buffer as they are: the server never waits on an idle connection while a large
  // request is being put together (it gives up on a request that does not start within seconds).
  // Each formatted piece of the part header holds at most 259 characters; a name is cut to fit,
  // never the quotes or line ends around it.
  std::string body = "--";
  body += kFormBoundary;
  body += "\r\nContent-Disposition: form-data;";
  const bool has_file = !file_name.empty();
  if (!field.empty()) {
    // The 10 bytes set aside are seven for the blank, the word name, the equals sign and the
    // opening quote, one for the closing quote and two for CR LF. That leaves 249 for the name;
    // the filename piece needs 14 and leaves 245.
    body += " name=\"" + form_name_text(field, 259 - 10) + "\"" + (has_file ? ";" : "\r\n");
  }
  if (has_file) body += " filename=\"" + form_name_text(file_name, 259 - 14) + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  // The leading CR LF belongs to the boundary, so the receiver does not count it as file data.
  std::string tail = "\r\n--";
  tail += kFormBoundary;
  tail += "--\r\n";
  if (body.size() + length + tail.size() + 1024 > 0xFFFFFFFFull) return E_FAIL;

  HRESULT r = CHttpCtrl::open(url_);
  if (r != S_OK) return r;
  std::string head =
      "POST " + sock->request_target() + " HTTP/1.1\r\nHost: " + sock->host_header() +
      "\r\nContent-Type: multipart/form-data; boundary=" + kFormBoundary +
      "\r\nUser-Agent: Mozilla/4.0\r\nContent-Length: " + std::to_string(body.size() + length + tail.size()) +
      "\r\nPragma: no-cache\r\n\r\n";
  head += body;
  // A short count from either write becomes E_HANDLE, and the data is tried only once the whole
  // head is out.
  if (transport_->write(reinterpret_cast<const uint8_t*>(head.data()), static_cast<uint32_t>(head.size())) !=
          head.size() ||
      (length > 0 && transport_->write(data, length) != length)) {
    r = E_HANDLE;
  } else {
    r = transport_->send_body(reinterpret_cast<const uint8_t*>(tail.data()), static_cast<uint32_t>(tail.size()), true);
  }
  if (r == S_OK) {
    const uint32_t status = transport_->status_code();
    if (status != 200 && status != 206) {
      r = E_FAIL;
    } else if (answer && answer_size > 0) {
      // One byte is kept for the terminator: a 16-byte buffer and a 100-byte answer give 15 bytes
      // and a zero. An answer that ends early still counts as success.
      const uint32_t want = std::min(transport_->content_length(), answer_size - 1);
      uint32_t got = 0;
      while (got < want) {
        uint32_t n = transport_->read(answer + got, want - got);
        if (n == 0) break;
        got += n;
      }
      answer[got] = 0;
    }
  }
  transport_->close();
  return r;
}

}  // namespace kvweb
