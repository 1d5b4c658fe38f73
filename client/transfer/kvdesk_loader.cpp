/*
 * Binds the remote desktop library's create and delete entries and replaces a loaded library with
 * a fresh one. A reload runs in a fixed order: stop the client, delete it, drop the old loader,
 * then load again.
 */
#include "client/transfer/kvdesk_loader.h"

#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

CkvKvdeskLoader* g_kvdesk_loader = nullptr;

bool CkvKvdeskLoader::load(const std::string& path) {
  if (!module_.load(path)) {
    log_error("remote desktop: %s", module_.error().c_str());
    return false;
  }
  create_client = reinterpret_cast<PfnCreateKvdeskClient>(module_.symbol(kKvremoteExportNames[0]));
  delete_client = reinterpret_cast<PfnDeleteKvdeskClient>(module_.symbol(kKvremoteExportNames[1]));
  if (!create_client || !delete_client) log_error("remote desktop: %s lacks an entry", path.c_str());
  // Both entries are required; when one is lacking the result is false although the module itself
  // did load.
  return create_client && delete_client;
}

void CkvKvdeskLoader::unload() { module_.free(); }

std::u16string kvremote_failure_text(const std::string& path) { return u"Load " + utf8_to_utf16(path) + u" Error!"; }

void reload_kvremote(std::unique_ptr<CkvKvdeskLoader>& loader, IKvdeskClient*& client, const std::string& program_folder,
                     const std::function<void(const std::u16string&)>& show) {
  if (client) {
    client->stop();
    // The client is deleted by the library's own code, so this must precede loader.reset().
    if (loader && loader->loaded() && loader->delete_client) loader->delete_client(&client);
    client = nullptr;
  }
  loader.reset();
  loader = std::make_unique<CkvKvdeskLoader>();
  std::string path = library_path(program_folder, "kvremote");
  // After a failure the new loader object stays in place and client stays null.
  if (!loader->load(path) && show) show(kvremote_failure_text(path));
}

}  // namespace kv
