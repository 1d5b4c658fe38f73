// Public interface of the HTTP library bin/libkvweb.so: the nine exports, the download object
// (IHttpDownload) and the upload object (IHttpUpload) as their owners call them.
//
// Owners load the library at run time (kv::Library::bind with kKvwebExportNames, all nine names
// required) and create objects only through CreateHttpDownload / CreateHttpUpload; an object is
// freed only by the matching Delete export, after its close operation. Each object serves one
// caller thread at a time (see IHttpDownload for the asynchronous mode). The exports themselves
// are thread-safe.
//
// Wide texts are UTF-16 (char16_t), zero-terminated. Results are HRESULT values (int32_t).
#pragma once
#include <cstdint>

namespace kvweb {

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;  // stopped early, the partial file is kept for a later resume
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011Fu);

// Transport kinds of init.
constexpr int32_t kTransportSocket = 0;  // our own HTTP/1.1 over a non-blocking socket
constexpr int32_t kTransportSystem = 1;  // the system HTTP stack (libcurl here)

}  // namespace kvweb

// 100-ns intervals since 1601-01-01 UTC, split like the system's file time.
struct KvFileTime {
  uint32_t low;
  uint32_t high;
};

// One response header to fetch after a successful response (780 bytes).
struct tag_http_header_query {
  char16_t name[128];
  char16_t value[260];
  int32_t result;  // HRESULT of the query
};
static_assert(sizeof(tag_http_header_query) == 780, "header query record is 780 bytes");

// Memory target of download_stream. The library frees a buffer already held here (free()),
// stores a new malloc() block of the response's content length and its size; the caller owns
// the block afterwards and releases it with free().
struct tag_http_stream {
  uint32_t reserved;  // not touched by the library
  uint8_t* buffer;
  uint32_t size;
};

// Progress callback: (kind, a, b, user value). The result is read for kinds 0 and 1 only, where
// 0 asks the download to stop.
//   kind 0: before each piece of at most 1024 bytes and once after the last (done, total)
//   kind 1: a partial local file can be resumed (file size, announced length)
//   kind 2: the download entry has finished (1 success / 0 failure, 0) - always the last report
//   kind 3: the response header arrived with status 200 or 206 (0, 0)
using KvHttpProgress = int32_t (*)(int32_t kind, int32_t a, int32_t b, uintptr_t user);

// The download object. Slot order is fixed: init, close, set_options, set_flag, download_file,
// download_stream, request.
//
// Synchronous mode: every download runs in the caller's thread. Asynchronous mode: download_file
// and download_stream start one job on a worker thread of the object and return at once; close()
// may be called from another thread: it cancels the job and returns only after the job's end
// report (kind 2) has been delivered, so no report reaches the caller after close().
class IHttpDownload {
 public:
  virtual kvweb::HRESULT init(int32_t transport_kind, bool async) = 0;
  virtual void close() = 0;
  // The list stays owned by the caller and must live as long as downloads use it.
  virtual kvweb::HRESULT set_options(tag_http_header_query* list, int32_t count) = 0;
  // Non-zero: a 302 answer is followed (at most 10 times in a row).
  virtual void set_flag(int32_t follow_redirect) = 0;
  virtual kvweb::HRESULT download_file(const char16_t* url, const char16_t* local_path, bool resume,
                                       KvHttpProgress progress, uintptr_t user) = 0;
  virtual kvweb::HRESULT download_stream(const char16_t* url, tag_http_stream* stream, KvHttpProgress progress,
                                         uintptr_t user) = 0;
  // One GET; the body is copied into the buffer, cut to size - 1 bytes and zero-terminated.
  virtual kvweb::HRESULT request(const char16_t* url, uint8_t* buffer, uint32_t size) = 0;

 protected:
  ~IHttpDownload() = default;  // deleted only through DeleteHttpDownload
};

// The upload object: one multipart/form-data POST of a file or of a block of bytes over the
// socket transport. Slot order: init, close, upload_file, upload_data.
class IHttpUpload {
 public:
  virtual kvweb::HRESULT init() = 0;
  virtual void close() = 0;
  virtual kvweb::HRESULT upload_file(const char16_t* url, const char16_t* field_name, const char16_t* local_path,
                                     uint8_t* answer, uint32_t answer_size) = 0;
  virtual kvweb::HRESULT upload_data(const char16_t* url, const char16_t* field_name, const uint8_t* data,
                                     uint32_t length, uint8_t* answer, uint32_t answer_size) = 0;

 protected:
  ~IHttpUpload() = default;  // deleted only through DeleteHttpUpload
};

// The exports, in binding order.
extern "C" {
using PfnCreateHttpDownload = void (*)(IHttpDownload** out);
using PfnDeleteHttpDownload = void (*)(IHttpDownload** held);
using PfnCreateHttpUpload = void (*)(IHttpUpload** out);
using PfnDeleteHttpUpload = void (*)(IHttpUpload** held);
// HTTP date text -> file time (UTC). Non-zero on success.
using PfnTimeStringToFileTime = int32_t (*)(const char16_t* text, KvFileTime* out);
using PfnIsHasInternetConnection = int32_t (*)();
using PfnIsHasInternetConnectionEx = int32_t (*)();
// One GET to the URL (low byte of async used); mode is the transport kind tried first.
using PfnNavigateHttpUrl = int32_t (*)(const char16_t* url, int32_t async, int32_t mode);
// Escapes the URL into dest (size in characters, terminator included); characters written.
using PfnHttpUrlEncode = int32_t (*)(const char16_t* src, char16_t* dest, int32_t size);
}

inline constexpr const char* kKvwebExportNames[9] = {
    "CreateHttpDownload",     "DeleteHttpDownload",        "CreateHttpUpload",
    "DeleteHttpUpload",       "TimeStringToFileTime",      "IsHasInternetConnection",
    "IsHasInternetConnectionEx", "NavigateHttpUrl",        "HttpUrlEncode",
};
