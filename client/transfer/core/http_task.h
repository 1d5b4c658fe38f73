// tag_http_task: the request record that goes with every upload and download through the HTTP
// queues and comes back in their completion messages (9025-9028). The job that takes it owns it
// and frees it when the job is deleted; a window that is told about it gets a copy of its own.
//
// Plain record; any thread (one owner at a time).
#pragma once
#include <cstdint>

namespace kv {

// Kinds of tag_http_task::kind.
enum : uint32_t {
  kHttpObjectPackage = 1,
  kHttpUserPhoto = 2,
  kHttpTextAdverts = 3,
  kHttpImageAdverts = 4,
  kHttpLogo = 5,
  kHttpChannelPackage = 6,
  kHttpCloudListing = 13,
  kHttpOversizedMessage = 19,
  kHttpPackageUpload20 = 20,
  kHttpPackageUpload21 = 21,
};

struct tag_http_task {
  uint8_t direction = 0;  // 0 download, 1 upload
  uint32_t kind = 0;
  uint32_t sub_kind = 0;           // 2 for package uploads
  uint32_t id = 0;                 // package number or user id
  char16_t remote_name[260] = {};  // the name on the web service
  char16_t local_path[260] = {};
  uintptr_t caller = 0;  // for pictures the window handle of the caller
};

}  // namespace kv
