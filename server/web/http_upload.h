// The upload object (CHttpUpload behind IHttpUpload): one multipart/form-data POST of a file or a
// block of bytes over the socket transport, each on a connection of its own.
//
// Owner: the caller that created it through CreateHttpUpload; freed by DeleteHttpUpload after
// close(). Used by one thread at a time; not thread-safe.
#pragma once
#include <string>

#include "server/web/http_download.h"

namespace kvweb {

inline constexpr const char* kFormBoundary = "---------------------------korvuupload";

// A form field or file name as written into the part header: converted to the ANSI code page with
// '"', CR and LF escaped as %22, %0D and %0A, cut (never inside a character) to max_bytes.
std::string form_name_text(std::u16string_view name, size_t max_bytes);

class CHttpUpload : public CHttpCtrl, public IHttpUpload {
 public:
  CHttpUpload() = default;
  ~CHttpUpload() override { drop_transport(); }

  HRESULT init() override;
  void close() override { drop_transport(); }
  HRESULT upload_file(const char16_t* url, const char16_t* field_name, const char16_t* local_path, uint8_t* answer,
                      uint32_t answer_size) override;
  HRESULT upload_data(const char16_t* url, const char16_t* field_name, const uint8_t* data, uint32_t length,
                      uint8_t* answer, uint32_t answer_size) override;

 private:
  HRESULT post_form(const char16_t* url, const std::u16string& field, const std::u16string& file_name,
                    const uint8_t* data, uint32_t length, uint8_t* answer, uint32_t answer_size);
};

}  // namespace kvweb
