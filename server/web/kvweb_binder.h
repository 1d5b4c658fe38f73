// The binding of the HTTP library bin/libkvweb.so for its users (the kernel, the client): the
// library and its nine entries in binding order, all bound or none.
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
};

inline void free_kvweb(tag_kvweb_api& api) {
  api.CreateHttpDownload = nullptr;
  api.DeleteHttpDownload = nullptr;
  api.CreateHttpUpload = nullptr;
  api.DeleteHttpUpload = nullptr;
  api.TimeStringToFileTime = nullptr;
  api.IsHasInternetConnection = nullptr;
  api.IsHasInternetConnectionEx = nullptr;
  api.NavigateHttpUrl = nullptr;
  api.HttpUrlEncode = nullptr;
  api.library.free();
}

// Binds the library file at path; false (nothing kept) when it does not load or an entry is missing.
inline bool bind_kvweb_file(tag_kvweb_api& api, const std::string& path) {
  free_kvweb(api);
  void* e[9] = {};
  if (!api.library.bind(path, kKvwebExportNames, e, 9)) return false;
  api.CreateHttpDownload = reinterpret_cast<PfnCreateHttpDownload>(e[0]);
  api.DeleteHttpDownload = reinterpret_cast<PfnDeleteHttpDownload>(e[1]);
  api.CreateHttpUpload = reinterpret_cast<PfnCreateHttpUpload>(e[2]);
  api.DeleteHttpUpload = reinterpret_cast<PfnDeleteHttpUpload>(e[3]);
  api.TimeStringToFileTime = reinterpret_cast<PfnTimeStringToFileTime>(e[4]);
  api.IsHasInternetConnection = reinterpret_cast<PfnIsHasInternetConnection>(e[5]);
  api.IsHasInternetConnectionEx = reinterpret_cast<PfnIsHasInternetConnectionEx>(e[6]);
  api.NavigateHttpUrl = reinterpret_cast<PfnNavigateHttpUrl>(e[7]);
  api.HttpUrlEncode = reinterpret_cast<PfnHttpUrlEncode>(e[8]);
  return true;
}

// The library of a program folder: <folder>/bin/libkvweb.so.
inline bool bind_kvweb(tag_kvweb_api& api, const std::string& program_folder) {
  return bind_kvweb_file(api, library_path(program_folder, "kvweb"));
}

}  // namespace kv
