/*
 * Binds the relayed-transfer library at run time: the library is opened, its five entries are
 * looked up by name, and the progress sink is installed last, so the library gets the callback
 * only once every entry was found. Its progress reports then reach the given window as posted
 * messages.
 */
#include "client/transfer/kvlane_loader.h"

#include "client/transfer/tcp_sender.h"
#include "platform/log.h"

namespace kv {

CkvlaneLoader* g_kvlane_loader = nullptr;

namespace {

void progress_sink(uint32_t window, const tag_file_progress* progress, int32_t seconds) {
  if (progress == nullptr) return;
  // The third argument is in milliseconds and one second less than the count given: 3 becomes
  // 2000, while 1, 0 and negative values become 0.
  post_progress(window, *progress, seconds > 0 ? static_cast<uint32_t>(seconds - 1) * 1000 : 0);
}

}  // namespace

bool CkvlaneLoader::load(const std::string& path) {
  if (!module_.load(path)) {
    log_error("relayed transfer: %s", module_.error().c_str());
    return false;
  }
  create_sender = reinterpret_cast<PfnkvlaneCreateSender>(module_.symbol(kKvlaneExportNames[0]));
  delete_sender = reinterpret_cast<PfnkvlaneDeleteSender>(module_.symbol(kKvlaneExportNames[1]));
  create_recver = reinterpret_cast<PfnkvlaneCreateRecver>(module_.symbol(kKvlaneExportNames[2]));
  delete_recver = reinterpret_cast<PfnkvlaneDeleteRecver>(module_.symbol(kKvlaneExportNames[3]));
  auto set_sink = reinterpret_cast<PfnkvlaneSetProgressSink>(module_.symbol(kKvlaneExportNames[4]));
  if (!create_sender || !delete_sender || !create_recver || !delete_recver || !set_sink) {
    log_error("relayed transfer: %s lacks an entry", path.c_str());
    return false;
  }
  set_sink(&progress_sink);
  return true;
}

void CkvlaneLoader::unload() { module_.free(); }

}  // namespace kv
