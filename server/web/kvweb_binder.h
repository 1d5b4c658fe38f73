// The binding of the HTTP library bin/libkvweb.so for its users (the kernel, the client): the
// library and its nine entries in binding order, all bound or none (the twin of
// server/pump/kvpump_binder.h).
//
// Ownership: the binding belongs to its user and frees the library with free_kvweb (or when the
// Library member is destroyed). Not thread-safe: bind and free on one thread; the bound entries
// may then be called from any thread.
#pragma once
#include <string>

#include "platform/binder.h"
#include "server/web/kvweb.h"

namespace kv {

struct tag_kvweb_api {
  Library library;
  PfnCreateHttpDownload CreateHttpDownload = nullptr;
  PfnDeleteHttpDownload DeleteHttpDownload = nullptr;
  PfnCreateHttpUpload CreateHttpUpload = nullptr;
  PfnDeleteHttpUpload DeleteHttpUpload = nullptr;
  PfnTimeStringToFileTime TimeStringToFileTime = nullptr;
  PfnIsHasInternetConnection IsHasInternetConnection = nullptr;
  PfnIsHasInternetConnectionEx IsHasInternetConnectionEx = nullptr;
  PfnNavigateHttpUrl NavigateHttpUrl = nullptr;
  PfnHttpUrlEncode HttpUrlEncode = nullptr;
  bool bound() const { return CreateHttpDownload != nullptr; }
  auto entries() {
    return std::tie(CreateHttpDownload, DeleteHttpDownload, CreateHttpUpload, DeleteHttpUpload, TimeStringToFileTime,
                    IsHasInternetConnection, IsHasInternetConnectionEx, NavigateHttpUrl, HttpUrlEncode);
  }
};

inline void free_kvweb(tag_kvweb_api& api) { free_api(api); }

// Binds the library file at path; false (nothing kept) when it does not load or an entry is missing.
inline bool bind_kvweb_file(tag_kvweb_api& api, const std::string& path) {
  free_kvweb(api);
  return bind_api(api, path, kKvwebExportNames);
}

// The library of a program folder: <folder>/bin/libkvweb.so.
inline bool bind_kvweb(tag_kvweb_api& api, const std::string& program_folder) {
  return bind_kvweb_file(api, library_path(program_folder, "kvweb"));
}

}  // namespace kv
