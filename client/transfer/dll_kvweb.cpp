/*
 * Binds the nine entry points of the kvweb library to function pointers on load and, on unload,
 * clears them before the library itself is freed, so that these members don't point into a library
 * that is gone.
 */
#include "client/transfer/dll_kvweb.h"

namespace kv {

Tdll_kvweb* g_dll_kvweb = nullptr;

bool Tdll_kvweb::load(const std::string& path) {
  unload();
  void* e[9] = {};
  // The export names and the slots of e must keep the same order as the assignments below. When
  // binding fails the pointers stay null, since unload has just cleared them.
  if (!library_.bind(path, kKvwebExportNames, e, 9)) return false;
  CreateHttpDownload = reinterpret_cast<PfnCreateHttpDownload>(e[0]);
  DeleteHttpDownload = reinterpret_cast<PfnDeleteHttpDownload>(e[1]);
  CreateHttpUpload = reinterpret_cast<PfnCreateHttpUpload>(e[2]);
  DeleteHttpUpload = reinterpret_cast<PfnDeleteHttpUpload>(e[3]);
  TimeStringToFileTime = reinterpret_cast<PfnTimeStringToFileTime>(e[4]);
  IsHasInternetConnection = reinterpret_cast<PfnIsHasInternetConnection>(e[5]);
  IsHasInternetConnectionEx = reinterpret_cast<PfnIsHasInternetConnectionEx>(e[6]);
  NavigateHttpUrl = reinterpret_cast<PfnNavigateHttpUrl>(e[7]);
  HttpUrlEncode = reinterpret_cast<PfnHttpUrlEncode>(e[8]);
  return true;
}

void Tdll_kvweb::unload() {
  CreateHttpDownload = nullptr;
  DeleteHttpDownload = nullptr;
  CreateHttpUpload = nullptr;
  DeleteHttpUpload = nullptr;
  TimeStringToFileTime = nullptr;
  IsHasInternetConnection = nullptr;
  IsHasInternetConnectionEx = nullptr;
  NavigateHttpUrl = nullptr;
  HttpUrlEncode = nullptr;
  library_.free();
}

}  // namespace kv
